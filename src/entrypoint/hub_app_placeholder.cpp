// Stands in for the hub's four entry points in a build without the hub
// (JX_HUB=placeholder): a tiny state block, nothing drawn, never a quit
// request. The build links either this file or the hub, never both.
#include "hub/hub_app.h"
#include "lib/log.h"
#include "lib/thread_context.h"

void hub_app_register_types() {}

u64 hub_app_state_size() { return 64; }

void hub_app_init(EngineContext *) {
    if (tctx_is_host()) LOG_WARN("engine", "hub_app_init: the hub is not part of this build; running an empty application");
}

void hub_app_frame(EngineContext *) {}
