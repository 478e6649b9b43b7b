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

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_sdl_linux.h"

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

static int os__x11_error(Display *, XErrorEvent *e) {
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

// Xlib ends the process if this returns: nothing can be drawn without the
// server, so the program stops here, without running exit handlers under
// threads that are still at work.
static int os__x11_connection_lost(Display *display) {
    const char *name = display ? DisplayString(display) : nullptr;
    LOG_ERROR("os", "x11: the connection to the X server \"%\" is gone; stopping", name ? name : "");
    _exit(1);
}

void os_x11_install_error_handlers(void *sdl_window) {
    const OsXlib *x = os_xlib();
    if (!sdl_window || !x) return;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!os_sdl()->SDL_GetWindowWMInfo((SDL_Window *)sdl_window, &wm) || wm.subsystem != SDL_SYSWM_X11) return;
    g_x11_errors.window.store(wm.info.x11.window);
    x->XSetErrorHandler(os__x11_error);
    x->XSetIOErrorHandler(os__x11_connection_lost);
}

b32 os_x11_window_gone() { return g_x11_errors.window_gone.load() ? 1 : 0; }
