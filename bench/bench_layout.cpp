// Layout of a Projects-page-sized tree per frame: 256 project cards of 22
// elements each (about 5,600 elements, about 3,300 of them text) in a
// scrolling wrapping grid, with the pointer update, the scroll update, hover
// queries and the render commands, as the hub runs it every frame. Printed
// as microseconds per frame, as a share of a 60 Hz frame (16.7 ms; the goal
// is under 6%), against a floor measured in the same run (a hand-placed grid
// of the same boxes that measures the same texts and writes each box once,
// frames alternating with the engine's), and heap allocations per frame
// after the first (the goal is none). Times are the thread's CPU time.
#include <stdio.h>
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_heap_count.h"
#include "bench_util.h"
#include "engine/ui/layout/flow.h"
#include "os/os.h"

// Sizes a text by arithmetic alone, so no font work enters the timings: 10 bytes at size 12 give a
// width of 66 and a height of 14.4. It counts bytes, not characters, and allocates nothing.
static FlowDimensions *bench_measure(FlowDimensions *out, FlowString text, const FlowTextConfig *config, void *) {
    *out = {(f32)text.length * config->fontSize * 0.55f, config->fontSize * 1.2f, config->fontSize * 0.95f};
    return out;
}

enum { CARDS = 256 };

// The layout is handed views into these strings, so they must stay unchanged in place while a
// frame is being laid out.
struct CardText {
    std::string name, path, engine, modified, platform;
};

// Points at the string's own bytes without copying them; a temporary passed here would leave the
// view dangling.
static FlowString str(const std::string &s) { return {0, (i32)s.size(), s.data()}; }

// Starts from a zeroed declaration, so callers set only what differs from that.
static FlowElementDecl box(FlowSizingAxis w, FlowSizingAxis h, u32 direction = FLOW_LEFT_TO_RIGHT) {
    FlowElementDecl d{};
    d.width = w;
    d.height = h;
    d.layoutDirection = direction;
    return d;
}

// Leaves the element open: whatever is declared next becomes its child until the matching
// flow_close_element.
static void open_with(const FlowElementDecl &d) {
    flow_open_element();
    flow_configure_open_element(&d);
}

// Adds a leaf, so there is nothing to close. The element gets the stored config rather than the
// address of c, which is gone once this returns.
static void text(FlowString s, f32 size, u32 wrap = FLOW_TEXT_WRAP_WORDS) {
    FlowTextConfig c{};
    c.fontSize = size;
    c.textColor = {230, 230, 235, 255};
    c.wrapMode = wrap;
    flow_text_element(s, flow_store_text_config(c));
}

static const FlowSizingAxis GROW{0, 0, FLOW_SIZING_GROW}, FIT{0, 0, FLOW_SIZING_FIT};
static FlowSizingAxis fixed(f32 v) { return {v, v, FLOW_SIZING_FIXED}; }

// Adds up the hover answers so that they are used. Its address also serves as the thumbnails'
// image pointer.
static int g_hovered;

