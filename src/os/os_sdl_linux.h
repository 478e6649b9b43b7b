// SDL2, opened at run time when a window first needs it: a headless run then
// maps none of the libraries SDL brings in (sound, X11, Wayland, D-Bus), about
// 4 MiB of resident memory. Callers use SDL's own types and constants and
// reach its functions through this table.
#pragma once
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_vulkan.h>

#include "lib/base.h"

#define OS_SDL_FUNCTIONS(X)                                                                                            \
    X(SDL_Init) X(SDL_InitSubSystem) X(SDL_QuitSubSystem) X(SDL_GetError) X(SDL_free) X(SDL_CreateWindow) X(SDL_ShowWindow)                \
    X(SDL_MaximizeWindow) X(SDL_GetWindowFlags) X(SDL_GetWindowSize) X(SDL_SetWindowSize) X(SDL_GetWindowPosition)    \
    X(SDL_SetWindowPosition) X(SDL_SetWindowMinimumSize) X(SDL_GetWindowDisplayIndex) X(SDL_GetNumVideoDisplays)      \
    X(SDL_GetWindowMinimumSize) X(SDL_GetDisplayBounds) X(SDL_GetDisplayDPI) X(SDL_GetCurrentDisplayMode)             \
    X(SDL_HasIntersection)                                                                                            \
    X(SDL_PumpEvents) X(SDL_PeepEvents) X(SDL_WaitEventTimeout) X(SDL_EventState) X(SDL_GetMouseState)                \
    X(SDL_CreateSystemCursor) X(SDL_SetCursor) X(SDL_HasClipboardText) X(SDL_GetClipboardText)                        \
    X(SDL_SetClipboardText) X(SDL_IsGameController) X(SDL_GameControllerTypeForIndex)                                 \
    X(SDL_JoystickGetDeviceInstanceID) X(SDL_GameControllerOpen) X(SDL_GameControllerClose)                           \
    X(SDL_GameControllerGetAttached) X(SDL_GameControllerGetButton) X(SDL_GameControllerGetAxis)                      \
    X(SDL_Vulkan_GetInstanceExtensions) X(SDL_Vulkan_CreateSurface) X(SDL_Vulkan_GetDrawableSize)            \
    X(SDL_GetCurrentVideoDriver) X(SDL_RaiseWindow) X(SDL_RestoreWindow)                          \
    X(SDL_GetDisplayUsableBounds) X(SDL_GetWindowBordersSize) X(SDL_AddEventWatch)

struct SDL_SysWMinfo;

// SDL's functions under their own names, with their own signatures.
struct OsSdl {
#define OS_SDL_POINTER(name) decltype(&::name) name;
    OS_SDL_FUNCTIONS(OS_SDL_POINTER)
#undef OS_SDL_POINTER
    // Declared in SDL_syswm.h, which brings the window systems' own headers
    // with it: only the files that ask for the window's X11 handles include
    // it (the same signature, checked where the table is filled).
    SDL_bool(SDLCALL *SDL_GetWindowWMInfo)(SDL_Window *window, SDL_SysWMinfo *info);
};

// Opens the library and resolves every function, once. False (logged) when
// the library or one of its functions is missing. Main thread, as SDL's
// video calls are.
bool os_sdl_open();
// The table, opened first when it is not yet. A caller that reaches SDL when
// it cannot be opened (no window could have been made) stops the program.
const OsSdl *os_sdl();
