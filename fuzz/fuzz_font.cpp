// Fuzzes the font readers with hostile bytes: metrics and pair kerning, the
// checked TrueType glyph source with glyph generation, and (for inputs that
// are no font file) the outline importer with the distance-field pipeline
// over records made from the input. The work one input can ask for is
// bounded, so the target runs thousands of inputs a second.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "engine/font/font_msdf.h"
#include "engine/font/font_opentype.h"
#include "engine/font/font_truetype.h"
#include "lib/log.h"
#include "os/os.h"

// What one input may ask of the distance-field generator, and the glyph
// list kerning is read for: a pair table's expansion grows with the square
// of the list, so a short list with a few repeated and scattered ids keeps
// every step while bounding what one hostile table can cost.
enum : u32 { FUZZ_MAX_EDGES = 16, FUZZ_GLYPHS = 40 };

static void fuzz_tables(const u8 *data, u32 size, Allocator a) {
    OtfMetrics m;
    otf_read_metrics(&m, data, size, 0);
    u32 glyphs[FUZZ_GLYPHS];
    for (u32 i = 0; i < FUZZ_GLYPHS; i++) glyphs[i] = i < 32 ? i : (i * 7919u) % 300;
    OtfKerning k;
    otf_read_kerning(&k, data, size, glyphs, FUZZ_GLYPHS, a);
    volatile u32 sink = 0;
    for (u32 i = 0; i < k.matrix_count; i++) sink = sink + k.matrix[i].class2;
    for (u32 i = 0; i < k.exception_count; i++) sink = sink + k.exceptions[i].pair;
    for (u32 i = 0; i < FUZZ_GLYPHS; i++) sink = sink + k.class1[i] + k.class2[i];
    for (u32 i = 0; i <= k.class1_count; i++) sink = sink + (k.class1_count ? k.row_offsets[i] : 0);
}

// The larger side of the box around every point of the records, control
// points included.
static f64 outline_extent(const FontOutlineVertex *v, u32 n) {
    if (n == 0) return 0;
    f64 lo_x = v[0].x, hi_x = v[0].x, lo_y = v[0].y, hi_y = v[0].y;
    for (u32 i = 0; i < n; i++) {
        const f64 xs[3] = {v[i].x, v[i].c1x, v[i].c2x}, ys[3] = {v[i].y, v[i].c1y, v[i].c2y};
        u32 points = v[i].kind == FONT_OUTLINE_CUBIC ? 3 : v[i].kind == FONT_OUTLINE_QUADRATIC ? 2 : 1;
        for (u32 k = 0; k < points; k++) {
            lo_x = xs[k] < lo_x ? xs[k] : lo_x;
            hi_x = xs[k] > hi_x ? xs[k] : hi_x;
            lo_y = ys[k] < lo_y ? ys[k] : lo_y;
            hi_y = ys[k] > hi_y ? ys[k] : hi_y;
        }
    }
    return hi_x - lo_x > hi_y - lo_y ? hi_x - lo_x : hi_y - lo_y;
}

static u32 input_hash(const u8 *data, u32 size) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
    return h;
}

static void fuzz_glyph_source(const u8 *data, u32 size, Allocator a) {
    FontTtf *font = font_ttf_open(data, size, a);
    if (!font) return;
    FontSourceOps ops = font_ttf_source_ops(font);
    u32 glyphs = font_ttf_glyph_count(font);
    for (u32 g = 0; g < glyphs && g < 8; g++) {
        FontOutlineVertex *v;
        u32 n = font_ttf_outline_records(font, g, &v, a);
        MsdfShape shape;
        if (n) font_shape_from_outline(&shape, v, n, a);
    }
    // One mapped glyph per input, at a quarter of the size and only when its
    // outline is small, keeps the runs quick while every step still runs.
    // A hostile outline can claim any extent, and the field would then fill
    // the largest cell: most inputs draw the glyph no wider than a quarter
    // em, which keeps the field near 20 pixels a side, and one in 16 keeps
    // the outline's own size so that fitting an oversized box still runs.
    u32 codepoint = 'A' + size % 4;
    FontOutlineVertex *v;
    u32 n = font_ttf_outline_records(font, ops.glyph_index(ops.user, codepoint), &v, a);
    if (n > FUZZ_MAX_EDGES) return;
    u32 upem = font_ttf_units_per_em(font);
    f64 em = upem ? upem : 1, extent = outline_extent(v, n);
    if ((input_hash(data, size) & 15) != 0 && extent > em) em = extent;
    MsdfGlyphGeometry g = {};
    u8 *pixels;
    msdf_generate_glyph(&ops, codepoint, 0.25 / em, &g, &pixels, a);
}

// Records of 13 bytes: a kind and six 16-bit coordinates; the first
// FUZZ_MAX_EDGES of them, since the field's cost grows with every edge.
static void fuzz_outline(const u8 *data, u32 size, Allocator a) {
    u32 count = size / 13;
    if (count == 0) return;
    if (count > FUZZ_MAX_EDGES) count = FUZZ_MAX_EDGES;
    FontOutlineVertex *v = alloc_array<FontOutlineVertex>(a, count);
    for (u32 i = 0; i < count; i++) {
        const u8 *p = data + 13 * i;
        i16 c[6];
        memcpy(c, p + 1, sizeof c);
        v[i] = {(i32)(p[0] % 5), 0, (f64)c[0], (f64)c[1], (f64)c[2], (f64)c[3], (f64)c[4], (f64)c[5]};
    }
    MsdfShape shape;
    if (!font_shape_from_outline(&shape, v, count, a)) return;
    msdf_shape_normalize(&shape, a);
    msdf_edge_coloring(&shape, 3.0, data[0], a);
    MsdfBitmap bm = {alloc_array<f32>(a, 4 * 4 * 4), 4, 4, 4};
    msdf_generate(&bm, &shape, 4.0 / 65536, 4.0 / 65536, 32768, 32768, -4096, 4096, a);
}

static bool looks_like_font(const u8 *data, size_t size) {
    static const char *tags[] = {"\0\1\0\0", "OTTO", "true", "ttcf"};
    for (const char *t : tags)
        if (size >= 4 && memcmp(data, t, 4) == 0) return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = (os_init(), true);
    (void)started;
    // Refused fonts log a line each; the fuzzer's own output is what matters.
    static FILE *quiet = [] {
        FILE *f = fopen("/dev/null", "w");
        if (f) log_set_streams(fileno(f), fileno(f));
        return f;
    }();
    (void)quiet;
    if (size > 0xFFFFFFFFu) return 0;
    static Arena *arena = ARENA_CREATE(JX_GIB(4), 0);
    arena_reset(arena);
    Allocator a = allocator_arena(arena);
    // An input that begins as a font file goes to the font readers, any
    // other to the outline importer: each input pays for one road only.
    if (looks_like_font(data, size)) {
        fuzz_tables(data, (u32)size, a);
        fuzz_glyph_source(data, (u32)size, a);
    } else {
        fuzz_outline(data, (u32)size, a);
    }
    return 0;
}
