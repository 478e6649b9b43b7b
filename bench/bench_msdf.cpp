// Glyph generation at 32 px per em (cells up to 64 x 64, range 12 px) over
// the printable ASCII and Latin-1 glyphs of a real font: multi-channel
// fields per second on one lane against the rasteriser library's
// single-channel distance field for the same glyphs at the same size, as a
// ratio of paired, alternating runs; then multi-channel fields per second
// on all lanes. Goal: at least 2,000 glyphs a second on one lane.
// Usage: bench_msdf [font file]   (default DejaVu Sans)
#include <stdio.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <stb/stb_truetype.h>

#include "bench_util.h"
#include "engine/font/font_truetype.h"
#include "os/os.h"

namespace {

constexpr int kRounds = 7;

struct Font {
    std::vector<u8> bytes;
    FontTtf *ttf = nullptr;
    stbtt_fontinfo info;
    std::vector<u32> codepoints;
    f64 unit_scale = 1;
};

// One pass of multi-channel generation over every code point.
bool msdf_pass(const Font &f, Arena *arena, u64 *pixels) {
    FontSourceOps ops = font_ttf_source_ops(f.ttf);
    for (u32 cp : f.codepoints) {
        ArenaTemp t = arena_temp_begin(arena);
        MsdfGlyphGeometry g = {};
        u8 *px = nullptr;
        if (!msdf_generate_glyph(&ops, cp, f.unit_scale, &g, &px, allocator_arena(arena))) return false;
        if (px) *pixels += (u64)g.box_width * g.box_height;
        arena_temp_end(t);
    }
    return true;
}

// The same glyphs as single-channel fields: 6 px of padding either side of
// the outline, edge at 128, 128 / 6 steps per pixel (range 12).
bool sdf_pass(const Font &f, u64 *pixels) {
    float scale = (float)(32.0 * f.unit_scale);
    for (u32 cp : f.codepoints) {
        int w = 0, h = 0, xo = 0, yo = 0;
        unsigned char *sdf = stbtt_GetCodepointSDF(&f.info, scale, (int)cp, 6, 128, 128.0f / 6.0f, &w, &h, &xo, &yo);
        *pixels += (u64)w * h;
        if (sdf) stbtt_FreeSDF(sdf, nullptr);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    os_init();
    const char *path = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    Font f;
    if (FILE *in = fopen(path, "rb")) {
        u8 buf[65536];
        for (size_t got; (got = fread(buf, 1, sizeof buf, in)) > 0;) f.bytes.insert(f.bytes.end(), buf, buf + got);
        fclose(in);
    }
    Arena *font_arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    f.ttf = f.bytes.empty() ? nullptr : font_ttf_open(f.bytes.data(), (u32)f.bytes.size(), allocator_arena(font_arena));
    if (!f.ttf || !stbtt_InitFont(&f.info, f.bytes.data(), 0)) {
        fprintf(stderr, "bench_msdf: cannot read %s\n", path);
        return 1;
    }
    f.unit_scale = 1.0 / font_ttf_units_per_em(f.ttf);
    for (u32 cp = 0x20; cp <= 0xFF; cp++)
        if ((cp < 0x7F || cp >= 0xA0) && stbtt_FindGlyphIndex(&f.info, (int)cp)) f.codepoints.push_back(cp);
    u32 n = (u32)f.codepoints.size();
    printf("font: %s, %u glyphs (printable ASCII and Latin-1)\n", path, n);

    Arena *arena = ARENA_CREATE(JX_GIB(1), JX_MIB(1));
    u64 msdf_pixels = 0, sdf_pixels = 0;
    double msdf_best = 1e300, sdf_best = 1e300;
    for (int r = 0; r < kRounds; r++) {
        msdf_best = std::min(msdf_best, bench_timed([&] { return msdf_pass(f, arena, &msdf_pixels); }).ms);
        sdf_best = std::min(sdf_best, bench_timed([&] { return sdf_pass(f, &sdf_pixels); }).ms);
    }
    double msdf_rate = n / (msdf_best / 1000), sdf_rate = n / (sdf_best / 1000);
    printf("one lane: msdf %.0f glyphs/s (%.2f ms a pass, %llu px), single-channel sdf %.0f glyphs/s (%llu px), "
           "ratio %.2f\n",
           msdf_rate, msdf_best, (unsigned long long)(msdf_pixels / kRounds), sdf_rate,
           (unsigned long long)(sdf_pixels / kRounds), msdf_rate / sdf_rate);
    printf("goal 2000 glyphs/s on one lane: %s\n", msdf_rate >= 2000 ? "met" : "NOT met");

    u32 lanes = std::max(1u, os_processor_count());
    std::vector<Arena *> arenas(lanes);
    for (u32 i = 0; i < lanes; i++) arenas[i] = ARENA_CREATE(JX_GIB(1), JX_MIB(1));
    double t0 = now_ms();
    std::vector<std::thread> threads;
    const int passes = 3;
    for (u32 i = 0; i < lanes; i++)
        threads.emplace_back([&, i] {
            u64 px = 0;
            for (int p = 0; p < passes; p++) msdf_pass(f, arenas[i], &px);
        });
    for (std::thread &t : threads) t.join();
    double all_s = (now_ms() - t0) / 1000;
    printf("all %u lanes: msdf %.0f glyphs/s\n", lanes, (double)n * passes * lanes / all_s);
    return 0;
}
