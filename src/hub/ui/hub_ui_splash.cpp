// The splash and the update-required screen: one centred column over the
// backdrop art, filling the window.
#include "hub/ui/hub_ui.h"

void hub_ui_splash(HubState *) {}
void hub_ui_update_required(HubState *) {}
