// Files: reading, writing and replacing them. The small helpers both halves
// of the Linux file layer use (the step trace, copies of names, the short-path
// check, error texts, one-file comparison); opening for reads, the readable
// check and mappings; writes, the replacing write, appends, moves and renames,
// keeping an unusable file aside, copies, deletion, times, modes and
// truncation. Paths, per-user folders, queries, folder trees and listings are
// in os_folders_linux.cpp.
#include "os/os_files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files_linux_internal.h"

// Linux moves at most this many bytes in one read or write call.
constexpr u32 OS_IO_CHUNK_MAX = 0x7ffff000u;

static struct {
    OsAppendFile append[OS_APPEND_SLOTS] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
    std::atomic<u32> io_chunk{OS_IO_CHUNK_MAX};
    std::atomic<void (*)(const char *, const char *)> trace{nullptr};
    // The test hooks on every call that names a path (os_files_gate).
    std::atomic<u32> slow_ms{0};
    char slow_prefix[512] = {};
    u32 slow_prefix_len = 0;
    std::atomic<void (*)(const char *)> watch{nullptr};
    // os_files_test_fail_writes: set while a prefix is in force.
    std::atomic<int> fail_err{0};
    char fail_prefix[512] = {};
    u32 fail_prefix_len = 0;
} g_files;

static thread_local OsWriteFault t_write_fault = OS_WRITE_FAULT_NONE;

// ---- small helpers ----

void os_files_test_set_io_chunk(u32 bytes) { g_files.io_chunk.store(bytes ? min_u32(bytes, OS_IO_CHUNK_MAX) : OS_IO_CHUNK_MAX); }
u32 os_files_io_chunk() { return g_files.io_chunk.load(std::memory_order_relaxed); }
void os_files_test_trace(void (*trace)(const char *step, const char *path)) { g_files.trace.store(trace); }

void os_files_trace(const char *step, const char *path) {
    void (*trace)(const char *, const char *) = g_files.trace.load();
    if (trace) trace(step, path);
}

void os_files_test_set_slow(const char *prefix, u32 ms) {
    if (!prefix || !ms) {
        g_files.slow_ms.store(0);
        return;
    }
    if (g_files.slow_ms.load() && cstr_equal(g_files.slow_prefix, prefix)) {
        g_files.slow_ms.store(ms);
        return;
    }
    JX_ASSERT(g_files.slow_ms.load() == 0);
    cstr_copy(g_files.slow_prefix, prefix, sizeof g_files.slow_prefix);
    g_files.slow_prefix_len = (u32)strlen(g_files.slow_prefix);
    g_files.slow_ms.store(ms);
}

void os_files_test_watch(void (*seen)(const char *path)) { g_files.watch.store(seen); }

void os_files_test_fail_writes(const char *prefix, int err) {
    g_files.fail_err.store(0);
    if (!prefix || !err) return;
    cstr_copy(g_files.fail_prefix, prefix, sizeof g_files.fail_prefix);
    g_files.fail_prefix_len = (u32)strlen(g_files.fail_prefix);
    g_files.fail_err.store(err);
}

int os_files_injected_write_error(const char *path) {
    int err = g_files.fail_err.load(std::memory_order_acquire);
    if (!err || !path || strncmp(path, g_files.fail_prefix, g_files.fail_prefix_len) != 0) return 0;
    return err;
}

static int os__injected_write_error_fd(int fd) {
    if (!g_files.fail_err.load(std::memory_order_acquire)) return 0;
    char link[32];
    format_buf(link, sizeof link, "/proc/self/fd/%", fd);
    char path[4096];
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return os_files_injected_write_error(path);
}

// A full disk and a full quota read the same to the user.
void os_files_note_failure(int err) {
    t_write_fault = err == ENOSPC || err == EDQUOT ? OS_WRITE_FAULT_NO_SPACE : OS_WRITE_FAULT_REFUSED;
}

OsWriteFault os_write_fault() { return t_write_fault; }
void os_write_fault_clear() { t_write_fault = OS_WRITE_FAULT_NONE; }

void os_files_gate(const char *path) {
    if (!path) return;
    void (*seen)(const char *) = g_files.watch.load(std::memory_order_acquire);
    if (seen) seen(path);
    u32 ms = g_files.slow_ms.load(std::memory_order_acquire);
    if (ms && strncmp(path, g_files.slow_prefix, g_files.slow_prefix_len) == 0) os_sleep_precise((u64)ms * 1000);
}

