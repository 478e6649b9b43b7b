// A frame's damage: the pixels a finished frame must redraw on a target
// that keeps its picture between frames (UIInitDesc partial_redraw), and
// the scroll move that saves redrawing a scrolled clip.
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
// than drawing them apart would (shared pixels count twice), into at most
// UI_CHANGED_RECTS_MAX rectangles; far-apart changes stay apart. The damage
// is the box of them all, and the frame is drawn in those rectangles or in
// that box. The whole viewport is the damage when anything cannot be proven
// unchanged: the first frame, a new size or scale, a texture or the target
// changed, effects that read other pixels, fonts still loading.
//
// The scroll move: where the content of a clip that stayed in place moved
// by whole pixels (scrolled content is placed at whole device pixels), the
// target's kept pixels of that clip are copied to their new place on the
// GPU, and the damage is only what came into view and what did not move
// with the content; what stays while the content moves over it (a fixed
// background under a scrolled page) only where it shows, not under the
// opaque boxes that moved. The move changes the target's pixels, so it is
// a step of its own (ui_move_scrolled_pixels), taken once a frame before
// anything clears or draws on the target; the damage queries after it only
// read.
#pragma once
#include "engine/gpu/gpu.h"

struct UISystem;

constexpr u32 UI_CHANGED_RECTS_MAX = 64;

// A pixel rectangle (clips, damage).
struct UIScissor {
    i32 x, y, width, height;
};

// After ui_finish_layout: a digest of everything the finished frame would
// draw (commands, their texts and effect records, clip paths, viewport), so
// two frames with equal digests draw the same picture from the same
// textures. Padding and arena addresses go in as they are: frames that
// differ only there count as different, never the other way round.
u64 ui_frame_digest(const UISystem *ui);
// After ui_finish_layout: works out the frame's damage, the scroll move it
// would take included; nothing on the GPU. Once a frame.
void ui_plan_frame_damage(UISystem *ui);
// After ui_finish_layout, inside the GPU frame, before anything clears or
// draws on the UI's target for this frame: the frame's scroll move,
// recording the GPU copies that move a scrolled clip's kept pixels on the
// target (plans the frame first if need be; a move the GPU layer refuses
// is logged there, and the frame then redraws the clip instead).
// ui_end_frame begins with it; a caller that clears the damage before
// ui_end_frame calls it before that clear. Once a frame.
void ui_move_scrolled_pixels(UISystem *ui);
// After ui_plan_frame_damage (and the move, when the frame draws): the box of the pixels this frame must
// redraw (see above; frame_damage.changed_rects holds the rectangles
// inside it that differ from the shown picture, none = all of it); the
// whole viewport when drawn whole.
UIScissor ui_frame_damage_box(const UISystem *ui);
// After ui_move_scrolled_pixels: the rectangles this frame draws, each in
// a pass of its own: its changed rectangles where they leave out enough of
// the damage to be worth it and the UI clears what it redraws
// (ui_set_damage_clear); else the damage alone. Returns how many (at most
// UI_CHANGED_RECTS_MAX).
u32 ui_frame_parts(const UISystem *ui, UIScissor out[UI_CHANGED_RECTS_MAX]);
// The colour under the UI: a frame drawn in parts clears each part to it
// in that part's own pass (the caller clears nothing then: see
// ui_frame_parts); a frame drawn in one pass leaves the clear to the caller.
void ui_set_damage_clear(UISystem *ui, const f32 rgba[4]);
// Tells the GPU layer, drawing on the window, which rectangles of the
// damage differ from the shown picture (the rest is drawn as it was),
// the moved pixels among them.
void ui_damage_to_window(const UISystem *ui);
// Limits a pass on the UI's target to this frame's damage (nothing when it
// is the whole viewport).
void ui_damage_pass_area(const UISystem *ui, GpuPassDesc *pass);
// Every following frame drawn whole (1) or only what changed (0).
void ui_set_force_full_redraw(UISystem *ui, b32 on);

