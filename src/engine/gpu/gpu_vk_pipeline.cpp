// Graphics pipelines on Vulkan: the binding lists become one push-descriptor
// set layout (uniform block b at binding b, buffer b at 32 + b, texture t at
// 64 + t, sampler s at 96 + s) with push constants; the
// fixed-function state becomes a pipeline for dynamic rendering. Pipelines
// build at once or on two "gpu-compile" threads fed by a 256-slot queue
// (joined by gpu_device_shutdown), and go through one VkPipelineCache kept in
// "pipeline_cache/vulkan.jxa".
#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_vk.h"
#include "lib/blob_asset.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "os/os_sync.h"

// Turns a pipeline description into a record reached through a handle: first the layouts, then the
// Vulkan pipeline object, built on the calling thread or by a worker. A worker writes its result
// into the job and raises the slot's done flag; the record changes later, when the calling side
// polls. Slot bookkeeping takes no lock, so making, polling and destroying pipelines belong on one
// thread. The driver's cache is loaded from disk after device facts are known, counts the
// pipelines it had to compile, and is written back in the background or on request.
GpuPipelineRecord *gpu_vk_pipeline(GpuPipeline p) {
    return g_gpu ? (GpuPipelineRecord *)handle_array_get(&g_gpu->pipelines, p.id) : nullptr;
}

// Counts builds that the driver reported as answered by the loaded or grown pipeline cache.
// Compile workers and the calling thread both add to it, hence the atomic access.
static u32 g_cache_hits;
u32 gpu_debug_pipeline_cache_hits() { return __atomic_load_n(&g_cache_hits, __ATOMIC_ACQUIRE); }

// ---- samplers ----

static VkSampler vk__sampler(u32 type) {
    GpuDevice *d = g_gpu;
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    si.maxLod = VK_LOD_CLAMP_NONE;
    si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    switch (type) {
    case GPU_SAMPLER_DEPTH:
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        si.compareEnable = VK_TRUE;
        // A comparison passes when the reference value is greater than the stored depth, the same
        // direction that vk__compare uses for value 0.
        si.compareOp = VK_COMPARE_OP_GREATER;
        break;
    case GPU_SAMPLER_NEAREST:
        si.magFilter = si.minFilter = VK_FILTER_NEAREST;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        break;
    case GPU_SAMPLER_LINEAR_CLAMP:
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        break;
    case GPU_SAMPLER_ANISO:
        // Anisotropic filtering is not enabled on the device: the sampler
        // filters linearly (d->anisotropy is kept for the device facts).
        break;
    default: break;
    }
    VkSampler s = VK_NULL_HANDLE;
    VkResult r = vkCreateSampler(d->device, &si, nullptr, &s);
    if (r != VK_SUCCESS) gpu_vk_log_failure("CreateSampler failed", r);
    return s;
}

// Needs g_gpu to hold a created device, since samplers are made here. Job slots and compile queue
// slots share their index, so compile_jobs must have VK_COMPILE_SLOTS entries.
void gpu_vk_pipelines_init(const GpuInitDesc *desc) {
    GpuDevice *d = g_gpu;
    // Zero in the init desc means the default of 256.
    u32 max_pipelines = desc->max_pipelines ? desc->max_pipelines : 256;
    // The handle array grows by copies behind the compile jobs: room for
    // every size it passes through.
    d->pipeline_arena = ARENA_CREATE(handle_array_bytes(max_pipelines, sizeof(GpuPipelineRecord)) * 4 +
                                         sizeof(GpuCompileJob) * VK_COMPILE_SLOTS + JX_KIB(64),
                                     JX_KIB(4));
    arena_set_name(d->pipeline_arena, "gpu: pipelines");
    Allocator a = allocator_arena(d->pipeline_arena);
    handle_array_init(&d->pipelines, sizeof(GpuPipelineRecord), 8, max_pipelines, &a);
    d->compile_jobs = alloc_array<GpuCompileJob>(a, VK_COMPILE_SLOTS);
    for (u32 i = 0; i < GPU_SAMPLER_TYPE_COUNT; i++) d->samplers[i] = vk__sampler(i);
}

// ---- tables ----

static VkShaderStageFlags vk__stages(u32 stage) {
    switch (stage) {
    case GPU_STAGE_VERTEX: return VK_SHADER_STAGE_VERTEX_BIT;
    case GPU_STAGE_FRAGMENT: return VK_SHADER_STAGE_FRAGMENT_BIT;
    default: return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    }
}

