// The GPU device layer as the engine host and the hub backend call it: the
// device and its swapchain, the frame cycle, device loss, the pipeline cache,
// frame pacing hooks, device facts and textures. One device per process,
// created on the main thread at start-up and only when there is a window.
#pragma once
#include "lib/base.h"

struct GpuDevice;

// Zero fields take the layer's defaults.
struct GpuInitDesc {
    void *window;                  // the native window; null = headless (no swapchain)
    void *platform;                // a second native handle; the layer does not read it
    u32 width, height;             // swapchain size in pixels
    u32 vsync;                     // flag
    u8 thread_count;               // threads of the lane plan; the layer does not read it
    u32 max_buffers;               // 0 = 2048
    u32 max_textures;              // 0 = 512
    u32 max_pipelines;             // 0 = 256
    u32 max_render_targets;        // 0 = 256
    u32 max_compute_pipelines;     // 0 = 256
    u32 max_pending_uploads;       // 0 = 512
    u32 max_frame_staging;         // 0 = 512
    u64 upload_ring_size;          // 0 = 64 MiB
    u32 max_anisotropy;            // 0 = 8; above 16 = 16
    u32 frame_latency;             // 1 .. 3 kept; anything else = 3
    u64 host_memory_hint;          // the host sets 2^31; the layer does not read it
};

enum GpuAdapterKind : u32 {
    GPU_ADAPTER_UNKNOWN = 0,
    GPU_ADAPTER_DISCRETE = 1,
    GPU_ADAPTER_INTEGRATED = 2,
    GPU_ADAPTER_SOFTWARE = 3,
};

// 200 bytes of device facts; all zero without a device.
struct GpuDeviceInfo {
    char backend[16];
    char vendor[32];
    char adapter[64];
    char driver[64];
    u32 vendor_id;
    u32 device_id;
    u32 adapter_kind; // GpuAdapterKind
    u64 video_memory;
};
static_assert(sizeof(GpuDeviceInfo) == 200, "GpuDeviceInfo is 200 bytes");

// Slot index in the low 32 bits, generation in the high 32 bits; values
// below 2^32 are no handle.
typedef u64 GpuTexture;

struct GpuTextureDesc {
    const void *data;
    u64 size;        // bytes at `data`
    u32 kind;        // 0 encoded image bytes (KTX 1, PNG, JPEG, BMP, HDR), 1 RGBA8 pixels
    u32 width;       // 0 for an encoded image
    u32 height;      // 0 for an encoded image
    u32 srgb;        // 1
    u32 flip_y;      // 0
};

// ---- device and frame ----
// The device (and with a window its swapchain); null when none can be made.
GpuDevice *gpu_device_init(const GpuInitDesc *desc);
b32 gpu_is_initialized();
// Nothing when headless, zero-sized or unchanged.
void gpu_resize_swapchain(u32 width, u32 height);
void gpu_begin_frame();
void gpu_end_frame();
// 1 when the device exists and has been marked lost.
int gpu_is_device_lost();
f64 gpu_frame_gpu_time_ms();
// Only while a device exists.
void gpu_pipeline_cache_save();

// ---- frame pacing ----
// Display refreshes per presented frame; 0 until measured.
u32 gpu_refreshes_per_present();
// 1 when applied (vsync on and a swapchain); the interval is clamped to 1 .. 4.
int gpu_set_swap_interval(u32 interval);

// ---- facts and textures ----
GpuDeviceInfo *gpu_device_info(GpuDeviceInfo *out);
// The handle, or 0 on failure. The caller keeps its buffer.
GpuTexture gpu_make_texture(const GpuTextureDesc *desc);
// Released once no frame in flight uses it; a stale or zero handle is refused.
void gpu_destroy_texture(GpuTexture texture);
