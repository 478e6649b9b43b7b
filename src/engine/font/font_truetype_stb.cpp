// The stb_truetype wrapper: the one place its implementation is compiled.
#include "engine/font/font_truetype.h"

#include <stdlib.h>
#include <string.h>

#include "engine/font/font_cff.h"
#include "lib/log.h"

// stb_truetype allocates through the calling thread's allocator while a
// glyph is decoded (nothing is freed one by one there), else the C heap.
static thread_local const Allocator *font__stb_allocator;

static void *font__stb_alloc(size_t size) {
    if (font__stb_allocator) return alloc_bytes(*font__stb_allocator, size ? size : 1);
    return malloc(size);
}

static void font__stb_free(void *p) {
    if (!font__stb_allocator) free(p);
}

#define STBTT_malloc(x, u) ((void)(u), font__stb_alloc(x))
#define STBTT_free(x, u) ((void)(u), font__stb_free(x))
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

struct FontTtf {
    stbtt_fontinfo info;
    const u8 *data;
    u32 length;
    u32 glyph_count;
    u32 units_per_em;
    u32 glyf, glyf_length;
    bool is_cff;
    FontCff cff;
};

// ---- bounded reads for the checks ----

struct TtfData {
    const u8 *p;
    u64 n;
};

static u32 ttf__u16(TtfData d, u64 pos) { return pos + 2 <= d.n ? (u32)d.p[pos] << 8 | d.p[pos + 1] : 0; }
static u32 ttf__u32(TtfData d, u64 pos) {
    return pos + 4 <= d.n ? (u32)d.p[pos] << 24 | (u32)d.p[pos + 1] << 16 | (u32)d.p[pos + 2] << 8 | d.p[pos + 3] : 0;
}

struct TtfTables {
    u64 cmap, cmap_len, head, head_len, hhea, hhea_len, hmtx, hmtx_len, maxp, maxp_len, loca, loca_len, glyf,
        glyf_len, cff, cff_len;
    bool cff2;
};

static bool ttf__directory(TtfData d, u64 font, TtfTables *t) {
    *t = {};
    if (font + 12 > d.n) return false;
    u32 tables = ttf__u16(d, font + 4);
    if (font + 12 + 16 * (u64)tables > d.n) return false;
    for (u32 i = 0; i < tables; i++) {
        u64 rec = font + 12 + 16 * (u64)i;
        u32 tag = ttf__u32(d, rec);
        u64 off = ttf__u32(d, rec + 8), len = ttf__u32(d, rec + 12);
        if (off + len > d.n) return false;
        struct {
            const char *name;
            u64 *off, *len;
        } known[] = {{"cmap", &t->cmap, &t->cmap_len}, {"head", &t->head, &t->head_len},
                     {"hhea", &t->hhea, &t->hhea_len}, {"hmtx", &t->hmtx, &t->hmtx_len},
                     {"maxp", &t->maxp, &t->maxp_len}, {"loca", &t->loca, &t->loca_len},
                     {"glyf", &t->glyf, &t->glyf_len}, {"CFF ", &t->cff, &t->cff_len}};
        for (auto &k : known)
            if (tag == ((u32)(u8)k.name[0] << 24 | (u32)(u8)k.name[1] << 16 | (u32)(u8)k.name[2] << 8 | (u8)k.name[3]) &&
                *k.off == 0) {
                *k.off = off;
                *k.len = len;
            }
        if (tag == 0x43464632u) t->cff2 = true; // "CFF2"
    }
    return true;
}

// The character map subtable stb_truetype chose must lie inside the table,
// with every indirection of format 4 landing inside it too.
static bool ttf__check_cmap(TtfData d, const TtfTables *t, u64 sub) {
    u64 end = t->cmap + t->cmap_len;
    if (sub < t->cmap || sub + 4 > end) return false;
    u32 format = ttf__u16(d, sub);
    switch (format) {
    case 0: return sub + 6 + 256 <= end && sub + ttf__u16(d, sub + 2) <= end;
    case 6: return sub + 10 + 2 * (u64)ttf__u16(d, sub + 8) <= end;
    case 12:
    case 13: return sub + 16 + 12 * (u64)ttf__u32(d, sub + 12) <= end;
    case 4: {
        u64 segs = ttf__u16(d, sub + 6) / 2;
        if (segs == 0 || sub + 16 + 8 * segs > end) return false;
        // The binary search is steered by the table's own search fields: its
        // furthest step must stay on a segment.
        u64 step = ttf__u16(d, sub + 8) >> 1, reach = 2 * (u64)(ttf__u16(d, sub + 12) >> 1);
        for (u32 k = ttf__u16(d, sub + 10); k > 0 && step; k--) {
            step >>= 1;
            reach += 2 * step;
        }
        if (reach >= 2 * segs) return false;
        u64 ends = sub + 14, starts = ends + 2 * segs + 2, ranges = starts + 4 * segs;
        for (u64 i = 0; i < segs; i++) {
            u32 e = ttf__u16(d, ends + 2 * i), s = ttf__u16(d, starts + 2 * i);
            u32 ro = ttf__u16(d, ranges + 2 * i);
            if (ro == 0 || e < s) continue;
            if (ranges + 2 * i + ro + 2 * (u64)(e - s) + 2 > end) return false;
        }
        return true;
    }
    default: return false;
    }
}

