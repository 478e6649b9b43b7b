// One running copy per data folder. The guard is a lock on the data folder
// itself, held for the process's life: only this user can take it, nothing
// done to the files in the folder undoes it, and the kernel drops it at any
// exit. A socket beside it only carries messages: a start that finds the
// guard held asks the holder who it is ("<program> <pid> running|closing"),
// and the question itself asks a running holder to come to the front. The
// start that holds the guard runs; every other start says in one line on
// standard error why it ends, and writes nothing else.
#pragma once
#include "lib/base.h"

enum OsInstanceStart : u32 {
    OS_INSTANCE_RUN, // this process holds the guard (or none can be had: logged, it runs)
    OS_INSTANCE_END, // another holds it: the line is said, the start ends with 0
};
// Takes the data root's guard, once per process, before anything is written
// to the user's folders. A holder that answers "closing" is waited for (up to
// OS_INSTANCE_CLOSING_WAIT_MS, said in one line), and then this start runs. A
// holder that cannot be reached, or whose answer cannot be believed (none in
// time, not understood, another user's), still holds the guard: the start
// says so and ends. `program` names this program in the lines and answers.
OsInstanceStart os_instance_start(const char *program);

// From now on other starts hear that this one is closing, and wait for it
// to end instead of ending themselves. Any thread.
void os_instance_closing();
// Undoes the word of a close that did not happen (a relaunch that could not
// start), so later starts are again told that this one runs.
void os_instance_closing_withdrawn();

// The requests to come to the front other starts made since the last call.
u32 os_instance_requests();

// The name of the data folder's socket in the abstract namespace (without its
// leading zero byte): made from the folder's device and inode, so every path
// to the folder (a link, a bind mount) meets the same one. Its length; 0 when
// the folder cannot be looked at.
u32 os_instance_socket_name(const char *folder, char *out, u32 size);

constexpr u64 OS_INSTANCE_ANSWER_WAIT_MS = 2000;   // for a holder's answer
constexpr u64 OS_INSTANCE_CLOSING_WAIT_MS = 10000; // for a closing holder to end
