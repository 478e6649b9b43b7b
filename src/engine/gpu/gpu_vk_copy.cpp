// Copies of a target's colour pixels on Vulkan: the window's picture (or a
// target's) into a texture, and a rectangle of a target moved within it
// (a scroll). Target 0 names the window, whose picture is the kept target
// (gpu_vk_kept_target): the canvas, or a headless run's stand-in.
#include "engine/gpu/gpu_vk.h"
#include "lib/log.h"

GpuRenderTarget gpu_vk_kept_target() {
    GpuDevice *d = g_gpu;
    return d->swap_stand_in.id ? d->swap_stand_in : d->canvas;
}

// The target whose pixels a copy reads or moves: target 0 is the window's
// kept picture (0 still when the window keeps none).
static GpuRenderTarget vk__picture_target(GpuRenderTarget target) {
    return (target.id >> 32) == 0 ? gpu_vk_kept_target() : target;
}

VkImageCopy gpu_vk_color_copy_in_place(u32 x, u32 y, u32 width, u32 height) {
    VkImageCopy c = {};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.dstSubresource = c.srcSubresource;
    c.srcOffset = {(i32)x, (i32)y, 0};
    c.dstOffset = c.srcOffset;
    c.extent = {width, height, 1};
    return c;
}

GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (!d) return {};
    if ((target.id >> 32) == 0) {
        // The back buffer's own format (the canvas's too): BGRA on X11.
        u32 dxgi = d->swap_format == VK_FORMAT_B8G8R8A8_SRGB ? DXGI_B8G8R8A8_UNORM_SRGB : DXGI_R8G8B8A8_UNORM_SRGB;
        return gpu_make_texture_from_pixels(width, height, nullptr, dxgi);
    }
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    if (!rt || rt->depth_only) {
        LOG_ERROR("gpu", "gpu_make_target_copy_texture: invalid or depth-only render target");
        return {};
    }
    return gpu_make_texture_from_pixels(width, height, nullptr, gpu_vk_dxgi_format(rt->color_formats[0]));
}

// The acquired back buffer's rectangle into `dst`, for a window that keeps
// no picture of its own: it holds something only once a pass drew into it
// this frame.
static int vk__copy_from_back_buffer(GpuDevice *d, VkTextureRecord *dst, u32 x, u32 y, u32 width, u32 height) {
    if (d->headless || d->window_image || !d->acquired || (u64)x + width > d->width || (u64)y + height > d->height) return 0;
    VkImage src = d->images[d->image_index];
    VkImageMemoryBarrier2 b;
    gpu_vk_image_barrier(&b, src, d->image_layouts[d->image_index], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
    gpu_submit_barrier(&b);
    gpu_vk_transition_texture(dst, GPU_STATE_COPY_DEST);
    VkImageCopy c = gpu_vk_color_copy_in_place(x, y, width, height);
    vkCmdCopyImage(gpu_vk_cmd(), src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->resource.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    gpu_vk_image_barrier(&b, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_ASPECT_COLOR_BIT);
    gpu_submit_barrier(&b);
    d->image_layouts[d->image_index] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    return 1;
}

int gpu_copy_to_texture(GpuTexture destination, GpuRenderTarget source, u32 x, u32 y, u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (!d || d->lost || !d->in_frame || width == 0 || height == 0 || d->pass_open) return 0;
    VkTextureRecord *dst = gpu_vk_texture(destination);
    if (!dst || (u64)x + width > dst->width || (u64)y + height > dst->height) return 0;
    source = vk__picture_target(source);
    if (!source.id) return vk__copy_from_back_buffer(d, dst, x, y, width, height);
    if (source.id == d->canvas.id) gpu_vk_settle_canvas();
    GpuRenderTargetRecord *rt = gpu_vk_target(source);
    if (!rt || rt->depth_only || rt->sample_count > 1 || (u64)x + width > rt->width || (u64)y + height > rt->height) return 0;
    VkTextureRecord *t = gpu_vk_texture(rt->color_textures[0]);
    if (!t) return 0;
    gpu_vk_transition_texture(t, GPU_STATE_COPY_SOURCE);
    rt->color_states[0] = GPU_STATE_COPY_SOURCE;
    gpu_vk_transition_texture(dst, GPU_STATE_COPY_DEST);
    VkImageCopy c = gpu_vk_color_copy_in_place(x, y, width, height);
    vkCmdCopyImage(gpu_vk_cmd(), rt->color[0].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->resource.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    return 1;
}

// Why a move of a target's rectangle cannot be recorded, or null.
static const char *vk__shift_refusal(const GpuDevice *d, const GpuRenderTargetRecord *rt, const VkTextureRecord *t,
                                     const VkTextureRecord *via, u32 x, u32 y, u32 width, u32 height, i32 dx, i32 dy) {
    if (d->lost) return "the device is lost";
    if (!d->in_frame) return "outside a frame";
    if (d->pass_open) return "inside a pass";
    if (width == 0 || height == 0) return "an empty rectangle";
    if (!rt) return "no target (the window keeps no picture)";
    if (rt->depth_only || rt->sample_count > 1 || !t) return "the target has no single-sampled colour image";
    if (!via) return "no scratch texture";
    i64 to_x = (i64)x + dx, to_y = (i64)y + dy;
    if ((u64)x + width > rt->width || (u64)y + height > rt->height || to_x < 0 || to_y < 0 ||
        to_x + width > rt->width || to_y + height > rt->height)
        return "the rectangle or its new place leaves the target";
    if ((u64)x + width > via->width || (u64)y + height > via->height) return "the scratch texture is too small";
    return nullptr;
}

int gpu_shift_target_rect(GpuRenderTarget target, GpuTexture scratch, u32 x, u32 y, u32 width, u32 height, i32 dx, i32 dy) {
    GpuDevice *d = g_gpu;
    if (!d) return 0;
    target = vk__picture_target(target);
    if (target.id && target.id == d->canvas.id && d->in_frame && !d->pass_open && !d->lost) gpu_vk_settle_canvas();
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    VkTextureRecord *t = rt && !rt->depth_only ? gpu_vk_texture(rt->color_textures[0]) : nullptr;
    VkTextureRecord *via = gpu_vk_texture(scratch);
    if (const char *why = vk__shift_refusal(d, rt, t, via, x, y, width, height, dx, dy)) {
        LOG_WARN("gpu", "gpu_shift_target_rect: % at (%, %) %x% by (%, %): nothing moved", why, x, y, width, height, dx, dy);
        return 0;
    }
    // Through the scratch texture: a copy within one image may not overlap itself.
    VkCommandBuffer cmd = gpu_vk_cmd();
    VkImageCopy c = gpu_vk_color_copy_in_place(x, y, width, height);
    gpu_vk_transition_texture(t, GPU_STATE_COPY_SOURCE);
    gpu_vk_transition_texture(via, GPU_STATE_COPY_DEST);
    vkCmdCopyImage(cmd, rt->color[0].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, via->resource.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    gpu_vk_transition_texture(via, GPU_STATE_COPY_SOURCE);
    gpu_vk_transition_texture(t, GPU_STATE_COPY_DEST);
    c.dstOffset = {(i32)((i64)x + dx), (i32)((i64)y + dy), 0};
    vkCmdCopyImage(cmd, via->resource.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rt->color[0].image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    rt->color_states[0] = GPU_STATE_COPY_DEST;
    return 1;
}
