#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <vector>
#include "lib/allocator_tlsf.h"
#include "os/os.h"
#include "support/test_util.h"

namespace {

struct Heap {
    TlsfHeap *heap;
    Allocator a;
    Heap(u64 reserve, u64 pool) : heap(TLSF_CREATE(reserve, pool)) { allocator_from_tlsf(&a, heap); }
    ~Heap() { tlsf_destroy(heap); }
    void *alloc(u64 size, u64 align = 8, b32 zero = 0) { return a.alloc(a.context, size, align, zero); }
    void *realloc(void *p, u64 size, b32 zero = 0) { return a.realloc(a.context, p, size, zero); }
    void free(void *p) { a.free(a.context, p); }
};

u64 size_of(const TlsfBlock *b) { return b->size & ~3ull; }
TlsfBlock *next_of(TlsfBlock *b) { return (TlsfBlock *)((u8 *)b + TLSF_PAYLOAD_OFFSET + size_of(b) - 8); }

// Walks the pool block by block and checks what must hold between
// operations: flags agree with neighbours, no two free blocks touch, every
// free block is on the list of its class, and the walk ends on the sentinel.
// Returns the number of free blocks.
u32 check_pool(TlsfHeap *heap) {
    TlsfControl *c = heap->control;
    u32 listed = 0;
    for (u32 fl = 0; fl < TLSF_FL_COUNT; fl++) {
        for (u32 sl = 0; sl < TLSF_SL_COUNT; sl++) {
            bool bit = (c->sl_bitmap[fl] >> sl) & 1;
            EXPECT_EQ(bit, c->heads[fl][sl] != &c->null_block) << fl << "/" << sl;
            for (TlsfBlock *b = c->heads[fl][sl]; b != &c->null_block; b = b->next_free) {
                EXPECT_TRUE(b->size & 1);
                listed++;
            }
        }
        EXPECT_EQ((c->fl_bitmap >> fl) & 1, c->sl_bitmap[fl] != 0 ? 1u : 0u);
    }
    TlsfBlock *b = (TlsfBlock *)((u8 *)c + TLSF_FIRST_BLOCK);
    u32 free_blocks = 0;
    bool prev_free = false;
    for (;;) {
        bool is_free = b->size & 1;
        EXPECT_EQ(((b->size >> 1) & 1) != 0, prev_free);
        if (size_of(b) == 0) break;
        EXPECT_GE(size_of(b), (u64)TLSF_MIN_BLOCK);
        EXPECT_EQ(size_of(b) % 8, 0u);
        if (is_free) {
            EXPECT_FALSE(prev_free) << "two free blocks touch";
            free_blocks++;
        }
        TlsfBlock *next = next_of(b);
        if (is_free) {
            EXPECT_EQ(next->prev_phys, b);
        }
        prev_free = is_free;
        b = next;
    }
    EXPECT_EQ(b, heap->last_block);
    EXPECT_EQ(free_blocks, listed);
    return free_blocks;
}

} // namespace

TEST(Tlsf, BlockSizesFollowTheAdjustmentRule) {
    Heap h(JX_MIB(4), JX_KIB(256));
    struct Case { u64 request, block; };
    const Case cases[] = {{1, 24}, {8, 24}, {24, 24}, {25, 32}, {100, 104}, {256, 256}, {1000, 1000}};
    for (const Case &c : cases) {
        void *p = h.alloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(tlsf_block_size_of(p), c.block) << c.request;
        EXPECT_EQ((uintptr_t)p % 8, 0u);
    }
    EXPECT_EQ(h.alloc(0), nullptr);
    EXPECT_EQ(h.alloc((1ull << 32) - 7), nullptr);
    // Alignments up to 8, 0 included, take the plain search.
    for (u64 align : {0, 1, 2, 4, 8}) {
        void *p = h.alloc(100, align);
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ(tlsf_block_size_of(p), 104u) << align;
    }
    check_pool(h.heap);
}

