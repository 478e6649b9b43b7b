/*
 * Turns SDL controllers and hidraw reports into PadState values kept in one static table, g_pads.
 * SDL controllers enter and leave through the add and remove events; gamepad_poll_xinput then
 * reads each one, numbers its changes and passes the state to gamepad_xinput_apply. Raw pads are
 * opened by gamepad_hid_scan and drained by gamepad_hid_poll. Both paths claim a slot once a pad
 * delivers data and decode straight into it, and gamepad_copy_to_snapshot hands the slots out.
 * gamepad_reset, which gamepad_init calls first, has to run before the other calls because it also
 * sets the fields whose empty value is -1.
 */
#include "entrypoint/linux_gamepad.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/log.h"
#include "os/os_sdl_linux.h"

// One SDL controller seen as an XInput user. connected says that the last query succeeded, which
// is separate from owning a slot: while every slot is taken, a connected user keeps slot -1.
struct GamepadUser {
    u32 connected;
    u32 last_packet;
    i32 slot;
    SDL_GameController *controller;
    SDL_JoystickID instance;
    u32 packet;             // our stand-in for XInput's packet number
    XInputPadState last;    // the last state read, packet excluded
};

static struct {
    PadState slots[INPUT_MAX_PADS];
    u32 taken[INPUT_MAX_PADS];
    GamepadUser users[GAMEPAD_USERS];
    GamepadHidDevice devices[GAMEPAD_HID_MAX];
    // Parallel to devices: index i of both arrays describes one pad, so a removal has to move both
    // entries.
    i32 device_node[GAMEPAD_HID_MAX]; // hidraw number, -1 when not opened by the scan
    u32 device_count;
    u32 repoll;
    b32 controllers_ready;
} g_pads;

// ---- slots ----

void gamepad_reset() {
    g_pads = {};
    // Zero is a valid slot, so without the -1 a cleared user would decode its first state into
    // slot 0 without having claimed it.
    for (GamepadUser &u : g_pads.users) {
        u.slot = -1;
        u.instance = -1;
    }
}

i32 gamepad_slot_alloc() {
    for (u32 i = 0; i < INPUT_MAX_PADS; i++) {
        if (g_pads.taken[i]) continue;
        g_pads.taken[i] = 1;
        g_pads.slots[i] = {};
        g_pads.slots[i].connected = 1;
        return (i32)i;
    }
    return -1;
}

void gamepad_slot_release(i32 slot) {
    if (slot < 0 || slot >= INPUT_MAX_PADS) return;
    g_pads.taken[slot] = 0;
    g_pads.slots[slot] = {};
}

const PadState *gamepad_slot_state(u32 slot) { return &g_pads.slots[slot]; }

void gamepad_copy_to_snapshot(InputSnapshot *s) { memcpy(s->pads, g_pads.slots, sizeof g_pads.slots); }

// ---- decoders ----

static f32 gamepad__stick(i16 v) { return v == -32768 ? -1.0f : (f32)v / 32767.0f; }

