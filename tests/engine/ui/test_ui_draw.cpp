// Declared trees drawn by the UI into an offscreen sRGB target on a headless
// device with the validation layer on (any message fails), read back and
// checked at chosen pixels. Each test keeps a PNG under build/ui_screenshots.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <array>
#include <vector>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_frame_damage.h"
#include "support/test_util.h"
#include "ui_test_util.h"

namespace {

const UIColor kRed = {255, 0, 0, 255};
const UIColor kGreen = {0, 255, 0, 255};
const UIColor kBlue = {0, 0, 255, 255};
const UIColor kWhite = {255, 255, 255, 255};

class UIDraw : public testing::Test {
protected:
    UITestTarget t;
    u32 messages_before = 0;
    void SetUp() override {
        UI_TEST_REQUIRE_DEVICE();
        messages_before = gpu_debug_validation_messages();
    }
    void TearDown() override {
        if (!ui_test_device()) return;
        gpu_debug_wait_idle();
        EXPECT_EQ(gpu_debug_validation_messages(), messages_before) << "validation messages";
        t.destroy();
    }
    // A root that places its children at the top left, one under another.
    static void root(const std::function<void()> &children) {
        UIElementDecl r = {};
        r.width = {0, 0, FLOW_SIZING_GROW};
        r.height = {0, 0, FLOW_SIZING_GROW};
        r.direction = FLOW_TOP_TO_BOTTOM;
        ui_test_element(r, children);
    }
    static UIElementDecl at(UIElementDecl d, f32 x, f32 y) {
        d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        d.floating.offset_x = x;
        d.floating.offset_y = y;
        return d;
    }
};

TEST_F(UIDraw, RoundedBoxWithBorderFillsItsInsideDrawsItsBorderAndCutsItsCorners) {
    t.make(64, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl box = at(ui_test_box(48, 48, kRed), 8, 8);
            for (f32 &r : box.corner_radius) r = 12;
            box.border = {kBlue, 4, 4, 4, 4, 0, 1};
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("rounded_box_border");
    EXPECT_PIXEL(img, 32, 32, 255, 0, 0, 3);  // inside
    EXPECT_PIXEL(img, 9, 32, 0, 0, 255, 3);   // left border
    EXPECT_PIXEL(img, 32, 54, 0, 0, 255, 3);  // bottom border
    EXPECT_PIXEL(img, 9, 9, 0, 0, 0, 3);      // cut off by the corner radius
    EXPECT_PIXEL(img, 60, 60, 0, 0, 0, 3);    // outside
}

TEST_F(UIDraw, GradientPaintRunsBetweenItsStops) {
    t.make(128, 32);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl box = ui_test_box(128, 32, UIColor{0, 0, 0, 0});
            box.gradient.kind = 1;
            f32 to_the_right = 90;
            memcpy(&box.gradient.param, &to_the_right, 4);
            box.gradient.stop_count = 2;
            box.gradient.stops[0].color = kRed;
            box.gradient.stops[1].color = kBlue;
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("gradient");
    // Stops mix in their own sRGB values, so the target reads them back as mixed.
    EXPECT_PIXEL(img, 0, 16, 255, 0, 0, 6);
    EXPECT_PIXEL(img, 127, 16, 0, 0, 255, 6);
    EXPECT_PIXEL(img, 64, 16, 127, 0, 127, 6);
}

// A stop's flag word carries its offset as an f32: three stops at 0, 0.25
// and 1 put the middle colour a quarter of the way along, not halfway.
TEST_F(UIDraw, GradientStopsLandAtTheirOffsets) {
    t.make(128, 32);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl box = ui_test_box(128, 32, kWhite);
            box.gradient.kind = 1;
            f32 to_the_right = 90;
            memcpy(&box.gradient.param, &to_the_right, 4);
            box.gradient.stop_count = 3;
            const UIColor colors[3] = {kRed, kGreen, kBlue};
            const f32 offsets[3] = {0, 0.25f, 1};
            for (int i = 0; i < 3; i++) {
                box.gradient.stops[i].color = colors[i];
                memcpy(&box.gradient.stops[i].flags, &offsets[i], 4);
            }
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("gradient_offsets");
    EXPECT_PIXEL(img, 0, 16, 255, 0, 0, 8);
    EXPECT_PIXEL(img, 32, 16, 0, 255, 0, 8);
    EXPECT_PIXEL(img, 80, 16, 0, 127, 127, 8); // halfway from 32 to 127
    EXPECT_PIXEL(img, 127, 16, 0, 0, 255, 8);
}

// A radial glow about the centre of a wide box, ending at 0.72: the ellipse
// through the corners, so it fades out inside every edge, not a circle cut
// off at the top and bottom.
TEST_F(UIDraw, RadialGlowFadesOutInsideEveryEdge) {
    t.make(200, 100);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl box = ui_test_box(200, 100, kWhite);
            box.gradient.kind = 2;
            box.gradient.stop_count = 2;
            box.gradient.stops[0].color = kGreen;
            box.gradient.stops[1].color = UIColor{0, 255, 0, 0};
            const f32 end = 0.72f;
            memcpy(&box.gradient.stops[1].flags, &end, 4);
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("gradient_radial");
    EXPECT_PIXEL(img, 100, 50, 0, 255, 0, 4);
    // At the middle of each edge 0.707 of the way out, so all but gone (a 2%
    // cover of green reads back near 46 in sRGB); the corners are past the end.
    for (auto [x, y] : {std::pair{100u, 0u}, {100u, 99u}, {0u, 50u}, {199u, 50u}}) {
        EXPECT_LT(img.at(x, y)[1], 60) << x << "," << y;
    }
    EXPECT_PIXEL(img, 0, 0, 0, 0, 0, 3);
    EXPECT_PIXEL(img, 199, 99, 0, 0, 0, 3);
    // Along each axis it has faded the same fraction of the way out.
    EXPECT_NEAR(img.at(150, 50)[1], img.at(100, 75)[1], 4);
    EXPECT_NEAR(img.at(0, 50)[1], img.at(100, 0)[1], 4);
}

TEST_F(UIDraw, ImageFillsItsBoxTintedByItsBackground) {
    t.make(64, 64);
    // Four colours in 2 x 2 texel blocks, so bilinear taps at the blocks'
    // middles read one colour only.
    const u8 quadrant[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    u8 checker[64];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) memcpy(&checker[(y * 4 + x) * 4], quadrant[(y / 2) * 2 + x / 2], 4);
    GpuTexture tex = gpu_make_texture_from_pixels(4, 4, checker, 29 /* R8G8B8A8_UNORM_SRGB */);
    ASSERT_NE(tex.id, 0u);
    t.frame(nullptr); // lands the upload
    ASSERT_TRUE(t.frame([tex] {
        root([tex] {
            UIElementDecl box = ui_test_box(32, 32, kWhite);
            box.image = tex;
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("image");
    EXPECT_PIXEL(img, 8, 8, 255, 0, 0, 4);
    EXPECT_PIXEL(img, 24, 8, 0, 255, 0, 4);
    EXPECT_PIXEL(img, 8, 24, 0, 0, 255, 4);
    EXPECT_PIXEL(img, 24, 24, 255, 255, 255, 4);
    EXPECT_PIXEL(img, 48, 48, 0, 0, 0, 2);
    gpu_destroy_texture(tex);
}

// Floating children of one clipped box draw in declaration order: a picture
// declared first, then a translucent dark fade over the whole box, as a
// card's download overlay lies over its preview.
TEST_F(UIDraw, FadeDeclaredAfterAPictureDarkensIt) {
    t.make(64, 64);
    const u8 white[4] = {255, 255, 255, 255};
    GpuTexture tex = gpu_make_texture_from_pixels(1, 1, white, 29 /* R8G8B8A8_UNORM_SRGB */);
    ASSERT_NE(tex.id, 0u);
    t.frame(nullptr); // lands the upload
    auto declare = [tex](bool fade) {
        root([tex, fade] {
            UIElementDecl box = at(ui_test_box(48, 48, UIColor{20, 20, 20, 255}), 8, 8);
            box.clip.horizontal = box.clip.vertical = 1;
            ui_test_element(box, [tex, fade] {
                UIElementDecl picture = ui_test_box(32, 32, kWhite);
                picture.image = tex;
                picture.floating.attach_to = FLOW_ATTACH_TO_PARENT;
                picture.floating.element_attach = 4;
                picture.floating.parent_attach = 4;
                picture.floating.clip_to = 1;
                ui_test_element(picture);
                if (!fade) return;
                UIElementDecl overlay = ui_test_box(48, 48, kWhite);
                overlay.floating.attach_to = FLOW_ATTACH_TO_PARENT;
                overlay.floating.clip_to = 1;
                overlay.gradient.kind = 1;
                f32 down = 180;
                memcpy(&overlay.gradient.param, &down, 4);
                overlay.gradient.stop_count = 2;
                overlay.gradient.stops[0].color = UIColor{0, 0, 0, 128};
                overlay.gradient.stops[1].color = UIColor{0, 0, 0, 128};
                f32 end = 1;
                memcpy(&overlay.gradient.stops[1].flags, &end, 4);
                ui_test_element(overlay);
            });
        });
    };
    ASSERT_TRUE(t.frame([&] { declare(false); }));
    UITestImage bare = t.read();
    EXPECT_PIXEL(bare, 32, 32, 255, 255, 255, 3);
    ASSERT_TRUE(t.frame([&] { declare(true); }));
    UITestImage img = t.read();
    img.save("fade_over_picture");
    // Half-covered white reads back as the sRGB value of half its light.
    EXPECT_PIXEL(img, 32, 32, 187, 187, 187, 8);
    EXPECT_LT(img.at(12, 12)[0], 20); // the box's own colour under the fade
    gpu_destroy_texture(tex);
}

// A box turned 45 degrees about its centre: its corners point along the axes.
TEST_F(UIDraw, RotatedBoxIsDrawnTurnedAboutItsCentre) {
    t.make(64, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl box = at(ui_test_box(30, 30, kRed), 17, 17);
            box.transform.enabled = 1;
            box.transform.rotation = 45;
            ui_test_element(box);
        });
    }));
    UITestImage img = t.read();
    img.save("rotated_box");
    EXPECT_PIXEL(img, 32, 32, 255, 0, 0, 3);
    EXPECT_PIXEL(img, 32, 13, 255, 0, 0, 3); // a corner now points up, past the unturned box
    EXPECT_PIXEL(img, 19, 19, 0, 0, 0, 3);   // the unturned box's corner is empty
}

TEST_F(UIDraw, BoxShadowDrawsOutsideTheBoxAtItsOffsetAndFadesWithBlur) {
    t.make(96, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl hard = at(ui_test_box(24, 24, kWhite), 8, 8);
            hard.shadow = {kGreen, 8, 8, 0, 0, 0};
            ui_test_element(hard);
            UIElementDecl soft = at(ui_test_box(24, 24, kWhite), 56, 8);
            soft.shadow = {kGreen, 0, 0, 8, 0, 0};
            ui_test_element(soft);
        });
    }));
    UITestImage img = t.read();
    img.save("box_shadow");
    EXPECT_PIXEL(img, 20, 20, 255, 255, 255, 3); // the box covers its shadow
    EXPECT_PIXEL(img, 36, 36, 0, 255, 0, 3);     // the offset shadow past the box
    EXPECT_PIXEL(img, 4, 4, 0, 0, 0, 3);
    // The blurred shadow is strongest at the box's edge and fades outward.
    const u8 *near_edge = img.at(54, 20), *far_out = img.at(50, 20);
    EXPECT_GT(near_edge[1], far_out[1]);
    EXPECT_GT(near_edge[1], 60);
    EXPECT_LT(near_edge[1], 250);
}