void os_files_gate_fd(int fd) {
    if (fd < 0 || (!g_files.watch.load(std::memory_order_acquire) && !g_files.slow_ms.load(std::memory_order_acquire)))
        return;
    char link[32];
    format_buf(link, sizeof link, "/proc/self/fd/%", fd);
    char path[4096];
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    os_files_gate(path);
}

u32 os_files_cstr_len(const char *s) { return s ? (u32)strlen(s) : 0; }

// Copy of `len` bytes and a terminator in `a`; null when the allocator is out.
char *os_files_dup(Allocator a, const char *bytes, u32 len) {
    char *out = (char *)alloc_bytes(a, (u64)len + 1, 16, 0);
    if (!out) return nullptr;
    memcpy(out, bytes, len);
    out[len] = 0;
    return out;
}

// Writes every byte, `chunk` at most per call, waiting while a pipe is full.
static bool os__write_fully(int fd, const void *data, u64 size) {
    if (int injected = os__injected_write_error_fd(fd)) {
        os_files_note_failure(injected);
        errno = injected;
        return false;
    }
    const u8 *p = (const u8 *)data;
    u64 done = 0;
    while (done < size) {
        u64 want = min_u64(size - done, os_files_io_chunk());
        ssize_t n = write(fd, p + done, want);
        if (n > 0) {
            done += (u64)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            // write() gives 0 only when nothing more fits.
            os_files_note_failure(n == 0 ? ENOSPC : errno);
            return false;
        }
    }
    return true;
}

// Paths the move and free-space calls accept: under 260 UTF-16 units with
// the terminator.
bool os_files_short_path(const char *path) {
    u32 len = os_files_cstr_len(path);
    return utf8_to_utf16(path, len, nullptr, 0) + 1 <= OS_SHORT_PATH_UNITS;
}

// ---- reads ----

// The system's text for an error number (the thread-safe form).
void os_files_error_text(int err, char *out, u32 size) {
    char buffer[128];
    cstr_copy(out, strerror_r(err, buffer, sizeof buffer), size);
}

// Every read of a file the user's folders hold opens it here. Opened
// non-blocking, so a FIFO cannot hold the caller waiting for a writer (nor a
// device for its driver), and kept only when it is a regular file; then
// blocking again, which is what io_uring and plain reads expect of a disk.
static int os__open_read(const char *path, bool follow_links) {
    os_files_gate(path);
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    // A device is not even opened (some act on an open); the name may change
    // between the look and the open, which the check after the open catches.
    struct stat st;
    int err = 0;
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = ENODEV;
    else if (fcntl(fd, F_SETFL, 0) != 0) err = errno;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Why os__open_read failed, in the words os_file_readable uses.
static void os__open_read_error_text(int err, bool follow_links, char *out, u32 size) {
    if (err == EISDIR) cstr_copy(out, "it is a folder", size);
    else if (err == ENODEV) cstr_copy(out, "it is not a regular file", size);
    else if (err == ELOOP && !follow_links) cstr_copy(out, "it is a link", size);
    else os_files_error_text(err, out, size);
}

i32 os_file_open_read(const char *path) { return os__open_read(path, true); }

i32 os_file_open_read_no_link(const char *path) { return os__open_read(path, false); }

OsFileReadable os_file_readable(const char *path, char *reason, u32 size) {
    os_files_gate(path);
    if (reason && size) reason[0] = 0;
    char ignored[8];
    if (!reason || !size) {
        reason = ignored;
        size = sizeof ignored;
    }
    if (!path) return OS_FILE_MISSING;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT && lstat(path, &st) == 0) {
            cstr_copy(reason, "it is a link to nothing", size);
            return OS_FILE_UNREADABLE;
        }
        if (errno == ENOENT || errno == ENOTDIR) return OS_FILE_MISSING;
        os_files_error_text(errno, reason, size);
        return OS_FILE_UNREADABLE;
    }
    if (S_ISDIR(st.st_mode)) {
        cstr_copy(reason, "it is a folder", size);
        return OS_FILE_UNREADABLE;
    }
    if (!S_ISREG(st.st_mode)) {
        cstr_copy(reason, "it is not a regular file", size);
        return OS_FILE_UNREADABLE;
    }
    int fd = os__open_read(path, true);
    if (fd < 0) {
        os__open_read_error_text(errno, true, reason, size);
        return OS_FILE_UNREADABLE;
    }
    close(fd);
    return OS_FILE_READABLE;
}

bool os_files_same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

