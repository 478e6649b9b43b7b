// The window's swapchain on Vulkan: its views, surface format and present
// mode, the depth target and the canvas sized with it, the window image a
// CPU device puts frames into instead, resizing, acquiring an image lazily
// and presenting it.
#include "engine/gpu/gpu_vk.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "lib/log.h"
#include "os/os.h"

// Keeps one presentable target alive, either a Vulkan swapchain or the window image with its
// readback buffer, and rebuilds it on demand. Two flags steer this: recreate asks for a rebuild at
// the stored width and height, and swapchain_failed holds back further attempts until a resize
// clears it. Resizing, fitting the canvas and acquiring all wait for idle before they build anew,
// because building frees what the GPU or the putter may still use. A swapchain frame acquires an
// image before it presents, and a resize that arrives between the two is only noted down.
static void vk__destroy_swapchain_views(GpuDevice *d) {
    for (u32 i = 0; i < d->image_count; i++) {
        if (d->image_views[i]) vkDestroyImageView(d->device, d->image_views[i], nullptr);
        if (d->present_ready[i]) vkDestroySemaphore(d->device, d->present_ready[i], nullptr);
        d->image_views[i] = VK_NULL_HANDLE;
        d->present_ready[i] = VK_NULL_HANDLE;
    }
    d->image_count = 0;
}

