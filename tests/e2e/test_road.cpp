// A new user's first session in a real window, by mouse and keyboard: the
// splash, the first-run screen, an engine install, a project made from a
// template, a run, a publish, a problem report, and a clean exit.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>


#include "support/road_util.h"
#include "engine/store/store_test_util.h"
#include "hub/hub_test_util.h"

// After the program's headers: Xlib's KeyCode and macros are not theirs.
#define KeyCode XlibKeyCode
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef KeyCode

namespace fs = std::filesystem;

// The clear colour behind every screen: sRGB (11, 11, 15).
constexpr int CLEAR_RGB = (11 << 16) | (11 << 8) | 15;

// ERROR lines of the program's log; the stand-in causes none on purpose in
// this road.
static std::vector<std::string> error_lines(const std::string &log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("ERROR") != std::string::npos) out.push_back(line);
    return out;
}

// The window's pixels as RGB rows, once the element's box holds both its
// fill and its label's ink.
static bool road_label_ink(Road &road, const RoadBox &box, std::vector<unsigned char> *rgb, int *width) {
    if (!road.screenshot("scaled_desktop")) return false;
    std::string png = binary_dir() + "/e2e/scaled_desktop.png";
    FILE *p = popen(("convert " + png + " -format '%w' info:").c_str(), "r");
    if (!p) return false;
    if (fscanf(p, "%d", width) != 1) *width = 0;
    pclose(p);
    p = popen(("convert " + png + " -depth 8 rgb:-").c_str(), "r");
    if (!p) return false;
    rgb->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) rgb->insert(rgb->end(), buf, buf + n);
    pclose(p);
    if (*width <= 0 || rgb->size() < (size_t)((box.y + box.h) * *width * 3)) return false;
    int lo = 255, hi = 0;
    for (int y = (int)box.y; y < (int)(box.y + box.h); y++)
        for (int x = (int)box.x; x < (int)(box.x + box.w); x++) {
            int v = (*rgb)[((size_t)y * *width + x) * 3];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return lo < 70 && hi > 190;
}

struct RoadTest : ::testing::Test {
    WebService ws;
    Road road;

    void SetUp() override {
        if (access("/usr/bin/xdotool", X_OK) != 0 || access("/usr/bin/xwd", X_OK) != 0)
            GTEST_SKIP() << "xdotool or xwd missing (scripts/install-deps.sh installs them)";
        ASSERT_TRUE(ws.start({"--jxbuild", hub_test::tool("jxbuild")})) << "the stand-in web service did not start";
    }

    void TearDown() override {
        if (!HasFailure()) return;
        if (road.running()) road.screenshot("failure");
        else ADD_FAILURE() << "the program ended with " << road.exit_code;
        std::string tail;
        std::istringstream in(road.log());
        std::string line;
        while (std::getline(in, line))
            if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos) tail += line + "\n";
        ADD_FAILURE() << "the window at the failure is build/e2e/failure.png; warnings and errors:\n" << tail;
    }

    // A screenshot of the step once its title area is drawn (not the clear
    // colour) inside the element. The layout names the element as soon as
    // the frame is laid out; the frame reaches the window once the GPU has
    // drawn it, so the screen is read again until it shows.
    void shot(const char *name, const char *title_id) {
        RoadBox b;
        ASSERT_TRUE(road.find(title_id, &b)) << title_id;
        bool taken = true, drawn = false;
        wait_until([&] { return drawn || !taken; },
                   [&] {
                       taken = road.screenshot(name);
                       for (float dx : {0.25f, 0.5f, 0.75f})
                           for (float dy : {0.25f, 0.5f, 0.75f}) {
                               int rgb = road.pixel(name, b.x + b.w * dx, b.y + b.h * dy);
                               if (rgb >= 0 && rgb != CLEAR_RGB) drawn = true;
                           }
                   });
        ASSERT_TRUE(taken) << name;
        EXPECT_TRUE(drawn) << name << ": the title area shows only the clear colour";
    }
};

