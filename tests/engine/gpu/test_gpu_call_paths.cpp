// The GPU layer's public calls along the paths the other tests leave out,
// each under the validation layer (any message fails): buffers of every
// use, texture kinds, passes with every option, and the faults found by
// driving them from outside (releases racing copies, sample counts the
// device lacks, attachments that blend differently, writes inside a pass,
// appends between frames, labels of unnamed targets).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_test_util.h"
#include "lib/offset_allocator.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

namespace {

// Drives the GPU layer through its public calls and judges the outcome from read-back pixels and
// bytes, log lines, memory tracker totals and the validation layer's silence. A drawing test makes
// its resources, opens a frame and a pass, binds and draws, closes both, reads the result back and
// destroys what it made. Some state outlives a test: the tracker's entries, the queue of frame
// times and the independent-blend switch. Tests therefore compare against values taken beforehand,
// drain the queue first or put the switch back. Calls that end the process run in a child.
class GpuPaths : public GpuValidatedTest {};

bool on_lavapipe() {
    GpuDeviceInfo info;
    gpu_device_info(&info);
    return strstr(info.adapter, "llvmpipe") != nullptr;
}

// Counts by exact label among the live entries. Other targets may exist at the time, so callers
// compare the count before and after a step instead of expecting a fixed number.
u32 tracker_entries(const char *label) {
    const GpuMemoryTracker *t = gpu_memory_tracker_state();
    u32 n = 0;
    for (u32 i = 0; i < t->count; i++)
        if (t->entries[i].label && strcmp(t->entries[i].label, label) == 0) n++;
    return n;
}

// Fields not set here stay zero, so a buffer that needs `readback` must fill in its own
// descriptor. A returned id of 0 means the creation failed; otherwise the caller destroys the
// buffer.
GpuBuffer make_buffer(u32 usage, u32 size, const void *data, const char *label, u32 type = GPU_BUFFER_TYPE_STORAGE) {
    GpuBufferDesc bd = {};
    bd.type = type;
    bd.usage = usage;
    bd.size = size;
    bd.data = data;
    bd.label = label;
    return gpu_make_buffer(&bd);
}

} // namespace

// The copy that fills a new static buffer runs on a fence of its own; a
// buffer destroyed before any frame waited for it must keep its memory
// until that copy has run.
TEST_F(GpuPaths, StaticBufferDestroyedAtOnceOutlivesTheCopyThatFillsIt) {
    std::vector<u8> bytes(JX_MIB(32), 0x5A);
    // Nothing is read back here: a memory release that came too early would show up as a
    // validation message. The rounds repeat the sequence so that releases from earlier rounds run
    // while later copies are being made.
    for (int round = 0; round < 4; round++) {
        GpuBuffer b = make_buffer(GPU_BUFFER_USAGE_STATIC, (u32)bytes.size(), bytes.data(), "short-lived");
        ASSERT_NE(b.id, 0u);
        gpu_destroy_buffer(b);
        gpu_test_frame(); // this slot's releases run here
    }
}

TEST_F(GpuPaths, TargetWithASampleCountTheDeviceLacksIsRefusedAndLeavesNothing) {
    struct Case {
        u32 samples;
        u32 depth_only;
        const char *line;
    };
    // Vulkan sample counts are powers of two, so 3 is refused on every device.
    std::vector<Case> cases = {
        {3, 0, "gpu_make_render_target: color texture 0 creation failed"},
        {3, 1, "gpu_make_render_target: depth texture creation failed"},
    };
    // lavapipe offers 1 and 4 samples only.
    if (on_lavapipe()) {
        cases.push_back({2, 0, "gpu_make_render_target: color texture 0 creation failed"});
        cases.push_back({2, 1, "gpu_make_render_target: depth texture creation failed"});
    }
    for (const Case &c : cases) {
        // Taken anew for each case, so a colour or depth texture left behind by one refusal is
        // charged to that case and not to the next.
        u64 bytes_before = gpu_memory_tracker_state()->total_bytes;
        GpuRenderTargetDesc rd = {};
        rd.name = "odd samples";
        rd.width = rd.height = 16;
        // The depth-only cases keep this count of 2 as well, yet their expected line names the
        // depth texture: with `depth_only` set, no colour texture is tried first.
        rd.color_count = 2;
        rd.sample_count = c.samples;
        rd.depth_only = c.depth_only;
        // Built just before the call so that a line logged by an earlier case cannot satisfy this
        // one.
        LogSince log;
        EXPECT_EQ(gpu_make_render_target(&rd).id, 0u) << c.samples << " samples, depth only " << c.depth_only;
        EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_EQ(gpu_memory_tracker_state()->total_bytes, bytes_before) << c.samples;
    }
    // A count the device has still works.
    GpuRenderTarget four = make_target(16, 16, 4);
    EXPECT_NE(four.id, 0u);
    gpu_destroy_render_target(four);
}

