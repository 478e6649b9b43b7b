// Redrawing only what changed: the window keeps its picture and a frame
// redraws where its commands differ from it. Whatever a sequence of
// such frames leaves on screen must be exactly what one whole redraw of the
// same state draws, and a small change must stay small.
#include "hub/projects_ui/projects_ui_test_util.h"

#include <map>
#include <set>

#include "engine/assets/assets.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/ui/ui_cpu_caret.h"
#include "engine/ui/ui_draw.h"
#include "entrypoint/jx_engine.h"

using namespace projects_ui;

namespace {

struct Rect {
    i32 x0, y0, x1, y1; // x1, y1 past the end
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    i64 area() const { return empty() ? 0 : (i64)(x1 - x0) * (y1 - y0); }
    bool holds(const Rect &r) const { return r.empty() || (r.x0 >= x0 && r.y0 >= y0 && r.x1 <= x1 && r.y1 <= y1); }
};

Rect of(UIScissor s) { return {s.x, s.y, s.x + s.width, s.y + s.height}; }
Rect of(const DrvBox &b) { return {(i32)b.x, (i32)b.y, (i32)(b.x + b.width), (i32)(b.y + b.height)}; }
Rect join(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
Rect meet(const Rect &a, const Rect &b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
Rect grow(const Rect &r, i32 by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }

// Frames until one draws nothing new with nothing loading or moving; meanwhile the
// damage of every drawn frame is collected (their union and the largest).
struct Settled {
    Rect joined{};
    u64 largest = 0;
    u32 drawn = 0;
};

bool settle(HubDriver *d, Settled *out) {
    UISystem *ui = drv_hub(d)->ui;
    u64 frames = ui->frame_damage.frames_drawn;
    return drv_run_until(d, [&] {
        bool drew = ui->frame_damage.frames_drawn != frames;
        if (drew) {
            out->joined = join(out->joined, of(ui->frame_damage.drawn_box));
            out->largest = std::max(out->largest, ui->frame_damage.pixels_redrawn);
            out->drawn += (u32)(ui->frame_damage.frames_drawn - frames);
        }
        frames = ui->frame_damage.frames_drawn;
        HubState *s = drv_hub(d);
        // On a busy machine a frame can pass undrawn while a scroll still
        // moves: only a scroll at rest ends the wait.
        bool loading = !asset_system_idle(s->assets) || !ui_fonts_idle(s->ui) || gpu_has_pending_work() ||
                       flow_scroll_containers_moving();
        return out->drawn > 0 && !drew && !loading;
    });
}

// The screen against a whole redraw of the same state: the same layout
// again (no time passes) drawn without the kept picture.
void expect_screen_as_full_redraw(HubDriver *d, const std::string &step) {
    std::vector<u8> partial = drv_screen(d);
    UISystem *ui = drv_hub(d)->ui;
    HubState *hub = drv_hub(d);
    f32 dt = hub->dt;
    drv_set_dt(d, 0);
    ui_set_force_full_redraw(ui, 1);
    gpu_invalidate_presented();
    u64 frames = ui->frame_damage.frames_drawn;
    drv_frame(d);
    ui_set_force_full_redraw(ui, 0);
    drv_set_dt(d, dt);
    ASSERT_EQ(ui->frame_damage.frames_drawn, frames + 1) << step << ": the whole redraw was not drawn";
    ASSERT_EQ(ui->frame_damage.pixels_redrawn, (u64)(1180 * 772)) << step;
    const std::vector<u8> &full = drv_screen(d);
    ASSERT_EQ(partial.size(), full.size()) << step;
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < full.size(); i += 4)
        if (memcmp(&partial[i], &full[i], 4) != 0 && differ++ == 0) first = i / 4;
    if (differ) {
        picture(d, std::string("redraw_full_") + step);
        drv_write_png(std::string("screens/projects/redraw_partial_") + step + ".png", 1180, 772, partial);
        ADD_FAILURE() << step << ": " << differ << " pixels differ from a whole redraw, the first at ("
                      << first % 1180 << ", " << first / 1180 << ")";
    }
}

// What the screen shows once the hub rests against a whole redraw.
void expect_same_as_full_redraw(HubDriver *d, const char *step) {
    Settled s;
    ASSERT_TRUE(settle(d, &s)) << step << ": the hub kept drawing";
    expect_screen_as_full_redraw(d, step);
}

// Every frame drawn until the hub rests (at most `most` of them), each
// against a whole redraw of its own state; returns how many were drawn and
// the most draw calls one of them submitted.
struct Drawn {
    u32 frames = 0, most_draws = 0;
};

// Runs frames until the hub has drawn nothing for 30 of them (or 600 have
// run), calling `on_drawn` after each frame it drew; stops early when that
// returns false.
void for_each_drawn_frame(HubDriver *d, const std::function<bool()> &on_drawn) {
    UISystem *ui = drv_hub(d)->ui;
    for (u32 i = 0, quiet = 0; i < 600 && quiet < 30; i++) {
        u64 frames = ui->frame_damage.frames_drawn;
        drv_frame(d);
        if (ui->frame_damage.frames_drawn == frames) {
            quiet++;
            continue;
        }
        quiet = 0;
        if (!on_drawn()) return;
    }
}

Drawn expect_every_frame_as_full_redraw(HubDriver *d, const char *step, u32 most = 40) {
    Drawn out;
    for_each_drawn_frame(d, [&] {
        out.most_draws = std::max(out.most_draws, gpu_frame_stats()->draw_calls);
        expect_screen_as_full_redraw(d, std::string(step) + "_frame" + std::to_string(out.frames++));
        return !::testing::Test::HasFailure() && out.frames < most;
    });
    return out;
}

std::vector<Rect> visible_cards(HubDriver *d) {
    std::vector<Rect> out;
    for (const DrvElement &e : drv_elements(d))
        if (e.name == "Card" && e.visible.width > 0 && e.visible.height > 0) out.push_back(of(e.visible));
    return out;
}

HubDriver *start_with_cards(u32 count) {
    HubDriver *d = start_on_projects(one_engine());
    if (!d) return nullptr;
    std::vector<std::string> names;
    for (u32 i = 0; i < count; i++) names.push_back("p" + std::to_string(i + 1));
    add_projects(d, names);
    return d;
}

// Frames one by one until the hub rests: every pixel a drawn frame changed
// on screen lies in the rectangles it named as changed or moved (the window
// gets only those). Returns the pixels those rectangles hold, summed, and the
// pixels that did change.
struct Changes {
    u64 named = 0, changed = 0;
    u32 frames = 0;
};

void expect_changes_named(HubDriver *d, const char *step, Changes *out) {
    UISystem *ui = drv_hub(d)->ui;
    std::vector<u8> before = drv_screen(d);
    for_each_drawn_frame(d, [&] {
        std::vector<u8> after = drv_screen(d);
        if (before.size() != after.size()) {
            ADD_FAILURE() << step << ": the screen changed size";
            return false;
        }
        std::vector<Rect> named;
        const UIFrameDamage &fd = ui->frame_damage;
        for (u32 k = 0; k < fd.changed_rect_count; k++) named.push_back(of(fd.changed_rects[k]));
        if (named.empty()) named.push_back(of(fd.drawn_box));
        if (fd.move.on) named.push_back(of(fd.move.to)); // moved, not drawn
        for (const Rect &r : named) out->named += (u64)r.area();
        if (getenv("JX_TEST_SHOW_RECTS"))
            for (const Rect &r : named) fprintf(stderr, "%s rect %d,%d-%d,%d\n", step, r.x0, r.y0, r.x1, r.y1);
        out->frames++;
        for (size_t p = 0; p < after.size(); p += 4) {
            if (memcmp(&before[p], &after[p], 4) == 0) continue;
            out->changed++;
            i32 x = (i32)(p / 4 % 1180), y = (i32)(p / 4 / 1180);
            bool inside = false;
            for (const Rect &r : named) inside = inside || (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1);
            if (!inside) {
                ADD_FAILURE() << step << ": pixel (" << x << ", " << y << ") changed outside the named rectangles";
                return false;
            }
        }
        before = std::move(after);
        return true;
    });
}

} // namespace

DRV_TEST(PartialRedraw, AScriptedSequenceShowsWhatAWholeRedrawShows) {
    HubDriver *d = start_with_cards(12);
    ASSERT_NE(d, nullptr);
    expect_same_as_full_redraw(d, "start");

    ASSERT_TRUE(drv_hover(d, "Card", 1));
    expect_same_as_full_redraw(d, "hover_card");
    drv_move(d, 600, 760);
    expect_same_as_full_redraw(d, "hover_off");

    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, card.cx(), card.cy());
    drv_queue_scroll(d, -2);
    expect_same_as_full_redraw(d, "scroll_down");
    drv_queue_scroll(d, 1);
    expect_same_as_full_redraw(d, "scroll_up");

