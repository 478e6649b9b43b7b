// The hub as the engine host's application: its state block, the four entry
// points and the built-in assets. Lane 0 does all the hub's work; the asset
// system's update and the font tick run on every lane.
#include "hub/hub_app.h"
#include "builtin_assets.h"
#include "engine/assets/assets.h"
#include "engine/store/download_mint.h"
#include "engine/ui/ui_cpu_caret.h"
#include "engine/ui/ui_frame_damage.h"
#include "engine/ui/ui_system.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_self_install.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui.h"
#include "lib/blob_asset.h"
#include "lib/log.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"

// The version the first-launch event reports.
static const char HUB_APP_VERSION[] = "1.0.0.002";

// The longest the window stays dark waiting for the first screen's text and
// logo, and keeps the splash while the main page's text loads; past it the
// screen shows with whatever has arrived, so a glyph page that never loads
// cannot keep the window empty or the hub on its splash.
static const u64 HUB_SCREEN_WAIT_NS = 10'000'000'000ull;

// The tool logo table: code editors first, then AI coding tools; a row's
// index is the logo index the tool definitions refer to.
static const char *const HUB_TOOL_LOGO_PATHS[HUB_TOOL_LOGO_COUNT] = {
    "tool_logos/vscode.png", "tool_logos/cursor.png", "tool_logos/sublime.png",
    "tool_logos/zed.png",    "tool_logos/neovim.png", "tool_logos/claude.png",
    "tool_logos/codex.png",  "tool_logos/opencode.png", "tool_logos/gemini.png",
};

// What the hub reads of a loaded texture asset.
struct HubTextureBlob {
    BlobAssetHeader header;
    BlobAssetRef image; // the KTX file
    u32 format;
    u32 width;
    u32 height;
    u32 is_srgb;
    u32 has_alpha;
    u32 has_alpha_cutoff;
    u32 max_size;
    u32 padding;
};
static_assert(sizeof(HubTextureBlob) == 112 && offsetof(HubTextureBlob, image) == 56 &&
              offsetof(HubTextureBlob, is_srgb) == 92);

void hub_app_register_types() {
    type_table_register(HUB_REGISTRY_TYPES, JX_COUNT(HUB_REGISTRY_TYPES));
    type_table_register(HUB_TEMPLATE_TYPES, JX_COUNT(HUB_TEMPLATE_TYPES));
}

u64 hub_app_state_size() { return sizeof(HubState); }

void hub_app_register_assets(AssetSystem *assets) {
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++)
        asset_register_embedded(assets, jx_builtin_assets[i].path, jx_builtin_assets[i].bytes,
                                (u32)jx_builtin_assets[i].size);
}

static HubState *hub__state(EngineContext *ctx) {
    JX_ASSERT(ctx && ctx->app_state && ctx->app_state_size >= sizeof(HubState));
    return (HubState *)ctx->app_state;
}

// ---- texture arrivals ----

// A GPU texture from a loaded texture asset's KTX bytes; 0 when the asset or
// its image is missing (the widgets then draw an empty box).
static GpuTexture hub__make_texture(HubState *s, const AssetLoadedEvent *event) {
    const HubTextureBlob *blob = (const HubTextureBlob *)event->data;
    if (!blob || event->size < sizeof(HubTextureBlob) || !blob->image.handle) return {};
    u32 size = 0;
    const u8 *bytes = asset_ref_bytes(s->assets, &blob->image, &size);
    if (!bytes || size == 0) return {};
    GpuTextureDesc desc = {};
    desc.data = bytes;
    desc.size = size;
    desc.kind = 0;
    desc.srgb = blob->is_srgb;
    return gpu_make_texture(&desc);
}

// The texture's upload copied the image: the asset (and its KTX bytes) go.
static GpuTexture hub__texture_from_event(HubState *s, const AssetLoadedEvent *event) {
    GpuTexture t = hub__make_texture(s, event);
    if (handle_generation(t.id)) asset_release(s->assets, event->handle);
    return t;
}

void hub_ui_on_backdrop_loaded(const AssetLoadedEvent *event) {
    HubState *s = (HubState *)event->user_data;
    s->backdrop_texture = hub__texture_from_event(s, event);
}

void hub_ui_on_lockup_loaded(const AssetLoadedEvent *event) {
    HubState *s = (HubState *)event->user_data;
    s->lockup_texture = hub__texture_from_event(s, event);
}

void hub_ui_on_logo_loaded(const AssetLoadedEvent *event) {
    HubState *s = (HubState *)event->user_data;
    s->logo_texture = hub__texture_from_event(s, event);
}

