// Drawing through the GPU layer on a headless device with the validation
// layer on (any message fails): buffers, the uniform chain, pipelines and
// their cache, render targets with their resolve, passes and barriers.
#include <gtest/gtest.h>
#include <stdio.h>

#include <vector>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/gpu_shader_variant.h"
#include "support/test_util.h"

namespace {

class GpuDraw : public GpuValidatedTest {};

} // namespace

// A textured quad, then an instanced batch appended behind it in the same
// buffer: the batch's first instance is its append offset over the stride.
TEST_F(GpuDraw, TexturedQuadAndInstancedBatchDrawWhereTheyAreAsked) {
    GpuRenderTarget rt = make_target(64, 64);
    ASSERT_NE(rt.id, 0u);
    u8 checker[16] = {255, 255, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255};
    GpuTexture tex = gpu_make_texture_from_pixels(2, 2, checker, 28);
    GpuTexture white = solid_texture(255, 255, 255);
    GpuPipeline p = quad_pipeline();
    ASSERT_EQ(gpu_pipeline_status(p), 1);
    GpuBuffer quads = quad_buffer(16, "test quads");

    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    Quad one = {{0, 0, 32, 32}, {1, 1, 1, 1}};
    draw_quads(p, quads, tex, &one, 1, 64, 64);
    Quad batch[3] = {{{32, 0, 32, 32}, {1, 0, 0, 1}}, {{0, 32, 32, 32}, {0, 1, 0, 1}}, {{32, 32, 16, 16}, {0, 0, 1, 1}}};
    draw_quads(p, quads, white, batch, 3, 64, 64);
    gpu_end_pass();
    gpu_end_frame();

    std::vector<u8> img = read_texture(gpu_render_target_texture(rt, 0), 64, 64);
    // The checker's texels, one per 16 x 16 block, top row first.
    expect_pixel(img, 64, 4, 4, 255, 255, 255);
    expect_pixel(img, 64, 20, 4, 0, 0, 255);
    expect_pixel(img, 64, 4, 20, 0, 255, 0);
    expect_pixel(img, 64, 20, 20, 255, 0, 0);
    // The batch: tinted white quads; the rest keeps the clear colour.
    expect_pixel(img, 64, 40, 8, 255, 0, 0);
    expect_pixel(img, 64, 8, 40, 0, 255, 0);
    expect_pixel(img, 64, 36, 36, 0, 0, 255);
    expect_pixel(img, 64, 60, 60, 0, 0, 0);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(tex);
    gpu_destroy_texture(white);
    gpu_destroy_render_target(rt);
}

// Four samples per pixel, resolved at the end of the pass: the resolve
// texture holds the drawn half and the clear colour, and the multisampled
// depth is resolved too.
TEST_F(GpuDraw, MultisampledTargetIsResolvedAtTheEndOfItsPass) {
    GpuRenderTarget rt = make_target(32, 32, 4);
    ASSERT_NE(rt.id, 0u);
    GpuTexture white = solid_texture(255, 255, 255);
    GpuPipelineDesc pd = quad_pipeline_desc(4, GPU_TEXTURE_FORMAT_RGBA8);
    pd.push_constants_size = 6; // zeroed at the bind, rounded up to whole words
    pd.push_constants_stage = GPU_STAGE_VERTEX;
    GpuPipeline p = gpu_make_pipeline(&pd);
    GpuBuffer quads = quad_buffer(4, "msaa quads");
    LogSince log;
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    pass.clear_color[2] = 1; // blue
    pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    Quad left = {{0, 0, 16, 32}, {1, 1, 0, 1}};
    draw_quads(p, quads, white, &left, 1, 32, 32);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> img = read_texture(gpu_render_target_texture(rt, 0), 32, 32);
    expect_pixel(img, 32, 4, 16, 255, 255, 0);
    expect_pixel(img, 32, 28, 16, 0, 0, 255);
    EXPECT_FALSE(log.has("msaa depth resolve pipeline creation failed")) << log.text();

    // A multisampled target with mips keeps one mip, with a warning.
    GpuRenderTargetDesc rd = {};
    rd.width = rd.height = 8;
    rd.sample_count = 4;
    rd.mip_levels = 4;
    GpuRenderTarget mipped = gpu_make_render_target(&rd);
    EXPECT_TRUE(log.has("gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1"));
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_texture_info(gpu_render_target_texture(mipped, 0), &info), 1);
    EXPECT_EQ(info.mip_levels, 1u);
    gpu_destroy_render_target(mipped);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(white);
    gpu_destroy_render_target(rt);
}

