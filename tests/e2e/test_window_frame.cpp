// The program's window under window managers and without one: the window
// and the frame a window manager puts around it (named or not) open inside
// the usable area of the screen, wherever the window was saved; a window
// closed and opened again comes back with its client area exactly where the
// user left it, and a maximised one comes back maximised, un-maximising to
// the size it had before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/store/store_test_util.h"
#include "entrypoint/program_util.h"
#include "hub/hub_test_util.h"
#include "support/road_util.h"
#include "support/window_manager.h"

// After the program's headers: Xlib's KeyCode and macros are not theirs.
#include "e2e/window_frame_test_util.h"
#define KeyCode XlibKeyCode
#include <X11/Xatom.h>
#undef KeyCode

namespace fs = std::filesystem;

namespace {

// ---- reading the X server ----

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// What a test sees of the window: its client area on the root, the frame
// its window manager names (or, naming none, the window it reparented ours
// into), whether it is maximised, and the desktop's usable area.
struct Seen {
    Rect client, usable;
    long left = 0, right = 0, top = 0, bottom = 0;
    bool framed = false;    // the window has _NET_FRAME_EXTENTS, or a frame window around it
    bool maximized = false; // _NET_WM_STATE holds both maximised states
    bool inside() const {
        return client.x - left >= usable.x && client.y - top >= usable.y &&
               client.x + client.w + right <= usable.x + usable.w &&
               client.y + client.h + bottom <= usable.y + usable.h;
    }
    std::string text() const {
        return "client " + std::to_string(client.w) + "x" + std::to_string(client.h) + " at " +
               std::to_string(client.x) + "," + std::to_string(client.y) + ", frame " + std::to_string(left) + "/" +
               std::to_string(right) + "/" + std::to_string(top) + "/" + std::to_string(bottom) + ", usable " +
               std::to_string(usable.w) + "x" + std::to_string(usable.h) + " at " + std::to_string(usable.x) + "," +
               std::to_string(usable.y) + (maximized ? ", maximised" : "");
    }
};

// The window right below the root that holds `w`.
Window top_level(Display *d, Window w) {
    for (int depth = 0; depth < 32; depth++) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    return w;
}

// The frame of a window manager that names none: the window it reparented
// ours into, its border included.
bool measure_frame(Display *d, Window w, const Rect &client, Seen *out) {
    Window top = top_level(d, w), root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (top == w || !XGetGeometry(d, top, &root, &x, &y, &width, &height, &border, &depth)) return false;
    out->left = client.x - x;
    out->top = client.y - y;
    out->right = x + (long)width + 2 * (long)border - (client.x + client.w);
    out->bottom = y + (long)height + 2 * (long)border - (client.y + client.h);
    return true;
}

bool see(Road &r, Seen *out) {
    Display *d = XOpenDisplay(r.x.name().c_str());
    if (!d) return false;
    Window w = (Window)r.window, root = DefaultRootWindow(d), child = 0;
    XWindowAttributes a = {};
    bool ok = w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
              XTranslateCoordinates(d, w, root, 0, 0, &out->client.x, &out->client.y, &child);
    out->client.w = a.width;
    out->client.h = a.height;
    std::vector<long> frame = ok ? x_longs(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL) : std::vector<long>{};
    out->framed = frame.size() == 4;
    if (out->framed) {
        out->left = frame[0];
        out->right = frame[1];
        out->top = frame[2];
        out->bottom = frame[3];
    } else if (ok) {
        out->framed = measure_frame(d, w, out->client, out);
    }
    std::vector<long> state = ok ? x_longs(d, w, "_NET_WM_STATE", XA_ATOM) : std::vector<long>{};
    int maximized = 0;
    for (long atom : state)
        maximized += atom == (long)XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False) ||
                     atom == (long)XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    out->maximized = maximized == 2;
    std::vector<long> area = x_longs(d, root, "_NET_WORKAREA", XA_CARDINAL);
    if (area.size() >= 4)
        out->usable = {(int)area[0], (int)area[1], (int)area[2], (int)area[3]};
    else
        out->usable = {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    XCloseDisplay(d);
    return ok;
}

// ---- the cases ----

enum WindowManagerKind { NO_WM, OPENBOX, OPENBOX_WIDE, LATE_FRAME, XFWM4, TWM, SLOW_TWM_LIKE, MAXIMISING };
const char *kind_name(WindowManagerKind k) {
    static const char *names[] = {"no window manager",
                                  "openbox",
                                  "openbox with a wider frame",
                                  "a frame after the map",
                                  "xfwm4",
                                  "twm",
                                  "a loaded window manager framing as twm",
                                  "a window manager that maximises and names no frame"};
    return names[k];
}
bool frames_as_twm(WindowManagerKind k) { return k == TWM || k == SLOW_TWM_LIKE; }
enum SavedPlace { NOT_SAVED, MOVED_BY_USER, OFF_SCREEN };
enum CloseWay { CLOSED_BY_THE_WINDOW_MANAGER, ENDED_BY_SIGTERM };
const char *place_name(SavedPlace p) {
    static const char *names[] = {"nothing saved", "moved by the user", "saved off the screen"};
    return names[p];
}

// A themed openbox: its configuration and theme in folders of the test's
// own, named by the environment openbox starts with.
struct WideTheme {
    TempDir dir;
    WideTheme() {
        fs::create_directories(dir.join("config/openbox"));
        fs::create_directories(dir.join("data/themes/JxWide/openbox-3"));
        write_file(dir.join("config/openbox/rc.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                      "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                                      "  <theme><name>JxWide</name></theme>\n"
                                                      "</openbox_config>\n");
        write_file(dir.join("data/themes/JxWide/openbox-3/themerc"), "border.width: 4\n"
                                                                     "padding.width: 3\n"
                                                                     "padding.height: 6\n"
                                                                     "window.client.padding.width: 0\n"
                                                                     "window.client.padding.height: 0\n");
    }
};

struct Desktop {
    WindowManagerKind kind;
    pid_t manager = -1;
    TestOwnManager own;
    WideTheme *theme = nullptr;
    bool starts_late = false; // the window manager starts once the test says so, not before the program
    std::string late_work_area; // "left top width height" the late-frame manager names after the window placed itself
    Desktop(WindowManagerKind k, WideTheme *t) : kind(k), theme(t) {}
    ~Desktop() { test_stop_window_manager(manager); }
    bool start(Road &r) { return starts_late || start_manager(r); }
    bool start_manager(Road &r) {
        if (kind == NO_WM) return true;
        if (kind == LATE_FRAME)
            return own.start(r.x.name(), late_frame_manager_main,
                             {{"JX_TEST_FRAME", "4 4 30 4"}, {"JX_TEST_WORK_AREA", late_work_area}});
        if (kind == SLOW_TWM_LIKE)
            return own.start(r.x.name(), slow_twm_like_manager_main, {{"JX_TEST_ANSWER_MS", "250"}});
        if (kind == MAXIMISING) return own.start(r.x.name(), maximising_manager_main);
        std::unique_ptr<EnvGuard> config, data;
        if (kind == OPENBOX_WIDE) {
            config = std::make_unique<EnvGuard>("XDG_CONFIG_HOME", theme->dir.join("config").c_str());
            data = std::make_unique<EnvGuard>("XDG_DATA_HOME", theme->dir.join("data").c_str());
        }
        TestWindowManager wm = kind == XFWM4 ? TEST_WM_XFWM4 : kind == TWM ? TEST_WM_TWM : TEST_WM_OPENBOX;
        manager = test_start_window_manager(r.x.name().c_str(), wm);
        EXPECT_GT(manager, 0) << test_window_manager_name(wm) << " did not start on " << r.x.name()
                              << " (scripts/install-deps.sh installs it)";
        return manager > 0;
    }
};

// "window.dat": a normal window, its client area at (x, y), its size in
// logical pixels.
void save_placement(const std::string &home, int x, int y, int w, int h) {
    std::string folder = home + "/.local/share/tolvar-studio";
    fs::create_directories(folder);
    int32_t r[16] = {44, 0x100, 1, 0, 0, 0, 0, x, y, x + w, y + h, 0, 0, 0, 0, 0};
    ASSERT_TRUE(write_file(folder + "/window.dat", std::string((const char *)r, sizeof r)));
}

struct WindowFrameTest : ::testing::Test {
    WebService ws;
    WideTheme theme;
    void SetUp() override {
        if (access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "xdotool missing (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(ws.start({"--jxbuild", hub_test::tool("jxbuild")})) << "the stand-in web service did not start";
    }

    // Starts the program on a new screen under `desktop`; false (with a
    // failure) when its window did not show.
    bool open(Road &r, Desktop &desktop, const char *screen, int dpi, const std::string &home) {
        r.x.screen = screen;
        r.x.dpi = dpi;
        r.home_dir = home;
        r.before_spawn = [&](Road &road) { return desktop.start(road); };
        bool shown = r.start(ws.base);
        EXPECT_TRUE(shown) << "the window did not show (is openbox installed?); log:\n" << r.log();
        RoadBox box;
        return shown && r.find("InstallSkip", &box);
    }

    // Waits until the window shows as `ok` says, with its frame when a
    // window manager frames it, and the window manager has answered every
    // request (one that answers late may still owe the answer to a move the
    // program makes to finish placing the window), before and after the
    // program's next frames; then, some frames later, it must still.
    Seen settled(Road &r, const Desktop &desktop, const std::function<bool(const Seen &)> &ok,
                 const std::string &what) {
        Seen s;
        auto ready = [&] {
            return see(r, &s) && (desktop.kind == NO_WM || s.framed) && ok(s) &&
                   !window_manager_answering(r.x.name());
        };
        auto ready_across_frames = [&] { return ready() && r.settle(5) && ready(); };
        wait_until(ready_across_frames, [&] { (void)r.settle(1); });
        EXPECT_TRUE(r.settle(5)) << r.log();
        EXPECT_TRUE(ready()) << what << ": " << s.text() << "\nlog:\n" << r.log();
        return s;
    }

    void fits_and_comes_back(WindowManagerKind kind);
    void opens_normal_then_is_maximised(Road &r, const Desktop &desktop);
    void comes_back_maximised(Road &r, const Desktop &desktop);
    void closed_maximised(WindowManagerKind kind, const std::string &home, CloseWay way);
    void maximised_comes_back(WindowManagerKind kind);
    void maximised_across_a_restart_into_an_update(WindowManagerKind kind);
};

// For each saved place, on three screens: the window and its frame open inside
// the usable area (at the saved client origin where that fits), and closed
// and opened again the window's client area comes back exactly where it was.
void WindowFrameTest::fits_and_comes_back(WindowManagerKind kind) {
    struct Case {
        SavedPlace place;
        const char *screen;
        int dpi;
    };
    const char *screens[] = {"1366x768x24", "1280x720x24"};
    // The window at the desktop's scale (2 at 192 dpi) is larger than the
    // last screen.
    const Case cases[] = {{NOT_SAVED, screens[kind % 2], 0},
                          {MOVED_BY_USER, screens[(kind + 1) % 2], 0},
                          {OFF_SCREEN, screens[kind % 2], 0},
                          {NOT_SAVED, "1930x1090x24", 192}};
    for (const Case &c : cases) {
        SavedPlace place = c.place;
        const char *screen = c.screen;
        std::string name = std::string(kind_name(kind)) + ", " + place_name(place) + ", " + screen + " at " +
                           std::to_string(c.dpi ? c.dpi : 96) + " dpi";
        SCOPED_TRACE(name);
        TempDir home;
        int screen_w = 0, screen_h = 0;
        sscanf(screen, "%dx%d", &screen_w, &screen_h);
        // Saved places are the client area's top-left, as the program saves them.
        if (place == OFF_SCREEN) save_placement(home.path, screen_w - 120, screen_h - 40, 1000, 700);
        if (place == MOVED_BY_USER) save_placement(home.path, 150, 80, 820, 580);
        Seen left;
        {
            Desktop desktop(kind, &theme);
            Road r;
            if (!open(r, desktop, screen, c.dpi, home.path)) return;
            Seen s = settled(
                r, desktop,
                [&](const Seen &now) {
                    return now.inside() && (place != MOVED_BY_USER || (now.client.x == 150 && now.client.y == 80));
                },
                "the window opens inside, its client area where it was saved");
            if (place == MOVED_BY_USER) {
                // A window manager moves the frame as a client asks, so
                // the client lands below and right of the point, as it
                // does when the user drags the title bar there.
                Seen before = s;
                ASSERT_TRUE(r.move_window(300, 60));
                s = settled(
                    r, desktop, [&](const Seen &now) { return now.client.x != before.client.x; }, "the window moves");
                // twm puts the frame's inside there, its border outside.
                long border = frames_as_twm(kind) ? 2 : 0;
                EXPECT_EQ(s.client.x - s.left, 300 - border) << s.text();
                EXPECT_EQ(s.client.y - s.top, 60 - border) << s.text();
                EXPECT_TRUE(s.inside()) << s.text();
            }
            left = s;
            ASSERT_TRUE(r.close_window());
            ASSERT_EQ(r.wait_exit(ROAD_WAIT_MS), 0) << r.log();
        }
        // twm puts a window a little off where it asks to be: each start
        // would creep by that much if the program did not see it.
        int reopens = kind == TWM ? 3 : 1;
        for (int i = 1; i <= reopens; i++) {
            SCOPED_TRACE("reopened " + std::to_string(i) + " time(s)");
            Desktop desktop(kind, &theme);
            Road again;
            if (!open(again, desktop, screen, c.dpi, home.path)) return;
            Seen s = settled(
                again, desktop,
                [&](const Seen &now) { return now.client.x == left.client.x && now.client.y == left.client.y; },
                "the window comes back at the client origin it was closed at");
            EXPECT_TRUE(s.inside()) << s.text();
            EXPECT_EQ(s.client.w, left.client.w) << s.text();
            EXPECT_EQ(s.client.h, left.client.h) << s.text();
            if (kind != NO_WM) {
                EXPECT_GT(s.top, 0) << "no frame around the window: " << s.text();
            }
            if (kind == OPENBOX_WIDE) {
                EXPECT_EQ(s.left, 4) << "openbox did not take the test's theme: " << s.text();
            }
            if (kind == LATE_FRAME) {
                EXPECT_EQ(s.top, 30) << s.text();
            }
            if (kind == LATE_FRAME || frames_as_twm(kind)) {
                EXPECT_NE(again.log().find("came after the window showed; placed again"), std::string::npos)
                    << again.log();
            }
            if (i == reopens) break;
            ASSERT_TRUE(again.close_window());
            ASSERT_EQ(again.wait_exit(ROAD_WAIT_MS), 0) << again.log();
        }
    }
}

TEST_F(WindowFrameTest, WithoutAWindowManager) { fits_and_comes_back(NO_WM); }
// openbox's own frame, 1/1/20/5.
TEST_F(WindowFrameTest, UnderOpenbox) { fits_and_comes_back(OPENBOX); }
// A theme with a wider border and a taller title bar.
TEST_F(WindowFrameTest, UnderOpenboxWithAWiderFrame) { fits_and_comes_back(OPENBOX_WIDE); }
// A window manager that names its frame only after the window is mapped
// (and is not asked before).
TEST_F(WindowFrameTest, WhenTheFrameComesAfterTheMap) { fits_and_comes_back(LATE_FRAME); }
// A window manager that names no frame at all: the frame is the window it
// reparents the program's window into.
TEST_F(WindowFrameTest, UnderTwmWhichNamesNoFrame) { fits_and_comes_back(TWM); }
// The same frame from a window manager so loaded that the answers to what
// the program asks of it land pumps apart.
TEST_F(WindowFrameTest, UnderALoadedWindowManagerThatFramesAsTwm) { fits_and_comes_back(SLOW_TWM_LIKE); }

// A window manager that starts only once the window shows (a desktop whose
// autostart runs before its manager, a manager restarted) frames it as it
// stands, pushing the frame past the screen's edge: the window is fitted
// once more, frame and all inside the usable area. Centred, it is as high
// as the screen; saved off the screen, it was moved to its edge.
TEST_F(WindowFrameTest, WhenTheWindowManagerStartsAfterTheWindowShows) {
    for (SavedPlace place : {NOT_SAVED, OFF_SCREEN}) {
        SCOPED_TRACE(place_name(place));
        TempDir home;
        if (place == OFF_SCREEN) save_placement(home.path, 1366 - 120, 768 - 40, 1000, 700);
        Desktop desktop(LATE_FRAME, &theme);
        desktop.starts_late = true;
        Road r;
        if (!open(r, desktop, "1366x768x24", 0, home.path)) return;
        Seen alone;
        ASSERT_TRUE(see(r, &alone));
        EXPECT_FALSE(alone.framed) << alone.text();
        EXPECT_TRUE(alone.inside()) << alone.text();
        ASSERT_TRUE(desktop.start_manager(r));
        settled(
            r, desktop, [](const Seen &now) { return now.inside() && now.top == 30; },
            "framed by the window manager that came, the window lies inside the usable area");
        std::string log = r.log();
        size_t placed = log.find("came after the window showed; placed again");
        EXPECT_NE(placed, std::string::npos) << log;
        EXPECT_EQ(log.find("came after the window showed", placed + 1), std::string::npos)
            << "placed again more than once: " << log;
    }
}

// A window manager with a panel that starts once the window shows (icewm,
// fluxbox from a desktop's autostart) frames the window, and names the area
// its panel leaves only after the window placed itself for that frame: the
// window is placed once more, frame and all inside that area, whether the
// panel is at the top or the bottom.
TEST_F(WindowFrameTest, WhenALateWindowManagerNamesItsPanelsAreaAfterTheFrame) {
    struct Case {
        SavedPlace place;
        const char *area;
        int area_y, area_h;
    };
    const Case cases[] = {
        {NOT_SAVED, "0 0 1366 738", 0, 738},
        {NOT_SAVED, "0 32 1366 736", 32, 736},
        {OFF_SCREEN, "0 0 1366 738", 0, 738},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(place_name(c.place)) + ", usable " + c.area);
        TempDir home;
        if (c.place == OFF_SCREEN) save_placement(home.path, 1366 - 120, 768 - 40, 1000, 700);
        Desktop desktop(LATE_FRAME, &theme);
        desktop.starts_late = true;
        desktop.late_work_area = c.area;
        Road r;
        if (!open(r, desktop, "1366x768x24", 0, home.path)) return;
        ASSERT_TRUE(desktop.start_manager(r));
        settled(
            r, desktop,
            [&](const Seen &now) {
                return now.usable.y == c.area_y && now.usable.h == c.area_h && now.inside() && now.top == 30;
            },
            "the window lies inside the area the panel leaves, frame and all");
        std::string log = r.log();
        size_t framed = log.find("came after the window showed; placed again");
        size_t paneled = log.find("usable area changed after the window was placed");
        EXPECT_NE(framed, std::string::npos) << log;
        EXPECT_NE(paneled, std::string::npos) << log;
        EXPECT_LT(framed, paneled) << log;
        // The panel's area came once: the window is placed for it once.
        EXPECT_EQ(log.find("usable area changed", paneled + 1), std::string::npos) << log;
    }
}

// The visible windows named "Tolvar Studio" on the display.
std::vector<unsigned long> program_windows(Road &r) {
    std::vector<unsigned long> out;
    FILE *p = popen(("DISPLAY=" + r.x.name() + " xdotool search --onlyvisible --name 'Tolvar Studio' 2>/dev/null").c_str(),
                    "r");
    if (!p) return out;
    unsigned long id = 0;
    while (fscanf(p, "%lu", &id) == 1) out.push_back(id);
    pclose(p);
    return out;
}

// "Restart to update" under a window manager: the updated program's window
// has its client area exactly where the old program's window had it.
TEST_F(WindowFrameTest, TheUpdatedProgramsWindowTakesTheOldOnesPlace) {
    WebService served;
    ASSERT_TRUE(served.start({"--jxbuild", hub_test::tool("jxbuild"), "--hub-exe", binary_dir() + "/tolvar-studio",
                              "--hub-exe-version", "1.0.0.002"}))
        << "the stand-in web service did not start";
    TempDir home;
    save_placement(home.path, 150, 80, 820, 580);
    Desktop desktop(OPENBOX, &theme);
    Road r;
    // A desktop always has other clients; an X server whose last client
    // leaves resets and forgets every window.
    r.x_resources = "Xft.antialias:\t1\n";
    r.x.screen = "1366x768x24";
    r.home_dir = home.path;
    r.before_spawn = [&](Road &road) { return desktop.start(road); };
    ASSERT_TRUE(r.start(served.base)) << "the window did not show; log:\n" << r.log();
    ASSERT_TRUE(r.click("InstallSkip")) << r.log();
    RoadBox button;
    ASSERT_TRUE(r.find("UpdatePrimary", &button)) << "the update card did not rise; log:\n" << r.log();
    ASSERT_TRUE(wait_until(
        [&] {
            RoadBox now;
            bool still = r.find("UpdatePrimary", &now) && now.y == button.y;
            button = now;
            return still;
        },
        [&] { (void)r.settle(5); }));
    Seen old = settled(
        r, desktop, [](const Seen &now) { return now.client.x == 150 && now.client.y == 80; },
        "the window opens at its saved client origin");
    unsigned long old_window = r.window;
    ASSERT_TRUE(r.click_without_waiting(road_id("UpdatePrimary")));
    unsigned long updated = 0;
    bool shown = wait_until(
        [&] {
            for (unsigned long id : program_windows(r))
                if (id != old_window) updated = id;
            return updated != 0 || !r.running();
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, 120);
    ASSERT_TRUE(shown && updated) << "the updated program's window did not show; log:\n" << r.log();
    r.window = updated;
    Seen s = settled(
        r, desktop,
        [&](const Seen &now) { return now.client.x == old.client.x && now.client.y == old.client.y; },
        "the updated program's window has the old one's client origin");
    EXPECT_EQ(s.client.w, old.client.w) << s.text();
    EXPECT_EQ(s.client.h, old.client.h) << s.text();
    EXPECT_NE(r.log().find("v1.0.1.000"), std::string::npos) << "not the updated program; log:\n" << r.log();
}

// ---- the window's state ----

// A request about the window to the window manager, as a pager or the
// window's own title-bar buttons send it: a client message to the root.
bool ask_window_manager(Road &r, const char *message, std::initializer_list<long> data) {
    Display *d = XOpenDisplay(r.x.name().c_str());
    if (!d) return false;
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)r.window;
    e.xclient.message_type = XInternAtom(d, message, False);
    e.xclient.format = 32;
    int i = 0;
    for (long v : data) e.xclient.data.l[i++] = v;
    Status sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return sent != 0;
}

// Maximised both ways, or back; the request says it comes from a pager (2).
bool set_maximized(Road &r, bool on) {
    Display *d = XOpenDisplay(r.x.name().c_str());
    if (!d) return false;
    long vert = (long)XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    long horz = (long)XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    XCloseDisplay(d);
    return ask_window_manager(r, "_NET_WM_STATE", {on ? 1 : 0, vert, horz, 2});
}

// The window manager's own close, as its title bar's close button does.
bool close_by_window_manager(Road &r) { return ask_window_manager(r, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }

// The saved normal area the window opens at, then un-maximises to.
constexpr int NORMAL_X = 150, NORMAL_Y = 80, NORMAL_W = 820, NORMAL_H = 580;

bool at_normal_area(const Seen &now) {
    return !now.maximized && now.client.x == NORMAL_X && now.client.y == NORMAL_Y && now.client.w == NORMAL_W &&
           now.client.h == NORMAL_H;
}
bool maximised(const Seen &now) { return now.maximized && now.client.w > NORMAL_W && now.client.h > NORMAL_H; }

void WindowFrameTest::opens_normal_then_is_maximised(Road &r, const Desktop &desktop) {
    settled(r, desktop, at_normal_area, "the window opens at its saved normal area");
    ASSERT_TRUE(set_maximized(r, true));
    settled(r, desktop, maximised, "the window manager maximises the window");
}

// Maximised again; un-maximised, the window has the area it had before.
void WindowFrameTest::comes_back_maximised(Road &r, const Desktop &desktop) {
    settled(r, desktop, maximised, "the window comes back maximised");
    ASSERT_TRUE(set_maximized(r, false));
    settled(r, desktop, at_normal_area, "un-maximised, the window has the area it had before it was maximised");
}

// The window opens at the saved normal area, is maximised and closed by
// the window manager, or its program ended by SIGTERM (a logout).
void WindowFrameTest::closed_maximised(WindowManagerKind kind, const std::string &home, CloseWay way) {
    save_placement(home, NORMAL_X, NORMAL_Y, NORMAL_W, NORMAL_H);
    Desktop desktop(kind, &theme);
    Road r;
    if (!open(r, desktop, "1366x768x24", 0, home)) return;
    opens_normal_then_is_maximised(r, desktop);
    if (HasFatalFailure()) return;
    if (way == CLOSED_BY_THE_WINDOW_MANAGER) ASSERT_TRUE(close_by_window_manager(r));
    else ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    ASSERT_EQ(r.wait_exit(ROAD_WAIT_MS), 0) << r.log();
}

// A maximised window closed by the window manager, or its program ended by
// SIGTERM, and opened again.
void WindowFrameTest::maximised_comes_back(WindowManagerKind kind) {
    for (CloseWay way : {CLOSED_BY_THE_WINDOW_MANAGER, ENDED_BY_SIGTERM}) {
        SCOPED_TRACE(std::string(kind_name(kind)) +
                     (way == ENDED_BY_SIGTERM ? ", ended by SIGTERM" : ", closed by the window manager"));
        TempDir home;
        closed_maximised(kind, home.path, way);
        if (HasFatalFailure()) return;
        Desktop desktop(kind, &theme);
        Road again;
        if (!open(again, desktop, "1366x768x24", 0, home.path)) return;
        comes_back_maximised(again, desktop);
    }
}

// A maximised window closed; the next start puts in a staged update and
// goes on as the updated program, whose window is closed in turn; opened
// again, the window is still maximised with the area it had before.
void WindowFrameTest::maximised_across_a_restart_into_an_update(WindowManagerKind kind) {
    SCOPED_TRACE(kind_name(kind));
    TempDir home;
    closed_maximised(kind, home.path, CLOSED_BY_THE_WINDOW_MANAGER);
    if (HasFatalFailure()) return;
    {
        Desktop desktop(kind, &theme);
        Road r;
        // A desktop always has other clients; an X server whose last client
        // leaves resets and forgets every window.
        r.x_resources = "Xft.antialias:\t1\n";
        r.program_in_place = true;
        ASSERT_FALSE(stage_update(r.home.path).empty()) << "the program carries no version text to relabel";
        if (!open(r, desktop, "1366x768x24", 0, home.path)) return;
        bool replaced = wait_until(
            [&] { return r.log().find("before it restarted is closed") != std::string::npos || !r.running(); },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, 120);
        ASSERT_TRUE(replaced && r.running()) << "the updated program's window did not take over; log:\n" << r.log();
        EXPECT_NE(r.log().find("v1.0.1.000"), std::string::npos) << "not the updated program; log:\n" << r.log();
        std::vector<unsigned long> shown;
        bool one = wait_until([&] { return (shown = program_windows(r)).size() == 1; },
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        ASSERT_TRUE(one) << shown.size() << " windows show; log:\n" << r.log();
        r.window = shown[0];
        settled(r, desktop, maximised, "the updated program's window is maximised");
        ASSERT_TRUE(close_by_window_manager(r));
        ASSERT_EQ(r.wait_exit(ROAD_WAIT_MS), 0) << r.log();
    }
    Desktop desktop(kind, &theme);
    Road again;
    if (!open(again, desktop, "1366x768x24", 0, home.path)) return;
    comes_back_maximised(again, desktop);
}

TEST_F(WindowFrameTest, UnderOpenboxAMaximisedWindowComesBackMaximised) { maximised_comes_back(OPENBOX); }
// xfwm4 sends the maximised size before it writes the maximised state.
TEST_F(WindowFrameTest, UnderXfwm4AMaximisedWindowComesBackMaximised) { maximised_comes_back(XFWM4); }
TEST_F(WindowFrameTest, UnderOpenboxAMaximisedWindowStaysSoAcrossARestartIntoAnUpdate) {
    maximised_across_a_restart_into_an_update(OPENBOX);
}
TEST_F(WindowFrameTest, UnderXfwm4AMaximisedWindowStaysSoAcrossARestartIntoAnUpdate) {
    maximised_across_a_restart_into_an_update(XFWM4);
}

// A window manager that names no frame and keeps a maximised window's
// normal area as fluxbox does: the frame it puts around a window reopened
// maximised is measured before the maximise, so un-maximising gives back
// the client origin the window was closed at, round after round.
TEST_F(WindowFrameTest, UnderAWindowManagerThatNamesNoFrameAMaximisedWindowUnMaximisesWhereItWas) {
    TempDir home;
    closed_maximised(MAXIMISING, home.path, CLOSED_BY_THE_WINDOW_MANAGER);
    if (HasFatalFailure()) return;
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("reopened " + std::to_string(round) + " time(s)");
        Desktop desktop(MAXIMISING, &theme);
        Road again;
        if (!open(again, desktop, "1366x768x24", 0, home.path)) return;
        comes_back_maximised(again, desktop);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(set_maximized(again, true));
        settled(again, desktop, maximised, "maximised again");
        ASSERT_TRUE(close_by_window_manager(again));
        ASSERT_EQ(again.wait_exit(ROAD_WAIT_MS), 0) << again.log();
    }
}

// The same across a restart into an update, which shows the new window
// maximised once its first screen is drawn.
TEST_F(WindowFrameTest, UnderAWindowManagerThatNamesNoFrameAMaximisedWindowStaysSoAcrossARestartIntoAnUpdate) {
    maximised_across_a_restart_into_an_update(MAXIMISING);
}

} // namespace
