// The renderer's shared state: cooked shader paths, define lists and their
// hash, and the removal from its hash tables.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_util.h"
#include "engine/rendering/renderer.h"

namespace {
// Builds renderer state by hand and checks the bookkeeping that runs when something is released.
// TestArena alone serves the tests of paths and define lists; TestRenderer adds pools, hash maps,
// range allocators and side arrays wired into a RendererState. Its tests insert records, call a
// release function and then read the pools, maps and lists directly. The arena has to be the first
// member wherever it is used with others, since members are destroyed in reverse order and the
// rest take memory from it.
struct TestArena {
    Arena *arena = ARENA_CREATE(JX_MIB(4), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    ~TestArena() { arena_destroy(arena); }
};
} // namespace

TEST(RendererState, ShaderAssetPathsNameTheVulkanVariant) {
    TestArena t;
    EXPECT_STREQ(shader_asset_path("ui_quad", 0, t.a), "cooked/shaders/ui_quad_vulkan.jxa");
    // A nonzero second argument goes into the name in hex, 255 as ff; 0 adds nothing.
    EXPECT_STREQ(shader_asset_path("ui_quad", 255, t.a), "cooked/shaders/ui_quad_ff_vulkan.jxa");
    // Only the file's stem is kept: the folder and the extension of the source path are dropped.
    EXPECT_STREQ(shader_asset_path_callback("shaders/ui/ui_text.glsl", t.a), "cooked/shaders/ui_text_vulkan.jxa");
}

TEST(RendererState, DefinesFromKeywordsFeaturesAndCoverage) {
    TestArena t;
    // Two keywords in one blob: QUALITY=HIGH and FOG with an empty value.
    struct Blob {
        MaterialKeywordBlob k[2];
        char text[32];
    } blob = {};
    // 17 bytes with the last terminator, which puts QUALITY at 0, HIGH at 8 and FOG at 13.
    memcpy(blob.text, "QUALITY\0HIGH\0FOG", 17);
    // A blob string stores its offset from its own address, so it must be set in place; a
    // StringBlob copied out by itself would point elsewhere.
    auto point = [&](StringBlob *s, u32 at, u32 len) {
        s->offset = (i32)((const char *)&blob.text[at] - (const char *)s);
        s->len = len;
    };
    point(&blob.k[0].name, 0, 7);
    point(&blob.k[0].value, 8, 4);
    point(&blob.k[1].name, 13, 3);
    const char *defines[8] = {};
    u32 n = shader_defines_from_keywords(blob.k, 2, defines, t.a);
    ASSERT_EQ(n, 2u);
    // FOG was given second but comes out first, so the list is sorted. Its value was left at
    // length 0, so no underscore or value follows the name.
    EXPECT_STREQ(defines[0], "FOG");
    EXPECT_STREQ(defines[1], "QUALITY_HIGH");

    const char *f[8] = {};
    // Each add function takes the list with its count and returns the new count, which the next
    // call has to be given.
    u32 c = shader_defines_add_features(f, 0, 0, 1, 0, t.a);
    ASSERT_EQ(c, 2u);
    EXPECT_STREQ(f[0], "JX_RENDERER_GBUFFER");
    EXPECT_STREQ(f[1], "JX_RENDERER_TAAU");
    EXPECT_EQ(shader_defines_add_features(f, c, 1, 1, 0, t.a), 2u) << "twice adds nothing";
    EXPECT_EQ(shader_defines_add_alpha_coverage(f, c, 1, 1, t.a), 2u) << "skipped";
    EXPECT_EQ(shader_defines_add_alpha_coverage(f, c, 0, 0, t.a), 2u) << "mode off";
    // Mode 2 adds the mask define, now that the skip argument is 0; the two calls before left the
    // count at 2.
    c = shader_defines_add_alpha_coverage(f, c, 0, 2, t.a);
    EXPECT_TRUE(shader_defines_contains(f, c, "JX_RENDERER_ALPHA_COVERAGE_MASK"));

    const char *ab[] = {"A", "B"};
    const char *one[] = {"AB"};
    EXPECT_EQ(shader_defines_hash(ab, 0), 0u);
    // Both lists hold the same letters in the same order, so the hash must take in where one
    // define ends and the next begins.
    EXPECT_NE(shader_defines_hash(ab, 2), shader_defines_hash(one, 1));
    const char *sorted[] = {"B", "AB", "A"};
    shader_defines_sort(sorted, 3);
    EXPECT_STREQ(sorted[0], "A");
    EXPECT_STREQ(sorted[1], "AB");
    EXPECT_STREQ(sorted[2], "B");
}

// Removing keeps every other entry reachable, and the count drops once and
// only for an entry that was there.
TEST(RendererState, MapRemovalShiftsBackAndCountsOnce) {
    RendererMapSlot slots[8];
    // The value marks a slot as empty, not the key, since 0 is a usable key.
    for (RendererMapSlot &s : slots) s = {0, 0xFFFFFFFFu};
    RendererHashMap m = {slots, 7, 0};
    auto insert = [&](u32 key, u32 value) {
        // Linear probing from the home slot. The loop ends only at an empty slot, so the table
        // must never be filled completely.
        u32 i = key & m.mask;
        while (slots[i].value != 0xFFFFFFFFu) i = (i + 1) & m.mask;
        slots[i] = {key, value};
        m.count++;
    };
    auto find = [&](u32 key, u32 value) {
        // The value is compared as well as the key, and the search gives up at the first empty
        // slot. A removal that left a hole inside a run would hide what lies behind it.
        for (u32 i = key & m.mask; slots[i].value != 0xFFFFFFFFu; i = (i + 1) & m.mask)
            if (slots[i].key == key && slots[i].value == value) return true;
        return false;
    };
    // Keys 6, 14 and 22 share home 6 and wrap; 7 lives in the run as well.
    insert(6, 1);
    // 14 & 7 is 6, which is taken, so this goes to slot 7. Key 7 is then pushed to slot 0 and key
    // 22 to slot 1. Emptying slot 6 alone would end the search for 14 at its first step.
    insert(14, 2);
    insert(7, 3);
    insert(22, 4);
    EXPECT_TRUE(renderer_map_remove(&m, 6, 1));
    EXPECT_EQ(m.count, 3u);
    EXPECT_TRUE(find(14, 2));
    EXPECT_TRUE(find(7, 3));
    EXPECT_TRUE(find(22, 4));
    EXPECT_FALSE(renderer_map_remove(&m, 6, 1));
    EXPECT_EQ(m.count, 3u);
}

TEST(RendererState, OverlayResumesOnlyAfterASuspend) {
    RendererState s = {};
    GpuRenderTarget out = {77};
    // Nothing is suspended in a zeroed state: the call returns 0 and leaves the caller's target at
    // 77.
    EXPECT_EQ(renderer_overlay_suspend(&s, &out), 0u);
    EXPECT_EQ(out.id, 77u);
    RendererBatchKey k = {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 9};
    RendererBatchKey k2 = k;
    // The keys differ in this byte only, so the hash must cover it.
    k2.key_byte = 10;
    EXPECT_NE(renderer_batch_key_hash(&k), renderer_batch_key_hash(&k2));
}

namespace {

// A renderer state with small pools, as the renderer that owns one would
// make it.
struct TestRenderer {
    TestArena t;
    RendererState s = {};
    RendererMapSlot content[16];
    RendererMapSlot keys[16];
    u64 lists[2][8] = {};
    // The per-item arrays here are indexed by a draw item's handle slot, not by its position in
    // the dense array.
    u64 instance_allocs[64] = {};
    u64 item_material[64] = {};
    // Not initialised: a test must set the links of each slot it uses before a release follows
    // them.
    u32 prev[64], next[64];
    u64 active[1] = {};
    RendererBatchKey batch[4] = {};
    OffsetAllocator instance_oa, material_oa;
    GeometryPool pool = {};
    GeometryPendingEntry pending[4] = {};
    std::vector<std::string> callbacks;

