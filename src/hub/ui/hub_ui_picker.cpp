// The picker: a short list from which the user opens a project in a code
// editor or an AI coding tool, or picks another installed engine version
// for it (which asks to confirm first).
#include "hub/ui/hub_ui_internal.h"
#include "lib/string_builder.h"


// Draws the picker dialog and turns a click on one of its rows into an action. hub_ui_picker reads
// the mode from the backend's picker state, takes its rows from the detected tools or the engine
// list, and shows a notice with a Close button when there are none. Both kinds of row go through
// the same tile, which only draws and reports the click; the row loops decide what follows. A tool
// row opens the tool at once, while an engine row only files a confirm request.
static bool hub__texture_valid(GpuTexture t) { return handle_generation(t.id) != 0; }

// Returns 1 in the frame the tile is clicked, else 0. A disabled tile never counts as hovered, so
// it gets no hover fill and passes false to the click test.
u32 hub_ui_picker_tile(HubState *s, const HubPickerTileSpec *spec) {
    bool hovered = !spec->disabled && flow_pointer_over(spec->id);
    f32 h = hub_ui_hover(s, spec->id, !spec->disabled);
    // The opaque colour behind the tile's content at this point of the hover fade: the panel's own
    // at h = 0, the hover base at h = 1. The logo box, its border, the detail text and the arrow
    // are mixed against it, so they fade along with the tile.
    UIColor base = hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_TILE_HOVER_BASE, h);
    UIElementDecl d{};
    d.id = spec->id;
    d.width = hub_ui_grow();
    d.direction = FLOW_LEFT_TO_RIGHT;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_pad_xy(&d, 12, 10);
    d.child_gap = 11;
    hub_ui_radius(&d, 9);
    if (h > 0) d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_FIX_FILL, h), HUB_COLOR_PANEL);
    if (spec->disabled) {
        d.has_opacity = 1;
        d.opacity = 0.4f;
    }
    hub_ui_open(&d);
    u32 clicked = hub_ui_clicked(s, hovered) ? 1 : 0;

    UIElementDecl box{};
    box.width = hub_ui_fixed(26);
    box.height = hub_ui_fixed(26);
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&box, 7);
    // A handle of generation 0 means there is no logo, and the label's first letter is drawn in
    // its place.
    bool logo = hub__texture_valid(spec->logo);
    if (logo) {
        box.background = hub_ui_color_over(HUB_COLOR_WINDOW_BASE, base);
        hub_ui_hairline(&box, HUB_COLOR_HAIRLINE, base);
    } else {
        box.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_ORANGE, 0.14f), base);
    }
    hub_ui_open(&box);
    if (logo) {
        UIElementDecl img{};
        img.width = hub_ui_fixed(16);
        img.height = hub_ui_fixed(16);
        img.image = spec->logo;
        img.background = HUB_COLOR_WHITE;
        hub_ui_open(&img);
        hub_ui_close();
    } else {
        char first[2] = {spec->label && spec->label[0] ? spec->label[0] : ' ', 0};
        // The array ends with this block, so the text gets a copy from the frame allocator.
        hub_ui_styled_text(s, cstr_dup(hub_ui_frame_alloc(), first, 1), 11, 700, HUB_COLOR_ORANGE_TEXT, 2);
    }
    hub_ui_close();

    UIElementDecl col{};
    col.width = hub_ui_grow();
    col.direction = FLOW_TOP_TO_BOTTOM;
    col.child_gap = 2;
    hub_ui_open(&col);
    hub_ui_styled_text(s, spec->label, 13, 600, HUB_COLOR_TEXT_HEADING, 2);
    if (spec->detail)
        hub_ui_styled_text(s, spec->detail, 10, 400,
                           hub_ui_mix(base, HUB_COLOR_WHITE, HUB_TEXT_HINT), 2);
    hub_ui_close();
    if (spec->current)
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_MENU_CHECK, 13, HUB_COLOR_ORANGE_TEXT, 0);
    else
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_ROW_ARROW, 13, hub_ui_mix(base, HUB_COLOR_WHITE, 0.24f), 0);
    hub_ui_close();
    return clicked;
}

static void hub__picker_empty(HubState *s, HubPickerMode mode) {
    bool agents = mode == HUB_PICKER_AGENTS;
    hub_ui_dialog_empty(s, agents ? "No AI CLIs found" : "No editors found",
                        agents ? "Install claude, codex, opencode, gemini, or cursor-agent"
                               : "Install VS Code, Cursor, Sublime, Zed, or Neovim",
                        20);

    UIElementDecl footer{};
    footer.width = hub_ui_grow();
    footer.align_x = FLOW_ALIGN_X_RIGHT;
    hub_ui_pad(&footer, 20, 20, 8, 20);
    hub_ui_open(&footer);
    const HubButtonSpec close = {
        .base = HUB_COLOR_PANEL, .height = 34, .padding_x = 16, .corner_radius = 8, .font_size = 12};
    if (hub_ui_role_button(s, ui_id("PickerClose"), "Close", HUB_BUTTON_OUTLINE_CLOSE, &close))
        s->backend.picker.mode = HUB_PICKER_CLOSED;
    hub_ui_close();
}

