// The '%' formatter against snprintf on the same kinds of message: integers,
// floats and text. Prints each pair's time ratio measured in this run.
#include <stdio.h>

#include "bench_util.h"
#include "lib/string_builder.h"

namespace {

const char *const kWords = "a longer message text of the usual log length";
enum { OUT_SIZE = 256 };
const long long kOps = 1000000;

// One paired comparison: `ours(out, i)` against `theirs(out, i)`; `i`
// varies the numbers a little so nothing is folded away.
template <typename A, typename B> void compare(const char *what, A ours, B theirs) {
    char out[OUT_SIZE];
    auto run = [&](auto format_once) {
        return [&, format_once] {
            return bench_ops(kOps, [&](long long i) {
                int n = format_once(out, i);
                bench_keep(n);
                bench_keep(out);
            });
        };
    };
    bench_print_per_op(what, "snprintf", bench_paired("bench_format", 7, run(ours), run(theirs)), (double)kOps);
}

} // namespace

int main() {
    compare(
        "integers",
        [](char *out, long long i) {
            return (int)format_buf(out, OUT_SIZE, "id=% count=% off=%", i - 123456, 4000000000u, 42);
        },
        [](char *out, long long i) {
            return snprintf(out, OUT_SIZE, "id=%lld count=%u off=%d", i - 123456, 4000000000u, 42);
        });
    // snprintf keeps trailing zeros where ours trims them; the work is alike.
    compare(
        "floats",
        [](char *out, long long i) {
            return (int)format_buf(out, OUT_SIZE, "x=% y=% z=%", 3.14159 + (f64)i * 0.001, -2.5, 1234.5678);
        },
        [](char *out, long long i) {
            return snprintf(out, OUT_SIZE, "x=%.2f y=%.2f z=%.2f", 3.14159 + (f64)i * 0.001, -2.5, 1234.5678);
        });
    compare(
        "text",
        [](char *out, long long) {
            return (int)format_buf(out, OUT_SIZE, "[%] %: %", "engine", "os_read_file", kWords);
        },
        [](char *out, long long) { return snprintf(out, OUT_SIZE, "[%s] %s: %s", "engine", "os_read_file", kWords); });
    return 0;
}
