// The first-run install screen: the install folder (typed by the native
// folder picker), the desktop-shortcut choice, Install, and going on
// without installing. Both choices are carried out by the backend.
#include "hub/ui/hub_ui.h"
#include "hub/backend/hub_self_install.h"
#include "hub/ui/hub_ui_kit.h"
#include "hub/ui/hub_ui_theme.h"
#include "os/os_files.h"
#include "os/os_shell.h"

// The picker starts in the chosen folder while it exists, else in the
// default one.
static void hub__browse(HubState *hs) {
    if (hs->pending_pick != HUB_PICK_NONE) return;
    char start[512];
    cstr_copy(start, hs->install_folder, sizeof start);
    if (!start[0] || !os_file_exists(start)) {
        if (!hub_self_install_default_dir(start, sizeof start)) start[0] = 0;
    }
    if (os_pick_folder_begin("Choose install location", start[0] ? start : nullptr))
        hs->pending_pick = HUB_PICK_INSTALL_LOCATION;
}

static void hub__path_row(HubState *hs) {
    UIElementDecl row{};
    row.width.type = 1;
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.child_gap = 9;
    row.padding[2] = 8;
    hub_ui_open(&row);

    UIElementDecl path{};
    path.id = ui_id("InstallPath");
    path.width.type = 1;
    path.height = {40, 40, 3};
    path.padding[0] = path.padding[1] = 12;
    path.align_y = FLOW_ALIGN_Y_CENTER;
    path.background = hub_ui_over({0, 0, 0, 102}, HUB_COLOR_WINDOW_BASE);
    path.border.color = hub_ui_over(HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    path.border.left = path.border.right = path.border.top = path.border.bottom = 1;
    for (f32 &r : path.corner_radius) r = 9;
    hub_ui_open(&path);
    hub_ui_styled_text(hs, hub_ui_display_path(hs->install_folder), 12.5f, 400, {160.608f, 160.608f, 161.52f, 255}, 3);
    flow_close_element();

    HubButtonLook look{};
    look.fill = {255, 255, 255, 15.3f};
    look.fill_hover = {255, 255, 255, 30.6f};
    look.border = look.border_hover = HUB_COLOR_HAIRLINE;
    look.label = look.label_hover = {232, 232, 237, 255};
    look.hover_brightness = 1;
    bool choosing = hs->pending_pick == HUB_PICK_INSTALL_LOCATION;
    HubButtonSpec spec;
    hub_ui_button_spec(&spec, hs, ui_id("InstallBrowse"), choosing ? "Choosing\xE2\x80\xA6" : "Browse", 0, &look);
    spec.base = HUB_COLOR_WINDOW_BASE;
    spec.height = 40;
    spec.width = 0;
    spec.padding_x = 16;
    spec.gap = 0;
    spec.corner_radius = 9;
    spec.font_size = 12;
    spec.weight = 600;
    spec.disabled = hs->pending_pick != HUB_PICK_NONE;
    if (hub_ui_button(hs, &spec)) hub__browse(hs);
    flow_close_element();
}

static void hub__shortcut_row(HubState *hs) {
    UIElementDecl row{};
    row.id = ui_id("InstallShortcut");
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    row.padding[2] = 18;
    hub_ui_open(&row);
    if (flow_open_element_hovered()) {
        hs->cursor = CURSOR_HAND;
        if (hs->input.keys[KEY_MOUSE_LEFT].released) hs->desktop_shortcut = hs->desktop_shortcut ? 0 : 1;
    }
    hub_ui_checkbox(hs, FlowElementId{}, hs->desktop_shortcut, HUB_COLOR_WINDOW_BASE, 0);
    hub_ui_styled_text(hs, "Create desktop shortcut", 13, 400, {255, 255, 255, 183.6f}, 2);
    flow_close_element();

    UIElementDecl note{};
    note.padding[0] = 29;
    note.padding[2] = 8;
    hub_ui_open(&note);
    hub_ui_styled_text(hs, "An applications menu entry is always created.", 11, 400, {255, 255, 255, 81.6f});
    flow_close_element();
}

static void hub__install_button(HubState *hs) {
    UIElementDecl wrap{};
    wrap.width.type = 1;
    wrap.padding[2] = 26;
    hub_ui_open(&wrap);
    HubButtonLook look{};
    look.primary = look.raised = 1;
    look.label = look.label_hover = {255, 255, 255, 255};
    look.hover_brightness = 1.1f;
    HubButtonSpec spec;
    hub_ui_button_spec(&spec, hs, ui_id("InstallGo"), "Install", 0, &look);
    spec.base = HUB_COLOR_WINDOW_BASE;
    spec.height = 46;
    spec.width = -1;
    spec.padding_x = 0;
    spec.corner_radius = 10;
    spec.font_size = 13;
    spec.weight = 700;
    // An empty or relative folder is no place to install to.
    spec.disabled = hub_self_install_folder_ok(hs->install_folder) ? 0 : 1;
    if (hub_ui_button(hs, &spec)) hub_self_install(&hs->backend, hs->install_folder, hs->desktop_shortcut != 0);
    flow_close_element();
}

static void hub__skip_link(HubState *hs) {
    UIElementDecl wrap{};
    wrap.width.type = 1;
    wrap.align_x = FLOW_ALIGN_X_CENTER;
    wrap.padding[2] = 16;
    hub_ui_open(&wrap);
    FlowElementId id = ui_id("InstallSkip");
    f32 h = ui_anim_get(hs->ui, id.id, flow_pointer_over(id) ? 1.0f : 0.0f);
    UIColor color = {255, 255, 255, 96.9f + 86.7f * h};
    UIElementDecl link{};
    link.id = id;
    link.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&link);
    bool clicked = false;
    if (flow_open_element_hovered()) {
        hs->cursor = CURSOR_HAND;
        clicked = hs->input.keys[KEY_MOUSE_LEFT].released != 0;
    }
    hub_ui_styled_text(hs, "Continue without installing", 12.5f, 400, color, 2);
    UIElementDecl rule{};
    rule.width.type = 1;
    rule.height = {1, 1, 3};
    rule.background = color;
    hub_ui_open(&rule);
    flow_close_element();
    flow_close_element();
    flow_close_element();
    if (clicked && hub_self_install_choose(&hs->backend, "standalone")) hs->backend.phase = HUB_PHASE_MAIN;
}

