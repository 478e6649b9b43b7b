#include "os/os_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_files_linux_internal.h"
#include "os/os_instance.h"
#include "os/os_shell.h"
#include "os/os_spawn_linux.h"

extern char **environ;

enum {
    OS_PIPE_SIZE = 65536,
    // 128 closed children, and 64 detached helpers of the shell services.
    OS_ORPHAN_CAPACITY = 128 + 64,
    OS_TREE_KILL_CAPACITY = 1024,
    OS_TREE_KILL_ROUNDS = 16,
};

// Children closed while still running, and detached ones nobody waits for.
// They are reaped on later calls so that they do not linger as zombies until
// the hub exits.
static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    i32 pids[OS_ORPHAN_CAPACITY];
    b32 overflow_reported;
} g_orphans;

void os_spawn_reap_ended() {
    pthread_mutex_lock(&g_orphans.lock);
    for (i32 &pid : g_orphans.pids) {
        if (pid <= 0) continue;
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) pid = 0;
    }
    pthread_mutex_unlock(&g_orphans.lock);
}

static void os__adopt_orphan(i32 pid) {
    pthread_mutex_lock(&g_orphans.lock);
    bool stored = false;
    for (i32 &slot : g_orphans.pids) {
        if (slot == 0) {
            slot = pid;
            stored = true;
            break;
        }
    }
    bool report = !stored && !g_orphans.overflow_reported;
    if (report) g_orphans.overflow_reported = 1;
    pthread_mutex_unlock(&g_orphans.lock);
    if (report) LOG_WARN("os", "os_process_close: too many running children closed; process % stays unreaped", pid);
}

// ---- command line ----

static bool os__is_blank(char c) { return c == ' ' || c == '\t'; }

// One pass of the split. With `text` and `argv` null it only counts, so the
// caller can size both exactly.
static void os__split_pass(const char *p, char *text, char **argv, u32 *argc_out, u64 *bytes_out) {
    u32 argc = 0;
    u64 bytes = 0;
    auto put = [&](char c) {
        if (text) text[bytes] = c;
        bytes++;
    };
    auto begin_arg = [&]() {
        if (argv) argv[argc] = text + bytes;
        argc++;
    };
    if (*p) {
        // The program part takes no escapes: a quoted path or the text up to the first blank.
        begin_arg();
        if (*p == '"') {
            p++;
            while (*p && *p != '"') put(*p++);
            if (*p == '"') p++;
        } else {
            while (*p && !os__is_blank(*p)) put(*p++);
        }
        put(0);
    }
    for (;;) {
        while (os__is_blank(*p)) p++;
        if (!*p) break;
        begin_arg();
        bool quoted = false;
        while (*p && (quoted || !os__is_blank(*p))) {
            if (*p == '\\') {
                u32 n = 0;
                while (*p == '\\') {
                    n++;
                    p++;
                }
                bool before_quote = *p == '"';
                for (u32 i = 0; i < (before_quote ? n / 2 : n); i++) put('\\');
                if (before_quote && n % 2) put(*p++); // an escaped quote is literal
            } else if (*p == '"') {
                quoted = !quoted;
                p++;
            } else {
                put(*p++);
            }
        }
        put(0);
    }
    *argc_out = argc;
    *bytes_out = bytes;
}

char **os_command_line_split(const char *command_line, Allocator a, u32 *count) {
    const char *line = command_line ? command_line : "";
    u32 argc = 0;
    u64 bytes = 0;
    os__split_pass(line, nullptr, nullptr, &argc, &bytes);
    char *text = alloc_array<char>(a, bytes + 1);
    char **argv = alloc_array<char *>(a, (u64)argc + 1);
    os__split_pass(line, text, argv, &argc, &bytes);
    argv[argc] = nullptr;
    *count = argc;
    return argv;
}

// ---- pipes ----

static int os__make_pipe(i32 *read_end, i32 *write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    // The default is already 64 KiB on most systems; a refusal is not fatal.
    fcntl(fds[1], F_SETPIPE_SZ, OS_PIPE_SIZE);
    *read_end = fds[0];
    *write_end = fds[1];
    return 0;
}

