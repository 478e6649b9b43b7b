// The asset system's jobs: the loader job each lane runs (reads, HTTP
// loads, header checks) and the dependency job that turns finished loads
// into created assets, in dependency order.
#include "engine/assets/assets_internal.h"

#include <string.h>

#include "engine/assets/asset_loaders.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"
#include "os/os_sync.h"

// ---- jobs ----

void asset_loader_task(void *user) {
    AssetLoaderTaskArgs *args = (AssetLoaderTaskArgs *)user;
    asset_loader_job(args->system, args->lane);
}

void asset_dependency_task(void *user) {
    AssetLoaderTaskArgs *args = (AssetLoaderTaskArgs *)user;
    asset_dependency_job(args->system, args->lane);
}

void asset_system_trim(AssetSystem *s) {
    asset_heap_trim(&s->main);
    for (u32 i = 0; i < s->lane_count; i++) asset_heap_trim(&s->lanes[i].heap);
}

// Lane 0 alone fills the queue, then every lane that calls this runs it. With 4 lanes,
// task_args[0] to [3] describe the loader jobs and [4] holds {s, 4} for the dependency job, which
// names all four loader tasks as prerequisites. The arguments live in the system, not on this
// stack, because other lanes read them.
void asset_system_update(AssetSystem *s) {
    ThreadContext *ctx = tctx_current();
    JX_ASSERT(ctx);
    if (ctx->lane == 0) {
        MCRTaskHandle loaders[ASSET_MAX_LANES];
        for (u32 i = 0; i < s->lane_count; i++) {
            s->task_args[i] = AssetLoaderTaskArgs{s, i};
            loaders[i] = mcr_task_add(&s->queue, asset_loader_task, &s->task_args[i], nullptr, 0);
        }
        s->task_args[s->lane_count] = AssetLoaderTaskArgs{s, s->lane_count};
        mcr_task_add(&s->queue, asset_dependency_task, &s->task_args[s->lane_count], loaders, (u16)s->lane_count);
    }
    mcr_run(&s->queue);
}

// What one pass of a loader job found.
struct AssetCycle {
    AssetLoadResult *results;
    u32 count;
    u32 capacity;
    u32 first_new; // results appended by this cycle start here
    // Finished loads that had no HTTP request: file reads, embedded blobs and failed starts. They
    // are what this cycle takes off the shared `pending_local`.
    u32 local_done;
    u32 http_done;
};

// Doubles the array in the scratch arena. The old array is not freed but goes with the arena, and
// a push may move the results, so no pointer into them may be kept across it. The capacity must
// not start at 0, as doubling would leave it there.
static void asset__results_push(AssetCycle *c, Allocator scratch, const AssetLoadResult *r) {
    if (c->count == c->capacity) {
        u32 grown = c->capacity * 2;
        AssetLoadResult *data = alloc_array<AssetLoadResult>(scratch, grown);
        memcpy(data, c->results, (u64)c->count * sizeof *data);
        c->results = data;
        c->capacity = grown;
    }
    c->results[c->count++] = *r;
}

// HTTP loads outlive the update that started them, so their asset may have been released since.
// Takes the mutex itself, for the slot lookup and the shared `http_in_flight`.
static void asset__drop_released_http(AssetSystem *s, AssetLaneLoader *lane) {
    os_mutex_lock(s->mutex);
    for (u32 i = 0; i < lane->count;) {
        AssetInflightLoad *load = &lane->inflight[i];
        if (load->http && !asset_slot_of(s, load->handle)) {
            os_http_release(load->http);
            asset_free_with(lane->heap.allocator, load->path);
            lane->http_count--;
            s->http_in_flight--;
            *load = lane->inflight[--lane->count];
            // The last load now lies at i and has not been looked at, so i stays.
            continue;
        }
        i++;
    }
    os_mutex_unlock(s->mutex);
}

