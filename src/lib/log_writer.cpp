// The session log file's share of each line, and the console's when a
// console stream is a file. Once the session file is started, a line is only
// copied, under the log lock, into a pending buffer of fixed size per
// destination; a thread of its own ("log-writer") writes the pending bytes
// to their files, in order, without the lock. A data folder that takes 20 s
// a call (a FUSE or network home, where a desktop session also keeps the
// programs' standard output) then holds that thread alone: no thread that
// logs ever waits on the disk, only on the lock for a copy. Lines that find
// a buffer full are left out of that file (the tail still has them) and
// counted, and a line says how many once there is room.
// Without the thread (before the session file starts, in a forked child,
// after log_set_session_file) a line is written straight to its file.
#include <stdlib.h>

#include <atomic>

#include "lib/log.h"
#include "lib/log_internal.h"
#include "os/os.h"
#include "os/os_console.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// One destination's pending bytes.
struct LogPending {
    char bytes[LOG_PENDING_SIZE];
    // Bytes ever put (under the log lock) and ever written out (by the
    // writer): what lies between is pending.
    std::atomic<u64> put;
    std::atomic<u64> taken;
    // The file the writer writes them to.
    std::atomic<int> fd{-1};
    // Lines left out since the buffer last had room.
    u32 lost;
};

static struct {
    LogPending pending[LOG_DESTINATIONS];
    // The session file; lines go through the writer while `through_writer`
    // (both under the log lock).
    int fd = -1;
    bool through_writer;
    OsThread *thread;
    OsSemaphore *wake;
    std::atomic<u32> running;
    std::atomic<u32> writer_thread_id;
    std::atomic<u32> asleep;
    // Bumped after every write; threads waiting for the files to catch up
    // sleep on it while `flushers` is not 0.
    std::atomic<u32> progress;
    std::atomic<u32> flushers;
    // The tail copied out for a session file's start.
    char tail[LOG_TAIL_SIZE];
} g_writer;

static LogPending *session__pending() { return &g_writer.pending[LOG_TO_SESSION]; }

enum : u32 {
    LOG_EXIT_FLUSH_MS = 3000,
    LOG_RETARGET_FLUSH_MS = 3000,
    LOG_WRITER_START_WAIT_MS = 1000,
};

// ---- the writer thread ----

static bool pending__waiting(const LogPending *p) { return p->put.load() != p->taken.load(); }

static bool writer__has_pending() {
    for (const LogPending &p : g_writer.pending)
        if (pending__waiting(&p)) return true;
    return false;
}

// Sleeps until a line is put. The flag is set before the last look, and a
// line is put before its flag is read, so one of the two always sees the
// other: no line is left waiting on a sleeping writer.
static void writer__sleep() {
    g_writer.asleep.store(1);
    if (writer__has_pending()) {
        g_writer.asleep.store(0);
        return;
    }
    os_semaphore_wait(g_writer.wake);
}

static void writer__write_some(LogPending *p) {
    u64 taken = p->taken.load(std::memory_order_relaxed);
    u64 put = p->put.load(std::memory_order_acquire);
    u32 at = (u32)(taken % LOG_PENDING_SIZE);
    u32 n = (u32)min_u64(put - taken, LOG_PENDING_SIZE - at);
    int fd = p->fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        os_files_gate_fd(fd);
        os_console_write(fd, p->bytes + at, n);
    }
    p->taken.store(taken + n, std::memory_order_release);
    g_writer.progress.fetch_add(1);
    if (g_writer.flushers.load()) os_wake_address((volatile u32 *)&g_writer.progress);
}

static void writer__main(void *) {
    g_writer.writer_thread_id.store(os_thread_id());
    for (;;) {
        bool wrote = false;
        for (LogPending &p : g_writer.pending) {
            if (!pending__waiting(&p)) continue;
            writer__write_some(&p);
            wrote = true;
        }
        if (!wrote) writer__sleep();
    }
}

// Only the forking thread lives on in a child: there is no writer there,
// and what the parent had pending is the parent's to write.
static void writer__forget_in_child() {
    g_writer.running.store(0);
    g_writer.through_writer = false;
    for (LogPending &p : g_writer.pending) {
        p.taken.store(p.put.load());
        p.lost = 0;
    }
    // Its lock may have been held by the writer at the fork.
    g_writer.wake = nullptr;
}

static bool writer__start() {
    if (g_writer.running.load()) return true;
    if (!g_writer.wake) g_writer.wake = os_semaphore_create(0);
    if (!g_writer.wake) return false;
    g_writer.thread = os_thread_start(writer__main, nullptr);
    if (!g_writer.thread) return false;
    os_thread_set_name(g_writer.thread, "log-writer");
    os_thread_release(g_writer.thread);
    // A fork made while the new thread is still starting would copy its
    // start half done, the allocator's locks it holds among it (so under the
    // sanitizers): the child's first allocation would wait for good. The
    // start is over once the writer runs; it is waited for, briefly.
    for (u32 i = 0; i < LOG_WRITER_START_WAIT_MS && !g_writer.writer_thread_id.load(); i++) os_sleep_precise(1000);
    g_writer.running.store(1);
    static bool hooked = false;
    if (!hooked) {
        os_on_fork_child(writer__forget_in_child);
        atexit(log_session_flush_at_exit);
        hooked = true;
    }
    return true;
}

// ---- putting lines ----

static u32 pending__room(const LogPending *p) {
    return LOG_PENDING_SIZE - (u32)(p->put.load(std::memory_order_relaxed) - p->taken.load());
}

