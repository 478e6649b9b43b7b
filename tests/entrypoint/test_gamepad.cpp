/*
 * Feeds hand-built controller input to the gamepad decoder and checks the PadState that comes out.
 * The pure decoders, one for XInput and one for PlayStation bytes, are called directly. The slot
 * tests go through device add, report and remove, or through the XInput apply call, then read the
 * result back by slot number. The report builders lay the same sticks, buttons and triggers out in
 * four wire formats, so one expected state serves them all. Slots and devices outlive a call, so a
 * reset has to come before each fresh scenario.
 */
#include <gtest/gtest.h>

#include <vector>

#include "entrypoint/linux_gamepad.h"

namespace {

// PAD_ values are bit numbers and need this shift; XINPUT_BUTTON_ values are masks already and are
// combined as they are.
u32 bit(u32 b) { return 1u << b; }

// Pads and devices are kept outside the fixture, so a pad left connected by one test would take a
// slot in the next.
struct GamepadTest : testing::Test {
    void SetUp() override { gamepad_reset(); }
    void TearDown() override { gamepad_reset(); }
};

// The same physical input for every PlayStation fixture below: left stick
// full left and centred vertically, right stick full down, L2 half, R2 off,
// hat north-east, cross and triangle, L1, options, PS.
const u8 kSticks[4] = {0x00, 0x80, 0x80, 0xFF};
// The low four bits of the first byte are the hat, here 1 for north-east; 0x20 is cross and 0x80
// triangle. The second byte holds L1 and options, the third PS.
const u8 kButtons[3] = {0x01 | 0x20 | 0x80, 0x01 | 0x20, 0x01};
const u8 kL2 = 0x80, kR2 = 0x00;

// Triggers come before the buttons, with the counter between them. The counter is nonzero so that
// buttons read one byte early would show up as wrong ones.
std::vector<u8> dualsense_usb() {
    std::vector<u8> r(64, 0);
    r[0] = 0x01;
    memcpy(&r[1], kSticks, 4);
    r[5] = kL2;
    r[6] = kR2;
    r[7] = 0x33; // counter
    memcpy(&r[8], kButtons, 3);
    return r;
}

// One extra byte after the report id moves every field one place along from USB, so the last
// button byte is at index 11.
std::vector<u8> dualsense_bluetooth() {
    std::vector<u8> r(78, 0);
    r[0] = 0x31;
    r[1] = 0x10;
    memcpy(&r[2], kSticks, 4);
    r[6] = kL2;
    r[7] = kR2;
    memcpy(&r[9], kButtons, 3);
    return r;
}

// Same id and length as the DualSense USB report, but the buttons come before the triggers: the
// product id has to tell the two apart.
std::vector<u8> dualshock_usb() {
    std::vector<u8> r(64, 0);
    r[0] = 0x01;
    memcpy(&r[1], kSticks, 4);
    memcpy(&r[5], kButtons, 3);
    r[8] = kL2;
    r[9] = kR2;
    return r;
}

// Two more header bytes than over USB, so sticks start at 3 instead of 1.
std::vector<u8> dualshock_bluetooth() {
    std::vector<u8> r(78, 0);
    r[0] = 0x11;
    r[1] = 0xC0;
    memcpy(&r[3], kSticks, 4);
    memcpy(&r[7], kButtons, 3);
    r[10] = kL2;
    r[11] = kR2;
    return r;
}

// Packs `count` copies end to end, as one message carrying several reports. The data points into a
// local buffer, valid until this returns.
void report(i32 handle, const std::vector<u8> &bytes, u32 count = 1) {
    std::vector<u8> raw;
    for (u32 i = 0; i < count; i++) raw.insert(raw.end(), bytes.begin(), bytes.end());
    GamepadHidData d = {(u32)bytes.size(), count, raw.data()};
    gamepad_hid_report(handle, &d);
}

} // namespace

TEST(GamepadDecode, XInputButtonsSticksAndTriggers) {
    XInputPadState in = {};
    in.buttons = XINPUT_BUTTON_A | XINPUT_BUTTON_Y | XINPUT_BUTTON_BACK | XINPUT_BUTTON_GUIDE |
                 XINPUT_BUTTON_DPAD_LEFT | XINPUT_BUTTON_RIGHT_THUMB;
    in.left_trigger = 30;  // 0.1176.. just above the threshold
    in.right_trigger = 29; // just below
    // The range is lopsided: -32768 / 32767 is slightly below -1, yet both this and the -32767
    // below must read exactly -1.
    in.left_x = -32768;
    in.left_y = 32767;
    in.right_x = 0;
    in.right_y = -32767;
    PadState out;
    gamepad_decode_xinput(&in, &out);
    EXPECT_EQ(out.connected, 1u);
    EXPECT_EQ(out.buttons, bit(PAD_A) | bit(PAD_Y) | bit(PAD_BACK) | bit(PAD_GUIDE) | bit(PAD_DPAD_LEFT) |
                               bit(PAD_RIGHT_STICK) | bit(PAD_LEFT_TRIGGER));
    EXPECT_EQ(out.left_x, -1.0f);
    EXPECT_EQ(out.left_y, 1.0f);
    EXPECT_EQ(out.right_x, 0.0f);
    EXPECT_EQ(out.right_y, -1.0f);
    // The threshold decides the button bit alone; the analogue value is still the raw 30 out of
    // 255.
    EXPECT_FLOAT_EQ(out.left_trigger, 30.0f / 255.0f);
}

