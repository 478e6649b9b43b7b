// Text in the UI on a headless device. First a page of mixed text, 10,000
// glyphs a frame in runs of several sizes, some outlined and some with a
// narrow shadow, declared, measured, laid out, placed and recorded: ours is
// that page; the reference is the same number of plain boxes of the glyphs'
// size through the same UI, so the ratio is the cost of a glyph against the
// cheapest instance the UI draws. Then a Projects-page-sized grid of cards
// with their titles, labels and button texts against the same grid without
// any text, as the share of a 60 Hz frame. Times are the thread's CPU time,
// alternated pair by pair. The font is DejaVu Sans built at run time.
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"
#include "os/os.h"

enum { PAGE_GLYPHS = 10000, CARDS = 256 };

static const char *const kWords[] = {
    "Project settings were updated 2 hours ago on Linux",     "Tolvar engine 0.9.4 build for x86-64 desktops",
    "Open the shader assets and fonts of the sample project", "Run the editor with validation layers turned on",
    "Packages: core, render, audio, physics and scripting",   "The last build took 41 seconds and made 3 warnings",
    "Modules installed from the catalog, verified and ready", "Engine versions: stable, preview and nightly channels",
    "Publish to the store with a bundle id and an icon",      "Recent files: main.scene, player.prefab, ui.layout",
    "Source control is clean; nothing waits to be pushed",    "Crash reports from last week were uploaded safely",
    "Install folder on the second disk has 120 GB free",      "Signing profile and notarization are not configured",
    "A new engine version is available: 0.9.5 with fixes"};

static u32 visible_glyphs(const char *s) {
    u32 n = 0;
    for (; *s; s++) n += *s != ' ';
    return n;
}

static void text_run(const char *s, f32 size, u32 style) {
    UITextDecl d = {};
    d.font_size = size;
    d.color = {230, 230, 235, 255};
    d.wrap = 2;
    if (style == 1) {
        d.outline = 1;
        d.outline_color = {20, 20, 30, 255};
    } else if (style == 2) {
        d.shadows[0] = {{0, 0, 0, 160}, 1, 1, 1};
    }
    ui_declare_text(flow_string(s), &d);
}

// Rows of runs until the glyph count is reached; as boxes, one per glyph.
static void mixed_page(bool as_boxes) {
    UIElementDecl page = {};
    page.width = {0, 0, FLOW_SIZING_GROW};
    page.height = {0, 0, FLOW_SIZING_GROW};
    page.direction = FLOW_WRAP_ROW;
    page.child_gap = 4;
    flow_open_element();
    ui_declare_element(&page);
    u32 glyphs = 0;
    for (u32 i = 0; glyphs < PAGE_GLYPHS; i++) {
        const char *w = kWords[i % (sizeof kWords / sizeof kWords[0])];
        f32 size = 11 + (f32)(i % 4) * 3;
        u32 n = visible_glyphs(w);
        if (as_boxes) {
            for (u32 k = 0; k < n; k++) {
                UIElementDecl b = {};
                b.width = {size * 0.55f, size * 0.55f, FLOW_SIZING_FIXED};
                b.height = {size, size, FLOW_SIZING_FIXED};
                b.background = {230, 230, 235, 255};
                flow_open_element();
                ui_declare_element(&b);
                flow_close_element();
            }
        } else {
            text_run(w, size, i % 3);
        }
        glyphs += n;
    }
    flow_close_element();
}

