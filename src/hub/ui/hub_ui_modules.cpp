// The Modules dialog: the component packs of one engine version, for a fresh
// install or for an installed version. It toggles the ticked flags of the
// backend's module rows and hands the selection back to the backend.
#include "hub/ui/hub_ui_internal.h"
#include "lib/string_builder.h"


// What the dialog works out from the rows before it declares anything.
struct HubModulesSummary {
    // 1 if any row's tick differs from what is installed; the apply button depends on it.
    u32 changed;
    // Release bytes of the rows that are ticked but not installed, shown on the install button.
    u64 install_total;
    // The footer's line. It may point into frame memory, so it must not be kept past the frame.
    const char *text;
};

// The separator goes before a name and only when the list has one already, so there is no trailing
// comma.
static void hub__list_append(StringBuilder *sb, const char *name) {
    if (sb_length(sb)) sb_append_cstr(sb, ", ");
    sb_append_cstr(sb, name);
}

// Goes over the rows once and builds three name lists, then picks the text: the selection for a
// fresh install, the additions and removals for an installed version, or a note that nothing
// changed.
static HubModulesSummary hub__modules_summary(const HubModulesDialog *d) {
    // The builders are never freed here; their buffers come from the frame allocator, which is why
    // a pointer into one can be returned.
    Allocator fa = hub_ui_frame_alloc();
    StringBuilder selected, added, removed;
    sb_create(&selected, 64, &fa);
    sb_create(&added, 64, &fa);
    sb_create(&removed, 64, &fa);
    HubModulesSummary s{};
    u64 added_total = 0;
    for (u32 i = 0; i < d->row_count; i++) {
        const HubModuleRow *r = &d->rows[i];
        if (r->ticked) {
            hub__list_append(&selected, r->name);
            if (!r->installed) s.install_total += r->release_bytes;
        }
        // Both flags are reduced to true or false first, so two different nonzero values do not
        // count as a change.
        if ((r->ticked != 0) != (r->installed != 0)) {
            s.changed = 1;
            hub__list_append(r->ticked ? &added : &removed, r->name);
            if (r->ticked) added_total += r->release_bytes;
        }
    }
    if (d->no_receipts) {
        s.text = "";
    } else if (d->new_install) {
        s.text = sb_buffer(&selected);
    } else if (s.changed) {
        StringBuilder t;
        sb_create(&t, 64, &fa);
        if (sb_length(&added))
            sb_format(&t, "+ % \xC2\xB7 %", sb_buffer(&added), hub_ui_format_bytes(added_total));
        // The gap is added only when additions stand before it; a removal alone starts the line.
        if (sb_length(&removed)) sb_format(&t, sb_length(&t) ? "   \xE2\x88\x92 %" : "\xE2\x88\x92 %", sb_buffer(&removed));
        s.text = sb_buffer(&t);
    } else {
        s.text = "No changes";
    }
    return s;
}

// The row may be toggled only when none of these hold.
static bool hub__row_locked(const HubModuleRow *r, bool busy, bool addable) {
    if (r->required) return true;
    // While an install runs, installed rows are frozen; those not installed are caught by addable,
    // which is false then too.
    if (r->installed && busy) return true;
    if (r->installed && !r->in_release && !r->ticked) return true;
    // Adding needs a download, so it is tied to addable. Removing is not, and stays possible
    // offline.
    if (!r->installed && !addable) return true;
    return false;
}

// A fetch is under way as long as its pointer is set.
static bool hub__catalog_fetching(HubBackend *b) { return b->catalogs.binary_fetch != nullptr; }
static bool hub__catalog_offline(HubBackend *b) { return b->catalogs.binary_failed != 0; }

// Only draws: the click belongs to the whole row, so the box gets an empty id. A ticked, required
// module has a muted box of its own to show that it is fixed; any other pair of flags uses the
// normal checkbox.
void hub_ui_module_checkbox(HubState *s, u32 ticked, u32 required, UIColor base) {
    if (!(ticked && required)) {
        hub_ui_checkbox(s, FlowElementId{}, ticked, base, 0);
        return;
    }
    UIElementDecl d{};
    // The same 19 pixels as the empty box in hub_ui_modules_soon_row(), which lines the names up.
    d.width = hub_ui_fixed(19);
    d.height = hub_ui_fixed(19);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(HUB_COLOR_PENDING_DOT, base);
    hub_ui_radius(&d, 5);
    hub_ui_open(&d);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHECK, 12, HUB_COLOR_WHITE, 0);
    hub_ui_close();
}

