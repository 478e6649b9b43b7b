// The Publish page on screen through the hub driver: opened from a card's
// More menu, each state drawn and kept as a PNG under build/screens for
// people to look at, with a few pixels checked where the colour matters.
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_test_util.h"
#include "hub/ui/hub_ui_internal.h"
#include "support/hub_driver_test.h"

using namespace hub_test;

namespace {

std::string g_project; // the project folder of the running screen test

// A hub in its main phase with engine 1.2.0 (`modules`) and the project
// "Orbit" pinned to it, on the Projects page.
HubDriver *start_hub(const std::vector<std::string> &modules = {"core", "wasm"}, const std::string &body = "") {
    HubDriverOptions o;
    o.prepare = [&](const std::string &root) {
        install_engine(root + "/engines", "1.2.0", modules);
        g_project = fs::path(root).parent_path().parent_path().string() + "/projects/Orbit";
        hub_test::write_text(g_project + "/jxproject.jxt", project_file("Orbit", "engine_version 1.2.0\n" + body));
        fs::create_directory_symlink(root + "/engines/1.2.0", g_project + "/jx");
    };
    HubDriver *d = drv_start(o);
    if (!d) return nullptr;
    if (!drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; })) return nullptr;
    hub_projects_register(drv_backend(d), g_project.c_str(), nullptr);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    drv_frame(d, 20);
    return d;
}

// Through the card's More menu, then the page's fade.
void open_publish(HubDriver *d) {
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_has(d, "MorePublish", 0));
    ASSERT_TRUE(drv_click(d, "MorePublish", 0));
    drv_frame(d, 20);
    ASSERT_EQ(drv_backend(d)->screen, HUB_SCREEN_PUBLISH);
    ASSERT_TRUE(drv_has(d, "PubPage"));
    // The settings are read by the hub's file thread.
    ASSERT_TRUE(drv_run_until(d, [&] { return !hub_publish_settings_reading(drv_backend(d)); }));
    drv_frame(d, 2);
}

bool wait_job(HubDriver *d) {
    return drv_run_until(d, [&] { return !drv_backend(d)->publish.job.running; }, DRV_WAIT_MS, 5);
}

// Click, select everything, delete, type.
void retype(HubDriver *d, const char *id, const char *text) {
    ASSERT_TRUE(drv_click(d, id));
    drv_queue_key(d, KEY_LEFT_CONTROL, true);
    drv_key(d, KEY_A);
    drv_queue_key(d, KEY_LEFT_CONTROL, false);
    drv_key(d, KEY_BACKSPACE);
    drv_frame(d);
    if (text[0]) drv_type(d, text);
    drv_frame(d, 2);
}

bool near(DrvPixel p, int r, int g, int b, int tol = 6) {
    return abs(p.r - r) <= tol && abs(p.g - g) <= tol && abs(p.b - b) <= tol;
}

} // namespace

