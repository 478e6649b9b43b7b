// Textures on Vulkan: texture heaps sub-allocated with the offset allocator,
// the upload ring and one-off staging buffers, copies on the copy batch,
// textures from pixels, open uploads, KTX files, region updates, and the
// deferred release that keeps objects and slots alive past the frames that
// may still use them.
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/image_decode.h"
#include "lib/ktx.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Creates sampled images, fills them through staging memory and retires them once the GPU is done
// with them. An image is bound either to a range of a shared heap or to memory of its own, and its
// pixels go into a ring slice or a one-off buffer. The copies are recorded on one shared copy
// batch. A texture's landing value ties it to that batch: it stays nonzero while the upload is
// open or in flight, and readiness and destruction both look at it. Destroyed objects, heap ranges
// and view slots wait in per-frame-slot lists until the frame, buffer and copy fences have all
// passed. State lives in the global device, which must exist before most of these functions run.
static VkTextureRecord *vk__texture(GpuTexture t) { return (VkTextureRecord *)handle_array_get(&g_gpu->textures, t.id); }
VkTextureRecord *gpu_vk_texture(GpuTexture t) { return g_gpu ? vk__texture(t) : nullptr; }

// ---- texture heaps ----

b32 gpu_vk_texture_heap_alloc(u32 heap_class, u64 unit, u32 units, u32 type_bits, GpuTexturePlacement *out) {
    // Takes the first heap of the class, in creation order, that has room, and makes another heap
    // only when none does. Classes count from 1 because class 0 in a placement means the image has
    // memory of its own, so a caller must not pass 0 here.
    GpuDevice *d = g_gpu;
    u32 c = heap_class - 1;
    for (u32 i = 0; i < d->heap_count[c]; i++) {
        VkTextureHeap *h = &d->heaps[c][i];
        // The memory type is a bit index: a heap of type 3 serves only images whose mask has bit 3
        // (value 8) set.
        if (!(type_bits & (1u << h->memory_type))) continue;
        u64 a = oa_allocate(&h->oa, units);
        if (a != OA_NO_SPACE) {
            *out = {heap_class, i, a};
            return 1;
        }
    }
    if (d->heap_count[c] == VK_HEAPS_PER_CLASS) return 0;
    // Device-local memory is preferred, but any type the image accepts will do. If both lookups
    // are negative, the test before vkAllocateMemory stops the cast index from reaching the
    // driver.
    i32 type = gpu_vk_memory_type(type_bits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) type = gpu_vk_memory_type(type_bits, 0);
    u32 index = d->heap_count[c];
    VkTextureHeap *h = &d->heaps[c][index];
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = VK_TEXTURE_HEAP_BYTES;
    ai.memoryTypeIndex = (u32)type;
    if (type < 0 || vkAllocateMemory(d->device, &ai, nullptr, &h->memory) != VK_SUCCESS) {
        LOG_ERROR("gpu", "vulkan: texture heap % of % failed", index, fmt_bytes(VK_TEXTURE_HEAP_BYTES));
        h->memory = VK_NULL_HANDLE;
        return 0;
    }
    h->memory_type = (u32)type;
    // The allocator counts units, not bytes, so its offsets have to be multiplied by the same unit
    // when binding. Each class must therefore be used with one fixed unit.
    u32 total = (u32)(VK_TEXTURE_HEAP_BYTES / unit);
    oa_init(&h->oa, total, total, d->heap);
    // The count rises only once memory and allocator are both ready. After a failed allocation the
    // same index is simply tried again by the next call.
    d->heap_count[c]++;
    gpu_memory_tracker_add((const void *)h->memory, "texture heap", GPU_MEMORY_TEXTURE, VK_TEXTURE_HEAP_BYTES, nullptr, 0);
    u64 a = oa_allocate(&h->oa, units);
    // A request larger than a whole heap fails here, while the new heap stays registered for later
    // textures.
    if (a == OA_NO_SPACE) return 0;
    *out = {heap_class, index, a};
    return 1;
}

// Class 0 is ignored, so this can be called for an image with its own memory too. The placement is
// not cleared: a caller that keeps it must reset it, or the range could be freed twice.
void gpu_vk_free_placement(const GpuTexturePlacement *p) {
    if (p->heap_class == 0) return;
    oa_free(&g_gpu->heaps[p->heap_class - 1][p->heap].oa, p->allocation);
}

// Class 1 deals in 4 KiB units and class 2 in 64 KiB units. Bind offsets are multiples of the
// unit, which is how the image's alignment is met.
static u64 vk__placement_unit(u32 heap_class) { return heap_class == 1 ? 4096 : 65536; }

