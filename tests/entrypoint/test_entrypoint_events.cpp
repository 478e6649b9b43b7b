/*
 * Hand-built SDL events go through the entry point's event handling, and the frame input that
 * results is compared with expected tables; a second group of tests covers saving, reading and
 * fitting the window's placement. Events take one of two paths: straight into the handler, or
 * through SDL's own queue, from which a pump takes as much as one frame may hold. Both paths write
 * to the host's shared input and flags, so the fixture resets these around each test. Tests that
 * use the queue must start SDL's event subsystem first and clear the event count between pumps.
 * The placement tests need no SDL events and work on temporary files and plain geometry.
 */
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/input/input.h"
#include "engine/ui/text_field.h"
#include "entrypoint/entrypoint.h"
#include "lib/thread_context.h"
#include "os/os_user_files.h"
#include "support/test_util.h"

namespace {

// Without a scancode the key is SDL_SCANCODE_UNKNOWN, so the handler has only the keycode to go
// by. The pressed state follows from the type: SDL_KEYDOWN gives SDL_PRESSED, another type gives
// SDL_RELEASED.
SDL_Event key_event(u32 type, SDL_Keycode sym, SDL_Scancode sc = SDL_SCANCODE_UNKNOWN, u16 mod = 0, u8 repeat = 0) {
    SDL_Event e = {};
    e.type = type;
    // SDL_Event is a union whose members share their leading type field, so this writes the same
    // value to the same place as the line above.
    e.key.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

SDL_Event text_event(const char *utf8) {
    SDL_Event e = {};
    e.type = SDL_TEXTINPUT;
    // SDL keeps the text in a fixed array inside the event. Text longer than that is cut and still
    // ends in a zero, and the cut can fall inside a UTF-8 sequence, so keep the strings short.
    snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    return e;
}

SDL_Event wheel_event(f32 y, u32 direction = SDL_MOUSEWHEEL_NORMAL, f32 x = 0) {
    SDL_Event e = {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = y;
    e.wheel.preciseX = x;
    // The whole-notch field loses the fraction: a y of 1.5 gives 1 here while preciseY keeps 1.5.
    // A test that expects 1.5 back therefore proves that the precise value is the one used.
    e.wheel.y = (int)y;
    e.wheel.direction = direction;
    return e;
}

// The position matters as well as the button: a press moves the frame's pointer to its own x and
// y, even with no motion event before it.
SDL_Event button_event(u32 type, u8 button, int x = 0, int y = 0) {
    SDL_Event e = {};
    e.type = type;
    e.button.type = type;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// Position and movement are separate inputs. The handler takes the pointer from x and y and adds
// up xrel and yrel, so a test may pass values that do not agree with each other.
SDL_Event motion_event(int x, int y, int xrel, int yrel) {
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
}

// The host's input, quit flag, focus and scales outlive a single test, so they are set to known
// values before each one and put back after it. Focus alone is saved and restored; the others
// return to fixed values.
struct EventsTest : testing::Test {
    u32 focused_before = 0;
    void SetUp() override {
        *engine_host_input() = {};
        engine_host()->quit_requested = 0;
        // Read before the next line overwrites it, so that TearDown can restore what the host had.
        focused_before = engine_host()->focused;
        // Motion is ignored while the host is unfocused, so without this the motion tests would
        // see the pointer stay at zero.
        engine_host()->focused = 1; // as start-up leaves it
        entrypoint_set_scales(1, 1);
    }
    void TearDown() override {
        *engine_host_input() = {};
        engine_host()->quit_requested = 0;
        engine_host()->focused = focused_before;
        entrypoint_set_scales(1, 1);
    }
    // Goes round SDL's queue, so nothing can wait for a later frame: events past the frame's limit
    // are dropped here, where the pump would leave them queued.
    void feed(const SDL_Event &e) { entrypoint_handle_event(&e); }
    // A reference to the host's live input, not a copy: its contents change with the next feed or
    // pump, so read what you need before then.
    const InputSnapshot &snap() { return *engine_host_input(); }
};

} // namespace

TEST(EntrypointKeys, SdlKeysMapToTheirKeyCodes) {
    struct Case {
        SDL_Keycode sym;
        SDL_Scancode scancode;
        // KEY_COUNT, one past the real codes, is the answer for a key that has no code. Two SDL
        // keys may share one code, as Return and the keypad's Enter do.
        u32 key;
    };
    const Case cases[] = {
        {SDLK_a, SDL_SCANCODE_A, KEY_A},
        {SDLK_z, SDL_SCANCODE_Z, KEY_Z},
        {SDLK_0, SDL_SCANCODE_0, KEY_0},
        {SDLK_9, SDL_SCANCODE_9, KEY_9},
        {SDLK_F1, SDL_SCANCODE_F1, KEY_F1},
        {SDLK_F12, SDL_SCANCODE_F12, KEY_F12},
        {SDLK_UP, SDL_SCANCODE_UP, KEY_UP},
        {SDLK_RETURN, SDL_SCANCODE_RETURN, KEY_ENTER},
        {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, KEY_ENTER},
        {SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE},
        {SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN, KEY_PAGE_DOWN},
        {SDLK_RSHIFT, SDL_SCANCODE_RSHIFT, KEY_RIGHT_SHIFT},
        {SDLK_LCTRL, SDL_SCANCODE_LCTRL, KEY_LEFT_CONTROL},
        {SDLK_RALT, SDL_SCANCODE_RALT, KEY_RIGHT_ALT},
        {SDLK_BACKQUOTE, SDL_SCANCODE_GRAVE, KEY_GRAVE_ACCENT},
        {SDLK_QUOTE, SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE},
        {SDLK_BACKSLASH, SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
        // A Cyrillic layout's key is taken by its position.
        {0x0444, SDL_SCANCODE_A, KEY_A},
        {0x0445, SDL_SCANCODE_LEFTBRACKET, KEY_LEFT_BRACKET},
        // Keys outside the 83 are dropped.
        {SDLK_F13, SDL_SCANCODE_F13, KEY_COUNT},
        {SDLK_KP_7, SDL_SCANCODE_KP_7, KEY_COUNT},
        {SDLK_CAPSLOCK, SDL_SCANCODE_CAPSLOCK, KEY_COUNT},
        {SDLK_LGUI, SDL_SCANCODE_LGUI, KEY_COUNT},
    };
    for (const Case &c : cases) EXPECT_EQ(entrypoint_key_from_sdl(c.sym, c.scancode), c.key) << std::hex << c.sym;
}

// Twelve events go in and eleven come out. Caps Lock, the purely horizontal wheel and the X1
// button give none, which leaves nine, and the one text event gives three characters instead of
// one.
TEST_F(EventsTest, KeysTextWheelAndButtonsBecomeEventsInOrder) {
    feed(key_event(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A));
    feed(key_event(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, 0, 1)); // auto-repeat
    feed(key_event(SDL_KEYDOWN, SDLK_CAPSLOCK));               // not one of ours
    feed(key_event(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A));
    // Characters are stored as UTF-16 units. The first is U+00E9 and fits in one; the second is
    // U+1F600, which splits into the surrogates 0xD83D and 0xDE00. One text event can thus take
    // several of a frame's places.
    feed(text_event("é😀"));
    feed(wheel_event(1.5f));
    // SDL marks a reversed wheel direction with this flag and leaves the amount as it is, so the
    // handler has to change the sign: 1.0 comes out as -1.0.
    feed(wheel_event(1.0f, SDL_MOUSEWHEEL_FLIPPED));
    feed(wheel_event(0, SDL_MOUSEWHEEL_NORMAL, 2.0f)); // horizontal only: no event
    feed(button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT));
    feed(button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT));
    feed(button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE));
    feed(button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1));