DRV_TEST(PublishScreens, PublishProgressThenSuccess) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    open_publish(d);
    // On the Publish page the rail keeps PROJECTS active.
    ASSERT_TRUE(drv_has(d, "PubPublish"));
    drv_png(d, "screens/publish_page.png");
    DrvBox group;
    ASSERT_TRUE(drv_box(d, "PubGroupGame", &group));
    EXPECT_TRUE(near(drv_pixel(d, group.x + 6, group.cy()), 16, 18, 24, 3)) << "the group's fill over the page";
    EXPECT_TRUE(near(drv_pixel(d, group.x + 6, group.y + group.height + 6), 11, 11, 15, 2)) << "the page's base";
    // The selected platform chip: its orange at 35.2/255 over the chip row's
    // (6.6, 6.6, 9), read beside the label.
    DrvBox chip;
    ASSERT_TRUE(drv_box(d, "PubPlatform", 0, &chip));
    EXPECT_TRUE(near(drv_pixel(d, chip.x + 5, chip.cy()), 41, 18, 12, 1)) << "the selected chip's fill";

    // The build waits while the panel is looked at.
    BuildGate gate;
    ASSERT_TRUE(drv_click(d, "PubPublish"));
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(b->publish.job.running) << b->run_message;
    drv_frame(d);
    ASSERT_TRUE(b->publish.job.running);
    EXPECT_TRUE(drv_has(d, "PubProgress"));
    EXPECT_TRUE(drv_has(d, "PubReadOnly"));
    EXPECT_FALSE(drv_has(d, "PubPublish"));
    drv_png(d, "screens/publish_progress.png");
    gate.open();

    ASSERT_TRUE(wait_job(d));
    drv_frame(d, 3);
    ASSERT_TRUE(drv_has(d, "PubSuccess"));
    const HubPublishResult *r = b->projects[0].publish_result;
    ASSERT_EQ(r->output_count, 2u);
    EXPECT_TRUE(drv_has(d, "PubFile", 0));
    EXPECT_TRUE(drv_has(d, "PubFile", 1));
    EXPECT_STREQ(r->outputs[0].name, "Orbit");
    EXPECT_STREQ(r->outputs[1].name, "Orbit-linux.zip");
    EXPECT_EQ(r->outputs[0].size, fs::file_size(std::string(r->output_folder) + "/Orbit"));
    drv_png(d, "screens/publish_success.png");
}

DRV_TEST(PublishScreens, FailureAndRetry) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    open_publish(d);
    EnvGuard scenario("JXBUILD_SCENARIO", "fail-stage:3:ld: undefined reference to `main'");
    ASSERT_TRUE(drv_click(d, "PubPublish"));
    ASSERT_TRUE(wait_job(d));
    drv_frame(d, 3);
    ASSERT_TRUE(drv_has(d, "PubFailed"));
    EXPECT_TRUE(drv_has(d, "PubRetry"));
    drv_png(d, "screens/publish_failed.png");
    ASSERT_TRUE(drv_click(d, "PubRetry"));
    EXPECT_TRUE(drv_backend(d)->publish.job.running);
    ASSERT_TRUE(wait_job(d));
}

DRV_TEST(PublishScreens, CancelAPublish) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    open_publish(d);
    EnvGuard scenario("JXBUILD_SCENARIO", "hang");
    ASSERT_TRUE(drv_click(d, "PubPublish"));
    drv_frame(d, 5);
    ASSERT_TRUE(drv_has(d, "PubProgress"));
    drv_png(d, "screens/publish_progress_waiting.png");
    ASSERT_TRUE(drv_click(d, "PubCancel"));
    drv_frame(d);
    EXPECT_FALSE(drv_backend(d)->publish.job.running);
    EXPECT_FALSE(drv_has(d, "PubProgress"));
    EXPECT_TRUE(drv_has(d, "PubPublish"));
}

DRV_TEST(PublishScreens, WebThreadingAndHelp) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    open_publish(d);
    ASSERT_TRUE(drv_click(d, "PubPlatform", 1));
    drv_frame(d);
    ASSERT_TRUE(drv_has(d, "PubThreading"));
    ASSERT_TRUE(drv_click(d, "PubThreadHelp"));
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "PubThreadHelpText"));
    drv_png(d, "screens/publish_web.png");

    // A window too short for the form: the save bar floats at the pane's
    // bottom edge while its place below the form is out of view.
    drv_resize(d, 1180, 520);
    drv_frame(d, 4);
    DrvBox bar, pane, spacer;
    ASSERT_TRUE(drv_box(d, "PubSaveBar", &bar));
    ASSERT_TRUE(drv_box(d, "Pane", &pane));
    ASSERT_TRUE(drv_box(d, "PubSaveSpacer", &spacer));
    EXPECT_NEAR(bar.y + bar.height, pane.y + pane.height, 1.5);
    EXPECT_EQ(bar.height, 72);
    EXPECT_GT(spacer.y, bar.y + 1);
    drv_png(d, "screens/publish_save_bar_floating.png");
}

