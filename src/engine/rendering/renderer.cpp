/*
 * Supports a renderer with shader naming, material pass listing, overlay pass control and the
 * release of pooled records. Define lists are collected, extended and sorted, then hashed, and the
 * hash selects the cooked shader file. Releases count references down and tear a record down at
 * the last one, passing the release on to what it refers to, as from a draw item to its batch key.
 * Some tables store positions in dense arrays or lists, so when a removal moves the last entry,
 * whatever points at it is updated too.
 */
#include "engine/rendering/renderer.h"

#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/strings.h"

// ---- shader assets ----

const char *shader_asset_path(const char *name, u64 variant_hash, Allocator a) {
    // Zero is what shader_defines_hash returns for an empty list, so a shader without defines has
    // no hash in its name: "lit" becomes cooked/shaders/lit_vulkan.jxa.
    if (variant_hash == 0) return format_string(a, "cooked/shaders/%_%.jxa", name, "vulkan").value;
    return format_string(a, "cooked/shaders/%_%_%.jxa", name, fmt_hex(variant_hash), "vulkan").value;
}

const char *shader_asset_path_callback(const char *source_path, Allocator a) {
    String file = str_file_name(String{source_path, (u32)strlen(source_path)});
    String stem = str_stem(file, a);
    return format_string(a, "cooked/shaders/%_%.jxa", stem, "vulkan").value;
}

// ---- define lists ----

static i32 defines__compare(const char *x, const char *y) {
    // Comparing unsigned bytes keeps the order independent of whether char is signed. The sort
    // order feeds the variant hash, so it has to be the same everywhere.
    const u8 *a = (const u8 *)x, *b = (const u8 *)y;
    while (*a && *a == *b) a++, b++;
    // A prefix sorts first: "AB" against "ABC" gives 0 - 67 = -67.
    return (i32)*a - (i32)*b;
}

// Insertion sort that moves only the pointers. It gives the list one fixed order, so the same set
// of defines hashes alike however it was gathered.
void shader_defines_sort(const char **defines, u32 count) {
    for (u32 i = 1; i < count; i++) {
        const char *d = defines[i];
        u32 j = i;
        while (j > 0 && defines__compare(defines[j - 1], d) > 0) {
            defines[j] = defines[j - 1];
            j--;
        }
        defines[j] = d;
    }
}

b32 shader_defines_contains(const char *const *defines, u32 count, const char *define) {
    for (u32 i = 0; i < count; i++)
        if (cstr_equal(defines[i], define)) return 1;
    return 0;
}

// Writes at most one define per keyword, so the array needs room for count entries. A name "MODE"
// with value "2" becomes "MODE_2", and a keyword without a value is its name alone. Unnamed
// keywords are skipped, so the result can be smaller than count.
u32 shader_defines_from_keywords(const MaterialKeywordBlob *keywords, u32 count, const char **defines, Allocator a) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        String name = blob_string_get(&keywords[i].name);
        if (name.len == 0) continue;
        String value = blob_string_get(&keywords[i].value);
        defines[n++] = value.len == 0 ? cstr_dup(a, name.value, name.len)
                                      : format_string(a, "%_%", name, value).value;
    }
    shader_defines_sort(defines, n);
    return n;
}

// Adding a define that is already present changes nothing. Otherwise the caller's array must have
// room for one more entry.
static u32 defines__add(const char **defines, u32 count, const char *define, Allocator a) {
    if (shader_defines_contains(defines, count, define)) return count;
    defines[count] = cstr_dup(a, define, (u32)strlen(define));
    return count + 1;
}

// Up to three defines are appended, so the array needs that much spare room. TAAU also brings in
// the G-buffer define, even when gbuffer is 0.
u32 shader_defines_add_features(const char **defines, u32 count, b32 gbuffer, b32 taau, b32 view_modes, Allocator a) {
    if (gbuffer || taau) count = defines__add(defines, count, "JX_RENDERER_GBUFFER", a);
    if (taau) count = defines__add(defines, count, "JX_RENDERER_TAAU", a);
    if (view_modes) count = defines__add(defines, count, "JX_RENDERER_VIEW_MODES", a);
    shader_defines_sort(defines, count);
    return count;
}

// Mode 0 adds nothing, mode 1 picks the HW define and any other value picks the MASK define.
u32 shader_defines_add_alpha_coverage(const char **defines, u32 count, b32 skip, u32 mode, Allocator a) {
    if (skip || mode == 0) return count;
    count = defines__add(defines, count, mode == 1 ? "JX_RENDERER_ALPHA_COVERAGE_HW" : "JX_RENDERER_ALPHA_COVERAGE_MASK", a);
    shader_defines_sort(defines, count);
    return count;
}