TEST(Tlsf, FreedNeighboursMergeAndServeTheirCombinedSize) {
    Heap h(JX_MIB(4), JX_KIB(256));
    u8 *a = (u8 *)h.alloc(1000);
    u8 *b = (u8 *)h.alloc(2000);
    void *fence = h.alloc(64);
    u64 committed = h.heap->committed;
    h.free(a);
    h.free(b);
    check_pool(h.heap);
    u8 *both = (u8 *)h.alloc(1000 + 2000 + 8);
    EXPECT_EQ(both, a);
    EXPECT_EQ(h.heap->committed, committed);
    h.free(both);
    h.free(fence);
    // Everything merged back into one free block.
    EXPECT_EQ(check_pool(h.heap), 1u);
    EXPECT_EQ(tlsf_used_bytes(h.heap), 0u);
}

TEST(Tlsf, GrowsByCommitStepsUntilTheReservationIsFull) {
    const u64 step = JX_KIB(64);
    Heap h(JX_KIB(512), step);
    void *big = h.alloc(JX_KIB(200));
    ASSERT_NE(big, nullptr);
    EXPECT_GT(h.heap->committed, step);
    EXPECT_EQ(h.heap->committed % step, 0u);
    memset(big, 0xAB, JX_KIB(200)); // the grown memory is really committed
    check_pool(h.heap);
    u64 committed = h.heap->committed;
    EXPECT_EQ(h.alloc(JX_KIB(600)), nullptr);
    EXPECT_EQ(h.heap->committed, committed);
    // The rest of the reservation still serves what fits.
    void *rest = h.alloc(JX_KIB(150));
    ASSERT_NE(rest, nullptr);
    memset(rest, 0xCD, JX_KIB(150));
    EXPECT_EQ(h.heap->committed, JX_KIB(512));
    check_pool(h.heap);
}

TEST(Tlsf, FailedGrowthCommitReturnsNullAndKeepsTheHeap) {
    Heap h(JX_MIB(1), JX_KIB(64));
    os_mem_fail_next_commits(1);
    EXPECT_EQ(h.alloc(JX_KIB(200)), nullptr);
    check_pool(h.heap);
    EXPECT_NE(h.alloc(JX_KIB(200)), nullptr);
}

TEST(Tlsf, LargeAlignmentReusesTheLeadingGap) {
    Heap h(JX_MIB(4), JX_KIB(256));
    void *first = h.alloc(40); // moves the free block off any lucky alignment
    u8 *p = (u8 *)h.alloc(1000, 256);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 256, 0u);
    check_pool(h.heap);
    // The gap before the aligned block became a free block of its own.
    u8 *small = (u8 *)h.alloc(24);
    EXPECT_GT(small, (u8 *)first);
    EXPECT_LT(small, p);
    for (u64 align : {16, 32, 64, 128, 4096}) {
        void *q = h.alloc(100, align);
        ASSERT_NE(q, nullptr) << align;
        EXPECT_EQ((uintptr_t)q % align, 0u) << align;
    }
    check_pool(h.heap);
}

TEST(Tlsf, GrowthServesTheSearchSizeOfAnAlignedRequest) {
    // A small commit step, and a pool whose only block is in use, so that the
    // new block alone must hold the aligned request and its gap.
    Heap h(JX_MIB(1), 8192);
    void *filler = h.alloc(8192 - TLSF_POOL_OVERHEAD - 8);
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(check_pool(h.heap), 0u);
    for (u64 align : {4096, 2048, 256}) {
        void *p = h.alloc(100, align);
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ((uintptr_t)p % align, 0u) << align;
        EXPECT_EQ(h.heap->committed % 8192, 0u) << align;
        check_pool(h.heap);
    }
}

