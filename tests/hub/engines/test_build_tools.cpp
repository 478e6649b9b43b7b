// The build-tools dialog over the backend's toolchain install: a running
// install's phase, steps, bytes and bar, and a failed one with its red bar,
// Dismiss and Retry.
#include "engines_test_util.h"

#include "hub/backend/hub_backend.h"

using namespace engines_test;

namespace {

DRV_TEST(BuildToolsScreen, RunningThenFailedThenDismissed) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_ENGINE_VERSIONS));
    HubToolchainJob *t = &drv_backend(d)->toolchain;
    ASSERT_TRUE(settle(d, [&] { return !t->check_running; }));

    // Running, with nothing reported yet: a sweeping bar over "Preparing...".
    t->code = 2;
    t->install_running = 1; // no process: the poll leaves it running
    t->install_last = ProgressRecord{};
    drv_frame(d, 15);
    ASSERT_TRUE(drv_has(d, "ToolsDialog"));
    EXPECT_TRUE(drew(d, "Installing web build tools"));
    EXPECT_TRUE(drew(d, "Preparing..."));
    EXPECT_TRUE(drew(d, "Downloading"));

    // Extracting, step 2 of 3, a quarter of the bytes.
    t->install_last.kind = 9;
    t->install_last.a_again = 1;
    t->install_last.b_again = 3;
    t->install_last.value = 256 * 1024;
    t->install_last.total = 1024 * 1024;
    cstr_copy(t->install_last.text, "unpacking clang", sizeof t->install_last.text);
    drv_frame(d, 2);
    EXPECT_TRUE(drew(d, "Extracting \xC2\xB7 2 of 3")) << texts(d);
    EXPECT_TRUE(drew(d, "256 KB / 1 MB")) << texts(d);
    EXPECT_TRUE(drew(d, "unpacking clang"));
    DrvBox bar;
    ASSERT_TRUE(drv_box(d, "ToolsBar", &bar));
    DrvPixel filled = drv_pixel(d, bar.x + bar.width * 0.1f, bar.cy());
    DrvPixel empty = drv_pixel(d, bar.x + bar.width * 0.6f, bar.cy());
    EXPECT_GT(filled.b, 100) << "near the gradient's violet end";
    EXPECT_GT(filled.r + filled.g + filled.b, 3 * (empty.r + empty.g + empty.b)) << "the bare track is dim";
    drv_png(d, "screens/build_tools_running.png");
    // A click outside does not close it while the install runs.
    drv_click_at(d, 20, 20);
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "ToolsDialog"));

    // Failed with no counts: a full red bar and the fallback message.
    t->install_running = 0;
    t->install_failed = 1;
    t->code = 1;
    t->install_last = ProgressRecord{};
    drv_frame(d, 2);
    EXPECT_TRUE(drew(d, "Installing build tools"));
    EXPECT_TRUE(drew(d, "Install failed"));
    EXPECT_TRUE(drew(d, "toolchain install failed"));
    ASSERT_TRUE(drv_box(d, "ToolsBar", &bar));
    for (f32 at : {0.1f, 0.5f, 0.9f}) EXPECT_TRUE(pixel_near(drv_pixel(d, bar.x + bar.width * at, bar.cy()), 224, 85, 69));
    drv_png(d, "screens/build_tools_failed.png");
    // Nor does a click outside close a failed install's dialog.
    drv_click_at(d, 20, 20);
    drv_frame(d);
    EXPECT_TRUE(drv_has(d, "ToolsDialog"));
    ASSERT_TRUE(drv_click(d, "ToolsDismiss"));
    drv_frame(d, 2);
    EXPECT_FALSE(t->install_failed);
    EXPECT_FALSE(drv_has(d, "ToolsDialog"));
}

} // namespace
