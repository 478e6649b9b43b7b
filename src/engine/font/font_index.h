// The font index and glyph page formats shared by cooked fonts, fonts built
// at run time and their disk cache, and the reads the UI makes of an index:
// glyph lookup, pair kerning and line metrics. Neither read allocates; a
// missing glyph or table reads as null or 0.
#pragma once
#include "engine/assets/assets.h"
#include "engine/font/font_opentype.h"
#include "engine/gpu/gpu.h"
#include "lib/blob_asset.h"

struct UIFontAtlas {
    f32 distance_range; // page pixels; handed to the text shader
    f32 atlas_reserved;
    f32 em_pixels; // pixels per em the glyphs were generated at
    f32 width;     // page size in pixels
    f32 height;
};

// Em units; descender negative.
struct UIFontMetrics {
    f32 em_size;
    f32 line_height;
    f32 ascender;
    f32 descender;
    f32 metrics_reserved[2];
};

// One code point of a font. Plane bounds are em units around the pen on the
// baseline (y up); atlas bounds the same quad in page pixels.
struct MsdfGlyph {
    u32 codepoint;
    f32 advance;
    u32 resident; // has a cell and valid bounds
    u32 page;
    f32 plane_left, plane_bottom, plane_right, plane_top;
    f32 atlas_left, atlas_bottom, atlas_right, atlas_top;
    u16 kern_class1;
    u16 kern_class2;
};

struct UIFontBlobAsset {
    BlobAssetHeader header;
    UIFontAtlas atlas;
    UIFontMetrics metrics;
    BlobPtr glyphs; // MsdfGlyph, ascending by code point
    f32 kern_scale; // stored kerning (font units) to em
    u16 kern_class1_count;
    u16 kern_class2_count;
    BlobPtr kern_row_offset; // u32, class1 count + 1
    BlobPtr kern_matrix;     // MsdfKernMatrixEntry
    BlobPtr kern_exceptions; // MsdfKernException, ascending by pair
    BlobPtr page_paths;      // StringBlob per page; empty for runtime fonts
    u32 _pad;
};

struct UIFontPageBlobAsset {
    BlobAssetHeader header;
    u32 page_index;
    u32 width;
    u32 height;
    u32 glyph_count;
    BlobPtr pixels; // u8, width x height x 4 RGBA8, first row first
};

static_assert(sizeof(MsdfGlyph) == 52, "stored record");
static_assert(sizeof(UIFontBlobAsset) == 192, "stored record");
static_assert(sizeof(UIFontPageBlobAsset) == 88, "stored record");
static_assert(__builtin_offsetof(UIFontBlobAsset, glyphs) == 100, "stored record");
static_assert(__builtin_offsetof(UIFontBlobAsset, page_paths) == 172, "stored record");

constexpr u32 FONT_PAGE_SIZE = 1024;
constexpr u32 FONT_PAGE_BYTES = FONT_PAGE_SIZE * FONT_PAGE_SIZE * 4;
constexpr u32 FONT_PAGE_BLOB_BYTES = (u32)sizeof(UIFontPageBlobAsset) + FONT_PAGE_BYTES;

// In memory, one per page of a cooked font.
enum : u32 {
    UI_FONT_PAGE_ABSENT = 0,
    UI_FONT_PAGE_WANTED = 1,
    UI_FONT_PAGE_REQUESTED = 2,
    UI_FONT_PAGE_RESIDENT = 3,
};
struct UIFontPageState {
    GpuTexture texture; // {} when none
    AssetHandle asset; // while requested or resident
    u32 state;
    u32 last_used; // UI frame
    u32 pinned;    // page 0: never retired, not counted against the budget
    u32 _pad;
};

// ---- reading an index ----
u32 ui_font_glyph_count(const UIFontBlobAsset *font);
const MsdfGlyph *ui_font_glyphs(const UIFontBlobAsset *font, u32 *count);
u32 ui_font_page_path_count(const UIFontBlobAsset *font);
const MsdfGlyph *ui_font_find_glyph(const UIFontBlobAsset *font, u32 codepoint);
// Em units; both glyphs must lie in this index's glyph array.
f32 ui_font_kerning(const UIFontBlobAsset *font, const MsdfGlyph *first, const MsdfGlyph *second);
// Line height in pixels at `pixel_size`; the baseline's distance from the
// top of the line box and the rest of the line below it.
f32 ui_font_line_metrics(const UIFontBlobAsset *font, f32 pixel_size, f32 *baseline, f32 *descent);

// True when every array of an index reads as its element type (sizes,
// typehashes) and lies inside `size` bytes: what the index reads rely on.
bool ui_font_index_arrays_valid(const UIFontBlobAsset *font, u64 size);