    struct Expect {
        u32 type;
        u32 a;
        // Filled in for scrolls only, as the amount; for the other types the loop below compares
        // just the type and a.
        f32 b;
    };
    const Expect expected[] = {
        {INPUT_EVENT_KEY_DOWN, KEY_A, 0},
        {INPUT_EVENT_KEY_DOWN, KEY_A, 0},
        {INPUT_EVENT_KEY_UP, KEY_A, 0},
        {INPUT_EVENT_CHARACTER, 0xE9, 0},
        {INPUT_EVENT_CHARACTER, 0xD83D, 0},
        {INPUT_EVENT_CHARACTER, 0xDE00, 0},
        {INPUT_EVENT_SCROLL, 0, 1.5f},
        {INPUT_EVENT_SCROLL, 0, -1.0f},
        {INPUT_EVENT_KEY_DOWN, KEY_MOUSE_LEFT, 0},
        {INPUT_EVENT_KEY_UP, KEY_MOUSE_RIGHT, 0},
        {INPUT_EVENT_KEY_DOWN, KEY_MOUSE_MIDDLE, 0},
    };
    // An assertion that ends the test, because the loop below indexes the events by the length of
    // the expected table.
    ASSERT_EQ(snap().event_count, JX_COUNT(expected));
    for (u32 i = 0; i < JX_COUNT(expected); i++) {
        const InputEvent &e = snap().events[i];
        EXPECT_EQ(e.type, expected[i].type) << i;
        // The payload slots hold either a float or an integer depending on the event type. A
        // scroll has its vertical amount in b as a float and zero in a; keys and characters have
        // their code in a as an integer.
        if (e.type == INPUT_EVENT_SCROLL) {
            EXPECT_EQ(e.a.f, 0.0f) << i;
            EXPECT_EQ(e.b.f, expected[i].b) << i;
        } else {
            EXPECT_EQ(e.a.u, expected[i].a) << i;
        }
        EXPECT_EQ(e.mods, 0u) << "only a key that acts carries its modifiers";
        EXPECT_EQ(e.reserved1, 0u);
    }

    // The same frame through the application's input state.
    InputState s;
    input_init(&s);
    input_update(&s, &snap(), 0);
    // A press and a release inside one frame must both show, or a fast tap would be lost. The
    // auto-repeat does not raise this flag above 1.
    EXPECT_EQ(s.keys[KEY_A].pressed, 1u);
    EXPECT_EQ(s.keys[KEY_A].released, 1u);
    EXPECT_EQ(s.keys[KEY_MOUSE_LEFT].down, 1u);
    EXPECT_EQ(s.keys[KEY_MOUSE_MIDDLE].pressed, 1u);
    EXPECT_EQ(s.char_count, 3u);
    EXPECT_EQ(s.chars[0], 0xE9u);
    // Scrolls within a frame add up: 1.5 from the normal wheel and -1.0 from the flipped one leave
    // 0.5.
    EXPECT_EQ(s.scroll_y, 0.5f); // both notches
}

// With a scale of 2, the movements add up to 10 + 4 = 14 and -4 + 2 = -2 screen pixels, which
// become 7 and -1. The position does not add up: the last event wins, so 104 and 52 become 52 and
// 26.
TEST_F(EventsTest, MotionIsScaledToLogicalPixels) {
    entrypoint_set_scales(2, 1);
    feed(motion_event(100, 50, 10, -4));
    feed(motion_event(104, 52, 4, 2));
    EXPECT_FLOAT_EQ(snap().motion_dx, 7);
    EXPECT_FLOAT_EQ(snap().motion_dy, -1);
    EXPECT_FLOAT_EQ(snap().pointer_x, 52);
    EXPECT_FLOAT_EQ(snap().pointer_y, 26);

    InputState s;
    input_init(&s);
    input_update(&s, &snap(), 0);
    EXPECT_FLOAT_EQ(s.pointer_x, 52);
    EXPECT_FLOAT_EQ(s.motion_dx, 7);
}

TEST_F(EventsTest, MotionCountsOnlyWhileFocused) {
    struct Case {
        const char *name;
        u32 focused;
        // With focus, dx is 4 + 2 and dy is -1 - 1, and the pointer ends at the second move's
        // place. Without focus neither the sums nor the pointer may change.
        f32 dx, dy, x, y; // the snapshot after two moves from (3, 4)
    };
    const Case cases[] = {
        {"focused", 1, 6, -2, 20, 30},
        {"unfocused: an inactive window is only hovered", 0, 0, 0, 3, 4},
    };
    for (const Case &c : cases) {
        *engine_host_input() = {};
        // A starting point that neither move visits, so a pointer that stayed put can be told from
        // one that followed the mouse. The input is cleared for each case because movement
        // accumulates.
        engine_host_input()->pointer_x = 3;
        engine_host_input()->pointer_y = 4;
        engine_host()->focused = c.focused;
        feed(motion_event(10, 20, 4, -1));
        feed(motion_event(20, 30, 2, -1));
        EXPECT_FLOAT_EQ(snap().motion_dx, c.dx) << c.name;
        EXPECT_FLOAT_EQ(snap().motion_dy, c.dy) << c.name;
        EXPECT_FLOAT_EQ(snap().pointer_x, c.x) << c.name;
        EXPECT_FLOAT_EQ(snap().pointer_y, c.y) << c.name;
    }
}

TEST_F(EventsTest, AFrameKeepsItsFirstTwentyEvents) {
    // Even steps press and odd steps release, and i / 2 picks the letter, so each letter takes two
    // events. The twentieth event, at index 19, is the release of letter 9 counting from A as 0;
    // the five events after it are dropped.
    for (u32 i = 0; i < 25; i++) feed(key_event(i % 2 ? SDL_KEYUP : SDL_KEYDOWN, SDLK_a + (i / 2)));
    ASSERT_EQ(snap().event_count, (u32)INPUT_MAX_EVENTS);
    EXPECT_EQ(snap().events[19].type, (u32)INPUT_EVENT_KEY_UP);
    EXPECT_EQ(snap().events[19].a.u, KEY_A + 9);
}

