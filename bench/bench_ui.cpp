// The UI runtime on a Projects-page-sized tree: 256 project cards of 20
// boxes each (about 5,100 elements; text joins once text runs are drawn)
// declared through the UI's declarations, laid out, planned and recorded
// into a pass on a headless device, every frame. Ours is the whole UI frame;
// the reference is the same tree declared straight into the layout engine
// and laid out, frames alternating pair by pair. Times are the thread's CPU
// time; printed as a share of a 60 Hz frame (the goal is under 1 ms), with
// draw calls per frame and heap allocations per frame after the first (the
// goal is none in declaring, laying out and planning; the software driver's
// own allocations while recording are counted apart).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_heap_count.h"
#include "bench_util.h"
#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_draw.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Builds one page of cards twice, through the UI's declarations and straight through the layout
// engine, and compares the cost. main sets up the device, the UI and a second layout context, then
// has ui_frame and flow_frame build the page in turn and reports medians. Both builders rely on an
// implicit open element: a box opened before another is closed becomes its child, so opens and
// closes must balance. A card's 20 boxes are itself, a header with 3, four rows with 2 cells each,
// and a footer with 2 buttons: 1 + 4 + 12 + 3.
enum { CARDS = 256, BOXES_PER_CARD = 20 };

static UISizing fixed(f32 v) { return {v, v, FLOW_SIZING_FIXED}; }
static const UISizing GROW = {0, 0, FLOW_SIZING_GROW};
static const UISizing FIT = {0, 0, FLOW_SIZING_FIT};

// Shared by every card's thumbnail; main must create it after the device is up and before the
// first frame.
static GpuTexture g_thumb;

// Leaves the element open so that children can follow; the caller owes one flow_close_element for
// each call.
static void open_ui(const UIElementDecl &d) {
    flow_open_element();
    ui_declare_element(&d);
}

static void ui_card(u32 i) {
    UIElementDecl card = {};
    card.id = ui_idi("ProjectCard", i);
    card.width = fixed(280);
    // The content fits the fixed height: header 48, four rows of 12, footer 28, five gaps of 8 and
    // padding of 24 make 188 of 210.
    card.height = fixed(210);
    card.direction = FLOW_TOP_TO_BOTTOM;
    card.background = {30, 32, 38, 255};
    for (f32 &r : card.corner_radius) r = 10;
    card.border = {{60, 62, 70, 255}, 1, 1, 1, 1, 0, 0};
    card.padding[0] = card.padding[1] = card.padding[2] = card.padding[3] = 12;
    card.child_gap = 8;
    card.shadow = {{0, 0, 0, 90}, 0, 4, 12, 0, 0};
    open_ui(card);
    UIElementDecl header = {};
    header.width = GROW;
    header.height = FIT;
    header.child_gap = 8;
    open_ui(header);
    UIElementDecl thumb = {};
    thumb.width = fixed(48);
    thumb.height = fixed(48);
    thumb.background = {255, 255, 255, 255};
    thumb.image = g_thumb;
    for (f32 &r : thumb.corner_radius) r = 6;
    open_ui(thumb);
    flow_close_element();
    UIElementDecl title = {};
    // Takes what the fixed boxes leave: 280 less 24 of padding is 256, less 48, 24 and two gaps of
    // 8 gives 168.
    title.width = GROW;
    title.height = fixed(18);
    title.background = {200, 200, 210, 255};
    open_ui(title);
    flow_close_element();
    UIElementDecl menu = {};
    menu.id = ui_idi("CardMenu", i);
    menu.width = fixed(24);
    menu.height = fixed(24);
    menu.background = {50, 52, 60, 255};
    open_ui(menu);
    flow_close_element();
    // Closes the header; the close before it ended the menu button.
    flow_close_element();
    for (int r = 0; r < 4; r++) {
        UIElementDecl row = {};
        row.width = GROW;
        row.height = FIT;
        row.child_gap = 6;
        open_ui(row);
        for (int k = 0; k < 2; k++) {
            UIElementDecl cell = {};
            cell.width = k ? GROW : fixed(64);
            cell.height = fixed(12);
            cell.background = {90, 92, 100, 255};
            open_ui(cell);
            flow_close_element();
        }
        flow_close_element();
    }
    UIElementDecl footer = {};
    footer.width = GROW;
    footer.height = FIT;
    footer.child_gap = 8;
    open_ui(footer);
    for (u32 b = 0; b < 2; b++) {
        UIElementDecl button = {};
        // The index goes into the id along with the label, since each label occurs once in every
        // card.
        button.id = ui_idi(b ? "Run" : "Open", i);
        button.width = GROW;
        button.height = fixed(28);
        button.background = {70, 90, 200, 255};
        for (f32 &r : button.corner_radius) r = 6;
        open_ui(button);
        flow_close_element();
    }
    flow_close_element();
    // Closes the card itself, after the footer.
    flow_close_element();
}

