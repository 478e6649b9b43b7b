// The GPU layer's device-free parts: format tables, copy layouts, half
// floats, the upload ring's arithmetic, adapter texts, frame statistics and
// the memory tracker.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_vk_common.h"

// Compares the GPU layer's lookups and arithmetic with literal expected values, often at the edge
// where a limit, a fallback or a rounding step takes over. Those functions work on what the test
// passes in. The frame statistics and the memory tracker keep global state instead, so their tests
// hold a pointer to it, change it through calls and read the effect back, starting from a roll or
// from a total noted first.
TEST(GpuTables, FormatsAndCompression) {
    struct Case { u32 gl; u32 dxgi; u32 block; };
    const Case ktx[] = {
        {0x83F0, 71, 8}, {0x83F1, 71, 8}, {0x83F3, 77, 16}, {0x8C4F, 78, 16}, {0x8E8D, 99, 16},
        {0x8DBE, 83, 16}, {0x8058, 28, 0}, {0x881A, 10, 0}, {0x9274, 0, 0}, {0x93B0, 0, 0},
    };
    // The format found for a KTX code is also what the block lookup is asked about, so a code that
    // maps to 0 must give 0 block bytes too.
    for (const Case &c : ktx) {
        EXPECT_EQ(gpu_vk_ktx_dxgi_format(c.gl), c.dxgi) << std::hex << c.gl;
        EXPECT_EQ(gpu_vk_block_bytes(c.dxgi), c.block) << std::hex << c.gl;
    }
    EXPECT_EQ(gpu_vk_dxgi_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB), 29u);
    EXPECT_EQ(gpu_vk_dxgi_format(GPU_TEXTURE_FORMAT_RG8), 49u);
    EXPECT_EQ(gpu_vk_dxgi_format(16), 28u);
    EXPECT_EQ(gpu_vk_dxgi_format(999), 28u);
    EXPECT_EQ(gpu_compression_for_texture_format(TEX_FORMAT_ETC2), GPU_TEXTURE_COMPRESSION_BC1);
    EXPECT_EQ(gpu_compression_for_texture_format(TEX_FORMAT_BC5), GPU_TEXTURE_COMPRESSION_BC5);
    EXPECT_EQ(gpu_compression_for_texture_format(TEX_FORMAT_BC7), GPU_TEXTURE_COMPRESSION_BC7);
    EXPECT_STREQ(gpu_vendor_name(0x10005), "Mesa");
    EXPECT_STREQ(gpu_vendor_name(0x1022), "AMD");
    EXPECT_STREQ(gpu_vendor_name(0x1234), "");
    EXPECT_STREQ(gpu_vk_hresult_name(0x887A0005u), "DXGI_ERROR_DEVICE_REMOVED");
    EXPECT_STREQ(gpu_vk_hresult_name(0x80004005u), "unknown");
}

TEST(GpuTables, DeviceSettingsTakeTheirDefaultsAndLimits) {
    // 0 takes the default of 8, and 20 is cut to the limit of 16.
    EXPECT_EQ(gpu_vk_anisotropy(0), 8u);
    EXPECT_EQ(gpu_vk_anisotropy(4), 4u);
    EXPECT_EQ(gpu_vk_anisotropy(20), 16u);
    EXPECT_EQ(gpu_vk_frame_latency(0), 3u);
    EXPECT_EQ(gpu_vk_frame_latency(4), 3u);
    EXPECT_EQ(gpu_vk_frame_latency(2), 2u);
    EXPECT_EQ(gpu_vk_frame_latency(1), 1u);
}

TEST(GpuTables, FootprintsOfABlockCompressedMipChain) {
    GpuTextureUploadRegion r[9];
    u64 total = gpu_vk_footprints(71, 256, 256, 1, 9, 1, r);
    // 256 texels are 64 blocks of 8 bytes, so the row of 512 bytes already meets the 256-byte
    // pitch alignment.
    EXPECT_EQ(r[0].row_bytes, 64u * 8);
    EXPECT_EQ(r[0].rows, 64u);
    EXPECT_EQ(r[0].staging_row_pitch, 512u);
    EXPECT_EQ(r[8].row_bytes, 8u); // 1x1: one block
    EXPECT_EQ(r[8].rows, 1u);
    EXPECT_EQ(r[8].staging_row_pitch, 256u);
    for (u32 i = 1; i < 9; i++) {
        EXPECT_EQ(r[i].staging_offset % 512, 0u);
        EXPECT_GE(r[i].staging_offset, r[i - 1].staging_offset + r[i - 1].staging_slice_size);
    }
    // The last row is not padded to its pitch: the 1x1 level adds 8 bytes to the total, not 256.
    EXPECT_EQ(total, r[8].staging_offset + 8);
    GpuTextureUploadRegion p;
    // Two rows of three 4-byte texels: the first takes a full pitch of 256, the last only its 12
    // bytes.
    EXPECT_EQ(gpu_vk_footprints(28, 3, 2, 1, 1, 1, &p), 256u + 12);
}

TEST(GpuTables, HalfFloatsTruncate) {
    struct Case { f32 v; u16 half; };
    // 65504 is the largest finite half, so 65536 becomes infinity with its sign kept. 0.000001
    // lies below the smallest normal half, about 0.000061, and becomes 0, not a subnormal.
    const Case cases[] = {{1.0f, 0x3C00}, {-2.0f, 0xC000}, {0.000001f, 0}, {65536.0f, 0x7C00},
                          {-65536.0f, 0xFC00}, {0.5f, 0x3800}, {65504.0f, 0x7BFF}};
    for (const Case &c : cases) EXPECT_EQ(gpu_vk_float_to_half(c.v), c.half) << c.v;
}

