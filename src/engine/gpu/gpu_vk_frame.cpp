// The frame cycle on Vulkan: three frame slots over one timeline semaphore,
// side batches (copy and buffer uploads) with their release positions,
// landing of finished texture copies, the frame timer, and the window's
// canvas that keeps the last frame (only what a frame changed goes to the
// image). The swapchain and presenting are in gpu_vk_swapchain.cpp.
#include <math.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/colour.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// ---- side batches ----

static void vk__wait_value(VkSemaphore s, u64 value, u64 timeout_ns) {
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &s;
    wi.pValues = &value;
    lane_watchdog_device_wait(true);
    gpu_vk_note_result(vkWaitSemaphores(g_gpu->device, &wi, timeout_ns));
    lane_watchdog_device_wait(false);
}

static u64 vk__counter(VkSemaphore s) {
    u64 v = 0;
    gpu_vk_note_result(vkGetSemaphoreCounterValue(g_gpu->device, s, &v));
    return v;
}

// The ring position that is free once a batch now submitted completes: no
// lower than what open uploads and the other, unsubmitted batch still hold.
u64 gpu_vk_release_position(const VkUploadBatch *other) {
    GpuDevice *d = g_gpu;
    u64 p = d->ring_cursor.head;
    for (u32 i = 0; i < d->open_count; i++) p = min_u64(p, d->open_positions[i]);
    if (other->holds_ring) p = min_u64(p, other->ring_start);
    return p;
}

b32 gpu_vk_submit(VkQueue q, VkCommandBuffer cmd, VkSemaphore fence, u64 value) {
    VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    ci.commandBuffer = cmd;
    VkSemaphoreSubmitInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    si.semaphore = fence;
    si.value = value;
    si.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 s = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &ci;
    s.signalSemaphoreInfoCount = 1;
    s.pSignalSemaphoreInfos = &si;
    VkResult r = vkQueueSubmit2(q, 1, &s, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) gpu_vk_log_failure("ExecuteCommandLists failed", r);
    return r == VK_SUCCESS;
}

void gpu_vk_flush_buffer_batch(const VkResource *object) {
    GpuDevice *d = g_gpu;
    VkUploadBatch *b = &d->buffer_batch;
    if (!b->open) return;
    vkEndCommandBuffer(b->alloc.cmd);
    u64 value = ++d->fence_counter;
    gpu_vk_submit(d->queue, b->alloc.cmd, d->frame_fence, value);
    VkSubmittedBatch rec = {d->frame_fence, value, gpu_vk_release_position(&d->copy_batch), b->alloc, VK_LIST_DIRECT, {}};
    if (object) rec.object = *object;
    b->holds_ring = 0;
    b->ring_bytes = 0;
    gpu_vk_batch_push(&rec);
    b->open = 0;
    b->alloc = {};
    b->bytes_recorded = 0;
}

void gpu_vk_flush_copy_batch() {
    GpuDevice *d = g_gpu;
    VkUploadBatch *b = &d->copy_batch;
    if (!b->open) return;
    vkEndCommandBuffer(b->alloc.cmd);
    u64 value = ++d->copy_value;
    gpu_vk_submit(d->copy_queue, b->alloc.cmd, d->copy_fence, value);
    VkSubmittedBatch rec = {d->copy_fence, value, gpu_vk_release_position(&d->buffer_batch), b->alloc, VK_LIST_COPY, {}};
    b->holds_ring = 0;
    b->ring_bytes = 0;
    gpu_vk_batch_push(&rec);
    b->open = 0;
    b->alloc = {};
}

void gpu_vk_batch_push(const VkSubmittedBatch *b) {
    GpuDevice *d = g_gpu;
    if (d->batch_count == VK_BATCH_RING) {
        const VkSubmittedBatch *oldest = &d->batches[d->batch_head];
        vk__wait_value(oldest->fence, oldest->value, UINT64_MAX);
        gpu_vk_reap_batches();
    }
    d->batches[(d->batch_head + d->batch_count) % VK_BATCH_RING] = *b;
    d->batch_count++;
}

