// Text runs through the layout engine and the GPU: measuring against the
// font's own advances and kerning, glyphs taken from a fallback font, and
// fill, outline and both kinds of shadow read back at chosen pixels, and
// every layer redrawn without the process growing. Fonts are the DejaVu
// files the font tests use, built at run time.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_frame_stats.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builtin_assets.h"
#include "engine/assets/assets.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/handle_array.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_fonts.h"
#include "support/test_util.h"
#include "ui_test_util.h"

namespace {

std::vector<u8> read_font(const char *name) {
    std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + name, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TextFixture {
    UITestTarget t;
    UIFontHandle font = {};
    const UIFontBlobAsset *index = nullptr;

    bool make(u32 w, u32 h) {
        if (!ui_test_device()) return false;
        std::vector<u8> bytes = read_font("DejaVuSans.ttf");
        if (bytes.empty()) return false;
        UIInitDesc desc = {};
        desc.font_cache_dir = ""; // no disk cache
        t.make(w, h, &desc);
        font = ui_load_font_runtime(t.ui, bytes.data(), (u32)bytes.size(), nullptr, 0);
        index = font.id ? ui_font_get(t.ui, font)->index : nullptr;
        return index != nullptr;
    }
    ~TextFixture() { t.destroy(); }
    // Frames until every requested glyph was generated and uploaded.
    void settle(const std::function<void()> &declare) {
        for (int i = 0; i < 4; i++) {
            t.frame(declare);
            ui_fonts_tick(t.ui);
        }
        t.frame(declare);
    }
};

#define TEXT_FIXTURE(name, w, h)                                                   \
    TextFixture name;                                                              \
    UI_TEST_REQUIRE_DEVICE();                                                      \
    if (!name.make(w, h)) GTEST_SKIP() << "the DejaVu fonts are not installed";

// The width of a run from the font's own tables: advances, spacing after
// every glyph, kerning between neighbours; an invalid byte breaks the pair.
f32 expected_width(const UIFontBlobAsset *f, const std::string &s, f32 size, f32 spacing) {
    f32 w = 0;
    const MsdfGlyph *prev = nullptr;
    for (u32 at = 0; at < s.size();) {
        u32 cp = 0;
        at += utf8_decode(s.data(), (u32)s.size(), at, &cp);
        const MsdfGlyph *g = cp == 0xFFFFFFFFu ? nullptr : ui_font_find_glyph(f, cp);
        if (!g) {
            prev = nullptr;
            continue;
        }
        if (prev) w += ui_font_kerning(f, prev, g) * size;
        w += g->advance * size + spacing;
        prev = g;
    }
    return w;
}

u32 encode_utf8(u32 cp, char *out) {
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | cp >> 6);
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | cp >> 12);
        out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | cp >> 18);
    out[1] = (char)(0x80 | (cp >> 12 & 0x3F));
    out[2] = (char)(0x80 | (cp >> 6 & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

UITextDecl text_decl(f32 size, UIColor color) {
    UITextDecl d = {};
    d.font_size = size;
    d.color = color;
    d.wrap = 2;
    return d;
}

// A fit element holding one run, so its box is the run's measure.
void declare_run(const char *id, const std::string &s, const UITextDecl &d, f32 x = 0, f32 y = 0) {
    UIElementDecl e = {};
    e.id = ui_id(id);
    e.floating.attach_to = 3;
    e.floating.offset_x = x;
    e.floating.offset_y = y;
    ui_test_element(e, [&] { ui_declare_text(FlowString{0, (i32)s.size(), s.data()}, &d); });
}

} // namespace

TEST(UIText, MeasuredRunsMatchTheFontsAdvancesAndKerning) {
    TEXT_FIXTURE(f, 320, 64);
    // The chosen text must hold a kerned pair, or kerning is not checked.
    f32 kerned = 0;
    for (const char *pair : {"AV", "To", "LT", "Ty", "VA"}) {
        f32 plain = (ui_font_find_glyph(f.index, (u8)pair[0])->advance + ui_font_find_glyph(f.index, (u8)pair[1])->advance) * 20;
        kerned += fabsf(expected_width(f.index, pair, 20, 0) - plain);
    }
    ASSERT_GT(kerned, 0.1f) << "no kerned pair in the test font";
    struct Case {
        std::string text;
        f32 size, spacing;
        u16 outline;
        const char *why;
    } cases[] = {
        {"AVATo LTyVA", 20, 0, 0, "kerning between neighbours"},
        {"AVAToLTyVA", 13, 1.5f, 0, "spacing after every glyph, the last included"},
        {"A\xff" "V", 20, 0, 0, "an invalid byte takes no room and breaks the kerned pair"},
        {"To", 20, 0, 2, "an outline adds twice its width"},
    };
    f32 above = 0, below = 0;
    for (const Case &c : cases) {
        UITextDecl d = text_decl(c.size, {255, 255, 255, 255});
        d.letter_spacing = c.spacing;
        d.outline = c.outline;
        f.t.frame([&] { declare_run("run", c.text, d); });
        FlowElementBox box = flow_element_box(ui_id("run"));
        ASSERT_TRUE(box.found) << c.why;
        f32 line = ui_font_line_metrics(f.index, c.size, &above, &below);
        f32 width = expected_width(f.index, c.text, c.size, c.spacing);
        // The run's measure spaces every glyph; the layout drops the spacing
        // after the line's last one.
        FlowTextConfig config = {};
        config.fontSize = c.size;
        config.letterSpacing = c.spacing;
        config.textInset = c.outline;
        FlowDimensions run = {};
        ui_measure_text_layout(&run, FlowString{0, (i32)c.text.size(), c.text.data()}, &config, f.t.ui);
        EXPECT_NEAR(run.width, width + 2 * c.outline, 0.01f) << c.why;
        EXPECT_NEAR(run.height, line + 2 * c.outline, 0.01f) << c.why;
        EXPECT_NEAR(run.baseline, above + c.outline, 0.01f) << c.why;
        EXPECT_NEAR(box.width, width - c.spacing + 2 * c.outline, 0.01f) << c.why;
        EXPECT_NEAR(box.height, line + 2 * c.outline, 0.01f) << c.why;
    }
}

TEST(UIText, AGlyphTheRunsFontLacksComesFromTheFallbackChain) {
    TEXT_FIXTURE(f, 320, 96);
    std::vector<u8> mono_bytes = read_font("DejaVuSansMono.ttf");
    if (mono_bytes.empty()) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    UISystem *ui = f.t.ui;
    // A family whose one style is the mono font, with DejaVu Sans behind it.
    UIFontHandle mono = ui_load_font_runtime(ui, mono_bytes.data(), (u32)mono_bytes.size(), nullptr, 0);
    UIFamilyHandle family = ui_family_create_os(ui, "DejaVu Sans Mono", nullptr);
    UIFamilySlot *slot = (UIFamilySlot *)handle_array_get(&ui->fonts.families, family.id);
    ASSERT_TRUE(slot && mono.id);
    slot->os_backed = 0;
    slot->style_count = 1;
    slot->styles[0] = {};
    slot->styles[0].font = mono;
    slot->styles[0].fallback_count = 1;
    slot->styles[0].fallbacks[0] = {f.font, 0};
    slot->styles[0].next_candidate = 255; // nothing further is opened
    const UIFontBlobAsset *mono_index = ui_font_get(ui, mono)->index;
    // The first code point Sans draws and Mono lacks.
    u32 count = 0, missing = 0;
    const MsdfGlyph *glyphs = ui_font_glyphs(f.index, &count);
    for (u32 i = 0; i < count && !missing; i++)
        if (glyphs[i].codepoint > 0x100 && glyphs[i].advance > 0.5f &&
            !ui_font_find_glyph(mono_index, glyphs[i].codepoint))
            missing = glyphs[i].codepoint;
    ASSERT_NE(missing, 0u);
    char utf8[8] = {};
    u32 n = encode_utf8(missing, utf8);
    std::string text = std::string("H") + std::string(utf8, n) + "H";

    UITextDecl d = text_decl(40, {255, 255, 255, 255});
    d.font = (UIFontId)(0x8000 | handle_slot(family.id) << 9);
    f.settle([&] { declare_run("fallback", text, d, 10, 10); });
    FlowElementBox box = flow_element_box(ui_id("fallback"));
    const MsdfGlyph *h = ui_font_find_glyph(mono_index, 'H'), *g = ui_font_find_glyph(f.index, missing);
    ASSERT_TRUE(box.found && h && g);
    // No kerning across the font switch: the three advances.
    EXPECT_NEAR(box.width, (2 * h->advance + g->advance) * 40, 0.01f);
    EXPECT_EQ(slot->styles[0].fallback_count, 1u);

    // The fallback glyph is drawn where the second pen position puts it.
    UITestImage img = f.t.read();
    img.save("text_fallback");
    f32 baseline = 0;
    ui_font_line_metrics(mono_index, 40, &baseline, nullptr);
    f32 left = box.x + h->advance * 40 + g->plane_left * 40, right = box.x + h->advance * 40 + g->plane_right * 40;
    f32 top = box.y + baseline - g->plane_top * 40, bottom = box.y + baseline - g->plane_bottom * 40;
    u32 lit = 0;
    for (u32 y = (u32)top; y < (u32)bottom; y++)
        for (u32 x = (u32)left; x < (u32)right; x++) lit += img.at(x, y)[0] > 128;
    EXPECT_GT(lit, 4u) << "U+" << std::hex << missing << " was not drawn";
}

// The system UI font's family draws every script an installed font covers:
// a character its own font lacks is found among the installed fonts by the
// character, off the frame, and shows a frame or two later; a character no
// installed font covers shows the replacement character, never a blank.
TEST(UIText, MissingCharactersComeFromInstalledFontsThatCoverThem) {
    TEXT_FIXTURE(f, 420, 80);
    const u32 kCjk = 0x65E5, kUncovered = 0x16A40; // a CJK ideograph; a Mro letter
    {
        ScratchArena scratch;
        OsFontDesc probe = {};
        probe.codepoint = kCjk;
        if (!os_font_open_system(&probe, scratch.alloc()))
            GTEST_SKIP() << "no installed font covers CJK (scripts/install-deps.sh installs fonts-wqy-microhei)";
        probe.codepoint = kUncovered;
        if (os_font_open_system(&probe, scratch.alloc())) GTEST_SKIP() << "an installed font covers U+16A40";
    }
    UISystem *ui = f.t.ui;
    // One run per character, so each box is that character's width.
    const std::vector<std::string> chars = {"A", "\xC3\xA9", "\xE6\x97\xA5", "\xD0\x96", "\xF0\x96\xA9\x80",
                                            "\xEF\xBF\xBD"};
    const u32 count = (u32)chars.size();
    UITextDecl d = text_decl(40, {255, 255, 255, 255});
    d.font = (UIFontId)(0x8000 | 63 << 9); // the default family: "os-system" with nothing pushed
    auto declare = [&] {
        for (u32 i = 0; i < count; i++) declare_run(("ch" + std::to_string(i)).c_str(), chars[i], d, 10 + 65.0f * i, 10);
    };
    auto box = [&](u32 i) { return flow_element_box(ui_id(("ch" + std::to_string(i)).c_str())); };
    LogSince log;
    // Wait (generously) until every run measures: the CJK font and the
    // verdict on the uncovered letter arrive from the finder's thread.
    u64 start = os_now_ns();
    bool measured = false;
    while (!measured && os_now_ns() - start < 60ull * 1000000000ull) {
        f.t.frame(declare);
        ui_fonts_tick(ui);
        measured = true;
        for (u32 i = 0; i < count; i++) measured &= box(i).found && box(i).width > 1;
    }
    ASSERT_TRUE(measured) << "a character still takes no room";
    f.settle(declare);
    EXPECT_NEAR(box(4).width, box(5).width, 0.01f) << "the uncovered letter takes the replacement's room";
    EXPECT_TRUE(log.has("opened fallback")) << log.text();
    EXPECT_TRUE(log.has("for U+65e5")) << log.text();
    EXPECT_TRUE(log.has("no installed font covers U+16a40")) << log.text();

    UITestImage img = f.t.read();
    img.save("text_every_script");
    for (u32 i = 0; i < count; i++) {
        FlowElementBox b = box(i);
        u32 lit = 0;
        for (u32 y = (u32)b.y; y < (u32)(b.y + b.height) && y < img.height; y++)
            for (u32 x = (u32)b.x; x < (u32)(b.x + b.width) && x < img.width; x++) lit += img.at(x, y)[0] > 128;
        EXPECT_GT(lit, 20u) << "no ink for " << chars[i];
    }
}

TEST(UIText, FillOutlineAndNarrowAndWideShadowsAtChosenPixels) {
    TEXT_FIXTURE(f, 480, 160);
    const MsdfGlyph *block = ui_font_find_glyph(f.index, 0x2588);
    if (!block) GTEST_SKIP() << "the test font has no full block";
    const std::string text = "\xE2\x96\x88"; // U+2588, a filled box
    const f32 size = 48;

    UITextDecl filled = text_decl(size, {255, 0, 0, 255});
    filled.outline = 4;
    filled.outline_color = {0, 0, 255, 255};
    UITextDecl narrow = text_decl(size, {255, 0, 0, 255});
    narrow.shadows[0] = {{0, 255, 0, 255}, 24, 0, 0};
    UITextDecl wide = text_decl(size, {255, 0, 0, 255});
    wide.shadows[0] = {{0, 255, 0, 255}, 0, 0, 40};
    f.settle([&] {
        declare_run("filled", text, filled, 20, 40);
        declare_run("narrow", text, narrow, 160, 40);
        declare_run("wide", text, wide, 340, 40);
    });
    UITestImage img = f.t.read();
    img.save("text_layers");

    f32 baseline = 0;
    ui_font_line_metrics(f.index, size, &baseline, nullptr);
    struct Glyph {
        f32 left, right, top, bottom;
    };
    auto glyph_at = [&](const char *id, f32 inset) {
        FlowElementBox b = flow_element_box(ui_id(id));
        f32 pen = b.x + inset, base = b.y + inset + baseline;
        // The block fills its advance; its plane bounds carry the field's margin.
        return Glyph{pen, pen + block->advance * size, base - 0.6f * size, base};
    };
    Glyph a = glyph_at("filled", 4), n = glyph_at("narrow", 0), w = glyph_at("wide", 0);
    u32 ay = (u32)((a.top + a.bottom) / 2), ny = (u32)((n.top + n.bottom) / 2), wy = (u32)((w.top + w.bottom) / 2);
    // Fill inside, outline just outside the left edge.
    EXPECT_PIXEL(img, (u32)((a.left + a.right) / 2), ay, 255, 0, 0, 12);
    EXPECT_PIXEL(img, (u32)(a.left - 2), ay, 0, 0, 255, 40);
    EXPECT_PIXEL(img, (u32)(a.left - 9), ay, 0, 0, 0, 8);
    // The narrow shadow is hard-edged, 24 pixels to the right, under the fill.
    EXPECT_PIXEL(img, (u32)((n.left + n.right) / 2), ny, 255, 0, 0, 12);
    EXPECT_PIXEL(img, (u32)(n.right + 12), ny, 0, 255, 0, 12);
    EXPECT_PIXEL(img, (u32)(n.right + 30), ny, 0, 0, 0, 8);
    // The wide shadow fades out from the edge: strong near it, weaker further,
    // nothing far away.
    const u8 *near = img.at((u32)(w.right + 3), wy), *farther = img.at((u32)(w.right + 20), wy);
    EXPECT_GT(near[1], 60);
    EXPECT_LT(near[1], 250);
    EXPECT_GT(near[1], farther[1]);
    EXPECT_GT(farther[1], 0);
    EXPECT_PIXEL(img, (u32)(w.right + 80), wy, 0, 0, 0, 8);
    EXPECT_PIXEL(img, (u32)((w.left + w.right) / 2), wy, 255, 0, 0, 12);
}

// A cooked font whose U+FFFD lies on page 1: while page 1 loads, a glyph of
// that page draws nothing, not page 0's pixels at U+FFFD's place; once the
// page is resident it draws itself.
TEST(UIText, ReplacementOffPageZeroIsNotDrawnFromPageZero) {
    UI_TEST_REQUIRE_DEVICE();
    const char *source = "cooked/fonts/red_hat_mono/RedHatMono-SemiBold.jxa";
    std::vector<u8> index_copy;
    AssetSystemDesc adesc = {};
    AssetSystem *assets = asset_system_create(&adesc);
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++) {
        asset_register_embedded(assets, jx_builtin_assets[i].path, jx_builtin_assets[i].bytes,
                                (u32)jx_builtin_assets[i].size);
        if (strcmp(jx_builtin_assets[i].path, source) == 0)
            index_copy.assign(jx_builtin_assets[i].bytes, jx_builtin_assets[i].bytes + jx_builtin_assets[i].size);
    }
    ASSERT_FALSE(index_copy.empty());
    const UIFontBlobAsset *index = (const UIFontBlobAsset *)index_copy.data();
    MsdfGlyph *fffd = (MsdfGlyph *)ui_font_find_glyph(index, 0xFFFD);
    u32 count = 0;
    const MsdfGlyph *glyphs = ui_font_glyphs(index, &count), *far = nullptr;
    for (u32 i = 0; i < count && !far; i++)
        if (glyphs[i].resident && glyphs[i].page == 1) far = &glyphs[i];
    ASSERT_TRUE(fffd && far);
    fffd->page = 1;
    asset_register_embedded(assets, "cooked/fonts/test/moved_fffd.jxa", index_copy.data(), (u32)index_copy.size());

    UITestTarget t;
    UIInitDesc desc = {};
    desc.font_path = "fonts/test/moved_fffd.jxa";
    desc.font_cache_dir = "";
    t.make(96, 96, &desc, assets);
    const UITextDecl d = text_decl(64, {255, 255, 255, 255});
    char bytes[5] = {};
    encode_utf8(far->codepoint, bytes);
    // The layout reads the text when the frame ends, so it outlives the declaration.
    const std::string text = bytes;
    auto declare = [&] { declare_run("far", text, d, 16, 8); };
    auto ink = [&] {
        UITestImage img = t.read();
        u32 lit = 0;
        for (u32 i = 0; i < img.rgba.size(); i += 4) lit += img.rgba[i] > 128;
        return lit;
    };
    UIFontSlot *slot = nullptr;
    // Page 0 comes in for a run drawn from it.
    wait_until([&] { return slot && slot->pages_created && slot->pages[0].state == UI_FONT_PAGE_RESIDENT; },
               [&] {
                   asset_system_update(assets);
                   t.frame([&] { declare_run("near", "A", d, 16, 8); });
                   slot = ui_font_get(t.ui, UIFontHandle{});
               });
    ASSERT_TRUE(slot && slot->page_count == 2 && slot->pages[0].state == UI_FONT_PAGE_RESIDENT);
    t.frame(declare);
    EXPECT_NE(slot->pages[1].state, (u32)UI_FONT_PAGE_RESIDENT);
    EXPECT_EQ(ink(), 0u) << "U+FFFD's place sampled from page 0";
    wait_until([&] { return slot->pages[1].state == UI_FONT_PAGE_RESIDENT; },
               [&] {
                   asset_system_update(assets);
                   t.frame(declare);
               });
    t.frame(declare);
    EXPECT_GT(ink(), 100u);
    t.read().save("text_page_one_glyph");
    t.destroy();
}

