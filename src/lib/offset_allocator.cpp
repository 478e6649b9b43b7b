/*
 * Hands out offsets in a range of `size` units without touching the memory they stand for. Free
 * ranges are filed by size in bins shaped like small floats, and two levels of bit masks find a
 * fitting bin without walking lists. Each range, used or free, is a node that also links to its
 * neighbours by offset, so a split or a merge only touches adjacent nodes. Requests round their
 * bin up while free ranges are filed rounded down, so the head of a found bin fits without its
 * size being compared.
 */
#include "lib/offset_allocator.h"
#include "lib/log.h"

static_assert(sizeof(OaNode) == 28, "node layout");

// Three bits give eight bins per power of two, which the `>> 3` and `& 7` splits of a bin into top
// and leaf depend on.
static constexpr u32 OA_MANTISSA_BITS = 3;
static constexpr u32 OA_MANTISSA_VALUE = 1u << OA_MANTISSA_BITS;
static constexpr u32 OA_MANTISSA_MASK = OA_MANTISSA_VALUE - 1;

// `v` must not be zero, as the builtin is undefined there.
static u32 oa__high_bit(u32 v) { return 31u - (u32)__builtin_clz(v); }

// Lowest set bit at or above `start`, or OA_NONE.
static u32 oa__lowest_bit_from(u32 mask, u32 start) {
    // A shift by 32 is undefined, so a start past the last bit has to give an empty set.
    u32 bits = start < 32 ? mask & (~0u << start) : 0;
    return bits ? (u32)__builtin_ctz(bits) : OA_NONE;
}

// ---- small-float bins ----

u32 oa_bin_round_up(u32 size) {
    // Sizes below 8 have exact bins, and returning here keeps `start` from going below zero.
    if (size < OA_MANTISSA_VALUE) return size;
    u32 start = oa__high_bit(size) - OA_MANTISSA_BITS;
    u32 exponent = start + 1;
    u32 mantissa = (size >> start) & OA_MANTISSA_MASK;
    // Size 17 gives start 1, exponent 2, mantissa 0 and a lost low bit, so bin 17, whose ranges
    // hold at least 18. Size 31 carries mantissa 7 to 8 and lands in bin 24, which starts at 32.
    if (size & ((1u << start) - 1)) mantissa++;
    // The carry of the mantissa moves into the exponent, hence the addition.
    return (exponent << OA_MANTISSA_BITS) + mantissa;
}

// A free range of 17 is filed in bin 16, so a request for 17, searching from bin 17, passes it
// over.
u32 oa_bin_round_down(u32 size) {
    if (size < OA_MANTISSA_VALUE) return size;
    u32 start = oa__high_bit(size) - OA_MANTISSA_BITS;
    u32 exponent = start + 1;
    u32 mantissa = (size >> start) & OA_MANTISSA_MASK;
    return (exponent << OA_MANTISSA_BITS) | mantissa;
}

// Smallest size filed in the bin: bin 17 gives (1 | 8) << 1 = 18.
u32 oa_bin_to_size(u32 bin) {
    u32 exponent = bin >> OA_MANTISSA_BITS;
    u32 mantissa = bin & OA_MANTISSA_MASK;
    if (exponent == 0) return mantissa;
    return (mantissa | OA_MANTISSA_VALUE) << (exponent - 1);
}

// ---- primitives ----

static u32 oa__pop_node(OffsetAllocator *oa) {
    // `free_top` indexes the top entry and entry 0 is never popped, so 0 means empty.
    JX_ASSERT(oa->free_top > 0);
    return oa->free_nodes[oa->free_top--];
}

static void oa__push_node(OffsetAllocator *oa, u32 node) { oa->free_nodes[++oa->free_top] = node; }

static void oa__mark_bin_used(OffsetAllocator *oa, u32 bin) {
    oa->used_top_bins |= 1u << (bin >> 3);
    oa->used_leaf_bins[bin >> 3] |= (u8)(1u << (bin & 7));
}

static void oa__mark_bin_empty(OffsetAllocator *oa, u32 bin) {
    u32 top = bin >> 3;
    oa->used_leaf_bins[top] &= (u8)~(1u << (bin & 7));
    // A top bit is set exactly while its leaf byte is nonzero; oa__find_bin relies on this when it
    // scans that byte.
    if (oa->used_leaf_bins[top] == 0) oa->used_top_bins &= ~(1u << top);
}

// Neighbour links start out empty; the caller must join the new node to the ranges around it.
u32 oa_bin_insert(OffsetAllocator *oa, u32 size, u32 offset) {
    u32 bin = oa_bin_round_down(size);
    u32 head = oa->bin_heads[bin];
    u32 index = oa__pop_node(oa);
    oa->nodes[index] = {offset, size, OA_NONE, head, OA_NONE, OA_NONE, 0};
    if (head != OA_NONE) oa->nodes[head].bin_prev = index;
    oa->bin_heads[bin] = index;
    oa__mark_bin_used(oa, bin);
    oa->free_storage += size;
    return index;
}

void oa_bin_remove(OffsetAllocator *oa, u32 index) {
    OaNode *node = &oa->nodes[index];
    if (node->bin_prev != OA_NONE) {
        oa->nodes[node->bin_prev].bin_next = node->bin_next;
        if (node->bin_next != OA_NONE) oa->nodes[node->bin_next].bin_prev = node->bin_prev;
    } else {
        // Only a list head needs its bin, recomputed from the size, so a listed node's size must
        // not change.
        u32 bin = oa_bin_round_down(node->size);
        oa->bin_heads[bin] = node->bin_next;
        if (node->bin_next != OA_NONE) oa->nodes[node->bin_next].bin_prev = OA_NONE;
        if (oa->bin_heads[bin] == OA_NONE) oa__mark_bin_empty(oa, bin);
    }
    oa__push_node(oa, index);
    oa->free_storage -= node->size;
}

