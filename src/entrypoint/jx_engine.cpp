#include "entrypoint/jx_engine.h"

#include <math.h>

#include <atomic>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/assets/asset_loaders.h"
#include "engine/store/engine_store.h"
#include "entrypoint/entrypoint.h"
#include "entrypoint/frame_pacing.h"
#include "hub/hub_app.h"
#include "lib/crash_report.h"
#include "lib/diagnostics_identity.h"
#include "lib/diagnostics_pump.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/proc_progress.h"
#include "lib/reflect.h"
#include "lib/string_builder.h"
#include "lib/report.h"
#include "lib/telemetry.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"
#include "os/os_instance.h"
#include "os/os_sync.h"

static constexpr u64 ENGINE_DEFAULT_TEMP_ARENA = 67108864; // 64 MiB
static constexpr u64 ENGINE_TEMP_COMMIT_STEP = JX_KIB(64);
static constexpr u32 ENGINE_WATCHDOG_SECONDS = 10;
static constexpr const char *ENGINE_APP_VERSION = "1.0.0.002";

static const JxAppConfig g_app_config = {
    "Tolvar Studio", // title
    1180,            // width
    772,             // height
    1,               // vsync
    0,               // frame_ms: the host default
    0,               // mode: windowed
    nullptr,         // headless_option
    0,               // texture_capacity
    0,               // buffer_capacity
    0,               // lanes: automatic
    0,               // temp_arena_size: the entry point's
    0,               // max_anisotropy: 8
    0,               // frame_latency
    FRAME_PACING_OFF,
    0,               // max_dpr
    0,               // max_pixels
    // The hub's pages are laid out to fit from here up; a smaller window
    // would push the Projects header's buttons and the forms' columns out.
    800,             // min_width
    560,             // min_height
    // Every byte of the ring that an upload ever wrote stays resident (on a
    // software GPU the ring is host memory), and the hub uploads little after
    // its start. A glyph page (4 MiB) is larger than the ring and takes a
    // buffer of its own, released once its copy lands; the ring serves the
    // icons, images and buffers.
    JX_MIB(2),       // upload_ring_size
    // sRGB (11, 11, 15) in linear light: the window shows it from its first
    // frame, before the hub has anything to draw.
    {0.0033465f, 0.0033465f, 0.0047770f, 1.0f}, // base_color
};

static const EngineApp g_hub_app = {hub_app_register_types, hub_app_state_size, hub_app_init, hub_app_frame};

// A moment named in a frame, waiting for that frame to reach the window.
struct EngineShownNote {
    const char *what; // null: no line in JX_SHOWN_LOG
    u64 frame;        // the GPU frame it was named in
    EngineShownFn *then;
    void *user;
};

// The host's process-wide state.
static struct {
    HostState host;
    InputSnapshot input; // the platform snapshot of the frame being gathered
    const EngineApp *app = &g_hub_app;
    int argc;
    char **argv;
    void *cursor;
    u32 text_input_active;
    TelemetryClient *telemetry;
    DiagnosticsPump *diagnostics;
    ProgressWriter progress;
    u64 start_ns;
    char access_token[128];
    u64 account_id;
    b32 has_identity;

    EngineContext context;
    std::atomic<EngineContext *> context_ptr{nullptr};
    std::atomic<u32> running{1};
    std::atomic<u32> lanes_left{0}; // app lanes (not the host) that left their loop
    u32 host_frame_counter; // frames every lane ran; read by waiting lanes: changed only atomically
    b32 quiet_allowed;      // the application's word for the next frame (engine_allow_quiet_frame)
    b32 frame_quiet;        // the frame being run is quiet
    b32 quiet_gpu_frame;    // a quiet frame began its GPU frame after all
    PadState last_pads[INPUT_MAX_PADS]; // the pads the last frame saw

    LanePlan plan;
    LaneBarrier lane_barrier;
    LaneWideScope wide;
    ThreadContext main_context;
    ThreadContext lane_contexts[JX_MAX_LANES];
    ThreadContext *start_args[JX_MAX_LANES];
    OsThread *threads[JX_MAX_LANES];
    char arena_labels[JX_MAX_LANES][2][16];
    // Set from JX_FRAME_TIMES by the end-to-end measurements: every frame's
    // lane-0 time in microseconds, one line each. Null in a normal run.
    OsAppendFile *frame_times;
    // Set from JX_SHOWN_LOG by the start-up measurements: the moments the
    // application named in a drawn frame, written once the frame is in the
    // window. Null in a normal run.
    OsAppendFile *shown_log;
    EngineShownNote shown_pending[8];
    u32 shown_pending_count;
    // Set from JX_FRAME_DAMAGE: per drawn frame "f <µs since start> <pixels
    // redrawn> <frame index> <draws> <instances> <µs the main thread waited
    // on the device>", written once its GPU frame ended; per frame whose
    // GPU time became known "g <frame index> <GPU µs>"; per frame that
    // reached the window "s <frame index> <µs since start>".
    OsAppendFile *frame_damage;
    u64 drawn_at_us, drawn_pixels;
    b32 drawn_pending;
    i32 exit_code;
    // JX_TEST_HANG=lane, for the watchdog's tests: the last app lane blocks
    // for good on a word nobody changes, once it has run a frame.
    b32 test_hold_lane;
} g_engine;


