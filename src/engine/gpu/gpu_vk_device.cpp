// Device creation on Vulkan: instance (with the validation layer when
// JX_GPU_VALIDATION is set), adapter choice and facts, queues, the frame
// fence, the per-slot command allocators, the copy queue and the upload ring.
// Device loss and the waits on the frame fence are in gpu_vk_device_wait.cpp.
#include <stdlib.h>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/allocator_tlsf.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_sdl_linux.h"

// Brings up the Vulkan backend and holds the small helpers that the rest of it calls through
// g_gpu. gpu_device_init fills one zeroed GpuDevice: it takes a device opened on a helper thread
// or opens one in place, attaches the window's surface, then makes fences, command pools, lists
// and the upload ring. g_gpu must be set before the fence and command pool helpers run, because
// they read the device from it. The early open works on a private GpuDevice and touches g_gpu
// nowhere. A failed creation is unwound by vk__free_failed_device; gpu_device_shutdown drains the
// work of a running device.
GpuDevice *g_gpu;
// Raised by vk__debug_message for warnings and errors alike, and never reset here, so a reader
// that wants the messages of one stretch of work has to take the difference of two readings.
static u32 g_validation_messages;

// ---- results ----

u32 gpu_vk_hresult(VkResult r) {
    // Narrows a VkResult to three codes: device removed, out of memory (host and device memory
    // alike) and a general failure. VK_ERROR_SURFACE_LOST_KHR, for example, comes out as
    // GPU_HRESULT_FAIL, and so would VK_SUCCESS, so call it only with a failure.
    if (r == VK_ERROR_DEVICE_LOST) return GPU_HRESULT_DEVICE_REMOVED;
    if (r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY) return GPU_HRESULT_OUT_OF_MEMORY;
    return GPU_HRESULT_FAIL;
}

// Returns string literals, so the caller may keep the pointer and must not free it. Results
// without a case share the text "unknown".
const char *gpu_vk_result_name(VkResult r) {
    switch (r) {
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    default: return "unknown";
    }
}

// Logs the mapped HRESULT rather than the VkResult, then passes the raw result on so that a lost
// device is also remembered.
void gpu_vk_log_failure(const char *what, VkResult r) {
    LOG_ERROR("gpu", "Vulkan: % (HRESULT: %)", what, gpu_vk_hresult(r));
    gpu_vk_note_result(r);
}

// Records a device loss as a flag on the device; other results change nothing. While g_gpu is
// null, as before gpu_device_init has set it, there is nowhere to record and the call does
// nothing.
void gpu_vk_note_result(VkResult r) {
    if (r == VK_ERROR_DEVICE_LOST && g_gpu) g_gpu->loss_reported = 1;
}

u32 gpu_debug_validation_messages() { return g_validation_messages; }

// Called by the validation layer from inside the Vulkan call that caused the message. Returning
// VK_FALSE lets that call go on; VK_TRUE would ask for it to be aborted.
static VKAPI_ATTR VkBool32 VKAPI_CALL vk__debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT,
                                                       const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
    // The severity bits grow with seriousness, verbose below info below warning below error, so a
    // plain comparison drops the two lower levels.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    g_validation_messages++;
    LOG_ERROR("gpu", "Vulkan: validation: %", data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}

// ---- instance and adapter ----

static b32 vk__validation_wanted() {
    // Only the first character counts: unset, empty and "0" mean off, and so does "01", while "1"
    // or "yes" mean on.
    const char *v = getenv("JX_GPU_VALIDATION");
    return v && v[0] && v[0] != '0';
}

// The environment can lengthen the wait deadline but never shorten it below VK_WAIT_DEADLINE_MS.
// An unset or non-numeric variable gives 0 and therefore the default.
static u64 vk__wait_deadline_from_env() {
    const char *v = getenv("JX_GPU_WAIT_DEADLINE_MS");
    u64 ms = v ? strtoull(v, nullptr, 10) : 0;
    return ms > VK_WAIT_DEADLINE_MS ? ms : VK_WAIT_DEADLINE_MS;
}

// Answers the default while there is no device or its deadline is not filled in yet, so callers
// never get a zero deadline from an unset field.
u64 gpu_vk_wait_deadline_ms() { return g_gpu && g_gpu->wait_deadline_ms ? g_gpu->wait_deadline_ms : VK_WAIT_DEADLINE_MS; }

enum { VK_INSTANCE_EXTENSIONS_MAX = 16 };

// A device opened early fails quietly: the window's own open that follows
// reports the same failure.
static void vk__open_failure(GpuDevice *d, const char *what, VkResult r) {
    // Skipping the log also skips gpu_vk_note_result, which gpu_vk_log_failure would call.
    if (!d->quiet_open) gpu_vk_log_failure(what, r);
}

// The counterpart of vk__open_failure for failures that have no VkResult, such as finding no
// suitable adapter.
static void vk__open_error(GpuDevice *d, const char *text) {
    if (!d->quiet_open) LOG_ERROR("gpu", "%", text);
}

// Asks for the count, caps it at the array size and asks again. With more than 64 layers installed
// only the first 64 are compared, so a layer beyond them counts as not installed.
static b32 vk__has_layer(const char *name) {
    u32 n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    VkLayerProperties props[64];
    n = min_u32(n, JX_COUNT(props));
    vkEnumerateInstanceLayerProperties(&n, props);
    for (u32 i = 0; i < n; i++)
        if (strcmp(props[i].layerName, name) == 0) return 1;
    return 0;
}

// The instance extensions `window` needs (none without one), into `out`
// (room for VK_INSTANCE_EXTENSIONS_MAX); false and logged when SDL cannot say.
static b32 vk__window_extensions(void *window, const char **out, u32 *count) {
    *count = 0;
    // Without a window the count stays 0 and the call still succeeds, so a headless device gets an
    // instance with no surface extensions.
    if (!window) return 1;
    // One entry is held back for the debug extension that vk__create_instance may append: of 16
    // places SDL may fill 15. n goes in as the room available and comes back as the number
    // written.
    unsigned int n = VK_INSTANCE_EXTENSIONS_MAX - 1;
    if (!os_sdl()->SDL_Vulkan_GetInstanceExtensions((SDL_Window *)window, &n, out)) {
        LOG_ERROR("gpu", "Vulkan: SDL_Vulkan_GetInstanceExtensions failed: %", os_sdl()->SDL_GetError());
        return 0;
    }
    *count = n;
    return 1;
}

