// Running a project from its card: the build panel walks its steps until the
// game launches, Stop ends the run; a failing build (the stand-in build
// tool's scenario) shows "Build failed" on the card and the failed step with
// the error and its actions in the panel. Plus the panel's texts as tables.
#include <set>

#include "hub/projects_ui/projects_ui_test_util.h"

using namespace projects_ui;

TEST(BuildPanelTexts, StageRowsAndTexts) {
    hub_test::setup();
    struct {
        u32 stage;
        u32 row;
        const char *text;
    } cases[] = {
        {0, 0, "Preparing…"}, {1, 1, "Preparing assets"}, {2, 2, "Compiling"}, {3, 3, "Linking"},
        {4, 4, "Launching…"}, {5, 0, "Preparing…"},       {6, 4, "Launching…"}, {7, 5, "Finishing…"},
        {8, 0, "Preparing…"}, {99, 0, "Preparing…"},
    };
    for (auto &c : cases) {
        ProgressRecord r{};
        r.kind = c.stage;
        EXPECT_EQ(hub_ui_build_stage_step(c.stage), c.row) << c.stage;
        EXPECT_STREQ(hub_ui_build_stage_text(&r), c.text) << c.stage;
    }
    ProgressRecord r{};
    r.kind = 1;
    r.a = 3;
    r.b = 12;
    EXPECT_STREQ(hub_ui_build_stage_text(&r), "Preparing assets (step 3 of 12)");
    r = ProgressRecord{};
    r.kind = 2;
    cstr_copy(r.text, "compiling shaders", sizeof r.text);
    EXPECT_STREQ(hub_ui_build_stage_text(&r), "Compiling shaders");
    cstr_copy(r.text, "main.cpp: 3 of 9", sizeof r.text);
    EXPECT_STREQ(hub_ui_build_stage_text(&r), "main.cpp: 3 of 9");
}

TEST(BuildPanelTexts, TargetLabels) {
    struct {
        const char *id, *label;
    } cases[] = {{"linux", "Desktop"},   {"windows", "Desktop"}, {"macos", "Desktop"}, {"ios", "iOS"},
                 {"iphone", "iPhone"},   {"wasm", "Wasm"},       {"wasm ios", "Wasm iOS"},
                 {"Wasm", "Wasm"},       {"android", "android"}, {"", ""}};
    for (auto &c : cases) EXPECT_STREQ(hub_ui_target_label(c.id), c.label) << c.id;
}

DRV_TEST(BuildPanel, RunWalksTheStepsToLaunchedThenStop) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    HubProjectEntry *e = &drv_backend(d)->projects[0];
    picture(d, "card_idle");

    // Each stage lasts until the panel has shown it (the launch, which the
    // panel leaves at, until a frame has seen it); with a frame clock of
    // 0.1 s the panel's quarter second passes while the stand-in walks them.
    hub_test::BuildGate gate;
    ASSERT_TRUE(drv_click(d, "Run", 0));
    ASSERT_TRUE(run_started(d, e));
    std::set<u32> rows;
    bool pictured = false;
    ASSERT_TRUE(wait_for(d, [&] {
        if (drv_has(d, "BuildPanel")) {
            rows.insert(hub_ui_build_stage_step(e->last_record.kind));
            if (!pictured && e->last_record.kind >= HUB_STAGE_ASSETS) {
                picture(d, "panel_building");
                pictured = true;
            }
            gate.pass(e->last_record.kind);
        } else if (e->last_record.kind == HUB_STAGE_LAUNCHING) {
            gate.pass(e->last_record.kind);
        }
        return e->last_record.kind == HUB_STAGE_RUNNING;
    }));
    EXPECT_GE(rows.size(), 2u) << "the track moved through its steps";
    drv_frame(d, 3);
    EXPECT_FALSE(drv_has(d, "BuildPanel")) << "the panel leaves once the game runs";
    EXPECT_FALSE(drv_has(d, "BuildLine", 0));
    picture(d, "card_running");

    // The main action is Stop while the game runs.
    ASSERT_TRUE(drv_click(d, "Run", 0));
    drv_frame(d, 2);
    EXPECT_FALSE(e->running);
    EXPECT_FALSE(e->run_active);
    picture(d, "card_stopped");
}

