// A frame's damage: the pixels a finished frame must redraw on a target
// that keeps its picture between frames (UIInitDesc partial_redraw).
//
// Every painting command of a frame is marked with which it is across
// frames (its element, its type and how many of that element's commands of
// that type came before), a hash of everything that decides its pixels, and
// the areas it paints: its visible reach, or for a border its ring (four
// corners and four sides), so a border that fades does not take the inside
// of its box with it. The frame's marks are compared with those of the
// picture the target shows: where a command is new, gone, changed or drawn
// in another order against the others, both its old and its new areas
// changed. Changed areas are joined only where their joint box costs less
// than drawing them apart would (or they overlap), into at most
// UI_CHANGED_RECTS_MAX rectangles; far-apart changes stay apart. The damage
// is the box of them all, and the frame is drawn in those rectangles or in
// that box. The whole viewport is the damage when anything cannot be proven
// unchanged: the first frame, a new size or scale, a texture or the target
// changed, effects that read other pixels, fonts still loading.
#pragma once
#include "engine/ui/ui_system.h"

// After ui_finish_layout: a digest of everything the finished frame would
// draw (commands, their texts and effect records, clip paths, viewport), so
// two frames with equal digests draw the same picture from the same
// textures. Padding and arena addresses go in as they are: frames that
// differ only there count as different, never the other way round.
u64 ui_frame_digest(const UISystem *ui);
// After ui_finish_layout: the box of the pixels this frame must redraw (see
// above; ui->changed_rects holds the rectangles inside it that differ from
// the shown picture, none = all of it); the whole viewport when drawn whole.
UIScissor ui_frame_damage(UISystem *ui);
// After ui_finish_layout: the rectangles this frame draws, each in a pass
// of its own: its changed rectangles where they leave out enough of the
// damage to be worth it and the UI clears what it redraws
// (ui_set_damage_clear); else the damage alone. Returns how many (at most
// UI_CHANGED_RECTS_MAX).
u32 ui_frame_parts(UISystem *ui, UIScissor out[UI_CHANGED_RECTS_MAX]);
// The colour under the UI: a frame drawn in parts clears each part to it
// in that part's own pass (the caller clears nothing then: see
// ui_frame_parts); a frame drawn in one pass leaves the clear to the caller.
void ui_set_damage_clear(UISystem *ui, const f32 rgba[4]);
// Tells the GPU layer, drawing on the window, which rectangles of the
// damage differ from the shown picture (the rest is drawn as it was).
void ui_damage_to_window(UISystem *ui);
// Limits a pass on the UI's target to this frame's damage (nothing when it
// is the whole viewport).
void ui_damage_pass_area(UISystem *ui, GpuPassDesc *pass);
// Every following frame drawn whole (1) or only what changed (0).
void ui_set_force_full_redraw(UISystem *ui, b32 on);

// Inside the UI, after a drawn frame (in these parts): its commands are now
// what the target shows, unless it was drawn short (`complete` 0), which
// leaves nothing known of the picture.
void ui_note_frame_drawn(UISystem *ui, b32 complete, const UIScissor *parts, u32 part_count);
