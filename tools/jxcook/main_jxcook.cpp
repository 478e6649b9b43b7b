// jxcook: writes the hub's 50 built-in files from the font files it is given
// and the images it draws itself, then an assembler file that links them
// into the program. Text fonts are cooked with the engine's own runtime
// font builder (MSDF generation on all lanes, 64-pixel cells), the icon
// atlas with the MSDF generator directly; images are drawn here, compressed
// to BC1/BC3 and stored as KTX 1 files beside their texture records. The
// program's icon for the desktop's menus is the brand mark as PNG files of
// the icon theme's sizes, which the hub copies out when it installs itself.
//
//   jxcook <out dir> <Red Hat Mono TTF dir> <Inter Display Medium> <Material Icons TTF>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/font/font_runtime.h"
#include "icon_table.h"
#include "lib/colour.h"
#include "lib/ktx.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"

#include <stb/stb_truetype.h>
#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

typedef std::vector<u8> Bytes;

static bool read_all(const std::string &path, Bytes *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    out->resize((size_t)n);
    bool ok = fread(out->data(), 1, (size_t)n, f) == (size_t)n;
    fclose(f);
    return ok;
}

static std::string g_out;
static std::vector<std::string> g_written; // "cooked/..." in registration order

static void make_dirs(const std::string &path) {
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/') os_directory_create(path.substr(0, i).c_str());
}

static void emit(const std::string &cooked_path, const void *data, size_t size) {
    std::string path = g_out + "/" + cooked_path;
    make_dirs(path);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        fprintf(stderr, "jxcook: cannot write %s\n", path.c_str());
        exit(1);
    }
    g_written.push_back(cooked_path);
}

// ---- lanes ----

static void run_lanes(u32 lanes, const std::function<void(u32)> &body) {
    static ThreadContext contexts[JX_MAX_LANES];
    static bool made[JX_MAX_LANES];
    static LaneBarrier group;
    group = LaneBarrier{};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < lanes; i++) {
        ThreadContext *c = &contexts[i];
        if (!made[i]) {
            tctx_create(c, i, JX_MAX_LANES, nullptr, nullptr, JX_MIB(512), JX_KIB(256));
            made[i] = true;
        }
        c->lane = (u8)i;
        c->slot = (u8)i;
        c->lane_count = (u8)lanes;
        c->slot_end = (u8)lanes;
        c->group = &group;
        threads.emplace_back([&, c, i] {
            tctx_set_current(c);
            body(i);
            tctx_set_current(nullptr);
        });
    }
    for (std::thread &t : threads) t.join();
}

// ---- a font file as a glyph source (TrueType or CFF outlines) ----

struct CookFont {
    Bytes bytes;
    stbtt_fontinfo info;
    i32 units_per_em;
    std::vector<u32> codepoints; // what the cooked index holds
    // Icons: the code point asked for -> the source font's code point.
    std::vector<std::pair<u32, u32>> remap;
    u32 drawn_codepoint; // icons: the one glyph the cooker draws, 0 = none
};

static CookFont *g_font; // the font being cooked

static u32 source_codepoint(const CookFont *f, u32 cp) {
    for (auto &r : f->remap)
        if (r.first == cp) return r.second;
    return f->remap.empty() ? cp : 0;
}

// The glyph index of the drawn glyph: one past the font's own glyphs.
static u32 drawn_glyph(const CookFont *f) { return (u32)f->info.numGlyphs; }

static i32 cook_brand_outline(const CookFont *f, MsdfShape *shape, Allocator a);

static i32 cook_outline(void *user, u32 glyph, MsdfShape *shape, Allocator a) {
    CookFont *f = (CookFont *)user;
    if (f->drawn_codepoint && glyph == drawn_glyph(f)) return cook_brand_outline(f, shape, a);
    stbtt_vertex *v = nullptr;
    i32 n = stbtt_GetGlyphShape(&f->info, (i32)glyph, &v);
    if (n <= 0) {
        if (v) stbtt_FreeShape(&f->info, v); // an empty CFF glyph still hands over a block
        return 0;
    }
    FontOutlineVertex *r = alloc_array<FontOutlineVertex>(a, (u64)n);
    for (i32 i = 0; i < n; i++) {
        const stbtt_vertex &s = v[i];
        r[i].kind = s.type == STBTT_vmove ? FONT_OUTLINE_MOVE
                    : s.type == STBTT_vline ? FONT_OUTLINE_LINE
                    : s.type == STBTT_vcurve ? FONT_OUTLINE_QUADRATIC
                                             : FONT_OUTLINE_CUBIC;
        r[i].c1x = s.cx;
        r[i].c1y = s.cy;
        r[i].c2x = s.cx1;
        r[i].c2y = s.cy1;
        r[i].x = s.x;
        r[i].y = s.y;
    }
    stbtt_FreeShape(&f->info, v);
    return font_shape_from_outline(shape, r, (u32)n, a) ? 1 : 0;
}

