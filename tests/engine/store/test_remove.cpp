/*
 * Exercises the removal side of the engine store on a temporary folder tree: components, whole
 * versions, templates, and the rule that receipt paths must satisfy. The fixture lays down one
 * engine under a root; its tests add files, call a removal function and compare the return code,
 * the log and what is left on disk. A whole version is first renamed into the .staging folder
 * beside the engines and deleted there, so the tests look in both places. A removal started as a
 * job is polled to its end and then freed, or freed while it still runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "os/os_files.h"
#include "store_test_util.h"

// One engine folder, 1.3.0, whose manifest names the same version as the folder, and a jxbuild
// file that tests hold open to make the engine count as in use. gtest builds a new fixture object
// for each test, so a test may delete the engine without touching the next one.
struct StoreRemove : testing::Test {
    TempDir tmp;
    std::string root, engine;
    void SetUp() override {
        store_test_setup();
        root = tmp.join("engines");
        engine = root + "/1.3.0";
        write_text(engine + "/jxsdk.jxt", sdk_manifest("1.3.0"));
        write_text(engine + "/jxbuild", "tool");
    }
    // Writes the receipt a component removal goes by: files are paths relative to the engine
    // folder, prune lists folders that go with all they contain. The listed files are not created
    // here, so a test writes the ones it needs itself.
    void receipt(const std::string &name, const std::vector<std::string> &files,
                 const std::vector<std::string> &prune = {}) {
        write_text(engine + "/components/" + name + ".jxt", component_receipt(name, files, prune));
    }
};

// The rule judges whole path parts: a part that is exactly .. fails anywhere, even in a/.. which
// stays inside, while a..b and ...x pass because the dots belong to a longer name. Backslashes and
// colons fail on Linux too, as do absolute paths, the empty path and null.
TEST(StoreRemovePaths, RelativePathRule) {
    struct Case {
        const char *path;
        bool safe;
    };
    const Case cases[] = {
        {"bin/tool", true},       {"a..b/c", true},   {".hidden", true},      {"...x", true},
        {"../outside.txt", false}, {"a/../../b", false}, {"a/..", false},     {"/etc/passwd", false},
        {"a\\b", false},          {"c:/x", false},    {"", false},            {"..", false},
    };
    for (const Case &c : cases) EXPECT_EQ(engine_store_relative_path_safe(c.path), c.safe) << c.path;
    EXPECT_FALSE(engine_store_relative_path_safe(nullptr));
}

TEST_F(StoreRemove, ComponentRemovalDeletesListedFilesPrunesFoldersKeepsEngine) {
    write_text(engine + "/bin/tools/a", "a");
    write_text(engine + "/bin/tools/b", "b");
    write_text(engine + "/share/wasm/x/y", "y");
    write_text(engine + "/share/docs/readme", "other component");
    write_text(engine + "/plugins/wasm/p", "p");
    write_text(engine + "/lib/keep", "other component");
    // already/gone is listed but never written. A file that is missing already is no failure, so
    // the removal still returns 0; the same holds for never/made among the prune folders.
    receipt("wasm", {"bin/tools/a", "bin/tools/b", "already/gone", "lib/wasm.a"},
            {"share/wasm", "plugins/wasm", "never/made"});
    write_text(engine + "/lib/wasm.a", "w");
    EXPECT_EQ(engine_store_component_remove(root.c_str(), "1.3.0", "wasm"), 0);
    EXPECT_FALSE(exists(engine + "/bin")) << "emptied folders go, up to the engine folder";
    // share/wasm/x/y is in no file list and goes because its folder is pruned. share itself stays,
    // since docs/readme still stands in it.
    EXPECT_FALSE(exists(engine + "/share/wasm"));
    EXPECT_TRUE(exists(engine + "/share/docs/readme"));
    EXPECT_FALSE(exists(engine + "/plugins")) << "a folder emptied by a pruned folder goes as well";
    EXPECT_TRUE(exists(engine + "/lib/keep"));
    EXPECT_FALSE(exists(engine + "/components/wasm.jxt"));
    EXPECT_TRUE(exists(engine + "/jxsdk.jxt"));
}

// A refusal has to come before anything is deleted. The receipts with a bad path list bin/first
// ahead of it, so a removal that checked each path just before deleting it would have lost
// bin/first by the time it refused.
TEST_F(StoreRemove, ComponentRemovalRefusals) {
    // Two levels up from engines/1.3.0 is the temporary folder itself, so the ../../outside.txt in
    // the dotdot receipt names exactly this file.
    write_text(tmp.join("outside.txt"), "must stay");
    write_text(engine + "/bin/first", "listed before the bad path");
    // This receipt is sound and its file exists, so the 2 expected for core does not come from the
    // receipt.
    receipt("core", {"bin/first"});
    receipt("empty", {});
    receipt("dotdot", {"bin/first", "../../outside.txt"});
    receipt("abs", {"bin/first", "/etc/hostname"});
    receipt("back", {"bin/first", "a\\b"});
    receipt("colon", {"bin/first", "c:x"});
    receipt("prune", {"bin/first"}, {"../.."});
    write_text(engine + "/components/corrupt.jxt", "nonsense");
    struct Case {
        const char *folder, *component;
        int want;
        const char *log;
    };
    // The results tell the refusals apart: 1 when the engine or a readable receipt is not found, 2
    // for core, 3 for a receipt that lists no files, 5 for an unsafe path. A component name with
    // slashes gives 1, like one that is missing.
    const Case cases[] = {
        {"1.3.0", "core", 2, nullptr},
        {"9.9.9", "wasm", 1, nullptr},
        {"1.3.0", "missing", 1, nullptr},
        {"1.3.0", "corrupt", 1, "has a corrupt component receipt"},
        {"1.3.0", "empty", 3, nullptr},
        {"1.3.0", "dotdot", 5, "engine_store: component dotdot receipt lists unsafe path ../../outside.txt"},
        {"1.3.0", "abs", 5, "receipt lists unsafe path /etc/hostname"},
        {"1.3.0", "back", 5, "receipt lists unsafe path a\\b"},
        {"1.3.0", "colon", 5, "receipt lists unsafe path c:x"},
        {"1.3.0", "prune", 5, "engine_store: component prune receipt lists unsafe prune_dir ../.."},
        {"1.3.0", "../1.3.0/components/dotdot", 1, nullptr},
    };
    for (const Case &c : cases) {
        LogSince log;
        EXPECT_EQ(engine_store_component_remove(root.c_str(), c.folder, c.component), c.want) << c.component;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
        EXPECT_EQ(read_text(engine + "/bin/first"), "listed before the bad path") << c.component;
        EXPECT_EQ(read_text(tmp.join("outside.txt")), "must stay");
    }
}

TEST_F(StoreRemove, ComponentInUseOrIncompleteKeepsTheReceipt) {
    receipt("wasm", {"bin/a"});
    write_text(engine + "/bin/a", "a");
    // An open descriptor on one file of the engine is enough for result 4, with bin/a untouched.
    // It has to be closed before the next part, or that removal would stop at 4 as well.
    int fd = open((engine + "/jxbuild").c_str(), O_RDONLY);
    EXPECT_EQ(engine_store_component_remove(root.c_str(), "1.3.0", "wasm"), 4);
    close(fd);
    EXPECT_TRUE(exists(engine + "/bin/a"));

    // A listed "file" that is a non-empty folder cannot be deleted as a file.
    receipt("stuck", {"bin/a", "blocked"});
    write_text(engine + "/blocked/inner", "x");
    LogSince log;
    EXPECT_EQ(engine_store_component_remove(root.c_str(), "1.3.0", "stuck"), 5);
    EXPECT_TRUE(log.has("engine_store: failed to remove file " + engine + "/blocked (check permissions)"));
    EXPECT_TRUE(log.has("engine_store: stuck component removal from 1.3.0 incomplete"));
    // The receipt stays after an incomplete removal because it is the list a second run works
    // from.
    EXPECT_TRUE(exists(engine + "/components/stuck.jxt"));
    EXPECT_FALSE(exists(engine + "/bin/a")) << "what could go went";
    // With blocked gone, both listed paths are missing, and missing paths count as done, so the
    // second run returns 0.
    std::filesystem::remove_all(engine + "/blocked");
    EXPECT_EQ(engine_store_component_remove(root.c_str(), "1.3.0", "stuck"), 0) << "a re-run finishes it";
}

TEST_F(StoreRemove, VersionRemoval) {
    write_text(root + "/1.2.0/jxsdk.jxt", sdk_manifest("1.2.0"));
    write_text(root + "/notengine/data.txt", "user data");
    // The manifest is valid but names 1.2.0, so folder and manifest disagree. That gives 3, the
    // same as a folder without a manifest.
    write_text(root + "/mislabelled/jxsdk.jxt", sdk_manifest("1.2.0"));
    // Here the last argument equals the folder to remove, which is refused with 1. The calls below
    // pass another version or an empty string and so get past this check.
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", "1.3.0"), 1);
    int fd = open((engine + "/jxbuild").c_str(), O_RDONLY);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", "1.2.0"), 2);
    close(fd);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "7.7.7", ""), 3);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "notengine", ""), 3);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "mislabelled", ""), 3);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "..", ""), 3);
    EXPECT_TRUE(exists(root + "/notengine/data.txt"));
    // A link inside the engine goes as a link; what it names stays.
    write_text(tmp.join("linked/keep.txt"), "keep");
    std::filesystem::create_directory_symlink(tmp.join("linked"), engine + "/link");
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", "1.2.0"), 0);
    EXPECT_FALSE(exists(engine));
    EXPECT_EQ(read_text(tmp.join("linked/keep.txt")), "keep");
}

// Polls a removal started off this lane until its deletion has ended.
static i32 finish_removal(StoreRemoval *job) {
    // Starting as running makes the loop poll. If 60 seconds pass first, the caller gets
    // STORE_REMOVAL_RUNNING back and its comparison fails, where an endless loop would hang the
    // test.
    i32 result = STORE_REMOVAL_RUNNING;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result == STORE_REMOVAL_RUNNING && std::chrono::steady_clock::now() < deadline) {
        result = engine_store_removal_poll(job);
        if (result == STORE_REMOVAL_RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The job is freed after a timeout too, so the caller's pointer must not be polled or freed
    // again.
    engine_store_removal_free(job);
    return result;
}

TEST_F(StoreRemove, VersionRemovalDeletesOffTheCallingLane) {
    // 20 folders of 100 files, 2,000 in all, keep the deletion busy long enough for the sweep
    // below to have a chance of meeting it under way.
    for (int d = 0; d < 20; d++)
        for (int f = 0; f < 100; f++) write_text(engine + "/lib" + std::to_string(d) + "/f" + std::to_string(f), "x");
    StoreRemoval *job = nullptr;
    // The checks still answer at once, with nothing started.
    EXPECT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "1.3.0", &job), 1);
    EXPECT_EQ(engine_store_version_remove_start(root.c_str(), "7.7.7", "", &job), 3);
    EXPECT_EQ(job, nullptr);
    ASSERT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "", &job), 0);
    ASSERT_NE(job, nullptr);
    // The rename and the deletion run on the removal's own thread, which a
    // sweep meanwhile leaves alone.
    engine_store_sweep_staging(root.c_str());
    EXPECT_EQ(finish_removal(job), 0);
    EXPECT_FALSE(exists(engine));
    EXPECT_TRUE(list_dir(root + "/.staging").empty());
    EXPECT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "", &job), 3);

    // Freed while it runs, the deletion still ends by itself.
    write_text(engine + "/jxsdk.jxt", sdk_manifest("1.3.0"));
    for (int f = 0; f < 500; f++) write_text(engine + "/lib/f" + std::to_string(f), "x");
    ASSERT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "", &job), 0);
    // After this nothing can be asked of the job, so its end has to be read from the disk.
    engine_store_removal_free(job);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The folder leaves its place on the removal's thread: until it has, an
    // empty staging folder only means the move has not happened yet.
    auto removed = [&] { return !exists(engine) && list_dir(root + "/.staging").empty(); };
    while (!removed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(exists(engine));
    EXPECT_TRUE(list_dir(root + "/.staging").empty());
}

// A folder that cannot leave its place is not deleted at all.
TEST_F(StoreRemove, VersionRemovalThatCannotMoveTheFolderAsideDeletesNothing) {
    // With a plain file at .staging nothing can be moved into a folder of that name, so the rename
    // fails before any deletion. The start still returns 0, because its checks pass; the 4 arrives
    // through the poll.
    write_text(root + "/.staging", "a file where the staging folder goes");
    LogSince log;
    StoreRemoval *job = nullptr;
    ASSERT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "", &job), 0);
    EXPECT_EQ(finish_removal(job), 4);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", ""), 4);
    EXPECT_TRUE(log.has("engine_store: failed to remove " + engine + " completely (check permissions)"));
    EXPECT_EQ(read_text(engine + "/jxsdk.jxt"), sdk_manifest("1.3.0"));
}

TEST_F(StoreRemove, VersionRemovalReportsFilesLeftBehind) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    write_text(engine + "/locked/held.txt", "x");
    // Without write permission on locked, held.txt cannot be unlinked, as deleting a file changes
    // the folder that holds it. The engine can still be renamed, since locked just moves along
    // inside it.
    std::filesystem::permissions(engine + "/locked", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    LogSince log;
    StoreRemoval *job = nullptr;
    ASSERT_EQ(engine_store_version_remove_start(root.c_str(), "1.3.0", "", &job), 0);
    EXPECT_EQ(finish_removal(job), 4);
    EXPECT_FALSE(exists(engine)) << "the engine is not listed half deleted";
    std::vector<std::string> left = list_dir(root + "/.staging");
    // left[0] is read below, so the test must stop here if the list is empty.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(log.has("engine_store: failed to remove " + root + "/.staging/" + left[0] +
                        " completely (check permissions)"))
        << log.text();
    // Every sweep tries again at once, and what stayed behind goes as soon
    // as it can, without waiting a day.
    engine_store_sweep_staging(root.c_str());
    EXPECT_EQ(list_dir(root + "/.staging").size(), 1u);
    std::string held = root + "/.staging/" + left[0];
    // The permissions are all that changes between the two sweeps: the first leaves the remains in
    // place, the second can delete them.
    std::filesystem::permissions(held + "/locked", std::filesystem::perms::owner_all);
    engine_store_sweep_staging(root.c_str());
    EXPECT_TRUE(list_dir(root + "/.staging").empty());

    // The synchronous removal reports the same.
    write_text(engine + "/jxsdk.jxt", sdk_manifest("1.3.0"));
    write_text(engine + "/locked/held.txt", "x");
    std::filesystem::permissions(engine + "/locked", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    EXPECT_EQ(engine_store_version_remove(root.c_str(), "1.3.0", ""), 4);
    // The folder names under .staging are not known to the test, so it lists them to give the
    // rights back, without which the remains could not be deleted.
    for (const std::string &l : list_dir(root + "/.staging"))
        std::filesystem::permissions(root + "/.staging/" + l + "/locked", std::filesystem::perms::owner_all);
}

// Of the two templates, starter has a download.jxt and can be removed, while empty is refused with
// 2 and stays. An unknown name and one that leads out of the templates folder both give 1.
TEST_F(StoreRemove, TemplateRemoval) {
    write_text(engine + "/templates/empty/jxproject.jxt", "x");
    write_text(engine + "/templates/starter/jxproject.jxt", "x");
    write_text(engine + "/templates/starter/download.jxt", "x");
    EXPECT_EQ(engine_store_template_remove(root.c_str(), "1.3.0", "empty"), 2);
    EXPECT_TRUE(exists(engine + "/templates/empty/jxproject.jxt"));
    EXPECT_EQ(engine_store_template_remove(root.c_str(), "1.3.0", "none"), 1);
    EXPECT_EQ(engine_store_template_remove(root.c_str(), "1.3.0", "../x"), 1);
    EXPECT_EQ(engine_store_template_remove(root.c_str(), "1.3.0", "starter"), 0);
    EXPECT_FALSE(exists(engine + "/templates/starter"));
    EXPECT_TRUE(list_dir(root + "/.staging").empty());
}