    ASSERT_TRUE(drv_click(d, "SearchField"));
    drv_type(d, "p1");
    expect_same_as_full_redraw(d, "type_search");
    drv_key(d, KEY_BACKSPACE);
    expect_same_as_full_redraw(d, "backspace");
    drv_key(d, KEY_BACKSPACE);
    expect_same_as_full_redraw(d, "search_cleared");

    u32 i = project_index(d, "p2");
    ASSERT_TRUE(drv_click(d, "More", i));
    expect_same_as_full_redraw(d, "menu_open");
    drv_click_at(d, 600, 740);
    expect_same_as_full_redraw(d, "menu_closed");

    ASSERT_TRUE(drv_click(d, "More", i));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "MoreRemove", i));
    expect_same_as_full_redraw(d, "dialog_open");
    drv_key(d, KEY_ESCAPE);
    expect_same_as_full_redraw(d, "dialog_closed");
    EXPECT_EQ(drv_validation_messages(d), 0u);
}

// Drawn in part, every frame of a movement (not only the picture it comes
// to rest at) is what a whole redraw of that moment draws; the caret's
// steps, a small change, submit only the few draws that reach them.
DRV_TEST(PartialRedraw, EveryFrameOfAMovementShowsWhatAWholeRedrawShows) {
    HubDriver *d = start_with_cards(12);
    ASSERT_NE(d, nullptr);
    expect_same_as_full_redraw(d, "start");
    ASSERT_TRUE(drv_hover(d, "Card", 1));
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "hover").frames, 1u);
    drv_move(d, 600, 760);
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "hover_off").frames, 1u);
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, card.cx(), card.cy());
    drv_queue_scroll(d, -2);
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "scroll").frames, 0u);
    drv_queue_scroll(d, 2);
    expect_same_as_full_redraw(d, "scroll_back");
    ASSERT_TRUE(drv_click(d, "SearchField"));
    drv_move(d, 600, 760);
    expect_same_as_full_redraw(d, "focused");
    // The caret's next steps: its fades and its hiding.
    Drawn caret = expect_every_frame_as_full_redraw(d, "caret", 3);
    EXPECT_EQ(caret.frames, 3u);
    EXPECT_LE(caret.most_draws, 3u) << "a caret step submitted " << caret.most_draws << " draws";
    // The frame a letter comes in shows the caret where it was (the field
    // moves it a frame later): a frame that one at dt 0 would not repeat.
    drv_queue_window_text(d, "p");
    drv_frame(d);
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "type", 4).frames, 0u);
    EXPECT_EQ(drv_validation_messages(d), 0u);
}

