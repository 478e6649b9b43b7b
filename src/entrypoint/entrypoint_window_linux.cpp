// The entry point's window on Linux: its scales (the desktop's setting, the
// display's DPI), its state from SDL's window events (size, minimised,
// maximised, the display it is on), its saved placement ("window.dat"),
// the services the OS layer takes from it (clipboard, refresh rate), the
// start of SDL's video with its wait for an X server, the window's creation
// and measure, cursors, and its raise when another start asks for it. The
// arguments, the event pump and the main loop are in entrypoint_linux.cpp.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "engine/gpu/gpu.h"
#include "entrypoint/entrypoint_internal_linux.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_instance.h"
#include "os/os_shell.h"
#include "os/os_sync.h"
#include "os/os_x11_window_linux.h"
#include "os/os_x11_linux.h"

EntrypointWindow g_win;

// ---- scales ----

void entrypoint_set_scales(f32 dpi_scale, f32 pixels_per_unit) {
    g_win.dpi_scale = dpi_scale > 0 ? dpi_scale : 1;
    g_win.pixels_per_unit = pixels_per_unit > 0 ? pixels_per_unit : 1;
}

f32 entrypoint_logical(f32 units) { return units * g_win.pixels_per_unit / g_win.dpi_scale; }
static f32 entrypoint__units_per_logical() { return g_win.dpi_scale / g_win.pixels_per_unit; }

// The display's scale: the desktop's own setting where it has one (the
// same for every screen), else the display's physical DPI over 96. SDL 2.26
// reads neither Xft.dpi nor GDK_SCALE on X11, and reports no DPI for a
// screen whose server gives no physical size.
static f32 entrypoint__display_scale(int display) {
    float hdpi = 0;
    if (os_sdl()->SDL_GetDisplayDPI(display, nullptr, &hdpi, nullptr) != 0 || !(hdpi > 0)) hdpi = 0;
    return os_desktop_scale(g_win.desktop, hdpi);
}

// On X11 the desktop keeps its scale in the resource database (Xft.dpi);
// other window systems scale SDL's window units themselves.
static void entrypoint__read_desktop_scale() {
    const char *driver = os_sdl()->SDL_GetCurrentVideoDriver();
    if (driver && cstr_equal(driver, "x11")) g_win.desktop = os_desktop_dpi_read();
}

static f32 entrypoint__pixels_per_unit() {
    int uw = 0, uh = 0, pw = 0, ph = 0;
    os_sdl()->SDL_GetWindowSize(g_win.window, &uw, &uh);
    os_sdl()->SDL_Vulkan_GetDrawableSize(g_win.window, &pw, &ph);
    return uw > 0 && pw > 0 ? (f32)pw / (f32)uw : 1;
}

// ---- window state ----

static void entrypoint__apply_size(i32 units_w, i32 units_h) {
    HostState *host = engine_host();
    EngineContext *ctx = engine_get();
    if (g_win.minimized || !host->running || !ctx) return;
    i32 w = (i32)entrypoint_logical((f32)units_w);
    i32 h = (i32)entrypoint_logical((f32)units_h);
    if (w == 0 || h == 0) return;
    ctx->inset_a = ctx->inset_b = ctx->inset_c = ctx->inset_d = 0;
    if (w == ctx->width && h == ctx->height && g_win.dpi_scale == host->dpi_scale_applied) return;
    f32 scale = engine_render_scale_cap(g_win.dpi_scale, w, h);
    ctx->render_scale = host->render_scale = scale;
    host->dpi_scale_applied = g_win.dpi_scale;
    ctx->width = w;
    ctx->height = h;
    gpu_resize_swapchain((u32)(w * scale), (u32)(h * scale));
}

static void entrypoint__display_changed(int display) {
    f32 scale = entrypoint__display_scale(display);
    if (scale == g_win.dpi_scale || !g_win.window) return;
    EngineContext *ctx = engine_get();
    g_win.dpi_scale = scale;
    if (ctx) os_sdl()->SDL_SetWindowSize(g_win.window, (int)(ctx->width * scale / g_win.pixels_per_unit),
                               (int)(ctx->height * scale / g_win.pixels_per_unit));
    int uw = 0, uh = 0;
    os_sdl()->SDL_GetWindowSize(g_win.window, &uw, &uh);
    entrypoint__apply_size(uw, uh);
}

static void entrypoint__note_restored() {
    g_win.maximized = g_win.minimized ? g_win.maximized_before_minimize : 0;
    g_win.minimized = 0;
    g_win.placement_dirty = 1;
}

void entrypoint_window_event(const SDL_WindowEvent *w) {
    HostState *host = engine_host();
    switch (w->event) {
    case SDL_WINDOWEVENT_CLOSE:
        entrypoint_save_window_placement();
        engine_request_quit();
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: host->focused = 1; break;
    case SDL_WINDOWEVENT_FOCUS_LOST: host->focused = 0; break;
    // An unmapped window is minimised as far as the program goes: SDL
    // reports an unmap as hidden, and as minimised only while it does not
    // already take the window for minimised.
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
        if (!g_win.minimized) g_win.maximized_before_minimize = g_win.maximized;
        g_win.minimized = 1;
        g_win.placement_dirty = 1;
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        g_win.maximized = 1;
        g_win.minimized = 0;
        g_win.placement_dirty = 1;
        break;
    case SDL_WINDOWEVENT_RESTORED: entrypoint__note_restored(); break;
    // Where the server is asked at each save, a move or resize only marks
    // the placement for saving: SDL reports a maximising window manager's
    // resize before or after the maximised state, as the manager sends them.
    case SDL_WINDOWEVENT_MOVED:
        if (!g_win.state_from_server && !g_win.minimized && !g_win.maximized) {
            g_win.normal.x = w->data1;
            g_win.normal.y = w->data2;
        }
        g_win.placement_dirty = 1;
        g_win.moved_this_pump = 1;
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        if (!g_win.state_from_server && !g_win.minimized && !g_win.maximized) {
            g_win.normal.w = w->data1;
            g_win.normal.h = w->data2;
        }
        entrypoint__apply_size(w->data1, w->data2);
        g_win.placement_dirty = 1;
        g_win.moved_this_pump = 1;
        break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: entrypoint__display_changed(w->data1); break;
    // Without a compositor an uncovered window has lost its picture.
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED: gpu_invalidate_presented(); break;
    default: break;
    }
}

