// The session log file's share of each line. Once the session file is
// started, a line is only copied, under the log lock, into a pending buffer
// of fixed size; a thread of its own ("log-writer") writes the pending bytes
// to the file, in order, without the lock. A data folder that takes 20 s a
// call (a FUSE or network home) then holds that thread alone: no thread
// that logs ever waits on the disk, only on the lock for a copy. Lines that
// find the buffer full are left out of the file (the console and the tail
// still have them) and counted, and a line says how many once there is room.
// Without the thread (before the session file starts, in a forked child,
// after log_set_session_file) a line is written straight to the file.
#include <stdlib.h>

#include <atomic>

#include "lib/log.h"
#include "lib/log_internal.h"
#include "os/os.h"
#include "os/os_console.h"
#include "os/os_files.h"
#include "os/os_sync.h"

static struct {
    char pending[LOG_PENDING_SIZE];
    // Bytes ever put into `pending` (under the log lock) and ever written
    // out (by the writer): what lies between is pending.
    std::atomic<u64> put;
    std::atomic<u64> taken;
    // The session file; lines go through the writer while `through_writer`
    // (both under the log lock).
    int fd = -1;
    bool through_writer;
    // Lines left out of the file since the buffer last had room.
    u32 lost;
    // The file the writer writes to.
    std::atomic<int> writer_fd{-1};
    OsThread *thread;
    OsSemaphore *wake;
    std::atomic<u32> running;
    std::atomic<u32> writer_thread_id;
    std::atomic<u32> asleep;
    // Bumped after every write; threads waiting for the file to catch up
    // sleep on it while `flushers` is not 0.
    std::atomic<u32> progress;
    std::atomic<u32> flushers;
    // The tail copied out for a session file's start.
    char tail[LOG_TAIL_SIZE];
} g_writer;

enum : u32 {
    LOG_EXIT_FLUSH_MS = 3000,
    LOG_RETARGET_FLUSH_MS = 3000,
    LOG_WRITER_START_WAIT_MS = 1000,
};

// ---- the writer thread ----

static bool writer__has_pending() { return g_writer.put.load() != g_writer.taken.load(); }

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

static void writer__write_some() {
    u64 taken = g_writer.taken.load(std::memory_order_relaxed);
    u64 put = g_writer.put.load(std::memory_order_acquire);
    u32 at = (u32)(taken % LOG_PENDING_SIZE);
    u32 n = (u32)min_u64(put - taken, LOG_PENDING_SIZE - at);
    int fd = g_writer.writer_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        os_files_gate_fd(fd);
        os_console_write(fd, g_writer.pending + at, n);
    }
    g_writer.taken.store(taken + n, std::memory_order_release);
    g_writer.progress.fetch_add(1);
    if (g_writer.flushers.load()) os_wake_address((volatile u32 *)&g_writer.progress);
}

static void writer__main(void *) {
    g_writer.writer_thread_id.store(os_thread_id());
    for (;;) {
        if (writer__has_pending()) writer__write_some();
        else writer__sleep();
    }
}

// Only the forking thread lives on in a child: there is no writer there,
// and what the parent had pending is the parent's to write.
static void writer__forget_in_child() {
    g_writer.running.store(0);
    g_writer.through_writer = false;
    g_writer.taken.store(g_writer.put.load());
    g_writer.lost = 0;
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

static u32 pending__room() {
    return LOG_PENDING_SIZE - (u32)(g_writer.put.load(std::memory_order_relaxed) - g_writer.taken.load());
}

static void pending__copy(const char *bytes, u32 n) {
    u64 put = g_writer.put.load(std::memory_order_relaxed);
    u32 at = (u32)(put % LOG_PENDING_SIZE);
    u32 first = min_u32(n, LOG_PENDING_SIZE - at);
    memcpy(g_writer.pending + at, bytes, first);
    memcpy(g_writer.pending, bytes + first, n - first);
    g_writer.put.store(put + n);
}

static void pending__wake_writer() {
    if (g_writer.asleep.exchange(0)) os_semaphore_post(g_writer.wake);
}

// The line that stands for those left out, when it fits with the next one.
static bool pending__say_lost(u32 next_len) {
    char text[160], line[256];
    u32 text_len = format_buf(text, sizeof text,
                              "% log lines were not written to the session log: the disk did not take them in time",
                              g_writer.lost);
    u32 n = log_line_compose(line, sizeof line, log_tenths_now(), LOG_WARN, __FILE__, __LINE__, text, text_len, nullptr,
                             nullptr);
    if (pending__room() < n + next_len) return false;
    pending__copy(line, n);
    g_writer.lost = 0;
    return true;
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
    bool room = (g_writer.lost == 0 || pending__say_lost(n)) && pending__room() >= n;
    if (room) pending__copy(line, n);
    else g_writer.lost++;
    pending__wake_writer();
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
    if (!g_writer.through_writer) os_console_write(fd, g_writer.tail, n);
    else if (pending__room() >= n) pending__copy(g_writer.tail, n);
    else g_writer.lost++;
}

void log_start_session_file(int fd) {
    // A writer at work on another file finishes with it first; what it has
    // not written by then goes to the new one.
    if (g_writer.running.load()) log_session_flush_within(LOG_RETARGET_FLUSH_MS);
    os_log_lock();
    g_writer.fd = fd;
    g_writer.through_writer = fd >= 0 && writer__start();
    if (g_writer.through_writer) g_writer.writer_fd.store(fd, std::memory_order_release);
    if (fd >= 0) session__put_tail(fd);
    if (g_writer.through_writer) pending__wake_writer();
    os_log_unlock();
}

// ---- waiting for the file to catch up ----

bool log_session_flush_within(u32 ms) {
    u64 target = g_writer.put.load();
    if (!g_writer.running.load() || g_writer.taken.load() >= target) return true;
    if (os_thread_id() == g_writer.writer_thread_id.load()) return false;
    u64 until = os_now_ns() + (u64)ms * 1000000ull;
    g_writer.flushers.fetch_add(1);
    bool done = false;
    for (;;) {
        u32 seen = g_writer.progress.load();
        done = g_writer.taken.load() >= target;
        u64 now = os_now_ns();
        if (done || now >= until) break;
        os_wait_address((volatile u32 *)&g_writer.progress, seen, (until - now) / 1000 + 1);
    }
    g_writer.flushers.fetch_sub(1);
    return done;
}

void log_session_flush_at_exit() {
    if (log_session_flush_within(LOG_EXIT_FLUSH_MS)) return;
    u64 left = g_writer.put.load() - g_writer.taken.load();
    LOG_WARN("lib", "the session log misses its last % bytes: the disk did not take them within % s", left,
             (u32)LOG_EXIT_FLUSH_MS / 1000);
}
