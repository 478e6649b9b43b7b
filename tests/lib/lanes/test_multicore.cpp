/*
 * Runs dependency graphs through MCRTaskQueue on several lanes and checks order, completeness and
 * reuse. A graph is a list of dependencies per task. GraphRun adds it to the queue, lets each task
 * stamp a shared clock when it finishes, and judges the stamps after the run. Lane 0 alone adds
 * tasks and inspects results, while the lanes all call mcr_run. The remaining tests cover batch
 * publication, growth, unreachable tasks and the asserts on misuse, which need a child process
 * because they end it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "lane_test_util.h"
#include "lib/multicore.h"
#include "support/test_util.h"

namespace {

using Graph = std::vector<std::vector<MCRTaskHandle>>; // per task, its dependencies

Graph random_dag(u32 n, u32 seed) {
    std::mt19937 rng(seed);
    Graph g(n);
    // Dependencies are drawn from lower indices, so no cycle can form and task 0 has none. The
    // same handle may be drawn twice for one task, which the queue must tolerate. The fixed seed
    // gives the same graph on each run.
    for (u32 i = 1; i < n; i++) {
        u32 k = rng() % 5;
        for (u32 j = 0; j < k; j++) g[i].push_back((MCRTaskHandle)(rng() % i));
    }
    return g;
}

Graph chain(u32 n) {
    // At most one task is ready at a time, so the other lanes find nothing to do and must be woken
    // or finish correctly.
    Graph g(n);
    for (u32 i = 1; i < n; i++) g[i] = {(MCRTaskHandle)(i - 1)};
    return g;
}

// One root freeing more dependents than one ready batch, then one sink
// waiting for all of them.
Graph fan(u32 width) {
    // Task 0 is the root and task width + 1 the sink. A width of 40 gives 42 tasks and 80 edges.
    Graph g(width + 2);
    for (u32 i = 1; i <= width; i++) g[i] = {0};
    for (u32 i = 1; i <= width; i++) g[width + 1].push_back((MCRTaskHandle)i);
    return g;
}

// Keeps a pointer to the graph, and args holds pointers back to this object, so both must stay in
// place until the run is over.
struct GraphRun {
    const Graph *graph = nullptr;
    std::unique_ptr<std::atomic<u32>[]> finished_at; // clock value, 0 = not yet
    std::unique_ptr<std::atomic<u32>[]> runs;
    std::atomic<u32> clock{0};
    std::atomic<u32> ran_early{0};
    std::vector<std::pair<GraphRun *, u32>> args;

    // The counters start at zero because a C++20 atomic's default constructor clears its value.
    // Tests that run a graph once rely on this and do not call clear().
    explicit GraphRun(const Graph &g)
        : graph(&g), finished_at(new std::atomic<u32>[g.size()]), runs(new std::atomic<u32>[g.size()]) {
        // Filled completely here and not resized later, since add_to hands out addresses of its
        // elements.
        for (u32 i = 0; i < g.size(); i++) args.push_back({this, i});
    }
    void clear() {
        for (u32 i = 0; i < graph->size(); i++) finished_at[i] = runs[i] = 0;
        clock = ran_early = 0;
    }
    static void task(void *user) {
        auto *arg = (std::pair<GraphRun *, u32> *)user;
        GraphRun *run = arg->first;
        // Dependencies are examined before the task records anything of its own. A zero stamp
        // means that the dependency has not finished.
        for (MCRTaskHandle d : (*run->graph)[arg->second])
            if (run->finished_at[d].load() == 0) run->ran_early.fetch_add(1);
        run->runs[arg->second].fetch_add(1);
        // Stored last, so a dependent that sees a nonzero stamp knows this body is done. The + 1
        // makes the first stamp 1 and keeps 0 free for "not yet".
        run->finished_at[arg->second].store(run->clock.fetch_add(1) + 1);
    }
    void add_to(MCRTaskQueue *q) {
        for (u32 i = 0; i < graph->size(); i++) {
            const auto &deps = (*graph)[i];
            MCRTaskHandle h = mcr_task_add(q, task, &args[i], deps.data(), (u16)deps.size());
            // Dependencies are plain graph indices, so they are valid handles only if the queue
            // was empty and numbers its tasks from 0.
            EXPECT_EQ(h, i);
        }
    }
    // Problems seen in the finished run, as text (empty when sound).
    std::string problems() const {
        std::string out;
        if (ran_early) out += "tasks ran before a dependency; ";
        for (u32 i = 0; i < graph->size(); i++) {
            // Catches a lost task as well as one run twice.
            if (runs[i] != 1) out += "task " + std::to_string(i) + " ran " + std::to_string(runs[i]) + " times; ";
            for (MCRTaskHandle d : (*graph)[i])
                if (finished_at[d] >= finished_at[i]) out += "order " + std::to_string(d) + ">" + std::to_string(i) + "; ";
        }
        return out;
    }
};

struct ArenaScope {
    Arena *arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    ~ArenaScope() { arena_destroy(arena); }
    Allocator alloc() const { return allocator_arena(arena); }
};

// A counter left over from one run would shift the handles or the ready positions of the next, so
// the reuse test checks this after each round.
bool queue_is_empty(const MCRTaskQueue &q) {
    return q.task_count == 0 && q.edge_count == 0 && q.cursors->tail == 0 && q.cursors->head == 0 &&
           q.cursors->wake == 0 && q.cursors->sleepers == 0 && q.cursors->waiters == 0 && q.barrier->done == 0;
}

} // namespace

TEST(MCRTaskQueue, RunsDependencyGraphsInOrderOnEveryLaneCount) {
    struct Case {
        const char *what;
        Graph graph;
        u32 lanes;
    };
    const Case cases[] = {
        {"random dag, 8 lanes", random_dag(600, 7), 8},
        {"random dag, 3 lanes", random_dag(300, 11), 3},
        {"chain, 8 lanes", chain(100), 8},
        {"chain, 1 lane", chain(50), 1},
        {"fan of 40, 8 lanes", fan(40), 8},
        {"no dependencies, 8 lanes", Graph(500), 8},
        {"no tasks, 8 lanes", Graph(), 8},
    };
    ArenaScope arena;
    MCRTaskQueue q;
    // The capacity matches the largest graph in the table, the random one with 600 tasks.
    mcr_queue_create(&q, arena.alloc(), 600); // one queue for every case: runs must leave it reusable
    constexpr u32 rounds = 10;
    for (const Case &c : cases) {
        GraphRun run(c.graph);
        LaneBarrier group = {};
        std::vector<std::string> round_problems;
        run_lanes(c.lanes, &group, [&](u32 lane) {
            // The same threads go through the rounds without being joined in between, so leftovers
            // of one run meet the start of the next.
            for (u32 r = 0; r < rounds; r++) {
                if (lane == 0) {
                    run.clear();
                    run.add_to(&q);
                }
                mcr_run(&q);
                if (lane == 0) {
                    std::string p = run.problems();
                    if (!queue_is_empty(q)) p += "queue not reset; ";
                    // Written by lane 0 alone and read after run_lanes returns, so it needs no
                    // lock.
                    if (!p.empty()) round_problems.push_back(p);
                }
            }
        });
        // front() is evaluated just when the expectation fails, and then the list is not empty.
        EXPECT_TRUE(round_problems.empty()) << c.what << ": " << round_problems.front();
    }
}

namespace {
struct FanOut {
    MCRTaskQueue *q;
    std::atomic<u64> smallest_tail{~0ull};
};
void fan_root(void *) {}
// Lowers smallest_tail to the tail seen by this leaf. A failed exchange reloads seen, so the loop
// ends once another leaf has stored a value at least as small.
void fan_leaf(void *user) {
    FanOut *f = (FanOut *)user;
    u64 tail = std::atomic_ref<u64>(f->q->cursors->tail).load();
    u64 seen = f->smallest_tail.load();
    while (tail < seen && !f->smallest_tail.compare_exchange_weak(seen, tail)) {
    }
}
} // namespace

TEST(MCRTaskQueue, DependentsBecomeReadyInOneBatch) {
    ArenaScope arena;
    MCRTaskQueue q;
    mcr_queue_create(&q, arena.alloc(), 8);
    FanOut f{&q};
    LaneBarrier group = {};
    run_lanes(4, &group, [&](u32 lane) {
        if (lane == 0) {
            MCRTaskHandle root = mcr_task_add(&q, fan_root, nullptr, nullptr, 0);
            for (int i = 0; i < 4; i++) mcr_task_add(&q, fan_leaf, &f, &root, 1);
        }
        mcr_run(&q);
    });
    // The root takes one queue position and the leaves four. If the leaves were published one by
    // one, an early leaf could see a tail of 2.
    EXPECT_EQ(f.smallest_tail.load(), 5u); // no leaf ran before all four were queued
}

TEST(MCRTaskQueue, ReserveGrowsAndKeepsLargerArrays) {
    ArenaScope arena;
    MCRTaskQueue q;
    mcr_queue_create_ex(&q, arena.alloc(), 0, 0);
    EXPECT_EQ(q.capacity, 1u);
    EXPECT_EQ(q.edge_capacity, 1u);
    mcr_queue_reserve(&q, arena.alloc(), 100, 400);
    EXPECT_EQ(q.capacity, 100u);
    EXPECT_EQ(q.edge_capacity, 400u);
    MCRTask *old_tasks = q.tasks;
    // Both requests are below the present sizes, so the arrays must stay where they are.
    mcr_queue_reserve(&q, arena.alloc(), 50, 10);
    EXPECT_EQ(q.capacity, 100u);
    EXPECT_EQ(q.tasks, old_tasks);

    // 99 tasks with at most 4 dependencies each make at most 396 edges, within the 400 reserved.
    Graph g = random_dag(100, 3);
    GraphRun run(g);
    LaneBarrier group = {};
    run_lanes(2, &group, [&](u32 lane) {
        if (lane == 0) run.add_to(&q);
        mcr_run(&q);
    });
    EXPECT_EQ(run.problems(), "");
}

TEST(MCRTaskQueue, ReachabilityFindsCyclesAndMissingTasks) {
    struct Case {
        const char *what;
        Graph graph;
        u32 reachable;
    };
    // In the cycle case only task 2 can ever start. In the last case task 0 waits for handle 3,
    // which is below the capacity of 64 and so is accepted, and task 1 waits for task 0, so
    // nothing is reachable.
    const Case cases[] = {
        {"sound graph", random_dag(60, 5), 60},
        {"two-task cycle beside a free task", Graph{{1}, {0}, {}}, 1},
        {"dependency on a task never added", Graph{{3}, {0}}, 0},
    };
    for (const Case &c : cases) {
        ArenaScope arena;
        MCRTaskQueue q;
        mcr_queue_create(&q, arena.alloc(), 64);
        GraphRun run(c.graph);
        // The graph is counted but not run, because a run with unreachable tasks could not
        // complete them.
        run.add_to(&q);
        EXPECT_EQ(mcr_graph_reachable(&q, arena.alloc()), c.reachable) << c.what;
    }
}

namespace {
struct FatalCase {
    const char *what;
    u32 tasks, edges;
    u32 plain_tasks;              // added first, without dependencies
    std::vector<MCRTaskHandle> deps; // then one task with these, when any
    u32 pushed;                   // then this many ids pushed straight onto the ready queue
    const char *message;
};

// Child process body. The steps follow the order of FatalCase's fields, and each case is built so
// that one particular step asserts.
void add_until_fatal(void *user) {
    without_crash_recording();
    const FatalCase *c = (const FatalCase *)user;
    ArenaScope arena;
    MCRTaskQueue q;
    mcr_queue_create_ex(&q, arena.alloc(), c->tasks, c->edges);
    for (u32 i = 0; i < c->plain_tasks; i++) mcr_task_add(&q, fan_root, nullptr, nullptr, 0);
    if (!c->deps.empty()) mcr_task_add(&q, fan_root, nullptr, c->deps.data(), (u16)c->deps.size());
    std::vector<MCRTaskHandle> ids(c->pushed, 0);
    if (c->pushed) mcr_push_ready(&q, ids.data(), c->pushed);
}
} // namespace

TEST(MCRTaskQueue, CapacityMisuseIsFatal) {
    // Handles count from 0, so the fifth task in a queue of 4 fails as task_id 4. Repeated
    // dependencies use an edge each: {0, 0, 0} needs 3 of the 2 available. Tasks without
    // dependencies are ready as soon as they are added, so 3 of them plus 2 pushed ids exceed 4
    // places.
    const FatalCase cases[] = {
        {"one task too many", 4, 8, 5, {}, 0, "assert triggered: MCRTaskQueue tasks overflow: task_id=4 >= 4"},
        {"handle past u16", 70000, 1, 65537, {}, 0,
         "assert triggered: MCRTaskHandle overflow: task_id=65536 exceeds u16 max"},
        {"dependency past capacity", 4, 8, 0, {9}, 0, "assert triggered: MCRTaskQueue dependency handle 9 >= capacity 4"},
        {"edges exhausted", 4, 2, 1, {0, 0, 0}, 0,
         "assert triggered: MCRTaskQueue edge overflow: 3 edges (capacity 2); size the queue with mcr_queue_create_ex"},
        {"ready queue overrun", 4, 8, 3, {}, 2, "assert triggered: MCRTaskQueue ready_queue overflow: 3 + 2 > 4"},
    };
    for (const FatalCase &c : cases) {
        std::string err;
        EXPECT_EQ(run_in_child(add_until_fatal, (void *)&c, &err), 128 + SIGTRAP) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
    }
}
