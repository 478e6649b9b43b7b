// Release rows and the modules dialog from hand-made catalogs, and the
// gallery's cards of templates found on disk; no web service.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"
#include "lib/jxtext.h"

namespace hub_test {

struct Release {
    std::string version, platform, built_at;
    int components = 1;
};

static std::string catalog_text(const std::vector<Release> &releases) {
    std::string t = "type JxReleasesManifest\nversion 1\n---\nkey_id \"k\"\nreleases " +
                    std::to_string(releases.size()) + "\n";
    for (const Release &r : releases) {
        t += "  version \"" + r.version + "\"\n  platform \"" + r.platform + "\"\n  git_sha \"\"\n  built_at \"" +
             r.built_at + "\"\n  components " + std::to_string(r.components) + "\n";
        for (int i = 0; i < r.components; i++)
            t += "    name \"" + std::string(i == 0 ? "core" : "m" + std::to_string(i)) + "\"\n    url \"u\"\n" +
                 "    sha512 \"\"\n    size_bytes " + std::to_string(100 + i) + "\n    required " +
                 (i == 0 ? "true" : "false") + "\n";
    }
    return t;
}

struct ReleaseRows : ::testing::Test {
    World w;
    HubBackend &b() { return w.hub(); }
    HubCatalogs &cat() { return b().catalogs; }

    JxReleasesManifest *parse(const std::vector<Release> &releases) {
        std::string text = catalog_text(releases);
        u32 size = 0;
        return (JxReleasesManifest *)jxtext_load(String{text.data(), (u32)text.size()}, &TYPE_JX_RELEASES_MANIFEST,
                                                 &size, cat().allocator);
    }
    std::string rows() {
        std::string out;
        for (u32 i = 0; i < cat().row_count; i++)
            out += std::string(cat().rows[i].version) + (cat().rows[i].edition ? "s " : " ");
        return out;
    }
};

TEST_F(ReleaseRows, EveryReleaseSortedByBuildTimeThenVersion) {
    w.start();
    std::vector<Release> many;
    for (int i = 0; i < 40; i++) many.push_back({"2." + std::to_string(i) + ".0", "linux", "2025-01-" + std::to_string(10 + i)});
    cat().binary = parse(many);
    cat().source = parse({{"9.0.0", "linux", "2030"}});
    ASSERT_NE(cat().binary, nullptr);
    hub_engines_release_list_rebuild(&b());
    // Every release of both catalogs, the most recently built first.
    ASSERT_EQ(cat().row_count, 41u);
    EXPECT_STREQ(cat().rows[0].version, "9.0.0");
    EXPECT_EQ(cat().rows[0].edition, 1u);
    for (u32 i = 1; i < 41; i++) {
        EXPECT_EQ(cat().rows[i].version, "2." + std::to_string(40 - i) + ".0") << i;
        EXPECT_EQ(cat().rows[i].edition, 0u) << i;
    }

    // Equal build times: the higher version first; other platforms never.
    cat().binary = parse({{"1.9.2", "linux", "2025"}, {"1.10.0", "linux", "2025"}, {"3.0.0", "macos", "2026"},
                          {"3.0.0", "windows", "2026"}});
    hub_engines_release_list_rebuild(&b());
    EXPECT_EQ(rows(), "9.0.0s 1.10.0 1.9.2 ");
    EXPECT_EQ(cat().rows[0].required_bytes, 100u);
    EXPECT_EQ(hub_engines_release_find(&b(), "3.0.0", 0), nullptr);

    // No binary catalog still offers the source releases.
    cat().binary = nullptr;
    hub_engines_release_list_rebuild(&b());
    EXPECT_EQ(rows(), "9.0.0s ");
}

TEST_F(ReleaseRows, AReleaseOfNineComponents) {
    w.add_engine("4.0.0", {"core", "m1", "extra"});
    w.start();
    cat().binary = parse({{"4.0.0", "linux", "2025", 9}, {"5.0.0", "linux", "2025", 9}});
    // The dialog of the installed engine: the release's first 8 components.
    hub_engines_install_module(&b(), "4.0.0", 0, 0);
    HubModulesDialog &d = b().install.dialog;
    ASSERT_EQ(d.row_count, 8u);
    EXPECT_EQ(d.no_receipts, 0u);
    EXPECT_STREQ(d.rows[0].name, "core");
    EXPECT_TRUE(d.rows[0].installed && d.rows[0].ticked && d.rows[0].required && !d.rows[0].removable);
    EXPECT_TRUE(d.rows[1].installed && d.rows[1].removable);
    EXPECT_FALSE(d.rows[2].installed || d.rows[2].ticked);

    // A dialog with room shows installed components the release lacks.
    cat().binary = parse({{"4.0.0", "linux", "2025", 2}});
    hub_engines_install_module(&b(), "4.0.0", 0, 0);
    ASSERT_EQ(d.row_count, 3u);
    EXPECT_STREQ(d.rows[2].name, "extra");
    EXPECT_TRUE(d.rows[2].installed && d.rows[2].ticked && !d.rows[2].in_release && d.rows[2].removable);
    // Nothing changed: applying does nothing and the dialog stays.
    EXPECT_EQ(hub_engines_modules_remove_confirm(&b()), 0u);
    EXPECT_EQ(d.open, 1u);

    // "Retry" with no saved modules installs the required ones, which a
    // release of nine components cannot.
    cat().binary = parse({{"5.0.0", "linux", "2025", 9}});
    hub_copy(b().install.request.version, "5.0.0");
    hub_engines_install_latest(&b());
    EXPECT_STREQ(b().toast, "release has too many components");
    EXPECT_EQ(b().install.mint.active, 0u);
}

// Versions up to an engine folder's length are kept whole from the catalog
// through the dialog and the install; a longer one, whose folder the store
// would refuse, is not offered. The default keeps the settings file's 31
// characters: a longer one is refused, never cut.
TEST_F(ReleaseRows, ALongVersionIsKeptWholeAndATooLongOneIsNotOffered) {
    const std::string longest(64, '7');                                   // a folder name at the limit
    const std::string long_version = "2.0.0-preview.20261216.build-1234567890ab"; // 41 characters
    const std::string source_folder = long_version + "-source";
    write_text(w.root + "/hub.jxt", "type JxHubConfig\nversion 1\n---\ndefault_version \"" + source_folder +
                                        "\"\ninstall_choice \"installed\"\n");
    LogSince log;
    w.start();
    EXPECT_EQ(std::string(b().default_version), "") << "a default longer than the setting keeps is not cut";
    EXPECT_TRUE(log.has("hub: default engine " + source_folder + " in "));

    cat().binary = parse({{longest, "linux", "2026"}, {longest + "8", "linux", "2026"}});
    cat().source = parse({{long_version, "linux", "2025"}, {longest, "linux", "2025"}});
    hub_engines_release_list_rebuild(&b());
    EXPECT_EQ(rows(), longest + " " + long_version + "s ");
    EXPECT_TRUE(log.has("hub: release " + longest + "8 is longer than an engine folder can be; not offered"));
    EXPECT_TRUE(log.has("hub: release " + longest + "-source is longer than an engine folder can be"));

    // Install on the source row: the dialog has the release's modules and the
    // install starts for the whole version, in the folder of its edition.
    hub_engines_install_release(&b(), &cat().rows[1]);
    HubModulesDialog &d = b().install.dialog;
    EXPECT_EQ(d.release, cat().rows[1].release);
    ASSERT_EQ(d.row_count, 1u);
    EXPECT_EQ(hub_engines_modules_remove_confirm(&b()), 2u);
    EXPECT_STRNE(b().toast, "release not found");
    EXPECT_EQ(b().install.mint.active, 1u);
    EXPECT_EQ(std::string(b().install.request.version), long_version);
    EXPECT_EQ(std::string(b().install.request.folder), source_folder);
    // Its cancel names the version, as every toast does.
    hub_engines_install_cancel(&b());
    EXPECT_EQ(std::string(b().toast), "Install of v" + long_version + " cancelled");

    // The default keeps 31 characters: the longest that fits is saved whole,
    // a longer one is refused and the default stays.
    const std::string fits(31, '3');
    ASSERT_TRUE(hub_settings_set_default_engine(&b(), fits.c_str()));
    EXPECT_EQ(std::string(b().default_version), fits);
    EXPECT_FALSE(hub_settings_set_default_engine(&b(), longest.c_str()));
    EXPECT_EQ(std::string(b().default_version), fits);
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("\"" + fits + "\""), std::string::npos);
    EXPECT_TRUE(log.has("hub: default engine " + longest + " is longer than the 31 characters the setting keeps"));
}

