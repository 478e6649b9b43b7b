#include "lib/lanes.h"

#include <atomic>

#include "lib/crash_report.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"
#include "os/os_sync.h"
#include "os/os_thread_watch.h"

// Shared words stay plain u32 fields (the OS waits on their address); every
// access from more than one thread goes through these.
static u32 word_load(u32 *p) { return std::atomic_ref<u32>(*p).load(); }
static void word_store(u32 *p, u32 v) { std::atomic_ref<u32>(*p).store(v); }
static u32 word_add(u32 *p, u32 v) { return std::atomic_ref<u32>(*p).fetch_add(v) + v; }
static u32 word_sub(u32 *p, u32 v) { return std::atomic_ref<u32>(*p).fetch_sub(v) - v; }

enum : u64 { LANE_SPIN_NS = 2000, LANE_SLEEP_SLICE_US = 1000000, NS_PER_S = 1000000000ull };
// A look that comes this long after the previous one (a one-second slice)
// means the waiter itself did not run meanwhile: the process was stopped
// (SIGSTOP, Ctrl+Z, a debugger, a paused machine) or starved of processors.
// Nothing could make progress then, so that time is no stall.
enum : u64 { LANE_OVERSLEPT_NS = 2 * NS_PER_S };

static struct {
    std::atomic<u32> limit_s{600};
    std::atomic<u32> abort_on_stall{0};
    std::atomic<u32> busy{0};
    std::atomic<u64> last_report_ns{0};
    std::atomic<u64> progress_ns{0}; // the latest progress of a device some thread waits on; 0 = none
} g_watchdog;

// Per listed slot, what the watchdog of another lane needs to know of it:
// whether its thread sleeps in a lane wait (then it is not the one late),
// and when a wait of its own that times itself last looked.
struct alignas(64) LaneSlotWatch {
    std::atomic<u32 *> asleep_on{nullptr};
    std::atomic<u32> asleep_seen{0}; // the value its wait waits to change
    std::atomic<u64> self_timed_ns{0};
    std::atomic<u32> on_device{0}; // depth of device waits: the device's progress speaks for it
};
static LaneSlotWatch g_slot_watch[JX_MAX_LANES];

// 0 marks a free entry; readers scan without a lock, writers claim an
// entry with a compare-and-swap.
static constexpr u32 LANE_DEVICE_THREADS_MAX = 256;
static std::atomic<u32> g_device_threads[LANE_DEVICE_THREADS_MAX];
// The threads inside a device wait now, lanes or not (the put thread
// waiting on a frame's fence), kept the same way. A device thread listed
// here is the device's waiter for that time, not its worker.
static constexpr u32 LANE_DEVICE_WAITERS_MAX = 64;
static std::atomic<u32> g_device_waiters[LANE_DEVICE_WAITERS_MAX];
static thread_local u32 t_device_wait_depth;
static thread_local u32 t_thread_id;

static u32 lane__own_thread_id() {
    if (!t_thread_id) t_thread_id = os_thread_id();
    return t_thread_id;
}

static void lane__id_add(std::atomic<u32> *entries, u32 capacity, u32 thread) {
    for (u32 i = 0; i < capacity; i++) {
        u32 free_mark = 0;
        if (entries[i].compare_exchange_strong(free_mark, thread)) return;
    }
    LOG_WARN("lib", "lane watchdog: more than % device threads; thread % goes unwatched", capacity, thread);
}

static void lane__id_remove(std::atomic<u32> *entries, u32 capacity, u32 thread) {
    for (u32 i = 0; i < capacity; i++) {
        u32 expected = thread;
        if (entries[i].compare_exchange_strong(expected, 0)) return;
    }
}

static bool lane__id_listed(const std::atomic<u32> *entries, u32 capacity, u32 thread) {
    for (u32 i = 0; i < capacity; i++)
        if (entries[i].load(std::memory_order_relaxed) == thread) return true;
    return false;
}

// ---- lane plan ----

bool lane_count_parse(const char *text, u32 *out) {
    if (!text || !text[0]) return false;
    if (strcmp(text, "auto") == 0) {
        *out = 0;
        return true;
    }
    u32 value = 0, digits = 0;
    for (; text[digits]; digits++) {
        char c = text[digits];
        if (c < '0' || c > '9' || digits == 9) return false;
        value = value * 10 + (u32)(c - '0');
    }
    if (value == 0) return false;
    *out = value;
    return true;
}

static const char *lane__source_name(u32 source) {
    switch (source) {
    case LANE_SOURCE_COMMAND_LINE: return "--lanes";
    case LANE_SOURCE_ENVIRONMENT: return "JX_LANES";
    case LANE_SOURCE_CONFIG: return "JxAppConfig.lanes";
    default: return "auto";
    }
}

// JX_LANE_PLACEMENT: "on" or "off"; anything else keeps it off.
static u32 lane__placement_from_env() {
    char text[32];
    if (!os_env_get("JX_LANE_PLACEMENT", text, sizeof text)) return 0;
    if (strcmp(text, "on") == 0) return 1;
    if (strcmp(text, "off") != 0)
        LOG_WARN("lib", "JX_LANE_PLACEMENT=\"%\" is neither \"on\" nor \"off\"; keeping off", (const char *)text);
    return 0;
}