static void hub__pill(HubState *s, const char *text, UIColor border, UIColor text_color) {
    UIElementDecl d{};
    hub_ui_pad_xy(&d, 6, 1);
    hub_ui_radius(&d, 4);
    hub_ui_border(&d, border);
    hub_ui_open(&d);
    hub_ui_styled_text(s, text, 8.5f, 700, text_color, 2, 0, 0.1f);
    hub_ui_close();
}

// A module's line: the check box's room, the name with what follows it, and
// the description under them. Rows open with these and close with the row.
static UIElementDecl hub__module_row_style(FlowElementId id, u16 padding_x) {
    // Shared by module and coming-soon rows; only the side padding differs, because their
    // containers are padded differently.
    UIElementDecl d{};
    d.id = id;
    d.width = hub_ui_grow();
    d.direction = FLOW_LEFT_TO_RIGHT;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_pad_xy(&d, padding_x, 10);
    d.child_gap = 12;
    return d;
}

// Opens the text column and the name's line; the caller adds its pills.
static void hub__module_name_open(HubState *s, const char *name, UIColor color) {
    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.direction = FLOW_TOP_TO_BOTTOM;
    col.child_gap = 3;
    hub_ui_open(&col);
    UIElementDecl line{};
    line.direction = FLOW_LEFT_TO_RIGHT;
    line.align_y = FLOW_ALIGN_Y_CENTER;
    line.child_gap = 8;
    hub_ui_open(&line);
    // Two elements are open on return, the column and the name's line. hub__module_name_close()
    // must follow, or the row's own close would hit the wrong element.
    hub_ui_styled_text(s, name, 12.5f, 600, color, 2);
}

// Closes the name's line, adds the description and closes the column.
static void hub__module_name_close(HubState *s, const char *module, UIColor color) {
    // Ends the name's line first, so that the description lands below it in the column.
    hub_ui_close();
    hub_ui_styled_text(s, hub_engines_module_description(module), 10.5f, 400, color);
    hub_ui_close();
}

// Declares row i and handles its click by flipping the ticked flag straight in the backend's
// dialog. i must be below row_count, as it is not checked here.
void hub_ui_module_row(HubState *s, u32 i, u32 busy) {
    HubBackend *b = &s->backend;
    HubModuleRow *r = &b->install.dialog.rows[i];
    // A module can be added only if the release has it, nothing is being installed, and the
    // catalog is neither being fetched nor failed.
    bool addable = r->in_release && !busy && !hub__catalog_fetching(b) && !hub__catalog_offline(b);
    bool locked = hub__row_locked(r, busy, addable);
    FlowElementId id = ui_idi("ModRow", i);
    // A locked row is never hovered, so it neither highlights nor takes the click.
    bool hovered = !locked && flow_pointer_over(id);
    f32 h = hub_ui_hover(s, id, !locked);
    const UIColor rest_base = HUB_COLOR_PANEL, hover_base = hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.04f);
    // Follows the row's background through the hover fade, so the check box and the pill are
    // blended against the colour really behind them.
    UIColor base = hub_ui_mix(rest_base, hover_base, h);

    UIElementDecl d = hub__module_row_style(id, 8);
    hub_ui_radius(&d, 9);
    if (h > 0) d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_CHIP_FILL, h), rest_base);
    // Dims only rows that are off and cannot be turned on. Required rows and locked rows that are
    // ticked stay at full strength.
    if (locked && !r->required && !r->ticked) {
        d.has_opacity = 1;
        d.opacity = 0.4f;
    }
    hub_ui_open(&d);
    // Flipped before the check box and the marks below are declared, so they show the new state at
    // once. The footer's summary was made earlier and follows when the dialog is next declared.
    if (hub_ui_clicked(s, hovered)) r->ticked = r->ticked ? 0 : 1;
    hub_ui_module_checkbox(s, r->ticked, r->required, base);

    hub__module_name_open(s, r->name, HUB_COLOR_TEXT_HEADING);
    if (r->required)
        hub__pill(s, "REQUIRED", hub_ui_color_over(HUB_COLOR_HAIRLINE, base),
                  hub_ui_mix(HUB_COLOR_TEXT_FINISHED, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.52f), h));
    bool fresh = b->install.dialog.new_install != 0;
    // The marks compare the tick with what is installed. In a fresh install everything is an
    // addition, so they are left out.
    if (!fresh && !r->installed && r->ticked)
        hub_ui_styled_text(s, "+ add", 10, 600, HUB_COLOR_ORANGE_TEXT, 2);
    else if (!fresh && r->installed && !r->ticked)
        hub_ui_styled_text(s, "\xE2\x88\x92 remove", 10, 600, HUB_COLOR_ERROR_TEXT, 2);
    // The module row's description, at rest and under the pointer.
    const UIColor rest = HUB_COLOR_MODULE_NOTE, hover = HUB_COLOR_MODULE_NOTE_HOVER;
    hub__module_name_close(s, r->name, hub_ui_mix(rest, hover, h));

    // An installed module shows what it takes up, any other what the release gives as its size.
    u64 size = r->installed ? r->installed_bytes : r->release_bytes;
    hub_ui_styled_text(s, size ? hub_ui_format_bytes(size) : "installed", 11, 400,
                       hub_ui_mix(hub_ui_mix(rest_base, HUB_COLOR_WHITE, HUB_TEXT_NOTE),
                                  hub_ui_mix(hover_base, HUB_COLOR_WHITE, HUB_TEXT_NOTE), h),
                       2);
    hub_ui_close();
}

