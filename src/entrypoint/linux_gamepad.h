// Game pads: Xbox-class pads through SDL's game-controller API (read as the
// XInput state they would report), and Sony PlayStation pads (DualShock 4,
// DualSense) through their raw HID reports from /dev/hidraw*. Both families
// feed four shared pad slots with one button layout (GamepadButton) and
// normalised sticks and triggers; the main loop copies the slots into the
// frame's InputSnapshot. Main thread only.
#pragma once
#include "engine/input/input.h"

enum { GAMEPAD_USERS = 4, GAMEPAD_HID_MAX = 8, GAMEPAD_HID_BUFFER = 2048 };

// The XInput gamepad record a controller is read into.
struct XInputPadState {
    u32 packet;        // changes whenever the state changes
    u16 buttons;       // XINPUT_BUTTON_* bits
    u8 left_trigger;   // 0 .. 255
    u8 right_trigger;
    i16 left_x, left_y; // up positive
    i16 right_x, right_y;
};

enum : u16 {
    XINPUT_BUTTON_DPAD_UP = 0x0001,
    XINPUT_BUTTON_DPAD_DOWN = 0x0002,
    XINPUT_BUTTON_DPAD_LEFT = 0x0004,
    XINPUT_BUTTON_DPAD_RIGHT = 0x0008,
    XINPUT_BUTTON_START = 0x0010,
    XINPUT_BUTTON_BACK = 0x0020,
    XINPUT_BUTTON_LEFT_THUMB = 0x0040,
    XINPUT_BUTTON_RIGHT_THUMB = 0x0080,
    XINPUT_BUTTON_LEFT_SHOULDER = 0x0100,
    XINPUT_BUTTON_RIGHT_SHOULDER = 0x0200,
    XINPUT_BUTTON_GUIDE = 0x0400,
    XINPUT_BUTTON_A = 0x1000,
    XINPUT_BUTTON_B = 0x2000,
    XINPUT_BUTTON_X = 0x4000,
    XINPUT_BUTTON_Y = 0x8000,
};

enum GamepadHidKind : u8 {
    GAMEPAD_HID_UNSUPPORTED = 0,
    GAMEPAD_HID_DUALSHOCK4 = 1,
    GAMEPAD_HID_DUALSENSE = 2,
};

struct GamepadHidDevice {
    i32 handle; // the open hidraw descriptor
    u8 kind;    // GamepadHidKind
    i32 slot;   // -1 = none
};

// Reports as they arrive: `count` reports of `report_size` bytes each, each
// beginning with its report id.
struct GamepadHidData {
    u32 report_size;
    u32 count;
    const u8 *raw;
};

// ---- set-up and the slots ----
// Zeroes slots, users and devices, then opens SDL's game-controller
// subsystem and finds the PlayStation pads (windowed runs only).
void gamepad_init();
// Zeroes every slot, user and device record (descriptors are not closed).
void gamepad_reset();
// The first free slot, taken and connected with everything else 0; or -1.
i32 gamepad_slot_alloc();
// Frees the slot and zeroes its state; -1 is ignored.
void gamepad_slot_release(i32 slot);
const PadState *gamepad_slot_state(u32 slot);
// Copies the four slot states into the snapshot.
void gamepad_copy_to_snapshot(InputSnapshot *s);

// ---- Xbox-class pads (SDL game controllers as XInput users) ----
// Once per frame before the engine frame.
void gamepad_poll_xinput();
// One user's poll result: a failed query releases its slot; a new or changed
// packet is decoded into the slot (taking one when it has none).
void gamepad_xinput_apply(u32 user, b32 query_ok, const XInputPadState *state);
// Device arrivals and removals as SDL reports them.
void gamepad_controller_added(i32 device_index);
void gamepad_controller_removed(i32 instance_id);
// Asks for every user to be queried at the next poll.
void gamepad_request_repoll();

// ---- PlayStation pads (HID reports) ----
GamepadHidKind gamepad_hid_kind(u16 vendor, u16 product);
// The record of `handle`; with `add`, a new record when the table has room
// (its kind read from the device). Null otherwise.
GamepadHidDevice *gamepad_hid_device(i32 handle, b32 add);
// Adds a device whose vendor and product are already known.
GamepadHidDevice *gamepad_hid_device_add(i32 handle, u16 vendor, u16 product);
// The device left: its slot is freed and zeroed, the last record takes its place.
void gamepad_hid_remove(i32 handle);
// One delivery of reports from a device.
void gamepad_hid_report(i32 handle, const GamepadHidData *data);
// Opens the hidraw nodes of PlayStation pads not yet known.
void gamepad_hid_scan();
// Reads what every known hidraw device holds and decodes its newest report.
void gamepad_hid_poll();

// ---- the decoders ----
void gamepad_decode_xinput(const XInputPadState *in, PadState *out);
// sticks: 4 bytes (left x, left y, right x, right y); buttons: 3 bytes.
void gamepad_decode_ps(const u8 *sticks, const u8 *buttons, u8 l2, u8 r2, PadState *out);
