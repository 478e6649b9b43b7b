// The theme's pure functions: the colour model, the easing curve, the text
// style declaration and the display formatters.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "hub/hub_state.h"
#include "hub/ui/hub_ui_theme.h"
#include "kit_test_util.h"
#include "lib/thread_context.h"

namespace {

// The standard sRGB decoding, from 0 to 255 into linear 0 to 1. The value 11 gives about 0.00335.
// It works in double precision and apart from the theme's code, so the tests do not check that
// code against itself.
double srgb_decode(double v) {
    double s = v / 255.0;
    return s > 0.04045 ? pow((s + 0.055) / 1.055, 2.4) : s / 12.92;
}

struct OverCase {
    UIColor color, background;
};

// Alphas of 254.9 and 0.2 count as opaque and invisible, so they come back unchanged too. A NaN
// alpha must not spoil the colour channels.
TEST(HubTheme, ColorOverLeavesOpaqueAndInvisibleColoursAlone) {
    const UIColor back = {20, 22, 29, 255};
    const UIColor cases[] = {{42, 47, 58, 255}, {42, 47, 58, 254.9f}, {42, 47, 58, 0}, {42, 47, 58, 0.2f},
                             {42, 47, 58, NAN}};
    for (const UIColor &c : cases) {
        UIColor out = hub_ui_color_over(c, back);
        EXPECT_EQ(out.r, c.r) << c.a;
        EXPECT_EQ(out.g, c.g) << c.a;
        EXPECT_EQ(out.b, c.b) << c.a;
        // NaN is not equal to itself, so comparing the alphas would fail even when the value came
        // back untouched.
        if (!isnan(c.a)) {
            EXPECT_EQ(out.a, c.a);
        }
    }
}

// Composed by the GPU in linear light, the result must look like the sRGB
// blend the designer authored, and never be more transparent than authored.
TEST(HubTheme, ColorOverComposesInLinearLightToTheSrgbBlend) {
    const OverCase cases[] = {
        {{42, 47, 58, 229.5f}, {11, 11, 15, 255}},     // hairline on the window
        {{0, 0, 0, 102}, {11, 11, 15, 255}},           // field well
        {{6, 6, 9, 183.6f}, {11, 11, 15, 255}},        // scrim
        {{255, 255, 255, 15.3f}, {20, 22, 29, 255}},   // menu hover wash
        {{255, 90, 31, 89.25f}, {4, 4, 6, 102}},       // selection on a translucent fill: its alpha is ignored
        {{120, 92, 255, 30.6f}, {200, 200, 200, 255}}, // violet tag on a light surface
        {{0, 0, 0, 25}, {255, 255, 255, 255}},         // dark over white: the alpha must grow
        {{255, 255, 255, 40}, {0, 0, 0, 255}},         // light over black
        {{10, 200, 30, 128}, {250, 5, 128, 255}},
    };
    // For each channel, want is the authored blend made in sRGB and then decoded, while composed
    // repeats what the GPU does with the returned colour and alpha. The two must agree, and the
    // returned channels must stay within 0 to 255.
    for (const OverCase &c : cases) {
        UIColor out = hub_ui_color_over(c.color, c.background);
        double a = c.color.a / 255.0, alpha = out.a / 255.0;
        EXPECT_GE(out.a, c.color.a - 1e-3) << c.color.r << "," << c.color.a;
        EXPECT_LE(out.a, 255.0f + 1e-3f);
        const double in[3] = {c.color.r, c.color.g, c.color.b};
        const double under[3] = {c.background.r, c.background.g, c.background.b};
        const double got[3] = {out.r, out.g, out.b};
        for (int i = 0; i < 3; i++) {
            double want = srgb_decode((1 - a) * under[i] + a * in[i]);
            double composed = srgb_decode(got[i]) * alpha + srgb_decode(under[i]) * (1 - alpha);
            EXPECT_NEAR(composed, want, 2e-4) << "channel " << i << " of " << c.color.r << "," << c.color.g << ","
                                              << c.color.b << "," << c.color.a;
            EXPECT_GE(got[i], -1e-3);
            EXPECT_LE(got[i], 255 + 1e-3);
        }
    }
    UIColor grown = hub_ui_color_over(UIColor{0, 0, 0, 25}, UIColor{255, 255, 255, 255});
    // Black at 25 over white blends to 230, which is about 0.79 in linear light. Even pure black
    // then needs an alpha of about 0.21, or 53 of 255, to darken that much.
    EXPECT_GT(grown.a, 30.0f);
    UIColor black = hub_ui_color_over(UIColor{0, 0, 0, 102}, UIColor{0, 0, 0, 255});
    // Black over black looks the same at any alpha, so nothing forces a change and the authored
    // 102 must survive.
    EXPECT_NEAR(black.a, 102.0f, 1e-3);
}

// A plain lerp on the stored values: 100 + 0.2 * 155 = 131 and 200 + 0.2 * 55 = 211. Alpha follows
// the same rule, and the colours are not weighted by it: a quarter of the way from 0 to 200 is 50.
TEST(HubTheme, MixBlendsInSrgbAndLerpsAllChannels) {
    UIColor c = hub_ui_mix(UIColor{0, 100, 200, 255}, HUB_COLOR_WHITE, 0.2f);
    EXPECT_NEAR(c.r, 51, 1e-3);
    EXPECT_NEAR(c.g, 131, 1e-3);
    EXPECT_NEAR(c.b, 211, 1e-3);
    EXPECT_EQ(c.a, 255);
    UIColor m = hub_ui_mix(UIColor{0, 10, 20, 0}, UIColor{100, 110, 120, 200}, 0.25f);
    EXPECT_NEAR(m.r, 25, 1e-4);
    EXPECT_NEAR(m.g, 35, 1e-4);
    EXPECT_NEAR(m.b, 45, 1e-4);
    EXPECT_NEAR(m.a, 50, 1e-4);
}

// The grey text tiers are white at an opacity over their surface: the
// exact greys the screens drew before.
TEST(HubTheme, TextTiersAreWhiteOverTheSurface) {
    UIColor dim = hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM);
    EXPECT_EQ(dim.a, 255);
    // The dim tier works out at 0.4: 11 + 0.4 * 244 = 108.6 in red, and 15 + 0.4 * 240 = 111 in
    // blue.
    EXPECT_NEAR(dim.r, 108.6f, 1e-3);
    EXPECT_NEAR(dim.b, 111, 1e-3);
    UIColor tint = hub_ui_color(HUB_COLOR_FAILURE, 0.45f);
    EXPECT_EQ(tint.r, HUB_COLOR_FAILURE.r);
    EXPECT_EQ(tint.b, HUB_COLOR_FAILURE.b);
    // The opacity changes only alpha: 0.45 * 255 = 114.75.
    EXPECT_EQ(tint.a, 114.75f);
    // A translucent entry is its hue at the authored opacity, to the bit.
    EXPECT_EQ(hub_ui_color(HUB_COLOR_SURFACE, 0.7f).a, HUB_COLOR_SURFACE_FILL.a);
    EXPECT_EQ(hub_ui_color(HUB_COLOR_HAIRLINE_HUE, 0.9f).a, HUB_COLOR_HAIRLINE.a);
    // The opacity multiplies the alpha the entry already has. Half gives 12.75 here and not 127.5,
    // because the entry itself stands at 25.5.
    EXPECT_EQ(hub_ui_color(HUB_COLOR_FIX_FILL, 0.5f).a, 12.75f);
}

