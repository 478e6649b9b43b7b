// The report-a-problem dialog: a description, the project it is about,
// what the report carries, and sending it; after sending, the report's id
// and whether it went out or waits for the network. The backend builds and
// sends the report; the dialog shows its state.
#include "hub/ui/hub_ui_internal.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_text_field.h"
#include "lib/string_builder.h"

// Draws the dialog anew on each call from the backend's report state and the text kept in the
// hub's report_text field. hub_ui_report_dialog is the way in: it reads the state once, draws
// either the form or the sent view, and then a footer with the buttons that fit. The form stacks
// the description, the project picker and the list of contents, and the picker's choice decides
// whether that list names a project. Presses go to the backend's hub_report_ calls, and the dialog
// follows the state they leave behind. The flag for sending is passed down so that the picker and
// the footer hold still meanwhile.
static void hub__border(UIElementDecl *d, UIColor color) {
    hub_ui_hairline(d, color, HUB_COLOR_PANEL);
}

// surface is the colour the bullet sits on; the dot and the text are both mixed from it towards
// white. The text has a growing box of its own, so a long line wraps beside the dot and not
// beneath it.
void hub_ui_bullet_text(HubState *s, const char *text, UIColor surface) {
    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.child_gap = 8;
    hub_ui_open(&row);
    UIElementDecl dot{};
    dot.width = hub_ui_fixed(4);
    dot.height = hub_ui_fixed(4);
    hub_ui_radius(&dot, 2);
    // Lowers the dot to the middle of the first text line. At size 11.5 and line height 1.5 a line
    // is 17.25 tall, and (17.25 - 4) / 2 is about 7. Change it along with the text size.
    dot.margin[2] = 7;
    dot.background = hub_ui_mix(surface, HUB_COLOR_WHITE, 0.3f);
    hub_ui_open(&dot);
    hub_ui_close();
    UIElementDecl box{};
    box.width = hub_ui_grow();
    hub_ui_open(&box);
    hub_ui_styled_text(s, text, 11.5f, 400, hub_ui_mix(surface, HUB_COLOR_WHITE, 0.62f), 0, 0, 0, 1.5f);
    hub_ui_close();
    hub_ui_close();
}

// This list is what the user is told before sending, so it has to match what the backend puts in
// the report. The crash and project lines come and go with the report's state; the others are
// fixed.
void hub_ui_report_included(HubState *s) {
    HubBackend *b = &s->backend;
    const UIColor surface = hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.025f);
    UIElementDecl d{};
    d.id = ui_id("ReportIncluded");
    d.width = hub_ui_grow();
    hub_ui_pad_xy(&d, 14, 12);
    d.child_gap = 8;
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.background = surface;
    hub_ui_radius(&d, 10);
    hub__border(&d, HUB_COLOR_HAIRLINE);
    hub_ui_open(&d);
    hub_ui_styled_text(s, "WHAT\xE2\x80\x99S INCLUDED", 9.5f, 700, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.415f), 0, 0, 0.16f);
    hub_ui_bullet_text(s, "Tolvar Studio, engine and tolvar versions", surface);
    hub_ui_bullet_text(s, "System information (OS, CPU, GPU, memory, display)", surface);
    if (b->report.crash_attached) hub_ui_bullet_text(s, "The most recent crash report", surface);
    i32 p = b->report.project_index;
    // An index of -1 means no project. One past the end is treated the same way, so the name is
    // never read from outside the list.
    if (p >= 0 && (u32)p < b->project_count)
        hub_ui_bullet_text(s,
                           format_string(hub_ui_frame_alloc(),
                                         "The project\xE2\x80\x99s settings and logs from its recent sessions (%)",
                                         (const char *)b->projects[p].name)
                               .value,
                           surface);
    UIElementDecl note{};
    note.margin[2] = 2;
    hub_ui_open(&note);
    hub_ui_styled_text(s, "Your home folder is replaced with ~ in file paths.", 10.5f, 400,
                       hub_ui_mix(surface, HUB_COLOR_WHITE, HUB_TEXT_FAINT));
    hub_ui_close();
    hub_ui_close();
}

