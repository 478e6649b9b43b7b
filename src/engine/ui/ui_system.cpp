/*
 * Builds a UI system around a Flow layout context and takes it through each frame. ui_begin_frame
 * opens a layout, the caller declares elements, ui_finish_layout closes it into render commands,
 * and ui_end_frame draws these in passes it opens itself. The layout_finished flag lets
 * ui_finish_layout run once per frame, and drawing or dropping the commands clears it for the
 * next. Flow works on one current context, so both begin and finish select this system's own
 * before using it. A system whose context could not be made keeps ready unset, and its frames then
 * yield no commands.
 */
#include "engine/ui/ui_system.h"

#include <string.h>

#include "engine/input/input.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_frame_damage.h"
#include "engine/ui/ui_pipelines.h"
#include "engine/ui/ui_text.h"
#include "engine/engine_host.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// ui_idi hashes with this seed and ui_describe_id hashes again with it to recognise the result, so
// both must use the same value.
static const u32 UI_IDI_SEED = 0x9e3779b9u;
static const u32 UI_FONT_CAPACITY_DEFAULT = 32;
static const u32 UI_MAX_QUADS_DEFAULT = 32768;
static const u32 UI_MAX_GLYPHS_DEFAULT = 32768;
// The initial counts size the first GPU buffers and the maxima above cap them; ui_create takes the
// smaller of each pair.
static const u32 UI_INITIAL_QUADS_DEFAULT = 8192;
static const u32 UI_INITIAL_GLYPHS_DEFAULT = 1024;
static const u32 UI_FONT_PAGE_BUDGET_DEFAULT = 24u << 20;

// ---- ids ----

static FlowString ui__name_string(const char *name) {
    // A null name gives length 0 without reaching strlen. The string points at the caller's
    // characters and copies nothing.
    FlowString s = {1, name ? (i32)strlen(name) : 0, name};
    return s;
}

FlowElementId ui_id(const char *name) { return flow_element_id(ui__name_string(name)); }

// The index goes into the hash, so one name can serve a whole list of elements, each with an id of
// its own.
FlowElementId ui_idi(const char *name, u32 index) {
    return flow_element_id_indexed(ui__name_string(name), index, UI_IDI_SEED);
}

static FormatArg ui__hex_arg(u32 v) {
    FormatArg a = {};
    a.kind = FMT_HEX;
    a.value = v;
    return a;
}

// Works out how an id was made by hashing its name again and comparing. An id from ui_idi("row",
// 3) fails the plain hash, matches the indexed one and prints as ui_idi("row", 3); one that
// matches neither is shown as scoped to its parent. The text is allocated from `a`, so it lives as
// long as that allocator's memory.
String ui_describe_id(FlowElementId id, Allocator a) {
    FlowString name = id.stringId;
    String text = {name.chars, name.chars ? (u32)name.length : 0};
    if (!name.chars || name.length <= 0) {
        FormatArg args[] = {ui__hex_arg(id.id)};
        FormatArgs fa = {args, 1};
        return format_alloc(a, "<anonymous 0x%>", &fa);
    }
    // The plain form is tried first, so an id that matches it is never described with an index.
    if (flow_element_id(name).id == id.id) {
        FormatArg args[] = {fmt_arg(text)};
        FormatArgs fa = {args, 1};
        return format_alloc(a, "ui_id(\"%\")", &fa);
    }
    FormatArg args[] = {fmt_arg(text), fmt_arg(id.offset)};
    FormatArgs fa = {args, 2};
    if (flow_element_id_indexed(name, id.offset, UI_IDI_SEED).id == id.id) return format_alloc(a, "ui_idi(\"%\", %)", &fa);
    return format_alloc(a, "\"%\"[%] (parent-scoped)", &fa);
}

// ---- once-only reports ----

