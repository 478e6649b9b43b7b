// Publishing through the stand-in build tool, driven frame by frame: the
// outputs each target leaves, failures, cancelling, and the Publish page's
// signing query.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"

using namespace hub_test;

struct Publish : ::testing::Test {
    World w;
    HubBackend &b() { return w.hub(); }

    // `body`: the project file's lines after its name (the pin included).
    u32 start_with_project(const std::string &body = "") {
        w.add_engine("1.2.0", {"core", "wasm"});
        std::string folder = w.add_project_folder("Orbit", "1.2.0");
        if (!body.empty()) write_text(folder + "/jxproject.jxt", project_file("Orbit", body));
        w.start();
        w.enter_main();
        EXPECT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
        return b().project_count - 1;
    }

    // The tool starts once the file thread has read the project file.
    int started_pid() {
        EXPECT_TRUE(w.frames_until([&] { return b().publish.job.process.pid != 0; }));
        return b().publish.job.process.pid;
    }

    HubPublishResult *publish(u32 i) {
        EXPECT_TRUE(hub_publish_start(&b(), i)) << b().run_message;
        EXPECT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
        return hub_publish_result(&b(), i);
    }
};

TEST_F(Publish, EachTargetListsItsOutputs) {
    u32 i = start_with_project("engine_version 1.2.0\npublish\n  product_name Rocket\n");
    struct Case {
        u32 target, multi;
        const char *folder;
        std::vector<std::string> names;
        const char *detail;
    };
    const Case cases[] = {
        {HUB_PUBLISH_DESKTOP, 0, "linux", {"Rocket", "Rocket-linux.zip"}, ""},
        {HUB_PUBLISH_WEB, 1, "wasm", {"Rocket-web"}, "index.html and 2 other files"},
        {HUB_PUBLISH_WEB, 0, "wasm-ios", {"Rocket-web-single"}, "index.html and 2 other files"},
    };
    for (const Case &c : cases) {
        b().projects[i].publish_target = c.target;
        b().projects[i].multi_thread = c.multi;
        HubPublishResult *r = publish(i);
        ASSERT_EQ(r->state, 1u) << c.folder << ": " << r->message;
        std::string folder = std::string(b().projects[i].folder) + "/out/" + c.folder + "/publish/Orbit";
        EXPECT_EQ(r->output_folder, folder);
        ASSERT_EQ(r->output_count, c.names.size()) << c.folder;
        for (u32 k = 0; k < r->output_count; k++) {
            EXPECT_EQ(r->outputs[k].name, c.names[k]);
            EXPECT_GT(r->outputs[k].size, 0u) << c.names[k];
        }
        EXPECT_STREQ(r->outputs[0].detail, c.detail);
        // Listed on the calling thread from the job's names, the same outputs.
        static HubPublishResult again;
        memset(&again, 0, sizeof again);
        ScratchArena scratch;
        hub_publish_outputs_collect(&b(), &again, scratch.alloc());
        EXPECT_EQ(again.output_count, r->output_count);
        EXPECT_STREQ(again.output_folder, r->output_folder);
    }
    // A target the host does not offer publishes its desktop build.
    b().projects[i].publish_target = HUB_PUBLISH_MACOS;
    EXPECT_EQ(hub_publish_project_target(&b(), i), HUB_PUBLISH_DESKTOP);
}

TEST_F(Publish, OutputListing) {
    setup();
    TempDir d;
    write_text(d.join("P.app/Contents/MacOS/P"), "12345");
    write_text(d.join("P-macos.dmg"), "1");
    write_text(d.join("P-macos.zip"), "12");
    write_text(d.join("P-ios.ipa"), "1");
    write_text(d.join("only/index.html"), "x");
    write_text(d.join("two/index.html"), "x");
    write_text(d.join("two/a/b/c.js"), "xy");
    write_text(d.join("none/a.js"), "x");
    ScratchArena s;
    static HubPublishResult r;
    const char *names[] = {"P.app", "P-macos.dmg", "P-macos.zip", "P-ios.ipa"};
    for (const char *n : names) hub_publish_outputs_add(&r, d.path.c_str(), n, cstr_ends_with(n, ".app"), s.alloc());
    ASSERT_EQ(r.output_count, 3u);
    EXPECT_EQ(r.outputs[0].size, 5u);
    EXPECT_EQ(r.outputs[2].size, 2u);
    struct Case {
        const char *name, *detail;
        u64 size;
    };
    const Case cases[] = {{"only", "index.html and 0 other files", 1},
                          {"two", "index.html and 1 other file", 3},
                          {"none", "1 file", 1}};
    for (const Case &c : cases) {
        memset(&r, 0, sizeof r);
        hub_publish_web_output(&r, d.path.c_str(), c.name, s.alloc());
        ASSERT_EQ(r.output_count, 1u);
        EXPECT_STREQ(r.outputs[0].detail, c.detail);
        EXPECT_EQ(r.outputs[0].size, c.size);
    }
}