// Returns the image already bound to memory, or VK_NULL_HANDLE. The placement tells later code who
// owns the memory: a nonzero class means a heap range to give back, class 0 means the allocation
// in out belongs to this image alone.
VkImage gpu_vk_create_texture_resource(const VkImageCreateInfo *info, GpuTexturePlacement *placement,
                                       VkResource *out, b32 own_memory) {
    GpuDevice *d = g_gpu;
    *placement = {};
    *out = {};
    VkResult r = vkCreateImage(d->device, info, nullptr, &out->image);
    if (r != VK_SUCCESS) {
        gpu_vk_note_result(r);
        return VK_NULL_HANDLE;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, out->image, &req);
    out->size = req.size;
    b32 attachment = (info->usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0;
    // Attachments, images above the size limit and callers that ask for own memory skip the heaps.
    if (!attachment && !own_memory && req.size <= VK_PLACED_TEXTURE_MAX) {
        u32 heap_class = req.alignment <= 4096 ? 1 : 2;
        u64 unit = vk__placement_unit(heap_class);
        // Sizes round up to whole units. An image of 70000 bytes with 4096 alignment takes 18
        // units of class 1; with 65536 alignment it takes 2 units of class 2. An alignment above
        // 65536 cannot be promised by unit offsets, so such an image gets its own memory.
        if (req.alignment <= unit &&
            gpu_vk_texture_heap_alloc(heap_class, unit, (u32)((req.size + unit - 1) / unit), req.memoryTypeBits, placement)) {
            const VkTextureHeap *h = &d->heaps[heap_class - 1][placement->heap];
            r = vkBindImageMemory(d->device, out->image, h->memory, (u64)oa_allocation_offset(placement->allocation) * unit);
            if (r == VK_SUCCESS) return out->image;
            gpu_vk_free_placement(placement);
            *placement = {};
            LOG_WARN("gpu", "vulkan: placed texture failed (0x%), falling back to committed", fmt_hex(gpu_vk_hresult(r)));
            // A failed bind leaves the image unusable: make it again.
            vkDestroyImage(d->device, out->image, nullptr);
            if (vkCreateImage(d->device, info, nullptr, &out->image) != VK_SUCCESS) {
                *out = {};
                return VK_NULL_HANDLE;
            }
        }
    }
    // Reached by images that do not qualify for a heap, and also by those whose heap allocation or
    // bind failed, so a full heap class does not by itself make creation fail.
    i32 type = gpu_vk_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) type = gpu_vk_memory_type(req.memoryTypeBits, 0);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (u32)type;
    if (type < 0 || vkAllocateMemory(d->device, &ai, nullptr, &out->memory) != VK_SUCCESS ||
        vkBindImageMemory(d->device, out->image, out->memory, 0) != VK_SUCCESS) {
        gpu_vk_release_resource(out);
        return VK_NULL_HANDLE;
    }
    return out->image;
}

u64 gpu_vk_resource_size(const VkResource *r) { return r->size; }

// ---- the upload ring ----

b32 gpu_vk_upload_staging_alloc(u64 size, GpuUploadStaging *out, u32 batch) {
    // Batch 0 charges the ring space to the texture copy batch, other values to the buffer batch.
    // Callers tell the two results apart by one_off.buffer: null means a ring slice, set means a
    // buffer of its own that somebody has to release.
    GpuDevice *d = g_gpu;
    *out = {};
    if (d->ring.buffer && size <= d->ring_cursor.size) {
        gpu_vk_reap_batches();
        u64 p = 0;
        if (gpu_vk_ring_take(&d->ring_cursor, size, &p)) {
            VkUploadBatch *b = batch == 0 ? &d->copy_batch : &d->buffer_batch;
            // Only the first slice sets the batch's start position. Later ones just add to
            // ring_bytes.
            if (!b->holds_ring) {
                b->holds_ring = 1;
                b->ring_start = p;
            }
            b->ring_bytes += size;
            // The position p keeps growing and is reduced to a buffer offset here: in a ring of
            // 1000 bytes, position 2300 lies at offset 300. The unreduced position is returned as
            // well, since it identifies the slice while an upload stays open.
            u64 offset = p % d->ring_cursor.size;
            *out = {d->ring.buffer, {}, offset, d->ring.mapped + offset, p};
            return 1;
        }
        // The ring is full: send what it holds and serve this one from its own buffer.
        gpu_vk_flush_copy_batch();
        gpu_vk_flush_buffer_batch(nullptr);
    }
    // Reached without a flush when there is no ring or the request is larger than the whole ring.
    VkResource one_off;
    if (!gpu_vk_make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &one_off)) {
        LOG_ERROR("gpu", "vulkan: upload staging of % bytes failed", size);
        return 0;
    }
    *out = {one_off.buffer, one_off, 0, one_off.mapped, 0};
    return 1;
}

// A ring slice has an empty one_off, so nothing happens for it and its bytes stay charged to the
// batch that took them.
static void vk__release_one_off(GpuUploadStaging *s) {
    if (s->one_off.buffer) gpu_vk_release_resource(&s->one_off);
}

// The first upload after a flush acquires and begins the command buffer, and later ones append to
// it. A null result means nothing can be recorded, and the caller must then clean up its own
// staging.
VkCommandBuffer gpu_vk_open_copy_list() {
    GpuDevice *d = g_gpu;
    VkUploadBatch *b = &d->copy_batch;
    if (b->open) return b->alloc.cmd;
    if (!vk_acquire_allocator(VK_LIST_COPY, &b->alloc)) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(b->alloc.cmd, &bi);
    b->open = 1;
    return b->alloc.cmd;
}

// Call this after the copies are recorded. The pending entry keeps a one-off buffer alive until
// the copy has landed, and gives gpu_destroy_texture a place to leave an image that is still being
// written.
void gpu_vk_track_texture_upload(GpuTexture t, const GpuUploadStaging *s) {
    GpuDevice *d = g_gpu;
    b32 one_off = s->one_off.buffer != VK_NULL_HANDLE;
    if (one_off || (t.id >> 32) != 0) {
        // Read before the throttle call, so the value still names the batch holding this copy even
        // if that call submits it.
        u64 landing = d->copy_value + 1;
        gpu_vk_throttle_pending_uploads();
        if (d->pending_count == d->pending_capacity) {
            JX_ASSERT(d->pending_capacity < d->pending_max);
            // Capacity doubles but stops at the maximum: from 64 with a maximum of 100 it goes to
            // 100. The assert above demands that the throttle left room once the maximum is
            // reached.
            u32 next = min_u32(d->pending_capacity * 2, d->pending_max);
            d->pending = (VkPendingUpload *)arena_realloc(d->pending_arena, d->pending, sizeof(VkPendingUpload) * next, 1);
            d->pending_capacity = next;
        }
        VkPendingUpload p = {};
        p.staging = s->one_off;
        p.landing = landing;
        p.texture = t;
        d->pending[d->pending_count++] = p;
    }
    // Ring uploads gather until the batch holds a quarter of the ring, for example 16 MiB of 64
    // MiB, so many small textures share one submit. A one-off buffer is sent at once, so its
    // memory is not held while a batch fills.
    if (one_off || d->copy_batch.ring_bytes >= d->ring_cursor.size / 4) gpu_vk_flush_copy_batch();
}