// A target drawn in one pass and sampled by the next in the same frame: the
// passes move it from attachment to shader reading (the validation layer
// checks the barriers), and a copy out of it lands in a texture.
TEST_F(GpuDraw, TargetWrittenThenSampledInOneFrame) {
    GpuRenderTarget a = make_target(16, 16);
    GpuRenderTarget b = make_target(16, 16);
    GpuPipeline p = quad_pipeline();
    GpuBuffer quads = quad_buffer(4, "pass quads");
    GpuTexture copy = gpu_make_target_copy_texture(a, 16, 16);
    ASSERT_NE(copy.id, 0u);
    gpu_begin_frame();
    GpuPassDesc first = {};
    first.render_target = a;
    first.clear_color[1] = 1;
    first.clear_color[3] = 1;
    gpu_begin_pass(&first);
    gpu_end_pass();
    GpuPassDesc second = {};
    second.render_target = b;
    gpu_begin_pass(&second);
    Quad whole = {{0, 0, 16, 16}, {1, 1, 1, 1}};
    draw_quads(p, quads, gpu_render_target_texture(a, 0), &whole, 1, 16, 16);
    gpu_end_pass();
    EXPECT_EQ(gpu_copy_to_texture(copy, a, 0, 0, 16, 16), 1);
    gpu_end_frame();
    expect_pixel(read_texture(gpu_render_target_texture(b, 0), 16, 16), 16, 8, 8, 0, 255, 0);
    expect_pixel(read_texture(copy, 16, 16), 16, 3, 3, 0, 255, 0);

    // A resize keeps the handle and the texture handle; the size follows.
    GpuTexture before = gpu_render_target_texture(a, 0);
    gpu_resize_render_target(a, 24, 20);
    EXPECT_EQ(gpu_render_target_texture(a, 0), before);
    GpuSize2 s = gpu_render_target_size(a, 0);
    EXPECT_EQ(s.width, 24.0f);
    EXPECT_EQ(s.height, 20.0f);
    EXPECT_EQ(gpu_render_target_size(a, 1).width, 0.0f); // index equal to the colour count
    gpu_begin_frame();
    gpu_begin_pass(&first);
    gpu_end_pass();
    gpu_end_frame();
    expect_pixel(read_texture(before, 24, 20), 24, 20, 18, 0, 255, 0);
    gpu_destroy_texture(copy);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_render_target(a);
    gpu_destroy_render_target(b);
}

