#include <gtest/gtest.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/utf.h"
#include "os/os.h"
#include "os/os_sync.h"

TEST(OsPool, ExhaustionAndReuse) {
    std::vector<OsObject *> taken;
    for (;;) {
        OsObject *o = os_object_alloc(OS_OBJECT_MUTEX);
        if (!o) break;
        memset(o->body, 0xCD, 64);
        taken.push_back(o);
        ASSERT_LE(taken.size(), (size_t)OS_OBJECT_POOL_SIZE);
    }
    EXPECT_EQ(os_object_live_count(), (u32)OS_OBJECT_POOL_SIZE);
    EXPECT_EQ(os_mutex_create(), nullptr);
    EXPECT_EQ(os_semaphore_create(0), nullptr);
    os_object_free(taken.back());
    taken.pop_back();
    OsObject *again = os_object_alloc(OS_OBJECT_SEMAPHORE);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->kind, (u32)OS_OBJECT_SEMAPHORE);
    for (int i = 0; i < 64; i++) ASSERT_EQ(again->body[i], 0);
    taken.push_back(again);
    for (OsObject *o : taken) os_object_free(o);
}

struct ThreadProbe {
    OsSemaphore *go;
    OsSemaphore *done;
    char name[16];
};

static void probe_thread(void *user) {
    ThreadProbe *p = (ThreadProbe *)user;
    os_semaphore_wait(p->go);
    pthread_getname_np(pthread_self(), p->name, sizeof p->name);
    os_semaphore_post(p->done);
}

TEST(OsThread, ReleaseNeverWaitsAndEntryReturnsOnce) {
    u32 live_before = os_object_live_count();
    ThreadProbe p = {os_semaphore_create(0), os_semaphore_create(0), {}};
    OsThread *t = os_thread_start(probe_thread, &p);
    ASSERT_NE(t, nullptr);
    // "Ünïcödé" makes the 15-byte cut fall inside a two-byte character.
    os_thread_set_name(t, "Thread-Ünïcödé-long");
    os_thread_release(t); // the thread is still blocked: release must not wait
    os_semaphore_post(p.go);
    os_semaphore_wait(p.done);
    for (int i = 0; i < 200 && os_object_live_count() != live_before + 2; i++) os_sleep_precise(5000);
    EXPECT_EQ(os_object_live_count(), live_before + 2); // only the two semaphores remain
    std::string name = p.name;
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name, "Thread-Ünïcö");
}

TEST(OsSync, SemaphoreCounts) {
    OsSemaphore *s = os_semaphore_create(2);
    os_semaphore_wait(s);
    os_semaphore_wait(s);
    std::atomic<bool> passed{false};
    struct Ctx { OsSemaphore *s; std::atomic<bool> *passed; } ctx = {s, &passed};
    OsThread *t = os_thread_start(
        [](void *u) {
            Ctx *c = (Ctx *)u;
            os_semaphore_wait(c->s);
            c->passed->store(true);
        },
        &ctx);
    os_sleep_precise(20000);
    EXPECT_FALSE(passed.load());
    os_semaphore_post(s);
    for (int i = 0; i < 400 && !passed; i++) os_sleep_precise(5000);
    EXPECT_TRUE(passed.load());
    os_thread_release(t);
}

TEST(OsSync, CondvarLimits) {
    OsCondVar *c = os_condvar_create();
    OsMutex *m = os_mutex_create();
    os_mutex_lock(m);
    os_mutex_lock(m); // re-entrant for its owner
    u64 t0 = os_now_ns();
    EXPECT_FALSE(os_condvar_wait(c, m, 500)); // below a millisecond: at once
    EXPECT_LT(os_ns_to_ms(os_now_ns() - t0), 100.0);
    EXPECT_FALSE(os_condvar_wait(c, m, 5000));
    os_mutex_unlock(m);
    os_mutex_unlock(m);
    EXPECT_FALSE(os_condvar_wait(nullptr, m, 0));
    os_mutex_destroy(m);
}

TEST(OsSync, WaitOnAddress) {
    static u32 word = 0;
    EXPECT_TRUE(os_wait_address(&word, 1, 0)); // value differs: returns at once
    EXPECT_FALSE(os_wait_address(&word, 0, 0)); // at most about a millisecond
    OsThread *t = os_thread_start(
        [](void *) {
            os_sleep_precise(10000);
            __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
            os_wake_address(&word);
        },
        nullptr);
    while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0) os_wait_address(&word, 0, 1000000);
    EXPECT_EQ(word, 1u);
    os_thread_release(t);
}

