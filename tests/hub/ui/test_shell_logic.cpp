// The shell's logic run through the real entry points without a window or a
// GPU device (headless): the fonts load on the CPU, the UI declares and lays
// out every frame, the hub leaves the splash, and the shell's tweens, modal
// priority, Escape order, navigation and build steps follow the backend.
#include <gtest/gtest.h>

#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_test_util.h"
#include "hub/backend/hub_file_work.h"
#include "lib/telemetry.h"
#include "os/os_shell.h"
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_internal.h"
#include "hub/ui/hub_ui_theme.h"

using namespace hub_test;

// Declared in the last frame's layout (the id map keeps older elements).
static bool declared(FlowElementId id) {
    FlowContext *c = flow_get_context();
    FlowHashMapItem *item = flow_id_map_find(id.id);
    // Finding the id is not enough, as an entry outlives the frame that declared it. With the
    // context at generation 7 only an entry stamped 8 counts; one still at 7 was not declared
    // again and reads as absent.
    return c && item && item->elementId.id == id.id && item->generation == c->generation + 1;
}
static bool declared(const char *name) { return declared(ui_id(name)); }

// googletest builds a new fixture for each test, so every test has its own World and state changed
// in one cannot reach the next. The accessors go through w on each call, so nothing here keeps a
// pointer to the state or the backend.
struct Shell : ::testing::Test {
    World w;
    HubState &s() { return w.state(); }
    HubBackend &b() { return w.hub(); }

    // Started and past the splash into the main phase, fonts loaded.
    void start_main() {
        // The ASSERT macros return from the function they stand in, which is why this one is void.
        // A failure here ends start_main only, and the calling test goes on.
        w.start();
        // The choice must be there before the splash ends: without one the hub goes to the
        // first-run phase instead of the main phase.
        hub_copy(b().install_choice, "installed");
        ASSERT_TRUE(w.frames_until([&] { return b().phase != HUB_PHASE_SPLASH; })) << "still on the splash";
        ASSERT_EQ(b().phase, HUB_PHASE_MAIN);
    }
};

TEST_F(Shell, HeadlessHubLeavesTheSplashOnceItsFontsLoad) {
    w.start();
    EXPECT_EQ(b().phase, HUB_PHASE_SPLASH);
    ASSERT_TRUE(w.frames_until([&] { return b().phase != HUB_PHASE_SPLASH; }));
    EXPECT_EQ(b().phase, HUB_PHASE_FIRST_RUN) << "no install choice is stored";
    // The tree is declared and laid out every frame, headless too.
    w.frame();
    EXPECT_TRUE(declared("Root"));
}

TEST_F(Shell, MainPhaseDeclaresTheShellAndShowsEngineVersionsWithoutAnEngine) {
    start_main();
    // frames_until stops at the frame where the phase changed, so one more frame is run wholly in
    // the main phase before the layout is looked at.
    w.frame();
    EXPECT_EQ(b().screen, HUB_SCREEN_ENGINE_VERSIONS);
    for (const char *id : {"App", "Rail", "RailLogo", "Pane", "Bloom"})
        EXPECT_TRUE(declared(id)) << id;
    EXPECT_TRUE(declared(ui_idi("Screen", HUB_SCREEN_ENGINE_VERSIONS)));
    for (u32 i = 0; i < 3; i++) {
        EXPECT_TRUE(declared(ui_idi("Nav", i))) << i;
        EXPECT_TRUE(declared(ui_idi("Soon", i))) << i;
        EXPECT_FALSE(declared(ui_idi("SoonTip", i))) << "tooltips only under the pointer";
    }
    EXPECT_FALSE(declared("RailUpdate"));
}

TEST_F(Shell, EnteringMainKeepsTheStoredScreenWhenAnEngineIsInstalled) {
    w.add_engine("1.2.0");
    w.start();
    hub_copy(b().install_choice, "installed");
    // A page other than the engine versions, so that a hub which moved there on entering the main
    // phase would be noticed. The test above, with no engine, does end up on that page.
    b().screen = HUB_SCREEN_NEW_PROJECT;
    ASSERT_TRUE(w.frames_until([&] { return b().phase == HUB_PHASE_MAIN; }));
    w.frame();
    EXPECT_EQ(b().screen, HUB_SCREEN_NEW_PROJECT);
}