LanePlan lane_plan_resolve(const char *command_line, u32 configured) {
    const CpuTopology *topology = os_cpu_topology_get();
    u32 limit = os_cpu_quota();

    u32 from_command_line = 0, from_env = 0;
    bool command_line_ok = false, env_ok = false;
    if (command_line) {
        command_line_ok = lane_count_parse(command_line, &from_command_line);
        if (!command_line_ok)
            LOG_WARN("lib", "--lanes \"%\" is neither a positive count nor \"auto\"; ignoring it", command_line);
    }
    char env[32];
    if (os_env_get("JX_LANES", env, sizeof env)) {
        env_ok = lane_count_parse(env, &from_env);
        if (!env_ok)
            LOG_WARN("lib", "JX_LANES=\"%\" is neither a positive count nor \"auto\"; ignoring it", (const char *)env);
    }
    u32 placement = lane__placement_from_env();

    u32 source = LANE_SOURCE_AUTO, requested = 0;
    if (command_line_ok) {
        source = LANE_SOURCE_COMMAND_LINE;
        requested = from_command_line;
    } else if (env_ok) {
        source = LANE_SOURCE_ENVIRONMENT;
        requested = from_env;
    } else if (configured) {
        source = LANE_SOURCE_CONFIG;
        requested = configured;
    }

    LanePlan plan;
    lane_plan_compute(&plan, topology, requested, source, limit);
    plan.placement = placement;
    if (source == LANE_SOURCE_AUTO && plan.lanes > limit) plan.lanes = max_u32(limit, 1);
    return plan;
}

// Lanes go to the first thread of each core before any SMT sibling.
static void lane__fill_processors(LanePlan *plan, const CpuTopology *t) {
    u32 n = 0;
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < t->logical_count && n < JX_MAX_LANES; i++) {
            bool sibling = t->logical[i].index_in_core != 0;
            if (sibling == (pass == 1)) plan->processor[n++] = i;
        }
    }
    if (n == 0) return;
    for (u32 j = n; j < plan->threads; j++) plan->processor[j] = plan->processor[j % n];
}

LanePlan *lane_plan_compute(LanePlan *out, const CpuTopology *t, u32 requested, u32 source, u32 thread_limit) {
    *out = {};
    out->source = source;
    out->requested = requested;
    u32 logical = max_u32(t->logical_count, 1);
    u32 usable = t->quota && t->quota < logical ? t->quota : logical;
    u32 cap = min_u32(thread_limit, JX_MAX_LANES);
    if (cap == 0) cap = 1;
    if (requested > cap) {
        LOG_WARN("lib", "% lanes requested, running % (%)", requested, cap,
                 cap == JX_MAX_LANES ? "JX_MAX_LANES" : "the most this platform can start");
        requested = cap;
    }
    out->threads = min_u32(cap, max_u32(requested, usable));
    u32 lanes = requested;
    if (lanes == 0) lanes = t->classes_known ? t->cores_per_class[0] : t->core_count;
    if (lanes == 0 || lanes > out->threads) lanes = out->threads;
    out->lanes = lanes;
    lane__fill_processors(out, t);
    return out;
}

void lane_plan_log(const LanePlan *plan, const CpuTopology *t) {
    char line[256];
    StringBuilder sb;
    sb_init(&sb, line, sizeof line);
    sb_format(&sb, "lanes: % (%) of % threads", plan->lanes, lane__source_name(plan->source), plan->threads);
    u32 per_class[CPU_MAX_CLASSES] = {}, smt = 0;
    for (u32 s = 0; s < plan->lanes && t->logical_count; s++) {
        u32 index = plan->processor[s];
        if (index >= t->logical_count) continue;
        const CpuLogical &l = t->logical[index];
        if (l.index_in_core) smt++;
        else per_class[l.class_rank]++;
    }
    for (u32 rank = 0; rank < CPU_MAX_CLASSES; rank++)
        if (per_class[rank]) sb_format(&sb, ", % on class-% cores", per_class[rank], rank);
    if (smt) sb_format(&sb, ", % on SMT siblings", smt);
    sb_format(&sb, ", placement %", plan->placement ? "on" : "off");
    LOG_INFO("lib", "%", (const char *)line);
}

void lane_plan_apply(const LanePlan *plan, u32 slot) {
    if (!plan->placement || slot >= plan->threads) return;
    // Any processor of the plan will do; each thread's own one is preferred.
    u32 distinct[JX_MAX_LANES], n = 0;
    for (u32 i = 0; i < plan->threads; i++) {
        u32 p = plan->processor[i], j = 0;
        while (j < n && distinct[j] != p) j++;
        if (j == n) distinct[n++] = p;
    }
    if (!os_thread_set_affinity(distinct, n, plan->processor[slot]))
        LOG_WARN("lib", "lane %: the OS refused part of its placement", slot);
}

// ---- barriers ----

static void lane__arrive(LaneBarrier *b, u32 lane_count, const char *name, u32 *frame_counter, u32 frame_seen) {
    JX_ASSERT(lane_count > 0);
    u32 generation = word_load(&b->generation);
    if (word_add(&b->arrive, 1) == lane_count) {
        word_store(&b->arrive, 0);
        // Sequentially consistent exchange and load: a waiter either sees the
        // new generation or is seen here (no fence needed, and the race
        // checker cannot follow one).
        std::atomic_ref<u32>(b->generation).exchange(generation + 1);
        if (word_load(&b->waiters)) os_wake_address(&b->generation);
        return;
    }
    lane_barrier_wait(&b->generation, generation, &b->waiters, name, frame_counter, frame_seen);
}

void lane_barrier_arrive(LaneBarrier *b, u32 lane_count) {
    lane__arrive(b, lane_count, "the all-lane barrier", nullptr, 0);
}

void lane_barrier_arrive_frame_start(LaneBarrier *b, u32 lane_count, u32 *frame_counter, u32 frame_seen) {
    lane__arrive(b, lane_count, "the frame-start barrier after the host began the frame", frame_counter, frame_seen);
}

void lane_barrier_release_all(LaneBarrier *b) {
    word_store(&b->arrive, 0);
    std::atomic_ref<u32>(b->generation).fetch_add(1);
    os_wake_address(&b->generation);
}

