// Paths and folders: the long wide form of a path, the environment, the
// executable's path and the per-user folders; queries of a path (its
// information, attributes, links, whether a process holds it, free space);
// creating folders and removing trees; listings. Reading, writing and
// replacing files is in os_files_linux.cpp.
#include "os/os_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files_linux_internal.h"

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): what the folder lookup reports
// when nothing names the folder.
constexpr u64 OS_KNOWN_DIR_NOT_FOUND = 0x80070002ull;

// ---- small helpers ----

// "<folder>/<name>" in `a`.
static char *os__join(Allocator a, const char *folder, const char *name) {
    // The size adds one byte for the slash and one for the terminator, so "a" and "bc" take 5
    // bytes and give "a/bc". A folder that already ends in a slash keeps it and gets a second one.
    u32 fl = os_files_cstr_len(folder), nl = os_files_cstr_len(name);
    char *out = (char *)alloc_bytes(a, (u64)fl + nl + 2, 16, 0);
    if (!out) return nullptr;
    memcpy(out, folder, fl);
    out[fl] = '/';
    memcpy(out + fl + 1, name, nl);
    out[fl + 1 + nl] = 0;
    return out;
}

// A link shows up only when the mode came from a call that does not follow links; after a plain
// stat the target's kind is reported instead. Read-only is judged by the owner's write bit alone:
// 0644 is normal, 0444 read-only. A folder is never marked read-only.
static u32 os__attributes_from_mode(mode_t mode) {
    if (S_ISLNK(mode)) return OS_FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(mode)) return OS_FILE_ATTRIBUTE_DIRECTORY;
    return (mode & S_IWUSR) ? OS_FILE_ATTRIBUTE_NORMAL : OS_FILE_ATTRIBUTE_READONLY;
}

// Counts 100-nanosecond units from the file-time epoch: 2 s and 500 ns come to 20000005 units
// above OS_FILE_TIME_UNIX_EPOCH. A sum at or below zero becomes 0, since the cast would turn a
// negative one into a huge time.
static u64 os__file_time(const struct timespec &t) {
    i64 units = (i64)t.tv_sec * 10000000 + t.tv_nsec / 100 + (i64)OS_FILE_TIME_UNIX_EPOCH;
    return units > 0 ? (u64)units : 0;
}

// Follows links, so a link to a folder counts as a folder and a dangling link does not.
static bool os__is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- wide paths ----

static bool os__valid_utf8(const char *s, u32 len) {
    for (u32 pos = 0; pos < len;) {
        u32 cp;
        u32 n = utf8_decode(s, len, pos, &cp);
        // The zero-length check also keeps the loop from standing still, as pos moves on by n.
        if (cp == 0xFFFFFFFFu || n == 0) return false;
        pos += n;
    }
    return true;
}

// Converts in two passes: the first has no output and only counts the units, the second fills an
// array of exactly that size plus the terminator. The count handed back leaves the terminator out
// and is set only on success.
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
    // The path must start with a separator. Each part kept is written as one separator plus its
    // units, which is never more than was read for it, so writing cannot overtake reading.
    // "\a\.\b\..\c" becomes "\a\c", length 4. The array needs room for a terminator after the
    // result.
    u32 out = 0;
    for (u32 i = 0; i < len;) {
        while (i < len && p[i] == '\\') i++;
        u32 start = i;
        while (i < len && p[i] != '\\') i++;
        u32 n = i - start;
        if (n == 0 || (n == 1 && p[start] == '.')) continue;
        // Steps back over the last part written and then over its separator. At the root nothing
        // is left to drop, so "\..\a" becomes "\a".
        if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
            while (out > 0 && p[out - 1] != '\\') out--;
            if (out > 0) out--;
            continue;
        }
        p[out++] = '\\';
        // Source and target may overlap, because the text only moves towards the start of the same
        // array.
        memmove(p + out, p + start, n * sizeof(u16));
        out += n;
    }
    // Every part cancelled out, as in "\a\..", which leaves the root itself.
    if (out == 0) p[out++] = '\\';
    p[out] = 0;
    return out;
}