// Takes the first 8-bit sRGB format in the driver's order, otherwise whatever is listed first.
// With nothing listed it returns VK_FORMAT_UNDEFINED, which gpu_vk_create_swapchain treats as a
// failure.
static VkSurfaceFormatKHR vk__surface_format(GpuDevice *d) {
    u32 n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, d->surface, &n, nullptr);
    VkSurfaceFormatKHR formats[64];
    // The second query takes n as the array's capacity, so it must not exceed 64; formats beyond
    // that are not considered.
    n = min_u32(n, JX_COUNT(formats));
    vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, d->surface, &n, formats);
    for (u32 i = 0; i < n; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_SRGB || formats[i].format == VK_FORMAT_R8G8B8A8_SRGB)
            return formats[i];
    return n ? formats[0] : VkSurfaceFormatKHR{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

// FIFO with vsync; without it immediate, else mailbox, else FIFO.
static VkPresentModeKHR vk__present_mode(GpuDevice *d) {
    // Vulkan requires FIFO support of every presentable surface, so no query is needed here or for
    // the fallback at the end.
    if (d->vsync) return VK_PRESENT_MODE_FIFO_KHR;
    u32 n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(d->physical, d->surface, &n, nullptr);
    VkPresentModeKHR modes[16];
    n = min_u32(n, JX_COUNT(modes));
    vkGetPhysicalDeviceSurfacePresentModesKHR(d->physical, d->surface, &n, modes);
    static const VkPresentModeKHR order[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    // The wanted modes form the outer loop, so immediate wins even when the driver lists mailbox
    // first.
    for (VkPresentModeKHR want : order)
        for (u32 i = 0; i < n; i++)
            if (modes[i] == want) return want;
    return VK_PRESENT_MODE_FIFO_KHR;
}

// Replaces the depth target with one of the given size. On failure the half-made resource is
// released and logged, but the callers still report the swapchain as made.
static void vk__make_depth(GpuDevice *d, u32 width, u32 height) {
    if (d->depth.image) {
        // The tracker knows the image by its handle, so the entry goes before the release gives
        // that handle up.
        gpu_memory_tracker_remove((const void *)d->depth.image);
        gpu_vk_release_resource(&d->depth);
    }
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_D32_SFLOAT;
    ii.extent = {width, height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    VkResource *r = &d->depth;
    // Handles are written straight into d->depth, so the single release on failure covers whatever
    // was made up to that point.
    b32 ok = vkCreateImage(d->device, &ii, nullptr, &r->image) == VK_SUCCESS;
    VkMemoryRequirements req = {};
    if (ok) vkGetImageMemoryRequirements(d->device, r->image, &req);
    i32 type = ok ? gpu_vk_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) : -1;
    // Without a device-local type, any memory type the image accepts will do. A type still at -1
    // stops the chain below before the cast index reaches vkAllocateMemory.
    if (type < 0) type = ok ? gpu_vk_memory_type(req.memoryTypeBits, 0) : -1;
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (u32)type;
    ok = ok && type >= 0 && vkAllocateMemory(d->device, &ai, nullptr, &r->memory) == VK_SUCCESS &&
         vkBindImageMemory(d->device, r->image, r->memory, 0) == VK_SUCCESS;
    if (ok) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = r->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_D32_SFLOAT;
        vi.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        ok = vkCreateImageView(d->device, &vi, nullptr, &r->view) == VK_SUCCESS;
    }
    if (!ok) {
        gpu_vk_release_resource(r);
        LOG_ERROR("gpu", "gpu_resize_swapchain: depth buffer creation failed");
        return;
    }
    r->size = req.size;
    // A new image has no defined contents or layout, so the tracked layout starts again from
    // undefined.
    d->depth_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    gpu_memory_tracker_add((const void *)r->image, "backbuffer_depth", GPU_MEMORY_OTHER, req.size, nullptr, 0);
}

// The canvas follows the swapchain's size and format; a new size loses its picture.
static void vk__fit_canvas_size(GpuDevice *d, u32 width, u32 height) {
    GpuRenderTargetRecord *rt = gpu_vk_target(d->canvas);
    // A changed format means a new target, while a changed size alone goes through the resize
    // below.
    if (rt && rt->vk_formats[0] != d->swap_format) {
        gpu_destroy_render_target(d->canvas);
        d->canvas = {};
        rt = nullptr;
    }
    if (!rt) {
        if (d->canvas_failed) return; // tried again with the next swapchain
        d->canvas = gpu_vk_make_canvas_target(width, height, d->swap_format);
        // Remembers the failure so that it is not retried and logged every frame; both ways of
        // building a swapchain clear it.
        d->canvas_failed = d->canvas.id == 0;
        if (d->canvas_failed) LOG_WARN("gpu", "gpu_begin_pass: no window canvas, every frame draws the whole window");
    } else if (rt->width != width || rt->height != height) {
        gpu_resize_render_target(d->canvas, width, height);
    }
}

b32 gpu_vk_has_swapchain() {
    GpuDevice *d = g_gpu;
    return d->window_image ? d->window_image_ready : d->swapchain != VK_NULL_HANDLE;
}

// Presenting by itself, the window image and its readback buffer stand for
// the swapchain. Called with the GPU idle.
static b32 vk__size_window_image(GpuDevice *d, u32 width, u32 height) {
    // Cleared first, so every early return leaves the window image marked unusable until all steps
    // have succeeded.
    d->window_image_ready = 0;
    if (width == 0 || height == 0) {
        d->swapchain_failed = 0; // a minimised window: tried again once it has an area
        return 0;
    }
    // Four bytes a pixel, widened before multiplying: 1920 x 1080 needs 8,294,400 bytes.
    u64 bytes = (u64)width * height * 4;
    // Queued puts read the mapped readback buffers and write the window image, so they must end
    // before either is released or resized.
    gpu_vk_put_wait(UINT64_MAX);
    // The others are made when a frame needs one (vk__choose_readback).
    for (VkResource &readback : d->readback)
        if (readback.size < bytes) gpu_vk_release_resource(&readback);
    // A buffer that is already large enough is kept, so shrinking the window allocates nothing
    // here.
    if (!d->readback[0].size && !gpu_vk_make_readback_buffer(bytes, &d->readback[0])) {
        LOG_ERROR("gpu", "Vulkan: no readback buffer for a % x % window", width, height);
        return 0;
    }
    if (!os_window_image_resize(d->window_image, width, height)) return 0;
    // The putter copies rows with memcpy and swaps no channels, so the format has to match the
    // byte order of the window image.
    d->swap_format = os_window_image_pixel_order(d->window_image) == OS_WINDOW_PIXELS_BGRA ? VK_FORMAT_B8G8R8A8_SRGB
                                                                                             : VK_FORMAT_R8G8B8A8_SRGB;
    d->window_image_width = d->width = width;
    d->window_image_height = d->height = height;
    d->window_image_ready = 1;
    d->readback_rect_count = 0;
    d->canvas_owed.owed = 0; // a new size loses the canvas's picture
    d->recreate = 0;
    d->swapchain_failed = 0;
    d->swap_presents = 0;
    d->canvas_failed = 0;
    // Version 0 means no known picture: gpu_window_takes_cpu_pixels refuses CPU pixels while it
    // stands.
    memset(d->image_versions, 0, sizeof d->image_versions);
    d->image_layouts[0] = VK_IMAGE_LAYOUT_UNDEFINED;
    vk__make_depth(d, width, height);
    return 1;
}

b32 gpu_vk_create_swapchain(u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    d->content_generation++;
    // Set ahead of the work so that each error return leaves it set; the returns for a window
    // without area clear it again.
    d->swapchain_failed = 1; // until it is made
    if (d->window_image) return vk__size_window_image(d, width, height);
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->physical, d->surface, &caps);
    if (r != VK_SUCCESS) {
        gpu_vk_log_failure("CreateSwapChainForHwnd failed", r);
        return 0;
    }
    VkSurfaceFormatKHR format = vk__surface_format(d);
    if (format.format == VK_FORMAT_UNDEFINED) {
        LOG_ERROR("gpu", "Vulkan: the window's surface offers no formats (a 24-bit display is needed)");
        return 0;
    }
    VkExtent2D extent = {width, height};
    // A width of 0xFFFFFFFF means the surface takes its size from the swapchain. Any other value
    // is the window's real size and overrides the one asked for.
    if (caps.currentExtent.width != 0xFFFFFFFFu) extent = caps.currentExtent;
    // A minimised window has no area; keep the old swapchain until it has.
    if (extent.width == 0 || extent.height == 0) {
        d->swapchain_failed = 0; // tried again every frame until the window has an area
        return 0;
    }
    // Asks for at least three images within the surface's limits, where a maximum of 0 means no
    // limit. A minimum of 2 with maximum 0 gives 3, and a minimum of 2 with maximum 2 gives 2,
    // before the cap of the fixed arrays.
    u32 images = max_u32(3, caps.minImageCount);
    if (caps.maxImageCount) images = min_u32(images, caps.maxImageCount);
    images = min_u32(images, VK_SWAP_IMAGES_MAX);
    d->present_mode = vk__present_mode(d);
    VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = d->surface;
    ci.minImageCount = images;
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    if (!(caps.supportedCompositeAlpha & ci.compositeAlpha)) ci.compositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    ci.presentMode = d->present_mode;
    ci.clipped = VK_TRUE;
    // Handing over the old swapchain retires it even if the creation fails, so it is destroyed
    // below in both cases.
    ci.oldSwapchain = d->swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    r = vkCreateSwapchainKHR(d->device, &ci, nullptr, &made);
    // This must run while image_count still describes the old swapchain; the new count is stored
    // further down.
    vk__destroy_swapchain_views(d);
    if (d->swapchain) vkDestroySwapchainKHR(d->device, d->swapchain, nullptr);
    d->swapchain = made;
    if (r != VK_SUCCESS) {
        gpu_vk_log_failure("CreateSwapChainForHwnd failed", r);
        return 0;
    }
    d->swap_format = format.format;
    // Goes in as the capacity of d->images and comes back as the number of images written, which
    // may be more than were asked for.
    u32 n = VK_SWAP_IMAGES_MAX;
    vkGetSwapchainImagesKHR(d->device, made, &n, d->images);
    d->image_count = n;
    for (u32 i = 0; i < n; i++) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = d->images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        r = vkCreateImageView(d->device, &vi, nullptr, &d->image_views[i]);
        if (r != VK_SUCCESS) gpu_vk_log_failure("GetBuffer failed", r);
        VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        // One semaphore per image, not per frame slot: a present may still be waiting on it until
        // that same image is acquired again.
        vkCreateSemaphore(d->device, &si, nullptr, &d->present_ready[i]);
        d->image_layouts[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    // Stores the size actually built, which can differ from the requested one when the surface
    // dictates it.
    d->width = extent.width;
    d->height = extent.height;
    d->recreate = 0;
    d->swapchain_failed = 0;
    d->swap_presents = 0;
    d->canvas_failed = 0;
    memset(d->image_versions, 0, sizeof d->image_versions);
    vk__make_depth(d, extent.width, extent.height);
    return 1;
}

// Waits until neither the GPU nor the presentation engine uses the images.
static void vk__swapchain_idle(GpuDevice *d) {
    // The frame fences come first, then the putter, then the queue, which also covers work not
    // tied to a frame slot.
    for (u32 i = 0; i < VK_FRAME_SLOTS; i++) gpu_vk_wait_fence(d->slot_values[i]);
    if (d->window_image) gpu_vk_put_wait(UINT64_MAX);
    gpu_vk_note_result(vkQueueWaitIdle(d->queue));
}

void gpu_resize_swapchain(u32 width, u32 height) {
    GpuDevice *d = g_gpu;
    if (d && d->swap_stand_in.id && width && height) {
        // A new image holds no picture, as a new swapchain's do not.
        if (width != d->width || height != d->height) d->content_generation++;
        gpu_resize_render_target(d->swap_stand_in, width, height);
        d->width = width;
        d->height = height;
        return;
    }
    if (!d || d->headless || width == 0 || height == 0) return;
    // An unchanged size is skipped only if the target exists and no rebuild is pending.
    if (width == d->width && height == d->height && gpu_vk_has_swapchain() && !d->recreate) return;
    // A resize is what gives a swapchain that failed earlier another chance.
    d->swapchain_failed = 0;
    if (d->acquired) {
        // Inside a frame the acquired image must be presented first.
        d->width = width;
        d->height = height;
        d->recreate = 1;
        return;
    }
    vk__swapchain_idle(d);
    if (!gpu_vk_create_swapchain(width, height)) {
        LOG_ERROR("gpu", "gpu_resize_swapchain: ResizeBuffers failed");
        // Keeps the requested size for a later attempt. After a real error swapchain_failed blocks
        // that attempt until the next resize; after a window without area it does not.
        d->width = width;
        d->height = height;
        d->recreate = 1;
    }
}

// Passes on the swapchain draw on the canvas, which is made with the
// swapchain: make both (or both again) before the first pass needs them.
void gpu_vk_fit_canvas() {
    GpuDevice *d = g_gpu;
    if (d->headless || d->swap_stand_in.id) return;
    if ((!gpu_vk_has_swapchain() || d->recreate) && !d->swapchain_failed) {
        vk__swapchain_idle(d);
        gpu_vk_create_swapchain(d->width, d->height);
    }
    // Checked again because the rebuild above may have failed, and the canvas needs the size and
    // format that a successful one stores.
    if (gpu_vk_has_swapchain() && !d->recreate) vk__fit_canvas_size(d, d->width, d->height);
}

// Can be called repeatedly within a frame: once an image is held, further calls return at once. A
// return of 0 means there is nothing to draw to.
b32 gpu_vk_acquire_image() {
    GpuDevice *d = g_gpu;
    if (d->acquired) return 1;
    if (d->window_image) {
        if (d->recreate || !d->window_image_ready) {
            if (d->swapchain_failed) return 0;
            vk__swapchain_idle(d);
            if (!gpu_vk_create_swapchain(d->width, d->height)) return 0;
        }
        // The window image is a single target, so its state sits at index 0 of the per-image
        // arrays.
        d->image_index = 0;
        d->acquired = 1;
        return 1;
    }
    // The second attempt serves the out-of-date case: the first marks the rebuild, the second
    // performs it and acquires again. If that is out of date too, the result is 0 and recreate
    // stays set for the next call.
    for (u32 attempt = 0; attempt < 2; attempt++) {
        if (d->recreate || !d->swapchain) {
            // A swapchain that could not be made is tried again only after a resize.
            if (d->swapchain_failed) return 0;
            vk__swapchain_idle(d);
            if (!gpu_vk_create_swapchain(d->width, d->height)) return 0;
        }
        u64 began = os_now_ns();
        // The deadline is converted from milliseconds to nanoseconds. Running past it yields
        // VK_TIMEOUT, which is handled below as a failure.
        VkResult r = vkAcquireNextImageKHR(d->device, d->swapchain, gpu_vk_wait_deadline_ms() * 1000000ull,
                                           d->acquired_sem[d->slot], VK_NULL_HANDLE, &d->image_index);
        gpu_vk_add_wait_time(d, began);
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            d->acquired = 1;
            // A suboptimal image is still acquired and its semaphore will be signalled, so it is
            // used and the rebuild comes later.
            if (r == VK_SUBOPTIMAL_KHR) d->recreate = 1;
            return 1;
        }
        if (r != VK_ERROR_OUT_OF_DATE_KHR) {
            gpu_vk_log_failure("AcquireNextImage failed", r);
            gpu_vk_check_device_lost();
            return 0;
        }
        d->recreate = 1; // out of date: rebuild at the stored size and try once more
    }
    return 0;
}

