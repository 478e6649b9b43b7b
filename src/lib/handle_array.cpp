/*
 * Keeps records packed at the front of one memory block, with a slot table and back links behind
 * them, so that a record can move while its handle stays valid. Inserting takes a slot from the
 * free list, or the next unused one, and appends the record; removing fills the gap with the last
 * record and puts the slot on the free list. Lookups go from slot to dense index and compare
 * generations. Growing or removing moves records, so pointers to them do not last.
 */
#include "lib/handle_array.h"

#include "lib/log.h"

u64 handle_array_bytes(u32 capacity, u32 record_size) {
    // Each part is rounded up to 16 bytes, and the carving must round alike: 3 records of 20 bytes
    // take 64 + 32 + 16 = 112.
    return align_up((u64)capacity * record_size, 16) + align_up((u64)capacity * sizeof(HandleSlot), 16) +
           align_up((u64)capacity * 4, 16);
}

static void handle_array__carve(HandleArray *h, u8 *memory, u32 capacity) {
    h->records = memory;
    h->slots = (HandleSlot *)(memory + align_up((u64)capacity * h->record_size, 16));
    h->dense_to_slot = (u32 *)((u8 *)h->slots + align_up((u64)capacity * sizeof(HandleSlot), 16));
    h->capacity = capacity;
}

void handle_array_init(HandleArray *h, u32 record_size, u32 capacity, u32 max_capacity, const Allocator *a) {
    JX_ASSERT(a && record_size > 0);
    *h = {};
    h->record_size = record_size;
    h->free_head = HANDLE_NO_SLOT;
    h->max_capacity = max_capacity;
    h->has_allocator = 1;
    h->allocator = *a;
    if (capacity == 0) capacity = 8;
    if (max_capacity && capacity > max_capacity) capacity = max_capacity;
    handle_array__carve(h, (u8 *)alloc_bytes(*a, handle_array_bytes(capacity, record_size)), capacity);
}

void handle_array_init_fixed(HandleArray *h, u32 record_size, u32 capacity, void *memory) {
    *h = {};
    h->record_size = record_size;
    h->free_head = HANDLE_NO_SLOT;
    handle_array__carve(h, (u8 *)memory, capacity);
}

// Moves the three arrays into blocks twice as large (capped at the maximum).
static void handle_array__grow(HandleArray *h) {
    u32 next = h->capacity ? h->capacity * 2 : 8;
    if (h->max_capacity && next > h->max_capacity) next = h->max_capacity;
    // Also catches a doubling that wraps to 0 in 32 bits.
    if (next <= h->capacity) JX_FATAL("assert triggered: HandleArray exceeded max_capacity %", h->max_capacity);
    HandleArray old = *h;
    handle_array__carve(h, (u8 *)alloc_bytes(h->allocator, handle_array_bytes(next, h->record_size)), next);
    memcpy(h->records, old.records, (u64)old.count * h->record_size);
    // Slots are copied up to bump, not count, because freed ones hold the free list and their
    // generations.
    memcpy(h->slots, old.slots, (u64)old.bump * sizeof(HandleSlot));
    memcpy(h->dense_to_slot, old.dense_to_slot, (u64)old.count * 4);
    // The records start the block, so this frees all three arrays.
    h->allocator.free(h->allocator.context, old.records);
}

u64 handle_array_insert(HandleArray *h, const void *record) {
    if (h->count == h->capacity) {
        if (!h->has_allocator) JX_FATAL("assert triggered: handle array full (capacity %)", h->capacity);
        handle_array__grow(h);
    }
    u32 slot;
    if (h->free_head != HANDLE_NO_SLOT) {
        slot = h->free_head;
        h->free_head = h->slots[slot].index;
    } else {
        // With the free list empty, bump equals count, which is below capacity here.
        slot = h->bump++;
    }
    HandleSlot *s = &h->slots[slot];
    s->generation++;
    if (s->generation == 0) s->generation = 1; // zero would read as "no handle"
    s->index = h->count;
    memcpy(handle_array_at(h, h->count), record, h->record_size);
    h->dense_to_slot[h->count] = slot;
    h->count++;
    return ((u64)s->generation << 32) | slot;
}

void *handle_array_get(const HandleArray *h, u64 handle) {
    u32 gen = handle_generation(handle), slot = handle_slot(handle);
    if (gen == 0 || slot >= h->bump || h->slots[slot].generation != gen) return nullptr;
    return handle_array_at(h, h->slots[slot].index);
}

b32 handle_array_remove(HandleArray *h, u64 handle) {
    if (!handle_array_get(h, handle)) return 0;
    u32 slot = handle_slot(handle);
    u32 hole = h->slots[slot].index;
    u32 last = h->count - 1;
    // With 4 records, removing index 1 moves record 3 there and repoints its slot.
    if (hole != last) {
        memcpy(handle_array_at(h, hole), handle_array_at(h, last), h->record_size);
        u32 moved = h->dense_to_slot[last];
        h->dense_to_slot[hole] = moved;
        h->slots[moved].index = hole;
    }
    h->count--;
    // Refuses old handles at once: a slot live at generation 5 is 6 while free and 7 when reused.
    h->slots[slot].generation++;
    h->slots[slot].index = h->free_head;
    h->free_head = slot;
    return 1;
}

u64 handle_array_handle_at(const HandleArray *h, u32 i) {
    u32 slot = h->dense_to_slot[i];
    return ((u64)h->slots[slot].generation << 32) | slot;
}