// Typing faster than frames run queues more than a frame holds: what does
// not fit waits for the next frame, in order, instead of being lost.
TEST_F(EventsTest, EventsAFrameCannotHoldWaitForTheNextFrame) {
    // The queue takes events only while this subsystem runs. SDL_PushEvent returns 1 when an event
    // was added, which is what the pushes below check for.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    std::vector<u32> expected;
    // Nine letters with three events each make 27, more than the twenty a frame holds, so at least
    // two pumps are needed; the loop below allows three.
    for (u32 i = 0; i < 9; i++) {
        SDL_Event down = key_event(SDL_KEYDOWN, SDLK_a + i), text = text_event("x"), up = key_event(SDL_KEYUP, SDLK_a + i);
        // Overwrites the placeholder letter and keeps the zero after it, so each text event
        // carries a different letter from a to i.
        text.text.text[0] = (char)('a' + i);
        for (SDL_Event *e : {&down, &text, &up}) ASSERT_EQ(SDL_PushEvent(e), 1);
        expected.insert(expected.end(), {INPUT_EVENT_KEY_DOWN, INPUT_EVENT_CHARACTER, INPUT_EVENT_KEY_UP});
    }
    std::vector<u32> got;
    // The types alone repeat the same pattern of three, so two swapped letters would go unseen.
    // Collecting the characters too proves that the order holds across the frame boundary.
    std::string typed;
    for (int frame = 0; frame < 3; frame++) {
        entrypoint_pump_events();
        EXPECT_LE(snap().event_count, (u32)INPUT_MAX_EVENTS);
        for (u32 i = 0; i < snap().event_count; i++) {
            got.push_back(snap().events[i].type);
            if (snap().events[i].type == INPUT_EVENT_CHARACTER) typed += (char)snap().events[i].a.u;
        }
        // No real frame runs here, so the test empties the list itself; otherwise the events
        // already collected would still be there at the next pump.
        engine_host_input()->event_count = 0; // as the frame's end leaves it
    }
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(typed, "abcdefghi");
}

// A click on a window that had lost focus to a native picker arrives with
// the focus: it counts where it happened, not where the system last had
// the pointer.
TEST_F(EventsTest, APressThatBringsFocusBackStaysWhereItHappened) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    // The window starts unfocused with a pointer far from the press, so a press placed at the old
    // position would be noticed.
    engine_host()->focused = 0;
    engine_host_input()->pointer_x = 3;
    engine_host_input()->pointer_y = 4;
    SDL_Event focus = {};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    SDL_Event press = button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 200, 150);
    for (SDL_Event *e : {&focus, &press}) ASSERT_EQ(SDL_PushEvent(e), 1);
    entrypoint_pump_events();
    // Runs after the pump, when the press has already set the pointer, and must not move it away
    // from there.
    entrypoint_follow_pointer();
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    ASSERT_TRUE(engine_host()->focused);
    // The focus event changes the host's focus flag but adds no input event; only the press is
    // counted.
    ASSERT_EQ(snap().event_count, 1u);
    EXPECT_FLOAT_EQ(snap().pointer_x, 200);
    EXPECT_FLOAT_EQ(snap().pointer_y, 150);
}