void lane_sync() {
    ThreadContext *ctx = tctx_current();
    JX_ASSERT(ctx && ctx->group);
    lane_barrier_arrive(ctx->group, ctx->lane_count);
}

u64 lane_range(u32 lane, u32 lane_count, u32 item_count) {
    JX_ASSERT(lane_count > 0);
    u32 base = item_count / lane_count, rest = item_count % lane_count;
    u32 start = lane * base + min_u32(lane, rest);
    u32 end = start + base + (lane < rest ? 1 : 0);
    return (u64)start | ((u64)end << 32);
}

static bool lane__spin_until_changed(u32 *word, u32 seen) {
    u64 start = os_now_ns();
    do {
        for (u32 i = 0; i < 32; i++) {
            if (word_load(word) != seen) return true;
            os_cpu_pause();
        }
    } while (os_ns_between(os_now_ns(), start) < LANE_SPIN_NS);
    return false;
}

// Moves the stall's start `*since` to the latest progress of what the wait
// depends on (a device some thread waits on, the probe's threads); true
// when there was any.
static bool lane__note_progress(u64 *since, u64 now, const LaneWaitProbe *probe) {
    bool moved = false;
    u64 progress = g_watchdog.progress_ns.load();
    if (progress > *since) {
        // Whoever holds the lanes waits on a device that is still working:
        // the stall begins at its latest progress.
        *since = progress;
        moved = true;
    }
    if (probe && probe->worked(probe->user)) {
        *since = now;
        moved = true;
    }
    return moved;
}

// The calling thread's slot when its context is the one listed there, else -1.
static i32 lane__listed_slot() {
    ThreadContext *ctx = tctx_current();
    return ctx && tctx_slot(ctx->slot) == ctx ? (i32)ctx->slot : -1;
}

// A look within two slices counts, as the oversleep rule has it.
static bool lane__recent(u64 at_ns, u64 now) { return at_ns && now < at_ns + LANE_OVERSLEPT_NS; }

// Whether the slot's thread sleeps in a lane wait that nothing has ended
// yet. A wait already ended whose thread has not run since is not asleep:
// on a starved machine that thread is the one everyone waits for.
static bool lane__asleep_in_lane_wait(const LaneSlotWatch &w) {
    u32 *word = w.asleep_on.load(std::memory_order_acquire);
    return word && word_load(word) == w.asleep_seen.load(std::memory_order_relaxed);
}

// The lanes a barrier waiter is held up by: every listed slot's thread but
// its own that does not sleep in a lane wait itself. Those waiting on a
// device are apart: the device's progress speaks for them.
struct LaneLate {
    u64 slots; // bit per slot
    u32 threads[JX_MAX_LANES];
    u32 count;
    u32 device_waiters[JX_MAX_LANES];
    u32 device_waiter_count;
    b32 self_timed; // one of them, device waiters included, is inside a wait that reports itself
};

static void lane__find_late(i32 self, u64 now, LaneLate *out) {
    *out = {};
    for (u32 s = 0; s < JX_MAX_LANES; s++) {
        if ((i32)s == self) continue;
        u32 thread = tctx_slot_thread_id(s);
        const LaneSlotWatch &w = g_slot_watch[s];
        if (!thread || lane__asleep_in_lane_wait(w)) continue;
        if (lane__recent(w.self_timed_ns.load(std::memory_order_relaxed), now)) out->self_timed = 1;
        if (w.on_device.load(std::memory_order_relaxed)) {
            out->device_waiters[out->device_waiter_count++] = thread;
            continue;
        }
        out->slots |= 1ull << s;
        out->threads[out->count++] = thread;
    }
}

// What a timed barrier wait knows of the lanes it waits for between looks.
struct LaneLateWatch {
    u64 slots;
    LaneWorkMark work;
    LaneWorkMark device_waiters_work;
    LaneWorkMark device_work;
};

static bool lane__waiters_worked(const u32 *waiters, u32 count, LaneWorkMark *m);

// Whether the device the waiters wait on worked: its own threads, or the
// waiters themselves where they take a share of the processor (a driver
// may do the work on the calling thread) or are starved.
static bool lane__device_worked(const u32 *waiters, u32 waiter_count, LaneWorkMark *waiters_mark,
                                LaneWorkMark *device_mark) {
    if (!waiter_count) return false;
    // A device thread that waits on the device itself is left out: its
    // looks at the fence are not the device's work.
    u32 threads[LANE_DEVICE_THREADS_MAX];
    u32 count = 0;
    for (const std::atomic<u32> &entry : g_device_threads) {
        u32 thread = entry.load(std::memory_order_relaxed);
        if (thread && !lane__id_listed(g_device_waiters, LANE_DEVICE_WAITERS_MAX, thread)) threads[count++] = thread;
    }
    // Both looked at, so that each mark keeps to its own threads' last look.
    bool waiters_worked = lane__waiters_worked(waiters, waiter_count, waiters_mark);
    bool device_worked = count && lane_threads_worked(threads, count, device_mark);
    return waiters_worked || device_worked;
}

// Whether `thread` is inside a device wait.
static bool lane__on_device(u32 thread) { return lane__id_listed(g_device_waiters, LANE_DEVICE_WAITERS_MAX, thread); }