TEST_F(UIDraw, NestedClipsIntersectAndAClipPathCutsItsPolygon) {
    t.make(64, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl outer = at(ui_test_box(40, 40, UIColor{0, 0, 0, 0}), 0, 0);
            outer.clip.horizontal = outer.clip.vertical = 1;
            ui_test_element(outer, [] {
                UIElementDecl inner = ui_test_box(64, 20, UIColor{0, 0, 0, 0});
                inner.clip.horizontal = inner.clip.vertical = 1;
                ui_test_element(inner, [] { ui_test_element(ui_test_box(64, 64, kRed)); });
            });
            // A triangle over the lower right corner: its left half is cut.
            UIElementDecl tri = at(ui_test_box(24, 24, kBlue), 40, 40);
            tri.clip_path.point_count = 3;
            tri.clip_path.points[0] = {1, 0, 0, 0};
            tri.clip_path.points[1] = {1, 1, 0, 0};
            tri.clip_path.points[2] = {0, 1, 0, 0};
            ui_test_element(tri);
        });
    }));
    UITestImage img = t.read();
    img.save("clips");
    EXPECT_PIXEL(img, 10, 10, 255, 0, 0, 3); // inside both clips
    EXPECT_PIXEL(img, 10, 30, 0, 0, 0, 3);   // below the inner clip
    EXPECT_PIXEL(img, 50, 10, 0, 0, 0, 3);   // right of the outer clip
    EXPECT_PIXEL(img, 60, 60, 0, 0, 255, 3); // inside the triangle
    EXPECT_PIXEL(img, 44, 44, 0, 0, 0, 3);   // cut by the clip path
}