// Makes the instance from the caller's extension list and, when validation is both wanted and
// installed, adds the layer, the debug extension and a messenger. A missing layer costs only a
// warning; the instance is then made without it. False means that no instance exists.
static b32 vk__create_instance(GpuDevice *d, const char *const *window_extensions, u32 window_extension_count) {
    const char *extensions[VK_INSTANCE_EXTENSIONS_MAX];
    // The clamp to 15 keeps the array in bounds once the debug extension is appended below.
    u32 ext_count = min_u32(window_extension_count, VK_INSTANCE_EXTENSIONS_MAX - 1);
    memcpy(extensions, window_extensions, sizeof(const char *) * ext_count);
    b32 validation = vk__validation_wanted() && vk__has_layer("VK_LAYER_KHRONOS_validation");
    if (vk__validation_wanted() && !validation) LOG_WARN("gpu", "Vulkan: validation layer requested but not installed");
    if (validation) extensions[ext_count++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    const char *layers[] = {"VK_LAYER_KHRONOS_validation"};

    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "tolvar-studio";
    app.pEngineName = "jx";
    // Asks for 1.3 at instance level; vk__pick_adapter applies the same floor to each adapter, as
    // an instance can also list older ones.
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT dbg = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    dbg.pfnUserCallback = vk__debug_message;
    VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = ext_count;
    ci.ppEnabledExtensionNames = extensions;
    if (validation) {
        ci.enabledLayerCount = 1;
        ci.ppEnabledLayerNames = layers;
        // Chaining the messenger description here covers messages raised during vkCreateInstance
        // and vkDestroyInstance themselves, when the messenger object created below does not
        // exist.
        ci.pNext = &dbg;
    }
    VkResult r = vkCreateInstance(&ci, nullptr, &d->instance);
    if (r != VK_SUCCESS) {
        vk__open_failure(d, "vkCreateInstance failed", r);
        return 0;
    }
    if (validation) {
        LOG_INFO("gpu", "Vulkan: validation layer on");
        // The debug functions belong to an extension, so they are looked up through the instance.
        // If the lookup gives null, the device simply runs without a messenger and
        // vk__destroy_opened skips it.
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance,
                                                                                "vkCreateDebugUtilsMessengerEXT");
        if (create) create(d->instance, &dbg, nullptr, &d->messenger);
    }
    return 1;
}

// The high-performance choice: a discrete adapter, else an integrated one,
// else whatever exists (a software rasteriser on machines without a GPU).
static VkPhysicalDevice vk__pick_adapter(VkInstance instance) {
    // The adapter list is capped at 16, and adapters below Vulkan 1.3 are passed over in every
    // round. With an integrated adapter listed first and a discrete one second, the outer loop
    // asks for discrete first and so returns the second.
    u32 n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    VkPhysicalDevice devices[16];
    n = min_u32(n, JX_COUNT(devices));
    if (n == 0) return VK_NULL_HANDLE;
    vkEnumeratePhysicalDevices(instance, &n, devices);
    static const VkPhysicalDeviceType order[] = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                                 VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU};
    for (VkPhysicalDeviceType want : order) {
        for (u32 i = 0; i < n; i++) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(devices[i], &p);
            if (p.deviceType == want && p.apiVersion >= VK_API_VERSION_1_3) return devices[i];
        }
    }
    // The last round accepts any device type, virtual and CPU ones included, in the order the
    // driver lists them.
    for (u32 i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devices[i], &p);
        if (p.apiVersion >= VK_API_VERSION_1_3) return devices[i];
    }
    return VK_NULL_HANDLE;
}

// Copies the adapter's facts into d->info and d. It must run before vk__pick_queues, which may
// clear the tick_ns set here, and before vk__create_device, which reads the feature flags.
static void vk__fill_info(GpuDevice *d) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d->physical, &p);
    vkGetPhysicalDeviceMemoryProperties(d->physical, &d->memory_props);
    GpuDeviceInfo *info = &d->info;
    LOG_INFO("gpu", "Vulkan: adapter %", (const char *)p.deviceName);
    // deviceName is a fixed-size array, so strnlen bounds the scan by its size.
    gpu_vk_store_text(info->adapter, sizeof info->adapter, p.deviceName, (u32)strnlen(p.deviceName, sizeof p.deviceName));
    info->vendor_id = p.vendorID;
    info->device_id = p.deviceID;
    const char *vendor = gpu_vendor_name(p.vendorID);
    gpu_vk_store_text(info->vendor, sizeof info->vendor, vendor, (u32)strlen(vendor));
    char driver[64];
    // Unpacks driverVersion with the bit layout of API versions and prints four numbers: variant,
    // major, minor, patch.
    u32 n = format_buf(driver, sizeof driver, "%.%.%.%", VK_API_VERSION_VARIANT(p.driverVersion),
                       VK_API_VERSION_MAJOR(p.driverVersion), VK_API_VERSION_MINOR(p.driverVersion),
                       VK_API_VERSION_PATCH(p.driverVersion));
    gpu_vk_store_text(info->driver, sizeof info->driver, driver, n);
    // Heaps are summed by whether they are device-local. With 8 GiB local and 16 GiB shared, a
    // discrete adapter reports 8 GiB of video memory and an integrated one 24 GiB, since it draws
    // on both.
    u64 device_local = 0, shared = 0;
    for (u32 i = 0; i < d->memory_props.memoryHeapCount; i++) {
        const VkMemoryHeap *h = &d->memory_props.memoryHeaps[i];
        if (h->flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) device_local += h->size;
        else shared += h->size;
    }
    info->video_memory = device_local;
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        info->adapter_kind = GPU_ADAPTER_SOFTWARE;
    } else if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        info->adapter_kind = GPU_ADAPTER_INTEGRATED;
        info->video_memory += shared;
    } else {
        // Types other than CPU and integrated land here, so a virtual GPU is also reported as
        // discrete.
        info->adapter_kind = GPU_ADAPTER_DISCRETE;
    }
    // Nanoseconds per timestamp tick. Zero means no GPU timing, and vk__make_frame_objects then
    // makes no query pool.
    d->tick_ns = p.limits.timestampPeriod;
    VkPhysicalDeviceFeatures f;
    vkGetPhysicalDeviceFeatures(d->physical, &f);
    // Kept so that vk__create_device asks only for what the adapter has; requesting an unsupported
    // feature makes vkCreateDevice fail.
    d->bc_supported = f.textureCompressionBC;
    d->independent_blend = f.independentBlend;
    // Sparse buffers stand in for tiled resources; imported host memory is not used.
    u32 tier = f.sparseBinding && f.sparseResidencyBuffer ? 1 : 0;
    LOG_INFO("gpu", "vulkan: tiled resources tier % (growable gpu buffers: %), existing heaps: %", tier,
             tier ? "tiled" : "fallback", "fallback");
}

