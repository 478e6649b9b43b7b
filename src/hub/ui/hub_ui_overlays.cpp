// Everything that floats over the main shell: the Escape key's closing
// order, the build steps, the build panel, one notice card, the modal stack
// with its scrim and the confirm dialog, and the toast lane.
#include "hub/ui/hub_ui_internal.h"
#include "lib/utf.h"

// ---- modal state ----

struct HubModalRow {
    HubModalKind kind;
    u32 slot;
};

// In priority order: the first one whose condition holds is shown.
static const HubModalRow HUB_MODALS[] = {
    {HUB_MODAL_PICKER, HUB_TWEEN_PICKER},           {HUB_MODAL_MODULES, HUB_TWEEN_MODULES},
    {HUB_MODAL_CONFIRM, HUB_TWEEN_CONFIRM},         {HUB_MODAL_BUILD_TOOLS, HUB_TWEEN_BUILD_TOOLS},
    {HUB_MODAL_REPORT, HUB_TWEEN_REPORT},
};

static b32 hub__modal_condition(const HubBackend *b, HubModalKind kind) {
    switch (kind) {
    case HUB_MODAL_PICKER: return b->picker.mode != HUB_PICKER_CLOSED;
    case HUB_MODAL_MODULES: return b->install.dialog.open != 0;
    case HUB_MODAL_CONFIRM: return b->confirm.open != 0;
    case HUB_MODAL_BUILD_TOOLS: return b->toolchain.install_running || b->toolchain.install_failed;
    case HUB_MODAL_REPORT: return b->report.state != HUB_REPORT_CLOSED;
    case HUB_MODAL_NONE: break;
    }
    return 0;
}

HubModalKind hub_ui_shown_modal(const HubState *s) {
    for (const HubModalRow &row : HUB_MODALS)
        if (hub__modal_condition(&s->backend, row.kind)) return row.kind;
    return HUB_MODAL_NONE;
}

u32 hub_ui_any_modal_open(const HubState *s) { return hub_ui_shown_modal(s) != HUB_MODAL_NONE; }

static void hub__close_light_modals(HubBackend *b) {
    b->picker.mode = HUB_PICKER_CLOSED;
    b->confirm.open = 0;
    b->install.dialog.open = 0;
}

static u32 hub__declare_modal(HubState *s, HubModalKind kind, f32 t) {
    switch (kind) {
    case HUB_MODAL_PICKER: return hub_ui_picker(s, t);
    case HUB_MODAL_MODULES: return hub_ui_modules_dialog(s, t);
    case HUB_MODAL_CONFIRM: return hub_ui_confirm_dialog(s, t);
    case HUB_MODAL_BUILD_TOOLS: return hub_ui_tools_dialog(s, t);
    case HUB_MODAL_REPORT: return hub_ui_report_dialog(s, t);
    case HUB_MODAL_NONE: break;
    }
    return 0;
}

u32 hub_ui_modal_stack(HubState *s) {
    HubBackend *b = &s->backend;
    HubModalKind kind = hub_ui_shown_modal(s);
    f32 t = 0;
    for (const HubModalRow &row : HUB_MODALS) {
        if (row.kind == kind) {
            t = hub_tween_step(s, row.slot, HUB_TWEEN_SPEED_DIALOG);
        } else {
            s->tweens[row.slot].active = 0;
            s->tweens[row.slot].t = 0;
        }
    }
    HubModalKind last_kind = s->modal_kind_shown;
    s->modal_kind_shown = kind;
    s->modal_shown_now = kind != last_kind;
    if (kind == HUB_MODAL_NONE) return 0;

    // The scrim stays open: the dialog is declared inside it.
    u32 scrim_clicked = hub_ui_scrim(s, ui_id("Scrim"));
    // The click that opened a dialog does not close it.
    b32 counts = scrim_clicked && kind == last_kind;
    u32 over_panel = hub__declare_modal(s, kind, t);
    hub_ui_close();

    if (counts && !over_panel && !b->toolchain.install_running) {
        hub__close_light_modals(b);
        // With its project menu open, the click closes only the menu; the
        // dialog and the text typed in it stay.
        if (kind == HUB_MODAL_REPORT) {
            // The dialog's own toggle has already shut the menu on this click.
            PopupState *menu = &s->report_project_menu;
            if (menu->open || menu->closed_now) menu->open = 0;
            else hub_report_close(b);
        }
    }
    return 0;
}