TEST(Tlsf, ReallocGrowsIntoAFreeNeighbourInPlace) {
    Heap h(JX_MIB(4), JX_KIB(256));
    u8 *p = (u8 *)h.realloc(nullptr, 100);
    u8 *next = (u8 *)h.alloc(500);
    void *fence = h.alloc(64);
    memset(p, 7, 100);
    h.free(next);
    u8 *grown = (u8 *)h.realloc(p, 400, 1);
    EXPECT_EQ(grown, p);
    EXPECT_EQ(grown[99], 7);
    EXPECT_EQ(grown[104], 0); // the old block held 104 bytes
    EXPECT_EQ(grown[399], 0);
    // No room beside it now: it moves and keeps its bytes.
    u8 *moved = (u8 *)h.realloc(grown, 5000);
    EXPECT_NE(moved, grown);
    EXPECT_EQ(moved[0], 7);
    // Shrinking keeps the address and gives the tail back.
    EXPECT_EQ(h.realloc(moved, 64), moved);
    EXPECT_EQ(h.realloc(moved, 0), nullptr);
    h.free(fence);
    EXPECT_EQ(check_pool(h.heap), 1u);
    EXPECT_EQ(tlsf_used_bytes(h.heap), 0u);
}

TEST(Tlsf, FreeOfNullThroughTheAllocatorDoesNothing) {
    Heap h(JX_MIB(1), JX_KIB(64));
    void *p = h.alloc(100);
    u64 used = tlsf_used_bytes(h.heap);
    h.free(nullptr);
    tlsf_free_block(h.heap->control, nullptr);
    EXPECT_EQ(tlsf_used_bytes(h.heap), used);
    h.free(p);
    EXPECT_EQ(tlsf_used_bytes(h.heap), 0u);
}

TEST(Tlsf, ZeroFlagClearsReusedMemory) {
    Heap h(JX_MIB(1), JX_KIB(64));
    u8 *p = (u8 *)h.alloc(256);
    memset(p, 0xFF, 256);
    h.free(p);
    for (u64 align : {8, 64}) {
        u8 *q = (u8 *)h.alloc(256, align, 1);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(std::all_of(q, q + 256, [](u8 v) { return v == 0; })) << align;
        h.free(q);
    }
}

TEST(Tlsf, RegistersOnFirstUseUnderItsKind) {
    TlsfHeap *heap = TLSF_CREATE(JX_MIB(2), JX_KIB(64));
    EXPECT_EQ(heap->registered, 0u);
    tlsf_alloc(heap, 10, 8, 0);
    ASSERT_EQ(heap->registered, 1u);
    tlsf_set_label(heap, "test: heap");
    AllocatorRegistryEntry e = {};
    ASSERT_TRUE(allocator_registry_get((i32)heap->registry_index, &e));
    EXPECT_STREQ(e.kind, "tlsf");
    EXPECT_STREQ(e.label, "test: heap");
    EXPECT_EQ(e.capacity(e.context), JX_MIB(2));
    i32 index = (i32)heap->registry_index;
    Allocator a;
    allocator_from_tlsf(&a, heap);
    EXPECT_EQ(a.capacity(a.context), JX_MIB(2));
    EXPECT_EQ(a.remaining(a.context), JX_MIB(2) - JX_KIB(64));
    a.destroy(a.context);
    EXPECT_FALSE(allocator_registry_get(index, &e));
}

// A pool of 4 GiB or more could make a block no size class holds.
TEST(Tlsf, PoolStaysBelowTheLargestSizeClass) {
    Heap h(JX_GIB(8), JX_MIB(1));
    EXPECT_LT(h.a.capacity(h.a.context), JX_GIB(4));
    void *a = h.alloc(JX_GIB(3));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(h.alloc(JX_GIB(3)), nullptr);
    h.free(a);
    EXPECT_EQ(check_pool(h.heap), 1u);
}

