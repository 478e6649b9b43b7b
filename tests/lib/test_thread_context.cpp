/*
 * Checks how a ThreadContext with its two temp arenas is created, made current, reset and trimmed,
 * and which arena a ScratchArena picks. Tests that set a context in this process do so on a thread
 * of their own, leaving the test runner's thread untouched. Without a current context, scratch
 * memory comes from a fixed-size fallback arena. Calls that may stop the process run through
 * run_in_child, which hands back the exit code and the error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/thread_context.h"
#include "support/test_util.h"

// Lanes count from 0, so lane 3 is the first one outside a group of 3.
static void create_lane_3_of_3(void *) {
    ThreadContext c;
    tctx_create(&c, 3, 3, nullptr, nullptr, JX_MIB(1), 0);
}

// The lane itself is valid here; the count of 65 is what exceeds JX_MAX_LANES.
static void create_65_lanes(void *) {
    ThreadContext c;
    tctx_create(&c, 0, 65, nullptr, nullptr, JX_MIB(1), 0);
}

TEST(ThreadContext, LaneBoundsAreChecked) {
    struct Case { void (*fn)(void *); const char *text; } cases[] = {
        {create_lane_3_of_3, "tctx_create: lane 3 of 3 (JX_MAX_LANES 64)"},
        {create_65_lanes, "tctx_create: lane 0 of 65 (JX_MAX_LANES 64)"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(run_in_child(c.fn, nullptr, &err), 128 + 5);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    ThreadContext ok;
    // The highest accepted pair: lane 63 of 64 sits right at both limits.
    EXPECT_EQ(tctx_create(&ok, 63, 64, nullptr, nullptr, JX_MIB(1), 0), &ok);
    EXPECT_EQ(ok.slot, 63);
    EXPECT_EQ(ok.slot_end, 64);
    EXPECT_NE(ok.temp[0], ok.temp[1]);
}

TEST(ThreadContext, ThreadWithoutContextUsesFallback) {
    // A new thread has not called tctx_set_current, so the checks do not depend on what the
    // runner's thread has set.
    std::thread t([] {
        EXPECT_EQ(tctx_current(), nullptr);
        EXPECT_FALSE(tctx_is_host());
        tctx_reset_temp_arenas(); // nothing set up: does nothing
        ScratchArena s;
        EXPECT_EQ(allocator_as_arena(&s.allocator), tctx_fallback_scratch());
        void *p = alloc_bytes(s.alloc(), TCTX_FALLBACK_SIZE - sizeof(Arena), 1, 0);
        EXPECT_NE(p, nullptr);
    });
    t.join();
}

TEST(ThreadContext, ScratchAvoidsTheCallersArena) {
    std::thread t([] {
        ThreadContext c;
        // Lane 1 is not the host; the reset test below shows that lane 0 is.
        tctx_create(&c, 1, 2, nullptr, nullptr, JX_MIB(4), 0);
        tctx_set_current(&c);
        EXPECT_FALSE(tctx_is_host());
        EXPECT_EQ(tctx_slot(1), &c);
        ScratchArena outer;
        EXPECT_EQ(allocator_as_arena(&outer.allocator), c.temp[0]);
        // Passing the caller's allocator makes the inner scope take the other temp arena. If both
        // shared one, results meant for the caller would be mixed with scratch memory.
        ScratchArena inner(&outer.allocator);
        EXPECT_EQ(allocator_as_arena(&inner.allocator), c.temp[1]);
        alloc_bytes(inner.alloc(), 100);
        // The context is a local of this lambda, so the thread must stop pointing at it before it
        // goes out of scope.
        tctx_set_current(nullptr);
    });
    t.join();
}

TEST(ThreadContext, ResetRewindsBothTempArenas) {
    std::thread t([] {
        ThreadContext c;
        tctx_create(&c, 0, 1, nullptr, nullptr, JX_MIB(4), 0);
        tctx_set_current(&c);
        EXPECT_TRUE(tctx_is_host());
        arena_alloc(c.temp[0], 1000, 16, 0);
        arena_alloc(c.temp[1], 1000, 16, 0);
        tctx_reset_temp_arenas();
        EXPECT_EQ(arena_position(c.temp[0]), 0u);
        EXPECT_EQ(arena_position(c.temp[1]), 0u);
        EXPECT_EQ(c.temp[0]->registered, 1u); // a reset counts as first use
        tctx_set_current(nullptr);
    });
    t.join();
}

TEST(ThreadContext, FrameResetsTrimABurstAfterAQuietPeriod) {
    std::thread t([] {
        ThreadContext c;
        tctx_create(&c, 0, 1, nullptr, nullptr, JX_MIB(16), JX_KIB(64));
        tctx_set_current(&c);
        arena_alloc(c.temp[0], JX_MIB(2), 16, 1);
        // Two whole trim periods are needed. The 2 MiB burst falls in the first, which therefore
        // keeps the commit; the second sees only 1000 bytes a frame, so its trim goes back to the
        // 64 KiB step.
        for (u32 i = 0; i < 2 * TCTX_TRIM_EVERY; i++) {
            tctx_reset_temp_arenas();
            arena_alloc(c.temp[0], 1000, 16, 1); // a steady frame's use
        }
        EXPECT_EQ(c.temp[0]->committed, JX_KIB(64));
        EXPECT_EQ(c.temp[1]->committed, JX_KIB(64));
        tctx_set_current(nullptr);
        for (Arena *a : c.temp) arena_destroy(a);
    });
    t.join();
}

// The alignment is used as a divisor in the child, so it must not be 0.
struct FallbackCase { u64 size, align; };

// Runs in a child: a failed allocation stops it with the out-of-memory trap,
// a misplaced one exits 1.
static void fallback_alloc(void *user) {
    const FallbackCase *c = (const FallbackCase *)user;
    // Clearing the context makes the scratch arena below choose the fallback even if this thread
    // had one set.
    tctx_set_current(nullptr);
    tctx_reset_temp_arenas();
    Arena *a = tctx_fallback_scratch();
    if (a->reserved != TCTX_FALLBACK_SIZE || a->committed != TCTX_FALLBACK_SIZE || a->owns) _exit(1);
    ScratchArena s;
    void *p = alloc_bytes(s.alloc(), c->size, c->align, 1);
    if ((uintptr_t)p % c->align != 0) _exit(1);
    if (a->registered) _exit(1); // no source file: never registered
}

TEST(ThreadContext, FallbackHoldsItsWholeSizeAtAnyAlignment) {
    // A request for the full size leaves no room for padding or a header, so the first byte must
    // already be aligned to 16. The last row asks for more alignment than that and is judged by
    // the address, not by the offset in the arena.
    const FallbackCase cases[] = {
        {TCTX_FALLBACK_SIZE, 1},
        {TCTX_FALLBACK_SIZE, 16},
        {TCTX_FALLBACK_SIZE - 16, 16},
        {64, 64},
    };
    for (const FallbackCase &c : cases) {
        std::string err;
        EXPECT_EQ(run_in_child(fallback_alloc, (void *)&c, &err), 0) << c.size << " at " << c.align << "\n" << err;
    }
}
