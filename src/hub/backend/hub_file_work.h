// The hub's file thread: what the frame needs from the data folder (a look
// at a folder, the records in it) and what the hub saves into it runs there,
// one piece of work after another in the order they were handed over, so a
// frame never waits on the disk however slowly it answers. The looks the hub
// takes on its own, periodically, run on a second thread likewise. A piece of work
// is a function and a block of bytes of its own (the question copied in,
// the answer written back); the frame polls it and reads the answer once it
// is done. The thread lives as long as the process: it is started with the
// first piece of work, sleeps while there is none and holds nothing open
// between two.
#pragma once
#include "lib/base.h"
#include "os/os_process.h"

struct HubFileWork;

// Runs on the file thread with the work's bytes.
typedef void (*HubFileWorkFn)(void *bytes);

// Hands `run` to the file thread with a block of `size` bytes holding a
// copy of `bytes` (zeroed where null). Null when no memory is to be had;
// without a thread the work runs here and is done on return.
HubFileWork *hub_file_work_start(HubFileWorkFn run, const void *bytes, u64 size);
// The same for a look the hub takes on its own, again and again (the
// engines folder, a run's address file, the crash folder): it runs on a
// thread of the looks, after the user's work handed over before it, and no
// work the user asked for ever waits behind it, however long it walks.
HubFileWork *hub_file_look_start(HubFileWorkFn run, const void *bytes, u64 size);
// Whether the work has run: its bytes are the answer from then on. Null is
// done. Any thread.
bool hub_file_work_done(const HubFileWork *w);
// The work's bytes; the frame reads them only once the work is done.
void *hub_file_work_bytes(HubFileWork *w);
// Hands a work that is done to its thread again (a look to the looks'),
// its bytes as they are: a look taken again and again costs no new block
// each time.
void hub_file_work_again(HubFileWork *w);
// Lets go of the work: one not yet run still runs (a save is never lost)
// and frees itself after. Null is ignored.
void hub_file_work_release(HubFileWork *w);
// Waits until every piece of work handed over before the call has run
// (tests); false when `timeout_ms` passed first.
bool hub_file_work_wait_all(u64 timeout_ms);
// The same for the user's work only, which the process's end must not
// lose; a look under way is not waited for.
bool hub_file_work_wait_user(u64 timeout_ms);

// Runs `run` on a thread of its own, which ends after it: work that waits
// on more than the disk (a download, an upload) and must not hold the file
// thread's queue. The work is polled, read and released as any other; the
// process's-end wait does not count it. Null when no memory or no thread is
// to be had.
HubFileWork *hub_file_work_start_apart(HubFileWorkFn run, const void *bytes, u64 size, const char *thread_name);

// ---- saves ----

// A file the hub keeps, replaced whole by the file thread (its folder made,
// an unreadable file in the way kept aside first, then the bytes through a
// temporary file and a rename). Saves run in the order they were asked for,
// so the last one asked for is what stays. Null when no memory is to be had.
HubFileWork *hub_file_save_start(const char *path, const void *bytes, u64 size);
// Once done: whether the file was written (a failure is logged with the path).
bool hub_file_save_ok(HubFileWork *save);

// ---- program starts ----

// A program's start returns once the child has read the program from its
// folder and entered its working folder, as slowly as the disk answers
// there: the file thread starts it. The description and its texts are
// copied. Null when no memory is to be had.
HubFileWork *hub_program_start(const OsProcessDesc *desc);
// Once done: the process, the caller's from then on (all zero when it did
// not start). The work is released.
OsProcess hub_program_started(HubFileWork *start);
// Gives a start up: what it starts, now or once it has run, is killed with
// its tree and closed. Null is ignored.
void hub_program_start_drop(HubFileWork *start);