// 1 the first time an id is added; a full set reports nothing more.
static b32 ui__report_set_add(UIReportSet *set, u32 id) {
    // Zero marks an empty slot in the table, so the id 0 cannot be stored there and has a flag of
    // its own.
    if (id == 0) {
        if (set->has_zero) return 0;
        set->has_zero = 1;
        return 1;
    }
    // Multiplying spreads nearby ids over the table. The mask stands in for a modulo only while
    // UI_REPORT_SET_SLOTS is a power of two; the probe below steps on from here and wraps at the
    // end.
    u32 at = (id * 2654435761u) & (UI_REPORT_SET_SLOTS - 1);
    for (u32 probe = 0; probe < UI_REPORT_SET_SLOTS; probe++) {
        u32 *slot = &set->slots[(at + probe) & (UI_REPORT_SET_SLOTS - 1)];
        if (*slot == id) return 0;
        if (*slot == 0) {
            // Insertion stops at three quarters full, so a probe for an absent id still meets an
            // empty slot. From then on a new id gets the same answer as one already reported.
            if (set->count >= UI_REPORT_SET_SLOTS * 3 / 4) return 0;
            *slot = id;
            // The same ids are also kept packed in order of arrival, so members needs room for
            // three quarters of the slot count.
            set->members[set->count++] = id;
            return 1;
        }
    }
    return 0;
}

// Reports each id once, however many frames repeat the clash. The set is keyed by the second
// element's id.
static void ui_report_duplicate_ids(UISystem *ui, FlowElementId second, FlowElementId first) {
    if (!ui__report_set_add(&ui->reported_duplicates, second.id)) return;
    ScratchArena scratch;
    String a = ui_describe_id(second, scratch.alloc());
    String b = ui_describe_id(first, scratch.alloc());
    // Equal descriptions mean the same name and index were declared twice; different ones mean two
    // distinct names happened to hash alike, which calls for a different remedy.
    b32 same = a.len == b.len && memcmp(a.value, b.value, a.len) == 0;
    if (same)
        LOG_ERROR("ui",
                  "ui: duplicate id 0x% % declared twice in one frame%; the second is hit-tested and scrolled as the "
                  "first, give it a distinct name or index",
                  ui__hex_arg(second.id), a, "");
    else
        LOG_ERROR("ui", "ui: id hash collision 0x%: % and % hash to the same id%; rename one", ui__hex_arg(second.id), b, a, "");
}

// Flow calls this with the userData that ui__make_flow registered, which is the UI system.
// Duplicates, skews and left-out elements are held to one report; other errors are logged every
// time they arrive.
static void ui_flow_error_handler(FlowErrorData error) {
    UISystem *ui = (UISystem *)error.userData;
    if (!ui) return;
    // A negative length becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned one.
    String text = {error.errorText.chars, (u32)(error.errorText.length > 0 ? error.errorText.length : 0)};
    switch (error.errorType) {
    case FLOW_ERROR_DUPLICATE_ID:
        ui_report_duplicate_ids(ui, error.elementId, error.registeredId);
        break;
    case FLOW_ERROR_SKEW_CLAMPED: {
        if (!ui__report_set_add(&ui->reported_skews, error.elementId.id)) break;
        ScratchArena scratch;
        LOG_WARN("ui", "ui: % declares a skew of 90 degrees or more; clamped to %",
                 ui_describe_id(error.elementId, scratch.alloc()), 89.9f);
        break;
    }
    case FLOW_ERROR_ELEMENTS_LEFT_OUT:
        // Every frame of a screen that declares too much would repeat it.
        if (ui->reported_elements_left_out) break;
        ui->reported_elements_left_out = 1;
        LOG_WARN("ui", "ui: the layout ran out of elements (capacity %): % left out of the frame, the rest drawn",
                 flow_max_element_count(), flow_elements_left_out());
        break;
    default:
        LOG_ERROR("ui", "flow: type=% text=%", (i32)error.errorType, text);
        break;
    }
}

// ---- creation ----

static Arena *ui__named_arena(u64 reserve, u64 commit, const char *name) {
    // Failing to reserve one of these arenas is fatal, whereas ui__make_flow creates its arena
    // directly so that it can return null instead.
    Arena *a = ARENA_CREATE(reserve, commit);
    if (!a) JX_FATAL("ui_create: cannot reserve the arena '%'", name);
    arena_set_name(a, name);
    return a;
}

// A null description or directory falls back to the application data folder, while a given
// directory is copied as it is.
static void ui__font_cache_dir(UISystem *ui, const UIInitDesc *desc) {
    char *out = ui->fonts.cache_dir;
    if (desc && desc->font_cache_dir) {
        // An empty text asks for no cache.
        size_t n = strlen(desc->font_cache_dir);
        // Leaves room for the terminator: a path of UI_FONT_CACHE_DIR_SIZE characters or more is
        // cut to one less than that.
        if (n > UI_FONT_CACHE_DIR_SIZE - 1) n = UI_FONT_CACHE_DIR_SIZE - 1;
        memcpy(out, desc->font_cache_dir, n);
        out[n] = 0;
        return;
    }
    // With no application data folder the path is left empty, the same state as asking for no
    // cache.
    if (!os_app_data_dir("fontcache", out, UI_FONT_CACHE_DIR_SIZE)) out[0] = 0;
}