TEST_F(Publish, FailuresCarryTheirText) {
    u32 i = start_with_project();
    struct Case {
        const char *scenario, *message;
    };
    const Case cases[] = {
        {"fail-stage:2:linker said no", "linker said no"},
        {"exit-early:7", "exited with code 7"},
    };
    for (const Case &c : cases) {
        EnvGuard scenario("JXBUILD_SCENARIO", c.scenario);
        HubPublishResult *r = publish(i);
        EXPECT_EQ(r->state, 2u) << c.scenario;
        EXPECT_STREQ(r->message, c.message);
        EXPECT_EQ(r->output_count, 0u);
        // A failed publish checks the build tools again, quietly.
        EXPECT_TRUE(w.frames_until([&] { return !b().toolchain.check_running; }));
        EXPECT_FALSE(b().confirm.open);
    }
}

// A retry whose tool cannot start leaves the failure it retried, and its
// log line names the command the tool was to run as.
TEST_F(Publish, ARetryThatCannotStartKeepsTheFailure) {
    u32 i = start_with_project();
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "exit-early:7");
        ASSERT_EQ(publish(i)->state, 2u);
    }
    EXPECT_TRUE(w.frames_until([&] { return !b().toolchain.check_running; }));
    fs::remove(w.engines + "/1.2.0/jxbuild");
    LogSince log;
    ASSERT_TRUE(hub_publish_start(&b(), i));
    EXPECT_EQ(hub_publish_result(&b(), i)->state, 2u) << "kept while the project file is read";
    ASSERT_TRUE(w.frames_until([&] { return !b().publish.job.running; }));
    HubPublishResult *r = hub_publish_result(&b(), i);
    EXPECT_EQ(r->state, 2u);
    EXPECT_STREQ(r->message, "exited with code 7");
    std::string command = "\"" + std::string(b().projects[i].folder) + "/jx/jxbuild\" linux --publish";
    EXPECT_NE(log.line_with("hub publish: could not start").find(command), std::string::npos) << log.text();
}

TEST_F(Publish, CancelStopsTheToolAndRefusals) {
    u32 i = start_with_project();
    EnvGuard scenario("JXBUILD_SCENARIO", "hang");
    ASSERT_TRUE(hub_publish_start(&b(), i));
    EXPECT_TRUE(hub_publish_busy(&b())) << "from the click, before the tool starts";
    EXPECT_FALSE(hub_publish_start(&b(), i)) << "one publish at a time";
    int pid = started_pid();
    w.frame();
    hub_publish_cancel(&b());
    EXPECT_EQ(b().publish.job.running, 0u);
    EXPECT_EQ(hub_publish_result(&b(), i)->state, 0u);
    EXPECT_TRUE(w.frames_until([&] { return !process_alive(pid); }));

    // A project without its file, and an engine without the web module.
    b().projects[i].no_project_file = 1;
    EXPECT_FALSE(hub_publish_start(&b(), i));
    b().projects[i].no_project_file = 0;
    b().engines.module_texts[0][0] = 0;
    EXPECT_EQ(hub_publish_check_target(&b(), i, HUB_PUBLISH_WEB), (u32)HUB_PUBLISH_MODULE_MISSING);
    EXPECT_EQ(hub_publish_check_target(&b(), i, HUB_PUBLISH_DESKTOP), (u32)HUB_PUBLISH_OK);
}

