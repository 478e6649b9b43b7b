// The one-copy guard: taking it (os_instance_start), the holder's answers to
// other starts (a thread of its own), and a start's question to the holder.
#include "os/os_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_console.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// A new holder's socket may meet the name still bound for a moment: the
// kernel drops the previous holder's guard and its socket one after the
// other as that process ends. Also how long a start waits for a holder that
// has its guard but no socket yet.
static constexpr u64 OS_INSTANCE_SOCKET_WAIT_MS = 1000;
static constexpr u64 OS_INSTANCE_RETRY_US = 20000;
static constexpr u32 OS_INSTANCE_LINE_SIZE = 256;

static struct {
    int folder_fd = -1; // the data folder, locked with flock
    int record_fd = -1; // "hub.lock" under a record lock, where a folder cannot be locked
    int listen_fd = -1;
    char program[64] = {};
    i32 made_private = 0; // 1: the data folder was open to others and is private now; -1: it stays open
    std::atomic<u32> closing{0};
    std::atomic<u32> requests{0};
} g_instance;

// ---- the guard ----

enum OsGuardTry : u32 {
    OS_GUARD_TAKEN,      // this process holds it now
    OS_GUARD_HELD,       // another process holds it
    OS_GUARD_UNAVAILABLE // no lock can be had (logged)
};

static void os__instance_error(int err, char *out, u32 size) {
    char buffer[128];
    cstr_copy(out, strerror_r(err, buffer, sizeof buffer), size);
}

// The data folder, open for the process's life and private to its user:
// whoever can open a folder can lock it, so no other user may. A new folder
// is made private from the start, never for a moment open to others.
static int os__open_data_folder(const char *root) {
    char parent[512];
    cstr_copy(parent, root, sizeof parent);
    const char *slash = cstr_find_last_char(parent, '/');
    if (slash && slash != parent) {
        parent[slash - parent] = 0;
        os_directory_create(parent);
    }
    if (mkdir(root, 0700) != 0 && errno != EEXIST) return -1;
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077)) {
        g_instance.made_private = st.st_uid == geteuid() && fchmod(fd, 0700) == 0 ? 1 : -1;
    }
    return fd;
}

// Said only by the start that runs: one that ends says nothing but its line.
static void os__say_privacy(const char *root) {
    if (g_instance.made_private > 0) LOG_INFO("os", "os_instance: % was open to other users; made private", root);
    if (g_instance.made_private < 0)
        LOG_WARN("os", "os_instance: % is open to other users and cannot be made private; they can hold its guard",
                 root);
}

// Where a folder cannot be locked (NFS turns flock into a record lock, which
// a folder opened for reading cannot take), a record lock on "hub.lock"
// stands in: a file in the folder, so deleting it undoes the guard there.
static OsGuardTry os__try_record_lock(const char *root) {
    if (g_instance.record_fd < 0) {
        char path[600];
        format_buf(path, sizeof path, "%/hub.lock", root);
        g_instance.record_fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (g_instance.record_fd < 0) {
            char why[128];
            os__instance_error(errno, why, sizeof why);
            LOG_WARN("os", "os_instance: cannot open % (%); going on without a guard", (const char *)path, why);
            return OS_GUARD_UNAVAILABLE;
        }
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(g_instance.record_fd, F_SETLK, &lock) == 0) return OS_GUARD_TAKEN;
    if (errno == EACCES || errno == EAGAIN) return OS_GUARD_HELD;
    char why[128];
    os__instance_error(errno, why, sizeof why);
    LOG_WARN("os", "os_instance: cannot lock %/hub.lock (%); going on without a guard", root, why);
    close(g_instance.record_fd);
    g_instance.record_fd = -1;
    return OS_GUARD_UNAVAILABLE;
}

static OsGuardTry os__try_guard(const char *root) {
    if (g_instance.record_fd >= 0) return os__try_record_lock(root);
    if (flock(g_instance.folder_fd, LOCK_EX | LOCK_NB) == 0) return OS_GUARD_TAKEN;
    if (errno == EWOULDBLOCK) return OS_GUARD_HELD;
    char why[128];
    os__instance_error(errno, why, sizeof why);
    LOG_WARN("os", "os_instance: the folder % cannot be locked (%); its file hub.lock is locked instead", root, why);
    return os__try_record_lock(root);
}

