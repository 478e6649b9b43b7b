// The hub as the engine host's application: its state block and the four
// entry points. Lane 0 does all the hub's work; the drawing steps of the
// frame join once the UI is part of the program, and until its fonts load
// the backend is told the UI is not ready.
#include "hub/hub_app.h"
#include "engine/gpu/gpu.h"
#include "hub/hub_state.h"
#include "lib/thread_context.h"
#include "engine/store/download_mint.h"

void hub_app_register_types() { type_table_register(HUB_REGISTRY_TYPES, JX_COUNT(HUB_REGISTRY_TYPES)); }

u64 hub_app_state_size() { return sizeof(HubState); }

static HubState *hub__state(EngineContext *ctx) {
    JX_ASSERT(ctx && ctx->app_state && ctx->app_state_size >= sizeof(HubState));
    return (HubState *)ctx->app_state;
}

void hub_app_init(EngineContext *ctx) {
    if (!tctx_is_host()) return;
    HubState *s = hub__state(ctx);
    input_init(&s->input);
    hub_backend_init(&s->backend);
    // It never reaches a log line or a file.
    hub_copy(s->backend.access_token, download_mint_access_token());
}

static bool hub__frame_had_input(const InputSnapshot *in) {
    return in->event_count > 0 || in->motion_dx != 0 || in->motion_dy != 0;
}

// The backdrop the UI is drawn over; without a device (headless) nothing.
static void hub__clear_window() {
    if (!gpu_is_initialized()) return;
    GpuPassDesc clear = {};
    clear.clear_color[0] = 0.011f; // linear light; about 27, 29, 33 on screen
    clear.clear_color[1] = 0.012f;
    clear.clear_color[2] = 0.015f;
    clear.clear_color[3] = 1.0f;
    gpu_begin_pass(&clear);
    gpu_end_pass();
}

void hub_app_frame(EngineContext *ctx) {
    if (!tctx_is_host()) return;
    HubState *s = hub__state(ctx);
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
    b32 ui_ready = 0; // the fonts and the icon atlas arrive with the UI
    hub_backend_tick(b, s->dt, ui_ready);
    if (b->phase == HUB_PHASE_MAIN) {
        hub_backend_on_screen(b, s->previous_screen);
        s->previous_screen = b->screen;
    }
    hub__clear_window();
    s->cursor = CURSOR_ARROW;
    engine_set_cursor(s->cursor);
    if (b->quit_request) engine_request_quit();
}
