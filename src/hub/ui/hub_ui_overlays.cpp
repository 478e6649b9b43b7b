// Everything that floats over the main shell: the Escape key's closing
// order, the build steps, the build panel, one notice card, the modal stack
// with its scrim and the confirm dialog, and the toast lane.
#include "hub/ui/hub_ui.h"

void hub_ui_main_overlays(HubState *) {}
void hub_ui_toasts(HubState *) {}
