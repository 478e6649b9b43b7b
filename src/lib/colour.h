// The sRGB transfer curve, both ways: colours are written and stored in
// sRGB, blended and averaged in linear light. The curve on 0..1, and the
// 8-bit values through tables the process builds once, on first use.
#pragma once
#include "lib/base.h"

// 0..1 in, 0..1 out; the exact curve (one powf above the linear toe).
f32 colour_srgb_to_linear(f32 c);
f32 colour_linear_to_srgb(f32 c);

// An 8-bit sRGB value in linear light 0..1, from the table.
f32 colour_srgb8_to_linear(u8 c);
// An sRGB value on the 0..255 scale: whole numbers (nearly every colour)
// from the table, anything else from the curve.
f32 colour_srgb255_to_linear(f32 c255);
// Linear light (clamped to 0..1) as the nearest 8-bit sRGB value: the same
// byte as rounding the curve's result, found in a table of where each byte
// begins.
u8 colour_linear_to_srgb8(f32 linear);
