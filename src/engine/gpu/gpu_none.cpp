// The GPU layer of a build without a GPU backend: no device can be made, so
// every call does nothing and every query reports "no device".
#include "engine/gpu/gpu.h"

GpuDevice *gpu_device_init(const GpuInitDesc *) { return nullptr; }
b32 gpu_is_initialized() { return 0; }
void gpu_resize_swapchain(u32, u32) {}
void gpu_begin_frame() {}
void gpu_end_frame() {}
int gpu_is_device_lost() { return 0; }
f64 gpu_frame_gpu_time_ms() { return 0; }
void gpu_pipeline_cache_save() {}
u32 gpu_refreshes_per_present() { return 0; }
int gpu_set_swap_interval(u32) { return 0; }

GpuDeviceInfo *gpu_device_info(GpuDeviceInfo *out) {
    *out = {};
    return out;
}

GpuTexture gpu_make_texture(const GpuTextureDesc *) { return 0; }
void gpu_destroy_texture(GpuTexture) {}