// Chooses the first family that can draw and, once a surface exists, present to it, plus the first
// transfer-only family for copies. It runs a second time from vk__attach_window when the first
// choice cannot present, so both results are reset at the start. False means no usable graphics
// family.
static b32 vk__pick_queues(GpuDevice *d) {
    u32 n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &n, nullptr);
    VkQueueFamilyProperties fam[16];
    n = min_u32(n, JX_COUNT(fam));
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &n, fam);
    d->queue_family = ~0u;
    d->copy_family = ~0u;
    for (u32 i = 0; i < n; i++) {
        b32 graphics = (fam[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
        // With no surface yet, every family counts as able to present; vk__attach_window checks
        // the real answer later.
        VkBool32 present = VK_TRUE;
        if (d->surface) vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, i, d->surface, &present);
        if (graphics && present && d->queue_family == ~0u) d->queue_family = i;
        // Graphics and compute families can copy too, so both bits must be absent for a family to
        // count as a separate copy queue. With family 0 graphics, compute and transfer, and family
        // 1 transfer alone, the result is queue_family 0 and copy_family 1.
        b32 transfer_only = (fam[i].queueFlags & VK_QUEUE_TRANSFER_BIT) &&
                            !(fam[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT));
        if (transfer_only && d->copy_family == ~0u) d->copy_family = i;
    }
    if (d->queue_family == ~0u) return 0;
    // A queue that cannot write timestamps leaves the frame without a GPU time.
    if (fam[d->queue_family].timestampValidBits == 0) d->tick_ns = 0;
    // Without a transfer queue of its own the copy batch goes to the graphics queue.
    if (d->copy_family == ~0u) d->copy_family = d->queue_family;
    return 1;
}

// The list lives in scratch memory and is sized from the driver's own count. The minimum of one
// entry keeps the allocation non-empty when the adapter offers no extensions.
static b32 vk__device_has_extension(VkPhysicalDevice physical, const char *name) {
    u32 n = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    ScratchArena scratch;
    VkExtensionProperties *props = alloc_array<VkExtensionProperties>(scratch.alloc(), max_u32(n, 1));
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, props);
    for (u32 i = 0; i < n; i++)
        if (strcmp(props[i].extensionName, name) == 0) return 1;
    return 0;
}

// Makes the logical device from the choices stored in d and fetches its queues. headless, the
// queue families and the feature flags must be set beforehand. An early device has headless at
// zero from calloc, so it gets the swapchain extension that its window will need.
static b32 vk__create_device(GpuDevice *d) {
    f32 priority = 1.0f;
    VkDeviceQueueCreateInfo queues[2] = {{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO},
                                         {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO}};
    queues[0].queueFamilyIndex = d->queue_family;
    queues[0].queueCount = 1;
    queues[0].pQueuePriorities = &priority;
    queues[1] = queues[0];
    queues[1].queueFamilyIndex = d->copy_family;
    // Vulkan wants each queue family named once in the list, so a shared family is passed as a
    // single entry and queues[1] is ignored.
    u32 queue_count = d->copy_family == d->queue_family ? 1 : 2;

    VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // Vulkan 1.3 obliges an adapter to support these features and the 1.2 ones below, so they are
    // switched on without a query. The barriers here need synchronization2, the fences
    // timelineSemaphore, and the reset of the timer pool from the CPU hostQueryReset.
    f13.synchronization2 = VK_TRUE;
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.timelineSemaphore = VK_TRUE;
    f12.hostQueryReset = VK_TRUE;
    f12.separateDepthStencilLayouts = VK_TRUE;
    f12.pNext = &f13;
    VkPhysicalDeviceFeatures2 features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.features.textureCompressionBC = d->bc_supported;
    features.features.samplerAnisotropy = VK_FALSE;
    features.features.independentBlend = d->independent_blend;
    features.pNext = &f12;
    // Root parameters become push descriptors: every binding of a draw is
    // pushed with the draw, as the root arguments were.
    const char *extensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, VK_KHR_SWAPCHAIN_EXTENSION_NAME,
                                VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME};
    // Present regions let the window system take only the pixels a frame changed.
    d->incremental_present = !d->headless && vk__device_has_extension(d->physical, VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME);
    VkDeviceCreateInfo ci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    ci.pNext = &features;
    ci.queueCreateInfoCount = queue_count;
    ci.pQueueCreateInfos = queues;
    // The count picks a prefix of the array, so the order of its entries matters: 1 gives push
    // descriptors alone for a headless device, 2 adds the swapchain and 3 adds incremental
    // present.
    ci.enabledExtensionCount = d->headless ? 1 : d->incremental_present ? 3 : 2;
    ci.ppEnabledExtensionNames = extensions;
    VkResult r = vkCreateDevice(d->physical, &ci, nullptr, &d->device);
    if (r != VK_SUCCESS) {
        vk__open_failure(d, "vkCreateDevice failed", r);
        return 0;
    }
    vkGetDeviceQueue(d->device, d->queue_family, 0, &d->queue);
    // With a shared family this returns the same handle as d->queue, so the two names then stand
    // for one queue.
    vkGetDeviceQueue(d->device, d->copy_family, 0, &d->copy_queue);
    return 1;
}

// A timeline semaphore plays the part of a fence that counts upwards; initialValue stays zero, so
// it starts at 0. Returns a null handle after logging `what` when it fails. Needs g_gpu and its
// device.
static VkSemaphore vk__timeline(const char *what) {
    VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo ci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    ci.pNext = &type;
    VkSemaphore s = VK_NULL_HANDLE;
    VkResult r = vkCreateSemaphore(g_gpu->device, &ci, nullptr, &s);
    if (r != VK_SUCCESS) gpu_vk_log_failure(what, r);
    return s;
}

// One pool with a single primary command buffer. On failure `out` holds no pool: either none was
// made or it is destroyed and the struct cleared, which lets vk_release_allocator and the cleanup
// code ignore it.
static b32 vk__make_cmd_alloc(u32 family, VkCmdAlloc *out) {
    // Without the flag for resetting single buffers, a command buffer here can be reused only by
    // resetting its whole pool, which is why each one has a pool to itself.
    VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = family;
    if (vkCreateCommandPool(g_gpu->device, &pci, nullptr, &out->pool) != VK_SUCCESS) return 0;
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = out->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(g_gpu->device, &ai, &out->cmd) != VK_SUCCESS) {
        vkDestroyCommandPool(g_gpu->device, out->pool, nullptr);
        *out = {};
        return 0;
    }
    return 1;
}

