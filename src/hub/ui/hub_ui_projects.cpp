// The Projects page: a header with the title, the search box and the two
// ways to get a project into the registry, then the empty state, the
// no-results state or a grid of project cards three to a row.
#include "hub/ui/hub_ui_internal.h"

// "Add Existing" and "Add existing project": a folder pick whose answer the
// root hands to the backend.
static void hub__add_existing_begin(HubState *s) {
    if (os_pick_folder_begin("Add local project", nullptr)) s->pending_pick = HUB_PICK_ADD_PROJECT;
}

void hub_ui_projects_header(HubState *s) {
    UIElementDecl header{};
    header.id = ui_id("ProjectsHeader");
    header.width = hub_ui_grow();
    header.height = hub_ui_fit(0);
    header.align_y = FLOW_ALIGN_Y_CENTER;
    header.child_gap = 14;
    header.margin[3] = 26;
    hub_ui_open(&header);

    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle title = hub_ui_style(34, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1, -0.02f, 1.0f);
    hub_ui_text(s, "Projects", &title);
    hub_ui_close();

    UIElementDecl search{};
    search.id = ui_id("Search");
    // Narrow windows take the room from the search box first, so the two
    // buttons beside it keep their whole labels.
    f32 narrowing = 960 - s->window_width;
    search.width = hub_ui_fixed(narrowing > 0 ? fmaxf(200, 236 - narrowing) : 236);
    search.height = hub_ui_fixed(38);
    hub_ui_pad(&search, 13, 13, 0, 0);
    search.align_y = FLOW_ALIGN_Y_CENTER;
    search.child_gap = 9;
    search.background = hub_ui_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&search, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&search, 10);
    hub_ui_open(&search);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_SEARCH, 14, UIColor{86.09f, 86.09f, 87.72f, 255}, 0);
    HubTextInputSpec input{};
    input.key = 2;
    input.id = ui_id("SearchField");
    input.field = &s->project_search;
    input.placeholder = "Search projects";
    input.height = 36;
    input.font_size = 12;
    input.base = UIColor{6.6f, 6.6f, 9, 255};
    input.bare = 1;
    UITextFieldResult result;
    hub_ui_text_input(&result, s, &input);
    FlowString text = ui_text_field_get_text(&s->project_search);
    cstr_copy_n(s->backend.search, sizeof s->backend.search, text.chars, text.length > 0 ? (u32)text.length : 0);
    hub_ui_close();

    bool picking = s->pending_pick != HUB_PICK_NONE;
    const HubButtonDesc add = {.height = 38,
                               .padding_x = 15,
                               .gap = 8,
                               .corner_radius = 10,
                               .font_size = 12,
                               .icon = HUB_GLYPH_ADD_FOLDER,
                               .icon_size = 14,
                               .disabled = picking};
    const char *add_label = s->pending_pick == HUB_PICK_ADD_PROJECT ? "Choosing…" : "Add Existing";
    if (hub_ui_role_button(s, ui_id("AddExisting"), add_label, HUB_BUTTON_QUIET, &add)) hub__add_existing_begin(s);

    const HubButtonDesc create = {.height = 38,
                                  .padding_x = 17,
                                  .gap = 8,
                                  .corner_radius = 10,
                                  .font_size = 12,
                                  .weight = 700,
                                  .icon = HUB_GLYPH_ADD,
                                  .icon_size = 14};
    if (hub_ui_role_button(s, ui_id("NewProject"), "New Project", HUB_BUTTON_PRIMARY, &create))
        hub_ui_navigate(s, HUB_SCREEN_NEW_PROJECT);
    hub_ui_close();
}

