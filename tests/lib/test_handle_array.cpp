#include <gtest/gtest.h>

#include "lib/handle_array.h"
#include "lib/thread_context.h"

struct Rec {
    u64 value;
};

TEST(HandleArray, HandlesGoStaleAndSlotsComeBackWithNewGenerations) {
    ScratchArena s;
    Allocator a = s.alloc();
    HandleArray h;
    handle_array_init(&h, sizeof(Rec), 2, 64, &a);
    Rec r1 = {11}, r2 = {22}, r3 = {33};
    u64 a1 = handle_array_insert(&h, &r1);
    u64 a2 = handle_array_insert(&h, &r2);
    u64 a3 = handle_array_insert(&h, &r3); // grows past the first capacity
    EXPECT_GE(a1 >> 32, 1u);
    EXPECT_EQ(((Rec *)handle_array_get(&h, a3))->value, 33u);
    EXPECT_TRUE(handle_array_remove(&h, a1));
    EXPECT_EQ(handle_array_get(&h, a1), nullptr);
    EXPECT_FALSE(handle_array_remove(&h, a1));
    // The last record moved into the hole and is still found by its handle.
    EXPECT_EQ(((Rec *)handle_array_get(&h, a3))->value, 33u);
    EXPECT_EQ(((Rec *)handle_array_get(&h, a2))->value, 22u);
    u64 a4 = handle_array_insert(&h, &r1);
    EXPECT_EQ(handle_slot(a4), handle_slot(a1));
    EXPECT_NE(a4, a1);
    EXPECT_EQ(handle_array_get(&h, a1), nullptr);
    EXPECT_EQ(handle_array_get(&h, 5), nullptr); // below 2^32: no handle
    EXPECT_EQ(h.count, 3u);
}