// ---- "window.dat" ----

WindowPlacementRecord window_placement_make(const WindowGeometry *normal, f32 units_per_logical, b32 maximized,
                                            b32 minimized, b32 maximized_before_minimize) {
    JX_ASSERT(units_per_logical > 0);
    WindowPlacementRecord r = {};
    r.length = WINDOW_PLACEMENT_LENGTH;
    bool comes_back_maximized = minimized ? maximized_before_minimize : maximized;
    // A window closed while minimised is recorded as it will come back, so
    // the next start does not open it minimised.
    r.show_command = comes_back_maximized ? WINDOW_SHOW_MAXIMIZED : WINDOW_SHOW_NORMAL;
    r.flags = WINDOW_PLACEMENT_LOGICAL_SIZE;
    if (minimized && maximized_before_minimize) r.flags |= WINDOW_PLACEMENT_RESTORE_TO_MAXIMIZED;
    r.normal_left = normal->x;
    r.normal_top = normal->y;
    r.normal_right = normal->x + (i32)lroundf((f32)normal->w / units_per_logical);
    r.normal_bottom = normal->y + (i32)lroundf((f32)normal->h / units_per_logical);
    return r;
}

bool window_placement_parse(const void *bytes, u64 size, WindowPlacementRecord *out) {
    if (size != sizeof(WindowPlacementRecord)) return false;
    WindowPlacementRecord r;
    memcpy(&r, bytes, sizeof r);
    if (r.length != WINDOW_PLACEMENT_LENGTH) return false;
    *out = r;
    return true;
}

u32 window_placement_show_command(const WindowPlacementRecord *r) {
    if (r->show_command == WINDOW_SHOW_MAXIMIZED) return WINDOW_SHOW_MAXIMIZED;
    bool minimized_state = r->show_command == WINDOW_SHOW_MINIMIZED || r->show_command == 6 ||
                           r->show_command == 7 || r->show_command == 11;
    if (minimized_state && (r->flags & WINDOW_PLACEMENT_RESTORE_TO_MAXIMIZED)) return WINDOW_SHOW_MAXIMIZED;
    return WINDOW_SHOW_NORMAL;
}

