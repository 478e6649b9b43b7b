// The hub on screen, driven by script: the real engine host runs the real
// hub_app_init / hub_app_frame frame by frame on its lanes, drawing on the
// process's headless Vulkan device (validation layer on) into an offscreen
// image that stands in for the window; the input of every frame is scripted.
// The image is the window to the hub: it keeps its picture between frames,
// so a frame that would draw what it shows is skipped as in a real window.
//
// One driver per process (the engine host is process-wide): a screen test
// runs its body in a child of its own (DRV_TEST in hub_driver_test.h), e.g.
//
//     DRV_TEST(HubShell, RailChangesThePage) {
//         HubDriverOptions o;
//         o.engines = {"1.2.0"};
//         HubDriver *d = drv_start(o);           // a fresh data root, stored choice "installed"
//         ASSERT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->phase == HUB_PHASE_MAIN; }));
//         ASSERT_TRUE(drv_click(d, "Nav", 2));   // ui_idi("Nav", 2): two frames, press then release
//         drv_frame(d, 20);                      // let the page tween finish
//         EXPECT_EQ(drv_backend(d)->screen, HUB_SCREEN_ENGINES);
//         DrvBox box;
//         ASSERT_TRUE(drv_box(d, "Rail", &box)); // the element's box in the last layout
//         DrvPixel p = drv_pixel(d, box.x + 2, box.y + 300); // sRGB bytes of what the screen shows
//         drv_png(d, "screens/engines.png");     // build/screens/engines.png, for people to look at
//     }
//
// Element ids are the UI's own: drv_box(d, "Name") looks up ui_id("Name"),
// drv_box(d, "Name", i) ui_idi("Name", i). Coordinates are logical pixels;
// the driver runs at render scale 1 unless its options give another, so a
// logical pixel is a pixel.
//
// Input helpers that name a gesture run the frames it needs (drv_click: a
// frame with the button down, then one with it up, in which the click is
// seen; drv_key: a frame with the key down, the release follows in the next
// frame, which a second drv_key of the same key runs first; drv_type: frames
// of at most 16 characters). drv_move and the
// drv_queue_* helpers only queue input for the next frame.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/input/input.h"
#include "lib/base.h"

struct HubState;
struct HubBackend;
struct HubDriver;

struct HubDriverOptions {
    i32 width = 1180; // logical window size
    i32 height = 772;
    // The display's scale: device pixels a logical pixel, as a 2x desktop
    // gives. Boxes, the pointer and drv_resize stay logical; the screen's
    // pixels (drv_pixel, drv_png) are the device's.
    f32 scale = 1;
    u32 lanes = 2;
    // No GPU device, as a "--headless" run: the hub still lays its UI out
    // every frame; nothing is drawn and every pixel reads zero.
    bool headless = false;
    // The Vulkan validation layer; benchmarks turn it off.
    bool validation = true;
    f32 dt = 1.0f / 60; // the frame time drv_frame passes
    // JX_API_BASE; empty: the stand-in web service when DRV_TEST started it,
    // else an address where nothing listens.
    std::string api_base;
    // The stored install choice ("<data root>/hub.jxt"); empty: a first run.
    std::string install_choice = "installed";
    // Engine versions installed in the data root, each with the stand-in
    // build tool linked in.
    std::vector<std::string> engines;
    // Called with the data root before the hub starts (extra files).
    std::function<void(const std::string &root)> prepare;
};

struct DrvBox {
    f32 x, y, width, height;
    f32 cx() const { return x + width * 0.5f; }
    f32 cy() const { return y + height * 0.5f; }
};

struct DrvPixel {
    u8 r, g, b, a;
};

// ---- life ----

// Makes the device and the stand-in image, prepares a fresh data root and
// starts the engine host with the hub (its init runs; no frame yet). Null
// (after reporting) without a Vulkan device or when start-up fails.
HubDriver *drv_start(const HubDriverOptions &options = HubDriverOptions());
// Shuts the engine host down, reports validation messages, removes the data root.
void drv_stop(HubDriver *d);
// The driver drv_start made and drv_stop has not stopped, or null.
HubDriver *drv_current();

// How failures are reported (validation messages, missing elements): by
// default on standard error; hub_driver_test.h turns them into test failures.
void drv_set_failure_handler(void (*handler)(const char *message));

// ---- state ----
HubState *drv_hub(HubDriver *d);
HubBackend *drv_backend(HubDriver *d);
// "<tmp>/appdata/jx"
const std::string &drv_data_root(HubDriver *d);
// Frames run so far, and the validation layer's messages since the start.
u32 drv_frames(HubDriver *d);
u32 drv_validation_messages(HubDriver *d);

