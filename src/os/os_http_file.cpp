// A download's file side: every file call a download makes (the leftover
// part file's delete, the part file's creation, each piece's write, the
// close, the flushed move into place, the discard) runs on a thread made for
// that download alone, so a disk that answers late holds only its own
// download. The network worker hands the body over through a bounded queue
// and stops taking bytes from the socket while the queue is full; the file
// thread hands it back once there is room again. Nobody holds a lock across a
// file call: the download lock guards only the queue's counts and the asks.
//   the test hook (a disk made slow)
//   the file calls
//   the file thread
//   what the worker and the caller ask of it
#include <atomic>
#include <new>

#include "lib/string_builder.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http_internal.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"

// The worker is handed back the socket once the queue is down to this.
enum : u32 { HTTP_FILE_RESUME_AT = HTTP_FILE_QUEUE_SIZE / 2 };

enum HttpFileClaim : u32 {
    HTTP_FILE_OPEN = 0,
    HTTP_FILE_FINISHING = 1, // the file thread ends it: moved into place or failed
    HTTP_FILE_STOPPED = 2,   // cancelled, timed out or released: the part file goes
};

enum HttpFileFinish : i32 { HTTP_FILE_GOING_ON = 0, HTTP_FILE_SUCCEEDED = 1, HTTP_FILE_FAILED = 2 };

struct HttpDownloadFile {
    // Under the request's download lock.
    u64 queued;  // body bytes handed over in all
    u64 written; // body bytes written in all
    b32 create_asked;
    i32 finish_asked; // HttpFileFinish
    i32 finish_error; // the HttpError a failed finish reports
    b32 discard_asked;
    b32 worker_waiting; // the worker left bytes behind for want of room
    b32 sleeping;       // the file thread waits for an ask
    u32 wake;           // bumped with every ask; the file thread sleeps on it
    std::atomic<u32> claim;
    NetOp room_op; // hands the worker its socket back
    // HTTP_FILE_QUEUE_SIZE bytes; the file thread lets go of it as it ends
    // (under the lock: null from then on), so its pages are never given
    // back on a caller's thread.
    u8 *queue;
};

static u64 http__file_record_size() { return align_up(sizeof(HttpDownloadFile), os_page_size()); }

static void http__file_queue_free(HttpRequest *r, HttpDownloadFile *f) {
    os_lock_lock(&r->download_lock);
    u8 *queue = f->queue;
    f->queue = nullptr;
    os_lock_unlock(&r->download_lock);
    if (queue) os_mem_free(queue, HTTP_FILE_QUEUE_SIZE);
}

// ---- the test hook (a disk made slow) ----

static struct {
    std::atomic<u64> delay_ms;
    std::atomic<u32> changes;
} g_http_file_test;

void os_http_test_set_file_delay_ms(u64 ms) {
    g_http_file_test.delay_ms.store(ms);
    g_http_file_test.changes.fetch_add(1);
    os_wake_address((volatile u32 *)&g_http_file_test.changes);
}

static void http__file_test_delay() {
    if (!g_http_file_test.delay_ms.load()) return;
    u64 start = os_now_ns();
    for (;;) {
        u32 seen = g_http_file_test.changes.load();
        f64 ms = (f64)g_http_file_test.delay_ms.load();
        f64 waited = os_ns_to_ms(os_ns_between(os_now_ns(), start));
        if (waited >= ms) return;
        f64 left_us = (ms - waited) * 1000.0;
        os_wait_address((volatile u32 *)&g_http_file_test.changes, seen, left_us < 1e6 ? (u64)left_us + 1 : 1000000);
    }
}

// ---- the file calls (each waits out the test hook first) ----
// Each marks itself under way on the request while it runs, so a caller's
// stall rule tells a download waiting on its own disk from a stalled one.

static void http__file_call_begin(HttpRequest *r) {
    r->disk_call_since.store(max_u64(os_now_ns(), 1));
    http__file_test_delay();
}

static void http__file_call_end(HttpRequest *r) { r->disk_call_since.store(0); }

// The part file is moved over the target at the end, and moves keep the
// 260-unit path limit: a path the move would refuse is refused here already.
static i32 http__file_create(HttpRequest *r) {
    http__file_call_begin(r);
    const char *path = r->part_path;
    i32 fd = -1;
    if (utf8_to_utf16(path, (u32)strlen(path), nullptr, 0) + 1 <= OS_SHORT_PATH_UNITS) fd = os_file_create_write(path);
    http__file_call_end(r);
    return fd;
}

static bool http__file_write(HttpRequest *r, i32 fd, const u8 *bytes, u32 size) {
    http__file_call_begin(r);
    bool ok = os_write_all(fd, bytes, size);
    http__file_call_end(r);
    return ok;
}

static bool http__file_close(HttpRequest *r, i32 fd) {
    http__file_call_begin(r);
    bool ok = os_file_close(fd);
    http__file_call_end(r);
    return ok;
}

// Replace existing, write through: the data and both folders are flushed.
static bool http__file_replace(HttpRequest *r) {
    http__file_call_begin(r);
    bool ok = os_move_file(r->part_path, r->target_path);
    http__file_call_end(r);
    return ok;
}

