// Fonts built at run time: the cold start of a font whose glyphs are in its
// disk cache, against building it and generating the same glyphs without
// one; and the glyph-page fill rate (generation and placement of 512
// glyphs) on all lanes, against one lane.
//
// Usage: bench_fonts [font file] [lanes]   (default DejaVu Sans, the machine's threads up to 8)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/font/font_runtime.h"
#include "lib/lanes.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "support/test_util.h"

// Lanes with 512 MiB temp arenas: a whole glyph page is generated on them.
static void run_lanes(u32 lanes, const std::function<void(u32)> &body) {
    test_run_lanes(lanes, body, JX_MIB(512), JX_KIB(256));
}

static std::string g_bytes;
static const u32 GLYPHS = 512;

static FontRuntime *create(const char *cache) {
    FontRuntime *rt = nullptr;
    run_lanes(1, [&](u32) {
        rt = font_runtime_create_ttf((const u8 *)g_bytes.data(), (u32)g_bytes.size(), cache,
                                     reflect_name_hash_n(g_bytes.data(), g_bytes.size()));
    });
    return rt;
}

// Requests the first GLYPHS glyphs and runs frames on `lanes` until all are placed.
static bool fill(FontRuntime *rt, u32 lanes) {
    for (u32 g = 0; g < GLYPHS && g < rt->glyph_count; g++) font_runtime_request_glyph(rt, g);
    run_lanes(lanes, [&](u32 lane) {
        for (;;) {
            font_runtime_generate_batch(rt);
            if (lane == 0) font_runtime_upload_batch(rt);
            lane_sync();
            bool done = rt->queue_count == 0 && rt->batch_count == 0;
            lane_sync();
            if (done) break;
        }
    });
    return rt->generated > 0;
}

int main(int argc, char **argv) {
    os_init();
    const char *path = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    u32 lanes = argc > 2 ? (u32)atoi(argv[2]) : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    lanes = std::max(1u, std::min(lanes, 64u));
    g_bytes = read_file(path);
    if (g_bytes.empty()) {
        fprintf(stderr, "bench_fonts: cannot read %s\n", path);
        return 1;
    }
    TempDir dir;
    // The warm cache: GLYPHS glyphs generated and written once.
    FontRuntime *warm = create(dir.path.c_str());
    if (!warm || !fill(warm, lanes)) return 1;
    run_lanes(1, [&](u32) { font_runtime_save_pages(warm); });
    printf("font: %s, %u glyphs placed, %u lanes\n", path, warm->next_cell, lanes);

    PairedResult start = bench_paired(
        "bench_fonts", 5,
        [&] {
            return bench_timed([&] {
                FontRuntime *rt = create(dir.path.c_str());
                bool ok = rt && rt->next_cell == warm->next_cell && rt->generated == 0;
                if (rt) arena_destroy(rt->arena);
                return ok;
            });
        },
        [&] {
            return bench_timed([&] {
                FontRuntime *rt = create(nullptr);
                bool ok = rt && fill(rt, lanes);
                if (rt) arena_destroy(rt->arena);
                return ok;
            });
        });
    bench_print("cold start, same glyphs drawable", "built without a cache", start);

    PairedResult rate = bench_paired(
        "bench_fonts", 5,
        [&] {
            FontRuntime *rt = create(nullptr);
            RunResult r = bench_timed([&] { return fill(rt, lanes); });
            arena_destroy(rt->arena);
            return r;
        },
        [&] {
            FontRuntime *rt = create(nullptr);
            RunResult r = bench_timed([&] { return fill(rt, 1); });
            arena_destroy(rt->arena);
            return r;
        });
    bench_print("glyph-page fill on all lanes", "one lane", rate, GLYPHS, "glyphs");
    return 0;
}