static u32 atomic_load_u32(const u32 *p) { return std::atomic_ref<u32>(*(u32 *)p).load(); }
static void atomic_store_u32(u32 *p, u32 v) { std::atomic_ref<u32>(*p).store(v); }

// ---- small services ----

const JxAppConfig *jx_app_config() { return &g_app_config; }

void engine_set_app(const EngineApp *app) { g_engine.app = app ? app : &g_hub_app; }

void engine_set_command_line(int argc, char **argv) {
    g_engine.argc = argc;
    g_engine.argv = argv;
}

HostState *engine_host() { return &g_engine.host; }
InputSnapshot *engine_host_input() { return &g_engine.input; }
const LanePlan *engine_lane_plan() { return &g_engine.plan; }
EngineContext *engine_get() { return g_engine.context_ptr.load(); }

WindowMetrics *engine_window_metrics(WindowMetrics *out) {
    out->width = g_engine.context.width;
    out->height = g_engine.context.height;
    out->render_scale = g_engine.context.render_scale;
    out->inset_a = g_engine.context.inset_a;
    out->inset_b = g_engine.context.inset_b;
    out->inset_c = g_engine.context.inset_c;
    out->inset_d = g_engine.context.inset_d;
    return out;
}

void engine_set_cursor(CursorKind kind) {
    if ((i32)kind < 0 || (i32)kind >= CURSOR_KIND_COUNT) return;
    void *cursor = entrypoint_load_cursor((u32)kind);
    if (!cursor || cursor == g_engine.cursor) return;
    g_engine.cursor = cursor;
    entrypoint_show_cursor(cursor);
}

void engine_text_input_begin(const UITextInputBridge *) { g_engine.text_input_active = 1; }
void engine_text_input_end() { g_engine.text_input_active = 0; }
u32 engine_text_input_active() { return g_engine.text_input_active; }

// Also the console handler of headless runs, called on its own thread.
// Other starts hear from here on that this copy is closing, and wait for it.
void engine_request_quit() {
    os_instance_closing();
    atomic_store_u32(&g_engine.host.quit_requested, 1);
}

u32 engine_window_focused() { return g_engine.host.focused; }

TelemetryClient *engine_telemetry_client() { return g_engine.telemetry; }

// ---- render scale and arguments ----

f32 engine_render_scale_cap_with(f32 scale, i32 width, i32 height, f32 max_dpr, u32 max_pixels) {
    f32 s = scale;
    if (max_dpr > 0 && max_dpr < s) s = max_dpr;
    f64 area = (f64)width * (f64)height;
    if (max_pixels && area > 0 && area * s * s > (f64)max_pixels) return (f32)sqrt((f64)max_pixels / area);
    return s;
}

f32 engine_render_scale_cap(f32 scale, i32 width, i32 height) {
    return engine_render_scale_cap_with(scale, width, height, g_engine.host.max_dpr, g_engine.host.max_pixels);
}

const char *engine_lanes_argument(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i++)
        if (cstr_equal(argv[i], "--lanes")) return argv[i + 1];
    return nullptr;
}

// ---- diagnostics ----

