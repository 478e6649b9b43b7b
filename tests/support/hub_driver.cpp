/*
 * Runs the hub inside a test process and lets the test script its input, step its frames and read
 * back its layout and pixels. drv_start prepares a data root, the environment and, unless
 * headless, a GPU device with an offscreen image, then starts the engine host; drv_stop takes this
 * down. Input is fed as SDL events or written straight into the host's input snapshot, and
 * drv__one_frame then lets the hub act on it. Elements are looked up in the UI's flow context as
 * the last layout left it, and pixels come from a cached copy of the offscreen image. The engine
 * host and g_driver are shared by the whole process, so a second drv_start is refused until
 * drv_stop has run.
 */
#include "support/hub_driver.h"

#include <SDL.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/ui/layout/flow.h"
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_system.h"
#include "entrypoint/entrypoint.h"
#include "entrypoint/jx_engine.h"
#include "hub/backend/hub_update.h"
#include "hub/hub_state.h"
#include "hub/hub_test_util.h"
#include "os/os.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the environment guards, declared after dir, end
// before the folder they point into does.
struct HubDriver {
    HubDriverOptions options;
    TempDir dir;
    std::unique_ptr<EnvGuard> appdata, api_base, scenario, watchdog;
    std::string root;
    std::vector<std::string> args; // the command line the host reads its lane count from
    // Points into the strings of args, so args must not grow or change once this is filled.
    std::vector<char *> argv;
    GpuRenderTarget screen = {};
    u32 width = 0, height = 0; // the screen's pixels
    f32 dt = 1.0f / 60;
    u32 frames = 0;
    // The message count when the driver started; counts are taken relative to it, so messages from
    // before the start are not charged to this driver.
    u32 validation_at_start = 0;
    // How many of the messages since the start have been reported, so that each is reported once.
    u32 validation_reported = 0;
    // What the screen shows, read on first use after a frame drew on it: a
    // frame that would draw the same picture again is skipped, as in a window.
    std::vector<u8> pixels;
    // The present count at which pixels was read. The starting value is one no real count reaches,
    // so the first read is not taken for a cached one.
    u64 pixels_presents = ~0ull;
    bool window_queue = false; // SDL's event queue is up and pumped before each frame
    // The toasts shown after frames (drv_toast_seen), and the last one's age
    // so that the same text shown again counts again.
    std::vector<std::string> toasts;
    f32 toast_age = 0;
};

// Set only once the engine host has started, so a failed drv_start does not block the next one.
static HubDriver *g_driver;

static void drv__default_failure(const char *message) { fprintf(stderr, "hub driver: %s\n", message); }
static void (*g_failure)(const char *) = drv__default_failure;

void drv_set_failure_handler(void (*handler)(const char *message)) {
    // Null puts the standard error report back.
    g_failure = handler ? handler : drv__default_failure;
}

static void drv__fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void drv__fail(const char *fmt, ...) {
    // A longer message is cut at 511 characters; vsnprintf still ends it with a null.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_failure(text);
}

HubDriver *drv_current() { return g_driver; }

// ---- start and stop ----

// The one headless device of the process, validation on.
static bool drv__make_device(bool validation) {
    // An existing device is kept as it is, so the validation choice counts only for the call that
    // creates the device.
    if (gpu_is_initialized()) return true;
    setenv("JX_GPU_VALIDATION", validation ? "1" : "0", 1);
    GpuInitDesc desc = {};
    desc.upload_ring_size = JX_MIB(64);
    return gpu_device_init(&desc) != nullptr;
}

// The window's stand-in: what the hub draws on the swapchain lands here.
static GpuRenderTarget drv__make_screen(u32 width, u32 height) {
    GpuRenderTargetDesc rd = {};
    rd.name = "hub driver screen";
    rd.width = width;
    rd.height = height;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    GpuRenderTarget target = gpu_make_render_target(&rd);
    gpu_debug_set_swapchain_stand_in(target);
    return target;
}