void gpu_vk_reap_batches() {
    GpuDevice *d = g_gpu;
    while (d->batch_count > 0) {
        VkSubmittedBatch *b = &d->batches[d->batch_head];
        if (vk__counter(b->fence) < b->value) break;
        if (b->release_position > d->ring_cursor.release_mark) d->ring_cursor.release_mark = b->release_position;
        vk_release_allocator(b->list_type, b->alloc);
        gpu_vk_release_resource(&b->object);
        *b = {};
        d->batch_head = (d->batch_head + 1) % VK_BATCH_RING;
        d->batch_count--;
    }
}

void gpu_vk_wait_side_fences() {
    GpuDevice *d = g_gpu;
    if (d->copy_value) vk__wait_value(d->copy_fence, d->copy_value, UINT64_MAX);
    VkUploadContext *u = &d->upload_context;
    if (u->fence && u->last_value) vk__wait_value(u->fence, u->last_value, UINT64_MAX);
}

// ---- pending uploads ----

static void vk__push_landed(GpuTexture t, b32 capped) {
    GpuDevice *d = g_gpu;
    if (d->landed_count == d->landed_capacity) {
        JX_ASSERT(!capped || d->landed_capacity < d->landed_max);
        u32 next = min_u32(d->landed_capacity * 2, d->landed_max);
        if (next <= d->landed_capacity) return;
        d->landed = (GpuTexture *)arena_realloc(d->landed_arena, d->landed, 8ull * next, 1);
        d->landed_capacity = next;
    }
    d->landed[d->landed_count++] = t;
}

// Releases what the record held once its copy has landed.
void gpu_vk_retire_pending(u32 index) {
    GpuDevice *d = g_gpu;
    VkPendingUpload *p = &d->pending[index];
    gpu_vk_release_resource(&p->staging);
    if (p->has_orphan) {
        gpu_memory_tracker_remove(p->orphan.image ? (const void *)p->orphan.image : nullptr);
        gpu_vk_release_resource(&p->orphan);
        gpu_vk_free_placement(&p->orphan_placement);
    } else if ((p->texture.id >> 32) != 0) {
        vk__push_landed(p->texture, 0);
    }
    d->pending[index] = d->pending[--d->pending_count];
}

void gpu_vk_throttle_pending_uploads() {
    GpuDevice *d = g_gpu;
    while (d->pending_count >= VK_PENDING_THROTTLE) {
        u64 oldest = d->pending[0].landing;
        for (u32 i = 1; i < d->pending_count; i++) oldest = min_u64(oldest, d->pending[i].landing);
        if (oldest > d->copy_value) gpu_vk_flush_copy_batch();
        if (vk__counter(d->copy_fence) < oldest) vk__wait_value(d->copy_fence, oldest, UINT64_MAX);
        u64 done = vk__counter(d->copy_fence);
        for (u32 i = 0; i < d->pending_count;) {
            if (d->pending[i].landing <= done) gpu_vk_retire_pending(i);
            else i++;
        }
    }
}

