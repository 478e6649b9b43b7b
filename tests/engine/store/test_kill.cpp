// An install killed with SIGKILL at each step: after a restart the sweep
// cleans up, and the version installed before is intact and loads.
#include <gtest/gtest.h>

#include "os/os_files.h"
#include "store_service_util.h"
#include "store_zip_writer.h"

static std::string env_or(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

static std::string g_kill_at;

static void kill_on_rename(const char *step, const char *path) {
    if (std::string(step) == "rename" && std::string(path) == g_kill_at) raise(SIGKILL);
}

// Ends the process in the middle of deleting a tree moved aside, as an exit
// right after a failed install does while its deletion thread still runs.
static void exit_while_deleting_aside(const char *step, const char *path) {
    if (std::string(step) == "descend" && std::string(path).find("/.staging/~") != std::string::npos) _exit(0);
}

// The child side: runs only when started by the tests below.
TEST(StoreKill, Child) {
    std::string step = env_or("STORE_KILL_STEP");
    if (step.empty()) GTEST_SKIP() << "started by the StoreKillFixture tests only";
    store_test_setup();
    std::string root = env_or("STORE_KILL_ROOT");
    Arena *arena = ARENA_CREATE(JX_MIB(16), JX_MIB(1));
    PackSpec p{"core", env_or("STORE_KILL_URL"), env_or("STORE_KILL_SHA"),
               (uint64_t)atoll(env_or("STORE_KILL_SIZE").c_str()), true};
    const JxReleaseComponent *c = make_components(arena, {p});
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), env_or("STORE_KILL_BASE").c_str(), c, 1, "1.2.0");
    if (step == "swap" || step == "swapped") {
        // Between the two moves, or once the new install stands beside "%.old".
        g_kill_at = root + (step == "swap" ? "/1.2.0.old" : "/1.2.0");
        os_files_test_trace(kill_on_rename);
    }
    if (step == "exit-after-failure") os_files_test_trace(exit_while_deleting_aside);
    poll_until_done([&] {
        i32 r = engine_store_install_poll(job);
        if (step == "download" && job->step == STORE_STEP_DOWNLOAD && job->progress_high_mark > 0) raise(SIGKILL);
        if (step == "extract" && job->step == STORE_STEP_EXTRACT && job->entry_index > 0) raise(SIGKILL);
        return r;
    });
    if (step == "exit-after-failure") {
        // The deletion thread ends the process once it is under way.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(3); // never reached when the kill came
}

struct StoreKillFixture : testing::Test {
    WebService ws;
    TempDir tmp;
    std::string root;
    void SetUp() override {
        store_test_setup();
        ASSERT_TRUE(ws.start());
        root = tmp.join("engines");
    }