// A path that fits comes back as it was given with only its slashes turned, so a relative path
// stays relative and ".." stays in. The full form serves to measure the length, and is returned,
// behind its prefix, only when it is too long for the short form.
u16 *os_wide_path(const char *path, Allocator a) {
    if (!path) return nullptr;
    u32 len = os_files_cstr_len(path);
    // An empty path has no full form.
    if (len == 0 || !os__valid_utf8(path, len)) return nullptr;
    u32 units = 0;
    u16 *wide = os__to_wide(path, len, a, &units);
    if (!wide) return nullptr;

    // The full path is built in scratch memory; what the caller receives is allocated from `a`.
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
        u16 *base = os__to_wide(cwd, os_files_cstr_len(cwd), s.alloc(), &cwd_units);
        // Room for the current folder, a separator, the given path and the terminator that
        // normalizing writes.
        full = alloc_array<u16>(s.alloc(), (u64)cwd_units + units + 3);
        memcpy(full, base, cwd_units * sizeof(u16));
        // When the current folder is the root this makes two separators in a row, which
        // normalizing collapses.
        full[cwd_units] = '\\';
        memcpy(full + cwd_units + 1, wide, units * sizeof(u16));
        full_len = cwd_units + 1 + units;
    }
    full_len = os__normalize_wide(full, full_len);
    // The normalized length decides, not the typed one: a short relative path under a deep current
    // folder can need the long form, while a long path full of ".." may not. The added one is the
    // terminator.
    if (full_len + 1 < OS_WIDE_PATH_LONG_FROM) return wide;

    // Four units of prefix and one terminator. Windows does not resolve dots or turn slashes
    // behind "\\?\", so only the normalized path can follow it.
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
    // An empty variable counts as unset, which lets the folder lookups fall through to their next
    // choice. The pointer leads into the environment itself and must not be freed or kept across a
    // change to it.
    const char *v = name ? getenv(name) : nullptr;
    return v && v[0] ? v : nullptr;
}

// All or nothing: an unset or empty variable and a value that does not fit all give 0 and an empty
// string, never a cut-off value. "abc" needs a size of 4.
u32 os_env_get(const char *name, char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    const char *v = os__env_value(name);
    if (!v) return 0;
    u32 len = os_files_cstr_len(v);
    if ((u64)len + 1 > size) return 0;
    memcpy(out, v, len + 1);
    return len;
}

u32 os_env_path(char *out, u32 size) { return os_env_get("PATH", out, size); }

u32 os_exe_path(char *out, u32 size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    // readlink writes no terminator and cuts a long path silently. A count equal to the size may
    // therefore be a cut path, and would leave no room for the terminator, so it is refused.
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n <= 0 || (u64)n >= size) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    // Once the program's file was replaced (the hub's update swaps it in
    // place) the kernel names it "<path> (deleted)": the program's path is
    // still the one before, where the new file now stands.
    static const char DELETED[] = " (deleted)";
    const u32 deleted_len = sizeof DELETED - 1;
    struct stat st;
    // The ending is dropped only when no file stands under the full name, so a program really
    // named that way keeps its name. "/opt/app (deleted)" has 18 characters and loses 10, leaving
    // "/opt/app".
    if ((u64)n > deleted_len && memcmp(out + n - deleted_len, DELETED, deleted_len) == 0 && lstat(out, &st) != 0) {
        n -= deleted_len;
        out[n] = 0;
    }
    return (u32)n;
}

// Returns a view into the caller's bytes, without a terminator, so those bytes must outlive it.
// The name runs from the last slash to the last dot after it: "/opt/app.v2.bin" gives "app.v2", a
// name without a dot stays whole, and ".app" gives an empty name.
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
    // A null head means that no variable named the folder. It is kept apart from a path that is
    // too long so that os_known_dir can log the right cause. Neither failure touches the output or
    // the length.
    if (!head) return KNOWN_DIR_UNKNOWN;
    u64 hl = os_files_cstr_len(head), tl = os_files_cstr_len(tail);
    // "/home/u" and "/.local/share" are 7 and 13 characters, so the buffer must hold at least 21
    // bytes.
    if (hl + tl + 1 > size) return KNOWN_DIR_TOO_LONG;
    memcpy(out, head, hl);
    memcpy(out + hl, tail, tl + 1);
    *len = (u32)(hl + tl);
    return KNOWN_DIR_OK;
}

// Local AppData: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
static KnownDirResult os__local_appdata(char *out, u32 size, u32 *len) {
    // The first variable that is set decides. If its value does not fit, the result is "too long"
    // and the later choices are not tried.
    if (const char *v = os__env_value("LOCALAPPDATA")) return os__compose(v, "", out, size, len);
    if (const char *v = os__env_value("XDG_DATA_HOME")) return os__compose(v, "", out, size, len);
    return os__compose(os__env_value("HOME"), "/.local/share", out, size, len);
}