b32 gpu_vk_land_texture(GpuTexture t, VkImageMemoryBarrier2 *out) {
    VkTextureRecord *r = (VkTextureRecord *)handle_array_get(&g_gpu->textures, t.id);
    if (!r) return 0;
    VkImageLayout from = r->layout_defined ? gpu_vk_layout(r->whole_state) : VK_IMAGE_LAYOUT_UNDEFINED;
    gpu_vk_set_texture_state(r, GPU_STATE_ALL_SHADER_RESOURCE);
    r->landing = 0;
    g_gpu->content_generation++;
    gpu_vk_image_barrier(out, r->resource.image, from, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    return 1;
}

static b32 vk__landable(GpuTexture t, u64 done, b32 need_done) {
    VkTextureRecord *r = (VkTextureRecord *)handle_array_get(&g_gpu->textures, t.id);
    if (!r || r->landing == 0 || r->landing == VK_LANDING_OPEN || r->upload_open) return 0;
    return !need_done || r->landing <= done;
}

// Moves textures whose copies are done (or submitted: the frame waits on
// the copy fence before it runs) into the shader-readable state, at most
// 512 a frame; returns the barrier count.
static u32 vk__land_uploads(VkImageMemoryBarrier2 *barriers) {
    GpuDevice *d = g_gpu;
    u64 done = vk__counter(d->copy_fence);
    for (u32 i = 0; i < d->pending_count && d->landed_count < VK_LANDING_MAX;) {
        if (d->pending[i].landing <= done) gpu_vk_retire_pending(i);
        else i++;
    }
    u32 n = 0;
    while (d->landed_count > 0 && n < VK_LANDING_MAX) {
        GpuTexture t = d->landed[--d->landed_count];
        if (vk__landable(t, done, 1)) n += gpu_vk_land_texture(t, &barriers[n]);
    }
    for (u32 i = 0; i < d->pending_count && n < VK_LANDING_MAX; i++) {
        const VkPendingUpload *p = &d->pending[i];
        if (p->has_orphan || (p->texture.id >> 32) == 0) continue;
        if (vk__landable(p->texture, done, 0)) n += gpu_vk_land_texture(p->texture, &barriers[n]);
    }
    return n;
}

// ---- frame ----

void gpu_vk_add_wait_time(GpuDevice *d, u64 began) { d->wait_ns += os_ns_between(os_now_ns(), began); }

static void vk__read_frame_timer(GpuDevice *d, u32 slot) {
    if (!d->timer_written[slot] || !d->timer_pool) return;
    u64 ticks[2] = {};
    VkResult r = vkGetQueryPoolResults(d->device, d->timer_pool, 2 * slot, 2, sizeof ticks, ticks, 8,
                                       VK_QUERY_RESULT_64_BIT);
    d->timer_written[slot] = 0;
    if (r != VK_SUCCESS) return;
    d->gpu_time_ms = ticks[1] > ticks[0] ? (f64)(ticks[1] - ticks[0]) * d->tick_ns / 1e6 : 0;
    vk_recent_push(&d->finished_times, GpuFrameTime{d->timer_frames[slot], d->gpu_time_ms});
}

// Reads the timers of every submitted frame the GPU has finished, without
// waiting, so a frame's GPU time is known soon after it ends rather than
// when its slot comes round again. Oldest first.
static void vk__read_finished_timers(GpuDevice *d) {
    if (!d->timer_pool) return;
    u64 done = vk__counter(d->frame_fence);
    for (u32 k = 0; k < VK_FRAME_SLOTS; k++) {
        u32 slot = (d->slot + k) % VK_FRAME_SLOTS;
        if (d->timer_written[slot] && d->slot_values[slot] && d->slot_values[slot] <= done)
            vk__read_frame_timer(d, slot);
    }
}


void gpu_vk_begin_frame() {
    GpuDevice *d = g_gpu;
    if (gpu_vk_check_device_lost()) return;
    gpu_vk_flush_copy_batch();
    gpu_vk_flush_buffer_batch(nullptr);
    gpu_vk_poll_compile_jobs();
    gpu_pipeline_cache_merge();
    d->wait_ns = 0;
    u64 began = os_now_ns();
    vk__read_finished_timers(d);
    gpu_vk_wait_fence(d->slot_values[d->slot]);
    gpu_vk_wait_fence(d->latency_ring[(d->ring_index + VK_FRAME_SLOTS - d->latency) % VK_FRAME_SLOTS]);
    // Frames queue for the putter at most a slot's round ahead, which also
    // leaves one readback buffer free for this frame.
    if (d->window_image) gpu_vk_put_wait(d->slot_values[d->slot]);
    gpu_vk_add_wait_time(d, began);
    vk__read_frame_timer(d, d->slot);
    gpu_vk_release_deferred(d->slot);
    gpu_vk_frame_arenas_rewind();
    d->begun_frames++;
    d->bound_pipeline = {};
    d->draw_enabled = 0;
    d->rendering.active = 0;
    d->rendering.suspended = 0;
    d->pass_open = 0;
    d->pass_skipped = 0;
    d->swapchain_drawn = 0;
    d->frame_damage_set = 0;
    d->changed_rect_count = 0;
    d->changed_rects_overflow = 0;
    d->acquired = 0;
    d->recorded = 0;
    gpu_vk_reap_batches();

    ScratchArena scratch;
    VkImageMemoryBarrier2 *barriers = alloc_array<VkImageMemoryBarrier2>(scratch.alloc(), VK_LANDING_MAX);
    u32 count = vk__land_uploads(barriers);

    VkCmdAlloc *a = &d->direct[d->slot];
    vkResetCommandPool(d->device, a->pool, 0);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(a->cmd, &bi);
    if (d->timer_pool) {
        vkCmdResetQueryPool(a->cmd, d->timer_pool, 2 * d->slot, 2);
        vkCmdWriteTimestamp2(a->cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, d->timer_pool, 2 * d->slot);
        d->timer_written[d->slot] = 1;
        d->timer_frames[d->slot] = d->frame_counter;
    }
    if (count) {
        d->recorded = 1;
        VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = count;
        dep.pImageMemoryBarriers = barriers;
        vkCmdPipelineBarrier2(a->cmd, &dep);
    }
    d->in_frame = 1;
}

// The slot the next frame records into; `value` is the frame fence's value
// that tells when this frame's list is done.
static void vk__next_slot(GpuDevice *d, u64 value) {
    d->slot_values[d->slot] = value;
    d->latency_ring[d->ring_index] = value;
    d->ring_index = (d->ring_index + 1) % VK_FRAME_SLOTS;
    d->slot = (d->slot + 1) % VK_FRAME_SLOTS;
    d->acquired = 0;
    d->frame_counter++;
}

// A frame that recorded nothing while nothing is in flight goes nowhere:
// submitting its empty list would still wake the queue (and a software
// rasterizer's threads) every tick of an idle window. While uploads,
// batches or releases wait, frames still go to the queue: their fence waits
// are what moves those on.
static void vk__end_empty_frame(GpuDevice *d, VkCommandBuffer cmd) {
    VkResult r = vkEndCommandBuffer(cmd);
    if (r != VK_SUCCESS) LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", "gpu_end_frame: Close command list failed", fmt_hex(gpu_vk_hresult(r)));
    gpu_vk_flush_copy_batch();
    d->timer_written[d->slot] = 0;
    vk__next_slot(d, d->fence_counter);
}

// ---- the window's canvas ----

static VkRect2D vk__rect_meet(VkRect2D a, VkRect2D b) {
    i64 x0 = max_i64(a.offset.x, b.offset.x), y0 = max_i64(a.offset.y, b.offset.y);
    i64 x1 = min_i64((i64)a.offset.x + a.extent.width, (i64)b.offset.x + b.extent.width);
    i64 y1 = min_i64((i64)a.offset.y + a.extent.height, (i64)b.offset.y + b.extent.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {{(i32)x0, (i32)y0}, {(u32)(x1 - x0), (u32)(y1 - y0)}};
}

static VkRect2D vk__rect_union(VkRect2D a, VkRect2D b) {
    if (a.extent.width == 0 || a.extent.height == 0) return b;
    if (b.extent.width == 0 || b.extent.height == 0) return a;
    i32 x0 = a.offset.x < b.offset.x ? a.offset.x : b.offset.x, y0 = a.offset.y < b.offset.y ? a.offset.y : b.offset.y;
    i64 x1 = max_i64((i64)a.offset.x + a.extent.width, (i64)b.offset.x + b.extent.width);
    i64 y1 = max_i64((i64)a.offset.y + a.extent.height, (i64)b.offset.y + b.extent.height);
    return {{x0, y0}, {(u32)(x1 - x0), (u32)(y1 - y0)}};
}

// What the acquired image lacks of the canvas: everything the canvas
// versions after the one it holds changed, or the whole canvas when it
// holds none or one too old to know.
static VkRect2D vk__stale_part(GpuDevice *d, VkRect2D whole) {
    u32 i = d->image_index;
    u64 held = d->image_versions[i];
    if (held == 0 || d->image_layouts[i] == VK_IMAGE_LAYOUT_UNDEFINED || d->canvas_version - held >= VK_DAMAGE_RING)
        return whole;
    VkRect2D stale = {};
    for (u64 v = held + 1; v <= d->canvas_version; v++) stale = vk__rect_union(stale, d->damage_ring[v % VK_DAMAGE_RING]);
    return stale;
}

// Counts the frame's canvas as a new version and keeps what it changed
// (inside `whole`) in the damage ring; returns that change.
static VkRect2D vk__new_canvas_version(GpuDevice *d, VkRect2D whole) {
    VkRect2D changed = d->frame_damage_set ? vk__rect_meet(d->frame_damage, whole) : whole;
    d->canvas_version++;
    d->damage_ring[d->canvas_version % VK_DAMAGE_RING] = changed;
    return changed;
}

// Brings the canvas's new pixels to the acquired image and leaves it ready to present.
static void vk__canvas_to_image(GpuDevice *d) {
    GpuRenderTargetRecord *rt = gpu_vk_target(d->canvas);
    VkTextureRecord *t = rt ? gpu_vk_texture(rt->color_textures[0]) : nullptr;
    if (!t || !gpu_vk_acquire_image()) return;
    VkRect2D whole = {{0, 0}, {min_u32(rt->width, d->width), min_u32(rt->height, d->height)}};
    VkRect2D changed = vk__new_canvas_version(d, whole);
    VkRect2D copy = vk__rect_meet(vk__stale_part(d, whole), whole);
    d->present_rect = changed;
    d->last_present_pixels = (u64)changed.extent.width * changed.extent.height;

    gpu_vk_transition_texture(t, GPU_STATE_COPY_SOURCE);
    rt->color_states[0] = GPU_STATE_COPY_SOURCE;
    u32 i = d->image_index;
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkImageMemoryBarrier2 b;
    gpu_vk_image_barrier(&b, d->images[i], d->image_layouts[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    if (copy.extent.width && copy.extent.height) {
        VkImageCopy c = gpu_vk_color_copy_in_place((u32)copy.offset.x, (u32)copy.offset.y, copy.extent.width,
                                                   copy.extent.height);
        vkCmdCopyImage(cmd, rt->color[0].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->images[i],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    gpu_vk_image_barrier(&b, d->images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    d->image_layouts[i] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    d->image_versions[i] = d->canvas_version;
}

// Chooses the readback buffer this frame writes: the first no queued put
// reads, made once frames first queue behind each other.
static void vk__choose_readback(GpuDevice *d) {
    u32 index = gpu_vk_put_free_readback();
    u64 bytes = (u64)d->window_image_width * d->window_image_height * 4;
    if (index < VK_FRAME_SLOTS && !d->readback[index].size) { // a new size let the small ones go
        if (!gpu_vk_make_readback_buffer(bytes, &d->readback[index])) {
            LOG_WARN("gpu", "Vulkan: no further readback buffer for a % x % window; the frame waits for the puts before it",
                     d->window_image_width, d->window_image_height);
            index = VK_FRAME_SLOTS;
        }
    }
    if (index >= VK_FRAME_SLOTS) {
        gpu_vk_put_wait(UINT64_MAX);
        index = 0;
    }
    d->readback_index = index;
}

// Presenting by itself: the canvas's new pixels go to the readback buffer
// at their place in the window (rows of the window image's width); the
// frame end puts them into the window once the GPU is done.
static void vk__canvas_to_readback(GpuDevice *d) {
    GpuRenderTargetRecord *rt = gpu_vk_target(d->canvas);
    VkTextureRecord *t = rt ? gpu_vk_texture(rt->color_textures[0]) : nullptr;
    if (!t || !gpu_vk_acquire_image()) return;
    VkRect2D whole = {{0, 0}, {min_u32(rt->width, d->window_image_width), min_u32(rt->height, d->window_image_height)}};
    // The window holds the frame before this one: only what changed goes.
    b32 holds_last = d->image_versions[0] == d->canvas_version && d->image_versions[0] != 0 &&
                     d->image_layouts[0] != VK_IMAGE_LAYOUT_UNDEFINED;
    VkRect2D changed = vk__new_canvas_version(d, whole);
    d->readback_rect_count = 0;
    if (holds_last && d->frame_damage_set && d->changed_rect_count && !d->changed_rects_overflow) {
        for (u32 i = 0; i < d->changed_rect_count; i++) {
            VkRect2D r = vk__rect_meet(vk__rect_meet(d->changed_rects[i], changed), whole);
            if (r.extent.width && r.extent.height) d->readback_rects[d->readback_rect_count++] = r;
        }
    } else {
        VkRect2D copy = vk__rect_meet(vk__stale_part(d, whole), whole);
        if (copy.extent.width && copy.extent.height) d->readback_rects[d->readback_rect_count++] = copy;
    }
    d->image_versions[0] = d->canvas_version;
    d->image_layouts[0] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR; // the window holds this version once put
    d->last_present_pixels = 0;
    for (u32 i = 0; i < d->readback_rect_count; i++)
        d->last_present_pixels += (u64)d->readback_rects[i].extent.width * d->readback_rects[i].extent.height;
    if (!d->readback_rect_count) return;
    vk__choose_readback(d);
    gpu_vk_transition_texture(t, GPU_STATE_COPY_SOURCE);
    rt->color_states[0] = GPU_STATE_COPY_SOURCE;
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkBufferImageCopy copies[VK_CHANGED_RECTS_MAX];
    for (u32 i = 0; i < d->readback_rect_count; i++) {
        VkRect2D r = d->readback_rects[i];
        VkBufferImageCopy *c = &copies[i];
        *c = {};
        c->bufferOffset = ((u64)r.offset.y * d->window_image_width + (u64)r.offset.x) * 4;
        c->bufferRowLength = d->window_image_width;
        c->imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c->imageOffset = {r.offset.x, r.offset.y, 0};
        c->imageExtent = {r.extent.width, r.extent.height, 1};
    }
    vkCmdCopyImageToBuffer(cmd, rt->color[0].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->readback[d->readback_index].buffer,
                           d->readback_rect_count, copies);
    VkMemoryBarrier2 host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &host;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Hands what the frame (fence `value`) reads back to the putter, which
// puts it into the window once the GPU is done.
static void vk__put_readback(GpuDevice *d, u64 value) {
    u32 count = d->readback_rect_count;
    d->readback_rect_count = 0;
    if (!count) return;
    VkPutJob job = {};
    job.value = value;
    job.frame = d->frame_counter;
    job.readback = d->readback_index;
    job.pitch = d->window_image_width * 4;
    job.rect_count = count;
    memcpy(job.rects, d->readback_rects, sizeof job.rects[0] * count);
    gpu_vk_put_queue(&job);
}

// The base colour straight into the window: no GPU work at all.
static b32 vk__clear_window_image(GpuDevice *d, const f32 rgba[4]) {
    if (!gpu_vk_acquire_image()) return 0;
    u64 began = os_now_ns();
    gpu_vk_put_wait(UINT64_MAX); // the putter is done with the window image
    gpu_vk_add_wait_time(d, began);
    u32 pitch = 0;
    u8 *pixels = os_window_image_pixels(d->window_image, &pitch);
    if (!pixels) return 0;
    u8 r = colour_linear_to_srgb8(rgba[0]), g = colour_linear_to_srgb8(rgba[1]), b = colour_linear_to_srgb8(rgba[2]);
    b32 bgra = os_window_image_pixel_order(d->window_image) == OS_WINDOW_PIXELS_BGRA;
    u8 px[4] = {bgra ? b : r, g, bgra ? r : b, 255};
    u32 w = d->window_image_width, h = d->window_image_height;
    for (u32 x = 0; x < w; x++) memcpy(pixels + 4ull * x, px, 4);
    for (u32 y = 1; y < h; y++) memcpy(pixels + (u64)y * pitch, pixels, 4ull * w);
    os_window_image_put(d->window_image, 0, 0, w, h);
    os_window_image_finish(d->window_image);
    d->last_present_pixels = (u64)w * h;
    d->image_versions[0] = 0;
    d->readback_rect_count = 0;
    return 1;
}

b32 gpu_swapchain_keeps_picture() {
    GpuDevice *d = g_gpu;
    return d && !d->lost && gpu_vk_kept_target().id != 0;
}

void gpu_set_swapchain_damage(u32 x, u32 y, u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (!d) return;
    d->frame_damage = {{(i32)x, (i32)y}, {width, height}};
    d->frame_damage_set = 1;
}

void gpu_add_swapchain_changed_rect(u32 x, u32 y, u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (!d) return;
    if (d->changed_rect_count == VK_CHANGED_RECTS_MAX) {
        d->changed_rects_overflow = 1;
        return;
    }
    d->changed_rects[d->changed_rect_count++] = {{(i32)x, (i32)y}, {width, height}};
}

b32 gpu_clear_window_image(const f32 rgba[4]) {
    GpuDevice *d = g_gpu;
    if (!d || d->lost || d->headless || d->swap_stand_in.id) return 0;
    JX_ASSERT(d->in_frame && !d->pass_open && !d->swapchain_drawn);
    if (d->window_image) return vk__clear_window_image(d, rgba);
    if (!gpu_vk_acquire_image()) return 0;
    u32 i = d->image_index;
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkImageMemoryBarrier2 b;
    gpu_vk_image_barrier(&b, d->images[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    VkClearColorValue colour;
    memcpy(colour.float32, rgba, sizeof colour.float32);
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, d->images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    gpu_vk_image_barrier(&b, d->images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    d->image_layouts[i] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // It holds none of the canvas: the canvas's next frame copies it whole.
    d->image_versions[i] = 0;
    return 1;
}

// Beginning and ending a frame call into the driver throughout, and a
// software driver's calls can block on its own threads (its queue's lock,
// a query's result), not only on the fences waited for by name.
void gpu_begin_frame() {
    if (!g_gpu) return;
    gpu_frame_stats_roll();
    lane_watchdog_device_wait(true);
    gpu_vk_begin_frame();
    lane_watchdog_device_wait(false);
}

static void vk__end_frame() {
    GpuDevice *d = g_gpu;
    if (!d || d->lost) return;
    if (!d->in_frame) return; // the begin found the device lost or never ran
    if (d->pass_open) gpu_end_pass();
    d->in_frame = 0;
    if (d->swapchain_drawn && d->canvas.id && !d->swap_stand_in.id) {
        if (d->window_image) vk__canvas_to_readback(d);
        else vk__canvas_to_image(d);
    }
    VkCommandBuffer cmd = d->direct[d->slot].cmd;
    if (!d->recorded && !d->acquired && !gpu_has_pending_work()) {
        vk__end_empty_frame(d, cmd);
        return;
    }
    if (d->timer_pool && d->timer_written[d->slot])
        vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, d->timer_pool, 2 * d->slot + 1);
    VkResult r = vkEndCommandBuffer(cmd);
    if (r != VK_SUCCESS) LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", "gpu_end_frame: Close command list failed", fmt_hex(gpu_vk_hresult(r)));
    gpu_vk_flush_copy_batch();

    u64 value = d->fence_counter + 1;
    VkSemaphoreSubmitInfo waits[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    u32 wait_count = 0;
    if (d->copy_value) {
        waits[wait_count].semaphore = d->copy_fence;
        waits[wait_count].value = d->copy_value;
        waits[wait_count].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        wait_count++;
    }
    if (d->acquired && !d->window_image) {
        waits[wait_count].semaphore = d->acquired_sem[d->slot];
        waits[wait_count].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        wait_count++;
    }
    VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
    signals[0].semaphore = d->frame_fence;
    signals[0].value = value;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    u32 signal_count = 1;
    if (d->acquired && !d->window_image) {
        signals[1].semaphore = d->present_ready[d->image_index];
        signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        signal_count = 2;
    }
    VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    ci.commandBuffer = cmd;
    VkSubmitInfo2 s = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.waitSemaphoreInfoCount = wait_count;
    s.pWaitSemaphoreInfos = waits;
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &ci;
    s.signalSemaphoreInfoCount = signal_count;
    s.pSignalSemaphoreInfos = signals;
    r = vkQueueSubmit2(d->queue, 1, &s, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        gpu_vk_log_failure("ExecuteCommandLists failed", r);
        if (gpu_vk_check_device_lost()) return;
    }
    // An image is acquired only for a frame that drew on the window's
    // canvas (or, without one, by a pass on the swapchain), so a frame
    // presents exactly when it drew on the window. A window's stand-in
    // keeps what was drawn on it as a window keeps a presented frame.
    if (d->acquired && d->window_image) {
        u64 began = os_now_ns();
        vk__put_readback(d, value);
        gpu_vk_add_wait_time(d, began);
        if (d->lost) return;
        d->present_count++;
    } else if (d->acquired) {
        u64 began = os_now_ns();
        gpu_vk_present();
        gpu_vk_add_wait_time(d, began);
        if (d->lost) return;
        gpu_vk_note_shown(d, d->frame_counter);
        d->present_count++;
    } else if (d->swapchain_drawn && d->swap_stand_in.id) {
        gpu_vk_note_shown(d, d->frame_counter);
        d->present_count++;
    }
    d->fence_counter = value;
    d->submitted_frames++;
    vk__next_slot(d, value);
    vk__read_finished_timers(d);
}

void gpu_end_frame() {
    lane_watchdog_device_wait(true);
    vk__end_frame();
    lane_watchdog_device_wait(false);
}

f64 gpu_frame_gpu_time_ms() { return g_gpu ? g_gpu->gpu_time_ms : 0; }
f64 gpu_frame_wait_ms() { return g_gpu ? (f64)g_gpu->wait_ns / 1e6 : 0; }

u32 gpu_take_frame_gpu_times(GpuFrameTime *out, u32 max) {
    GpuDevice *d = g_gpu;
    if (!d) return 0;
    return vk_recent_take(&d->finished_times, out, max);
}
u64 gpu_frame_index() { return g_gpu ? g_gpu->frame_counter : 1; }
// A swapchain still to be made (first frame, resize, out of date, a
// minimised window) counts as a change in every frame until a draw made it.
u64 gpu_content_generation() {
    GpuDevice *d = g_gpu;
    if (!d) return 0;
    if (!d->headless && (!gpu_vk_has_swapchain() || d->recreate)) d->content_generation++;
    if (d->test_draw_whole) d->content_generation++;
    return d->content_generation;
}

void gpu_invalidate_presented() {
    if (g_gpu) g_gpu->content_generation++;
}

b32 gpu_presents_to_window() { return g_gpu && (!g_gpu->headless || g_gpu->swap_stand_in.id) && !g_gpu->lost; }
u64 gpu_present_count() { return g_gpu ? g_gpu->present_count : 0; }

b32 gpu_has_pending_work() {
    GpuDevice *d = g_gpu;
    if (!d || d->lost) return 0;
    if (d->pending_count || d->landed_count || d->batch_count || d->compile_queue.count) return 1;
    if (d->copy_batch.open || d->buffer_batch.open) return 1;
    for (const VkDeferredList &list : d->deferred)
        if (list.count) return 1;
    return !d->headless && (!gpu_vk_has_swapchain() || d->recreate);
}
