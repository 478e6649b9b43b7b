// What the kit's two sources share: its controls (hub_ui_kit.cpp) and what
// a page shows around them (hub_ui_kit_panels.cpp). Nothing else includes it.
#pragma once
#include "hub/ui/hub_ui_kit.h"
#include "lib/handle_array.h"

// A label or glyph on an opaque surface, flattened there by its alpha (in
// sRGB, as the design blends it): opaque, for text drawing.
UIColor hub_sits_on(UIColor color, UIColor surface);
void hub_shadow(UIElementDecl *d, UIColor color, f32 offset_y, f32 blur, f32 spread);
template <typename Handle> inline b32 hub_handle_valid(Handle handle) { return handle_generation(handle.id) != 0; }
