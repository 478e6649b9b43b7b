// The Projects page at the registry's limit: 256 registered projects, the
// hub started by the screen driver (real fonts, the real shell), and one UI
// frame of the hub measured on lane 0: declaring the whole tree, laying it
// out and recording it into the screen's pass. Printed: the median CPU time
// per frame (goal under 1 ms), heap allocations per frame after the first
// (goal 0), both with the page still and while the wheel scrolls it.
#include <stdio.h>

#include <filesystem>
#include <vector>

#include "bench_hub_frame.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_test_util.h"
#include "hub/ui/hub_ui.h"
#include "support/hub_driver.h"

constexpr int PROJECTS = 256;
constexpr int FRAMES = 120;

static HubFrameCost ui_frame(HubState *s, f32 wheel) {
    s->input.scroll_y = wheel;
    HubFrameCost c = bench_hub_ui_frame(s);
    s->input.scroll_y = 0;
    return c;
}

static void measure(HubState *s, const char *what, f32 wheel) {
    std::vector<double> ms, layout_ms;
    u64 allocations = 0, record_allocations = 0;
    ui_frame(s, wheel);
    for (int i = 0; i < FRAMES; i++) {
        HubFrameCost c = ui_frame(s, wheel);
        ms.push_back(c.ms);
        layout_ms.push_back(c.layout_ms);
        allocations += c.layout_allocations;
        record_allocations += c.record_allocations;
    }
    printf("Projects page, %d projects, %s: declare + layout + record %.3f ms a frame, of which declare + layout "
           "%.3f ms (medians of %d; goal under 1 ms); heap allocations per frame after the first: declaring and "
           "laying out %.2f (goal 0), recording through the driver %.2f\n",
           PROJECTS, what, median_of(ms), median_of(layout_ms), FRAMES, (double)allocations / FRAMES,
           (double)record_allocations / FRAMES);
}

int main() {
    HubDriverOptions o;
    o.engines = {"1.3.0"};
    o.lanes = 1;
    HubDriver *d = drv_start(o);
    if (!d) {
        printf("bench_hub_projects: the hub driver did not start (no Vulkan device?); nothing measured\n");
        return 0;
    }
    drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; });
    std::string projects = std::filesystem::path(drv_data_root(d)).parent_path().parent_path().string() + "/projects";
    for (int i = 0; i < PROJECTS; i++) {
        std::string name = "project-" + std::to_string(i);
        hub_test::write_text(projects + "/" + name + "/jxproject.jxt", hub_test::project_file(name, "engine_version 1.3.0\n"));
        hub_projects_add(drv_backend(d), (projects + "/" + name).c_str());
    }
    HubBackend *b = drv_backend(d);
    b->screen = HUB_SCREEN_PROJECTS;
    b->toast[0] = 0;
    drv_frame(d, 60);
    if (b->project_count != PROJECTS) printf("bench_hub_projects: only %u projects registered\n", b->project_count);
    HubState *s = drv_hub(d);
    drv_move(d, 600, 400);
    drv_frame(d, 2);
    measure(s, "still", 0);
    measure(s, "scrolling", -1);
    drv_stop(d);
    return 0;
}
