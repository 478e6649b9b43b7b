// "Restart to update" replaces the program in its own process. The window
// the old program showed stays until the updated program has shown its
// first frame, and then goes: from then on one window of the process shows,
// and none once it ends, with or without a window manager, on both ways a
// frame reaches the window. An update that does not start (its program file
// cannot be run, or ends at once) leaves no window behind it either. A kept
// window goes whatever close-down mode its connection to the X server had.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/window_manager.h"
#include "program_util.h"

extern char **environ;

namespace {

constexpr double WAIT_S = 120;

const char CLOSED_LINE[] = "the window the program showed before it restarted is closed";

// The program runs in a process group of its own, and whatever is left of
// the group goes with it when a case ends, passed or failed: a fork of the
// program (libdbus's, which can hang before its exec) outlives a program
// that is killed alone. Its end is only looked at, never reaped, until the
// destructor has killed the group: while unreaped its id, the group's, can
// belong to no other process.
struct Program {
    pid_t pid = -1;
    int exit_code = -1;
    std::string out_path;

    ~Program() {
        if (pid <= 0) return;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool running() {
        if (pid <= 0 || exit_code >= 0) return false;
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return true;
        exit_code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return false;
    }
    std::string said() { return read_file(out_path); }
    // Ends it as the desktop's logout does; whether it ended.
    bool stop() {
        if (running()) kill(pid, SIGTERM);
        return wait_until([&] { return !running(); }, [] {}, WAIT_S);
    }
};

// The program's environment: its own home, the display, no web service.
std::vector<std::string> program_environment(const std::string &home, const std::string &display, bool swapchain) {
    std::vector<std::string> env = {
        "HOME=" + home,
        "LOCALAPPDATA=" + home,
        "DISPLAY=" + display,
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "JX_API_BASE=http://127.0.0.1:9",
        "SDL_VIDEODRIVER=x11",
    };
    if (swapchain) env.push_back("JX_PRESENT=swapchain");
    for (const char *keep : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "LANG", "TMPDIR", "LP_NUM_THREADS"})
        if (getenv(keep)) env.push_back(std::string(keep) + "=" + getenv(keep));
    add_test_environment(&env);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

bool spawn_program(Program *p, const std::string &exe, std::vector<std::string> env, const std::string &out_path) {
    p->out_path = out_path;
    std::vector<char *> envp = pointers(env);
    std::string arg0 = exe;
    char *argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&p->pid, exe.c_str(), &files, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) p->pid = -1;
    return rc == 0;
}

// A case's window manager, stopped however the case ends.
struct WindowManager {
    pid_t pid = -1;
    ~WindowManager() { test_stop_window_manager(pid); }
};

// An X server with a client that stays: a desktop always has one, and a
// server whose last client leaves resets and forgets every window.
bool start_desktop(XvfbServer &x) { return x.start() && x_set_resources(x, "Xft.antialias:\t1\n"); }

std::string windows_text(const std::string &display, pid_t pid) {
    std::vector<unsigned long> ids;
    int n = x_shown_windows_of(display, pid, &ids);
    std::string text = std::to_string(n) + " window(s):";
    for (unsigned long id : ids) text += " " + std::to_string(id);
    return text;
}

bool shows_windows(const std::string &display, pid_t pid, int count) {
    return wait_until([&] { return x_shown_windows_of(display, pid) == count; }, [] {}, WAIT_S);
}

} // namespace

TEST(RestartWindow, ARestartToUpdateLeavesOneWindowAndNoneOnceTheProgramEnds) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        bool swapchain;
        bool window_manager;
    };
    const Case cases[] = {
        {"frames put into the window, no window manager", false, false},
        {"frames presented through the swapchain, no window manager", true, false},
        {"frames put into the window, under openbox", false, true},
        {"frames presented through the swapchain, under openbox", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        ASSERT_TRUE(start_desktop(x));
        WindowManager manager;
        if (c.window_manager) {
            manager.pid = test_start_window_manager(x.name().c_str());
            ASSERT_GT(manager.pid, 0) << "openbox did not start (scripts/install-deps.sh installs it)";
        }
        TempDir home;
        std::string exe = stage_update(home.join("app"));
        ASSERT_FALSE(exe.empty()) << "the program carries no version text to relabel";
        Program p;
        ASSERT_TRUE(spawn_program(&p, exe, program_environment(home.path, x.name(), c.swapchain), home.join("out")));
        bool closed = wait_until(
            [&] { return p.said().find(CLOSED_LINE) != std::string::npos || !p.running(); }, [] {}, WAIT_S);
        ASSERT_TRUE(closed && p.running()) << p.said();
        EXPECT_NE(p.said().find("Tolvar Studio v1.0.1.000"), std::string::npos) << p.said();
        EXPECT_TRUE(shows_windows(x.name(), p.pid, 1)) << windows_text(x.name(), p.pid) << "\n" << p.said();
        pid_t pid = p.pid;
        ASSERT_TRUE(p.stop());
        EXPECT_TRUE(shows_windows(x.name(), pid, 0)) << windows_text(x.name(), pid);
    }
}