TEST(GamepadDecode, PlayStationHatPositions) {
    struct Case {
        u8 hat;
        u32 buttons;
    };
    const Case cases[] = {
        {0, bit(PAD_DPAD_UP)},
        {1, bit(PAD_DPAD_UP) | bit(PAD_DPAD_RIGHT)},
        {2, bit(PAD_DPAD_RIGHT)},
        {3, bit(PAD_DPAD_DOWN) | bit(PAD_DPAD_RIGHT)},
        {4, bit(PAD_DPAD_DOWN)},
        {5, bit(PAD_DPAD_DOWN) | bit(PAD_DPAD_LEFT)},
        {6, bit(PAD_DPAD_LEFT)},
        {7, bit(PAD_DPAD_UP) | bit(PAD_DPAD_LEFT)},
        {8, 0},
        {15, 0},
    };
    // Sticks and triggers at rest, so a set bit can come from nothing but the hat.
    const u8 centred[4] = {128, 128, 128, 128};
    for (const Case &c : cases) {
        u8 b[3] = {c.hat, 0, 0};
        PadState out;
        gamepad_decode_ps(centred, b, 0, 0, &out);
        EXPECT_EQ(out.buttons, c.buttons) << (int)c.hat;
    }
}

TEST(GamepadDecode, PlayStationFaceButtonsSticksAndTriggers) {
    PadState out;
    gamepad_decode_ps(kSticks, kButtons, kL2, kR2, &out);
    EXPECT_EQ(out.buttons, bit(PAD_DPAD_UP) | bit(PAD_DPAD_RIGHT) | bit(PAD_A) | bit(PAD_Y) |
                               bit(PAD_LEFT_SHOULDER) | bit(PAD_START) | bit(PAD_GUIDE) | bit(PAD_LEFT_TRIGGER));
    EXPECT_EQ(out.left_x, -1.0f);
    // A byte has no exact middle: 128 lies 0.5 above 127.5, and flipping the vertical axis makes
    // that about -0.004.
    EXPECT_NEAR(out.left_y, -0.5f / 127.5f, 1e-6);
    EXPECT_EQ(out.right_y, -1.0f) << "the stick pushed down reads -1: up is positive";
    EXPECT_FLOAT_EQ(out.left_trigger, 128.0f / 255.0f);
    EXPECT_EQ(out.right_trigger, 0.0f);

    // Hat value 8 means released, so no direction bits are expected beside the remaining buttons.
    const u8 square_circle[3] = {0x08 | 0x10 | 0x40, 0x02 | 0x10 | 0x40 | 0x80, 0};
    gamepad_decode_ps(kSticks, square_circle, 0, 255, &out);
    EXPECT_EQ(out.buttons, bit(PAD_X) | bit(PAD_B) | bit(PAD_RIGHT_SHOULDER) | bit(PAD_BACK) | bit(PAD_LEFT_STICK) |
                               bit(PAD_RIGHT_STICK) | bit(PAD_RIGHT_TRIGGER));
}

TEST_F(GamepadTest, EveryReportLayoutGivesTheSamePadState) {
    PadState expected;
    gamepad_decode_ps(kSticks, kButtons, kL2, kR2, &expected);
    struct Case {
        const char *name;
        u16 product;
        std::vector<u8> bytes;
    };
    const Case cases[] = {
        {"DualSense USB", 0x0CE6, dualsense_usb()},
        {"DualSense Bluetooth", 0x0DF2, dualsense_bluetooth()},
        {"DualShock 4 USB", 0x05C4, dualshock_usb()},
        {"DualShock 4 Bluetooth", 0x09CC, dualshock_bluetooth()},
    };
    i32 handle = 100;
    for (const Case &c : cases) {
        // Frees slot 0 and the handle, which the next layout uses again.
        gamepad_reset();
        ASSERT_NE(gamepad_hid_device_add(handle, 0x054C, c.product), nullptr) << c.name;
        report(handle, c.bytes, 2);
        // Compares whole structs, so a field added to PadState must be written by the decoder on
        // both routes.
        EXPECT_EQ(memcmp(gamepad_slot_state(0), &expected, sizeof expected), 0) << c.name;
    }
}

