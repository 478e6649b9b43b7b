// The GPU layer's tables and arithmetic that need no device: format numbers
// (the layer keeps DXGI numbering as its own), KTX format mapping, block
// sizes, copy layouts of texture subresources, half floats, the upload
// ring's piece arithmetic and the adapter texts.
#pragma once
#include "engine/gpu/gpu.h"

enum DxgiFormat : u32 {
    DXGI_R32G32B32A32_FLOAT = 2,
    DXGI_R16G16B16A16_FLOAT = 10,
    DXGI_R16G16B16A16_UNORM = 11,
    DXGI_R32G32_FLOAT = 16,
    DXGI_R10G10B10A2_UNORM = 24,
    DXGI_R11G11B10_FLOAT = 26,
    DXGI_R8G8B8A8_UNORM = 28,
    DXGI_R8G8B8A8_UNORM_SRGB = 29,
    DXGI_R16G16_FLOAT = 34,
    DXGI_D32_FLOAT = 40,
    DXGI_R32_FLOAT = 41,
    DXGI_R32_UINT = 42,
    DXGI_R8G8_UNORM = 49,
    DXGI_B8G8R8A8_UNORM = 87,
    DXGI_B8G8R8A8_UNORM_SRGB = 91,
    DXGI_R16_FLOAT = 54,
    DXGI_R16_UNORM = 56,
    DXGI_R16_UINT = 57,
    DXGI_R8_UNORM = 61,
    DXGI_BC1_UNORM = 71,
    DXGI_BC1_UNORM_SRGB = 72,
    DXGI_BC2_UNORM = 74,
    DXGI_BC2_UNORM_SRGB = 75,
    DXGI_BC3_UNORM = 77,
    DXGI_BC3_UNORM_SRGB = 78,
    DXGI_BC5_UNORM = 83,
    DXGI_BC5_SNORM = 84,
    DXGI_BC7_UNORM = 98,
    DXGI_BC7_UNORM_SRGB = 99,
};

// Resource states the layer tracks per subresource (its own numbers).
enum GpuResourceState : u32 {
    GPU_STATE_COMMON = 0,
    GPU_STATE_RENDER_TARGET = 0x4,
    GPU_STATE_DEPTH_WRITE = 0x10,
    GPU_STATE_PIXEL_SHADER_RESOURCE = 0x80,
    GPU_STATE_ALL_SHADER_RESOURCE = 0xC0,
    GPU_STATE_DEPTH_READ_SHADER_RESOURCE = 0xE0,
    GPU_STATE_COPY_DEST = 0x400,
    GPU_STATE_COPY_SOURCE = 0x800,
    GPU_STATE_RESOLVE_DEST = 0x1000,
    GPU_STATE_RESOLVE_SOURCE = 0x2000,
};

// Error values the layer logs for failed device calls.
enum : u32 {
    GPU_HRESULT_DEVICE_REMOVED = 0x887A0005u,
    GPU_HRESULT_OUT_OF_MEMORY = 0x8007000Eu,
    GPU_HRESULT_FAIL = 0x80004005u,
};

// ---- device settings ----
// 0 gives 8; above 16 gives 16.
u32 gpu_vk_anisotropy(u32 requested);
// 1 to 3 kept; anything else gives 3.
u32 gpu_vk_frame_latency(u32 requested);

// ---- formats ----
// DXGI format of a KTX glInternalFormat, 0 when unsupported.
u32 gpu_vk_ktx_dxgi_format(u32 gl_internal_format);
// Bytes per 4x4 block, 0 for formats that are not block-compressed.
u32 gpu_vk_block_bytes(u32 dxgi_format);
// Bytes per pixel of the plain formats the layer uploads, 0 otherwise.
u32 gpu_vk_pixel_bytes(u32 dxgi_format);
// The name of a logged error value ("unknown" when not in the table).
const char *gpu_vk_hresult_name(u32 code);

// ---- copy layouts ----
// Fills `regions` (mips x layers, mip fastest) with the staging layout of a
// texture: each subresource 512-aligned, rows 256-aligned; returns the total
// bytes, counted to the end of the last row. Source fields are zero.
u64 gpu_vk_footprints(u32 dxgi_format, u32 width, u32 height, u32 depth, u32 mips, u32 layers,
                      GpuTextureUploadRegion *regions);

// ---- half floats ----
// Truncating conversion on the bit pattern: small values and denormals flush
// to zero, large values and NaN become infinity.
u16 gpu_vk_float_to_half(f32 v);

// ---- the upload ring's arithmetic ----
struct GpuRingCursor {
    u64 size;         // bytes of the ring
    u64 head;         // monotonic end of the last piece handed out
    u64 release_mark; // monotonic position below which the GPU is done
};
// Takes n bytes at a 512-aligned position that never crosses the ring's end;
// 1 with the monotonic position, 0 when the ring cannot hold it now.
b32 gpu_vk_ring_take(GpuRingCursor *ring, u64 n, u64 *position);

// ---- adapter texts ----
// Drops trailing blanks and NULs, then leading blanks, and stores at most
// cap - 1 bytes without cutting a UTF-8 sequence; always NUL-terminated.
void gpu_vk_store_text(char *out, u32 cap, const char *text, u32 len);