// The program for clipped boxes is built only once a batch cuts a polygon;
// while it builds (in the background, as the hub asks) the whole program
// draws that batch, to the same pixels.
TEST_F(UIDraw, TheClippedProgramIsBuiltForTheFirstClipPolygonAndDrawsAsTheWholeOne) {
    UIInitDesc desc = {};
    desc.compile_async = 1;
    t.make(64, 64, &desc);
    auto plain = [] { root([] { ui_test_element(at(ui_test_box(20, 20, kRed), 4, 4)); }); };
    auto cut = [] {
        root([] {
            UIElementDecl tri = at(ui_test_box(24, 24, kBlue), 40, 40);
            tri.clip_path.point_count = 3;
            tri.clip_path.points[0] = {1, 0, 0, 0};
            tri.clip_path.points[1] = {1, 1, 0, 0};
            tri.clip_path.points[2] = {0, 1, 0, 0};
            ui_test_element(tri);
        });
    };
    ASSERT_TRUE(wait_until([&] { return ui_pipelines_ready(t.ui); }, [&] { t.frame(plain); }));
    ASSERT_TRUE(t.frame(plain));
    EXPECT_EQ(t.ui->quad_programs_started & (1u << UI_QUAD_CLIPPED), 0u) << "built with no polygon to cut";
    auto expect_triangle = [&](const char *when) {
        SCOPED_TRACE(when);
        UITestImage img = t.read();
        EXPECT_PIXEL(img, 60, 60, 0, 0, 255, 3);
        EXPECT_PIXEL(img, 44, 44, 0, 0, 0, 3);
        EXPECT_PIXEL(img, 52, 52, 0, 0, 255, 60); // on the slanted edge
    };
    ASSERT_TRUE(t.frame(cut));
    EXPECT_NE(t.ui->quad_programs_started & (1u << UI_QUAD_CLIPPED), 0u);
    UITestImage first = t.read();
    expect_triangle("the first frame");
    GpuPipeline clipped = t.ui->quad_pipelines[UI_QUAD_CLIPPED];
    ASSERT_TRUE(wait_until([&] { return gpu_pipeline_status(clipped) == 1; }, [&] { t.frame(cut); }));
    ASSERT_TRUE(t.frame(cut));
    UITestImage built = t.read();
    expect_triangle("the clipped program built");
    EXPECT_EQ(memcmp(first.rgba.data(), built.rgba.data(), built.rgba.size()), 0)
        << "the clipped program drew other pixels than the whole one";
}

