// The window managers of the window-frame tests' own, each as small as what
// it stands for, and what they share: how one starts, frames a window (one
// asking to be mapped, or one already shown when the manager starts),
// moves it and forgets it; and what a test reads of a manager on the root.
#include "e2e/window_frame_test_util.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "support/test_util.h"

#define KeyCode XlibKeyCode
#include <X11/Xatom.h>
#undef KeyCode

std::vector<long> x_longs(Display *d, Window w, const char *name, Atom type) {
    Atom got = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &got, &format, &count, &after,
                           &data) == Success &&
        got == type && format == 32 && data)
        out.assign((long *)data, (long *)data + count);
    if (data) XFree(data);
    return out;
}

bool window_manager_running(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    bool set = !x_longs(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
    XCloseDisplay(d);
    return set;
}

bool window_manager_answering(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    std::vector<long> busy = x_longs(d, DefaultRootWindow(d), "_JX_TEST_ANSWERING", XA_CARDINAL);
    XCloseDisplay(d);
    return !busy.empty() && busy[0] != 0;
}

namespace {

// ---- what the test's own window managers share ----

int own_manager_io_error(Display *) { _exit(0); }
int own_manager_error(Display *, XErrorEvent *) { return 0; }

// Connects as the display's window manager, names the hints it supports
// (_NET_SUPPORTED, where `supported` names any) and then itself on the root
// (_NET_SUPPORTING_WM_CHECK), the sign the test waits for. An Xvfb whose
// last client just left resets, turning connections away for a moment.
Display *own_manager_start(const std::vector<const char *> &supported) {
    Display *d = nullptr;
    for (int i = 0; i < 600 && !(d = XOpenDisplay(nullptr)); i++) usleep(50000);
    if (!d) _exit(2);
    XSetErrorHandler(own_manager_error);
    XSetIOErrorHandler(own_manager_io_error);
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(d, check, check_atom, XA_WINDOW, 32, PropModeReplace, (unsigned char *)&check, 1);
    if (!supported.empty()) {
        std::vector<long> atoms;
        for (const char *name : supported) atoms.push_back((long)XInternAtom(d, name, False));
        XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                        (unsigned char *)atoms.data(), (int)atoms.size());
    }
    XChangeProperty(d, root, check_atom, XA_WINDOW, 32, PropModeReplace, (unsigned char *)&check, 1);
    XSync(d, False);
    return d;
}

// Frames `c` as it asks to be mapped: the frame `extra_w` x `extra_h` larger
// with a border of `border`, its corner where the window was, the window at
// (`inside_x`, `inside_y`) in it. False for a window framed before, which is
// only mapped again.
bool own_manager_frame(Display *d, std::map<Window, Window> &frames, Window c, int extra_w, int extra_h, int border,
                       int inside_x, int inside_y) {
    if (frames.count(c)) {
        XMapWindow(d, c);
        return false;
    }
    XWindowAttributes a = {};
    if (!XGetWindowAttributes(d, c, &a)) return false;
    Window f = XCreateSimpleWindow(d, DefaultRootWindow(d), a.x, a.y, (unsigned)(a.width + extra_w),
                                   (unsigned)(a.height + extra_h), (unsigned)border, 0, 0x405060);
    XSelectInput(d, f, SubstructureRedirectMask | SubstructureNotifyMask);
    XAddToSaveSet(d, c);
    XReparentWindow(d, c, f, inside_x, inside_y);
    XMapWindow(d, c);
    XMapWindow(d, f);
    frames[c] = f;
    return true;
}

// The windows already shown when a window manager starts (it started after
// them, or again), which it frames as they stand.
std::vector<Window> own_manager_shown_windows(Display *d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        for (unsigned i = 0; i < count; i++) {
            XWindowAttributes a = {};
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && !a.override_redirect)
                out.push_back(children[i]);
        }
    if (children) XFree(children);
    return out;
}