// A click that a slow frame gathers whole still reaches the application as
// a press in one frame and a release in a later one, each where it happened.
TEST_F(EventsTest, AFrameTakesOneTransitionOfEachButtonAndNoMotionAfterIt) {
    // What one pump should deliver. An entry with no events still counts as a frame: its pointer
    // is checked, as in the drag's last frame, which holds motion alone.
    struct Frame {
        std::vector<u32> events; // the input events: KEY_DOWN / KEY_UP with their key, as type << 8 | key
        f32 x, y;                // the pointer the frame sees
    };
    // Packs type and key into one number so that a frame can be compared as a plain vector. It
    // holds as long as key codes stay below 256; a larger one would run into the type's bits.
    auto key = [](u32 type, u32 k) { return type << 8 | k; };
    const u32 DOWN = INPUT_EVENT_KEY_DOWN, UP = INPUT_EVENT_KEY_UP;
    struct Case {
        const char *what;
        std::vector<SDL_Event> queued;
        std::vector<Frame> frames;
    };
    // In the drag, the first frame moves to (10, 20) and takes the left press, then stops at the
    // motion that follows. The second moves to (30, 40) and takes the left release, the right
    // press and the A key, since none of them repeats a button already used. The last motion comes
    // after a button again, so it waits for the third frame. In the final case the X1 press does
    // not hold back the motion behind it, and everything fits in one frame.
    const Case cases[] = {
        {"a click: motion, press and release in one frame's time",
         {motion_event(10, 20, 10, 20), button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 10, 20),
          button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 10, 20)},
         {{{key(DOWN, KEY_MOUSE_LEFT)}, 10, 20}, {{key(UP, KEY_MOUSE_LEFT)}, 10, 20}}},
        {"a double click",
         {button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 5, 6),
          button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 5, 6),
          button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 5, 6),
          button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 5, 6)},
         {{{key(DOWN, KEY_MOUSE_LEFT)}, 5, 6},
          {{key(UP, KEY_MOUSE_LEFT)}, 5, 6},
          {{key(DOWN, KEY_MOUSE_LEFT)}, 5, 6},
          {{key(UP, KEY_MOUSE_LEFT)}, 5, 6}}},
        {"a drag: motion after the press waits; other buttons and keys do not",
         {motion_event(10, 20, 10, 20), button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 10, 20),
          motion_event(30, 40, 20, 20), button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 30, 40),
          button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 30, 40), key_event(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A),
          motion_event(50, 60, 20, 20)},
         {{{key(DOWN, KEY_MOUSE_LEFT)}, 10, 20},
          {{key(UP, KEY_MOUSE_LEFT), key(DOWN, KEY_MOUSE_RIGHT), key(DOWN, KEY_A)}, 30, 40},
          {{}, 50, 60}}},
        {"a press without motion takes its own place; other buttons' events stay outside the rule",
         {motion_event(1, 2, 1, 2), button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 1, 2),
          motion_event(3, 4, 2, 2), button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 70, 80)},
         {{{key(DOWN, KEY_MOUSE_MIDDLE)}, 70, 80}}},
    };
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    for (const Case &c : cases) {
        *engine_host_input() = {};
        // The whole sequence is queued before the first pump, as after a slow frame. The loop
        // copies each event because SDL_PushEvent takes a pointer to non-const.
        for (SDL_Event e : c.queued) ASSERT_EQ(SDL_PushEvent(&e), 1) << c.what;
        for (size_t f = 0; f < c.frames.size(); f++) {
            entrypoint_pump_events();
            std::vector<u32> got;
            for (u32 i = 0; i < snap().event_count; i++)
                got.push_back(key(snap().events[i].type, snap().events[i].a.u));
            EXPECT_EQ(got, c.frames[f].events) << c.what << ", frame " << f;
            EXPECT_FLOAT_EQ(snap().pointer_x, c.frames[f].x) << c.what << ", frame " << f;
            EXPECT_FLOAT_EQ(snap().pointer_y, c.frames[f].y) << c.what << ", frame " << f;
            engine_host_input()->event_count = 0; // as the frame's end leaves it
        }
        // Catches a case whose frames ran out before its events did, which the comparisons above
        // would not show. The flush below keeps such leftovers from reaching the next case.
        EXPECT_FALSE(SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) << c.what << ": left queued";
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// The frame's input holds characters and key flags apart, and a text field
// reads them in its own order (characters, then edit keys, then Enter). Fed
// frame by frame to such a reader, a burst of typing must come out as typed.
TEST_F(EventsTest, TypedCharactersAndActingKeysKeepTheirOrderAcrossFrames) {
    auto press = [](SDL_Keycode sym) {
        return std::vector<SDL_Event>{key_event(SDL_KEYDOWN, sym), key_event(SDL_KEYUP, sym)};
    };
    auto type = [](const char *utf8) { return std::vector<SDL_Event>{text_event(utf8)}; };
    struct Case {
        const char *what;
        // The groups only make the table easier to read: they are pushed one after another into a
        // single queue before any pump, so the pump knows nothing of them.
        std::vector<std::vector<SDL_Event>> queued;
        const char *read_back;
        // Counting the pumps guards against splitting too often as well as too seldom. Five
        // Returns and five lines take ten, since a line read together with the Return before it
        // would come out ahead of the line break. Two Backspaces in a row share a frame because no
        // character stands between them.
        u32 frames; // the pumps that take it all
    };
    std::vector<std::vector<SDL_Event>> returns_then_text;
    for (const char *line : {"Q1", "Q2", "Q3", "Q4", "Q5"}) {
        returns_then_text.push_back(press(SDLK_RETURN));
        returns_then_text.push_back(type(line));
    }
    const Case cases[] = {
        {"five times Return, then a line", returns_then_text, "\nQ1\nQ2\nQ3\nQ4\nQ5", 10},
        {"typing, a Backspace, typing", {type("ab"), press(SDLK_BACKSPACE), type("c")}, "ac", 3},
        {"Backspace twice: one frame takes both", {type("abc"), press(SDLK_BACKSPACE), press(SDLK_BACKSPACE), type("x")},
         "ax", 3},
        {"a paste after typing",
         {type("a"),
          {key_event(SDL_KEYDOWN, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL),
           key_event(SDL_KEYDOWN, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL),
           key_event(SDL_KEYUP, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL),
           key_event(SDL_KEYUP, SDLK_LCTRL, SDL_SCANCODE_LCTRL)},
          type("b")},
         "a[paste]b",
         3},
        {"plain keys, shifted keys and auto-repeat stay in one frame",
         {{key_event(SDL_KEYDOWN, SDLK_LSHIFT, SDL_SCANCODE_LSHIFT), key_event(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A)},
          type("A"),
          {key_event(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, 0, 1)},
          type("A"),
          {key_event(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A), key_event(SDL_KEYUP, SDLK_LSHIFT, SDL_SCANCODE_LSHIFT)}},
         "AA",
         1},
    };
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    for (const Case &c : cases) {
        *engine_host_input() = {};
        for (const std::vector<SDL_Event> &group : c.queued)
            for (SDL_Event e : group) ASSERT_EQ(SDL_PushEvent(&e), 1) << c.what;
        std::string text;
        u32 frames = 0;
        // One state serves all the frames of a case, so a key that went down in one frame still
        // counts as held in the next.
        InputState in;
        input_init(&in);
        // The limit of 50 ends the loop if the pump ever stops taking events; the frame count then
        // fails the case instead of the test hanging.
        while (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) && frames < 50) {
            entrypoint_pump_events();
            frames++;
            input_update(&in, engine_host_input(), 0);
            // Characters first, then edit keys, then Enter: the order is the point of the test,
            // since any other reader could hide a frame that mixed them wrongly. The cast is
            // enough because the typed text is plain ASCII.
            for (u32 i = 0; i < in.char_count; i++) text += (char)in.chars[i];
            bool control = in.keys[KEY_LEFT_CONTROL].down;
            // KEY_A + 21 is V, counting A as 0. Control has to be down in the same frame's state
            // as the press, so a Ctrl release read too early would lose the paste.
            if (control && in.keys[KEY_A + 21].pressed) text += "[paste]";
            // Counts presses rather than testing a flag, so two Backspaces taken in one frame
            // remove two characters: "abc" becomes "a". On empty text the loop stops early.
            for (u32 n = input_key_presses(&in, KEY_BACKSPACE); n > 0 && !text.empty(); n--) text.pop_back();
            for (u32 n = input_key_presses(&in, KEY_ENTER); n > 0; n--) text += "\n";
            engine_host_input()->event_count = 0; // as the frame's end leaves it
        }
        EXPECT_EQ(text, c.read_back) << c.what;
        EXPECT_EQ(frames, c.frames) << c.what;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

namespace {

// A key pressed with modifiers held, as X brings it: the modifiers go down
// one by one, the key goes down and up, the modifiers come up.
std::vector<SDL_Event> chord(u16 mods, SDL_Keycode sym, SDL_Scancode sc) {
    // Only the left-hand modifier bits are listed; another bit in mods adds no events. With mods
    // at 0 the result is just the key's press and release.
    const struct {
        u16 mod;
        SDL_Keycode sym;
        SDL_Scancode sc;
    } modifiers[] = {{KMOD_LCTRL, SDLK_LCTRL, SDL_SCANCODE_LCTRL},
                     {KMOD_LSHIFT, SDLK_LSHIFT, SDL_SCANCODE_LSHIFT},
                     {KMOD_LALT, SDLK_LALT, SDL_SCANCODE_LALT}};
    std::vector<SDL_Event> out;
    u16 held = 0;
    for (const auto &m : modifiers) {
        if (!(mods & m.mod)) continue;
        // The bit is added before the event is made, so a modifier's own press already reports it.
        // Ctrl+Shift+Left gives Ctrl down with Ctrl, Shift down with both, Left down and up with
        // both, Ctrl up with Shift, and Shift up with nothing.
        held |= m.mod;
        out.push_back(key_event(SDL_KEYDOWN, m.sym, m.sc, held));
    }
    out.push_back(key_event(SDL_KEYDOWN, sym, sc, held));
    out.push_back(key_event(SDL_KEYUP, sym, sc, held));
    for (const auto &m : modifiers) {
        if (!(mods & m.mod)) continue;
        // Taken out before the event is made, so a modifier's release no longer reports itself.
        // The cast is there because ~ widens the value to int.
        held &= (u16)~m.mod;
        out.push_back(key_event(SDL_KEYUP, m.sym, m.sc, held));
    }
    return out;
}

// A key held down `times` presses long, as X brings a burst of one key: a
// press, then auto-repeats (SDL takes a release and a press that come
// together for a repeat), then one release.
std::vector<SDL_Event> held(u16 mods, SDL_Keycode sym, SDL_Scancode sc, u32 times) {
    // Builds one ordinary chord and slips the repeats in before the key's release. For 8 times
    // that is the chord's own press plus seven repeats; 0 gives the same as 1.
    std::vector<SDL_Event> out = chord(mods, sym, sc);
    // The first release in a chord belongs to the key itself, because the modifiers come up after
    // it. It also still carries every modifier held, which the next line copies for the repeats.
    auto up = std::find_if(out.begin(), out.end(), [&](const SDL_Event &e) { return e.type == SDL_KEYUP; });
    u16 held_mods = up->key.keysym.mod;
    // Inserting may move the vector's storage, so the iterator is taken anew from the result each
    // time. One step past the inserted event is the release again, and each repeat lands just
    // before it.
    for (u32 i = 1; i < times; i++) up = out.insert(up, key_event(SDL_KEYDOWN, sym, sc, held_mods, 1)) + 1;
    return out;
}

std::vector<SDL_Event> typing(const char *text) {
    std::vector<SDL_Event> out;
    for (const char *c = text; *c; c++) {
        SDL_Keycode sym = (SDL_Keycode)*c;
        // Works for lower-case a to z only: SDL numbers the letter scancodes in a row from A, and
        // its letter keycodes equal the lower-case ASCII codes. Other characters would give a
        // wrong scancode.
        SDL_Scancode sc = (SDL_Scancode)(SDL_SCANCODE_A + (*c - 'a'));
        char one[2] = {*c, 0};
        out.push_back(key_event(SDL_KEYDOWN, sym, sc));
        // The text comes between the press and the release, so each letter yields a key down, a
        // character and a key up.
        out.push_back(text_event(one));
        out.push_back(key_event(SDL_KEYUP, sym, sc));
    }
    return out;
}

// A single-line text field fed from the frames the entry point makes.
struct PumpedField {
    // Backs the text field's memory, so it must outlive the field's use; the destructor releases
    // it last.
    Arena *arena = ARENA_CREATE(JX_MIB(16), 0);
    ThreadContext ctx{};
    UITextField field{};
    InputState in{};
    explicit PumpedField(const char *text) {
        // The thread context is made and set as current before the field is initialised and
        // filled. A later PumpedField makes its own context current instead, so finish with one
        // field before creating the next.
        tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_MIB(16), JX_KIB(64));
        tctx_set_current(&ctx);
        ui_text_field_init(&field, allocator_arena(arena), 0);
        ui_text_field_set_text(&field, text, (u32)strlen(text));
        input_init(&in);
    }
    ~PumpedField() {
        // Cleared before the object goes away, since the current context is a member of it and the
        // pointer would otherwise be left dangling.
        tctx_set_current(nullptr);
        arena_destroy(arena);
    }
    // Frames until SDL's queue is empty.
    void run() {
        // Up to 200 frames, so an event that the pump never takes ends in a wrong result and not
        // in an endless loop.
        for (u32 frames = 0; SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) && frames < 200; frames++) {
            entrypoint_pump_events();
            input_update(&in, engine_host_input(), 0);
            // Uses the same InputState from frame to frame, so held keys carry over while the key
            // step sees each frame's presses once.
            text_field_key_step(&field, nullptr, &in, nullptr, 0);
            engine_host_input()->event_count = 0; // as the frame's end leaves it
        }
    }
    std::string state() const {
        // Built from the length and not from a terminating zero, so just the field's own
        // characters are compared.
        std::string text(field.buffer, (size_t)field.length);
        // Text, caret and anchor go into one string so that a case needs a single comparison. An
        // anchor of -1 shows that nothing is selected; otherwise the selection runs between anchor
        // and caret.
        return text + " caret " + std::to_string(field.caret) + " anchor " + std::to_string(field.anchor);
    }
};

} // namespace

