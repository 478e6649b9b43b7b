// The program's entry on Linux: the command line (run mode, usage, the
// arguments it skips), SDL's key codes, the event pump that fills the
// frame's input snapshot (keys, characters, the pointer, the wheel, dropped
// files, game pads) a frame's worth at a time, and the program's start and
// main loop with its pacing. The window itself (its state, scales, saved
// placement, creation and raise) is in entrypoint_window_linux.cpp.
#include "entrypoint/entrypoint_internal_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "engine/gpu/gpu.h"
#include "entrypoint/frame_pacing.h"
#include "entrypoint/linux_gamepad.h"
#include "lib/crash_report.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_console.h"
#include "os/os_files.h"
#include "os/os_instance.h"
#include "os/os_shell.h"
#include "os/os_user_files.h"
#include "os/os_x11_linux.h"

static constexpr u32 ENTRY_TEMP_ARENA_SIZE = 536870912; // 512 MiB per temp arena, committed as used

// ---- run mode ----

u32 entrypoint_run_mode(int argc, char **argv, const JxAppConfig *config) {
    for (int i = 1; i < argc; i++) {
        if (cstr_equal(argv[i], "--headless")) return ENGINE_MODE_HEADLESS;
        if (config->headless_option && cstr_equal(argv[i], config->headless_option)) return ENGINE_MODE_HEADLESS;
    }
    return config->mode;
}

static bool entrypoint__is_help(const char *arg) { return cstr_equal(arg, "--help") || cstr_equal(arg, "-h"); }

u32 entrypoint_argument_span(int argc, char **argv, int i, const JxAppConfig *config) {
    JX_ASSERT(i > 0 && i < argc);
    const char *arg = argv[i];
    if (cstr_equal(arg, "--lanes")) return i + 1 < argc ? 2 : 1;
    if (entrypoint__is_help(arg) || cstr_equal(arg, "--headless")) return 1;
    if (config->headless_option && cstr_equal(arg, config->headless_option)) return 1;
    return 0;
}

u32 entrypoint_check_arguments(int argc, char **argv, const JxAppConfig *config) {
    for (int i = 1; i < argc;) {
        u32 span = entrypoint_argument_span(argc, argv, i, config);
        if (span == 1 && entrypoint__is_help(argv[i])) return ENTRYPOINT_ARGS_HELP;
        i += span ? (int)span : 1;
    }
    return ENTRYPOINT_ARGS_RUN;
}

void entrypoint_usage(char *out, u32 size, const char *program) {
    StringBuilder sb;
    sb_init(&sb, out, size);
    sb_format(&sb,
                         "usage: % [--headless] [--lanes N|auto]\n"
                         "\n"
                         "  --headless        run without a window, ten frames a second\n"
                         "  --lanes N|auto    how many lanes (threads) share the work\n"
                         "  --help            print this help and exit\n"
                         "\n"
                         "environment:\n"
                         "  JX_API_BASE       the web service's base address\n"
                         "  JX_ACCESS_TOKEN   the access token; nothing is uploaded without one\n"
                         "  JX_ACCOUNT_ID     the account the uploads are made for\n"
                         "  JX_LANES          the lane count when --lanes is not given\n"
                         "  JX_LANE_PLACEMENT \"on\" pins each lane to a processor\n"
                         "  JX_WATCHDOG_S     seconds a lane, the frame loop or the put thread may go\n"
                         "                    without progress before the program stops (default 10)\n"
                         "  JX_GPU_VALIDATION 1 loads the Vulkan validation layer\n"
                         "  DO_NOT_TRACK      switches usage telemetry off\n",
                         str_file_name(str(program && program[0] ? program : "tolvar-studio")));
}

// Runs before the OS layer starts: nothing is logged, the answer goes to the
// terminal that asked. 0 after "--help"; -1 when the program is to run, which
// it does past arguments it does not take, each named on standard error.
static int entrypoint__answer_arguments(int argc, char **argv, const JxAppConfig *config) {
    static char usage[4096];
    entrypoint_usage(usage, sizeof usage, argc > 0 ? argv[0] : nullptr);
    if (entrypoint_check_arguments(argc, argv, config) == ENTRYPOINT_ARGS_HELP) {
        fputs(usage, stdout);
        fflush(stdout);
        return 0;
    }
    const char *program = str_file_name(str(argc > 0 && argv[0] ? argv[0] : "")).value;
    bool skipped = false;
    for (int i = 1; i < argc;) {
        u32 span = entrypoint_argument_span(argc, argv, i, config);
        if (span == 0) {
            fprintf(stderr, "%s: unknown argument '%s' skipped\n", program, argv[i]);
            skipped = true;
        }
        i += span ? (int)span : 1;
    }
    if (skipped) {
        fputs(usage, stderr);
        fflush(stderr);
    }
    return -1;
}

