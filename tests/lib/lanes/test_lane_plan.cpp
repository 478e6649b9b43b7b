/*
 * Checks how a lane count is chosen and spread over processors, from parsing the text, through
 * splitting items, to pinning threads. The compute tests use topologies built by make_topology, so
 * their results do not depend on the machine. The resolve tests pass no topology and compare just
 * what holds on any machine. A plan's processor entries are indices into the topology's logical
 * array, so a plan must be read together with the topology it was computed from. Log captures and
 * environment guards are set up before the call under test, because that call reads the variables
 * and writes the warnings.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <set>

#include "lane_test_util.h"
#include "os/os_cpu_topology.h"
#include "os/os_sync.h"

namespace {

// `cores` cores of `threads_per_core` each; the first `performance` cores
// are the more capable class. Processors are numbered like Intel's: the
// second thread of core c is c + cores.
CpuTopology make_topology(Allocator a, u32 cores, u32 threads_per_core, u32 performance, bool classes_known = true) {
    u32 n = cores * threads_per_core;
    CpuSetEntry *entries = alloc_array<CpuSetEntry>(a, n);
    // The index k * cores + c equals the processor number stored in the entry. With 2 cores of 2
    // threads, entries 0 and 1 are the first threads of cores 0 and 1, and entries 2 and 3 their
    // second threads.
    for (u32 k = 0; k < threads_per_core; k++)
        for (u32 c = 0; c < cores; c++) entries[k * cores + c] = {c, 0, c < performance ? 1u : 0u, c + k * cores, 0};
    CpuTopology t = {};
    cpu_topology_build(&t, entries, n, a);
    // Set after the build, so the caller's choice stands whatever the build derived from the
    // entries.
    t.classes_known = classes_known;
    return t;
}

} // namespace

TEST(LanePlan, CountParse) {
    struct Case {
        const char *text;
        bool ok;
        u32 count;
    };
    // A count of 0 is how "auto" is returned, so a written zero must be refused rather than
    // silently mean automatic. The limit is on digits, not on value: 1234567890 would fit a u32
    // but has ten digits, one more than the longest accepted text.
    const Case cases[] = {
        {"auto", true, 0},       {"1", true, 1},      {"64", true, 64},    {"123456789", true, 123456789},
        {"1234567890", false, 0}, {"0", false, 0},    {"000", false, 0},   {"-3", false, 0},
        {"8x", false, 0},        {" 8", false, 0},    {"+8", false, 0},    {"", false, 0},
        {"AUTO", false, 0},      {nullptr, false, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so the 0 expected for "auto" must have been
        // stored by the parser. After a refusal the content is left unchecked.
        u32 out = 77;
        EXPECT_EQ(lane_count_parse(c.text, &out), c.ok) << (c.text ? c.text : "null");
        if (c.ok) {
            EXPECT_EQ(out, c.count) << c.text;
        }
    }
}

TEST(LaneRange, FirstLanesTakeTheRest) {
    struct Case {
        u32 lane, lanes, items, start, end;
    };
    // 10 items on 3 lanes give 3 each with 1 left over, so lane 0 takes 4 and the others 3. The
    // last case would overflow if lane times items were formed in 32 bits: 0xFFFFFFFF / 8 is
    // 536870911 with 7 left over, so lane 5 starts at 5 * 536870911 + 5 = 2684354560.
    const Case cases[] = {
        {0, 3, 10, 0, 4}, {1, 3, 10, 4, 7}, {2, 3, 10, 7, 10}, {0, 3, 2, 0, 1},   {1, 3, 2, 1, 2},
        {2, 3, 2, 2, 2},  {0, 1, 0, 0, 0},  {0, 1, 5, 0, 5},   {63, 64, 64, 63, 64}, {5, 8, 0xFFFFFFFFu, 2684354560u, 3221225472u},
    };
    for (const Case &c : cases) {
        // Start and end come back packed in one u64 and are taken apart by the two accessors.
        u64 r = lane_range(c.lane, c.lanes, c.items);
        EXPECT_EQ(lane_range_start(r), c.start) << c.lane << "/" << c.lanes << " of " << c.items;
        EXPECT_EQ(lane_range_end(r), c.end) << c.lane << "/" << c.lanes << " of " << c.items;
    }
    // Every split covers the items once, in order, sizes within one.
    for (u32 lanes = 1; lanes <= 9; lanes++) {
        for (u32 items = 0; items <= 40; items++) {
            // Holds the end of the previous lane's range. Comparing it with the next start rules
            // out gaps and overlaps, and comparing it with items after the loop shows that nothing
            // is left over.
            u32 next = 0;
            for (u32 lane = 0; lane < lanes; lane++) {
                u64 r = lane_range(lane, lanes, items);
                ASSERT_EQ(lane_range_start(r), next);
                u32 size = lane_range_end(r) - lane_range_start(r);
                ASSERT_TRUE(size == items / lanes || size == items / lanes + 1);
                next = lane_range_end(r);
            }
            ASSERT_EQ(next, items);
        }
    }
}

TEST(LanePlan, ComputeHybridMachineAutomatic) {
    ScratchArena s;
    CpuTopology t = make_topology(s.alloc(), 12, 2, 8); // 8 + 4 cores, 24 logical
    LanePlan plan;
    lane_plan_compute(&plan, &t, 0, LANE_SOURCE_AUTO, 0xFFFFFFFFu);
    EXPECT_EQ(plan.threads, 24u);
    // The automatic count follows the 8 more capable cores, not the 12 cores or 24 logical
    // processors, although the plan still holds an entry for each of the 24.
    EXPECT_EQ(plan.lanes, 8u);
    // First threads of the 12 cores come before their siblings, the capable cores leading in both
    // halves. Entry 13, for example, is the second thread of core 1.
    for (u32 j = 0; j < 24; j++) {
        const CpuLogical &l = t.logical[plan.processor[j]];
        EXPECT_EQ(l.index_in_core, j < 12 ? 0 : 1) << j;
        EXPECT_EQ(l.core, j % 12) << j;
    }
    // The log calls the most capable class 0, although make_topology enters those cores with the
    // higher value 1.
    LogSince log;
    lane_plan_log(&plan, &t);
    EXPECT_TRUE(log.has("lanes: 8 (auto) of 24 threads, 8 on class-0 cores, placement off\n")) << log.text();
}

TEST(LanePlan, ComputeTable) {
    struct Case {
        const char *what;
        u32 cores, threads_per_core, performance, quota;
        bool classes_known;
        u32 requested, source, limit;
        u32 threads, lanes;
        const char *warn; // expected WARN text, or null for none
        const char *summary;
    };
    // In the sibling case, 2 cores of 2 threads fill entries 0 to 3, and entries 4 and 5 wrap to
    // the first threads again: 4 entries on first threads, 2 on siblings. An explicit request may
    // exceed the processors found and the quota, but not JX_MAX_LANES or the platform limit.
    const Case cases[] = {
        {"more lanes than processors", 4, 1, 0, 0, true, 6, LANE_SOURCE_CONFIG, 0xFFFFFFFFu, 6, 6, nullptr,
         "lanes: 6 (JxAppConfig.lanes) of 6 threads, 6 on class-0 cores, placement off"},
        {"SMT siblings used last", 2, 2, 0, 0, true, 6, LANE_SOURCE_ENVIRONMENT, 0xFFFFFFFFu, 6, 6, nullptr,
         "lanes: 6 (JX_LANES) of 6 threads, 4 on class-0 cores, 2 on SMT siblings, placement off"},
        {"past JX_MAX_LANES", 4, 1, 0, 0, true, 100, LANE_SOURCE_ENVIRONMENT, 0xFFFFFFFFu, 64, 64,
         "100 lanes requested, running 64 (JX_MAX_LANES)", nullptr},
        {"past the platform's limit", 4, 1, 0, 0, true, 8, LANE_SOURCE_COMMAND_LINE, 4, 4, 4,
         "8 lanes requested, running 4 (the most this platform can start)", "lanes: 4 (--lanes) of 4 threads"},
        {"cgroup quota bounds automatic", 8, 1, 0, 2, true, 0, LANE_SOURCE_AUTO, 0xFFFFFFFFu, 2, 2, nullptr, nullptr},
        {"explicit lanes pass the quota", 8, 1, 0, 2, true, 6, LANE_SOURCE_COMMAND_LINE, 0xFFFFFFFFu, 6, 6, nullptr,
         nullptr},
        {"classes unknown: physical cores", 4, 2, 0, 0, false, 0, LANE_SOURCE_AUTO, 0xFFFFFFFFu, 8, 4, nullptr,
         "lanes: 4 (auto) of 8 threads, 4 on class-0 cores, placement off"},
        {"no topology at all", 0, 0, 0, 0, false, 0, LANE_SOURCE_AUTO, 0xFFFFFFFFu, 1, 1, nullptr,
         "lanes: 1 (auto) of 1 threads, placement off"},
        {"limit 0 still runs one", 4, 1, 0, 0, true, 0, LANE_SOURCE_AUTO, 0, 1, 1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        ScratchArena s;
        CpuTopology t = make_topology(s.alloc(), c.cores, c.threads_per_core, c.performance, c.classes_known);
        // Must be in place before lane_plan_compute, which bounds the automatic count by it.
        t.quota = c.quota;
        LogSince log;
        LanePlan plan;
        lane_plan_compute(&plan, &t, c.requested, c.source, c.limit);
        lane_plan_log(&plan, &t);
        EXPECT_EQ(plan.threads, c.threads) << c.what;
        EXPECT_EQ(plan.lanes, c.lanes) << c.what;
        EXPECT_EQ(plan.requested, c.requested) << c.what; // kept as asked
        EXPECT_EQ(plan.source, c.source) << c.what;
        // Checked in both directions, so a case without a warning fails if one appears.
        EXPECT_EQ(log.has("lanes requested, running"), c.warn != nullptr) << c.what << log.text();
        if (c.warn) {
            EXPECT_TRUE(log.has(c.warn)) << c.what << log.text();
        }
        if (c.summary) {
            EXPECT_TRUE(log.has(c.summary)) << c.what << log.text();
        }
        // Beyond the processors found, entries repeat from the start.
        u32 found = min_u32(t.logical_count, JX_MAX_LANES);
        for (u32 j = 0; j < plan.threads; j++) {
            EXPECT_EQ(plan.processor[j], found ? plan.processor[j % found] : 0u) << c.what << " entry " << j;
        }
    }
}

TEST(LanePlan, ResolvePrecedence) {
    struct Case {
        const char *command_line; // null: no "--lanes"
        const char *env;          // JX_LANES; null: unset
        u32 configured;
        u32 source, requested;
        const char *warn;
    };
    const char *too_long = "123456789012345678901234567890123"; // does not fit 32 bytes: unset
    // A value that does not parse is reported and the next source is tried: command line, then
    // environment, then configuration, then automatic. A valid "auto" ends the search, so it
    // overrides a lower source's number with 0. An empty variable counts as unset and gives no
    // warning.
    const Case cases[] = {
        {"6", "4", 2, LANE_SOURCE_COMMAND_LINE, 6, nullptr},
        {nullptr, "4", 2, LANE_SOURCE_ENVIRONMENT, 4, nullptr},
        {nullptr, nullptr, 2, LANE_SOURCE_CONFIG, 2, nullptr},
        {nullptr, nullptr, 0, LANE_SOURCE_AUTO, 0, nullptr},
        {"auto", "4", 2, LANE_SOURCE_COMMAND_LINE, 0, nullptr},
        {nullptr, "auto", 2, LANE_SOURCE_ENVIRONMENT, 0, nullptr},
        {"0", "4", 0, LANE_SOURCE_ENVIRONMENT, 4, "--lanes \"0\" is neither a positive count nor \"auto\"; ignoring it"},
        {"-3", "4", 0, LANE_SOURCE_ENVIRONMENT, 4, "--lanes \"-3\" is neither"},
        {"1234567890", "4", 0, LANE_SOURCE_ENVIRONMENT, 4, "--lanes \"1234567890\" is neither"},
        {"8x", "4", 0, LANE_SOURCE_ENVIRONMENT, 4, "--lanes \"8x\" is neither"},
        {nullptr, "x", 3, LANE_SOURCE_CONFIG, 3, "JX_LANES=\"x\" is neither a positive count nor \"auto\"; ignoring it"},
        {nullptr, "", 3, LANE_SOURCE_CONFIG, 3, nullptr},
        {nullptr, too_long, 3, LANE_SOURCE_CONFIG, 3, nullptr},
        {"x", "y", 0, LANE_SOURCE_AUTO, 0, "JX_LANES=\"y\""},
    };
    // Cleared so that a setting in the tester's own environment cannot change the placement
    // expected below.
    EnvGuard placement("JX_LANE_PLACEMENT", nullptr);
    for (const Case &c : cases) {
        EnvGuard env("JX_LANES", c.env);
        LogSince log;
        LanePlan plan = lane_plan_resolve(c.command_line, c.configured);
        std::string what = std::string(c.command_line ? c.command_line : "-") + " / " + (c.env ? c.env : "-");
        EXPECT_EQ(plan.source, c.source) << what;
        EXPECT_EQ(plan.requested, c.requested) << what;
        // For an automatic plan the lane count depends on the machine running the test, so it is
        // compared just for explicit requests.
        if (c.requested) {
            EXPECT_EQ(plan.lanes, c.requested) << what;
        }
        EXPECT_GE(plan.threads, plan.lanes) << what;
        EXPECT_EQ(plan.placement, 0u) << what;
        EXPECT_EQ(log.has("is neither"), c.warn != nullptr) << what << log.text();
        if (c.warn) {
            EXPECT_TRUE(log.has(c.warn)) << what << log.text();
        }
    }
}

TEST(LanePlan, ResolveClampsOnAnyMachine) {
    EnvGuard env("JX_LANES", "100");
    LogSince log;
    LanePlan plan = lane_plan_resolve(nullptr, 0);
    EXPECT_TRUE(log.has("100 lanes requested, running 64 (JX_MAX_LANES)")) << log.text();
    EXPECT_EQ(plan.threads, 64u);
    EXPECT_EQ(plan.lanes, 64u);
}

TEST(LanePlan, PlacementSwitch) {
    struct Case {
        const char *value;
        u32 placement;
        bool warns;
    };
    // The match is exact and case-sensitive. An unknown value keeps placement off with a warning,
    // while an unset variable stays silent.
    const Case cases[] = {{"on", 1, false}, {"off", 0, false}, {"yes", 0, true}, {"ON", 0, true}, {nullptr, 0, false}};
    EnvGuard lanes("JX_LANES", nullptr);
    for (const Case &c : cases) {
        EnvGuard env("JX_LANE_PLACEMENT", c.value);
        LogSince log;
        LanePlan plan = lane_plan_resolve(nullptr, 0);
        EXPECT_EQ(plan.placement, c.placement) << (c.value ? c.value : "unset");
        std::string warn = std::string("JX_LANE_PLACEMENT=\"") + (c.value ? c.value : "") +
                           "\" is neither \"on\" nor \"off\"; keeping off";
        EXPECT_EQ(log.has(warn), c.warns) << log.text();
    }
}

namespace {
// Applies the plan in a thread of its own, so that a narrowed affinity ends with that thread and
// does not carry over to later tests. The new thread starts with its creator's mask, which is what
// comes back when lane_plan_apply changes nothing.
std::set<int> affinity_after_apply(const LanePlan &plan, u32 slot) {
    std::set<int> cpus;
    std::thread([&] {
        lane_plan_apply(&plan, slot);
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) cpus.insert(c);
    }).join();
    return cpus;
}
} // namespace

TEST(LanePlan, ApplyPinsToThePlansProcessors) {
    const CpuTopology *t = os_cpu_topology_get();
    ASSERT_GE(t->logical_count, 1u);
    LanePlan plan;
    lane_plan_compute(&plan, t, 2, LANE_SOURCE_COMMAND_LINE, 0xFFFFFFFFu);
    std::set<int> everything = affinity_after_apply(plan, 0); // placement off: untouched
    plan.placement = 1;
    // The expected mask is the union of the plan's processors, not the single processor of slot 1.
    // Entries are translated from logical indices to system processor numbers, and the set merges
    // repeated ones.
    std::set<int> expected;
    for (u32 i = 0; i < plan.threads; i++) expected.insert((int)t->logical[plan.processor[i]].processor);
    EXPECT_EQ(affinity_after_apply(plan, 1), expected);
    // plan.threads is the first slot number out of range. Placement is still on here, so the
    // unchanged mask is due to the slot alone.
    EXPECT_EQ(affinity_after_apply(plan, plan.threads), everything); // not a slot of the plan
}
