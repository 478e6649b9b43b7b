// The engine host, as the entry point drives it: start-up (OS layer, type
// table, lane plan and threads, GPU device, the application's state block
// and init), the frame step that runs the application on every lane in
// lockstep, the short shutdown, and the host's own state. What the engine
// and the application call of the host (the context, the services, the
// frame's words) is in engine/engine_host.h, which this host implements.
//
// Everything here runs on the main thread unless said otherwise; the
// application lanes read the context only between the frame-start and
// frame-end barriers.
#pragma once
#include "engine/engine_host.h"

struct LanePlan;

// What the entry point hands to engine_init.
struct EngineInitDesc {
    void *window;    // null when headless
    void *platform;  // copied into the context
    u32 width, height; // logical client size
    f32 dpi_scale;   // 1 when headless
    f32 inset_a, inset_b, inset_c, inset_d;
    u32 vsync;
    u32 temp_arena_size;
    u32 mode;        // ENGINE_MODE_*
    u32 texture_capacity, buffer_capacity;
    void *app_memory; // null: the host allocates the state block
};

// The host's platform words, shared by start-up, the frame step and the entry point.
struct HostState {
    u32 running;        // the main loop's condition
    u32 quit_requested; // never cleared once set
    u32 focused;
    u32 focused_last_frame;
    u32 mode;
    u32 has_gpu;
    f32 render_scale;
    f32 dpi_scale_applied;
    f32 max_dpr;
    u32 max_pixels;
    u32 frames_since_start;
    // The frame just run was quiet (engine_allow_quiet_frame): whatever it
    // presented was nobody's input.
    u32 last_frame_quiet;
    // From that frame's start, when the application next shows a change by
    // itself (engine_wake_within); ENGINE_WAKE_NONE = no word.
    u64 wake_in_ns;
};
constexpr u64 ENGINE_WAKE_NONE = ~0ull;

// The application the host runs, as its four calls. The hub's by default.
struct EngineApp {
    void (*register_types)();
    u64 (*state_size)();
    void (*init)(EngineContext *ctx);
    void (*frame)(EngineContext *ctx);
};

// ---- the application ----
// Installs the application's calls before engine_init; null restores the hub's.
void engine_set_app(const EngineApp *app);
// The process arguments; the "--lanes" scan of start-up reads them.
void engine_set_command_line(int argc, char **argv);

// ---- start-up, frame, shutdown ----
// All of start-up; returns once the application has initialised on every
// lane. False (logged) when a window was given but no GPU device can be
// made: the caller ends the process with exit code 1. A GPU device the
// process made before (a test's offscreen one) is kept as the device.
b32 engine_init(const EngineInitDesc *desc);
// One frame; nothing once the engine has stopped.
void engine_frame(f32 dt);
// Stops what writes files and releases the lanes; the caller then saves the
// window placement and ends the process.
void engine_shutdown();
// What the process ends with: 0, or ENGINE_EXIT_DEVICE_LOST once the GPU
// device was lost and the loop stopped on its own.
enum : i32 { ENGINE_EXIT_DEVICE_LOST = 1 };
i32 engine_exit_code();
// Bodies of the lane threads and pool threads; the argument points at the
// slot's ThreadContext pointer.
void engine_app_lane_thread(void *arg);
void engine_pool_thread(void *arg);

// ---- host pieces shared with the entry point ----
HostState *engine_host();
// The platform snapshot the entry point fills; copied into the context at
// the start of each frame.
InputSnapshot *engine_host_input();
// The lane plan start-up made.
const LanePlan *engine_lane_plan();
// The render scale after the configured caps (max_dpr, max_pixels).
f32 engine_render_scale_cap(f32 scale, i32 width, i32 height);
f32 engine_render_scale_cap_with(f32 scale, i32 width, i32 height, f32 max_dpr, u32 max_pixels);
// The text after the first "--lanes" among arguments 1 .. argc-2, or null.
const char *engine_lanes_argument(int argc, char **argv);
// Frame-start focus bookkeeping on the frame's copy of the input: focus-lost
// in the frame focus went, pads hidden while unfocused.
void engine_apply_focus(InputSnapshot *frame_input, HostState *host);