static bool ttf__check(TtfData d, u64 font, TtfTables *t, const char **why) {
    if (!ttf__directory(d, font, t)) return *why = "table directory outside the file", false;
    // As stb_truetype does, a font with a glyf table is read as TrueType.
    bool truetype = t->glyf && t->loca;
    if (!truetype && !t->cff) return *why = t->cff2 ? "CFF2 outlines are not read" : "no glyph outlines", false;
    if (!t->cmap || t->cmap_len < 4 || t->head_len < 54 || t->hhea_len < 36 || t->maxp_len < 6 || !t->hmtx)
        return *why = "required table missing or short", false;
    u64 cmap_tables = ttf__u16(d, t->cmap + 2);
    if (4 + 8 * cmap_tables > t->cmap_len) return *why = "cmap records outside the table", false;
    u64 glyphs = ttf__u16(d, t->maxp + 4);
    u64 metrics = ttf__u16(d, t->hhea + 34);
    if (metrics == 0 || 4 * metrics + (glyphs > metrics ? 2 * (glyphs - metrics) : 0) > t->hmtx_len)
        return *why = "hmtx shorter than its metrics", false;
    if (!truetype) return true; // the CFF table is checked by its own reader
    u32 loca_format = ttf__u16(d, t->head + 50);
    if (loca_format > 1) return *why = "unknown glyph location format", false;
    u64 entry = loca_format ? 4 : 2;
    if ((glyphs + 1) * entry > t->loca_len) return *why = "loca shorter than its glyphs", false;
    u64 prev = 0;
    for (u64 g = 0; g <= glyphs; g++) {
        u64 at = loca_format ? ttf__u32(d, t->loca + 4 * g) : 2 * (u64)ttf__u16(d, t->loca + 2 * g);
        if (at < prev || at > t->glyf_len) return *why = "glyph location outside glyf", false;
        prev = at;
    }
    return true;
}

static bool ttf__glyph_range(const FontTtf *f, u32 glyph, u64 *start, u64 *end) {
    if (glyph >= f->glyph_count) return false;
    TtfData d = {f->data, f->length};
    u64 loca = (u64)f->info.loca;
    if (f->info.indexToLocFormat) {
        *start = ttf__u32(d, loca + 4 * (u64)glyph);
        *end = ttf__u32(d, loca + 4 * (u64)glyph + 4);
    } else {
        *start = 2 * (u64)ttf__u16(d, loca + 2 * (u64)glyph);
        *end = 2 * (u64)ttf__u16(d, loca + 2 * (u64)glyph + 2);
    }
    *start += f->glyf;
    *end += f->glyf;
    return true;
}