// A trim gives back the pages inside a free block and nothing else: the
// blocks around it keep every byte, the pool's records hold, and the block
// serves an allocation again.
TEST(Tlsf, TrimGivesBackFreeBlockPagesOnly) {
    Heap h(JX_MIB(64), JX_MIB(4));
    const u64 big = JX_KIB(512);
    u8 *before = (u8 *)h.alloc(big), *middle = (u8 *)h.alloc(big), *after = (u8 *)h.alloc(big);
    ASSERT_TRUE(before && middle && after);
    memset(before, 0xB1, big);
    memset(middle, 0xCC, big);
    memset(after, 0xA7, big);
    h.free(middle);
    tlsf_trim(h.heap);
    check_pool(h.heap);
    u8 *inner = (u8 *)(((uintptr_t)middle + 2 * 4096) & ~(uintptr_t)4095);
    EXPECT_EQ(resident_pages(inner, JX_KIB(256)), 0);
    for (u64 i = 0; i < big; i++) {
        ASSERT_EQ(before[i], 0xB1) << i;
        ASSERT_EQ(after[i], 0xA7) << i;
    }
    u8 *again = (u8 *)h.alloc(big);
    ASSERT_EQ(again, middle);
    memset(again, 0x5A, big);
    EXPECT_EQ(again[big - 1], 0x5A);
    check_pool(h.heap);
}

// Random alloc, realloc and free against a model of the live blocks: no two
// overlap, each keeps its bytes and alignment, the accounting matches, and
// freeing everything leaves one free block.
TEST(Tlsf, RandomSequencesAgreeWithAModel) {
    Heap h(JX_MIB(256), JX_KIB(256));
    std::mt19937 rng(12345);
    struct Live { u64 size; u8 fill; };
    std::map<u8 *, Live> live;
    auto pick_size = [&]() -> u64 {
        u32 kind = rng() % 10;
        if (kind < 6) return 1 + rng() % 256;
        if (kind < 9) return 1 + rng() % 8192;
        return 1 + rng() % JX_KIB(512);
    };
    auto verify = [&](u8 *p, const Live &l) {
        for (u64 i = 0; i < l.size; i += 1 + l.size / 16) ASSERT_EQ(p[i], l.fill);
        ASSERT_EQ(p[l.size - 1], l.fill);
    };
    for (u32 step = 0; step < 20000; step++) {
        u32 op = rng() % 10;
        if (op < 4 || live.empty()) {
            u64 size = pick_size();
            u64 align = 1ull << (rng() % 9);
            u8 *p = (u8 *)h.alloc(size, align);
            ASSERT_NE(p, nullptr) << size;
            ASSERT_EQ((uintptr_t)p % align, 0u);
            u8 fill = (u8)rng();
            memset(p, fill, size);
            live[p] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            u8 *p = it->first;
            Live l = it->second;
            verify(p, l);
            live.erase(it);
            if (op < 8) {
                h.free(p);
            } else {
                u64 size = pick_size();
                u8 *q = (u8 *)h.realloc(p, size);
                ASSERT_NE(q, nullptr);
                for (u64 i = 0; i < std::min(size, l.size); i += 97) ASSERT_EQ(q[i], l.fill);
                memset(q, l.fill, size);
                live[q] = {size, l.fill};
            }
        }
        if (step % 500 == 250) tlsf_trim(h.heap); // the walk and the verifies after it see no damage
        if (step % 2000 == 0) {
            check_pool(h.heap);
            u64 sum = 0;
            u8 *end = nullptr;
            for (auto &[p, l] : live) {
                ASSERT_GE(p, end) << "blocks overlap";
                end = p + l.size;
                sum += tlsf_block_size_of(p);
            }
            ASSERT_EQ(tlsf_used_bytes(h.heap), sum);
        }
    }
    for (auto &[p, l] : live) {
        verify(p, l);
        h.free(p);
    }
    EXPECT_EQ(tlsf_used_bytes(h.heap), 0u);
    EXPECT_EQ(check_pool(h.heap), 1u);
}
