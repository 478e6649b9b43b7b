// The hub driven through its entry points as the engine drives it, with the
// stand-in build tool in installed engine folders.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"
#include "entrypoint/jx_engine.h"

using namespace hub_test;

struct HubApp : ::testing::Test {
    World w;
    HubBackend &b() { return w.hub(); }
    HubProjectEntry &p(u32 i) { return b().projects[i]; }

    // Starts the hub with one engine and one registered project pinned to it.
    u32 start_with_project(const std::string &name = "Orbit") {
        w.add_engine("1.2.0", {"core", "wasm"});
        std::string folder = w.add_project_folder(name, "1.2.0");
        w.start();
        w.enter_main();
        EXPECT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
        return b().project_count - 1;
    }

    bool reaches_stage(u32 i, u32 stage) {
        return w.run_started(i) && w.frames_until([&] { return p(i).last_record.kind == stage || !p(i).running; });
    }

    std::string log_of(u32 i) { return read_text(p(i).log_path); }
};

TEST_F(HubApp, CreatesAProjectFromAnInstalledEnginesTemplate) {
    w.add_engine("1.2.0");
    w.start();
    w.enter_main();
    ASSERT_EQ(b().engines.list.count, 1u);
    EXPECT_STREQ(b().form.engine, "1.2.0");
    b().screen = HUB_SCREEN_NEW_PROJECT;
    // The New Project page copies its name field into the form every frame.
    ui_text_field_set_text(&w.state().new_project_name, "Orbit", 5);
    hub_copy(b().form.name, "Orbit");
    hub_copy(b().form.template_name, "starter");
    ASSERT_TRUE(w.cards_settled());
    EXPECT_STREQ(b().form.template_name, "starter");
    ASSERT_TRUE(hub_projects_can_create(&b()));
    hub_projects_create_submit(&b(), "");
    ASSERT_EQ(b().create.running, 1u) << b().run_message;
    EXPECT_FALSE(hub_projects_can_create(&b()));
    ASSERT_TRUE(w.frames_until([&] { return !b().create.running; }));

    EXPECT_STREQ(b().toast, "created Orbit");
    EXPECT_EQ(b().toast_error, 0u);
    EXPECT_EQ(b().screen, HUB_SCREEN_PROJECTS);
    ASSERT_EQ(b().project_count, 1u);
    std::string folder = w.dir.path + "/appdata/TolvarProjects/Orbit";
    EXPECT_STREQ(p(0).folder, folder.c_str());
    EXPECT_STREQ(p(0).engine_version, "1.2.0");
    EXPECT_EQ(p(0).engine_missing, 0u);
    EXPECT_NE(read_text(w.root + "/projects.jxt").find(folder), std::string::npos);

    // The form is empty for the next project; the same name again is
    // refused before the build tool runs.
    EXPECT_STREQ(b().form.name, "");
    ui_text_field_set_text(&w.state().new_project_name, "Orbit", 5);
    hub_copy(b().form.name, "Orbit");
    hub_projects_create_submit(&b(), "");
    ASSERT_TRUE(w.frames_until([&] { return !b().create.running; }));
    EXPECT_STREQ(b().form.error, "target folder already exists");
    EXPECT_EQ(b().project_count, 1u);
}

