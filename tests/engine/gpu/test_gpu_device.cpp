// The GPU layer on a headless device (lavapipe on machines without a GPU),
// with the validation layer on: any message it reports fails the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_test_util.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os_sync.h"
#include "support/test_util.h"

class GpuDevice_ : public testing::Test {
protected:
    u32 messages_before = 0;
    void SetUp() override {
        GPU_TEST_REQUIRE_DEVICE();
        messages_before = gpu_debug_validation_messages();
    }
    void TearDown() override {
        if (gpu_test_device()) {
            EXPECT_EQ(gpu_debug_validation_messages(), messages_before) << "validation messages";
        }
    }
};

static std::vector<u8> pattern_rgba(u32 w, u32 h, u32 seed) {
    std::vector<u8> v(w * h * 4);
    for (u32 i = 0; i < v.size(); i++) v[i] = (u8)(i * 7 + seed);
    return v;
}

static std::vector<u8> read_back(GpuTexture t, u32 bytes, u32 mip = 0) {
    std::vector<u8> out(bytes);
    EXPECT_TRUE(gpu_debug_read_texture(t, mip, out.data(), out.size()));
    return out;
}

TEST_F(GpuDevice_, HeadlessDeviceHasItsFactsAndNoSwapchain) {
    EXPECT_TRUE(gpu_is_initialized());
    GpuDeviceInfo info;
    gpu_device_info(&info);
    EXPECT_STREQ(info.backend, "vulkan");
    EXPECT_GT(strlen(info.adapter), 0u);
    EXPECT_LT(strlen(info.adapter), sizeof info.adapter);
    EXPECT_GE(info.adapter_kind, (u32)GPU_ADAPTER_DISCRETE);
    EXPECT_LE(info.adapter_kind, (u32)GPU_ADAPTER_SOFTWARE);
    EXPECT_EQ(gpu_debug_present_fifo(), -1);
    EXPECT_FALSE(gpu_presents_to_window());
    EXPECT_EQ(gpu_set_swap_interval(2), 0);
    gpu_resize_swapchain(640, 480); // headless: nothing to resize
    EXPECT_EQ(gpu_is_device_lost(), 0);
    u64 frame = gpu_frame_index();
    gpu_test_frame();
    EXPECT_EQ(gpu_frame_index(), frame + 1);
}

