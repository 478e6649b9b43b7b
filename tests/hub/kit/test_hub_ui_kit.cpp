// The kit's controls on a real device: declared frame by frame with a
// scripted pointer and keys, judged by their pixels, their boxes in the last
// layout and what they report (clicks, the cursor they ask for).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/ui_text_field.h"
#include "hub/ui/hub_ui_kit.h"
#include "kit_test_util.h"
#include "lib/memory.h"

namespace {

using kit_test::at;
using kit_test::Image;
using kit_test::Rgb;

// The sum runs from 0 to 765 and serves only to compare two samples of the same area.
f32 brightness(Rgb c) { return c.r + c.g + c.b; }

// Takes the rest colour with the pointer away and the hover colour after the spring has settled,
// then disables and re-enables the button under a still pointer to see which of the two it shows.
TEST(HubKit, PrimaryButtonBrightensOnHoverAndDisabledStaysAtRest) {
    KIT_SCENE(s, 240, 100);
    u32 disabled = 0, clicked = 0;
    s.declare = [&] {
        at(20, 20, [&] {
            const HubButtonSpec desc = {.base = HUB_COLOR_PANEL, .width = 120, .disabled = disabled};
            // The result is or-ed in, so a click reported in any frame stays visible. A plain
            // assignment would be overwritten by the next frame.
            clicked |= hub_ui_role_button(s.hub, ui_id("KitPrimary"), nullptr, HUB_BUTTON_PRIMARY_FLAT, &desc);
        });
    };
    // The button starts at x = 20 and is 120 wide, so it ends at 140. The sampled columns 30 to
    // 129 stay clear of its rounded ends.
    const u32 x = 30, y = 28, w = 100, h = 14; // inside the button, off its edges
    s.hover(200, 90);
    Rgb rest = s.read().mean(x, y, w, h);
    s.hover(80, 35);
    Image hovered_image = s.read();
    hovered_image.save("primary_button_hovered");
    Rgb hovered = hovered_image.mean(x, y, w, h);
    EXPECT_GT(brightness(hovered), brightness(rest) * 1.02f) << "the gradient brightens under the pointer";
    EXPECT_GE(hovered.r, rest.r - 1);
    EXPECT_GE(hovered.g, rest.g - 1);
    EXPECT_GE(hovered.b, rest.b - 1);
    EXPECT_GT(rest.b, 100.0f) << "the brand gradient, not a flat fill";
    EXPECT_EQ(s.hub->cursor, CURSOR_HAND);

    // Disabled under the pointer: the rest colours at once, no hand, no click.
    disabled = 1;
    // One frame is far too short for a spring to settle, so matching the rest colour here shows
    // that disabling drops the hover without fading it out.
    s.hover(80, 35, 1);
    Rgb held = s.read().mean(x, y, w, h);
    EXPECT_NEAR(brightness(held), brightness(rest), 3.0f);
    EXPECT_EQ(s.hub->cursor, CURSOR_ARROW);
    s.click();
    EXPECT_EQ(clicked, 0u);
    EXPECT_EQ(s.hub->cursor, CURSOR_ARROW);

    // Enabled again, it starts from rest rather than from the hover it had.
    disabled = 0;
    s.hover(80, 35, 1);
    Rgb first = s.read().mean(x, y, w, h);
    // After one frame the button may have covered less than half of the way to full hover. With a
    // rest sum of 300 and a hover sum of 340, it must stay below 320. Had the old hover value
    // survived the disabled frames, it would start near 340.
    EXPECT_LT(brightness(first), brightness(rest) + (brightness(hovered) - brightness(rest)) * 0.5f);
}

// Here the result is assigned, not or-ed, so clicked holds what the latest frame reported. That
// lets the test pin the click to the release frame and see it gone one frame later.
TEST(HubKit, ButtonClicksOnReleaseOverItOnly) {
    KIT_SCENE(s, 240, 100);
    u32 clicked = 0;
    s.declare = [&] {
        at(20, 20, [&] {
            const HubButtonSpec desc = {.base = HUB_COLOR_PANEL};
            clicked = hub_ui_role_button(s.hub, ui_id("KitClick"), "Open", HUB_BUTTON_PRIMARY, &desc);
        });
    };
    s.hover(30, 35, 2);
    s.frame({KEY_MOUSE_LEFT});
    EXPECT_EQ(clicked, 0u) << "a press is not a click";
    s.frame({}, {KEY_MOUSE_LEFT});
    EXPECT_EQ(clicked, 1u);
    EXPECT_EQ(s.hub->cursor, CURSOR_HAND);
    s.frame();
    EXPECT_EQ(clicked, 0u);
    s.hover(200, 90, 2);
    // The same release edge with the pointer off the button must report nothing, so the edge alone
    // is not enough.
    s.frame({}, {KEY_MOUSE_LEFT});
    EXPECT_EQ(clicked, 0u);
    EXPECT_EQ(s.hub->cursor, CURSOR_ARROW);
}

// The lambda reads max_width by reference, so the same button is laid out first with a cap of 80
// and then, with 0, without one.
TEST(HubKit, FitButtonWithMaxWidthTruncatesItsLabel) {
    KIT_SCENE(s, 400, 100);
    f32 max_width = 80;
    s.declare = [&] {
        at(10, 10, [&] {
            const HubButtonSpec desc = {.base = HUB_COLOR_PANEL, .max_width = max_width};
            hub_ui_role_button(s.hub, ui_id("KitLong"), "A rather long label for a small button", HUB_BUTTON_SECONDARY,
                               &desc);
        });
    };
    for (int i = 0; i < 4; i++) s.frame(); // the system font builds over the first frames
    FlowElementBox capped = flow_element_box(ui_id("KitLong"));
    ASSERT_TRUE(capped.found);
    // Half a pixel of slack allows for rounding in layout. The lower bound of 60 shows that the
    // button uses the room it has and does not collapse when its label is cut.
    EXPECT_LE(capped.width, 80.5f);
    EXPECT_GT(capped.width, 60.0f);
    max_width = 0;
    for (int i = 0; i < 2; i++) s.frame();
    FlowElementBox free = flow_element_box(ui_id("KitLong"));
    EXPECT_GT(free.width, 150.0f) << "without a maximum the label is never cut";
}

TEST(HubKit, CheckboxShowsGradientWhenCheckedAndWellWhenNot) {
    KIT_SCENE(s, 120, 60);
    s.declare = [&] {
        at(20, 20, [&] { hub_ui_checkbox(s.hub, ui_id("KitCheckOn"), 1, HUB_COLOR_WINDOW_BASE, 0); });
        at(60, 20, [&] { hub_ui_checkbox(s.hub, ui_id("KitCheckOff"), 0, HUB_COLOR_WINDOW_BASE, 0); });
    };
    s.frame();
    s.frame();
    Image img = s.read();
    img.save("checkboxes");
    FlowElementBox on = flow_element_box(ui_id("KitCheckOn"));
    EXPECT_EQ(on.width, 19);
    EXPECT_EQ(on.height, 19);
    // The checked box covers x 20 to 39. The strips at 22 and 35 sit just inside its left and
    // right edges, where the two ends of the gradient show.
    Rgb left = img.mean(22, 32, 2, 4), right = img.mean(35, 32, 2, 4);
    EXPECT_GT(left.b, left.g + 40) << "violet at the start of the gradient";
    EXPECT_GT(right.r, 200.0f) << "orange at its end";
    EXPECT_LT(right.b, 110.0f);
    // The well and the hairline, composed so they look like their sRGB blend.
    Rgb well = img.mean(67, 27, 5, 5);
    // The well is black at 40 % over the window base (11, 11, 15), which leaves 60 % of the base:
    // 6.6 in red and 9 in blue. The 5 by 5 sample sits around the middle of the box that starts at
    // 60, 20.
    EXPECT_NEAR(well.r, 11 * 0.6f, 2.5f);
    EXPECT_NEAR(well.b, 15 * 0.6f, 2.5f);
    const u8 *edge = img.at(60, 29);
    // The pixel is in the box's first column, halfway down, where the hairline runs. At 90 % over
    // the base, red is 37.8 + 1.1 = 38.9 and blue is 52.2 + 1.5 = 53.7.
    EXPECT_NEAR(edge[0], 42 * 0.9f + 11 * 0.1f, 4);
    EXPECT_NEAR(edge[2], 58 * 0.9f + 15 * 0.1f, 4);
}

// Stops at the first pixel that passes, and gives false for an empty area. The area must lie
// inside the image.
bool has_pixel(const Image &img, u32 x0, u32 y0, u32 w, u32 h, bool (*test)(const u8 *)) {
    for (u32 y = y0; y < y0 + h; y++)
        for (u32 x = x0; x < x0 + w; x++)
            if (test(img.at(x, y))) return true;
    return false;
}

// All three channels must be high, so neither muted grey text nor a saturated orange counts.
bool bright(const u8 *p) { return p[0] > 150 && p[1] > 150 && p[2] > 150; }
// Looks at the lead of red over blue, not at brightness. Grey or white glyph edges have nearly
// equal channels and do not match.
bool orange_wash(const u8 *p) { return p[0] > p[2] + 25; }

// Follows one field through empty, typed and selected states. The same text row is sampled each
// time, so a change in the pixels comes from the state and not from the place.
TEST(HubKit, TextInputShowsTypedTextTheIBeamAndTheSelection) {
    KIT_SCENE(s, 260, 80);
    // The field's buffer lives in this arena, and the declare lambda uses the field on every
    // frame. The arena may therefore be destroyed only after the last frame.
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    UITextField field;
    ui_text_field_init(&field, allocator_arena(arena), 64);
    UITextFieldResult result = {};
    s.declare = [&] {
        at(20, 20, [&] {
            HubTextInputSpec in = {};
            in.key = 7;
            in.id = ui_id("KitInput");
            in.field = &field;
            in.placeholder = "Search";
            in.height = 30;
            in.corner_radius = 7;
            in.padding_x = 10;
            in.font_size = 13;
            in.width = 200;
            hub_ui_text_input(&result, s.hub, &in);
        });
    };
    const u32 x = 30, y = 24, w = 180, h = 22; // the text row
    s.hover(120, 35, 4);
    EXPECT_EQ(s.hub->cursor, CURSOR_IBEAM);
    Image empty = s.read();
    EXPECT_FALSE(has_pixel(empty, x, y, w, h, bright)) << "the placeholder is muted";

    s.click();
    s.frame({}, {}, {}, "hello");
    // Checked straight after the typing frame, because each later frame writes result again.
    EXPECT_TRUE(result.changed);
    s.hover(120, 35, 2);
    EXPECT_EQ(std::string(field.buffer, (size_t)field.length), "hello");
    Image typed = s.read();
    typed.save("text_input_typed");
    EXPECT_TRUE(has_pixel(typed, x, y, w, h, bright)) << "the typed text in the primary text colour";
    // Shows that there is no orange in the row before the selection, so the later match can only
    // come from selecting the text.
    EXPECT_FALSE(has_pixel(typed, x, y, w, h, orange_wash));

    // The A key goes down in the same frame that reports Control as held. Held keys are not
    // carried over, so Control is up again in the frames that follow.
    s.frame({KEY_A}, {}, {KEY_LEFT_CONTROL});
    s.hover(120, 35, 2);
    Image selected = s.read();
    selected.save("text_input_selected");
    EXPECT_TRUE(has_pixel(selected, x, y, w, h, orange_wash)) << "the selection's orange wash";
    arena_destroy(arena);
}

// The scrim has to report a release wherever it lands, over the panel as well as beside it, and
// stay silent while the button is untouched.
TEST(HubKit, ScrimReportsReleasesOverItsPanelToo) {
    KIT_SCENE(s, 200, 160);
    u32 released = 0;
    s.declare = [&] {
        // This call leaves the scrim's element open. The panel is declared as its child, and the
        // second close below belongs to the scrim, so dropping it would unbalance the element
        // stack.
        released = hub_ui_scrim(s.hub, ui_id("KitScrim"));
        flow_open_element();
        UIElementDecl panel;
        hub_ui_dialog_style(&panel, ui_id("KitPanel"), 100, 1, HUB_COLOR_HAIRLINE);
        // The height is set after the style call has filled the declaration, so this is the value
        // that layout sees.
        panel.height = {60, 60, FLOW_SIZING_FIXED};
        ui_declare_element(&panel);
        flow_close_element();
        flow_close_element();
    };
    struct Case {
        f32 x, y;
        bool release;
        u32 want;
    };
    // The panel is 100 by 60 in the middle of a 200 by 160 window, so it covers x 50 to 150 and y
    // 50 to 110. The point 100, 80 is on it, and 10, 10 is on the bare scrim.
    const Case cases[] = {{100, 80, true, 1}, {10, 10, true, 1}, {100, 80, false, 0}, {10, 10, false, 0}};
    for (const Case &c : cases) {
        s.hover(c.x, c.y, 2);
        if (c.release) s.frame({}, {KEY_MOUSE_LEFT});
        else s.frame();
        EXPECT_EQ(released, c.want) << c.x << "," << c.y << " release " << c.release;
    }
    Image img = s.read();
    FlowElementBox panel = flow_element_box(ui_id("KitPanel"));
    EXPECT_NEAR(panel.x, 50, 0.5f) << "centred in the window";
    // The scrim darkens the window base by its sRGB blend.
    EXPECT_NEAR(img.at(5, 5)[2], 9 * 0.72f + 15 * 0.28f, 2.5f);
}

// Holds its own copy of the characters, so a piece does not depend on the UI's text memory in
// later frames.
struct TextPiece {
    std::string text;
    FlowBoundingBox box;
};

// Gives the text commands of the last frame in draw order, each with its box in target pixels.
// Other kinds of command are skipped.
std::vector<TextPiece> texts(const kit_test::Scene &s) {
    std::vector<TextPiece> out;
    for (const FlowRenderCommand &c : s.commands) {
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowStringSlice &t = c.renderData.text.stringContents;
        out.push_back({std::string(t.chars, (size_t)t.length), c.boundingBox});
    }
    return out;
}

// The paragraph is only 120 wide and holds a word that cannot fit, which forces the one case where
// text may stick out. Two runs are marked as links, but only the last has an address.
TEST(HubKit, LinkParagraphBreaksBetweenWordsAndOnlyLinksWithAddressesAreLive) {
    KIT_SCENE(s, 300, 300);
    const HubLinkRun runs[] = {
        {"Read the ", 0, nullptr},
        {"licence terms", 1, nullptr},
        {" before Supercalifragilisticexpialidocious starts, then ", 0, nullptr},
        {"docs", 1, "https://example.invalid/docs"},
    };
    u32 opened = 0;
    s.declare = [&] {
        at(10, 10, [&] {
            HubTextStyle style = hub_ui_style(12, 400, HUB_COLOR_TEXT);
            style.line_height = 1.5f;
            opened |= hub_ui_link_paragraph(s.hub, ui_id("KitLinks"), runs, 4, 120, &style, HUB_COLOR_ORANGE_TEXT,
                                            HUB_COLOR_WHITE, HUB_COLOR_WINDOW_BASE);
        });
    };
    for (int i = 0; i < 4; i++) s.frame();
    std::vector<TextPiece> pieces = texts(s);
    ASSERT_FALSE(pieces.empty());
    const TextPiece *long_word = nullptr, *docs = nullptr, *terms = nullptr;
    for (const TextPiece &p : pieces) {
        // These pointers refer to elements of pieces, so the vector must not change while they are
        // in use.
        if (p.text.find("Supercalifragilistic") != std::string::npos) long_word = &p;
        if (p.text == "docs") docs = &p;
        if (p.text.find("terms") != std::string::npos) terms = &p;
    }
    ASSERT_NE(long_word, nullptr);
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(long_word->text, "Supercalifragilisticexpialidocious") << "alone on its line, whole, no trailing space";
    EXPECT_GT(long_word->box.width, 120.0f);
    for (const TextPiece &p : pieces) {
        // No other piece may share the long word's line, neither the text before it nor the text
        // after it.
        if (&p != long_word) {
            EXPECT_NE(p.box.y, long_word->box.y) << p.text;
        }
    }
    FlowElementBox paragraph = flow_element_box(ui_id("KitLinks"));
    EXPECT_EQ(paragraph.width, 120);
    for (const TextPiece &p : pieces) {
        // The long word is the one piece allowed past the right edge, because it is kept whole.
        // The others must wrap inside the 120 units, give or take half a pixel.
        if (&p != long_word) {
            EXPECT_LE(p.box.x + p.box.width, paragraph.x + 120.5f) << p.text;
        }
    }

    // A link without an address is drawn but never live; one with an address takes the hand.
    s.hover(terms->box.x + terms->box.width - 4, terms->box.y + terms->box.height / 2, 2);
    EXPECT_EQ(s.hub->cursor, CURSOR_ARROW);
    s.hover(docs->box.x + docs->box.width / 2, docs->box.y + docs->box.height / 2, 2);
    EXPECT_EQ(s.hub->cursor, CURSOR_HAND);
    // The flag collects the result of every frame, so this covers all the hovering above.
    EXPECT_EQ(opened, 0u) << "hovering opens nothing";
}

// The menu is declared as a child of its anchor, yet must be placed relative to the anchor's
// corner and not inside its 40 by 20 box.
TEST(HubKit, MenuHangsOffItsAnchorAndItsRowsClickUnlessDisabled) {
    KIT_SCENE(s, 320, 220);
    u32 clicked[3] = {};
    s.declare = [&] {
        at(200, 20, [&] {
            flow_open_element();
            UIElementDecl anchor = {};
            anchor.id = ui_id("KitAnchor");
            anchor.width = {40, 40, FLOW_SIZING_FIXED};
            anchor.height = {20, 20, FLOW_SIZING_FIXED};
            ui_declare_element(&anchor);
            flow_open_element();
            UIElementDecl menu;
            hub_ui_menu_style(&menu, ui_id("KitMenu"), 160, 0, 6, 8);
            ui_declare_element(&menu);
            hub_ui_menu_caption(s.hub, "PROJECT");
            const char *labels[3] = {"Open", "Rename", "Remove"};
            for (u32 i = 0; i < 3; i++) {
                HubMenuOptionSpec o = {};
                o.id = ui_idi("KitMenuRow", i);
                o.label = labels[i];
                // Each row has a different state: the first is checked, the second disabled and
                // the third destructive. Only the disabled one should lose its click.
                o.disabled = i == 1;
                o.destructive = i == 2;
                o.checked = i == 0;
                o.padding_y = 7;
                clicked[i] = hub_ui_menu_option(s.hub, &o);
            }
            flow_close_element();
            flow_close_element();
        });
    };
    for (int i = 0; i < 4; i++) s.frame();
    FlowElementBox anchor = flow_element_box(ui_id("KitAnchor"));
    FlowElementBox menu = flow_element_box(ui_id("KitMenu"));
    ASSERT_TRUE(menu.found);
    EXPECT_NEAR(menu.x + menu.width, anchor.x + anchor.width, 0.5f) << "its top-right corner on the anchor's bottom-right";
    // The anchor covers x 200 to 240 and y 20 to 40. The menu's right edge is therefore at 240,
    // its left edge at 80 and its top at 40 + 6 = 46.
    EXPECT_NEAR(menu.y, anchor.y + anchor.height + 6, 0.5f);
    EXPECT_EQ(menu.width, 160);

    struct Case {
        u32 row;
        u32 want_click;
        CursorKind cursor;
    };
    const Case cases[] = {{0, 1, CURSOR_HAND}, {1, 0, CURSOR_ARROW}, {2, 1, CURSOR_HAND}};
    for (const Case &c : cases) {
        FlowElementBox row = flow_element_box(ui_idi("KitMenuRow", c.row));
        ASSERT_TRUE(row.found) << c.row;
        s.hover(row.x + 30, row.y + row.height / 2, 2);
        EXPECT_EQ(s.hub->cursor, c.cursor) << "row " << c.row;
        s.frame({}, {KEY_MOUSE_LEFT});
        // The sum shows that no other row took the release, and the next check shows that the
        // right one did.
        EXPECT_EQ(clicked[0] + clicked[1] + clicked[2], c.want_click) << "row " << c.row;
        EXPECT_EQ(clicked[c.row], c.want_click) << "row " << c.row;
        Image img = s.read();
        const u8 *wash = img.at((u32)(row.x + 4), (u32)(row.y + row.height / 2));
        // The hover wash is white at 6 % over the panel, as it looks in sRGB.
        f32 want = c.want_click ? 20 * 0.94f + 255 * 0.06f : 20;
        // A live row expects 18.8 + 15.3 = 34.1 and the disabled row plain 20, so a tolerance of 3
        // still tells them apart.
        EXPECT_NEAR(wash[0], want, 3) << "row " << c.row;
    }
}

// Sets the clock directly and compares the segment's place with worked positions, so the motion is
// checked without waiting for it.
TEST(HubKit, BusySegmentSweepsAcrossItsTrackEvery1Point3Seconds) {
    KIT_SCENE(s, 300, 60);
    s.declare = [&] {
        at(20, 20, [&] {
            flow_open_element();
            UIElementDecl track = {};
            track.id = ui_id("KitBusyTrack");
            track.width = {200, 200, FLOW_SIZING_FIXED};
            track.height = {6, 6, FLOW_SIZING_FIXED};
            // The segment travels past both ends of the track, and clipping hides the parts
            // outside. At clock 0 it spans -60 to -10, wholly outside, but its command must still
            // be in the list.
            track.clip.horizontal = track.clip.vertical = 1;
            ui_declare_element(&track);
            hub_ui_busy_bar(s.hub, 200, 0.25f);
            flow_close_element();
        });
    };
    struct Case {
        f32 clock;
        f32 offset; // of the segment's left edge from the track's
    };
    // s = 50: from 1.2 segments before the start, through the middle of the
    // ease at half the period, to 3.4 segments after it.
    const Case cases[] = {{0, -60}, {0.65f, 55}, {1.3f + 0.65f, 55}, {1.3f * 0.25f, (4.6f * 0.0625f - 1.2f) * 50}};
    // The segment is a quarter of 200, so 50 wide, and travels 4.6 * 50 = 230 from -60. At half
    // the period the eased progress is 0.5, which gives -60 + 115 = 55, and one full period later
    // it must be the same. At a quarter the progress is 0.0625, which gives -45.625.
    for (const Case &c : cases) {
        s.hub->clock = c.clock - 1.0f / 60; // the frame adds its time first
        s.frame();
        FlowElementBox track = flow_element_box(ui_id("KitBusyTrack"));
        const FlowRenderCommand *segment = nullptr;
        // The segment is recognised by its exact width of 50, which the 200 wide track cannot
        // match.
        for (const FlowRenderCommand &cmd : s.commands)
            if (cmd.commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE && cmd.boundingBox.width == 50) segment = &cmd;
        ASSERT_NE(segment, nullptr) << c.clock;
        EXPECT_NEAR(segment->boundingBox.x - track.x, c.offset, 0.05f) << "clock " << c.clock;
        EXPECT_EQ(segment->boundingBox.height, 6);
    }
}

// Samples one column inside the fill and one beyond it, on row 24, the middle of a bar that runs
// from y 20 to 28.
TEST(HubKit, ProgressBarFillsItsFractionOfTheTrack) {
    KIT_SCENE(s, 260, 60);
    f32 fraction = 0;
    u32 failed = 0;
    s.declare = [&] {
        at(20, 20, [&] {
            hub_ui_progress_bar(s.hub, ui_id("KitProgress"), 200, 8, 4, fraction, failed, HUB_COLOR_PANEL);
        });
    };
    struct Case {
        f32 fraction;
        u32 failed;
        u32 filled_x, empty_x; // window columns inside and past the fill (0: none)
    };
    // The track runs from x = 20 to 220. A fraction of 0.25 fills up to 70, so 60 is filled and 80
    // is not; 0.5 fills up to 120, between 100 and 130. A fraction of 3 must fill the whole track
    // and no more, so there is no empty column to look at.
    const Case cases[] = {{0, 0, 0, 25}, {0.25f, 0, 60, 80}, {3, 0, 210, 0}, {0.5f, 1, 100, 130}};
    for (const Case &c : cases) {
        fraction = c.fraction;
        failed = c.failed;
        s.frame();
        s.frame();
        Image img = s.read();
        const u8 *track = c.empty_x ? img.at(c.empty_x, 24) : nullptr;
        if (track) {
            EXPECT_LT(track[0], 60) << "track at fraction " << c.fraction;
        }
        if (c.filled_x) {
            const u8 *fill = img.at(c.filled_x, 24);
            if (c.failed) {
                // A failed bar has one flat colour, so exact channels can be checked. The normal
                // gradient changes along the bar and is only tested for being bright.
                EXPECT_NEAR(fill[0], 224, 3);
                EXPECT_NEAR(fill[1], 85, 3);
                EXPECT_NEAR(fill[2], 69, 3);
            } else {
                EXPECT_GT(fill[0], 100) << "fill at fraction " << c.fraction;
            }
        }
    }
}

} // namespace
