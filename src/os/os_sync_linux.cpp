/*
 * Backs the process-wide threads, mutexes and semaphores with pthreads, each record laid over the
 * body of an entry in one fixed pool. Condition variables come from the small allocator instead,
 * and OsLock and OsRwLock live inside the records they guard. Entries pass through os_object_alloc
 * and os_object_free under the pool lock, so os_object_pool_init must run before anything is
 * handed out. A thread's entry is shared by its creator and the thread itself, and goes back to
 * the pool when both have let go. Waiting on a bare word goes straight to the futex system call.
 */
#include "os/os_sync.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/log.h"
#include "lib/utf.h"
#include "os/os.h"

struct OsThread {
    pthread_t handle;
    u32 has_handle;
    void (*entry)(void *);
    void *user;
    std::atomic<i32> refs;
};

struct OsMutex {
    pthread_mutex_t mutex;
};

struct OsSemaphore {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    i32 count;
};

struct OsCondVar {
    pthread_cond_t cond;
};

// Freed entries are chained through `link` from `free_head`; entries at index `high_water` and
// above have never been handed out. Allocation prefers the chain, so `high_water` grows only while
// no freed entry is waiting.
static struct {
    OsObject entries[OS_OBJECT_POOL_SIZE];
    OsObject *free_head;
    u32 high_water;
    u32 live;
} g_pool;

// Recursive: an assertion raised while the log lock is held logs again.
static pthread_mutex_t g_pool_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static pthread_mutex_t g_log_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void os_pool_lock() { pthread_mutex_lock(&g_pool_lock); }
void os_pool_unlock() { pthread_mutex_unlock(&g_pool_lock); }
void os_log_lock() { pthread_mutex_lock(&g_log_lock); }
void os_log_unlock() { pthread_mutex_unlock(&g_log_lock); }

// pthread_mutex_timedlock takes an absolute CLOCK_REALTIME deadline, so the wait is added to the
// present time. Nanoseconds must stay below one second, hence the carry: 900,000,000 ns plus 250
// ms gives 1,150,000,000, which becomes one more second and 150,000,000 ns. After true the caller
// owes an os_log_unlock.
bool os_log_lock_within(u64 ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    u64 ns = (u64)until.tv_nsec + ms * 1000000ull;
    until.tv_sec += (time_t)(ns / 1000000000ull);
    until.tv_nsec = (long)(ns % 1000000000ull);
    return pthread_mutex_timedlock(&g_log_lock, &until) == 0;
}

void os_on_fork_child(void (*fn)()) { pthread_atfork(nullptr, nullptr, fn); }

void os_object_pool_init() {
    os_pool_lock();
    g_pool.free_head = nullptr;
    g_pool.high_water = 0;
    g_pool.live = 0;
    os_pool_unlock();
}

OsObject *os_object_alloc(u32 kind) {
    os_pool_lock();
    OsObject *o = g_pool.free_head;
    if (o) {
        g_pool.free_head = o->link;
    } else if (g_pool.high_water < OS_OBJECT_POOL_SIZE) {
        o = &g_pool.entries[g_pool.high_water++];
    }
    if (o) {
        // Clears whatever the previous user left, since a freed entry keeps its old body.
        memset((void *)o, 0, sizeof *o);
        g_pool.live++;
    }
    os_pool_unlock();
    if (o) o->kind = kind;
    return o;
}

// An entry may be freed only once: a second push would link it into the chain twice and later hand
// it to two owners.
void os_object_free(OsObject *o) {
    if (!o) return;
    o->kind = OS_OBJECT_FREE;
    os_pool_lock();
    o->link = g_pool.free_head;
    g_pool.free_head = o;
    g_pool.live--;
    os_pool_unlock();
}

u32 os_object_live_count() {
    os_pool_lock();
    u32 n = g_pool.live;
    os_pool_unlock();
    return n;
}

// ---- threads ----

enum { OS_SIGNAL_STACK_SIZE = 64 * 1024 };

// The calling thread's alternate signal stack, null until prepared.
static thread_local void *t_signal_stack;

void os_thread_prepare_current() {
    // The crash handler runs on this stack, so a stack overflow can still
    // be recorded.
    if (t_signal_stack) return;
    void *stack = os_mem_alloc(OS_SIGNAL_STACK_SIZE);
    if (!stack) return;
    stack_t ss = {};
    ss.ss_sp = stack;
    ss.ss_size = OS_SIGNAL_STACK_SIZE;
    // The stack is recorded only once the kernel has accepted it, so os__thread_finish_current
    // never frees one that was not installed.
    if (sigaltstack(&ss, nullptr) == 0) {
        t_signal_stack = stack;
    } else {
        os_mem_free(stack, OS_SIGNAL_STACK_SIZE);
    }
}