// ---- the allocator ----

void oa_init(OffsetAllocator *oa, u32 size, u32 max_allocs, Allocator a) {
    *oa = {};
    oa->size = size;
    // One node beyond the allocations holds the remaining free range, the other covers the entry
    // that is never popped.
    oa->node_capacity = max_allocs + 2;
    oa->nodes = alloc_array<OaNode>(a, oa->node_capacity);
    oa->free_nodes = alloc_array<u32>(a, oa->node_capacity);
    JX_ASSERT(oa->nodes && oa->free_nodes);
    for (u32 bin = 0; bin < OA_BIN_COUNT; bin++) oa->bin_heads[bin] = OA_NONE;
    // Reversed so that node 0 is popped first.
    for (u32 i = 0; i < oa->node_capacity; i++) oa->free_nodes[i] = oa->node_capacity - i - 1;
    oa->free_top = oa->node_capacity - 1;
    oa_bin_insert(oa, size, 0);
}

// The first bin at or above `min_bin` that holds a range, or OA_NONE.
static u32 oa__find_bin(OffsetAllocator *oa, u32 min_bin) {
    u32 top = min_bin >> 3;
    if (oa->used_top_bins & (1u << top)) {
        u32 leaf = oa__lowest_bit_from(oa->used_leaf_bins[top], min_bin & 7);
        if (leaf != OA_NONE) return (top << 3) | leaf;
    }
    // Every range of a higher top bin is large enough.
    u32 higher = oa__lowest_bit_from(oa->used_top_bins, top + 1);
    if (higher == OA_NONE) return OA_NONE;
    return (higher << 3) | (u32)__builtin_ctz(oa->used_leaf_bins[higher]);
}

u64 oa_allocate(OffsetAllocator *oa, u32 size) {
    // Refused even for an exact fit, since a split would need a node.
    if (oa->free_top == 0) return OA_NO_SPACE;
    u32 bin = oa__find_bin(oa, oa_bin_round_up(size));
    if (bin == OA_NONE) return OA_NO_SPACE;

    u32 index = oa->bin_heads[bin];
    OaNode *node = &oa->nodes[index];
    u32 total = node->size;
    node->size = size;
    node->used = 1;
    oa->bin_heads[bin] = node->bin_next;
    if (node->bin_next != OA_NONE) oa->nodes[node->bin_next].bin_prev = OA_NONE;
    oa->free_storage -= total;
    if (oa->bin_heads[bin] == OA_NONE) oa__mark_bin_empty(oa, bin);

    // The front of the range is handed out and the tail goes back to a bin, linked between this
    // node and its old successor.
    if (total > size) {
        u32 rest = oa_bin_insert(oa, total - size, node->offset + size);
        node = &oa->nodes[index];
        u32 after = node->neighbour_next;
        if (after != OA_NONE) oa->nodes[after].neighbour_prev = rest;
        oa->nodes[rest].neighbour_prev = index;
        oa->nodes[rest].neighbour_next = after;
        node->neighbour_next = rest;
    }
    // The node index travels in the high half so that oa_free finds the record without a search.
    return ((u64)index << 32) | node->offset;
}

void oa_free(OffsetAllocator *oa, u64 allocation) {
    u32 index = oa_allocation_node(allocation);
    if (index == OA_NONE || index >= oa->node_capacity) JX_FATAL("assert triggered: oa_free: invalid allocation");
    OaNode *node = &oa->nodes[index];
    if (!node->used) JX_FATAL("assert triggered: oa_free: double free");

    u32 offset = node->offset;
    u32 size = node->size;
    u32 before = node->neighbour_prev;
    u32 after = node->neighbour_next;
    // Every free merges both sides, so two free ranges never touch and one step each way is
    // enough. Freeing 32 units at 64 after a free range of 64 at 0 yields 96 at 0.
    if (before != OA_NONE && !oa->nodes[before].used) {
        OaNode *prev = &oa->nodes[before];
        offset = prev->offset;
        size += prev->size;
        u32 adopted = prev->neighbour_prev;
        oa_bin_remove(oa, before);
        before = adopted;
    }
    if (after != OA_NONE && !oa->nodes[after].used) {
        OaNode *next = &oa->nodes[after];
        size += next->size;
        u32 adopted = next->neighbour_next;
        oa_bin_remove(oa, after);
        after = adopted;
    }

    node->used = 0;
    // Pushed before the insert so a node is there to pop even when the stack was empty. The insert
    // overwrites this same record, hence the local copies.
    oa__push_node(oa, index);
    u32 merged = oa_bin_insert(oa, size, offset);
    oa->nodes[merged].neighbour_prev = before;
    oa->nodes[merged].neighbour_next = after;
    if (before != OA_NONE) oa->nodes[before].neighbour_next = merged;
    if (after != OA_NONE) oa->nodes[after].neighbour_prev = merged;
}

u64 oa_storage_report(OffsetAllocator *oa) {
    // Reports nothing free when oa_allocate would refuse everything for lack of nodes.
    if (oa->free_top == 0) return 0;
    u32 largest = 0;
    if (oa->used_top_bins) {
        u32 top = oa__high_bit(oa->used_top_bins);
        u32 leaf = oa__high_bit(oa->used_leaf_bins[top]);
        // The bin's lower bound, not the true largest size: a lone range of 17 reports 16.
        largest = oa_bin_to_size((top << 3) | leaf);
    }
    return ((u64)largest << 32) | oa->free_storage;
}