// Tall enough for the form with both optional bullets at the default size.
static const f32 HUB_REPORT_FORM_HEIGHT = 560;

// The well both inputs of the form sit in.
static void hub__well(UIElementDecl *d) {
    d->background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_PANEL);
    hub_ui_radius(d, 9);
    hub__border(d, HUB_COLOR_HAIRLINE);
}

// The text lives in s->report_text, not in this function. The dialog reads it from there to decide
// whether Send is enabled and what to send.
void hub_ui_report_text(HubState *s, u32 sending) {
    HubTextInputSpec in{};
    in.key = (i32)ui_id("ReportTextField").id;
    in.id = ui_id("ReportText");
    in.field = &s->report_text;
    in.placeholder = "What were you doing, and what went wrong?";
    in.height = 104;
    in.corner_radius = 9;
    in.padding_x = 12;
    in.padding_y = 10;
    in.font_size = 12.5f;
    in.base = HUB_COLOR_PANEL;
    in.multi_line = 1;
    // Typing straight after opening goes into the description, not nowhere.
    in.autofocus = s->modal_shown_now;
    in.no_ibeam = sending;
    // The call needs a place for its result, but nothing here acts on it, as the dialog takes the
    // text from the field itself.
    UITextFieldResult result;
    hub_ui_text_input(&result, s, &in);
}

// Shared by "None", which passes -1, and the project options, which pass their index. The menu
// closes after either choice.
static void hub__choose_project(HubBackend *b, PopupState *menu, i32 project) {
    hub_report_set_project(b, project);
    menu->open = 0;
}

// The whole row is the button that opens the menu, and the menu is declared as its child so that
// it can be placed against it. The choice is kept in the backend's report; only the menu's open
// state is held in the hub state.
void hub_ui_report_project(HubState *s, u32 sending) {
    HubBackend *b = &s->backend;
    PopupState *menu = &s->report_project_menu;
    i32 p = b->report.project_index;
    UIElementDecl d{};
    d.id = ui_id("ReportProject");
    d.width = hub_ui_grow();
    d.height = hub_ui_fixed(40);
    hub_ui_pad_xy(&d, 10, 0);
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub__well(&d);
    hub_ui_open(&d);
    if (!sending) {
        hub_ui_popup_toggle(s, menu);
    }
    UIElementDecl label{};
    label.width = hub_ui_grow();
    hub_ui_open(&label);
    // Guards the lookup in projects on the next line. A selection that is no longer in range shows
    // "None" instead.
    bool valid = p >= 0 && (u32)p < b->project_count;
    hub_ui_styled_text(s, valid ? b->projects[p].name : "None", 12.5f, 400, HUB_COLOR_TEXT, 3);
    hub_ui_close();
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHEVRON_DOWN, 10, HUB_COLOR_TEXT, 0);

    // Tests sending as well, because the menu can still be marked open when a send begins. It is
    // then hidden without changing its open flag.
    if (menu->open && !sending) {
        FlowElementId menu_id = ui_id("ReportProjectMenu");
        // Looked up before the menu is opened because the scroll offset is part of its
        // declaration. Until a scroll container with this id is found, the offset stays at its
        // default.
        FlowScrollInfo scroll = flow_scroll_container(menu_id);
        UIElementDecl m{};
        m.id = menu_id;
        m.width = hub_ui_grow();
        hub_ui_pad_xy(&m, 5, 5);
        m.direction = FLOW_TOP_TO_BOTTOM;
        m.background = HUB_COLOR_PANEL;
        hub_ui_radius(&m, 11);
        // Floating keeps the menu out of the row's layout, so opening it does not push the rest of
        // the form down. The offset of 6 leaves a gap between row and menu.
        m.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        m.floating.element_attach = 0;
        m.floating.parent_attach = 2;
        m.floating.offset_y = 6;
        m.floating.z_index = 42;
        m.floating.placement = 1;
        m.clip.vertical = 1;
        m.clip.no_scroll_x = 1;
        if (scroll.found && scroll.scrollPosition) m.clip.child_offset_y = scroll.scrollPosition->y;
        hub__border(&m, HUB_COLOR_HAIRLINE);
        m.shadows[0] = {HUB_COLOR_SHADOW, 0, 18, 40, -12, 0};
        hub_ui_open(&m);
        ui_popup_hover_inside(menu);
        HubMenuOptionSpec none{};
        none.id = ui_id("ReportProjectNone");
        none.label = "None";
        none.checked = p < 0;
        none.padding_y = 7;
        if (hub_ui_menu_option(s, &none)) hub__choose_project(b, menu, -1);
        for (u32 i = 0; i < b->project_count; i++) {
            HubMenuOptionSpec o{};
            // The id is built from the index and not from the name, so two projects with the same
            // name still get separate options.
            o.id = flow_element_id_indexed(flow_string("ReportProjectOpt"), i, 0x9e3779b9u);
            o.label = b->projects[i].name;
            o.checked = (i32)i == p;
            o.padding_y = 7;
            if (hub_ui_menu_option(s, &o)) hub__choose_project(b, menu, (i32)i);
        }
        hub_ui_close();
    }
    hub_ui_close();
}

