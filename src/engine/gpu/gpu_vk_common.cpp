/*
 * Holds stateless lookups and arithmetic: format translation, copy layout sizing, half-float
 * packing, ring placement and text trimming. The layout code asks the block-size table first and
 * the pixel-size table second, so a format needs an entry in one of them to get a non-zero size.
 * Nothing here keeps data between calls; the ring's progress lives in the cursor the caller passes
 * in.
 */
#include "engine/gpu/gpu_vk_common.h"

const char *gpu_vendor_name(u32 vendor_id) {
    switch (vendor_id) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x1010: return "Imagination";
    case 0x106B: return "Apple";
    case 0x10DE: return "NVIDIA";
    case 0x13B5: return "ARM";
    case 0x1414: return "Microsoft";
    case 0x14E4: return "Broadcom";
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    case 0x10005: return "Mesa";
    default: return "";
    }
}

u32 gpu_vk_anisotropy(u32 requested) { return requested == 0 ? 8 : min_u32(requested, 16); }

u32 gpu_vk_frame_latency(u32 requested) { return requested >= 1 && requested <= 3 ? requested : 3; }

u32 gpu_vk_dxgi_format(u32 format) {
    // Indexed directly by the layer's format number, so entries must stay in that enum's order. A
    // number past the end falls back to plain RGBA8.
    static const u32 table[GPU_TEXTURE_FORMAT_COUNT] = {
        DXGI_R8G8B8A8_UNORM, DXGI_R8G8B8A8_UNORM_SRGB, DXGI_R16G16B16A16_FLOAT, DXGI_R16G16_FLOAT,
        DXGI_R16_FLOAT,      DXGI_R10G10B10A2_UNORM,   DXGI_R32_FLOAT,          DXGI_R32G32B32A32_FLOAT,
        DXGI_R32G32_FLOAT,   DXGI_R8_UNORM,            DXGI_R16_UINT,           DXGI_R16_UNORM,
        DXGI_R16G16B16A16_UNORM, DXGI_R32_UINT,        DXGI_R11G11B10_FLOAT,    DXGI_R8G8_UNORM,
    };
    return format < GPU_TEXTURE_FORMAT_COUNT ? table[format] : DXGI_R8G8B8A8_UNORM;
}

GpuTextureCompression gpu_compression_for_texture_format(u32 texture_format) {
    switch (texture_format) {
    case TEX_FORMAT_BC3: return GPU_TEXTURE_COMPRESSION_BC3;
    case TEX_FORMAT_BC5: return GPU_TEXTURE_COMPRESSION_BC5;
    case TEX_FORMAT_BC7: return GPU_TEXTURE_COMPRESSION_BC7;
    // Uncompressed formats land here too, so a BC1 result does not prove that the texture is
    // compressed.
    default: return GPU_TEXTURE_COMPRESSION_BC1;
    }
}

u32 gpu_vk_ktx_dxgi_format(u32 gl) {
    switch (gl) {
    case 0x8058: return DXGI_R8G8B8A8_UNORM;
    case 0x8C43: return DXGI_R8G8B8A8_UNORM_SRGB;
    case 0x881A: return DXGI_R16G16B16A16_FLOAT;
    case 0x822F: return DXGI_R16G16_FLOAT;
    case 0x83F0:
    case 0x83F1: return DXGI_BC1_UNORM;
    case 0x83F2: return DXGI_BC2_UNORM;
    case 0x83F3: return DXGI_BC3_UNORM;
    case 0x8C4C:
    case 0x8C4D: return DXGI_BC1_UNORM_SRGB;
    case 0x8C4E: return DXGI_BC2_UNORM_SRGB;
    case 0x8C4F: return DXGI_BC3_UNORM_SRGB;
    case 0x8DBD:
    case 0x8DBE: return DXGI_BC5_UNORM;
    case 0x8E8C: return DXGI_BC7_UNORM;
    case 0x8E8D: return DXGI_BC7_UNORM_SRGB;
    default: return 0;
    }
}

u32 gpu_vk_block_bytes(u32 f) {
    switch (f) {
    case DXGI_BC1_UNORM:
    case DXGI_BC1_UNORM_SRGB: return 8;
    case DXGI_BC2_UNORM:
    case DXGI_BC2_UNORM_SRGB:
    case DXGI_BC3_UNORM:
    case DXGI_BC3_UNORM_SRGB:
    case DXGI_BC5_UNORM:
    case DXGI_BC5_SNORM:
    case DXGI_BC7_UNORM:
    case DXGI_BC7_UNORM_SRGB: return 16;
    default: return 0;
    }
}

u32 gpu_vk_pixel_bytes(u32 f) {
    switch (f) {
    case DXGI_R32G32B32A32_FLOAT: return 16;
    case DXGI_R16G16B16A16_FLOAT:
    case DXGI_R16G16B16A16_UNORM:
    case DXGI_R32G32_FLOAT: return 8;
    case DXGI_R8G8B8A8_UNORM:
    case DXGI_R8G8B8A8_UNORM_SRGB:
    case DXGI_B8G8R8A8_UNORM:
    case DXGI_B8G8R8A8_UNORM_SRGB:
    case DXGI_R16G16_FLOAT:
    case DXGI_R10G10B10A2_UNORM:
    case DXGI_R11G11B10_FLOAT:
    case DXGI_R32_FLOAT:
    case DXGI_R32_UINT:
    case DXGI_D32_FLOAT: return 4;
    case DXGI_R8G8_UNORM:
    case DXGI_R16_FLOAT:
    case DXGI_R16_UNORM:
    case DXGI_R16_UINT: return 2;
    case DXGI_R8_UNORM: return 1;
    default: return 0;
    }
}