// Needs an image from gpu_vk_acquire_image and submitted work that signals this image's
// present_ready semaphore, since the present waits on it.
void gpu_vk_present() {
    GpuDevice *d = g_gpu;
    VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &d->present_ready[d->image_index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &d->swapchain;
    pi.pImageIndices = &d->image_index;
    // After the first present of a swapchain the window shows one of its
    // images, and only the rectangle this frame changed differs from it.
    VkRectLayerKHR rect = {d->present_rect.offset, d->present_rect.extent, 0};
    VkPresentRegionKHR region = {1, &rect};
    VkPresentRegionsKHR regions = {VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR};
    regions.swapchainCount = 1;
    regions.pRegions = &region;
    // The region is only a hint, given once this swapchain has presented before. The first present
    // and an empty rectangle go without it, so the whole image counts as changed.
    if (d->incremental_present && d->canvas.id && d->swap_presents > 0 && rect.extent.width && rect.extent.height)
        pi.pNext = &regions;
    d->swap_presents++;
    VkResult r = vkQueuePresentKHR(d->queue, &pi);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        d->recreate = 1; // never device loss
        return;
    }
    if (r != VK_SUCCESS) {
        LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", "gpu_end_frame: Present failed", fmt_hex(gpu_vk_hresult(r)));
        gpu_vk_note_result(r);
        gpu_vk_check_device_lost();
    }
}

u32 gpu_refreshes_per_present() { return g_gpu ? g_gpu->refreshes_per_present : 0; }

int gpu_set_swap_interval(u32 interval) {
    GpuDevice *d = g_gpu;
    if (!d || !d->vsync || d->headless) return 0;
    // Clamps to 1 through 4: 0 becomes 1, 3 stays 3 and 9 becomes 4. The value is only stored
    // here, and without vsync it is refused.
    d->present_interval = interval == 0 ? 1 : min_u32(interval, 4);
    return 1;
}