static u32 cook_glyph_index(void *user, u32 cp) {
    CookFont *f = (CookFont *)user;
    if (f->drawn_codepoint && cp == f->drawn_codepoint) return drawn_glyph(f);
    u32 src = source_codepoint(f, cp);
    return src ? (u32)stbtt_FindGlyphIndex(&f->info, (i32)src) : 0;
}

static i32 cook_advance(void *user, u32 glyph) {
    CookFont *f = (CookFont *)user;
    if (f->drawn_codepoint && glyph == drawn_glyph(f)) return f->units_per_em;
    i32 advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f->info, (i32)glyph, &advance, &lsb);
    return advance;
}

static FontSourceOps cook_ops(CookFont *f) { return {cook_outline, cook_glyph_index, cook_advance, f}; }

static u32 cook_enumerate(FontRuntime *, u32 *out, u32 capacity) {
    u32 n = 0;
    for (u32 cp : g_font->codepoints)
        if (n < capacity && cook_glyph_index(g_font, cp)) out[n++] = cp;
    return n;
}

static i32 cook_metrics(FontRuntime *, i32 *units_per_em, OtfMetrics *out) {
    *units_per_em = g_font->units_per_em;
    otf_read_metrics(out, g_font->bytes.data(), (u32)g_font->bytes.size(), 0);
    return 1;
}

static OtfKerning *cook_kerning(OtfKerning *out, FontRuntime *, const u32 *glyphs, u32 count, Allocator a) {
    return otf_read_kerning(out, g_font->bytes.data(), (u32)g_font->bytes.size(), glyphs, count, a);
}

static bool load_font(CookFont *f, const std::string &path) {
    if (!read_all(path, &f->bytes) || !stbtt_InitFont(&f->info, f->bytes.data(), 0)) {
        fprintf(stderr, "jxcook: cannot read font %s\n", path.c_str());
        return false;
    }
    const u8 *head = f->bytes.data() + f->info.head;
    f->units_per_em = (i32)((u32)head[18] << 8 | head[19]);
    return true;
}

// ---- blobs ----

static Bytes finish_blob(BlobBuilder *b, void *root, const char *type) {
    u32 size = blob_builder_size(b);
    blob_asset_header_fill((BlobAssetHeader *)root, size, reflect_typehash(type));
    Bytes out(size, 0);
    blob_builder_finish_into(b, out.data());
    blob_builder_end(b);
    return out;
}

template <typename T> static T *blob_items(const BlobPtr *p) {
    return p->size ? (T *)((const u8 *)p + p->offset) : nullptr;
}

// A cooked index: the runtime-built index with its page paths.
static Bytes cooked_index(const UIFontBlobAsset *src, f32 page_size, const std::vector<std::string> &pages) {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_MIB(1));
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    UIFontBlobAsset *root = (UIFontBlobAsset *)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = src->atlas;
    root->atlas.width = root->atlas.height = page_size;
    root->metrics = src->metrics;
    root->kern_scale = src->kern_scale;
    root->kern_class1_count = src->kern_class1_count;
    root->kern_class2_count = src->kern_class2_count;
    auto copy = [&](BlobPtr *dst, const BlobPtr *from, const char *type) {
        u32 count = from->type_size ? from->size / from->type_size : 0;
        void *items = blob_builder_array(&b, dst, count, from->type_size, 4, reflect_typehash(type));
        if (count) memcpy(items, (const u8 *)from + from->offset, from->size);
    };
    copy(&root->glyphs, &src->glyphs, "MsdfGlyph");
    copy(&root->kern_row_offset, &src->kern_row_offset, "u32");
    copy(&root->kern_matrix, &src->kern_matrix, "MsdfKernMatrixEntry");
    copy(&root->kern_exceptions, &src->kern_exceptions, "MsdfKernException");
    StringBlob *paths = (StringBlob *)blob_builder_array(&b, &root->page_paths, (u32)pages.size(), 8, 4,
                                                         reflect_typehash("StringBlob"));
    for (size_t i = 0; i < pages.size(); i++) blob_builder_string(&b, &paths[i], pages[i].c_str(), (u32)pages[i].size());
    Bytes out = finish_blob(&b, root, "UIFontBlobAsset");
    arena_destroy(arena);
    return out;
}

