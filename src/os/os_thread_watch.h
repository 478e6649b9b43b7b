// What a thread of this process is doing, as the watchdog asks it once a
// wait has gone on long enough to look suspect: whether it waits to run
// (the machine is starved), and whether it sleeps on a peer outside the
// program (the window system). Both read /proc, so nothing here belongs in
// a path that runs at idle.
#pragma once
#include "lib/base.h"

// Marks `fd` as a connection to a peer outside the program, one whose
// stalls are not the program's (an X server that is stopped, swapping or
// far away); removed again before it is closed. At most a few at once.
void os_outside_descriptor_add(i32 fd);
void os_outside_descriptor_remove(i32 fd);

// The kernel's account of thread `thread_id` of this process: processor time
// it used and time it spent runnable in a run queue without a processor,
// both in ns since it started. False where the kernel keeps no such account
// (or the thread has ended).
b32 os_thread_sched_ns(u32 thread_id, u64 *ran_ns, u64 *queued_ns);

// What thread `thread_id` waits for now, from one look at its state.
enum OsThreadWait : u32 {
    // Asleep on something of the program's own, stopped by a tracer or a
    // signal ("t", "T": a stopped thread waits on nobody), or gone.
    OS_THREAD_WAITS_ON_PROGRAM = 0,
    // Runnable ("R"): running, or in a run queue for a processor. The kernel
    // adds a wait to the account above only once it ends, so a thread
    // starved outright shows only here.
    OS_THREAD_WAITS_FOR_PROCESSOR = 1,
    // Asleep in a system call that waits on a descriptor marked with
    // os_outside_descriptor_add (a poll for the server's reply, a write the
    // server does not take), asleep in a call into a file system (a path
    // looked up, a file read, written or flushed: a FUSE or network file
    // system sleeps interruptibly), or held by the kernel in an
    // uninterruptible wait (a disk, a page swapped out).
    OS_THREAD_WAITS_OUTSIDE = 2,
};
OsThreadWait os_thread_wait(u32 thread_id);

// How many /proc files the looks above have read since the start, all
// threads together: what a look costs, for the tests and benchmarks.
u64 os_thread_watch_files_read();