// Every page opens at its top: the pane scrolled down the long Publish form
// must not show New Project part-way down, then spring back up.
DRV_TEST(PublishScreens, APageOpensAtItsTopWhereverThePaneWas) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    drv_resize(d, 1180, 520);
    open_publish(d);
    DrvBox pane, page;
    ASSERT_TRUE(drv_box(d, "Pane", &pane));
    ASSERT_TRUE(drv_box(d, "PubPage", &page));
    const f32 top = page.y;
    drv_move(d, pane.cx(), pane.cy());
    ASSERT_TRUE(drv_run_until(d, [&] {
        drv_queue_scroll(d, -3);
        return drv_box(d, "PubPage", &page) && page.y < top - 60;
    }));
    ASSERT_TRUE(drv_click(d, "Nav", 1));
    ASSERT_EQ(drv_backend(d)->screen, HUB_SCREEN_NEW_PROJECT);
    // Each frame of the page's rise, not only where it comes to rest.
    for (int frame = 0; frame < 8; frame++) {
        ASSERT_TRUE(drv_box(d, "Screen", (u32)HUB_SCREEN_NEW_PROJECT, &page));
        EXPECT_GE(page.y, pane.y - 0.5f) << "frame " << frame << " of New Project starts scrolled";
        drv_frame(d);
    }
}

DRV_TEST(PublishScreens, BlockedWithoutWebSupport) {
    HubDriver *d = start_hub({"core"});
    ASSERT_NE(d, nullptr);
    open_publish(d);
    ASSERT_TRUE(drv_click(d, "PubPlatform", 1));
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "PubFix"));
    drv_png(d, "screens/publish_blocked.png");
    ASSERT_TRUE(drv_click(d, "PubPublish"));
    EXPECT_FALSE(drv_backend(d)->publish.job.running);
}

DRV_TEST(PublishScreens, EditSaveAndLeave) {
    HubDriver *d = start_hub({"core", "wasm"}, "publish\n  product_name \"Orbit Game\"\n  version \"1.0.0\"\n");
    ASSERT_NE(d, nullptr);
    std::string file = g_project + "/jxproject.jxt", before = hub_test::read_text(file);
    open_publish(d);
    HubState *s = drv_hub(d);

    retype(d, "PubVersion", "1.0 beta");
    EXPECT_TRUE(drv_has(d, "PubSaveBar"));
    drv_png(d, "screens/publish_invalid_version.png");
    ASSERT_TRUE(drv_click(d, "PubSave"));
    EXPECT_EQ(hub_test::read_text(file), before) << "Save is disabled while the version is invalid";

    retype(d, "PubVersion", "1.1.0");
    EXPECT_TRUE(hub_ui_publish_form_dirty(s));
    drv_png(d, "screens/publish_unsaved.png");
    ASSERT_TRUE(drv_click(d, "PubSave"));
    ASSERT_TRUE(drv_run_until(d, [&] { return !hub_publish_settings_saving(drv_backend(d)); }));
    drv_frame(d, 2);
    EXPECT_FALSE(hub_ui_publish_form_dirty(s));
    std::string expected = before;
    expected.replace(expected.find("version \"1.0.0\""), 15, "version \"1.1.0\"");
    EXPECT_EQ(hub_test::read_text(file), expected);
    drv_png(d, "screens/publish_saved.png");

    // Unsaved edits: leaving asks first, through the back link and the rail.
    retype(d, "PubName", "Rocket");
    ASSERT_TRUE(drv_click(d, "Nav", 2));
    drv_frame(d, 15);
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_PUBLISH);
    ASSERT_TRUE(drv_backend(d)->confirm.open);
    drv_png(d, "screens/publish_leave_confirm.png");
    ASSERT_TRUE(drv_click(d, "DialogCancel"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "PubBack"));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_backend(d)->confirm.open);
    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    drv_frame(d, 2);
    EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_PROJECTS);
    EXPECT_EQ(hub_test::read_text(file), expected) << "leaving drops the edit";
}

