#include "os/os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>

#include "lib/allocator_tlsf.h"
#include "lib/crash_report.h"
#include "lib/log.h"
#include "os/os_console.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"
#include "os/os_instance.h"
#include "os/os_user_files.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

// The leak checker scans the heap, stacks and globals, not pages mapped
// here; yet these pages often hold the only pointer to a heap block (the
// OpenSSL objects behind a TLS state, a name lookup's results). Every
// mapping is declared a root region once, here, for as long as it lives;
// the checker reads only the parts that are committed.
#if defined(__SANITIZE_ADDRESS__)
#define OS_LEAK_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OS_LEAK_ROOTS 1
#endif
#endif
#ifdef OS_LEAK_ROOTS
#include <sanitizer/lsan_interface.h>
static void os__leak_root(void *base, u64 size) { __lsan_register_root_region(base, size); }
static void os__leak_unroot(void *base, u64 size) { __lsan_unregister_root_region(base, size); }
#else
static void os__leak_root(void *, u64) {}
static void os__leak_unroot(void *, u64) {}
#endif

// Reservation sizes by base address: munmap needs the length that Windows
// remembers for us.
enum { OS_MAX_RESERVATIONS = 8192 };

static struct {
    std::atomic<u32> initialized;
    u32 processor_count;
    u32 page_size;
    u64 start_ns;       // CLOCK_MONOTONIC at start
    u64 tsc_base;
    f64 ns_per_tsc;
    u64 process_start_ns;
    std::atomic<u32> fail_commits;
    struct {
        std::atomic<uintptr_t> base;
        u64 size;
    } reservations[OS_MAX_RESERVATIONS];
    void (*console_callback)(u32);
    int console_eventfd;
    std::atomic<u32> console_pending;
} g_os;

static u64 os__monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// ---- virtual memory ----

static void os__remember_reservation(void *base, u64 size) {
    for (u32 i = 0; i < OS_MAX_RESERVATIONS; i++) {
        uintptr_t expected = 0;
        if (g_os.reservations[i].base.compare_exchange_strong(expected, (uintptr_t)base)) {
            g_os.reservations[i].size = size;
            return;
        }
    }
    LOG_WARN("os", "os_mem_reserve: reservation table full; % will not be released", fmt_bytes(size));
}

static u64 os__forget_reservation(void *base) {
    for (u32 i = 0; i < OS_MAX_RESERVATIONS; i++) {
        if (g_os.reservations[i].base.load() == (uintptr_t)base) {
            u64 size = g_os.reservations[i].size;
            g_os.reservations[i].base.store(0);
            return size;
        }
    }
    return 0;
}

void *os_mem_reserve(u64 size) {
    void *p = size ? mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc (reserve) failed. Size: %, Error: %", size, size ? errno : EINVAL);
        return nullptr;
    }
    os__remember_reservation(p, size);
    os__leak_root(p, size);
    return p;
}

void *os_mem_alloc(u64 size) {
    void *p = size ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc failed. Size: %, Error: %", size, size ? errno : EINVAL);
        return nullptr;
    }
    os__remember_reservation(p, size);
    os__leak_root(p, size);
    return p;
}

void os_mem_fail_next_commits(u32 count) { g_os.fail_commits.store(count); }

bool os_mem_commit(void *addr, u64 size) {
    int err = 0;
    u32 failing = g_os.fail_commits.load();
    if (failing && g_os.fail_commits.compare_exchange_strong(failing, failing - 1)) {
        err = ENOMEM;
    } else if (mprotect(addr, size, PROT_READ | PROT_WRITE) != 0) {
        err = errno;
    }
    if (err) {
        LOG_ERROR("os", "VirtualAlloc (commit) failed. Size: %, Error: %", size, err);
        return false;
    }
    return true;
}

bool os_mem_commit_upto(void *base, u64 reserved, u64 *committed, u64 needed) {
    while (*committed < needed) {
        u64 step = min_u64(0x100000, reserved - *committed);
        if (step == 0) return false;
        if (!os_mem_commit((u8 *)base + *committed, step)) return false;
        *committed += step;
    }
    return true;
}

