// Stands in for the hub's four entry points until the hub shell is linked
// into the program: a tiny state block, nothing drawn, never a quit request.
// Weak, so the hub's own definitions take over when both are linked; delete
// this file when the hub shell arrives, or the archive may still pick it.
#include "hub/hub_app.h"
#include "lib/log.h"
#include "lib/thread_context.h"

__attribute__((weak)) void hub_app_register_types() {}

__attribute__((weak)) u64 hub_app_state_size() { return 64; }

__attribute__((weak)) void hub_app_init(EngineContext *) {
    if (tctx_is_host()) LOG_WARN("engine", "hub_app_init: the hub is not part of this build; running an empty application");
}

__attribute__((weak)) void hub_app_frame(EngineContext *) {}
