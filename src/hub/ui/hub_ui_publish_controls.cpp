// The Publish page's own controls: choice chips, the "?" help tip, the boxed
// help paragraph, the form's field label, help line, text row and dropdown,
// and the icon chooser with its preview texture and the taking over of a
// picked file.
#include "hub/ui/hub_ui_internal.h"
#include "hub/backend/hub_pictures.h"
#include "lib/thread_context.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_shell.h"
#include <math.h>

// ---- chips, help tip and help paragraph ----

i32 hub_ui_choice_chips(HubState *s, const char *id_name, const char *const *labels, u32 count, u32 selected,
                        u32 disabled) {
    // The row keeps no selection of its own. The caller passes in the selected index, takes the
    // returned one and passes it back next frame.
    UIColor well = hub_ui_color_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_WINDOW_BASE);
    UIElementDecl row = {};
    hub_ui_pad_xy(&row, 3, 3);
    row.child_gap = 3;
    row.background = well;
    hub_ui_radius(&row, 10);
    hub_ui_hairline(&row, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&row);
    // Stays -1 in a frame without a click, so a caller must test for a negative answer before
    // using it as an index into its labels.
    i32 clicked = -1;
    for (u32 i = 0; i < count; i++) {
        UIElementDecl chip = {};
        // Chip ids are the row's name plus the index, so two rows drawn in the same frame need
        // different names or their chips would share ids.
        chip.id = ui_idi(id_name, i);
        chip.height = hub_ui_fixed(32);
        hub_ui_pad_xy(&chip, 16, 0);
        chip.align_y = FLOW_ALIGN_Y_CENTER;
        hub_ui_radius(&chip, 7);
        // The row's fill is itself translucent: the chip is composed over the
        // colour the row shows, not over the row's fill read as opaque.
        if (i == selected) chip.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_ORANGE, 35.2f / 255), HUB_COLOR_INPUT_BASE);
        hub_ui_open(&chip);
        // Hover is asked of the element that is open at this point, so the test has to sit between
        // the chip's open and close. A disabled row still draws its chips and their selection with
        // the same colours; it just reports no click.
        if (hub_ui_clicked(s, !disabled && flow_open_element_hovered())) clicked = (i32)i;
        UIColor text = i == selected ? HUB_COLOR_ORANGE_TEXT : hub_ui_mix(HUB_COLOR_INPUT_BASE, HUB_COLOR_WHITE, 0.6f);
        HubTextStyle st = hub_ui_style(12, 600, text, 2);
        hub_ui_text(s, labels[i], &st);
        hub_ui_close();
    }
    hub_ui_close();
    return clicked;
}

// Draws a round "?" button and returns 1 in the frame it is clicked. It does not flip the open
// state itself: the caller owns that flag, toggles it on a 1 and decides where the help text
// appears.
u32 hub_ui_help_tip(HubState *s, FlowElementId id, f32 side, f32 font_size, u32 open, UIColor base) {
    UIElementDecl d = {};
    d.id = id;
    d.width = d.height = hub_ui_fixed(side);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    // Half the side as radius turns the square into a circle, whatever size the caller asks for.
    hub_ui_radius(&d, side * 0.5f);
    UIColor fill = open ? hub_ui_color(HUB_COLOR_ORANGE, 0.18f) : HUB_COLOR_CHIP_FILL;
    d.background = hub_ui_color_over(fill, base);
    hub_ui_hairline(&d, HUB_COLOR_HAIRLINE, base);
    hub_ui_open(&d);
    u32 clicked = hub_ui_clicked(s, flow_open_element_hovered()) ? 1 : 0;
    // The mark is white at 70% over the tip's fill as it shows on the base.
    UIColor text = hub_ui_mix(hub_ui_mix(base, UIColor{fill.r, fill.g, fill.b, 255}, fill.a / 255), HUB_COLOR_WHITE, 0.7f);
    HubTextStyle st = hub_ui_style(font_size, 700, text, 0, 0, 0, 1.0f);
    hub_ui_text(s, "?", &st);
    hub_ui_close();
    return clicked;
}

