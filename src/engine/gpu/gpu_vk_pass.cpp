// Passes, barriers, render targets, bindings and draws on Vulkan. A pass is
// one dynamic-rendering instance; a barrier or copy recorded while it is
// open suspends it (end rendering, record, begin again with its contents
// loaded). Tracked states map to image layouts through one table.
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk.h"
#include "engine/gpu/gpu_shader_variant.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Every command of the frame's list goes through here, so a frame that
// recorded none is known and need not be submitted.
VkCommandBuffer gpu_vk_cmd() {
    // Asking for the buffer counts as recording. Fetch it once something is about to be recorded,
    // not before the early returns, or an empty frame will look used.
    g_gpu->recorded = 1;
    return g_gpu->direct[g_gpu->slot].cmd;
}

// Null when there is no device, the id is 0 or the handle no longer resolves. gpu_begin_pass and
// gpu_end_pass read null as "the window", while resize and destroy report it.
GpuRenderTargetRecord *gpu_vk_target(GpuRenderTarget t) {
    return g_gpu && t.id ? (GpuRenderTargetRecord *)handle_array_get(&g_gpu->targets, t.id) : nullptr;
}

// The aspects a barrier or an attachment view of this format has to name. A combined format gives
// depth and stencil together. A view meant for sampling may name just one of them, so those are
// made with the depth bit alone.
VkImageAspectFlags gpu_vk_aspect(VkFormat f) {
    switch (f) {
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM: return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

void gpu_vk_targets_init(const GpuInitDesc *desc) {
    GpuDevice *d = g_gpu;
    // Zero in the descriptor picks 256 targets.
    u32 max = desc->max_render_targets ? desc->max_render_targets : 256;
    // Reserves twice the bytes of the handle array plus 64 KiB, so the array made from this arena
    // below has room to spare.
    d->target_arena = ARENA_CREATE(handle_array_bytes(max, sizeof(GpuRenderTargetRecord)) * 2 + JX_KIB(64), JX_KIB(4));
    arena_set_name(d->target_arena, "gpu: render_targets");
    Allocator a = allocator_arena(d->target_arena);
    handle_array_init(&d->targets, sizeof(GpuRenderTargetRecord), 8, max, &a);
}

// ---- suspending the rendering ----

void gpu_vk_suspend_rendering() {
    GpuDevice *d = g_gpu;
    // Nothing to suspend outside a pass, or when the rendering is suspended already, so nested
    // calls do no harm.
    if (!d->rendering.active) return;
    vkCmdEndRendering(gpu_vk_cmd());
    d->rendering.active = 0;
    // Kept apart from `active` so that gpu_vk_resume_rendering and gpu_end_pass can tell an
    // interrupted pass from one that never began.
    d->rendering.suspended = 1;
}

void gpu_vk_resume_rendering() {
    GpuDevice *d = g_gpu;
    if (!d->rendering.suspended) return;
    VkPassRendering *r = &d->rendering;
    // A pass that began with a clear would otherwise clear again here and lose what was drawn
    // before the interruption. `info` points at these same arrays, so changing them in place is
    // enough. The stencil attachment was already set to load in gpu_begin_pass.
    for (u32 i = 0; i < r->info.colorAttachmentCount; i++) r->colors[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    r->depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // Viewport, scissor and pipeline are command buffer state and outlive the rendering instance,
    // so they are not set again.
    vkCmdBeginRendering(gpu_vk_cmd(), &r->info);
    r->active = 1;
    r->suspended = 0;
}

// ---- barriers ----

static void vk__record_barriers(const VkImageMemoryBarrier2 *b, u32 n) {
    // An empty batch must not break the open pass in two for nothing.
    if (n == 0) return;
    // Resumes just what this call suspended. If a caller had suspended the rendering before, for a
    // copy of its own, it stays suspended until that caller resumes it.
    b32 was = g_gpu->rendering.active;
    gpu_vk_suspend_rendering();
    VkDependencyInfo dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = n;
    dep.pImageMemoryBarriers = b;
    vkCmdPipelineBarrier2(gpu_vk_cmd(), &dep);
    if (was) gpu_vk_resume_rendering();
}

// Takes a copy of the barrier, so the caller's may live on its stack. While a batch is open the
// barrier waits for gpu_vk_flush_barriers. Outside one it is recorded at once.
void gpu_submit_barrier(const VkImageMemoryBarrier2 *barrier) {
    GpuDevice *d = g_gpu;
    if (!d->batching) {
        vk__record_barriers(barrier, 1);
        return;
    }
    if (d->barrier_count < JX_COUNT(d->barrier_batch)) {
        d->barrier_batch[d->barrier_count++] = *barrier;
        return;
    }
    LOG_WARN("gpu", "gpu_submit_barrier: batched barrier overflow, submitting immediately");
    // This barrier lands in the command buffer ahead of the ones still waiting in the batch.
    vk__record_barriers(barrier, 1);
}

// Resets the count, so anything still waiting from an earlier batch would be dropped. Flush one
// batch before beginning the next.
static void vk__batch_begin() {
    g_gpu->batching = 1;
    g_gpu->barrier_count = 0;
}

// Records the batch with a single barrier command and closes it. Batching ends even if the batch
// was empty, so later barriers go straight to the command buffer again.
void gpu_vk_flush_barriers() {
    GpuDevice *d = g_gpu;
    vk__record_barriers(d->barrier_batch, d->barrier_count);
    d->barrier_count = 0;
    d->batching = 0;
}

// One image from a tracked state to another; nothing when they are equal.
static void vk__image_transition(VkImage image, u32 *state, u32 to, VkImageAspectFlags aspect) {
    if (*state == to) return;
    VkImageMemoryBarrier2 b;
    gpu_vk_image_barrier(&b, image, gpu_vk_layout(*state), gpu_vk_layout(to), aspect);
    // The tracked state changes as soon as the barrier is submitted. Within a batch it therefore
    // runs ahead of the command buffer until the flush, and no command that relies on the new
    // layout may be recorded before that.
    gpu_submit_barrier(&b);
    *state = to;
}

// Until a texture's layout is defined its stored states are not believed. The barrier then starts
// from the undefined layout, which lets the old contents go.
static u32 vk__tracked(const VkTextureRecord *t, u32 i) { return t->layout_defined ? t->states[i] : GPU_STATE_UNDEFINED; }

// Brings each mip and layer of a texture to one state. If they all share a state now, one barrier
// covers the whole image. If not, each one that differs gets its own barrier.
void gpu_vk_transition_texture(VkTextureRecord *t, u32 state) {
    u32 n = t->mip_count * t->layer_count;
    VkImageAspectFlags aspect = t->aspect ? t->aspect : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT;
    b32 same = 1;
    // Compares every subresource with the first. A texture with a single mip and layer skips the
    // loop and counts as uniform.
    for (u32 i = 1; i < n; i++) same = same && t->states[i] == t->states[0];
    if (same) {
        if (vk__tracked(t, 0) != state) {
            VkImageMemoryBarrier2 b;
            gpu_vk_image_barrier(&b, t->resource.image, gpu_vk_layout(vk__tracked(t, 0)), gpu_vk_layout(state), aspect);
            gpu_submit_barrier(&b);
        }
    } else {
        for (u32 i = 0; i < n; i++) {
            if (t->states[i] == state) continue;
            VkImageMemoryBarrier2 b;
            gpu_vk_image_barrier(&b, t->resource.image, gpu_vk_layout(vk__tracked(t, i)), gpu_vk_layout(state), aspect);
            // States are stored layer by layer with the mips of a layer side by side. With 4 mips,
            // index 6 is mip 6 % 4 = 2 of layer 6 / 4 = 1.
            b.subresourceRange = {aspect, i % t->mip_count, 1, i / t->mip_count, 1};
            gpu_submit_barrier(&b);
        }
    }
    // After either branch the image is in one state throughout, so one state is recorded for all
    // of it.
    gpu_vk_set_texture_state(t, state);
}

// ---- render targets ----

// The device offers multisampling per format and use: a count it does not
// list would make an invalid image.
static b32 vk__sample_count_offered(VkFormat format, VkImageUsageFlags usage, u32 samples) {
    // One sample needs no query.
    if (samples == 1) return 1;
    VkImageFormatProperties props = {};
    VkResult r = vkGetPhysicalDeviceImageFormatProperties(g_gpu->physical, format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                                          usage, 0, &props);
    // The last test wants a single bit. A count of 6 would pass the mask on a device offering 2 or
    // 4 samples, yet 6 & 5 = 4 shows it is no power of two. A count of 0 already fails the mask.
    return r == VK_SUCCESS && (props.sampleCounts & samples) != 0 && (samples & (samples - 1)) == 0;
}

static b32 vk__make_image(u32 w, u32 h, u32 mips, VkFormat format, u32 samples, VkImageUsageFlags usage, VkResource *out) {
    *out = {};
    // The output was cleared just above, so a refused count leaves a null image, which
    // vk__release_target_resources steps over.
    if (!vk__sample_count_offered(format, usage, samples)) return 0;
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = mips;
    ii.arrayLayers = 1;
    ii.samples = (VkSampleCountFlagBits)samples;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    GpuTexturePlacement placement;
    return gpu_vk_create_texture_resource(&ii, &placement, out, 1) != VK_NULL_HANDLE;
}

// Views `mips` levels from `mip` on, in layer 0. Attachment views take one level each, while the
// views that shaders sample take the whole chain.
static VkImageView vk__view(VkImage image, VkFormat format, VkImageAspectFlags aspect, u32 mip, u32 mips) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, mip, mips, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    vkCreateImageView(g_gpu->device, &vi, nullptr, &v);
    return v;
}

// Gives up the images of a target together with their attachment views. With `deferred` they go to
// the release queue, since frames in flight may still use them. Without it they are destroyed on
// the spot, which suits a target whose creation failed before any command could name it. The
// sampled views in the texture records are not touched here; their release is up to the destroy
// and replace code.
static void vk__release_target_resources(GpuRenderTargetRecord *rt, b32 deferred) {
    // Eight colour images, eight resolve images, the depth and the depth resolve make 18.
    VkResource *all[18];
    u32 n = 0;
    for (u32 i = 0; i < 8; i++) {
        all[n++] = &rt->color[i];
        all[n++] = &rt->resolve[i];
    }
    all[n++] = &rt->depth;
    all[n++] = &rt->depth_resolve;
    for (u32 k = 0; k < n; k++) {
        VkResource *r = all[k];
        // Unused attachments and images that were never made are null, so a half-built target can
        // be released too.
        if (!r->image) continue;
        VkDeferredEntry e = {};
        e.kind = VK_DEFER_OBJECT;
        e.object = *r;
        // Depth has two views, one to attach and one to sample, and both must go with the image.
        if (r == &rt->depth) {
            e.views[0] = rt->depth_view;
            e.views[1] = rt->depth_sample_view;
        }
        if (r == &rt->depth_resolve) e.views[0] = rt->depth_resolve_view;
        // A colour image takes its whole row of mip views along. Entries for levels that were not
        // made stay null.
        for (u32 i = 0; i < 8; i++)
            if (r == &rt->color[i]) memcpy(e.views, rt->color_views[i], sizeof e.views);
        if (deferred) gpu_vk_defer_release(&e);
        else {
            // Done before the release, while the image handle that serves as the tracker's key is
            // still at hand.
            gpu_memory_tracker_remove((const void *)r->image);
            gpu_vk_release_resource(&e.object);
            for (VkImageView v : e.views)
                if (v) vkDestroyImageView(g_gpu->device, v, nullptr);
        }
        *r = {};
    }
    // The views now belong to the queue or are gone, so the record must forget them before it is
    // filled again or removed.
    memset(rt->color_views, 0, sizeof rt->color_views);
    rt->depth_view = VK_NULL_HANDLE;
    rt->depth_sample_view = VK_NULL_HANDLE;
    rt->depth_resolve_view = VK_NULL_HANDLE;
}

static const char *vk__rt_name(const GpuRenderTargetRecord *rt) { return rt->name ? rt->name : "render_target"; }

// Makes every resource and view of a target at its stored size; the
// failure names the operation.
static b32 vk__create_target_resources(GpuRenderTargetRecord *rt, const char *op) {
    u32 w = rt->width, h = rt->height, s = rt->sample_count;
    // With multisampling beside colour, the target draws into multisampled images and shaders read
    // separate single-sampled resolve images. Without it, one image serves both. On failure the
    // images made so far stay in the record for the caller to release.
    b32 msaa = s > 1;
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_count; i++) {
            // A multisampled colour image is drawn to and then used as a resolve source. Sampling
            // and copying into it are left to its resolve image, so those usages are added for
            // single-sampled targets alone.
            VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                      (msaa ? 0 : VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            if (!vk__make_image(w, h, rt->mip_levels, rt->vk_formats[i], s, usage, &rt->color[i])) {
                LOG_ERROR("gpu", "%: color texture % creation failed", op, i);
                return 0;
            }
            // A pass draws into one mip, so each level gets a view of its own.
            // vk__begin_target_pass picks it as color_views[attachment][mip].
            for (u32 m = 0; m < rt->mip_levels; m++)
                rt->color_views[i][m] = vk__view(rt->color[i].image, rt->vk_formats[i], VK_IMAGE_ASPECT_COLOR_BIT, m, 1);
        }
    }
    VkImageAspectFlags depth_aspect = gpu_vk_aspect(rt->vk_depth_format);
    // Made for every target, including colour targets, so a pass always has a depth image of its
    // own to attach.
    if (!vk__make_image(w, h, 1, rt->vk_depth_format, s,
                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &rt->depth)) {
        LOG_ERROR("gpu", "%: depth texture creation failed", op);
        return 0;
    }
    rt->depth_view = vk__view(rt->depth.image, rt->vk_depth_format, depth_aspect, 0, 1);
    // The attachment view may carry stencil too, but a sampled view must name a single aspect.
    rt->depth_sample_view = vk__view(rt->depth.image, rt->vk_depth_format, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1);
    // A multisampled depth-only target gets no resolve images. Its texture shows the multisampled
    // depth itself.
    if (msaa && !rt->depth_only) {
        for (u32 i = 0; i < rt->color_count; i++) {
            if (!vk__make_image(w, h, 1, rt->vk_formats[i], 1,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                &rt->resolve[i])) {
                LOG_ERROR("gpu", "%: resolve texture % creation failed", op, i);
                return 0;
            }
        }
        // Unlike the colour resolves, this one is written by a draw in gpu_vk_msaa_depth_resolve,
        // hence the attachment usage in place of the transfer ones.
        if (!vk__make_image(w, h, 1, rt->vk_depth_format, 1,
                            VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &rt->depth_resolve)) {
            LOG_ERROR("gpu", "%: depth resolve texture creation failed", op);
            return 0;
        }
        rt->depth_resolve_view = vk__view(rt->depth_resolve.image, rt->vk_depth_format, depth_aspect, 0, 1);
    }
    return 1;
}

// The sampled views live in the texture records (owned by the target).
static void vk__fill_target_texture(VkTextureRecord *t, const GpuRenderTargetRecord *rt, VkResource *image, VkFormat format,
                                    u32 mips, b32 depth) {
    *t = {};
    t->resource.image = image->image;
    // The view samples depth alone, while `aspect` below keeps stencil as well, because barriers
    // on a combined format must cover both.
    t->resource.view = vk__view(image->image, format, depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, mips);
    t->width = rt->width;
    t->height = rt->height;
    t->depth = 1;
    t->format = format;
    t->aspect = gpu_vk_aspect(format);
    // The record uses the target's image without owning its memory, which
    // vk__release_target_resources gives up.
    t->borrowed = 1;
    gpu_vk_texture_state_init(t, mips, 1, GPU_STATE_UNDEFINED);
    t->layout_defined = 1; // GPU_STATE_UNDEFINED is itself the undefined layout
}

// Registers the images under their handles. Runs after all of them exist, so a failed creation
// adds nothing.
static void vk__track_target_memory(const GpuRenderTargetRecord *rt) {
    const VkResource *all[] = {&rt->depth, &rt->depth_resolve};
    for (u32 i = 0; i < 8; i++) {
        if (rt->color[i].image)
            gpu_memory_tracker_add((const void *)rt->color[i].image, vk__rt_name(rt), GPU_MEMORY_RENDER_TARGET, rt->color[i].size, nullptr, 0);
        if (rt->resolve[i].image)
            gpu_memory_tracker_add((const void *)rt->resolve[i].image, vk__rt_name(rt), GPU_MEMORY_RENDER_TARGET, rt->resolve[i].size, nullptr, 0);
    }
    for (const VkResource *r : all)
        if (r->image) gpu_memory_tracker_add((const void *)r->image, vk__rt_name(rt), GPU_MEMORY_RENDER_TARGET, r->size, nullptr, 0);
}

// Points the target's texture records at its current images.
// A resized target's texture keeps its handle and bindless slot: the old view
// goes once the GPU is done with it, the rest is the new texture's.
static void vk__replace_target_texture(VkTextureRecord *old, const VkTextureRecord *fresh) {
    // The order matters: the old view, state array and slot have to be taken out of the record
    // before the new one is copied over it.
    VkDeferredEntry e = {};
    e.kind = VK_DEFER_OBJECT;
    e.views[0] = old->resource.view;
    gpu_vk_defer_release(&e);
    // The states are plain CPU memory the GPU never reads, so they go at once, unlike the view.
    // The new record brings its own array.
    g_gpu->heap.free(g_gpu->heap.context, old->states);
    u32 slot = old->view_slot;
    *old = *fresh;
    // The new record was never given a slot, so the old one is put back. Shaders that hold the
    // index go on using it.
    old->view_slot = slot;
}

// `fresh` adds new texture records for a new target. Otherwise the existing records are rewritten
// in place, so GpuTexture handles given out earlier survive a resize.
static void vk__bind_target_textures(GpuRenderTargetRecord *rt, b32 fresh) {
    b32 msaa = rt->sample_count > 1;
    // New images start in the undefined layout, so the tracked states have to start there as well,
    // whatever the previous images were in.
    for (u32 i = 0; i < 8; i++) {
        rt->color_states[i] = GPU_STATE_UNDEFINED;
        rt->resolve_states[i] = GPU_STATE_UNDEFINED;
    }
    rt->depth_state = GPU_STATE_UNDEFINED;
    rt->depth_resolve_state = GPU_STATE_UNDEFINED;
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_count; i++) {
            VkTextureRecord t;
            // Shaders read the resolved image of a multisampled target and the colour image itself
            // otherwise. The resolve image has one mip.
            VkResource *img = msaa ? &rt->resolve[i] : &rt->color[i];
            vk__fill_target_texture(&t, rt, img, rt->vk_formats[i], msaa ? 1 : rt->mip_levels, 0);
            t.dxgi_format = gpu_vk_dxgi_format(rt->color_formats[i]);
            if (fresh) {
                rt->color_textures[i] = gpu_vk_add_borrowed_texture(&t);
            } else {
                VkTextureRecord *old = gpu_vk_texture(rt->color_textures[i]);
                if (!old) continue;
                vk__replace_target_texture(old, &t);
            }
        }
    }
    VkTextureRecord t;
    // The same choice for depth, except that a depth-only target has no resolve image and shows
    // its own depth even when multisampled.
    vk__fill_target_texture(&t, rt, msaa && !rt->depth_only ? &rt->depth_resolve : &rt->depth, rt->vk_depth_format, 1, 1);
    t.dxgi_format = DXGI_D32_FLOAT;
    if (fresh) {
        rt->depth_texture = gpu_vk_add_borrowed_texture(&t);
    } else if (VkTextureRecord *old = gpu_vk_texture(rt->depth_texture)) {
        vk__replace_target_texture(old, &t);
    }
}