// Runs before the OS layer and the engine host start, so both find the environment and the files
// already in place.
static void drv__prepare_root(HubDriver *d) {
    const HubDriverOptions &o = d->options;
    d->root = d->dir.path + "/appdata/jx";
    fs::create_directories(d->root);
    d->appdata = std::make_unique<EnvGuard>("LOCALAPPDATA", (d->dir.path + "/appdata").c_str());
    d->scenario = std::make_unique<EnvGuard>("JXBUILD_SCENARIO", nullptr);
    // A test may look at a frame for a while, and a loaded machine may take
    // long over the host's start: waiting lanes must not count as stalled.
    d->watchdog = std::make_unique<EnvGuard>("JX_WATCHDOG_S", "off");
    // The option wins over the environment. A JX_API_BASE that is already set stays untouched, and
    // only when there is none does the loopback address step in.
    if (!o.api_base.empty()) d->api_base = std::make_unique<EnvGuard>("JX_API_BASE", o.api_base.c_str());
    else if (!getenv("JX_API_BASE")) d->api_base = std::make_unique<EnvGuard>("JX_API_BASE", "http://127.0.0.1:1");
    if (!o.install_choice.empty())
        hub_test::write_text(d->root + "/hub.jxt",
                             "type JxHubConfig\nversion 1\n---\ninstall_choice \"" + o.install_choice + "\"\n");
    for (const std::string &v : o.engines) hub_test::install_engine(d->root + "/engines", v);
    // Last on purpose: the callback sees hub.jxt and the engines already written and may replace
    // or extend them.
    if (o.prepare) o.prepare(d->root);
}

HubDriver *drv_start(const HubDriverOptions &options) {
    if (g_driver) {
        drv__fail("drv_start: a driver is already running in this process");
        return nullptr;
    }
    HubDriver *d = new HubDriver();
    d->options = options;
    d->dt = options.dt;
    drv__prepare_root(d);
    // An unversioned hub: the update check never swaps the test program.
    hub_update_test_set_host("", nullptr, nullptr);
    os_init();
    d->width = (u32)options.width;
    d->height = (u32)options.height;
    if (!options.headless) {
        if (!drv__make_device(options.validation)) {
            drv__fail("drv_start: no Vulkan device");
            delete d;
            return nullptr;
        }
        // Taken before the screen is made, so messages caused by making it count too.
        d->validation_at_start = gpu_debug_validation_messages();
        f32 scale = options.scale > 0 ? options.scale : 1;
        // The image is sized in device pixels: 1180 by 772 at scale 1.5 gives 1770 by 1158. width
        // and height stay logical until drv__read replaces them with the image's size.
        d->screen = drv__make_screen((u32)(d->width * scale), (u32)(d->height * scale));
    }
    // Zero lanes are raised to one.
    d->args = {"hub-driver", "--lanes", std::to_string(options.lanes ? options.lanes : 1)};
    // The pointers are taken only after args is complete, since a growing vector could move its
    // strings. The closing null is not part of the count passed on.
    for (std::string &a : d->args) d->argv.push_back(a.data());
    d->argv.push_back(nullptr);
    engine_set_command_line((int)d->args.size(), d->argv.data());
    engine_set_app(nullptr);
    EngineInitDesc desc = {};
    desc.width = (u32)options.width;
    desc.height = (u32)options.height;
    desc.dpi_scale = options.scale > 0 ? options.scale : 1;
    desc.vsync = 0;
    desc.temp_arena_size = JX_MIB(512);
    // Windowed without a window: the device made above draws.
    desc.mode = options.headless ? ENGINE_MODE_HEADLESS : ENGINE_MODE_WINDOWED;
    // The window system counts in logical units, as one that scales for the
    // program does: sizes and the pointer come as the tests give them.
    entrypoint_set_scales(desc.dpi_scale, desc.dpi_scale);
    if (!engine_init(&desc)) {
        drv__fail("drv_start: the engine host did not start");
        delete d;
        return nullptr;
    }
    g_driver = d;
    return d;
}

// With 5 messages at the start, 8 now and 1 already reported, seen is 3, so 2 are reported and the
// mark moves to 3. A driver without a screen has nothing to check.
static void drv__check_validation(HubDriver *d) {
    if (!d->screen.id) return;
    u32 seen = gpu_debug_validation_messages() - d->validation_at_start;
    if (seen > d->validation_reported) {
        drv__fail("%u Vulkan validation message(s) by frame %u (see the log above)", seen - d->validation_reported,
                  d->frames);
        d->validation_reported = seen;
    }
}