// Zero in a description means "use the default", so a caller cannot ask for a capacity of zero.
static u32 ui__value_or(u32 value, u32 fallback) { return value ? value : fallback; }

// Negative or zero metrics become a size of 0, and a missing scale becomes 1 so later
// multiplications by it keep their meaning.
static void ui__layout_size_from_window(UISystem *ui) {
    WindowMetrics m = {};
    engine_window_metrics(&m);
    ui->layout_width = m.width > 0 ? (u32)m.width : 0;
    ui->layout_height = m.height > 0 ? (u32)m.height : 0;
    ui->render_scale = m.render_scale > 0 ? m.render_scale : 1.0f;
}

// The quad and glyph buffers take their sizes from the capacities, so ui_create must have settled
// those first.
static void ui__make_buffers(UISystem *ui) {
    ui->paint_buffer = ui_make_storage_buffer(UI_PAINTS_INITIAL, sizeof(UIPaint), "ui_quad: ui_paints");
    ui->paint_capacity = UI_PAINTS_INITIAL;
    ui->clip_path_buffer = ui_make_storage_buffer(UI_CLIP_PATHS_INITIAL, sizeof(UIClipPath), "ui_quad: ui_clip_paths");
    ui->clip_path_capacity = UI_CLIP_PATHS_INITIAL;
    ui->glyph_buffer = ui_make_storage_buffer(ui->glyph_capacity, sizeof(UIGlyph), "ui_text: glyphs");
    ui->quad_buffer = ui_make_storage_buffer(ui->quad_capacity, sizeof(UIQuad), "ui_quad: quads");
    u8 white[4] = {255, 255, 255, 255};
    ui->white_texture = gpu_make_texture_from_pixels(1, 1, white, 28 /* R8G8B8A8_UNORM */);
}

static void ui__make_frame_lists(UISystem *ui) {
    ui->quad_staging_arena = ui__named_arena(JX_MIB(1), JX_KIB(4), "ui: quad staging");
    allocator_from_arena(&ui->quad_staging_allocator, ui->quad_staging_arena);
    ui->quad_staging = (UIQuad *)arena_alloc(ui->quad_staging_arena, UI_QUAD_STAGING * sizeof(UIQuad), 16, 0);
    ui->quad_staging_capacity = UI_QUAD_STAGING;
    ui->glyph_staging_arena = ui__named_arena(JX_KIB(64), JX_KIB(4), "ui: glyph staging");
    allocator_from_arena(&ui->glyph_staging_allocator, ui->glyph_staging_arena);
    ui->glyph_staging = (UIGlyph *)arena_alloc(ui->glyph_staging_arena, UI_GLYPH_STAGING * sizeof(UIGlyph), 16, 0);
    ui->glyph_staging_capacity = UI_GLYPH_STAGING;
    // This reserve is a literal, not computed from the job count as the backdrop arena's is;
    // raising UI_TEXT_SHADOW_JOBS_MAX means checking that 12 KiB still holds the jobs.
    ui->text_shadow_arena = ui__named_arena(JX_KIB(12), JX_KIB(4), "ui: text-shadow jobs");
    ui->text_shadow_jobs =
        (UITextShadowJob *)arena_alloc(ui->text_shadow_arena, UI_TEXT_SHADOW_JOBS_MAX * sizeof(UITextShadowJob), 16, 1);
    ui->backdrop_arena = ui__named_arena(UI_BACKDROP_JOBS_MAX * sizeof(UIBackdropJob), JX_KIB(4), "ui: backdrop jobs");
    ui->backdrop_jobs = (UIBackdropJob *)arena_alloc(ui->backdrop_arena, UI_BACKDROP_JOBS_MAX * sizeof(UIBackdropJob), 16, 1);
    ui->frame_arena = ui__named_arena(JX_MIB(64), JX_KIB(64), "ui: frame storage");
    ui->paint_arena = ui__named_arena(JX_MIB(64), JX_KIB(64), "ui: paint records");
    allocator_from_arena(&ui->paint_allocator, ui->paint_arena);
}

