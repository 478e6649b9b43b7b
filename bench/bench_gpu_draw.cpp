// The CPU cost of recording 10,000 textured-quad draws through the layer
// (append, bindings, uniforms, draw) against the same draws recorded with
// raw Vulkan calls on the layer's own objects; and pipeline creation from
// the pipeline cache against a cold compile. Ratios are taken in one run.
#include <stdio.h>
#include <time.h>

#include <vector>

#include "bench_util.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_vk.h"
#include "engine/gpu/gpu_shader_variant.h"
#include "lib/thread_context.h"
#include "os/os.h"

namespace {

ThreadContext g_ctx;
// Both loops, both buffers and the array of descriptor infos take their size from this count, so
// the two paths always record the same number of draws.
const u32 DRAWS = 10000;

// Eight floats, 32 bytes without padding. Both paths pass the shader an index counted in whole
// quads, so the size of this struct is also the step between neighbours in the buffers.
struct Quad {
    f32 rect[4];
    f32 color[4];
};

// Starts from a zeroed description, so a field not set here stays zero. The draw test uses the
// result as it is; make_pipelines changes only the depth bias.
GpuPipelineDesc quad_desc() {
    const GpuBuiltinShader *s = gpu_builtin_shader("cooked/shaders/textured_quad_vulkan.jxa");
    const ShaderVariantBlobAsset *v = (const ShaderVariantBlobAsset *)s->data;
    GpuPipelineDesc d = {};
    d.name = "bench quad";
    d.vs_code = shader_variant_code(v, GPU_STAGE_VERTEX, &d.vs_code_len);
    d.fs_code = shader_variant_code(v, GPU_STAGE_FRAGMENT, &d.fs_code_len);
    d.uniform_block_count = 1;
    // The 16 bytes equal the four u32 values that each path uploads per draw; change them
    // together.
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 16, 0, 0, 0};
    d.srv_buffer_count = 1;
    d.srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 32, 0};
    d.texture_binding_count = 1;
    d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.sampler_binding_count = 1;
    d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, 0};
    d.cull_mode = GPU_CULL_NONE;
    d.color_attachment_count = 1;
    // Must stay the color format of the render target made in main, because a pipeline and the
    // rendering it draws in have to agree on formats.
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return d;
}

// The layer's path: one append, one bindings apply, one uniform upload and
// one draw per quad.
double record_through_layer(GpuRenderTarget rt, GpuPipeline p, GpuBuffer quads, GpuTexture tex) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = rt;
    // The clock starts after gpu_begin_frame and is read before gpu_end_frame, so only the pass
    // and its draws are counted.
    double t0 = thread_cpu_ms();
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(p);
    // Filled once, since every draw uses the same buffer and texture, but applied again for each
    // draw so that its cost is part of the measurement.
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = quads;
    b.texture_count = 1;
    b.textures[0] = tex;
    for (u32 i = 0; i < DRAWS; i++) {
        // Walks a grid of 64 by 64 and then starts over: i = 130 gives column 2, row 2, and i =
        // 4096 is back at 0, 0.
        Quad q = {{(f32)(i % 64), (f32)(i / 64 % 64), 4, 4}, {1, 1, 1, 1}};
        u32 offset = gpu_append_buffer(quads, &q, sizeof q);
        gpu_apply_bindings(&b);
        // The byte offset of the append becomes a quad index: offset 96 / 32 gives 3. The raw path
        // can pass i itself because it places quad i at i * 32.
        u32 u[4] = {0x42800000u, 0x42800000u, offset / (u32)sizeof(Quad), 0};
        gpu_apply_uniform_data(0, u, sizeof u);
        gpu_draw(6, 1);
    }
    gpu_end_pass();
    double t = thread_cpu_ms() - t0;
    gpu_end_frame();
    return t;
}

