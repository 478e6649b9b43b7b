// Hands out ranges of a fixed-size space by offset (GPU heaps, descriptor
// tables, staged buffers) without touching the space itself. Constant time:
// free ranges are filed in 256 bins on a 3-bit-mantissa float scale and
// neighbouring free ranges merge on release. All bookkeeping is allocated
// once by `oa_init`. One owner, no locking.
#pragma once
#include "lib/memory.h"

enum {
    OA_TOP_BINS = 32,
    OA_LEAF_BINS = 8,
    OA_BIN_COUNT = OA_TOP_BINS * OA_LEAF_BINS,
};

constexpr u32 OA_NONE = 0xFFFFFFFFu;
// The allocation handle meaning "no space".
constexpr u64 OA_NO_SPACE = ~0ull;

struct OaNode {
    u32 offset;
    u32 size;
    u32 bin_prev;
    u32 bin_next;
    u32 neighbour_prev;
    u32 neighbour_next;
    u32 used;
};

struct OffsetAllocator {
    u32 size;
    u32 node_capacity; // maximum allocations + 2
    u32 free_storage;  // sum of the sizes of all free ranges
    u32 used_top_bins;
    u8 used_leaf_bins[OA_TOP_BINS];
    u32 bin_heads[OA_BIN_COUNT];
    OaNode *nodes;
    u32 *free_nodes;
    u32 free_top; // 0: no node left
};

// ---- small-float bins ----
u32 oa_bin_round_up(u32 size);
u32 oa_bin_round_down(u32 size);
// Lower bound of the sizes a bin holds.
u32 oa_bin_to_size(u32 bin);

// ---- the allocator ----
// The node arrays come from `a` (zeroed, alignment 16); the whole space
// starts as one free range at offset 0.
void oa_init(OffsetAllocator *oa, u32 size, u32 max_allocs, Allocator a);
// (node index << 32) | offset, or OA_NO_SPACE when no node is left or no
// free range is large enough. A request is served from the bins whose lower
// bound covers it, so the whole space is one request only when its size is a
// bin lower bound.
u64 oa_allocate(OffsetAllocator *oa, u32 size);
// Releases the range and merges it with free neighbours. An invalid handle or
// a double free stops the program.
void oa_free(OffsetAllocator *oa, u64 allocation);
// Largest free range's bin lower bound in the high 32 bits, free storage in
// the low 32 bits; 0 when no node is left.
u64 oa_storage_report(OffsetAllocator *oa);

inline u32 oa_allocation_offset(u64 allocation) { return (u32)allocation; }
inline u32 oa_allocation_node(u64 allocation) { return (u32)(allocation >> 32); }

// ---- primitives ----
// Files a free range in its round-down bin; returns its node.
u32 oa_bin_insert(OffsetAllocator *oa, u32 size, u32 offset);
// Unlinks a free node from its bin and returns it to the free stack.
void oa_bin_remove(OffsetAllocator *oa, u32 node);
