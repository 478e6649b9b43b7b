// Texture upload throughput against a plain memcpy of the same bytes (one
// 4096x4096 RGBA8 texture, then 1,000 small ones), and the CPU time of an
// empty windowed frame (begin, clear, present) under Xvfb against a frame
// that presents nothing, all in one run.
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "support/test_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "lib/thread_context.h"
#include "os/os.h"

namespace {

ThreadContext g_ctx;

void frame_with_clear(bool clear) {
    gpu_begin_frame();
    if (clear) {
        GpuPassDesc pass = {};
        pass.clear_color[0] = 0.2f;
        pass.clear_color[3] = 1;
        gpu_begin_pass(&pass);
        gpu_end_pass();
    }
    gpu_end_frame();
}

// Runs in its own process: a process has one device, and this one has a window.
int windowed_frames(const char *display) {
    setenv("DISPLAY", display, 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_Window *w = SDL_CreateWindow("bench", 0, 0, 1180, 772, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    if (!w) return 1;
    GpuInitDesc desc = {};
    desc.window = w;
    desc.width = 1180;
    desc.height = 772;
    desc.vsync = 0;
    if (!gpu_device_init(&desc)) return 2;
    const int frames = 300;
    double cpu[2] = {1e30, 1e30};
    for (int run = 0; run < 3; run++) {
        for (int clear = 0; clear < 2; clear++) {
            for (int i = 0; i < 10; i++) frame_with_clear(clear); // settle
            double t0 = thread_cpu_ms();
            for (int i = 0; i < frames; i++) frame_with_clear(clear);
            cpu[clear] = std::min(cpu[clear], (thread_cpu_ms() - t0) / frames);
        }
    }
    printf("empty windowed frame (begin, clear, present): %.3f ms CPU; frame without a pass: %.3f ms CPU; ratio %.2f "
           "(1180x772, Xvfb)\n",
           cpu[1], cpu[0], cpu[1] / cpu[0]);
    return 0;
}

void bench_windowed() {
    XvfbServer xvfb;
    if (!xvfb.start()) {
        printf("empty windowed frame: skipped (no Xvfb)\n");
        return;
    }
    std::string display = xvfb.name();
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int rc = windowed_frames(display.c_str());
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printf("empty windowed frame: failed (%d)\n", status);
}

// Makes the textures and waits until the GPU has copied them all.
bool upload(const std::vector<u8> &pixels, u32 side, u32 count, std::vector<GpuTexture> *made) {
    for (u32 i = 0; i < count; i++) {
        GpuTextureDesc desc = {pixels.data(), 0, GPU_TEXTURE_KIND_RGBA8, side, side, 1, 0};
        GpuTexture t = gpu_make_texture(&desc);
        if (!t.id) return false;
        made->push_back(t);
    }
    gpu_debug_wait_idle();
    return true;
}

void release(std::vector<GpuTexture> *made) {
    for (GpuTexture t : *made) gpu_destroy_texture(t);
    made->clear();
    for (int i = 0; i < 4; i++) frame_with_clear(false);
}

void bench_uploads() {
    // The small ones go up in four rounds of 250: the layer holds at most 512 textures.
    struct Case { u32 side; u32 count; u32 rounds; const char *name; };
    const Case cases[] = {{4096, 1, 1, "one 4096x4096 RGBA8 texture"}, {64, 250, 4, "1,000 64x64 RGBA8 textures"}};
    for (const Case &c : cases) {
        std::vector<u8> pixels((size_t)c.side * c.side * 4);
        for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (u8)(i * 31);
        std::vector<u8> target(pixels.size() * c.count * c.rounds);
        std::vector<GpuTexture> made;
        auto ours = [&] {
            return bench_timed([&] {
                for (u32 r = 0; r < c.rounds; r++) {
                    if (!upload(pixels, c.side, c.count, &made)) return false;
                    release(&made);
                }
                return true;
            });
        };
        auto copy = [&] {
            return bench_timed([&] {
                for (u32 i = 0; i < c.count * c.rounds; i++)
                    memcpy(target.data() + i * pixels.size(), pixels.data(), pixels.size());
                bench_keep(target);
                return true;
            });
        };
        PairedResult r = bench_paired("bench_gpu", 3, ours, copy);
        std::string what = std::string("upload of ") + c.name;
        bench_print(what.c_str(), "memcpy", r, (double)target.size() / (1 << 20), "MiB");
    }
}

} // namespace

int main() {
    os_init();
    tctx_create(&g_ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&g_ctx);
    bench_windowed(); // first: the child must not inherit a device
    GpuInitDesc desc = {};
    if (!gpu_device_init(&desc)) {
        printf("texture uploads: skipped (no Vulkan device)\n");
        return 0;
    }
    bench_uploads();
    gpu_device_shutdown();
    return 0;
}