void drv_stop(HubDriver *d) {
    if (!d) return;
    // The children are reached through the backend, which belongs to the hub's state, so they must
    // be ended before the host shuts down.
    if (HubBackend *b = drv_backend(d)) hub_test::end_children(b);
    engine_shutdown();
    if (d->window_queue) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    // Checked after the shutdown so that messages from the teardown are reported as well.
    drv__check_validation(d);
    if (g_driver == d) g_driver = nullptr;
    delete d;
}

// ---- state ----

HubState *drv_hub(HubDriver *) {
    // The state hangs on the process's engine context, not on the driver, so the argument is
    // unused. Null without a context or before the app has stored its state.
    EngineContext *ctx = engine_get();
    return ctx ? (HubState *)ctx->app_state : nullptr;
}

HubBackend *drv_backend(HubDriver *d) {
    HubState *s = drv_hub(d);
    return s ? &s->backend : nullptr;
}

const std::string &drv_data_root(HubDriver *d) { return d->root; }
u32 drv_frames(HubDriver *d) { return d->frames; }
u32 drv_validation_messages(HubDriver *d) {
    return d->screen.id ? gpu_debug_validation_messages() - d->validation_at_start : 0;
}

// ---- frames ----

// JX_TEST_FRAME_DELAY_MS: a sleep after every frame, so the screen tests can
// be run as on a slow, loaded machine (a test that still passes does not
// depend on how fast frames are).
static u32 drv__frame_delay_ms() {
    // Read once per process, so changing the variable after the first frame has no effect. Text
    // that is not a number gives 0, which means no sleep.
    static const u32 delay = [] {
        const char *text = getenv("JX_TEST_FRAME_DELAY_MS");
        return text ? (u32)strtoul(text, nullptr, 10) : 0u;
    }();
    return delay;
}

static void drv__note_toast(HubDriver *d) {
    const HubBackend *b = drv_backend(d);
    if (!b || !b->toast[0]) return;
    // The same text with an age that has not gone back is the same toast still showing. Ages 0.50
    // then 0.52 add nothing; 0.52 then 0.01 means it was shown anew, and it is added again.
    bool again = !d->toasts.empty() && d->toasts.back() == b->toast && b->toast_age >= d->toast_age;
    d->toast_age = b->toast_age;
    if (!again) d->toasts.push_back(b->toast);
}

static void drv__one_frame(HubDriver *d) {
    // Window events are drained before the frame so that this frame sees them.
    if (d->window_queue) entrypoint_pump_events();
    engine_frame(d->dt);
    d->frames++;
    drv__note_toast(d);
    drv__check_validation(d);
    if (u32 delay = drv__frame_delay_ms()) os_sleep_precise((u64)delay * 1000);
}

void drv_frame(HubDriver *d, u32 count) {
    for (u32 i = 0; i < count; i++) drv__one_frame(d);
}

void drv_set_dt(HubDriver *d, f32 dt) { d->dt = dt; }

bool drv_run_until(HubDriver *d, const std::function<bool()> &done, u32 budget_ms, u32 pause_ms) {
    u64 start = os_now_ns();
    while (!done()) {
        // The clock is looked at only between frames, so a slow frame can overrun the budget. The
        // condition gets one last look when time is up; with a budget of 0 it is tested twice and
        // no frame runs.
        if (os_ns_to_ms(os_ns_between(os_now_ns(), start)) >= (f64)budget_ms) return done();
        drv__one_frame(d);
        if (pause_ms) os_sleep_precise((u64)pause_ms * 1000);
    }
    return true;
}

bool drv_toast_seen(HubDriver *d, const char *text) {
    for (const std::string &t : d->toasts)
        if (t == text) return true;
    return false;
}

// A toast still on screen is noted again after the next frame, because an empty list has no last
// entry to match it.
void drv_toasts_forget(HubDriver *d) { d->toasts.clear(); }

void drv_resize(HubDriver *d, i32 width, i32 height) {
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.data1 = width;
    e.window.data2 = height;
    entrypoint_handle_event(&e);
    // Besides telling the host, this changes the size that drv__read compares, so pixels kept from
    // another size are not reused.
    d->width = (u32)width;
    d->height = (u32)height;
}

// ---- input ----

