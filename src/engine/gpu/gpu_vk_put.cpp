// Putting frames into the window on a thread of its own: a CPU device's
// frame takes as long on the GPU as the main thread takes to make it, so
// the main thread hands each frame's read-back rectangles over and goes on.
// The putter waits for the frame's fence, copies the rectangles into the
// window image, puts them back to back and waits for the server once, so a
// frame's rectangles show together and the shared memory is never written
// while the server may still read it. The main thread touches the window
// image only once the putter is idle (resize, the base colour, shutdown).
#include <poll.h>
#include <unistd.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// How long one wait on the fence lasts before the putter looks whether it
// is told to stop (a lost device never signals).
constexpr u64 VK_PUT_POLL_NS = 50ull * 1000 * 1000;
// One sleep of a wait for the putter, in microseconds.
constexpr u64 VK_PUT_WAIT_SLICE_US = 100 * 1000;

static bool vk__put_told_to_stop(VkPutter *p) {
    os_mutex_lock(p->mutex);
    bool stop = p->stop || p->abandon;
    os_mutex_unlock(p->mutex);
    return stop;
}

static bool vk__put_wait_frame_looking(GpuDevice *d, VkPutter *p, u64 value) {
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &d->frame_fence;
    wi.pValues = &value;
    for (;;) {
        VkResult r = vkWaitSemaphores(d->device, &wi, VK_PUT_POLL_NS);
        if (r == VK_SUCCESS) return true;
        if (r != VK_TIMEOUT) return false; // the main thread's own wait reports the loss
        if (vk__put_told_to_stop(p)) return false;
    }
}

// Waits for the frame; false when told to stop first. Meanwhile the putter
// is the device's waiter, not its worker: its looks at the fence are no
// sign that the device draws.
static bool vk__put_wait_frame(GpuDevice *d, VkPutter *p, u64 value) {
    lane_watchdog_device_wait(true);
    bool done = vk__put_wait_frame_looking(d, p, value);
    lane_watchdog_device_wait(false);
    return done;
}

static void vk__put_cpu_painted(GpuDevice *d, const VkPutJob *job, u8 *pixels, u32 pitch) {
    VkRect2D r = job->rects[0];
    u64 row_bytes = (u64)r.extent.width * 4;
    const u8 *source = (const u8 *)job->cpu_pixels;
    for (u32 y = 0; y < r.extent.height; y++)
        memcpy(pixels + (u64)(r.offset.y + y) * pitch + (u64)r.offset.x * 4, source + y * row_bytes, row_bytes);
    os_window_image_put(d->window_image, (u32)r.offset.x, (u32)r.offset.y, r.extent.width, r.extent.height);
    os_window_image_finish(d->window_image);
}

static void vk__put_job(GpuDevice *d, const VkPutJob *job) {
    u32 pitch = 0;
    u8 *pixels = os_window_image_pixels(d->window_image, &pitch);
    if (pixels && job->cpu_painted && pitch == job->pitch) return vk__put_cpu_painted(d, job, pixels, pitch);
    const u8 *source = d->readback[job->readback].mapped;
    if (!pixels || !source || pitch != job->pitch) return;
    for (u32 i = 0; i < job->rect_count; i++) {
        VkRect2D r = job->rects[i];
        u64 row_bytes = (u64)r.extent.width * 4;
        for (u32 y = (u32)r.offset.y; y < (u32)r.offset.y + r.extent.height; y++) {
            u64 at = (u64)y * pitch + (u64)r.offset.x * 4;
            memcpy(pixels + at, source + at, row_bytes);
        }
        os_window_image_put(d->window_image, (u32)r.offset.x, (u32)r.offset.y, r.extent.width, r.extent.height);
    }
    os_window_image_finish(d->window_image);
}