// The hash depends on order, so the list should be sorted first.
u64 shader_defines_hash(const char *const *defines, u32 count) {
    if (count == 0) return 0;
    u64 h = REFLECT_NAME_HASH_BASIS;
    for (u32 i = 0; i < count; i++) {
        // The separator keeps neighbouring defines apart: "A", "BC" is fed as A|BC and "AB", "C"
        // as AB|C.
        if (i > 0) h = reflect_name_hash_more(h, "|", 1);
        h = reflect_name_hash_more(h, defines[i], strlen(defines[i]));
    }
    return h;
}

// ---- material passes ----

u32 material_pass_list(const MaterialBlobAsset *material, MaterialPassView *views, u32 max) {
    // The views point into the material blob and are valid only as long as it stays in place. The
    // base shader, if it has a source, comes first with pass index -1.
    const u8 *m = (const u8 *)material;
    u32 count = 0;
    const StringBlob *base = (const StringBlob *)(m + MATERIAL_BLOB_SHADER_SOURCE);
    if (base->len != 0 && max > 0) {
        views[count++] = {base, (const BlobPtr *)(m + MATERIAL_BLOB_KEYWORDS), RENDERER_PHASE_HDR_OPAQUE, -1,
                          m + MATERIAL_BLOB_SHADER_HANDLE, m + MATERIAL_BLOB_VARIANT_HANDLE};
    }
    u32 n = 0;
    const MaterialPassBlob *passes = blob_array<MaterialPassBlob>((const BlobPtr *)(m + MATERIAL_BLOB_PASSES), "MaterialPassBlob", &n);
    for (u32 i = 0; i < n && count < max; i++) {
        const MaterialPassBlob *p = &passes[i];
        if (p->source.len == 0) continue;
        // The stored index is the position in the blob's pass array, not in views: if the second
        // of three passes has no source, the others keep 0 and 2.
        views[count++] = {&p->source, &p->keywords, p->phase, (i32)i, p->material_shader_handle, p->variant_handle};
    }
    return count;
}

// ---- feature flags ----

u32 renderer_gbuffer_enabled(const RendererState *s) { return s->gbuffer_enabled; }
u32 renderer_taau_enabled(const RendererState *s) { return s->taau_enabled; }
u32 renderer_view_modes_enabled(const RendererState *s) { return s->view_modes_enabled; }
u32 renderer_alpha_coverage_mode(const RendererState *s) { return s->alpha_coverage_mode; }

// ---- the overlay pass ----

u32 renderer_overlay_suspend(RendererState *s, GpuRenderTarget *out) {
    // Returns 1 only when this call ended the pass, so a caller knows whether it owes a resume. A
    // nested suspend returns 0 and leaves out untouched.
    if (!s->overlay_pass_open || s->overlay_suspended) return 0;
    gpu_end_pass();
    s->overlay_suspended = 1;
    if (out) *out = s->frame_render_target;
    return 1;
}

void renderer_overlay_resume(RendererState *s) {
    if (!s->overlay_suspended) JX_FATAL("assert triggered: renderer_overlay_resume without renderer_overlay_suspend");
    GpuPassDesc pass = {};
    pass.render_target = s->frame_render_target;
    // Loading color and depth keeps what was drawn to the target before the suspend.
    pass.load_color = 1;
    pass.load_depth = 1;
    gpu_begin_pass(&pass);
    s->overlay_suspended = 0;
}

// ---- pooled records ----

u32 renderer_batch_key_hash(const RendererBatchKey *k) {
    // The reference count is left out of the hash. renderer_batch_key_release computes the hash
    // again to find the map entry, so the hashed fields must not change while the key is in the
    // map.
    u32 h = k->w[4];
    const u32 v[] = {k->w[0], k->w[1], k->w[5], k->w[6], k->w[7], k->key_byte, k->w[2], k->w[3]};
    for (u32 x : v) h ^= x + 0x9E3779B9u + (h << 6) + (h >> 2);
    return h;
}