void drv_move(HubDriver *, f32 x, f32 y) {
    const InputSnapshot *in = engine_host_input();
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = (i32)x;
    e.motion.y = (i32)y;
    // The event holds whole units: from 10.5 to 20.9 it carries a step of 10. A step below one
    // unit becomes 0, which is why the motion is looked at again at the end.
    e.motion.xrel = (i32)(x - in->pointer_x);
    e.motion.yrel = (i32)(y - in->pointer_y);
    entrypoint_handle_event(&e);
    // Whole units come through the event; the exact place stays.
    InputSnapshot *snapshot = engine_host_input();
    snapshot->pointer_x = x;
    snapshot->pointer_y = y;
    // A move onto the place the pointer already is still aims it there: a
    // press that follows counts on whatever is under it now.
    if (snapshot->motion_dx == 0 && snapshot->motion_dy == 0) snapshot->motion_dx = 1.0f / 1024;
}

// At the pointer's place, as a real button's event comes.
static SDL_Event drv__button_event(u32 key_mouse, bool down) {
    const InputSnapshot *in = engine_host_input();
    SDL_Event e = {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    // Any key other than the right or middle mouse button is sent as the left one.
    e.button.button = key_mouse == KEY_MOUSE_RIGHT ? SDL_BUTTON_RIGHT
                      : key_mouse == KEY_MOUSE_MIDDLE ? SDL_BUTTON_MIDDLE
                                                      : SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = (i32)in->pointer_x;
    e.button.y = (i32)in->pointer_y;
    return e;
}

void drv_queue_button(HubDriver *, u32 key_mouse, bool down) {
    InputSnapshot *in = engine_host_input();
    // Saved before the event is handled, because the event carries the place cut to whole units.
    f32 x = in->pointer_x, y = in->pointer_y;
    SDL_Event e = drv__button_event(key_mouse, down);
    entrypoint_handle_event(&e);
    // Whole units come through the event; the exact place stays.
    in->pointer_x = x;
    in->pointer_y = y;
}

void drv_queue_key(HubDriver *, u32 key, bool down) {
    // Goes straight into the snapshot, past SDL and the entry point's key translation;
    // drv_queue_window_key is the way that includes them.
    InputEvent e = input_event_key(down ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP, key);
    input_snapshot_push(engine_host_input(), &e);
}

void drv_queue_scroll(HubDriver *, f32 notches) {
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    // Half a notch gives 0 here, so the fraction survives only in preciseY.
    e.wheel.y = (i32)notches;
    e.wheel.preciseY = notches;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    entrypoint_handle_event(&e);
}

void drv_click_here(HubDriver *d) {
    // Press and release are kept in separate frames, and a drv_move queued before lands in the
    // press's frame.
    drv_queue_button(d, KEY_MOUSE_LEFT, true);
    drv__one_frame(d);
    drv_queue_button(d, KEY_MOUSE_LEFT, false);
    drv__one_frame(d);
}

void drv_click_at(HubDriver *d, f32 x, f32 y) {
    drv_move(d, x, y);
    drv_click_here(d);
}

// Shared by both forms of drv_click. An index of -1 means an id without one; the wider type keeps
// every u32 index apart from it.
static bool drv__click_box(HubDriver *d, bool found, const DrvBox &box, const char *id, i64 index) {
    if (!found) {
        if (index < 0) drv__fail("drv_click: no element \"%s\" in the last layout", id);
        else drv__fail("drv_click: no element \"%s\" %lld in the last layout", id, (long long)index);
        return false;
    }
    drv_click_at(d, box.cx(), box.cy());
    return true;
}

bool drv_click(HubDriver *d, const char *id) {
    DrvBox box = {};
    bool found = drv_box(d, id, &box);
    return drv__click_box(d, found, box, id, -1);
}

bool drv_click(HubDriver *d, const char *id, u32 index) {
    DrvBox box = {};
    bool found = drv_box(d, id, index, &box);
    return drv__click_box(d, found, box, id, index);
}

void drv_key(HubDriver *d, u32 key) {
    // The release of the same key still waiting gets its own frame, or the
    // press would land in the release's frame and not count as a press.
    const InputSnapshot *in = engine_host_input();
    // One frame is enough to let the waiting release through, and the loop must end there because
    // the frame changes the event list it walks.
    for (u32 i = 0; i < in->event_count; i++) {
        const InputEvent &e = in->events[i];
        if (e.type == INPUT_EVENT_KEY_UP && e.a.u == key) {
            drv__one_frame(d);
            break;
        }
    }
    drv_queue_key(d, key, true);
    drv__one_frame(d);
    // Left waiting for whichever frame comes next; a test that needs the key up must run one.
    drv_queue_key(d, key, false);
}

// Sends the text in pieces, one SDL text event and one frame for each. The text must be valid
// UTF-8; an empty one runs no frame.
void drv_type(HubDriver *d, const char *utf8) {
    // Sixteen characters a frame stay below the snapshot's twenty events.
    const char *p = utf8;
    while (*p) {
        SDL_Event e = {};
        e.type = SDL_TEXTINPUT;
        u32 n = 0, chars = 0;
        // The event's text holds 32 bytes with its null, so a character is begun only while four
        // more bytes fit. Sixteen letters go in one piece, but of four-byte characters only seven
        // do: at 28 bytes, 28 + 4 is no longer below 32.
        while (p[n] && chars < 16 && n + 4 < sizeof e.text.text) {
            // Takes the lead byte; the continuation bytes, whose top bits are 10, follow it, so a
            // piece never ends inside a character.
            n++;
            while ((p[n] & 0xC0) == 0x80) n++;
            chars++;
        }
        memcpy(e.text.text, p, n);
        e.text.text[n] = 0;
        entrypoint_handle_event(&e);
        drv__one_frame(d);
        p += n;
    }
}

// Opened on first use and then kept until drv_stop. Setting the flag is also what makes
// drv__one_frame start pumping events.
static bool drv__open_window_queue(HubDriver *d) {
    if (d->window_queue) return true;
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
        drv__fail("drv_queue_window_*: no SDL event queue: %s", SDL_GetError());
        return false;
    }
    d->window_queue = true;
    return true;
}