// Declares one card as a header, a body of three rows and a footer with two buttons. Each open
// needs its close before the next sibling, or that sibling would end up nested inside.
static void declare_card(u32 i, const CardText &t) {
    FlowElementDecl card = box(fixed(280), fixed(210), FLOW_TOP_TO_BOTTOM);
    // The card index goes into the id because the label is the same on all 256 cards.
    card.id = flow_element_id_indexed(flow_string("ProjectCard"), i, 0x9e3779b9);
    card.backgroundColor = {30, 32, 38, 255};
    card.cornerRadius = {10, 10, 10, 10};
    card.borderWidth = {1, 1, 1, 1, 0};
    card.borderColor = {60, 62, 70, 255};
    card.padding = {12, 12, 12, 12};
    card.childGap = 8;
    // Opened by hand instead of through open_with, so that the hover query falls between opening
    // and configuring, where its answer could still change the card's look.
    flow_open_element();
    g_hovered += flow_open_element_hovered();
    flow_configure_open_element(&card);
    {
        open_with(box(GROW, FIT)); // header
        FlowElementDecl thumb = box(fixed(48), fixed(48));
        thumb.imageData = &g_hovered;
        open_with(thumb);
        flow_close_element();
        open_with(box(GROW, FIT, FLOW_TOP_TO_BOTTOM));
        text(str(t.name), 15, FLOW_TEXT_TRUNCATE_END);
        // Cut at the front, since the paths differ only near the end. A 42-byte path measures
        // about 254 px at size 11, while the column has 280 - 24 - 48 - 24 = 184, so the cut does
        // take place.
        text(str(t.path), 11, FLOW_TEXT_TRUNCATE_START);
        flow_close_element();
        FlowElementDecl menu = box(fixed(24), fixed(24));
        menu.id = flow_element_id_indexed(flow_string("CardMenu"), i, 0x9e3779b9);
        open_with(menu);
        // Three bytes at size 14 measure 23.1 px, which just fits the 24 px box.
        text(flow_string("\xEE\x80\x81"), 14);
        flow_close_element();
        flow_close_element();
    }
    {
        open_with(box(GROW, FIT, FLOW_TOP_TO_BOTTOM)); // body
        // Pointers, because copying the strings could allocate and show up in the heap count.
        const std::string *values[3] = {&t.engine, &t.modified, &t.platform};
        static const char *labels[3] = {"Engine", "Modified", "Platform"};
        for (int r = 0; r < 3; r++) {
            open_with(box(GROW, FIT));
            text(flow_string(labels[r]), 12);
            text(str(*values[r]), 12);
            flow_close_element();
        }
        flow_close_element();
    }
    {
        open_with(box(GROW, FIT)); // footer
        static const char *buttons[2] = {"Open", "Run"};
        for (int b = 0; b < 2; b++) {
            FlowElementDecl button = box(GROW, fixed(28));
            button.id = flow_element_id_indexed(flow_string(buttons[b]), i, 0x9e3779b9);
            button.backgroundColor = {70, 90, 200, 255};
            button.cornerRadius = {6, 6, 6, 6};
            button.childAlignmentX = FLOW_ALIGN_X_CENTER;
            button.childAlignmentY = FLOW_ALIGN_Y_CENTER;
            open_with(button);
            text(flow_string(buttons[b]), 13);
            flow_close_element();
        }
        flow_close_element();
    }
    flow_close_element();
}

// Milliseconds summed over frames: pointer and scroll, declaring, finishing.
static double g_phase[3];

// Runs one whole frame and returns its number of render commands. The pointer and scroll updates
// come before the new tree is declared, so they can only work from what the previous frame left.
static i32 run_frame(const std::vector<CardText> &cards, f32 pointer_y) {
    double t0 = thread_cpu_ms();
    flow_set_pointer_state({400, pointer_y}, false);
    flow_update_scroll_containers(true, {0, -0.5f}, 1.0f / 60);
    double t1 = thread_cpu_ms();
    flow_begin_layout();
    FlowElementDecl page = box(GROW, GROW, FLOW_WRAP_ROW);
    page.id = flow_element_id(flow_string("ProjectsGrid"));
    page.clipVertical = 1;
    page.padding = {24, 24, 24, 24};
    page.childGap = 16;
    flow_open_element();
    // The scroll position is asked of the open element, so the page is opened first and configured
    // only once childOffset is filled in.
    page.childOffset = flow_open_element_scroll_position();
    flow_configure_open_element(&page);
    for (u32 i = 0; i < CARDS; i++) declare_card(i, cards[i]);
    flow_close_element();
    double t2 = thread_cpu_ms();
    i32 n = flow_end_layout().length;
    double t3 = thread_cpu_ms();
    g_phase[0] += t1 - t0;
    g_phase[1] += t2 - t1;
    g_phase[2] += t3 - t2;
    return n;
}

// The floor: the same cards placed by hand with fixed sizes, each text
// measured once and each box written once.
static std::vector<FlowBoundingBox> g_floor(CARDS * 22);