static void pending__copy(LogPending *p, const char *bytes, u32 n) {
    u64 put = p->put.load(std::memory_order_relaxed);
    u32 at = (u32)(put % LOG_PENDING_SIZE);
    u32 first = min_u32(n, LOG_PENDING_SIZE - at);
    memcpy(p->bytes + at, bytes, first);
    memcpy(p->bytes, bytes + first, n - first);
    p->put.store(put + n);
}

static void pending__wake_writer() {
    if (g_writer.asleep.exchange(0)) os_semaphore_post(g_writer.wake);
}

// The line that stands for those left out, when it fits with the next one.
static bool pending__say_lost(LogPending *p, const char *where, u32 next_len) {
    char text[160], line[256];
    u32 text_len = format_buf(text, sizeof text,
                              "% log lines were not written to the %: the disk did not take them in time", p->lost,
                              where);
    u32 n = log_line_compose(line, sizeof line, log_tenths_now(), LOG_WARN, __FILE__, __LINE__, text, text_len, nullptr,
                             nullptr);
    if (pending__room(p) < n + next_len) return false;
    pending__copy(p, line, n);
    p->lost = 0;
    return true;
}

static void pending__put(LogPending *p, const char *where, const char *line, u32 n) {
    bool room = (p->lost == 0 || pending__say_lost(p, where, n)) && pending__room(p) >= n;
    if (room) pending__copy(p, line, n);
    else p->lost++;
    pending__wake_writer();
}

void log_session_put(const char *line, u32 n, bool locked) {
    if (g_writer.fd < 0) return;
    // Without the lock another line may be half put: this one goes out by
    // itself (it is the last before a stop, whose crash path ends the
    // process in time whatever the disk does).
    if (!g_writer.through_writer || !locked) {
        os_console_write(g_writer.fd, line, n);
        return;
    }
    pending__put(session__pending(), "session log", line, n);
}

bool log_console_put(u32 destination, int fd, const char *line, u32 n, bool locked) {
    JX_ASSERT(destination != LOG_TO_SESSION && destination < LOG_DESTINATIONS);
    if (!g_writer.through_writer || !locked) return false;
    LogPending *p = &g_writer.pending[destination];
    // A stream pointed elsewhere takes its new file once the old one has
    // been written: only lines put from now on are for it.
    if (p->fd.load(std::memory_order_relaxed) != fd) {
        if (pending__waiting(p)) return false;
        p->fd.store(fd, std::memory_order_release);
    }
    pending__put(p, "console", line, n);
    return true;
}

// ---- the session file ----

void log_set_session_file(int fd) {
    os_log_lock();
    g_writer.fd = fd;
    g_writer.through_writer = false;
    os_log_unlock();
}

// What was logged before the file started goes first; a writer just started
// always has room for it (the tail is far smaller than the pending buffer).
static void session__put_tail(int fd) {
    u32 n = log_tail_copy(g_writer.tail, sizeof g_writer.tail);
    LogPending *p = session__pending();
    if (!g_writer.through_writer) os_console_write(fd, g_writer.tail, n);
    else if (pending__room(p) >= n) pending__copy(p, g_writer.tail, n);
    else p->lost++;
}

void log_start_session_file(int fd) {
    // A writer at work on another file finishes with it first; what it has
    // not written by then goes to the new one.
    if (g_writer.running.load()) log_session_flush_within(LOG_RETARGET_FLUSH_MS);
    os_log_lock();
    g_writer.fd = fd;
    g_writer.through_writer = fd >= 0 && writer__start();
    if (g_writer.through_writer) session__pending()->fd.store(fd, std::memory_order_release);
    if (fd >= 0) session__put_tail(fd);
    if (g_writer.through_writer) pending__wake_writer();
    os_log_unlock();
}

// ---- waiting for the file to catch up ----

static bool flush__reached(const u64 target[LOG_DESTINATIONS]) {
    for (u32 i = 0; i < LOG_DESTINATIONS; i++)
        if (g_writer.pending[i].taken.load() < target[i]) return false;
    return true;
}

static u64 flush__left(const u64 target[LOG_DESTINATIONS], u32 destination) {
    u64 taken = g_writer.pending[destination].taken.load();
    return taken < target[destination] ? target[destination] - taken : 0;
}

static void flush__target(u64 target[LOG_DESTINATIONS]) {
    for (u32 i = 0; i < LOG_DESTINATIONS; i++) target[i] = g_writer.pending[i].put.load();
}

bool log_session_flush_within(u32 ms) {
    u64 target[LOG_DESTINATIONS];
    flush__target(target);
    if (!g_writer.running.load() || flush__reached(target)) return true;
    if (os_thread_id() == g_writer.writer_thread_id.load()) return false;
    u64 until = os_now_ns() + (u64)ms * 1000000ull;
    g_writer.flushers.fetch_add(1);
    bool done = false;
    for (;;) {
        u32 seen = g_writer.progress.load();
        done = flush__reached(target);
        u64 now = os_now_ns();
        if (done || now >= until) break;
        os_wait_address((volatile u32 *)&g_writer.progress, seen, (until - now) / 1000 + 1);
    }
    g_writer.flushers.fetch_sub(1);
    return done;
}

void log_session_flush_at_exit() {
    u64 target[LOG_DESTINATIONS];
    flush__target(target);
    if (log_session_flush_within(LOG_EXIT_FLUSH_MS)) return;
    // A console file that took nothing would not take this line either.
    u64 left = flush__left(target, LOG_TO_SESSION);
    if (!left) return;
    LOG_WARN("lib", "the session log misses its last % bytes: the disk did not take them within % s", left,
             (u32)LOG_EXIT_FLUSH_MS / 1000);
}