// Takes a spare allocator from the end of the list for its type, or makes a new one when the list
// is empty. Copy and direct lists are kept apart because a pool is tied to its queue family.
b32 vk_acquire_allocator(u32 list_type, VkCmdAlloc *out) {
    GpuDevice *d = g_gpu;
    b32 copy = list_type == VK_LIST_COPY;
    VkCmdAlloc *pool = copy ? d->copy_pool : d->direct_pool;
    u32 *count = copy ? &d->copy_pool_count : &d->direct_pool_count;
    if (*count > 0) {
        *out = pool[--*count];
        // The reset throws away the earlier recording and is legal only once the GPU has finished
        // it.
        vkResetCommandPool(d->device, out->pool, 0);
        return 1;
    }
    if (!vk__make_cmd_alloc(copy ? d->copy_family : d->queue_family, out)) {
        LOG_ERROR("gpu", "vk_acquire_allocator: CreateCommandAllocator failed");
        return 0;
    }
    return 1;
}

// Call it only when the GPU is done with the commands, as the pool is either reset at its next use
// or destroyed here. list_type must match the one used to acquire, or the pool would later serve
// the wrong queue family. An empty allocator is ignored.
void vk_release_allocator(u32 list_type, VkCmdAlloc a) {
    GpuDevice *d = g_gpu;
    if (!a.pool) return;
    b32 copy = list_type == VK_LIST_COPY;
    VkCmdAlloc *pool = copy ? d->copy_pool : d->direct_pool;
    u32 *count = copy ? &d->copy_pool_count : &d->direct_pool_count;
    // Keeps at most VK_ALLOC_POOL_MAX spares per type, which also bounds the fixed array.
    if (*count < VK_ALLOC_POOL_MAX) pool[(*count)++] = a;
    else vkDestroyCommandPool(d->device, a.pool, nullptr);
}

// Gives the context its own pool, command buffer and timeline fence. `family` must be the family
// of `queue`, and `device` must be g_gpu's device, since vk__timeline creates the fence on that
// one.
b32 vk_upload_context_init(VkUploadContext *c, VkDevice device, VkQueue queue, u32 family) {
    c->device = device;
    c->queue = queue;
    // Matches the starting value of the new timeline, so a wait for last_value before the first
    // submission is already satisfied.
    c->last_value = 0;
    VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = family;
    if (vkCreateCommandPool(device, &pci, nullptr, &c->alloc.pool) != VK_SUCCESS) {
        LOG_ERROR("gpu", "vk_upload_context_init: CreateCommandAllocator failed");
        return 0;
    }
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = c->alloc.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &ai, &c->alloc.cmd) != VK_SUCCESS) {
        LOG_ERROR("gpu", "vk_upload_context_init: CreateCommandList failed");
        return 0;
    }
    c->fence = vk__timeline("vk_upload_context_init: CreateFence failed");
    return c->fence != VK_NULL_HANDLE;
}

// ---- memory ----

i32 gpu_vk_memory_type(u32 type_bits, VkMemoryPropertyFlags flags) {
    const VkPhysicalDeviceMemoryProperties *m = &g_gpu->memory_props;
    for (u32 i = 0; i < m->memoryTypeCount; i++)
        if ((type_bits & (1u << i)) && (m->memoryTypes[i].propertyFlags & flags) == flags) return (i32)i;
    return -1;
}

