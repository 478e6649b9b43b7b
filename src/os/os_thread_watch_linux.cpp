#include "os/os_thread_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

enum { OS_OUTSIDE_MAX = 8, OS_POLL_LOOK_MAX = 16 };

// -1 marks a free entry; readers scan without a lock, writers claim an
// entry with a compare-and-swap.
static std::atomic<i32> g_outside[OS_OUTSIDE_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1};

void os_outside_descriptor_add(i32 fd) {
    if (fd < 0) return;
    for (std::atomic<i32> &slot : g_outside) {
        i32 free_mark = -1;
        if (slot.compare_exchange_strong(free_mark, fd)) return;
    }
}

void os_outside_descriptor_remove(i32 fd) {
    if (fd < 0) return;
    for (std::atomic<i32> &slot : g_outside) {
        i32 expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

static bool os__is_outside(i64 fd) {
    if (fd < 0) return false;
    for (std::atomic<i32> &slot : g_outside)
        if (slot.load(std::memory_order_relaxed) == fd) return true;
    return false;
}

static std::atomic<u64> g_task_files_read{0};

u64 os_thread_watch_files_read() { return g_task_files_read.load(std::memory_order_relaxed); }

// The file /proc/self/task/<thread>/<name> into `out` (NUL-terminated); its length, 0 when unreadable.
static u32 os__read_task_file(u32 thread_id, const char *name, char *out, u32 size) {
    g_task_files_read.fetch_add(1, std::memory_order_relaxed);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/%s", thread_id, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return 0;
    out[n] = 0;
    return (u32)n;
}

b32 os_thread_sched_ns(u32 thread_id, u64 *ran_ns, u64 *queued_ns) {
    char text[128];
    if (!thread_id || !os__read_task_file(thread_id, "schedstat", text, sizeof text)) return 0;
    char *end = nullptr;
    u64 ran = strtoull(text, &end, 10);
    if (end == text) return 0;
    char *second = end;
    u64 queued = strtoull(second, &end, 10);
    if (end == second) return 0;
    *ran_ns = ran;
    *queued_ns = queued;
    return 1;
}

// The thread's state letter from its stat line, 0 when unreadable.
static char os__thread_state(u32 thread_id) {
    char text[512];
    if (!os__read_task_file(thread_id, "stat", text, sizeof text)) return 0;
    // The name in parentheses may hold anything, ')' included: the state
    // follows the last one.
    const char *close_paren = nullptr;
    for (const char *c = text; *c; c++)
        if (*c == ')') close_paren = c;
    if (!close_paren || close_paren[1] != ' ') return 0;
    return close_paren[2];
}

// The descriptors of a poll the thread sleeps in, read from this process's
// own memory through the kernel, so a stack that changed meanwhile costs a
// wrong answer, never a fault.
static bool os__poll_waits_outside(u64 fds_address, u64 count) {
    struct pollfd fds[OS_POLL_LOOK_MAX];
    if (count == 0) return false;
    if (count > OS_POLL_LOOK_MAX) count = OS_POLL_LOOK_MAX;
    struct iovec local = {fds, (size_t)count * sizeof fds[0]};
    struct iovec remote = {(void *)(uintptr_t)fds_address, local.iov_len};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)local.iov_len) return false;
    for (u64 i = 0; i < count; i++)
        if (os__is_outside(fds[i].fd)) return true;
    return false;
}

// Whether descriptor `fd` of this process names something in a file system
// (a file, a folder, a device node, a named pipe), not a pipe, socket or
// event of the program's own. Read from the descriptor's link, which asks
// the file system nothing, so a mount that does not answer cannot hold the
// look itself.
static bool os__is_file_system(i64 fd) {
    if (fd < 0) return false;
    char path[48], target[8];
    snprintf(path, sizeof path, "/proc/self/fd/%lld", (long long)fd);
    ssize_t n = readlink(path, target, sizeof target);
    return n > 0 && target[0] == '/';
}

// System calls that name a path, or work on a folder or a file's data and
// metadata: a thread asleep in one waits on a file system, which may be a
// disk, a network or a FUSE server answering late, in state S as often as
// in D.
static bool os__is_path_call(i64 number) {
    switch (number) {
    case SYS_open:
    case SYS_openat:
    case SYS_openat2:
    case SYS_creat:
    case SYS_stat:
    case SYS_lstat:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_statfs:
    case SYS_access:
    case SYS_faccessat:
    case SYS_faccessat2:
    case SYS_readlink:
    case SYS_readlinkat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rmdir:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_symlink:
    case SYS_symlinkat:
    case SYS_chmod:
    case SYS_fchmodat:
    case SYS_chown:
    case SYS_lchown:
    case SYS_fchownat:
    case SYS_utimensat:
    case SYS_truncate:
    case SYS_getxattr:
    case SYS_lgetxattr:
    case SYS_listxattr:
    case SYS_llistxattr:
    case SYS_setxattr:
    case SYS_lsetxattr:
    case SYS_sync: return true;
    default: return false;
    }
}

// System calls on a descriptor that reach its file system when the
// descriptor names one.
static bool os__is_descriptor_file_call(i64 number) {
    switch (number) {
    case SYS_read:
    case SYS_readv:
    case SYS_pread64:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
    case SYS_sync_file_range:
    case SYS_fstat:
    case SYS_fstatfs:
    case SYS_getdents64:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_fchmod:
    case SYS_fchown:
    case SYS_fgetxattr:
    case SYS_fsetxattr:
    case SYS_copy_file_range: return true;
    default: return false;
    }
}

// Whether the thread, asleep, sleeps in a system call on a marked
// descriptor, or in one on a file system.
static bool os__asleep_outside(u32 thread_id) {
    char text[256];
    if (!os__read_task_file(thread_id, "syscall", text, sizeof text)) return false;
    // "<number> <six arguments> <stack> <pc>", or "running", or "-1 ..." outside a call.
    char *cursor = text, *end = nullptr;
    i64 number = strtoll(cursor, &end, 10);
    if (end == cursor || number < 0) return false;
    u64 args[2] = {};
    for (u64 &arg : args) {
        cursor = end;
        arg = strtoull(cursor, &end, 16);
        if (end == cursor) return false;
    }
    if (os__is_path_call(number)) return true;
    if (os__is_descriptor_file_call(number) && os__is_file_system((i64)args[0])) return true;
    switch (number) {
    case SYS_poll:
    case SYS_ppoll: return os__poll_waits_outside(args[0], args[1]);
    case SYS_read:
    case SYS_readv:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_write:
    case SYS_writev:
    case SYS_sendto:
    case SYS_sendmsg: return os__is_outside((i64)args[0]);
    default: return false;
    }
}

OsThreadWait os_thread_wait(u32 thread_id) {
    if (!thread_id) return OS_THREAD_WAITS_ON_PROGRAM;
    switch (os__thread_state(thread_id)) {
    case 'R': return OS_THREAD_WAITS_FOR_PROCESSOR;
    // Uninterruptible: the kernel holds it for a disk, or for a page the
    // machine swapped out.
    case 'D': return OS_THREAD_WAITS_OUTSIDE;
    // Interruptible: a FUSE or network file system's wait looks like any
    // other sleep; the call it sleeps in tells.
    case 'S': return os__asleep_outside(thread_id) ? OS_THREAD_WAITS_OUTSIDE : OS_THREAD_WAITS_ON_PROGRAM;
    default: return OS_THREAD_WAITS_ON_PROGRAM;
    }
}