static Bytes cooked_page(u32 index, u32 side, const u8 *pixels, u32 glyph_count) {
    Bytes out(sizeof(UIFontPageBlobAsset) + (size_t)side * side * 4, 0);
    UIFontPageBlobAsset *root = (UIFontPageBlobAsset *)out.data();
    blob_asset_header_fill(&root->header, out.size(), reflect_typehash("UIFontPageBlobAsset"));
    root->page_index = index;
    root->width = side;
    root->height = side;
    root->glyph_count = glyph_count;
    root->pixels = {(i32)(sizeof *root - offsetof(UIFontPageBlobAsset, pixels)), side * side * 4, 1,
                    reflect_typehash("u8")};
    if (pixels) memcpy(out.data() + sizeof *root, pixels, (size_t)side * side * 4);
    return out;
}

static Bytes family_blob(const char *name, const std::vector<std::pair<u16, std::string>> &styles) {
    Arena *arena = ARENA_CREATE(JX_MIB(4), JX_KIB(64));
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    u8 *root = (u8 *)blob_builder_alloc(&b, 80, 8);
    blob_builder_string(&b, (StringBlob *)(root + 56), name, (u32)strlen(name));
    u8 *entries = (u8 *)blob_builder_array(&b, (BlobPtr *)(root + 64), (u32)styles.size(), 28, 4,
                                           reflect_typehash("FontStyleEntry"));
    for (size_t i = 0; i < styles.size(); i++) {
        u8 *e = entries + i * 28;
        memcpy(e, &styles[i].first, 2);
        e[2] = 0; // upright
        e[3] = 5; // normal width
        // The font reference sits at offset 4, so it is written field by field.
        blob_builder_string(&b, (StringBlob *)(e + 4), styles[i].second.c_str(), (u32)styles[i].second.size());
        u32 type_size = (u32)sizeof(UIFontBlobAsset), typehash = reflect_typehash("UIFontBlobAsset");
        memcpy(e + 12, &type_size, 4);
        memcpy(e + 16, &typehash, 4);
    }
    Bytes out = finish_blob(&b, root, "UIFontFamilyBlobAsset");
    arena_destroy(arena);
    return out;
}

// ---- text fonts ----

static std::vector<u32> text_codepoints() {
    std::vector<u32> cps;
    auto range = [&](u32 a, u32 z) {
        for (u32 c = a; c <= z; c++) cps.push_back(c);
    };
    range(0x20, 0x7E);   // ASCII
    range(0xA0, 0xFF);   // Latin-1
    range(0x100, 0x17F); // Latin Extended-A
    range(0x2010, 0x2027);
    range(0x2030, 0x203A);
    for (u32 c : {0x2044u, 0x20ACu, 0x2122u, 0x2190u, 0x2191u, 0x2192u, 0x2193u, 0x2212u, 0x2264u, 0x2265u, 0x00D7u,
                  0x2022u, 0x25CFu, 0xFFFDu})
        cps.push_back(c);
    std::sort(cps.begin(), cps.end());
    cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
    return cps;
}

static FontRuntime *runtime_over(CookFont *font) {
    g_font = font;
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    FontRuntime *rt = (FontRuntime *)arena_alloc(arena, sizeof(FontRuntime), 16, 1);
    rt->arena = arena;
    rt->allocator = allocator_arena(arena);
    return rt;
}

