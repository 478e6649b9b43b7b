// The notice cards at the bottom left of the main shell: the crash card,
// which offers to add details to the automatic crash report, and the update
// card, which rises once the user has been idle and offers the new version.
#include "hub/ui/hub_ui_internal.h"
#include "lib/log.h"
#include "lib/string_builder.h"

static constexpr f32 HUB_UPDATE_IDLE_SECONDS = 5.0f;
static constexpr f32 HUB_NOTICE_LEFT = 94.0f;   // the card's left edge in the window
static constexpr f32 HUB_NOTICE_BOTTOM = 22.0f; // the card's distance from the window's bottom
static constexpr f32 HUB_NOTICE_GAP = 12.0f;    // between the page and the card
// Until a card has been laid out once: the taller of the two cards.
static constexpr f32 HUB_NOTICE_HEIGHT_GUESS = 180.0f;

// The floating frame both cards share. It stands at the window's bottom
// left, in the band the page pane keeps free for it, and hangs from the
// pane: the wheel turned over it scrolls the page, whose cut-off part lies
// behind it.
static void hub__card_open(HubState *s, FlowElementId id, UIColor border, f32 t) {
    UIElementDecl d{};
    d.id = id;
    d.width = hub_ui_fixed(330);
    d.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&d, 16, 16);
    d.child_gap = 13;
    d.background = HUB_COLOR_PANEL;
    hub_ui_radius(&d, 13);
    hub_ui_hairline(&d, border, HUB_COLOR_PANEL);
    d.floating.attach_to = FLOW_ATTACH_TO_ELEMENT_WITH_ID;
    d.floating.parent_id = ui_id("Pane").id;
    d.floating.element_attach = 2; // left bottom
    d.floating.parent_attach = 2;
    d.floating.offset_x = HUB_NOTICE_LEFT - HUB_PANE_LEFT;
    d.floating.offset_y = s->pane_foot - HUB_NOTICE_BOTTOM;
    d.floating.z_index = 38;
    d.shadows[0] = {HUB_COLOR_SHADOW_BUILD_PANEL, 0, 24, 56, -18, 0};
    if (t < 1) {
        d.transform.enabled = 1;
        d.transform.translate_y = (1 - t) * 8;
        d.has_opacity = 1;
        d.opacity = t;
    }
    hub_ui_open(&d);
}

static void hub__icon_tile(HubState *s, UIColor fill, UIColor border, const char *glyph, UIColor color) {
    UIElementDecl d{};
    d.width = hub_ui_fixed(32);
    d.height = hub_ui_fixed(32);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&d, 9);
    d.background = hub_ui_color_over(fill, HUB_COLOR_PANEL);
    hub_ui_hairline(&d, border, HUB_COLOR_PANEL);
    hub_ui_open(&d);
    hub_ui_icon(s, FlowElementId{}, glyph, 15, color, 0);
    hub_ui_close();
}

static void hub__row_open(u16 gap, bool right) {
    UIElementDecl d{};
    d.width = hub_ui_grow();
    d.direction = FLOW_LEFT_TO_RIGHT;
    d.child_gap = gap;
    if (right) d.align_x = FLOW_ALIGN_X_RIGHT;
    hub_ui_open(&d);
}

// A notice card's two buttons: Dismiss, and the action in bold.
static HubButtonSpec hub__notice_button_desc(u32 action, u32 busy, u32 disabled) {
    return HubButtonSpec{.base = HUB_COLOR_PANEL,
                         .height = 34,
                         .padding_x = (u16)(action ? 16 : 15),
                         .gap = (u16)(action ? 8 : 0),
                         .corner_radius = 8,
                         .font_size = 12,
                         .weight = action ? (i16)700 : (i16)0,
                         .busy = busy,
                         .disabled = disabled};
}

u32 hub_ui_notice_card(HubState *s, const HubNoticeCardSpec *spec, f32 t) {
    hub__card_open(s, spec->card_id, spec->border, t);
    hub__row_open(12, false);
    hub__icon_tile(s, spec->tile_fill, spec->tile_border, spec->glyph, spec->icon_color);
    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&col, 0, 0, 1, 0);
    col.child_gap = 5;
    hub_ui_open(&col);
    hub_ui_styled_text(s, spec->title, 13, 700, HUB_COLOR_TEXT_HEADING, 0, 0, 0, 1.4f);
    if (spec->detail) hub_ui_styled_text(s, spec->detail, 11.5f, 400, HUB_COLOR_TEXT_FINISHED, 0, 0, 0, 1.55f);
    hub_ui_close();
    hub_ui_close();

    hub__row_open(8, true);
    HubButtonSpec dismiss = hub__notice_button_desc(0, 0, 0), action = hub__notice_button_desc(1, spec->busy, spec->busy);
    u32 dismissed = hub_ui_role_button(s, spec->dismiss_id, "Dismiss", HUB_BUTTON_OUTLINE, &dismiss);
    u32 acted = hub_ui_role_button(s, spec->action_id, spec->action_label, HUB_BUTTON_PRIMARY, &action);
    hub_ui_close();
    hub_ui_close();
    return acted ? 1 : dismissed ? 2 : 0;
}

