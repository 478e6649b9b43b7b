/*
 * A two-level segregated-fit heap that lives in one reserved address range and commits more of it
 * as needed. Free blocks sit in lists by size class, and two levels of bitmaps find a non-empty
 * class without a scan. The functions on a TlsfControl split, merge and file blocks; those on a
 * TlsfHeap add growth, byte accounting and registration, and the tlsf_op functions present a heap
 * as an Allocator. Blocks are found from one another by their sizes alone, so a wrong size breaks
 * the whole chain. Nothing here locks a heap, so calls on one heap must not overlap.
 */
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "os/os.h"

static_assert(sizeof(TlsfControl) == 6536, "control block layout");
static_assert(TLSF_FIRST_BLOCK == sizeof(TlsfControl) - 8, "first block shares the control block's last 8 bytes");

// Block sizes are multiples of 8, which leaves the low bits of the size field for flags: this
// block is free, and the block physically before it is free.
static constexpr u64 TLSF_FREE_BIT = 1;
static constexpr u64 TLSF_PREV_FREE_BIT = 2;
static constexpr u64 TLSF_FLAG_BITS = 3;
// Blocks must stay below 2^32 bytes to have a size class, so no pool may
// grow that large: a larger reservation is cut to this.
static constexpr u64 TLSF_MAX_POOL = (1ull << 32) - (1ull << 16);

// ---- block helpers ----

static u64 tlsf__size(const TlsfBlock *b) { return b->size & ~TLSF_FLAG_BITS; }
static bool tlsf__is_free(const TlsfBlock *b) { return (b->size & TLSF_FREE_BIT) != 0; }
static u8 *tlsf__payload(TlsfBlock *b) { return (u8 *)b + TLSF_PAYLOAD_OFFSET; }
static TlsfBlock *tlsf__from_payload(const void *p) { return (TlsfBlock *)((u8 *)p - TLSF_PAYLOAD_OFFSET); }
// The next header starts 8 bytes before the payload ends: with the payload at P and a size of 64
// it is at P + 56. Its prev_phys thus shares this block's last 8 payload bytes and means something
// only while this block is free.
static TlsfBlock *tlsf__next(TlsfBlock *b) { return (TlsfBlock *)(tlsf__payload(b) + tlsf__size(b) - 8); }
static void tlsf__set_size(TlsfBlock *b, u64 size) { b->size = size | (b->size & TLSF_FLAG_BITS); }

static TlsfBlock *tlsf__link_next(TlsfBlock *b) {
    TlsfBlock *next = tlsf__next(b);
    next->prev_phys = b;
    return next;
}

static u32 tlsf__high_bit(u64 v) { return 63u - (u32)__builtin_clzll(v); }

// Rounded up to 8, at least the smallest block; 0 for a refused request.
static u64 tlsf__adjust(u64 size) {
    if (size == 0 || size >= (1ull << 32) - 7) return 0;
    return max_u64(align_up(size, 8), TLSF_MIN_BLOCK);
}

static void tlsf__mapping(u64 size, u32 *fl, u32 *sl) {
    if (size < TLSF_SMALL_LIMIT) {
        *fl = 0;
        *sl = (u32)(size / 8);
        return;
    }
    // The top bit picks the first level and the next five bits the second: 1000 has top bit 9, so
    // fl is 2, and 1000 >> 4 = 62 leaves sl 30, the class of 992 to 1007 bytes.
    u32 hi = tlsf__high_bit(size);
    *fl = hi - 7;
    *sl = (u32)(size >> (hi - 5)) & (TLSF_SL_COUNT - 1);
}

// ---- list and block primitives ----

void tlsf_insert_free(TlsfControl *control, TlsfBlock *block) {
    u32 fl, sl;
    tlsf__mapping(tlsf__size(block), &fl, &sl);
    JX_ASSERT(fl < TLSF_FL_COUNT);
    TlsfBlock *head = control->heads[fl][sl];
    block->next_free = head;
    block->prev_free = &control->null_block;
    head->prev_free = block;
    control->heads[fl][sl] = block;
    control->fl_bitmap |= 1u << fl;
    control->sl_bitmap[fl] |= 1u << sl;
}

