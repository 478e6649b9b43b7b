// The one-copy guard: taking it (os_instance_start), the holder's answers to
// other starts (a thread of its own), a start's questions to the holder and
// its wait for the guard, and the guard's handover to the updated program.
#include "os/os_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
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
// other as that process ends.
static constexpr u64 OS_INSTANCE_SOCKET_WAIT_MS = 1000;
static constexpr u64 OS_INSTANCE_RETRY_MS = 20;
// How often a waiting start asks again: another start may have taken the
// guard meanwhile, or a restart's updated copy may have come up.
static constexpr u64 OS_INSTANCE_ASK_AGAIN_MS = 250;
static constexpr u32 OS_INSTANCE_LINE_SIZE = 256;
// Requests to come to the front that wait for the frame loop at once; more
// are told "running" and hung up on, and ask again.
static constexpr u32 OS_INSTANCE_HELD_MAX = 32;
// Starts that wait to be accepted: while the program is being replaced by
// its update nobody accepts for a moment, and each start asks again.
static constexpr int OS_INSTANCE_BACKLOG = 64;
static const char OS_INSTANCE_GUARD_FOLDER[] = "hub.guard";
static const char OS_INSTANCE_HANDOVER_VAR[] = "JX_INSTANCE_HANDOVER";
// Names tried for a guard folder that is not what this program made.
static constexpr u32 OS_INSTANCE_ASIDE_NAMES = 64;

enum OsInstanceWord : u32 { OS_WORD_RUNNING, OS_WORD_CLOSING, OS_WORD_RESTARTING };

struct OsHeldRequest {
    int fd;
    u32 seq;
};

static struct {
    int guard_fd = -1;  // the guard folder, locked with flock
    int record_fd = -1; // "hub.lock" under a record lock, where a folder cannot be locked
    int listen_fd = -1;
    int wake_fd = -1; // wakes the answer thread: a close, or requests to answer
    char program[64] = {};
    char handover[128] = {};
    std::atomic<u32> word{OS_WORD_RUNNING};
    std::atomic<u32> arrived{0};     // requests held so far (counted by the answer thread)
    u32 taken = 0;                   // of them, taken by the frame loop
    std::atomic<u32> answer_upto{0}; // of them, the ones to answer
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

static bool os__set_cloexec(int fd, bool on) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) == 0;
}

// The data folder itself is the user's: made private when the program makes
// it, and otherwise left as it is (it may be a link to a folder shared with
// a group, whose mode is the user's choice).
static bool os__make_data_folder(const char *root) {
    char parent[512];
    cstr_copy(parent, root, sizeof parent);
    const char *slash = cstr_find_last_char(parent, '/');
    if (slash && slash != parent) {
        parent[slash - parent] = 0;
        os_directory_create(parent);
    }
    return mkdir(root, 0700) == 0 || errno == EEXIST;
}

// Only a folder this program made is trusted with the guard: a folder of
// this user that nobody else may open. Whoever can open a folder can lock
// it, and a descriptor opened while a folder was open to others outlives any
// later change of its mode; a folder made 0700 never was.
static bool os__guard_folder_is_ours(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Moves whatever stands at the guard's name aside, kept for the user to look
// at. What it moved is checked afterwards: a start running at the same
// moment may have put its own guard folder there, which goes back.
static bool os__move_guard_aside(const char *root, const char *path) {
    struct stat before;
    if (lstat(path, &before) != 0) return errno == ENOENT;
    char aside[600];
    for (u32 i = 1; i <= OS_INSTANCE_ASIDE_NAMES; i++) {
        format_buf(aside, sizeof aside, "%/%.moved-%", root, OS_INSTANCE_GUARD_FOLDER, i);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return errno == ENOENT;
        }
        struct stat moved;
        if (lstat(aside, &moved) == 0 && (moved.st_dev != before.st_dev || moved.st_ino != before.st_ino)) {
            renameat2(AT_FDCWD, aside, AT_FDCWD, path, RENAME_NOREPLACE);
            return true;
        }
        const char *what = S_ISLNK(before.st_mode)   ? "a link"
                           : !S_ISDIR(before.st_mode) ? "not a folder"
                           : before.st_uid != geteuid() ? "a folder of another user"
                                                        : "a folder open to other users";
        LOG_WARN("os", "os_instance: % was % and could have kept this program out; moved aside to %", path, what,
                 (const char *)aside);
        return true;
    }
    return false;
}

