#include "os/os_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"

// Linux moves at most this many bytes in one read or write call.
constexpr u32 OS_IO_CHUNK_MAX = 0x7ffff000u;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): what the folder lookup reports
// when nothing names the folder.
constexpr u64 OS_KNOWN_DIR_NOT_FOUND = 0x80070002ull;

static struct {
    OsAppendFile append[OS_APPEND_SLOTS] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
    std::atomic<u32> io_chunk{OS_IO_CHUNK_MAX};
    std::atomic<void (*)(const char *, const char *)> trace{nullptr};
} g_files;

// ---- small helpers ----

void os_files_test_set_io_chunk(u32 bytes) { g_files.io_chunk.store(bytes ? min_u32(bytes, OS_IO_CHUNK_MAX) : OS_IO_CHUNK_MAX); }
u32 os_files_io_chunk() { return g_files.io_chunk.load(std::memory_order_relaxed); }
void os_files_test_trace(void (*trace)(const char *step, const char *path)) { g_files.trace.store(trace); }

static void os__trace(const char *step, const char *path) {
    void (*trace)(const char *, const char *) = g_files.trace.load();
    if (trace) trace(step, path);
}

static u32 os__cstr_len(const char *s) { return s ? (u32)strlen(s) : 0; }

// Copy of `len` bytes and a terminator in `a`; null when the allocator is out.
static char *os__dup(Allocator a, const char *bytes, u32 len) {
    char *out = (char *)alloc_bytes(a, (u64)len + 1, 16, 0);
    if (!out) return nullptr;
    memcpy(out, bytes, len);
    out[len] = 0;
    return out;
}

// "<folder>/<name>" in `a`.
static char *os__join(Allocator a, const char *folder, const char *name) {
    u32 fl = os__cstr_len(folder), nl = os__cstr_len(name);
    char *out = (char *)alloc_bytes(a, (u64)fl + nl + 2, 16, 0);
    if (!out) return nullptr;
    memcpy(out, folder, fl);
    out[fl] = '/';
    memcpy(out + fl + 1, name, nl);
    out[fl + 1 + nl] = 0;
    return out;
}

// Writes every byte, `chunk` at most per call, waiting while a pipe is full.
static bool os__write_fully(int fd, const void *data, u64 size) {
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
            return false;
        }
    }
    return true;
}

static u32 os__attributes_from_mode(mode_t mode) {
    if (S_ISLNK(mode)) return OS_FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(mode)) return OS_FILE_ATTRIBUTE_DIRECTORY;
    return (mode & S_IWUSR) ? OS_FILE_ATTRIBUTE_NORMAL : OS_FILE_ATTRIBUTE_READONLY;
}

static u64 os__file_time(const struct timespec &t) {
    i64 units = (i64)t.tv_sec * 10000000 + t.tv_nsec / 100 + (i64)OS_FILE_TIME_UNIX_EPOCH;
    return units > 0 ? (u64)units : 0;
}

static bool os__is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Paths the move and free-space calls accept: under 260 UTF-16 units with
// the terminator.
static bool os__short_path(const char *path) {
    u32 len = os__cstr_len(path);
    return utf8_to_utf16(path, len, nullptr, 0) + 1 <= OS_SHORT_PATH_UNITS;
}

// ---- wide paths ----

static bool os__valid_utf8(const char *s, u32 len) {
    for (u32 pos = 0; pos < len;) {
        u32 cp;
        u32 n = utf8_decode(s, len, pos, &cp);
        if (cp == 0xFFFFFFFFu || n == 0) return false;
        pos += n;
    }
    return true;
}

static u16 *os__to_wide(const char *s, u32 len, Allocator a, u32 *units_out) {
    u32 units = utf8_to_utf16(s, len, nullptr, 0);
    u16 *wide = alloc_array<u16>(a, (u64)units + 1);
    if (!wide) return nullptr;
    utf8_to_utf16(s, len, wide, units + 1);
    wide[units] = 0;
    for (u32 i = 0; i < units; i++)
        if (wide[i] == '/') wide[i] = '\\';
    *units_out = units;
    return wide;
}

