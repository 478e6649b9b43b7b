// Lanes: the plan of how many threads run and how many of them are lanes
// (threads that run the application together, in lockstep), the barriers
// lanes meet at, the lane watchdog that turns a hung barrier into a crash
// record, and the pool threads' wide-scope loop. Every wait spins about
// 2 us, then sleeps on a 32-bit word in 1 s slices; no mutex is involved.
#pragma once
#include "lib/thread_context.h"

struct CpuTopology;

// ---- lane plan ----

enum LanePlanSource : u32 {
    LANE_SOURCE_AUTO = 0,
    LANE_SOURCE_CONFIG = 1,       // JxAppConfig.lanes
    LANE_SOURCE_ENVIRONMENT = 2,  // JX_LANES
    LANE_SOURCE_COMMAND_LINE = 3, // --lanes
};

struct LanePlan {
    u32 threads;                   // main thread included, 1 .. 64
    u32 lanes;                     // 1 .. threads; the rest are pool threads
    u32 source;                    // LanePlanSource
    u32 requested;                 // before clamping; 0 = automatic
    u32 placement;                 // 1: threads are pinned
    u32 processor[JX_MAX_LANES];   // per slot, an index into the topology's logical array
};

// "auto" gives 0; otherwise 1 to 9 decimal digits and not 0. False for
// anything else, null or empty.
bool lane_count_parse(const char *text, u32 *out);
// The whole decision: "--lanes" text (null when absent), then JX_LANES, then
// the configured count, then automatic; JX_LANE_PLACEMENT switches pinning.
// Bad sources are skipped with a WARN line; a plan always results.
LanePlan lane_plan_resolve(const char *command_line, u32 configured);
// The arithmetic of a plan for `requested` lanes (0 = automatic) on `t`,
// never more than `thread_limit` threads. Placement is left off.
LanePlan *lane_plan_compute(LanePlan *out, const CpuTopology *t, u32 requested, u32 source, u32 thread_limit);
// The one INFO summary line.
void lane_plan_log(const LanePlan *plan, const CpuTopology *t);
// Pins the calling thread to the plan's processors when placement is on.
void lane_plan_apply(const LanePlan *plan, u32 slot);

// ---- barriers ----

// Three counters, each on its own cache line. Zero is a ready barrier.
struct alignas(64) LaneBarrier {
    u32 arrive;
    alignas(64) u32 generation;
    alignas(64) u32 waiters;
};

// Returns once `lane_count` threads have arrived.
void lane_barrier_arrive(LaneBarrier *b, u32 lane_count);
// The same barrier for lanes waiting for the host's next frame: the
// watchdog starts timing only once *frame_counter differs from frame_seen.
void lane_barrier_arrive_frame_start(LaneBarrier *b, u32 lane_count, u32 *frame_counter, u32 frame_seen);
// Lets every thread waiting on the barrier go, whoever has arrived: for
// shutdown only, when the threads have been told to leave their loops.
void lane_barrier_release_all(LaneBarrier *b);
// lane_barrier_arrive on the calling thread's group.
void lane_sync();
// The calling lane's share of `item_count`: start in the low 32 bits, end
// (exclusive) in the high 32 bits; the first count % lanes lanes take one
// extra item.
u64 lane_range(u32 lane, u32 lane_count, u32 item_count);
inline u32 lane_range_start(u64 range) { return (u32)range; }
inline u32 lane_range_end(u64 range) { return (u32)(range >> 32); }
// Waits while *word == seen. `waiters` counts sleepers so the waker can skip
// the system call. With a frame counter, the watchdog times the wait only
// from the moment the counter leaves frame_seen.
void lane_barrier_wait(u32 *word, u32 seen, u32 *waiters, const char *name, u32 *frame_counter, u32 frame_seen);
// Asked at every look of a timed wait whether the threads the waiter depends
// on worked since the previous look without changing the word (a long task
// of a queue); true counts as progress, so the stall is timed from there.
// The first look has nothing to compare with and answers true.
struct LaneWaitProbe {
    bool (*worked)(void *user);
    void *user;
};
// lane_barrier_wait, timed from the start, with a probe of the holders' work.
void lane_barrier_wait_probed(u32 *word, u32 seen, u32 *waiters, const char *name, const LaneWaitProbe *probe);

// ---- watchdog ----

