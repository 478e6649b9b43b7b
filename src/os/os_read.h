// File reads: whole files on the calling thread, and asynchronous whole-file
// and ranged reads that the caller starts, polls once per frame, waits on
// with a time limit, takes and releases. Nothing calls back into the caller.
//
// Two mechanisms stand behind one handle. "Ring" reads (os_start_read_file,
// os_start_read_range) complete through an io_uring ring that any polling
// thread drains; where the ring cannot be set up they run on the reader
// threads instead, and a ring read that fails (the ring fails reads whose
// starting thread has ended) is finished there. Reader-thread reads
// (os_start_read_file_v2) read with pread into the caller's allocator.
//
// Pairing callers keep: os_start_read_file -> os_read_take_copy;
// os_start_read_file_v2 -> os_read_take; a ranged job is never taken (read
// os_read_transferred, then release). Every job ends exactly once: by a
// successful take or by os_read_release.
#pragma once
#include "lib/memory.h"

// Result of a whole-file read (and of an HTTP body); ok 0 means the other
// fields must not be used.
// A whole-file read or an HTTP body; the data lives in the caller's Allocator.
struct OsFileData {
    u32 size;
    u8 *data;
    b32 ok;
};

enum OsReadState : u32 {
    OS_READ_IN_FLIGHT = 1,
    OS_READ_DONE = 2,
    OS_READ_FAILED = 3,
};

// An asynchronous read: an OsObject of kind 4.
struct OsReadJob;

// The whole file in one allocation of `a`. ok 0 on any failure; a missing
// file is not logged, a size of 4 GiB or more or a short read is.
OsFileData os_read_file(const char *path, Allocator a);
// As os_read_file, but a file larger than `max_size` bytes is not read at all
// (its size is taken from the open file): ok 0, its size in `refused_size`
// (0 for every other outcome). The refusal is not logged: the caller knows
// what the file is for.
OsFileData os_read_file_limited(const char *path, u64 max_size, Allocator a, u64 *refused_size);

// The largest settings, registry, manifest, receipt or project file the hub
// reads: far above any real one (they hold a few KiB), and small enough that
// reading and parsing it never holds a lane near the watchdog's limit.
enum : u64 { OS_STATE_FILE_MAX = 16ull << 20 };
// The reason a state file over the limit is refused, for logs and for the
// name of what it is kept aside as.
#define OS_STATE_FILE_TOO_LARGE "it is larger than 16 MiB"
// A state file whole into `a`, unless it is larger than OS_STATE_FILE_MAX:
// that one is not read at all, WARN names it and its size (`what` says what
// it should have been), and `oversized` is set. ok 0 for that and for every
// failure of a whole-file read.
OsFileData os_read_state_file(const char *path, const char *what, Allocator a, b32 *oversized);

// Whole file into OS-layer memory. Null only when the object pool is full;
// every other failure gives a job in state 3.
OsReadJob *os_start_read_file(const char *path);
// `size` bytes from `offset` into the caller's buffer, which must stay valid
// until the release. End of file counts as done with fewer bytes. Null for a
// null path or buffer, a size of 0 or a full pool.
OsReadJob *os_start_read_range(const char *path, u64 offset, u32 size, void *buffer);
// Whole file into `a` on a reader thread. Null only when the pool is full.
OsReadJob *os_start_read_file_v2(const char *path, Allocator a);

// 1 in flight, 2 done, 3 failed; 3 for null. Also completes other threads'
// ring reads.
u32 os_read_poll(OsReadJob *job);
// Reader-thread reads wait up to the limit (at least 1 ms) for their state to
// change; ring reads still in flight sleep the whole limit once. Returns the
// state after the wait.
u32 os_read_wait(OsReadJob *job, u64 timeout_us);
// Hands over the buffer of a done job without copying and ends the job; false
// (nothing changes) for any other state.
bool os_read_take(OsReadJob *job, OsFileData *out);
// Copies a done job's data into `a` and ends the job. When `a` fails the job
// stays (still to be released).
bool os_read_take_copy(OsReadJob *job, OsFileData *out, Allocator a);
// Bytes transferred by a done job; -1 for null or a job not done.
i32 os_read_transferred(OsReadJob *job);
// Ends the job whatever its state; returns only once nothing can write into
// its buffer any more. Anything but a live read is ignored.
void os_read_release(OsReadJob *job);

// ---- mechanism and test hooks ----

// Whether the io_uring ring was set up (JX_NO_IO_URING=1 turns it off).
bool os_read_ring_ready();
// Sends new ring reads to the ring (when ready) or to the reader threads;
// returns whether the ring is used from now on.
bool os_read_test_use_ring(bool use);
// Called by every read after it learnt the file's size, before the bytes are
// read (tests shrink the file there). Null removes it.
void os_read_test_after_size(void (*hook)(const char *path, void *user), void *user);
// Called on a reader thread before it reads a job, so tests can hold reads
// in flight. Null removes it.
void os_read_test_reader_gate(void (*gate)(void *user), void *user);