// Makes a buffer that the CPU writes through a pointer which stays mapped until release. Coherent
// memory means that writes need no explicit flush. On failure everything made so far is released
// and `out` is left empty.
b32 gpu_vk_make_host_buffer(u64 size, VkBufferUsageFlags usage, VkResource *out) {
    GpuDevice *d = g_gpu;
    *out = {};
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan does not accept a buffer of zero bytes, so an empty request becomes one byte.
    bi.size = size ? size : 1;
    bi.usage = usage;
    if (vkCreateBuffer(d->device, &bi, nullptr, &out->buffer) != VK_SUCCESS) return 0;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, out->buffer, &req);
    i32 type = gpu_vk_memory_type(req.memoryTypeBits,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    // A type of -1 becomes a huge index here, but it never reaches Vulkan: the condition below
    // tests type < 0 first and stops there.
    ai.memoryTypeIndex = (u32)type;
    void *mapped = nullptr;
    if (type < 0 || vkAllocateMemory(d->device, &ai, nullptr, &out->memory) != VK_SUCCESS ||
        vkBindBufferMemory(d->device, out->buffer, out->memory, 0) != VK_SUCCESS ||
        vkMapMemory(d->device, out->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        gpu_vk_release_resource(out);
        return 0;
    }
    out->mapped = (u8 *)mapped;
    // This is the size of the allocation, which alignment can make larger than the size asked for.
    out->size = req.size;
    return 1;
}

// Accepts a partly built resource, as null handles are skipped, and clears the struct so that a
// second call does nothing. The view goes before its image, and the memory last, after what is
// bound to it. The GPU must no longer be using any of it.
void gpu_vk_release_resource(VkResource *r) {
    VkDevice dev = g_gpu->device;
    if (r->view) vkDestroyImageView(dev, r->view, nullptr);
    if (r->image) vkDestroyImage(dev, r->image, nullptr);
    if (r->buffer) vkDestroyBuffer(dev, r->buffer, nullptr);
    if (r->memory) vkFreeMemory(dev, r->memory, nullptr); // unmaps as well
    *r = {};
}

// Maps DXGI format numbers to their Vulkan equivalents. A format without a row gives
// VK_FORMAT_UNDEFINED, which the caller has to treat as unsupported.
VkFormat gpu_vk_format(u32 f) {
    switch (f) {
    case DXGI_R32G32B32A32_FLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case DXGI_R16G16B16A16_FLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case DXGI_R16G16B16A16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case DXGI_R32G32_FLOAT: return VK_FORMAT_R32G32_SFLOAT;
    // Vulkan names packed formats from the highest bit down and DXGI from the lowest up, so the
    // reversed letters describe the same bits: red in the low ten, alpha in the top two. The
    // R11G11B10 row follows the same rule.
    case DXGI_R10G10B10A2_UNORM: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case DXGI_R11G11B10_FLOAT: return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case DXGI_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case DXGI_R8G8B8A8_UNORM_SRGB: return VK_FORMAT_R8G8B8A8_SRGB;
    case DXGI_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_UNORM;
    case DXGI_B8G8R8A8_UNORM_SRGB: return VK_FORMAT_B8G8R8A8_SRGB;
    case DXGI_R16G16_FLOAT: return VK_FORMAT_R16G16_SFLOAT;
    case DXGI_D32_FLOAT: return VK_FORMAT_D32_SFLOAT;
    case DXGI_R32_FLOAT: return VK_FORMAT_R32_SFLOAT;
    case DXGI_R32_UINT: return VK_FORMAT_R32_UINT;
    case DXGI_R8G8_UNORM: return VK_FORMAT_R8G8_UNORM;
    case DXGI_R16_FLOAT: return VK_FORMAT_R16_SFLOAT;
    case DXGI_R16_UNORM: return VK_FORMAT_R16_UNORM;
    case DXGI_R16_UINT: return VK_FORMAT_R16_UINT;
    case DXGI_R8_UNORM: return VK_FORMAT_R8_UNORM;
    // The RGBA variant is chosen because BC1 blocks can carry one bit of alpha, which the RGB
    // variant would read as opaque.
    case DXGI_BC1_UNORM: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case DXGI_BC1_UNORM_SRGB: return VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
    case DXGI_BC2_UNORM: return VK_FORMAT_BC2_UNORM_BLOCK;
    case DXGI_BC2_UNORM_SRGB: return VK_FORMAT_BC2_SRGB_BLOCK;
    case DXGI_BC3_UNORM: return VK_FORMAT_BC3_UNORM_BLOCK;
    case DXGI_BC3_UNORM_SRGB: return VK_FORMAT_BC3_SRGB_BLOCK;
    case DXGI_BC5_UNORM: return VK_FORMAT_BC5_UNORM_BLOCK;
    case DXGI_BC5_SNORM: return VK_FORMAT_BC5_SNORM_BLOCK;
    case DXGI_BC7_UNORM: return VK_FORMAT_BC7_UNORM_BLOCK;
    case DXGI_BC7_UNORM_SRGB: return VK_FORMAT_BC7_SRGB_BLOCK;
    default: return VK_FORMAT_UNDEFINED;
    }
}

// The one table from tracked states to image layouts.
VkImageLayout gpu_vk_layout(u32 state) {
    switch (state) {
    case GPU_STATE_RENDER_TARGET: return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case GPU_STATE_UNDEFINED: return VK_IMAGE_LAYOUT_UNDEFINED;
    case GPU_STATE_DEPTH_WRITE: return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    case GPU_STATE_PIXEL_SHADER_RESOURCE:
    case GPU_STATE_ALL_SHADER_RESOURCE: return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case GPU_STATE_DEPTH_READ_SHADER_RESOURCE: return VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
    case GPU_STATE_COPY_DEST:
    case GPU_STATE_RESOLVE_DEST: return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case GPU_STATE_COPY_SOURCE:
    case GPU_STATE_RESOLVE_SOURCE: return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // GENERAL permits every kind of access, so a state without a row of its own still gets a
    // usable layout.
    default: return VK_IMAGE_LAYOUT_GENERAL;
    }
}

// A full barrier between any earlier and any later use; the layer records
// few enough of them that finer stage masks would not pay.
void gpu_vk_image_barrier(VkImageMemoryBarrier2 *b, VkImage image, VkImageLayout from, VkImageLayout to,
                          VkImageAspectFlags aspect) {
    *b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // This only fills the struct; the caller records it. Waiting on all commands and making all
    // earlier writes visible fits any pair of uses. The source mask names writes alone because
    // earlier reads leave nothing to make visible.
    b->srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->oldLayout = from;
    b->newLayout = to;
    // No queue family ownership is transferred, so this barrier alone does not hand an image from
    // a separate copy family to the graphics family.
    b->srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->image = image;
    // Covers all mips and layers, so the whole image must be in layout `from`, unless `from` is
    // UNDEFINED, which lets the old contents be discarded.
    b->subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
}

// ---- creation ----

static void vk__make_lists(GpuDevice *d, const GpuInitDesc *desc) {
    d->pending_max = desc->max_pending_uploads ? desc->max_pending_uploads : 512;
    // The arena is sized for pending_max entries, 512 by default, while the array starts with room
    // for 8. Growth can therefore go on inside the arena.
    d->pending_arena = ARENA_CREATE(align_up((u64)d->pending_max * sizeof(VkPendingUpload), 4096) + 4096, JX_KIB(4));
    arena_set_name(d->pending_arena, "gpu: pending_uploads");
    d->pending_capacity = 8;
    d->pending = (VkPendingUpload *)arena_alloc(d->pending_arena, sizeof(VkPendingUpload) * 8, 16, 1);
    d->open_capacity = 16;
    d->open_positions = alloc_array<u64>(d->heap, 16);
    u32 staging = desc->max_frame_staging ? desc->max_frame_staging : 512;
    for (u32 i = 0; i < VK_FRAME_SLOTS; i++) {
        VkDeferredList *l = &d->deferred[i];
        // Room for 64 times the starting capacity: with the default 512 entries that is 32768 per
        // frame slot.
        l->arena = ARENA_CREATE(64ull * staging * sizeof(VkDeferredEntry), JX_KIB(16));
        arena_set_name(l->arena, "gpu: frame_staging");
        l->capacity = staging;
        l->entries = (VkDeferredEntry *)arena_alloc(l->arena, sizeof(VkDeferredEntry) * staging, 16, 1);
    }
}

// Called only once the device is complete, which is why vk__free_failed_device has no cleanup for
// these arenas.
static void vk__make_handle_arrays(GpuDevice *d, const GpuInitDesc *desc) {
    u32 max_textures = desc->max_textures ? desc->max_textures : 512;
    // Sixteen landed uploads per texture, so 512 textures give 8192 entries. At 8 bytes a handle,
    // doubled, the arena below gets 131072 bytes plus one 4096-byte page, while the array itself
    // starts at 64 entries.
    d->landed_max = 16 * max_textures;
    d->landed_arena = ARENA_CREATE(align_up((u64)d->landed_max * 8 * 2, 4096) + 4096, JX_KIB(4));
    arena_set_name(d->landed_arena, "gpu: uploads_landed");
    d->landed_capacity = 64;
    d->landed = (GpuTexture *)arena_alloc(d->landed_arena, 8 * 64, 16, 1);
    u64 reserve = handle_array_bytes(max_textures, sizeof(VkTextureRecord)) * 2 + JX_KIB(64);
    d->texture_arena = ARENA_CREATE(reserve, JX_KIB(4));
    arena_set_name(d->texture_arena, "gpu: textures");
    Allocator a = allocator_arena(d->texture_arena);
    handle_array_init(&d->textures, sizeof(VkTextureRecord), 8, max_textures, &a);
    d->view_pool.capacity = VK_TEXTURE_VIEW_SLOTS;
    d->view_pool.free_slots = alloc_array<u32>(d->heap, VK_TEXTURE_VIEW_SLOTS);
}

// Makes both timeline fences, a command allocator per frame slot, the semaphores for acquiring
// window images and the timer queries. Missing fences or allocators fail the device; a missing
// query pool is only logged. On false the caller frees whatever was made.
static b32 vk__make_frame_objects(GpuDevice *d) {
    d->frame_fence = vk__timeline("CreateFence failed");
    d->copy_fence = vk__timeline("CreateFence (copy) failed");
    if (!d->frame_fence || !d->copy_fence) return 0;
    for (u32 i = 0; i < VK_FRAME_SLOTS; i++) {
        if (!vk__make_cmd_alloc(d->queue_family, &d->direct[i])) {
            gpu_vk_log_failure("CreateCommandAllocator failed", VK_ERROR_INITIALIZATION_FAILED);
            return 0;
        }
        VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        // A headless device has no swapchain images to acquire, so its slots keep null semaphores.
        if (!d->headless) vkCreateSemaphore(d->device, &si, nullptr, &d->acquired_sem[i]);
    }
    if (d->tick_ns > 0) {
        VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        // Two timestamps per frame slot, enough for a start and an end. Queries must be reset
        // before their first use, hence the reset of the whole pool below.
        qi.queryCount = 2 * VK_FRAME_SLOTS;
        VkResult r = vkCreateQueryPool(d->device, &qi, nullptr, &d->timer_pool);
        if (r != VK_SUCCESS) gpu_vk_log_failure("CreateQueryHeap (frame timer) failed", r);
        else vkResetQueryPool(d->device, d->timer_pool, 0, 2 * VK_FRAME_SLOTS);
        // tick_ns is the length of a tick, so the rate is its inverse: 40 ns per tick is logged as
        // 25000000 ticks per second.
        LOG_INFO("gpu", "Vulkan: timestamp queries initialised (% ticks per second)", (u64)(1e9 / d->tick_ns));
    }
    return 1;
}

static void vk__make_upload_ring(GpuDevice *d, u64 size) {
    // The ring is only ever a source of transfers. If it cannot be made, the failure is logged,
    // ring_cursor.size stays 0 and device creation goes on.
    if (!gpu_vk_make_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &d->ring)) {
        gpu_vk_log_failure("CreateCommittedResource upload ring", VK_ERROR_OUT_OF_DEVICE_MEMORY);
        return;
    }
    // The cursor wraps at the size asked for, while the memory tracker is given the possibly
    // larger allocated size.
    d->ring_cursor.size = size;
    gpu_memory_tracker_add((const void *)d->ring.buffer, "upload_ring", GPU_MEMORY_OTHER, d->ring.size, nullptr, 0);
}

