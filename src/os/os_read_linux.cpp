#include "os/os_read.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_ring_internal.h"
#include "os/os_sync.h"

enum ReadBackend : u32 { READ_BACKEND_RING = 1, READ_BACKEND_THREADS = 2 };

// The completion queue holds twice the entries: more than the object pool
// has jobs, so completions never overflow it.
enum { OS_READ_RING_ENTRIES = 1024, OS_READ_RING_ENTRIES_SMALL = 256 };
enum { OS_READ_DRAIN_BATCH = 64, OS_READER_THREADS = 4 };
// Whole-file ring reads of small files take their buffer from a cache of
// freed buffers, one list per size in pages: mapping fresh pages for each
// file (and unmapping them after the copy) costs more than reading a small
// file. The cache holds at most OS_READ_CACHE_BYTES.
enum { OS_READ_SMALL_PAGES = 16 };
constexpr u64 OS_READ_CACHE_BYTES = 16ull << 20;
struct OsReadFreeBuffer {
    OsReadFreeBuffer *next;
};
constexpr u64 OS_READ_MAX_SIZE = 0xFFFFFFFFull;
// Tags the user data of a cancel request (jobs are 16-byte aligned).
constexpr u64 OS_READ_CANCEL_TAG = 1;

struct OsReadJob {
    std::atomic<u32> state;
    u8 *buffer; // the job's own buffer; null for a ranged read
    u32 size;
    u8 *target; // where bytes land: `buffer`, or the caller's for a ranged read
    u64 offset;
    i32 fd;
    i32 status; // the last completion's result: bytes, or -errno
    Allocator allocator;
    b32 has_allocator; // buffer from `allocator`, else OS memory
    b32 ranged;
    u32 transferred;
    b32 thread_pool; // started by os_start_read_file_v2
    u32 backend;
    std::atomic<u32> cancelled;
    std::atomic<u32> cancel_done;
    OsReadJob *next; // reader-thread queue
};

static struct {
    struct io_uring ring;
    bool ring_ready;
    bool initialized;
    std::atomic<bool> use_ring;
    pthread_mutex_t submit_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<u32> drain_flag;

    pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queue_cond = PTHREAD_COND_INITIALIZER;
    OsReadJob *queue_head;
    OsReadJob *queue_tail;
    u32 readers;

    pthread_mutex_t small_lock = PTHREAD_MUTEX_INITIALIZER;
    OsReadFreeBuffer *small_free[OS_READ_SMALL_PAGES + 1]; // by size in pages
    u64 small_cached_bytes;

    std::atomic<void (*)(const char *, void *)> after_size;
    void *after_size_user;
    std::atomic<void (*)(void *)> reader_gate;
    void *reader_gate_user;
} g_read;

static bool os__env_flag(const char *name) {
    const char *v = getenv(name);
    return v && v[0] && !(v[0] == '0' && v[1] == 0);
}

// A forked child shares the parent's ring memory and has none of its reader
// threads: its reads go to fresh reader threads and leave the ring alone.
static void os__read_after_fork_in_child() {
    g_read.ring_ready = false;
    g_read.use_ring.store(false);
    g_read.drain_flag.store(0);
    pthread_mutex_init(&g_read.submit_lock, nullptr);
    pthread_mutex_init(&g_read.queue_lock, nullptr);
    pthread_mutex_init(&g_read.small_lock, nullptr);
    pthread_cond_init(&g_read.queue_cond, nullptr);
    g_read.queue_head = nullptr;
    g_read.queue_tail = nullptr;
    g_read.readers = 0;
}

void os_read_init() {
    if (g_read.initialized) return;
    g_read.initialized = true;
    pthread_atfork(nullptr, nullptr, os__read_after_fork_in_child);
    if (os__env_flag("JX_NO_IO_URING")) {
        LOG_INFO("os", "os_init: io_uring switched off by JX_NO_IO_URING; file reads use reader threads");
        return;
    }
    int rc = io_uring_queue_init(OS_READ_RING_ENTRIES, &g_read.ring, 0);
    if (rc == -ENOMEM) rc = io_uring_queue_init(OS_READ_RING_ENTRIES_SMALL, &g_read.ring, 0);
    if (rc < 0) {
        LOG_INFO("os", "os_init: io_uring unavailable (error %); file reads use reader threads", -rc);
        return;
    }
    g_read.ring_ready = true;
    g_read.use_ring.store(true);
}

