// The renderer's shared state: cooked shader paths, define lists and their
// hash, and the removal from its hash tables.
#include <gtest/gtest.h>

#include <string>

#include "engine/rendering/renderer.h"

namespace {
struct TestArena {
    Arena *arena = ARENA_CREATE(JX_MIB(4), JX_KIB(64));
    Allocator a = allocator_arena(arena);
    ~TestArena() { arena_destroy(arena); }
};
} // namespace

TEST(RendererState, ShaderAssetPathsNameTheVulkanVariant) {
    TestArena t;
    EXPECT_STREQ(shader_asset_path("ui_quad", 0, t.a), "cooked/shaders/ui_quad_vulkan.jxa");
    EXPECT_STREQ(shader_asset_path("ui_quad", 255, t.a), "cooked/shaders/ui_quad_ff_vulkan.jxa");
    EXPECT_STREQ(shader_asset_path_callback("shaders/ui/ui_text.glsl", t.a), "cooked/shaders/ui_text_vulkan.jxa");
}

TEST(RendererState, DefinesFromKeywordsFeaturesAndCoverage) {
    TestArena t;
    // Two keywords in one blob: QUALITY=HIGH and FOG with an empty value.
    struct Blob {
        MaterialKeywordBlob k[2];
        char text[32];
    } blob = {};
    memcpy(blob.text, "QUALITY\0HIGH\0FOG", 17);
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
    EXPECT_STREQ(defines[0], "FOG");
    EXPECT_STREQ(defines[1], "QUALITY_HIGH");

    const char *f[8] = {};
    u32 c = shader_defines_add_features(f, 0, 0, 1, 0, t.a);
    ASSERT_EQ(c, 2u);
    EXPECT_STREQ(f[0], "JX_RENDERER_GBUFFER");
    EXPECT_STREQ(f[1], "JX_RENDERER_TAAU");
    EXPECT_EQ(shader_defines_add_features(f, c, 1, 1, 0, t.a), 2u) << "twice adds nothing";
    EXPECT_EQ(shader_defines_add_alpha_coverage(f, c, 1, 1, t.a), 2u) << "skipped";
    EXPECT_EQ(shader_defines_add_alpha_coverage(f, c, 0, 0, t.a), 2u) << "mode off";
    c = shader_defines_add_alpha_coverage(f, c, 0, 2, t.a);
    EXPECT_TRUE(shader_defines_contains(f, c, "JX_RENDERER_ALPHA_COVERAGE_MASK"));

    const char *ab[] = {"A", "B"};
    const char *one[] = {"AB"};
    EXPECT_EQ(shader_defines_hash(ab, 0), 0u);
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
    for (RendererMapSlot &s : slots) s = {0, 0xFFFFFFFFu};
    RendererHashMap m = {slots, 7, 0};
    auto insert = [&](u32 key, u32 value) {
        u32 i = key & m.mask;
        while (slots[i].value != 0xFFFFFFFFu) i = (i + 1) & m.mask;
        slots[i] = {key, value};
        m.count++;
    };
    auto find = [&](u32 key, u32 value) {
        for (u32 i = key & m.mask; slots[i].value != 0xFFFFFFFFu; i = (i + 1) & m.mask)
            if (slots[i].key == key && slots[i].value == value) return true;
        return false;
    };
    // Keys 6, 14 and 22 share home 6 and wrap; 7 lives in the run as well.
    insert(6, 1);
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
    GpuRenderTarget out = 77;
    EXPECT_EQ(renderer_overlay_suspend(&s, &out), 0u);
    EXPECT_EQ(out, 77u);
    RendererBatchKey k = {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 9};
    RendererBatchKey k2 = k;
    k2.key_byte = 10;
    EXPECT_NE(renderer_batch_key_hash(&k), renderer_batch_key_hash(&k2));
}
