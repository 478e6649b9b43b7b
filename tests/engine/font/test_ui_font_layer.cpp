#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <fontconfig/fontconfig.h>

#include "engine/assets/assets.h"
#include "engine/font/font_runtime.h"
#include "engine/font/font_test_util.h"
#include "engine/font/ui_font_finder.h"
#include "engine/ui/ui_font_layer.h"
#include "engine/ui/ui_system.h"
#include "lib/lanes.h"
#include "os/os.h"
#include "os/os_fonts.h"
#include "support/test_util.h"

// A UISystem holding only what the font layer uses.
struct TestUI {
    UISystem *ui;
    explicit TestUI(AssetSystem *assets = nullptr, u32 capacity = 0) {
        ui = (UISystem *)calloc(1, sizeof(UISystem));
        ui->arena = ARENA_CREATE(JX_MIB(256), JX_KIB(64));
        ui->assets = assets;
        ui_fonts_init(ui, capacity);
        ui_families_init(ui, capacity);
        ui->fonts.cache_dir[0] = 0; // no disk cache
    }
    ~TestUI() {
        arena_destroy(ui->fonts.fonts_arena);
        arena_destroy(ui->fonts.families_arena);
        arena_destroy(ui->fonts.retire_arena);
        arena_destroy(ui->arena);
        free(ui);
    }
};

static UIFamilySlot family_of(std::vector<std::vector<u32>> styles) {
    UIFamilySlot f = {};
    for (auto &s : styles) {
        UIFontStyleEntry &e = f.styles[f.style_count++];
        e.weight = (u16)s[0];
        e.italic = (u8)s[1];
        e.width = (u8)s[2];
    }
    return f;
}

TEST(UIFontLayer, BestStylePrefersWidthThenSlantThenNearerThenLighterWeight) {
    // weight, italic, width
    UIFamilySlot f = family_of({{700, 0, 3}, {300, 1, 7}, {500, 1, 3}, {600, 0, 9}, {0, 0, 0}});
    struct {
        u32 style;
        int expected; // entry index, -1 none
        const char *why;
    } cases[] = {
        {ui_style_value(400, 1, 5), 4, "width 0 counts as 5 and beats widths 3 and 7"},
        {ui_style_value(400, 0, 5), 4, "weight 0 counts as 400"},
        {ui_style_value(400, 1, 8), 1, "widths 7 and 9 are one away: the italic one"},
        {ui_style_value(400, 0, 8), 3, "widths 7 and 9 are one away: the upright one"},
        {ui_style_value(400, 1, 2), 2, "width 3: the italic entry"},
        {ui_style_value(400, 0, 2), 0, "width 3: the upright entry"},
    };
    for (auto &c : cases) {
        const UIFontStyleEntry *e = ui_family_best_style(&f, c.style);
        EXPECT_EQ(e ? (int)(e - f.styles) : -1, c.expected) << c.why;
    }
    // Widths 3 and 7 asked for 5: both at distance 2; italic first, then the
    // nearer weight, then the lighter.
    UIFamilySlot g = family_of({{700, 0, 3}, {300, 1, 7}, {500, 1, 3}, {400, 1, 7}});
    EXPECT_EQ(ui_family_best_style(&g, ui_style_value(450, 1, 5)) - g.styles, 3);
    EXPECT_EQ(ui_family_best_style(&g, ui_style_value(350, 1, 5)) - g.styles, 1);
    EXPECT_EQ(ui_family_best_style(&g, ui_style_value(800, 0, 5)) - g.styles, 0);
    UIFamilySlot empty = {};
    EXPECT_EQ(ui_family_best_style(&empty, UI_STYLE_DEFAULT), nullptr);
}

// Tests that open installed fonts give fontconfig's caches back afterwards,
// so the leak checker sees only what the font layer keeps; a fallback
// request may still be opening a font on its own thread, inside fontconfig.
class UIFontLayerOs : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return ui_font_finders_idle(); }, [] { os_sleep_precise(1000); }));
        FcFini();
    }
};

