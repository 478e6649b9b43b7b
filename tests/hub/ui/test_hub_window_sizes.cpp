// Every screen of the hub at the smallest window it allows and at a few
// common sizes, read element by element from the last layout: nothing that
// shows may leave the window, and no two siblings of a row or a column may
// cover each other. Some states come with checks of their own: a failed
// build's panel, toasts beside it and the update card (never over the
// card's buttons), the pages and dialogs under the update card (their
// controls reached by the page's scroll, also with the wheel over a list at
// its end), many engines, the pages centred on a wide window. Each picture is kept under
// build/screens/sizes/; those at 1180 x 772 are the ones docs/screens/default/
// shows, those at 800 x 560 and 1920 x 1080 the ones in docs/screens/800x560/
// and docs/screens/1920x1080/.
#include "support/hub_driver_test.h"

#include <cstdio>

#include "entrypoint/jx_engine.h"
#include "hub/hub_test_util.h"
#include "hub/backend/hub_report.h"
#include "hub/backend/hub_projects.h"
#include "hub/ui/hub_ui.h"
#include "hub/ui/hub_ui_internal.h"
#include "engine/ui/layout/flow_internal.h"
#include "engine/ui/ui_system.h"

namespace {

namespace fs = std::filesystem;

struct Size {
    i32 width, height;
};

// A screen: how to reach it from a fresh hub, and its picture's name.
struct Screen {
    const char *name;
    bool first_run;
    void (*open)(HubDriver *d);
    void (*check)(HubDriver *d, Size size); // what the screen must show at a size; may be null
    void (*each_size)(HubDriver *d) = nullptr; // before the frames of every size (a toast set anew); may be null
    void (*prepare)(const std::string &root) = nullptr; // more of the data root (more engines); may be null
};

std::string g_project; // the project folder of the running case

void prepare_project(const std::string &root) {
    std::string tmp = fs::path(root).parent_path().parent_path().string();
    // The pictures show paths under "~", as on a user's machine.
    setenv("HOME", tmp.c_str(), 1);
    g_project = tmp + "/projects/Orbit of a Rather Long Name";
    hub_test::write_text(g_project + "/jxproject.jxt",
                         hub_test::project_file("\"Orbit of a Rather Long Name\"", "engine_version 1.2.0\n"));
    fs::create_directory_symlink(root + "/engines/1.2.0", g_project + "/jx");
}

void register_projects(HubDriver *d) {
    hub_projects_register(drv_backend(d), g_project.c_str(), nullptr);
    drv_frame(d, 2);
}

void open_projects(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
}

void open_new_project(HubDriver *d) {
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 10);
    ASSERT_TRUE(drv_click(d, "NpName"));
    drv_type(d, "MyGame_01");
    drv_frame(d, 2);
}

void open_engines(HubDriver *d) { drv_backend(d)->screen = HUB_SCREEN_ENGINE_VERSIONS; }

void open_publish(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    drv_frame(d, 20);
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, "MorePublish", 0));
    // The settings are read by the hub's file thread.
    ASSERT_TRUE(drv_run_until(d, [&] { return !hub_publish_settings_reading(drv_backend(d)); }));
}

void open_first_run(HubDriver *) {}

// The dialogs, each opened by the button a user presses, over the page it
// comes from.
void open_modules_dialog(HubDriver *d) {
    drv_backend(d)->screen = HUB_SCREEN_ENGINE_VERSIONS;
    drv_frame(d, 10);
    ASSERT_TRUE(drv_click(d, "Modules", 0));
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "ModulesCancel"); }));
}

void open_report_dialog(HubDriver *d) {
    register_projects(d);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
    hub_report_open(drv_backend(d), 0, nullptr);
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "ReportSend"); }));
}

// The first card's "…" menu on Projects, then its entry `item`, until
// `opens` shows.
void open_from_card_menu(HubDriver *d, const char *item, const char *opens) {
    open_projects(d);
    drv_frame(d, 20);
    ASSERT_TRUE(drv_click(d, "More", 0));
    drv_frame(d, 2);
    ASSERT_TRUE(drv_click(d, item, 0));
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, opens); }));
}

