// What the entry point asks of the X server about its own window beyond
// SDL: where the window really is, and keeping it on the screen across the
// program replacing itself (exec). libX11 is opened at run time.
#pragma once
#include "lib/base.h"

// What the window is now, as the server and the window manager have it:
// its client area on the root, whether it is shown, and the state the
// window manager wrote on it (_NET_WM_STATE).
struct OsX11WindowState {
    i32 x, y, w, h;   // the client area, root coordinates
    b32 viewable;     // mapped, and its frame with it
    b32 maximized;    // maximised both ways
    b32 hidden;       // minimised (iconified) by the window manager
};
// False where `sdl_window` is no X11 window or the server does not answer.
b32 os_x11_window_state(void *sdl_window, OsX11WindowState *out);

// The X server destroys a window the moment the connection that made it
// closes, which at an exec would leave the user nothing to look at until the
// new program shows its own window. Kept, the old window shows its last
// picture until the new program removes it: its connection stays open
// across the exec, held by the process, so the window goes with the process
// should the new program end before it removes it.

// Marks the window of `sdl_window` with `token` and keeps its connection to
// the X server open across this process's next exec; the window's id in
// `id` and the connection's descriptor in `fd`. False when it cannot be
// kept (no X11 window, no libX11).
b32 os_x11_window_keep(void *sdl_window, u64 token, u64 *id, i32 *fd);
// Undoes os_x11_window_keep (the exec failed): the connection closes at an
// exec again.
void os_x11_window_keep_withdraw(void *sdl_window);
// Takes over the descriptor `fd` of the connection an earlier image of this
// process kept open: it closes at the next exec again (programs this one
// starts never hold it). The descriptor, or -1 when `fd` is no socket (it is
// named in the environment, which anyone may set).
i32 os_x11_kept_connection_take(i32 fd);
// Removes the window `id` that an earlier image of this process kept with
// `token`, and closes that image's connection `fd` (-1: none). Only that
// window is removed: it carries the token, and its _NET_WM_PID is this
// process's id (which an exec keeps); a window id the server has since
// given to another client, this image's own window included, is never
// touched, and one already gone is nothing to remove. The window goes
// whatever its connection's close-down mode: its client is ended (and ended
// again where the mode kept its resources), the window destroyed last.
void os_x11_kept_window_drop(u64 id, u64 token, i32 fd);