// The curve solved independently: Newton on X(t) = x in double precision.
double ease_reference(double x) {
    // The polynomials are those of the cubic Bézier with control points (0.25, 0.1) and (0.25, 1),
    // known from CSS as ease. Newton starts at t = x, since the curve's parameter stays near its
    // x.
    double t = x;
    for (int i = 0; i < 50; i++) {
        double X = 0.75 * t - 0.75 * t * t + t * t * t - x;
        // The slope is smallest at t = 0.25, where it is 0.5625, so the division below never meets
        // zero.
        double dX = 0.75 - 1.5 * t + 3 * t * t;
        t -= X / dX;
    }
    return 0.3 * t + 2.4 * t * t - 1.7 * t * t * t;
}

TEST(HubTheme, EaseFollowsTheCurveAndClampsItsEnds) {
    struct Case { f32 x, want; };
    // Values outside 0 to 1 take the nearer end exactly, infinities included, and NaN gives 0.
    const Case ends[] = {{-1, 0}, {0, 0}, {-0.0f, 0}, {NAN, 0}, {1, 1}, {1.2f, 1}, {INFINITY, 1}, {-INFINITY, 0}};
    for (const Case &c : ends) EXPECT_EQ(hub_ui_ease(c.x), c.want) << c.x;
    EXPECT_GT(hub_ui_ease(0.5f), 0.5f);
    f32 last = 0;
    for (int i = 1; i < 100; i++) {
        f32 x = (f32)i / 100;
        f32 y = hub_ui_ease(x);
        EXPECT_NEAR(y, ease_reference(x), 1e-5) << x;
        // The curve may not step backwards between samples, which the tolerance of the check above
        // would let through.
        EXPECT_GE(y, last) << x;
        last = y;
    }
}

