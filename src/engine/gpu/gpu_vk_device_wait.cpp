// A Vulkan device's loss and its waits on the frame fence: a loss seen in
// any call's result, the watch of a device some thread waits on (its fence,
// and on a CPU device the processor time of the threads its driver started)
// and the fence waits that tell the lane watchdog while the device works.
#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_thread_watch.h"

void gpu_debug_inject_device_lost() {
    if (g_gpu) g_gpu->loss_reported = 1;
}

int gpu_vk_check_device_lost() {
    GpuDevice *d = g_gpu;
    if (d->lost) return 1;
    // Vulkan has no removed-reason query: a lost device shows in the result
    // of any call, here the frame fence's counter read.
    u64 value = 0;
    VkResult r = d->loss_reported ? VK_ERROR_DEVICE_LOST : vkGetSemaphoreCounterValue(d->device, d->frame_fence, &value);
    if (r != VK_ERROR_DEVICE_LOST) return 0;
    d->lost = 1;
    d->lost_code = gpu_vk_hresult(r);
    // Named as Vulkan names it: the stop note and the next start's card show
    // it to a user of this platform. The log keeps the code's number.
    d->lost_reason = gpu_vk_result_name(r);
    if (tctx_is_host())
        LOG_ERROR("gpu", "Vulkan: device lost: % (HRESULT %). halting gpu submission.", d->lost_reason,
                  fmt_hex(d->lost_code));
    return 1;
}

void gpu_vk_mark_device_lost(const char *reason) {
    GpuDevice *d = g_gpu;
    if (d->lost) return;
    d->lost = 1;
    d->lost_code = GPU_HRESULT_FAIL;
    d->lost_reason = reason;
    LOG_ERROR("gpu", "Vulkan: device lost: %. halting gpu submission.", reason);
}

int gpu_is_device_lost() { return g_gpu && g_gpu->lost ? 1 : 0; }

const char *gpu_device_lost_reason() { return g_gpu && g_gpu->lost && g_gpu->lost_reason ? g_gpu->lost_reason : ""; }

void gpu_debug_set_frame_fence(const GpuDebugFence *fence, const GpuDebugWaitRules *rules) {
    GpuDevice *d = g_gpu;
    d->fence_stand_in = fence ? *fence : GpuDebugFence{};
    if (rules) d->wait_rules = *rules;
}

static u64 vk__fence_completed(GpuDevice *d) {
    if (d->fence_stand_in.completed) return d->fence_stand_in.completed(d->fence_stand_in.user);
    u64 done = 0;
    gpu_vk_note_result(vkGetSemaphoreCounterValue(d->device, d->frame_fence, &done));
    return done;
}

// 1 when the fence reached `value` within `timeout_ms`.
static b32 vk__fence_reached(GpuDevice *d, u64 value, u64 timeout_ms) {
    if (d->fence_stand_in.wait) return d->fence_stand_in.wait(d->fence_stand_in.user, value, timeout_ms);
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &d->frame_fence;
    wi.pValues = &value;
    VkResult r = vkWaitSemaphores(d->device, &wi, timeout_ms * 1000000ull);
    gpu_vk_note_result(r);
    return r == VK_SUCCESS;
}

static void vk__fence_deadline_passed(GpuDevice *d, u64 deadline_ms, u64 value) {
    LOG_ERROR("gpu", "vulkan: gpu wait deadline (% ms): fence % never signaled (last %)", deadline_ms, value,
              vk__fence_completed(d));
    gpu_vk_mark_device_lost("frame fence wait deadline exceeded");
}

// A software rasteriser draws on threads of this process: one long frame
// leaves the fence where it is but keeps them on the processor. Only the
// device's own threads count; a busy worker of the program is no sign of it.
static u64 vk__device_cpu_ns(GpuDevice *d) {
    if (d->fence_stand_in.completed) return d->fence_stand_in.device_thread ? os_thread_cpu_ns(d->fence_stand_in.device_thread) : 0;
    u64 sum = 0;
    for (u32 i = 0; i < d->device_thread_count; i++) sum += os_thread_cpu_ns(d->device_threads[i]);
    return sum;
}

static const u32 *vk__device_thread_list(GpuDevice *d, u32 *one, u32 *count) {
    *one = d->fence_stand_in.device_thread;
    *count = d->fence_stand_in.completed ? (*one ? 1 : 0) : d->device_thread_count;
    return d->fence_stand_in.completed ? one : d->device_threads;
}

// The device's threads' time spent waiting for a processor: one file a
// thread, read only once their processor time stood still.
static u64 vk__device_queued_ns(GpuDevice *d) {
    u32 one = 0, count = 0;
    const u32 *threads = vk__device_thread_list(d, &one, &count);
    u64 sum = 0;
    for (u32 i = 0; i < count; i++) {
        u64 ran = 0, queued = 0;
        if (os_thread_sched_ns(threads[i], &ran, &queued)) sum += queued;
    }
    return sum;
}

// Whether one of them waits for a processor now (the kernel counts a wait
// only once it ends); stops at the first.
static b32 vk__device_runnable(GpuDevice *d) {
    u32 one = 0, count = 0;
    const u32 *threads = vk__device_thread_list(d, &one, &count);
    for (u32 i = 0; i < count; i++)
        if (os_thread_wait(threads[i]) == OS_THREAD_WAITS_FOR_PROCESSOR) return 1;
    return 0;
}

