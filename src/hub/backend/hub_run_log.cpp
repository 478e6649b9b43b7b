// A run's log, written by the hub's file thread: opened there (its folder
// made, the project's older logs pruned once it is open), the build tool's
// output handed over in the order it was read, and closed there after the
// last of it. The frame only hands bytes over: when the disk falls so far
// behind that the bytes waiting for it pass a bound, what comes after is
// dropped (never the child's pipe left full, never the frame held), and
// the log says where and how much.
#include <atomic>
#include <new>

#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Output waiting for the disk, at most: a build tool writes a few MiB at
// its loudest, the disk that cannot take that in time is one that stalls.
enum : u64 { HUB_RUN_LOG_BEHIND_MAX = JX_MIB(16) };

struct HubRunLog {
    OsAppendFile *file;        // the file thread's alone
    std::atomic<u64> behind;   // bytes handed over and not written yet
    u64 dropped;               // the frame's: dropped since the last note
    b32 warned;                // the frame's: the session log was told
    HubFileWork *open;         // the frame's: the open, until its answer is read
    char path[512];            // the file, as the frame named it
};

struct RunLogOpen {
    HubRunLog *log;
    char folder[512];
    char safe_name[256];
    u32 keep;
    b32 ok;
};

struct RunLogBytes {
    HubRunLog *log;
    u64 size;
    // the bytes follow
};

static void run_log__open_run(void *bytes) {
    RunLogOpen *o = (RunLogOpen *)bytes;
    os_directory_create(o->folder);
    o->log->file = os_append_open(o->log->path);
    o->ok = o->log->file != nullptr;
    if (o->ok) hub_projects_logs_prune_named(o->folder, o->safe_name, o->keep);
}

static void run_log__write_run(void *bytes) {
    RunLogBytes *w = (RunLogBytes *)bytes;
    if (w->log->file) os_append_write(w->log->file, w + 1, w->size);
    w->log->behind.fetch_sub(w->size, std::memory_order_relaxed);
}

static void run_log__close_run(void *bytes) {
    HubRunLog *log = *(HubRunLog **)bytes;
    os_append_close(log->file);
    log->~HubRunLog();
    os_mem_free(log, sizeof *log);
}

HubRunLog *hub_run_log_start(const char *folder, const char *path, const char *project_name, u32 keep) {
    void *memory = os_mem_alloc(sizeof(HubRunLog));
    if (!memory) return nullptr;
    HubRunLog *log = new (memory) HubRunLog();
    hub_copy(log->path, path);
    RunLogOpen o = {};
    o.log = log;
    hub_copy(o.folder, folder);
    ScratchArena scratch;
    hub_copy(o.safe_name, hub_projects_log_name(scratch.alloc(), project_name));
    o.keep = keep;
    log->open = hub_file_work_start(run_log__open_run, &o, sizeof o);
    if (!log->open) {
        log->~HubRunLog();
        os_mem_free(log, sizeof *log);
        return nullptr;
    }
    return log;
}

const char *hub_run_log_opened(HubRunLog *log) {
    if (!log || !log->open || !hub_file_work_done(log->open)) return nullptr;
    return ((RunLogOpen *)hub_file_work_bytes(log->open))->ok ? log->path : nullptr;
}

bool hub_run_log_waiting(const HubRunLog *log) { return log && log->open && !hub_file_work_done(log->open); }

static bool run_log__hand(HubRunLog *log, const void *bytes, u64 size) {
    u64 block = sizeof(RunLogBytes) + size;
    RunLogBytes *w = (RunLogBytes *)os_mem_alloc(block);
    if (!w) return false;
    w->log = log;
    w->size = size;
    memcpy(w + 1, bytes, size);
    log->behind.fetch_add(size, std::memory_order_relaxed);
    HubFileWork *work = hub_file_work_start(run_log__write_run, w, block);
    os_mem_free(w, block);
    if (!work) log->behind.fetch_sub(size, std::memory_order_relaxed);
    hub_file_work_release(work);
    return work != nullptr;
}

// The gap's note, where the dropped bytes would have been.
static void run_log__note_dropped(HubRunLog *log) {
    if (!log->dropped) return;
    char note[160];
    u32 n = format_buf(note, sizeof note, "\n[% bytes of output missing here: the disk fell behind]\n", log->dropped);
    if (run_log__hand(log, note, n)) log->dropped = 0;
}

void hub_run_log_write(HubRunLog *log, const void *bytes, u64 size) {
    if (!log || !size) return;
    if (log->behind.load(std::memory_order_relaxed) + size > HUB_RUN_LOG_BEHIND_MAX) {
        if (!log->warned)
            LOG_WARN("hub", "hub: the disk is behind the run's output; output is dropped from %", log->path);
        log->warned = 1;
        log->dropped += size;
        return;
    }
    run_log__note_dropped(log);
    if (!run_log__hand(log, bytes, size)) log->dropped += size;
}

void hub_run_log_close(HubRunLog *log) {
    if (!log) return;
    run_log__note_dropped(log);
    hub_file_work_release(log->open);
    log->open = nullptr;
    HubFileWork *close = hub_file_work_start(run_log__close_run, &log, sizeof log);
    // Without memory for the close the record stays, its file open: a
    // leak, never a file closed under a write still to come.
    if (!close) LOG_ERROR("hub", "hub: no memory to close the run log %", log->path);
    hub_file_work_release(close);
}
