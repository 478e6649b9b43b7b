// Shared by the GPU layer's tests: the one headless device of the process
// (validation layer on), KTX files made in memory and an Xvfb server.
#pragma once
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

// Runs one empty frame.
void gpu_test_frame();

// A KTX 1 file of a block-compressed format whose every level is filled
// with a byte pattern of its own.
std::vector<u8> gpu_test_ktx(u32 gl_internal_format, u32 width, u32 height, u32 levels, u32 block_bytes);