// Call it before changing the block's size, as the size picks the list and its bitmap bits. The
// bits are cleared once the list is empty; otherwise tlsf_find_free would take the null block for
// a free one.
void tlsf_remove_free(TlsfControl *control, TlsfBlock *block) {
    u32 fl, sl;
    tlsf__mapping(tlsf__size(block), &fl, &sl);
    TlsfBlock *prev = block->prev_free;
    TlsfBlock *next = block->next_free;
    next->prev_free = prev;
    prev->next_free = next;
    if (control->heads[fl][sl] != block) return;
    control->heads[fl][sl] = next;
    if (next != &control->null_block) return;
    control->sl_bitmap[fl] &= ~(1u << sl);
    if (control->sl_bitmap[fl] == 0) control->fl_bitmap &= ~(1u << fl);
}

TlsfBlock *tlsf_find_free(TlsfControl *control, u64 size) {
    // Rounds up so that the classes searched hold only blocks large enough, and no list has to be
    // walked: 1000 becomes 1015, whose class starts at 1008.
    if (size >= TLSF_SMALL_LIMIT) size += (1ull << (tlsf__high_bit(size) - 5)) - 1;
    u32 fl, sl;
    tlsf__mapping(size, &fl, &sl);
    if (fl >= TLSF_FL_COUNT) return nullptr;
    u32 sl_map = control->sl_bitmap[fl] & (~0u << sl);
    if (sl_map == 0) {
        u32 fl_map = control->fl_bitmap & (~0u << (fl + 1));
        if (fl_map == 0) return nullptr;
        fl = (u32)__builtin_ctz(fl_map);
        sl_map = control->sl_bitmap[fl];
    }
    sl = (u32)__builtin_ctz(sl_map);
    TlsfBlock *block = control->heads[fl][sl];
    // The block leaves its list but keeps its free bit, and its neighbour still says the previous
    // block is free; tlsf_use_block settles both.
    tlsf_remove_free(control, block);
    return block;
}

// Files the part of a block beyond `size` as a free block when it is at
// least the split minimum. The neighbour after the tail is updated; the tail
// is merged with it when that one is free.
static void tlsf__split_tail(TlsfControl *control, TlsfBlock *block, u64 size) {
    u64 total = tlsf__size(block);
    if (total < size + TLSF_SPLIT_MIN) return;
    TlsfBlock *tail = (TlsfBlock *)(tlsf__payload(block) + size - 8);
    // The tail's prev-free bit stays clear because the block before it is, or is about to be, in
    // use. Splitting 1024 bytes at 64 gives a tail of 952, as 8 go to its size field.
    tail->size = (total - size - TLSF_BLOCK_OVERHEAD) | TLSF_FREE_BIT;
    tlsf__set_size(block, size);
    TlsfBlock *after = tlsf__link_next(tail);
    after->size |= TLSF_PREV_FREE_BIT;
    if (tlsf__is_free(after)) {
        tlsf_remove_free(control, after);
        tlsf__set_size(tail, tlsf__size(tail) + tlsf__size(after) + TLSF_BLOCK_OVERHEAD);
        tlsf__link_next(tail);
    }
    tlsf_insert_free(control, tail);
}

void *tlsf_use_block(TlsfControl *control, TlsfBlock *block, u64 size) {
    tlsf__split_tail(control, block, size);
    block->size &= ~TLSF_FREE_BIT;
    // Must follow the split: the next block is now the tail or, without a split, the old neighbour
    // whose bit is still set.
    tlsf__next(block)->size &= ~TLSF_PREV_FREE_BIT;
    return tlsf__payload(block);
}

