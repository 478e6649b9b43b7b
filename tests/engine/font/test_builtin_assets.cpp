/*
 * Checks the files built into the program, both as raw embedded bytes and as assets loaded through
 * the asset system. expected_paths gives the full ordered list, which the embedded table must
 * match position by position. BuiltinRig registers that table in a new asset system, requests
 * assets by name and runs updates, so a test can then read the loaded records through the handles.
 * The shaping and page tests do without the rig: they read the cooked font index straight from the
 * embedded bytes, and the shaping test compares it with the source font file through stb_truetype.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "builtin_assets.h"
#include "engine/assets/assets.h"
#include "engine/font/font_index.h"
#include "engine/font/font_test_util.h"
#include "lib/ktx.h"
#include "support/test_util.h"

#include <stb/stb_truetype.h>

// The order counts, because the table is compared entry by entry: 13 files for Red Hat Mono, 4 for
// Kallisto, 2 for the studio icons, 2 for the backdrop, 4 for lockup and logo, 18 for the nine
// tool logos and 7 application icons, 50 in all. A newly embedded file needs its place here as
// well.
static std::vector<std::string> expected_paths() {
    std::vector<std::string> p = {"cooked/fonts/red_hat_mono/red_hat_mono.jxa"};
    for (const char *w : {"Regular", "Medium", "SemiBold", "Bold"})
        for (const char *suffix : {".jxa", ".page000.jxa", ".page001.jxa"})
            p.push_back(std::string("cooked/fonts/red_hat_mono/RedHatMono-") + w + suffix);
    p.push_back("cooked/fonts/kallisto/kallisto.jxa");
    for (const char *suffix : {".jxa", ".page000.jxa", ".page001.jxa"})
        p.push_back(std::string("cooked/fonts/kallisto/Kallisto-Medium") + suffix);
    p.push_back("cooked/icons/studio.jxa");
    p.push_back("cooked/icons/studio.page000.jxa");
    p.push_back("cooked/tolvar_backdrop.jxa");
    p.push_back("cooked/tolvar_backdrop_bc1.ktx");
    for (const char *name : {"tolvar_lockup", "tolvar_logo"}) {
        p.push_back(std::string("cooked/") + name + ".jxa");
        p.push_back(std::string("cooked/") + name + "_bc3.ktx");
    }
    for (const char *tool : {"vscode", "cursor", "sublime", "zed", "neovim", "claude", "codex", "opencode", "gemini"}) {
        p.push_back(std::string("cooked/tool_logos/") + tool + ".jxa");
        p.push_back(std::string("cooked/tool_logos/") + tool + "_bc3.ktx");
    }
    for (const char *side : {"16", "24", "32", "48", "64", "128", "256"})
        p.push_back(std::string("cooked/app_icons/hicolor/") + side + "x" + side + "/apps/tolvar-studio.png");
    return p;
}

TEST(BuiltinAssets, FiftyFilesInTheirOrder) {
    std::vector<std::string> expected = expected_paths();
    // Stops the test on a mismatch, since the loop below indexes expected by the table's own
    // count.
    ASSERT_EQ(expected.size(), (size_t)BUILTIN_ASSET_COUNT);
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++) {
        EXPECT_EQ(jx_builtin_assets[i].path, expected[i]) << i;
        // The bytes are used in place: the font tests below cast them to UIFontBlobAsset without
        // copying, so they must be aligned for the structures inside.
        EXPECT_EQ((uintptr_t)jx_builtin_assets[i].bytes % 64, 0u) << expected[i];
        bool page = expected[i].find(".page0") != std::string::npos;
        // This also matches the app_icons files, which does no harm because the flag is read only
        // for page files.
        bool icons = expected[i].find("icons") != std::string::npos;
        if (page) {
            // Four bytes per texel plus 88 further bytes: 512 x 512 x 4 + 88 = 1048664 for the
            // icon page, 1024 x 1024 x 4 + 88 = 4194392 for a text font page.
            EXPECT_EQ(jx_builtin_assets[i].size, icons ? 1048664u : 4194392u) << expected[i];
        }
    }
}

// Every built-in file registered, as the hub does, and requested as the hub
// names it; all become ready as their kinds.
struct BuiltinRig {
    AssetSystem *assets = nullptr;
    // Handles are in request order, so handles[i] belongs to requests[i].
    std::vector<AssetHandle> handles;
    void load(const std::vector<std::pair<const char *, const char *>> &requests) {
        test_run_lanes(1, [&](u32) {
            AssetSystemDesc desc = {};
            assets = asset_system_create(&desc);
            // The whole table is registered before the first request, so files that a requested
            // asset refers to are known by then too.
            for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++)
                asset_register_embedded(assets, jx_builtin_assets[i].path, jx_builtin_assets[i].bytes,
                                        (u32)jx_builtin_assets[i].size);
            for (auto &r : requests) {
                AssetRequest req = {r.first, nullptr, r.second, nullptr};
                handles.push_back(asset_request(assets, &req));
            }
            // Loading advances through updates. These eight must be enough for everything
            // requested, including fonts that a family pulls in, because nothing updates the
            // system afterwards.
            for (int u = 0; u < 8; u++) asset_system_update(assets);
        });
    }
};

TEST(BuiltinAssets, EveryFileLoadsAsItsKind) {
    // The checks below use fixed positions in this list: 0 and 1 are the families, 2 the icon
    // font, 3 the backdrop, 4 the lockup, 5 the logo, then 6 to 14 the tool logos and 15 to 25 the
    // glyph pages. Insert an entry and those numbers must move with it.
    std::vector<std::pair<const char *, const char *>> requests = {
        {"fonts/red_hat_mono/red_hat_mono.jxt", "UIFontFamilyBlobAsset"},
        {"fonts/kallisto/kallisto.jxt", "UIFontFamilyBlobAsset"},
        {"icons/studio.jxa", "UIFontBlobAsset"},
        {"tolvar_backdrop.png", "TextureBlobAsset"},
        {"tolvar_lockup.png", "TextureBlobAsset"},
        {"tolvar_logo.png", "TextureBlobAsset"},
    };
    // The names are all collected before c_str() is taken, because a growing vector moves its
    // strings and would leave the requests with dangling pointers. The pages below follow the same
    // order.
    std::vector<std::string> names;
    for (const char *tool : {"vscode", "cursor", "sublime", "zed", "neovim", "claude", "codex", "opencode", "gemini"})
        names.push_back(std::string("tool_logos/") + tool + ".png");
    for (auto &n : names) requests.push_back({n.c_str(), "TextureBlobAsset"});
    // Every glyph page by its path in its index.
    std::vector<std::string> pages;
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++) {
        std::string p = jx_builtin_assets[i].path;
        if (p.find(".page0") != std::string::npos) pages.push_back(p.substr(strlen("cooked/")));
    }
    // Two pages for each of the five text fonts and one for the icons.
    ASSERT_EQ(pages.size(), 11u);
    for (auto &p : pages) requests.push_back({p.c_str(), "UIFontPageBlobAsset"});

    BuiltinRig rig;
    rig.load(requests);
    for (size_t i = 0; i < requests.size(); i++) {
        SCOPED_TRACE(requests[i].first);
        ASSERT_EQ(asset_state(rig.assets, rig.handles[i]), (u32)ASSET_STATE_READY);
        ASSERT_NE(asset_data(rig.assets, rig.handles[i]), nullptr);
    }
    // Families name their fonts, which loaded with them and read as indexes
    // whose page paths are the built-in pages.
    for (int f = 0; f < 2; f++) {
        const u8 *family = (const u8 *)asset_data(rig.assets, rig.handles[f]);
        // The style array is found through a BlobPtr 64 bytes into the family record; its size is
        // in bytes, so dividing by 28 gives the number of styles.
        const BlobPtr *styles = (const BlobPtr *)(family + 64);
        EXPECT_EQ(styles->size / 28, f == 0 ? 4u : 1u);
        for (u32 s = 0; s < styles->size / 28; s++) {
            // The offset counts from the BlobPtr itself, not from the start of the record. A style
            // holds its weight at byte 0 and its font reference at byte 4. With a stride of 28 the
            // 8-byte handle cannot be aligned in every entry, so fields are copied out with
            // memcpy.
            const u8 *entry = (const u8 *)styles + styles->offset + s * 28;
            u16 weight;
            memcpy(&weight, entry, 2);
            // Red Hat Mono runs 400, 500, 600, 700 in the order of its styles; Kallisto has only
            // its Medium at 500.
            EXPECT_EQ(weight, f == 0 ? 400 + 100 * s : 500u);
            u64 handle;
            memcpy(&handle, entry + 4 + offsetof(BlobAssetRef, handle), 8);
            ASSERT_NE(handle, 0u);
            const UIFontBlobAsset *index = (const UIFontBlobAsset *)asset_data(rig.assets, {handle});
            ASSERT_NE(index, nullptr);
            EXPECT_TRUE(ui_font_index_arrays_valid(index, index->header.asset_size));
            EXPECT_EQ(ui_font_page_path_count(index), 2u);
            EXPECT_EQ(index->atlas.width, 1024.0f);
            EXPECT_NE(ui_font_find_glyph(index, 'g'), nullptr);
        }
    }
    // The icon atlas: one 512 x 512 page, every hub code point resident.
    const UIFontBlobAsset *icons = (const UIFontBlobAsset *)asset_data(rig.assets, rig.handles[2]);
    EXPECT_EQ(icons->atlas.width, 512.0f);
    EXPECT_EQ(icons->atlas.height, 512.0f);
    for (u32 cp : {0xE000u, 0xE005u, 0xE018u, 0xE029u, 0xE033u}) {
        const MsdfGlyph *g = ui_font_find_glyph(icons, cp);
        ASSERT_NE(g, nullptr) << cp;
        EXPECT_EQ(g->resident, 1u);
        EXPECT_LE(g->atlas_top, 512.0f);
    }
    // Textures: each KTX reads back at the texture record's size and format.
    for (size_t i = 3; i < 15; i++) {
        SCOPED_TRACE(requests[i].first);
        const u8 *tex = (const u8 *)asset_data(rig.assets, rig.handles[i]);
        u32 size = 0;
        // In a texture record the reference to the KTX bytes is at 56, the format at 80, the width
        // at 84 and the height at 88.
        const u8 *ktx = asset_ref_bytes(rig.assets, (const BlobAssetRef *)(tex + 56), &size);
        ASSERT_NE(ktx, nullptr);
        TestArena mem;
        KtxTexture t;
        ASSERT_TRUE(ktx_parse(ktx, size, &t, mem.alloc()));
        u32 format, width, height;
        memcpy(&format, tex + 80, 4);
        memcpy(&width, tex + 84, 4);
        memcpy(&height, tex + 88, 4);
        EXPECT_EQ(t.pixelWidth, width);
        EXPECT_EQ(t.pixelHeight, height);
        EXPECT_EQ(format, i == 3 ? 2u : 3u); // BC1 backdrop, BC3 others
        // The splash shows the lockup in a 203 x 162 box, unstretched.
        if (i == 4) {
            EXPECT_NEAR((f64)width / height, 203.0 / 162.0, 0.01);
        }
    }
}

// A string laid out with a cooked font gets the font file's advances and
// pair kerning.
static void expect_shaping_of(const char *font_path, const char *index_path, const char *text, bool want_kerning) {
    std::string bytes = read_file(font_path);
    ASSERT_FALSE(bytes.empty()) << font_path;
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, (const u8 *)bytes.data(), 0));
    // Bytes 18 and 19 of the head table hold the units per em, high byte first. Dividing by it
    // turns font units into the em fractions the cooked index stores.
    const u8 *head = (const u8 *)bytes.data() + info.head;
    f32 upm = (f32)((u32)head[18] << 8 | head[19]);
    const UIFontBlobAsset *index = nullptr;
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++)
        if (strcmp(jx_builtin_assets[i].path, index_path) == 0) index = (const UIFontBlobAsset *)jx_builtin_assets[i].bytes;
    ASSERT_NE(index, nullptr);
    int kerned = 0;
    for (const char *c = text; *c; c++) {
        const MsdfGlyph *g = ui_font_find_glyph(index, (u8)*c);
        ASSERT_NE(g, nullptr) << *c;
        int advance, lsb;
        stbtt_GetCodepointHMetrics(&info, *c, &advance, &lsb);
        EXPECT_NEAR(g->advance, advance / upm, 1e-5) << *c;
        // The last character has no partner to kern with.
        if (!c[1]) break;
        const MsdfGlyph *next = ui_font_find_glyph(index, (u8)c[1]);
        f32 expected = stbtt_GetCodepointKernAdvance(&info, *c, c[1]) / upm;
        EXPECT_NEAR(ui_font_kerning(index, g, next), expected, 1e-5) << *c << c[1];
        // Counts pairs that the font file itself kerns, so that the display font cannot pass on a
        // text where every expected value is zero.
        kerned += expected != 0;
    }
    if (want_kerning) {
        EXPECT_GT(kerned, 0);
    }
}

TEST(BuiltinAssets, CookedFontsShapeLikeTheirFontFiles) {
    expect_shaping_of(JX_BUILTIN_BODY_TTF, "cooked/fonts/red_hat_mono/RedHatMono-Regular.jxa",
                      "Tolvar Studio: AVATAR {0.5} + We're ok!", false);
    expect_shaping_of(JX_BUILTIN_DISPLAY_FONT, "cooked/fonts/kallisto/Kallisto-Medium.jxa",
                      "AVATAR To Yo LT Wave, P. F.", true);
}

// Page 0 is the page always resident: it holds what the hub's own texts
// show (ASCII, Latin-1, the punctuation and symbols past U+2000) and the
// U+FFFD drawn while another page loads, so no label waits on page 1.
TEST(BuiltinAssets, HubTextGlyphsAndTheReplacementLiveOnPageZero) {
    for (const char *path : {"cooked/fonts/red_hat_mono/RedHatMono-Regular.jxa",
                             "cooked/fonts/red_hat_mono/RedHatMono-Medium.jxa",
                             "cooked/fonts/red_hat_mono/RedHatMono-SemiBold.jxa",
                             "cooked/fonts/red_hat_mono/RedHatMono-Bold.jxa", "cooked/fonts/kallisto/Kallisto-Medium.jxa"}) {
        SCOPED_TRACE(path);
        const UIFontBlobAsset *index = nullptr;
        for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++)
            if (strcmp(jx_builtin_assets[i].path, path) == 0) index = (const UIFontBlobAsset *)jx_builtin_assets[i].bytes;
        ASSERT_NE(index, nullptr);
        // The display face has no U+FFFD of its own.
        const MsdfGlyph *fffd = ui_font_find_glyph(index, 0xFFFD);
        if (strstr(path, "red_hat_mono")) {
            ASSERT_NE(fffd, nullptr);
            EXPECT_EQ(fffd->resident, 1u);
            EXPECT_EQ(fffd->page, 0u);
        }
        u32 count = 0, checked = 0;
        const MsdfGlyph *glyphs = ui_font_glyphs(index, &count);
        for (u32 i = 0; i < count; i++) {
            const MsdfGlyph &g = glyphs[i];
            // Glyphs from U+0100 to U+1FFF may live on either page, and glyphs that are not
            // resident are not checked.
            if (!g.resident || (g.codepoint >= 0x100 && g.codepoint < 0x2000)) continue;
            EXPECT_EQ(g.page, 0u) << "U+" << std::hex << g.codepoint;
            checked++;
        }
        // Printable ASCII and the Latin-1 characters from U+00A0 come to 95 + 96 = 191, so this
        // count also calls for symbols from U+2000 up, and it fails if the loop skipped nearly
        // everything.
        EXPECT_GT(checked, 200u);
    }
}