// A focused field left alone: the caret's steps are drawn by frames nobody
// asked for (quiet ones, whose presents do not keep the window's loop
// busy), and a frame with nothing to draw names the next step, so the
// loop sleeps until it.
DRV_TEST(PartialRedraw, TheCaretsStepsAreQuietFramesThatNameTheNextStep) {
    HubDriver *d = start_with_cards(3);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(drv_click(d, "SearchField"));
    drv_move(d, 600, 760);
    drv_frame(d, 4);
    UISystem *ui = drv_hub(d)->ui;
    const HostState *host = engine_host();
    u32 quiet_steps = 0, named = 0, unnamed = 0;
    for (u32 i = 0; i < 40; i++) {
        u64 frames = ui->frame_damage.frames_drawn;
        drv_frame(d);
        bool drew = ui->frame_damage.frames_drawn != frames;
        if (drew && host->last_frame_quiet) quiet_steps++;
        if (drew || host->wake_in_ns == 0) continue; // a change: the next frame at the display's pace
        if (host->wake_in_ns != ENGINE_WAKE_NONE && host->wake_in_ns <= 500000000ull) named++;
        else unnamed++;
    }
    // Four steps a second at a tenth of a second a frame; a step due on the
    // frame right after another (a tenth of a second apart) is drawn by that
    // frame, not a quiet one.
    EXPECT_GE(quiet_steps, 6u);
    EXPECT_GT(named, 4u);
    EXPECT_EQ(unnamed, 0u) << "a still frame of a focused field named no next step";
}

DRV_TEST(PartialRedraw, HoveringACardRedrawsAboutThatCard) {
    HubDriver *d = start_with_cards(6);
    ASSERT_NE(d, nullptr);
    // The pointer starts in the gap between two cards, over nothing that reacts.
    DrvBox left, card;
    ASSERT_TRUE(drv_box(d, "Card", 3, &left));
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, (left.x + left.width + card.x) / 2, card.cy());
    Settled quiet;
    ASSERT_TRUE(settle(d, &quiet));
    ASSERT_TRUE(drv_hover(d, "Card", 4));
    Settled hover;
    ASSERT_TRUE(settle(d, &hover));
    ASSERT_GT(hover.drawn, 0u) << "hovering drew nothing";
    // The card and its shadow, nothing of the rest of the window.
    Rect near = grow(of(card), 48);
    EXPECT_TRUE(near.holds(hover.joined)) << "card (" << card.x << ", " << card.y << ") " << card.width << "x"
                                          << card.height << ", damage (" << hover.joined.x0 << ", " << hover.joined.y0 << ")-("
                                          << hover.joined.x1 << ", " << hover.joined.y1 << ")";
    EXPECT_LT(hover.largest, (u64)(1180 * 772) / 5) << "a hover redrew " << hover.largest << " pixels";
}

DRV_TEST(PartialRedraw, AScrollRedrawsEveryCardItMoved) {
    HubDriver *d = start_with_cards(12);
    ASSERT_NE(d, nullptr);
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, card.cx(), card.cy());
    Settled quiet;
    ASSERT_TRUE(settle(d, &quiet));
    std::vector<Rect> before = visible_cards(d);
    drv_queue_scroll(d, -2);
    Settled scroll;
    ASSERT_TRUE(settle(d, &scroll));
    std::vector<Rect> after = visible_cards(d);
    ASSERT_FALSE(before.empty());
    const Rect window = {0, 0, 1180, 772};
    for (const std::vector<Rect> *cards : {&before, &after})
        for (const Rect &c : *cards) {
            Rect shown = meet(c, window);
            EXPECT_TRUE(grow(scroll.joined, 1).holds(shown))
                << "a moved card at (" << shown.x0 << ", " << shown.y0 << ")-(" << shown.x1 << ", " << shown.y1
                << ") was not redrawn";
        }
}

