/*
 * Gives one window a block of 32-bit pixels that the program draws into and that X requests copy
 * to the screen. Opening loads the Xext functions, makes a separate connection and works out the
 * byte order; it allocates no pixels, so a resize has to succeed before there is anything to draw
 * into or put. Puts are queued on that connection, and the finish call's round trip marks the
 * point where the pixels may be written again. Where the server cannot attach a shared segment,
 * the image falls back to mapped memory and plain requests.
 */
#include "os/os_window_image.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "lib/log.h"
#include "os/os_sdl_linux.h"
#define OS_XLIB_TABLE
#include "os/os_thread_watch.h"
#include "os/os_x11_linux.h"

// libXext is opened at run time, as SDL itself opens it (libX11 is the OS
// layer's table): a headless run maps neither.
#define OS_XEXT_FUNCTIONS(X)                                                                                           \
    X(XShmQueryExtension) X(XShmAttach) X(XShmDetach) X(XShmCreateImage) X(XShmPutImage)

// One pointer for each function in the list above, typed from its declaration in the Xext header,
// so calls through the table are checked like direct ones.
struct OsXext {
#define OS_XEXT_POINTER(name) decltype(&::name) name;
    OS_XEXT_FUNCTIONS(OS_XEXT_POINTER)
#undef OS_XEXT_POINTER
    bool open;
};

static OsXext g_xext;

static bool os__xext_open() {
    if (g_xext.open) return true;
    if (!os_xlib()) return false;
    void *xext = dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xext) {
        LOG_INFO("os", "os_window_image_open: %", dlerror());
        return false;
    }
    // Filled in a local first: the global table is replaced only when each name resolved, so a
    // partly filled one can't be mistaken for an open one.
    OsXext t = {};
    bool whole = true;
#define OS_XEXT_RESOLVE(name)                                                                                          \
    t.name = (decltype(t.name))dlsym(xext, #name);                                                                    \
    whole = whole && t.name != nullptr;
    OS_XEXT_FUNCTIONS(OS_XEXT_RESOLVE)
#undef OS_XEXT_RESOLVE
    if (!whole) {
        LOG_INFO("os", "os_window_image_open: libXext lacks a function the window image needs");
        return false;
    }
    // The library stays open for the life of the process, as SDL's do.
    t.open = true;
    g_xext = t;
    return true;
}

struct OsWindowImage {
    Display *display; // a connection of our own: SDL's serves its event thread
    Window window;
    Visual *visual;
    int depth;
    GC gc;
    u32 order;
    b32 shared;       // MIT-SHM
    XShmSegmentInfo segment;
    u8 *pixels;       // the segment, or mapped memory without MIT-SHM
    u64 capacity;     // bytes the pixels may hold
    XImage *ximage;   // a header over the pixels at the current size
    u32 width, height;
};

// ---- shared memory set-up ----

static bool g_attach_failed;

// Replaces the current Xlib error handler for the length of one attach, so a refusal becomes a
// flag that os__attach_segment can test.
static int os__note_attach_error(Display *, XErrorEvent *) {
    g_attach_failed = true;
    return 0;
}

// Only a server on this machine can read our segments.
static bool os__display_is_local(Display *display) {
    const char *name = DisplayString(display);
    // ":0" and "unix:0" pass; "localhost:10.0" does not, and its image uses plain requests.
    return name && (name[0] == ':' || strncmp(name, "unix:", 5) == 0);
}

static void os__free_pixels(OsWindowImage *im) {
    if (im->ximage) {
        im->ximage->data = nullptr; // not Xlib's to free
        XDestroyImage(im->ximage);
        im->ximage = nullptr;
    }
    if (!im->pixels) return;
    if (im->shared) {
        // Needs the connection still open. The sync makes the server handle the detach before the
        // memory is unmapped here.
        g_xext.XShmDetach(im->display, &im->segment);
        os_xlib()->XSync(im->display, False);
        shmdt(im->segment.shmaddr);
        im->segment = {};
    } else {
        munmap(im->pixels, im->capacity);
    }
    im->pixels = nullptr;
    im->capacity = 0;
}

