// Shared by the GPU layer's tests: the one headless device of the process
// (validation layer on), KTX files made in memory and an Xvfb server.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu.h"

// The process's headless device, made on first use with a 1 MiB upload
// ring; null when the machine has no Vulkan device.
GpuDevice *gpu_test_device();
// What the device's creation logged.
const std::string &gpu_test_device_init_log();
// Skips the calling test when there is no device.
#define GPU_TEST_REQUIRE_DEVICE()                                                   \
    do {                                                                            \
        if (!gpu_test_device()) {                                                   \
            GTEST_SKIP() << "no Vulkan device on this machine";                     \
        }                                                                           \
    } while (0)

// A test on the process's device that fails on any validation message and
// waits for the GPU before counting them. The device tests end with an
// injected loss: tests that run after it are skipped.
class GpuValidatedTest : public testing::Test {
protected:
    u32 messages_before = 0;
    void SetUp() override;
    void TearDown() override;
};

// Runs one empty frame.
void gpu_test_frame();

// A KTX 1 file of a block-compressed format whose every level is filled
// with a byte pattern of its own.
std::vector<u8> gpu_test_ktx(u32 gl_internal_format, u32 width, u32 height, u32 levels, u32 block_bytes);

// Runs this test program again with only `child_test` (a test that skips
// unless the variable is set) and the environment variable
// JX_GPU_CHILD=<scenario>, so that the child makes the first device of its
// process. Returns the child's exit code; its output goes to `out`.
int gpu_test_run_child(const char *child_test, const std::string &scenario, std::string *out,
                       const std::string &extra_env = "");
// The same in two halves, for children that run side by side: the started
// child's output (null when it could not start), then its exit code once
// its output has been read to the end.
FILE *gpu_test_start_child(const char *child_test, const std::string &scenario, const std::string &extra_env = "");
int gpu_test_finish_child(FILE *child, std::string *out);

// ---- drawing: textured quads from a storage buffer ----

struct Quad {
    f32 rect[4];
    f32 color[4];
};

struct FrameUniforms {
    f32 viewport[2];
    u32 first_instance;
    u32 pad;
};

// The built-in "textured_quad" pipeline: quads from storage buffer 0, one
// texture, a nearest sampler, one colour attachment.
GpuPipelineDesc quad_pipeline_desc(u32 samples, u32 format);
GpuPipeline quad_pipeline(u32 samples = 1, u32 format = GPU_TEXTURE_FORMAT_RGBA8);
// An RGBA8 target named "test target".
GpuRenderTarget make_target(u32 w, u32 h, u32 samples = 1);
// A ready 1 x 1 texture (runs a frame to land it).
GpuTexture solid_texture(u8 r, u8 g, u8 b);
// Draws `count` quads appended to `quads` with one instanced draw.
void draw_quads(GpuPipeline p, GpuBuffer quads, GpuTexture tex, const Quad *q, u32 count, f32 w, f32 h);
std::vector<u8> read_texture(GpuTexture t, u32 w, u32 h);
void expect_pixel(const std::vector<u8> &img, u32 w, u32 x, u32 y, u8 r, u8 g, u8 b, u8 a = 255, int tol = 2);
int count_of(const std::string &text, const char *needle);
// A CPU_WRITE storage buffer of `count` quads.
GpuBuffer quad_buffer(u32 count, const char *label);
