/*
 * Entries live in one growing array, and a stack of freed indices lets new entries fill old gaps
 * before the array is extended. Adding and removing keep the byte total in step with the live
 * entries. Indices survive growth, but pointers into the array do not, since growing moves it.
 */
#include "engine/gpu/gpu_memory_tracker.h"

#include "lib/allocator_tlsf.h"

static GpuMemoryTracker g_tracker;

Allocator gpu_memory_tracker_heap() {
    if (!g_tracker.has_heap) {
        TlsfHeap *heap = TLSF_CREATE(JX_MIB(16), JX_KIB(256));
        tlsf_set_label(heap, "gpu: memory tracker");
        allocator_from_tlsf(&g_tracker.heap, heap);
        g_tracker.has_heap = 1;
    }
    return g_tracker.heap;
}

const GpuMemoryTracker *gpu_memory_tracker_state() { return &g_tracker; }

static void tracker__grow() {
    Allocator a = gpu_memory_tracker_heap();
    u32 next = g_tracker.capacity ? g_tracker.capacity * 2 : 1024;
    GpuMemoryEntry *entries = alloc_array<GpuMemoryEntry>(a, next);
    // As long as the entries array: a removed entry loses its label and cannot be removed twice,
    // so each index is stacked at most once and the push in remove always fits.
    u32 *free_indices = alloc_array<u32>(a, next);
    JX_ASSERT(entries && free_indices);
    if (g_tracker.entries) {
        memcpy(entries, g_tracker.entries, sizeof(GpuMemoryEntry) * g_tracker.count);
        memcpy(free_indices, g_tracker.free_indices, 4ull * g_tracker.free_count);
        a.free(a.context, g_tracker.entries);
        a.free(a.context, g_tracker.free_indices);
    }
    g_tracker.entries = entries;
    g_tracker.free_indices = free_indices;
    g_tracker.capacity = next;
}

u32 gpu_memory_tracker_add(const void *resource, const char *label, u32 kind, u64 size, const void *cpu_data,
                           u64 cpu_size) {
    u32 index;
    if (g_tracker.free_count > 0) {
        index = g_tracker.free_indices[--g_tracker.free_count];
    } else {
        if (g_tracker.count == g_tracker.capacity) tracker__grow();
        index = g_tracker.count++;
    }
    // Only the label's pointer is kept, so the string must outlive the entry. The substitute text
    // also keeps an unnamed entry from looking free.
    g_tracker.entries[index] = {label ? label : "unlabeled", kind, size, cpu_data, cpu_size, resource};
    g_tracker.total_bytes += size;
    return index;
}

void gpu_memory_tracker_remove(const void *resource) {
    if (!resource) return;
    for (u32 i = 0; i < g_tracker.count; i++) {
        GpuMemoryEntry *e = &g_tracker.entries[i];
        if (!e->label || e->resource != resource) continue;
        // Subtracted before the entry is cleared, which wipes its size.
        g_tracker.total_bytes -= e->size;
        *e = {};
        g_tracker.free_indices[g_tracker.free_count++] = i;
        return;
    }
}