DRV_TEST(BuildPanel, HideShowsTheBuildLineWhichBringsThePanelBack) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    HubProjectEntry *e = &drv_backend(d)->projects[0];
    setenv("JXBUILD_SCENARIO", "hang", 1);
    ASSERT_TRUE(drv_click(d, "Run", 0));
    ASSERT_TRUE(run_started(d, e));
    ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "BuildPanel"); }));
    drv_frame(d, 3);
    picture(d, "panel_preparing");
    ASSERT_TRUE(drv_click(d, "BuildPanelButton"));
    drv_frame(d, 2);
    EXPECT_FALSE(drv_has(d, "BuildPanel"));
    EXPECT_TRUE(e->running) << "Hide leaves the run going";
    ASSERT_TRUE(drv_has(d, "BuildLine", 0));
    picture(d, "card_build_line");
    ASSERT_TRUE(drv_click(d, "BuildLine", 0));
    drv_frame(d, 3);
    EXPECT_TRUE(drv_has(d, "BuildPanel"));
    ASSERT_TRUE(drv_click(d, "Run", 0));
    EXPECT_FALSE(e->running);
}

DRV_TEST(BuildPanel, FailedBuildShowsTheFailedStepAndBuildFailed) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    HubProjectEntry *e = &drv_backend(d)->projects[0];
    setenv("JXBUILD_SCENARIO", "fail-stage:2:undefined reference to `frobnicate'", 1);
    hub_test::BuildGate gate;
    ASSERT_TRUE(drv_click(d, "Run", 0));
    ASSERT_TRUE(wait_for(d, [&] {
        gate.pass(e->last_record.kind); // the stage a frame has seen ends
        return !e->running && e->last_record.kind == HUB_STAGE_FAILED;
    }));
    drv_frame(d, 4);
    ASSERT_TRUE(drv_has(d, "BuildPanel"));
    ASSERT_TRUE(drv_has(d, "BuildError"));
    EXPECT_TRUE(drv_has(d, "BuildTerminal"));
    EXPECT_EQ(drv_has(d, "BuildShowLog"), e->log_path[0] != 0);
    // Compiling failed before any frame saw it begin: the failure record
    // names the step, not the last one a frame sampled.
    EXPECT_EQ(drv_hub(d)->build_steps[0], 2) << "the step the build failed at";
    EXPECT_STREQ(e->last_record.text, "undefined reference to `frobnicate'");
    // The failed panel's border and dot are the failure colour.
    DrvBox panel;
    ASSERT_TRUE(drv_box(d, "BuildPanel", &panel));
    DrvPixel edge = drv_pixel(d, panel.x + panel.width / 2, panel.y + 0.5f);
    EXPECT_GT(edge.r, edge.g + 20) << "a reddish border";
    picture(d, "panel_failed");

    // The card reads "Build failed"; a click keeps the panel up.
    ASSERT_TRUE(drv_click(d, "Run", 0));
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "BuildPanel"));
    EXPECT_FALSE(e->running) << "Build failed does not start a run";

    // Dismiss: the panel goes and the card offers Run again.
    ASSERT_TRUE(drv_click(d, "BuildPanelButton"));
    drv_frame(d, 2);
    EXPECT_FALSE(drv_has(d, "BuildPanel"));
    EXPECT_FALSE(e->run_active);
    picture(d, "card_after_dismiss");
    unsetenv("JXBUILD_SCENARIO");
    ASSERT_TRUE(drv_click(d, "Run", 0));
    EXPECT_TRUE(run_started(d, e));
    ASSERT_TRUE(drv_click(d, "Run", 0));
}