TEST_F(GamepadTest, ReportsThatCannotBeDecodedChangeNothing) {
    gamepad_hid_device_add(1, 0x054C, 0x0CE6); // DualSense
    gamepad_hid_device_add(2, 0x054C, 0x05C4); // DualShock 4
    gamepad_hid_device_add(3, 0x046D, 0xC21D); // not a PlayStation pad
    // Filled with 0xFF so that a report decoded by mistake would leave visible buttons and
    // triggers.
    std::vector<u8> short_bt(11, 0xFF);
    short_bt[0] = 0x31; // a Bluetooth report needs 12 bytes
    std::vector<u8> tiny(9, 0xFF);
    tiny[0] = 0x01;
    // Well formed and long enough, but its id belongs to the other pad type.
    std::vector<u8> ds4_bt_on_dualsense = dualshock_bluetooth();
    report(1, short_bt);
    report(1, tiny);
    report(1, ds4_bt_on_dualsense);
    report(2, tiny);
    report(3, dualshock_usb());
    // The two pads took slots (connected, all else zero); the foreign device none.
    for (u32 s = 0; s < 2; s++) {
        PadState connected = {};
        connected.connected = 1;
        EXPECT_EQ(memcmp(gamepad_slot_state(s), &connected, sizeof connected), 0) << s;
    }
    EXPECT_EQ(gamepad_slot_state(2)->connected, 0u);
}

TEST_F(GamepadTest, FifthPadWaitsForAFreeSlot) {
    XInputPadState state = {};
    for (u32 user = 0; user < GAMEPAD_USERS; user++) gamepad_xinput_apply(user, 1, &state);
    gamepad_hid_device_add(50, 0x054C, 0x0CE6);
    report(50, dualsense_usb());
    // The device stays registered without a slot, and its report is dropped rather than taking
    // over a held one.
    EXPECT_EQ(gamepad_hid_device(50, 0)->slot, -1) << "all four slots are held by the Xbox-class pads";

    gamepad_xinput_apply(2, 0, &state); // user 2 unplugged
    EXPECT_EQ(gamepad_slot_state(2)->connected, 0u);
    // Unplugging alone did not hand the slot over, as the check above shows; the waiting pad gets
    // it with its next report.
    report(50, dualsense_usb());
    EXPECT_EQ(gamepad_hid_device(50, 0)->slot, 2);
    EXPECT_EQ(gamepad_slot_state(2)->buttons & bit(PAD_GUIDE), bit(PAD_GUIDE));

    gamepad_hid_remove(50);
    EXPECT_EQ(gamepad_hid_device(50, 0), nullptr);
    EXPECT_EQ(gamepad_slot_state(2)->connected, 0u);
    // Users 0, 1 and 3 still hold theirs, so the removed pad's slot is the one left.
    EXPECT_EQ(gamepad_slot_alloc(), 2);
}

TEST_F(GamepadTest, UnchangedPacketIsNotDecodedAgain) {
    XInputPadState state = {};
    state.packet = 7;
    state.buttons = XINPUT_BUTTON_A;
    gamepad_xinput_apply(0, 1, &state);
    EXPECT_EQ(gamepad_slot_state(0)->buttons, bit(PAD_A));

    // Changing the buttons under an old packet number makes a skipped decode visible: A stays
    // until the number moves to 8.
    state.buttons = XINPUT_BUTTON_B; // same packet number: not read again
    gamepad_xinput_apply(0, 1, &state);
    EXPECT_EQ(gamepad_slot_state(0)->buttons, bit(PAD_A));

    state.packet = 8;
    gamepad_xinput_apply(0, 1, &state);
    EXPECT_EQ(gamepad_slot_state(0)->buttons, bit(PAD_B));
}

// Both ids must match: a known product under another vendor is unsupported, and so is an unlisted
// product of the right vendor.
TEST_F(GamepadTest, HidKindsByVendorAndProduct) {
    struct Case {
        u16 vendor, product;
        GamepadHidKind kind;
    };
    const Case cases[] = {
        {0x054C, 0x05C4, GAMEPAD_HID_DUALSHOCK4}, {0x054C, 0x09CC, GAMEPAD_HID_DUALSHOCK4},
        {0x054C, 0x0BA0, GAMEPAD_HID_DUALSHOCK4}, {0x054C, 0x0CE6, GAMEPAD_HID_DUALSENSE},
        {0x054C, 0x0DF2, GAMEPAD_HID_DUALSENSE},  {0x054C, 0x0268, GAMEPAD_HID_UNSUPPORTED},
        {0x045E, 0x05C4, GAMEPAD_HID_UNSUPPORTED},
    };
    for (const Case &c : cases) EXPECT_EQ(gamepad_hid_kind(c.vendor, c.product), c.kind) << std::hex << c.product;
    // More devices can be registered than there are slots, so these adds succeed even once all
    // four slots are taken.
    for (i32 h = 0; h < GAMEPAD_HID_MAX; h++) ASSERT_NE(gamepad_hid_device_add(h, 0x054C, 0x0CE6), nullptr);
    EXPECT_EQ(gamepad_hid_device_add(99, 0x054C, 0x0CE6), nullptr) << "a ninth device is ignored";
}