// Id 1 is the desktop and 2 the local application data; any other id leads to the applications
// folder. As in os__local_appdata, a variable naming the folder wins over the default below HOME.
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
    // A missing or zero-sized buffer is reported as too short. On success the length is above
    // zero, because os__env_value never hands out an empty head, so a return of 0 can only mean
    // failure.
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
    // Four bytes hold "/jx" and its terminator. Unlike os_known_dir this logs nothing on failure,
    // and it returns 1 for success, not a length. The folder is not created here.
    if (os__local_appdata(out, size, &len) != KNOWN_DIR_OK || (u64)len + 4 > size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out + len, "/jx", 4);
    return 1;
}

// Builds "<local application data>/<program name>", with "/<sub>" after it when given, and creates
// the folders. The program name comes from os_exe_path without its extension, so renaming the
// executable changes the folder.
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
    // Counts the separators along with the text: two with a sub-folder, one without. With lengths
    // 20, 3 and 4 the path has 29 characters and needs 30 bytes. Checking this first keeps the
    // formatting below from cutting the path.
    u64 need = (u64)known_len + base.len + (has_sub ? os_files_cstr_len(sub) + 2 : 1);
    if (need + 1 > size) return 0;
    u32 n = format_buf(out, size, "%/%", (const char *)known, base);
    // At this point `out` holds the program's own folder, which is created before the sub-folder's
    // name is appended.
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
    os_files_gate(path);
    struct stat st;
    // Follows links, so the attributes, time and size are the target's and a dangling link counts
    // as missing. os_file_attributes is the query that sees the link itself.
    if (!path || stat(path, &st) != 0) return false;
    if (out) {
        out->attributes = os__attributes_from_mode(st.st_mode);
        out->last_write_time = os__file_time(st.st_mtim);
        // The size is split into two 32-bit halves: 4294967301 bytes become high 1 and low 5.
        // os_file_stat and os_file_size put them together again.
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
    // Moves the origin to 1970 and goes from 100-nanosecond units to microseconds, so 20000005
    // units above the epoch become 2000000.
    st.last_write_us = (info.last_write_time - OS_FILE_TIME_UNIX_EPOCH) / 10;
    st.exists = 1;
    st.size = (u64)info.size_high << 32 | info.size_low;
    return st;
}

// A missing file, a folder and an empty file all give 0; a caller that must tell them apart needs
// os_file_info.
u64 os_file_size(const char *path) {
    OsFileInfo info;
    if (!os_file_info(path, &info) || (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return (u64)info.size_high << 32 | info.size_low;
}

u32 os_file_attributes(const char *path) {
    os_files_gate(path);
    struct stat st, target;
    if (!path || lstat(path, &st) != 0) return OS_FILE_ATTRIBUTES_MISSING;
    // A link to a folder carries the folder bit too, as in listings.
    if (S_ISLNK(st.st_mode) && stat(path, &target) == 0 && S_ISDIR(target.st_mode))
        return OS_FILE_ATTRIBUTE_REPARSE_POINT | OS_FILE_ATTRIBUTE_DIRECTORY;
    return os__attributes_from_mode(st.st_mode);
}

bool os_is_link(const char *path) {
    u32 attributes = os_file_attributes(path);
    // The value for a missing path is ruled out first, so that its bits are not read as
    // attributes.
    return attributes != OS_FILE_ATTRIBUTES_MISSING && (attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT);
}

// The layout of one record as the getdents64 call writes it. The name runs on past the declared
// array up to its terminator, so the step to the next record is d_reclen and never the size of
// this struct.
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
        // A signal that interrupts the read is no end of the folder, so the call is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t pos = 0; pos < n;) {
            // Records are read in place, which is why the callers' buffers are aligned. A record
            // and its name last only until the next read refills the buffer, so a visitor must
            // copy what it wants to keep.
            const LinuxDirent64 *d = (const LinuxDirent64 *)(buffer + pos);
            pos += d->d_reclen;
            if (visit(d)) return true;
        }
    }
}

