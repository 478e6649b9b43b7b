// The driver itself: the hub's frames land in the offscreen screen, input
// reaches the hub's input state, the screen follows the window's size, keeps
// its picture as a window does, and a picture can be written for people to
// look at.
#include "support/hub_driver_test.h"

#include <filesystem>

#include "engine/gpu/gpu.h"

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
    // Settled: a run of frames that drew nothing. One quiet frame is not
    // enough on a loaded machine, where a font page or a texture can still
    // arrive a few frames later and rightly be drawn.
    u64 presents = gpu_present_count();
    u32 quiet = 0;
    auto settled = [&] {
        u64 now = gpu_present_count();
        quiet = now == presents && drv_backend(d)->phase == HUB_PHASE_MAIN ? quiet + 1 : 0;
        presents = now;
        return quiet >= 20;
    };
    ASSERT_TRUE(drv_run_until(d, settled)) << "the hub kept drawing";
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
