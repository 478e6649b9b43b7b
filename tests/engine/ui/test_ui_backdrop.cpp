// Planning backdrop jobs: down-sampling factors, layers (pass splits) and the
// once-only reasons, read from the plan before the frame is drawn.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_debug.h"
#include "engine/ui/ui_backdrop.h"
#include "support/test_util.h"
#include "ui_test_util.h"

namespace {

class UIBackdropPlan : public testing::Test {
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
    // Declares `children` under a root, finishes the layout for inspection,
    // then lets `check` look at the plan before the frame is drawn.
    void plan(const std::function<void()> &children, const std::function<void()> &check) {
        gpu_begin_frame();
        ui_begin_frame(t.ui, nullptr, 1.0f / 60);
        UIElementDecl root = {};
        root.width = {0, 0, FLOW_SIZING_GROW};
        root.height = {0, 0, FLOW_SIZING_GROW};
        ui_test_element(root, children);
        ui_finish_layout(t.ui);
        check();
        ui_end_frame(t.ui);
        gpu_end_frame();
    }
    static void panel(f32 x, f32 y, f32 w, f32 h, f32 blur, UIColor color = UIColor{0, 0, 0, 0}) {
        UIElementDecl d = ui_test_box(w, h, color);
        d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        d.floating.offset_x = x;
        d.floating.offset_y = y;
        d.backdrop_blur = blur;
        ui_test_element(d);
    }
};

TEST_F(UIBackdropPlan, FactorHalvesUntilTheRemainingBlurIsAtMostThreePixels) {
    t.make(256, 64);
    struct Case {
        f32 blur;
        u32 factor;
    } cases[] = {{2, 1}, {3, 1}, {20, 8}, {100, 32}};
    for (const Case &c : cases) {
        plan([&] { panel(0, 0, 64, 64, c.blur); },
             [&] {
                 ASSERT_EQ(t.ui->backdrop_job_count, 1u);
                 EXPECT_EQ(t.ui->backdrop_jobs[0].factor, c.factor) << "blur " << c.blur;
                 EXPECT_GT(t.ui->backdrop_jobs[0].sigma, 0.0f);
             });
    }
}

TEST_F(UIBackdropPlan, ATooWideRegionIsDownsampledFurtherWithOneMessage) {
    t.make(5000, 16);
    LogSince log;
    for (int frame = 0; frame < 2; frame++) {
        plan([] { panel(0, 0, 5000, 16, 6); },
             [&] {
                 ASSERT_EQ(t.ui->backdrop_job_count, 1u);
                 EXPECT_EQ(t.ui->backdrop_jobs[0].factor, 4u); // 2500 + 1 > 2048 at factor 2
             });
    }
    EXPECT_TRUE(log.has("a region too wide for its blur is downsampled further than it needs"));
    EXPECT_EQ(count_in_log("a region too wide for its blur"), 1);
}

TEST_F(UIBackdropPlan, PanelsShareALayerUntilSomethingDrawnSinceOverlapsThem) {
    t.make(256, 64);
    plan(
        [] {
            panel(0, 0, 40, 40, 4);
            panel(60, 0, 40, 40, 4);  // beside the first: same layer
            panel(120, 0, 40, 40, 0, UIColor{255, 0, 0, 255}); // a plain box drawn after them
            panel(130, 10, 40, 40, 4); // over that box: a new layer
        },
        [&] {
            ASSERT_EQ(t.ui->backdrop_job_count, 3u);
            EXPECT_EQ(t.ui->backdrop_layer_count, 2u);
            EXPECT_EQ(t.ui->backdrop_jobs[0].layer, 0u);
            EXPECT_EQ(t.ui->backdrop_jobs[1].layer, 0u);
            EXPECT_EQ(t.ui->backdrop_jobs[2].layer, 1u);
        });
}

TEST_F(UIBackdropPlan, NinthLayerAndTransparentCommandsGetNoJob) {
    t.make(256, 64);
    LogSince log;
    plan(
        [] {
            // Each panel overlaps the previous one, so each needs its own layer.
            for (int i = 0; i < 9; i++) panel((f32)i * 10, 0, 40, 40, 4);
            UIElementDecl hidden = ui_test_box(20, 20, UIColor{0, 0, 0, 0});
            hidden.backdrop_blur = 4;
            hidden.has_opacity = 1;
            hidden.opacity = 0;
            ui_test_element(hidden);
        },
        [&] {
            EXPECT_EQ(t.ui->backdrop_layer_count, 8u);
            EXPECT_EQ(t.ui->backdrop_job_count, 8u);
        });
    EXPECT_TRUE(log.has("more than UI_BACKDROP_LAYERS_MAX pass splits a frame"));
}

TEST_F(UIBackdropPlan, AJobThatMisfitsTheAtlasStillSplitsItsLayerFirst) {
    // Two full-size regions fill two atlas rows; the third needs rows past 4096.
    t.make(2000, 2000);
    LogSince log;
    plan(
        [] {
            for (int i = 0; i < 3; i++) panel(0, 0, 2000, 2000, 2);
        },
        [&] {
            EXPECT_EQ(t.ui->backdrop_job_count, 2u);
            // Each panel overlaps the one drawn before it: the layer is decided
            // before packing, so the third split stands though its job is refused.
            EXPECT_EQ(t.ui->backdrop_layer_count, 3u);
            EXPECT_EQ(t.ui->backdrop_layers[2].job_count, 0u);
        });
    EXPECT_TRUE(log.has("the atlas is full; an element draws without it"));
}

} // namespace