void hub_ui_projects_empty(HubState *s) {
    UIElementDecl box{};
    box.id = ui_id("ProjectsEmpty");
    box.width = hub_ui_grow();
    box.height = hub_ui_fit(0);
    hub_ui_pad(&box, 20, 20, 70, 70);
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    box.child_gap = 13;
    hub_ui_open(&box);

    UIElementDecl icon{};
    icon.width = hub_ui_fixed(56);
    icon.height = hub_ui_fixed(56);
    icon.align_x = FLOW_ALIGN_X_CENTER;
    icon.align_y = FLOW_ALIGN_Y_CENTER;
    icon.background = hub_ui_over(UIColor{21, 24, 32, 216.75f}, HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&icon, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&icon, 14);
    hub_ui_open(&icon);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_EMPTY_PROJECTS, 22, UIColor{125.48f, 126.88f, 130.95f, 255}, 0);
    hub_ui_close();

    HubTextStyle title = hub_ui_style(18, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1);
    hub_ui_text(s, "No projects yet", &title);

    hub_ui_open_plain(hub_ui_fit(380), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle text = hub_ui_style(13, 400, UIColor{108.6f, 108.6f, 111, 255}, FLOW_TEXT_WRAP_WORDS, 0, 0, 1.6f);
    text.align = FLOW_TEXT_ALIGN_CENTER;
    hub_ui_text(s,
                s->backend.engines.list.count > 0
                    ? "Start from one of your engine’s templates, or add a project you already have."
                    : "Install an engine first — templates come from the engine you pick.",
                &text);
    hub_ui_close();

    UIElementDecl row{};
    row.width = hub_ui_fit(0);
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    row.margin[2] = 4;
    hub_ui_open(&row);
    const HubButtonDesc create = {
        .height = 42, .padding_x = 22, .corner_radius = 10, .font_size = 12.5f, .weight = 700, .icon_size = 14};
    if (hub_ui_role_button(s, ui_id("EmptyCreate"), "Create your first project", HUB_BUTTON_PRIMARY, &create))
        hub_ui_navigate(s, HUB_SCREEN_NEW_PROJECT);

    const HubButtonDesc add = {.height = 42,
                               .padding_x = 18,
                               .corner_radius = 10,
                               .font_size = 12.5f,
                               .icon_size = 14,
                               .disabled = s->pending_pick != HUB_PICK_NONE};
    const char *add_label = s->pending_pick == HUB_PICK_ADD_PROJECT ? "Choosing…" : "Add existing project";
    if (hub_ui_role_button(s, ui_id("EmptyAdd"), add_label, HUB_BUTTON_OUTLINE, &add)) hub__add_existing_begin(s);
    hub_ui_close();
    hub_ui_close();
}

void hub_ui_projects_no_results(HubState *s) {
    UIElementDecl box{};
    box.id = ui_id("ProjectsNoResults");
    box.width = hub_ui_grow();
    box.height = hub_ui_fit(0);
    hub_ui_pad(&box, 20, 20, 64, 64);
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    box.child_gap = 10;
    hub_ui_open(&box);
    HubTextStyle title = hub_ui_style(15, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1);
    hub_ui_text(s, hub_ui_format("No projects match “%”", s->backend.search), &title);
    HubTextStyle text = hub_ui_style(12.5f, 400, UIColor{108.6f, 108.6f, 111, 255});
    hub_ui_text(s, "Try a different name, or clear the search.", &text);
    hub_ui_close();
}

void hub_ui_projects_page(HubState *s) {
    HubBackend *b = &s->backend;
    hub_ui_projects_header(s);
    u32 count = b->project_count < HUB_MAX_PROJECTS ? b->project_count : HUB_MAX_PROJECTS;
    if (count == 0) {
        hub_ui_projects_empty(s);
        return;
    }

    u32 *kept = (u32 *)arena_alloc(tctx_scratch(), count * sizeof(u32), 16, 0);
    u32 kept_count = 0;
    for (u32 i = 0; i < count; i++)
        if (!b->search[0] || cstr_contains_nocase(b->projects[i].name, b->search)) kept[kept_count++] = i;
    if (kept_count == 0) {
        hub_ui_projects_no_results(s);
        return;
    }

    f32 width = (s->window_width - 176) / 3;
    if (!(width > 0)) width = 0;
    UIElementDecl grid{};
    grid.id = ui_id("ProjectGrid");
    grid.width = hub_ui_grow();
    grid.height = hub_ui_fit(0);
    grid.direction = FLOW_TOP_TO_BOTTOM;
    grid.child_gap = 18;
    hub_ui_open(&grid);
    for (u32 r = 0; 3 * r < kept_count; r++) {
        UIElementDecl row{};
        row.id = ui_idi("ProjectRow", r);
        row.width = hub_ui_grow();
        row.height = hub_ui_fit(0);
        row.child_gap = 18;
        hub_ui_open(&row);
        for (u32 k = 0; k < 3 && 3 * r + k < kept_count; k++) hub_ui_project_card(s, kept[3 * r + k], width);
        hub_ui_close();
    }
    hub_ui_close();
}