// Linear probing, where a value of 0xFFFFFFFF marks an empty slot; at least one must exist or the
// search would not end. Key and value must both match, because different records can share a hash.
b32 renderer_map_remove(RendererHashMap *m, u32 key, u32 value) {
    u32 i = key & m->mask;
    while (m->slots[i].value != 0xFFFFFFFFu) {
        if (m->slots[i].key == key && m->slots[i].value == value) break;
        i = (i + 1) & m->mask;
    }
    if (m->slots[i].value == 0xFFFFFFFFu) return 0;
    // Backward shift: later entries of the probe run move into the hole
    // unless their home lies cyclically inside (hole, j].
    u32 hole = i;
    for (u32 j = (hole + 1) & m->mask; m->slots[j].value != 0xFFFFFFFFu; j = (j + 1) & m->mask) {
        u32 home = m->slots[j].key & m->mask;
        // The second form handles a run that wraps around the table. With mask 7, hole 6 and j 1,
        // homes 7, 0 and 1 stay put, while an entry with home 6 moves into the hole.
        b32 inside = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (inside) continue;
        m->slots[hole] = m->slots[j];
        hole = j;
    }
    m->slots[hole].value = 0xFFFFFFFFu;
    m->slots[hole].key = 0;
    m->count--;
    return 1;
}

// ---- releases ----

void geometry_pool_free(GeometryPool *pool, const RendererGeometry *g) {
    // The code below reorders the pending list and may replace the queue array, so no drain may be
    // using them.
    if (pool->drain_claim) JX_FATAL("assert triggered: geometry_pool_free: called while a drain claims the queue");
    for (u32 i = 0; i < pool->pending_count; i++) {
        if (pool->pending[i].id != g->id || pool->pending[i].key != g->key) continue;
        // The last pending entry fills the gap, so the order of the list is not kept.
        pool->pending[i] = pool->pending[--pool->pending_count];
        break;
    }
    if (pool->queue_count == pool->queue_capacity) {
        u32 cap = pool->queue_capacity ? pool->queue_capacity * 2 : 8;
        GeometryReleaseEntry *grown = alloc_array<GeometryReleaseEntry>(pool->allocator, cap);
        if (pool->queue_count) memcpy(grown, pool->queue, sizeof *grown * pool->queue_count);
        if (pool->queue) pool->allocator.free(pool->allocator.context, pool->queue);
        pool->queue = grown;
        pool->queue_capacity = cap;
    }
    // The range is only queued here, stamped with the current GPU frame index.
    pool->queue[pool->queue_count++] = {g->key, g->range, 1, 1, gpu_frame_index()};
}

void renderer_geometry_release(RendererState *s, u64 geometry) {
    RendererGeometry *g = (RendererGeometry *)handle_array_get(&s->geometries, geometry);
    if (!g) return;
    // Must come before the removal, since g points into the handle array.
    geometry_pool_free(s->geometry_pool, g);
    handle_array_remove(&s->geometries, geometry);
}

// Fills the gap with the last entry and corrects that material's stored position. In a list of
// five, removing position 1 moves entry 4 there. RENDERER_NONE means not listed, so a repeated
// call does nothing.
static void renderer__unlist(RendererState *s, u32 list, u32 *position) {
    if (*position == RENDERER_NONE) return;
    u32 last = --s->material_list_count[list];
    if (*position != last) {
        u64 moved = s->material_list[list][last];
        s->material_list[list][*position] = moved;
        RendererMaterialRecord *m = (RendererMaterialRecord *)handle_array_get(&s->materials, moved);
        if (m) (list == 0 ? m->position_first : m->position_second) = *position;
    }
    *position = RENDERER_NONE;
}

void renderer_material_release(RendererState *s, u64 material) {
    RendererMaterialRecord *m = (RendererMaterialRecord *)handle_array_get(&s->materials, material);
    if (!m) return;
    // Only the last reference goes on to the teardown below, which drops this record's one share
    // of the shared material.
    if (m->ref_count > 1) {
        m->ref_count--;
        return;
    }
    renderer__unlist(s, 0, &m->position_first);
    renderer__unlist(s, 1, &m->position_second);
    renderer_material_share_release(s, m->shared);
    handle_array_remove(&s->materials, material);
}

// A handle keeps its slot while the dense index can change as records move, so the index is looked
// up afresh for each use.
static u32 renderer__dense_index(const HandleArray *h, u64 handle) { return h->slots[handle_slot(handle)].index; }