void gamepad_decode_xinput(const XInputPadState *in, PadState *out) {
    static const struct {
        u16 xinput;
        u32 bit;
    } map[] = {
        {XINPUT_BUTTON_A, PAD_A},
        {XINPUT_BUTTON_B, PAD_B},
        {XINPUT_BUTTON_X, PAD_X},
        {XINPUT_BUTTON_Y, PAD_Y},
        {XINPUT_BUTTON_LEFT_SHOULDER, PAD_LEFT_SHOULDER},
        {XINPUT_BUTTON_RIGHT_SHOULDER, PAD_RIGHT_SHOULDER},
        {XINPUT_BUTTON_BACK, PAD_BACK},
        {XINPUT_BUTTON_START, PAD_START},
        {XINPUT_BUTTON_LEFT_THUMB, PAD_LEFT_STICK},
        {XINPUT_BUTTON_RIGHT_THUMB, PAD_RIGHT_STICK},
        {XINPUT_BUTTON_DPAD_UP, PAD_DPAD_UP},
        {XINPUT_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
        {XINPUT_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT},
        {XINPUT_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT},
        {XINPUT_BUTTON_GUIDE, PAD_GUIDE},
    };
    PadState p = {};
    p.connected = 1;
    for (const auto &m : map)
        if (in->buttons & m.xinput) p.buttons |= 1u << m.bit;
    p.left_trigger = (f32)in->left_trigger / 255.0f;
    p.right_trigger = (f32)in->right_trigger / 255.0f;
    if (p.left_trigger > PAD_TRIGGER_THRESHOLD) p.buttons |= 1u << PAD_LEFT_TRIGGER;
    if (p.right_trigger > PAD_TRIGGER_THRESHOLD) p.buttons |= 1u << PAD_RIGHT_TRIGGER;
    // The i16 range is lopsided: 32767 maps to 1, while -32768 is pinned to -1 because the
    // division would land slightly below it.
    p.left_x = gamepad__stick(in->left_x);
    p.left_y = gamepad__stick(in->left_y);
    p.right_x = gamepad__stick(in->right_x);
    p.right_y = gamepad__stick(in->right_y);
    *out = p;
}

// Maps 0 to -1 and 255 to 1. The centre lies between two bytes, so 127 gives about -0.004 and 128
// about 0.004, and no byte gives exactly 0.
static f32 gamepad__ps_axis(u8 v) { return ((f32)v - 127.5f) / 127.5f; }

void gamepad_decode_ps(const u8 *s, const u8 *b, u8 l2, u8 r2, PadState *out) {
    PadState p = {};
    p.connected = 1;
    u32 hat = b[0] & 0x0F;
    // Hat positions run clockwise from north (0) to north-west (7); 8 and up is centred.
    static const u8 hat_bits[8] = {
        1 << 0,            // N: up
        1 << 0 | 1 << 3,   // NE
        1 << 3,            // E
        1 << 1 | 1 << 3,   // SE
        1 << 1,            // S
        1 << 1 | 1 << 2,   // SW
        1 << 2,            // W
        1 << 0 | 1 << 2,   // NW
    };
    // The table counts from PAD_DPAD_UP, so the four pad bits must follow one another as up, down,
    // left, right. Hat 3 gives 1 << 1 | 1 << 3 = 10, which is down and right.
    if (hat < 8) p.buttons |= (u32)hat_bits[hat] << PAD_DPAD_UP;
    if (b[0] & 0x10) p.buttons |= 1u << PAD_X; // square
    if (b[0] & 0x20) p.buttons |= 1u << PAD_A; // cross
    if (b[0] & 0x40) p.buttons |= 1u << PAD_B; // circle
    if (b[0] & 0x80) p.buttons |= 1u << PAD_Y; // triangle
    if (b[1] & 0x01) p.buttons |= 1u << PAD_LEFT_SHOULDER;
    if (b[1] & 0x02) p.buttons |= 1u << PAD_RIGHT_SHOULDER;
    if (b[1] & 0x10) p.buttons |= 1u << PAD_BACK;
    if (b[1] & 0x20) p.buttons |= 1u << PAD_START;
    if (b[1] & 0x40) p.buttons |= 1u << PAD_LEFT_STICK;
    if (b[1] & 0x80) p.buttons |= 1u << PAD_RIGHT_STICK;
    if (b[2] & 0x01) p.buttons |= 1u << PAD_GUIDE;
    p.left_trigger = (f32)l2 / 255.0f;
    p.right_trigger = (f32)r2 / 255.0f;
    if (p.left_trigger > PAD_TRIGGER_THRESHOLD) p.buttons |= 1u << PAD_LEFT_TRIGGER;
    if (p.right_trigger > PAD_TRIGGER_THRESHOLD) p.buttons |= 1u << PAD_RIGHT_TRIGGER;
    p.left_x = gamepad__ps_axis(s[0]);
    // These vertical bytes grow downwards while PadState has up positive, so byte 0, fully up,
    // becomes 1.
    p.left_y = -gamepad__ps_axis(s[1]);
    p.right_x = gamepad__ps_axis(s[2]);
    p.right_y = -gamepad__ps_axis(s[3]);
    *out = p;
}

// ---- Xbox-class pads ----

void gamepad_xinput_apply(u32 user, b32 query_ok, const XInputPadState *state) {
    GamepadUser &u = g_pads.users[user];
    if (!query_ok) {
        if (u.connected) gamepad_slot_release(u.slot);
        u.connected = 0;
        u.slot = -1;
        return;
    }
    bool was_connected = u.connected;
    // Set before a slot is sought: a user left without one still counts as connected and is
    // queried again at the next poll without a repoll request.
    u.connected = 1;
    bool new_slot = false;
    if (u.slot < 0) {
        u.slot = gamepad_slot_alloc();
        if (u.slot < 0) return; // all four taken: try again next poll
        new_slot = true;
    }
    // A slot just taken is blank, so the state is decoded into it even if the packet number has
    // not moved. Otherwise an unchanged number leaves the slot as it is.
    if (new_slot || !was_connected || state->packet != u.last_packet) {
        u.last_packet = state->packet;
        gamepad_decode_xinput(state, &g_pads.slots[u.slot]);
    }
}

// -32768 has no positive counterpart in i16, so it becomes 32767 instead of wrapping back to
// itself.
static i16 gamepad__flip(i16 v) { return v == -32768 ? 32767 : (i16)-v; }

// Scales 0 .. 32767 to 0 .. 255, adding half the divisor to round to nearest: 16384 gives 4194303
// / 32767 = 128. Negative values count as released.
static u8 gamepad__trigger_byte(i16 v) { return v <= 0 ? 0 : (u8)(((i32)v * 255 + 16383) / 32767); }

static void gamepad__read_controller(SDL_GameController *c, XInputPadState *out) {
    static const struct {
        SDL_GameControllerButton sdl;
        u16 xinput;
    } map[] = {
        {SDL_CONTROLLER_BUTTON_A, XINPUT_BUTTON_A},
        {SDL_CONTROLLER_BUTTON_B, XINPUT_BUTTON_B},
        {SDL_CONTROLLER_BUTTON_X, XINPUT_BUTTON_X},
        {SDL_CONTROLLER_BUTTON_Y, XINPUT_BUTTON_Y},
        {SDL_CONTROLLER_BUTTON_BACK, XINPUT_BUTTON_BACK},
        {SDL_CONTROLLER_BUTTON_GUIDE, XINPUT_BUTTON_GUIDE},
        {SDL_CONTROLLER_BUTTON_START, XINPUT_BUTTON_START},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, XINPUT_BUTTON_LEFT_THUMB},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, XINPUT_BUTTON_RIGHT_THUMB},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XINPUT_BUTTON_LEFT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XINPUT_BUTTON_RIGHT_SHOULDER},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, XINPUT_BUTTON_DPAD_UP},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, XINPUT_BUTTON_DPAD_DOWN},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, XINPUT_BUTTON_DPAD_LEFT},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XINPUT_BUTTON_DPAD_RIGHT},
    };
    XInputPadState s = {};
    for (const auto &m : map)
        if (os_sdl()->SDL_GameControllerGetButton(c, m.sdl)) s.buttons |= m.xinput;
    s.left_trigger = gamepad__trigger_byte(os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    s.right_trigger = gamepad__trigger_byte(os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    // SDL's vertical axes point down; XInput's point up.
    s.left_x = os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    s.left_y = gamepad__flip(os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    s.right_x = os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    s.right_y = gamepad__flip(os_sdl()->SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    *out = s;
}

static bool gamepad__query(GamepadUser *u, XInputPadState *out) {
    if (!u->controller || !os_sdl()->SDL_GameControllerGetAttached(u->controller)) return false;
    XInputPadState now;
    gamepad__read_controller(u->controller, &now);
    // The bytes can be compared directly because the fields fill the record without padding and
    // packet is 0 on both sides; the running number goes only into the caller's copy.
    if (memcmp(&now, &u->last, sizeof now) != 0) {
        u->last = now;
        u->packet++;
    }
    *out = u->last;
    out->packet = u->packet;
    return true;
}

void gamepad_poll_xinput() {
    if (!g_pads.controllers_ready) return;
    u32 repoll = g_pads.repoll;
    g_pads.repoll = 0;
    for (u32 i = 0; i < GAMEPAD_USERS; i++) {
        GamepadUser &u = g_pads.users[i];
        // A connected user is queried at every poll, which is how a detached pad gives up its
        // slot. An unconnected one waits for a repoll request, such as the one made when a
        // controller is added.
        if (!u.connected && !repoll) continue;
        XInputPadState state = {};
        bool ok = gamepad__query(&u, &state);
        gamepad_xinput_apply(i, ok, &state);
    }
}

void gamepad_request_repoll() { g_pads.repoll = 1; }

static u32 gamepad__sony_hid_count() {
    u32 n = 0;
    for (u32 i = 0; i < g_pads.device_count; i++)
        if (g_pads.devices[i].kind != GAMEPAD_HID_UNSUPPORTED) n++;
    return n;
}

void gamepad_controller_added(i32 device_index) {
    if (!g_pads.controllers_ready || !os_sdl()->SDL_IsGameController(device_index)) return;
    // Scanned first, so that a PlayStation pad plugged in just now is already counted when the
    // test below asks whether such pads are read raw.
    gamepad_hid_scan();
    SDL_GameControllerType type = os_sdl()->SDL_GameControllerTypeForIndex(device_index);
    bool playstation = type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
    // PlayStation pads whose reports we read ourselves must not take a second slot.
    if (playstation && gamepad__sony_hid_count() > 0) return;
    SDL_JoystickID id = os_sdl()->SDL_JoystickGetDeviceInstanceID(device_index);
    GamepadUser *free_user = nullptr;
    // The search runs to the end before anything is opened: a pad announced twice may sit behind a
    // free user, and a second entry would give it two slots.
    for (GamepadUser &u : g_pads.users) {
        if (u.controller && u.instance == id) return;
        if (!u.controller && !free_user) free_user = &u;
    }
    if (!free_user) return;
    SDL_GameController *c = os_sdl()->SDL_GameControllerOpen(device_index);
    if (!c) return;
    free_user->controller = c;
    free_user->instance = id;
    free_user->last = {};
    g_pads.repoll = 1;
}

void gamepad_controller_removed(i32 instance_id) {
    for (GamepadUser &u : g_pads.users) {
        if (!u.controller || u.instance != instance_id) continue;
        // The slot is not released here. connected stays set, so the next poll's failed query
        // frees it.
        os_sdl()->SDL_GameControllerClose(u.controller);
        u.controller = nullptr;
        u.instance = -1;
    }
    g_pads.repoll = 1;
}

// ---- PlayStation pads ----

GamepadHidKind gamepad_hid_kind(u16 vendor, u16 product) {
    // The kind selects the report layout. The scan does not open a pad whose ids are not listed
    // here, so supporting another model starts with a case below.
    if (vendor != 0x054C) return GAMEPAD_HID_UNSUPPORTED;
    switch (product) {
    case 0x05C4:
    case 0x09CC:
    case 0x0BA0:
        return GAMEPAD_HID_DUALSHOCK4;
    case 0x0CE6:
    case 0x0DF2:
        return GAMEPAD_HID_DUALSENSE;
    default:
        return GAMEPAD_HID_UNSUPPORTED;
    }
}

static GamepadHidDevice *gamepad__find_device(i32 handle) {
    for (u32 i = 0; i < g_pads.device_count; i++)
        if (g_pads.devices[i].handle == handle) return &g_pads.devices[i];
    return nullptr;
}

GamepadHidDevice *gamepad_hid_device_add(i32 handle, u16 vendor, u16 product) {
    if (GamepadHidDevice *d = gamepad__find_device(handle)) return d;
    if (g_pads.device_count >= GAMEPAD_HID_MAX) return nullptr;
    u32 i = g_pads.device_count++;
    g_pads.devices[i] = {handle, (u8)gamepad_hid_kind(vendor, product), -1};
    g_pads.device_node[i] = -1;
    return &g_pads.devices[i];
}

GamepadHidDevice *gamepad_hid_device(i32 handle, b32 add) {
    if (GamepadHidDevice *d = gamepad__find_device(handle)) return d;
    if (!add) return nullptr;
    hidraw_devinfo info = {};
    // A failed query leaves both ids 0, which makes the record unsupported. The record is still
    // kept, so later reports are dropped without asking the device again.
    if (ioctl(handle, HIDIOCGRAWINFO, &info) < 0) info = {};
    return gamepad_hid_device_add(handle, (u16)info.vendor, (u16)info.product);
}

void gamepad_hid_remove(i32 handle) {
    for (u32 i = 0; i < g_pads.device_count; i++) {
        if (g_pads.devices[i].handle != handle) continue;
        gamepad_slot_release(g_pads.devices[i].slot);
        // The last record fills the gap to keep the table packed, so a pointer to a record may
        // show another device after a removal.
        u32 last = --g_pads.device_count;
        g_pads.devices[i] = g_pads.devices[last];
        g_pads.device_node[i] = g_pads.device_node[last];
        return;
    }
}

void gamepad_hid_report(i32 handle, const GamepadHidData *data) {
    GamepadHidDevice *dev = gamepad_hid_device(handle, 1);
    if (!dev || dev->kind == GAMEPAD_HID_UNSUPPORTED) return;
    // A slot is claimed by the first report, so a pad that is open but silent holds none. With all
    // slots taken the report is dropped and the next one tries again.
    if (dev->slot < 0) {
        dev->slot = gamepad_slot_alloc();
        if (dev->slot < 0) return;
    }
    if (data->count == 0 || data->report_size < 10) return;
    const u8 *r = data->raw + (u64)(data->count - 1) * data->report_size;
    u32 n = data->report_size;
    u8 id = r[0];
    PadState *out = &g_pads.slots[dev->slot];
    // In this layout the triggers come before the buttons. Report 0x31 has one extra byte after
    // its id, which shifts every field by 1; the last byte read is r[10 + o], hence the minimum of
    // 11 + o. A 0x01 report shorter than 64 bytes falls through to the layout below.
    if (dev->kind == GAMEPAD_HID_DUALSENSE && (id == 0x31 || (id == 0x01 && n >= 64))) {
        u32 o = id == 0x31 ? 1 : 0;
        if (n >= 11 + o) gamepad_decode_ps(r + 1 + o, r + 8 + o, r[5 + o], r[6 + o], out);
        return;
    }
    // Here the buttons come before the triggers. Report 0x11 shifts the fields by 2, so the last
    // byte read is r[9] or r[11], hence the minimum sizes 10 and 12.
    if ((id == 0x01 && n >= 10) || (dev->kind == GAMEPAD_HID_DUALSHOCK4 && id == 0x11 && n >= 12)) {
        u32 o = id == 0x11 ? 2 : 0;
        gamepad_decode_ps(r + 1 + o, r + 5 + o, r[8 + o], r[9 + o], out);
    }
}

// Vendor and product of a hidraw node from its "HID_ID=bus:vendor:product" line.
static bool gamepad__node_ids(i32 node, u16 *vendor, u16 *product) {
    char path[96];
    snprintf(path, sizeof path, "/sys/class/hidraw/hidraw%d/device/uevent", node);
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned bus, v, p;
        // A line such as HID_ID=0003:0000054C:000005C4 gives vendor 0x054C and product 0x05C4,
        // without the device node being opened.
        if (sscanf(line, "HID_ID=%x:%x:%x", &bus, &v, &p) == 3) {
            *vendor = (u16)v;
            *product = (u16)p;
            found = true;
        }
    }
    fclose(f);
    return found;
}

static bool gamepad__node_known(i32 node) {
    for (u32 i = 0; i < g_pads.device_count; i++)
        if (g_pads.device_node[i] == node) return true;
    return false;
}

void gamepad_hid_scan() {
    DIR *dir = opendir("/sys/class/hidraw");
    if (!dir) return; // no hidraw driver: PlayStation pads come through SDL instead
    while (dirent *e = readdir(dir)) {
        i32 node;
        if (sscanf(e->d_name, "hidraw%d", &node) != 1 || gamepad__node_known(node)) continue;
        u16 vendor = 0, product = 0;
        if (!gamepad__node_ids(node, &vendor, &product)) continue;
        if (gamepad_hid_kind(vendor, product) == GAMEPAD_HID_UNSUPPORTED) continue;
        char path[32];
        snprintf(path, sizeof path, "/dev/hidraw%d", node);
        // O_NONBLOCK lets gamepad_hid_poll read until nothing is left without stalling the frame.
        i32 fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue; // not ours to read; SDL may still see the pad
        GamepadHidDevice *d = gamepad_hid_device_add(fd, vendor, product);
        // With the table full nothing else holds the descriptor, so it is closed here. The node
        // stays unknown and is tried again at the next scan.
        if (!d) {
            close(fd);
            continue;
        }
        // Filled in after the add, which sets it to -1. A node number also marks the descriptor as
        // one that the poll reads and closes.
        g_pads.device_node[d - g_pads.devices] = node;
    }
    closedir(dir);
}

void gamepad_hid_poll() {
    static u8 buffer[GAMEPAD_HID_BUFFER];
    static u8 newest[GAMEPAD_HID_BUFFER];
    // Runs downwards because a removal moves the last record into i: that record has already been
    // visited, so none is skipped or read twice.
    for (u32 i = g_pads.device_count; i-- > 0;) {
        i32 fd = g_pads.devices[i].handle;
        if (g_pads.device_node[i] < 0) continue;
        u32 size = 0;
        bool gone = false;
        // Each read yields one report. Emptying the queue and keeping only the newest stops a pad
        // that reports faster than the frame rate from lagging behind.
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                size = (u32)n;
                memcpy(newest, buffer, size);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN only means that the queue is empty; end of file or another error is taken as
            // the pad having left.
            gone = !(n < 0 && errno == EAGAIN);
            break;
        }
        if (size) {
            GamepadHidData data = {size, 1, newest};
            gamepad_hid_report(fd, &data);
        }
        // The record is removed while the number still identifies it; once closed, the same number
        // can be given to another file.
        if (gone) {
            gamepad_hid_remove(fd);
            close(fd);
        }
    }
}

void gamepad_init() {
    gamepad_reset();
    if (os_sdl()->SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        LOG_WARN("entrypoint", "gamepad: XInput unavailable, Xbox-class pads disabled");
    } else {
        g_pads.controllers_ready = 1;
    }
    g_pads.repoll = 1;
    // Runs even when SDL's subsystem failed, since raw pads do not depend on it.
    gamepad_hid_scan();
    // Pads already plugged in arrive as device-added events at the next pump.
}