bool os_read_ring_ready() { return g_read.ring_ready; }

bool os_read_test_use_ring(bool use) {
    g_read.use_ring.store(use && g_read.ring_ready);
    return g_read.use_ring.load();
}

void os_read_test_after_size(void (*hook)(const char *path, void *user), void *user) {
    g_read.after_size_user = user;
    g_read.after_size.store(hook);
}

void os_read_test_reader_gate(void (*gate)(void *user), void *user) {
    g_read.reader_gate_user = user;
    g_read.reader_gate.store(gate);
}

static void os__after_size(const char *path) {
    void (*hook)(const char *, void *) = g_read.after_size.load();
    if (hook) hook(path, g_read.after_size_user);
}

// ---- opening ----

enum OpenResult { OPEN_OK, OPEN_FAILED, OPEN_NO_SIZE };

// Something other than a file stands at the name (another program put it
// there): every reader fails as for a missing file, and the log names it.
static void os__warn_not_a_file(const char *path, int err) {
    if (err != EISDIR && err != ENODEV && err != ENOENT && err != ELOOP) return;
    char reason[128];
    if (os_file_readable(path, reason, sizeof reason) != OS_FILE_UNREADABLE) return;
    LOG_WARN("os", "% cannot be read: %", path, (const char *)reason);
}

// Opens a regular file for reading. A FIFO or device would block or never
// end, and a folder is no file: they fail like a missing path.
static OpenResult os__open_regular(const char *path, int *fd_out, u64 *size_out) {
    *fd_out = -1;
    if (!path) return OPEN_FAILED;
    // Blocking again once open: io_uring answers EAGAIN rather than waiting
    // for the disk on a descriptor marked non-blocking.
    int fd = os_file_open_read(path);
    if (fd < 0) {
        os__warn_not_a_file(path, errno);
        return OPEN_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return OPEN_NO_SIZE;
    }
    *fd_out = fd;
    *size_out = (u64)st.st_size;
    return OPEN_OK;
}

static void os__close_job_file(OsReadJob *job) {
    if (job->fd >= 0) close(job->fd);
    job->fd = -1;
}

// Pages of a buffer the cache can hold, or 0 for one it cannot.
static u64 os__small_pages(u64 size) {
    u64 page = os_page_size();
    u64 pages = (size + page - 1) / page;
    return size && pages <= OS_READ_SMALL_PAGES ? pages : 0;
}

// A buffer of OS memory for `size` bytes, from the cache when one fits.
static u8 *os__job_buffer_alloc(u64 size) {
    u64 pages = os__small_pages(size);
    if (!pages) return (u8 *)os_mem_alloc(size);
    pthread_mutex_lock(&g_read.small_lock);
    OsReadFreeBuffer *b = g_read.small_free[pages];
    if (b) {
        g_read.small_free[pages] = b->next;
        g_read.small_cached_bytes -= pages * os_page_size();
    }
    pthread_mutex_unlock(&g_read.small_lock);
    return (u8 *)(b ? (void *)b : os_mem_alloc(pages * os_page_size()));
}

static void os__job_buffer_free(u8 *buffer, u64 size) {
    u64 pages = os__small_pages(size);
    if (!pages) {
        os_mem_free(buffer, size);
        return;
    }
    u64 bytes = pages * os_page_size();
    pthread_mutex_lock(&g_read.small_lock);
    bool kept = g_read.small_cached_bytes + bytes <= OS_READ_CACHE_BYTES;
    if (kept) {
        OsReadFreeBuffer *b = (OsReadFreeBuffer *)buffer;
        b->next = g_read.small_free[pages];
        g_read.small_free[pages] = b;
        g_read.small_cached_bytes += bytes;
    }
    pthread_mutex_unlock(&g_read.small_lock);
    if (!kept) os_mem_free(buffer, bytes);
}

static void os__free_job_buffer(OsReadJob *job) {
    if (job->buffer) {
        if (job->has_allocator) {
            if (job->allocator.free) job->allocator.free(job->allocator.context, job->buffer);
        } else {
            os__job_buffer_free(job->buffer, job->size);
        }
    }
    job->buffer = nullptr;
    job->target = nullptr;
    job->size = 0;
}

static void os__finish(OsReadJob *job, u32 state) { job->state.exchange(state); }

