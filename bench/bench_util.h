// The one benchmark style: each benchmark measures our code and its
// reference in the same run, alternating the two pair by pair (ours first in
// even pairs, the reference first in odd ones) so that a machine whose speed
// drifts hurts both alike, and prints one line per comparison:
//   <what>: ours <ms> ms, <reference> <ms> ms, ratio ours/<reference> <r>
// with medians of the pairs; a ratio below 1 means ours is faster. A run that
// fails ends the program.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

inline double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of this thread: other programs on the machine do not count.
inline double thread_cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One timed run: its wall time and, for runs in a child process, the
// child's peak resident memory (0 when not measured). A child's peak
// includes what it inherited at the fork, so only a small parent measures
// memory meaningfully.
struct RunResult {
    bool ok;
    double ms;
    double peak_mib;
};

struct PairedResult {
    double ours_ms;  // median
    double ref_ms;   // median
    double ratio;    // median of the per-pair ratios ours/ref
    double ours_peak_mib;
    double ref_peak_mib;
    int pairs;
};

template <typename F> RunResult bench_timed(F run) {
    double t0 = now_ms();
    bool ok = run();
    return {ok, now_ms() - t0, 0};
}

// Runs `run` in a forked child (its result is the exit status) and reports
// the child's wall time and peak memory.
template <typename F> RunResult bench_in_child(F run) {
    fflush(nullptr); // or the child repeats what the parent has not written yet
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) _exit(run() ? 0 : 1);
    int status = 0;
    struct rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return {false, 0, 0};
    double ms = now_ms() - t0;
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ms, ru.ru_maxrss / 1024.0};
}

// A program run to its end with its output sent to /dev/null, with its wall
// time and peak memory.
inline RunResult bench_program(const std::vector<std::string> &args) {
    return bench_in_child([&] {
        FILE *null = freopen("/dev/null", "w", stdout);
        (void)null;
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
        return false;
    });
}

// `pairs` alternated pairs after one unmeasured warm-up of each. `ours` and
// `ref` return a RunResult (use bench_timed, bench_in_child or
// bench_program).
template <typename A, typename B>
PairedResult bench_paired(const char *program, int pairs, A ours, B ref) {
    auto check = [&](const RunResult &r, const char *who) {
        if (!r.ok) {
            fprintf(stderr, "%s: a run of %s failed\n", program, who);
            exit(1);
        }
        return r;
    };
    check(ours(), "ours");
    check(ref(), "the reference");
    std::vector<double> a, b, ratios, pa, pb;
    for (int i = 0; i < pairs; i++) {
        RunResult x, y;
        if (i % 2 == 0) {
            x = check(ours(), "ours");
            y = check(ref(), "the reference");
        } else {
            y = check(ref(), "the reference");
            x = check(ours(), "ours");
        }
        a.push_back(x.ms);
        b.push_back(y.ms);
        ratios.push_back(y.ms > 0 ? x.ms / y.ms : 0);
        pa.push_back(x.peak_mib);
        pb.push_back(y.peak_mib);
    }
    return {median_of(a), median_of(b), median_of(ratios), median_of(pa), median_of(pb), pairs};
}

// The one line a comparison prints. `unit_amount` and `unit` (e.g. MiB)
// add a throughput to each side when given; `peaks` adds each side's peak
// memory.
inline void bench_print(const char *what, const char *ref_name, const PairedResult &r, double unit_amount = 0,
                        const char *unit = nullptr, bool peaks = false) {
    printf("%s: ours %.2f ms", what, r.ours_ms);
    if (unit) printf(" (%.0f %s/s)", unit_amount / (r.ours_ms / 1000), unit);
    if (peaks) printf(" peak %.0f MiB", r.ours_peak_mib);
    printf(", %s %.2f ms", ref_name, r.ref_ms);
    if (unit) printf(" (%.0f %s/s)", unit_amount / (r.ref_ms / 1000), unit);
    if (peaks) printf(" peak %.0f MiB", r.ref_peak_mib);
    printf(", ratio ours/%s %.2f (median of %d alternated pairs)\n", ref_name, r.ratio, r.pairs);
}

// The same line for many small operations per run: time per operation.
inline void bench_print_per_op(const char *what, const char *ref_name, const PairedResult &r, double ops) {
    printf("%s: ours %.1f ns/op, %s %.1f ns/op, ratio ours/%s %.2f (median of %d alternated pairs)\n", what,
           r.ours_ms * 1e6 / ops, ref_name, r.ref_ms * 1e6 / ops, ref_name, r.ratio, r.pairs);
}

// Keeps a value alive so the compiler cannot drop the work that made it.
template <typename T> inline void bench_keep(const T &value) { asm volatile("" : : "g"(&value) : "memory"); }

// `ops` calls of `op(i)` as one timed run.
template <typename F> RunResult bench_ops(long long ops, F op) {
    return bench_timed([&] {
        for (long long i = 0; i < ops; i++) op(i);
        return true;
    });
}