DRV_TEST(PartialRedraw, ANewWindowSizeRedrawsEverything) {
    HubDriver *d = start_with_cards(3);
    ASSERT_NE(d, nullptr);
    Settled quiet;
    ASSERT_TRUE(settle(d, &quiet));
    drv_resize(d, 1000, 700);
    drv_frame(d);
    UISystem *ui = drv_hub(d)->ui;
    EXPECT_EQ(ui->frame_damage.pixels_redrawn, (u64)(1000 * 700));
}

DRV_TEST(PartialRedraw, AFrameNamesEveryPixelItChangesAndLittleMore) {
    HubDriver *d = start_with_cards(6);
    ASSERT_NE(d, nullptr);
    DrvBox left, card;
    ASSERT_TRUE(drv_box(d, "Card", 3, &left));
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, (left.x + left.width + card.x) / 2, card.cy());
    Settled quiet;
    ASSERT_TRUE(settle(d, &quiet));
    // A hover changes the card's border ring, not its inside: a frame names
    // the strips along the card's edges.
    Changes hover;
    ASSERT_TRUE(drv_hover(d, "Card", 4));
    expect_changes_named(d, "hover", &hover);
    ASSERT_GT(hover.changed, 0u);
    ASSERT_GT(hover.frames, 0u);
    EXPECT_LE(hover.named / hover.frames, (u64)card.width * (u64)card.height / 2)
        << "named " << hover.named << " pixels for " << hover.changed << " that changed over " << hover.frames << " frames";
    Changes away;
    drv_move(d, 600, 760);
    expect_changes_named(d, "hover_off", &away);
    Changes typing;
    ASSERT_TRUE(drv_click(d, "SearchField"));
    drv_type(d, "p");
    expect_changes_named(d, "type", &typing);
    Changes scroll;
    drv_move(d, card.cx(), card.cy());
    drv_queue_scroll(d, -2);
    expect_changes_named(d, "scroll", &scroll);
}

// The pointer swept across two rows of cards, a card a frame: several
// borders fade at once, far apart. Every frame shows what a whole redraw
// shows, and each redraws about the rings that changed, not the box
// around them.
DRV_TEST(PartialRedraw, ASweepAcrossCardsRedrawsTheirRingsAlone) {
    HubDriver *d = start_with_cards(12);
    ASSERT_NE(d, nullptr);
    UISystem *ui = drv_hub(d)->ui;
    std::vector<DrvBox> cards(6);
    for (u32 i = 0; i < cards.size(); i++) ASSERT_TRUE(drv_box(d, "Card", i, &cards[i]));
    ASSERT_GT(cards[3].y, cards[0].y) << "the six cards are not in two rows";
    drv_move(d, 600, 760);
    expect_same_as_full_redraw(d, "sweep_start");
    u64 redrawn = 0, changed = 0, boxes = 0;
    u32 frames = 0;
    for (u32 step = 0; step < 3 * cards.size(); step++) {
        const DrvBox &c = cards[step / cards.size() % 2 ? cards.size() - 1 - step % cards.size() : step % cards.size()];
        drv_move(d, c.cx(), c.cy());
        std::vector<u8> before = drv_screen(d);
        u64 drawn = ui->frame_damage.frames_drawn;
        drv_frame(d);
        if (ui->frame_damage.frames_drawn == drawn) continue;
        const std::vector<u8> &after = drv_screen(d);
        ASSERT_EQ(before.size(), after.size());
        for (size_t p = 0; p < after.size(); p += 4) changed += memcmp(&before[p], &after[p], 4) != 0;
        redrawn += ui->frame_damage.pixels_redrawn;
        boxes += (u64)of(ui->frame_damage.drawn_box).area();
        frames++;
        expect_screen_as_full_redraw(d, "sweep_step" + std::to_string(step));
        if (::testing::Test::HasFailure()) return;
    }
    expect_every_frame_as_full_redraw(d, "sweep_rest");
    ASSERT_GT(frames, cards.size());
    ASSERT_GT(changed, 0u);
    if (getenv("JX_TEST_SHOW_RECTS"))
        fprintf(stderr, "sweep: %u frames, redrawn %llu, changed %llu, boxes %llu\n", frames,
                (unsigned long long)redrawn, (unsigned long long)changed, (unsigned long long)boxes);
    EXPECT_LE(redrawn, 3 * changed) << "a sweep redrew " << redrawn << " pixels for " << changed
                                    << " that changed over " << frames << " frames";
    EXPECT_LT(redrawn, boxes / 4) << "the sweep's frames redrew the box around the cards";
}