// A clip with no height (an element scrolled out of its gallery leaves its
// floating overlay such a clip) shows nothing, even at a fractional place:
// rounding it out to whole pixels must not open a one-pixel row.
TEST_F(UIDraw, AnEmptyClipAtAFractionalPlaceShowsNothing) {
    t.make(64, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl empty = at(ui_test_box(64, 0, UIColor{0, 0, 0, 0}), 0, 10.5f);
            empty.clip.horizontal = empty.clip.vertical = 1;
            ui_test_element(empty, [] { ui_test_element(ui_test_box(64, 64, kRed)); });
        });
    }));
    UITestImage img = t.read();
    EXPECT_PIXEL(img, 10, 10, 0, 0, 0, 3);
    EXPECT_PIXEL(img, 10, 11, 0, 0, 0, 3);
}

// Clips nested deeper than the scissor stack are applied but not pushed; their
// ends must not pop an enclosing clip, so a box declared after them inside
// the outermost clip stays cut by it.
TEST_F(UIDraw, ClipEndsOfUnpushedClipsLeaveTheEnclosingClipInPlace) {
    t.make(64, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            UIElementDecl outer = at(ui_test_box(32, 32, UIColor{0, 0, 0, 0}), 0, 0);
            outer.clip.horizontal = outer.clip.vertical = 1;
            outer.direction = FLOW_TOP_TO_BOTTOM;
            ui_test_element(outer, [] {
                std::function<void(int)> nest = [&](int depth) {
                    UIElementDecl clip = ui_test_box(64, 4, UIColor{0, 0, 0, 0});
                    clip.clip.horizontal = clip.clip.vertical = 1;
                    ui_test_element(clip, [&] {
                        if (depth < 34) nest(depth + 1);
                    });
                };
                nest(0);
                ui_test_element(ui_test_box(64, 64, kRed));
            });
        });
    }));
    UITestImage img = t.read();
    EXPECT_PIXEL(img, 16, 16, 255, 0, 0, 3);
    EXPECT_PIXEL(img, 48, 16, 0, 0, 0, 3);
    EXPECT_PIXEL(img, 16, 48, 0, 0, 0, 3);
}

TEST_F(UIDraw, ScrollOffsetMovesTheContentInsideItsClip) {
    t.make(32, 64);
    FlowElementId id = ui_id("ScrollBox");
    auto declare = [id] {
        root([id] {
            UIElementDecl box = ui_test_box(32, 32, UIColor{0, 0, 0, 0});
            box.id = id;
            box.direction = FLOW_TOP_TO_BOTTOM;
            box.clip.vertical = 1;
            flow_open_element();
            FlowVector2 scroll = flow_open_element_scroll_position();
            box.clip.child_offset_y = scroll.y;
            ui_declare_element(&box);
            ui_test_element(ui_test_box(32, 20, kRed));
            ui_test_element(ui_test_box(32, 60, kBlue));
            flow_close_element();
        });
    };
    ASSERT_TRUE(t.frame(declare));
    UITestImage before = t.read();
    EXPECT_PIXEL(before, 16, 4, 255, 0, 0, 3);
    // Scrolled by 20 the red box leaves the top; the clip still ends at 32.
    t.frame([&] {
        ui_set_scroll_position(id, 0, -20);
        declare();
    });
    ASSERT_TRUE(t.frame(declare));
    UITestImage after = t.read();
    after.save("scroll");
    EXPECT_PIXEL(after, 16, 4, 0, 0, 255, 3);
    EXPECT_PIXEL(after, 16, 40, 0, 0, 0, 3);
}