// prev_phys is read only when the prev-free bit is set, since otherwise those bytes belong to the
// previous block's payload. Either way the returned block is in no list, and the caller files it.
TlsfBlock *tlsf_merge_prev(TlsfControl *control, TlsfBlock *block) {
    if (!(block->size & TLSF_PREV_FREE_BIT)) return block;
    TlsfBlock *prev = block->prev_phys;
    tlsf_remove_free(control, prev);
    tlsf__set_size(prev, tlsf__size(prev) + tlsf__size(block) + TLSF_BLOCK_OVERHEAD);
    tlsf__link_next(prev);
    return prev;
}

static TlsfBlock *tlsf__merge_next(TlsfControl *control, TlsfBlock *block) {
    TlsfBlock *next = tlsf__next(block);
    if (!tlsf__is_free(next)) return block;
    tlsf_remove_free(control, next);
    tlsf__set_size(block, tlsf__size(block) + tlsf__size(next) + TLSF_BLOCK_OVERHEAD);
    tlsf__link_next(block);
    return block;
}

// ---- block operations ----

u64 tlsf_block_size_of(const void *ptr) { return tlsf__size(tlsf__from_payload(ptr)); }

void *tlsf_malloc(TlsfControl *control, u64 size) {
    u64 adjusted = tlsf__adjust(size);
    if (!adjusted) return nullptr;
    TlsfBlock *block = tlsf_find_free(control, adjusted);
    return block ? tlsf_use_block(control, block, adjusted) : nullptr;
}

void *tlsf_memalign(TlsfControl *control, u64 align, u64 size) {
    // Every payload is 8-aligned: any alignment up to 8 (0 included) is met.
    if (align <= 8) return tlsf_malloc(control, size);
    JX_ASSERT(is_power_of_two(align));
    u64 adjusted = tlsf__adjust(size);
    if (!adjusted) return nullptr;
    u64 search = align_up(adjusted + align + TLSF_SPLIT_MIN, align);
    if (search >= (1ull << 32)) return nullptr;
    TlsfBlock *block = tlsf_find_free(control, search);
    if (!block) return nullptr;

    uintptr_t payload = (uintptr_t)tlsf__payload(block);
    uintptr_t aligned = align_up(payload, align);
    u64 gap = aligned - payload;
    // A gap too small to be a block of its own is skipped over instead.
    if (gap != 0 && gap < TLSF_SPLIT_MIN) {
        aligned += align_up(max_u64(align, TLSF_SPLIT_MIN - gap), align);
        gap = aligned - payload;
    }
    if (gap != 0 && tlsf__size(block) >= gap + adjusted) {
        TlsfBlock *rest = tlsf__from_payload((void *)aligned);
        // The aligned part keeps the block's end, so it loses exactly the gap. The front part is
        // filed without merging, as the block was free and the functions here leave no two free
        // blocks side by side.
        rest->size = (tlsf__size(block) - gap) | TLSF_FREE_BIT | TLSF_PREV_FREE_BIT;
        tlsf__set_size(block, gap - TLSF_BLOCK_OVERHEAD);
        tlsf__link_next(block);
        tlsf_insert_free(control, block);
        block = rest;
    }
    return tlsf_use_block(control, block, adjusted);
}

// The next block's link and flag are written first, the link into bytes just given up; then both
// neighbours are merged and the result is filed once, at its final size.
void tlsf_free_block(TlsfControl *control, void *ptr) {
    if (!ptr) return;
    TlsfBlock *block = tlsf__from_payload(ptr);
    block->size |= TLSF_FREE_BIT;
    tlsf__link_next(block)->size |= TLSF_PREV_FREE_BIT;
    block = tlsf_merge_prev(control, block);
    block = tlsf__merge_next(control, block);
    tlsf_insert_free(control, block);
}