static void ui_page(FlowElementId grid_id) {
    UIElementDecl page = {};
    page.id = grid_id;
    page.width = GROW;
    page.height = GROW;
    page.direction = FLOW_WRAP_ROW;
    page.clip.vertical = 1;
    // Padding leaves 1552 of the target's 1600. Five cards and four gaps take 1464 and a sixth
    // would need 1760, so 256 cards wrap into 52 rows, far taller than the 1000 high target.
    page.padding[0] = page.padding[1] = page.padding[2] = page.padding[3] = 24;
    page.child_gap = 16;
    // open_ui is not used here because the scroll position is read from the open element and must
    // be in the declaration before it is handed over.
    flow_open_element();
    page.clip.child_offset_y = flow_open_element_scroll_position().y;
    ui_declare_element(&page);
    for (u32 i = 0; i < CARDS; i++) ui_card(i);
    flow_close_element();
}

// The reference: the same boxes straight into the layout engine.
static void flow_box(FlowSizingAxis w, FlowSizingAxis h, FlowColor c, u32 direction = FLOW_LEFT_TO_RIGHT) {
    // Sets only size, colour and direction. Ids, corners, borders, shadows, the image and the
    // spacing inside a card are declared in ui_card alone, so their cost counts towards the ratio.
    FlowElementDecl d = {};
    d.width = w;
    d.height = h;
    d.backgroundColor = c;
    d.layoutDirection = direction;
    flow_open_element();
    flow_configure_open_element(&d);
}

// Mirrors ui_page and ui_card box for box; a box added to one must be added to the other and to
// BOXES_PER_CARD, or the ratio compares different trees.
static void flow_page() {
    const FlowSizingAxis grow = {0, 0, FLOW_SIZING_GROW}, fit = {0, 0, FLOW_SIZING_FIT};
    auto fx = [](f32 v) { return FlowSizingAxis{v, v, FLOW_SIZING_FIXED}; };
    FlowElementDecl page = {};
    page.width = grow;
    page.height = grow;
    page.layoutDirection = FLOW_WRAP_ROW;
    page.clipVertical = 1;
    page.padding = {24, 24, 24, 24};
    page.childGap = 16;
    flow_open_element();
    flow_configure_open_element(&page);
    for (u32 i = 0; i < CARDS; i++) {
        flow_box(fx(280), fx(210), {30, 32, 38, 255}, FLOW_TOP_TO_BOTTOM);
        flow_box(grow, fit, {});
        flow_box(fx(48), fx(48), {255, 255, 255, 255});
        flow_close_element();
        flow_box(grow, fx(18), {200, 200, 210, 255});
        flow_close_element();
        flow_box(fx(24), fx(24), {50, 52, 60, 255});
        flow_close_element();
        flow_close_element();
        for (int r = 0; r < 4; r++) {
            flow_box(grow, fit, {});
            for (int k = 0; k < 2; k++) {
                flow_box(k ? grow : fx(64), fx(12), {90, 92, 100, 255});
                flow_close_element();
            }
            flow_close_element();
        }
        flow_box(grow, fit, {});
        for (int b = 0; b < 2; b++) {
            flow_box(grow, fx(28), {70, 90, 200, 255});
            flow_close_element();
        }
        flow_close_element();
        flow_close_element();
    }
    flow_close_element();
}

struct UIFrameCost {
    double ms;
    // Heap allocations from ui_begin_frame through ui_finish_layout; the next field covers
    // ui_end_frame alone.
    u64 allocations_layout;
    u64 allocations_recording;
    u32 draws;
};

static UIFrameCost ui_frame(UISystem *ui, GpuRenderTarget target, FlowElementId grid_id) {
    gpu_begin_frame();
    // This empty pass on the target runs before the clock starts, so it is not part of the
    // measured time.
    GpuPassDesc clear = {};
    clear.render_target = target;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    // The counter is read before and after, and the difference is this frame's draws.
    u32 draws = ui->quad_draws;
    double t0 = thread_cpu_ms();
    u64 a0 = g_allocations;
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    ui_page(grid_id);
    // Called separately only to split the allocation count between layout and recording.
    ui_finish_layout(ui);
    u64 a1 = g_allocations;
    ui_end_frame(ui);
    u64 a2 = g_allocations;
    double t = thread_cpu_ms() - t0;
    gpu_end_frame();
    return {t, a1 - a0, a2 - a1, ui->quad_draws - draws};
}

