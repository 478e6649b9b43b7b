// A registry of the GPU layer's device allocations (buffers, textures,
// render targets, heaps, arenas) with label, kind and size, so the memory a
// process holds on the GPU can be listed. Process-wide; main thread only.
#pragma once
#include "lib/memory.h"

enum GpuMemoryKind : u32 {
    GPU_MEMORY_BUFFER = 0,
    GPU_MEMORY_TEXTURE = 1,
    GPU_MEMORY_RENDER_TARGET = 2,
    GPU_MEMORY_OTHER = 4,
};

struct GpuMemoryEntry {
    const char *label; // null marks a free entry
    u32 kind;          // GpuMemoryKind
    u64 size;
    const void *cpu_data;
    u64 cpu_size;
    const void *resource; // the device object described, or null
};

struct GpuMemoryTracker {
    u64 total_bytes;
    GpuMemoryEntry *entries;
    u32 count;    // entries ever used
    u32 capacity;
    u32 *free_indices;
    u32 free_count;
    Allocator heap;
    b32 has_heap;
};

// Returns the entry index. A null label is stored as "unlabeled".
u32 gpu_memory_tracker_add(const void *resource, const char *label, u32 kind, u64 size, const void *cpu_data,
                           u64 cpu_size);
// Removes the first live entry of the resource; nothing for null or unknown.
void gpu_memory_tracker_remove(const void *resource);
// The tracker's own heap, made on first use.
Allocator gpu_memory_tracker_heap();
// The process-wide state, for inspection.
const GpuMemoryTracker *gpu_memory_tracker_state();