// Without a valid project the rows are still listed, but none is marked current and a click does
// nothing.
static void hub__picker_engine_rows(HubState *s, u32 n, bool project_valid) {
    HubBackend *b = &s->backend;
    Allocator fa = hub_ui_frame_alloc();
    const HubProjectEntry *project = project_valid ? &b->projects[b->picker.project_index] : nullptr;
    for (u32 i = 0; i < n; i++) {
        const char *v = hub_engines_folder_name(b, i, fa);
        u32 current = project && cstr_equal(project->engine_version, v) ? 1 : 0;
        HubPickerTileSpec tile{};
        tile.id = ui_idi("PickerRow", i);
        tile.label = format_string(fa, "v%", v).value;
        tile.detail = current ? "Current" : nullptr;
        // The version in use is disabled as well as ticked, so it can't be requested again.
        tile.current = tile.disabled = current;
        // The tile call stands first in the test because it also draws the row; with the project
        // checked first, a missing project would leave the list blank.
        if (!hub_ui_picker_tile(s, &tile) || !project) continue;
        const char *title = format_string(fa, "Switch \xE2\x80\x9C%\xE2\x80\x9D to v%?", project->name, v).value;
        // Nothing is switched yet. The picker ranks above the confirm dialog in the modal order,
        // so the question shows only once the picker's mode is closed.
        hub_confirm_request(b, title,
                            "This relinks the project\xE2\x80\x99s engine and rewrites jxproject.jxt. Rebuild afterward.",
                            "Switch", 0, HUB_CONFIRM_SWITCH_ENGINE, (i32)b->picker.project_index, v);
    }
}

static void hub__picker_tool_rows(HubState *s, const HubToolSet *set) {
    for (u32 i = 0; i < set->detected_count; i++) {
        // detected holds indices into entries, but hub_tools_open takes the position in detected.
        // With detected = {2, 5}, the second row shows entries[5] and opens with 1.
        const HubToolEntry *d = &set->entries[set->detected[i]];
        HubPickerTileSpec tile{};
        tile.id = ui_idi("PickerRow", i);
        tile.label = d->display_name;
        // An index of 9 or more gets an empty texture instead of a read from tool_logos.
        tile.logo = d->logo < 9 ? s->tool_logos[d->logo] : GpuTexture{};
        if (hub_ui_picker_tile(s, &tile)) hub_tools_open(&s->backend, i);
    }
}

// The dialog's header and the room kept above and below it.
static const f32 HUB_PICKER_AROUND_LIST = 200;

// Returns whether the pointer is over the panel; the modal stack uses this to keep a click inside
// the dialog from closing it as a scrim click.
u32 hub_ui_picker(HubState *s, f32 t) {
    HubBackend *b = &s->backend;
    HubPicker *p = &b->picker;
    HubPickerMode mode = p->mode;
    bool project_valid = p->project_index < b->project_count;
    const char *subtitle = p->subtitle;
    // A project index past the list keeps the plain subtitle. The space after the escaped dot is
    // needed: the c of "currently" is a hex digit and would be read as part of the escape.
    if (mode == HUB_PICKER_ENGINE && project_valid)
        subtitle = format_string(hub_ui_frame_alloc(), "% \xC2\xB7 currently v%", (const char *)p->subtitle,
                                 (const char *)b->projects[p->project_index].engine_version)
                       .value;

    UIElementDecl panel;
    hub_ui_dialog_style(&panel, ui_id("Picker"), 360, t, HUB_COLOR_HAIRLINE);
    hub_ui_open(&panel);
    // Asked while the panel is the open element, before any child is opened.
    u32 over = flow_open_element_hovered() ? 1 : 0;

    UIElementDecl header{};
    header.width = hub_ui_grow();
    header.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&header, 18, 16);
    header.child_gap = 4;
    hub_ui_open(&header);
    HubTextStyle title{};
    title.size = 15;
    title.color = HUB_COLOR_TEXT_HEADING;
    title.display = 1;
    hub_ui_text(s, p->title ? p->title : "", &title);
    hub_ui_styled_text(s, subtitle, 11, 400, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, 0.38f));
    hub_ui_close();
    hub_ui_divider(HUB_COLOR_DIALOG_DIVIDER);

    // A null set stands for the engine list, both for the count here and for the choice of rows
    // below.
    const HubToolSet *set = mode == HUB_PICKER_AGENTS ? &b->agents : mode == HUB_PICKER_EDITORS ? &b->editors : nullptr;
    u32 n = set ? set->detected_count : b->engines.list.count;
    if (n == 0) {
        hub__picker_empty(s, mode);
    } else {
        // A long list (many engines installed) scrolls inside a dialog that
        // keeps to the window.
        UIElementDecl list{};
        list.id = ui_id("PickerList");
        list.width = hub_ui_grow();
        // The list is as tall as its rows up to this limit: a window 700 high allows 500, and one
        // 300 high gives the floor of 120 rather than 100.
        list.height = hub_ui_fit(fmaxf(s->window_height - HUB_PICKER_AROUND_LIST, 120));
        list.direction = FLOW_TOP_TO_BOTTOM;
        hub_ui_pad_xy(&list, 6, 6);
        hub_ui_open_vertical_scroll(&list);
        if (set) hub__picker_tool_rows(s, set);
        else hub__picker_engine_rows(s, n, project_valid);
        hub_ui_close();
    }
    hub_ui_close();
    return over;
}
