// What the one-copy tests share: starting the program against a data
// folder and watching it from outside (its output, the lock file, its
// windows), a listener on the hub's socket name, and a child run as another
// user. Every run a test started and left running ends with the test.
#pragma once
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/os_instance.h"
#include "support/test_util.h"
#include "program_util.h"

struct Hub {
    pid_t pid = -1;
    std::string out_path;
    std::string frames_path;
};

// The program, headless, with `data` as its per-user folder and a web
// service address where nothing listens; what it prints goes to a file, the
// time of each frame to another. `in_child` changes the child's
// surroundings just before the program starts.
// Every child a test started, so that one a failed assertion left running
// ends with its test.
inline std::vector<pid_t> &children_started() {
    static std::vector<pid_t> pids;
    return pids;
}

inline Hub start_hub(const std::string &data, const std::string &name, const std::string &display = "",
              const std::function<void()> &in_child = {}, const std::string &program_path = "") {
    Hub h;
    h.out_path = data + "/" + name + ".out";
    h.frames_path = data + "/" + name + ".frames";
    std::string program = program_path.empty() ? binary_dir() + "/tolvar-studio" : program_path;
    h.pid = fork();
    if (h.pid == 0) {
        program_child_setup(h.out_path, data, h.frames_path);
        if (in_child) in_child();
        exec_program(program, display);
    }
    children_started().push_back(h.pid);
    return h;
}

inline std::string text_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits (60 s at most) until `done` holds.
template <typename F> bool wait_for(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The hub has taken the data folder: the lock file names it.
inline bool holds_lock(const std::string &data, pid_t pid) {
    return text_of(data + "/jx/hub.lock") == std::to_string(pid) + "\n";
}

// Exit code of a program that ends on its own (-1 when it did not within 60 s).
inline int wait_exit(pid_t pid) {
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void kill_hard(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

inline bool has_started(const Hub &h) { return text_of(h.out_path).find("Starting with") != std::string::npos; }

inline std::string running_line(pid_t pid) {
    return "Tolvar Studio is already running (process " + std::to_string(pid) + ")\n";
}

inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file or folder made read-only as a read-only disk would make it: a
// read-only view mounted over itself, which binds root too. Where this
// test may not mount, its permission bits (which bind everyone else).
struct ReadOnly {
    std::string path;
    bool mounted = false;
    explicit ReadOnly(const std::string &p) : path(p) {
        if (mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted = true;
            if (mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return;
        }
        struct stat st = {};
        stat(p.c_str(), &st);
        chmod(p.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444);
    }
    ~ReadOnly() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        chmod(path.c_str(), 0755);
    }
};

// Still running (an ended child is left to be reaped).
inline bool alive(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A windowed hub has finished a frame: it is past its start, as a user sees it.
inline bool has_drawn(const Hub &h) { return !text_of(h.frames_path).empty(); }

// The hub started (a windowed one drew its first frame), or ended.
inline bool settled(const Hub &h, bool window = false) {
    return (has_started(h) && (!window || has_drawn(h))) || !alive(h.pid);
}

// Sends WM_DELETE_WINDOW to every top window of the display, as a window
// manager's close button does.
inline bool close_windows(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(d, root, &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; i++) {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = children[i];
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, children[i], False, NoEventMask, &e);
    }
    if (children) XFree(children);
    XFlush(d);
    XCloseDisplay(d);
    return count > 0;
}

// A listening socket on the name the hub of `folder` uses; -1 on failure.
inline int listen_on_hub_name(const std::string &folder) {
    char name[108];
    u32 n = os_instance_socket_name(folder.c_str(), name, sizeof name);
    if (n == 0) return -1;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name, n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, (sockaddr *)&addr, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline constexpr uid_t NOBODY = 65534;

// Runs `fn` in a forked child as the user nobody; the child's exit code is
// what `fn` returns (99 when it could not switch).
inline pid_t as_another_user(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            setresuid(NOBODY, NOBODY, NOBODY) != 0)
            _exit(99);
        _exit(fn());
    }
    children_started().push_back(pid);
    return pid;
}

struct EndLeftoverChildren : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override {
        end_children_left_running(children_started());
    }
};
inline const bool g_ends_leftovers = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndLeftoverChildren);
    return true;
}();
