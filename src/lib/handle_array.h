// Generational arrays of fixed-size records behind every handle kind: dense
// records for fast walks, sparse slots that map a handle to its record, and a
// generation per slot so a handle outlives its record only as a refusal.
// A handle is generation << 32 | slot; values below 2^32 are no handle.
#pragma once
#include "lib/memory.h"

struct HandleSlot {
    u32 index; // dense index while live, else the next free slot
    u32 generation;
};

struct HandleArray {
    u8 *records;          // dense, `record_size` bytes each
    HandleSlot *slots;    // sparse
    u32 *dense_to_slot;   // back links
    u32 count;
    u32 bump;             // slots ever used
    u32 free_head;        // 0xFFFFFFFF: empty
    u32 capacity;
    u32 max_capacity;     // 0: none
    u32 record_size;
    b32 has_allocator;
    Allocator allocator;
};

constexpr u32 HANDLE_NO_SLOT = 0xFFFFFFFFu;

// With an allocator the arrays start at `capacity` (8 when 0) and grow by
// doubling up to `max_capacity`; without one `memory` must hold
// handle_array_bytes(capacity, record_size) and the array never grows.
void handle_array_init(HandleArray *h, u32 record_size, u32 capacity, u32 max_capacity, const Allocator *a);
void handle_array_init_fixed(HandleArray *h, u32 record_size, u32 capacity, void *memory);
u64 handle_array_bytes(u32 capacity, u32 record_size);

// Copies the record in and returns its handle. A full array that cannot grow
// stops the program.
u64 handle_array_insert(HandleArray *h, const void *record);
// The live record of a handle, or null for a stale or malformed one.
void *handle_array_get(const HandleArray *h, u64 handle);
// False for a stale handle. The last record moves into the freed place.
b32 handle_array_remove(HandleArray *h, u64 handle);
// Dense access for walks (index below count).
inline void *handle_array_at(const HandleArray *h, u32 i) { return h->records + (u64)i * h->record_size; }
u64 handle_array_handle_at(const HandleArray *h, u32 i);

inline u32 handle_slot(u64 handle) { return (u32)handle; }
inline u32 handle_generation(u64 handle) { return (u32)(handle >> 32); }
