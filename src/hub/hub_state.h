// The hub's whole application record, which the engine host allocates
// zero-filled and hands to the entry points. The backend touches only its
// own member.
#pragma once
#include "entrypoint/jx_engine.h"
#include "hub/backend/hub_backend.h"

struct HubState {
    InputState input;
    HubBackend backend;
    HubScreen previous_screen; // at the last screen hook
    CursorKind cursor;         // what the widgets asked for this frame
    f32 dt;
    f32 clock; // the sum of the frame times
    u32 focused;
    f32 window_width;
    f32 window_height;
    f32 render_scale;
};
