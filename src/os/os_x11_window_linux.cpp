#include "os/os_x11_window_linux.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "lib/log.h"

#define OS_XWIN_FUNCTIONS(X)                                                                                       \
    X(XOpenDisplay) X(XCloseDisplay) X(XSetCloseDownMode) X(XKillClient) X(XInternAtom) X(XGetWindowProperty)        \
    X(XChangeProperty) X(XFree) X(XSync) X(XFlush) X(XSetErrorHandler) X(XTranslateCoordinates)

static struct {
#define OS_XWIN_POINTER(name) decltype(&::name) name;
    OS_XWIN_FUNCTIONS(OS_XWIN_POINTER)
#undef OS_XWIN_POINTER
    decltype(&::SDL_GetWindowWMInfo) SDL_GetWindowWMInfo;
    bool open;
} g_xwin;

static bool os__xwin_open() {
    if (g_xwin.open) return true;
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return false;
    bool whole = true;
#define OS_XWIN_RESOLVE(name)                                                                                          \
    g_xwin.name = (decltype(g_xwin.name))dlsym(x11, #name);                                                           \
    whole = whole && g_xwin.name != nullptr;
    OS_XWIN_FUNCTIONS(OS_XWIN_RESOLVE)
#undef OS_XWIN_RESOLVE
    // SDL is there only where a window is; dropping needs none.
    void *sdl = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    g_xwin.SDL_GetWindowWMInfo = sdl ? (decltype(g_xwin.SDL_GetWindowWMInfo))dlsym(sdl, "SDL_GetWindowWMInfo") : nullptr;
    g_xwin.open = whole;
    return whole;
}

static bool os__xwin_wm_info(void *sdl_window, SDL_SysWMinfo *wm) {
    if (!sdl_window || !os__xwin_open() || !g_xwin.SDL_GetWindowWMInfo) return false;
    SDL_VERSION(&wm->version);
    return g_xwin.SDL_GetWindowWMInfo((SDL_Window *)sdl_window, wm) && wm->subsystem == SDL_SYSWM_X11;
}

b32 os_x11_window_origin(void *sdl_window, i32 *x, i32 *y) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    Display *d = wm.info.x11.display;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!g_xwin.XTranslateCoordinates(d, wm.info.x11.window, DefaultRootWindow(d), 0, 0, &rx, &ry, &child)) return 0;
    *x = rx;
    *y = ry;
    return 1;
}

static const char OS_KEPT_TOKEN_ATOM[] = "_JX_KEPT_WINDOW";

u64 os_x11_window_keep(void *sdl_window, u64 token) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return 0;
    Display *d = wm.info.x11.display;
    unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
    g_xwin.XChangeProperty(d, wm.info.x11.window, g_xwin.XInternAtom(d, OS_KEPT_TOKEN_ATOM, False), XA_CARDINAL, 32,
                           PropModeReplace, (const unsigned char *)halves, 2);
    g_xwin.XSetCloseDownMode(d, RetainTemporary);
    g_xwin.XSync(d, False);
    return (u64)wm.info.x11.window;
}

void os_x11_window_keep_withdraw(void *sdl_window) {
    SDL_SysWMinfo wm;
    if (!os__xwin_wm_info(sdl_window, &wm)) return;
    g_xwin.XSetCloseDownMode(wm.info.x11.display, DestroyAll);
    g_xwin.XFlush(wm.info.x11.display);
}

// A window that went meanwhile answers with an error: nothing to remove.
static int os__kept_quiet_error(Display *, XErrorEvent *) { return 0; }

// The window's CARDINAL property `name` holds exactly `want` (`count` of
// them, as Xlib hands 32-bit items: in longs).
static bool os__kept_property_is(Display *d, Window w, const char *name, const unsigned long *want, long count) {
    Atom atom = g_xwin.XInternAtom(d, name, True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long got = 0, after = 0;
    unsigned char *data = nullptr;
    int r = g_xwin.XGetWindowProperty(d, w, atom, 0, count, False, XA_CARDINAL, &type, &format, &got, &after, &data);
    bool same = r == Success && type == XA_CARDINAL && format == 32 && got == (unsigned long)count && after == 0 && data;
    for (long i = 0; same && i < count; i++) same = ((unsigned long *)data)[i] == want[i];
    if (data) g_xwin.XFree(data);
    return same;
}

static bool os__kept_is_ours(Display *d, Window w, u64 token) {
    unsigned long pid = (unsigned long)getpid();
    unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
    return os__kept_property_is(d, w, "_NET_WM_PID", &pid, 1) && os__kept_property_is(d, w, OS_KEPT_TOKEN_ATOM, halves, 2);
}

void os_x11_kept_window_drop(u64 id, u64 token) {
    const char *display = getenv("DISPLAY");
    if (!id || !display || !display[0] || !os__xwin_open()) return;
    Display *d = g_xwin.XOpenDisplay(display);
    if (!d) return;
    auto previous = g_xwin.XSetErrorHandler(os__kept_quiet_error);
    bool ours = os__kept_is_ours(d, (Window)id, token);
    if (ours) g_xwin.XKillClient(d, (XID)id);
    g_xwin.XSync(d, False);
    g_xwin.XSetErrorHandler(previous);
    g_xwin.XCloseDisplay(d);
    if (ours) LOG_INFO("os", "x11: the window the program showed before it restarted is closed");
}
