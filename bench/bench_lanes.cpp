// Lane runtime costs, each against a plain baseline, as ratios in one run:
//   a barrier round trip on 8 lanes against pthread_barrier_wait, and
//   65,536 empty tasks through the task queue on 8 lanes against a plain
//   loop calling the same function.
#include <pthread.h>
#include <stdio.h>

#include <thread>
#include <vector>

#include "bench_util.h"
#include "lib/multicore.h"
#include "os/os.h"

namespace {

constexpr u32 kLanes = 8;
constexpr u32 kBarrierRounds = 20000;
constexpr u32 kTasks = 65536;
constexpr u32 kTaskRuns = 20;

f64 now_s() { return now_ms() / 1000; }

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

    pthread_barrier_t pb;
    pthread_barrier_init(&pb, nullptr, kLanes);
    PairedResult barrier = bench_paired(
        "bench_lanes", 5,
        [&] {
            f64 s = on_lanes(&group, [&](u32) {
                for (u32 r = 0; r < kBarrierRounds; r++) lane_barrier_arrive(&group, kLanes);
            });
            return RunResult{true, s * 1000, 0};
        },
        [&] {
            f64 s = on_lanes(&group, [&](u32) {
                for (u32 r = 0; r < kBarrierRounds; r++) pthread_barrier_wait(&pb);
            });
            return RunResult{true, s * 1000, 0};
        });
    pthread_barrier_destroy(&pb);
    bench_print_per_op("barrier round trip on 8 lanes", "pthread-barrier", barrier, kBarrierRounds);

    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    MCRTaskQueue q;
    mcr_queue_create_ex(&q, allocator_arena(arena), kTasks, 1);
    u64 counter = 0, plain_counter = 0;
    f64 adding_s = 0;
    PairedResult tasks = bench_paired(
        "bench_lanes", 5,
        [&] {
            f64 s = on_lanes(&group, [&](u32 lane) {
                for (u32 run = 0; run < kTaskRuns; run++) {
                    if (lane == 0) {
                        f64 t0 = now_s();
                        for (u32 i = 0; i < kTasks; i++) mcr_task_add(&q, empty_task, &counter, nullptr, 0);
                        adding_s += now_s() - t0;
                    }
                    mcr_run(&q);
                }
            });
            return RunResult{true, s * 1000, 0};
        },
        [&] {
            // Called through a volatile pointer so the loop cannot be folded away.
            void (*volatile call)(void *) = empty_task;
            return bench_timed([&] {
                for (u32 run = 0; run < kTaskRuns; run++)
                    for (u32 i = 0; i < kTasks; i++) call(&plain_counter);
                return true;
            });
        });
    f64 ops = (f64)kTasks * kTaskRuns;
    bench_print_per_op("65536 empty tasks through the queue on 8 lanes", "plain-loop", tasks, ops);
    printf("  of which adding the tasks on lane 0: %.1f ns/task (mean over all runs)\n",
           adding_s * 1e9 / (ops * (tasks.pairs + 1)));
    if (counter != plain_counter)
        printf("task count mismatch: %llu != %llu\n", (unsigned long long)counter, (unsigned long long)plain_counter);
    arena_destroy(arena);
    return counter == plain_counter ? 0 : 1;
}