// Records the copies of every subresource from staging, leaving the image
// in the layout the layer calls COMMON.
static void vk__record_copies(VkCommandBuffer cmd, VkTextureRecord *t, const GpuUploadStaging *s,
                              const GpuTextureUploadRegion *regions, u32 count) {
    // Starting from UNDEFINED lets the driver drop the old contents, so the regions passed in must
    // cover the whole image.
    VkImageMemoryBarrier2 b;
    gpu_vk_image_barrier(&b, t->resource.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    u32 block = gpu_vk_block_bytes(t->dxgi_format);
    // Bytes per 4x4 block for compressed formats, bytes per pixel for the rest. A block size of 0
    // is what marks a format as uncompressed.
    u32 unit = block ? block : gpu_vk_pixel_bytes(t->dxgi_format);
    for (u32 i = 0; i < count; i++) {
        const GpuTextureUploadRegion *r = &regions[i];
        // Regions run through all mips of layer 0, then layer 1 and so on. With 3 mips, region 4
        // is mip 1 of layer 1.
        u32 mip = i % t->mip_count, layer = i / t->mip_count;
        VkBufferImageCopy c = {};
        c.bufferOffset = s->offset + r->staging_offset;
        // Vulkan wants the row length and height in texels, not bytes or blocks. A pitch of 512
        // bytes at 4 bytes a pixel gives 128 texels; a pitch of 256 with 8-byte blocks gives 32
        // blocks, which is also 128 texels.
        c.bufferRowLength = r->staging_row_pitch / unit * (block ? 4 : 1);
        c.bufferImageHeight = r->rows * (block ? 4 : 1);
        // A 3D image has a single array layer, and its slices are covered by the depth of the
        // extent instead.
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, t->volume ? 0 : layer, 1};
        // Each mip halves the size but never drops below 1: mip 7 of a 256x64 image is 2x1.
        c.imageExtent = {max_u32(1, t->width >> mip), max_u32(1, t->height >> mip), max_u32(1, t->depth >> mip)};
        vkCmdCopyBufferToImage(cmd, s->buffer, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    // The dependency info still points at b, so refilling b is enough for the second barrier.
    gpu_vk_image_barrier(&b, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         gpu_vk_layout(GPU_STATE_COMMON), VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    // From now on a region update may name the real layout as its old one instead of UNDEFINED,
    // which would discard the pixels.
    t->layout_defined = 1;
}

// ---- texture records ----

void gpu_vk_texture_state_init(VkTextureRecord *t, u32 mips, u32 layers, u32 state) {
    // Counts of 0 become 1, so there is at least one state. The array comes from the device heap
    // and is freed when the texture's handle is removed.
    t->mip_count = mips ? mips : 1;
    t->layer_count = layers ? layers : 1;
    u32 n = t->mip_count * t->layer_count;
    t->states = alloc_array<u32>(g_gpu->heap, n);
    for (u32 i = 0; i < n; i++) t->states[i] = state;
    t->whole_state = state;
}

void gpu_vk_set_texture_state(VkTextureRecord *t, u32 state) {
    // Only the bookkeeping changes here. The caller must have recorded the matching barrier,
    // because later barriers take their old layout from these values.
    u32 n = t->mip_count * t->layer_count;
    for (u32 i = 0; i < n; i++) t->states[i] = state;
    t->whole_state = state;
    t->layout_defined = 1;
}

static b32 vk__take_view_slot(u32 *slot) {
    // Recycled slots go first, then ones never used. When both run out, the first attempt waits
    // for the GPU so that deferred slots come back, and the second attempt tries again before
    // giving up for good.
    GpuDescriptorPool *p = &g_gpu->view_pool;
    for (u32 attempt = 0; attempt < 2; attempt++) {
        if (p->free_count > 0) {
            *slot = p->free_slots[--p->free_count];
            return 1;
        }
        if (p->next < p->capacity) {
            *slot = p->next++;
            return 1;
        }
        gpu_vk_wait_idle_release();
    }
    JX_FATAL("assert triggered: gpu descriptor pool exhausted (slot leak)");
}

// The slot given back last is handed out first, so it may be reused at once. That is why destroyed
// textures return theirs through the deferred list, and why giving one back twice would let two
// textures share it.
static void vk__give_view_slot(u32 slot) {
    GpuDescriptorPool *p = &g_gpu->view_pool;
    p->free_slots[p->free_count++] = slot;
}

static b32 vk__make_view(VkTextureRecord *t) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = t->resource.image;
    // The array flag decides, not the layer count: a one-layer texture marked as an array still
    // gets an array view.
    vi.viewType = t->volume ? VK_IMAGE_VIEW_TYPE_3D : t->array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = t->format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->mip_count, 0, t->volume ? 1 : t->layer_count};
    return vkCreateImageView(g_gpu->device, &vi, nullptr, &t->resource.view) == VK_SUCCESS;
}

static void vk__image_info(VkImageCreateInfo *ii, u32 dxgi, u32 w, u32 h, u32 depth, u32 mips, u32 layers) {
    *ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Depth above 1 selects a 3D image, which Vulkan allows only one array layer. Zero mips or
    // layers are taken as 1.
    ii->imageType = depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii->format = gpu_vk_format(dxgi);
    ii->extent = {w, h, depth > 1 ? depth : 1};
    ii->mipLevels = mips ? mips : 1;
    ii->arrayLayers = depth > 1 ? 1 : (layers ? layers : 1);
    ii->samples = VK_SAMPLE_COUNT_1_BIT;
    ii->tiling = VK_IMAGE_TILING_OPTIMAL;
    ii->usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // Two queue families touch textures when the device has a transfer queue.
    static u32 families[2];
    // The array is static because the create info keeps a pointer to it after this function
    // returns.
    families[0] = g_gpu->queue_family;
    families[1] = g_gpu->copy_family;
    // With CONCURRENT sharing no ownership transfer between the queue families is needed. When
    // both are the same family, the zeroed sharing mode stays, which is EXCLUSIVE.
    if (families[0] != families[1]) {
        ii->sharingMode = VK_SHARING_MODE_CONCURRENT;
        ii->queueFamilyIndexCount = 2;
        ii->pQueueFamilyIndices = families;
    }
}

// Adds a filled record to the handle array and the memory tracker.
static GpuTexture vk__add_texture(VkTextureRecord *t) {
    GpuTexture h = {handle_array_insert(&g_gpu->textures, t)};
    // A placed image is already counted through its heap's entry, so adding it here would count
    // the memory twice.
    if (t->placement.heap_class == 0)
        gpu_memory_tracker_add((const void *)t->resource.image, "texture", GPU_MEMORY_TEXTURE, t->resource.size, nullptr, 0);
    return h;
}

// Releases at once, without waiting for any fence. It serves creation paths that fail before the
// texture has a handle.
static void vk__discard(VkResource *r, GpuTexturePlacement *p) {
    gpu_vk_release_resource(r);
    gpu_vk_free_placement(p);
}

static GpuTexture vk__texture_from(u32 width, u32 height, const void *pixels, u32 dxgi, u32 bpp,
                                   const char *create_failed, const char *staging_failed) {
    // Makes a 2D texture with one mip and one layer. Null pixels are allowed: nothing is copied,
    // landing stays 0 so the texture counts as ready, and layout_defined stays 0 so the first
    // region update starts from UNDEFINED.
    GpuDevice *d = g_gpu;
    if (!d || width == 0 || height == 0) return {};
    VkImageCreateInfo ii;
    vk__image_info(&ii, dxgi, width, height, 1, 1, 1);
    VkTextureRecord t = {};
    if (!gpu_vk_create_texture_resource(&ii, &t.placement, &t.resource)) {
        LOG_ERROR("gpu", "%", create_failed);
        return {};
    }
    GpuUploadStaging s = {};
    // Staging rows are padded to 256 bytes: 100 pixels at 4 bytes are 400 bytes and take 512.
    u32 pitch = (u32)align_up((u64)width * bpp, 256);
    if (pixels) {
        if (!gpu_vk_upload_staging_alloc((u64)height * pitch, &s, 0)) {
            if (staging_failed) LOG_ERROR("gpu", "%", staging_failed);
            vk__discard(&t.resource, &t.placement);
            return {};
        }
        // Source rows are tightly packed while staging rows are padded, so they cannot be copied
        // as one block.
        for (u32 y = 0; y < height; y++) memcpy(s.cpu + (u64)y * pitch, (const u8 *)pixels + (u64)y * width * bpp, (u64)width * bpp);
    }
    t.width = width;
    t.height = height;
    t.depth = 1;
    t.dxgi_format = dxgi;
    t.format = ii.format;
    t.mip_count = 1;
    t.layer_count = 1;
    if (pixels) {
        VkCommandBuffer cmd = gpu_vk_open_copy_list();
        if (!cmd) {
            vk__release_one_off(&s);
            vk__discard(&t.resource, &t.placement);
            return {};
        }
        GpuTextureUploadRegion region = {};
        region.staging_row_pitch = pitch;
        region.rows = height;
        region.row_bytes = width * bpp;
        region.depth = 1;
        vk__record_copies(cmd, &t, &s, &region, 1);
        // The copy sits in the batch that is still open, which takes the next copy fence value.
        // Until landing returns to 0, gpu_texture_ready reports 0.
        t.landing = d->copy_value + 1;
    }
    if (!vk__make_view(&t)) {
        vk__release_one_off(&s);
        vk__discard(&t.resource, &t.placement);
        LOG_ERROR("gpu", "%", create_failed);
        return {};
    }
    // Taken after the last step that can fail with a return, so no error path has to give the slot
    // or the state array back.
    vk__take_view_slot(&t.view_slot);
    gpu_vk_texture_state_init(&t, 1, 1, GPU_STATE_COMMON);
    GpuTexture h = vk__add_texture(&t);
    // Tracking comes last because it needs the handle and may submit the batch that holds the
    // copy.
    if (pixels) gpu_vk_track_texture_upload(h, &s);
    return h;
}

// The format must use 4 bytes a pixel, since that size is fixed here. Unlike in the two functions
// below, pixels may be null.
GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void *pixels, u32 dxgi_format) {
    return vk__texture_from(width, height, pixels, dxgi_format, 4, "gpu_make_texture_from_pixels: CreateCommittedResource failed",
                            nullptr);
}

