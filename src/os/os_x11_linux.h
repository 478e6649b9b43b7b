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
