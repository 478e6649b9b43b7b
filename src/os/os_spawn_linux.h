// Starting child processes with posix_spawn, and reaping the ones nobody
// waits for. Private to the Linux sources of the OS layer; implemented in
// os_process_linux.cpp.
#pragma once
#include "lib/memory.h"

// Where a standard stream of the child comes from, besides a descriptor of
// our own (never 0-2: the OS layer keeps the standard streams open).
enum : i32 {
    OS_SPAWN_INHERIT = 0, // the hub's own stream
    OS_SPAWN_NULL = -1,   // /dev/null
    OS_SPAWN_MERGED = -2, // standard error only: wherever standard output goes
};

enum class OsSpawnGroup : u8 {
    own,     // a process group of its own, with the child's id
    session, // a new session, away from the hub's terminal
    hubs,    // the hub's process group
};

// Zero means the default beside each field.
struct OsSpawnDesc {
    char *const *argv;          // argv[0] with a '/' is a path from the hub's folder; else looked up on PATH
    char *const *envp;          // null: the hub's environment
    const char *working_folder; // null or empty: the hub's
    i32 stdin_fd;               // OS_SPAWN_INHERIT, OS_SPAWN_NULL or a descriptor
    i32 stdout_fd;              // OS_SPAWN_INHERIT, OS_SPAWN_NULL or a descriptor
    i32 stderr_fd;              // OS_SPAWN_INHERIT, OS_SPAWN_NULL, OS_SPAWN_MERGED or a descriptor
    i32 pass_fd;                // 0: none; else handed on under its own number
    OsSpawnGroup group;         // own
};

// 0 and the child's id in `*pid`, or the errno of the failed start and 0.
// Signal dispositions and the mask start at the defaults.
int os_spawn(const OsSpawnDesc *desc, i32 *pid);

// A description of `argv` in `group` with every standard stream on /dev/null,
// for helpers that talk only through their exit code (and, when the caller
// then sets `stdout_fd`, their output).
OsSpawnDesc os_spawn_quiet_desc(char *const *argv, OsSpawnGroup group);

// Starts `argv` in a new session, its standard streams on /dev/null, in
// `working_folder` (null: the hub's); the child is reaped by a later
// os_spawn_reap_ended. 0, or the errno of the failed start.
int os_spawn_detached(char *const *argv, const char *working_folder);

// As os_spawn_detached, but the child is left to the caller, who reaps it
// with os_launch_poll or hands it on with os_launch_forget.
int os_spawn_watched(char *const *argv, const char *working_folder, i32 *pid);

// Reaps each child left to be reaped later that has ended.
void os_spawn_reap_ended();
