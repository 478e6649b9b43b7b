// The driver itself: the hub's frames land in the offscreen screen, input
// reaches the hub's input state, the screen follows the window's size, and a
// picture can be written for people to look at.
#include "support/hub_driver_test.h"

#include <filesystem>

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
    DRV_START(d, HubDriverOptions());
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