DRV_TEST(BuildPanel, AFailureWithoutTextSaysBuildFailed) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    HubProjectEntry *e = &drv_backend(d)->projects[0];
    setenv("JXBUILD_SCENARIO", "exit-early:3", 1);
    hub_test::BuildGate gate;
    ASSERT_TRUE(drv_click(d, "Run", 0));
    ASSERT_TRUE(wait_for(d, [&] {
        gate.pass(e->last_record.kind); // the stage a frame has seen ends
        return !e->running && e->last_record.kind == HUB_STAGE_FAILED;
    }));
    drv_frame(d, 4);
    ASSERT_TRUE(drv_has(d, "BuildError"));
    EXPECT_STREQ(e->last_record.text, "exited with code 3");
    EXPECT_EQ(drv_hub(d)->build_steps[0], 2) << "compiling was the last step reported";
    picture(d, "panel_failed_exit_code");
}

// Run turns into Stop in place: the pointer that clicked Run was over the
// button all along, so Stop takes a click there at once without the pointer
// moving, whether the frames come 1 ms or 400 ms apart: while the build
// runs, and once the game has launched, after the card grew by its build
// line for the launch (pushing the button from under the pointer) and
// shrank back. In the smallest window the card is narrow enough that the
// "running" tag the launch brings would break onto a line of its own; the
// button stays where it was all the same.
DRV_TEST(BuildPanel, StopTakesAClickWhereRunWasClickedAtAnyFrameRate) {
    HubDriver *d = start_on_projects(one_engine());
    ASSERT_NE(d, nullptr);
    add_projects(d, {"alpha"});
    HubProjectEntry *e = &drv_backend(d)->projects[0];
    for (bool launched : {false, true}) {
        for (f32 dt : {0.001f, 0.4f}) {
            // The smallest window for the launch at one frame rate.
            bool small = launched && dt > 0.1f;
            drv_resize(d, small ? 800 : 1180, small ? 560 : 772);
            drv_frame(d, 3);
            std::string what = std::string(launched ? "the game runs" : "the build runs") + ", frames " +
                               std::to_string((int)(dt * 1000)) + " ms apart" + (small ? ", 800 x 560" : "");
            hub_test::BuildGate gate;
            drv_set_dt(d, dt);
            DrvBox run;
            ASSERT_TRUE(drv_box(d, "Run", 0, &run)) << what;
            ASSERT_TRUE(drv_click(d, "Run", 0)) << what;
            ASSERT_TRUE(run_started(d, e)) << what;
            if (launched) {
                for (u32 stage = 1; stage < HUB_STAGE_LAUNCHING; stage++) gate.pass(stage);
                ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "BuildLine", 0); })) << what;
                DrvBox pushed;
                ASSERT_TRUE(drv_box(d, "Run", 0, &pushed)) << what;
                ASSERT_GT(pushed.y, run.cy()) << what << ": the line pushes the button from under the pointer";
                gate.open();
                ASSERT_TRUE(wait_for(d, [&] {
                    return e->last_record.kind == HUB_STAGE_RUNNING && !drv_has(d, "BuildLine", 0);
                })) << what;
                drv_frame(d, 2);
                EXPECT_TRUE(text_command(d, "running")) << what << ": no running tag; the test shows nothing";
                ASSERT_TRUE(drv_box(d, "Run", 0, &pushed)) << what;
                ASSERT_EQ(pushed.y, run.y) << what << ": the button is back under the pointer";
            } else {
                ASSERT_TRUE(wait_for(d, [&] { return drv_has(d, "BuildPanel"); })) << what;
            }
            drv_frame(d, 3);
            drv_click_here(d);
            ASSERT_TRUE(wait_for(d, [&] { return !e->running; }, 20000)) << what << ": Stop was ignored";
            ASSERT_TRUE(wait_for(d, [&] { return !drv_has(d, "BuildPanel"); })) << what;
        }
    }
}