TEST_F(UIDraw, BackdropBlurMixesWhatLiesBehindThePanel) {
    t.make(128, 64);
    ASSERT_TRUE(t.frame([] {
        root([] {
            ui_test_element(at(ui_test_box(64, 64, kRed), 0, 0));
            ui_test_element(at(ui_test_box(64, 64, kBlue), 64, 0));
            UIElementDecl panel = at(ui_test_box(96, 32, UIColor{0, 0, 0, 0}), 16, 16);
            panel.backdrop_blur = 8;
            ui_test_element(panel);
        });
    }));
    EXPECT_EQ(t.ui->backdrop_reasons, 0u);
    UITestImage img = t.read();
    img.save("backdrop_blur");
    // Behind the panel the edge between red and blue is smeared...
    const u8 *edge = img.at(62, 32);
    EXPECT_GT(edge[0], 40);
    EXPECT_GT(edge[2], 40);
    // ...far from the edge the colour stays, and outside the panel nothing changed.
    EXPECT_PIXEL(img, 24, 32, 255, 0, 0, 12);
    EXPECT_PIXEL(img, 104, 32, 0, 0, 255, 12);
    EXPECT_PIXEL(img, 62, 4, 255, 0, 0, 2);
}

// Boxes share a batch until the texture changes: two boxes, an image, two
// boxes are three draws.
TEST_F(UIDraw, BatchesSplitWhereTheTextureChanges) {
    t.make(64, 64);
    u8 px[4] = {255, 255, 255, 255};
    GpuTexture tex = gpu_make_texture_from_pixels(1, 1, px, 28);
    t.frame(nullptr);
    u32 before = t.ui->quad_draws;
    t.frame([tex] {
        root([tex] {
            ui_test_element(ui_test_box(8, 8, kRed));
            ui_test_element(ui_test_box(8, 8, kRed));
            UIElementDecl image = ui_test_box(8, 8, kWhite);
            image.image = tex;
            ui_test_element(image);
            ui_test_element(ui_test_box(8, 8, kRed));
            ui_test_element(ui_test_box(8, 8, kRed));
        });
    });
    EXPECT_EQ(t.ui->quad_draws - before, 3u);
    gpu_destroy_texture(tex);
}

// Past the staging list's room the batch flushes once with a warning and
// every box still draws when the GPU buffer has room.
TEST_F(UIDraw, StagingOverflowFlushesAndDrawsEverything) {
    UIInitDesc desc = {};
    desc.max_elements = 16384;
    desc.initial_quad_instances = 16384;
    // Room for every box: what lies off the target is not drawn.
    t.make(128, 128, &desc);
    LogSince log;
    u32 before = t.ui->quad_draws;
    t.frame([] {
        root([] {
            UIElementDecl grid = ui_test_box(128, 128, UIColor{0, 0, 0, 0});
            grid.direction = FLOW_WRAP_ROW;
            ui_test_element(grid, [] {
                for (int i = 0; i < 9000; i++) ui_test_element(ui_test_box(1, 1, kRed));
            });
        });
    });
    EXPECT_EQ(t.ui->quad_draws - before, 2u);
    EXPECT_EQ(t.ui->quads_dropped, 0u);
    EXPECT_TRUE(log.has("ui quad staging overflow, flushing batch"));
}

// A frame needing more quads than the buffer holds drops batches and warns
// once; later frames grow the buffer, never past the ceiling.
TEST_F(UIDraw, FullQuadBufferDropsWarnsOnceAndGrowsUpToTheCeiling) {
    UIInitDesc desc = {};
    desc.max_elements = 16384;
    desc.initial_quad_instances = 1000;
    desc.max_quad_instances = 3000;
    t.make(64, 64, &desc);
    auto many = [] {
        root([] {
            UIElementDecl grid = ui_test_box(64, 64, UIColor{0, 0, 0, 0});
            grid.direction = FLOW_WRAP_ROW;
            ui_test_element(grid, [] {
                // Alternating textures split the frame into many small batches.
                for (int i = 0; i < 5000; i++) ui_test_element(ui_test_box(1, 1, kRed));
            });
        });
    };
    LogSince log;
    t.frame(many);
    EXPECT_GT(t.ui->quads_dropped, 0u);
    EXPECT_TRUE(log.has("ui: quad buffer full (capacity=1000 cap=3000)"));
    for (int i = 0; i < 4; i++) t.frame(many);
    EXPECT_EQ(t.ui->quad_capacity, 3000u);
    EXPECT_TRUE(log.has("ui: grew quad buffer to"));
}