TEST_F(RoadTest, NewUserFirstSession) {
    // Builds take long enough to watch, as a real engine's do.
    ASSERT_TRUE(road.start(ws.base, {"JXBUILD_STAGE_MS=700"})) << "the window did not appear; log:\n" << road.log();

    // The splash, while fonts load and the update check runs.
    RoadBox box;
    if (road.find("SplashArt", &box, 3000)) road.screenshot("01-splash");

    // First run: continue without installing.
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    shot("02-first-run", "InstallForm");
    ASSERT_TRUE(road.click("InstallSkip"));

    // The Engine Versions page, from the rail.
    ASSERT_TRUE(road.click(road_idi("Nav", 2)));
    ASSERT_TRUE(road.find("EngineVersions", &box));
    ASSERT_TRUE(road.find(road_idi("AvailRow", 0), &box)) << "no release listed";
    shot("03-engine-versions", "EngineVersions");

    // Install the demo engine with its modules.
    ASSERT_TRUE(road.click(road_idi("InstallBtn", 0)));
    ASSERT_TRUE(road.find("ModulesDialog", &box));
    // The optional modules, where the release has them (the rows are in the
    // dialog's layout already).
    for (unsigned i = 1; i < 4; i++) {
        RoadBox row;
        if (!road.find(road_idi("ModRow", i), &row, 0)) continue;
        ASSERT_TRUE(road.click(road_idi("ModRow", i)));
    }
    road.screenshot("04-modules");
    ASSERT_TRUE(road.click("ModulesApply"));
    ASSERT_TRUE(road.gone(road_id("ModulesDialog")));
    ASSERT_TRUE(road.find(road_idi("InstRow", 0), &box, 120000)) << "the engine did not install";
    ASSERT_TRUE(road.gone(road_id("InstallJob")));
    shot("05-installed", "EngineVersions");

    // The stand-in offers a newer hub: "Later" puts its card away.
    if (road.find("UpdateCard", &box, 5000)) {
        ASSERT_TRUE(road.click("UpdateLater"));
        ASSERT_TRUE(road.gone(road_id("UpdateCard")));
    }

    // New Project: download a template, name the project, create it.
    ASSERT_TRUE(road.click(road_idi("Nav", 1)));
    ASSERT_TRUE(road.find("NpForm", &box));
    ASSERT_TRUE(road.click(road_idi("NpTplDownload", 0))) << "no template to download";
    ASSERT_TRUE(road.gone(road_idi("NpTplDownload", 0))) << "the template did not download";
    ASSERT_TRUE(road.click(road_idi("NpTemplate", 0)));
    ASSERT_TRUE(road.click("NpName"));
    ASSERT_TRUE(road.type("road-game"));
    shot("06-new-project", "NpForm");
    ASSERT_TRUE(road.click("NpCreate"));

    // The project on the Projects page.
    ASSERT_TRUE(road.find(road_idi("Run", 0), &box)) << "the project card did not appear";
    shot("07-projects", "ProjectsHeader");

    // Run: the build panel appears and leaves once the game is launched.
    ASSERT_TRUE(road.click(road_idi("Run", 0)));
    ASSERT_TRUE(road.find("BuildPanel", &box)) << "no build panel";
    road.screenshot("08-building");
    ASSERT_TRUE(road.gone(road_id("BuildPanel"))) << "the build did not reach launched";
    // The card's build line leaves once the game runs, and the Stop button
    // moves up with it: a click aimed before that could land below it.
    ASSERT_TRUE(road.gone(road_idi("BuildLine", 0))) << "the game did not reach running";
    road.screenshot("09-running");
    ASSERT_TRUE(road.click(road_idi("Run", 0))) << "Stop";
    auto stopped = std::chrono::steady_clock::now() + std::chrono::milliseconds(ROAD_WAIT_MS);
    while (road.children() > 0 && std::chrono::steady_clock::now() < stopped) usleep(100000);
    ASSERT_EQ(road.children(), 0) << "the game still runs after Stop";

    // Publish for this platform from the card's More menu.
    ASSERT_TRUE(road.click(road_idi("More", 0)));
    ASSERT_TRUE(road.click(road_idi("MorePublish", 0)));
    ASSERT_TRUE(road.find("PubPage", &box));
    shot("10-publish", "PubPage");
    ASSERT_TRUE(road.click("PubPublish"));
    ASSERT_TRUE(road.find("PubSuccess", &box, 120000)) << "no success panel";
    shot("11-published", "PubSuccess");
    ASSERT_TRUE(road.click("PubBack"));

    // A problem report, from the notice of a crash the game left behind.
    std::string crashes = road.home.join(".local/share/jx/crashes");
    fs::create_directories(crashes + "/sent");
    ASSERT_TRUE(write_file(crashes + "/sent/road-crash.jxcrash",
                           "jxcrash 1\nid road-crash\napp_kind studio\ntime_ms 1\n"));
    ASSERT_TRUE(road.click("CrashDetails")) << "no crash card";
    ASSERT_TRUE(road.find("ReportForm", &box));
    ASSERT_TRUE(road.click("ReportText"));
    ASSERT_TRUE(road.type("The game closed itself after the first frame."));
    shot("12-report", "ReportForm");
    ASSERT_TRUE(road.click("ReportSend"));
    ASSERT_TRUE(road.find("ReportDone", &box)) << "the report was not sent";
    road.screenshot("13-report-sent");
    ASSERT_TRUE(road.click("ReportDone"));

    road_print_frame_times("frames of the road (lane 0)", road.frame_times());

    // Closed as a window manager closes it: a clean exit, no crash record.
    ASSERT_TRUE(road.close_window());
    EXPECT_EQ(road.wait_exit(ROAD_WAIT_MS), 0) << road.log();
    std::error_code ec;
    size_t records = 0;
    for (auto &e : fs::recursive_directory_iterator(crashes, ec))
        if (e.path().extension() == ".jxcrash" && e.path().filename().string().find("road-crash") != 0) records++;
    EXPECT_EQ(records, 0u) << "the hub left a crash record";
    EXPECT_TRUE(error_lines(road.log()).empty()) << "ERROR lines in the log:\n" << road.log();
}