static void on_lane0(const std::function<void()> &body) {
    test_run_lanes(1, [&](u32) { body(); });
}

TEST_F(UIFontLayerOs, OsFamilyRoundsWeightsAndKeepsSixteenStyles) {
    on_lane0([] {
        TestUI t;
        UIFamilyHandle fam = ui_family_create_os(t.ui, "DejaVu Sans", nullptr);
        UIFontHandle regular = ui_family_font(t.ui, fam, ui_style_value(400, 0, 0));
        if (!regular.id) GTEST_SKIP() << "DejaVu Sans is not installed";
        UIFamilySlot *f = (UIFamilySlot *)handle_array_get(&t.ui->fonts.families, fam.id);
        EXPECT_STREQ(f->name, "DejaVu Sans");
        EXPECT_TRUE(ui_family_is_ready(t.ui, fam, UI_STYLE_DEFAULT));
        EXPECT_TRUE(ui_font_is_ready(t.ui, regular));
        EXPECT_NE(ui_font_get(t.ui, regular)->tag, 0u);
        struct {
            u32 asked, weight;
        } cases[] = {{449, 400}, {451, 500}, {0, 400}, {1500, 900}, {450, 500}, {40, 100}};
        for (auto &c : cases) {
            UIFontStyleEntry *e = ui_family_pick_style(t.ui, f, ui_style_value(c.asked, 0, 0));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->weight, c.weight) << c.asked;
        }
        EXPECT_EQ(ui_family_font(t.ui, fam, ui_style_value(400, 0, 5)), regular); // width 0 is 5
        // Fill the sixteen entries, then one more.
        for (u32 w = 100; w <= 900 && f->style_count < UI_FAMILY_STYLES_MAX; w += 100) {
            ui_family_pick_style(t.ui, f, ui_style_value(w, 0, 5));
            if (f->style_count < UI_FAMILY_STYLES_MAX) ui_family_pick_style(t.ui, f, ui_style_value(w, 1, 5));
        }
        EXPECT_EQ(f->style_count, UI_FAMILY_STYLES_MAX);
        int full_before = count_in_log("ui_family_resolve: os-backed family style cache full");
        EXPECT_EQ(ui_family_pick_style(t.ui, f, ui_style_value(400, 0, 3)), nullptr);
        EXPECT_EQ(count_in_log("ui_family_resolve: os-backed family style cache full"), full_before + 1);
    });
}

TEST_F(UIFontLayerOs, DefaultFontIsTheSystemUIFontBuiltAtRunTime) {
    on_lane0([] {
        TestUI t;
        UIFontHandle h = ui_fonts_load_default(t.ui, nullptr);
        if (!h.id) GTEST_SKIP() << "no system UI font";
        UIFontSlot *slot = ui_font_get(t.ui, h);
        EXPECT_NE(slot->runtime, nullptr);
        EXPECT_NE(slot->tag, 0u);
        EXPECT_EQ(ui_font_get(t.ui, {}), slot);
        EXPECT_TRUE(ui_font_is_ready(t.ui, h));
    });
}

TEST_F(UIFontLayerOs, UiCreateSetsTheLayerUp) {
    on_lane0([] {
        UIInitDesc desc = {};
        desc.font_cache_dir = "";
        desc.font_capacity = 4;
        AssetSystemDesc asset_desc = {};
        UISystem *ui = ui_create(&desc, asset_system_create(&asset_desc));
        ASSERT_NE(ui, nullptr);
        EXPECT_EQ(ui->fonts.fonts.max_capacity, 4u);
        EXPECT_EQ(ui->fonts.families.max_capacity, 4u);
        EXPECT_EQ(ui->fonts.cache_dir[0], 0);
        if (ui->fonts.fonts.count == 0) GTEST_SKIP() << "no system UI font";
        EXPECT_NE(ui_font_get(ui, {})->runtime, nullptr); // the system UI font, built at run time
    });
}