// Inside the UI: a new frame's layout is finished, so the last frame's
// plan is forgotten (and a picture moved for a frame that was then not
// drawn is no longer the shown one).
void ui_frame_damage_next_frame(UISystem *ui);
// Inside the UI, after a drawn frame (in these parts): its commands are now
// what the target shows, unless it was drawn short (`complete` 0), which
// leaves nothing known of the picture.
void ui_note_frame_drawn(UISystem *ui, b32 complete, const UIScissor *parts, u32 part_count);

// ---- the records ----

// One painting command of a frame for the damage: which it is across
// frames (element, type, how many of those came before), a hash of all that
// decides its pixels, and the rectangles it paints (a border's ring as its
// corners and sides).
constexpr u32 UI_MARK_AREAS = 8; // a border's ring: four corners, four sides
// For scrolling, also the same hash with the command's place left out, its
// place in pixels, and the clip it is drawn in (its scope, and the clip
// rectangle it ends in).
struct UICommandMark {
    u64 key;
    u64 content;
    u64 placeless;
    f32 x, y;
    b32 movable; // its pixels may be moved with it
    i32 scope;   // index into the scopes + 1; 0 = none
    UIScissor clip;
    u32 first_area;
    u32 area_count;
    // Where it paints every pixel fully opaque, inside its clip: its box
    // clear of its edges' antialiasing, as a cross that leaves out its
    // rounded corners. Empty for anything that lets what lies under it show.
    // What lies under it there is hidden, so it needs no drawing where this
    // moves with the content.
    UIScissor opaque[2];
};
// One clip of a frame: which it is across frames, its element, its
// rectangle in pixels (inside the clips it lies in, and its own) and the
// clip it lies in (+ 1; 0 = none).
struct UIClipScope {
    u64 key;
    u32 id; // the element
    UIScissor rect;
    UIScissor own; // its rectangle before the clips it lies in cut it
    i32 parent;
};
struct UICommandMarks {
    UICommandMark *marks;
    u32 count;
    UIScissor *areas;
    u32 area_count;
    UIClipScope *scopes;
    u32 scope_count;
};

// A scroll: the content of one clip that stays where it is, moved by whole
// pixels. The picture's pixels in `to` come from `to` - (dx, dy); the rest
// of the clip (what came into view) is drawn.
struct UIScrollMove {
    b32 on;
    i32 dx, dy;
    UIScissor clip, to;
};

// What the damage module keeps of one UI's target (UISystem frame_damage).
struct UIFrameDamage {
    b32 partial_redraw;                   // UIInitDesc partial_redraw
    b32 force_full_redraw;                // every frame whole (tests, benchmarks)
    // What each painting command is and where it paints, for the picture
    // the target shows and for this frame.
    UICommandMarks shown_marks;
    UICommandMarks frame_marks;
    u32 mark_capacity;
    b32 shown_valid;                      // shown_marks describe the target's picture
    u64 shown_generation;                 // gpu_content_generation when it was drawn
    f32 shown_render_scale, shown_width, shown_height;

    // This frame's plan.
    u64 frame_generation;                 // gpu_content_generation when it was planned
    b32 planned;                          // worked out (ui_plan_frame_damage)
    b32 moved;                            // the scroll move taken or refused
    UIScissor box;                        // pixels this frame draws; the whole viewport when full
    // Inside the box, the only pixels that differ from the shown picture
    // (where changed commands paint, joined into a few); none = all of it.
    UIScissor changed_rects[UI_CHANGED_RECTS_MAX];
    u32 changed_rect_count;
    UIScrollMove move;                    // taken this frame (on), else none
    b32 move_unconfirmed;                 // moved, but the frame not yet noted drawn
    GpuTexture move_scratch;              // the copies' way through, the target's size
    u32 move_scratch_width, move_scratch_height;

    // Set by ui_set_damage_clear: a frame whose changes lie apart draws
    // each changed rectangle in a pass of its own, cleared to this colour.
    b32 clears;
    f32 clear_color[4];

    // The last drawn frame.
    UIScissor drawn_box;                  // what it redrew
    u32 drawn_parts;                      // passes it took
    u64 pixels_redrawn;                   // their area
    u64 pixels_changed;                   // its changed rectangles' area
    u64 frames_drawn;
};
