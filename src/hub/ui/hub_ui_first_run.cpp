// The first-run install screen: the install folder (typed by the native
// folder picker), the desktop-shortcut choice, Install, and going on
// without installing. Both choices are carried out by the backend.
#include "hub/ui/hub_ui_internal.h"
#include "hub/backend/hub_self_install.h"
#include "os/os_shell.h"

// The picker starts in the chosen folder while it exists, else in the
// default one (looked at off the frame).
static void hub__browse(HubState *s) { hub_ui_browse_begin(s, HUB_PICK_INSTALL_LOCATION, s->install_folder); }

// Lays out the folder field and the Browse button side by side. Both lead to the single
// hub__browse call at the end, and both are held back by pick_free while a pick is pending or
// browse_look is set.
static void hub__path_row(HubState *s) {
    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.child_gap = 9;
    hub_ui_pad(&row, 0, 0, 8, 0);
    hub_ui_open(&row);

    UIElementDecl path{};
    path.id = ui_id("InstallPath");
    path.width = hub_ui_grow();
    path.height = hub_ui_fixed(40);
    hub_ui_pad_xy(&path, 12, 0);
    path.align_y = FLOW_ALIGN_Y_CENTER;
    path.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&path, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&path, 9);
    hub_ui_open(&path);
    // The folder looks like a field: a click on it chooses, as Browse does,
    // rather than doing nothing (it takes no typing; the picker types it).
    bool pick_free = s->pending_pick == HUB_PICK_NONE && !s->browse_look;
    // The hover test asks about the element that is open now, so it has to stand between the open
    // and the close of the path box. The click is only remembered here and acted on after the
    // button, so a pick begun by it does not change how the button is declared this frame.
    bool path_clicked = pick_free && hub_ui_clicked(s, flow_open_element_hovered());
    hub_ui_styled_text(s, hub_ui_display_path(s->install_folder), 12.5f, 400, HUB_COLOR_TEXT_PATH, 3);
    hub_ui_close();

    // Any pending pick disables the button, but the label changes only when the pick under way is
    // the one for the install folder.
    bool choosing = hub_ui_browse_choosing(s, HUB_PICK_INSTALL_LOCATION);
    const HubButtonSpec browse = {.height = 40,
                                  .padding_x = 16,
                                  .corner_radius = 9,
                                  .font_size = 12,
                                  .disabled = !pick_free};
    // The button stands left of the || so that it is declared every frame. With path_clicked
    // first, a click on the path would skip the call and the button would be missing from that
    // frame's layout.
    if (hub_ui_role_button(s, ui_id("InstallBrowse"), choosing ? "Choosing\xE2\x80\xA6" : "Browse",
                           HUB_BUTTON_SECONDARY, &browse) ||
        path_clicked)
        hub__browse(s);
    hub_ui_close();
}

// The whole row is the click target, box and words alike; hub_ui_checkbox only draws and takes no
// click of its own.
static void hub__shortcut_row(HubState *s) {
    UIElementDecl row{};
    row.id = ui_id("InstallShortcut");
    row.direction = FLOW_LEFT_TO_RIGHT;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    row.child_gap = 10;
    hub_ui_pad(&row, 0, 0, 18, 0);
    hub_ui_open(&row);
    // Toggled before the checkbox is declared, so the new state shows in the same frame.
    if (hub_ui_clicked(s, flow_open_element_hovered())) s->desktop_shortcut = s->desktop_shortcut ? 0 : 1;
    hub_ui_checkbox(s, FlowElementId{}, s->desktop_shortcut, HUB_COLOR_WINDOW_BASE, 0);
    hub_ui_styled_text(s, "Create desktop shortcut", 13, 400, HUB_COLOR_LABEL_QUIET_HEADER, 2);
    hub_ui_close();

    UIElementDecl note{};
    // The left padding of 29 is the 19 of the checkbox plus the row's gap of 10, which starts the
    // note under the label's first letter. Change one and the other has to follow.
    hub_ui_pad(&note, 29, 0, 8, 0);
    hub_ui_open(&note);
    hub_ui_styled_text(s, "An applications menu entry is always created.", 11, 400, hub_ui_color(HUB_COLOR_WHITE, 0.32f));
    hub_ui_close();
}

