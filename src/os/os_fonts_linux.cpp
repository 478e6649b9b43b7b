#include "os/os_fonts.h"

#include <errno.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"

// Face names hold at most this many UTF-16 units with their terminator, as
// the Windows font engine's do; longer names are refused alike everywhere.
enum { OS_FONT_FACE_UNITS = 32 };
// The value the Windows font engine reports for font data it cannot give.
constexpr u32 OS_FONT_DATA_ERROR = 0xFFFFFFFFu;
constexpr u32 OS_SFNT_TRUETYPE = 0x00010000u;
constexpr u32 OS_SFNT_OTTO = 0x4F54544Fu; // "OTTO"
constexpr u32 OS_SFNT_TRUE = 0x74727565u; // "true"
constexpr u32 OS_SFNT_TTCF = 0x74746366u; // "ttcf"
constexpr u32 OS_SFNT_HEAD = 0x68656164u; // "head"
constexpr u32 OS_SFNT_CHECKSUM_MAGIC = 0xB1B0AFBAu;

// ---- big-endian fields ----

static u32 os__be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u16 os__be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
static void os__put_be32(u8 *p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
static void os__put_be16(u8 *p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

// ---- font files ----

bool os_font_is_sfnt(const u8 *bytes, u32 size) {
    if (!bytes || size < 12) return false;
    u32 tag = os__be32(bytes);
    return tag == OS_SFNT_TRUETYPE || tag == OS_SFNT_OTTO || tag == OS_SFNT_TRUE || tag == OS_SFNT_TTCF;
}

bool os_font_is_collection(const u8 *bytes, u32 size) {
    return bytes && size >= 12 && os__be32(bytes) == OS_SFNT_TTCF;
}

// Sum of the data as big-endian words, the last one zero-padded.
static u32 os__sfnt_checksum(const u8 *data, u32 length) {
    u32 sum = 0, i = 0;
    for (; i + 4 <= length; i += 4) sum += os__be32(data + i);
    if (i < length) {
        u8 tail[4] = {};
        memcpy(tail, data + i, length - i);
        sum += os__be32(tail);
    }
    return sum;
}

// As os_font_extract_face; `no_memory` tells a failed allocation apart.
static bool os__extract_face(const u8 *bytes, u32 size, u32 index, Allocator a, u8 **out, u32 *out_size,
                             bool *no_memory) {
    *no_memory = false;
    *out = nullptr;
    *out_size = 0;
    if (!os_font_is_collection(bytes, size)) return false;
    u32 faces = os__be32(bytes + 8);
    if (index >= faces || 12 + 4 * (u64)faces > size) return false;
    u64 face = os__be32(bytes + 12 + 4 * (u64)index);
    if (face + 12 > size) return false;
    // The face's own directory must name a single font, or what comes out
    // would be no font at all.
    u32 kind = os__be32(bytes + face);
    if (kind != OS_SFNT_TRUETYPE && kind != OS_SFNT_OTTO && kind != OS_SFNT_TRUE) return false;
    u32 tables = os__be16(bytes + face + 4);
    const u8 *records = bytes + face + 12;
    if (tables == 0 || face + 12 + 16 * (u64)tables > size) return false;

    u64 total = 12 + 16 * (u64)tables;
    for (u32 t = 0; t < tables; t++) {
        u64 offset = os__be32(records + 16 * t + 8), length = os__be32(records + 16 * t + 12);
        if (offset + length > size) return false;
        total += align_up(length, 4);
    }
    if (total > 0xFFFFFFFFull) return false;

    u8 *font = (u8 *)alloc_bytes(a, total, 16, 1);
    if (!font) {
        *no_memory = true;
        return false;
    }
    os__put_be32(font, os__be32(bytes + face));
    os__put_be16(font + 4, (u16)tables);
    u16 selector = 0;
    while ((2u << selector) <= tables) selector++;
    u16 search_range = (u16)(16u << selector);
    os__put_be16(font + 6, search_range);
    os__put_be16(font + 8, selector);
    os__put_be16(font + 10, (u16)(16 * tables - search_range));

    u32 cursor = 12 + 16 * tables;
    u8 *head = nullptr;
    for (u32 t = 0; t < tables; t++) {
        const u8 *rec = records + 16 * t;
        u32 tag = os__be32(rec), offset = os__be32(rec + 8), length = os__be32(rec + 12);
        u8 *data = font + cursor;
        memcpy(data, bytes + offset, length);
        // The head table's checksum counts its whole-file adjustment as 0.
        if (tag == OS_SFNT_HEAD && length >= 12) {
            os__put_be32(data + 8, 0);
            head = data;
        }
        u8 *dst = font + 12 + 16 * t;
        os__put_be32(dst, tag);
        os__put_be32(dst + 4, os__sfnt_checksum(data, length));
        os__put_be32(dst + 8, cursor);
        os__put_be32(dst + 12, length);
        cursor += (u32)align_up(length, 4);
    }
    if (head) os__put_be32(head + 8, OS_SFNT_CHECKSUM_MAGIC - os__sfnt_checksum(font, (u32)total));
    *out = font;
    *out_size = (u32)total;
    return true;
}

bool os_font_extract_face(const u8 *bytes, u32 size, u32 index, Allocator a, u8 **out, u32 *out_size) {
    bool no_memory;
    return os__extract_face(bytes, size, index, a, out, out_size, &no_memory);
}

// ---- reading a font file ----

static bool os__pread_all(int fd, u8 *buffer, u64 size) {
    u64 done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, min_u64(size - done, 0x7ffff000u), (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (u64)n;
    }
    return true;
}

bool os_font_file_face(const char *path, u32 face_index, Allocator a, u8 **out, u32 *out_size) {
    int fd = os_file_open_read(path);
    struct stat st;
    u64 size = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (u64)st.st_size : 0;
    u8 head[12] = {};
    bool ok = size >= sizeof head && size < 0xFFFFFFFFull && os__pread_all(fd, head, sizeof head) &&
              os_font_is_sfnt(head, sizeof head);
    bool no_memory = false; // an allocation that fails is not logged
    *out = nullptr;
    *out_size = 0;
    if (ok && os_font_is_collection(head, sizeof head)) {
        // The collection passes through pages of our own; only the face
        // reaches the caller's memory.
        u8 *whole = (u8 *)os_mem_alloc(size);
        no_memory = !whole;
        ok = whole && os__pread_all(fd, whole, size) &&
             os__extract_face(whole, (u32)size, face_index, a, out, out_size, &no_memory);
        if (whole) os_mem_free(whole, size);
    } else if (ok) {
        *out = (u8 *)alloc_bytes(a, size, 16, 0);
        *out_size = (u32)size;
        no_memory = !*out;
        ok = *out && os__pread_all(fd, *out, size);
    }
    if (fd >= 0) close(fd);
    if (!ok) {
        *out = nullptr;
        *out_size = 0;
        if (!no_memory) {
            LOG_ERROR("os", "os_font: GetFontData failed (%)", fmt_hex(size == 0 ? 0 : OS_FONT_DATA_ERROR));
        }
    }
    return ok;
}

// ---- matching ----

// UTF-8 that converts to a face name of at most 31 UTF-16 units.
static bool os__face_name_fits(const char *name) {
    u32 units;
    return utf8_strict_utf16_units(name, (u32)strlen(name), &units) && units + 1 <= OS_FONT_FACE_UNITS;
}

static bool os__equal_nocase(const char *a, const char *b) {
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) return false;
        if (!x) return true;
    }
}