// ---- the confirm dialog ----

static void hub__confirm_message(HubState *s, const char *message) {
    HubTextStyle st = hub_ui_style(12.5f, 400, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.62f));
    st.line_height = 1.6f;
    st.wrap = FLOW_TEXT_WRAP_WORDS;
    const char *p = message ? message : "";
    for (;;) {
        const char *end = p;
        while (*end && *end != '\n') end++;
        u32 len = (u32)(end - p);
        char *line = (char *)alloc_bytes(hub_ui_frame_alloc(), len + 1, 16, 0);
        memcpy(line, p, len);
        line[len] = 0;
        hub_ui_text(s, line, &st);
        if (!*end) break;
        p = end + 1;
    }
}

static void hub__confirm_buttons(HubState *s) {
    HubBackend *b = &s->backend;
    const HubConfirmRequest *c = &b->confirm;
    UIElementDecl row = {};
    row.width = hub_ui_grow();
    hub_ui_pad(&row, 20, 20, 0, 20);
    row.child_gap = 10;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);

    // The compiler build tools here are the distribution's own packages:
    // there is no vendor licence to link to before the cancel button.
    UIElementDecl spacer = {};
    spacer.width = hub_ui_grow();
    hub_ui_open(&spacer);
    hub_ui_close();

    const HubButtonSpec cancel = {
        .base = HUB_COLOR_PANEL, .height = 38, .padding_x = 16, .corner_radius = 9, .font_size = 12};
    b32 cancelled = hub_ui_role_button(s, ui_id("DialogCancel"), "Cancel", HUB_BUTTON_OUTLINE, &cancel);
    const HubButtonSpec confirm = {
        .base = HUB_COLOR_PANEL, .height = 38, .padding_x = 18, .corner_radius = 9, .font_size = 12, .weight = 700};
    HubButtonRole role = c->destructive ? HUB_BUTTON_DESTRUCTIVE : HUB_BUTTON_PRIMARY;
    b32 confirmed = hub_ui_role_button(s, ui_id("DialogConfirm"), c->confirm_label, role, &confirm);
    hub_ui_close();

    if (cancelled) b->confirm.open = 0;
    if (confirmed && hub_confirm_apply(b) == 1) {
        // Project indices have moved.
        hub_ui_card_menu_close(s);
        memset(s->build_steps, 0, HUB_BUILD_STEP_COUNT);
    }
}

u32 hub_ui_confirm_dialog(HubState *s, f32 t) {
    const HubConfirmRequest *c = &s->backend.confirm;
    UIElementDecl panel;
    hub_ui_dialog_style(&panel, ui_id("Dialog"), 420, t, HUB_COLOR_HAIRLINE);
    hub_ui_open(&panel);
    u32 over = flow_open_element_hovered();

    UIElementDecl column = {};
    column.width = hub_ui_grow();
    hub_ui_pad_xy(&column, 20, 20);
    column.child_gap = 9;
    column.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&column);
    HubTextStyle title = hub_ui_style(16, 500, HUB_COLOR_TEXT_HEADING);
    title.display = 1;
    hub_ui_text(s, c->title ? c->title : "", &title);
    hub__confirm_message(s, c->message);
    hub_ui_close();

    hub__confirm_buttons(s);
    hub_ui_close();
    return over;
}

// ---- the toast ----

static const f32 HUB_TOAST_MAX_WIDTH = 520;
static const f32 HUB_TOAST_MARGIN = 16;     // between the toast and the lane's ends
static const f32 HUB_TOAST_LEAST_WIDTH = 240; // narrower than this, the lane gives up its side room
static const f32 HUB_TOAST_AROUND_TEXT = 18 + 18 + 9 + 14; // padding, gap and the marker

