#define OS_XLIB_TABLE
#include "os/os_x11_linux.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <SDL_syswm.h>
#include <X11/Xatom.h>

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_sdl_linux.h"
#include "os/os_thread_watch.h"

static struct {
    OsXlib table;
    bool tried;
    bool open;
} g_xlib;

const OsXlib *os_xlib() {
    if (g_xlib.tried) return g_xlib.open ? &g_xlib.table : nullptr;
    g_xlib.tried = true;
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) {
        LOG_INFO("os", "x11: %", dlerror());
        return nullptr;
    }
    bool whole = true;
#define OS_XLIB_RESOLVE(name)                                                                                          \
    g_xlib.table.name = (decltype(g_xlib.table.name))dlsym(x11, #name);                                               \
    if (!g_xlib.table.name) {                                                                                          \
        LOG_INFO("os", "x11: libX11.so.6 has no %", #name);                                                           \
        whole = false;                                                                                                 \
    }
    OS_XLIB_FUNCTIONS(OS_XLIB_RESOLVE)
#undef OS_XLIB_RESOLVE
    g_xlib.open = whole;
    return whole ? &g_xlib.table : nullptr;
}

// ---- the first connection ----

// The display's socket on this machine ("/tmp/.X11-unix/X<n>") for ":<n>",
// ":<n>.<screen>" and "unix:<n>"; false for a display over the network.
static bool os__display_socket(const char *display, char *path, u32 size) {
    const char *number = nullptr;
    if (display[0] == ':') number = display + 1;
    else if (strncmp(display, "unix:", 5) == 0) number = display + 5;
    if (!number || *number < '0' || *number > '9') return false;
    u32 digits = 0;
    while (number[digits] >= '0' && number[digits] <= '9') digits++;
    format_buf(path, size, "/tmp/.X11-unix/X%", String{number, digits});
    return true;
}

// Why a connection to the local socket `path` fails, where the socket
// itself says: 0 when it takes one, else the errno of the try at the path.
// Linux servers listen at the same name in the abstract namespace too.
static int os__socket_refusal(const char *path) {
    int error = 0;
    for (bool abstract : {true, false}) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        u32 n = (u32)strlen(path);
        memcpy(address.sun_path + (abstract ? 1 : 0), path, n);
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + n + (abstract ? 1 : 0));
        int r = connect(fd, (sockaddr *)&address, length);
        error = r == 0 ? 0 : errno;
        close(fd);
        if (r == 0) return 0;
    }
    return error;
}

static void os__say_why(const char *display, char *why, u32 size) {
    char path[64];
    if (!os__display_socket(display, path, sizeof path)) {
        cstr_copy(why, "the server did not take the connection", size);
        return;
    }
    int error = os__socket_refusal(path);
    if (error) format_buf(why, size, "nothing takes connections at % (%)", (const char *)path, strerror(error));
    else cstr_copy(why, "the server closed the connection or refused it", size);
}

b32 os_x11_wait_for_display(const char *display, u32 wait_ms, char *why, u32 why_size) {
    JX_ASSERT(display && why && why_size);
    why[0] = 0;
    const OsXlib *x = os_xlib();
    if (!x) {
        cstr_copy(why, "libX11 cannot be opened", why_size);
        return 0;
    }
    u64 began = os_now_ns();
    for (;;) {
        Display *d = x->XOpenDisplay(display);
        if (d) {
            x->XCloseDisplay(d);
            return 1;
        }
        os__say_why(display, why, why_size);
        if (os_ns_between(os_now_ns(), began) >= (u64)wait_ms * 1000000) return 0;
        os_sleep_precise(100000);
    }
}

// ---- errors ----

// Xlib's own handlers print and exit() from whichever thread met the error,
// the put thread included, so the process is torn down under the threads
// still running. Errors are the program's to handle instead.
static struct {
    std::atomic<unsigned long> window{0};
    std::atomic<u32> window_gone{0};
    std::atomic<u32> others_logged{0};
} g_x11_errors;

// ---- letting go of the window at the end ----

enum { OS_X11_HELD_MAX = 4 };

// -1 marks a free entry; the release reads them from a signal handler.
static std::atomic<i32> g_x11_held[OS_X11_HELD_MAX] = {-1, -1, -1, -1};
static std::atomic<u32> g_x11_released{0};

void os_x11_connection_note(i32 fd) {
    if (fd < 0) return;
    for (std::atomic<i32> &slot : g_x11_held) {
        i32 free_mark = -1;
        if (slot.compare_exchange_strong(free_mark, fd)) return;
    }
}