// A segment the server has attached; removed at once, so it goes away with
// the last process that holds it, however this one ends.
static u8 *os__attach_segment(OsWindowImage *im, u64 bytes) {
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void *at = shmat(id, nullptr, 0);
    if (at == (void *)-1) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    im->segment = {};
    im->segment.shmid = id;
    im->segment.shmaddr = (char *)at;
    im->segment.readOnly = True;
    // Cleared for each try, since an earlier refusal would otherwise still be standing.
    g_attach_failed = false;
    auto previous = os_xlib()->XSetErrorHandler(os__note_attach_error);
    g_xext.XShmAttach(im->display, &im->segment);
    // XShmAttach only queues a request. The round trip brings any error back while the temporary
    // handler is still installed; without it, the flag would be tested too early.
    os_xlib()->XSync(im->display, False);
    os_xlib()->XSetErrorHandler(previous);
    // Has to follow the sync: the server must have found the segment by its id before the id is
    // removed. On a refused attach this also leaves only our own mapping to undo.
    shmctl(id, IPC_RMID, nullptr);
    if (g_attach_failed) {
        shmdt(at);
        im->segment = {};
        return nullptr;
    }
    return (u8 *)at;
}

// Derives the byte order in memory from the visual's colour masks. With red 0xff0000 and blue
// 0xff, the pixel 0x00112233 is stored low byte first as 33 22 11 00, that is blue, green, red:
// BGRA. Swapped masks give RGBA, and other layouts leave the order at 0, which fails the open.
static bool os__pick_order(OsWindowImage *im) {
    XVisualInfo want = {};
    want.visualid = os_xlib()->XVisualIDFromVisual(im->visual);
    int n = 0;
    XVisualInfo *info = os_xlib()->XGetVisualInfo(im->display, VisualIDMask, &want, &n);
    if (!info || n < 1) return false;
    unsigned long r = info->red_mask, g = info->green_mask, b = info->blue_mask;
    int visual_class = info->c_class;
    os_xlib()->XFree(info);
    // SDL may pick a DirectColor visual; its pixels are laid out as TrueColor's.
    if ((visual_class != TrueColor && visual_class != DirectColor) || g != 0xff00 || (im->depth != 24 && im->depth != 32)) return false;
    if (ImageByteOrder(im->display) != LSBFirst) return false;
    if (r == 0xff0000 && b == 0xff) im->order = OS_WINDOW_PIXELS_BGRA;
    else if (r == 0xff && b == 0xff0000) im->order = OS_WINDOW_PIXELS_RGBA;
    return im->order != 0;
}

OsWindowImage *os_window_image_open(void *sdl_window) {
    if (!sdl_window || !os__xext_open()) return nullptr;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!os_sdl()->SDL_GetWindowWMInfo((SDL_Window *)sdl_window, &wm) || wm.subsystem != SDL_SYSWM_X11) {
        LOG_INFO("os", "os_window_image_open: the window is not an X11 window");
        return nullptr;
    }
    Display *display = os_xlib()->XOpenDisplay(DisplayString(wm.info.x11.display));
    if (!display) {
        LOG_INFO("os", "os_window_image_open: cannot open the window's display");
        return nullptr;
    }
    OsWindowImage *im = (OsWindowImage *)calloc(1, sizeof(OsWindowImage));
    XWindowAttributes attributes = {};
    // The window's id is valid on any connection to the same server, but a Visual pointer belongs
    // to its connection, so the attributes are read through the new one.
    if (!im || !os_xlib()->XGetWindowAttributes(display, wm.info.x11.window, &attributes)) {
        free(im);
        os_xlib()->XCloseDisplay(display);
        return nullptr;
    }
    im->display = display;
    im->window = wm.info.x11.window;
    im->visual = attributes.visual;
    im->depth = attributes.depth;
    if (!os__pick_order(im)) {
        LOG_INFO("os", "os_window_image_open: the window's visual is not 8 bits a channel");
        free(im);
        os_xlib()->XCloseDisplay(display);
        return nullptr;
    }
    im->gc = os_xlib()->XCreateGC(display, im->window, 0, nullptr);
    // Only a first choice: the first resize whose attach fails turns it off for the rest of the
    // image's life.
    im->shared = os__display_is_local(display) && g_xext.XShmQueryExtension(display);
    LOG_INFO("os", "os_window_image_open: % pixels %", im->shared ? "shared-memory" : "plain",
             im->order == OS_WINDOW_PIXELS_BGRA ? "BGRA" : "RGBA");
    // A put that waits on the server waits on the outside, not on the program.
    os_outside_descriptor_add(ConnectionNumber(display));
    return im;
}

void os_window_image_close(OsWindowImage *im) {
    if (!im) return;
    // Comes before the connection closes, because detaching a segment talks to the server.
    os__free_pixels(im);
    os_xlib()->XFreeGC(im->display, im->gc);
    // Removed while the descriptor is still ours; once closed, its number can be given to another
    // file.
    os_outside_descriptor_remove(ConnectionNumber(im->display));
    os_xlib()->XCloseDisplay(im->display);
    free(im);
}

