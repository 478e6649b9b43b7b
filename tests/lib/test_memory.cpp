#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "os/os.h"
#include "support/test_util.h"

TEST(Arena, DefaultCommitCoversFirst64KiB) {
    Arena *a = arena_create(JX_MIB(1), 0, __FILE__, __LINE__);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->committed, 65536u);
    for (int i = 0; i < 64; i++) arena_alloc(a, 1024, 1, 1);
    EXPECT_EQ(a->committed, 65536u);
    EXPECT_EQ(arena_position(a), 65536u);
    arena_alloc(a, 1, 1, 1);
    EXPECT_EQ(a->committed, 131072u);
    arena_destroy(a);
}

TEST(Arena, AlignmentPacksAndGaps) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    u8 *p1 = (u8 *)arena_alloc(a, 1, 1, 0);
    u8 *p2 = (u8 *)arena_alloc(a, 1, 1, 0);
    EXPECT_EQ(p2, p1 + 1);
    arena_reset(a);
    arena_alloc(a, 1, 1, 0);
    u8 *p64 = (u8 *)arena_alloc(a, 8, 64, 0);
    EXPECT_EQ(p64 - a->buffer, 64);
    EXPECT_EQ(a->last_offset, 64u);
    arena_destroy(a);
}

TEST(Arena, ZeroFlagClearsReusedMemory) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    u8 *p = (u8 *)arena_alloc(a, 256, 16, 0);
    memset(p, 0xAB, 256);
    arena_reset(a);
    u8 *q = (u8 *)arena_alloc(a, 256, 16, 1);
    ASSERT_EQ(p, q);
    for (int i = 0; i < 256; i++) ASSERT_EQ(q[i], 0) << i;
    arena_destroy(a);
}

TEST(Arena, ReallocGrowsLastInPlaceAndCopiesOlder) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    char *first = (char *)arena_alloc(a, 8, 16, 0);
    memcpy(first, "abcdefgh", 8);
    char *last = (char *)arena_alloc(a, 8, 16, 0);
    EXPECT_EQ(arena_realloc(a, last, 4000, 0), last);
    EXPECT_EQ(arena_position(a), (u64)(last - (char *)a->buffer) + 4000);
    char *moved = (char *)arena_realloc(a, first, 16, 0);
    EXPECT_NE(moved, first);
    EXPECT_EQ(memcmp(moved, "abcdefgh", 8), 0);
    // A pointer given back by a reset yields null.
    arena_reset(a);
    EXPECT_EQ(arena_realloc(a, last, 16, 0), nullptr);
    arena_destroy(a);
}

TEST(Arena, ReallocThatMustMoveCopiesOnlyTheOldBytes) {
    // A refused commit makes the in-place growth fail, so the last
    // allocation moves; the copy must take the old length, not the new one.
    Arena *a = ARENA_CREATE(JX_MIB(4), 4096);
    u8 *p = (u8 *)arena_alloc(a, 100, 16, 0);
    for (int i = 0; i < 100; i++) p[i] = (u8)i;
    os_mem_fail_next_commits(1);
    u8 *q = (u8 *)arena_realloc(a, p, 200000, 1);
    ASSERT_NE(q, p);
    for (int i = 0; i < 100; i++) ASSERT_EQ(q[i], (u8)i) << i;
    for (int i = 100; i < 200000; i += 997) ASSERT_EQ(q[i], 0) << i;
    arena_destroy(a);
}

TEST(Arena, TempScopeGivesMemoryBack) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    arena_alloc(a, 10, 1, 0);
    ArenaTemp t = arena_temp_begin(a);
    void *inside = arena_alloc(a, 100, 16, 0);
    arena_alloc(a, 1000, 16, 0);
    arena_temp_end(t);
    EXPECT_EQ(arena_alloc(a, 100, 16, 0), inside);
    arena_destroy(a);
}

// A burst's commit is given back only once a whole trim period has passed
// without it (a scope that ended still counts as used), and the memory
// commits again, zeroed, when it is asked for.
TEST(Arena, TrimGivesBackWhatThePeriodDidNotUse) {
    Arena *a = ARENA_CREATE(JX_MIB(4), JX_KIB(64));
    {
        ArenaTemp t = arena_temp_begin(a);
        memset(arena_alloc(a, JX_MIB(1), 16, 0), 0xab, JX_MIB(1));
        arena_temp_end(t);
    }
    arena_reset(a);
    u64 burst = a->committed;
    EXPECT_GE(burst, JX_MIB(1));
    arena_trim(a); // the burst fell in this period: kept
    EXPECT_EQ(a->committed, burst);
    arena_alloc(a, 100, 16, 0);
    arena_reset(a);
    arena_trim(a); // a quiet period: back to one step
    EXPECT_EQ(a->committed, JX_KIB(64));
    u8 *again = (u8 *)arena_alloc(a, JX_MIB(1), 16, 0);
    EXPECT_EQ(again[JX_MIB(1) - 1], 0); // fresh pages, not the old bytes
    again[JX_MIB(1) - 1] = 1;
    arena_alloc(a, 100, 16, 0);
    arena_trim(a); // what is in use now is never given back
    EXPECT_GE(a->committed, arena_position(a));
    EXPECT_EQ(again[JX_MIB(1) - 1], 1);
    arena_destroy(a);
}

TEST(Arena, BufferArena) {
    alignas(16) u8 small[sizeof(Arena)];
    EXPECT_EQ(arena_from_buffer(small, sizeof small, __FILE__, __LINE__), nullptr);
    alignas(16) u8 mem[1024];
    memset(mem, 0x5A, sizeof mem);
    Arena *a = arena_from_buffer(mem, sizeof mem, nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reserved, sizeof mem - sizeof(Arena));
    EXPECT_EQ(a->committed, a->reserved);
    arena_alloc(a, a->reserved, 1, 0);
    arena_destroy(a);
    EXPECT_EQ(mem[sizeof mem - 1], 0x5A);
}