// The footer's Done, Cancel and Send.
static HubButtonSpec hub__footer_desc(u16 padding, i16 weight, u32 disabled, u32 busy) {
    // Height, radius and font size are fixed here so that the footer's buttons line up in both
    // views. busy and disabled are separate: during a send the Send button has both, while Cancel
    // is only disabled.
    return HubButtonSpec{.base = HUB_COLOR_PANEL,
                         .height = 38,
                         .padding_x = padding,
                         .gap = 8,
                         .corner_radius = 9,
                         .font_size = 12,
                         .weight = weight,
                         .busy = busy,
                         .disabled = disabled};
}

// Called for a report that was sent and for one that was saved for later. The icon and the message
// differ between the two; the id card is the same, as either kind of report has an id to quote.
void hub_ui_report_sent(HubState *s) {
    HubBackend *b = &s->backend;
    bool offline = b->report.state == HUB_REPORT_SAVED;
    UIElementDecl c{};
    c.width = hub_ui_grow();
    hub_ui_pad(&c, 20, 20, 22, 8);
    c.child_gap = 14;
    c.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&c);

    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.child_gap = 12;
    hub_ui_open(&row);
    UIElementDecl tile{};
    tile.width = hub_ui_fixed(32);
    tile.height = hub_ui_fixed(32);
    tile.align_x = FLOW_ALIGN_X_CENTER;
    tile.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&tile, 9);
    tile.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_ORANGE, 0.14f), HUB_COLOR_PANEL);
    hub_ui_open(&tile);
    hub_ui_icon(s, FlowElementId{}, offline ? HUB_GLYPH_SAVED_OFFLINE : HUB_GLYPH_SENT, 15, HUB_COLOR_ORANGE_TEXT, 0);
    hub_ui_close();
    UIElementDecl msg{};
    msg.width = hub_ui_grow();
    // The top padding of 6 lines the first line of text up with the middle of the icon tile. A
    // line is 13 * 1.5 = 19.5 tall, and (32 - 19.5) / 2 is about 6. A message that wraps grows
    // downwards from there.
    hub_ui_pad(&msg, 0, 0, 6, 0);
    hub_ui_open(&msg);
    hub_ui_styled_text(
        s,
        offline ? "You\xE2\x80\x99re offline \xE2\x80\x94 your report was saved and will be sent automatically."
                : "Thanks \xE2\x80\x94 your report was sent.",
        13, 600, HUB_COLOR_TEXT_HEADING, 0, 0, 0, 1.5f);
    hub_ui_close();
    hub_ui_close();

    // Used as the card's fill, as the base for its caption colour and as the base of the Copy
    // button, so the three stay matched if the shade changes.
    const UIColor card_base = hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_BLACK, 0.3f); // the sent card
    UIElementDecl card{};
    card.id = ui_id("ReportIdCard");
    card.width = hub_ui_grow();
    hub_ui_pad_xy(&card, 14, 12);
    card.child_gap = 12;
    card.direction = FLOW_LEFT_TO_RIGHT;
    card.align_y = FLOW_ALIGN_Y_CENTER;
    card.background = card_base;
    hub_ui_radius(&card, 10);
    hub__border(&card, HUB_COLOR_HAIRLINE);
    hub_ui_open(&card);
    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.child_gap = 4;
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&col);
    hub_ui_styled_text(s, "REPORT ID", 9.5f, 700, hub_ui_mix(card_base, HUB_COLOR_WHITE, HUB_TEXT_DIM), 0, 0, 0.16f);
    hub_ui_styled_text(s, b->report.display_id, 15, 700, HUB_COLOR_TEXT_HEADING, 0, 0, 0.06f);
    hub_ui_close();
    const HubButtonSpec copy = {.base = card_base, .padding_x = 13};
    // The label follows the backend's id_copied flag, so "Copied" appears once that flag is set
    // and not merely because of the press.
    if (hub_ui_role_button(s, ui_id("ReportCopy"), b->report.id_copied ? "Copied" : "Copy", HUB_BUTTON_SECONDARY, &copy))
        hub_report_copy_id(b);
    hub_ui_close();
    hub_ui_close();
}

