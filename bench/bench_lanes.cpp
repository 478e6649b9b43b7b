// Lane runtime costs, each against a plain baseline, printed as ratios:
//   a barrier round trip on 8 lanes against pthread_barrier_wait, and
//   65,536 empty tasks through the task queue on 8 lanes against a plain
//   loop calling the same function.
#include <pthread.h>
#include <stdio.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/multicore.h"
#include "os/os.h"

namespace {

constexpr u32 kLanes = 8;
constexpr u32 kBarrierRounds = 20000;
constexpr u32 kTasks = 65536;
constexpr u32 kTaskRuns = 20;

f64 now_s() {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ThreadContext g_contexts[kLanes];

// Runs body(lane) on kLanes threads with contexts of one group and returns
// the wall time from the first barrier to the last thread's end.
template <typename F> f64 on_lanes(LaneBarrier *group, F body) {
    std::vector<std::thread> threads;
    f64 start = 0;
    for (u32 i = 0; i < kLanes; i++) {
        threads.emplace_back([&, i] {
            tctx_set_current(&g_contexts[i]);
            lane_barrier_arrive(group, kLanes);
            if (i == 0) start = now_s();
            body(i);
        });
    }
    for (std::thread &t : threads) t.join();
    return now_s() - start;
}

void empty_task(void *user) { std::atomic_ref<u64>(*(u64 *)user).fetch_add(1, std::memory_order_relaxed); }

} // namespace

int main() {
    os_init();
    LaneBarrier group = {};
    for (u32 i = 0; i < kLanes; i++) tctx_create(&g_contexts[i], i, kLanes, &group, nullptr, JX_MIB(64), JX_KIB(64));
    printf("lanes: %u on %u processors\n", kLanes, os_processor_count());

    f64 lanes_s = on_lanes(&group, [&](u32) {
        for (u32 r = 0; r < kBarrierRounds; r++) lane_barrier_arrive(&group, kLanes);
    });
    pthread_barrier_t pb;
    pthread_barrier_init(&pb, nullptr, kLanes);
    f64 pthread_s = on_lanes(&group, [&](u32) {
        for (u32 r = 0; r < kBarrierRounds; r++) pthread_barrier_wait(&pb);
    });
    pthread_barrier_destroy(&pb);
    f64 lane_ns = lanes_s * 1e9 / kBarrierRounds, pthread_ns = pthread_s * 1e9 / kBarrierRounds;
    printf("barrier round trip: lane %.0f ns, pthread_barrier_wait %.0f ns, ratio %.2f\n", lane_ns, pthread_ns,
           lane_ns / pthread_ns);

    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    MCRTaskQueue q;
    mcr_queue_create_ex(&q, allocator_arena(arena), kTasks, 1);
    u64 counter = 0;
    f64 adding_s = 0;
    f64 queue_s = on_lanes(&group, [&](u32 lane) {
        for (u32 run = 0; run < kTaskRuns; run++) {
            if (lane == 0) {
                f64 t0 = now_s();
                for (u32 i = 0; i < kTasks; i++) mcr_task_add(&q, empty_task, &counter, nullptr, 0);
                adding_s += now_s() - t0;
            }
            mcr_run(&q);
        }
    });
    u64 plain_counter = 0;
    f64 loop_start = now_s();
    // Called through a volatile pointer so the loop cannot be folded away.
    void (*volatile call)(void *) = empty_task;
    for (u32 run = 0; run < kTaskRuns; run++)
        for (u32 i = 0; i < kTasks; i++) call(&plain_counter);
    f64 loop_s = now_s() - loop_start;
    f64 task_ns = queue_s * 1e9 / ((f64)kTasks * kTaskRuns), call_ns = loop_s * 1e9 / ((f64)kTasks * kTaskRuns);
    f64 add_ns = adding_s * 1e9 / ((f64)kTasks * kTaskRuns);
    printf("65536 empty tasks: queue %.1f ns/task (%.1f adding, %.1f running), plain loop %.1f ns/call, ratio %.1f\n",
           task_ns, add_ns, task_ns - add_ns, call_ns, task_ns / call_ns);
    if (counter != plain_counter) printf("task count mismatch: %llu != %llu\n", (unsigned long long)counter,
                                         (unsigned long long)plain_counter);
    arena_destroy(arena);
    return counter == plain_counter ? 0 : 1;
}
