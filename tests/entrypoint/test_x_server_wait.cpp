// The windowed start and an X server that turns its first connections
// away: the start waits for it and runs. (A start that reaches no server at
// all is the engine host's test.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/test_util.h"

namespace {

// The program with a window on `display` (unset when empty), `home` as its
// per-user folder; what it prints goes to `out`.
pid_t start_windowed(const std::string &home, const std::string &display, const std::string &out) {
    std::string program = binary_dir() + "/tolvar-studio";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LOCALAPPDATA", home.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("JX_API_BASE", "http://127.0.0.1:9", 1);
        unsetenv("JX_ACCESS_TOKEN");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        if (display.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", display.c_str(), 1);
        execl(program.c_str(), program.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// The exit code once the program ended by itself; -1 while it runs.
int ended(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void settle_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A listener at the display's name in the abstract namespace, where a
// client looks first, that closes every connection at once: a server that
// turns connections away. With `hold_ms`, it keeps the first connection
// that long without a word (a server too loaded to answer), then turns it
// away and stops listening.
struct RefusingListener {
    int fd = -1;
    int hold_ms = 0;
    std::atomic<int> turned_away{0};
    std::atomic<bool> stopping{false};
    std::thread thread;

    bool start(int display) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
        memcpy(a.sun_path + 1, name.data(), name.size());
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd < 0 || bind(fd, (sockaddr *)&a, length) != 0 || listen(fd, 16) != 0) return false;
        thread = std::thread([this] {
            while (!stopping) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                if (hold_ms) {
                    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
                    while (!stopping && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // No longer listening when the client hears of it: its
                    // next connection reaches the real server.
                    shutdown(fd, SHUT_RDWR);
                }
                close(c);
                turned_away++;
                if (hold_ms) return;
            }
        });
        return true;
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~RefusingListener() { stop(); }
};

} // namespace

// A server that turns the first connections away at once, or keeps the
// first one past the whole allowance before it does: either way the start
// gets the whole allowance from that first refusal, and runs.
TEST(XServerWait, AStartWaitsForAServerThatTurnsItsFirstConnectionsAway) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    ASSERT_EQ(access((binary_dir() + "/tolvar-studio").c_str(), X_OK), 0) << "build the program first";
    struct Case {
        const char *name;
        int hold_ms;
    };
    for (const Case c : {Case{"turned away at once", 0}, Case{"kept past the allowance, then turned away", 6000}}) {
        SCOPED_TRACE(c.name);
        // The real server listens at the socket file alone; the listener
        // stands in front of it until the program has been turned away once.
        // A display nobody uses: neither its socket file nor its abstract
        // name taken (another server's abstract name may stand without a file).
        int display = 7000 + (int)(getpid() % 1000);
        for (;; display++) {
            std::string n = std::to_string(display);
            if (access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0 ||
                access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0)
                continue;
            RefusingListener probe;
            if (probe.start(display)) break;
        }
        XvfbServer x;
        x.abstract_socket = false;
        if (!x.start(display)) GTEST_SKIP() << "Xvfb could not start";
        RefusingListener refusing;
        refusing.hold_ms = c.hold_ms;
        ASSERT_TRUE(refusing.start(x.display)) << strerror(errno);
        TempDir home;
        std::string out = home.join("program.out");
        pid_t pid = start_windowed(home.path, x.name(), out);
        bool turned_away = wait_until([&] { return refusing.turned_away > 0 || ended(pid) >= 0; }, settle_briefly);
        refusing.stop();
        int code = -1;
        bool started = wait_until(
            [&] {
                code = ended(pid);
                std::string said = read_file(out);
                return code >= 0 || contains(said, "Starting with") || contains(said, "no GPU device available");
            },
            settle_briefly);
        std::string said = read_file(out);
        if (code < 0) stop(pid);
        if (contains(said, "no GPU device available")) GTEST_SKIP() << "no Vulkan device";
        EXPECT_TRUE(turned_away) << said;
        EXPECT_TRUE(started && code < 0 && contains(said, "Starting with")) << "the start did not run:\n" << said;
        EXPECT_TRUE(contains(said, "could not connect to the X server " + x.name() + "; trying again")) << said;
        EXPECT_FALSE(contains(said, "no display")) << said;
    }
}
