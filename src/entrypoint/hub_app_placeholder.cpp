// Stands in for the hub's four entry points in a build without the hub
// (JX_HUB=placeholder): a tiny state block, the window cleared to the hub's
// backdrop every frame, never a quit request. The build links either this
// file or the hub, never both.
#include "engine/gpu/gpu.h"
#include "hub/hub_app.h"
#include "lib/log.h"
#include "lib/thread_context.h"

void hub_app_register_types() {}

u64 hub_app_state_size() { return 64; }

void hub_app_init(EngineContext *) {
    if (tctx_is_host()) LOG_WARN("engine", "hub_app_init: the hub is not part of this build; running an empty application");
}

void hub_app_exit() {}

void hub_app_frame(EngineContext *) {
    if (!tctx_is_host() || !gpu_is_initialized()) return;
    GpuPassDesc clear = {};
    clear.clear_color[0] = 0.011f; // linear light; about 27, 29, 33 on screen
    clear.clear_color[1] = 0.012f;
    clear.clear_color[2] = 0.015f;
    clear.clear_color[3] = 1.0f;
    gpu_begin_pass(&clear);
    gpu_end_pass();
}