static const char *hub__crash_title(HubBackend *b) {
    const HubCrashNotice *c = &b->crash;
    Allocator fa = hub_ui_frame_alloc();
    if (c->count >= 2) return format_string(fa, "% crashes were reported automatically", c->count).value;
    if (c->kind == HUB_CRASH_KIND_STOPPED) return "Tolvar Studio stopped: its GPU device was lost";
    if (c->kind == HUB_CRASH_KIND_STUDIO) return "Tolvar Studio closed unexpectedly";
    if (c->kind == HUB_CRASH_KIND_OTHER) return "A tolvar command crashed";
    bool project = c->project_index >= 0 && (u32)c->project_index < b->project_count;
    const char *name = project ? b->projects[c->project_index].name : c->title ? c->title : "";
    return format_string(fa, "% crashed", name).value;
}

void hub_ui_crash_card(HubState *s, f32 t) {
    HubBackend *b = &s->backend;
    HubNoticeCardSpec spec{};
    spec.card_id = ui_id("CrashCard");
    spec.dismiss_id = ui_id("CrashDismiss");
    spec.action_id = ui_id("CrashDetails");
    spec.border = hub_ui_color(HUB_COLOR_FAILURE, 0.45f);
    spec.tile_fill = HUB_COLOR_DESTRUCTIVE_FILL;
    spec.tile_border = hub_ui_color(HUB_COLOR_FAILURE, 0.35f);
    spec.icon_color = HUB_COLOR_ERROR_TEXT;
    spec.glyph = HUB_GLYPH_ERROR_MARK;
    spec.title = hub__crash_title(b);
    spec.detail = b->crash.count <= 1 ? "A crash report was sent automatically." : nullptr;
    spec.action_label = "Add details";
    bool stopped = b->crash.kind == HUB_CRASH_KIND_STOPPED && b->crash.count <= 1;
    if (stopped) {
        spec.detail = format_string(hub_ui_frame_alloc(), "The last run ended: %. Its log tells more.",
                                    b->crash.title ? b->crash.title : "")
                          .value;
        spec.action_label = "Open log";
    }
    u32 answer = hub_ui_notice_card(s, &spec, t);
    if (answer == 1 && stopped) {
        if (!b->crash.path || !b->crash.path[0])
            hub_status_error(b, "Couldn't open the log");
        else
            hub_open_watched(b, b->crash.path,
                             format_string(hub_ui_frame_alloc(), "Could not open the log: %", b->crash.path).value);
        hub_crash_notice_dismiss(b);
    } else if (answer == 1) {
        hub_ui_card_menu_close(s);
        s->report_project_menu.open = 0;
        ui_text_field_set_text(&s->report_text, "", 0);
        hub_report_open(b, b->crash.project_index, b->crash.path);
        hub_crash_notice_dismiss(b);
    } else if (answer == 2) {
        hub_crash_notice_dismiss(b);
    }
}

// Never over someone typing a search or a project's name; a name left in
// the New Project form while another page shows is not being typed.
static bool hub__user_typing(HubState *s) {
    if (ui_text_field_get_text(&s->project_search).length != 0) return true;
    return s->backend.screen == HUB_SCREEN_NEW_PROJECT && ui_text_field_get_text(&s->new_project_name).length != 0;
}

static bool hub__update_may_rise(HubState *s) {
    HubBackend *b = &s->backend;
    HubUpdateState *u = &b->update;
    if (u->card_shown || u->dismissed || !hub_update_offered(b)) return false;
    if (hub_ui_any_modal_open(s) || s->card_menu.kind != 0 || s->pending_pick != HUB_PICK_NONE) return false;
    if (hub__user_typing(s)) return false;
    return s->focused && u->idle_seconds >= HUB_UPDATE_IDLE_SECONDS;
}