TEST_F(Shell, TweenStepRestartsAdvancesAndEases) {
    w.start();
    // No frame runs between the steps below, so this value stays as the time step of every call:
    // speed 4 times 0.05 s adds 0.2 to t.
    s().dt = 0.05f;
    struct Step {
        f32 speed;
        f32 want_t;
    };
    // Speed 4 is 0.25 s: five frames of 0.05 s reach 1 and stay there.
    const Step steps[] = {{4, 0.2f}, {4, 0.4f}, {4, 0.6f}, {4, 0.8f}, {4, 1.0f}, {4, 1.0f}};
    for (const Step &st : steps) {
        f32 eased = hub_tween_step(&s(), HUB_TWEEN_PAGE_PROJECTS, st.speed);
        EXPECT_NEAR(s().tweens[HUB_TWEEN_PAGE_PROJECTS].t, st.want_t, 1e-5f);
        // The tween stores the linear t and the call returns the eased value, so the easing never
        // feeds back into the next step.
        EXPECT_FLOAT_EQ(eased, hub_ui_ease(s().tweens[HUB_TWEEN_PAGE_PROJECTS].t));
    }
    // Stopping keeps t until the next start, which begins from 0 again.
    hub_tween_stop(&s(), HUB_TWEEN_PAGE_PROJECTS);
    EXPECT_EQ(s().tweens[HUB_TWEEN_PAGE_PROJECTS].active, 0);
    EXPECT_FLOAT_EQ(s().tweens[HUB_TWEEN_PAGE_PROJECTS].t, 1.0f);
    hub_tween_step(&s(), HUB_TWEEN_PAGE_PROJECTS, 5);
    // 0.05 s at speed 5 is 0.25 counted from 0. Had the step gone on from the kept 1.0, t would
    // still read 1.0.
    EXPECT_NEAR(s().tweens[HUB_TWEEN_PAGE_PROJECTS].t, 0.25f, 1e-5f);
    // The curve runs ahead of linear time at the halfway point, fast first and slow at the end.
    EXPECT_GT(hub_ui_ease(0.5f), 0.5f);
}

TEST_F(Shell, PageChangeReplaysOnlyTheNewPagesTween) {
    w.add_engine("1.2.0");
    start_main();
    b().screen = HUB_SCREEN_PROJECTS;
    // Thirty frames of 0.05 s are 1.5 s, well past the 0.25 s the tween takes, so it rests at 1
    // before the page changes.
    for (int f = 0; f < 30; f++) w.frame(0.05f);
    EXPECT_FLOAT_EQ(s().tweens[HUB_TWEEN_PAGE_PROJECTS].t, 1.0f);
    hub_ui_navigate(&s(), HUB_SCREEN_ENGINE_VERSIONS);
    EXPECT_EQ(b().screen, HUB_SCREEN_ENGINE_VERSIONS);
    w.frame(0.05f);
    EXPECT_EQ(s().tweens[HUB_TWEEN_PAGE_PROJECTS].active, 0);
    EXPECT_EQ(s().tweens[HUB_TWEEN_PAGE_ENGINES].active, 1);
    EXPECT_NEAR(s().tweens[HUB_TWEEN_PAGE_ENGINES].t, 0.2f, 1e-5f);
    // The current page again: nothing restarts, an open card menu closes.
    s().card_menu = {2, 0, 0, 0};
    hub_ui_navigate(&s(), HUB_SCREEN_ENGINE_VERSIONS);
    EXPECT_EQ(s().card_menu.kind, 0u);
    w.frame(0.05f);
    // 0.2 from the frame before plus 0.2 from this one. A tween restarted by the second navigate
    // would read 0.2 again.
    EXPECT_NEAR(s().tweens[HUB_TWEEN_PAGE_ENGINES].t, 0.4f, 1e-5f);
}

// The backend moves the page on its own too (a discard confirmed, the
// published project removed, a creation done): the move closes what the old
// page had open, as a click on the rail does.
TEST_F(Shell, ABackendPageChangeClosesAnOpenCardMenu) {
    w.add_engine("1.2.0");
    start_main();
    hub_ui_navigate(&s(), HUB_SCREEN_PROJECTS);
    // This frame takes in the navigation before the menu is opened, so a menu found closed later
    // was closed by the backend's move and not by this one.
    w.frame(0.05f);
    s().card_menu = {HUB_CARD_MENU_MORE, 0, 0, 0};
    // The page to return to differs from the one shown, so leaving the publish page is a real page
    // change.
    b().publish.return_screen = HUB_SCREEN_ENGINE_VERSIONS;
    hub_publish_leave(&b());
    w.frame(0.05f);
    EXPECT_EQ(b().screen, HUB_SCREEN_ENGINE_VERSIONS);
    EXPECT_EQ(s().card_menu.kind, 0u);
    // A page asked for again is no change: a menu opened since stays open.
    s().card_menu = {HUB_CARD_MENU_MORE, 0, 0, 0};
    hub_publish_leave(&b());
    w.frame(0.05f);
    EXPECT_EQ(s().card_menu.kind, (u32)HUB_CARD_MENU_MORE);
}