void renderer_material_share_release(RendererState *s, u64 shared) {
    RendererMaterial *m = (RendererMaterial *)handle_array_get(&s->shared_materials, shared);
    if (!m) return;
    if (m->share_count > 0) m->share_count--;
    if (m->share_count != 0) return;
    if (m->in_map) {
        // The map stores dense indices, so the entry has to go while this record still has its
        // index.
        renderer_map_remove(&s->content_map, m->content_hash, renderer__dense_index(&s->shared_materials, shared));
        m->in_map = 0;
    }
    if (m->buffer_view.count) gpu_staged_buffer_free(&s->material_buffer, m->buffer_view.token);
    // The last dense record moves into the freed place: its map entry follows.
    u32 hole = renderer__dense_index(&s->shared_materials, shared);
    u32 last = s->shared_materials.count - 1;
    const RendererMaterial *moving = (const RendererMaterial *)handle_array_at(&s->shared_materials, last);
    // With ten records and index 3 being freed, the map entry holding 9 is changed to 3. Its key
    // is the content hash, which does not change, so the entry keeps its place in the table.
    if (hole != last && moving->in_map) {
        RendererHashMap *map = &s->content_map;
        for (u32 i = moving->content_hash & map->mask; map->slots[i].value != 0xFFFFFFFFu; i = (i + 1) & map->mask) {
            if (map->slots[i].key == moving->content_hash && map->slots[i].value == last) {
                map->slots[i].value = hole;
                break;
            }
        }
    }
    handle_array_remove(&s->shared_materials, shared);
}

void renderer_batch_key_release(RendererState *s, u32 index) {
    // 0xFFFF stands for no batch key; indices out of range and keys with no references left are
    // ignored as well.
    if (index == 0xFFFF || index >= s->batch_key_count) return;
    RendererBatchKey *k = &s->batch_keys[index];
    if (k->ref_count == 0) return;
    if (--k->ref_count != 0) return;
    renderer_map_remove(&s->batch_key_map, renderer_batch_key_hash(k), index);
    if (s->free_key_count == s->free_key_capacity) {
        u32 cap = s->free_key_capacity ? s->free_key_capacity * 2 : 8;
        u16 *grown = alloc_array<u16>(s->allocator, cap);
        if (s->free_key_count) memcpy(grown, s->free_keys, sizeof(u16) * s->free_key_count);
        if (s->free_keys) s->allocator.free(s->allocator.context, s->free_keys);
        s->free_keys = grown;
        s->free_key_capacity = cap;
    }
    // The key's place goes on the free list and the array is not compacted, so the indices held by
    // other draw items stay valid.
    s->free_keys[s->free_key_count++] = (u16)index;
}

// The draw items of a material form a doubly linked list threaded through arrays indexed by slot.
// Removing the first one also moves the material's head.
static void renderer__unlink_draw_item(RendererState *s, u32 slot) {
    RendererMaterialRecord *m = (RendererMaterialRecord *)handle_array_get(&s->materials, s->draw_item_material[slot]);
    if (m) {
        u32 prev = s->draw_item_prev[slot], next = s->draw_item_next[slot];
        if (prev == RENDERER_NONE) m->first_draw_item = next;
        else s->draw_item_next[prev] = next;
        if (next != RENDERER_NONE) s->draw_item_prev[next] = prev;
    }
    s->draw_item_material[slot] = 0;
}

void renderer_draw_item_release(RendererState *s, u64 draw_item) {
    RendererDrawItem *item = (RendererDrawItem *)handle_array_get(&s->draw_items, draw_item);
    if (!item) return;
    u32 slot = handle_slot(draw_item);
    // The whole mask is compared, so every bit of RENDERER_DRAW_CALLBACK must be set. The callback
    // runs first, while the item and its payload are still intact.
    if ((item->flags & RENDERER_DRAW_CALLBACK) == RENDERER_DRAW_CALLBACK && s->release_callback)
        s->release_callback(s->release_user, item->payload);
    if (!(item->flags & RENDERER_DRAW_NO_INSTANCE)) oa_free(s->instance_allocator, s->instance_allocations[slot]);
    renderer_batch_key_release(s, item->batch_key);
    renderer__unlink_draw_item(s, slot);
    // One bit per slot in 64-bit words: slot 130 is bit 2 of word 2.
    u64 bit = 1ull << (slot % 64);
    if (s->active_items[slot / 64] & bit) {
        s->active_items[slot / 64] &= ~bit;
        s->active_count--;
        u8 *records = (u8 *)gpu_staged_buffer_mapped_ptr(&s->instance_buffer);
        u32 word;
        // Instance records are 64 bytes with this word at offset 56, so slot 3 is read at byte
        // 248. Only bit 23 is cleared and the rest of the word is written back unchanged.
        memcpy(&word, records + (u64)slot * 64 + 56, 4);
        word &= ~0x800000u;
        memcpy(records + (u64)slot * 64 + 56, &word, 4);
        gpu_staged_buffer_mark_dirty(&s->instance_buffer, slot, 1);
    }
    // Comes last because item points into this array and is read by the steps above.
    handle_array_remove(&s->draw_items, draw_item);
}