// ---- keys ----

static u32 entrypoint__key_from_scancode(i32 sc) {
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return KEY_A + (u32)(sc - SDL_SCANCODE_A);
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return KEY_0 + 1 + (u32)(sc - SDL_SCANCODE_1);
    switch (sc) {
    case SDL_SCANCODE_0: return KEY_0;
    case SDL_SCANCODE_LEFTBRACKET: return KEY_LEFT_BRACKET;
    case SDL_SCANCODE_RIGHTBRACKET: return KEY_RIGHT_BRACKET;
    case SDL_SCANCODE_GRAVE: return KEY_GRAVE_ACCENT;
    case SDL_SCANCODE_MINUS: return KEY_MINUS;
    case SDL_SCANCODE_EQUALS: return KEY_EQUALS;
    case SDL_SCANCODE_SEMICOLON: return KEY_SEMICOLON;
    case SDL_SCANCODE_APOSTROPHE: return KEY_APOSTROPHE;
    case SDL_SCANCODE_COMMA: return KEY_COMMA;
    case SDL_SCANCODE_PERIOD: return KEY_PERIOD;
    case SDL_SCANCODE_SLASH: return KEY_SLASH;
    case SDL_SCANCODE_BACKSLASH: return KEY_BACKSLASH;
    default: return KEY_COUNT;
    }
}

u32 entrypoint_key_from_sdl(i32 sym, i32 scancode) {
    if (sym >= SDLK_a && sym <= SDLK_z) return KEY_A + (u32)(sym - SDLK_a);
    if (sym >= SDLK_0 && sym <= SDLK_9) return KEY_0 + (u32)(sym - SDLK_0);
    if (sym >= SDLK_F1 && sym <= SDLK_F12) return KEY_F1 + (u32)(sym - SDLK_F1);
    switch (sym) {
    case SDLK_UP: return KEY_UP;
    case SDLK_DOWN: return KEY_DOWN;
    case SDLK_LEFT: return KEY_LEFT;
    case SDLK_RIGHT: return KEY_RIGHT;
    case SDLK_SPACE: return KEY_SPACE;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return KEY_ENTER;
    case SDLK_ESCAPE: return KEY_ESCAPE;
    case SDLK_TAB: return KEY_TAB;
    case SDLK_BACKSPACE: return KEY_BACKSPACE;
    case SDLK_DELETE: return KEY_DELETE;
    case SDLK_INSERT: return KEY_INSERT;
    case SDLK_HOME: return KEY_HOME;
    case SDLK_END: return KEY_END;
    case SDLK_PAGEUP: return KEY_PAGE_UP;
    case SDLK_PAGEDOWN: return KEY_PAGE_DOWN;
    case SDLK_LSHIFT: return KEY_LEFT_SHIFT;
    case SDLK_RSHIFT: return KEY_RIGHT_SHIFT;
    case SDLK_LCTRL: return KEY_LEFT_CONTROL;
    case SDLK_RCTRL: return KEY_RIGHT_CONTROL;
    case SDLK_LALT: return KEY_LEFT_ALT;
    case SDLK_RALT: return KEY_RIGHT_ALT;
    case SDLK_LEFTBRACKET: return KEY_LEFT_BRACKET;
    case SDLK_RIGHTBRACKET: return KEY_RIGHT_BRACKET;
    case SDLK_BACKQUOTE: return KEY_GRAVE_ACCENT;
    case SDLK_MINUS: return KEY_MINUS;
    case SDLK_EQUALS: return KEY_EQUALS;
    case SDLK_SEMICOLON: return KEY_SEMICOLON;
    case SDLK_QUOTE: return KEY_APOSTROPHE;
    case SDLK_COMMA: return KEY_COMMA;
    case SDLK_PERIOD: return KEY_PERIOD;
    case SDLK_SLASH: return KEY_SLASH;
    case SDLK_BACKSLASH: return KEY_BACKSLASH;
    default: break;
    }
    // A key of a non-Latin layout names a character we have no code for:
    // take the key in its place, as a Latin layout would name it.
    if (!(sym & SDLK_SCANCODE_MASK) && sym >= 128) return entrypoint__key_from_scancode(scancode);
    return KEY_COUNT;
}

// ---- events into the snapshot ----

static bool entrypoint__key_acts(const SDL_KeyboardEvent *k);