// Draws a tinted box around a help text. A positive max_width lets the box shrink to its text up
// to that width; zero or less makes it fill the space its parent gives.
void hub_ui_thread_help(HubState *s, const HubLinkRun *runs, u32 run_count, f32 max_width, f32 font_size,
                        UIColor base) {
    UIColor fill_tint = hub_ui_color(HUB_COLOR_WHITE, 0.03f);
    UIElementDecl box = {};
    box.width = max_width > 0 ? hub_ui_fit(max_width) : hub_ui_grow();
    hub_ui_pad_xy(&box, 11, 9);
    box.background = hub_ui_color_over(fill_tint, base);
    hub_ui_radius(&box, 8);
    hub_ui_hairline(&box, HUB_COLOR_HAIRLINE, base);
    hub_ui_open(&box);
    // Text colours are mixed from what the eye sees behind them. The box is white at 3% on the
    // base, so that blend is worked out first and the text is then taken 62% of the way from it to
    // white.
    UIColor shown = hub_ui_mix(base, HUB_COLOR_WHITE, fill_tint.a / 255); // the box's fill on the base
    UIColor text = hub_ui_mix(shown, HUB_COLOR_WHITE, 0.62f);
    // One run without a link is drawn as ordinary text. Several runs, or a single linked one, go
    // through the link paragraph, which needs a wrap width in advance and the background colour.
    if (run_count == 1 && !runs[0].link) {
        HubTextStyle st = hub_ui_style(font_size, 400, text, 0, 0, 0, 1.55f);
        hub_ui_text(s, runs[0].text, &st);
    } else {
        HubTextStyle st = hub_ui_style(font_size, 400, text, 0, 0, 0, 1.6f);
        // The 22 is the box's left and right padding of 11 each. A max_width of 300 leaves 278 for
        // the text, and a box without a limit wraps its links at 480 - 22 = 458, even when the box
        // itself grows wider.
        f32 width = (max_width > 0 ? max_width : 480) - 22;
        hub_ui_link_paragraph(s, ui_id("PubThreadHelpText"), runs, run_count, width, &st,
                              // The link's colour under the pointer is the threading help's own.
                              HUB_COLOR_ORANGE_TEXT, HUB_COLOR_LINK_HOVER,
                              shown);
    }
    hub_ui_close();
}

// ---- form rows ----

u32 hub_ui_form_label(HubState *s, const HubFormFieldSpec *spec, UIColor base) {
    UIElementDecl row = {};
    row.child_gap = 7;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);
    HubTextStyle st = hub_ui_style(11, 400, hub_ui_mix(base, HUB_COLOR_WHITE, HUB_TEXT_DETAIL));
    hub_ui_text(s, spec->label, &st);
    // Stays 0 for a field without a help tip, so such callers can ignore the answer. Otherwise it
    // passes on the tip's click, and the caller toggles the flag behind spec->help_open.
    u32 clicked = 0;
    if (spec->has_help_tip) clicked = hub_ui_help_tip(s, spec->help_tip_id, 16, 9, (u32)spec->help_open, base);
    hub_ui_close();
    return clicked;
}

// Draws what belongs under a field: error, hint and opened help, in that order. The three are
// independent, so a field can show all of them at once, and one with none adds no element to its
// column.
void hub_ui_form_help(HubState *s, const HubFormFieldSpec *spec, const char *help_text, UIColor base) {
    if (spec->error) {
        UIElementDecl row = {};
        row.child_gap = 6;
        row.align_y = FLOW_ALIGN_Y_CENTER;
        hub_ui_open(&row);
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_ERROR_MARK, 12, HUB_COLOR_ERROR_TEXT, 0);
        HubTextStyle st = hub_ui_style(11, 400, HUB_COLOR_ERROR_TEXT);
        hub_ui_text(s, spec->error, &st);
        hub_ui_close();
    }
    if (spec->hint) {
        HubTextStyle st = hub_ui_style(11, 400, hub_ui_mix(base, HUB_COLOR_WHITE, HUB_TEXT_DIM), 0, 0, 0, 1.5f);
        hub_ui_text(s, spec->hint, &st);
    }
    // The tip's state alone is not enough: fields without a help text pass null here and draw no
    // box.
    if (spec->help_open && help_text) {
        HubLinkRun run = {};
        run.text = help_text;
        // A max_width of 0 makes the help box as wide as the field's column.
        hub_ui_thread_help(s, &run, 1, 0, 11, base);
    }
}