// Gives back what os_thread_prepare_current took, as the thread ends: every
// started thread would otherwise leave 64 KiB and a reservation behind.
static void os__thread_finish_current() {
    if (!t_signal_stack) return;
    stack_t ss = {};
    // The kernel must stop using the stack before its memory goes; otherwise a late signal would
    // run on freed pages.
    ss.ss_flags = SS_DISABLE;
    if (sigaltstack(&ss, nullptr) != 0) return; // still in use: keep it
    os_mem_free(t_signal_stack, OS_SIGNAL_STACK_SIZE);
    t_signal_stack = nullptr;
}

// fetch_sub returns the count before the drop, so 1 means this was the last reference, whichever
// side comes second.
static void os__thread_drop(OsThread *t) {
    if (t->refs.fetch_sub(1) == 1) os_object_free(os_object_of(t));
}

static void *os__thread_trampoline(void *arg) {
    OsThread *t = (OsThread *)arg;
    os_thread_prepare_current();
    t->entry(t->user);
    os__thread_finish_current();
    os__thread_drop(t);
    return nullptr;
}

OsThread *os_thread_start(void (*entry)(void *), void *user) {
    OsObject *o = os_object_alloc(OS_OBJECT_THREAD);
    if (!o) return nullptr;
    OsThread *t = os_object_body<OsThread>(o);
    t->entry = entry;
    t->user = user;
    // One reference for the creator and one for the thread. Both are counted before pthread_create
    // because the new thread may finish before that call returns.
    t->refs.store(2);
    // Joinable until released: the handle stays valid for naming even after
    // the thread has ended, as a thread handle does until it is closed.
    int rc = pthread_create(&t->handle, nullptr, os__thread_trampoline, t);
    // No thread exists to drop its reference, so the entry is freed directly rather than through
    // os__thread_drop.
    if (rc != 0) {
        os_object_free(o);
        return nullptr;
    }
    t->has_handle = 1;
    return t;
}

void os_thread_release(OsThread *t) {
    if (!t) return;
    // Closing the handle: detaching never waits, and frees an ended thread.
    if (t->has_handle) pthread_detach(t->handle);
    os__thread_drop(t);
}

// Joining uses up the creator's reference, so a thread gets either this or os_thread_release,
// once.
void os_thread_join(OsThread *t) {
    if (!t) return;
    if (t->has_handle) pthread_join(t->handle, nullptr);
    os__thread_drop(t);
}

// Linux keeps the nice value per thread, so PRIO_PROCESS with a thread id touches only the caller.
// Level 1 asks for -5; any other level sets 0.
void os_thread_set_priority(i32 level) {
    // Raising priority needs privileges most users lack; failure is fine.
    int r = setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), level == 1 ? -5 : 0);
    (void)r;
}

void os_thread_set_name(OsThread *t, const char *name) {
    if (!t || !name || !t->has_handle) return;
    // Linux keeps 15 bytes; cut at a character boundary.
    char cut[16];
    // `keep` grows by whole characters: after 14 ASCII bytes a two-byte character would make 16,
    // so the name stops at 14.
    u32 len = (u32)strlen(name), keep = 0;
    while (keep < len) {
        u32 cp;
        u32 n = utf8_decode(name, len, keep, &cp);
        if (keep + n > 15) break;
        keep += n;
    }
    memcpy(cut, name, keep);
    cut[keep] = 0;
    pthread_setname_np(t->handle, cut);
}

u32 os_thread_id() { return (u32)syscall(SYS_gettid); }

// ---- mutexes, semaphores, condition variables ----

static void os__init_recursive(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

OsMutex *os_mutex_create() {
    OsObject *o = os_object_alloc(OS_OBJECT_MUTEX);
    if (!o) return nullptr;
    OsMutex *m = os_object_body<OsMutex>(o);
    os__init_recursive(&m->mutex);
    return m;
}

void os_mutex_lock(OsMutex *m) {
    if (m) pthread_mutex_lock(&m->mutex);
}

void os_mutex_unlock(OsMutex *m) {
    if (m) pthread_mutex_unlock(&m->mutex);
}

void os_mutex_destroy(OsMutex *m) {
    if (!m) return;
    pthread_mutex_destroy(&m->mutex);
    os_object_free(os_object_of(m));
}

OsSemaphore *os_semaphore_create(i32 initial) {
    OsObject *o = os_object_alloc(OS_OBJECT_SEMAPHORE);
    if (!o) return nullptr;
    OsSemaphore *s = os_object_body<OsSemaphore>(o);
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->cond, nullptr);
    s->count = initial;
    return s;
}

void os_semaphore_post(OsSemaphore *s) {
    if (!s) return;
    pthread_mutex_lock(&s->mutex);
    // Raised under the mutex, so a waiter between testing the count and going to sleep cannot miss
    // it.
    s->count++;
    pthread_mutex_unlock(&s->mutex);
    pthread_cond_signal(&s->cond);
}

