/*
 * Feeds hand-built snapshots to input_update and checks the InputState it leaves behind. Tests
 * start from input_init and then run one or more updates on the same state, because press and
 * release edges, one-frame values and mode changes only show against what the previous update
 * left. Usually a new Frame stands for each update, so nothing carries over except through the
 * state itself. The last argument of input_update is the frame's time, which touches record.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/input/input.h"

namespace {

// Runs one update with the given events and nothing else.
struct Frame {
    InputSnapshot snap = {};
    // Returns the frame so that calls chain, and events keep the order of the calls. The snapshot
    // takes a limited number of events and drops later ones without a sign here.
    Frame &add(const InputEvent &e) {
        input_snapshot_push(&snap, &e);
        return *this;
    }
};

InputEvent down(u32 key) { return input_event_key(INPUT_EVENT_KEY_DOWN, key); }
InputEvent up(u32 key) { return input_event_key(INPUT_EVENT_KEY_UP, key); }
InputEvent touch(u32 type, u32 id, f32 x = 0, f32 y = 0) { return input_event_touch(type, id, x, y); }

struct KeyExpect {
    u32 down, pressed, released;
};

// `what` is printed on failure, which tells apart the table cases that share these three checks.
void expect_key(const InputState &s, u32 key, KeyExpect e, const char *what) {
    EXPECT_EQ(s.keys[key].down, e.down) << what;
    EXPECT_EQ(s.keys[key].pressed, e.pressed) << what;
    EXPECT_EQ(s.keys[key].released, e.released) << what;
}

} // namespace

TEST(InputState, KeyEdgesOverFrames) {
    struct Case {
        const char *name;
        // An empty inner list is a frame without events. `after` needs an entry for each frame,
        // since both are read with the same index.
        std::vector<std::vector<InputEvent>> frames; // events per frame
        std::vector<KeyExpect> after;                // state of KEY_A after each frame
    };
    // `down` stays 1 in the frame of the release and falls one update later, so a release frame
    // reads {1, 0, 1}. That is how a down and up within one frame can still report {1, 1, 1}.
    const Case cases[] = {
        {"press, hold, release",
         {{down(KEY_A)}, {}, {up(KEY_A)}, {}},
         {{1, 1, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 0}}},
        {"down and up in one frame", {{down(KEY_A), up(KEY_A)}, {}}, {{1, 1, 1}, {0, 0, 0}}},
        {"repeated down gives one press", {{down(KEY_A)}, {down(KEY_A), down(KEY_A)}}, {{1, 1, 0}, {1, 0, 0}}},
        {"up without down makes no edge", {{up(KEY_A)}}, {{0, 0, 0}}},
    };
    for (const Case &c : cases) {
        // A new state for each case, or a key left held by one case would swallow the press of the
        // next.
        InputState s;
        input_init(&s);
        for (size_t f = 0; f < c.frames.size(); f++) {
            Frame fr;
            for (const InputEvent &e : c.frames[f]) fr.add(e);
            input_update(&s, &fr.snap, (f32)f);
            expect_key(s, KEY_A, c.after[f], c.name);
        }
    }
}

TEST(InputState, OutOfRangeKeysAndUnknownEventsAreIgnored) {
    InputState s;
    input_init(&s);
    InputEvent odd = {};
    odd.type = 9;
    Frame f;
    f.add(down(KEY_COUNT)).add(down(500)).add(odd);
    input_update(&s, &f.snap, 0);
    // Looks at each key rather than one, so an ignored event that landed on some other key would
    // show as well.
    for (u32 k = 0; k < KEY_COUNT; k++) EXPECT_EQ(s.keys[k].down, 0u) << k;
}

TEST(InputState, ScrollCharactersAndTextLiveOneFrame) {
    InputState s;
    input_init(&s);
    static const char text[] = "héllo";
    Frame f;
    f.add(input_event_scroll(0, 1)).add(input_event_scroll(0.5f, -2)); // every notch of the frame counts
    for (u32 c = 0; c < 18; c++) f.add(input_event_character('a' + c));
    f.add(input_event_text(text, 42));
    // Two scrolls and 18 characters fill the 20 events: the text is dropped,
    // and the 17th and 18th characters overflow the state's 16.
    EXPECT_EQ(f.snap.event_count, 20u);
    input_update(&s, &f.snap, 0);
    // The two events add up: 0 + 0.5 across and 1 - 2 = -1 down.
    EXPECT_FLOAT_EQ(s.scroll_x, 0.5f);
    EXPECT_FLOAT_EQ(s.scroll_y, -1.0f);
    EXPECT_EQ(s.char_count, 16u);
    // The first 16 characters, 'a' to 'p', are kept; later ones do not push them out.
    for (u32 c = 0; c < 16; c++) EXPECT_EQ(s.chars[c], 'a' + c);
    // No text arrives because its event never entered the full snapshot.
    EXPECT_EQ(s.has_text, 0u);

    Frame g;
    g.add(input_event_text(text, 42));
    input_update(&s, &g.snap, 1);
    // This frame carries no scroll or characters, so the zeros show that the update clears the
    // last frame's values.
    EXPECT_EQ(s.scroll_y, 0.0f);
    EXPECT_EQ(s.char_count, 0u);
    EXPECT_EQ(s.has_text, 1u);
    EXPECT_STREQ(s.text, text);
    EXPECT_EQ(s.text_value, 42u);

    Frame empty;
    // A null text still counts as a text event: the string becomes empty and the value comes
    // through.
    empty.add(input_event_text(nullptr, 7));
    input_update(&s, &empty.snap, 2);
    EXPECT_STREQ(s.text, "");
    EXPECT_EQ(s.text_value, 7u);
}

TEST(InputState, LongTextIsCutAt1023Bytes) {
    InputState s;
    input_init(&s);
    std::string big(5000, 'x');
    Frame f;
    f.add(input_event_text(big.c_str(), 0));
    input_update(&s, &f.snap, 0);
    // 1023 bytes plus the terminator make 1024; strlen also relies on the cut text being
    // terminated.
    EXPECT_EQ(strlen(s.text), 1023u);
}

TEST(InputState, PointerMotionAndModes) {
    InputState s;
    input_init(&s);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_MOUSE);
    Frame f;
    f.snap.pointer_x = 10;
    f.snap.pointer_y = 20;
    // Mouse motion and a touch share this frame on purpose: the touch decides the mode, yet the
    // motion is still delivered.
    f.snap.motion_dx = 3;
    f.add(touch(INPUT_EVENT_TOUCH_BEGIN, 5, 1, 1));
    input_update(&s, &f.snap, 0);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_TOUCH);
    EXPECT_EQ(s.mode_changed, 1u);
    EXPECT_FLOAT_EQ(s.motion_dx, 3);

    Frame g;
    g.add(input_event_character('x')); // characters leave the mode alone
    input_update(&s, &g.snap, 0);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_TOUCH);
    EXPECT_EQ(s.mode_changed, 0u);

    Frame h;
    // One unit of motion on a single axis is enough to go back to mouse mode.
    h.snap.motion_dy = 1;
    input_update(&s, &h.snap, 0);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_MOUSE);
    EXPECT_EQ(s.mode_changed, 1u);
}

TEST(InputState, FocusLossReleasesHeldKeys) {
    InputState s;
    input_init(&s);
    Frame f;
    f.add(down(KEY_ENTER));
    input_update(&s, &f.snap, 0);
    Frame lost;
    // No up event is sent; the flag alone has to produce the release edge.
    lost.snap.focus_lost = 1;
    input_update(&s, &lost.snap, 1);
    expect_key(s, KEY_ENTER, {1, 0, 1}, "frame focus was lost");
    Frame next;
    input_update(&s, &next.snap, 2);
    expect_key(s, KEY_ENTER, {0, 0, 0}, "after");
}

TEST(InputState, QuickTapPressesAndReleasesMouseLeft) {
    InputState s;
    input_init(&s);
    Frame f;
    // Both events arrive before the update, so the press must survive the release. The pointer
    // ends at the lift position (31, 41), not where the tap began.
    f.add(touch(INPUT_EVENT_TOUCH_BEGIN, 1, 30, 40)).add(touch(INPUT_EVENT_TOUCH_END, 1, 31, 41));
    input_update(&s, &f.snap, 0);
    expect_key(s, KEY_MOUSE_LEFT, {1, 1, 1}, "tap frame");
    EXPECT_FLOAT_EQ(s.pointer_x, 31);
    EXPECT_FLOAT_EQ(s.pointer_y, 41);
    EXPECT_EQ(s.touch_pointer, 0u) << "a finished tap does not keep driving the pointer";

    Frame next;
    // With the touch over, the snapshot's own pointer position counts again.
    next.snap.pointer_x = 5;
    input_update(&s, &next.snap, 1);
    expect_key(s, KEY_MOUSE_LEFT, {0, 0, 0}, "after the tap");
    EXPECT_EQ(s.touches[0].active, 0u);
    EXPECT_FLOAT_EQ(s.pointer_x, 5);
}

TEST(InputState, HeldTouchDrivesPointerUntilItEnds) {
    InputState s;
    input_init(&s);
    Frame begin;
    // Id 9 lands in slot 0: slots are filled by order of arrival, not by id.
    begin.add(touch(INPUT_EVENT_TOUCH_BEGIN, 9, 1, 2));
    input_update(&s, &begin.snap, 0);
    expect_key(s, KEY_MOUSE_LEFT, {1, 1, 0}, "begin");
    EXPECT_EQ(s.touch_pointer, 1u);

    Frame move;
    move.add(touch(INPUT_EVENT_TOUCH_MOVE, 9, 5, 6));
    input_update(&s, &move.snap, 0.5f);
    expect_key(s, KEY_MOUSE_LEFT, {1, 0, 0}, "move");
    EXPECT_FLOAT_EQ(s.pointer_x, 5);
    // The previous position is the one from the begin frame, while the time is that of the move's
    // update.
    EXPECT_FLOAT_EQ(s.touches[0].previous_x, 1);
    EXPECT_FLOAT_EQ(s.touches[0].time, 0.5f);

    Frame end;
    end.add(touch(INPUT_EVENT_TOUCH_END, 9, 7, 8));
    input_update(&s, &end.snap, 1);
    expect_key(s, KEY_MOUSE_LEFT, {1, 0, 1}, "end");
    EXPECT_EQ(s.touch_pointer, 0u);
}

TEST(InputState, FifthTouchIsSkipped) {
    InputState s;
    input_init(&s);
    Frame f;
    // Ids start at 1, so slot i must hold id i + 1; a surplus touch may not replace an earlier
    // one.
    for (u32 id = 1; id <= 5; id++) f.add(touch(INPUT_EVENT_TOUCH_BEGIN, id));
    input_update(&s, &f.snap, 0);
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; i++) {
        EXPECT_EQ(s.touches[i].active, 1u);
        EXPECT_EQ(s.touches[i].id, i + 1);
    }
}

TEST(InputState, PadEdgesAndStickModeThreshold) {
    InputState s;
    input_init(&s);
    // This frame is reused for all updates, so its fields persist and each step sets only what
    // changes.
    Frame f;
    f.snap.pads[2].connected = 1;
    f.snap.pads[2].left_x = 0.2f;
    input_update(&s, &f.snap, 0);
    EXPECT_EQ(s.pads[2].connected_now, 1u);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_MOUSE) << "0.2 from the centre is not a pad move";

    f.snap.pads[2].left_x = 0.3f;
    input_update(&s, &f.snap, 1);
    EXPECT_EQ(s.pads[2].connected_now, 0u);
    EXPECT_EQ(s.mode, (u32)INPUT_MODE_PAD);
    EXPECT_EQ(s.last_pad, 2u);

    // Pad 2 is centred again so that only pad 1 is active and can become the last pad.
    f.snap.pads[2].left_x = 0;
    f.snap.pads[1].connected = 1;
    f.snap.pads[1].buttons = 1u << PAD_A;
    input_update(&s, &f.snap, 2);
    EXPECT_EQ(s.pads[1].buttons[PAD_A].pressed, 1u);
    EXPECT_EQ(s.last_pad, 1u);

    // Unplugging with the button held must release it, like a key on focus loss.
    f.snap.pads[1] = {};
    input_update(&s, &f.snap, 3);
    EXPECT_EQ(s.pads[1].disconnected_now, 1u);
    EXPECT_EQ(s.pads[1].buttons[PAD_A].released, 1u);
    EXPECT_EQ(s.pads[1].left_x, 0.0f);
    input_update(&s, &f.snap, 4);
    EXPECT_EQ(s.pads[1].buttons[PAD_A].down, 0u);
}