// The frame of the window a configure request is for, its geometry in
// `frame_x` .. `frame_h`; a window not framed gets what it asked for, and
// the answer is 0.
Window own_manager_frame_of(Display *d, const std::map<Window, Window> &frames, const XConfigureRequestEvent &q,
                            int *frame_x, int *frame_y, int *frame_w, int *frame_h) {
    auto it = frames.find(q.window);
    if (it == frames.end()) {
        XWindowChanges c = {q.x, q.y, q.width, q.height, q.border_width, q.above, q.detail};
        XConfigureWindow(d, q.window, (unsigned)q.value_mask, &c);
        return 0;
    }
    Window root_back = 0;
    unsigned fw = 0, fh = 0, border = 0, depth = 0;
    XGetGeometry(d, it->second, &root_back, frame_x, frame_y, &fw, &fh, &border, &depth);
    *frame_w = (int)fw;
    *frame_h = (int)fh;
    return it->second;
}

// Moves and sizes a framed window's frame and the window, and tells the
// window where it now is on the root, as a reparenting manager must.
void own_manager_configure(Display *d, Window c, Window frame, int frame_x, int frame_y, int frame_w, int frame_h,
                           int client_x, int client_y, int client_w, int client_h) {
    XMoveResizeWindow(d, frame, frame_x, frame_y, (unsigned)frame_w, (unsigned)frame_h);
    XResizeWindow(d, c, (unsigned)client_w, (unsigned)client_h);
    XEvent n = {};
    n.xconfigure.type = ConfigureNotify;
    n.xconfigure.event = n.xconfigure.window = c;
    n.xconfigure.x = client_x;
    n.xconfigure.y = client_y;
    n.xconfigure.width = client_w;
    n.xconfigure.height = client_h;
    XSendEvent(d, c, False, StructureNotifyMask, &n);
}

// A framed window that is gone takes its frame with it.
void own_manager_forget(Display *d, std::map<Window, Window> &frames, Window c) {
    auto it = frames.find(c);
    if (it == frames.end()) return;
    XDestroyWindow(d, it->second);
    frames.erase(it);
}

} // namespace

// ---- a window manager whose frame comes after the map ----

// As small as a reparenting window manager can be: it frames each window it
// is asked to map, the frame's top-left where the window asked to be (the
// NorthWest gravity a window has by default), moves and resizes the frame
// as the window asks, and takes no _NET_REQUEST_FRAME_EXTENTS: it names the
// frame (_NET_FRAME_EXTENTS, from JX_TEST_FRAME "left right top bottom")
// only a moment after the window is mapped. Windows already shown when it
// starts it frames at once, as they stand. With JX_TEST_WORK_AREA ("left
// top width height"), it names the area its panel leaves (_NET_WORKAREA) a
// moment after the first framed window asked to move or resize (the
// window placed itself for the frame), as a manager with a panel that
// starts late may. It ends with its display.
void late_frame_manager_main() {
    long l = 0, r = 0, t = 0, b = 0;
    if (sscanf(getenv("JX_TEST_FRAME"), "%ld %ld %ld %ld", &l, &r, &t, &b) != 4) _exit(2);
    long area[4] = {};
    const char *area_text = getenv("JX_TEST_WORK_AREA");
    bool area_due = area_text && sscanf(area_text, "%ld %ld %ld %ld", &area[0], &area[1], &area[2], &area[3]) == 4;
    std::chrono::steady_clock::time_point area_at = std::chrono::steady_clock::time_point::max();
    Display *d = own_manager_start({"_NET_SUPPORTING_WM_CHECK", "_NET_FRAME_EXTENTS", "_NET_WORKAREA"});
    Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    std::map<Window, Window> frames;
    std::vector<std::pair<Window, std::chrono::steady_clock::time_point>> unnamed;
    auto manage = [&](Window c) {
        if (own_manager_frame(d, frames, c, (int)(l + r), (int)(t + b), 0, (int)l, (int)t))
            unnamed.push_back({c, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)});
    };
    for (Window c : own_manager_shown_windows(d)) manage(c);
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapRequest) {
                manage(e.xmaprequest.window);
            } else if (e.type == ConfigureRequest) {
                const XConfigureRequestEvent &q = e.xconfigurerequest;
                int fx = 0, fy = 0, fw = 0, fh = 0;
                Window f = own_manager_frame_of(d, frames, q, &fx, &fy, &fw, &fh);
                if (!f) continue;
                if (area_due && area_at == std::chrono::steady_clock::time_point::max())
                    area_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                int cw = fw - (int)(l + r), ch = fh - (int)(t + b);
                if (q.value_mask & CWX) fx = q.x;
                if (q.value_mask & CWY) fy = q.y;
                if (q.value_mask & CWWidth) cw = q.width;
                if (q.value_mask & CWHeight) ch = q.height;
                own_manager_configure(d, q.window, f, fx, fy, cw + (int)(l + r), ch + (int)(t + b), fx + (int)l,
                                      fy + (int)t, cw, ch);
            } else if (e.type == DestroyNotify) {
                own_manager_forget(d, frames, e.xdestroywindow.window);
            }
        }
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < unnamed.size();) {
            if (unnamed[i].second > now) {
                i++;
                continue;
            }
            long frame[4] = {l, r, t, b};
            XChangeProperty(d, unnamed[i].first, extents, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)frame, 4);
            unnamed.erase(unnamed.begin() + (long)i);
        }
        if (area_due && now >= area_at) {
            XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                            PropModeReplace, (unsigned char *)area, 4);
            area_due = false;
        }
        XFlush(d);
        pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
    }
}

