// Empty panes for the pages, dialogs and cards that are not built yet, so the
// shell runs without them: a page declares nothing, a dialog declares nothing
// and reports the pointer outside its panel. Each one leaves this file when
// its real definition lands.
#include "hub/ui/hub_ui.h"

void hub_ui_install_screen(HubState *) {}

void hub_ui_projects_page(HubState *) {}
void hub_ui_new_project_page(HubState *) {}
void hub_ui_engines_page(HubState *) {}
void hub_ui_publish_page(HubState *) {}
u32 hub_ui_publish_form_dirty(HubState *) { return 0; }
void hub_ui_publish_icon_picked(HubState *, const char *) {}

void hub_ui_build_panel(HubState *) {}
void hub_ui_crash_card(HubState *, f32) {}
void hub_ui_update_card(HubState *) {}

u32 hub_ui_picker(HubState *, f32) { return 0; }
u32 hub_ui_modules_dialog(HubState *, f32) { return 0; }
u32 hub_ui_tools_dialog(HubState *, f32) { return 0; }
u32 hub_ui_report_dialog(HubState *, f32) { return 0; }

// Belongs with the build panel; the overlays need it before the panel lands.
u32 hub_ui_build_stage_step(u32 stage) {
    switch (stage) {
    case 1: case 2: case 3: case 4: return stage;
    case 6: return 4;
    case 7: return 5;
    default: return 0;
    }
}

// Belongs with the build panel, whose test it is; nothing shows it yet.
b32 hub_ui_build_panel_showing(const HubState *) { return 0; }
