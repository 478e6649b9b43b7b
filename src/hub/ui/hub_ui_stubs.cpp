// Empty panes for the pages, dialogs and cards that are not built yet, so the
// shell runs without them: a page declares nothing, a dialog declares nothing
// and reports the pointer outside its panel. Each one leaves this file when
// its real definition lands.
#include "hub/ui/hub_ui.h"
