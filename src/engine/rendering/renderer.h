// The renderer's shared state as the asset types and the UI reach it: the
// paths of cooked shader variants, shader define lists and their hash, the
// feature flags that pick variants, the overlay pass the UI suspends, and
// the hash tables of pooled records.
#pragma once
#include "engine/gpu/gpu.h"
#include "lib/blob_asset.h"

struct MaterialKeywordBlob {
    StringBlob name;
    StringBlob value;
};

// Only the fields these operations read; the renderer that creates a state
// owns the rest.
struct RendererState {
    u32 gbuffer_enabled;
    u32 view_modes_enabled;
    u32 alpha_coverage_mode; // 0 off, 1 hardware, 2 mask
    u32 taau_enabled;
    GpuRenderTarget frame_render_target;
    u32 overlay_pass_open;
    u32 overlay_suspended;
};

// Open addressing over a power-of-two slot array; value 0xFFFFFFFF is empty.
struct RendererMapSlot {
    u32 key;
    u32 value;
};
struct RendererHashMap {
    RendererMapSlot *slots;
    u32 mask;
    u32 count;
};

// ---- shader assets and variants ----
// "cooked/shaders/<name>_vulkan.jxa", or with a variant hash
// "cooked/shaders/<name>_<hash in lower-case hex>_vulkan.jxa".
const char *shader_asset_path(const char *name, u64 variant_hash, Allocator a);
// The ".glsl" mapping: the source's file name without its extension.
const char *shader_asset_path_callback(const char *source_path, Allocator a);
// Defines of a material's keywords ("NAME" or "NAME_VALUE"), sorted.
u32 shader_defines_from_keywords(const MaterialKeywordBlob *keywords, u32 count, const char **defines, Allocator a);
u32 shader_defines_add_features(const char **defines, u32 count, b32 gbuffer, b32 taau, b32 view_modes, Allocator a);
u32 shader_defines_add_alpha_coverage(const char **defines, u32 count, b32 skip, u32 mode, Allocator a);
b32 shader_defines_contains(const char *const *defines, u32 count, const char *define);
// Stable, byte-wise unsigned; a prefix sorts first.
void shader_defines_sort(const char **defines, u32 count);
// 0 for an empty list; else FNV-1a 64 over the defines with '|' between.
u64 shader_defines_hash(const char *const *defines, u32 count);

// ---- feature flags ----
u32 renderer_gbuffer_enabled(const RendererState *s);
u32 renderer_taau_enabled(const RendererState *s);
u32 renderer_view_modes_enabled(const RendererState *s);
u32 renderer_alpha_coverage_mode(const RendererState *s);

// ---- the overlay pass ----
// 1 when it ended the open overlay pass (the frame target in `out` when given).
u32 renderer_overlay_suspend(RendererState *s, GpuRenderTarget *out);
// Begins the overlay pass again on the same target, keeping its contents.
void renderer_overlay_resume(RendererState *s);

// ---- pooled records ----
struct RendererBatchKey {
    u32 w[8];
    u32 ref_count;
    u8 key_byte;
};
u32 renderer_batch_key_hash(const RendererBatchKey *k);
// Removes the entry {key, value} by backward shift; the count drops only
// when an entry was removed. False when it was not there.
b32 renderer_map_remove(RendererHashMap *m, u32 key, u32 value);