// One /proc/<pid>/maps file: does a mapping name the device and inode?
static bool os__maps_hold(int maps_fd, const struct stat &target) {
    char buf[8192];
    u32 fill = 0;
    for (;;) {
        // One byte is held back for the terminator that sscanf needs after the last line.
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
            // Reads the address range, permissions, offset, device and inode; the path at the end
            // of the line is not needed. In "1000-2000 r-xp 0 08:01 42 /x" the device is 8:1,
            // written in hexadecimal, and the inode 42 in decimal. An inode of 0 belongs to a
            // mapping without a file.
            if (sscanf(buf + start, "%llx-%llx %7s %llx %x:%x %llu", &lo, &hi, perms, &offset, &major_no, &minor_no,
                       &inode) == 7 &&
                inode != 0 && inode == (unsigned long long)target.st_ino &&
                makedev(major_no, minor_no) == target.st_dev)
                return true;
            start = i + 1;
        }
        // Keep a partial line; a line longer than the buffer is skipped whole.
        u32 rest = fill - start;
        // A full buffer without a line end has to be emptied: the next read would otherwise ask
        // for zero bytes, and its answer of 0 would pass for the end of the file.
        if (rest == fill && fill == sizeof buf - 1) rest = 0;
        memmove(buf, buf + start, rest);
        fill = rest;
    }
}

// Looks at the process's executable, then its mappings, then its open descriptors, and stops at
// the first match. A mapping can outlive the descriptor it was made from, so the descriptors alone
// would not do. What cannot be opened or queried, such as another user's process, counts as not
// holding the file.
static bool os__process_holds(int proc_fd, const char *pid, const struct stat &target, u8 *buffer, u32 size) {
    char rel[64];
    struct stat st;
    format_buf(rel, sizeof rel, "%/exe", pid);
    // Without the no-follow flag the query goes through the /proc link to the running file itself.
    if (fstatat(proc_fd, rel, &st, 0) == 0 && os_files_same_file(st, target)) return true;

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
        // Skips "." and ".."; the other names here are descriptor numbers, each a link to what is
        // open.
        return d->d_name[0] != '.' && fstatat(fd_dir, d->d_name, &fst, 0) == 0 && os_files_same_file(fst, target);
    });
    close(fd_dir);
    return held;
}

bool os_file_in_use(const char *path) {
    os_files_gate(path);
    struct stat target;
    // Files are compared by their stat records and not by name, so another spelling of the path or
    // a link to the file makes no difference.
    if (!path || stat(path, &target) != 0) return false;
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return false;
    // Two buffers are needed because the descriptor listing of one process runs while the outer
    // listing still reads its records, the process name among them.
    alignas(16) u8 procs[8192];
    alignas(16) u8 fds[8192];
    bool held = os__each_dirent(proc_fd, procs, sizeof procs, [&](const LinuxDirent64 *d) {
        // Process folders are named by number, and none starts with 0; the rest of /proc, such as
        // "self", is passed over.
        if (d->d_name[0] < '1' || d->d_name[0] > '9') return false;
        return os__process_holds(proc_fd, d->d_name, target, fds, sizeof fds);
    });
    close(proc_fd);
    return held;
}

bool os_disk_free(const char *path, u64 *out) {
    os_files_gate(path);
    if (!path || !out || !os_files_short_path(path)) return false;
    // Whichever query fills this, the result is the blocks open to ordinary users times the
    // fragment size: 1000 blocks of 4096 bytes give 4096000. An injected "no space" error turns it
    // into 0, so tests can act out a full disk.
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        // The path may name a file not yet written, so its folder is asked instead:
        // "/data/new.bin" falls back to "/data". Only one level is tried, and a name without a
        // folder part or directly under the root fails.
        const char *slash = strrchr(path, '/');
        if (!slash || slash == path) return false;
        char parent[OS_SHORT_PATH_UNITS * 4];
        u32 n = (u32)(slash - path);
        if (n >= sizeof parent) return false;
        memcpy(parent, path, n);
        parent[n] = 0;
        if (statvfs(parent, &vfs) != 0) return false;
    }
    *out = os_files_injected_write_error(path) == ENOSPC ? 0 : (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    return true;
}

// ---- folders and trees ----

