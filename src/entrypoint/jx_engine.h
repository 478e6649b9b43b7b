// The engine host: the one `EngineContext` the application sees, the
// constant application configuration, start-up (OS layer, type table, lane
// plan and threads, GPU device, the application's state block and init),
// the frame step that runs the application on every lane in lockstep, the
// short shutdown, and the small services the application calls (metrics,
// cursor, text input, quit, focus, telemetry client).
//
// Everything here runs on the main thread unless said otherwise; the
// application lanes read the context only between the frame-start and
// frame-end barriers.
#pragma once
#include "engine/input/input.h"

struct TelemetryClient;
struct UITextInputBridge;
struct LanePlan;

enum { ENGINE_MAX_SERVICES = 64 };

// A service in the engine's table: 32-bit FNV-1a of its type name, and it.
struct EngineService {
    u32 typehash;
    void *service;
};

struct EngineContext {
    f32 dt;     // seconds since the previous frame
    f32 time;   // seconds since start; dt is added at the end of every frame
    u32 frame;  // 0 at start, +1 at the end of every frame
    i32 width;  // logical pixels
    i32 height;
    f32 render_scale;                       // device pixels per logical pixel, capped
    f32 inset_b, inset_a, inset_d, inset_c; // stored pairwise swapped
    InputSnapshot input;
    void *app_state;
    u64 app_state_size;
    void *platform;
    EngineService services[ENGINE_MAX_SERVICES];
    u32 service_count;
};

struct WindowMetrics {
    i32 width, height;
    f32 render_scale;
    f32 inset_a, inset_b, inset_c, inset_d;
};

enum CursorKind : i32 {
    CURSOR_ARROW = 0,
    CURSOR_IBEAM = 1,
    CURSOR_HAND = 2,
    CURSOR_SIZE_NS = 3,
    CURSOR_SIZE_WE = 4,
    CURSOR_SIZE_NESW = 5,
    CURSOR_SIZE_NWSE = 6,
    CURSOR_SIZE_ALL = 7,
    CURSOR_NOT_ALLOWED = 8,
    CURSOR_CROSS = 9,
    CURSOR_KIND_COUNT = 10,
};

enum FramePacing : u32 {
    FRAME_PACING_OFF = 0,
    STEADY = 1,
};

enum : u32 { ENGINE_MODE_WINDOWED = 0, ENGINE_MODE_HEADLESS = 2 };

// The constant configuration compiled into the program.
struct JxAppConfig {
    const char *title;           // null keeps "JX"
    i32 width, height;           // logical client size; 0 or less keeps 1280 x 720
    i32 vsync;                   // 0 keeps on; 1 on; other values off
    f32 frame_ms;                // 0 keeps 16.667 windowed, 100 headless
    u32 mode;                    // 2 = headless
    const char *headless_option; // an extra argument that also selects headless
    u32 texture_capacity;        // 0 = the GPU layer's default
    u32 buffer_capacity;         // 0 = the GPU layer's default
    u32 lanes;                   // 0 = automatic; below "--lanes" and JX_LANES
    u32 temp_arena_size;         // 0 = the entry point's value
    u32 max_anisotropy;          // 0 = 8; above 16 = 16
    u32 frame_latency;           // 0 = the GPU layer's default
    u32 pacing;                  // FramePacing
    f32 max_dpr;                 // render scale cap; 0 = none
    u32 max_pixels;              // rendered pixel cap; 0 = none
    i32 min_width, min_height;   // logical client size the window cannot shrink below; 0 = none
    u64 upload_ring_size;        // 0 = the GPU layer's default (64 MiB)
    f32 base_color[4];           // linear RGBA under everything drawn; all 0 = black
};

const JxAppConfig *jx_app_config();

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
// Lane 0, during a frame: the application has nothing left for the other
// lanes or the GPU, so the next frame may be quiet if no input arrives
// for it: it runs on lane 0 alone, without a GPU frame (the other lanes
// and the device sleep on). Asked anew every frame.
void engine_allow_quiet_frame();
// Whether the frame being run is quiet: only lane 0 runs it, and nothing
// that needs every lane may be called; it has no GPU frame until
// engine_begin_gpu_frame.
b32 engine_frame_is_quiet();
// Lane 0, during a frame: the application will show a change by itself
// `seconds` after this frame began (a step of an animation at a set time;
// 0 = as soon as the display allows), so an idle window's loop wakes for
// it rather than sleeping out its idle period. The earliest word of a frame
// counts; asked anew every frame.
void engine_wake_within(f32 seconds);
// Lane 0, in a quiet frame that finds it has something to draw after all:
// begins the GPU frame the host left out (the host ends it with the frame).
// Nothing in a frame that already has one, or without a device.
void engine_begin_gpu_frame();
// Lane 0, in a frame that draws: a test hook for start-up measurements.
// With JX_SHOWN_LOG naming a file, "<what> <unix ms>" is appended once the
// frame (or a later one) is in the window: its put is done or its present
// returned (headless: once it is laid out); nothing otherwise. The host
// names "first_frame" itself, at its base-colour frame before the
// application starts. At most eight waiting at once; `what` is a literal
// (it is kept until the frame is shown).
void engine_note_shown(const char *what);
// The same, and `then` is called on lane 0 with the os_now_ns time the
// frame reached the window, in a normal run too; `what` may be null (no
// line).
typedef void EngineShownFn(void *user, u64 shown_ns);
void engine_note_shown_then(const char *what, EngineShownFn *then, void *user);
// Frames every lane ran (quiet frames do not count).
u32 engine_lane_frames();
// Lane 0: the application drew this frame, redrawing `pixels`. Written
// with the time, the draws submitted and the waits of the frame (and later
// its GPU time) where JX_FRAME_DAMAGE names a file (measurements);
// nothing in a normal run.
void engine_note_drawn_frame(u64 pixels);
// Stops what writes files and releases the lanes; the caller then saves the
// window placement and ends the process.
void engine_shutdown();
// What the process ends with: 0, or ENGINE_EXIT_DEVICE_LOST once the GPU
// device was lost and the loop stopped on its own.
enum : i32 { ENGINE_EXIT_DEVICE_LOST = 1 };
i32 engine_exit_code();
// A stop the user did not ask for (a lost GPU device) leaves this file in
// the program's data folder: the reason on its first line, the session
// log's path on the second, for the next start to tell.
#define ENGINE_STOP_NOTE_NAME "stopped.txt"
// Bodies of the lane threads and pool threads; the argument points at the
// slot's ThreadContext pointer.
void engine_app_lane_thread(void *arg);
void engine_pool_thread(void *arg);

// ---- services ----
// Null before start-up made the context and again once shutdown began.
EngineContext *engine_get();
WindowMetrics *engine_window_metrics(WindowMetrics *out);
// Kinds 0 .. 9 show that system cursor; anything else changes nothing.
void engine_set_cursor(CursorKind kind);
// Only records that text input is active; nothing of the bridge is kept.
void engine_text_input_begin(const UITextInputBridge *bridge);
void engine_text_input_end();
u32 engine_text_input_active();
// The frame that reads the request is the last.
void engine_request_quit();
u32 engine_window_focused();
TelemetryClient *engine_telemetry_client();
void engine_telemetry_start(const char *token, u64 account_id);
void engine_telemetry_stop(i32 exit_code);
void engine_telemetry_restart(const char *token, u64 account_id);
// Starts another run of the crash uploader over the pending records (at
// once, or after the run under way, which listed them before), so a record
// written during this start (a run's crash) is sent in it; nothing without
// an access token or off the main thread.
void engine_crash_upload_start();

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