// The count is tested again after each wake-up, because pthread_cond_wait may return without a
// signal and another thread may have taken the unit first.
void os_semaphore_wait(OsSemaphore *s) {
    if (!s) return;
    pthread_mutex_lock(&s->mutex);
    while (s->count <= 0) pthread_cond_wait(&s->cond, &s->mutex);
    s->count--;
    pthread_mutex_unlock(&s->mutex);
}

void os_semaphore_destroy(OsSemaphore *s) {
    if (!s) return;
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->mutex);
    os_object_free(os_object_of(s));
}

OsCondVar *os_condvar_create() {
    OsCondVar *c = (OsCondVar *)os_small_alloc(sizeof(OsCondVar));
    if (!c) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock os_condvar_wait builds its deadline from; it also keeps changes of the
    // wall clock from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    return c;
}

void os_condvar_broadcast(OsCondVar *c) {
    if (c) pthread_cond_broadcast(&c->cond);
}

// The caller holds `m` exactly once: a recursive mutex locked twice would stay held during the
// sleep. A timeout of 0 waits without limit, and 1 to 999 us returns false at once. True may be a
// spurious wake-up, so the condition needs testing again.
bool os_condvar_wait(OsCondVar *c, OsMutex *m, u64 timeout_us) {
    if (!c || !m) return false;
    if (timeout_us == 0) return pthread_cond_wait(&c->cond, &m->mutex) == 0;
    u64 ms = timeout_us / 1000;
    if (ms == 0) return false;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // With 800,000,000 ns on the clock and 2,500,000 us to wait, this sums to 1,300,000,000: three
    // seconds are added and 300,000,000 ns remain.
    u64 ns = (u64)ts.tv_nsec + (ms % 1000) * 1000000ull;
    ts.tv_sec += (time_t)(ms / 1000 + ns / 1000000000ull);
    ts.tv_nsec = (long)(ns % 1000000000ull);
    return pthread_cond_timedwait(&c->cond, &m->mutex, &ts) == 0;
}

// ---- locks inside records ----

static_assert(sizeof(pthread_mutex_t) <= sizeof(OsLock) && alignof(pthread_mutex_t) <= alignof(OsLock),
              "OsLock must hold a pthread mutex");
static_assert(sizeof(pthread_rwlock_t) <= sizeof(OsRwLock) && alignof(pthread_rwlock_t) <= alignof(OsRwLock),
              "OsRwLock must hold a pthread reader-writer lock");

static pthread_mutex_t *os__mutex(OsLock *l) { return (pthread_mutex_t *)l->opaque; }
static pthread_rwlock_t *os__rwlock(OsRwLock *l) { return (pthread_rwlock_t *)l->opaque; }

// glibc's static initialiser for a plain mutex is all zero bytes, which is
// what makes a zero-filled OsLock ready.
void os_lock_init(OsLock *l) {
    *l = {};
    pthread_mutex_init(os__mutex(l), nullptr);
}

void os_lock_init_recursive(OsLock *l) {
    *l = {};
    os__init_recursive(os__mutex(l));
}

void os_lock_lock(OsLock *l) { pthread_mutex_lock(os__mutex(l)); }
void os_lock_unlock(OsLock *l) { pthread_mutex_unlock(os__mutex(l)); }
void os_lock_destroy(OsLock *l) { pthread_mutex_destroy(os__mutex(l)); }

void os_rwlock_init(OsRwLock *l) {
    *l = {};
    pthread_rwlock_init(os__rwlock(l), nullptr);
}

void os_rwlock_lock_read(OsRwLock *l) { pthread_rwlock_rdlock(os__rwlock(l)); }
// pthreads has a single unlock for readers and writers, so both unlock functions make the same
// call.
void os_rwlock_unlock_read(OsRwLock *l) { pthread_rwlock_unlock(os__rwlock(l)); }
void os_rwlock_lock_write(OsRwLock *l) { pthread_rwlock_wrlock(os__rwlock(l)); }
void os_rwlock_unlock_write(OsRwLock *l) { pthread_rwlock_unlock(os__rwlock(l)); }
void os_rwlock_destroy(OsRwLock *l) { pthread_rwlock_destroy(os__rwlock(l)); }

// ---- waiting on a word ----

bool os_wait_address(volatile u32 *addr, u32 expected, u64 timeout_us) {
    // Here a timeout of 0 means 1 ms, not forever as in os_condvar_wait.
    u64 ms = timeout_us / 1000;
    if (ms == 0) ms = 1;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    // The kernel compares the word with `expected` as it queues the thread, so a change made just
    // before is not slept through. A mismatch or a signal also yields true; the caller must read
    // the word again.
    long r = syscall(SYS_futex, (u32 *)addr, FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
    if (r == 0) return true;
    return errno != ETIMEDOUT;
}

// Change the word before calling this, or a woken thread may find the old value and sleep again.
// The count is the largest i32, so every waiter in this process is woken.
void os_wake_address(volatile u32 *addr) {
    syscall(SYS_futex, (u32 *)addr, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}