namespace {

// The page's scroll offset set outright, as a wheel's frames come to it.
void scroll_page_to(HubDriver *d, f32 y) {
    FlowContext *previous = flow_get_context();
    flow_set_context(drv_hub(d)->ui->flow);
    ui_set_scroll_position(ui_id("Pane"), 0, y);
    flow_set_context(previous);
}

// The page's exact scroll offset, as the container keeps it.
f32 page_offset(HubDriver *d) {
    FlowContext *previous = flow_get_context();
    flow_set_context(drv_hub(d)->ui->flow);
    FlowScrollInfo info = flow_scroll_container(ui_id("Pane"));
    flow_set_context(previous);
    return info.found && info.scrollPosition ? info.scrollPosition->y : NAN;
}

// The y values of the window a text line of the scrolled page reaches
// across, of those asked about: where the floats' spacing doubles, lines
// once kept the move from being taken.
std::vector<i32> page_lines_across(HubDriver *d, const std::vector<i32> &ys) {
    DrvBox pane;
    std::vector<i32> out;
    if (!drv_box(d, "Pane", &pane)) return out;
    UISystem *ui = drv_hub(d)->ui;
    for (i32 y : ys)
        for (i32 i = 0; i < ui->flow->renderCommands.length; i++) {
            const FlowRenderCommand &c = ui->flow->renderCommands.items[i];
            const FlowBoundingBox &b = c.boundingBox;
            if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT || b.x < pane.x || b.x >= pane.x + pane.width ||
                b.y + b.height <= pane.y || b.y >= (f32)y || b.y + b.height <= (f32)y)
                continue;
            out.push_back(y);
            break;
        }
    return out;
}

// One frame at the offset, against a whole redraw; the pixels it drew, and
// whether it moved the kept picture.
u64 expect_scrolled_frame(HubDriver *d, f32 y, const std::string &step, bool *moved = nullptr) {
    UISystem *ui = drv_hub(d)->ui;
    scroll_page_to(d, y);
    u64 frames = ui->frame_damage.frames_drawn;
    drv_frame(d);
    EXPECT_EQ(ui->frame_damage.frames_drawn, frames + 1) << step << ": the scroll drew no frame";
    u64 drawn = ui->frame_damage.pixels_redrawn;
    if (moved) *moved = ui->frame_damage.move.on;
    expect_screen_as_full_redraw(d, step);
    return drawn;
}

} // namespace

// A scroll moves what is already drawn and draws what came into view:
// whatever the offset (a pixel, a few, most of the page, fractions drawn
// at the whole pixel nearest), with a card fading under the pointer or a
// menu over the page, every frame shows what a whole redraw at that offset
// shows.
DRV_TEST(PartialRedraw, AScrollMovesThePictureAndShowsWhatAWholeRedrawShows) {
    HubDriver *d = start_with_cards(30);
    ASSERT_NE(d, nullptr);
    drv_move(d, 600, 760);
    expect_same_as_full_redraw(d, "scroll_start");
    // What a small move draws: the strip that came into view, what lies over
    // or under the page without moving with it, and text whose glyphs a move
    // would place otherwise; well under the whole window.
    const u64 whole = 1180 * 772, small = whole / 3;
    struct Step {
        f32 y;
        const char *name;
        u64 most;  // pixels the frame may draw; 0 = any
        bool move = false; // the kept picture must be moved
    };
    // Then a step or two at depths of a wheel's notches (about 44 pixels
    // each) down to 16: at some of them text lines reach across y = 64,
    // 128, 256 and 512, where the move was once refused and the whole
    // window drawn; deep down, a step back up by one pixel, which once left
    // small elements placed a hair off the step.
    const Step steps[] = {
        {-1, "down_1px", small},          {-8, "down_7px", small},        {-398, "down_390px", 0},
        {-391, "up_7px", small},          {-390, "up_1px", small},        {-390.5f, "half_pixel", small},
        {-397.25f, "quarter_pixel", small}, {-420.75f, "quarter_to_three", small}, {0, "top", 0},
        {-2, "depth0_step", small, true},  {-44, "depth1", 0},            {-46, "depth1_step", small, true},
        {-88, "depth2", 0},                {-91, "depth2_step", small, true}, {-132, "depth3", 0},
        {-133, "depth3_step", small, true}, {-176, "depth4", 0},           {-178, "depth4_step", small, true},
        {-179, "depth4_step2", small, true}, {-264, "depth6", 0},          {-267, "depth6_step", small, true},
        {-352, "depth8", 0},               {-354, "depth8_step", small, true}, {-440, "depth10", 0},
        {-441, "depth10_step", small, true}, {-528, "depth12", 0},         {-531, "depth12_step", small, true},
        {-532, "depth12_step2", small, true}, {-616, "depth14", 0},        {-618, "depth14_step", small, true},
        {-704, "depth16", 0},              {-707, "depth16_step", small, true},
        {-706, "depth16_step_up", small, true}, {0, "top_again", 0},
    };
    const std::vector<i32> doubling = {64, 128, 256, 512};
    std::set<i32> crossed;
    for (const Step &s : steps) {
        // The toast of the projects added goes on its own time and gives
        // the page its room: a new size, drawn whole, not a step of the table.
        // The pointer rests right of the cards: nothing fades in under it.
        if (s.move && drv_backend(d)->toast[0]) {
            drv_move(d, 1175, 400);
            ASSERT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->toast[0] == 0; }));
            expect_same_as_full_redraw(d, "toast_gone");
        }
        bool moved = false;
        u64 drawn = expect_scrolled_frame(d, s.y, s.name, &moved);
        if (::testing::Test::HasFailure()) return;
        if (s.most) {
            EXPECT_LE(drawn, s.most) << s.name << " drew " << drawn << " pixels";
        }
        if (!s.move) continue;
        EXPECT_TRUE(moved) << s.name << ": the kept picture was not moved";
        for (i32 y : page_lines_across(d, doubling)) crossed.insert(y);
    }
    for (i32 y : doubling) EXPECT_TRUE(crossed.count(y)) << "no moved step had a text line across y = " << y;
    // A card still fading in under the pointer while the page moves.
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, card.cx(), card.cy());
    drv_frame(d);
    expect_scrolled_frame(d, -12, "scroll_while_fading");
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "fade_after_scroll").frames, 0u);
    // A menu open over the page.
    u32 i = project_index(d, "p2");
    ASSERT_TRUE(drv_click(d, "More", i));
    expect_same_as_full_redraw(d, "menu_open");
    expect_scrolled_frame(d, -20, "scroll_under_menu");
    expect_scrolled_frame(d, -27, "scroll_under_menu_again");
    drv_key(d, KEY_ESCAPE);
    expect_same_as_full_redraw(d, "menu_closed");
    // The wheel: every frame of its glide.
    drv_move(d, card.cx(), card.cy());
    drv_queue_scroll(d, -1);
    EXPECT_GT(expect_every_frame_as_full_redraw(d, "wheel").frames, 0u);
    EXPECT_EQ(drv_validation_messages(d), 0u);
}