// Sets the limit (0 = off) and whether a stall stops the program, then lets
// JX_WATCHDOG_S ("off", or seconds) override the limit.
void lane_watchdog_configure(u32 seconds, bool abort_on_stall);
// Only a hang is reported: a timed wait's clock starts again whenever the
// waiter finds it overslept its one-second slice by far (the process was
// stopped, or got no processor), whenever a device it depends on made
// progress (lane_watchdog_note_progress), whenever its probe says the
// threads it waits on worked, and whenever the lanes it waits for (those
// not asleep in a lane wait themselves; one released from its wait but not
// run since is not asleep) ran, waited to run, slept on the window system
// or timed a wait of their own. A lane inside a device wait counts by the
// device: its threads' work, or the waiter starved of the processor. A
// stall is reported only when no thread of the process was starved
// meanwhile (LaneStarveMark), and the process then ends within 3 s of the
// line whatever the machine does.
//
// Reports a wait of `seconds` on `name`; true when another report was
// already running. Stops the program when the abort flag is set.
bool lane_watchdog_report(const char *name, u64 seconds);
// The current limit in seconds (0 = off).
u32 lane_watchdog_limit();
// How long a timed wait sleeps between its looks: a second, or half the
// limit where that is shorter, so that a stall is marked before it is due
// and its lines come at the limit's multiples.
u64 lane_watchdog_look_ns();
// Called by a thread waiting on a device that is still at work (a software
// GPU drawing a long frame): lanes held up meanwhile count their stall from
// the latest call, so only a wait that saw no progress for the whole limit
// is reported.
void lane_watchdog_note_progress();
// Said by a thread (a lane, the put thread) while it waits on a device or
// calls into its driver, which can block on the device's own threads (and
// once more, false, when that ends; the two nest): whoever is held up by it
// judges that wait by the device's progress, not by the waiting thread's
// own looks at the device, and a device thread is not counted as the
// device's worker meanwhile.
void lane_watchdog_device_wait(bool inside);
// A thread of the program's own that does a device's work (a software GPU's
// rasterisers and queue, the thread putting its frames into the window),
// added when the device opens or the thread starts and removed before it
// ends. A lane waiting on the device holds the others as long as these work,
// wait to run or wait on the outside, and as long as the waiter itself takes
// a share of the processor (a twentieth), spends half the time waiting for
// one, or waits on the outside: not for the wake-ups it makes to look at the
// device.
void lane_watchdog_device_thread_add(u32 thread);
void lane_watchdog_device_thread_remove(u32 thread);

// ---- stall clocks ----

// What the threads a wait depends on did since the previous look: used the
// processor, waited for one (a starved machine: half the time or more in
// the run queue, or runnable and not run at all since the previous look; a
// thread that sleeps most of the time and wakes only to sleep again is not
// starved, whatever the load), or slept on a peer outside the program
// (os_outside_descriptor_add). The run queue is read at the first look (a
// wait that has lasted a slice) and, like the outside, at a look where the
// processor time stood still; never at idle.
struct LaneWorkMark {
    u64 ran_ns;    // their processor time at the latest look
    u64 queued_ns; // their time waiting to run, when last read
    u64 at_ns;     // when the processor time was read, where the rule needs it
    b32 ran_marked;
    b32 queued_marked;
    u64 look_ran_ns;  // their processor time at the previous look, exactly
    u64 queued_at_ns; // when queued_ns was read
};
// Whether `threads` worked by that rule since the mark, which it moves; the
// first look has nothing to compare with and answers true.
bool lane_threads_worked(const u32 *threads, u32 count, LaneWorkMark *m);

// A stall that has lasted half the limit marks the run queue of every
// thread of the process (one file each, once); one that reaches the limit
// is reported only when none of them spent half that time waiting for a
// processor. Otherwise the machine starved the program (a thread the
// stalled one waits on, holding a lock, got no processor) and the stall is
// timed again.
constexpr u32 LANE_STARVE_THREADS_MAX = 128;
struct LaneStarveMark {
    u64 at_ns; // 0 = not marked
    u32 count;
    u32 threads[LANE_STARVE_THREADS_MAX];
    u64 queued_ns[LANE_STARVE_THREADS_MAX];
};
enum LaneStall : u32 {
    LANE_STALL_GOES_ON = 0, // not due yet
    LANE_STALL_STARVED = 1, // due, but the process was starved: time it again
    LANE_STALL_HUNG = 2,    // due: report it
};
// One look of a stall that has lasted `stalled_ns` and is reported once it
// lasts `due_ns`.
LaneStall lane_stall_judge(LaneStarveMark *m, u64 stalled_ns, u64 due_ns, u64 now);

