// The X server behind the SDL window, as the whole process meets it: the
// first connection to the display, which a loaded server may refuse for a
// moment, and what happens on an X error on any of the process's
// connections; and libX11 itself, for the OS layer's own files.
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

// The process is ending (the crash path): its window goes at once, even
// while threads the file system holds keep the process for minutes. Every
// connection holding a window of the program (the window's own, and one
// kept across a restart) is shut down, so the server sees the client gone
// and destroys what it made. From here on a lost connection or a window
// gone is the end already under way: no thread ends the process over it.
// Async-signal-safe; the connections are noted as they come
// (os_x11_install_error_handlers, os_x11_kept_connection_take).
void os_x11_connections_release();
// Notes `fd` as a connection holding a window of the program, for
// os_x11_connections_release; forgotten again before it is closed.
void os_x11_connection_note(i32 fd);
void os_x11_connection_forget(i32 fd);

// Xlib reads the resource files in the home (~/.Xdefaults, and
// ~/.Xdefaults-<host>) the first time a default is asked of a connection,
// holding the connection while it reads them. Asks that once now, on this
// thread, for the connection of the window `sdl_window`.
void os_x11_resources_read(void *sdl_window);

// ---- libX11, for the OS layer's own files ----

// A file of the OS layer that calls libX11 defines OS_XLIB_TABLE before it
// includes this header. The rest (the entry point) see none of X's headers,
// whose names would take theirs (KeyCode).
#ifdef OS_XLIB_TABLE
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// libX11 is opened at run time, as SDL opens it: a headless run maps none
// of it. One function a line, in the order of their names.
#define OS_XLIB_FUNCTIONS(X)                                                                                           \
    X(XChangeProperty)                                                                                                 \
    X(XCloseDisplay)                                                                                                   \
    X(XCreateGC)                                                                                                       \
    X(XCreateImage)                                                                                                    \
    X(XDefaultScreen)                                                                                                  \
    X(XDestroyWindow)                                                                                                  \
    X(XDisplayWidth)                                                                                                   \
    X(XDisplayWidthMM)                                                                                                 \
    X(XFree)                                                                                                           \
    X(XFreeGC)                                                                                                         \
    X(XGetDefault)                                                                                                     \
    X(XGetGeometry)                                                                                                    \
    X(XGetVisualInfo)                                                                                                  \
    X(XGetWindowAttributes)                                                                                            \
    X(XGetWindowProperty)                                                                                              \
    X(XInternAtom)                                                                                                     \
    X(XKillClient)                                                                                                     \
    X(XOpenDisplay)                                                                                                    \
    X(XPutImage)                                                                                                       \
    X(XQueryTree)                                                                                                      \
    X(XResourceManagerString)                                                                                          \
    X(XSendEvent)                                                                                                      \
    X(XSetErrorHandler)                                                                                                \
    X(XSetIOErrorHandler)                                                                                              \
    X(XSync)                                                                                                           \
    X(XTranslateCoordinates)                                                                                           \
    X(XVisualIDFromVisual)

// libX11's functions under their own names, with their own signatures.
struct OsXlib {
#define OS_XLIB_POINTER(name) decltype(&::name) name;
    OS_XLIB_FUNCTIONS(OS_XLIB_POINTER)
#undef OS_XLIB_POINTER
};

// The table, opened the first time it is asked for (from the main thread,
// which starts the X connections); null, logged once, where libX11 or one
// of its functions is missing. The library stays mapped for the life of
// the process, as SDL keeps it.
const OsXlib *os_xlib();
#endif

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

// How the frame around the window was found by os_x11_window_frame_measure.
enum OsX11FrameFound : u32 {
    OS_X11_FRAME_UNKNOWN = 0,  // not yet: the window is not shown, or the server did not answer
    OS_X11_FRAME_NONE = 1,     // there is none: no window manager, or one that does not reparent
    OS_X11_FRAME_MEASURED = 2, // `out` holds it, named or measured
};
// The frame around the shown window `sdl_window`: the one its window
// manager names (_NET_FRAME_EXTENTS); where it names none, the window it
// reparented ours into, the topmost one below the root, measured against
// the client area (its border included). Where no window manager runs, or
// the shown window was not reparented, the client is the frame.
u32 os_x11_window_frame_measure(void *sdl_window, OsX11Frame *out);