// Copies and passes refuse what they cannot do, recording nothing.
TEST_F(GpuDraw, CopiesAndDepthTargetsRefuseMisuse) {
    GpuRenderTarget rt = make_target(16, 16);
    GpuRenderTarget msaa = make_target(16, 16, 4);
    GpuRenderTarget small = make_target(8, 8);
    GpuTexture dst = gpu_make_target_copy_texture(rt, 16, 16);
    struct Case {
        const char *what;
        GpuRenderTarget source;
        u32 x, y, w, h;
        b32 in_pass;
    } cases[] = {
        {"inside a pass", rt, 0, 0, 4, 4, 1},
        {"zero-sized", rt, 0, 0, 0, 4, 0},
        {"multisampled source", msaa, 0, 0, 4, 4, 0},
        {"one pixel too wide", rt, 1, 0, 16, 4, 0},
    };
    gpu_begin_frame();
    for (const Case &c : cases) {
        GpuPassDesc pass = {};
        pass.render_target = small;
        if (c.in_pass) gpu_begin_pass(&pass);
        EXPECT_EQ(gpu_copy_to_texture(dst, c.source, c.x, c.y, c.w, c.h), 0) << c.what;
        if (c.in_pass) gpu_end_pass();
    }
    // A depth target of another size skips the pass and says so once.
    LogSince log;
    for (int i = 0; i < 2; i++) {
        GpuPassDesc pass = {};
        pass.render_target = rt;
        pass.depth_target = small;
        gpu_begin_pass(&pass);
        gpu_draw(3, 1);
        gpu_end_pass();
    }
    gpu_end_frame();
    EXPECT_EQ(gpu_copy_to_texture(dst, rt, 0, 0, 4, 4), 0) << "outside a frame";
    std::string text = log.text();
    std::string line = "gpu_begin_pass 'test target': depth_target: depth_target size differs from render_target; pass skipped";
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
    gpu_destroy_texture(dst);
    gpu_destroy_render_target(rt);
    gpu_destroy_render_target(msaa);
    gpu_destroy_render_target(small);
}