static void ui__target_settings(UISystem *ui, GpuRenderTarget target) {
    ui->target = target;
    // A handle of generation 0 names no render target, and the UI then draws to the window.
    ui->has_target = handle_generation(target.id) != 0;
    if (!ui->has_target) {
        ui__layout_size_from_window(ui);
        return;
    }
    GpuSize2 size = gpu_render_target_size(target, 0);
    ui->layout_width = (u32)size.width;
    ui->layout_height = (u32)size.height;
    // In a render target one layout unit is one pixel. The layout size is read here once;
    // ui_begin_frame refreshes it only for a window.
    ui->render_scale = 1.0f;
    ui->color_format = gpu_render_target_format(target, 0);
}

// The layout context with the capacities in force, in an arena of its
// exact size; null when the memory cannot be had.
static FlowContext *ui__make_flow(UISystem *ui, GpuRenderTarget target) {
    // The size depends on the capacities set beforehand, so the setters in ui_create must run
    // before this call.
    ui->flow_memory_size = flow_min_memory_size();
    ui->flow_arena = ARENA_CREATE(ui->flow_memory_size, JX_KIB(64));
    if (!ui->flow_arena) return nullptr;
    arena_set_name(ui->flow_arena, "ui: flow");
    ui->flow_memory = arena_alloc(ui->flow_arena, ui->flow_memory_size, 16, 0);
    ui__target_settings(ui, target);
    FlowErrorHandler handler = {ui_flow_error_handler, ui};
    FlowDimensions size = {(f32)ui->layout_width, (f32)ui->layout_height, 0};
    return Flow_Initialize(flow_arena_create(ui->flow_memory_size, ui->flow_memory), size, handler);
}

// Returns a system even when the Flow context could not be made, so a non-null result does not
// mean it can draw; ready tells that.
UISystem *ui_create(const UIInitDesc *desc, AssetSystem *assets) {
    UIInitDesc none = {};
    const UIInitDesc *d = desc ? desc : &none;
    Arena *arena = ui__named_arena(JX_MIB(16), JX_KIB(64), "ui: system + flow");
    UISystem *ui = (UISystem *)arena_alloc(arena, sizeof(UISystem), 16, 1);
    ui->arena = arena;
    ui__font_cache_dir(ui, desc);
    u32 font_capacity = ui__value_or(d->font_capacity, UI_FONT_CAPACITY_DEFAULT);
    ui_fonts_init(ui, font_capacity);
    ui_families_init(ui, font_capacity);
    ui->max_quads = ui__value_or(d->max_quad_instances, UI_MAX_QUADS_DEFAULT);
    ui->max_glyphs = ui__value_or(d->max_glyphs, UI_MAX_GLYPHS_DEFAULT);
    u32 quads = ui__value_or(d->initial_quad_instances, UI_INITIAL_QUADS_DEFAULT);
    u32 glyphs = ui__value_or(d->initial_glyphs, UI_INITIAL_GLYPHS_DEFAULT);
    // An initial count above the maximum is lowered to it: 8192 quads with a maximum of 4096 start
    // at 4096.
    ui->quad_capacity = quads < ui->max_quads ? quads : ui->max_quads;
    ui->glyph_capacity = glyphs < ui->max_glyphs ? glyphs : ui->max_glyphs;
    ui__make_frame_lists(ui);

    // The capacities are the new context's alone: with another UI system's
    // context current, the setters would change that one's instead.
    flow_set_context(nullptr);
    i32 default_elements = flow_max_element_count();
    if (d->max_elements) Flow_SetMaxElementCount((i32)d->max_elements);
    Flow_SetMaxMeasureTextCacheWordCount(65536);
    // Also settles has_target and color_format, which ui_make_pipelines reads further down to
    // choose the pipelines' output format.
    ui->flow = ui__make_flow(ui, d->target);
    // With no context current again, the setter below reaches the defaults and leaves the new
    // context's element count alone.
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(default_elements); // the next context starts from the defaults again
    flow_set_context(ui->flow);
    if (!ui->flow) {
        LOG_ERROR("ui", "Failed to allocate Flow memory");
        return ui;
    }
    ui->assets = assets;
    ui->fonts.page_budget = ui__value_or(d->font_page_budget, UI_FONT_PAGE_BUDGET_DEFAULT);
    ui->fonts.layout_only = d->layout_only;
    ui->backdrop_filters = d->backdrop_filters;
    ui->frame_damage.partial_redraw = d->partial_redraw;
    ui->compile_async = d->compile_async;
    ui->springs = (UISpringSlot *)arena_alloc(arena, UI_SPRING_SLOTS * sizeof(UISpringSlot), 16, 1);
    ui->spring_frame = 1;
    // When this variable holds a path, ui_finish_layout writes every frame's element boxes to it.
    os_env_get("JX_LAYOUT_BOXES", ui->layout_boxes_path, sizeof(ui->layout_boxes_path));
    ui->ready = 1;
    ui_make_pipelines(ui);
    ui__make_buffers(ui);
    Flow_SetMeasureTextFunction(ui_measure_text_layout, ui);
    // Without an asset system no default font is loaded, yet the system is ready and its frames
    // run.
    if (!assets) return ui;
    ui->fonts.default_font = ui_fonts_load_default(ui, d->font_path);
    return ui;
}

