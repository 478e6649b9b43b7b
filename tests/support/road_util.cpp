/*
 * Runs the studio program as a child process, on an X server of the test's own or headless, and
 * works it from outside as a person would. Input goes in through xdotool and plain Xlib requests.
 * What the program did comes back through files in its home directory (element boxes with a frame
 * counter, frame times, a log) and through pictures of the window. Calls that act on elements poll
 * the box file, and use its frame counter to know that the program has moved on after an input.
 * Starting fills in the process id, environment and window that the later calls rely on.
 */
#include "support/road_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/ui/ui_system.h"

extern char **environ;
namespace fs = std::filesystem;

// The box file names elements by number, so names are turned into ids with the engine's own ui_id.
unsigned road_id(const char *name) { return ui_id(name).id; }
unsigned road_idi(const char *name, unsigned index) { return ui_idi(name, index).id; }

static void road_sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` every `step_ms` until it holds (true) or `ms` of wall-clock
// time have passed (false).
static bool road_poll(int ms, int step_ms, const std::function<bool()> &done) {
    // The condition is tested before the clock, so it runs at least once even with ms = 0, and
    // once more after the last sleep. The steady clock keeps changes of the system time out of the
    // wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        road_sleep(step_ms);
    }
    return true;
}

// Blocks until the command closes its output. The exit status is dropped and a failed popen gives
// an empty string, so callers judge by the text or the file produced.
static std::string road_run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The connection stays open in x.resources_client and is used again by later calls. Closing it
// could leave the server without clients, and a reset would take the root window's properties with
// it. The text replaces the earlier resources as a whole.
bool x_set_resources(XvfbServer &x, const std::string &text) {
    Display *d = (Display *)x.resources_client;
    // A server whose last client has just left resets, and takes no
    // connection for a moment.
    if (!d) road_poll(ROAD_WAIT_MS, 50, [&] { return (d = XOpenDisplay(x.name().c_str())) != nullptr; });
    if (!d) return false;
    x.resources_client = d;
    Atom property = XInternAtom(d, "RESOURCE_MANAGER", False);
    XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                    (const unsigned char *)text.data(), (int)text.size());
    // Waits until the server has stored the property, so a program started next reads the new
    // text.
    XSync(d, False);
    return true;
}

// Xlib's default handler ends the process on an error; returning from this one lets the failed
// call report it instead.
static int road_quiet_x_error(Display *, XErrorEvent *) { return 0; }

// A window that goes while the tree is walked answers with an error: it no
// longer shows.
static int road_shown_windows_of(Display *d, Window w, unsigned long pid, bool is_root,
                                 std::vector<unsigned long> *ids) {
    XWindowAttributes a;
    // IsViewable means that the window and its ancestors are all mapped, so nothing below a window
    // that fails this test can show and the whole branch is skipped. The root is only a starting
    // point and is not counted.
    if (!is_root && (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)) return 0;
    int found = 0;
    if (!is_root) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        int r = XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                                   &format, &count, &after, &data);
        // Xlib hands 32-bit items as longs.
        if (r == Success && type == XA_CARDINAL && format == 32 && count == 1 && data &&
            (unsigned long)(unsigned)((long *)data)[0] == pid) {
            // The walk goes on into the children of a match, so nested windows carrying the same
            // pid count separately.
            found++;
            if (ids) ids->push_back(w);
        }
        if (data) XFree(data);
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n; i++) found += road_shown_windows_of(d, children[i], pid, false, ids);
    if (children) XFree(children);
    return found;
}

// Returns -1 when the server cannot be reached, which differs from 0 for no shown window.
int x_shown_windows_of(const std::string &name, pid_t pid, std::vector<unsigned long> *ids) {
    Display *d = XOpenDisplay(name.c_str());
    if (!d) return -1;
    auto previous = XSetErrorHandler(road_quiet_x_error);
    // Other clients' requests wait during the grab, so windows neither come nor go by them while
    // the tree is walked.
    XGrabServer(d);
    int found = road_shown_windows_of(d, DefaultRootWindow(d), (unsigned long)pid, true, ids);
    XUngrabServer(d);
    // The error handler belongs to the whole process. Syncing before it is put back makes late
    // errors arrive at the quiet one.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return found;
}

bool x_set_work_area(XvfbServer &x, int left, int top, int width, int height) {
    // Any resource text will do here: the call is made for the lasting connection it opens. When
    // there is one already, the resources stay as they are.
    if (!x.resources_client && !x_set_resources(x, "Xft.antialias:\t1\n")) return false;
    Display *d = (Display *)x.resources_client;
    // Xlib takes 32-bit property items as an array of long, even where long has 64 bits.
    long area[4] = {left, top, width, height};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    (const unsigned char *)area, 4);
    XSync(d, False);
    return true;
}

Road::~Road() {
    // running() reaps a child that has ended by itself, so the signal goes only to one that still
    // runs, not to a process that has since been given the same pid. The waitpid then leaves no
    // zombie behind.
    if (pid > 0 && running()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Resources, work area and the before_spawn hook come before the program, so that they are in
// place when it starts. A work area without width is left unset. When the window is not found the
// child is still running, and the destructor ends it.
bool Road::start(const std::string &api_base, const std::vector<std::string> &extra_env) {
    if (!x.start()) return false;
    if (!x_resources.empty() && !x_set_resources(x, x_resources)) return false;
    if (work_area[2] > 0 && !x_set_work_area(x, work_area[0], work_area[1], work_area[2], work_area[3])) return false;
    if (before_spawn && !before_spawn(*this)) return false;
    if (!spawn(api_base, extra_env, false)) return false;
    return !wait_for_window || find_window();
}

// Leaves the X server alone: nothing is started on it and DISPLAY is passed empty.
bool Road::start_headless(const std::string &api_base, const std::vector<std::string> &extra_env) {
    return spawn(api_base, extra_env, true);
}

// This list is the child's whole environment, since spawn passes nothing else. With test_hooks off
// the paths for boxes and frame times are empty. The caller's entries are appended at the end,
// without removing an earlier one of the same name.
std::vector<std::string> Road::environment(const std::string &api_base, const std::vector<std::string> &extra_env,
                                          bool headless) {
    std::vector<std::string> out = {
        "HOME=" + home_dir,
        "DISPLAY=" + (headless ? std::string() : x.name()),
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "JX_API_BASE=" + api_base,
        "JX_ACCESS_TOKEN=tolvar-studio-development-token-0123456789abcdef0123456789abcdef",
        "JX_ACCOUNT_ID=00000000000000a1",
        "JX_LAYOUT_BOXES=" + (test_hooks ? boxes_path : std::string()),
        "JX_FRAME_TIMES=" + (test_hooks ? frames_path : std::string()),
        gpu_validation ? "JX_GPU_VALIDATION=1" : "JX_GPU_VALIDATION=0",
        "SDL_VIDEODRIVER=x11",
    };
    // Passed on only when set in the test's own environment; otherwise the child sees them as
    // absent, not as empty.
    for (const char *keep : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "LANG", "TMPDIR", "JX_TEST_FRAME_DELAY_MS", "JX_PRESENT",
                             "LP_NUM_THREADS"})
        if (getenv(keep)) out.push_back(std::string(keep) + "=" + getenv(keep));
    add_test_environment(&out);
    for (const std::string &e : extra_env) out.push_back(e);
    return out;
}

bool Road::spawn(const std::string &api_base, const std::vector<std::string> &extra_env, bool headless) {
    if (home_dir.empty()) home_dir = home.path;
    shots = binary_dir() + "/e2e";
    fs::create_directories(shots);
    boxes_path = home.join("boxes.txt");
    log_path = home.join("program.log");
    frames_path = home.join("frames.txt");
    std::string exe = home.join("tolvar-studio");
    std::error_code ec;
    // JX_ROAD_PROGRAM: another build of the hub to run (a benchmark's
    // earlier build, for figures before and after a change).
    const char *program = getenv("JX_ROAD_PROGRAM");
    // copy_file refuses to overwrite, so a Road that has already copied its program needs
    // program_in_place to spawn again. Without a copy ec stays clear and the file is expected at
    // exe.
    if (!program_in_place)
        fs::copy_file(program && *program ? std::string(program) : binary_dir() + "/tolvar-studio", exe, ec);
    if (ec) return false;
    // Kept in the member because start_again uses the same environment. envp points into these
    // strings, so they must not change before the spawn.
    env = environment(api_base, extra_env, headless);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe, arg1 = "--headless";
    char *argv[] = {arg0.data(), headless ? arg1.data() : nullptr, nullptr};

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open, so that standard error joins standard output in the log.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // Taken just before the spawn, so times measured from it include the creation of the process.
    // The system clock is used because other processes can read the same time.
    spawned_unix_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    int rc = posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    // After a failed spawn pid has no defined value; -1 makes running() and the destructor leave
    // it alone.
    if (rc != 0) pid = -1;
    return rc == 0;
}

// A child can be reaped only once, so its result is stored in exit_code, and a value of 0 or more
// means it is already done. An end by signal is stored as 128 plus its number: SIGKILL gives 137.
bool Road::running() {
    if (pid <= 0 || exit_code >= 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// When the time runs out the child is left running and exit_code is returned as it stands.
int Road::wait_exit(int ms) {
    road_poll(ms, 20, [&] { return !running(); });
    return exit_code;
}

// Runs the program a second time with the same home and environment, while pid still stands for
// the first. It needs an earlier spawn for the copied program and env. Output goes to a file of
// its own, so the first one's log is not cut off. Returns -1 when the run cannot start, ends by
// signal or outlasts the wait.
int Road::start_again(std::string *said) {
    std::string exe = home.join("tolvar-studio"), out = home.join("again.out");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t again = -1;
    int rc = posix_spawn(&again, exe.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return -1;
    int status = 0;
    bool ended = road_poll(ROAD_WAIT_MS, 20, [&] { return waitpid(again, &status, WNOHANG) == again; });
    // After the kill the waitpid may block, since the end is certain, and it reaps the process.
    if (!ended) {
        kill(again, SIGKILL);
        waitpid(again, &status, 0);
    }
    if (said) *said = read_file(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The arguments go through the shell as they are, so callers quote them. Errors are discarded, and
// a failed command shows as empty output.
std::string Road::xdotool(const std::string &args) {
    return road_run("DISPLAY=" + x.name() + " xdotool " + args + " 2>/dev/null");
}

bool Road::find_window() {
    road_poll(ROAD_WAIT_MS, 50, [&] {
        // Returning true only ends the polling, so that a program that quit early does not cost
        // the full wait; success is judged by window below.
        if (!running()) return true;
        std::string out = xdotool("search --onlyvisible --name 'Tolvar Studio'");
        // With several matches xdotool prints one id per line, and stoul takes the first.
        if (!out.empty()) window = std::stoul(out);
        return window != 0;
    });
    return window != 0;
}

RoadLayout Road::layout() {
    RoadLayout l;
    std::ifstream in(boxes_path);
    std::string word;
    // The file starts with "frame", the counter, one word that is skipped, and the scale; then
    // each element has its id in hexadecimal and four numbers. A missing or empty file gives a
    // default layout, which the pollers simply read again.
    if (!(in >> word) || word != "frame") return l;
    in >> l.frame >> word >> l.scale;
    std::string hex;
    RoadBox b;
    while (in >> hex >> b.x >> b.y >> b.w >> b.h) l.boxes[(unsigned)std::stoul(hex, nullptr, 16)] = b;
    return l;
}

// An element without width or height does not count as found. The box is scaled to window pixels,
// the unit move_to takes: x = 100 at scale 2 becomes 200. On failure *out is left untouched, and
// the wait stops early once the program has ended.
bool Road::find(unsigned id, RoadBox *out, int ms) {
    bool found = false;
    road_poll(ms, 25, [&] {
        RoadLayout l = layout();
        auto it = l.boxes.find(id);
        if (it != l.boxes.end() && it->second.w > 0 && it->second.h > 0) {
            RoadBox b = it->second;
            b.x *= l.scale;
            b.y *= l.scale;
            b.w *= l.scale;
            b.h *= l.scale;
            *out = b;
            found = true;
        }
        return found || !running();
    });
    return found;
}

bool Road::find(const char *name, RoadBox *out, int ms) { return find(road_id(name), out, ms); }

bool Road::gone(unsigned id, int ms) {
    return road_poll(ms, 25, [&] {
        RoadLayout l = layout();
        // The frame check keeps an unread layout from passing for one without the element. Unlike
        // in find, a box of zero size still counts as present.
        return l.frame && !l.boxes.count(id);
    });
}

// Counts from the frame shown at the call, so the input has to be sent first: at frame 40,
// settle(2) waits for frame 42 or later. It fails when the program ends before that.
bool Road::settle(int frames) {
    unsigned start = layout().frame;
    bool reached = false;
    road_poll(ROAD_WAIT_MS, 10, [&] {
        reached = layout().frame >= start + (unsigned)frames;
        return reached || !running();
    });
    return reached;
}

// Coordinates count from the window's own corner, and fractions are cut off.
void Road::move_to(float px, float py) {
    xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string((int)px) + " " +
            std::to_string((int)py));
}

void Road::scroll(int notches) {
    if (notches == 0) return;
    // X reports the wheel as buttons, 5 for down and 4 for up, so scroll(-3) is three clicks of
    // button 4. The call does not wait for a frame.
    xdotool("click --window " + std::to_string(window) + " --repeat " + std::to_string(notches < 0 ? -notches : notches) +
            " --delay 1 " + (notches > 0 ? "5" : "4"));
}

// The program sees the pointer over the element in one layout and the
// release in a later frame, as a person's click would arrive (the program
// itself never takes a press and its release in one frame).
bool Road::click(unsigned id, int ms) { return click_without_waiting(id, ms) && settle(2); }

// For clicks that may end the program: the wait that click adds afterwards would then fail.
bool Road::click_without_waiting(unsigned id, int ms) {
    RoadBox b;
    if (!find(id, &b, ms)) return false;
    // From one pixel aside, so the pointer is seen moving onto the element
    // even when it was already there: the program takes a press only on
    // what the pointer was brought to, or has rested over a while.
    move_to(b.x + b.w / 2 - 1, b.y + b.h / 2);
    // The element is looked up again because the layout may have changed while the pointer came
    // near.
    if (!settle(2) || !find(id, &b, ROAD_WAIT_MS)) return false;
    move_to(b.x + b.w / 2, b.y + b.h / 2);
    if (!settle(1)) return false;
    xdotool("mousedown 1");
    // Puts press and release in different frames.
    if (!settle(1)) return false;
    xdotool("mouseup 1");
    return true;
}

bool Road::click(const char *name, int ms) { return click(road_id(name), ms); }

bool Road::type(const std::string &text) {
    std::string quoted = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // closed, escaped and opened again: it's becomes 'it'\''s'. The keys go to whichever window
    // has the focus.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    xdotool("type --delay 30 " + quoted);
    return settle(2);
}

bool Road::key(const char *keysym) {
    xdotool(std::string("key ") + keysym);
    return settle(2);
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, so use wait_exit to see whether it ended.
bool Road::close_window() {
    Display *d = XOpenDisplay(x.name().c_str());
    if (!d) return false;
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    // A window that is gone (the program ended) must fail the call, not end
    // the test through Xlib's default handler, which exits and leaves the
    // test's servers running.
    auto previous = XSetErrorHandler(road_quiet_x_error);
    Status ok = XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return ok != 0;
}

// The picture is kept under its name in the shots directory, where pixel() reads it; take it
// before asking for its pixels.
bool Road::screenshot(const char *name) {
    std::string png = shots + "/" + name + ".png";
    road_run("xwd -silent -display " + x.name() + " -id " + std::to_string(window) + " | convert xwd:- png:" + png +
             " 2>/dev/null");
    return fs::exists(png) && fs::file_size(png) > 0;
}

int Road::pixel(const char *name, float px, float py) {
    std::string png = shots + "/" + name + ".png";
    // ImageMagick gives each channel as 0 to 1; adding 0.5 before the cut to an integer rounds it.
    // The result is packed as 0xRRGGBB, so orange (255, 128, 0) gives 0xFF8000 and no colour can
    // equal the -1 of a failure.
    std::string out = road_run("convert " + png + " -format '%[fx:int(255*p{" + std::to_string((int)px) + "," +
                               std::to_string((int)py) + "}.r+0.5)] %[fx:int(255*p{" + std::to_string((int)px) +
                               "," + std::to_string((int)py) + "}.g+0.5)] %[fx:int(255*p{" +
                               std::to_string((int)px) + "," + std::to_string((int)py) +
                               "}.b+0.5)]' info: 2>/dev/null");
    std::istringstream in(out);
    int r, g, b;
    if (!(in >> r >> g >> b)) return -1;
    return (r << 16) | (g << 8) | b;
}

// Straight to the server, as a window manager's own requests would go.
static bool road_window_request(const std::string &display, const std::function<void(Display *)> &request) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    request(d);
    // Waits for the server to process the request. True says that it was delivered, not that the
    // program has reacted yet.
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool Road::unmap_window() {
    return window && road_window_request(x.name(), [&](Display *d) { XUnmapWindow(d, (Window)window); });
}

bool Road::resize_window(int width, int height) {
    return window && road_window_request(x.name(), [&](Display *d) {
               XResizeWindow(d, (Window)window, (unsigned)width, (unsigned)height);
           });
}

bool Road::window_mapped() {
    Display *d = XOpenDisplay(x.name().c_str());
    if (!d) return false;
    XWindowAttributes a = {};
    // Viewable is stricter than mapped: the window's ancestors have to be mapped too.
    bool mapped = window && XGetWindowAttributes(d, (Window)window, &a) != 0 && a.map_state == IsViewable;
    XCloseDisplay(d);
    return mapped;
}

bool Road::move_window(int x_at, int y_at) {
    return window && road_window_request(x.name(), [&](Display *d) { XMoveWindow(d, (Window)window, x_at, y_at); });
}

bool Road::window_rect(int *x_at, int *y_at, int *width, int *height) {
    Display *d = XOpenDisplay(x.name().c_str());
    if (!d) return false;
    XWindowAttributes a = {};
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame, so the corner is translated to the root window.
    bool ok = window && XGetWindowAttributes(d, (Window)window, &a) != 0 &&
              XTranslateCoordinates(d, (Window)window, DefaultRootWindow(d), 0, 0, x_at, y_at, &child);
    XCloseDisplay(d);
    *width = a.width;
    *height = a.height;
    return ok;
}

// The share of sampled pixels that do not have the commonest colour: 0 for a single flat colour.
// Every fourth pixel of every fourth row is read, so a 100x100 area gives 625 samples, and 500 of
// one colour make 0.2. The area must lie within the screen. Without a connection, image or sample
// the result is -1.
double Road::screen_variety(int x_at, int y_at, int width, int height) {
    Display *d = XOpenDisplay(x.name().c_str());
    if (!d) return -1;
    XImage *image = XGetImage(d, DefaultRootWindow(d), x_at, y_at, (unsigned)width, (unsigned)height, AllPlanes,
                              ZPixmap);
    double variety = -1;
    if (image) {
        std::map<unsigned long, size_t> counts;
        size_t total = 0, most = 0;
        for (int row = 0; row < height; row += 4)
            for (int column = 0; column < width; column += 4) {
                most = std::max(most, ++counts[XGetPixel(image, column, row)]);
                total++;
            }
        variety = total ? 1.0 - (double)most / (double)total : -1;
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return variety;
}

// Without a connection the outputs stay untouched; with one but no readable window they become 0.
bool Road::window_size(int *width, int *height) {
    Display *d = XOpenDisplay(x.name().c_str());
    if (!d) return false;
    XWindowAttributes a = {};
    bool ok = window && XGetWindowAttributes(d, (Window)window, &a) != 0;
    XCloseDisplay(d);
    *width = a.width;
    *height = a.height;
    return ok;
}

std::string Road::log() { return read_file(log_path); }

// Counts direct children only, and leaves out zombies, which have ended but are not yet reaped.
int Road::children() {
    int n = 0;
    std::error_code ec;
    for (auto &e : fs::directory_iterator("/proc", ec)) {
        std::string text = read_file(e.path().string() + "/stat");
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are read after the last one: "812 (a) b) S 700" gives state S and parent 700.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        if (in >> state >> ppid && ppid == pid && state != "Z") n++;
    }
    return n;
}

// The times are in microseconds, and the file is filled only when the program was started with
// test_hooks on.
std::vector<unsigned> Road::frame_times() {
    std::vector<unsigned> out;
    std::ifstream in(frames_path);
    unsigned us;
    while (in >> us) out.push_back(us);
    return out;
}

// Takes its own copy because it sorts the times.
void road_print_frame_times(const char *title, std::vector<unsigned> us) {
    if (us.empty()) {
        printf("%s: no frames\n", title);
        return;
    }
    std::sort(us.begin(), us.end());
    // The index is the share of the count, cut to an integer and kept within the list: for 200
    // frames the median is entry 100 and p99 entry 198.
    auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)us.size()))] / 1000.0; };
    printf("%s: %zu frames, median %.2f ms, p90 %.2f ms, p99 %.2f ms, longest %.2f ms\n", title, us.size(), at(0.5),
           at(0.9), at(0.99), us.back() / 1000.0);
    // Each printed line counts only the frames between the previous edge and its own, not all
    // below it: 1500 us falls under "< 2.0 ms", exactly 2000 us under the next. The largest
    // unsigned value closes the list as an open-ended last group. Since the times are sorted, one
    // pass is enough.
    const unsigned edges[] = {1000, 2000, 4000, 8000, 16000, 33000, 100000, ~0u};
    size_t from = 0;
    unsigned low = 0;
    for (unsigned edge : edges) {
        size_t to = from;
        while (to < us.size() && us[to] < edge) to++;
        if (edge == ~0u) printf("  >= %5.1f ms  %6zu\n", low / 1000.0, to - from);
        else printf("  < %6.1f ms  %6zu\n", edge / 1000.0, to - from);
        from = to;
        low = edge;
    }
}