bool os_pipe_create(i32 *read_end, i32 *write_end) {
    *read_end = 0;
    *write_end = 0;
    int err = os__make_pipe(read_end, write_end);
    if (err) {
        LOG_ERROR("os", "os_pipe_create: CreatePipe failed (error %)", err);
        return false;
    }
    return true;
}

static void os__set_nonblocking(i32 fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

u32 os_pipe_read(i32 read_end, void *buffer, u32 size) {
    if (read_end <= 0 || !buffer || size == 0) return 0;
    int waiting = 0;
    if (ioctl(read_end, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
    u32 want = min_u32((u32)waiting, size);
    ssize_t n;
    do {
        n = read(read_end, buffer, want);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? (u32)n : 0;
}

bool os_pipe_adopt_inherited(i32 fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return true;
}

void os_pipe_close(i32 *fd) {
    if (*fd > 0) close(*fd);
    *fd = 0;
}

// ---- spawning ----

// A relative program path must mean what it means here, not in the child's
// working folder, which is entered before the program is looked up.
static const char *os__program_path(const char *program, Allocator a) {
    if (!strchr(program, '/') || program[0] == '/') return program;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return program;
    return format_string(a, "%/%", (const char *)cwd, program).value;
}

static void os__set_spawn_attributes(posix_spawnattr_t *attr, OsSpawnGroup group) {
    // The hub ignores SIGPIPE and may block signals on this thread; a child
    // must start with the defaults.
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group == OsSpawnGroup::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (group == OsSpawnGroup::own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr, 0);
    }
    posix_spawnattr_setflags(attr, flags);
}

static void os__add_stream(posix_spawn_file_actions_t *actions, i32 source, int target, int null_mode) {
    if (source == OS_SPAWN_NULL) posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_mode, 0);
    else if (source > 0) posix_spawn_file_actions_adddup2(actions, source, target);
}

static void os__add_file_actions(posix_spawn_file_actions_t *actions, const OsSpawnDesc *d) {
    os__add_stream(actions, d->stdin_fd, 0, O_RDONLY);
    os__add_stream(actions, d->stdout_fd, 1, O_WRONLY);
    os__add_stream(actions, d->stderr_fd == OS_SPAWN_MERGED ? d->stdout_fd : d->stderr_fd, 2, O_WRONLY);
    // dup2 onto itself clears close-on-exec for this one descriptor.
    if (d->pass_fd > 0) posix_spawn_file_actions_adddup2(actions, d->pass_fd, d->pass_fd);
    if (d->working_folder && d->working_folder[0])
        posix_spawn_file_actions_addchdir_np(actions, d->working_folder);
}

static int os__spawn_program(pid_t *pid, const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attr,
                             char *const *argv, char *const *envp) {
    const char *program = argv[0];
    if (!program[0]) return ENOENT;
    if (!strchr(program, '/')) return posix_spawnp(pid, program, actions, attr, argv, envp);
    ScratchArena scratch;
    const char *path = os__program_path(program, scratch.alloc());
    // The start waits until the child has read the program: it passes the
    // file layer's test hooks as a call naming it would.
    os_files_gate(path);
    return posix_spawn(pid, path, actions, attr, argv, envp);
}

int os_spawn(const OsSpawnDesc *desc, i32 *pid_out) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    os__set_spawn_attributes(&attr, desc->group);
    os__add_file_actions(&actions, desc);
    // The start waits until the child has entered its working folder too.
    if (desc->working_folder && desc->working_folder[0]) os_files_gate(desc->working_folder);
    pid_t pid = 0;
    int err = os__spawn_program(&pid, &actions, &attr, desc->argv, desc->envp ? desc->envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    *pid_out = err ? 0 : pid;
    return err;
}

OsSpawnDesc os_spawn_quiet_desc(char *const *argv, OsSpawnGroup group) {
    OsSpawnDesc d = {};
    d.argv = argv;
    d.stdin_fd = OS_SPAWN_NULL;
    d.stdout_fd = OS_SPAWN_NULL;
    d.stderr_fd = OS_SPAWN_NULL;
    d.group = group;
    return d;
}

int os_spawn_detached(char *const *argv, const char *working_folder) {
    OsSpawnDesc d = os_spawn_quiet_desc(argv, OsSpawnGroup::session);
    d.working_folder = working_folder;
    i32 pid = 0;
    int err = os_spawn(&d, &pid);
    if (!err) os__adopt_orphan(pid);
    return err;
}

int os_spawn_watched(char *const *argv, const char *working_folder, i32 *pid) {
    OsSpawnDesc d = os_spawn_quiet_desc(argv, OsSpawnGroup::session);
    d.working_folder = working_folder;
    *pid = 0;
    return os_spawn(&d, pid);
}

i32 os_launch_poll(i32 pid, i32 *exit_code) {
    JX_ASSERT(pid > 0 && exit_code);
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return 1;
    if (r < 0) {
        *exit_code = -1;
        return 0;
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return 0;
}

void os_launch_forget(i32 pid) {
    if (pid > 0) os__adopt_orphan(pid);
}

void os_launch_reap_forgotten() { os_spawn_reap_ended(); }

static bool os__same_name(const char *entry, const char *name) {
    u64 n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// The hub's environment with every variable the caller sets taken out, then
// the progress entry (when the pipe was made) and the pairs. Replacing rather
// than appending matters: the first entry of a name wins, and a hub started
// with a progress pipe must not hand its own stale descriptor number on.
static char **os__child_environment(const OsProcessDesc *d, i32 progress_fd, Allocator a) {
    u32 inherited = 0;
    while (environ && environ[inherited]) inherited++;
    char **envp = alloc_array<char *>(a, (u64)inherited + d->env_count + 2);
    u32 n = 0;
    for (u32 i = 0; i < inherited; i++) {
        const char *e = environ[i];
        bool replaced = d->progress_var && os__same_name(e, d->progress_var);
        for (u32 k = 0; k < d->env_count && !replaced; k++) replaced = os__same_name(e, d->env[k].name);
        if (!replaced) envp[n++] = environ[i];
    }
    if (progress_fd > 0) envp[n++] = (char *)format_string(a, "%=%", d->progress_var, progress_fd).value;
    for (u32 k = 0; k < d->env_count; k++)
        envp[n++] = (char *)format_string(a, "%=%", d->env[k].name, d->env[k].value).value;
    envp[n] = nullptr;
    return envp;
}

static void os__check_env_pairs(const OsProcessDesc *d) {
    for (u32 k = 0; k < d->env_count; k++) {
        JX_ASSERT(d->env[k].name && d->env[k].name[0] && !strchr(d->env[k].name, '='));
        JX_ASSERT(d->env[k].value);
    }
    JX_ASSERT(!d->progress_var || (d->progress_var[0] && !strchr(d->progress_var, '=')));
}

// The output pipe (the child's standard output and error) and the input
// pipe; on failure none of them, and the child starts without capture.
static void os__make_capture_pipes(const char *command_line, i32 *out_read, i32 *out_write, i32 *in_read,
                                   i32 *in_write) {
    int err = os__make_pipe(out_read, out_write);
    if (!err) err = os__make_pipe(in_read, in_write);
    if (err) {
        LOG_ERROR("os", "os_process_start_ex: stdio CreatePipe failed for '%' (error %)", command_line, err);
        os_pipe_close(out_read);
        os_pipe_close(out_write);
        os_pipe_close(in_read);
        os_pipe_close(in_write);
    }
}

// A detached child starts in a session of its own with its streams on
// /dev/null, another in a process group of its own with the hub's streams;
// the capture pipes, when they were made, replace the streams of either
// (standard error joins the output).
static OsSpawnDesc os__child_spawn_desc(char *const *argv, b32 detached, i32 in_read, i32 out_write) {
    OsSpawnDesc s = {};
    if (detached) s = os_spawn_quiet_desc(argv, OsSpawnGroup::session);
    s.argv = argv;
    if (out_write > 0) {
        s.stdin_fd = in_read;
        s.stdout_fd = out_write;
        s.stderr_fd = OS_SPAWN_MERGED;
    }
    return s;
}

OsProcess os_process_start_ex(const OsProcessDesc *desc) {
    OsProcess result = {};
    JX_ASSERT(desc && desc->command_line);
    os__check_env_pairs(desc);
    os_spawn_reap_ended();
    ScratchArena scratch;

    i32 progress_read = 0, progress_write = 0;
    if (desc->progress_var) os_pipe_create(&progress_read, &progress_write);

    i32 out_read = 0, out_write = 0, in_read = 0, in_write = 0;
    if (desc->capture) os__make_capture_pipes(desc->command_line, &out_read, &out_write, &in_read, &in_write);

    u32 argc = 0;
    char **argv = os_command_line_split(desc->command_line, scratch.alloc(), &argc);
    OsSpawnDesc spawn = os__child_spawn_desc(argv, desc->detached, in_read, out_write);
    if (desc->env_count || desc->progress_var) spawn.envp = os__child_environment(desc, progress_write, scratch.alloc());
    spawn.working_folder = desc->working_folder;
    spawn.pass_fd = progress_write;

    i32 pid = 0;
    int err = argc ? os_spawn(&spawn, &pid) : ENOENT;
    if (err) {
        LOG_ERROR("os", "os_process_start_ex: CreateProcessA failed for '%' (error %)", desc->command_line, err);
        os_pipe_close(&progress_read);
        os_pipe_close(&out_read);
        os_pipe_close(&in_write);
    } else {
        if (out_read) os__set_nonblocking(out_read);
        if (progress_read) os__set_nonblocking(progress_read);
        result = {pid, progress_read, out_read, in_write};
    }
    // Only the child may hold these, or the pipes never report end of data.
    os_pipe_close(&progress_write);
    os_pipe_close(&out_write);
    os_pipe_close(&in_read);
    return result;
}

OsProcess os_process_start(const char *command_line, const char *working_folder) {
    OsProcessDesc d = {};
    d.command_line = command_line;
    d.working_folder = working_folder;
    return os_process_start_ex(&d);
}

enum { OS_RELAUNCH_MAX_ARGS = 256, OS_RELAUNCH_CMDLINE = 65536, OS_RELAUNCH_MAX_ENV = 8192 };

// The buffers are static: nothing is allocated in a process about to be
// replaced, and a failed exec leaves only these behind.
bool os_process_relaunch(const char *exe_path) {
    // The session log's writer goes with this image.
    log_session_flush_at_exit();
    static char cmdline[OS_RELAUNCH_CMDLINE];
    static char *argv[OS_RELAUNCH_MAX_ARGS + 1];
    u32 len = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while (len < sizeof cmdline - 1 && (n = read(fd, cmdline + len, sizeof cmdline - 1 - len)) > 0) len += (u32)n;
        close(fd);
    }
    cmdline[len] = 0;
    u32 argc = 0;
    argv[argc++] = (char *)exe_path;
    // The first word is the old program name; the rest are kept as they were.
    u32 at = (u32)strlen(cmdline) + 1;
    while (at < len && argc < OS_RELAUNCH_MAX_ARGS) {
        argv[argc++] = cmdline + at;
        at += (u32)strlen(cmdline + at) + 1;
    }
    argv[argc] = nullptr;
    // The old window stays on screen until the updated program shows its own;
    // its environment names the window, so it is set before the environment
    // is copied below.
    os_window_keep_for_exec(1);
    // The one-copy guard goes on in the updated program (os_instance.h): its
    // environment tells it which descriptors it holds.
    const char *handover = os_instance_handover_entry();
    if (!handover) {
        execv(exe_path, argv);
        os_window_keep_for_exec(0);
        return false;
    }
    static char *envp[OS_RELAUNCH_MAX_ENV + 2];
    u32 envc = 0;
    u32 name_len = (u32)(strchr(handover, '=') - handover) + 1;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, handover, name_len) == 0) continue;
        if (envc == OS_RELAUNCH_MAX_ENV) {
            os_instance_handover_cancel();
            execv(exe_path, argv);
            os_window_keep_for_exec(0);
            return false;
        }
        envp[envc++] = *e;
    }
    envp[envc++] = (char *)handover;
    envp[envc] = nullptr;
    execve(exe_path, argv, envp);
    os_instance_handover_cancel();
    os_window_keep_for_exec(0);
    return false;
}