static OsReadJob *os__job_new() {
    OsObject *o = os_object_alloc(OS_OBJECT_FILE_READ);
    if (!o) return nullptr;
    OsReadJob *job = os_object_body<OsReadJob>(o);
    job->fd = -1;
    job->state.store(OS_READ_IN_FLIGHT);
    return job;
}

static void os__job_fail(OsReadJob *job) {
    os__close_job_file(job);
    os__free_job_buffer(job);
    os__finish(job, OS_READ_FAILED);
}

static void os__job_end(OsReadJob *job) { os_object_free(os_object_of(job)); }

// ---- whole-file read on the calling thread ----

// Reads up to `size` bytes from `offset`; returns the count (short at end of
// file or on an error), stopping early once `cancelled` is set.
static u64 os__pread_all(int fd, u8 *dest, u64 size, u64 offset, const std::atomic<u32> *cancelled, bool *eof) {
    u64 done = 0;
    *eof = false;
    while (done < size) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) break;
        u64 want = min_u64(size - done, os_files_io_chunk());
        ssize_t n = pread(fd, dest + done, want, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *eof = n == 0;
            break;
        }
        done += (u64)n;
    }
    return done;
}

OsFileData os_read_file(const char *path, Allocator a) { return os_read_file_limited(path, OS_READ_MAX_SIZE, a, nullptr); }

OsFileData os_read_state_file(const char *path, const char *what, Allocator a, b32 *oversized) {
    u64 refused = 0;
    OsFileData file = os_read_file_limited(path, OS_STATE_FILE_MAX, a, &refused);
    if (oversized) *oversized = refused != 0;
    if (refused) {
        LOG_WARN("os", "os_read_state_file: % is % bytes: too large for % (the limit is 16 MiB) — not read", path,
                 refused, what);
    }
    return file;
}

OsFileData os_read_file_limited(const char *path, u64 max_size, Allocator a, u64 *refused_size) {
    OsFileData out = {};
    if (refused_size) *refused_size = 0;
    int fd;
    u64 size = 0;
    OpenResult opened = os__open_regular(path, &fd, &size);
    if (opened == OPEN_NO_SIZE) LOG_ERROR("os", "Failed to get file size: %", path);
    if (opened != OPEN_OK) return out;
    if (size > OS_READ_MAX_SIZE) {
        LOG_ERROR("os", "os_read_file: file exceeds u32 buffer (% bytes): %", size, path);
        close(fd);
        return out;
    }
    // Measured on the open file, so a file that grows after a check cannot
    // slip past the limit.
    if (size > max_size) {
        if (refused_size) *refused_size = size;
        close(fd);
        return out;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    os__after_size(path);
    // Not zeroed: every byte is read, or the read fails.
    u8 *data = (u8 *)alloc_bytes(a, size, 16, 0);
    if (!data) {
        LOG_ERROR("os", "Failed to allocate memory for file: %", path);
        close(fd);
        return out;
    }
    bool eof;
    u64 got = os__pread_all(fd, data, size, 0, nullptr, &eof);
    close(fd);
    // A file that shrank since its size was taken must not pass as whole.
    if (got != size) {
        LOG_ERROR("os", "Failed to read file completely: %", path);
        return out;
    }
    out = {(u32)size, data, 1};
    return out;
}

// ---- reader threads ----

// Reads what is still missing (all of it, unless a ring read handed the job
// over part way).
static void os__read_blocking(OsReadJob *job) {
    bool eof = false;
    u32 from = job->transferred;
    u64 got = os__pread_all(job->fd, job->target + from, job->size - from, job->offset + from, &job->cancelled, &eof);
    os__close_job_file(job);
    job->transferred = from + (u32)got;
    bool done = job->transferred == job->size || (job->ranged && eof);
    // Nothing touches the job after this exchange but the wake: the owner
    // may release it at once.
    os__finish(job, done ? OS_READ_DONE : OS_READ_FAILED);
    os_wake_address((volatile u32 *)&job->state);
}

static void *os__reader_main(void *) {
    os_thread_prepare_current();
    pthread_setname_np(pthread_self(), "File Reader");
    for (;;) {
        pthread_mutex_lock(&g_read.queue_lock);
        while (!g_read.queue_head) pthread_cond_wait(&g_read.queue_cond, &g_read.queue_lock);
        OsReadJob *job = g_read.queue_head;
        g_read.queue_head = job->next;
        if (!g_read.queue_head) g_read.queue_tail = nullptr;
        job->next = nullptr;
        pthread_mutex_unlock(&g_read.queue_lock);
        void (*gate)(void *) = g_read.reader_gate.load();
        if (gate) gate(g_read.reader_gate_user);
        os__read_blocking(job);
    }
    return nullptr;
}

// Starts the reader threads on first use (under the queue lock).
static bool os__readers_start() {
    while (g_read.readers < OS_READER_THREADS) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int rc = pthread_create(&thread, &attr, os__reader_main, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) break;
        g_read.readers++;
    }
    return g_read.readers > 0;
}

