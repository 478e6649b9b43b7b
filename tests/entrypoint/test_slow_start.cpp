// A first start on a data folder that answers every call late (a FUSE or
// network home): the start's work there is done before the window maps,
// so the window never stands blank; its first frame follows at once.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>

#include "support/test_util.h"
#include "program_util.h"

namespace {

// Whether a top window of the display is mapped (there is no window
// manager: the program's window is a child of the root).
bool a_window_mapped(Display *d) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    bool mapped = false;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count && !mapped; i++) {
        XWindowAttributes a = {};
        mapped = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
    }
    if (children) XFree(children);
    return mapped;
}

} // namespace

TEST(SlowStart, AFirstStartOnASlowDataFolderDrawsAsItsWindowShows) {
    NEEDS_THE_PROGRAM();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    XvfbServer x;
    ASSERT_TRUE(x.start() && x_display_wait(x.name()));
    TempDir data;
    // A second a call: the start's few dozen calls there take half a minute.
    ProgramRun hub = program_start(data.path, "hub", x.name(), {{"JX_TEST_SLOW_DATA", "start:1000"}});
    // A busy server may turn a connection away for a moment: asked again.
    Display *d = nullptr;
    ASSERT_TRUE(wait_until([&] { return (d = XOpenDisplay(x.name().c_str())) != nullptr; },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
    using Clock = std::chrono::steady_clock;
    auto began = Clock::now();
    Clock::time_point mapped_at{}, drawn_at{};
    bool mapped = false, drawn = false;
    bool settled = wait_until(
        [&] {
            if (!mapped && a_window_mapped(d)) {
                mapped = true;
                mapped_at = Clock::now();
            }
            if (!drawn && !read_file(hub.frames_path).empty()) {
                drawn = true;
                drawn_at = Clock::now();
            }
            return (mapped && drawn) || program_ended(hub);
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, 300);
    XCloseDisplay(d);
    std::string out = read_file(hub.out_path);
    if (out.find("no GPU device available") != std::string::npos) GTEST_SKIP() << "no Vulkan device";
    ASSERT_TRUE(settled) << out;
    ASSERT_TRUE(mapped && drawn) << out;
    auto seconds = [](Clock::duration t) { return std::chrono::duration<double>(t).count(); };
    std::cout << "[ figures  ] window mapped " << seconds(mapped_at - began) << " s after the start, first frame "
              << seconds(drawn_at - began) << " s\n";
    // The case is the case: the start waited on the data folder for long
    // (a window mapped before that wait would stand blank for as long).
    EXPECT_GT(seconds(drawn_at - began), 15.0) << out;
    // Generous for a loaded machine, and well below the start's wait.
    EXPECT_LT(seconds(drawn_at - mapped_at), 8.0) << out;
    EXPECT_EQ(out.find("lane watchdog"), std::string::npos) << out;
}