void hub_ui_on_tool_logo_loaded(const AssetLoadedEvent *event) {
    const HubToolLogoRequest *r = (const HubToolLogoRequest *)event->user_data;
    JX_ASSERT(r->index < HUB_TOOL_LOGO_COUNT);
    r->state->tool_logos[r->index] = hub__texture_from_event(r->state, event);
}

static void hub__request_texture(HubState *s, const char *path, AssetLoadedFn callback, void *user_data) {
    AssetRequest request = {};
    request.path = path;
    request.callback = callback;
    request.user_data = user_data;
    asset_request(s->assets, &request);
}

// ---- init ----

static void hub__init_ui_memory(HubState *s) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    arena_set_name(arena, "hub: ui");
    allocator_from_arena(&s->ui_allocator, arena);
    ui_text_field_init(&s->project_search, s->ui_allocator, 128);
    ui_text_field_init(&s->new_project_name, s->ui_allocator, 64);
    ui_text_field_init(&s->template_search, s->ui_allocator, 64);
    ui_text_field_init(&s->report_text, s->ui_allocator, 1024);
    HubPublishForm *f = &s->publish_form;
    ui_text_field_init(&f->product_name, s->ui_allocator, 256);
    ui_text_field_init(&f->version, s->ui_allocator, 256);
    ui_text_field_init(&f->bundle_id, s->ui_allocator, 256);
    ui_text_field_init(&f->notary_profile, s->ui_allocator, 256);
    s->build_steps = (u8 *)alloc_bytes(s->ui_allocator, HUB_BUILD_STEP_COUNT, 16, 1);
}

static void hub__load_fonts(HubState *s) {
    s->body_family = ui_load_family(s->ui, "fonts/red_hat_mono/red_hat_mono.jxt");
    s->display_family = ui_load_family(s->ui, "fonts/kallisto/kallisto.jxt");
    ui_push_fallback_font(s->ui, s->body_family, ui_style_value(400, 0, 0));
    s->icon_font = ui_load_font(s->ui, "icons/studio.jxa");
}

static void hub__request_textures(HubState *s) {
    hub__request_texture(s, "tolvar_backdrop.png", hub_ui_on_backdrop_loaded, s);
    hub__request_texture(s, "tolvar_lockup.png", hub_ui_on_lockup_loaded, s);
    hub__request_texture(s, "tolvar_logo.png", hub_ui_on_logo_loaded, s);
    for (u32 i = 0; i < HUB_TOOL_LOGO_COUNT; i++) {
        HubToolLogoRequest *r = alloc_struct<HubToolLogoRequest>(s->ui_allocator);
        *r = {s, i, 0};
        hub__request_texture(s, HUB_TOOL_LOGO_PATHS[i], hub_ui_on_tool_logo_loaded, r);
    }
}

void hub_app_init(EngineContext *ctx) {
    if (!tctx_is_host()) return;
    HubState *s = hub__state(ctx);
    s->started_ns = os_now_ns();
    input_init(&s->input);
    // The hub's assets are built in; it has no catalog to look for.
    AssetSystemDesc assets = {};
    assets.no_catalog = 1;
    s->assets = asset_system_create(&assets);
    hub_app_register_assets(s->assets);
    // Without a device (headless) nothing is drawn: the fonts' glyph pages
    // and the images would only take memory.
    UIInitDesc ui_desc = {};
    ui_desc.layout_only = !gpu_is_initialized();
    // The window keeps its picture and only the hub's clear draws under the UI.
    ui_desc.partial_redraw = 1;
    // The window shows its base colour meanwhile; nothing the hub draws
    // before the splash's fonts are in needs them sooner.
    ui_desc.compile_async = 1;
    ui_desc.max_elements = HUB_UI_ELEMENT_CAPACITY;
    s->ui = ui_create(&ui_desc, s->assets);
    // A frame whose changes lie apart clears and draws each on its own.
    ui_set_damage_clear(s->ui, jx_app_config()->base_color);
    // Measurements compare against frames drawn whole.
    char full[8];
    if (os_env_get("JX_FULL_REDRAW", full, sizeof full) && full[0] == '1') ui_set_force_full_redraw(s->ui, 1);
    hub__init_ui_memory(s);
    hub__load_fonts(s);
    if (gpu_is_initialized()) hub__request_textures(s);
    hub_backend_init(&s->backend);
    // It never reaches a log line or a file.
    hub_copy(s->backend.access_token, download_mint_access_token());
    if (!hub_self_install_default_dir(s->install_folder, sizeof s->install_folder)) s->install_folder[0] = 0;
    s->desktop_shortcut = 1;
}