void *tlsf_realloc_block(TlsfControl *control, void *ptr, u64 size) {
    if (!ptr) return tlsf_malloc(control, size);
    if (size == 0) {
        tlsf_free_block(control, ptr);
        return nullptr;
    }
    u64 adjusted = tlsf__adjust(size);
    if (!adjusted) return nullptr;
    TlsfBlock *block = tlsf__from_payload(ptr);
    u64 current = tlsf__size(block);
    if (adjusted > current) {
        TlsfBlock *next = tlsf__next(block);
        if (tlsf__is_free(next) && current + tlsf__size(next) + TLSF_BLOCK_OVERHEAD >= adjusted) {
            tlsf_remove_free(control, next);
            tlsf__set_size(block, current + tlsf__size(next) + TLSF_BLOCK_OVERHEAD);
            // The block stays in use, so the neighbour after it must not see a free one before it;
            // the split below sets the bit again if it cuts off a tail.
            tlsf__link_next(block)->size &= ~TLSF_PREV_FREE_BIT;
        } else {
            void *fresh = tlsf_malloc(control, size);
            // The old block stays valid when no room is found, so the caller can grow the heap and
            // retry.
            if (!fresh) return nullptr;
            memcpy(fresh, ptr, min_u64(current, size));
            tlsf_free_block(control, ptr);
            return fresh;
        }
    }
    tlsf__split_tail(control, block, adjusted);
    return ptr;
}

// ---- heaps ----

static u64 tlsf__header_size() {
    u64 align = os_page_size();
    JX_ASSERT(is_power_of_two(align));
    // Whole pages put the control block on a page boundary, which tlsf_grow relies on when it
    // commits by offsets from it.
    return align_up(sizeof(TlsfHeap), align);
}

static void tlsf__init_control(TlsfControl *control) {
    control->null_block = {};
    control->null_block.next_free = &control->null_block;
    control->null_block.prev_free = &control->null_block;
    control->fl_bitmap = 0;
    for (u32 fl = 0; fl < TLSF_FL_COUNT; fl++) {
        control->sl_bitmap[fl] = 0;
        for (u32 sl = 0; sl < TLSF_SL_COUNT; sl++) control->heads[fl][sl] = &control->null_block;
    }
}

TlsfHeap *tlsf_create_raw(u64 reserve, u64 initial_pool) {
    JX_ASSERT(initial_pool >= TLSF_POOL_OVERHEAD + TLSF_MIN_BLOCK);
    reserve = min_u64(reserve, TLSF_MAX_POOL);
    JX_ASSERT(initial_pool <= reserve);
    u64 header = tlsf__header_size();
    u64 total = header + reserve;
    u8 *base = (u8 *)os_mem_reserve(total);
    if (!base) JX_FATAL("assert triggered: tlsf: failed to reserve memory");
    u64 first = min_u64(align_up(header + initial_pool, os_page_size()), total);
    if (!os_mem_commit(base, first)) {
        os_mem_free(base, total);
        JX_FATAL("assert triggered: tlsf: failed to commit initial memory");
    }

    TlsfHeap *heap = (TlsfHeap *)base;
    *heap = {};
    heap->control = (TlsfControl *)(base + header);
    heap->reserved = reserve;
    heap->committed = initial_pool;
    heap->commit_step = initial_pool;
    tlsf__init_control(heap->control);

    // The first block's prev-physical field is the control block's last 8
    // bytes: it is never written, as nothing precedes the first block.
    TlsfBlock *block = (TlsfBlock *)((u8 *)heap->control + TLSF_FIRST_BLOCK);
    block->size = ((initial_pool - TLSF_POOL_OVERHEAD) & ~7ull) | TLSF_FREE_BIT;
    TlsfBlock *sentinel = tlsf__link_next(block);
    // The sentinel has size 0 and is not free: it ends the walk in tlsf_trim, stops merging, and
    // becomes the header of the block added by the next growth.
    sentinel->size = TLSF_PREV_FREE_BIT;
    tlsf_insert_free(heap->control, block);
    heap->last_block = sentinel;
    return heap;
}