static bool os__file_map(const char *path, bool follow_links, OsFileMap *out) {
    *out = {};
    int fd = os__open_read(path, follow_links);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        char why[128];
        os__open_read_error_text(errno, follow_links, why, sizeof why);
        LOG_ERROR("os", "os_file_map: cannot open % (%)", path ? path : "", (const char *)why);
        if (fd >= 0) close(fd);
        return false;
    }
    if (st.st_size == 0) {
        close(fd);
        return true;
    }
    void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "os_file_map: cannot map % (errno %)", path, errno);
        return false;
    }
    madvise(p, (size_t)st.st_size, MADV_SEQUENTIAL);
    *out = {(const u8 *)p, (u64)st.st_size};
    return true;
}

bool os_file_map(const char *path, OsFileMap *out) { return os__file_map(path, true, out); }

bool os_file_map_no_link(const char *path, OsFileMap *out) { return os__file_map(path, false, out); }

void os_file_unmap(OsFileMap *map) {
    if (map->data) munmap((void *)map->data, map->size);
    *map = {};
}

// ---- changes ----

// Opens a file that is about to be moved into place. Whatever stands at the
// name (a temporary a crash left, or a link planted there) goes first, and
// the file is created new: never through a link, never into another file.
static int os__create_new(const char *path, int mode) {
    os_files_gate(path);
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) os_files_note_failure(errno);
    return fd;
}

static bool os__write_file_mode(const char *path, const void *data, u64 size, int mode);
static bool os__write_file_fd(int fd, const char *path, const void *data, u64 size);

bool os_write_file(const char *path, const void *data, u64 size) { return os__write_file_mode(path, data, size, 0666); }

bool os_write_file_private(const char *path, const void *data, u64 size) {
    return os__write_file_mode(path, data, size, 0600);
}

bool os_replace_file(const char *path, const void *data, u64 size, u32 flags) {
    return os_replace_file_parts(path, &data, &size, 1, flags);
}

bool os_replace_file_parts(const char *path, const void *const *parts, const u64 *sizes, u32 count, u32 flags) {
    if (!path) return false;
    char tmp[PATH_MAX + 8];
    u64 len = strlen(path);
    if (len + 5 > sizeof tmp) {
        LOG_ERROR("os", "Error opening file for writing: %", path);
        return false;
    }
    memcpy(tmp, path, len);
    memcpy(tmp + len, ".tmp", 5);
    u64 total = 0;
    for (u32 i = 0; i < count; i++) total += sizes[i];
    // Refused before the open, so nothing is left to clean up.
    if (total > 0xFFFFFFFFull) {
        LOG_ERROR("os", "Error writing to file: %", tmp);
        return false;
    }
    int fd = os__create_new(tmp, (flags & OS_REPLACE_PRIVATE) ? 0600 : 0666);
    if (fd < 0) {
        LOG_ERROR("os", "Error opening file for writing: %", tmp);
        return false;
    }
    if (total) fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)total);
    bool ok = true;
    for (u32 i = 0; i < count && ok; i++) {
        JX_ASSERT(parts[i] || sizes[i] == 0);
        ok = os__write_fully(fd, parts[i], sizes[i]);
    }
    if (!ok) LOG_ERROR("os", "Error writing to file: %", tmp);
    ok = close(fd) == 0 && ok;
    if (ok) ok = os_move_file(tmp, path);
    if (!ok) unlink(tmp);
    return ok;
}

static bool os__write_file_mode(const char *path, const void *data, u64 size, int mode) {
    if (!path) return false;
    JX_ASSERT(data || size == 0);
    // Refused before the open, so an existing file keeps its bytes.
    if (size > 0xFFFFFFFFull) {
        LOG_ERROR("os", "Error writing to file: %", path);
        return false;
    }
    // A new file in place of the old one, never the old one cut short: a
    // link planted at the name is replaced, not written through.
    return os__write_file_fd(os__create_new(path, mode), path, data, size);
}

static bool os__write_file_fd(int fd, const char *path, const void *data, u64 size) {
    if (fd < 0) {
        LOG_ERROR("os", "Error opening file for writing: %", path);
        return false;
    }
    // Reserve the blocks in one step without moving the end of the file, so
    // a failed write does not leave a zero-filled tail.
    if (size) fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)size);
    bool ok = os__write_fully(fd, data, size);
    if (!ok) LOG_ERROR("os", "Error writing to file: %", path);
    close(fd);
    return ok;
}

bool os_write_file_new(const char *path, const void *data, u64 size) {
    if (!path) return false;
    JX_ASSERT(data || size == 0);
    if (size > 0xFFFFFFFFull) {
        LOG_ERROR("os", "Error writing to file: %", path);
        return false;
    }
    return os__write_file_fd(os__create_new(path, 0666), path, data, size);
}

