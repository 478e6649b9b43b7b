/*
 * Loads SDL2 with dlopen and fills a table of its function pointers, looking each one up by name.
 * os_sdl_open does this until it has succeeded once, after which it returns at its first test;
 * os_sdl hands out the table, opening it first if needed. Both share g_sdl, which has no lock.
 */
#include "os/os_sdl_linux.h"

#include <dlfcn.h>

#include <type_traits>

#include <SDL_syswm.h>

#include "lib/log.h"

// The library's run-time name (its soname), which every SDL2 install has.
static const char *const OS_SDL_LIBRARY = "libSDL2-2.0.so.0";

static_assert(std::is_same<decltype(OsSdl::SDL_GetWindowWMInfo), decltype(&::SDL_GetWindowWMInfo)>::value,
              "OsSdl::SDL_GetWindowWMInfo has SDL's signature");

static struct {
    OsSdl table;
    bool open;
} g_sdl;

bool os_sdl_open() {
    if (g_sdl.open) return true;
    void *library = dlopen(OS_SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        LOG_ERROR("os", "os_sdl_open: %", dlerror());
        return false;
    }
    // Filled as a local, so a library that lacks a function leaves g_sdl untouched and a later
    // call tries again. The lookups go on after a miss, so one attempt logs every missing name.
    OsSdl table = {};
    bool whole = true;
#define OS_SDL_RESOLVE(name)                                                                                           \
    table.name = (decltype(table.name))dlsym(library, #name);                                                         \
    if (!table.name) {                                                                                                 \
        LOG_ERROR("os", "os_sdl_open: % has no %", OS_SDL_LIBRARY, #name);                                            \
        whole = false;                                                                                                 \
    }
    OS_SDL_FUNCTIONS(OS_SDL_RESOLVE)
    OS_SDL_RESOLVE(SDL_GetWindowWMInfo)
#undef OS_SDL_RESOLVE
    if (!whole) {
        dlclose(library);
        return false;
    }
    // The library stays open for the life of the process: SDL's own threads
    // and callbacks run from it.
    g_sdl.table = table;
    g_sdl.open = true;
    return true;
}

// The pointer refers to static storage and stays valid for the life of the process.
const OsSdl *os_sdl() {
    if (!g_sdl.open && !os_sdl_open()) JX_FATAL("assert triggered: os_sdl: SDL2 is needed and cannot be opened");
    return &g_sdl.table;
}
