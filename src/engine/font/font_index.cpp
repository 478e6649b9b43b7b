/*
 * Reads a font index in place: each lookup views one of the blob's arrays through blob_array and
 * walks it without copying. Glyphs and kerning exceptions share one binary search, so both arrays
 * must be sorted by their key with no repeats that matter. Kerning takes glyph pointers handed out
 * by the lookup and turns them back into array positions. The array check at the end needs to pass
 * before the other reads are used on a blob.
 */
#include "engine/font/font_index.h"

#include <math.h>

const MsdfGlyph *ui_font_glyphs(const UIFontBlobAsset *font, u32 *count) {
    return blob_array<MsdfGlyph>(&font->glyphs, "MsdfGlyph", count);
}

u32 ui_font_glyph_count(const UIFontBlobAsset *font) {
    u32 count = 0;
    ui_font_glyphs(font, &count);
    return count;
}

u32 ui_font_page_path_count(const UIFontBlobAsset *font) {
    u32 count = 0;
    blob_array<StringBlob>(&font->page_paths, "StringBlob", &count);
    return count;
}

// Binary search of `count` items sorted by `key`; null when none holds `value`.
template <typename T>
static const T *font__find_sorted(const T *items, u32 count, u32 T::*key, u32 value) {
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (items[mid].*key == value) return &items[mid];
        if (items[mid].*key < value) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

const MsdfGlyph *ui_font_find_glyph(const UIFontBlobAsset *font, u32 codepoint) {
    u32 count = 0;
    const MsdfGlyph *glyphs = ui_font_glyphs(font, &count);
    return font__find_sorted(glyphs, count, &MsdfGlyph::codepoint, codepoint);
}

static const MsdfKernException *font__find_exception(const UIFontBlobAsset *font, u32 pair) {
    u32 count = 0;
    const MsdfKernException *items =
        blob_array<MsdfKernException>(&font->kern_exceptions, "MsdfKernException", &count);
    return font__find_sorted(items, count, &MsdfKernException::pair, pair);
}

f32 ui_font_kerning(const UIFontBlobAsset *font, const MsdfGlyph *first, const MsdfGlyph *second) {
    u32 count = 0;
    const MsdfGlyph *glyphs = ui_font_glyphs(font, &count);
    JX_ASSERT(first >= glyphs && first < glyphs + count && second >= glyphs && second < glyphs + count);
    u32 i = (u32)(first - glyphs), j = (u32)(second - glyphs);
    // Exceptions are keyed by 16-bit glyph positions; later glyphs have none.
    if (i < 65536 && j < 65536) {
        // An exception overrides the class matrix, even with value 0. Positions 3 and 5 give the
        // key 3 * 65536 + 5 = 196613.
        const MsdfKernException *e = font__find_exception(font, i << 16 | j);
        if (e) return (f32)e->value * font->kern_scale;
    }
    u32 c1 = first->kern_class1, c2 = second->kern_class2;
    // Class 0 means no class kerning.
    if (c1 == 0 || c2 == 0 || c1 >= font->kern_class1_count) return 0;
    u32 row_count = 0, matrix_count = 0;
    const u32 *rows = blob_array<u32>(&font->kern_row_offset, "u32", &row_count);
    const MsdfKernMatrixEntry *matrix =
        blob_array<MsdfKernMatrixEntry>(&font->kern_matrix, "MsdfKernMatrixEntry", &matrix_count);
    if (c1 + 1 >= row_count) return 0;
    // The row ends where the next one starts; the clamp keeps a too large offset inside the
    // matrix.
    u32 end = rows[c1 + 1] < matrix_count ? rows[c1 + 1] : matrix_count;
    for (u32 k = rows[c1]; k < end; k++)
        if (matrix[k].class2 == c2) return (f32)matrix[k].value * font->kern_scale;
    return 0;
}

// Nearest integer, halves away from zero.
static f32 font__round(f32 v) { return roundf(v); }

f32 ui_font_line_metrics(const UIFontBlobAsset *font, f32 pixel_size, f32 *baseline, f32 *descent) {
    const UIFontMetrics *m = &font->metrics;
    f32 gap = font__round((m->line_height - (m->ascender - m->descender)) * pixel_size);
    f32 above = font__round(m->ascender * pixel_size);
    f32 line = gap + font__round(-(m->descender * pixel_size)) + above;
    f32 base = gap * 0.5f + above;
    if (baseline) *baseline = base;
    if (descent) *descent = line - base;
    return line;
}

static bool font__array_valid(const BlobPtr *p, const char *type_name, u32 type_size, u64 field_offset,
                             u64 blob_size) {
    if (p->size == 0) return true;
    if (p->type_size != type_size || p->size % type_size != 0) return false;
    if (p->typehash != reflect_typehash(type_name)) return false;
    // The stored offset counts from the BlobPtr field itself, so the literal field offsets passed
    // below must follow the struct's layout.
    i64 start = (i64)field_offset + p->offset;
    // The first test rules out a negative start, which makes the cast in the second one sound.
    return start >= (i64)sizeof(UIFontBlobAsset) && (u64)start + p->size <= blob_size;
}

bool ui_font_index_arrays_valid(const UIFontBlobAsset *font, u64 size) {
    if (size < sizeof(UIFontBlobAsset)) return false;
    return font__array_valid(&font->glyphs, "MsdfGlyph", 52, 100, size) &&
           font__array_valid(&font->kern_row_offset, "u32", 4, 124, size) &&
           font__array_valid(&font->kern_matrix, "MsdfKernMatrixEntry", 4, 140, size) &&
           font__array_valid(&font->kern_exceptions, "MsdfKernException", 8, 156, size) &&
           font__array_valid(&font->page_paths, "StringBlob", 8, 172, size);
}