void hub_ui_form_text_row(HubState *s, i32 key, const char *id_name, UITextField *field, const char *placeholder,
                          u32 error, u32 read_only, UIColor base) {
    // An editable row hands the text field to the shared input control. The result is not looked
    // at here, because the form reads the text back from the field itself in
    // hub_ui_publish_form_gather.
    if (!read_only) {
        HubTextInputSpec in = {};
        in.key = key;
        in.id = ui_id(id_name);
        in.field = field;
        in.placeholder = placeholder;
        in.height = 38;
        in.corner_radius = 9;
        in.padding_x = 12;
        in.font_size = 12.5f;
        in.base = base;
        in.error = error;
        UITextFieldResult result;
        hub_ui_text_input(&result, s, &in);
        return;
    }
    // The read-only row is a still copy of the input, with the same id, height 38, padding 12,
    // radius 9 and font size 12.5. Keep these in step with the values above, or the form shifts
    // when a publish starts or ends.
    UIElementDecl d = {};
    d.id = ui_id(id_name);
    d.width = hub_ui_grow();
    d.height = hub_ui_fixed(38);
    hub_ui_pad_xy(&d, 12, 0);
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, base);
    hub_ui_radius(&d, 9);
    hub_ui_hairline(&d, error ? HUB_COLOR_INPUT_ERROR_BORDER : HUB_COLOR_HAIRLINE, base);
    hub_ui_open(&d);
    const char *text = hub_ui_text_input_string(field);
    bool empty = !text || !text[0];
    // The placeholder colour is mixed from the well as it shows on the base, meaning the base
    // darkened by the well's own alpha, and then lightened by 26%. Real text uses the normal text
    // colour.
    UIColor color = empty ? hub_ui_mix(hub_ui_mix(base, HUB_COLOR_BLACK, HUB_COLOR_FIELD_WELL.a / 255), HUB_COLOR_WHITE, 0.26f) : HUB_COLOR_TEXT;
    HubTextStyle st = hub_ui_style(12.5f, 400, color, 3);
    // An empty field shows its placeholder in read-only mode too. A null placeholder becomes an
    // empty string before it reaches the text call.
    hub_ui_text(s, empty ? (placeholder ? placeholder : "") : text, &st);
    hub_ui_close();
}

// ---- dropdown ----

