// Fuzzes the reading of "window.dat": any bytes either are refused or give
// a placement that is shown normal or maximised, a geometry taken from it
// at any desktop scale is a real, positive rectangle, and that geometry
// fitted to the screens opens wholly on them, at least the minimum size
// where a screen has room for it.
#include <stddef.h>
#include <stdint.h>

#include "entrypoint/entrypoint.h"

static bool on_screens(const WindowScreen *screens, u32 count, i64 x, i64 y) {
    for (u32 i = 0; i < count; i++) {
        const WindowGeometry &u = screens[i].usable;
        if (x >= u.x && y >= u.y && x < (i64)u.x + u.w && y < (i64)u.y + u.h) return true;
    }
    return false;
}

// Two screens side by side with panels, one small screen above them.
static void check_fit(const WindowGeometry &g) {
    static const WindowScreen screens[] = {
        {{0, 0, 1920, 1080}, {0, 27, 1920, 1053}},
        {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}},
        {{0, -600, 800, 600}, {0, -600, 800, 600}},
    };
    static const WindowFrame frames[] = {{0, 0, 0, 0}, {1, 20, 1, 5}, {4, 37, 4, 4}};
    for (const WindowFrame &f : frames) {
        for (b32 placed = 0; placed < 2; placed++) {
            WindowFit fit = window_fit(&g, placed, &f, screens, 3, 1400, 980);
            const WindowGeometry &w = fit.window;
            if (w.w <= 0 || w.h <= 0 || (w.w > g.w && w.w > fit.min_w)) __builtin_trap();
            i64 left = (i64)w.x - f.left, top = (i64)w.y - f.top;
            i64 right = (i64)w.x + w.w + f.right - 1, bottom = (i64)w.y + w.h + f.bottom - 1;
            if (!on_screens(screens, 3, left, top) || !on_screens(screens, 3, right, top) ||
                !on_screens(screens, 3, left, bottom) || !on_screens(screens, 3, right, bottom))
                __builtin_trap();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WindowPlacementRecord r;
    if (!window_placement_parse(data, size, &r)) return 0;
    if (size != sizeof r || r.length != WINDOW_PLACEMENT_LENGTH) __builtin_trap();
    u32 show = window_placement_show_command(&r);
    if (show != WINDOW_SHOW_NORMAL && show != WINDOW_SHOW_MAXIMIZED) __builtin_trap();
    static const f32 scales[] = {1.0f, 1.25f, 2.0f, 0.5f};
    for (f32 units_per_logical : scales) {
        WindowGeometry g;
        if (!window_placement_geometry(&r, units_per_logical, &g)) continue;
        if (g.w <= 0 || g.h <= 0) __builtin_trap();
        check_fit(g);
    }
    return 0;
}
