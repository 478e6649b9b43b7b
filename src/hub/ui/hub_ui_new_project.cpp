// The New Project page: the template gallery, then the project's name, its
// location and its engine version, and the bottom row with the form's error
// and the Cancel and Create buttons. The backend validates and creates; the
// page keeps the chosen engine valid and routes the backend's refusals to the
// field they are about.
#include "hub/ui/hub_ui_internal.h"
#include "lib/utf.h"

struct HubFormErrors {
    const char *name;
    const char *engine;
    const char *general;
};

static bool hub__starts_with(const char *text, const char *prefix) {
    return str_starts_with(str(text), str(prefix)) != 0;
}

static HubFormErrors hub__form_errors(HubBackend *b) {
    HubFormErrors errors{};
    if (b->form.name[0]) errors.name = hub_projects_name_error(b->form.name);
    if (b->engines.list.count == 0) errors.engine = "no engine found";
    const char *error = b->form.error;
    if (error && error[0]) {
        if (hub__starts_with(error, "Name ") || hub__starts_with(error, "target folder")) errors.name = error;
        else if (hub__starts_with(error, "engine ") || hub__starts_with(error, "no engine")) errors.engine = error;
        else errors.general = error;
    }
    return errors;
}

// The name just used is not left in the field: it would hold the next
// project's name, and the update card waits for an empty one.
void hub_ui_new_project_form_reset(HubState *s) {
    HubNewProjectForm *form = &s->backend.form;
    if (!form->created) return;
    form->created = 0;
    ui_text_field_set_text(&s->new_project_name, "", 0);
    form->name[0] = 0;
    form->error = nullptr;
    form->explain = 0;
}

// Copies the name field into the form (cut on a whole character); a changed
// name clears the last refusal.
static void hub__form_name_sync(HubState *s) {
    HubNewProjectForm *form = &s->backend.form;
    hub_ui_new_project_form_reset(s);
    FlowString text = ui_text_field_get_text(&s->new_project_name);
    const char *chars = text.chars ? text.chars : "";
    u32 len = utf8_whole_prefix(chars, text.length > 0 ? (u32)text.length : 0, sizeof form->name - 1);
    if (!cstr_equal_n(chars, len, form->name, (u32)strlen(form->name))) form->error = nullptr;
    cstr_copy_n(form->name, sizeof form->name, chars, len);
}

static UIElementDecl hub__field_well(FlowElementId id, u16 padding, bool error) {
    UIElementDecl d{};
    d.id = id;
    d.width = hub_ui_grow();
    d.height = hub_ui_fixed(40);
    hub_ui_pad(&d, padding, padding, 0, 0);
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&d, error ? HUB_COLOR_INPUT_ERROR_BORDER : HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&d, 9);
    return d;
}

static void hub__field_label(HubState *s, const char *text) {
    HubTextStyle st = hub_ui_style(11, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM));
    hub_ui_text(s, text, &st);
}

static HubTextStyle hub__hint_style() {
    return hub_ui_style(11, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, 0.32f), FLOW_TEXT_TRUNCATE_END);
}

const char *hub_ui_engine_option_label(HubBackend *b, const char *folder) {
    if (b->default_version[0] && cstr_equal(folder, b->default_version)) return hub_ui_format("v% · default", folder);
    return hub_ui_format("v%", folder);
}