i32 hub_ui_dropdown(HubState *s, FlowElementId id, PopupState *popup, const char *current_label,
                    const char *const *options, u32 option_count, i32 selected, u32 read_only, UIColor base) {
    // Draws the closed field and, while the popup is open, its menu. The answer is the option
    // clicked in this frame or -1; the caller stores the choice and passes it back as the selected
    // index and current label.
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_grow();
    d.height = hub_ui_fixed(38);
    hub_ui_pad_xy(&d, 10, 0);
    d.child_gap = 8;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, base);
    hub_ui_radius(&d, 9);
    hub_ui_hairline(&d, HUB_COLOR_HAIRLINE, base);
    hub_ui_open(&d);
    // Closing the popup here also takes away a menu that was open when the form became read-only,
    // and keeps it from coming back by itself once editing is allowed again.
    if (read_only) {
        popup->open = 0;
    } else {
        hub_ui_popup_toggle(s, popup);
    }
    UIElementDecl label_box = {};
    label_box.width = hub_ui_grow();
    hub_ui_open(&label_box);
    HubTextStyle st = hub_ui_style(12.5f, 400, HUB_COLOR_TEXT, 3);
    hub_ui_text(s, current_label ? current_label : "", &st);
    hub_ui_close();
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHEVRON_DOWN, 10, hub_ui_mix(hub_ui_mix(base, HUB_COLOR_BLACK, HUB_COLOR_FIELD_WELL.a / 255), HUB_COLOR_WHITE, 0.6f), 0);
    hub_ui_close();

    // The menu is the field's sibling, attached to it by id: a release over
    // the menu is then no release over the field, so the toggle above keeps
    // the menu open for the option to see its click.
    if (!popup->open) return -1;
    UIColor surface = HUB_COLOR_PANEL;
    UIElementDecl menu = {};
    // The menu's id is derived from the field's id, so several dropdowns on one page get separate
    // menus.
    menu.id = flow_element_id_indexed(flow_string("Menu"), 0, id.id);
    menu.floating.attach_to = FLOW_ATTACH_TO_ELEMENT_WITH_ID;
    menu.floating.parent_id = id.id;
    menu.floating.element_attach = 0;
    menu.floating.parent_attach = 2;
    menu.floating.offset_y = 6;
    menu.floating.z_index = 20;
    // The menu takes the field's width when a layout box is known for it. Without one there is
    // nothing to measure, and the menu grows instead.
    FlowElementBox field_box = flow_element_box(id);
    menu.width = field_box.found ? hub_ui_fixed(field_box.width) : hub_ui_grow();
    hub_ui_pad_xy(&menu, 5, 5);
    menu.direction = FLOW_TOP_TO_BOTTOM;
    menu.background = surface;
    hub_ui_radius(&menu, 11);
    hub_ui_hairline(&menu, HUB_COLOR_HAIRLINE, surface);
    menu.shadow = UIShadow{HUB_COLOR_SHADOW, 0, 18, 40, -12, 0};
    hub_ui_open(&menu);
    ui_popup_hover_inside(popup);
    i32 chosen = -1;
    for (u32 i = 0; i < option_count; i++) {
        HubMenuOptionSpec o = {};
        // Options are seeded with the field's id xored with a constant. This keeps them apart from
        // the options of other dropdowns and from the menu's own id, which is seeded with the
        // plain field id.
        o.id = flow_element_id_indexed(flow_string("Opt"), i, id.id ^ 0x9e3779b9u);
        o.label = options[i];
        o.checked = (i32)i == selected;
        o.padding_y = 7;
        // The loop runs on after a hit, so the menu is drawn in full in the frame of the click.
        if (hub_ui_menu_option(s, &o)) chosen = (i32)i;
    }
    hub_ui_close();
    // The menu has already been declared for this frame, so clearing the flag makes it disappear
    // from the next one.
    if (chosen >= 0) popup->open = 0;
    return chosen;
}

// ---- the icon chooser ----

static bool hub__icon_absolute(const char *icon) { return icon[0] == '/'; }

// Tells three cases apart by the text alone, without looking at the disk: an empty string is the
// default icon, a path without a leading "/" belongs to the project, and an absolute one is shown
// by its folder. The argument must not be null.
const char *hub_ui_publish_icon_origin(const char *icon) {
    if (!icon[0]) return "Tolvar default";
    if (!hub__icon_absolute(icon)) return "From this project";
    const char *slash = strrchr(icon, '/');
    // For a file directly under the root, such as "/icon.png", the last slash is also the first.
    // Cutting there would leave an empty folder, so the root is returned as is.
    if (slash == icon) return "/";
    Allocator frame = hub_ui_frame_alloc();
    // The cut keeps what stands before the last slash: "/art/set/icon.png" gives "/art/set".
    return hub_ui_display_path(cstr_dup(frame, icon, (u32)(slash - icon)));
}

// One look at the icon being loaded: a decoded one becomes the tile's
// texture, one refused by its size marks the field.
static void hub__icon_load_poll(HubPublishForm *f) {
    // The job handle goes in by address, and hub_ui_publish_icon_load polls again just while it is
    // non-null.
    u32 state = hub_picture_poll(&f->icon_load, &f->icon_preview);
    // While the job is still loading the flag keeps the 0 it was given at the start, so no size
    // error shows before the picture has been judged.
    if (state != HUB_PICTURE_LOADING) f->icon_too_large = state == HUB_PICTURE_TOO_LARGE;
}

