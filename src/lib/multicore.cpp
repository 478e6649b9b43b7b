#include "lib/multicore.h"

#include <atomic>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_sync.h"

// One build switch turns on the costly debug checks; off in shipped builds.
#ifndef JX_DEBUG_CHECKS
#define JX_DEBUG_CHECKS 0
#endif

enum { MCR_READY_BATCH = 16, MCR_EDGES_PER_TASK = 32 };
// Processor time the lanes running tasks must use between two looks of an
// idle lane for the wait to count as progress: far above what a task
// blocked for good uses, far below what a slow one gets even on a starved
// machine.
constexpr u64 MCR_WORKING_NS = 1000000;

template <typename T> static std::atomic_ref<T> atomic_of(T &v) { return std::atomic_ref<T>(v); }

static void mcr__free(Allocator a, void *p) {
    if (p) a.free(a.context, p);
}

// ---- building ----

void mcr_queue_reserve(MCRTaskQueue *q, Allocator a, u32 tasks, u32 edges) {
    if (!q->barrier) q->barrier = (MCRRunBarrier *)alloc_bytes(a, sizeof(MCRRunBarrier), 64);
    u32 edge_need = max_u32(edges, 1);
    if (q->edge_capacity < edge_need) {
        mcr__free(a, q->edges);
        q->edges = alloc_array<MCREdge>(a, edge_need);
        q->edge_capacity = edge_need;
    }
    u32 task_need = max_u32(tasks, 1);
    if (q->capacity >= task_need) return;
    mcr__free(a, q->tasks);
    mcr__free(a, q->pending);
    mcr__free(a, q->ready);
    mcr__free(a, q->published);
    mcr__free(a, q->cursors);
    mcr__free(a, q->lane_done);
    q->tasks = alloc_array<MCRTask>(a, task_need);
    q->pending = alloc_array<u32>(a, task_need);
    q->ready = alloc_array<MCRTaskHandle>(a, task_need);
    q->published = alloc_array<u32>(a, task_need);
    q->cursors = (MCRCursors *)alloc_bytes(a, sizeof(MCRCursors), 64);
    q->lane_done = (MCRLaneCounter *)alloc_bytes(a, sizeof(MCRLaneCounter) * JX_MAX_LANES, 64);
    q->capacity = task_need;
}

MCRTaskQueue *mcr_queue_create_ex(MCRTaskQueue *out, Allocator a, u32 tasks, u32 edges) {
    *out = {};
    mcr_queue_reserve(out, a, tasks, edges);
    return out;
}

MCRTaskQueue *mcr_queue_create(MCRTaskQueue *out, Allocator a, u32 tasks) {
    u64 edges = min_u64((u64)tasks * MCR_EDGES_PER_TASK, 0xFFFFFFFFu);
    return mcr_queue_create_ex(out, a, tasks, (u32)edges);
}

MCRTaskHandle mcr_task_add(MCRTaskQueue *q, MCRTaskFn fn, void *user, const MCRTaskHandle *deps, u16 dep_count) {
    JX_ASSERT(fn);
    u64 id = atomic_of(q->task_count).fetch_add(1);
    if (id >= q->capacity)
        JX_FATAL("assert triggered: MCRTaskQueue tasks overflow: task_id=% >= %", id, q->capacity);
    if (id > 0xFFFF) JX_FATAL("assert triggered: MCRTaskHandle overflow: task_id=% exceeds u16 max", id);
    // Other adders may already be linking edges onto this record's list.
    q->tasks[id].fn = fn;
    q->tasks[id].user = user;
    atomic_of(q->pending[id]).store(dep_count);
    for (u16 i = 0; i < dep_count; i++) {
        MCRTaskHandle h = deps[i];
        if (h >= q->capacity)
            JX_FATAL("assert triggered: MCRTaskQueue dependency handle % >= capacity %", h, q->capacity);
        u32 e = atomic_of(q->edge_count).fetch_add(1);
        if (e >= q->edge_capacity)
            JX_FATAL("assert triggered: MCRTaskQueue edge overflow: % edges (capacity %); size the queue with "
                     "mcr_queue_create_ex",
                     e + 1, q->edge_capacity);
        q->edges[e].dependent = (MCRTaskHandle)id;
        std::atomic_ref<u32> head(q->tasks[h].dependents_head);
        u32 old = head.load();
        do {
            q->edges[e].next = old;
        } while (!head.compare_exchange_weak(old, e + 1));
        atomic_of(q->tasks[h].dependents_count).fetch_add(1);
    }
    MCRTaskHandle handle = (MCRTaskHandle)id;
    if (dep_count == 0) mcr_push_ready(q, &handle, 1);
    return handle;
}

