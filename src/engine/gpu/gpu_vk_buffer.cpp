// Buffers on Vulkan: static, per-frame (CPU_WRITE), mapped and GPU-written
// buffers, growable buffers, the per-slot dynamic and staging arenas, the
// uniform chain and the staged-buffer operations the renderer uses.
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Picks by usage where a buffer's bytes live and how writes reach them. Static and GPU-written
// buffers are filled by copy commands, mapped ones are written in place, and a CPU_WRITE buffer
// takes a region of the current frame slot's arena at a frame's first write. Updates inside a
// frame go into the frame's command list with rendering suspended; those outside one collect in a
// shared batch. The arenas follow d->slot, so gpu_vk_frame_arenas_rewind must run with the new
// slot set and its earlier GPU work finished. Replaced or destroyed memory is handed to a deferred
// queue.
static const VkBufferUsageFlags VK_BUFFER_USES =
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Null stands for both a missing device and a handle that finds no record, so callers test the
// result before they use it.
GpuBufferRecord *gpu_vk_buffer(GpuBuffer b) {
    return g_gpu ? (GpuBufferRecord *)handle_array_get(&g_gpu->buffers, b.id) : nullptr;
}

// A buffer with memory of its own; host-visible memory is mapped.
static b32 vk__make_buffer(u64 size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags, VkResource *out) {
    GpuDevice *d = g_gpu;
    *out = {};
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan forbids a buffer of size 0, so an empty request still gets one byte.
    bi.size = size ? size : 1;
    bi.usage = usage;
    VkResult r = vkCreateBuffer(d->device, &bi, nullptr, &out->buffer);
    if (r != VK_SUCCESS) return 0;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, out->buffer, &req);
    i32 type = gpu_vk_memory_type(req.memoryTypeBits, flags);
    // Device-local memory is a preference: without such a type, any type the buffer accepts will
    // do. Host-visible requests are not relaxed, because the caller is going to write or read
    // through the mapping.
    if (type < 0 && (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) type = gpu_vk_memory_type(req.memoryTypeBits, 0);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (u32)type;
    // A type of -1 is caught here before the allocation runs, so the cast above never reaches
    // Vulkan with it. On failure whatever was made so far is released again.
    if (type < 0 || vkAllocateMemory(d->device, &ai, nullptr, &out->memory) != VK_SUCCESS ||
        vkBindBufferMemory(d->device, out->buffer, out->memory, 0) != VK_SUCCESS) {
        gpu_vk_release_resource(out);
        return 0;
    }
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void *p = nullptr;
        if (vkMapMemory(d->device, out->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
            gpu_vk_release_resource(out);
            return 0;
        }
        out->mapped = (u8 *)p;
    }
    // This is the size the driver asked for, which can be larger than the size requested. Code
    // that needs the usable length keeps its own, as GpuBufferRecord does in its size field.
    out->size = req.size;
    return 1;
}

// Coherent memory makes CPU writes visible to the GPU without vkFlushMappedMemoryRanges, which is
// why the memcpy calls below have no flush after them.
static const VkMemoryPropertyFlags VK_HOST_MEMORY = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

b32 gpu_vk_make_readback_buffer(u64 size, VkResource *out) {
    return vk__make_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_HOST_MEMORY, out);
}

static void vk__make_frame_arena(VkFrameArena *a, u64 slot_bytes, VkBufferUsageFlags usage, const char *label) {
    if (!vk__make_buffer(slot_bytes * VK_FRAME_SLOTS, usage, VK_HOST_MEMORY, &a->resource)) {
        LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", label, GPU_HRESULT_OUT_OF_MEMORY);
        return;
    }
    a->slot_bytes = slot_bytes;
    gpu_memory_tracker_add((const void *)a->resource.buffer, label, GPU_MEMORY_OTHER, a->resource.size, nullptr, 0);
}

// The arena's bytes for this frame slot; null when the slot's third is full.
static u8 *vk__frame_arena_take(VkFrameArena *a, u64 size, u64 align, u64 *offset) {
    GpuDevice *d = g_gpu;
    // The cursor counts from the start of the slot's region, while the offset handed out counts
    // from the start of the buffer. With used at 100, align 256 and size 300, the bytes start at
    // 256 in the region, used becomes 556, and *offset is slot * slot_bytes + 256. As only the
    // position in the region is aligned, slot_bytes must itself be a multiple of the alignment.
    u64 at = align_up(a->used, align);
    if (!a->resource.mapped || at + size > a->slot_bytes) return nullptr;
    a->used = at + size;
    *offset = d->slot * a->slot_bytes + at;
    return a->resource.mapped + *offset;
}

