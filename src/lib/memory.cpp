/*
 * Hands out memory by moving a position forward through an arena, a block of address space
 * reserved whole and committed in steps as the position needs it. An arena's own record sits at
 * the start of its memory, and its first allocation or reset enters it in a process-wide registry
 * through which its sizes can be read. Memory comes back by moving the position back (reset, the
 * end of a temporary scope, a shrinking realloc), while trim returns committed pages to the
 * system. The registry has a spin lock; an arena has none, so threads that share one must take
 * turns themselves.
 */
#include "lib/memory.h"

#include <atomic>

#include "lib/log.h"
#include "os/os.h"

// ---- registry ----

static struct {
    AllocatorRegistryEntry entries[ALLOCATOR_REGISTRY_CAPACITY];
    // Slots below this have been used at least once. It never goes down, so indexes already given
    // out stay in range.
    u32 high_water;
    std::atomic<u32> lock;
} g_registry;

// The lock does not nest: a thread that takes it twice spins for good. Its holders therefore only
// scan or copy entries.
static void registry_lock() {
    u32 expected = 0;
    while (!g_registry.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange wrote the value it saw into expected; without this the next try could
        // swap 1 for 1 and enter a lock that is held.
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void registry_unlock() { g_registry.lock.exchange(0, std::memory_order_release); }

// Takes the lowest free slot, one whose capacity function is null, before raising the high-water
// mark. Returns -1 when the table is full.
i32 allocator_registry_add(const AllocatorRegistryEntry *entry) {
    registry_lock();
    i32 index = -1;
    for (u32 i = 0; i < g_registry.high_water; i++) {
        if (!g_registry.entries[i].capacity) {
            index = (i32)i;
            break;
        }
    }
    if (index < 0 && g_registry.high_water < ALLOCATOR_REGISTRY_CAPACITY) index = (i32)g_registry.high_water++;
    if (index >= 0) g_registry.entries[index] = *entry;
    registry_unlock();
    return index;
}

void allocator_registry_remove(i32 index) {
    registry_lock();
    // Clearing the entry nulls its capacity, which marks the slot free for the next add. The range
    // check also lets a -1 pass without effect.
    if (index >= 0 && (u32)index < g_registry.high_water) g_registry.entries[index] = {};
    registry_unlock();
}

void allocator_registry_set_label(i32 index, void *context, const char *label) {
    registry_lock();
    if (index >= 0 && (u32)index < g_registry.high_water) {
        g_registry.entries[index].context = context;
        g_registry.entries[index].label = label;
    }
    registry_unlock();
}

// Copies the entry out under the lock. A free slot or an index out of range gives false and leaves
// `out` as it was.
bool allocator_registry_get(i32 index, AllocatorRegistryEntry *out) {
    registry_lock();
    bool ok = index >= 0 && (u32)index < g_registry.high_water && g_registry.entries[index].capacity;
    if (ok) *out = g_registry.entries[index];
    registry_unlock();
    return ok;
}

// ---- arenas ----

static u64 arena__capacity(void *ctx) { return ((Arena *)ctx)->reserved; }
static u64 arena__committed(void *ctx) { return ((Arena *)ctx)->committed; }
static u64 arena__used(void *ctx) { return ((Arena *)ctx)->position; }

u64 arena_header_size() {
    u64 page = os_page_size();
    // The page size is checked as the alignment it serves as.
    if (!is_power_of_two(page)) jx_assert_failed("is_power_of_two(align)", __FILE__, __LINE__);
    // Whole pages, so that the buffer behind the header starts on a page boundary. arena_destroy
    // adds the same size again to free exactly what was reserved.
    return align_up(sizeof(Arena), page);
}

Arena *arena_create_raw(u64 reserve, u64 initial_commit) {
    u64 page = os_page_size();
    u64 header = arena_header_size();
    u64 total = reserve + header;
    u8 *base = (u8 *)os_mem_reserve(total);
    if (!base) {
        JX_FATAL("assert triggered: arena create failed to reserve % (commit %)", fmt_bytes(total),
                 fmt_bytes(initial_commit));
    }
    u64 step = initial_commit ? initial_commit : 65536;
    // With 4096-byte pages, an initial commit of 0 gives a step of 65536, 100 gives 4096 and 5000
    // gives 8192.
    step = align_up(max_u64(step, page), page);
    u64 first = min_u64(step + header, total);
    if (!os_mem_commit(base, first)) {
        LOG_ERROR("lib", "arena create failed to commit initial memory. commit size % reserve size %", step, reserve);
        os_mem_free(base, total);
        return nullptr;
    }
    Arena *a = (Arena *)base;
    *a = {};
    a->buffer = base + header;
    a->reserved = reserve;
    // Both sizes count from the buffer, without the header, so they compare directly with the
    // position.
    a->committed = first - header;
    a->commit_step = step;
    a->owns = 1;
    return a;
}

Arena *arena_create(u64 reserve, u64 initial_commit, const char *file, u32 line) {
    Arena *a = arena_create_raw(reserve, initial_commit);
    if (a) {
        // The file is what lets arena_register list the arena; one from arena_create_raw has none
        // and stays out of the registry.
        a->file = file;
        a->line = line;
    }
    return a;
}

// The record takes the first bytes of the caller's memory and the rest is usable at once. The
// commit step and `owns` stay 0, so this arena never grows, and trim and destroy leave the memory
// alone.
Arena *arena_from_buffer(void *memory, u64 size, const char *file, u32 line) {
    if (!memory || size <= sizeof(Arena)) return nullptr;
    Arena *a = (Arena *)memory;
    *a = {};
    a->buffer = (u8 *)memory + sizeof(Arena);
    a->reserved = size - sizeof(Arena);
    a->committed = a->reserved;
    a->file = file;
    a->line = line;
    return a;
}

void arena_register(Arena *a) {
    if (!a->file || a->registered) return;
    AllocatorRegistryEntry e = {};
    e.file = a->file;
    e.label = a->name;
    e.line = a->line;
    e.kind = "arena";
    e.capacity = arena__capacity;
    e.committed = arena__committed;
    e.used = arena__used;
    e.context = a;
    a->registry_index = (u32)allocator_registry_add(&e);
    // Set even when the table was full, so the arena does not take the registry lock again on
    // every allocation.
    a->registered = 1;
}

void arena_set_name(Arena *a, const char *name) {
    a->name = name;
    if (a->registered) allocator_registry_set_label((i32)a->registry_index, a, name);
}

// Commits up to `end` (rounded to the commit step); false when the arena
// cannot grow that far.
static bool arena__grow_to(Arena *a, u64 end) {
    if (end > a->reserved || a->commit_step == 0) return false;
    // The step serves as an alignment below. Creation rounds it only to whole pages, so the
    // initial commit asked for must come out as a power of two if the arena is to grow.
    if (!is_power_of_two(a->commit_step)) jx_assert_failed("is_power_of_two(align)", __FILE__, __LINE__);
    // With a step of 65536 and 65536 committed, an end of 70000 commits up to 131072, or up to the
    // reserved size if that is less.
    u64 target = min_u64(align_up(end, a->commit_step), a->reserved);
    if (!os_mem_commit(a->buffer + a->committed, target - a->committed)) return false;
    a->committed = target;
    return true;
}

[[noreturn]] static void arena__out_of_memory(Arena *a, u64 size) {
    JX_FATAL("assert triggered: arena '%' out of memory. request %, remaining %, reserved %", a->name ? a->name : "?",
             fmt_bytes(size), fmt_bytes(a->reserved - a->position), fmt_bytes(a->reserved));
}

// Every place that moves the position back notes where it was, so the peak
// covers scopes that ended between two trims.
static void arena__note_peak(Arena *a) {
    if (a->position > a->peak) a->peak = a->position;
}

void *arena_alloc(Arena *a, u64 size, u64 align, b32 zero) {
    arena_register(a);
    JX_ASSERT(a->buffer);
    JX_ASSERT(a->reserved);
    JX_ASSERT(is_power_of_two(align));
    uintptr_t base = (uintptr_t)a->buffer;
    // The address is aligned, not the offset, since a caller's buffer may start anywhere: a buffer
    // at 0x1008 with position 0 and alignment 16 gives offset 8.
    u64 offset = align_up(base + a->position, align) - base;
    u64 end = offset + size;
    if (end < offset) arena__out_of_memory(a, size);
    if (end <= a->committed) {
        // Committed memory may hold bytes from before a reset or an ended scope, so it is cleared
        // here, the alignment gap included.
        if (zero) memset(a->buffer + a->position, 0, end - a->position);
    } else if (arena__grow_to(a, end)) {
        if (zero) memset(a->buffer + offset, 0, size);
    } else {
        arena__out_of_memory(a, size);
    }
    a->last_offset = offset;
    a->position = end;
    return a->buffer + offset;
}

// Resizes the newest allocation in place and moves an older one to a fresh block aligned to 16. A
// pointer outside the used part gives null: one below the buffer wraps to a huge offset and fails
// the same test.
void *arena_realloc(Arena *a, void *ptr, u64 new_size, b32 zero) {
    if (!ptr) return arena_alloc(a, new_size, 16, zero);
    u64 offset = (u64)((u8 *)ptr - a->buffer);
    if (offset >= a->position) return nullptr;
    // Read before allocating: a fresh allocation moves the position, and the
    // copy must not take bytes past the old end.
    u64 old_position = a->position;
    if (offset == a->last_offset) {
        u64 end = offset + new_size;
        // A size that wraps the end around cannot fit: it takes the path of
        // a fresh allocation, which stops with the out-of-memory text.
        if (end >= offset && (end <= a->committed || arena__grow_to(a, end))) {
            // Only bytes past the old end are cleared. A block at offset 64 with the position at
            // 164, resized to 200, clears 164 to 264.
            if (zero && end > old_position) memset(a->buffer + old_position, 0, end - old_position);
            arena__note_peak(a);
            a->position = end;
            return ptr;
        }
    }
    // No block sizes are stored, so the old position bounds the copy: offset 64, old position 300
    // and a new size of 1000 keep 236 bytes.
    u64 keep = min_u64(new_size, old_position - offset);
    void *fresh = arena_alloc(a, new_size, 16, zero);
    memmove(fresh, ptr, keep);
    return fresh;
}

void arena_reset(Arena *a) {
    arena_register(a);
    arena__note_peak(a);
    a->position = 0;
    a->last_offset = 0;
}

void arena_destroy(Arena *a) {
    if (!a) return;
    // The entry's context points at the arena, so it must leave the registry before the memory
    // goes.
    if (a->registered) allocator_registry_remove((i32)a->registry_index);
    if (a->owns) {
        u64 total = a->reserved + arena_header_size();
        os_mem_free(a, total);
    }
}

void arena_trim(Arena *a) {
    arena__note_peak(a);
    // An arena over a caller's buffer commits nothing of its own.
    if (a->commit_step == 0 || !a->owns) return;
    // Keeps what the peak needs, and at least one step: a step of 65536 and a peak of 70000 keep
    // 131072 bytes.
    u64 keep = min_u64(align_up(max_u64(a->peak, 1), a->commit_step), a->reserved);
    if (keep < a->committed) {
        os_mem_decommit(a->buffer + keep, a->committed - keep);
        a->committed = keep;
    }
    // The next trim then measures only the use since this one.
    a->peak = a->position;
}

u64 arena_position(Arena *a) { return a->position; }
u64 arena_remaining(Arena *a) { return a->reserved - a->position; }

ArenaTemp arena_temp_begin(Arena *a) { return ArenaTemp{a, a->position, a->last_offset}; }

// Scopes must end in the reverse of the order they began; an inner one ended after its outer would
// move the position forward again. Restoring last_offset lets the block that was newest before the
// scope be resized in place again.
void arena_temp_end(ArenaTemp t) {
    arena__note_peak(t.arena);
    t.arena->position = t.position;
    t.arena->last_offset = t.last_offset;
}

// ---- the Allocator over an arena ----

static void *arena_op_alloc(void *ctx, u64 size, u64 align, b32 zero) { return arena_alloc((Arena *)ctx, size, align, zero); }
static void *arena_op_realloc(void *ctx, void *ptr, u64 size, b32 zero) { return arena_realloc((Arena *)ctx, ptr, size, zero); }
static void arena_op_reset(void *ctx) { arena_reset((Arena *)ctx); }
static void arena_op_destroy(void *ctx) { arena_destroy((Arena *)ctx); }
// Single blocks are not given back; their memory is reused once the position moves back.
static void arena_op_free(void *, void *) {}
static u64 arena_op_capacity(void *ctx) { return ((Arena *)ctx)->reserved; }
static u64 arena_op_used(void *ctx) { return ((Arena *)ctx)->position; }
static u64 arena_op_remaining(void *ctx) { return arena_remaining((Arena *)ctx); }

void allocator_from_arena(Allocator *out, Arena *a) {
    out->alloc = arena_op_alloc;
    out->realloc = arena_op_realloc;
    out->reset = arena_op_reset;
    out->destroy = arena_op_destroy;
    out->free = arena_op_free;
    out->capacity = arena_op_capacity;
    out->used = arena_op_used;
    out->remaining = arena_op_remaining;
    out->context = a;
}

Allocator allocator_arena(Arena *a) {
    Allocator out;
    allocator_from_arena(&out, a);
    return out;
}

Arena *allocator_as_arena(const Allocator *a) {
    // The alloc function tells an arena's allocator from others, so the context is cast only when
    // it is an arena.
    if (!a || a->alloc != arena_op_alloc) return nullptr;
    return (Arena *)a->context;
}

// Takes the allocator as an untyped pointer, and gives memory aligned to 16 that is not cleared.
void *allocator_alloc(void *allocator, size_t size) {
    Allocator *a = (Allocator *)allocator;
    return a->alloc(a->context, size, 16, 0);
}

void allocator_free(void *allocator, void *ptr) {
    Allocator *a = (Allocator *)allocator;
    a->free(a->context, ptr);
}