void os_mem_advise_large(void *addr, u64 size) {
    u64 page = os_page_size();
    u64 start = ((u64)addr + page - 1) & ~(page - 1);
    u64 end = ((u64)addr + size) & ~(page - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
}

void os_mem_decommit(void *addr, u64 size) {
    madvise(addr, size, MADV_DONTNEED);
    mprotect(addr, size, PROT_NONE);
}

// The whole pages inside [addr, addr + size): none when first >= last.
static void os__whole_pages(const void *addr, u64 size, u8 **first, u8 **last) {
    u64 page = os_page_size();
    *first = (u8 *)align_up((uintptr_t)addr, page);
    *last = (u8 *)(((uintptr_t)addr + size) & ~(uintptr_t)(page - 1));
}

void os_mem_zero(void *addr, u64 size) {
    u8 *start = (u8 *)addr;
    u8 *end = start + size;
    u8 *first, *last;
    os__whole_pages(addr, size, &first, &last);
    // A failed advice leaves the pages as they were: they are written then.
    if (first >= last || madvise(first, (u64)(last - first), MADV_DONTNEED) != 0) {
        memset(start, 0, size);
        return;
    }
    memset(start, 0, (u64)(first - start));
    memset(last, 0, (u64)(end - last));
}

void os_mem_page_out(const void *addr, u64 size) {
    u8 *first, *last;
    os__whole_pages(addr, size, &first, &last);
    // Anonymous pages are only ever swapped by this advice, never dropped.
    if (first < last) madvise(first, (u64)(last - first), MADV_PAGEOUT);
}

void os_heap_trim() { malloc_trim(0); }

void os_mem_free(void *ptr, u64 size) {
    (void)size; // the reservation's own length is what must be released
    if (!ptr) return;
    u64 length = os__forget_reservation(ptr);
    if (length) os__leak_unroot(ptr, length);
    if (length == 0 || munmap(ptr, length) != 0) {
        LOG_ERROR("os", "VirtualFree failed. Error: %", length == 0 ? EINVAL : errno);
    }
}

// ---- small blocks ----

// A page per small block would waste the rest of the page and lengthen the
// reservation table every page allocation scans.
static struct {
    std::atomic<u32> lock;
    TlsfHeap *heap;
    Allocator allocator;
} g_small;

static void os__small_lock() {
    u32 expected = 0;
    while (!g_small.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void os__small_unlock() { g_small.lock.store(0, std::memory_order_release); }

void *os_small_alloc(u64 size) {
    os__small_lock();
    if (!g_small.heap) {
        g_small.heap = tlsf_create_raw(JX_GIB(1), JX_KIB(64));
        allocator_from_tlsf(&g_small.allocator, g_small.heap);
    }
    void *p = g_small.allocator.alloc(g_small.allocator.context, max_u64(size, 1), 16, 1);
    os__small_unlock();
    return p;
}

void os_small_free(void *ptr) {
    if (!ptr) return;
    os__small_lock();
    g_small.allocator.free(g_small.allocator.context, ptr);
    os__small_unlock();
}

u32 os_page_size() {
    if (!g_os.page_size) g_os.page_size = (u32)sysconf(_SC_PAGESIZE);
    return g_os.page_size;
}

u32 os_processor_count() {
    if (!g_os.processor_count) g_os.processor_count = (u32)sysconf(_SC_NPROCESSORS_ONLN);
    return g_os.processor_count;
}

u32 os_cpu_quota() { return 0xFFFFFFFFu; }
u32 os_max_open_files() { return 16384; }
u32 always_false() { return 0; }

// ---- clocks ----

static void os__calibrate_clock() {
    g_os.start_ns = os__monotonic_ns();
    u64 t0 = os__monotonic_ns();
    u64 s0 = __rdtsc();
    u64 t1;
    do {
        t1 = os__monotonic_ns();
    } while (t1 < t0 + 1000000);
    u64 s1 = __rdtsc();
    f64 ticks_per_second = (f64)(s1 - s0) * 1e9 / (f64)(t1 - t0);
    g_os.ns_per_tsc = 1e9 / ticks_per_second;
    g_os.tsc_base = __rdtsc();
}

u64 os_now_ns() {
    if (g_os.ns_per_tsc == 0) return 0;
    return (u64)((f64)(__rdtsc() - g_os.tsc_base) * g_os.ns_per_tsc);
}

u64 os_ns_between(u64 later, u64 earlier) { return later > earlier ? later - earlier : 1; }
f64 os_ns_to_ms(u64 ns) { return (f64)ns * 1e-6; }
u64 os_process_start_ns() { return g_os.process_start_ns; }

u32 os_process_thread_ids(u32 *out, u32 capacity) {
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return 0;
    u32 count = 0;
    while (count < capacity) {
        struct dirent *e = readdir(dir);
        if (!e) break;
        char *end = nullptr;
        unsigned long id = strtoul(e->d_name, &end, 10);
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && *end == 0 && id <= 0xFFFFFFFFul) out[count++] = (u32)id;
    }
    closedir(dir);
    return count;
}

// The kernel's clock of one thread of this process, named by its id the way
// pthread_getcpuclockid names it: one system call, no file to open, so a
// wait may look at many threads every slice.
u64 os_thread_cpu_ns(u32 thread_id) {
    if (thread_id == 0) return 0;
    clockid_t clock = (clockid_t)((~thread_id) << 3) | 6; // per-thread, scheduler time
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 os_thread_self_cpu_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 os_unix_time_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

DateTime os_local_time() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return DateTime{(u32)t.tm_year + 1900, (u32)t.tm_mon + 1, (u32)t.tm_mday,
                    (u32)t.tm_hour, (u32)t.tm_min, (u32)t.tm_sec};
}

void os_utc_date(char out[11]) {
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    DateTime d = {(u32)(t.tm_year + 1900) % 10000, (u32)t.tm_mon + 1, (u32)t.tm_mday, 0, 0, 0};
    format_datetime(d, "yyyy-MM-dd", out, 11);
}

void os_sleep_precise(u64 microseconds) {
    if (microseconds == 0) return;
    struct timespec ts = {(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// ---- random, console, abort ----

bool os_random_bytes(void *buffer, u32 size) {
    if (!buffer || size == 0) return false;
    u8 *p = (u8 *)buffer;
    u32 done = 0;
    while (done < size) {
        ssize_t n = getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (u32)n;
    }
    return true;
}

static void os__console_signal(int sig) {
    // Only stores and eventfd writes: the callback runs on its own thread.
    // The signal ends the program; other starts hear so from this moment,
    // before the callback's thread has run.
    os_instance_closing();
    g_os.console_pending.store(sig == SIGQUIT ? 2 : 1);
    u64 one = 1;
    ssize_t r = write(g_os.console_eventfd, &one, sizeof one);
    (void)r;
}

static void os__console_thread(void *) {
    for (;;) {
        u64 value;
        if (read(g_os.console_eventfd, &value, sizeof value) != sizeof value) continue;
        u32 pending = g_os.console_pending.exchange(0);
        void (*cb)(u32) = g_os.console_callback;
        if (pending && cb) cb(pending - 1);
    }
}

bool os_set_console_handler(void (*callback)(u32 control_type)) {
    static bool thread_started = false;
    if (callback && !thread_started) {
        g_os.console_eventfd = eventfd(0, EFD_CLOEXEC);
        if (g_os.console_eventfd < 0) return false;
        OsThread *t = os_thread_start(os__console_thread, nullptr);
        if (!t) return false;
        os_thread_set_name(t, "Console Control");
        os_thread_release(t);
        thread_started = true;
    }
    g_os.console_callback = callback;
    struct sigaction sa = {};
    sa.sa_handler = callback ? os__console_signal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    // Interrupt and break go to the callback; hang-up and terminate only
    // reach it as an interrupt so a headless run stops cleanly.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

void os_abort() { abort(); }

void os_end_process_after_ms(u32 ms) {
    static std::atomic<u32> armed{0};
    if (armed.exchange(1)) return;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGKILL;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return;
    struct itimerspec at = {};
    at.it_value.tv_sec = ms / 1000;
    at.it_value.tv_nsec = (long)(ms % 1000) * 1000000;
    timer_settime(timer, 0, &at, nullptr);
}

// ---- start-up ----

bool os_is_initialized() { return g_os.initialized.load() == 2; }

// A new name for every session: another start's log is never replaced nor
// written through (a link planted at the name included); a taken name fails
// over to the next.
static int os__create_session_log(const char *dir, char *path, u32 size) {
    char stamp[32];
    format_buf(stamp, sizeof stamp, "%", fmt_date(os_local_time(), "yyyy-MM-dd_HH-mm-ss"));
    for (u32 n = 1; n <= 100; n++) {
        if (n == 1) format_buf(path, size, "%/session_%.log", dir, (const char *)stamp);
        else format_buf(path, size, "%/session_%_%.log", dir, (const char *)stamp, n);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_DSYNC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void os_session_log_open() {
    static std::atomic<u32> opened{0};
    if (opened.exchange(1)) return;
    char folder[512];
    const char *dir = folder;
    if (!os_app_data_dir("logs", folder, sizeof folder)) {
        os_directory_create("logs");
        dir = "logs";
    }
    char path[512];
    int fd = os__create_session_log(dir, path, sizeof path);
    if (fd < 0) return;
    log_start_session_file(fd);
    // Crash records name the log by its full path, also when it fell back
    // to the working folder.
    char full[PATH_MAX];
    crash_log_file_set(realpath(path, full) ? full : path);
}

// Descriptors 0-2 must exist, or the first file we open would become
// standard output and receive log lines.
static void os__reopen_standard_descriptors() {
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

void os_init() {
    os_init_without_session_log();
    os_session_log_open();
}

void os_init_without_session_log() {
    u32 expected = 0;
    if (!g_os.initialized.compare_exchange_strong(expected, 1)) return;
    tls_library_init();
    os__reopen_standard_descriptors();
    os_processor_count();
    os_page_size();
    os__calibrate_clock();
    os_object_pool_init();
    os_read_init();
    signal(SIGPIPE, SIG_IGN);
    g_os.process_start_ns = os_now_ns();
    os_thread_prepare_current();
    crash_filters_install();
    g_os.initialized.store(2);
    os_topology_init();
    os_drag_state_init();
}
