// The publish settings form: a copy of the project's publish settings kept in
// HubState, checked as the user types, saved into "jxproject.jxt" through the
// backend's project-file editor, with a save bar that sticks to the bottom of
// the pane while the end of the form is out of view.
#include "hub/ui/hub_ui_internal.h"
#include "lib/thread_context.h"
#include <math.h>


// ---- load, gather, compare ----

static void hub__field_set(UITextField *field, const char *text) {
    // The length comes from strlen, so the text has to be non-null and zero-terminated.
    ui_text_field_set_text(field, text, (u32)strlen(text));
}

// Overwrites the whole form with the settings last read from the project, dropping unsaved edits.
// Discard in the save bar relies on exactly that.
void hub_ui_publish_form_load(HubState *s) {
    HubPublishForm *f = &s->publish_form;
    const HubSigningInfo *sign = &s->backend.publish.signing;
    const HubPublishSettings *saved = &sign->saved;
    hub__field_set(&f->product_name, saved->product_name);
    hub__field_set(&f->version, saved->version);
    hub__field_set(&f->bundle_id, saved->bundle_id);
    hub__field_set(&f->notary_profile, saved->macos_notary_profile);
    // Icon, identity and team are plain strings, because they are picked through controls rather
    // than typed. The four values above live in text fields.
    cstr_copy(f->icon, saved->icon, sizeof f->icon);
    cstr_copy(f->signing_identity, saved->macos_signing_identity, sizeof f->signing_identity);
    cstr_copy(f->team, saved->ios_team_id, sizeof f->team);
    // An open menu belongs to the choices before the load, so both are closed.
    f->identity_menu.open = 0;
    f->team_menu.open = 0;
    // Records which reading of the settings the form was filled from. hub_ui_publish_form_dirty
    // compares the two numbers and does not judge a form that was filled from another reading.
    f->loaded_generation = (i32)sign->settings_generation;
}

static void hub__field_copy(char *out, u32 capacity, const UITextField *field) {
    FlowString text = ui_text_field_get_text(field);
    // A negative length is turned into 0 before the cast. As an unsigned number, -1 would become
    // 4294967295 and ask for a copy far beyond the text.
    cstr_copy_n(out, capacity, text.chars, text.length > 0 ? (u32)text.length : 0);
}

// Takes the form as it stands, including values of fields the current target does not show.
// hub__form_effective replaces those before anything is compared or saved.
void hub_ui_publish_form_gather(HubState *s, HubPublishSettings *out) {
    HubPublishForm *f = &s->publish_form;
    // Cleared first, so the bytes behind the short strings and any member not copied below have a
    // defined value.
    memset(out, 0, sizeof *out);
    hub__field_copy(out->product_name, sizeof out->product_name, &f->product_name);
    hub__field_copy(out->version, sizeof out->version, &f->version);
    hub__field_copy(out->bundle_id, sizeof out->bundle_id, &f->bundle_id);
    hub__field_copy(out->macos_notary_profile, sizeof out->macos_notary_profile, &f->notary_profile);
    cstr_copy(out->icon, f->icon, sizeof out->icon);
    cstr_copy(out->macos_signing_identity, f->signing_identity, sizeof out->macos_signing_identity);
    cstr_copy(out->ios_team_id, f->team, sizeof out->ios_team_id);
}

// Compares text by text rather than by raw memory, so leftover bytes behind a string's end do not
// count. A setting added to HubPublishSettings has to be added here and in load and gather, or its
// edits would never mark the form dirty.
u32 hub_ui_publish_settings_equal(const HubPublishSettings *a, const HubPublishSettings *b) {
    return cstr_equal(a->product_name, b->product_name) && cstr_equal(a->version, b->version) &&
                   cstr_equal(a->bundle_id, b->bundle_id) && cstr_equal(a->icon, b->icon) &&
                   cstr_equal(a->macos_signing_identity, b->macos_signing_identity) &&
                   cstr_equal(a->macos_notary_profile, b->macos_notary_profile) &&
                   cstr_equal(a->ios_team_id, b->ios_team_id)
               ? 1
               : 0;
}