void open_confirm_dialog(HubDriver *d) { open_from_card_menu(d, "MoreRemove", "DialogConfirm"); }

// The same pages and dialogs while the update card is up (it stays up when
// a dialog opens over it).
void show_update_card(HubDriver *d);
void open_engines_update_card(HubDriver *d) {
    show_update_card(d);
    open_engines(d);
}
void open_projects_update_card(HubDriver *d) {
    show_update_card(d);
    open_projects(d);
}
void open_modules_dialog_update_card(HubDriver *d) {
    show_update_card(d);
    open_modules_dialog(d);
}
void open_report_dialog_update_card(HubDriver *d) {
    show_update_card(d);
    open_report_dialog(d);
}
void open_confirm_dialog_update_card(HubDriver *d) {
    show_update_card(d);
    open_confirm_dialog(d);
}

bool overlaps(const DrvBox &a, const DrvBox &b) {
    const f32 slack = 1.0f; // rounding of fractional layouts
    f32 w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    f32 h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > slack && h > slack;
}

bool shows(const DrvBox &b) { return b.width > 0 && b.height > 0; }

bool inside(const DrvBox &inner, const DrvBox &outer) {
    const f32 slack = 1.0f; // rounding of fractional layouts
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack &&
           inner.x + inner.width <= outer.x + outer.width + slack &&
           inner.y + inner.height <= outer.y + outer.height + slack;
}

// ---- what the narrow and the wide windows must still give ----

// The last layout's text commands, each with the text it draws.
struct DrawnText {
    std::string text;
    DrvBox box;
    bool ellipsis_first;
    f32 size;
};

std::vector<DrawnText> drawn_texts(HubDriver *d) {
    std::vector<DrawnText> out;
    FlowContext *flow = drv_hub(d)->ui ? drv_hub(d)->ui->flow : nullptr;
    for (i32 i = 0; flow && i < flow->renderCommands.length; i++) {
        const FlowRenderCommand &c = flow->renderCommands.items[i];
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowTextRenderData &t = c.renderData.text;
        DrvBox box = {c.boundingBox.x, c.boundingBox.y, c.boundingBox.width, c.boundingBox.height};
        out.push_back({std::string(t.stringContents.chars, (size_t)t.stringContents.length), box,
                       t.truncated && t.ellipsisAtStart, t.fontSize});
    }
    return out;
}

f32 drawn_width(HubDriver *d, const std::string &text, f32 size) {
    HubTextStyle style = hub_ui_style(size, 400, UIColor{255, 255, 255, 255});
    return hub_ui_text_width(drv_hub(d), text.data(), (u32)text.size(), &style);
}

bool meets(const DrvBox &a, const DrvBox &b) { return overlaps(a, b); }

