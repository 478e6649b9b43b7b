/*
 * Runs the engine store against real files in a temporary folder and compares results, log lines
 * and what is left on disk. The tests on StoreFiles lay out engines, receipts, templates or a
 * settings file first, then call the store and read the outcome back; those on StoreNames check
 * pure text rules from tables of cases. A LogSince has to exist before the call whose log lines it
 * is asked about. The tests that count file calls install a process-wide watcher through
 * os_files_test_watch and take it out again when they end, so later tests do not inherit it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sys/stat.h>

#include "engine/store/engine_store.h"
#include "os/os_files.h"
#include "store_test_util.h"

// Gives each test its own temporary folder, with root naming the place for engines inside it.
// SetUp only works out that path, so a test that needs engines has to write them itself.
struct StoreFiles : testing::Test {
    TempDir tmp;
    std::string root;
    void SetUp() override {
        store_test_setup();
        root = tmp.join("engines");
    }
    // Writes just the manifest of an engine. Folder and version are separate arguments so that a
    // test can make them disagree, as the folder "wrong" holding version 1.4.0 does further down.
    void engine(const std::string &folder, const std::string &version, const std::string &mode = "precompiled") {
        write_text(root + "/" + folder + "/jxsdk.jxt", sdk_manifest(version, mode));
    }
};

// ---- hub settings ----

TEST_F(StoreFiles, SettingsRoundTripThroughFolderThatDoesNotExistYet) {
    struct Case {
        const char *default_version;
        const char *install_choice;
    };
    // A null field has to save like an empty one: the {nullptr, nullptr} case is expected to load
    // back as two empty strings.
    const Case cases[] = {{"1.3.0", "installed"}, {"", "standalone"}, {nullptr, nullptr}, {"1.2.0-source", ""}};
    for (const Case &c : cases) {
        std::string path = tmp.join("data/root/hub.jxt");
        // Removing data before each case means the save has to create both data and data/root
        // again; otherwise only the first case would test that.
        std::filesystem::remove_all(tmp.join("data"));
        HubSettings s = {c.default_version, c.install_choice};
        ASSERT_TRUE(engine_store_config_save(path.c_str(), &s));
        // The save goes through a temporary file beside the target, and none may remain after a
        // success.
        EXPECT_FALSE(exists(path + ".tmp"));
        std::string text = read_text(path);
        // rfind with position 0 can only match at the start, so this checks that the text begins
        // with the three header lines.
        EXPECT_EQ(text.rfind("type JxHubConfig\nversion 1\n---\n", 0), 0u) << text;
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        JxHubConfig *cfg = nullptr;
        ASSERT_TRUE(engine_store_config_load(path.c_str(), &cfg, &a));
        String dv = blob_string_get(&cfg->default_version), ic = blob_string_get(&cfg->install_choice);
        // The loaded text is taken by pointer and length, so the check does not depend on a
        // terminating zero.
        EXPECT_EQ(std::string(dv.value, dv.len), c.default_version ? c.default_version : "");
        EXPECT_EQ(std::string(ic.value, ic.len), c.install_choice ? c.install_choice : "");
    }
}

TEST_F(StoreFiles, SettingsMissingIsSilentAndCorruptIsReportedThenReplaced) {
    std::string path = tmp.join("hub.jxt");
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    JxHubConfig *cfg = nullptr;
    {
        LogSince log;
        // No file is the normal state of a first start, so the load fails without writing a log
        // line; the damaged file below fails too but has to be reported with its path.
        EXPECT_FALSE(engine_store_config_load(path.c_str(), &cfg, &a));
        EXPECT_FALSE(log.has("engine_store")) << log.text();
    }
    write_text(path, "this is not a settings document\n");
    {
        LogSince log;
        EXPECT_FALSE(engine_store_config_load(path.c_str(), &cfg, &a));
        EXPECT_TRUE(log.has("engine_store: failed to parse " + path)) << log.text();
    }
    HubSettings s = {"1.3.0", "installed"};
    ASSERT_TRUE(engine_store_config_save(path.c_str(), &s));
    ASSERT_TRUE(engine_store_config_load(path.c_str(), &cfg, &a));
    EXPECT_EQ(cfg->default_version.len, 5u);
    // What the damaged file held is still there, beside the new one.
    std::vector<std::string> aside = names_beginning(tmp.path, "hub.jxt.unreadable-");
    // Exactly one file was set aside over the failed load, the save and the second load; a second
    // copy would mean that the good file had been moved as well.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(tmp.join(aside[0])), "this is not a settings document\n");
}

// A settings file that is there but cannot be read warns with its path and
// the reason and leaves its place, so the next save (which writes the
// defaults the hub fell back to) cannot destroy the user's settings.
TEST_F(StoreFiles, UnreadableSettingsAreKeptAsideAndNeverSavedOver) {
    std::string path = tmp.join("hub.jxt");
    HubSettings before = {"1.2.0", "installed"};
    ASSERT_TRUE(engine_store_config_save(path.c_str(), &before));
    std::string saved = read_text(path);
    for (u32 k = 0; k < 3; k++) {
        const UnreadableKind &c = unreadable_kinds[k];
        SCOPED_TRACE(c.what);
        // Clears what the previous round kept aside, so that the count of one below belongs to
        // this kind alone.
        for (const std::string &n : names_beginning(tmp.path, "hub.jxt.unreadable-")) std::filesystem::remove_all(tmp.join(n));
        // A kind that cannot be produced where the test runs is passed over instead of failing.
        if (!make_unreadable(path, k, saved)) continue;
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        JxHubConfig *cfg = nullptr;
        LogSince log;
        EXPECT_FALSE(engine_store_config_load(path.c_str(), &cfg, &a));
        std::vector<std::string> aside = names_beginning(tmp.path, "hub.jxt.unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        std::string line = log.line_with(path + " cannot be used (" + c.reason + "); kept it as " + tmp.join(aside[0]));
        EXPECT_NE(line.find(" WARN "), std::string::npos) << log.text();
        // Differs from the saved settings in both fields, so a kept file overwritten by this save
        // would show in the comparison below.
        HubSettings after = {"", "standalone"};
        ASSERT_TRUE(engine_store_config_save(path.c_str(), &after));
        // For kind 1 nothing of the old text is expected back, so the comparison is with an empty
        // string; the other kinds have to give back the saved settings unchanged.
        EXPECT_EQ(read_kept_aside(tmp.join(aside[0]), k), k == 1 ? "" : saved);
    }

    // Something unreadable that appears in the way of a save is kept aside
    // too; one that cannot leave its place is not saved over.
    size_t kept_before = names_beginning(tmp.path, "hub.jxt.unreadable-").size();
    // No load comes between this and the save, so the save itself has to move the obstacle out of
    // the way; the count of kept files then grows by one.
    ASSERT_TRUE(make_unreadable(path, 0, saved));
    HubSettings later = {"1.3.0", "installed"};
    ASSERT_TRUE(engine_store_config_save(path.c_str(), &later));
    EXPECT_EQ(names_beginning(tmp.path, "hub.jxt.unreadable-").size(), kept_before + 1);
    EXPECT_NE(read_text(path).find("default_version \"1.3.0\""), std::string::npos);
    // Root ignores folder permissions, so the rename would succeed and this part would prove
    // nothing.
    if (geteuid() != 0) {
        ASSERT_TRUE(make_unreadable(path, 0, saved));
        // Without write permission on the parent folder its entries cannot be renamed, while read
        // and execute still let the store look at them.
        std::filesystem::permissions(tmp.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        LogSince log;
        EXPECT_FALSE(engine_store_config_save(path.c_str(), &later));
        // Permissions come back before the checks, and the save above uses EXPECT, which does not
        // return early, so this line is reached even when that check fails and the temporary
        // folder can still be removed.
        std::filesystem::permissions(tmp.path, std::filesystem::perms::owner_all);
        // Kind 0 puts a folder at the settings path with the old text in inside.txt; finding it
        // there shows that the folder neither moved nor lost its content.
        EXPECT_EQ(read_text(path + "/inside.txt"), saved);
        EXPECT_TRUE(log.has("nothing is saved over it")) << log.text();
    }
}

TEST_F(StoreFiles, SettingsSaveFailureKeepsThePreviousFile) {
    std::string path = tmp.join("hub.jxt");
    HubSettings first = {"1.2.0", "installed"};
    ASSERT_TRUE(engine_store_config_save(path.c_str(), &first));
    std::string before = read_text(path);
    // A folder where the temporary file would go makes the write fail.
    write_text(path + ".tmp/blocker", "x");
    HubSettings second = {"1.3.0", "standalone"};
    LogSince log;
    EXPECT_FALSE(engine_store_config_save(path.c_str(), &second));
    EXPECT_TRUE(log.has("engine_store: failed to write " + path));
    // The failed write has to leave the earlier settings byte for byte, not merely a file that
    // still parses.
    EXPECT_EQ(read_text(path), before);
}

TEST_F(StoreFiles, SettingsRefusesTextItCannotWriteBack) {
    std::string path = tmp.join("hub.jxt");
    HubSettings good = {"1.2.0", ""};
    ASSERT_TRUE(engine_store_config_save(path.c_str(), &good));
    // The value holds both a double quote and a backtick. The save has to refuse it before
    // touching the file, which still names 1.2.0 afterwards.
    HubSettings bad = {"a\"b`c", ""};
    EXPECT_FALSE(engine_store_config_save(path.c_str(), &bad));
    EXPECT_NE(read_text(path).find("1.2.0"), std::string::npos);
}

// ---- name rules and version texts ----

TEST(StoreNames, TemplateAndFolderRules) {
    struct Case {
        std::string name;
        bool template_ok;
        bool folder_ok;
    };
    // The first three rows fix the length limits: 63 characters for a template, 64 for a folder.
    // Folder names may also contain dots or start with an underscore, which template names may
    // not. "." and ".." are refused for both, yet "..." is an ordinary folder name.
    const Case cases[] = {
        {std::string(63, 'a'), true, true},
        {std::string(64, 'a'), false, true},
        {std::string(65, 'a'), false, false},
        {"my-game_2", true, true},
        {"_hidden", false, true},
        {"a.b", false, true},
        {"1.3.0-source", false, true},
        {"has blank", false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"...", false, true},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"c:", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(engine_store_name_valid(c.name.c_str()), c.template_ok) << c.name;
        EXPECT_EQ(engine_store_folder_name_valid(c.name.c_str()), c.folder_ok) << c.name;
    }
    EXPECT_FALSE(engine_store_name_valid(nullptr));
    EXPECT_FALSE(engine_store_folder_name_valid(nullptr));
}

TEST(StoreNames, VersionCompare) {
    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},    {"1.02", "1.2", 0},      {"1.2", "1.2.1", -1}, {"1.2", "1.2-beta", -1},
        {"v2", "1.9", 1},      {"1.0.0", "1.0.0", 0},   {"", "", 0},          {"", "1", -1},
        {"010", "9", 1},       {"1.0.1.000", "1.0.0.002", 1}, {"0", "00", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(engine_store_version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments has to flip the sign exactly, since an order that is not
        // symmetric would break sorting; equal versions stay at 0.
        EXPECT_EQ(engine_store_version_compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST_F(StoreFiles, VersionDirAndManifestCheck) {
    ScratchArena s;
    Allocator a = s.alloc();
    EXPECT_STREQ(engine_store_version_dir(&a, "2.0", 1), "2.0-source");
    // The suffix is added only once: a version that already ends in -source is returned as it is.
    EXPECT_STREQ(engine_store_version_dir(&a, "2.0-source", 1), "2.0-source");
    EXPECT_STREQ(engine_store_version_dir(&a, "2.0", 0), "2.0");
    // Nothing is installed yet at this point, and the answer is still the -source name for a
    // source engine.
    EXPECT_STREQ(engine_store_installed_version_dir(&a, root.c_str(), "1.4.0", 1), "1.4.0-source");

    engine("1.4.0-source", "1.4.0", "source");
    engine("1.4.0", "1.4.0", "precompiled");
    // A well-formed manifest is not enough: it says 1.4.0 while the folder is called wrong, so the
    // read below fails.
    engine("wrong", "1.4.0");
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "1.4.0-source", nullptr, &a));
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "1.4.0", nullptr, &a));
    EXPECT_FALSE(engine_store_sdk_manifest_read(root.c_str(), "wrong", nullptr, &a));
    EXPECT_FALSE(engine_store_sdk_manifest_read(root.c_str(), "missing", nullptr, &a));
    // Now the version still fits the folder but the mode does not: a -source folder with a
    // precompiled manifest is refused, although the same folder was accepted a moment ago.
    write_text(root + "/1.4.0-source/jxsdk.jxt", sdk_manifest("1.4.0", "precompiled"));
    EXPECT_FALSE(engine_store_sdk_manifest_read(root.c_str(), "1.4.0-source", nullptr, &a));
    EXPECT_FALSE(engine_store_sdk_manifest_read(root.c_str(), "..", nullptr, &a));
}

// ---- listings ----

TEST_F(StoreFiles, ListsEnginesSkippingStagingAndBrokenFolders) {
    // The mode is left empty here, and the listing is expected to report it as precompiled.
    engine("1.2.0", "1.2.0", "");
    engine("1.3.0-source", "1.3.0", "source");
    write_text(root + "/1.2.0/lib/big.bin", std::string(1000, 'x'));
    // This folder has no manifest either, but .staging has to be passed over without a log line,
    // unlike the empty folder beside it, which gets a warning.
    std::filesystem::create_directories(root + "/.staging/1.3.0");
    std::filesystem::create_directories(root + "/empty");
    write_text(root + "/corrupt/jxsdk.jxt", "garbage");
    // A link loop inside an engine is neither followed nor counted.
    std::filesystem::create_directory_symlink(root + "/1.2.0", root + "/1.2.0/lib/loop");

    ScratchArena s;
    Allocator a = s.alloc();
    InstalledSdkList list = {};
    LogSince log;
    EXPECT_TRUE(engine_store_list_sdks(root.c_str(), &list, &a));
    ASSERT_EQ(list.count, 2u);
    // The list started without an owner, so the call has to record the allocator that its entries
    // came from.
    EXPECT_EQ(list.owner, &a);
    std::map<std::string, InstalledSdkEntry> by;
    // Keyed by the manifest's version because the order of entries is not promised. The source
    // engine is therefore found under 1.3.0, not under its folder name 1.3.0-source.
    for (u32 i = 0; i < list.count; i++) by[list.entries[i].version] = list.entries[i];
    EXPECT_STREQ(by["1.2.0"].mode, "precompiled");
    EXPECT_STREQ(by["1.3.0"].mode, "source");
    EXPECT_STREQ(by["1.3.0"].platform, "linux");
    // The size is the 1000 bytes of big.bin plus the manifest. Following the loop link would count
    // them again.
    EXPECT_EQ(by["1.2.0"].size_bytes, 1000 + read_text(root + "/1.2.0/jxsdk.jxt").size());
    EXPECT_TRUE(log.has(root + "/empty missing jxsdk.jxt — skipping"));
    EXPECT_TRUE(log.has(root + "/corrupt has a corrupt jxsdk.jxt — skipping"));
    EXPECT_FALSE(log.has(".staging"));
}

// Every folder of the tree as changed an hour ago: a folder changed this
// very moment is walked again at the next look, as it may still change
// within its clock tick.
static void age_folders(const std::string &tree) {
    auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    // The iterator below yields only what lies inside the tree, so the top folder needs its own
    // call.
    std::filesystem::last_write_time(tree, past);
    for (const auto &e : std::filesystem::recursive_directory_iterator(tree))
        if (e.is_directory() && !e.is_symlink()) std::filesystem::last_write_time(e.path(), past);
}

// The size of an installed engine is walked once per change: the first
// walk costs one listing a folder and one lstat an entry; while no folder's
// listing changes, the next costs one lstat a folder; a file added deep in
// the tree, or the engine swapped for another, walks it again.
TEST_F(StoreFiles, AKeptTreeSizeIsWalkedOncePerChange) {
    std::string engine = root + "/2.0.0";
    write_text(engine + "/jxsdk.jxt", "sdk");
    for (int k = 0; k < 30; k++) write_text(engine + "/lib/deep/f" + std::to_string(k) + ".bin", "12345");
    for (int k = 0; k < 10; k++) write_text(engine + "/bin/t" + std::to_string(k), "1234567890");
    std::filesystem::create_directory_symlink(engine + "/lib", engine + "/bin/lib-link");
    std::filesystem::create_symlink(engine + "/jxsdk.jxt", engine + "/bin/file-link");
    age_folders(engine);
    // 3 bytes of manifest, 150 under lib/deep and 100 under bin make 253; the two links add
    // entries but no bytes.
    const u64 want = 3 + 30 * 5 + 10 * 10;
    // The four folders are the engine itself, lib, lib/deep and bin. With 46 entries a full walk
    // costs 4 + 46 = 50 calls, and a look at an unchanged tree costs 4.
    const u32 folders = 4, entries = 1 + 2 + 1 + 30 + 10 + 2; // root: jxsdk, lib, bin; lib: deep; ...
    // Static, so that the watcher lambda can reach it without a capture and still be passed as a
    // plain function.
    static std::atomic<u32> calls;
    os_files_test_watch([](const char *) { calls++; });
    // Takes the watcher out when the scope ends, whichever way the test leaves it.
    struct Restore {
        ~Restore() { os_files_test_watch(nullptr); }
    } restore;
    auto counted = [&](auto walk) {
        calls = 0;
        // The walk runs in its own statement because the order in which function arguments are
        // evaluated is not fixed; inside make_pair the counter might be read too early.
        u64 size = walk();
        return std::make_pair(size, calls.load());
    };
    auto kept = [&] { return engine_store_tree_size_kept(engine.c_str()); };
    auto first = counted(kept);
    EXPECT_EQ(first.first, want);
    EXPECT_EQ(first.second, folders + entries);
    auto again = counted(kept);
    EXPECT_EQ(again.first, want);
    EXPECT_EQ(again.second, folders);
    // The plain walk uses no kept result: right after a kept look that cost 4 calls it still costs
    // the full 50.
    auto whole = counted([&] { return engine_store_tree_size(engine.c_str()); });
    EXPECT_EQ(whole.first, want);
    EXPECT_EQ(whole.second, folders + entries);
    std::cout << "[ figures  ] a tree of " << folders << " folders and " << entries
              << " entries: a walk " << whole.second << " calls, a walk kept " << again.second << "\n";

    // One more entry raises a full walk from 50 to 51 calls, and both looks that follow have to
    // pay it while the change is fresh.
    write_text(engine + "/lib/deep/new.bin", "1234567");
    // Just changed: walked at every look until its change has settled.
    EXPECT_GE(counted(kept).second, folders + entries + 1);
    EXPECT_GE(counted(kept).second, folders + entries + 1);
    age_folders(engine);
    // With the folders aged again this look finds the change, expects 253 + 7 = 260 bytes and may
    // cost between 51 and 55 calls: the walk itself plus at most four folder checks before it.
    auto changed = counted(kept);
    EXPECT_EQ(changed.first, want + 7);
    // The folders looked at up to the changed one, then the walk.
    EXPECT_LE(changed.second, folders + folders + entries + 1);
    EXPECT_GE(changed.second, folders + entries + 1);
    EXPECT_EQ(counted(kept).second, folders);

    // Swapped for a folder of the same names: walked again.
    std::filesystem::rename(engine, root + "/2.0.0.old");
    std::filesystem::create_directories(engine + "/lib/deep");
    std::filesystem::create_directories(engine + "/bin");
    write_text(engine + "/jxsdk.jxt", "sdk-2");
    // The five bytes of "sdk-2" are now the whole tree; answering 260 would mean the kept size was
    // tied to the path alone.
    EXPECT_EQ(kept(), 5u);
    std::filesystem::remove_all(engine);
    // A tree that is gone counts as 0, even though a size was kept for its path.
    EXPECT_EQ(kept(), 0u);
}

TEST_F(StoreFiles, ListGrowsPastEightAndStopsAtItsLimit) {
    for (int i = 0; i < 20; i++) engine("1." + std::to_string(i), "1." + std::to_string(i));
    ScratchArena s;
    Allocator a = s.alloc();
    InstalledSdkList list = {};
    engine_store_list_sdks(root.c_str(), &list, &a);
    EXPECT_EQ(list.count, 20u);
    EXPECT_GE(list.capacity, 20u);
    InstalledSdkList limited = {};
    // A list can also be prepared by the caller, with owner and limit set beforehand. With 20
    // engines on disk the count has to stop at exactly 12, whereas the zeroed list above took them
    // all.
    limited.owner = &a;
    limited.capacity_limit = 12;
    engine_store_list_sdks(root.c_str(), &limited, &a);
    EXPECT_EQ(limited.count, 12u);
}

TEST_F(StoreFiles, ListsComponentsFromReceipts) {
    engine("1.3.0", "1.3.0");
    InstalledComponentEntry out[4];
    b32 missing = 0;
    // An engine without a components folder gives 0 and sets the flag, which lets a caller tell it
    // from an engine whose folder is there but lists nothing.
    EXPECT_EQ(engine_store_list_components(root.c_str(), "1.3.0", out, 4, &missing), 0u);
    EXPECT_TRUE(missing);

    std::string e = root + "/1.3.0";
    write_text(e + "/bin/tool", "12345");
    // The receipt names a file that does not exist. It still counts in file_count, giving 2, but
    // adds nothing to the size, which stays at the 5 bytes of bin/tool.
    write_text(e + "/components/core.jxt", component_receipt("core", {"bin/tool", "gone.txt"}));
    write_text(e + "/components/wasm.jxt", component_receipt("wasm", {}));
    write_text(e + "/components/linux.jxt", component_receipt("linux", {"bin/tool"}));
    // The third argument from the end of the receipts' side is the room in out: with three
    // receipts and room for 2, two are returned. The flag was left true by the call above, so this
    // also shows that it is cleared.
    EXPECT_EQ(engine_store_list_components(root.c_str(), "1.3.0", out, 2, &missing), 2u);
    EXPECT_FALSE(missing);
    EXPECT_EQ(engine_store_list_components(root.c_str(), "1.3.0", out, 4, nullptr), 3u);
    for (int i = 0; i < 3; i++) {
        if (std::string(out[i].name) == "core") {
            EXPECT_EQ(out[i].file_count, 2u);
            EXPECT_EQ(out[i].size_bytes, 5u);
            EXPECT_STREQ(out[i].git_sha, "abc");
        }
    }
    write_text(e + "/components/bad.jxt", "nonsense");
    LogSince log;
    // A damaged receipt is reported and left out, and the three good ones are still listed.
    EXPECT_EQ(engine_store_list_components(root.c_str(), "1.3.0", out, 4, nullptr), 3u);
    EXPECT_TRUE(log.has(e + "/components/bad.jxt has a corrupt component receipt"));
}

// A component's size is reckoned once per change of its engine's tree:
// a later listing looks at the tree's folders, not at every listed file.
TEST_F(StoreFiles, ComponentSizesAreReckonedOncePerChange) {
    engine("1.5.0", "1.5.0");
    std::string e = root + "/1.5.0";
    std::vector<std::string> files;
    for (int k = 0; k < 40; k++) {
        files.push_back("lib/f" + std::to_string(k));
        write_text(e + "/" + files.back(), "123");
    }
    write_text(e + "/components/core.jxt", component_receipt("core", files));
    // Needed before counting, since freshly changed folders would be walked again and the second
    // listing would save nothing.
    age_folders(e);
    static std::atomic<u32> calls;
    os_files_test_watch([](const char *) { calls++; });
    struct Restore {
        ~Restore() { os_files_test_watch(nullptr); }
    } restore;
    InstalledComponentEntry out[2];
    auto listed = [&] {
        calls = 0;
        EXPECT_EQ(engine_store_list_components(root.c_str(), "1.5.0", out, 2, nullptr), 1u);
        return calls.load();
    };
    u32 first = listed();
    EXPECT_EQ(out[0].size_bytes, 120u);
    u32 again = listed();
    EXPECT_EQ(out[0].size_bytes, 120u);
    // The second listing has to save more than 40 calls, more than one for each file in the
    // receipt.
    EXPECT_LT(again + 40, first) << "every listed file looked at again";
    std::cout << "[ figures  ] a component of 40 files: listed " << first << " calls, listed again " << again << "\n";
    write_text(e + "/lib/f0", "1234567"); // replaced: the folder's listing is the same
    // Removing f1 changes the listing of lib, which makes the next call reckon the sizes again and
    // so pick up the longer f0 as well.
    std::filesystem::remove(e + "/lib/f1");
    listed();
    // f1 takes its 3 bytes away and f0 goes from 3 to 7, which gives 121.
    EXPECT_EQ(out[0].size_bytes, 120u - 3 - 3 + 7);
}

TEST_F(StoreFiles, TemplateStates) {
    engine("1.3.0", "1.3.0");
    std::string t = root + "/1.3.0/templates/";
    write_text(t + "starter/jxproject.jxt", "x");
    write_text(t + "arena/jxproject.jxt", "x");
    // A download.jxt beside the project file is what turns a template from present into
    // downloaded; starter has none.
    write_text(t + "arena/download.jxt", "x");
    ScratchArena s;
    Allocator a = s.alloc();
    EXPECT_STREQ(engine_store_template_dir(&a, root.c_str(), "1.3.0", "starter"), (t + "starter").c_str());
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "starter"), TEMPLATE_PRESENT);
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "arena"), TEMPLATE_DOWNLOADED);
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "none"), TEMPLATE_ABSENT);
    EXPECT_EQ(engine_store_template_state(root.c_str(), "1.3.0", "../1.3.0/templates/arena"), TEMPLATE_ABSENT);
}

TEST_F(StoreFiles, TreeAgeIgnoresLinks) {
    std::string d = tmp.join("tree");
    write_text(d + "/a/b/file", "x");
    u64 old_us = (os_unix_time_ms() - 48ull * 3600 * 1000) * 1000;
    // Writing the file left fresh times on it and on the folders created for it, so all four are
    // set back 48 hours, the empty string standing for the tree's top folder.
    for (const char *p : {"/a/b/file", "/a/b", "/a", ""}) os_set_file_time((d + p).c_str(), old_us);
    ScratchArena s;
    Allocator a = s.alloc();
    u64 day_ago = (os_unix_time_ms() - 24ull * 3600 * 1000) * 1000;
    EXPECT_FALSE(engine_store_tree_newer_than(d.c_str(), day_ago, &a));
    write_text(tmp.join("fresh/new"), "y");
    std::filesystem::create_directory_symlink(tmp.join("fresh"), d + "/a/link");
    // Creating the link renewed the time of /a, which alone would make the tree look new. With
    // that undone only the link and its fresh target are recent, and neither may count.
    os_set_file_time((d + "/a").c_str(), old_us);
    EXPECT_FALSE(engine_store_tree_newer_than(d.c_str(), day_ago, &a));
    // A single rewritten file two folders down is enough to make the whole tree newer than the
    // limit.
    write_text(d + "/a/b/file", "z");
    EXPECT_TRUE(engine_store_tree_newer_than(d.c_str(), day_ago, &a));
}

TEST(StoreNames, UrlAndPackFileNames) {
    struct Case {
        const char *url, *file, *pack;
    };
    // The file name is what follows the last slash, without the query. A slash inside the query
    // leaves no name at all, neither get nor b.zip. The pack name falls back to pack.zip when the
    // file name is empty, is "." or "..", or holds a backslash or colon.
    const Case cases[] = {
        {"https://cdn.example/packs/jx-1.3.0-core.zip?ticket=ab12", "jx-1.3.0-core.zip", "jx-1.3.0-core.zip"},
        {"jx-core.zip", "jx-core.zip", "jx-core.zip"},
        {"packs/1.2.0/a.zip", "a.zip", "a.zip"},
        {"https://x/get?path=a/b.zip", "", "pack.zip"},
        {"https://x/dir/", "", "pack.zip"},
        {"https://x/..", "..", "pack.zip"},
        {"https://x/.", ".", "pack.zip"},
        {"https://x/a\\b.zip", "a\\b.zip", "pack.zip"},
        {"https://x/c:evil", "c:evil", "pack.zip"},
        {"", "", "pack.zip"},
    };
    ScratchArena s;
    Allocator a = s.alloc();
    for (const Case &c : cases) {
        EXPECT_STREQ(engine_store_url_file_name(&a, c.url), c.file) << c.url;
        EXPECT_STREQ(engine_store_pack_file_name(&a, c.url), c.pack) << c.url;
    }
}

TEST(StoreNames, HexCompareAndStagingNames) {
    std::string lower(128, 'a'), upper(128, 'A');
    EXPECT_TRUE(engine_store_hex_equal(lower.c_str(), 128, upper.c_str(), 128));
    EXPECT_FALSE(engine_store_hex_equal(lower.c_str(), 128, upper.c_str(), 127));
    // A negative length has to be refused as well, not treated as a huge or matching one.
    EXPECT_FALSE(engine_store_hex_equal(lower.c_str(), 128, upper.c_str(), -1));
    EXPECT_FALSE(engine_store_hex_equal("ab", 2, "ac", 2));
    u8 digest[64];
    // The product is cut to 8 bits. The first four bytes are 0, 37, 74 and 111, in hex 00, 25, 4a
    // and 6f, which is the beginning checked below.
    for (int i = 0; i < 64; i++) digest[i] = (u8)(i * 37);
    // Two digits for each of the 64 bytes plus the terminating zero.
    char hex[129];
    engine_store_sha512_hex(digest, hex);
    EXPECT_EQ(std::string(hex).substr(0, 8), "00254a6f");

    store_test_setup();
    ScratchArena s;
    Allocator a = s.alloc();
    std::string one = engine_store_staging_name(&a, "/e", "1.3.0", "template", "starter");
    // The arguments are the same on purpose: only the 16 hex digits at the end may differ, which
    // keeps two stagings of one template from sharing a folder.
    std::string two = engine_store_staging_name(&a, "/e", "1.3.0", "template", "starter");
    std::string prefix = "/e/.staging/1.3.0-template-starter-";
    ASSERT_EQ(one.rfind(prefix, 0), 0u) << one;
    EXPECT_EQ(one.size(), prefix.size() + 16);
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << one;
    EXPECT_NE(one, two);
}