TEST_F(HubApp, CreationRefusals) {
    w.add_engine("1.9.0");
    w.add_engine("1.10.0");
    w.start();
    std::string where = w.dir.path + "/here";
    fs::create_directories(where);
    hub_copy(b().form.template_name, "starter");
    // What needs no disk is refused at once; the rest once the file thread
    // has looked, before the build tool runs.
    struct Case {
        const char *name, *location, *engine, *message;
        bool looked;
    };
    const Case cases[] = {
        {"-game", where.c_str(), "", "Name can\xE2\x80\x99t start with -", false},
        {"my game", where.c_str(), "", "Name can use letters A\xE2\x80\x93Z, digits, - and _", false},
        {"caf\xC3\xA9", where.c_str(), "", "Name can use letters A\xE2\x80\x93Z, digits, - and _", false},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", where.c_str(), "",
         "Name can use letters A\xE2\x80\x93Z, digits, - and _", false},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", where.c_str(), "", "Name can use letters A\xE2\x80\x93Z, digits, - and _", false},
        {"ok", "", "", "location does not exist", false},
        {"ok", "/nowhere/at/all", "", "location does not exist", true},
        {"ok", where.c_str(), "2.0.0", "engine 2.0.0 not installed", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hub_projects_create(&b(), c.name, c.location, c.engine), c.looked) << c.name;
        ASSERT_TRUE(w.frames_until([&] { return !b().create.running; })) << c.name;
        EXPECT_STREQ(b().run_message, c.message) << c.name;
        EXPECT_EQ(b().toast[0], 0) << c.name << ": refusals are the form's";
    }
    EXPECT_EQ(b().project_count, 0u);
    // With no engine named, the newest engine's build tool makes it; what
    // the tool says goes to the hub's log.
    LogSince log;
    ASSERT_TRUE(hub_projects_create(&b(), "my-game_2", where.c_str(), ""));
    ASSERT_TRUE(w.frames_until([&] { return !b().create.running; }));
    EXPECT_STREQ(b().run_message, "created my-game_2");
    EXPECT_TRUE(log.has("jxbuild: created project my-game_2 from template starter")) << log.text();
    EXPECT_STREQ(b().projects[0].engine_version, "1.10.0");

    // A template the engine lacks makes the tool fail: the message reaches
    // the form and the toast.
    hub_copy(b().form.template_name, "missing");
    ASSERT_TRUE(hub_projects_create(&b(), "Other", where.c_str(), "1.9.0"));
    ASSERT_TRUE(w.frames_until([&] { return !b().create.running; }));
    EXPECT_STREQ(b().toast, "create failed (jxbuild new exit 1)");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_STREQ(b().form.error, "create failed (jxbuild new exit 1)");
    EXPECT_EQ(log.text().find("jxbuild: jxbuild:"), std::string::npos) << "named once";
}

TEST_F(HubApp, RunsThroughEveryStageAndStopsTheWholeTree) {
    u32 i = start_with_project();
    EnvGuard scenario("JXBUILD_SCENARIO", "grandchild");
    hub_projects_launch(&b(), i);
    ASSERT_TRUE(w.run_started(i)) << b().run_message;
    EXPECT_EQ(b().last_launched, (i32)i);
    EXPECT_EQ(p(i).run_active, 1u);

    // Stages only grow, and the first frame ends the "starting" state.
    u32 seen = 0;
    ASSERT_TRUE(w.frames_until([&] {
        EXPECT_GE(p(i).last_record.kind, seen);
        seen = p(i).last_record.kind;
        return seen == HUB_STAGE_RUNNING || !p(i).running;
    }));
    EXPECT_EQ(p(i).running, 1u);
    EXPECT_EQ(p(i).launched, 1u);
    EXPECT_EQ(p(i).run_active, 0u);
    EXPECT_EQ(b().last_launched, -1);
    EXPECT_STREQ(p(i).last_record.text, "Running");

    // The log holds the tool's output, including the grandchild it started.
    std::string log;
    ASSERT_TRUE(w.frames_until([&] { return (log = log_of(i)).find("shows its first frame") != std::string::npos; }));
    size_t at = log.find("started helper process ");
    ASSERT_NE(at, std::string::npos);
    int grandchild = atoi(log.c_str() + at + 23);
    int child = p(i).process.pid;
    ASSERT_TRUE(process_alive(grandchild));
    std::string name = fs::path(p(i).log_path).filename().string();
    EXPECT_EQ(name.rfind("Orbit-", 0), 0u) << name;

    auto before = std::chrono::steady_clock::now();
    hub_projects_stop(&b(), i);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(p(i).running, 0u);
    EXPECT_EQ(p(i).last_record.kind, 0u);
    // Signals land asynchronously: give them a moment.
    EXPECT_TRUE(w.frames_until([&] { return !process_alive(grandchild) && !process_alive(child); }));
    // The log is written and closed by the hub's file thread.
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    EXPECT_NE(read_text(w.root + "/run_logs/" + name).find("Linking"), std::string::npos);
}

TEST_F(HubApp, FailedBuildShowsTheToolsTextAndStartsTheToolchainCheck) {
    u32 i = start_with_project();
    EnvGuard scenario("JXBUILD_SCENARIO", "fail-stage:2:the compiler choked on main.cpp");
    hub_projects_launch(&b(), i);
    ASSERT_TRUE(w.run_started(i));
    ASSERT_TRUE(w.frames_until([&] { return !p(i).running; }));
    EXPECT_EQ(p(i).exit_code, 1);
    EXPECT_EQ(p(i).last_record.kind, HUB_STAGE_FAILED);
    EXPECT_STREQ(p(i).last_record.text, "the compiler choked on main.cpp");
    EXPECT_EQ(p(i).run_active, 1u) << "a failure stays on show";
    EXPECT_NE(log_of(i).find("the compiler choked on main.cpp"), std::string::npos);
    // The build-tools check runs in the project's engine and finds nothing missing.
    ASSERT_TRUE(w.frames_until([&] { return b().toolchain.result_known == 1; }));
    EXPECT_EQ(b().toolchain.code, 0u);
    EXPECT_FALSE(b().confirm.open);
    EXPECT_STREQ(b().toast, "") << "a build failure raises no exit notice";
}

