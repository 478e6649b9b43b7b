// Line metrics and horizontal pair kerning read straight from TrueType and
// OpenType bytes (table directory, OS/2, hhea, maxp, GPOS, kern). Every read
// is bounded by the data length: a field that does not fit reads as zero, so
// a cut or hostile font yields less kerning, never a read outside the data.
// Font data is big-endian; tags are big-endian u32 ("OS/2" = 0x4F532F32).
#pragma once
#include "lib/memory.h"

struct OtfTable {
    const u8 *data; // null when absent
    u32 length;     // 0 when absent
};

// Font units; descender negative below the baseline.
struct OtfMetrics {
    i32 ascender;
    i32 descender;
    i32 line_gap;
};

// The font index's kerning records (4 and 8 bytes as stored).
struct MsdfKernMatrixEntry {
    u16 class2; // second-glyph class + 1
    i16 value;
};

struct MsdfKernException {
    u32 pair; // first glyph's list position << 16 | second glyph's
    i16 value;
    u16 pad;
};

static_assert(sizeof(MsdfKernMatrixEntry) == 4, "stored record");
static_assert(sizeof(MsdfKernException) == 8, "stored record");

// Kerning over a caller's glyph list, in the compact form the font index
// stores: classes per list entry, a sparse class matrix and the sorted pair
// exceptions where the matrix would give the wrong value. Arrays come from
// the caller's Allocator and hold at least one element each.
struct OtfKerning {
    u16 *class1;  // per entry: 0, or first-glyph class + 1 when it starts a row
    u16 *class2;  // per entry: second-glyph class + 1 (0 without class subtable)
    u16 class1_count; // first-glyph class count + 1 (0 without class subtable)
    u16 class2_count;
    u32 *row_offsets; // class1_count + 1 entries; row r is [r], [r + 1]
    MsdfKernMatrixEntry *matrix;
    u32 matrix_count;
    MsdfKernException *exceptions; // ascending by pair, no duplicates
    u32 exception_count;
};

constexpr u32 otf_tag(const char t[5]) {
    return (u32)(u8)t[0] << 24 | (u32)(u8)t[1] << 16 | (u32)(u8)t[2] << 8 | (u32)(u8)t[3];
}

// The table of a font at `font_offset` (a collection's member or 0).
OtfTable *otf_find_table(OtfTable *out, const u8 *data, u32 length, u32 font_offset, u32 tag);
// The table record's absolute offset, 0 when absent; no length check.
u32 otf_table_offset(const u8 *data, u32 length, u32 font_offset, u32 tag);
OtfMetrics *otf_read_metrics(OtfMetrics *out, const u8 *data, u32 length, u32 font_offset);
// `glyphs` is the font index's glyph list (ids may repeat). Finds the first
// font of a collection itself.
OtfKerning *otf_read_kerning(OtfKerning *out, const u8 *data, u32 length, const u32 *glyphs, u32 glyph_count,
                             Allocator a);

// ---- inner steps, exposed for tests ----
// Coverage index of a glyph, -1 when not covered.
i32 otf_coverage_index(const u8 *data, u32 length, u64 position, u32 glyph);
// Class of a glyph in a class definition; 0 when unlisted or position is 0.
u32 otf_class_of(const u8 *data, u32 length, u64 position, u32 glyph);