u8 *gpu_vk_staging_take(u64 size, u64 *offset) { return vk__frame_arena_take(&g_gpu->staging_arena, size, 16, offset); }

// Everything taken from this slot before becomes reusable here, including pointers from
// gpu_vk_frame_memory. The uniform blocks themselves are kept, so a chain that has grown once
// serves later frames of the slot without new allocations.
void gpu_vk_frame_arenas_rewind() {
    GpuDevice *d = g_gpu;
    d->dynamic_arena.used = 0;
    d->staging_arena.used = 0;
    d->uniform_block = 0;
    d->uniform_cursor = 0;
    arena_reset(d->descriptor_arena[d->slot]);
}

void *gpu_vk_frame_memory(u64 size) { return arena_alloc(g_gpu->descriptor_arena[g_gpu->slot], size, 16, 0); }

static GpuUniformBlock vk__uniform_block_create(u64 size);

void gpu_vk_buffers_init(const GpuInitDesc *desc) {
    GpuDevice *d = g_gpu;
    u32 max_buffers = desc->max_buffers ? desc->max_buffers : 2048;
    d->buffer_arena = ARENA_CREATE(handle_array_bytes(max_buffers, sizeof(GpuBufferRecord)) * 2 + JX_KIB(64), JX_KIB(4));
    arena_set_name(d->buffer_arena, "gpu: buffers");
    Allocator a = allocator_arena(d->buffer_arena);
    handle_array_init(&d->buffers, sizeof(GpuBufferRecord), 8, max_buffers, &a);
    for (u32 s = 0; s < VK_FRAME_SLOTS; s++) {
        d->descriptor_arena[s] = ARENA_CREATE(JX_GIB(1), JX_KIB(64));
        arena_set_name(d->descriptor_arena[s], "gpu: pushed descriptors");
        d->uniform_blocks[s][0] = vk__uniform_block_create(VK_UNIFORM_FIRST_BLOCK);
        // A count of 0 after a failed create is a valid state: gpu_upload_uniforms then makes the
        // slot's first block on demand.
        d->uniform_block_count[s] = d->uniform_blocks[s][0].cpu ? 1 : 0;
    }
    LOG_INFO("gpu", "Vulkan: uniform chain % per frame to start", fmt_bytes(VK_UNIFORM_FIRST_BLOCK));
    vk__make_frame_arena(&d->dynamic_arena, VK_DYNAMIC_ARENA_BYTES, VK_BUFFER_USES, "dynamic_arena");
    LOG_INFO("gpu", "Vulkan: Dynamic buffer arena % bytes (% per frame)", VK_DYNAMIC_ARENA_BYTES * VK_FRAME_SLOTS,
             VK_DYNAMIC_ARENA_BYTES);
    vk__make_frame_arena(&d->staging_arena, VK_STAGING_ARENA_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "staging_arena");
    LOG_INFO("gpu", "Vulkan: Staging arena % bytes (% per frame)", VK_STAGING_ARENA_BYTES * VK_FRAME_SLOTS,
             VK_STAGING_ARENA_BYTES);
}

// ---- making buffers ----

static u32 vk__round_growth(u32 size) {
    // Rounding is done in 64 bits and capped below 4 GiB, so the cast back to u32 can't wrap to a
    // small size. A size of 0 gives one growth unit.
    u64 r = align_up(max_u64(size, 1), VK_GROWTH_UNIT);
    return (u32)min_u64(r, 0xFFFF0000u);
}