// The guard folder, open for the process's life. Made private from the
// start, never for a moment open to others.
static int os__open_guard_folder(const char *root) {
    char path[600];
    format_buf(path, sizeof path, "%/%", root, OS_INSTANCE_GUARD_FOLDER);
    for (u32 attempt = 0; attempt < 4; attempt++) {
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && os__guard_folder_is_ours(fd)) return fd;
        if (fd >= 0) close(fd);
        else if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT && errno != EACCES) return -1;
        if (!os__move_guard_aside(root, path)) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Where no guard folder can be made (a data folder the user made read-only),
// the data folder itself is locked: whoever may open it can hold that
// guard, which the line says.
static int os__open_data_folder_as_guard(const char *root) {
    char why[128];
    os__instance_error(errno, why, sizeof why);
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        char whole[128];
        os__instance_error(errno, whole, sizeof whole);
        LOG_WARN("os", "os_instance: no guard folder can be made in % (%), nor the folder opened (%); going on "
                 "without a guard", root, (const char *)why, (const char *)whole);
        return -1;
    }
    LOG_WARN("os", "os_instance: no guard folder can be made in % (%); the folder itself is locked, which every "
             "user who may open it can do too", root, (const char *)why);
    return fd;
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
    if (flock(g_instance.guard_fd, LOCK_EX | LOCK_NB) == 0) return OS_GUARD_TAKEN;
    if (errno == EWOULDBLOCK) return OS_GUARD_HELD;
    char why[128];
    os__instance_error(errno, why, sizeof why);
    LOG_WARN("os", "os_instance: the folder %/% cannot be locked (%); the file hub.lock is locked instead", root,
             OS_INSTANCE_GUARD_FOLDER, why);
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

static const char *os__word_text(u32 word) {
    return word == OS_WORD_CLOSING ? "closing" : word == OS_WORD_RESTARTING ? "restarting" : "running";
}

static bool os__send_line(int fd, const char *word) {
    char line[OS_INSTANCE_LINE_SIZE];
    u32 n = format_buf(line, sizeof line, "% % %\n", (const char *)g_instance.program, (u32)getpid(), word);
    return send(fd, line, n, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n;
}

// Safe in a signal handler.
static void os__wake_answers() {
    if (g_instance.wake_fd < 0) return;
    u64 one = 1;
    ssize_t r = write(g_instance.wake_fd, &one, sizeof one);
    (void)r;
}

static bool os__seq_reached(u32 seq, u32 upto) { return (i32)(seq - upto) <= 0; }

// Answers every held request that is due: all of them once a close has been
// announced, the ones the frame loop handled, and lets go of the ones whose
// start went away. Returns how many are still held.
static u32 os__answer_held(OsHeldRequest *held, u32 count, const struct pollfd *polled) {
    u32 word = g_instance.word.load();
    u32 upto = g_instance.answer_upto.load();
    u32 kept = 0;
    for (u32 i = 0; i < count; i++) {
        bool gone = (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        bool due = word != OS_WORD_RUNNING || os__seq_reached(held[i].seq, upto);
        if (due && !gone) os__send_line(held[i].fd, word != OS_WORD_RUNNING ? os__word_text(word) : "raised");
        if (due || gone) close(held[i].fd);
        else held[kept++] = held[i];
    }
    return kept;
}

// Answers at once what this copy is doing; a running copy keeps the
// question as a request to come to the front, answered once the frame loop
// has handled it. Another user's connections get no answer and do not count.
static bool os__accept_one(OsHeldRequest *held, u32 *count) {
    int fd = accept4(g_instance.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            os_sleep_precise(100000);
            return true;
        }
        LOG_WARN("os", "os_instance: other starts can no longer reach this one (accept: error %)", errno);
        return false;
    }
    u32 word = g_instance.word.load();
    bool hold = os__peer_is_ours(fd, nullptr) && os__send_line(fd, os__word_text(word)) && word == OS_WORD_RUNNING &&
                *count < OS_INSTANCE_HELD_MAX;
    if (!hold) {
        close(fd);
        return true;
    }
    held[(*count)++] = {fd, g_instance.arrived.fetch_add(1) + 1};
    return true;
}

// A thread of its own, so a hub deep in a long frame, or already closing,
// answers at once.
static void os__answer_thread(void *) {
    OsHeldRequest held[OS_INSTANCE_HELD_MAX];
    u32 count = 0;
    struct pollfd p[2 + OS_INSTANCE_HELD_MAX];
    for (;;) {
        p[0] = {g_instance.wake_fd, POLLIN, 0};
        p[1] = {count < OS_INSTANCE_HELD_MAX ? g_instance.listen_fd : -1, POLLIN, 0};
        for (u32 i = 0; i < count; i++) p[2 + i] = {held[i].fd, POLLRDHUP, 0};
        if (poll(p, 2 + count, -1) < 0) {
            if (errno == EINTR) continue;
            LOG_WARN("os", "os_instance: other starts can no longer reach this one (poll: error %)", errno);
            return;
        }
        if (p[0].revents & POLLIN) {
            u64 value;
            ssize_t r = read(g_instance.wake_fd, &value, sizeof value);
            (void)r;
        }
        count = os__answer_held(held, count, p + 2);
        if ((p[1].revents & POLLIN) && !os__accept_one(held, &count)) return;
    }
}

// The socket handed over by the program this one replaced, when it is this
// data folder's listening socket.
static bool os__is_our_listener(int fd, const struct stat *folder) {
    int listening = 0;
    socklen_t n = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) return false;
    struct sockaddr_un want, have = {};
    socklen_t want_len = os__socket_address(folder, &want), have_len = sizeof have;
    return getsockname(fd, (struct sockaddr *)&have, &have_len) == 0 && have_len == want_len &&
           memcmp(&have, &want, want_len) == 0;
}