// A shader that writes attachment 0 of 2 masks attachment 1, so the two
// attachments differ: the device must allow it or the pipeline is refused.
TEST_F(GpuPaths, AttachmentsThatBlendDifferentlyNeedTheDeviceFeature) {
    // `fs_outputs` has one bit per attachment: 1 writes only attachment 0, 3 writes both. With 1
    // the attachments already differ through their masks, even when `differ` is 0; `differ` adds
    // an explicit blend state and write mask on top.
    auto two_attachments = [](u32 fs_outputs, b32 differ) {
        GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
        d.name = "two attachments";
        d.color_attachment_count = 2;
        d.color_formats[1] = GPU_TEXTURE_FORMAT_RGBA8;
        d.fs_output_mask = fs_outputs;
        if (differ) {
            d.independent_blend = 1;
            d.blend_attachments[0] = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
                                      GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
            d.color_write_mask[1] = 0x10;
        }
        return d;
    };
    // The setter returns the previous value, so the current setting is read by switching it off
    // and putting it straight back.
    b32 has = gpu_debug_set_independent_blend(0);
    gpu_debug_set_independent_blend(has);
    // Acceptance can only be tried where the device has the feature. The refusals below run
    // everywhere, because they switch it off first.
    if (has) {
        for (b32 differ : {0, 1}) {
            GpuPipelineDesc d = two_attachments(1, differ);
            GpuPipeline p = gpu_make_pipeline(&d);
            EXPECT_NE(p.id, 0u) << differ;
            EXPECT_EQ(gpu_pipeline_status(p), 1) << differ;
            gpu_destroy_pipeline(p);
        }
    }
    gpu_debug_set_independent_blend(0);
    for (b32 differ : {0, 1}) {
        GpuPipelineDesc d = two_attachments(1, differ);
        LogSince log;
        EXPECT_EQ(gpu_make_pipeline(&d).id, 0u) << differ;
        EXPECT_TRUE(log.has("gpu_make_pipeline: 'two attachments': colour attachments blend or mask differently, "
                            "which this device cannot do"))
            << log.text();
    }
    // Alike attachments need nothing of the device.
    GpuPipelineDesc alike = two_attachments(3, 0);
    // The feature is still switched off here, which is what shows that matching attachments do not
    // depend on it.
    GpuPipeline p = gpu_make_pipeline(&alike);
    EXPECT_NE(p.id, 0u);
    gpu_destroy_pipeline(p);
    // The switch outlives this test, so it must be put back. The checks above are EXPECTs and not
    // ASSERTs, so a failed one still reaches this line.
    gpu_debug_set_independent_blend(has);
}