// Marks the attachments whose first contents are undefined, one bit for each colour image and one
// for depth. Three colour images give (1 << 3) - 1 = 7. A pass that asks to load a marked
// attachment gets "don't care" instead.
static u32 vk__pending_discards(const GpuRenderTargetRecord *rt) {
    if (!rt->not_zeroed) return 0;
    return VK_RT_DEPTH_BIT | (rt->depth_only ? 0 : (1u << rt->color_count) - 1);
}

// `format0` replaces the first colour image's format when it is set.
static GpuRenderTarget vk__make_target(const GpuRenderTargetDesc *desc, VkFormat format0) {
    GpuDevice *d = g_gpu;
    // A lost device yields the zero handle, the same as a failed creation.
    if (!d || d->lost) return {};
    JX_ASSERT(desc->color_count <= JX_COUNT(desc->color_formats));
    GpuRenderTargetRecord rt = {};
    rt.name = desc->name; // messages say "unnamed", the memory tracker "render_target"
    // An image cannot have a zero extent, so a minimised window's 0 x 0 becomes 1 x 1.
    rt.width = max_u32(desc->width, 1);
    rt.height = max_u32(desc->height, 1);
    // Zero means one colour image. This holds for depth-only targets too, so colour loops test
    // `depth_only` as well as the count.
    rt.color_count = desc->color_count ? min_u32(desc->color_count, 8) : 1;
    rt.mip_levels = desc->mip_levels ? min_u32(desc->mip_levels, VK_RT_MIPS_MAX) : 1;
    rt.sample_count = desc->sample_count ? desc->sample_count : 1;
    // Vulkan allows a multisampled image just one mip level.
    if (rt.mip_levels > 1 && rt.sample_count > 1) {
        LOG_WARN("gpu", "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1");
        rt.mip_levels = 1;
    }
    for (u32 i = 0; i < 8; i++) {
        rt.color_formats[i] = desc->color_formats[i];
        rt.vk_formats[i] = gpu_vk_format(gpu_vk_dxgi_format(desc->color_formats[i]));
    }
    // `color_formats` keeps the format from the descriptor, which gpu_render_target_format goes on
    // reporting. Only the Vulkan image and its views use the replacement.
    if (format0 != VK_FORMAT_UNDEFINED) rt.vk_formats[0] = format0;
    memcpy(rt.clear_color, desc->clear_color, 16);
    rt.depth_only = desc->depth_only;
    rt.depth_format = desc->depth_format;
    rt.vk_depth_format = gpu_vk_depth_format(desc->depth_format);
    rt.not_zeroed = desc->not_zeroed;
    if (!vk__create_target_resources(&rt, "gpu_make_render_target")) {
        // Nothing has been recorded with these images yet, so they can be destroyed without
        // waiting for the GPU.
        vk__release_target_resources(&rt, 0);
        return {};
    }
    vk__track_target_memory(&rt);
    rt.pending_discards = vk__pending_discards(&rt);
    vk__bind_target_textures(&rt, 1);
    // Inserted last, once the record holds its images, texture handles and discard bits.
    return {handle_array_insert(&d->targets, &rt)};
}

GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc *desc) { return vk__make_target(desc, VK_FORMAT_UNDEFINED); }

GpuRenderTarget gpu_vk_make_canvas_target(u32 width, u32 height, VkFormat format) {
    GpuRenderTargetDesc desc = {};
    desc.name = "window canvas";
    desc.width = width;
    desc.height = height;
    // The format that the target reports to callers. The image itself is made with `format`.
    desc.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    return vk__make_target(&desc, format);
}

// Remakes the images at a new size under the same target and texture handles. The old contents are
// lost, and the old images wait in the release queue for the GPU.
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height) {
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    if (!rt) {
        LOG_ERROR("gpu", "gpu_resize_render_target: invalid render target handle");
        return;
    }
    // Clamped before the comparison, so asking for 0 x 0 on a 1 x 1 target changes nothing.
    width = max_u32(width, 1);
    height = max_u32(height, 1);
    if (rt->width == width && rt->height == height) return;
    vk__release_target_resources(rt, 1);
    rt->width = width;
    rt->height = height;
    // The new images are as unwritten as those of a new target, so the discard bits are set again.
    rt->pending_discards = vk__pending_discards(rt);
    if (!vk__create_target_resources(rt, "gpu_resize_render_target")) return;
    vk__track_target_memory(rt);
    // Needs the new images in place, as each texture record gets a new view of them.
    vk__bind_target_textures(rt, 0);
}