std::string tag_of(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// The pane scrolled as far as it goes, one way or the other, with the
// pointer over the page beside the cards.
void scroll_pane(HubDriver *d, bool down, f32 x = 90, f32 y = 200) {
    drv_move(d, x, y);
    for (int i = 0; i < 6; i++) {
        drv_queue_scroll(d, down ? -20.0f : 20.0f);
        drv_frame(d, 3);
    }
    drv_frame(d, 20);
}

// The column of a page that does not fill the width stands in the middle of
// the pane at the widest window.
void check_centred(HubDriver *d, Size size, const char *column) {
    if (size.width < 1920) return;
    DrvBox pane, box;
    ASSERT_TRUE(drv_box(d, "Pane", &pane));
    ASSERT_TRUE(drv_box(d, column, &box));
    f32 left = box.x - pane.x, right = pane.x + pane.width - (box.x + box.width);
    EXPECT_NEAR(left, right, 4) << column << " at " << tag_of(size) << " stands at the left";
}

void check_engine_versions(HubDriver *d, Size size) { check_centred(d, size, "EngineVersions"); }
void check_publish(HubDriver *d, Size size) { check_centred(d, size, "PubPage"); }

// A failed build on the first of three cards: the card's main action says so
// inside its button, and every card's buttons can be brought out from under
// the build panel by scrolling the page.
void register_three(HubDriver *d) {
    for (const char *name : {"Orbit", "Comet", "Nova"}) {
        std::string folder = fs::path(g_project).parent_path().string() + "/" + name;
        hub_test::write_text(folder + "/jxproject.jxt", hub_test::project_file(name, "engine_version 1.2.0\n"));
        fs::create_directory_symlink(drv_data_root(d) + "/engines/1.2.0", folder + "/jx");
        hub_projects_register(drv_backend(d), folder.c_str(), nullptr);
    }
    drv_frame(d, 2);
}

void fail_build(HubDriver *d, u32 project) {
    HubProjectEntry *e = &drv_backend(d)->projects[project];
    e->run_active = 1;
    e->run_time = 1;
    e->last_record.kind = HUB_STAGE_FAILED;
    snprintf(e->last_record.text, sizeof e->last_record.text, "ld: undefined reference to `frobnicate'");
    snprintf(e->log_path, sizeof e->log_path, "%s/build.log", g_project.c_str());
}

void open_projects_build_failed(HubDriver *d) {
    register_three(d);
    fail_build(d, 0);
    drv_backend(d)->screen = HUB_SCREEN_PROJECTS;
}

void check_projects_build_failed(HubDriver *d, Size size) {
    std::string tag = tag_of(size);
    DrvBox run;
    ASSERT_TRUE(drv_box(d, "Run", 0, &run));
    for (const DrawnText &t : drawn_texts(d)) {
        if (t.text.find("ailed") == std::string::npos || !meets(t.box, run)) continue;
        EXPECT_LE(t.box.x + drawn_width(d, t.text, 11.5f), run.x + run.width) << tag << ": \"" << t.text
                                                                              << "\" runs past the Run button";
        EXPECT_GE(t.box.x, run.x) << tag;
    }
    // Each button is clear of the panel at the top of the page or at its end.
    std::vector<std::pair<std::string, u32>> buttons;
    for (u32 i = 0; i < drv_backend(d)->project_count; i++)
        for (const char *name : {"Run", "Reveal", "Code", "AI"}) buttons.push_back({name, i});
    std::vector<bool> reachable(buttons.size(), false);
    for (bool down : {false, true}) {
        scroll_pane(d, down);
        DrvBox panel, pane;
        ASSERT_TRUE(drv_box(d, "BuildPanel", &panel)) << tag;
        ASSERT_TRUE(drv_box(d, "Pane", &pane));
        for (size_t k = 0; k < buttons.size(); k++) {
            DrvBox b;
            if (!drv_box(d, buttons[k].first.c_str(), buttons[k].second, &b)) continue;
            if (inside(b, pane) && !meets(b, panel)) reachable[k] = true;
        }
    }
    scroll_pane(d, false);
    for (size_t k = 0; k < buttons.size(); k++)
        EXPECT_TRUE(reachable[k]) << tag << ": " << buttons[k].first << " of card " << buttons[k].second
                                  << " stays under the build panel";
}

// Toasts: the whole message inside its box, the box inside the window and
// beside the card and the panel when there is room for it.
const char *const k_long_toast = "Could not open the log: /home/a-rather-long-user-name/.local/share/"
                                 "tolvar-studio/logs/tolvar-studio-2026-12-16T05-12-33-a-long-session.log";

void toast_long(HubDriver *d) { hub_status_error(drv_backend(d), k_long_toast); }
void toast_short(HubDriver *d) { hub_status_ok(drv_backend(d), "Install of v1.3.0 cancelled"); }

void show_update_card(HubDriver *d) {
    HubBackend *b = drv_backend(d);
    b->update.state = HUB_UPDATE_READY;
    snprintf(b->update.new_version, sizeof b->update.new_version, "1.4.0");
    b->update.card_shown = 1;
}

void open_toast_long(HubDriver *d) {
    open_projects(d);
    toast_long(d);
}
void open_toast_beside_panel(HubDriver *d) {
    open_projects_build_failed(d);
    toast_long(d);
}
void open_toast_beside_card_and_panel(HubDriver *d) {
    open_projects_build_failed(d);
    show_update_card(d);
    toast_short(d);
}
void open_toast_long_beside_card(HubDriver *d) {
    open_projects(d);
    show_update_card(d);
    toast_long(d);
}
void open_toast_long_beside_card_and_panel(HubDriver *d) {
    open_projects_build_failed(d);
    show_update_card(d);
    toast_long(d);
}

std::string without_blanks(const std::string &text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

void check_toast(HubDriver *d, Size size) {
    std::string tag = tag_of(size);
    DrvBox toast;
    ASSERT_TRUE(drv_box(d, "Toast", &toast)) << tag;
    const DrvBox window = {0, 0, (f32)size.width, (f32)size.height};
    EXPECT_TRUE(inside(toast, window)) << tag << ": the toast at " << toast.x << "," << toast.width;
    std::string shown;
    for (const DrawnText &t : drawn_texts(d)) {
        if (!inside(t.box, toast) || t.size != 12.5f) continue; // the toast's own lines
        shown += t.text;
        EXPECT_LE(t.box.x + drawn_width(d, t.text, 12.5f) * 0.97f, toast.x + toast.width) << tag << ": " << t.text;
    }
    std::string message = drv_backend(d)->toast;
    message[0] = (char)toupper(message[0]);
    EXPECT_EQ(without_blanks(shown), without_blanks(message)) << tag;
    // Beside the build panel while the window leaves the toast room there,
    // and always while a notice card shows (it stands on the card then).
    DrvBox panel, card;
    bool card_up = drv_box(d, "UpdateCard", &card);
    if (drv_box(d, "BuildPanel", &panel) && (size.width - 384 >= 272 || card_up)) {
        EXPECT_FALSE(meets(toast, panel)) << tag;
    }
    // Neither the card's buttons nor the page under it.
    if (card_up) {
        DrvBox pane;
        ASSERT_TRUE(drv_box(d, "Pane", &pane));
        EXPECT_FALSE(meets(toast, pane)) << tag << ": the toast over the page";
        for (const char *id : {"UpdateLater", "UpdatePrimary"}) {
            DrvBox b;
            ASSERT_TRUE(drv_box(d, id, &b)) << tag << ": " << id;
            EXPECT_FALSE(meets(toast, b)) << tag << ": the toast over " << id;
        }
    }
}

// However many things float at the bottom, the Projects page keeps its
// header and its first row of cards in view, down to their buttons.
void check_toast_keeps_a_row(HubDriver *d, Size size) {
    check_toast(d, size);
    DrvBox pane, header;
    ASSERT_TRUE(drv_box(d, "Pane", &pane) && drv_box(d, "ProjectsHeader", &header));
    EXPECT_TRUE(inside(header, pane)) << tag_of(size) << ": the header is cut";
    for (const char *id : {"Run", "Reveal", "Code", "AI"}) {
        DrvBox button;
        ASSERT_TRUE(drv_box(d, id, 0, &button)) << id;
        EXPECT_TRUE(inside(button, pane)) << tag_of(size) << ": the first card's " << id << " is cut at "
                                          << pane.y + pane.height;
    }
}

// New Project under the update card at the smallest window: the gallery
// keeps room for its cards and the page scrolls to Cancel and Create.
void open_new_project_update_card(HubDriver *d) {
    show_update_card(d);
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
}

void check_new_project_update_card(HubDriver *d, Size size) {
    std::string tag = tag_of(size);
    DrvBox gallery;
    ASSERT_TRUE(drv_box(d, "NpTplScroll", &gallery));
    EXPECT_GE(gallery.height, 150) << tag << ": the template gallery is squeezed";
    // Beside the cards, and over the gallery, which hands the wheel on to
    // the page at its end (where the gallery has more than it shows).
    for (bool over_gallery : {false, true}) {
        if (over_gallery && size.height >= 700) continue;
        std::string where = tag + (over_gallery ? ", the wheel over the gallery" : "");
        if (over_gallery) scroll_pane(d, true, gallery.cx(), gallery.cy());
        else scroll_pane(d, true);
        DrvBox pane, card;
        ASSERT_TRUE(drv_box(d, "Pane", &pane));
        ASSERT_TRUE(drv_box(d, "UpdateCard", &card));
        for (const char *id : {"NpCancel", "NpCreate", "NpName"}) {
            DrvBox b;
            ASSERT_TRUE(drv_box(d, id, &b)) << id;
            EXPECT_TRUE(inside(b, pane)) << where << ": " << id << " is cut at the pane's bottom";
            EXPECT_FALSE(meets(b, card)) << where << ": " << id << " under the update card";
        }
        scroll_pane(d, false);
        scroll_pane(d, false, gallery.cx(), gallery.cy());
    }
}

// Publish under the update card with a long toast: the page scrolls to its
// buttons, clear of the card, and the save bar covers none of the page.
void open_publish_update_card(HubDriver *d) {
    open_publish(d);
    show_update_card(d);
}

void check_publish_update_card(HubDriver *d, Size size) {
    std::string tag = tag_of(size);
    check_toast(d, size);
    for (bool down : {false, true}) {
        scroll_pane(d, down);
        DrvBox pane, card, bar;
        ASSERT_TRUE(drv_box(d, "Pane", &pane));
        ASSERT_TRUE(drv_box(d, "UpdateCard", &card));
        ASSERT_TRUE(drv_box(d, "PubSaveBar", &bar));
        for (const char *id : {"PubMain", "PubForm"}) {
            DrvBox b;
            ASSERT_TRUE(drv_box(d, id, &b)) << id;
            if (size.height < 700) {
                EXPECT_FALSE(meets(b, bar)) << tag << ": the save bar over " << id;
            }
        }
        const char *buttons[] = {down ? "PubSave" : "PubPublish", down ? "PubDiscard" : "PubBack"};
        for (const char *id : buttons) {
            DrvBox b;
            ASSERT_TRUE(drv_box(d, id, &b)) << id;
            EXPECT_TRUE(inside(b, pane)) << tag << ": " << id << " is cut at the pane's bottom";
            EXPECT_FALSE(meets(b, card)) << tag << ": " << id << " under the update card";
        }
    }
    scroll_pane(d, false);
}

// A long toast over New Project and Publish: it covers none of their
// buttons; the page, which ends above it, scrolls to them.
DrvBox clipped(const DrvBox &b, const DrvBox &to) {
    f32 x0 = std::max(b.x, to.x), y0 = std::max(b.y, to.y);
    f32 x1 = std::min(b.x + b.width, to.x + to.width), y1 = std::min(b.y + b.height, to.y + to.height);
    return {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
}

void check_toast_clear_of(HubDriver *d, Size size, std::vector<const char *> ids) {
    check_toast(d, size);
    DrvBox toast, pane;
    ASSERT_TRUE(drv_box(d, "Toast", &toast));
    ASSERT_TRUE(drv_box(d, "Pane", &pane));
    EXPECT_FALSE(meets(toast, pane)) << tag_of(size) << ": the toast over the page";
    scroll_pane(d, true, pane.x + 20, pane.y + 100);
    ASSERT_TRUE(drv_box(d, "Toast", &toast)) << tag_of(size) << ": the toast went while the page scrolled";
    for (const char *id : ids) {
        DrvBox b;
        ASSERT_TRUE(drv_box(d, id, &b)) << id;
        EXPECT_TRUE(inside(b, pane)) << tag_of(size) << ": " << id << " is cut at the pane's bottom";
        EXPECT_FALSE(meets(toast, clipped(b, pane))) << tag_of(size) << ": the toast over " << id;
    }
    scroll_pane(d, false, pane.x + 20, pane.y + 100);
}
void check_new_project_toast(HubDriver *d, Size size) { check_toast_clear_of(d, size, {"NpCancel", "NpCreate"}); }
void check_publish_toast(HubDriver *d, Size size) { check_toast_clear_of(d, size, {"PubDiscard", "PubSave"}); }

// Eighteen installed engines: every list of engines names every one.
void prepare_many_engines(const std::string &root) {
    for (int minor = 0; minor < 17; minor++)
        hub_test::install_engine(root + "/engines", "1." + std::to_string(minor) + ".5", {"core"});
}

void check_all_engines(HubDriver *d, const char *row, Size size) {
    u32 count = drv_backend(d)->engines.list.count;
    EXPECT_EQ(count, 18u);
    for (u32 i = 0; i < count; i++) EXPECT_TRUE(drv_has(d, row, i)) << tag_of(size) << ": " << row << " " << i;
}

void check_engine_versions_many(HubDriver *d, Size size) {
    check_all_engines(d, "InstRow", size);
    check_centred(d, size, "EngineVersions");
}

void open_engine_picker_many(HubDriver *d) { open_from_card_menu(d, "MoreSwitch", "Picker"); }

void check_engine_picker_many(HubDriver *d, Size size) { check_all_engines(d, "PickerRow", size); }

void open_engine_menu_many(HubDriver *d) {
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    drv_frame(d, 10);
    ASSERT_TRUE(drv_click(d, "NpEngine"));
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_has(d, "NpEngineMenu"); }));
}