TEST_F(UIFontLayerOs, FallbackOpensTheSystemFontOnceForAMissingCodePoint) {
    on_lane0([] {
        TestUI t;
        // A family whose only font is a runtime font of DejaVu Sans Mono.
        std::string mono = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
        if (mono.empty()) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
        UIFontHandle font = ui_load_font_runtime(t.ui, (const u8 *)mono.data(), (u32)mono.size(), nullptr, 1);
        ASSERT_NE(font.id, 0u);
        UIFamilySlot record = {};
        strcpy(record.name, "mono");
        record.style_count = 1;
        record.styles[0].weight = 400;
        record.styles[0].font = font;
        UIFamilyHandle fam = {handle_array_insert(&t.ui->fonts.families, &record)};
        UIResolvedFont r = {};
        r.family_handle = fam;
        r.family = (UIFamilySlot *)handle_array_get(&t.ui->fonts.families, fam.id);
        r.style = &r.family->styles[0];
        r.font = ui_font_get(t.ui, font);
        u32 slot = 0;
        u32 missing = 0x2000;
        while (ui_font_find_glyph(r.font->index, missing)) missing++;
        // The system UI font is opened off the frame: the search waits for
        // it, and the frame's start takes it in.
        const MsdfGlyph *g = nullptr;
        for (u64 start = os_now_ns(); r.style->fallback_count == 0 && os_now_ns() - start < 60000000000ull;) {
            g = ui_font_fallback_open(t.ui, &r, missing, &slot);
            ui_font_fallback_collect(t.ui);
            if (t.ui->fonts.os_system_unavailable) break;
        }
        if (r.style->fallback_count == 0) GTEST_SKIP() << "no system UI font";
        EXPECT_EQ(r.style->next_candidate, 1);
        char hex[16];
        snprintf(hex, sizeof hex, "%x", missing);
        EXPECT_EQ(count_in_log(std::string("ui font fallback: mono opened fallback 1 (candidate 0) for U+") + hex), 1);
        if (g) {
            EXPECT_NE(slot, handle_slot(font.id));
        }
        // The candidate is opened once; later misses look only in the list.
        u32 fonts_before = t.ui->fonts.fonts.count;
        ui_font_fallback_open(t.ui, &r, 0x10FFFD, &slot);
        EXPECT_EQ(t.ui->fonts.fonts.count, fonts_before);
        EXPECT_EQ(r.style->fallback_count, 1u);
    });
}

// Lane 0 may open a font (a fallback found while it lays out the frame) as
// soon as its tick returns, while another lane is still in its tick: the
// lanes must still tick the same runtimes, or one of them arrives at one
// barrier more and the next frame's barriers pair up wrongly for good. Lane 1
// starts its tick only once lane 0 waits at a barrier: the tick's own, or,
// were lane 0 let through its tick alone, the one after the new font.
TEST(UIFontLayer, LanesTickTheSameRuntimesWhenLaneZeroOpensAFontDuringTheirTick) {
    std::string mono = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    if (mono.empty()) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    TestUI *t = nullptr;
    std::atomic<u32> lane1_done{0};
    bool lane1_ahead = false;
    test_run_lanes(2, [&](u32 lane) {
        LaneBarrier *group = tctx_current()->group;
        auto waiting_alone = [group] { return std::atomic_ref<u32>(group->arrive).load() == 1; };
        if (lane == 0) t = new TestUI;
        lane_sync();
        if (lane == 0) {
            ui_fonts_tick(t->ui);
            UIFontHandle opened = ui_load_font_runtime(t->ui, (const u8 *)mono.data(), (u32)mono.size(), nullptr, 3);
            EXPECT_NE(opened.id, 0u);
            lane_sync();
            // Lane 1 either finishes or waits at a barrier lane 0 never comes to.
            EXPECT_TRUE(wait_until([&] { return lane1_done.load() || waiting_alone(); }, [] { os_sleep_precise(200); }));
            lane1_ahead = !lane1_done.load();
            if (lane1_ahead) lane_barrier_release_all(group);
            EXPECT_TRUE(wait_until([&] { return lane1_done.load() != 0; }, [] { os_sleep_precise(200); }));
            delete t;
            return;
        }
        EXPECT_TRUE(wait_until(waiting_alone, [] { os_sleep_precise(200); }));
        ui_fonts_tick(t->ui);
        lane_sync();
        lane1_done.store(1);
    });
    EXPECT_FALSE(lane1_ahead) << "lane 1 ticked the font lane 0 opened after its own tick";
}