static void exhaust_named_arena(void *) {
    Arena *a = ARENA_CREATE(JX_KIB(64), 0);
    arena_set_name(a, "test: small");
    arena_alloc(a, JX_KIB(64), 1, 0); // ends exactly at the reservation
    arena_alloc(a, 1, 1, 0);
}

static void exhaust_buffer_arena(void *) {
    alignas(16) static u8 mem[512];
    Arena *a = arena_from_buffer(mem, sizeof mem, nullptr, 0);
    arena_alloc(a, 1024, 1, 0);
}

// A size so large that offset + size wraps past zero must not be taken as
// fitting: growing the last allocation in place would claim it succeeded.
static void realloc_wrapping_size(void *) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    arena_set_name(a, "test: wrap");
    arena_alloc(a, 16, 16, 0);
    void *p = arena_alloc(a, 16, 16, 0);
    arena_realloc(a, p, ~0ull - 8, 0);
}

TEST(Arena, ExhaustionStopsWithItsMessage) {
    std::string usable = std::to_string(512 - sizeof(Arena)) + " B";
    struct Case {
        void (*fn)(void *);
        std::string text;
    } cases[] = {
        {exhaust_named_arena, "assert triggered: arena 'test: small' out of memory. request 1 B, remaining 0 B, reserved 64 KB"},
        {exhaust_buffer_arena,
         "assert triggered: arena '?' out of memory. request 1 KB, remaining " + usable + ", reserved " + usable},
        {realloc_wrapping_size, "assert triggered: arena 'test: wrap' out of memory. request "},
    };
    for (const Case &c : cases) {
        std::string err;
        int code = run_in_child(c.fn, nullptr, &err);
        EXPECT_EQ(code, 128 + 5) << err; // SIGTRAP from the breakpoint
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

TEST(Arena, FailedInitialCommitReturnsNull) {
    os_mem_fail_next_commits(1);
    EXPECT_EQ(arena_create(JX_MIB(1), 0, __FILE__, __LINE__), nullptr);
    EXPECT_NE(log_tail_text().find("arena create failed to commit initial memory. commit size 65536 reserve size 1048576"),
              std::string::npos);
}

TEST(Arena, RegistersLazilyAndLeavesOnDestroy) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    EXPECT_EQ(a->registered, 0u);
    arena_alloc(a, 16, 16, 0);
    ASSERT_EQ(a->registered, 1u);
    AllocatorRegistryEntry e;
    ASSERT_TRUE(allocator_registry_get((i32)a->registry_index, &e));
    EXPECT_STREQ(e.kind, "arena");
    EXPECT_EQ(e.used(e.context), 16u);
    arena_set_name(a, "test: relabelled");
    ASSERT_TRUE(allocator_registry_get((i32)a->registry_index, &e));
    EXPECT_STREQ(e.label, "test: relabelled");
    i32 index = (i32)a->registry_index;
    arena_destroy(a);
    EXPECT_FALSE(allocator_registry_get(index, &e));
}

static u64 fake_capacity(void *) { return 1; }

TEST(AllocatorRegistry, FullTableRefuses) {
    AllocatorRegistryEntry e = {};
    e.capacity = fake_capacity;
    e.kind = "arena";
    std::vector<i32> taken;
    for (;;) {
        i32 i = allocator_registry_add(&e);
        if (i < 0) break;
        taken.push_back(i);
        ASSERT_LE(taken.size(), (size_t)ALLOCATOR_REGISTRY_CAPACITY);
    }
    EXPECT_GT(taken.size(), 0u);
    allocator_registry_remove(-1);
    allocator_registry_set_label(-1, nullptr, "x");
    allocator_registry_remove(taken.back());
    EXPECT_EQ(allocator_registry_add(&e), taken.back()); // the freed entry is reused
    for (i32 i : taken) allocator_registry_remove(i);
}

TEST(Allocator, ArenaSlotsAndRecognition) {
    Arena *a = ARENA_CREATE(JX_MIB(1), 0);
    Allocator al = allocator_arena(a);
    EXPECT_EQ(allocator_as_arena(&al), a);
    EXPECT_EQ(allocator_as_arena(nullptr), nullptr);
    void *p = allocator_alloc(&al, 24);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    EXPECT_EQ(al.used(al.context), 24u);
    EXPECT_EQ(al.remaining(al.context), al.capacity(al.context) - 24);
    allocator_free(&al, p); // does nothing on an arena
    EXPECT_EQ(al.used(al.context), 24u);
    al.reset(al.context);
    EXPECT_EQ(al.used(al.context), 0u);
    al.destroy(al.context);
}

// A count whose byte size wraps past 64 bits must not come back as the small
// block the wrapped size names.
TEST(Allocator, ArrayCountThatOverflowsFails) {
    TlsfHeap *heap = tlsf_create_raw(JX_MIB(16), JX_KIB(64));
    Allocator a;
    allocator_from_tlsf(&a, heap);
    struct Case {
        const char *what;
        u64 count;
    };
    const Case cases[] = {
        {"wraps to 8 bytes", (1ull << 61) + 1},
        {"wraps to 0 bytes", 1ull << 61},
        {"largest count", ~0ull},
    };
    for (const Case &c : cases) EXPECT_EQ(alloc_array<u64>(a, c.count), nullptr) << c.what;
    u64 *fits = alloc_array<u64>(a, 1000);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits[999], 0u);
    tlsf_destroy(heap);
}
