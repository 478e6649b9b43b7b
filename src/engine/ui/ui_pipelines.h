// The pipelines a UI system makes at creation.
#pragma once
#include "engine/ui/ui_system.h"

void ui_make_pipelines(UISystem *ui);
