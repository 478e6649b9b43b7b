// What the backend's tests share beyond the hub's: the stand-in web service
// over a content tree of its own.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hub/hub_test_util.h"

// Runs Python scripts as child processes: one is waited for while it fills a folder with content,
// the next stays in the background and serves that folder. The server's address comes back through
// a ready file, polled until it is complete or the deadline passes.
extern char **environ;

namespace hub_test {

// Takes its arguments by value, so the pointers in argv stay writable and valid until the child
// ends. A failed spawn and a death by signal both give -1.
inline int run_argv(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in service over a content tree of its own (plain HTTP).
struct Service {
    TempDir dir;
    pid_t pid = -1;
    std::string base;

    bool start(const std::vector<std::string> &content_options) {
        std::string root = dir.join("root"), ready = dir.join("ready.json");
        std::vector<std::string> gen = {python3(), "-B", source_dir() + "/tools/webservice/make_content.py", "--root",
                                        root};
        gen.insert(gen.end(), content_options.begin(), content_options.end());
        if (run_argv(gen) != 0) return false;
        std::vector<std::string> args = {python3(), "-B", source_dir() + "/tools/webservice/server.py", "--root", root,
                                         "--no-tls", "--port", "0", "--tls-port", "0", "--wrong-tls-port", "0",
                                         "--ready-file", ready};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = read_text(ready);
            size_t at = text.find("\"base\"");
            // The closing brace must be there too, so a half-written file is read again.
            if (at != std::string::npos && text.find('}') != std::string::npos) {
                size_t q1 = text.find('"', at + 6), q2 = text.find('"', q1 + 1);
                base = text.substr(q1 + 1, q2 - q1 - 1);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // With pid still -1, kill would signal every process it may. The server is reaped before dir
    // is destroyed.
    ~Service() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

} // namespace hub_test
