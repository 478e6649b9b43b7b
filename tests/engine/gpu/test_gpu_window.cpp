// A window that presents, under an Xvfb server of its own: each case runs
// in a fresh child process, since a process has one device and this one is
// windowed. Skipped without Xvfb or without a Vulkan device.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/gpu/gpu_debug.h"
#include "engine/gpu/gpu_test_util.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

namespace {

struct WindowRun {
    std::string display;
    u32 vsync;
    bool swapchain; // JX_PRESENT=swapchain: a CPU device presents through the swapchain too
};

// Exit codes of the child.
enum : int {
    CHILD_OK = 0,
    CHILD_NO_DEVICE = 40,
    CHILD_FAILED = 41,
};

[[noreturn]] void child_fail(const char *what) {
    fprintf(stderr, "window check failed: %s\n", what);
    _exit(CHILD_FAILED);
}

void clear_frames(u32 count, const f32 rgba[4]) {
    for (u32 i = 0; i < count; i++) {
        gpu_begin_frame();
        GpuPassDesc pass = {};
        memcpy(pass.clear_color, rgba, 16);
        gpu_begin_pass(&pass);
        gpu_end_pass();
        gpu_end_frame();
    }
}

// The pixel at (x, y) of the root window as RGB.
bool screen_pixel(const std::string &display, int x, int y, u8 rgb[3]) {
    std::string cmd = "xwd -root -display " + display + " -silent | /usr/bin/convert xwd:- -crop 1x1+" +
                      std::to_string(x) + "+" + std::to_string(y) + " -depth 8 rgb:-";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    size_t n = fread(rgb, 1, 3, p);
    pclose(p);
    return n == 3;
}

// Waits until the screen shows `want` (within 1 a channel) at (x, y).
bool wait_for_pixel(const std::string &display, int x, int y, const u8 want[3]) {
    u8 rgb[3] = {};
    auto shown = [&] {
        for (int i = 0; i < 3; i++)
            if (abs(rgb[i] - want[i]) > 1) return false;
        return true;
    };
    wait_until(shown, [&] {
        if (!screen_pixel(display, x, y, rgb)) child_fail("screenshot");
    });
    if (!shown()) fprintf(stderr, "pixel at %d,%d is %d %d %d\n", x, y, rgb[0], rgb[1], rgb[2]);
    return shown();
}

// A frame that redraws one rectangle of the kept picture and says so.
void redraw_rect(u32 x, u32 y, u32 w, u32 h, const f32 rgba[4]) {
    gpu_begin_frame();
    gpu_set_swapchain_damage(x, y, w, h);
    GpuPassDesc pass = {};
    memcpy(pass.clear_color, rgba, 16);
    pass.area_x = x;
    pass.area_y = y;
    pass.area_width = w;
    pass.area_height = h;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    gpu_end_frame();
}

// Pixels painted on the CPU go into the window with no GPU frame, and into
// the kept picture before a frame next draws on it or reads it: a frame
// that changes something else leaves them on screen, and the window's
// picture a frame copies holds them. Expects the red rectangle at 10, 10.
void check_cpu_pixels(const std::string &display) {
    if (!gpu_window_takes_cpu_pixels()) child_fail("the window takes no pixels painted on the CPU");
    u8 under[8 * 8 * 4], green[8 * 8 * 4];
    if (!gpu_window_read_pixels(12, 12, 8, 8, under)) child_fail("reading the window's pixels");
    u32 red_at = gpu_window_cpu_pixel_order() == 1 ? 2 : 0;
    if (under[red_at] != 255 || under[1] != 0 || under[3] != 255) child_fail("the window's pixels read are not the red rectangle");
    for (u32 i = 0; i < 64; i++) {
        const u8 px[4] = {0, 255, 0, 255};
        memcpy(green + 4 * i, px, 4);
    }
    u64 presents = gpu_present_count(), frames = gpu_debug_submitted_frames();
    if (!gpu_window_put_pixels(12, 12, 8, 8, green)) child_fail("putting pixels");
    if (gpu_present_count() != presents + 1) child_fail("pixels put were not counted as a present");
    // The canvas owes them until a frame takes them: other pixels wait.
    if (gpu_window_put_pixels(40, 40, 4, 4, green)) child_fail("a second rectangle was put while the first was owed");
    const u8 green_rgb[3] = {0, 255, 0}, red_rgb[3] = {255, 0, 0};
    if (!wait_for_pixel(display, 15, 15, green_rgb)) child_fail("pixels put on screen");
    if (gpu_debug_submitted_frames() != frames) child_fail("pixels put took a GPU frame");
    const f32 red[4] = {1, 0, 0, 1};
    redraw_rect(100, 50, 30, 10, red);
    if (!wait_for_pixel(display, 105, 55, red_rgb) || !wait_for_pixel(display, 15, 15, green_rgb))
        child_fail("a frame elsewhere lost the pixels put");
    gpu_begin_frame();
    GpuTexture copy = gpu_make_target_copy_texture({}, 320, 200);
    if (!copy.id || !gpu_copy_to_texture(copy, {}, 0, 0, 320, 200)) child_fail("copying the window's picture");
    gpu_end_frame();
    gpu_debug_wait_idle();
    static u8 picture[320 * 200 * 4];
    if (!gpu_debug_read_texture(copy, 0, picture, sizeof picture)) child_fail("reading the copy");
    const u8 *at = picture + (15 * 320 + 15) * 4;
    if (at[1] != 255 || at[red_at] != 0) child_fail("the kept picture lacks the pixels put");
    gpu_destroy_texture(copy);
}

void run_window(void *user) {
    const WindowRun *run = (const WindowRun *)user;
    setenv("DISPLAY", run->display.c_str(), 1);
    setenv("JX_GPU_VALIDATION", "1", 1);
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(2), JX_KIB(256));
    tctx_set_current(&ctx);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) child_fail("SDL_Init");
    SDL_Window *w = SDL_CreateWindow("gpu", 0, 0, 320, 200, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!w) child_fail("SDL_CreateWindow");
    GpuInitDesc desc = {};
    desc.window = w;
    desc.width = 320;
    desc.height = 200;
    desc.vsync = run->vsync;
    if (run->swapchain) setenv("JX_PRESENT", "swapchain", 1);
    if (!gpu_device_init(&desc)) _exit(CHILD_NO_DEVICE);
    GpuDeviceInfo info;
    bool software = gpu_device_info(&info)->adapter_kind == GPU_ADAPTER_SOFTWARE;
    if (gpu_debug_presents_by_itself() != (software && !run->swapchain)) child_fail("presentation path");
    gpu_resize_swapchain(320, 200);
    i32 fifo = gpu_debug_presents_by_itself() ? -1 : (i32)(run->vsync ? 1 : 0);
    if (gpu_debug_present_fifo() != fifo) child_fail("present mode");
    // Only a synchronised swapchain takes an interval.
    if (gpu_set_swap_interval(0) != (int)run->vsync || gpu_set_swap_interval(7) != (int)run->vsync) child_fail("interval");
    const f32 grey[4] = {0.5f, 0.2f, 0.0f, 1.0f}, blue_grey[4] = {0.2f, 0.2f, 0.5f, 1.0f};
    if (!gpu_presents_to_window()) child_fail("a window device that does not present to its window");
    // One frame in flight, as the host keeps it: each frame's put is done
    // before the next reads back, so one readback buffer serves them all.
    for (u32 i = 0; i < 4; i++) {
        clear_frames(1, i % 2 ? grey : blue_grey);
        gpu_wait_frame_shown();
    }
    if (gpu_debug_presents_by_itself() && gpu_debug_readback_buffers() != 1)
        child_fail("one frame in flight made more than one readback buffer");
    // Frames back to back may queue for the putter and need more.
    u64 presents = gpu_present_count();
    clear_frames(4, grey);
    if (gpu_present_count() != presents + 4) child_fail("present count");

    // A minimised window reports 0 x 0: nothing changes, and nothing on the way back.
    gpu_resize_swapchain(0, 0);
    if (gpu_debug_swapchain_width() != 320) child_fail("resize to 0x0 changed the swapchain");
    clear_frames(2, grey);
    gpu_resize_swapchain(320, 200);
    SDL_SetWindowSize(w, 200, 120);
    SDL_PumpEvents();
    u64 before_resize = gpu_content_generation();
    gpu_resize_swapchain(200, 120);
    if (gpu_content_generation() == before_resize) child_fail("a new swapchain kept the content generation");
    clear_frames(3, grey);
    if (gpu_debug_swapchain_width() != 200 || gpu_debug_swapchain_height() != 120) child_fail("resize");
    SDL_SetWindowSize(w, 320, 200);
    SDL_PumpEvents();
    gpu_resize_swapchain(320, 200);
    clear_frames(4, grey);
    // Frames that draw nothing present nothing and change nothing; the
    // window keeps the last picture (read below).
    presents = gpu_present_count();
    u64 generation = gpu_content_generation();
    for (u32 i = 0; i < 3; i++) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    if (gpu_present_count() != presents) child_fail("a frame without a pass presented");
    if (gpu_content_generation() != generation) child_fail("an empty frame changed the content generation");
    gpu_invalidate_presented();
    if (gpu_content_generation() == generation) child_fail("an uncovered window kept the content generation");
    if (gpu_is_device_lost()) child_fail("device lost");
    // Nothing here measures refreshes: without a display-timing extension it stays 0.
    if (gpu_refreshes_per_present() != 0) child_fail("refreshes per present");
    // FIFO is not throttled under Xvfb: the server shows the last frame a
    // while after its present. Linear 0.5 and 0.2 are 188 and 124 in sRGB.
    u8 rgb[3] = {};
    auto shown = [&] { return abs(rgb[0] - 188) <= 1 && abs(rgb[1] - 124) <= 1 && rgb[2] == 0; };
    wait_until(shown, [&] {
        if (!screen_pixel(run->display, 40, 40, rgb)) child_fail("screenshot");
    });
    fprintf(stderr, "pixel %d %d %d\n", rgb[0], rgb[1], rgb[2]);
    if (!shown()) child_fail("clear colour on screen");

    // A frame that changed one rectangle: the window shows the new
    // rectangle beside the old picture, and (putting by itself) only the
    // rectangle went to the window. A second one elsewhere must not bring
    // back the first's old pixels.
    const f32 red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    const u8 grey_rgb[3] = {188, 124, 0}, red_rgb[3] = {255, 0, 0}, blue_rgb[3] = {0, 0, 255};
    redraw_rect(10, 10, 20, 20, red);
    if (gpu_debug_presents_by_itself() && gpu_debug_last_present_pixels() != 400) child_fail("a small change presented more");
    redraw_rect(100, 50, 30, 10, blue);
    if (gpu_debug_presents_by_itself() && gpu_debug_last_present_pixels() != 300) child_fail("a small change presented more");
    if (!wait_for_pixel(run->display, 15, 15, red_rgb)) child_fail("first rectangle on screen");
    if (!wait_for_pixel(run->display, 105, 55, blue_rgb)) child_fail("second rectangle on screen");
    if (!wait_for_pixel(run->display, 40, 40, grey_rgb)) child_fail("the rest of the picture kept");
    if (gpu_debug_presents_by_itself()) check_cpu_pixels(run->display);
    // The base colour straight into the window, then a whole frame again.
    gpu_begin_frame();
    if (!gpu_clear_window_image(blue)) child_fail("base colour");
    gpu_end_frame();
    if (!wait_for_pixel(run->display, 40, 40, blue_rgb)) child_fail("base colour on screen");
    clear_frames(1, red);
    if (!wait_for_pixel(run->display, 200, 150, red_rgb)) child_fail("a whole frame after the base colour");
    // A pass on a destroyed render target draws on the window, as one on target 0 does.
    GpuRenderTarget gone = make_target(64, 64);
    if (!gone.id) child_fail("render target");
    gpu_destroy_render_target(gone);
    presents = gpu_present_count();
    GpuFrameShown earlier[16];
    while (gpu_take_shown_frames(earlier, 16)) {
    }
    gpu_begin_frame();
    u64 stale_frame = gpu_frame_index();
    GpuPassDesc stale = {};
    stale.render_target = gone;
    memcpy(stale.clear_color, blue, 16);
    gpu_begin_pass(&stale);
    gpu_end_pass();
    gpu_end_frame();
    if (gpu_present_count() != presents + 1) child_fail("a pass on a destroyed target presented nothing");
    if (!wait_for_pixel(run->display, 200, 150, blue_rgb)) child_fail("a pass on a destroyed target on screen");
    // The frame is reported shown, once, whichever way it went to the window.
    u32 reports = 0;
    u64 shown_ns = 0;
    wait_until([&] { return reports > 0; },
               [&] {
                   GpuFrameShown got[16];
                   u32 n = gpu_take_shown_frames(got, 16);
                   for (u32 i = 0; i < n; i++)
                       if (got[i].frame == stale_frame) reports++, shown_ns = got[i].shown_ns;
               });
    if (reports != 1 || shown_ns == 0) child_fail("the frame was not reported shown once");
    if (gpu_debug_validation_messages() != 0) child_fail("validation messages");
    _exit(CHILD_OK);
}

} // namespace

