// The root of the hub's UI tree, its phases and the main shell: the rail on
// the left, the page pane on the right, the navigation guard, and the native
// pick's answer routed before anything is declared.
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_system.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_projects.h"
#include "hub/backend/hub_self_install.h"
#include "hub/ui/hub_ui_internal.h"
#include "lib/thread_context.h"
#include "os/os_shell.h"
#include <math.h>

// Every page of the main phase. A page is drawn by its function inside the
// shell's pane, animates in its own tween slot and, with a rail label, has
// an entry on the rail; `lit_rail` is the rail entry lit while it shows.
static const HubPage HUB_PAGES[] = {
    {HUB_SCREEN_PROJECTS, hub_ui_projects_page, HUB_GLYPH_PROJECTS, "PROJECTS", HUB_SCREEN_PROJECTS, 0},
    {HUB_SCREEN_NEW_PROJECT, hub_ui_new_project_page, HUB_GLYPH_NEW, "NEW", HUB_SCREEN_NEW_PROJECT, 1},
    {HUB_SCREEN_ENGINE_VERSIONS, hub_ui_engines_page, HUB_GLYPH_ENGINE, "ENGINE", HUB_SCREEN_ENGINE_VERSIONS, 0},
    {HUB_SCREEN_PUBLISH, hub_ui_publish_page, nullptr, nullptr, HUB_SCREEN_PROJECTS, 0},
};

static const HubPage *hub__page(HubScreen screen) {
    for (const HubPage &page : HUB_PAGES)
        if (page.screen == screen) return &page;
    JX_ASSERT(!"a screen without a page");
    return &HUB_PAGES[0];
}

static const HubRailSoon HUB_RAIL_SOON[] = {
    {HUB_GLYPH_MODEL_3D, "3D MODEL", "Generate 3D models in Tolvar Studio (coming soon)"},
    {HUB_GLYPH_RIG, "RIG", "Rig characters in Tolvar Studio (coming soon)"},
    {HUB_GLYPH_ANIMATE, "ANIMATE", "Animate characters in Tolvar Studio (coming soon)"},
};


// ---- tweens and input ----

f32 hub_tween_step(HubState *s, u32 slot, f32 speed) {
    JX_ASSERT(slot < HUB_TWEEN_SLOTS);
    HubTweenSlot *w = &s->tweens[slot];
    if (!w->active) {
        w->active = 1;
        w->t = 0;
    }
    w->t += s->dt * speed;
    if (w->t > 1) w->t = 1;
    return hub_ui_ease(w->t);
}

void hub_tween_stop(HubState *s, u32 slot) {
    JX_ASSERT(slot < HUB_TWEEN_SLOTS);
    s->tweens[slot].active = 0;
}



// ---- root ----

// ---- Browse ----

struct HubBrowseLook {
    char start[512];
    b32 exists;
};

static void hub__browse_look_run(void *bytes) {
    HubBrowseLook *l = (HubBrowseLook *)bytes;
    l->exists = l->start[0] && os_file_exists(l->start);
}

void hub_ui_browse_begin(HubState *s, HubPickKind kind, const char *start) {
    JX_ASSERT(kind == HUB_PICK_PROJECT_LOCATION || kind == HUB_PICK_INSTALL_LOCATION);
    if (s->pending_pick != HUB_PICK_NONE || s->browse_look) return;
    HubBrowseLook look = {};
    cstr_copy(look.start, start, sizeof look.start);
    s->browse_look = hub_file_work_start(hub__browse_look_run, &look, sizeof look);
    if (s->browse_look) s->browse_kind = kind;
}

bool hub_ui_browse_choosing(const HubState *s, HubPickKind kind) {
    return s->pending_pick == kind || (s->browse_look && s->browse_kind == kind);
}