// Expects width * height tightly packed values, without row padding.
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const u16 *pixels) {
    JX_ASSERT(pixels);
    return vk__texture_from(width, height, pixels, DXGI_R16_UNORM, 2, "gpu_make_texture_r16: CreateCommittedResource failed",
                            "gpu_make_texture_r16: staging buffer creation failed");
}

// Takes four floats a pixel. Unless 32-bit is asked for, they are converted to half floats, so a
// row of 100 pixels shrinks from 1600 to 800 bytes. The scratch copy may die on return because the
// pixels have reached staging by then.
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32 *pixels, b32 keep_32bit) {
    JX_ASSERT(pixels);
    const char *create_failed = "gpu_make_texture_rgba_float: CreateCommittedResource failed";
    const char *staging_failed = "gpu_make_texture_rgba_float: staging buffer creation failed";
    if (keep_32bit) return vk__texture_from(width, height, pixels, DXGI_R32G32B32A32_FLOAT, 16, create_failed, staging_failed);
    ScratchArena scratch;
    u64 n = (u64)width * height * 4;
    u16 *half = alloc_array<u16>(scratch.alloc(), n);
    for (u64 i = 0; i < n; i++) half[i] = gpu_vk_float_to_half(pixels[i]);
    return vk__texture_from(width, height, half, DXGI_R16G16B16A16_FLOAT, 8, create_failed, staging_failed);
}