// Glyph pages of a cooked font load as text first needs them: nothing is
// asked for before a run draws, a run's ink shows once its page is in, and a
// page no run drew from stays out.
TEST(UIText, ACookedRunDrawsItsInkOnceItsPageArrives) {
    UI_TEST_REQUIRE_DEVICE();
    AssetSystemDesc adesc = {};
    AssetSystem *assets = asset_system_create(&adesc);
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++)
        asset_register_embedded(assets, jx_builtin_assets[i].path, jx_builtin_assets[i].bytes,
                                (u32)jx_builtin_assets[i].size);
    UITestTarget t;
    UIInitDesc desc = {};
    desc.font_path = "fonts/red_hat_mono/RedHatMono-Regular.jxa";
    desc.font_cache_dir = "";
    t.make(160, 64, &desc, assets);
    UIFontSlot *slot = nullptr;
    wait_until([&] { return slot && slot->index; },
               [&] {
                   asset_system_update(assets);
                   t.frame(nullptr);
                   slot = ui_font_get(t.ui, UIFontHandle{});
               });
    ASSERT_TRUE(slot && slot->index);
    asset_system_update(assets);
    t.frame(nullptr);
    EXPECT_FALSE(slot->pages_created) << "no page is asked for before text draws";

    const UITextDecl d = text_decl(24, {255, 255, 255, 255});
    // ASCII is on page 0; a glyph of page 1 (names people type) twice.
    u32 count = 0;
    const MsdfGlyph *glyphs = ui_font_glyphs(slot->index, &count), *on_page_one = nullptr;
    for (u32 i = 0; i < count && !on_page_one; i++)
        if (glyphs[i].resident && glyphs[i].page == 1) on_page_one = &glyphs[i];
    ASSERT_NE(on_page_one, nullptr);
    char one[5] = {};
    encode_utf8(on_page_one->codepoint, one);
    const std::string near = "Tolvar", far = std::string(one) + one;
    // Lit pixels in the rows from y0 down.
    auto lit_in = [&](const UITestImage &img, u32 y0) {
        u32 lit = 0;
        for (u32 y = y0; y < img.height; y++)
            for (u32 x = 0; x < img.width; x++) lit += img.at(x, y)[0] > 128;
        return lit;
    };
    auto declare_near = [&] { declare_run("near", near, d, 4, 8); };
    t.frame(declare_near);
    EXPECT_EQ(lit_in(t.read(), 0), 0u) << "page 0 was not in yet";
    wait_until([&] { return lit_in(t.read(), 0) > 50; },
               [&] {
                   asset_system_update(assets);
                   t.frame(declare_near);
               });
    EXPECT_GT(lit_in(t.read(), 0), 50u);
    ASSERT_EQ(slot->page_count, 2u);
    EXPECT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_ABSENT) << "no run drew from page 1";

    auto declare_both = [&] {
        declare_run("near", near, d, 4, 8);
        declare_run("far", far, d, 4, 36);
    };
    wait_until([&] { return slot->pages[1].state == UI_FONT_PAGE_RESIDENT && lit_in(t.read(), 0) > 80; },
               [&] {
                   asset_system_update(assets);
                   t.frame(declare_both);
               });
    UITestImage img = t.read();
    EXPECT_GT(lit_in(img, 36), 20u) << "the page-1 run drew once its page arrived";
    img.save("text_cooked_pages_on_demand");
    t.destroy();
}