// The picker opened once the start folder was looked for.
static void hub__browse_poll(HubState *s) {
    if (!s->browse_look || !hub_file_work_done(s->browse_look)) return;
    const HubBrowseLook *look = (const HubBrowseLook *)hub_file_work_bytes(s->browse_look);
    char start[512];
    cstr_copy(start, look->start, sizeof start);
    bool project = s->browse_kind == HUB_PICK_PROJECT_LOCATION;
    if (!look->exists &&
        !(project ? hub_projects_default_location(start, sizeof start) : hub_self_install_default_dir(start, sizeof start)))
        start[0] = 0;
    hub_file_work_release(s->browse_look);
    s->browse_look = nullptr;
    const char *title = project ? "Choose project location" : "Choose install location";
    if (s->pending_pick == HUB_PICK_NONE && os_pick_folder_begin(title, start[0] ? start : nullptr))
        s->pending_pick = s->browse_kind;
}

// ---- root ----

// A pick's answer is routed before anything is declared, so the page shows
// the new folder in this same frame.
static void hub__route_pick(HubState *s) {
    hub__browse_poll(s);
    if (s->pending_pick == HUB_PICK_NONE) return;
    char *path = (char *)alloc_bytes(hub_ui_frame_alloc(), 512, 16, 1);
    OsPickStatus status = os_pick_poll(path, 512);
    if (status == OS_PICK_PENDING) return;
    HubPickKind kind = s->pending_pick;
    s->pending_pick = HUB_PICK_NONE;
    if (status != OS_PICK_PICKED) return;
    switch (kind) {
    case HUB_PICK_PROJECT_LOCATION: cstr_copy(s->project_location, path, sizeof s->project_location); break;
    case HUB_PICK_INSTALL_LOCATION: cstr_copy(s->install_folder, path, sizeof s->install_folder); break;
    case HUB_PICK_ADD_PROJECT: hub_projects_add(&s->backend, path); break;
    case HUB_PICK_PUBLISH_ICON: hub_ui_publish_icon_picked(s, path); break;
    case HUB_PICK_NONE: break;
    }
}

void hub_ui_root(HubState *s) {
    HubBackend *b = &s->backend;
    s->cursor = CURSOR_ARROW;
    hub__route_pick(s);
    hub_ui_new_project_form_reset(s);
    UIElementDecl root = {};
    root.id = ui_id("Root");
    root.width = hub_ui_grow();
    root.height = hub_ui_grow();
    hub_ui_open(&root);
    // The first-run buttons switch the phase while their screen is being
    // declared; remembering the phase that was drawn, not the one the frame
    // ended in, lets the next frame see the entry into main and redirect.
    HubPhase drawn = b->phase;
    switch (drawn) {
    case HUB_PHASE_SPLASH: hub_ui_splash(s); break;
    case HUB_PHASE_FIRST_RUN: hub_ui_install_screen(s); break;
    case HUB_PHASE_MAIN:
        hub_ui_app_shell(s);
        hub_ui_main_overlays(s);
        break;
    case HUB_PHASE_UPDATE_REQUIRED: hub_ui_update_required(s); break;
    }
    if (b->phase != HUB_PHASE_MAIN) hub_ui_toasts(s);
    hub_ui_close();
    s->previous_phase = drawn;
}

// ---- the main shell ----

// A page change, the UI's or the backend's, closes what the old page had open.
static void hub__answer_page_changes(HubState *s) {
    if (hub_page_changed(&s->backend, &s->shell_page)) hub_ui_card_menu_close(s);
}

