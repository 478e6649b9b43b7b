#include <gtest/gtest.h>
#include <math.h>

#include "lib/colour.h"

namespace {

u8 rounded_curve(f32 linear) {
    f32 c = linear <= 0 ? 0 : linear >= 1 ? 1 : linear;
    return (u8)(colour_linear_to_srgb(c) * 255 + 0.5f);
}

} // namespace

// The encoder's table must give the very byte the curve rounds to, right
// at the edges between bytes: pictures and the window's clear colour are
// compared to the byte.
TEST(Colour, EightBitEncodingIsTheRoundedCurveAtEveryEdge) {
    for (u32 b = 1; b < 256; b++) {
        SCOPED_TRACE(b);
        f32 x = colour_srgb_to_linear((b - 0.5f) / 255);
        for (int i = 0; i < 64; i++) x = nextafterf(x, 0);
        for (int i = 0; i < 128; i++, x = nextafterf(x, 2)) ASSERT_EQ(colour_linear_to_srgb8(x), rounded_curve(x)) << x;
    }
    const struct {
        f32 linear;
        u8 byte;
    } outside[] = {{-1, 0}, {0, 0}, {NAN, 0}, {1, 255}, {2, 255}, {INFINITY, 255}};
    for (const auto &c : outside) EXPECT_EQ(colour_linear_to_srgb8(c.linear), c.byte) << c.linear;
}

// Decoding by table or by the curve gives the same float, and a byte
// decoded and encoded again is the byte.
TEST(Colour, EveryByteComesBackFromLinearLight) {
    for (u32 b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        f32 linear = colour_srgb_to_linear((f32)b / 255);
        EXPECT_EQ(colour_srgb8_to_linear((u8)b), linear);
        EXPECT_EQ(colour_srgb255_to_linear((f32)b), linear);
        EXPECT_EQ(colour_linear_to_srgb8(linear), b);
    }
    EXPECT_EQ(colour_srgb255_to_linear(127.5f), colour_srgb_to_linear(127.5f / 255.0f));
    EXPECT_NEAR(colour_srgb8_to_linear(128), 0.2158605f, 1e-6f);
    EXPECT_NEAR(colour_linear_to_srgb(0.5f), 0.7353570f, 1e-6f);
}
