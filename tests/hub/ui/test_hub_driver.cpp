// The driver itself: the hub's frames land in the offscreen screen, input
// reaches the hub's input state, the screen follows the window's size, keeps
// its picture as a window does, and a picture can be written for people to
// look at.
#include "support/hub_driver_test.h"

#include <filesystem>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "entrypoint/jx_engine.h"

// Whether a counter moved since the last look, which `last` keeps.
template <typename T> static bool moved(T now, T *last) {
    bool changed = now != *last;
    *last = now;
    return changed;
}

DRV_TEST(HubDriver, FramesDrawIntoTheScreen) {
    HubDriverOptions o;
    o.width = 640;
    o.height = 400;
    DRV_START(d, o);
    drv_frame(d, 3);
    EXPECT_EQ(drv_frames(d), 3u);
    // Every frame starts with the window's backdrop colour.
    for (auto [x, y] : {std::pair{0.f, 0.f}, {639.f, 399.f}, {320.f, 200.f}}) {
        DrvPixel p = drv_pixel(d, x, y);
        EXPECT_EQ(p.a, 255) << x << "," << y;
        EXPECT_LT(p.r, 40) << x << "," << y;
    }
    EXPECT_EQ(drv_pixel(d, 640, 0).a, 0) << "outside the screen";
    std::string png = "screens/driver_first_frames.png";
    ASSERT_TRUE(drv_png(d, png));
    EXPECT_GT(std::filesystem::file_size(binary_dir() + "/" + png), 0u);
    EXPECT_EQ(drv_validation_messages(d), 0u);
}