TEST_F(GpuDevice_, CreationLogsItsArenasAndUniformChain) {
    const std::string &log = gpu_test_device_init_log();
    const char *lines[] = {
        "Vulkan: adapter ",
        "Vulkan: uniform chain 8 MB per frame to start",
        "Vulkan: Dynamic buffer arena 50331648 bytes (16777216 per frame)",
        "Vulkan: Staging arena 12582912 bytes (4194304 per frame)",
    };
    for (const char *line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(GpuDevice_, ClearedTargetsReadBackInTheirEncoding) {
    struct Case { u32 srgb; u8 want; };
    const Case cases[] = {{1, 188}, {0, 128}};
    for (const Case &c : cases) {
        GpuTextureDesc desc = {nullptr, 0, GPU_TEXTURE_KIND_RGBA8, 4, 4, c.srgb, 0};
        GpuTexture t = gpu_make_texture(&desc);
        ASSERT_NE(t.id, 0u);
        EXPECT_TRUE(gpu_texture_ready(t)); // no pixels: ready at once
        const f32 half[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        gpu_begin_frame();
        gpu_debug_clear_texture(t, half);
        gpu_end_frame();
        std::vector<u8> px = read_back(t, 64);
        EXPECT_NEAR(px[0], c.want, 1) << "srgb " << c.srgb;
        EXPECT_EQ(px[1], px[0]);
        EXPECT_EQ(px[3], 255);
        gpu_destroy_texture(t);
    }
}

TEST_F(GpuDevice_, TextureIsReadyTheFrameAfterItsUpload) {
    std::vector<u8> px = pattern_rgba(16, 8, 3);
    gpu_test_frame();
    u64 generation = gpu_content_generation();
    gpu_test_frame();
    EXPECT_EQ(gpu_content_generation(), generation) << "a frame that changed nothing";
    gpu_begin_frame();
    GpuTextureDesc desc = {px.data(), 0, GPU_TEXTURE_KIND_RGBA8_LINEAR, 16, 8, 1, 0};
    GpuTexture t = gpu_make_texture(&desc);
    ASSERT_NE(t.id, 0u);
    EXPECT_FALSE(gpu_texture_ready(t));
    gpu_end_frame();
    EXPECT_FALSE(gpu_texture_ready(t));
    generation = gpu_content_generation();
    gpu_begin_frame();
    EXPECT_TRUE(gpu_texture_ready(t));
    // What draws with the texture now looks different.
    EXPECT_NE(gpu_content_generation(), generation);
    gpu_end_frame();
    EXPECT_EQ(read_back(t, (u32)px.size()), px);
    GpuDebugTextureState st;
    ASSERT_TRUE(gpu_debug_texture_state(t, &st));
    EXPECT_EQ(st.dxgi_format, 28u); // linear kind ignores the sRGB flag
    EXPECT_EQ(st.heap_class, 1u);   // a small texture shares a heap
    generation = gpu_content_generation();
    gpu_destroy_texture(t);
    EXPECT_NE(gpu_content_generation(), generation);
}

TEST_F(GpuDevice_, TextureKindsPickTheirFormats) {
    std::vector<f32> floats(4 * 4 * 4, 1.0f);
    std::vector<u16> shorts(4 * 4, 0x1234);
    std::vector<u8> bytes = pattern_rgba(4, 4, 0);
    struct Case { u32 kind; u32 srgb; const void *data; u32 dxgi; u32 first_word; };
    const Case cases[] = {
        {GPU_TEXTURE_KIND_RGBA8, 1, bytes.data(), 29, 0},
        {GPU_TEXTURE_KIND_RGBA8, 0, bytes.data(), 28, 0},
        {GPU_TEXTURE_KIND_RGBA16F, 0, floats.data(), 10, 0x3C003C00},
        {GPU_TEXTURE_KIND_RGBA32F, 0, floats.data(), 2, 0x3F800000},
        {GPU_TEXTURE_KIND_R16, 0, shorts.data(), 56, 0x12341234},
    };
    for (const Case &c : cases) {
        GpuTextureDesc desc = {c.data, 0, c.kind, 4, 4, c.srgb, 0};
        GpuTexture t = gpu_make_texture(&desc);
        ASSERT_NE(t.id, 0u) << c.kind;
        GpuDebugTextureState st;
        ASSERT_TRUE(gpu_debug_texture_state(t, &st));
        EXPECT_EQ(st.dxgi_format, c.dxgi) << c.kind;
        if (c.first_word) {
            u32 word = 0;
            std::vector<u8> out = read_back(t, 4 * 4 * 16);
            memcpy(&word, out.data(), 4);
            EXPECT_EQ(word, c.first_word) << c.kind;
        }
        gpu_destroy_texture(t);
    }
    gpu_test_frame();
}

TEST_F(GpuDevice_, DestroyedTextureKeepsItsSlotUntilItsFramePassed) {
    GpuTextureDesc desc = {nullptr, 0, GPU_TEXTURE_KIND_RGBA8, 8, 8, 1, 0};
    GpuTexture drawn = gpu_make_texture(&desc);
    GpuDebugTextureState st;
    ASSERT_TRUE(gpu_debug_texture_state(drawn, &st));
    u32 slot = st.view_slot;
    const f32 red[4] = {1, 0, 0, 1};
    gpu_begin_frame();
    gpu_debug_clear_texture(drawn, red); // the frame uses the texture...
    gpu_destroy_texture(drawn);          // ...and its owner lets it go
    {
        LogSince log;
        gpu_destroy_texture(drawn);
        EXPECT_TRUE(log.has("gpu_destroy_texture: invalid texture handle"));
    }
    EXPECT_FALSE(gpu_texture_ready(drawn));
    GpuTexture during = gpu_make_texture(&desc);
    ASSERT_TRUE(gpu_debug_texture_state(during, &st));
    EXPECT_NE(st.view_slot, slot);
    gpu_end_frame();
    bool reused = false;
    std::vector<GpuTexture> made = {during};
    for (int frame = 0; frame < 6 && !reused; frame++) {
        gpu_begin_frame();
        GpuTexture t = gpu_make_texture(&desc);
        made.push_back(t);
        ASSERT_TRUE(gpu_debug_texture_state(t, &st));
        if (st.view_slot == slot) {
            reused = true;
            EXPECT_GE(frame, 2) << "the slot came back before its frame's fence";
        }
        gpu_end_frame();
    }
    EXPECT_TRUE(reused);
    for (GpuTexture t : made) gpu_destroy_texture(t);
    gpu_test_frame();
}

TEST_F(GpuDevice_, UploadRingWrapsAndLargeTexturesTakeTheirOwnBuffer) {
    const u32 side = 256; // 256 KiB a texture: four fill the 1 MiB ring
    GpuDebugUploadState s0 = gpu_debug_upload_state();
    ASSERT_EQ(s0.ring_size, JX_MIB(1));
    std::vector<GpuTexture> textures;
    std::vector<std::vector<u8>> pixels;
    for (u32 i = 0; i < 10; i++) {
        pixels.push_back(pattern_rgba(side, side, i));
        gpu_begin_frame();
        GpuTextureDesc desc = {pixels.back().data(), 0, GPU_TEXTURE_KIND_RGBA8, side, side, 0, 0};
        textures.push_back(gpu_make_texture(&desc));
        ASSERT_NE(textures.back().id, 0u);
        gpu_end_frame();
    }
    GpuDebugUploadState s1 = gpu_debug_upload_state();
    EXPECT_GT(s1.ring_head, s0.ring_head + s0.ring_size); // went round at least once
    EXPECT_LE(s1.ring_head - s1.ring_release_mark, s1.ring_size);

    std::vector<u8> big = pattern_rgba(1024, 1024, 99); // 4 MiB: more than the ring
    GpuTextureDesc desc = {big.data(), 0, GPU_TEXTURE_KIND_RGBA8, 1024, 1024, 0, 0};
    GpuTexture large = gpu_make_texture(&desc);
    ASSERT_NE(large.id, 0u);
    GpuDebugUploadState s2 = gpu_debug_upload_state();
    EXPECT_EQ(s2.ring_head, s1.ring_head);
    EXPECT_GT(s2.copy_fence_value, s1.copy_fence_value); // a one-off buffer is sent at once
    gpu_test_frame();
    gpu_test_frame();
    EXPECT_TRUE(gpu_texture_ready(large));
    EXPECT_TRUE(read_back(large, (u32)big.size()) == big);
    for (u32 i = 0; i < textures.size(); i++) {
        EXPECT_TRUE(gpu_texture_ready(textures[i]));
        EXPECT_TRUE(read_back(textures[i], side * side * 4) == pixels[i]) << i;
    }
    for (GpuTexture t : textures) gpu_destroy_texture(t);
    gpu_destroy_texture(large);
    gpu_test_frame();
}

TEST_F(GpuDevice_, KtxBlockCompressedFilesKeepTheirMipChains) {
    struct Case { u32 gl; u32 block; u32 dxgi; };
    const Case cases[] = {{0x83F1, 8, 71}, {0x83F3, 16, 77}, {0x8C4F, 16, 78}};
    for (const Case &c : cases) {
        std::vector<u8> file = gpu_test_ktx(c.gl, 64, 32, 7, c.block);
        GpuTextureDesc desc = {file.data(), (u32)file.size(), GPU_TEXTURE_KIND_ENCODED, 0, 0, 1, 0};
        GpuTexture t = gpu_make_texture(&desc);
        ASSERT_NE(t.id, 0u) << std::hex << c.gl;
        GpuDebugTextureState st;
        ASSERT_TRUE(gpu_debug_texture_state(t, &st));
        EXPECT_EQ(st.mip_count, 7u);
        EXPECT_EQ(st.dxgi_format, c.dxgi);
        gpu_test_frame();
        EXPECT_TRUE(gpu_texture_ready(t));
        std::vector<u8> expect = gpu_test_ktx(c.gl, 64, 32, 7, c.block);
        size_t at = 64;
        for (u32 mip = 0; mip < 7; mip++) {
            u32 w = std::max(1u, 64u >> mip), h = std::max(1u, 32u >> mip);
            u32 size = ((w + 3) / 4) * ((h + 3) / 4) * c.block;
            at += 4;
            std::vector<u8> want(expect.begin() + at, expect.begin() + at + size);
            EXPECT_EQ(read_back(t, size, mip), want) << "mip " << mip;
            at += (size + 3) & ~3u;
        }
        gpu_destroy_texture(t);
    }
}

TEST_F(GpuDevice_, BadEncodedTexturesAreRefused) {
    std::vector<u8> etc2 = gpu_test_ktx(0x9274, 16, 16, 1, 8);
    std::vector<u8> cut = gpu_test_ktx(0x83F1, 16, 16, 3, 8);
    cut.resize(cut.size() - 10);
    std::vector<u8> garbage(64, 0x55);
    // Claims 64x64 but carries the bytes of 16x16 in every level.
    std::vector<u8> short_levels = gpu_test_ktx(0x83F1, 16, 16, 3, 8);
    for (int i = 0; i < 4; i++) short_levels[36 + i] = (u8)((64 >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; i++) short_levels[40 + i] = (u8)((64 >> (8 * i)) & 0xFF);
    std::vector<u8> too_many_levels = gpu_test_ktx(0x83F1, 4, 4, 5, 8);
    struct Case { const std::vector<u8> *bytes; const char *message; };
    const Case cases[] = {
        {&etc2, "Unsupported KTX format: 0x9274"},
        {&cut, "Failed to parse KTX file"},
        {&garbage, "Failed to decode texture"},
        {&short_levels, "Failed to parse KTX file"},
        {&too_many_levels, "Failed to parse KTX file"},
    };
    for (const Case &c : cases) {
        LogSince log;
        GpuTextureDesc desc = {c.bytes->data(), (u32)c.bytes->size(), GPU_TEXTURE_KIND_ENCODED, 0, 0, 0, 0};
        EXPECT_EQ(gpu_make_texture(&desc).id, 0u) << c.message;
        EXPECT_TRUE(log.has(c.message)) << c.message;
    }
}

TEST_F(GpuDevice_, RegionUpdatesOnlyInsideAFrameAndInsideTheTexture) {
    GpuTextureDesc desc = {nullptr, 0, GPU_TEXTURE_KIND_RGBA8, 8, 4, 0, 0};
    GpuTexture t = gpu_make_texture(&desc);
    std::vector<u8> full = pattern_rgba(8, 4, 5);
    {
        LogSince log;
        gpu_update_texture_region(t, 0, 0, 8, 4, full.data());
        EXPECT_TRUE(log.has("gpu_update_texture_region: must be called inside a frame, outside a render pass"));
    }
    gpu_begin_frame();
    {
        LogSince log;
        gpu_update_texture_region(t, 1, 0, 8, 4, full.data());
        EXPECT_TRUE(log.has("gpu_update_texture_region: region 1,0 8x4 out of bounds 8x4"));
    }
    gpu_update_texture_region(t, 0, 0, 8, 4, full.data());
    std::vector<u8> patch(2 * 2 * 4, 0xEE);
    gpu_update_texture_region(t, 3, 1, 2, 2, patch.data());
    EXPECT_TRUE(gpu_texture_ready(t));
    gpu_end_frame();
    std::vector<u8> want = full;
    for (u32 y = 1; y < 3; y++)
        for (u32 x = 3; x < 5; x++)
            for (u32 k = 0; k < 4; k++) want[(y * 8 + x) * 4 + k] = 0xEE;
    EXPECT_EQ(read_back(t, 8 * 4 * 4), want);
    gpu_destroy_texture(t);
    {
        LogSince log;
        gpu_update_texture_region(t, 0, 0, 1, 1, patch.data());
        EXPECT_TRUE(log.has("gpu_update_texture_region: invalid texture"));
    }
}

TEST_F(GpuDevice_, OpenUploadsPinTheirRingPiecesUntilEnded) {
    ScratchArena scratch;
    GpuTextureUploadDesc desc = {16, 16, 1, 1, 28};
    GpuTextureUpload *a = gpu_texture_upload_begin(&desc, 1, 1, 0, 0, "a", scratch.alloc());
    GpuTextureUpload *b = gpu_texture_upload_begin(&desc, 1, 1, 0, 0, "b", scratch.alloc());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gpu_debug_upload_state().open_uploads, 2u);
    EXPECT_FALSE(gpu_texture_ready(a->texture));
    std::vector<u8> pa = pattern_rgba(16, 16, 1), pb = pattern_rgba(16, 16, 2);
    a->regions[0].source_row_pitch = 64;
    b->regions[0].source_row_pitch = 64;
    gpu_texture_upload_fill(a, pa.data());
    gpu_texture_upload_end(a);
    EXPECT_EQ(gpu_debug_upload_state().open_uploads, 1u);
    gpu_test_frame();
    EXPECT_TRUE(gpu_texture_ready(a->texture));
    EXPECT_FALSE(gpu_texture_ready(b->texture));
    gpu_texture_upload_fill(b, pb.data());
    gpu_texture_upload_end(b);
    EXPECT_EQ(gpu_debug_upload_state().open_uploads, 0u);
    gpu_test_frame();
    EXPECT_EQ(read_back(a->texture, 1024), pa);
    EXPECT_EQ(read_back(b->texture, 1024), pb);
    gpu_destroy_texture(a->texture);
    gpu_destroy_texture(b->texture);
}

TEST_F(GpuDevice_, TexturesUpTo32MiBShareHeapsLargerOnesGetTheirOwnMemory) {
    struct Case { u32 w, h; u32 placed; };
    const Case cases[] = {{64, 64, 1}, {2048, 2048, 1}, {4096, 2080, 0}};
    for (const Case &c : cases) {
        GpuTexture t = gpu_make_texture_from_pixels(c.w, c.h, nullptr, 28);
        GpuDebugTextureState st;
        ASSERT_TRUE(gpu_debug_texture_state(t, &st)) << c.w << "x" << c.h;
        EXPECT_EQ(st.heap_class != 0, c.placed != 0) << c.w << "x" << c.h;
        gpu_destroy_texture(t);
    }
    gpu_test_frame();
}

TEST_F(GpuDevice_, EncodedImagesDecodeAndFlipOnlyWhenAsked) {
    // A 1x2 PNG: red on top, blue below.
    const u8 px[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    int len = 0;
    u8 *png = stbi_write_png_to_mem(px, 4, 1, 2, 4, &len);
    ASSERT_NE(png, nullptr);
    for (u32 flip : {0u, 1u, 0u}) {
        GpuTextureDesc desc = {png, (u32)len, GPU_TEXTURE_KIND_ENCODED, 0, 0, 0, flip};
        GpuTexture t = gpu_make_texture(&desc);
        ASSERT_NE(t.id, 0u);
        gpu_test_frame();
        std::vector<u8> out = read_back(t, 8);
        EXPECT_EQ(out[0], flip ? 0 : 255) << "flip " << flip;
        EXPECT_EQ(out[2], flip ? 255 : 0) << "flip " << flip;
        gpu_destroy_texture(t);
    }
    STBIW_FREE(png);
}

TEST_F(GpuDevice_, TextureDestroyedBeforeItsCopyLandedGoesWithTheCopy) {
    std::vector<u8> px = pattern_rgba(32, 32, 7);
    GpuTextureDesc desc = {px.data(), 0, GPU_TEXTURE_KIND_RGBA8, 32, 32, 0, 0};
    u32 pending = gpu_debug_upload_state().pending_uploads;
    GpuTexture t = gpu_make_texture(&desc);
    ASSERT_NE(t.id, 0u);
    EXPECT_EQ(gpu_debug_upload_state().pending_uploads, pending + 1);
    gpu_destroy_texture(t); // the copy has not even been sent
    EXPECT_FALSE(gpu_texture_ready(t));
    for (int i = 0; i < 4; i++) gpu_test_frame();
    EXPECT_EQ(gpu_debug_upload_state().pending_uploads, 0u);
}

TEST_F(GpuDevice_, ManyCopiesWithoutAFrameWaitForTheOldestAndRecycleSlots) {
    // More copies than the pending list and the texture views hold, with no
    // frame in between: the throttle waits for old copies and a full view
    // pool waits for the GPU before it hands out slots again.
    std::vector<u8> px = pattern_rgba(4, 4, 1);
    GpuTextureDesc desc = {px.data(), 0, GPU_TEXTURE_KIND_RGBA8, 4, 4, 0, 0};
    u32 most = 0;
    for (int i = 0; i < 700; i++) {
        GpuTexture t = gpu_make_texture(&desc);
        ASSERT_NE(t.id, 0u) << i;
        most = std::max(most, gpu_debug_upload_state().pending_uploads);
        gpu_destroy_texture(t);
    }
    EXPECT_LE(most, 512u);
    EXPECT_GE(most, 500u);
    for (int i = 0; i < 4; i++) gpu_test_frame();
    EXPECT_EQ(gpu_debug_upload_state().pending_uploads, 0u);
}

TEST_F(GpuDevice_, MoreSideBatchesThanTheRingHoldsWaitForTheOldest) {
    // Each texture larger than the 1 MiB ring goes up from a buffer of its
    // own and is sent at once: 80 of them pass the 64 batches in flight.
    std::vector<u8> px = pattern_rgba(600, 600, 3);
    GpuTextureDesc desc = {px.data(), 0, GPU_TEXTURE_KIND_RGBA8, 600, 600, 0, 0};
    u32 most = 0;
    GpuTexture last = {};
    for (int i = 0; i < 80; i++) {
        if (last.id) gpu_destroy_texture(last);
        last = gpu_make_texture(&desc);
        ASSERT_NE(last.id, 0u) << i;
        most = std::max(most, gpu_debug_upload_state().batches_in_flight);
    }
    EXPECT_EQ(most, 64u); // full, and never more
    for (int i = 0; i < 3; i++) gpu_test_frame();
    EXPECT_EQ(read_back(last, 600 * 600 * 4), px);
    gpu_destroy_texture(last);
    gpu_test_frame();
}

// Loss is for ever, so it happens in a child process of its own: the
// tests after this one keep a working device.
TEST_F(GpuDevice_, InjectedDeviceLossStopsTheFrameCycle) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogSince log;
            gpu_debug_inject_device_lost();
            u64 frame = gpu_frame_index();
            gpu_begin_frame();
            bool lost = gpu_is_device_lost() == 1;
            bool logged =
                log.has("Vulkan: device lost: VK_ERROR_DEVICE_LOST (HRESULT 887a0005). halting gpu submission.");
            gpu_end_frame();
            gpu_begin_frame();
            gpu_end_frame();
            bool stopped = gpu_frame_index() == frame;
            fprintf(stderr, "lost %d logged %d stopped %d\n", lost, logged, stopped);
            _exit(lost && logged && stopped ? 0 : 1);
        },
        testing::ExitedWithCode(0), "lost 1 logged 1 stopped 1");
}

// ---- a frame fence that stalls on purpose ----

// The stand-in fence: reached `signal_ms` after it was put in place (never
// when negative); its completed value moves by one every `move_ms` (never
// when 0).
struct StallingFence {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    i64 signal_ms = -1;
    i64 move_ms = 0;
    i64 elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
};

static b32 stalling_fence_wait(void *user, u64, u64 timeout_ms) {
    StallingFence *f = (StallingFence *)user;
    i64 now = f->elapsed_ms();
    if (f->signal_ms >= 0 && now >= f->signal_ms) return 1;
    i64 sleep_ms = f->signal_ms >= 0 ? std::min<i64>((i64)timeout_ms, f->signal_ms - now) : (i64)timeout_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    return f->signal_ms >= 0 && f->elapsed_ms() >= f->signal_ms;
}

static u64 stalling_fence_completed(void *user) {
    StallingFence *f = (StallingFence *)user;
    return f->move_ms ? (u64)(f->elapsed_ms() / f->move_ms) : 0;
}

struct StallCase {
    const char *name;
    b32 cpu_device;
    i64 signal_ms; // -1: never
    i64 move_ms;
    bool lost;
};

// The limits are the real ones scaled down (a 250 ms hardware deadline
// standing for 5000 ms) so the stalls take seconds, not minutes.
static constexpr u64 STALL_DEADLINE_MS = 250, STALL_CPU_DEADLINE_MS = 4000;

// One frame whose fence stalls as the case says, in a child process (a
// loss is for ever). The child says whether the device was lost, whether
// the frame cycle went on, and the deadline and slow-frame lines it logged.
static void run_stalled_frame(const StallCase &c) {
    LogSince log;
    // A frame that records nothing is not submitted; these three are, so
    // the next frame waits for the first one's fence.
    GpuTexture texture = solid_texture(1, 2, 3);
    const f32 rgba[4] = {0.5f, 0.5f, 0.5f, 1};
    auto recorded_frame = [&] {
        gpu_begin_frame();
        gpu_debug_clear_texture(texture, rgba);
        gpu_end_frame();
    };
    for (int i = 0; i < 3; i++) recorded_frame();
    StallingFence fence;
    fence.signal_ms = c.signal_ms;
    fence.move_ms = c.move_ms;
    GpuDebugFence stand_in = {stalling_fence_wait, stalling_fence_completed, &fence, 0};
    GpuDebugWaitRules rules = {c.cpu_device, STALL_DEADLINE_MS, STALL_CPU_DEADLINE_MS, STALL_DEADLINE_MS};
    gpu_debug_set_frame_fence(&stand_in, &rules);
    u64 frame = gpu_frame_index();
    recorded_frame();
    i64 waited_ms = fence.elapsed_ms();
    bool lost = gpu_is_device_lost() == 1;
    gpu_debug_set_frame_fence(nullptr, nullptr);
    std::string deadline_line = log.line_with("gpu wait deadline");
    if (deadline_line.find("vulkan:") != std::string::npos) deadline_line = deadline_line.substr(deadline_line.find("vulkan:"));
    fprintf(stderr, "lost %d went_on %d waited_enough %d reason [%s] deadline [%s] slow [%d]\n", lost,
            gpu_frame_index() == frame + 1, waited_ms >= (i64)(c.cpu_device ? STALL_CPU_DEADLINE_MS : STALL_DEADLINE_MS),
            gpu_device_lost_reason(), deadline_line.c_str(),
            log.has("WARN") && log.has("vulkan: slow frame: fence"));
    _exit(0);
}

// On a hardware device a fence that stalls past the deadline is a hang;
// a CPU device (a software rasteriser) that is still at work is only slow:
// its deadline counts from the fence's last move, and a slow frame is
// logged instead.
TEST_F(GpuDevice_, StalledFrameFenceIsALossOnlyWhenTheDeviceStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StallCase cases[] = {
        {"hardware, never signalled", 0, -1, 0, true},
        {"hardware, signalled after 7/5 of the deadline", 0, 350, 0, true},
        {"CPU, signalled after 7/5 of the hardware deadline", 1, 350, 0, false},
        {"CPU, never signalled", 1, -1, 0, true},
        {"CPU, moving and signalled after 3/2 of its deadline", 1, 6000, 1500, false},
    };
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string deadline = std::to_string(c.cpu_device ? STALL_CPU_DEADLINE_MS : STALL_DEADLINE_MS);
        std::string expected =
            c.lost ? "lost 1 went_on 0 waited_enough 1 reason \\[frame fence wait deadline exceeded\\] deadline "
                     "\\[vulkan: gpu wait deadline \\(" + deadline + " ms\\): fence [0-9]+ never signaled"
                   : std::string("lost 0 went_on 1 waited_enough [01] reason \\[\\] deadline \\[\\] slow \\[1\\]");
        EXPECT_EXIT(run_stalled_frame(c), testing::ExitedWithCode(0), expected);
    }
}

