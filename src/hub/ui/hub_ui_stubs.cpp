// Empty panes for the pages, dialogs and cards that are not built yet, so the
// shell runs without them: a page declares nothing, a dialog declares nothing
// and reports the pointer outside its panel. Each one leaves this file when
// its real definition lands.
#include "hub/ui/hub_ui.h"

void hub_ui_install_screen(HubState *) {}

void hub_ui_engines_page(HubState *) {}

void hub_ui_crash_card(HubState *, f32) {}
void hub_ui_update_card(HubState *) {}

u32 hub_ui_picker(HubState *, f32) { return 0; }
u32 hub_ui_modules_dialog(HubState *, f32) { return 0; }
u32 hub_ui_tools_dialog(HubState *, f32) { return 0; }
u32 hub_ui_report_dialog(HubState *, f32) { return 0; }
