// One running copy per data folder. The guard is a lock on a folder the
// program makes for it inside the data folder ("hub.guard", private to its
// user and checked at every start), held for the process's life: only this
// user can open it, nothing done to the files beside it undoes it, and the
// kernel drops it at any exit. A socket beside it only carries messages: a
// start that finds the guard held asks the holder who it is
// ("<program> <pid> running|closing|restarting"); a running holder takes the
// question as a request to come to the front and answers a second line once
// its window has come forward ("raised"), or "closing" when a close came
// first. The start that holds the guard runs; a start that waits says so in
// a line on standard error, one kept out says why it ends in one line, and
// neither writes anything else.
#pragma once
#include "lib/base.h"

enum OsInstanceStart : u32 {
    OS_INSTANCE_RUN, // this process holds the guard (or none can be had: logged, it runs)
    OS_INSTANCE_END, // another holds it and raised its window (or the guard can never come free to this
                     // process): the line is said, the start ends with 0
};
// Takes the data root's guard, once per process, before anything is written
// to the user's folders. Only a holder that raised its window keeps this
// start out. A holder that is closing, gives no answer that can be believed,
// or does not raise its window in OS_INSTANCE_HOLDER_WAIT_MS (it is said not
// to respond) is waited for however long it takes, with a line on standard
// error: the start runs the moment the guard is free, however that holder
// ended, so a hub runs afterwards. A holder restarting to update hands its
// guard to the updated copy, which this start waits to raise.
// `program` names this program in the lines and answers.
OsInstanceStart os_instance_start(const char *program);

// From now on other starts hear that this one is closing, and wait for it
// to end instead of ending themselves. Any thread, and a signal handler.
void os_instance_closing();
// Whether a close has been announced (by os_instance_closing).
bool os_instance_is_closing();
// This process is about to replace itself with the updated program
// (os_process_relaunch): other starts hear "restarting" and leave the guard
// alone, and the guard and the socket stay open across the replacement, so
// the updated copy holds them from its first instruction.
void os_instance_restarting();
// The replacement did not happen: later starts are again told that this one
// runs, and nothing of the guard is left to a program started later.
void os_instance_restart_withdrawn();
// The environment entry that tells the updated copy which descriptors it was
// handed and from whom ("NAME=guard socket pid device inode": this process,
// which the replacement keeps, and the guard folder); null when nothing is
// being handed over. The updated copy takes only a handover naming itself.
const char *os_instance_handover_entry();
// The handover cannot be told to the updated copy: it takes the guard as any
// start does.
void os_instance_handover_cancel();

// The requests to come to the front other starts made since the last call;
// each waits for its answer until os_instance_requests_answer, which comes
// once the window is seen in front.
u32 os_instance_requests_take();
// Answers the requests taken: "raised", or "closing" once a close has been
// announced.
void os_instance_requests_answer();

// The name of the data folder's socket in the abstract namespace (without its
// leading zero byte): made from the folder's device and inode, so every path
// to the folder (a link, a bind mount) meets the same one. Its length; 0 when
// the folder cannot be looked at.
u32 os_instance_socket_name(const char *folder, char *out, u32 size);

constexpr u64 OS_INSTANCE_ANSWER_WAIT_MS = 2000;  // for a holder's first answer
constexpr u64 OS_INSTANCE_HOLDER_WAIT_MS = 15000; // for a holder to raise its window