// Consecutive runs that draw alike share their draws; a run in another
// colour starts draws of its own; what shows is what each run alone draws.
TEST(UIText, ConsecutiveRunsThatDrawAlikeShareTheirDraws) {
    TEXT_FIXTURE(f, 320, 120);
    UITextDecl white = text_decl(16, {255, 255, 255, 255}), red = text_decl(16, {255, 0, 0, 255});
    // The layout reads the texts when the frame ends: they outlive it.
    const std::string texts[] = {"Alike one", "Alike two", "Alike three", "Unlike four"};
    auto declare = [&] {
        declare_run("one", texts[0], white, 4, 4);
        declare_run("two", texts[1], white, 4, 28);
        declare_run("three", texts[2], white, 4, 52);
        declare_run("four", texts[3], red, 4, 76);
    };
    f.settle(declare);
    f.t.frame(declare);
    EXPECT_EQ(gpu_frame_stats()->draw_calls, 2u) << "three white runs in one draw, the red one in another";
    UITestImage together = f.t.read();
    // Each run alone, with its own draws.
    UITestImage alone;
    alone.width = together.width;
    alone.height = together.height;
    alone.rgba.assign(together.rgba.size(), 0);
    const char *ids[] = {"one", "two", "three", "four"};
    for (u32 k = 0; k < 4; k++) {
        f.t.frame([&] {
            if (k == 0) declare_run("one", texts[0], white, 4, 4);
            if (k == 1) declare_run("two", texts[1], white, 4, 28);
            if (k == 2) declare_run("three", texts[2], white, 4, 52);
            if (k == 3) declare_run("four", texts[3], red, 4, 76);
        });
        UITestImage one = f.t.read();
        ASSERT_TRUE(flow_element_box(ui_id(ids[k])).found);
        // On black, runs that do not meet: the brighter of the two is the run's.
        for (size_t i = 0; i < one.rgba.size(); i++) alone.rgba[i] = std::max(alone.rgba[i], one.rgba[i]);
    }
    size_t differ = 0;
    for (size_t i = 0; i < together.rgba.size(); i++) differ += together.rgba[i] != alone.rgba[i];
    EXPECT_EQ(differ, 0u);
    together.save("text_runs_alike");
}