// Finishes every load that is done; returns how many finished.
static u32 asset__poll_cycle(AssetSystem *s, u32 lane_index, AssetCycle *c, Allocator scratch) {
    AssetLaneLoader *lane = &s->lanes[lane_index];
    // Results before this index already hold their dependency references; starting later steps
    // here keeps them from being acquired twice.
    c->first_new = c->count;
    c->local_done = c->http_done = 0;
    for (u32 i = 0; i < lane->count;) {
        AssetInflightLoad *load = &lane->inflight[i];
        // A load with source bytes or a failed start has nothing to poll and finishes at once.
        // Otherwise state 1 means still running, and every other state, errors included, goes to
        // asset_load_finish.
        if (!load->source_bytes && !load->failed) {
            u32 state = load->http ? (u32)os_http_poll(load->http) : os_read_poll(load->read);
            if (state == 1) {
                i++;
                continue;
            }
        }
        b32 http = load->http != nullptr;
        AssetLoadResult r;
        asset_load_finish(s, lane_index, load, scratch, &r);
        asset__results_push(c, scratch, &r);
        asset_free_with(lane->heap.allocator, load->path);
        if (http) c->http_done++;
        else c->local_done++;
        *load = lane->inflight[--lane->count];
    }
    // Only the lane's own count changes here. The shared `http_in_flight` follows in
    // asset_loader_job, under the mutex.
    lane->http_count -= c->http_done;
    return c->local_done + c->http_done;
}

// Waits on the first file read only, and for a limited time, so that HTTP loads, other reads and
// the shared queue get looked at again soon. Without a file read there is nothing to wait on and
// it just sleeps.
static void asset__idle_wait(AssetLaneLoader *lane) {
    for (u32 i = 0; i < lane->count; i++) {
        if (lane->inflight[i].read && !lane->inflight[i].http) {
            os_read_wait(lane->inflight[i].read, 100);
            return;
        }
    }
    os_sleep_precise(100);
}

// Acquires the dependencies of this cycle's results (mutex held); returns
// the number of lookup-only dependencies that were not found, and whether
// anything new was queued.
static u32 asset__acquire_dependencies(AssetSystem *s, AssetCycle *c, u32 *created_any) {
    u32 missing = 0;
    for (u32 r = c->first_new; r < c->count; r++) {
        AssetLoadResult *res = &c->results[r];
        if (!res->has_deps) continue;
        for (u32 i = 0; i < res->dep_count; i++) {
            const AssetKey *k = &res->keys[i];
            // A lookup-only key may not create a slot, because its path is a guess that could be
            // wrong. It takes a reference if the asset is already known, and otherwise is counted
            // for asset__acquire_missing, which recognises open entries by a handle id of 0.
            if (k->lookup_only) {
                AssetHandle h = asset_map_find(s, k->path, k->path_hash, k->raw);
                AssetSlot *slot = asset_slot_of(s, h);
                if (slot) slot->ref_count++;
                else missing++;
                res->dep_handles[i] = h;
                continue;
            }
            u32 created = 0;
            res->dep_handles[i] = asset_acquire(s, k, nullptr, nullptr, &created);
            *created_any |= created;
        }
    }
    return missing;
}

// Mutex held. Moves queued assets into the lane's free places; the caller starts them after
// unlocking, from `first_added` on.
static void asset__refill(AssetSystem *s, AssetLaneLoader *lane, u32 *first_added) {
    *first_added = lane->count;
    while (lane->count < s->reads_per_lane && s->queue_cursor < s->load_queue.count) {
        AssetHandle h = s->load_queue.data[s->queue_cursor++];
        AssetSlot *slot = asset_slot_of(s, h);
        // The asset may have been released while it was queued; its queue entry is used up all the
        // same.
        if (!slot || slot->state != ASSET_STATE_QUEUED) continue;
        slot->state = ASSET_STATE_READING;
        AssetInflightLoad *load = &lane->inflight[lane->count++];
        *load = AssetInflightLoad{};
        load->handle = h;
        load->path = asset_cstr_dup(lane->heap.allocator, slot->path);
        load->path_hash = slot->path_hash;
        load->source_bytes = slot->source_bytes;
        load->source_size = slot->source_size;
        load->raw = slot->raw;
        load->compressed = slot->compressed;
        // Every load counts as local until asset_load_start shows that it is an HTTP one; the
        // loader job then moves it to `http_in_flight` on its next pass.
        s->pending_local++;
    }
    // An emptied queue starts over at 0. Otherwise the used front is cut off once it is at least
    // 1024 entries and half the list: at cursor 1500 of 2500 the 1000 left move to the front,
    // while at 900 nothing moves. So a move never copies more entries than were consumed.
    if (s->queue_cursor == s->load_queue.count) {
        s->queue_cursor = 0;
        s->load_queue.count = 0;
    } else if (s->queue_cursor >= 1024 && s->queue_cursor * 2 >= s->load_queue.count) {
        u32 left = s->load_queue.count - s->queue_cursor;
        memmove(s->load_queue.data, s->load_queue.data + s->queue_cursor, (u64)left * sizeof(AssetHandle));
        s->load_queue.count = left;
        s->queue_cursor = 0;
    }
}

