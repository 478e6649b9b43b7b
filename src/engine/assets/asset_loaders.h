// The engine's blob types as the asset system knows them: each type's
// layout (checked before anything reads the blob), its dependency and
// create callbacks, and the extension mappers that turn source paths into
// cooked ones.
#pragma once
#include "engine/assets/assets.h"
#include "engine/gpu/gpu.h"

// Appends the 24 loader entries of the engine's blob types.
void asset_register_types(AssetSystem *s);
// Appends the built-in extension mappers in their fixed order.
void asset_register_default_mappers(AssetSystem *s);
// The layout descriptions of the blob types and their records, for the
// engine's type table.
extern const TypeDesc *const ASSET_BLOB_TYPES[];
extern const u32 ASSET_BLOB_TYPE_COUNT;
const TypeDesc *asset_blob_type(const char *name);

// ---- extension mappers ----
struct AssetCookLayout {
    const char *const *source_roots;
    u32 source_root_count;
    const char *cooked_root;
};
const AssetCookLayout *asset_cook_layout();
const char *asset_strip_root(const AssetCookLayout *layout, const char *path);
const char *asset_map_jxtext(const char *path, Allocator a);
const char *asset_map_model_file(const char *path, Allocator a);
const char *asset_map_source_file(const char *path, Allocator a);
const char *asset_map_shader_source(const char *path, Allocator a);
const char *gpu_compression_name(u32 compression);

// ---- the renderer's side of materials ----
// What the renderer state offers the material type, in place of the
// engine's "RendererState" service and the renderer's define lists (tests).
// Without either, every feature is off and a variant follows its keywords.
struct AssetShaderOps {
    // False without a renderer state; otherwise its switches.
    b32 (*features)(b32 *gbuffer, b32 *taau, b32 *view_modes, u32 *alpha_coverage_mode);
    // The variant hash of one pass: its keywords (a BlobPtr of
    // MaterialKeywordBlob) and the feature defines.
    u64 (*variant_hash)(const BlobPtr *keywords, b32 gbuffer, b32 taau, b32 view_modes, u32 alpha_coverage_mode);
    // The cooked path of a shader variant.
    const char *(*asset_path)(const char *name, u64 variant_hash, Allocator a);
};
void asset_set_shader_ops(const AssetShaderOps *ops);
// "cooked/shaders/<name>_vulkan.jxa", or with a hash
// "cooked/shaders/<name>_<hex>_vulkan.jxa" (the renderer's ops win when set).
const char *asset_shader_variant_path(const char *name, u64 variant_hash, Allocator a);

// What a material property's 24-byte value holds.
enum MaterialPropertyType : u32 {
    MAT_PROP_FLOAT = 0,
    MAT_PROP_VEC2 = 1,
    MAT_PROP_VEC3 = 2,
    MAT_PROP_VEC4 = 3,
    MAT_PROP_MAT4 = 4,
    MAT_PROP_TEXTURE = 5, // a texture reference
    MAT_PROP_COLOR3 = 6,
    MAT_PROP_COLOR4 = 7,
    MAT_PROP_RENDER_TARGET = 8,
    MAT_PROP_UINT = 9,
};

enum AudioFileFormat : u32 {
    AUDIO_FORMAT_WAV = 0,
    AUDIO_FORMAT_OGG = 1,
    AUDIO_FORMAT_QOA = 2,
};

// ---- callbacks ----
void *asset_bind_first_ref(const AssetCreateContext *ctx);
AssetDependencyList *texture_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe, Allocator a);
AssetDependencyList *font_family_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                            Allocator a);
void *font_family_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *material_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                         Allocator a);
// Fills deps[first .. first + 2] for one pass: its material shader text,
// its shader variant and its source; returns 3. `keywords` is the pass's
// list inside the blob.
u32 material_pass_deps(AssetDependency *deps, u32 first, const char *source, const BlobPtr *keywords, b32 gbuffer,
                       b32 taau, b32 view_modes, u32 alpha_coverage_mode, Allocator a);
void *material_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *scene_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe, Allocator a);
void *scene_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *asset_header_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                       Allocator a);
AssetDependencyList *audio_clip_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                           Allocator a);
AssetDependencyList *hdr_environment_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                                Allocator a);
AssetDependencyList *splat_scene_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                            Allocator a);
AssetDependencyList *vfx_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe, Allocator a);
void *vfx_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *model_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe, Allocator a);
void *model_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *particle_material_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                                  Allocator a);
void *particle_material_asset_create(const AssetCreateContext *ctx);
AssetDependencyList *terrain_asset_deps(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                        Allocator a);
void *terrain_asset_create(const AssetCreateContext *ctx);

// ---- textures on the GPU ----
// A ready texture asset's image (KTX or an image file) made into a GPU
// texture; 0 after a log line when there are no bytes or the GPU refuses.
GpuTexture texture_asset_make_gpu_texture(AssetSystem *s, AssetHandle texture);