void hub_ui_app_shell(HubState *s) {
    HubBackend *b = &s->backend;
    if (s->previous_phase != HUB_PHASE_MAIN && b->engines.list.count == 0)
        hub_ui_navigate(s, HUB_SCREEN_ENGINE_VERSIONS);
    hub__answer_page_changes(s);
    for (const HubPage &page : HUB_PAGES)
        if (page.screen != b->screen) hub_tween_stop(s, hub_tween_page(page.screen));
    s->card_menu.hovered = 0;
    s->card_menu.toggled = 0;

    UIElementDecl app = {};
    app.id = ui_id("App");
    app.width = hub_ui_grow();
    app.height = hub_ui_grow();
    app.direction = FLOW_LEFT_TO_RIGHT;
    hub_ui_open(&app);
    hub_ui_rail(s);
    hub_ui_rail_divider(hub_ui_mix(HUB_COLOR_RAIL_BASE, HUB_COLOR_HAIRLINE_HUE, 0.7f)); // the rail's edge
    hub_ui_screen_pane(s);
    hub_ui_close();

    HubCardMenuState *m = &s->card_menu;
    if (m->kind != 0 && hub_ui_released(s) && !m->hovered && !m->toggled) hub_ui_card_menu_close(s);
}

void hub_ui_rail_divider(UIColor color) {
    UIElementDecl d = {};
    d.width = hub_ui_fixed(1);
    d.height = hub_ui_grow();
    d.background = color;
    hub_ui_open(&d);
    hub_ui_close();
}

static void hub__line(f32 width, u16 margin_top, u16 margin_bottom, UIColor color) {
    UIElementDecl d = {};
    d.width = hub_ui_fixed(width);
    d.height = hub_ui_fixed(1);
    d.margin[2] = margin_top;
    d.margin[3] = margin_bottom;
    d.background = color;
    hub_ui_open(&d);
    hub_ui_close();
}

static void hub__centered_column(u16 gap) {
    UIElementDecl d = {};
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.child_gap = gap;
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&d);
}

static void hub__rail_logo(HubState *s) {
    UIElementDecl logo = {};
    logo.id = ui_id("RailLogo");
    logo.width = hub_ui_fixed(32);
    logo.height = hub_ui_fixed(32);
    logo.align_x = FLOW_ALIGN_X_CENTER;
    logo.align_y = FLOW_ALIGN_Y_CENTER;
    logo.background = HUB_COLOR_WHITE;
    hub_ui_brand_gradient(&logo.gradient, 1.0f);
    hub_ui_radius(&logo, 9);
    hub_ui_open(&logo);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_BRAND, 23, HUB_COLOR_WHITE, 0);
    hub_ui_close();
}

b32 hub_ui_rail_update_shown(const HubState *s) {
    const HubUpdateState *u = &s->backend.update;
    return hub_update_offered((HubBackend *)&s->backend) && u->dismissed && !u->card_shown;
}

static void hub__rail_update_badge(HubState *s) {
    FlowElementId id = ui_id("RailUpdate");
    b32 over = flow_pointer_over(id);
    f32 hover = hub_ui_hover(s, id, 1);
    UIElementDecl d = {};
    d.id = id;
    hub_ui_pad_xy(&d, 4, 8);
    d.child_gap = 5;
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.margin[3] = 2;
    d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_QUIET_FILL, hover), HUB_COLOR_RAIL_BASE);
    hub_ui_radius(&d, 9);
    hub_ui_open(&d);
    const UIColor violet = HUB_COLOR_VIOLET_TEXT;
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_UPDATE, 15, violet, 0);
    HubTextStyle label = hub_ui_style(7, 400, violet);
    label.letter_spacing = 0.06f;
    label.line_height = 1.3f;
    hub_ui_text(s, "UPDATE", &label);
    hub_ui_close();
    if (hub_ui_clicked(s, over)) s->backend.update.card_shown = 1;
}

