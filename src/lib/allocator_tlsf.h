// The general heap for long-lived blocks freed one by one: a two-level
// segregated-fit allocator over one reserved range that commits in steps as
// it grows. Allocation and release are constant time. Implements the
// Allocator interface and registers under the kind "tlsf" on first use.
// A heap belongs to one owner and is used from one thread at a time.
#pragma once
#include "lib/memory.h"

enum {
    TLSF_FL_COUNT = 25,        // first-level classes: sizes up to 2^32 - 1
    TLSF_SL_COUNT = 32,        // second-level lists per class
    TLSF_SMALL_LIMIT = 256,    // sizes below this are class 0, 8-byte steps
    TLSF_MIN_BLOCK = 24,       // smallest block size
    TLSF_SPLIT_MIN = 32,       // a remainder this large is split off
    TLSF_BLOCK_OVERHEAD = 8,   // the size field of a used block
    TLSF_PAYLOAD_OFFSET = 16,  // payload starts after prev-physical and size
    TLSF_FIRST_BLOCK = 6528,   // first block record, from the control block
    TLSF_POOL_OVERHEAD = 6552, // initial pool bytes not available to blocks
};

// A block record. The prev-physical field lies in the previous block's last
// 8 bytes and is meaningful only while that block is free; the free links
// exist only in free blocks (they overlay the payload).
struct TlsfBlock {
    TlsfBlock *prev_phys;
    u64 size; // multiple of 8; bit 0: this block is free; bit 1: previous is free
    TlsfBlock *next_free;
    TlsfBlock *prev_free;
};

// 6536 bytes at the start of the pool. An empty list points at null_block.
struct TlsfControl {
    TlsfBlock null_block;
    u32 fl_bitmap;
    u32 sl_bitmap[TLSF_FL_COUNT];
    TlsfBlock *heads[TLSF_FL_COUNT][TLSF_SL_COUNT];
};

// Sits at the start of its own reservation; the control block begins on the
// next page.
struct TlsfHeap {
    TlsfControl *control;
    u64 reserved;    // bytes reserved after the record's page
    u64 committed;   // pool bytes committed, counted from the control block
    u64 commit_step; // growth granularity
    TlsfBlock *last_block; // the zero-size sentinel ending the pool
    u64 used;        // sum of the sizes of the blocks handed out
    const char *file;  // null: never registered
    const char *label;
    u32 line;
    u32 registered;
    u32 registry_index;
};

// ---- heaps ----
// `initial_pool` is both the first commit and the growth step; it must exceed
// TLSF_POOL_OVERHEAD plus one smallest block and fit the reservation.
// Failing to reserve or to commit the initial pool stops the program.
TlsfHeap *tlsf_create(u64 reserve, u64 initial_pool, const char *file, u32 line);
TlsfHeap *tlsf_create_raw(u64 reserve, u64 initial_pool);
// Payload of at least `size` bytes at `align`, or null when even one growth
// of the heap cannot make room. `zero` clears the requested bytes.
void *tlsf_alloc(TlsfHeap *heap, u64 size, u64 align, b32 zero);
// Commits more of the reservation as one free block able to serve `size`;
// 1 on success, 0 when the reservation is exhausted or the commit failed.
b32 tlsf_grow(TlsfHeap *heap, u64 size);
u64 tlsf_used_bytes(TlsfHeap *heap);
// Gives the whole pages inside free blocks back to the system (they read as
// zero and take no memory until a block there is handed out again); blocks in
// use and the heap's records are untouched. For after a burst of short-lived
// blocks; it walks every block, so not every frame.
void tlsf_trim(TlsfHeap *heap);
// Names the heap, relabelling its registry entry when it has one.
void tlsf_set_label(TlsfHeap *heap, const char *label);
// Removes the registry entry and releases the whole reservation.
void tlsf_destroy(TlsfHeap *heap);

#define TLSF_CREATE(reserve, initial_pool) tlsf_create((reserve), (initial_pool), __FILE__, __LINE__)

// ---- the Allocator over a heap (free really frees; reset does nothing) ----
void allocator_from_tlsf(Allocator *out, TlsfHeap *heap);

// ---- block operations on a control block (no growth, no accounting) ----
void *tlsf_malloc(TlsfControl *control, u64 size);
void *tlsf_memalign(TlsfControl *control, u64 align, u64 size);
// Null does nothing.
void tlsf_free_block(TlsfControl *control, void *ptr);
// Null allocates; size 0 frees and returns null; null when a move is needed
// and no block is free (the old block is then untouched).
void *tlsf_realloc_block(TlsfControl *control, void *ptr, u64 size);
// Size of the block behind a payload.
u64 tlsf_block_size_of(const void *ptr);

// ---- list and block primitives ----
void tlsf_insert_free(TlsfControl *control, TlsfBlock *block);
void tlsf_remove_free(TlsfControl *control, TlsfBlock *block);
// Unlinks and returns a free block of at least `size` (adjusted), or null.
TlsfBlock *tlsf_find_free(TlsfControl *control, u64 size);
// Splits off a remainder when it is worth it and marks the block used;
// returns its payload.
void *tlsf_use_block(TlsfControl *control, TlsfBlock *block, u64 size);
// Merges a block with its previous neighbour when that one is free; returns
// the merged block.
TlsfBlock *tlsf_merge_prev(TlsfControl *control, TlsfBlock *block);