// The tests hold the putter once the window has shown a few frames, as a
// putter stopped from outside would be: JX_TEST_HANG=put at its next put,
// "put:idle" at the first put after a second without one (the put of a
// window that was asked to come forward while the hub was at rest);
// "put:spin" makes it spin at its next put instead, and "put:poll" loop in
// poll() with a 100-ms timeout on nothing, both for good.
static constexpr u64 VK_PUT_TEST_HOLD_AFTER = 3;
enum : u32 {
    VK_PUT_TEST_HOLD_NONE,
    VK_PUT_TEST_HOLD_NOW,
    VK_PUT_TEST_HOLD_AFTER_IDLE,
    VK_PUT_TEST_SPIN,
    VK_PUT_TEST_POLL
};
static constexpr u64 VK_PUT_TEST_IDLE_US = 1000000;

static void vk__put_hold_for_test(u32 how) {
    if (how == VK_PUT_TEST_SPIN) {
        LOG_INFO("gpu", "test hook: the put thread spins for good");
        volatile u64 sink = 0;
        for (;;)
            for (u32 i = 0; i < 100000; i++) sink = sink + i;
    }
    if (how == VK_PUT_TEST_POLL) {
        LOG_INFO("gpu", "test hook: the put thread polls for good");
        for (;;) poll(nullptr, 0, 100);
    }
    LOG_INFO("gpu", "test hook: the put thread holds for good");
    // Held as a deadlock holds it, never waking: one that woke now and then
    // would be told as a thread that woke and slept.
    for (;;) pause();
}

// Waits for a job; under "put:idle", notes a second without one.
static void vk__put_wait_for_job(VkPutter *p) {
    while (!p->count && !p->stop) {
        bool watch_idle = p->test_hold == VK_PUT_TEST_HOLD_AFTER_IDLE && !p->test_idle_seen &&
                          p->puts_done >= VK_PUT_TEST_HOLD_AFTER;
        bool woken = os_condvar_wait(p->wake, p->mutex, watch_idle ? VK_PUT_TEST_IDLE_US : UINT64_MAX);
        if (woken || !watch_idle || p->count) continue;
        p->test_idle_seen = 1;
        LOG_INFO("gpu", "test hook: the put thread is idle; it holds its next put for good");
    }
}

static void vk__putter_main(void *user) {
    GpuDevice *d = (GpuDevice *)user;
    VkPutter *p = &d->putter;
    os_mutex_lock(p->mutex);
    p->thread_id = os_thread_id();
    os_mutex_unlock(p->mutex);
    // A lane that waits on the device may wait on this thread: its lock, its
    // puts on the window system.
    lane_watchdog_device_thread_add(p->thread_id);
    for (;;) {
        os_mutex_lock(p->mutex);
        vk__put_wait_for_job(p);
        if (p->stop && !p->count) {
            os_mutex_unlock(p->mutex);
            lane_watchdog_device_thread_remove(p->thread_id);
            return;
        }
        VkPutJob job = p->jobs[p->head];
        bool at_once = p->test_hold == VK_PUT_TEST_HOLD_NOW || p->test_hold == VK_PUT_TEST_SPIN ||
                       p->test_hold == VK_PUT_TEST_POLL;
        bool hold = (at_once && p->puts_done >= VK_PUT_TEST_HOLD_AFTER) ||
                    (p->test_hold == VK_PUT_TEST_HOLD_AFTER_IDLE && p->test_idle_seen);
        os_mutex_unlock(p->mutex);
        if (hold) vk__put_hold_for_test(p->test_hold);
        bool abandoned = !vk__put_wait_frame(d, p, job.value);
        if (!abandoned) vk__put_job(d, &job);
        if (!abandoned) gpu_vk_note_shown(d, job.frame);
        os_mutex_lock(p->mutex);
        p->head = (p->head + 1) % VK_PUT_QUEUE;
        p->count--;
        p->puts_done++;
        if (job.cpu_painted) p->cpu_jobs--;
        os_condvar_broadcast(p->done);
        os_mutex_unlock(p->mutex);
    }
}