// True when the matched font is the face `name` itself, not a substitute the
// configuration chose for it: one of its family names equals `name`.
static bool os__font_face_matches(FcPattern *match, const char *name) {
    FcChar8 *family = nullptr;
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &family) == FcResultMatch; i++) {
        if (os__equal_nocase((const char *)family, name)) return true;
    }
    return false;
}

// The request for a family at a weight (0: the family's own) and slant,
// with the configuration's substitutions applied; null without memory.
static FcPattern *os__font_pattern(const char *family, u32 weight, b32 italic, bool scalable) {
    FcPattern *pattern = FcPatternCreate();
    if (!pattern) return nullptr;
    FcPatternAddString(pattern, FC_FAMILY, (const FcChar8 *)family);
    if (weight) FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType((int)weight));
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    if (scalable) FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

// What fontconfig selects for a family at a weight (0: the family's own).
static FcPattern *os__font_match(const char *family, u32 weight, b32 italic) {
    FcPattern *pattern = os__font_pattern(family, weight, italic, true);
    if (!pattern) return nullptr;
    FcResult result;
    FcPattern *match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    return match;
}

static const char *os__weight_suffix(u32 weight) {
    switch (weight) {
    case 100: return " Thin";
    case 200: return " Extralight";
    case 300: return " Light";
    case 350: return " Semilight";
    case 500: return " Medium";
    case 600: return " Semibold";
    case 800: return " Extrabold";
    case 900: return " Black";
    default: return nullptr;
    }
}