// Glyph pages are written while the UI's pass is open: the copy and its
// barriers go between two halves of the pass, whose contents stay.
TEST_F(GpuPaths, RegionUpdateInsideAPassSuspendsThePass) {
    GpuRenderTarget rt = make_target(16, 16);
    ASSERT_NE(rt.id, 0u);
    GpuTexture page = gpu_make_texture_from_pixels(8, 8, nullptr, 28);
    ASSERT_NE(page.id, 0u);
    GpuPipeline p = quad_pipeline();
    GpuBuffer quads = quad_buffer(4, "region quads");
    std::vector<u8> green(8 * 8 * 4);
    // The literal holds zero bytes, so the length of 4 is given outright. Each texel becomes 0,
    // 255, 0, 255: opaque green.
    for (u32 i = 0; i < 8 * 8; i++) memcpy(&green[i * 4], "\x00\xff\x00\xff", 4);

    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    // Red is the clear colour, so any pixel the quad does not cover shows whether the clear
    // survived the interruption.
    pass.clear_color[0] = 1;
    pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    // The pass has already begun and nothing is drawn yet. The new texels must be in place for the
    // draw that follows in the same pass, so the page has to count as ready at once, not a frame
    // later.
    gpu_update_texture_region(page, 0, 0, 8, 8, green.data());
    EXPECT_EQ(gpu_texture_ready(page), 1);
    // The rectangle is x, y, width, height: it covers columns 0 to 7 of 16. Column 2 below must
    // therefore be the page's green, and column 12 the red of the clear.
    Quad left = {{0, 0, 8, 16}, {1, 1, 1, 1}};
    draw_quads(p, quads, page, &left, 1, 16, 16);
    gpu_end_pass();
    gpu_end_frame();

    std::vector<u8> img = read_texture(gpu_render_target_texture(rt, 0), 16, 16);
    expect_pixel(img, 16, 2, 8, 0, 255, 0);
    expect_pixel(img, 16, 12, 8, 255, 0, 0);
    gpu_destroy_buffer(quads);
    gpu_destroy_texture(page);
    gpu_destroy_pipeline(p);
    gpu_destroy_render_target(rt);
}

// Every frame begin sets the cursors back to 0: an append made between two
// frames counts for the frame before, not for the next one.
TEST_F(GpuPaths, AppendsBetweenFramesLeaveTheNextFrameItsWholeBuffer) {
    GpuBuffer b = make_buffer(GPU_BUFFER_USAGE_GPU_WRITE, 64, nullptr, "between frames");
    ASSERT_NE(b.id, 0u);
    u8 first[48], second[48], third[16];
    memset(first, 1, sizeof first);
    memset(second, 2, sizeof second);
    memset(third, 3, sizeof third);
    // A complete frame first, so that the next append really falls between two frames.
    gpu_test_frame();
    EXPECT_EQ(gpu_append_buffer(b, first, sizeof first), 0u);
    // 48 bytes are taken of 64, so another 48 would end at 96. After the next frame begins the
    // cursor is 0 again and the same 48 fit.
    EXPECT_TRUE(gpu_buffer_would_overflow(b, 48));
    gpu_begin_frame();
    EXPECT_FALSE(gpu_buffer_would_overflow(b, 48));
    EXPECT_EQ(gpu_append_buffer(b, second, sizeof second), 0u);
    // 48 + 16 = 64 fills the buffer to its last byte, which must still be accepted.
    EXPECT_EQ(gpu_append_buffer(b, third, sizeof third), 48u);
    gpu_end_frame();
    // The appended bytes arrive through GPU copies, so the read waits until these have run.
    gpu_debug_wait_idle();
    u8 got[64];
    ASSERT_TRUE(gpu_debug_read_buffer(b, got, sizeof got));
    // Both 48-byte appends went to offset 0. Finding the second one's bytes also shows that the
    // copies ran in the order they were made.
    EXPECT_EQ(memcmp(got, second, 48), 0);
    EXPECT_EQ(memcmp(got + 48, third, 16), 0);
    gpu_destroy_buffer(b);
}

// The descriptor's name stays null and its colour count 0, which still gives one colour texture.
// All four textures must be entered under the label "render_target", and the count of "unnamed"
// must not move.
TEST_F(GpuPaths, UnnamedTargetsAreRenderTargetsInTheMemoryTracker) {
    u32 labelled = tracker_entries("render_target");
    u32 unnamed = tracker_entries("unnamed");
    GpuRenderTargetDesc rd = {};
    rd.width = rd.height = 8;
    rd.sample_count = 4; // colour, depth, resolve and depth resolve
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    ASSERT_NE(rt.id, 0u);
    EXPECT_EQ(tracker_entries("render_target"), labelled + 4);
    EXPECT_EQ(tracker_entries("unnamed"), unnamed);
    gpu_destroy_render_target(rt);
}

// ---- call paths no other test takes ----

