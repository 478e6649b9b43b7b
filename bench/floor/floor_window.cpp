// The floor of this platform: the least a windowed SDL2 + Vulkan program
// does before its first picture. It opens a window of the hub's default size
// (1180x772 logical pixels, high-DPI), makes a device and a swapchain,
// presents one cleared frame and exits; with --idle it then waits for window
// events (presenting again when exposed) until the window is closed.
// JX_SHOWN_LOG names a file that gets "first_frame <unix ms>" once the frame
// is presented, as the hub writes it.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <vulkan/vulkan.h>

#include <vector>

// Brings up a window, an instance with its surface, a device and a swapchain in that order, each
// step reading handles the earlier ones stored in one shared Floor. A single command buffer, two
// semaphores and one fence serve every frame, so a frame's commands must finish before the next is
// recorded. The main function shows one frame, logs the moment if asked, and then either exits or
// repaints on expose events until the window closes. A step that fails prints its name and returns
// false, which stops the chain.
struct Floor {
    SDL_Window *window = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> images;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE, drawn = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
};

// Returns false so that a step can report and leave in one statement. The text in brackets is
// SDL's last error, which Vulkan calls do not set.
static bool fail(const char *what) {
    fprintf(stderr, "floor_window: %s failed (%s)\n", what, SDL_GetError());
    return false;
}

// Needs the window first, because SDL names the instance extensions for that window's system. The
// surface is made here too, since choosing a device depends on it.
static bool make_instance(Floor &f) {
    unsigned count = 0;
    // The first call only counts; the second fills an array of that size.
    if (!SDL_Vulkan_GetInstanceExtensions(f.window, &count, nullptr)) return fail("instance extensions");
    std::vector<const char *> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(f.window, &count, extensions.data());
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "floor_window";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = count;
    info.ppEnabledExtensionNames = extensions.data();
    if (vkCreateInstance(&info, nullptr, &f.instance) != VK_SUCCESS) return fail("vkCreateInstance");
    if (!SDL_Vulkan_CreateSurface(f.window, f.instance, &f.surface)) return fail("surface");
    return true;
}

// The first device with a queue that draws and presents to the window.
static bool pick_device(Floor &f) {
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(f.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> gpus(count);
    vkEnumeratePhysicalDevices(f.instance, &count, gpus.data());
    for (VkPhysicalDevice gpu : gpus) {
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, props.data());
        for (uint32_t i = 0; i < families; i++) {
            VkBool32 present = VK_FALSE;
            // Presentation support belongs to a queue family and surface together, so it is asked
            // for each family. If family 0 draws but cannot present and family 1 does both, family
            // 1 is taken. Needing both in one family lets a single queue do all the work.
            vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, f.surface, &present);
            if ((props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) {
                f.gpu = gpu;
                f.queue_family = i;
                return true;
            }
        }
    }
    return fail("a device that presents");
}

// Makes the device with one queue, then the objects that every frame reuses. The queue family must
// already be chosen, as both the queue and the command pool are tied to it.
static bool make_device(Floor &f) {
    float priority = 1;
    VkDeviceQueueCreateInfo queue = {};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = f.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char *swapchain = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &swapchain;
    if (vkCreateDevice(f.gpu, &info, nullptr, &f.device) != VK_SUCCESS) return fail("vkCreateDevice");
    vkGetDeviceQueue(f.device, f.queue_family, 0, &f.queue);
    VkCommandPoolCreateInfo pool = {};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag the command buffer could not be reset on its own, which present_cleared
    // does at each frame.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = f.queue_family;
    vkCreateCommandPool(f.device, &pool, nullptr, &f.pool);
    VkCommandBufferAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = f.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(f.device, &alloc, &f.commands);
    VkSemaphoreCreateInfo sem = {};
    sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    vkCreateSemaphore(f.device, &sem, nullptr, &f.acquired);
    vkCreateSemaphore(f.device, &sem, nullptr, &f.drawn);
    VkFenceCreateInfo fence = {};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // The fence starts unsignalled, as a submit requires; present_cleared puts it back in that
    // state after each wait.
    vkCreateFence(f.device, &fence, nullptr, &f.done);
    return true;
}