void check_engine_menu_many(HubDriver *d, Size size) { check_all_engines(d, "NpEngineOpt", size); }

// Two templates a row at 800 wide: the third sits below the gallery's edge
// unless the window is tall, and the header says so.
// The count beside the gallery adds up to the cards it shows.
void check_template_count(HubDriver *d, Size size) {
    HubBackend *b = drv_backend(d);
    u32 cards = b->templates.card_count, ready = hub_templates_available_count(b);
    bool counted = false, soon = false;
    for (const DrawnText &t : drawn_texts(d)) {
        counted |= t.text == std::to_string(ready) + " templates in this engine";
        soon |= t.text.find("coming soon") != std::string::npos &&
                t.text == std::to_string(cards - ready) + " more coming soon";
    }
    EXPECT_TRUE(counted) << tag_of(size);
    EXPECT_EQ(soon, cards > ready) << tag_of(size) << ": the count does not add up to the " << cards << " cards shown";
}

// The newest engine's catalog lists a template still to come.
void prepare_coming_soon(const std::string &root) { hub_test::install_engine(root + "/engines", "1.3.0", {"core"}); }

void open_new_project_coming_soon(HubDriver *d) {
    drv_backend(d)->screen = HUB_SCREEN_NEW_PROJECT;
    HubBackend *b = drv_backend(d);
    ASSERT_TRUE(drv_run_until(d, [&] { return b->templates.card_count > hub_templates_available_count(b); },
                              DRV_WAIT_MS, 5))
        << "the catalog's template still to come";
}