static void hub__install_button(HubState *s) {
    UIElementDecl wrap{};
    wrap.width = hub_ui_grow();
    hub_ui_pad(&wrap, 0, 0, 26, 0);
    hub_ui_open(&wrap);
    // An empty or relative folder is no place to install to; an install
    // under way waits for the disk.
    bool busy = hub_self_install_busy(&s->backend);
    // A width of -1 makes the button grow across the form; 0 would fit it to its label.
    const HubButtonSpec install = {.height = 46,
                                   .width = -1,
                                   .corner_radius = 10,
                                   .font_size = 13,
                                   .weight = 700,
                                   .disabled = busy || !hub_self_install_folder_ok(s->install_folder) ? 1u : 0u};
    const char *label = busy ? "Installing\xE2\x80\xA6" : "Install";
    // A disabled button returns 0, so the install starts only with a folder that passed the check
    // above and with no other install running.
    if (hub_ui_role_button(s, ui_id("InstallGo"), label, HUB_BUTTON_PRIMARY, &install))
        hub_self_install(&s->backend, s->install_folder, s->desktop_shortcut != 0);
    hub_ui_close();
}

static void hub__skip_link(HubState *s) {
    UIElementDecl wrap{};
    wrap.width = hub_ui_grow();
    wrap.align_x = FLOW_ALIGN_X_CENTER;
    hub_ui_pad(&wrap, 0, 0, 16, 0);
    hub_ui_open(&wrap);
    FlowElementId id = ui_id("InstallSkip");
    // The hover is read by id from the last layout, before the link is opened, because the label
    // and the rule under it both need the resulting colour.
    f32 h = hub_ui_hover(s, id, 1);
    UIColor color = hub_ui_mix(hub_ui_color(HUB_COLOR_WHITE, 0.38f), hub_ui_color(HUB_COLOR_WHITE, 0.72f), h);
    UIElementDecl link{};
    link.id = id;
    link.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&link);
    bool clicked = hub_ui_clicked(s, flow_open_element_hovered());
    hub_ui_styled_text(s, "Continue without installing", 12.5f, 400, color, 2);
    UIElementDecl rule{};
    rule.width = hub_ui_grow();
    rule.height = hub_ui_fixed(1);
    rule.background = color;
    hub_ui_open(&rule);
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();
    // Acted on after the elements are closed, so this frame's layout is complete whichever phase
    // comes next. The link still lights up during an install, but its click is ignored then. The
    // main phase is entered only if the backend accepts the choice; otherwise this screen stays.
    if (clicked && !hub_self_install_busy(&s->backend) && hub_self_install_choose(&s->backend, "standalone"))
        s->backend.phase = HUB_PHASE_MAIN;
}

void hub_ui_install_screen(HubState *s) {
    UIElementDecl screen{};
    screen.id = ui_id("Install");
    screen.width = screen.height = hub_ui_grow();
    screen.direction = FLOW_STACK;
    screen.align_x = FLOW_ALIGN_X_CENTER;
    screen.align_y = FLOW_ALIGN_Y_CENTER;
    screen.background = HUB_COLOR_WINDOW_BASE;
    screen.clip.horizontal = screen.clip.vertical = 1;
    screen.clip.no_scroll_x = screen.clip.no_scroll_y = 1;
    hub_ui_open(&screen);
    hub_ui_backdrop(s, ui_id("InstallArt"));

    UIElementDecl body{};
    body.id = ui_id("InstallBody");
    body.width = body.height = hub_ui_grow();
    body.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&body, 30, 30);
    body.align_x = FLOW_ALIGN_X_CENTER;
    body.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&body);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_BRAND, 66, HUB_COLOR_TEXT_BRIGHT, 0);
    UIElementDecl heading{};
    hub_ui_pad(&heading, 0, 0, 24, 0);
    hub_ui_open(&heading);
    HubTextStyle title{};
    title.size = 24;
    title.color = HUB_COLOR_TEXT_HEADING;
    title.display = 1;
    hub_ui_text(s, "Install Tolvar Studio", &title);
    hub_ui_close();

    UIElementDecl form{};
    form.id = ui_id("InstallForm");
    // The fixed 400 is what the growing parts inside share: the path field gets what Browse and
    // the gap of 9 leave of it, and the Install button takes all of it.
    form.width = hub_ui_fixed(400);
    form.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&form, 0, 0, 28, 0);
    hub_ui_open(&form);
    hub_ui_section_label(s, "LOCATION");
    hub__path_row(s);
    hub__shortcut_row(s);
    hub__install_button(s);
    hub__skip_link(s);
    // These three closes end the form, the body and the screen, in that order.
    hub_ui_close();
    hub_ui_close();
    hub_ui_close();
}