// Whether the lanes the waiter is held up by moved on: one of them arrived
// or left (the set changed), or they worked.
static bool lane__late_worked(LaneLateWatch *w, i32 self, u64 now) {
    LaneLate late;
    lane__find_late(self, now, &late);
    if (late.slots != w->slots) {
        // The first look only marks where they are: the stall is counted
        // from the wait's start, so that a limit shorter than a slice is
        // judged at the next look, not a look later.
        bool first = w->slots == ~0ull;
        w->slots = late.slots;
        w->work = {};
        lane_threads_worked(late.threads, late.count, &w->work);
        if (first)
            lane__device_worked(late.device_waiters, late.device_waiter_count, &w->device_waiters_work, &w->device_work);
        return !first;
    }
    if (late.self_timed) return true;
    return lane_threads_worked(late.threads, late.count, &w->work) ||
           lane__device_worked(late.device_waiters, late.device_waiter_count, &w->device_waiters_work, &w->device_work);
}

static void lane__wait(u32 *word, u32 seen, u32 *waiters, const char *name, u32 *frame_counter, u32 frame_seen,
                       const LaneWaitProbe *probe) {
    if (lane__spin_until_changed(word, seen)) return;
    word_add(waiters, 1); // sequentially consistent: ordered before the load below
    i32 slot = lane__listed_slot();
    if (slot >= 0) {
        g_slot_watch[slot].asleep_seen.store(seen, std::memory_order_relaxed);
        g_slot_watch[slot].asleep_on.store(word, std::memory_order_release);
    }
    u64 wait_start = os_now_ns();
    u64 last_look = wait_start;
    u64 reports = 0;
    bool timing = frame_counter == nullptr;
    LaneLateWatch late = {~0ull, {}, {}, {}};
    LaneStarveMark starve;
    starve.at_ns = 0;
    // A timed wait reports itself: the loop's watcher leaves its time to it.
    if (timing) lane_watchdog_self_timed(true);
    while (word_load(word) == seen) {
        // Looks keep to a grid from the stall's start, so a late wake-up
        // does not put off the looks after it and each multiple of the
        // limit is judged at its own look.
        u64 look_ns = lane_watchdog_look_ns();
        u64 into_ns = timing ? os_ns_between(os_now_ns(), wait_start) % look_ns : 0;
        os_wait_address(word, seen, (look_ns - into_ns) / 1000 + 1);
        u64 now = os_now_ns();
        bool overslept = os_ns_between(now, last_look) >= LANE_OVERSLEPT_NS;
        last_look = now;
        u32 limit = g_watchdog.limit_s.load();
        if (limit == 0 || word_load(word) != seen) continue;
        if (!timing) {
            // The host has begun the frame: from here on, waiting is a stall.
            if (word_load(frame_counter) != frame_seen) {
                timing = true;
                wait_start = now;
                lane_watchdog_self_timed(true);
            }
            continue;
        }
        lane_watchdog_self_timed(true);
        bool moved = lane__note_progress(&wait_start, now, probe);
        if (overslept || (!moved && lane__late_worked(&late, slot, now))) {
            wait_start = now;
            moved = true;
        }
        if (moved) {
            reports = 0;
            starve.at_ns = 0;
        }
        u64 stalled_ns = os_ns_between(now, wait_start);
        switch (lane_stall_judge(&starve, stalled_ns, (u64)limit * (reports + 1) * NS_PER_S, now)) {
        case LANE_STALL_GOES_ON: break;
        case LANE_STALL_STARVED: wait_start = now; break;
        case LANE_STALL_HUNG:
            reports++;
            lane_watchdog_report(name, stalled_ns / NS_PER_S);
            break;
        }
    }
    if (slot >= 0) g_slot_watch[slot].asleep_on.store(nullptr, std::memory_order_relaxed);
    if (timing) lane_watchdog_self_timed(false);
    word_sub(waiters, 1);
}

void lane_barrier_wait(u32 *word, u32 seen, u32 *waiters, const char *name, u32 *frame_counter, u32 frame_seen) {
    lane__wait(word, seen, waiters, name, frame_counter, frame_seen, nullptr);
}

void lane_barrier_wait_probed(u32 *word, u32 seen, u32 *waiters, const char *name, const LaneWaitProbe *probe) {
    lane__wait(word, seen, waiters, name, nullptr, 0, probe);
}

// ---- watchdog ----

static bool lane__is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void lane_watchdog_configure(u32 seconds, bool abort_on_stall) {
    g_watchdog.limit_s.store(seconds);
    g_watchdog.abort_on_stall.store(abort_on_stall ? 1 : 0);
    char text[32];
    if (!os_env_get("JX_WATCHDOG_S", text, sizeof text)) return;
    if (strcmp(text, "off") == 0) {
        g_watchdog.limit_s.store(0);
        return;
    }
    const char *p = text;
    while (lane__is_blank(*p)) p++;
    if (*p < '0' || *p > '9') {
        LOG_WARN("lib", "JX_WATCHDOG_S=\"%\" is neither seconds nor \"off\"; keeping % s", (const char *)text,
                 g_watchdog.limit_s.load());
        return;
    }
    u64 value = 0;
    for (; *p >= '0' && *p <= '9'; p++) value = min_u64(value * 10 + (u64)(*p - '0'), 0xFFFFFFFFu);
    g_watchdog.limit_s.store((u32)value);
}

u32 lane_watchdog_limit() { return g_watchdog.limit_s.load(); }

u64 lane_watchdog_look_ns() {
    u64 half_limit_ns = (u64)g_watchdog.limit_s.load() * NS_PER_S / 2;
    return half_limit_ns && half_limit_ns < LANE_SLEEP_SLICE_US * 1000 ? half_limit_ns : LANE_SLEEP_SLICE_US * 1000;
}

void lane_watchdog_note_progress() { g_watchdog.progress_ns.store(os_now_ns()); }