static u32 entrypoint__mods(u16 mod) {
    u32 mods = 0;
    if (mod & KMOD_SHIFT) mods |= INPUT_MOD_SHIFT;
    if (mod & KMOD_CTRL) mods |= INPUT_MOD_CONTROL;
    if (mod & KMOD_ALT) mods |= INPUT_MOD_ALT;
    return mods;
}

static void entrypoint__push(const InputEvent &e) { input_snapshot_push(engine_host_input(), &e); }

static void entrypoint__key_event(const SDL_KeyboardEvent *k) {
    bool down = k->type == SDL_KEYDOWN;
    // F4 going down or up with Alt held asks to quit.
    if (k->keysym.sym == SDLK_F4 && (k->keysym.mod & KMOD_ALT)) engine_request_quit();
    u32 code = entrypoint_key_from_sdl(k->keysym.sym, k->keysym.scancode);
    if (code == KEY_COUNT) return;
    // A frame takes presses of one acting key; the modifiers of their own
    // press go with them, as the keys around them in a burst may have let
    // them go by then.
    if (entrypoint__key_acts(k)) entrypoint__push(input_event_key_with_mods(code, entrypoint__mods(k->keysym.mod)));
    else entrypoint__push(input_event_key(down ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP, code));
}

static void entrypoint__text_event(const char *text) {
    u16 units[SDL_TEXTINPUTEVENT_TEXT_SIZE * 2];
    u32 n = utf8_to_utf16(text, (u32)strlen(text), units, JX_COUNT(units));
    n = min_u32(n, JX_COUNT(units));
    for (u32 i = 0; i < n; i++) entrypoint__push(input_event_character(units[i]));
}

// A button's event carries the place it happened at: the frame sees the
// press or release there, even where no motion brought the pointer (an
// inactive window's motion is not taken).
static void entrypoint__button_event(const SDL_MouseButtonEvent *b) {
    u32 key;
    switch (b->button) {
    case SDL_BUTTON_LEFT: key = KEY_MOUSE_LEFT; break;
    case SDL_BUTTON_RIGHT: key = KEY_MOUSE_RIGHT; break;
    case SDL_BUTTON_MIDDLE: key = KEY_MOUSE_MIDDLE; break;
    default: return;
    }
    InputSnapshot *in = engine_host_input();
    in->pointer_x = entrypoint_logical((f32)b->x);
    in->pointer_y = entrypoint_logical((f32)b->y);
    entrypoint__push(input_event_key(b->type == SDL_MOUSEBUTTONDOWN ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP, key));
}

