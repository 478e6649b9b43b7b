// Thread contexts (lane identity and two private temp arenas), scratch
// memory for transient work, and the one-line thread and lock wrappers.
#pragma once
#include "lib/memory.h"

struct LaneBarrier;
struct OsThread;
struct OsMutex;
struct OsSemaphore;

enum { JX_MAX_LANES = 64, TCTX_FALLBACK_SIZE = 8096 };

struct ThreadContext {
    u8 lane;
    u8 lane_count;
    u8 slot;     // 0 is the main thread
    u8 slot_end;
    LaneBarrier *group;
    void *shared;
    u32 in_wide_scope;
    Arena *temp[2]; // temp[0] is the scratch arena
    u32 resets;     // frame-end resets since its arenas were last trimmed
};

// Temp arenas give back what a burst committed once this many frame-end
// resets have passed; a steady frame's use stays committed between trims.
enum { TCTX_TRIM_EVERY = 16 };

ThreadContext *tctx_create(ThreadContext *out, u32 lane, u32 lane_count, LaneBarrier *group, void *shared,
                           u64 reserve, u64 commit_step);
void tctx_set_current(ThreadContext *ctx);
// Makes `ctx` the calling thread's context without listing it in the slot
// table: for short-lived worker threads whose temp arenas only they use (no
// frame rewinds them). Null detaches.
void tctx_attach_unlisted(ThreadContext *ctx);
// A helper thread's own context, unlisted, with a scratch arena of
// `scratch_reserve` bytes: begin at the thread's start, end before it
// returns (which destroys its temp arenas).
void tctx_helper_begin(ThreadContext *ctx, u64 scratch_reserve);
void tctx_helper_end(ThreadContext *ctx);
ThreadContext *tctx_current();
bool tctx_is_host();
Arena *tctx_fallback_scratch();
void tctx_reset_temp_arenas();
// Rewinds both temp arenas of `ctx` and, every TCTX_TRIM_EVERY calls, trims them.
void tctx_reset_arenas_of(ThreadContext *ctx);
void tctx_check_temp_end(Arena *arena);
// The context installed for a slot, or null.
ThreadContext *tctx_slot(u32 slot);
// Slot of the calling thread's context, 0 without one.
u32 tctx_current_slot();

// The calling thread's scratch arena: temp[0], or temp[1] when `avoid` is
// temp[0] (the caller's output lives there), or the fallback arena.
Arena *tctx_scratch(const Allocator *avoid = nullptr);

// Scope over the calling thread's scratch arena; gives back everything
// allocated in it when it ends.
struct ScratchArena {
    ArenaTemp temp;
    Allocator allocator;
    explicit ScratchArena(const Allocator *avoid = nullptr) {
        Arena *a = tctx_scratch(avoid);
        temp = arena_temp_begin(a);
        allocator_from_arena(&allocator, a);
    }
    ~ScratchArena() { arena_temp_end(temp); }
    ScratchArena(const ScratchArena &) = delete;
    ScratchArena &operator=(const ScratchArena &) = delete;
    Allocator alloc() const { return allocator; }
};

// ---- wrappers over the OS layer ----
OsThread *thread_start(void (*entry)(void *), void *user);
void thread_join(OsThread *t);
void thread_set_priority(i32 level);
void thread_set_name(OsThread *t, const char *name);
OsMutex *mutex_create();
void mutex_lock(OsMutex *m);
void mutex_unlock(OsMutex *m);
void mutex_destroy(OsMutex *m);
OsSemaphore *semaphore_create(i32 initial);
void semaphore_post(OsSemaphore *s);
void semaphore_wait(OsSemaphore *s);

// Watchdog bookkeeping: the system thread id recorded for a slot when its
// context is installed (0 when none).
u32 tctx_slot_thread_id(u32 slot);