// Makes all earlier writes visible to all later commands, whatever the stages. It is placed before
// a copy to order it after previous writes to the target, and after it so that later reads see the
// new bytes. Callers recording into a frame suspend rendering first, because this barrier and
// buffer copies aren't allowed inside a rendering pass.
static void vk__barrier_all(VkCommandBuffer cmd) {
    VkMemoryBarrier2 m = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    m.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    m.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    m.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    m.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &m;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Fills a new buffer from a temporary upload buffer on a list of its own,
// submitted at once so that it runs before any frame that draws with it.
// The temporary and the list come back when the batch's fence has passed.
static b32 vk__initial_copy(VkBuffer target, const void *data, u32 size, const char *staging_failed) {
    GpuDevice *d = g_gpu;
    VkResource temp;
    if (!gpu_vk_make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &temp)) {
        LOG_ERROR("gpu", "%", staging_failed);
        return 0;
    }
    memcpy(temp.mapped, data, size);
    VkCmdAlloc alloc;
    if (!vk_acquire_allocator(VK_LIST_DIRECT, &alloc)) {
        // No command refers to the temporary yet, so it can be released at once instead of waiting
        // on a fence.
        gpu_vk_release_resource(&temp);
        return 0;
    }
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(alloc.cmd, &bi);
    VkBufferCopy c = {0, 0, size};
    vkCmdCopyBuffer(alloc.cmd, temp.buffer, target, 1, &c);
    vk__barrier_all(alloc.cmd);
    vkEndCommandBuffer(alloc.cmd);
    gpu_vk_flush_buffer_batch(nullptr); // earlier batched writes run first
    VkUploadContext *u = &d->upload_context;
    // Values on the upload fence rise by one per submission. The batch record below keeps this
    // value together with the command list and the temporary, which must both outlive the GPU's
    // copy.
    u64 value = ++u->last_value;
    gpu_vk_submit(d->queue, alloc.cmd, u->fence, value);
    VkSubmittedBatch rec = {u->fence, value, d->ring_cursor.release_mark, alloc, VK_LIST_DIRECT, temp};
    gpu_vk_batch_push(&rec);
    return 1;
}

static const char *vk__label(const char *label, const char *none) { return label ? label : none; }

static b32 vk__make_gpu_buffer(GpuBufferRecord *rec, const GpuBufferDesc *desc) {
    if (!vk__make_buffer(rec->size, VK_BUFFER_USES, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &rec->resource)) {
        if (desc->usage == GPU_BUFFER_USAGE_STATIC)
            LOG_ERROR("gpu", "gpu_make_buffer: CreateCommittedResource (static) failed for '%': wanted %, hr 0x%",
                      vk__label(desc->label, "<unlabelled>"), fmt_bytes(rec->size), fmt_hex(GPU_HRESULT_OUT_OF_MEMORY));
        else LOG_ERROR("gpu", "gpu_make_buffer: CreateCommittedResource (uav) failed");
        return 0;
    }
    if (desc->data) {
        const char *staging = desc->usage == GPU_BUFFER_USAGE_STATIC ? "gpu_make_buffer: staging buffer creation failed"
                                                                     : "gpu_make_buffer: uav staging buffer creation failed";
        // A growable buffer's size has been rounded, so it can differ from desc->size. Taking the
        // smaller of the two keeps the copy within both the caller's data and the buffer.
        if (!vk__initial_copy(rec->resource.buffer, desc->data, min_u32(desc->size, rec->size), staging)) {
            gpu_vk_release_resource(&rec->resource);
            return 0;
        }
    }
    return 1;
}