// Collapses "\\", "\.\" and "\..\" in an absolute "\"-separated path in place;
// returns the new length.
static u32 os__normalize_wide(u16 *p, u32 len) {
    u32 out = 0;
    for (u32 i = 0; i < len;) {
        while (i < len && p[i] == '\\') i++;
        u32 start = i;
        while (i < len && p[i] != '\\') i++;
        u32 n = i - start;
        if (n == 0 || (n == 1 && p[start] == '.')) continue;
        if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
            while (out > 0 && p[out - 1] != '\\') out--;
            if (out > 0) out--;
            continue;
        }
        p[out++] = '\\';
        memmove(p + out, p + start, n * sizeof(u16));
        out += n;
    }
    if (out == 0) p[out++] = '\\';
    p[out] = 0;
    return out;
}

u16 *os_wide_path(const char *path, Allocator a) {
    if (!path) return nullptr;
    u32 len = os__cstr_len(path);
    // An empty path has no full form.
    if (len == 0 || !os__valid_utf8(path, len)) return nullptr;
    u32 units = 0;
    u16 *wide = os__to_wide(path, len, a, &units);
    if (!wide) return nullptr;

    ScratchArena s(&a);
    u32 full_len = 0;
    u16 *full = nullptr;
    if (len > 0 && path[0] == '/') {
        full = alloc_array<u16>(s.alloc(), (u64)units + 2);
        memcpy(full, wide, units * sizeof(u16));
        full_len = units;
    } else {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return nullptr;
        u32 cwd_units = 0;
        u16 *base = os__to_wide(cwd, os__cstr_len(cwd), s.alloc(), &cwd_units);
        full = alloc_array<u16>(s.alloc(), (u64)cwd_units + units + 3);
        memcpy(full, base, cwd_units * sizeof(u16));
        full[cwd_units] = '\\';
        memcpy(full + cwd_units + 1, wide, units * sizeof(u16));
        full_len = cwd_units + 1 + units;
    }
    full_len = os__normalize_wide(full, full_len);
    if (full_len + 1 < OS_WIDE_PATH_LONG_FROM) return wide;

    u16 *long_form = alloc_array<u16>(a, (u64)full_len + 5);
    if (!long_form) return nullptr;
    const u16 prefix[4] = {'\\', '\\', '?', '\\'};
    memcpy(long_form, prefix, sizeof prefix);
    memcpy(long_form + 4, full, full_len * sizeof(u16));
    long_form[full_len + 4] = 0;
    return long_form;
}

// ---- environment, executable and per-user folders ----

static const char *os__env_value(const char *name) {
    const char *v = name ? getenv(name) : nullptr;
    return v && v[0] ? v : nullptr;
}

u32 os_env_get(const char *name, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    const char *v = os__env_value(name);
    if (!v) return 0;
    u32 len = os__cstr_len(v);
    if ((u64)len + 1 > size) return 0;
    memcpy(out, v, len + 1);
    return len;
}

u32 os_env_path(char *out, u32 size) { return os_env_get("PATH", out, size); }

u32 os_exe_path(char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n <= 0 || (u64)n >= size) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return (u32)n;
}

String os_exe_base_name(String exe_path) {
    u32 start = 0;
    for (u32 i = 0; i < exe_path.len; i++)
        if (exe_path.value[i] == '/') start = i + 1;
    u32 end = exe_path.len;
    for (u32 i = start; i < exe_path.len; i++)
        if (exe_path.value[i] == '.') end = i;
    return String{exe_path.value + start, end - start};
}

enum KnownDirResult { KNOWN_DIR_OK, KNOWN_DIR_UNKNOWN, KNOWN_DIR_TOO_LONG };

