/*
 * Exercises an allocator that hands out offset ranges inside a u32-sized space and files free
 * ranges in size bins. Each successful request yields a 64-bit handle: the offset is read from it,
 * and the same handle goes back to oa_free exactly once. The bin rounding checked first decides
 * which sizes the later tests can expect to be served. Those tests go through Oa, and they cover
 * whole-space requests, merging, node exhaustion, misuse in a child process and a random run
 * against a model.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <map>
#include <random>
#include <string>
#include "lib/offset_allocator.h"
#include "support/test_util.h"

namespace {

// Couples one allocator with the arena that backs it, so destroying the arena is the only cleanup.
// Do not copy an Oa: both copies would destroy the same arena.
struct Oa {
    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    OffsetAllocator oa;
    Oa(u32 size, u32 max_allocs) { oa_init(&oa, size, max_allocs, allocator_arena(arena)); }
    ~Oa() { arena_destroy(arena); }
    u64 alloc(u32 size) { return oa_allocate(&oa, size); }
    void free(u64 a) { oa_free(&oa, a); }
    // The report packs two values: total free storage in the low 32 bits, the largest free range
    // in the high 32.
    u32 free_storage() { return (u32)oa_storage_report(&oa); }
    u32 largest() { return (u32)(oa_storage_report(&oa) >> 32); }
};

} // namespace

TEST(OffsetAllocator, SmallFloatBins) {
    struct Case { u32 size, down, up; };
    const Case cases[] = {
        {0, 0, 0},    {1, 1, 1},    {7, 7, 7},    {8, 8, 8},    {9, 9, 9},
        {15, 15, 15}, {16, 16, 16}, {17, 16, 17}, {18, 17, 17}, {19, 17, 18},
        {1u << 20, 144, 144}, {(1u << 20) + 1, 144, 145}, {0xFFFFFFFFu, 239, 240},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(oa_bin_round_down(c.size), c.down) << c.size;
        EXPECT_EQ(oa_bin_round_up(c.size), c.up) << c.size;
    }
    EXPECT_EQ(oa_bin_to_size(17), 18u);
    EXPECT_EQ(oa_bin_to_size(144), 1u << 20);
    // Every size lies between its two bins' lower bounds.
    std::mt19937 rng(7);
    for (u32 i = 0; i < 100000; i++) {
        u32 s = (u32)(rng() >> (rng() % 32));
        ASSERT_LE(oa_bin_to_size(oa_bin_round_down(s)), s);
        // Bin 240 is the round-up result for 0xFFFFFFFF; its lower bound would be 2^32, which a
        // u32 cannot hold, so it is left out.
        if (oa_bin_round_up(s) < 240) {
            ASSERT_GE(oa_bin_to_size(oa_bin_round_up(s)), s);
        }
    }
}

// The whole space is filed in its round-down bin while a request searches
// from its round-up bin: only a size that is a bin lower bound is taken whole
// in one request.
TEST(OffsetAllocator, WholeSpaceInOneRequestOnlyAtABinLowerBound) {
    struct Case { u32 size; bool whole_fits; };
    // 19 fails because its only range is filed in bin 17, which starts at 18, while the request
    // searches from bin 18. 18 rounds to bin 17 both ways and fits.
    const Case cases[] = {{1u << 20, true}, {512, true}, {18, true}, {1000001, false}, {19, false}};
    for (const Case &c : cases) {
        Oa o(c.size, 16);
        u64 a = o.alloc(c.size);
        if (!c.whole_fits) {
            EXPECT_EQ(a, OA_NO_SPACE) << c.size;
            EXPECT_EQ(o.free_storage(), c.size);
            continue;
        }
        ASSERT_NE(a, OA_NO_SPACE) << c.size;
        EXPECT_EQ(oa_allocation_offset(a), 0u);
        EXPECT_EQ(oa_storage_report(&o.oa), 0u) << c.size;
        o.free(a);
        EXPECT_EQ(o.free_storage(), c.size);
        EXPECT_EQ(o.largest(), c.size);
    }
}

TEST(OffsetAllocator, NeighboursMergeInEitherOrder) {
    for (bool forward : {true, false}) {
        Oa o(1u << 16, 16);
        u64 a = o.alloc(100);
        u64 b = o.alloc(200);
        u64 c = o.alloc(300);
        EXPECT_EQ(oa_allocation_offset(b), 100u);
        EXPECT_EQ(oa_allocation_offset(c), 300u);
        o.free(forward ? a : b);
        o.free(forward ? b : a);
        // a and b became one range of 300 at offset 0: a request of 300 takes it.
        u64 again = o.alloc(288); // a bin lower bound, so the 300 range qualifies
        // Offset 0 proves the merge: neither 100 nor 200 alone holds 288, so without it the
        // request would come from the tail behind c.
        EXPECT_EQ(oa_allocation_offset(again), 0u) << forward;
        o.free(again);
        // c now has free ranges on both sides and must join them for the largest range to equal
        // the whole space.
        o.free(c);
        EXPECT_EQ(o.free_storage(), 1u << 16);
        EXPECT_EQ(o.largest(), 1u << 16);
    }
}

TEST(OffsetAllocator, NodesRunOutAfterMaximumAllocations) {
    const u32 n = 8;
    Oa o(1u << 16, n);
    EXPECT_EQ(o.oa.node_capacity, n + 2);
    u64 last = 0;
    for (u32 i = 0; i < n; i++) {
        last = o.alloc(16);
        ASSERT_NE(last, OA_NO_SPACE) << i;
    }
    EXPECT_EQ(o.oa.free_top, 0u);
    EXPECT_EQ(o.alloc(16), OA_NO_SPACE);
    // Only 8 * 16 = 128 of 65536 units are taken, yet the report is 0: without nodes, no free
    // storage can be handed out.
    EXPECT_EQ(oa_storage_report(&o.oa), 0u);
    o.free(last);
    EXPECT_NE(o.alloc(16), OA_NO_SPACE);
}

TEST(OffsetAllocator, MisuseOfFreeStopsTheProgram) {
    struct Case { void (*fn)(void *); const char *text; };
    const Case cases[] = {
        {[](void *) {
             signal(SIGTRAP, SIG_DFL); // the message is under test, not the crash record
             Oa o(1024, 4);
             u64 a = o.alloc(10);
             o.free(a);
             o.free(a);
         },
         "assert triggered: oa_free: double free"},
        {[](void *) {
             signal(SIGTRAP, SIG_DFL);
             Oa o(1024, 4);
             o.free(OA_NO_SPACE);
         },
         "assert triggered: oa_free: invalid allocation"},
    };
    for (const Case &c : cases) {
        std::string err;
        // The child dies from SIGTRAP under the default action, which run_in_child reports as 128
        // plus the signal number.
        EXPECT_EQ(run_in_child(c.fn, nullptr, &err), 128 + SIGTRAP) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

// Random allocations and frees against a model: ranges stay inside the space
// and apart, free storage matches, and freeing everything restores one range.
TEST(OffsetAllocator, RandomSequencesAgreeWithAModel) {
    const u32 space = 1u << 24;
    const u32 max_allocs = 4096;
    Oa o(space, max_allocs);
    std::mt19937 rng(99);
    std::map<u32, std::pair<u32, u64>> live; // offset -> size, handle
    u64 used = 0;
    for (u32 step = 0; step < 50000; step++) {
        if (rng() % 2 == 0 || live.empty()) {
            u32 size = rng() % 8 == 0 ? 1 + rng() % 65536 : 1 + rng() % 512;
            u64 a = o.alloc(size);
            if (a == OA_NO_SPACE) {
                // Out of nodes, or no bin that serves the size holds a range.
                if (live.size() < max_allocs) {
                    ASSERT_LT(o.largest(), oa_bin_to_size(oa_bin_round_up(size)));
                }
                continue;
            }
            u32 off = oa_allocation_offset(a);
            ASSERT_LE((u64)off + size, space);
            // The first live range at or after off. A duplicate offset is caught too, since size
            // is at least 1 and off + size would pass next->first.
            auto next = live.lower_bound(off);
            if (next != live.end()) {
                ASSERT_LE((u64)off + size, next->first) << "overlaps the next range";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE((u64)prev->first + prev->second.first, off) << "overlaps the previous range";
            }
            live[off] = {size, a};
            used += size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            o.free(it->second.second);
            used -= it->second.first;
            live.erase(it);
        }
        // Reads the field, not the report, because the report drops to 0 when nodes run out while
        // this count must still match the model.
        ASSERT_EQ(o.oa.free_storage, space - used);
    }
    for (auto &[off, v] : live) o.free(v.second);
    EXPECT_EQ(o.free_storage(), space);
    EXPECT_EQ(o.largest(), space);
    // 2^24 is a bin lower bound, so one request can take the whole space.
    EXPECT_NE(o.alloc(space), OA_NO_SPACE);
}
