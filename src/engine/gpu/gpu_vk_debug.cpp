/*
 * Exposes the device's internal state for inspection and copies texture and buffer contents back
 * to CPU memory. Everything works on the global device g_gpu, and the plain queries return zero,
 * -1 or an empty string when there is none. The two read-backs refuse to run during a frame and
 * share one path: flush pending batches, wait for the device, record a one-shot command list into
 * a host buffer, submit, wait, then copy out. A few functions also change the device, and those
 * that move an image to another layout must keep its tracked state in step.
 */
#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_vk.h"

b32 gpu_debug_texture_state(GpuTexture texture, GpuDebugTextureState *out) {
    VkTextureRecord *t = g_gpu ? (VkTextureRecord *)handle_array_get(&g_gpu->textures, texture.id) : nullptr;
    // On failure out is left unwritten, so the caller must check the result before using it.
    if (!t) return 0;
    *out = {t->view_slot, t->placement.heap_class, t->mip_count, t->width, t->height, t->dxgi_format, t->landing};
    return 1;
}

GpuDebugUploadState gpu_debug_upload_state() {
    GpuDevice *d = g_gpu;
    if (!d) return {};
    // Filled by position, so this order has to match the struct's field order.
    return {d->ring_cursor.size, d->ring_cursor.head, d->ring_cursor.release_mark, d->pending_count, d->open_count,
            d->copy_value, d->batch_count};
}

i32 gpu_debug_present_fifo() {
    // -1 means there is no swapchain to ask about, which keeps that case apart from 0, a present
    // mode other than FIFO.
    if (!g_gpu || !g_gpu->swapchain) return -1;
    return g_gpu->present_mode == VK_PRESENT_MODE_FIFO_KHR ? 1 : 0;
}

b32 gpu_debug_presents_by_itself() { return g_gpu && g_gpu->window_image; }
u64 gpu_debug_last_present_pixels() { return g_gpu ? g_gpu->last_present_pixels : 0; }

u32 gpu_debug_readback_buffers() {
    u32 made = 0;
    if (g_gpu)
        for (const VkResource &readback : g_gpu->readback) made += readback.buffer != VK_NULL_HANDLE;
    return made;
}

u32 gpu_debug_swapchain_width() { return g_gpu ? g_gpu->width : 0; }
u32 gpu_debug_swapchain_height() { return g_gpu ? g_gpu->height : 0; }

void gpu_debug_set_swapchain_stand_in(GpuRenderTarget target) {
    GpuDevice *d = g_gpu;
    if (!d || !d->headless) return;
    GpuRenderTargetRecord *r = gpu_vk_target(target);
    d->swap_stand_in = r ? target : GpuRenderTarget{};
    d->content_generation++; // what the window showed is not on the new target
    d->swap_format = r ? r->vk_formats[0] : VK_FORMAT_UNDEFINED;
    if (r) {
        d->width = r->width;
        d->height = r->height;
    }
}

