// The end of a process whose pipelines are still building on the compile
// threads: the program returns through main, as every test program and the
// host's exit path do, while the driver's compiler still has work. Each run
// is a child process of its own, started several times since a bad ending
// depends on timing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "engine/gpu/gpu_test_util.h"

namespace {

enum : int {
    CHILD_NO_DEVICE = 40,
    CHILD_FAILED = 41,
};

} // namespace

// Asks for pipelines of several colour formats and sample counts (each one
// a compile of its own for the driver) and returns at once.
TEST(GpuExitChild, Run) {
    if (!getenv("JX_GPU_CHILD")) GTEST_SKIP() << "runs only as the child of the test below";
    if (!gpu_test_device()) _exit(CHILD_NO_DEVICE);
    const u32 formats[] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA8_SRGB, GPU_TEXTURE_FORMAT_RGBA16F,
                           GPU_TEXTURE_FORMAT_RGB10A2};
    const u32 samples[] = {1, 4};
    for (u32 format : formats) {
        for (u32 count : samples) {
            GpuPipelineDesc d = quad_pipeline_desc(count, format);
            d.compile_async = 1;
            if (!gpu_make_pipeline(&d).id) _exit(CHILD_FAILED);
        }
    }
}

TEST(GpuExit, PipelinesStillBuildingWhenTheProgramEndsLetItEndCleanly) {
    if (getenv("JX_GPU_CHILD")) GTEST_SKIP() << "inside the child";
    // Side by side: the runs crowd each other as a loaded machine would.
    FILE *children[10];
    for (FILE *&c : children) c = gpu_test_start_child("GpuExitChild.Run", "exit_while_compiling");
    std::string out[10];
    int rc[10];
    for (u32 run = 0; run < 10; run++) rc[run] = gpu_test_finish_child(children[run], &out[run]);
    if (rc[0] == CHILD_NO_DEVICE) GTEST_SKIP() << "no Vulkan device";
    for (u32 run = 0; run < 10; run++) {
        EXPECT_EQ(rc[run], 0) << "run " << run << " (128: ended by a signal)\n" << out[run];
        // A fault on another thread while exit already runs leaves the
        // status at 0: the crash handler's report shows it.
        EXPECT_EQ(out[run].find("FATAL EXCEPTION"), std::string::npos) << "run " << run << "\n" << out[run];
    }
}