TEST_F(Publish, PageOpensWithSettingsAndSigningLists) {
    u32 i = start_with_project("ios_team_id T1\nengine_version 1.2.0\npublish\n  product_name Rocket\n");
    hub_publish_signing_query(&b(), i);
    EXPECT_EQ(b().screen, HUB_SCREEN_PUBLISH);
    HubSigningInfo &s = b().publish.signing;
    ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_reading(&b()); }));
    EXPECT_EQ(s.settings_loaded, 1u);
    EXPECT_STREQ(s.saved.product_name, "Rocket");
    EXPECT_STREQ(s.saved.ios_team_id, "T1");
    HubPublishSettings direct;
    EXPECT_TRUE(hub_publish_settings_read(&b().projects[i], &direct));
    EXPECT_STREQ(direct.product_name, "Rocket");
    ASSERT_EQ(s.query_running, 1u);
    // Opening again while the query runs keeps that query.
    ASSERT_TRUE(w.frames_until([&] { return s.query_process.pid != 0 || !s.query_running; }));
    int pid = s.query_process.pid;
    hub_publish_signing_query(&b(), i);
    EXPECT_EQ(s.query_process.pid, pid);
    EXPECT_EQ(s.open_count, 2u);
    // The second opening reads the settings again.
    ASSERT_TRUE(w.frames_until([&] { return !s.query_running && !hub_publish_settings_reading(&b()); }));
    EXPECT_EQ(s.query_done, 1u);
    EXPECT_EQ(s.identity_count, 2u);
    ASSERT_EQ(s.team_count, 1u);
    EXPECT_STREQ(s.teams[0].id, "ABCDE12345");

    // Saving writes the project file through the editor.
    HubPublishSettings next = s.saved;
    hub_copy(next.version, "2.0");
    ASSERT_TRUE(hub_publish_settings_save(&b(), &next));
    EXPECT_FALSE(hub_publish_settings_save(&b(), &next)) << "one save at a time";
    ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_saving(&b()); }));
    EXPECT_STREQ(s.saved.version, "2.0");
    std::string text = read_text(std::string(b().projects[i].folder) + "/jxproject.jxt");
    EXPECT_NE(text.find("  product_name Rocket\n  version \"2.0\"\n"), std::string::npos) << text;

    b().publish.return_screen = HUB_SCREEN_ENGINE_VERSIONS;
    hub_publish_leave(&b());
    EXPECT_EQ(b().screen, HUB_SCREEN_ENGINE_VERSIONS);
}

// The project file is read and written by the hub's file thread: on a slow
// disk the page and a publish wait for it without holding a frame, a cancel
// lands at once, and a save that fails says so when it ends.
TEST_F(Publish, TheProjectFileIsReadAndWrittenOffTheFrame) {
    u32 i = start_with_project("engine_version 1.2.0\npublish\n  product_name Rocket\n");
    std::string folder = b().projects[i].folder;
    HubSigningInfo &s = b().publish.signing;
    {
        SlowFolderWatch slow(folder, 300);
        hub_publish_signing_query(&b(), i);
        EXPECT_TRUE(hub_publish_settings_reading(&b()));
        EXPECT_EQ(s.settings_loaded, 0u);
        EXPECT_FALSE(hub_publish_settings_save(&b(), &s.saved)) << "nothing to save over before the read lands";

        // A publish cancelled while its project file is read never starts the tool.
        LogSince log;
        ASSERT_TRUE(hub_publish_start(&b(), i));
        hub_publish_cancel(&b());
        EXPECT_EQ(b().publish.job.running, 0u);
        ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_reading(&b()); }));
        ASSERT_TRUE(hub_file_work_wait_all(30000));
        w.frame();
        EXPECT_EQ(b().publish.job.process.pid, 0);
        EXPECT_FALSE(log.has("hub publish: `linux --publish`"));
        EXPECT_EQ(slow.frame_calls(), 0u) << "the frame made file calls in the project's folder";
    }
    EXPECT_EQ(s.settings_loaded, 1u);
    EXPECT_STREQ(s.saved.product_name, "Rocket");

    // A project file that cannot be read is never written over.
    fs::remove(folder + "/jxproject.jxt");
    fs::create_directory(folder + "/jxproject.jxt");
    HubPublishSettings next = s.saved;
    hub_copy(next.version, "3.0");
    ASSERT_TRUE(hub_publish_settings_save(&b(), &next));
    ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_saving(&b()); }));
    EXPECT_STREQ(b().toast, "Couldn\xE2\x80\x99t save the settings to jxproject.jxt");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_STREQ(s.saved.version, "") << "the settings shown stay those of the file";
    EXPECT_TRUE(fs::is_directory(folder + "/jxproject.jxt"));
}