// What stb_truetype will read of a glyph lies inside its own data; compound
// glyphs nest at most 8 deep (a cycle would never end) and name at most
// 4096 components in all (nesting could multiply them without end).
static bool ttf__check_glyph(const FontTtf *f, u32 glyph, u32 depth, u32 *budget) {
    if (depth > 8 || *budget == 0) return false;
    --*budget;
    u64 s, e;
    if (!ttf__glyph_range(f, glyph, &s, &e)) return false;
    if (s == e) return true; // no outline
    TtfData d = {f->data, e};
    if (e - s < 10) return false;
    i32 contours = (i16)(u16)ttf__u16(d, s);
    if (contours > 0) {
        u64 ends = s + 10;
        if (ends + 2 * (u64)contours + 2 > e) return false;
        i64 last = -1;
        for (i32 i = 0; i < contours; i++) {
            i64 p = ttf__u16(d, ends + 2 * (u64)i);
            if (p <= last) return false;
            last = p;
        }
        u64 points = (u64)last + 1;
        u64 pos = ends + 2 * (u64)contours;
        pos += 2 + ttf__u16(d, pos);
        u64 xbytes = 0, ybytes = 0;
        for (u64 i = 0; i < points;) {
            if (pos >= e) return false;
            u32 flags = d.p[pos++];
            u64 repeat = 1;
            if (flags & 8) {
                if (pos >= e) return false;
                repeat += d.p[pos++];
            }
            xbytes += repeat * ((flags & 2) ? 1 : (flags & 16) ? 0 : 2);
            ybytes += repeat * ((flags & 4) ? 1 : (flags & 32) ? 0 : 2);
            i += repeat;
        }
        return pos + xbytes + ybytes <= e;
    }
    if (contours < 0) { // every negative count is read as compound
        u64 pos = s + 10;
        for (;;) {
            if (pos + 4 > e) return false;
            u32 flags = ttf__u16(d, pos), component = ttf__u16(d, pos + 2);
            // Components placed by matching points are not decoded (the
            // decoder would read the rest of the record out of step).
            if (!(flags & 2)) return false;
            pos += 4 + ((flags & 1) ? 4 : 2);
            pos += (flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0;
            if (pos > e || !ttf__check_glyph(f, component, depth + 1, budget)) return false;
            if (!(flags & 0x20)) return true;
        }
    }
    return true; // no contours: no outline
}

// stb_truetype reads a CFF font's character map and horizontal metrics as
// it reads any other font's, but stbtt_InitFont would also start its own CFF
// reader, which bounds its reads by a fixed size rather than by the table:
// the record it reads those two through is filled here instead.
static bool ttf__cff_info(stbtt_fontinfo *info, TtfData d, u64 font, const TtfTables *t) {
    *info = {};
    info->data = (u8 *)d.p;
    info->fontstart = (int)font;
    info->head = (int)t->head;
    info->hhea = (int)t->hhea;
    info->hmtx = (int)t->hmtx;
    info->numGlyphs = (int)ttf__u16(d, t->maxp + 4);
    info->svg = -1;
    // The character map stbtt_InitFont would choose: the last Unicode one.
    u32 records = ttf__u16(d, t->cmap + 2);
    for (u32 i = 0; i < records; i++) {
        u64 rec = t->cmap + 4 + 8 * (u64)i;
        u32 platform = ttf__u16(d, rec), encoding = ttf__u16(d, rec + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            info->index_map = (int)(u32)(t->cmap + ttf__u32(d, rec + 4));
    }
    return info->index_map != 0;
}

FontTtf *font_ttf_open(const u8 *data, u32 length, Allocator a) {
    TtfData d = {data, length};
    TtfTables t;
    const char *why = nullptr;
    // A collection header is read up to its first font offset at byte 12.
    i32 offset = length >= 16 ? stbtt_GetFontOffsetForIndex(data, 0) : -1;
    if (offset < 0 || !ttf__check(d, (u64)offset, &t, &why)) {
        LOG_ERROR("font", "font_ttf_open: font refused (%)", why ? why : "not a font file");
        return nullptr;
    }
    FontTtf *f = alloc_struct<FontTtf>(a);
    f->is_cff = !(t.glyf && t.loca);
    if (f->is_cff && !font_cff_open(&f->cff, data + t.cff, (u32)t.cff_len, a, &why)) {
        LOG_ERROR("font", "font_ttf_open: font refused (%)", why);
        return nullptr;
    }
    bool mapped = f->is_cff ? ttf__cff_info(&f->info, d, (u64)offset, &t) : stbtt_InitFont(&f->info, data, offset);
    if (!mapped || !ttf__check_cmap(d, &t, (u64)f->info.index_map)) {
        LOG_ERROR("font", "font_ttf_open: font refused (%)", "no usable character map");
        return nullptr;
    }
    f->data = data;
    f->length = length;
    f->glyph_count = (u32)f->info.numGlyphs;
    // A CFF glyph needs both its charstring and its metrics.
    if (f->is_cff && font_cff_glyph_count(&f->cff) < f->glyph_count) f->glyph_count = font_cff_glyph_count(&f->cff);
    f->units_per_em = ttf__u16(d, t.head + 18);
    f->glyf = (u32)t.glyf;
    f->glyf_length = (u32)t.glyf_len;
    return f;
}

u32 font_ttf_units_per_em(const FontTtf *f) { return f->units_per_em; }
u32 font_ttf_glyph_count(const FontTtf *f) { return f->glyph_count; }

// ---- outlines ----

// x' = a x + c y + e, y' = b x + d y + f: a component's placement.
struct TtfTransform {
    f64 a, b, c, d, e, f;
};

static TtfTransform ttf__compose(const TtfTransform &p, const TtfTransform &c) {
    return {p.a * c.a + p.c * c.b, p.b * c.a + p.d * c.b, p.a * c.c + p.c * c.d,
            p.b * c.c + p.d * c.d, p.a * c.e + p.c * c.f + p.e, p.b * c.e + p.d * c.f + p.f};
}

struct TtfOutline {
    FontOutlineVertex *v;
    u32 count, capacity;
    Allocator a;
};

static FontOutlineVertex *ttf__outline_push(TtfOutline *o) {
    if (o->count == o->capacity) {
        u32 grown = o->capacity ? o->capacity * 2 : 64;
        FontOutlineVertex *v = alloc_array<FontOutlineVertex>(o->a, grown);
        if (o->count) memcpy(v, o->v, o->count * sizeof *v);
        o->v = v;
        o->capacity = grown;
    }
    return &o->v[o->count++];
}

static void ttf__place(const TtfTransform &m, f64 x, f64 y, f64 *ox, f64 *oy) {
    *ox = m.a * x + m.c * y + m.e;
    *oy = m.b * x + m.d * y + m.f;
}

// A simple glyph through stb_truetype, placed by `m`.
static void ttf__append_simple(const FontTtf *f, u32 glyph, const TtfTransform &m, TtfOutline *o) {
    font__stb_allocator = &o->a;
    stbtt_vertex *v = nullptr;
    i32 n = stbtt_GetGlyphShape(&f->info, (i32)glyph, &v);
    font__stb_allocator = nullptr;
    for (i32 i = 0; i < n && v; i++) {
        const stbtt_vertex &s = v[i];
        FontOutlineVertex *r = ttf__outline_push(o);
        switch (s.type) {
        case STBTT_vmove: r->kind = FONT_OUTLINE_MOVE; break;
        case STBTT_vline: r->kind = FONT_OUTLINE_LINE; break;
        case STBTT_vcurve: r->kind = FONT_OUTLINE_QUADRATIC; break;
        case STBTT_vcubic: r->kind = FONT_OUTLINE_CUBIC; break;
        default: r->kind = -1; break;
        }
        ttf__place(m, s.cx, s.cy, &r->c1x, &r->c1y);
        ttf__place(m, s.cx1, s.cy1, &r->c2x, &r->c2y);
        ttf__place(m, s.x, s.y, &r->x, &r->y);
    }
}

static f64 ttf__f2dot14(TtfData d, u64 pos) { return (f64)(i16)(u16)ttf__u16(d, pos) / 16384.0; }

// Compound glyphs are composed here rather than by stb_truetype, whose
// composition applies a component's scale twice: each component's 2x2 part
// maps its points, and its offset is added as written (scaled by that part
// only when the component asks for it). The glyph was checked beforehand.
static void ttf__append_glyph(const FontTtf *f, u32 glyph, const TtfTransform &m, TtfOutline *o) {
    u64 s, e;
    if (!ttf__glyph_range(f, glyph, &s, &e) || s == e) return;
    TtfData d = {f->data, e};
    if ((i16)(u16)ttf__u16(d, s) >= 0) {
        ttf__append_simple(f, glyph, m, o);
        return;
    }
    for (u64 pos = s + 10;;) {
        u32 flags = ttf__u16(d, pos), component = ttf__u16(d, pos + 2);
        pos += 4;
        TtfTransform c = {1, 0, 0, 1, 0, 0};
        if (flags & 1) {
            c.e = (i16)(u16)ttf__u16(d, pos);
            c.f = (i16)(u16)ttf__u16(d, pos + 2);
            pos += 4;
        } else {
            c.e = (i8)d.p[pos];
            c.f = (i8)d.p[pos + 1];
            pos += 2;
        }
        if (flags & 8) {
            c.a = c.d = ttf__f2dot14(d, pos);
            pos += 2;
        } else if (flags & 0x40) {
            c.a = ttf__f2dot14(d, pos);
            c.d = ttf__f2dot14(d, pos + 2);
            pos += 4;
        } else if (flags & 0x80) {
            c.a = ttf__f2dot14(d, pos);
            c.b = ttf__f2dot14(d, pos + 2);
            c.c = ttf__f2dot14(d, pos + 4);
            c.d = ttf__f2dot14(d, pos + 6);
            pos += 8;
        }
        if ((flags & 0x800) && !(flags & 0x1000)) {
            f64 x = c.e, y = c.f;
            c.e = c.a * x + c.c * y;
            c.f = c.b * x + c.d * y;
        }
        ttf__append_glyph(f, component, ttf__compose(m, c), o);
        if (!(flags & 0x20)) return;
    }
}

u32 font_ttf_outline_records(const FontTtf *f, u32 glyph, FontOutlineVertex **out, Allocator a) {
    *out = nullptr;
    if (f->is_cff) return glyph < f->glyph_count ? font_cff_outline_records(&f->cff, glyph, out, a) : 0;
    u32 budget = 4096;
    if (!ttf__check_glyph(f, glyph, 0, &budget)) return 0;
    TtfOutline o = {nullptr, 0, 0, a};
    ttf__append_glyph(f, glyph, {1, 0, 0, 1, 0, 0}, &o);
    *out = o.v;
    return o.count;
}

static i32 font__ttf_outline(void *user, u32 glyph, MsdfShape *shape, Allocator a) {
    FontOutlineVertex *v;
    u32 n = font_ttf_outline_records((const FontTtf *)user, glyph, &v, a);
    if (n == 0) return 0;
    return font_shape_from_outline(shape, v, n, a) ? 1 : 0;
}

static u32 font__ttf_glyph_index(void *user, u32 codepoint) {
    const FontTtf *f = (const FontTtf *)user;
    i32 g = stbtt_FindGlyphIndex(&f->info, (i32)codepoint);
    return g > 0 && (u32)g < f->glyph_count ? (u32)g : 0;
}

static i32 font__ttf_advance(void *user, u32 glyph) {
    const FontTtf *f = (const FontTtf *)user;
    if (glyph >= f->glyph_count) return 0;
    i32 advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&f->info, (i32)glyph, &advance, &lsb);
    return advance;
}

FontSourceOps font_ttf_source_ops(FontTtf *f) {
    return {font__ttf_outline, font__ttf_glyph_index, font__ttf_advance, f};
}

static u32 font__add_codepoint(const FontTtf *f, u32 cp, u32 *out, u32 count, u32 capacity) {
    if (count < capacity && font__ttf_glyph_index((void *)f, cp) != 0) out[count++] = cp;
    return count;
}

u32 font_ttf_codepoints(const FontTtf *f, u32 *out, u32 capacity) {
    TtfData d = {f->data, f->length};
    u64 sub = (u64)f->info.index_map;
    u32 format = ttf__u16(d, sub), count = 0;
    if (format == 4) {
        u64 segs = ttf__u16(d, sub + 6) / 2, ends = sub + 14, starts = ends + 2 * segs + 2;
        for (u64 i = 0; i < segs && count < capacity; i++) {
            u32 end = ttf__u16(d, ends + 2 * i), start = ttf__u16(d, starts + 2 * i);
            if (start == 0xFFFF || end < start) continue;
            for (u32 cp = start; cp <= end && cp != 0xFFFF; cp++) count = font__add_codepoint(f, cp, out, count, capacity);
        }
    } else if (format == 12) {
        u64 groups = ttf__u32(d, sub + 12);
        for (u64 i = 0; i < groups && count < capacity; i++) {
            u64 rec = sub + 16 + 12 * i;
            u32 start = ttf__u32(d, rec), end = ttf__u32(d, rec + 4);
            if (end > 0x10FFFF) end = 0x10FFFF;
            for (u32 cp = start; cp <= end && count < capacity; cp++) {
                if (cp >= 0xD800 && cp <= 0xDFFF) continue;
                count = font__add_codepoint(f, cp, out, count, capacity);
            }
        }
    } else {
        for (u32 cp = 0x20; cp <= 0xFFFF && count < capacity; cp++) count = font__add_codepoint(f, cp, out, count, capacity);
    }
    // Segments and groups are normally ascending already, so this is one pass.
    for (u32 i = 1; i < count; i++) {
        u32 v = out[i], j = i;
        while (j > 0 && out[j - 1] > v) {
            out[j] = out[j - 1];
            j--;
        }
        out[j] = v;
    }
    // Overlapping segments would give a code point twice; the index holds each once.
    u32 unique = 0;
    for (u32 i = 0; i < count; i++)
        if (unique == 0 || out[unique - 1] != out[i]) out[unique++] = out[i];
    return unique;
}
