/*
 * Runs the UI on a real GPU device with no window and hands its pixels back to the CPU. A test
 * gets the device first, then makes a target, draws frames into it and reads the last one back.
 * The device is shared by the whole process, while each target pairs its own texture with a UI
 * system that draws into it.
 */
#include "ui_test_util.h"

#include <stdlib.h>

#include <filesystem>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engine/gpu/gpu_debug.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

static ThreadContext g_main_ctx;

GpuDevice *ui_test_device() {
    // A failed start is remembered too: later calls return the same null without trying again.
    static bool tried = false;
    static GpuDevice *device = nullptr;
    if (tried) return device;
    tried = true;
    if (!tctx_current()) {
        tctx_create(&g_main_ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
        tctx_set_current(&g_main_ctx);
    }
    // Set before the device starts, replacing a value inherited from the shell.
    setenv("JX_GPU_VALIDATION", "1", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(4);
    device = gpu_device_init(&desc);
    return device;
}

void UITestImage::save(const std::string &name) const {
    std::string dir = binary_dir() + "/ui_screenshots";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    stbi_write_png((dir + "/" + name + ".png").c_str(), (int)width, (int)height, 4, rgba.data(), (int)width * 4);
}

void UITestTarget::make(u32 w, u32 h, UIInitDesc *desc, AssetSystem *assets) {
    width = w;
    height = h;
    GpuRenderTargetDesc rd = {};
    rd.name = "ui test target";
    rd.width = w;
    rd.height = h;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    target = gpu_make_render_target(&rd);
    // The target goes into a copy, so the caller's desc stays unchanged.
    UIInitDesc d = desc ? *desc : UIInitDesc{};
    d.target = target;
    ui = ui_create(&d, assets);
    // Pipelines compile before the first frame draws with them.
    wait_until([&] { return ui_pipelines_ready(ui); }, gpu_debug_wait_idle);
}

void UITestTarget::destroy() {
    if (target.id) gpu_destroy_render_target(target);
    // With the id back at zero, a second call does nothing.
    target = {};
}

b32 UITestTarget::frame(const std::function<void()> &declare, const InputState *input, f32 dt) {
    gpu_begin_frame();
    GpuPassDesc clear = {};
    clear.render_target = target;
    clear.clear_color[3] = 1;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    ui_begin_frame(ui, input, dt);
    if (declare) declare();
    b32 drew = ui_end_frame(ui);
    gpu_end_frame();
    return drew;
}

// Waits for the GPU to finish before copying 4 bytes a pixel: a 400 by 200 target gives 320000.
UITestImage UITestTarget::read() const {
    UITestImage img;
    img.width = width;
    img.height = height;
    img.rgba.resize((size_t)width * height * 4);
    gpu_debug_wait_idle();
    gpu_debug_read_texture(gpu_render_target_texture(target, 0), 0, img.rgba.data(), img.rgba.size());
    return img;
}

UIElementDecl ui_test_box(f32 w, f32 h, UIColor background) {
    // Equal minimum and maximum pin each side.
    UIElementDecl d = {};
    d.width = {w, w, FLOW_SIZING_FIXED};
    d.height = {h, h, FLOW_SIZING_FIXED};
    d.background = background;
    return d;
}

void ui_test_element(const UIElementDecl &decl, const std::function<void()> &children) {
    flow_open_element();
    ui_declare_element(&decl);
    // Elements declared here nest inside this one, as it is still open.
    if (children) children();
    flow_close_element();
}