TlsfHeap *tlsf_create(u64 reserve, u64 initial_pool, const char *file, u32 line) {
    TlsfHeap *heap = tlsf_create_raw(reserve, initial_pool);
    heap->file = file;
    heap->line = line;
    return heap;
}

static u64 tlsf_op_capacity(void *ctx) {
    TlsfHeap *heap = (TlsfHeap *)ctx;
    return heap->reserved ? heap->reserved : heap->committed;
}
// The Allocator's used is the committed size; the bytes in live blocks come from
// tlsf__registry_used and tlsf_used_bytes.
static u64 tlsf_op_used(void *ctx) { return ((TlsfHeap *)ctx)->committed; }
static u64 tlsf_op_remaining(void *ctx) {
    TlsfHeap *heap = (TlsfHeap *)ctx;
    if (!heap->reserved) return ~0ull;
    return heap->reserved > heap->committed ? heap->reserved - heap->committed : 0;
}
static u64 tlsf__registry_used(void *ctx) { return ((TlsfHeap *)ctx)->used; }

// Runs on each allocation and reallocation but adds the heap once. A heap with no file, as
// tlsf_create_raw leaves it, is not registered.
static void tlsf__register(TlsfHeap *heap) {
    if (!heap->file || heap->registered) return;
    AllocatorRegistryEntry e = {};
    e.file = heap->file;
    e.label = heap->label;
    e.line = heap->line;
    e.kind = "tlsf";
    e.capacity = tlsf_op_capacity;
    e.committed = tlsf_op_used;
    e.used = tlsf__registry_used;
    e.context = heap;
    heap->registry_index = (u32)allocator_registry_add(&e);
    heap->registered = 1;
}

void tlsf_set_label(TlsfHeap *heap, const char *label) {
    heap->label = label;
    if (heap->registered) allocator_registry_set_label((i32)heap->registry_index, heap, label);
}

void tlsf_trim(TlsfHeap *heap) {
    TlsfBlock *b = (TlsfBlock *)((u8 *)heap->control + TLSF_FIRST_BLOCK);
    while (b != heap->last_block && tlsf__size(b) > 0) {
        TlsfBlock *next = tlsf__next(b);
        // The free block keeps its record and links; the next block's
        // prev-physical field, in this block's last 8 bytes, is kept too.
        u8 *from = (u8 *)b + sizeof(TlsfBlock);
        if (tlsf__is_free(b) && (u8 *)next > from) os_mem_zero(from, (u64)((u8 *)next - from));
        b = next;
    }
}

b32 tlsf_grow(TlsfHeap *heap, u64 size) {
    if (heap->committed >= heap->reserved) return 0;
    u64 adjusted = tlsf__adjust(size);
    if (!adjusted) return 0;
    u64 need = adjusted + 40;
    // The extra for larger sizes matches the rounding in tlsf_find_free, so the retry finds the
    // new block.
    if (adjusted >= TLSF_SMALL_LIMIT) need += (1ull << (tlsf__high_bit(adjusted) - 5)) - 1;
    u64 left = heap->reserved - heap->committed;
    // Grows in whole steps: a need of 70000 with a step of 65536 asks for 131072, or what is left
    // if that is less.
    u64 amount = min_u64((need + heap->commit_step - 1) / heap->commit_step * heap->commit_step, left);
    if (amount < need) return 0;

    // Everything up to the page holding the committed end is already
    // committed; commit the pages the new amount reaches into.
    u64 page = os_page_size();
    u8 *pool = (u8 *)heap->control;
    u64 from = align_up(heap->committed, page);
    u64 to = min_u64(align_up(heap->committed + amount, page), align_up(heap->reserved, page));
    if (to > from && !os_mem_commit(pool + from, to - from)) return 0;

    TlsfBlock *block = heap->last_block;
    // The old sentinel becomes the new block's header and keeps its prev-free bit, so
    // tlsf_merge_prev can join the block to a free one before it.
    block->size = ((amount - TLSF_BLOCK_OVERHEAD) & ~7ull) | TLSF_FREE_BIT | (block->size & TLSF_PREV_FREE_BIT);
    TlsfBlock *sentinel = tlsf__link_next(block);
    sentinel->size = TLSF_PREV_FREE_BIT;
    heap->committed += amount;
    heap->last_block = sentinel;
    tlsf_insert_free(heap->control, tlsf_merge_prev(heap->control, block));
    return 1;
}

