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

// The file /proc/self/task/<thread>/<name> into `out` (NUL-terminated); its length, 0 when unreadable.
static u32 os__read_task_file(u32 thread_id, const char *name, char *out, u32 size) {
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

// Whether the thread, asleep, sleeps in a system call on a marked descriptor.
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
    case 'S': return os__asleep_outside(thread_id) ? OS_THREAD_WAITS_OUTSIDE : OS_THREAD_WAITS_ON_PROGRAM;
    default: return OS_THREAD_WAITS_ON_PROGRAM;
    }
}