TEST_F(GpuPaths, BuffersOfEveryUseAreFilledWrittenAndBound) {
    u32 words[64];
    for (u32 i = 0; i < 64; i++) words[i] = i * 3;
    GpuBuffer fixed = make_buffer(GPU_BUFFER_USAGE_STATIC, sizeof words, words, "static words");
    GpuBuffer mapped = make_buffer(GPU_BUFFER_USAGE_MAPPED, sizeof words, words, "mapped words");
    GpuBuffer per_frame = make_buffer(GPU_BUFFER_USAGE_CPU_WRITE, sizeof words, words, "per-frame words");
    // Written out by hand because `make_buffer` has no parameter for `readback`.
    GpuBufferDesc wd = {};
    wd.type = GPU_BUFFER_TYPE_STORAGE;
    wd.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    wd.size = sizeof words;
    wd.data = words;
    wd.readback = 1;
    wd.label = "gpu-written words";
    GpuBuffer written = gpu_make_buffer(&wd);
    u16 indices[6] = {0, 1, 2, 2, 1, 3};
    GpuBuffer index = make_buffer(GPU_BUFFER_USAGE_STATIC, sizeof indices, indices, "indices", GPU_BUFFER_TYPE_INDEX);
    GpuBuffer vertex = make_buffer(GPU_BUFFER_USAGE_CPU_WRITE, 256, nullptr, "vertices", GPU_BUFFER_TYPE_VERTEX);
    for (GpuBuffer b : {fixed, mapped, per_frame, written, index, vertex}) ASSERT_NE(b.id, 0u);

    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(mapped), words, sizeof words), 0);
    u32 patch[4] = {7, 7, 7, 7};
    // This lands at offset 0 and is overwritten by the first append of the frame below, so the
    // final contents show only that frame's appends.
    EXPECT_EQ(gpu_append_buffer(written, patch, sizeof patch), 0u); // outside a frame: the buffer batch

    GpuRenderTarget rt = make_target(8, 8);
    GpuTexture white = solid_texture(255, 255, 255);
    GpuPipeline p = quad_pipeline();
    GpuBuffer quads = quad_buffer(4, "bound quads");
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    gpu_begin_pass(&pass);
    u32 patch2[4] = {9, 9, 9, 9};
    // Inside a pass the copies suspend it; the frame's cursor starts at 0.
    EXPECT_EQ(gpu_append_buffer(written, patch2, sizeof patch2), 0u);
    EXPECT_EQ(gpu_append_buffer(written, patch, sizeof patch), 16u);
    // Only failure is ruled out here. The sentinel is needed because 0 is a valid offset, as the
    // appends above show.
    EXPECT_NE(gpu_append_buffer(vertex, words, 64), GPU_BUFFER_APPEND_FAILED);
    gpu_apply_pipeline(p);
    Quad q = {{0, 0, 8, 8}, {1, 1, 1, 1}};
    u32 at = gpu_append_buffer(quads, &q, sizeof q);
    GpuBindings bind = {};
    bind.vertex_buffer = vertex;
    bind.index_buffer = index;
    bind.index_format = GPU_INDEX_FORMAT_U16;
    bind.storage_buffer_count = 1;
    bind.storage_buffers[0] = quads;
    bind.texture_count = 1;
    bind.textures[0] = white;
    // The pipeline must be applied before this: without one the call returns 0, as the stale
    // handle test checks.
    EXPECT_EQ(gpu_apply_bindings(&bind), 1);
    // The append returned a byte offset, while the shader takes the index of the first quad, hence
    // the division. Offset 0 gives index 0, and an offset of one `sizeof(Quad)` gives 1.
    FrameUniforms u = {{8, 8}, at / (u32)sizeof(Quad), 0};
    gpu_apply_uniform_data(0, &u, sizeof u);
    gpu_apply_scissor(0, 0, 4, 8);
    gpu_draw(6, 1);
    gpu_end_pass();
    gpu_end_frame();
    gpu_debug_wait_idle();

    u32 got[64];
    ASSERT_TRUE(gpu_debug_read_buffer(fixed, got, sizeof got));
    EXPECT_EQ(memcmp(got, words, sizeof words), 0);
    ASSERT_TRUE(gpu_debug_read_buffer(written, got, sizeof got));
    EXPECT_EQ(memcmp(got, patch2, 16), 0);
    // `got` counts in words of 4 bytes: `got + 4` is byte 16, where the second append went, and
    // `got + 8` is byte 32, the end of both. The remaining 256 - 32 = 224 bytes must still hold
    // the initial data.
    EXPECT_EQ(memcmp(got + 4, patch, 16), 0);
    EXPECT_EQ(memcmp(got + 8, words + 8, sizeof words - 32), 0);
    // The scissor kept the draw to the left half.
    std::vector<u8> img = read_texture(gpu_render_target_texture(rt, 0), 8, 8);
    expect_pixel(img, 8, 1, 4, 255, 255, 255);
    // Column 6 lies outside the scissor's columns 0 to 3, so it keeps the pass's all-zero clear.
    // The alpha of 0 is passed explicitly for that reason.
    expect_pixel(img, 8, 6, 4, 0, 0, 0, 0);
    for (GpuBuffer b : {fixed, mapped, per_frame, written, index, vertex, quads}) gpu_destroy_buffer(b);
    gpu_destroy_pipeline(p);
    gpu_destroy_texture(white);
    gpu_destroy_render_target(rt);
}