// Generates every glyph of the font's list on all lanes, two pages' worth.
static void cook_text_font(CookFont *font, const std::string &dir, const std::string &name, u32 lanes) {
    font->codepoints = text_codepoints();
    FontRuntime *rt = runtime_over(font);
    run_lanes(1, [&](u32) {
        rt = font_runtime_create(rt, cook_ops(font), cook_enumerate, cook_metrics, cook_kerning, nullptr, 0);
    });
    if (!rt) {
        fprintf(stderr, "jxcook: %s: the font could not be built\n", name.c_str());
        exit(1);
    }
    rt->cache_enabled = 1; // keeps the page pixels; nothing is written to disk
    // Cells are handed out in request order. Page 0 is the one page always
    // resident, and the text drawing shows U+FFFD from it while another page
    // loads, so it takes ASCII, the punctuation and symbols of the hub's own
    // texts (dashes, quotes, "…", arrows) and U+FFFD first, then Latin-1;
    // Latin Extended-A, seen only in names people type, fills page 1.
    for (u32 pass = 0; pass < 3; pass++)
        for (u32 g = 0; g < rt->glyph_count; g++) {
            u32 cp = rt->glyphs[g].codepoint;
            u32 rank = cp < 0x80 || cp >= 0x2000 ? 0 : cp < 0x100 ? 1 : 2;
            if (rank == pass) font_runtime_request_glyph(rt, g);
        }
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
    rt->cache_unwritten = 0;
    if (rt->next_cell > 2 * FONT_RUNTIME_CELLS_PER_PAGE) {
        fprintf(stderr, "jxcook: %s: %u glyphs do not fit two pages\n", name.c_str(), rt->next_cell);
        exit(1);
    }
    std::string base = dir + "/" + name;
    std::vector<std::string> pages = {base + ".page000.jxa", base + ".page001.jxa"};
    Bytes index = cooked_index(rt->index, (f32)FONT_PAGE_SIZE, pages);
    emit("cooked/" + base + ".jxa", index.data(), index.size());
    for (u32 p = 0; p < 2; p++) {
        u32 on_page = std::min<u32>(FONT_RUNTIME_CELLS_PER_PAGE, rt->next_cell - std::min(rt->next_cell, p * 256));
        const u8 *pixels = p < rt->page_count ? rt->page_pixels[p] : nullptr;
        Bytes page = cooked_page(p, FONT_PAGE_SIZE, pixels, on_page);
        emit("cooked/" + pages[p], page.data(), page.size());
    }
    printf("jxcook: %s: %u glyphs, %u drawn\n", name.c_str(), rt->glyph_count, rt->next_cell);
}

// ---- the icon atlas ----


// The brand mark's "T" of two bars, as the tile of the lockup shows it,
// scaled so that the glyph at 23 pixels on a 32-pixel tile matches the
// tile's own proportions. Fractions of the em, from the top; one outline
// running clockwise as TrueType outer contours do.
static const f32 BRAND_T[][2] = {
    {0.138f, 0.162f}, {0.862f, 0.162f}, {0.862f, 0.329f}, {0.583f, 0.329f},
    {0.583f, 0.857f}, {0.417f, 0.857f}, {0.417f, 0.329f}, {0.138f, 0.329f},
};

static i32 cook_brand_outline(const CookFont *f, MsdfShape *shape, Allocator a) {
    const u32 n = JX_COUNT(BRAND_T);
    FontOutlineVertex *r = alloc_array<FontOutlineVertex>(a, n + 1);
    f32 em = (f32)f->units_per_em;
    for (u32 i = 0; i <= n; i++) {
        const f32 *p = BRAND_T[i % n];
        r[i].kind = i == 0 ? FONT_OUTLINE_MOVE : FONT_OUTLINE_LINE;
        r[i].x = (f64)lrintf(p[0] * em);
        r[i].y = (f64)lrintf((1 - p[1]) * em);
    }
    return font_shape_from_outline(shape, r, n + 1, a) ? 1 : 0;
}

static const u32 ICON_PAGE = 512;

static void cook_icons(CookFont *font) {
    for (const IconRow &r : ICONS) {
        font->codepoints.push_back(r.codepoint);
        if (!r.material) {
            font->drawn_codepoint = r.codepoint;
            continue;
        }
        font->remap.push_back({r.codepoint, r.material});
        if (!stbtt_FindGlyphIndex(&font->info, (i32)r.material)) {
            fprintf(stderr, "jxcook: the icon font has no \"%s\" (U+%04X)\n", r.name, r.material);
            exit(1);
        }
    }
    FontRuntime *rt = runtime_over(font);
    run_lanes(1, [&](u32) {
        rt = font_runtime_create(rt, cook_ops(font), cook_enumerate, cook_metrics, cook_kerning, nullptr, 0);
    });
    if (!rt) exit(1);
    // Cells of 64 pixels, eight by eight, filled row by row from the top.
    std::vector<u8> page((size_t)ICON_PAGE * ICON_PAGE * 4, 0);
    u32 cell = 0;
    run_lanes(1, [&](u32) {
        for (u32 i = 0; i < rt->glyph_count; i++) {
            MsdfGlyph *g = &rt->glyphs[i];
            ScratchArena scratch;
            MsdfGlyphGeometry geo = {};
            u8 *pixels = nullptr;
            if (!msdf_generate_glyph(&rt->ops, g->codepoint, rt->factor, &geo, &pixels, scratch.alloc()) || !pixels)
                continue;
            u32 x = (cell % 8) * 64, y = (7 - cell / 8) * 64;
            cell++;
            i32 w = geo.box_width, h = geo.box_height;
            for (i32 row = 0; row < h; row++)
                memcpy(&page[((size_t)(y + row) * ICON_PAGE + x) * 4], pixels + (size_t)row * w * 4, (size_t)w * 4);
            f64 s = geo.box_scale, f = rt->factor;
            g->plane_left = (f32)((0.5 / s - geo.translate_x) * f);
            g->plane_bottom = (f32)((0.5 / s - geo.translate_y) * f);
            g->plane_right = (f32)(((w - 0.5) / s - geo.translate_x) * f);
            g->plane_top = (f32)(((h - 0.5) / s - geo.translate_y) * f);
            g->atlas_left = (f32)x + 0.5f;
            g->atlas_bottom = (f32)y + 0.5f;
            g->atlas_right = (f32)(x + w) - 0.5f;
            g->atlas_top = (f32)(y + h) - 0.5f;
            g->resident = 1;
            g->page = 0;
        }
    });
    std::vector<std::string> pages = {"icons/studio.page000.jxa"};
    Bytes index = cooked_index(rt->index, (f32)ICON_PAGE, pages);
    emit("cooked/icons/studio.jxa", index.data(), index.size());
    Bytes blob = cooked_page(0, ICON_PAGE, page.data(), cell);
    emit("cooked/icons/studio.page000.jxa", blob.data(), blob.size());
    printf("jxcook: icons: %u glyphs\n", cell);
}

