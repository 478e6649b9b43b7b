// The Projects page: a header with the title, the search box and the two
// ways to get a project into the registry, then the empty state, the
// no-results state or a grid of project cards three to a row.
#include "hub/ui/hub_ui_internal.h"

// "Add Existing" and "Add existing project": a folder pick whose answer the
// root hands to the backend.
static void hub__add_existing_begin(HubState *s) {
    // The pick is noted only if the dialog really opened. The note greys the add buttons, so
    // setting it after a failed open would leave them waiting for an answer that never comes.
    if (os_pick_folder_begin("Add local project", nullptr)) s->pending_pick = HUB_PICK_ADD_PROJECT;
}

// Besides drawing, this copies the search text into the backend, and hub_ui_projects_page filters
// by that copy. It therefore has to run before the filter, or the cards would lag a frame behind
// the typing.
void hub_ui_projects_header(HubState *s) {
    UIElementDecl header{};
    header.id = ui_id("ProjectsHeader");
    header.width = hub_ui_grow();
    header.height = hub_ui_fit(0);
    header.align_y = FLOW_ALIGN_Y_CENTER;
    header.child_gap = 14;
    header.margin[3] = 26;
    hub_ui_open(&header);

    // The title's box takes all spare width and so pushes the search box and the buttons to the
    // right edge.
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle title = hub_ui_style(34, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1, -0.02f, 1.0f);
    hub_ui_text(s, "Projects", &title);
    hub_ui_close();

    // Narrow windows take the room from the search box first, so the two
    // buttons beside it keep their whole labels.
    f32 narrowing = 960 - s->window_width;
    // A window of 960 or more gives the full 236. At 940 the box is 236 - 20 = 216, and from 924
    // downwards it stays at 200.
    const HubSearchBoxDesc search = {.key = 2,
                                     .id = ui_id("Search"),
                                     .field_id = ui_id("SearchField"),
                                     .field = &s->project_search,
                                     .placeholder = "Search projects",
                                     .width = narrowing > 0 ? fmaxf(200, 236 - narrowing) : 236};
    hub_ui_search_box(s, &search);
    FlowString text = ui_text_field_get_text(&s->project_search);
    // The copy is bounded by the size of the backend's buffer, and a length of zero or less gives
    // an empty search, which keeps every project.
    cstr_copy_n(s->backend.search, sizeof s->backend.search, text.chars, text.length > 0 ? (u32)text.length : 0);

    // Choosing a folder, or the hub looking at the one chosen.
    bool picking = s->pending_pick != HUB_PICK_NONE || s->backend.adding;
    // Greyed during any folder pick, also one begun for another purpose, so that two picks never
    // wait for an answer at once.
    const HubButtonSpec add = {.height = 38,
                               .padding_x = 15,
                               .gap = 8,
                               .corner_radius = 10,
                               .font_size = 12,
                               .icon = HUB_GLYPH_ADD_FOLDER,
                               .icon_size = 14,
                               .disabled = picking};
    // The label is narrower than the greying: "Choosing…" appears only for this page's own pick,
    // while another pick leaves the usual words on a greyed button.
    const char *add_label = s->pending_pick == HUB_PICK_ADD_PROJECT ? "Choosing…"
                            : s->backend.adding                    ? "Adding…"
                                                                   : "Add Existing";
    if (hub_ui_role_button(s, ui_id("AddExisting"), add_label, HUB_BUTTON_QUIET, &add)) hub__add_existing_begin(s);

    const HubButtonSpec create = {.height = 38,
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

// Takes the place of the grid when the registry is empty. The header stays above it, so both ways
// of adding a project are on the page twice and need ids of their own here.
void hub_ui_projects_empty(HubState *s) {
    hub_ui_empty_state_open(ui_id("ProjectsEmpty"), 70, 13);

    UIElementDecl icon{};
    icon.width = hub_ui_fixed(56);
    icon.height = hub_ui_fixed(56);
    icon.align_x = FLOW_ALIGN_X_CENTER;
    icon.align_y = FLOW_ALIGN_Y_CENTER;
    icon.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.85f), HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&icon, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&icon, 14);
    hub_ui_open(&icon);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_EMPTY_PROJECTS, 22, hub_ui_mix(HUB_COLOR_PROJECT_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_BODY),
                0);
    hub_ui_close();

    HubTextStyle title = hub_ui_style(18, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1);
    HubTextStyle text =
        hub_ui_style(13, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM), FLOW_TEXT_WRAP_WORDS, 0, 0, 1.6f);
    text.align = FLOW_TEXT_ALIGN_CENTER;
    // Templates come with an engine, so without an installed one the text points there first.
    hub_ui_empty_state_lines(s, "No projects yet", &title,
                             s->backend.engines.list.count > 0
                                 ? "Start from one of your engine’s templates, or add a project you already have."
                                 : "Install an engine first — templates come from the engine you pick.",
                             &text, 380);

    UIElementDecl row{};
    row.width = hub_ui_fit(0);
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    row.margin[2] = 4;
    hub_ui_open(&row);
    const HubButtonSpec create = {
        .height = 42, .padding_x = 22, .corner_radius = 10, .font_size = 12.5f, .weight = 700, .icon_size = 14};
    if (hub_ui_role_button(s, ui_id("EmptyCreate"), "Create your first project", HUB_BUTTON_PRIMARY, &create))
        hub_ui_navigate(s, HUB_SCREEN_NEW_PROJECT);

    // Greyed under the same condition as the header's button and started by the same routine, so
    // the two always agree about a pick under way.
    const HubButtonSpec add = {.height = 42,
                               .padding_x = 18,
                               .corner_radius = 10,
                               .font_size = 12.5f,
                               .icon_size = 14,
                               .disabled = s->pending_pick != HUB_PICK_NONE || s->backend.adding};
    const char *add_label = s->pending_pick == HUB_PICK_ADD_PROJECT ? "Choosing…"
                            : s->backend.adding                    ? "Adding…"
                                                                   : "Add existing project";
    if (hub_ui_role_button(s, ui_id("EmptyAdd"), add_label, HUB_BUTTON_OUTLINE, &add)) hub__add_existing_begin(s);
    hub_ui_close();
    hub_ui_close();
}

