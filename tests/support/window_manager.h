// A window manager from Debian (openbox) on a test's own Xvfb: it frames,
// reparents and places the windows as a desktop's does.
#pragma once
#include <sys/types.h>

// Starts openbox on the Xvfb display `display` (":N") and waits until it
// manages windows (the root window's _NET_SUPPORTING_WM_CHECK is set); its
// pid, or -1 where it could not start.
pid_t test_start_window_manager(const char *display);
// Ends the window manager `pid` started (nothing for -1) and waits for it.
void test_stop_window_manager(pid_t pid);