// The update is in place but does not run: its file is no program (the
// exec fails and the old program goes on in its window), or a program that
// ends at once (the process ends before any window of the update shows).
TEST(RestartWindow, AnUpdateThatDoesNotStartLeavesNoWindowWithoutItsProcess) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        const char *payload;
        bool goes_on;
    };
    const Case cases[] = {
        {"the update cannot be run", "not a program\n", true},
        {"the update ends at once", "#!/bin/sh\nexit 3\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        ASSERT_TRUE(start_desktop(x));
        TempDir home;
        std::string exe = stage_update(home.join("app"), c.payload);
        ASSERT_FALSE(exe.empty());
        Program p;
        ASSERT_TRUE(spawn_program(&p, exe, program_environment(home.path, x.name(), false), home.join("out")));
        pid_t pid = p.pid;
        if (c.goes_on) {
            bool failed = wait_until(
                [&] { return p.said().find("failed to relaunch") != std::string::npos || !p.running(); }, [] {},
                WAIT_S);
            ASSERT_TRUE(failed && p.running()) << p.said();
            EXPECT_TRUE(shows_windows(x.name(), pid, 1)) << windows_text(x.name(), pid);
            ASSERT_TRUE(p.stop());
        } else {
            ASSERT_TRUE(wait_until([&] { return !p.running(); }, [] {}, WAIT_S)) << p.said();
            EXPECT_EQ(p.exit_code, 3) << p.said();
        }
        EXPECT_TRUE(shows_windows(x.name(), pid, 0)) << windows_text(x.name(), pid);
    }
}

namespace {

int quiet_x_error(Display *, XErrorEvent *) { return 0; }

bool window_exists(const std::string &display, Window w) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) return true;
    auto previous = XSetErrorHandler(quiet_x_error);
    XWindowAttributes a;
    bool exists = XGetWindowAttributes(d, w, &a) != 0;
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return exists;
}

} // namespace

// A window kept by an earlier program of the process, as a restart names it
// to the program (its id, its mark and, where its connection is still open,
// that connection's descriptor): it goes once the program's own window has
// shown its first frame, whatever its connection's close-down mode kept.
// The mark's low half has its top bit set, which Xlib reads back as a
// negative number.
TEST(RestartWindow, AKeptWindowGoesWhateverItsCloseDownModeKeeps) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        int mode;
        bool connection_open;
    };
    const Case cases[] = {
        {"RetainPermanent, its connection closed", RetainPermanent, false},
        {"RetainTemporary, its connection closed", RetainTemporary, false},
        {"RetainTemporary, its connection open in the program", RetainTemporary, true},
        {"DestroyAll, its connection open in the program", DestroyAll, true},
    };
    const unsigned long long token = 0x9ABCF2345679ull;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer x;
        ASSERT_TRUE(start_desktop(x));
        TempDir home;
        Display *d = XOpenDisplay(x.name().c_str());
        ASSERT_NE(d, nullptr);
        Window kept = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 320, 200, 0, 0, 0x336699);
        unsigned long halves[2] = {(unsigned long)(token & 0xFFFFFFFFu), (unsigned long)(token >> 32)};
        XChangeProperty(d, kept, XInternAtom(d, "_JX_KEPT_WINDOW", False), XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char *)halves, 2);
        XMapWindow(d, kept);
        XSetCloseDownMode(d, c.mode);
        XSync(d, False);
        int connection = ConnectionNumber(d);
        if (c.connection_open) fcntl(connection, F_SETFD, 0);
        std::string named = std::to_string(kept) + ":" + std::to_string(token);
        if (c.connection_open) named += ":" + std::to_string(connection);
        std::vector<std::string> env = program_environment(home.path, x.name(), false);
        env.push_back("JX_RESTART_WINDOW=" + named);
        std::vector<char *> envp = pointers(env);
        std::string exe = binary_dir() + "/tolvar-studio", out = home.join("out");
        char *argv[] = {exe.data(), nullptr};
        // The window carries the program's process id, known once it is
        // forked: the child waits for it, and does nothing but exec.
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
        Program p;
        p.out_path = out;
        p.pid = fork();
        if (p.pid == 0) {
            setpgid(0, 0);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(126);
            dup2(out_fd, 1);
            dup2(out_fd, 2);
            execve(exe.c_str(), argv, envp.data());
            _exit(127);
        }
        ASSERT_GT(p.pid, 0);
        setpgid(p.pid, p.pid); // whichever of the two comes first
        close(out_fd);
        unsigned long pid = (unsigned long)p.pid;
        XChangeProperty(d, kept, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        (const unsigned char *)&pid, 1);
        XSync(d, False);
        // Xlib's close shuts the connection down for the program too: where
        // the program holds it, only this process's descriptor is closed, and
        // the connection's memory stays with the test program (held in a plain
        // array, which no destructor empties before the leak check runs).
        static Display *handed_to_the_program[16];
        static size_t handed = 0;
        if (c.connection_open) {
            close(connection);
            if (handed < std::size(handed_to_the_program)) handed_to_the_program[handed++] = d;
        } else {
            XCloseDisplay(d);
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[0]);
        close(go[1]);
        bool closed = wait_until(
            [&] { return p.said().find(CLOSED_LINE) != std::string::npos || !p.running(); }, [] {}, WAIT_S);
        ASSERT_TRUE(closed && p.running()) << p.said();
        EXPECT_TRUE(wait_until([&] { return !window_exists(x.name(), kept); }, [] {}, WAIT_S));
        EXPECT_TRUE(shows_windows(x.name(), p.pid, 1)) << windows_text(x.name(), p.pid);
        pid_t program = p.pid;
        ASSERT_TRUE(p.stop());
        EXPECT_TRUE(shows_windows(x.name(), program, 0)) << windows_text(x.name(), program);
    }
}