GpuBuffer gpu_make_buffer(const GpuBufferDesc *desc) {
    GpuDevice *d = g_gpu;
    if (!d || d->lost) return {};
    GpuBufferRecord rec = {};
    rec.type = desc->type;
    rec.usage = desc->usage;
    rec.size = desc->size;
    rec.label = desc->label;
    // Asking for a reserve on a CPU_WRITE buffer is logged but not fatal: the buffer is still made
    // at desc->size, without a growth record, and gpu_buffer_grow will refuse it later.
    if (desc->reserve_size) {
        if (desc->usage == GPU_BUFFER_USAGE_CPU_WRITE) {
            LOG_ERROR("gpu", "gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('%')", vk__label(desc->label, "unlabeled"));
        } else {
            rec.size = vk__round_growth(desc->size);
            rec.growth = alloc_struct<GpuBufferGrowth>(d->heap);
            u32 reserve = vk__round_growth(desc->reserve_size);
            // The reserve is a ceiling for gpu_buffer_grow and takes no memory now. It is raised
            // to the starting size when smaller, so the buffer never begins above its own limit.
            rec.growth->reserve = reserve >= rec.size ? reserve : rec.size;
            rec.growth->tracker_index = -1;
            // No sparse residency is used: the buffer is an ordinary one of
            // its committed size and grows by replacement.
            rec.growth->fallback = 1;
        }
    }
    b32 ok = 1;
    switch (desc->usage) {
    case GPU_BUFFER_USAGE_STATIC: ok = vk__make_gpu_buffer(&rec, desc); break;
    case GPU_BUFFER_USAGE_CPU_WRITE:
        // No Vulkan buffer is made for this usage. The update stores the frame region in the local
        // record, which has to happen before the record is inserted into the handle array below.
        if (desc->data) gpu_update_buffer(&rec, desc->data, desc->size, 0);
        break;
    case GPU_BUFFER_USAGE_MAPPED:
        ok = vk__make_buffer(rec.size, VK_BUFFER_USES, VK_HOST_MEMORY, &rec.resource);
        if (!ok) LOG_ERROR("gpu", "gpu_make_buffer: persistent upload buffer creation failed");
        else {
            rec.mapped = rec.resource.mapped;
            if (desc->data) memcpy(rec.mapped, desc->data, desc->size);
        }
        break;
    case GPU_BUFFER_USAGE_GPU_WRITE:
        ok = vk__make_gpu_buffer(&rec, desc);
        // Cached memory makes CPU reads much faster but needn't exist in a coherent type, so a
        // second attempt goes without it. vk__make_buffer doesn't relax host flags by itself;
        // creation fails here when both attempts do.
        if (ok && desc->readback &&
            !vk__make_buffer(rec.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             VK_HOST_MEMORY | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, &rec.readback) &&
            !vk__make_buffer(rec.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_HOST_MEMORY, &rec.readback)) {
            LOG_ERROR("gpu", "gpu_make_buffer: readback buffer creation failed");
            gpu_vk_release_resource(&rec.resource);
            ok = 0;
        }
        break;
    default: break;
    }
    if (!ok) {
        if (rec.growth) d->heap.free(d->heap.context, rec.growth);
        return {};
    }
    rec.state = desc->usage == GPU_BUFFER_USAGE_GPU_WRITE ? 8u : 0xAC3u;
    GpuBuffer h = {handle_array_insert(&d->buffers, &rec)};
    const char *name = vk__label(desc->label, "buffer");
    // A growable buffer is tracked by its committed size and reserve, others by the driver's size.
    // A CPU_WRITE buffer has no resource and gets no entry, as its bytes belong to the dynamic
    // arena.
    if (rec.growth) {
        rec.growth->tracker_index = (i32)gpu_memory_tracker_add((const void *)rec.resource.buffer, name, GPU_MEMORY_BUFFER,
                                                                rec.size, rec.mapped, rec.growth->reserve);
    } else if (rec.resource.buffer) {
        gpu_memory_tracker_add((const void *)rec.resource.buffer, name, GPU_MEMORY_BUFFER, rec.resource.size, rec.mapped,
                               rec.mapped ? desc->size : 0);
    }
    return h;
}

static void vk__defer_object(const VkResource *r) {
    // Lets callers pass a resource that was never made, such as the readback of a static buffer.
    // The entry holds a copy, so the record may be overwritten or removed right after.
    if (!r->buffer && !r->image) return;
    VkDeferredEntry e = {};
    e.kind = VK_DEFER_OBJECT;
    e.object = *r;
    gpu_vk_defer_release(&e);
}

void gpu_destroy_buffer(GpuBuffer buffer) {
    GpuDevice *d = g_gpu;
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    if (!rec) {
        if (d) LOG_WARN("gpu", "gpu_destroy_buffer: invalid buffer handle");
        return;
    }
    vk__defer_object(&rec->resource);
    vk__defer_object(&rec->readback);
    // The growth record holds nothing the GPU reads: it goes at once.
    if (rec->growth) d->heap.free(d->heap.context, rec->growth);
    handle_array_remove(&d->buffers, buffer.id);
}

// ---- growth ----

