// The Linux mechanics of crash capture: fatal-signal handlers, registers
// from the signal's ucontext_t, the stack walk (libunwind), reads of our own
// memory that cannot fault (process_vm_readv), the module list from the
// dynamic linker's r_debug list with each module's GNU build id, the record
// file's system calls, and symbols for the dump (elfutils libdwfl).
//
// Everything reached before the record is on disk neither allocates nor
// takes a lock: only system calls, static buffers and atomics. The dump's
// symbol lookup does allocate, so it runs under a deadline.
//
// It implements the crash module's platform half, declared with the
// module's internals; like the rest of the OS layer it stands on lib.
#include "lib/crash_report_internal.h"

#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#if defined(__SANITIZE_ADDRESS__)
#define CRASH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASH_ASAN 1
#endif
#endif
#ifdef CRASH_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#include "lib/string_builder.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_sync.h"
#include "os/os_x11_linux.h"

static const int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
enum { CRASH_SIGNAL_COUNT = 6 };

// The kernel keeps this much unmapped space below a growing main-thread stack.
constexpr u64 CRASH_STACK_GUARD_GAP = 1ull << 20;
// The dump's symbol lookups need far more stack than the 64 KiB signal stack
// holds, so the dump runs on a stack of its own (with a guard page below).
constexpr u64 CRASH_DUMP_STACK_SIZE = 1ull << 20;

static struct {
    struct sigaction previous[CRASH_SIGNAL_COUNT];
    bool installed;
    u64 page_size;
    ucontext_t abort_context;
    unw_cursor_t cursor;
    char maps[4096];
    Dwfl *dwfl;
    char *debuginfo_path;
    u8 *dump_stack; // usable part, above the guard page
    ucontext_t dump_context;
    ucontext_t dump_return;
    const CrashException *dump_exception;
    sigjmp_buf deadline_jump;
    const volatile u32 *deadline_progress;
    u32 deadline_seen;
    int deadline_timer;
    bool deadline_armed;
    struct sigaction deadline_previous;
} g_linux;

// ---- small system facts ----

u64 crash_os_thread_id() { return (u64)syscall(SYS_gettid); }
u32 crash_os_process_id() { return (u32)getpid(); }

[[noreturn]] void crash_os_sleep_forever() {
    for (;;) pause();
}

i32 crash_os_stderr() { return fcntl(2, F_GETFD) != -1 ? 2 : -1; }

// ---- files ----