// No empty band between the cards and DETAILS, however tall the window:
// the gallery ends at its padding under the last row.
void check_no_band_under_the_cards(HubDriver *d, Size size) {
    DrvBox gallery, cards;
    ASSERT_TRUE(drv_box(d, "NpTplScroll", &gallery) && drv_box(d, "NpTemplates", &cards)) << tag_of(size);
    EXPECT_LE(gallery.y + gallery.height - (cards.y + cards.height), 18 + 1)
        << tag_of(size) << ": a band under the cards";
}

void check_new_project_coming_soon(HubDriver *d, Size size) {
    check_template_count(d, size);
    check_no_band_under_the_cards(d, size);
}

void check_new_project(HubDriver *d, Size size) {
    bool one_row_shows = size.width < 960 && size.height < 700;
    EXPECT_EQ(drv_has(d, "NpTplMore"), one_row_shows) << size.width << "x" << size.height;
    std::string tag = tag_of(size);
    // "Creates …/TolvarProjects/MyGame_01": the name follows the folder's
    // last "/" with no room between them, however the folder is cut.
    std::vector<DrawnText> texts = drawn_texts(d);
    const DrawnText *folder = nullptr, *name = nullptr;
    for (size_t i = 0; i + 1 < texts.size(); i++) {
        if (texts[i + 1].text != "MyGame_01" || texts[i].text.empty() || texts[i].text.back() != '/') continue;
        folder = &texts[i];
        name = &texts[i + 1];
    }
    ASSERT_TRUE(folder && name) << tag << ": no Creates hint with the typed name";
    f32 folder_end = folder->box.x + drawn_width(d, folder->text, 11) +
                     (folder->ellipsis_first ? drawn_width(d, "\xE2\x80\xA6", 11) : 0);
    EXPECT_NEAR(name->box.x, folder_end, 1.5f) << tag << ": a gap after \"" << folder->text << "\"";
    check_template_count(d, size);
    check_centred(d, size, "NewProject");
    check_no_band_under_the_cards(d, size);
}

