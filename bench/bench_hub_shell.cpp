// The hub's shell through the screen driver (the real engine host and hub on
// the software Vulkan driver, validation off), in one run:
// - one UI frame of the main phase with an empty page and a toast on lane 0:
//   declare (the root and everything under it), lay out and record, as the
//   thread's CPU time per frame (the goal is under 0.5 ms), with heap
//   allocations per frame after the first, counted apart for declaring and
//   laying out and for recording (the goal is none);
// - the time from the start of a new process to the end of the first frame
//   that shows the splash with its text, the GPU's work done (the goal is
//   under 150 ms), over fresh processes.
// There is no reference program to alternate with: the figures are printed
// against their goals.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_hub_frame.h"
#include "engine/ui/ui_font_layer.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/ui/ui_system.h"
#include "hub/backend/hub_backend.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "support/hub_driver.h"

static const char *START_ENV = "JX_BENCH_HUB_START_NS";

// The monotonic clock in nanoseconds, the same in every process.
static u64 bench_monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (u64)t.tv_sec * 1000000000ull + (u64)t.tv_nsec;
}

static bool bench_fonts_ready(HubState *s) {
    return ui_family_is_ready(s->ui, s->body_family, ui_style_value(400, 0, 0)) &&
           ui_family_is_ready(s->ui, s->display_family, ui_style_value(700, 0, 0)) &&
           ui_font_is_ready(s->ui, s->icon_font);
}

static HubDriverOptions bench_options() {
    HubDriverOptions o;
    o.validation = false;
    return o;
}

// ---- the shell frame ----

struct FrameFigures {
    double cpu_ms;
    double allocations_layout;
    double allocations_record;
};

static FrameFigures bench_shell_frames(int frames) {
    HubDriver *d = drv_start(bench_options());
    if (!d) exit(1);
    HubState *s = drv_hub(d);
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }, DRV_WAIT_MS, 1)) {
        fprintf(stderr, "bench_hub_shell: the hub did not reach its main phase\n");
        exit(1);
    }
    // An empty page (no project) and a toast, the tweens settled.
    hub_status_ok(&s->backend, "project saved");
    drv_frame(d, 30);
    std::vector<double> cpu, alloc_layout, alloc_record;
    for (int i = 0; i < frames + 1; i++) {
        HubFrameCost c = bench_hub_ui_frame(s, s->dt);
        if (i == 0) continue; // the first frame may grow buffers
        cpu.push_back(c.ms);
        alloc_layout.push_back((double)c.layout_allocations);
        alloc_record.push_back((double)c.record_allocations);
    }
    if (!s->backend.toast[0] || !drv_has(d, "Toast")) {
        fprintf(stderr, "bench_hub_shell: the toast was not on screen\n");
        exit(1);
    }
    drv_stop(d);
    return {median_of(cpu), median_of(alloc_layout), median_of(alloc_record)};
}

// ---- start-up, in a process of its own ----

// Runs in the new process: frames until the splash shows with its text,
// then prints the milliseconds since the parent started it.
static int bench_start_child(const char *start_ns_text) {
    u64 start_ns = strtoull(start_ns_text, nullptr, 10);
    bench_quiet_log();
    HubDriver *d = drv_start(bench_options());
    if (!d) return 1;
    HubState *s = drv_hub(d);
    for (int i = 0; i < 5000; i++) {
        // The backend waits as it does for a slow update check.
        s->backend.update.check_pending = 1;
        bool text_ready = bench_fonts_ready(s);
        drv_frame(d);
        if (text_ready && s->backend.phase == HUB_PHASE_SPLASH) {
            gpu_debug_wait_idle();
            double ms = (double)(bench_monotonic_ns() - start_ns) / 1e6;
            printf("%.3f\n", ms);
            fflush(stdout);
            _exit(0);
        }
    }
    return 1;
}

static double bench_start_once(const char *self) {
    int fds[2];
    if (pipe(fds) != 0) exit(1);
    fflush(nullptr);
    char start[32];
    snprintf(start, sizeof start, "%llu", (unsigned long long)bench_monotonic_ns());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        setenv(START_ENV, start, 1);
        execl(self, self, (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_hub_shell: a start-up run failed\n");
        exit(1);
    }
    return atof(buf);
}

int main(int, char **argv) {
    if (const char *start = getenv(START_ENV)) return bench_start_child(start);
    os_init();
    // The start-up runs first, in processes of their own, before this one
    // makes a device or threads.
    std::vector<double> starts;
    int runs = getenv("JX_BENCH_HUB_START_RUNS") ? atoi(getenv("JX_BENCH_HUB_START_RUNS")) : 7;
    for (int i = 0; i < runs; i++) {
        starts.push_back(bench_start_once("/proc/self/exe"));
    }
    (void)argv;
    bench_quiet_log();
    FrameFigures f = bench_shell_frames(getenv("JX_BENCH_HUB_FRAMES") ? atoi(getenv("JX_BENCH_HUB_FRAMES")) : 60);
    printf("hub shell frame, empty page and a toast: declare + layout + record %.3f ms CPU on lane 0 (goal under "
           "0.5 ms); allocations per frame after the first: %.0f declaring and laying out, %.0f recording (goal 0)\n",
           f.cpu_ms, f.allocations_layout, f.allocations_record);
    fflush(stdout);
    printf("hub start to the first frame with the splash and its text: %.1f ms (median of %zu new processes, "
           "fastest %.1f ms; goal under 150 ms)\n",
           median_of(starts), starts.size(), starts.empty() ? 0.0 : *std::min_element(starts.begin(), starts.end()));
    return 0;
}