// The record is written under a temporary name and renamed into place: a
// link at that name is removed, never written through. Both calls are safe
// in a signal handler.
i32 crash_os_file_create(const char *path) {
    unlink(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool crash_os_file_write(i32 fd, const void *bytes, u32 len) {
    const char *p = (const char *)bytes;
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (u32)n;
    }
    return true;
}

void crash_os_file_close(i32 fd) {
    fsync(fd);
    close(fd);
}

bool crash_os_file_rename(const char *from, const char *to) { return rename(from, to) == 0; }

void crash_os_folder_sync(const char *folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void crash_os_file_relink(const char *target, const char *link_path) {
    unlink(link_path);
    link(target, link_path);
}

bool crash_os_folder_create(const char *path) { return mkdir(path, 0777) == 0 || errno == EEXIST; }

bool crash_os_private_folder_create(const char *path) {
    if (mkdir(path, 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// The runtime folder is the user's own by its definition (made by the login
// manager, private to the user, on a memory file system); one that is not
// private is not trusted with records.
bool crash_os_fallback_folder(const char *pending_folder, char *out, u32 size) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    struct stat folder, pending;
    if (!runtime || runtime[0] != '/' || stat(runtime, &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != geteuid() || (folder.st_mode & 077) != 0 || stat(pending_folder, &pending) != 0)
        return false;
    b32 cut = 0;
    const FormatArg items[] = {fmt_arg(runtime), fmt_hex((u64)pending.st_dev, 16), fmt_hex((u64)pending.st_ino, 16)};
    FormatArgs args = {items, 3};
    format_to_buffer(out, size, "%/jx-crashes/%-%", &args, &cut);
    if (cut) out[0] = 0;
    return !cut;
}

u64 crash_os_now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (u64)t.tv_sec * 1000000000ull + (u64)t.tv_nsec;
}

// ---- a deadline for work that may wait forever ----

// A periodic timer aimed at this thread: each tick checks that the work
// moved since the last one, and leaves it where it stands when it did not.
static void crash__on_deadline(int) {
    u32 now = *g_linux.deadline_progress;
    if (now != g_linux.deadline_seen) {
        g_linux.deadline_seen = now;
        return;
    }
    siglongjmp(g_linux.deadline_jump, 1);
}

static bool crash__deadline_arm(u32 stall_ms) {
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    int id = -1;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &ev, &id) != 0) return false;
    struct itimerspec every = {};
    every.it_value.tv_sec = stall_ms / 1000;
    every.it_value.tv_nsec = (long)(stall_ms % 1000) * 1000000;
    every.it_interval = every.it_value;
    if (syscall(SYS_timer_settime, id, 0, &every, nullptr) != 0) {
        syscall(SYS_timer_delete, id);
        return false;
    }
    g_linux.deadline_timer = id;
    g_linux.deadline_armed = true;
    return true;
}

void crash_os_deadline_cancel() {
    if (!g_linux.deadline_armed) return;
    syscall(SYS_timer_delete, g_linux.deadline_timer);
    g_linux.deadline_armed = false;
    sigaction(SIGALRM, &g_linux.deadline_previous, nullptr);
}

bool crash_os_run_with_deadline(void (*work)(void *), void *user, const volatile u32 *progress, u32 stall_ms) {
    // No SA_ONSTACK: the tick runs on the stack the work runs on, never over
    // the fault handler's frames on the signal stack.
    struct sigaction sa = {};
    sa.sa_handler = crash__on_deadline;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, &g_linux.deadline_previous) != 0) return false;
    g_linux.deadline_progress = progress;
    g_linux.deadline_seen = *progress;
    if (sigsetjmp(g_linux.deadline_jump, 1) != 0) {
        crash_os_deadline_cancel();
        return false;
    }
    if (!crash__deadline_arm(stall_ms)) {
        sigaction(SIGALRM, &g_linux.deadline_previous, nullptr);
        return false;
    }
    sigset_t tick;
    sigemptyset(&tick);
    sigaddset(&tick, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &tick, nullptr);
    work(user);
    crash_os_deadline_cancel();
    return true;
}

// ---- memory ----

bool crash_memory_readable(u64 address, void *buffer, u64 size) {
    if (size == 0) return true;
    struct iovec local = {buffer, size};
    struct iovec remote = {(void *)(uintptr_t)address, size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)size;
}

// A NUL-terminated text at `address`, read page by page so that a text
// ending just before an unmapped page is still found. Cut at size - 1.
static u32 crash__read_text(u64 address, char *out, u32 size) {
    u32 n = 0;
    while (n + 1 < size) {
        u64 page_left = g_linux.page_size - ((address + n) & (g_linux.page_size - 1));
        u32 chunk = (u32)min_u64(min_u64(page_left, 256), size - 1 - n);
        if (!crash_memory_readable(address + n, out + n, chunk)) break;
        const char *nul = (const char *)memchr(out + n, 0, chunk);
        if (nul) {
            n = (u32)(nul - out);
            break;
        }
        n += chunk;
    }
    out[n] = 0;
    return n;
}

// ---- registers and the stack walk ----

void crash_os_read_registers(const CrashMachineContext *context, CrashRegisters *out) {
    const greg_t *g = ((const ucontext_t *)context->ucontext)->uc_mcontext.gregs;
    *out = {(u64)g[REG_RAX], (u64)g[REG_RBX], (u64)g[REG_RCX], (u64)g[REG_RDX], (u64)g[REG_RDI], (u64)g[REG_RSI],
            (u64)g[REG_RBP], (u64)g[REG_RSP], (u64)g[REG_R8],  (u64)g[REG_R9],  (u64)g[REG_R10], (u64)g[REG_R11],
            (u64)g[REG_R12], (u64)g[REG_R13], (u64)g[REG_R14], (u64)g[REG_R15], (u64)g[REG_RIP],
            (u64)g[REG_EFL] & 0xFFFFFFFFull};
}