// Second look at dependencies a guessed path did not find: now with probing.
static void asset__acquire_missing(AssetSystem *s, AssetCycle *c, Allocator scratch, u32 local_done) {
    // The keys are rebuilt before the mutex is taken, since this may probe the file system and
    // would hold up the other lanes.
    for (u32 r = c->first_new; r < c->count; r++) {
        AssetLoadResult *res = &c->results[r];
        for (u32 i = 0; res->has_deps && i < res->dep_count; i++)
            if (!res->dep_handles[i].id) asset_fill_key(s, &res->deps.items[i], 0, scratch, &res->keys[i]);
    }
    os_mutex_lock(s->mutex);
    u32 created_any = 0;
    for (u32 r = c->first_new; r < c->count; r++) {
        AssetLoadResult *res = &c->results[r];
        for (u32 i = 0; res->has_deps && i < res->dep_count; i++) {
            if (res->dep_handles[i].id) continue;
            u32 created = 0;
            res->dep_handles[i] = asset_acquire(s, &res->keys[i], nullptr, nullptr, &created);
            created_any |= created;
        }
    }
    // Only now, with the dependencies queued, do this cycle's local loads stop counting as
    // pending.
    s->pending_local -= local_done;
    if (created_any || s->pending_local == 0) asset_wake_waiters(s);
    os_mutex_unlock(s->mutex);
}

// Each pass collects finished loads, acquires their dependencies, refills from the queue under the
// mutex and starts the new loads outside it. The job ends with no file read of its own left, but
// HTTP loads may stay in flight for later updates. Its results remain in scratch memory until the
// dependency job has taken them.
void asset_loader_job(AssetSystem *s, u32 lane_index) {
    AssetLaneLoader *lane = &s->lanes[lane_index];
    Arena *scratch_arena = tctx_scratch();
    AssetLaneResults *slot_out = &s->results[lane_index];
    slot_out->scratch = arena_temp_begin(scratch_arena);
    slot_out->has_scratch = 1;
    Allocator scratch = allocator_arena(scratch_arena);
    AssetCycle c{};
    c.capacity = 64;
    c.results = alloc_array<AssetLoadResult>(scratch, c.capacity);
    u32 http_started_prev = 0;
    if (lane->http_count) asset__drop_released_http(s, lane);

    for (;;) {
        u32 finished = asset__poll_cycle(s, lane_index, &c, scratch);
        // The lane is full, nothing finished and no HTTP start is left to account for, so taking
        // the mutex would achieve nothing.
        if (finished == 0 && http_started_prev == 0 && lane->count == s->reads_per_lane &&
            lane->count > lane->http_count) {
            asset__idle_wait(lane);
            continue;
        }
        os_mutex_lock(s->mutex);
        u32 created_any = 0;
        u32 missing = asset__acquire_dependencies(s, &c, &created_any);
        // With dependencies missing, the count stays up until asset__acquire_missing has queued
        // them. Lowering it here could show other lanes an empty queue and 0 pending, and they
        // would end before the new loads arrive.
        if (!missing) s->pending_local -= c.local_done;
        // Moves HTTP loads started last pass from one count to the other: of 3 loads taken, 1
        // being HTTP, `pending_local` goes from 3 to 2 and `http_in_flight` from 0 to 1. Adding
        // the starts before subtracting the finished keeps the unsigned count from passing below
        // zero.
        s->pending_local -= http_started_prev;
        s->http_in_flight += http_started_prev;
        s->http_in_flight -= c.http_done;
        u32 first_added = 0;
        asset__refill(s, lane, &first_added);
        u32 added = lane->count - first_added;
        u32 non_http = lane->count - lane->http_count;
        b32 queue_unread = s->queue_cursor < s->load_queue.count;
        // There are two ways to end. Either the queue is empty and no lane has a local load that
        // could still bring dependencies, or work is queued but HTTP loads fill all of this lane's
        // places. Loads just taken count as non-HTTP until started, so they keep the job going.
        b32 done = !missing && non_http == 0 &&
                   ((!queue_unread && s->pending_local == 0) || (queue_unread && lane->count == s->reads_per_lane));
        if (s->jobs_waiting && (created_any || s->pending_local == 0)) os_condvar_broadcast(s->cond);
        // This lane has nothing to read, but another lane's load may still queue dependencies. It
        // sleeps until something is queued or `pending_local` reaches 0. The refill added nothing
        // in this case, so no unstarted load is left behind.
        if (!done && !missing && non_http == 0) {
            s->jobs_waiting++;
            os_condvar_wait(s->cond, s->mutex, 0); // 0: no time limit
            s->jobs_waiting--;
            os_mutex_unlock(s->mutex);
            http_started_prev = 0;
            continue;
        }
        os_mutex_unlock(s->mutex);
        if (done) {
            slot_out->results = c.results;
            slot_out->count = c.count;
            return;
        }
        http_started_prev = 0;
        if (missing) asset__acquire_missing(s, &c, scratch, c.local_done);
        for (u32 i = first_added; i < lane->count; i++) {
            if (asset_load_start(s, lane->heap.allocator, &lane->inflight[i])) {
                lane->http_count++;
                http_started_prev++;
            }
        }
        if (finished == 0 && added == 0) asset__idle_wait(lane);
    }
}