// The same work with raw calls: writes into mapped memory, three pushed
// descriptors and a draw per quad, inside one rendering on the target.
double record_raw(GpuRenderTarget rt, GpuPipeline p, GpuTexture tex, VkResource *mem) {
    GpuDevice *d = g_gpu;
    GpuRenderTargetRecord *r = gpu_vk_target(rt);
    GpuPipelineRecord *pr = gpu_vk_pipeline(p);
    VkTextureRecord *texture = gpu_vk_texture(tex);
    VkCmdAlloc a;
    // Taken before the clock starts and given back after it stops, so the cost of getting a
    // command buffer is left out.
    vk_acquire_allocator(VK_LIST_DIRECT, &a);
    double t0 = thread_cpu_ms();
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(a.cmd, &bi);
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = r->color_views[0][0];
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingAttachmentInfo depth = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = r->depth_view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {r->width, r->height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(a.cmd, &ri);
    // The viewport starts at the bottom edge and has a negative height, which turns Vulkan's y
    // axis over: at height 256, a clip-space y of +1 lands on row 0.
    VkViewport vp = {0, (f32)r->height, (f32)r->width, -(f32)r->height, 0, 1};
    VkRect2D sc = {{0, 0}, {r->width, r->height}};
    vkCmdSetViewport(a.cmd, 0, 1, &vp);
    vkCmdSetScissor(a.cmd, 0, 1, &sc);
    vkCmdBindPipeline(a.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pr->pso);
    // Two infos per draw, the quads at 2 * i and the uniforms at 2 * i + 1. The full size is set
    // before the loop, so the pointers that the writes take into it are not moved by growth.
    std::vector<VkDescriptorBufferInfo> infos(2 * DRAWS);
    // Image and sampler are separate descriptors, so each info leaves the other's handle null.
    VkDescriptorImageInfo image = {VK_NULL_HANDLE, texture->resource.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo sampler = {d->samplers[GPU_SAMPLER_LINEAR], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    for (u32 i = 0; i < DRAWS; i++) {
        Quad q = {{(f32)(i % 64), (f32)(i / 64 % 64), 4, 4}, {1, 1, 1, 1}};
        memcpy(mem->mapped + i * sizeof q, &q, sizeof q);
        u32 u[4] = {0x42800000u, 0x42800000u, i, 0};
        // The uniforms lie behind all the quads, one slot of 256 bytes per draw: i = 3 gives
        // 320000 + 768 = 320768. Vulkan lets a device demand an alignment of up to 256 for uniform
        // offsets. The start, 320000, is 1250 * 256, so each slot meets it; a new draw count or
        // quad size must keep that product a multiple of 256.
        u64 uoff = (u64)DRAWS * sizeof q + (u64)i * 256;
        memcpy(mem->mapped + uoff, u, sizeof u);
        // The whole quad range is bound for each draw, and the index in the uniforms picks the
        // quad.
        infos[2 * i] = {mem->buffer, 0, (u64)DRAWS * sizeof q};
        infos[2 * i + 1] = {mem->buffer, uoff, 16};
        VkWriteDescriptorSet w[4] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                     {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        w[0].dstBinding = VK_BIND_BUFFER;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[0].pBufferInfo = &infos[2 * i];
        w[1].dstBinding = VK_BIND_TEXTURE;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w[1].pImageInfo = &image;
        w[2].dstBinding = VK_BIND_SAMPLER;
        w[2].descriptorCount = 1;
        w[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        w[2].pImageInfo = &sampler;
        w[3].dstBinding = VK_BIND_UNIFORM;
        w[3].descriptorCount = 1;
        w[3].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[3].pBufferInfo = &infos[2 * i + 1];
        // Two pushes, as the layer's loop has two calls: buffer, texture and sampler first, then
        // the uniforms. The second push leaves the first three bindings of the set in place.
        d->push_descriptors(a.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pr->layout, 0, 3, w);
        d->push_descriptors(a.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pr->layout, 0, 1, &w[3]);
        vkCmdDraw(a.cmd, 6, 1, 0, 0);
    }
    vkCmdEndRendering(a.cmd);
    vkEndCommandBuffer(a.cmd);
    double t = thread_cpu_ms() - t0;
    vk_release_allocator(VK_LIST_DIRECT, a); // never submitted
    return t;
}

// Pipelines made with a depth bias no earlier pipeline had: a cold compile
// each, or (after a restart of the cache) each from the cache.
double make_pipelines(u32 count, f32 first_bias) {
    // Wall time here, not the thread's CPU time, so work that a driver hands to other threads
    // during creation counts too.
    double t0 = now_ms();
    for (u32 i = 0; i < count; i++) {
        GpuPipelineDesc d = quad_desc();
        // Each pipeline of a batch gets its own bias, 100 to 107 for eight from 100, so none can
        // reuse another of the same batch. A second call with the same first_bias asks for the
        // same pipelines again.
        d.slope_scaled_depth_bias = first_bias + (f32)i;
        GpuPipeline p = gpu_make_pipeline(&d);
        if (!p.id) return -1;
        gpu_destroy_pipeline(p);
    }
    return now_ms() - t0;
}

} // namespace

int main() {
    os_init();
    tctx_create(&g_ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&g_ctx);
    GpuInitDesc desc = {};
    // Without a device the program still exits with 0, so a machine that has no Vulkan is not
    // reported as a failure.
    if (!gpu_device_init(&desc)) {
        printf("bench_gpu_draw: no Vulkan device; nothing measured\n");
        return 0;
    }
    GpuRenderTargetDesc rd = {};
    rd.width = rd.height = 256;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    u8 white[4] = {255, 255, 255, 255};
    GpuTexture tex = gpu_make_texture_from_pixels(1, 1, white, DXGI_R8G8B8A8_UNORM);
    GpuPipelineDesc pd = quad_desc();
    GpuPipeline p = gpu_make_pipeline(&pd);
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_TYPE_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    bd.size = DRAWS * (u32)sizeof(Quad);
    bd.label = "bench quads";
    GpuBuffer quads = gpu_make_buffer(&bd);
    VkResource mem;
    // Holds 10000 * (32 + 256) = 2,880,000 bytes. One buffer serves as both storage and uniform
    // buffer, hence both usage flags.
    gpu_vk_make_host_buffer((u64)DRAWS * (sizeof(Quad) + 256), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &mem);
    for (int i = 0; i < 3; i++) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    double layer = 1e30, raw = 1e30;
    // The paths take turns and the best of five counts for each, since interference from outside
    // adds time to a run.
    for (int run = 0; run < 5; run++) {
        layer = std::min(layer, record_through_layer(rt, p, quads, tex));
        raw = std::min(raw, record_raw(rt, p, tex, &mem));
    }
    printf("record %u textured-quad draws: layer %.2f ms CPU, raw Vulkan %.2f ms CPU, ratio %.2f\n", DRAWS, layer, raw,
           layer / raw);

    const u32 PIPELINES = 8;
    // This order matters: the first batch fills the cache, the restart follows, and the second
    // batch repeats the same biases to find them there. The hit counter is read between restart
    // and second batch, so the printed difference belongs to that batch alone.
    double cold = make_pipelines(PIPELINES, 100.0f);
    gpu_debug_pipeline_cache_restart();
    u32 hits = gpu_debug_pipeline_cache_hits();
    double cached = make_pipelines(PIPELINES, 100.0f);
    printf("make %u pipelines: cold %.2f ms, from the cache %.2f ms (%u cache hits), ratio %.2f\n", PIPELINES, cold, cached,
           gpu_debug_pipeline_cache_hits() - hits, cached / cold);
    gpu_debug_wait_idle();
    gpu_vk_release_resource(&mem);
    gpu_device_shutdown();
    return 0;
}