TEST_F(HubApp, MissingBuildToolsOpenTheInstallConfirmation) {
    u32 i = start_with_project();
    EnvGuard scenario("JXBUILD_SCENARIO", "toolchain:2");
    // The start-up check runs on the first frame of the main phase.
    w.frame();
    ASSERT_EQ(b().toolchain.check_running, 1u);
    ASSERT_TRUE(w.frames_until([&] { return b().toolchain.result_known == 1; }));
    EXPECT_EQ(b().toolchain.code, 2u);
    ASSERT_TRUE(b().confirm.open);
    EXPECT_EQ(b().confirm.kind, HUB_CONFIRM_INSTALL_TOOLCHAIN);
    EXPECT_STREQ(b().confirm.title, "Install web build tools");
    EXPECT_STREQ(b().confirm.confirm_label, "Install");
    (void)i;
    hub_confirm_apply(&b());
    EXPECT_FALSE(b().confirm.open);
    ASSERT_EQ(b().toolchain.install_running, 1u);
    // No run starts while the tools install.
    EXPECT_FALSE(hub_projects_run(&b(), 0));
    EXPECT_STREQ(b().run_message, "build tools install is in progress");
    ASSERT_TRUE(w.frames_until([&] { return !b().toolchain.install_running; }));
    EXPECT_EQ(b().toolchain.install_failed, 0u);
    EXPECT_STREQ(b().toast, "build tools installed");
}

TEST_F(HubApp, BuildToolScenarios) {
    struct Case {
        const char *scenario;
        i32 exit_code;
        u32 stage;
        const char *text;
        const char *toast; // the exit notice, "" for none
    };
    const Case cases[] = {
        {"exit-early:3", 3, HUB_STAGE_FAILED, "exited with code 3", ""},
        {"exit-after-frame:0", 0, HUB_STAGE_RUNNING, "Running", ""},
        {"exit-after-frame:5", 5, HUB_STAGE_RUNNING, "Running", "Orbit exited with code 5"},
        {"crash-after-frame", 128 + SIGSEGV, HUB_STAGE_RUNNING, "Running", "Orbit exited with code 139"},
    };
    u32 i = start_with_project();
    for (const Case &c : cases) {
        EnvGuard scenario("JXBUILD_SCENARIO", c.scenario);
        b().toast[0] = 0;
        b().toolchain = {};
        ASSERT_TRUE(hub_projects_run(&b(), i)) << c.scenario << ": " << b().run_message;
        ASSERT_TRUE(w.run_started(i)) << c.scenario;
        ASSERT_TRUE(w.frames_until([&] { return !p(i).running; })) << c.scenario;
        w.frame(); // the tick after the exit asks the crash inbox, which finds no record
        w.frames_until([&] { return !b().crash.run_check_requested && !b().crash.scanning; });
        EXPECT_EQ(p(i).exit_code, c.exit_code) << c.scenario;
        EXPECT_EQ(p(i).last_record.kind, c.stage) << c.scenario;
        EXPECT_STREQ(p(i).last_record.text, c.text) << c.scenario;
        EXPECT_STREQ(b().toast, c.toast) << c.scenario;
        EXPECT_EQ(p(i).exited, 0u) << c.scenario;
        ASSERT_TRUE(w.frames_until([&] { return !b().toolchain.check_running; })) << c.scenario;
    }
}

TEST_F(HubApp, HangingAndSpewingToolsAreStoppedWithTheirOutputKept) {
    u32 i = start_with_project();
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "hang");
        ASSERT_TRUE(hub_projects_run(&b(), i));
        ASSERT_TRUE(w.run_started(i));
        for (int f = 0; f < 20; f++) w.frame();
        EXPECT_EQ(p(i).running, 1u);
        EXPECT_EQ(p(i).last_record.kind, 0u);
        // A second project may not start while this one is still "starting".
        std::string other = w.add_project_folder("Other", "1.2.0");
        ASSERT_EQ(hub_projects_register(&b(), other.c_str(), nullptr), HUB_REGISTER_ADDED);
        hub_projects_launch(&b(), 1);
        EXPECT_STREQ(b().toast, "another project is starting");
        EXPECT_EQ(b().last_launched, -1);
        hub_projects_stop(&b(), i);
        EXPECT_EQ(p(i).running, 0u);
    }
    EnvGuard scenario("JXBUILD_SCENARIO", "spew:12");
    ASSERT_TRUE(hub_projects_run(&b(), i));
    ASSERT_TRUE(reaches_stage(i, HUB_STAGE_RUNNING));
    ASSERT_EQ(p(i).running, 1u);
    std::string path = p(i).log_path;
    ASSERT_FALSE(path.empty());
    hub_projects_stop(&b(), i);
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    EXPECT_GE(fs::file_size(path), 12u * 1024 * 1024);
    EXPECT_NE(read_text(path).find("Compiling"), std::string::npos);
}