// The allocator counts elements and the mapped pointer counts bytes, so every offset is multiplied
// by the stride of 16 before memory is touched. Marking dirty takes the offset and length in
// elements.
TEST_F(GpuPaths, StagedBuffersHandOutAndTakeBackElementRanges) {
    GpuStagedBuffer staged = {};
    staged.buffer = make_buffer(GPU_BUFFER_USAGE_MAPPED, 64 * 16, nullptr, "staged");
    staged.stride = 16;
    OffsetAllocator oa = {};
    // The allocator's storage comes from this arena, so the arena must live as long as `oa` is
    // used.
    ScratchArena scratch;
    oa_init(&oa, 64, 16, scratch.alloc());
    staged.allocator = &oa;
    // One value carries both the offset, used for addressing, and the node, used for freeing. The
    // two are taken out separately and must not be swapped.
    u64 a = oa_allocate(&oa, 8);
    ASSERT_NE(a, OA_NO_SPACE);
    u8 *p = (u8 *)gpu_staged_buffer_mapped_ptr(&staged);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, gpu_buffer_mapped_ptr(staged.buffer));
    memset(p + oa_allocation_offset(a) * 16, 0xAB, 8 * 16);
    gpu_staged_buffer_mark_dirty(&staged, oa_allocation_offset(a), 8);
    EXPECT_EQ(staged.dirty_count, 1u);
    // Read after the allocation, so that freeing the range must raise it by exactly the 8 elements
    // handed out.
    u32 free_before = oa.free_storage;
    gpu_staged_buffer_free(&staged, oa_allocation_node(a));
    EXPECT_EQ(oa.free_storage, free_before + 8);
    // Freeing the range only gives elements back to the allocator; the buffer under it is
    // destroyed separately.
    gpu_destroy_buffer(staged.buffer);
}

TEST_F(GpuPaths, SixteenBitAndFloatTexturesLandAndDraw) {
    u16 r16[4] = {0, 0x4000, 0x8000, 0xFFFF};
    f32 rgba[4 * 4];
    // Sixteenths from 0 to 15/16 are exact in binary floating point, so the read-back can be
    // compared byte for byte.
    for (u32 i = 0; i < 16; i++) rgba[i] = (f32)i / 16.0f;
    GpuTexture a = gpu_make_texture_r16(2, 2, r16);
    GpuTexture b = gpu_make_texture_rgba_float(2, 2, rgba, 0);
    // With the last argument 1 the texels keep their full 32-bit floats: the read-back below
    // equals the source bytes. `b`, made with 0, is only checked for readiness and size and then
    // drawn.
    GpuTexture c = gpu_make_texture_rgba_float(2, 2, rgba, 1);
    for (GpuTexture t : {a, b, c}) ASSERT_NE(t.id, 0u);
    gpu_test_frame();
    GpuTextureInfo info;
    for (GpuTexture t : {a, b, c}) {
        EXPECT_EQ(gpu_texture_ready(t), 1);
        ASSERT_EQ(gpu_texture_info(t, &info), 1);
        EXPECT_EQ(info.width, 2u);
    }
    // Sized for the largest read: 2 x 2 texels of four 4-byte floats, 64 bytes. The 16-bit texture
    // needs only 4 x 2 = 8 of them.
    std::vector<u8> got(2 * 2 * 16);
    ASSERT_TRUE(gpu_debug_read_texture(c, 0, got.data(), got.size()));
    EXPECT_EQ(memcmp(got.data(), rgba, sizeof rgba), 0);
    ASSERT_TRUE(gpu_debug_read_texture(a, 0, got.data(), 8));
    EXPECT_EQ(memcmp(got.data(), r16, sizeof r16), 0);

    GpuRenderTarget rt = make_target(6, 2);
    GpuPipeline p = quad_pipeline();
    GpuBuffer quads = quad_buffer(4, "float quads");
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    gpu_begin_pass(&pass);
    GpuTexture textures[3] = {a, b, c};
    for (u32 i = 0; i < 3; i++) {
        // The quads stand side by side at x = 0, 2 and 4 and fill the 6-pixel target. Their pixels
        // are not compared; the draws have to pass the validation layer.
        Quad q = {{(f32)(2 * i), 0, 2, 2}, {1, 1, 1, 1}};
        draw_quads(p, quads, textures[i], &q, 1, 6, 2);
    }
    gpu_end_pass();
    gpu_end_frame();
    gpu_test_frame();
    EXPECT_GE(gpu_frame_gpu_time_ms(), 0.0);
    for (GpuTexture t : {a, b, c}) gpu_destroy_texture(t);
    gpu_destroy_buffer(quads);
    gpu_destroy_pipeline(p);
    gpu_destroy_render_target(rt);
}

