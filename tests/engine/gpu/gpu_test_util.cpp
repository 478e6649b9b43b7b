/*
 * Holds the helpers that GPU tests share, all built around one lazily created device that lives as
 * long as the process. The fixture reads the validation counter before a test and compares it
 * afterwards, once the GPU is idle. Drawing helpers work in sequence: build a pipeline, target and
 * quad buffer, draw inside an open pass, then read the texture back after the frame has ended.
 * Tests needing a fresh process start this executable again through a pipe and collect its output
 * and exit code.
 */
#include "engine/gpu/gpu_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_shader_variant.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

static ThreadContext g_main_ctx;
static std::string g_init_log;

const std::string &gpu_test_device_init_log() {
    // Creation fills the log, so it is forced first; a caller may ask for the log before anything
    // else has used the device.
    gpu_test_device();
    return g_init_log;
}

GpuDevice *gpu_test_device() {
    static bool tried = false;
    static GpuDevice *device = nullptr;
    // A failed attempt is remembered too: later calls return the same null without trying again.
    if (tried) return device;
    tried = true;
    if (!tctx_current()) {
        tctx_create(&g_main_ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
        tctx_set_current(&g_main_ctx);
    }
    // Set before the device is created, replacing any inherited value; children started later
    // inherit it.
    setenv("JX_GPU_VALIDATION", "1", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(1);
    LogSince log;
    device = gpu_device_init(&desc);
    g_init_log = log.text();
    return device;
}

void GpuValidatedTest::SetUp() {
    GPU_TEST_REQUIRE_DEVICE();
    if (gpu_is_device_lost()) GTEST_SKIP() << "the device was lost by an earlier test";
    messages_before = gpu_debug_validation_messages();
}

void GpuValidatedTest::TearDown() {
    // googletest runs TearDown even when SetUp skipped, so both conditions are checked again;
    // otherwise a lost device would be waited on.
    if (gpu_test_device() && !gpu_is_device_lost()) {
        gpu_debug_wait_idle();
        EXPECT_EQ(gpu_debug_validation_messages(), messages_before) << "validation messages";
    }
}

void gpu_test_frame() {
    gpu_begin_frame();
    gpu_end_frame();
}

// Lowest byte first whatever the host's order: 0x04030201 becomes 01 02 03 04.
static void put_u32(std::vector<u8> &v, u32 x) {
    for (int i = 0; i < 4; i++) v.push_back((u8)(x >> (8 * i)));
}

std::vector<u8> gpu_test_ktx(u32 gl_internal_format, u32 width, u32 height, u32 levels, u32 block_bytes) {
    static const u8 id[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
    std::vector<u8> v(id, id + 12);
    // Thirteen words after the 12-byte identifier put the first level's size at byte 64, since the
    // last word declares no key/value data.
    const u32 header[] = {0x04030201, 0, 1, 0, gl_internal_format, 0x1908, width, height, 0, 0, 1, levels, 0};
    for (u32 h : header) put_u32(v, h);
    for (u32 level = 0; level < levels; level++) {
        u32 w = width >> level ? width >> level : 1, h = height >> level ? height >> level : 1;
        // Partial 4 x 4 blocks count as whole ones: 6 x 5 at 8 bytes per block gives 2 * 2 * 8 =
        // 32 bytes, and its next level, 3 x 2, gives 8.
        u32 size = ((w + 3) / 4) * ((h + 3) / 4) * block_bytes;
        put_u32(v, size);
        for (u32 i = 0; i < size; i++) v.push_back((u8)(level * 37 + i * 13));
        while (v.size() % 4) v.push_back(0);
    }
    return v;
}

FILE *gpu_test_start_child(const char *child_test, const std::string &scenario, const std::string &extra_env) {
    char exe[4096];
    // readlink writes no terminator, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return nullptr;
    exe[n] = 0;
    // The shell parses this line: extra_env stays unquoted so that it can hold several
    // assignments, while scenario must contain no single quote.
    std::string cmd = extra_env + " JX_GPU_CHILD='" + scenario + "' '" + exe + "' --gtest_filter=" + child_test + " 2>&1";
    return popen(cmd.c_str(), "r");
}

// Reads to end of file before pclose, because closing the pipe early would break the child's
// remaining writes. A null child gives -1, and an end other than a normal exit gives 128.
int gpu_test_finish_child(FILE *child, std::string *out) {
    if (!child) return -1;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, child)) > 0) out->append(buf, got);
    int status = pclose(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int gpu_test_run_child(const char *child_test, const std::string &scenario, std::string *out,
                       const std::string &extra_env) {
    return gpu_test_finish_child(gpu_test_start_child(child_test, scenario, extra_env), out);
}

// ---- drawing ----

GpuPipelineDesc quad_pipeline_desc(u32 samples, u32 format) {
    const GpuBuiltinShader *s = gpu_builtin_shader("cooked/shaders/textured_quad_vulkan.jxa");
    EXPECT_NE(s, nullptr);
    const ShaderVariantBlobAsset *v = (const ShaderVariantBlobAsset *)s->data;
    GpuPipelineDesc d = {};
    d.name = "textured_quad";
    d.vs_code = shader_variant_code(v, GPU_STAGE_VERTEX, &d.vs_code_len);
    d.fs_code = shader_variant_code(v, GPU_STAGE_FRAGMENT, &d.fs_code_len);
    d.uniform_block_count = 1;
    // The 16 here and the 32 below equal the sizes of FrameUniforms and Quad; change them together
    // with those structs.
    d.uniform_blocks[0] = {GPU_STAGE_VERTEX, 16, 0, 0, 0};
    d.srv_buffer_count = 1;
    d.srv_buffers[0] = {GPU_STAGE_VERTEX, 0, 1, 32, 0};
    d.texture_binding_count = 1;
    d.texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
    d.sampler_binding_count = 1;
    d.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_NEAREST, 0, 0};
    d.cull_mode = GPU_CULL_NONE;
    d.color_attachment_count = 1;
    d.color_formats[0] = format;
    d.sample_count = samples;
    return d;
}

GpuPipeline quad_pipeline(u32 samples, u32 format) {
    GpuPipelineDesc d = quad_pipeline_desc(samples, format);
    return gpu_make_pipeline(&d);
}

GpuRenderTarget make_target(u32 w, u32 h, u32 samples) {
    GpuRenderTargetDesc rd = {};
    rd.name = "test target";
    rd.width = w;
    rd.height = h;
    rd.sample_count = samples;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    return gpu_make_render_target(&rd);
}

// Call it outside a frame, since it runs one itself.
GpuTexture solid_texture(u8 r, u8 g, u8 b) {
    u8 px[4] = {r, g, b, 255};
    GpuTexture t = gpu_make_texture_from_pixels(1, 1, px, 28);
    gpu_test_frame(); // lands the copy
    return t;
}

// Draws `count` quads appended to `quads` with one instanced draw.
void draw_quads(GpuPipeline p, GpuBuffer quads, GpuTexture tex, const Quad *q, u32 count, f32 w, f32 h) {
    gpu_apply_pipeline(p);
    u32 offset = gpu_append_buffer(quads, q, count * (u32)sizeof(Quad));
    // A failed ASSERT leaves only this function: the draw is skipped and the caller carries on.
    ASSERT_NE(offset, GPU_BUFFER_APPEND_FAILED);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = quads;
    b.texture_count = 1;
    b.textures[0] = tex;
    ASSERT_EQ(gpu_apply_bindings(&b), 1);
    // The byte offset becomes a quad index, so the buffer should hold nothing but quads: a batch
    // appended after one quad starts at byte 32, hence instance 1.
    FrameUniforms u = {{w, h}, offset / (u32)sizeof(Quad), 0};
    gpu_apply_uniform_data(0, &u, sizeof u);
    gpu_draw(6, count);
}

std::vector<u8> read_texture(GpuTexture t, u32 w, u32 h) {
    std::vector<u8> out(w * h * 4);
    EXPECT_TRUE(gpu_debug_read_texture(t, 0, out.data(), out.size()));
    return out;
}

void expect_pixel(const std::vector<u8> &img, u32 w, u32 x, u32 y, u8 r, u8 g, u8 b, u8 a, int tol) {
    // Rows are tightly packed at 4 bytes per pixel: with w = 64, pixel (20, 4) starts at byte (4 *
    // 64 + 20) * 4 = 1104.
    const u8 *p = &img[(y * w + x) * 4];
    EXPECT_NEAR(p[0], r, tol) << "at " << x << "," << y;
    EXPECT_NEAR(p[1], g, tol) << "at " << x << "," << y;
    EXPECT_NEAR(p[2], b, tol) << "at " << x << "," << y;
    EXPECT_NEAR(p[3], a, tol) << "at " << x << "," << y;
}

int count_of(const std::string &text, const char *needle) {
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

GpuBuffer quad_buffer(u32 count, const char *label) {
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_TYPE_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    // All appends of one frame share this capacity, so count must cover the frame's total number
    // of quads.
    bd.size = count * (u32)sizeof(Quad);
    bd.label = label;
    return gpu_make_buffer(&bd);
}