// `head` followed by `tail` with its terminator into `out`.
static KnownDirResult os__compose(const char *head, const char *tail, char *out, u32 size, u32 *len) {
    if (!head) return KNOWN_DIR_UNKNOWN;
    u64 hl = os__cstr_len(head), tl = os__cstr_len(tail);
    if (hl + tl + 1 > size) return KNOWN_DIR_TOO_LONG;
    memcpy(out, head, hl);
    memcpy(out + hl, tail, tl + 1);
    *len = (u32)(hl + tl);
    return KNOWN_DIR_OK;
}

// Local AppData: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
static KnownDirResult os__local_appdata(char *out, u32 size, u32 *len) {
    if (const char *v = os__env_value("LOCALAPPDATA")) return os__compose(v, "", out, size, len);
    if (const char *v = os__env_value("XDG_DATA_HOME")) return os__compose(v, "", out, size, len);
    return os__compose(os__env_value("HOME"), "/.local/share", out, size, len);
}

static KnownDirResult os__known_dir(u32 id, char *out, u32 size, u32 *len) {
    if (id == 1) {
        if (const char *v = os__env_value("XDG_DESKTOP_DIR")) return os__compose(v, "", out, size, len);
        return os__compose(os__env_value("HOME"), "/Desktop", out, size, len);
    }
    if (id == 2) return os__local_appdata(out, size, len);
    if (const char *v = os__env_value("XDG_DATA_HOME")) return os__compose(v, "/applications", out, size, len);
    return os__compose(os__env_value("HOME"), "/.local/share/applications", out, size, len);
}

u32 os_known_dir(u32 id, char *out, u32 size) {
    u32 len = 0;
    KnownDirResult r = out && size ? os__known_dir(id, out, size, &len) : KNOWN_DIR_TOO_LONG;
    if (r == KNOWN_DIR_OK) return len;
    if (out && size) out[0] = 0;
    if (r == KNOWN_DIR_UNKNOWN) {
        LOG_ERROR("os", "os_known_dir: SHGetKnownFolderPath failed (hr %)", fmt_hex(OS_KNOWN_DIR_NOT_FOUND));
    } else {
        LOG_ERROR("os", "os_known_dir: path too long for buffer");
    }
    return 0;
}

u32 os_data_root(char *out, u32 size) {
    if (!out || size == 0) return 0;
    u32 len = 0;
    if (os__local_appdata(out, size, &len) != KNOWN_DIR_OK || (u64)len + 4 > size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out + len, "/jx", 4);
    return 1;
}

u32 os_app_data_dir(const char *sub, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    char known[512];
    u32 known_len = os_known_dir(2, known, sizeof known);
    if (!known_len) return 0;
    char exe[512];
    u32 exe_len = os_exe_path(exe, sizeof exe);
    if (!exe_len) return 0;
    String base = os_exe_base_name(String{exe, exe_len});
    if (base.len == 0 || base.len >= 128) return 0;

    bool has_sub = sub && sub[0];
    u64 need = (u64)known_len + base.len + (has_sub ? os__cstr_len(sub) + 2 : 1);
    if (need + 1 > size) return 0;
    u32 n = format_buf(out, size, "%/%", (const char *)known, base);
    if (has_sub && !os_directory_create(out)) {
        out[0] = 0;
        return 0;
    }
    if (has_sub) n += format_buf(out + n, size - n, "/%", sub);
    if (!os_directory_create(out)) {
        out[0] = 0;
        return 0;
    }
    return n < size ? n : 0;
}

// ---- queries ----

bool os_file_info(const char *path, OsFileInfo *out) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    if (out) {
        out->attributes = os__attributes_from_mode(st.st_mode);
        out->last_write_time = os__file_time(st.st_mtim);
        out->size_high = (u32)((u64)st.st_size >> 32);
        out->size_low = (u32)(u64)st.st_size;
    }
    return true;
}