// A picked icon inside the project is kept relative and its preview fills
// the tile; a huge file is never read.
DRV_TEST(PublishScreens, IconPreviewFromAPickedFile) {
    HubDriver *d = start_hub();
    ASSERT_NE(d, nullptr);
    open_publish(d);
    HubState *s = drv_hub(d);
    std::string icon = g_project + "/art/icon.png";
    fs::create_directories(g_project + "/art");
    // Twice as wide as tall: cover-fitted, it is wider than its tile.
    ASSERT_TRUE(drv_write_solid_png(icon, 64, 32, 40, 200, 90));
    hub_ui_publish_icon_picked(s, icon.c_str());
    EXPECT_STREQ(s->publish_form.icon, "art/icon.png");
    // The picture is decoded off the frame: it shows a few frames later.
    ASSERT_TRUE(drv_run_until(d, [&] { return (s->publish_form.icon_preview.id >> 32) != 0; }, DRV_WAIT_MS, 5));
    drv_frame(d, 2);
    EXPECT_TRUE(drv_has(d, "PubIconDefault"));
    DrvBox tile;
    ASSERT_TRUE(drv_box(d, "PubIcon", &tile));
    EXPECT_TRUE(near(drv_pixel(d, tile.x + 22, tile.cy()), 40, 200, 90, 10))
        << "the preview fills the tile";
    for (f32 dx : {-6.0f, 44 + 6.0f}) { // the tile is the row's first 44 px
        DrvPixel out = drv_pixel(d, tile.x + dx, tile.cy());
        EXPECT_FALSE(near(out, 40, 200, 90, 30)) << "the preview spills out of its tile at x " << tile.x + dx;
    }
    drv_png(d, "screens/publish_icon.png");

    std::string huge = g_project + "/huge.png";
    { std::ofstream(huge, std::ios::binary); }
    fs::resize_file(huge, (64ull << 20) + 1);
    LogSince log;
    hub_ui_publish_icon_picked(s, huge.c_str());
    ASSERT_TRUE(drv_run_until(d, [&] { return s->publish_form.icon_too_large != 0; }, DRV_WAIT_MS, 5));
    drv_frame(d, 2);
    EXPECT_EQ(s->publish_form.icon_preview.id, 0u);
    EXPECT_TRUE(drv_run_until(d, [&] { return log.has("publish icon not shown: " + huge + " is"); }, DRV_WAIT_MS, 5))
        << log.text();
    drv_png(d, "screens/publish_icon_refused.png");

    // A picture above 4096 x 4096 is refused by its header: the field says so.
    std::string bomb = g_project + "/art/bomb.png";
    hub_test::write_text(bomb, solid_png(16384, 16384, 40, 200, 90));
    LogSince bomb_log;
    hub_ui_publish_icon_picked(s, bomb.c_str());
    ASSERT_TRUE(drv_run_until(d, [&] { return s->publish_form.icon_too_large != 0; }, DRV_WAIT_MS, 5));
    drv_frame(d, 2);
    EXPECT_EQ(s->publish_form.icon_preview.id, 0u);
    // The picture thread's line reaches the log on its own time.
    std::string refusal = "publish icon not shown: " + bomb + " is 16384 x 16384 pixels";
    EXPECT_TRUE(drv_run_until(d, [&] { return bomb_log.has(refusal); }, DRV_WAIT_MS, 5)) << bomb_log.text();
    drv_png(d, "screens/publish_icon_too_large.png");

    ASSERT_TRUE(drv_click(d, "PubIconDefault"));
    drv_frame(d, 2);
    EXPECT_STREQ(s->publish_form.icon, "");
    EXPECT_EQ(s->publish_form.icon_too_large, 0u);
}