// The form as it would be saved for this target: a field the form does not
// show for the target keeps its saved value, so it is written back as it was
// and never blocks a save or marks the form dirty.
static void hub__form_effective(HubState *s, HubPublishTarget target, HubPublishSettings *out) {
    // Gather comes first, because the steps below overwrite parts of its result.
    hub_ui_publish_form_gather(s, out);
    const HubPublishSettings *saved = &s->backend.publish.signing.saved;
    bool macish = target == HUB_PUBLISH_MACOS || target == HUB_PUBLISH_IOS;
    // The Bundle ID field is drawn for macOS and iOS. If one is typed there and the target then
    // changes to another platform, the saved ID is used here while the typed one stays in the
    // form.
    if (!macish) cstr_copy(out->bundle_id, saved->bundle_id, sizeof out->bundle_id);
    // The signing identity and notarization profile appear in the Mac group alone, so even iOS
    // gets their saved values.
    if (target != HUB_PUBLISH_MACOS) {
        cstr_copy(out->macos_notary_profile, saved->macos_notary_profile, sizeof out->macos_notary_profile);
        cstr_copy(out->macos_signing_identity, saved->macos_signing_identity, sizeof out->macos_signing_identity);
    }
    // The team follows the same rule for iOS: a team picked there does not count as a change while
    // another target is selected.
    if (target != HUB_PUBLISH_IOS) cstr_copy(out->ios_team_id, saved->ios_team_id, sizeof out->ios_team_id);
}

// Whether the form holds what is saved, or what a save under way writes.
static bool hub__form_saved(HubState *s, const HubPublishSettings *effective) {
    const HubSigningInfo *sign = &s->backend.publish.signing;
    // Asked first, so a form equal to the saved settings counts as saved whether or not a save is
    // running.
    if (hub_ui_publish_settings_equal(effective, &sign->saved)) return true;
    // While a save runs, the saved copy may still hold the old text, and the form would look
    // unsaved. The copy being written is trusted just for that time; if the save ends without
    // updating the saved settings, the form counts as changed again.
    return hub_publish_settings_saving(&s->backend) && hub_ui_publish_settings_equal(effective, &sign->saving);
}

// Answers 1 when leaving the page would lose edits. The checks before the comparison answer 0
// wherever the form cannot be judged: on another screen, without a valid project, with a form from
// another reading, or while the settings are being read.
u32 hub_ui_publish_form_dirty(HubState *s) {
    HubBackend *b = &s->backend;
    i32 p = b->publish.project_index;
    // The negative test stands before the cast, because a project index below 0 would otherwise
    // pass for a very large one.
    if (b->screen != HUB_SCREEN_PUBLISH || p < 0 || (u32)p >= b->project_count) return 0;
    if (s->publish_form.loaded_generation != (i32)b->publish.signing.settings_generation) return 0;
    if (hub_publish_settings_reading(b)) return 0;
    HubPublishSettings *g = (HubPublishSettings *)hub_scratch_alloc(sizeof(HubPublishSettings));
    // Uses the target chosen for this project, since that decides which fields count as edited and
    // which keep their saved value.
    hub__form_effective(s, hub_publish_project_target(b, (u32)p), g);
    return hub__form_saved(s, g) ? 0 : 1;
}

// ---- groups ----

static void hub__group_open(HubState *s, FlowElementId id, UIColor border, const char *title) {
    // Opens a titled card and leaves it open, so what follows becomes its content. The caller
    // closes it with one hub_ui_close after its last row.
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_grow();
    hub_ui_pad_xy(&d, 18, 16);
    d.child_gap = 14;
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.55f), HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&d, 12);
    hub_ui_hairline(&d, border, HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&d);
    HubTextStyle st = hub_ui_style(10.5f, 700, hub_ui_mix(HUB_COLOR_FORM_GROUP_BASE, HUB_COLOR_WHITE, HUB_TEXT_BODY));
    st.letter_spacing = 0.12f;
    hub_ui_text(s, title, &st);
}

// Opens a row for two half-width cells and leaves it open for the caller to close.
static void hub__row_open() {
    UIElementDecl d = {};
    d.width = hub_ui_grow();
    d.child_gap = 16;
    hub_ui_open(&d);
}