void lane_watchdog_device_wait(bool inside) {
    JX_ASSERT(inside || t_device_wait_depth > 0);
    if (inside ? t_device_wait_depth++ == 0 : --t_device_wait_depth == 0) {
        if (inside) lane__id_add(g_device_waiters, LANE_DEVICE_WAITERS_MAX, lane__own_thread_id());
        else lane__id_remove(g_device_waiters, LANE_DEVICE_WAITERS_MAX, lane__own_thread_id());
    }
    i32 slot = lane__listed_slot();
    if (slot < 0) return;
    std::atomic<u32> &depth = g_slot_watch[slot].on_device;
    u32 now = depth.load(std::memory_order_relaxed);
    depth.store(inside ? now + 1 : now - 1, std::memory_order_relaxed);
}

void lane_watchdog_device_thread_add(u32 thread) {
    if (thread) lane__id_add(g_device_threads, LANE_DEVICE_THREADS_MAX, thread);
}

void lane_watchdog_device_thread_remove(u32 thread) {
    if (thread) lane__id_remove(g_device_threads, LANE_DEVICE_THREADS_MAX, thread);
}

// From the watchdog's line to the end of the process, at most.
enum : u32 { LANE_STOP_WITHIN_MS = 3000 };

// Reports of one stall come a limit apart, each at its own look; a look's
// wake-up is late by a little, so the quiet time after a report leaves
// room for that (a quarter of the limit): only another waiter's report of
// the same stall is kept back.
enum : u64 { LANE_QUIET_PARTS = 4, LANE_QUIET_SLACK_PARTS = 1 };

static bool lane__report(const char *msg, const char *name, u64 seconds) {
    u32 idle = 0;
    if (!g_watchdog.busy.compare_exchange_strong(idle, 1)) return true;
    u64 now = os_now_ns();
    u64 last = g_watchdog.last_report_ns.load();
    u64 limit_ns = (u64)g_watchdog.limit_s.load() * NS_PER_S;
    u64 quiet_ns = limit_ns - limit_ns * LANE_QUIET_SLACK_PARTS / LANE_QUIET_PARTS;
    if (last == 0 || os_ns_between(now, last) >= quiet_ns) {
        g_watchdog.last_report_ns.store(now ? now : 1);
        if (g_watchdog.abort_on_stall.load()) {
            // The line goes to a session log that may sit on a disk that
            // does not answer: from here the crash path ends the process in
            // time anyway, and should it get no processor either, the kernel
            // ends it all the same.
            crash_end_within(CRASH_STOP_LIMIT_MS);
            os_end_process_after_ms(LANE_STOP_WITHIN_MS);
            LOG_ERROR_BEFORE_STOP(msg, seconds, name);
            os_abort();
        }
        LOG_WARN("lib", msg, seconds, name);
    }
    g_watchdog.busy.store(0);
    return false;
}

bool lane_watchdog_report(const char *name, u64 seconds) {
    return lane__report("lane watchdog: % s waiting on % with every lane past the same barrier -- whatever is "
                        "running has not finished and no lane is late to a sync",
                        name, seconds);
}

bool lane_watchdog_report_stall(const char *name, u64 seconds) {
    return lane__report("lane watchdog: % s waiting on % -- it finished nothing, used no processor and waited on "
                        "no device at work",
                        name, seconds);
}

static bool lane__report_spin(const char *name, u64 seconds) {
    return lane__report("lane watchdog: % s waiting on % -- it took the processor all along and finished nothing",
                        name, seconds);
}

static bool lane__report_woke(const char *name, u64 seconds) {
    return lane__report("lane watchdog: % s waiting on % -- it woke now and then, slept again and finished nothing",
                        name, seconds);
}

// ---- stall clocks ----

enum : u64 { LANE_WORKING_NS = 1000000 };

static bool lane__moved(u64 mark, u64 value) { return value < mark || value - mark >= LANE_WORKING_NS; }

// The threads' time waiting to run so far; false where the kernel keeps no
// such account.
static bool lane__queued_ns(const u32 *threads, u32 count, u64 *out) {
    bool known = false;
    *out = 0;
    for (u32 i = 0; i < count; i++) {
        u64 ran = 0, queued = 0;
        if (!os_thread_sched_ns(threads[i], &ran, &queued)) continue;
        *out += queued;
        known = true;
    }
    return known;
}

static u64 lane__cpu_ns(const u32 *threads, u32 count) {
    u64 ran = 0;
    for (u32 i = 0; i < count; i++) ran += os_thread_cpu_ns(threads[i]);
    return ran;
}

// A thread that sleeps most of the time and wakes only to sleep again
// waits in the run queue at each wake-up on a loaded machine: that is no
// starvation, whatever the load. One that wanted the processor for half the
// time or more and did not get it is starved.
enum : u64 { LANE_STARVED_QUEUE_SHARE = 2 };

static bool lane__queue_share_starved(u64 queued_ns, u64 elapsed_ns) {
    return queued_ns >= LANE_WORKING_NS && queued_ns * LANE_STARVED_QUEUE_SHARE >= elapsed_ns;
}

// Whether one of `threads` waits on the outside now, or waits for the
// processor and has not run at all since the previous look (`ran_still`):
// one starved outright shows only so, since the kernel counts a run-queue
// wait once it ends. Caught runnable between runs, it merely woke.
static bool lane__waits_outside_or_starved(const u32 *threads, u32 count, bool ran_still) {
    for (u32 i = 0; i < count; i++) {
        OsThreadWait wait = os_thread_wait(threads[i]);
        if (wait == OS_THREAD_WAITS_OUTSIDE || (wait == OS_THREAD_WAITS_FOR_PROCESSOR && ran_still)) return true;
    }
    return false;
}

