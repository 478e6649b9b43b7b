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

// The root window names the window manager's check window once it manages
// windows.
static bool window_manager_running(const char *display) {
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
    XCloseDisplay(d);
    return set;
}

// A new openbox on `display`, its output discarded; -1 when it cannot be started.
static pid_t spawn_openbox(const char *display) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    env.push_back(std::string("DISPLAY=") + display);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char program[] = "/usr/bin/openbox", no_session[] = "--sm-disable";
    char *argv[] = {program, no_session, nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

pid_t test_start_window_manager(const char *display) {
    if (access("/usr/bin/openbox", X_OK) != 0) return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t pid = spawn_openbox(display);
    while (pid > 0) {
        if (window_manager_running(display)) return pid;
        if (std::chrono::steady_clock::now() > until) break;
        // An Xvfb whose last client just left resets, and turns away the
        // connections that come meanwhile: openbox then ends at once.
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) pid = spawn_openbox(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    test_stop_window_manager(pid);
    return -1;
}

void test_stop_window_manager(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
