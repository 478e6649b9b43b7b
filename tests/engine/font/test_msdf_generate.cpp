// Field generation: box fitting, distances in the channels, fill rules,
// artifact correction, and real glyphs decoded against a rasteriser.
#include <math.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <stb/stb_truetype.h>

#include "engine/font/font_test_util.h"
#include "engine/font/font_truetype.h"
#include "lib/thread_context.h"

// The outer max and min pick the middle of the three colour bytes without sorting: 10, 200, 90
// gives max(10, min(200, 90)) = 90. Alpha, the fourth byte, is not read.
static u8 median_byte(const u8 *px) {
    u8 a = px[0], b = px[1], c = px[2];
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

TEST(MsdfFields, WideGlyphShrinksUntilItFits) {
    TestArena t;
    FakeSource src;
    // 0.032 px/unit x 2075 units + 12 px of range: 80 pixels at 32 px/em;
    // at 24.8 px/em still 65, so once more at 24.8 x 62 / 65.
    src.outline = OutlineBuilder().rect(0, 0, 2075, 500).v;
    FontSourceOps ops = src.ops();
    MsdfGlyphGeometry g = {};
    u8 *px = nullptr;
    ASSERT_EQ(msdf_generate_glyph(&ops, 'A', 1.0 / 1000, &g, &px, t.alloc()), 1);
    // The two shrinking steps multiplied out give 23.66 px/em. There the outline is 49.1 pixels
    // wide, 61.1 with the range, which leads to the width of 63. Both axes share this one scale,
    // so the height shrinks too.
    EXPECT_DOUBLE_EQ(g.box_scale, 32.0 * 62.0 / 80.0 * 62.0 / 65.0 / 1000);
    EXPECT_EQ(g.box_width, 63);
    EXPECT_LE(g.box_height, 64);
    EXPECT_NE(px, nullptr);
    EXPECT_DOUBLE_EQ(g.range_upper, 6.0 / g.box_scale);
    EXPECT_DOUBLE_EQ(g.range_lower, -g.range_upper);
}

TEST(MsdfFields, GlyphsWithoutOutlineOrAreaGiveAdvanceOnly) {
    // The loaded flag separates a glyph with no outline at all (0) from one whose outline encloses
    // nothing (1). Both count as success.
    struct Case {
        const char *name;
        std::vector<FontOutlineVertex> outline;
        i32 loaded;
    } cases[] = {
        {"space", {}, 0},
        {"flat line", OutlineBuilder().move(0, 0).line(100, 0).v, 1},
        {"only empty contours", OutlineBuilder().move(0, 0).move(5, 5).line(5, 5).v, 1},
    };
    for (Case &c : cases) {
        TestArena t;
        FakeSource src;
        src.outline = c.outline;
        src.advance = 512;
        FontSourceOps ops = src.ops();
        MsdfGlyphGeometry g = {};
        // A non-null start value gives the null check below its meaning: generation has to clear
        // the pointer itself.
        u8 *px = (u8 *)&g;
        EXPECT_EQ(msdf_generate_glyph(&ops, 'A', 1.0 / 2048, &g, &px, t.alloc()), 1) << c.name;
        EXPECT_EQ(px, nullptr) << c.name;
        EXPECT_EQ(g.loaded, c.loaded) << c.name;
        EXPECT_EQ(g.box_width, 0) << c.name;
        EXPECT_EQ(g.box_height, 0) << c.name;
        EXPECT_EQ(g.codepoint, (u32)'A') << c.name;
        EXPECT_DOUBLE_EQ(g.advance, 0.25) << c.name;
    }
}

// The alpha channel is the true signed distance: 255 from 6 pixels inside,
// 0 from 6 outside, and the distance in between.
TEST(MsdfFields, AlphaCarriesTheTrueDistance) {
    TestArena t;
    FakeSource src;
    // The last argument of rect() reverses the winding, as in the ring cases further down. The
    // expected values come from the sides alone, so the sign must not depend on which way the
    // contour runs.
    const f64 L = 100, B = -50, R = 900, T = 650;
    src.outline = OutlineBuilder().rect(L, B, R, T, true).v;
    FontSourceOps ops = src.ops();
    MsdfGlyphGeometry g = {};
    u8 *px = nullptr;
    ASSERT_EQ(msdf_generate_glyph(&ops, 'A', 1.0 / 1000, &g, &px, t.alloc()), 1);
    ASSERT_NE(px, nullptr);
    int inner = 0, outer = 0;
    for (i32 r = 0; r < g.box_height; r++)
        for (i32 c = 0; c < g.box_width; c++) {
            f64 x = (c + 0.5) / g.box_scale - g.translate_x, y = (r + 0.5) / g.box_scale - g.translate_y;
            // dx and dy are negative between the two sides and positive beyond them. At (97, 654)
            // they are 3 and 4: the true distance is -hypot(3, 4) = -5, the one to the extended
            // sides -4. Inside, the larger of the two belongs to the nearest side.
            f64 dx = std::max(L - x, x - R), dy = std::max(B - y, y - T);
            f64 d = dx <= 0 && dy <= 0 ? -std::max(dx, dy) : -hypot(std::max(dx, 0.0), std::max(dy, 0.0));
            f64 d_px = d * g.box_scale;
            const u8 *p = px + 4 * (r * g.box_width + c);
            if (d_px >= 6) {
                EXPECT_EQ(p[3], 255) << c << "," << r;
                inner++;
            } else if (d_px <= -6) {
                EXPECT_EQ(p[3], 0) << c << "," << r;
                outer++;
            } else {
                // Distance 0 maps to 128 and 3 pixels inside to 256 * 0.75 = 192. Bytes are cut,
                // not rounded, so they may lie almost 1 below the exact value, which the tolerance
                // covers.
                EXPECT_NEAR(p[3], 256 * (d_px / 12 + 0.5), 1.01) << c << "," << r;
            }
            // The median keeps the corners sharp: the distance to the
            // sides extended, which outside a corner is the larger offset.
            f64 sharp_px = -std::max(dx, dy) * g.box_scale;
            if (fabs(sharp_px) < 5) {
                EXPECT_NEAR(median_byte(p), 256 * (sharp_px / 12 + 0.5), 1.01) << c << "," << r;
            }
        }
    // Without pixels at both extremes the two exact comparisons above would not have run.
    EXPECT_GT(inner, 0);
    EXPECT_GT(outer, 0);
}

TEST(MsdfFields, OnTheOutlineIsOneHalf) {
    TestArena t;
    OutlineBuilder o;
    // At scale 1 and no translation pixel c has its centre at c + 0.5, so the bottom side at y =
    // 10.5 runs through the centres of row 10.
    o.rect(10.5, 10.5, 30.5, 25.5); // edges through pixel centres
    MsdfShape shape;
    ASSERT_TRUE(font_shape_from_outline(&shape, o.v.data(), (u32)o.v.size(), t.alloc()));
    msdf_shape_normalize(&shape, t.alloc());
    // Colouring has to come before generation, because an edge's colour decides which channels it
    // is measured into.
    msdf_edge_coloring(&shape, 3.0, 0, t.alloc());
    MsdfBitmap bm = {alloc_array<f32>(t.alloc(), 40 * 36 * 4), 40, 36, 4};
    msdf_generate(&bm, &shape, 1, 1, 0, 0, -6, 6, t.alloc());
    for (i32 c = 12; c <= 28; c++) {
        const f32 *p = bm.pixels + (10 * 40 + c) * 4;
        EXPECT_FLOAT_EQ(p[3], 0.5f) << c;
        EXPECT_FLOAT_EQ(msdf_median(p[0], p[1], p[2]), 0.5f) << c;
    }
    // The centre at (20.5, 18.5) is 7 from the top, 8 from the bottom and 10 from each side. The
    // float field is not clamped: 0.5 + 7 / 12 is about 1.083.
    const f32 *centre = bm.pixels + (18 * 40 + 20) * 4;
    EXPECT_NEAR(centre[3], 0.5 + 7.0 / 12, 1e-6);
}

// A hole wound against its outer contour stays empty; overlapping strokes
// wound the same way fill their overlap (non-zero rule).
TEST(MsdfFields, FillRulesForHolesAndOverlaps) {
    // At (500, 500) the ring's two contours cancel to a winding of 0, while the overlapping bars
    // add up to 2 or -2 and must fill either way. The outside point is 100 units off, 3.2 pixels
    // at 32 px/em, so it still falls within the 6 pixel margin.
    struct Case {
        const char *name;
        OutlineBuilder o;
        f64 x, y; // a point in font units
        bool inside;
    } cases[] = {
        {"ring hole", OutlineBuilder().rect(0, 0, 1000, 1000).rect(300, 300, 700, 700, true), 500, 500, false},
        {"ring body", OutlineBuilder().rect(0, 0, 1000, 1000).rect(300, 300, 700, 700, true), 150, 500, true},
        {"overlap", OutlineBuilder().rect(0, 0, 600, 1000).rect(400, 0, 1000, 1000), 500, 500, true},
        {"overlap, other winding", OutlineBuilder().rect(0, 0, 600, 1000, true).rect(400, 0, 1000, 1000, true), 500, 500, true},
        {"outside", OutlineBuilder().rect(0, 0, 600, 1000).rect(400, 0, 1000, 1000), 1100, 500, false},
    };
    for (Case &c : cases) {
        TestArena t;
        FakeSource src;
        src.outline = c.o.v;
        FontSourceOps ops = src.ops();
        MsdfGlyphGeometry g = {};
        u8 *px = nullptr;
        ASSERT_EQ(msdf_generate_glyph(&ops, 'A', 1.0 / 1000, &g, &px, t.alloc()), 1) << c.name;
        i32 col = (i32)floor((c.x + g.translate_x) * g.box_scale), row = (i32)floor((c.y + g.translate_y) * g.box_scale);
        ASSERT_TRUE(col >= 0 && col < g.box_width && row >= 0 && row < g.box_height) << c.name;
        const u8 *p = px + 4 * (row * g.box_width + col);
        // 128 is the byte for distance 0. Median and alpha are tested apart because one can have
        // the right sign while the other does not.
        EXPECT_EQ(median_byte(p) >= 128, c.inside) << c.name;
        EXPECT_EQ(p[3] >= 128, c.inside) << c.name;
    }
}

TEST(MsdfFields, ThreeChannelsWriteNoFourth) {
    TestArena t;
    OutlineBuilder o;
    o.move(2, 2).line(12, 3).line(7, 13);
    MsdfShape shape;
    font_shape_from_outline(&shape, o.v.data(), (u32)o.v.size(), t.alloc());
    msdf_shape_normalize(&shape, t.alloc());
    msdf_edge_coloring(&shape, 3.0, 0, t.alloc());
    const i32 w = 16, h = 16;
    // Eight guard values follow the last pixel. A fourth component written for pixel (15, 15)
    // would land on index 765 + 3 = 768, the first of them.
    f32 *pixels = alloc_array<f32>(t.alloc(), w * h * 3 + 8);
    for (i32 i = 0; i < 8; i++) pixels[w * h * 3 + i] = -7;
    MsdfBitmap bm = {pixels, w, h, 3};
    msdf_generate(&bm, &shape, 1, 1, 0, 0, -3, 3, t.alloc());
    for (i32 i = 0; i < 8; i++) EXPECT_EQ(pixels[w * h * 3 + i], -7);
    EXPECT_GT(msdf_median(pixels[(7 * w + 7) * 3], pixels[(7 * w + 7) * 3 + 1], pixels[(7 * w + 7) * 3 + 2]), 0.5f);
}

// Damaged outlines: zero-length and collapsed edges, loops and open
// contours give finite values everywhere.
TEST(MsdfFields, DegenerateOutlinesGiveFiniteFields) {
    TestArena t;
    OutlineBuilder o;
    o.move(0, 0).line(0, 0).quad(0, 0, 0, 0).cubic(0, 0, 0, 0, 0, 0).line(500, 0).line(500, 0).line(250, 400);
    o.move(600, 0).cubic(900, 300, 300, 300, 600, 0); // a one-edge loop
    // The quadratic's control point sits on its start, where the plain tangent is zero, and the
    // closing line stops 1e-7 above the starting point.
    o.move(100, 600).quad(100, 600, 400, 600).line(100, 600.0000001);
    o.move(700, 700); // empty at the end
    MsdfShape shape;
    ASSERT_TRUE(font_shape_from_outline(&shape, o.v.data(), (u32)o.v.size(), t.alloc()));
    // Edges the importer never makes, written in directly.
    shape.contours[0].edges[1].p[1] = shape.contours[0].edges[1].p[0];
    msdf_shape_normalize(&shape, t.alloc());
    msdf_edge_coloring(&shape, 3.0, 0, t.alloc());
    const i32 w = 40, h = 40;
    MsdfBitmap bm = {alloc_array<f32>(t.alloc(), w * h * 4), w, h, 4};
    // At 0.04 pixels per unit the 40 pixels span 1000 units, from -20 to 980, so the samples cover
    // the damaged contours.
    msdf_generate(&bm, &shape, 0.04, 0.04, 20, 20, -100, 100, t.alloc());
    for (i32 i = 0; i < w * h * 4; i++) ASSERT_TRUE(std::isfinite(bm.pixels[i])) << i;
}

// ---- artifact correction ----

TEST(MsdfCorrection, RangeTest) {
    // ma and mb are the medians at parameters 0 and 1, mx the one interpolated at t. Flag 1 goes
    // with an mx outside the ends' interval, or, when protected, one that reaches 0.5 from the
    // side both ends are on. Flag 2 joins it when mx strays further than the span explains: at t =
    // 0.5 a span of 0.1 allows 0.05 from each end, and 0.4 is 0.5 away from 0.9.
    struct Case {
        f32 ma, mb, mx;
        f64 t, span;
        bool prot;
        i32 flags;
    } cases[] = {
        {0.9f, 0.8f, 0.4f, 0.5, 0.1, false, 3},  // sign against both ends, far out
        {0.9f, 0.8f, 0.4f, 0.5, 2.0, false, 1},  // within the spans
        {0.9f, 0.8f, 0.85f, 0.5, 0.1, false, 0}, // between the ends
        {0.9f, 0.8f, 0.95f, 0.5, 0.01, false, 3},
        {0.9f, 0.8f, 0.95f, 0.5, 0.01, true, 0}, // protected: only a sign flip counts
        {0.9f, 0.8f, 0.5f, 0.5, 0.1, true, 3},
        {0.1f, 0.2f, 0.5f, 0.5, 0.1, true, 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(msdf_ec_range_test(0, 1, c.t, c.ma, c.mb, c.mx, c.span, c.prot), c.flags) << c.ma << " " << c.mx;
}

// Runs the error search on two neighbouring texels of three channels. The second starts with a
// clear mask, so whatever it holds afterwards was set by the search.
static u8 find_errors_2x1(const f32 a[3], const f32 b[3], u8 stencil_a, u8 *stencil_b) {
    f32 bitmap[6] = {a[0], a[1], a[2], b[0], b[1], b[2]};
    u8 stencil[2] = {stencil_a, 0};
    MsdfProjection proj = {1.1111111111111112 / 0.1, 1, 0, 0}; // horizontal span 0.1
    msdf_ec_find_errors(stencil, bitmap, 2, 1, 3, &proj, 1.0);
    *stencil_b = stencil[1];
    return stencil[0];
}

TEST(MsdfCorrection, OnlyTheTexelFartherFromTheEdgeIsFlagged) {
    // The medians are 0.95 and 0.9, so the first lies farther from 0.5. Between the two, the first
    // and third channels cross at t = 0.85 / 1.65 = 0.515 with a value of 0.512, which is then the
    // median: far below both ends, yet still above 0.5.
    const f32 far_texel[3] = {0.95f, 0.95f, 0.1f}, near_texel[3] = {0.1f, 0.9f, 0.9f};
    u8 sb;
    EXPECT_EQ(find_errors_2x1(far_texel, near_texel, 0, &sb), MSDF_STENCIL_ERROR);
    EXPECT_EQ(sb, 0);
    // Protected, the same texel stays as it is.
    EXPECT_EQ(find_errors_2x1(far_texel, near_texel, MSDF_STENCIL_PROTECTED, &sb), MSDF_STENCIL_PROTECTED);
    // Unless the interpolation's sign contradicts both ends.
    const f32 a[3] = {0.9f, 0.9f, 0.1f}, b[3] = {0.1f, 0.9f, 0.9f};
    // Here the crossing falls at t = 0.5 with a value of 0.5, which counts as a change of sign, so
    // protection no longer holds the flag back.
    EXPECT_EQ(find_errors_2x1(a, b, MSDF_STENCIL_PROTECTED, &sb), MSDF_STENCIL_PROTECTED | MSDF_STENCIL_ERROR);
    // Equal channels cross at t = 0: never flagged.
    const f32 grey[3] = {0.95f, 0.95f, 0.95f};
    EXPECT_EQ(find_errors_2x1(grey, near_texel, 0, &sb), 0);
}

// Both texels hold the same colours, so the second shows that protection alone changes nothing.
// The median of 0.2, 0.9 and 0.6 is one of the inputs, which permits exact comparison.
TEST(MsdfCorrection, ApplyCollapsesToMedianAndKeepsAlpha) {
    f32 bitmap[8] = {0.2f, 0.9f, 0.6f, 0.33f, 0.2f, 0.9f, 0.6f, 0.77f};
    u8 stencil[2] = {MSDF_STENCIL_ERROR, MSDF_STENCIL_PROTECTED};
    msdf_ec_apply(stencil, bitmap, 2, 1, 4);
    const f32 want[8] = {0.6f, 0.6f, 0.6f, 0.33f, 0.2f, 0.9f, 0.6f, 0.77f};
    for (int i = 0; i < 8; i++) EXPECT_EQ(bitmap[i], want[i]) << i;
}

TEST(MsdfCorrection, CornersWhereColoursChangeAreProtected) {
    TestArena t;
    OutlineBuilder o;
    o.rect(2, 2, 6, 6);
    MsdfShape shape;
    font_shape_from_outline(&shape, o.v.data(), (u32)o.v.size(), t.alloc());
    msdf_edge_coloring(&shape, 3.0, 0, t.alloc());
    // Make the corner at (6, 6) (start of the third edge) smooth in colour.
    shape.contours[0].edges[2].color = shape.contours[0].edges[1].color = MSDF_CYAN;
    u8 stencil[10 * 10] = {};
    // A corner at 2.25 lies between the pixel centres 1.5 and 2.5, so pixels 1 and 2 on each axis
    // surround it. For 6.25 they are pixels 5 and 6.
    MsdfProjection proj = {1, 1, 0.25, 0.25}; // corner (2, 2) lands at 2.25
    msdf_ec_protect_corners(stencil, &shape, 10, 10, &proj);
    auto prot = [&](int x, int y) { return stencil[y * 10 + x] & MSDF_STENCIL_PROTECTED; };
    EXPECT_TRUE(prot(1, 1) && prot(2, 1) && prot(1, 2) && prot(2, 2));
    EXPECT_TRUE(prot(5, 5) == 0 || prot(6, 6) == 0); // (6.25, 6.25) is not a colour corner
    EXPECT_TRUE(prot(6, 1) && prot(5, 2)); // (6.25, 2.25)
    int count = 0;
    for (u8 s : stencil) count += s != 0;
    // Three colour corners with four surrounding pixels each; protecting the recoloured corner as
    // well would give 16.
    EXPECT_EQ(count, 12);
}

// ---- real glyphs ----

static Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Decoded back (median of the channels), every pixel that lies clearly away
// from the outline agrees with the rasteriser's coverage at the same scale.
TEST(MsdfFields, RealGlyphsDecodeToTheRasterisedShape) {
    for (const char *file : {"DejaVuSans.ttf", "DejaVuSerif-Italic.ttf", "DejaVuSans-Bold.ttf"}) {
        Bytes font = read_file(std::string("/usr/share/fonts/truetype/dejavu/") + file);
        ASSERT_FALSE(font.empty()) << file;
        TestArena t;
        FontTtf *ttf = font_ttf_open(font.data(), (u32)font.size(), t.alloc());
        ASSERT_NE(ttf, nullptr);
        FontSourceOps ops = font_ttf_source_ops(ttf);
        stbtt_fontinfo info;
        ASSERT_TRUE(stbtt_InitFont(&info, font.data(), 0));
        int inside_total = 0;
        const u32 codepoints[] = {'A', 'g', 'O', '@', '&', '%', '8', 'W', 'i', 0xE9, 0xDF, 0x416, 0x263A, '.'};
        for (u32 cp : codepoints) {
            // Geometry and pixels of each glyph are dropped at the end of its turn, while the font
            // opened before this mark stays.
            ArenaTemp tmp = arena_temp_begin(t.arena);
            MsdfGlyphGeometry g = {};
            u8 *px = nullptr;
            ASSERT_EQ(msdf_generate_glyph(&ops, cp, 1.0 / font_ttf_units_per_em(ttf), &g, &px, t.alloc()), 1) << cp;
            ASSERT_NE(px, nullptr) << cp;
            f64 s = g.box_scale;
            // The rasteriser drawn straight onto our pixel grid, rows flipped.
            int glyph = stbtt_FindGlyphIndex(&info, (int)cp);
            stbtt_vertex *verts = nullptr;
            int nverts = stbtt_GetGlyphShape(&info, glyph, &verts);
            std::vector<u8> cov((size_t)g.box_width * g.box_height);
            stbtt__bitmap bm = {g.box_width, g.box_height, g.box_width, cov.data()};
            // With the invert flag set, the rasteriser places a point at shift minus y * scale.
            // Shifting by box_height - translate_y * s puts the outline on the same grid upside
            // down: in a box 40 high, field row 0 is coverage row 39.
            stbtt_Rasterize(&bm, 0.35f, verts, nverts, (float)s, (float)s, (float)(g.translate_x * s),
                            (float)(g.box_height - g.translate_y * s), 0, 0, 1, nullptr);
            stbtt_FreeShape(&info, verts);
            int checked = 0, inside = 0, wrong = 0;
            for (i32 r = 0; r < g.box_height; r++)
                for (i32 c = 0; c < g.box_width; c++) {
                    const u8 *p = px + 4 * (r * g.box_width + c);
                    // One pixel of distance is 256 / 12 = 21.3 steps, so 22 is just over a pixel.
                    // Closer in, coverage is partial and may fall on the other side of its
                    // threshold.
                    if (abs((int)p[3] - 128) < 22) continue; // within a pixel of the outline
                    u8 coverage = cov[(size_t)(g.box_height - 1 - r) * g.box_width + c];
                    bool covered = coverage >= 128;
                    checked++;
                    inside += covered;
                    bool bad = (median_byte(p) >= 128) != covered || (p[3] >= 128) != covered;
                    if (bad && wrong < 3)
                        ADD_FAILURE() << file << " U+" << std::hex << cp << std::dec << " pixel " << c << "," << r
                                      << " rgb " << (int)p[0] << " " << (int)p[1] << " " << (int)p[2] << " alpha "
                                      << (int)p[3] << " coverage " << (int)coverage;
                    wrong += bad;
                }
            EXPECT_EQ(wrong, 0) << file << " U+" << std::hex << cp;
            inside_total += inside;
            // Guards against a field of middling values, which the skip above would pass without a
            // single comparison.
            EXPECT_GT(checked, g.box_width * g.box_height / 2) << file << " U+" << std::hex << cp;
            arena_temp_end(tmp);
        }
        // Counted per font rather than per glyph, since thin strokes and the full stop leave few
        // pixels that lie more than one pixel inside.
        EXPECT_GT(inside_total, 40) << file;
    }
}
