/*
 * Gives each thread its own identity and scratch memory through a thread-local block, and keeps a
 * table by slot through which other threads can look a context up. A context is created with two
 * temp arenas, then attached to the thread that will use it, either listed in the table or
 * unlisted. Scratch requests go to one of those arenas, or to a small per-thread buffer when there
 * is no usable context. Resets rewind the arenas, and a check catches a thread with a context
 * ending a temp scope on a foreign arena.
 */
#include "lib/thread_context.h"

#include <atomic>

#include "lib/log.h"
#include "os/os_sync.h"

// The fallback buffer starts 16-aligned, so the whole of it serves requests
// at the allocator's usual alignment.
struct ThreadLocalBlock {
    ThreadContext *current;
    Arena *fallback;
    Arena fallback_header;
    alignas(16) u8 fallback_memory[TCTX_FALLBACK_SIZE];
};

static thread_local ThreadLocalBlock t_block;

static struct {
    std::atomic<ThreadContext *> slots[JX_MAX_LANES];
    std::atomic<u32> thread_ids[JX_MAX_LANES];
} g_tctx;

ThreadContext *tctx_create(ThreadContext *out, u32 lane, u32 lane_count, LaneBarrier *group, void *shared,
                           u64 reserve, u64 commit_step) {
    // lane_count is at most 64 here, so the casts to u8 below lose nothing.
    if (lane_count == 0 || lane_count > JX_MAX_LANES || lane >= lane_count) {
        JX_FATAL("assert triggered: tctx_create: lane % of % (JX_MAX_LANES %)", lane, lane_count, (u32)JX_MAX_LANES);
    }
    *out = {};
    out->lane = (u8)lane;
    out->slot = (u8)lane;
    out->lane_count = (u8)lane_count;
    out->slot_end = (u8)lane_count;
    out->group = group;
    out->shared = shared;
    for (u32 i = 0; i < 2; i++) {
        out->temp[i] = arena_create_raw(reserve, commit_step);
        if (out->temp[i]) {
            out->temp[i]->file = __FILE__;
            out->temp[i]->line = __LINE__;
        }
    }
    return out;
}

void tctx_set_current(ThreadContext *ctx) {
    // Null clears only this thread's pointer; the slot table keeps the entry it had.
    if (ctx) {
        if (ctx->slot >= JX_MAX_LANES) JX_FATAL("assert triggered: slot % is past JX_MAX_LANES (%)", (u32)ctx->slot, (u32)JX_MAX_LANES);
        g_tctx.slots[ctx->slot].store(ctx);
        g_tctx.thread_ids[ctx->slot].store(os_thread_id());
    }
    t_block.current = ctx;
}

void tctx_attach_unlisted(ThreadContext *ctx) { t_block.current = ctx; }

void tctx_helper_begin(ThreadContext *ctx, u64 scratch_reserve) {
    // Lane 63 of 64 keeps a helper from passing for the main thread, whose slot is 0. Several
    // helpers can share the number because none is entered in the table.
    tctx_create(ctx, JX_MAX_LANES - 1, JX_MAX_LANES, nullptr, nullptr, scratch_reserve, JX_KIB(64));
    tctx_attach_unlisted(ctx);
}

void tctx_helper_end(ThreadContext *ctx) {
    // Detached first, so a later scratch request gets the fallback and not a destroyed arena.
    tctx_attach_unlisted(nullptr);
    for (Arena *a : ctx->temp)
        if (a) arena_destroy(a);
}

ThreadContext *tctx_current() { return t_block.current; }
bool tctx_is_host() { return t_block.current && t_block.current->slot == 0; }
// 0 means either the main thread or no context; tctx_is_host tells them apart.
u32 tctx_current_slot() { return t_block.current ? t_block.current->slot : 0; }

ThreadContext *tctx_slot(u32 slot) { return slot < JX_MAX_LANES ? g_tctx.slots[slot].load() : nullptr; }
u32 tctx_slot_thread_id(u32 slot) { return slot < JX_MAX_LANES ? g_tctx.thread_ids[slot].load() : 0; }

Arena *tctx_fallback_scratch() {
    if (!t_block.fallback) {
        // As arena_from_buffer lays it out, with the header beside the buffer:
        // all committed, no commit step, not owned, never registered.
        Arena *a = &t_block.fallback_header;
        *a = {};
        a->buffer = t_block.fallback_memory;
        a->reserved = TCTX_FALLBACK_SIZE;
        a->committed = TCTX_FALLBACK_SIZE;
        t_block.fallback = a;
    }
    return t_block.fallback;
}

Arena *tctx_scratch(const Allocator *avoid) {
    ThreadContext *ctx = t_block.current;
    if (!ctx || !ctx->temp[0]) return tctx_fallback_scratch();
    Arena *busy = allocator_as_arena(avoid);
    // Scratch must not share an arena with the caller's output, or ending the scope would rewind
    // that output away.
    return busy == ctx->temp[0] ? ctx->temp[1] : ctx->temp[0];
}

void tctx_reset_arenas_of(ThreadContext *ctx) {
    // With a trim every 16 resets, the 1st to 15th only rewind; the 16th also trims and restarts
    // the count.
    bool trim = ++ctx->resets >= TCTX_TRIM_EVERY;
    if (trim) ctx->resets = 0;
    for (Arena *a : ctx->temp) {
        if (!a) continue;
        arena_reset(a);
        if (trim) arena_trim(a);
    }
}

void tctx_reset_temp_arenas() {
    ThreadContext *ctx = t_block.current;
    if (ctx) tctx_reset_arenas_of(ctx);
    if (t_block.fallback) arena_reset(t_block.fallback);
}

void tctx_check_temp_end(Arena *arena) {
    ThreadContext *ctx = t_block.current;
    // Without a context any arena passes.
    if (!ctx || arena == ctx->temp[0] || arena == ctx->temp[1] || arena == t_block.fallback) return;
    JX_FATAL("assert triggered: lane % ended a temp scope on another lane's arena. A temp scope lives inside ONE task on ONE lane: "
             "the owning lane keeps running tasks on that arena, and an end from elsewhere rewinds it under them. "
             "Data that must outlive its task goes on the lane's temp arena with NO scope (the frame-end reset "
             "frees it) or in memory the resource owns",
             (u32)ctx->lane);
}

// A new thread starts with no context, so its scratch is the 8096-byte fallback until it attaches
// one.
OsThread *thread_start(void (*entry)(void *), void *user) { return os_thread_start(entry, user); }
void thread_join(OsThread *t) { os_thread_join(t); }
void thread_set_priority(i32 level) { os_thread_set_priority(level); }
void thread_set_name(OsThread *t, const char *name) { os_thread_set_name(t, name); }
OsMutex *mutex_create() { return os_mutex_create(); }
void mutex_lock(OsMutex *m) { os_mutex_lock(m); }
void mutex_unlock(OsMutex *m) { os_mutex_unlock(m); }
void mutex_destroy(OsMutex *m) { os_mutex_destroy(m); }
OsSemaphore *semaphore_create(i32 initial) { return os_semaphore_create(initial); }
void semaphore_post(OsSemaphore *s) { os_semaphore_post(s); }
void semaphore_wait(OsSemaphore *s) { os_semaphore_wait(s); }
