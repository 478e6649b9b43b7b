// Element and text declarations turned into the layout engine's records and
// the effect records that ride with them.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/ui/ui_declare.h"

namespace {

// Returns a copy, taken before `out` goes out of scope. The tests follow `userData` and `clipPath`
// after this returns, so those records must live outside `out`.
FlowElementDecl convert(const UIElementDecl &d) {
    FlowElementDecl out;
    return *ui_element_decl_to_flow(&out, &d);
}

TEST(UIDeclare, ShadowWithoutBackgroundStillMakesARectangleButNoFill) {
    UIElementDecl d = {};
    d.shadow.color = {0, 0, 0, 128};
    FlowElementDecl f = convert(d);
    // The declaration has no background, yet alpha comes out as 1 so that a rectangle exists to
    // carry the shadow; `no_fill` then records that its inside is not to be painted.
    EXPECT_EQ(f.backgroundColor.a, 1.0f);
    UIElementExt *ext = ui_element_ext(f.userData);
    ASSERT_NE(ext, nullptr);
    EXPECT_TRUE(ext->no_fill);
    EXPECT_EQ(ext->shadow_count, 1u);
    EXPECT_EQ(ext->painted_command, -1);
    // Zero is a valid job index, so -1 has to mean none.
    EXPECT_EQ(ext->backdrop_job, -1);
    // A plain box allocates nothing.
    UIElementDecl plain = {};
    plain.background = {10, 20, 30, 255};
    EXPECT_EQ(convert(plain).userData, nullptr);
}

// `shadow` counts first if its alpha is nonzero, then `shadows` is read until an alpha of 0. In
// the first case 10, 10 count and the 0 stops the list, so the last 10 is ignored; in the third, 1
// + 4 is cut to 4.
TEST(UIDeclare, ShadowLayersAreTakenInOrderUpToTheFirstEmpty) {
    struct Case {
        f32 shadow_alpha;
        f32 layer_alpha[4];
        u32 expected;
    } cases[] = {
        {0, {10, 10, 0, 10}, 2},  // `shadow` empty, layers 1 and 2
        {0, {0, 10, 10, 10}, 0},  // an empty first layer ends the list
        {10, {10, 10, 10, 10}, 4}, // at most four in all
        {10, {0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        UIElementDecl d = {};
        d.shadow.color.a = c.shadow_alpha;
        for (int i = 0; i < 4; i++) d.shadows[i].color.a = c.layer_alpha[i];
        d.shape_param = 1; // keeps an extension record even without shadows
        UIElementExt *ext = ui_element_ext(convert(d).userData);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->shadow_count, c.expected) << "shadow alpha " << c.shadow_alpha << ", first layer " << c.layer_alpha[0];
    }
}

TEST(UIDeclare, TransformBuildsSkewThenRotationAndClampsSkew) {
    UIElementDecl d = {};
    d.transform.enabled = 1;
    FlowElementDecl identity = convert(d);
    // With nothing but `enabled` set the scale must come out as 1, since 0 would collapse the
    // element.
    EXPECT_EQ(identity.scale.x, 1.0f);
    EXPECT_EQ(identity.scale.y, 1.0f);
    EXPECT_FLOAT_EQ(identity.matrix.m00, 1);
    EXPECT_FLOAT_EQ(identity.matrix.m01, 0);
    EXPECT_FLOAT_EQ(identity.matrix.m10, 0);
    EXPECT_FLOAT_EQ(identity.matrix.m11, 1);
    EXPECT_FALSE(identity.skewClamped);

    d.transform.rotation = 90;
    FlowElementDecl rotated = convert(d);
    // At 90 degrees the cosine terms are 0, m01 is the sine and m10 its negative; this fixes the
    // direction of the turn.
    EXPECT_NEAR(rotated.matrix.m00, 0, 1e-6);
    EXPECT_NEAR(rotated.matrix.m01, 1, 1e-6);
    EXPECT_NEAR(rotated.matrix.m10, -1, 1e-6);

    d.transform.rotation = 0;
    d.transform.skew_x = 95;
    FlowElementDecl skewed = convert(d);
    EXPECT_TRUE(skewed.skewClamped);
    // The skew is held at 89.9 degrees, where the tangent is about 573. Unclamped, 95 degrees
    // would give about -11.4 and lean the other way.
    EXPECT_NEAR(skewed.matrix.m10, tanf(89.9f * 3.14159265f / 180.0f), 1e-2);

    d.transform.enabled = 0;
    FlowElementDecl off = convert(d);
    EXPECT_EQ(off.transformSet, 0);
    // The skew of 95 is still declared, but a disabled transform leaves m00 at 0, not an identity,
    // so `transformSet` tells whether the matrix means anything.
    EXPECT_EQ(off.matrix.m00, 0);
}

TEST(UIDeclare, ClipPathNeedsThreePointsAndKeepsAtMostEight) {
    UIElementDecl d = {};
    d.clip_path.point_count = 2;
    EXPECT_EQ(convert(d).clipPath, nullptr);
    d.clip_path.point_count = 12;
    // Index 7 is the last point kept of the 12. Its first two numbers land in `points`, the last
    // two in `offsets`.
    d.clip_path.points[7] = {0.5f, 0.25f, 3, 4};
    const FlowClipPath *path = convert(d).clipPath;
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->pointCount, 8u);
    EXPECT_EQ(path->points[7].y, 0.25f);
    EXPECT_EQ(path->offsets[7].x, 3.0f);
}

TEST(UIDeclare, PercentAxisDropsItsMaxAndEffectCopiesOwnTheirData) {
    UIElementDecl d = {};
    d.width = {0.5f, 300, FLOW_SIZING_PERCENT};
    d.height = {20, 40, FLOW_SIZING_FIXED};
    f32 uniforms[2] = {1, 2};
    d.custom.pipeline = {(u64)1 << 32 | 3};
    d.custom.uniform_data = uniforms;
    d.custom.uniform_size = sizeof uniforms;
    UIBackgroundList layers = {};
    layers.count = 9;
    d.backgrounds = &layers;
    FlowElementDecl f = convert(d);
    // The 300 given as the width's max is dropped for a percent size, while the fixed height keeps
    // its 40.
    EXPECT_EQ(f.width.max, 0.0f);
    EXPECT_EQ(f.height.max, 40.0f);
    UIElementExt *ext = ui_element_ext(f.userData);
    ASSERT_NE(ext, nullptr);
    // Changing the source after the conversion shows that the record holds its own copy of the
    // uniforms.
    uniforms[0] = 99;
    EXPECT_EQ(((const f32 *)ext->custom.uniform_data)[0], 1.0f);
    ASSERT_NE(ext->backgrounds, nullptr);
    EXPECT_NE(ext->backgrounds, &layers);
    // The copy's count is cut from 9 to 4.
    EXPECT_EQ(ext->backgrounds->count, 4u);
    EXPECT_FALSE(ext->no_fill);
}

// The family form sets 0x8000, then family from bit 9, width from bit 5, italic as 0x10 and weight
// in the low nibble. Weight 450 without a family takes 63 in the family bits and gives 0xFE05,
// dropping the raw id 7; the last case gives 0x84B7.
TEST(UIDeclare, TextFontIdTakesFamilyFormOnlyWhenAStyleFieldIsSet) {
    struct Case {
        UIFontId font;
        b32 has_family;
        u8 family;
        u16 weight;
        b32 italic;
        u8 width;
        UIFontId expected;
    } cases[] = {
        {7, 0, 0, 0, 0, 0, 7},                                   // raw id
        {7, 0, 0, 450, 0, 0, (UIFontId)(0x8000 | 63 << 9 | 5)},  // weight 450 -> nibble 5
        {0, 1, 2, 700, 1, 5, (UIFontId)(0x8000 | 2 << 9 | 5 << 5 | 0x10 | 7)},
    };
    for (const Case &c : cases) {
        UITextDecl d = {};
        d.font = c.font;
        d.has_family = c.has_family;
        d.family = c.family;
        d.weight = c.weight;
        d.italic = c.italic;
        d.width = c.width;
        EXPECT_EQ(ui_text_decl_font(&d), c.expected) << "weight " << c.weight;
    }
}

} // namespace