void hub_ui_publish_icon_load(HubState *s, const char *config_folder) {
    HubPublishForm *f = &s->publish_form;
    // The path last handled acts as the cache key. An unchanged path costs one comparison and at
    // most a poll, which lets the chooser call this in each frame it is drawn.
    if (cstr_equal(f->icon, f->icon_preview_path)) {
        if (f->icon_load) hub__icon_load_poll(f);
        return;
    }
    // A new path makes the old preview worthless. A generation of 0 marks a handle with no texture
    // behind it, so there is nothing to destroy then. The handle is cleared right after, so the
    // tile cannot draw a destroyed texture.
    if (handle_generation(f->icon_preview.id)) gpu_destroy_texture(f->icon_preview);
    f->icon_preview = {};
    hub_picture_free(f->icon_load);
    f->icon_load = nullptr;
    // Reset with the path, or the size error of the previous icon would stand beside the new one
    // until its load ends.
    f->icon_too_large = 0;
    // Noted before anything can end the function early. An empty icon thus counts as handled, and
    // a picture that fails to load is not started again in the next frame.
    cstr_copy(f->icon_preview_path, f->icon, sizeof f->icon_preview_path);
    if (!f->icon[0]) return;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *path = f->icon;
    // An icon inside the project is stored relative to the config folder: "art/icon.png" under
    // "/g/cfg" is read from "/g/cfg/art/icon.png".
    if (!hub__icon_absolute(f->icon)) path = format_string(a, "%/%", config_folder ? config_folder : "", f->icon).value;
    // Read, judged and decoded on the picture thread: only a regular file of
    // a sane size is read, a large picture never holds the frame, and one
    // above the icon limit is refused by its header.
    HubPictureDesc desc = {};
    desc.path = path;
    desc.what = "publish icon";
    desc.box = hub_picture_box(HUB_PUBLISH_ICON_TILE, HUB_PUBLISH_ICON_TILE, s->render_scale);
    f->icon_load = hub_picture_load(&desc);
    // Polled once right away, so a result that is already there shows in this frame instead of the
    // next.
    hub__icon_load_poll(f);
}

// Turns a picked file into the form's icon value. A file inside the project's config folder is
// stored relative to it, and one from elsewhere keeps its absolute path. Just the form changes
// here; the project file is written by a later save.
void hub_ui_publish_icon_picked(HubState *s, const char *picked) {
    HubBackend *b = &s->backend;
    i32 p = b->publish.project_index;
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. A null path is ignored and leaves the form's icon as it was.
    if (p < 0 || (u32)p >= b->project_count || !picked) return;
    // On this host "\" is a file-name byte, not a separator: both paths are
    // taken as the OS gave them.
    ScratchArena scratch;
    const char *config = hub_projects_config_dir(&b->projects[p]);
    // Works on a copy because trailing slashes are cut off in place below. Without that cut,
    // "/g/cfg/" would be one byte too long for the separator test.
    char *folder = cstr_dup(scratch.alloc(), config, (u32)strlen(config));
    u32 folder_len = (u32)strlen(folder);
    while (folder_len > 0 && folder[folder_len - 1] == '/') folder[--folder_len] = 0;
    u32 path_len = (u32)strlen(picked);
    const char *icon = picked;
    // With the folder "/g/cfg" (6 bytes), "/g/cfg/art/i.png" has a slash at index 6 and becomes
    // "art/i.png". "/g/cfg2/i.png" has a "2" there and stays absolute. The length test comes
    // first, so that neither the index nor the compare reads past the picked path, and a name must
    // follow the slash.
    if (path_len > folder_len + 1 && picked[folder_len] == '/' && memcmp(picked, folder, folder_len) == 0)
        icon = picked + folder_len + 1;
    // Nothing is loaded here. The next hub_ui_publish_icon_load sees that the path differs from
    // the one it last handled and starts the preview.
    cstr_copy(s->publish_form.icon, icon, sizeof s->publish_form.icon);
}