// ---- frames ----
// Runs `count` frames of the options' dt (the queued input goes to the first).
void drv_frame(HubDriver *d, u32 count = 1);
void drv_set_dt(HubDriver *d, f32 dt);
// How long drv_run_until waits by default: generous, so that a slow or
// loaded machine only makes a screen test slower, never red.
constexpr u32 DRV_WAIT_MS = 60000;
// Frames until `done` holds (checked before each frame); false once
// `budget_ms` of wall-clock time have passed without it. `pause_ms` sleeps
// between frames, so a wait on other processes and threads does not spin
// costly frames while they work.
bool drv_run_until(HubDriver *d, const std::function<bool()> &done, u32 budget_ms = DRV_WAIT_MS, u32 pause_ms = 0);
// The window's new logical size, from the next frame on.
void drv_resize(HubDriver *d, i32 width, i32 height);
// Whether a toast with `text` was shown after a frame since the last
// drv_toasts_forget: a toast lasts only a few seconds of frame time, which a
// slow machine can spend before the wait for what follows it ends.
bool drv_toast_seen(HubDriver *d, const char *text);
void drv_toasts_forget(HubDriver *d);

// ---- input ----
void drv_move(HubDriver *d, f32 x, f32 y);
// Moves over the centre of the element (last layout); false when it is not there.
bool drv_hover(HubDriver *d, const char *id);
bool drv_hover(HubDriver *d, const char *id, u32 index);
void drv_queue_button(HubDriver *d, u32 key_mouse, bool down);
void drv_queue_key(HubDriver *d, u32 key, bool down);
void drv_queue_scroll(HubDriver *d, f32 notches);
// A click at the pointer's place, or at x, y, or on the element's centre.
void drv_click_here(HubDriver *d);
void drv_click_at(HubDriver *d, f32 x, f32 y);
bool drv_click(HubDriver *d, const char *id);
bool drv_click(HubDriver *d, const char *id, u32 index);
void drv_key(HubDriver *d, u32 key);
void drv_type(HubDriver *d, const char *utf8);
// Queue as the window system does: into the window's event queue, which the
// entry point's pump drains before each frame, taking what one frame can
// (the key is one of the letters, digits, Enter, Backspace, Delete, Tab,
// Escape, Home, End or the arrows). `mods` are the InputModifier bits held
// with it; `repeat` makes a press an auto-repeat, as X brings a held key (and
// a release and press that come together: SDL takes them for a repeat).
void drv_queue_window_key(HubDriver *d, u32 key, bool down, u32 mods = 0, bool repeat = false);
void drv_queue_window_text(HubDriver *d, const char *utf8);
// Whether events wait in the window's queue.
bool drv_window_events_waiting(HubDriver *d);

// ---- reading ----
// The element's box in the last layout; false when it was not declared.
bool drv_box(HubDriver *d, const char *id, DrvBox *out);
bool drv_box(HubDriver *d, const char *id, u32 index, DrvBox *out);
bool drv_has(HubDriver *d, const char *id);
bool drv_has(HubDriver *d, const char *id, u32 index);
// Was the pointer over the element at the last pointer update.
bool drv_pointer_over(HubDriver *d, const char *id);
bool drv_pointer_over(HubDriver *d, const char *id, u32 index);

// One element of the last layout: its id's name (empty for an anonymous or
// text element), its box, the part of it its clipping ancestors let show
// (width and height 0 when none), the part its scrolling ancestors let show
// (those that only cut what overflows them count as not there), its
// parent's index in the list (-1 for a root), its parent's layout
// direction, whether it floats (a root other than the first) and whether
// it clips its children.
struct DrvElement {
    std::string name;
    DrvBox box;
    DrvBox visible;
    DrvBox scrolled;
    i32 parent;
    u32 parent_direction;
    bool floating;
    bool text;
    bool clips;
};
// Every element of the last layout, parents before their children.
std::vector<DrvElement> drv_elements(HubDriver *d);
// The pixel the screen shows (sRGB bytes): that of the last frame drawn, as
// the hub skips a frame that would draw the same picture, as in a window.
// Outside the image all zero.
DrvPixel drv_pixel(HubDriver *d, f32 x, f32 y);
// The mean of the box's pixels, for regions whose edges are soft.
DrvPixel drv_mean(HubDriver *d, const DrvBox &box);
// Every pixel the screen shows (sRGB bytes, rows top down, 4 bytes a pixel).
const std::vector<u8> &drv_screen(HubDriver *d);
// Writes what the screen shows as a PNG; a relative path is under the build folder.
bool drv_png(HubDriver *d, const std::string &path);
// Writes a picture of width by height in one opaque colour as a PNG at `path`
// (a picture for the hub to load, whose pixels are easy to tell on screen).
bool drv_write_solid_png(const std::string &path, int width, int height, u8 r, u8 g, u8 b);
// Pixels read earlier (RGBA, rows top first); a relative path is under the build folder.
bool drv_write_png(const std::string &path, int width, int height, const std::vector<u8> &pixels);