static GpuTexture vk__make_texture_encoded(const GpuTextureDesc *desc) {
    const u8 *bytes = (const u8 *)desc->data;
    if (!bytes || desc->size == 0) {
        LOG_ERROR("gpu", "Failed to decode texture");
        return {};
    }
    // Only the first four bytes of the KTX identifier are compared, and the rest is left to the
    // parser. The srgb and flip_y settings have no effect on this path: the file's own format
    // decides.
    if (desc->size >= 12 && bytes[0] == 0xAB && bytes[1] == 0x4B && bytes[2] == 0x54 && bytes[3] == 0x58) {
        ScratchArena scratch;
        GpuTextureUpload *up = gpu_vk_make_texture_ktx(bytes, (u32)desc->size, scratch.alloc());
        if (!up) return {};
        gpu_texture_upload_fill(up, bytes);
        gpu_texture_upload_end(up);
        return up->texture;
    }
    // Clamped before the cast, because a 64-bit size of 4294967306 would otherwise wrap to 10.
    u32 w = 0, h = 0, size = (u32)min_u64(desc->size, 0x7FFFFFFF);
    u32 flags = desc->flip_y ? (u32)IMAGE_DECODE_FLIP_Y : 0u;
    // A PNG or JPEG may come from any file or download: the decoders made
    // for hostile bytes read it. BMP and HDR come only from the program's
    // own files.
    u8 *pixels = nullptr;
    if (image_is_picture(bytes, size)) {
        ImageDecodeOptions options = {};
        options.flags = flags;
        pixels = image_decode_picture(bytes, size, &options, &w, &h, nullptr);
    } else {
        pixels = image_decode_own_file(bytes, size, flags, &w, &h);
    }
    if (!pixels) {
        LOG_ERROR("gpu", "Failed to decode texture");
        return {};
    }
    GpuTexture t = gpu_make_texture_from_pixels(w, h, pixels, desc->srgb ? DXGI_R8G8B8A8_UNORM_SRGB : DXGI_R8G8B8A8_UNORM);
    // The pixels can go right away, as the call above has already copied them to staging or
    // failed.
    image_free(pixels);
    return t;
}

GpuTexture gpu_make_texture(const GpuTextureDesc *desc) {
    // A lost device yields an empty handle. Kinds without a case of their own are treated as
    // encoded image files.
    if (!g_gpu || g_gpu->lost) return {};
    switch (desc->kind) {
    case GPU_TEXTURE_KIND_RGBA8:
        return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data,
                                            desc->srgb ? DXGI_R8G8B8A8_UNORM_SRGB : DXGI_R8G8B8A8_UNORM);
    case GPU_TEXTURE_KIND_RGBA16F:
    case GPU_TEXTURE_KIND_RGBA32F:
        return gpu_make_texture_rgba_float(desc->width, desc->height, (const f32 *)desc->data,
                                           desc->kind == GPU_TEXTURE_KIND_RGBA32F);
    case GPU_TEXTURE_KIND_R16: return gpu_make_texture_r16(desc->width, desc->height, (const u16 *)desc->data);
    case GPU_TEXTURE_KIND_RGBA8_LINEAR:
        return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data, DXGI_R8G8B8A8_UNORM);
    default: return vk__make_texture_encoded(desc);
    }
}

// Returns 0 for an invalid handle as well as for an upload that is open or still in flight.
int gpu_texture_ready(GpuTexture texture) {
    if (!g_gpu) return 0;
    VkTextureRecord *t = vk__texture(texture);
    return t && t->landing == 0 ? 1 : 0;
}

// ---- open uploads ----

GpuTextureUpload *gpu_texture_upload_begin(const GpuTextureUploadDesc *desc, u32 mip_count, u32 layer_count,
                                           b32 array, b32 volume, const char *label, Allocator a) {
    // Creates the image and its staging but records no copy. The caller writes the pixels through
    // up->staging, directly or with gpu_texture_upload_fill, and must then call
    // gpu_texture_upload_end. The returned struct and its regions live in the given allocator,
    // which has to last until that call.
    GpuDevice *d = g_gpu;
    if (mip_count == 0) mip_count = 1;
    if (layer_count == 0) layer_count = 1;
    u32 depth = volume ? max_u32(1, desc->depth) : 1;
    VkImageCreateInfo ii;
    vk__image_info(&ii, desc->format, desc->width, desc->height, depth, mip_count, volume ? 1 : layer_count);
    VkTextureRecord t = {};
    if (ii.format == VK_FORMAT_UNDEFINED || !gpu_vk_create_texture_resource(&ii, &t.placement, &t.resource)) {
        LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' texture creation failed", label);
        return nullptr;
    }
    u32 layers = volume ? 1 : layer_count;
    u32 count = mip_count * layers;
    GpuTextureUpload *up = alloc_struct<GpuTextureUpload>(a);
    up->regions = alloc_array<GpuTextureUploadRegion>(a, count);
    up->region_count = count;
    // Lays all subresources out in one staging block and returns its total size, so a single
    // allocation serves the whole upload.
    u64 total = gpu_vk_footprints(desc->format, desc->width, desc->height, depth, mip_count, layers, up->regions);
    if (!gpu_vk_upload_staging_alloc(total, &t.staging, 0)) {
        vk__discard(&t.resource, &t.placement);
        return nullptr;
    }
    up->staging = t.staging.cpu;
    t.width = desc->width;
    t.height = desc->height;
    t.depth = depth;
    t.dxgi_format = desc->format;
    t.format = ii.format;
    t.mip_count = mip_count;
    t.layer_count = layers;
    t.array = array;
    t.volume = volume;
    if (!vk__make_view(&t)) {
        vk__release_one_off(&t.staging);
        vk__discard(&t.resource, &t.placement);
        LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' texture creation failed", label);
        return nullptr;
    }
    vk__take_view_slot(&t.view_slot);
    // No fence value exists yet because nothing has been recorded. This marker keeps the texture
    // from counting as ready until gpu_texture_upload_end replaces it.
    t.landing = VK_LANDING_OPEN;
    t.upload_open = 1;
    gpu_vk_texture_state_init(&t, mip_count, layers, GPU_STATE_COMMON);
    up->texture = vk__add_texture(&t);
    // No recorded copy refers to this ring slice yet, so its position goes on the open list until
    // the upload ends. One-off buffers need no entry, as they take no ring space.
    if (!t.staging.one_off.buffer) {
        if (d->open_count == d->open_capacity) {
            // Growth doubles the capacity, so it must start above 0.
            u64 *grown = alloc_array<u64>(d->heap, d->open_capacity * 2ull);
            memcpy(grown, d->open_positions, 8ull * d->open_count);
            d->heap.free(d->heap.context, d->open_positions);
            d->open_positions = grown;
            d->open_capacity *= 2;
        }
        d->open_positions[d->open_count++] = t.staging.ring_position;
    }
    return up;
}