static bool os__readers_submit(OsReadJob *job) {
    pthread_mutex_lock(&g_read.queue_lock);
    bool ok = os__readers_start();
    if (ok) {
        job->next = nullptr;
        if (g_read.queue_tail) g_read.queue_tail->next = job;
        else g_read.queue_head = job;
        g_read.queue_tail = job;
        pthread_cond_signal(&g_read.queue_cond);
    }
    pthread_mutex_unlock(&g_read.queue_lock);
    return ok;
}

// Takes a job no reader has picked up yet out of the queue.
static bool os__readers_unqueue(OsReadJob *job) {
    pthread_mutex_lock(&g_read.queue_lock);
    bool found = false;
    OsReadJob *prev = nullptr;
    for (OsReadJob *it = g_read.queue_head; it; prev = it, it = it->next) {
        if (it != job) continue;
        if (prev) prev->next = it->next;
        else g_read.queue_head = it->next;
        if (g_read.queue_tail == it) g_read.queue_tail = prev;
        it->next = nullptr;
        found = true;
        break;
    }
    pthread_mutex_unlock(&g_read.queue_lock);
    return found;
}

// Runs the job on a reader thread, or here when none can be had.
static void os__readers_run(OsReadJob *job) {
    job->backend = READ_BACKEND_THREADS;
    if (!os__readers_submit(job)) os__read_blocking(job);
}

// ---- the ring ----

// Submits the entry `fill` prepares. On a failed submission the entry
// becomes a no-op, so nothing can complete for it later.
template <typename F> static bool os__ring_submit(F fill) {
    if (!g_read.ring_ready) return false;
    pthread_mutex_lock(&g_read.submit_lock);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&g_read.ring);
    bool ok = false;
    if (sqe) {
        fill(sqe);
        int rc;
        do {
            rc = io_uring_submit(&g_read.ring);
        } while (rc == -EINTR || rc == -EAGAIN);
        ok = rc >= 1;
        if (!ok) {
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data(sqe, nullptr);
        }
    }
    pthread_mutex_unlock(&g_read.submit_lock);
    return ok;
}

// Queues the next piece of the job's read.
static bool os__ring_submit_read(OsReadJob *job) {
    return os__ring_submit([job](struct io_uring_sqe *sqe) {
        u32 want = min_u32(job->size - job->transferred, os_files_io_chunk());
        io_uring_prep_read(sqe, job->fd, job->target + job->transferred, want, job->offset + job->transferred);
        io_uring_sqe_set_data(sqe, job);
        ring_handoff_release(job);
    });
}

static bool os__ring_submit_cancel(OsReadJob *job) {
    return os__ring_submit([job](struct io_uring_sqe *sqe) {
        io_uring_prep_cancel64(sqe, (u64)(uintptr_t)job, 0);
        io_uring_sqe_set_data64(sqe, (u64)(uintptr_t)job | OS_READ_CANCEL_TAG);
    });
}

// A ring read that failed (or could not go on) is finished by a reader
// thread. The ring fails a read whose submitting thread ended before the read
// did (with EFAULT or ECANCELED), and any thread may start a read and leave;
// a real failure fails again there. The job keeps its ring backend, so a
// release still cancels and drains as for any ring read.
static void os__ring_hand_over(OsReadJob *job) {
    if (!os__readers_submit(job)) os__read_blocking(job);
}

