// Frame pacing (STEADY): keeps a windowed, vsynced application at an even
// rate by presenting every N display refreshes (N = 1 .. 4), chosen from how
// often presents miss their refresh and how long the GPU takes. Probing a
// lighter interval backs off exponentially after a failed try.
#pragma once
#include "lib/base.h"

enum {
    FRAME_PACER_HISTORY = 1024,
    FRAME_PACER_GPU_SAMPLES = 60,
    FRAME_PACER_MAX_INTERVAL = 4,
};

struct FramePresent {
    f64 time_ms;
    u8 missed;
    u8 spill;
    u8 valid;
};

struct FramePacer {
    u32 interval; // refreshes per present, 1 .. 4
    f64 refresh_ms;
    b32 refresh_known;
    f64 first_sample_ms, last_sample_ms, last_change_ms;
    b32 has_first_sample;
    FramePresent history[FRAME_PACER_HISTORY];
    u32 history_head, history_count;
    f32 gpu_ms[FRAME_PACER_GPU_SAMPLES];
    u32 gpu_head, gpu_count;
    b32 probing;
    b32 probe_not_lighter;
    f64 probe_baseline_ms;
    f64 probe_start_ms;
    u32 probe_frames, probe_spills;
    f64 backoff_ms[FRAME_PACER_MAX_INTERVAL + 1];  // per interval 1 .. 4
    f64 baseline_ms[FRAME_PACER_MAX_INTERVAL + 1]; // per interval 1 .. 4
    u32 failed_interval; // 0 = none
    const char *reason;
    f32 scratch[FRAME_PACER_GPU_SAMPLES];
    f64 last_rate_query_ms;
    b32 started;
    b32 disabled;
};

// Zero everything, interval 1, back-offs 8 s, baselines "none yet".
void frame_pacer_reset(FramePacer *p);
// The process's pacer, reset by engine start-up.
FramePacer *frame_pacer_get();
// One GPU frame time into the 60-sample window; non-positive times are ignored.
void frame_pacer_add_gpu_time(FramePacer *p, f32 ms);
// One controller step at `now_ms` with `refreshes` display refreshes per
// present; returns whether the interval changed (p->reason says why).
bool frame_pacer_step(FramePacer *p, f64 now_ms, u32 refreshes);
// One step after a present: the window's refresh rate (at most once a
// second), the GPU time, the controller, and a new interval handed to the
// GPU layer. The first call turns pacing off for good when the GPU layer
// cannot set a present interval.
void engine_apply_frame_pacing();

// After a window's frame: how long its loop pauses, and whether it waits
// for window events (an idle window, which input wakes at once) or sleeps
// out the display's refresh. An idle window waits at most its idle period,
// or until the application's next change by itself (`wake_in_ns` from the
// frame's start; ~0 = none) when that comes sooner; one due within a
// refresh is paced like a busy window. `refresh_us` is already a little
// short of the display's period.
struct WindowPause {
    u64 us;
    b32 for_events;
};
WindowPause window_frame_pause(u64 took_us, u64 refresh_us, u64 idle_period_us, b32 idle, u64 wake_in_ns);