static void hub__report_form(HubState *s, u32 sending) {
    UIElementDecl form{};
    form.id = ui_id("ReportForm");
    // Takes the height the header and footer leave in the panel. Content taller than that scrolls
    // inside the form, which keeps the footer's buttons in view.
    form.width = form.height = hub_ui_grow();
    hub_ui_pad_xy(&form, 20, 16);
    form.child_gap = 16;
    form.direction = FLOW_TOP_TO_BOTTOM;
    form.clip.vertical = 1;
    form.clip.no_scroll_x = 1;
    // Fades the form as a whole during a send. This is only the look; the picker is held still by
    // the sending flag passed to it below.
    if (sending) {
        form.has_opacity = 1;
        form.opacity = 0.55f;
    }
    FlowScrollInfo scroll = flow_scroll_container(form.id);
    // The scroll position has to be handed back in the declaration each time, or the form would be
    // drawn from its top again.
    if (scroll.found && scroll.scrollPosition) form.clip.child_offset_y = scroll.scrollPosition->y;
    hub_ui_open(&form);
    const char *labels[2] = {"What happened", "Project"};
    for (u32 i = 0; i < 2; i++) {
        UIElementDecl section{};
        section.width = hub_ui_grow();
        section.direction = FLOW_TOP_TO_BOTTOM;
        section.child_gap = 7;
        hub_ui_open(&section);
        hub_ui_styled_text(s, labels[i], 11, 400, HUB_COLOR_TEXT_FOOTNOTE);
        if (i == 0) hub_ui_report_text(s, sending);
        else hub_ui_report_project(s, sending);
        hub_ui_close();
    }
    hub_ui_report_included(s);
    hub_ui_close();
}