// ---- a loaded window manager that frames as twm does ----

// It frames each window it is asked to map as twm does, and names the frame
// nowhere: the window 27 px down inside a frame with a 2 px border, the
// frame's corner where the window asked to be when it is mapped, and, where
// a window asks to move, the frame's inside there and its border outside.
// Loaded, it takes JX_TEST_ANSWER_MS over each move or resize a window asks
// of it, answering them in order, so that a window sees each answer land
// pumps apart. It ends with its display.
void slow_twm_like_manager_main() {
    const int border = 2, title = 27;
    const auto pause = std::chrono::milliseconds(atoi(getenv("JX_TEST_ANSWER_MS")));
    // No _NET_SUPPORTED, as twm has none.
    Display *d = own_manager_start({});
    Atom answering = XInternAtom(d, "_JX_TEST_ANSWERING", False);
    long said = -1;
    auto say_answering = [&](long busy) {
        if (busy == said) return;
        said = busy;
        XChangeProperty(d, DefaultRootWindow(d), answering, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&busy, 1);
        XFlush(d);
    };
    std::map<Window, Window> frames;
    for (;;) {
        // Every request taken is answered: idle until the next one.
        if (!XPending(d)) say_answering(0);
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapRequest) {
            own_manager_frame(d, frames, e.xmaprequest.window, 0, title, border, 0, title);
        } else if (e.type == ConfigureRequest) {
            const XConfigureRequestEvent &q = e.xconfigurerequest;
            int fx = 0, fy = 0, fw = 0, fh = 0;
            Window f = own_manager_frame_of(d, frames, q, &fx, &fy, &fw, &fh);
            if (!f) continue;
            say_answering(1);
            // The frame holds still meanwhile: only this manager moves it.
            std::this_thread::sleep_for(pause);
            int cw = fw, ch = fh - title;
            if (q.value_mask & CWX) fx = q.x - border;
            if (q.value_mask & CWY) fy = q.y - border;
            if (q.value_mask & CWWidth) cw = q.width;
            if (q.value_mask & CWHeight) ch = q.height;
            own_manager_configure(d, q.window, f, fx, fy, cw, ch + title, fx + border, fy + border + title, cw, ch);
        } else if (e.type == DestroyNotify) {
            own_manager_forget(d, frames, e.xdestroywindow.window);
        }
        XFlush(d);
    }
}

// ---- a window manager that names no frame and maximises ----

