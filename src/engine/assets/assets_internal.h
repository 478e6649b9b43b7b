// The asset system's own machinery, for its sources, its loaders and its
// tests: the system record and its slots, in-flight loads and their
// results, header validation and the loader and dependency jobs. Callers
// use assets.h.
#pragma once
#include "engine/assets/assets.h"
#include "lib/multicore.h"

struct OsMutex;
struct OsCondVar;
struct OsReadJob;
struct HttpRequest;
struct TlsfHeap;

struct AssetKey {
    const char *path;
    u32 path_hash;
    u32 raw;
    u32 compressed;
    u64 type_hash;
    const AssetEmbeddedBlob *embedded;
    u32 lookup_only;
};

// {capacity, count, maximum (0: none), data, allocator}; doubles when full.
template <typename T> struct AssetList {
    u32 capacity;
    u32 count;
    u32 maximum;
    T *data;
    Allocator *allocator;
};

struct AssetSlot {
    u32 state;
    char *path;
    u32 path_hash;
    void *data;
    u8 *bytes;
    u32 size;
    u8 owner; // 0: main heap; ASSET_OWNER_EMBEDDED; else 1 + the lane whose heap holds the bytes
    const u8 *source_bytes;
    u32 source_size;
    u64 type_hash;
    u32 dep_count;
    AssetHandle *deps;
    u32 deps_ready;
    AssetLoadedFn callback;
    void *user_data;
    u32 raw;
    u32 compressed;
    u32 ref_count;
};

struct AssetInflightLoad {
    AssetHandle handle;
    char *path; // the load's own copy: the slot may be released meanwhile
    u32 path_hash;
    const u8 *source_bytes;
    u32 source_size;
    u32 raw;
    u32 compressed;
    u32 failed;
    OsReadJob *read;
    HttpRequest *http;
};

// The bytes are the program's own embedded blob, read in place: nobody frees them.
constexpr u8 ASSET_OWNER_EMBEDDED = 0xFF;

struct AssetLoadResult {
    AssetHandle handle;
    u8 *bytes;
    u32 size;
    void *created;
    u64 type_hash;
    AssetDependencyList deps;
    AssetKey *keys;
    AssetHandle *dep_handles;
    u32 dep_count;
    u32 ok;
    u32 has_deps;
    u32 copy_needed;
    u8 owner;
};

// A TLSF heap behind a lock: reader threads fill lane heaps while lanes free
// into them. The lock is a word (0 free, 1 held, 2 held with waiters), so
// heaps take nothing from the OS layer's object pool.
struct AssetHeap {
    TlsfHeap *heap;
    u32 lock;
    Allocator tlsf;
    Allocator allocator; // the locked one
};

struct AssetLaneLoader {
    AssetHeap heap;
    AssetInflightLoad *inflight;
    u32 count;
    u32 http_count;
};

struct AssetLaneResults {
    AssetLoadResult *results;
    u32 count;
    ArenaTemp scratch; // where the loader job's transient memory began
    u32 has_scratch;
};

struct AssetMapEntry {
    u32 key;
    AssetHandle handle;
};

struct AssetLoaderTaskArgs {
    AssetSystem *system;
    u32 lane;
};

struct AssetSystem {
    HandleArray slots;
    AssetList<AssetLoaderEntry> loaders;
    AssetList<AssetExtensionMapper> mappers;
    AssetList<AssetEmbeddedBlob> embedded;
    AssetList<AssetHandle> load_queue;
    u32 queue_cursor;
    AssetList<AssetHandle> waiting;
    AssetMapEntry *map;
    u32 map_mask;
    u32 map_count;
    AssetLaneLoader *lanes;
    u32 reads_per_lane;
    u32 pending_local;
    u32 http_in_flight;
    u32 jobs_waiting;
    OsCondVar *cond;
    char *base_url;
    u32 http_only;
    AssetHeap main;
    Allocator heap; // == main.allocator
    MCRTaskQueue queue;
    OsMutex *mutex;
    AssetLaneResults *results;
    u32 lane_count;
    AssetHandle catalog;
    AssetLoaderTaskArgs *task_args; // lane count + 1
};

// ---- shared by the system and its jobs (assets.cpp, assets_jobs.cpp) ----
static constexpr u32 ASSET_MAX_LANES = 254;

template <typename T> inline void asset_list_init(AssetList<T> *l, Allocator *a, u32 capacity) {
    l->capacity = capacity;
    l->count = 0;
    l->maximum = 0;
    l->allocator = a;
    l->data = alloc_array<T>(*a, capacity);
}

template <typename T> inline T *asset_list_push(AssetList<T> *l, const T &item) {
    if (l->count == l->capacity) {
        u32 grown = l->capacity ? l->capacity * 2 : 8;
        T *data = (T *)l->allocator->realloc(l->allocator->context, l->data, (u64)grown * sizeof(T), 1);
        JX_ASSERT(data);
        l->data = data;
        l->capacity = grown;
    }
    l->data[l->count] = item;
    return &l->data[l->count++];
}

AssetSlot *asset_slot_of(const AssetSystem *s, AssetHandle h);
char *asset_cstr_dup(Allocator a, const char *text);
void asset_free_with(Allocator a, void *p);
// Frees bytes of the heap that owns them; an embedded blob is only paged out.
void asset_free_bytes(AssetSystem *s, u8 owner, u8 *bytes, u32 size);
void asset_wake_waiters(AssetSystem *s);
void asset_heap_trim(AssetHeap *h);
AssetHandle asset_map_find(const AssetSystem *s, const char *path, u32 path_hash, u32 raw);
// A dependency's key: its normalised, mapped path and what it is.
void asset_fill_key(AssetSystem *s, const AssetDependency *d, u32 guesses, Allocator a, AssetKey *k);

// ---- slots ----
// Mutex held. Returns the handle; *created = 1 when a new slot was queued.
AssetHandle asset_acquire(AssetSystem *s, const AssetKey *key, AssetLoadedFn callback, void *user_data,
                          u32 *created);

// ---- loading (the loader jobs call these) ----
// 1 when an HTTP request was started.
u32 asset_load_start(AssetSystem *s, Allocator lane_heap, AssetInflightLoad *load);
void asset_load_finish(AssetSystem *s, u32 lane, AssetInflightLoad *load, Allocator scratch, AssetLoadResult *out);
void asset_validate_header(AssetSystem *s, AssetHandle handle, const char *path, u32 path_hash, u32 raw,
                           u32 no_probe, u8 *bytes, u32 size, u32 copy_needed, u8 owner, u32 deps_are_guesses,
                           Allocator scratch, AssetLoadResult *out);
const AssetLoaderEntry *asset_find_loader(const AssetSystem *s, u64 type_hash);

// ---- jobs ----
// Task bodies of the update: an AssetLoaderTaskArgs {system, lane index},
// and for the dependency task {system, lane count}.
void asset_loader_task(void *args);
void asset_dependency_task(void *args);
void asset_loader_job(AssetSystem *s, u32 lane);
void asset_dependency_job(AssetSystem *s, u32 lane_count);
// The slot's create callback over its final bytes; then ready (and its
// completion callback) or failed.
void asset_create_step(AssetSystem *s, AssetSlot *slot, AssetHandle handle);