// A style already holding 8 fallback fonts opens no further candidate and
// says so once; a font is known by its handle or by its file's identity.
TEST_F(UIFontLayerOs, AStyleKeepsEightFallbackFontsAndKnowsThemByHandleOrIdentity) {
    on_lane0([] {
        TestUI t;
        std::string mono = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
        if (mono.empty()) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
        UIFontHandle font = ui_load_font_runtime(t.ui, (const u8 *)mono.data(), (u32)mono.size(), nullptr, 77);
        ASSERT_NE(font.id, 0u);
        ui_font_get(t.ui, font)->tag = 77;
        UIFamilySlot record = {};
        strcpy(record.name, "full");
        record.style_count = 1;
        record.styles[0].font = font;
        record.styles[0].fallback_count = UI_FONT_FALLBACKS_MAX;
        for (u32 i = 0; i < UI_FONT_FALLBACKS_MAX; i++) record.styles[0].fallbacks[i] = {font, (u8)i};
        UIFamilyHandle fam = {handle_array_insert(&t.ui->fonts.families, &record)};
        UIResolvedFont r = {};
        r.family_handle = fam;
        r.family = (UIFamilySlot *)handle_array_get(&t.ui->fonts.families, fam.id);
        r.style = &r.family->styles[0];
        r.font = ui_font_get(t.ui, font);

        EXPECT_TRUE(ui_font_known(t.ui, r.style, font, 0));
        EXPECT_TRUE(ui_font_known(t.ui, r.style, {}, 77)) << "the same file under another handle";
        EXPECT_FALSE(ui_font_known(t.ui, r.style, {}, 78));
        EXPECT_FALSE(ui_font_known(t.ui, r.style, {}, 0));

        u32 fonts_before = t.ui->fonts.fonts.count;
        u32 slot = 0;
        // What the style cannot look for further shows as the replacement
        // character of its own font, never as a gap.
        const MsdfGlyph *replacement = ui_font_find_glyph(r.font->index, 0xFFFD);
        ASSERT_NE(replacement, nullptr);
        for (int i = 0; i < 3; i++) EXPECT_EQ(ui_font_fallback_open(t.ui, &r, 0x10FFFD, &slot), replacement);
        EXPECT_EQ(count_in_log("ui font fallback: full keeps 8 fallback fonts at most; the rest of its order is not opened"), 1);
        EXPECT_EQ(t.ui->fonts.fonts.count, fonts_before) << "no candidate was opened";
        EXPECT_EQ(r.style->fallback_count, UI_FONT_FALLBACKS_MAX);

        // The family itself is never its own candidate.
        UIResolvedFont own = r;
        own.family_handle = ui_os_system_family(t.ui);
        UIFontHandle out;
        EXPECT_EQ(ui_font_fallback_candidate(t.ui, &own, 0, &out), UI_FALLBACK_SKIP);
        EXPECT_EQ(ui_font_fallback_candidate(t.ui, &r, 1, &out), UI_FALLBACK_SKIP) << "past the order";
    });
}