// ---- polling and stopping ----

// The exit code is written only once the child has ended (or there is none):
// while it runs, the caller's value stays as it was.
i32 os_process_poll(OsProcess *p, i32 *exit_code) {
    i32 code = -1;
    if (p && p->pid > 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int r;
        do {
            r = waitid(P_PID, (id_t)p->pid, &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) return 1;
        if (r == 0) code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    if (exit_code) *exit_code = code;
    return 0;
}

void os_process_close(OsProcess *p) {
    if (!p) return;
    if (p->pid > 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        int r;
        do {
            r = waitid(P_PID, (id_t)p->pid, &info, WEXITED | WNOHANG);
        } while (r != 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) os__adopt_orphan(p->pid);
    }
    os_pipe_close(&p->progress_read);
    os_pipe_close(&p->output_read);
    os_pipe_close(&p->input_write);
    p->pid = 0;
    os_spawn_reap_ended();
}

void os_process_kill(OsProcess *p) {
    if (!p) return;
    if (p->pid > 0) kill(p->pid, SIGKILL);
    os_process_close(p);
}

struct OsProcEntry {
    i32 pid;
    i32 ppid;
    i32 pgrp;
};

static bool os__read_proc_stat(i32 pid, OsProcEntry *out) {
    char path[64];
    format_buf(path, sizeof path, "/proc/%/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name may hold blanks and parentheses: parse after the last ')'.
    const char *close_paren = strrchr(buf, ')');
    if (!close_paren) return false;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
    *out = {pid, ppid, pgrp};
    return true;
}

static bool os__contains(const i32 *pids, u32 count, i32 pid) {
    for (u32 i = 0; i < count; i++)
        if (pids[i] == pid) return true;
    return false;
}

// One walk of /proc: stops and adds each process of the root's group, or
// whose parent is already in `found`. A child listed before its parent is
// caught by the next walk.
static void os__walk_tree(i32 root, i32 *found, u32 *count, u32 capacity) {
    DIR *dir = opendir("/proc");
    if (!dir) return;
    while (struct dirent *e = readdir(dir)) {
        if (*count >= capacity) break;
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        OsProcEntry entry;
        if (pid <= 0 || *end || os__contains(found, *count, (i32)pid)) continue;
        if (!os__read_proc_stat((i32)pid, &entry)) continue;
        if (entry.pgrp == root || os__contains(found, *count, entry.ppid)) {
            found[(*count)++] = entry.pid;
            kill(entry.pid, SIGSTOP);
        }
    }
    closedir(dir);
}

// Stops the root's group, then walks /proc for members of that group and for
// descendants that left it (setsid), stopping each one found so that nothing
// can fork behind the walk. Returns the stopped processes.
static u32 os__stop_tree(i32 root, i32 *found, u32 capacity) {
    kill(-root, SIGSTOP);
    u32 count = 0;
    found[count++] = root;
    for (u32 round = 0; round < OS_TREE_KILL_ROUNDS; round++) {
        u32 before = count;
        os__walk_tree(root, found, &count, capacity);
        if (count == before) break;
    }
    return count;
}

void os_process_kill_tree(OsProcess *p) {
    if (!p) return;
    // A child that has ended is no longer a running process to kill by its
    // id: whatever it left running (in its group or not) is left alone.
    if (p->pid > 0 && os_process_poll(p, nullptr) == 1) {
        i32 found[OS_TREE_KILL_CAPACITY];
        u32 count = os__stop_tree(p->pid, found, OS_TREE_KILL_CAPACITY);
        kill(-p->pid, SIGKILL);
        for (u32 i = 0; i < count; i++) kill(found[i], SIGKILL);
    }
    os_process_close(p);
}

// ---- finding programs ----

bool os_find_candidates(Allocator a, const char *folder, const char *name, char *out, u32 size) {
    if (!folder || !name || !name[0]) return false;
    // Windows tries ".exe", ".cmd", ".bat", ".ps1" and ".com" first; here
    // programs carry no suffix, so only the bare name is a candidate.
    String candidate = format_string(a, "%/%", folder, name);
    if (!os_file_exists(candidate.value)) return false; // a folder counts too
    if (!out || candidate.len + 1 > size) return false;
    memcpy(out, candidate.value, candidate.len + 1);
    return true;
}

bool os_find_in_folder(const char *folder, const char *name, char *out, u32 size) {
    ScratchArena scratch;
    return os_find_candidates(scratch.alloc(), folder, name, out, size);
}

static bool os__path_trim_char(char c) { return c == ' ' || c == '\t' || c == '"'; }

bool os_find_on_path(const char *name, char *out, u32 size) {
    if (out && size) out[0] = 0;
    const char *path = getenv("PATH");
    if (!path || !name || !name[0]) return false;
    const char *p = path;
    for (;;) {
        const char *end = strchr(p, ':');
        if (!end) end = p + strlen(p);
        const char *b = p, *e = end;
        while (b < e && os__path_trim_char(*b)) b++;
        while (e > b && os__path_trim_char(e[-1])) e--;
        if (e > b) {
            ScratchArena scratch;
            char *folder = cstr_dup(scratch.alloc(), b, (u32)(e - b));
            if (os_find_candidates(scratch.alloc(), folder, name, out, size)) return true;
        }
        if (!*end) break;
        p = end + 1;
    }
    return false;
}

// ---- editors and terminals ----

bool os_open_editor(const char *editor, const char *folder) {
    JX_ASSERT(editor && folder);
    os_spawn_reap_ended();
    char *argv[] = {(char *)editor, (char *)folder, nullptr};
    int err = os_spawn_detached(argv, folder);
    if (err) {
        LOG_ERROR("os", "os_open_editor: failed to launch '%' (error %)", editor, err);
        return false;
    }
    return true;
}

// Runs the program with its arguments, then leaves the user in a shell, as
// a terminal asked to stay open would. The arguments travel as argv.
static const char OS_TERMINAL_SCRIPT[] = "\"$0\" \"$@\"; exec \"${SHELL:-sh}\"";

static const char *const OS_TERMINALS[] = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};

// The terminal's argv: its own options for the folder, then the command.
static char **os__terminal_argv(const char *terminal, const char *folder, const char *const *argv, u32 argc,
                                Allocator a) {
    char **out = alloc_array<char *>(a, (u64)argc + 8);
    u32 n = 0;
    String kind = str_file_name(str(terminal));
    const char *run_flag = "-e";
    out[n++] = (char *)terminal;
    if (str_equal(kind, str("gnome-terminal"))) {
        out[n++] = (char *)format_string(a, "--working-directory=%", folder).value;
        run_flag = "--";
    } else if (str_equal(kind, str("xfce4-terminal"))) {
        out[n++] = (char *)format_string(a, "--working-directory=%", folder).value;
        run_flag = "-x";
    } else if (str_equal(kind, str("konsole"))) {
        out[n++] = (char *)"--workdir";
        out[n++] = (char *)folder;
    }
    if (argc) {
        out[n++] = (char *)run_flag;
        out[n++] = (char *)"sh";
        out[n++] = (char *)"-c";
        out[n++] = (char *)OS_TERMINAL_SCRIPT;
        for (u32 i = 0; i < argc; i++) out[n++] = (char *)argv[i];
    }
    out[n] = nullptr;
    return out;
}

bool os_open_terminal(const char *folder, const char *const *argv, u32 argc) {
    JX_ASSERT(folder && (argc == 0 || argv));
    os_spawn_reap_ended();
    ScratchArena scratch;
    int err = ENOENT;
    const char *chosen = getenv("TERMINAL");
    if (chosen && chosen[0]) {
        err = os_spawn_detached(os__terminal_argv(chosen, folder, argv, argc, scratch.alloc()), folder);
        if (!err) return true;
    }
    for (const char *name : OS_TERMINALS) {
        char path[1024];
        if (!os_find_on_path(name, path, sizeof path)) continue;
        err = os_spawn_detached(os__terminal_argv(path, folder, argv, argc, scratch.alloc()), folder);
        if (!err) return true;
    }
    LOG_ERROR("os", "os_open_terminal: failed to open a terminal in '%' (error %)", folder, err);
    return false;
}

static bool os__runnable(const char *program) {
    char path[1024];
    if (strchr(program, '/')) return access(program, X_OK) == 0;
    return os_find_on_path(program, path, sizeof path);
}

bool os_terminal_found() {
    const char *chosen = getenv("TERMINAL");
    if (chosen && chosen[0] && os__runnable(chosen)) return true;
    for (const char *name : OS_TERMINALS)
        if (os__runnable(name)) return true;
    return false;
}
