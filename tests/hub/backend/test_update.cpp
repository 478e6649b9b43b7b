// The hub update against the stand-in web service: check, download, the
// staged record, the restart and the swap, forced updates and updates left
// staged by an earlier run. The running executable is a script in a
// temporary folder and relaunching is recorded, never done.
#include <gtest/gtest.h>

#include "engine/store/self_update.h"
#include "hub/backend/backend_test_util.h"
#include "lib/crypto.h"

using namespace hub_test;

static const char *const k_payload = "#!/bin/sh\necho \"Tolvar Studio 1.0.1.000\"\n";

static std::vector<std::string> g_relaunched;
static bool record_relaunch(const char *exe_path) {
    g_relaunched.push_back(exe_path);
    return true;
}

struct Update : ::testing::Test {
    World w;
    std::string app = w.dir.path + "/app";
    std::string exe = app + "/tolvar-studio";
    std::unique_ptr<EnvGuard> base;
    HubBackend &b() { return w.hub(); }
    HubUpdateState &u() { return w.hub().update; }

    void SetUp() override {
        write_text(exe, "#!/bin/sh\necho old\n");
        chmod(exe.c_str(), 0755);
        g_relaunched.clear();
        hub_update_test_set_host("1.0.0.002", exe.c_str(), record_relaunch);
    }
    void TearDown() override { hub_update_test_set_host(nullptr, nullptr, nullptr); }

    void serve(Service &s, std::vector<std::string> options = {}) {
        std::string payload = w.dir.path + "/payload.sh";
        write_text(payload, k_payload);
        options.insert(options.end(), {"--hub-exe", payload});
        ASSERT_TRUE(s.start(options));
        base = std::make_unique<EnvGuard>("JX_API_BASE", s.base.c_str());
    }

    bool reaches(u32 state) { return w.frames_until([&] { return u().state == state; }); }
};

TEST_F(Update, FromCheckToRestart) {
    Service s;
    serve(s);
    w.start();
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_CHECKING);
    EXPECT_STREQ(u().current_version, "1.0.0.002");
    ASSERT_TRUE(reaches(HUB_UPDATE_READY));
    EXPECT_STREQ(u().new_version, "1.0.1.000");
    EXPECT_EQ(u().forced, 0u);
    EXPECT_EQ(u().answered, 1u);
    EXPECT_EQ(u().bytes_done, u().size);
    EXPECT_EQ(read_text(app + "/.tolvar-studio-1.0.1.000.update"), k_payload);
    std::string staged = read_text(app + "/staged.jxt");
    EXPECT_NE(staged.find("version \"1.0.1.000\""), std::string::npos) << staged;
    w.enter_main();
    EXPECT_TRUE(hub_update_offered(&b()));

    hub_update_restart_confirm(&b());
    EXPECT_FALSE(b().confirm.open) << "nothing runs: no question";
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_APPLYING) << "the card shows the restart under way from the click";
    hub_update_dismiss(&b());
    EXPECT_EQ(u().dismissed, 0u) << "applying cannot be dismissed";
    // The swap reads the payload again and flushes it: the file thread makes
    // it while the frames go on.
    EXPECT_EQ(b().quit_request, 0u);
    ASSERT_TRUE(w.frames_until([&] { return b().quit_request == 1; })) << u().state;
    ASSERT_EQ(g_relaunched.size(), 1u);
    EXPECT_EQ(g_relaunched[0], exe);
    EXPECT_EQ(read_text(exe), k_payload);
    EXPECT_FALSE(fs::exists(app + "/staged.jxt"));
    EXPECT_FALSE(fs::exists(app + "/.tolvar-studio-1.0.1.000.update"));
}

// The download, the staged record, the swap and the clean-up touch the
// program's folder from threads of the hub's own: with the folder slowed,
// the frame makes no file call there from the check to the relaunch.
TEST_F(Update, TheFrameLeavesTheProgramsFolderAlone) {
    Service s;
    serve(s);
    w.start();
    std::unique_ptr<SlowFolderWatch> slow = std::make_unique<SlowFolderWatch>(app, 50);
    bool ready = reaches(HUB_UPDATE_READY);
    w.enter_main();
    hub_update_restart_confirm(&b());
    bool relaunched = ready && w.frames_until([&] { return b().quit_request == 1; });
    u32 frame_calls = slow->frame_calls();
    slow.reset();
    ASSERT_TRUE(ready) << u().state;
    ASSERT_TRUE(relaunched) << u().state;
    EXPECT_EQ(read_text(exe), k_payload);
    EXPECT_FALSE(fs::exists(app + "/staged.jxt"));
    EXPECT_EQ(frame_calls, 0u) << "the frame made file calls in the program's folder";
}

TEST_F(Update, RestartAsksWhenProjectsRun) {
    Service s;
    serve(s);
    w.add_engine("1.2.0");
    std::string folder = w.add_project_folder("Orbit", "1.2.0");
    w.start();
    w.enter_main();
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_TRUE(reaches(HUB_UPDATE_READY));
    EnvGuard scenario("JXBUILD_SCENARIO", "hang");
    ASSERT_TRUE(hub_projects_run(&b(), 0)) << b().run_message;
    ASSERT_TRUE(w.run_started(0));
    hub_update_restart_confirm(&b());
    ASSERT_TRUE(b().confirm.open);
    EXPECT_STREQ(b().confirm.title, "Restart Tolvar Studio?");
    EXPECT_STREQ(b().confirm.message, "1 running project will be stopped.");
    EXPECT_EQ(b().confirm.kind, HUB_CONFIRM_RESTART_FOR_UPDATE);
    hub_confirm_apply(&b());
    EXPECT_EQ(b().projects[0].running, 0u);
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_APPLYING);
}