void hub_ui_rail(HubState *s) {
    UIElementDecl rail = {};
    rail.id = ui_id("Rail");
    rail.width = hub_ui_fixed(HUB_RAIL_WIDTH);
    rail.height = hub_ui_grow();
    hub_ui_pad(&rail, 0, 0, 14, 12);
    rail.direction = FLOW_TOP_TO_BOTTOM;
    rail.align_x = FLOW_ALIGN_X_CENTER;
    rail.background = HUB_COLOR_RAIL_BASE;
    hub_ui_open(&rail);
    hub__rail_logo(s);
    hub__line(18, 14, 12, HUB_COLOR_ORANGE);
    hub__centered_column(4);
    u32 index = 0;
    for (const HubPage &page : HUB_PAGES)
        if (page.rail_label) hub_ui_rail_item(s, &page, index++);
    hub_ui_close();
    hub__line(18, 10, 10, hub_ui_color_over(HUB_COLOR_HAIRLINE, HUB_COLOR_RAIL_BASE));
    hub__centered_column(4);
    for (u32 i = 0; i < JX_COUNT(HUB_RAIL_SOON); i++) hub_ui_rail_soon_item(s, &HUB_RAIL_SOON[i], i);
    hub_ui_close();
    UIElementDecl spacer = {};
    spacer.height = hub_ui_grow();
    hub_ui_open(&spacer);
    hub_ui_close();
    if (hub_ui_rail_update_shown(s)) hub__rail_update_badge(s);
    hub_ui_close();
}

static HubTextStyle hub__rail_label_style(UIColor color) {
    HubTextStyle st = hub_ui_style(7, 400, color);
    st.letter_spacing = 0.04f;
    st.line_height = 1.25f;
    return st;
}

void hub_ui_rail_item(HubState *s, const HubPage *row, u32 index) {
    b32 active = row->screen == hub__page(s->backend.screen)->lit_rail;
    FlowElementId id = ui_idi("Nav", index);
    b32 over = flow_pointer_over(id);
    f32 h = active ? 0.0f : hub_ui_hover(s, id, 1);

    UIElementDecl box = {};
    box.id = id;
    box.width = hub_ui_fixed(56);
    hub_ui_pad(&box, 0, 0, 9, 7);
    box.child_gap = 5;
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&box, 10);
    box.background = active ? hub_ui_color_over(HUB_COLOR_FIX_FILL, HUB_COLOR_RAIL_BASE)
                            : hub_ui_color_over(hub_ui_color(HUB_COLOR_QUIET_FILL, h), HUB_COLOR_RAIL_BASE);
    hub_ui_open(&box);
    if (hub_ui_clicked(s, over)) hub_ui_navigate(s, row->screen);
    if (active) {
        FlowElementBox last = flow_element_box(id);
        f32 bar_height = last.found ? last.height - 20 : 0;
        UIElementDecl bar = {};
        bar.width = hub_ui_fixed(3);
        bar.height = hub_ui_fixed(bar_height > 0 ? bar_height : 0);
        bar.background = HUB_COLOR_ORANGE;
        bar.corner_radius[1] = bar.corner_radius[3] = 3;
        bar.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        bar.floating.offset_x = -8;
        bar.floating.offset_y = 10;
        hub_ui_open(&bar);
        hub_ui_close();
    }
    UIColor color = active ? HUB_COLOR_ORANGE_TEXT
                           : hub_ui_mix(hub_ui_mix(HUB_COLOR_RAIL_BASE, HUB_COLOR_WHITE, HUB_TEXT_NOTE),
                                        hub_ui_mix(HUB_COLOR_RAIL_BASE, HUB_COLOR_WHITE, 0.449f), h);
    hub_ui_icon(s, FlowElementId{}, row->rail_glyph, 18, color, 0);
    HubTextStyle label = hub__rail_label_style(color);
    hub_ui_text(s, row->rail_label, &label);
    hub_ui_close();
}