// ---- images ----

struct Rgba {
    f32 r, g, b, a; // linear 0..1 colour, straight alpha
};

struct Canvas {
    u32 w, h;
    std::vector<Rgba> px;
    Canvas(u32 width, u32 height) : w(width), h(height), px((size_t)width * height, Rgba{0, 0, 0, 0}) {}
    void blend(u32 x, u32 y, Rgba c, f32 cover) {
        if (x >= w || y >= h || cover <= 0) return;
        Rgba &d = px[(size_t)y * w + x];
        f32 a = c.a * std::min(cover, 1.0f), out = a + d.a * (1 - a);
        if (out <= 0) return;
        d.r = (c.r * a + d.r * d.a * (1 - a)) / out;
        d.g = (c.g * a + d.g * d.a * (1 - a)) / out;
        d.b = (c.b * a + d.b * d.a * (1 - a)) / out;
        d.a = out;
    }
};

static Rgba rgb(u32 hex, f32 a = 1) {
    return {colour_srgb8_to_linear((u8)(hex >> 16)), colour_srgb8_to_linear((u8)(hex >> 8)), colour_srgb8_to_linear((u8)hex),
            a};
}
static Rgba mix(Rgba a, Rgba b, f32 t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Distance to a rounded rectangle's edge (negative inside).
static f32 rounded_rect_distance(f32 px, f32 py, f32 x0, f32 y0, f32 x1, f32 y1, f32 radius) {
    f32 cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
    f32 qx = fabsf(px - cx) - hx, qy = fabsf(py - cy) - hy;
    f32 ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return sqrtf(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - radius;
}

// A rounded rectangle filled by `paint` (x, y in 0..1 across it).
static void fill_rounded(Canvas &c, f32 x0, f32 y0, f32 x1, f32 y1, f32 radius,
                         const std::function<Rgba(f32, f32)> &paint) {
    for (u32 y = (u32)std::max(0.0f, y0 - 1); y < std::min((f32)c.h, y1 + 1); y++)
        for (u32 x = (u32)std::max(0.0f, x0 - 1); x < std::min((f32)c.w, x1 + 1); x++) {
            f32 d = rounded_rect_distance(x + 0.5f, y + 0.5f, x0, y0, x1, y1, radius);
            f32 cover = std::clamp(0.5f - d, 0.0f, 1.0f);
            c.blend(x, y, paint((x + 0.5f - x0) / (x1 - x0), (y + 0.5f - y0) / (y1 - y0)), cover);
        }
}

static const CookFont *g_display; // the display face, for word-marks and monograms

static f32 text_width(const char *text, f32 px) {
    f32 scale = stbtt_ScaleForPixelHeight(&g_display->info, px), w = 0;
    for (const char *p = text; *p; p++) {
        i32 adv, lsb;
        stbtt_GetCodepointHMetrics(&g_display->info, *p, &adv, &lsb);
        w += adv * scale;
        if (p[1]) w += stbtt_GetCodepointKernAdvance(&g_display->info, *p, p[1]) * scale;
    }
    return w;
}

// Text in the display face with its baseline at y; anti-aliased by the
// rasteriser's coverage.
static void draw_text(Canvas &c, const char *text, f32 x, f32 baseline, f32 px, Rgba colour) {
    f32 scale = stbtt_ScaleForPixelHeight(&g_display->info, px);
    for (const char *p = text; *p; p++) {
        i32 w, h, xo, yo;
        f32 fx = x - floorf(x);
        u8 *bm = stbtt_GetCodepointBitmapSubpixel(&g_display->info, scale, scale, fx, 0, *p, &w, &h, &xo, &yo);
        for (i32 j = 0; j < h; j++)
            for (i32 i = 0; i < w; i++) {
                i32 tx = (i32)floorf(x) + xo + i, ty = (i32)lrintf(baseline) + yo + j;
                if (tx >= 0 && ty >= 0) c.blend((u32)tx, (u32)ty, colour, bm[j * w + i] / 255.0f);
            }
        stbtt_FreeBitmap(bm, nullptr);
        i32 adv, lsb;
        stbtt_GetCodepointHMetrics(&g_display->info, *p, &adv, &lsb);
        x += adv * scale;
        if (p[1]) x += stbtt_GetCodepointKernAdvance(&g_display->info, *p, p[1]) * scale;
    }
}

static const Rgba BRAND_A = rgb(0xFF2D72), BRAND_B = rgb(0xFF5A1F);

// The mark: a tile in the brand gradient with a white "T" cut of two bars.
static void draw_mark(Canvas &c, f32 x0, f32 y0, f32 size) {
    fill_rounded(c, x0, y0, x0 + size, y0 + size, size * 0.22f, [](f32 u, f32 v) { return mix(BRAND_A, BRAND_B, (u + v) / 2); });
    Rgba white = rgb(0xFFFFFF);
    auto solid = [white](f32, f32) { return white; };
    fill_rounded(c, x0 + size * 0.24f, y0 + size * 0.26f, x0 + size * 0.76f, y0 + size * 0.38f, size * 0.04f, solid);
    fill_rounded(c, x0 + size * 0.44f, y0 + size * 0.26f, x0 + size * 0.56f, y0 + size * 0.76f, size * 0.04f, solid);
}

// A block whose pixels differ by a level or two is given their mean. The
// compressor matches a one-colour block almost exactly but rounds a nearly
// flat one to 5-6-5 end points, a few levels off; along a slow gradient the
// blocks where the 8-bit value steps would show as dark contour rings.
static void flatten_near_flat_block(u8 src[64]) {
    for (int c = 0; c < 3; c++) {
        u8 lo = 255, hi = 0;
        for (int i = 0; i < 16; i++) {
            lo = std::min(lo, src[i * 4 + c]);
            hi = std::max(hi, src[i * 4 + c]);
        }
        if (hi - lo > 2) return;
    }
    for (int c = 0; c < 3; c++) {
        u32 sum = 0;
        for (int i = 0; i < 16; i++) sum += src[i * 4 + c];
        for (int i = 0; i < 16; i++) src[i * 4 + c] = (u8)((sum + 8) / 16);
    }
}

// KTX 1 with one level of BC1 (alpha off) or BC3 blocks, sRGB.
static Bytes compress_ktx(const Canvas &c, bool bc3) {
    Bytes blocks;
    for (u32 by = 0; by < c.h; by += 4)
        for (u32 bx = 0; bx < c.w; bx += 4) {
            u8 src[64];
            for (u32 j = 0; j < 4; j++)
                for (u32 i = 0; i < 4; i++) {
                    const Rgba &p = c.px[(size_t)(by + j) * c.w + bx + i];
                    u8 *d = &src[(j * 4 + i) * 4];
                    d[0] = colour_linear_to_srgb8(p.r);
                    d[1] = colour_linear_to_srgb8(p.g);
                    d[2] = colour_linear_to_srgb8(p.b);
                    d[3] = (u8)lrintf(std::clamp(p.a, 0.0f, 1.0f) * 255);
                }
            if (!bc3) flatten_near_flat_block(src);
            u8 out[16];
            stb_compress_dxt_block(out, src, bc3 ? 1 : 0, STB_DXT_HIGHQUAL);
            blocks.insert(blocks.end(), out, out + (bc3 ? 16 : 8));
        }
    Bytes f = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
    auto u32le = [&](u32 v) {
        for (int i = 0; i < 4; i++) f.push_back((u8)(v >> (8 * i)));
    };
    const u32 header[] = {0x04030201, 0, 1, 0, bc3 ? 0x8C4Fu : 0x8C4Cu, bc3 ? 0x1908u : 0x1907u, c.w, c.h, 0, 0, 1, 1, 0};
    for (u32 v : header) u32le(v);
    u32le((u32)blocks.size());
    f.insert(f.end(), blocks.begin(), blocks.end());
    // Checked with the engine's own reader before it is written.
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    KtxTexture t;
    if (!ktx_parse(f.data(), (u32)f.size(), &t, allocator_arena(arena))) {
        fprintf(stderr, "jxcook: a KTX file does not read back\n");
        exit(1);
    }
    arena_destroy(arena);
    return f;
}

static Bytes texture_blob(const char *image, bool bc3, u32 w, u32 h) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    BlobBuilder b;
    blob_builder_begin(&b, arena, 0);
    u8 *root = (u8 *)blob_builder_alloc(&b, 112, 8);
    BlobAssetRef *ref = (BlobAssetRef *)(root + 56);
    blob_builder_string(&b, &ref->path, image, (u32)strlen(image));
    u32 fields[] = {bc3 ? 3u : 2u, w, h, 1, bc3 ? 1u : 0u, 0, 0};
    memcpy(root + 80, fields, sizeof fields);
    Bytes out = finish_blob(&b, root, "TextureBlobAsset");
    arena_destroy(arena);
    return out;
}

// "<name>.jxa" and "<name>_bc1.ktx" / "_bc3.ktx".
static void emit_texture(const std::string &name, const Canvas &c, bool bc3) {
    Bytes blob = texture_blob(("/" + name).c_str(), bc3, c.w, c.h);
    emit("cooked/" + name + ".jxa", blob.data(), blob.size());
    Bytes ktx = compress_ktx(c, bc3);
    emit("cooked/" + name + (bc3 ? "_bc3.ktx" : "_bc1.ktx"), ktx.data(), ktx.size());
}

// "<name>" as an sRGB PNG with straight alpha.
static void emit_png(const std::string &name, const Canvas &c) {
    std::vector<u8> rgba((size_t)c.w * c.h * 4);
    for (size_t i = 0; i < c.px.size(); i++) {
        const Rgba &p = c.px[i];
        rgba[i * 4 + 0] = colour_linear_to_srgb8(p.r);
        rgba[i * 4 + 1] = colour_linear_to_srgb8(p.g);
        rgba[i * 4 + 2] = colour_linear_to_srgb8(p.b);
        rgba[i * 4 + 3] = (u8)lrintf(std::clamp(p.a, 0.0f, 1.0f) * 255);
    }
    int size = 0;
    u8 *png = stbi_write_png_to_mem(rgba.data(), (int)c.w * 4, (int)c.w, (int)c.h, 4, &size);
    if (!png) {
        fprintf(stderr, "jxcook: cannot encode %s\n", name.c_str());
        exit(1);
    }
    emit("cooked/" + name, png, (size_t)size);
    STBIW_FREE(png);
}

static void cook_images() {
    // Backdrop: the page colour with two soft glows in the brand hues.
    Canvas backdrop(1280, 720);
    Rgba page = rgb(0x0B0B0F), glow_a = rgb(0x3A1D5C), glow_b = rgb(0x4A1E12);
    for (u32 y = 0; y < backdrop.h; y++)
        for (u32 x = 0; x < backdrop.w; x++) {
            f32 u = x / (f32)backdrop.w, v = y / (f32)backdrop.h;
            f32 da = expf(-((u - 0.2f) * (u - 0.2f) + (v - 0.15f) * (v - 0.15f)) * 6);
            f32 db = expf(-((u - 0.85f) * (u - 0.85f) + (v - 0.9f) * (v - 0.9f)) * 5);
            Rgba p = mix(mix(page, glow_a, da * 0.6f), glow_b, db * 0.5f);
            p.a = 1;
            backdrop.px[(size_t)y * backdrop.w + x] = p;
        }
    emit_texture("tolvar_backdrop", backdrop, false);

    // Lockup: the mark over the word-mark, four times the 203 x 162 box the
    // splash shows it in, so that it keeps its proportions there.
    Canvas lockup(812, 648);
    draw_mark(lockup, (812 - 352) / 2.0f, 16, 352);
    draw_text(lockup, "Tolvar", (812 - text_width("Tolvar", 240)) / 2, 600, 240, rgb(0xFFFFFF));
    emit_texture("tolvar_lockup", lockup, true);

    Canvas logo(256, 256);
    draw_mark(logo, 8, 8, 240);
    emit_texture("tolvar_logo", logo, true);

    struct Tool {
        const char *name, *monogram;
        u32 colour;
    } tools[] = {{"vscode", "VS", 0x007ACC}, {"cursor", "Cu", 0x1E1E1E}, {"sublime", "S", 0xFF9800},
                 {"zed", "Z", 0x084CCF},    {"neovim", "N", 0x57A143},  {"claude", "C", 0xD97757},
                 {"codex", "Cx", 0x10A37F}, {"opencode", "OC", 0x3B3B3B}, {"gemini", "G", 0x4285F4}};
    for (const Tool &t : tools) {
        Canvas tile(128, 128);
        Rgba base = rgb(t.colour), light = mix(base, rgb(0xFFFFFF), 0.18f);
        fill_rounded(tile, 4, 4, 124, 124, 28, [&](f32, f32 v) { return mix(light, base, v); });
        f32 px = strlen(t.monogram) > 1 ? 56 : 68;
        draw_text(tile, t.monogram, 64 - text_width(t.monogram, px) / 2, 64 + px * 0.36f, px, rgb(0xFFFFFF));
        emit_texture(std::string("tool_logos/") + t.name, tile, true);
    }

    // The desktop's icon theme picks the nearest of these sizes; each is
    // drawn at its own size rather than scaled, so the small ones stay sharp.
    for (u32 side : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        Canvas icon(side, side);
        f32 margin = side / 32.0f;
        draw_mark(icon, margin, margin, side - 2 * margin);
        emit_png("app_icons/hicolor/" + std::to_string(side) + "x" + std::to_string(side) + "/apps/tolvar-studio.png",
                 icon);
    }
}

// ---- the assembler file that links the files in ----

static void write_embed_source(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) exit(1);
    fprintf(f, "// Generated by jxcook.\n\t.section .rodata\n");
    for (size_t i = 0; i < g_written.size(); i++)
        fprintf(f, "\t.balign 64\njx_builtin_%zu:\n\t.incbin \"%s/%s\"\njx_builtin_%zu_end:\n", i, g_out.c_str(),
                g_written[i].c_str(), i);
    for (size_t i = 0; i < g_written.size(); i++) fprintf(f, "jx_builtin_path_%zu:\n\t.asciz \"%s\"\n", i, g_written[i].c_str());
    // The table holds addresses, which a position-independent program
    // relocates at load: it lives with the other relocated read-only data.
    fprintf(f, "\t.section .data.rel.ro,\"aw\"\n\t.balign 8\n\t.globl jx_builtin_assets\njx_builtin_assets:\n");
    for (size_t i = 0; i < g_written.size(); i++)
        fprintf(f, "\t.quad jx_builtin_path_%zu, jx_builtin_%zu, jx_builtin_%zu_end - jx_builtin_%zu\n", i, i, i, i);
    fprintf(f, "\t.section .note.GNU-stack,\"\",@progbits\n");
    fclose(f);
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: jxcook <out dir> <embed .S> <Red Hat Mono dir> <Inter Display Medium> <icon font>\n");
        return 2;
    }
    os_init();
    g_out = argv[1];
    std::string rhm = argv[3];
    u32 lanes = std::clamp<u32>(std::thread::hardware_concurrency(), 1, 8);

    static CookFont weights[4], display, icons;
    if (!load_font(&display, argv[4]) || !load_font(&icons, argv[5])) return 1;
    g_display = &display;
    const char *rhm_files[] = {"400Regular/RedHatMono_400Regular.ttf", "500Medium/RedHatMono_500Medium.ttf",
                               "600SemiBold/RedHatMono_600SemiBold.ttf", "700Bold/RedHatMono_700Bold.ttf"};
    const char *rhm_names[] = {"RedHatMono-Regular", "RedHatMono-Medium", "RedHatMono-SemiBold", "RedHatMono-Bold"};
    for (int i = 0; i < 4; i++)
        if (!load_font(&weights[i], rhm + "/" + rhm_files[i])) return 1;

    std::vector<std::pair<u16, std::string>> styles;
    for (int i = 0; i < 4; i++)
        styles.push_back({(u16)(400 + 100 * i), std::string("fonts/red_hat_mono/") + rhm_names[i] + ".jxa"});
    Bytes family = family_blob("Red Hat Mono", styles);
    emit("cooked/fonts/red_hat_mono/red_hat_mono.jxa", family.data(), family.size());
    for (int i = 0; i < 4; i++) cook_text_font(&weights[i], "fonts/red_hat_mono", rhm_names[i], lanes);

    Bytes kallisto = family_blob("Kallisto", {{500, "fonts/kallisto/Kallisto-Medium.jxa"}});
    emit("cooked/fonts/kallisto/kallisto.jxa", kallisto.data(), kallisto.size());
    cook_text_font(&display, "fonts/kallisto", "Kallisto-Medium", lanes);

    cook_icons(&icons);
    cook_images();
    if (g_written.size() != 50) {
        fprintf(stderr, "jxcook: wrote %zu files, not 50\n", g_written.size());
        return 1;
    }
    write_embed_source(argv[2]);
    return 0;
}