namespace {

// The focused field's caret in the last layout (which the screen shows), or null while it is hidden.
const FlowRenderCommand *caret_command(HubDriver *d) {
    UISystem *ui = drv_hub(d)->ui;
    FlowElementId caret = ui_noted_caret(ui);
    for (i32 i = 0; caret.id && i < ui->flow->renderCommands.length; i++) {
        const FlowRenderCommand &c = ui->flow->renderCommands.items[i];
        if (c.id == caret.id && c.commandType == FLOW_RENDER_COMMAND_TYPE_RECTANGLE) return &c;
    }
    return nullptr;
}

std::vector<u8> screen_part(HubDriver *d, UIScissor r) {
    const std::vector<u8> &screen = drv_screen(d);
    std::vector<u8> out;
    for (i32 y = r.y; y < r.y + r.height; y++) {
        const u8 *row = &screen[((size_t)y * 1180 + (size_t)r.x) * 4];
        out.insert(out.end(), row, row + (size_t)r.width * 4);
    }
    return out;
}

void swap_red_blue(std::vector<u8> &pixels) {
    for (size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

} // namespace

// Where the window takes pixels painted on the CPU, a caret's step is
// painted there over what its rectangle holds while it is hidden: that must
// be what the GPU draws for the step, pixel for pixel, at each opacity and
// in either byte order of a window.
DRV_TEST(PartialRedraw, ACaretStepPaintedOnTheCpuIsWhatTheGpuDraws) {
    HubDriver *d = start_with_cards(3);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(drv_click(d, "SearchField"));
    drv_move(d, 600, 760);
    UISystem *ui = drv_hub(d)->ui;
    ASSERT_TRUE(drv_run_until(d, [&] { return caret_command(d) != nullptr; })) << "no caret showed";
    UIQuad first;
    ASSERT_TRUE(ui_plain_box_quad(ui, caret_command(d), 0, &first)) << "the caret is not a plain box";
    // Every pixel the quad (grown by a pixel for its edges) reaches.
    UIScissor rect = {(i32)floorf(first.rect[0] - 1), (i32)floorf(first.rect[1] - 1), 0, 0};
    rect.width = (i32)ceilf(first.rect[0] + first.rect[2] + 1) - rect.x;
    rect.height = (i32)ceilf(first.rect[1] + first.rect[3] + 1) - rect.y;
    ASSERT_TRUE(drv_run_until(d, [&] { return caret_command(d) == nullptr; })) << "the caret never hid";
    const std::vector<u8> under = screen_part(d, rect);
    for (u8 alpha : {127, 255}) {
        SCOPED_TRACE("caret alpha " + std::to_string(alpha));
        ASSERT_TRUE(drv_run_until(d, [&] {
            const FlowRenderCommand *c = caret_command(d);
            return c && c->renderData.rectangle.backgroundColor.a == alpha;
        }));
        UIQuad q;
        ASSERT_TRUE(ui_plain_box_quad(ui, caret_command(d), 0, &q));
        ASSERT_EQ(memcmp(q.rect, first.rect, sizeof q.rect), 0) << "the caret moved";
        const std::vector<u8> gpu = screen_part(d, rect);
        ASSERT_NE(gpu, under) << "the GPU drew no caret";
        for (u32 order : {2u, 1u}) {
            std::vector<u8> cpu = under;
            if (order == 1) swap_red_blue(cpu);
            ui_paint_quad_on_pixels(&q, rect, order, cpu.data());
            if (order == 1) swap_red_blue(cpu);
            u32 differ = 0;
            for (size_t i = 0; i < cpu.size(); i += 4)
                if (memcmp(&cpu[i], &gpu[i], 4) != 0 && differ++ < 4)
                    ADD_FAILURE() << "order " << order << ": pixel " << i / 4 % (size_t)rect.width << ", "
                                  << i / 4 / (size_t)rect.width << " is " << (int)cpu[i] << " " << (int)cpu[i + 1] << " "
                                  << (int)cpu[i + 2] << " " << (int)cpu[i + 3] << " on the CPU, " << (int)gpu[i] << " "
                                  << (int)gpu[i + 1] << " " << (int)gpu[i + 2] << " " << (int)gpu[i + 3] << " on the GPU";
            EXPECT_EQ(differ, 0u) << "order " << order;
        }
    }
}

// The page is drawn at its exact offset rounded to the nearest whole pixel:
// a wheel's step of less than that moves nothing on screen and draws no
// frame, while the page keeps the exact offset (the next step goes on from
// it); a step that crosses to another whole pixel is a small frame that
// shows what a whole redraw shows.
DRV_TEST(PartialRedraw, ASubPixelScrollStepDrawsNothing) {
    HubDriver *d = start_with_cards(18);
    ASSERT_NE(d, nullptr);
    drv_move(d, 600, 760);
    scroll_page_to(d, -390);
    expect_same_as_full_redraw(d, "subpixel_start");
    UISystem *ui = drv_hub(d)->ui;
    struct Step {
        f32 y;
        const char *name;
        bool draws; // the nearest whole pixel changed
    };
    const Step steps[] = {
        {-390.3f, "down_0.3", false},  {-390.49f, "down_0.19", false},     {-390.51f, "across_half", true},
        {-391.4f, "down_0.89", false}, {-390.6f, "up_0.8", false},         {-390.4f, "up_across_half", true},
        {-389.6f, "up_0.8_more", false}, {-388.5f, "up_to_a_tie", true},
    };
    for (const Step &s : steps) {
        scroll_page_to(d, s.y);
        std::vector<u8> before = drv_screen(d);
        u64 frames = ui->frame_damage.frames_drawn;
        drv_frame(d);
        EXPECT_EQ(page_offset(d), s.y) << s.name << ": the page did not keep its exact offset";
        if (!s.draws) {
            EXPECT_EQ(ui->frame_damage.frames_drawn, frames) << s.name << ": a step within the pixel drew a frame";
            EXPECT_TRUE(drv_screen(d) == before) << s.name << ": a step within the pixel changed the screen";
            continue;
        }
        EXPECT_EQ(ui->frame_damage.frames_drawn, frames + 1) << s.name << ": the step to another pixel drew no frame";
        EXPECT_TRUE(ui->frame_damage.move.on) << s.name << ": the kept picture was not moved";
        EXPECT_LE(ui->frame_damage.pixels_redrawn, (u64)(1180 * 772) / 3) << s.name << " drew " << ui->frame_damage.pixels_redrawn << " pixels";
        expect_screen_as_full_redraw(d, s.name);
        if (::testing::Test::HasFailure()) return;
    }
}

namespace {

// Each card's ring colour in the last layout (the border drawn on its box),
// by card index.
std::map<u32, FlowColor> card_rings(HubDriver *d) {
    std::map<u32, FlowColor> out;
    UISystem *ui = drv_hub(d)->ui;
    FlowContext *previous = flow_get_context();
    flow_set_context(ui->flow);
    for (u32 k = 0; k < drv_backend(d)->project_count; k++) {
        FlowElementBox box = flow_element_box(ui_idi("Card", k));
        for (i32 i = 0; box.found && i < ui->flow->renderCommands.length; i++) {
            const FlowRenderCommand &c = ui->flow->renderCommands.items[i];
            const FlowBoundingBox &b = c.boundingBox;
            if (c.commandType == FLOW_RENDER_COMMAND_TYPE_BORDER && b.x == box.x && b.y == box.y &&
                b.width == box.width && b.height == box.height)
                out[k] = c.renderData.border.color;
        }
    }
    flow_set_context(previous);
    return out;
}

bool same_colour(FlowColor a, FlowColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// The card under the pointer in the last pointer update, or ~0u.
u32 card_under_pointer(HubDriver *d) {
    FlowContext *previous = flow_get_context();
    flow_set_context(drv_hub(d)->ui->flow);
    u32 found = ~0u;
    for (u32 k = 0; k < drv_backend(d)->project_count && found == ~0u; k++)
        if (flow_pointer_over(ui_idi("Card", k))) found = k;
    flow_set_context(previous);
    return found;
}

// Pixels of the frame's drawn parts that lie inside `r`.
u64 drawn_inside(const UIFrameDamage &fd, const Rect &r) {
    if (fd.changed_rect_count == 0) return (u64)meet(of(fd.drawn_box), r).area();
    u64 n = 0;
    for (u32 k = 0; k < fd.changed_rect_count; k++) n += (u64)meet(of(fd.changed_rects[k]), r).area();
    return n;
}

} // namespace

// A page gliding under a pointer at rest lights up none of the cards that
// pass under it, nor fades the one it left: every ring stays as it was
// until the page rests; then the card under the pointer lights up.
DRV_TEST(PartialRedraw, CardsGlidingUnderAStillPointerKeepTheirRings) {
    HubDriver *d = start_with_cards(30);
    ASSERT_NE(d, nullptr);
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    drv_move(d, card.cx(), card.cy());
    expect_same_as_full_redraw(d, "hovered");
    std::map<u32, FlowColor> before = card_rings(d);
    ASSERT_TRUE(before.count(4));
    FlowColor lit = before[4];
    std::set<u32> passed;
    drv_queue_scroll(d, -6);
    u32 frames = 0;
    ASSERT_TRUE(drv_run_until(d, [&] {
        if (frames++ < 2) return false; // the wheel's frame and the first that moved
        u32 under = card_under_pointer(d);
        if (under != ~0u) passed.insert(under);
        for (const auto &[k, ring] : card_rings(d))
            if (before.count(k) && !same_colour(ring, before[k])) {
                ADD_FAILURE() << "card " << k << "'s ring changed while the page glided (frame " << frames << ")";
                return true;
            }
        FlowContext *previous = flow_get_context();
        flow_set_context(drv_hub(d)->ui->flow);
        bool moving = flow_scroll_containers_moving();
        flow_set_context(previous);
        return !moving;
    }));
    if (::testing::Test::HasFailure()) return;
    u32 rest = card_under_pointer(d);
    ASSERT_NE(rest, 4u) << "the glide did not take the card from under the pointer";
    ASSERT_NE(rest, ~0u) << "the page came to rest with no card under the pointer";
    EXPECT_GT(passed.size(), 1u) << "no other card passed under the pointer";
    // At rest the hover follows the pointer.
    ASSERT_TRUE(drv_run_until(d, [&] { return same_colour(card_rings(d)[rest], lit); }))
        << "the card under the pointer did not light up at rest";
    expect_screen_as_full_redraw(d, "rest");
}

// The page's background glow stays where it is while the cards glide over
// it: a move frame redraws it only where it shows between and around the
// cards, not under their opaque insides. Every pixel a frame changes is
// one it names (the window takes only those), and at each rest the screen
// is what a whole redraw shows.
DRV_TEST(PartialRedraw, AGlideOverTheFixedBackgroundRedrawsOnlyWhereItShows) {
    HubDriver *d = start_with_cards(18);
    ASSERT_NE(d, nullptr);
    drv_move(d, 600, 760);
    expect_same_as_full_redraw(d, "glow_start");
    Rect glow{};
    for (const DrvElement &e : drv_elements(d))
        if (e.name == "Bloom") glow = of(e.visible);
    ASSERT_GT(glow.area(), 20000) << "the glow is not on the screen";
    bool under_card = false;
    for (const Rect &c : visible_cards(d)) under_card = under_card || !meet(c, glow).empty();
    ASSERT_TRUE(under_card) << "no card lies over the glow";
    UISystem *ui = drv_hub(d)->ui;
    DrvBox card;
    ASSERT_TRUE(drv_box(d, "Card", 4, &card));
    u64 moves = 0, glow_drawn = 0;
    for (f32 notches : {-1.0f, -2.0f, 1.0f, 2.0f}) {
        // Over a card, whose hover has come in before the glide starts.
        drv_move(d, card.cx(), card.cy());
        for_each_drawn_frame(d, [] { return true; });
        drv_queue_scroll(d, notches);
        std::vector<u8> before = drv_screen(d);
        for_each_drawn_frame(d, [&] {
            const UIFrameDamage &fd = ui->frame_damage;
            std::vector<u8> after = drv_screen(d);
            std::vector<Rect> named;
            for (u32 k = 0; k < fd.changed_rect_count; k++) named.push_back(of(fd.changed_rects[k]));
            if (named.empty()) named.push_back(of(fd.drawn_box));
            if (fd.move.on) named.push_back(of(fd.move.to));
            for (size_t p = 0; p < after.size(); p += 4) {
                if (memcmp(&before[p], &after[p], 4) == 0) continue;
                i32 x = (i32)(p / 4 % 1180), y = (i32)(p / 4 / 1180);
                bool inside = false;
                for (const Rect &r : named) inside = inside || (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1);
                if (!inside) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") changed outside the named rectangles";
                    return false;
                }
            }
            before = std::move(after);
            if (fd.move.on) {
                moves++;
                glow_drawn += drawn_inside(fd, glow);
            }
            return true;
        });
        if (::testing::Test::HasFailure()) return;
        expect_screen_as_full_redraw(d, "glow_rest" + std::to_string((int)notches));
        if (::testing::Test::HasFailure()) return;
    }
    ASSERT_GT(moves, 4u) << "the glides were not moves";
    // Drawn whole, each move frame would redraw all of it; what shows of it
    // above, beside and between the cards, and around what inside them
    // does not move with them, stays.
    EXPECT_LT(glow_drawn / moves, (u64)glow.area() * 3 / 4)
        << "a move frame redrew " << glow_drawn / moves << " of the glow's " << glow.area() << " pixels";
    EXPECT_EQ(drv_validation_messages(d), 0u);
}