// ---- frame ----

static bool hub__frame_had_input(const InputSnapshot *in) {
    return in->event_count > 0 || in->motion_dx != 0 || in->motion_dy != 0;
}

// Long enough for a save on a network or FUSE data folder that answers
// late; a disk that takes longer loses the saves still waiting.
static constexpr u64 HUB_EXIT_SAVE_WAIT_MS = 30000;

void hub_app_exit() {
    if (hub_file_work_wait_user(HUB_EXIT_SAVE_WAIT_MS)) return;
    LOG_ERROR("hub", "hub: the data folder did not take the last saves within % s; they are lost",
              HUB_EXIT_SAVE_WAIT_MS / 1000);
}

// The marker's look and its write, on the file thread.
struct FirstLaunchLook {
    char marker[1024];
    b32 first; // the answer: no marker was there
};

static void hub__look_at_first_launch_marker(void *bytes) {
    FirstLaunchLook *look = (FirstLaunchLook *)bytes;
    if (os_file_exists(look->marker)) return;
    look->first = 1;
    if (!os_write_file(look->marker, "1", 1)) LOG_WARN("hub", "hub: could not write %", (const char *)look->marker);
}

void hub_app_first_launch_marker(HubBackend *b) {
    if (b->first_launch_look) {
        if (!hub_file_work_done(b->first_launch_look)) return;
        b32 first = ((FirstLaunchLook *)hub_file_work_bytes(b->first_launch_look))->first;
        hub_file_work_release(b->first_launch_look);
        b->first_launch_look = nullptr;
        if (!first || !b->telemetry) return;
        hub_telemetry_install_event(b, 0, 1, 0, 0, HUB_APP_VERSION, "", "");
        telemetry_batch_close(b->telemetry);
        return;
    }
    if (b->first_launch_checked || !b->telemetry || !telemetry_enabled(b->telemetry)) return;
    b->first_launch_checked = 1;
    FirstLaunchLook look = {};
    char root[1024];
    if (!os_data_root(root, sizeof root)) return;
    b32 cut = 0;
    const FormatArg items[] = {fmt_arg((const char *)root)};
    FormatArgs args = {items, 1};
    format_to_buffer(look.marker, sizeof look.marker, "%/telemetry/studio_first_launch", &args, &cut);
    if (cut) return;
    b->first_launch_look = hub_file_work_start(hub__look_at_first_launch_marker, &look, sizeof look);
}

// The fonts can lay text out, and with a window the splash has been shown:
// it stays until it was seen with its words.
static b32 hub__ui_ready(HubState *s) {
    return ui_family_is_ready(s->ui, s->body_family, ui_style_value(400, 0, 0)) &&
           ui_family_is_ready(s->ui, s->display_family, ui_style_value(700, 0, 0)) &&
           ui_font_is_ready(s->ui, s->icon_font) && (s->first_screen_shown || !gpu_is_initialized());
}

// A screen is shown whole: the first one once its text has every glyph page
// it draws from, the splash has its logo and the UI's pipelines are built
// (before it the window shows its base colour), the main page once its text
// has (meanwhile the window keeps the splash). Screens held back are not
// drawn (no rasterizing), while their text asks for the pages it needs.
enum HubScreenHold : u32 { HUB_SHOW = 0, HUB_HOLD_DARK = 1, HUB_HOLD_PICTURE = 2 };

static HubScreenHold hub__screen_hold(HubState *s) {
    u64 now = os_now_ns();
    if (!s->first_screen_shown) {
        if (now - s->started_ns > HUB_SCREEN_WAIT_NS) return HUB_SHOW;
        b32 logo_waiting = s->backend.phase == HUB_PHASE_SPLASH &&
                           !(handle_generation(s->lockup_texture.id) && gpu_texture_ready(s->lockup_texture));
        b32 whole = ui_text_glyphs_waiting(s->ui) == 0 && !logo_waiting && ui_pipelines_ready(s->ui);
        return whole ? HUB_SHOW : HUB_HOLD_DARK;
    }
    if (!s->main_started_ns || s->main_shown) return HUB_SHOW;
    if (now - s->main_started_ns > HUB_SCREEN_WAIT_NS) return HUB_SHOW;
    return ui_text_glyphs_waiting(s->ui) == 0 ? HUB_SHOW : HUB_HOLD_PICTURE;
}

