// The panels under the Publish page's main panel: the running publish with
// its stage and bar, the outputs of a publish that succeeded, and the error of
// one that failed. They keep no state; the page picks which one shows.
#include "hub/ui/hub_ui_internal.h"
#include "lib/thread_context.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_shell.h"
#include <math.h>


// "Web · Multi-threaded" or "Web · Single-threaded" for the web, else the
// target's own label.
static const char *hub__target_text(HubPublishTarget target, u32 multi) {
    // The thread mode is named for the web alone. For any other target multi is ignored, so
    // callers can pass a record's web_multi_thread without looking at the target first.
    if (target != HUB_PUBLISH_WEB) return hub_publish_target_label(target);
    return multi ? "Web \xC2\xB7 Multi-threaded" : "Web \xC2\xB7 Single-threaded";
}

// Accepts a single path component: an empty name, one with a slash, "." and ".." all fail.
// "Game.dmg" passes, while "web/Game" and ".." do not. Both the output folder check and the file
// list rely on this.
static bool hub__plain_name(const char *name) {
    return name[0] && !strchr(name, '/') && !cstr_equal(name, ".") && !cstr_equal(name, "..");
}

// Looks for the last "/publish/" in the path and accepts the folder only if exactly one plain name
// follows it. "/home/me/publish/web" leaves "web" and passes; "/home/me/publish/a/b" leaves "a/b"
// and fails, as does a path that ends in "/publish/". Null and empty paths fail before any search.
bool hub_ui_publish_output_folder_ok(const char *folder) {
    if (!folder || !folder[0]) return false;
    const char *marker = nullptr;
    // The search moves on by one character, not by the marker's length, because two matches can
    // share a slash. In "/a/publish/publish/web" the second match begins at the slash that ends
    // the first, and only that one leaves the plain name "web".
    for (const char *p = strstr(folder, "/publish/"); p; p = strstr(p + 1, "/publish/")) marker = p;
    // 9 is the length of "/publish/", so the test begins at the first character after the marker.
    // The two must change together.
    return marker && hub__plain_name(marker + 9);
}

// Only fills in the declaration. The caller opens it, adds its content and must close it again.
// The border and fill are blended over the window's base colour, so these panels belong on that
// surface.
UIElementDecl hub_ui_publish_panel_frame(FlowElementId id, UIColor border, u32 highlighted, u16 child_gap) {
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_grow();
    d.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad_xy(&d, 18, 16);
    d.child_gap = child_gap;
    hub_ui_radius(&d, 12);
    hub_ui_hairline(&d, border, HUB_COLOR_WINDOW_BASE);
    d.background = hub_ui_color_over(HUB_COLOR_SURFACE_FILL, HUB_COLOR_WINDOW_BASE);
    // The highlighted look runs from a 7% orange tint to the fill the plain panel has. Both ends
    // are blended over the window base first, as the plain fill is.
    if (highlighted) {
        d.background = HUB_COLOR_WHITE;
        hub_ui_linear_gradient(&d.gradient, 120, hub_ui_color_over(hub_ui_color(HUB_COLOR_ORANGE, 0.07f), HUB_COLOR_WINDOW_BASE), 0,
                                hub_ui_color_over(HUB_COLOR_SURFACE_FILL, HUB_COLOR_WINDOW_BASE), 1);
    }
    return d;
}

// A circle holding a mark, beside the panel's title.
static void hub__title_row(HubState *s, const char *glyph, f32 glyph_size, UIColor circle, UIColor mark,
                           const char *title) {
    // Opens and closes both of its elements itself, so the caller's panel is the open element
    // again when it returns.
    UIElementDecl row = {};
    row.width = hub_ui_grow();
    row.child_gap = 11;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);
    UIElementDecl dot = {};
    dot.width = dot.height = hub_ui_fixed(26);
    // Half of the 26 set above, which turns the square into a circle. Change both together.
    hub_ui_radius(&dot, 13);
    dot.align_x = FLOW_ALIGN_X_CENTER;
    dot.align_y = FLOW_ALIGN_Y_CENTER;
    dot.background = hub_ui_color_over(circle, HUB_COLOR_CARD_BASE);
    hub_ui_open(&dot);
    hub_ui_icon(s, FlowElementId{}, glyph, glyph_size, mark, 0);
    hub_ui_close();
    HubTextStyle st = hub_ui_style(13.5f, 700, HUB_COLOR_TEXT_HEADING);
    hub_ui_text(s, title, &st);
    hub_ui_close();
}

