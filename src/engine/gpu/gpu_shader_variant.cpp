/*
 * Finds built-in cooked shaders by a linear search on their path, and locates a stage's byte code
 * inside a cooked variant without copying it.
 */
#include "engine/gpu/gpu_shader_variant.h"

#include "engine/gpu/gpu.h"
#include "lib/strings.h"

// Made at build time from shaders/ (cmake/shaders.cmake).
extern const GpuBuiltinShader g_builtin_shader_table[];
extern const u32 g_builtin_shader_count;

const GpuBuiltinShader *gpu_builtin_shaders(u32 *out_count) {
    *out_count = g_builtin_shader_count;
    return g_builtin_shader_table;
}

const GpuBuiltinShader *gpu_builtin_shader(const char *path) {
    for (u32 i = 0; i < g_builtin_shader_count; i++)
        if (cstr_equal(g_builtin_shader_table[i].path, path)) return &g_builtin_shader_table[i];
    return nullptr;
}

const void *shader_variant_code(const ShaderVariantBlobAsset *variant, u32 stage, u32 *out_len) {
    const BlobPtr *p = stage == GPU_STAGE_VERTEX ? &variant->vs_bytecode : stage == GPU_STAGE_FRAGMENT ? &variant->fs_bytecode : nullptr;
    *out_len = 0;
    if (!p || p->size == 0) return nullptr;
    *out_len = p->size;
    // The offset counts from the BlobPtr's own address, so the variant must be read in place in
    // its blob; a copied struct would point elsewhere.
    return (const u8 *)p + p->offset;
}
