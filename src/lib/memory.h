// The Allocator interface every module allocates through, arenas (reserve
// then commit bump allocators), temporary scopes and the allocator registry.
#pragma once
#include "lib/base.h"

// Eight operations in fixed slot order, then the context they act on.
struct Allocator {
    void *(*alloc)(void *ctx, u64 size, u64 align, b32 zero);
    void *(*realloc)(void *ctx, void *ptr, u64 new_size, b32 zero);
    void (*reset)(void *ctx);
    void (*destroy)(void *ctx);
    void (*free)(void *ctx, void *ptr);
    u64 (*capacity)(void *ctx);
    u64 (*used)(void *ctx);
    u64 (*remaining)(void *ctx);
    void *context;
};

// Header at the start of its own reservation; usable memory begins at `buffer`.
struct Arena {
    u8 *buffer;
    u64 reserved;     // usable bytes of the reservation
    u64 committed;    // usable bytes committed, counted from buffer
    u64 last_offset;  // offset of the most recent allocation
    u64 position;     // end of the most recent allocation
    u64 commit_step;  // 0: never commits more
    u64 peak;         // highest position seen by a rewind since the last trim
    u32 owns;         // destroy releases the reservation
    const char *file; // null: never registered
    const char *name;
    u32 line;
    u32 registered;
    u32 registry_index;
};

struct ArenaTemp {
    Arena *arena;
    u64 position;
    u64 last_offset;
};

// ---- arenas ----
// Returns null only when the initial commit fails (logged). Running out of
// address space or of the arena later stops the program.
Arena *arena_create(u64 reserve, u64 initial_commit, const char *file, u32 line);
Arena *arena_create_raw(u64 reserve, u64 initial_commit);
// Header inside the caller's memory; null when `size` does not exceed it.
Arena *arena_from_buffer(void *memory, u64 size, const char *file, u32 line);
// Never null: exhaustion is fatal.
void *arena_alloc(Arena *a, u64 size, u64 align, b32 zero);
// Grows or shrinks the most recent allocation in place; otherwise copies.
// Null for a pointer at or beyond the position.
void *arena_realloc(Arena *a, void *ptr, u64 new_size, b32 zero);
void arena_reset(Arena *a);
void arena_destroy(Arena *a);
u64 arena_position(Arena *a);
u64 arena_remaining(Arena *a);
u64 arena_header_size();
void arena_register(Arena *a);
// Decommits what lies above the highest position used since the last trim
// (one commit step always stays), so a burst at start-up does not stay
// resident for the life of a temp arena. Later allocations commit again.
void arena_trim(Arena *a);
ArenaTemp arena_temp_begin(Arena *a);
void arena_temp_end(ArenaTemp t);
// Names an arena, relabelling its registry entry when it has one.
void arena_set_name(Arena *a, const char *name);

#define ARENA_CREATE(reserve, commit) arena_create((reserve), (commit), __FILE__, __LINE__)

// ---- the Allocator over an arena ----
void allocator_from_arena(Allocator *out, Arena *a);
Allocator allocator_arena(Arena *a);
// The arena behind an Allocator, or null when it is not an arena.
Arena *allocator_as_arena(const Allocator *a);
// Slot 0 with alignment 16, no zeroing; shaped to serve as a C library's
// allocation callbacks with the Allocator as the opaque pointer.
void *allocator_alloc(void *allocator, size_t size);
void allocator_free(void *allocator, void *ptr);

// ---- typed helpers (zeroed, 16-aligned unless said) ----
inline void *alloc_bytes(Allocator a, u64 size, u64 align = 16, b32 zero = 1) {
    return a.alloc(a.context, size, align, zero);
}
template <typename T> inline T *alloc_struct(Allocator a) {
    return (T *)a.alloc(a.context, sizeof(T), alignof(T) > 16 ? alignof(T) : 16, 1);
}
// A count whose size overflows asks for more than any memory holds, so the
// allocator fails as it does for any impossible size (an arena stops the
// program, a heap returns null) instead of handing out a wrapped-round size.
template <typename T> inline T *alloc_array(Allocator a, u64 count) {
    u64 size = count > ~0ull / sizeof(T) ? ~0ull : sizeof(T) * count;
    return (T *)a.alloc(a.context, size, alignof(T) > 16 ? alignof(T) : 16, 1);
}

// ---- allocator registry ----
struct AllocatorRegistryEntry {
    const char *file;
    const char *label;
    u32 line;
    const char *kind; // "arena" or "tlsf"
    u64 (*capacity)(void *ctx);
    u64 (*committed)(void *ctx);
    u64 (*used)(void *ctx);
    void *context;
};

enum { ALLOCATOR_REGISTRY_CAPACITY = 4096 };

// Index of the entry, or -1 when all entries are in use.
i32 allocator_registry_add(const AllocatorRegistryEntry *entry);
void allocator_registry_remove(i32 index);
void allocator_registry_set_label(i32 index, void *context, const char *label);
// Copy of an entry for inspection; false for a free or unknown index.
bool allocator_registry_get(i32 index, AllocatorRegistryEntry *out);
