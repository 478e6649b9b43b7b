// Cooked shader variants: the blob asset a shader program is cooked into
// (byte code per stage and its binding records) and the programs built
// into the executable in that form. Vulkan byte code is SPIR-V.
#pragma once
#include <stddef.h>

#include "lib/blob_asset.h"

struct ShaderVariantBlobAsset {
    BlobAssetHeader header;
    BlobPtr vs_bytecode; // u8
    BlobPtr fs_bytecode;
    BlobPtr cs_bytecode;
    BlobPtr uniform_blocks;   // GpuUniformBlockDesc
    BlobPtr srv_buffers;      // GpuStructuredBufferDesc
    BlobPtr uav_buffers;      // GpuStructuredBufferDesc
    BlobPtr texture_bindings; // GpuTextureBindingDesc
    BlobPtr sampler_bindings; // GpuSamplerBindingDesc
    u32 vertex_stride;
    BlobPtr vertex_attrs;     // GpuVertexAttr
    u32 push_constants_size;
    u8 push_constants_stage;
    u8 _pad0[3];
    u32 push_constants_binding;
    u32 push_constants_base_instance;
    u32 thread_group_x, thread_group_y, thread_group_z;
    u32 has_srv_heap;
    u32 has_vs, has_fs, has_cs;
    u32 fs_output_mask;
    u32 _pad1;
};
static_assert(sizeof(ShaderVariantBlobAsset) == 256, "the cooked variant is 256 bytes with its header");
static_assert(offsetof(ShaderVariantBlobAsset, vertex_stride) == 184, "layout of the cooked variant");
static_assert(offsetof(ShaderVariantBlobAsset, push_constants_size) == 204, "layout of the cooked variant");
static_assert(offsetof(ShaderVariantBlobAsset, fs_output_mask) == 248, "layout of the cooked variant");

// A cooked shader built into the program under its asset path.
struct GpuBuiltinShader {
    const char *path; // "cooked/shaders/<name>_vulkan.jxa"
    const u8 *data;
    u32 size;
};

// The built-in cooked shader of that path, or null.
const GpuBuiltinShader *gpu_builtin_shader(const char *path);
// Every built-in cooked shader.
const GpuBuiltinShader *gpu_builtin_shaders(u32 *out_count);
// The byte code of a stage (GPU_STAGE_VERTEX or GPU_STAGE_FRAGMENT) inside a
// cooked variant and its length in bytes; null when the variant has none.
const void *shader_variant_code(const ShaderVariantBlobAsset *variant, u32 stage, u32 *out_len);
