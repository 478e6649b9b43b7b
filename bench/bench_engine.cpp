// The engine host's start-up and idle cost: the time from starting a
// headless run to its first frame, as a ratio against starting and ending
// /bin/true, and the CPU time one idle headless frame costs (all threads).
// The runs are children of this program, re-started in a child mode.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "entrypoint/entrypoint.h"
#include "lib/proc_progress.h"
#include "lib/thread_context.h"

// The parent process starts copies of its own executable and reads their results through pipes; an
// environment variable tells a copy which run to do. For the start-up time the child sends a
// progress record at its first frame, and for the idle cost it writes a line of text to descriptor
// 3. The app given to the engine does no work beyond reading the CPU clock and asking to quit.
extern char **environ;

namespace {

constexpr u32 kIdleFirst = 5, kIdleLast = 25; // frames between the two CPU readings
// Set in the child before the engine starts, then only read by the frame function.
u32 g_quit_at;
double g_cpu_start_s;

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void idle_register_types() {}
u64 idle_state_size() { return 64; }
void idle_init(EngineContext *) {}
void idle_frame(EngineContext *ctx) {
    // The clock covers the whole process, so one lane's reading is enough, and the globals have a
    // single writer.
    if (!tctx_is_host()) return;
    if (ctx->frame == kIdleFirst) g_cpu_start_s = process_cpu_seconds();
    if (ctx->frame == kIdleLast) {
        // For example, 0.002 s of CPU time over the 20 frames is reported as 100.0 us.
        double per_frame = (process_cpu_seconds() - g_cpu_start_s) / (kIdleLast - kIdleFirst);
        char line[64];
        int n = snprintf(line, sizeof line, "cpu_per_frame_us=%.1f\n", per_frame * 1e6);
        (void)!write(3, line, (size_t)n);
    }
    if (ctx->frame == g_quit_at) engine_request_quit();
}
const EngineApp kIdleApp = {idle_register_types, idle_state_size, idle_init, idle_frame};

int child_main(const char *mode) {
    // Any mode other than "idle" asks to quit at frame 0.
    g_quit_at = strcmp(mode, "idle") == 0 ? kIdleLast : 0;
    engine_set_app(&kIdleApp);
    char a0[] = "bench_engine", a1[] = "--headless", a2[] = "--lanes", a3[] = "2";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    return entrypoint_main(4, argv);
}

// Starts `argv` with stdout and stderr on /dev/null, and `keep_fd` (when not
// -1) open under the same number.
pid_t spawn(char *const argv[], int keep_fd, int fd3) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The pipe is close-on-exec. Duplicating a descriptor onto itself here makes posix_spawn clear
    // that flag, so the child keeps it under the number named in JX_PROGRESS.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

double time_true() {
    char a0[] = "/bin/true";
    char *argv[] = {a0, nullptr};
    double t0 = now_ms();
    pid_t pid = spawn(argv, -1, -1);
    waitpid(pid, nullptr, 0);
    return (now_ms() - t0) / 1000;
}

// Returns seconds, or -1 if the first record is short or is not "first_frame". The clock stops
// when the record arrives, so the child's shutdown is not counted.
double time_first_frame(char *self) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    setenv("JX_PROGRESS", std::to_string(fds[1]).c_str(), 1);
    setenv("JX_PROGRESS_LAYOUT", "3", 1);
    setenv("BENCH_ENGINE_CHILD", "first", 1);
    char *argv[] = {self, nullptr};
    double t0 = now_ms();
    pid_t pid = spawn(argv, fds[1], -1);
    // With the parent's write end closed, a child that dies without reporting ends the read below
    // instead of blocking it forever.
    close(fds[1]);
    ProgressRecord rec;
    ssize_t got = read(fds[0], &rec, sizeof rec);
    double seconds = (now_ms() - t0) / 1000;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    // Later children inherit this environment, and the descriptor number would mean nothing to
    // them.
    unsetenv("JX_PROGRESS");
    unsetenv("JX_PROGRESS_LAYOUT");
    return got == (ssize_t)sizeof rec && strcmp(rec.text, "first_frame") == 0 ? seconds : -1;
}

double idle_frame_cpu_us(char *self) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    setenv("BENCH_ENGINE_CHILD", "idle", 1);
    char *argv[] = {self, nullptr};
    pid_t pid = spawn(argv, -1, fds[1]);
    close(fds[1]);
    char buf[128] = {};
    // One byte is held back so that the zeroed buffer stays terminated for strstr.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    const char *v = n > 0 ? strstr(buf, "cpu_per_frame_us=") : nullptr;
    return v ? atof(v + strlen("cpu_per_frame_us=")) : -1;
}

} // namespace

int main() {
    // Must come first: a child that went past this would start measuring and spawn children of its
    // own.
    if (const char *mode = getenv("BENCH_ENGINE_CHILD")) return child_main(mode);

    // The children log and keep their files in a folder of their own.
    char home_tmpl[] = "/tmp/bench-engine-XXXXXX";
    std::string home = mkdtemp(home_tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", (home + "/appdata").c_str(), 1);
    std::filesystem::create_directories(home + "/appdata");
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    // readlink does not terminate the string, which is why a byte was left free above.
    self[len] = 0;

    PairedResult r = bench_paired(
        "bench_engine", 9,
        [&] {
            double s = time_first_frame(self);
            return RunResult{s >= 0, s * 1000, 0};
        },
        [] { return RunResult{true, time_true() * 1000, 0}; });
    double cpu_us = idle_frame_cpu_us(self);
    // Done before the check below, so the folder goes away on failure too.
    std::filesystem::remove_all(home);
    if (cpu_us < 0) {
        fprintf(stderr, "bench_engine: a headless run did not report\n");
        return 1;
    }
    bench_print("headless start to first frame", "bin-true", r);
    printf("idle headless frame, CPU (all threads): %.1f us\n", cpu_us);
    return 0;
}