static bool os__make_dir(const char *path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

bool os_directory_create(const char *path) {
    os_files_gate(path);
    if (!path || !path[0]) return false;
    ScratchArena s;
    u32 len = os_files_cstr_len(path);
    // A private copy, because the code below cuts the path at its slashes by writing terminators
    // into it.
    char *p = os_files_dup(s.alloc(), path, len);
    while (len > 1 && p[len - 1] == '/') p[--len] = 0;

    if (mkdir(p, 0777) == 0) return true;
    // The name may be taken by a file, which is no success; an existing folder, or a link to one,
    // is.
    if (errno == EEXIST) return os__is_dir(p);
    // Only a missing parent is worth going on for. Other errors, such as a lack of permission,
    // would come back at each level.
    if (errno != ENOENT) {
        os_files_note_failure(errno);
        return false;
    }

    // Find the deepest level that exists, then create each one below it.
    u32 start = 0;
    // Goes from the end towards the start and leaves out index 0, the root's slash. For "/a/b/c"
    // with only "/a" present it tries "/a/b", then finds "/a" and sets start to 2; the next loop
    // creates "/a/b", and the call after it creates the whole path.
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
        // A level that exists by now counts as made, so two programs creating the same path at
        // once do not fail each other.
        bool made = os__make_dir(p);
        int err = errno;
        p[i] = '/';
        if (!made) {
            os_files_note_failure(err);
            return false;
        }
    }
    if (!os__make_dir(p)) {
        os_files_note_failure(errno);
        return false;
    }
    // os__make_dir also accepts a name that is taken by a file, so the result is checked once
    // more.
    return os__is_dir(p);
}

bool os_remove_empty_directory(const char *path) {
    os_files_gate(path);
    struct stat st;
    if (!path || lstat(path, &st) != 0) return false;
    // rmdir refuses a link, even one to a folder, so a link is unlinked and its target stays. A
    // folder that still has entries is refused and left as it is.
    return S_ISLNK(st.st_mode) ? unlink(path) == 0 : rmdir(path) == 0;
}

bool os_remove_link(const char *path) {
    os_files_gate(path);
    // The check keeps an ordinary file from being deleted through this call; unlink takes the link
    // and leaves its target.
    return os_is_link(path) && unlink(path) == 0;
}

bool os_delete_directory(const char *path) { return os_delete_tree(path, false); }
bool os_delete_directory_ex(const char *path, bool follow_links) { return os_delete_tree(path, follow_links); }

bool os_delete_tree(const char *path, bool follow_links) {
    // One buffer serves the whole tree, because each level finishes reading its listing before it
    // goes down into a sub-folder.
    alignas(16) u8 buffer[65536];
    return os_directory_remove(path, follow_links, buffer, sizeof buffer, 0);
}

static void os__enumerate_fd(int dir_fd, const char *folder, void *buffer, u32 buffer_size, Allocator names,
                             OsDirEntryList *list);
static bool os__remove_contents(int dir_fd, const char *path, bool follow_links, void *buffer, u32 buffer_size,
                                u32 depth);

static bool os__remove_depth_ok(const char *path, u32 depth) {
    // The root's depth is the number the caller passes, and the limit itself is still allowed. The
    // bound matters because each level being worked on keeps a descriptor open and a scratch list
    // alive.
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
    os_files_trace("descend", path);
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    // The contents go first, as a folder can be removed only when empty. If anything inside fails,
    // the folder stays with whatever was left.
    bool ok = os__remove_contents(fd, path, follow_links, buffer, buffer_size, depth);
    close(fd);
    // A followed link goes as a link; its emptied target stays.
    return ok && unlinkat(parent_fd, name, is_link ? 0 : AT_REMOVEDIR) == 0;
}