// Targets the copy texture and the accessors cannot serve answer 0; a
// multisampled target asked for mips gets one, with one warning.
TEST_F(GpuDraw, TargetAccessorsAndCopyTexturesRefuseWhatTheyCannotServe) {
    GpuRenderTargetDesc depth_only = {};
    depth_only.name = "depth only";
    depth_only.width = depth_only.height = 8;
    depth_only.depth_only = 1;
    GpuRenderTarget d = gpu_make_render_target(&depth_only);
    ASSERT_NE(d.id, 0u);
    GpuRenderTarget stale = make_target(8, 8);
    gpu_destroy_render_target(stale);
    struct Case {
        const char *what;
        GpuRenderTarget target;
    } cases[] = {{"depth-only", d}, {"stale", stale}};
    for (const Case &c : cases) {
        LogSince log;
        EXPECT_EQ(gpu_make_target_copy_texture(c.target, 8, 8).id, 0u) << c.what;
        EXPECT_TRUE(log.has("gpu_make_target_copy_texture: invalid or depth-only render target")) << c.what;
        EXPECT_EQ(gpu_render_target_texture(c.target, 0).id, 0u) << c.what;
    }
    EXPECT_EQ(gpu_render_target_size(stale, 0).width, 0.0f);
    EXPECT_EQ(gpu_render_target_format(stale, 0), 0u);

    LogSince log;
    GpuRenderTargetDesc mipped = {};
    mipped.name = "mipped msaa";
    mipped.width = mipped.height = 16;
    mipped.sample_count = 4;
    mipped.mip_levels = 4;
    mipped.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    GpuRenderTarget m = gpu_make_render_target(&mipped);
    ASSERT_NE(m.id, 0u);
    std::string text = log.text();
    std::string line = "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_texture_info(gpu_render_target_texture(m, 0), &info), 1);
    EXPECT_EQ(info.mip_levels, 1u);
    EXPECT_EQ(gpu_render_target_format(m, 0), (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    gpu_test_frame();
    gpu_destroy_render_target(m);
    gpu_destroy_render_target(d);
    gpu_test_frame();
}

// Appends land one behind the other within a frame and start again at 0 in
// the next; the cursor rounds to 4 bytes and never passes the end.
TEST_F(GpuDraw, AppendsReturnTheirOffsetsAndStopAtTheEnd) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_TYPE_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    bd.size = 64;
    bd.label = "append";
    GpuBuffer b = gpu_make_buffer(&bd);
    u8 bytes[64] = {};
    LogSince log;
    gpu_begin_frame();
    EXPECT_EQ(gpu_append_buffer(b, bytes, 10), 0u);
    EXPECT_EQ(gpu_append_buffer(b, bytes, 48), 12u);
    EXPECT_FALSE(gpu_buffer_would_overflow(b, 1)); // 60 + 4 = 64
    EXPECT_TRUE(gpu_buffer_would_overflow(b, 5));
    EXPECT_EQ(gpu_append_buffer(b, bytes, 5), GPU_BUFFER_APPEND_FAILED);
    EXPECT_TRUE(log.has("gpu_append_buffer: 5 bytes at 60 pass the end of 'append' (64)")) << log.text();
    gpu_end_frame();
    gpu_begin_frame();
    EXPECT_EQ(gpu_append_buffer(b, bytes, 4), 0u);
    gpu_end_frame();
    EXPECT_FALSE(gpu_buffer_would_overflow({}, 1));
    EXPECT_EQ(gpu_append_buffer({}, bytes, 4), GPU_BUFFER_APPEND_FAILED);
    EXPECT_TRUE(log.has("gpu_append_buffer: invalid buffer handle"));

    // A reserve on a per-frame buffer is refused with its line; the buffer works.
    bd.reserve_size = 1 << 20;
    bd.label = "ui quads";
    GpuBuffer r = gpu_make_buffer(&bd);
    EXPECT_NE(r.id, 0u);
    EXPECT_TRUE(log.has("gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('ui quads')"));
    EXPECT_EQ(gpu_buffer_size(r), 64u);
    // A static buffer is written once, at creation.
    GpuBufferDesc sd = {};
    sd.usage = GPU_BUFFER_USAGE_STATIC;
    sd.size = 16;
    sd.data = bytes;
    GpuBuffer s = gpu_make_buffer(&sd);
    EXPECT_EQ(gpu_append_buffer(s, bytes, 4), GPU_BUFFER_APPEND_FAILED);
    EXPECT_EQ(count_of(log.text(), "gpu_update_buffer: cannot update static buffer"), 1);
    gpu_destroy_buffer(b);
    gpu_destroy_buffer(r);
    gpu_destroy_buffer(s);
}

// A growable buffer commits 64 KiB units of its reserve and grows by
// replacement across frames, keeping its handle and its contents.
TEST_F(GpuDraw, GrowableBuffersGrowAcrossFrames) {
    std::vector<u8> data(1000);
    for (u32 i = 0; i < data.size(); i++) data[i] = (u8)(i * 3 + 1);
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_TYPE_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    bd.size = (u32)data.size();
    bd.data = data.data();
    bd.reserve_size = 300000;
    bd.label = "growable";
    GpuBuffer g = gpu_make_buffer(&bd);
    ASSERT_NE(g.id, 0u);
    EXPECT_EQ(gpu_buffer_size(g), 65536u);
    bd.usage = GPU_BUFFER_USAGE_MAPPED;
    GpuBuffer m = gpu_make_buffer(&bd);
    ASSERT_NE(m.id, 0u);
    for (u32 frame = 0; frame < 4; frame++) {
        gpu_begin_frame();
        u8 tail[4] = {(u8)frame, 7, 7, 7};
        if (frame == 1) {
            EXPECT_TRUE(gpu_buffer_grow(g, 100000));
            EXPECT_TRUE(gpu_buffer_grow(m, 100000));
        }
        if (frame == 2) {
            EXPECT_TRUE(gpu_buffer_grow(g, 200000));
            // Appends reach the grown part.
            EXPECT_EQ(gpu_append_buffer(g, tail, 4), 0u);
            EXPECT_EQ(gpu_append_buffer(g, tail, 4), 4u);
        }
        gpu_end_frame();
    }
    EXPECT_EQ(gpu_buffer_size(g), 4u * 65536);
    EXPECT_EQ(gpu_buffer_size(m), 2u * 65536);
    EXPECT_FALSE(gpu_buffer_grow(g, 400000)) << "past the reserve";
    std::vector<u8> back(1000);
    ASSERT_TRUE(gpu_debug_read_buffer(g, back.data(), 1000));
    EXPECT_EQ(back[0], 2);
    EXPECT_EQ(back[4], 2);
    EXPECT_TRUE(std::equal(data.begin() + 8, data.end(), back.begin() + 8));
    const u8 *mapped = (const u8 *)gpu_buffer_mapped_ptr(m);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), mapped));
    gpu_destroy_buffer(g);
    gpu_destroy_buffer(m);
}

