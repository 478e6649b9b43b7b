// The asset system's record and its requests: locked heaps, the handle map,
// creation and registration, requests and references, paths, and the start
// and finish of one load. The jobs that run loads are in assets_jobs.cpp.
#include "engine/assets/assets_internal.h"

#include <string.h>

#include "engine/assets/asset_loaders.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/zip.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"
#include "os/os_sync.h"

// Turns asset paths into reference-counted slots and prepares the bytes behind them. A request
// normalizes and maps its path into a key, and asset_acquire then either adds a reference to the
// slot the hash map finds or queues a new one. asset_load_start begins a file read or HTTP
// transfer, asset_load_finish collects the bytes, and asset_validate_header checks the blob and
// either creates the object or lists the keys of its dependencies. Slots, map and queue are
// changed under the mutex, while the heaps have locks of their own. Loaders and mappers must be
// registered before the requests that rely on them.
static constexpr u32 ASSET_MAP_SALT = 0x9E3779B9u;
static constexpr u32 ASSET_MAX_TOTAL_READS = 640;

// ---- locked heaps ----

static void asset__lock(u32 *word) {
    // The word is 0 when free, 1 when held and 2 when held with a possible sleeper. Without
    // contention the lock is one compare-and-swap from 0 to 1.
    u32 c = 0;
    if (__atomic_compare_exchange_n(word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    for (int spin = 0; spin < 64; spin++) {
        __builtin_ia32_pause();
        // A failed compare-exchange stores the value it saw in c, so c goes back to 0 before the
        // next try. Left at 1, it would match a held lock and take it a second time.
        c = 0;
        if (__atomic_compare_exchange_n(word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    }
    while (__atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE) != 0) os_wait_address(word, 2, 1000);
}

static void asset__unlock(u32 *word) {
    // The slow path of asset__lock takes the word by writing 2, even if no other thread sleeps. An
    // unlock that finds 2 may therefore wake nobody, but one that finds 1 knows there is no
    // sleeper to wake.
    if (__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) == 2) os_wake_address(word);
}

// The context is the AssetHeap, not the TLSF heap: the wrapper takes the heap's lock and forwards
// to the inner allocator, so several threads can allocate from and free into the same heap.
static void *asset__heap_alloc(void *ctx, u64 size, u64 align, b32 zero) {
    AssetHeap *h = (AssetHeap *)ctx;
    asset__lock(&h->lock);
    void *p = h->tlsf.alloc(h->tlsf.context, size, align, zero);
    asset__unlock(&h->lock);
    return p;
}
static void *asset__heap_realloc(void *ctx, void *ptr, u64 size, b32 zero) {
    AssetHeap *h = (AssetHeap *)ctx;
    asset__lock(&h->lock);
    void *p = h->tlsf.realloc(h->tlsf.context, ptr, size, zero);
    asset__unlock(&h->lock);
    return p;
}
static void asset__heap_free(void *ctx, void *ptr) {
    AssetHeap *h = (AssetHeap *)ctx;
    asset__lock(&h->lock);
    h->tlsf.free(h->tlsf.context, ptr);
    asset__unlock(&h->lock);
}
// Reset and destroy do nothing, so code holding a copy of this allocator cannot wipe a heap that
// other assets still live in.
static void asset__heap_reset(void *) {}
static void asset__heap_destroy(void *) {}
static u64 asset__heap_capacity(void *ctx) { return ((AssetHeap *)ctx)->heap->reserved; }
static u64 asset__heap_used(void *ctx) { return tlsf_used_bytes(((AssetHeap *)ctx)->heap); }
static u64 asset__heap_remaining(void *ctx) {
    AssetHeap *h = (AssetHeap *)ctx;
    return h->heap->reserved - tlsf_used_bytes(h->heap);
}

void asset_heap_trim(AssetHeap *h) {
    asset__lock(&h->lock);
    tlsf_trim(h->heap);
    asset__unlock(&h->lock);
}

static void asset__heap_init(AssetHeap *h, TlsfHeap *heap) {
    h->heap = heap;
    h->lock = 0;
    allocator_from_tlsf(&h->tlsf, heap);
    // The allocator keeps h as its context, so an AssetHeap must not move once it is set up.
    // s->main and the lane entries are initialized in their final place for this reason.
    h->allocator = Allocator{asset__heap_alloc, asset__heap_realloc, asset__heap_reset, asset__heap_destroy,
                             asset__heap_free, asset__heap_capacity, asset__heap_used, asset__heap_remaining, h};
}

// ---- small helpers ----

u32 asset_path_hash(const char *path) { return reflect_typehash(path); }

AssetSlot *asset_slot_of(const AssetSystem *s, AssetHandle h) {
    // Generation 0 marks the null handle, the same test the map uses for an empty entry. Callers
    // must expect null here.
    if (handle_generation(h.id) == 0) return nullptr;
    return (AssetSlot *)handle_array_get(&s->slots, h.id);
}

// Gives the raw and the typed load of one path different keys, so both can exist as separate
// slots. A path hash of 0 gives key 0 when typed and 0x9E3779B9 when raw.
static u32 asset__map_key(u32 path_hash, u32 raw) { return raw ? path_hash ^ ASSET_MAP_SALT : path_hash; }

char *asset_cstr_dup(Allocator a, const char *text) {
    u32 len = (u32)strlen(text);
    return cstr_dup(a, text, len);
}

void asset_free_with(Allocator a, void *p) {
    if (p) a.free(a.context, p);
}

static Allocator asset__owner_heap(AssetSystem *s, u8 owner) {
    // Owner 0 is the main heap and owner n is lane n - 1, so lane 3's bytes carry owner 4.
    // Embedded bytes belong to no heap and must be handled before this call.
    JX_ASSERT(owner != ASSET_OWNER_EMBEDDED);
    return owner == 0 ? s->heap : s->lanes[owner - 1].heap.allocator;
}

void asset_free_bytes(AssetSystem *s, u8 owner, u8 *bytes, u32 size) {
    if (!bytes) return;
    // An embedded blob used in place stays the program's, but what was read
    // of it need not stay resident: a glyph page's 4 MiB, once uploaded, are
    // read again only if the page is loaded again.
    if (owner == ASSET_OWNER_EMBEDDED) os_mem_page_out(bytes, size);
    else asset_free_with(asset__owner_heap(s, owner), bytes);
}

const AssetLoaderEntry *asset_find_loader(const AssetSystem *s, u64 type_hash) {
    // The first match wins, so registering a second loader for the same type hash later does not
    // replace the earlier one.
    for (u32 i = 0; i < s->loaders.count; i++)
        if (s->loaders.data[i].type_hash == type_hash) return &s->loaders.data[i];
    return nullptr;
}

static const AssetEmbeddedBlob *asset__find_embedded(const AssetSystem *s, u32 path_hash) {
    for (u32 i = 0; i < s->embedded.count; i++)
        if (s->embedded.data[i].path_hash == path_hash) return &s->embedded.data[i];
    return nullptr;
}

static b32 asset__has_base_url(const AssetSystem *s) { return s->base_url && s->base_url[0]; }

// ---- the handle map ----

static void asset__map_put(AssetMapEntry *map, u32 mask, u32 key, AssetHandle h) {
    // Linear probing: the entry goes into the first empty place at or after its home, wrapping at
    // the end. The loop stops only at an empty place, so the caller must guarantee one, and
    // duplicates are not looked for.
    u32 i = key & mask;
    while (handle_generation(map[i].handle.id) != 0) i = (i + 1) & mask;
    map[i].key = key;
    map[i].handle = h;
}

static void asset_map_insert(AssetSystem *s, u32 key, AssetHandle h) {
    u32 entries = s->map_mask + 1;
    // Keeps the map at most half full, which bounds the probe chains and leaves the empty entries
    // that end a search. With 4096 entries the 2048th insert still fits (2 * 2048 = 4096), and the
    // 2049th needs 4098 and doubles the map to 8192.
    if (entries < 2 * (s->map_count + 1)) {
        u32 grown = entries * 2;
        AssetMapEntry *map = alloc_array<AssetMapEntry>(s->heap, grown);
        JX_ASSERT(map);
        // The mask has changed, so entries are put in again from their stored keys rather than
        // copied over; a home of key & 4095 may become one 4096 places higher.
        for (u32 i = 0; i < entries; i++)
            if (handle_generation(s->map[i].handle.id) != 0) asset__map_put(map, grown - 1, s->map[i].key, s->map[i].handle);
        asset_free_with(s->heap, s->map);
        s->map = map;
        s->map_mask = grown - 1;
    }
    asset__map_put(s->map, s->map_mask, key, h);
    s->map_count++;
}

AssetHandle asset_map_find(const AssetSystem *s, const char *path, u32 path_hash, u32 raw) {
    u32 key = asset__map_key(path_hash, raw);
    for (u32 i = key & s->map_mask;; i = (i + 1) & s->map_mask) {
        const AssetMapEntry *e = &s->map[i];
        // An empty entry ends the probe chain, so the path is not in the map.
        if (handle_generation(e->handle.id) == 0) return {};
        if (e->key != key) continue;
        const AssetSlot *slot = asset_slot_of(s, e->handle);
        // Different paths can share a key, so the path and the raw flag decide. On a mismatch the
        // search goes on along the chain.
        if (slot && slot->raw == raw && strcmp(slot->path, path) == 0) return e->handle;
    }
}

// Backward-shift deletion keeps every probe chain unbroken.
static void asset__map_remove(AssetSystem *s, u32 key, AssetHandle h) {
    u32 mask = s->map_mask;
    u32 hole = key & mask;
    while (s->map[hole].handle != h) {
        // Reaching an empty entry means the handle is not under this key; the map and its count
        // stay as they were.
        if (handle_generation(s->map[hole].handle.id) == 0) return;
        hole = (hole + 1) & mask;
    }
    for (u32 i = (hole + 1) & mask; handle_generation(s->map[i].handle.id) != 0; i = (i + 1) & mask) {
        u32 home = s->map[i].key & mask;
        // The entry may move when its home does not lie in (hole, i].
        b32 in_range = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        // Example with hole 3 and i 5: an entry whose home is 4 stays, since its search starts
        // after the hole, while one with home 3 or 2 moves back, or its search would stop at the
        // hole. When the range wraps, as with hole 6 and i 1, homes 7, 0 and 1 stay.
        if (!in_range) {
            s->map[hole] = s->map[i];
            hole = i;
        }
    }
    s->map[hole] = AssetMapEntry{};
    s->map_count--;
}

// ---- creation and registration ----

AssetSystem *asset_system_create(const AssetSystemDesc *desc) {
    // A null description and zero fields both mean the defaults, so a caller sets just what it
    // wants to change.
    AssetSystemDesc d = desc ? *desc : AssetSystemDesc{};
    u64 main_reserve = d.main_heap_reserve ? d.main_heap_reserve : JX_MIB(64);
    u64 lane_reserve = d.lane_heap_reserve ? d.lane_heap_reserve : JX_MIB(256);
    u64 commit = d.initial_commit ? d.initial_commit : JX_MIB(4);

    TlsfHeap *main_heap = TLSF_CREATE(main_reserve, commit);
    tlsf_set_label(main_heap, "assets");
    Allocator tlsf;
    allocator_from_tlsf(&tlsf, main_heap);
    // The system record lives in the main heap it manages. It is allocated through a temporary
    // plain allocator, because the locked one has to point at s->main inside the record.
    AssetSystem *s = alloc_struct<AssetSystem>(tlsf);
    JX_ASSERT(s);
    asset__heap_init(&s->main, main_heap);
    s->heap = s->main.allocator;

    // The slot array and the lists are given a pointer to s->heap, so the heap must be filled in
    // before this point.
    handle_array_init(&s->slots, sizeof(AssetSlot), 1024, 0, &s->heap);
    asset_list_init(&s->loaders, &s->heap, 16);
    asset_list_init(&s->mappers, &s->heap, 32);
    asset_list_init(&s->embedded, &s->heap, 64);
    asset_list_init(&s->load_queue, &s->heap, 256);
    asset_list_init(&s->waiting, &s->heap, 256);
    s->map = alloc_array<AssetMapEntry>(s->heap, 4096);
    // The entry count has to stay a power of two, since the mask stands in for a modulo. Growth
    // keeps this by doubling.
    s->map_mask = 4095;

    if (d.base_url && d.base_url[0]) {
        s->base_url = asset_cstr_dup(s->heap, d.base_url);
        s->http_only = d.http_only ? 1 : 0;
    }

    ThreadContext *ctx = tctx_current();
    JX_ASSERT(ctx);
    u32 lanes = ctx->lane_count ? ctx->lane_count : 1;
    // A lane's owner number is its index plus one and must fit in a u8 without meeting the
    // embedded marker.
    if (lanes > ASSET_MAX_LANES) JX_FATAL("assert triggered: asset system: % lanes, at most 254", lanes);
    s->lane_count = lanes;

    u32 reads = d.reads_per_lane ? d.reads_per_lane : 64;
    // Lanes share one budget for open files: half the process limit, at most 640. With a limit of
    // 1024 the cap is 512, so 16 lanes asking for 64 reads (1024 in total) get 32 apiece. A lane
    // keeps at least one read even when the cap is smaller than the lane count.
    u32 cap = min_u32(os_max_open_files() / 2, ASSET_MAX_TOTAL_READS);
    if ((u64)lanes * reads > cap) reads = max_u32(cap / lanes, 1);
    s->reads_per_lane = reads;

    s->lanes = alloc_array<AssetLaneLoader>(s->heap, lanes);
    s->results = alloc_array<AssetLaneResults>(s->heap, lanes);
    s->task_args = alloc_array<AssetLoaderTaskArgs>(s->heap, lanes + 1);
    for (u32 i = 0; i < lanes; i++) {
        TlsfHeap *lane_heap = TLSF_CREATE(lane_reserve, commit);
        tlsf_set_label(lane_heap, "assets lane");
        asset__heap_init(&s->lanes[i].heap, lane_heap);
        s->lanes[i].inflight = alloc_array<AssetInflightLoad>(s->heap, reads);
    }

    s->cond = os_condvar_create();
    JX_ASSERT(s->cond);
    mcr_queue_create(&s->queue, s->heap, lanes + 1);

    if (!d.no_default_types) asset_register_types(s);
    if (!d.no_default_mappers) asset_register_default_mappers(s);
    s->mutex = os_mutex_create();
    JX_ASSERT(s->mutex);

    if (!d.no_default_types && !d.no_catalog) {
        // The first request has to come last here: it takes the mutex, maps the path through the
        // mappers and looks up the loader of its type.
        AssetRequest r{"catalog.jxa", nullptr, "AssetCatalogBlob", nullptr};
        s->catalog = asset_request_ex(s, &r, 0);
    }
    return s;
}

void asset_register_embedded(AssetSystem *s, const char *path, const void *bytes, u32 size) {
    // Only the hash of the path is stored, so the path must already have the normalized and mapped
    // form that requests end up with. The bytes are kept by pointer and must outlive the system's
    // use of them. Registration takes no lock, so it must not run alongside requests or loads that
    // read these lists.
    asset_list_push(&s->embedded, AssetEmbeddedBlob{asset_path_hash(path), (const u8 *)bytes, size});
}

void asset_register_extension_mapper(AssetSystem *s, const char *extension, AssetMapFn map) {
    // The extension includes its dot, as asset_map_extension compares from the dot on. The string
    // is kept by pointer and must stay alive. A null map function leaves matching paths unchanged.
    asset_list_push(&s->mappers, AssetExtensionMapper{extension, map});
}

void asset_register_loader(AssetSystem *s, const AssetLoaderEntry *entry) { asset_list_push(&s->loaders, *entry); }

// ---- requests and references ----

void asset_wake_waiters(AssetSystem *s) {
    if (s->jobs_waiting) os_condvar_broadcast(s->cond);
}

// The caller holds the mutex, so that finding a slot and inserting one are a single step and two
// threads cannot create the same asset twice. An existing slot gains a reference and keeps the
// type and callback it was created with.
AssetHandle asset_acquire(AssetSystem *s, const AssetKey *key, AssetLoadedFn callback, void *user_data,
                          u32 *created) {
    *created = 0;
    AssetHandle found = asset_map_find(s, key->path, key->path_hash, key->raw);
    if (found.id) {
        AssetSlot *slot = asset_slot_of(s, found);
        JX_ASSERT(slot);
        slot->ref_count++;
        return found;
    }
    AssetSlot slot{};
    slot.state = ASSET_STATE_QUEUED;
    // The key's path usually lives in the caller's scratch memory, so the slot needs its own copy;
    // it is freed with the slot.
    slot.path = asset_cstr_dup(s->heap, key->path);
    slot.path_hash = key->path_hash;
    slot.type_hash = key->type_hash;
    if (key->embedded) {
        slot.source_bytes = key->embedded->bytes;
        slot.source_size = key->embedded->size;
    }
    slot.raw = key->raw;
    slot.compressed = key->compressed;
    slot.callback = callback;
    slot.user_data = user_data;
    // This first reference belongs to the requester, who gives it back with asset_release.
    slot.ref_count = 1;
    AssetHandle h = {handle_array_insert(&s->slots, &slot)};
    asset_map_insert(s, asset__map_key(key->path_hash, key->raw), h);
    asset_list_push(&s->load_queue, h);
    *created = 1;
    return h;
}

AssetHandle asset_request(AssetSystem *s, const AssetRequest *request) { return asset_request_ex(s, request, 0); }

AssetHandle asset_request_ex(AssetSystem *s, const AssetRequest *request, u32 raw) {
    JX_ASSERT(s && request && request->path);
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // Path work is done before the mutex is taken, because without a base URL normalizing may ask
    // the disk whether files exist.
    const char *path = asset_path_normalize(request->path, asset__has_base_url(s), nullptr, a);
    // A raw request wants the named file itself, so its extension is not mapped to a cooked one.
    if (!raw) path = asset_map_extension(s, path, a);
    AssetKey key{};
    key.path = path;
    key.path_hash = asset_path_hash(path);
    key.raw = raw ? 1 : 0;
    key.embedded = asset__find_embedded(s, key.path_hash);
    if (request->type_name) {
        key.type_hash = reflect_typehash(request->type_name);
        const AssetLoaderEntry *e = asset_find_loader(s, key.type_hash);
        key.compressed = e ? e->compressed : 0;
    }
    os_mutex_lock(s->mutex);
    u32 created = 0;
    AssetHandle h = asset_acquire(s, &key, request->callback, request->user_data, &created);
    if (created) asset_wake_waiters(s);
    AssetSlot *slot = asset_slot_of(s, h);
    JX_ASSERT(slot);
    // The event is filled under the mutex but delivered after the unlock, so the callback can
    // request or release assets without locking the mutex twice. The reference just taken keeps
    // the asset alive until the caller gives it up.
    AssetLoadedEvent event{h, slot->data, slot->size, request->user_data};
    b32 call_now = !created && request->callback && slot->state == ASSET_STATE_READY;
    os_mutex_unlock(s->mutex);
    if (call_now) request->callback(&event);
    return h;
}

// Runs with the mutex held. The dependency list and path come from the main heap, while the bytes
// go back to whichever heap the owner number names.
static void asset__free_slot_memory(AssetSystem *s, AssetSlot *slot) {
    asset_free_with(s->heap, slot->deps);
    asset_free_bytes(s, slot->owner, slot->bytes, slot->size);
    asset_free_with(s->heap, slot->path);
}

void asset_release(AssetSystem *s, AssetHandle handle) {
    os_mutex_lock(s->mutex);
    AssetSlot *slot = asset_slot_of(s, handle);
    // A handle whose slot is gone, or whose last reference is already being released by another
    // call, is ignored.
    if (!slot || slot->ref_count == 0) {
        os_mutex_unlock(s->mutex);
        return;
    }
    if (slot->ref_count > 1) {
        slot->ref_count--;
        os_mutex_unlock(s->mutex);
        return;
    }
    // The slot leaves the map before the mutex is dropped, so a request for the same path during
    // the teardown creates a fresh slot instead of reviving this one.
    asset__map_remove(s, asset__map_key(slot->path_hash, slot->raw), handle);
    slot->ref_count = 0;
    AssetHandle *deps = slot->deps;
    u32 dep_count = slot->dep_count;
    // Detaching the list here lets the loop below walk it without the mutex and keeps
    // asset__free_slot_memory from freeing it a second time.
    slot->deps = nullptr;
    slot->dep_count = 0;
    os_mutex_unlock(s->mutex);

    // Each release locks the mutex itself, so it must not be held here. A dependency that loses
    // its last reference releases its own dependencies in the same way.
    for (u32 i = 0; i < dep_count; i++) asset_release(s, deps[i]);

    os_mutex_lock(s->mutex);
    asset_free_with(s->heap, deps);
    // The mutex was dropped in between, so the slot is looked up again rather than trusting the
    // earlier pointer.
    slot = asset_slot_of(s, handle);
    if (slot) {
        asset__free_slot_memory(s, slot);
        handle_array_remove(&s->slots, handle.id);
    }
    os_mutex_unlock(s->mutex);
}

u32 asset_state(AssetSystem *s, AssetHandle handle) {
    const AssetSlot *slot = asset_slot_of(s, handle);
    return slot ? slot->state : ASSET_STATE_NONE;
}

void *asset_data(AssetSystem *s, AssetHandle handle) {
    const AssetSlot *slot = asset_slot_of(s, handle);
    // Gives the created object, which may differ from the blob's bytes, and null until the asset
    // is ready.
    return slot && slot->state == ASSET_STATE_READY ? slot->data : nullptr;
}

u32 asset_ref_count(AssetSystem *s, AssetHandle handle) {
    os_mutex_lock(s->mutex);
    const AssetSlot *slot = asset_slot_of(s, handle);
    u32 n = slot ? slot->ref_count : 0;
    os_mutex_unlock(s->mutex);
    return n;
}

const u8 *asset_ref_bytes(AssetSystem *s, const BlobAssetRef *ref, u32 *out_size) {
    if (out_size) *out_size = 0;
    u64 handle;
    // Copied out bytewise, so the reference does not have to be aligned inside its blob.
    memcpy(&handle, &ref->handle, sizeof handle);
    AssetHandle h = {handle};
    // A reference without a handle falls back to its path and finds just assets that are ready; an
    // empty path gives null. A handle that is set but no longer resolves is fatal instead. No
    // reference is added, so the bytes last only as long as someone else holds the asset.
    if (handle_generation(h.id) == 0) {
        String path = blob_string_get(&ref->path);
        if (path.len == 0) return nullptr;
        ScratchArena scratch;
        h = asset_find_ready_by_path(s, str_to_cstr(path, scratch.alloc()));
        if (!h.id) return nullptr;
    }
    const AssetSlot *slot = asset_slot_of(s, h);
    if (!slot) JX_FATAL("assert triggered: BlobAssetRef handle invalid");
    if (out_size) *out_size = slot->size;
    return slot->bytes;
}

AssetHandle asset_find_ready(AssetSystem *s, const char *path) {
    u32 hash = asset_path_hash(path);
    os_mutex_lock(s->mutex);
    // The path must already be normalized and mapped. A typed load is preferred over a raw one of
    // the same path, and the handle returned carries no new reference.
    AssetHandle h = asset_map_find(s, path, hash, 0);
    if (!h.id) h = asset_map_find(s, path, hash, 1);
    const AssetSlot *slot = asset_slot_of(s, h);
    if (!slot || slot->state != ASSET_STATE_READY) h = {};
    os_mutex_unlock(s->mutex);
    return h;
}

AssetHandle asset_find_ready_by_path(AssetSystem *s, const char *path) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    u32 guess = 0;
    b32 url = asset__has_base_url(s);
    // The first try assumes the cooked root and does not touch the disk. If that finds nothing and
    // the root was a guess, the second try probes the disk: "a.bin" is looked up as
    // "cooked/a.bin", then as "assets/a.bin" if only that file exists.
    const char *p = asset_map_extension(s, asset_path_normalize(path, url, &guess, a), a);
    AssetHandle h = asset_find_ready(s, p);
    if (!h.id && guess) h = asset_find_ready(s, asset_map_extension(s, asset_path_normalize(path, url, nullptr, a), a));
    return h;
}

// ---- paths ----

static b32 asset__starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static const char *asset__concat(Allocator a, const char *x, const char *y) {
    u32 lx = (u32)strlen(x), ly = (u32)strlen(y);
    char *out = (char *)alloc_bytes(a, (u64)lx + ly + 1, 1, 0);
    memcpy(out, x, lx);
    memcpy(out + lx, y, ly);
    out[lx + ly] = 0;
    return out;
}

const char *asset_path_normalize(const char *path, b32 base_url_set, u32 *guess, Allocator a) {
    // Drops one leading separator, so "/assets/a.bin" and "assets/a.bin" get the same key.
    if (path[0] == '/' || path[0] == '\\') path++;
    if (asset__starts_with(path, "assets/")) {
        // With a base URL, "assets/a.bin" becomes "cooked/a.bin"; the 7 skips "assets/". Without
        // one the path stays as it is.
        if (base_url_set) return asset__concat(a, "cooked/", path + 7);
        return asset_cstr_dup(a, path);
    }
    if (asset__starts_with(path, "cooked/") || (asset__starts_with(path, "shaders/") && cstr_ends_with(path, ".glsl")))
        return asset_cstr_dup(a, path);
    const char *cooked = asset__concat(a, "cooked/", path);
    if (base_url_set) return cooked;
    // A caller that passes guess avoids the disk probes below and is told that the cooked root was
    // assumed. Paths with a known root and systems with a base URL return earlier and leave guess
    // untouched.
    if (guess) {
        *guess = 1;
        return cooked;
    }
    if (os_file_exists(cooked)) return cooked;
    const char *source = asset__concat(a, "assets/", path);
    if (os_file_exists(source)) return source;
    // With neither file on disk the cooked path is still returned, so the later load fails under
    // that name.
    return cooked;
}

const char *asset_map_extension(AssetSystem *s, const char *path, Allocator a) {
    const char *slash = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    if (back > slash) slash = back;
    // The dot is searched after the last separator of either kind, so "a.b/c" has no extension and
    // "x.tar.gz" has ".gz".
    const char *dot = strrchr(slash ? slash + 1 : path, '.');
    if (!dot) return path;
    for (u32 i = 0; i < s->mappers.count; i++) {
        const AssetExtensionMapper *m = &s->mappers.data[i];
        if (strcmp(m->extension, dot) != 0) continue;
        // The first mapper for the extension decides. When nothing is mapped the input pointer
        // itself comes back, so the result may live no longer than the input.
        return m->map ? m->map(path, a) : path;
    }
    return path;
}

const char *asset_zst_path(const char *path, Allocator a) {
    // Compressed files are looked for under the cooked root: "assets/a.bin" gives
    // "cooked/a.bin.zst", and "cooked/a.bin" gives the same.
    if (asset__starts_with(path, "assets/")) {
        const char *cooked = asset__concat(a, "cooked/", path + 7);
        return asset__concat(a, cooked, ".zst");
    }
    return asset__concat(a, path, ".zst");
}

// ---- loading ----

u32 asset_load_start(AssetSystem *s, Allocator lane_heap, AssetInflightLoad *load) {
    // The return value says whether an HTTP transfer was started, not whether the load succeeded;
    // failure is put in load->failed. Embedded bytes need no transfer, so nothing starts for them.
    if (load->source_bytes) return 0;
    ScratchArena scratch;
    const char *file = load->compressed ? asset_zst_path(load->path, scratch.alloc()) : load->path;
    // With a base URL a local file still comes first unless http_only is set, which is how copies
    // written by earlier downloads are reused.
    if (!asset__has_base_url(s) || (!s->http_only && os_file_exists(file))) {
        // An uncompressed file is read into the lane's heap, where the asset can keep it. A
        // compressed one is just input for the decoder and does not need the lane's heap.
        load->read = load->compressed ? os_start_read_file(file) : os_start_read_file_v2(load->path, lane_heap);
    } else {
        // The two strings are joined without a separator, so the base URL has to end with a slash.
        load->http = os_http_get(asset__concat(scratch.alloc(), s->base_url, file));
    }
    if (!load->read && !load->http) {
        LOG_ERROR("assets", "failed to start loading asset: %", load->path);
        load->failed = 1;
    }
    return load->http ? 1 : 0;
}

static b32 asset__write_local_copy(const char *file, const OsFileData *body) {
    const char *slash = strrchr(file, '/');
    if (slash) {
        ScratchArena scratch;
        char *dir = cstr_dup(scratch.alloc(), file, (u32)(slash - file));
        os_directory_create(dir);
    }
    return os_write_file(file, body->data, body->size);
}

// Bytes of an HTTP load in scratch memory, or null after its log line.
static u8 *asset__finish_http(AssetSystem *s, AssetInflightLoad *load, Allocator scratch, u32 *out_size) {
    OsFileData body{};
    HttpRequest *r = load->http;
    // Cleared at once, so the load no longer refers to a request that this function finishes or
    // releases.
    load->http = nullptr;
    if (os_http_poll(r) != HTTP_STATE_DONE || os_http_status(r) != 200 || !os_http_body(r, &body, &scratch) ||
        !body.ok) {
        os_http_release(r);
        LOG_WARN("assets", "http load failed for asset: %", load->path);
        return nullptr;
    }
    if (!s->http_only) {
        ScratchArena names(&scratch);
        const char *file = load->compressed ? asset_zst_path(load->path, names.alloc()) : load->path;
        // The body is stored as it arrived, still compressed, under the name asset_load_start
        // checks. The result is ignored, since the load already has its bytes and does not depend
        // on the copy.
        asset__write_local_copy(file, &body);
    }
    if (!load->compressed) {
        *out_size = body.size;
        return body.data;
    }
    u8 *bytes = (u8 *)zstd_decompress_frame(body.data, body.size, scratch, out_size);
    if (!bytes) LOG_WARN("assets", "http load failed for asset: %", load->path);
    return bytes;
}

// An embedded blob whose loader never writes into it and that names no
// dependency (whose handles would be written into it) is used where it lies:
// copying a 4 MiB glyph page twice would only cost time and memory.
static b32 asset__embedded_in_place(const AssetSystem *s, const AssetInflightLoad *load) {
    // Raw bytes need not have a blob header, so they are left to the copying path, as are blobs
    // too short to hold one.
    if (load->raw || load->source_size < sizeof(BlobAssetHeader)) return 0;
    BlobAssetHeader h;
    memcpy(&h, load->source_bytes, sizeof h);
    const AssetLoaderEntry *e = asset_find_loader(s, h.asset_type_hash);
    return e && e->in_place && !e->deps && h.dependencies.size == 0;
}

// Gathers the bytes from one of three sources and notes who holds them. Scratch bytes carry owner
// 0 and copy_needed 1, since they must be moved before the scratch memory goes; lane heap and
// embedded bytes can stay put. The result also points into scratch for its dependency data, so
// scratch must outlive it. An early return leaves ok at 0.
void asset_load_finish(AssetSystem *s, u32 lane, AssetInflightLoad *load, Allocator scratch, AssetLoadResult *out) {
    *out = AssetLoadResult{};
    out->handle = load->handle;
    if (load->failed) return;
    u8 *bytes = nullptr;
    u32 size = 0;
    u32 copy_needed = 1;
    u8 owner = 0;
    if (load->source_bytes && asset__embedded_in_place(s, load)) {
        bytes = (u8 *)load->source_bytes; // read only: the blob's memory is the program's
        size = load->source_size;
        copy_needed = 0;
        owner = ASSET_OWNER_EMBEDDED;
    } else if (load->source_bytes) {
        // Asks for at least one byte, so an empty embedded file still gets a real address.
        bytes = (u8 *)alloc_bytes(scratch, max_u32(load->source_size, 1), 16, 0);
        memcpy(bytes, load->source_bytes, load->source_size);
        size = load->source_size;
        // The copy is what the asset uses from now on: the program's pages
        // it was read from (an image's half megabyte) need not stay resident.
        os_mem_page_out(load->source_bytes, load->source_size);
    } else if (load->http) {
        bytes = asset__finish_http(s, load, scratch, &size);
        if (!bytes) return;
    } else {
        OsReadJob *job = load->read;
        load->read = nullptr;
        if (os_read_poll(job) != OS_READ_DONE) {
            LOG_WARN("assets", "file read error for asset: %", load->path);
            os_read_release(job);
            return;
        }
        OsFileData data{};
        if (load->compressed) {
            if (!os_read_take_copy(job, &data, scratch)) {
                LOG_WARN("assets", "failed to get file data for asset: %", load->path);
                os_read_release(job);
                return;
            }
            bytes = (u8 *)zstd_decompress_frame(data.data, data.size, scratch, &size);
            if (!bytes) {
                LOG_ERROR("assets", "zstd decode failed for asset: %", load->path);
                return;
            }
        } else {
            if (!os_read_take(job, &data)) {
                LOG_WARN("assets", "failed to get file data for asset: %", load->path);
                os_read_release(job);
                return;
            }
            bytes = data.data;
            size = data.size;
            copy_needed = 0;
            // Lane 0 gives owner 1, because 0 is taken by the main heap; asset__owner_heap undoes
            // the shift when the bytes are freed.
            owner = (u8)(lane + 1);
        }
    }
    u32 no_probe = asset__has_base_url(s) || load->source_bytes ? 1 : 0;
    // Bytes in a lane heap stay the result's even when they fail: the
    // dependency job frees them.
    asset_validate_header(s, load->handle, load->path, load->path_hash, load->raw, no_probe, bytes, size,
                          copy_needed, owner, 1, scratch, out);
}

void asset_fill_key(AssetSystem *s, const AssetDependency *d, u32 guesses, Allocator a, AssetKey *k) {
    *k = AssetKey{};
    u32 guess = 0;
    // With guesses on, the cooked root is assumed without a disk probe, and lookup_only then marks
    // the path as unconfirmed.
    const char *path = asset_path_normalize(d->path, asset__has_base_url(s), guesses ? &guess : nullptr, a);
    if (!d->raw) path = asset_map_extension(s, path, a);
    k->path = path;
    k->path_hash = asset_path_hash(path);
    k->embedded = asset__find_embedded(s, k->path_hash);
    k->raw = d->raw;
    k->compressed = d->compressed;
    // The dependency's own flag wins when set; otherwise the loader of its type decides. Without a
    // type hash the file counts as uncompressed.
    if (!k->compressed && d->type_hash) {
        const AssetLoaderEntry *e = asset_find_loader(s, d->type_hash);
        k->compressed = e ? e->compressed : 0;
    }
    k->lookup_only = guess;
}

void asset_validate_header(AssetSystem *s, AssetHandle handle, const char *path, u32 path_hash, u32 raw,
                           u32 no_probe, u8 *bytes, u32 size, u32 copy_needed, u8 owner, u32 deps_are_guesses,
                           Allocator scratch, AssetLoadResult *out) {
    // Bytes and owner are recorded before the checks, so a rejected blob can still be freed. ok is
    // not reset here, so the caller passes a cleared result.
    out->handle = handle;
    out->bytes = bytes;
    out->size = size;
    out->copy_needed = copy_needed;
    out->owner = owner;
    // Raw assets have no header to check; their bytes are the finished data.
    if (raw) {
        out->created = bytes;
        out->ok = 1;
        return;
    }
    if (size < sizeof(BlobAssetHeader)) {
        LOG_ERROR("assets", "invalid asset: %. buffer len (%)< sizeof(BlobAssetHeader) (%)", path, size,
                  (u32)sizeof(BlobAssetHeader));
        return;
    }
    BlobAssetHeader h;
    // The header is copied to a local, so the bytes need no particular alignment for these checks.
    memcpy(&h, bytes, sizeof h);
    if (h.magic != BLOB_ASSET_MAGIC) {
        LOG_ERROR("assets", "invalid asset: %. magic mismatch. got % expected %", path, h.magic, BLOB_ASSET_MAGIC);
        return;
    }
    if (h.version != BLOB_ASSET_VERSION) {
        LOG_ERROR("assets", "invalid asset: %. version mismatch. got % expected %", path, h.version,
                  BLOB_ASSET_VERSION);
        return;
    }
    // The size must match exactly, which rejects cut-off files as well as ones with extra bytes at
    // the end.
    if (h.asset_size != size) {
        LOG_ERROR("assets", "invalid asset: %. size mismatch. got % expected %", path, h.asset_size, size);
        return;
    }
    // The type comes from the blob itself, not from the request, and it picks the loader used
    // below.
    out->type_hash = h.asset_type_hash;
    if (h.dependencies.size != 0 &&
        (h.dependencies.type_size != sizeof(StringBlob) || h.dependencies.typehash != reflect_typehash("StringBlob"))) {
        LOG_ERROR("assets", "invalid asset: %. damaged dependency list", path);
        return;
    }
    // A type without a loader is not an error: its header has been checked, and the bytes
    // themselves become the data.
    const AssetLoaderEntry *e = asset_find_loader(s, h.asset_type_hash);
    // The layout is checked whole before any callback reads a field: offsets,
    // sizes and counts from outside never reach an unchecked read.
    if (e && e->layout && !blob_asset_validate(bytes, size, e->layout)) {
        LOG_ERROR("assets", "invalid asset: %. damaged '%' blob", path, e->layout->name);
        return;
    }
    AssetDependencyList deps{};
    if (e && e->deps) e->deps(&deps, bytes, size, no_probe, scratch);
    if (deps.count == 0) {
        // With nothing to wait for, the object is created right here. A create callback reports
        // failure by returning null, which leaves ok at 0.
        if (e && e->create) {
            AssetCreateContext ctx{bytes, size, bytes, path, path_hash, h.asset_type_hash, nullptr, 0, s, scratch};
            out->created = e->create(&ctx);
            out->ok = out->created != nullptr;
        } else {
            out->created = bytes;
            out->ok = 1;
        }
        return;
    }
    // With dependencies, created stays unset: the create callback is not run here, as it may need
    // their handles. The result carries the keys and an array with room for one handle per
    // dependency, in the same order as the list.
    out->deps = deps;
    out->keys = alloc_array<AssetKey>(scratch, deps.count);
    for (u32 i = 0; i < deps.count; i++) asset_fill_key(s, &deps.items[i], deps_are_guesses, scratch, &out->keys[i]);
    out->dep_handles = alloc_array<AssetHandle>(scratch, deps.count);
    out->dep_count = deps.count;
    out->has_deps = 1;
    out->ok = 1;
}
