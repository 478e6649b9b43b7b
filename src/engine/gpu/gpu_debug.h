// Inspection hooks of the GPU layer for tests and benchmarks: what the
// validation layer reported, injected device loss, read-back of texture
// contents and the state of the upload machinery. Not used by the program.
#pragma once
#include "engine/gpu/gpu.h"

struct GpuDebugUploadState {
    u64 ring_size;
    u64 ring_head;
    u64 ring_release_mark;
    u32 pending_uploads;
    u32 open_uploads;
    u64 copy_fence_value; // last value signalled on the copy queue
    u32 batches_in_flight; // submitted side batches not yet reaped
};

struct GpuDebugTextureState {
    u32 view_slot;
    u32 heap_class; // 0 own memory, 1 small heap, 2 large heap
    u32 mip_count;
    u32 width, height;
    u32 dxgi_format;
    u64 landing;
};

// Warnings and errors the validation layer (JX_GPU_VALIDATION=1) reported.
u32 gpu_debug_validation_messages();
// The next device-loss check finds the device lost.
void gpu_debug_inject_device_lost();

// A frame fence that stalls on purpose. `wait` blocks until the fence
// reaches `value` or `timeout_ms` have passed and returns 1 when it was
// reached; `completed` gives the last value it reached. The processor time
// of `device_thread` (a system thread id; 0 for none) stands for that of
// the device's own threads.
struct GpuDebugFence {
    b32 (*wait)(void *user, u64 value, u64 timeout_ms);
    u64 (*completed)(void *user);
    void *user;
    u32 device_thread;
};
// The frame fence's waits go to `fence` instead of the device (null: back
// to the device), under these limits in milliseconds: the deadline of a
// hardware device, and for a CPU device the deadline counted from the
// fence's last move and the time after which a frame is logged as slow.
struct GpuDebugWaitRules {
    b32 cpu_device;
    u64 deadline_ms;
    u64 cpu_deadline_ms;
    u64 slow_frame_ms;
};
void gpu_debug_set_frame_fence(const GpuDebugFence *fence, const GpuDebugWaitRules *rules);
// Waits for the GPU, then copies a mip of the texture tightly packed into
// `out`; false for a stale handle or a short buffer. Outside a frame.
b32 gpu_debug_read_texture(GpuTexture texture, u32 mip, void *out, u64 size);
// Clears the whole texture to a linear colour on the frame's list.
void gpu_debug_clear_texture(GpuTexture texture, const f32 rgba[4]);
b32 gpu_debug_texture_state(GpuTexture texture, GpuDebugTextureState *out);
GpuDebugUploadState gpu_debug_upload_state();
// 1 FIFO, 0 immediate or mailbox, -1 without a swapchain.
i32 gpu_debug_present_fifo();
// 1 when the device puts its frames into the window itself (a CPU device
// on X11) rather than presenting a swapchain.
b32 gpu_debug_presents_by_itself();
// Pixels the last present changed in the window (its damage, or all).
u64 gpu_debug_last_present_pixels();
// Readback buffers made for putting frames into the window (0 otherwise).
u32 gpu_debug_readback_buffers();
u32 gpu_debug_swapchain_width();
u32 gpu_debug_swapchain_height();
// Blocks until the GPU has finished everything submitted.
void gpu_debug_wait_idle();
// Frames whose command list went to the queue; a frame that recorded
// nothing is not submitted.
u64 gpu_debug_submitted_frames();

// ---- pipelines, buffers and render targets ----
// Pipelines made from the pipeline cache's blob since the device began.
u32 gpu_debug_pipeline_cache_hits();
// Saves the cache file and loads it again as a new start of the program would.
void gpu_debug_pipeline_cache_restart();
// Loads the cache file again without saving first.
void gpu_debug_pipeline_cache_restart_without_save();
// Pipelines compiled anew since the last write of the cache file.
u32 gpu_debug_pipeline_cache_new_blobs();
// 1 while a background write of the cache file runs.
b32 gpu_debug_pipeline_cache_saving();
// Compile-queue slots in use: builds and cache writes queued, running or
// finished but not yet taken in by a frame.
u32 gpu_debug_compile_jobs();
// The cache file's path; empty when the cache is off.
const char *gpu_debug_pipeline_cache_path();
// Waits for the GPU, then copies the first `size` bytes of a buffer with
// GPU memory (static, GPU_WRITE) into `out`. Outside a frame.
b32 gpu_debug_read_buffer(GpuBuffer buffer, void *out, u32 size);
// The uniform chain of the current frame slot: its block count and the
// size of block i (0 past the end).
u32 gpu_debug_uniform_blocks(u32 *sizes, u32 max);

// ---- a window's stand-in for screen tests ----
// On a headless device, passes on render target 0 (the swapchain) draw into
// `target` instead, pipelines made for the swapchain take its colour format
// and a swapchain resize resizes it. It is the window to the frame loop: a
// frame that drew on it counts as presented and gpu_presents_to_window()
// holds, so frames that would draw what it shows may be skipped as in a
// window. Set it before the first pipeline for the swapchain is made; 0
// turns it off.
void gpu_debug_set_swapchain_stand_in(GpuRenderTarget target);
// Whether pipelines may blend their colour attachments differently; a test
// turns it off to see such pipelines refused as on a device without it.
// Returns the previous setting.
b32 gpu_debug_set_independent_blend(b32 on);