static void mcr__wake_sleepers(MCRCursors *c) {
    if (!atomic_of(c->sleepers).load()) return;
    atomic_of(c->wake).fetch_add(1);
    if (atomic_of(c->waiters).load()) os_wake_address(&c->wake);
}

void mcr_push_ready(MCRTaskQueue *q, const MCRTaskHandle *ids, u32 count) {
    MCRCursors *c = q->cursors;
    u64 t = atomic_of(c->tail).fetch_add(count);
    if (t + count > q->capacity)
        JX_FATAL("assert triggered: MCRTaskQueue ready_queue overflow: % + % > %", t, count, q->capacity);
    for (u32 i = 0; i < count; i++) {
        q->ready[t + i] = ids[i];
        atomic_of(q->published[t + i]).exchange(1);
    }
    // The tail's increment and the sleepers' load are sequentially consistent,
    // as are a sleeper's registration and its look at the tail: one of the two
    // sides always sees the other.
    mcr__wake_sleepers(c);
}

// ---- running ----

static u64 mcr__completed(MCRTaskQueue *q, u32 lanes) {
    u64 sum = 0;
    for (u32 i = 0; i < lanes; i++) sum += atomic_of(q->lane_done[i].done).load();
    return sum;
}

// Runs the task in ready slot `slot` and readies the dependents it freed.
static void mcr__run_slot(MCRTaskQueue *q, u64 slot, u32 lane, u32 thread) {
    while (!atomic_of(q->published[slot]).load()) os_cpu_pause();
    MCRTaskHandle id = q->ready[slot];
    MCRTask *task = &q->tasks[id];
    atomic_of(q->lane_done[lane].task_thread).store(thread, std::memory_order_relaxed);
    task->fn(task->user);
    atomic_of(q->lane_done[lane].task_thread).store(0, std::memory_order_relaxed);
    MCRTaskHandle batch[MCR_READY_BATCH];
    u32 n = 0;
    for (u32 e = atomic_of(task->dependents_head).load(); e; e = q->edges[e - 1].next) {
        MCRTaskHandle d = q->edges[e - 1].dependent;
        if (atomic_of(q->pending[d]).fetch_sub(1) != 1) continue;
        batch[n++] = d;
        if (n == MCR_READY_BATCH) {
            mcr_push_ready(q, batch, n);
            n = 0;
        }
    }
    if (n) mcr_push_ready(q, batch, n);
    atomic_of(q->lane_done[lane].done).fetch_add(1);
    // Idle lanes re-check completion as well as the ready queue.
    mcr__wake_sleepers(q->cursors);
}

static void mcr__reset(MCRTaskQueue *q, u32 lanes) {
    MCRCursors *c = q->cursors;
    u64 tasks = atomic_of(q->task_count).load();
    u64 tail = atomic_of(c->tail).load();
    for (u64 i = 0; i < tasks; i++) {
        q->tasks[i].dependents_head = 0;
        q->tasks[i].dependents_count = 0;
        q->pending[i] = 0;
    }
    q->edge_count = 0;
    for (u64 i = 0; i < tail && i < q->capacity; i++) q->published[i] = 0;
    for (u32 i = 0; i < lanes; i++) q->lane_done[i] = {};
    c->tail = c->head = 0;
    c->wake = c->sleepers = c->waiters = 0;
    atomic_of(q->task_count).store(0);
}

// What an idle lane asks at each look: whether the lanes running tasks used
// the processor since it last saw them do so. A finished task ends the wait
// by itself (it wakes the sleepers).
struct MCRWorkWatch {
    MCRTaskQueue *q;
    u32 lanes;
    b32 marked;
    u64 mark_ns; // their processor time when last seen working
};