// Copies only row_bytes of each row and steps by separate source and staging pitches, so padding
// on either side is skipped. The source must be laid out as the regions describe, which for KTX
// means the file's own bytes.
void gpu_texture_upload_fill(GpuTextureUpload *up, const void *source) {
    const u8 *src = (const u8 *)source;
    for (u32 i = 0; i < up->region_count; i++) {
        const GpuTextureUploadRegion *r = &up->regions[i];
        for (u32 z = 0; z < r->depth; z++)
            for (u32 row = 0; row < r->rows; row++)
                memcpy(up->staging + r->staging_offset + z * r->staging_slice_size + (u64)row * r->staging_row_pitch,
                       src + r->source_offset + z * r->source_slice_pitch + (u64)row * r->source_row_pitch, r->row_bytes);
    }
}

void gpu_texture_upload_end(GpuTextureUpload *up) {
    GpuDevice *d = g_gpu;
    VkTextureRecord *t = vk__texture(up->texture);
    // Each upload may be ended once: a second call finds upload_open cleared and stops the
    // program, as does a handle that is no longer valid.
    if (!t || !t->upload_open) JX_FATAL("assert triggered: gpu_texture_upload_end: no open upload for this texture");
    t->upload_open = 0;
    GpuUploadStaging s = t->staging;
    if (!s.one_off.buffer) {
        for (u32 i = 0; i < d->open_count; i++) {
            if (d->open_positions[i] != s.ring_position) continue;
            // The last entry fills the gap, since order does not matter: removing 5 from 5, 9, 12
            // leaves 12, 9.
            d->open_positions[i] = d->open_positions[--d->open_count];
            break;
        }
    }
    VkCommandBuffer cmd = gpu_vk_open_copy_list();
    if (!cmd) {
        vk__release_one_off(&t->staging);
        // Nothing will land, so the wait is called off. The texture then counts as ready and can
        // be destroyed in the normal way.
        t->landing = 0;
        LOG_ERROR("gpu", "gpu_texture_upload_end: no copy list; the texture keeps undefined contents");
        return;
    }
    vk__record_copies(cmd, t, &s, up->regions, up->region_count);
    t->landing = d->copy_value + 1;
    // The one-off buffer now passes to the pending entry made from s, so the record must no longer
    // refer to it.
    t->staging = {};
    gpu_vk_track_texture_upload(up->texture, &s);
}

// ---- KTX ----

// True when every level holds at least the bytes its size needs: a file
// that claims more pixels than it carries must not be read past its levels.
static b32 vk__ktx_levels_fit(const KtxTexture *ktx, u32 block, u32 pixel) {
    u32 w = ktx->pixelWidth, h = ktx->pixelHeight;
    if (w == 0 || h == 0) return 0;
    // Counts the mips down to 1x1: a 256x64 image has 9. Rejecting longer chains also keeps the
    // shifts by i below 32.
    u32 longest = max_u32(w, h), full_chain = 1;
    while (longest >>= 1) full_chain++;
    if (ktx->level_count > full_chain) return 0;
    for (u32 i = 0; i < ktx->level_count; i++) {
        u32 lw = max_u32(1, w >> i), lh = max_u32(1, h >> i);
        // Compressed sizes round up to whole 4x4 blocks: a 10x6 level with 16-byte blocks needs 3
        // * 2 * 16 = 96 bytes. Uncompressed at 4 bytes a pixel it needs 240.
        u64 need = block ? (u64)((lw + 3) / 4) * ((lh + 3) / 4) * block : (u64)lw * lh * pixel;
        if (ktx->levels[i].image_size < need) return 0;
    }
    return 1;
}

GpuTextureUpload *gpu_vk_make_texture_ktx(const u8 *bytes, u32 size, Allocator a) {
    // The parse result dies with the scratch arena, and the upload keeps only offsets into bytes.
    // The caller must therefore pass the same bytes to gpu_texture_upload_fill.
    ScratchArena scratch(&a);
    KtxTexture ktx;
    if (!ktx_parse(bytes, size, &ktx, scratch.alloc())) {
        LOG_ERROR("gpu", "Failed to parse KTX file");
        return nullptr;
    }
    u32 format = gpu_vk_ktx_dxgi_format(ktx.glInternalFormat);
    // Block-compressed formats also need device support, so the same file can load on one GPU and
    // be refused on another.
    if (format == 0 || (gpu_vk_block_bytes(format) && !g_gpu->bc_supported)) {
        LOG_ERROR("gpu", "Unsupported KTX format: 0x%", fmt_hex(ktx.glInternalFormat));
        return nullptr;
    }
    u32 block = gpu_vk_block_bytes(format);
    u32 pixel = gpu_vk_pixel_bytes(format);
    if (!vk__ktx_levels_fit(&ktx, block, pixel)) {
        LOG_ERROR("gpu", "Failed to parse KTX file");
        return nullptr;
    }
    GpuTextureUploadDesc desc = {ktx.pixelWidth, ktx.pixelHeight, 1, ktx.level_count, format};
    // With one layer and no volume, region i is exactly mip level i, which the loop below relies
    // on.
    GpuTextureUpload *up = gpu_texture_upload_begin(&desc, ktx.level_count, 1, 0, 0, "ktx", a);
    if (!up) return nullptr;
    for (u32 i = 0; i < up->region_count; i++) {
        GpuTextureUploadRegion *r = &up->regions[i];
        const KtxLevel *level = &ktx.levels[i];
        r->source_offset = (u64)(level->data - bytes);
        // Replaces the source layout with the file's: a 10 pixel wide level with 16-byte blocks
        // has rows of 3 blocks, or 48 bytes. For compressed formats r->rows counts rows of blocks.
        r->source_row_pitch = block ? block * max_u32(1, (level->width + 3) / 4) : pixel * level->width;
        r->source_slice_pitch = (u64)r->source_row_pitch * r->rows;
    }
    return up;
}