void hub_ui_engine_picker(HubState *s, const char *error, f32 w) {
    HubBackend *b = &s->backend;
    bool have_engine = b->engines.list.count > 0;
    hub_ui_open_plain(hub_ui_fixed(w), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 7);
    hub__field_label(s, "Engine version");

    UIElementDecl box = hub__field_well(ui_id("NpEngine"), 10, error != nullptr);
    hub_ui_open(&box);
    if (have_engine && !b->create.running) {
        hub_ui_popup_toggle(s, &s->engine_menu);
    }
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle choice = hub_ui_style(12.5f, 400, have_engine ? HUB_COLOR_TEXT : HUB_COLOR_TEXT_UNAVAILABLE,
                                       FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, have_engine ? hub_ui_engine_option_label(b, b->form.engine) : "—", &choice);
    hub_ui_close();
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHEVRON_DOWN, 10,
                have_engine ? HUB_COLOR_TEXT : HUB_COLOR_TEXT_UNAVAILABLE, 0);

    if (s->engine_menu.open && have_engine) {
        const UIColor surface = HUB_COLOR_PANEL;
        UIElementDecl menu{};
        menu.id = ui_id("NpEngineMenu");
        menu.width = hub_ui_fixed(w);
        // Many engines scroll inside a menu that keeps to the window.
        menu.height = hub_ui_fit(fmaxf(s->window_height * 0.5f, 120));
        hub_ui_pad(&menu, 5, 5, 5, 5);
        menu.direction = FLOW_TOP_TO_BOTTOM;
        menu.background = surface;
        hub_ui_radius(&menu, 11);
        hub_ui_hairline(&menu, HUB_COLOR_HAIRLINE, surface);
        menu.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        menu.floating.element_attach = 0;
        menu.floating.parent_attach = 2;
        menu.floating.offset_y = 6;
        menu.floating.placement = 1;
        menu.floating.z_index = 20;
        menu.shadow = UIShadow{HUB_COLOR_SHADOW, 0, 18, 40, -12, 0};
        hub_ui_open_vertical_scroll(&menu);
        ui_popup_hover_inside(&s->engine_menu);
        Allocator scratch = allocator_arena(tctx_scratch());
        for (u32 k = 0; k < b->engines.list.count; k++) {
            const char *folder = hub_engines_folder_name(b, k, scratch);
            HubMenuOptionSpec opt{};
            opt.id = ui_idi("NpEngineOpt", k);
            opt.label = hub_ui_engine_option_label(b, folder);
            opt.checked = cstr_equal(folder, b->form.engine);
            opt.padding_y = 7;
            if (hub_ui_menu_option(s, &opt)) {
                cstr_copy(b->form.engine, folder, sizeof b->form.engine);
                b->form.error = nullptr;
                s->engine_menu.open = 0;
            }
        }
        hub_ui_close();
    }
    hub_ui_close();

    if (error) {
        hub_ui_error_line_small(s, error, 11);
    } else if (hub_templates_panel_state(b) != 1) {
        u32 n = hub_templates_available_count(b);
        HubTextStyle hint = hub__hint_style();
        hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 2);
        hub_ui_text(s, hub_ui_format("% template% in this engine", n, n == 1 ? "" : "s"), &hint);
        // The gallery also shows the templates still to come: the count
        // names them, so that it adds up to the cards beside it.
        u32 soon = b->templates.card_count > n ? b->templates.card_count - n : 0;
        if (soon) hub_ui_text(s, hub_ui_format("% more coming soon", soon), &hint);
        hub_ui_close();
    }
    hub_ui_close();
}

// The folder as wide as `room` allows: whole, or "…" and as much of its end
// as fits.
static const char *hub__folder_end(HubState *s, const char *folder, f32 room, const HubTextStyle *style) {
    u32 length = (u32)strlen(folder);
    if (hub_ui_text_width(s, folder, length, style) <= room) return folder;
    const char *ellipsis = "\xE2\x80\xA6";
    auto fits_from = [&](u32 start) {
        return hub_ui_text_width(s, hub_ui_format("%%", ellipsis, folder + start), 3 + length - start, style) <= room;
    };
    u32 low = 0, high = length; // the first start that fits lies in (low, high]
    while (high - low > 1) {
        u32 mid = (low + high) / 2;
        if (fits_from(mid)) high = mid;
        else low = mid;
    }
    while (high < length && ((u8)folder[high] & 0xC0) == 0x80) high++; // a whole character
    return hub_ui_format("%%", ellipsis, folder + high);
}