// A character another style already found a font for draws in every style
// at once: the bold title shows what the regular field shows, with no blank
// frames while its own style would look the character up again.
TEST_F(UIFontLayerOs, AFallbackFontOneStyleOpenedServesEveryStyleAtOnce) {
    on_lane0([] {
        TestUI t;
        std::string mono = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
        std::string sans = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        if (mono.empty() || sans.empty()) GTEST_SKIP() << "DejaVu Sans and DejaVu Sans Mono are not installed";
        UIFontHandle own = ui_load_font_runtime(t.ui, (const u8 *)mono.data(), (u32)mono.size(), nullptr, 31);
        UIFontHandle found = ui_load_font_runtime(t.ui, (const u8 *)sans.data(), (u32)sans.size(), nullptr, 32);
        ASSERT_NE(own.id, 0u);
        ASSERT_NE(found.id, 0u);
        ui_font_get(t.ui, found)->tag = 32;
        // A character the family's own font lacks and the fallback has.
        u32 missing = 0x2000;
        while (ui_font_find_glyph(ui_font_get(t.ui, own)->index, missing) ||
               !ui_font_find_glyph(ui_font_get(t.ui, found)->index, missing))
            ASSERT_LT(++missing, 0x10000u);

        // The regular style found it; the bold one has not looked yet. Its
        // own candidate is still to come, or it is past its fixed order.
        for (u8 next_candidate : {(u8)1, (u8)0}) {
            UIFamilySlot record = {};
            strcpy(record.name, "shared");
            record.style_count = 2;
            record.styles[0].weight = 400;
            record.styles[0].font = own;
            record.styles[0].fallback_count = 1;
            record.styles[0].fallbacks[0] = {found, 1};
            record.styles[1].weight = 700;
            record.styles[1].font = own;
            record.styles[1].next_candidate = next_candidate;
            UIFamilyHandle fam = {handle_array_insert(&t.ui->fonts.families, &record)};
            UIResolvedFont bold = {};
            bold.family_handle = fam;
            bold.family = (UIFamilySlot *)handle_array_get(&t.ui->fonts.families, fam.id);
            bold.style = &bold.family->styles[1];
            bold.font = ui_font_get(t.ui, own);
            u32 slot = 0;
            const MsdfGlyph *g = ui_font_fallback_open(t.ui, &bold, missing, &slot);
            EXPECT_EQ(g, ui_font_find_glyph(ui_font_get(t.ui, found)->index, missing)) << (int)next_candidate;
            EXPECT_EQ(slot, handle_slot(found.id)) << (int)next_candidate;
            // Past its fixed order the style keeps the font and asks the
            // system for nothing.
            if (next_candidate == 1) {
                EXPECT_EQ(bold.style->fallback_count, 1u);
                EXPECT_TRUE(ui_font_finders_idle());
            }
            handle_array_remove(&t.ui->fonts.families, fam.id);
        }
    });
}

// ---- cooked fonts through the asset system ----

static std::vector<u8> finish_blob(BlobBuilder &b, void *root, const char *type) {
    u32 size = blob_builder_size(&b);
    blob_asset_header_fill((BlobAssetHeader *)root, size, reflect_typehash(type));
    std::vector<u8> out(size, 0);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    return out;
}

static std::vector<u8> cooked_index(const std::vector<std::string> &pages, u32 side) {
    TestArena mem;
    BlobBuilder b;
    blob_builder_begin(&b, mem.arena, 0);
    auto *root = (UIFontBlobAsset *)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8);
    root->atlas = {4, 0, 32, (f32)side, (f32)side};
    root->metrics = {1, 1.2f, 0.9f, -0.3f, {0, 0}};
    auto *g = (MsdfGlyph *)blob_builder_array(&b, &root->glyphs, 2, 52, 4, reflect_typehash("MsdfGlyph"));
    g[0].codepoint = 'A';
    g[1].codepoint = 0xFFFD;
    auto *paths = (StringBlob *)blob_builder_array(&b, &root->page_paths, (u32)pages.size(), 8, 4,
                                                   reflect_typehash("StringBlob"));
    for (size_t i = 0; i < pages.size(); i++) blob_builder_string(&b, &paths[i], pages[i].c_str(), (u32)pages[i].size());
    return finish_blob(b, root, "UIFontBlobAsset");
}