// The window's base colour under the UI, where the UI redraws this frame
// (the whole window without a UI frame), unless it draws in parts and clears
// them itself; without a device (headless) nothing.
static void hub__clear_window(UISystem *ui) {
    if (!gpu_is_initialized()) return;
    UIScissor parts[UI_CHANGED_RECTS_MAX];
    if (ui && ui_frame_parts(ui, parts) > 1) return; // the UI clears each part itself
    GpuPassDesc clear = {};
    if (ui) ui_damage_pass_area(ui, &clear);
    memcpy(clear.clear_color, jx_app_config()->base_color, sizeof clear.clear_color);
    // Nothing the hub draws tests depth: a depth clear would only write (and
    // keep resident) a window-sized buffer no draw reads.
    clear.load_depth = 1;
    gpu_begin_pass(&clear);
    gpu_end_pass();
}

// What the window shows: the digest of the last drawn frame, the GPU
// content generation it was drawn at and the present count before it
// (lane 0 only).
struct HubPresentedFrame {
    b32 drawn;
    u64 digest;
    u64 generation;
    u64 presents;
};
static HubPresentedFrame g_hub_presented;

// What the last frame laid out (lane 0 only), drawn or not.
struct HubLastFrame {
    b32 valid;
    u64 digest;
    u64 generation;
};
static HubLastFrame g_hub_last_frame;

// A window keeps its picture between presents, so a frame that would draw
// exactly what it shows (an idle hub) is not drawn again; rasterizing
// the whole window each refresh is most of what an idle hub would cost.
// A drawn frame that never reached the screen (no present followed it)
// does not count as shown.
static b32 hub__frame_changed(u64 digest, u64 generation) {
    if (!gpu_presents_to_window()) return 1;
    u64 presents = gpu_present_count();
    const HubPresentedFrame &last = g_hub_presented;
    if (last.drawn && digest == last.digest && generation == last.generation && presents > last.presents) return 0;
    g_hub_presented = {1, digest, generation, presents};
    return 1;
}

// A frame that laid out what the one before it did, with nothing loading,
// no glyph to make and nothing for the device to finish: the next frame
// without input would do the same, so it may run quiet (lane 0 alone, no
// GPU frame). A quiet frame that finds something changed (an animation
// step, a backend result) begins a GPU frame of its own to draw it.
//
// A frame that changed may be one of a movement: the next one comes at the
// display's pace. A steady one names when the UI next changes by itself (a
// caret's step), so an idle window wakes for it, a little after it is due.
static constexpr f32 HUB_STEP_LATE_S = 0.002f;

static void hub__offer_quiet_frame(HubState *s, u64 digest, u64 generation) {
    HubLastFrame &last = g_hub_last_frame;
    bool steady = last.valid && last.digest == digest && last.generation == generation;
    last = {1, digest, generation};
    if (!steady) engine_wake_within(0);
    else if (s->ui && s->ui->next_step_in > 0) engine_wake_within(s->ui->next_step_in + HUB_STEP_LATE_S);
    // A quiet frame that changed something (a caret's step, a result that
    // came in) came without input: the next may be quiet too, and sees
    // whether the change goes on.
    bool still = steady || engine_frame_is_quiet();
    if (!still || gpu_has_pending_work() || !asset_system_idle(s->assets) || !ui_fonts_idle(s->ui)) return;
    engine_allow_quiet_frame();
}

// Start-up is over once the main page is whole: the heaps give back what
// the burst before it left free (the driver's shader compiles, the copies of
// images that went to the GPU).
static void hub__start_up_over(HubState *s) {
    os_heap_trim();
    asset_system_trim(s->assets);
}

// Start-up moments, each named once in the log (for people timing a start)
// and to the start-up measurements (JX_SHOWN_LOG): the first whole screen
// (the splash with its text; the host names the base-colour frame before
// it), and the main page's first frame whose text is whole: every glyph
// there and the page's fade-in over. Headless, the main page laid out.
// Each is logged once its frame is in the window, not when it is drawn.
static void hub__log_first_screen(void *user, u64 shown_ns) {
    HubState *s = (HubState *)user;
    LOG_INFO("hub", "hub: first screen shown % ms after start", (f64)(shown_ns - s->started_ns) / 1e6);
}

static void hub__log_main_page(void *user, u64 shown_ns) {
    HubState *s = (HubState *)user;
    LOG_INFO("hub", "hub: main page shown with its text % ms after start, % ms after it was asked for",
             (f64)(shown_ns - s->started_ns) / 1e6, (f64)(shown_ns - s->main_started_ns) / 1e6);
}

