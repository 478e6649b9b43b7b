// One hub per data folder: the program started twice against one data
// folder runs once; the second start names the first and ends with 0, and
// a first one that was killed outright leaves nothing that stops the next.
// Nothing done to the lock file, before or while the first runs, lets a
// second run beside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

struct Hub {
    pid_t pid = -1;
    std::string out_path;
};

// The program, headless, with `data` as its per-user folder and a web
// service address where nothing listens; what it prints goes to a file.
Hub start_hub(const std::string &data, const std::string &name, const std::string &display = "") {
    Hub h;
    h.out_path = data + "/" + name + ".out";
    std::string program = binary_dir() + "/tolvar-studio";
    h.pid = fork();
    if (h.pid == 0) {
        int fd = open(h.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LOCALAPPDATA", data.c_str(), 1);
        setenv("HOME", data.c_str(), 1);
        setenv("JX_API_BASE", "http://127.0.0.1:9", 1);
        unsetenv("JX_ACCESS_TOKEN");
        if (!display.empty()) {
            setenv("DISPLAY", display.c_str(), 1);
            execl(program.c_str(), program.c_str(), (char *)nullptr);
        }
        execl(program.c_str(), program.c_str(), "--headless", (char *)nullptr);
        _exit(127);
    }
    return h;
}

std::string text_of(const std::string &path) {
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
bool holds_lock(const std::string &data, pid_t pid) {
    return text_of(data + "/jx/hub.lock") == std::to_string(pid) + "\n";
}

// Exit code of a program that ends on its own (-1 when it did not within 60 s).
int wait_exit(pid_t pid) {
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void kill_hard(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool has_started(const Hub &h) { return text_of(h.out_path).find("Starting with") != std::string::npos; }

std::string running_line(pid_t pid) {
    return "Tolvar Studio is already running (process " + std::to_string(pid) + ")\n";
}

void write_text(const std::string &path, const std::string &text) {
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

} // namespace

TEST(OneInstance, ASecondStartNamesTheFirstAndTheLockDiesWithIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    ASSERT_EQ(access((binary_dir() + "/tolvar-studio").c_str(), X_OK), 0) << "build the program first";
    TempDir data;
    Hub first = start_hub(data.path, "first");
    // The engine's first line: the start is past the point where it takes the folder.
    ASSERT_TRUE(wait_for([&] { return text_of(first.out_path).find("Starting with") != std::string::npos; }))
        << text_of(first.out_path);
    EXPECT_TRUE(holds_lock(data.path, first.pid));

    Hub second = start_hub(data.path, "second");
    EXPECT_EQ(wait_exit(second.pid), 0) << text_of(second.out_path);
    std::string said = text_of(second.out_path);
    EXPECT_EQ(said, "Tolvar Studio is already running (process " + std::to_string(first.pid) + ")\n");

    // A crash ends the first without a word: the kernel drops its lock.
    kill_hard(first.pid);
    Hub third = start_hub(data.path, "third");
    bool took = wait_for([&] { return holds_lock(data.path, third.pid); });
    std::string third_said = text_of(third.out_path);
    kill_hard(third.pid);
    EXPECT_TRUE(took) << third_said;
    EXPECT_EQ(third_said.find("already running"), std::string::npos) << third_said;
}

// What a user or another program may do to "hub.lock": before the first
// start (it is then never a lock the first can take) or while it runs.
TEST(OneInstance, NothingDoneToTheLockFileLetsASecondRunBesideTheFirst) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    ASSERT_EQ(access((binary_dir() + "/tolvar-studio").c_str(), X_OK), 0) << "build the program first";
    struct Case {
        const char *name;
        std::function<void(const std::string &jx)> before;
        std::function<void(const std::string &jx)> while_running;
    };
    std::unique_ptr<ReadOnly> read_only;
    auto nothing = [](const std::string &) {};
    const Case cases[] = {
        {"deleted", nothing, [](const std::string &jx) { ASSERT_EQ(unlink((jx + "/hub.lock").c_str()), 0); }},
        {"replaced", nothing,
         [](const std::string &jx) {
             write_text(jx + "/hub.lock.new", "1\n");
             ASSERT_EQ(rename((jx + "/hub.lock.new").c_str(), (jx + "/hub.lock").c_str()), 0);
         }},
        {"a link",
         [](const std::string &jx) {
             write_text(jx + "/../elsewhere.txt", "keep\n");
             ASSERT_EQ(symlink("../elsewhere.txt", (jx + "/hub.lock").c_str()), 0);
         },
         nothing},
        {"a folder", [](const std::string &jx) { ASSERT_EQ(mkdir((jx + "/hub.lock").c_str(), 0755), 0); }, nothing},
        {"read-only",
         [&](const std::string &jx) {
             write_text(jx + "/hub.lock", "");
             read_only = std::make_unique<ReadOnly>(jx + "/hub.lock");
         },
         nothing},
        {"missing in a read-only data folder", [&](const std::string &jx) { read_only = std::make_unique<ReadOnly>(jx); },
         nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        std::string jx = data.path + "/jx";
        ASSERT_EQ(mkdir(jx.c_str(), 0755), 0);
        c.before(jx);
        // The outputs go beside the data folder, which may be read-only.
        Hub first = start_hub(data.path, "first");
        ASSERT_TRUE(wait_for([&] { return has_started(first); })) << text_of(first.out_path);
        c.while_running(jx);

        Hub second = start_hub(data.path, "second");
        int second_exit = wait_exit(second.pid);
        bool first_runs = waitpid(first.pid, nullptr, WNOHANG) == 0;
        kill_hard(first.pid);
        read_only.reset();
        EXPECT_EQ(second_exit, 0) << text_of(second.out_path);
        EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
        EXPECT_TRUE(first_runs) << text_of(first.out_path);
        if (std::string(c.name) == "a link") {
            EXPECT_EQ(text_of(data.path + "/elsewhere.txt"), "keep\n");
        }
    }
}

// Starts at the same moment: exactly one runs, and every other names it,
// ends with 0 and has asked it to come to the front.
TEST(OneInstance, StartsAtOnceLeaveOneRunningThatTheOthersName) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    ASSERT_EQ(access((binary_dir() + "/tolvar-studio").c_str(), X_OK), 0) << "build the program first";
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        TempDir data;
        std::vector<Hub> hubs;
        for (int i = 0; i < count; i++) hubs.push_back(start_hub(data.path, "hub" + std::to_string(i)));
        std::vector<int> exits(count, -2);
        auto ended = [&] {
            int n = 0;
            for (int i = 0; i < count; i++) {
                int status = 0;
                if (exits[i] == -2 && waitpid(hubs[i].pid, &status, WNOHANG) == hubs[i].pid)
                    exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                n += exits[i] != -2;
            }
            return n;
        };
        bool settled = wait_for([&] { return ended() >= count - 1; });
        int runner = -1;
        for (int i = 0; i < count; i++)
            if (exits[i] == -2) runner = i;
        bool asked = runner >= 0 && wait_for([&] {
            return text_of(hubs[runner].out_path).find("another start asked for the window") != std::string::npos;
        });
        ended();
        for (int i = 0; i < count; i++)
            if (exits[i] == -2) kill_hard(hubs[i].pid);
        ASSERT_TRUE(settled);
        ASSERT_GE(runner, 0) << "none runs";
        for (int i = 0; i < count; i++) {
            if (i == runner) continue;
            EXPECT_EQ(exits[i], 0) << text_of(hubs[i].out_path);
            EXPECT_EQ(text_of(hubs[i].out_path), running_line(hubs[runner].pid));
        }
        EXPECT_TRUE(asked) << text_of(hubs[runner].out_path);
    }
}

// With a window, the second start's request reaches the first's frame loop,
// which brings its window to the front; the window stays.
TEST(OneInstance, ASecondStartBringsTheFirstWindowForward) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    XvfbServer x;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(x_display_wait(x.name()));
    TempDir data;
    Hub first = start_hub(data.path, "first", x.name());
    bool started = wait_for([&] {
        std::string out = text_of(first.out_path);
        return has_started(first) || out.find("no GPU device available") != std::string::npos ||
               waitpid(first.pid, nullptr, WNOHANG) == first.pid;
    });
    if (text_of(first.out_path).find("no GPU device available") != std::string::npos) {
        kill_hard(first.pid);
        GTEST_SKIP() << "no Vulkan device";
    }
    ASSERT_TRUE(started && has_started(first)) << text_of(first.out_path);

    Hub second = start_hub(data.path, "second", x.name());
    int second_exit = wait_exit(second.pid);
    bool asked = wait_for([&] {
        return text_of(first.out_path).find("another start asked for the window; bringing it to the front") !=
               std::string::npos;
    });
    bool first_runs = waitpid(first.pid, nullptr, WNOHANG) == 0;
    kill_hard(first.pid);
    EXPECT_EQ(second_exit, 0) << text_of(second.out_path);
    EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
    EXPECT_TRUE(asked) << text_of(first.out_path);
    EXPECT_TRUE(first_runs) << text_of(first.out_path);
}