static SDL_Keycode drv__sdl_key(u32 key) {
    // Relies on the letters being numbered in order and lowest among the keys, so that KEY_A + 2
    // gives SDLK_a + 2, the letter c.
    if (key <= KEY_Z) return SDLK_a + (SDL_Keycode)(key - KEY_A);
    if (key >= KEY_0 && key <= KEY_9) return SDLK_0 + (SDL_Keycode)(key - KEY_0);
    switch (key) {
    case KEY_ENTER: return SDLK_RETURN;
    case KEY_BACKSPACE: return SDLK_BACKSPACE;
    case KEY_DELETE: return SDLK_DELETE;
    case KEY_TAB: return SDLK_TAB;
    case KEY_ESCAPE: return SDLK_ESCAPE;
    case KEY_HOME: return SDLK_HOME;
    case KEY_END: return SDLK_END;
    case KEY_LEFT: return SDLK_LEFT;
    case KEY_RIGHT: return SDLK_RIGHT;
    case KEY_UP: return SDLK_UP;
    case KEY_DOWN: return SDLK_DOWN;
    default: return SDLK_UNKNOWN;
    }
}

void drv_queue_window_key(HubDriver *d, u32 key, bool down, u32 mods, bool repeat) {
    SDL_Keycode sym = drv__sdl_key(key);
    // The symbol must also translate back to the same key through the entry point's own table;
    // otherwise the hub would receive a different key than the test named.
    if (sym == SDLK_UNKNOWN || entrypoint_key_from_sdl(sym, 0) != key) {
        drv__fail("drv_queue_window_key: key %u has no SDL key here", key);
        return;
    }
    if (!drv__open_window_queue(d)) return;
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.type = e.type;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    // Only shift, control and alt are carried over, each as its left-hand key; other bits in mods
    // are dropped.
    e.key.keysym.mod = (u16)((mods & INPUT_MOD_SHIFT ? KMOD_LSHIFT : 0) | (mods & INPUT_MOD_CONTROL ? KMOD_LCTRL : 0) |
                             (mods & INPUT_MOD_ALT ? KMOD_LALT : 0));
    e.key.repeat = repeat ? 1 : 0;
    // SDL returns 1 when the event was queued, 0 when a filter dropped it and a negative number on
    // an error, so anything but 1 is reported.
    if (SDL_PushEvent(&e) != 1) drv__fail("drv_queue_window_key: %s", SDL_GetError());
}