bool lane_threads_worked(const u32 *threads, u32 count, LaneWorkMark *m) {
    u64 ran = lane__cpu_ns(threads, count), now = os_now_ns();
    bool ran_still = m->ran_marked && ran == m->look_ran_ns;
    m->look_ran_ns = ran;
    if (!m->ran_marked) {
        // The first look of a wait that has lasted a slice: the run queue is
        // marked too, so the next look can tell a starved thread at once.
        m->ran_marked = 1;
        m->ran_ns = ran;
        m->queued_marked = lane__queued_ns(threads, count, &m->queued_ns);
        m->queued_at_ns = now;
        return true;
    }
    if (lane__moved(m->ran_ns, ran)) {
        m->ran_ns = ran;
        return true;
    }
    // The processor time stood still for a whole look: the run queue and
    // the outside are read only now.
    u64 queued = 0;
    if (lane__queued_ns(threads, count, &queued)) {
        bool waited = m->queued_marked && queued >= m->queued_ns &&
                      lane__queue_share_starved(queued - m->queued_ns, os_ns_between(now, m->queued_at_ns));
        m->queued_marked = 1;
        m->queued_ns = queued;
        m->queued_at_ns = now;
        // It wanted to run and got no processor: starved, not hung.
        if (waited) return true;
    }
    return lane__waits_outside_or_starved(threads, count, ran_still);
}

// A waiter on a device wakes now and then to look at it, and on a loaded
// machine each wake-up costs processor time and a wait in the run queue:
// neither is the device's work, nor is catching the waiter runnable for
// one of them. A waiter works when it takes a share of the processor, as a
// driver working on the calling thread does, when it spent half the time
// in the run queue (starved, not looking now and then), or when it waits on
// the outside (a window system call of the driver's).
enum : u64 { LANE_WAITER_CPU_SHARE = 20, LANE_WAITER_QUEUE_SHARE = 2 };

static bool lane__waiters_worked(const u32 *waiters, u32 count, LaneWorkMark *m) {
    u64 ran = lane__cpu_ns(waiters, count);
    u64 now = os_now_ns();
    bool first = !m->ran_marked;
    bool other_threads = ran < m->ran_ns; // the waiters changed since the mark
    u64 used = other_threads ? 0 : ran - m->ran_ns;
    u64 elapsed = os_ns_between(now, m->at_ns);
    m->ran_marked = 1;
    m->ran_ns = ran;
    m->at_ns = now;
    if (first || other_threads || used * LANE_WAITER_CPU_SHARE >= elapsed) {
        m->queued_marked = 0; // marked afresh at the next look that needs it
        return true;
    }
    u64 queued = 0;
    bool known = lane__queued_ns(waiters, count, &queued);
    bool starved = known && m->queued_marked && queued >= m->queued_ns &&
                   (queued - m->queued_ns) * LANE_WAITER_QUEUE_SHARE >= elapsed;
    m->queued_marked = known;
    m->queued_ns = queued;
    if (starved) return true;
    return lane__waits_outside_or_starved(waiters, count, used == 0);
}

// A thread inside a device wait is judged as the device's waiter.
static bool lane__stall_clock_thread_worked(LaneStallClock *c) {
    if (!c->thread) return false;
    if (lane__on_device(c->thread)) return lane__device_worked(&c->thread, 1, &c->waiter_work, &c->device_work);
    return lane_threads_worked(&c->thread, 1, &c->work);
}

// ---- a starved process ----

// A starved thread spends nearly all its time in the run queue (at nice 19
// beside busy programs, 99 %); on a machine merely loaded, a thread that
// wakes often waits a slice at each wake-up, a quarter to a half of the
// time: that is no starvation, and taken for one it postponed real hangs.
enum : u64 { LANE_STARVED_PARTS = 5, LANE_STARVED_QUEUED_PARTS = 4 };

// Every thread's run-queue time so far, into the mark.
static void lane__mark_process_queues(LaneStarveMark *m, u64 now) {
    u32 threads[LANE_STARVE_THREADS_MAX];
    u32 count = os_process_thread_ids(threads, LANE_STARVE_THREADS_MAX);
    m->count = 0;
    for (u32 i = 0; i < count; i++) {
        u64 ran = 0, queued = 0;
        if (!os_thread_sched_ns(threads[i], &ran, &queued)) continue;
        m->threads[m->count] = threads[i];
        m->queued_ns[m->count++] = queued;
    }
    m->at_ns = now ? now : 1;
}

// Whether a thread marked spent most of the time since (four fifths) in the
// run queue: on a loaded machine every thread waits a little at each
// wake-up, a starved one waits nearly all along.
static bool lane__some_thread_starved(const LaneStarveMark *m, u64 now) {
    u64 elapsed = os_ns_between(now, m->at_ns);
    for (u32 i = 0; i < m->count; i++) {
        u64 ran = 0, queued = 0;
        if (!os_thread_sched_ns(m->threads[i], &ran, &queued) || queued < m->queued_ns[i]) continue;
        if ((queued - m->queued_ns[i]) * LANE_STARVED_PARTS >= elapsed * LANE_STARVED_QUEUED_PARTS) return true;
    }
    return false;
}

LaneStall lane_stall_judge(LaneStarveMark *m, u64 stalled_ns, u64 due_ns, u64 now) {
    u64 half_limit_ns = (u64)g_watchdog.limit_s.load() * NS_PER_S / 2;
    if (!m->at_ns) {
        if (stalled_ns + half_limit_ns < due_ns) return LANE_STALL_GOES_ON;
        lane__mark_process_queues(m, now);
        // The mark needs a look after it: a limit shorter than two looks is
        // reported a look late.
        if (m->count || stalled_ns < due_ns) return LANE_STALL_GOES_ON;
        m->at_ns = 0;
        return LANE_STALL_HUNG; // no account to ask
    }
    if (stalled_ns < due_ns) return LANE_STALL_GOES_ON;
    bool starved = lane__some_thread_starved(m, now);
    m->at_ns = 0;
    return starved ? LANE_STALL_STARVED : LANE_STALL_HUNG;
}