// Redrawn from the job's last progress record on each call. Which text and which kind of bar
// appear depends on that record alone, so nothing here has to be reset between stages.
void hub_ui_publish_progress(HubState *s) {
    const HubPublishJob *j = &s->backend.publish.job;
    const ProgressRecord *rec = &j->last_record;
    Allocator frame = hub_ui_frame_alloc();
    UIElementDecl panel = hub_ui_publish_panel_frame(ui_id("PubProgress"), HUB_COLOR_SELECTION, 0, 12);
    hub_ui_open(&panel);

    UIElementDecl row = {};
    row.width = hub_ui_grow();
    row.child_gap = 12;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);
    hub_ui_spinner(s, HUB_GLYPH_SPINNER, 14, HUB_COLOR_ORANGE_TEXT, HUB_SPIN_STATUS);
    UIElementDecl col = {};
    col.width = hub_ui_grow();
    col.child_gap = 3;
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&col);
    HubTextStyle title = hub_ui_style(13, 700, HUB_COLOR_TEXT_HEADING);
    hub_ui_text(s, format_string(frame, "Publishing for %", hub__target_text(j->target, j->web_multi_thread)).value,
                &title);
    // Records of kind 10 get their text here; the others go through the text shared with builds.
    // That may return null, and the line then reads "Preparing…" so the row keeps its second line.
    const char *stage = rec->kind == 10 ? "Packaging" : hub_ui_build_stage_text(rec);
    HubTextStyle stage_style = hub_ui_style(11, 400, hub_ui_mix(HUB_COLOR_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_DETAIL), 3);
    hub_ui_text(s, stage ? stage : "Preparing\xE2\x80\xA6", &stage_style);
    hub_ui_close();
    const HubButtonSpec cancel = {
        .base = HUB_COLOR_CARD_BASE, .height = 32, .padding_x = 15, .corner_radius = 8, .font_size = 12};
    // A press only passes the request to the backend. The panel goes on drawing the job as it
    // stands until the page picks another one.
    if (hub_ui_role_button(s, ui_id("PubCancel"), "Cancel", HUB_BUTTON_OUTLINE, &cancel))
        hub_publish_cancel(&s->backend);
    hub_ui_close();

    // A fraction is shown only for a record of kind 1 with a total. With a = 30 and b = 120 the
    // bar stands at 0.25. Testing b also keeps the division from running on zero; such a record
    // gets the moving bar instead.
    bool determinate = rec->kind == 1 && rec->b != 0;
    f32 fraction = determinate ? (f32)rec->a / (f32)rec->b : 0;
    UIElementDecl track_box = {};
    track_box.width = hub_ui_grow();
    hub_ui_open(&track_box);
    FlowElementId track_id = ui_id("PubProgressTrack");
    // Drawn in both cases. Without a known fraction it stays at 0 and serves as the empty track
    // that the moving bar is laid over.
    hub_ui_progress_bar(s, track_id, 0, 3, 3, fraction, 0, HUB_COLOR_CARD_BASE);
    if (!determinate) {
        // The sweep needs a width in numbers, so it is taken from the track's laid-out box. While
        // no box is found the width is 0 and the sweep takes up no room.
        FlowElementBox track = flow_element_box(track_id);
        f32 width = track.found ? track.width : 0;
        UIElementDecl sweep = {};
        // Floating on the track by its id puts the sweep over it instead of below it in the
        // column, so the panel's height is the same for both kinds of bar.
        sweep.floating.attach_to = FLOW_ATTACH_TO_ELEMENT_WITH_ID;
        sweep.floating.parent_id = track_id.id;
        sweep.width = hub_ui_fixed(width);
        sweep.height = hub_ui_fixed(3);
        hub_ui_radius(&sweep, 3);
        // Cuts the moving bar off at the ends of the track. Scrolling is turned off on both axes
        // because this clip is only a mask.
        sweep.clip.horizontal = sweep.clip.vertical = 1;
        sweep.clip.no_scroll_x = sweep.clip.no_scroll_y = 1;
        hub_ui_open(&sweep);
        hub_ui_busy_bar(s, width, 0.3f);
        hub_ui_close();
    }
    hub_ui_close();

    hub_ui_close();
}