u32 crash_os_unwind(const CrashMachineContext *context, u64 *frames, u32 capacity) {
    unw_cursor_t *cursor = &g_linux.cursor;
    int flags = context->signal_frame ? UNW_INIT_SIGNAL_FRAME : 0;
    if (unw_init_local2(cursor, (unw_context_t *)context->ucontext, flags) < 0) {
        u64 rip = (u64)((const ucontext_t *)context->ucontext)->uc_mcontext.gregs[REG_RIP];
        if (rip == 0 || capacity == 0) return 0;
        frames[0] = rip;
        return 1;
    }
    unw_word_t pc = 0, sp = 0;
    unw_get_reg(cursor, UNW_REG_IP, &pc);
    unw_get_reg(cursor, UNW_REG_SP, &sp);
    u32 n = 0;
    while (pc != 0 && n < capacity) {
        frames[n++] = pc;
        if (unw_step(cursor) <= 0) break;
        unw_word_t next_pc = 0, next_sp = 0;
        unw_get_reg(cursor, UNW_REG_IP, &next_pc);
        unw_get_reg(cursor, UNW_REG_SP, &next_sp);
        if (next_sp < sp || (next_sp == sp && next_pc == pc)) break;
        pc = next_pc;
        sp = next_sp;
    }
    return n;
}

// ---- modules ----

struct CrashModule {
    u64 base;
    u64 size;
    b32 has_id;
};

// Reads the program headers of one loaded object through safe reads. The
// main program's headers come from the auxiliary vector: a non-PIE program
// is not mapped at its load bias.
static bool crash__module_headers(const link_map *lm, bool is_main, u64 *phdr, u32 *count) {
    if (is_main) {
        *phdr = getauxval(AT_PHDR);
        *count = (u32)getauxval(AT_PHNUM);
        return *phdr != 0;
    }
    ElfW(Ehdr) eh;
    if (!crash_memory_readable((u64)lm->l_addr, &eh, sizeof eh)) return false;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(ElfW(Phdr))) return false;
    *phdr = (u64)lm->l_addr + eh.e_phoff;
    *count = eh.e_phnum;
    return true;
}

// Copies the GNU build id of a PT_NOTE segment into `id` (20 bytes, zero
// padded when shorter).
static bool crash__find_build_id(u64 notes, u64 size, u8 *id) {
    u64 pos = 0;
    while (pos + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) nh;
        if (!crash_memory_readable(notes + pos, &nh, sizeof nh)) return false;
        u64 name_at = pos + sizeof nh;
        u64 desc_at = name_at + align_up(nh.n_namesz, 4);
        u64 next = desc_at + align_up(nh.n_descsz, 4);
        if (next > size) return false;
        char name[4];
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && crash_memory_readable(notes + name_at, name, 4) &&
            memcmp(name, "GNU", 4) == 0) {
            u32 n = (u32)min_u64(nh.n_descsz, CRASH_MODULE_ID_SIZE);
            memset(id, 0, CRASH_MODULE_ID_SIZE);
            return n > 0 && crash_memory_readable(notes + desc_at, id, n);
        }
        pos = next;
    }
    return false;
}

// The address range of a loaded object and its build id (into g_crash.module_id).
static bool crash__describe_module(const link_map *lm, bool is_main, CrashModule *out) {
    *out = {};
    u64 phdr;
    u32 count;
    if (!crash__module_headers(lm, is_main, &phdr, &count)) return false;
    u64 bias = (u64)lm->l_addr;
    u64 lo = ~0ull, hi = 0;
    for (u32 i = 0; i < count && i < 256; i++) {
        ElfW(Phdr) ph;
        if (!crash_memory_readable(phdr + i * sizeof ph, &ph, sizeof ph)) return false;
        if (ph.p_type == PT_LOAD) {
            lo = min_u64(lo, ph.p_vaddr & ~(g_linux.page_size - 1));
            hi = max_u64(hi, ph.p_vaddr + ph.p_memsz);
        }
    }
    if (hi == 0) return false;
    for (u32 i = 0; i < count && i < 256 && !out->has_id; i++) {
        ElfW(Phdr) ph;
        if (!crash_memory_readable(phdr + i * sizeof ph, &ph, sizeof ph)) break;
        if (ph.p_type == PT_NOTE) out->has_id = crash__find_build_id(bias + ph.p_vaddr, ph.p_filesz, g_crash.module_id);
    }
    out->base = bias + lo;
    out->size = hi - lo;
    return true;
}

