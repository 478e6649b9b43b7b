// Shared by the kit's tests: a zero-filled HubState as the host allocates it,
// and a scene that declares kit controls frame by frame into an offscreen
// sRGB target of a headless device (validation layer on), with a scripted
// pointer, and reads the pixels back.
#pragma once
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/input/input.h"
#include "engine/ui/ui_system.h"
#include "hub/hub_state.h"

namespace kit_test {

struct StateBlock {
    void *memory;
    StateBlock() {
        size_t size = (sizeof(HubState) + 63) & ~(size_t)63;
        memory = aligned_alloc(64, size);
        memset(memory, 0, size);
    }
    ~StateBlock() { free(memory); }
    StateBlock(const StateBlock &) = delete;
    StateBlock &operator=(const StateBlock &) = delete;
    HubState *state() { return (HubState *)memory; }
};

// Null when the machine has no Vulkan device.
GpuDevice *device();

struct Rgb {
    f32 r, g, b;
};

struct Image {
    u32 width = 0, height = 0;
    std::vector<u8> rgba;
    const u8 *at(u32 x, u32 y) const { return &rgba[(y * width + x) * 4]; }
    // Mean sRGB colour of the box (x, y, w, h).
    Rgb mean(u32 x, u32 y, u32 w, u32 h) const;
    // Writes build/hub_kit_screens/<name>.png for people to look at.
    void save(const std::string &name) const;
};

// The window base the scene clears to, as every hub screen sits on it.
struct Scene {
    StateBlock block;
    HubState *hub = nullptr;
    GpuRenderTarget target = {};
    u32 width = 0, height = 0;
    std::function<void()> declare; // the controls, inside a full-size root
    f32 pointer_x = -100, pointer_y = -100;
    std::vector<FlowRenderCommand> commands; // the last frame's

    bool make(u32 w, u32 h);
    ~Scene();
    // One frame with the pointer where it is and these one-frame key edges.
    void frame(const std::vector<u32> &pressed = {}, const std::vector<u32> &released = {},
               const std::vector<u32> &held = {}, const std::string &typed = "");
    // Moves the pointer and lets the springs settle.
    void hover(f32 x, f32 y, u32 frames = 40);
    // Press and release of the left button at the pointer.
    void click();
    Image read() const;
};

#define KIT_SCENE(s, w, h)                                                            \
    kit_test::Scene s;                                                                \
    if (!kit_test::device()) GTEST_SKIP() << "no Vulkan device on this machine";     \
    ASSERT_TRUE(s.make(w, h))

// Opens an element floating at (x, y) of the root around `children`.
void at(f32 x, f32 y, const std::function<void()> &children);

} // namespace kit_test