// ---- the dependency job ----

static const char *asset__type_name(AssetSystem *s, u64 type_hash) {
    // For log lines only. Just a hash whose high 32 bits are zero is looked up in the type table:
    // cutting 0x100000005 down to 5 could name an unrelated type.
    const AssetLoaderEntry *e = asset_find_loader(s, type_hash);
    if (e && e->layout) return e->layout->name;
    const TypeDesc *t = (type_hash >> 32) == 0 ? type_table_get_by_hash((u32)type_hash) : nullptr;
    return t ? t->name : "<unknown>";
}

static void asset__call_completion(AssetSystem *s, AssetHandle h) {
    AssetSlot *slot = asset_slot_of(s, h);
    if (!slot || !slot->callback) return;
    // The event is a copy, so it stays valid if the callback releases the asset and its slot goes
    // away.
    AssetLoadedEvent event{h, slot->data, slot->size, slot->user_data};
    slot->callback(&event);
}

void asset_create_step(AssetSystem *s, AssetSlot *slot, AssetHandle handle) {
    JX_ASSERT(slot && slot == asset_slot_of(s, handle));
    const AssetLoaderEntry *e = asset_find_loader(s, slot->type_hash);
    // Without a create callback the blob itself is the runtime data.
    void *data = slot->bytes;
    if (e && e->create) {
        AssetCreateContext ctx{slot->bytes,    slot->size,      slot->bytes, slot->path, slot->path_hash,
                               slot->type_hash, slot->deps,     slot->dep_count, s,      s->heap};
        data = e->create(&ctx);
        // The callback may request or release assets, which can move or end the slot.
        slot = asset_slot_of(s, handle);
        if (!slot) return;
    }
    slot->data = data;
    slot->state = data ? ASSET_STATE_READY : ASSET_STATE_FAILED;
    // The state is set first, so the callback already sees the asset as ready. A failed asset gets
    // no callback.
    if (data) asset__call_completion(s, handle);
}

// Releases what a discarded result holds: its dependency references (taken
// by the loader job) and bytes outside scratch memory.
static void asset__discard_result(AssetSystem *s, const AssetLoadResult *r) {
    // Bytes marked `copy_needed` lie in scratch memory and go with the arena.
    if (!r->copy_needed) asset_free_bytes(s, r->owner, r->bytes, r->size);
    if (!r->ok || !r->has_deps) return;
    for (u32 i = 0; i < r->dep_count; i++)
        if (r->dep_handles[i].id) asset_release(s, r->dep_handles[i]);
}

