// What the install job's two files share: its steps up to the hash
// (engine_store_install.cpp) and the unpacking and finishes
// (engine_store_unpack.cpp).
#pragma once

#include <atomic>

#include "engine/store/engine_store_internal.h"

enum : u64 {
    STORE_PACK_LIMIT = 4294967295ull,
    STORE_DISK_SLACK = 268435456ull,
    STORE_HASH_SLICE = 8388608ull,
    STORE_EXTRACT_SLICE = 4194304ull,
    STORE_STALE_US = 86400000000ull,
    STORE_STALL_MS = 60000ull,
    STORE_WORKER_HASH_PIECE = 1048576ull, // a cancel is seen within one piece
    STORE_FOLLOW_PIECE = 4194304ull,      // read from the download as it grows
};

// ---- the worker ----
// Hashing, extracting and deleting an old tree run on a thread of their own;
// a poll only starts the work, looks at its progress and moves the job on
// once it has ended. The record is shared by the job and the thread and
// freed by whichever lets go last, so an old tree's deletion, which needs
// nothing of the job, can outlive a cancelled job.
struct StoreWorker {
    OsThread *thread;
    StoreInstallJob *job; // null for work that needs nothing of the job
    void (*run)(StoreWorker *w);
    std::atomic<u32> cancel;
    std::atomic<u32> done;
    std::atomic<u32> refs;
    std::atomic<u64> progress;
    std::atomic<u32> mapped; // the pack's mapping is ready to read from
    b32 ok;
    b32 inline_run; // no thread: the work runs in the poll that started it
    b32 matched;    // the hash is the expected one
    b32 opened;     // and the pack was opened
    char path[4096];
};

// Starts `run` for the job's current step. Without a thread the work runs
// in the poll that started it, so the job still ends, if less smoothly.
StoreWorker *store_worker_start(StoreInstallJob *job, void (*run)(StoreWorker *), bool needs_job,
                                const char *path = "");
// The job's worker once its work has ended, else null.
StoreWorker *store_worker_finished(StoreInstallJob *job);
void store_worker_forget(StoreInstallJob *job);
bool store_worker_cancelled(StoreWorker *w);

// What an ended step's work found, kept once its worker is let go.
struct StoreWorkResult {
    b32 matched, opened; // the hash's
    char path[sizeof StoreWorker::path];
};
// One poll of a step whose work runs on the worker: the poll that finds no
// worker starts `run`, and the job fails when it cannot. While a worker is
// there its progress goes into `progress` (when given). Once the work has
// ended, `result` (when given) takes what it found, the worker is let go and
// the job fails unless the work went well. True only in the poll that sees it
// end well.
bool store_work_poll(StoreInstallJob *job, void (*run)(StoreWorker *), u32 *progress, StoreWorkResult *result);
// Ends the job at `step` (done or failed).
void store_job_end(StoreInstallJob *job, u32 step);
// Opens the job's current pack for extraction.
bool store_open_pack(StoreInstallJob *job);
// A write of the install failed for the disk's own reason (an OsWriteFault):
// it becomes the job's error, so the user is sent to the disk rather than
// the network. Nothing when the fault is none or an error is recorded.
void store_note_disk_fault(StoreInstallJob *job, u32 fault);
