// The window managers of the window-frame tests' own, run on a test's Xvfb
// display in a fresh run of the test program until the display goes; and
// what a test reads of a window manager on the root. Included after the
// program's headers: Xlib's KeyCode and macros are not theirs.
#pragma once
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define KeyCode XlibKeyCode
#include <X11/Xlib.h>
#undef KeyCode

// The 32-bit items of the window's property `name` of type `type`, as Xlib
// hands them (in longs); none where it has no such property.
std::vector<long> x_longs(Display *d, Window w, const char *name, Atom type);
// A window manager has named itself on the display (_NET_SUPPORTING_WM_CHECK).
bool window_manager_running(const std::string &display);
// A window manager of the test's own that answers late says on the root
// (_JX_TEST_ANSWERING) while a window's request waits for its answer.
bool window_manager_answering(const std::string &display);

// Names its frame only after the map (JX_TEST_FRAME "left right top bottom").
void late_frame_manager_main();
// Frames as twm does, loaded: JX_TEST_ANSWER_MS over each move or resize.
void slow_twm_like_manager_main();
// Names no frame and maximises, keeping the area to un-maximise to, as
// fluxbox does.
void maximising_manager_main();

struct TestOwnManager {
    std::thread runner;
    ~TestOwnManager();
    // Starts `manager_main` on `display` with `settings` in its environment
    // and waits until it manages windows.
    bool start(const std::string &display, void (*manager_main)(),
               const std::vector<std::pair<std::string, std::string>> &settings = {});
};
