// Timing helpers shared by the benchmark drivers.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

inline double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fastest of `runs` runs in milliseconds; a failed run ends the program.
template <typename F> double best_of(const char *program, int runs, F run) {
    double best = 1e300;
    for (int i = 0; i < runs; i++) {
        double t0 = now_ms();
        if (!run()) {
            fprintf(stderr, "%s: a run failed\n", program);
            exit(1);
        }
        best = std::min(best, now_ms() - t0);
    }
    return best;
}
