// What the tests that start the built program share: whether it is there,
// and an installed copy of it with an update staged beside it.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/crypto.h"
#include "support/test_util.h"

// Every case that starts the program itself is skipped by the ThreadSanitizer
// pass, which builds the test programs only.
#if defined(__SANITIZE_THREAD__)
#define NEEDS_THE_PROGRAM() GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself"
#else
#define NEEDS_THE_PROGRAM() \
    ASSERT_EQ(access((binary_dir() + "/tolvar-studio").c_str(), X_OK), 0) << "build the program first"
#endif

inline std::string sha512_hex(const std::string &bytes) {
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512(digest, bytes.data(), bytes.size());
    char hex[2 * CRYPTO_SHA512_SIZE + 1];
    crypto_sha512_hex(digest, hex);
    return hex;
}

// An installed copy of the program in `app` with an update to 1.0.1.000
// staged beside it, as a download leaves it for "Restart to update", which
// the program takes at its start. The update is `payload`, or without one
// the program itself with its version texts relabelled (as the stand-in web
// service publishes the build). The program's path; empty when it cannot be
// made.
inline std::string stage_update(const std::string &app, std::string payload = "") {
    std::string bytes = read_file(binary_dir() + "/tolvar-studio");
    if (payload.empty()) {
        payload = bytes;
        const std::string from("1.0.0.002\0", 10), to("1.0.1.000\0", 10);
        for (size_t at = payload.find(from); at != std::string::npos; at = payload.find(from, at + to.size()))
            payload.replace(at, from.size(), to);
        if (payload == bytes) return "";
    }
    mkdir(app.c_str(), 0755);
    std::string exe = app + "/tolvar-studio", staged = app + "/.tolvar-studio-1.0.1.000.update";
    std::string hash = sha512_hex(payload);
    bool written = write_file(exe, bytes) && write_file(staged, payload) && write_file(staged + ".sha512", hash) &&
                   write_file(app + "/staged.jxt", "type JxStagedUpdate\nversion 1\n---\nversion \"1.0.1.000\"\n"
                                                   "sha512 \"" + hash + "\"\n");
    return written && chmod(exe.c_str(), 0755) == 0 ? exe : "";
}

// In a forked child, before exec_program: the program's output goes to
// `out_path`, its data folder and home are `data`, it reaches no web service
// and logs its frames' times to `frames_path`.
inline void program_child_setup(const std::string &out_path, const std::string &data, const std::string &frames_path) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("LOCALAPPDATA", data.c_str(), 1);
    setenv("HOME", data.c_str(), 1);
    setenv("JX_API_BASE", "http://127.0.0.1:9", 1);
    setenv("JX_FRAME_TIMES", frames_path.c_str(), 1);
    unsetenv("JX_ACCESS_TOKEN");
}

// Replaces the forked child with the program: in a window on `display`, or
// headless without one.
[[noreturn]] inline void exec_program(const std::string &program, const std::string &display) {
    if (!display.empty()) {
        setenv("DISPLAY", display.c_str(), 1);
        execl(program.c_str(), program.c_str(), (char *)nullptr);
    }
    execl(program.c_str(), program.c_str(), "--headless", (char *)nullptr);
    _exit(127);
}

// Ends the children a test started and left running, and forgets them all.
// Only a child still running, not yet waited for, is killed: the id of one
// already waited for may since belong to another process (another test
// program's web service, on a busy machine whose ids wrap around).
inline void end_children_left_running(std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) continue;
        if (info.si_pid == 0) kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
    }
    pids.clear();
}

// A run of the program that a test watches from outside: its output (both
// streams) and its frame times go to files in its data folder.
struct ProgramRun {
    pid_t pid = -1;
    std::string out_path, frames_path;
    int status = -1; // once it ended: its exit code, or 128 + the signal
};

// Every run a test program started, so that one a failed assertion left
// running ends with its test (end_children_left_running).
inline std::vector<pid_t> &program_runs_started() {
    static std::vector<pid_t> pids;
    return pids;
}

// Ends, after each test, the runs it left running.
struct ProgramRunsEnder : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { end_children_left_running(program_runs_started()); }
};
inline const bool g_program_runs_ender = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ProgramRunsEnder);
    return true;
}();

// The program with `data` as its per-user folder, in a window on `display`
// or headless without one, with `env` added (JX_TEST_HANG cleared first).
inline ProgramRun program_start(const std::string &data, const std::string &name, const std::string &display,
                                const std::vector<std::pair<std::string, std::string>> &env) {
    ProgramRun r;
    r.out_path = data + "/" + name + ".out";
    r.frames_path = data + "/" + name + ".frames";
    std::string program = binary_dir() + "/tolvar-studio";
    r.pid = fork();
    if (r.pid == 0) {
        program_child_setup(r.out_path, data, r.frames_path);
        unsetenv("JX_TEST_HANG");
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        exec_program(program, display);
    }
    program_runs_started().push_back(r.pid);
    return r;
}

inline std::string program_output(const ProgramRun &r) { return read_file(r.out_path); }
inline bool program_says(const ProgramRun &r, const std::string &text) {
    return program_output(r).find(text) != std::string::npos;
}

// Whether it has ended; reaps it and keeps how.
inline bool program_ended(ProgramRun &r) {
    if (r.status >= 0) return true;
    int status = 0;
    if (waitpid(r.pid, &status, WNOHANG) != r.pid) return false;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Waits for `done` for a generous `seconds` of wall-clock time.
inline bool program_wait_for(const std::function<bool()> &done, double seconds = 90) {
    return wait_until(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, seconds);
}