// Sets `first_failed` to 0xFFFFFFFF when no dependency failed; the state NONE counts as failed.
// For READY, FAILED, READING, NONE it returns 1 with `first_failed` 1.
static u32 asset__count_ready(AssetSystem *s, const AssetSlot *slot, u32 *first_failed) {
    u32 ready = 0;
    *first_failed = 0xFFFFFFFFu;
    for (u32 i = 0; i < slot->dep_count; i++) {
        u32 st = asset_state(s, slot->deps[i]);
        if (st == ASSET_STATE_READY) ready++;
        else if ((st == ASSET_STATE_FAILED || st == ASSET_STATE_NONE) && *first_failed == 0xFFFFFFFFu)
            *first_failed = i;
    }
    return ready;
}

static void asset__take_result(AssetSystem *s, const AssetLoadResult *r) {
    AssetSlot *slot = asset_slot_of(s, r->handle);
    // The asset was released during its load, or the load failed. Either way the result's bytes
    // and references must be given back here, as no slot takes them over.
    if (!slot || !r->ok) {
        if (slot) slot->state = ASSET_STATE_FAILED;
        asset__discard_result(s, r);
        return;
    }
    // Scratch bytes must move to the main heap, because the arena is rewound at the end of this
    // job. Other bytes simply change hands, and `owner` records which heap must free them.
    if (r->copy_needed) {
        slot->bytes = (u8 *)alloc_bytes(s->heap, max_u32(r->size, 1), 16, 0);
        JX_ASSERT(slot->bytes);
        memcpy(slot->bytes, r->bytes, r->size);
        slot->owner = 0;
    } else {
        slot->bytes = r->bytes;
        slot->owner = r->owner;
    }
    slot->size = r->size;
    if (!slot->raw) slot->type_hash = r->type_hash;
    if (!r->has_deps) {
        // `created` points into the result's bytes, so it is carried over as an offset: 32 bytes
        // into the old block becomes 32 bytes into the copy. Without a copy this gives the same
        // pointer.
        slot->data = slot->bytes + ((u8 *)r->created - r->bytes);
        slot->state = ASSET_STATE_READY;
        asset__call_completion(s, r->handle);
        return;
    }
    // The handle array is copied out of the result, and the references the loader job took now
    // belong to the slot.
    slot->deps = alloc_array<AssetHandle>(s->heap, r->dep_count);
    memcpy(slot->deps, r->dep_handles, (u64)r->dep_count * sizeof(AssetHandle));
    slot->dep_count = r->dep_count;
    u32 failed;
    slot->deps_ready = asset__count_ready(s, slot, &failed);
    if (slot->deps_ready == slot->dep_count) {
        asset_create_step(s, slot, r->handle);
    } else {
        slot->state = ASSET_STATE_WAITING;
        asset_list_push(&s->waiting, r->handle);
    }
}

static b32 asset__anything_loading(AssetSystem *s) {
    os_mutex_lock(s->mutex);
    b32 busy = s->queue_cursor < s->load_queue.count || s->pending_local != 0 || s->http_in_flight != 0;
    os_mutex_unlock(s->mutex);
    return busy;
}

b32 asset_system_idle(AssetSystem *s) {
    if (asset__anything_loading(s) || s->waiting.count) return 0;
    for (u32 i = 0; i < s->lane_count; i++)
        if (s->lanes[i].count || s->results[i].count) return 0;
    return 1;
}

// The order is not kept. That suits asset__waiting_pass, which walks downwards: the entry moved to
// i comes from a higher index it has already passed.
static void asset__waiting_remove(AssetSystem *s, u32 i) { s->waiting.data[i] = s->waiting.data[--s->waiting.count]; }

