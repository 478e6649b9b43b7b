// Shared by the UI's tests: the process's headless device (validation layer
// on), a UI drawing into an sRGB target of its own, frames declared by a
// callback and read back, and PNG copies of them under the build folder.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_draw.h"

// Null when the machine has no Vulkan device.
GpuDevice *ui_test_device();
#define UI_TEST_REQUIRE_DEVICE()                                                    \
    do {                                                                            \
        if (!ui_test_device()) GTEST_SKIP() << "no Vulkan device on this machine"; \
    } while (0)

struct UITestImage {
    u32 width = 0, height = 0;
    std::vector<u8> rgba;
    const u8 *at(u32 x, u32 y) const { return &rgba[(y * width + x) * 4]; }
    // Writes build/ui_screenshots/<name>.png for people to look at.
    void save(const std::string &name) const;
};

struct UITestTarget {
    GpuRenderTarget target = {};
    UISystem *ui = nullptr;
    u32 width = 0, height = 0;
    // An sRGB target cleared to opaque black every frame; cooked fonts come
    // through `assets` when given.
    void make(u32 w, u32 h, UIInitDesc *desc = nullptr, AssetSystem *assets = nullptr);
    void destroy();
    // One GPU frame: clears, runs `declare` between ui_begin_frame and
    // ui_end_frame, and returns what ui_end_frame returned.
    b32 frame(const std::function<void()> &declare, const InputState *input = nullptr, f32 dt = 1.0f / 60.0f);
    UITestImage read() const;
};

// A zeroed element declaration of a fixed box.
UIElementDecl ui_test_box(f32 w, f32 h, UIColor background);
// Opens, declares and closes an element around `children`.
void ui_test_element(const UIElementDecl &decl, const std::function<void()> &children = nullptr);

#define EXPECT_PIXEL(image, x, y, r, g, b, tol)                                        \
    do {                                                                               \
        const u8 *p_ = (image).at((x), (y));                                           \
        EXPECT_NEAR(p_[0], (r), (tol)) << "red at " << (x) << "," << (y);              \
        EXPECT_NEAR(p_[1], (g), (tol)) << "green at " << (x) << "," << (y);            \
        EXPECT_NEAR(p_[2], (b), (tol)) << "blue at " << (x) << "," << (y);             \
    } while (0)