    int run_child(const std::string &step, const PackSpec &p) {
        std::vector<std::string> env_strings = {"STORE_KILL_STEP=" + step, "STORE_KILL_ROOT=" + root,
                                                "STORE_KILL_URL=" + p.url, "STORE_KILL_SHA=" + p.sha512,
                                                "STORE_KILL_SIZE=" + std::to_string(p.size),
                                                "STORE_KILL_BASE=" + ws.base};
        for (char **e = environ; *e; e++) env_strings.push_back(*e);
        std::vector<char *> envp;
        for (std::string &s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string filter = "--gtest_filter=StoreKill.Child";
        char *argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
};

TEST_F(StoreKillFixture, AtEachStep) {
    Arena *arena = ARENA_CREATE(JX_MIB(16), JX_MIB(1));
    Allocator a = allocator_arena(arena);
    std::string sdk = read_text(ws.root() + "/packs/1.2.0/jx-1.2.0-linux-core.zip");
    PackSpec original{"core", "packs/1.2.0/jx-1.2.0-linux-core.zip", sha512_hex_of(sdk), sdk.size(), true};
    const JxReleaseComponent *c = make_components(arena, {original});
    StoreInstallJob *job = engine_store_sdk_install(root.c_str(), ws.base.c_str(), c, 1, "1.2.0");
    ASSERT_EQ(run_job(job), STORE_JOB_DONE);
    engine_store_install_free(job);
    write_text(root + "/1.2.0/marker.txt", "the first install");

    // A pack whose extraction takes several polls.
    std::vector<TestZipEntry> entries = {{"jx-sdk/jxsdk.jxt", sdk_manifest("1.2.0")}};
    for (int i = 0; i < 4; i++) entries.push_back({"jx-sdk/big" + std::to_string(i), std::string(3 << 20, 'a' + i)});
    std::string big = test_zip(entries);
    write_text(ws.root() + "/packs/custom/big.zip", big);
    PackSpec slow{"core", "packs/custom/big.zip", sha512_hex_of(big), big.size(), true};

    struct Case {
        std::string step, faults;
        PackSpec pack;
    };
    const Case cases[] = {
        {"download", R"([{"path":"/packs/custom/*","hold":true,"stall_after":4096}])", slow},
        {"extract", "[]", slow},
        {"swap", "[]", original},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.step);
        ASSERT_TRUE(ws.faults(cs.faults));
        EXPECT_EQ(run_child(cs.step, cs.pack), 128 + SIGKILL);
        ASSERT_TRUE(ws.faults("[]"));
        if (cs.step == "swap") {
            EXPECT_TRUE(exists(root + "/1.2.0.old")) << "killed between the two moves";
        }

        // The restart: the sweep puts the old install back; it lists and loads.
        engine_store_sweep_staging(root.c_str());
        EXPECT_EQ(read_text(root + "/1.2.0/marker.txt"), "the first install");
        EXPECT_FALSE(exists(root + "/1.2.0.old"));
        EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "1.2.0", nullptr, &a));
        InstalledSdkList list = {};
        engine_store_list_sdks(root.c_str(), &list, &a);
        ASSERT_EQ(list.count, 1u);
        EXPECT_STREQ(list.entries[0].version, "1.2.0");

        // The leftover staging folder goes once it is a day old.
        std::string staging = root + "/.staging/1.2.0";
        if (exists(staging)) {
            u64 old_us = (os_unix_time_ms() - 25ull * 3600 * 1000) * 1000;
            for (auto &e : std::filesystem::recursive_directory_iterator(staging))
                os_set_file_time(e.path().c_str(), old_us);
            os_set_file_time(staging.c_str(), old_us);
            engine_store_sweep_staging(root.c_str());
        }
        EXPECT_TRUE(list_dir(root + "/.staging").empty());
    }
    // And a later install goes through.
    job = engine_store_sdk_install(root.c_str(), ws.base.c_str(), c, 1, "1.2.0");
    EXPECT_EQ(run_job(job), STORE_JOB_DONE);
    engine_store_install_free(job);
    EXPECT_FALSE(exists(root + "/1.2.0/marker.txt"));

    // Killed once the new install stands and the old one waits beside it as
    // "1.2.0.old" (a whole engine of the same version): the start-up sweep
    // leaves exactly one engine of that version, the new one, complete.
    write_text(root + "/1.2.0/marker.txt", "the old install");
    EXPECT_EQ(run_child("swapped", original), 128 + SIGKILL);
    ASSERT_TRUE(exists(root + "/1.2.0.old"));
    ASSERT_TRUE(exists(root + "/1.2.0/jxsdk.jxt"));
    engine_store_sweep_staging(root.c_str());
    EXPECT_FALSE(exists(root + "/1.2.0.old"));
    EXPECT_FALSE(exists(root + "/1.2.0/marker.txt")) << "the new install stays";
    InstalledSdkList list = {};
    engine_store_list_sdks(root.c_str(), &list, &a);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.entries[0].version, "1.2.0");
    EXPECT_TRUE(engine_store_sdk_manifest_read(root.c_str(), "1.2.0", nullptr, &a));
    arena_destroy(arena);
}

// A failed install whose process ends before the deletion of its staging
// tree has finished: the next start's sweep removes what is left at once.
TEST_F(StoreKillFixture, ExitBeforeTheDeletionOfAFailedInstallEnds) {
    std::vector<TestZipEntry> entries;
    for (int i = 0; i < 200; i++) entries.push_back({"jx-sdk/lib/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "x"});
    entries.push_back({"jx-sdk/../../evil.txt", "refused"});
    std::string bad = test_zip(entries);
    write_text(ws.root() + "/packs/custom/refused.zip", bad);
    PackSpec p{"core", "packs/custom/refused.zip", sha512_hex_of(bad), bad.size(), true};
    EXPECT_EQ(run_child("exit-after-failure", p), 0);
    std::vector<std::string> left = list_dir(root + "/.staging");
    ASSERT_EQ(left.size(), 1u) << "the process ended with the tree still there";
    ASSERT_TRUE(exists(root + "/.staging/" + left[0] + "/lib"));

    LogSince log;
    engine_store_sweep_staging(root.c_str());
    EXPECT_TRUE(list_dir(root + "/.staging").empty());
    EXPECT_TRUE(log.has("engine_store: removing stale staging folder " + root + "/.staging/" + left[0]));
    EXPECT_FALSE(exists(tmp.join("evil.txt")));
}
