#include "support/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

const char *test_window_manager_name(TestWindowManager wm) {
    static const char *names[] = {"openbox", "xfwm4", "twm"};
    return names[wm];
}

// A window manager manages windows once it redirects the root's children;
// one that names itself (openbox, xfwm4) is ready once the root names its
// check window.
static bool window_manager_running(const char *display, bool names_itself) {
    Display *d = XOpenDisplay(display);
    if (!d) return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    bool set = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               type == XA_WINDOW && count == 1 && data && *(Window *)data != 0;
    if (data) XFree(data);
    XWindowAttributes a = {};
    bool redirected =
        XGetWindowAttributes(d, DefaultRootWindow(d), &a) && (a.all_event_masks & SubstructureRedirectMask);
    XCloseDisplay(d);
    return names_itself ? set : redirected;
}

static const char *program_of(TestWindowManager wm) {
    static const char *programs[] = {"/usr/bin/openbox", "/usr/bin/xfwm4", "/usr/bin/twm"};
    return programs[wm];
}

// The window manager on `display` in a new process group, its output
// discarded; -1 when it cannot be started. xfwm4 reads its settings over
// D-Bus: it runs inside a session bus of its own, whose settings daemon
// joins its process group; its accessibility bridge, which would start
// daemons outside that group, is off. twm reads no configuration of the
// user's. What xfwm4's settings daemon writes goes to `settings`.
static pid_t spawn_window_manager(const char *display, TestWindowManager wm, const std::string &settings) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string v(*e);
        if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 &&
            (wm != TEST_WM_TWM || v.rfind("HOME=", 0) != 0))
            env.push_back(v);
    }
    env.push_back(std::string("DISPLAY=") + display);
    if (wm == TEST_WM_XFWM4) {
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("XDG_CONFIG_HOME=" + settings);
        env.push_back("XDG_CACHE_HOME=" + settings);
    }
    if (wm == TEST_WM_TWM) env.push_back("HOME=/nonexistent");
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    if (wm == TEST_WM_OPENBOX) args = {program_of(wm), "--sm-disable"};
    if (wm == TEST_WM_XFWM4)
        args = {"/usr/bin/dbus-run-session", "--", program_of(wm), "--compositor=off", "--sm-client-disable"};
    if (wm == TEST_WM_TWM) args = {program_of(wm)};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

static pid_t test_start_window_manager_in(const char *display, TestWindowManager wm, const std::string &settings);

// The folder each running window manager writes its settings to, by pid.
static std::mutex g_settings_lock;
static std::map<pid_t, std::string> g_settings;

pid_t test_start_window_manager(const char *display, TestWindowManager wm) {
    if (access(program_of(wm), X_OK) != 0) return -1;
    if (wm == TEST_WM_XFWM4 && access("/usr/bin/dbus-run-session", X_OK) != 0) return -1;
    std::string tmp = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string settings = tmp + "/jx-wm-XXXXXX";
    if (!mkdtemp(settings.data())) return -1;
    pid_t pid = test_start_window_manager_in(display, wm, settings);
    std::lock_guard<std::mutex> hold(g_settings_lock);
    if (pid > 0) g_settings[pid] = settings;
    std::error_code ignored;
    if (pid <= 0) std::filesystem::remove_all(settings, ignored);
    return pid;
}

static pid_t test_start_window_manager_in(const char *display, TestWindowManager wm, const std::string &settings) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t pid = spawn_window_manager(display, wm, settings);
    while (pid > 0) {
        if (window_manager_running(display, wm != TEST_WM_TWM)) return pid;
        if (std::chrono::steady_clock::now() > until) break;
        // An Xvfb whose last client just left resets, and turns away the
        // connections that come meanwhile: the window manager then ends at once.
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = spawn_window_manager(display, wm, settings);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_stop_window_manager(pid);
    return -1;
}

// The group's leader is waited for last: until then no other group can take
// its number, so the group's signals reach only what it started.
void test_stop_window_manager(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    siginfo_t info = {};
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::lock_guard<std::mutex> hold(g_settings_lock);
    auto it = g_settings.find(pid);
    if (it == g_settings.end()) return;
    std::error_code ignored;
    std::filesystem::remove_all(it->second, ignored);
    g_settings.erase(it);
}
