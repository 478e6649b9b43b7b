// Real window managers on a test's Xvfb display, for tests of how the
// program's window meets one: its frame, its placement, its state, its close.
#pragma once
#include <sys/types.h>

enum TestWindowManager {
    TEST_WM_OPENBOX, // names its frame, answers a frame request before the map
    TEST_WM_XFWM4,   // Xfce's, its compositor off; runs on a D-Bus session of its own (its settings)
    TEST_WM_TWM,     // names no frame, knows no window states
};
const char *test_window_manager_name(TestWindowManager wm);

// Starts the window manager on the Xvfb display `display` (":N") in a
// process group of its own and waits until it manages windows; its pid, or
// -1 where it is not installed (scripts/install-deps.sh installs them) or
// could not start.
pid_t test_start_window_manager(const char *display, TestWindowManager wm = TEST_WM_OPENBOX);
// Ends it and whatever it started (its process group).
void test_stop_window_manager(pid_t pid);