void gpu_destroy_render_target(GpuRenderTarget target) {
    GpuDevice *d = g_gpu;
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    if (!rt) {
        // Without a device there is nothing left to destroy, so late calls during shutdown stay
        // quiet.
        if (d) LOG_WARN("gpu", "gpu_destroy_render_target: invalid render target handle");
        return;
    }
    // The sampled views are held by the texture records, so they are queued before those records
    // are removed. Afterwards nothing would lead to them.
    for (u32 i = 0; i < 8; i++) {
        if (VkTextureRecord *t = gpu_vk_texture(rt->color_textures[i])) {
            VkDeferredEntry e = {};
            e.kind = VK_DEFER_OBJECT;
            e.views[0] = t->resource.view;
            gpu_vk_defer_release(&e);
        }
        gpu_vk_remove_borrowed_texture(rt->color_textures[i]);
    }
    if (VkTextureRecord *t = gpu_vk_texture(rt->depth_texture)) {
        VkDeferredEntry e = {};
        e.kind = VK_DEFER_OBJECT;
        e.views[0] = t->resource.view;
        gpu_vk_defer_release(&e);
    }
    gpu_vk_remove_borrowed_texture(rt->depth_texture);
    vk__release_target_resources(rt, 1);
    // Last, since `rt` points at the entry being removed.
    handle_array_remove(&d->targets, target.id);
}

// For a multisampled target this is the resolved image, whose contents change when a pass ends and
// resolves. An index out of range, a depth-only target or a dead handle gives the empty texture.
GpuTexture gpu_render_target_texture(GpuRenderTarget target, u32 attachment) {
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    return rt && attachment < rt->color_count && !rt->depth_only ? rt->color_textures[attachment] : GpuTexture{};
}

// The size of mip 0, also for a target with more levels.
GpuSize2 gpu_render_target_size(GpuRenderTarget target, u32 attachment) {
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    if (!rt || attachment >= rt->color_count) return {0, 0};
    return {(f32)rt->width, (f32)rt->height};
}

u32 gpu_render_target_format(GpuRenderTarget target, u32 attachment) {
    GpuRenderTargetRecord *rt = gpu_vk_target(target);
    return rt && attachment < rt->color_count ? rt->color_formats[attachment] : 0;
}

// ---- passes ----

// The part of a rectangle inside the pass's render area (drawing outside it
// is undefined); an empty rectangle where they do not meet.
static VkRect2D vk__inside_area(i64 x, i64 y, i64 w, i64 h) {
    const VkRect2D a = g_gpu->rendering.area;
    // Worked out in 64 bits, so x + w cannot wrap for large 32-bit input. In an area of 100 x 100
    // at the origin, a rectangle of 50 x 50 at (80, 90) becomes 20 x 10 at the same place.
    i64 x0 = max_i64(x, a.offset.x), y0 = max_i64(y, a.offset.y);
    i64 x1 = min_i64(x + w, (i64)a.offset.x + a.extent.width), y1 = min_i64(y + h, (i64)a.offset.y + a.extent.height);
    if (x1 <= x0 || y1 <= y0) return {{(i32)a.offset.x, (i32)a.offset.y}, {0, 0}};
    return {{(i32)x0, (i32)y0}, {(u32)(x1 - x0), (u32)(y1 - y0)}};
}

static void vk__set_viewport(u32 x, u32 y, u32 w, u32 h) {
    // The viewport starts at the bottom edge and runs upwards: y = 0 and h = 720 give an origin of
    // 720 and a height of -720. It may reach past the render area, because the scissor below is
    // what confines drawing.
    GpuDevice *d = g_gpu;
    // A negative height keeps clip space as the shaders expect it: +y up.
    d->rendering.viewport = {(f32)x, (f32)(y + h), (f32)w, -(f32)h, 0.0f, 1.0f};
    d->rendering.scissor = vk__inside_area(x, y, w, h);
    vkCmdSetViewport(gpu_vk_cmd(), 0, 1, &d->rendering.viewport);
    vkCmdSetScissor(gpu_vk_cmd(), 0, 1, &d->rendering.scissor);
}

// The render area a pass asks for, inside the target's w x h.
static VkRect2D vk__pass_area(const GpuPassDesc *desc, u32 w, u32 h) {
    // A zero size means no area was asked for. An origin outside the target is treated the same
    // way, and the pass covers the whole target.
    if (!desc->area_width || !desc->area_height || desc->area_x >= w || desc->area_y >= h) return {{0, 0}, {w, h}};
    // The test above keeps both subtractions from wrapping. On a target 1000 wide, an area from
    // 900 with width 200 is cut to 100.
    u32 aw = min_u32(desc->area_width, w - desc->area_x), ah = min_u32(desc->area_height, h - desc->area_y);
    return {{(i32)desc->area_x, (i32)desc->area_y}, {aw, ah}};
}

// Says why a pass cannot borrow another target's depth, or returns null and sets `out`. `out` is
// left alone on a problem. The window case comes first because the later checks read `r`.
static const char *vk__depth_target_problem(const GpuPassDesc *desc, const GpuRenderTargetRecord *r,
                                            const GpuRenderTargetRecord **out) {
    if (!r) return "render_target is the swapchain, which has its own depth";
    const GpuRenderTargetRecord *dt = gpu_vk_target(desc->depth_target);
    if (!dt) return "depth_target is not a live render target";
    if (!dt->depth.image) return "depth_target has no depth buffer";
    if (r->depth_only) return "render_target is depth_only";
    if (dt->width != r->width || dt->height != r->height) return "depth_target size differs from render_target";
    if (dt->sample_count > 1 || r->sample_count > 1) return "a multisampled target cannot share depth";
    if (desc->mip_level != 0) return "depth is not mipped: mip_level must be 0";
    // Compared only if the target has a depth image of its own.
    if (r->depth.image && r->depth_format != dt->depth_format) return "depth format differs from render_target's own";
    *out = dt;
    return nullptr;
}

// The depth buffer of a target, through its texture when single-sampled.
static void vk__depth_to(GpuRenderTargetRecord *t, u32 state) {
    // With one sample, the depth texture and the target share an image, and the texture record is
    // what tracks its layout. `depth_state` follows along. With more samples beside colour, the
    // texture shows the resolve image instead, so the real depth is moved by its own state below.
    if (t->sample_count == 1) {
        if (VkTextureRecord *tex = gpu_vk_texture(t->depth_texture)) {
            gpu_vk_transition_texture(tex, state);
            t->depth_state = state;
            return;
        }
    }
    vk__image_transition(t->depth.image, &t->depth_state, state, gpu_vk_aspect(t->vk_depth_format));
}