b32 gpu_buffer_grow(GpuBuffer buffer, u32 new_size) {
    GpuDevice *d = g_gpu;
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    if (!rec || !rec->growth) {
        LOG_ERROR("gpu", "gpu_buffer_grow: not a live growable buffer");
        return 0;
    }
    u32 size = vk__round_growth(new_size);
    if (size <= rec->size) return 1;
    if (size > rec->growth->reserve) {
        LOG_ERROR("gpu", "gpu_buffer_grow: % exceeds the reserve of %", fmt_bytes(size), fmt_bytes(rec->growth->reserve));
        return 0;
    }
    b32 mapped = rec->usage == GPU_BUFFER_USAGE_MAPPED;
    VkResource grown;
    if (!vk__make_buffer(size, VK_BUFFER_USES, mapped ? VK_HOST_MEMORY : (VkMemoryPropertyFlags)VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &grown)) {
        LOG_ERROR("gpu", "gpu_buffer_grow: % for '%' failed", fmt_bytes(size), vk__label(rec->label, "buffer"));
        return 0;
    }
    if (mapped) {
        memcpy(grown.mapped, rec->mapped, rec->size);
    } else {
        // The old contents move on the GPU, ahead of every later use.
        VkCommandBuffer cmd = d->in_frame ? gpu_vk_cmd() : VK_NULL_HANDLE;
        if (cmd) gpu_vk_suspend_rendering();
        else {
            VkCmdAlloc alloc;
            // Outside a frame the copy joins the batch that gpu_update_buffer also uses. If that
            // batch is open, its earlier writes to the old buffer come first in the list, so they
            // are carried over into the new one.
            if (!d->buffer_batch.open) {
                if (!vk_acquire_allocator(VK_LIST_DIRECT, &alloc)) {
                    gpu_vk_release_resource(&grown);
                    return 0;
                }
                d->buffer_batch.alloc = alloc;
                VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
                bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
                vkBeginCommandBuffer(alloc.cmd, &bi);
                d->buffer_batch.open = 1;
            }
            cmd = d->buffer_batch.alloc.cmd;
        }
        vk__barrier_all(cmd);
        // rec->size is still the old size here; it is updated after the copy. The bytes beyond it
        // in the new buffer are left unwritten.
        VkBufferCopy c = {0, 0, rec->size};
        vkCmdCopyBuffer(cmd, rec->resource.buffer, grown.buffer, 1, &c);
        vk__barrier_all(cmd);
        if (d->in_frame) gpu_vk_resume_rendering();
    }
    gpu_memory_tracker_remove((const void *)rec->resource.buffer);
    vk__defer_object(&rec->resource);
    rec->resource = grown;
    rec->mapped = grown.mapped;
    rec->size = size;
    rec->growth->tracker_index = (i32)gpu_memory_tracker_add((const void *)grown.buffer, vk__label(rec->label, "buffer"),
                                                             GPU_MEMORY_BUFFER, size, rec->mapped, rec->growth->reserve);
    return 1;
}

u32 gpu_buffer_size(GpuBuffer buffer) {
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    return rec ? rec->size : 0;
}

// ---- access ----

void *gpu_buffer_mapped_ptr(GpuBuffer buffer) {
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    if (!rec) return nullptr;
    if (!rec->mapped)
        JX_FATAL("assert triggered: gpu_buffer_mapped_ptr: buffer is not mapped (GPU_WRITE buffers are not cpu-accessible on vulkan)");
    return rec->mapped;
}

// Every frame begin sets the cursors back to 0; appends between two frames
// still count for the frame before.
static u32 vk__cursor(GpuBufferRecord *rec) {
    // The reset is lazy: the first look at a cursor after a frame begins clears it, so no pass
    // over all buffers is needed.
    if (rec->cursor_frame != g_gpu->begun_frames) {
        rec->cursor_frame = g_gpu->begun_frames;
        rec->append_cursor = 0;
    }
    return rec->append_cursor;
}

b32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 size) {
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    if (!rec) return 0;
    // The size is rounded to 4 here, while gpu_append_buffer checks the plain size. In a 10-byte
    // buffer with the cursor at 8, an append of 2 bytes is reported as overflowing (8 + 4 > 10),
    // yet the append itself would accept it (8 + 2 = 10).
    return (u64)vk__cursor(rec) + align_up(size, 4) > rec->size;
}

