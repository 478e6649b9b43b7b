// The desktop's services: clipboard text, opening a page, folder or file
// with the user's default handler (xdg-open), desktop shortcuts (".desktop"
// files), the refresh rate of the window's display, and the native file and
// folder picker (zenity), which runs on a thread of its own and is polled
// once per frame.
#pragma once
#include "lib/memory.h"

enum OsPickStatus : u32 {
    OS_PICK_NONE = 0,      // nothing pending
    OS_PICK_PENDING = 1,
    OS_PICK_PICKED = 2,    // the path is in the caller's buffer
    OS_PICK_CANCELLED = 3, // cancelled or failed
};

enum {
    OS_PICK_RESULT_SIZE = 98302,  // the picked path with its terminator
    OS_CLIPBOARD_PASTE_SIZE = 8192, // text fields paste through a buffer of this size
    OS_SHELL_PATH_MAX = 1024,     // os_shell_open_path refuses paths of this many bytes or more
};

// ---- the window's services ----

// What the window layer offers while a window exists. Every function is
// called on the thread that calls into this module.
struct OsWindowBackend {
    char *(*clipboard_get)();                // the clipboard's text; null or empty when it holds none
    void (*clipboard_release)(char *text);   // gives back what clipboard_get returned
    bool (*clipboard_set)(const char *text); // true when the clipboard now holds the text
    f32 (*refresh_rate)(void *window);       // hertz of the display showing the window; 0 unknown
    // The process is about to replace itself (keep 1): the window's picture
    // stays on the screen for the next image; or the exec failed (keep 0).
    void (*keep_for_exec)(b32 keep);
};

// Installs the window layer's services; `backend` must stay valid while it is
// installed. Null goes back to the process-local clipboard and no refresh rate.
void os_window_backend_set(const OsWindowBackend *backend);
// Before and after a failed exec of the process (os_process_relaunch).
void os_window_keep_for_exec(b32 keep);

// ---- clipboard ----

// Copies the clipboard text up to its terminator or size - 1 bytes and
// terminates it; the length copied. 0 when the clipboard holds no text (the
// buffer is then untouched).
u32 os_clipboard_get(char *out, u32 size);
// True when the clipboard now holds exactly `text`. On failure the clipboard
// is left empty.
bool os_clipboard_set(const char *text, u32 length);

// ---- shell ----

// Starts the user's default handler for a URL or path (xdg-open, detached,
// with the text as its one argument). True when it started.
bool os_shell_open(const char *url_or_path);
// As os_shell_open for a path of fewer than OS_SHELL_PATH_MAX bytes, but the
// handler's end is the caller's to watch (os_launch_poll): its process id,
// or 0 when it did not start.
i32 os_shell_open_watched(const char *path);
// As os_shell_open for a path; false for a path of OS_SHELL_PATH_MAX bytes or more.
bool os_shell_open_path(const char *path);
// For addresses that came from outside (a file a child process wrote): true
// only for an "http://" or "https://" address with something after the
// scheme and no control bytes (below 0x20, 0x7F) among its `length` bytes.
bool os_shell_url_is_web(const char *text, u32 length);
// Opens the `length` bytes of `text` (no terminator needed) as os_shell_open
// does when os_shell_url_is_web accepts them; otherwise logs a warning and
// returns false without starting anything.
bool os_shell_open_url(const char *text, u32 length);

// ---- shortcuts ----

// Writes a desktop entry for `target` beside `link_path` with its base name
// and the suffix ".desktop" (in place of ".lnk" when it has that suffix),
// creating its folder. The optional arguments are split as a command line's
// arguments are and quoted with the target for the entry's Exec line; an
// optional text that is too long or not UTF-8 is left out. True when the
// file was written.
bool os_create_shortcut(const char *link_path, const char *target, const char *arguments,
                        const char *working_folder, const char *description, const char *icon_path);

// ---- display ----

// Refresh rate in hertz of the display showing `window`; 0 for a null window,
// without a window layer, or when the display reports 1 hertz or less.
f32 os_monitor_refresh_rate(void *window);

// ---- pickers ----

// A pick of one existing file. `filter_pattern` is a list such as
// "*.png;*.jpg;*.jpeg"; the filter is used only when both texts are valid UTF-8.
bool os_pick_file_begin(const char *title, const char *default_folder, const char *filter_name,
                        const char *filter_pattern);
bool os_pick_folder_begin(const char *title, const char *default_folder);
// The common start of both: false while an earlier pick is pending or its
// outcome has not been polled, or when the pick thread cannot start.
bool pick_begin(const char *title, const char *default_folder, b32 pick_files, const char *filter_name,
                const char *filter_pattern);
// Reports the outcome once; with OS_PICK_PICKED the chosen path is in `out`.
OsPickStatus os_pick_poll(char *out, u32 size);