static void vk__begin_target_pass(const GpuPassDesc *desc, GpuRenderTargetRecord *r, GpuRenderTargetRecord *dt, u32 *w,
                                  u32 *h) {
    GpuDevice *d = g_gpu;
    VkPassRendering *pr = &d->rendering;
    // A mip past the end falls back to the smallest level.
    u32 mip = min_u32(desc->mip_level, r->mip_levels - 1);
    // Collects the colour and depth transitions into one barrier command, flushed below before the
    // rendering begins.
    vk__batch_begin();
    u32 color_count = 0;
    if (!r->depth_only) {
        for (u32 i = 0; i < r->color_count; i++) {
            // The same split as for depth: the texture record tracks a single-sampled image, while
            // a multisampled one is tracked in `color_states`.
            if (r->sample_count == 1) {
                if (VkTextureRecord *t = gpu_vk_texture(r->color_textures[i])) gpu_vk_transition_texture(t, GPU_STATE_RENDER_TARGET);
            } else {
                vk__image_transition(r->color[i].image, &r->color_states[i], GPU_STATE_RENDER_TARGET, VK_IMAGE_ASPECT_COLOR_BIT);
            }
            r->color_states[i] = GPU_STATE_RENDER_TARGET;
            VkRenderingAttachmentInfo *c = &pr->colors[color_count++];
            *c = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            c->imageView = r->color_views[i][mip];
            c->imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            c->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // A load needs contents. On the first pass over a target made with `not_zeroed` the
            // bit is still set and the load becomes "don't care"; the next pass loads normally.
            c->loadOp = desc->load_color ? ((r->pending_discards & (1u << i)) ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD)
                                         : VK_ATTACHMENT_LOAD_OP_CLEAR;
            const f32 *cc = desc->per_attachment_clear ? desc->clear_colors[i] : desc->clear_color;
            // An all-zero common clear colour counts as unset and yields the target's own clear
            // colour. To clear to zero regardless, use the per-attachment colours, which are taken
            // as given.
            b32 zero = !desc->per_attachment_clear && cc[0] == 0 && cc[1] == 0 && cc[2] == 0 && cc[3] == 0;
            memcpy(c->clearValue.color.float32, zero ? r->clear_color : cc, 16);
        }
        // Whatever the load operation was, the images are stored at the end of this pass, so later
        // passes may load them.
        if (!r->depth_only) r->pending_discards &= ~((1u << r->color_count) - 1);
    }
    // The read-only state lets shaders sample the depth while it is being tested against. A
    // depth-only pass ignores the request, as writing depth is its whole work.
    u32 depth_state = desc->depth_read_only && !r->depth_only ? GPU_STATE_DEPTH_READ_SHADER_RESOURCE : GPU_STATE_DEPTH_WRITE;
    vk__depth_to(dt, depth_state);
    gpu_vk_flush_barriers();
    // A read-only pass writes no depth, so it leaves the bit for the first pass that does.
    b32 discard_depth = (dt->pending_discards & VK_RT_DEPTH_BIT) && (r->depth_only || !desc->depth_read_only);
    if (discard_depth) dt->pending_discards &= ~VK_RT_DEPTH_BIT;
    b32 read_only = desc->depth_read_only && !r->depth_only;
    pr->depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    pr->depth.imageView = dt->depth_view;
    pr->depth.imageLayout = gpu_vk_layout(depth_state);
    // Read-only depth is loaded even when the caller did not ask, since a clear would be a write.
    pr->depth.loadOp = desc->load_depth || read_only ? (discard_depth ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD)
                                                     : VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Tells Vulkan that this pass leaves the depth contents alone, in keeping with the read-only
    // layout.
    pr->depth.storeOp = read_only ? VK_ATTACHMENT_STORE_OP_NONE : VK_ATTACHMENT_STORE_OP_STORE;
    pr->depth.clearValue.depthStencil = {desc->clear_depth, 0};
    pr->info.colorAttachmentCount = color_count;
    *w = max_u32(1, r->width >> mip);
    *h = max_u32(1, r->height >> mip);
}

