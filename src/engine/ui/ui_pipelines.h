// The pipelines a UI system makes at creation, and those made when a frame
// first needs them.
#pragma once
#include "engine/ui/ui_system.h"

// Quads and text, which every screen draws.
void ui_make_pipelines(UISystem *ui);
// The pipeline that draws a batch needing `program`: that program once it
// is built (its build starts on the first call), the whole one meanwhile.
GpuPipeline ui_quad_pipeline(UISystem *ui, UIQuadProgram program);
// The wide text shadow's coverage, blur and shadow pipelines, built at once
// (not in the background) the first time; later calls do nothing.
void ui_make_text_shadow_pipelines(UISystem *ui);