// The element's place for a message: its own name or that of its nearest
// named ancestor, with the element's box.
std::string describe(const std::vector<DrvElement> &all, i32 i) {
    std::string path;
    for (i32 at = i; at >= 0 && path.size() < 80; at = all[(size_t)at].parent) {
        const DrvElement &e = all[(size_t)at];
        if (e.name.empty()) continue;
        path = path.empty() ? e.name : e.name + "/" + path;
    }
    if (all[(size_t)i].text) path += " (text)";
    const DrvBox &b = all[(size_t)i].box;
    char box[96];
    snprintf(box, sizeof box, " at %.1f,%.1f %.1fx%.1f", b.x, b.y, b.width, b.height);
    return (path.empty() ? std::string("(anonymous)") : path) + box;
}

// Lines naming each element that leaves the window or sticks out of its
// parent, and each pair of siblings of a row or column that cover each
// other. Only a scrolling ancestor may hide part of an element: one that
// merely cuts what overflows it hides a fault, as a clipped label.
std::vector<std::string> layout_faults(HubDriver *d, Size size) {
    std::vector<std::string> faults;
    std::vector<DrvElement> all = drv_elements(d);
    const DrvBox window = {0, 0, (f32)size.width, (f32)size.height};
    for (size_t i = 0; i < all.size(); i++) {
        const DrvElement &e = all[i];
        if (!shows(e.visible) || !shows(e.scrolled)) continue;
        // A child of a clipping parent is cut by it on purpose (a picture
        // cropped by its tile, the art covering the first-run screen).
        bool cropped = e.parent >= 0 && all[(size_t)e.parent].clips;
        if (!cropped && !inside(e.scrolled, window)) faults.push_back("outside the window: " + describe(all, (i32)i));
        if (e.floating || e.parent < 0) continue;
        const DrvElement &parent = all[(size_t)e.parent];
        if (!cropped && !inside(e.scrolled, parent.scrolled))
            faults.push_back("outside its parent: " + describe(all, (i32)i) + " in " + describe(all, e.parent));
    }
    for (size_t i = 0; i < all.size(); i++) {
        const DrvElement &a = all[i];
        if (a.floating || a.parent < 0 || a.parent_direction == FLOW_STACK || !shows(a.visible)) continue;
        for (size_t j = i + 1; j < all.size(); j++) {
            const DrvElement &b = all[j];
            if (b.parent != a.parent || b.floating || !shows(b.visible)) continue;
            if (overlaps(a.visible, b.visible))
                faults.push_back("overlap: " + describe(all, (i32)i) + " and " + describe(all, (i32)j));
        }
    }
    return faults;
}

