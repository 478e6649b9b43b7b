// The X server behind the SDL window, as the whole process meets it: the
// first connection to the display, which a loaded server may refuse for a
// moment, and what happens on an X error on any of the process's
// connections. libX11 is opened at run time, as SDL opens it.
#pragma once
#include "lib/base.h"

// Tries to connect to the X display `display` (as DISPLAY names it), again
// every tenth of a second until one connection is made or `wait_ms` have
// passed; the connection is closed again. On failure `why` says what the
// last try met ("nothing listens at /tmp/.X11-unix/X5: No such file or
// directory", "the server closed the connection", ...).
b32 os_x11_wait_for_display(const char *display, u32 wait_ms, char *why, u32 why_size);

// Installs the process's X error handlers, once the window exists; they
// serve every X connection of the process (SDL's, the device's and the
// window image's). A BadWindow or BadDrawable for the window `sdl_window` (another
// client destroyed it) is noted for os_x11_window_gone; other errors are
// logged a few times and ignored; a connection to the server that is lost
// logs its line and ends the process with 1. Never Xlib's own handlers,
// which exit from whichever thread met the error.
void os_x11_install_error_handlers(void *sdl_window);
// The window was destroyed under the program.
b32 os_x11_window_gone();

// What a window manager puts around a window's client area (title bar and
// borders), in window units, as it says in the window's _NET_FRAME_EXTENTS.
struct OsX11Frame {
    i32 left, right, top, bottom;
};
// Asks the window manager, before the window `sdl_window` is first mapped,
// which frame it will put around it (_NET_REQUEST_FRAME_EXTENTS) and waits
// up to `wait_ms` for its answer, over a short connection of its own. True
// with `out` filled when the window has its frame extents; false (`out` all
// 0) without a window manager, when it takes no such request, or when it
// does not answer in time: a frame set after the map then arrives with
// SDL's events.
b32 os_x11_request_frame_extents(void *sdl_window, u32 wait_ms, OsX11Frame *out);