static std::vector<u8> cooked_page(u32 index, u32 side) {
    TestArena mem;
    BlobBuilder b;
    blob_builder_begin(&b, mem.arena, 0);
    auto *root = (UIFontPageBlobAsset *)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 8);
    root->page_index = index;
    root->width = side;
    root->height = side;
    blob_builder_array(&b, &root->pixels, side * side * 4, 1, 16, reflect_typehash("u8"));
    return finish_blob(b, root, "UIFontPageBlobAsset");
}

static std::vector<u8> cooked_family(const char *name, const std::vector<std::pair<u32, std::string>> &styles) {
    TestArena mem;
    BlobBuilder b;
    blob_builder_begin(&b, mem.arena, 0);
    u8 *root = (u8 *)blob_builder_alloc(&b, 80, 8);
    blob_builder_string(&b, (StringBlob *)(root + 56), name, (u32)strlen(name));
    u8 *entries = (u8 *)blob_builder_array(&b, (BlobPtr *)(root + 64), (u32)styles.size(), 28, 4,
                                           reflect_typehash("FontStyleEntry"));
    for (size_t i = 0; i < styles.size(); i++) {
        u16 weight = (u16)styles[i].first;
        memcpy(entries + i * 28, &weight, 2);
        // The reference at offset 4 is not 8-aligned: written field by field.
        blob_builder_string(&b, (StringBlob *)(entries + i * 28 + 4), styles[i].second.c_str(),
                            (u32)styles[i].second.size());
        u32 type_size = 192, typehash = reflect_typehash("UIFontBlobAsset");
        memcpy(entries + i * 28 + 12, &type_size, 4);
        memcpy(entries + i * 28 + 16, &typehash, 4);
    }
    return finish_blob(b, root, "UIFontFamilyBlobAsset");
}

// A UI over an asset system with embedded files, driven frame by frame on
// one lane: asset update, frame number, page update.
struct CookedRig {
    std::vector<std::vector<u8>> files;
    std::vector<std::string> names;
    AssetSystem *assets = nullptr;
    TestUI *t = nullptr;
    // Built-in files live under "cooked/", family sources (".jxt") as ".jxa".
    void add(AssetSystem *s, std::string path, std::vector<u8> bytes) {
        files.push_back(std::move(bytes));
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".jxt") == 0) path.replace(path.size() - 4, 4, ".jxa");
        names.push_back("cooked/" + path);
        asset_register_embedded(s, names.back().c_str(), files.back().data(), (u32)files.back().size());
    }
    void frames(u32 n) {
        for (u32 i = 0; i < n; i++) {
            asset_system_update(assets);
            ui_fonts_tick(t->ui);
            t->ui->frame++;
            ui_font_pages_update(t->ui);
        }
    }
};