// Two attachments made without zeroing, each cleared to its own colour
// inside a viewport; a multisampled pass that discards its samples; a pass
// that takes another target's depth.
// A frame's GPU time is reported under its own index once the GPU is done
// with it, not when its slot comes round three frames later, and each
// frame's once.
TEST_F(GpuPaths, EachFrameReportsItsOwnGpuTimeOnce) {
    GpuRenderTarget rt = make_target(16, 16);
    ASSERT_NE(rt.id, 0u);
    GpuFrameTime earlier[16];
    // Times of frames before this test may still be queued. Taking until the call returns 0
    // empties the queue, so `seen` starts with nothing old in it.
    while (gpu_take_frame_gpu_times(earlier, 16)) {
    }
    gpu_begin_frame();
    // Read after the frame has begun, so that it is the index under which this frame's time will
    // be reported.
    u64 drawn = gpu_frame_index();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    gpu_end_frame();
    std::vector<u64> seen;
    // A time of 0 is valid, so -1 stands for "not reported yet".
    double gpu_ms = -1;
    // Each step runs one more empty frame and collects what has been reported by then. Every index
    // goes into `seen`, including other frames' and repeats, so that a double report of `drawn`
    // shows in the count below.
    wait_until([&] { return gpu_ms >= 0; },
               [&] {
                   gpu_begin_frame();
                   gpu_end_frame();
                   GpuFrameTime times[4];
                   u32 n = gpu_take_frame_gpu_times(times, 4);
                   for (u32 i = 0; i < n; i++) {
                       seen.push_back(times[i].frame);
                       if (times[i].frame == drawn) gpu_ms = times[i].gpu_ms;
                   }
               });
    EXPECT_GE(gpu_ms, 0.0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), drawn), 1);
    gpu_destroy_render_target(rt);
}

TEST_F(GpuPaths, PassesWithEveryOptionRecordCleanly) {
    GpuRenderTargetDesc rd = {};
    rd.name = "two attachments";
    rd.width = rd.height = 8;
    rd.color_count = 2;
    rd.not_zeroed = 1;
    GpuRenderTarget two = gpu_make_render_target(&rd);
    GpuRenderTarget msaa = make_target(8, 8, 4);
    GpuRenderTargetDesc dd = {};
    dd.name = "depth source";
    dd.width = dd.height = 8;
    dd.depth_only = 1;
    GpuRenderTarget depth = gpu_make_render_target(&dd);
    GpuRenderTarget plain = make_target(8, 8);
    for (GpuRenderTarget t : {two, msaa, depth, plain}) ASSERT_NE(t.id, 0u);

    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = two;
    pass.per_attachment_clear = 1;
    // The first index is the attachment, the second the channel: attachment 0 clears to opaque
    // red, attachment 1 to opaque blue. Distinct colours show whether one clear was used for both.
    pass.clear_colors[0][0] = 1;
    pass.clear_colors[0][3] = 1;
    pass.clear_colors[1][2] = 1;
    pass.clear_colors[1][3] = 1;
    // The viewport covers 4 x 4 of the 8 x 8 target. The pixel checked below, (1, 1), lies inside
    // it, and nothing is asserted about the area outside.
    pass.viewport_width = pass.viewport_height = 4;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    GpuPassDesc ms = {};
    ms.render_target = msaa;
    ms.discard_msaa = 1;
    gpu_begin_pass(&ms);
    gpu_end_pass();
    GpuPassDesc with_depth = {};
    with_depth.render_target = plain;
    // The borrowed depth target has the same 8 x 8 size and a single sample like `plain`, as
    // attachments of one pass must match. This pass and the multisampled one are judged by the
    // validation layer alone.
    with_depth.depth_target = depth;
    gpu_begin_pass(&with_depth);
    gpu_end_pass();
    gpu_end_frame();

    std::vector<u8> red = read_texture(gpu_render_target_texture(two, 0), 8, 8);
    std::vector<u8> blue = read_texture(gpu_render_target_texture(two, 1), 8, 8);
    expect_pixel(red, 8, 1, 1, 255, 0, 0);
    expect_pixel(blue, 8, 1, 1, 0, 0, 255);
    for (GpuRenderTarget t : {two, msaa, depth, plain}) gpu_destroy_render_target(t);
}