// The first screen closed at once: exit code 0, no crash record, and no
// ERROR line.
TEST_F(RoadTest, ClosingTheWindowEndsTheProgramCleanly) {
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    RoadBox box;
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    ASSERT_TRUE(road.close_window());
    EXPECT_EQ(road.wait_exit(ROAD_WAIT_MS), 0) << road.log();
    std::error_code ec;
    size_t records = 0;
    for (auto &e : fs::recursive_directory_iterator(road.home.join(".local/share/jx/crashes"), ec))
        if (e.path().extension() == ".jxcrash") records++;
    EXPECT_EQ(records, 0u);
    EXPECT_TRUE(error_lines(road.log()).empty()) << road.log();
    // Run once more with JX_PRESENT=swapchain (CTest's RoadTestSwapchain):
    // the swapchain path is taken when asked.
    const char *present = getenv("JX_PRESENT");
    if (present && std::string(present) == "swapchain") {
        EXPECT_EQ(road.log().find("frames are put into the window"), std::string::npos) << road.log();
    }
}

// The name of the cursor the pointer shows on the display, as libXcursor
// names a theme's cursors (XFixes, opened at run time like the program's
// own X libraries); empty where it has none or cannot be asked.
static std::string shown_cursor_name(const std::string &display) {
    using GetImage = XFixesCursorImage *(*)(Display *);
    static void *library = dlopen("libXfixes.so.3", RTLD_NOW | RTLD_LOCAL);
    static GetImage get = library ? (GetImage)dlsym(library, "XFixesGetCursorImage") : nullptr;
    Display *d = get ? XOpenDisplay(display.c_str()) : nullptr;
    if (!d) return "";
    XFixesCursorImage *image = get(d);
    std::string name = image && image->name ? image->name : "";
    if (image) XFree(image);
    XCloseDisplay(d);
    return name;
}