// "hub.lock" names the holder for people; the guard is what counts. Written
// only into a file of its own: never through a link, never into a file a
// hard link planted at the name shares.
static void os__write_record(const char *root) {
    int fd = g_instance.record_fd;
    if (fd < 0) {
        char path[600];
        format_buf(path, sizeof path, "%/hub.lock", root);
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
    }
    char pid[24];
    u32 n = format_buf(pid, sizeof pid, "%\n", (u32)getpid());
    struct stat st;
    bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    bool written = own && ftruncate(fd, 0) == 0 && pwrite(fd, pid, n, 0) == (ssize_t)n;
    (void)written;
    // Closing a descriptor of a file drops this process's record locks on it.
    if (fd != g_instance.record_fd) close(fd);
}

// ---- the socket ----

static socklen_t os__socket_address(const struct stat *folder, struct sockaddr_un *addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    u32 n = format_buf(addr->sun_path + 1, sizeof addr->sun_path - 1, "jx-instance/%-%", fmt_hex(folder->st_dev, 16),
                       fmt_hex(folder->st_ino, 16));
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

u32 os_instance_socket_name(const char *folder, char *out, u32 size) {
    struct stat st;
    if (!folder || !out || size == 0 || stat(folder, &st) != 0) return 0;
    struct sockaddr_un addr;
    socklen_t len = os__socket_address(&st, &addr);
    u32 n = (u32)(len - offsetof(struct sockaddr_un, sun_path) - 1);
    return cstr_copy_n(out, size, addr.sun_path + 1, n) == n ? n : 0;
}

// The peer's process and whether it is of this process's user. Abstract
// names carry no permissions: any user can bind one or connect to it.
static bool os__peer_is_ours(int fd, u32 *pid) {
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (pid) *pid = cred.pid > 0 ? (u32)cred.pid : 0;
    return cred.uid == geteuid();
}

// Accepts and answers on a thread of its own, so a hub deep in a long frame,
// or already closing, answers at once. Another user's connections get no
// answer and do not count.
static void os__answer_thread(void *) {
    for (;;) {
        int fd = accept4(g_instance.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                os_sleep_precise(100000);
                continue;
            }
            LOG_WARN("os", "os_instance: other starts can no longer reach this one (accept: error %)", errno);
            return;
        }
        if (os__peer_is_ours(fd, nullptr)) {
            bool closing = g_instance.closing.load() != 0;
            char line[OS_INSTANCE_LINE_SIZE];
            u32 n = format_buf(line, sizeof line, "% % %\n", (const char *)g_instance.program, (u32)getpid(),
                               closing ? "closing" : "running");
            bool sent = send(fd, line, n, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n;
            if (sent && !closing) g_instance.requests.fetch_add(1);
        }
        close(fd);
    }
}

// Another process may hold the name: the previous holder for a moment, or
// one that took it to keep this one from being reached. This one runs all
// the same; other starts then rely on the guard alone.
static void os__open_socket(const struct stat *folder) {
    struct sockaddr_un addr;
    socklen_t len = os__socket_address(folder, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    u64 start = os_now_ns();
    int err = 0;
    while (bind(fd, (struct sockaddr *)&addr, len) != 0) {
        err = errno;
        if (err != EADDRINUSE || os_ns_between(os_now_ns(), start) / 1000000 >= OS_INSTANCE_SOCKET_WAIT_MS) break;
        os_sleep_precise(OS_INSTANCE_RETRY_US);
        err = 0;
    }
    if (err == 0 && listen(fd, 16) != 0) err = errno;
    if (err != 0) {
        char why[128];
        os__instance_error(err, why, sizeof why);
        LOG_WARN("os", "os_instance: other starts cannot reach this one: its socket % cannot be opened (%)",
                 (const char *)(addr.sun_path + 1), why);
        close(fd);
        return;
    }
    g_instance.listen_fd = fd;
    OsThread *t = os_thread_start(os__answer_thread, nullptr);
    if (!t) {
        LOG_WARN("os", "os_instance: other starts cannot reach this one: no thread to answer them");
        return;
    }
    os_thread_set_name(t, "instance-answer");
    os_thread_release(t);
}

// ---- asking the holder ----

enum OsAnswerKind : u32 {
    OS_ANSWER_RUNNING,
    OS_ANSWER_CLOSING,
    OS_ANSWER_NOBODY,     // nothing listens on the name, or it hung up at once: a holder starting or ending
    OS_ANSWER_UNBELIEVED, // none in time, not understood, or another user's: `why` says
};

struct OsAnswer {
    OsAnswerKind kind;
    u32 pid;
    char why[96];
};

// "<program> <pid> running|closing\n", naming this program and the process
// the kernel says answered.
static OsAnswerKind os__read_answer_line(const char *line, u32 len, u32 peer_pid) {
    if (len == 0 || line[len - 1] != '\n') return OS_ANSWER_UNBELIEVED;
    u32 program_len = (u32)strlen(g_instance.program);
    if (len <= program_len + 1 || memcmp(line, g_instance.program, program_len) != 0 || line[program_len] != ' ')
        return OS_ANSWER_UNBELIEVED;
    const char *at = line + program_len + 1;
    const char *end = line + len - 1;
    u64 pid = 0;
    const char *digits = at;
    while (at < end && *at >= '0' && *at <= '9' && pid < 0xFFFFFFFFull) pid = pid * 10 + (u64)(*at++ - '0');
    if (at == digits || at >= end || *at != ' ' || pid != peer_pid) return OS_ANSWER_UNBELIEVED;
    at++;
    if (cstr_equal_n(at, (u32)(end - at), "running", 7)) return OS_ANSWER_RUNNING;
    if (cstr_equal_n(at, (u32)(end - at), "closing", 7)) return OS_ANSWER_CLOSING;
    return OS_ANSWER_UNBELIEVED;
}

static OsAnswer os__unbelieved(u32 pid, const char *why) {
    OsAnswer a = {OS_ANSWER_UNBELIEVED, pid, {}};
    cstr_copy(a.why, why, sizeof a.why);
    return a;
}

static OsAnswer os__ask(const struct stat *folder) {
    struct sockaddr_un addr;
    socklen_t len = os__socket_address(folder, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os__unbelieved(0, "no socket to ask it with");
    if (connect(fd, (struct sockaddr *)&addr, len) != 0) {
        int err = errno;
        close(fd);
        if (err == ECONNREFUSED || err == ENOENT) return {OS_ANSWER_NOBODY, 0, "nothing answers for it"};
        // A full backlog: the holder has not accepted for many starts.
        if (err == EAGAIN) return os__unbelieved(0, "it takes no more questions");
        return os__unbelieved(0, "it cannot be asked");
    }
    u32 pid = 0;
    if (!os__peer_is_ours(fd, &pid)) {
        close(fd);
        char why[96];
        format_buf(why, sizeof why, "process %, which answers for it, belongs to another user", pid);
        return os__unbelieved(0, why);
    }
    char line[OS_INSTANCE_LINE_SIZE];
    u32 got = 0;
    u64 start = os_now_ns();
    bool ended = false;
    while (got < sizeof line && (got == 0 || line[got - 1] != '\n') && !ended) {
        u64 waited_ms = os_ns_between(os_now_ns(), start) / 1000000;
        if (waited_ms >= OS_INSTANCE_ANSWER_WAIT_MS) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(OS_INSTANCE_ANSWER_WAIT_MS - waited_ms)) <= 0) continue;
        ssize_t r = recv(fd, line + got, sizeof line - got, 0);
        if (r > 0) got += (u32)r;
        else if (r == 0 || (errno != EINTR && errno != EAGAIN)) ended = true;
    }
    close(fd);
    char why[96];
    if (got == 0 && ended) {
        OsAnswer a = {OS_ANSWER_NOBODY, pid, {}};
        format_buf(a.why, sizeof a.why, "process % hung up without an answer", pid);
        return a;
    }
    if (got == 0) {
        format_buf(why, sizeof why, "process % gave no answer within % s", pid, OS_INSTANCE_ANSWER_WAIT_MS / 1000);
        return os__unbelieved(pid, why);
    }
    OsAnswerKind kind = os__read_answer_line(line, got, pid);
    if (kind == OS_ANSWER_UNBELIEVED) {
        format_buf(why, sizeof why, "the answer of process % was not understood", pid);
        return os__unbelieved(pid, why);
    }
    return {kind, pid, {}};
}

// ---- the start ----

static void os__say(const char *line, u32 n) { os_console_write(2, line, n); }

// The guard alone says that another copy runs: whatever answered, if
// anything did, is not believed.
static void os__say_unreached(const char *program, const OsAnswer *a) {
    char line[OS_INSTANCE_LINE_SIZE + 128];
    os__say(line, format_buf(line, sizeof line, "% is already running but could not be reached (%)\n", program,
                             (const char *)a->why));
}

static bool os__past(u64 start_ns, u64 ms) { return os_ns_between(os_now_ns(), start_ns) / 1000000 >= ms; }

OsInstanceStart os_instance_start(const char *program) {
    JX_ASSERT(g_instance.folder_fd < 0 && program);
    cstr_copy(g_instance.program, program, sizeof g_instance.program);
    char root[512];
    if (!os_data_root(root, sizeof root)) {
        LOG_WARN("os", "os_instance: no data folder; going on without a guard");
        return OS_INSTANCE_RUN;
    }
    g_instance.folder_fd = os__open_data_folder(root);
    struct stat folder;
    if (g_instance.folder_fd < 0 || fstat(g_instance.folder_fd, &folder) != 0) {
        char why[128];
        os__instance_error(errno, why, sizeof why);
        LOG_WARN("os", "os_instance: cannot open the data folder % (%); going on without a guard", (const char *)root,
                 why);
        return OS_INSTANCE_RUN;
    }
    u64 closing_from = 0, nobody_from = 0;
    u32 closing_pid = 0;
    char line[OS_INSTANCE_LINE_SIZE + 128];
    for (;;) {
        OsGuardTry guard = os__try_guard(root);
        if (guard == OS_GUARD_UNAVAILABLE) return OS_INSTANCE_RUN;
        if (guard == OS_GUARD_TAKEN) {
            os__say_privacy(root);
            os__write_record(root);
            os__open_socket(&folder);
            if (closing_from) LOG_INFO("os", "os_instance: the closing copy has ended; this one runs");
            return OS_INSTANCE_RUN;
        }
        OsAnswer a = os__ask(&folder);
        if (a.kind != OS_ANSWER_NOBODY) nobody_from = 0;
        else if (!nobody_from) nobody_from = os_now_ns();
        if (a.kind == OS_ANSWER_RUNNING) {
            os__say(line, format_buf(line, sizeof line, "% is already running (process %)\n", program, a.pid));
            return OS_INSTANCE_END;
        }
        if (a.kind == OS_ANSWER_CLOSING && !closing_from) {
            closing_from = os_now_ns();
            closing_pid = a.pid;
            os__say(line, format_buf(line, sizeof line, "% (process %) is closing; waiting for it to end\n", program,
                                     a.pid));
        }
        if (closing_from) {
            // Whatever else it answers now, it is on its way out.
            if (os__past(closing_from, OS_INSTANCE_CLOSING_WAIT_MS)) {
                os__say(line, format_buf(line, sizeof line, "% (process %) did not end within % s; not started\n",
                                         program, closing_pid, OS_INSTANCE_CLOSING_WAIT_MS / 1000));
                return OS_INSTANCE_END;
            }
        } else if (a.kind == OS_ANSWER_UNBELIEVED ||
                   (a.kind == OS_ANSWER_NOBODY && os__past(nobody_from, OS_INSTANCE_SOCKET_WAIT_MS))) {
            os__say_unreached(program, &a);
            return OS_INSTANCE_END;
        }
        // A holder that has just ended, or has its guard but no socket yet.
        os_sleep_precise(OS_INSTANCE_RETRY_US);
    }
}

void os_instance_closing() { g_instance.closing.store(1); }

void os_instance_closing_withdrawn() { g_instance.closing.store(0); }

u32 os_instance_requests() { return g_instance.requests.exchange(0); }
