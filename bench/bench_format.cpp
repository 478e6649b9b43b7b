// The '%' formatter against snprintf on the same kinds of message: integers,
// floats and text. Prints each pair's time ratio measured in this run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <map>
#include <string>
#include "lib/string_builder.h"

namespace {

const char *const kWords = "a longer message text of the usual log length";
enum { OUT_SIZE = 256 };

// Runs one formatting call per iteration; `i` varies the numbers a little so
// nothing is folded away.
template <typename F> void measure(benchmark::State &state, F format_once) {
    char out[OUT_SIZE];
    long long i = 0;
    for (auto _ : state) {
        int n = format_once(out, i++);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void BM_format_integers(benchmark::State &state) {
    measure(state, [](char *out, long long i) {
        return (int)format_buf(out, OUT_SIZE, "id=% count=% off=%", i - 123456, 4000000000u, 42);
    });
}

void BM_snprintf_integers(benchmark::State &state) {
    measure(state, [](char *out, long long i) {
        return snprintf(out, OUT_SIZE, "id=%lld count=%u off=%d", i - 123456, 4000000000u, 42);
    });
}

// snprintf keeps trailing zeros where ours trims them; the work is alike.
void BM_format_floats(benchmark::State &state) {
    measure(state, [](char *out, long long i) {
        return (int)format_buf(out, OUT_SIZE, "x=% y=% z=%", 3.14159 + (f64)i * 0.001, -2.5, 1234.5678);
    });
}

void BM_snprintf_floats(benchmark::State &state) {
    measure(state, [](char *out, long long i) {
        return snprintf(out, OUT_SIZE, "x=%.2f y=%.2f z=%.2f", 3.14159 + (f64)i * 0.001, -2.5, 1234.5678);
    });
}

void BM_format_text(benchmark::State &state) {
    measure(state, [](char *out, long long) {
        return (int)format_buf(out, OUT_SIZE, "[%] %: %", "engine", "os_read_file", kWords);
    });
}

void BM_snprintf_text(benchmark::State &state) {
    measure(state, [](char *out, long long) {
        return snprintf(out, OUT_SIZE, "[%s] %s: %s", "engine", "os_read_file", kWords);
    });
}

BENCHMARK(BM_format_integers);
BENCHMARK(BM_snprintf_integers);
BENCHMARK(BM_format_floats);
BENCHMARK(BM_snprintf_floats);
BENCHMARK(BM_format_text);
BENCHMARK(BM_snprintf_text);

// Keeps each benchmark's time per iteration so the pairs can be compared.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_iteration;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                ns_per_iteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratios(const RatioReporter &reporter) {
    const char *kinds[] = {"integers", "floats", "text"};
    printf("\n%-10s %12s %12s %8s\n", "message", "ours ns", "snprintf ns", "ratio");
    for (const char *kind : kinds) {
        auto ours = reporter.ns_per_iteration.find(std::string("BM_format_") + kind);
        auto theirs = reporter.ns_per_iteration.find(std::string("BM_snprintf_") + kind);
        if (ours == reporter.ns_per_iteration.end() || theirs == reporter.ns_per_iteration.end()) continue;
        printf("%-10s %12.1f %12.1f %8.2f\n", kind, ours->second, theirs->second, ours->second / theirs->second);
    }
    printf("(ratio = ours / snprintf; below 1 means ours is faster)\n");
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter);
    return 0;
}