u32 gpu_append_buffer(GpuBuffer buffer, const void *data, u32 size) {
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    if (!rec) {
        if (g_gpu) LOG_ERROR("gpu", "gpu_append_buffer: invalid buffer handle");
        return GPU_BUFFER_APPEND_FAILED;
    }
    u32 offset = vk__cursor(rec);
    // Past the end the bytes would land in another buffer's memory.
    if ((u64)offset + size > rec->size) {
        LOG_ERROR("gpu", "gpu_append_buffer: % bytes at % pass the end of '%' (%)", size, offset,
                  vk__label(rec->label, "buffer"), rec->size);
        return GPU_BUFFER_APPEND_FAILED;
    }
    if (rec->usage == GPU_BUFFER_USAGE_STATIC) {
        LOG_ERROR("gpu", "gpu_update_buffer: cannot update static buffer");
        return GPU_BUFFER_APPEND_FAILED;
    }
    // Rounding keeps each append on a 4-byte boundary: 6 bytes at offset 0 put the next append at
    // 8. The clamp stops a cursor near 4 GiB from wrapping to 0 and overwriting the frame's
    // earlier data.
    rec->append_cursor = (u32)min_u64((u64)offset + align_up(size, 4), 0xFFFFFFFFu);
    gpu_update_buffer(rec, data, size, offset);
    return offset;
}

// A CPU_WRITE buffer's region in this frame slot's dynamic arena: the whole
// buffer size, taken at the frame's first write, so every draw of the
// frame reads the buffer at one address.
static u8 *vk__frame_region(GpuBufferRecord *rec) {
    GpuDevice *d = g_gpu;
    // The buffer test matters for a fresh record, whose zeroed frame_index could equal the frame
    // counter although no region was taken.
    if (rec->frame_index == d->frame_counter && rec->frame_buffer) return d->dynamic_arena.resource.mapped + rec->frame_offset;
    // Vulkan devices may require uniform and storage offsets aligned to as much as 256 bytes, and
    // this region can be bound as either.
    u64 align = 256;
    u64 offset = 0;
    // The whole buffer is charged to the arena however small the write is: a 64-byte update of a 1
    // MiB buffer takes 1 MiB. The region isn't filled from the previous frame, so callers must
    // write every byte that the frame's draws will read.
    u8 *p = vk__frame_arena_take(&d->dynamic_arena, max_u64(rec->size, 4), align, &offset);
    if (!p) {
        LOG_ERROR("gpu", "gpu_update_buffer: dynamic arena of frame slot % is full (% for '%')", d->slot,
                  fmt_bytes(rec->size), vk__label(rec->label, "buffer"));
        return nullptr;
    }
    rec->frame_buffer = d->dynamic_arena.resource.buffer;
    rec->frame_offset = offset;
    rec->frame_index = d->frame_counter;
    return p;
}

// Inside a frame the copy is recorded at the current point of the frame's list, so draws recorded
// earlier still read the old bytes and later ones the new. Outside a frame it goes into the shared
// batch, whose bytes come from the upload staging.
static void vk__update_gpu_write(GpuBufferRecord *rec, const void *data, u32 size, u32 offset) {
    GpuDevice *d = g_gpu;
    if (d->in_frame) {
        u64 at = 0;
        u8 *p = vk__frame_arena_take(&d->staging_arena, size, 16, &at);
        if (!p) {
            LOG_ERROR("gpu", "gpu_update_buffer: staging of % bytes failed", size);
            return;
        }
        memcpy(p, data, size);
        gpu_vk_suspend_rendering();
        VkCommandBuffer cmd = gpu_vk_cmd();
        vk__barrier_all(cmd);
        VkBufferCopy c = {at, offset, size};
        vkCmdCopyBuffer(cmd, d->staging_arena.resource.buffer, rec->resource.buffer, 1, &c);
        vk__barrier_all(cmd);
        gpu_vk_resume_rendering();
        rec->state = 8;
        return;
    }
    GpuUploadStaging s;
    if (!gpu_vk_upload_staging_alloc(size, &s, 1)) {
        LOG_ERROR("gpu", "gpu_update_buffer: staging of % bytes failed", size);
        return;
    }
    memcpy(s.cpu, data, size);
    VkUploadBatch *b = &d->buffer_batch;
    if (!b->open) {
        if (!vk_acquire_allocator(VK_LIST_DIRECT, &b->alloc)) {
            // Staging too large for the shared ring may come as a buffer of its own. With no
            // command recorded against it, it is released directly here.
            if (s.one_off.buffer) gpu_vk_release_resource(&s.one_off);
            LOG_ERROR("gpu", "gpu_update_buffer: no direct allocator");
            return;
        }
        VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(b->alloc.cmd, &bi);
        b->open = 1;
    }
    vk__barrier_all(b->alloc.cmd);
    VkBufferCopy c = {s.offset, offset, size};
    vkCmdCopyBuffer(b->alloc.cmd, s.buffer, rec->resource.buffer, 1, &c);
    vk__barrier_all(b->alloc.cmd);
    b->bytes_recorded += size;
    rec->state = 0;
    // A one-off staging buffer is handed to the flush, since it has to live until the GPU has
    // copied from it. Otherwise the batch stays open for more writes until its bytes reach a
    // quarter of the ring, for example 16 MiB of a 64 MiB ring.
    if (s.one_off.buffer) gpu_vk_flush_buffer_batch(&s.one_off);
    else if (b->bytes_recorded >= d->ring_cursor.size / 4) gpu_vk_flush_buffer_batch(nullptr);
}