void gpu_vk_progress_watch_start(GpuDevice *d, VkProgressWatch *w, b32 reads_queue) {
    *w = {};
    w->fence = vk__fence_completed(d);
    w->cpu_ns = vk__device_cpu_ns(d);
    w->at_ns = w->began_ns = os_now_ns();
    w->fence_moved_ns = w->at_ns;
    w->reads_queue = reads_queue;
}

static const u64 VK_QUEUE_LOOK_NS = 1000ull * 1000 * 1000;

// A starved machine: the device's threads want the processor as much as a
// working device uses it, and get none. Read once a second, from a second on.
static b32 vk__device_starved(GpuDevice *d, VkProgressWatch *w, u64 now) {
    if (!w->reads_queue || os_ns_between(now, w->began_ns) < VK_QUEUE_LOOK_NS) return 0;
    if (w->queued_marked && os_ns_between(now, w->queued_at_ns) < VK_QUEUE_LOOK_NS) return 0;
    u64 queued = vk__device_queued_ns(d);
    u64 elapsed = os_ns_between(now, w->queued_at_ns);
    b32 waited = w->queued_marked && queued > w->queued_ns && (queued - w->queued_ns) * VK_PROGRESS_CPU_SHARE >= elapsed;
    w->queued_ns = queued;
    w->queued_at_ns = now;
    w->queued_marked = 1;
    return waited || vk__device_runnable(d);
}

b32 gpu_vk_progress_watch_step(GpuDevice *d, VkProgressWatch *w) {
    u64 fence = vk__fence_completed(d), cpu = vk__device_cpu_ns(d), now = os_now_ns();
    // An idle device's threads use far less than a twentieth of the time.
    u64 used = cpu > w->cpu_ns ? cpu - w->cpu_ns : 0;
    u64 elapsed = os_ns_between(now, w->at_ns);
    b32 fence_moved = fence != w->fence;
    b32 moved = fence_moved || used * VK_PROGRESS_CPU_SHARE >= elapsed;
    if (moved) w->queued_marked = 0;
    else moved = vk__device_starved(d, w, now);
    w->fence = fence;
    if (fence_moved) w->fence_moved_ns = now;
    w->cpu_ns = cpu;
    w->at_ns = now;
    if (moved) lane_watchdog_note_progress();
    return moved;
}

// A CPU device that is still working only looks stuck: the wait goes on
// while the fence keeps moving, a slow frame is logged once, and the
// device counts as lost when its fence stood still for the whole deadline
// (or a call reported the loss). The wait looks at the device every slice,
// so lanes held up by it learn that it is still at work.
static void vk__wait_fence_on_cpu_device(GpuDevice *d, u64 value) {
    const GpuDebugWaitRules *rules = &d->wait_rules;
    VkProgressWatch watch;
    gpu_vk_progress_watch_start(d, &watch, 1);
    u64 started = watch.at_ns;
    b32 slow = 0;
    for (;;) {
        u64 now = os_now_ns();
        u64 still_ms = os_ns_between(now, watch.fence_moved_ns) / 1000000;
        u64 waited_ms = os_ns_between(now, started) / 1000000;
        u64 slice_ms = rules->cpu_deadline_ms > still_ms ? rules->cpu_deadline_ms - still_ms : 0;
        if (!slow && rules->slow_frame_ms > waited_ms) slice_ms = min_u64(slice_ms, rules->slow_frame_ms - waited_ms);
        slice_ms = min_u64(slice_ms, VK_PROGRESS_SLICE_MS);
        if (vk__fence_reached(d, value, slice_ms)) break;
        if (d->loss_reported) {
            gpu_vk_check_device_lost();
            return;
        }
        gpu_vk_progress_watch_step(d, &watch);
        waited_ms = os_ns_between(watch.at_ns, started) / 1000000;
        if (!slow && waited_ms >= rules->slow_frame_ms) {
            slow = 1;
            LOG_WARN("gpu", "vulkan: slow frame: fence % not signaled after % ms on a CPU device (last %); still waiting",
                     value, waited_ms, watch.fence);
        }
        if (os_ns_between(watch.at_ns, watch.fence_moved_ns) / 1000000 >= rules->cpu_deadline_ms) {
            vk__fence_deadline_passed(d, rules->cpu_deadline_ms, value);
            return;
        }
    }
    if (slow)
        LOG_WARN("gpu", "vulkan: slow frame: fence % signaled after % ms", value,
                 os_ns_between(os_now_ns(), started) / 1000000);
}

void gpu_vk_wait_fence(u64 value) {
    GpuDevice *d = g_gpu;
    if (value == 0 || d->lost) return;
    if (vk__fence_completed(d) >= value) return;
    // Lanes held up meanwhile judge the wait by the device's progress, not
    // by this thread's own wake-ups to look at it.
    lane_watchdog_device_wait(true);
    if (d->wait_rules.cpu_device) vk__wait_fence_on_cpu_device(d, value);
    else if (!vk__fence_reached(d, value, d->wait_rules.deadline_ms))
        vk__fence_deadline_passed(d, d->wait_rules.deadline_ms, value);
    lane_watchdog_device_wait(false);
}