void hub_ui_projects_no_results(HubState *s) {
    hub_ui_empty_state_open(ui_id("ProjectsNoResults"), 64, 10);
    HubTextStyle title = hub_ui_style(15, 500, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_WRAP_WORDS, 1);
    HubTextStyle text = hub_ui_style(12.5f, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM));
    // Quotes the backend's copy of the search, the very text the filter has just used.
    hub_ui_empty_state_lines(s, hub_ui_format("No projects match “%”", s->backend.search), &title,
                             "Try a different name, or clear the search.", &text, 0);
    hub_ui_close();
}

// The header comes first because it refreshes the search text; then the projects are filtered, and
// only what is kept reaches the grid. Both early returns leave no element open, so they need no
// closing call.
void hub_ui_projects_page(HubState *s) {
    HubBackend *b = &s->backend;
    hub_ui_projects_header(s);
    // The limit guards the loops below should the stored count be larger than the hub's maximum.
    u32 count = b->project_count < HUB_MAX_PROJECTS ? b->project_count : HUB_MAX_PROJECTS;
    if (count == 0) {
        hub_ui_projects_empty(s);
        return;
    }

    // Holds registry indices, not cards: with projects 0 to 4 and matches at 1 and 4 it is {1, 4}.
    // The cards get these indices, so their actions reach the right project whatever place they
    // have in the grid.
    u32 *kept = (u32 *)arena_alloc(tctx_scratch(), count * sizeof(u32), 16, 0);
    u32 kept_count = 0;
    for (u32 i = 0; i < count; i++)
        if (!b->search[0] || cstr_contains_nocase(b->projects[i].name, b->search)) kept[kept_count++] = i;
    if (kept_count == 0) {
        hub_ui_projects_no_results(s);
        return;
    }

    // A window of 1280 gives (1280 - 176) / 3 = 368 for each card. The 176 has to cover the two
    // gaps of 18 between the cards along with the space around the grid.
    f32 width = (s->window_width - 176) / 3;
    // A very narrow window would give a negative width; the negated test also catches a value that
    // is not a number.
    if (!(width > 0)) width = 0;
    // The picture thread decodes the previews it takes from now on to the
    // size the cards show.
    f32 thumb = width - 2 > 0 ? width - 2 : 0;
    // Repeats the sums of hub__thumbnail: a card of 368 shows a picture 366 wide and 228.75 high,
    // here turned into a box with the render scale. If the two differ, pictures are decoded at a
    // size the cards do not show.
    hub_pictures_shown_in(HUB_PICTURE_SHOWN_PROJECT_CARD, hub_picture_box(thumb, thumb * 0.625f, s->render_scale));
    UIElementDecl grid{};
    grid.id = ui_id("ProjectGrid");
    grid.width = hub_ui_grow();
    grid.height = hub_ui_fit(0);
    grid.direction = FLOW_TOP_TO_BOTTOM;
    grid.child_gap = 18;
    hub_ui_open(&grid);
    // Seven cards make rows of 3, 3 and 1: r runs to 2 because 3 * 2 is still below 7, and 3 * 3
    // is not.
    for (u32 r = 0; 3 * r < kept_count; r++) {
        UIElementDecl row{};
        row.id = ui_idi("ProjectRow", r);
        row.width = hub_ui_grow();
        row.height = hub_ui_fit(0);
        row.child_gap = 18;
        hub_ui_open(&row);
        // The second condition ends a short last row. Its cards keep their width, as each is given
        // a fixed one.
        for (u32 k = 0; k < 3 && 3 * r + k < kept_count; k++) hub_ui_project_card(s, kept[3 * r + k], width);
        hub_ui_close();
    }
    hub_ui_close();
}