static void http__file_delete(HttpRequest *r) {
    http__file_call_begin(r);
    os_delete_file(r->part_path);
    http__file_call_end(r);
}

// ---- the file thread ----

enum HttpFileStep : u32 { HTTP_FILE_WAIT, HTTP_FILE_DISCARD, HTTP_FILE_CREATE, HTTP_FILE_WRITE, HTTP_FILE_FINISH };

struct HttpFileWork {
    u32 step;
    u32 offset; // a write's place in the queue
    u32 size;
    i32 error;  // a discard's failure to report, 0 when someone else reported one
};

// Under the download lock: what to do next. A discard goes before the bytes
// still queued, which nobody wants any more.
static HttpFileWork http__file_next(HttpDownloadFile *f, b32 created) {
    if (f->discard_asked) return {HTTP_FILE_DISCARD, 0, 0, 0};
    if (f->finish_asked == HTTP_FILE_FAILED) return {HTTP_FILE_DISCARD, 0, 0, f->finish_error};
    if (f->create_asked && !created) return {HTTP_FILE_CREATE, 0, 0, 0};
    if (f->written < f->queued) {
        u32 offset = (u32)(f->written % HTTP_FILE_QUEUE_SIZE);
        u64 size = min_u64(f->queued - f->written, HTTP_FILE_QUEUE_SIZE - offset);
        return {HTTP_FILE_WRITE, offset, (u32)min_u64(size, HTTP_WRITE_PIECE), 0};
    }
    if (f->finish_asked == HTTP_FILE_SUCCEEDED) return {HTTP_FILE_FINISH, 0, 0, 0};
    return {HTTP_FILE_WAIT, 0, 0, 0};
}

static HttpFileWork http__file_wait_for_work(HttpRequest *r, HttpDownloadFile *f, b32 created) {
    for (;;) {
        os_lock_lock(&r->download_lock);
        HttpFileWork w = http__file_next(f, created);
        u32 seen = f->wake;
        f->sleeping = w.step == HTTP_FILE_WAIT;
        os_lock_unlock(&r->download_lock);
        if (w.step != HTTP_FILE_WAIT) return w;
        os_wait_address(&f->wake, seen, 1000000);
    }
}

// Marks a piece written; hands the worker its socket back once the queue
// has room again.
static void http__file_wrote(HttpRequest *r, HttpDownloadFile *f, u32 size) {
    r->body_handled.fetch_add(size);
    os_lock_lock(&r->download_lock);
    f->written += size;
    bool resume = f->worker_waiting && f->queued - f->written <= HTTP_FILE_RESUME_AT;
    if (resume) f->worker_waiting = 0;
    os_lock_unlock(&r->download_lock);
    if (resume) net_post_nop(&r->conn, &f->room_op);
}

// How the file work ended, told to the request only once the file thread
// has let go of everything but the request itself.
struct HttpFileOutcome {
    b32 done;
    i32 error; // 0: nothing to tell (a stop told it already)
};

// The file could not be written: why is kept for the caller before the
// request reads failed. A refusal with no error number (a part path a move
// cannot take) is the file side's all the same.
static void http__file_fault(HttpRequest *r) {
    u32 fault = os_write_fault();
    r->file_fault.store(fault ? fault : (u32)OS_WRITE_FAULT_REFUSED);
}

// Closes the file and moves it into place (a 2xx answer) or deletes the
// part path (any other). False, with nothing done, when a stop came first.
static b32 http__file_finish(HttpRequest *r, HttpDownloadFile *f, i32 fd, HttpFileOutcome *out) {
    u32 open = HTTP_FILE_OPEN;
    if (!f->claim.compare_exchange_strong(open, HTTP_FILE_FINISHING)) return 0;
    bool ok = true;
    if (fd >= 0) ok = http__file_close(r, fd);
    if (ok && r->is_2xx) ok = http__file_replace(r);
    if (!ok) http__file_fault(r);
    if (!ok || !r->is_2xx) http__file_delete(r);
    *out = ok ? HttpFileOutcome{1, 0} : HttpFileOutcome{0, HTTP_ERROR_TRANSFER};
    return 1;
}

static HttpFileOutcome http__file_discard(HttpRequest *r, i32 fd, i32 error) {
    if (fd >= 0) http__file_close(r, fd);
    http__file_delete(r);
    return {0, error};
}

// Runs the asks in order until the file work ends.
static HttpFileOutcome http__file_work(HttpRequest *r, HttpDownloadFile *f) {
    http__file_delete(r); // one an earlier run left behind
    i32 fd = -1;
    b32 created = 0;
    for (;;) {
        HttpFileWork w = http__file_wait_for_work(r, f, created);
        HttpFileOutcome out = {};
        switch (w.step) {
        case HTTP_FILE_CREATE:
            created = 1;
            fd = http__file_create(r);
            if (fd < 0) {
                http__file_fault(r);
                return http__file_discard(r, fd, HTTP_ERROR_TRANSFER);
            }
            break;
        case HTTP_FILE_WRITE:
            if (!http__file_write(r, fd, f->queue + w.offset, w.size)) {
                http__file_fault(r);
                return http__file_discard(r, fd, HTTP_ERROR_TRANSFER);
            }
            http__file_wrote(r, f, w.size);
            break;
        case HTTP_FILE_FINISH:
            if (http__file_finish(r, f, fd, &out)) return out;
            return http__file_discard(r, fd, 0);
        default:
            return http__file_discard(r, fd, w.error);
        }
    }
}

