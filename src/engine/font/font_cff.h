// Glyph outlines from a font's "CFF " table: compact font format 1 with
// Type 2 charstrings, plain or CID-keyed. Every structure is checked against
// the table before it is read: the INDEXes and dictionaries when the table
// is opened, a glyph's charstring and the subroutines it calls while it
// runs. A charstring runs with a bounded stack, a bounded call depth and a
// bounded number of steps, so no input can read outside the table or make a
// glyph cost more than a fixed amount of work.
#pragma once
#include "engine/font/font_msdf.h"

// One INDEX: `count` objects; object i spans [data + offset i, data +
// offset i+1) of the table, its offsets (`offset_size` bytes each, counted
// from 1) stored from `offsets` on. `end` is where the INDEX ends.
struct FontCffIndex {
    u32 count;
    u32 offset_size;
    u32 offsets;
    u32 data;
    u32 end;
};

struct FontCff {
    const u8 *table;
    u32 length;
    FontCffIndex charstrings;
    FontCffIndex global_subrs;
    FontCffIndex local_subrs; // a font that is not CID-keyed
    // CID-keyed: one local subroutine INDEX per font dictionary, chosen per
    // glyph through the FDSelect at `fd_select` (format 0 or 3).
    FontCffIndex *fd_subrs;
    u32 fd_count;
    u32 fd_select;
    u32 fd_select_format;
};

// Checks the table's header, INDEXes and dictionaries; the arrays of `out`
// come from `a`. False with `why` set when the table is refused.
bool font_cff_open(FontCff *out, const u8 *table, u32 length, Allocator a, const char **why);
u32 font_cff_glyph_count(const FontCff *cff);
// The glyph's outline as records (from `a`): moves, lines and cubic curves
// in font units. 0 records when it has none, or when its charstring is
// damaged or asks for more work than one glyph may take.
u32 font_cff_outline_records(const FontCff *cff, u32 glyph, FontOutlineVertex **out, Allocator a);