TEST(UIText, ARunLongerThanTheStagingListIsDrawnWhole) {
    // Wide enough for the whole run: glyphs off the target are not drawn.
    TEXT_FIXTURE(f, 4000, 64);
    // 1,500 glyphs in one command: flushed at the staging list's 1,024 and
    // again at the end, every glyph uploaded.
    std::string text(1500, 'l');
    UITextDecl d = text_decl(8, {255, 255, 255, 255});
    auto declare = [&] { declare_run("long", text, d, 0, 10); };
    f.settle(declare); // the glyph buffer grows past 1,024 between frames
    LogSince log;
    f.t.frame(declare);
    EXPECT_TRUE(log.has("ui glyph staging overflow, flushing batch"));
    EXPECT_EQ(f.t.ui->glyphs_this_frame, 1500u);
    EXPECT_EQ(f.t.ui->glyphs_dropped, 0u);
    // The first glyphs, from the first flush, are on the target.
    UITestImage img = f.t.read();
    u32 lit = 0;
    for (u32 y = 10; y < 30; y++)
        for (u32 x = 0; x < 40; x++) lit += img.at(x, y)[0] > 100;
    EXPECT_GT(lit, 20u);
}

// A line moved by whole pixels draws exactly its pixels moved, wherever it
// lands: across y = 64, 128, 256 and 512 and x = 256 and 512 (where the
// floats' spacing doubles), from whole and fractional origins. The glyph
// corners the rasteriser gets lie exactly that many pixels away.
TEST(UIText, ALineMovedByWholePixelsDrawsItsPixelsMoved) {
    TEXT_FIXTURE(f, 720, 560);
    UITextDecl d = text_decl(15, {236, 236, 242, 255});
    const std::string text = "Moved 0123 AVAWay fjq";
    const struct {
        f32 x, y;
        i32 dx, dy;
    } cases[] = {
        {20, 40, 0, 30},          {20.25f, 50.6f, 0, 17},   {33.7f, 117.3f, 0, 12}, {20, 250.5f, 0, -9},
        {20.125f, 500.8f, 0, 13}, {20.5f, 505.25f, 0, -40}, {240.4f, 300.45f, 27, 0}, {490.6f, 200.7f, 30, 5},
    };
    auto draw_at = [&](f32 x, f32 y, std::vector<UIGlyph> *glyphs) {
        auto declare = [&] { declare_run("moved", text, d, x, y); };
        f.settle(declare);
        f.t.frame(declare);
        glyphs->assign(f.t.ui->glyph_staging, f.t.ui->glyph_staging + f.t.ui->glyphs_this_frame);
        return f.t.read();
    };
    for (const auto &c : cases) {
        std::string where = std::to_string(c.x) + "," + std::to_string(c.y) + " by " + std::to_string(c.dx) + "," +
                            std::to_string(c.dy);
        std::vector<UIGlyph> before, after;
        UITestImage a = draw_at(c.x, c.y, &before);
        FlowElementBox box = flow_element_box(ui_id("moved"));
        ASSERT_TRUE(box.found);
        EXPECT_EQ(box.x, c.x) << where << ": the line is not where it was put";
        EXPECT_EQ(box.y, c.y) << where << ": the line is not where it was put";
        UITestImage b = draw_at(c.x + (f32)c.dx, c.y + (f32)c.dy, &after);
        ASSERT_GT(before.size(), 10u) << where;
        ASSERT_EQ(before.size(), after.size()) << where;
        for (size_t i = 0; i < before.size(); i++) {
            const f32 *p = before[i].rect, *q = after[i].rect;
            EXPECT_TRUE(q[0] - p[0] == (f32)c.dx && q[1] - p[1] == (f32)c.dy && q[2] == p[2] && q[3] == p[3])
                << where << ", glyph " << i << ": (" << p[0] << ", " << p[1] << ") moved to (" << q[0] << ", " << q[1]
                << ")";
        }
        u32 lit = 0, differ = 0;
        for (u32 y = 0; y < b.height; y++)
            for (u32 x = 0; x < b.width; x++) {
                i32 sx = (i32)x - c.dx, sy = (i32)y - c.dy;
                static const u8 black[4] = {0, 0, 0, 255};
                const u8 *want = sx >= 0 && sy >= 0 && sx < (i32)a.width && sy < (i32)a.height ? a.at((u32)sx, (u32)sy) : black;
                lit += b.at(x, y)[0] > 128;
                differ += memcmp(b.at(x, y), want, 4) != 0;
            }
        EXPECT_GT(lit, 50u) << where << ": the line was not drawn";
        EXPECT_EQ(differ, 0u) << where << ": pixels differ from the line's pixels moved";
        if (differ) {
            a.save("text_moved_from");
            b.save("text_moved_to");
        }
    }
}