void drv_queue_window_text(HubDriver *d, const char *utf8) {
    if (!drv__open_window_queue(d)) return;
    SDL_Event e = {};
    e.type = SDL_TEXTINPUT;
    // Text beyond 31 bytes is cut to fit the event, so longer text needs several calls.
    snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    if (SDL_PushEvent(&e) != 1) drv__fail("drv_queue_window_text: %s", SDL_GetError());
}

bool drv_window_events_waiting(HubDriver *d) {
    // Without an open queue the answer is false and SDL is not asked.
    return d->window_queue && SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

bool drv_hover(HubDriver *d, const char *id) {
    DrvBox box;
    // A missing element is only returned as false, not reported as a failure as drv_click does,
    // and the pointer stays where it was.
    if (!drv_box(d, id, &box)) return false;
    drv_move(d, box.cx(), box.cy());
    return true;
}

bool drv_hover(HubDriver *d, const char *id, u32 index) {
    DrvBox box;
    if (!drv_box(d, id, index, &box)) return false;
    drv_move(d, box.cx(), box.cy());
    return true;
}

// ---- reading ----

// The hub's UI system; null before the hub has one.
template <typename State> static UISystem *drv__ui_of(State *s) {
    // A state type with no ui member compiles too and reads as no UI. The check has to sit in a
    // template, where the branch not taken is never compiled for that type.
    if constexpr (requires { s->ui; }) return s ? s->ui : nullptr;
    else return nullptr;
}

static FlowContext *drv__flow(HubDriver *d) {
    UISystem *ui = drv__ui_of(drv_hub(d));
    return ui ? ui->flow : nullptr;
}

static bool drv__box(HubDriver *d, FlowElementId id, DrvBox *out) {
    FlowContext *flow = drv__flow(d);
    if (!flow) return false;
    // The flow lookups work on the current context, so the hub's is put in for their duration and
    // the earlier one is put back before any return.
    FlowContext *previous = flow_get_context();
    flow_set_context(flow);
    FlowElementBox b = flow_element_box(id);
    // The id map keeps an element a few layouts after its last declaration;
    // only those of the last layout count (registered one generation ahead).
    FlowHashMapItem *item = flow_id_map_find(id.id);
    // If the context's generation is 7, an element of the last layout carries 8, while one last
    // declared a layout earlier carries 7 and is refused. The item is read only when the box was
    // found.
    bool in_last = b.found && item->elementId.id == id.id && item->generation == flow->generation + 1;
    flow_set_context(previous);
    if (!in_last) return false;
    *out = {b.x, b.y, b.width, b.height};
    return true;
}

bool drv_box(HubDriver *d, const char *id, DrvBox *out) { return drv__box(d, ui_id(id), out); }
bool drv_box(HubDriver *d, const char *id, u32 index, DrvBox *out) { return drv__box(d, ui_idi(id, index), out); }

bool drv_has(HubDriver *d, const char *id) {
    DrvBox box;
    return drv_box(d, id, &box);
}

bool drv_has(HubDriver *d, const char *id, u32 index) {
    DrvBox box;
    return drv_box(d, id, index, &box);
}

static bool drv__pointer_over(HubDriver *d, FlowElementId id) {
    FlowContext *flow = drv__flow(d);
    if (!flow) return false;
    FlowContext *previous = flow_get_context();
    flow_set_context(flow);
    bool over = flow_pointer_over(id);
    flow_set_context(previous);
    return over;
}

bool drv_pointer_over(HubDriver *d, const char *id) { return drv__pointer_over(d, ui_id(id)); }
bool drv_pointer_over(HubDriver *d, const char *id, u32 index) { return drv__pointer_over(d, ui_idi(id, index)); }

// The overlap of {0, 0, 100, 50} and {80, 20, 100, 100} is {80, 20, 20, 30}. Boxes that only touch
// or lie apart give width and height 0, never a negative size.
static DrvBox drv__intersect(const DrvBox &a, const DrvBox &b) {
    f32 x0 = a.x > b.x ? a.x : b.x, y0 = a.y > b.y ? a.y : b.y;
    f32 x1 = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
    f32 y1 = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
    if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

static const FlowHashMapItem *drv__item_of(FlowContext *c, const FlowLayoutElement *e) {
    // Slots count from 1, so slot 1 is items[0] and a slot equal to the length is still valid; 0
    // means the element has no entry in the map.
    if (e->mapSlot <= 0 || e->mapSlot > c->idMapItems.length) return nullptr;
    return &c->idMapItems.items[e->mapSlot - 1];
}

// Appends the element and its subtree; `clip` is what its clipping
// ancestors leave visible.
static void drv__walk(FlowContext *c, std::vector<DrvElement> *out, i32 index, i32 parent, u32 parent_direction,
                      bool floating, DrvBox clip, DrvBox scroll) {
    const FlowLayoutElement *e = &c->layoutElements.items[index];
    const FlowHashMapItem *item = drv__item_of(c, e);
    DrvElement el{};
    if (item) {
        el.box = {item->boundingBox.x, item->boundingBox.y, item->boundingBox.width, item->boundingBox.height};
        const FlowString &name = item->elementId.stringId;
        if (name.chars && name.length > 0) el.name.assign(name.chars, (size_t)name.length);
    }
    // Uses the clip handed down by the ancestors; the element's own clipping applies only to its
    // children, through inner and inner_scroll.
    el.visible = drv__intersect(el.box, clip);
    el.scrolled = drv__intersect(el.box, scroll);
    el.parent = parent;
    el.parent_direction = parent_direction;
    el.floating = floating;
    el.text = e->textElementData != nullptr;
    // Taken before the push, so it is the index this element is about to get and the one its
    // children store as their parent.
    i32 self = (i32)out->size();
    out->push_back(el);
    DrvBox inner = clip, inner_scroll = scroll;
    const FlowClipConfig *cc = (e->configMask & (1u << FLOW_CONFIG_CLIP)) ? flow__clip_config(e) : nullptr;
    if (cc && item) {
        // Each band limits one axis and is practically endless on the other, so an element that
        // clips only sideways leaves its children's height alone.
        DrvBox across = {el.box.x, -1e9f, el.box.width, 2e9f}, down = {-1e9f, el.box.y, 2e9f, el.box.height};
        if (cc->horizontal) inner = drv__intersect(inner, across);
        if (cc->vertical) inner = drv__intersect(inner, down);
        // An axis that clips without scrolling narrows visible but not scrolled, which is how the
        // two boxes come to differ.
        if (cc->horizontal && !cc->noScrollX) inner_scroll = drv__intersect(inner_scroll, across);
        if (cc->vertical && !cc->noScrollY) inner_scroll = drv__intersect(inner_scroll, down);
        (*out)[(size_t)self].clips = cc->horizontal || cc->vertical;
    }
    u32 direction = e->layoutConfig ? e->layoutConfig->layoutDirection : 0;
    const i32 *children = flow__children(c, e);
    for (i32 i = 0; i < e->childCount; i++)
        drv__walk(c, out, children[i], self, direction, false, inner, inner_scroll);
}

std::vector<DrvElement> drv_elements(HubDriver *d) {
    std::vector<DrvElement> out;
    FlowContext *c = drv__flow(d);
    if (!c) return out;
    FlowContext *previous = flow_get_context();
    flow_set_context(c);
    const f32 huge = 1e9f;
    // Root 0 is the main tree and the later ones are floating, hence r > 0 below. Each root starts
    // with a parent of -1.
    for (i32 r = 0; r < c->treeRoots.length; r++) {
        const FlowTreeRoot &root = c->treeRoots.items[r];
        DrvBox clip = {-huge, -huge, 2 * huge, 2 * huge};
        // The lookup's result is compared with the id asked for, so a result for some other
        // element does not count; the root then keeps the boundless clip.
        if (root.clipElementId && flow_id_map_find(root.clipElementId)->elementId.id == root.clipElementId) {
            FlowBoundingBox b = flow_clip_rect(root.clipElementId); // its clipping ancestors' too
            clip = {b.x, b.y, b.width, b.height};
        }
        drv__walk(c, &out, root.layoutElementIndex, -1, 0, r > 0, clip, clip);
    }
    flow_set_context(previous);
    return out;
}

static void drv__read(HubDriver *d) {
    u64 presents = gpu_present_count();
    // The copy is reused only while neither the present count nor the size has changed, so many
    // drv_pixel calls after one frame cost a single read back.
    if (d->pixels_presents == presents && d->pixels.size() == (size_t)d->width * d->height * 4) return;
    // Marked before the read, so a read that fails is reported once and not again for each pixel
    // asked for until the next present.
    d->pixels_presents = presents;
    if (!d->screen.id) {
        d->pixels.assign((size_t)d->width * d->height * 4, 0);
        return;
    }
    // The image's own size takes over here: at scale 2, 1180 by 772 becomes 2360 by 1544. Callers
    // must therefore use width and height only after drv__read.
    GpuSize2 size = gpu_render_target_size(d->screen, 0);
    d->width = (u32)size.width;
    d->height = (u32)size.height;
    d->pixels.assign((size_t)d->width * d->height * 4, 0);
    // The GPU must have finished drawing into the image before its texture is copied out.
    gpu_debug_wait_idle();
    if (!gpu_debug_read_texture(gpu_render_target_texture(d->screen, 0), 0, d->pixels.data(), d->pixels.size()))
        drv__fail("drv_pixel: the screen could not be read back");
}

DrvPixel drv_pixel(HubDriver *d, f32 x, f32 y) {
    drv__read(d);
    // Tested while still floats, since converting a negative one to an unsigned number is
    // undefined.
    if (x < 0 || y < 0 || x >= (f32)d->width || y >= (f32)d->height) return {0, 0, 0, 0};
    // Fractions are dropped: x 2.7, y 1 on a screen 1180 wide gives byte (1180 + 2) * 4 = 4728.
    const u8 *p = &d->pixels[((size_t)(u32)y * d->width + (u32)x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

DrvPixel drv_mean(HubDriver *d, const DrvBox &box) {
    drv__read(d);
    u64 sum[4] = {}, n = 0;
    // Both edges are cut to whole pixels and the far one is left out: x 10.6 with width 2 covers
    // columns 10 and 11. A box thinner than a pixel may cover none and then gives all zero.
    for (i32 y = (i32)box.y; y < (i32)(box.y + box.height); y++) {
        for (i32 x = (i32)box.x; x < (i32)(box.x + box.width); x++) {
            // Pixels off the screen are left out of the count as well as the sum, so they do not
            // darken the mean.
            if (x < 0 || y < 0 || (u32)x >= d->width || (u32)y >= d->height) continue;
            const u8 *p = &d->pixels[((size_t)y * d->width + (u32)x) * 4];
            for (int c = 0; c < 4; c++) sum[c] += p[c];
            n++;
        }
    }
    if (!n) return {0, 0, 0, 0};
    // Adding n / 2 rounds to the nearest: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3. The mean
    // is one of sRGB bytes, not of linear light.
    return {(u8)((sum[0] + n / 2) / n), (u8)((sum[1] + n / 2) / n), (u8)((sum[2] + n / 2) / n),
            (u8)((sum[3] + n / 2) / n)};
}

bool drv_write_solid_png(const std::string &path, int width, int height, u8 r, u8 g, u8 b) {
    std::vector<u8> pixels((size_t)width * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = 255;
    }
    // The path is used as given and no folder is made, unlike in drv_write_png.
    return stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4) != 0;
}

// pixels must hold at least width * height * 4 bytes; the size is not checked here.
bool drv_write_png(const std::string &path, int width, int height, const std::vector<u8> &pixels) {
    std::string full = path.empty() || path[0] == '/' ? path : binary_dir() + "/" + path;
    std::error_code ec;
    // An error in making the folders is not reported by itself; it shows when the write that
    // follows returns false.
    fs::create_directories(fs::path(full).parent_path(), ec);
    return stbi_write_png(full.c_str(), width, height, 4, pixels.data(), width * 4) != 0;
}

const std::vector<u8> &drv_screen(HubDriver *d) {
    drv__read(d);
    // This is the driver's own buffer, which a later read overwrites and drv_stop frees; copy it
    // to compare two frames.
    return d->pixels;
}

bool drv_png(HubDriver *d, const std::string &path) {
    // Must come before the size is used, because the read may replace width and height.
    drv__read(d);
    return drv_write_png(path, (int)d->width, (int)d->height, d->pixels);
}
