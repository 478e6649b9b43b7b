// Putting frames into the window on a thread of its own: a CPU device's
// frame takes as long on the GPU as the main thread takes to make it, so
// the main thread hands each frame's read-back rectangles over and goes on.
// The putter waits for the frame's fence, copies the rectangles into the
// window image, puts them back to back and waits for the server once, so a
// frame's rectangles show together and the shared memory is never written
// while the server may still read it. The main thread touches the window
// image only once the putter is idle (resize, the base colour, shutdown).
#include "engine/gpu/gpu_vk.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_sync.h"

// How long one wait on the fence lasts before the putter looks whether it
// is told to stop (a lost device never signals).
constexpr u64 VK_PUT_POLL_NS = 50ull * 1000 * 1000;

static bool vk__put_told_to_stop(VkPutter *p) {
    os_mutex_lock(p->mutex);
    bool stop = p->stop || p->abandon;
    os_mutex_unlock(p->mutex);
    return stop;
}

// Waits for the frame; false when told to stop first.
static bool vk__put_wait_frame(GpuDevice *d, VkPutter *p, u64 value) {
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

static void vk__put_job(GpuDevice *d, const VkPutJob *job) {
    u32 pitch = 0;
    u8 *pixels = os_window_image_pixels(d->window_image, &pitch);
    const u8 *source = d->readback[job->slot].mapped;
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

static void vk__putter_main(void *user) {
    GpuDevice *d = (GpuDevice *)user;
    VkPutter *p = &d->putter;
    for (;;) {
        os_mutex_lock(p->mutex);
        while (!p->count && !p->stop) os_condvar_wait(p->wake, p->mutex, UINT64_MAX);
        if (p->stop && !p->count) {
            os_mutex_unlock(p->mutex);
            return;
        }
        VkPutJob job = p->jobs[p->head];
        os_mutex_unlock(p->mutex);
        bool abandoned = !vk__put_wait_frame(d, p, job.value);
        if (!abandoned) vk__put_job(d, &job);
        if (!abandoned) gpu_vk_note_shown(d, job.frame);
        os_mutex_lock(p->mutex);
        p->head = (p->head + 1) % VK_PUT_QUEUE;
        p->count--;
        os_condvar_broadcast(p->done);
        os_mutex_unlock(p->mutex);
    }
}

b32 gpu_vk_putter_start(GpuDevice *d) {
    VkPutter *p = &d->putter;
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

void gpu_vk_put_queue(const VkPutJob *job) {
    GpuDevice *d = g_gpu;
    VkPutter *p = &d->putter;
    if (!p->thread) {
        vk__put_here(d, job);
        return;
    }
    os_mutex_lock(p->mutex);
    // A slot is reused only once its put is done, so the queue never fills.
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
void gpu_vk_put_wait(u64 value) {
    GpuDevice *d = g_gpu;
    VkPutter *p = &d->putter;
    if (!p->thread) return;
    VkProgressWatch watch;
    gpu_vk_progress_watch_start(d, &watch);
    os_mutex_lock(p->mutex);
    while (p->count && p->jobs[p->head].value <= value) {
        if (d->lost) p->abandon = 1;
        os_condvar_wait(p->done, p->mutex, 100 * 1000);
        // The putter waits on the device: while it draws, a wait here is
        // not a stall of the lanes held up by it.
        gpu_vk_progress_watch_step(d, &watch);
    }
    os_mutex_unlock(p->mutex);
}