// The row index goes into the element id, so it must differ between the rows of one list. base is
// the colour of the surface under the row, and kind may be null.
void hub_ui_publish_file_row(HubState *s, u32 row, const HubPublishOutput *output, const char *kind, u32 last,
                             UIColor base) {
    Allocator frame = hub_ui_frame_alloc();
    UIElementDecl d = {};
    d.id = ui_idi("PubFile", row);
    d.width = hub_ui_grow();
    hub_ui_pad_xy(&d, 13, 10);
    d.child_gap = 11;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_BLACK, 0.25f), base);
    // Text and icon colours are mixed from this colour rather than from base, so their contrast is
    // measured against the darkened row they sit on.
    const UIColor shown = hub_ui_mix(base, HUB_COLOR_BLACK, 0.25f); // the row's fill on the base
    if (!last) {
        d.border.color = hub_ui_color_over(hub_ui_color(HUB_COLOR_HAIRLINE_HUE, 0.7f), base);
        d.border.bottom = 1;
    }
    hub_ui_open(&d);
    hub_ui_icon(s, FlowElementId{}, output->is_folder ? HUB_GLYPH_FOLDER : HUB_GLYPH_FILE, 14,
                hub_ui_mix(shown, HUB_COLOR_WHITE, HUB_TEXT_BODY), 0);
    UIElementDecl col = {};
    col.width = hub_ui_grow();
    col.child_gap = 2;
    col.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open(&col);
    HubTextStyle name = hub_ui_style(12.5f, 600, HUB_COLOR_TEXT, 3);
    hub_ui_text(s, output->name, &name);
    // An empty detail leaves the name alone on the row. Otherwise kind, when given, is added after
    // a dot: "Folder" with "Multi-threaded" reads "Folder · Multi-threaded".
    if (output->detail[0]) {
        const char *detail = kind ? format_string(frame, "% \xC2\xB7 %", output->detail, kind).value : output->detail;
        HubTextStyle st = hub_ui_style(10.5f, 400, hub_ui_mix(shown, HUB_COLOR_WHITE, 0.38f), 3);
        hub_ui_text(s, detail, &st);
    }
    hub_ui_close();
    HubTextStyle size = hub_ui_style(11.5f, 400, hub_ui_mix(shown, HUB_COLOR_WHITE, 0.5f), 2);
    hub_ui_text(s, hub_ui_format_bytes(output->size), &size);
    hub_ui_close();
}

void hub_ui_publish_success(HubState *s, u32 project, const HubPublishResult *result, u32 can_publish) {
    Allocator frame = hub_ui_frame_alloc();
    UIElementDecl panel = hub_ui_publish_panel_frame(ui_id("PubSuccess"), HUB_COLOR_FIX_BORDER_LIGHT, 1, 14);
    hub_ui_open(&panel);
    const char *target = hub__target_text(result->target, result->web_multi_thread);
    hub__title_row(s, HUB_GLYPH_SUCCESS, 13, hub_ui_color(HUB_COLOR_ORANGE, 0.16f), HUB_COLOR_ORANGE_TEXT,
                   format_string(frame, "Published for %", target).value);

    // A product name that is no plain file name made a folder elsewhere:
    // nothing in it is listed, and it is not opened.
    bool folder_ok = hub_ui_publish_output_folder_ok(result->output_folder);
    // With no outputs, or a folder that fails the check, the whole frame is left out, so no empty
    // box is drawn.
    if (folder_ok && result->output_count > 0) {
        UIElementDecl list = {};
        list.width = hub_ui_grow();
        list.direction = FLOW_TOP_TO_BOTTOM;
        hub_ui_radius(&list, 9);
        list.clip.horizontal = list.clip.vertical = 1;
        list.clip.no_scroll_x = list.clip.no_scroll_y = 1;
        hub_ui_hairline(&list, HUB_COLOR_HAIRLINE, HUB_COLOR_CARD_BASE);
        hub_ui_open(&list);
        const char *kind = nullptr;
        if (result->target == HUB_PUBLISH_WEB) kind = result->web_multi_thread ? "Multi-threaded" : "Single-threaded";
        // The count comes with the result, so it is capped before it is used as an index into
        // outputs.
        u32 count = result->output_count < HUB_PUBLISH_MAX_OUTPUTS ? result->output_count : HUB_PUBLISH_MAX_OUTPUTS;
        // Finds the last row that will be drawn, which need not be the last output. For "a.zip",
        // "b" and "x/y" it is 1, so "b" goes without a divider though another entry follows. If no
        // name is plain, last stays 0 but the second loop draws nothing.
        u32 last = 0;
        for (u32 i = 0; i < count; i++)
            if (hub__plain_name(result->outputs[i].name)) last = i;
        for (u32 i = 0; i < count; i++)
            if (hub__plain_name(result->outputs[i].name))
                hub_ui_publish_file_row(s, i, &result->outputs[i], kind, i == last, HUB_COLOR_CARD_BASE);
        hub_ui_close();
    }

    // Targets other than macOS and the web leave this null and get no hint line.
    const char *hint = nullptr;
    if (result->target == HUB_PUBLISH_MACOS) hint = "Give players the .dmg.";
    if (result->target == HUB_PUBLISH_WEB) hint = "Upload this folder to your web server.";
    if (hint) {
        HubTextStyle st = hub_ui_style(12, 400, hub_ui_mix(HUB_COLOR_CARD_BASE, HUB_COLOR_WHITE, 0.6f));
        hub_ui_text(s, hint, &st);
    }

    UIElementDecl buttons = {};
    buttons.child_gap = 10;
    hub_ui_open(&buttons);
    // A spinner from the press until the folder's handler is done, so a slow
    // one is seen to be at work.
    const u32 revealing = folder_ok && hub_open_folder_starting(&s->backend, result->output_folder);
    const HubButtonSpec reveal = {.base = HUB_COLOR_CARD_BASE,
                                  .height = 38,
                                  .padding_x = 18,
                                  .corner_radius = 9,
                                  .font_size = 12,
                                  .weight = 700,
                                  .busy = revealing};
    // The button is there even when the folder fails the check; a press then reports an error in
    // the status instead of opening anything. While an earlier press is still being handled,
    // further ones are dropped, so the folder is not opened twice.
    if (hub_ui_role_button(s, ui_id("PubReveal"), "Show in folder", HUB_BUTTON_PRIMARY, &reveal) && !revealing) {
        if (!folder_ok) hub_status_error(&s->backend, "Failed to open the folder");
        else hub_open_folder(&s->backend, result->output_folder);
    }

    // The box exists to fade the button as a whole when publishing is not possible. The button is
    // disabled separately below, as opacity does not stop a press.
    UIElementDecl again_box = {};
    if (!can_publish) {
        again_box.has_opacity = 1;
        again_box.opacity = 0.4f;
    }
    hub_ui_open(&again_box);
    const HubButtonSpec again = {.base = HUB_COLOR_CARD_BASE,
                                 .height = 38,
                                 .padding_x = 16,
                                 .corner_radius = 9,
                                 .font_size = 12,
                                 .disabled = !can_publish};
    if (hub_ui_role_button(s, ui_id("PubAgain"), "Publish again", HUB_BUTTON_OUTLINE, &again))
        hub_ui_publish_start(s, project);
    hub_ui_close();
    hub_ui_close();

    hub_ui_close();
}

