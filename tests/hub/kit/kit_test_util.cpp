/*
 * Runs hub controls without a window and hands tests the result. A gtest environment gives the
 * test thread its context, and one GPU device is created on demand and shared by the whole
 * process. A Scene owns a zeroed HubState, a UI and an offscreen target. Each frame builds fresh
 * input from the script, clears the target, lays out and draws the controls, and keeps a copy of
 * the render commands. Tests call make first, then frame, hover or click, and then read the pixels
 * back as an Image.
 */
#include "kit_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engine/gpu/gpu_debug.h"
#include "engine/ui/ui_declare.h"
#include "hub/ui/hub_ui_theme.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

namespace {

// Roomy temp arenas on the test thread, as a lane of the host has.
struct KitEnvironment : testing::Environment {
    ThreadContext ctx = {};
    void SetUp() override {
        if (getenv("JX_HUB_DRIVER_CHILD")) return; // a screen test: the engine host makes the contexts
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_MIB(1));
        tctx_set_current(&ctx);
    }
};

// Registration happens during static initialisation, before the tests run. gtest takes ownership
// of the environment and deletes it.
testing::Environment *const kit_environment = testing::AddGlobalTestEnvironment(new KitEnvironment);

} // namespace

namespace kit_test {

// The separate flag remembers a failed attempt too, so a machine without a device gets null on
// later calls instead of another slow initialisation.
GpuDevice *device() {
    static bool tried = false;
    static GpuDevice *made = nullptr;
    if (tried) return made;
    tried = true;
    // Set before gpu_device_init so that the device is created with the variable already in place.
    setenv("JX_GPU_VALIDATION", "1", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(4);
    made = gpu_device_init(&desc);
    return made;
}

// Averages the three colour bytes and leaves alpha out. The box must lie inside the image and must
// not be empty, because nothing checks the bounds and the sums are divided by w * h.
Rgb Image::mean(u32 x, u32 y, u32 w, u32 h) const {
    double sum[3] = {0, 0, 0};
    for (u32 j = y; j < y + h; j++)
        for (u32 i = x; i < x + w; i++)
            for (u32 c = 0; c < 3; c++) sum[c] += at(i, j)[c];
    double n = (double)w * h;
    return Rgb{(f32)(sum[0] / n), (f32)(sum[1] / n), (f32)(sum[2] / n)};
}

void Image::save(const std::string &name) const {
    std::string dir = binary_dir() + "/hub_kit_screens";
    // With an error_code the call reports failure without throwing, so an unwritable folder does
    // not abort the test.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    stbi_write_png((dir + "/" + name + ".png").c_str(), (int)width, (int)height, 4, rgba.data(), (int)width * 4);
}

bool Scene::make(u32 w, u32 h) {
    width = w;
    height = h;
    hub = block.state();
    GpuRenderTargetDesc rd = {};
    rd.name = "hub kit test target";
    rd.width = w;
    rd.height = h;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    target = gpu_make_render_target(&rd);
    UIInitDesc d = {};
    d.target = target;
    d.font_cache_dir = "";
    hub->ui = ui_create(&d, nullptr);
    // Pipelines compile off this thread, before the first frame draws with them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 seconds. On a timeout the loop simply ends, and the ready flag returned below
    // decides whether the scene can be used.
    while (!ui_pipelines_ready(hub->ui) && std::chrono::steady_clock::now() < deadline)
        gpu_debug_wait_idle();
    input_init(&hub->input);
    hub->window_width = (f32)w;
    hub->window_height = (f32)h;
    // At scale 1 a layout unit is one target pixel, so tests can use element boxes directly as
    // pixel coordinates.
    hub->render_scale = 1;
    return hub->ui && hub->ui->ready;
}

Scene::~Scene() {
    // KIT_SCENE declares the Scene before it checks for a device, so a skipped test destroys one
    // that was never made and whose target id is still 0.
    if (target.id) gpu_destroy_render_target(target);
}

void Scene::frame(const std::vector<u32> &pressed, const std::vector<u32> &released, const std::vector<u32> &held,
                  const std::string &typed) {
    // Input is rebuilt every frame, so edges last exactly one frame and a key that stays down must
    // be listed in held each time.
    InputState in;
    input_init(&in);
    in.pointer_x = pointer_x;
    in.pointer_y = pointer_y;
    for (u32 k : held) in.keys[k].down = 1;
    for (u32 k : pressed) in.keys[k].down = in.keys[k].pressed = 1;
    for (u32 k : released) in.keys[k].down = in.keys[k].released = 1;
    for (char c : typed) in.chars[in.char_count++] = (u8)c;
    hub->input = in;
    // The fixed step ties springs and clocks to the number of frames, not to how fast the machine
    // runs.
    hub->dt = 1.0f / 60;
    hub->clock += hub->dt;
    // Reset before the controls are declared, so a hand or I-beam seen after the frame was asked
    // for in this frame and is not left over.
    hub->cursor = CURSOR_ARROW;
    gpu_begin_frame();
    GpuPassDesc clear = {};
    clear.render_target = target;
    // The window base, (11, 11, 15), in linear light.
    clear.clear_color[0] = 0.0033465f;
    clear.clear_color[1] = 0.0033465f;
    clear.clear_color[2] = 0.0047770f;
    clear.clear_color[3] = 1;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    ui_begin_frame(hub->ui, &hub->input, hub->dt);
    flow_open_element();
    UIElementDecl root = {};
    root.width = {0, 0, FLOW_SIZING_GROW};
    root.height = {0, 0, FLOW_SIZING_GROW};
    ui_declare_element(&root);
    if (declare) declare();
    flow_close_element();
    ui_finish_layout(hub->ui);
    // Copied between layout and the end of the UI frame, so tests can inspect the commands
    // afterwards.
    commands.assign(hub->ui->commands, hub->ui->commands + hub->ui->command_count);
    ui_end_frame(hub->ui);
    gpu_end_frame();
    ui_fonts_tick(hub->ui); // glyphs asked for this frame are drawn from the next
}

// The default of 40 frames at 1/60 second gives animations about 0.67 seconds to settle. A test
// that wants the first response passes 1.
void Scene::hover(f32 x, f32 y, u32 frames) {
    pointer_x = x;
    pointer_y = y;
    for (u32 i = 0; i < frames; i++) frame();
}

// Press and release go into separate frames, so a control sees the button go down before it comes
// up.
void Scene::click() {
    frame({KEY_MOUSE_LEFT});
    frame({}, {KEY_MOUSE_LEFT});
}

Image Scene::read() const {
    Image img;
    img.width = width;
    img.height = height;
    img.rgba.resize((size_t)width * height * 4);
    // The last frame must have finished on the GPU before its pixels are copied.
    gpu_debug_wait_idle();
    gpu_debug_read_texture(gpu_render_target_texture(target, 0), 0, img.rgba.data(), img.rgba.size());
    return img;
}

void at(f32 x, f32 y, const std::function<void()> &children) {
    flow_open_element();
    UIElementDecl d = {};
    // Attached to the root, the element takes its position from x and y alone, so controls
    // declared side by side do not push each other around.
    d.floating.attach_to = FLOW_ATTACH_TO_ROOT;
    d.floating.offset_x = x;
    d.floating.offset_y = y;
    ui_declare_element(&d);
    children();
    flow_close_element();
}

} // namespace kit_test