// Where a word too wide for its line is broken: after the last separator a
// path or a name has ('/', '-', '_', '.') in the part that fits, else at the
// last whole character that fits. Returns the length of the part kept.
static u32 hub__toast_break(HubState *s, const char *word, u32 length, const HubTextStyle *style, f32 width) {
    u32 low = 1, high = length; // the longest prefix that fits lies in [low, high]
    while (low < high) {
        u32 mid = (low + high + 1) / 2;
        u32 whole = utf8_whole_prefix(word, length, mid);
        if (whole == 0 || hub_ui_text_width(s, word, whole, style) <= width) low = mid;
        else high = mid - 1;
    }
    u32 fits = utf8_whole_prefix(word, length, low);
    if (fits == 0) { // not even one character fits: it goes on a line of its own
        u32 first = utf8_whole_prefix(word, length, 4);
        return first ? first : 1;
    }
    for (u32 at = fits; at > fits / 2; at--) {
        char c = word[at - 1];
        if (c == '/' || c == '-' || c == '_' || c == '.') return at;
    }
    return fits;
}

// The message with a line break inside every word wider than the toast's
// text (a path has no space to wrap at), so the whole message shows inside
// the box; words that fit wrap at their spaces as usual.
static const char *hub__toast_lines(HubState *s, const char *text, const HubTextStyle *style, f32 width) {
    u32 length = (u32)strlen(text);
    StringBuilder sb;
    Allocator fa = hub_ui_frame_alloc();
    sb_create(&sb, length + 64, &fa);
    u32 at = 0;
    while (at < length) {
        u32 end = at;
        while (end < length && text[end] != ' ' && text[end] != '\n') end++;
        u32 start = at;
        while (end - start > 0 && hub_ui_text_width(s, text + start, end - start, style) > width) {
            u32 kept = hub__toast_break(s, text + start, end - start, style, width);
            sb_append_bytes(&sb, text + start, kept);
            sb_append_char(&sb, '\n');
            start += kept;
        }
        sb_append_bytes(&sb, text + start, end - start);
        if (end < length) sb_append_char(&sb, text[end]);
        at = end + 1;
    }
    return sb_buffer(&sb);
}

static const f32 HUB_TOAST_BESIDE_CARD = 446;  // the notice card's right edge and a margin
static const f32 HUB_TOAST_BESIDE_PANEL = 384; // the build panel's width and margins
static const f32 HUB_TOAST_CARD_LEFT = 94;     // the notice card's column
static const f32 HUB_TOAST_CARD_WIDTH = 330;
static const f32 HUB_TOAST_GAP = 12;           // between the toast and the card below it or the page above it
static const f32 HUB_TOAST_BOTTOM = 22;        // its distance from the window's bottom
// Until the toast has been laid out once: a line of text.
static const f32 HUB_TOAST_HEIGHT_GUESS = 44;

// Over a notice card the toast keeps clear of the card's button row: the
// card's padding and its buttons' height under it, and a gap.
static const f32 HUB_TOAST_OVER_CARD_BOTTOM = 22 + 16 + 34 + 10;

static bool hub__toast_in_card_column(HubState *s) {
    if (!s->backend.toast[0] || hub_ui_notice_card_height(s) <= 0) return false;
    f32 panel = hub_ui_build_panel_showing(s) ? HUB_TOAST_BESIDE_PANEL : 0.0f;
    return s->window_width - HUB_TOAST_BESIDE_CARD - panel < HUB_TOAST_LEAST_WIDTH + 2 * HUB_TOAST_MARGIN;
}

static f32 hub__toast_height() {
    FlowElementBox box = flow_element_box(ui_id("Toast"));
    return box.found && box.height > 0 ? box.height : HUB_TOAST_HEIGHT_GUESS;
}