// A disk too slow for the build tool's output holds neither the frames nor
// the tool: what it cannot take in time is dropped, and the log says where.
TEST_F(HubApp, ARunLogOnADiskThatFallsBehindSaysWhatItDropped) {
    u32 i = start_with_project();
    std::string logs = w.root + "/run_logs";
    EnvGuard scenario("JXBUILD_SCENARIO", "spew:40");
    LogSince said;
    os_files_test_set_slow(logs.c_str(), 100);
    ASSERT_TRUE(hub_projects_run(&b(), i));
    // The disk is slow until output was dropped, which happens while the
    // tool still spews: what it says after the spew then finds room.
    ASSERT_TRUE(w.frames_until([&] { return said.has("the disk is behind the run's output"); }));
    os_files_test_set_slow(nullptr, 0);
    ASSERT_TRUE(reaches_stage(i, HUB_STAGE_RUNNING));
    EXPECT_EQ(p(i).running, 1u);
    // Everything the tool said is taken before it is stopped.
    ASSERT_TRUE(w.frames_until([&] {
        return hub_run_log_opened(p(i).run_log) &&
               read_text(hub_run_log_opened(p(i).run_log)).find("shows its first frame") != std::string::npos;
    }));
    hub_projects_stop(&b(), i);
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    std::vector<std::string> files;
    for (const auto &f : fs::directory_iterator(logs)) files.push_back(f.path().string());
    ASSERT_EQ(files.size(), 1u);
    std::string log = read_text(files[0]);
    // Each gap says how much went; what was kept and what went make the whole output.
    const std::string tail = " bytes of output missing here: the disk fell behind]\n";
    u64 dropped = 0, notes = 0, gaps = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        size_t start = log.rfind("\n[", at);
        ASSERT_NE(start, std::string::npos);
        dropped += strtoull(log.c_str() + start + 2, nullptr, 10);
        notes += at + tail.size() - start;
        gaps++;
    }
    EXPECT_GT(gaps, 0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(log.size() - notes + dropped, 40ull * 1024 * 1024);
    EXPECT_NE(log.find("Linking"), std::string::npos) << "the output after the gap is kept";
}