// Walks the dynamic linker's list of loaded objects without its lock; every
// link is read through crash_memory_readable. Returns false from `visit` to stop.
template <typename Visit> static void crash__each_module(Visit visit) {
    u64 at = 0;
    if (!crash_memory_readable((u64)(uintptr_t)&_r_debug.r_map, &at, sizeof at)) return;
    for (u32 i = 0; at && i < CRASH_MAX_MODULES; i++) {
        link_map lm;
        if (!crash_memory_readable(at, &lm, sizeof lm)) return;
        if (!visit(lm, i == 0)) return;
        at = (u64)(uintptr_t)lm.l_next;
    }
}

// The kernel's vDSO has no file; it is named "[vdso]" as /proc/self/maps
// names it, which is the form the crash uploader skips as a system module.
static const char *crash__module_path(const link_map &lm, bool is_main) {
    if (is_main) return g_crash.exe_path;
    if ((u64)lm.l_addr != 0 && (u64)lm.l_addr == getauxval(AT_SYSINFO_EHDR)) return "[vdso]";
    crash__read_text((u64)(uintptr_t)lm.l_name, g_crash.module_path, CRASH_MODULE_PATH_SIZE);
    return g_crash.module_path;
}

void crash_write_modules() {
    crash__each_module([](const link_map &lm, bool is_main) {
        CrashModule m;
        if (!crash__describe_module(&lm, is_main, &m)) return true;
        crash_write("module 0x", 9);
        crash_write_hex(m.base, 1);
        crash_write(" 0x", 3);
        crash_write_hex(m.size, 1);
        crash_write(" ", 1);
        if (m.has_id) {
            for (u32 b = 0; b < CRASH_MODULE_ID_SIZE; b++) crash_write_hex(g_crash.module_id[b], 2);
        } else {
            crash_write("-", 1);
        }
        crash_write(" ", 1);
        crash_write_text(crash__module_path(lm, is_main), CRASH_MODULE_PATH_SIZE - 1);
        crash_write("\n", 1);
        return true;
    });
}

// ---- symbols for the dump ----

// Separate debug files only from this machine's build-id tree. elfutils'
// standard finder goes on to ask debuginfod servers over the network when
// DEBUGINFOD_URLS is set: a crashing process then starts an HTTPS client,
// which may be torn down already when the crash came during exit.
static int crash__find_local_debuginfo(Dwfl_Module *module, void **, const char *, Dwarf_Addr, const char *,
                                       const char *, GElf_Word, char **debuginfo_file_name) {
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr = 0;
    int len = dwfl_module_build_id(module, &bits, &vaddr);
    if (len < 2 || len > 64) return -1;
    static const char digits[] = "0123456789abcdef";
    char path[192] = "/usr/lib/debug/.build-id/";
    u32 n = (u32)strlen(path);
    for (int i = 0; i < len; i++) {
        path[n++] = digits[bits[i] >> 4];
        path[n++] = digits[bits[i] & 15];
        if (i == 0) path[n++] = '/';
    }
    memcpy(path + n, ".debug", 7);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    *debuginfo_file_name = strdup(path);
    return fd;
}

bool crash_os_symbols_init() {
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, crash__find_local_debuginfo, nullptr,
                                             &g_linux.debuginfo_path};
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return false;
    if (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
        dwfl_end(dwfl);
        return false;
    }
    g_linux.dwfl = dwfl;
    return true;
}

static void crash__copy_file_name(char *out, u32 size, const char *path) {
    const char *slash = strrchr(path, '/');
    cstr_copy(out, slash ? slash + 1 : path, size);
}