// A cooked font is ready with its index: its glyph pages load only when text
// asks for them, page 0 included.
TEST(UIFontLayer, CookedFontsAreReadyWithTheirIndexAndLoadOnlyWantedPages) {
    on_lane0([] {
        CookedRig rig;
        rig.files.reserve(16);
        rig.names.reserve(16);
        AssetSystemDesc desc = {};
        rig.assets = asset_system_create(&desc);
        rig.add(rig.assets, "fonts/a.jxa", cooked_index({"fonts/a.p000.jxa", "fonts/a.p001.jxa"}, 16));
        rig.add(rig.assets, "fonts/a.p000.jxa", cooked_page(0, 16));
        rig.add(rig.assets, "fonts/a.p001.jxa", cooked_page(1, 16));
        rig.add(rig.assets, "fonts/b.jxa", cooked_index({"fonts/b.p000.jxa"}, 16));
        rig.add(rig.assets, "fonts/b.p000.jxa", cooked_page(0, 16));
        rig.add(rig.assets, "fonts/fam.jxt", cooked_family("Family", {{400, "fonts/a.jxa"}, {700, "fonts/b.jxa"}}));
        TestUI t(rig.assets);
        rig.t = &t;
        UISystem *ui = t.ui;

        UIFontHandle a = ui_load_font(ui, "fonts/a.jxa");
        std::string same = "fonts/a.jxa";
        EXPECT_EQ(ui_load_font(ui, same.c_str()), a);
        UIFamilyHandle fam = ui_load_family(ui, "fonts/fam.jxt");
        ui_push_fallback_font(ui, fam, UI_STYLE_DEFAULT);
        EXPECT_FALSE(ui_font_is_ready(ui, a));
        EXPECT_FALSE(ui_family_is_ready(ui, fam, UI_STYLE_DEFAULT));
        rig.frames(4);
        EXPECT_TRUE(ui_font_is_ready(ui, a));
        EXPECT_TRUE(ui_family_is_ready(ui, fam, UI_STYLE_DEFAULT));
        // The bold style's index came with the family: its slot, made on
        // first use, is ready at once.
        EXPECT_TRUE(ui_family_is_ready(ui, fam, ui_style_value(700, 0, 5)));
        UIFamilySlot *f = (UIFamilySlot *)handle_array_get(&ui->fonts.families, fam.id);
        EXPECT_STREQ(f->name, "Family");
        // The family's 400 style shares the slot loaded by path.
        EXPECT_EQ(ui_family_font(ui, fam, UI_STYLE_DEFAULT), a);
        // The default font is the family's default style; handle 0 means it.
        EXPECT_EQ(ui_font_get(ui, {}), ui_font_get(ui, a));
        UIResolvedFont r = ui_font_resolve(ui, (UIFontId)(0x8000 | 63 << 9 | 7));
        EXPECT_EQ(r.family, f);
        ASSERT_NE(r.style, nullptr);
        EXPECT_EQ(r.style->weight, 700);
        // No text drew from any font: no page was asked for, and nothing is
        // left to do.
        UIFontSlot *slot = ui_font_get(ui, a);
        UIFontSlot *bold = ui_font_get(ui, ui_family_font(ui, fam, ui_style_value(700, 0, 5)));
        rig.frames(2);
        EXPECT_FALSE(slot->pages_created);
        EXPECT_FALSE(bold->pages_created);
        EXPECT_TRUE(ui_fonts_idle(ui));
        // Page 0, once text wants it, comes alone and stays (pinned, outside
        // the budget); page 1 waits until text wants it too.
        ui_font_init_pages(ui, slot);
        ASSERT_EQ(slot->page_count, 2u);
        slot->pages[0].state = UI_FONT_PAGE_WANTED;
        EXPECT_FALSE(ui_fonts_idle(ui));
        rig.frames(3);
        EXPECT_EQ(slot->pages[0].state, UI_FONT_PAGE_RESIDENT);
        EXPECT_EQ(slot->pages[0].pinned, 1u);
        EXPECT_EQ(slot->pages[1].state, UI_FONT_PAGE_ABSENT);
        EXPECT_FALSE(bold->pages_created);
        EXPECT_EQ(ui->fonts.page_bytes, 0u); // pinned pages are not counted
        slot->pages[1].state = UI_FONT_PAGE_WANTED;
        rig.frames(3);
        EXPECT_EQ(slot->pages[1].state, UI_FONT_PAGE_RESIDENT);
        EXPECT_EQ(ui->fonts.page_bytes, 16u * 16 * 4);
        ui_fonts_tick(nullptr);
    });
}