// One completion of a job's read: more to read, or the job's final state.
static void os__ring_complete(OsReadJob *job, i32 res) {
    job->status = res;
    bool cancelled = job->cancelled.load() != 0;
    if (res < 0 && cancelled) {
        os__finish(job, OS_READ_FAILED);
        return;
    }
    if (res == -EINTR || res == -EAGAIN) {
        if (!os__ring_submit_read(job)) os__ring_hand_over(job);
        return;
    }
    if (res < 0) {
        os__ring_hand_over(job);
        return;
    }
    job->transferred += (u32)res;
    // A long read arrives in pieces (at most 0x7ffff000 bytes each).
    if (res > 0 && job->transferred < job->size && !cancelled) {
        if (!os__ring_submit_read(job)) os__ring_hand_over(job);
        return;
    }
    // End of file before the size: a range ends there; a whole file shrank.
    bool done = job->transferred == job->size || job->ranged;
    os__finish(job, done ? OS_READ_DONE : OS_READ_FAILED);
}

// Takes every completion waiting in the ring, in batches. Only one thread
// drains at a time; a thread that finds another draining goes on.
static void os__ring_drain() {
    // A forked child shares the ring's memory with its parent: taking a
    // completion there would steal it from the parent.
    if (!g_read.ring_ready) return;
    u32 expected = 0;
    if (!g_read.drain_flag.compare_exchange_strong(expected, 1)) return;
    for (;;) {
        struct io_uring_cqe *cqes[OS_READ_DRAIN_BATCH];
        u64 data[OS_READ_DRAIN_BATCH];
        i32 results[OS_READ_DRAIN_BATCH];
        u32 n = io_uring_peek_batch_cqe(&g_read.ring, cqes, OS_READ_DRAIN_BATCH);
        for (u32 i = 0; i < n; i++) {
            data[i] = io_uring_cqe_get_data64(cqes[i]);
            results[i] = cqes[i]->res;
        }
        io_uring_cq_advance(&g_read.ring, n);
        for (u32 i = 0; i < n; i++) {
            if (data[i] == 0) continue;
            if (data[i] & OS_READ_CANCEL_TAG) {
                ((OsReadJob *)(uintptr_t)(data[i] & ~OS_READ_CANCEL_TAG))->cancel_done.store(1);
            } else {
                OsReadJob *job = (OsReadJob *)(uintptr_t)data[i];
                ring_handoff_acquire(job);
                os__ring_complete(job, results[i]);
            }
        }
        if (n < OS_READ_DRAIN_BATCH) break;
    }
    g_read.drain_flag.exchange(0);
}

static void os__ring_start(OsReadJob *job) {
    if (!g_read.use_ring.load()) {
        os__readers_run(job);
        return;
    }
    job->backend = READ_BACKEND_RING;
    if (!os__ring_submit_read(job)) os__readers_run(job);
}

// Stops a ring read in flight and waits until its last completion (and the
// cancel request's) has been taken, whoever drains it.
static void os__ring_stop(OsReadJob *job) {
    // In a forked child the read belongs to the parent, whose memory it
    // fills; the child's copy of the job just ends.
    if (!g_read.ring_ready) {
        os__finish(job, OS_READ_FAILED);
        return;
    }
    job->cancelled.store(1);
    if (!os__ring_submit_cancel(job)) job->cancel_done.store(1);
    for (;;) {
        os__ring_drain();
        if (job->state.load() != OS_READ_IN_FLIGHT && job->cancel_done.load()) return;
        os_sleep_precise(50);
    }
}

// ---- starting reads ----

// Opens the file of a whole-file job and learns its size; on failure the
// job ends in state 3 (an over-size file with a line naming `who`).
static bool os__open_whole(OsReadJob *job, const char *path, const char *who, u64 *size) {
    if (os__open_regular(path, &job->fd, size) != OPEN_OK) {
        os__job_fail(job);
        return false;
    }
    if (*size > OS_READ_MAX_SIZE) {
        LOG_ERROR("os", "%: file exceeds u32 buffer (% bytes): %", who, *size, path);
        os__job_fail(job);
        return false;
    }
    os__after_size(path);
    return true;
}

OsReadJob *os_start_read_file(const char *path) {
    OsReadJob *job = os__job_new();
    if (!job) return nullptr;
    u64 size = 0;
    if (!os__open_whole(job, path, "os_start_read_file", &size)) return job;
    job->buffer = os__job_buffer_alloc(size);
    if (!job->buffer) {
        os__job_fail(job);
        return job;
    }
    job->size = (u32)size;
    job->target = job->buffer;
    os__ring_start(job);
    return job;
}