void hub_ui_update_card(HubState *s) {
    HubBackend *b = &s->backend;
    HubUpdateState *u = &b->update;
    if (hub__update_may_rise(s)) {
        u->card_shown = 1;
        LOG_INFO("hub", "hub update: card up for v% after % s idle", (const char *)u->new_version,
                 (f64)u->idle_seconds);
    }
    if (!u->card_shown || !hub_update_offered(b)) {
        hub_tween_stop(s, HUB_TWEEN_UPDATE_CARD);
        return;
    }
    f32 a = hub_tween_step(s, HUB_TWEEN_UPDATE_CARD, HUB_TWEEN_SPEED_CARD);
    bool manual = u->state == HUB_UPDATE_MANUAL;
    bool applying = u->state == HUB_UPDATE_APPLYING;
    Allocator fa = hub_ui_frame_alloc();

    hub__card_open(s, ui_id("UpdateCard"), HUB_COLOR_AGENT_BORDER, a);
    hub__row_open(12, false);
    hub__icon_tile(s, hub_ui_color(HUB_COLOR_VIOLET, 0.14f), hub_ui_color(HUB_COLOR_VIOLET, 0.35f), HUB_GLYPH_UPDATE,
                   HUB_COLOR_VIOLET_TEXT);
    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.direction = FLOW_TOP_TO_BOTTOM;
    col.child_gap = 6;
    hub_ui_open(&col);
    hub_ui_styled_text(s,
                       manual ? format_string(fa, "Tolvar Studio v% is available", (const char *)u->new_version).value
                              : "A new version of Tolvar Studio is ready",
                       13, 700, HUB_COLOR_TEXT_HEADING, 0, 0, 0, 1.4f);
    UIElementDecl tag{};
    tag.id = ui_id("UpdateTag");
    hub_ui_pad_xy(&tag, 7, 2);
    hub_ui_radius(&tag, 5);
    tag.background = hub_ui_color_over(HUB_COLOR_AGENT_FILL, HUB_COLOR_PANEL);
    hub_ui_hairline(&tag, hub_ui_color(HUB_COLOR_VIOLET, 0.35f), HUB_COLOR_PANEL);
    hub_ui_open(&tag);
    hub_ui_styled_text(s, format_string(fa, "v%", (const char *)u->new_version).value, 9.5f, 700, HUB_COLOR_VIOLET_TEXT,
                       2, 0, 0.04f);
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();

    hub_ui_styled_text(
        s, manual ? "Download it to update." : "Choose Later and it will be installed next time you open Studio.",
        11.5f, 400, HUB_COLOR_TEXT_FOOTNOTE, 0, 0, 0, 1.55f);

    hub__row_open(8, true);
    HubButtonSpec later = hub__notice_button_desc(0, 0, applying ? 1 : 0), apply = hub__notice_button_desc(1, applying ? 1 : 0, applying ? 1 : 0);
    if (hub_ui_role_button(s, ui_id("UpdateLater"), "Later", HUB_BUTTON_OUTLINE, &later)) hub_update_dismiss(b);
    const char *label = manual ? "Download" : applying ? "Restarting\xE2\x80\xA6" : "Restart to update";
    if (hub_ui_role_button(s, ui_id("UpdatePrimary"), label, HUB_BUTTON_PRIMARY, &apply)) {
        if (manual) hub_update_open_download_page(b);
        else if (!applying) hub_update_restart_confirm(b);
    }
    hub_ui_close();
    hub_ui_close();
}

// The height the shown notice card takes at the bottom of the window with
// its distance from the bottom; 0 while none shows.
f32 hub_ui_notice_card_height(HubState *s) {
    HubBackend *b = &s->backend;
    if (b->phase != HUB_PHASE_MAIN) return 0;
    FlowElementId card;
    if (b->crash.showing) card = ui_id("CrashCard");
    else if (b->update.card_shown && hub_update_offered(b)) card = ui_id("UpdateCard");
    else return 0;
    FlowElementBox box = flow_element_box(card);
    f32 height = box.found && box.height > 0 ? box.height : HUB_NOTICE_HEIGHT_GUESS;
    return height + HUB_NOTICE_BOTTOM;
}

// The card floats over the window's bottom: a page running under it would
// have its fields and buttons covered and unreachable until it is gone. So
// would a toast standing on the card.
f32 hub_ui_notice_room(HubState *s) {
    f32 card = hub_ui_notice_card_height(s);
    if (card <= 0) return 0;
    return card + HUB_NOTICE_GAP + hub_ui_toast_room_above_card(s);
}