// Another process may hold the name: the previous holder for a moment, or
// one that took it to keep this one from being reached. This one runs all
// the same; other starts then rely on the guard alone.
static int os__listen(const struct stat *folder) {
    struct sockaddr_un addr;
    socklen_t len = os__socket_address(folder, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    u64 start = os_now_ns();
    int err = 0;
    while (bind(fd, (struct sockaddr *)&addr, len) != 0) {
        err = errno;
        if (err != EADDRINUSE || os_ns_between(os_now_ns(), start) / 1000000 >= OS_INSTANCE_SOCKET_WAIT_MS) break;
        os_sleep_precise(OS_INSTANCE_RETRY_MS * 1000);
        err = 0;
    }
    if (err == 0 && listen(fd, OS_INSTANCE_BACKLOG) != 0) err = errno;
    if (err != 0) {
        char why[128];
        os__instance_error(err, why, sizeof why);
        LOG_WARN("os", "os_instance: other starts cannot reach this one: its socket % cannot be opened (%)",
                 (const char *)(addr.sun_path + 1), why);
        close(fd);
        return -1;
    }
    return fd;
}

static void os__open_socket(const struct stat *folder, int inherited) {
    int fd = inherited >= 0 ? inherited : os__listen(folder);
    if (fd < 0) return;
    g_instance.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_instance.wake_fd < 0) {
        LOG_WARN("os", "os_instance: other starts cannot reach this one: no eventfd (error %)", errno);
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
    OS_ANSWER_RAISED,     // it runs and has come to the front
    OS_ANSWER_RUNNING,    // it runs, and had not yet come to the front when the wait ended
    OS_ANSWER_CLOSING,    // on its way out
    OS_ANSWER_RESTARTING, // handing over to its updated copy
    OS_ANSWER_NOBODY,     // nothing listens on the name, or it hung up: a holder starting or ending
    OS_ANSWER_UNBELIEVED, // none in time, not understood, or another user's: `why` says
    OS_ANSWER_GUARD_FREE, // the guard came free while asking
};

struct OsAnswer {
    OsAnswerKind kind;
    u32 pid;
    char why[96];
};

enum OsLineRead : u32 { OS_LINE_READ, OS_LINE_TIMED_OUT, OS_LINE_ENDED, OS_LINE_GUARD_FREE };

struct OsLineReader {
    char bytes[2 * OS_INSTANCE_LINE_SIZE];
    u32 len;
    u32 line_start, line_end; // the last line read
};

// The next line, waiting until `until_ns` at most. `guard_event` (-1: none)
// becomes readable once this start holds the guard.
static OsLineRead os__read_line(int fd, int guard_event, u64 until_ns, OsLineReader *r) {
    r->line_start = r->line_end;
    for (;;) {
        for (u32 i = r->line_start; i < r->len; i++) {
            if (r->bytes[i] != '\n') continue;
            r->line_end = i + 1;
            return OS_LINE_READ;
        }
        if (r->len == sizeof r->bytes) return OS_LINE_ENDED;
        u64 now = os_now_ns();
        if (now >= until_ns) return OS_LINE_TIMED_OUT;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {guard_event, POLLIN, 0}};
        int ms = (int)((until_ns - now + 999999) / 1000000);
        if (poll(p, 2, ms) <= 0) continue;
        if (p[1].revents & POLLIN) return OS_LINE_GUARD_FREE;
        ssize_t got = recv(fd, r->bytes + r->len, sizeof r->bytes - r->len, 0);
        if (got > 0) r->len += (u32)got;
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) return OS_LINE_ENDED;
    }
}