// ---- stall clocks, continued ----

// Most waits end within a frame or two: the thread's state costs system
// calls and files, so it is looked at only once a stall has lasted a good
// part of any limit, and then once a slice, however often the wait looks.
// (A little under a slice, so a watcher looking once a slice looks each time.)
enum : u64 { LANE_LOOK_AFTER_NS = NS_PER_S * 9 / 10, LANE_LOOK_EVERY_NS = NS_PER_S * 9 / 10 };

static bool lane__stall_clock_looks_at_thread(LaneStallClock *c, u64 now) {
    if (os_ns_between(now, c->since_ns) < LANE_LOOK_AFTER_NS) return false;
    if (c->thread_look_ns && os_ns_between(now, c->thread_look_ns) < LANE_LOOK_EVERY_NS) return false;
    c->thread_look_ns = now;
    return true;
}

// A waited-for thread's own processor time, and its wake-ups, count as
// work only within this many limits of its latest finished turn: past
// that, a thread that runs or wakes and finishes nothing (a spinning or
// polling loop) is a hang, whichever thread it is. A step may take the
// processor for a while (a first frame compiling, a long layout), not for
// this long. A thread that gets its share of a machine loaded a hundred
// deep still takes more than a fiftieth of a processor; a starved one (the
// lowest priority beside busy programs) gets far less.
enum : u64 { LANE_SPIN_LIMITS = 3, LANE_SPIN_SHARE = 50, LANE_SPIN_MARK_AHEAD_NS = NS_PER_S * 3 / 2 };

enum LaneSpin : u32 {
    LANE_SPIN_NONE = 0, // it did not run, or it waited on the outside, a device or for a processor
    LANE_SPIN_RAN = 1,  // it took the processor
    LANE_SPIN_WOKE = 2, // it woke now and then and slept again
};

// What `thread` did since the previous such look when all it did was its
// own: a fiftieth of the time or more on the processor, or a little now and
// then with sleep in between. A thread that wanted the processor half the
// time or more and got less than a fiftieth is starved instead. Reads its run
// queue, one file, and its state only when it did its own work.
static LaneSpin lane__spin_look(LaneWorkMark *look, u32 thread) {
    u64 ran = os_thread_cpu_ns(thread), queued = 0, unused = 0, now = os_now_ns();
    bool known = os_thread_sched_ns(thread, &unused, &queued);
    LaneWorkMark before = *look;
    *look = {};
    look->ran_marked = 1;
    look->ran_ns = ran;
    look->at_ns = now;
    look->queued_marked = known;
    look->queued_ns = queued;
    if (!before.ran_marked || !before.queued_marked || !known || ran <= before.ran_ns || queued < before.queued_ns)
        return LANE_SPIN_NONE;
    u64 used = ran - before.ran_ns, waited = queued - before.queued_ns;
    u64 elapsed = os_ns_between(now, before.at_ns);
    bool took_processor = used * LANE_SPIN_SHARE >= elapsed;
    if (!took_processor && lane__queue_share_starved(waited, elapsed)) return LANE_SPIN_NONE;
    if (lane__on_device(thread) || os_thread_wait(thread) == OS_THREAD_WAITS_OUTSIDE) return LANE_SPIN_NONE;
    return took_processor ? LANE_SPIN_RAN : LANE_SPIN_WOKE;
}

void lane_stall_clock_start(LaneStallClock *c, u32 thread) {
    *c = {};
    c->since_ns = c->last_look_ns = c->turn_ns = os_now_ns();
    c->thread = thread;
}

// Whether the clock's thread, outside a device wait, used the processor
// since its time was last marked, though too little to count as work.
static bool lane__stall_clock_thread_woke(const LaneStallClock *c) {
    return c->thread && c->work.ran_marked && !lane__on_device(c->thread) &&
           os_thread_cpu_ns(c->thread) > c->work.ran_ns;
}

// One look at the clock's thread past its turn's credit; true when the
// spin rule has the stall (reported now or at its next multiple).
static bool lane__stall_clock_spin(LaneStallClock *c, u64 now, u64 limit_ns, const char *name) {
    u64 turn_ns = os_ns_between(now, c->turn_ns);
    u64 credit_ns = LANE_SPIN_LIMITS * limit_ns;
    // Marked a look ahead, so the first look past the credit can judge.
    if (!c->thread || turn_ns + LANE_SPIN_MARK_AHEAD_NS < credit_ns) return false;
    LaneSpin spin = lane__spin_look(&c->spin, c->thread);
    if (spin == LANE_SPIN_NONE || turn_ns < credit_ns) return false;
    if (turn_ns >= credit_ns + c->spin_reports * limit_ns) {
        c->spin_reports++;
        if (spin == LANE_SPIN_RAN) lane__report_spin(name, turn_ns / NS_PER_S);
        else lane__report_woke(name, turn_ns / NS_PER_S);
    }
    return true;
}