// ---- the frame ----

static void ui__frame_statistics(UISystem *ui) {
    u64 gpu_frame = gpu_frame_index();
    // Several UI frames can fall within one GPU frame; the dropped counts and warning flags add up
    // across them and restart when the GPU frame index changes.
    if (gpu_frame != ui->stats_gpu_frame) {
        ui->stats_gpu_frame = gpu_frame;
        ui->quads_dropped = ui->glyphs_dropped = ui->batches_dropped = 0;
        ui->warned_quads = ui->warned_glyphs = ui->warned_clip_paths = ui->warned_paints = 0;
        ui->stats_frames = 0;
    }
    ui->stats_frames++;
    b32 log = 0;
    // Both peaks are updated before logging, so a frame that raises the two of them gives one
    // line.
    if (ui->quads_this_frame > ui->quad_peak) {
        ui->quad_peak = ui->quads_this_frame;
        if (ui->glyphs_this_frame > ui->glyph_peak) ui->glyph_peak = ui->glyphs_this_frame;
        log = 1;
    } else if (ui->glyphs_this_frame > ui->glyph_peak) {
        ui->glyph_peak = ui->glyphs_this_frame;
        log = 1;
    }
    if (log)
        LOG_INFO("ui", "ui: peak use % quads (capacity %), % glyphs (capacity %)", ui->quad_peak, ui->quad_capacity,
                 ui->glyph_peak, ui->glyph_capacity);
    ui->quads_this_frame = 0;
    ui->glyphs_this_frame = 0;
    ui_grow_buffers(ui);
}

static void ui__age_springs(UISystem *ui) {
    ui->spring_frame++;
    for (u32 i = 0; i < UI_SPRING_SLOTS; i++) {
        UISpringSlot *s = &ui->springs[i];
        // A spring survives two frames without use: last used in frame 10, it is kept in frame 12
        // and freed in frame 13.
        if (s->key && ui->spring_frame - s->last_used > 2) {
            *s = UISpringSlot{};
            ui->spring_count--;
        }
    }
}

// Must be paired with ui_finish_layout, directly or through ui_end_frame or ui_discard_frame,
// because it leaves a Flow layout open.
void ui_begin_frame(UISystem *ui, const InputState *input, f32 dt) {
    if (!ui || !ui->ready) return;
    flow_set_context(ui->flow);
    ui__frame_statistics(ui);
    ui->frame++;
    // Focus has to be claimed again each frame; the previous holder stays readable in
    // focus_id_last.
    ui->focus_id_last = ui->focus_id;
    ui->focus_id = 0;
    ui->next_step_in = 0;
    ui->dt = dt;
    // Frees the text copies made by ui__copy_texts, so the last frame's commands must not be read
    // after this.
    arena_reset(ui->frame_arena);
    ui__age_springs(ui);
    ui_font_pages_update(ui);
    // The window is measured every frame, so a resize or a change of scale takes effect in the
    // next layout.
    if (!ui->has_target) ui__layout_size_from_window(ui);
    flow_set_layout_size(FlowDimensions{(f32)ui->layout_width, (f32)ui->layout_height, 0});
    flow_set_pixel_scale(ui->render_scale);
    // With null input the pointer and scroll state stay as the last frame left them.
    if (input) {
        flow_set_pointer_motion(input->motion_dx != 0 || input->motion_dy != 0);
        flow_set_pointer_state(FlowVector2{input->pointer_x, input->pointer_y}, input->keys[KEY_MOUSE_LEFT].down != 0);
        flow_update_scroll_containers(true, FlowVector2{input->scroll_x, input->scroll_y}, dt);
    }
    flow_begin_layout();
}