// Offset and size aren't checked against the buffer here; callers must keep offset + size within
// rec->size, as gpu_append_buffer does before calling.
void gpu_update_buffer(GpuBufferRecord *rec, const void *data, u32 size, u32 offset) {
    switch (rec->usage) {
    case GPU_BUFFER_USAGE_MAPPED:
        if (rec->mapped) memcpy(rec->mapped + offset, data, size);
        break;
    case GPU_BUFFER_USAGE_STATIC: LOG_ERROR("gpu", "gpu_update_buffer: cannot update static buffer"); break;
    case GPU_BUFFER_USAGE_CPU_WRITE: {
        u8 *p = vk__frame_region(rec);
        if (p) memcpy(p + offset, data, size);
        break;
    }
    case GPU_BUFFER_USAGE_GPU_WRITE: vk__update_gpu_write(rec, data, size, offset); break;
    default: break;
    }
}

// Returns 0 when there is nothing to bind, as for a CPU_WRITE buffer before its first write. Its
// range is at least 4 bytes, matching the minimum that vk__frame_region takes from the arena.
b32 gpu_vk_buffer_binding(GpuBufferRecord *rec, VkBuffer *buffer, u64 *offset, u64 *range) {
    if (rec->usage == GPU_BUFFER_USAGE_CPU_WRITE) {
        if (!rec->frame_buffer) return 0;
        *buffer = rec->frame_buffer;
        *offset = rec->frame_offset;
        *range = max_u32(rec->size, 4);
        return 1;
    }
    if (!rec->resource.buffer) return 0;
    *buffer = rec->resource.buffer;
    *offset = 0;
    *range = rec->size;
    return 1;
}

// ---- staged buffers ----

void gpu_staged_buffer_free(GpuStagedBuffer *staged, u32 token) {
    // The token is the allocator's node index, which oa_free expects in the upper 32 bits: token 5
    // is passed as 0x500000000.
    if (!staged->allocator) JX_FATAL("assert triggered: gpu_staged_buffer_free: no offset allocator, buffer is append-only");
    if (token == 0xFFFFFFFFu) JX_FATAL("assert triggered: gpu_staged_buffer_free: invalid alloc token");
    // The allocator finds the range by its node; the offset part is not read.
    oa_free(staged->allocator, (u64)token << 32);
}

void *gpu_staged_buffer_mapped_ptr(GpuStagedBuffer *staged) { return gpu_buffer_mapped_ptr(staged->buffer); }