static void entrypoint__wheel_event(const SDL_MouseWheelEvent *w) {
    f32 notches = w->preciseY;
    if (w->direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
    if (notches != 0) entrypoint__push(input_event_scroll(0, notches));
}

// Motion counts only while the window has focus: hovering over an inactive
// window neither moves the application's pointer nor brings it motion.
static void entrypoint__motion_event(const SDL_MouseMotionEvent *m) {
    if (!engine_host()->focused || g_win.buttons_this_pump) return;
    InputSnapshot *in = engine_host_input();
    in->motion_dx += entrypoint_logical((f32)m->xrel);
    in->motion_dy += entrypoint_logical((f32)m->yrel);
    in->pointer_x = entrypoint_logical((f32)m->x);
    in->pointer_y = entrypoint_logical((f32)m->y);
}

// ---- dropped files ----

static void entrypoint__drop_begin() {
    if (!g_win.drop_arena) g_win.drop_arena = ARENA_CREATE(JX_MIB(16), JX_KIB(64));
    arena_reset(g_win.drop_arena);
    g_win.drop_first = g_win.drop_last = nullptr;
    g_win.drop_count = 0;
}

static void entrypoint__drop_file(const char *path) {
    if (!path) return;
    if (!g_win.drop_arena) entrypoint__drop_begin();
    Allocator a = allocator_arena(g_win.drop_arena);
    DropPath *p = alloc_struct<DropPath>(a);
    p->path = cstr_dup(a, path, (u32)strlen(path));
    if (g_win.drop_last) g_win.drop_last->next = p;
    else g_win.drop_first = p;
    g_win.drop_last = p;
    g_win.drop_count++;
}

// One SDL drop (its files between begin and complete) becomes one batch;
// files that vanished in the meantime are left out.
static void entrypoint__drop_complete() {
    os_drag_hover_set(0, 0, 0, 0);
    u32 n = g_win.drop_count;
    if (n == 0 || !g_win.drop_arena) return;
    Allocator a = allocator_arena(g_win.drop_arena);
    const char **paths = alloc_array<const char *>(a, n);
    u32 *flags = alloc_array<u32>(a, n);
    u64 *sizes = alloc_array<u64>(a, n);
    u32 count = 0;
    for (DropPath *p = g_win.drop_first; p; p = p->next) {
        OsFileInfo info;
        if (!os_file_info(p->path, &info)) continue;
        paths[count] = p->path;
        flags[count] = (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
        sizes[count] = ((u64)info.size_high << 32) | info.size_low;
        count++;
    }
    const InputSnapshot *in = engine_host_input();
    os_user_files_push(0, in->pointer_x, in->pointer_y, paths, flags, sizes, count);
    g_win.drop_first = g_win.drop_last = nullptr;
    g_win.drop_count = 0;
}

// ---- the pump ----

void entrypoint_handle_event(const SDL_Event *e) {
    switch (e->type) {
    case SDL_QUIT: engine_request_quit(); break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: entrypoint__key_event(&e->key); break;
    case SDL_TEXTINPUT: entrypoint__text_event(e->text.text); break;
    case SDL_MOUSEMOTION: entrypoint__motion_event(&e->motion); break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: entrypoint__button_event(&e->button); break;
    case SDL_MOUSEWHEEL: entrypoint__wheel_event(&e->wheel); break;
    case SDL_WINDOWEVENT: entrypoint_window_event(&e->window); break;
    case SDL_DROPBEGIN: entrypoint__drop_begin(); break;
    case SDL_DROPFILE: entrypoint__drop_file(e->drop.file); break;
    case SDL_DROPCOMPLETE: entrypoint__drop_complete(); break;
    case SDL_CONTROLLERDEVICEADDED: gamepad_controller_added(e->cdevice.which); break;
    case SDL_CONTROLLERDEVICEREMOVED: gamepad_controller_removed(e->cdevice.which); break;
    case SDL_JOYDEVICEADDED:
        gamepad_hid_scan();
        gamepad_request_repoll();
        break;
    default: break;
    }
}

// How many of the frame's input events an SDL event becomes.
static u32 entrypoint__events_needed(const SDL_Event *e) {
    switch (e->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL: return 1;
    case SDL_TEXTINPUT: {
        u16 units[SDL_TEXTINPUTEVENT_TEXT_SIZE * 2];
        u32 n = utf8_to_utf16(e->text.text, (u32)strlen(e->text.text), units, JX_COUNT(units));
        return min_u32(n, JX_COUNT(units));
    }
    default: return 0;
    }
}

// The bit of a press or release of one of the three buttons a frame sees; 0
// for any other event.
static u32 entrypoint__button_bit(const SDL_Event *e) {
    if (e->type != SDL_MOUSEBUTTONDOWN && e->type != SDL_MOUSEBUTTONUP) return 0;
    u8 button = e->button.button;
    return button == SDL_BUTTON_LEFT || button == SDL_BUTTON_RIGHT || button == SDL_BUTTON_MIDDLE ? 1u << button : 0;
}

// A frame holds a bounded number of input events. When a slow frame lets
// more queue up (fast typing is three events a key), the ones that do not
// fit stay in SDL's queue for the next frame instead of being dropped; an
// event larger than a whole frame's room is still taken by an empty one.
// A frame also takes at most one transition of each mouse button, and no
// motion after one: a click whose press and release fell into one slow
// frame would never be seen pressed, and motion after a press would move
// it away from where it happened.
// A key that does something by itself rather than through the character it
// types: a press of Enter, Backspace, an arrow and the like, or of any key
// with Control or Alt held (a shortcut), its auto-repeats included (each one
// acts, as a press does). Modifiers alone do not count.
static bool entrypoint__key_acts(const SDL_KeyboardEvent *k) {
    if (k->type != SDL_KEYDOWN) return false;
    u32 key = entrypoint_key_from_sdl(k->keysym.sym, k->keysym.scancode);
    if (key == KEY_COUNT || (key >= KEY_LEFT_SHIFT && key <= KEY_RIGHT_ALT)) return false;
    if (k->keysym.mod & (KMOD_CTRL | KMOD_ALT)) return true;
    bool types = key <= KEY_9 || key == KEY_SPACE || key >= KEY_LEFT_BRACKET;
    return !types;
}

// The frame's input keeps characters apart from key flags, and counts the
// presses of each key, so the order of different keys inside one frame is
// lost: a frame takes either characters or presses of one acting key with
// one set of modifiers (a burst of Backspace, a held arrow's repeats, all of
// them), and what would come out of order waits for the next frame.
static bool entrypoint__keeps_key_order(const SDL_Event *e) {
    if (e->type == SDL_TEXTINPUT) return !g_win.acted_this_pump;
    if (e->type == SDL_KEYDOWN && entrypoint__key_acts(&e->key)) {
        if (g_win.typed_this_pump) return false;
        if (!g_win.acted_this_pump) return true;
        u32 key = entrypoint_key_from_sdl(e->key.keysym.sym, e->key.keysym.scancode);
        return key == g_win.acted_key && entrypoint__mods(e->key.keysym.mod) == g_win.acted_mods;
    }
    return true;
}

static void entrypoint__note_key_order(const SDL_Event *e) {
    if (e->type == SDL_TEXTINPUT) g_win.typed_this_pump = 1;
    if (e->type == SDL_KEYDOWN && entrypoint__key_acts(&e->key)) {
        g_win.acted_this_pump = 1;
        g_win.acted_key = entrypoint_key_from_sdl(e->key.keysym.sym, e->key.keysym.scancode);
        g_win.acted_mods = entrypoint__mods(e->key.keysym.mod);
    }
}

static bool entrypoint__next_event_fits(SDL_Event *e) {
    if (os_sdl()->SDL_PeepEvents(e, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1) return false;
    u32 taken = g_win.buttons_this_pump;
    if (taken && (e->type == SDL_MOUSEMOTION || (taken & entrypoint__button_bit(e)))) return false;
    if (!entrypoint__keeps_key_order(e)) return false;
    u32 stored = engine_host_input()->event_count;
    return stored == 0 || stored + entrypoint__events_needed(e) <= INPUT_MAX_EVENTS;
}

void entrypoint_pump_events() {
    g_win.moved_this_pump = 0;
    g_win.buttons_this_pump = 0;
    g_win.typed_this_pump = g_win.acted_this_pump = 0;
    SDL_Event e;
    os_sdl()->SDL_PumpEvents();
    while (entrypoint__next_event_fits(&e) && os_sdl()->SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        entrypoint_handle_event(&e);
        g_win.buttons_this_pump |= entrypoint__button_bit(&e);
        entrypoint__note_key_order(&e);
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) os_sdl()->SDL_free(e.drop.file);
        if (e.type == SDL_QUIT) break;
    }
    entrypoint_refit_for_frame();
    // A move or resize has ended once a pump brings no further one.
    if (g_win.placement_dirty && !g_win.moved_this_pump) entrypoint_save_window_placement();
    // Another client destroyed the window: the program ends as if it had
    // been closed, its placement kept from the last move.
    if (os_x11_window_gone()) engine_request_quit();
}

// A click on an inactive window (a native picker just closed) brings no
// motion, and the system's pointer may still be where the hub last saw it:
// the press's own place is where it happened.
void entrypoint_follow_pointer() {
    if (!engine_host()->focused || g_win.buttons_this_pump) return;
    int x = 0, y = 0;
    os_sdl()->SDL_GetMouseState(&x, &y);
    InputSnapshot *in = engine_host_input();
    in->pointer_x = entrypoint_logical((f32)x);
    in->pointer_y = entrypoint_logical((f32)y);
}

// ---- the program ----

static void entrypoint__console_control(u32) { engine_request_quit(); }

// The window's X connection and the device's are made at once, on two
// threads. Without XAUTHORITY, libXau builds the authority file's name in a
// static buffer of its own (freed and grown on first use), which two
// connections at once would race on; named in the environment first, it is
// only read. The name is the one libXau would have made.
static void entrypoint__name_x_authority() {
    const char *home = getenv("HOME");
    if (getenv("XAUTHORITY") || !home || !home[0]) return;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/.Xauthority", home);
    if (n > 0 && (size_t)n < sizeof path) setenv("XAUTHORITY", path, 0);
}

// The folders the program's data lives under are named by these; a
// relative one would name another folder once the working folder changes.
static void entrypoint__anchor_folder_variables() {
    static const char *const names[] = {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_DESKTOP_DIR"};
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    for (const char *name : names) {
        const char *value = getenv(name);
        if (!value || !value[0] || value[0] == '/') continue;
        char path[8192];
        int n = snprintf(path, sizeof path, "%s/%s", cwd, value);
        if (n > 0 && (size_t)n < sizeof path) setenv(name, path, 1);
    }
}

// The crash dump and other relative paths land beside the executable.
static void entrypoint__enter_exe_folder() {
    char exe[512];
    u32 n = os_exe_path(exe, sizeof exe);
    if (n == 0 || n > 511) return;
    const char *slash = cstr_find_last_char(exe, '/');
    if (!slash) return;
    exe[slash - exe + 1] = 0;
    if (chdir(exe) != 0) LOG_WARN("entrypoint", "entrypoint: cannot enter %", (const char *)exe);
}

// A window that has had no input and shown nothing new for this long, or
// is minimised, is idle: its loop waits for the next window event, at most
// one headless frame period, so an idle hub still ticks ten times a second
// but sees input at once. What a frame nobody asked for (a quiet one)
// presents, a caret's blink step, does not end the idle: the loop wakes
// for the next such step when the application names it.
static constexpr u64 ENTRY_IDLE_AFTER_NS = 250000000;
static constexpr u64 ENTRY_IDLE_PERIOD_US = 100000;
static constexpr u64 ENTRY_PACE_PERCENT = 95;

// A vsynced present waits for the display, but not every driver's does (a
// software rasterizer presenting to X returns at once), and a frame that
// had nothing new to show presents nothing: the loop sleeps out the rest
// of the display's refresh period itself, so a window does not run
// faster than its monitor.
static void entrypoint__pace_window_frame(u64 frame_start_ns, u64 default_period_us, bool idle, u64 wake_in_ns) {
    u64 took_us = os_ns_between(os_now_ns(), frame_start_ns) / 1000;
    f32 rate = entrypoint_refresh_rate();
    u64 period_us = rate > 1 ? (u64)(1e6f / rate) : default_period_us;
    // A little short of the period: where the present does wait for the
    // display (whose rate SDL knows to whole hertz only), it sets the pace.
    period_us = period_us * ENTRY_PACE_PERCENT / 100;
    WindowPause pause = window_frame_pause(took_us, period_us, ENTRY_IDLE_PERIOD_US, idle, wake_in_ns);
    // Whole milliseconds, rounded up: waking a little early would find a
    // step not yet due and wake again at once.
    if (pause.us) lane_watchdog_loop_waits(os_now_ns() + (pause.us + 999) / 1000 * 1000000);
    if (pause.for_events) {
        if (pause.us) os_sdl()->SDL_WaitEventTimeout(nullptr, (int)((pause.us + 999) / 1000));
    } else if (pause.us) {
        os_sleep_precise(pause.us);
    }
}

// The loop's own pause, which the watchdog does not take for a hang.
static void entrypoint__loop_sleep(u64 us) {
    lane_watchdog_loop_waits(os_now_ns() + us * 1000);
    os_sleep_precise(us);
}

// JX_TEST_FRAME_DELAY_MS: a pause after every frame, so the end-to-end
// tests can run the program as a slow, loaded machine would.
static u64 entrypoint__test_frame_delay_us() {
    char text[16];
    if (!os_env_get("JX_TEST_FRAME_DELAY_MS", text, sizeof text)) return 0;
    u64 ms = 0;
    for (const char *c = text; *c >= '0' && *c <= '9' && ms < 60000; c++) ms = ms * 10 + (u64)(*c - '0');
    return ms * 1000;
}

// JX_TEST_HANG, for the watchdog's tests: "frame" holds the frame loop for
// good once a few frames have run, "busy:<seconds>" keeps it on the
// processor that long, once, "spin" for good, "poll" loops in poll() with a
// 100-ms timeout on nothing for good; "close:<seconds>" holds the close
// that long once the frame loop has ended, as a slow shutdown would; "put",
// "put:idle", "put:spin" and "put:poll" (read by the GPU layer) hold the
// put thread, "raster" draws every frame whole, so that a rasteriser thread
// stopped from outside holds the next one, and "lane" (read by the engine)
// holds the last app lane.
// JX_TEST_SLOW_DATA=<ms>, for the tests of a slow data folder: once a few
// frames have run, every file call under the per-user data folder waits
// that long first; "start:<ms>" slows it from the program's start.
struct EntryTestHang {
    bool hold;
    bool spin;
    bool poll;
    u64 busy_s;
    u64 close_s;
    u32 slow_data_ms;
};

static u32 entrypoint__decimal(const char *text, u32 limit) {
    u32 value = 0;
    for (const char *c = text; *c >= '0' && *c <= '9' && value < limit; c++) value = value * 10 + (u32)(*c - '0');
    return value;
}

// The seconds after `prefix` in `text`; 0 when it does not start with it.
static u64 entrypoint__test_hang_seconds(const char *text, const char *prefix) {
    u32 n = (u32)strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return 0;
    return entrypoint__decimal(text + n, 3600);
}

static EntryTestHang entrypoint__test_hang() {
    EntryTestHang h = {};
    char text[32];
    if (os_env_get("JX_TEST_SLOW_DATA", text, sizeof text)) h.slow_data_ms = entrypoint__decimal(text, 3600000);
    if (!os_env_get("JX_TEST_HANG", text, sizeof text)) return h;
    h.hold = cstr_equal(text, "frame");
    h.spin = cstr_equal(text, "spin");
    h.poll = cstr_equal(text, "poll");
    h.busy_s = entrypoint__test_hang_seconds(text, "busy:");
    h.close_s = entrypoint__test_hang_seconds(text, "close:");
    return h;
}

static void entrypoint__slow_data(u32 ms) {
    char data[512] = {};
    if (os_known_dir(2, data, sizeof data)) os_files_test_set_slow(data, ms);
    LOG_INFO("entrypoint", "test hook: every file call under % waits % ms", (const char *)data, ms);
}

static void entrypoint__slow_data_from_start() {
    char text[32];
    if (os_env_get("JX_TEST_SLOW_DATA", text, sizeof text) && strncmp(text, "start:", 6) == 0)
        entrypoint__slow_data(entrypoint__decimal(text + 6, 3600000));
}

static void entrypoint__hold_close_for_test() {
    EntryTestHang h = entrypoint__test_hang();
    if (!h.close_s) return;
    LOG_INFO("entrypoint", "test hook: the close holds for % s", h.close_s);
    os_sleep_precise(h.close_s * 1000000);
}

static constexpr u32 ENTRY_TEST_HANG_AFTER_FRAMES = 3;

static void entrypoint__run_test_hang(EntryTestHang *h) {
    if (engine_host()->frames_since_start < ENTRY_TEST_HANG_AFTER_FRAMES) return;
    if (h->slow_data_ms) {
        entrypoint__slow_data(h->slow_data_ms);
        h->slow_data_ms = 0;
    }
    if (h->hold) {
        LOG_INFO("entrypoint", "test hook: the frame loop holds for good");
        // Held as a deadlock holds it, never waking: a sleep that wakes once
        // a second waits for a processor at each wake on a loaded machine,
        // which the watchdog rightly takes for a starved thread.
        for (;;) pause();
    }
    if (h->poll) {
        LOG_INFO("entrypoint", "test hook: the frame loop polls for good");
        for (;;) poll(nullptr, 0, 100);
    }
    if (!h->busy_s && !h->spin) return;
    if (h->spin) LOG_INFO("entrypoint", "test hook: the frame loop spins for good");
    else LOG_INFO("entrypoint", "test hook: the frame loop keeps the processor busy for % s", h->busy_s);
    u64 until = os_now_ns() + h->busy_s * 1000000000ull;
    volatile u64 sink = 0;
    while (h->spin || os_now_ns() < until)
        for (u32 i = 0; i < 100000; i++) sink = sink + i;
    h->busy_s = 0;
    LOG_INFO("entrypoint", "test hook: the busy frame is over");
}

static void entrypoint__main_loop(bool headless, bool vsync, f32 frame_ms) {
    HostState *host = engine_host();
    InputSnapshot *in = engine_host_input();
    u64 test_delay_us = entrypoint__test_frame_delay_us();
    EntryTestHang test_hang = entrypoint__test_hang();
    u64 previous = os_now_ns();
    u64 period_us = frame_ms > 0 ? (u64)(frame_ms * 1000.0f) : 0;
    u64 last_active = previous;
    while (host->running) {
        lane_watchdog_loop_step();
        u64 now = os_now_ns();
        f32 dt = (f32)((f64)os_ns_between(now, previous) / 1e9);
        if (!headless) {
            entrypoint_pump_events();
            entrypoint_follow_pointer();
            gamepad_poll_xinput();
            gamepad_hid_poll();
            gamepad_copy_to_snapshot(in);
            entrypoint_show_held_window_when_late();
        }
        entrypoint_answer_instance_requests(headless);
        u64 presents = gpu_present_count();
        if (in->event_count || in->motion_dx != 0 || in->motion_dy != 0) last_active = now;
        if (host->running) engine_frame(dt);
        if (gpu_present_count() != presents && !host->last_frame_quiet) last_active = now;
        entrypoint__run_test_hang(&test_hang);
        if (headless && period_us) {
            u64 took_us = os_ns_between(os_now_ns(), now) / 1000;
            if (took_us / 1000 < period_us / 1000) entrypoint__loop_sleep(period_us - took_us);
        }
        if (!headless && vsync)
            entrypoint__pace_window_frame(now, period_us,
                                          g_win.minimized || os_ns_between(now, last_active) >= ENTRY_IDLE_AFTER_NS,
                                          g_win.minimized ? ENGINE_WAKE_NONE : host->wake_in_ns);
        if (test_delay_us) entrypoint__loop_sleep(test_delay_us);
        previous = now;
    }
}

// The window went without being closed: the terminal that started the
// program learns why, and where the whole story is.
static void entrypoint__say_device_lost(const char *program) {
    const char *log = crash_log_file();
    fprintf(stderr, "%s: stopped: the GPU device was lost (%s); the log: %s\n",
            str_file_name(str(program && program[0] ? program : "tolvar-studio")).value, gpu_device_lost_reason(),
            log[0] ? log : "(none)");
    fflush(stderr);
}

int entrypoint_main(int argc, char **argv) {
    const JxAppConfig *config = jx_app_config();
    int answered = entrypoint__answer_arguments(argc, argv, config);
    if (answered >= 0) return answered;
    engine_set_command_line(argc, argv);
    u32 mode = entrypoint_run_mode(argc, argv, config);
    bool headless = mode != ENGINE_MODE_WINDOWED;

    const char *title = "JX";
    i32 width = 1280, height = 720;
    u32 vsync = 1;
    f32 frame_ms = headless ? 100.0f : 16.667f;
    if (config->title) title = config->title;
    if (config->width > 0) width = config->width;
    if (config->height > 0) height = config->height;
    if (config->vsync != 0) vsync = config->vsync == 1;
    if (config->frame_ms != 0) frame_ms = config->frame_ms;

    entrypoint__anchor_folder_variables();
    entrypoint__enter_exe_folder();
    // One copy per data folder: two would each save their own project list
    // over the other's. Nothing is written before the guard is held: a start
    // that ends leaves only its line on standard error. What the start logs
    // until then goes to the session log, which begins with it.
    log_set_streams(-1, -1);
    // Before the console handler: its thread and every log line need the OS layer.
    os_init_without_session_log();
    entrypoint__slow_data_from_start();
    entrypoint_take_kept_window();
    if (os_instance_start(title) != OS_INSTANCE_RUN) {
        entrypoint_drop_kept_window();
        _exit(0);
    }
    os_session_log_open();
    log_set_streams(1, 2);
    if (headless) os_set_console_handler(entrypoint__console_control);
    // The device's instance, adapter and device take about as long as the
    // window does (loading SDL, the X connection): both are made at once.
    if (!headless) {
        entrypoint__name_x_authority();
        gpu_device_open_early();
    }
    if (headless) entrypoint_drop_kept_window();
    if (!headless && !entrypoint_create_window(title, width, height, config->min_width, config->min_height)) {
        entrypoint_drop_kept_window();
        gpu_device_drop_early();
        return 1;
    }
    // The main thread keeps the program's name: on Linux naming it renames
    // the process that ps, top and pgrep show, and every thread it starts
    // would inherit the new name.

    EngineInitDesc desc = {};
    desc.width = (u32)width;
    desc.height = (u32)height;
    desc.dpi_scale = 1;
    if (!headless) {
        entrypoint_restore_placement();
        entrypoint_measure_window(&desc.width, &desc.height);
        desc.dpi_scale = g_win.dpi_scale;
    }
    desc.window = g_win.window;
    desc.vsync = vsync;
    desc.temp_arena_size = ENTRY_TEMP_ARENA_SIZE;
    desc.mode = headless ? ENGINE_MODE_HEADLESS : ENGINE_MODE_WINDOWED;
    desc.texture_capacity = config->texture_capacity;
    desc.buffer_capacity = config->buffer_capacity;
    if (!engine_init(&desc)) return 1;

    if (!headless) {
        entrypoint_show_started_window();
        gamepad_init();
        os_sdl()->SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    }
    lane_watchdog_loop_start("the host's frame loop");
    entrypoint__main_loop(headless, vsync != 0, frame_ms);
    lane_watchdog_loop_stop();
    os_instance_closing();
    entrypoint__hold_close_for_test();

    engine_shutdown();
    if (!headless) entrypoint_save_window_placement();
    entrypoint_drop_kept_window();
    i32 code = engine_exit_code();
    if (code == ENGINE_EXIT_DEVICE_LOST) entrypoint__say_device_lost(argc > 0 ? argv[0] : nullptr);
    // The engine joined its threads; memory ends with the process, the
    // session log's last lines first written out.
    log_session_flush_at_exit();
    _exit(code);
}