b32 gpu_vk_putter_start(GpuDevice *d) {
    VkPutter *p = &d->putter;
    char hang[16];
    bool hang_set = os_env_get("JX_TEST_HANG", hang, sizeof hang);
    p->test_hold = !hang_set                        ? VK_PUT_TEST_HOLD_NONE
                   : strcmp(hang, "put") == 0      ? VK_PUT_TEST_HOLD_NOW
                   : strcmp(hang, "put:idle") == 0 ? VK_PUT_TEST_HOLD_AFTER_IDLE
                   : strcmp(hang, "put:spin") == 0 ? VK_PUT_TEST_SPIN
                   : strcmp(hang, "put:poll") == 0 ? VK_PUT_TEST_POLL
                                                   : VK_PUT_TEST_HOLD_NONE;
    d->test_draw_whole = hang_set && strcmp(hang, "raster") == 0;
    p->mutex = os_mutex_create();
    p->wake = os_condvar_create();
    p->done = os_condvar_create();
    if (p->mutex && p->wake && p->done) p->thread = os_thread_start(vk__putter_main, d);
    if (p->thread) {
        os_thread_set_name(p->thread, "gpu put");
        return 1;
    }
    LOG_INFO("gpu", "vulkan: no thread to put frames: they are put at the frame end");
    return 0;
}

void gpu_vk_putter_stop(GpuDevice *d) {
    VkPutter *p = &d->putter;
    if (!p->thread) return;
    os_mutex_lock(p->mutex);
    p->stop = 1;
    if (d->lost) p->abandon = 1;
    os_condvar_broadcast(p->wake);
    os_mutex_unlock(p->mutex);
    os_thread_join(p->thread);
    p->thread = nullptr;
}

// Puts `job` now, on the calling thread: without a putter thread.
static void vk__put_here(GpuDevice *d, const VkPutJob *job) {
    gpu_vk_wait_fence(job->value);
    if (d->lost) return;
    vk__put_job(d, job);
    gpu_vk_note_shown(d, job->frame);
}

void gpu_vk_note_shown(GpuDevice *d, u64 frame) {
    VkPutter *p = &d->putter;
    GpuFrameShown shown = {frame, os_now_ns()};
    if (!p->mutex) {
        vk_recent_push(&p->shown, shown);
        return;
    }
    os_mutex_lock(p->mutex);
    vk_recent_push(&p->shown, shown);
    os_mutex_unlock(p->mutex);
}

u32 gpu_take_shown_frames(GpuFrameShown *out, u32 max) {
    GpuDevice *d = g_gpu;
    if (!d) return 0;
    VkPutter *p = &d->putter;
    if (p->mutex) os_mutex_lock(p->mutex);
    u32 n = vk_recent_take(&p->shown, out, max);
    if (p->mutex) os_mutex_unlock(p->mutex);
    return n;
}

u64 gpu_window_put_mark() {
    GpuDevice *d = g_gpu;
    if (!d || !d->putter.mutex) return 0;
    os_mutex_lock(d->putter.mutex);
    u64 mark = d->putter.puts_done + d->putter.count;
    os_mutex_unlock(d->putter.mutex);
    return mark;
}

b32 gpu_window_put_reached(u64 mark) {
    GpuDevice *d = g_gpu;
    if (!d || !d->putter.mutex) return 1;
    os_mutex_lock(d->putter.mutex);
    b32 reached = d->putter.puts_done >= mark;
    os_mutex_unlock(d->putter.mutex);
    return reached;
}

void gpu_vk_put_queue(const VkPutJob *job) {
    GpuDevice *d = g_gpu;
    VkPutter *p = &d->putter;
    if (!p->thread) {
        vk__put_here(d, job);
        return;
    }
    os_mutex_lock(p->mutex);
    // A slot is reused only once its put is done, and a job of pixels
    // painted on the CPU waits for the one before it, so the queue never fills.
    if (job->cpu_painted) {
        while (p->cpu_jobs) os_condvar_wait(p->done, p->mutex, UINT64_MAX);
        p->cpu_jobs++;
    }
    JX_ASSERT(p->count < VK_PUT_QUEUE);
    p->jobs[(p->head + p->count) % VK_PUT_QUEUE] = *job;
    p->count++;
    os_condvar_broadcast(p->wake);
    os_mutex_unlock(p->mutex);
}