static bool mcr__tasks_worked(void *user) {
    MCRWorkWatch *w = (MCRWorkWatch *)user;
    u64 used = 0;
    for (u32 i = 0; i < w->lanes; i++) {
        u32 thread = atomic_of(w->q->lane_done[i].task_thread).load(std::memory_order_relaxed);
        if (thread) used += os_thread_cpu_ns(thread);
    }
    if (!w->marked || used < w->mark_ns || used - w->mark_ns >= MCR_WORKING_NS) {
        w->marked = 1;
        w->mark_ns = used;
        return true;
    }
    return false;
}

[[maybe_unused]] static void mcr__check_graph(MCRTaskQueue *q) {
    ScratchArena s;
    u64 visited = mcr_graph_reachable(q, s.alloc());
    u64 expected = atomic_of(q->task_count).load();
    if (visited != expected)
        JX_FATAL("assert triggered: mcr dependency graph unreachable tasks: visited=% expected=% (dep cycle?)", visited,
                 expected);
}

void mcr_run(MCRTaskQueue *q) {
    ThreadContext *ctx = tctx_current();
    JX_ASSERT(ctx && q->cursors);
    u32 lane = ctx->lane, lanes = ctx->lane_count;
    u32 thread = tctx_slot_thread_id(ctx->slot);
    if (!thread) thread = os_thread_id();
    MCRCursors *c = q->cursors;
    LaneBarrier *barrier = &q->barrier->barrier;
    lane_barrier_arrive(barrier, lanes);
    if constexpr (JX_DEBUG_CHECKS) {
        if (ctx->slot == 0) mcr__check_graph(q);
        lane_barrier_arrive(barrier, lanes);
    }

    for (;;) {
        u64 head = atomic_of(c->head).load(), tail = atomic_of(c->tail).load();
        if (head < tail) {
            if (atomic_of(c->head).compare_exchange_strong(head, head + 1)) mcr__run_slot(q, head, lane, thread);
            continue;
        }
        u64 total = atomic_of(q->task_count).load();
        if (mcr__completed(q, lanes) == total) break;
        // Register as a sleeper before the last look, so a producer that
        // pushes after it is sure to bump the wake word.
        u32 wake = atomic_of(c->wake).load();
        atomic_of(c->sleepers).fetch_add(1);
        bool idle = atomic_of(c->head).load() >= atomic_of(c->tail).load();
        if (idle && mcr__completed(q, lanes) < total) {
            MCRWorkWatch watch = {q, lanes, 0, 0};
            LaneWaitProbe probe = {mcr__tasks_worked, &watch};
            lane_barrier_wait_probed(&c->wake, wake, &c->waiters, "the MCR task queue", &probe);
        }
        atomic_of(c->sleepers).fetch_sub(1);
    }

    lane_barrier_arrive(barrier, lanes);
    if (ctx->slot != 0) {
        atomic_of(q->barrier->done).fetch_add(1);
        return;
    }
    while (atomic_of(q->barrier->done).load() != lanes - 1) os_cpu_pause();
    atomic_of(q->barrier->done).store(0);
    mcr__reset(q, lanes);
}

u64 mcr_graph_reachable(const MCRTaskQueue *q, Allocator scratch) {
    u64 count = q->task_count;
    if (count == 0) return 0;
    u32 *pending = alloc_array<u32>(scratch, count);
    MCRTaskHandle *stack = alloc_array<MCRTaskHandle>(scratch, count);
    memcpy(pending, q->pending, count * sizeof(u32));
    u64 depth = 0, visited = 0;
    for (u64 i = 0; i < q->cursors->tail && depth < count; i++) stack[depth++] = q->ready[i];
    while (depth) {
        MCRTaskHandle id = stack[--depth];
        visited++;
        for (u32 e = q->tasks[id].dependents_head; e; e = q->edges[e - 1].next) {
            MCRTaskHandle d = q->edges[e - 1].dependent;
            if (d < count && pending[d] > 0 && --pending[d] == 0 && depth < count) stack[depth++] = d;
        }
    }
    return visited;
}