// The uniform chain: 256-byte steps within a block, a larger block when an
// upload does not fit, the slot's chain kept and rewound over many frames.
TEST_F(GpuDraw, UniformChainGrowsOnceAndRewindsEveryFrame) {
    LogSince log;
    u32 sizes[16];
    for (u32 frame = 0; frame < 12; frame++) {
        gpu_begin_frame();
        u32 block = 9, offset = 9;
        ASSERT_NE(gpu_upload_uniforms(10, &block, &offset), nullptr);
        EXPECT_EQ(block, 0u);
        EXPECT_EQ(offset, 0u);
        ASSERT_NE(gpu_upload_uniforms(10, &block, &offset), nullptr);
        EXPECT_EQ(offset, 256u);
        ASSERT_NE(gpu_upload_uniforms(9u << 20, &block, &offset), nullptr);
        EXPECT_EQ(block, 1u);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(gpu_debug_uniform_blocks(sizes, 16), 2u);
        EXPECT_EQ(sizes[1], 16u << 20);
        gpu_end_frame();
    }
    // Each of the three slots grew once.
    EXPECT_EQ(count_of(log.text(), "grows by"), 3) << log.text();
    gpu_begin_frame();
    u32 block, offset;
    EXPECT_EQ(gpu_upload_uniforms(0x80000000u, &block, &offset), nullptr);
    gpu_end_frame();
    EXPECT_TRUE(log.has("gpu_upload_uniforms: uniform block of ")) << log.text();
    EXPECT_TRUE(log.has(" failed, 2147483648 bytes dropped")) << log.text();
}

// Binding refusals: a texture still uploading drops the draw (still
// counted), and uniform slots stop at 31.
TEST_F(GpuDraw, BindingsRefuseTexturesInFlightAndSlotsOutOfRange) {
    GpuRenderTarget rt = make_target(8, 8);
    GpuPipeline p = quad_pipeline();
    GpuBuffer quads = quad_buffer(2, "refusals");
    std::vector<u8> px(4 * 4 * 4, 200);
    LogSince log;
    gpu_begin_frame();
    GpuTexture fresh = gpu_make_texture_from_pixels(4, 4, px.data(), 28);
    GpuPassDesc pass = {};
    pass.render_target = rt;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    Quad q = {{0, 0, 8, 8}, {1, 1, 1, 1}};
    gpu_append_buffer(quads, &q, sizeof q);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = quads;
    b.texture_count = 1;
    b.textures[0] = fresh;
    EXPECT_EQ(gpu_apply_bindings(&b), 0);
    EXPECT_TRUE(log.has("gpu_apply_bindings: texture not ready (copy in flight), skipping draw"));
    u32 draws = gpu_frame_stats()->draw_calls;
    gpu_draw(6, 1);
    EXPECT_EQ(gpu_frame_stats()->draw_calls, draws + 1);
    GpuUniformAlloc a = {};
    gpu_apply_uniforms(32, &a);
    EXPECT_TRUE(log.has("gpu_apply_uniforms: slot 32 out of range (max 32)"));
    gpu_apply_uniforms(31, &a);
    EXPECT_EQ(count_of(log.text(), "out of range (max 32)"), 1);
    b.textures[0] = {12345ull << 32};
    EXPECT_EQ(gpu_apply_bindings(&b), 0);
    EXPECT_TRUE(log.has("gpu_apply_bindings: invalid texture handle"));
    gpu_end_pass();
    gpu_end_frame();
    gpu_test_frame();
    GpuTextureInfo info = {};
    EXPECT_EQ(gpu_texture_info(fresh, &info), 1);
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(gpu_texture_info({}, &info), 0);
    gpu_destroy_texture(fresh);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_render_target(rt);
}