OsAppendFile *os_append_open(const char *path) {
    int fd = path ? os__create_new(path, 0666) : -1;
    if (fd < 0) {
        LOG_ERROR("os", "failed to open file for appending: %", path ? path : "");
        return nullptr;
    }
    for (OsAppendFile &slot : g_files.append) {
        u32 expected = 0;
        if (slot.in_use.compare_exchange_strong(expected, 1)) {
            slot.fd = fd;
            return &slot;
        }
    }
    close(fd);
    LOG_ERROR("os", "os_append_open: all % slots in use", (u32)OS_APPEND_SLOTS);
    return nullptr;
}

bool os_append_write(OsAppendFile *f, const void *data, u64 size) {
    if (!f || !f->in_use.load() || f->fd < 0) return false;
    os_files_gate_fd(f->fd);
    return os__write_fully(f->fd, data, size);
}

void os_append_close(OsAppendFile *f) {
    if (!f || !f->in_use.load() || f->fd < 0) return;
    close(f->fd);
    f->fd = -1;
    // Free for the next open only once the descriptor is gone.
    f->in_use.exchange(0);
}

bool os_write_all(i32 fd, const void *data, u64 size) {
    if (fd < 0) return false;
    return os__write_fully(fd, data, size);
}

i32 os_file_create_write(const char *path) {
    if (!path) return -1;
    return os__create_new(path, 0644);
}

bool os_file_close(i32 fd) {
    if (fd < 0 || close(fd) == 0) return true;
    os_files_note_failure(errno);
    return false;
}

i64 os_file_read(i32 fd, void *data, u64 size) {
    u8 *out = (u8 *)data;
    u64 done = 0;
    while (done < size) {
        ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += (u64)n;
    }
    return (i64)done;
}

bool os_file_skip(i32 fd, u64 size) {
    if (size > (u64)INT64_MAX) return false;
    return lseek(fd, (off_t)size, SEEK_CUR) >= 0;
}

bool os_file_open_size(i32 fd, u64 *size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *size = (u64)st.st_size;
    return true;
}

// Flushes a file or folder to disk. Only a reported write-back error counts:
// file systems that cannot sync (or entries we cannot open) have nothing to
// flush. A link being moved is not followed: it is the link that moves.
static bool os__sync_path(const char *path, const char *step, bool follow) {
    os_files_gate(path);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return true;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    os_files_trace(step, path);
    if (rc != 0 && err == EIO) os_files_note_failure(err);
    return rc == 0 || err != EIO;
}

// The folder holding `path`, "." when it has no "/".
static char *os__parent_of(Allocator a, const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash) return os_files_dup(a, ".", 1);
    return os_files_dup(a, path, slash == path ? 1 : (u32)(slash - path));
}

bool os_move_file(const char *from, const char *to) {
    os_files_gate(to);
    os_files_gate(from);
    if (!from || !to || !os_files_short_path(from) || !os_files_short_path(to)) return false;
    // The data must be on disk before the new name points at it.
    if (!os__sync_path(from, "fsync", false)) return false;
    if (rename(from, to) != 0) {
        os_files_note_failure(errno);
        return false;
    }
    os_files_trace("rename", to);
    ScratchArena s;
    char *to_dir = os__parent_of(s.alloc(), to);
    char *from_dir = os__parent_of(s.alloc(), from);
    bool ok = os__sync_path(to_dir, "fsync-dir", true);
    if (strcmp(to_dir, from_dir) != 0) ok = os__sync_path(from_dir, "fsync-dir", true) && ok;
    return ok;
}

bool os_file_sync(const char *path) { return path && os__sync_path(path, "fsync", false); }

bool os_hard_link(const char *from, const char *to) {
    os_files_gate(to);
    os_files_gate(from);
    if (!from || !to || !os_files_short_path(from) || !os_files_short_path(to)) return false;
    if (link(from, to) != 0) return false;
    os_files_trace("link", to);
    return true;
}

bool os_rename(const char *from, const char *to) {
    os_files_gate(to);
    os_files_gate(from);
    if (!from || !to || !os_files_short_path(from) || !os_files_short_path(to)) return false;
    if (rename(from, to) != 0) return false;
    os_files_trace("rename", to);
    return true;
}

// A rename that fails instead of replacing an existing target. Where the
// file system cannot promise that, a check before a plain rename.
static bool os__rename_no_replace(const char *from, const char *to) {
    os_files_gate(to);
    os_files_gate(from);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from, to) == 0;
}

