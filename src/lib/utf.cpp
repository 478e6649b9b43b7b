/*
 * Converts text between UTF-8 and UTF-16 and maps positions from one to the other. Loops over
 * UTF-8 characters step with utf8_decode, which reports any fault as a length of one byte, so they
 * move on past bad input. The conversion then writes U+FFFD for that byte, the position mappings
 * count it as one unit, and the strict count refuses the text. Nothing is kept between calls.
 */
#include "lib/utf.h"

static const u32 UTF_INVALID = 0xFFFFFFFFu;
static const u32 UTF_REPLACEMENT = 0xFFFD;

static bool is_continuation(u8 b) { return (b & 0xC0) == 0x80; }
static bool is_high_surrogate(u32 u) { return u >= 0xD800 && u < 0xDC00; }
static bool is_low_surrogate(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }
// A byte that does not decode counts as one unit, matching the single U+FFFD that utf8_to_utf16
// writes for it.
static u32 utf16_units_of(u32 cp) { return (cp != UTF_INVALID && cp > 0xFFFF) ? 2 : 1; }

static u32 utf8_length_of(u32 cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp <= 0xFFFF) return 3;
    return 4;
}

static void utf8_encode(u32 cp, u32 n, char *out) {
    if (n == 1) {
        out[0] = (char)cp;
        return;
    }
    static const u8 lead_marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills from the back, six bits a byte. U+20AC in 3 bytes gives AC, then 82, then the lead E0
    // | 2 = E2.
    for (u32 i = n - 1; i > 0; i--) {
        out[i] = (char)(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = (char)(lead_marks[n] | cp);
}

u32 utf8_decode(const char *bytes, u32 len, u32 pos, u32 *cp) {
    *cp = UTF_INVALID;
    if (pos >= len) return 1;
    const u8 *p = (const u8 *)bytes + pos;
    u8 lead = p[0];
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    u32 n;
    u32 value;
    u32 smallest;
    if (lead >= 0xC0 && lead < 0xE0) {
        n = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        n = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        n = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 1;
    }
    if (len - pos < n) return 1;
    for (u32 i = 1; i < n; i++) {
        if (!is_continuation(p[i])) return 1;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates, and values past the last
    // code point (F4 90 80 80 gives 0x110000).
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
    *cp = value;
    return n;
}

u32 utf8_encode_codepoint(u32 cp, char out[4]) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    u32 n = utf8_length_of(cp);
    utf8_encode(cp, n, out);
    return n;
}

u32 utf8_whole_prefix(const char *bytes, u32 len, u32 max) {
    if (len <= max) return len;
    u32 n = max;
    // bytes[n] is the first byte cut off. For 61 E2 82 AC and max 3, n steps back from AC over 82
    // to E2, so the cut is 1.
    for (u32 back = 0; back < 3 && n > 0 && is_continuation((u8)bytes[n]); back++) n--;
    // Not a lead byte after all: the bytes are no UTF-8 here, cut where asked.
    if (is_continuation((u8)bytes[n])) return max;
    return n;
}

u32 utf8_to_utf16(const char *bytes, u32 len, u16 *out, u32 out_capacity) {
    u32 count = 0;
    u32 pos = 0;
    while (pos < len) {
        u32 cp;
        pos += utf8_decode(bytes, len, pos, &cp);
        if (cp == UTF_INVALID) cp = UTF_REPLACEMENT;
        if (cp < 0x10000) {
            if (count < out_capacity) out[count] = (u16)cp;
            count++;
        } else {
            if (count < out_capacity) out[count] = (u16)(0xD800 + ((cp - 0x10000) >> 10));
            count++;
            // Subtracting 0x10000 would not change the low ten bits, so cp is used as it is:
            // U+1F600 becomes D83D DE00.
            if (count < out_capacity) out[count] = (u16)(0xDC00 + (cp & 0x3FF));
            count++;
        }
    }
    return count;
}

u32 utf16_to_utf8(const u16 *units, u32 count, char *out, u32 out_size) {
    u32 total = 0;
    bool writing = out != nullptr;
    for (u32 i = 0; i < count; i++) {
        u32 cp = units[i];
        if (is_high_surrogate(cp) && i + 1 < count && is_low_surrogate(units[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (is_high_surrogate(cp) || is_low_surrogate(cp)) {
            cp = UTF_REPLACEMENT;
        }
        u32 n = utf8_length_of(cp);
        // Once one character did not fit, nothing after it is written either:
        // the output never holds a text with a hole in it.
        if (writing && total + n <= out_size) {
            utf8_encode(cp, n, out + total);
        } else {
            writing = false;
        }
        total += n;
    }
    return total;
}

u32 utf8_offset_of_utf16_index(const char *bytes, u32 len, u32 index) {
    u32 pos = 0;
    u32 units = 0;
    while (pos < len) {
        u32 cp;
        u32 n = utf8_decode(bytes, len, pos, &cp);
        u32 u = utf16_units_of(cp);
        // An index inside a surrogate pair stops before that character: index 1 of U+1F600 gives
        // offset 0.
        if (units + u > index) break;
        units += u;
        pos += n;
    }
    return pos;
}

u32 utf16_index_of_utf8_offset(const char *bytes, u32 len, u32 offset) {
    u32 pos = 0;
    u32 units = 0;
    // An offset inside a character counts the whole of it: offset 1 of E2 82 AC gives 1 unit.
    while (pos < len && pos < offset) {
        u32 cp;
        pos += utf8_decode(bytes, len, pos, &cp);
        units += utf16_units_of(cp);
    }
    return units;
}

bool utf8_strict_utf16_units(const char *bytes, u32 len, u32 *units) {
    u32 n = 0;
    for (u32 pos = 0; pos < len;) {
        u32 cp;
        pos += utf8_decode(bytes, len, pos, &cp);
        // A correctly encoded U+FFFD passes; only the decoder's failure value refuses the text.
        if (cp == 0xFFFFFFFFu) return false;
        n += cp >= 0x10000 ? 2 : 1;
    }
    *units = n;
    return true;
}