// "<program> <pid> <word>\n", naming this program and the process the kernel
// says answered; the word's index in `words`, or -1.
static i32 os__read_answer_line(const char *line, u32 len, u32 peer_pid, const char *const *words, u32 word_count) {
    if (len == 0 || line[len - 1] != '\n') return -1;
    u32 program_len = (u32)strlen(g_instance.program);
    if (len <= program_len + 1 || memcmp(line, g_instance.program, program_len) != 0 || line[program_len] != ' ')
        return -1;
    const char *at = line + program_len + 1;
    const char *end = line + len - 1;
    u64 pid = 0;
    const char *digits = at;
    while (at < end && *at >= '0' && *at <= '9' && pid < 0xFFFFFFFFull) pid = pid * 10 + (u64)(*at++ - '0');
    if (at == digits || at >= end || *at != ' ' || pid != peer_pid) return -1;
    at++;
    for (u32 i = 0; i < word_count; i++)
        if (cstr_equal_n(at, (u32)(end - at), words[i], (u32)strlen(words[i]))) return (i32)i;
    return -1;
}

static OsAnswer os__answer(OsAnswerKind kind, u32 pid, const char *why) {
    OsAnswer a = {kind, pid, {}};
    cstr_copy(a.why, why, sizeof a.why);
    return a;
}

static OsAnswer os__not_understood(u32 pid) {
    char why[96];
    format_buf(why, sizeof why, "the answer of process % was not understood", pid);
    return os__answer(OS_ANSWER_UNBELIEVED, pid, why);
}

// After "running", the holder's answer to the request to come to the front.
static OsAnswer os__read_raise_answer(int fd, int guard_event, u64 deadline_ns, u32 pid, OsLineReader *r) {
    static const char *const words[] = {"raised", "closing", "restarting"};
    static const OsAnswerKind kinds[] = {OS_ANSWER_RAISED, OS_ANSWER_CLOSING, OS_ANSWER_RESTARTING};
    char why[96];
    switch (os__read_line(fd, guard_event, deadline_ns, r)) {
    case OS_LINE_GUARD_FREE: return os__answer(OS_ANSWER_GUARD_FREE, pid, "");
    case OS_LINE_TIMED_OUT: return os__answer(OS_ANSWER_RUNNING, pid, "");
    case OS_LINE_ENDED:
        format_buf(why, sizeof why, "process % hung up without raising its window", pid);
        return os__answer(OS_ANSWER_NOBODY, pid, why);
    case OS_LINE_READ: break;
    }
    i32 word = os__read_answer_line(r->bytes + r->line_start, r->line_end - r->line_start, pid, words, 3);
    return word < 0 ? os__not_understood(pid) : os__answer(kinds[word], pid, "");
}

// A holder that answered "running" gets OS_INSTANCE_HOLDER_WAIT_MS from then
// to raise its window.
static OsAnswer os__ask(const struct stat *folder, int guard_event) {
    struct sockaddr_un addr;
    socklen_t len = os__socket_address(folder, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os__answer(OS_ANSWER_UNBELIEVED, 0, "no socket to ask it with");
    if (connect(fd, (struct sockaddr *)&addr, len) != 0) {
        int err = errno;
        close(fd);
        if (err == ECONNREFUSED || err == ENOENT) return os__answer(OS_ANSWER_NOBODY, 0, "nothing answers for it");
        // A full backlog: the holder has not accepted for many starts.
        if (err == EAGAIN) return os__answer(OS_ANSWER_UNBELIEVED, 0, "it takes no more questions");
        return os__answer(OS_ANSWER_UNBELIEVED, 0, "it cannot be asked");
    }
    u32 pid = 0;
    char why[96];
    if (!os__peer_is_ours(fd, &pid)) {
        close(fd);
        format_buf(why, sizeof why, "process %, which answers for it, belongs to another user", pid);
        return os__answer(OS_ANSWER_UNBELIEVED, 0, why);
    }
    static const char *const words[] = {"running", "closing", "restarting"};
    static const OsAnswerKind kinds[] = {OS_ANSWER_RUNNING, OS_ANSWER_CLOSING, OS_ANSWER_RESTARTING};
    OsLineReader r = {};
    OsAnswer a;
    switch (os__read_line(fd, guard_event, os_now_ns() + OS_INSTANCE_ANSWER_WAIT_MS * 1000000, &r)) {
    case OS_LINE_GUARD_FREE: a = os__answer(OS_ANSWER_GUARD_FREE, pid, ""); break;
    case OS_LINE_TIMED_OUT:
        format_buf(why, sizeof why, "process % gave no answer within % s", pid, OS_INSTANCE_ANSWER_WAIT_MS / 1000);
        a = os__answer(OS_ANSWER_UNBELIEVED, pid, why);
        break;
    case OS_LINE_ENDED:
        if (r.len) {
            a = os__not_understood(pid);
            break;
        }
        format_buf(why, sizeof why, "process % hung up without an answer", pid);
        a = os__answer(OS_ANSWER_NOBODY, pid, why);
        break;
    case OS_LINE_READ: {
        i32 word = os__read_answer_line(r.bytes, r.line_end, pid, words, 3);
        if (word < 0) a = os__not_understood(pid);
        else if (kinds[word] != OS_ANSWER_RUNNING) a = os__answer(kinds[word], pid, "");
        else a = os__read_raise_answer(fd, guard_event, os_now_ns() + OS_INSTANCE_HOLDER_WAIT_MS * 1000000, pid, &r);
        break;
    }
    }
    close(fd);
    return a;
}

// ---- waiting for the guard ----

// A blocking lock on a thread of its own, so the start takes the guard the
// moment the holder's process ends while it goes on asking the holder. A
// start that ends does so with the thread still waiting.
static struct {
    int event_fd = -1; // readable once the lock is held (or cannot be had)
    std::atomic<u32> taken{0};
} g_locker;

static void os__locker_thread(void *) {
    int r;
    do {
        if (g_instance.record_fd >= 0) {
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            r = fcntl(g_instance.record_fd, F_SETLKW, &lock);
        } else {
            r = flock(g_instance.guard_fd, LOCK_EX);
        }
    } while (r != 0 && errno == EINTR);
    if (r == 0) g_locker.taken.store(1);
    u64 one = 1;
    ssize_t w = write(g_locker.event_fd, &one, sizeof one);
    (void)w;
}

static bool os__start_locker() {
    g_locker.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_locker.event_fd < 0) return false;
    OsThread *t = os_thread_start(os__locker_thread, nullptr);
    if (!t) {
        close(g_locker.event_fd);
        g_locker.event_fd = -1;
        return false;
    }
    os_thread_set_name(t, "instance-lock");
    os_thread_release(t);
    return true;
}