void lane_stall_clock_look(LaneStallClock *c, bool progressed, const char *name) {
    u64 now = os_now_ns();
    bool overslept = os_ns_between(now, c->last_look_ns) >= LANE_OVERSLEPT_NS;
    c->last_look_ns = now;
    u32 limit = g_watchdog.limit_s.load();
    if (limit == 0 || overslept || progressed) {
        c->since_ns = c->turn_ns = now;
        c->reports = c->spin_reports = 0;
        c->starve.at_ns = 0;
        c->spin = {};
        // The thread's clocks are read only in a wait without other
        // progress: its time so far is marked afresh then.
        if (progressed) c->work = c->waiter_work = c->device_work = {};
        return;
    }
    u64 limit_ns = (u64)limit * NS_PER_S;
    bool moved = lane__note_progress(&c->since_ns, now, nullptr);
    if (!moved && lane__stall_clock_looks_at_thread(c, now)) {
        // Past the credit, its own work keeps the plain rule out but is no
        // progress: the spin rule reports it.
        if (lane__stall_clock_spin(c, now, limit_ns, name) || lane__stall_clock_thread_worked(c)) {
            c->since_ns = now;
            moved = true;
        }
    }
    if (moved) {
        c->reports = 0;
        c->starve.at_ns = 0;
    }
    u64 stalled_ns = os_ns_between(now, c->since_ns);
    switch (lane_stall_judge(&c->starve, stalled_ns, limit_ns * (c->reports + 1), now)) {
    case LANE_STALL_GOES_ON: break;
    case LANE_STALL_STARVED: c->since_ns = now; break;
    case LANE_STALL_HUNG:
        c->reports++;
        if (lane__stall_clock_thread_woke(c)) lane__report_woke(name, stalled_ns / NS_PER_S);
        else lane_watchdog_report_stall(name, stalled_ns / NS_PER_S);
        break;
    }
}

// ---- the watched loop ----

static struct {
    std::atomic<u64> steps{0};
    std::atomic<u64> wait_until_ns{0};   // 0: inside a step
    std::atomic<u64> self_timed_ns{0};   // the latest look of a wait timing itself; 0 = none
    u32 thread;                          // the loop's
    u32 stop;                            // the watcher's word: 1 = leave
    const char *name;
    OsThread *watcher;
} g_loop;
static thread_local bool t_on_loop_thread;

static void lane__loop_watcher(void *) {
    LaneStallClock clock;
    lane_stall_clock_start(&clock, g_loop.thread);
    u64 steps_seen = g_loop.steps.load(std::memory_order_relaxed);
    for (;;) {
        os_wait_address(&g_loop.stop, 0, lane_watchdog_look_ns() / 1000);
        if (word_load(&g_loop.stop)) return;
        u64 now = os_now_ns();
        u64 steps = g_loop.steps.load(std::memory_order_relaxed);
        bool stepped = steps != steps_seen;
        steps_seen = steps;
        // A step, or a wait the loop said it would make or times itself, is
        // a finished turn; a watcher that did not run meanwhile (the process
        // stopped) is told by the clock's oversleep rule.
        bool progressed = stepped || lane__recent(g_loop.wait_until_ns.load(std::memory_order_relaxed), now) ||
                          lane__recent(g_loop.self_timed_ns.load(std::memory_order_relaxed), now);
        lane_stall_clock_look(&clock, progressed, g_loop.name);
    }
}

void lane_watchdog_loop_start(const char *name) {
    JX_ASSERT(!g_loop.watcher && name);
    t_on_loop_thread = true;
    g_loop.name = name;
    g_loop.thread = os_thread_id();
    g_loop.wait_until_ns.store(0);
    g_loop.self_timed_ns.store(0);
    word_store(&g_loop.stop, 0);
    if (g_watchdog.limit_s.load() == 0) return;
    g_loop.watcher = os_thread_start(lane__loop_watcher, nullptr);
    if (g_loop.watcher) os_thread_set_name(g_loop.watcher, "frame-watchdog");
    else LOG_WARN("lib", "lane watchdog: no thread to watch %; its hangs go unreported", name);
}

void lane_watchdog_loop_step() {
    g_loop.steps.store(g_loop.steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    g_loop.wait_until_ns.store(0, std::memory_order_relaxed);
}

void lane_watchdog_loop_waits(u64 until_ns) { g_loop.wait_until_ns.store(until_ns ? until_ns : 1, std::memory_order_relaxed); }

void lane_watchdog_loop_stop() {
    t_on_loop_thread = false;
    if (!g_loop.watcher) return;
    word_store(&g_loop.stop, 1);
    os_wake_address(&g_loop.stop);
    os_thread_join(g_loop.watcher);
    g_loop.watcher = nullptr;
}

void lane_watchdog_self_timed(bool inside) {
    u64 at = inside ? os_now_ns() : 0;
    if (t_on_loop_thread) g_loop.self_timed_ns.store(at, std::memory_order_relaxed);
    i32 slot = lane__listed_slot();
    if (slot >= 0) g_slot_watch[slot].self_timed_ns.store(at, std::memory_order_relaxed);
}

// ---- wide scopes ----

void lane_wide_worker_loop() {
    ThreadContext *ctx = tctx_current();
    JX_ASSERT(ctx && ctx->shared && ctx->group);
    LaneWideScope *wide = (LaneWideScope *)ctx->shared;
    u32 post = word_load(&wide->post);
    if (word_load(&wide->stop)) return;
    for (;;) {
        // Timed only from the post word's change, which also ends the wait:
        // a parked pool thread is never reported.
        lane_barrier_wait(&wide->post, post, &wide->post_waiters, "a wide lane scope", &wide->post, post);
        post = word_load(&wide->post);
        if (word_load(&wide->stop)) return;
        ctx->in_wide_scope = 1;
        if (wide->callback) wide->callback(wide->user);
        ctx->in_wide_scope = 0;
        lane_barrier_arrive(ctx->group, ctx->lane_count);
        if (word_load(&wide->stop)) return;
    }
}

void lane_wide_reset_temp_arenas() {
    ThreadContext *ctx = tctx_current();
    if (!ctx || ctx->slot != 0 || ctx->in_wide_scope)
        JX_FATAL("assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    for (u32 slot = ctx->lane_count; slot < ctx->slot_end; slot++) {
        ThreadContext *pool = tctx_slot(slot);
        if (!pool) continue;
        tctx_reset_arenas_of(pool);
    }
}