struct EndedProbe {
    OsSemaphore *go;
    OsSemaphore *done;
    void *signal_stack;
    char name[16];
};

static void ended_quickly(void *user) {
    EndedProbe *p = (EndedProbe *)user;
    stack_t ss = {};
    sigaltstack(nullptr, &ss);
    p->signal_stack = (ss.ss_flags & SS_DISABLE) ? nullptr : ss.ss_sp;
    os_semaphore_post(p->done);
}

static void waits_then_reads_name(void *user) {
    EndedProbe *p = (EndedProbe *)user;
    os_semaphore_wait(p->go);
    pthread_getname_np(pthread_self(), p->name, sizeof p->name);
    os_semaphore_post(p->done);
}

// Waits until the live entries fall back to `count` (an ended, released
// thread gives its entry back after it has cleaned up).
static bool wait_live_count(u32 count) {
    for (int i = 0; i < 2000 && os_object_live_count() != count; i++) os_sleep_precise(5000);
    return os_object_live_count() == count;
}

TEST(OsThread, EndedThreadKeepsItsHandleUntilReleased) {
    // A thread that has ended but is not yet released is still the thread
    // its handle names: naming it must never reach a thread started later.
    EndedProbe a = {os_semaphore_create(0), os_semaphore_create(0), nullptr, {}};
    EndedProbe b = {os_semaphore_create(0), os_semaphore_create(0), nullptr, {}};
    u32 live = os_object_live_count();
    OsThread *ta = os_thread_start(ended_quickly, &a);
    ASSERT_NE(ta, nullptr);
    os_semaphore_wait(a.done);
    os_sleep_precise(20000); // let it leave the system thread too
    OsThread *tb = os_thread_start(waits_then_reads_name, &b);
    ASSERT_NE(tb, nullptr);
    os_thread_set_name(tb, "probe-b");
    os_thread_set_name(ta, "renamed-a");
    os_semaphore_post(b.go);
    os_semaphore_wait(b.done);
    EXPECT_STREQ(b.name, "probe-b");
    os_thread_release(ta);
    os_thread_release(tb);
    EXPECT_TRUE(wait_live_count(live));
}

TEST(OsThread, EndGivesTheSignalStackBack) {
    u32 live = os_object_live_count();
    EndedProbe p = {os_semaphore_create(0), os_semaphore_create(0), nullptr, {}};
    live += 2;
    OsThread *t = os_thread_start(ended_quickly, &p);
    ASSERT_NE(t, nullptr);
    os_semaphore_wait(p.done);
    ASSERT_NE(p.signal_stack, nullptr); // every OS-layer thread has one
    os_thread_release(t);
    ASSERT_TRUE(wait_live_count(live));
    // The 64 KiB are unmapped: mincore refuses addresses nothing maps.
    unsigned char pages[16];
    EXPECT_NE(mincore(p.signal_stack, 65536, pages), 0);
    EXPECT_EQ(errno, ENOMEM);
}

// Locks living inside records: a zero-filled one works as is, the recursive
// one may be taken again by its holder, and both keep counters exact when
// threads fight over them.
TEST(OsLock, GuardsSharedCountersInEveryForm) {
    struct Shared {
        OsLock plain;
        OsLock recursive;
        OsRwLock rw;
        u64 a, b, c;
        u64 reads_seen_torn;
    } s = {};
    os_lock_init_recursive(&s.recursive);
    os_rwlock_init(&s.rw);
    const int threads = 4, rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&s, t] {
            for (int i = 0; i < rounds; i++) {
                os_lock_lock(&s.plain);
                s.a++;
                os_lock_unlock(&s.plain);
                os_lock_lock(&s.recursive);
                os_lock_lock(&s.recursive);
                s.b++;
                os_lock_unlock(&s.recursive);
                os_lock_unlock(&s.recursive);
                if ((i + t) % 4 == 0) {
                    os_rwlock_lock_write(&s.rw);
                    s.c++;
                    s.c++;
                    os_rwlock_unlock_write(&s.rw);
                } else {
                    os_rwlock_lock_read(&s.rw);
                    if (s.c % 2) s.reads_seen_torn++; // a writer is never half done under a read lock
                    os_rwlock_unlock_read(&s.rw);
                }
            }
        });
    }
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(s.a, (u64)threads * rounds);
    EXPECT_EQ(s.b, (u64)threads * rounds);
    EXPECT_EQ(s.c, (u64)threads * rounds / 2);
    EXPECT_EQ(s.reads_seen_torn, 0u);
    os_lock_destroy(&s.plain);
    os_lock_destroy(&s.recursive);
    os_rwlock_destroy(&s.rw);
}