// ---- descriptors and handles refused ----

TEST_F(GpuPaths, StalePipelineHandlesAreRefusedWithTheirLogLines) {
    GpuPipeline p = quad_pipeline();
    ASSERT_NE(p.id, 0u);
    gpu_destroy_pipeline(p);
    // Starts after the first, valid destroy, so the logged refusal can only come from the second
    // one.
    LogSince log;
    gpu_destroy_pipeline(p);
    EXPECT_TRUE(log.has("gpu_destroy_pipeline: invalid pipeline handle")) << log.text();
    GpuRenderTarget rt = make_target(4, 4);
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    EXPECT_TRUE(log.has("gpu_apply_pipeline: invalid pipeline handle")) << log.text();
    GpuBindings none = {};
    // The refused pipeline must not become current, so there is nothing to bind to and the call
    // reports 0.
    EXPECT_EQ(gpu_apply_bindings(&none), 0) << "nothing is bound";
    gpu_end_pass();
    gpu_end_frame();
    gpu_destroy_render_target(rt);
}

namespace {

// This and the next three functions take an unused pointer to fit `run_in_child`. Each sets one
// count too high and leaves its other fields acceptable, so the expected assertion is the one that
// stops it.
void pipeline_with_33_textures(void *) {
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    d.texture_binding_count = 33;
    gpu_make_pipeline(&d);
}

void pipeline_with_17_samplers(void *) {
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    d.sampler_binding_count = 17;
    gpu_make_pipeline(&d);
}

// No pipeline is applied here, so the count has to be checked before the pipeline: otherwise the
// call could return 0 quietly and the child would end normally.
void bindings_with_33_buffers(void *) {
    GpuBindings b = {};
    b.storage_buffer_count = 33;
    gpu_apply_bindings(&b);
}

void target_with_9_colours(void *) {
    GpuRenderTargetDesc rd = {};
    rd.width = rd.height = 4;
    rd.color_count = 9;
    gpu_make_render_target(&rd);
}

} // namespace

// A count past its array would be read past its end: our own code's
// mistake, stopped by an assertion before anything is made.
TEST_F(GpuPaths, CountsPastTheirArraysStopTheProgram) {
    // The messages quote the asserted conditions as they stand in the source, so renaming a field
    // or rewording a condition there means changing the text here too.
    struct {
        void (*fn)(void *);
        const char *message;
    } cases[] = {
        {pipeline_with_33_textures, "assert triggered desc->texture_binding_count <= JX_COUNT(desc->texture_bindings)"},
        {pipeline_with_17_samplers, "assert triggered desc->sampler_binding_count <= JX_COUNT(desc->sampler_bindings)"},
        {bindings_with_33_buffers,
         "assert triggered bindings->storage_buffer_count <= JX_COUNT(bindings->storage_buffers)"},
        {target_with_9_colours, "assert triggered desc->color_count <= JX_COUNT(desc->color_formats)"},
    };
    for (auto &c : cases) {
        std::string err;
        // The assertion ends the process, so each call runs in a child. Both the exit code and the
        // error text are checked, because a crash for some other reason would also give a non-zero
        // code.
        int code = run_in_child(c.fn, nullptr, &err);
        EXPECT_NE(code, 0) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}
