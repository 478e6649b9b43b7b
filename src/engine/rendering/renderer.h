// The renderer's shared state as the asset types and the UI reach it: the
// paths of cooked shader variants, shader define lists and their hash, the
// feature flags that pick variants, the overlay pass the UI suspends, and
// the hash tables of pooled records.
#pragma once
#include "engine/gpu/gpu.h"
#include "lib/blob_asset.h"
#include "lib/handle_array.h"
#include "lib/offset_allocator.h"

struct MaterialKeywordBlob {
    StringBlob name;
    StringBlob value;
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

constexpr u32 RENDERER_NONE = 0xFFFFFFFFu;

// The pooled records, as far as their release reads them; the renderer
// that makes them owns the rest of their meaning.
struct RendererGeometry {
    u32 id;        // with `key`, names the geometry to its pool
    u32 _r0;
    u32 key;
    u32 _r1[2];
    u32 range;     // handed to the release queue
    u8 rest[92];
};
static_assert(sizeof(RendererGeometry) == 116, "geometry records are 116 bytes");

struct GeometryPendingEntry {
    u32 id;
    u32 _r0;
    u32 key;
    u8 rest[100];
};
static_assert(sizeof(GeometryPendingEntry) == 112, "pending geometry entries are 112 bytes");

struct GeometryReleaseEntry {
    u32 key, range, one_a, one_b;
    u64 frame; // the GPU frame of the free
};

struct GeometryPool {
    GeometryPendingEntry *pending;
    u32 pending_count;
    u32 drain_claim;
    GeometryReleaseEntry *queue;
    u32 queue_count, queue_capacity;
    Allocator allocator;
};

struct RendererMaterialRecord {
    u64 shared;           // handle into the shared-material pool
    u32 ref_count;
    u32 first_draw_item;  // slot, RENDERER_NONE = none
    u32 position_second;  // RENDERER_NONE = not listed
    u32 position_first;
};

struct RendererBufferView {
    u32 first, count, token; // count 0: no range
};

// The shared GPU-side part of materials with equal contents.
struct RendererMaterial {
    RendererBufferView buffer_view;
    u32 share_count;
    u32 content_hash;
    u32 in_map;
};

enum : u8 {
    RENDERER_DRAW_NO_INSTANCE = 1u << 2,
    RENDERER_DRAW_CALLBACK = (1u << 3) | (1u << 6) | (1u << 7),
};

struct RendererDrawItem {
    u8 payload[24]; // handed to the release callback
    u16 batch_key;  // 0xFFFF = none
    u8 flags;
    u8 _r0;
};

struct RendererBatchKey {
    u32 w[8];
    u32 ref_count;
    u8 key_byte;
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

    GeometryPool *geometry_pool;
    GpuStagedBuffer material_buffer;
    GpuStagedBuffer instance_buffer; // 64-byte records; bit 23 of the u32 at byte 56 marks active
    OffsetAllocator *instance_allocator;
    // By draw-item slot.
    u64 *instance_allocations;
    u64 *draw_item_material;
    u32 *draw_item_prev, *draw_item_next;
    RendererBatchKey *batch_keys;
    u32 batch_key_count;
    RendererHashMap batch_key_map;
    u16 *free_keys;
    u32 free_key_count, free_key_capacity;
    Allocator allocator;
    HandleArray geometries, materials, shared_materials, draw_items;
    RendererHashMap content_map;
    u64 *material_list[2];
    u32 material_list_count[2];
    u64 *active_items; // bit set by draw-item slot
    u32 active_count;
    void (*release_callback)(void *user, const u8 payload[24]);
    void *release_user;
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

// ---- material passes ----
enum RendererPhase : u32 {
    RENDERER_PHASE_SHADOW = 0,
    RENDERER_PHASE_HDR_OPAQUE = 1,
    RENDERER_PHASE_BEFORE_TRANSPARENT = 2,
    RENDERER_PHASE_HDR_TRANSPARENT = 3,
    RENDERER_PHASE_AFTER_RESOLVE = 4,
    RENDERER_PHASE_OVERLAY = 5,
    RENDERER_PHASE_DEPTH_PREPASS = 6,
    RENDERER_PHASE_AFTER_SHADOWS = 7,
    RENDERER_PHASE_AFTER_DEPTH_PREPASS = 8,
    RENDERER_PHASE_BEFORE_RESOLVE = 9,
    RENDERER_PHASE_BEFORE_SHADOWS = 10,
    RENDERER_PHASE_HDR_BACKGROUND = 11,
    RENDERER_PHASE_COUNT = 12,
};

struct MaterialPassBlob {
    StringBlob source;
    u32 phase; // RendererPhase
    i32 order;
    u32 state_mask;
    u32 cull_mode;
    u32 depth_compare;
    u32 depth_write;
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    GpuBlendState blend;
    u32 material_shader_handle[2]; // u64 run-time handles, 4-byte aligned in the blob
    u32 variant_handle[2];
    BlobPtr keywords; // MaterialKeywordBlob
};
static_assert(sizeof(MaterialPassBlob) == 100, "material passes are 100 bytes");

// The material asset's root record (its type belongs to the material asset
// type); the pass listing reads it at its fixed offsets.
struct MaterialBlobAsset;
enum : u32 {
    MATERIAL_BLOB_SHADER_SOURCE = 56, // BlobAssetRef: its path first
    MATERIAL_BLOB_SHADER_HANDLE = 80,
    MATERIAL_BLOB_VARIANT_HANDLE = 88,
    MATERIAL_BLOB_KEYWORDS = 176,
    MATERIAL_BLOB_PASSES = 192,
};

struct MaterialPassView {
    const StringBlob *source;
    const BlobPtr *keywords;
    u32 phase;
    i32 pass_index; // -1: the material's base pass
    const void *material_shader_handle;
    const void *variant_handle;
};
// The base pass (when it has a source) and every pass with a source, at most max.
u32 material_pass_list(const MaterialBlobAsset *material, MaterialPassView *views, u32 max);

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

// ---- releases of pooled records ----
// A stale handle makes each of them do nothing.
void renderer_draw_item_release(RendererState *s, u64 draw_item);
void renderer_material_release(RendererState *s, u64 material);
void renderer_geometry_release(RendererState *s, u64 geometry);
void renderer_material_share_release(RendererState *s, u64 shared);
// Queues the geometry's GPU ranges for a later drain (fatal during one).
void geometry_pool_free(GeometryPool *pool, const RendererGeometry *geometry);
void renderer_batch_key_release(RendererState *s, u32 key_index);
u32 renderer_batch_key_hash(const RendererBatchKey *k);
// Removes the entry {key, value} by backward shift; the count drops only
// when an entry was removed. False when it was not there.
b32 renderer_map_remove(RendererHashMap *m, u32 key, u32 value);