static void hub__soon_tooltip(HubState *s, const HubRailSoon *row, u32 index) {
    const UIColor surface = HUB_COLOR_PANEL;
    UIElementDecl tip = {};
    tip.id = ui_idi("SoonTip", index);
    hub_ui_pad_xy(&tip, 11, 8);
    tip.align_y = FLOW_ALIGN_Y_CENTER;
    tip.background = surface;
    hub_ui_radius(&tip, 8);
    hub_ui_hairline(&tip, HUB_COLOR_HAIRLINE, surface);
    tip.shadow = UIShadow{HUB_COLOR_SHADOW, 0, 12, 30, -10, 0};
    tip.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    tip.floating.element_attach = 1; // left centre
    tip.floating.parent_attach = 1;
    tip.floating.offset_x = 62;
    tip.floating.z_index = 30;
    tip.floating.pointer_capture = 1;
    hub_ui_open(&tip);
    HubTextStyle text = hub_ui_style(11.5f, 600, HUB_COLOR_TEXT);
    text.wrap = FLOW_TEXT_WRAP_NONE;
    hub_ui_text(s, row->tooltip, &text);
    hub_ui_close();
}

void hub_ui_rail_soon_item(HubState *s, const HubRailSoon *row, u32 index) {
    FlowElementId id = ui_idi("Soon", index);
    UIElementDecl box = {};
    box.id = id;
    box.width = hub_ui_fixed(56);
    hub_ui_pad(&box, 0, 0, 9, 7);
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&box);
    if (flow_pointer_over(id)) hub__soon_tooltip(s, row, index);

    UIElementDecl column = {};
    column.direction = FLOW_TOP_TO_BOTTOM;
    column.child_gap = 5;
    column.align_x = FLOW_ALIGN_X_CENTER;
    column.align_y = FLOW_ALIGN_Y_CENTER;
    column.has_opacity = 1;
    column.opacity = 0.45f;
    hub_ui_open(&column);
    const UIColor grey = hub_ui_mix(HUB_COLOR_RAIL_BASE, HUB_COLOR_WHITE, 0.55f);
    hub_ui_icon(s, FlowElementId{}, row->glyph, 18, grey, 0);
    HubTextStyle label = hub__rail_label_style(grey);
    hub_ui_text(s, row->label, &label);
    UIElementDecl tag = {};
    hub_ui_pad_xy(&tag, 4, 1);
    hub_ui_radius(&tag, 3);
    hub_ui_hairline(&tag, hub_ui_color(HUB_COLOR_VIOLET, 0.5f), HUB_COLOR_RAIL_BASE);
    hub_ui_open(&tag);
    HubTextStyle soon = hub_ui_style(5.5f, 700, HUB_COLOR_VIOLET_TEXT);
    soon.letter_spacing = 0.08f;
    hub_ui_text(s, "SOON", &soon);
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();
}

// ---- the page pane ----

void hub_ui_pane_bloom() {
    UIElementDecl d = {};
    d.id = ui_id("Bloom");
    d.width = hub_ui_fixed(500);
    d.height = hub_ui_fixed(360);
    d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    d.floating.element_attach = 6; // right top
    d.floating.parent_attach = 6;
    d.floating.offset_x = 90;
    d.floating.offset_y = -150;
    d.floating.z_index = -1;
    d.floating.pointer_capture = 1;
    d.floating.clip_to = 1;
    d.background = HUB_COLOR_WHITE;
    hub_ui_gradient(&d.gradient, 2, 0);
    hub_ui_gradient_stop(&d.gradient, 0.0f, hub_ui_color(HUB_COLOR_VIOLET, 0.15f));
    hub_ui_gradient_stop(&d.gradient, 0.72f, hub_ui_color(HUB_COLOR_VIOLET, 0));
    hub_ui_open(&d);
    hub_ui_close();
}

// The band under the pane, where a notice card stands, is still the page
// to the wheel: a user turns it where the page's cut-off part lies (over the
// card, or beside it) to bring that part up.
static void hub__pane_foot(HubState *s) {
    if (s->pane_foot <= 0) return;
    UIElementDecl d = {};
    d.id = ui_id("PaneFoot");
    d.width = hub_ui_fixed(fmaxf(s->window_width - HUB_PANE_LEFT, 0));
    d.height = hub_ui_fixed(s->pane_foot);
    d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    d.floating.element_attach = 0; // left top
    d.floating.parent_attach = 2;  // left bottom
    d.floating.z_index = 1;
    hub_ui_open(&d);
    hub_ui_close();
}