// Moves command text into the frame arena, so drawing does not depend on the strings the caller
// declared. The copies last until the next ui_begin_frame.
static void ui__copy_texts(UISystem *ui) {
    for (i32 i = 0; i < ui->command_count; i++) {
        FlowRenderCommand *cmd = &ui->commands[i];
        if (cmd->commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        FlowStringSlice *s = &cmd->renderData.text.stringContents;
        if (s->length <= 0) continue;
        char *copy = (char *)arena_alloc(ui->frame_arena, (u64)s->length, 16, 0);
        memcpy(copy, s->chars, (size_t)s->length);
        // The whole text is not kept: the slice becomes its own base.
        s->chars = copy;
        s->baseChars = copy;
    }
}

// "frame N scale S" then one "id x y width height" line per element, the id
// in hexadecimal; replaced whole so a reader never sees half a frame.
static void ui__write_layout_boxes(UISystem *ui) {
    constexpr i32 MAX_BOXES = 8192;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    u32 *ids = alloc_array<u32>(a, MAX_BOXES);
    FlowElementBox *boxes = alloc_array<FlowElementBox>(a, MAX_BOXES);
    // At most MAX_BOXES elements are asked for, the size of both arrays.
    i32 n = flow_layout_boxes(ids, boxes, MAX_BOXES);
    StringBuilder sb;
    sb_create(&sb, 64 + (u64)n * 64, &a);
    sb_format(&sb, "frame % scale %\n", ui->frame, ui->render_scale);
    for (i32 i = 0; i < n; i++) {
        char hex[9];
        // Takes four bits at a time from the top, so ids keep their leading zeros: 0x1a comes out
        // as 0000001a.
        for (i32 d = 0; d < 8; d++) hex[d] = "0123456789abcdef"[(ids[i] >> (28 - 4 * d)) & 15];
        hex[8] = 0;
        sb_format(&sb, "% % % % %\n", (const char *)hex, boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height);
    }
    char tmp[300];
    format_buf(tmp, sizeof(tmp), "%.tmp", (const char *)ui->layout_boxes_path);
    // The move happens only after a complete write, so a failed write leaves the previous file in
    // place.
    if (os_write_file_new(tmp, sb_buffer(&sb), sb_length(&sb))) os_move_file(tmp, ui->layout_boxes_path);
}

// Safe to call twice: after the first call the commands stand until the frame is drawn or dropped.
void ui_finish_layout(UISystem *ui) {
    if (!ui || ui->layout_finished) return;
    ui->commands = nullptr;
    ui->command_count = 0;
    ui->clip_nodes = nullptr;
    ui->clip_node_count = 0;
    if (ui->has_target) {
        GpuSize2 size = gpu_render_target_size(ui->target, 0);
        ui->viewport_width = size.width;
        ui->viewport_height = size.height;
    } else {
        // The viewport is in pixels while the layout is not: a width of 800 at scale 1.5 gives
        // 1200.
        ui->viewport_width = (f32)ui->layout_width * ui->render_scale;
        ui->viewport_height = (f32)ui->layout_height * ui->render_scale;
    }
    if (ui->ready) {
        flow_set_context(ui->flow);
        // The command array belongs to Flow and is only pointed at here, which is why the pointers
        // are cleared once the frame is drawn.
        FlowRenderCommandArray array = flow_end_layout();
        ui->commands = array.items;
        ui->command_count = array.length;
        flow_clip_path_nodes(&ui->clip_node_count, &ui->clip_nodes);
        if (ui->layout_boxes_path[0]) ui__write_layout_boxes(ui);
    }
    ui_plan_text_shadows(ui);
    ui_plan_backdrops(ui);
    ui_plan_outer_shadows(ui);
    ui__copy_texts(ui);
    ui_frame_damage_next_frame(ui);
    ui->layout_finished = 1;
}

// Shared by both ways of drawing. Were layout_finished left set, the next ui_finish_layout would
// return at once and keep this frame's empty command list.
static void ui__end_drawn_frame(UISystem *ui) {
    ui->commands = nullptr;
    ui->command_count = 0;
    ui->text_shadow_job_count = 0;
    ui->backdrop_job_count = 0;
    ui->backdrop_layer_count = 0;
    ui->backdrop_layers_captured = 0;
    ui->paint_count = 0;
    ui->layout_finished = 0;
}

void ui_discard_frame(UISystem *ui) {
    if (!ui) return;
    // The layout is finished even though nothing will be drawn, since ui_begin_frame left it open
    // in Flow.
    ui_finish_layout(ui);
    ui->command_count = 0; // ui_render then draws nothing and resets the frame
    ui_render(ui);
}

// Draws into whatever pass is already open and does not finish the layout itself, so
// ui_finish_layout must come first.
void ui_render(UISystem *ui) {
    if (!ui) return;
    if (ui->command_count > 0) ui_render_commands(ui, ui->commands, ui->command_count);
    ui__end_drawn_frame(ui);
}

// A frame drawn in parts: each changed rectangle in a pass of its own,
// cleared to the damage colour, with only what reaches it.
static void ui__render_parts(UISystem *ui, const UIScissor *parts, u32 count) {
    // One upload before the loop serves all the passes, each of which walks the same command list.
    ui_upload_frame_records(ui);
    for (u32 i = 0; i < count; i++) {
        GpuPassDesc pass = {};
        pass.render_target = ui->target;
        // load_color stays 0 here, so the area is cleared before drawing, unlike the single pass
        // in ui_end_frame, which keeps the pixels.
        memcpy(pass.clear_color, ui->frame_damage.clear_color, sizeof pass.clear_color);
        pass.load_depth = 1;
        pass.area_x = (u32)parts[i].x;
        pass.area_y = (u32)parts[i].y;
        pass.area_width = (u32)parts[i].width;
        pass.area_height = (u32)parts[i].height;
        gpu_begin_pass(&pass);
        // The whole list is walked for every part, with the rectangle limiting what is drawn.
        ui_walk_commands(ui, ui->commands, ui->command_count, parts[i]);
        gpu_end_pass();
    }
    ui__end_drawn_frame(ui);
}

// Keeps the shortest wait noted in a frame: 0.5, 0.2 and 0.3 leave 0.2. Zero means none was noted,
// and the negated test also turns away NaN.
void ui_note_step_in(UISystem *ui, f32 seconds) {
    if (!ui || !(seconds > 0)) return;
    if (ui->next_step_in == 0 || seconds < ui->next_step_in) ui->next_step_in = seconds;
}

// Returns 1 when the frame was drawn and 0 when there were no commands. It opens its own passes,
// so it must not be called inside one.
b32 ui_end_frame(UISystem *ui) {
    if (!ui) return 0;
    ui_finish_layout(ui);
    if (ui->command_count <= 0) {
        ui->commands = nullptr;
        ui->command_count = 0;
        // ui_render, which normally clears this, is not reached on this path.
        ui->layout_finished = 0;
        return 0;
    }
    // The scroll move comes first: it changes the target's pixels and
    // decides what the frame still draws.
    ui_move_scrolled_pixels(ui);
    UIScissor parts[UI_CHANGED_RECTS_MAX];
    u32 part_count = ui_frame_parts(ui, parts);
    if (part_count > 1) {
        if (!ui->has_target) ui_damage_to_window(ui);
        // The count runs on across a GPU frame and may already include earlier drops, so it is
        // compared before and after to judge this frame alone.
        u32 dropped = ui->batches_dropped;
        ui__render_parts(ui, parts, part_count);
        ui_note_frame_drawn(ui, ui->batches_dropped == dropped, parts, part_count);
        return 1;
    }
    ui_render_text_shadows(ui);
    ui->pass_state = 1;
    // A backdrop layer that starts at the first command has its pass run here, before the main
    // pass opens.
    if (ui->backdrop_layer_count > 0 && ui->backdrop_layers[0].first_command == 0)
        ui_backdrop_layer_pass(ui, 0, 0, nullptr);
    GpuPassDesc pass = {};
    pass.render_target = ui->target;
    pass.load_color = 1;
    pass.load_depth = 1;
    ui_damage_pass_area(ui, &pass);
    // Applies only when the pass was narrowed to an area; a width of 0 means it was not.
    if (!ui->has_target && pass.area_width) ui_damage_to_window(ui);
    u32 dropped = ui->batches_dropped;
    gpu_begin_pass(&pass);
    ui_render(ui);
    gpu_end_pass();
    ui->pass_state = 0;
    // A frame drawn short does not show what its commands say.
    ui_note_frame_drawn(ui, ui->batches_dropped == dropped, &ui->frame_damage.box, 1);
    return 1;
}
