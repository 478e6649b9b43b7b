// What only a process's first device shows: its creation settings, a cache
// no pipeline ever filled, and a creation that fails. Each case runs in a
// fresh child process with the validation layer on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_test_util.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

namespace {

enum : int {
    CHILD_OK = 0,
    CHILD_NO_DEVICE = 40,
    CHILD_FAILED = 41,
};

[[noreturn]] void child_fail(const char *what) {
    fprintf(stderr, "fresh device check failed: %s\n", what);
    _exit(CHILD_FAILED);
}

GpuDevice *child_device(const GpuInitDesc &desc) {
    setenv("JX_GPU_VALIDATION", "1", 1);
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&ctx);
    GpuDevice *d = gpu_device_init(&desc);
    if (!d) _exit(CHILD_NO_DEVICE);
    return d;
}

void child_max_pipelines() {
    GpuInitDesc desc = {};
    desc.max_pipelines = 300;
    child_device(desc);
    std::vector<GpuPipeline> made;
    for (u32 i = 0; i < 300; i++) {
        GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
        GpuPipeline p = gpu_make_pipeline(&d);
        if (!p.id) child_fail("a pipeline within max_pipelines was refused");
        made.push_back(p);
    }
    for (GpuPipeline p : made) gpu_destroy_pipeline(p);
    gpu_test_frame();
}

bool file_exists(const char *path) { return access(path, F_OK) == 0; }

void child_empty_cache() {
    GpuInitDesc desc = {};
    child_device(desc);
    const char *path = gpu_debug_pipeline_cache_path();
    if (!path[0]) return; // the cache is off on this adapter
    gpu_pipeline_cache_save();
    if (file_exists(path)) child_fail("a cache without pipelines was written");
    GpuPipelineDesc d = quad_pipeline_desc(1, GPU_TEXTURE_FORMAT_RGBA8);
    GpuPipeline p = gpu_make_pipeline(&d);
    if (!p.id) child_fail("pipeline");
    gpu_pipeline_cache_save();
    if (!file_exists(path)) child_fail("the cache of one pipeline was not written");
    gpu_destroy_pipeline(p);
}

u32 registry_entries_of_the_gpu() {
    u32 n = 0;
    for (i32 i = 0; i < ALLOCATOR_REGISTRY_CAPACITY; i++) {
        AllocatorRegistryEntry e;
        if (allocator_registry_get(i, &e) && e.label && strncmp(e.label, "gpu: ", 5) == 0) {
            fprintf(stderr, "left behind: %s\n", e.label);
            n++;
        }
    }
    return n;
}

// No driver to be found: the creation fails after the device record, its
// heap and its lists were made, and must take them all back.
void child_failed_creation() {
    setenv("JX_GPU_VALIDATION", "1", 1);
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&ctx);
    GpuInitDesc desc = {};
    for (int round = 0; round < 2; round++) {
        if (gpu_device_init(&desc)) child_fail("a device without a driver");
        if (gpu_is_initialized()) child_fail("the failed device stayed");
        if (registry_entries_of_the_gpu() != 0) child_fail("the failed device left its memory behind");
    }
}

// One frame with a cleared pass on `target` (0: the swapchain).
void frame_clearing(GpuRenderTarget target, f32 red) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.clear_color[0] = red;
    pass.clear_color[3] = 1;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    gpu_end_frame();
}

// The stand-in is the window to the frame loop: a frame that drew on it is
// presented, one that drew elsewhere or nothing is not, and a new image
// (another stand-in or a new size) holds none of the shown picture. The
// device's stand-in is set once per process, so this runs in a fresh one.
void child_stand_in() {
    child_device(GpuInitDesc{});
    if (gpu_presents_to_window()) child_fail("a headless device presents to a window");
    GpuRenderTarget screen = make_target(32, 16), other = make_target(8, 8);
    u64 generation = gpu_content_generation();
    gpu_debug_set_swapchain_stand_in(screen);
    if (!gpu_presents_to_window()) child_fail("the stand-in does not count as a window");
    if (gpu_content_generation() == generation) child_fail("a new stand-in kept the content generation");
    u64 presents = gpu_present_count();
    gpu_test_frame();
    frame_clearing(other, 1);
    if (gpu_present_count() != presents) child_fail("a frame that did not draw on the stand-in presented");
    frame_clearing(GpuRenderTarget{}, 1);
    if (gpu_present_count() != presents + 1) child_fail("a frame that drew on the stand-in did not present");
    if (read_texture(gpu_render_target_texture(screen, 0), 32, 16)[0] != 255) child_fail("the stand-in's picture");
    generation = gpu_content_generation();
    gpu_resize_swapchain(32, 16);
    if (gpu_content_generation() != generation) child_fail("a resize to the same size changed the generation");
    gpu_resize_swapchain(40, 20);
    if (gpu_content_generation() == generation) child_fail("a resized stand-in kept the content generation");
    gpu_debug_set_swapchain_stand_in(GpuRenderTarget{});
    if (gpu_presents_to_window()) child_fail("a device without its stand-in presents to a window");
    presents = gpu_present_count();
    frame_clearing(GpuRenderTarget{}, 1);
    if (gpu_present_count() != presents) child_fail("a headless swapchain pass presented");
    gpu_destroy_render_target(screen);
    gpu_destroy_render_target(other);
    gpu_test_frame();
}

void expect_child(const char *scenario, const std::string &env = "") {
    std::string out;
    int rc = gpu_test_run_child("GpuFreshDeviceChild.Run", scenario, &out, env);
    if (rc == CHILD_NO_DEVICE) GTEST_SKIP() << "no Vulkan device";
    EXPECT_EQ(rc, CHILD_OK) << scenario << "\n" << out;
}

} // namespace

TEST(GpuFreshDeviceChild, Run) {
    const char *scenario = getenv("JX_GPU_CHILD");
    if (!scenario) GTEST_SKIP() << "runs only as the child of the tests below";
    std::string s = scenario;
    if (s == "max_pipelines") child_max_pipelines();
    else if (s == "empty_cache") child_empty_cache();
    else if (s == "stand_in") child_stand_in();
    else if (s == "failed_creation") {
        child_failed_creation();
        _exit(CHILD_OK); // the loader reports the missing driver through the messenger
    } else child_fail("unknown scenario");
    if (gpu_debug_validation_messages() != 0) child_fail("validation messages");
    _exit(CHILD_OK);
}

TEST(GpuFreshDevice, PipelineCapacityFollowsTheCreationSetting) {
    if (getenv("JX_GPU_CHILD")) GTEST_SKIP() << "inside the child";
    expect_child("max_pipelines");
}

TEST(GpuFreshDevice, CacheOfNoPipelineIsNotWritten) {
    if (getenv("JX_GPU_CHILD")) GTEST_SKIP() << "inside the child";
    expect_child("empty_cache");
}

TEST(GpuFreshDevice, FailedCreationTakesBackEverythingItMade) {
    if (getenv("JX_GPU_CHILD")) GTEST_SKIP() << "inside the child";
    expect_child("failed_creation", "VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json");
}

TEST(GpuFreshDevice, TheWindowsStandInIsPresentedAsAWindow) {
    if (getenv("JX_GPU_CHILD")) GTEST_SKIP() << "inside the child";
    expect_child("stand_in");
}
