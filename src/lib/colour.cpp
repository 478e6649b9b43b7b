#include "lib/colour.h"

#include <math.h>
#include <string.h>

f32 colour_srgb_to_linear(f32 c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

f32 colour_linear_to_srgb(f32 c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1 / 2.4f) - 0.055f; }

static u8 colour__round_to_srgb8(f32 linear) {
    f32 c = linear <= 0 ? 0 : linear >= 1 ? 1 : linear;
    return (u8)(colour_linear_to_srgb(c) * 255 + 0.5f);
}

struct ColourTables {
    f32 to_linear[256];
    // begins[b]: the least linear value that rounds to byte b or above
    // (begins[0] is 0). The curve rises, so the byte of a value is the count
    // of the bytes 1..255 that begin at or below it.
    f32 begins[256];
};

static f32 colour__float_of(u32 bits) {
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

// Non-negative floats order as their bits do: a search over the bits finds
// the least float in 0..1 whose byte reaches `byte`.
static f32 colour__byte_begins(u32 byte) {
    u32 low = 0, high = 0x3F800000u; // 1.0f rounds to 255
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (colour__round_to_srgb8(colour__float_of(mid)) >= byte) high = mid;
        else low = mid + 1;
    }
    return colour__float_of(low);
}

static b32 colour__build(ColourTables *t) {
    for (u32 i = 0; i < 256; i++) t->to_linear[i] = colour_srgb_to_linear((f32)i / 255);
    t->begins[0] = 0;
    for (u32 b = 1; b < 256; b++) t->begins[b] = colour__byte_begins(b);
    return 1;
}

static ColourTables g_colour_tables;

// Built by the first caller of any thread; the others wait for it.
static const ColourTables *colour__tables() {
    static const b32 built = colour__build(&g_colour_tables);
    (void)built;
    return &g_colour_tables;
}

f32 colour_srgb8_to_linear(u8 c) { return colour__tables()->to_linear[c]; }

f32 colour_srgb255_to_linear(f32 c255) {
    if (c255 >= 0 && c255 <= 255) {
        u32 whole = (u32)c255;
        if ((f32)whole == c255) return colour__tables()->to_linear[whole];
    }
    return colour_srgb_to_linear(c255 / 255.0f);
}

u8 colour_linear_to_srgb8(f32 linear) {
    const f32 *begins = colour__tables()->begins;
    if (!(linear > 0)) return 0;
    u32 byte = 0;
    for (u32 step = 128; step; step >>= 1)
        if (begins[byte + step] <= linear) byte += step;
    return (u8)byte;
}