TEST(GpuTables, UploadRingPiecesAlignWrapAndWaitForTheReleaseMark) {
    // Positions keep growing over the laps; the byte in the ring is the position modulo 4096. A
    // piece fits while its end is at most 4096 past the release mark.
    GpuRingCursor ring = {4096, 0, 0};
    u64 p = 1;
    EXPECT_TRUE(gpu_vk_ring_take(&ring, 4096, &p)); // exactly the ring at the start
    EXPECT_EQ(p, 0u);
    EXPECT_FALSE(gpu_vk_ring_take(&ring, 1, &p)); // full until the GPU is done
    ring.release_mark = 4096;
    EXPECT_TRUE(gpu_vk_ring_take(&ring, 100, &p));
    EXPECT_EQ(p, 4096u);
    EXPECT_TRUE(gpu_vk_ring_take(&ring, 3000, &p));
    EXPECT_EQ(p, 4096u + 512); // 512-aligned
    // 1000 bytes would cross the end: the piece starts at byte 0 of the next lap.
    EXPECT_FALSE(gpu_vk_ring_take(&ring, 1000, &p));
    // From 8192 the piece ends at 9192 and needs a mark of at least 5096: 4096 was too low, 7608
    // is enough.
    ring.release_mark = 4096 + 512 + 3000;
    EXPECT_TRUE(gpu_vk_ring_take(&ring, 1000, &p));
    EXPECT_EQ(p, 8192u);
    EXPECT_FALSE(gpu_vk_ring_take(&ring, 4097, &p));
    GpuRingCursor none = {0, 0, 0};
    EXPECT_FALSE(gpu_vk_ring_take(&none, 1, &p));
}

TEST(GpuTables, AdapterTextsAreTrimmedAndCutAtACharacter) {
    // Room for seven bytes and the terminator.
    char out[8];
    struct Case { const char *in; u32 len; const char *want; };
    const Case cases[] = {
        {"  llvm  ", 8, "llvm"},
        {"abc\0\0", 5, "abc"},
        {"abcdefghij", 10, "abcdefg"},
        {"abcdef\xc3\xa9", 8, "abcdef"},     // é would straddle the cut
        {"ab\xe2\x82\xac\xe2\x82\xac", 8, "ab\xe2\x82\xac"}, // € fits, the second does not
    };
    for (const Case &c : cases) {
        gpu_vk_store_text(out, sizeof out, c.in, c.len);
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

TEST(GpuFrameStats, CountsDrawsTrianglesAndPipelines) {
    gpu_frame_stats_roll();
    gpu_frame_stats_pipeline_made({(1ull << 32) | 700}, 0);
    const GpuFrameStats *s = gpu_frame_stats();
    // The low 32 bits of the handle are the table slot, so slot 700 needs 701 entries.
    EXPECT_EQ(s->primitive_count, 701u);
    EXPECT_EQ(s->primitive_capacity, 1024u);
    gpu_frame_stats_pipeline_made({(1ull << 32) | 3}, 2); // a line pipeline
    gpu_frame_stats_pipeline_applied({(1ull << 32) | 700});
    // Five vertices hold one whole triangle, drawn for two instances; the two vertices left over
    // count for nothing.
    gpu_frame_stats_draw(5, 2);
    EXPECT_EQ(s->triangles, 2u);
    gpu_frame_stats_pipeline_applied({(1ull << 32) | 3});
    gpu_frame_stats_draw(6, 1);
    EXPECT_EQ(s->triangles, 2u);
    EXPECT_EQ(s->draw_calls, 2u);
    gpu_frame_stats_pipeline_applied({(1ull << 32) | 5000}); // beyond the table: triangles
    gpu_frame_stats_draw(3, 1);
    EXPECT_EQ(s->triangles, 3u);
    u32 live = s->live_pipelines;
    gpu_frame_stats_pipeline_destroyed({});
    EXPECT_EQ(s->live_pipelines, live);
    // Three destroys more than there are live pipelines: the unsigned count must stop at 0, not
    // wrap.
    for (u32 i = 0; i < live + 3; i++) gpu_frame_stats_pipeline_destroyed({1ull << 32});
    EXPECT_EQ(s->live_pipelines, 0u);
    EXPECT_EQ(s->instances, 4u); // of every draw, whatever it draws
    gpu_frame_stats_roll();
    EXPECT_EQ(s->last_draw_calls, 3u);
    EXPECT_EQ(s->last_instances, 4u);
    EXPECT_EQ(s->draw_calls, 0u);
    EXPECT_EQ(s->instances, 0u);
}

TEST(GpuMemoryTracker, AddRemoveAndReuse) {
    int a = 0, b = 0;
    const GpuMemoryTracker *t = gpu_memory_tracker_state();
    // Other code may have entries in the tracker already, so the totals are checked against this
    // one.
    u64 before = t->total_bytes;
    u32 ia = gpu_memory_tracker_add(&a, nullptr, GPU_MEMORY_TEXTURE, 100, nullptr, 0);
    u32 ib = gpu_memory_tracker_add(&b, "b", GPU_MEMORY_BUFFER, 50, nullptr, 0);
    EXPECT_STREQ(t->entries[ia].label, "unlabeled");
    EXPECT_EQ(t->total_bytes, before + 150);
    gpu_memory_tracker_remove(&a);
    gpu_memory_tracker_remove(nullptr);
    // The address is the key, and its entry is already gone: the 100 bytes must not be subtracted
    // twice.
    gpu_memory_tracker_remove(&a);
    EXPECT_EQ(t->total_bytes, before + 50);
    EXPECT_EQ(gpu_memory_tracker_add(&a, "again", GPU_MEMORY_OTHER, 1, nullptr, 0), ia);
    gpu_memory_tracker_remove(&a);
    gpu_memory_tracker_remove(&b);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(t->total_bytes, before);
}
