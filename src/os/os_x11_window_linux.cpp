#include "os/os_x11_window_linux.h"

#include <stdlib.h>
#include <unistd.h>

#include <SDL_syswm.h>
#include <X11/Xatom.h>

#include "lib/log.h"
#include "os/os_sdl_linux.h"
#define OS_XLIB_TABLE
#include "os/os_x11_linux.h"

static bool os__xwin_wm_info(void *sdl_window, SDL_SysWMinfo *wm) {
    if (!sdl_window || !os_xlib()) return false;
    SDL_VERSION(&wm->version);
    return os_sdl()->SDL_GetWindowWMInfo((SDL_Window *)sdl_window, wm) && wm->subsystem == SDL_SYSWM_X11;
}

b32 os_x11_window_origin(void *sdl_window, i32 *x, i32 *y) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    Display *d = wm.info.x11.display;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!os_xlib()->XTranslateCoordinates(d, wm.info.x11.window, DefaultRootWindow(d), 0, 0, &rx, &ry, &child))
        return 0;
    *x = rx;
    *y = ry;
    return 1;
}

static const char OS_KEPT_TOKEN_ATOM[] = "_JX_KEPT_WINDOW";

u64 os_x11_window_keep(void *sdl_window, u64 token) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    const OsXlib *x = os_xlib();
    Display *d = wm.info.x11.display;
    unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
    x->XChangeProperty(d, wm.info.x11.window, x->XInternAtom(d, OS_KEPT_TOKEN_ATOM, False), XA_CARDINAL, 32,
                       PropModeReplace, (const unsigned char *)halves, 2);
    x->XSetCloseDownMode(d, RetainTemporary);
    x->XSync(d, False);
    return (u64)wm.info.x11.window;
}

void os_x11_window_keep_withdraw(void *sdl_window) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return;
    os_xlib()->XSetCloseDownMode(wm.info.x11.display, DestroyAll);
    os_xlib()->XFlush(wm.info.x11.display);
}

// A window that went meanwhile answers with an error: nothing to remove.
static int os__kept_quiet_error(Display *, XErrorEvent *) { return 0; }

// The window's CARDINAL property `name` holds exactly `want` (`count` of
// them, as Xlib hands 32-bit items: in longs).
static bool os__kept_property_is(Display *d, Window w, const char *name, const unsigned long *want, long count) {
    const OsXlib *x = os_xlib();
    Atom atom = x->XInternAtom(d, name, True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long got = 0, after = 0;
    unsigned char *data = nullptr;
    int r = x->XGetWindowProperty(d, w, atom, 0, count, False, XA_CARDINAL, &type, &format, &got, &after, &data);
    bool same = r == Success && type == XA_CARDINAL && format == 32 && got == (unsigned long)count && after == 0 && data;
    for (long i = 0; same && i < count; i++) same = ((unsigned long *)data)[i] == want[i];
    if (data) x->XFree(data);
    return same;
}

static bool os__kept_is_ours(Display *d, Window w, u64 token) {
    unsigned long pid = (unsigned long)getpid();
    unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
    return os__kept_property_is(d, w, "_NET_WM_PID", &pid, 1) && os__kept_property_is(d, w, OS_KEPT_TOKEN_ATOM, halves, 2);
}

void os_x11_kept_window_drop(u64 id, u64 token) {
    const char *display = getenv("DISPLAY");
    const OsXlib *x = os_xlib();
    if (!id || !display || !display[0] || !x) return;
    Display *d = x->XOpenDisplay(display);
    if (!d) return;
    auto previous = x->XSetErrorHandler(os__kept_quiet_error);
    bool ours = os__kept_is_ours(d, (Window)id, token);
    if (ours) x->XKillClient(d, (XID)id);
    x->XSync(d, False);
    x->XSetErrorHandler(previous);
    x->XCloseDisplay(d);
    if (ours) LOG_INFO("os", "x11: the window the program showed before it restarted is closed");
}