static void crash__symbolise(u64 address, bool return_address, CrashFrameInfo *out) {
    u64 lookup = return_address ? address - 1 : address;
    Dwfl_Module *module = dwfl_addrmodule(g_linux.dwfl, lookup);
    if (!module) return;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char *name = dwfl_module_addrinfo(module, lookup, &offset, &sym, nullptr, nullptr, nullptr);
    if (!name) return;
    int status = -1;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    cstr_copy(out->symbol, status == 0 && readable ? readable : name, sizeof out->symbol);
    free(readable);
    out->displacement = offset + (address - lookup);
    out->has_symbol = 1;
    Dwfl_Line *line = dwfl_module_getsrc(module, lookup);
    int line_number = 0;
    const char *file = line ? dwfl_lineinfo(line, nullptr, &line_number, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
        crash__copy_file_name(out->file, sizeof out->file, file);
        out->line = (u32)line_number;
        out->has_line = 1;
    }
}

void crash_os_frame_info(u64 address, bool symbols, bool return_address, CrashFrameInfo *out) {
    *out = {};
    crash__each_module([&](const link_map &lm, bool is_main) {
        CrashModule m;
        if (!crash__describe_module(&lm, is_main, &m) || address < m.base || address - m.base >= m.size) return true;
        out->in_module = 1;
        out->module_base = m.base;
        crash__copy_file_name(out->module, sizeof out->module, crash__module_path(lm, is_main));
        return false;
    });
    if (out->in_module && symbols && g_linux.dwfl) crash__symbolise(address, return_address, out);
}

// ---- mapping signals onto exception codes ----

struct CrashMapScan {
    u64 fault;
    u64 sp;
    u64 prev_start, prev_end;
    bool prev_accessible;
    bool have_prev;
    bool decided;
    bool overflow;
};

static u64 crash__parse_hex(const char **p, const char *end) {
    u64 v = 0;
    for (; *p < end; (*p)++) {
        char c = **p;
        if (c >= '0' && c <= '9') v = v * 16 + (u64)(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (u64)(c - 'a' + 10);
        else break;
    }
    return v;
}

// One line of /proc/self/maps. The stack that held the stack pointer is the
// first accessible mapping ending above it; its guard is the inaccessible
// mapping right below it (thread stacks) or the kernel's gap (main stack).
static void crash__scan_map_line(CrashMapScan *s, const char *line, u32 len) {
    const char *p = line, *end = line + len;
    u64 start = crash__parse_hex(&p, end);
    if (p >= end || *p != '-') return;
    p++;
    u64 stop = crash__parse_hex(&p, end);
    if (end - p < 5) return;
    bool accessible = p[1] != '-' || p[2] != '-' || p[3] != '-';
    if (accessible && stop > s->sp) {
        u64 guard_lo = start > CRASH_STACK_GUARD_GAP ? start - CRASH_STACK_GUARD_GAP : 0;
        if (s->have_prev && s->prev_end == start && !s->prev_accessible) guard_lo = s->prev_start;
        else if (s->have_prev && s->prev_accessible && s->prev_end > guard_lo) guard_lo = s->prev_end;
        s->overflow = s->fault >= guard_lo && s->fault < start;
        s->decided = true;
        return;
    }
    s->prev_start = start;
    s->prev_end = stop;
    s->prev_accessible = accessible;
    s->have_prev = true;
}

static bool crash__is_stack_overflow(u64 fault, u64 sp) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    CrashMapScan scan = {};
    scan.fault = fault;
    scan.sp = sp;
    char *buf = g_linux.maps;
    u32 have = 0;
    bool skipping = false;
    while (!scan.decided) {
        ssize_t n = read(fd, buf + have, sizeof g_linux.maps - have);
        if (n <= 0) break;
        have += (u32)n;
        u32 pos = 0;
        while (!scan.decided) {
            const char *nl = (const char *)memchr(buf + pos, '\n', have - pos);
            if (!nl) break;
            u32 line_len = (u32)(nl - (buf + pos));
            if (!skipping) crash__scan_map_line(&scan, buf + pos, line_len);
            skipping = false;
            pos += line_len + 1;
        }
        if (pos == 0 && have == sizeof g_linux.maps) {
            // A line longer than the buffer: its start holds all we read.
            if (!skipping) crash__scan_map_line(&scan, buf, have);
            skipping = true;
            have = 0;
        } else {
            memmove(buf, buf + pos, have - pos);
            have -= pos;
        }
    }
    close(fd);
    return scan.overflow;
}