const Screen k_screens[] = {
    {"first_run", true, open_first_run, nullptr},
    {"projects", false, open_projects, nullptr},
    {"new_project", false, open_new_project, check_new_project},
    {"engine_versions", false, open_engines, check_engine_versions},
    {"publish", false, open_publish, check_publish},
    {"projects_build_failed", false, open_projects_build_failed, check_projects_build_failed},
    {"new_project_coming_soon", false, open_new_project_coming_soon, check_new_project_coming_soon, nullptr,
     prepare_coming_soon},
    {"new_project_update_card", false, open_new_project_update_card, check_new_project_update_card},
    {"publish_update_card", false, open_publish_update_card, check_publish_update_card, toast_long},
    {"toast_long", false, open_toast_long, check_toast, toast_long},
    {"toast_beside_panel", false, open_toast_beside_panel, check_toast, toast_long},
    {"toast_beside_card_and_panel", false, open_toast_beside_card_and_panel, check_toast, toast_short},
    {"toast_long_beside_card", false, open_toast_long_beside_card, check_toast, toast_long},
    {"toast_long_beside_card_and_panel", false, open_toast_long_beside_card_and_panel, check_toast_keeps_a_row,
     toast_long},
    {"engine_versions_many", false, open_engines, check_engine_versions_many, nullptr, prepare_many_engines},
    {"engine_picker_many", false, open_engine_picker_many, check_engine_picker_many, nullptr, prepare_many_engines},
    {"engine_menu_many", false, open_engine_menu_many, check_engine_menu_many, nullptr, prepare_many_engines},
    {"modules_dialog", false, open_modules_dialog, nullptr},
    {"report_dialog", false, open_report_dialog, nullptr},
    {"confirm_dialog", false, open_confirm_dialog, nullptr},
    {"new_project_toast", false, open_new_project, check_new_project_toast, toast_long},
    {"publish_toast", false, open_publish, check_publish_toast, toast_long},
    {"projects_update_card", false, open_projects_update_card, check_toast, toast_long},
    {"engine_versions_update_card", false, open_engines_update_card, check_toast, toast_long},
    {"modules_dialog_update_card", false, open_modules_dialog_update_card, nullptr},
    {"report_dialog_update_card", false, open_report_dialog_update_card, nullptr},
    {"confirm_dialog_update_card", false, open_confirm_dialog_update_card, nullptr},
};