// ---- the lane watchdog while the host waits on a CPU device ----

// Which thread of the process keeps the processor busy while the fence
// stands still: none, the device's own (a software rasteriser drawing one
// long frame) or another (a hashing worker, the picture thread).
enum class Busy { NONE, DEVICE, OTHER };

struct WatchdogCase {
    const char *name;
    i64 signal_ms; // -1: never
    i64 move_ms;
    Busy busy;
    bool taken;
};

// The host waits for a frame while a lane waits for the host at a barrier,
// under a 1 s watchdog that stops the program: a device still at work holds
// the lane up without being a stall; one that does nothing is a stall,
// however busy the rest of the process is.
static void wait_for_frame_with_a_lane_held_up(const WatchdogCase &c) {
    for (int sig : {SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) signal(sig, SIG_DFL);
    GpuTexture texture = solid_texture(1, 2, 3);
    const f32 rgba[4] = {0.5f, 0.5f, 0.5f, 1};
    auto recorded_frame = [&] {
        gpu_begin_frame();
        gpu_debug_clear_texture(texture, rgba);
        gpu_end_frame();
    };
    for (int i = 0; i < 3; i++) recorded_frame();
    setenv("JX_WATCHDOG_S", "1", 1);
    lane_watchdog_configure(10, true);
    static LaneBarrier barrier = {};
    std::thread lane([] { lane_barrier_arrive(&barrier, 2); });
    StallingFence fence;
    fence.signal_ms = c.signal_ms;
    fence.move_ms = c.move_ms;
    // The busy thread spins until the fence is reached or the frame ends.
    std::atomic<u32> busy_id{0};
    std::atomic<bool> frame_ended{false};
    std::thread busy;
    if (c.busy != Busy::NONE) {
        busy = std::thread([&] {
            busy_id.store(os_thread_id());
            while (!frame_ended.load() && (fence.signal_ms < 0 || fence.elapsed_ms() < fence.signal_ms)) {
            }
        });
        while (!busy_id.load()) std::this_thread::yield();
    }
    GpuDebugFence stand_in = {stalling_fence_wait, stalling_fence_completed, &fence,
                              c.busy == Busy::DEVICE ? busy_id.load() : 0};
    GpuDebugWaitRules rules = {1, STALL_DEADLINE_MS, 60000, 60000};
    gpu_debug_set_frame_fence(&stand_in, &rules);
    recorded_frame();
    frame_ended.store(true);
    gpu_debug_set_frame_fence(nullptr, nullptr);
    lane_barrier_arrive(&barrier, 2);
    lane.join();
    if (busy.joinable()) busy.join();
    fprintf(stderr, "the frame ended after %d ms\n", (int)fence.elapsed_ms());
    _exit(0);
}

TEST_F(GpuDevice_, LaneWatchdogTakesTheHostOnlyWhenTheDeviceMakesNoProgress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WatchdogCase cases[] = {
        {"fence moving, the frame 3 s long", 3000, 300, Busy::NONE, false},
        {"fence still, the device's thread drawing one 3 s frame", 3000, 0, Busy::DEVICE, false},
        {"fence still, the device idle", -1, 0, Busy::NONE, true},
        {"fence still, the device idle, another thread busy", -1, 0, Busy::OTHER, true},
    };
    for (const WatchdogCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.taken)
            EXPECT_EXIT(wait_for_frame_with_a_lane_held_up(c), testing::KilledBySignal(SIGABRT),
                        "lane watchdog: [0-9]+ s waiting on the all-lane barrier");
        else
            EXPECT_EXIT(wait_for_frame_with_a_lane_held_up(c), testing::ExitedWithCode(0),
                        "the frame ended after [0-9]+ ms");
    }
}