void hub_ui_screen_pane(HubState *s) {
    HubScreen screen = s->backend.screen;
    const HubPage *shown = hub__page(screen);
    f32 a = hub_tween_step(s, hub_tween_page(screen), HUB_TWEEN_SPEED_PAGE);

    // Below a notice card's room, or a toast's, the window shows no page;
    // the page scrolls or fits above it.
    f32 notice = hub_ui_notice_room(s);
    f32 room = notice + hub_ui_toast_room_over_page(s);
    f32 page_height = fmaxf(s->window_height - room, 0);
    // A page that fills the window keeps at least the height the smallest
    // window gives it; under a notice card or a toast it scrolls instead of
    // squeezing further. Above that it fits over the toast too: the buttons
    // at its bottom would otherwise be cut off by the pane for the toast's
    // seconds, where a click the user aimed at them finds nothing.
    f32 filled_height = fmaxf(fmaxf(s->window_height - room, 0), fminf(s->window_height, HUB_PAGE_LEAST_HEIGHT));
    UIElementDecl pane = {};
    pane.id = ui_id("Pane");
    pane.width = hub_ui_grow();
    pane.height = room > 0 ? hub_ui_fixed(page_height) : hub_ui_grow();
    pane.direction = FLOW_TOP_TO_BOTTOM;
    pane.clip.horizontal = 1;
    pane.clip.vertical = 1;
    pane.clip.no_scroll_x = 1;
    // Every page shares the pane: another page's offset would show this one
    // part-way down, then spring back as its shorter content is settled.
    if (screen != s->pane_screen) {
        ui_set_scroll_position(pane.id, 0, 0);
        s->pane_screen = screen;
    }
    FlowVector2 scroll = hub_ui_scroll_position(pane.id);
    pane.clip.child_offset_x = scroll.x;
    pane.clip.child_offset_y = scroll.y;
    hub_ui_open(&pane);
    hub_ui_pane_bloom();
    s->pane_foot = room > 0 ? s->window_height - page_height : 0;
    hub__pane_foot(s);

    b32 fills_window = shown->fills_window;
    // The build panel floats over the window's bottom-right corner, where a
    // page's last buttons stand (New Project's Create): every page is
    // longer by the panel's room so its end scrolls clear of the panel. A
    // page that fills the window keeps its own height above that room.
    f32 panel = hub_ui_build_panel_room(s);
    UIElementDecl page = {};
    page.id = ui_idi("Screen", (u32)screen);
    page.width = hub_ui_grow();
    if (fills_window) page.height = hub_ui_fixed(filled_height + panel);
    f32 bottom = (fills_window ? 24 : 34) + panel;
    hub_ui_pad(&page, fills_window ? 31 : 34, 34, 30, (u16)bottom);
    page.direction = FLOW_TOP_TO_BOTTOM;
    // A page narrower than a wide window stands in its middle.
    page.align_x = FLOW_ALIGN_X_CENTER;
    hub_ui_rise(&page, a);
    hub_ui_open(&page);
    shown->draw(s);
    hub_ui_close();
    hub_ui_close();
}

// ---- navigation ----

void hub_ui_navigate(HubState *s, HubScreen screen) {
    HubBackend *b = &s->backend;
    hub_ui_card_menu_close(s);
    if (screen == b->screen) return;
    if (hub_ui_publish_form_dirty(s)) {
        b->publish.return_screen = screen;
        hub_confirm_request(b, "Discard your changes?",
                            "Your publish settings for this project haven\xE2\x80\x99t been saved.", "Discard", 1,
                            HUB_CONFIRM_DISCARD_PUBLISH, -1, nullptr);
        return;
    }
    hub_show_page(b, screen);
}