// ---- opening: instance, adapter, device ----

// Instance, adapter and its facts, queue families (presenting is checked
// once a window's surface exists) and the device; false and logged when one
// cannot be made.
static b32 vk__open_device(GpuDevice *d, const char *const *extensions, u32 extension_count) {
    // Every step relies on the one before it. On failure the handles made so far stay in d, and
    // the caller destroys them through vk__destroy_opened.
    if (!vk__create_instance(d, extensions, extension_count)) return 0;
    d->physical = vk__pick_adapter(d->instance);
    if (!d->physical) {
        vk__open_error(d, "Vulkan: no Vulkan 1.3 adapter");
        return 0;
    }
    vk__fill_info(d);
    if (!vk__pick_queues(d)) {
        vk__open_error(d, "Vulkan: no graphics queue");
        return 0;
    }
    return vk__create_device(d);
}

// The threads that appeared since `before` was taken are the driver's: the
// program's own threads (lanes, workers, the putter) start after the device
// is made.
static void vk__keep_new_threads(GpuDevice *d, const u32 *before, u32 before_count) {
    // Set difference by thread id: with 10 and 11 before and 10, 11, 12 now, thread 12 is added.
    // Results are appended, so a second call for a remade device keeps the earlier entries, and
    // the list stops at VK_DEVICE_THREADS_MAX.
    u32 now[VK_DEVICE_THREADS_MAX];
    u32 now_count = os_process_thread_ids(now, VK_DEVICE_THREADS_MAX);
    for (u32 i = 0; i < now_count && d->device_thread_count < VK_DEVICE_THREADS_MAX; i++) {
        b32 old = 0;
        for (u32 k = 0; k < before_count && !old; k++) old = before[k] == now[i];
        if (!old) d->device_threads[d->device_thread_count++] = now[i];
    }
}

// vk__open_device, noting the threads the driver started meanwhile.
static b32 vk__open_device_noting_threads(GpuDevice *d, const char *const *extensions, u32 extension_count) {
    u32 before[VK_DEVICE_THREADS_MAX];
    // When this runs on the early-open helper thread, that thread is already in the snapshot and
    // so is not mistaken for one of the driver's.
    u32 before_count = os_process_thread_ids(before, VK_DEVICE_THREADS_MAX);
    b32 opened = vk__open_device(d, extensions, extension_count);
    vk__keep_new_threads(d, before, before_count);
    return opened;
}

// The window's surface. Nearly every adapter presents from its first
// graphics family; where that one cannot, the families are picked again
// with the surface and the device is made again.
static b32 vk__attach_window(GpuDevice *d, SDL_Window *window) {
    // The surface belongs to d->instance, so the instance must already have the window's surface
    // extensions enabled.
    if (!os_sdl()->SDL_Vulkan_CreateSurface(window, d->instance, &d->surface)) {
        LOG_ERROR("gpu", "Vulkan: SDL_Vulkan_CreateSurface failed: %", os_sdl()->SDL_GetError());
        return 0;
    }
    VkBool32 present = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, d->queue_family, d->surface, &present);
    if (present) return 1;
    // Only the logical device is replaced; instance, adapter and surface stay. This is possible
    // because fences, pools and buffers are made after the window is attached, so nothing depends
    // on the old device yet.
    vkDestroyDevice(d->device, nullptr);
    // Cleared at once, so that if no family can present, the cleanup does not destroy the same
    // device again.
    d->device = VK_NULL_HANDLE;
    if (!vk__pick_queues(d)) {
        LOG_ERROR("gpu", "Vulkan: no graphics queue that can present to the window");
        return 0;
    }
    u32 before[VK_DEVICE_THREADS_MAX];
    u32 before_count = os_process_thread_ids(before, VK_DEVICE_THREADS_MAX);
    b32 made = vk__create_device(d);
    vk__keep_new_threads(d, before, before_count);
    return made;
}

// What vk__open_device and vk__attach_window made.
static void vk__destroy_opened(GpuDevice *d) {
    // Children go before their parent: device, surface and messenger first, the instance last.
    // Null handles are skipped, so it works after a failure at any step, and clearing the handles
    // makes a repeated call harmless.
    if (d->device) vkDestroyDevice(d->device, nullptr);
    if (d->surface) vkDestroySurfaceKHR(d->instance, d->surface, nullptr);
    if (d->messenger) {
        auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance,
                                                                                  "vkDestroyDebugUtilsMessengerEXT");
        if (destroy) destroy(d->instance, d->messenger, nullptr);
    }
    if (d->instance) vkDestroyInstance(d->instance, nullptr);
    d->device = VK_NULL_HANDLE;
    d->surface = VK_NULL_HANDLE;
    d->messenger = VK_NULL_HANDLE;
    d->instance = VK_NULL_HANDLE;
}

