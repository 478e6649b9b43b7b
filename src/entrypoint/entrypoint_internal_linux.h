// What the entry point's two sources share: the window's side (its state,
// scales, placement, creation and raise, entrypoint_window_linux.cpp) and
// the program's (arguments, the event pump, the start and the main loop,
// entrypoint_linux.cpp).
#pragma once
#include "entrypoint/entrypoint.h"
#include "os/os_desktop_scale.h"
#include "os/os_sdl_linux.h"

struct DropPath {
    DropPath *next;
    char *path;
};

// The entry point's host words: the window, its scales and placement state,
// and the drop being gathered.
struct EntrypointWindow {
    SDL_Window *window = nullptr;
    f32 dpi_scale = 1;       // device pixels per logical pixel
    f32 pixels_per_unit = 1; // device pixels per SDL window unit
    OsDesktopDpi desktop = {}; // the desktop's own scale settings (X11), read once
    b32 minimized = 0, maximized = 0, maximized_before_minimize = 0;
    WindowGeometry normal = {}; // the client area the window has when not maximised, window units
    b32 state_from_server = 0;  // its state and normal area are asked of the X server, not taken from SDL's events
    b32 maximize_asked = 0;     // this program maximised it, and the window manager has not yet said so
    u64 maximize_asked_ns = 0;
    b32 placement_dirty = 0;
    b32 moved_this_pump = 0;
    u32 buttons_this_pump = 0; // the mouse buttons that went down or up in this pump, by entrypoint__button_bit
    b32 typed_this_pump = 0;   // characters were taken in this pump
    b32 acted_this_pump = 0;   // a key that acts on its own (Enter, Backspace, an arrow, a shortcut) went down
    u32 acted_key = 0, acted_mods = 0; // ... which one, with which modifiers
    i32 min_logical_w = 0, min_logical_h = 0; // the configured minimum size; 0: none
    b32 show_maximized = 0;                   // the saved placement was maximised
    WindowFrame frame = {};                   // the window manager's frame the window was placed with; 0: none known
    WindowGeometry placed_at = {};            // the client area the window was put at, fitted to the screens
    b32 placed = 0;                           // ... at a saved position (else centred)
    b32 frame_watch = 0;                      // shown, and no frame seen yet
    WindowScreen fitted_screens[16] = {};     // the screens (their usable areas) the window was last fitted to
    u32 fitted_screen_count = 0;
    u64 area_watch_since_ns = 0;              // the usable areas are watched for a while from the show or a placing again
    u64 area_looked_ns = 0;                   // ... when they were last looked at
    u64 shown_ns = 0;
    u64 frame_looked_ns = 0;                  // ... when the frame was last looked for
    b32 settle_pending = 0;                   // placed again for its frame; where the client lands is yet to be seen
    u64 settle_since_ns = 0;                  // ... since when
    b32 settle_move_asked = 0;                // ... its move asked for (once the window manager gave its new size)
    b32 settle_asked_by_sdl = 0;              // ... SDL asked for that place already, setting the minimum size
    WindowGeometry settle_meant = {};         // ... the client area it is put at
    i32 settle_before_x = 0, settle_before_y = 0; // ... and the client origin before the move
    u64 kept_window = 0;                      // the X window the run before a restart left showing; 0: none
    u64 kept_token = 0;                       // ... and the mark it carries
    i32 kept_connection = -1;                 // ... and that run's X connection, kept open with it; -1: none
    b32 held = 0;                             // the window stays hidden until the first screen
    b32 show_when_started = 0;                // the window stays hidden until the start's work is done
    b32 raise_answer_due = 0;                 // other starts wait to hear that the window came forward
    u64 raise_presents = 0;                   // ... once a frame presented after this many
    b32 raise_presented = 0;                  // ... (one was)
    u64 raise_put_mark = 0;                   // ... is in the window: once the puts reach this mark
    u64 held_since_ns = 0;
    Arena *drop_arena = nullptr;
    DropPath *drop_first = nullptr, *drop_last = nullptr;
    u32 drop_count = 0;
};
extern EntrypointWindow g_win;

// Window units (event coordinates) in logical pixels.
f32 entrypoint_logical(f32 units);
// Takes one SDL window event into the window state.
void entrypoint_window_event(const SDL_WindowEvent *w);
// SDL's video and the hidden window at the configured size (logical pixels,
// fitted to the screen), its minimum size the configured one; false
// (logged) when there is none.
bool entrypoint_create_window(const char *title, i32 width, i32 height, i32 min_width, i32 min_height);
// Places the window where and as it was saved, or normally without a
// usable record; it shows once the start is over (the engine started, the
// hub's records read: entrypoint_show_started_window), so that its first
// frame follows at once whatever the disk. While the window of the run
// before a restart still shows, the new one stays hidden until its first
// whole screen.
void entrypoint_restore_placement();
// Shows the window placed above, right before the first frame.
void entrypoint_show_started_window();
// Once after the window shows, when the window manager's frame turns out
// to be other than the one the window was placed with (it came after the
// map, or with a window manager that started after the window showed), and
// when in the seconds after the show or that placing the usable area
// changes so that it no longer holds the window (a panel came): the window
// is placed again, client and frame inside the usable area, at the client
// origin it was meant to have. Called after each pump.
void entrypoint_refit_for_frame();
// The window the run before a restart left showing, named in the
// environment by that run; taken out of the environment.
void entrypoint_take_kept_window();
// Closes that window and that run's connection, once; nothing when there
// is none.
void entrypoint_drop_kept_window();
// After the held window's time limit it shows without a first screen.
void entrypoint_show_held_window_when_late();
// After the window is shown: its scales, its restored geometry, and its
// logical size (the configured one when the window reports none).
void entrypoint_measure_window(u32 *width, u32 *height);
// Brings the window to the front when another start asked for it.
void entrypoint_answer_instance_requests(bool headless);