    // The state is pointed at this object's own arrays, so a TestRenderer must stay where it was
    // built; a copy's state would still use the first one's memory.
    TestRenderer() {
        s.allocator = t.a;
        handle_array_init(&s.geometries, sizeof(RendererGeometry), 8, 64, &t.a);
        handle_array_init(&s.materials, sizeof(RendererMaterialRecord), 8, 64, &t.a);
        handle_array_init(&s.shared_materials, sizeof(RendererMaterial), 8, 64, &t.a);
        handle_array_init(&s.draw_items, sizeof(RendererDrawItem), 8, 64, &t.a);
        // Zeroed slots would count as occupied, because 0 is a valid value in both maps: the first
        // dense index or the first batch key.
        for (RendererMapSlot &m : content) m = {0, RENDERER_NONE};
        for (RendererMapSlot &m : keys) m = {0, RENDERER_NONE};
        // The mask is the slot count less one, which works as a modulo only for a power of two.
        s.content_map = {content, 15, 0};
        s.batch_key_map = {keys, 15, 0};
        s.material_list[0] = lists[0];
        s.material_list[1] = lists[1];
        s.instance_allocations = instance_allocs;
        s.draw_item_material = item_material;
        s.draw_item_prev = prev;
        s.draw_item_next = next;
        s.active_items = active;
        s.batch_keys = batch;
        oa_init(&instance_oa, 64, 64, t.a);
        oa_init(&material_oa, 64, 64, t.a);
        s.instance_allocator = &instance_oa;
        s.material_buffer.allocator = &material_oa;
        s.material_buffer.stride = 64;
        pool.pending = pending;
        pool.allocator = t.a;
        s.geometry_pool = &pool;
        s.release_user = this;
        // A lambda without captures, as a plain function pointer needs, so the object comes back
        // through release_user. The payload is read as a C string and has to be terminated within
        // its 24 bytes.
        s.release_callback = [](void *user, const u8 payload[24]) {
            ((TestRenderer *)user)->callbacks.push_back(std::string((const char *)payload));
        };
    }
    static void map_insert(RendererHashMap *m, u32 key, u32 value) {
        u32 i = key & m->mask;
        while (m->slots[i].value != RENDERER_NONE) i = (i + 1) & m->mask;
        m->slots[i] = {key, value};
        m->count++;
    }
    static bool map_has(const RendererHashMap *m, u32 key, u32 value) {
        for (u32 i = key & m->mask; m->slots[i].value != RENDERER_NONE; i = (i + 1) & m->mask)
            if (m->slots[i].key == key && m->slots[i].value == value) return true;
        return false;
    }
    // Adds a shared record with its entry in the content map. share_count must equal the number of
    // materials the test then makes on it, or the record is freed too early or not at all.
    u64 shared(u32 hash, u32 share_count, b32 with_range) {
        RendererMaterial m = {};
        m.content_hash = hash;
        m.share_count = share_count;
        m.in_map = 1;
        if (with_range) {
            u64 a = oa_allocate(&material_oa, 4);
            // The allocation is kept as offset, count and node, from which the release can give
            // the range back.
            m.buffer_view = {oa_allocation_offset(a), 4, oa_allocation_node(a)};
        }
        u64 h = handle_array_insert(&s.shared_materials, &m);
        // The map's value is the dense index, count - 1 for a record just appended. It goes stale
        // when a removal moves the record.
        map_insert(&s.content_map, hash, s.shared_materials.count - 1);
        return h;
    }
    u64 material(u64 shared_handle, u32 refs) {
        RendererMaterialRecord r = {shared_handle, refs, RENDERER_NONE, RENDERER_NONE, RENDERER_NONE};
        u64 h = handle_array_insert(&s.materials, &r);
        RendererMaterialRecord *m = (RendererMaterialRecord *)handle_array_get(&s.materials, h);
        // The position is noted before the handle is appended, so it is the index the handle gets.
        // The list has room for eight.
        m->position_first = s.material_list_count[0];
        s.material_list[0][s.material_list_count[0]++] = h;
        return h;
    }
};

} // namespace

// A material is shared by reference count; the last release unlists it,
// and the last material of a shared record frees its buffer range and its
// map entry, the record moved into its place keeping its own entry right.
TEST(RendererState, MaterialReleasesCountDownThenFreeTheSharedRecord) {
    TestRenderer r;
    // Taken before any range is allocated, so that the same number at the end proves the four
    // units came back.
    u32 free_before = r.material_oa.free_storage;
    u64 shared_a = r.shared(0x1234, 2, 1);
    u64 shared_b = r.shared(0x5678, 1, 0);
    u64 m1 = r.material(shared_a, 3);
    u64 m2 = r.material(shared_a, 1);
    u64 m3 = r.material(shared_b, 1);
    renderer_material_release(&r.s, m1);
    ASSERT_NE(handle_array_get(&r.s.materials, m1), nullptr);
    EXPECT_EQ(((RendererMaterialRecord *)handle_array_get(&r.s.materials, m1))->ref_count, 2u);
    // The only reference to m2 goes, so its record is removed and shared_a has one user left. The
    // list was m1, m2, m3 and becomes m1, m3.
    renderer_material_release(&r.s, m2);
    EXPECT_EQ(handle_array_get(&r.s.materials, m2), nullptr);
    EXPECT_EQ(r.s.material_list_count[0], 2u);
    EXPECT_EQ(r.s.material_list[0][1], m3) << "the last handle moved into the freed position";
    EXPECT_EQ(((RendererMaterialRecord *)handle_array_get(&r.s.materials, m3))->position_first, 1u);
    EXPECT_NE(handle_array_get(&r.s.shared_materials, shared_a), nullptr) << "still shared by m1";
    // m1 began with three references and has two left; the second of these calls drops the last
    // one and the shared record with it.
    renderer_material_release(&r.s, m1);
    renderer_material_release(&r.s, m1);
    EXPECT_EQ(handle_array_get(&r.s.shared_materials, shared_a), nullptr);
    EXPECT_EQ(r.material_oa.free_storage, free_before);
    EXPECT_EQ(r.s.content_map.count, 1u);
    // shared_a was at dense index 0 and shared_b at 1. With a gone, b moves to 0, and its map
    // entry must change from 1 to 0 or lookups by content would reach past the end.
    EXPECT_FALSE(TestRenderer::map_has(&r.s.content_map, 0x1234, 0));
    EXPECT_TRUE(TestRenderer::map_has(&r.s.content_map, 0x5678, 0)) << "b moved to dense index 0";
    renderer_material_release(&r.s, m1); // stale: nothing
    EXPECT_EQ(r.s.content_map.count, 1u);
}

// A draw item's release: the callback, its instance range, its batch key,
// its place in the material's list and its active bit.
TEST(RendererState, DrawItemReleaseUndoesEverythingItHeld) {
    // The release writes into the item's record in a mapped GPU buffer, so this test needs a real
    // device.
    GPU_TEST_REQUIRE_DEVICE();
    if (gpu_is_device_lost()) GTEST_SKIP() << "the device was lost by an earlier test";
    TestRenderer r;
    GpuBufferDesc bd = {};
    bd.usage = GPU_BUFFER_USAGE_MAPPED;
    // 64 records of 64 bytes, one for each unit the instance allocator hands out.
    bd.size = 64 * 64;
    r.s.instance_buffer.buffer = gpu_make_buffer(&bd);
    r.s.instance_buffer.stride = 64;
    ASSERT_NE(r.s.instance_buffer.buffer.id, 0u);
    u8 *records = (u8 *)gpu_buffer_mapped_ptr(r.s.instance_buffer.buffer);
    u64 mat = r.material(r.shared(1, 1, 0), 1);
    r.s.batch_keys[0] = {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0};
    r.s.batch_key_count = 1;
    TestRenderer::map_insert(&r.s.batch_key_map, renderer_batch_key_hash(&r.s.batch_keys[0]), 0);
    u64 items[2];
    for (u32 i = 0; i < 2; i++) {
        RendererDrawItem d = {};
        snprintf((char *)d.payload, sizeof d.payload, "item %u", i);
        // Item 0 holds a reference on batch key 0. The second item's 0xFFFF lies outside the table
        // of four, so its release must not touch a key.
        d.batch_key = i == 0 ? 0 : 0xFFFF;
        d.flags = i == 0 ? RENDERER_DRAW_CALLBACK : RENDERER_DRAW_NO_INSTANCE;
        items[i] = handle_array_insert(&r.s.draw_items, &d);
        u32 slot = handle_slot(items[i]);
        // Both items get an allocation, but the second's flag says it has no instance range, so
        // its two units must stay taken after its release.
        r.s.instance_allocations[slot] = oa_allocate(&r.instance_oa, 2);
        r.s.draw_item_material[slot] = mat;
    }
    u32 s0 = handle_slot(items[0]), s1 = handle_slot(items[1]);
    RendererMaterialRecord *m = (RendererMaterialRecord *)handle_array_get(&r.s.materials, mat);
    // The material's items form a doubly linked list through their slots, here s0 then s1, with
    // the head kept in the material record.
    m->first_draw_item = s0;
    r.prev[s0] = RENDERER_NONE;
    r.next[s0] = s1;
    r.prev[s1] = s0;
    r.next[s1] = RENDERER_NONE;
    // Only the first item is active, so the second release finds its bit clear and must not lower
    // the count again.
    r.s.active_items[0] = 1ull << s0;
    r.s.active_count = 1;
    u32 word = 0x00FFFFFFu;
    memcpy(records + s0 * 64 + 56, &word, 4);
    u32 free_before = r.instance_oa.free_storage;

    renderer_draw_item_release(&r.s, items[0]);
    ASSERT_EQ(r.callbacks.size(), 1u);
    EXPECT_EQ(r.callbacks[0], "item 0");
    // The count was noted after both allocations, so two more free units are exactly the first
    // item's range.
    EXPECT_EQ(r.instance_oa.free_storage, free_before + 2);
    EXPECT_EQ(r.s.batch_keys[0].ref_count, 0u);
    // The key's last reference is gone: its index goes on the free list and its hash leaves the
    // map, so a later lookup cannot find the dead key.
    EXPECT_EQ(r.s.free_key_count, 1u);
    EXPECT_EQ(r.s.batch_key_map.count, 0u);
    EXPECT_EQ(m->first_draw_item, s1);
    EXPECT_EQ(r.prev[s1], RENDERER_NONE);
    EXPECT_EQ(r.s.active_count, 0u);
    memcpy(&word, records + s0 * 64 + 56, 4);
    // Just bit 23 of the word at byte 56 is cleared; the other bits set before must survive.
    EXPECT_EQ(word, 0x007FFFFFu);
    // The changed record is also marked dirty.
    EXPECT_EQ(r.s.instance_buffer.dirty_count, 1u);
    // The second had no instance range and no callback flags.
    renderer_draw_item_release(&r.s, items[1]);
    EXPECT_EQ(r.callbacks.size(), 1u);
    EXPECT_EQ(r.instance_oa.free_storage, free_before + 2);
    gpu_destroy_buffer(r.s.instance_buffer.buffer);
}

TEST(RendererState, GeometryReleaseQueuesItsRangesWithTheFrame) {
    TestRenderer r;
    // Two pending entries share key 9, so the release must match the id as well. Dropping id 5
    // moves id 6 to the front.
    r.pending[0].id = 5;
    r.pending[0].key = 9;
    r.pending[1].id = 6;
    r.pending[1].key = 9;
    r.pool.pending_count = 2;
    RendererGeometry g = {};
    g.id = 5;
    g.key = 9;
    g.range = 44;
    u64 h = handle_array_insert(&r.s.geometries, &g);
    renderer_geometry_release(&r.s, h);
    EXPECT_EQ(r.pool.pending_count, 1u);
    EXPECT_EQ(r.pending[0].id, 6u);
    ASSERT_EQ(r.pool.queue_count, 1u);
    EXPECT_EQ(r.pool.queue[0].key, 9u);
    EXPECT_EQ(r.pool.queue[0].range, 44u);
    // The range is queued with the current frame's index. It is compared with the call, not with a
    // number, as earlier tests may have run frames.
    EXPECT_EQ(r.pool.queue[0].frame, gpu_frame_index());
    EXPECT_EQ(handle_array_get(&r.s.geometries, h), nullptr);
}

// A material without a base source and two passes, the first without one,
// lists one view: pass 1.
TEST(RendererState, PassListSkipsPassesWithoutASource) {
    struct Blob {
        u8 root[208];
        MaterialPassBlob passes[2];
        char text[16];
    } b = {};
    memcpy(b.text, "ui_quad.glsl", 13);
    BlobPtr *passes = (BlobPtr *)(b.root + MATERIAL_BLOB_PASSES);
    *passes = {(i32)((u8 *)b.passes - (u8 *)passes), sizeof b.passes, sizeof(MaterialPassBlob),
               reflect_typehash("MaterialPassBlob")};
    // Pass 0 keeps a source of length 0 and is passed over. The offset counts from the source
    // field itself, and the length of 12 leaves out the terminator.
    b.passes[1].source = {(i32)((u8 *)b.text - (u8 *)&b.passes[1].source), 12};
    b.passes[1].phase = RENDERER_PHASE_OVERLAY;
    MaterialPassView views[4];
    u32 n = material_pass_list((const MaterialBlobAsset *)&b, views, 4);
    ASSERT_EQ(n, 1u);
    // The view keeps the pass's index in the blob, not its place in the list.
    EXPECT_EQ(views[0].pass_index, 1);
    EXPECT_EQ(views[0].phase, (u32)RENDERER_PHASE_OVERLAY);
    EXPECT_EQ(std::string(blob_string_get(views[0].source).value, 12), "ui_quad.glsl");
    // With a base source it comes first, as the opaque pass.
    StringBlob *base = (StringBlob *)(b.root + MATERIAL_BLOB_SHADER_SOURCE);
    *base = {(i32)((u8 *)b.text - (u8 *)base), 12};
    n = material_pass_list((const MaterialBlobAsset *)&b, views, 4);
    ASSERT_EQ(n, 2u);
    // The base source belongs to no pass, which -1 marks; pass 1 follows as the second view.
    EXPECT_EQ(views[0].pass_index, -1);
    EXPECT_EQ(views[0].phase, (u32)RENDERER_PHASE_HDR_OPAQUE);
    // Two views qualify but there is room for one: the call stops at the limit and returns the
    // number written.
    EXPECT_EQ(material_pass_list((const MaterialBlobAsset *)&b, views, 1), 1u);
}