// An asynchronous pipeline builds on the compile threads while frames go
// on (its draws dropped until it is ready); a new start creates pipelines
// from the cache file; a damaged file is ignored with the cache's line.
TEST_F(GpuDraw, PipelinesCompileAsynchronouslyAndComeBackFromTheCacheFile) {
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8_SRGB);
    d.compile_async = 1;
    d.name = "async quad";
    GpuPipeline p = gpu_make_pipeline(&d);
    ASSERT_NE(p.id, 0u);
    wait_until([&] { return gpu_pipeline_status(p) != 0; },
               [&] {
                   gpu_begin_frame();
                   gpu_apply_pipeline(p);
                   gpu_end_frame();
               });
    ASSERT_EQ(gpu_pipeline_status(p), 1);
    std::string path = gpu_debug_pipeline_cache_path();
    ASSERT_FALSE(path.empty());

    LogSince log;
    u32 hits = gpu_debug_pipeline_cache_hits();
    gpu_debug_pipeline_cache_restart();
    EXPECT_TRUE(log.has("Vulkan: pipeline cache loaded from disk (1 entries)")) << log.text();
    d.compile_async = 0;
    GpuPipeline again = gpu_make_pipeline(&d);
    EXPECT_EQ(gpu_pipeline_status(again), 1);
    EXPECT_GE(gpu_debug_pipeline_cache_hits(), hits) << "created through the loaded cache";

    // A damaged file: the same length, one byte of the vendor id changed.
    gpu_pipeline_cache_save();
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 64, SEEK_SET);
    u8 vendor = (u8)fgetc(f);
    fseek(f, 64, SEEK_SET);
    fputc(vendor ^ 0xFF, f);
    fclose(f);
    LogSince reload;
    gpu_debug_pipeline_cache_restart_without_save();
    EXPECT_TRUE(reload.has("Vulkan: pipeline cache empty (0 entries)")) << reload.text();
    GpuPipeline third = gpu_make_pipeline(&d);
    EXPECT_EQ(gpu_pipeline_status(third), 1);
    gpu_destroy_pipeline(p);
    gpu_destroy_pipeline(again);
    gpu_destroy_pipeline(third);
}

// Pipelines that cannot be made say why and give no handle.
TEST_F(GpuDraw, PipelineFailuresGiveTheZeroHandle) {
    LogSince log;
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    d.vs_code_len = 0;
    EXPECT_EQ(gpu_make_pipeline(&d).id, 0u);
    EXPECT_TRUE(log.has("shader code or its length missing"));
    d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    d.has_srv_heap = 1;
    d.texture_bindings[0].bind_mode = GPU_TEX_BIND_BINDLESS;
    EXPECT_EQ(gpu_make_pipeline(&d).id, 0u);
    EXPECT_TRUE(log.has("bindless texture tables need descriptor indexing"));
    EXPECT_EQ(gpu_pipeline_status({}), 2);
}