TEST_F(Shell, ModalPriorityPickerModulesConfirmBuildToolsReport) {
    w.start();
    struct Case {
        u32 picker, modules, confirm, tools_running, tools_failed, report;
        HubModalKind want;
    };
    // The second row opens everything at once and the picker wins; the later rows take away the
    // winner to uncover the next kind. Build tools appear both while the install runs and after it
    // failed, and a confirmation covers either.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, HUB_MODAL_NONE},      {1, 1, 1, 1, 0, 1, HUB_MODAL_PICKER},
        {0, 1, 1, 1, 0, 1, HUB_MODAL_MODULES},   {0, 0, 1, 0, 1, 1, HUB_MODAL_CONFIRM},
        {0, 0, 0, 1, 0, 1, HUB_MODAL_BUILD_TOOLS}, {0, 0, 0, 0, 1, 1, HUB_MODAL_BUILD_TOOLS},
        {0, 0, 0, 0, 0, 1, HUB_MODAL_REPORT},
    };
    // Each row writes every input, so nothing carries over from the row before. The pointer
    // difference in the messages is the row's index.
    for (const Case &c : cases) {
        b().picker.mode = c.picker ? HUB_PICKER_EDITORS : HUB_PICKER_CLOSED;
        b().install.dialog.open = c.modules;
        b().confirm.open = c.confirm;
        b().toolchain.install_running = c.tools_running;
        b().toolchain.install_failed = c.tools_failed;
        b().report.state = c.report ? HUB_REPORT_OPEN : HUB_REPORT_CLOSED;
        EXPECT_EQ(hub_ui_shown_modal(&s()), c.want) << &c - cases;
        EXPECT_EQ(hub_ui_any_modal_open(&s()), c.want != HUB_MODAL_NONE ? 1u : 0u) << &c - cases;
    }
    // The last row leaves the report open, so it is closed again before the test ends.
    b().toolchain.install_running = 0;
    b().toolchain.install_failed = 0;
    b().report.state = HUB_REPORT_CLOSED;
}

TEST_F(Shell, TheBuildToolsConfirmationHasNoLicenseLinkHere) {
    start_main();
    b().toolchain.code = 1; // the compiler build tools are missing
    hub_confirm_request(&b(), "Install the build tools?", "Tolvar needs a C and C++ compiler.", "Install", 0,
                        HUB_CONFIRM_INSTALL_TOOLCHAIN, -1, "");
    w.frame();
    // These three show that the dialog was laid out, so the missing DialogAlt below means a dialog
    // without that button and not a missing dialog.
    EXPECT_TRUE(declared("Scrim"));
    EXPECT_TRUE(declared("DialogCancel"));
    EXPECT_TRUE(declared("DialogConfirm"));
    EXPECT_FALSE(declared("DialogAlt")) << "the distribution's compilers come with no vendor licence";
    b().confirm.open = 0;
    b().toolchain.code = 0;
}

TEST_F(Shell, BuildStepsFollowRunningProjectsAndKeepTheFailedRow) {
    start_main();
    struct Case {
        u32 active, stage;
        u8 before, want;
    };
    // A row reads active, stage, step before, step wanted. {1, 6, 0, 4} turns stage 6 into step 4,
    // and {1, 5, 3, 0} clears a step of 3. {1, 8, 3, 3} and {0, 2, 3, 3} leave the step alone, the
    // second because the project is not running.
    const Case cases[] = {
        {1, 1, 0, 1}, {1, 2, 0, 2}, {1, 3, 0, 3}, {1, 4, 0, 4}, {1, 6, 0, 4}, {1, 7, 0, 5},
        {1, 5, 3, 0}, {1, 0, 3, 0}, {1, 8, 3, 3}, {0, 2, 3, 3},
    };
    // Row i becomes project i, so a single frame works through the whole table, and the index into
    // build_steps is the project's index.
    b().project_count = JX_COUNT(cases);
    for (u32 i = 0; i < JX_COUNT(cases); i++) {
        b().projects[i] = HubProjectEntry{};
        b().projects[i].run_active = cases[i].active;
        b().projects[i].last_record.kind = cases[i].stage;
        s().build_steps[i] = cases[i].before;
    }
    w.frame();
    for (u32 i = 0; i < JX_COUNT(cases); i++)
        EXPECT_EQ(s().build_steps[i], cases[i].want) << "stage " << cases[i].stage << " active " << cases[i].active;
    // The entries were made up in memory, so the list is emptied again.
    b().project_count = 0;
}

