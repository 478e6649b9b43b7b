// Child processes: starting them with extra environment, a progress pipe and
// captured output; polling, pipe reads and process-tree kills; the PATH
// search; opening code editors and terminals.
//
// Handles are descriptor numbers and process ids; 0 means "none", so a
// zero-filled record holds no handle. (Descriptors 0-2 are the standard
// streams, which the OS layer keeps open: no pipe made here is ever 0.)
#pragma once
#include "lib/memory.h"

struct OsEnvPair {
    const char *name;
    const char *value;
};

// What a caller fills; zero means the default beside each field.
struct OsProcessDesc {
    const char *command_line;   // program (double-quoted, or up to the first blank), then arguments
    const char *working_folder; // null: the hub's own
    const OsEnvPair *env;       // replace inherited variables of the same name
    u32 env_count;
    const char *progress_var;   // null: no progress pipe; else this variable names its write end
    b32 detached;               // new session, standard streams on /dev/null unless captured
    b32 capture;                // standard output and error into one pipe; standard input from one
};

// The handles a start returns; all zero when it failed.
struct OsProcess {
    i32 pid;           // its process group has the same id
    i32 progress_read; // progress pipe read end
    i32 output_read;   // the child's standard output and error
    i32 input_write;   // the child's standard input
};

// ---- starting and stopping ----
// Logs ERROR and returns an all-zero record when the process cannot start.
OsProcess os_process_start_ex(const OsProcessDesc *desc);
OsProcess os_process_start(const char *command_line, const char *working_folder);
// 1 while the child runs (the exit code is left untouched); 0 once it ended
// (exit code stored; a child ended by a signal gives 128 + the signal), or
// without a process (exit code -1).
// The child stays unreaped, so its id cannot be reused, until the close.
i32 os_process_poll(OsProcess *p, i32 *exit_code);
// Closes every handle and clears the record; a child still running goes on
// and is reaped later.
void os_process_close(OsProcess *p);
// Kills the child alone, then closes.
void os_process_kill(OsProcess *p);
// Kills the child, its process group and every descendant that left the
// group, then closes. A child that has already ended is only closed: what it
// left running stays.
void os_process_kill_tree(OsProcess *p);

// Replaces this process with the program at `exe_path`, which receives this
// process's arguments after its own path. Returns false only when that fails.
bool os_process_relaunch(const char *exe_path);

// Splits a command line by the Windows rules into a null-terminated argv in
// `a`; `*count` receives the number of arguments. Never null.
char **os_command_line_split(const char *command_line, Allocator a, u32 *count);

// ---- pipes ----
// One pipe of 64 KiB, both ends close-on-exec; logs ERROR on failure.
bool os_pipe_create(i32 *read_end, i32 *write_end);
// Bytes read now: 0 when nothing waits, at end of data, on any error, for
// no handle or a zero size. Never blocks.
u32 os_pipe_read(i32 read_end, void *buffer, u32 size);
// True when `fd` is an open pipe; it is then marked close-on-exec, so an
// inherited progress pipe is not passed on to our own children.
bool os_pipe_adopt_inherited(i32 fd);
// Closes a handle when it is one; clears it.
void os_pipe_close(i32 *fd);

// ---- finding programs ----
// Searches each PATH entry (split at ":"; blanks and double quotes trimmed,
// empty entries skipped) for `name`; out = the first candidate that exists.
bool os_find_on_path(const char *name, char *out, u32 size);
bool os_find_in_folder(const char *folder, const char *name, char *out, u32 size);
bool os_find_candidates(Allocator a, const char *folder, const char *name, char *out, u32 size);

// ---- watched helpers ----
// A helper the hub starts and does not wait for, but whose failure it wants
// to hear about (os_shell_open_watched starts one).
// 1 while it runs; 0 once it ended, with its exit code in `*exit_code` (128
// + the signal when a signal ended it); it is then reaped and its id must not
// be polled again.
i32 os_launch_poll(i32 pid, i32 *exit_code);
// Leaves a watched helper to be reaped without the caller.
void os_launch_forget(i32 pid);
// Reaps the helpers left to it (and detached starts) that have ended, so
// none stays a zombie until the next start; cheap enough for every frame.
void os_launch_reap_forgotten();

// ---- editors and terminals ----
// Starts `editor` with the folder as its one argument, in that folder.
bool os_open_editor(const char *editor, const char *folder);
// Opens a terminal in `folder`. With arguments, the terminal runs them as a
// program and its arguments (never through a shell string) and then stays
// open in the user's shell.
bool os_open_terminal(const char *folder, const char *const *argv, u32 argc);
// True when os_open_terminal has a terminal to try: $TERMINAL names a program
// that can be run, or one of the usual terminals is on PATH.
bool os_terminal_found();