// Opens a column that takes half of its row, and leaves it open. Label, control and help line
// stack in it from top to bottom.
static void hub__cell_open() {
    UIElementDecl d = {};
    d.width = hub_ui_percent(0.5f);
    d.child_gap = 7;
    d.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&d);
}

// Fills the second half of a row that has one field, so the grid keeps two columns.
static void hub__empty_cell() {
    hub__cell_open();
    hub_ui_close();
}

// One text field cell: its label, the text row and the line under it.
static void hub__text_cell(HubState *s, const char *label, i32 key, const char *id_name, UITextField *field,
                           const char *placeholder, const char *error, u32 read_only) {
    hub__cell_open();
    // No help tip is set, so the click answer of the label can be ignored here.
    HubFormFieldSpec spec = {};
    spec.label = label;
    spec.error = error;
    hub_ui_form_label(s, &spec, HUB_COLOR_FORM_GROUP_BASE);
    // The error serves twice: as a flag that marks the row's border, and as the text that
    // hub_ui_form_help prints below. The key tells the text inputs apart; this form uses 40 to 43,
    // once each, so a new field needs a free number.
    hub_ui_form_text_row(s, key, id_name, field, placeholder, error ? 1 : 0, read_only, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_form_help(s, &spec, nullptr, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_close();
}

static void hub__game_group(HubState *s, u32 project, bool macish, u32 read_only, const char *name_error,
                            const char *version_error, const char *bundle_error) {
    HubPublishForm *f = &s->publish_form;
    // The index is used without a check, so the caller must pass a project that exists.
    const HubProjectEntry *e = &s->backend.projects[project];
    hub__group_open(s, ui_id("PubGroupGame"), HUB_COLOR_HAIRLINE, "GAME");
    hub__row_open();
    // The placeholder is the project's file name, or its display name when that is empty. It is
    // just drawn: an untouched field is still gathered as an empty string.
    const char *placeholder = e->file_name[0] ? e->file_name : e->name;
    hub__text_cell(s, "Product name", 40, "PubName", &f->product_name, placeholder, name_error, read_only);
    hub__text_cell(s, "Version", 41, "PubVersion", &f->version, "1.0.0", version_error, read_only);
    hub_ui_close();
    // The second row holds Bundle ID and Icon for the Apple targets. Elsewhere the icon moves to
    // the left half and an empty cell takes the right one.
    hub__row_open();
    if (macish)
        hub__text_cell(s, "Bundle ID", 42, "PubBundle", &f->bundle_id, "com.yourcompany.yourgame", bundle_error,
                       read_only);
    hub__cell_open();
    HubFormFieldSpec spec = {};
    spec.label = "Icon";
    hub_ui_form_label(s, &spec, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_icon_chooser(s, hub_projects_config_dir(e), read_only, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_close();
    if (!macish) hub__empty_cell();
    // The first close ends the row, the second the group. The order of opens and closes has to
    // match, or later elements would land inside this card.
    hub_ui_close();
    hub_ui_close();
}

static void hub__mac_group(HubState *s, u32 read_only, const char *notary_error) {
    HubPublishForm *f = &s->publish_form;
    const HubSigningInfo *sign = &s->backend.publish.signing;
    Allocator frame = hub_ui_frame_alloc();
    hub__group_open(s, ui_id("PubGroupMac"), HUB_COLOR_HAIRLINE, "MAC SIGNING");
    hub__row_open();

    // Identities found, the form's own when the query no longer reports it,
    // then "None".
    const char **labels = (const char **)alloc_bytes(frame, sizeof(char *) * (HUB_SIGNING_MAX + 2), 16, 1);
    u32 n = 0;
    bool listed = false;
    // Limited by the maximum as well as by the count, so the array above cannot overflow.
    for (u32 i = 0; i < sign->identity_count && i < HUB_SIGNING_MAX; i++) {
        labels[n++] = sign->identities[i];
        if (cstr_equal(sign->identities[i], f->signing_identity)) listed = true;
    }
    // A saved identity can be absent on this machine, for example when the project came from
    // another Mac. Listing it keeps it visible and selected.
    if (f->signing_identity[0] && !listed) labels[n++] = f->signing_identity;
    // The position of "None" is remembered because its label is not its value: it stands for an
    // empty identity. With two identities found and one unlisted, they take 0, 1 and 2, none is 3
    // and n ends at 4.
    u32 none = n;
    labels[n++] = "None \xE2\x80\x94 not signed for distribution";
    i32 selected = -1;
    for (u32 i = 0; i < n; i++)
        if (cstr_equal(i == none ? "" : labels[i], f->signing_identity)) selected = (i32)i;
    hub__cell_open();
    HubFormFieldSpec id_spec = {};
    id_spec.label = "Signing identity";
    // Shown once the query has finished, so the message does not appear while the certificates are
    // still being looked up.
    if (sign->query_done && sign->identity_count == 0) id_spec.hint = "No Developer ID certificate found on this Mac.";
    hub_ui_form_label(s, &id_spec, HUB_COLOR_FORM_GROUP_BASE);
    const char *current = selected >= 0 ? labels[selected] : "";
    i32 chosen = hub_ui_dropdown(s, ui_id("PubIdentity"), &f->identity_menu, current, labels, n, selected, read_only,
                                 HUB_COLOR_FORM_GROUP_BASE);
    // A negative answer means no click and leaves the identity alone. For "None" the empty string
    // is stored, not the label on screen.
    if (chosen >= 0)
        cstr_copy(f->signing_identity, (u32)chosen == none ? "" : labels[chosen], sizeof f->signing_identity);
    hub_ui_form_help(s, &id_spec, nullptr, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_close();

    hub__cell_open();
    // Read after the dropdown, so choosing "None" dims the notarization field in the same frame.
    // Apple notarizes signed apps, so without an identity the profile has no use. Its text is kept
    // and comes back when an identity is chosen.
    bool unsigned_ = !f->signing_identity[0];
    UIElementDecl dim = {};
    dim.width = hub_ui_grow();
    dim.child_gap = 7;
    dim.direction = FLOW_TOP_TO_BOTTOM;
    if (unsigned_) {
        dim.has_opacity = 1;
        dim.opacity = 0.45f;
    }
    hub_ui_open(&dim);
    HubFormFieldSpec spec = {};
    spec.label = "Notarization profile";
    spec.error = notary_error;
    spec.has_help_tip = 1;
    spec.help_tip_id = ui_id("PubNotaryHelp");
    spec.help_open = f->notary_help_open;
    // The label has already been drawn with the old state when its click arrives. The new state is
    // copied into the spec further down, so the help text opens in the same frame.
    if (hub_ui_form_label(s, &spec, HUB_COLOR_FORM_GROUP_BASE)) f->notary_help_open = !f->notary_help_open;
    hub_ui_form_text_row(s, 43, "PubNotary", &f->notary_profile, "notary-profile", notary_error ? 1 : 0,
                         read_only || unsigned_, HUB_COLOR_FORM_GROUP_BASE);
    // Ends the dimmed part before the help is drawn, so an error or an opened help text stays at
    // full strength even for an unsigned build.
    hub_ui_close();
    spec.help_open = f->notary_help_open;
    hub_ui_form_help(s, &spec, "Create one with xcrun notarytool store-credentials in Terminal.", HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_close();

    hub_ui_close();
    hub_ui_close();
}

static void hub__ios_group(HubState *s, u32 read_only) {
    HubPublishForm *f = &s->publish_form;
    const HubSigningInfo *sign = &s->backend.publish.signing;
    Allocator frame = hub_ui_frame_alloc();
    // A countdown in seconds, lowered by the frame time and held at 0.
    f32 left = f->ios_signing_highlight - s->dt;
    f->ios_signing_highlight = left > 0 ? left : 0;
    // The border stays fully lit until 0.4 seconds are left and then fades: 1 second gives 2.5,
    // capped to 1, while 0.2 seconds gives 0.5 before easing.
    f32 h = left > 0 ? hub_ui_ease(left * 2.5f < 1 ? left * 2.5f : 1) : 0;
    UIColor border = hub_ui_highlight_hairline(h, 0.2f);
    hub__group_open(s, ui_id("PubGroupIos"), border, "IOS SIGNING");
    hub__row_open();

    const char **labels = (const char **)alloc_bytes(frame, sizeof(char *) * (HUB_SIGNING_MAX + 2), 16, 1);
    // Two arrays run in step: labels are shown, values are stored. Both must be written at the
    // same index before n moves on. Their size covers "Automatic", the maximum of teams and the
    // form's own team.
    const char **values = (const char **)alloc_bytes(frame, sizeof(char *) * (HUB_SIGNING_MAX + 2), 16, 1);
    u32 n = 0;
    // "Automatic" is first and its value is the empty string, which is also how a project without
    // a team is saved.
    labels[n] = "Automatic";
    values[n++] = "";
    bool listed = false;
    for (u32 i = 0; i < sign->team_count && i < HUB_SIGNING_MAX; i++) {
        // A team named "Studio" with the ID "AB12" is shown as "Studio (AB12)", but the ID alone
        // is stored and compared.
        labels[n] = format_string(frame, "% (%)", sign->teams[i].name, sign->teams[i].id).value;
        values[n++] = sign->teams[i].id;
        if (cstr_equal(sign->teams[i].id, f->team)) listed = true;
    }
    // A saved team that was not found here is listed by its bare ID, since no name is known for
    // it.
    if (f->team[0] && !listed) {
        labels[n] = f->team;
        values[n++] = f->team;
    }
    // Starts at "Automatic", so the label lookup below has a valid index even if no value matches.
    i32 selected = 0;
    for (u32 i = 0; i < n; i++)
        if (cstr_equal(values[i], f->team)) selected = (i32)i;
    hub__cell_open();
    HubFormFieldSpec spec = {};
    spec.label = "Team";
    hub_ui_form_label(s, &spec, HUB_COLOR_FORM_GROUP_BASE);
    i32 chosen = hub_ui_dropdown(s, ui_id("PubTeam"), &f->team_menu, labels[selected], labels, n, selected,
                                 read_only, HUB_COLOR_FORM_GROUP_BASE);
    // The dropdown returns a position in the labels, and the same position in values holds the ID
    // to store.
    if (chosen >= 0) cstr_copy(f->team, values[chosen], sizeof f->team);
    hub_ui_form_help(s, &spec, nullptr, HUB_COLOR_FORM_GROUP_BASE);
    hub_ui_close();
    hub__empty_cell();

    hub_ui_close();
    hub_ui_close();
}

// ---- the save bar ----

static f32 hub__pane_scroll_y() {
    FlowScrollInfo pane = flow_scroll_container(ui_id("Pane"));
    // Reads as 0 until the pane is known to the layout, so the save bar can be placed without a
    // special case.
    return pane.found && pane.scrollPosition ? pane.scrollPosition->y : 0;
}

// The least pane height the save bar keeps to the bottom of.
static const f32 HUB_SAVE_BAR_STICKY_PANE = 420;

// Built from two elements: a spacer that holds 72 units at the end of the form, and the visible
// bar floating over it. Scrolling away from the end shifts the bar up by an offset, while the
// spacer keeps the page's length unchanged.
static void hub__save_bar(HubState *s, const HubPublishSettings *g, bool has_errors, bool saved, u32 read_only) {
    HubPublishForm *f = &s->publish_form;
    FlowElementBox pane = flow_element_box(ui_id("Pane"));
    FlowElementBox spacer_box = flow_element_box(ui_id("PubSaveSpacer"));
    f32 scroll = hub__pane_scroll_y();
    f32 offset = 0;
    // In a short pane (a notice card keeps the window's bottom) a bar kept at
    // its bottom would leave the page a strip to show: the bar then waits at
    // the end of the form.
    if (pane.found && spacer_box.found && pane.height >= HUB_SAVE_BAR_STICKY_PANE) {
        // The spacer's box predates this frame's scrolling, so the scroll change is added to it.
        // With a pane from 100 and 600 high, the bar belongs at 628. A spacer at 900 and a scroll
        // change of -30 give 870, and the offset is 628 - 870 = -242.
        offset = pane.y + pane.height - 72 - ((scroll - f->previous_pane_scroll) + spacer_box.y);
        // A positive offset means the end of the form is in view. The bar then rests on its spacer
        // instead of dropping below it.
        if (offset > 0) offset = 0;
    }
    // Stored even when the bar does not stick, so the next difference covers one step of scrolling
    // and not a longer stretch.
    f->previous_pane_scroll = scroll;

    UIElementDecl spacer = {};
    spacer.id = ui_id("PubSaveSpacer");
    spacer.width = hub_ui_grow();
    spacer.height = hub_ui_fixed(72);
    hub_ui_open(&spacer);

    // Opened while the spacer is still open, which makes the spacer the parent it attaches to.
    UIElementDecl bar = {};
    bar.id = ui_id("PubSaveBar");
    bar.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    // The bar reaches 34 units past the spacer on both sides, hence the 68 added to its width, and
    // its side padding of 34 brings the content back in line. A spacer 600 wide gives a bar of 668
    // with 600 for content.
    bar.floating.offset_x = -34;
    bar.floating.offset_y = offset;
    bar.floating.z_index = 3;
    bar.floating.clip_to = 1;
    bar.width = hub_ui_fixed(spacer_box.found ? spacer_box.width + 68 : 68);
    bar.height = hub_ui_fixed(72);
    hub_ui_pad(&bar, 34, 34, 14, 20);
    bar.child_gap = 10;
    bar.align_y = FLOW_ALIGN_Y_CENTER;
    bar.background = HUB_COLOR_WHITE;
    // The bar starts transparent and reaches the solid window colour at 34% of its height, about
    // 24 of 72 units, so the form scrolling behind it fades out instead of ending at a hard edge.
    hub_ui_linear_gradient(&bar.gradient, 180, hub_ui_color(HUB_COLOR_WINDOW_BASE, 0), 0, HUB_COLOR_WINDOW_BASE, 0.34f, 72);
    hub_ui_open(&bar);

    UIElementDecl state_box = {};
    state_box.width = hub_ui_grow();
    hub_ui_open(&state_box);
    bool saving = hub_publish_settings_saving(&s->backend);
    // The order of the cases matters. Text edited during a save no longer matches what is written,
    // so it reads as unsaved and not as "Saving". Errors come before "All changes saved", because
    // the settings in the file may themselves be invalid.
    const char *text = "Unsaved changes";
    UIColor color = HUB_COLOR_WARNING_TEXT;
    if (saving && saved) {
        text = "Saving\xE2\x80\xA6";
        color = hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_HINT);
    } else if (has_errors) {
        text = "Fix the errors above to save.";
        color = HUB_COLOR_ERROR_TEXT;
    } else if (saved) {
        text = "All changes saved";
        color = hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_HINT);
    }
    HubTextStyle st = hub_ui_style(11.5f, 400, color);
    hub_ui_text(s, text, &st);
    hub_ui_close();

    // Without a difference there is nothing to discard, and a read-only form must not change under
    // a running publish or read.
    bool discard_off = read_only || saved;
    UIElementDecl discard_box = {};
    if (discard_off) {
        discard_box.has_opacity = 1;
        discard_box.opacity = 0.4f;
    }
    hub_ui_open(&discard_box);
    const HubButtonSpec discard = {
        .height = 38, .padding_x = 16, .corner_radius = 9, .font_size = 12, .disabled = discard_off};
    // Reloading the form is the whole discard. The fields above were already drawn in this frame
    // and show the saved values from the next one.
    if (hub_ui_role_button(s, ui_id("PubDiscard"), "Discard", HUB_BUTTON_OUTLINE_CLOSE, &discard))
        hub_ui_publish_form_load(s);
    hub_ui_close();

    // A second save is held back until the first has finished, even if the form was edited in
    // between. Those edits stay in the form and can be saved afterwards.
    bool can_save = !saved && !has_errors && !read_only && !saving;
    const HubButtonSpec save = {
        .height = 38, .padding_x = 20, .gap = 8, .corner_radius = 9, .font_size = 12, .weight = 700, .busy = saving,
        .disabled = !can_save};
    // The save is attempted just on a click, and a zero answer puts the error in the status line.
    // It writes the settings worked out for the target, so hidden fields go back to the file as
    // they were.
    if (hub_ui_role_button(s, ui_id("PubSave"), "Save", hub_ui_action_role(can_save, 0), &save) &&
        !hub_publish_settings_save(&s->backend, g))
        hub_status_error(&s->backend, "Couldn\xE2\x80\x99t save the settings to jxproject.jxt");

    hub_ui_close();
    hub_ui_close();
}

// ---- the form ----

void hub_ui_publish_settings(HubState *s, u32 project, HubPublishTarget target, u32 publishing) {
    HubPublishSettings *g = (HubPublishSettings *)hub_scratch_alloc(sizeof(HubPublishSettings));
    hub_ui_publish_form_gather(s, g);
    bool macish = target == HUB_PUBLISH_MACOS || target == HUB_PUBLISH_IOS;
    // The checks run before the fields are drawn, since a field needs its error to draw its border
    // and message. A null answer means the text is accepted.
    const char *name_error = hub_publish_product_name_error(g->product_name);
    const char *version_error = hub_publish_version_error(g->version);
    const char *bundle_error = hub_publish_bundle_id_error(g->bundle_id);
    const char *notary_error = hub_publish_text_error(g->macos_notary_profile);
    // An error counts just for a target that shows its field. A malformed Bundle ID does not block
    // saving for other platforms, where the user could neither see nor correct it.
    bool has_errors = name_error || version_error || (macish && bundle_error) ||
                      (target == HUB_PUBLISH_MACOS && notary_error);

    hub_ui_divider(hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_HAIRLINE_HUE, 0.7f)); // the rule above the settings heading
    HubTextStyle heading = hub_ui_style(20, 500, HUB_COLOR_TEXT_HEADING);
    heading.display = 1;
    hub_ui_text(s, "Settings", &heading);

    // Read-only while the project file is read, as while a publish runs.
    bool reading = hub_publish_settings_reading(&s->backend);
    u32 read_only = publishing || reading;
    if (read_only) {
        UIElementDecl note = {};
        note.id = ui_id("PubReadOnly");
        note.width = hub_ui_grow();
        hub_ui_pad_xy(&note, 13, 10);
        note.child_gap = 9;
        note.align_y = FLOW_ALIGN_Y_CENTER;
        note.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_ORANGE, 0.07f), HUB_COLOR_WINDOW_BASE);
        hub_ui_radius(&note, 9);
        hub_ui_hairline(&note, HUB_COLOR_SELECTION, HUB_COLOR_WINDOW_BASE);
        hub_ui_open(&note);
        hub_ui_spinner(s, HUB_GLYPH_SPINNER, 13, HUB_COLOR_WARNING_TEXT, HUB_SPIN_STATUS);
        HubTextStyle st = hub_ui_style(11.5f, 400, HUB_COLOR_WARNING_TEXT);
        // If both reasons apply, the running publish is the one named.
        hub_ui_text(s,
                    publishing ? "Publishing \xE2\x80\x94 settings are read-only until it finishes."
                               : "Reading the settings from jxproject.jxt\xE2\x80\xA6",
                    &st);
        hub_ui_close();
    }

    UIElementDecl form = {};
    form.id = ui_id("PubForm");
    form.width = hub_ui_grow();
    form.child_gap = 16;
    form.direction = FLOW_TOP_TO_BOTTOM;
    // Dimming is just the visible sign. The groups also receive read_only, because opacity does
    // not stop a control from taking input.
    if (read_only) {
        form.has_opacity = 1;
        form.opacity = 0.5f;
    }
    hub_ui_open(&form);
    hub__game_group(s, project, macish, read_only, name_error, version_error, bundle_error);
    // The signing groups exclude each other, and a target that is neither macOS nor iOS gets the
    // game group alone.
    if (target == HUB_PUBLISH_MACOS) hub__mac_group(s, read_only, notary_error);
    if (target == HUB_PUBLISH_IOS) hub__ios_group(s, read_only);
    hub_ui_close();

    // Choices made in this frame's dropdowns and the icon chooser count.
    HubPublishSettings *effective = (HubPublishSettings *)hub_scratch_alloc(sizeof(HubPublishSettings));
    // Worked out anew rather than reusing the settings gathered at the top, which were read before
    // the controls ran and serve the error checks.
    hub__form_effective(s, target, effective);
    hub__save_bar(s, effective, has_errors, hub__form_saved(s, effective), read_only);
}