TEST_F(ReleaseRows, ACatalogArenaOfEightMebibytesIsResetAtTheRefetch) {
    w.start();
    w.enter_main();
    cat().binary = parse({{"1.0.0", "linux", "2025"}});
    arena_alloc(cat().arena, HUB_CATALOG_RESET_BYTES, 16, 0);
    w.frame();
    EXPECT_EQ(cat().binary, nullptr);
    EXPECT_LT(arena_position(cat().arena), (u64)HUB_CATALOG_RESET_BYTES);
}

TEST_F(ReleaseRows, CardsOfTemplatesFoundOnDisk) {
    std::string engine = w.add_engine("1.2.0");
    fs::remove_all(engine + "/templates");
    auto shipped = [&](const std::string &name, const std::string &info) {
        write_text(engine + "/templates/" + name + "/jxproject.jxt", project_file(name));
        if (!info.empty()) write_text(engine + "/templates/" + name + "/template.jxt", info);
    };
    shipped("zeta", "");
    shipped("empty", "");
    shipped("b", "type JxTemplateInfo\nversion 1\n---\ntitle \"Bee\"\ndescription \"second\"\norder 1\n");
    shipped("a", "type JxTemplateInfo\nversion 1\n---\ntitle \"\"\norder 0\n");
    shipped("_hidden", "");
    write_text(engine + "/templates/loose/readme.txt", "not a template");
    w.start();
    hub_copy(b().form.engine, "1.2.0");
    ASSERT_TRUE(w.cards_settled());
    HubTemplateState &t = b().templates;
    std::vector<std::string> got;
    for (u32 i = 0; i < t.card_count; i++)
        got.push_back(std::string(t.cards[i].name) + "|" + t.cards[i].title + "|" + t.cards[i].description + "|" +
                      std::to_string(t.cards[i].state));
    EXPECT_EQ(got, (std::vector<std::string>{"a|a||4", "b|Bee|second|4", "empty|Empty|Blank scene|4", "zeta|zeta||4"}));
    EXPECT_STREQ(b().form.template_name, "a");
    // Still checking until the first fetch ends; then the cards show.
    EXPECT_EQ(hub_templates_panel_state(&b()), 1u);
    t.catalog_state = 3;
    EXPECT_EQ(hub_templates_panel_state(&b()), 2u);
    // No engine chosen: nothing to show.
    hub_copy(b().form.engine, "9.9.9");
    b().engines.list.count = 0;
    EXPECT_EQ(hub_templates_panel_state(&b()), 0u);
}

} // namespace hub_test