// ---- a window's device opened while the window is made ----

// Every window-system surface the loader offers is enabled, as the window
// that comes later may need any of them; the window's own list is checked
// against these when it takes the device.
static const char *const VK_SURFACE_EXTENSIONS[] = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                                                    "VK_KHR_wayland_surface"};

// Shared between the helper thread and its starter without a lock: the helper writes while it
// runs, and the starter reads the results only after thread_join. The extension list stays after
// the join, as vk__take_early_device compares the window's needs against it.
static struct {
    OsThread *thread;
    GpuDevice *device; // null once taken, or when it could not be made
    const char *extensions[JX_COUNT(VK_SURFACE_EXTENSIONS)];
    u32 extension_count;
} g_vk_early;

static void vk__offered_surface_extensions() {
    u32 n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    ScratchArena scratch;
    VkExtensionProperties *props = alloc_array<VkExtensionProperties>(scratch.alloc(), max_u32(n, 1));
    vkEnumerateInstanceExtensionProperties(nullptr, &n, props);
    g_vk_early.extension_count = 0;
    // Stores the pointer from the constant table, not the one in props, because props is gone when
    // the scratch arena ends.
    for (const char *want : VK_SURFACE_EXTENSIONS)
        for (u32 i = 0; i < n; i++)
            if (strcmp(props[i].extensionName, want) == 0) g_vk_early.extensions[g_vk_early.extension_count++] = want;
}

// Body of the helper thread. The thread context is set up first because the extension queries take
// scratch memory from it. A failed attempt frees everything and leaves g_vk_early.device null,
// which sends gpu_device_init down the ordinary path.
static void vk__open_early(void *) {
    ThreadContext ctx;
    tctx_helper_begin(&ctx, JX_MIB(4));
    // Zeroed memory matters: the open and destroy code reads null handles as not made.
    GpuDevice *d = (GpuDevice *)calloc(1, sizeof(GpuDevice));
    if (d) {
        d->quiet_open = 1;
        vk__offered_surface_extensions();
        if (vk__open_device_noting_threads(d, g_vk_early.extensions, g_vk_early.extension_count)) {
            g_vk_early.device = d;
        } else {
            vk__destroy_opened(d);
            free(d);
        }
    }
    tctx_helper_end(&ctx);
}

// Starts the open in the background, so it must come before gpu_device_init and at most once until
// the result is collected. Either gpu_device_init with a window or gpu_device_drop_early collects
// it. If the thread cannot start, nothing is collected and the device is opened later in place.
void gpu_device_open_early() {
    JX_ASSERT(!g_gpu && !g_vk_early.thread);
    g_vk_early.thread = thread_start(vk__open_early, nullptr);
    if (g_vk_early.thread) thread_set_name(g_vk_early.thread, "gpu-open");
}

// Blocks until the helper is done and hands ownership of its device to the caller. Thread and
// device are cleared, so a further call returns null.
static GpuDevice *vk__join_early() {
    if (!g_vk_early.thread) return nullptr;
    thread_join(g_vk_early.thread);
    g_vk_early.thread = nullptr;
    GpuDevice *d = g_vk_early.device;
    g_vk_early.device = nullptr;
    return d;
}

// For a program that opened early and then needs no window device. It waits for the helper to
// finish, as an open in progress cannot be cancelled.
void gpu_device_drop_early() {
    GpuDevice *d = vk__join_early();
    if (!d) return;
    vk__destroy_opened(d);
    free(d);
}

// The device opened early when it can serve `window`; null (and nothing
// left of it) when none was opened or the window needs an extension it lacks.
static GpuDevice *vk__take_early_device(SDL_Window *window) {
    GpuDevice *d = vk__join_early();
    if (!d) return nullptr;
    const char *needed[VK_INSTANCE_EXTENSIONS_MAX];
    u32 count = 0;
    b32 served = vk__window_extensions(window, needed, &count);
    // Each extension the window needs must be among those enabled, and the loop ends at the first
    // that is not. If the instance has VK_KHR_surface and VK_KHR_xcb_surface and the window also
    // asks for VK_KHR_wayland_surface, the device is refused. A failed SDL query refuses it too.
    for (u32 i = 0; served && i < count; i++) {
        b32 enabled = 0;
        for (u32 k = 0; k < g_vk_early.extension_count; k++) enabled |= strcmp(needed[i], g_vk_early.extensions[k]) == 0;
        served = enabled;
    }
    // From here on the device is the window's own, so failures while attaching it must be logged.
    d->quiet_open = 0;
    if (served) return d;
    LOG_INFO("gpu", "Vulkan: the window needs other instance extensions; the device is made again");
    vk__destroy_opened(d);
    free(d);
    return nullptr;
}

// Everything a creation that failed before the device was complete made.
static void vk__free_failed_device(GpuDevice *d, TlsfHeap *heap) {
    // Objects made from the device go before the device itself, and destroying a command pool
    // frees its command buffer too. Without a device none of them can exist, so the block is
    // skipped.
    if (d->device) {
        for (u32 i = 0; i < VK_FRAME_SLOTS; i++) {
            if (d->direct[i].pool) vkDestroyCommandPool(d->device, d->direct[i].pool, nullptr);
            if (d->acquired_sem[i]) vkDestroySemaphore(d->device, d->acquired_sem[i], nullptr);
        }
        if (d->frame_fence) vkDestroySemaphore(d->device, d->frame_fence, nullptr);
        if (d->copy_fence) vkDestroySemaphore(d->device, d->copy_fence, nullptr);
        if (d->timer_pool) vkDestroyQueryPool(d->device, d->timer_pool, nullptr);
    }
    vk__destroy_opened(d);
    arena_destroy(d->pending_arena);
    for (u32 i = 0; i < VK_FRAME_SLOTS; i++) arena_destroy(d->deferred[i].arena);
    // The heap is passed in separately because d->heap is only the allocator interface to it.
    // open_positions lives in this heap and goes with it.
    tlsf_destroy(heap);
    // Lets a later gpu_device_init pass its assertion, and keeps other code from reaching the
    // freed device.
    g_gpu = nullptr;
    free(d);
}