struct BytesCase {
    u64 bytes;
    const char *text;
};

// Sizes round half up, so 1535 is 1 KB and 1536 is 2 KB, but anything above zero shows at least 1
// KB. The unit changes where rounding would reach the limit: 1048064 is 1023.5 KB and becomes 1
// MB, while 1048051712 is 999.5 MB and becomes 1.0 GB. The largest u64 must not overflow while
// being rounded.
TEST(HubTheme, FormatBytesPicksTheUnitAndRounds) {
    const BytesCase cases[] = {
        {0, "0 KB"},
        {1, "1 KB"},
        {511, "1 KB"},
        {512, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {1048063, "1023 KB"},
        {1048064, "1 MB"},
        {5u * 1048576u, "5 MB"},
        {5u * 1048576u + 524288u, "6 MB"},
        {1048051711, "999 MB"},
        {1048051712, "1.0 GB"},
        {1073741824, "1.0 GB"},
        {2684354560ull, "2.5 GB"},
        {~0ull, "17179869184.0 GB"},
    };
    for (const BytesCase &c : cases) {
        ScratchArena scope;
        EXPECT_STREQ(hub_ui_format_bytes(c.bytes), c.text) << c.bytes;
    }
}

struct TempCase {
    const char *text;
    const char *want; // null: the text itself comes back
};

// A first word of lowercase letters gets its capital, even with an apostrophe, an underscore or
// UTF-8 bytes in it. A digit, colon or dot in that word marks it as a name or code and leaves the
// text alone. Digits in later words do not matter.
TEST(HubTheme, TempStringCapitalisesOnlyAPlainFirstWord) {
    const TempCase cases[] = {
        {"compiling shaders", "Compiling shaders"},
        {"exited with code 3", "Exited with code 3"},
        {"don't stop", "Don't stop"},
        {"snake_case name", "Snake_case name"},
        {"na\xC3\xAFve step", "Na\xC3\xAFve step"},
        {"word", "Word"},
        {"error: disk full", nullptr},
        {"x86 toolchain", nullptr},
        {"build.log is missing", nullptr},
        {"Already upper", nullptr},
        {" leading space", nullptr},
        {"", nullptr},
    };
    for (const TempCase &c : cases) {
        ScratchArena scope;
        std::string before = c.text;
        const char *got = hub_ui_temp_string(c.text);
        if (c.want) {
            EXPECT_STREQ(got, c.want) << c.text;
            EXPECT_NE(got, c.text) << "a copy, not the caller's text";
        } else {
            // Compares pointers, not characters: unchanged text must come back as the very same
            // string, with no copy made.
            EXPECT_EQ(got, c.text) << c.text;
        }
        EXPECT_EQ(before, c.text) << "the caller's text is never written";
    }
    EXPECT_EQ(hub_ui_temp_string(nullptr), nullptr);
}

// HOME for the length of one scope.
struct HomeScope {
    std::string saved;
    bool had = false;
    explicit HomeScope(const char *home) {
        const char *old = getenv("HOME");
        had = old != nullptr;
        // Copied into a string because changing the variable can invalidate the pointer that
        // getenv returned.
        if (had) saved = old;
        if (home) setenv("HOME", home, 1);
        else unsetenv("HOME");
    }
    // The environment belongs to the whole process, so later tests would see the changed HOME. An
    // unset variable is unset again and not left as an empty string.
    ~HomeScope() {
        if (had) setenv("HOME", saved.c_str(), 1);
        else unsetenv("HOME");
    }
};

struct PathCase {
    const char *home; // null: unset
    const char *path;
    const char *want;
};

// The home folder must match whole path components, case included, so /home/testerx/a stays as it
// is. A slash at the end of HOME does not matter. With HOME as /, only / itself shortens, and an
// empty or unset HOME shortens nothing.
TEST(HubTheme, DisplayPathShortensOnlyTheHomeFolder) {
    const PathCase cases[] = {
        {"/home/tester", "/home/tester/projects/a", "~/projects/a"},
        {"/home/tester", "/home/tester", "~"},
        {"/home/tester", "/home/tester/", "~/"},
        {"/home/tester", "/home/testerx/a", "/home/testerx/a"},
        {"/home/tester", "/home/test", "/home/test"},
        {"/home/tester", "/srv/home/tester/a", "/srv/home/tester/a"},
        {"/home/tester", "/Home/tester/a", "/Home/tester/a"},
        {"/home/tester", "/home/tester\\a", "/home/tester\\a"},
        {"/home/tester", "projects/a", "projects/a"},
        {"/home/tester", "", ""},
        {"/home/tester/", "/home/tester/projects", "~/projects"},
        {"/", "/", "~"},
        {"/", "/etc", "/etc"},
        {"", "/home/tester/a", "/home/tester/a"},
        {nullptr, "/home/tester/a", "/home/tester/a"},
    };
    for (const PathCase &c : cases) {
        HomeScope home(c.home);
        ScratchArena scope;
        EXPECT_STREQ(hub_ui_display_path(c.path), c.want) << (c.home ? c.home : "(unset)") << " " << c.path;
    }
    // This home is 601 characters long and the path really does begin with it, so only the length
    // can keep the path from being shortened.
    std::string too_long(600, 'a');
    too_long = "/" + too_long;
    HomeScope home(too_long.c_str());
    ScratchArena scope;
    std::string path = too_long + "/x";
    EXPECT_STREQ(hub_ui_display_path(path.c_str()), path.c_str()) << "a home too long to read shortens nothing";
}

TEST(HubTheme, TextConfigPicksFamilyWeightAndScaledSpacing) {
    kit_test::StateBlock block;
    HubState *hub = block.state();
    // The expected family is the slot in the low half of the handle. The non-zero upper half
    // checks that it does not leak into the result.
    hub->body_family = {(3ull << 32) | 1};    // slot 1
    hub->display_family = {(5ull << 32) | 2}; // slot 2
    struct Case {
        i16 weight;
        i32 display;
        f32 line_height;
        u16 want_weight;
        u8 want_family;
        f32 want_line_height;
    };
    // A weight of 0 means 400 for body text. Display text gets 500 whatever weight was asked for.
    // Line height is a factor of the font size, so 1.5 * 12 = 18, and zero or a negative value
    // gives 0.
    const Case cases[] = {
        {0, 0, 0, 400, 1, 0},
        {600, 0, 1.5f, 600, 1, 18},
        {700, 1, -1, 500, 2, 0},
        {0, 1, 0, 500, 2, 0},
    };
    for (const Case &c : cases) {
        HubTextStyle s = hub_ui_style(12, c.weight, UIColor{1, 2, 3, 4});
        s.display = c.display;
        s.line_height = c.line_height;
        s.letter_spacing = 0.25f;
        s.wrap = 3;
        s.align = 2;
        UITextDecl d;
        // Fills the declaration with junk first, so a field that hub_ui_text_config forgets to set
        // shows up in the checks below.
        memset(&d, 0xAB, sizeof d);
        hub_ui_text_config(&d, hub, &s);
        EXPECT_EQ(d.weight, c.want_weight) << c.weight << "/" << c.display;
        EXPECT_EQ(d.family, c.want_family);
        EXPECT_TRUE(d.has_family);
        EXPECT_EQ(d.font, 0);
        EXPECT_EQ(d.font_size, 12);
        // Spacing is given relative to the font size: 0.25 * 12 = 3.
        EXPECT_EQ(d.letter_spacing, 3);
        EXPECT_EQ(d.line_height, c.want_line_height);
        EXPECT_EQ(d.wrap, 3u);
        EXPECT_EQ(d.align, 2u);
        EXPECT_EQ(d.color.a, 4);
        EXPECT_EQ(d.italic, 0);
        EXPECT_EQ(d.width, 0);
        EXPECT_EQ(d.outline, 0);
        EXPECT_EQ(d.shadows[0].color.a, 0) << "no stray effects from the caller's memory";
    }
    // Before the families load the text falls back to the UI's default family.
    hub->body_family = {};
    HubTextStyle s = hub_ui_style(12, 0, UIColor{});
    UITextDecl d;
    hub_ui_text_config(&d, hub, &s);
    EXPECT_FALSE(d.has_family);
}

TEST(HubTheme, TextInputStringCopiesTheFieldsText) {
    ScratchArena scope;
    UITextField field;
    ui_text_field_init(&field, scope.alloc(), 16);
    // An empty field gives an empty string, not null.
    EXPECT_STREQ(hub_ui_text_input_string(&field), "");
    ASSERT_TRUE(ui_text_field_set_text(&field, "my game", 7));
    const char *copy = hub_ui_text_input_string(&field);
    EXPECT_STREQ(copy, "my game");
    // The second text goes into the same field, so a result that pointed at the field's own buffer
    // would now read differently.
    ASSERT_TRUE(ui_text_field_set_text(&field, "other", 5));
    EXPECT_STREQ(copy, "my game") << "the copy outlives later edits";
}

} // namespace
