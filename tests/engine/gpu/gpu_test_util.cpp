#include "engine/gpu/gpu_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/thread_context.h"
#include "support/test_util.h"

static ThreadContext g_main_ctx;
static std::string g_init_log;

const std::string &gpu_test_device_init_log() {
    gpu_test_device();
    return g_init_log;
}

GpuDevice *gpu_test_device() {
    static bool tried = false;
    static GpuDevice *device = nullptr;
    if (tried) return device;
    tried = true;
    if (!tctx_current()) {
        tctx_create(&g_main_ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
        tctx_set_current(&g_main_ctx);
    }
    setenv("JX_GPU_VALIDATION", "1", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(1);
    LogSince log;
    device = gpu_device_init(&desc);
    g_init_log = log.text();
    return device;
}

void gpu_test_frame() {
    gpu_begin_frame();
    gpu_end_frame();
}

static void put_u32(std::vector<u8> &v, u32 x) {
    for (int i = 0; i < 4; i++) v.push_back((u8)(x >> (8 * i)));
}

std::vector<u8> gpu_test_ktx(u32 gl_internal_format, u32 width, u32 height, u32 levels, u32 block_bytes) {
    static const u8 id[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
    std::vector<u8> v(id, id + 12);
    const u32 header[] = {0x04030201, 0, 1, 0, gl_internal_format, 0x1908, width, height, 0, 0, 1, levels, 0};
    for (u32 h : header) put_u32(v, h);
    for (u32 level = 0; level < levels; level++) {
        u32 w = width >> level ? width >> level : 1, h = height >> level ? height >> level : 1;
        u32 size = ((w + 3) / 4) * ((h + 3) / 4) * block_bytes;
        put_u32(v, size);
        for (u32 i = 0; i < size; i++) v.push_back((u8)(level * 37 + i * 13));
        while (v.size() % 4) v.push_back(0);
    }
    return v;
}

