#include "support/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// How long a loaded machine may take to start the window manager.
constexpr auto WINDOW_MANAGER_WAIT = std::chrono::seconds(60);

// The root window names the window manager's check window, and that window
// names itself: a manager that left one behind on its way out is not taken
// for one that runs.
bool manages(Display *d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto named = [&](Window on, Window *out) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        bool found = XGetWindowProperty(d, on, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                         Success &&
                     type == XA_WINDOW && format == 32 && count == 1 && data;
        if (found) *out = (Window)((unsigned long *)data)[0];
        if (data) XFree(data);
        return found;
    };
    Window window = 0, self = 0;
    return named(DefaultRootWindow(d), &window) && named(window, &self) && self == window;
}

int quiet_error(Display *, XErrorEvent *) { return 0; }

bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

pid_t test_start_window_manager(const char *display) {
    if (access("/usr/bin/openbox", X_OK) != 0) return -1;
    std::vector<std::string> env = {std::string("DISPLAY=") + display};
    for (char **e = environ; *e; e++)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = "openbox", no_session[] = "--sm-disable";
    char *argv[] = {program, no_session, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, "/usr/bin/openbox", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    Display *d = XOpenDisplay(display);
    auto previous = XSetErrorHandler(quiet_error);
    bool up = false, gone = false;
    auto until = std::chrono::steady_clock::now() + WINDOW_MANAGER_WAIT;
    while (d && std::chrono::steady_clock::now() < until) {
        if ((up = manages(d)) || (gone = exited(pid))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XSetErrorHandler(previous);
    if (d) XCloseDisplay(d);
    if (up) return pid;
    if (!gone) test_stop_window_manager(pid);
    return -1;
}

void test_stop_window_manager(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + WINDOW_MANAGER_WAIT;
    while (!exited(pid)) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
