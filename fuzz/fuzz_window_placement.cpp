// Fuzzes the reading of "window.dat": any bytes either are refused or give
// a placement that is shown normal or maximised, and a geometry taken from
// it at any desktop scale is a real, positive rectangle.
#include <stddef.h>
#include <stdint.h>

#include "entrypoint/entrypoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WindowPlacementRecord r;
    if (!window_placement_parse(data, size, &r)) return 0;
    if (size != sizeof r || r.length != WINDOW_PLACEMENT_LENGTH) __builtin_trap();
    u32 show = window_placement_show_command(&r);
    if (show != WINDOW_SHOW_NORMAL && show != WINDOW_SHOW_MAXIMIZED) __builtin_trap();
    static const f32 scales[] = {1.0f, 1.25f, 2.0f, 0.5f};
    for (f32 units_per_logical : scales) {
        WindowGeometry g;
        if (window_placement_geometry(&r, units_per_logical, &g) && (g.w <= 0 || g.h <= 0)) __builtin_trap();
    }
    return 0;
}