TEST_F(HubApp, WebRunOpensItsAddressOnce) {
    u32 i = start_with_project();
    hub_copy(p(i).run_target, "wasm");
    // The browser is "opened" by a stand-in that records its argument.
    std::string bin = w.dir.path + "/bin";
    write_text(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + w.dir.path + "/opened\"\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    write_text(std::string(p(i).config_folder) + "/out/.jx_serve_url", "http://stale.invalid/");
    ASSERT_TRUE(hub_projects_run(&b(), i));
    EXPECT_EQ(p(i).serve_found, 0u);
    ASSERT_TRUE(w.frames_until([&] { return p(i).serve_found == 1; }));
    // The stand-in's redirection makes the file before its echo writes the line.
    ASSERT_TRUE(w.frames_until([&] { return read_text(w.dir.path + "/opened").find('\n') != std::string::npos; }));
    EXPECT_EQ(read_text(w.dir.path + "/opened"), "http://127.0.0.1:8765/index.html\n");
    hub_projects_stop(&b(), i);
}

// A browser that cannot open the web run's page says so in the toast.
TEST_F(HubApp, AWebRunThatNoBrowserOpensSaysSo) {
    u32 i = start_with_project();
    hub_copy(p(i).run_target, "wasm");
    std::string bin = w.dir.path + "/bin";
    write_text(bin + "/xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    b().toast[0] = 0;
    ASSERT_TRUE(hub_projects_run(&b(), i));
    ASSERT_TRUE(w.frames_until([&] { return b().toast[0] != 0; })) << "no toast";
    EXPECT_STREQ(b().toast, "Could not open the web run: http://127.0.0.1:8765/index.html \xE2\x80\x94 no web browser is "
                            "set; set one with: xdg-settings set default-web-browser <app>.desktop");
    EXPECT_EQ(b().toast_error, 1u);
    hub_projects_stop(&b(), i);
}

TEST_F(HubApp, SwitchAndRestoreTheEngine) {
    u32 i = start_with_project();
    w.add_engine("1.3.0");
    // Each runs over the frames that follow: the build tool looked for by
    // the file thread, then run, the list looked at again after it.
    auto settled = [&] { return w.frames_until([&] { return !hub_projects_engine_command_busy(&b()); }); };
    EXPECT_TRUE(hub_projects_use_engine(&b(), i, "9.9.9"));
    ASSERT_TRUE(settled());
    EXPECT_STREQ(b().run_message, "engine 9.9.9 not installed");
    EXPECT_EQ(b().toast_error, 1u);

    hub_confirm_request(&b(), "Switch engine", "", "Switch", 0, HUB_CONFIRM_SWITCH_ENGINE, (i32)i, "1.3.0");
    hub_confirm_apply(&b());
    ASSERT_TRUE(settled());
    EXPECT_STREQ(b().toast, "switched to v1.3.0");
    EXPECT_STREQ(p(i).engine_version, "1.3.0");
    EXPECT_EQ(p(i).engine_missing, 0u);
    EXPECT_TRUE(hub_projects_restore(&b(), i));
    ASSERT_TRUE(settled());
    EXPECT_STREQ(b().run_message, "restored");

    // A running project is not switched. The frames its start takes begin
    // the start-up check of the build tools: it ends before the tool hangs.
    ASSERT_TRUE(w.frames_until([&] { return b().startup_toolchain_checked && !b().toolchain.check_running; }));
    EnvGuard hang("JXBUILD_SCENARIO", "hang");
    ASSERT_TRUE(hub_projects_run(&b(), i));
    ASSERT_TRUE(w.run_started(i));
    EXPECT_FALSE(hub_projects_use_engine(&b(), i, "1.2.0"));
    EXPECT_STREQ(b().run_message, "stop the project first");
    hub_projects_stop(&b(), i);

    // A tool that never ends is given up at the limit, the frames going on
    // meanwhile; one change at a time.
    hub_projects_test_set_command_limit(300);
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(hub_projects_use_engine(&b(), i, "1.2.0"));
    EXPECT_FALSE(hub_projects_restore(&b(), i));
    EXPECT_STREQ(b().run_message, "an engine change is already under way");
    ASSERT_TRUE(settled());
    EXPECT_STREQ(b().run_message, "engine switch failed");
    EXPECT_TRUE(hub_projects_restore(&b(), i));
    ASSERT_TRUE(settled());
    EXPECT_STREQ(b().run_message, "restore failed");
    auto took = std::chrono::steady_clock::now() - before;
    hub_projects_test_set_command_limit(0);
    // The hub leaves a tool it gave up on running; the test ends them.
    EXPECT_EQ(w.kill_tools(), 2);
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_STREQ(p(i).engine_version, "1.3.0");

    std::string unpinned = w.dir.path + "/projects/Loose";
    write_text(unpinned + "/jxproject.jxt", project_file("Loose"));
    ASSERT_EQ(hub_projects_register(&b(), unpinned.c_str(), nullptr), HUB_REGISTER_ADDED);
    EXPECT_FALSE(hub_projects_restore(&b(), b().project_count - 1));
    EXPECT_STREQ(b().run_message, "project is not version-pinned");
}

TEST_F(HubApp, ToastsExpireOnAccumulatedFrameTime) {
    w.start();
    // A message keeps a whole path; one longer than the toast holds is cut
    // on a whole character.
    std::string path_message = "Could not open the log: /home/" + std::string(300, 'u') + "/tolvar-studio.log";
    hub_status_error(&b(), path_message.c_str());
    EXPECT_EQ(std::string(b().toast), path_message);
    // One longer than the toast holds is cut on a whole character and ends
    // with an ellipsis; one that fits is kept whole.
    const std::string ellipsis = "\xE2\x80\xA6";
    const size_t room = HUB_TOAST_SIZE - 1;
    const struct {
        const char *what;
        std::string message;
        std::string shown;
    } cuts[] = {
        {"fits exactly", std::string(room, 'x'), std::string(room, 'x')},
        {"one byte over", std::string(room + 1, 'x'), std::string(room - 3, 'x') + ellipsis},
        {"a two-byte letter across the cut", std::string(room - 4, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9",
         std::string(room - 4, 'x') + ellipsis},
        {"a four-byte letter across the cut", std::string(room - 5, 'x') + "\xF0\x9F\x98\x80" + "yy",
         std::string(room - 5, 'x') + ellipsis},
        {"a three-byte letter just before the cut", std::string(room - 6, 'x') + "\xE6\x97\xA5" + "yyyy",
         std::string(room - 6, 'x') + "\xE6\x97\xA5" + ellipsis},
    };
    for (const auto &c : cuts) {
        hub_status_ok(&b(), c.message.c_str());
        EXPECT_EQ(std::string(b().toast), c.shown) << c.what;
        EXPECT_LE(strlen(b().toast), room) << c.what;
    }
    for (bool error : {false, true}) {
        if (error) hub_status_error(&b(), "boom");
        else hub_status_ok(&b(), "done");
        f32 limit = error ? 4.0f : 2.4f;
        int frames = (int)(limit * 10) - 1;
        for (int f = 0; f < frames; f++) w.frame(0.1f);
        EXPECT_TRUE(b().toast[0]) << error;
        // A new text starts its age again.
        if (error) hub_status_error(&b(), "again");
        else hub_status_ok(&b(), "again");
        for (int f = 0; f < frames; f++) w.frame(0.1f);
        EXPECT_TRUE(b().toast[0]) << error;
        w.frame(0.1f);
        w.frame(0.01f);
        EXPECT_FALSE(b().toast[0]) << error;
    }
}

// A long message stays as long as it takes to read; a frame that stalls
// (a loaded machine) takes no more of a toast's time than a tenth of a second.
TEST_F(HubApp, ToastsStayLongEnoughToRead) {
    w.start();
    struct Case {
        const char *what;
        bool error;
        size_t length;
        f32 frame;    // the frame time passed
        f32 at_least; // seconds of frames the toast is still up after
    } cases[] = {
        {"short info, plain frames", false, 20, 0.1f, 2.3f},
        {"short error, plain frames", true, 20, 0.1f, 3.9f},
        {"error holding a path", true, 255, 0.1f, 11.9f},
        {"short info, stalled frames", false, 20, 2.0f, 2.3f * 20},
    };
    for (const Case &c : cases) {
        std::string text(c.length, 'p');
        if (c.error) hub_status_error(&b(), text.c_str());
        else hub_status_ok(&b(), text.c_str());
        int frames = (int)(c.at_least / c.frame + 0.5f);
        for (int f = 0; f < frames; f++) w.frame(c.frame);
        EXPECT_TRUE(b().toast[0]) << c.what;
        for (int f = 0; f < 400 && b().toast[0]; f++) w.frame(c.frame);
        EXPECT_FALSE(b().toast[0]) << c.what << ": it goes in the end";
    }
}

TEST_F(HubApp, SplashExitChoosesThePhase) {
    w.start();
    EXPECT_EQ(b().phase, HUB_PHASE_SPLASH);
    // Until the UI is ready the hub stays on the splash.
    for (int f = 0; f < 10; f++) hub_backend_tick(&b(), 1.0f, 0);
    EXPECT_EQ(b().phase, HUB_PHASE_SPLASH);

    struct Case {
        const char *choice;
        u32 forced, pending;
        f32 ready_after; // frame seconds before the phase changes
        HubPhase want;
    };
    const Case cases[] = {
        {"", 0, 0, 0, HUB_PHASE_FIRST_RUN},
        {"installed", 0, 0, 0, HUB_PHASE_MAIN},
        {"", 1, 0, 0, HUB_PHASE_UPDATE_REQUIRED},
        {"standalone", 0, 1, 4.0f, HUB_PHASE_MAIN},
    };
    for (const Case &c : cases) {
        b().phase = HUB_PHASE_SPLASH;
        b().splash_time = 0;
        b().update = {};
        b().update.forced = c.forced;
        b().update.check_pending = c.pending;
        hub_copy(b().install_choice, c.choice);
        for (f32 t = 0.5f; t < c.ready_after; t += 0.5f) {
            hub_backend_tick(&b(), 0.5f, 1);
            EXPECT_EQ(b().phase, HUB_PHASE_SPLASH) << c.choice << t;
        }
        hub_backend_tick(&b(), 0.5f, 1);
        EXPECT_EQ(b().phase, c.want) << c.choice;
        EXPECT_EQ(b().update.answered, 1u);
    }
}

TEST_F(HubApp, ConfirmationsAndThePicker) {
    u32 i = start_with_project("Doomed");
    hub_picker_open(&b(), HUB_PICKER_ENGINE, "Engine", "Doomed", i);
    hub_confirm_request(&b(), "Remove", "Remove it?", "Remove", 1, HUB_CONFIRM_REMOVE_PROJECT, (i32)i, nullptr);
    EXPECT_EQ(b().picker.mode, HUB_PICKER_CLOSED);
    EXPECT_STREQ(b().confirm.detail, "");
    hub_picker_open(&b(), HUB_PICKER_EDITORS, "Editors", "Doomed", i);
    EXPECT_FALSE(b().confirm.open);

    hub_confirm_request(&b(), "Remove", "Remove it?", "Remove", 1, HUB_CONFIRM_REMOVE_PROJECT, (i32)i, nullptr);
    EXPECT_EQ(hub_confirm_apply(&b()), 1u);
    EXPECT_STREQ(b().toast, "Removed \xE2\x80\x9C" "Doomed\xE2\x80\x9D");
    EXPECT_EQ(b().project_count, 0u);
    EXPECT_EQ(read_text(w.root + "/projects.jxt").find("Doomed"), std::string::npos);
    // The list shrank meanwhile: confirming does nothing.
    hub_confirm_request(&b(), "Remove", "", "Remove", 1, HUB_CONFIRM_REMOVE_PROJECT, 0, nullptr);
    EXPECT_EQ(hub_confirm_apply(&b()), 0u);
    EXPECT_FALSE(b().confirm.open);
}

TEST_F(HubApp, EntryPointsTrackIdleTimeAndTheQuitRequest) {
    w.start();
    w.frame(0.5f);
    w.frame(0.5f);
    EXPECT_FLOAT_EQ(b().update.idle_seconds, 1.0f);
    w.ctx.input.motion_dx = 3;
    w.frame(0.5f);
    EXPECT_FLOAT_EQ(b().update.idle_seconds, 0.0f);
    w.ctx.input.motion_dx = 0;
    w.frame(0.25f);
    EXPECT_FLOAT_EQ(b().update.idle_seconds, 0.25f);
    EXPECT_FLOAT_EQ(w.state().clock, 1.75f);
    EXPECT_EQ(w.state().window_width, 1180.0f);

    EXPECT_EQ(engine_host()->quit_requested, 0u);
    b().quit_request = 1;
    w.frame();
    EXPECT_EQ(engine_host()->quit_requested, 1u);
    engine_host()->quit_requested = 0;
}

TEST_F(HubApp, RegisteredTypesNameTheRegistry) {
    w.start();
    EXPECT_EQ(hub_projects_registry_type(), &TYPE_DESC_HUB_REGISTRY_BLOB);
    EXPECT_EQ(type_table_get("HubProjectEntryBlob")->size, 16u);
    EXPECT_EQ(type_table_get("HubRegistryBlob")->alignment, 8u);
}

TEST_F(HubApp, UninstallingTheDefaultEngineMovesTheDefault) {
    // Own files in place of links to the stand-in, which other tests may be
    // running: a running build tool makes its engine "in use".
    for (const char *v : {"1.2.0", "1.3.0"}) {
        std::string folder = w.add_engine(v);
        fs::remove(folder + "/jxbuild");
        write_text(folder + "/jxbuild", "not running");
    }
    write_text(w.root + "/hub.jxt", "type JxHubConfig\nversion 1\n---\ndefault_version \"1.2.0\"\ninstall_choice \"installed\"\n");
    w.start();
    ASSERT_STREQ(b().default_version, "1.2.0");
    EXPECT_STREQ(b().form.engine, "1.2.0");
    auto uninstall = [&](const char *folder) {
        hub_confirm_request(&b(), "Uninstall", "", "Uninstall", 1, HUB_CONFIRM_UNINSTALL_ENGINE, -1, folder);
        hub_confirm_apply(&b());
        // The folder's deletion ends off the frame; its toast comes then.
        ASSERT_TRUE(w.frames_until(
            [&] {
                for (const HubEngineRemoval &r : b().engines.removals)
                    if (r.job) return false;
                return true;
            },
            5000));
    };
    uninstall("1.2.0");
    EXPECT_STREQ(b().toast, "v1.2.0 uninstalled");
    EXPECT_STREQ(b().default_version, "1.3.0");
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("default_version \"1.3.0\""), std::string::npos);
    EXPECT_FALSE(fs::exists(w.engines + "/1.2.0"));
    ASSERT_EQ(b().engines.list.count, 1u);

    // Template downloads into the engine stop whatever the removal gives.
    HubTemplateDownload &slot = b().templates.downloads[3];
    slot.arena = arena_create_raw(64 * 1024, 4096);
    slot.engine = "1.2.0";
    slot.template_name = "platformer";
    b().templates.dirty = 0;
    uninstall("1.2.0");
    EXPECT_STREQ(b().toast, "already uninstalled");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_EQ(slot.arena, nullptr);
    EXPECT_EQ(b().templates.dirty, 1u);

    uninstall("1.3.0");
    EXPECT_STREQ(b().toast, "v1.3.0 uninstalled");
    EXPECT_STREQ(b().default_version, "");
    EXPECT_EQ(b().engines.list.count, 0u);
}

// A removal that cannot take the engine away says so, keeps it listed and
// gives the default back.
TEST_F(HubApp, UninstallThatFailsSaysSoAndKeepsTheDefault) {
    for (const char *v : {"1.2.0", "1.3.0"}) {
        std::string folder = w.add_engine(v);
        fs::remove(folder + "/jxbuild");
        write_text(folder + "/jxbuild", "not running");
    }
    write_text(w.root + "/hub.jxt", "type JxHubConfig\nversion 1\n---\ndefault_version \"1.2.0\"\ninstall_choice \"installed\"\n");
    // A file where the staging folder goes: the engine cannot be moved aside.
    write_text(w.engines + "/.staging", "in the way");
    w.start();
    b().toast[0] = 0;
    hub_confirm_request(&b(), "Uninstall", "", "Uninstall", 1, HUB_CONFIRM_UNINSTALL_ENGINE, -1, "1.2.0");
    hub_confirm_apply(&b());
    ASSERT_TRUE(w.frames_until([&] { return b().toast[0] != 0; }));
    EXPECT_STREQ(b().toast, "removal incomplete \xE2\x80\x94 see log");
    EXPECT_EQ(b().toast_error, 1u);
    EXPECT_STREQ(b().default_version, "1.2.0");
    EXPECT_NE(read_text(w.root + "/hub.jxt").find("default_version \"1.2.0\""), std::string::npos);
    EXPECT_EQ(b().engines.list.count, 2u);
    EXPECT_TRUE(fs::exists(w.engines + "/1.2.0/jxsdk.jxt"));
}

TEST_F(HubApp, TerminalRunsTheSameCommandAsArguments) {
    w.start();
    std::string engine = w.dir.path + "/my engines/1.2.0";
    fs::create_directories(engine);
    fs::create_symlink(tool("jxbuild"), engine + "/jxbuild");
    std::string folder = w.dir.path + "/projects/Spaced";
    write_text(folder + "/jxproject.jxt", project_file("Spaced", "engine \"" + engine + "\"\n"));
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    b().projects[0].release = 1;
    std::string script = w.dir.path + "/term";
    std::string out = w.dir.path + "/term.out";
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" + out + "\"; done\n");
    fs::permissions(script, fs::perms::owner_all);
    EnvGuard terminal("TERMINAL", script.c_str());
    ASSERT_TRUE(hub_projects_run_in_terminal(&b(), 0));
    ASSERT_TRUE(w.frames_until([&] { return read_text(out).find("--release") != std::string::npos; }));
    std::string lines = read_text(out);
    EXPECT_NE(lines.find("\n" + engine + "/jxbuild\nlinux\nrun\n--release\n"), std::string::npos) << lines;
    EXPECT_FALSE(hub_projects_run_in_terminal(&b(), 7));
}

TEST_F(HubApp, EngineVersionsPageFetchesCatalogsFromTheScreenHook) {
    w.start();
    HubCatalogs &c = b().catalogs;
    // No periodic refetch or list refresh gets in the way.
    c.last_refetch_ns = c.last_list_refresh_ns = os_now_ns();
    b().phase = HUB_PHASE_MAIN;
    b().screen = HUB_SCREEN_ENGINE_VERSIONS;
    hub_backend_on_screen(&b(), HUB_SCREEN_PROJECTS);
    EXPECT_NE(c.binary_fetch, nullptr);
    EXPECT_NE(c.source_fetch, nullptr);
    // Fetches are polled in every phase; nothing listens on the address.
    b().phase = HUB_PHASE_FIRST_RUN;
    ASSERT_TRUE(w.frames_until([&] { return !c.binary_fetch && !c.source_fetch; }));
    EXPECT_EQ(c.binary_failed, 1u);
    EXPECT_EQ(c.source_failed, 1u);
    // Staying on the page does not retry a failed catalog; entering it again does.
    hub_backend_on_screen(&b(), HUB_SCREEN_ENGINE_VERSIONS);
    EXPECT_EQ(c.binary_fetch, nullptr);
    EXPECT_EQ(c.source_fetch, nullptr);
    hub_backend_on_screen(&b(), HUB_SCREEN_NEW_PROJECT);
    EXPECT_NE(c.binary_fetch, nullptr);
    EXPECT_NE(c.source_fetch, nullptr);
    EXPECT_EQ(c.binary_failed, 0u);
}
