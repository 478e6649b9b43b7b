// The Engine Versions page through the screen driver (the real engine host
// and hub on the software Vulkan driver, validation off): one UI frame of
// the main phase with ten installed versions and the most release rows the
// backend keeps (16), on lane 0: declare (the root and everything under it),
// lay out and record, as the thread's CPU time per frame (the goal is under
// 0.5 ms), with heap allocations per frame after the first, counted apart
// for declaring and laying out and for recording (the goal is none).
// There is no reference program to alternate with: the figures are printed
// against their goals.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_hub_frame.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_system.h"
#include "hub/backend/hub_backend.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "support/hub_driver.h"

static const u32 k_release_rows = 16;

// The release rows as a catalog with many versions gives them.
static void bench_fill_release_rows(HubBackend *b) {
    const u32 count = k_release_rows;
    hub_array_reserve(b->allocator, &b->catalogs.rows, &b->catalogs.row_capacity, count);
    for (u32 j = 0; j < count; j++) {
        HubReleaseRow *r = &b->catalogs.rows[j];
        *r = HubReleaseRow{};
        snprintf(r->version, sizeof r->version, "2.%u.%u", j / 2, j % 2 ? 1 : 0);
        r->required_bytes = (u64)(300 + j) << 20;
        r->edition = j % 3 == 2;
    }
    b->catalogs.row_count = count;
}

int main() {
    os_init();
    bench_quiet_log();
    HubDriverOptions o;
    o.validation = false;
    o.api_base = "http://127.0.0.1:1";
    for (int i = 0; i < 10; i++) o.engines.push_back("1." + std::to_string(i) + ".0");
    HubDriver *d = drv_start(o);
    if (!d) return 1;
    HubState *s = drv_hub(d);
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }, DRV_WAIT_MS, 1)) {
        fprintf(stderr, "bench_hub_engines: the hub did not reach its main phase\n");
        return 1;
    }
    HubBackend *b = &s->backend;
    b->screen = HUB_SCREEN_ENGINE_VERSIONS;
    bench_fill_release_rows(b);
    drv_frame(d, 30); // the page's tween settles; the failed fetch has answered
    int frames = getenv("JX_BENCH_HUB_FRAMES") ? atoi(getenv("JX_BENCH_HUB_FRAMES")) : 60;
    std::vector<double> cpu, alloc_layout, alloc_record;
    for (int i = 0; i < frames + 1; i++) {
        bench_fill_release_rows(b);
        HubFrameCost c = bench_hub_ui_frame(s, s->dt);
        if (i == 0) continue; // the first frame may grow buffers
        cpu.push_back(c.ms);
        alloc_layout.push_back((double)c.layout_allocations);
        alloc_record.push_back((double)c.record_allocations);
    }
    if (!drv_has(d, "InstRow", 9) || !drv_has(d, "AvailRow", k_release_rows - 1)) {
        fprintf(stderr, "bench_hub_engines: the rows were not on screen\n");
        return 1;
    }
    drv_stop(d);
    printf("engine versions page, 10 installed and %u release rows: declare + layout + record %.3f ms CPU on lane 0 "
           "(goal under 0.5 ms); allocations per frame after the first: %.0f declaring and laying out, %.0f "
           "recording (goal 0)\n",
           k_release_rows, median_of(cpu), median_of(alloc_layout), median_of(alloc_record));
    return 0;
}