// Holds a reference on the request's connection until its file work ends,
// so the request lives at least as long. The queue goes back first, then the
// outcome is told (a done request may be parked and its file side freed at
// once), and the reference goes last of all.
static void http__file_thread(void *arg) {
    HttpRequest *r = (HttpRequest *)arg;
    HttpDownloadFile *f = r->file_side;
    HttpFileOutcome out = http__file_work(r, f);
    http__file_queue_free(r, f);
    if (out.done) http_mark_done(r, nullptr, 0);
    else if (out.error) http_fail(r, out.error);
    net_connection_release(&r->conn);
}

// ---- what the worker and the caller ask of it ----

// Under the download lock: marks an ask; true when the file thread sleeps
// and must be woken (after the lock is let go).
static bool http__file_ask_locked(HttpDownloadFile *f) {
    f->wake++;
    bool sleeping = f->sleeping;
    f->sleeping = 0;
    return sleeping;
}

static void http__file_wake(HttpDownloadFile *f, bool wake) {
    if (wake) os_wake_address(&f->wake);
}

b32 http_download_file_start(HttpRequest *r) {
    JX_ASSERT(!r->file_side);
    void *record = os_mem_alloc(http__file_record_size());
    u8 *queue = record ? (u8 *)os_mem_alloc(HTTP_FILE_QUEUE_SIZE) : nullptr;
    if (!queue) {
        if (record) os_mem_free(record, http__file_record_size());
        return 0;
    }
    HttpDownloadFile *f = new (record) HttpDownloadFile();
    f->queue = queue;
    r->file_side = f;
    net_connection_retain(&r->conn);
    OsThread *t = os_thread_start(http__file_thread, r);
    if (!t) {
        net_connection_release(&r->conn);
        http_download_file_free(r);
        return 0;
    }
    os_thread_set_name(t, "http-file");
    os_thread_release(t);
    return 1;
}

void http_download_file_free(HttpRequest *r) {
    HttpDownloadFile *f = r->file_side;
    if (!f) return;
    if (f->queue) os_mem_free(f->queue, HTTP_FILE_QUEUE_SIZE); // no thread ever took it
    r->file_side = nullptr;
    f->~HttpDownloadFile();
    os_mem_free(f, http__file_record_size());
}

void http_download_create(HttpRequest *r) {
    HttpDownloadFile *f = r->file_side;
    os_lock_lock(&r->download_lock);
    f->create_asked = 1;
    bool wake = http__file_ask_locked(f);
    os_lock_unlock(&r->download_lock);
    http__file_wake(f, wake);
}

u32 http_download_take(HttpRequest *r, const u8 *bytes, u32 size) {
    HttpDownloadFile *f = r->file_side;
    os_lock_lock(&r->download_lock);
    if (!f->queue) {
        // The file work ended (failed or stopped): the bytes go nowhere.
        os_lock_unlock(&r->download_lock);
        return size;
    }
    u64 room = HTTP_FILE_QUEUE_SIZE - (f->queued - f->written);
    u32 taken = (u32)min_u64(size, room);
    u32 offset = (u32)(f->queued % HTTP_FILE_QUEUE_SIZE);
    u32 first = min_u32(taken, HTTP_FILE_QUEUE_SIZE - offset);
    memcpy(f->queue + offset, bytes, first);
    memcpy(f->queue, bytes + first, taken - first);
    f->queued += taken;
    if (taken < size) f->worker_waiting = 1;
    bool wake = taken && http__file_ask_locked(f);
    os_lock_unlock(&r->download_lock);
    http__file_wake(f, wake);
    return taken;
}

void http_download_finish(HttpRequest *r, b32 success, i32 error) {
    HttpDownloadFile *f = r->file_side;
    bool wake = false;
    os_lock_lock(&r->download_lock);
    if (f->finish_asked == HTTP_FILE_GOING_ON) {
        f->finish_asked = success ? HTTP_FILE_SUCCEEDED : HTTP_FILE_FAILED;
        f->finish_error = error ? error : HTTP_ERROR_TRANSFER;
        wake = http__file_ask_locked(f);
    }
    os_lock_unlock(&r->download_lock);
    http__file_wake(f, wake);
}

b32 http_download_stop(HttpRequest *r) {
    HttpDownloadFile *f = r->file_side;
    if (!f) return 1;
    u32 open = HTTP_FILE_OPEN;
    if (!f->claim.compare_exchange_strong(open, HTTP_FILE_STOPPED) && open == HTTP_FILE_FINISHING) return 0;
    os_lock_lock(&r->download_lock);
    f->discard_asked = 1;
    bool wake = http__file_ask_locked(f);
    os_lock_unlock(&r->download_lock);
    http__file_wake(f, wake);
    return 1;
}