void hub_ui_install_screen(HubState *hs) {
    UIElementDecl screen{};
    screen.id = ui_id("Install");
    screen.width.type = screen.height.type = 1;
    screen.direction = FLOW_STACK;
    screen.align_x = FLOW_ALIGN_X_CENTER;
    screen.align_y = FLOW_ALIGN_Y_CENTER;
    screen.background = HUB_COLOR_WINDOW_BASE;
    screen.clip.horizontal = screen.clip.vertical = 1;
    screen.clip.no_scroll_x = screen.clip.no_scroll_y = 1;
    hub_ui_open(&screen);
    hub_ui_backdrop(hs, ui_id("InstallArt"));

    UIElementDecl body{};
    body.id = ui_id("InstallBody");
    body.width.type = body.height.type = 1;
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.padding[0] = body.padding[1] = body.padding[2] = body.padding[3] = 30;
    body.align_x = FLOW_ALIGN_X_CENTER;
    body.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&body);
    hub_ui_icon(hs, FlowElementId{}, "\xEE\x80\x98", 66, {253, 253, 255, 255}, 0);
    UIElementDecl heading{};
    heading.padding[2] = 24;
    hub_ui_open(&heading);
    HubTextStyle title{};
    title.size = 24;
    title.color = {242, 242, 245, 255};
    title.display = 1;
    hub_ui_text(hs, "Install Tolvar Studio", &title);
    flow_close_element();

    UIElementDecl form{};
    form.id = ui_id("InstallForm");
    form.width = {400, 400, 3};
    form.direction = FLOW_TOP_TO_BOTTOM;
    form.padding[2] = 28;
    hub_ui_open(&form);
    hub_ui_section_label(hs, "LOCATION");
    hub__path_row(hs);
    hub__shortcut_row(hs);
    hub__install_button(hs);
    hub__skip_link(hs);
    flow_close_element();
    flow_close_element();
    flow_close_element();
}
