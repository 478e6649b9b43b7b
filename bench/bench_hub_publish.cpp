// The Publish page with its settings form inside the real hub, on the hub
// driver's headless device: one UI frame on lane 0 (declare, lay out, plan and
// record into the offscreen screen), timed as the thread's CPU time. Ours is
// the shell with the Publish page; the reference is the same shell with an
// empty pane, frames alternating pair by pair. Printed with the goal (under
// 0.5 ms) and the heap allocations per frame after the first (goal none).
#include <stdio.h>

#include <vector>

#include "bench_hub_frame.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_test_util.h"
#include "hub/ui/hub_ui.h"
#include "support/hub_driver.h"

using namespace hub_test;

// An unused screen value: the pane holds no page.
static const HubScreen k_empty_screen = (HubScreen)3;

static HubFrameCost ui_frame(HubState *s, HubScreen screen) {
    s->backend.screen = screen;
    return bench_hub_ui_frame(s);
}

int main() {
    // The stand-in build tool lives beside this program's folder.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    setenv("JX_TEST_BINARY_DIR", fs::path(exe).parent_path().parent_path().c_str(), 0);
    std::string project;
    HubDriverOptions o;
    o.prepare = [&](const std::string &root) {
        install_engine(root + "/engines", "1.2.0", {"core", "wasm"});
        project = fs::path(root).parent_path().parent_path().string() + "/projects/Orbit";
        write_text(project + "/jxproject.jxt",
                   project_file("Orbit", "engine_version 1.2.0\npublish\n  product_name \"Orbit Game\"\n"
                                         "  version \"1.0.0\"\n"));
        fs::create_directory_symlink(root + "/engines/1.2.0", project + "/jx");
    };
    // The device without the validation layer the screen tests run with:
    // its checks are no part of the frame's cost.
    os_init();
    GpuInitDesc gd = {};
    gd.upload_ring_size = JX_MIB(64);
    HubDriver *d = gpu_device_init(&gd) ? drv_start(o) : nullptr;
    if (!d) {
        printf("bench_hub_publish: the hub driver did not start (no Vulkan device?); nothing measured\n");
        return 0;
    }
    HubBackend *b = drv_backend(d);
    drv_run_until(d, [&] { return b->phase == HUB_PHASE_MAIN; });
    hub_projects_register(b, project.c_str(), nullptr);
    hub_publish_signing_query(b, 0);
    drv_run_until(d, [&] { return !b->publish.signing.query_running && !b->toolchain.check_running; }, DRV_WAIT_MS, 5);
    drv_frame(d, 30);
    HubState *s = drv_hub(d);

    for (int i = 0; i < 3; i++) {
        ui_frame(s, HUB_SCREEN_PUBLISH);
        ui_frame(s, k_empty_screen);
    }
    const int pairs = 60;
    std::vector<double> ours, theirs, ratios;
    u64 layout_allocations = 0, recording_allocations = 0;
    for (int i = 0; i < pairs; i++) {
        HubFrameCost page, empty;
        if (i % 2 == 0) {
            page = ui_frame(s, HUB_SCREEN_PUBLISH);
            empty = ui_frame(s, k_empty_screen);
        } else {
            empty = ui_frame(s, k_empty_screen);
            page = ui_frame(s, HUB_SCREEN_PUBLISH);
        }
        ours.push_back(page.ms);
        theirs.push_back(empty.ms);
        ratios.push_back(page.ms / empty.ms);
        layout_allocations += page.layout_allocations;
        recording_allocations += page.record_allocations;
    }
    s->backend.screen = HUB_SCREEN_PUBLISH;
    double ours_ms = median_of(ours), ref_ms = median_of(theirs);
    printf("Publish page with the settings form, one UI frame on lane 0: ours %.3f ms, empty pane %.3f ms, "
           "ratio ours/empty pane %.2f (median of %d alternated pairs; goal under 0.5 ms)\n",
           ours_ms, ref_ms, median_of(ratios), pairs);
    printf("heap allocations per frame after the first: declaring, layout and planning %.2f (goal 0), "
           "recording through the driver %.2f\n",
           (double)layout_allocations / pairs, (double)recording_allocations / pairs);
    drv_stop(d);
    return 0;
}