const char *gpu_vk_hresult_name(u32 code) {
    switch (code) {
    case 0x887A0001u: return "DXGI_ERROR_INVALID_CALL";
    case 0x887A0005u: return "DXGI_ERROR_DEVICE_REMOVED";
    case 0x887A0006u: return "DXGI_ERROR_DEVICE_HUNG";
    case 0x887A0007u: return "DXGI_ERROR_DEVICE_RESET";
    case 0x887A0020u: return "DXGI_ERROR_DRIVER_INTERNAL_ERROR";
    default: return "unknown";
    }
}

u64 gpu_vk_footprints(u32 f, u32 width, u32 height, u32 depth, u32 mips, u32 layers,
                      GpuTextureUploadRegion *regions) {
    u32 block = gpu_vk_block_bytes(f);
    // A format found in neither table leaves unit at 0, which makes every row size, every offset
    // and the returned total 0.
    u32 unit = block ? block : gpu_vk_pixel_bytes(f);
    if (mips == 0) mips = 1;
    if (layers == 0) layers = 1;
    if (depth == 0) depth = 1;
    u64 offset = 0, total = 0;
    for (u32 layer = 0; layer < layers; layer++) {
        for (u32 mip = 0; mip < mips; mip++) {
            u32 w = max_u32(1, width >> mip), h = max_u32(1, height >> mip), d = max_u32(1, depth >> mip);
            // Partial blocks count as whole ones: a width of 5 takes (5 + 3) / 4 = 2 blocks.
            u32 columns = block ? (w + 3) / 4 : w;
            u32 rows = block ? (h + 3) / 4 : h;
            GpuTextureUploadRegion *r = &regions[layer * mips + mip];
            *r = {};
            offset = align_up(offset, 512);
            r->staging_offset = offset;
            r->row_bytes = columns * unit;
            r->staging_row_pitch = (u32)align_up(r->row_bytes, 256);
            r->rows = rows;
            r->depth = d;
            r->staging_slice_size = (u64)rows * r->staging_row_pitch;
            // The last row is counted without its pitch padding, so the total can be smaller than
            // the next offset. A 10x10 BC1 mip has 3 rows of 24 bytes at pitch 256: the total is 2
            // * 256 + 24 = 536, while offset advances by 768 and the next mip aligns to 1024.
            total = offset + (u64)(d - 1) * r->staging_slice_size + (u64)(rows - 1) * r->staging_row_pitch + r->row_bytes;
            offset += r->staging_slice_size * d;
        }
    }
    return total;
}

u16 gpu_vk_float_to_half(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    u16 sign = (u16)((bits >> 16) & 0x8000);
    u32 e = (bits >> 23) & 0xFF;
    // The exponent bias drops from 127 to 15, a difference of 112, so anything at or below 112 has
    // no normal half exponent. 1.0 has e = 127, which gives 15 << 10 = 0x3C00.
    if (e <= 112) return sign;
    if (e >= 143) return (u16)(sign | 0x7C00);
    return (u16)(sign | ((e - 112) << 10) | ((bits >> 13) & 0x3FF));
}

b32 gpu_vk_ring_take(GpuRingCursor *ring, u64 n, u64 *position) {
    if (ring->size == 0 || n > ring->size) return 0;
    u64 p = align_up(ring->head, 512);
    // Positions grow without wrapping; the remainder by size is the byte offset in the ring. With
    // size 2048, head 1500 and n 600, p aligns to 1536, would cross the end, and moves to 2048,
    // which is offset 0. The skipped tail counts as used. The moved position stays 512-aligned
    // only if size is a multiple of 512.
    if ((p % ring->size) + n > ring->size) p = (p / ring->size + 1) * ring->size;
    // In that example 2648 - release_mark must not exceed 2048, so the GPU has to be done up to
    // 600. A refusal leaves head untouched, so the caller can retry once release_mark advances.
    if (p + n - ring->release_mark > ring->size) return 0;
    ring->head = p + n;
    *position = p;
    return 1;
}

void gpu_vk_store_text(char *out, u32 cap, const char *text, u32 len) {
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) len--;
    u32 start = 0;
    while (start < len && text[start] == ' ') start++;
    u32 n = len - start;
    // cap must be at least 1, because cap - 1 is unsigned and would wrap. With cap 4 and the bytes
    // a, b, C3, A9, n starts at 3, sees the continuation byte A9, steps back to 2 and stores "ab".
    if (n > cap - 1) {
        n = cap - 1;
        // Back off continuation bytes so the cut falls before a sequence's lead byte.
        while (n > 0 && ((u8)text[start + n] & 0xC0) == 0x80) n--;
    }
    memcpy(out, text + start, n);
    out[n] = 0;
}