// The wrapper sets the banner in by 20 pixels at the sides and 12 at the top; the banner itself
// fills what is left.
void hub_ui_modules_banner(HubState *s, const char *text, u32 warning) {
    UIElementDecl wrap{};
    wrap.width = hub_ui_grow();
    hub_ui_pad(&wrap, 20, 20, 12, 0);
    hub_ui_open(&wrap);
    const HubBannerSpec banner = {ui_id("ModulesBanner"),
                                  warning ? hub_ui_color(HUB_COLOR_ORANGE, 0.07f) : hub_ui_color(HUB_COLOR_WHITE, 0.03f),
                                  warning ? HUB_COLOR_SELECTION : HUB_COLOR_HAIRLINE,
                                  HUB_COLOR_PANEL,
                                  12,
                                  10,
                                  9,
                                  9};
    hub_ui_banner_open(&banner);
    UIColor color = warning ? HUB_COLOR_WARNING_TEXT : hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.612f);
    // A warning gets a still icon; the other form reports something in progress and gets a
    // spinner.
    if (warning) {
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_WARNING, 13, color, 0);
    } else {
        hub_ui_spinner(s, HUB_GLYPH_SPINNER, 13, color, HUB_SPIN_STATUS);
    }
    hub_ui_styled_text(s, text, 11.5f, 400, color);
    hub_ui_close();
    hub_ui_close();
}

// A row for a platform without a module: it has no click handling and no working check box.
// Platform 0 is Linux, any other value Android.
void hub_ui_modules_soon_row(HubState *s, u32 platform) {
    const char *key = platform == 0 ? "linux" : "android";
    // No side padding here: the box around these rows has 20, which equals the list's 12 plus a
    // module row's 8, so both kinds start at the same place.
    UIElementDecl d = hub__module_row_style(ui_idi("ModSoon", platform), 0);
    hub_ui_open(&d);
    UIElementDecl box{};
    box.width = hub_ui_fixed(19);
    box.height = hub_ui_fixed(19);
    hub_ui_open(&box);
    hub_ui_close();
    hub__module_name_open(s, platform == 0 ? "Linux" : "Android", HUB_COLOR_TEXT_FINISHED);
    hub__pill(s, "COMING SOON", hub_ui_color_over(hub_ui_color(HUB_COLOR_VIOLET, 0.35f), HUB_COLOR_PANEL),
              HUB_COLOR_VIOLET_TEXT);
    hub__module_name_close(s, key, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.32f));
    hub_ui_close();
}