// The table is indexed by the desc's own numbering, so its order must follow that enum. Entry 0 is
// GREATER, which makes a zeroed desc compare with GREATER; values past the table get the same.
static VkCompareOp vk__compare(u32 f) {
    static const VkCompareOp table[] = {VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_EQUAL,
                                        VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS, VK_COMPARE_OP_NOT_EQUAL,
                                        VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
    return f < JX_COUNT(table) ? table[f] : VK_COMPARE_OP_GREATER;
}

// Indexed by the desc's factor numbers: 0 is ZERO, 1 is ONE, 4 is SRC_ALPHA. Numbers past the ten
// entries become ONE.
static VkBlendFactor vk__blend_factor(u32 f) {
    static const VkBlendFactor table[] = {
        VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,       VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};
    return f < JX_COUNT(table) ? table[f] : VK_BLEND_FACTOR_ONE;
}

static VkBlendOp vk__blend_op(u32 op) {
    return op == GPU_BLEND_OP_SUBTRACT ? VK_BLEND_OP_SUBTRACT
           : op == GPU_BLEND_OP_REVERSE_SUBTRACT ? VK_BLEND_OP_REVERSE_SUBTRACT
                                                 : VK_BLEND_OP_ADD;
}

// Three floats are the fallback, so an unlisted format is read as 12 bytes per vertex.
static VkFormat vk__vertex_format(u32 f) {
    switch (f) {
    case GPU_VERTEX_FORMAT_FLOAT2: return VK_FORMAT_R32G32_SFLOAT;
    case GPU_VERTEX_FORMAT_FLOAT4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case GPU_VERTEX_FORMAT_UINT: return VK_FORMAT_R32_UINT;
    case GPU_VERTEX_FORMAT_UBYTE4: return VK_FORMAT_R8G8B8A8_UINT;
    default: return VK_FORMAT_R32G32B32_SFLOAT;
    }
}

// Unlisted values give plain 32-bit float depth with no stencil. Pipelines and the images they
// render to must agree on this mapping, because dynamic rendering matches attachment formats.
VkFormat gpu_vk_depth_format(u32 depth_format) {
    switch (depth_format) {
    case GPU_DEPTH_FORMAT_D16_UNORM: return VK_FORMAT_D16_UNORM;
    case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT: return VK_FORMAT_D24_UNORM_S8_UINT;
    case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    default: return VK_FORMAT_D32_SFLOAT;
    }
}

static VkPrimitiveTopology vk__topology(u32 p) {
    return p == GPU_PRIMITIVE_LINES ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
           : p == GPU_PRIMITIVE_POINTS ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                       : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// ---- colour-write adjustment ----

static b32 vk__blend_keeps_target(const GpuBlendState *b) {
    return b->enabled && b->src_factor == GPU_BLEND_ZERO && b->dst_factor == GPU_BLEND_ONE && b->op == GPU_BLEND_OP_ADD &&
           b->src_factor_alpha == GPU_BLEND_ZERO && b->dst_factor_alpha == GPU_BLEND_ONE && b->op_alpha == GPU_BLEND_OP_ADD;
}

// Turns off writes to attachments that the fragment shader has no output for, or whose blend keeps
// the target anyway. It edits the caller's desc, and must run before the blend comparison and the
// key, which both read the masks.
void gpu_pipeline_desc_adjust_write_masks(GpuPipelineDesc *desc) {
    if (desc->color_write_disabled) return;
    // No stated attachments count as one, the swapchain's, matching vk__color_attachment_count
    // when colour writes are on.
    u32 n = desc->color_attachment_count < 1 ? 1 : min_u32(desc->color_attachment_count, 8);
    u32 low = (1u << n) - 1;
    // Bits of attachments the shader leaves unwritten. With n = 3 and an output mask of 0b101, low
    // is 0b111 and the result 0b010, so attachment 1 loses its writes. An output mask of 0 is
    // taken as no information, and nothing is masked for it.
    u32 mask = desc->fs_output_mask ? (~desc->fs_output_mask & low) : 0;
    for (u32 i = 0; i < n; i++) {
        const GpuBlendState *b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        if (vk__blend_keeps_target(b)) mask |= 1u << i;
    }
    if (!mask) return;
    // One shared blend state cannot carry different masks, so it is first spread over the n
    // attachments together with mask 0. Only then can single entries be switched off without
    // touching the others.
    if (!desc->independent_blend) {
        for (u32 i = 0; i < n; i++) {
            desc->blend_attachments[i] = desc->blend;
            desc->color_write_mask[i] = desc->color_write_mask[0];
        }
        desc->independent_blend = 1;
    }
    // 0x10 is the explicit "write nothing" mark. A plain 0 would not do, since vk__write_mask
    // reads 0 as all four channels.
    for (u32 i = 0; i < n; i++)
        if (mask & (1u << i)) desc->color_write_mask[i] = 0x10;
}

// ---- keys ----

u64 gpu_vk_pipeline_key(const GpuPipelineDesc *desc, u64 seed) {
    u64 h = seed;
    if (desc->vs_code) h = reflect_name_hash_more(h, desc->vs_code, desc->vs_code_len);
    if (desc->fs_code) h = reflect_name_hash_more(h, desc->fs_code, desc->fs_code_len);
    // The end is exclusive: compile_async itself stays out, so a build at once and a queued one
    // share a key.
    u64 from = offsetof(GpuPipelineDesc, uniform_block_count), to = offsetof(GpuPipelineDesc, compile_async);
    return reflect_name_hash_more(h, (const u8 *)desc + from, to - from);
}

// ---- creating a pipeline object ----

static VkShaderModule vk__module(const void *code, u32 len) {
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = len;
    ci.pCode = (const u32 *)code;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(g_gpu->device, &ci, nullptr, &m);
    return m;
}

// A zeroed desc means "write everything", so 0 becomes 0xF and "write nothing" needs bit 0x10. For
// example 0x3 keeps red and green, 0x10 gives 0, and 0x13 gives 0 as well because the bit wins.
static u8 vk__write_mask(u8 m) {
    if (m & 0x10) return 0;
    if (m == 0) return 0xF;
    return m & 0xF;
}

static void vk__blend_attachment(VkPipelineColorBlendAttachmentState *out, const GpuBlendState *b, u8 mask, b32 disabled) {
    *out = {};
    out->blendEnable = b->enabled ? VK_TRUE : VK_FALSE;
    out->srcColorBlendFactor = vk__blend_factor(b->src_factor);
    out->dstColorBlendFactor = vk__blend_factor(b->dst_factor);
    out->colorBlendOp = vk__blend_op(b->op);
    out->srcAlphaBlendFactor = vk__blend_factor(b->src_factor_alpha);
    out->dstAlphaBlendFactor = vk__blend_factor(b->dst_factor_alpha);
    out->alphaBlendOp = vk__blend_op(b->op_alpha);
    out->colorWriteMask = disabled ? 0 : vk__write_mask(mask);
}

// A desc with no attachments listed still renders to one, the swapchain image, unless colour
// writes are disabled: then it is a depth-only pipeline with none. Counts above 8 are cut to 8,
// the size of the arrays that the callers fill.
static u32 vk__color_attachment_count(const GpuPipelineDesc *desc) {
    return desc->color_attachment_count ? min_u32(desc->color_attachment_count, 8) : desc->color_write_disabled ? 0 : 1;
}

// The blend state of every colour attachment; returns their count.
static u32 vk__blend_states(const GpuPipelineDesc *desc, VkPipelineColorBlendAttachmentState *blends) {
    u32 n = vk__color_attachment_count(desc);
    for (u32 i = 0; i < n; i++) {
        const GpuBlendState *b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        u8 mask = desc->independent_blend ? desc->color_write_mask[i] : desc->color_write_mask[0];
        vk__blend_attachment(&blends[i], b, mask, desc->color_write_disabled);
    }
    return n;
}

// Compares the translated Vulkan states rather than the desc's, so masks 0 and 0xF count as equal.
// The byte comparison works because the struct consists of 32-bit fields without padding. Zero or
// one attachment cannot differ.
static b32 vk__blends_differ(const GpuPipelineDesc *desc) {
    VkPipelineColorBlendAttachmentState blends[8];
    u32 n = vk__blend_states(desc, blends);
    for (u32 i = 1; i < n; i++)
        if (memcmp(&blends[i], &blends[0], sizeof blends[0]) != 0) return 1;
    return 0;
}

// Builds the pipeline object through the cache; any thread.
VkResult gpu_vk_create_pso(const GpuPipelineDesc *desc, VkPipelineLayout layout, VkPipeline *out) {
    GpuDevice *d = g_gpu;
    *out = VK_NULL_HANDLE;
    VkShaderModule vs = vk__module(desc->vs_code, desc->vs_code_len);
    VkShaderModule fs = desc->fs_code ? vk__module(desc->fs_code, desc->fs_code_len) : VK_NULL_HANDLE;
    // A missing fragment shader is allowed, but one that was given and did not become a module
    // fails the build. Whichever module exists is destroyed first, so the caller owns nothing on
    // failure.
    if (!vs || (desc->fs_code && !fs)) {
        if (vs) vkDestroyShaderModule(d->device, vs, nullptr);
        if (fs) vkDestroyShaderModule(d->device, fs, nullptr);
        return VK_ERROR_INVALID_SHADER_NV;
    }
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    // Both stages must name their entry point "main".
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";

    // Vertex attributes all come from one interleaved buffer at binding 0, advanced per vertex.
    VkVertexInputBindingDescription vb = {0, desc->vertex_layout.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[8];
    u32 attr_count = min_u32(desc->vertex_layout.attr_count, 8);
    for (u32 i = 0; i < attr_count; i++) {
        const GpuVertexAttr *a = &desc->vertex_layout.attrs[i];
        attrs[i] = {a->shader_location, 0, vk__vertex_format(a->format), a->offset};
    }
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // Without attributes the vertex input stays empty, and no vertex buffer is needed by the
    // pipeline: the shader has to get its data elsewhere, such as from storage buffers.
    if (attr_count) {
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = attr_count;
        vi.pVertexAttributeDescriptions = attrs;
    }
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = vk__topology(desc->primitive);
    // The counts are still required although the viewport and scissor themselves are dynamic.
    // Commands must set both before a draw with this pipeline.
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    u32 samples = desc->sample_count ? desc->sample_count : 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = desc->wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    rs.cullMode = desc->cull_mode == GPU_CULL_NONE ? VK_CULL_MODE_NONE
                  : desc->cull_mode == GPU_CULL_FRONT ? VK_CULL_MODE_FRONT_BIT
                                                      : VK_CULL_MODE_BACK_BIT;
    // The negative-height viewport flips y, which flips the winding the
    // rasteriser sees: clockwise on screen is counter-clockwise here.
    rs.frontFace = desc->face_winding == GPU_FACE_CCW ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.depthBiasEnable = desc->depth_bias != 0 || desc->slope_scaled_depth_bias != 0;
    // Going through i32 first gives a bias held as an unsigned bit pattern its sign back:
    // 0xFFFFFFFE becomes -2.0 and not about 4.29 billion.
    rs.depthBiasConstantFactor = (f32)(i32)desc->depth_bias;
    rs.depthBiasSlopeFactor = desc->slope_scaled_depth_bias;
    rs.depthClampEnable = VK_FALSE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Vulkan's sample flags have the value of the count they stand for, so 4 samples is the bit
    // with value 4. The count must be a power of two for the cast to name a single flag.
    ms.rasterizationSamples = (VkSampleCountFlagBits)samples;
    u32 n = vk__color_attachment_count(desc);
    // Coverage is taken from the alpha of the first colour output, so it needs a colour
    // attachment, and with a single sample there is no coverage to spread.
    ms.alphaToCoverageEnable = desc->alpha_to_coverage && samples >= 2 && n > 0;
    VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    ds.depthTestEnable = desc->depth_test ? VK_TRUE : VK_FALSE;
    // In Vulkan a depth write happens only while the depth test is on. A pipeline that should
    // write depth unconditionally needs the test enabled with an ALWAYS comparison.
    ds.depthWriteEnable = desc->depth_write ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = vk__compare(desc->depth_compare);
    VkPipelineColorBlendAttachmentState blends[8];
    vk__blend_states(desc, blends);
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = n;
    cb.pAttachments = blends;
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    VkFormat formats[8];
    for (u32 i = 0; i < n; i++) {
        // Listed formats pass through the DXGI numbering on their way to Vulkan's. Without a list
        // the one attachment takes the swapchain's format, or BGRA8 sRGB while no swapchain format
        // is known.
        formats[i] = desc->color_attachment_count ? gpu_vk_format(gpu_vk_dxgi_format(desc->color_formats[i]))
                     : d->swap_format ? d->swap_format
                                      : VK_FORMAT_B8G8R8A8_SRGB;
    }
    VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = n;
    rendering.pColorAttachmentFormats = formats;
    // Every pass binds a depth buffer, and this device cannot leave an
    // attachment unused: the depth format is the desc's even with the test off.
    rendering.depthAttachmentFormat = gpu_vk_depth_format(desc->depth_format);
    VkFormat df = rendering.depthAttachmentFormat;
    // A combined depth-stencil format has to be named for both aspects; the depth-only ones leave
    // the stencil format undefined.
    if (df == VK_FORMAT_D24_UNORM_S8_UINT || df == VK_FORMAT_D32_SFLOAT_S8_UINT) rendering.stencilAttachmentFormat = df;
    VkPipelineCreationFeedback feedback = {};
    VkPipelineCreationFeedbackCreateInfo fci = {VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
    fci.pPipelineCreationFeedback = &feedback;
    // The chain runs from the create info to the feedback and on to the rendering formats.
    // Dropping a link would lose the attachment formats, which have no render pass to come from
    // here.
    fci.pNext = &rendering;

    VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &fci;
    // The second stage entry is filled in any case, with a null module when there is no fragment
    // shader; the count of 1 keeps the driver from reading it.
    ci.stageCount = fs ? 2 : 1;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = layout;
    GpuPipelineCache *c = &d->pipeline_cache;
    // A null path means caching is off for this device, so the cache object is left out even
    // though it exists. With it, workers and the calling thread may build at the same time: Vulkan
    // synchronises a pipeline cache internally when it is created without the
    // external-synchronisation flag.
    VkResult r = vkCreateGraphicsPipelines(d->device, c->path ? c->cache : VK_NULL_HANDLE, 1, &ci, nullptr, out);
    // Modules are needed only during creation, so they go whether it succeeded or not.
    vkDestroyShaderModule(d->device, vs, nullptr);
    if (fs) vkDestroyShaderModule(d->device, fs, nullptr);
    if (r == VK_SUCCESS && c->path) {
        // A hit added nothing to the cache. A miss did, and new_blobs records that there is
        // something fresh to write; the merge weighs it against the count of the last save.
        if (feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT)
            __atomic_add_fetch(&g_cache_hits, 1, __ATOMIC_RELEASE);
        else {
            os_mutex_lock(c->lock);
            c->new_blobs++;
            os_mutex_unlock(c->lock);
        }
    }
    return r;
}

// ---- the compile queue ----

static void shader_compile_worker(void *user) {
    ShaderCompileQueue *q = (ShaderCompileQueue *)user;
    os_thread_set_priority(0);
    for (;;) {
        os_semaphore_wait(q->semaphore);
        os_mutex_lock(q->mutex);
        // Only the stop's posts, which come after every job's, find the ring empty.
        if (q->read_index == q->write_index) {
            os_mutex_unlock(q->mutex);
            return;
        }
        // The indices count up without being wrapped back; the remainder picks the entry, so with
        // 256 slots read index 258 reads entry 2.
        u32 slot = q->ring[q->read_index % VK_COMPILE_SLOTS];
        q->read_index++;
        os_mutex_unlock(q->mutex);
        u32 result = q->slots[slot].callback(slot);
        // The release half publishes everything the callback wrote into the job. A poller that
        // sees a nonzero done with an acquire load may read the job without a lock. The callback
        // must not return 0, which means "still running".
        __atomic_exchange_n(&q->slots[slot].done, result, __ATOMIC_ACQ_REL);
    }
}

// Finds a free slot by linear search and reserves it for the caller, who must either submit it or
// free it. 0xFFFFFFFF means that the queue was stopped or that no slot is free; pipeline creation
// then builds on the spot, and a cache merge is put off.
u32 shader_compile_job_alloc(ShaderCompileQueue *q) {
    if (q->stopped) return 0xFFFFFFFFu;
    for (u32 i = 0; i < VK_COMPILE_SLOTS; i++) {
        ShaderCompileSlot *s = &q->slots[i];
        if (s->in_use) continue;
        s->callback = nullptr;
        s->argument = nullptr;
        // Clears the previous job's result, so that a poll between reservation and completion does
        // not take the new job for a finished one.
        __atomic_store_n(&s->done, 0u, __ATOMIC_RELEASE);
        s->in_use = 1;
        q->count++;
        return i;
    }
    return 0xFFFFFFFFu;
}

// The job's contents must be read or taken over before this, since the next allocation may hand
// out the same index and overwrite them.
static void vk__free_slot(ShaderCompileQueue *q, u32 slot) {
    q->slots[slot].in_use = 0;
    q->count--;
}

// Starts the mutex, semaphore and threads on the first job, so a program that never queues one has
// no workers. The slot must come from shader_compile_job_alloc and its job must be complete,
// because a worker can pick it up as soon as the ring holds it.
void shader_compile_submit(ShaderCompileQueue *q, u32 slot, u32 (*callback)(u32), void *argument) {
    if (!q->started) {
        q->mutex = os_mutex_create();
        q->semaphore = os_semaphore_create(0);
        for (u32 i = 0; i < 2; i++) {
            q->threads[i] = os_thread_start(shader_compile_worker, q);
            if (q->threads[i]) os_thread_set_name(q->threads[i], "gpu-compile");
        }
        q->started = 1;
    }
    // Written before the ring entry: the mutex that guards the ring then also makes these fields
    // visible to the worker that takes the slot.
    q->slots[slot].callback = callback;
    q->slots[slot].argument = argument;
    os_mutex_lock(q->mutex);
    // The ring cannot overrun its unread entries. It has as many places as there are slots, and a
    // slot is submitted once per reservation.
    q->ring[q->write_index % VK_COMPILE_SLOTS] = slot;
    q->write_index++;
    os_mutex_unlock(q->mutex);
    // Posted after the entry is in the ring, as a worker that wakes to an empty ring takes it for
    // the stop signal and ends.
    os_semaphore_post(q->semaphore);
}

// The threads are joined, never left to run: a build still inside the
// driver's compiler while the process destroys its static objects (the
// compiler's among them) crashes or hangs the exit.
void shader_compile_stop(ShaderCompileQueue *q) {
    if (q->stopped) return;
    // Set first so that no new job can be reserved. Later pipelines are then built on the calling
    // thread.
    q->stopped = 1;
    if (!q->started) return;
    // One post for each worker, after those of the jobs. Queued jobs are therefore still run to
    // the end, and their results wait in the slots for a poll.
    for (u32 i = 0; i < 2; i++) os_semaphore_post(q->semaphore);
    for (u32 i = 0; i < 2; i++) {
        os_thread_join(q->threads[i]);
        q->threads[i] = nullptr;
    }
    os_semaphore_destroy(q->semaphore);
    os_mutex_destroy(q->mutex);
    q->semaphore = nullptr;
    q->mutex = nullptr;
}

// Runs on a worker and handles both kinds of job. It returns 1 for success and 2 for a failed
// build, leaving 0 free to mean unfinished; the pipeline record is not touched from here.
static u32 gpu_vk_compile_job_run(u32 slot) {
    GpuCompileJob *job = &g_gpu->compile_jobs[slot];
    if (job->cache_save) {
        // A replacement by rename: an exit save or a reader never meets half a file.
        os_replace_file(g_gpu->pipeline_cache.path, job->data, job->size, 0);
        // The job owns the file bytes built by the merge, and they are released here whatever
        // became of the write.
        os_mem_free(job->data, job->size);
        job->data = nullptr;
        return 1;
    }
    VkResult r = gpu_vk_create_pso(&job->desc, job->layout, &job->result);
    job->result_code = gpu_vk_hresult(r);
    return r == VK_SUCCESS ? 1 : 2;
}

// Takes a finished build into the pipeline; frees the job's slot.
static void gpu_pipeline_compile_poll(GpuPipelineRecord *p) {
    GpuDevice *d = g_gpu;
    if (p->compile_job == 0) return;
    u32 slot = p->compile_job - 1;
    u32 done = __atomic_load_n(&d->compile_queue.slots[slot].done, __ATOMIC_ACQUIRE);
    if (done == 0) return;
    GpuCompileJob *job = &d->compile_jobs[slot];
    if (done == 1) {
        p->pso = job->result;
    } else {
        p->failed = 1;
        LOG_ERROR("gpu", "gpu_make_%pipeline: '%' failed to compile (HRESULT 0x%)", "", job->name ? job->name : "unnamed",
                  fmt_hex(job->result_code));
    }
    // Last use of the job is above this line; from here the slot may be reserved again.
    vk__free_slot(&d->compile_queue, slot);
    p->compile_job = 0;
}

// Collects finished jobs without waiting for the others. Besides filling in pipelines it ends
// cache saves by clearing merge_running, so something has to call it for a background save to
// count as over.
void gpu_vk_poll_compile_jobs() {
    GpuDevice *d = g_gpu;
    ShaderCompileQueue *q = &d->compile_queue;
    // Stops early once no slot is in use. The count falls as slots are freed in the loop.
    for (u32 i = 0; i < VK_COMPILE_SLOTS && q->count > 0; i++) {
        ShaderCompileSlot *s = &q->slots[i];
        if (!s->in_use || __atomic_load_n(&s->done, __ATOMIC_ACQUIRE) == 0) continue;
        GpuCompileJob *job = &d->compile_jobs[i];
        if (job->cache_save) {
            d->pipeline_cache.merge_running = 0;
            vk__free_slot(q, i);
            continue;
        }
        // Rebuilds the handle from its halves: generation 3 and index 5 give 0x0000000300000005. A
        // pipeline destroyed meanwhile no longer matches its generation, and the lookup returns
        // null.
        GpuPipeline h = {((u64)job->pipeline_generation << 32) | job->pipeline_index};
        GpuPipelineRecord *p = gpu_vk_pipeline(h);
        // The record must also still be waiting for this very slot before it takes the result.
        if (p && p->compile_job == i + 1) {
            gpu_pipeline_compile_poll(p);
        } else {
            // The pipeline went while it compiled: its objects go with the job.
            if (job->result) vkDestroyPipeline(d->device, job->result, nullptr);
            vkDestroyPipelineLayout(d->device, job->layout, nullptr);
            vkDestroyDescriptorSetLayout(d->device, job->set_layout, nullptr);
            vk__free_slot(q, i);
        }
    }
}

// ---- making pipelines ----

static void vk__add_binding(VkDescriptorSetLayoutBinding *b, u32 *n, u32 binding, VkDescriptorType type, u32 count,
                            VkShaderStageFlags stages, const VkSampler *immutable) {
    for (u32 i = 0; i < *n; i++)
        if (b[i].binding == binding) return; // the first declaration of a binding wins
    b[*n] = {binding, type, count, stages, immutable};
    (*n)++;
}

// The union of the stages of all texture bindings, applied to each of them when the desc has no
// SRV heap. One texture for the vertex stage and another for the fragment stage make both visible
// to both. With no textures the result is the fragment stage.
static VkShaderStageFlags vk__texture_stages(const GpuPipelineDesc *desc) {
    b32 vertex = 0, fragment = 0;
    for (u32 i = 0; i < desc->texture_binding_count; i++) {
        u32 s = desc->texture_bindings[i].stage;
        if (s == GPU_STAGE_VERTEX || s == GPU_STAGE_VERTEX_FRAGMENT) vertex = 1;
        if (s == GPU_STAGE_FRAGMENT || s == GPU_STAGE_VERTEX_FRAGMENT) fragment = 1;
    }
    if (!vertex) return VK_SHADER_STAGE_FRAGMENT_BIT;
    return fragment ? VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
}

static b32 vk__bindless(u32 mode) {
    return mode == GPU_TEX_BIND_BINDLESS || mode == GPU_TEX_BIND_BINDLESS_ARRAY || mode == GPU_TEX_BIND_BINDLESS_3D;
}

// The set layout and pipeline layout of a desc; the hash of what they hold
// seeds the pipeline key. False after logging.
static b32 vk__make_layout(const GpuPipelineDesc *desc, GpuPipelineRecord *rec, u64 *hash) {
    GpuDevice *d = g_gpu;
    VkDescriptorSetLayoutBinding b[128];
    u32 n = 0;
    for (u32 i = 0; i < min_u32(desc->uniform_block_count, 32); i++) {
        const GpuUniformBlockDesc *u = &desc->uniform_blocks[i];
        // Each kind has a range of 32 numbers, and a higher binding would land in the next kind's
        // range: uniform block 33 would collide with buffer 1. Such entries are skipped.
        if (u->binding >= 32) continue;
        vk__add_binding(b, &n, VK_BIND_UNIFORM + u->binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vk__stages(u->stage), nullptr);
        rec->uniform_stage[u->binding] = vk__stages(u->stage);
        rec->uniform_name_hash[u->binding] = u->name_hash;
    }
    for (u32 i = 0; i < min_u32(desc->srv_buffer_count, 32); i++) {
        const GpuStructuredBufferDesc *s = &desc->srv_buffers[i];
        if (s->binding >= 32) continue;
        vk__add_binding(b, &n, VK_BIND_BUFFER + s->binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vk__stages(s->stage), nullptr);
        // Three states in one field: 0 for a slot the pipeline does not use, 1 for read-only and 2
        // for writable.
        rec->buffer_readonly[s->binding] = s->readonly ? 1 : 2;
        rec->buffer_slots[rec->buffer_count++] = s->binding;
    }
    VkShaderStageFlags tex_stages = vk__texture_stages(desc);
    for (u32 i = 0; i < min_u32(desc->texture_binding_count, 32); i++) {
        const GpuTextureBindingDesc *t = &desc->texture_bindings[i];
        rec->texture_slots[rec->texture_count] = t->texture_binding;
        rec->texture_modes[rec->texture_count++] = t->bind_mode;
        // Checked before any Vulkan object is made, so returning here leaves nothing to release.
        if (desc->has_srv_heap && vk__bindless(t->bind_mode)) {
            LOG_ERROR("gpu", "gpu_make_pipeline: '%': bindless texture tables need descriptor indexing, which this device lacks",
                      desc->name ? desc->name : "unnamed");
            return 0;
        }
        // With an SRV heap, modes other than a single texture are noted in the record but get no
        // binding in the set layout.
        if (desc->has_srv_heap && t->bind_mode != GPU_TEX_BIND_SINGLE) continue;
        // Without a heap a texture binding may be an array; a size of 0 means one texture.
        u32 count = desc->has_srv_heap ? 1 : (t->array_size ? t->array_size : 1);
        VkShaderStageFlags stages = desc->has_srv_heap ? vk__stages(t->stage) : tex_stages;
        vk__add_binding(b, &n, VK_BIND_TEXTURE + t->texture_binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, count, stages, nullptr);
    }
    for (u32 i = 0; i < min_u32(desc->sampler_binding_count, 16); i++) {
        const GpuSamplerBindingDesc *s = &desc->sampler_bindings[i];
        u32 type = s->sampler_type < GPU_SAMPLER_TYPE_COUNT ? s->sampler_type : GPU_SAMPLER_LINEAR;
        // Pushed with every bindings apply: not every driver honours
        // immutable samplers in a push-descriptor layout.
        u32 before = n;
        vk__add_binding(b, &n, VK_BIND_SAMPLER + s->binding, VK_DESCRIPTOR_TYPE_SAMPLER, 1, vk__stages(s->stage), nullptr);
        // The record lists a sampler only if its binding was really added, so a duplicate cannot
        // replace the type chosen by the first declaration.
        if (n > before) {
            rec->sampler_slots[rec->sampler_count] = s->binding;
            rec->sampler_types[rec->sampler_count++] = type;
        }
    }
    VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Descriptors for this set are pushed into the command buffer instead of being allocated from
    // a pool, so there are no sets to track or free.
    si.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    si.bindingCount = n;
    si.pBindings = b;
    VkResult r = vkCreateDescriptorSetLayout(d->device, &si, nullptr, &rec->set_layout);
    if (r != VK_SUCCESS) {
        LOG_ERROR("gpu", "gpu_make_pipeline: CreateRootSignature failed (HRESULT: 0x%)", fmt_hex(gpu_vk_hresult(r)));
        return 0;
    }
    // Vulkan wants the range size to be a multiple of 4, so it is rounded up: 13 bytes become 16,
    // and 16 stay 16.
    VkPushConstantRange pc = {vk__stages(desc->push_constants_stage), 0, (desc->push_constants_size + 3) / 4 * 4};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 1;
    li.pSetLayouts = &rec->set_layout;
    // An empty range is not valid, so a desc without push constants passes none.
    li.pushConstantRangeCount = desc->push_constants_size ? 1 : 0;
    li.pPushConstantRanges = &pc;
    r = vkCreatePipelineLayout(d->device, &li, nullptr, &rec->layout);
    if (r != VK_SUCCESS) {
        vkDestroyDescriptorSetLayout(d->device, rec->set_layout, nullptr);
        LOG_ERROR("gpu", "gpu_make_pipeline: CreateRootSignature failed (HRESULT: 0x%)", fmt_hex(gpu_vk_hresult(r)));
        return 0;
    }
    // Hashes chosen fields as plain words and not the binding structs, whose sampler pointer and
    // padding say nothing about the layout. Order counts: the same bindings declared in another
    // order give another hash.
    u64 h = REFLECT_NAME_HASH_BASIS;
    for (u32 i = 0; i < n; i++) {
        u32 words[4] = {b[i].binding, (u32)b[i].descriptorType, b[i].descriptorCount, b[i].stageFlags};
        h = reflect_name_hash_more(h, words, sizeof words);
    }
    *hash = reflect_name_hash_more(h, &pc, sizeof pc);
    return 1;
}

// Counts beyond their arrays are our own callers' mistakes.
static void vk__assert_counts(const GpuPipelineDesc *desc) {
    JX_ASSERT(desc->uniform_block_count <= JX_COUNT(desc->uniform_blocks));
    JX_ASSERT(desc->srv_buffer_count <= JX_COUNT(desc->srv_buffers));
    JX_ASSERT(desc->texture_binding_count <= JX_COUNT(desc->texture_bindings));
    JX_ASSERT(desc->sampler_binding_count <= JX_COUNT(desc->sampler_bindings));
    JX_ASSERT(desc->vertex_layout.attr_count <= JX_COUNT(desc->vertex_layout.attrs));
    JX_ASSERT(desc->color_attachment_count <= JX_COUNT(desc->color_formats));
}

// Checks the desc, makes the layouts, then either queues the build or does it here. An invalid
// handle means failure at once; with compile_async a valid handle can still turn out failed, which
// gpu_pipeline_status tells.
static GpuPipeline gpu_vk_make_pipeline(GpuPipelineDesc *desc) {
    GpuDevice *d = g_gpu;
    vk__assert_counts(desc);
    if (!d || d->lost) return {};
    // Runs ahead of the blend check on purpose of order: masks it changes can make attachments
    // differ. Two attachments with one shared state and a shader that writes only the first end up
    // with different masks, and a device without independent blend refuses them below.
    gpu_pipeline_desc_adjust_write_masks(desc);
    if (!desc->vs_code || desc->vs_code_len == 0 || (desc->fs_code && desc->fs_code_len == 0)) {
        // SPIR-V carries no length of its own.
        LOG_ERROR("gpu", "gpu_make_pipeline: '%': shader code or its length missing", desc->name ? desc->name : "unnamed");
        return {};
    }
    if (!d->independent_blend && vk__blends_differ(desc)) {
        LOG_ERROR("gpu", "gpu_make_pipeline: '%': colour attachments blend or mask differently, which this device cannot do",
                  desc->name ? desc->name : "unnamed");
        return {};
    }
    GpuPipelineRecord rec = {};
    rec.name = desc->name;
    rec.vertex_layout = desc->vertex_layout;
    rec.vertex_stride = desc->vertex_layout.stride;
    rec.primitive_topology = (u32)vk__topology(desc->primitive);
    rec.has_textures = desc->texture_binding_count != 0;
    rec.has_srv_heap = desc->has_srv_heap;
    rec.push_constants_size = desc->push_constants_size;
    rec.push_constants_stage = desc->push_constants_stage;
    rec.push_constants_binding = desc->push_constants_binding;
    rec.push_constants_base_instance = desc->push_constants_base_instance;
    u64 layout_hash = 0;
    if (!vk__make_layout(desc, &rec, &layout_hash)) return {};
    u64 key = gpu_vk_pipeline_key(desc, layout_hash);
    // If no slot can be had, control falls through to the build on this thread, so an asynchronous
    // request may block but is not lost.
    if (desc->compile_async) {
        u32 slot = shader_compile_job_alloc(&d->compile_queue);
        if (slot != 0xFFFFFFFFu) {
            GpuCompileJob *job = &d->compile_jobs[slot];
            *job = {};
            // Copies the desc for the worker, so the caller may reuse its own. The shader code is
            // reached through pointers in that copy and must stay readable until the build is
            // done; the same goes for the name used in the error message.
            job->desc = *desc;
            job->layout = rec.layout;
            // The record and the job both know the layouts. The record owns them while the
            // pipeline lives; if it is destroyed during the build, they are released through the
            // job.
            job->set_layout = rec.set_layout;
            job->name = desc->name;
            job->key = key;
            // Set before the insert, because the array keeps its own copy of rec and later changes
            // to the local one would not reach it.
            rec.compile_job = slot + 1;
            GpuPipeline h = {handle_array_insert(&d->pipelines, &rec)};
            // The job remembers index and generation and no pointer: the record can move when the
            // array grows, and the pipeline can be destroyed before the build ends.
            job->pipeline_index = handle_slot(h.id);
            job->pipeline_generation = handle_generation(h.id);
            shader_compile_submit(&d->compile_queue, slot, gpu_vk_compile_job_run, job);
            return h;
        }
    }
    VkResult r = gpu_vk_create_pso(desc, rec.layout, &rec.pso);
    if (r != VK_SUCCESS) {
        LOG_ERROR("gpu", "gpu_make_pipeline: CreateGraphicsPipelineState failed (HRESULT: %)", gpu_vk_hresult(r));
        // The record was not inserted yet, so the layouts have no other owner and are destroyed at
        // once. Nothing has been recorded with them, so there is no need to defer it.
        vkDestroyPipelineLayout(d->device, rec.layout, nullptr);
        vkDestroyDescriptorSetLayout(d->device, rec.set_layout, nullptr);
        return {};
    }
    return {handle_array_insert(&d->pipelines, &rec)};
}

// The statistics are told about each attempt, including those that return an invalid handle.
GpuPipeline gpu_make_pipeline(GpuPipelineDesc *desc) {
    GpuPipeline p = gpu_vk_make_pipeline(desc);
    gpu_frame_stats_pipeline_made(p, (u8)desc->primitive);
    return p;
}

// Returns 0 while the build runs, 1 when the pipeline can be bound, and 2 when it failed or the
// handle is invalid. It polls the pipeline's own job first, so waiting on the status works without
// gpu_vk_poll_compile_jobs.
u8 gpu_pipeline_status(GpuPipeline pipeline) {
    GpuPipelineRecord *p = gpu_vk_pipeline(pipeline);
    if (!p) return 2;
    gpu_pipeline_compile_poll(p);
    if (p->pso) return 1;
    return p->failed ? 2 : 0;
}

// An empty handle is ignored quietly and a stale one gets a warning. The handle is invalid on
// return, even though the Vulkan objects live on for a while.
void gpu_destroy_pipeline(GpuPipeline pipeline) {
    GpuDevice *d = g_gpu;
    GpuPipelineRecord *p = gpu_vk_pipeline(pipeline);
    if (!p) {
        if (d && pipeline.id) LOG_WARN("gpu", "gpu_destroy_pipeline: invalid pipeline handle");
        return;
    }
    // Command buffers in flight may still use a finished pipeline, so its objects go to the
    // deferred list. During a build the worker still needs the layout; nothing is released then,
    // and the poll destroys the objects when it finds the pipeline gone.
    if (p->compile_job == 0) {
        VkDeferredEntry e = {};
        e.kind = VK_DEFER_PIPELINE;
        e.pipeline = p->pso;
        e.layout = p->layout;
        e.set_layout = p->set_layout;
        gpu_vk_defer_release(&e);
    }
    if (d->bound_pipeline == pipeline) d->bound_pipeline = {};
    gpu_frame_stats_pipeline_destroyed(pipeline);
    // Comes last because p points into this array, and its fields are read above.
    handle_array_remove(&d->pipelines, pipeline.id);
}

// ---- the pipeline cache ----

struct VkCacheFileHead {
    BlobAssetHeader header;
    u32 cache_version;
    u32 backend;
    u32 vendor_id;
    u32 device_id;
    u64 driver_version;
    u64 uuid_lo;
    u64 uuid_hi;
    BlobPtr data;
};
// The 96 and 112 in vk__cache_accept depend on this size: the BlobPtr is the last 16 bytes and so
// starts at 96.
static_assert(sizeof(VkCacheFileHead) == 112, "the cache file's head is 112 bytes");

// Files with another number are refused, so raising it makes programs start from an empty cache
// after the layout changes.
static const u32 VK_CACHE_VERSION = 2;
static const u32 VK_CACHE_BACKEND = 1;

// The data block's records when the file passes every check; 0 otherwise.
static u64 vk__cache_accept(const GpuPipelineCache *c, const u8 *bytes, u64 size, const u8 **block, u64 *block_size) {
    if (size < sizeof(VkCacheFileHead)) return 0;
    VkCacheFileHead h;
    memcpy(&h, bytes, sizeof h);
    if (h.header.magic != BLOB_ASSET_MAGIC || h.header.version != BLOB_ASSET_VERSION) return 0;
    // The recorded size has to match the real one exactly, which catches a file that was cut short
    // or grew.
    if ((u32)h.header.asset_type_hash != reflect_typehash("GpuPipelineCacheBlob") || h.header.asset_size != size) return 0;
    if (h.cache_version != VK_CACHE_VERSION || h.backend != VK_CACHE_BACKEND || h.vendor_id != c->vendor_id ||
        h.device_id != c->device_id || h.driver_version != c->driver_version || h.uuid_lo != c->uuid_lo ||
        h.uuid_hi != c->uuid_hi)
        return 0;
    if (h.data.type_size != 1 || h.data.typehash != reflect_typehash("u8")) return 0;
    // The offset counts from the BlobPtr itself at byte 96. The writer stores 16, which gives 112,
    // the first byte after the head. Anything lower would point back into the head.
    i64 start = 96 + (i64)h.data.offset;
    if (start < 112 || (u64)start + h.data.size > size || h.data.size < 8) return 0;
    const u8 *data = bytes + start;
    u64 s = h.data.size, n;
    memcpy(&n, data, 8);
    // Dividing the space avoids the overflow that 16 * n could have with a huge count. A block of
    // 64 bytes has room for (64 - 8) / 16 = 3 records.
    if (n > (s - 8) / 16) return 0;
    u64 previous = 0;
    for (u64 i = 0; i < n; i++) {
        u64 key;
        u32 offset, len;
        memcpy(&key, data + 8 + 16 * i, 8);
        memcpy(&offset, data + 16 + 16 * i, 4);
        memcpy(&len, data + 20 + 16 * i, 4);
        // Offsets count from the start of the block and must lie behind the record table, for one
        // record at 24 or later. Keys must rise strictly, so duplicates are refused too.
        if (offset < 8 + 16 * n || (u64)offset + len > s || (i > 0 && key <= previous)) return 0;
        previous = key;
    }
    *block = data;
    *block_size = s;
    return n;
}

// Vulkan lets the driver judge the data itself. If creation fails with initial data, it is tried
// again empty, so a blob the driver will not take costs the saved pipelines and not the cache.
static void vk__make_cache(GpuPipelineCache *c, const void *data, u64 size) {
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = size;
    ci.pInitialData = data;
    VkResult r = vkCreatePipelineCache(g_gpu->device, &ci, nullptr, &c->cache);
    if (r != VK_SUCCESS && size) {
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        r = vkCreatePipelineCache(g_gpu->device, &ci, nullptr, &c->cache);
    }
    if (r != VK_SUCCESS) gpu_vk_log_failure("CreatePipelineCache failed", r);
}

// Needs the physical device and the heap. It can run again after the cache object was destroyed:
// the lock and the path are kept from the first call.
void gpu_pipeline_cache_load() {
    GpuDevice *d = g_gpu;
    GpuPipelineCache *c = &d->pipeline_cache;
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d->physical, &p);
    // These facts are stored even if no file is read, because the next save writes them into its
    // head.
    c->vendor_id = p.vendorID;
    c->device_id = p.deviceID;
    c->driver_version = p.driverVersion;
    memcpy(&c->uuid_lo, p.pipelineCacheUUID, 8);
    memcpy(&c->uuid_hi, p.pipelineCacheUUID + 8, 8);
    if (!c->lock) c->lock = os_mutex_create();
    u32 entries = 0;
    const void *blob = nullptr;
    u64 blob_size = 0;
    OsFileData file = {};
    // For this vendor id the path stays null, and that alone turns the disk cache off: pipelines
    // are built without the cache object, and merges and saves return early.
    if (c->vendor_id != 0x10DE) {
        char dir[1024];
        u32 len = os_app_data_dir("pipeline_cache", dir, sizeof dir);
        // The 12 bytes are the 11 characters of "/vulkan.jxa" and the terminating zero.
        if (len && len + 12 < sizeof dir) {
            if (!c->path) {
                c->path = (char *)alloc_bytes(d->heap, len + 12, 16, 1);
                format_buf(c->path, len + 12, "%/vulkan.jxa", (const char *)dir);
            }
            FileStat st = os_file_stat(c->path);
            if (st.exists && st.size >= sizeof(VkCacheFileHead)) {
                file = os_read_file(c->path, d->heap);
                const u8 *block = nullptr;
                u64 block_size = 0;
                u64 n = file.ok ? vk__cache_accept(c, file.data, file.size, &block, &block_size) : 0;
                if (n > 0) {
                    entries = (u32)n;
                    u32 offset, size;
                    // Takes the first record only, as the writer stores the driver's whole cache
                    // under one. Bytes 16 and 20 follow the 8-byte count and the 8-byte key.
                    memcpy(&offset, block + 16, 4);
                    memcpy(&size, block + 20, 4);
                    blob = block + offset;
                    blob_size = size;
                }
            }
        }
    }
    vk__make_cache(c, blob, blob_size);
    // The file must outlive vk__make_cache, since blob points into it. Once the cache is created,
    // the driver no longer needs the bytes.
    if (file.data) d->heap.free(d->heap.context, file.data);
    c->loaded_entries = entries;
    LOG_INFO("gpu", "Vulkan: pipeline cache % (% entries)", entries ? "loaded from disk" : "empty", entries);
}

// The whole cache as file bytes from os_mem_alloc, or null.
static u8 *gpu_pipeline_cache_build(u64 *out_size) {
    GpuDevice *d = g_gpu;
    GpuPipelineCache *c = &d->pipeline_cache;
    if (!c->path || !c->cache) return nullptr;
    os_mutex_lock(c->lock);
    // The count is taken before the driver's data is read. A pipeline that a worker adds in
    // between still counts towards the next save, even if this one already contains it.
    u32 new_blobs = c->new_blobs;
    c->merged = new_blobs;
    os_mutex_unlock(c->lock);
    // The driver's data is never empty (it has a header of its own): a cache
    // that neither loaded nor made a pipeline has nothing to write.
    if (c->loaded_entries == 0 && new_blobs == 0) return nullptr;
    size_t blob_size = 0;
    if (vkGetPipelineCacheData(d->device, c->cache, &blob_size, nullptr) != VK_SUCCESS || blob_size == 0) return nullptr;
    // The 24 bytes are the record count (8) and a single record (16). A driver blob of 1000 bytes
    // gives 112 + 24 + 1000 = 1136.
    u64 total = sizeof(VkCacheFileHead) + 24 + blob_size;
    u8 *bytes = (u8 *)os_mem_alloc(total);
    if (!bytes) return nullptr;
    size_t got = blob_size;
    // A worker may have grown the cache since the size query. The driver then answers
    // VK_INCOMPLETE, which is not success, and this attempt is dropped.
    if (vkGetPipelineCacheData(d->device, c->cache, &got, bytes + sizeof(VkCacheFileHead) + 24) != VK_SUCCESS) {
        os_mem_free(bytes, total);
        return nullptr;
    }
    // Sizes are worked out again from what was really written, since the second call may return
    // less than the first announced.
    u64 block = 24 + got;
    total = sizeof(VkCacheFileHead) + block;
    VkCacheFileHead h = {};
    blob_asset_header_fill(&h.header, total, reflect_typehash("GpuPipelineCacheBlob"));
    h.cache_version = VK_CACHE_VERSION;
    h.backend = VK_CACHE_BACKEND;
    h.vendor_id = c->vendor_id;
    h.device_id = c->device_id;
    h.driver_version = c->driver_version;
    h.uuid_lo = c->uuid_lo;
    h.uuid_hi = c->uuid_hi;
    // Offset 16 leads from the BlobPtr at 96 to the block at 112, the same sum that
    // vk__cache_accept makes. The type fields describe the block as plain bytes.
    h.data = {16, (u32)block, 1, reflect_typehash("u8")};
    memcpy(bytes, &h, sizeof h);
    // One record: the driver's cache holds every pipeline under its own keys.
    u64 count = 1, key = 0;
    // The blob starts right after the count and the record, 24 bytes into the block.
    u32 record[2] = {24, (u32)got};
    u8 *data = bytes + sizeof(VkCacheFileHead);
    memcpy(data, &count, 8);
    memcpy(data + 8, &key, 8);
    memcpy(data + 16, record, 8);
    *out_size = total;
    return bytes;
}

// Writes the cache in the background once at least 16 pipelines were compiled since the last save,
// and returns at once otherwise. One save runs at a time. The driver's data is copied out here,
// and the worker is left with the file write.
void gpu_pipeline_cache_merge() {
    GpuDevice *d = g_gpu;
    GpuPipelineCache *c = &d->pipeline_cache;
    if (c->merge_running || !c->path) return;
    os_mutex_lock(c->lock);
    u32 n = c->new_blobs - c->merged;
    os_mutex_unlock(c->lock);
    if (n < 16) return;
    u32 slot = shader_compile_job_alloc(&d->compile_queue);
    if (slot == 0xFFFFFFFFu) return;
    GpuCompileJob *job = &d->compile_jobs[slot];
    *job = {};
    job->cache_save = 1;
    job->data = gpu_pipeline_cache_build(&job->size);
    // Nothing was submitted, so no poll would ever free the slot; it has to be given back here.
    if (!job->data) {
        vk__free_slot(&d->compile_queue, slot);
        return;
    }
    // Cleared by gpu_vk_poll_compile_jobs and not by the worker, so it needs no lock.
    c->merge_running = 1;
    shader_compile_submit(&d->compile_queue, slot, gpu_vk_compile_job_run, job);
}

// Saves on the calling thread regardless of how few pipelines are new. A cache that neither loaded
// nor compiled anything writes no file.
void gpu_pipeline_cache_save() {
    GpuDevice *d = g_gpu;
    if (!d) return;
    // A background save still writing the file finishes first.
    while (d->pipeline_cache.merge_running) {
        gpu_vk_poll_compile_jobs();
        if (d->pipeline_cache.merge_running) os_sleep_precise(500);
    }
    u64 size = 0;
    u8 *bytes = gpu_pipeline_cache_build(&size);
    if (!bytes) return;
    os_replace_file(d->pipeline_cache.path, bytes, size, 0);
    os_mem_free(bytes, size);
}

void gpu_debug_pipeline_cache_restart() {
    gpu_pipeline_cache_save();
    gpu_debug_pipeline_cache_restart_without_save();
}

// Drops the cache held in memory and loads the file again, as a new start of the program would.
// Pipelines compiled since the last save are then missing from the cache. A background save is
// awaited first, so that the reload reads its file.
void gpu_debug_pipeline_cache_restart_without_save() {
    GpuDevice *d = g_gpu;
    while (d->pipeline_cache.merge_running) {
        gpu_vk_poll_compile_jobs();
        if (d->pipeline_cache.merge_running) os_sleep_precise(500);
    }
    vkDestroyPipelineCache(d->device, d->pipeline_cache.cache, nullptr);
    d->pipeline_cache.cache = VK_NULL_HANDLE;
    gpu_pipeline_cache_load();
}

// The number that gpu_pipeline_cache_merge holds against its threshold of 16. The lock exists only
// after gpu_pipeline_cache_load has run.
u32 gpu_debug_pipeline_cache_new_blobs() {
    GpuPipelineCache *c = &g_gpu->pipeline_cache;
    os_mutex_lock(c->lock);
    u32 n = c->new_blobs - c->merged;
    os_mutex_unlock(c->lock);
    return n;
}

// Stays true after the file is written until a poll has collected the job.
b32 gpu_debug_pipeline_cache_saving() { return g_gpu->pipeline_cache.merge_running; }

// Counts reserved slots: waiting, running, and finished but not yet polled, cache saves included.
u32 gpu_debug_compile_jobs() { return g_gpu ? g_gpu->compile_queue.count : 0; }