bool os_file_exists(const char *path) { return os_file_info(path, nullptr); }

FileStat os_file_stat(const char *path) {
    OsFileInfo info;
    if (!os_file_info(path, &info)) return FileStat{};
    FileStat st;
    st.last_write_us = (info.last_write_time - OS_FILE_TIME_UNIX_EPOCH) / 10;
    st.exists = 1;
    st.size = (u64)info.size_high << 32 | info.size_low;
    return st;
}

u64 os_file_size(const char *path) {
    OsFileInfo info;
    if (!os_file_info(path, &info) || (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return (u64)info.size_high << 32 | info.size_low;
}

u32 os_file_attributes(const char *path) {
    struct stat st, target;
    if (!path || lstat(path, &st) != 0) return OS_FILE_ATTRIBUTES_MISSING;
    // A link to a folder carries the folder bit too, as in listings.
    if (S_ISLNK(st.st_mode) && stat(path, &target) == 0 && S_ISDIR(target.st_mode))
        return OS_FILE_ATTRIBUTE_REPARSE_POINT | OS_FILE_ATTRIBUTE_DIRECTORY;
    return os__attributes_from_mode(st.st_mode);
}

bool os_is_link(const char *path) {
    u32 attributes = os_file_attributes(path);
    return attributes != OS_FILE_ATTRIBUTES_MISSING && (attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT);
}

// The system's text for an error number (the thread-safe form).
static void os__error_text(int err, char *out, u32 size) {
    char buffer[128];
    cstr_copy(out, strerror_r(err, buffer, sizeof buffer), size);
}

// Every read of a file the user's folders hold opens it here. Opened
// non-blocking, so a FIFO cannot hold the caller waiting for a writer (nor a
// device for its driver), and kept only when it is a regular file; then
// blocking again, which is what io_uring and plain reads expect of a disk.
static int os__open_read(const char *path, bool follow_links) {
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
    else os__error_text(err, out, size);
}

i32 os_file_open_read(const char *path) { return os__open_read(path, true); }

i32 os_file_open_read_no_link(const char *path) { return os__open_read(path, false); }

OsFileReadable os_file_readable(const char *path, char *reason, u32 size) {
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
        os__error_text(errno, reason, size);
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

struct LinuxDirent64 {
    u64 d_ino;
    i64 d_off;
    u16 d_reclen;
    u8 d_type;
    char d_name[1];
};

// Calls `visit` for each entry of the open folder `dir_fd` until it returns
// true; true when one did.
template <typename F> static bool os__each_dirent(int dir_fd, u8 *buffer, u32 size, F visit) {
    for (;;) {
        ssize_t n = getdents64(dir_fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t pos = 0; pos < n;) {
            const LinuxDirent64 *d = (const LinuxDirent64 *)(buffer + pos);
            pos += d->d_reclen;
            if (visit(d)) return true;
        }
    }
}

static bool os__same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One /proc/<pid>/maps file: does a mapping name the device and inode?
static bool os__maps_hold(int maps_fd, const struct stat &target) {
    char buf[8192];
    u32 fill = 0;
    for (;;) {
        ssize_t n = read(maps_fd, buf + fill, sizeof buf - 1 - fill);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        fill += (u32)n;
        buf[fill] = 0;
        u32 start = 0;
        for (u32 i = 0; i < fill; i++) {
            if (buf[i] != '\n') continue;
            buf[i] = 0;
            unsigned long long lo, hi, offset, inode;
            unsigned major_no, minor_no;
            char perms[8];
            if (sscanf(buf + start, "%llx-%llx %7s %llx %x:%x %llu", &lo, &hi, perms, &offset, &major_no, &minor_no,
                       &inode) == 7 &&
                inode != 0 && inode == (unsigned long long)target.st_ino &&
                makedev(major_no, minor_no) == target.st_dev)
                return true;
            start = i + 1;
        }
        // Keep a partial line; a line longer than the buffer is skipped whole.
        u32 rest = fill - start;
        if (rest == fill && fill == sizeof buf - 1) rest = 0;
        memmove(buf, buf + start, rest);
        fill = rest;
    }
}

static bool os__process_holds(int proc_fd, const char *pid, const struct stat &target, u8 *buffer, u32 size) {
    char rel[64];
    struct stat st;
    format_buf(rel, sizeof rel, "%/exe", pid);
    if (fstatat(proc_fd, rel, &st, 0) == 0 && os__same_file(st, target)) return true;

    format_buf(rel, sizeof rel, "%/maps", pid);
    int maps_fd = openat(proc_fd, rel, O_RDONLY | O_CLOEXEC);
    if (maps_fd >= 0) {
        bool held = os__maps_hold(maps_fd, target);
        close(maps_fd);
        if (held) return true;
    }

    format_buf(rel, sizeof rel, "%/fd", pid);
    int fd_dir = openat(proc_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return false;
    bool held = os__each_dirent(fd_dir, buffer, size, [&](const LinuxDirent64 *d) {
        struct stat fst;
        return d->d_name[0] != '.' && fstatat(fd_dir, d->d_name, &fst, 0) == 0 && os__same_file(fst, target);
    });
    close(fd_dir);
    return held;
}

bool os_file_in_use(const char *path) {
    struct stat target;
    if (!path || stat(path, &target) != 0) return false;
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return false;
    alignas(16) u8 procs[8192];
    alignas(16) u8 fds[8192];
    bool held = os__each_dirent(proc_fd, procs, sizeof procs, [&](const LinuxDirent64 *d) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9') return false;
        return os__process_holds(proc_fd, d->d_name, target, fds, sizeof fds);
    });
    close(proc_fd);
    return held;
}

bool os_disk_free(const char *path, u64 *out) {
    if (!path || !out || !os__short_path(path)) return false;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        const char *slash = strrchr(path, '/');
        if (!slash || slash == path) return false;
        char parent[OS_SHORT_PATH_UNITS * 4];
        u32 n = (u32)(slash - path);
        if (n >= sizeof parent) return false;
        memcpy(parent, path, n);
        parent[n] = 0;
        if (statvfs(parent, &vfs) != 0) return false;
    }
    *out = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    return true;
}

// ---- changes ----

// Opens a file that is about to be moved into place. Whatever stands at the
// name (a temporary a crash left, or a link planted there) goes first, and
// the file is created new: never through a link, never into another file.
static int os__create_new(const char *path, int mode) {
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

bool os_file_close(i32 fd) { return fd < 0 || close(fd) == 0; }

// Flushes a file or folder to disk. Only a reported write-back error counts:
// file systems that cannot sync (or entries we cannot open) have nothing to
// flush. A link being moved is not followed: it is the link that moves.
static bool os__sync_path(const char *path, const char *step, bool follow) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return true;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    os__trace(step, path);
    return rc == 0 || err != EIO;
}

// The folder holding `path`, "." when it has no "/".
static char *os__parent_of(Allocator a, const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash) return os__dup(a, ".", 1);
    return os__dup(a, path, slash == path ? 1 : (u32)(slash - path));
}

bool os_move_file(const char *from, const char *to) {
    if (!from || !to || !os__short_path(from) || !os__short_path(to)) return false;
    // The data must be on disk before the new name points at it.
    if (!os__sync_path(from, "fsync", false)) return false;
    if (rename(from, to) != 0) return false;
    os__trace("rename", to);
    ScratchArena s;
    char *to_dir = os__parent_of(s.alloc(), to);
    char *from_dir = os__parent_of(s.alloc(), from);
    bool ok = os__sync_path(to_dir, "fsync-dir", true);
    if (strcmp(to_dir, from_dir) != 0) ok = os__sync_path(from_dir, "fsync-dir", true) && ok;
    return ok;
}

bool os_file_sync(const char *path) { return path && os__sync_path(path, "fsync", false); }

bool os_hard_link(const char *from, const char *to) {
    if (!from || !to || !os__short_path(from) || !os__short_path(to)) return false;
    if (link(from, to) != 0) return false;
    os__trace("link", to);
    return true;
}

bool os_rename(const char *from, const char *to) {
    if (!from || !to || !os__short_path(from) || !os__short_path(to)) return false;
    if (rename(from, to) != 0) return false;
    os__trace("rename", to);
    return true;
}

// A rename that fails instead of replacing an existing target. Where the
// file system cannot promise that, a check before a plain rename.
static bool os__rename_no_replace(const char *from, const char *to) {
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
    if (aside && size) aside[0] = 0;
    if (!path || !aside || !os__short_path(path)) return false;
    char stamp[32];
    format_datetime(os_local_time(), "yyyyMMdd-HHmmss", stamp, sizeof stamp);
    for (u32 n = 1; n <= 100; n++) {
        u32 len = n == 1 ? format_buf(aside, size, "%%-%", path, suffix ? suffix : "", stamp)
                         : format_buf(aside, size, "%%-%-%", path, suffix ? suffix : "", stamp, n);
        if (len + 1 >= size || !os__short_path(aside)) {
            errno = ENAMETOOLONG;
            break;
        }
        if (os__rename_no_replace(path, aside)) {
            os__trace("rename", aside);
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
    os__error_text(errno, why, sizeof why);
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
    if (!from || !to) return false;
    // Non-blocking, so a FIFO given as the source fails below instead of
    // waiting for a writer (reads of regular files ignore the flag).
    int src = open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (src < 0) return false;
    struct stat src_st, dst_st;
    // Truncating the target would destroy the source when both are one file.
    bool ok = fstat(src, &src_st) == 0 && S_ISREG(src_st.st_mode) &&
              !(stat(to, &dst_st) == 0 && os__same_file(src_st, dst_st));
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

bool os_delete_file(const char *path) { return path && unlink(path) == 0; }

bool os_set_file_time(const char *path, u64 unix_us) {
    if (!path) return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)(unix_us / 1000000), (long)(unix_us % 1000000) * 1000}};
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool os_set_executable(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    return chmod(path, mode | ((mode & 0444) >> 2)) == 0;
}

bool os_file_truncate(const char *path, u64 size) {
    if (!path) return false;
    int rc;
    do {
        rc = truncate(path, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

static bool os__make_dir(const char *path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

bool os_directory_create(const char *path) {
    if (!path || !path[0]) return false;
    ScratchArena s;
    u32 len = os__cstr_len(path);
    char *p = os__dup(s.alloc(), path, len);
    while (len > 1 && p[len - 1] == '/') p[--len] = 0;

    if (mkdir(p, 0777) == 0) return true;
    if (errno == EEXIST) return os__is_dir(p);
    if (errno != ENOENT) return false;

    // Find the deepest level that exists, then create each one below it.
    u32 start = 0;
    for (u32 i = len; i-- > 1;) {
        if (p[i] != '/') continue;
        p[i] = 0;
        bool exists = os__is_dir(p);
        p[i] = '/';
        if (exists) {
            start = i;
            break;
        }
    }
    for (u32 i = start + 1; i < len; i++) {
        if (p[i] != '/') continue;
        p[i] = 0;
        bool made = os__make_dir(p);
        p[i] = '/';
        if (!made) return false;
    }
    return os__make_dir(p) && os__is_dir(p);
}

bool os_remove_empty_directory(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return false;
    return S_ISLNK(st.st_mode) ? unlink(path) == 0 : rmdir(path) == 0;
}

bool os_remove_link(const char *path) { return os_is_link(path) && unlink(path) == 0; }

bool os_delete_directory(const char *path) { return os_delete_tree(path, false); }
bool os_delete_directory_ex(const char *path, bool follow_links) { return os_delete_tree(path, follow_links); }

bool os_delete_tree(const char *path, bool follow_links) {
    alignas(16) u8 buffer[65536];
    return os_directory_remove(path, follow_links, buffer, sizeof buffer, 0);
}

static void os__enumerate_fd(int dir_fd, const char *folder, void *buffer, u32 buffer_size, Allocator names,
                             OsDirEntryList *list);
static bool os__remove_contents(int dir_fd, const char *path, bool follow_links, void *buffer, u32 buffer_size,
                                u32 depth);

static bool os__remove_depth_ok(const char *path, u32 depth) {
    if (depth <= OS_DIRECTORY_MAX_DEPTH) return true;
    LOG_ERROR("os", "os_directory_remove: deeper than % levels: %", (u32)OS_DIRECTORY_MAX_DEPTH, path);
    return false;
}

// Removes the sub-folder `name` of the open folder `parent_fd` (`path` names
// it in log lines). Everything below the root is reached through descriptors
// and never through a link unless `follow_links`: a folder swapped for a link
// while the removal runs fails to open instead of leading out of the tree,
// and paths deeper than the system's path limit are no obstacle.
static bool os__remove_subtree(int parent_fd, const char *name, const char *path, bool is_link, bool follow_links,
                               void *buffer, u32 buffer_size, u32 depth) {
    if (!os__remove_depth_ok(path, depth)) return false;
    os__trace("descend", path);
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    bool ok = os__remove_contents(fd, path, follow_links, buffer, buffer_size, depth);
    close(fd);
    // A followed link goes as a link; its emptied target stays.
    return ok && unlinkat(parent_fd, name, is_link ? 0 : AT_REMOVEDIR) == 0;
}

static bool os__remove_contents(int dir_fd, const char *path, bool follow_links, void *buffer, u32 buffer_size,
                                u32 depth) {
    ScratchArena s;
    OsDirEntryList list = {0, 64, 0, alloc_array<OsDirEntry>(s.alloc(), 64), s.alloc()};
    os__enumerate_fd(dir_fd, path, buffer, buffer_size, s.alloc(), &list);
    for (u32 i = 0; i < list.count; i++) {
        const OsDirEntry &e = list.items[i];
        bool is_link = (e.attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        bool ok;
        if ((e.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) && (follow_links || !is_link)) {
            char *child = os__join(s.alloc(), path, e.name);
            ok = child && os__remove_subtree(dir_fd, e.name, child, is_link, follow_links, buffer, buffer_size,
                                             depth + 1);
        } else {
            // A file, or a link that goes itself: what it points at is never
            // entered. A folder put in its place meanwhile is not removed.
            ok = unlinkat(dir_fd, e.name, 0) == 0;
        }
        if (!ok) return false;
    }
    return true;
}

bool os_directory_remove(const char *path, bool follow_links, void *buffer, u32 buffer_size, u32 depth) {
    if (!path || !buffer || !os__remove_depth_ok(path, depth)) return false;
    // The folder named here is opened as given, so a link passed as the root
    // is followed; only links met inside the tree are spared.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = os__remove_contents(fd, path, follow_links, buffer, buffer_size, depth);
    close(fd);
    return ok && os_remove_empty_directory(path);
}

// ---- listings ----

static bool os__dir_list_push(OsDirEntryList *list, OsDirEntry entry) {
    if (list->count == list->capacity || !list->items) {
        u32 grown = list->capacity && list->items ? list->capacity * 2 : max_u32(list->capacity, 8);
        if (list->limit && grown > list->limit) grown = list->limit;
        if (grown <= list->count) return false;
        OsDirEntry *items = alloc_array<OsDirEntry>(list->allocator, grown);
        if (!items) return false;
        if (list->count) memcpy(items, list->items, list->count * sizeof(OsDirEntry));
        if (list->items && list->allocator.free) list->allocator.free(list->allocator.context, list->items);
        list->items = items;
        list->capacity = grown;
    }
    list->items[list->count++] = entry;
    return true;
}

// Attribute bits of one entry. A link to a folder carries the folder bit too,
// as a folder link does where these bits come from.
static u32 os__entry_attributes(int dir_fd, const LinuxDirent64 *d) {
    struct stat st;
    switch (d->d_type) {
    case DT_DIR: return OS_FILE_ATTRIBUTE_DIRECTORY;
    case DT_REG: return OS_FILE_ATTRIBUTE_NORMAL;
    case DT_LNK:
        if (fstatat(dir_fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            return OS_FILE_ATTRIBUTE_REPARSE_POINT | OS_FILE_ATTRIBUTE_DIRECTORY;
        return OS_FILE_ATTRIBUTE_REPARSE_POINT;
    case DT_UNKNOWN:
        if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return OS_FILE_ATTRIBUTE_NORMAL;
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            bool dir = fstatat(dir_fd, d->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
            return OS_FILE_ATTRIBUTE_REPARSE_POINT | (dir ? (u32)OS_FILE_ATTRIBUTE_DIRECTORY : 0u);
        }
        return os__attributes_from_mode(st.st_mode);
    default: return OS_FILE_ATTRIBUTE_NORMAL;
    }
}

// Appends every entry of the open folder `dir_fd` but "." and "..".
static void os__enumerate_fd(int dir_fd, const char *folder, void *buffer, u32 buffer_size, Allocator names,
                             OsDirEntryList *list) {
    os__each_dirent(dir_fd, (u8 *)buffer, buffer_size, [&](const LinuxDirent64 *d) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return false;
        char *copy = os__dup(names, name, os__cstr_len(name));
        if (!copy) {
            LOG_WARN("os", "os: undecodable directory entry in %", folder);
            return false;
        }
        os__dir_list_push(list, OsDirEntry{copy, os__entry_attributes(dir_fd, d)});
        return false;
    });
}

bool os_directory_enumerate(const char *folder, void *buffer, u32 buffer_size, Allocator names,
                            OsDirEntryList *list) {
    JX_ASSERT(list);
    if (!folder || !buffer) return false;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    os__enumerate_fd(fd, folder, buffer, buffer_size, names, list);
    close(fd);
    return true;
}

OsDirList os_directory_list(const char *folder, const char *suffix, bool want_directories, Allocator a) {
    ScratchArena s(&a);
    alignas(16) u8 query[65536];
    OsDirEntryList entries = {0, 256, 0, alloc_array<OsDirEntry>(s.alloc(), 256), s.alloc()};
    if (!os_directory_enumerate(folder, query, sizeof query, s.alloc(), &entries)) return OsDirList{};

    u32 capacity = 256;
    OsDirList out = {alloc_array<char *>(a, capacity), 0};
    if (!out.paths) return OsDirList{};
    String tail = str(suffix);
    for (u32 i = 0; i < entries.count; i++) {
        const OsDirEntry &e = entries.items[i];
        bool is_dir = (e.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_dir != want_directories) continue;
        if (tail.len && !str_ends_with(str(e.name), tail)) continue;
        if (out.count == capacity) {
            char **grown = alloc_array<char *>(a, (u64)capacity * 2);
            if (!grown) break;
            memcpy(grown, out.paths, capacity * sizeof(char *));
            if (a.free) a.free(a.context, out.paths);
            out.paths = grown;
            capacity *= 2;
        }
        char *full = os__join(a, folder, e.name);
        if (!full) break;
        out.paths[out.count++] = full;
    }
    return out;
}

OsDirList os_list_subdirs(const char *folder, Allocator a) { return os_directory_list(folder, nullptr, true, a); }

OsDirList os_list_files(const char *folder, const char *suffix, Allocator a) {
    return os_directory_list(folder, suffix, false, a);
}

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
