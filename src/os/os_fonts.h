// Installed system fonts as whole font-file bytes (found through fontconfig),
// for the engine's run-time font builder. A face inside a font collection is
// handed over as a standalone font file holding only that face.
#pragma once
#include "lib/memory.h"

enum : i32 {
    OS_FONT_SOURCE_BYTES = 0,    // the only kind this platform produces
    OS_FONT_SOURCE_OUTLINES = 1, // glyph outlines served by the OS (other platforms)
};

// What the caller asks for.
struct OsFontDesc {
    const char *family; // null: the system's UI font, or the monospace font when `monospace`
    u16 weight;         // 100 to 900; 0: 700 when `bold`, else 400 (the UI font's own weight for it)
    b32 italic;
    u8 width_class;     // not used by the lookup
    b32 bold;
    b32 monospace;
    // Non-zero: among the installed fonts the system sorts for the family (or
    // the UI font), in that order, only those that cover this code point and
    // have outlines count, and the first after `skip` of them is opened.
    u32 codepoint;
    u32 skip;
};

struct OsFont {
    i32 source;   // OS_FONT_SOURCE_BYTES
    u8 *bytes;    // the whole font file, in the caller's Allocator
    u32 size;
    i32 face_index; // always 0: the bytes hold exactly the selected face
    u64 hash;       // FNV-1a 64 of the bytes
};

struct OsFontMetrics {
    i32 units_per_em;
    i32 hhea_ascender;
    i32 hhea_descender;
    i32 hhea_line_gap;
    b32 has_os2;
    b32 use_typo_metrics;
    i32 typo_ascender;
    i32 typo_descender;
    i32 typo_line_gap;
    i32 win_ascent;
    i32 win_descent;
};

// Receives a glyph outline in font units.
struct OsFontOutlineSink {
    void *user;
    void (*move_to)(void *user, f32 x, f32 y);
    void (*line_to)(void *user, f32 x, f32 y);
    void (*quad_to)(void *user, f32 cx, f32 cy, f32 x, f32 y);
    void (*cubic_to)(void *user, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y);
};

// ---- opening ----

// The installed font the description selects, its record and bytes in `a`.
// Null when a named family is not installed, no font covers the asked code
// point or `a` cannot give the memory (none logged), or when the font cannot
// be read (logged). Safe to call from any thread.
OsFont *os_font_open_system(const OsFontDesc *desc, Allocator a);
i32 os_font_source(const OsFont *font);
// The bytes with their size and face index stored; null (nothing stored) when
// the font is not given as bytes.
const u8 *os_font_bytes(const OsFont *font, u32 *size, i32 *face_index);
u64 os_font_hash(const OsFont *font);

// ---- font files ----

// True when the bytes begin like a TrueType/OpenType font or a collection.
bool os_font_is_sfnt(const u8 *bytes, u32 size);
bool os_font_is_collection(const u8 *bytes, u32 size);
// Face `index` of a font collection as a standalone font file in `a`: its own
// table directory and a copy of each table it names. False when the bytes
// are no collection, are malformed or have no such face.
bool os_font_extract_face(const u8 *bytes, u32 size, u32 index, Allocator a, u8 **out, u32 *out_size);
// The bytes of face `face_index` of the font file at `path` in `a`: the whole
// file, or for a collection that face alone. False (logged) when the file
// cannot be read or is no TrueType/OpenType font; false without a log line
// when `a` cannot give the memory for a whole file.
bool os_font_file_face(const char *path, u32 face_index, Allocator a, u8 **out, u32 *out_size);

// ---- the outline source ----
// Reached only for fonts whose source is OS_FONT_SOURCE_OUTLINES, which this
// platform never produces: each stops the program.
bool os_font_metrics(const OsFont *font, OsFontMetrics *out);
u32 os_font_glyph_index(const OsFont *font, u32 codepoint);
f32 os_font_glyph_advance(const OsFont *font, u32 glyph);
bool os_font_glyph_outline(const OsFont *font, u32 glyph, const OsFontOutlineSink *sink);
const u8 *os_font_kern_tables(const OsFont *font, u32 *count);