static b32 vk__begin_swapchain_pass(const GpuPassDesc *desc, u32 *w, u32 *h) {
    GpuDevice *d = g_gpu;
    VkPassRendering *pr = &d->rendering;
    // Presenting by itself the window has no image to draw in: only the canvas.
    if (d->headless || d->window_image || !gpu_vk_acquire_image()) return 0;
    VkImageMemoryBarrier2 b[2];
    u32 n = 0;
    // If the old picture is not wanted, starting from the undefined layout lets the driver drop it
    // instead of preserving it.
    VkImageLayout color_from = desc->load_color ? d->image_layouts[d->image_index] : VK_IMAGE_LAYOUT_UNDEFINED;
    gpu_vk_image_barrier(&b[n++], d->images[d->image_index], color_from, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    if (d->depth.image) {
        VkImageLayout depth_from = desc->load_depth ? d->depth_layout : VK_IMAGE_LAYOUT_UNDEFINED;
        gpu_vk_image_barrier(&b[n++], d->depth.image, depth_from, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_ASPECT_DEPTH_BIT);
        d->depth_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    }
    // Recorded directly, without a batch. The pass is not active yet, so there is nothing to
    // suspend.
    vk__record_barriers(b, n);
    // gpu_end_pass moves the image on from this layout to the one for presenting.
    d->image_layouts[d->image_index] = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkRenderingAttachmentInfo *c = &pr->colors[0];
    *c = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    c->imageView = d->image_views[d->image_index];
    c->imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    c->loadOp = desc->load_color ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    c->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    memcpy(c->clearValue.color.float32, desc->per_attachment_clear ? desc->clear_colors[0] : desc->clear_color, 16);
    pr->depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    pr->depth.imageView = d->depth.view;
    pr->depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    pr->depth.loadOp = desc->load_depth || desc->depth_read_only ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    pr->depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    pr->depth.clearValue.depthStencil = {desc->clear_depth, 0};
    pr->info.colorAttachmentCount = 1;
    d->swapchain_drawn = 1;
    *w = d->width;
    *h = d->height;
    return 1;
}

void gpu_begin_pass(const GpuPassDesc *desc) {
    GpuDevice *d = g_gpu;
    if (!d || d->lost) return;
    // Passes do not nest: each begin needs its end first, inside a frame.
    JX_ASSERT(d->in_frame && !d->pass_open);
    // A changed copy of the caller's descriptor. It sits at function scope because `desc` may
    // point to it until the end.
    GpuPassDesc on_stand_in;
    // A destroyed target's handle is refused like any stale one, and its
    // pass goes to the window as a pass on target 0 does.
    b32 on_window = !gpu_vk_target(desc->render_target);
    if (on_window) gpu_vk_fit_canvas();
    if (on_window) gpu_vk_settle_canvas();
    // Sends a window pass to the kept target when there is one. A dead handle is replaced as well,
    // by the zero handle if nothing is kept, and from there on it is an ordinary window pass.
    if (on_window && (gpu_vk_kept_target().id || desc->render_target.id)) {
        on_stand_in = *desc;
        on_stand_in.render_target = gpu_vk_kept_target();
        desc = &on_stand_in;
    }
    GpuRenderTargetRecord *r = gpu_vk_target(desc->render_target);
    GpuRenderTargetRecord *dt = r;
    // Without a depth target the pass uses the target's own depth, as `dt` already says.
    if (desc->depth_target.id) {
        const GpuRenderTargetRecord *found = nullptr;
        const char *problem = vk__depth_target_problem(desc, r, &found);
        if (problem) {
            // The flag sits on the target, or on the device for the window, so a pass that fails
            // each frame logs one line and not one per frame.
            u32 *once = r ? &r->logged_once : &d->swapchain_logged_once;
            if (!*once) {
                LOG_ERROR("gpu", "gpu_begin_pass '%': depth_target: %; pass skipped", !r ? "swapchain" : r->name ? r->name : "unnamed", problem);
                *once = 1;
            }
            // The pass is not opened. Until gpu_end_pass clears this flag, bindings, uniforms,
            // scissors and draws do nothing.
            d->pass_skipped = 1;
            return;
        }
        dt = (GpuRenderTargetRecord *)found;
    }
    if (desc == &on_stand_in && r) d->swapchain_drawn = 1; // the window's picture, as a present would show it
    d->pass_target = r ? desc->render_target : GpuRenderTarget{};
    d->pass_open = 1;
    d->pass_skipped = 0;
    d->pass_depth_read_only = desc->depth_read_only;
    d->pass_discard_msaa = desc->discard_msaa;
    d->pass_defer_resolve = desc->defer_resolve;
    VkPassRendering *pr = &d->rendering;
    // Cleared before the helpers record their barriers, so that those do not try to suspend a
    // rendering that has not begun.
    pr->active = 0;
    pr->suspended = 0;
    u32 w = 0, h = 0;
    if (r) vk__begin_target_pass(desc, r, dt, &w, &h);
    else if (!vk__begin_swapchain_pass(desc, &w, &h)) return; // no window: open, nothing recorded
    // The attachments were filled in by the helper. `info` points into the device's own storage
    // and not at locals, because gpu_vk_resume_rendering uses it again later in the pass.
    pr->info = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    pr->area = vk__pass_area(desc, w, h);
    pr->info.renderArea = pr->area;
    pr->info.layerCount = 1;
    pr->info.colorAttachmentCount = r ? (r->depth_only ? 0 : r->color_count) : 1;
    pr->info.pColorAttachments = pr->colors;
    pr->info.pDepthAttachment = &pr->depth;
    // The format of the depth actually attached, which may belong to another target.
    VkFormat df = r ? dt->vk_depth_format : VK_FORMAT_D32_SFLOAT;
    if (gpu_vk_aspect(df) & VK_IMAGE_ASPECT_STENCIL_BIT) {
        pr->stencil = pr->depth;
        // Stencil shares the depth view and layout but is loaded even when depth is cleared.
        pr->stencil.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        pr->info.pStencilAttachment = &pr->stencil;
    }
    vkCmdBeginRendering(gpu_vk_cmd(), &pr->info);
    pr->active = 1;
    // A zero width or height means the full size of the mip or window being drawn to.
    if (desc->viewport_width && desc->viewport_height)
        vk__set_viewport(desc->viewport_x, desc->viewport_y, desc->viewport_width, desc->viewport_height);
    else vk__set_viewport(0, 0, w, h);
}

static void vk__resolve(GpuRenderTargetRecord *r) {
    // Copies each multisampled colour image into its single-sampled one. The rendering must have
    // ended, since a resolve command is not allowed inside it, and no batch may be waiting.
    vk__batch_begin();
    for (u32 i = 0; i < r->color_count; i++) {
        vk__image_transition(r->color[i].image, &r->color_states[i], GPU_STATE_RESOLVE_SOURCE, VK_IMAGE_ASPECT_COLOR_BIT);
        // The texture of a multisampled target tracks the resolve image, so this moves the
        // destination.
        if (VkTextureRecord *t = gpu_vk_texture(r->color_textures[i])) gpu_vk_transition_texture(t, GPU_STATE_RESOLVE_DEST);
    }
    // Both layouts have to be in the command buffer before the resolve commands that name them.
    gpu_vk_flush_barriers();
    for (u32 i = 0; i < r->color_count; i++) {
        VkImageResolve rr = {};
        rr.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        rr.dstSubresource = rr.srcSubresource;
        rr.extent = {r->width, r->height, 1};
        vkCmdResolveImage(gpu_vk_cmd(), r->color[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->resolve[i].image,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &rr);
    }
    // This batch is left open on purpose: gpu_end_pass flushes it. The colour images go back to
    // being drawn to and the resolved ones become readable.
    vk__batch_begin();
    for (u32 i = 0; i < r->color_count; i++) {
        vk__image_transition(r->color[i].image, &r->color_states[i], GPU_STATE_RENDER_TARGET, VK_IMAGE_ASPECT_COLOR_BIT);
        if (VkTextureRecord *t = gpu_vk_texture(r->color_textures[i])) gpu_vk_transition_texture(t, GPU_STATE_PIXEL_SHADER_RESOURCE);
    }
}

void gpu_end_pass() {
    GpuDevice *d = g_gpu;
    if (!d || d->lost) return;
    // Comes before the `pass_open` test, because a skipped pass was never opened and its flag
    // would otherwise stay set.
    if (d->pass_skipped) {
        d->pass_skipped = 0;
        return;
    }
    if (!d->pass_open) return;
    d->pass_open = 0;
    VkPassRendering *pr = &d->rendering;
    // Read before the flags are cleared. A window pass that got no image is open but recorded
    // nothing, so its image must not be moved to the present layout. A suspended pass did record,
    // though its rendering has already ended.
    b32 recorded = pr->active || pr->suspended;
    if (pr->active) vkCmdEndRendering(gpu_vk_cmd());
    pr->active = 0;
    pr->suspended = 0;
    GpuRenderTargetRecord *r = gpu_vk_target(d->pass_target);
    if (!r) {
        if (!recorded) return;
        VkImageMemoryBarrier2 b;
        gpu_vk_image_barrier(&b, d->images[d->image_index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_ASPECT_COLOR_BIT);
        vk__record_barriers(&b, 1);
        d->image_layouts[d->image_index] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        return;
    }
    b32 resolve_depth = 0;
    vk__batch_begin();
    if (r->depth_only) {
        vk__depth_to(r, GPU_STATE_PIXEL_SHADER_RESOURCE);
    } else if (r->sample_count == 1) {
        for (u32 i = 0; i < r->color_count; i++) {
            if (VkTextureRecord *t = gpu_vk_texture(r->color_textures[i])) gpu_vk_transition_texture(t, GPU_STATE_ALL_SHADER_RESOURCE);
            r->color_states[i] = GPU_STATE_ALL_SHADER_RESOURCE;
        }
    } else if (!d->pass_defer_resolve) {
        // Depth is resolved if this pass could write it or an earlier deferred pass left it
        // pending. Say pass A writes depth and defers, then pass B only reads depth: B still
        // resolves what A wrote.
        resolve_depth = !d->pass_depth_read_only || r->depth_resolve_pending;
        // Closes the batch, still empty on this path, before vk__resolve begins its own.
        gpu_vk_flush_barriers();
        vk__resolve(r);
    } else if (!d->pass_depth_read_only) {
        r->depth_resolve_pending = 1;
    }
    // Flushes whichever batch is open, including the one vk__resolve left behind.
    gpu_vk_flush_barriers();
    // Applies to the multisampled colour images alone. The resolved images keep their contents and
    // state.
    if (d->pass_discard_msaa && r->sample_count > 1)
        for (u32 i = 0; i < r->color_count; i++) r->color_states[i] = GPU_STATE_UNDEFINED; // next use starts undefined
    // After the flush, because it begins a batch and a rendering of its own.
    if (resolve_depth) gpu_vk_msaa_depth_resolve(r);
}

// ---- the depth resolve ----

static GpuPipeline vk__depth_resolve_pipeline(const GpuRenderTargetRecord *rt) {
    // Pipelines are made on first use and kept per depth format. A format outside the four slots
    // uses slot 0.
    GpuDevice *d = g_gpu;
    u32 f = rt->depth_format < 4 ? rt->depth_format : 0;
    if (gpu_vk_pipeline(d->depth_resolve_pipelines[f])) return d->depth_resolve_pipelines[f];
    const GpuBuiltinShader *s = gpu_builtin_shader("cooked/shaders/msaa_depth_resolve_vulkan.jxa");
    if (!s) {
        LOG_ERROR("gpu", "gpu_vulkan: msaa depth resolve pipeline creation failed (depth format %)", f);
        return {};
    }
    const ShaderVariantBlobAsset *v = (const ShaderVariantBlobAsset *)s->data;
    GpuPipelineDesc desc = {};
    desc.name = "msaa_depth_resolve";
    desc.vs_code = shader_variant_code(v, GPU_STAGE_VERTEX, &desc.vs_code_len);
    desc.fs_code = shader_variant_code(v, GPU_STAGE_FRAGMENT, &desc.fs_code_len);
    desc.texture_binding_count = 1;
    desc.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 2, 1, GPU_TEX_BIND_SINGLE, 1, 0, 0};
    desc.cull_mode = GPU_CULL_NONE;
    // Vulkan writes depth only with the depth test on, so the test stays on and the comparison
    // below lets everything pass.
    desc.depth_test = 1;
    desc.depth_write = 1;
    desc.depth_compare = GPU_COMPARE_ALWAYS;
    desc.depth_format = f;
    desc.color_write_disabled = 1;
    // The draw goes into the single-sampled resolve image. The multisampled depth is just its
    // texture.
    desc.sample_count = 1;
    GpuPipeline p = gpu_make_pipeline(&desc);
    if (!p.id) LOG_ERROR("gpu", "gpu_vulkan: msaa depth resolve pipeline creation failed (depth format %)", f);
    d->depth_resolve_pipelines[f] = p;
    return p;
}

// Resolves depth with a draw that reads the multisampled image as a texture and has the resolve
// image as its depth attachment. It must run outside a pass, as it begins a rendering that the
// suspend and resume code does not know of.
void gpu_vk_msaa_depth_resolve(GpuRenderTargetRecord *rt) {
    GpuDevice *d = g_gpu;
    GpuPipeline ph = vk__depth_resolve_pipeline(rt);
    GpuPipelineRecord *p = gpu_vk_pipeline(ph);
    VkTextureRecord *dt = gpu_vk_texture(rt->depth_texture);
    // Without a usable pipeline the call leaves the images and the pending flag as they were.
    if (!p || !p->pso || !dt) return;
    VkCommandBuffer cmd = gpu_vk_cmd();
    vk__batch_begin();
    vk__image_transition(rt->depth.image, &rt->depth_state, GPU_STATE_PIXEL_SHADER_RESOURCE, gpu_vk_aspect(rt->vk_depth_format));
    gpu_vk_transition_texture(dt, GPU_STATE_DEPTH_WRITE);
    // The barriers must be out before the rendering below. One recorded between its begin and end
    // would not suspend it.
    gpu_vk_flush_barriers();
    VkRenderingAttachmentInfo depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = rt->depth_resolve_view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // The previous resolve is not kept, so there is no need to load it.
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {rt->width, rt->height}};
    ri.layerCount = 1;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    // Flipped the same way as in vk__set_viewport.
    VkViewport vp = {0, (f32)rt->height, (f32)rt->width, -(f32)rt->height, 0, 1};
    VkRect2D sc = {{0, 0}, {rt->width, rt->height}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pso);
    VkDescriptorImageInfo *ii = (VkDescriptorImageInfo *)gpu_vk_frame_memory(sizeof *ii);
    *ii = {VK_NULL_HANDLE, rt->depth_sample_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet *w = (VkWriteDescriptorSet *)gpu_vk_frame_memory(sizeof *w);
    *w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w->dstBinding = VK_BIND_TEXTURE;
    w->descriptorCount = 1;
    w->descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w->pImageInfo = ii;
    d->push_descriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 0, 1, w);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // The pipeline was bound without gpu_apply_pipeline. Unless this is forgotten, applying the
    // pipeline used before would return early as already bound, and the next draws would run with
    // the resolve pipeline.
    d->bound_pipeline = {};
    d->draw_enabled = 0;
    vk__batch_begin();
    // Back to a writable state for the next pass, while the resolved depth becomes readable by
    // pixel shaders.
    vk__image_transition(rt->depth.image, &rt->depth_state, GPU_STATE_DEPTH_WRITE, gpu_vk_aspect(rt->vk_depth_format));
    gpu_vk_transition_texture(dt, GPU_STATE_PIXEL_SHADER_RESOURCE);
    gpu_vk_flush_barriers();
    rt->depth_resolve_pending = 0;
}

// ---- bindings, uniforms and draws ----

void gpu_apply_pipeline(GpuPipeline pipeline) {
    GpuDevice *d = g_gpu;
    // Counted before the early returns, so the statistics include calls that bind nothing.
    gpu_frame_stats_pipeline_applied(pipeline);
    // Applying the bound pipeline again is free, but it does not bring draws back after refused
    // bindings. That takes a successful gpu_apply_bindings or another pipeline.
    if (!d || d->pass_skipped || pipeline == d->bound_pipeline) return;
    GpuPipelineRecord *p = gpu_vk_pipeline(pipeline);
    if (!p) {
        // The pipeline bound before stays; a stale handle is the caller's to mend.
        if (pipeline.id) LOG_WARN("gpu", "gpu_apply_pipeline: invalid pipeline handle");
        return;
    }
    gpu_pipeline_status(pipeline);
    // A pipeline without a Vulkan object drops the draws that follow. Clearing the bound handle
    // makes a later call with the same pipeline try again.
    if (!p->pso) {
        d->bound_pipeline = {};
        d->draw_enabled = 0;
        return;
    }
    VkCommandBuffer cmd = gpu_vk_cmd();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pso);
    // Starts the push constants at zero, so a shader does not read what an earlier pipeline left
    // there.
    if (p->push_constants_size) {
        u32 zero[64] = {};
        // Vulkan wants a multiple of 4, so 13 bytes become (13 + 3) / 4 * 4 = 16. The array caps
        // the size at 256 bytes.
        u32 size = min_u32((p->push_constants_size + 3) / 4 * 4, sizeof zero);
        u32 st = p->push_constants_stage;
        VkShaderStageFlags stages = st == GPU_STAGE_VERTEX     ? VK_SHADER_STAGE_VERTEX_BIT
                                    : st == GPU_STAGE_FRAGMENT ? VK_SHADER_STAGE_FRAGMENT_BIT
                                                               : VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        vkCmdPushConstants(cmd, p->layout, stages, 0, size, zero);
    }
    d->bound_pipeline = pipeline;
    d->draw_enabled = 1;
}