// The page comes first: standing on the card, the toast may leave the page
// less room than the card alone leaves it in the smallest window; it then
// stands over the card's text instead, for the seconds it shows.
static bool hub__toast_over_card(HubState *s) {
    if (!hub__toast_in_card_column(s)) return false;
    f32 card = hub_ui_notice_card_height(s);
    f32 least_page = HUB_PAGE_LEAST_HEIGHT - card - HUB_TOAST_GAP;
    return s->window_height - card - 2 * HUB_TOAST_GAP - hub__toast_height() < least_page;
}

f32 hub_ui_toast_room_above_card(HubState *s) {
    if (!hub__toast_in_card_column(s)) return 0;
    f32 toast = hub__toast_height();
    if (!hub__toast_over_card(s)) return toast + HUB_TOAST_GAP;
    // Only what stands out above the card's top.
    return fmaxf(HUB_TOAST_OVER_CARD_BOTTOM + toast - hub_ui_notice_card_height(s), 0);
}

f32 hub_ui_toast_room_over_page(HubState *s) {
    if (s->backend.phase != HUB_PHASE_MAIN || !s->backend.toast[0] || hub_ui_notice_card_height(s) > 0) return 0;
    FlowElementBox box = flow_element_box(ui_id("Toast"));
    return (box.found && box.height > 0 ? box.height : HUB_TOAST_HEIGHT_GUESS) + HUB_TOAST_BOTTOM + HUB_TOAST_GAP;
}

void hub_ui_toasts(HubState *s) {
    HubBackend *b = &s->backend;
    if (!b->toast[0]) {
        hub_tween_stop(s, HUB_TWEEN_TOAST);
        return;
    }
    f32 k = hub_tween_step(s, HUB_TWEEN_TOAST, HUB_TWEEN_SPEED_DIALOG);
    f32 card = hub_ui_notice_card_height(s);
    f32 side = card > 0 ? HUB_TOAST_BESIDE_CARD : 0.0f;
    f32 panel = hub_ui_build_panel_showing(s) ? HUB_TOAST_BESIDE_PANEL : 0.0f;
    f32 bottom = HUB_TOAST_BOTTOM;
    // A narrow window leaves no readable lane beside a notice card and the
    // build panel: the toast then stands on the card, in its column, where
    // it covers neither the card's buttons nor the page (which keeps room
    // for it); without a card it floats over the panel (it is gone in a few
    // seconds).
    const f32 least_lane = HUB_TOAST_LEAST_WIDTH + 2 * HUB_TOAST_MARGIN;
    if (hub__toast_in_card_column(s)) {
        side = HUB_TOAST_CARD_LEFT - HUB_TOAST_MARGIN;
        panel = s->window_width - side - (HUB_TOAST_CARD_WIDTH + 2 * HUB_TOAST_MARGIN);
        bottom = hub__toast_over_card(s) ? HUB_TOAST_OVER_CARD_BOTTOM : card + HUB_TOAST_GAP;
    } else if (s->window_width - side - panel < least_lane) {
        panel = 0;
    }
    f32 lane_width = fmaxf(s->window_width - side - panel, 0);
    f32 toast_width = fminf(HUB_TOAST_MAX_WIDTH, fmaxf(lane_width - 2 * HUB_TOAST_MARGIN, 0));

    UIElementDecl lane = {};
    lane.id = ui_id("ToastLane");
    lane.width = hub_ui_fixed(lane_width);
    lane.align_x = FLOW_ALIGN_X_CENTER;
    lane.floating.attach_to = FLOW_ATTACH_TO_ROOT;
    lane.floating.element_attach = 2; // left bottom
    lane.floating.parent_attach = 2;
    lane.floating.offset_x = side;
    lane.floating.offset_y = -bottom;
    lane.floating.pointer_capture = 1;
    lane.floating.z_index = hub_ui_any_modal_open(s) ? 35 : 50;
    hub_ui_open(&lane);

    b32 error = b->toast_error != 0;
    UIColor fill = error ? HUB_COLOR_TOAST_ERROR_FILL : HUB_COLOR_TOAST_FILL; // the toast's card
    UIElementDecl toast = {};
    toast.id = ui_id("Toast");
    toast.width = hub_ui_fit(toast_width);
    hub_ui_pad_xy(&toast, 18, 11);
    toast.child_gap = 9;
    toast.align_y = FLOW_ALIGN_Y_CENTER;
    toast.background = fill;
    hub_ui_radius(&toast, 10);
    hub_ui_hairline(&toast, error ? hub_ui_color(HUB_COLOR_FAILURE, 0.55f) : HUB_COLOR_SELECTION, fill);
    toast.shadow = UIShadow{HUB_COLOR_SHADOW, 0, 16, 40, -12, 0};
    hub_ui_rise(&toast, k);
    hub_ui_open(&toast);
    if (error) {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_WARNING, 14, HUB_COLOR_ERROR_TEXT, 0);
    } else {
        UIElementDecl dot = {};
        dot.width = hub_ui_fixed(6);
        dot.height = hub_ui_fixed(6);
        hub_ui_radius(&dot, 3);
        dot.background = HUB_COLOR_ORANGE;
        hub_ui_open(&dot);
        hub_ui_close();
    }
    HubTextStyle text = hub_ui_style(12.5f, 600, HUB_COLOR_TEXT_HEADING);
    text.line_height = 1.45f;
    text.wrap = FLOW_TEXT_WRAP_WORDS;
    // A pixel short of the room, for the rounding of the layout's sums.
    f32 text_room = fmaxf(toast_width - HUB_TOAST_AROUND_TEXT - 1, 1);
    hub_ui_text(s, hub__toast_lines(s, hub_ui_temp_string(b->toast), &text, text_room), &text);
    hub_ui_close();
    hub_ui_close();
}

