// A TrueType or OpenType font file as a glyph source for the distance-field
// generator, read with stb_truetype. The file is checked before stb_truetype
// sees it: every table, every glyph location and the character map must lie
// inside the data, and each glyph's outline is checked before it is decoded,
// so a damaged or hostile file is refused instead of read out of bounds.
// CFF outlines are read by the bounded reader of font_cff.h, not by
// stb_truetype; CFF2 (variable) outlines are refused.
#pragma once
#include "engine/font/font_msdf.h"

struct FontTtf;

// Parses the first font of `data` (kept by reference: the caller keeps the
// bytes alive). Null with an ERROR line when the file is refused.
FontTtf *font_ttf_open(const u8 *data, u32 length, Allocator a);
// Slots over the font: outline, glyph index, advance, the font as user data.
FontSourceOps font_ttf_source_ops(FontTtf *font);
// Units per em from "head"; 0 when the font says 0.
u32 font_ttf_units_per_em(const FontTtf *font);
u32 font_ttf_glyph_count(const FontTtf *font);
// The glyph's outline as records (from `a`), without building a shape; 0
// records when it has none or its data is damaged.
u32 font_ttf_outline_records(const FontTtf *font, u32 glyph, FontOutlineVertex **out, Allocator a);

// The code points the font maps to a glyph, ascending, at most `capacity`:
// every code point of the chosen character map's segments (format 4) or
// groups (format 12), else U+0020..U+FFFF, each kept only when it has a
// glyph, each once.
u32 font_ttf_codepoints(const FontTtf *font, u32 *out, u32 capacity);