// "Creates <folder>/<name>": the folder gives way first, down to "…/", so
// the name the user typed stays whole; only a name wider than all the rest
// of the line is cut, at its end.
static void hub__creates_hint(HubState *s, const char *folder, const char *name, f32 width) {
    HubTextStyle hint = hub__hint_style();
    const char *lead = "Creates ";
    f32 lead_width = hub_ui_text_width(s, lead, (u32)strlen(lead), &hint);
    f32 folder_least = hub_ui_text_width(s, "…/", 4, &hint) + 2;
    f32 name_width = hub_ui_text_width(s, name, (u32)strlen(name), &hint) + 1;
    name_width = fmaxf(fminf(name_width, width - lead_width - folder_least), 1);
    f32 folder_room = width - lead_width - name_width;
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    hint.wrap = FLOW_TEXT_WRAP_NONE;
    hub_ui_text(s, lead, &hint);
    // Cut here, to the width it takes, so the name follows the folder's
    // last "/" with no room between them.
    hub_ui_text(s, hub__folder_end(s, hub_ui_format("%/", folder), folder_room, &hint), &hint);
    hub_ui_open_plain(hub_ui_fixed(name_width), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    hint.wrap = FLOW_TEXT_TRUNCATE_END;
    hub_ui_text(s, name, &hint);
    hub_ui_close();
    hub_ui_close();
}

static void hub__location_column(HubState *s, f32 width) {
    HubBackend *b = &s->backend;
    // Squeezed by a narrow window, the column cuts its path and Browse off
    // rather than drawing them over the Engine box beside it.
    UIElementDecl column{};
    column.width = hub_ui_fixed(width);
    column.height = hub_ui_fit(0);
    column.direction = FLOW_TOP_TO_BOTTOM;
    column.child_gap = 7;
    column.clip.horizontal = 1;
    column.clip.no_scroll_x = 1;
    hub_ui_open(&column);
    hub__field_label(s, "Location");
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 9);
    const char *shown = hub_ui_display_path(s->project_location);
    UIElementDecl path = hub__field_well(ui_id("NpLocation"), 12, false);
    hub_ui_open(&path);
    // A path too long for the box keeps its end: the folder the project goes
    // into is what the user checks, not the start every path shares.
    HubTextStyle st = hub_ui_style(12.5f, 400, HUB_COLOR_TEXT_PATH, FLOW_TEXT_TRUNCATE_START);
    hub_ui_text(s, shown, &st);
    hub_ui_close();

    const HubButtonSpec browse = {.height = 40,
                                  .padding_x = 14,
                                  .corner_radius = 9,
                                  .font_size = 12,
                                  .disabled = s->pending_pick != HUB_PICK_NONE || s->browse_look || b->create.running};
    const char *browse_label = hub_ui_browse_choosing(s, HUB_PICK_PROJECT_LOCATION) ? "Choosing…" : "Browse";
    if (hub_ui_role_button(s, ui_id("NpBrowse"), browse_label, HUB_BUTTON_SECONDARY, &browse))
        hub_ui_browse_begin(s, HUB_PICK_PROJECT_LOCATION, s->project_location);
    hub_ui_close();

    // The folder that will be made on a line of its own, cut at its start
    // when it must be, so that the project's own folder always shows.
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 2);
    hub__creates_hint(s, shown, b->form.name[0] ? b->form.name : "<name>", width);
    HubTextStyle hint = hub__hint_style();
    hint.wrap = FLOW_TEXT_WRAP_WORDS;
    hub_ui_text(s, "Missing folders are created", &hint);
    hub_ui_close();
    hub_ui_close();
}

static bool hub__can_submit(HubBackend *b, const HubFormErrors *errors) {
    return hub_projects_can_create(b) && errors->name == nullptr;
}

