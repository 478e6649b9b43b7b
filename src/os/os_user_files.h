// Dropped files: the drag-over state and the batches of dropped files.
#pragma once
#include "lib/base.h"

// Creates the drag-state mutex once; os_init runs it.
void os_drag_state_init();