void hub_ui_icon_chooser(HubState *s, const char *config_folder, u32 read_only, UIColor base) {
    // Runs before any drawing, so the tile and the line under the name both use the newest poll
    // result.
    hub_ui_publish_icon_load(s, config_folder);
    HubPublishForm *f = &s->publish_form;
    const char *icon = f->icon;
    bool logo = handle_generation(s->logo_texture.id) != 0;
    // True when there is no picture at all to show: no icon is chosen and the logo texture does
    // not exist. The tile then draws the brand glyph on a gradient.
    bool nothing = !icon[0] && !logo;

    UIElementDecl row = {};
    row.id = ui_id("PubIcon");
    row.width = hub_ui_grow();
    row.child_gap = 12;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);

    UIElementDecl tile = {};
    tile.width = tile.height = hub_ui_fixed(HUB_PUBLISH_ICON_TILE);
    tile.align_x = FLOW_ALIGN_X_CENTER;
    tile.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&tile, 10);
    hub_ui_hairline(&tile, HUB_COLOR_HAIRLINE, base);
    // A picture of another shape is cover-fitted and cropped by the tile.
    tile.clip.horizontal = tile.clip.vertical = 1;
    tile.clip.no_scroll_x = tile.clip.no_scroll_y = 1;
    if (nothing) {
        tile.background = HUB_COLOR_WHITE;
        hub_ui_brand_gradient(&tile.gradient, 1.0f);
    } else {
        tile.background = HUB_COLOR_ICON_TILE_BASE; // the icon chooser's tile behind a picture
    }
    hub_ui_open(&tile);
    // The tile falls through four cases: the brand glyph, the logo for a project without an icon,
    // the decoded preview, and a plain picture glyph. The last one covers an icon that is still
    // loading as well as one that could not be shown.
    if (nothing) hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_BRAND, 24, HUB_COLOR_WHITE, 0);
    else if (!icon[0]) hub_ui_image_fit(s->logo_texture, HUB_PUBLISH_ICON_TILE, HUB_PUBLISH_ICON_TILE);
    else if (handle_generation(f->icon_preview.id)) hub_ui_image_fit(f->icon_preview, HUB_PUBLISH_ICON_TILE, HUB_PUBLISH_ICON_TILE);
    else hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_IMAGE, 18, hub_ui_color(HUB_COLOR_WHITE, 0.5f), 0);
    hub_ui_close();

    UIElementDecl col = {};
    col.width = hub_ui_grow();
    col.child_gap = 2;
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&col);
    const char *slash = strrchr(icon, '/');
    // Shows the bare file name: "art/icon.png" gives "icon.png", and a path without a slash is
    // shown whole.
    const char *line1 = !icon[0] ? "Tolvar default icon" : slash ? slash + 1 : icon;
    bool too_large = icon[0] && f->icon_too_large;
    // A size refusal takes the place of the origin line, so the row keeps its two lines and its
    // height.
    const char *line2 = too_large ? HUB_PUBLISH_ICON_TOO_LARGE : hub_ui_publish_icon_origin(icon);
    HubTextStyle st1 = hub_ui_style(12, 600, HUB_COLOR_TEXT, 3);
    hub_ui_text(s, line1, &st1);
    UIColor line2_color = too_large ? HUB_COLOR_ERROR_TEXT : hub_ui_mix(base, HUB_COLOR_WHITE, 0.36f);
    HubTextStyle st2 = hub_ui_style(10.5f, 400, line2_color, 3);
    hub_ui_text(s, line2, &st2);
    hub_ui_close();

    // "Use default" is offered just while an icon is set. An empty string is the stored form of
    // the default, so clearing the first byte is the whole change.
    HubButtonSpec desc = {.base = base, .height = 32, .padding_x = 13, .corner_radius = 8, .disabled = read_only};
    if (icon[0] && hub_ui_role_button(s, ui_id("PubIconDefault"), "Use default", HUB_BUTTON_SECONDARY, &desc))
        f->icon[0] = 0;
    bool picking = s->pending_pick == HUB_PICK_PUBLISH_ICON;
    // pending_pick has room for one file dialog, so this button is also off while a pick for
    // another purpose is open. The label says "Choosing" just for the icon's own pick.
    desc.disabled = read_only || s->pending_pick != HUB_PICK_NONE;
    if (hub_ui_role_button(s, ui_id("PubIconChoose"), picking ? "Choosing\xE2\x80\xA6" : "Choose\xE2\x80\xA6",
                           HUB_BUTTON_SECONDARY, &desc) &&
        s->pending_pick == HUB_PICK_NONE) {
        const char *start = config_folder && config_folder[0] ? config_folder : nullptr;
        // The dialog's answer does not come back from this call. pending_pick is set after a
        // successful start, so a dialog that could not open does not leave the button disabled.
        if (os_pick_file_begin("Choose an icon", start, "Images", "*.png;*.jpg;*.jpeg"))
            s->pending_pick = HUB_PICK_PUBLISH_ICON;
    }
    hub_ui_close();
}
