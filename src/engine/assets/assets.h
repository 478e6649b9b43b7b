// The asset system: a path and a type name become a reference-counted
// AssetHandle whose blob loads in the background on the application lanes
// (one loader job per lane and one dependency job per update, on the
// system's task queue) and is handed over through a completion callback.
// Every path loads once; blobs from outside are checked whole before any
// field is read; a damaged blob, a missing dependency or a dependency cycle
// fails that asset with its log line and nothing else.
#pragma once
#include "lib/blob_asset.h"
#include "lib/handle_array.h"

struct AssetSystem; // assets_internal.h

// HandleArray handle: slot in the low 32 bits of `id`, generation in the
// high 32; {} (id 0) is none. A record of its own, so that it cannot pass
// as a GPU or font handle.
struct AssetHandle {
    u64 id;
    friend bool operator==(AssetHandle, AssetHandle) = default;
};

enum AssetSlotState : u32 {
    ASSET_STATE_NONE = 0,
    ASSET_STATE_QUEUED = 1,
    ASSET_STATE_READING = 2,
    ASSET_STATE_WAITING = 3,
    ASSET_STATE_READY = 4,
    ASSET_STATE_FAILED = 5,
};

// Zero fields take the defaults.
struct AssetSystemDesc {
    u64 main_heap_reserve;  // 0: 64 MiB
    u64 lane_heap_reserve;  // 0: 256 MiB
    u64 initial_commit;     // 0: 4 MiB
    u32 reads_per_lane;     // 0: 64
    const char *base_url;   // null or empty: local files only
    u32 http_only;          // with a base URL: never read or keep local files
    u32 no_default_types;   // no type registry, no catalog request
    u32 no_default_mappers; // no built-in extension mappers
    u32 no_catalog;         // the program ships no "catalog.jxa": it is not asked for
};

struct AssetLoadedEvent {
    AssetHandle handle;
    void *data;
    u64 size;
    void *user_data;
};
typedef void (*AssetLoadedFn)(const AssetLoadedEvent *event);

struct AssetRequest {
    const char *path;
    AssetLoadedFn callback; // may be null
    const char *type_name;  // may be null
    void *user_data;
};

struct AssetDependency {
    const char *path;
    u32 raw;
    u64 type_hash; // 0: known once the header arrives
    u32 compressed;
};

struct AssetDependencyList {
    AssetDependency *items;
    u32 count;
};

struct AssetCreateContext {
    u8 *bytes;
    u32 size;
    void *root;
    const char *path;
    u32 path_hash;
    u64 type_hash;
    const AssetHandle *deps;
    u32 dep_count;
    AssetSystem *system;
    Allocator allocator;
};

// Dependency callback: (out list, blob, size, no-probe, allocator). With
// no-probe set it must not look at the file system.
typedef AssetDependencyList *(*AssetDepsFn)(AssetDependencyList *out, const u8 *blob, u32 size, u32 no_probe,
                                            Allocator a);
// Create callback: the runtime data, or null for failure.
typedef void *(*AssetCreateFn)(const AssetCreateContext *ctx);
// Extension mapper: a new path in `a`.
typedef const char *(*AssetMapFn)(const char *path, Allocator a);

struct AssetLoaderEntry {
    u64 type_hash;
    AssetCreateFn create;
    AssetDepsFn deps;
    u32 compressed;
    const TypeDesc *layout; // the blob's layout, checked before anything reads it; null: header only
    u32 in_place;           // no dependencies and `create` only reads: an embedded blob is used where it lies
};

struct AssetExtensionMapper {
    const char *extension; // with the dot
    AssetMapFn map;
};

struct AssetEmbeddedBlob {
    u32 path_hash;
    const u8 *bytes;
    u32 size;
};

// ---- system and handles ----
// On a lane thread; null desc = every default.
AssetSystem *asset_system_create(const AssetSystemDesc *desc);
// The bytes are not copied and must outlive the system; start-up only.
void asset_register_embedded(AssetSystem *s, const char *path, const void *bytes, u32 size);
void asset_register_loader(AssetSystem *s, const AssetLoaderEntry *entry);
void asset_register_extension_mapper(AssetSystem *s, const char *extension, AssetMapFn map);
AssetHandle asset_request(AssetSystem *s, const AssetRequest *request);
AssetHandle asset_request_ex(AssetSystem *s, const AssetRequest *request, u32 raw);
void asset_release(AssetSystem *s, AssetHandle handle);
u32 asset_state(AssetSystem *s, AssetHandle handle);
void *asset_data(AssetSystem *s, AssetHandle handle);
// The loaded bytes a reference inside a blob names: by its handle, else by
// a ready asset of its path. Null and 0 when none.
const u8 *asset_ref_bytes(AssetSystem *s, const BlobAssetRef *ref, u32 *out_size);
AssetHandle asset_find_ready_by_path(AssetSystem *s, const char *path);
AssetHandle asset_find_ready(AssetSystem *s, const char *path);
// Reference count of a live handle, 0 otherwise (tests, diagnostics).
u32 asset_ref_count(AssetSystem *s, AssetHandle handle);

// ---- paths ----
u32 asset_path_hash(const char *path);
// `guess` non-null: a bare path is placed under "cooked/" without probing
// and *guess is set.
const char *asset_path_normalize(const char *path, b32 base_url_set, u32 *guess, Allocator a);
const char *asset_map_extension(AssetSystem *s, const char *path, Allocator a);
const char *asset_zst_path(const char *path, Allocator a);

// ---- jobs ----
// Every application lane, once per frame.
void asset_system_update(AssetSystem *s);
// Gives back the pages free in the system's heaps after a burst of loads
// (copies of images that went to the GPU); any thread, loads may continue.
void asset_system_trim(AssetSystem *s);
// 1 when no load is queued, reading or waiting for its dependencies: an
// update would deliver nothing.
b32 asset_system_idle(AssetSystem *s);