static bool os__remove_contents(int dir_fd, const char *path, bool follow_links, void *buffer, u32 buffer_size,
                                u32 depth) {
    ScratchArena s;
    // The listing is copied in full before anything is removed: deeper levels reuse the buffer,
    // and entries are not deleted while the folder is still being read. The list starts with room
    // for 64 and has no upper limit.
    OsDirEntryList list = {0, 64, 0, alloc_array<OsDirEntry>(s.alloc(), 64), s.alloc()};
    os__enumerate_fd(dir_fd, path, buffer, buffer_size, s.alloc(), &list);
    for (u32 i = 0; i < list.count; i++) {
        const OsDirEntry &e = list.items[i];
        bool is_link = (e.attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        bool ok;
        if ((e.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) && (follow_links || !is_link)) {
            // The joined path is for log lines and the trace; opening and removing go by the
            // descriptor and the bare name.
            char *child = os__join(s.alloc(), path, e.name);
            ok = child && os__remove_subtree(dir_fd, e.name, child, is_link, follow_links, buffer, buffer_size,
                                             depth + 1);
        } else {
            // A file, or a link that goes itself: what it points at is never
            // entered. A folder put in its place meanwhile is not removed.
            ok = unlinkat(dir_fd, e.name, 0) == 0;
        }
        // Stops at the first failure. Entries removed before it are gone, so a false result can
        // leave a tree that is partly emptied.
        if (!ok) return false;
    }
    return true;
}

bool os_directory_remove(const char *path, bool follow_links, void *buffer, u32 buffer_size, u32 depth) {
    os_files_gate(path);
    if (!path || !buffer || !os__remove_depth_ok(path, depth)) return false;
    // The folder named here is opened as given, so a link passed as the root
    // is followed; only links met inside the tree are spared.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = os__remove_contents(fd, path, follow_links, buffer, buffer_size, depth);
    close(fd);
    // When the root was given as a link, its target has been emptied by now, and this call removes
    // the link while the target folder stays.
    return ok && os_remove_empty_directory(path);
}

// ---- listings ----

static bool os__dir_list_push(OsDirEntryList *list, OsDirEntry entry) {
    if (list->count == list->capacity || !list->items) {
        // Doubles a full list. One without storage yet starts at the capacity it was given, but at
        // least 8.
        u32 grown = list->capacity && list->items ? list->capacity * 2 : max_u32(list->capacity, 8);
        // With a limit of 100, a full list of 64 grows to 100 and not 128. Once 100 entries are
        // in, the capped size is no larger than the count and the push is refused.
        if (list->limit && grown > list->limit) grown = list->limit;
        if (grown <= list->count) return false;
        OsDirEntry *items = alloc_array<OsDirEntry>(list->allocator, grown);
        if (!items) return false;
        if (list->count) memcpy(items, list->items, list->count * sizeof(OsDirEntry));
        // The old array goes only after its entries were copied. An allocator without a free
        // function, such as an arena, simply keeps it.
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
    // The listing usually knows an entry's kind already, which saves a query for each plain file
    // and folder. Links need one to learn whether they lead to a folder, and DT_UNKNOWN comes from
    // file systems that do not record the kind.
    switch (d->d_type) {
    case DT_DIR: return OS_FILE_ATTRIBUTE_DIRECTORY;
    case DT_REG: return OS_FILE_ATTRIBUTE_NORMAL;
    case DT_LNK:
        // A dangling link fails this query and is reported as a link alone.
        if (fstatat(dir_fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            return OS_FILE_ATTRIBUTE_REPARSE_POINT | OS_FILE_ATTRIBUTE_DIRECTORY;
        return OS_FILE_ATTRIBUTE_REPARSE_POINT;
    case DT_UNKNOWN:
        // The entry may have vanished since it was read; it is then listed as a normal file.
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
        // Only the two exact names are skipped, so hidden entries such as ".x" and "..x" are
        // listed.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return false;
        // The record's name would be overwritten by the next read, so the list gets its own copy,
        // which must live as long as the list.
        char *copy = os_files_dup(names, name, os_files_cstr_len(name));
        if (!copy) {
            LOG_WARN("os", "os: undecodable directory entry in %", folder);
            return false;
        }
        os__dir_list_push(list, OsDirEntry{copy, os__entry_attributes(dir_fd, d)});
        return false;
    });
}

// Appends to whatever the list already holds, in the order the system gives, which is not sorted.
// A link given as the folder is followed.
bool os_directory_enumerate(const char *folder, void *buffer, u32 buffer_size, Allocator names,
                            OsDirEntryList *list) {
    os_files_gate(folder);
    JX_ASSERT(list);
    if (!folder || !buffer) return false;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    os__enumerate_fd(fd, folder, buffer, buffer_size, names, list);
    close(fd);
    return true;
}

OsDirList os_directory_list(const char *folder, const char *suffix, bool want_directories, Allocator a) {
    // Entries and their short names stay in scratch memory; only the array and the joined paths
    // come from the caller's allocator.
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
        // Links to folders carry the folder bit and are listed with the folders. Everything
        // without that bit, dangling links and sockets included, is listed with the files.
        if (is_dir != want_directories) continue;
        if (tail.len && !str_ends_with(str(e.name), tail)) continue;
        if (out.count == capacity) {
            char **grown = alloc_array<char *>(a, (u64)capacity * 2);
            // When memory runs out here or for a path below, the listing ends with the paths
            // gathered so far.
            if (!grown) break;
            memcpy(grown, out.paths, capacity * sizeof(char *));
            if (a.free) a.free(a.context, out.paths);
            out.paths = grown;
            capacity *= 2;
        }
        // Each path is a separate allocation that starts with the folder as given, so a relative
        // folder yields relative paths.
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

// ---- listings with sizes ----

static OsEntryStat os__entry_stat_of(const struct stat &st) {
    OsEntryStat e = {};
    if (S_ISLNK(st.st_mode)) e.kind = OS_ENTRY_LINK;
    else if (S_ISDIR(st.st_mode)) e.kind = OS_ENTRY_FOLDER;
    else if (S_ISREG(st.st_mode)) e.kind = OS_ENTRY_FILE;
    else e.kind = OS_ENTRY_OTHER;
    // For a link this is the length of the path it holds, not the size of its target, since the
    // callers query without following links.
    e.size = (u64)st.st_size;
    return e;
}

// Device and inode tell whether it is still the same folder, and the time whether its entries
// changed: adding, removing or renaming one moves it, while writing into an existing file does
// not. 2 s and 5 ns give 2000000005. Anything but a folder has `exists` at 0 with the other fields
// filled.
static OsFolderStamp os__folder_stamp_of(const struct stat &st) {
    OsFolderStamp f = {};
    f.exists = S_ISDIR(st.st_mode) ? 1 : 0;
    f.device = (u64)st.st_dev;
    f.inode = (u64)st.st_ino;
    f.changed_ns = (u64)st.st_mtim.tv_sec * 1000000000ull + (u64)st.st_mtim.tv_nsec;
    return f;
}

OsEntryStat os_entry_stat(const char *path) {
    os_files_gate(path);
    struct stat st;
    if (!path || lstat(path, &st) != 0) return OsEntryStat{};
    return os__entry_stat_of(st);
}

OsFolderStamp os_folder_stamp(const char *path) {
    os_files_gate(path);
    struct stat st;
    // The link itself is looked at, so a link to a folder gives a stamp with `exists` at 0.
    if (!path || lstat(path, &st) != 0) return OsFolderStamp{};
    return os__folder_stamp_of(st);
}

bool os_directory_list_stat(const char *folder, Allocator a, OsStatDirList *out, OsFolderStamp *stamp) {
    JX_ASSERT(out);
    *out = {};
    if (stamp) *stamp = {};
    os_files_gate(folder);
    if (!folder) return false;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat own;
    // Taken from the open descriptor, so it belongs to the very folder being listed, and before
    // the entries are read: a change made during the listing then shows as a newer stamp later
    // instead of going unnoticed.
    if (stamp && fstat(fd, &own) == 0) *stamp = os__folder_stamp_of(own);
    alignas(16) u8 buffer[32768];
    u32 capacity = 0;
    char gate_path[4096];
    u32 folder_len = os_files_cstr_len(folder);
    os__each_dirent(fd, buffer, sizeof buffer, [&](const LinuxDirent64 *d) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return false;
        u32 name_len = os_files_cstr_len(name);
        // The test hooks see the entry's own path, as a call naming it would.
        if (folder_len + 1 + name_len < sizeof gate_path) {
            memcpy(gate_path, folder, folder_len);
            gate_path[folder_len] = '/';
            memcpy(gate_path + folder_len + 1, name, name_len + 1);
            os_files_gate(gate_path);
        }
        struct stat st;
        // Asks by descriptor and bare name, so the folder may be renamed meanwhile and the length
        // of its path does not matter. Links are reported as links, and a failed query leaves the
        // empty value that the next line drops.
        OsEntryStat e = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? os__entry_stat_of(st) : OsEntryStat{};
        if (e.kind == OS_ENTRY_GONE) return false; // removed since the listing read it
        if (out->count == capacity) {
            // Storage is allocated only when the first entry arrives, for 64 entries, and doubles
            // from there.
            u32 grown = capacity ? capacity * 2 : 64;
            OsStatDirEntry *items = alloc_array<OsStatDirEntry>(a, grown);
            if (!items) return true;
            if (out->count) memcpy(items, out->items, out->count * sizeof(OsStatDirEntry));
            if (out->items && a.free) a.free(a.context, out->items);
            out->items = items;
            capacity = grown;
        }
        // The name is copied before the count goes up, so the list never holds an entry without a
        // name. Returning true ends the walk.
        char *copy = os_files_dup(a, name, name_len);
        if (!copy) return true;
        out->items[out->count++] = {copy, e};
        return false;
    });
    close(fd);
    return true;
}