void os_x11_connection_forget(i32 fd) {
    if (fd < 0) return;
    for (std::atomic<i32> &slot : g_x11_held) {
        i32 expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

// A descriptor closes only when the process's last thread has left the
// kernel, and a thread inside a call the file system holds may not for
// minutes; a socket shut down ends the connection at once, whoever still
// holds it.
void os_x11_connections_release() {
    g_x11_released.store(1);
    for (std::atomic<i32> &slot : g_x11_held) {
        i32 fd = slot.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
}

static int os__x11_error(Display *, XErrorEvent *e) {
    // The window went with its connection at the end: nothing to close.
    if (g_x11_released.load()) return 0;
    bool gone_kind = e->error_code == BadWindow || e->error_code == BadDrawable;
    if (gone_kind && e->resourceid == g_x11_errors.window.load()) {
        if (g_x11_errors.window_gone.exchange(1) == 0)
            LOG_INFO("os", "x11: the window is gone (destroyed by another client); closing");
        return 0;
    }
    // Once the window is gone, what was made for it goes with it: quiet.
    if (g_x11_errors.window_gone.load() || g_x11_errors.others_logged.fetch_add(1) >= 8) return 0;
    LOG_WARN("os", "x11: error % on request %.% for resource %; ignored", (u32)e->error_code, (u32)e->request_code,
             (u32)e->minor_code, fmt_hex((u64)e->resourceid));
    return 0;
}

// How long a lost connection's last line may take to reach the session log.
constexpr u32 X11_LOST_LOG_FLUSH_MS = 500;

// Xlib ends the process if this returns: nothing can be drawn without the
// server, so the program stops here, without running exit handlers under
// threads that are still at work.
static int os__x11_connection_lost(Display *display) {
    // The connection was let go of on the way out: the crash path, still
    // at work, ends the process, and this thread must not end it first.
    while (g_x11_released.load()) pause();
    const char *name = display ? DisplayString(display) : nullptr;
    LOG_ERROR("os", "x11: the connection to the X server \"%\" is gone; stopping", name ? name : "");
    // The log's writer has the line; it gets a moment to write it out.
    log_session_flush_within(X11_LOST_LOG_FLUSH_MS);
    _exit(1);
}

// The X window and display of an SDL window; false where it is none.
static bool os__x11_window_of(void *sdl_window, SDL_SysWMinfo *wm) {
    if (!sdl_window || !os_xlib()) return false;
    SDL_VERSION(&wm->version);
    return os_sdl()->SDL_GetWindowWMInfo((SDL_Window *)sdl_window, wm) && wm->subsystem == SDL_SYSWM_X11;
}

void os_x11_install_error_handlers(void *sdl_window) {
    const OsXlib *x = os_xlib();
    SDL_SysWMinfo wm;
    if (!os__x11_window_of(sdl_window, &wm)) return;
    g_x11_errors.window.store(wm.info.x11.window);
    // The main thread's round trips and the swapchain's presents wait on
    // this connection: a stalled server stalls them, not the program.
    os_outside_descriptor_add(ConnectionNumber(wm.info.x11.display));
    os_x11_connection_note(ConnectionNumber(wm.info.x11.display));
    x->XSetErrorHandler(os__x11_error);
    x->XSetIOErrorHandler(os__x11_connection_lost);
}

b32 os_x11_window_gone() { return g_x11_errors.window_gone.load() ? 1 : 0; }

void os_x11_resources_read(void *sdl_window) {
    SDL_SysWMinfo wm;
    if (os__x11_window_of(sdl_window, &wm)) g_xlib.table.XGetDefault(wm.info.x11.display, "Xcursor", "theme");
}

// ---- the window manager's frame ----

// The 32-bit items of the window's property `name` of type `type` (at most
// `max`, as Xlib hands them: in longs); how many there are, 0 when it has
// none.
static u32 os__x11_longs(Display *d, Window w, Atom name, Atom type, long *out, u32 max) {
    Atom got_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    int r = g_xlib.table.XGetWindowProperty(d, w, name, 0, (long)max, False, type, &got_type, &format, &count, &after, &data);
    u32 n = 0;
    if (r == Success && got_type == type && format == 32 && data) {
        n = (u32)min_i64((i64)count, (i64)max);
        memcpy(out, data, n * sizeof(long));
    }
    if (data) g_xlib.table.XFree(data);
    return n;
}

// The window manager running on the screen names _NET_REQUEST_FRAME_EXTENTS
// among the hints it supports.
static bool os__x11_wm_answers_frame_requests(Display *d) {
    Window root = DefaultRootWindow(d);
    long check = 0;
    if (!os__x11_longs(d, root, g_xlib.table.XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, &check, 1) || !check)
        return false;
    long supported[512];
    u32 n = os__x11_longs(d, root, g_xlib.table.XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, supported, 512);
    Atom wanted = g_xlib.table.XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    for (u32 i = 0; i < n; i++)
        if ((Atom)supported[i] == wanted) return true;
    return false;
}

static bool os__x11_frame_read(Display *d, Window w, Atom extents, OsX11Frame *out) {
    long v[4] = {};
    if (os__x11_longs(d, w, extents, XA_CARDINAL, v, 4) != 4) return false;
    // A frame of absurd size is no frame this program can fit around.
    for (long e : v)
        if (e < 0 || e > 4096) return false;
    *out = {(i32)v[0], (i32)v[1], (i32)v[2], (i32)v[3]};
    return true;
}

b32 os_x11_request_frame_extents(void *sdl_window, u32 wait_ms, OsX11Frame *out) {
    *out = {};
    SDL_SysWMinfo wm;
    if (!os__x11_window_of(sdl_window, &wm)) return 0;
    // A connection of its own: SDL's queue and its view of the window stay
    // untouched, and what this one waits for is only a property.
    Display *d = g_xlib.table.XOpenDisplay(DisplayString(wm.info.x11.display));
    if (!d) return 0;
    Window w = wm.info.x11.window;
    Atom extents = g_xlib.table.XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    bool known = os__x11_frame_read(d, w, extents, out);
    if (!known && os__x11_wm_answers_frame_requests(d)) {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = g_xlib.table.XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
        e.xclient.format = 32;
        g_xlib.table.XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        g_xlib.table.XSync(d, False);
        u64 began = os_now_ns();
        for (;;) {
            known = os__x11_frame_read(d, w, extents, out);
            if (known || os_ns_between(os_now_ns(), began) >= (u64)wait_ms * 1000000) break;
            os_sleep_precise(2000);
        }
        if (!known) LOG_INFO("os", "x11: the window manager named no frame for the window within % ms", wait_ms);
    }
    g_xlib.table.XCloseDisplay(d);
    if (!known) *out = {};
    return known ? 1 : 0;
}

// The window right below the root that holds `w`: `w` itself where nothing
// reparented it. False when the server does not answer.
static bool os__x11_top_level(Display *d, Window w, Window *out) {
    Window at = w;
    // Window managers nest a client a few windows deep at most.
    for (u32 depth = 0; depth < 32; depth++) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!g_xlib.table.XQueryTree(d, at, &root, &parent, &children, &count)) return false;
        if (children) g_xlib.table.XFree(children);
        if (parent == root || parent == 0) {
            *out = at;
            return true;
        }
        at = parent;
    }
    return false;
}

u32 os_x11_window_frame_measure(void *sdl_window, OsX11Frame *out) {
    *out = {};
    SDL_SysWMinfo wm;
    if (!os__x11_window_of(sdl_window, &wm)) return OS_X11_FRAME_UNKNOWN;
    const OsXlib *x = &g_xlib.table;
    Display *d = wm.info.x11.display;
    Window w = wm.info.x11.window, root = DefaultRootWindow(d);
    if (os__x11_frame_read(d, w, x->XInternAtom(d, "_NET_FRAME_EXTENTS", False), out)) return OS_X11_FRAME_MEASURED;
    // A window manager is the one client that redirects the root's children.
    XWindowAttributes ra = {};
    if (!x->XGetWindowAttributes(d, root, &ra)) return OS_X11_FRAME_UNKNOWN;
    if (!(ra.all_event_masks & SubstructureRedirectMask)) return OS_X11_FRAME_NONE;
    // A window manager reparents a window before it maps it: once shown, a
    // window that is still the root's own child has no frame of its own.
    XWindowAttributes a = {};
    if (!x->XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return OS_X11_FRAME_UNKNOWN;
    Window top = 0;
    if (!os__x11_top_level(d, w, &top)) return OS_X11_FRAME_UNKNOWN;
    if (top == w) return OS_X11_FRAME_NONE;
    Window geometry_root = 0, child = 0;
    int fx = 0, fy = 0, cx = 0, cy = 0;
    unsigned fw = 0, fh = 0, border = 0, depth = 0;
    if (!x->XGetGeometry(d, top, &geometry_root, &fx, &fy, &fw, &fh, &border, &depth) ||
        !x->XTranslateCoordinates(d, w, root, 0, 0, &cx, &cy, &child))
        return OS_X11_FRAME_UNKNOWN;
    // The frame's position is its border's outer corner; its size leaves
    // the border out.
    i64 outer_right = (i64)fx + fw + 2 * (i64)border, outer_bottom = (i64)fy + fh + 2 * (i64)border;
    i64 v[4] = {(i64)cx - fx, outer_right - ((i64)cx + a.width), (i64)cy - fy, outer_bottom - ((i64)cy + a.height)};
    // A frame of absurd size is no frame this program can fit around.
    for (i64 e : v)
        if (e < 0 || e > 4096) return OS_X11_FRAME_UNKNOWN;
    *out = {(i32)v[0], (i32)v[1], (i32)v[2], (i32)v[3]};
    return OS_X11_FRAME_MEASURED;
}
