// One UI frame of the hub as hub_app_frame runs it between engine frames,
// measured on lane 0: declaring the whole tree and laying it out, then
// recording it through the driver. Include it in one file of a benchmark
// program only (it brings the process-wide allocation counter).
#pragma once
#include <fcntl.h>

#include "bench_heap_count.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui.h"
#include "lib/log.h"
#include "lib/thread_context.h"

struct HubFrameCost {
    double ms;                 // declare + layout + record, CPU
    double layout_ms;          // declare + layout, CPU
    u64 layout_allocations;    // heap allocations declaring and laying out
    u64 record_allocations;    // heap allocations recording through the driver
};

static inline HubFrameCost bench_hub_ui_frame(HubState *s, f32 dt = 1.0f / 60) {
    gpu_begin_frame();
    u64 a0 = g_allocations;
    double t0 = thread_cpu_ms();
    ui_begin_frame(s->ui, &s->input, dt);
    hub_ui_root(s);
    ui_finish_layout(s->ui);
    double t1 = thread_cpu_ms();
    u64 a1 = g_allocations;
    ui_end_frame(s->ui);
    double t2 = thread_cpu_ms();
    u64 a2 = g_allocations;
    gpu_end_frame();
    tctx_reset_temp_arenas(); // as the host does after every frame
    return {t2 - t0, t1 - t0, a1 - a0, a2 - a1};
}

// The hub's log lines are no part of a frame's cost.
static inline void bench_quiet_log() {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) log_set_streams(null_fd, null_fd);
}