static bool engine__parse_account_id(const char *text, u32 len, u64 *out) {
    if (len != 16) return false;
    u64 v = 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        u32 d;
        if (c >= '0' && c <= '9') d = (u32)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
        else return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// The access token and account id are read once; the token is never logged.
static void engine__read_identity() {
    u32 token_len = os_env_get("JX_ACCESS_TOKEN", g_engine.access_token, sizeof g_engine.access_token);
    char id[32];
    u32 id_len = os_env_get("JX_ACCOUNT_ID", id, sizeof id);
    if (!token_len || !id_len) return;
    if (!engine__parse_account_id(id, id_len, &g_engine.account_id)) {
        LOG_WARN("engine", "JX_ACCOUNT_ID is not 16 hexadecimal digits; diagnostics uploads stay off");
        return;
    }
    g_engine.has_identity = 1;
}

// The engine revision the crash context and telemetry carry; no build
// stamp feeds it in this build.
static constexpr u64 ENGINE_REVISION = 0;

static u16 engine__dpr_x100() {
    f32 scale = g_engine.context.render_scale > 0 ? g_engine.context.render_scale : 1.0f;
    return (u16)(scale * 100.0f + 0.5f);
}

void engine_crash_upload_start() {
    if (!g_engine.has_identity || !tctx_is_host()) return;
    diagnostics_pump_crash_upload(g_engine.diagnostics);
}

void engine_telemetry_start(const char *token, u64 account_id) {
    if (!token || !token[0]) return;
    TelemetryConfig config = {};
    config.build_kind = DIAG_BUILD_PUBLISH;
    config.account_id = account_id;
    config.engine_revision = ENGINE_REVISION;
    config.access_token = token;
    config.consent = telemetry_permitted(0);
    TelemetryClient *client = telemetry_create(&config);
    if (!client) return;

    GpuDeviceInfo gpu = {};
    if (g_engine.host.has_gpu && gpu_is_initialized()) gpu_device_info(&gpu);
    DiagnosticsAppInfo app = {};
    app.app_kind = DIAG_APP_STUDIO;
    app.app_version = ENGINE_APP_VERSION;
    app.engine_version = build_origin();
    app.gpu_vendor = gpu.vendor;
    app.gpu_name = gpu.adapter;
    app.gpu_driver = gpu.driver;
    app.display_width = (u16)(g_engine.context.width > 0 ? g_engine.context.width : 0);
    app.display_height = (u16)(g_engine.context.height > 0 ? g_engine.context.height : 0);
    app.dpr_x100 = engine__dpr_x100();
    app.game_title = "";
    app.bundle_id = build_edition();
    telemetry_session_start(client, &app);

    DiagnosticsPumpConfig pump = {};
    pump.telemetry = client;
    pump.access_token = token;
    pump.account_id = account_id;
    pump.crash_uploads = strlen(token) == TELEMETRY_TOKEN_LENGTH;
    pump.report_uploads = strlen(token) == REPORT_TOKEN_LENGTH;
    g_engine.diagnostics = diagnostics_pump_start(&pump);
    if (g_engine.diagnostics) g_engine.telemetry = client;
    LOG_INFO("engine", "engine_telemetry_start: telemetry %, crash uploads %, report uploads %",
             telemetry_enabled(g_engine.telemetry) ? "on" : "off",
             g_engine.diagnostics && pump.crash_uploads ? "on" : "off",
             g_engine.diagnostics && pump.report_uploads ? "on" : "off");
}

// Long enough for the last batch and the uploaders' claims on a data folder
// that answers late; a slower one keeps them for the next start.
static constexpr u64 ENGINE_DIAGNOSTICS_STOP_MS = 5000;

void engine_telemetry_stop(i32 exit_code) {
    TelemetryClient *client = g_engine.telemetry;
    DiagnosticsPump *pump = g_engine.diagnostics;
    g_engine.telemetry = nullptr;
    g_engine.diagnostics = nullptr;
    if (!pump) return;
    telemetry_session_end(client, exit_code);
    telemetry_batch_close(client);
    if (!diagnostics_pump_stop(pump, ENGINE_DIAGNOSTICS_STOP_MS))
        LOG_WARN("engine", "diagnostics: the data folder did not take the last telemetry within % s",
                 ENGINE_DIAGNOSTICS_STOP_MS / 1000);
}

void engine_telemetry_restart(const char *token, u64 account_id) {
    if (!tctx_is_host()) return;
    engine_telemetry_stop(0);
    engine_telemetry_start(token, account_id);
}

static void engine__publish_crash_context() {
    DiagnosticsBuildInfo build = {};
    build.build_kind = DIAG_BUILD_PUBLISH;
    build.machine = machine_id_hash();
    DiagnosticsAppInfo app = {};
    app.app_kind = DIAG_APP_STUDIO;
    app.app_version = ENGINE_APP_VERSION;
    app.engine_version = build_origin();
    app.bundle_id = build_edition();
    crash_context_update(&build, &app);
}

// ---- threads ----

static void engine__label_arenas(ThreadContext *ctx, u32 slot) {
    for (u32 k = 0; k < 2; k++) {
        format_buf(g_engine.arena_labels[slot][k], sizeof g_engine.arena_labels[slot][k], "t% temp[%]", slot, k);
        if (ctx->temp[k]) arena_set_name(ctx->temp[k], g_engine.arena_labels[slot][k]);
    }
}

static constexpr u32 ENGINE_TEST_HOLD_AFTER_FRAMES = 1;

static void engine__test_hold_lane(u32 frames_seen, const ThreadContext *ctx) {
    if (!g_engine.test_hold_lane || frames_seen < ENGINE_TEST_HOLD_AFTER_FRAMES || ctx->lane + 1u != ctx->lane_count)
        return;
    LOG_INFO("engine", "test hook: lane % blocks for good", ctx->lane);
    u32 never = 0;
    for (;;) os_wait_address(&never, 0, 1000000);
}

void engine_app_lane_thread(void *arg) {
    ThreadContext *ctx = *(ThreadContext **)arg;
    tctx_set_current(ctx);
    thread_set_priority(0);
    lane_plan_apply(&g_engine.plan, ctx->slot);
    u32 lanes = ctx->lane_count;
    lane_barrier_arrive(&g_engine.lane_barrier, lanes);
    g_engine.app->init(&g_engine.context);
    tctx_reset_temp_arenas();
    for (u32 seen = 0;; seen++) {
        lane_barrier_arrive(&g_engine.lane_barrier, lanes);
        lane_barrier_arrive_frame_start(&g_engine.lane_barrier, lanes, &g_engine.host_frame_counter, seen);
        if (!g_engine.running.load()) break;
        g_engine.app->frame(&g_engine.context);
        engine__test_hold_lane(seen, ctx);
        tctx_reset_temp_arenas();
    }
    g_engine.lanes_left.fetch_add(1);
}

void engine_pool_thread(void *arg) {
    ThreadContext *ctx = *(ThreadContext **)arg;
    tctx_set_current(ctx);
    thread_set_priority(0);
    lane_plan_apply(&g_engine.plan, ctx->slot);
    lane_wide_worker_loop();
}

static void engine__start_threads(u64 temp_size) {
    u32 lanes = g_engine.plan.lanes, threads = g_engine.plan.threads;
    for (u32 i = 1; i < threads; i++) {
        bool app_lane = i < lanes;
        ThreadContext *ctx = &g_engine.lane_contexts[i];
        tctx_create(ctx, i, app_lane ? lanes : threads, app_lane ? &g_engine.lane_barrier : &g_engine.wide.barrier, &g_engine.wide,
                    temp_size, ENGINE_TEMP_COMMIT_STEP);
        ctx->slot_end = (u8)threads;
        engine__label_arenas(ctx, i);
        g_engine.start_args[i] = ctx;
        g_engine.threads[i] = thread_start(app_lane ? engine_app_lane_thread : engine_pool_thread, &g_engine.start_args[i]);
        char name[32];
        format_buf(name, sizeof name, "Thread %", i);
        thread_set_name(g_engine.threads[i], name);
    }
}

static b32 engine__start_gpu(const EngineInitDesc *desc) {
    const JxAppConfig *config = &g_app_config;
    GpuInitDesc gpu = {};
    gpu.window = desc->window;
    gpu.platform = desc->platform;
    gpu.width = (u32)(desc->width * g_engine.host.render_scale);
    gpu.height = (u32)(desc->height * g_engine.host.render_scale);
    gpu.thread_count = (u8)g_engine.plan.threads;
    gpu.vsync = desc->vsync;
    gpu.max_buffers = desc->buffer_capacity;
    gpu.max_textures = desc->texture_capacity;
    gpu.max_anisotropy = config->max_anisotropy == 0 ? 8 : min_u32(config->max_anisotropy, 16);
    gpu.frame_latency = config->frame_latency;
    gpu.upload_ring_size = config->upload_ring_size;
    gpu.host_memory_hint = 1ull << 31;
    // A device the process made before start-up (the screen tests' offscreen
    // one) is the device, and one opened early for the window is not needed.
    if (gpu_is_initialized()) gpu_device_drop_early();
    if (!gpu_is_initialized() && !gpu_device_init(&gpu)) {
        LOG_ERROR("engine", "engine_init: no GPU device available; a window needs one (run with --headless)");
        return 0;
    }
    gpu_resize_swapchain(gpu.width, gpu.height);
    return 1;
}

// ---- start-up moments ----

void engine_note_shown_then(const char *what, EngineShownFn *then, void *user) {
    if (!tctx_is_host() || (!g_engine.shown_log && !then)) return;
    JX_ASSERT(g_engine.shown_pending_count < JX_COUNT(g_engine.shown_pending));
    u64 frame = g_engine.host.has_gpu && gpu_is_initialized() ? gpu_frame_index() : 0;
    g_engine.shown_pending[g_engine.shown_pending_count++] = {what, frame, then, user};
}

void engine_note_shown(const char *what) { engine_note_shown_then(what, nullptr, nullptr); }

void engine_first_screen_drawn() {
    if (tctx_is_host() && g_engine.host.mode == ENGINE_MODE_WINDOWED) entrypoint_show_held_window();
}

// The moments named in frames up to `frame`, which reached the window at
// `shown_ns`. Written in wall-clock milliseconds, so that the measuring
// process can set them against the moment it started this one.
static void engine__settle_shown(u64 frame, u64 shown_ns) {
    u64 now_ns = os_now_ns(), now_ms = os_unix_time_ms();
    u64 ago_ms = now_ns > shown_ns ? (now_ns - shown_ns) / 1000000 : 0;
    u32 kept = 0;
    for (u32 i = 0; i < g_engine.shown_pending_count; i++) {
        EngineShownNote note = g_engine.shown_pending[i];
        if (note.frame > frame) {
            g_engine.shown_pending[kept++] = note;
            continue;
        }
        if (note.what && g_engine.shown_log) {
            char line[96];
            u32 n = format_buf(line, sizeof line, "% %\n", note.what, now_ms - ago_ms);
            os_append_write(g_engine.shown_log, line, n);
        }
        if (note.then) note.then(note.user, shown_ns);
    }
    g_engine.shown_pending_count = kept;
}

// The frames that reached the window since the last call: their "s" lines,
// and the moments named in them.
static void engine__take_shown() {
    GpuFrameShown shown[16];
    u32 count = gpu_take_shown_frames(shown, JX_COUNT(shown));
    for (u32 i = 0; i < count; i++) {
        if (g_engine.frame_damage) {
            char line[64];
            u64 at = os_ns_between(shown[i].shown_ns, g_engine.start_ns) / 1000;
            u32 n = format_buf(line, sizeof line, "s % %\n", shown[i].frame, at);
            os_append_write(g_engine.frame_damage, line, n);
        }
        engine__settle_shown(shown[i].frame, shown[i].shown_ns);
    }
}

// The window shows the application's base colour as soon as it can
// present: the application's own start (pipelines, fonts, images) comes
// after it, and its first drawn frame replaces this one. The colour is
// cleared into the window's image itself: making the canvas and copying it
// over would double the first picture's cost on a software rasteriser.
static void engine__present_base_color() {
    if (!gpu_presents_to_window()) return;
    gpu_begin_frame();
    engine_note_shown("first_frame");
    b32 put_now = gpu_clear_window_image(g_app_config.base_color);
    if (!put_now) {
        GpuPassDesc clear = {};
        memcpy(clear.clear_color, g_app_config.base_color, sizeof clear.clear_color);
        clear.load_depth = 1; // a colour only: the application clears depth in its own passes if it tests it
        gpu_begin_pass(&clear);
        gpu_end_pass();
    }
    gpu_end_frame();
    gpu_wait_frame_shown();
    // Cleared straight into the window: there already.
    if (put_now) engine__settle_shown(UINT64_MAX, os_now_ns());
    engine__take_shown();
}

// ---- start-up ----

static void engine__open_frame_times() {
    char path[512];
    if (os_env_get("JX_FRAME_TIMES", path, sizeof path)) g_engine.frame_times = os_append_open(path);
    if (os_env_get("JX_SHOWN_LOG", path, sizeof path)) g_engine.shown_log = os_append_open(path);
    if (os_env_get("JX_FRAME_DAMAGE", path, sizeof path)) g_engine.frame_damage = os_append_open(path);
}

b32 engine_init(const EngineInitDesc *desc) {
    const JxAppConfig *config = &g_app_config;
    HostState *host = &g_engine.host;
    os_init();
    g_engine.start_ns = os_now_ns();
    engine__open_frame_times();
    host->mode = desc->mode;
    host->has_gpu = desc->mode != ENGINE_MODE_HEADLESS;
    frame_pacer_reset(frame_pacer_get());

    // The core library's built-in types and the store's documents; the hub's
    // follow through its own entry point.
    type_table_register(REFLECT_BUILTIN_TYPES, JX_COUNT(REFLECT_BUILTIN_TYPES));
    type_table_register(ENGINE_STORE_TYPES, ENGINE_STORE_TYPE_COUNT);
    type_table_register(ASSET_BLOB_TYPES, ASSET_BLOB_TYPE_COUNT);
    g_engine.app->register_types();
    type_table_finalize();

    f32 dpi = desc->dpi_scale > 0 ? desc->dpi_scale : 1;
    host->max_dpr = config->max_dpr > 0 ? config->max_dpr : 0;
    host->max_pixels = config->max_pixels;
    host->render_scale = engine_render_scale_cap(dpi, (i32)desc->width, (i32)desc->height);
    host->dpi_scale_applied = dpi;
    if (host->render_scale != dpi) {
        LOG_INFO("engine", "render dpr capped: device % -> % (max_dpr %, max_pixels %)", dpi, host->render_scale,
                 host->max_dpr, host->max_pixels);
    }

    g_engine.plan = lane_plan_resolve(engine_lanes_argument(g_engine.argc, g_engine.argv), config->lanes);
    u64 temp_size = config->temp_arena_size   ? config->temp_arena_size
                    : desc->temp_arena_size ? desc->temp_arena_size
                                            : ENGINE_DEFAULT_TEMP_ARENA;

    EngineContext first = {};
    first.width = (i32)desc->width;
    first.height = (i32)desc->height;
    first.render_scale = host->render_scale;
    first.inset_a = desc->inset_a;
    first.inset_b = desc->inset_b;
    first.inset_c = desc->inset_c;
    first.inset_d = desc->inset_d;
    first.platform = desc->platform;
    g_engine.context = first;
    g_engine.context_ptr.store(&g_engine.context);

    LOG_INFO("engine", "Starting with % lanes of % threads", g_engine.plan.lanes, g_engine.plan.threads);
    g_engine.lane_barrier = {};
    g_engine.lanes_left.store(0);
    lane_watchdog_configure(ENGINE_WATCHDOG_SECONDS, true);
    char hang[16];
    g_engine.test_hold_lane = os_env_get("JX_TEST_HANG", hang, sizeof hang) && cstr_equal(hang, "lane");

    tctx_create(&g_engine.main_context, 0, g_engine.plan.lanes, &g_engine.lane_barrier, &g_engine.wide, temp_size, ENGINE_TEMP_COMMIT_STEP);
    g_engine.main_context.slot_end = (u8)g_engine.plan.threads;
    tctx_set_current(&g_engine.main_context);

    if (crash_handler_install()) engine__publish_crash_context();
    const CpuTopology *topology = os_cpu_topology_get();
    cpu_topology_log(topology);
    lane_plan_log(&g_engine.plan, topology);
    lane_plan_apply(&g_engine.plan, 0);
    engine__label_arenas(&g_engine.main_context, 0);
    // The window first: its base colour is up before the lanes and the
    // application start, which the first picture does not need.
    if (host->has_gpu && !engine__start_gpu(desc)) return 0;
    if (host->has_gpu) engine__present_base_color();
    engine__start_threads(temp_size);
    host->running = 1;

    u64 state_size = g_engine.app->state_size();
    void *state = desc->app_memory;
    if (!state && state_size) {
        state = os_mem_alloc(state_size); // zero-filled
        if (!state) {
            LOG_ERROR("engine", "engine_init: cannot allocate the application's state of % bytes", state_size);
            return 0;
        }
    }
    g_engine.context.app_state = state;
    g_engine.context.app_state_size = state_size;

    lane_barrier_arrive(&g_engine.lane_barrier, g_engine.plan.lanes);
    g_engine.app->init(&g_engine.context);
    tctx_reset_temp_arenas();
    lane_wide_reset_temp_arenas();
    lane_barrier_arrive(&g_engine.lane_barrier, g_engine.plan.lanes);

    if (tctx_is_host()) {
        engine__read_identity();
        if (g_engine.has_identity) engine_telemetry_start(g_engine.access_token, g_engine.account_id);
        g_engine.progress = jx_progress_open();
    }
    host->focused_last_frame = 1;
    host->focused = 1;
    return 1;
}

// ---- the frame ----

static void engine__hide_pads(InputSnapshot *in) {
    for (PadState &p : in->pads) {
        u32 connected = p.connected;
        p = {};
        p.connected = connected;
    }
}

void engine_apply_focus(InputSnapshot *frame_input, HostState *host) {
    if (host->focused_last_frame && !host->focused) {
        frame_input->focus_lost = 1;
        host->focused_last_frame = 0;
        engine__hide_pads(frame_input);
        return;
    }
    frame_input->focus_lost = 0;
    host->focused_last_frame = host->focused;
    if (!host->focused) engine__hide_pads(frame_input);
}

// The next start reads this note and tells the user why the window went.
static void engine__leave_stop_note(const char *reason) {
    char dir[512], path[600];
    if (!os_app_data_dir(nullptr, dir, sizeof dir)) return;
    format_buf(path, sizeof path, "%/%", (const char *)dir, ENGINE_STOP_NOTE_NAME);
    char note[1200];
    u32 n = format_buf(note, sizeof note, "%\n%\n", reason, crash_log_file());
    // Moved into place new: a link planted at the name is replaced, never
    // written through.
    if (!os_replace_file(path, note, n, 0)) LOG_WARN("engine", "cannot write %", (const char *)path);
}

static void engine__check_device_lost() {
    HostState *host = &g_engine.host;
    if (!gpu_is_device_lost() || !tctx_is_host() || !host->running) return;
    LOG_ERROR("engine", "gpu device lost — shutting down. see gpu device-lost log above");
    host->running = 0;
    g_engine.exit_code = ENGINE_EXIT_DEVICE_LOST;
    engine__leave_stop_note(gpu_device_lost_reason());
}

i32 engine_exit_code() { return g_engine.exit_code; }

static void engine__report_first_frame() {
    u64 ms = (u64)os_ns_to_ms(os_ns_between(os_now_ns(), g_engine.start_ns));
    jx_progress_report(&g_engine.progress, PROGRESS_KIND_FIRST_FRAME, ms, 0, 1, 1, "first_frame");
}

static void engine__record_frame_time(u64 began_ns) {
    if (!g_engine.frame_times || !tctx_is_host()) return;
    char line[24];
    u32 n = format_buf(line, sizeof line, "%\n", (u64)(os_ns_between(os_now_ns(), began_ns) / 1000));
    // Past the file layer's test hooks: a test that slows the data folder
    // (where tests keep this record) measures the frames, not its own slowing.
    os_write_all(g_engine.frame_times->fd, line, n);
}

void engine_note_drawn_frame(u64 pixels) {
    if (!g_engine.frame_damage || !tctx_is_host()) return;
    g_engine.drawn_at_us = os_ns_between(os_now_ns(), g_engine.start_ns) / 1000;
    g_engine.drawn_pixels = pixels;
    g_engine.drawn_pending = 1;
}

// After the GPU frame's end: the drawn frame with what it submitted and
// what its begin and end waited, then the GPU times that became known.
static void engine__write_frame_damage() {
    if (!g_engine.frame_damage) return;
    char line[128];
    if (g_engine.drawn_pending) {
        const GpuFrameStats *stats = gpu_frame_stats();
        u32 n = format_buf(line, sizeof line, "f % % % % % %\n", g_engine.drawn_at_us, g_engine.drawn_pixels,
                           gpu_frame_index() - 1, stats->draw_calls, stats->instances,
                           (u64)(gpu_frame_wait_ms() * 1000.0));
        os_append_write(g_engine.frame_damage, line, n);
        g_engine.drawn_pending = 0;
    }
    GpuFrameTime times[16];
    u32 count = gpu_take_frame_gpu_times(times, JX_COUNT(times));
    for (u32 i = 0; i < count; i++) {
        u32 n = format_buf(line, sizeof line, "g % %\n", times[i].frame, (u64)(times[i].gpu_ms * 1000.0));
        os_append_write(g_engine.frame_damage, line, n);
    }
}

void engine_allow_quiet_frame() {
    if (tctx_is_host()) g_engine.quiet_allowed = 1;
}

b32 engine_frame_is_quiet() { return g_engine.frame_quiet; }

void engine_wake_within(f32 seconds) {
    if (!tctx_is_host()) return;
    u64 ns = seconds > 0 ? (u64)((f64)seconds * 1e9) : 0;
    if (ns < g_engine.host.wake_in_ns) g_engine.host.wake_in_ns = ns;
}

void engine_begin_gpu_frame() {
    if (!tctx_is_host() || !g_engine.frame_quiet || g_engine.quiet_gpu_frame || !g_engine.host.has_gpu) return;
    gpu_begin_frame();
    g_engine.quiet_gpu_frame = 1;
}

u32 engine_lane_frames() { return atomic_load_u32(&g_engine.host_frame_counter); }

// A frame may be quiet when the application asked for it in the last frame
// and nothing came in since: no input, no focus change, the pads as they
// were, no quit on its way.
static bool engine__frame_can_be_quiet(const InputSnapshot *in, bool quit) {
    bool allowed = g_engine.quiet_allowed;
    g_engine.quiet_allowed = 0;
    bool pads_same = memcmp(in->pads, g_engine.last_pads, sizeof in->pads) == 0;
    memcpy(g_engine.last_pads, in->pads, sizeof in->pads);
    if (!allowed || quit || !g_engine.host.running || !pads_same) return false;
    return in->event_count == 0 && in->motion_dx == 0 && in->motion_dy == 0 && !in->focus_lost;
}

// Lane 0 alone: the other lanes stay asleep at the frame-start barrier (the
// frame counter they watch does not move) and the device gets no frame.
static void engine__quiet_frame(u64 began_ns) {
    g_engine.quiet_gpu_frame = 0;
    g_engine.app->frame(&g_engine.context);
    tctx_reset_temp_arenas();
    if (!g_engine.host.has_gpu) return;
    if (g_engine.quiet_gpu_frame) {
        gpu_end_frame();
        gpu_wait_frame_shown();
        engine__write_frame_damage();
        engine__take_shown();
        engine__check_device_lost();
    } else {
        // The last frame drawn before the program goes quiet is shown after
        // its own end: its record is written here, not when a later one ends.
        // A frame painted on the CPU is put without a GPU frame: once it is
        // in the window, its shown record goes too.
        gpu_wait_frame_shown();
        engine__write_frame_damage();
        engine__take_shown();
    }
    g_engine.quiet_gpu_frame = 0;
    engine__record_frame_time(began_ns);
}

// Every lane and a GPU frame; false when the frame ended early (stopped, or
// the device was lost).
static bool engine__lane_frame(u64 began_ns) {
    HostState *host = &g_engine.host;
    std::atomic_ref<u32> counter(g_engine.host_frame_counter);
    counter.exchange(counter.load() + 1);
    if (host->has_gpu) gpu_begin_frame();
    // Beginning the frame is where a lost device shows. The lanes learn
    // whether the frame runs only from `running` after the barrier, so the
    // loss is settled before it: a frame the lanes ran without lane 0 would
    // leave them waiting in the application's own barriers for ever.
    if (host->has_gpu && gpu_is_device_lost()) {
        engine__check_device_lost();
        g_engine.running.store(0);
    }
    lane_barrier_arrive(&g_engine.lane_barrier, g_engine.plan.lanes);
    if (!g_engine.running.load()) {
        if (host->has_gpu) gpu_end_frame();
        return false;
    }
    g_engine.app->frame(&g_engine.context);
    tctx_reset_temp_arenas();
    lane_wide_reset_temp_arenas();
    lane_barrier_arrive(&g_engine.lane_barrier, g_engine.plan.lanes);

    if (host->has_gpu) {
        gpu_end_frame();
        // One frame in flight where frames are put into the window: the
        // next frame reads its input once this one is shown, so a gesture
        // waits about one frame and nothing is drawn that nobody sees.
        gpu_wait_frame_shown();
        engine__write_frame_damage();
        engine__take_shown();
        engine__record_frame_time(began_ns);
        if (g_app_config.pacing == STEADY && host->mode == ENGINE_MODE_WINDOWED) engine_apply_frame_pacing();
        engine__check_device_lost();
    }
    return true;
}

void engine_frame(f32 dt) {
    u64 began_ns = os_now_ns();
    HostState *host = &g_engine.host;
    if (!g_engine.running.load()) return;
    bool quit = atomic_load_u32(&host->quit_requested) != 0;

    g_engine.context.dt = dt;
    g_engine.context.input = g_engine.input;
    engine_apply_focus(&g_engine.context.input, host);
    g_engine.input.event_count = 0;
    g_engine.input.motion_dx = 0;
    g_engine.input.motion_dy = 0;
    g_engine.running.store(host->running);

    g_engine.frame_quiet = engine__frame_can_be_quiet(&g_engine.context.input, quit);
    host->wake_in_ns = ENGINE_WAKE_NONE;
    host->last_frame_quiet = g_engine.frame_quiet;
    if (g_engine.frame_quiet) engine__quiet_frame(began_ns);
    else if (!engine__lane_frame(began_ns)) return;
    g_engine.frame_quiet = 0;
    // Without a device a frame is done once laid out (and timed then, so a
    // headless loop's progress shows too).
    if (!host->has_gpu) {
        engine__settle_shown(UINT64_MAX, os_now_ns());
        engine__record_frame_time(began_ns);
    }
    // The count stops at its maximum instead of wrapping, so the first frame
    // is reported once however long the program runs.
    if (host->frames_since_start != 0xFFFFFFFFu) host->frames_since_start++;
    if (host->frames_since_start == 1 && tctx_is_host()) engine__report_first_frame();
    g_engine.context.frame++;
    g_engine.context.time += dt;
    if (quit) host->running = 0;
}

// ---- shutdown ----

// Pool threads leave their loop once they see the stop word with a new
// post; lanes have left theirs when the last frame ran or shutdown began.
static void engine__join_threads() {
    std::atomic_ref<u32>(g_engine.wide.stop).store(1);
    std::atomic_ref<u32>(g_engine.wide.post).fetch_add(1);
    os_wake_address(&g_engine.wide.post);
    for (u32 i = 1; i < g_engine.plan.threads; i++) {
        thread_join(g_engine.threads[i]);
        g_engine.threads[i] = nullptr;
    }
}

// The lanes leave their loop at the frame-start barrier once running is 0.
// Releasing that barrier with one arrival of the host's holds only while
// host and lanes agree on which barrier each waits at; a frame that ended
// early breaks that, and the join then waited forever. Shutdown instead
// lets the barrier go until every lane has left.
static void engine__stop_lanes() {
    g_engine.running.store(0);
    u32 app_lanes = 0;
    for (u32 i = 1; i < g_engine.plan.lanes && i < g_engine.plan.threads; i++)
        if (g_engine.threads[i]) app_lanes++;
    while (g_engine.lanes_left.load() < app_lanes) {
        lane_barrier_release_all(&g_engine.lane_barrier);
        os_sleep_precise(200);
    }
}

void engine_shutdown() {
    HostState *host = &g_engine.host;
    // Drops arrive through the window's own events: there is no drop thread to stop.
    host->running = 0;
    if (tctx_is_host()) {
        engine_telemetry_stop(g_engine.exit_code);
        jx_progress_close(&g_engine.progress);
        if (host->has_gpu && gpu_is_initialized()) gpu_pipeline_cache_save();
        // Every way out of the program comes here: no driver thread may still
        // compile once the process tears down.
        gpu_device_shutdown();
    }
    g_engine.context_ptr.store(nullptr);
    engine__stop_lanes();
    engine__join_threads();
    if (tctx_is_host()) hub_app_exit();
}
