// What the engine host gives the engine and the application it runs: the one
// `EngineContext` with its service table, the constant application
// configuration, the frame's words (quiet frames, wake-ups, shown notes) and
// the small services (metrics, cursor, text input, quit, focus, telemetry,
// crash uploads). The entry point implements it (entrypoint/jx_engine.cpp);
// the engine's modules and the hub include this header, never the host's.
//
// Everything here runs on the main thread unless said otherwise; the
// application lanes read the context only between the frame-start and
// frame-end barriers.
#pragma once
#include "engine/engine_host_input.h"

struct TelemetryClient;
struct UITextInputBridge;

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
    // The context's layout is part of the host's interface, insets
    // included: they keep this pairwise-swapped order here, and
    // engine_window_metrics hands them back in a, b, c, d order.
    f32 inset_b, inset_a, inset_d, inset_c;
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
    STEADY = 1, // the mode's own name, as the host's configuration calls it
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

// ---- the application's frame ----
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
// Lane 0, in the frame that draws the application's first whole screen: a
// window the host keeps hidden until then (the program restarted itself
// and the window of the run before still shows) is shown for this frame.
void engine_first_screen_drawn();
// Frames every lane ran (quiet frames do not count).
u32 engine_lane_frames();
// Lane 0: the application drew this frame, redrawing `pixels`. Written
// with the time, the draws submitted and the waits of the frame (and later
// its GPU time) where JX_FRAME_DAMAGE names a file (measurements);
// nothing in a normal run.
void engine_note_drawn_frame(u64 pixels);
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

// A stop the user did not ask for (a lost GPU device) leaves this file in
// the program's data folder: the reason on its first line, the session
// log's path on the second, for the next start to tell.
#define ENGINE_STOP_NOTE_NAME "stopped.txt"
