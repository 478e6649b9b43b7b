// The multicore task queue: a small dependency graph of tasks run by every
// lane of a group at once. One lane adds the tasks between runs; then every
// lane calls mcr_run and takes ready tasks from one shared queue until all
// have completed. No threads of its own and no locks: atomic counters,
// compare-and-swap and address waits.
#pragma once
#include "lib/lanes.h"

// A task's index in the queue; ids above 65,535 cannot exist.
typedef u16 MCRTaskHandle;
typedef void (*MCRTaskFn)(void *user);

struct MCRTask {
    MCRTaskFn fn;
    void *user;
    u32 dependents_head;   // edge index + 1; 0 = none
    u32 dependents_count;
};

struct MCREdge {
    u32 next;              // edge index + 1 of the same list; 0 = end
    MCRTaskHandle dependent;
};

// Ready-queue cursors and the idle lanes' wake word, one cache line each.
struct alignas(64) MCRCursors {
    u64 tail;
    alignas(64) u64 head;
    alignas(64) u32 wake;
    alignas(64) u32 sleepers;
    alignas(64) u32 waiters;
};

struct alignas(64) MCRRunBarrier {
    LaneBarrier barrier;
    alignas(64) u32 done;  // lanes other than slot 0 that have left the run
};

struct alignas(64) MCRLaneCounter {
    u64 done;              // tasks this lane completed in the run
    u32 task_thread;       // system id of the lane's thread while it runs a task; 0 between tasks
};

struct MCRTaskQueue {
    MCRTask *tasks;
    u64 task_count;        // added in this run
    u32 *pending;          // per task: dependencies not yet completed
    MCREdge *edges;
    u32 edge_count;
    u32 edge_capacity;
    MCRTaskHandle *ready;  // ids in the order they became ready
    u32 *published;        // per ready slot: 1 once its id is written
    MCRCursors *cursors;
    MCRRunBarrier *barrier;
    MCRLaneCounter *lane_done; // JX_MAX_LANES counters
    u32 capacity;          // tasks; the ready queue holds as many
};

// A zeroed queue with room for `tasks` tasks and `edges` dependency edges,
// its arrays from `a`.
MCRTaskQueue *mcr_queue_create_ex(MCRTaskQueue *out, Allocator a, u32 tasks, u32 edges);
// The same with 32 edges per task.
MCRTaskQueue *mcr_queue_create(MCRTaskQueue *out, Allocator a, u32 tasks);
// Grows the arrays (discarding their contents); only between runs.
void mcr_queue_reserve(MCRTaskQueue *q, Allocator a, u32 tasks, u32 edges);

// Adds a task that becomes ready once its `dep_count` dependencies have
// completed (at once without any). Only between runs. Exceeding a capacity
// or naming a handle beyond it stops the program.
MCRTaskHandle mcr_task_add(MCRTaskQueue *q, MCRTaskFn fn, void *user, const MCRTaskHandle *deps, u16 dep_count);
// Appends ready ids and wakes idle lanes.
void mcr_push_ready(MCRTaskQueue *q, const MCRTaskHandle *ids, u32 count);
// Called by every lane of the calling thread's group; returns on every lane
// once all added tasks have run and slot 0 has emptied the queue. An idle
// lane's wait is a stall for the lane watchdog only while no task finishes
// and no lane running a task uses the processor.
void mcr_run(MCRTaskQueue *q);

// Tasks reachable from the ready ones when every dependency completes: less
// than task_count means a cycle or a dependency on a task never added. The
// debug build checks it at the start of every run.
u64 mcr_graph_reachable(const MCRTaskQueue *q, Allocator scratch);