static double flow_frame(FlowContext *ctx) {
    // The layout calls take no context argument, so the reference's own must be made current
    // before the layout begins.
    flow_set_context(ctx);
    double t0 = thread_cpu_ms();
    flow_begin_layout();
    flow_page();
    // The volatile store keeps the result in use, so the layout's outcome cannot be dropped as
    // unused.
    volatile i32 n = flow_end_layout().length;
    (void)n;
    return thread_cpu_ms() - t0;
}

// The reference tree holds no text, so a zero size is enough for the measuring callback.
static FlowDimensions *no_text(FlowDimensions *out, FlowString, const FlowTextConfig *, void *) {
    *out = {0, 0, 0};
    return out;
}

int main() {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(256));
    tctx_set_current(&ctx);
    GpuInitDesc gd = {};
    if (!gpu_device_init(&gd)) {
        printf("bench_ui: no Vulkan device on this machine; nothing measured\n");
        // A machine without a device counts as a success, not a failure.
        return 0;
    }
    GpuRenderTargetDesc rd = {};
    rd.name = "bench target";
    rd.width = 1600;
    rd.height = 1000;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    GpuRenderTarget target = gpu_make_render_target(&rd);
    u8 px[4] = {200, 120, 60, 255};
    g_thumb = gpu_make_texture_from_pixels(1, 1, px, 29);

    std::vector<char> memory;
    UIInitDesc desc = {};
    desc.target = target;
    // Must stay above the page's roughly 5,100 elements.
    desc.max_elements = 8192;
    UISystem *ui = ui_create(&desc, nullptr);
    // The reference context after the UI's: the element capacity carries over.
    memory.resize(flow_min_memory_size());
    // The context lives inside the vector's buffer, so the vector must not be resized or destroyed
    // while ref is in use. The size matches the render target, giving both layouts the same room.
    FlowContext *ref = Flow_Initialize(flow_arena_create(memory.size(), memory.data()), {1600, 1000, 0}, {});
    Flow_SetMeasureTextFunction(no_text, nullptr);
    FlowElementId grid = ui_id("ProjectsGrid");

    // Untimed rounds, so that first-use growth stays out of the times and the allocation counts.
    for (int i = 0; i < 3; i++) {
        ui_frame(ui, target, grid);
        flow_frame(ref);
    }
    const int pairs = 60;
    std::vector<double> ours, theirs, ratios;
    u64 layout_allocations = 0, recording_allocations = 0;
    u32 draws = 0;
    for (int i = 0; i < pairs; i++) {
        UIFrameCost u;
        double r;
        // Swapping who goes first gives each side 30 of the 60 leads, so drift or warm caches
        // favour neither.
        if (i % 2 == 0) {
            u = ui_frame(ui, target, grid);
            r = flow_frame(ref);
        } else {
            r = flow_frame(ref);
            u = ui_frame(ui, target, grid);
        }
        ours.push_back(u.ms);
        theirs.push_back(r);
        // Taken within each pair, so the printed median ratio can differ from the quotient of the
        // two median times.
        ratios.push_back(u.ms / r);
        layout_allocations += u.allocations_layout;
        recording_allocations += u.allocations_recording;
        // Keeps only the last frame's count, as every frame declares the same page.
        draws = u.draws;
    }
    double ours_ms = median_of(ours), ref_ms = median_of(theirs);
    printf("UI frame, %d project cards (%d elements), %u draw calls a frame: ours %.3f ms, layout alone %.3f ms, "
           "ratio ours/layout alone %.2f (median of %d alternated pairs)\n",
           CARDS, CARDS * BOXES_PER_CARD + 2, draws, ours_ms, ref_ms, median_of(ratios), pairs);
    // A frame lasts 16.67 ms, so 0.5 ms would print as 3.0%.
    printf("share of a 60 Hz frame: ours %.1f%% (goal under 1 ms = 6%%)\n", 100 * ours_ms / (1000.0 / 60));
    // Averages over the 60 measured frames: a single stray allocation shows as 0.02, not 0.
    printf("heap allocations per frame after the first: declaring, layout and planning %.2f (goal 0), "
           "recording through the driver %.2f\n",
           (double)layout_allocations / pairs, (double)recording_allocations / pairs);
    gpu_device_shutdown();
    return 0;
}