// Announces Linux and Android until the version has a module by that name. Once the rows contain
// both, nothing is declared, not even the divider.
void hub_ui_modules_soon(HubState *s, const HubModulesDialog *d) {
    bool has_linux = false, has_android = false;
    for (u32 i = 0; i < d->row_count; i++) {
        if (cstr_equal(d->rows[i].name, "linux")) has_linux = true;
        if (cstr_equal(d->rows[i].name, "android")) has_android = true;
    }
    if (has_linux && has_android) return;
    UIElementDecl box{};
    box.id = ui_id("ModulesSoon");
    box.width = hub_ui_grow();
    box.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&box, 20, 0);
    hub_ui_open(&box);
    hub_ui_divider(hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_HAIRLINE_HUE, 0.6f)); // the coming-soon box's rule
    UIElementDecl inner{};
    inner.width = hub_ui_grow();
    inner.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&inner, 0, 0, 4, 8);
    hub_ui_open(&inner);
    if (!has_linux) hub_ui_modules_soon_row(s, 0);
    if (!has_android) hub_ui_modules_soon_row(s, 1);
    hub_ui_close();
    hub_ui_close();
}

// The title's wording depends on new_install; the version string is put after the "v" as it is.
static void hub__modules_header(HubState *s, const HubModulesDialog *d, const char *version) {
    UIElementDecl header{};
    header.width = hub_ui_grow();
    header.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&header, 20, 20, 18, 14);
    header.child_gap = 4;
    hub_ui_open(&header);
    HubTextStyle title{};
    title.size = 16;
    title.color = HUB_COLOR_TEXT_HEADING;
    title.display = 1;
    hub_ui_text(s,
                format_string(hub_ui_frame_alloc(), d->new_install ? "Install Tolvar Engine v%" : "Modules \xC2\xB7 v%",
                              version)
                    .value,
                &title);
    hub_ui_styled_text(s,
                       d->new_install ? "Required modules are selected. Extra modules install after the engine."
                                      : "Required modules can\xE2\x80\x99t be removed.",
                       11, 400, HUB_COLOR_TEXT_SUBTITLE);
    hub_ui_close();
}

static void hub__modules_no_receipts(HubState *s) {
    hub_ui_dialog_empty(s, "No modules", "This engine has no modules \xE2\x80\x94 reinstall it to manage modules.", 22);
}

// The rows are reached through the hub state, not through d, so d has to be the backend's own
// dialog; here it only supplies the count.
static void hub__modules_list(HubState *s, const HubModulesDialog *d, bool busy) {
    FlowElementId list_id = ui_id("ModulesList");
    // The same id is used for the lookup and the element. Without copying the stored position into
    // the child offset below, the rows would stay put while scrolling.
    FlowScrollInfo scroll = flow_scroll_container(list_id);
    UIElementDecl list{};
    list.id = list_id;
    list.width = hub_ui_grow();
    list.height = hub_ui_grow();
    list.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&list, 12, 8);
    list.clip.vertical = 1;
    list.clip.no_scroll_x = 1;
    // Nothing may be stored for the list yet, and the offset then stays at zero.
    if (scroll.found && scroll.scrollPosition) {
        list.clip.child_offset_x = scroll.scrollPosition->x;
        list.clip.child_offset_y = scroll.scrollPosition->y;
    }
    hub_ui_open(&list);
    for (u32 i = 0; i < d->row_count; i++) hub_ui_module_row(s, i, busy);
    hub_ui_close();
}

