// Helpers for the lane tests: lane threads with contexts, and log capture.
#pragma once
#include <signal.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/lanes.h"
#include "lib/log.h"
#include "support/test_util.h"

// The context of `slot`, with the lane tests' small temp arenas.
inline ThreadContext *lane_test_context(u32 slot, u32 lane_count, LaneBarrier *group, void *shared) {
    return test_lane_context(slot, lane_count, group, shared, JX_MIB(8), JX_KIB(64));
}

// Runs body(lane) on `lanes` threads, slots 0 .. lanes-1, all of one group.
inline void run_lanes(u32 lanes, LaneBarrier *group, const std::function<void(u32)> &body) {
    std::vector<ThreadContext *> contexts;
    for (u32 i = 0; i < lanes; i++) contexts.push_back(lane_test_context(i, lanes, group, nullptr));
    std::vector<std::thread> threads;
    for (u32 i = 0; i < lanes; i++) {
        threads.emplace_back([&, i] {
            tctx_set_current(contexts[i]);
            body(i);
            tctx_set_current(nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
}

// In a child that is meant to stop: fatal signals take their default action,
// so its exit status tells an abort from an assertion's trap without
// writing crash records.
inline void without_crash_recording() {
    for (int sig : {SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
}