void gpu_debug_clear_texture(GpuTexture texture, const f32 rgba[4]) {
    GpuDevice *d = g_gpu;
    VkTextureRecord *t = (VkTextureRecord *)handle_array_get(&d->textures, texture.id);
    // The clear is recorded into the frame's command buffer, so it takes effect only when that
    // work executes. Vulkan also requires the call to come outside a render pass.
    JX_ASSERT(t && d->in_frame);
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkImageMemoryBarrier2 b;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    // Starting from UNDEFINED lets the driver discard the old contents, which costs nothing here
    // because the clear overwrites every mip and layer.
    VkImageLayout from = t->layout_defined ? gpu_vk_layout(t->whole_state) : VK_IMAGE_LAYOUT_UNDEFINED;
    gpu_vk_image_barrier(&b, t->resource.image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    VkClearColorValue c;
    memcpy(c.float32, rgba, 16);
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cmd, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
    gpu_vk_image_barrier(&b, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         gpu_vk_layout(GPU_STATE_ALL_SHADER_RESOURCE), VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(cmd, &dep);
    // Later barriers take their old layout from this tracked state, so it must match the layout
    // the last barrier left.
    gpu_vk_set_texture_state(t, GPU_STATE_ALL_SHADER_RESOURCE);
}

// A direct command list recording once, for a read-back outside any frame.
static b32 vk_debug_begin_one_shot(VkCmdAlloc *a) {
    // On success the caller owns the allocator and must hand it back with vk_release_allocator,
    // but only after the GPU has finished with its command buffer.
    if (!vk_acquire_allocator(VK_LIST_DIRECT, a)) return 0;
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(a->cmd, &bi);
    return 1;
}

static void vk_debug_submit_and_wait(GpuDevice *d, VkCmdAlloc *a) {
    vkEndCommandBuffer(a->cmd);
    VkSubmitInfo s = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    s.commandBufferCount = 1;
    s.pCommandBuffers = &a->cmd;
    vkQueueSubmit(d->queue, 1, &s, VK_NULL_HANDLE);
    // Waiting for the whole queue stands in for a fence: on return the copy has finished, so the
    // host buffer can be read and the allocator reused.
    vkQueueWaitIdle(d->queue);
}

b32 gpu_debug_read_texture(GpuTexture texture, u32 mip, void *out, u64 size) {
    GpuDevice *d = g_gpu;
    VkTextureRecord *t = d ? (VkTextureRecord *)handle_array_get(&d->textures, texture.id) : nullptr;
    if (!t || mip >= t->mip_count || d->in_frame) return 0;
    u32 w = max_u32(1, t->width >> mip), h = max_u32(1, t->height >> mip);
    u32 block = gpu_vk_block_bytes(t->dxgi_format);
    // Block formats are sized in whole blocks: mip 1 of a 10x10 BC1 texture is 5x5 pixels, so 2 *
    // 2 * 8 = 32 bytes.
    u64 bytes = block ? (u64)((w + 3) / 4) * ((h + 3) / 4) * block : (u64)w * h * gpu_vk_pixel_bytes(t->dxgi_format);
    if (size < bytes) return 0;
    // Waiting for idle covers submitted work only, so the pending copies have to be flushed before
    // it.
    gpu_vk_flush_copy_batch();
    vkDeviceWaitIdle(d->device);
    VkResource buf;
    if (!gpu_vk_make_host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &buf)) return 0;
    VkCmdAlloc a;
    if (!vk_debug_begin_one_shot(&a)) return 0;
    VkImageLayout layout = t->layout_defined ? gpu_vk_layout(t->whole_state) : VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageMemoryBarrier2 b;
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    gpu_vk_image_barrier(&b, t->resource.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(a.cmd, &dep);
    // Zero row length and image height mean tightly packed rows in Vulkan, which is why the byte
    // count above has no pitch padding. Only array layer 0 and depth slice 0 are read.
    VkBufferImageCopy c = {};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(a.cmd, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf.buffer, 1, &c);
    // Vulkan does not allow a transition into UNDEFINED, so an image with no layout yet ends in
    // GENERAL and is recorded as defined below.
    VkImageLayout back = t->layout_defined ? layout : VK_IMAGE_LAYOUT_GENERAL;
    gpu_vk_image_barrier(&b, t->resource.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back, VK_IMAGE_ASPECT_COLOR_BIT);
    vkCmdPipelineBarrier2(a.cmd, &dep);
    vk_debug_submit_and_wait(d, &a);
    if (!t->layout_defined) {
        t->layout_defined = 1;
        t->whole_state = GPU_STATE_COMMON;
    }
    memcpy(out, buf.mapped, bytes);
    vk_release_allocator(VK_LIST_DIRECT, a);
    gpu_vk_release_resource(&buf);
    return 1;
}

void gpu_debug_wait_idle() {
    if (!g_gpu) return;
    gpu_vk_flush_copy_batch();
    vkDeviceWaitIdle(g_gpu->device);
}

u64 gpu_debug_submitted_frames() { return g_gpu ? g_gpu->submitted_frames : 0; }

const char *gpu_debug_pipeline_cache_path() {
    return g_gpu && g_gpu->pipeline_cache.path ? g_gpu->pipeline_cache.path : "";
}

b32 gpu_debug_read_buffer(GpuBuffer buffer, void *out, u32 size) {
    GpuDevice *d = g_gpu;
    GpuBufferRecord *rec = gpu_vk_buffer(buffer);
    // size may be less than the whole buffer; the read starts at byte 0.
    if (!rec || !rec->resource.buffer || d->in_frame || size > rec->size) return 0;
    gpu_vk_flush_buffer_batch(nullptr);
    gpu_vk_flush_copy_batch();
    vkDeviceWaitIdle(d->device);
    VkResource host;
    if (!gpu_vk_make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &host)) return 0;
    VkCmdAlloc a;
    if (!vk_debug_begin_one_shot(&a)) return 0;
    VkBufferCopy c = {0, 0, size};
    vkCmdCopyBuffer(a.cmd, rec->resource.buffer, host.buffer, 1, &c);
    vk_debug_submit_and_wait(d, &a);
    memcpy(out, host.mapped, size);
    vk_release_allocator(VK_LIST_DIRECT, a);
    gpu_vk_release_resource(&host);
    return 1;
}

u32 gpu_debug_uniform_blocks(u32 *sizes, u32 max) {
    GpuDevice *d = g_gpu;
    if (!d) return 0;
    u32 n = d->uniform_block_count[d->slot];
    // All max entries are written, with zeros past the current slot's blocks. The full count is
    // returned even when it exceeds max: 5 blocks with max 3 store three sizes and return 5.
    for (u32 i = 0; i < max; i++) sizes[i] = i < n ? d->uniform_blocks[d->slot][i].size : 0;
    return n;
}

b32 gpu_debug_set_independent_blend(b32 on) {
    if (!g_gpu) return 0;
    b32 was = g_gpu->independent_blend;
    g_gpu->independent_blend = on;
    // Returning the previous setting lets the caller restore it afterwards.
    return was;
}
