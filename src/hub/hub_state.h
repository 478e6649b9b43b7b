// The hub's whole application record, which the engine host allocates
// zero-filled and hands to the entry points. The backend touches only its
// own member.
#pragma once
#include "engine/font/ui_font_layer.h"
#include "engine/gpu/gpu.h"
#include "entrypoint/jx_engine.h"
#include "hub/backend/hub_backend.h"

struct UISystem;

struct HubState {
    UISystem *ui;
    InputState input;
    HubBackend backend;
    UIFamilyHandle body_family;    // "Red Hat Mono"
    UIFamilyHandle display_family; // "Kallisto"
    UIFontHandle icon_font;        // icons are glyphs at private-use code points
    GpuTexture backdrop_texture;   // 0 until loaded
    GpuTexture lockup_texture;     // 0 until loaded
    f32 backdrop_size[2];          // cached by the backdrop widget
    HubScreen previous_screen; // at the last screen hook
    CursorKind cursor;         // what the widgets asked for this frame
    f32 dt;
    f32 clock; // the sum of the frame times
    u32 focused;
    f32 window_width;
    f32 window_height;
    f32 render_scale;
};
