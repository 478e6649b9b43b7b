// What a software presentation costs on this X server, without Vulkan: a
// window of the hub's size gets its whole picture or one 80x80 rectangle,
// through a plain image request (the socket carries every byte) and through
// shared memory (MIT-SHM), each waited for with XSync. The driver's X11
// presentation of a software device sends the whole picture on every
// present, whatever regions the frame names; these figures say what
// sending only the changed rectangle would save. Usage:
// DISPLAY=:99 build/bench/floor_put_image [repeats, default 200]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <vector>

static const int kWidth = 1180, kHeight = 772, kRect = 80;

static double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Put> static double time_puts(Display *dpy, int repeats, Put put) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; i++) {
        auto began = std::chrono::steady_clock::now();
        put(i);
        XSync(dpy, False);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    return median_ms(ms);
}

int main(int argc, char **argv) {
    int repeats = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        fprintf(stderr, "no X display\n");
        return 1;
    }
    int screen = DefaultScreen(dpy);
    Visual *visual = DefaultVisual(dpy, screen);
    int depth = DefaultDepth(dpy, screen);
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    GC gc = XCreateGC(dpy, win, 0, nullptr);

    std::vector<char> pixels((size_t)kWidth * kHeight * 4);
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (char)(i * 7);
    XImage *plain = XCreateImage(dpy, visual, depth, ZPixmap, 0, pixels.data(), kWidth, kHeight, 32, 0);
    auto rect_x = [](int i) { return (i % 2) * 400 + 100; };
    double plain_whole = time_puts(dpy, repeats, [&](int) { XPutImage(dpy, win, gc, plain, 0, 0, 0, 0, kWidth, kHeight); });
    double plain_rect = time_puts(dpy, repeats, [&](int i) {
        XPutImage(dpy, win, gc, plain, rect_x(i), 200, rect_x(i), 200, kRect, kRect);
    });
    printf("XPutImage %dx%d: whole %.3f ms, one %dx%d rectangle %.3f ms (median of %d)\n", kWidth, kHeight, plain_whole,
           kRect, kRect, plain_rect, repeats);
    plain->data = nullptr;
    XDestroyImage(plain);

    if (XShmQueryExtension(dpy)) {
        XShmSegmentInfo seg = {};
        XImage *shared = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &seg, kWidth, kHeight);
        seg.shmid = shmget(IPC_PRIVATE, (size_t)shared->bytes_per_line * kHeight, IPC_CREAT | 0600);
        seg.shmaddr = shared->data = (char *)shmat(seg.shmid, nullptr, 0);
        seg.readOnly = False;
        XShmAttach(dpy, &seg);
        XSync(dpy, False);
        shmctl(seg.shmid, IPC_RMID, nullptr);
        memcpy(shared->data, pixels.data(), std::min(pixels.size(), (size_t)shared->bytes_per_line * kHeight));
        double shm_whole = time_puts(dpy, repeats, [&](int) { XShmPutImage(dpy, win, gc, shared, 0, 0, 0, 0, kWidth, kHeight, False); });
        double shm_rect = time_puts(dpy, repeats, [&](int i) {
            XShmPutImage(dpy, win, gc, shared, rect_x(i), 200, rect_x(i), 200, kRect, kRect, False);
        });
        printf("XShmPutImage %dx%d: whole %.3f ms, one %dx%d rectangle %.3f ms (median of %d)\n", kWidth, kHeight,
               shm_whole, kRect, kRect, shm_rect, repeats);
        XShmDetach(dpy, &seg);
        shmdt(seg.shmaddr);
        shared->data = nullptr;
        XDestroyImage(shared);
    } else {
        printf("XShmPutImage: the server has no MIT-SHM\n");
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return 0;
}