// t is passed on to the dialog's style. The return value is 1 while the pointer is over the panel
// and 0 otherwise, for the caller to use.
u32 hub_ui_report_dialog(HubState *s, f32 t) {
    HubBackend *b = &s->backend;
    i32 state = b->report.state;
    u32 sending = state == HUB_REPORT_SENDING;
    // Any state besides sending, sent and saved shows the editable form with its text still in the
    // field.
    bool sent = state == HUB_REPORT_SENT || state == HUB_REPORT_SAVED;
    // Read once, before the form is drawn. The same text is checked for can_send and later passed
    // to hub_report_send, so what is sent is what was checked.
    FlowString d = ui_text_field_get_text(&s->report_text);
    bool can_send = !sending && hub_report_text_ok(d.chars, (u32)d.length);

    UIElementDecl panel;
    // Fills in the panel declaration, which is not initialised above, so it has to come before the
    // height is set.
    hub_ui_dialog_style(&panel, ui_id("Report"), 500, t, HUB_COLOR_HAIRLINE);
    // While editing the panel keeps one height, so a chosen project or an
    // attached crash adds to the scrolling form instead of re-centring the
    // dialog and moving "Send report" away from the pointer.
    f32 most = s->window_height - 60.0f;
    // In a window 900 high most is 840, so the form's panel is 560; at 500 it is 440 and the form
    // scrolls more. The sent view fits its content instead, up to the same limit.
    panel.height = sent ? hub_ui_fit(most) : hub_ui_fixed(most < HUB_REPORT_FORM_HEIGHT ? most : HUB_REPORT_FORM_HEIGHT);
    hub_ui_open(&panel);
    // Asks about the element that is open at this moment, so it must come straight after the panel
    // is opened and before any child is.
    u32 over = flow_open_element_hovered() ? 1 : 0;

    UIElementDecl header{};
    header.width = hub_ui_grow();
    hub_ui_pad(&header, 20, 20, 18, 14);
    header.border.color = hub_ui_color_over(HUB_COLOR_HAIRLINE, HUB_COLOR_PANEL);
    header.border.bottom = 1;
    hub_ui_open(&header);
    HubTextStyle title{};
    title.size = 16;
    title.color = HUB_COLOR_TEXT_HEADING;
    title.display = 1;
    hub_ui_text(s, "Report a problem", &title);
    hub_ui_close();

    if (sent) hub_ui_report_sent(s);
    else hub__report_form(s, sending);

    UIElementDecl footer{};
    footer.width = hub_ui_grow();
    hub_ui_pad_xy(&footer, 20, 14);
    footer.child_gap = 10;
    footer.direction = FLOW_LEFT_TO_RIGHT;
    footer.align_x = FLOW_ALIGN_X_RIGHT;
    footer.align_y = FLOW_ALIGN_Y_CENTER;
    // The line separates the footer from a form that can scroll beneath it. The sent view does not
    // scroll, and goes without.
    if (!sent) {
        footer.border.color = header.border.color;
        footer.border.top = 1;
    }
    hub_ui_open(&footer);
    if (sent) {
        HubButtonSpec done = hub__footer_desc(22, 700, 0, 0);
        if (hub_ui_role_button(s, ui_id("ReportDone"), "Done", HUB_BUTTON_PRIMARY, &done)) hub_report_close(b);
    } else {
        // Disabled during a send, so the dialog cannot be closed with this button before the
        // outcome is known.
        HubButtonSpec cancel = hub__footer_desc(16, 600, sending, 0);
        if (hub_ui_role_button(s, ui_id("ReportCancel"), "Cancel", HUB_BUTTON_OUTLINE, &cancel)) hub_report_close(b);
        // Its inactive look keeps a border of its fill.
        HubButtonRole role = sending || can_send ? hub_ui_action_role(can_send, sending) : HUB_BUTTON_INACTIVE_FRAMED;
        // can_send is already false while sending, so the button is disabled and busy together and
        // a second press cannot start another send. Text that fails hub_report_text_ok disables it
        // without the busy look.
        HubButtonSpec send = hub__footer_desc(18, 700, can_send ? 0 : 1, sending);
        if (hub_ui_role_button(s, ui_id("ReportSend"), sending ? "Sending\xE2\x80\xA6" : "Send report", role, &send)) {
            HubReportDisplay facts;
            facts.width = (u16)s->window_width;
            facts.height = (u16)s->window_height;
            // The scale is stored in hundredths. Adding 0.5 rounds to the nearest, as the cast
            // alone would cut off: 1.667 gives 167.2 and is stored as 167, not 166.
            facts.dpr_x100 = (u16)(s->render_scale * 100.0f + 0.5f);
            // The text is passed with its length, taken from the field. state and sending were
            // read at the top, so the rest of this call still draws the form, and a new state
            // shows on the next one.
            hub_report_send(b, d.chars, (u32)d.length, facts);
        }
    }
    hub_ui_close();
    hub_ui_close();
    return over;
}