const Screen *g_screen; // the case the child run walks

// One hub per screen (a hub starts once per run), walked through every size.
void walk_screen_at_every_size() {
    const Screen &screen = *g_screen;
    const JxAppConfig *app = jx_app_config();
    const Size sizes[] = {{app->min_width, app->min_height}, {800, 600}, {1180, 772}, {1920, 1080}};
    HubDriverOptions o;
    o.prepare = [](const std::string &root) {
        hub_test::install_engine(root + "/engines", "1.2.0", {"core", "wasm"});
        prepare_project(root);
        if (g_screen->prepare) g_screen->prepare(root);
    };
    if (screen.first_run) o.install_choice = "";
    DRV_START(d, o);
    HubPhase phase = screen.first_run ? HUB_PHASE_FIRST_RUN : HUB_PHASE_MAIN;
    ASSERT_TRUE(drv_run_until(d, [&] { return drv_backend(d)->phase == phase; }));
    drv_set_dt(d, 0.1f);
    screen.open(d);
    for (Size size : sizes) {
        drv_resize(d, size.width, size.height);
        if (screen.each_size) screen.each_size(d);
        // A tenth of a second a frame: the page's tweens end within these.
        drv_frame(d, 10);
        std::string tag =
            std::string(screen.name) + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
        EXPECT_TRUE(drv_png(d, "screens/sizes/" + tag + ".png")) << tag;
        for (const std::string &fault : layout_faults(d, size)) ADD_FAILURE() << tag << ": " << fault;
        if (screen.check) screen.check(d, size);
    }
}

class HubWindowSizes : public testing::TestWithParam<Screen> {};

TEST_P(HubWindowSizes, NoElementLeavesTheWindowOrCoversASibling) {
    g_screen = &GetParam();
    drv_test::run_in_child(walk_screen_at_every_size);
}

INSTANTIATE_TEST_SUITE_P(Screens, HubWindowSizes, testing::ValuesIn(k_screens),
                         [](const testing::TestParamInfo<Screen> &p) { return std::string(p.param.name); });

} // namespace
