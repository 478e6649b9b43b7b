// The process-wide pool of OS objects, threads, mutexes, semaphores,
// condition variables and waiting on a 32-bit word.
#pragma once
#include "lib/base.h"

enum OsObjectKind : u32 {
    OS_OBJECT_FREE = 0,
    OS_OBJECT_THREAD = 1,
    OS_OBJECT_MUTEX = 2,
    OS_OBJECT_SEMAPHORE = 3,
    OS_OBJECT_FILE_READ = 4,
    OS_OBJECT_HTTP_REQUEST = 5,
};

enum { OS_OBJECT_POOL_SIZE = 1024, OS_OBJECT_BODY_SIZE = 12288 };

// One pool entry. Kinds defined elsewhere (file reads, HTTP requests) lay
// their record over `body` and must fit it (checked with static_assert).
struct OsObject {
    OsObject *link;
    u32 kind;
    alignas(16) u8 body[OS_OBJECT_BODY_SIZE];
};

struct OsThread;
struct OsMutex;
struct OsSemaphore;
struct OsCondVar;

// Zero-filled entry with the kind set; null when all entries are live.
OsObject *os_object_alloc(u32 kind);
void os_object_free(OsObject *obj);
// Body of an entry as a record of a kind defined elsewhere.
template <typename T> inline T *os_object_body(OsObject *o) {
    static_assert(sizeof(T) <= OS_OBJECT_BODY_SIZE, "object body too large");
    return (T *)o->body;
}
template <typename T> inline OsObject *os_object_of(T *body) {
    return (OsObject *)((u8 *)body - offsetof(OsObject, body));
}
u32 os_object_live_count();

// Null when the pool is full or the system refuses the thread.
OsThread *os_thread_start(void (*entry)(void *), void *user);
// Closes the handle (valid until now, even after the thread ended) and drops
// the creator's reference; never waits for the thread.
void os_thread_release(OsThread *t);
// Waits for the thread to end, then closes the handle and drops the
// creator's reference, as os_thread_release does.
void os_thread_join(OsThread *t);
void os_thread_set_priority(i32 level);
void os_thread_set_name(OsThread *t, const char *name);
bool os_thread_set_affinity(const u32 *logical, u32 count, u32 ideal);
u32 os_thread_id();
// Sets up what every OS-layer thread needs (alternate signal stack); run by
// the thread trampoline and by the main thread in os_init.
void os_thread_prepare_current();

OsMutex *os_mutex_create();
void os_mutex_lock(OsMutex *m);
void os_mutex_unlock(OsMutex *m);
void os_mutex_destroy(OsMutex *m);

OsSemaphore *os_semaphore_create(i32 initial);
void os_semaphore_post(OsSemaphore *s);
void os_semaphore_wait(OsSemaphore *s);
// No thread may wait on it any more.
void os_semaphore_destroy(OsSemaphore *s);

OsCondVar *os_condvar_create();
void os_condvar_broadcast(OsCondVar *c);
bool os_condvar_wait(OsCondVar *c, OsMutex *m, u64 timeout_us);
inline OsCondVar *condvar_create() { return os_condvar_create(); }
inline void condvar_broadcast(OsCondVar *c) { os_condvar_broadcast(c); }
inline bool condvar_wait(OsCondVar *c, OsMutex *m, u64 timeout_us) { return os_condvar_wait(c, m, timeout_us); }

// Tells the core this thread spins on a word another thread will change.
inline void os_cpu_pause() { __builtin_ia32_pause(); }

// ---- locks inside the records they guard (no pool entry) ----
// A zero-filled OsLock is a ready plain lock, so a static one needs no init;
// a lock made by os_lock_init_recursive may be taken again by its holder.
// Destroy what was initialised before its memory is reused.
struct OsLock {
    alignas(8) u8 opaque[40];
};
struct OsRwLock {
    alignas(8) u8 opaque[56];
};

void os_lock_init(OsLock *l);
void os_lock_init_recursive(OsLock *l);
void os_lock_lock(OsLock *l);
void os_lock_unlock(OsLock *l);
void os_lock_destroy(OsLock *l);

// Many readers or one writer; not recursive.
void os_rwlock_init(OsRwLock *l);
void os_rwlock_lock_read(OsRwLock *l);
void os_rwlock_unlock_read(OsRwLock *l);
void os_rwlock_lock_write(OsRwLock *l);
void os_rwlock_unlock_write(OsRwLock *l);
void os_rwlock_destroy(OsRwLock *l);

bool os_wait_address(volatile u32 *addr, u32 expected, u64 timeout_us);
void os_wake_address(volatile u32 *addr);

// Runs `fn` in the child of every later fork, before fork returns there,
// where only the forking thread lives on.
void os_on_fork_child(void (*fn)());

// Empties the pool; os_init runs it once.
void os_object_pool_init();

// Process-wide locks os_init creates: the object-pool lock (also guarding
// network start-up) and the log lock.
void os_pool_lock();
void os_pool_unlock();
void os_log_lock();
void os_log_unlock();
// The log lock, waited for `ms` at most; whether it is held now.
bool os_log_lock_within(u64 ms);