void *tlsf_alloc(TlsfHeap *heap, u64 size, u64 align, b32 zero) {
    tlsf__register(heap);
    u64 adjusted = tlsf__adjust(size);
    if (!adjusted) return nullptr;
    void *p = tlsf_memalign(heap->control, align, size);
    // An aligned request searches for a block with room for the alignment
    // gap: growth must make a block of that search size.
    u64 request = align > 8 ? align_up(adjusted + align + TLSF_SPLIT_MIN, align) : size;
    if (!p && tlsf_grow(heap, request)) p = tlsf_memalign(heap->control, align, size);
    if (!p) return nullptr;
    // Counts the block's size, not the requested one, as the free path can read only that back.
    heap->used += tlsf_block_size_of(p);
    if (zero) memset(p, 0, size);
    return p;
}

u64 tlsf_used_bytes(TlsfHeap *heap) { return heap->used; }

void tlsf_destroy(TlsfHeap *heap) {
    if (!heap) return;
    // The registry entry points into the heap, so it goes before the memory does.
    if (heap->registered) allocator_registry_remove((i32)heap->registry_index);
    os_mem_free(heap, tlsf__header_size() + heap->reserved);
}

// ---- the Allocator over a heap ----

static void *tlsf_op_alloc(void *ctx, u64 size, u64 align, b32 zero) {
    return tlsf_alloc((TlsfHeap *)ctx, size, align, zero);
}

static void *tlsf_op_realloc(void *ctx, void *ptr, u64 size, b32 zero) {
    TlsfHeap *heap = (TlsfHeap *)ctx;
    tlsf__register(heap);
    u64 old_size = ptr ? tlsf_block_size_of(ptr) : 0;
    if (size == 0) {
        heap->used -= old_size;
        tlsf_free_block(heap->control, ptr);
        return nullptr;
    }
    void *p = tlsf_realloc_block(heap->control, ptr, size);
    // A failed attempt leaves ptr intact, so it can be tried again; if the block was the last one,
    // the new space lies right after it and it grows in place.
    if (!p && tlsf_grow(heap, size)) p = tlsf_realloc_block(heap->control, ptr, size);
    if (!p) return nullptr;
    // Unsigned wrap makes a shrink work: going from 128 to 64 adds 2^64 - 64, which takes 64 off.
    heap->used += tlsf_block_size_of(p) - old_size;
    if (zero && size > old_size) memset((u8 *)p + old_size, 0, size - old_size);
    return p;
}

static void tlsf_op_reset(void *) {}
static void tlsf_op_destroy(void *ctx) { tlsf_destroy((TlsfHeap *)ctx); }

static void tlsf_op_free(void *ctx, void *ptr) {
    if (!ptr) return;
    TlsfHeap *heap = (TlsfHeap *)ctx;
    heap->used -= tlsf_block_size_of(ptr);
    tlsf_free_block(heap->control, ptr);
}

// out borrows the heap: its destroy gives up the whole reservation, after which no copy of out may
// be used.
void allocator_from_tlsf(Allocator *out, TlsfHeap *heap) {
    out->alloc = tlsf_op_alloc;
    out->realloc = tlsf_op_realloc;
    out->reset = tlsf_op_reset;
    out->destroy = tlsf_op_destroy;
    out->free = tlsf_op_free;
    out->capacity = tlsf_op_capacity;
    out->used = tlsf_op_used;
    out->remaining = tlsf_op_remaining;
    out->context = heap;
}