// Why the form cannot be created, for a user who asked to create it; null
// when it can, or when its field already says why (the name, the engine).
static const char *hub__create_blocked_reason(HubBackend *b, const HubFormErrors *errors) {
    if (errors->name || errors->engine || b->create.running) return nullptr;
    if (hub_text_trimmed_len(b->form.name) == 0) return "Enter a project name first";
    const HubTemplateCard *card = b->form.template_hidden ? nullptr : hub_templates_selected(b);
    if (!card) return "Choose a template first";
    const char *title = card->title && card->title[0] ? card->title : card->name;
    switch (card->state) {
    case HUB_CARD_DOWNLOADED:
    case HUB_CARD_SHIPPED: return nullptr;
    case HUB_CARD_DOWNLOADING: return hub_ui_format("Wait for the % template to finish downloading", title);
    default: return hub_ui_format("Download the % template first", title);
    }
}

// Create, or say why it cannot.
static void hub__ask_create(HubState *s, const HubFormErrors *errors) {
    HubBackend *b = &s->backend;
    if (hub__can_submit(b, errors)) hub_projects_create_submit(b, s->project_location);
    else b->form.explain = 1;
}

static void hub__create_button(HubState *s, const HubFormErrors *errors) {
    HubBackend *b = &s->backend;
    bool creating = b->create.running != 0;
    bool can_submit = hub__can_submit(b, errors);
    const HubTemplateCard *chosen = hub_templates_selected(b);

    const char *label = creating ? "Creating…"
                        : chosen && chosen->state == HUB_CARD_DOWNLOADING ? "Downloading template…"
                                                                          : "Create Project";
    const HubButtonSpec create = {.height = 40,
                                  .padding_x = 20,
                                  .gap = 8,
                                  .corner_radius = 9,
                                  .font_size = 12,
                                  .weight = 700,
                                  .icon_size = 12,
                                  .busy = creating,
                                  .disabled = !can_submit};
    FlowElementId id = ui_id("NpCreate");
    if (hub_ui_role_button(s, id, label, hub_ui_action_role(can_submit, creating), &create))
        hub_projects_create_submit(b, s->project_location);
    // A click on the inactive button asks as Enter does.
    else if (!can_submit && !creating && flow_pointer_over(id) && hub_ui_released(s))
        b->form.explain = 1;
}

static void hub__bottom_row(HubState *s, const HubFormErrors *errors) {
    UIElementDecl area{};
    area.width = hub_ui_grow();
    hub_ui_pad(&area, 3, 3, 0, 0);
    area.margin[2] = 22;
    area.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&area);
    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    hub_ui_open(&row);
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubBackend *b = &s->backend;
    if (hub__can_submit(b, errors)) b->form.explain = 0;
    const char *why = b->form.explain ? hub__create_blocked_reason(b, errors) : nullptr;
    if (errors->general) hub_ui_error_line_small(s, errors->general, 11.5f);
    else if (why) hub_ui_error_line_small(s, why, 11.5f);
    hub_ui_close();

    const HubButtonSpec cancel = {.height = 40, .padding_x = 18, .corner_radius = 9, .font_size = 12};
    if (hub_ui_role_button(s, ui_id("NpCancel"), "Cancel", HUB_BUTTON_OUTLINE, &cancel))
        hub_ui_navigate(s, HUB_SCREEN_PROJECTS);

    hub__create_button(s, errors);
    hub_ui_close();
    hub_ui_close();
}

// The form as tall as a gallery that shows all its cards makes it (0: no
// limit, before both were laid out): the room a tall window has beyond that
// stays under the buttons, not between the cards and DETAILS.
static f32 hub__form_tallest() {
    FlowElementBox form = flow_element_box(ui_id("NpForm"));
    FlowElementBox gallery = flow_element_box(ui_id("NpTplScroll"));
    f32 cards = hub_ui_templates_content_height();
    if (!form.found || !gallery.found || !(cards > 0)) return 0;
    return cards + fmaxf(form.height - gallery.height, 0);
}

