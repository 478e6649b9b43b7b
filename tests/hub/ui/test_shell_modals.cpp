// The modal stack and the confirm dialog driven by clicks on screen: a click
// outside the report dialog with its project menu open closes only the menu;
// confirming a project's removal closes the card menu and forgets the build
// steps, whose project indices have moved.
#include "support/hub_driver_test.h"

#include <filesystem>
#include <fstream>

#include "hub/backend/hub_projects.h"
#include "hub/ui/hub_ui.h"

static bool in_main(HubDriver *d) { return drv_backend(d)->phase == HUB_PHASE_MAIN; }

DRV_TEST(ShellModals, ClickOutsideTheReportDialogWithItsMenuOpenClosesOnlyTheMenu) {
    DRV_START(d, HubDriverOptions());
    ASSERT_TRUE(drv_run_until(d, [&] { return in_main(d); }));
    HubState *s = drv_hub(d);
    HubBackend *b = drv_backend(d);
    hub_report_open(b, -1, nullptr);
    s->report_project_menu.open = 1;
    drv_frame(d, 2);
    ASSERT_TRUE(drv_has(d, "Scrim"));
    const f32 outside_x = 1100, outside_y = 700;

    drv_click_at(d, outside_x, outside_y);
    EXPECT_EQ(s->report_project_menu.open, 0u) << "the click closes the menu";
    EXPECT_EQ(b->report.state, (i32)HUB_REPORT_OPEN) << "and leaves the dialog";

    drv_click_at(d, outside_x, outside_y);
    EXPECT_EQ(b->report.state, (i32)HUB_REPORT_CLOSED);
    drv_frame(d);
    EXPECT_EQ(s->modal_kind_shown, HUB_MODAL_NONE);
}

DRV_TEST(ShellModals, ConfirmingARemovalClosesTheCardMenuAndZeroesTheBuildSteps) {
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(drv_run_until(d, [&] { return in_main(d); }));
    HubState *s = drv_hub(d);
    HubBackend *b = drv_backend(d);
    std::string folder = drv_data_root(d) + "/../Doomed";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/jxproject.jxt") << "type JxProjectConfig\nversion 1\n---\nname Doomed\n";
    ASSERT_EQ(hub_projects_register(b, folder.c_str(), nullptr), (u32)HUB_REGISTER_ADDED);
    s->build_steps[0] = 3;
    s->build_steps[1] = 2;
    s->card_menu = {2, 0, 0, 0};
    hub_confirm_request(b, "Remove project?", "It stays on disk.\nOnly the hub forgets it.", "Remove", 1,
                        HUB_CONFIRM_REMOVE_PROJECT, 0, nullptr);
    drv_frame(d, 20);
    drv_png(d, "screens/shell_confirm_remove.png");
    ASSERT_TRUE(drv_has(d, "DialogCancel"));
    ASSERT_TRUE(drv_click(d, "DialogConfirm"));
    EXPECT_EQ(b->project_count, 0u);
    EXPECT_FALSE(b->confirm.open);
    EXPECT_EQ(s->card_menu.kind, 0u);
    EXPECT_EQ(s->build_steps[0], 0);
    EXPECT_EQ(s->build_steps[1], 0);
}