// Waits until the lock is held or `ms` have passed; whether it is held.
static bool os__wait_for_lock(u64 ms) {
    if (g_locker.event_fd < 0) {
        os_sleep_precise(ms * 1000);
        return false;
    }
    struct pollfd p = {g_locker.event_fd, POLLIN, 0};
    poll(&p, 1, (int)ms);
    return g_locker.taken.load() != 0;
}

// ---- the start ----

static void os__say(const char *line, u32 n) { os_console_write(2, line, n); }

// The guard is held from here on: the record, the socket, and the word that
// this copy runs.
static OsInstanceStart os__run(const char *root, const struct stat *folder, int inherited_socket) {
    os__write_record(root);
    os__open_socket(folder, inherited_socket);
    return OS_INSTANCE_RUN;
}

// Why a start waits, each said at most once.
enum OsWaitWhy : u32 { OS_WAIT_CLOSING, OS_WAIT_UNANSWERED, OS_WAIT_NOT_RESPONDING, OS_WAIT_RESTARTING, OS_WAIT_KINDS };

struct OsWait {
    bool said[OS_WAIT_KINDS];
    u64 nobody_since_ns;     // asked and found nothing listening, since then (0: it answered)
    u64 restarting_since_ns; // heard "restarting", since then (0: not now)
};

static void os__say_waiting(OsWait *w, OsWaitWhy why, const char *program, const OsAnswer *a) {
    if (w->said[why]) return;
    w->said[why] = true;
    char line[OS_INSTANCE_LINE_SIZE + 256];
    u32 n = 0;
    switch (why) {
    case OS_WAIT_CLOSING:
        n = format_buf(line, sizeof line, "% (process %) is closing; waiting for it to end\n", program, a->pid);
        break;
    case OS_WAIT_UNANSWERED:
        n = format_buf(line, sizeof line, "% is running but does not answer (%); waiting for it to answer or end\n",
                       program, a->why[0] ? (const char *)a->why : "nothing answers for it");
        break;
    case OS_WAIT_NOT_RESPONDING:
        n = format_buf(line, sizeof line,
                       "% (process %) is not responding; waiting for it to end to take over (kill % ends it)\n",
                       program, a->pid, a->pid);
        break;
    case OS_WAIT_RESTARTING:
    case OS_WAIT_KINDS:
        n = format_buf(line, sizeof line, "% (process %) is restarting to update; waiting for it\n", program, a->pid);
        break;
    }
    os__say(line, n);
}