// ---- the overlays ----

// An open project menu takes this Escape itself when the dialog declares it;
// only a second one closes the dialog (a report being sent stays open).
static void hub__escape_report(HubState *s) {
    if (!s->report_project_menu.open) hub_report_close(&s->backend);
}

// Closes one thing: the topmost dialog, else a project card's menu.
static void hub__escape(HubState *s) {
    HubBackend *b = &s->backend;
    if (b->install.dialog.open) b->install.dialog.open = 0;
    else if (b->picker.mode != HUB_PICKER_CLOSED) b->picker.mode = HUB_PICKER_CLOSED;
    else if (b->confirm.open) b->confirm.open = 0;
    else if (hub_ui_shown_modal(s) == HUB_MODAL_REPORT) hub__escape_report(s);
    else if (s->card_menu.kind) s->card_menu = {};
}

static void hub__update_build_steps(HubState *s) {
    const HubBackend *b = &s->backend;
    u32 count = b->project_count < HUB_BUILD_STEP_COUNT ? b->project_count : HUB_BUILD_STEP_COUNT;
    for (u32 i = 0; i < count; i++) {
        const HubProjectEntry *e = &b->projects[i];
        if (!e->run_active) continue;
        u32 step = e->last_record.kind == HUB_STAGE_FAILED
                       ? hub_ui_build_failed_step(&e->last_record, s->build_steps[i])
                       : hub_ui_build_stage_step(e->last_record.kind);
        s->build_steps[i] = (u8)step;
    }
}

void hub_ui_main_overlays(HubState *s) {
    HubBackend *b = &s->backend;
    for (u32 n = input_key_presses(&s->input, KEY_ESCAPE); n > 0; n--) hub__escape(s);
    hub__update_build_steps(s);
    hub_ui_build_panel(s);
    if (b->crash.showing) {
        f32 t = hub_tween_step(s, HUB_TWEEN_CRASH_CARD, HUB_TWEEN_SPEED_CARD);
        hub_tween_stop(s, HUB_TWEEN_UPDATE_CARD);
        hub_ui_crash_card(s, t);
    } else {
        hub_tween_stop(s, HUB_TWEEN_CRASH_CARD);
        hub_ui_update_card(s);
    }
    hub_ui_modal_stack(s);
    hub_ui_toasts(s);
}