void hub_ui_new_project_page(HubState *s) {
    HubBackend *b = &s->backend;
    hub_projects_form_engine_sync(b);
    if (!s->project_location[0] && !hub_projects_default_location(s->project_location, sizeof s->project_location))
        s->project_location[0] = 0;
    hub__form_name_sync(s);
    HubFormErrors errors = hub__form_errors(b);

    f32 a = s->window_width - 72 < 820 ? s->window_width - 72 : 820;
    f32 d = 430 - (a - 92) > 0 ? 430 - (a - 92) : 0;
    f32 name_w = 220 - d * 22 / 43 > 150 ? 220 - d * 22 / 43 : 150;
    f32 engine_w = 210 - d * 21 / 43 > 150 ? 210 - d * 21 / 43 : 150;
    f32 location_w = a - 92 - name_w - engine_w > 0 ? a - 92 - name_w - engine_w : 0;
    f32 gallery_w = a - 68 > 0 ? a - 68 : 0;

    UIElementDecl page{};
    page.id = ui_id("NewProject");
    page.width = hub_ui_fixed(a - 62 > 0 ? a - 62 : 0);
    page.height = hub_ui_grow();
    page.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&page);

    UIElementDecl head{};
    head.width = hub_ui_grow();
    hub_ui_pad(&head, 3, 3, 0, 0);
    hub_ui_open(&head);
    HubTextStyle title = hub_ui_style(34, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1, -0.02f, 1.0f);
    hub_ui_text(s, "New Project", &title);
    hub_ui_close();

    UIElementDecl form{};
    form.id = ui_id("NpForm");
    form.width = hub_ui_grow();
    form.height = hub_ui_grow(hub__form_tallest());
    form.direction = FLOW_TOP_TO_BOTTOM;
    form.margin[2] = 16;
    if (b->create.running) {
        form.has_opacity = 1;
        form.opacity = 0.5f;
    }
    hub_ui_open(&form);
    hub_ui_templates(s, gallery_w);

    UIElementDecl section{};
    section.width = hub_ui_grow();
    hub_ui_pad(&section, 3, 3, 0, 0);
    section.margin[2] = 13;
    hub_ui_open(&section);
    HubTextStyle label = hub_ui_style(10.5f, 700, HUB_COLOR_TEXT_SECTION, FLOW_TEXT_WRAP_WORDS, 0, 0.12f);
    hub_ui_text(s, "DETAILS", &label);
    hub_ui_close();

    UIElementDecl fields{};
    fields.width = hub_ui_grow();
    hub_ui_pad(&fields, 3, 3, 0, 0);
    fields.margin[2] = 14;
    fields.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&fields);
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 12);

    hub_ui_open_plain(hub_ui_fixed(name_w), hub_ui_fit(0), FLOW_TOP_TO_BOTTOM, 7);
    hub__field_label(s, "Project name");
    HubTextInputSpec input{};
    input.key = 3;
    input.id = ui_id("NpName");
    input.field = &s->new_project_name;
    input.placeholder = "my-project";
    input.height = 40;
    input.corner_radius = 9;
    input.padding_x = 12;
    input.font_size = 12.5f;
    input.error = errors.name != nullptr;
    UITextFieldResult result;
    hub_ui_text_input(&result, s, &input);
    // Enter in the name does what Create would, with the name as it now reads.
    if (result.submitted) {
        hub__form_name_sync(s);
        HubFormErrors now = hub__form_errors(b);
        hub__ask_create(s, &now);
    }
    if (errors.name) hub_ui_error_line_small(s, errors.name, 11);
    hub_ui_close();

    hub__location_column(s, location_w);
    hub_ui_engine_picker(s, errors.engine, engine_w);
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();

    hub__bottom_row(s, &errors);
    hub_ui_close();
}
