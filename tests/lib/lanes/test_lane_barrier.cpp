#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/multicore.h"
#include "os/os.h"
#include "os/os_sync.h"
#include "os/os_thread_watch.h"
#include "support/test_util.h"

namespace {
constexpr const char *k_stall_tail =
    " with every lane past the same barrier -- whatever is running has not finished and no lane is late to a sync";
} // namespace

TEST(LaneBarrier, EightLanesMeetEveryRound) {
    constexpr u32 lanes = 8, rounds = 1000;
    LaneBarrier barrier = {};
    std::atomic<u32> arrived{0};
    std::atomic<u32> failures{0};
    run_lanes(lanes, &barrier, [&](u32 lane) {
        for (u32 r = 0; r < rounds; r++) {
            arrived.fetch_add(1);
            // Every other round goes through the context's group.
            if ((r + lane) % 2) lane_barrier_arrive(&barrier, lanes);
            else lane_sync();
            // Nobody passes before all have arrived, and nobody can be more
            // than one round ahead.
            u32 seen = arrived.load();
            if (seen < lanes * (r + 1) || seen >= lanes * (r + 2)) failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(barrier.generation, rounds);
    EXPECT_EQ(barrier.arrive, 0u);
    EXPECT_EQ(barrier.waiters, 0u);
}

TEST(LaneBarrier, SingleLanePassesAndAdvancesTheGeneration) {
    LaneBarrier barrier = {};
    for (u32 i = 1; i <= 3; i++) {
        lane_barrier_arrive(&barrier, 1);
        EXPECT_EQ(barrier.generation, i);
    }
    u32 frame = 0;
    lane_barrier_arrive_frame_start(&barrier, 1, &frame, 0);
    EXPECT_EQ(barrier.generation, 4u);
}

TEST(LaneWatchdog, LimitFromTheEnvironment) {
    struct Case {
        const char *value; // null: unset
        u32 limit;
        bool warns;
    };
    const Case cases[] = {
        {nullptr, 10, false}, {"", 10, false},   {"off", 0, false},  {"0", 0, false},
        {"15x", 15, false},   {" 7", 7, false},  {"\t\n3", 3, false}, {"word", 10, true},
        {"-5", 10, true},     {"99999999999", 0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        EnvGuard env("JX_WATCHDOG_S", c.value);
        LogSince log;
        lane_watchdog_configure(10, false);
        EXPECT_EQ(lane_watchdog_limit(), c.limit) << (c.value ? c.value : "unset");
        std::string warn = std::string("JX_WATCHDOG_S=\"") + (c.value ? c.value : "") +
                           "\" is neither seconds nor \"off\"; keeping 10 s";
        EXPECT_EQ(log.has(warn), c.warns) << log.text();
    }
    EnvGuard env("JX_WATCHDOG_S", nullptr);
    lane_watchdog_configure(600, false);
}

TEST(LaneWatchdog, WithoutAbortWarnsAtMostOncePerLimit) {
    EnvGuard env("JX_WATCHDOG_S", nullptr);
    lane_watchdog_configure(30, false);
    std::string line = std::string("lane watchdog: 30 s waiting on the all-lane barrier") + k_stall_tail;
    {
        LogSince log;
        EXPECT_FALSE(lane_watchdog_report("the all-lane barrier", 30));
        EXPECT_TRUE(log.has("WARN")) << log.text();
        EXPECT_TRUE(log.has(line)) << log.text();
    }
    {
        LogSince log;
        EXPECT_FALSE(lane_watchdog_report("the all-lane barrier", 31));
        EXPECT_FALSE(log.has("lane watchdog")) << log.text();
    }
    lane_watchdog_configure(600, false);
}

namespace {

void configure_one_second_watchdog() {
    without_crash_recording();
    setenv("JX_WATCHDOG_S", "1", 1);
    lane_watchdog_configure(10, true);
}

void stall_on_barrier(void *) {
    configure_one_second_watchdog();
    static LaneBarrier barrier = {};
    lane_barrier_arrive(&barrier, 2); // the other lane never comes
}

void never_runs(void *) {}

void stall_on_task_queue(void *) {
    configure_one_second_watchdog();
    static LaneBarrier group = {};
    tctx_set_current(lane_test_context(0, 1, &group, nullptr));
    ScratchArena s;
    MCRTaskQueue q;
    mcr_queue_create(&q, s.alloc(), 4);
    MCRTaskHandle zero = 0, one = 1;
    mcr_task_add(&q, never_runs, nullptr, &one, 1); // a cycle: neither becomes ready
    mcr_task_add(&q, never_runs, nullptr, &zero, 1);
    mcr_run(&q);
}

// Runs `tasks` on a queue of two lanes, the calling thread being lane 0.
void run_on_two_lanes(void (*task)(void *), void *user, u32 tasks) {
    static LaneBarrier group = {};
    static MCRTaskQueue q;
    tctx_set_current(lane_test_context(0, 2, &group, nullptr));
    {
        ScratchArena s;
        mcr_queue_create(&q, s.alloc(), 4);
        for (u32 i = 0; i < tasks; i++) mcr_task_add(&q, task, user, nullptr, 0);
        std::thread other([] {
            tctx_set_current(lane_test_context(1, 2, &group, nullptr));
            mcr_run(&q);
            tctx_set_current(nullptr);
        });
        mcr_run(&q);
        other.join();
    }
    tctx_set_current(nullptr);
}

void blocks_for_good(void *) {
    for (;;) pause();
}

// A task that never returns and uses no processor: the other lane waits on
// the queue with nothing finishing and nothing running.
void task_blocks_for_good(void *) {
    configure_one_second_watchdog();
    alarm(120); // a watchdog that never fires fails the case, never the whole run
    run_on_two_lanes(blocks_for_good, nullptr, 1);
}

} // namespace

TEST(LaneWatchdog, StopsTheProgramOnAStalledWait) {
    struct Case {
        void (*fn)(void *);
        const char *name;
    };
    const Case cases[] = {
        {stall_on_barrier, "the all-lane barrier"},
        {stall_on_task_queue, "the MCR task queue"},
        {task_blocks_for_good, "the MCR task queue"},
    };
    for (const Case &c : cases) {
        std::string err;
        int status = run_in_child(c.fn, nullptr, &err);
        EXPECT_EQ(status, 128 + SIGABRT) << c.name << "\n" << err;
        // The seconds named are those waited when the watchdog looked: at
        // least the 1 s limit, more on a busy machine.
        std::string tail = std::string(" s waiting on ") + c.name + k_stall_tail;
        size_t at = err.find(tail);
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        ASSERT_NE(at, std::string::npos) << err;
        size_t head = err.rfind("lane watchdog: ", at);
        ASSERT_NE(head, std::string::npos) << err;
        int seconds = atoi(err.c_str() + head + strlen("lane watchdog: "));
        EXPECT_GE(seconds, 1) << err;
        EXPECT_LE(seconds, 10) << err;
    }
}

namespace {
// A barrier wait under a 1 s limit without the abort: the other lane comes
// only once the line for the third second is out.
void stall_until_the_third_line(void *) {
    without_crash_recording();
    setenv("JX_WATCHDOG_S", "1", 1);
    lane_watchdog_configure(10, false);
    alarm(120);
    static LaneBarrier barrier = {};
    LogSince log;
    std::thread late([&] {
        wait_until([&] { return log.has("lane watchdog: 3 s"); }, [] { usleep(20 * 1000); }, 60);
        lane_barrier_arrive(&barrier, 2);
    });
    lane_barrier_arrive(&barrier, 2);
    late.join();
}
} // namespace

// Without the abort a stall is told at every multiple of the limit, also at
// a limit shorter than the waiter's one-second slice.
TEST(LaneWatchdog, WithoutAbortAStallIsToldAtEveryMultipleOfTheLimit) {
    std::string err;
    ASSERT_EQ(run_in_child(stall_until_the_third_line, nullptr, &err), 0) << err;
    std::vector<int> seconds;
    for (size_t at = err.find("lane watchdog: "); at != std::string::npos; at = err.find("lane watchdog: ", at + 1))
        seconds.push_back(atoi(err.c_str() + at + strlen("lane watchdog: ")));
    EXPECT_EQ(seconds, (std::vector<int>{1, 2, 3})) << err;
    EXPECT_NE(err.find(std::string("3 s waiting on the all-lane barrier") + k_stall_tail), std::string::npos) << err;
}

namespace {
// Processor time of the calling thread, in ms.
double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void computes_for_a_while(void *) {
    double start = thread_cpu_ms();
    volatile u64 sink = 0;
    while (thread_cpu_ms() - start < 800)
        for (u32 i = 0; i < 100000; i++) sink = sink + i;
}

// A task that needs 0.8 s of processor on one core shared with two busy
// loops: it finishes after well over the 1 s limit, having run all along.
void slow_task_on_a_starved_core(void *) {
    configure_one_second_watchdog();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one); // threads started from here on inherit it
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (u32 i = 0; i < 2; i++)
        busy.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    run_on_two_lanes(computes_for_a_while, nullptr, 1);
    done = true;
    for (std::thread &t : busy) t.join();
}
} // namespace

// A queue whose work is slow is not stalled: the lane running the task uses
// the processor, however long the others wait for it.
TEST(LaneWatchdog, ASlowTaskOnAStarvedCoreIsNotAStall) {
    std::string err;
    EXPECT_EQ(run_in_child(slow_task_on_a_starved_core, nullptr, &err), 0) << err;
    EXPECT_EQ(err.find("lane watchdog"), std::string::npos) << err;
}

namespace {
bool file_exists(const char *path) { return access(path, F_OK) == 0; }

void wait_for_file(const char *path) {
    while (!file_exists(path)) usleep(10 * 1000);
}

void holds_until_go_telling(void *) {
    std::string started = std::string(getenv("JX_TEST_GO")) + ".task";
    FILE *f = fopen(started.c_str(), "w");
    if (f) fclose(f);
    wait_for_file(getenv("JX_TEST_GO"));
}

// One lane waits at a barrier and one on a task queue, both held until the
// test creates the go file; the test stops the process meanwhile.
void waits_while_stopped() {
    without_crash_recording();
    setenv("JX_WATCHDOG_S", "5", 1); // the waits before the stop and after the go are far shorter
    lane_watchdog_configure(10, true);
    const char *go = getenv("JX_TEST_GO");
    static LaneBarrier barrier = {};
    std::thread barrier_lane([] { lane_barrier_arrive(&barrier, 2); });
    std::thread queue([] { run_on_two_lanes(holds_until_go_telling, nullptr, 1); });
    // Both are asleep in their waits before the test is told.
    while (std::atomic_ref<u32>(barrier.waiters).load() == 0) usleep(1000);
    while (!file_exists((std::string(go) + ".task").c_str())) usleep(1000);
    usleep(50 * 1000);
    printf("waiting\n");
    fflush(stdout);
    wait_for_file(go);
    lane_barrier_arrive(&barrier, 2);
    barrier_lane.join();
    queue.join();
    printf("went on\n");
}

} // namespace

// Stopped for 20 s while lanes wait (Ctrl+Z, a debugger, a paused machine),
// then continued: the stop is no stall, and the waits end as they would have.
TEST(LaneWatchdog, AProcessStoppedWhileLanesWaitGoesOnWhenContinued) {
    TempDir dir;
    std::string go = dir.join("go");
    FreshChildOptions o;
    o.env = {{"JX_TEST_GO", go}};
    o.timeout_s = 180;
    bool stopped = false;
    o.watch = [&](int pid, const std::string &output) {
        if (stopped || output.find("waiting\n") == std::string::npos) return;
        stopped = true;
        kill(-pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        kill(-pid, SIGCONT);
        FILE *f = fopen(go.c_str(), "w");
        if (f) fclose(f);
    };
    FreshChildResult r = run_in_fresh_child(waits_while_stopped, o);
    EXPECT_TRUE(stopped) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("went on"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("lane watchdog"), std::string::npos) << r.output;
}

namespace {
void host_sleeps_between_frames(void *) {
    configure_one_second_watchdog();
    static LaneBarrier barrier = {};
    static u32 frame = 0;
    std::thread lane([] { lane_barrier_arrive_frame_start(&barrier, 2, &frame, 0); });
    usleep(1600 * 1000); // longer than the limit: the lane must not count this
    std::atomic_ref<u32>(frame).store(1);
    lane_barrier_arrive(&barrier, 2);
    lane.join();
}
} // namespace

TEST(LaneWatchdog, FrameStartWaitIsNotTimedUntilTheHostBeginsTheFrame) {
    std::string err;
    EXPECT_EQ(run_in_child(host_sleeps_between_frames, nullptr, &err), 0) << err;
    EXPECT_EQ(err.find("lane watchdog"), std::string::npos) << err;
}

namespace {
// The host holds a lane at a barrier for `hold_ms` (the limit is 1 s) while
// it waits on a device that makes progress for the first `progress_ms` of it.
struct HeldUp {
    int progress_ms;
    int hold_ms;
};

void host_waits_on_a_device(void *user) {
    const HeldUp *h = (const HeldUp *)user;
    configure_one_second_watchdog();
    static LaneBarrier barrier = {};
    std::thread lane([] { lane_barrier_arrive(&barrier, 2); });
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (ms >= h->hold_ms) break;
        if (ms < h->progress_ms) lane_watchdog_note_progress();
        usleep(100 * 1000);
    }
    lane_barrier_arrive(&barrier, 2);
    lane.join();
}
} // namespace

// A lane held up while the host waits on a device that is still working is
// not stalled; once the progress stops, the limit counts from the last of it.
TEST(LaneWatchdog, AWaitOnADeviceThatMakesProgressIsNotAStall) {
    struct Case {
        HeldUp held;
        bool taken;
    };
    // A stall is held long enough to be judged past the looks at which a
    // machine loaded with the sanitizers' builds counts the process starved.
    const Case cases[] = {{{4000, 4000}, false}, {{300, 12000}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held.progress_ms);
        std::string err;
        int status = run_in_child(host_waits_on_a_device, (void *)&c.held, &err);
        EXPECT_EQ(status, c.taken ? 128 + SIGABRT : 0) << err;
        EXPECT_EQ(err.find("lane watchdog: ") != std::string::npos, c.taken) << err;
    }
}

namespace {
// What the late one of two lanes does for 4 s (the limit is 1 s) before it
// arrives at the barrier the other waits at.
enum class Late { polls_the_outside, reads_the_outside, starved, polls_its_own_pipe };

void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Busy loops on core `cpu` for as long as they are kept.
struct BusyLoops {
    std::atomic<bool> done{false};
    std::atomic<u32> running{0};
    std::vector<std::thread> threads;
    void start(int cpu, u32 count) {
        for (u32 i = 0; i < count; i++)
            threads.emplace_back([this, cpu] {
                pin_to(cpu);
                running.fetch_add(1);
                while (!done.load(std::memory_order_relaxed)) {
                }
            });
    }
    void wait_running() const {
        while (running.load() < threads.size()) usleep(1000);
    }
    ~BusyLoops() {
        done = true;
        for (std::thread &t : threads) t.join();
    }
};

// Busy on core `cpu`, shared with busy loops, at the lowest priority there
// is: it wants the processor and gets next to none.
void runs_starved_for(int cpu, std::chrono::seconds length) {
    pin_to(cpu);
    sched_param none = {};
    sched_setscheduler(0, SCHED_IDLE, &none);
    auto until = std::chrono::steady_clock::now() + length;
    volatile u64 sink = 0;
    while (std::chrono::steady_clock::now() < until) sink = sink + 1;
}

// The late lane goes to the barrier the moment its hold ends: whatever
// else the case needs (the loops, the writer) is started and ended outside
// the lanes, so no wait of its own comes between.
void late_lane_holds_the_other(void *user) {
    const Late what = *(const Late *)user;
    configure_one_second_watchdog();
    alarm(120);
    int fds[2];
    if (pipe(fds) != 0) abort();
    if (what == Late::polls_the_outside || what == Late::reads_the_outside) os_outside_descriptor_add(fds[0]);
    const auto hold = std::chrono::seconds(4);
    int cpu = sched_getcpu();
    BusyLoops busy;
    if (what == Late::starved) busy.start(cpu, 12);
    std::thread writer;
    if (what == Late::reads_the_outside)
        writer = std::thread([&] {
            std::this_thread::sleep_for(hold);
            if (write(fds[1], "x", 1) != 1) abort();
        });
    static LaneBarrier group = {};
    run_lanes(2, &group, [&](u32 lane) {
        if (lane == 1) {
            if (what == Late::starved) {
                runs_starved_for(cpu, hold);
            } else if (what == Late::reads_the_outside) {
                char c;
                if (read(fds[0], &c, 1) != 1) abort();
            } else {
                pollfd p = {fds[0], POLLIN, 0};
                poll(&p, 1, (int)std::chrono::milliseconds(hold).count());
            }
        }
        lane_barrier_arrive(&group, 2);
    });
    if (writer.joinable()) writer.join();
}
} // namespace

// The lanes a barrier waits for are watched as threads: one asleep on the
// window system's connection, or starved of the processor, holds the
// others as long as it likes; one asleep on anything of the program's own
// for the whole limit is a stall.
TEST(LaneWatchdog, ALateLaneWaitingOnTheOutsideOrForAProcessorIsNotAStall) {
    struct Case {
        const char *what;
        Late late;
        bool stall;
    };
    const Case cases[] = {
        {"polls the window system", Late::polls_the_outside, false},
        {"reads from the window system", Late::reads_the_outside, false},
        {"starved on a shared core", Late::starved, false},
        {"polls a pipe of its own", Late::polls_its_own_pipe, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        int status = run_in_child(late_lane_holds_the_other, (void *)&c.late, &err);
        EXPECT_EQ(status, c.stall ? 128 + SIGABRT : 0) << err;
        EXPECT_EQ(err.find(std::string(" s waiting on the all-lane barrier") + k_stall_tail) != std::string::npos,
                  c.stall)
            << err;
    }
}

namespace {
// What holds the waiting lane at its barrier for 4 s (the limit is 1 s).
enum class Held {
    by_a_lane_released_but_starved, // released from the barrier before, and given no processor since
    by_a_device_starved,            // the other lane is inside the device's driver; the device's thread starves
    by_a_device_at_rest,            // the same with the device's thread asleep on the program
    by_a_device_at_rest_looked_at,  // the same, the lane waking four times a second to look at the device
};

// What a look at a device costs the waiter on a loaded machine: a few ms of
// processor a second, far from a driver's work on the calling thread.
void spend_processor(std::chrono::microseconds spent) {
    timespec start = {}, now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    auto us = [](const timespec &t) { return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000; };
    do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    while (us(now) - us(start) < spent.count());
}

// The thread id of a thread once it said it.
struct ThreadIdBox {
    std::atomic<u32> id{0};
    u32 wait() const {
        while (!id.load()) usleep(1000);
        return id.load();
    }
};

void wait_until_asleep_on_program(u32 thread) {
    while (os_thread_wait(thread) != OS_THREAD_WAITS_ON_PROGRAM) usleep(1000);
}

void a_lane_held(void *user) {
    const Held what = *(const Held *)user;
    configure_one_second_watchdog();
    alarm(120);
    const auto hold = std::chrono::seconds(4);
    int cpu = sched_getcpu();
    static LaneBarrier group = {};
    static u32 device_done = 0;
    ThreadIdBox late, device;
    BusyLoops busy;
    if (what == Held::by_a_device_starved) busy.start(cpu, 12);
    std::thread device_thread;
    if (what != Held::by_a_lane_released_but_starved) {
        device_thread = std::thread([&] {
            device.id = os_thread_id();
            if (what == Held::by_a_device_starved) runs_starved_for(cpu, hold);
            else usleep((useconds_t)std::chrono::microseconds(hold * 8).count()); // the watchdog ends it first
            std::atomic_ref<u32>(device_done).store(1);
            os_wake_address(&device_done);
        });
        lane_watchdog_device_thread_add(device.wait());
    }
    std::thread ender;
    run_lanes(2, &group, [&](u32 lane) {
        if (lane == 1) {
            late.id = os_thread_id();
            if (what == Held::by_a_lane_released_but_starved) {
                pin_to(cpu);
                sched_param none = {};
                sched_setscheduler(0, SCHED_IDLE, &none);
                lane_barrier_arrive(&group, 2); // released once it sleeps, then starved
            } else {
                bool looks = what == Held::by_a_device_at_rest_looked_at;
                lane_watchdog_device_wait(true);
                while (!std::atomic_ref<u32>(device_done).load()) {
                    os_wait_address(&device_done, 0, looks ? 250000 : 10000000);
                    if (looks) spend_processor(std::chrono::milliseconds(3));
                }
                lane_watchdog_device_wait(false);
            }
            lane_barrier_arrive(&group, 2);
            return;
        }
        if (what == Held::by_a_lane_released_but_starved) {
            wait_until_asleep_on_program(late.wait());
            busy.start(cpu, 12);
            busy.wait_running();
            ender = std::thread([&] {
                std::this_thread::sleep_for(hold);
                busy.done = true;
            });
            lane_barrier_arrive(&group, 2);
        }
        lane_barrier_arrive(&group, 2);
    });
    if (ender.joinable()) ender.join();
    if (device_thread.joinable()) device_thread.join();
    lane_watchdog_device_thread_remove(device.id.load());
}
} // namespace

// A lane released from a barrier but not yet run since, and a lane inside a
// device's driver while the device's own threads wait for the processor,
// are starved, not hung; a device at rest holds its caller only the limit,
// however often the caller looks at it.
TEST(LaneWatchdog, AStarvedLaneOrDeviceIsNoStall) {
    struct Case {
        const char *what;
        Held held;
        bool stall;
    };
    const Case cases[] = {
        {"a lane released but starved since", Held::by_a_lane_released_but_starved, false},
        {"a lane inside a starved device's driver", Held::by_a_device_starved, false},
        {"a lane inside the driver of a device at rest", Held::by_a_device_at_rest, true},
        {"a lane looking at a device at rest", Held::by_a_device_at_rest_looked_at, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        int status = run_in_child(a_lane_held, (void *)&c.held, &err);
        EXPECT_EQ(status, c.stall ? 128 + SIGABRT : 0) << err;
        EXPECT_EQ(err.find(std::string(" s waiting on the all-lane barrier") + k_stall_tail) != std::string::npos,
                  c.stall)
            << err;
    }
}

namespace {
struct WideRecord {
    std::atomic<u32> calls{0};
    std::atomic<u32> inside_flag{0};
};

void wide_callback(void *user) {
    WideRecord *r = (WideRecord *)user;
    r->calls.fetch_add(1);
    ThreadContext *ctx = tctx_current();
    if (ctx && ctx->in_wide_scope) r->inside_flag.fetch_add(1);
}

void bump_post(LaneWideScope *wide) {
    std::atomic_ref<u32>(wide->post).fetch_add(1);
    os_wake_address(&wide->post);
}
} // namespace

// The opening side is not part of the runtime; the test plays it: two
// application lanes publish the callback, run it themselves and meet the
// two pool threads at the wide barrier.
TEST(LaneWide, PoolThreadsRunPublishedCallbackAndStop) {
    constexpr u32 lanes = 2, threads = 4;
    LaneWideScope wide = {};
    WideRecord record;
    std::vector<std::thread> pool;
    std::atomic<u32> returned{0};
    for (u32 slot = lanes; slot < threads; slot++) {
        ThreadContext *ctx = lane_test_context(slot, threads, &wide.barrier, &wide);
        pool.emplace_back([&, ctx] {
            tctx_set_current(ctx);
            lane_wide_worker_loop();
            tctx_set_current(nullptr);
            returned.fetch_add(1);
        });
    }
    // The first post must come after they have read the post word.
    while (std::atomic_ref<u32>(wide.post_waiters).load() != threads - lanes) usleep(1000);
    for (u32 round = 1; round <= 3; round++) {
        wide.callback = wide_callback;
        wide.user = &record;
        bump_post(&wide);
        std::thread other([&] {
            wide_callback(&record);
            lane_barrier_arrive(&wide.barrier, threads);
        });
        wide_callback(&record);
        lane_barrier_arrive(&wide.barrier, threads);
        other.join();
        EXPECT_EQ(record.calls.load(), round * threads);
        EXPECT_EQ(record.inside_flag.load(), round * (threads - lanes)); // pool threads flag their scope
    }
    EXPECT_EQ(returned.load(), 0u);
    std::atomic_ref<u32>(wide.stop).store(1);
    bump_post(&wide);
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(returned.load(), threads - lanes);
    EXPECT_EQ(record.calls.load(), 3 * threads); // stopping runs nothing
}

TEST(LaneWide, HostRewindsPoolArenasOnly) {
    LaneBarrier group = {};
    LaneWideScope wide = {};
    ThreadContext *pool[2];
    for (u32 slot = 2; slot < 4; slot++) {
        pool[slot - 2] = lane_test_context(slot, 4, &wide.barrier, &wide);
        std::thread([&, slot] { tctx_set_current(pool[slot - 2]); }).join(); // enters the slot table
        for (Arena *a : pool[slot - 2]->temp) arena_alloc(a, 1000, 16, 0);
    }
    ThreadContext *lane1 = lane_test_context(1, 2, &group, &wide);
    arena_alloc(lane1->temp[0], 1000, 16, 0);
    u64 lane1_used = arena_position(lane1->temp[0]);

    ThreadContext *host = lane_test_context(0, 2, &group, &wide);
    host->slot_end = 4;
    std::thread([&] {
        tctx_set_current(host);
        lane_wide_reset_temp_arenas();
        tctx_set_current(nullptr);
    }).join();
    for (ThreadContext *ctx : pool) {
        for (Arena *a : ctx->temp) {
            EXPECT_EQ(arena_position(a), 0u);
            EXPECT_EQ(a->registered, 1u);
        }
    }
    EXPECT_EQ(arena_position(lane1->temp[0]), lane1_used); // application lanes rewind their own
    arena_reset(lane1->temp[0]);
}

namespace {
void reset_from_lane_one(void *) {
    without_crash_recording();
    static LaneBarrier group = {};
    tctx_set_current(lane_test_context(1, 2, &group, nullptr));
    lane_wide_reset_temp_arenas();
}
} // namespace

TEST(LaneWide, ResetOutsideSlotZeroIsFatal) {
    std::string err;
    EXPECT_EQ(run_in_child(reset_from_lane_one, nullptr, &err), 128 + SIGTRAP) << err;
    const char *line = "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope";
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

// ---- the watched loop ----

namespace {
constexpr const char *k_loop_tail = " -- it finished nothing, used no processor and waited on no device at work";

constexpr const char *k_spin_tail = " -- it took the processor all along and finished nothing";
constexpr const char *k_woke_tail = " -- it woke now and then, slept again and finished nothing";

enum class LoopDoes {
    holds,
    spins,
    spins_beside_busy_loops,
    polls,
    polls_beside_busy_loops,
    waits_long,
    computes,
    steps,
    self_timed,
    waits_for_a_working_lane,
    inside_a_starved_device,
    inside_a_device_at_rest,
    inside_a_device_at_rest_whose_put_thread_looks
};

// A device thread that waits on the device itself (a put thread waiting on
// a frame's fence), looking at it every 50 ms at a millisecond's cost, as
// on a loaded machine, until `done`.
void looks_at_the_device(const u32 *done) {
    lane_watchdog_device_wait(true);
    while (!std::atomic_ref<const u32>(*done).load()) {
        u64 until = os_thread_self_cpu_ns() + 1000000;
        while (os_thread_self_cpu_ns() < until) {
        }
        usleep(50 * 1000);
    }
    lane_watchdog_device_wait(false);
}

// As lane 0 inside a device's driver, asleep until the device's one thread
// has spent `hold` starved (or asleep itself); with `looker`, a second
// device thread looks at the device meanwhile.
void inside_a_device(bool starved, std::chrono::seconds hold, bool looker = false) {
    static LaneBarrier group = {};
    static u32 device_done = 0;
    int cpu = sched_getcpu();
    BusyLoops busy;
    if (starved) busy.start(cpu, 12);
    std::atomic<u32> id{0};
    std::thread device([&] {
        id = os_thread_id();
        if (starved) runs_starved_for(cpu, hold);
        else usleep((useconds_t)std::chrono::microseconds(hold).count());
        std::atomic_ref<u32>(device_done).store(1);
        os_wake_address(&device_done);
    });
    while (!id.load()) usleep(1000);
    lane_watchdog_device_thread_add(id.load());
    std::atomic<u32> looker_id{0};
    std::thread looking;
    if (looker) {
        looking = std::thread([&] {
            looker_id = os_thread_id();
            lane_watchdog_device_thread_add(looker_id.load());
            looks_at_the_device(&device_done);
        });
    }
    tctx_set_current(lane_test_context(0, 1, &group, nullptr));
    lane_watchdog_device_wait(true);
    while (!std::atomic_ref<u32>(device_done).load()) os_wait_address(&device_done, 0, 10000000);
    device.join(); // a starved thread takes its time to end too
    if (looking.joinable()) looking.join();
    lane_watchdog_device_wait(false);
    tctx_set_current(nullptr);
    lane_watchdog_device_thread_remove(id.load());
}

// A loop on the calling thread watched under a 1 s limit: a few quick steps,
// then what the case names for 4 s of wall-clock time.
void watched_loop(void *user) {
    LoopDoes does = *(const LoopDoes *)user;
    configure_one_second_watchdog();
    alarm(120); // a watchdog that never fires fails the case, never the whole run
    lane_watchdog_loop_start("the test's loop");
    for (int i = 0; i < 3; i++) {
        lane_watchdog_loop_step();
        usleep(10 * 1000);
    }
    lane_watchdog_loop_step();
    auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Two busy loops share the loop's core (its watcher runs anywhere).
    BusyLoops busy;
    if (does == LoopDoes::spins_beside_busy_loops || does == LoopDoes::polls_beside_busy_loops) {
        int cpu = sched_getcpu();
        busy.start(cpu, 2);
        busy.wait_running();
        pin_to(cpu);
    }
    switch (does) {
    case LoopDoes::holds:
        for (;;) pause();
    case LoopDoes::spins:
    case LoopDoes::spins_beside_busy_loops: {
        volatile u64 sink = 0;
        for (;;)
            for (u32 i = 0; i < 100000; i++) sink = sink + i;
    }
    case LoopDoes::polls:
    case LoopDoes::polls_beside_busy_loops:
        // Wakes ten times a second on nothing and sleeps again.
        for (;;) poll(nullptr, 0, 100);
    case LoopDoes::waits_long:
        // One wait said beforehand, as a paced loop says it.
        lane_watchdog_loop_waits(os_now_ns() + 4000000000ull);
        usleep(4000 * 1000);
        break;
    case LoopDoes::computes: {
        // A step may take the processor for up to three limits.
        volatile u64 sink = 0;
        while (elapsed_ms() < 2000)
            for (u32 i = 0; i < 100000; i++) sink = sink + i;
        break;
    }
    case LoopDoes::steps:
        while (elapsed_ms() < 4000) {
            lane_watchdog_loop_step();
            usleep(50 * 1000);
        }
        break;
    case LoopDoes::self_timed:
        // A wait of its own that looks now and then (a put wait whose device works).
        while (elapsed_ms() < 4000) {
            lane_watchdog_self_timed(true);
            usleep(100 * 1000);
        }
        lane_watchdog_self_timed(false);
        break;
    case LoopDoes::waits_for_a_working_lane: {
        // As lane 0 at a barrier, while the other lane works out the frame.
        static LaneBarrier group = {};
        tctx_set_current(lane_test_context(0, 2, &group, nullptr));
        std::thread other([&] {
            tctx_set_current(lane_test_context(1, 2, &group, nullptr));
            volatile u64 sink = 0;
            while (elapsed_ms() < 4000)
                for (u32 i = 0; i < 100000; i++) sink = sink + i;
            lane_barrier_arrive(&group, 2);
            tctx_set_current(nullptr);
        });
        lane_barrier_arrive(&group, 2);
        other.join();
        tctx_set_current(nullptr);
        break;
    }
    case LoopDoes::inside_a_starved_device: inside_a_device(true, std::chrono::seconds(4)); break;
    // Long enough for the watcher's first looks to mark the threads on a
    // loaded machine; the watchdog ends it well before.
    case LoopDoes::inside_a_device_at_rest: inside_a_device(false, std::chrono::seconds(30)); break;
    case LoopDoes::inside_a_device_at_rest_whose_put_thread_looks:
        inside_a_device(false, std::chrono::seconds(30), true);
        break;
    }
    lane_watchdog_loop_stop();
}
} // namespace

// No lane waits for the loop: its own watcher ends a loop that holds,
// spins or polls in itself, on an idle core or beside busy loops, and only
// such a loop, through the crash path with the report line saying what it
// did.
TEST(LaneWatchdog, AWatchedLoopThatHoldsOrSpinsIsEndedAndOnlyThat) {
    struct Case {
        LoopDoes does;
        const char *name;
        const char *tail; // of the report line; null: not ended
    };
    const Case cases[] = {
        {LoopDoes::holds, "holds", k_loop_tail},
        {LoopDoes::spins, "spins", k_spin_tail},
        {LoopDoes::spins_beside_busy_loops, "spins beside busy loops", k_spin_tail},
        {LoopDoes::polls, "polls", k_woke_tail},
        {LoopDoes::polls_beside_busy_loops, "polls beside busy loops", k_woke_tail},
        {LoopDoes::waits_long, "waits as it said", nullptr},
        {LoopDoes::computes, "computes twice the limit", nullptr},
        {LoopDoes::steps, "steps", nullptr},
        {LoopDoes::self_timed, "waits timing itself", nullptr},
        {LoopDoes::waits_for_a_working_lane, "waits at a barrier for a lane at work", nullptr},
        {LoopDoes::inside_a_starved_device, "waits inside a starved device's driver", nullptr},
        {LoopDoes::inside_a_device_at_rest, "waits inside the driver of a device at rest", k_loop_tail},
        {LoopDoes::inside_a_device_at_rest_whose_put_thread_looks,
         "waits inside the driver of a device at rest that its put thread waits on too", k_loop_tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        int status = run_in_child(watched_loop, (void *)&c.does, &err);
        EXPECT_EQ(status, c.tail ? 128 + SIGABRT : 0) << err;
        if (c.tail) {
            EXPECT_NE(err.find(std::string(" s waiting on the test's loop") + c.tail), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("lane watchdog"), std::string::npos) << err;
        }
    }
}

// A stall clock costs a wait nothing in its first second however often the
// wait looks (a loaded machine's slow frame), and once a second after that
// it reads the few files one look at its thread needs.
TEST(LaneWatchdog, AStallClockReadsNothingInItsFirstSecondAndOneLookASecondAfter) {
    lane_watchdog_configure(10, false);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::atomic<u32> thread{0};
    std::thread blocked([&] {
        thread = os_thread_id();
        char byte;
        if (read(ends[0], &byte, 1) != 1) ADD_FAILURE();
    });
    while (!thread.load()) usleep(1000);
    LaneStallClock clock;
    lane_stall_clock_start(&clock, thread.load());
    auto started = std::chrono::steady_clock::now();
    auto since_start = [&] { return std::chrono::steady_clock::now() - started; };
    u64 before = os_thread_watch_files_read();
    while (since_start() < std::chrono::milliseconds(500)) {
        lane_stall_clock_look(&clock, false, "the test's wait");
        usleep(20 * 1000);
    }
    EXPECT_EQ(os_thread_watch_files_read(), before);
    // The stall going on past a second is the case itself.
    while (since_start() < std::chrono::milliseconds(1200)) usleep(20 * 1000);
    before = os_thread_watch_files_read();
    lane_stall_clock_look(&clock, false, "the test's wait");
    u64 one_look = os_thread_watch_files_read() - before;
    EXPECT_GE(one_look, 1u);
    EXPECT_LE(one_look, 3u); // its run queue, its state, its system call
    for (int i = 0; i < 10; i++) lane_stall_clock_look(&clock, false, "the test's wait");
    EXPECT_EQ(os_thread_watch_files_read() - before, one_look);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    blocked.join();
    close(ends[0]);
    close(ends[1]);
    lane_watchdog_configure(600, false);
}
