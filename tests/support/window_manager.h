// A real window manager (openbox) on a test's Xvfb display, for tests of
// how the program's window meets one: its frame, its placement, its close.
#pragma once
#include <sys/types.h>

// Starts openbox on the Xvfb display `display` (":N") and waits until it manages windows (the root window's
// _NET_SUPPORTING_WM_CHECK is set); its pid, or -1 where it could not start.
pid_t test_start_window_manager(const char *display);
void test_stop_window_manager(pid_t pid);