// A wait of more than a moment is said: a holder closing, one that does not
// answer (no answer can be believed, or nothing listens for a while), one
// whose window does not come forward, a restart to update that takes long.
static void os__note_answer(OsWait *w, const OsAnswer *a, const char *program) {
    u64 now = os_now_ns();
    u64 moment_ns = OS_INSTANCE_ANSWER_WAIT_MS * 1000000;
    if (a->kind != OS_ANSWER_NOBODY) w->nobody_since_ns = 0;
    else if (!w->nobody_since_ns) w->nobody_since_ns = now;
    if (a->kind != OS_ANSWER_RESTARTING) w->restarting_since_ns = 0;
    else if (!w->restarting_since_ns) w->restarting_since_ns = now;
    switch (a->kind) {
    case OS_ANSWER_CLOSING: os__say_waiting(w, OS_WAIT_CLOSING, program, a); break;
    case OS_ANSWER_UNBELIEVED: os__say_waiting(w, OS_WAIT_UNANSWERED, program, a); break;
    case OS_ANSWER_RUNNING: os__say_waiting(w, OS_WAIT_NOT_RESPONDING, program, a); break;
    case OS_ANSWER_NOBODY:
        if (os_ns_between(now, w->nobody_since_ns) >= moment_ns) os__say_waiting(w, OS_WAIT_UNANSWERED, program, a);
        break;
    case OS_ANSWER_RESTARTING:
        if (os_ns_between(now, w->restarting_since_ns) >= moment_ns) os__say_waiting(w, OS_WAIT_RESTARTING, program, a);
        break;
    case OS_ANSWER_RAISED:
    case OS_ANSWER_GUARD_FREE: break;
    }
}

// Whether the kernel lists `want` among what it says of descriptor `fd`
// (/proc/self/fdinfo: its lock lines are for that open description only).
static bool os__fdinfo_says(int fd, const char *want) {
    char path[48];
    format_buf(path, sizeof path, "/proc/self/fdinfo/%", fd);
    int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char text[2048];
    u32 len = 0;
    ssize_t n;
    while (len < sizeof text - 1 && (n = read(info, text + len, sizeof text - 1 - len)) > 0) len += (u32)n;
    close(info);
    text[len] = 0;
    return cstr_contains(text, want) != 0;
}

// A descriptor of the guard folder other than this process's own that holds
// the guard's lock: one its starter locked and handed down, which this
// process keeps open (it is not the program's to close). The guard is then
// held by this very process and no wait ends; -1 when there is none.
static int os__guard_held_through_handed_descriptor() {
    struct stat guard;
    if (g_instance.record_fd >= 0 || fstat(g_instance.guard_fd, &guard) != 0) return -1;
    int limit = (int)sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < limit && fd < 65536; fd++) {
        struct stat st;
        if (fd == g_instance.guard_fd || fstat(fd, &st) != 0) continue;
        if (st.st_dev == guard.st_dev && st.st_ino == guard.st_ino && os__fdinfo_says(fd, " FLOCK  ADVISORY  WRITE "))
            return fd;
    }
    return -1;
}

// Another copy holds the guard. Only one that has come to the front keeps
// this start out. One that closes, gives no believable answer or does not
// raise its window is waited for however long it takes, and however it
// ends (its own close, the watchdog, a kill) this start takes the guard
// the moment it is free: a hub runs afterwards. Meanwhile the holder is
// asked again now and then: another start may take the guard first and is
// then the one to raise, and a frozen hub that comes back raises its
// window. A copy restarting to update keeps its guard across the
// replacement, so this start waits for the updated copy to raise.
static OsInstanceStart os__wait_for_holder(const char *root, const struct stat *folder, const char *program) {
    bool locking = os__start_locker();
    OsWait w = {};
    char line[OS_INSTANCE_LINE_SIZE + 128];
    for (;;) {
        if (!locking && os__try_guard(root) == OS_GUARD_TAKEN) g_locker.taken.store(1);
        if (g_locker.taken.load()) {
            LOG_INFO("os", "os_instance: the copy that held the guard has ended; this one runs");
            if (locking) close(g_locker.event_fd);
            return os__run(root, folder, -1);
        }
        OsAnswer a = os__ask(folder, locking ? g_locker.event_fd : -1);
        if (a.kind == OS_ANSWER_RAISED) {
            os__say(line, format_buf(line, sizeof line, "% is already running (process %)\n", program, a.pid));
            return OS_INSTANCE_END;
        }
        if (a.kind == OS_ANSWER_GUARD_FREE) continue;
        bool unanswered_before = w.said[OS_WAIT_UNANSWERED];
        os__note_answer(&w, &a, program);
        int handed = !unanswered_before && w.said[OS_WAIT_UNANSWERED] ? os__guard_held_through_handed_descriptor() : -1;
        if (handed >= 0) {
            os__say(line, format_buf(line, sizeof line,
                                     "% cannot run: the data folder's guard is held through descriptor %, "
                                     "which its starter locked and handed to it; not started\n",
                                     program, handed));
            return OS_INSTANCE_END;
        }
        // Its answer thread took the request but its window did not come
        // forward: asked again at once, so a window that comes back is
        // raised.
        if (a.kind == OS_ANSWER_RUNNING) continue;
        os__wait_for_lock(a.kind == OS_ANSWER_NOBODY ? OS_INSTANCE_RETRY_MS : OS_INSTANCE_ASK_AGAIN_MS);
    }
}