// The child: a fresh process, started by the test below, so its device is
// the process's first.
TEST(GpuWindowChild, Run) {
    const char *display = getenv("JX_GPU_WINDOW_CHILD");
    if (!display) GTEST_SKIP() << "runs only as the child of GpuWindow";
    const char *swapchain = getenv("JX_GPU_WINDOW_SWAPCHAIN");
    WindowRun run = {display, (u32)atoi(getenv("JX_GPU_WINDOW_VSYNC")), swapchain && *swapchain == '1'};
    run_window(&run);
}

TEST(GpuWindow, PresentsInBothModesSurvivesResizesAndShowsTheClearColour) {
    if (getenv("JX_GPU_WINDOW_CHILD")) GTEST_SKIP() << "inside the child";
    if (access("/usr/bin/xwd", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0)
        GTEST_SKIP() << "xwd or /usr/bin/convert missing";
    XvfbServer x;
    if (!x.start()) GTEST_SKIP() << "no Xvfb on this machine";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // Both presentation paths: the device's own choice (on a CPU device it
    // puts frames into the window itself) and the swapchain.
    struct Mode {
        u32 vsync, swapchain;
    };
    for (Mode m : {Mode{1, 0}, Mode{0, 0}, Mode{1, 1}}) {
        u32 vsync = m.vsync;
        std::string cmd = "JX_GPU_WINDOW_CHILD=" + x.name() + " JX_GPU_WINDOW_VSYNC=" + std::to_string(vsync) +
                          " JX_GPU_WINDOW_SWAPCHAIN=" + std::to_string(m.swapchain) + " '" + exe +
                          "' --gtest_filter=GpuWindowChild.Run 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        int status = pclose(p);
        int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (rc == CHILD_NO_DEVICE) GTEST_SKIP() << "no Vulkan device for a window";
        EXPECT_EQ(rc, CHILD_OK) << "vsync " << vsync << " swapchain " << m.swapchain << "\n" << out;
        EXPECT_NE(out.find("pixel "), std::string::npos) << out; // the screenshot was checked
    }
}