static void card(u32 i, bool with_text) {
    UIElementDecl c = {};
    c.id = ui_idi("Card", i);
    c.width = {280, 280, FLOW_SIZING_FIXED};
    c.height = {210, 210, FLOW_SIZING_FIXED};
    c.direction = FLOW_TOP_TO_BOTTOM;
    c.background = {30, 32, 38, 255};
    for (f32 &r : c.corner_radius) r = 10;
    c.padding[0] = c.padding[1] = c.padding[2] = c.padding[3] = 12;
    c.child_gap = 8;
    flow_open_element();
    ui_declare_element(&c);
    for (u32 r = 0; r < 2; r++) {
        UIElementDecl row = {};
        row.width = {0, 0, FLOW_SIZING_GROW};
        row.height = {18, 18, FLOW_SIZING_FIXED};
        row.child_gap = 6;
        flow_open_element();
        ui_declare_element(&row);
        if (with_text) {
            text_run(r == 0 ? "Tolvar Sample Project" : "Tolvar 0.9.4 - edited 2 hours ago", r == 0 ? 16.0f : 12.0f, 0);
        }
        flow_close_element();
    }
    flow_close_element();
}

static void projects_page(bool with_text) {
    UIElementDecl page = {};
    page.width = {0, 0, FLOW_SIZING_GROW};
    page.height = {0, 0, FLOW_SIZING_GROW};
    page.direction = FLOW_WRAP_ROW;
    page.clip.vertical = 1;
    page.child_gap = 16;
    flow_open_element();
    ui_declare_element(&page);
    for (u32 i = 0; i < CARDS; i++) card(i, with_text);
    flow_close_element();
}

static double ui_frame(UISystem *ui, GpuRenderTarget target, void (*page)(bool), bool arg) {
    gpu_begin_frame();
    GpuPassDesc clear = {};
    clear.render_target = target;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    double t0 = thread_cpu_ms();
    ui_begin_frame(ui, nullptr, 1.0f / 60);
    page(arg);
    ui_end_frame(ui);
    double t = thread_cpu_ms() - t0;
    gpu_end_frame();
    ui_fonts_tick(ui);
    return t;
}

// Frames of `page` with (ours) and without (the reference) its text, in
// alternated pairs, timed on this thread's CPU clock.
static PairedResult paired(UISystem *ui, GpuRenderTarget target, void (*page)(bool), int pairs) {
    for (int i = 0; i < 3; i++) { // warms the caches and glyph pages beyond bench_paired's one round
        ui_frame(ui, target, page, true);
        ui_frame(ui, target, page, false);
    }
    auto frame = [&](bool text) { return RunResult{true, ui_frame(ui, target, page, text), 0}; };
    return bench_paired("bench_ui_text", pairs, [&] { return frame(true); }, [&] { return frame(false); });
}

static void text_page(bool text) { mixed_page(!text); }

int main() {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(256));
    tctx_set_current(&ctx);
    GpuInitDesc gd = {};
    if (!gpu_device_init(&gd)) {
        printf("bench_ui_text: no Vulkan device on this machine; nothing measured\n");
        return 0;
    }
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::vector<u8> font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (font.empty()) {
        printf("bench_ui_text: DejaVu Sans is not installed; nothing measured\n");
        return 0;
    }
    GpuRenderTargetDesc rd = {};
    rd.name = "bench target";
    rd.width = 1600;
    rd.height = 1000;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    GpuRenderTarget target = gpu_make_render_target(&rd);
    UIInitDesc desc = {};
    desc.target = target;
    desc.max_elements = 16384;
    desc.font_cache_dir = "";
    desc.initial_glyphs = 16384;
    desc.initial_quad_instances = 16384;
    UISystem *ui = ui_create(&desc, nullptr);
    ui_load_font_runtime(ui, font.data(), (u32)font.size(), nullptr, 0);

    PairedResult page = paired(ui, target, text_page, 8);
    printf("page of mixed text, %d glyphs a frame: ", PAGE_GLYPHS);
    bench_print("placed and recorded", "plain boxes", page, PAGE_GLYPHS, "glyphs");
    PairedResult projects = paired(ui, target, projects_page, 8);
    bench_print("Projects page, 256 cards", "without text", projects);
    printf("share of a 60 Hz frame: with text %.1f%%, without %.1f%%\n", 100 * projects.ours_ms / (1000.0 / 60),
           100 * projects.ref_ms / (1000.0 / 60));
    gpu_device_shutdown();
    return 0;
}