// More gradients or clip paths than their buffers hold: the frame draws flat
// colours and no clip paths, warns, and the next frame start grows them.
TEST_F(UIDraw, FullPaintAndClipPathBuffersDegradeTheFrameAndGrow) {
    t.make(64, 64);
    auto many = [] {
        root([] {
            UIElementDecl grid = ui_test_box(64, 64, UIColor{0, 0, 0, 0});
            grid.direction = FLOW_WRAP_ROW;
            ui_test_element(grid, [] {
                for (int i = 0; i < 300; i++) {
                    UIElementDecl box = ui_test_box(2, 2, kRed);
                    box.gradient.kind = 1;
                    box.gradient.stop_count = 1;
                    box.gradient.stops[0].color = kBlue;
                    box.clip_path.point_count = 3;
                    box.clip_path.points[1] = {1, 0, 0, 0};
                    box.clip_path.points[2] = {0, 1, 0, 0};
                    ui_test_element(box);
                }
            });
        });
    };
    LogSince log;
    t.frame(many);
    EXPECT_TRUE(log.has("ui: paint buffer full (capacity 256), gradients, backgrounds and backdrops draw their colour this frame"));
    EXPECT_TRUE(log.has("ui: clip-path buffer full (capacity 256), drawing this frame unclipped"));
    UITestImage flat = t.read();
    EXPECT_PIXEL(flat, 1, 1, 255, 0, 0, 3); // flat colour, whole box
    t.frame(many);
    EXPECT_TRUE(log.has("ui: grew paint buffer to 556 elements"));
    EXPECT_TRUE(log.has("ui: grew clip-path buffer to 556 elements"));
    t.frame(many);
    UITestImage painted = t.read();
    EXPECT_PIXEL(painted, 0, 0, 0, 0, 255, 3);  // the gradient, inside the triangle
    EXPECT_PIXEL(painted, 1, 1, 0, 0, 0, 3);    // cut by the clip path
}

// A frame drawn in part on a target that keeps its picture: only the
// damage is cleared and redrawn, and the commands that cannot reach it are
// not submitted. Whatever it leaves must be what a whole redraw draws.
struct PartialFrame {
    b32 drew = 0;
    u32 draws = 0;
    u64 instances = 0;
};

PartialFrame partial_frame(UITestTarget &t, const std::function<void()> &declare) {
    PartialFrame f;
    gpu_begin_frame();
    ui_begin_frame(t.ui, nullptr, 1.0f / 60.0f);
    declare();
    ui_finish_layout(t.ui);
    ui_move_scrolled_pixels(t.ui); // before the clear, as the hub does
    UIScissor parts[UI_CHANGED_RECTS_MAX];
    if (ui_frame_parts(t.ui, parts) == 1) { // else the UI clears each part itself
        GpuPassDesc clear = {};
        clear.render_target = t.target;
        clear.clear_color[3] = 1;
        ui_damage_pass_area(t.ui, &clear);
        gpu_begin_pass(&clear);
        gpu_end_pass();
    }
    f.drew = ui_end_frame(t.ui);
    f.draws = gpu_frame_stats()->draw_calls;
    f.instances = gpu_frame_stats()->instances;
    gpu_end_frame();
    return f;
}

// 8 by 8 bordered boxes; one of them changes colour (and another, when
// named). A box two places up and left throws a long shadow onto the
// changed one; a clipped strip lies far from it.
void box_grid(u32 changed, UIColor colour, u32 also_changed = 64) {
    UIElementDecl r = {};
    r.width = {0, 0, FLOW_SIZING_GROW};
    r.height = {0, 0, FLOW_SIZING_GROW};
    ui_test_element(r, [&] {
        for (u32 i = 0; i < 64; i++) {
            UIElementDecl box = ui_test_box(20, 20, i == changed || i == also_changed ? colour : kWhite);
            box.floating.attach_to = FLOW_ATTACH_TO_PARENT;
            box.floating.offset_x = (f32)(i % 8 * 32 + 6);
            box.floating.offset_y = (f32)(i / 8 * 32 + 6);
            box.border = {kBlue, 2, 2, 2, 2, 0, 1};
            for (f32 &radius : box.corner_radius) radius = 4;
            if (i == changed - 18) box.shadow = {UIColor{0, 128, 0, 200}, 60, 60, 6, 2, 0};
            ui_test_element(box);
        }
        UIElementDecl strip = ui_test_box(200, 12, UIColor{0, 0, 0, 0});
        strip.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        strip.floating.offset_x = 10;
        strip.floating.offset_y = 240;
        strip.clip.horizontal = strip.clip.vertical = 1;
        ui_test_element(strip, [] { ui_test_element(ui_test_box(400, 40, kRed)); });
    });
}