// A CPU device puts the frame's changed rectangles into the window itself:
// its driver's present would copy and send the whole window every frame.
// JX_PRESENT=swapchain keeps the swapchain (tests, comparisons).
static void vk__choose_presentation(GpuDevice *d, void *window) {
    const char *choice = getenv("JX_PRESENT");
    // The override is tested first and leaves window_image null. The same happens for a hardware
    // adapter, or when the window image cannot be opened, and the putter is then not started.
    if (choice && strcmp(choice, "swapchain") == 0) return;
    if (d->info.adapter_kind != GPU_ADAPTER_SOFTWARE) return;
    d->window_image = os_window_image_open(window);
    if (!d->window_image) return;
    LOG_INFO("gpu", "vulkan: a CPU device: frames are put into the window, not presented");
    gpu_vk_putter_start(d);
}

// Builds the one device and publishes it in g_gpu; returns null when memory, the Vulkan device,
// the window's surface or the frame objects cannot be had. The order matters: lists before
// opening, the surface before the frame objects, and sub-systems that use the device last.
GpuDevice *gpu_device_init(const GpuInitDesc *desc) {
    JX_ASSERT(!g_gpu);
    // Only a window can claim the early device. A headless init leaves it alone, to be collected
    // by gpu_device_drop_early.
    GpuDevice *d = desc->window ? vk__take_early_device((SDL_Window *)desc->window) : nullptr;
    b32 made_early = d != nullptr;
    if (!d) d = (GpuDevice *)calloc(1, sizeof(GpuDevice));
    if (!d) return nullptr;
    // Set this early because vk__timeline, vk__make_cmd_alloc and the buffer helpers take their
    // device from g_gpu.
    g_gpu = d;
    d->anisotropy = gpu_vk_anisotropy(desc->max_anisotropy);
    d->latency = gpu_vk_frame_latency(desc->frame_latency);
    TlsfHeap *heap = TLSF_CREATE(JX_MIB(8), JX_KIB(256));
    tlsf_set_label(heap, "gpu: device heap");
    allocator_from_tlsf(&d->heap, heap);
    vk__make_lists(d, desc);
    // Must be known before the device is opened, since vk__create_device chooses its extensions by
    // it.
    d->headless = desc->window == nullptr;
    d->width = desc->width;
    d->height = desc->height;
    d->vsync = desc->vsync;
    d->present_interval = 1;
    d->frame_counter = 1;
    d->wait_deadline_ms = vk__wait_deadline_from_env();
    d->wait_rules.deadline_ms = d->wait_deadline_ms;
    // A CPU device gets the longer of the two deadlines, so a raised environment value applies to
    // it too.
    d->wait_rules.cpu_deadline_ms = max_u64(d->wait_deadline_ms, VK_CPU_WAIT_DEADLINE_MS);
    d->wait_rules.slow_frame_ms = VK_SLOW_FRAME_MS;
    // Seven bytes: the six letters and the terminating zero.
    memcpy(d->info.backend, "vulkan", 7);

    const char *extensions[VK_INSTANCE_EXTENSIONS_MAX];
    u32 extension_count = 0;
    // A device made early skips the extension query and the open, as both are already done. Each
    // later step runs only while ok holds, so the first failure leads straight to the cleanup.
    b32 ok = made_early || (vk__window_extensions(desc->window, extensions, &extension_count) &&
                            vk__open_device_noting_threads(d, extensions, extension_count));
    ok = ok && (d->headless || vk__attach_window(d, (SDL_Window *)desc->window));
    ok = ok && vk__make_frame_objects(d);
    if (!ok) {
        // A device that cannot be made is no device: the host refuses to run windowed.
        vk__free_failed_device(d, heap);
        return nullptr;
    }
    // Known only now, because adapter_kind is filled in while the device is opened.
    d->wait_rules.cpu_device = d->info.adapter_kind == GPU_ADAPTER_SOFTWARE;
    if (d->wait_rules.cpu_device) {
        LOG_INFO("gpu", "vulkan: a CPU device: its waits count the fence and the % threads its driver started",
                 d->device_thread_count);
        // Registers the driver's threads with the lane watchdog; gpu_device_shutdown removes the
        // same ids.
        for (u32 i = 0; i < d->device_thread_count; i++) lane_watchdog_device_thread_add(d->device_threads[i]);
    }
    LOG_INFO("gpu", "vulkan: copy queue %, block-compressed textures: %",
             d->copy_family == d->queue_family ? "shared with graphics" : "dedicated", d->bc_supported ? "yes" : "no");
    if (!d->headless) vk__choose_presentation(d, desc->window);
    // A window with zero width or height gets no swapchain here.
    if (!d->headless && d->width && d->height) gpu_vk_create_swapchain(d->width, d->height);
    vk__make_handle_arrays(d, desc);
    vk__make_upload_ring(d, desc->upload_ring_size ? desc->upload_ring_size : JX_MIB(64));
    // This context submits to the graphics queue, not to the copy queue, and so uses the graphics
    // family.
    vk_upload_context_init(&d->upload_context, d->device, d->queue, d->queue_family);
    // The push descriptor call comes from an extension that vk__create_device enables for every
    // device, so its address is fetched from the device.
    d->push_descriptors = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(d->device, "vkCmdPushDescriptorSetKHR");
    gpu_vk_buffers_init(desc);
    gpu_vk_targets_init(desc);
    gpu_vk_pipelines_init(desc);
    gpu_pipeline_cache_load();
    return d;
}

// Brings work to a stop in order: shader compiling ends and its finished jobs are collected, the
// putter stops, the pending copy batch is submitted, and only then does the wait for idle cover
// everything. Without a device it does nothing. g_gpu stays set afterwards.
void gpu_device_shutdown() {
    GpuDevice *d = g_gpu;
    if (!d) return;
    shader_compile_stop(&d->compile_queue);
    gpu_vk_poll_compile_jobs();
    gpu_vk_putter_stop(d);
    // The driver runs submitted work on a thread of its own, compiling
    // shader variants there too.
    gpu_vk_flush_copy_batch();
    vkDeviceWaitIdle(d->device);
    // Only a CPU device registered its driver threads, so only then are they removed.
    if (d->wait_rules.cpu_device)
        for (u32 i = 0; i < d->device_thread_count; i++) lane_watchdog_device_thread_remove(d->device_threads[i]);
}

// Already true while gpu_device_init is still at work, since g_gpu is set near its start; a failed
// creation turns it back to false.
b32 gpu_is_initialized() { return g_gpu != nullptr; }

GpuDeviceInfo *gpu_device_info(GpuDeviceInfo *out) {
    // Copies the facts into the caller's struct, or zeroes it when there is no device, so `out` is
    // filled either way and must not be null.
    if (g_gpu) *out = g_gpu->info;
    else *out = {};
    return out;
}