// Shows the summary's text and the buttons. The text box grows, which pushes the buttons to the
// right edge.
static void hub__modules_footer(HubState *s, HubModulesDialog *d, const HubModulesSummary *summary, bool busy) {
    HubBackend *b = &s->backend;
    // With no difference there is nothing to apply, and a running install blocks a second one.
    bool apply_enabled = summary->changed && !busy;
    UIElementDecl footer{};
    footer.width = hub_ui_grow();
    footer.direction = FLOW_LEFT_TO_RIGHT;
    footer.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_pad_xy(&footer, 20, 14);
    footer.child_gap = 10;
    hub_ui_open(&footer);
    UIElementDecl text_box{};
    text_box.width = hub_ui_grow();
    hub_ui_open(&text_box);
    hub_ui_styled_text(s, summary->text, 11, 400, HUB_COLOR_TEXT_FOOTNOTE, 3);
    hub_ui_close();
    const HubButtonSpec cancel = {
        .base = HUB_COLOR_PANEL, .height = 36, .padding_x = 15, .corner_radius = 9, .font_size = 12};
    // Only clears the flag; the rest of the dialog is still declared this time, so that opened
    // elements are closed in order.
    if (hub_ui_role_button(s, ui_id("ModulesCancel"), d->no_receipts ? "Close" : "Cancel", HUB_BUTTON_OUTLINE, &cancel))
        d->open = 0;
    // Without receipts there is no selection to apply, so the one button left just closes the
    // dialog.
    if (!d->no_receipts) {
        const char *label =
            d->new_install
                ? format_string(hub_ui_frame_alloc(), "Install \xC2\xB7 %", hub_ui_format_bytes(summary->install_total))
                      .value
                : "Apply";
        const HubButtonSpec apply = {.base = HUB_COLOR_PANEL,
                                     .height = 36,
                                     .padding_x = 18,
                                     .corner_radius = 9,
                                     .font_size = 12,
                                     .weight = 700,
                                     .disabled = apply_enabled ? 0u : 1u};
        // The enabled flag is tested again beside the button's result, so the backend call depends
        // on it directly. The selection is not passed along: it is in the ticked flags of the
        // backend's rows.
        if (hub_ui_role_button(s, ui_id("ModulesApply"), label, hub_ui_action_role(apply_enabled, 0), &apply) &&
            apply_enabled)
            hub_engines_modules_remove_confirm(b);
    }
    hub_ui_close();
}

// Declares the whole dialog from top to bottom and returns 1 if the pointer is over the panel,
// which lets the caller tell a click on the dialog from one beside it. t is the opening progress
// passed to hub_ui_dialog_style().
u32 hub_ui_modules_dialog(HubState *s, f32 t) {
    HubBackend *b = &s->backend;
    HubModulesDialog *d = &b->install.dialog;
    bool busy = hub_engines_install_busy(b);
    // Worked out once, before the rows handle their clicks, so the text, the total and the apply
    // button agree with each other.
    HubModulesSummary summary = hub__modules_summary(d);
    // One banner at most, the first that holds: a running install, then a fetch, then being
    // offline.
    const char *banner = busy                       ? "An install is already running"
                         : hub__catalog_fetching(b) ? "Checking for updates\xE2\x80\xA6"
                         : hub__catalog_offline(b)  ? "Offline \xE2\x80\x94 modules can be removed but not added"
                                                    : nullptr;
    // Has to follow the same order as the banner's text. A fetch hides an earlier failure, so it
    // gets the spinner and not the warning look.
    u32 banner_warning = busy || (!hub__catalog_fetching(b) && hub__catalog_offline(b));

    UIElementDecl panel;
    // The panel is declared without an initialiser because this call clears it first; the height
    // below is set after it for the same reason.
    hub_ui_dialog_style(&panel, ui_id("ModulesDialog"), 540, t, HUB_COLOR_HAIRLINE);
    // As tall as its content, but 60 pixels short of the window at most: 740 in a window of 800.
    // The growing, clipped list is the part made to scroll.
    panel.height = hub_ui_fit(s->window_height - 60.0f);
    hub_ui_open(&panel);
    // Refers to the innermost open element, so it is asked while that is the panel.
    u32 over = flow_open_element_hovered() ? 1 : 0;
    hub__modules_header(s, d, d->folder);
    hub_ui_divider(HUB_COLOR_DIALOG_DIVIDER);
    if (banner) hub_ui_modules_banner(s, banner, banner_warning);
    if (d->no_receipts) hub__modules_no_receipts(s);
    else hub__modules_list(s, d, busy);
    hub_ui_modules_soon(s, d);
    hub_ui_divider(HUB_COLOR_DIALOG_DIVIDER);
    hub__modules_footer(s, d, &summary, busy);
    hub_ui_close(); // the panel
    return over;
}