// The same rule for a wait that is looked at now and then by other means
// than lane_barrier_wait (a wait for the put thread, the host's frame loop
// seen from outside): a look 2 s or more after the previous one, progress
// of its own (a step taken, a job done: a finished turn), a device's
// progress (lane_watchdog_note_progress), or `thread` working by
// LaneWorkMark's rule (1 ms of processor, starved, or asleep on the
// outside) starts the clock again; a clock that runs for the whole limit is
// reported with lane_watchdog_report_stall, or as a thread that woke and
// slept when it used a little processor meanwhile. `thread`'s own
// processor time counts only within three limits of the latest finished
// turn: past that, a thread that spins or wakes and sleeps again is a hang,
// reported as what it did. A wait may look as often as it likes: `thread`
// is looked at only once the stall has lasted a second, and then once a
// second.
struct LaneStallClock {
    u64 since_ns;     // the stall's start: the latest progress
    u64 last_look_ns;
    u64 turn_ns;      // the latest finished turn (or the clock's start)
    LaneWorkMark work;
    LaneWorkMark waiter_work; // of `thread` as the waiter on a device, while it is one
    LaneWorkMark device_work; // of the device `thread` waits on, while it does
    LaneWorkMark spin;        // of `thread`, at each look near or past the turn's credit
    LaneStarveMark starve;
    u64 thread_look_ns; // the latest look at `thread`; 0 = none
    u32 thread;       // system id of the thread that works for the wait; 0 = none
    u64 reports;
    u64 spin_reports;
};
void lane_stall_clock_start(LaneStallClock *c, u32 thread);
// One look; `progressed`: the waited-for made progress of its own since the
// previous look.
void lane_stall_clock_look(LaneStallClock *c, bool progressed, const char *name);
// The report of a stall that is not a barrier's: `name` made no progress
// for `seconds`. Stops the program when the abort flag is set, as
// lane_watchdog_report does.
bool lane_watchdog_report_stall(const char *name, u64 seconds);

// ---- the watched loop ----

// No lane waits for the host's frame loop between frames, so a thread of
// the watchdog's own looks at it once a second with a stall clock. A step
// counts as progress, and so does a wait the loop said it would make
// (events, pacing) until a slice past its end; only a loop that neither
// steps, nor uses the processor, nor waits on a device that works, for
// the whole limit, is a hang. Its own processor time counts only while a
// step has lasted less than three limits: past that, a loop that spins or
// wakes and sleeps again, outside a device wait or the outside and not
// starved, is a hang too (the stall clock's rule). Idle, the loop only
// stores two words a step.
//
// On the loop's own thread; nothing is started while the limit is 0.
void lane_watchdog_loop_start(const char *name);
// At the start of each step of the loop.
void lane_watchdog_loop_step();
// The loop waits until `until_ns` (os_now_ns) for events or its pace.
void lane_watchdog_loop_waits(u64 until_ns);
// Stops and joins the watching thread.
void lane_watchdog_loop_stop();
// A wait that keeps a stall clock of its own (the loop thread's wait for the
// put thread) says so at each of its looks, and once more (false) when it
// ends: the loop's watcher and lanes waiting for the thread leave that time
// to it, so the report names what was waited for, but only while its looks
// go on (a thread stopped inside it is theirs again).
void lane_watchdog_self_timed(bool inside);

// ---- wide scopes ----

// Shared by every context through its `shared` pointer. Pool threads
// (slots at or beyond the lane count) wait for the post word to change,
// run the callback and meet at `barrier` with lane count = thread count.
struct LaneWideScope {
    LaneBarrier barrier;
    alignas(64) u32 post;
    u32 post_waiters;
    void (*callback)(void *user);
    void *user;
    u32 stop;
};

// Body of a pool thread; returns when the stop flag is seen.
void lane_wide_worker_loop();
// Slot 0, outside a wide scope: rewinds the pool slots' temp arenas.
void lane_wide_reset_temp_arenas();