TEST(UIFontLayer, TrimRetiresTheOldestUnusedPageAndDestroysItThreeFramesLater) {
    on_lane0([] {
        TestUI t;
        UISystem *ui = t.ui;
        TestArena mem;
        // A cooked font with four resident pages of 16 x 16, built by hand.
        std::vector<u8> index = cooked_index({"p0", "p1", "p2", "p3"}, 16);
        UIFontSlot record = {};
        record.index = (UIFontBlobAsset *)index.data();
        UIFontSlot *slot = ui_font_get(ui, {handle_array_insert(&ui->fonts.fonts, &record)});
        ui_font_init_pages(ui, slot);
        ui->frame = 10;
        u32 last_used[4] = {10, 5, 6, 7};
        for (u32 p = 0; p < 4; p++) {
            slot->pages[p].state = UI_FONT_PAGE_RESIDENT;
            slot->pages[p].last_used = last_used[p];
        }
        ui->fonts.page_bytes = 3 * 1024;
        ui->fonts.page_budget = 2 * 1024; // one page over
        ui_font_pages_trim(ui);
        EXPECT_EQ(slot->pages[1].state, UI_FONT_PAGE_ABSENT); // the oldest
        EXPECT_EQ(slot->pages[2].state, UI_FONT_PAGE_RESIDENT);
        EXPECT_EQ(ui->fonts.page_bytes, 2u * 1024);
        ASSERT_EQ(ui->fonts.retire_count, 1u);
        EXPECT_EQ(ui->fonts.retire[0].destroy_frame, 13u);
        // Over budget again, but the rest were used within three frames.
        ui->fonts.page_budget = 1;
        slot->pages[2].last_used = 7;
        slot->pages[3].last_used = 8;
        ui_font_pages_trim(ui);
        EXPECT_EQ(slot->pages[2].state, UI_FONT_PAGE_RESIDENT);
        EXPECT_EQ(slot->pages[3].state, UI_FONT_PAGE_RESIDENT);
        EXPECT_EQ(ui->fonts.retire_count, 1u);
        ui->fonts.page_budget = 0;
        for (u32 f = 11; f <= 13; f++) {
            ui->frame = f;
            ui_font_pages_update(ui);
            EXPECT_EQ(ui->fonts.retire_count, f < 13 ? 1u : 0u) << f;
        }
    });
}

TEST(UIFontLayer, DefaultFontIsSlotZeroUntilTheDefaultStyleHasOne) {
    on_lane0([] {
        TestUI t;
        std::string bytes = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        if (bytes.empty()) GTEST_SKIP() << "DejaVu Sans is not installed";
        EXPECT_EQ(ui_font_get(t.ui, {}), nullptr);
        UIFontHandle h = ui_load_font_runtime(t.ui, (const u8 *)bytes.data(), (u32)bytes.size(), nullptr, 7);
        EXPECT_EQ(ui_font_get(t.ui, {}), ui_font_get(t.ui, h));
        EXPECT_TRUE(ui_font_is_ready(t.ui, h));
        UIResolvedFont r = ui_font_resolve(t.ui, 0);
        EXPECT_EQ(r.font, ui_font_get(t.ui, h));
        EXPECT_EQ(ui_load_font_runtime(t.ui, (const u8 *)"nope", 4, nullptr, 1).id, 0u);
        EXPECT_EQ(count_in_log("ui_load_font_runtime: failed to parse font"), 1);
    });
}

static void load_font_without_assets(void *) {
    on_lane0([] {
        TestUI t;
        ui_load_font(t.ui, "icons/studio.jxa");
    });
}

static void load_family_without_assets(void *) {
    on_lane0([] {
        TestUI t;
        ui_load_family(t.ui, "fonts/kallisto/kallisto.jxt");
    });
}

TEST(UIFontLayer, CookedFontsNeedAnAssetSystem) {
    struct {
        void (*fn)(void *);
        const char *message;
    } cases[] = {
        {load_font_without_assets, "ui_load_font: pass an AssetSystem to ui_create to load cooked fonts"},
        {load_family_without_assets, "ui_load_family: pass an AssetSystem to ui_create to load families"},
    };
    for (auto &c : cases) {
        std::string err;
        int code = run_in_child(c.fn, nullptr, &err);
        EXPECT_NE(code, 0) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}