static u32 crash__access_kind(const ucontext_t *uc) {
    u64 error = (u64)uc->uc_mcontext.gregs[REG_ERR];
    if (error & 0x10) return CRASH_ACCESS_EXECUTE;
    if (error & 0x2) return CRASH_ACCESS_WRITE;
    return CRASH_ACCESS_READ;
}

static u32 crash__fpe_code(int si_code) {
    switch (si_code) {
    case FPE_INTOVF: return 0xC0000095;
    case FPE_FLTDIV: return 0xC000008E;
    case FPE_FLTOVF: return 0xC0000091;
    case FPE_FLTUND: return 0xC0000093;
    case FPE_FLTRES: return 0xC000008F;
    case FPE_FLTINV: return 0xC0000090;
    case FPE_FLTSUB: return 0xC000008C;
    default: return CRASH_CODE_INT_DIVIDE_BY_ZERO;
    }
}

static CrashException crash__describe(int sig, const siginfo_t *info, ucontext_t *uc) {
    CrashException e = {};
    e.context = {uc, 1};
    u64 rip = (u64)uc->uc_mcontext.gregs[REG_RIP];
    u64 rsp = (u64)uc->uc_mcontext.gregs[REG_RSP];
    u64 addr = (u64)(uintptr_t)info->si_addr;
    e.address = rip;
    switch (sig) {
    case SIGSEGV:
        if (crash__is_stack_overflow(addr, rsp)) {
            e.code = CRASH_CODE_STACK_OVERFLOW;
            break;
        }
        [[fallthrough]];
    case SIGBUS:
        e.code = CRASH_CODE_ACCESS_VIOLATION;
        e.data_address = addr;
        e.access = crash__access_kind(uc);
        break;
    case SIGILL: e.code = CRASH_CODE_ILLEGAL_INSTRUCTION; break;
    case SIGFPE: e.code = crash__fpe_code(info->si_code); break;
    case SIGTRAP: {
        // The kernel reports an int3 with the instruction pointer behind it;
        // the record names the breakpoint instruction itself.
        u8 op = 0;
        e.code = CRASH_CODE_BREAKPOINT;
        if (rip > 0 && crash_memory_readable(rip - 1, &op, 1) && op == 0xCC) e.address = rip - 1;
        break;
    }
    default: e.code = 0; break;
    }
    return e;
}

// ---- the handlers ----

enum CrashClaim { CRASH_CLAIM_WON, CRASH_CLAIM_AGAIN, CRASH_CLAIM_OTHER };

static CrashClaim crash__claim() {
    u64 self = crash_os_thread_id();
    u64 expected = 0;
    if (g_crash.owner_thread.compare_exchange_strong(expected, self)) return CRASH_CLAIM_WON;
    return expected == self ? CRASH_CLAIM_AGAIN : CRASH_CLAIM_OTHER;
}

static struct sigaction *crash__previous(int sig) {
    for (u32 i = 0; i < CRASH_SIGNAL_COUNT; i++)
        if (k_fatal_signals[i] == sig) return &g_linux.previous[i];
    return nullptr;
}

// Returns when the previous action was a handler that returned.
static void crash__call_previous(int sig, siginfo_t *info, void *uc) {
    struct sigaction *old = crash__previous(sig);
    if (!old) return;
    if (old->sa_flags & SA_SIGINFO) {
        if (old->sa_sigaction) old->sa_sigaction(sig, info, uc);
    } else if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN) {
        old->sa_handler(sig);
    }
}

void crash_os_window_release() { os_x11_connections_release(); }