// The pointer over a button of the first-run screen and the projects'
// search field, and a click on each: the window draws on, each time, and shows the
// cursor it asked for once that is made. In a home whose cursor files for
// the hand and the text caret never answer (FIFOs, as a stalled network
// home holds them), the arrow stands in for both, no frame waits, and the
// window closes as ever.
TEST_F(RoadTest, CursorsComeFromTheThemeWithoutHoldingAFrame) {
    struct Case {
        const char *what;
        bool files_never_answer;
        const char *over_button, *over_field;
    };
    const Case cases[] = {
        {"the system's theme", false, "hand2", "xterm"},
        {"the hand's and the caret's files never answer", true, "left_ptr", "left_ptr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road r;
        std::string cursors = r.home.join(".icons/default/cursors");
        if (c.files_never_answer) {
            fs::create_directories(cursors);
            for (const char *name : {"hand2", "xterm"})
                ASSERT_EQ(mkfifo((cursors + "/" + name).c_str(), 0600), 0) << strerror(errno);
        }
        ASSERT_TRUE(r.start(ws.base)) << "the window did not appear; log:\n" << r.log();
        RoadBox button, field;
        ASSERT_TRUE(r.find("InstallSkip", &button)) << r.log();
        // The names are the theme's: a machine with no cursor theme names
        // no cursor, and only the frames are looked at.
        r.move_to(5, 5);
        bool named = wait_until([&] { return shown_cursor_name(r.x.name()) == "left_ptr"; },
                                [&] { (void)r.settle(1); }, 10);
        std::string seen;
        auto shows = [&](const char *name) {
            return wait_until([&] { return (seen = shown_cursor_name(r.x.name())) == name; },
                              [&] { (void)r.settle(1); });
        };
        r.move_to(button.x + button.w / 2, button.y + button.h / 2);
        EXPECT_TRUE(r.settle(3)) << "no frame with the pointer over a button; log:\n" << r.log();
        if (named) {
            EXPECT_TRUE(shows(c.over_button)) << "over the button: " << seen;
        }
        ASSERT_TRUE(r.click("InstallSkip")) << r.log();
        // From the Engine Versions page a first run ends on, to the Projects page.
        ASSERT_TRUE(r.click(road_idi("Nav", 0))) << r.log();
        ASSERT_TRUE(r.find("SearchField", &field)) << r.log();
        r.move_to(field.x + field.w / 2, field.y + field.h / 2);
        EXPECT_TRUE(r.settle(3)) << "no frame with the pointer over a field; log:\n" << r.log();
        if (named) {
            EXPECT_TRUE(shows(c.over_field)) << "over the field: " << seen;
        }
        ASSERT_TRUE(r.click("SearchField")) << "no frame after a click into a field; log:\n" << r.log();
        EXPECT_TRUE(r.settle(3)) << r.log();
        ASSERT_TRUE(r.close_window());
        EXPECT_EQ(r.wait_exit(ROAD_WAIT_MS), 0) << r.log();
        EXPECT_EQ(r.log().find("lane watchdog"), std::string::npos) << r.log();
    }
}

// A window that was unmapped (as a window manager hides a minimised one)
// and brought back by a second start of the program lays out at every size
// it is given afterwards, as any window does. CTest runs it once more with
// JX_PRESENT=swapchain (RoadTestSwapchain).
TEST_F(RoadTest, AWindowBroughtBackByASecondStartFollowsItsSize) {
    road.x.screen = "2560x1600x24";
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    RoadBox box;
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    struct Size {
        int width, height;
    };
    // Twice: a window brought back once is unmapped and brought back again.
    for (Size size : {Size{1920, 1080}, Size{800, 560}}) {
        ASSERT_TRUE(road.unmap_window());
        ASSERT_TRUE(road.settle(2)) << "the program stopped laying out frames once unmapped";
        std::string said;
        EXPECT_EQ(road.start_again(&said), 0) << said;
        ASSERT_TRUE(wait_until([&] { return road.window_mapped(); }, [&] { (void)road.settle(1); }))
            << "the second start did not bring the window back; log:\n" << road.log();
        ASSERT_TRUE(road.resize_window(size.width, size.height));
        auto covered = [&] {
            for (auto &[id, b] : road.layout().boxes)
                if (b.x == 0 && b.y == 0 && b.w == size.width && b.h == size.height) return true;
            return false;
        };
        EXPECT_TRUE(wait_until(covered, [&] { (void)road.settle(1); }))
            << "no element covers the window's " << size.width << " by " << size.height << " pixels";
    }
}

// A server that reports its screen at 192 dpi and a desktop that sets no
// scale of its own: the window takes twice the device pixels, as SDL finds
// no DPI for such a screen and the screen's size in millimetres is read.
TEST_F(RoadTest, TheScreensDpiSizesTheWindowWithoutADesktopSetting) {
    road.x.screen = "2560x1600x24";
    road.x.dpi = 192;
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    RoadBox box;
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    int w = 0, h = 0;
    ASSERT_TRUE(road.window_size(&w, &h));
    EXPECT_EQ(w, 2360);
    EXPECT_EQ(h, 1544);
    EXPECT_EQ(road.layout().scale, 2);
}

// A window closed on a desktop at scale 1 and opened again on a 2x one
// keeps its logical size: twice the device pixels, not the same ones.
TEST_F(RoadTest, ASavedWindowKeepsItsLogicalSizeOnA2xDesktop) {
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    RoadBox box;
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    ASSERT_TRUE(road.close_window());
    ASSERT_EQ(road.wait_exit(ROAD_WAIT_MS), 0) << road.log();
    Road again;
    again.home_dir = road.home.path;
    again.x.screen = "2560x1600x24";
    again.x_resources = "Xft.antialias:\t1\nXft.dpi:\t192\n";
    ASSERT_TRUE(again.start(ws.base)) << "the window did not appear; log:\n" << again.log();
    ASSERT_TRUE(again.find("InstallSkip", &box)) << again.log();
    int w = 0, h = 0;
    ASSERT_TRUE(again.window_size(&w, &h));
    EXPECT_EQ(w, 2360);
    EXPECT_EQ(h, 1544);
}

// A desktop set to twice the size, as GNOME, KDE and Xfce set one for a 2x
// screen (Xft.dpi 192 in the resource database, on a server that reports
// 96): the window takes twice the device pixels of its logical size, the
// layout stays in logical pixels, and the frame, its text included, is drawn
// at the device's pixels.
TEST_F(RoadTest, TheDesktopsScaleSizesTheWindow) {
    road.x.screen = "2560x1600x24";
    road.x_resources = "Xft.antialias:\t1\nXft.dpi:\t192\n";
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    RoadBox device;
    ASSERT_TRUE(road.find("InstallSkip", &device)) << road.log();
    int w = 0, h = 0;
    ASSERT_TRUE(road.window_size(&w, &h));
    EXPECT_EQ(w, 2360);
    EXPECT_EQ(h, 1544);
    RoadLayout l = road.layout();
    EXPECT_EQ(l.scale, 2);
    const RoadBox &logical = l.boxes[road_id("InstallSkip")];
    EXPECT_EQ(device.x, logical.x * 2);
    EXPECT_EQ(device.w, logical.w * 2);
    bool whole = false;
    for (auto &[id, b] : l.boxes) whole = whole || (b.x == 0 && b.y == 0 && b.w == 1180 && b.h == 772);
    EXPECT_TRUE(whole) << "no element covers the window's 1180 by 772 logical pixels";

    // Sharp text: the label of Browse, drawn at the device's pixels, goes
    // from its fill to full ink within about a pixel at each edge of a
    // stroke; a label drawn at half the pixels and stretched takes three.
    RoadBox browse;
    ASSERT_TRUE(road.find("InstallBrowse", &browse));
    std::vector<unsigned char> rgb;
    int shot_w = 0;
    ASSERT_TRUE(wait_until([&] { return road_label_ink(road, browse, &rgb, &shot_w); }, [] {}))
        << "the label is not drawn";
    double mid = 0, crossings = 0;
    for (int y = (int)(browse.y + browse.h * 0.35f); y < (int)(browse.y + browse.h * 0.65f); y++) {
        int from = -1; // the last side a pixel was on: 0 fill, 1 ink
        int between = 0;
        for (int x = (int)browse.x + 4; x < (int)(browse.x + browse.w) - 4; x++) {
            int v = rgb[((size_t)y * shot_w + x) * 3];
            int side = v < 70 ? 0 : v > 190 ? 1 : -1;
            if (side < 0) {
                between++;
                continue;
            }
            if (from >= 0 && side != from) {
                mid += between;
                crossings++;
            }
            from = side;
            between = 0;
        }
    }
    ASSERT_GT(crossings, 20) << "no strokes found in the label";
    // Measured: 0.8 at the device's pixels; 3.3 and more stretched from half.
    EXPECT_LT(mid / crossings, 1.6) << "the label's edges are soft: drawn at fewer pixels than the window has";
}

// High-DPI screens whose window at the desktop's scale would be larger than
// the screen (a 13-inch 1080p laptop at 168 dpi: scale 1.75): the window
// opens inside the screen, below a panel where the desktop has one, its
// layout at the size it got.
TEST_F(RoadTest, TheWindowOpensInsideAHighDpiScreen) {
    struct Case {
        const char *screen;
        int dpi, width, height;
        int panel; // the height of a panel at the screen's top
    };
    for (const Case &c : {Case{"1920x1080x24", 168, 1920, 1080, 0}, Case{"1930x1090x24", 192, 1930, 1090, 0},
                          Case{"1920x1080x24", 168, 1920, 1080, 48}}) {
        Road r;
        r.x.screen = c.screen;
        r.x.dpi = c.dpi;
        if (c.panel) {
            int area[4] = {0, c.panel, c.width, c.height - c.panel};
            std::copy(area, area + 4, r.work_area);
        }
        ASSERT_TRUE(r.start(ws.base)) << c.screen << ": the window did not appear; log:\n" << r.log();
        RoadBox box;
        ASSERT_TRUE(r.find("InstallSkip", &box)) << r.log();
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_TRUE(r.window_rect(&x, &y, &w, &h));
        EXPECT_GE(x, 0) << c.screen;
        EXPECT_GE(y, c.panel) << c.screen;
        EXPECT_LE(x + w, c.width) << c.screen << ": " << w << " wide at " << x;
        EXPECT_LE(y + h, c.height) << c.screen << ": " << h << " high at " << y;
        RoadLayout l = r.layout();
        bool whole = false;
        for (auto &[id, b] : l.boxes)
            whole = whole || (b.x == 0 && b.y == 0 && std::fabs(b.w * l.scale - (float)w) < l.scale &&
                              std::fabs(b.h * l.scale - (float)h) < l.scale);
        EXPECT_TRUE(whole) << c.screen << ": no element covers the window's " << w << " by " << h << " pixels";
    }
}

// A window moved right after it shows and then closed opens again where
// the user left it: here its screen's top-left corner, a move SDL drops
// when the window has not been moved before.
namespace {
size_t crash_records_under(const std::string &home) {
    std::error_code ec;
    size_t records = 0;
    for (auto &e : fs::recursive_directory_iterator(home + "/.local/share/jx/crashes", ec))
        if (e.path().extension() == ".jxcrash") records++;
    return records;
}

// Every thread of `pid` on core `cpu` at nice 19 (niceness is a thread's on
// Linux; threads it starts later take their starter's).
void confine_to_one_core_at_nice_19(pid_t pid, int cpu) {
    std::error_code ec;
    for (auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        pid_t tid = (pid_t)std::stoi(e.path().filename().string());
        pin_to_cpu(tid, cpu);
        setpriority(PRIO_PROCESS, (id_t)tid, 19);
    }
}
} // namespace

// Under a 2 s limit, the watchdog meets what is no hang of the hub's: an X
// server that stops answering while a frame is on its way to the window
// (a hover fading in, a caret blinking) or while nothing is drawn, a hub
// starved on one core at the lowest priority, the whole process stopped.
// Each time the hub goes on and draws again, with no record.
TEST_F(RoadTest, AStoppedDisplayServerOrAStarvedHubIsNoHang) {
    enum class Row { pointer_over_items, caret_blinks, nothing_drawn, starved, process_stopped };
    struct Case {
        const char *what;
        Row row;
    };
    const Case cases[] = {
        {"the X server stopped 6 s as the pointer moves over the rail", Row::pointer_over_items},
        {"the X server stopped 6 s as a caret blinks", Row::caret_blinks},
        {"the X server stopped 6 s with nothing drawn", Row::nothing_drawn},
        {"one core at nice 19 beside busy loops for 20 s", Row::starved},
        {"the whole process stopped 10 s", Row::process_stopped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Road r;
        ASSERT_TRUE(r.start(ws.base, {"JX_WATCHDOG_S=2"})) << "the window did not appear; log:\n" << r.log();
        ASSERT_TRUE(r.click("InstallSkip")) << r.log();
        RoadBox field, items[3];
        // From the Engine Versions page a first run ends on, to the Projects page.
        ASSERT_TRUE(r.click(road_idi("Nav", 0))) << r.log();
        ASSERT_TRUE(r.find("SearchField", &field)) << r.log();
        for (unsigned i = 0; i < 3; i++) {
            ASSERT_TRUE(r.find(road_idi("Nav", i), &items[i])) << r.log();
        }
        auto over_the_rail = [&] {
            for (const RoadBox &b : items) r.move_to(b.x + b.w / 2, b.y + b.h / 2);
        };
        if (c.row == Row::caret_blinks) {
            ASSERT_TRUE(r.click("SearchField")) << r.log();
        }
        // Signals go to these two alone: a pid of 0 or -1 would reach others.
        ASSERT_TRUE(r.running() && r.pid > 0 && r.x.pid > 0) << r.log();
        switch (c.row) {
        case Row::pointer_over_items:
        case Row::caret_blinks:
        case Row::nothing_drawn:
            if (c.row == Row::pointer_over_items) over_the_rail();
            kill(r.x.pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(6)); // the stop is the case itself
            kill(r.x.pid, SIGCONT);
            break;
        case Row::starved: {
            int cpu = sched_getcpu();
            BusyLoopsOnCore busy(cpu, 6);
            confine_to_one_core_at_nice_19(r.pid, cpu);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                over_the_rail();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            break;
        }
        case Row::process_stopped:
            kill(r.pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            kill(r.pid, SIGCONT);
            break;
        }
        // It draws again: the pointer over the rail brings new frames.
        size_t frames = r.frame_times().size();
        bool drew = wait_until([&] { return r.frame_times().size() > frames + 2 || !r.running(); },
                               [&] {
                                   over_the_rail();
                                   r.move_to(field.x + field.w / 2, field.y + field.h / 2);
                               });
        std::string log = r.log();
        EXPECT_TRUE(r.running()) << log;
        EXPECT_TRUE(drew) << log;
        EXPECT_EQ(log.find("lane watchdog"), std::string::npos) << log;
        EXPECT_EQ(crash_records_under(r.home_dir), 0u) << log;
        if (!r.running()) continue;
        EXPECT_TRUE(r.close_window());
        EXPECT_EQ(r.wait_exit(ROAD_WAIT_MS), 0) << r.log();
    }
}

TEST_F(RoadTest, AWindowMovedAndClosedReopensWhereItWasLeft) {
    road.x.screen = "1920x1080x24";
    ASSERT_TRUE(road.start(ws.base)) << "the window did not appear; log:\n" << road.log();
    ASSERT_TRUE(road.move_window(0, 0));
    RoadBox box;
    ASSERT_TRUE(road.find("InstallSkip", &box)) << road.log();
    ASSERT_TRUE(road.close_window());
    ASSERT_EQ(road.wait_exit(ROAD_WAIT_MS), 0) << road.log();
    Road again;
    again.home_dir = road.home.path;
    again.x.screen = "1920x1080x24";
    ASSERT_TRUE(again.start(ws.base)) << "the window did not appear; log:\n" << again.log();
    ASSERT_TRUE(again.find("InstallSkip", &box)) << again.log();
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(again.window_rect(&x, &y, &w, &h));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// "Restart to update" answers from the click (the button turns to its busy
// "Restarting…" in the old hub's frames), and from then until the updated
// hub's first page the window's place on the screen shows a picture (the
// last one of the old window, then the splash), never one flat colour; the
// screen is black where no window is, so a gap between the windows shows
// as one too.
TEST_F(RoadTest, RestartToUpdateShowsAPictureUntilTheUpdatedHubsPage) {
    WebService served;
    ASSERT_TRUE(served.start({"--jxbuild", hub_test::tool("jxbuild"), "--hub-exe", binary_dir() + "/tolvar-studio",
                              "--hub-exe-version", "1.0.0.002"}))
        << "the stand-in web service did not start";
    road.x.black_root = true;
    // A desktop always has other clients (the window manager, a panel); an
    // X server whose last client leaves resets and forgets every window.
    road.x_resources = "Xft.antialias:\t1\n";
    ASSERT_TRUE(road.start(served.base)) << "the window did not appear; log:\n" << road.log();
    ASSERT_TRUE(road.click("InstallSkip")) << road.log();
    RoadBox before;
    ASSERT_TRUE(road.find("UpdatePrimary", &before)) << "the update card did not rise; log:\n" << road.log();
    // The card's rise is over once the button stands still.
    ASSERT_TRUE(wait_until(
        [&] {
            RoadBox now;
            bool still = road.find("UpdatePrimary", &now) && now.y == before.y;
            before = now;
            return still;
        },
        [&] { (void)road.settle(5); }));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(road.window_rect(&x, &y, &w, &h));
    // The restart replaces the program in its process; the new program
    // begins a session log of its own, and lays out its own frames.
    auto sessions = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto &e : fs::recursive_directory_iterator(road.home.path, ec))
            n += e.path().extension() == ".log" && e.path().parent_path().filename() == "logs";
        return n;
    };
    size_t sessions_before = sessions();
    ASSERT_TRUE(road.click_without_waiting(road_id("UpdatePrimary")));
    bool changed = false, restarted = false;
    double flattest = 1;
    std::string flat_moments;
    auto clicked = std::chrono::steady_clock::now();
    auto page_shown = [&] {
        double variety = road.screen_variety(x, y, w, h);
        if (variety >= 0 && variety < 0.01) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
            flat_moments += std::to_string(ms.count()) + " ms" + (restarted ? " after the restart, " : ", ");
            if (variety < flattest)
                (void)!system(("xwd -silent -root -display " + road.x.name() + " | /usr/bin/convert xwd:- png:" +
                               binary_dir() + "/e2e/restart-flat.png 2>/dev/null")
                                  .c_str());
        }
        if (variety >= 0) flattest = std::min(flattest, variety);
        RoadLayout l = road.layout();
        if (!restarted) {
            // The old hub's last layout stays in the file until the new one
            // writes its own, well after its start.
            auto b = l.boxes.find(road_id("UpdatePrimary"));
            changed = changed || (b != l.boxes.end() && b->second.w != before.w);
            if (sessions() > sessions_before) {
                restarted = true;
                fs::remove(road.boxes_path);
            }
            return false;
        }
        return l.boxes.count(road_id("Rail")) != 0 && !l.boxes.count(road_id("Splash"));
    };
    auto session_logs = [&] {
        std::string all;
        std::error_code ec;
        for (auto &e : fs::recursive_directory_iterator(road.home.path, ec))
            if (e.path().extension() == ".log" && e.path().parent_path().filename() == "logs")
                all += "---- " + e.path().string() + "\n" + read_text(e.path().string());
        return all;
    };
    bool shown_page = wait_until(page_shown, [] {}, 120);
    ASSERT_TRUE(shown_page) << "the updated hub did not show its page (restarted " << restarted << ", changed "
                            << changed << "); logs:\n" << session_logs();
    EXPECT_TRUE(changed) << "the button did not show the restart before the old hub went";
    EXPECT_GE(flattest, 0.01) << "the window's place showed one flat colour at " << flat_moments
                              << "the first in build/e2e/restart-flat.png";
    EXPECT_TRUE(road.running()) << "the updated hub is the same process, replaced";
    EXPECT_NE(road.log().find("v1.0.1.000"), std::string::npos) << road.log();
    // The old window went once the updated hub's first frame showed; the
    // updated hub's goes with it.
    EXPECT_TRUE(wait_until([&] { return x_shown_windows_of(road.x.name(), road.pid) == 1; }, [] {}))
        << x_shown_windows_of(road.x.name(), road.pid) << " windows of the process show";
    pid_t pid = road.pid;
    kill(pid, SIGTERM);
    EXPECT_EQ(road.wait_exit(ROAD_WAIT_MS), 0) << road.log();
    EXPECT_TRUE(wait_until([&] { return x_shown_windows_of(road.x.name(), pid) == 0; }, [] {}))
        << x_shown_windows_of(road.x.name(), pid) << " windows of the ended process show";
}