// Keeps the dirty element ranges sorted, half-open and more than gap elements apart. With a stride
// of 16 the gap is 64. Given {0,10} and {200,210}, marking 100 elements from 60 makes {60,160},
// which lies within 64 of both, so one range {0,210} remains. The dirty array needs room for 17
// entries, as an insert happens before the list is cut back to 16.
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer *staged, u32 first, u32 count) {
    if (count == 0) return;
    GpuStagedBufferRange *r = staged->dirty;
    u32 n = staged->dirty_count;
    u32 end = first + count;
    u32 gap = staged->stride ? 1024 / staged->stride : 0;
    // Marks often move forward, so the search starts at the last range if that begins at or before
    // the new one. Skipping the others is correct because they end more than gap elements before
    // the last range begins.
    u32 i = n > 0 && r[n - 1].first <= first ? n - 1 : 0;
    while (i < n && (u64)r[i].end + gap < first) i++;
    u32 j = i;
    while (j < n && r[j].first <= (u64)end + gap) j++;
    if (j > i) {
        r[i].first = min_u32(r[i].first, first);
        r[i].end = max_u32(r[j - 1].end, end);
        memmove(&r[i + 1], &r[j], sizeof(*r) * (n - j));
        n = n + 1 - (j - i);
    } else {
        memmove(&r[i + 1], &r[i], sizeof(*r) * (n - i));
        r[i] = {first, end};
        n++;
        // Over the limit, the two neighbours with the smallest hole between them are joined. This
        // marks the clean elements in the hole as dirty too, which costs some extra upload but
        // loses no change.
        if (n == 17) {
            u32 best = 0;
            for (u32 k = 1; k + 1 < n; k++)
                if (r[k + 1].first - r[k].end < r[best + 1].first - r[best].end) best = k;
            r[best].end = r[best + 1].end;
            memmove(&r[best + 1], &r[best + 2], sizeof(*r) * (n - best - 2));
            n = 16;
        }
    }
    staged->dirty_count = n;
}

// ---- the uniform chain ----

static GpuUniformBlock vk__uniform_block_create(u64 size) {
    GpuUniformBlock b = {};
    if (!vk__make_buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_HOST_MEMORY, &b.resource)) {
        LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", "CreateCommittedResource uniform block", GPU_HRESULT_OUT_OF_MEMORY);
        return {};
    }
    b.cpu = b.resource.mapped;
    b.size = (u32)min_u64(size, 0xFFFFFFFFu);
    gpu_memory_tracker_add((const void *)b.resource.buffer, "uniform_block", GPU_MEMORY_OTHER, size, b.cpu, size);
    return b;
}

// Takes n bytes from the slot's chain of blocks, moving on when the current one can't hold them.
// In a 65536-byte block with the cursor at 65000, 1000 bytes would start at 65024 and end at
// 66024, so they go to offset 0 of the next block. The space skipped stays unused until the
// rewind.
void *gpu_upload_uniforms(u32 n, u32 *out_block, u32 *out_offset) {
    GpuDevice *d = g_gpu;
    u32 slot = d->slot;
    u64 off = align_up(d->uniform_cursor, 256);
    u32 i = d->uniform_block;
    u32 count = d->uniform_block_count[slot];
    while (i < count && d->uniform_blocks[slot][i].size < off + n) {
        i++;
        off = 0;
    }
    if (i == count) {
        if (count == VK_UNIFORM_BLOCKS_MAX) {
            LOG_ERROR("gpu", "gpu_upload_uniforms: uniform chain full (% blocks), % bytes dropped", VK_UNIFORM_BLOCKS_MAX, n);
            return nullptr;
        }
        u64 t = align_up(n, 256);
        u64 last = count ? d->uniform_blocks[slot][count - 1].size : 0;
        // Each new block is at least twice the last, so a slot soon settles on few blocks: after
        // one of 65536 bytes, a 1000-byte request makes one of 131072. The size is capped, and a
        // request above the cap creates nothing and fails below.
        u64 s = max_u64(t, 2 * last);
        if (s >= VK_UNIFORM_BLOCK_MAX) s = VK_UNIFORM_BLOCK_MAX;
        GpuUniformBlock b = {};
        if (t <= s) b = vk__uniform_block_create(s);
        if (!b.cpu) {
            LOG_ERROR("gpu", "gpu_upload_uniforms: uniform block of % failed, % bytes dropped", fmt_bytes(s), n);
            // The block index and cursor haven't been changed yet, so a smaller upload later in
            // the frame can still use the current block.
            return nullptr;
        }
        LOG_INFO("gpu", "Vulkan: uniform chain of frame slot % grows by %", slot, fmt_bytes(s));
        d->uniform_blocks[slot][count] = b;
        d->uniform_block_count[slot] = count + 1;
        off = 0;
    }
    d->uniform_block = i;
    d->uniform_cursor = (u32)(off + n);
    *out_block = i;
    *out_offset = (u32)off;
    return d->uniform_blocks[slot][i].cpu + off;
}
