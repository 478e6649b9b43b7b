// What the entry point asks of the X server about its own window beyond
// SDL: where the window really is, and keeping it on the screen across the
// program replacing itself (exec). libX11 is opened at run time.
#pragma once
#include "lib/base.h"

// The window's client area's top-left in root (screen) coordinates, asked of
// the server: SDL drops a move to where it last believed the window to be
// before any move (a window moved to 0, 0 first), so its own word can be
// stale. False where `sdl_window` is no X11 window.
b32 os_x11_window_origin(void *sdl_window, i32 *x, i32 *y);

// The X server normally destroys a window the moment its client's
// connection closes, which leaves the user nothing to look at until the new
// program shows its own window. Kept, the old window shows its last picture
// until the new program removes it.

// The window of `sdl_window` outlives this process's connection to the X
// server (its close at exec), marked with `token`; its id, 0 when it cannot
// be kept (no X11 window, no libX11).
u64 os_x11_window_keep(void *sdl_window, u64 token);
// Undoes os_x11_window_keep (the exec failed): the window goes with the
// connection again.
void os_x11_window_keep_withdraw(void *sdl_window);
// Removes the window `id` that an earlier image of this process kept with
// `token`. Only that window is removed: it carries the token, and its
// _NET_WM_PID is this process's id (which an exec keeps). A window id the
// server has since given to another client (the server may have reset when
// its last client left), this image's own window included, is never
// touched; one already gone is nothing to remove.
void os_x11_kept_window_drop(u64 id, u64 token);