bool window_placement_geometry(const WindowPlacementRecord *r, f32 units_per_logical, WindowGeometry *out) {
    JX_ASSERT(units_per_logical > 0);
    // The file is outside input: edges that lie far apart (or the wrong way
    // round) must not overflow into a plausible size.
    i64 left = r->arranged ? r->rect_left : r->normal_left;
    i64 top = r->arranged ? r->rect_top : r->normal_top;
    i64 w = (r->arranged ? (i64)r->rect_right : (i64)r->normal_right) - left;
    i64 h = (r->arranged ? (i64)r->rect_bottom : (i64)r->normal_bottom) - top;
    if (w <= 0 || h <= 0) return false;
    if (r->flags & WINDOW_PLACEMENT_LOGICAL_SIZE) {
        w = llround((f64)w * units_per_logical);
        h = llround((f64)h * units_per_logical);
    }
    if (w <= 0 || h <= 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
    *out = {(i32)left, (i32)top, (i32)w, (i32)h};
    return true;
}

// ---- fitting the window to the screens ----

struct WindowBox {
    i64 x, y, w, h;
};

static i64 window__overlap(const WindowBox &a, const WindowGeometry &b) {
    i64 w = min_i64(a.x + a.w, (i64)b.x + b.w) - max_i64(a.x, b.x);
    i64 h = min_i64(a.y + a.h, (i64)b.y + b.h) - max_i64(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

static bool window__holds(const WindowGeometry &r, i64 x, i64 y) {
    return x >= r.x && y >= r.y && x < (i64)r.x + r.w && y < (i64)r.y + r.h;
}

// The part of a screen a window may take: its work area, or the whole
// screen where the desktop gives none.
static WindowGeometry window__room(const WindowScreen &s) {
    return s.usable.w > 0 && s.usable.h > 0 ? s.usable : s.bounds;
}

static bool window__on_screens(const WindowScreen *screens, u32 count, i64 x, i64 y) {
    for (u32 i = 0; i < count; i++)
        if (window__holds(window__room(screens[i]), x, y)) return true;
    return false;
}

// The four corners on the screens: a window that spans two screens side by
// side is wholly visible and stays where the user put it.
static bool window__wholly_on_screens(const WindowScreen *screens, u32 count, const WindowBox &b) {
    i64 right = b.x + b.w - 1, bottom = b.y + b.h - 1;
    return window__on_screens(screens, count, b.x, b.y) && window__on_screens(screens, count, right, b.y) &&
           window__on_screens(screens, count, b.x, bottom) && window__on_screens(screens, count, right, bottom);
}

static i64 window__clamp(i64 v, i64 lo, i64 hi) { return v < lo ? lo : v > hi ? hi : v; }

WindowFit window_fit(const WindowGeometry *wanted, b32 placed, const WindowFrame *frame, const WindowScreen *screens,
                     u32 screen_count, i32 min_w, i32 min_h) {
    JX_ASSERT(wanted->w > 0 && wanted->h > 0);
    WindowFit fit = {*wanted, min_w, min_h};
    i64 fl = max_i64(frame->left, 0), ft = max_i64(frame->top, 0);
    i64 fr = max_i64(frame->right, 0), fb = max_i64(frame->bottom, 0);
    WindowBox outer = {(i64)wanted->x - fl, (i64)wanted->y - ft, wanted->w + fl + fr, wanted->h + ft + fb};
    i32 chosen = -1;
    i64 best = 0;
    for (u32 i = 0; i < screen_count; i++) {
        WindowGeometry room = window__room(screens[i]);
        if (room.w <= 0 || room.h <= 0) continue;
        i64 overlap = placed ? window__overlap(outer, room) : 0;
        if (chosen < 0 || overlap > best) {
            chosen = (i32)i;
            best = overlap;
        }
    }
    if (chosen < 0) return fit;
    WindowGeometry room = window__room(screens[chosen]);
    i64 room_w = max_i64(room.w - fl - fr, 1), room_h = max_i64(room.h - ft - fb, 1);
    fit.min_w = (i32)min_i64(min_w, room_w);
    fit.min_h = (i32)min_i64(min_h, room_h);
    i64 w = window__clamp(wanted->w, fit.min_w, room_w), h = window__clamp(wanted->h, fit.min_h, room_h);
    outer.w = w + fl + fr;
    outer.h = h + ft + fb;
    if (!placed) {
        outer.x = room.x + (room.w - outer.w) / 2;
        outer.y = room.y + (room.h - outer.h) / 2;
    } else if (!window__wholly_on_screens(screens, screen_count, outer)) {
        outer.x = window__clamp(outer.x, room.x, (i64)room.x + room.w - outer.w);
        outer.y = window__clamp(outer.y, room.y, (i64)room.y + room.h - outer.h);
    }
    fit.window = {(i32)(outer.x + fl), (i32)(outer.y + ft), (i32)w, (i32)h};
    return fit;
}

u32 window_placement_path(char *out, u32 size) {
    char dir[512];
    u32 n = os_app_data_dir(nullptr, dir, sizeof dir);
    if (n) return format_buf(out, size, "%/window.dat", (const char *)dir);
    return format_buf(out, size, "window.dat");
}

// A new file moved into place: a link planted at the name is replaced, never
// written through.
bool window_placement_write(const char *path, const WindowPlacementRecord *r) {
    return os_replace_file(path, r, sizeof *r, 0);
}

// What is not a regular file (a FIFO would hold the start waiting for a
// writer) is ignored with a word in the log, as a foreign record is.
bool window_placement_read(const char *path, WindowPlacementRecord *out) {
    int fd = os_file_open_read(path);
    if (fd < 0) {
        char why[128];
        if (os_file_readable(path, why, sizeof why) == OS_FILE_UNREADABLE)
            LOG_WARN("entrypoint", "window placement: cannot read % (%); ignored", path, (const char *)why);
        return false;
    }
    // One byte more than a record, so a longer file is seen as foreign.
    u8 bytes[sizeof(WindowPlacementRecord) + 1];
    u32 got = 0;
    for (;;) {
        ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n > 0) got += (u32)n;
        if (n <= 0 || got == sizeof bytes) break;
    }
    close(fd);
    return window_placement_parse(bytes, got, out);
}

// How long a window manager may take to maximise the window the program
// asked it to; one that has not by then does not maximise windows.
static constexpr u64 ENTRY_MAXIMIZE_ANSWER_NS = 10000000000ull;

// The window's state and, when it is neither maximised nor minimised, its
// normal area, as the X server has them now. A window this program has just
// asked to maximise counts as maximised until the window manager has done
// so (or plainly will not): a save in between (a restart into an update
// in the first frames) keeps it maximised, with the normal area it was
// shown at. Nothing changes while the window is hidden or minimised, or
// where the server cannot be asked (SDL's events then stand).
static void entrypoint__read_window_state() {
    if (g_win.held || g_win.minimized) return;
    OsX11WindowState s;
    if (!os_x11_window_state(g_win.window, &s) || !s.viewable || s.hidden) return;
    if (s.maximized || os_ns_between(os_now_ns(), g_win.maximize_asked_ns) > ENTRY_MAXIMIZE_ANSWER_NS)
        g_win.maximize_asked = 0;
    g_win.maximized = s.maximized || g_win.maximize_asked;
    if (!g_win.maximized && s.w > 0 && s.h > 0) g_win.normal = {s.x, s.y, s.w, s.h};
}

void entrypoint_save_window_placement() {
    if (!g_win.window) return;
    entrypoint__read_window_state();
    WindowPlacementRecord r = window_placement_make(&g_win.normal, entrypoint__units_per_logical(), g_win.maximized,
                                                    g_win.minimized, g_win.maximized_before_minimize);
    char path[600];
    window_placement_path(path, sizeof path);
    window_placement_write(path, &r);
    g_win.placement_dirty = 0;
}

// ---- the window on the screens ----

static u32 entrypoint__screens(WindowScreen *out, u32 max) {
    int displays = os_sdl()->SDL_GetNumVideoDisplays();
    u32 n = 0;
    for (int i = 0; i < displays && n < max; i++) {
        SDL_Rect bounds, usable;
        if (os_sdl()->SDL_GetDisplayBounds(i, &bounds) != 0) continue;
        if (os_sdl()->SDL_GetDisplayUsableBounds(i, &usable) != 0) usable = bounds;
        out[n++] = {{bounds.x, bounds.y, bounds.w, bounds.h}, {usable.x, usable.y, usable.w, usable.h}};
    }
    return n;
}

// The window's frame as the window manager reports it once the window is
// shown; none before, or without a window manager.
static WindowFrame entrypoint__frame() {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (!g_win.window || os_sdl()->SDL_GetWindowBordersSize(g_win.window, &top, &left, &bottom, &right) != 0) return {};
    return {left, top, right, bottom};
}

static bool entrypoint__screens_fitted_to(const WindowScreen *screens, u32 count) {
    return count == g_win.fitted_screen_count && memcmp(screens, g_win.fitted_screens, count * sizeof *screens) == 0;
}

static void entrypoint__note_screens_fitted_to(const WindowScreen *screens, u32 count) {
    static_assert(JX_COUNT(g_win.fitted_screens) == 16, "as many screens as are read");
    memcpy(g_win.fitted_screens, screens, count * sizeof *screens);
    g_win.fitted_screen_count = count;
}

static WindowFit entrypoint__fit_to_screens(const WindowGeometry *wanted, b32 placed, const WindowFrame *frame) {
    WindowScreen screens[16];
    u32 count = entrypoint__screens(screens, JX_COUNT(screens));
    entrypoint__note_screens_fitted_to(screens, count);
    i32 min_w = (i32)((f32)g_win.min_logical_w * entrypoint__units_per_logical());
    i32 min_h = (i32)((f32)g_win.min_logical_h * entrypoint__units_per_logical());
    return window_fit(wanted, placed, frame, screens, count, min_w, min_h);
}

// The window's minimum size stands below every screen's layout, except on a
// screen smaller than it: there the window may be as small as the screen.
// Setting it has SDL ask the window manager once more for the place it
// believes the window at, which a manager answers with a move of its own
// (twm puts the frame there): it is set only when it changes. True when it
// was set.
static bool entrypoint__set_minimum(const WindowFit *fit) {
    if (g_win.min_logical_w <= 0 || g_win.min_logical_h <= 0) return false;
    int w = 0, h = 0;
    os_sdl()->SDL_GetWindowMinimumSize(g_win.window, &w, &h);
    if (w == fit->min_w && h == fit->min_h) return false;
    os_sdl()->SDL_SetWindowMinimumSize(g_win.window, fit->min_w, fit->min_h);
    return true;
}

// Moves the window so that its client area's top-left lands at (x, y).
// SDL asks for the client origin less the frame it knows of (none until the
// window manager's extents reached SDL's own queue), and the window manager
// puts the frame's top-left where a client asks to be (the window's gravity
// is NorthWest, the default SDL leaves), so the frame SDL does not know yet
// is taken off here.
static void entrypoint__move_client(i32 x, i32 y, const WindowFrame *frame) {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (os_sdl()->SDL_GetWindowBordersSize(g_win.window, &top, &left, &bottom, &right) != 0) top = left = 0;
    os_sdl()->SDL_SetWindowPosition(g_win.window, x + left - frame->left, y + top - frame->top);
}

// `wanted` (the client area, window units; its position counts when
// `placed`) fitted to the screens with the frame the window will have; the
// window takes the fitted minimum size (`minimum_set`: it changed), and
// remembers the area for a frame that comes late.
static WindowGeometry entrypoint__fit(const WindowGeometry *wanted, b32 placed, bool *minimum_set) {
    WindowFit fit = entrypoint__fit_to_screens(wanted, placed, &g_win.frame);
    *minimum_set = entrypoint__set_minimum(&fit);
    g_win.placed_at = fit.window;
    g_win.placed = placed;
    return fit.window;
}

// `wanted` fitted, and the window put there.
static WindowGeometry entrypoint__place(const WindowGeometry *wanted, b32 placed) {
    bool minimum_set = false;
    WindowGeometry fitted = entrypoint__fit(wanted, placed, &minimum_set);
    os_sdl()->SDL_SetWindowSize(g_win.window, fitted.w, fitted.h);
    entrypoint__move_client(fitted.x, fitted.y, &g_win.frame);
    return fitted;
}

// A window manager that puts its frame around the window only after the
// map says so within moments: the window is looked at after every pump in
// its first seconds. One that starts later (a desktop whose autostart runs
// before its manager, a manager restarted) frames it whenever that is: the
// window is looked at once a second after that, for as long as no frame
// has come.
static constexpr u64 ENTRY_FRAME_WATCH_NS = 10000000000ull;
static constexpr u64 ENTRY_FRAME_LOOK_NS = 1000000000ull;

// Not every window manager puts the frame's corner where the client asks
// to be (twm puts the frame's inside there, its border outside): once the
// window has moved, it is moved again by what its client area missed by.
// The move it takes for the manager's answer must be the answer to this
// move, so the move is asked for only once the manager has given the new
// size: it answers in order, so by then it has also answered the place SDL
// asked for again when the minimum size changed (where that was this very
// place, the window already stands where the manager puts it). A loaded
// window manager may answer only pumps later, so this is asked again after
// each pump until the window moved or the frame watch is over. A window
// that landed far off (the manager placed it by a rule of its own) is left
// as it is.
static void entrypoint__settle_client_origin() {
    if (!g_win.settle_pending) return;
    OsX11WindowState s;
    if (!os_x11_window_state(g_win.window, &s)) {
        g_win.settle_pending = 0;
        return;
    }
    const WindowGeometry *meant = &g_win.settle_meant;
    bool late = os_ns_between(os_now_ns(), g_win.settle_since_ns) > ENTRY_FRAME_WATCH_NS;
    if (!g_win.settle_move_asked) {
        if ((s.w != meant->w || s.h != meant->h) && !late) return;
        g_win.settle_move_asked = 1;
        if (!g_win.settle_asked_by_sdl) {
            g_win.settle_before_x = s.x;
            g_win.settle_before_y = s.y;
            entrypoint__move_client(meant->x, meant->y, &g_win.frame);
            return;
        }
    } else if (s.x == g_win.settle_before_x && s.y == g_win.settle_before_y) {
        if (late) g_win.settle_pending = 0;
        return;
    }
    g_win.settle_pending = 0;
    i32 dx = s.x - meant->x, dy = s.y - meant->y;
    if ((dx == 0 && dy == 0) || dx < -64 || dx > 64 || dy < -64 || dy > 64) return;
    LOG_INFO("entrypoint", "the window manager put the client area % % px off where it was asked; moved by that", dx,
             dy);
    entrypoint__move_client(meant->x - dx, meant->y - dy, &g_win.frame);
}

static bool entrypoint__has_frame(const WindowFrame &f) {
    return f.left > 0 || f.top > 0 || f.right > 0 || f.bottom > 0;
}

// The frame the window manager names; where it names none, the one it
// reparented the window into, measured. False while neither is known yet,
// and while no window manager frames the window: one may start later.
static bool entrypoint__frame_now(WindowFrame *out) {
    *out = entrypoint__frame();
    if (entrypoint__has_frame(*out)) return true;
    OsX11Frame m;
    if (os_x11_window_frame_measure(g_win.window, &m) != OS_X11_FRAME_MEASURED) return false;
    *out = {m.left, m.top, m.right, m.bottom};
    return true;
}

static bool entrypoint__frame_look_due() {
    u64 now = os_now_ns();
    if (os_ns_between(now, g_win.shown_ns) <= ENTRY_FRAME_WATCH_NS) return true;
    if (os_ns_between(now, g_win.frame_looked_ns) < ENTRY_FRAME_LOOK_NS) return false;
    g_win.frame_looked_ns = now;
    return true;
}

// The window placed again at the client area it was meant to have, fitted
// to the screens as they are now with the frame it has now; where the
// client lands is seen to over the next pumps.
static void entrypoint__place_again() {
    g_win.area_watch_since_ns = os_now_ns();
    WindowGeometry meant = g_win.placed_at;
    OsX11WindowState s;
    if (!os_x11_window_state(g_win.window, &s)) {
        entrypoint__place(&meant, g_win.placed);
        return;
    }
    // Where SDL believes the client is, less the frame SDL knows of: what it
    // asks the window manager for again when the minimum is set.
    int sdl_x = 0, sdl_y = 0, top = 0, left = 0, bottom = 0, right = 0;
    os_sdl()->SDL_GetWindowPosition(g_win.window, &sdl_x, &sdl_y);
    if (os_sdl()->SDL_GetWindowBordersSize(g_win.window, &top, &left, &bottom, &right) != 0) top = left = 0;
    bool minimum_set = false;
    WindowGeometry fitted = entrypoint__fit(&meant, g_win.placed, &minimum_set);
    if (s.w != fitted.w || s.h != fitted.h) os_sdl()->SDL_SetWindowSize(g_win.window, fitted.w, fitted.h);
    g_win.settle_pending = 1;
    g_win.settle_since_ns = os_now_ns();
    g_win.settle_move_asked = 0;
    g_win.settle_asked_by_sdl =
        minimum_set && sdl_x - left == fitted.x - g_win.frame.left && sdl_y - top == fitted.y - g_win.frame.top;
    g_win.settle_meant = fitted;
    entrypoint__settle_client_origin();
}

static bool entrypoint__maximized_or_minimized() {
    return g_win.minimized || g_win.maximize_asked ||
           (os_sdl()->SDL_GetWindowFlags(g_win.window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED));
}

static void entrypoint__refit_for_new_frame() {
    if (!g_win.frame_watch || !entrypoint__frame_look_due()) return;
    WindowFrame now;
    if (!entrypoint__frame_now(&now)) return;
    g_win.frame_watch = 0;
    if (memcmp(&now, &g_win.frame, sizeof now) == 0) return;
    g_win.frame = now;
    if (entrypoint__maximized_or_minimized()) return;
    LOG_INFO("entrypoint", "the window manager's frame (% % % % px) came after the window showed; placed again",
             now.left, now.top, now.right, now.bottom);
    entrypoint__place_again();
}

// A window manager with a panel names the part of the screen the panel
// leaves (_NET_WORKAREA) once it runs, which may be moments after it framed
// the window (a manager started after the window showed): for a while after
// the window shows, and after each time it is placed again, the usable
// areas are looked at a few times a second, and a window that no longer
// lies within them, frame and all, is placed again once they change.
static constexpr u64 ENTRY_AREA_WATCH_NS = 10000000000ull;
static constexpr u64 ENTRY_AREA_LOOK_NS = 200000000ull;

static void entrypoint__refit_for_new_work_area() {
    u64 now = os_now_ns();
    if (os_ns_between(now, g_win.area_watch_since_ns) > ENTRY_AREA_WATCH_NS ||
        os_ns_between(now, g_win.area_looked_ns) < ENTRY_AREA_LOOK_NS)
        return;
    g_win.area_looked_ns = now;
    WindowScreen screens[16];
    u32 count = entrypoint__screens(screens, JX_COUNT(screens));
    if (entrypoint__screens_fitted_to(screens, count) || g_win.held) return;
    // A maximised window is the window manager's to fit.
    OsX11WindowState s;
    if (entrypoint__maximized_or_minimized() || !os_x11_window_state(g_win.window, &s) || !s.viewable) return;
    WindowGeometry client = {s.x, s.y, s.w, s.h};
    i32 min_w = (i32)((f32)g_win.min_logical_w * entrypoint__units_per_logical());
    i32 min_h = (i32)((f32)g_win.min_logical_h * entrypoint__units_per_logical());
    WindowFit fit = window_fit(&client, 1, &g_win.frame, screens, count, min_w, min_h);
    if (memcmp(&fit.window, &client, sizeof client) == 0) {
        entrypoint__note_screens_fitted_to(screens, count);
        return;
    }
    LOG_INFO("entrypoint", "the screen's usable area changed after the window was placed (a panel came); placed again");
    entrypoint__place_again();
}

void entrypoint_refit_for_frame() {
    if (!g_win.window) return;
    entrypoint__settle_client_origin();
    entrypoint__refit_for_new_frame();
    entrypoint__refit_for_new_work_area();
}

// How long a window to be maximised waits, once mapped, for the window
// manager that named no frame to have framed it: a manager frames a window
// before it maps it, so this is moments.
static constexpr u64 ENTRY_FRAME_MEASURE_WAIT_NS = 500000000ull;

// A window manager that named no frame before the map put the frame's
// corner where the client asked to be, so the client stands off its place
// by the frame; maximised now, the window would un-maximise there. Once the
// manager has framed it, the frame is measured and the window moved so
// that its client area is where it was meant to be, before the maximise:
// the normal area the manager keeps to restore it to carries the frame.
static void entrypoint__carry_unnamed_frame() {
    if (entrypoint__has_frame(g_win.frame)) return;
    OsX11Frame m = {};
    u64 began = os_now_ns();
    u32 found = OS_X11_FRAME_UNKNOWN;
    for (;;) {
        found = os_x11_window_frame_measure(g_win.window, &m);
        if (found != OS_X11_FRAME_UNKNOWN || os_ns_between(os_now_ns(), began) > ENTRY_FRAME_MEASURE_WAIT_NS) break;
        os_sleep_precise(2000);
    }
    WindowFrame f = {m.left, m.top, m.right, m.bottom};
    if (found != OS_X11_FRAME_MEASURED || !entrypoint__has_frame(f)) return;
    g_win.frame = f;
    WindowGeometry meant = g_win.placed_at;
    g_win.normal = entrypoint__place(&meant, g_win.placed);
}

// A window saved maximised is mapped at its normal area first and
// maximised after: the window manager then keeps that area to restore it to.
static void entrypoint__show() {
    os_sdl()->SDL_ShowWindow(g_win.window);
    if (g_win.show_maximized) {
        entrypoint__carry_unnamed_frame();
        os_sdl()->SDL_MaximizeWindow(g_win.window);
        g_win.maximized = 1;
        g_win.maximize_asked = 1;
        g_win.maximize_asked_ns = os_now_ns();
    }
    g_win.frame_watch = 1;
    g_win.shown_ns = os_now_ns();
    g_win.area_watch_since_ns = g_win.shown_ns;
    entrypoint_refit_for_frame();
}

// Shows the window where and as it was saved, or normally without a usable
// record; either way on the screens, within their usable areas.
void entrypoint_restore_placement() {
    char path[600];
    window_placement_path(path, sizeof path);
    WindowPlacementRecord r;
    bool read = window_placement_read(path, &r);
    WindowGeometry g = {};
    if (read && window_placement_geometry(&r, entrypoint__units_per_logical(), &g))
        g_win.normal = entrypoint__place(&g, 1); // kept when the window opens maximised
    g_win.show_maximized = read && !r.arranged && window_placement_show_command(&r) == WINDOW_SHOW_MAXIMIZED;
    // The window of the run before the restart shows until this one has its
    // first whole screen.
    if (g_win.kept_window || g_win.kept_connection >= 0) {
        g_win.held = 1;
        g_win.held_since_ns = os_now_ns();
        return;
    }
    // The start's work on the data folder (the crash folders, the caches,
    // the hub's records) is done before the window maps: on a slow home a
    // window mapped first would stay blank for as long.
    g_win.show_when_started = 1;
}

void entrypoint_show_started_window() {
    if (!g_win.show_when_started) return;
    g_win.show_when_started = 0;
    entrypoint__show();
}

// ---- the window of the run before a restart ----

// The name under which a run that replaces itself tells the next image
// which window of its own still shows.
static const char ENTRY_KEPT_WINDOW_ENV[] = "JX_RESTART_WINDOW";

// The new window stays hidden, the last run's picture showing in its place,
// until the new run draws its first whole screen; a run that has none this
// long after its start shows its window as it is.
static constexpr u64 ENTRY_HOLD_LIMIT_NS = 15000000000ull;

static void entrypoint__keep_for_exec(b32 keep) {
    if (!keep) {
        os_x11_window_keep_withdraw(g_win.window);
        unsetenv(ENTRY_KEPT_WINDOW_ENV);
        return;
    }
    entrypoint_save_window_placement();
    u64 token = 0;
    if (!os_random_bytes(&token, sizeof token)) token = os_now_ns() ^ ((u64)getpid() << 32);
    token = (token & 0xFFFFFFFFFFFFull) | 1; // 48 bits, never 0: read back whole from its decimal text
    u64 id = 0;
    i32 connection = -1;
    if (!os_x11_window_keep(g_win.window, token, &id, &connection)) return;
    char text[64];
    format_buf(text, sizeof text, "%:%:%", id, token, connection);
    setenv(ENTRY_KEPT_WINDOW_ENV, text, 1);
}

static u64 entrypoint__read_number(const char **at) {
    u64 n = 0;
    for (; **at >= '0' && **at <= '9' && n < (1ull << 59); (*at)++) n = n * 10 + (u64)(**at - '0');
    return n;
}

// "<window>:<token>:<connection>", as entrypoint__keep_for_exec writes it.
void entrypoint_take_kept_window() {
    const char *at = getenv(ENTRY_KEPT_WINDOW_ENV);
    if (at) {
        u64 id = entrypoint__read_number(&at);
        u64 token = 0, connection = UINT64_MAX;
        if (*at == ':') {
            at++;
            token = entrypoint__read_number(&at);
        }
        if (*at == ':' && at[1] >= '0' && at[1] <= '9') {
            at++;
            connection = entrypoint__read_number(&at);
        }
        // Both, or no window at all: one without its mark is never touched.
        g_win.kept_window = token ? id : 0;
        g_win.kept_token = token;
        g_win.kept_connection = connection < 0x7FFFFFFF ? os_x11_kept_connection_take((i32)connection) : -1;
    }
    // Programs the hub starts are not this one.
    unsetenv(ENTRY_KEPT_WINDOW_ENV);
}

void entrypoint_drop_kept_window() {
    if (!g_win.kept_window && g_win.kept_connection < 0) return;
    os_x11_kept_window_drop(g_win.kept_window, g_win.kept_token, g_win.kept_connection);
    g_win.kept_window = 0;
    g_win.kept_connection = -1;
}

static void entrypoint__drop_kept_once_shown(void *, u64) { entrypoint_drop_kept_window(); }

void entrypoint_show_held_window() {
    if (!g_win.held) return;
    g_win.held = 0;
    entrypoint__show();
    // What this frame draws goes to the window now mapped; the next frame
    // draws it whole again, should the mapping have lost any of it.
    gpu_invalidate_presented();
    engine_note_shown_then(nullptr, entrypoint__drop_kept_once_shown, nullptr);
}

void entrypoint_show_held_window_when_late() {
    if (g_win.held && os_ns_between(os_now_ns(), g_win.held_since_ns) > ENTRY_HOLD_LIMIT_NS) {
        LOG_WARN("entrypoint", "no first screen after % s; the window shows as it is", ENTRY_HOLD_LIMIT_NS / 1000000000);
        entrypoint_show_held_window();
    }
}

// ---- cursors ----

// A system cursor is made from the cursor theme, whose files libXcursor
// looks for in the home (~/.icons, ~/.local/share/icons) one name at a
// time: on a slow home each cursor takes seconds, and a file there that
// never answers (a FIFO, a stalled network folder) holds its maker for
// good. The cursors are therefore made by a thread of their own, started
// before the window shows, the most wanted first; the frame loop shows a
// cursor once it is made and never waits for one. Until then it shows the
// arrow, once that is made. Xlib's connections serve every thread
// (libX11 makes them thread-safe from the start), and the theme's files
// are read with no lock of the connection held.
static const SDL_SystemCursor k_system_cursors[CURSOR_KIND_COUNT] = {
    SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_SIZENS,
    SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_SIZEALL,
    SDL_SYSTEM_CURSOR_NO,       SDL_SYSTEM_CURSOR_CROSSHAIR,
};
static const u32 k_cursor_order[CURSOR_KIND_COUNT] = {
    CURSOR_ARROW,     CURSOR_HAND,      CURSOR_IBEAM,    CURSOR_SIZE_NS,     CURSOR_SIZE_WE,
    CURSOR_SIZE_NESW, CURSOR_SIZE_NWSE, CURSOR_SIZE_ALL, CURSOR_NOT_ALLOWED, CURSOR_CROSS,
};

static struct {
    std::atomic<SDL_Cursor *> made[CURSOR_KIND_COUNT];
} g_cursors;

static void entrypoint__make_cursors(void *) {
    for (u32 kind : k_cursor_order) {
        SDL_Cursor *c = os_sdl()->SDL_CreateSystemCursor(k_system_cursors[kind]);
        if (!c) LOG_INFO("entrypoint", "no system cursor %: %", kind, os_sdl()->SDL_GetError());
        g_cursors.made[kind].store(c, std::memory_order_release);
    }
}

// The cursor thread asks Xlib for the theme's name: the resource files Xlib
// reads in the home at a connection's first such ask are read here, before
// the window shows, not by that thread holding the window's connection.
static void entrypoint__start_cursor_maker() {
    os_x11_resources_read(g_win.window);
    OsThread *t = os_thread_start(entrypoint__make_cursors, nullptr);
    if (!t) {
        LOG_WARN("entrypoint", "no thread for the cursors; the window keeps its default pointer");
        return;
    }
    os_thread_set_name(t, "cursors");
    os_thread_release(t);
}

void *entrypoint_load_cursor(u32 kind) {
    static_assert(JX_COUNT(k_cursor_order) == CURSOR_KIND_COUNT, "every cursor is made");
    if (!g_win.window || kind >= CURSOR_KIND_COUNT) return nullptr;
    SDL_Cursor *c = g_cursors.made[kind].load(std::memory_order_acquire);
    return c ? c : g_cursors.made[CURSOR_ARROW].load(std::memory_order_acquire);
}

void entrypoint_show_cursor(void *cursor) {
    if (g_win.window && cursor) os_sdl()->SDL_SetCursor((SDL_Cursor *)cursor);
}

// ---- services the OS layer takes from the window ----

static char *entrypoint__clipboard_get() { return os_sdl()->SDL_HasClipboardText() ? os_sdl()->SDL_GetClipboardText() : nullptr; }
static void entrypoint__clipboard_release(char *text) { os_sdl()->SDL_free(text); }
static bool entrypoint__clipboard_set(const char *text) { return os_sdl()->SDL_SetClipboardText(text) == 0; }
static f32 entrypoint__window_refresh_rate(void *);
static void entrypoint__keep_for_exec(b32 keep);

static const OsWindowBackend k_sdl_window_backend = {
    entrypoint__clipboard_get,
    entrypoint__clipboard_release,
    entrypoint__clipboard_set,
    entrypoint__window_refresh_rate,
    entrypoint__keep_for_exec,
};

// Without a display SDL falls back to a video driver of its own that has no
// screen (or none at all): the user learns what to do about it.
static void entrypoint__say_if_no_display() {
    const char *driver = os_sdl()->SDL_GetCurrentVideoDriver();
    if (driver && (cstr_equal(driver, "x11") || cstr_equal(driver, "wayland"))) return;
    const char *x11 = getenv("DISPLAY"), *wayland = getenv("WAYLAND_DISPLAY");
    if ((x11 && x11[0]) || (wayland && wayland[0])) return;
    LOG_ERROR("entrypoint", "no display: set DISPLAY, or run with --headless");
}

// How long a start waits for an X server that refuses its first
// connections: a loaded server turns a few away, one that is starting
// takes none for a moment.
static constexpr u32 ENTRY_X_SERVER_WAIT_MS = 5000;

// SDL's video, connected to the display. Where DISPLAY is set and SDL
// cannot reach the server (it then fails, or falls back to a driver with
// no screen), the start tries again until a connection goes through, for a
// few seconds; past them it says what the server did. A driver the user
// chose (SDL_VIDEODRIVER) is taken as it comes.
static bool entrypoint__start_video() {
    char display[256];
    bool x11 = os_env_get("DISPLAY", display, sizeof display) && display[0];
    bool chosen = getenv("SDL_VIDEODRIVER") && getenv("SDL_VIDEODRIVER")[0];
    // Counted from the first refusal: a first connection that itself took
    // long (a loaded server, SDL loading its libraries) leaves the whole
    // allowance to the tries after it.
    u64 began = 0;
    for (u32 attempt = 0;; attempt++) {
        bool up = os_sdl()->SDL_Init(SDL_INIT_VIDEO) == 0;
        const char *driver = up ? os_sdl()->SDL_GetCurrentVideoDriver() : nullptr;
        bool on_display = driver && (cstr_equal(driver, "x11") || cstr_equal(driver, "wayland"));
        if (up && (on_display || chosen || !x11)) {
            if (attempt) LOG_INFO("entrypoint", "connected to the X server % at try %", (const char *)display, attempt + 1);
            return true;
        }
        char why[256];
        if (up) format_buf(why, sizeof why, "SDL fell back to its \"%\" video driver", driver ? driver : "");
        else format_buf(why, sizeof why, "SDL: %", os_sdl()->SDL_GetError());
        LOG_INFO("entrypoint", "%", (const char *)why);
        if (up) os_sdl()->SDL_QuitSubSystem(SDL_INIT_VIDEO);
        if (!x11) break;
        if (attempt == 0) {
            began = os_now_ns();
            LOG_WARN("entrypoint", "could not connect to the X server %; trying again for up to % s",
                     (const char *)display, ENTRY_X_SERVER_WAIT_MS / 1000);
        }
        u64 waited_ms = os_ns_between(os_now_ns(), began) / 1000000;
        bool reached = waited_ms < ENTRY_X_SERVER_WAIT_MS &&
                       os_x11_wait_for_display(display, ENTRY_X_SERVER_WAIT_MS - (u32)waited_ms, why, sizeof why);
        if (!reached) {
            LOG_ERROR("entrypoint", "Failed to register window class");
            LOG_ERROR("entrypoint", "could not connect to the X server %: %", (const char *)display, (const char *)why);
            return false;
        }
        // The server takes connections again; a failure with one that did
        // go through is SDL's own, and the next try comes a little later.
        if (attempt) os_sleep_precise(100000);
    }
    LOG_ERROR("entrypoint", "Failed to register window class");
    entrypoint__say_if_no_display();
    return false;
}

// A close is announced to other starts the moment SDL takes it from the
// window system (or from a signal), not a frame later when the pump hands it
// over: a start asking in between must not be told that this copy runs on.
static int SDLCALL entrypoint__watch_for_close(void *, SDL_Event *e) {
    if (e->type == SDL_QUIT || (e->type == SDL_WINDOWEVENT && e->window.event == SDL_WINDOWEVENT_CLOSE))
        os_instance_closing();
    return 1;
}

// How long the start waits for the window manager to name the frame it will
// put around the window: a window manager answers at once; one that does
// not in this time has the window placed again when its frame comes.
static constexpr u32 ENTRY_FRAME_REQUEST_WAIT_MS = 500;

bool entrypoint_create_window(const char *title, i32 width, i32 height, i32 min_width, i32 min_height) {
    if (!os_sdl_open()) {
        LOG_ERROR("entrypoint", "Failed to register window class");
        return false;
    }
    if (!entrypoint__start_video()) return false;
    entrypoint__read_desktop_scale();
    g_win.dpi_scale = entrypoint__display_scale(0);
    g_win.min_logical_w = min_width;
    g_win.min_logical_h = min_height;
    // The configured size at a high scale can be larger than the screen.
    WindowGeometry wanted = {0, 0, (i32)max_i64((i64)(width * g_win.dpi_scale), 1),
                             (i32)max_i64((i64)(height * g_win.dpi_scale), 1)};
    WindowFrame none = {};
    WindowFit fit = entrypoint__fit_to_screens(&wanted, 0, &none);
    g_win.window = os_sdl()->SDL_CreateWindow(title, fit.window.x, fit.window.y, fit.window.w, fit.window.h,
                                              SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                                                  SDL_WINDOW_VULKAN);
    if (!g_win.window) {
        LOG_ERROR("entrypoint", "Failed to create window");
        LOG_INFO("entrypoint", "SDL: %", os_sdl()->SDL_GetError());
        entrypoint__say_if_no_display();
        return false;
    }
    entrypoint__set_minimum(&fit);
    g_win.placed_at = fit.window;
    g_win.placed = 0;
    // The frame is asked for before the first map, so that the window opens
    // with its frame inside the screen rather than moving once it shows.
    OsX11Frame f = {};
    if (os_x11_request_frame_extents(g_win.window, ENTRY_FRAME_REQUEST_WAIT_MS, &f)) {
        g_win.frame = {f.left, f.top, f.right, f.bottom};
        entrypoint__place(&wanted, 0);
    }
    os_window_backend_set(&k_sdl_window_backend);
    os_x11_install_error_handlers(g_win.window);
    entrypoint__start_cursor_maker();
    os_sdl()->SDL_AddEventWatch(entrypoint__watch_for_close, nullptr);
    return true;
}

// After the window is shown: its scales, its restored geometry, and its
// logical size (the configured one when the window reports none).
void entrypoint_measure_window(u32 *width, u32 *height) {
    g_win.pixels_per_unit = entrypoint__pixels_per_unit();
    int display = os_sdl()->SDL_GetWindowDisplayIndex(g_win.window);
    // Where the backend scales by itself, a window unit already is a logical pixel.
    g_win.dpi_scale = g_win.pixels_per_unit > 1.01f ? g_win.pixels_per_unit
                                                    : entrypoint__display_scale(display < 0 ? 0 : display);
    u32 flags = os_sdl()->SDL_GetWindowFlags(g_win.window);
    // A window held hidden until its first screen, or until the start is
    // over, is maximised as it shows.
    g_win.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0 || g_win.maximize_asked ||
                      ((g_win.held || g_win.show_when_started) && g_win.show_maximized);
    int x = 0, y = 0, uw = 0, uh = 0;
    os_sdl()->SDL_GetWindowPosition(g_win.window, &x, &y);
    os_sdl()->SDL_GetWindowSize(g_win.window, &uw, &uh);
    // The area the window was put at is its normal one, also when it opens
    // maximised; the server says where a shown normal window really is.
    OsX11WindowState state;
    g_win.state_from_server = os_x11_window_state(g_win.window, &state);
    if (g_win.state_from_server) {
        g_win.normal = g_win.placed_at;
        entrypoint__read_window_state();
    } else if (!g_win.maximized) {
        g_win.normal = {x, y, uw, uh};
    }
    u32 lw = (u32)entrypoint_logical((f32)uw), lh = (u32)entrypoint_logical((f32)uh);
    if (lw && lh) {
        *width = lw;
        *height = lh;
    }
}

static f32 entrypoint__window_refresh_rate(void *) { return entrypoint_refresh_rate(); }

f32 entrypoint_refresh_rate() {
    if (!g_win.window) return 0;
    int display = os_sdl()->SDL_GetWindowDisplayIndex(g_win.window);
    SDL_DisplayMode mode;
    if (display < 0 || os_sdl()->SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0;
    return mode.refresh_rate > 1 ? (f32)mode.refresh_rate : 0;
}

static void entrypoint__raise_window(bool headless) {
    if (headless) {
        LOG_INFO("entrypoint", "another start asked for the window; running headless, there is none to raise");
        return;
    }
    if (!g_win.window) return;
    LOG_INFO("entrypoint", "another start asked for the window; bringing it to the front");
    if (g_win.minimized) {
        os_sdl()->SDL_RestoreWindow(g_win.window);
        // SDL maps an unmapped window itself and takes the server's answer
        // out of the queue, so no restore event follows: the window is
        // restored here, at the size it has now, or it would keep ignoring
        // size changes as a minimised window does. Shown once more, SDL
        // takes the window for shown again and reports its next unmap.
        os_sdl()->SDL_ShowWindow(g_win.window);
        entrypoint__note_restored();
        int uw = 0, uh = 0;
        os_sdl()->SDL_GetWindowSize(g_win.window, &uw, &uh);
        entrypoint__apply_size(uw, uh);
        gpu_invalidate_presented();
    }
    os_sdl()->SDL_RaiseWindow(g_win.window);
}

// Whether the window shows a frame made after it was raised: one was
// presented since, and put into the window where a thread of its own puts
// frames there.
static bool entrypoint__raised_window_shown() {
    if (!gpu_presents_to_window()) return true;
    if (!g_win.raise_presented) {
        if (gpu_present_count() == g_win.raise_presents) return false;
        g_win.raise_presented = 1;
        g_win.raise_put_mark = gpu_window_put_mark();
    }
    return gpu_window_put_reached(g_win.raise_put_mark);
}

// Another start of the hub asked for it: the window comes to the front,
// restored when minimised, and is drawn once more; the start is told so once
// that frame is in the window. A window whose frames no longer reach it (a
// put that hangs) never says it came forward: the start waits for this copy
// to end and takes over. Whether the window also takes the focus is the
// window manager's choice. A close that reached the window before the
// request did wins: the events are taken in once more, after the requests,
// so the start hears "closing" and waits to take over.
void entrypoint_answer_instance_requests(bool headless) {
    if (os_instance_requests_take()) {
        if (g_win.window) os_sdl()->SDL_PumpEvents();
        if (!os_instance_is_closing()) entrypoint__raise_window(headless);
        g_win.raise_answer_due = 1;
        g_win.raise_presents = gpu_present_count();
        g_win.raise_presented = 0;
        if (!headless) gpu_invalidate_presented();
    }
    if (!g_win.raise_answer_due || (!headless && !entrypoint__raised_window_shown())) return;
    g_win.raise_answer_due = 0;
    os_instance_requests_answer();
}