// It frames each window it is asked to map, the frame's top-left where the
// window asked to be (NorthWest gravity), a title bar 20 px high and an
// edge of 1 px, names the frame nowhere and takes no request for it, as
// fluxbox does. It maximises a window both ways when asked
// (_NET_WM_STATE), or as it maps one whose state asks for it, keeping the
// frame's area at that moment to give back when the window is
// un-maximised; a maximised window that asks to move or resize is told
// where it stays. A window it is asked to close (_NET_CLOSE_WINDOW) is
// sent WM_DELETE_WINDOW. It ends with its display.
void maximising_manager_main() {
    const int edge = 1, title = 20;
    Display *d = own_manager_start({"_NET_SUPPORTING_WM_CHECK", "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT",
                                    "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_CLOSE_WINDOW"});
    Atom state = XInternAtom(d, "_NET_WM_STATE", False), close_it = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    std::map<Window, Window> frames;
    std::map<Window, XRectangle> normal; // the maximised windows' frames as they were
    auto put = [&](Window c, Window f, int x, int y, int w, int h) {
        own_manager_configure(d, c, f, x, y, w, h, x + edge, y + title, w - 2 * edge, h - title - edge);
    };
    auto maximise = [&](Window c, bool on) {
        auto it = frames.find(c);
        if (it == frames.end() || normal.count(c) == (on ? 1u : 0u)) return;
        if (on) {
            Window root = 0;
            int x = 0, y = 0;
            unsigned w = 0, h = 0, border = 0, depth = 0;
            XGetGeometry(d, it->second, &root, &x, &y, &w, &h, &border, &depth);
            normal[c] = {(short)x, (short)y, (unsigned short)w, (unsigned short)h};
            put(c, it->second, 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
            long both[2] = {(long)vert, (long)horz};
            XChangeProperty(d, c, state, XA_ATOM, 32, PropModeReplace, (unsigned char *)both, 2);
        } else {
            XRectangle was = normal[c];
            normal.erase(c);
            put(c, it->second, was.x, was.y, was.width, was.height);
            XChangeProperty(d, c, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
        }
    };
    auto asks_maximised = [&](const std::vector<long> &atoms) {
        return std::count(atoms.begin(), atoms.end(), (long)vert) && std::count(atoms.begin(), atoms.end(), (long)horz);
    };
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapRequest) {
            Window c = e.xmaprequest.window;
            if (own_manager_frame(d, frames, c, 2 * edge, title + edge, 0, edge, title) &&
                asks_maximised(x_longs(d, c, "_NET_WM_STATE", XA_ATOM)))
                maximise(c, true);
        } else if (e.type == ConfigureRequest) {
            const XConfigureRequestEvent &q = e.xconfigurerequest;
            int fx = 0, fy = 0, fw = 0, fh = 0;
            Window f = own_manager_frame_of(d, frames, q, &fx, &fy, &fw, &fh);
            if (!f) continue;
            if (!normal.count(q.window)) {
                if (q.value_mask & CWX) fx = q.x;
                if (q.value_mask & CWY) fy = q.y;
                if (q.value_mask & CWWidth) fw = q.width + 2 * edge;
                if (q.value_mask & CWHeight) fh = q.height + title + edge;
            }
            put(q.window, f, fx, fy, fw, fh);
        } else if (e.type == ClientMessage && e.xclient.message_type == state) {
            const long *l = e.xclient.data.l;
            if (!asks_maximised({l[1], l[2]})) continue;
            bool on = l[0] == 1 || (l[0] == 2 && !normal.count(e.xclient.window));
            maximise(e.xclient.window, on);
        } else if (e.type == ClientMessage && e.xclient.message_type == close_it) {
            XEvent del = {};
            del.xclient.type = ClientMessage;
            del.xclient.window = e.xclient.window;
            del.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            del.xclient.format = 32;
            del.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
            del.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, e.xclient.window, False, NoEventMask, &del);
        } else if (e.type == DestroyNotify) {
            own_manager_forget(d, frames, e.xdestroywindow.window);
            normal.erase(e.xdestroywindow.window);
        }
        XFlush(d);
    }
}

// ---- running one ----

TestOwnManager::~TestOwnManager() {
    if (runner.joinable()) runner.join();
}

bool TestOwnManager::start(const std::string &display, void (*manager_main)(),
                           const std::vector<std::pair<std::string, std::string>> &settings) {
    FreshChildOptions o;
    o.env = settings;
    o.env.push_back({"DISPLAY", display});
    o.timeout_s = 1200;
    runner = std::thread([o, manager_main] { run_in_fresh_child(manager_main, o); });
    return wait_until([&] { return window_manager_running(display); },
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}