// Three images, FIFO, the surface's first format: what the hub asks for.
static bool make_swapchain(Floor &f) {
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(f.gpu, f.surface, &caps);
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(f.gpu, f.surface, &count, nullptr);
    if (count == 0) return fail("surface formats");
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(f.gpu, f.surface, &count, formats.data());
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(f.window, &w, &h);
    VkSwapchainCreateInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = f.surface;
    // Three images unless the surface needs more, then cut to its maximum, where 0 means no limit.
    // A minimum of 2 with no limit gives 3, a minimum of 4 with a maximum of 8 gives 4, and a
    // maximum of 2 gives 2.
    info.minImageCount = caps.minImageCount > 3 ? caps.minImageCount : 3;
    if (caps.maxImageCount && info.minImageCount > caps.maxImageCount) info.minImageCount = caps.maxImageCount;
    info.imageFormat = formats[0].format;
    info.imageColorSpace = formats[0].colorSpace;
    // A width of 0xFFFFFFFF means the surface takes its size from the swapchain. The drawable size
    // is then used, which is in pixels: at a scale of 2, a 1180x772 window gives 2360x1544.
    info.imageExtent = caps.currentExtent.width != 0xFFFFFFFFu ? caps.currentExtent : VkExtent2D{(uint32_t)w, (uint32_t)h};
    info.imageArrayLayers = 1;
    // The transfer usage is what allows vkCmdClearColorImage on these images.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one mode that every Vulkan surface supporting presentation must offer, so no
    // query is needed.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    if (vkCreateSwapchainKHR(f.device, &info, nullptr, &f.swapchain) != VK_SUCCESS) return fail("vkCreateSwapchainKHR");
    // The driver may create more images than the minimum asked for, so the count is read again
    // before the handles.
    vkGetSwapchainImagesKHR(f.device, f.swapchain, &count, nullptr);
    f.images.resize(count);
    vkGetSwapchainImagesKHR(f.device, f.swapchain, &count, f.images.data());
    return true;
}

// Covers the two layout changes of a frame: undefined to transfer destination before the clear,
// and transfer destination to presentable after it. The access masks follow from the layouts, so
// another pair of layouts would need its own masks and stages.
static void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // An undefined image has no earlier write to wait for. On the way to presentation the
    // destination mask is 0, because the semaphore handed to the present makes the clear visible
    // there.
    b.srcAccessMask = from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = to == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR ? 0 : VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &b);
}

// One frame cleared to the hub's window colour and presented; waits for it
// so the next one can reuse the command buffer.
static bool present_cleared(Floor &f) {
    uint32_t index = 0;
    // Only negative results are errors. VK_SUBOPTIMAL_KHR is positive and still delivers an image,
    // so the frame goes on.
    if (vkAcquireNextImageKHR(f.device, f.swapchain, UINT64_MAX, f.acquired, VK_NULL_HANDLE, &index) < 0)
        return fail("vkAcquireNextImageKHR");
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(f.commands, 0);
    vkBeginCommandBuffer(f.commands, &begin);
    VkImage image = f.images[index];
    // Starting from the undefined layout discards the old picture, which is fine because the clear
    // covers the whole image.
    image_barrier(f.commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue colour = {{0.0033465f, 0.0033465f, 0.0047770f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(f.commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    image_barrier(f.commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    vkEndCommandBuffer(f.commands);
    // The wait on the acquire semaphore is at the transfer stage, the same stage the first barrier
    // starts from. This keeps the layout change from running before the image has been handed
    // over.
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &f.acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &f.commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &f.drawn;
    if (vkQueueSubmit(f.queue, 1, &submit, f.done) != VK_SUCCESS) return fail("vkQueueSubmit");
    VkPresentInfoKHR present = {};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &f.drawn;
    present.swapchainCount = 1;
    present.pSwapchains = &f.swapchain;
    present.pImageIndices = &index;
    if (vkQueuePresentKHR(f.queue, &present) < 0) return fail("vkQueuePresentKHR");
    // The fence belongs to the submit, so this waits for the clear to finish, not for the picture
    // to reach the screen. The reset must follow the wait, or the next submit would get a
    // signalled fence.
    vkWaitForFences(f.device, 1, &f.done, VK_TRUE, UINT64_MAX);
    vkResetFences(f.device, 1, &f.done);
    return true;
}

// Does nothing when the variable is unset or empty or the file cannot be opened, so logging never
// stops the run. Lines are appended, keeping those of earlier runs.
static void write_shown(const char *what) {
    const char *path = getenv("JX_SHOWN_LOG");
    if (!path || !*path) return;
    FILE *log = fopen(path, "a");
    if (!log) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are widened before the multiplication and nanoseconds are cut to whole milliseconds:
    // 12 s and 345678901 ns give 12345.
    fprintf(log, "%s %lld\n", what, (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    fclose(log);
}

// Sleeps in SDL_WaitEvent, so no frames are drawn between events. A failed wait or a failed
// repaint ends the loop just as closing the window does.
static void idle_until_closed(Floor &f) {
    SDL_Event e;
    while (SDL_WaitEvent(&e)) {
        if (e.type == SDL_QUIT) return;
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED && !present_cleared(f)) return;
    }
}

int main(int argc, char **argv) {
    bool idle = argc > 1 && strcmp(argv[1], "--idle") == 0;
    // The comma operator prints the message, drops the false and returns 1 as the exit status.
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL_Init"), 1;
    Floor f;
    f.window = SDL_CreateWindow("Floor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1180, 772,
                                SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE);
    if (!f.window) return fail("SDL_CreateWindow"), 1;
    // The order matters, and the first failure skips the rest.
    if (!make_instance(f) || !pick_device(f) || !make_device(f) || !make_swapchain(f) || !present_cleared(f)) return 1;
    write_shown("first_frame");
    if (idle) idle_until_closed(f);
    // Lets the queue's remaining work end before SDL_Quit takes the window away.
    vkDeviceWaitIdle(f.device);
    SDL_Quit();
    return 0;
}
