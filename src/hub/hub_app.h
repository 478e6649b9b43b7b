// The hub's four entry points: the whole contract between the engine host and
// the application it runs. The host calls them; nothing else does.
#pragma once
#include "lib/base.h"

struct EngineContext;
struct AssetSystem;
struct HubBackend;

// Registers the hub's reflected types; called once before the type table is
// finalized, on the main thread.
void hub_app_register_types();
// Bytes of the hub's state block, which the host allocates zero-filled.
u64 hub_app_state_size();
// Once, on every application lane between two all-lane barriers; the hub
// works on lane 0 only.
void hub_app_init(EngineContext *ctx);
// Every frame, on every application lane between the frame-start and
// frame-end barriers.
void hub_app_frame(EngineContext *ctx);

// Once, after the last frame, on the main thread: the saves the hub's file
// thread still holds are written before the process ends (a slow disk is
// waited for a bounded time, and what is left then is named in the log).
void hub_app_exit();

// The hub's built-in files (fonts, glyph pages, icon atlas, images), in
// memory, so requests for them never touch the disk.
void hub_app_register_assets(AssetSystem *assets);
// A frame step: once per run the file thread looks for
// "<data root>/telemetry/studio_first_launch" and leaves it when missing;
// the step that finds the answer then records the machine's first launch as
// one install event, so later runs send nothing. Needs the backend's
// telemetry client, enabled.
void hub_app_first_launch_marker(HubBackend *b);
