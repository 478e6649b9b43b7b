// The program's entry on Linux: run mode and window parameters from the
// command line and the application configuration, the working folder, the
// SDL window and its saved placement ("window.dat"), the event pump that
// fills the frame's input snapshot, game pads and dropped files, and the
// main loop (ten frames a second when headless). The window's side is
// built in entrypoint_window_linux.cpp, the rest in entrypoint_linux.cpp.
#pragma once
#include "entrypoint/jx_engine.h"

union SDL_Event;

// The whole program: returns the exit code (windowed start-up failures);
// a normal end leaves the process from inside with code 0.
int entrypoint_main(int argc, char **argv);

// 2 (headless) when any argument after the program name is "--headless" or
// the configuration's headless option, else the configured mode.
u32 entrypoint_run_mode(int argc, char **argv, const JxAppConfig *config);

// What the command line asks before anything starts.
enum EntrypointArgsAction : u32 {
    ENTRYPOINT_ARGS_RUN = 0,
    ENTRYPOINT_ARGS_HELP = 1, // "--help" or "-h": print the usage, exit 0
};
// The program takes "--headless", the configuration's headless option,
// "--lanes" with its value (a last "--lanes" is ignored), "--help" and "-h".
// How many arguments from argv[i] on make one it takes (2 for "--lanes" and
// its value), or 0 when it does not take argv[i]: such an argument is
// skipped, as a launcher may add arguments of its own.
u32 entrypoint_argument_span(int argc, char **argv, int i, const JxAppConfig *config);
// HELP when one of the arguments the program takes is "--help" or "-h".
u32 entrypoint_check_arguments(int argc, char **argv, const JxAppConfig *config);
// The usage text "--help" prints, terminated, cut to `size`.
void entrypoint_usage(char *out, u32 size, const char *program);

// ---- "window.dat": the saved window placement (64 bytes, little-endian) ----

enum : u32 {
    WINDOW_PLACEMENT_LENGTH = 44,
    WINDOW_SHOW_NORMAL = 1,
    WINDOW_SHOW_MINIMIZED = 2,
    WINDOW_SHOW_MAXIMIZED = 3,
    WINDOW_PLACEMENT_RESTORE_TO_MAXIMIZED = 0x2, // flags
    // flags: the rectangles' sizes are the window's logical pixels, so a
    // window keeps its size on a desktop of another scale; their positions
    // stay screen units. Without it (an older file) sizes are screen units.
    WINDOW_PLACEMENT_LOGICAL_SIZE = 0x100,
};

struct WindowPlacementRecord {
    u32 length;       // 44
    u32 flags;
    u32 show_command; // WINDOW_SHOW_*
    i32 min_x, min_y; // zero: not known here
    i32 max_x, max_y; // zero: not known here
    i32 normal_left, normal_top, normal_right, normal_bottom; // the restored client area, screen units
    i32 rect_left, rect_top, rect_right, rect_bottom;         // zero unless arranged
    u32 arranged;
};
static_assert(sizeof(WindowPlacementRecord) == 64, "window.dat is 64 bytes");

struct WindowGeometry {
    i32 x, y, w, h;
};

// The record of a window whose restored geometry is `normal` (screen
// units, `units_per_logical` of them a logical pixel). A minimised window is
// recorded as it will come back: maximised when it was maximised before,
// else normal.
WindowPlacementRecord window_placement_make(const WindowGeometry *normal, f32 units_per_logical, b32 maximized,
                                            b32 minimized, b32 maximized_before_minimize);
// True for exactly 64 bytes whose placement length is 44.
bool window_placement_parse(const void *bytes, u64 size, WindowPlacementRecord *out);
// How a saved window is shown again: maximised or normal, never minimised.
u32 window_placement_show_command(const WindowPlacementRecord *r);
// The rectangle a saved window comes back at (the arranged one when it was
// arranged), in screen units, `units_per_logical` of them a logical pixel
// now; false when its width or height is not a positive 32-bit size.
bool window_placement_geometry(const WindowPlacementRecord *r, f32 units_per_logical, WindowGeometry *out);
// ---- fitting the window to the screens ----

// A screen: its whole area and the part of it the desktop leaves to windows
// (the work area, without panels and docks), in window units.
struct WindowScreen {
    WindowGeometry bounds, usable;
};
// What the window manager adds around the window's client area (title bar
// and borders), in window units; all 0 where there is none or it is unknown.
struct WindowFrame {
    i32 left, top, right, bottom;
};
struct WindowFit {
    WindowGeometry window;  // the client area
    i32 min_w, min_h;       // the window's minimum size on this screen
};
// Where and how large a window opens: `wanted` (its client area; its
// position counts only when `placed`, else the window is centred) on the
// screen it overlaps most (the first one when it overlaps none), its size
// reduced to that screen's usable area with the frame around it, never below
// `min_w` x `min_h` unless that area is smaller, which then lowers the
// minimum. A placed window that is wholly on the screens' usable areas (its
// frame's four corners on some screen) stays where it is; any other is
// moved into the usable area of its screen. Without a screen `wanted` stands.
WindowFit window_fit(const WindowGeometry *wanted, b32 placed, const WindowFrame *frame, const WindowScreen *screens,
                     u32 screen_count, i32 min_w, i32 min_h);

// "<app data folder>/window.dat", else "window.dat" in the working folder.
u32 window_placement_path(char *out, u32 size);
bool window_placement_write(const char *path, const WindowPlacementRecord *r);
bool window_placement_read(const char *path, WindowPlacementRecord *out);
// Writes the current window's placement; nothing without a window.
void entrypoint_save_window_placement();

// ---- events ----

// The KeyCode of an SDL key (its layout's key, else its physical position for
// keys of non-Latin layouts), or KEY_COUNT when the key is not one of the 83.
u32 entrypoint_key_from_sdl(i32 sdl_keycode, i32 sdl_scancode);
// Translates one SDL event into the host's input snapshot and window state.
void entrypoint_handle_event(const SDL_Event *e);
// Drains the window's event queue (once per frame), leaving queued what this
// frame cannot take: events past its room, a second press or release of a
// mouse button, motion after a button's press or release, characters after
// a key that acts by itself (Enter, Backspace, an arrow, a shortcut) and such
// a key after characters or another of its kind.
void entrypoint_pump_events();
// After a pump, while focused, the pointer follows the system's pointer,
// except after a pump that took a button's press or release: its own place
// stands.
void entrypoint_follow_pointer();
// Device pixels per logical pixel, and SDL window units per device pixel
// (1 on X11), used to turn event coordinates into logical pixels.
void entrypoint_set_scales(f32 dpi_scale, f32 pixels_per_unit);

// ---- platform services of the engine ----
// The system cursor of a CursorKind once it is made (off the frame loop),
// else the arrow's; null without a window or before the arrow is made.
void *entrypoint_load_cursor(u32 kind);
void entrypoint_show_cursor(void *cursor);
// Refresh rate in hertz of the window's display; 0 when unknown or 1 Hz or less.
f32 entrypoint_refresh_rate();
// Shows a window held hidden for the application's first whole screen, in
// the frame that draws it; the window of the run before is then closed.
void entrypoint_show_held_window();
