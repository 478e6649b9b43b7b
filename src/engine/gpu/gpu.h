// The GPU device layer as the engine host and the hub backend call it: the
// device and its swapchain, the frame cycle, device loss, the pipeline cache,
// frame pacing hooks, device facts and textures. One device per process,
// created on the main thread at start-up and only when there is a window.
#pragma once
#include "lib/memory.h"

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
typedef u64 GpuRenderTarget;

enum GpuTextureKind : u32 {
    GPU_TEXTURE_KIND_ENCODED = 0, // KTX 1 or an image file; also every value above 5
    GPU_TEXTURE_KIND_RGBA8 = 1,
    GPU_TEXTURE_KIND_RGBA16F = 2, // four f32 per pixel, stored as half floats
    GPU_TEXTURE_KIND_RGBA32F = 3,
    GPU_TEXTURE_KIND_R16 = 4,
    GPU_TEXTURE_KIND_RGBA8_LINEAR = 5,
};

enum GpuTextureFormat : u32 {
    GPU_TEXTURE_FORMAT_RGBA8 = 0,
    GPU_TEXTURE_FORMAT_RGBA8_SRGB = 1,
    GPU_TEXTURE_FORMAT_RGBA16F = 2,
    GPU_TEXTURE_FORMAT_RG16F = 3,
    GPU_TEXTURE_FORMAT_R16F = 4,
    GPU_TEXTURE_FORMAT_RGB10A2 = 5,
    GPU_TEXTURE_FORMAT_R32F = 6,
    GPU_TEXTURE_FORMAT_RGBA32F = 7,
    GPU_TEXTURE_FORMAT_RG32F = 8,
    GPU_TEXTURE_FORMAT_R8 = 9,
    GPU_TEXTURE_FORMAT_R16U = 10,
    GPU_TEXTURE_FORMAT_R16_UNORM = 11,
    GPU_TEXTURE_FORMAT_RGBA16_UNORM = 12,
    GPU_TEXTURE_FORMAT_R32U = 13,
    GPU_TEXTURE_FORMAT_R11G11B10F = 14,
    GPU_TEXTURE_FORMAT_RG8 = 15,
    GPU_TEXTURE_FORMAT_COUNT = 16,
};

// The cooked texture's format in its asset.
enum TextureFormat : u32 {
    TEX_FORMAT_RAW = 0,
    TEX_FORMAT_RAW_R16 = 1,
    TEX_FORMAT_BC1 = 2,
    TEX_FORMAT_BC3 = 3,
    TEX_FORMAT_BC5 = 4,
    TEX_FORMAT_BC7 = 5,
    TEX_FORMAT_ETC2 = 6,
    TEX_FORMAT_ASTC = 7,
    TEX_FORMAT_RGBA8 = 8,
};

enum GpuTextureCompression : u32 {
    GPU_TEXTURE_COMPRESSION_UNKNOWN = 0,
    GPU_TEXTURE_COMPRESSION_BC1 = 1,
    GPU_TEXTURE_COMPRESSION_BC2 = 2,
    GPU_TEXTURE_COMPRESSION_BC3 = 3,
    GPU_TEXTURE_COMPRESSION_BC5 = 4,
    GPU_TEXTURE_COMPRESSION_BC7 = 5,
    GPU_TEXTURE_COMPRESSION_ETC2 = 6,
    GPU_TEXTURE_COMPRESSION_ASTC = 7,
};

struct GpuTextureDesc {
    const void *data;
    u64 size;        // bytes at `data`
    u32 kind;        // 0 encoded image bytes (KTX 1, PNG, JPEG, BMP, HDR), 1 RGBA8 pixels
    u32 width;       // 0 for an encoded image
    u32 height;      // 0 for an encoded image
    u32 srgb;        // 1
    u32 flip_y;      // 0
};

// A pass on the swapchain (render target 0). Zero fields clear colour and
// depth; the clear colour is linear.
struct GpuPassDesc {
    f32 clear_color[4];
    f32 clear_depth;
    u32 load_color;
    u32 load_depth;
    u32 per_attachment_clear;
    f32 clear_colors[8][4];
    GpuRenderTarget render_target; // 0 = the swapchain
    GpuRenderTarget depth_target;
    u32 mip_level;
    u32 viewport_x, viewport_y, viewport_width, viewport_height;
    u32 depth_read_only;
    u32 discard_msaa;
    u32 defer_resolve;
};

// One subresource of an open texture upload. The source fields are the
// caller's; the staging fields follow the copy layout of the device.
struct GpuTextureUploadRegion {
    u64 staging_offset;
    u64 staging_slice_size;
    u64 source_offset;
    u64 source_slice_pitch;
    u32 staging_row_pitch; // multiple of 256
    u32 source_row_pitch;
    u32 row_bytes;
    u32 rows;              // pixel rows, or 4x4 block rows when compressed
    u32 depth;
};

// A texture being filled: write every region into staging, then end it.
struct GpuTextureUpload {
    GpuTexture texture;
    u8 *staging;
    u32 region_count; // mips x layers, mip fastest
    GpuTextureUploadRegion *regions;
};

// What an open upload creates: a 2D (or 3D) texture of a DXGI format number.
struct GpuTextureUploadDesc {
    u32 width, height, depth; // depth 0 or 1 for 2D
    u32 mip_count;
    u32 format;               // DXGI format number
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
// Starts at 1; +1 at every completed frame end.
u64 gpu_frame_index();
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
// 4 bytes a pixel in a DXGI format; null pixels make a texture ready at once
// with undefined contents.
GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void *pixels, u32 dxgi_format);
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const u16 *pixels);
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32 *pixels, b32 keep_32bit);
// 1 when the handle is live and its contents have arrived.
int gpu_texture_ready(GpuTexture texture);
// Writes tightly packed RGBA8 pixels into a rectangle; main thread, inside a frame.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 w, u32 h, const void *pixels);

// ---- open texture uploads ----
// The upload record comes from `a`; null after logging when the texture or
// its staging cannot be made.
GpuTextureUpload *gpu_texture_upload_begin(const GpuTextureUploadDesc *desc, u32 mip_count, u32 layer_count,
                                           b32 array, b32 volume, const char *label, Allocator a);
// Copies every region from `source` as the regions' source fields describe.
void gpu_texture_upload_fill(GpuTextureUpload *upload, const void *source);
void gpu_texture_upload_end(GpuTextureUpload *upload);

// ---- passes (the swapchain) ----
void gpu_begin_pass(const GpuPassDesc *desc);
void gpu_end_pass();

// ---- tables ----
// A constant text, "" for an unknown PCI vendor id.
const char *gpu_vendor_name(u32 vendor_id);
// The DXGI format number of a GpuTextureFormat (R8G8B8A8_UNORM from 16 up).
u32 gpu_vk_dxgi_format(u32 format);
GpuTextureCompression gpu_compression_for_texture_format(u32 texture_format);