// ---- region updates ----

void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 w, u32 h, const void *pixels) {
    GpuDevice *d = g_gpu;
    if (!tctx_is_host()) {
        LOG_WARN("gpu", "% can only be called from the main thread", "gpu_update_texture_region");
        return;
    }
    // Raised before the checks below, so a call that is then rejected also counts as a change.
    if (d) d->content_generation++;
    VkTextureRecord *t = d ? vk__texture(texture) : nullptr;
    if (!t) {
        LOG_WARN("gpu", "gpu_update_texture_region: invalid texture");
        return;
    }
    if (w == 0 || h == 0) return;
    if (gpu_vk_pixel_bytes(t->dxgi_format) != 4 || gpu_vk_block_bytes(t->dxgi_format)) {
        // The pixels are RGBA8; another format would be written with a wrong layout.
        LOG_ERROR("gpu", "gpu_update_texture_region: the texture is not 4 bytes a pixel");
        return;
    }
    // The sum is made in 64 bits: x = 4294967295 with w = 2 would wrap to 1 in 32 bits and pass.
    if ((u64)x + w > t->width || (u64)y + h > t->height) {
        LOG_ERROR("gpu", "gpu_update_texture_region: region %,% %x% out of bounds %x%", x, y, w, h, t->width, t->height);
        return;
    }
    // The copy goes into the frame's own command buffer, not the copy batch, so it keeps its order
    // with the frame's other commands.
    if (!d->in_frame) {
        LOG_ERROR("gpu", "gpu_update_texture_region: must be called inside a frame, outside a render pass");
        return;
    }
    u32 pitch = (u32)align_up((u64)w * 4, 256);
    VkResource staging;
    if (!gpu_vk_make_host_buffer((u64)h * pitch, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging)) {
        LOG_ERROR("gpu", "gpu_update_texture_region: staging creation failed");
        return;
    }
    for (u32 row = 0; row < h; row++) memcpy(staging.mapped + (u64)row * pitch, (const u8 *)pixels + (u64)row * w * 4, (u64)w * 4);
    // Copies and barriers cannot be recorded inside a rendering: an open
    // pass is suspended around them.
    gpu_vk_suspend_rendering();
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkImageMemoryBarrier2 b;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    // The old layout must be the image's real one or UNDEFINED. UNDEFINED is used only while
    // nothing has been written, as it would lose the pixels outside the region.
    if (t->states[0] != GPU_STATE_COPY_DEST) {
        VkImageLayout from = t->layout_defined ? gpu_vk_layout(t->states[0]) : VK_IMAGE_LAYOUT_UNDEFINED;
        gpu_vk_image_barrier(&b, t->resource.image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        vkCmdPipelineBarrier2(cmd, &dep);
    }
    VkBufferImageCopy c = {};
    // Counted in texels: a 100 pixel row is padded from 400 to 512 bytes, giving 128. Only mip 0
    // of layer 0 is written.
    c.bufferRowLength = pitch / 4;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {(i32)x, (i32)y, 0};
    c.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    gpu_vk_image_barrier(&b, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    gpu_vk_resume_rendering();
    // Has to agree with the layout the barrier above left behind, because the next update builds
    // its barrier from it.
    gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE);
    t->landing = 0;
    VkDeferredEntry e = {};
    // The recorded copy reads this buffer when the frame runs, so it cannot be released here.
    e.kind = VK_DEFER_OBJECT;
    e.object = staging;
    gpu_vk_defer_release(&e);
}

// ---- deferred release ----

void gpu_vk_defer_release(const VkDeferredEntry *entry) {
    GpuDevice *d = g_gpu;
    VkDeferredEntry e = *entry;
    // Inside a frame, the commands being recorded finish with the next fence value: with the
    // counter at 7 the entry waits for 8. Outside a frame 7 is enough. The buffer batch is flushed
    // before the values are read, and in_frame is checked again after it.
    if (d->in_frame) {
        e.fence_value = d->fence_counter + 1;
    } else {
        gpu_vk_flush_buffer_batch(nullptr);
        e.fence_value = d->in_frame ? d->fence_counter + 1 : d->fence_counter;
    }
    // Initial buffer copies and texture copies run on fences of their own:
    // whatever they were given when the object went must pass as well.
    e.init_value = d->upload_context.last_value;
    e.copy_value = d->copy_value;
    // Entries join the list of the current frame slot, in the order they were made. The capacity
    // doubles, so it must start above 0.
    VkDeferredList *l = &d->deferred[d->slot];
    if (l->count == l->capacity) {
        l->entries = (VkDeferredEntry *)arena_realloc(l->arena, l->entries, sizeof(VkDeferredEntry) * l->capacity * 2ull, 1);
        l->capacity *= 2;
    }
    l->entries[l->count++] = e;
}

static void vk__release_entry(VkDeferredEntry *e) {
    switch (e->kind) {
    case VK_DEFER_OBJECT:
        // The tracker is keyed by the handle, so the entry is removed while the handle is still
        // there. An object with an image is looked up by it, others by their buffer.
        gpu_memory_tracker_remove(e->object.image ? (const void *)e->object.image : (const void *)e->object.buffer);
        gpu_vk_release_resource(&e->object);
        for (VkImageView v : e->views)
            if (v) vkDestroyImageView(g_gpu->device, v, nullptr);
        break;
    case VK_DEFER_VIEW_SLOT: vk__give_view_slot(e->slot); break;
    case VK_DEFER_PIPELINE:
        if (e->pipeline) vkDestroyPipeline(g_gpu->device, e->pipeline, nullptr);
        if (e->layout) vkDestroyPipelineLayout(g_gpu->device, e->layout, nullptr);
        if (e->set_layout) vkDestroyDescriptorSetLayout(g_gpu->device, e->set_layout, nullptr);
        break;
    case VK_DEFER_HEAP_RANGE: gpu_vk_free_placement(&e->range); break;
    default: break; // no other kind is made by this backend yet
    }
}

void gpu_vk_release_deferred(u32 slot) {
    GpuDevice *d = g_gpu;
    VkDeferredList *l = &d->deferred[slot];
    // Without an upload fence init_done stays 0, so only entries with an init value of 0 can pass
    // that test.
    u64 done = 0, init_done = 0, copy_done = 0;
    vkGetSemaphoreCounterValue(d->device, d->frame_fence, &done);
    if (d->upload_context.fence) vkGetSemaphoreCounterValue(d->device, d->upload_context.fence, &init_done);
    vkGetSemaphoreCounterValue(d->device, d->copy_fence, &copy_done);
    u32 kept = 0;
    for (u32 i = 0; i < l->count; i++) {
        const VkDeferredEntry *e = &l->entries[i];
        // All three fences must have passed: an entry waiting for frame 9 stays while the counter
        // is at 8, whatever the other two say.
        b32 in_use = e->fence_value > done || e->init_value > init_done || e->copy_value > copy_done;
        // Kept entries move to the front in their old order. Since kept never exceeds i, no unread
        // entry is overwritten.
        if (in_use) l->entries[kept++] = l->entries[i];
        else vk__release_entry(&l->entries[i]);
    }
    l->count = kept;
}

void gpu_vk_wait_idle_release() {
    GpuDevice *d = g_gpu;
    gpu_vk_wait_fence(d->fence_counter);
    gpu_vk_wait_side_fences();
    // Inside a frame the current slot is skipped: its entries wait for commands that have not been
    // submitted yet.
    for (u32 s = 0; s < VK_FRAME_SLOTS; s++)
        if (!(d->in_frame && s == d->slot)) gpu_vk_release_deferred(s);
}

void gpu_destroy_texture(GpuTexture texture) {
    GpuDevice *d = g_gpu;
    if (!d) return;
    d->content_generation++;
    VkTextureRecord *t = vk__texture(texture);
    if (!t) {
        LOG_WARN("gpu", "gpu_destroy_texture: invalid texture handle");
        return;
    }
    // An open upload still holds staging and perhaps a place on the open list, so it must be ended
    // first.
    if (t->upload_open) JX_FATAL("assert triggered: gpu_destroy_texture: the texture's upload was begun and never ended");
    if (t->borrowed) {
        // The render target owns the image: it goes with the target.
        LOG_WARN("gpu", "gpu_destroy_texture: the texture belongs to a render target");
        return;
    }
    // A pending entry can carry one orphan, so those already holding one are passed over. Without
    // a match the image takes the deferred path.
    VkPendingUpload *owner = nullptr;
    if (t->landing != 0) {
        for (u32 i = 0; i < d->pending_count; i++)
            if (d->pending[i].texture == texture && !d->pending[i].has_orphan) owner = &d->pending[i];
    }
    if (owner) {
        // The copy still writes the image: it goes when the copy has landed.
        owner->orphan = t->resource;
        owner->orphan_placement = t->placement;
        owner->has_orphan = 1;
    } else {
        VkDeferredEntry e = {};
        e.kind = VK_DEFER_OBJECT;
        e.object = t->resource;
        gpu_vk_defer_release(&e);
        // Queued after the image itself. The list keeps its order, so the image is destroyed
        // before its heap range can be given to another.
        if (t->placement.heap_class) {
            VkDeferredEntry r = {};
            r.kind = VK_DEFER_HEAP_RANGE;
            r.range = t->placement;
            gpu_vk_defer_release(&r);
        }
    }
    // Deferred even when the image went to a pending entry, because frames in flight may still use
    // the descriptor slot.
    VkDeferredEntry slot = {};
    slot.kind = VK_DEFER_VIEW_SLOT;
    slot.slot = t->view_slot;
    gpu_vk_defer_release(&slot);
    // The states are read only by the CPU and can go at once. The handle is removed last because t
    // points at its record.
    d->heap.free(d->heap.context, t->states);
    handle_array_remove(&d->textures, texture.id);
}

// ---- render-target attachments as textures ----

GpuTexture gpu_vk_add_borrowed_texture(const VkTextureRecord *record) {
    // The new record shares the target's image but gets a view slot of its own. The states pointer
    // comes along too and is freed by gpu_vk_remove_borrowed_texture, so the caller must not free
    // it.
    VkTextureRecord t = *record;
    t.borrowed = 1;
    vk__take_view_slot(&t.view_slot);
    return {handle_array_insert(&g_gpu->textures, &t)};
}

// Gives back only the slot and the states, leaving the image and its memory to the render target.
// An invalid handle is ignored without a warning.
void gpu_vk_remove_borrowed_texture(GpuTexture texture) {
    GpuDevice *d = g_gpu;
    VkTextureRecord *t = vk__texture(texture);
    if (!t) return;
    VkDeferredEntry slot = {};
    slot.kind = VK_DEFER_VIEW_SLOT;
    slot.slot = t->view_slot;
    gpu_vk_defer_release(&slot);
    d->heap.free(d->heap.context, t->states);
    handle_array_remove(&d->textures, texture.id);
}
