// The hub idle in a real window on its main page (under Xvfb, on lavapipe):
// CPU use, system calls and opens of /proc files a second, this build
// against another one, starts alternating A B A B. CPU comes from the
// kernel's accounting of the process over a quiet stretch; the calls from
// strace attached to every thread over a second stretch (tracing slows the
// program, so it never overlaps the CPU figure). Usage:
// build/bench/bench_hub_idle [rounds, default 3] [seconds, default 10]
// JX_IDLE_BASELINE=<another build's tolvar-studio>: the other build; without
// it only this build is measured.
// build/bench/bench_hub_idle once [seconds, default 20]: one start idling
// that long and closed, nothing printed, for timing whole processes from
// outside (JX_ROAD_PROGRAM names another build, as for the road).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_hub_seed.h"
#include "engine/store/store_test_util.h"
#include "support/road_util.h"

namespace {

struct Calls {
    double per_second = -1;
    double proc_opens_per_second = -1;
};

// strace on every thread of `pid` for `seconds`; each finished call is one
// line (a call split by another thread's is counted once, at its end).
Calls traced_calls(pid_t pid, int seconds, const std::string &log) {
    Calls c;
    pid_t tracer = fork();
    if (tracer == 0) {
        std::string p = std::to_string(pid);
        execlp("strace", "strace", "-f", "-qq", "-e", "signal=none", "-o", log.c_str(), "-p", p.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (tracer < 0) return c;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    std::ifstream in(log);
    std::string line;
    unsigned long long calls = 0, proc_opens = 0;
    while (std::getline(in, line)) {
        if (line.find("<unfinished ...>") != std::string::npos) continue;
        calls++;
        bool open = line.find("open") != std::string::npos;
        if (open && line.find("\"/proc/") != std::string::npos) proc_opens++;
    }
    c.per_second = (double)calls / seconds;
    c.proc_opens_per_second = (double)proc_opens / seconds;
    return c;
}

struct Idle {
    double cpu_percent = -1;
    Calls calls;
};

bool measure(const std::string &api_base, const std::string &home, const char *program, int seconds, Idle *out) {
    if (program) setenv("JX_ROAD_PROGRAM", program, 1);
    else unsetenv("JX_ROAD_PROGRAM");
    Road road;
    road.home_dir = home;
    road.gpu_validation = false;
    road.test_hooks = false;
    if (!road.start(api_base)) {
        fprintf(stderr, "the hub did not start (%s)\n%s", program ? program : "this build", road.log().c_str());
        return false;
    }
    // The start's own work (fonts, previews, the update check) is over well
    // within this.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double a = process_cpu_seconds(road.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double b = process_cpu_seconds(road.pid);
    out->cpu_percent = 100.0 * (b - a) / seconds;
    out->calls = traced_calls(road.pid, seconds, road.home.join("strace.log"));
    return road.running();
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// One start idle on the main page for `seconds`, then closed.
static int idle_once(const std::string &api_base, const std::string &home, int seconds) {
    Road road;
    road.home_dir = home;
    road.gpu_validation = false;
    road.test_hooks = false;
    if (!road.start(api_base)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    road.close_window();
    return road.wait_exit(ROAD_WAIT_MS) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    bool once = argc > 1 && std::string(argv[1]) == "once";
    if (once) {
        argc--;
        argv++;
    }
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
    const char *baseline = getenv("JX_IDLE_BASELINE");
    if (baseline && !*baseline) baseline = nullptr;
    bench_set_trees();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    WebService ws;
    if (!ws.start({"--jxbuild", binary_dir() + "/tools/jxbuild"})) {
        fprintf(stderr, "the stand-in web service did not start\n");
        return 1;
    }
    Road first;
    if (!first_session(first, ws.base) || !seed_projects(first.home.path, 6)) return 1;
    if (once) return idle_once(ws.base, first.home.path, argc > 1 ? std::max(1, atoi(argv[1])) : 20);

    printf("idle on the main page, windowed, %d s a figure, %d rounds\n", seconds, rounds);
    std::vector<double> cpu[2], calls[2], opens[2], cpu_ratio, calls_ratio;
    for (int r = 0; r < rounds; r++) {
        Idle idle[2];
        for (int which = 0; which < (baseline ? 2 : 1); which++) {
            if (!measure(ws.base, first.home.path, which ? baseline : nullptr, seconds, &idle[which])) return 1;
            cpu[which].push_back(idle[which].cpu_percent);
            calls[which].push_back(idle[which].calls.per_second);
            opens[which].push_back(idle[which].calls.proc_opens_per_second);
            printf("  round %d, %s: CPU %.2f%%, %.0f system calls a second, %.1f opens of /proc files a second\n", r + 1,
                   which ? "other build" : "this build", idle[which].cpu_percent, idle[which].calls.per_second,
                   idle[which].calls.proc_opens_per_second);
        }
        if (baseline && idle[1].cpu_percent > 0) cpu_ratio.push_back(idle[0].cpu_percent / idle[1].cpu_percent);
        if (baseline && idle[1].calls.per_second > 0)
            calls_ratio.push_back(idle[0].calls.per_second / idle[1].calls.per_second);
    }
    printf("median, this build: CPU %.2f%%, %.0f system calls a second, %.1f opens of /proc files a second\n",
           median(cpu[0]), median(calls[0]), median(opens[0]));
    if (baseline) {
        printf("median, other build: CPU %.2f%%, %.0f system calls a second, %.1f opens of /proc files a second\n",
               median(cpu[1]), median(calls[1]), median(opens[1]));
        printf("this / other, median of the rounds: CPU %.2fx, system calls %.2fx\n", median(cpu_ratio),
               median(calls_ratio));
    }
    return 0;
}