TEST_F(Shell, SplashStatusAndDownloadSizes) {
    w.start();
    EXPECT_STREQ(hub_ui_splash_status(&s()), "Starting Tolvar Studio\xE2\x80\xA6");
    b().update.applying_staged = 1;
    // The stored version has no leading v; the status text adds it. The escaped bytes at the end
    // of the text are the UTF-8 ellipsis.
    hub_copy(b().update.new_version, "1.0.1.000");
    EXPECT_STREQ(hub_ui_splash_status(&s()), "Updating to v1.0.1.000\xE2\x80\xA6");
    b().update.applying_staged = 0;
    struct Case {
        u64 bytes;
        u32 mib;
    };
    // Sizes round to the nearest MiB with halves going up: 524287 is one byte short of half a MiB
    // and gives 0, 524288 gives 1, and 1572864, exactly 1.5 MiB, gives 2.
    const Case cases[] = {{0, 0}, {524287, 0}, {524288, 1}, {1048576, 1}, {1572863, 1}, {1572864, 2}};
    for (const Case &c : cases) EXPECT_EQ(hub_ui_whole_mib(c.bytes), c.mib) << c.bytes;
}

TEST_F(Shell, UpdateRequiredScreenFollowsTheUpdateState) {
    w.start();
    hub_copy(b().install_choice, "installed");
    ASSERT_TRUE(w.frames_until([&] { return b().phase != HUB_PHASE_SPLASH; }));
    // Set by hand only after the splash is over, so that leaving the splash cannot overwrite it.
    b().phase = HUB_PHASE_UPDATE_REQUIRED;
    b().update.forced = 1;
    struct Case {
        u32 state;
        const char *present;
    };
    const Case cases[] = {
        {HUB_UPDATE_DOWNLOADING, "RequiredProgress"}, {HUB_UPDATE_APPLYING, "RequiredProgress"},
        {HUB_UPDATE_MANUAL, "RequiredManual"},        {HUB_UPDATE_FORCED_FAILED, "RequiredFailed"},
    };
    for (const Case &c : cases) {
        b().update.state = c.state;
        w.frame();
        // Exactly one of the three may be declared in each state. The rows share one id map, so
        // this relies on declared() turning down elements left by earlier rows.
        for (const char *id : {"RequiredProgress", "RequiredManual", "RequiredFailed"})
            EXPECT_EQ(declared(id), strcmp(id, c.present) == 0) << c.state << " " << id;
        EXPECT_TRUE(declared("RequiredBody"));
    }
    b().update = HubUpdateState{};
    b().phase = HUB_PHASE_MAIN;
}

