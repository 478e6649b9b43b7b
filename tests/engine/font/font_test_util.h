// Shared pieces of the font tests: big-endian writers, a builder of small
// synthetic font files, hand-made outlines and a source over them.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/font/font_msdf.h"
#include "lib/memory.h"

typedef std::vector<u8> Bytes;

// Glyph generation and kerning need more than a test thread's fallback
// scratch memory.
struct TestArena {
    Arena *arena = ARENA_CREATE(JX_MIB(512), JX_MIB(1));
    ~TestArena() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

struct BeWriter {
    Bytes b;
    void u8_(u32 v) { b.push_back((u8)v); }
    void u16(u32 v) {
        b.push_back((u8)(v >> 8));
        b.push_back((u8)v);
    }
    void s16(i32 v) { u16((u32)(uint16_t)(int16_t)v); }
    void u32_(u32 v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void tag(const char *t) {
        for (int i = 0; i < 4; i++) b.push_back((u8)t[i]);
    }
    void bytes(const Bytes &o) { b.insert(b.end(), o.begin(), o.end()); }
    size_t size() const { return b.size(); }
    void set16(size_t at, u32 v) {
        b[at] = (u8)(v >> 8);
        b[at + 1] = (u8)v;
    }
};

// A font file from named tables (directory first, tables 4-aligned).
Bytes build_font(const std::vector<std::pair<std::string, Bytes>> &tables);
Bytes table_maxp(u32 glyphs);
Bytes table_hhea(i32 ascender, i32 descender, i32 gap);
// A format 4 character map of 'A'.. onto glyphs 1 to `glyphs` - 1.
Bytes table_cmap_letters(u32 glyphs);
// An OS/2 table of `size` bytes with the metric fields set.
Bytes table_os2(u32 size, u32 fs_selection, i32 typo_asc, i32 typo_desc, i32 typo_gap, u32 win_asc, u32 win_desc);

struct KernPair {
    u32 first, second;
    i32 value;
};
struct ClassRange {
    u32 start, end, cls;
};
// Pair adjustment subtables with XAdvance on the first glyph only.
Bytes pair_pos_format1(const std::vector<KernPair> &pairs);
Bytes pair_pos_format2(const std::vector<u32> &coverage, const std::vector<ClassRange> &class1,
                       const std::vector<ClassRange> &class2, u32 class1_count, u32 class2_count,
                       const std::vector<i32> &values);
Bytes lookup_pair_pos(const std::vector<Bytes> &subtables);
struct GposFeature {
    const char *tag;
    std::vector<u32> lookups;
};
Bytes table_gpos(const std::vector<GposFeature> &features, const std::vector<Bytes> &lookups);
Bytes table_kern(const std::vector<KernPair> &pairs);

// ---- outlines ----

struct OutlineBuilder {
    std::vector<FontOutlineVertex> v;
    OutlineBuilder &move(f64 x, f64 y) { return add(FONT_OUTLINE_MOVE, 0, 0, 0, 0, x, y); }
    OutlineBuilder &line(f64 x, f64 y) { return add(FONT_OUTLINE_LINE, 0, 0, 0, 0, x, y); }
    OutlineBuilder &quad(f64 cx, f64 cy, f64 x, f64 y) { return add(FONT_OUTLINE_QUADRATIC, cx, cy, 0, 0, x, y); }
    OutlineBuilder &cubic(f64 ax, f64 ay, f64 bx, f64 by, f64 x, f64 y) {
        return add(FONT_OUTLINE_CUBIC, ax, ay, bx, by, x, y);
    }
    OutlineBuilder &add(i32 kind, f64 ax, f64 ay, f64 bx, f64 by, f64 x, f64 y) {
        FontOutlineVertex r = {};
        r.kind = kind;
        r.c1x = ax;
        r.c1y = ay;
        r.c2x = bx;
        r.c2y = by;
        r.x = x;
        r.y = y;
        v.push_back(r);
        return *this;
    }
    // Axis-aligned rectangle; clockwise (y up) unless `ccw`.
    OutlineBuilder &rect(f64 l, f64 b, f64 r, f64 t, bool ccw = false) {
        if (ccw) return move(l, b).line(r, b).line(r, t).line(l, t).line(l, b);
        return move(l, b).line(l, t).line(r, t).line(r, b).line(l, b);
    }
};

// A font source of one glyph (code point 'A' = glyph 1) with the given
// outline and advance; any other code point maps to glyph 0 without outline.
struct FakeSource {
    std::vector<FontOutlineVertex> outline;
    i32 advance = 600;
    FontSourceOps ops();
};