[[noreturn]] static void crash__default_action(int sig) {
    crash_os_window_release();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// True when this entry claimed the crash and wrote the record.
static bool crash__abort_record() {
    CrashClaim claim = crash__claim();
    if (claim == CRASH_CLAIM_AGAIN) return false;
    if (claim == CRASH_CLAIM_OTHER) crash_os_sleep_forever();
    if (g_crash.armed.load()) crash_end_by(CRASH_END_LIMIT_MS);
    getcontext(&g_linux.abort_context);
    CrashMachineContext context = {&g_linux.abort_context, 0};
    u32 frames = 0;
    crash_record_write(CRASH_CODE_ABORT, "SIGABRT", 0, &context, &frames);
    return true;
}

void crash_signal_handler(int sig) {
    (void)sig;
    crash__abort_record();
}

// Under AddressSanitizer the switch to the dump's stack and back is told to
// the sanitizer. Not knowing which stack it runs on, it would skip clearing
// the frames the deadline's jump abandons, and the plain trace written after
// the jump would then be reported as a use of a variable out of scope.
#ifdef CRASH_ASAN
static const void *g_crash_return_stack;
static size_t g_crash_return_stack_size;
#endif

static void crash__dump_entry() {
#ifdef CRASH_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &g_crash_return_stack, &g_crash_return_stack_size);
#endif
    crash_dump_write(g_linux.dump_exception);
#ifdef CRASH_ASAN
    // The dump's stack is done with: no fake stack to keep for it.
    __sanitizer_start_switch_fiber(nullptr, g_crash_return_stack, g_crash_return_stack_size);
#endif
}

static void crash__dump_on_own_stack(const CrashException *e) {
    if (!g_linux.dump_stack) {
        crash_dump_write(e);
        return;
    }
    g_linux.dump_exception = e;
    getcontext(&g_linux.dump_context);
    g_linux.dump_context.uc_stack.ss_sp = g_linux.dump_stack;
    g_linux.dump_context.uc_stack.ss_size = CRASH_DUMP_STACK_SIZE;
    g_linux.dump_context.uc_link = &g_linux.dump_return;
    makecontext(&g_linux.dump_context, crash__dump_entry, 0);
#ifdef CRASH_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, g_linux.dump_stack, CRASH_DUMP_STACK_SIZE);
#endif
    swapcontext(&g_linux.dump_return, &g_linux.dump_context);
#ifdef CRASH_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void crash_exception_filter(int sig, void *info_ptr, void *ucontext) {
    siginfo_t *info = (siginfo_t *)info_ptr;
    CrashClaim claim = crash__claim();
    if (claim == CRASH_CLAIM_OTHER) crash_os_sleep_forever();
    CrashException e = crash__describe(sig, info, (ucontext_t *)ucontext);
    if (claim == CRASH_CLAIM_WON) {
        if (g_crash.armed.load()) crash_end_by(CRASH_END_LIMIT_MS);
        u64 fault = e.code == CRASH_CODE_ACCESS_VIOLATION ? e.data_address : e.address;
        u32 frames = 0;
        crash_record_write(e.code, crash_record_code_name(e.code), fault, &e.context, &frames);
    }
    crash__dump_on_own_stack(&e);
    crash__call_previous(sig, info, ucontext);
    crash__default_action(sig);
}

static void crash__on_signal(int sig, siginfo_t *info, void *ucontext) {
    int saved_errno = errno;
    if (sig == SIGABRT) {
        bool recorded = crash__abort_record();
        crash__call_previous(sig, info, ucontext);
        // abort() ends the process once its handler returns, but a SIGABRT
        // sent with kill or raise would not: once recorded, the crash ends
        // the process either way.
        if (recorded) crash__default_action(sig);
    } else {
        crash_exception_filter(sig, info, ucontext);
    }
    errno = saved_errno;
}

// ---- the ender ----

// A thread of its own, waiting from the moment recording is armed, for the
// one thing a thread stuck in the disk cannot do: end the process. The disk
// may hold the thread that crashed for as long as it likes (a FUSE or
// network folder that does not answer, a disk under write-back), and no
// signal gets that thread out of the kernel; this one keeps the record
// elsewhere once the data folder's time has run out, and ends the process
// by the end set. It blocks every signal, so none aimed at the process
// lands here.
static std::atomic<u32> g_ender_word{0};

void crash_os_ender_wake() {
    g_ender_word.fetch_add(1);
    syscall(SYS_futex, &g_ender_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static void crash__ender_sleep(u32 seen, u64 until_ns) {
    u64 now = crash_os_now_ns();
    if (until_ns && now >= until_ns) return;
    struct timespec wait = {};
    if (until_ns) {
        wait.tv_sec = (time_t)((until_ns - now) / 1000000000ull);
        wait.tv_nsec = (long)((until_ns - now) % 1000000000ull);
    }
    syscall(SYS_futex, &g_ender_word, FUTEX_WAIT_PRIVATE, seen, until_ns ? &wait : nullptr, nullptr, 0);
}

// At the end with no record begun, the crash was never reached (the line
// before it waits on a session log on the same disk): the record is made
// here, of this thread, and kept elsewhere.
static void crash__ender_record_own() {
    if (crash__claim() != CRASH_CLAIM_WON) return;
    getcontext(&g_linux.abort_context);
    CrashMachineContext context = {&g_linux.abort_context, 0};
    if (!crash_record_make(CRASH_CODE_ABORT, "SIGABRT", 0, &context, nullptr)) return;
    g_crash.record_state.store(CRASH_RECORD_ELSEWHERE);
    crash_record_keep_elsewhere();
}

static void crash__ender_main(void *) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        u32 seen = g_ender_word.load();
        u32 state = g_crash.record_state.load();
        u64 store_by = state == CRASH_RECORD_STORING ? g_crash.store_by_ns.load() : 0;
        u64 end_by = g_crash.end_by_ns.load();
        u64 now = crash_os_now_ns();
        u32 storing = CRASH_RECORD_STORING;
        bool store_over = store_by && now >= store_by;
        bool end_over = end_by && now >= end_by;
        if ((store_over || end_over) &&
            g_crash.record_state.compare_exchange_strong(storing, CRASH_RECORD_ELSEWHERE)) {
            crash_record_keep_elsewhere();
            crash__default_action(SIGABRT);
        }
        if (end_over) {
            if (state == CRASH_RECORD_NONE) crash__ender_record_own();
            crash__default_action(SIGABRT);
        }
        u64 until = store_by && (!end_by || store_by < end_by) ? store_by : end_by;
        crash__ender_sleep(seen, until);
    }
}

bool crash_os_ender_start() {
    OsThread *t = os_thread_start(crash__ender_main, nullptr);
    if (!t) return false;
    os_thread_set_name(t, "crash-ender");
    os_thread_release(t);
    return true;
}

// The unwinder sets itself up on first use; doing that now keeps its one-time
// work out of the crash path.
static void crash__warm_unwinder() {
    ucontext_t uc;
    getcontext(&uc);
    CrashMachineContext context = {&uc, 0};
    u64 frames[4];
    crash_os_unwind(&context, frames, JX_COUNT(frames));
}

static void crash__reserve_dump_stack() {
    u64 guard = g_linux.page_size;
    void *p = mmap(nullptr, CRASH_DUMP_STACK_SIZE + guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    u8 *usable = (u8 *)p + guard;
    if (mprotect(usable, CRASH_DUMP_STACK_SIZE, PROT_READ | PROT_WRITE) != 0) {
        munmap(p, CRASH_DUMP_STACK_SIZE + guard);
        return;
    }
    g_linux.dump_stack = usable;
}

void crash_filters_install() {
    if (g_linux.installed) return;
    g_linux.page_size = (u64)sysconf(_SC_PAGESIZE);
    // Names the program in dumps of crashes that come before arming.
    os_exe_path(g_crash.exe_path, CRASH_PATH_SIZE);
    // The first local-time query loads the time zone (allocating); the
    // dump's query must find it loaded.
    os_local_time();
    crash__warm_unwinder();
    crash__reserve_dump_stack();
    struct sigaction sa = {};
    sa.sa_sigaction = crash__on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (u32 i = 0; i < CRASH_SIGNAL_COUNT; i++) sigaction(k_fatal_signals[i], &sa, &g_linux.previous[i]);
    g_linux.installed = true;
}
