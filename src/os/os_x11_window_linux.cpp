#include "os/os_x11_window_linux.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Which of `wanted` the window's _NET_WM_STATE holds, a bit each.
static u32 os__xwin_net_states(Display *d, Window w, const char *const *wanted, u32 count) {
    const OsXlib *x = os_xlib();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    u32 found = 0;
    int r = x->XGetWindowProperty(d, w, x->XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                                  &format, &n, &after, &data);
    if (r == Success && type == XA_ATOM && format == 32 && data) {
        for (u32 i = 0; i < count; i++) {
            Atom a = x->XInternAtom(d, wanted[i], False);
            for (unsigned long k = 0; k < n; k++)
                if ((Atom)((const long *)data)[k] == a) found |= 1u << i;
        }
    }
    if (data) x->XFree(data);
    return found;
}

b32 os_x11_window_state(void *sdl_window, OsX11WindowState *out) {
    *out = {};
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    const OsXlib *x = os_xlib();
    Display *d = wm.info.x11.display;
    Window w = wm.info.x11.window, child = 0;
    XWindowAttributes a = {};
    int rx = 0, ry = 0;
    if (!x->XGetWindowAttributes(d, w, &a) ||
        !x->XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child))
        return 0;
    static const char *const states[] = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                                         "_NET_WM_STATE_HIDDEN"};
    u32 found = os__xwin_net_states(d, w, states, 3);
    *out = {rx, ry, a.width, a.height, a.map_state == IsViewable, (found & 3) == 3, (found & 4) != 0};
    return 1;
}

static const char OS_KEPT_TOKEN_ATOM[] = "_JX_KEPT_WINDOW";

static void os__mark_kept(Display *d, Window w, u64 token) {
    const OsXlib *x = os_xlib();
    unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
    x->XChangeProperty(d, w, x->XInternAtom(d, OS_KEPT_TOKEN_ATOM, False), XA_CARDINAL, 32, PropModeReplace,
                       (const unsigned char *)halves, 2);
    x->XSync(d, False);
}

static bool os__close_on_exec(int fd, bool close) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, close ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) == 0;
}

b32 os_x11_window_keep(void *sdl_window, u64 token, u64 *id, i32 *fd) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    Display *d = wm.info.x11.display;
    // Left open, the connection keeps the window with the default close-down
    // mode: a close-down mode that retains it would outlive the process.
    int connection = ConnectionNumber(d);
    if (!os__close_on_exec(connection, false)) return 0;
    os__mark_kept(d, wm.info.x11.window, token);
    *id = (u64)wm.info.x11.window;
    *fd = connection;
    return 1;
}

void os_x11_window_keep_withdraw(void *sdl_window) {
    SDL_SysWMinfo wm;
    if (os__xwin_wm_info(sdl_window, &wm)) os__close_on_exec(ConnectionNumber(wm.info.x11.display), true);
}

i32 os_x11_kept_connection_take(i32 fd) {
    struct stat st;
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || !os__close_on_exec(fd, true)) return -1;
    os_x11_connection_note(fd);
    return fd;
}

// A window that went meanwhile answers with an error: nothing to remove.
static int os__kept_quiet_error(Display *, XErrorEvent *) { return 0; }

// The window's CARDINAL property `name` holds exactly `want` (`count` of
// them). Xlib hands 32-bit items as longs, sign-extended: only their low 32
// bits are the item.
static bool os__kept_property_is(Display *d, Window w, const char *name, const u32 *want, long count) {
    const OsXlib *x = os_xlib();
    Atom atom = x->XInternAtom(d, name, True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long got = 0, after = 0;
    unsigned char *data = nullptr;
    int r = x->XGetWindowProperty(d, w, atom, 0, count, False, XA_CARDINAL, &type, &format, &got, &after, &data);
    bool same = r == Success && type == XA_CARDINAL && format == 32 && got == (unsigned long)count && after == 0 && data;
    for (long i = 0; same && i < count; i++) same = (u32)((const long *)data)[i] == want[i];
    if (data) x->XFree(data);
    return same;
}

static bool os__kept_is_ours(Display *d, Window w, u64 token) {
    u32 pid = (u32)getpid();
    u32 halves[2] = {(u32)(token & 0xFFFFFFFFu), (u32)(token >> 32)};
    return os__kept_property_is(d, w, "_NET_WM_PID", &pid, 1) && os__kept_property_is(d, w, OS_KEPT_TOKEN_ATOM, halves, 2);
}

// Ending a client closes its connection; the client's resources go with it
// unless its close-down mode keeps them, and ending a client whose
// connection is closed frees what it kept. Should the window still be
// there after both, it is destroyed itself.
static bool os__kept_end(Display *d, Window w, u64 token) {
    const OsXlib *x = os_xlib();
    if (!os__kept_is_ours(d, w, token)) return false;
    for (u32 i = 0; i < 2 && os__kept_is_ours(d, w, token); i++) {
        x->XKillClient(d, (XID)w);
        x->XSync(d, False);
    }
    if (os__kept_is_ours(d, w, token)) {
        x->XDestroyWindow(d, w);
        x->XSync(d, False);
    }
    if (os__kept_is_ours(d, w, token)) LOG_WARN("os", "x11: the window the program showed before it restarted stays");
    return true;
}

void os_x11_kept_window_drop(u64 id, u64 token, i32 fd) {
    const OsXlib *x = os_xlib();
    const char *display = getenv("DISPLAY");
    Display *d = id && display && display[0] && x ? x->XOpenDisplay(display) : nullptr;
    bool ended = false;
    if (d) {
        auto previous = x->XSetErrorHandler(os__kept_quiet_error);
        ended = os__kept_end(d, (Window)id, token);
        x->XSetErrorHandler(previous);
        x->XCloseDisplay(d);
    }
    // What is left of the earlier image's connection goes with it.
    if (fd >= 0) {
        os_x11_connection_forget(fd);
        close(fd);
    }
    if (ended) LOG_INFO("os", "x11: the window the program showed before it restarted is closed");
}