// A weight installed as a family of its own ("<family> Semibold"), matched
// at the regular weight; null when there is none.
static FcPattern *os__font_match_weight_family(const char *family, u32 weight, b32 italic) {
    const char *suffix = os__weight_suffix(weight);
    if (!suffix) return nullptr;
    char name[4 * OS_FONT_FACE_UNITS];
    if (format_buf(name, sizeof name, "%%", family, suffix) >= sizeof name - 1 || !os__face_name_fits(name)) {
        return nullptr;
    }
    FcPattern *match = os__font_match(name, 400, italic);
    if (match && !os__font_face_matches(match, name)) {
        FcPatternDestroy(match);
        match = nullptr;
    }
    return match;
}

// True when the file begins like a font file this layer can hand over
// (fontconfig also lists WOFF files, which it reads and we do not).
static bool os__file_is_sfnt(const char *path) {
    int fd = os_file_open_read(path);
    if (fd < 0) return false;
    u8 head[12] = {};
    bool ok = os__pread_all(fd, head, sizeof head) && os_font_is_sfnt(head, sizeof head);
    close(fd);
    return ok;
}

// Whether a sorted font can stand in for `codepoint`: it covers it, has
// outlines (a colour bitmap face has none to build glyphs from) and is a
// font file we can read.
static bool os__font_covers(FcPattern *font, u32 codepoint) {
    FcCharSet *charset = nullptr;
    FcBool outline = FcFalse;
    FcChar8 *file = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !FcCharSetHasChar(charset, codepoint))
        return false;
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) return false;
    return FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch && os__file_is_sfnt((const char *)file);
}

// The installed fonts in the order the configuration sorts them for the
// family, weight and slant; the one after `skip` others that covers the code
// point, or null.
static FcPattern *os__font_match_covering(const char *family, u32 weight, b32 italic, u32 codepoint, u32 skip) {
    // Not limited to scalable fonts here: the outline test below is the one
    // that counts, and it also passes over colour bitmap faces.
    FcPattern *pattern = os__font_pattern(family, weight, italic, false);
    if (!pattern) return nullptr;
    FcResult result;
    FcFontSet *sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    if (!sorted) return nullptr;
    FcPattern *found = nullptr;
    for (int i = 0; i < sorted->nfont && !found; i++) {
        if (!os__font_covers(sorted->fonts[i], codepoint)) continue;
        if (skip > 0) {
            skip--;
            continue;
        }
        found = FcPatternDuplicate(sorted->fonts[i]);
    }
    FcFontSetDestroy(sorted);
    return found;
}

static OsFont *os__font_open_match(FcPattern *match, Allocator a);

// The system's generic families stand for the UI font and the monospace font.
static const char OS_FONT_UI_FAMILY[] = "sans-serif";
static const char OS_FONT_MONOSPACE_FAMILY[] = "monospace";