TEST_F(UIDraw, AFrameDrawnInPartSubmitsOnlyWhatReachesItsDamageAndMatchesAWholeRedraw) {
    UIInitDesc desc = {};
    desc.partial_redraw = 1;
    t.make(256, 256, &desc);
    const u32 changed = 45; // row 5, column 5; its shadow caster sits at row 3, column 3
    ASSERT_TRUE(partial_frame(t, [&] { box_grid(changed, kWhite); }).drew);
    PartialFrame part = partial_frame(t, [&] { box_grid(changed, kRed); });
    ASSERT_TRUE(part.drew);
    UIScissor damage = t.ui->frame_damage.drawn_box;
    ASSERT_LT((i64)damage.width * damage.height, 256 * 256 / 8) << "the change was not drawn in part";
    EXPECT_GT(t.ui->commands_culled, 100u);
    // The changed box and its border, and the far box's shadow that falls on it.
    EXPECT_LE(part.instances, 8u) << "instances submitted for a " << damage.width << "x" << damage.height << " damage";
    EXPECT_LE(part.draws, 1u);
    UITestImage drawn_in_part = t.read();
    drawn_in_part.save("partial_grid");

    ui_set_force_full_redraw(t.ui, 1);
    PartialFrame full = partial_frame(t, [&] { box_grid(changed, kRed); });
    ui_set_force_full_redraw(t.ui, 0);
    ASSERT_TRUE(full.drew);
    EXPECT_GT(full.instances, 100u);
    UITestImage whole = t.read();
    size_t differ = 0;
    for (size_t i = 0; i < whole.rgba.size(); i++) differ += whole.rgba[i] != drawn_in_part.rgba[i];
    EXPECT_EQ(differ, 0u) << "bytes that differ from a whole redraw";
    // The shadow did reach the changed box: the test would miss a cull by the box alone.
    u32 cx = changed % 8 * 32 + 6, cy = changed / 8 * 32 + 6;
    const u8 *beside = whole.at(cx - 3, cy + 10);
    EXPECT_GT(beside[1], 20) << "no shadow beside the changed box";
}

UITestImage whole_redraw(UITestTarget &t, const std::function<void()> &declare) {
    ui_set_force_full_redraw(t.ui, 1);
    partial_frame(t, declare);
    ui_set_force_full_redraw(t.ui, 0);
    return t.read();
}

size_t bytes_differing(const UITestImage &a, const UITestImage &b) {
    size_t differ = 0;
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); i++) differ += a.rgba[i] != b.rgba[i];
    return differ;
}

// Changes far apart are drawn as parts, each in a pass of its own that
// clears it; close ones, which a box around them would hardly enlarge, in
// one pass.
TEST_F(UIDraw, ChangesApartAreDrawnAsPartsThatMatchAWholeRedraw) {
    UIInitDesc desc = {};
    desc.partial_redraw = 1;
    t.make(256, 256, &desc);
    const f32 black[4] = {0, 0, 0, 1};
    ui_set_damage_clear(t.ui, black);
    const u32 corner = 0, far = 63, next = 1;
    ASSERT_TRUE(partial_frame(t, [&] { box_grid(corner, kWhite); }).drew);
    // Two corners: two parts, a few instances each.
    PartialFrame two = partial_frame(t, [&] { box_grid(corner, kGreen, far); });
    ASSERT_TRUE(two.drew);
    EXPECT_EQ(t.ui->frame_damage.drawn_parts, 2u);
    EXPECT_LT(t.ui->frame_damage.pixels_redrawn, 256u * 256u / 8u);
    EXPECT_LE(two.instances, 8u);
    UITestImage in_parts = t.read();
    in_parts.save("partial_parts");
    EXPECT_EQ(bytes_differing(in_parts, whole_redraw(t, [&] { box_grid(corner, kGreen, far); })), 0u);
    // Two neighbours (the corner box back to white, the next one green): one pass.
    ASSERT_TRUE(partial_frame(t, [&] { box_grid(next, kGreen, far); }).drew);
    EXPECT_EQ(t.ui->frame_damage.drawn_parts, 1u);
    UITestImage in_one = t.read();
    EXPECT_EQ(bytes_differing(in_one, whole_redraw(t, [&] { box_grid(next, kGreen, far); })), 0u);
}

TEST_F(UIDraw, FrameWithNothingDeclaredDrawsNothing) {
    t.make(16, 16);
    EXPECT_FALSE(t.frame(nullptr));
}

} // namespace