static bool os__grow_pixels(OsWindowImage *im, u64 bytes) {
    // Memory grows but does not shrink. After 1920 x 1080 (8294400 bytes), a resize to 1280 x 720
    // needs 3686400 and keeps the same block.
    if (im->pixels && im->capacity >= bytes) return true;
    os__free_pixels(im);
    if (im->shared) {
        im->pixels = os__attach_segment(im, bytes);
        if (!im->pixels) {
            LOG_INFO("os", "os_window_image_resize: the server cannot attach shared memory; plain image requests");
            // Cleared only after the old pixels were freed above, since os__free_pixels reads this
            // flag to choose between detaching and munmap.
            im->shared = 0;
        }
    }
    if (!im->pixels) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        im->pixels = p == MAP_FAILED ? nullptr : (u8 *)p;
    }
    im->capacity = im->pixels ? bytes : 0;
    return im->pixels != nullptr;
}

b32 os_window_image_resize(OsWindowImage *im, u32 width, u32 height) {
    JX_ASSERT(im && width && height);
    // An unchanged size returns early, keeping the pixels and the XImage.
    if (im->ximage && im->width == width && im->height == height) return 1;
    if (im->ximage) {
        im->ximage->data = nullptr;
        XDestroyImage(im->ximage);
        im->ximage = nullptr;
    }
    // Stays zero if a later step fails, so the pitch reads 0 and puts are refused until a resize
    // succeeds.
    im->width = im->height = 0;
    // Widened before multiplying: 65536 x 65536 x 4 would wrap to 0 in 32 bits.
    u64 bytes = (u64)width * height * 4;
    if (!os__grow_pixels(im, bytes)) {
        LOG_ERROR("os", "os_window_image_resize: no memory for % x % pixels", width, height);
        return 0;
    }
    if (im->shared)
        im->ximage = g_xext.XShmCreateImage(im->display, im->visual, (unsigned)im->depth, ZPixmap, (char *)im->pixels,
                                            &im->segment, width, height);
    else
        im->ximage = os_xlib()->XCreateImage(im->display, im->visual, (unsigned)im->depth, ZPixmap, 0,
                                             (char *)im->pixels, width, height, 32, (int)(width * 4));
    // Callers step through rows by width * 4 bytes, so an XImage with padded rows or another pixel
    // size would not match what they write.
    if (!im->ximage || im->ximage->bytes_per_line != (int)(width * 4) || im->ximage->bits_per_pixel != 32) {
        LOG_ERROR("os", "os_window_image_resize: the server's image layout is not 32 bits a pixel");
        if (im->ximage) {
            im->ximage->data = nullptr;
            XDestroyImage(im->ximage);
            im->ximage = nullptr;
        }
        return 0;
    }
    im->width = width;
    im->height = height;
    return 1;
}

u8 *os_window_image_pixels(OsWindowImage *im, u32 *pitch) {
    *pitch = im->width * 4;
    // Tests the XImage rather than the memory, which can outlive a failed resize.
    return im->ximage ? im->pixels : nullptr;
}

u32 os_window_image_pixel_order(const OsWindowImage *im) { return im->order; }
b32 os_window_image_uses_shared_memory(const OsWindowImage *im) { return im->shared; }

b32 os_window_image_put(OsWindowImage *im, u32 x, u32 y, u32 width, u32 height) {
    // Rejecting an origin outside the image first keeps the subtractions below from wrapping. In
    // an image 100 wide, x = 90 with width 64 is cut to 10.
    if (!im->ximage || x >= im->width || y >= im->height) return 0;
    width = width < im->width - x ? width : im->width - x;
    height = height < im->height - y ? height : im->height - y;
    if (width == 0 || height == 0) return 0;
    // The final False asks for no completion event, so os_window_image_finish is what tells the
    // caller that the server is done with the segment.
    if (im->shared)
        g_xext.XShmPutImage(im->display, im->window, im->gc, im->ximage, (int)x, (int)y, (int)x, (int)y, width, height,
                            False);
    else
        os_xlib()->XPutImage(im->display, im->window, im->gc, im->ximage, (int)x, (int)y, (int)x, (int)y, width,
                             height);
    return 1;
}

// The round trip: the server has read the segment once it answers.
void os_window_image_finish(OsWindowImage *im) { os_xlib()->XSync(im->display, False); }
