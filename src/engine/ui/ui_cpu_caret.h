// A caret's step drawn on the CPU: where the window takes pixels painted on
// the processor (gpu_window_takes_cpu_pixels), a frame whose only change
// against the shown picture is a caret's opacity is painted there, over the
// pixels its rectangle held without the caret, by the box shader's steps
// and the blend's, and put as it is: no GPU frame, none of a software
// rasteriser's threads woken for a hundred pixels.
#pragma once
#include "engine/ui/ui_system.h"

struct UIQuad;

// Said by a focused text field each frame it declares: the element its
// caret is declared as, whether the caret shows this frame or not.
void ui_note_caret(UISystem *ui, FlowElementId caret);
// The element last said to be a caret; 0 = none.
FlowElementId ui_noted_caret(const UISystem *ui);
// After ui_finish_layout, for a frame that is to be drawn: 1 when its only
// change was a caret's step and it is painted and put from the CPU (the
// frame is over, counted as drawn); 0 when it is to be drawn as ever.
b32 ui_draw_caret_step_on_cpu(UISystem *ui);
// Paints a plain box's quad (ui_plain_box_quad) over `rect`'s pixels,
// packed 8-bit sRGB in the byte order `order` (GPU_WINDOW: 1 BGRA, 2 RGBA),
// as the box shader and the blend into an sRGB target do.
void ui_paint_quad_on_pixels(const UIQuad *q, UIScissor rect, u32 order, u8 *pixels);