static void hub__note_start_moments(HubState *s, u32 glyphs_waiting) {
    if (!s->first_screen_shown) {
        s->first_screen_shown = 1;
        engine_first_screen_drawn();
        engine_note_shown_then(nullptr, hub__log_first_screen, s);
    }
    if (!s->splash_text_shown && s->backend.phase == HUB_PHASE_SPLASH && s->ui->glyphs_this_frame) {
        s->splash_text_shown = 1;
        engine_note_shown("splash_text");
    }
    // The phase may have turned to the main one while this frame declared
    // the screen before it: the main page is the one declared after that.
    if (s->main_text_whole || !s->main_started_ns) return;
    s->main_shown = 1;
    if (!s->main_text_shown && glyphs_waiting == 0) {
        s->main_text_shown = 1;
        hub__start_up_over(s);
    }
    // The page fades in over its first frames: until the fade is over its
    // text shows only in part.
    if (s->main_text_shown && s->tweens[hub_tween_page(s->backend.screen)].t >= 1) {
        s->main_text_whole = 1;
        engine_note_shown_then("main_text", hub__log_main_page, s);
    }
}

static void hub__note_main_laid_out(HubState *s) {
    if (s->main_laid_out || !s->main_started_ns) return;
    s->main_laid_out = 1;
    engine_note_shown("main_laid_out");
    if (!gpu_is_initialized()) hub__start_up_over(s); // headless has no text to wait for
}

void hub_app_frame(EngineContext *ctx) {
    HubState *s = hub__state(ctx);
    // Both need every lane; a quiet frame has nothing for them.
    b32 quiet = engine_frame_is_quiet();
    if (!quiet) {
        asset_system_update(s->assets);
        ui_fonts_tick(s->ui);
    }
    if (!tctx_is_host()) return;
    HubBackend *b = &s->backend;
    input_update(&s->input, &ctx->input, ctx->time);
    if (hub__frame_had_input(&ctx->input)) b->update.idle_seconds = 0;
    else b->update.idle_seconds += ctx->dt;
    s->focused = engine_window_focused();
    s->dt = ctx->dt;
    s->clock += ctx->dt;
    s->window_width = (f32)ctx->width;
    s->window_height = (f32)ctx->height;
    s->render_scale = ctx->render_scale;
    b->telemetry = engine_telemetry_client();
    hub_processes_tick(b);
    hub_app_first_launch_marker(b);
    hub_backend_tick(b, s->dt, hub__ui_ready(s));
    // The main page is asked for: from this frame on the UI declares it.
    if (b->phase == HUB_PHASE_MAIN && !s->main_started_ns) s->main_started_ns = os_now_ns();
    if (b->phase == HUB_PHASE_MAIN) {
        HubScreen previous = s->hook_page.screen;
        hub_page_changed(b, &s->hook_page);
        hub_backend_on_screen(b, previous);
    }
    ui_begin_frame(s->ui, &s->input, s->dt);
    hub_ui_root(s);
    ui_finish_layout(s->ui);
    u64 digest = ui_frame_digest(s->ui), generation = gpu_content_generation();
    HubScreenHold hold = gpu_is_initialized() ? hub__screen_hold(s) : HUB_SHOW;
    if (!gpu_is_initialized()) {
        ui_discard_frame(s->ui);
        hub__note_main_laid_out(s);
    } else if (hold != HUB_SHOW) {
        // A clear costs little; the picture the window shows is kept as it is.
        if (hold == HUB_HOLD_DARK && !quiet) hub__clear_window(nullptr);
        ui_discard_frame(s->ui);
    } else if (hub__frame_changed(digest, generation)) {
        u32 glyphs_waiting = s->main_text_shown ? 0 : ui_text_glyphs_waiting(s->ui);
        if (ui_draw_caret_step_on_cpu(s->ui)) {
            engine_note_drawn_frame(s->ui->frame_damage.pixels_redrawn);
        } else {
            if (quiet) engine_begin_gpu_frame();
            // A scroll's move of the kept pixels, before the clear under
            // what the frame redraws.
            ui_move_scrolled_pixels(s->ui);
            hub__clear_window(s->ui);
            if (ui_end_frame(s->ui)) engine_note_drawn_frame(s->ui->frame_damage.pixels_redrawn);
        }
        hub__note_start_moments(s, glyphs_waiting);
    } else {
        ui_discard_frame(s->ui);
    }
    hub__offer_quiet_frame(s, digest, generation);
    engine_set_cursor(s->cursor);
    if (b->quit_request) engine_request_quit();
}