// What the program this one replaced names in the handover: the guard's and
// the socket's descriptors, its own process id (which the replacement keeps)
// and the guard folder's device and inode. A program of the build before
// this one names only the two descriptors: its handover is still taken when
// the kernel says this process locked the guard through the first one.
struct OsHandover {
    u64 guard;
    i64 socket; // -1: none
    bool names_itself;
    u64 pid, device, inode;
};

// A decimal number no larger than `max`, followed by `after`.
static bool os__handover_number(const char **at, u64 max, char after, u64 *out) {
    const char *p = *at;
    u64 value = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        u64 digit = (u64)(*p - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (*p != after) return false;
    *at = after ? p + 1 : p;
    *out = value;
    return true;
}

// "<guard> <socket or -1> <pid> <device> <inode>", or the earlier build's
// "<guard> <socket or -1>", nothing before or after.
static bool os__parse_handover(const char *text, OsHandover *h) {
    const char *at = text;
    if (!os__handover_number(&at, 0x7FFFFFFF, ' ', &h->guard)) return false;
    const char *socket_end = at;
    while (*socket_end && *socket_end != ' ') socket_end++;
    char socket_text[16];
    if (socket_end - at >= (ptrdiff_t)sizeof socket_text) return false;
    memcpy(socket_text, at, (size_t)(socket_end - at));
    socket_text[socket_end - at] = 0;
    u64 socket = 0;
    const char *s = socket_text;
    if (cstr_equal(socket_text, "-1")) h->socket = -1;
    else if (os__handover_number(&s, 0x7FFFFFFF, 0, &socket)) h->socket = (i64)socket;
    else return false;
    if (!*socket_end) return true;
    at = socket_end + 1;
    h->names_itself = true;
    return os__handover_number(&at, 0x7FFFFFFF, ' ', &h->pid) && os__handover_number(&at, ~0ull, ' ', &h->device) &&
           os__handover_number(&at, ~0ull, 0, &h->inode);
}

// Whether the exclusive flock held through descriptor `fd` was taken by this
// process, as the kernel records it ("lock:\t1: FLOCK  ADVISORY  WRITE <pid>
// ..." in the descriptor's fdinfo, for locks on that open description only).
// A description another process handed down keeps the id of the process
// that locked it, and one nobody locked has no such line.
static bool os__flock_taken_here(int fd) {
    char want[48];
    format_buf(want, sizeof want, " FLOCK  ADVISORY  WRITE % ", (u32)getpid());
    return os__fdinfo_says(fd, want);
}

// Whether the handed descriptor is this process's hold on the guard folder
// opened at `guard_fd`: the program this one replaced (the same process)
// named it, it is that folder, and this process locked the guard through it.
// Another process's descriptor is never used: a lock on it would live on in
// that process after this one ends.
static bool os__handover_is_ours(const OsHandover *h, int guard_fd) {
    if (g_instance.record_fd >= 0 || (int)h->guard == guard_fd) return false;
    struct stat mine, given;
    if (fstat(guard_fd, &mine) != 0) return false;
    if (h->names_itself && (h->pid != (u64)getpid() || h->device != (u64)mine.st_dev || h->inode != (u64)mine.st_ino))
        return false;
    if (fstat((int)h->guard, &given) != 0 || !S_ISDIR(given.st_mode) || given.st_dev != mine.st_dev ||
        given.st_ino != mine.st_ino)
        return false;
    return os__flock_taken_here((int)h->guard);
}

// The program this one replaced to update itself handed over its guard and
// socket (os_instance_restarting): they are taken when that program was this
// process and they are this data folder's, so no other start can come
// between the two programs. A handover that is not that leaves the
// descriptors it names as they are: they are not this program's to close,
// and the guard is taken anew through the program's own descriptor, whose
// lock ends with this process.
static bool os__take_handover(const struct stat *folder, int *socket_fd) {
    const char *text = getenv(OS_INSTANCE_HANDOVER_VAR);
    if (!text) return false;
    char copy[128];
    bool whole = cstr_copy(copy, text, sizeof copy) == strlen(text);
    unsetenv(OS_INSTANCE_HANDOVER_VAR);
    OsHandover h = {};
    if (!whole || !os__parse_handover(copy, &h) || !os__handover_is_ours(&h, g_instance.guard_fd)) {
        LOG_WARN("os", "os_instance: the guard handed over (%) is not this data folder's; taking it anew", copy);
        return false;
    }
    int guard = (int)h.guard;
    os__set_cloexec(guard, true);
    close(g_instance.guard_fd);
    g_instance.guard_fd = guard;
    *socket_fd = -1;
    if (h.socket >= 0 && h.socket != (i64)guard && os__is_our_listener((int)h.socket, folder)) {
        os__set_cloexec((int)h.socket, true);
        *socket_fd = (int)h.socket;
    }
    LOG_INFO("os", "os_instance: took over the guard from the copy this one updated");
    return true;
}

OsInstanceStart os_instance_start(const char *program) {
    JX_ASSERT(g_instance.guard_fd < 0 && program);
    cstr_copy(g_instance.program, program, sizeof g_instance.program);
    char root[512];
    if (!os_data_root(root, sizeof root)) {
        LOG_WARN("os", "os_instance: no data folder; going on without a guard");
        return OS_INSTANCE_RUN;
    }
    struct stat folder;
    if (!os__make_data_folder(root) || stat(root, &folder) != 0) {
        char why[128];
        os__instance_error(errno, why, sizeof why);
        LOG_WARN("os", "os_instance: cannot open the data folder % (%); going on without a guard", (const char *)root,
                 why);
        return OS_INSTANCE_RUN;
    }
    g_instance.guard_fd = os__open_guard_folder(root);
    if (g_instance.guard_fd < 0) g_instance.guard_fd = os__open_data_folder_as_guard(root);
    if (g_instance.guard_fd < 0) return OS_INSTANCE_RUN;
    int handed_socket = -1;
    if (os__take_handover(&folder, &handed_socket)) return os__run(root, &folder, handed_socket);
    OsGuardTry guard = os__try_guard(root);
    if (guard == OS_GUARD_UNAVAILABLE) return OS_INSTANCE_RUN;
    if (guard == OS_GUARD_TAKEN) return os__run(root, &folder, -1);
    return os__wait_for_holder(root, &folder, program);
}

// ---- closing, restarting, requests ----

void os_instance_closing() {
    u32 running = OS_WORD_RUNNING;
    g_instance.word.compare_exchange_strong(running, OS_WORD_CLOSING);
    os__wake_answers();
}

bool os_instance_is_closing() { return g_instance.word.load() != OS_WORD_RUNNING; }

void os_instance_restarting() {
    g_instance.word.store(OS_WORD_RESTARTING);
    os__wake_answers();
}

void os_instance_restart_withdrawn() {
    os_instance_handover_cancel();
    u32 restarting = OS_WORD_RESTARTING;
    g_instance.word.compare_exchange_strong(restarting, OS_WORD_RUNNING);
}

// Made at the last moment before the program is replaced: until then every
// program this one starts must not inherit the guard.
const char *os_instance_handover_entry() {
    if (g_instance.word.load() != OS_WORD_RESTARTING || g_instance.guard_fd < 0 || g_instance.record_fd >= 0)
        return nullptr;
    struct stat guard;
    if (fstat(g_instance.guard_fd, &guard) != 0) return nullptr;
    if (!os__set_cloexec(g_instance.guard_fd, false)) return nullptr;
    if (g_instance.listen_fd >= 0 && !os__set_cloexec(g_instance.listen_fd, false)) {
        os__set_cloexec(g_instance.guard_fd, true);
        return nullptr;
    }
    // The process id names the program that takes the handover too: replacing
    // the program keeps it.
    format_buf(g_instance.handover, sizeof g_instance.handover, "%=% % % % %", OS_INSTANCE_HANDOVER_VAR,
               g_instance.guard_fd, g_instance.listen_fd, (u32)getpid(), (u64)guard.st_dev, (u64)guard.st_ino);
    return g_instance.handover;
}

void os_instance_handover_cancel() {
    if (!g_instance.handover[0]) return;
    g_instance.handover[0] = 0;
    os__set_cloexec(g_instance.guard_fd, true);
    if (g_instance.listen_fd >= 0) os__set_cloexec(g_instance.listen_fd, true);
}

u32 os_instance_requests_take() {
    u32 arrived = g_instance.arrived.load();
    u32 n = arrived - g_instance.taken;
    g_instance.taken = arrived;
    return n;
}

void os_instance_requests_answer() {
    g_instance.answer_upto.store(g_instance.taken);
    os__wake_answers();
}