void gpu_wait_frame_shown() {
    GpuDevice *d = g_gpu;
    if (!d || !d->window_image || !d->putter.thread) return;
    u64 began = os_now_ns();
    gpu_vk_put_wait(UINT64_MAX);
    d->wait_ns += os_ns_between(os_now_ns(), began);
}

// Waits while a queued put has a fence value at most `value` (every put
// with UINT64_MAX). A lost device's puts are dropped, not waited for.
// A wait in which no put ends, the putter uses no processor and the device
// makes no progress for the watchdog's limit stops the program with the
// watchdog's report.
void gpu_vk_put_wait(u64 value) {
    GpuDevice *d = g_gpu;
    VkPutter *p = &d->putter;
    if (!p->thread) return;
    VkProgressWatch watch;
    LaneStallClock stall;
    b32 watching = 0;
    u64 began = 0, looked = 0, puts_seen = 0;
    os_mutex_lock(p->mutex);
    while (p->count && p->jobs[p->head].value <= value) {
        if (d->lost) p->abandon = 1;
        if (!began) {
            began = looked = os_now_ns();
            lane_stall_clock_start(&stall, p->thread_id);
        }
        os_condvar_wait(p->done, p->mutex, VK_PUT_WAIT_SLICE_US);
        u64 now = os_now_ns();
        // The device is looked at only once the wait has lasted a look (a
        // second, or half the watchdog's limit when that is shorter), and
        // then that often: an ordinary frame's wait, even a loaded
        // machine's slow one, reads nothing.
        if (os_ns_between(now, looked) < lane_watchdog_look_ns()) continue;
        looked = now;
        // The putter waits on the device: while it draws, a wait here is
        // not a stall of the lanes held up by it.
        if (watching) {
            gpu_vk_progress_watch_step(d, &watch);
            lane_stall_clock_look(&stall, p->puts_done != puts_seen, "the put thread");
        } else {
            // The stall clock looks at the device's threads' run queue and
            // state itself: the watch counts the fence and their processor.
            gpu_vk_progress_watch_start(d, &watch, 0);
            watching = 1;
        }
        puts_seen = p->puts_done;
        lane_watchdog_self_timed(true);
    }
    os_mutex_unlock(p->mutex);
    if (watching) lane_watchdog_self_timed(false);
}

// The first readback buffer no queued put reads; a job stays queued until
// its put is done. Without a putter thread nothing is ever queued.
u32 gpu_vk_put_free_readback() {
    GpuDevice *d = g_gpu;
    VkPutter *p = &d->putter;
    if (!p->thread) return 0;
    u32 held = 0;
    os_mutex_lock(p->mutex);
    for (u32 i = 0; i < p->count; i++) {
        const VkPutJob *job = &p->jobs[(p->head + i) % VK_PUT_QUEUE];
        if (!job->cpu_painted) held |= 1u << job->readback;
    }
    os_mutex_unlock(p->mutex);
    u32 index = 0;
    while (index < VK_FRAME_SLOTS && (held >> index) & 1) index++;
    return index;
}

// ---- pixels painted on the CPU ----

b32 gpu_window_takes_cpu_pixels() {
    GpuDevice *d = g_gpu;
    if (!d || d->lost || !d->window_image || !d->window_image_ready || d->recreate || !d->canvas.id) return 0;
    // The window holds the canvas's last frame, so what it shows is known.
    return d->image_versions[0] != 0 && d->image_versions[0] == d->canvas_version &&
           d->image_layouts[0] != VK_IMAGE_LAYOUT_UNDEFINED;
}

u32 gpu_window_cpu_pixel_order() {
    GpuDevice *d = g_gpu;
    return d && d->window_image ? os_window_image_pixel_order(d->window_image) : 0;
}

static b32 vk__inside_window(GpuDevice *d, u32 x, u32 y, u32 width, u32 height) {
    return width && height && (u64)x + width <= d->window_image_width && (u64)y + height <= d->window_image_height;
}