// A slow frame leaves keys of a burst for later frames; each must act with
// the modifiers it was pressed with, whatever is held when its frame comes.
TEST_F(EventsTest, KeysLeftForLaterFramesActWithTheirOwnModifiers) {
    auto repeat = [](u32 times, const std::vector<SDL_Event> &keys) {
        std::vector<std::vector<SDL_Event>> out;
        for (u32 i = 0; i < times; i++) out.push_back(keys);
        return out;
    };
    struct Case {
        const char *what;
        std::vector<std::vector<SDL_Event>> keys;
        const char *result; // from "hello world", caret at the end
    };
    // The text has 11 characters, so eight Shift+Left take the caret from 11 to 3 and leave the
    // anchor at 11. In the mixed case, Shift+Left selects 10 to 11, the plain Left drops the
    // selection and leaves the caret at 10, and the last Shift+Left selects 9 to 10. Eight
    // Backspaces from the end leave "hel"; eight Deletes from the start leave "rld".
    const Case cases[] = {
        {"8 x Shift+Left", repeat(8, chord(KMOD_LSHIFT, SDLK_LEFT, SDL_SCANCODE_LEFT)), "hello world caret 3 anchor 11"},
        {"Ctrl+A, then typing", {chord(KMOD_LCTRL, SDLK_a, SDL_SCANCODE_A), typing("xy")}, "xy caret 2 anchor -1"},
        {"2 x Ctrl+Shift+Left",
         repeat(2, chord(KMOD_LCTRL | KMOD_LSHIFT, SDLK_LEFT, SDL_SCANCODE_LEFT)),
         "hello world caret 0 anchor 11"},
        {"Shift+Home", {chord(KMOD_LSHIFT, SDLK_HOME, SDL_SCANCODE_HOME)}, "hello world caret 0 anchor 11"},
        {"Shift+Left, Left, Shift+Left",
         {chord(KMOD_LSHIFT, SDLK_LEFT, SDL_SCANCODE_LEFT), chord(0, SDLK_LEFT, SDL_SCANCODE_LEFT),
          chord(KMOD_LSHIFT, SDLK_LEFT, SDL_SCANCODE_LEFT)},
         "hello world caret 9 anchor 10"},
        // Every press acts, auto-repeats included.
        {"Left held for 8", {held(0, SDLK_LEFT, SDL_SCANCODE_LEFT, 8)}, "hello world caret 3 anchor -1"},
        {"Shift+Left held for 8", {held(KMOD_LSHIFT, SDLK_LEFT, SDL_SCANCODE_LEFT, 8)}, "hello world caret 3 anchor 11"},
        {"Backspace held for 8", {held(0, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 8)}, "hel caret 3 anchor -1"},
        {"Home, then Delete held for 8",
         {chord(0, SDLK_HOME, SDL_SCANCODE_HOME), held(0, SDLK_DELETE, SDL_SCANCODE_DELETE, 8)},
         "rld caret 0 anchor -1"},
        {"8 x Backspace, then 2 x Left",
         {held(0, SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 8), chord(0, SDLK_LEFT, SDL_SCANCODE_LEFT),
          chord(0, SDLK_LEFT, SDL_SCANCODE_LEFT)},
         "hel caret 1 anchor -1"},
    };
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    for (const Case &c : cases) {
        // One key (with its modifiers) a frame.
        PumpedField apart("hello world");
        // Each group is drained before the next is pushed, so no key has to wait behind another
        // group. The same result is then expected of the burst below, which shows that splitting
        // over frames changes nothing.
        for (const std::vector<SDL_Event> &keys : c.keys) {
            for (SDL_Event e : keys) ASSERT_EQ(SDL_PushEvent(&e), 1) << c.what;
            apart.run();
        }
        EXPECT_EQ(apart.state(), c.result) << c.what << ", one a frame";
        // The whole burst queued before a frame takes any of it.
        PumpedField burst("hello world");
        for (const std::vector<SDL_Event> &keys : c.keys)
            for (SDL_Event e : keys) ASSERT_EQ(SDL_PushEvent(&e), 1) << c.what;
        burst.run();
        EXPECT_EQ(burst.state(), c.result) << c.what << ", in one burst";
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST_F(EventsTest, AltF4AndQuitAskToStop) {
    // F4 alone must not quit; the same key with Alt must. The flag is cleared afterwards because
    // it stays set once raised.
    feed(key_event(SDL_KEYDOWN, SDLK_F4, SDL_SCANCODE_F4));
    EXPECT_EQ(engine_host()->quit_requested, 0u);
    feed(key_event(SDL_KEYDOWN, SDLK_F4, SDL_SCANCODE_F4, KMOD_LALT));
    EXPECT_EQ(engine_host()->quit_requested, 1u);
    engine_host()->quit_requested = 0;

    struct Case {
        const char *name;
        u32 type;
        SDL_Keycode sym;
        u16 mod;
        u32 quits;
    };
    // Either Alt counts, and so does a release of F4 with Alt held. Ctrl in place of Alt, or
    // another function key, leaves the flag at zero.
    const Case cases[] = {
        {"F4 up with left Alt", SDL_KEYUP, SDLK_F4, KMOD_LALT, 1},
        {"F4 down with right Alt", SDL_KEYDOWN, SDLK_F4, KMOD_RALT, 1},
        {"F4 up without Alt", SDL_KEYUP, SDLK_F4, 0, 0},
        {"F4 down with Ctrl", SDL_KEYDOWN, SDLK_F4, KMOD_LCTRL, 0},
        {"F3 down with Alt", SDL_KEYDOWN, SDLK_F3, KMOD_LALT, 0},
    };
    for (const Case &c : cases) {
        // Without this a case that expects no quit would see the flag raised by the case before
        // it.
        engine_host()->quit_requested = 0;
        feed(key_event(c.type, c.sym, SDL_SCANCODE_UNKNOWN, c.mod));
        EXPECT_EQ(engine_host()->quit_requested, c.quits) << c.name;
    }
    engine_host()->quit_requested = 0;
    // A quit event from SDL ends in the same flag as Alt+F4, so the host has one thing to check.
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    feed(quit);
    EXPECT_EQ(engine_host()->quit_requested, 1u);
}

TEST_F(EventsTest, OneDropBecomesOneBatchOfTheFilesThatStillExist) {
    ScratchArena scratch;
    UserFilesBatch stale;
    // Empties the queue of batches left from before, so that the pop further down can only return
    // the one made by this drop.
    while (os_user_files_pop(scratch.alloc(), &stale)) {
    }
    TempDir dir;
    std::string a = dir.join("a.txt"), gone = dir.join("gone.txt"), folder = dir.join("folder");
    std::ofstream(a) << "12345";
    std::ofstream(gone) << "x";
    std::filesystem::create_directory(folder);
    // The file is removed before the events are fed, so its path is well formed but leads to
    // nothing by the time the handler sees it.
    std::filesystem::remove(gone);

    // The drop events below carry no position of their own here; the batch is expected to take the
    // pointer's place.
    engine_host_input()->pointer_x = 12;
    engine_host_input()->pointer_y = 34;
    SDL_Event begin = {};
    begin.type = SDL_DROPBEGIN;
    feed(begin);
    // SDL reports a drop as a begin, one event for each file and a completion. The three paths
    // must come out as one batch, in the order they were dropped.
    for (const std::string *p : {&a, &gone, &folder}) {
        SDL_Event e = {};
        e.type = SDL_DROPFILE;
        // The path points into a std::string that the test owns, so the handler must copy what it
        // keeps and must not free the pointer itself.
        e.drop.file = (char *)p->c_str();
        feed(e);
    }
    SDL_Event done = {};
    done.type = SDL_DROPCOMPLETE;
    feed(done);

    UserFilesBatch b;
    ASSERT_NE(os_user_files_pop(scratch.alloc(), &b), 0u);
    // Three paths went in and the removed one is left out without spoiling the rest. The folder
    // stays and is told apart by a flags value of 1, where the plain file has 0.
    ASSERT_EQ(b.count, 2u);
    EXPECT_FLOAT_EQ(b.x, 12);
    EXPECT_FLOAT_EQ(b.y, 34);
    EXPECT_EQ(std::string(b.files[0].path), a);
    EXPECT_STREQ(b.files[0].name, "a.txt");
    EXPECT_EQ(b.files[0].size, 5u);
    EXPECT_EQ(b.files[0].flags, 0u);
    EXPECT_EQ(std::string(b.files[1].path), folder);
    EXPECT_EQ(b.files[1].flags, 1u);
    // Once the drop is complete no hover may remain, or the interface would go on showing a drag
    // that has ended.
    EXPECT_EQ(os_drag_hover_get().kind, 0u);
}

TEST(WindowPlacement, RecordsComeBackNormalOrMaximisedNeverMinimised) {
    struct Case {
        const char *name;
        b32 maximized, minimized, maximized_before;
        u32 show;
    };
    // Minimised never decides the result by itself: a window minimised from maximised comes back
    // maximised, and one minimised from normal size comes back normal.
    const Case cases[] = {
        {"normal", 0, 0, 0, WINDOW_SHOW_NORMAL},
        {"maximised", 1, 0, 0, WINDOW_SHOW_MAXIMIZED},
        {"closed while minimised", 0, 1, 0, WINDOW_SHOW_NORMAL},
        {"minimised from maximised", 1, 1, 1, WINDOW_SHOW_MAXIMIZED},
    };
    TempDir dir;
    std::string path = dir.join("window.dat");
    const WindowGeometry normal = {40, 60, 1180, 772};
    for (const Case &c : cases) {
        WindowPlacementRecord r = window_placement_make(&normal, 1, c.maximized, c.minimized, c.maximized_before);
        ASSERT_TRUE(window_placement_write(path.c_str(), &r)) << c.name;
        // The size is part of the file format, since the reader refuses a file of any other
        // length. Adding a field to the record would fail here.
        EXPECT_EQ(std::filesystem::file_size(path), 64u) << c.name;
        WindowPlacementRecord back;
        ASSERT_TRUE(window_placement_read(path.c_str(), &back)) << c.name;
        EXPECT_EQ(window_placement_show_command(&back), c.show) << c.name;
        EXPECT_EQ(back.normal_left, 40) << c.name;
        // The record stores edges, not sizes, so the bottom is the top plus the height: 60 + 772 =
        // 832.
        EXPECT_EQ(back.normal_bottom, 60 + 772) << c.name;
        EXPECT_EQ(back.arranged, 0u) << c.name;
    }
}

// A damaged or hostile file can hold any edges: only a positive size that
// fits comes back, however far apart the edges lie.
TEST(WindowPlacement, GeometryComesOnlyFromPositiveSizes) {
    struct Case {
        const char *name;
        i32 left, top, right, bottom;
        u32 arranged;
        bool sized;
        WindowGeometry g;
    };
    const i32 lo = INT32_MIN, hi = INT32_MAX;
    // Sizes are right minus left and bottom minus top, so the first case gives 1180 by 772. The
    // subtraction needs more than 32 bits: from hi to lo it would wrap round to a width of 1 and
    // look valid. The widest case gives exactly INT32_MAX, which is still accepted.
    const Case cases[] = {
        {"normal", 40, 60, 1220, 832, 0, true, {40, 60, 1180, 772}},
        {"arranged", 10, 20, 110, 220, 1, true, {10, 20, 100, 200}},
        {"empty", 40, 60, 40, 832, 0, false, {}},
        {"inverted", 1220, 60, 40, 832, 0, false, {}},
        {"edges a whole range apart", lo, lo, hi, hi, 0, false, {}},
        {"wrapping the wrong way", hi, 0, lo, 10, 0, false, {}},
        {"widest that fits", -1, 0, hi - 1, 10, 0, true, {-1, 0, hi, 10}},
    };
    for (const Case &c : cases) {
        WindowPlacementRecord r = {};
        r.length = WINDOW_PLACEMENT_LENGTH;
        r.arranged = c.arranged;
        // Relies on the record holding left, top, right and bottom side by side, for both
        // rectangles. The one not chosen stays zero, so reading the wrong rectangle gives an empty
        // size and fails the case.
        i32 *edges = c.arranged ? &r.rect_left : &r.normal_left;
        edges[0] = c.left;
        edges[1] = c.top;
        edges[2] = c.right;
        edges[3] = c.bottom;
        WindowGeometry g = {};
        EXPECT_EQ(window_placement_geometry(&r, 1, &g), c.sized) << c.name;
        if (!c.sized) continue;
        EXPECT_EQ(g.x, c.g.x) << c.name;
        EXPECT_EQ(g.y, c.g.y) << c.name;
        EXPECT_EQ(g.w, c.g.w) << c.name;
        EXPECT_EQ(g.h, c.g.h) << c.name;
    }
}

// A window keeps its logical size on a desktop of another scale; its place
// on the screen stays. A record written before sizes were kept logical is
// read in screen units, as it was written.
TEST(WindowPlacement, ASavedWindowKeepsItsLogicalSizeAcrossScales) {
    struct Case {
        const char *name;
        f32 saved_at, opened_at;
        WindowGeometry saved, opened;
    };
    // Sizes are divided by the scale they were saved at and multiplied by the one they open at:
    // 1475 by 965 at 1.25 is 1180 by 772 in logical pixels, and so at 1. The x and y are not
    // scaled in any case.
    const Case cases[] = {
        {"1x, then 2x", 1, 2, {40, 60, 1180, 772}, {40, 60, 2360, 1544}},
        {"2x, then 1x", 2, 1, {40, 60, 2360, 1544}, {40, 60, 1180, 772}},
        {"the same scale", 1.5f, 1.5f, {7, 9, 1770, 1158}, {7, 9, 1770, 1158}},
        {"1.25x, then 1x", 1.25f, 1, {0, 0, 1475, 965}, {0, 0, 1180, 772}},
    };
    for (const Case &c : cases) {
        WindowPlacementRecord r = window_placement_make(&c.saved, c.saved_at, 0, 0, 0);
        WindowGeometry g = {};
        ASSERT_TRUE(window_placement_geometry(&r, c.opened_at, &g)) << c.name;
        EXPECT_EQ(g.x, c.opened.x) << c.name;
        EXPECT_EQ(g.y, c.opened.y) << c.name;
        EXPECT_EQ(g.w, c.opened.w) << c.name;
        EXPECT_EQ(g.h, c.opened.h) << c.name;
    }
    // A zeroed record has no sign that its size is logical, so 2360 by 1544 must come back
    // unchanged at scale 2 instead of doubled.
    WindowPlacementRecord older = {};
    older.length = WINDOW_PLACEMENT_LENGTH;
    older.show_command = WINDOW_SHOW_NORMAL;
    older.normal_right = 2360;
    older.normal_bottom = 1544;
    WindowGeometry g = {};
    ASSERT_TRUE(window_placement_geometry(&older, 2, &g));
    EXPECT_EQ(g.w, 2360);
    EXPECT_EQ(g.h, 1544);
    // A size that fits as logical pixels but not once scaled is refused.
    WindowPlacementRecord huge = window_placement_make(&g, 1, 0, 0, 0);
    // With the left edge at 0 the width is 2147483632, which fits a signed 32-bit number; doubled
    // for scale 2 it does not.
    huge.normal_right = 0x7FFFFFF0;
    EXPECT_FALSE(window_placement_geometry(&huge, 2, &g));
}

// A window opens inside the usable area of its screen, however large its
// size at the desktop's scale or from a larger screen, and a position that
// would leave it partly off every screen moves onto one; one wholly on the
// screens stays where the user left it.
TEST(WindowPlacement, AWindowOpensWithinTheScreensUsableArea) {
    // The first rectangle is the whole screen and the second its usable area. The panel screen
    // loses 27 pixels at the top, which leaves 1080 - 27 = 1053; the screen named right starts
    // where the first one ends.
    const WindowScreen laptop = {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    const WindowScreen panel = {{0, 0, 1920, 1080}, {0, 27, 1920, 1053}};
    const WindowScreen odd = {{0, 0, 1930, 1090}, {0, 0, 1930, 1090}};
    const WindowScreen small = {{0, 0, 1280, 720}, {0, 0, 1280, 720}};
    const WindowScreen right = {{1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}};
    // Frame widths in the order left, top, right, bottom. A full-size titled window on the 1920 by
    // 1080 screen therefore gets 1920 - 2 - 2 = 1916 by 1080 - 37 - 2 = 1041, placed at (2, 37).
    const WindowFrame none = {}, titled = {2, 37, 2, 2};
    struct Case {
        const char *name;
        std::vector<WindowScreen> screens;
        WindowGeometry wanted;
        // Zero means that the wanted position is no one's choice and the window is centred: a
        // width of 1180 on 1920 puts x at (1920 - 1180) / 2 = 370. Otherwise the position is kept
        // wherever it fits.
        b32 placed;
        WindowFrame frame;
        i32 min_w, min_h;
        WindowGeometry opened;
        // The minimum shrinks along with the window when the screen is smaller, each side by
        // itself: 1600 by 1120 on a 1930 by 1090 screen becomes 1600 by 1090. A minimum left too
        // large would push the window past the usable area again.
        i32 opened_min_w, opened_min_h;
    };
    // A window from a missing screen moves only as far as it must: x goes from 3000 to 1920 - 1180
    // = 740 and y stays at 200. One that spans two screens is left alone, since all of it is
    // visible. With no screens known, the wanted geometry comes back unchanged.
    const Case cases[] = {
        {"1920x1080 at 1.75", {laptop}, {0, 0, 2065, 1351}, 0, none, 1400, 980, {0, 0, 1920, 1080}, 1400, 980},
        {"1930x1090 at 2", {odd}, {0, 0, 2360, 1544}, 0, none, 1600, 1120, {0, 0, 1930, 1090}, 1600, 1090},
        {"a saved window off the top left", {laptop}, {-72, -135, 2065, 1351}, 1, none, 1400, 980,
         {0, 0, 1920, 1080}, 1400, 980},
        {"a panel's work area", {panel}, {0, 0, 2065, 1351}, 0, none, 1400, 980, {0, 27, 1920, 1053}, 1400, 980},
        {"a default that fits is centred", {laptop}, {0, 0, 1180, 772}, 0, none, 800, 560, {370, 154, 1180, 772}, 800,
         560},
        {"a screen smaller than the minimum", {small}, {0, 0, 2360, 1544}, 0, none, 1600, 1120, {0, 0, 1280, 720}, 1280,
         720},
        {"the title bar above the screen", {laptop}, {100, 10, 1180, 772}, 1, titled, 800, 560, {100, 37, 1180, 772},
         800, 560},
        {"the frame counts in the size", {laptop}, {0, 0, 2065, 1351}, 1, titled, 1400, 980, {2, 37, 1916, 1041}, 1400,
         980},
        {"a window that fits stays", {laptop}, {40, 60, 1180, 772}, 1, none, 800, 560, {40, 60, 1180, 772}, 800, 560},
        {"on the second screen", {laptop, right}, {2000, 100, 1180, 772}, 1, none, 800, 560, {2000, 100, 1180, 772},
         800, 560},
        {"across both screens", {laptop, right}, {1500, 100, 1180, 772}, 1, none, 800, 560, {1500, 100, 1180, 772}, 800,
         560},
        {"a larger size on the second screen", {laptop, right}, {2000, 100, 2560, 1440}, 1, none, 800, 560,
         {1920, 0, 2560, 1440}, 800, 560},
        {"on a screen no longer there", {laptop}, {3000, 200, 1180, 772}, 1, none, 800, 560, {740, 200, 1180, 772},
         800, 560},
        {"no screen", {}, {-50, -50, 5000, 4000}, 1, none, 800, 560, {-50, -50, 5000, 4000}, 800, 560},
    };
    for (const Case &c : cases) {
        WindowFit fit = window_fit(&c.wanted, c.placed, &c.frame, c.screens.data(), (u32)c.screens.size(), c.min_w,
                                   c.min_h);
        EXPECT_EQ(fit.window.x, c.opened.x) << c.name;
        EXPECT_EQ(fit.window.y, c.opened.y) << c.name;
        EXPECT_EQ(fit.window.w, c.opened.w) << c.name;
        EXPECT_EQ(fit.window.h, c.opened.h) << c.name;
        EXPECT_EQ(fit.min_w, c.opened_min_w) << c.name;
        EXPECT_EQ(fit.min_h, c.opened_min_h) << c.name;
    }
}

TEST(WindowPlacement, ForeignFilesAreIgnored) {
    TempDir dir;
    std::string path = dir.join("window.dat");
    WindowPlacementRecord good = {};
    // The length that the reader accepts; the record with 40 further down is refused for this
    // field alone.
    good.length = 44;
    good.show_command = WINDOW_SHOW_MINIMIZED; // as an older file could hold it
    // The file is the record's memory image, so changing the order or size of its fields changes
    // the format too.
    std::string bytes((const char *)&good, sizeof good);
    WindowPlacementRecord out;

    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_TRUE(window_placement_read(path.c_str(), &out));
    // A stored minimised state is read as normal, so the window cannot start out hidden.
    EXPECT_EQ(window_placement_show_command(&out), (u32)WINDOW_SHOW_NORMAL);

    for (size_t size : {63, 65}) {
        std::string b = bytes;
        // Cuts the last byte or adds a zero one. The fields at the start stay valid, so the
        // refusal can only come from the file's size.
        b.resize(size, 0);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
        EXPECT_FALSE(window_placement_read(path.c_str(), &out)) << size;
    }
    WindowPlacementRecord wrong = good;
    wrong.length = 40;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string((const char *)&wrong, sizeof wrong);
    EXPECT_FALSE(window_placement_read(path.c_str(), &out));
    // A file that does not exist, as on a first start, is reported in the same way as a foreign
    // one.
    EXPECT_FALSE(window_placement_read(dir.join("missing").c_str(), &out));
}

TEST(WindowPlacement, LivesInTheAppDataFolder) {
    char path[600];
    ASSERT_GT(window_placement_path(path, sizeof path), 0u);
    std::string p = path;
    const char *appdata = getenv("LOCALAPPDATA");
    // The folder is taken from the environment, so the test needs LOCALAPPDATA to be set by the
    // time it is read here.
    ASSERT_NE(appdata, nullptr);
    // Finding the folder at position 0 means that the path starts with it.
    EXPECT_EQ(p.rfind(appdata, 0), 0u) << p;
    // The file name with its slash has 11 characters; a longer path is demanded so that something
    // stands before it.
    EXPECT_TRUE(p.size() > 11 && p.compare(p.size() - 11, 11, "/window.dat") == 0) << p;
}

// What another program may put at "window.dat": the start never waits on
// it, says so in the log and shows the window as without a record; the
// next save puts a record of its own there, never one through a link.
TEST(WindowPlacement, WhatIsNotAFileIsIgnoredAndNeverWrittenThrough) {
    for (NotAFile kind : {NotAFile::Fifo, NotAFile::Folder, NotAFile::Device, NotAFile::DanglingLink}) {
        SCOPED_TRACE(not_a_file_name(kind));
        TempDir dir;
        std::string path = dir.join("window.dat");
        ASSERT_TRUE(make_not_a_file(path, kind));
        LogSince log;
        WindowPlacementRecord out;
        // Starts as true, so the false expected below has to come from the call itself.
        bool read = true;
        // Opening a FIFO that has no writer normally blocks a reader, which would stop the program
        // before its window appears. The read therefore runs under a helper that checks that it
        // ends.
        EXPECT_TRUE(ends_without_blocking([&] { read = window_placement_read(path.c_str(), &out); }, path));
        EXPECT_FALSE(read);
        EXPECT_NE(log.line_with(path).find("WARN"), std::string::npos) << log.text();

        WindowPlacementRecord r = {};
        r.length = 44;
        bool wrote = window_placement_write(path.c_str(), &r);
        // Only a folder keeps its place and makes the save fail; the FIFO, the device and the
        // dangling link are replaced by a record.
        EXPECT_EQ(wrote, kind != NotAFile::Folder);
        if (wrote) {
            // symlink_status looks at the path itself and does not follow a link, so a link still
            // standing there would fail even if it led to a regular file.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
            EXPECT_EQ(std::filesystem::file_size(path), sizeof r);
        }
    }
    // A link to another file of the user's: the save replaces the link and
    // leaves the file it led to as it was.
    TempDir dir;
    std::string other = dir.join("notes.txt"), path = dir.join("window.dat");
    std::ofstream(other, std::ios::binary) << "mine\n";
    ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    WindowPlacementRecord r = {};
    r.length = 44;
    ASSERT_TRUE(window_placement_write(path.c_str(), &r));
    // Both halves are needed: the old contents show that nothing was written through the link, and
    // the next check shows that the record has its own file in the link's place.
    EXPECT_EQ(read_file(other), "mine\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
}