TEST_F(Update, RequiredReleaseForcesOnlyBeforeTheSplashEnds) {
    Service s;
    serve(s, {"--hub-min-version", "1.0.1.000"});
    {
        w.start();
        // The splash waits for the answer; the update-required phase then
        // applies the download as soon as it is ready.
        ASSERT_TRUE(w.frames_until([&] { return b().quit_request == 1; })) << u().state;
        EXPECT_EQ(u().forced, 1u);
        EXPECT_FALSE(hub_update_offered(&b()));
        EXPECT_EQ(b().phase, HUB_PHASE_UPDATE_REQUIRED);
        EXPECT_EQ(read_text(exe), k_payload);
    }
    write_text(exe, "#!/bin/sh\necho old\n");
    World later;
    EnvGuard served("JX_API_BASE", s.base.c_str());
    hub_update_test_set_host("1.0.0.002", exe.c_str(), record_relaunch);
    later.start();
    later.hub().update.answered = 1; // the splash ended before the answer
    ASSERT_TRUE(later.frames_until([&] { return later.hub().update.state == HUB_UPDATE_READY; }))
        << later.hub().update.state;
    EXPECT_EQ(later.hub().update.forced, 0u);
}

static bool fail_relaunch(const char *) { return false; }

TEST_F(Update, ForcedUpdateWhoseRelaunchFailsWaitsForRetry) {
    Service s;
    serve(s, {"--hub-min-version", "1.0.1.000"});
    hub_update_test_set_host("1.0.0.002", exe.c_str(), fail_relaunch);
    w.start();
    ASSERT_TRUE(reaches(HUB_UPDATE_FORCED_FAILED)) << u().state;
    EXPECT_EQ(b().phase, HUB_PHASE_UPDATE_REQUIRED);
    EXPECT_EQ(b().quit_request, 0u);
    // Retry starts over and ends the same way while relaunching fails.
    hub_update_retry(&b());
    EXPECT_NE(u().state, (u32)HUB_UPDATE_FORCED_FAILED);
    ASSERT_TRUE(reaches(HUB_UPDATE_FORCED_FAILED)) << u().state;
}

// Writes an update an earlier run staged: payload, its hash record and
// "staged.jxt".
static void stage(const std::string &app, const std::string &version, bool record) {
    std::string name = app + "/.tolvar-studio-" + version + ".update";
    write_text(name, k_payload);
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512(digest, k_payload, strlen(k_payload));
    char hex[2 * CRYPTO_SHA512_SIZE + 1];
    for (u32 i = 0; i < CRYPTO_SHA512_SIZE; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    if (record) write_text(name + ".sha512", hex);
    write_text(app + "/staged.jxt", "type JxStagedUpdate\nversion 1\n---\nversion \"" + version + "\"\nsha512 \"" +
                                        hex + "\"\n");
}

TEST_F(Update, StagedUpdatesAtStart) {
    struct Case {
        const char *version;
        bool record;
        bool applied;
    };
    const Case cases[] = {
        {"1.0.0.001", true, false},  // not newer than the running build
        {"1.0.3.000", false, false}, // its hash record is missing
        {"1.0.3.000", true, true},
    };
    for (const Case &c : cases) {
        write_text(exe, "#!/bin/sh\necho old\n");
        g_relaunched.clear();
        stage(app, c.version, c.record);
        World run;
        hub_update_test_set_host("1.0.0.002", exe.c_str(), record_relaunch);
        run.start();
        HubUpdateState &ru = run.hub().update;
        std::string payload = app + "/.tolvar-studio-" + std::string(c.version) + ".update";
        if (!c.applied) {
            EXPECT_EQ(ru.state, (u32)HUB_UPDATE_CHECKING) << c.version;
            EXPECT_FALSE(fs::exists(app + "/staged.jxt")) << c.version;
            EXPECT_FALSE(fs::exists(payload)) << c.version;
            EXPECT_STREQ(ru.new_version, "");
            continue;
        }
        EXPECT_EQ(ru.state, (u32)HUB_UPDATE_APPLYING);
        EXPECT_EQ(ru.applying_staged, 1u);
        EXPECT_EQ(ru.answered, 1u);
        // Relaunched once the file thread has deleted the staged files.
        EXPECT_TRUE(run.frames_until([&] { return run.hub().quit_request == 1u; }));
        EXPECT_EQ(g_relaunched.size(), 1u);
        EXPECT_EQ(read_text(exe), k_payload);
        EXPECT_FALSE(fs::exists(app + "/staged.jxt"));
    }
}

TEST_F(Update, UnversionedBuildIsOff) {
    hub_update_test_set_host("dev build", exe.c_str(), record_relaunch);
    LogSince log;
    w.start();
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_OFF);
    EXPECT_TRUE(log.has("hub update: off (not a replaceable install of a versioned build)"));
    w.frame();
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_OFF);
}

// The build's own output is never replaced, even pointed at a service that
// offers a newer hub: updates are tried on a copy.
TEST_F(Update, ABuildsOwnOutputIsNeverReplaced) {
    Service s;
    serve(s);
    write_text(app + "/CMakeCache.txt", "# the build folder's cache\n");
    LogSince log;
    w.start();
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_OFF);
    EXPECT_TRUE(log.has("hub update: off (not a replaceable install of a versioned build: " + exe +
                        " is a build's output)"))
        << log.text();
    w.frame();
    EXPECT_EQ(u().state, (u32)HUB_UPDATE_OFF);
    EXPECT_EQ(read_text(exe), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(app + "/staged.jxt"));
}