b32 gpu_window_read_pixels(u32 x, u32 y, u32 width, u32 height, u8 *out) {
    GpuDevice *d = g_gpu;
    if (!gpu_window_takes_cpu_pixels() || !vk__inside_window(d, x, y, width, height)) return 0;
    // The putter writes the window image; once it is idle, nothing does.
    gpu_vk_put_wait(UINT64_MAX);
    u32 pitch = 0;
    const u8 *pixels = os_window_image_pixels(d->window_image, &pitch);
    if (!pixels || d->lost) return 0;
    for (u32 row = 0; row < height; row++)
        memcpy(out + (u64)row * width * 4, pixels + (u64)(y + row) * pitch + (u64)x * 4, (u64)width * 4);
    return 1;
}

static b32 vk__same_rect(VkRect2D a, VkRect2D b) {
    return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
           a.extent.height == b.extent.height;
}

b32 gpu_window_put_pixels(u32 x, u32 y, u32 width, u32 height, const u8 *pixels) {
    GpuDevice *d = g_gpu;
    if (!gpu_window_takes_cpu_pixels() || !vk__inside_window(d, x, y, width, height) ||
        (u64)width * height > GPU_WINDOW_CPU_PIXELS_MAX)
        return 0;
    VkRect2D rect = {{(i32)x, (i32)y}, {width, height}};
    VkCanvasOwed *owed = &d->canvas_owed;
    if (owed->owed && !vk__same_rect(owed->rect, rect)) return 0;
    u64 bytes = (u64)width * height * 4;
    memcpy(owed->pixels, pixels, bytes);
    owed->rect = rect;
    owed->owed = 1;
    ScratchArena scratch;
    VkPutJob *job = alloc_array<VkPutJob>(scratch.alloc(), 1);
    job->value = 0; // no GPU work: behind every queued put, nothing to wait for
    job->frame = d->frame_counter;
    job->pitch = d->window_image_width * 4;
    job->rect_count = 1;
    job->rects[0] = rect;
    job->cpu_painted = 1;
    memcpy(job->cpu_pixels, pixels, bytes);
    gpu_vk_put_queue(job);
    // Between frames the put is a frame of its own, numbered as one; inside
    // one it is that frame's picture.
    if (!d->in_frame) {
        d->frame_counter++;
        d->wait_ns = 0; // its waits and draws (none) are its own
        gpu_frame_stats_roll();
    }
    d->present_count++;
    d->last_present_pixels = (u64)width * height;
    return 1;
}

void gpu_vk_settle_canvas() {
    GpuDevice *d = g_gpu;
    VkCanvasOwed *owed = &d->canvas_owed;
    if (!owed->owed) return;
    owed->owed = 0;
    GpuRenderTargetRecord *rt = gpu_vk_target(d->canvas);
    VkTextureRecord *t = rt ? gpu_vk_texture(rt->color_textures[0]) : nullptr;
    VkRect2D r = owed->rect;
    if (!t || (u64)r.offset.x + r.extent.width > rt->width || (u64)r.offset.y + r.extent.height > rt->height) return;
    u64 bytes = (u64)r.extent.width * r.extent.height * 4, at = 0;
    u8 *staged = gpu_vk_staging_take(bytes, &at);
    if (!staged) {
        // The picture the next frames draw on is unknown there now.
        LOG_WARN("gpu", "vulkan: no staging room for % bytes of the window's pixels; the canvas is drawn anew", bytes);
        d->content_generation++;
        return;
    }
    memcpy(staged, owed->pixels, bytes);
    gpu_vk_transition_texture(t, GPU_STATE_COPY_DEST);
    rt->color_states[0] = GPU_STATE_COPY_DEST;
    VkBufferImageCopy c = {};
    c.bufferOffset = at;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {r.offset.x, r.offset.y, 0};
    c.imageExtent = {r.extent.width, r.extent.height, 1};
    vkCmdCopyBufferToImage(gpu_vk_cmd(), d->staging_arena.resource.buffer, t->resource.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}