// Uses the grid the engine should arrive at: five columns, as 5 * 280 + 4 * 16 = 1464 fits the
// 1552 px inside the padding and a sixth card would not. Steps are card size plus gap, so card 7
// (column 2, row 1) sits at x = 24 + 2 * 296 = 616, y = 24 + 226 = 250.
static i32 floor_frame(const std::vector<CardText> &cards) {
    FlowTextConfig cfg{};
    cfg.fontSize = 12;
    FlowDimensions d;
    u32 at = 0;
    for (u32 i = 0; i < CARDS; i++) {
        f32 x = 24 + (f32)(i % 5) * 296, y = 24 + (f32)(i / 5) * 226;
        const std::string *texts[5] = {&cards[i].name, &cards[i].path, &cards[i].engine, &cards[i].modified,
                                       &cards[i].platform};
        for (u32 k = 0; k < 22; k++) {
            const std::string &t = *texts[k % 5];
            bench_measure(&d, str(t), &cfg, nullptr);
            // at ends at 256 * 22, exactly the size of g_floor, so a change to either count has to
            // be made in both places.
            g_floor[at++] = {x + (f32)(k % 4) * 60, y + (f32)(k / 4) * 30, d.width, d.height};
        }
    }
    return (i32)at;
}

int main() {
    os_init();
    std::vector<CardText> cards(CARDS);
    for (u32 i = 0; i < CARDS; i++) {
        cards[i] = {"Project number " + std::to_string(i) + " with a long enough name",
                    "/home/someone/TolvarProjects/project-" + std::to_string(i) + "/app",
                    "Jx 2." + std::to_string(i % 7) + ".1", std::to_string(i % 28 + 1) + " days ago",
                    i % 3 ? "Windows, Web" : "Android, iOS, Web"};
    }
    std::vector<FlowErrorData> errors;
    // The context lives in this buffer, so it must neither be resized nor freed while frames run.
    std::vector<char> memory(flow_min_memory_size());
    FlowContext *ctx = Flow_Initialize(flow_arena_create(memory.size(), memory.data()), {1600, 1000, 0},
                                       {[](FlowErrorData e) { ((std::vector<FlowErrorData> *)e.userData)->push_back(e); },
                                        &errors});
    if (!ctx) return 1;
    Flow_SetMeasureTextFunction(bench_measure, nullptr);
    // Gives the error callback room for 64 entries before the vector has to grow, which would
    // count as a heap allocation of the layout.
    errors.reserve(64);

    i32 commands = run_frame(cards, 300); // the first frame measures every text
    const int frames = 200;
    // Read after the first frame, so the allocations of warming up stay out of the result.
    u64 allocations_before = g_allocations;
    // Drops the first frame's times, so the phases cover the same 200 frames as the mean.
    g_phase[0] = g_phase[1] = g_phase[2] = 0;
    double total = 0, best = 1e300, floor_total = 0;
    // Volatile, so the compiler has to keep the floor's result.
    volatile i32 sink = 0;
    for (int f = 0; f < frames; f++) {
        double t0 = thread_cpu_ms();
        // The pointer moves from y = 300 to 339 and starts over, so the hover queries do not get
        // the same position every frame.
        commands = run_frame(cards, 300 + (f % 40));
        double t = thread_cpu_ms() - t0;
        total += t;
        best = std::min(best, t);
        double t1 = thread_cpu_ms();
        sink = sink + floor_frame(cards);
        floor_total += thread_cpu_ms() - t1;
    }
    // Taken before the printing, which may allocate. The loop also runs the floor, but that writes
    // into storage made at startup and adds nothing.
    u64 allocations = g_allocations - allocations_before;
    double mean_us = total * 1000 / frames;
    const double frame_us = 1e6 / 60.0;
    printf("layout engine, 256 project cards (%d elements incl. text), %d render commands\n", CARDS * 22 + 2, commands);
    printf("per frame:  mean %.1f us, best %.1f us\n", mean_us, best * 1000);
    printf("phases:     pointer and scroll %.1f us, declaring %.1f us, finishing %.1f us\n", g_phase[0] * 1000 / frames,
           g_phase[1] * 1000 / frames, g_phase[2] * 1000 / frames);
    // A 60 Hz frame is about 16,667 us, so a mean of 1,000 us prints as 6.00%.
    printf("ratio layout/60 Hz frame: %.2f%% (goal under 6%%)\n", 100 * mean_us / frame_us);
    printf("ratio layout/floor (boxes placed by hand): %.1fx (floor %.1f us)\n", total / floor_total,
           floor_total * 1000 / frames);
    printf("heap allocations per frame after the first: %.2f (goal 0)\n", (double)allocations / frames);
    // Errors are only printed; the exit status stays 0.
    if (!errors.empty()) printf("layout errors: %zu (first kind %u)\n", errors.size(), errors[0].errorType);
    return 0;
}
