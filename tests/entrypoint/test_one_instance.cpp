// One hub per data folder: the program started twice against one data
// folder runs once; the second start names the first and ends with 0, and
// a first one that was killed outright leaves nothing that stops the next.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_util.h"

namespace {

struct Hub {
    pid_t pid = -1;
    std::string out_path;
};

// The program, headless, with `data` as its per-user folder and a web
// service address where nothing listens; what it prints goes to a file.
Hub start_hub(const std::string &data, const std::string &name) {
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
