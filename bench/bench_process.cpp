// Starting and reaping /bin/true through os_process against a bare
// posix_spawn + waitpid; prints the ratio of the two at the end of the run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "os/os_process.h"

extern char **environ;

static void BM_BarePosixSpawn(benchmark::State &state) {
    char *argv[] = {(char *)"/bin/true", nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

static void BM_OsProcess(benchmark::State &state) {
    for (auto _ : state) {
        OsProcess p = os_process_start("/bin/true", nullptr);
        if (!p.pid) {
            state.SkipWithError("os_process_start failed");
            break;
        }
        // The hub polls once a frame. Polling in a tight loop slows the
        // child's start and exit in the kernel (measured: about twice the
        // time), so the loop naps between polls.
        i32 code = -1;
        while (os_process_poll(&p, &code)) usleep(20);
        os_process_close(&p);
    }
}
BENCHMARK(BM_OsProcess)->UseRealTime();

// Collects each benchmark's real time per iteration besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_op;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) ns_per_op[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double bare = reporter.ns_per_op["BM_BarePosixSpawn/real_time"];
    double ours = reporter.ns_per_op["BM_OsProcess/real_time"];
    if (bare > 0 && ours > 0) printf("os_process / bare posix_spawn: %.2f\n", ours / bare);
    benchmark::Shutdown();
    return 0;
}