static void asset__fail_dependency(AssetSystem *s, AssetHandle h, u32 ready, u32 failed) {
    AssetSlot *slot = asset_slot_of(s, h);
    AssetHandle dep = slot->deps[failed];
    const AssetSlot *d = asset_slot_of(s, dep);
    LOG_ERROR("assets", "dependency failed for asset '%' (type='%', %/% deps ready): dep[%]='%' (type='%')",
              slot->path, asset__type_name(s, slot->type_hash), ready, slot->dep_count, failed,
              d ? d->path : "<missing>", d ? asset__type_name(s, d->type_hash) : "<unknown>");
    slot->state = ASSET_STATE_FAILED;
}

// One pass over the waiting list; true when anything changed.
static b32 asset__waiting_pass(AssetSystem *s) {
    b32 progress = false;
    // Sampled once for the whole pass.
    b32 busy = asset__anything_loading(s);
    for (u32 i = s->waiting.count; i-- > 0;) {
        if (i >= s->waiting.count) continue;
        AssetHandle h = s->waiting.data[i];
        AssetSlot *slot = asset_slot_of(s, h);
        if (!slot || slot->state != ASSET_STATE_WAITING) {
            asset__waiting_remove(s, i);
            continue;
        }
        u32 failed;
        u32 ready = asset__count_ready(s, slot, &failed);
        if (failed != 0xFFFFFFFFu) {
            // While anything loads the failure is left undecided, and without setting `progress`,
            // so the caller's loop does not spin on it.
            if (busy) continue;
            asset__fail_dependency(s, h, ready, failed);
            asset__waiting_remove(s, i);
            progress = true;
        } else if (ready == slot->dep_count) {
            slot->deps_ready = ready;
            // Removed before the create step, whose callback may change the list and make i stale.
            asset__waiting_remove(s, i);
            asset_create_step(s, slot, h);
            progress = true;
        }
    }
    return progress;
}

// Assets still waiting when nothing loads anywhere wait on each other: a
// cycle (or something behind one) that would otherwise wait for ever. They
// fail and give back their dependency references, so the cycle's reference
// counts can reach zero again.
static void asset__fail_cycles(AssetSystem *s) {
    if (s->waiting.count == 0 || asset__anything_loading(s)) return;
    while (s->waiting.count) {
        AssetHandle h = s->waiting.data[--s->waiting.count];
        AssetSlot *slot = asset_slot_of(s, h);
        if (!slot || slot->state != ASSET_STATE_WAITING) continue;
        LOG_ERROR("assets", "dependency cycle for asset '%' (type='%'): its dependencies wait on each other",
                  slot->path, asset__type_name(s, slot->type_hash));
        slot->state = ASSET_STATE_FAILED;
        AssetHandle *deps = slot->deps;
        u32 count = slot->dep_count;
        // The slot gives up its list before the releases, as these can run round the cycle and end
        // this very slot. After this only the local `deps` and `count` are used.
        slot->deps = nullptr;
        slot->dep_count = 0;
        for (u32 i = 0; i < count; i++) asset_release(s, deps[i]);
        asset_free_with(s->heap, deps);
    }
}

// Runs after all loader jobs of the update, so it reads their results without the mutex. All
// results are taken before the first waiting pass, so assets can find dependencies that another
// lane loaded.
void asset_dependency_job(AssetSystem *s, u32 lane_count) {
    for (u32 l = 0; l < lane_count; l++) {
        AssetLaneResults *out = &s->results[l];
        for (u32 i = 0; i < out->count; i++) asset__take_result(s, &out->results[i]);
    }
    // One asset settling can settle those that wait on it. If A needs B and B needs a ready C, a
    // pass that meets A first creates B, the next creates A, and a third finds no progress and
    // ends the loop.
    while (asset__waiting_pass(s)) {
    }
    asset__fail_cycles(s);
    // Loader jobs left their transient memory in the scratch arenas of the
    // threads that ran them; give it back (jobs sharing a thread nest, so the
    // lowest start wins whatever the order).
    for (u32 l = 0; l < lane_count; l++) {
        AssetLaneResults *out = &s->results[l];
        // If two jobs on one thread began at 100 and 500, ending the first leaves the position at
        // 100, and the test then skips the second, which would otherwise move it back up to 500.
        if (out->has_scratch && out->scratch.arena->position > out->scratch.position) arena_temp_end(out->scratch);
        *out = AssetLaneResults{};
    }
}