// A fragment shader that writes only attachment 0 of 3 leaves the others
// unwritten: independent blending with masks 0x10 on 1 and 2.
TEST(GpuPipelineDesc, WriteMasksFollowTheAttachmentsTheShaderWrites) {
    GpuPipelineDesc d = {};
    d.color_attachment_count = 3;
    d.fs_output_mask = 1;
    d.color_write_mask[0] = 0x7;
    d.blend.enabled = 1;
    gpu_pipeline_desc_adjust_write_masks(&d);
    EXPECT_EQ(d.independent_blend, 1u);
    EXPECT_EQ(d.color_write_mask[0], 0x7);
    EXPECT_EQ(d.color_write_mask[1], 0x10);
    EXPECT_EQ(d.color_write_mask[2], 0x10);
    EXPECT_EQ(d.blend_attachments[1].enabled, 1u);

    GpuPipelineDesc keep = {};
    keep.color_attachment_count = 2;
    keep.independent_blend = 1;
    keep.blend_attachments[1] = {1, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    gpu_pipeline_desc_adjust_write_masks(&keep);
    EXPECT_EQ(keep.color_write_mask[0], 0);
    EXPECT_EQ(keep.color_write_mask[1], 0x10) << "a blend that keeps the target writes nothing";

    GpuPipelineDesc off = d;
    off.color_write_disabled = 1;
    off.color_write_mask[1] = 0;
    gpu_pipeline_desc_adjust_write_masks(&off);
    EXPECT_EQ(off.color_write_mask[1], 0);
}

// Dirty ranges of a staged buffer merge within 1024 bytes and stay at 16.
TEST(GpuStagedBuffer, DirtyRangesMergeNearNeighboursAndStayAtSixteen) {
    struct Case {
        u32 stride;
        u32 expected_ranges;
    } cases[] = {{64, 1}, {2048, 2}};
    for (const Case &c : cases) {
        GpuStagedBuffer s = {};
        s.stride = c.stride;
        gpu_staged_buffer_mark_dirty(&s, 0, 8);
        gpu_staged_buffer_mark_dirty(&s, 10, 1);
        EXPECT_EQ(s.dirty_count, c.expected_ranges) << "stride " << c.stride;
        gpu_staged_buffer_mark_dirty(&s, 3, 0);
        EXPECT_EQ(s.dirty_count, c.expected_ranges);
    }
    GpuStagedBuffer s = {};
    s.stride = 2048;
    for (u32 i = 0; i < 16; i++) gpu_staged_buffer_mark_dirty(&s, i * 10, 1);
    EXPECT_EQ(s.dirty_count, 16u);
    gpu_staged_buffer_mark_dirty(&s, 152, 1); // gap 1 to the last range: the closest pair
    EXPECT_EQ(s.dirty_count, 16u);
    EXPECT_EQ(s.dirty[15].first, 150u);
    EXPECT_EQ(s.dirty[15].end, 153u);
    EXPECT_EQ(s.dirty[0].end, 1u);
    gpu_staged_buffer_mark_dirty(&s, 162, 1); // gaps 9 everywhere but 9 at the end too: the first pair
    EXPECT_EQ(s.dirty_count, 16u);
    EXPECT_EQ(s.dirty[0].end, 11u);
    // Overlaps join whatever the stride.
    gpu_staged_buffer_mark_dirty(&s, 0, 25);
    EXPECT_EQ(s.dirty[0].end, 25u);
    EXPECT_EQ(s.dirty_count, 15u);
}

// Sixteen pipelines compiled anew since the last write start a background
// write of the cache file at the next frame; fifteen do not.
TEST_F(GpuDraw, SixteenNewPipelinesStartABackgroundWriteOfTheCache) {
    std::string path = gpu_debug_pipeline_cache_path();
    ASSERT_FALSE(path.empty());
    gpu_pipeline_cache_save();
    ASSERT_EQ(gpu_debug_pipeline_cache_new_blobs(), 0u);
    remove(path.c_str());
    std::vector<GpuPipeline> made;
    auto make = [&](f32 bias) {
        GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
        d.slope_scaled_depth_bias = bias;
        made.push_back(gpu_make_pipeline(&d));
    };
    for (u32 i = 0; i < 15; i++) make(1000.0f + (f32)i);
    gpu_test_frame();
    EXPECT_FALSE(gpu_debug_pipeline_cache_saving());
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "no write for 15";
    if (f) fclose(f);
    make(2000.0f);
    gpu_test_frame();
    wait_until([] { return !gpu_debug_pipeline_cache_saving(); }, gpu_test_frame);
    EXPECT_FALSE(gpu_debug_pipeline_cache_saving());
    EXPECT_EQ(gpu_debug_pipeline_cache_new_blobs(), 0u);
    f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "written in the background";
    fclose(f);
    for (GpuPipeline p : made) gpu_destroy_pipeline(p);
}

// With every compile slot taken (by pipelines destroyed while they build,
// whose jobs the frame poll cleans up), the next asynchronous request is
// built at once on the calling thread.
TEST_F(GpuDraw, AsynchronousRequestsBeyondTheQueueBuildAtOnce) {
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    d.compile_async = 1;
    for (u32 i = 0; i < 256; i++) {
        GpuPipeline p = gpu_make_pipeline(&d);
        ASSERT_NE(p.id, 0u);
        gpu_destroy_pipeline(p);
    }
    GpuPipeline p = gpu_make_pipeline(&d);
    EXPECT_EQ(gpu_pipeline_status(p), 1) << "built synchronously";
    // The orphaned jobs (and the cache write their builds start) drain
    // through the frames.
    EXPECT_TRUE(wait_until([] { return gpu_debug_compile_jobs() == 0; }, gpu_test_frame));
    GpuPipeline q = gpu_make_pipeline(&d);
    EXPECT_EQ(gpu_debug_compile_jobs(), 1u) << "queued once a slot is free";
    wait_until([&] { return gpu_pipeline_status(q) != 0; }, gpu_test_frame);
    EXPECT_EQ(gpu_pipeline_status(q), 1);
    gpu_destroy_pipeline(p);
    gpu_destroy_pipeline(q);
}

// A multisampled pass that defers its resolve, then a read-only pass on the
// same target: the colour is resolved once, by the second pass, with both
// passes' drawing in it; the depth is resolved too.
TEST_F(GpuDraw, DeferredResolveIsDoneByTheNextPass) {
    GpuRenderTarget rt = make_target(16, 16, 4);
    GpuTexture white = solid_texture(255, 255, 255);
    GpuPipeline p = quad_pipeline(4);
    GpuBuffer quads = quad_buffer(4, "deferred quads");
    gpu_begin_frame();
    GpuPassDesc first = {};
    first.render_target = rt;
    first.defer_resolve = 1;
    first.clear_color[3] = 1;
    gpu_begin_pass(&first);
    Quad left = {{0, 0, 8, 16}, {1, 0, 0, 1}};
    draw_quads(p, quads, white, &left, 1, 16, 16);
    gpu_end_pass();
    GpuPassDesc second = {};
    second.render_target = rt;
    second.load_color = 1;
    second.load_depth = 1;
    second.depth_read_only = 1;
    gpu_begin_pass(&second);
    Quad right = {{8, 0, 8, 16}, {0, 1, 0, 1}};
    draw_quads(p, quads, white, &right, 1, 16, 16);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u8> img = read_texture(gpu_render_target_texture(rt, 0), 16, 16);
    expect_pixel(img, 16, 3, 8, 255, 0, 0);
    expect_pixel(img, 16, 12, 8, 0, 255, 0);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(white);
    gpu_destroy_render_target(rt);
}

// A zero clear colour on a target clears to the target's own; a mip past
// the last renders into the last.
TEST_F(GpuDraw, PassesClearToTheTargetsOwnColourAndClampTheirMip) {
    GpuRenderTargetDesc rd = {};
    rd.name = "mipped";
    rd.width = rd.height = 16;
    rd.mip_levels = 3;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    rd.clear_color[0] = 1;
    rd.clear_color[3] = 1;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    ASSERT_NE(rt.id, 0u);
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    pass.mip_level = 7;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    GpuPassDesc mip0 = {};
    mip0.render_target = rt;
    mip0.clear_color[1] = 1;
    mip0.clear_color[3] = 1;
    gpu_begin_pass(&mip0);
    gpu_end_pass();
    gpu_end_frame();
    GpuTexture t = gpu_render_target_texture(rt, 0);
    std::vector<u8> last(4 * 4 * 4);
    ASSERT_TRUE(gpu_debug_read_texture(t, 2, last.data(), last.size()));
    expect_pixel(last, 4, 1, 1, 255, 0, 0);
    expect_pixel(read_texture(t, 16, 16), 16, 5, 5, 0, 255, 0);
    gpu_destroy_render_target(rt);
}