DRV_TEST(HubDriver, ScriptedInputReachesTheHub) {
    HubDriverOptions o; // a small window: only the input state is looked at
    o.width = 640;
    o.height = 400;
    DRV_START(d, o);
    drv_frame(d);
    HubState *s = drv_hub(d);
    drv_move(d, 200.5f, 120.25f);
    drv_queue_button(d, KEY_MOUSE_LEFT, true);
    drv_frame(d);
    EXPECT_FLOAT_EQ(s->input.pointer_x, 200.5f);
    EXPECT_FLOAT_EQ(s->input.pointer_y, 120.25f);
    EXPECT_TRUE(s->input.keys[KEY_MOUSE_LEFT].pressed);
    drv_queue_button(d, KEY_MOUSE_LEFT, false);
    drv_frame(d);
    EXPECT_TRUE(s->input.keys[KEY_MOUSE_LEFT].released);

    drv_key(d, KEY_ESCAPE);
    EXPECT_TRUE(s->input.keys[KEY_ESCAPE].pressed);
    drv_frame(d);
    EXPECT_TRUE(s->input.keys[KEY_ESCAPE].released) << "the key comes up in the frame after";
    // Two presses in a row are two presses.
    drv_key(d, KEY_ESCAPE);
    u32 frames = drv_frames(d);
    drv_key(d, KEY_ESCAPE);
    EXPECT_EQ(drv_frames(d) - frames, 2u) << "the first release took a frame of its own";
    EXPECT_TRUE(s->input.keys[KEY_ESCAPE].pressed);

    // More characters than one frame's events hold arrive over several frames.
    u32 before = drv_frames(d);
    drv_type(d, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(drv_frames(d) - before, 2u);
    EXPECT_EQ(s->backend.update.idle_seconds, 0.0f) << "typing is input";
}

DRV_TEST(HubDriver, TheScreenFollowsTheWindowSize) {
    DRV_START(d, HubDriverOptions());
    drv_frame(d);
    drv_resize(d, 800, 500);
    drv_frame(d);
    EXPECT_FLOAT_EQ(drv_hub(d)->window_width, 800);
    EXPECT_FLOAT_EQ(drv_hub(d)->window_height, 500);
    EXPECT_EQ(drv_pixel(d, 799, 499).a, 255);
    EXPECT_EQ(drv_pixel(d, 800, 0).a, 0);
}

// The screen is the hub's window: once nothing moves the hub draws nothing,
// the screen keeps the last picture, and the next change is drawn and read.
DRV_TEST(HubDriver, TheScreenKeepsItsPictureUntilSomethingChanges) {
    HubDriverOptions o;
    o.width = 640;
    o.height = 400;
    DRV_START(d, o);
    u64 presents = gpu_present_count();
    // Settled: the main page is on screen (it waits for its text's glyph
    // pages) and a frame drew nothing while nothing was loading (a frame that
    // asks for a glyph page draws nothing new until the page is there).
    auto settled = [&] {
        bool drew = moved(gpu_present_count(), &presents);
        HubState *s = drv_hub(d);
        bool loading = !asset_system_idle(s->assets) || !ui_fonts_idle(s->ui);
        return drv_backend(d)->phase == HUB_PHASE_MAIN && s->main_shown && drv_frames(d) > 0 && !drew && !loading;
    };
    // A generous budget: a loaded machine takes long to reach the main page,
    // and a budget that runs out ends with one more look, which sees no
    // frame since the last and would pass as settled.
    ASSERT_TRUE(drv_run_until(d, settled, DRV_WAIT_MS, 1)) << "the hub kept drawing";
    const DrvBox whole = {0, 0, 640, 400};
    DrvPixel shown = drv_mean(d, whole);
    EXPECT_EQ(shown.a, 255);
    drv_frame(d, 3);
    EXPECT_EQ(gpu_present_count(), presents) << "a frame that would draw the shown picture was drawn";
    DrvPixel kept = drv_mean(d, whole);
    EXPECT_TRUE(kept.r == shown.r && kept.g == shown.g && kept.b == shown.b && kept.a == 255);
    hub_status_ok(drv_backend(d), "project saved");
    ASSERT_TRUE(drv_run_until(d, [&] {
        DrvPixel now = drv_mean(d, whole);
        return now.r != shown.r || now.g != shown.g || now.b != shown.b;
    })) << "the toast never reached the screen";
    EXPECT_GT(gpu_present_count(), presents);
}

// An idle hub leaves the device and the other lanes asleep: its ticks
// submit no GPU frame and run on lane 0 alone; the next input wakes both.
DRV_TEST(HubDriver, AnIdleHubSubmitsNothingAndLeavesTheOtherLanesAsleep) {
    HubDriverOptions o;
    o.width = 640;
    o.height = 400;
    o.lanes = 2;
    DRV_START(d, o);
    u32 lane_frames = engine_lane_frames();
    auto quiet = [&] {
        bool ran_on_every_lane = moved(engine_lane_frames(), &lane_frames);
        return drv_backend(d)->phase == HUB_PHASE_MAIN && drv_frames(d) > 0 && !ran_on_every_lane;
    };
    ASSERT_TRUE(drv_run_until(d, quiet, DRV_WAIT_MS, 1)) << "the hub never went quiet";
    u64 submitted = gpu_debug_submitted_frames();
    lane_frames = engine_lane_frames();
    drv_frame(d, 30);
    EXPECT_EQ(gpu_debug_submitted_frames(), submitted) << "an idle tick submitted a GPU frame";
    EXPECT_EQ(engine_lane_frames(), lane_frames) << "an idle tick woke the other lanes";

    // Input is never left to a quiet frame, and what it changes is drawn.
    DrvPixel before = drv_mean(d, {0, 0, 640, 400});
    hub_status_ok(drv_backend(d), "project saved");
    drv_move(d, 320, 200);
    drv_frame(d);
    EXPECT_GT(engine_lane_frames(), lane_frames);
    ASSERT_TRUE(drv_run_until(d, [&] {
        DrvPixel now = drv_mean(d, {0, 0, 640, 400});
        return now.r != before.r || now.g != before.g || now.b != before.b;
    })) << "the toast never reached the screen";
    EXPECT_GT(gpu_debug_submitted_frames(), submitted);
    EXPECT_EQ(drv_validation_messages(d), 0u);
}