TEST(UIText, CommandBoxesFollowScaleTranslationAndRotation) {
    struct Case {
        FlowTransform m;
        f32 box[4], rotated[4];
        const char *why;
    } cases[] = {
        {{1, 0, 0, 1, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}, "identity"},
        {{2, 0, 0, 3, 5, 7}, {25, 67, 60, 120}, {25, 67, 60, 120}, "scale and translation, no rotation"},
        {{0, 1, -1, 0, 0, 0}, {10, 20, 30, 40}, {-55, 5, 30, 40}, "a quarter turn moves the centre"},
    };
    for (const Case &c : cases) {
        FlowRenderCommand cmd = {};
        cmd.boundingBox = {10, 20, 30, 40};
        cmd.transform = c.m;
        f32 box[4], rotated[4];
        ui_command_box(&cmd, box);
        ui_command_box_rotated(&cmd, rotated);
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(box[i], c.box[i], 1e-4f) << c.why << " box " << i;
            EXPECT_NEAR(rotated[i], c.rotated[i], 1e-4f) << c.why << " rotated " << i;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define UI_TEXT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UI_TEXT_TEST_ASAN 1
#endif
#endif
#ifndef UI_TEXT_TEST_ASAN
#define UI_TEXT_TEST_ASAN 0
#endif

namespace {

u64 resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return (u64)resident * (u64)sysconf(_SC_PAGESIZE);
}

void set_text_gradient(UITextDecl *d, const UIGradient &g) {
    static_assert(sizeof(UIGradient) == sizeof d->effects + sizeof d->effect_word, "gradient block");
    memcpy(d->effects, &g, sizeof d->effects);
    memcpy(&d->effect_word, (const u8 *)&g + sizeof d->effects, sizeof d->effect_word);
}

} // namespace

// A gradient fill's stops land at the offsets their flag words carry: red
// at 0, green at 0.25, blue at 1 across a row of full blocks.
TEST(UIText, GradientFillStopsLandAtTheirOffsets) {
    TEXT_FIXTURE(f, 400, 80);
    if (!ui_font_find_glyph(f.index, 0x2588)) GTEST_SKIP() << "the test font has no full block";
    std::string text;
    for (int i = 0; i < 10; i++) text += "\xE2\x96\x88";
    UITextDecl d = text_decl(40, {255, 255, 255, 255});
    UIGradient g = {};
    g.kind = 1;
    f32 to_the_right = 90;
    memcpy(&g.param, &to_the_right, 4);
    g.stop_count = 3;
    const UIColor colors[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    const f32 offsets[3] = {0, 0.25f, 1};
    for (int i = 0; i < 3; i++) {
        g.stops[i].color = colors[i];
        memcpy(&g.stops[i].flags, &offsets[i], 4);
    }
    set_text_gradient(&d, g);
    f.settle([&] { declare_run("blocks", text, d, 10, 10); });
    UITestImage img = f.t.read();
    img.save("text_gradient_offsets");
    FlowElementBox b = flow_element_box(ui_id("blocks"));
    u32 y = (u32)(b.y + b.height * 0.5f), quarter = (u32)(b.x + b.width * 0.25f);
    EXPECT_PIXEL(img, quarter, y, 0, 255, 0, 24);
}

// Every text layer (fill, gradient fill, outline, narrow and wide shadows,
// the shadow atlas and a clip path) drawn again and again must not cost memory
// per frame. lavapipe specialises a fragment shader for the uniform values
// its branches read, on every draw, and keeps each copy: a branch on a uniform
// there grew the process by megabytes a frame.
TEST(UIText, RedrawingEveryTextLayerKeepsResidentMemoryFlat) {
    if (UI_TEXT_TEST_ASAN) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so resident memory grows";
    TEXT_FIXTURE(f, 480, 240);
    UITextDecl plain = text_decl(24, {255, 255, 255, 255});
    UITextDecl gradient = plain;
    UIGradient g = {};
    g.kind = 1;
    f32 to_the_right = 90;
    memcpy(&g.param, &to_the_right, 4);
    g.stop_count = 3;
    g.stops[0].color = {255, 0, 0, 255};
    g.stops[1].color = {0, 255, 0, 255};
    g.stops[2].color = {0, 0, 255, 255};
    set_text_gradient(&gradient, g);
    UITextDecl layered = plain;
    layered.outline = 3;
    layered.outline_color = {0, 0, 255, 255};
    layered.shadows[0] = {{0, 255, 0, 255}, 6, 6, 0};
    layered.shadows[1] = {{255, 0, 255, 255}, 0, 0, 30};
    const std::string runs[] = {"Gradient text", "Outline and shadows", "Clipped by a triangle"};
    auto declare = [&] {
        declare_run("gradient", runs[0], gradient, 10, 10);
        declare_run("layered", runs[1], layered, 10, 70);
        UIElementDecl tri = {};
        tri.id = ui_id("triangle");
        tri.floating.attach_to = 3;
        tri.floating.offset_x = 10;
        tri.floating.offset_y = 150;
        tri.clip_path.point_count = 3;
        tri.clip_path.points[0] = {1, 0, 0, 0};
        tri.clip_path.points[1] = {1, 1, 0, 0};
        tri.clip_path.points[2] = {0, 1, 0, 0};
        ui_test_element(tri, [&] { ui_declare_text(FlowString{0, (i32)runs[2].size(), runs[2].data()}, &layered); });
    };
    // Warm-up: glyphs generated and uploaded, buffers and pools at their size.
    for (int i = 0; i < 30; i++) {
        f.t.frame(declare);
        ui_fonts_tick(f.t.ui);
    }
    gpu_debug_wait_idle();
    u32 draws = f.t.ui->quad_draws;
    u64 before = resident_bytes();
    for (int i = 0; i < 40; i++) f.t.frame(declare);
    gpu_debug_wait_idle();
    i64 grown = (i64)resident_bytes() - (i64)before;
    EXPECT_GT(f.t.ui->quad_draws, draws) << "the frames drew text";
    // A few draws a frame each kept a shader of a megabyte or more; a flat
    // process moves by allocator noise.
    EXPECT_LT(grown, JX_MIB(32)) << "resident memory grew by " << grown / 1024 << " KiB over 40 frames";
}