// The edge walk the quad and text programs run for a pixel: the crossing
// rule over each path of the chain, at most 16 deep.
static bool walk_inside(const std::vector<UIClipPath> &r, int index, f32 px, f32 py) {
    for (int depth = 0; depth < 16 && index >= 0; depth++) {
        int n = (int)(r[index].point_count + 0.5f);
        bool inside = false;
        for (int i = 0, j = n - 1; i < n; j = i++) {
            const f32 *a = r[index].points[i], *b = r[index].points[j];
            if ((a[1] > py) != (b[1] > py) && px < (b[0] - a[0]) * (py - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
        }
        if (!inside) return false;
        int back = (int)(r[index].enclosing + 0.5f);
        if (back <= 0) break;
        index -= back;
    }
    return true;
}

static bool in_box(const f32 b[4], f32 x, f32 y) { return x > b[0] && y > b[1] && x < b[2] && y < b[3]; }

static UIClipPath clip_polygon(std::initializer_list<std::array<f32, 2>> points, f32 enclosing = 0) {
    UIClipPath c = {};
    for (const auto &p : points) {
        c.points[(u32)c.point_count][0] = p[0];
        c.points[(u32)c.point_count][1] = p[1];
        c.point_count += 1;
    }
    c.enclosing = enclosing;
    return c;
}

// A box's corners cut by the tangents to their arcs at `degrees`, as rounded
// pictures are clipped.
static UIClipPath corner_cut(f32 x0, f32 y0, f32 x1, f32 y1, f32 r, f32 degrees, f32 enclosing) {
    f32 half = degrees * 0.5f * 3.14159265f / 180;
    f32 v = r * (1 - tanf(half)), h = r * (1 - tanf(3.14159265f / 4 - half));
    return clip_polygon({{x0, y0 + v}, {x0 + h, y0}, {x1 - h, y0}, {x1, y0 + v}, {x1, y1 - v}, {x1 - h, y1},
                         {x0 + h, y1}, {x0, y1 - v}},
                        enclosing);
}

// The boxes never contradict the edge walk: outside the bounds no pixel of
// the chain is inside, inside an inner box every one is, on edges and
// corners too; and for a rounded picture's two cuts they leave the walk only
// the corners.
TEST(UIClipPathBoxes, DecideOnlyWhatTheEdgeWalkWouldAndLeaveItTheCorners) {
    f32 c = cosf(0.5f), s = sinf(0.5f);
    auto turned = [&](f32 x, f32 y) { return std::array<f32, 2>{60 + c * x - s * y, 50 + s * x + c * y}; };
    struct Case {
        const char *name;
        std::vector<UIClipPath> records;
        f32 decided_at_least; // of the last record's pixels inside its bounds
    };
    std::vector<UIClipPath> deep;
    deep.push_back(clip_polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}})); // past the walk's depth: never reached
    for (int i = 1; i < 18; i++) deep.push_back(clip_polygon({{4.5f, 3}, {90, 3}, {90, 70.25f}, {4.5f, 70.25f}}, 1));
    const Case cases[] = {
        {"rectangle", {clip_polygon({{10, 20.5f}, {80.25f, 20.5f}, {80.25f, 60}, {10, 60}})}, 0.95f},
        {"rounded picture",
         {corner_cut(10.3f, 20.7f, 110.3f, 83.2f, 11, 30, 0), corner_cut(10.3f, 20.7f, 110.3f, 83.2f, 11, 60, 1)},
         0.95f},
        // No box between its corners' heights: every pixel walks.
        {"triangle", {clip_polygon({{10, 10}, {90, 10}, {10, 70}})}, 0},
        {"turned rectangle", {clip_polygon({turned(-30, -20), turned(30, -20), turned(30, 20), turned(-30, 20)})}, 0.2f},
        {"not convex", {clip_polygon({{10, 10}, {90, 10}, {90, 40}, {50, 40}, {50, 80}, {10, 80}})}, 0},
        {"two points", {clip_polygon({{10, 10}, {90, 90}})}, 0},
        {"nested in a triangle",
         {clip_polygon({{0, 0}, {100, 0}, {0, 100}}), clip_polygon({{5, 5}, {95, 5}, {95, 95}, {5, 95}}, 1)}, 0},
        {"deeper than the walk", deep, 0.95f},
    };
    for (const Case &k : cases) {
        std::vector<UIClipPath> r = k.records;
        ui_clip_path_boxes(r.data(), (u32)r.size());
        for (int i = 0; i < (int)r.size(); i++) {
            u64 in_bounds = 0, decided = 0;
            for (f32 y = -2; y <= 116; y += 0.5f) {
                for (f32 x = -2; x <= 116; x += 0.5f) {
                    bool inside = walk_inside(r, i, x, y);
                    if (!in_box(r[i].bounds, x, y)) {
                        ASSERT_FALSE(inside) << k.name << " record " << i << " at " << x << ", " << y;
                        continue;
                    }
                    in_bounds++;
                    if (in_box(r[i].wide, x, y) || in_box(r[i].tall, x, y)) {
                        ASSERT_TRUE(inside) << k.name << " record " << i << " at " << x << ", " << y;
                        decided++;
                    }
                }
            }
            if (i == (int)r.size() - 1 && in_bounds > 0) {
                EXPECT_GE((f32)decided / (f32)in_bounds, k.decided_at_least) << k.name;
            }
        }
    }
}