OsFont *os_font_open_system(const OsFontDesc *desc, Allocator a) {
    if (desc && desc->family && !os__face_name_fits(desc->family)) {
        LOG_ERROR("os", "os_font: family name conversion failed");
        return nullptr;
    }
    // Loads the configuration and font list once; later calls only check it.
    if (!FcInit()) {
        LOG_ERROR("os", "os_font: CreateFontIndirectW failed");
        return nullptr;
    }
    const char *named = desc ? desc->family : nullptr;
    bool ui_font = !named && !(desc && desc->monospace);
    const char *family = named ? named : ui_font ? OS_FONT_UI_FAMILY : OS_FONT_MONOSPACE_FAMILY;
    b32 italic = desc && desc->italic;
    // 0 leaves the UI font at its own weight.
    u32 weight = desc && desc->weight ? desc->weight : desc && desc->bold ? 700 : ui_font ? 0 : 400;

    if (desc && desc->codepoint) {
        FcPattern *covering = os__font_match_covering(family, weight, italic, desc->codepoint, desc->skip);
        return covering ? os__font_open_match(covering, a) : nullptr;
    }
    FcPattern *match = named ? os__font_match_weight_family(named, weight, italic) : nullptr;
    if (!match) {
        match = os__font_match(family, weight, italic);
        // A named family the configuration replaced by another is not installed.
        if (match && named && !os__font_face_matches(match, named)) {
            FcPatternDestroy(match);
            return nullptr;
        }
    }
    return os__font_open_match(match, a);
}

// The font file a match names, read into `a`; the match is destroyed.
static OsFont *os__font_open_match(FcPattern *match, Allocator a) {
    FcChar8 *file = nullptr;
    int index = 0;
    if (!match || FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch) {
        if (match) FcPatternDestroy(match);
        LOG_ERROR("os", "os_font: CreateFontIndirectW failed");
        return nullptr;
    }
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    u8 *bytes = nullptr;
    u32 size = 0;
    // The high half of the index names a variable font's instance, which
    // shares the file's bytes.
    bool ok = os_font_file_face((const char *)file, (u32)index & 0xFFFF, a, &bytes, &size);
    FcPatternDestroy(match);
    if (!ok) return nullptr;

    OsFont *font = alloc_struct<OsFont>(a);
    if (!font) return nullptr;
    font->source = OS_FONT_SOURCE_BYTES;
    font->bytes = bytes;
    font->size = size;
    font->face_index = 0;
    font->hash = reflect_name_hash_n((const char *)bytes, size);
    return font;
}

i32 os_font_source(const OsFont *font) { return font->source; }

const u8 *os_font_bytes(const OsFont *font, u32 *size, i32 *face_index) {
    if (font->source != OS_FONT_SOURCE_BYTES) return nullptr;
    if (size) *size = font->size;
    if (face_index) *face_index = font->face_index;
    return font->bytes;
}

u64 os_font_hash(const OsFont *font) { return font->hash; }

// ---- the outline source ----

bool os_font_metrics(const OsFont *, OsFontMetrics *) {
    JX_FATAL("assert triggered: os_font_metrics: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES "
             "(GDI GetFontData)");
}

u32 os_font_glyph_index(const OsFont *, u32) {
    JX_FATAL("assert triggered: os_font_glyph_index: OUTLINES-only API; windows always reports "
             "OS_FONT_SOURCE_BYTES (GDI GetFontData)");
}

f32 os_font_glyph_advance(const OsFont *, u32) {
    JX_FATAL("assert triggered: os_font_glyph_advance: OUTLINES-only API; windows always reports "
             "OS_FONT_SOURCE_BYTES (GDI GetFontData)");
}

bool os_font_glyph_outline(const OsFont *, u32, const OsFontOutlineSink *) {
    JX_FATAL("assert triggered: os_font_glyph_outline: OUTLINES-only API; windows always reports "
             "OS_FONT_SOURCE_BYTES (GDI GetFontData)");
}

const u8 *os_font_kern_tables(const OsFont *, u32 *count) {
    if (count) *count = 0;
    JX_FATAL("assert triggered: os_font_kern_tables: OUTLINES-only API; windows always reports "
             "OS_FONT_SOURCE_BYTES (GDI GetFontData)");
}