TEST_F(Shell, FirstLaunchEventIsSentOnceAndOnlyWithoutTheMarker) {
    w.start();
    fs::create_directories(w.root);
    TelemetryConfig config = {};
    config.access_token = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef";
    config.account_id = 0xa1;
    config.consent = 1;
    // A loopback address, so the test sends nothing to a server outside this machine.
    config.base_url = "http://127.0.0.1:1";
    config.data_folder = w.root.c_str();
    TelemetryClient *client = telemetry_create(&config);
    ASSERT_TRUE(telemetry_enabled(client));
    std::string spool = w.root + "/telemetry/spool";
    std::string marker = w.root + "/telemetry/studio_first_launch";
    auto batches = [&] {
        int n = 0;
        // With the error code a spool folder that does not exist yet counts as no batches instead
        // of throwing.
        std::error_code ec;
        for (auto &e : fs::directory_iterator(spool, ec)) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    // The checks compare with this count, so files the client may already have put there do not
    // matter.
    int before = batches();
    // Steps as the frames take them, until the file thread's look landed.
    auto step = [&] {
        // The first call hands the look at the marker to the file thread, the wait lets it finish,
        // and the second call takes the result and clears first_launch_look.
        hub_app_first_launch_marker(&b());
        ASSERT_TRUE(hub_file_work_wait_all(60000));
        hub_app_first_launch_marker(&b());
        EXPECT_EQ(b().first_launch_look, nullptr);
        telemetry_spool_closed(client);
    };

    b().telemetry = client;
    step();
    EXPECT_EQ(read_text(marker), "1");
    EXPECT_EQ(batches(), before + 1) << "the event's batch is closed at once";
    // With the marker gone, only the backend's own memory of having checked can hold back a second
    // event. The marker must not be written again either.
    fs::remove(marker);
    step();
    EXPECT_EQ(batches(), before + 1) << "once per run";
    EXPECT_FALSE(fs::exists(marker));

    // A later run with the marker present sends nothing.
    write_text(marker, "1");
    // Clearing the flag stands in for a new run, which leaves the marker file as the only thing
    // that can stop the event.
    b().first_launch_checked = 0;
    step();
    EXPECT_EQ(batches(), before + 1);
    // The backend lives on until the fixture is destroyed, so it must let go of the client before
    // the client is freed.
    b().telemetry = nullptr;
    telemetry_destroy(client);
}

// A native pick's answer goes where the pick's kind says, before the page is
// declared; a cancelled pick only clears the kind.
TEST_F(Shell, PickAnswersAreRoutedByTheirKind) {
    start_main();
    std::string bin = w.dir.path + "/bin";
    write_text(bin + "/zenity", "#!/bin/sh\n[ \"$PICK\" = cancel ] && exit 1\nprintf '%s\\n' \"$PICK\"\n");
    chmod((bin + "/zenity").c_str(), 0755);
    // The folder goes first in PATH so that this script is found before an installed zenity.
    EnvGuard path("PATH", (bin + ":" + getenv("PATH")).c_str());
    std::string project = w.add_project_folder("Picked");
    struct Case {
        HubPickKind kind;
        std::string answer;
    };
    // The cancelled pick comes last and reuses the project location's kind, so a cancel that wrote
    // anything would replace the path set by the first row.
    const Case cases[] = {
        {HUB_PICK_PROJECT_LOCATION, "/home/u/games"},
        {HUB_PICK_INSTALL_LOCATION, "/opt/tolvar"},
        {HUB_PICK_ADD_PROJECT, project},
        {HUB_PICK_PROJECT_LOCATION, "cancel"},
    };
    for (const Case &c : cases) {
        // PICK must be set before the pick begins, because the script inherits its environment
        // when it is started.
        EnvGuard answer("PICK", c.answer.c_str());
        ASSERT_TRUE(os_pick_folder_begin("Choose", nullptr));
        s().pending_pick = c.kind;
        ASSERT_TRUE(w.frames_until([&] { return s().pending_pick == HUB_PICK_NONE; })) << c.answer;
    }
    EXPECT_STREQ(s().project_location, "/home/u/games") << "a cancelled pick changes nothing";
    EXPECT_STREQ(s().install_folder, "/opt/tolvar");
    // Three folders were answered but only the add-project kind registers one, so the count also
    // shows that the other two paths were not taken for projects.
    ASSERT_EQ(b().project_count, 1u);
    EXPECT_STREQ(b().projects[0].name, "Picked");
}

TEST_F(Shell, ACardMenuClosesOnAReleaseThatNoMenuOrCardClaimed) {
    start_main();
    s().card_menu = {1, 4, 0, 0};
    w.frame();
    EXPECT_EQ(s().card_menu.kind, 1u) << "no click, no change";
    w.ctx.input.events[0] = input_event_key(INPUT_EVENT_KEY_DOWN, KEY_MOUSE_LEFT);
    w.ctx.input.event_count = 1;
    w.frame();
    EXPECT_EQ(s().card_menu.kind, 1u) << "a press alone does not close it";
    // event_count is still 1, so the release takes the press's place and the next frame sees the
    // release alone.
    w.ctx.input.events[0] = input_event_key(INPUT_EVENT_KEY_UP, KEY_MOUSE_LEFT);
    w.frame();
    // The test fills the event list itself, so it also empties it to keep the release from being
    // seen again.
    w.ctx.input.event_count = 0;
    EXPECT_EQ(s().card_menu.kind, 0u);
    // Closing clears the menu's project along with its kind.
    EXPECT_EQ(s().card_menu.project, 0u);
}