// On a slow disk the periodic look at the engines folder walks an engine
// file by file; the Publish page's read of the project file, asked for
// after the walk began, lands within a few calls' time, while the walk
// still runs.
TEST_F(Publish, APeriodicWalkNeverHoldsThePublishRead) {
    u32 i = start_with_project("engine_version 1.2.0\npublish\n  product_name Rocket\n");
    ASSERT_TRUE(w.frames_until([&] { return !b().engines.look; }));
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    // Changed since the start's walk: the look walks the engine again.
    for (int k = 0; k < 200; k++) write_text(w.engines + "/1.2.0/lib/part" + std::to_string(k) + ".bin", "x");
    HubSigningInfo &s = b().publish.signing;
    SlowFolderWatch slow(w.dir.path, 50);
    ASSERT_TRUE(hub_engines_look_start(&b()));
    hub_publish_signing_query(&b(), i);
    ASSERT_TRUE(w.frames_until([&] { return !hub_publish_settings_reading(&b()); }));
    EXPECT_NE(b().engines.look, nullptr) << "the read waited for the walk to end";
    EXPECT_EQ(s.settings_loaded, 1u);
    EXPECT_STREQ(s.saved.product_name, "Rocket");
    ASSERT_TRUE(w.frames_until([&] { return !b().engines.look; }));
    EXPECT_EQ(b().engines.list.count, 1u);
    EXPECT_GE(b().engines.list.entries[0].size_bytes, 200u);
    EXPECT_EQ(slow.frame_calls(), 0u);
}

TEST_F(Publish, SigningQueryFailuresLeaveEmptyLists) {
    u32 i = start_with_project();
    HubSigningInfo &s = b().publish.signing;
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "signing-empty");
        hub_publish_signing_query(&b(), i);
        ASSERT_TRUE(w.frames_until([&] { return !s.query_running; }));
        EXPECT_EQ(s.query_done, 1u);
        EXPECT_EQ(s.identity_count + s.team_count, 0u);
    }
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "hang");
        hub_publish_test_set_signing_limit(200);
        LogSince log;
        hub_publish_signing_query(&b(), i);
        // The file thread starts the tool.
        ASSERT_TRUE(w.frames_until([&] { return s.query_process.pid != 0 || !s.query_running; }));
        int pid = s.query_process.pid;
        ASSERT_TRUE(w.frames_until([&] { return !s.query_running; }));
        hub_publish_test_set_signing_limit(0);
        EXPECT_EQ(s.query_done, 0u);
        EXPECT_TRUE(log.has("hub publish: signing query timed out"));
        // A start the limit overtook ends what it starts itself.
        if (pid) {
            EXPECT_TRUE(w.frames_until([&] { return !process_alive(pid); }));
        }
    }
}

TEST_F(Publish, RemovingTheProjectBeingPublishedStopsTheTool) {
    u32 i = start_with_project();
    EnvGuard scenario("JXBUILD_SCENARIO", "hang");
    ASSERT_TRUE(hub_publish_start(&b(), i));
    int pid = started_pid();
    w.frame();
    hub_projects_remove(&b(), i);
    EXPECT_EQ(b().project_count, 0u);
    EXPECT_EQ(b().publish.job.running, 0u);
    EXPECT_TRUE(w.frames_until([&] { return !process_alive(pid); }));
}

TEST_F(Publish, BusyFollowsTheRunActiveFlagNotTheProcess) {
    u32 i = start_with_project();
    HubProjectEntry &e = b().projects[i];
    struct Case {
        u32 running, run_active, stage;
        bool busy;
        const char *what;
    };
    const Case cases[] = {
        {1, 0, HUB_STAGE_RUNNING, false, "a game launched earlier keeps running"},
        {1, 0, 7, false, "an earlier run's process outlives its run"},
        {0, 1, 1, true, "a run that starts before its process is up"},
        {1, 1, HUB_STAGE_RUNNING, false, "a launched game"},
        {1, 1, HUB_STAGE_FAILED, false, "a failed build"},
        {1, 1, 3, true, "a build in progress"},
        {0, 0, 3, false, "nothing runs"},
    };
    for (const Case &c : cases) {
        e.running = c.running;
        e.run_active = c.run_active;
        e.last_record.kind = c.stage;
        EXPECT_EQ(hub_publish_busy(&b()), c.busy) << c.what;
    }
    e.running = e.run_active = 0;
    e.last_record.kind = 0;
}
