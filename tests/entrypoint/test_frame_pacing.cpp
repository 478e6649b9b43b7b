#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "entrypoint/frame_pacing.h"

namespace {

constexpr f64 kPeriod = 1000.0 / 60.0;

struct Change {
    f64 at_ms;
    u32 interval;
    std::string reason;
};

// A display at 60 Hz and a GPU that needs `gpu_ms` per frame: each present
// takes as many refreshes as the interval asks, or more when the GPU is slower.
struct PacerSim {
    FramePacer p;
    f64 now = 0;
    std::vector<Change> changes;
    u32 max_interval = 1;

    PacerSim() {
        frame_pacer_reset(&p);
        p.refresh_ms = kPeriod;
        p.refresh_known = 1;
    }
    void run_until(f64 end_ms, f32 gpu_ms) {
        while (now < end_ms) {
            u32 refreshes = (u32)fmax(p.interval, ceil(gpu_ms / kPeriod - 1e-9));
            now += refreshes * kPeriod;
            frame_pacer_add_gpu_time(&p, gpu_ms);
            if (frame_pacer_step(&p, now, refreshes)) changes.push_back({now, p.interval, p.reason});
            max_interval = p.interval > max_interval ? p.interval : max_interval;
        }
    }
};

} // namespace

TEST(FramePacing, NothingChangesInTheFirstSecondOrWithoutARefreshPeriod) {
    FramePacer p;
    frame_pacer_reset(&p);
    EXPECT_EQ(p.interval, 1u);
    for (f64 t = 0; t < 5000; t += 50) {
        frame_pacer_add_gpu_time(&p, 40);
        EXPECT_FALSE(frame_pacer_step(&p, t, 3)) << "no refresh period yet, t=" << t;
    }
    PacerSim sim;
    sim.run_until(990, 40);
    EXPECT_TRUE(sim.changes.empty());
    EXPECT_FALSE(frame_pacer_step(&sim.p, sim.now + 20, 0)) << "no measurement";
}

TEST(FramePacing, MissesGrowTheIntervalAndFailedTriesBackOff) {
    PacerSim sim;
    sim.run_until(80000, 25); // 25 ms frames miss every 60 Hz refresh, never a 30 Hz one
    // Long enough for three tries: after 8 s, then 16 s, then 32 s.
    ASSERT_GE(sim.changes.size(), 7u);
    EXPECT_EQ(sim.changes[0].interval, 2u);
    EXPECT_EQ(sim.changes[0].reason, "misses");
    EXPECT_LT(sim.changes[0].at_ms, 2500);
    f64 wait_ms = 8000;
    for (u32 i = 1; i + 1 < 7; i += 2, wait_ms *= 2) {
        const Change &tried = sim.changes[i], &failed = sim.changes[i + 1];
        EXPECT_EQ(tried.interval, 1u) << i;
        EXPECT_EQ(tried.reason, "try") << i;
        f64 waited = tried.at_ms - sim.changes[i - 1].at_ms;
        EXPECT_GE(waited, wait_ms) << "try " << i << " came too early";
        EXPECT_LT(waited, wait_ms + 2000) << "try " << i << " came late";
        EXPECT_EQ(failed.interval, 2u) << i;
        EXPECT_EQ(failed.reason, "try failed") << i;
    }
    EXPECT_EQ(sim.max_interval, 2u);
}

TEST(FramePacing, ALighterGpuStepsBackDownAndKeepsIt) {
    PacerSim sim;
    sim.p.interval = 2;
    sim.run_until(20000, 5);
    ASSERT_EQ(sim.changes.size(), 1u);
    EXPECT_EQ(sim.changes[0].interval, 1u);
    EXPECT_EQ(sim.changes[0].reason, "lighter");
    EXPECT_FALSE(sim.p.probing) << "the probe succeeded after 10 s without spills";
    EXPECT_EQ(sim.p.failed_interval, 0u);
}

TEST(FramePacing, TheIntervalNeverPassesFour) {
    PacerSim sim;
    sim.run_until(30000, 100);
    EXPECT_EQ(sim.max_interval, (u32)FRAME_PACER_MAX_INTERVAL);
    EXPECT_EQ(sim.p.interval, (u32)FRAME_PACER_MAX_INTERVAL);
}

namespace {

// A window's pause after a frame: 15 ms a refresh (a little short of 60 Hz),
// an idle period of 100 ms, a frame that took 3 ms.
TEST(WindowPause, AnIdleWindowWaitsForEventsUntilItsNextStepOrItsIdlePeriod) {
    const u64 refresh = 15000, idle_period = 100000, took = 3000, none = ~0ull;
    struct Case {
        const char *what;
        b32 idle;
        u64 wake_in_ns;
        u64 us;
        b32 for_events;
    } cases[] = {
        {"busy: the rest of the refresh, asleep", 0, none, 12000, 0},
        {"busy with a step named: still the refresh", 0, 40000000, 12000, 0},
        {"idle without a step: the idle period, for events", 1, none, 97000, 1},
        {"idle, a step due in 40 ms: woken for it", 1, 40000000, 37000, 1},
        {"idle, a step past the idle period: the idle period", 1, 400000000, 97000, 1},
        {"idle, a change due now: paced as a busy window", 1, 0, 12000, 0},
        {"idle, a step within the refresh: paced as a busy window", 1, 10000000, 12000, 0},
    };
    for (const Case &c : cases) {
        WindowPause p = window_frame_pause(took, refresh, idle_period, c.idle, c.wake_in_ns);
        EXPECT_EQ(p.us, c.us) << c.what;
        EXPECT_EQ(p.for_events, c.for_events) << c.what;
    }
    // A frame that took longer than its pause does not pause.
    EXPECT_EQ(window_frame_pause(120000, refresh, idle_period, 1, none).us, 0u);
    EXPECT_EQ(window_frame_pause(20000, refresh, idle_period, 0, none).us, 0u);
}

} // namespace
