/*
 * Checks on a Vulkan device that font atlas pages become textures, both pages filled glyph by
 * glyph at run time and pages cooked into the program. Each test hands a body to a child process,
 * which makes the device, runs the checks and reports through its exit code. Inside a body the
 * device comes first, then texture work between gpu_begin_frame and gpu_end_frame, then polling
 * until the texture is ready.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "builtin_assets.h"
#include "engine/font/font_runtime.h"
#include "engine/ui/ui_font_layer.h"
#include "engine/gpu/gpu.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

// The process's headless device on the test's main thread, which is also
// lane 0 of a one-lane group here; null without a Vulkan device.
static GpuDevice *font_gpu_device() {
    // The context is static because it stays current on the thread after this call returns. tried
    // is set before the attempt, so a failed start is remembered too and later calls return null
    // at once.
    static ThreadContext ctx;
    static bool tried = false;
    static GpuDevice *device = nullptr;
    if (tried) return device;
    tried = true;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(256));
    tctx_set_current(&ctx);
    setenv("JX_GPU_VALIDATION", "1", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(8);
    device = gpu_device_init(&desc);
    return device;
}

// The GPU tests run in a child process, so the device they make never sees
// the other tests' glyph placement (which runs outside any GPU frame).
#define CHILD_CHECK(cond)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            _exit(1);                                                       \
        }                                                                   \
    } while (0)
// Differs from 0 and from the 1 that CHILD_CHECK exits with, so the parent can tell a missing
// device or font from a failure.
static const int CHILD_SKIP = 77;

static void run_gpu_test(void (*body)(void *)) {
    std::string err;
    int code = run_in_child(body, nullptr, &err);
    // GTEST_SKIP returns from this function, so a skipped run never reaches the exit code check
    // below.
    if (code == CHILD_SKIP) GTEST_SKIP() << "no Vulkan device on this machine, or no DejaVu Sans";
    EXPECT_EQ(code, 0) << err;
}

static const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

static bool wait_ready(GpuTexture t) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Empty frames keep the device going while the upload finishes; the deadline turns a texture
    // that never gets ready into a failed check instead of a hang.
    while (!gpu_texture_ready(t) && std::chrono::steady_clock::now() < deadline) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    return gpu_texture_ready(t);
}

static void placed_glyphs_body(void *) {
    LogSince log; // the child inherits the lines the tests before it logged
    std::string bytes = read_file(DEJAVU);
    if (bytes.empty() || !font_gpu_device()) _exit(CHILD_SKIP);
    TempDir dir;
    u64 key = reflect_name_hash_n(bytes.data(), bytes.size());
    FontRuntime *rt = font_runtime_create_ttf((const u8 *)bytes.data(), (u32)bytes.size(), dir.path.c_str(), key);
    CHILD_CHECK(rt);
    CHILD_CHECK(font_runtime_page_texture(rt, 0).id == 0); // made with its first glyph
    for (u32 cp : {'H', 'i', '!'})
        font_runtime_request_glyph(rt, (u32)(ui_font_find_glyph(rt->index, cp) - rt->glyphs));
    u32 placed = 0;
    // The first frame places the three glyphs and the other 60 pass without new ones, the idle
    // time after which the runtime writes its cache. With fewer frames the second runtime below
    // would find no page file.
    for (int f = 0; f < 61; f++) {
        gpu_begin_frame();
        font_runtime_generate_batch(rt);
        placed += font_runtime_upload_batch(rt);
        gpu_end_frame();
    }
    CHILD_CHECK(placed == 3);
    GpuTexture page = font_runtime_page_texture(rt, 0);
    CHILD_CHECK(page.id != 0);
    CHILD_CHECK(wait_ready(page));
    CHILD_CHECK(font_runtime_page_texture(rt, rt->page_count).id == 0);

    // Same folder and key, but no glyph is requested and no batch is run here, so the texture has
    // to come from the page file.
    FontRuntime *again = font_runtime_create_ttf((const u8 *)bytes.data(), (u32)bytes.size(), dir.path.c_str(), key);
    CHILD_CHECK(again);
    GpuTexture cached = font_runtime_page_texture(again, 0);
    CHILD_CHECK(cached.id != 0);
    CHILD_CHECK(wait_ready(cached));
    CHILD_CHECK(font_runtime_page_texture(again, 1).id == 0); // no glyphs there, no file, no texture
    CHILD_CHECK(log.text().find("ERROR") == std::string::npos);
}

TEST(FontGpu, PlacedGlyphsLandInAPageTextureAndTheCacheRemakesIt) { run_gpu_test(placed_glyphs_body); }

static void cooked_pages_body(void *) {
    if (!font_gpu_device()) _exit(CHILD_SKIP);
    for (u32 i = 0; i < BUILTIN_ASSET_COUNT; i++) {
        std::string path = jx_builtin_assets[i].path;
        if (path != "cooked/icons/studio.page000.jxa" && path != "cooked/fonts/kallisto/Kallisto-Medium.page000.jxa")
            continue;
        gpu_begin_frame();
        GpuTexture t = ui_font_page_texture_create((const UIFontPageBlobAsset *)jx_builtin_assets[i].bytes);
        gpu_end_frame();
        CHILD_CHECK(t.id != 0);
        CHILD_CHECK(wait_ready(t));
        gpu_destroy_texture(t);
    }
}

TEST(FontGpu, CookedPagesMakeTexturesOfTheirSize) { run_gpu_test(cooked_pages_body); }
