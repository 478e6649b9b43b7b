// UTF-8 and UTF-16 conversion, single code point decoding and position
// mapping. Pure: explicit lengths, no allocation, invalid input replaced by
// U+FFFD rather than refused.
#pragma once
#include "lib/base.h"

// Bytes the whole input needs; writes as many whole characters as fit.
u32 utf16_to_utf8(const u16 *units, u32 count, char *out, u32 out_size);
// Units the whole input needs; each unit written only below the capacity.
u32 utf8_to_utf16(const char *bytes, u32 len, u16 *out, u32 out_capacity);
// Length of the sequence at `pos`; *cp is the code point or 0xFFFFFFFF.
u32 utf8_decode(const char *bytes, u32 len, u32 pos, u32 *cp);
// Writes the code point's bytes into `out`; their count, 0 for a surrogate
// or a value beyond U+10FFFF (nothing written).
u32 utf8_encode_codepoint(u32 cp, char out[4]);
// The longest cut of the text at or below `max` bytes that splits no
// character: a byte run that only looks like the middle of a sequence is
// stepped back over at most three bytes, so arbitrary bytes still cut near
// `max`.
u32 utf8_whole_prefix(const char *bytes, u32 len, u32 max);
u32 utf8_offset_of_utf16_index(const char *bytes, u32 len, u32 index);
u32 utf16_index_of_utf8_offset(const char *bytes, u32 len, u32 offset);
// UTF-16 units the text makes; false (nothing stored) when any sequence is
// invalid, for callers that must refuse rather than replace.
bool utf8_strict_utf16_units(const char *bytes, u32 len, u32 *units);