static void vk__refuse(const char *msg) {
    LOG_ERROR("gpu", "%", msg);
    g_gpu->draw_enabled = 0;
}

// Resolves the handles, moves the textures to a readable state and pushes one set of descriptors
// for the bound pipeline. Returns 1 when draws may follow. On a failure it returns 0, and for a
// pass that is not skipped it also turns draws off until a later call succeeds or a new pipeline
// is bound.
int gpu_apply_bindings(const GpuBindings *bindings) {
    GpuDevice *d = g_gpu;
    JX_ASSERT(bindings->storage_buffer_count <= JX_COUNT(bindings->storage_buffers));
    JX_ASSERT(bindings->texture_count <= JX_COUNT(bindings->textures));
    if (!d || d->pass_skipped) return 0;
    GpuPipelineRecord *p = gpu_vk_pipeline(d->bound_pipeline);
    if (!p) {
        d->draw_enabled = 0;
        return 0;
    }
    // Capped to the size of the local array. A pipeline that takes no textures ignores those
    // given.
    u32 tex_count = p->has_textures ? min_u32(bindings->texture_count, 32) : 0;
    VkTextureRecord *textures[32];
    // Every handle is checked before any barrier is recorded, so a refused set leaves the
    // textures' states alone.
    for (u32 j = 0; j < tex_count; j++) {
        VkTextureRecord *t = textures[j] = gpu_vk_texture(bindings->textures[j]);
        if (!t) {
            vk__refuse("gpu_apply_bindings: invalid texture handle");
            return 0;
        }
        if (t->landing != 0) {
            LOG_WARN("gpu", "gpu_apply_bindings: texture not ready (copy in flight), skipping draw");
            d->draw_enabled = 0;
            return 0;
        }
    }
    // If a texture really needs a barrier, the flush interrupts the open pass and resumes it with
    // its contents loaded. Textures already in the right state cost nothing.
    vk__batch_begin();
    for (u32 j = 0; j < tex_count; j++) gpu_vk_transition_texture(textures[j], GPU_STATE_ALL_SHADER_RESOURCE);
    gpu_vk_flush_barriers();
    VkCommandBuffer cmd = gpu_vk_cmd();
    // An id of 0 means no vertex buffer, which is fine for shaders that fetch their own data. A
    // handle that is set but dead is an error.
    if (bindings->vertex_buffer.id) {
        GpuBufferRecord *b = gpu_vk_buffer(bindings->vertex_buffer);
        VkBuffer buf;
        u64 off, range;
        if (!b || !gpu_vk_buffer_binding(b, &buf, &off, &range)) {
            vk__refuse("gpu_apply_bindings: invalid vertex buffer handle");
            return 0;
        }
        vkCmdBindVertexBuffers(cmd, 0, 1, &buf, &off);
    }
    if (bindings->index_buffer.id) {
        GpuBufferRecord *b = gpu_vk_buffer(bindings->index_buffer);
        VkBuffer buf;
        u64 off, range;
        if (!b || !gpu_vk_buffer_binding(b, &buf, &off, &range)) {
            vk__refuse("gpu_apply_bindings: invalid index buffer handle");
            return 0;
        }
        vkCmdBindIndexBuffer(cmd, buf, off, bindings->index_format == GPU_INDEX_FORMAT_U32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    }
    // An upper bound, since some textures may be skipped below. `n` counts the writes really made.
    u32 most = p->buffer_count + tex_count + p->sampler_count;
    VkWriteDescriptorSet *writes = (VkWriteDescriptorSet *)gpu_vk_frame_memory(sizeof(VkWriteDescriptorSet) * most);
    VkDescriptorBufferInfo *buffers = (VkDescriptorBufferInfo *)gpu_vk_frame_memory(sizeof(VkDescriptorBufferInfo) * p->buffer_count);
    VkDescriptorImageInfo *images = (VkDescriptorImageInfo *)gpu_vk_frame_memory(sizeof(VkDescriptorImageInfo) * (tex_count + p->sampler_count));
    u32 n = 0;
    for (u32 i = 0; i < p->buffer_count; i++) {
        u32 binding = p->buffer_slots[i];
        // The pipeline's i-th buffer comes from the i-th entry of the bindings, and `buffer_slots`
        // gives its number in the shader. With slots {2, 5}, entry 1 goes to VK_BIND_BUFFER + 5.
        if (i >= bindings->storage_buffer_count) {
            LOG_ERROR("gpu", "gpu_apply_bindings: pipeline SRV % exceeds bindings array len %", i, bindings->storage_buffer_count);
            d->draw_enabled = 0;
            return 0;
        }
        GpuBufferRecord *b = gpu_vk_buffer(bindings->storage_buffers[i]);
        VkDescriptorBufferInfo *bi = &buffers[i];
        if (!b || !gpu_vk_buffer_binding(b, &bi->buffer, &bi->offset, &bi->range)) {
            LOG_ERROR("gpu", "gpu_apply_bindings: invalid srv buffer handle at pipeline slot %", i);
            d->draw_enabled = 0;
            return 0;
        }
        VkWriteDescriptorSet *w = &writes[n++];
        *w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w->dstBinding = VK_BIND_BUFFER + binding;
        w->descriptorCount = 1;
        w->descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w->pBufferInfo = bi;
    }
    for (u32 j = 0; j < tex_count && j < p->texture_count; j++) {
        // With a heap, just the textures bound singly are pushed. The others were still moved to a
        // readable state above.
        if (p->has_srv_heap && p->texture_modes[j] != GPU_TEX_BIND_SINGLE) continue;
        images[j] = {VK_NULL_HANDLE, textures[j]->resource.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet *w = &writes[n++];
        *w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w->dstBinding = VK_BIND_TEXTURE + p->texture_slots[j];
        w->descriptorCount = 1;
        w->descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w->pImageInfo = &images[j];
    }
    // Samplers use the tail of the image array: with 3 textures they start at images[3]. Skipped
    // textures leave gaps in front, so `n` cannot serve as the index.
    VkDescriptorImageInfo *samplers = images + tex_count;
    for (u32 i = 0; i < p->sampler_count; i++) {
        samplers[i] = {d->samplers[p->sampler_types[i]], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        VkWriteDescriptorSet *w = &writes[n++];
        *w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w->dstBinding = VK_BIND_SAMPLER + p->sampler_slots[i];
        w->descriptorCount = 1;
        w->descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        w->pImageInfo = &samplers[i];
    }
    // Vulkan does not accept a push of zero writes.
    if (n) d->push_descriptors(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 0, n, writes);
    // Also lifts the block that an earlier refused call left on draws.
    d->draw_enabled = 1;
    return 1;
}

void gpu_apply_uniforms(u32 slot, const GpuUniformAlloc *alloc) {
    GpuDevice *d = g_gpu;
    if (!d || d->pass_skipped) return;
    // The push needs the layout of the bound pipeline, so apply the pipeline first. Without one
    // the call does nothing.
    GpuPipelineRecord *p = gpu_vk_pipeline(d->bound_pipeline);
    if (!p) return;
    if (slot >= 32) {
        LOG_ERROR("gpu", "gpu_apply_uniforms: slot % out of range (max %)", slot, 32);
        return;
    }
    // Skipped without a message: a slot the pipeline does not read, an upload that got no memory
    // (size 0), or an allocation from another frame, whose block may since have been refilled.
    if (!p->uniform_stage[slot] || alloc->size == 0 || alloc->frame != d->frame_counter) return;
    const GpuUniformBlock *block = &d->uniform_blocks[d->slot][alloc->block];
    VkDescriptorBufferInfo *bi = (VkDescriptorBufferInfo *)gpu_vk_frame_memory(sizeof *bi);
    *bi = {block->resource.buffer, alloc->offset, alloc->size};
    VkWriteDescriptorSet *w = (VkWriteDescriptorSet *)gpu_vk_frame_memory(sizeof *w);
    *w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w->dstBinding = VK_BIND_UNIFORM + slot;
    w->descriptorCount = 1;
    w->descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w->pBufferInfo = bi;
    d->push_descriptors(gpu_vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 0, 1, w);
}

void gpu_apply_uniform_data(u32 slot, const void *data, u32 size) {
    GpuDevice *d = g_gpu;
    if (!d || d->pass_skipped) return;
    GpuUniformAlloc a = {};
    // Stamped with the current frame so that gpu_apply_uniforms accepts it.
    a.frame = d->frame_counter;
    void *p = gpu_upload_uniforms(size, &a.block, &a.offset);
    // If the upload found no room the size stays 0, and gpu_apply_uniforms drops the call.
    if (p) {
        memcpy(p, data, size);
        a.size = size;
    }
    gpu_apply_uniforms(slot, &a);
}

void gpu_draw(u32 vertex_count, u32 instance_count) {
    GpuDevice *d = g_gpu;
    // Counted even if the draw is dropped on the next line.
    gpu_frame_stats_draw(vertex_count, instance_count);
    // `active` is off in a window pass that got no image, so its draws vanish here although the
    // pass is open.
    if (!d || d->pass_skipped || !d->draw_enabled || !d->rendering.active) return;
    vkCmdDraw(gpu_vk_cmd(), vertex_count, instance_count, 0, 0);
}

void gpu_apply_scissor(u32 x, u32 y, u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (!d || d->pass_skipped || !d->pass_open) return;
    // Clipped to the render area, so a scissor wholly outside it becomes empty and nothing is
    // drawn, instead of drawing where Vulkan leaves the result undefined.
    d->rendering.scissor = vk__inside_area(x, y, width, height);
    vkCmdSetScissor(gpu_vk_cmd(), 0, 1, &d->rendering.scissor);
}

int gpu_texture_info(GpuTexture texture, GpuTextureInfo *out) {
    VkTextureRecord *t = gpu_vk_texture(texture);
    // A record whose image does not exist yet counts as unknown, and `out` is left untouched.
    if (!t || !t->resource.image || !out) return 0;
    *out = {t->width, t->height, t->mip_count, t->layer_count};
    return 1;
}