// Takes the same arguments as the success panel, and Retry starts a publish through the same call
// as "Publish again". Nothing from the failed result is handed on, only the project.
void hub_ui_publish_failed(HubState *s, u32 project, const HubPublishResult *result, u32 can_publish) {
    Allocator frame = hub_ui_frame_alloc();
    UIElementDecl panel = hub_ui_publish_panel_frame(ui_id("PubFailed"), hub_ui_color(HUB_COLOR_FAILURE, 0.45f), 0, 12);
    hub_ui_open(&panel);
    const char *target = hub__target_text(result->target, result->web_multi_thread);
    hub__title_row(s, HUB_GLYPH_ERROR_ALT, 12, hub_ui_color(HUB_COLOR_FAILURE, 0.14f), HUB_COLOR_ERROR_TEXT,
                   format_string(frame, "Publish failed \xC2\xB7 %", target).value);

    UIElementDecl box = {};
    box.width = hub_ui_grow();
    hub_ui_pad_xy(&box, 11, 9);
    box.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_FAILURE, 0.08f), HUB_COLOR_CARD_BASE);
    hub_ui_radius(&box, 8);
    hub_ui_hairline(&box, hub_ui_color(HUB_COLOR_FAILURE, 0.35f), HUB_COLOR_CARD_BASE);
    hub_ui_open(&box);
    HubTextStyle st = hub_ui_style(11.5f, 400, HUB_COLOR_ERROR_BLOCK_TEXT, 0, 0, 0, 1.55f);
    // strnlen stops at the size of the field, so a message that fills it without a terminator is
    // not read past its end. The text shown is a copy in the frame's allocator.
    const char *message = cstr_dup(frame, result->message, (u32)strnlen(result->message, sizeof result->message));
    hub_ui_text(s, hub_ui_temp_string(message), &st);
    hub_ui_close();

    const HubButtonSpec retry = {.base = HUB_COLOR_CARD_BASE,
                                 .height = 36,
                                 .padding_x = 16,
                                 .gap = 8,
                                 .corner_radius = 9,
                                 .font_size = 12,
                                 .weight = 700,
                                 .disabled = !can_publish};
    if (hub_ui_role_button(s, ui_id("PubRetry"), "Retry", HUB_BUTTON_FIX, &retry)) hub_ui_publish_start(s, project);

    hub_ui_close();
}