bool os_move_aside(const char *path, const char *suffix, char *aside, u32 size) {
    os_files_gate(path);
    if (aside && size) aside[0] = 0;
    if (!path || !aside || !os_files_short_path(path)) return false;
    char stamp[32];
    format_datetime(os_local_time(), "yyyyMMdd-HHmmss", stamp, sizeof stamp);
    for (u32 n = 1; n <= 100; n++) {
        u32 len = n == 1 ? format_buf(aside, size, "%%-%", path, suffix ? suffix : "", stamp)
                         : format_buf(aside, size, "%%-%-%", path, suffix ? suffix : "", stamp, n);
        if (len + 1 >= size || !os_files_short_path(aside)) {
            errno = ENAMETOOLONG;
            break;
        }
        if (os__rename_no_replace(path, aside)) {
            os_files_trace("rename", aside);
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) break;
    }
    aside[0] = 0;
    return false;
}

bool os_keep_aside(const char *path, const char *reason) {
    char aside[4096 + 64];
    if (os_move_aside(path, ".unreadable", aside, sizeof aside)) {
        LOG_WARN("os", "os_keep_aside: % cannot be used (%); kept it as %", path, reason, aside);
        return true;
    }
    char why[128];
    os_files_error_text(errno, why, sizeof why);
    LOG_ERROR("os", "os_keep_aside: % cannot be used (%) and cannot be moved aside (%); nothing is saved over it",
              path, reason, why);
    return false;
}

bool os_keep_aside_if_unreadable(const char *path) {
    char reason[128];
    return os_file_readable(path, reason, sizeof reason) != OS_FILE_UNREADABLE || os_keep_aside(path, reason);
}

void os_read_failure_reason(const char *path, char *reason, u32 size) {
    OsFileReadable r = os_file_readable(path, reason, size);
    if (r == OS_FILE_MISSING) cstr_copy(reason, "it does not exist", size);
    if (r == OS_FILE_READABLE) cstr_copy(reason, "it could not be read whole", size);
}

void os_keep_aside_after_failed_read(const char *path) {
    char reason[128];
    if (os_file_readable(path, nullptr, 0) == OS_FILE_MISSING) return;
    os_read_failure_reason(path, reason, sizeof reason);
    os_keep_aside(path, reason);
}

static bool os__copy_bytes(int src, int dst) {
    bool first = true;
    for (;;) {
        ssize_t n = copy_file_range(src, nullptr, dst, nullptr, os_files_io_chunk(), 0);
        if (n > 0) {
            first = false;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) return false;
        break;
    }
    alignas(16) u8 buffer[65536];
    for (;;) {
        ssize_t n = read(src, buffer, min_u32(sizeof buffer, os_files_io_chunk()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!os__write_fully(dst, buffer, (u64)n)) return false;
    }
}

bool os_copy_file(const char *from, const char *to) {
    os_files_gate(to);
    os_files_gate(from);
    if (!from || !to) return false;
    // Non-blocking, so a FIFO given as the source fails below instead of
    // waiting for a writer (reads of regular files ignore the flag).
    int src = open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (src < 0) return false;
    struct stat src_st, dst_st;
    // Truncating the target would destroy the source when both are one file.
    bool ok = fstat(src, &src_st) == 0 && S_ISREG(src_st.st_mode) &&
              !(stat(to, &dst_st) == 0 && os_files_same_file(src_st, dst_st));
    // Over the file itself, never through a link at its name. Truncated in
    // place (not replaced) so a program running from the target refuses the
    // copy instead of being swapped under it.
    int dst = ok ? open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, src_st.st_mode & 0777) : -1;
    ok = dst >= 0 && os__copy_bytes(src, dst);
    if (ok) {
        fchmod(dst, src_st.st_mode & 0777);
        struct timespec times[2] = {{0, UTIME_OMIT}, src_st.st_mtim};
        futimens(dst, times);
    }
    if (dst >= 0) close(dst);
    close(src);
    return ok;
}

bool os_delete_file(const char *path) {
    os_files_gate(path);
    return path && unlink(path) == 0;
}

bool os_set_file_time(const char *path, u64 unix_us) {
    os_files_gate(path);
    if (!path) return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)(unix_us / 1000000), (long)(unix_us % 1000000) * 1000}};
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool os_set_executable(const char *path) {
    os_files_gate(path);
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    return chmod(path, mode | ((mode & 0444) >> 2)) == 0;
}

bool os_file_truncate(const char *path, u64 size) {
    os_files_gate(path);
    if (!path) return false;
    int rc;
    do {
        rc = truncate(path, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}