OsReadJob *os_start_read_range(const char *path, u64 offset, u32 size, void *buffer) {
    if (!path || !buffer || size == 0) return nullptr;
    OsReadJob *job = os__job_new();
    if (!job) return nullptr;
    job->ranged = 1;
    job->offset = offset;
    job->size = size;
    job->target = (u8 *)buffer;
    u64 file_size = 0;
    if (os__open_regular(path, &job->fd, &file_size) != OPEN_OK) {
        os__job_fail(job);
        return job;
    }
    os__after_size(path);
    // A start at or past the end reads nothing and no read is issued: the
    // ring would take an offset of all ones as "the current position", and
    // offsets beyond the signed range are refused by the kernel.
    if (offset >= file_size) {
        os__close_job_file(job);
        os__finish(job, OS_READ_DONE);
        return job;
    }
    os__ring_start(job);
    return job;
}

OsReadJob *os_start_read_file_v2(const char *path, Allocator a) {
    OsReadJob *job = os__job_new();
    if (!job) return nullptr;
    job->thread_pool = 1;
    job->allocator = a;
    job->has_allocator = 1;
    u64 size = 0;
    if (!os__open_whole(job, path, "os_start_read_file_v2", &size)) return job;
    posix_fadvise(job->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    job->buffer = (u8 *)alloc_bytes(a, size, 16, 0);
    if (!job->buffer) {
        os__job_fail(job);
        return job;
    }
    job->size = (u32)size;
    job->target = job->buffer;
    os__readers_run(job);
    return job;
}

// ---- polling, waiting, taking ----

static bool os__is_live_job(OsReadJob *job) { return job && os_object_of(job)->kind == OS_OBJECT_FILE_READ; }

u32 os_read_poll(OsReadJob *job) {
    if (!job) return OS_READ_FAILED;
    if (job->backend == READ_BACKEND_RING) os__ring_drain();
    return job->state.load();
}

u32 os_read_wait(OsReadJob *job, u64 timeout_us) {
    if (!job) return OS_READ_FAILED;
    if (job->thread_pool) {
        u64 limit_ns = max_u64(timeout_us / 1000, 1) * 1000000;
        u64 start = os_now_ns();
        while (job->state.load() == OS_READ_IN_FLIGHT) {
            u64 elapsed = os_ns_between(os_now_ns(), start);
            if (elapsed >= limit_ns) break;
            os_wait_address((volatile u32 *)&job->state, OS_READ_IN_FLIGHT, (limit_ns - elapsed) / 1000);
        }
    } else if (job->state.load() == OS_READ_IN_FLIGHT) {
        os_sleep_precise(timeout_us);
    }
    return os_read_poll(job);
}

bool os_read_take(OsReadJob *job, OsFileData *out) {
    JX_ASSERT(out);
    if (!os__is_live_job(job) || job->state.load() != OS_READ_DONE || !job->buffer) return false;
    os__close_job_file(job);
    *out = {job->size, job->buffer, 1};
    job->buffer = nullptr;
    job->target = nullptr;
    job->size = 0;
    os__job_end(job);
    return true;
}

bool os_read_take_copy(OsReadJob *job, OsFileData *out, Allocator a) {
    JX_ASSERT(out);
    if (!os__is_live_job(job) || job->state.load() != OS_READ_DONE || !job->buffer) return false;
    os__close_job_file(job);
    out->size = job->size;
    u8 *data = (u8 *)alloc_bytes(a, job->size, 16, 1);
    if (!data) return false;
    memcpy(data, job->buffer, job->size);
    out->data = data;
    out->ok = 1;
    os__free_job_buffer(job);
    os__job_end(job);
    return true;
}

i32 os_read_transferred(OsReadJob *job) {
    if (!job || job->state.load() != OS_READ_DONE) return -1;
    return (i32)job->transferred;
}

void os_read_release(OsReadJob *job) {
    if (!os__is_live_job(job)) return;
    if (job->state.load() == OS_READ_IN_FLIGHT) {
        if (job->backend == READ_BACKEND_RING) {
            os__ring_stop(job);
        } else if (os__readers_unqueue(job)) {
            os__finish(job, OS_READ_FAILED);
        } else {
            job->cancelled.store(1);
            while (job->state.load() == OS_READ_IN_FLIGHT)
                os_wait_address((volatile u32 *)&job->state, OS_READ_IN_FLIGHT, 1000000);
        }
    }
    os__close_job_file(job);
    os__free_job_buffer(job);
    os__job_end(job);
}
