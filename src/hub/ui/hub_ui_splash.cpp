// The splash and the update-required screen: one centred column over the
// backdrop art, filling the window.
#include "hub/ui/hub_ui_internal.h"

// A full-window stack clipped to the window, over the backdrop art.
static void hub__open_screen(HubState *s, const char *id, const char *art_id) {
    // The screen element is left open on return, with the backdrop as its first child so that
    // whatever the caller adds next stacks over the art. Each caller must end with one extra
    // hub_ui_close for it, as hub_ui_splash and hub_ui_update_required do.
    UIElementDecl screen = {};
    screen.id = ui_id(id);
    screen.width = hub_ui_grow();
    screen.height = hub_ui_grow();
    screen.direction = FLOW_STACK;
    screen.align_x = FLOW_ALIGN_X_CENTER;
    screen.align_y = FLOW_ALIGN_Y_CENTER;
    screen.clip.horizontal = 1;
    screen.clip.vertical = 1;
    screen.clip.no_scroll_x = 1;
    screen.clip.no_scroll_y = 1;
    screen.background = HUB_COLOR_WINDOW_BASE;
    hub_ui_open(&screen);
    hub_ui_backdrop(s, ui_id(art_id));
}

// Leaves the box open, so the caller adds its content and closes it. Only margin[2] is set; the
// other sides stay zero.
static void hub__open_box(u16 margin_top) {
    UIElementDecl box = {};
    box.margin[2] = margin_top;
    hub_ui_open(&box);
}

// ---- splash ----

const char *hub_ui_splash_status(const HubState *s) {
    const HubUpdateState *u = &s->backend.update;
    // new_version is read only when a staged update is being applied. In the format string the
    // lone % takes the next argument, so a new_version of 1.4.0 reads "Updating to v1.4.0…". The
    // result is either a literal or frame-allocated text, so a caller must not free it.
    if (!u->applying_staged) return "Starting Tolvar Studio\xE2\x80\xA6";
    return format_string(hub_ui_frame_alloc(), "Updating to v%\xE2\x80\xA6", u->new_version).value;
}

void hub_ui_splash(HubState *s) {
    hub__open_screen(s, "Splash", "SplashArt");
    UIElementDecl body = {};
    body.id = ui_id("SplashBody");
    body.width = hub_ui_grow();
    body.height = hub_ui_grow();
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.align_x = FLOW_ALIGN_X_CENTER;
    body.align_y = FLOW_ALIGN_Y_CENTER;
    // Two elements are open from here on, the screen and this body. The small boxes and the track
    // below each close themselves, and the last two calls of the function close the body and then
    // the screen.
    hub_ui_open(&body);

    hub_ui_brand_image(s, 203, 162, HUB_COLOR_TEXT_BRIGHT);
    hub__open_box(9);
    HubTextStyle word = hub_ui_style(11, 400, hub_ui_color_over(hub_ui_color(HUB_COLOR_WHITE, 0.38f), HUB_COLOR_WINDOW_BASE));
    word.letter_spacing = 0.5f;
    hub_ui_text(s, "STUDIO", &word);
    hub_ui_close();

    UIElementDecl track = {};
    track.id = ui_id("SplashTrack");
    track.width = hub_ui_fixed(190);
    track.height = hub_ui_fixed(3);
    track.margin[2] = 40;
    hub_ui_radius(&track, 20);
    // The clip keeps the moving bar inside the track's 190 by 3 area. hub_ui_busy_bar is given the
    // same 190, so the two widths must change together.
    track.clip.horizontal = 1;
    track.clip.vertical = 1;
    track.clip.no_scroll_x = 1;
    track.clip.no_scroll_y = 1;
    track.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_WHITE, 0.08f), HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&track);
    hub_ui_busy_bar(s, 190, 0.44f);
    hub_ui_close();

    hub__open_box(16);
    HubTextStyle status = hub_ui_style(11, 400, hub_ui_color_over(hub_ui_color(HUB_COLOR_WHITE, 0.26f), HUB_COLOR_WINDOW_BASE));
    hub_ui_text(s, hub_ui_splash_status(s), &status);
    hub_ui_close();

    hub_ui_close();
    hub_ui_close();
}

// ---- update required ----

u32 hub_ui_whole_mib(u64 bytes) { return (u32)((bytes + 524288) >> 20); }

static void hub__required_message(HubState *s) {
    const HubUpdateState *u = &s->backend.update;
    Allocator frame = hub_ui_frame_alloc();
    // The manual case names only the running version, because there the user fetches the new one
    // by hand; every other state names both versions, in the order of the two % marks.
    const char *text =
        u->state == HUB_UPDATE_MANUAL
            ? format_string(frame,
                            "This version of Tolvar Studio (v%) is no longer supported. Download the new version to "
                            "continue.",
                            u->current_version)
                  .value
            : format_string(frame,
                            "This version of Tolvar Studio (v%) is no longer supported. Updating to v%\xE2\x80\xA6",
                            u->current_version, u->new_version)
                  .value;
    UIElementDecl box = {};
    box.width = hub_ui_fit(400);
    hub_ui_open(&box);
    HubTextStyle st = hub_ui_style(13, 400, HUB_COLOR_TEXT_MUTED);
    st.line_height = 1.6f;
    st.align = FLOW_TEXT_ALIGN_CENTER;
    hub_ui_text(s, text, &st);
    hub_ui_close();
}

// The update-required screen's buttons span its column.
static const HubButtonSpec HUB_REQUIRED_PRIMARY = {
    .height = 46, .width = -1, .corner_radius = 10, .font_size = 13, .weight = 700};
static const HubButtonSpec HUB_REQUIRED_QUIT = {.height = 42, .width = -1, .corner_radius = 10, .font_size = 12.5f};

// Opens the column and leaves it open for the caller to close. Without centred, both alignments
// keep the zero value from the initialiser.
static void hub__open_column(const char *id, u16 gap, b32 centred) {
    UIElementDecl d = {};
    d.id = ui_id(id);
    d.width = hub_ui_fixed(400);
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.child_gap = gap;
    d.margin[2] = 10;
    if (centred) {
        d.align_x = FLOW_ALIGN_X_CENTER;
        d.align_y = FLOW_ALIGN_Y_CENTER;
    }
    hub_ui_open(&d);
}

static void hub__required_failed(HubState *s) {
    hub__open_column("RequiredFailed", 14, 1);
    hub_ui_error_line(s, ui_id("RequiredError"), "Couldn\xE2\x80\x99t download the update \xE2\x80\x94 check your connection",
                      400);
    // The button is drawn and tested in one call, so the retry starts in the middle of declaring
    // the column. The close below must run whether or not it was pressed.
    if (hub_ui_role_button(s, ui_id("RequiredRetry"), "Retry", HUB_BUTTON_PRIMARY, &HUB_REQUIRED_PRIMARY))
        hub_update_retry(&s->backend);
    hub_ui_close();
}

static void hub__required_manual(HubState *s) {
    hub__open_column("RequiredManual", 10, 0);
    if (hub_ui_role_button(s, ui_id("RequiredDownload"), "Download", HUB_BUTTON_PRIMARY, &HUB_REQUIRED_PRIMARY))
        hub_update_open_download_page(&s->backend);
    if (hub_ui_role_button(s, ui_id("RequiredQuit"), "Quit", HUB_BUTTON_OUTLINE_GLASS, &HUB_REQUIRED_QUIT))
        s->backend.quit_request = 1;
    hub_ui_close();
}

// Shown for every state other than forced-failed and manual, so it must cope with a download that
// has no known size yet.
static void hub__required_progress(HubState *s) {
    const HubUpdateState *u = &s->backend.update;
    b32 applying = u->state == HUB_UPDATE_APPLYING;
    UIElementDecl box = {};
    box.id = ui_id("RequiredProgress");
    box.width = hub_ui_fixed(400);
    hub_ui_pad_xy(&box, 16, 14);
    box.child_gap = 9;
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.margin[2] = 10;
    hub_ui_radius(&box, 11);
    box.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.72f), HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&box, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_open(&box);

    UIElementDecl row = {};
    row.width = hub_ui_grow();
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);
    // This growing box takes the row's spare width, which pushes the detail text to the far end.
    UIElementDecl grow = {};
    grow.width = hub_ui_grow();
    hub_ui_open(&grow);
    HubTextStyle label = hub_ui_style(12, 600, HUB_COLOR_TEXT_HEADING);
    hub_ui_text(s, applying ? "Restarting\xE2\x80\xA6" : "Downloading", &label);
    hub_ui_close();
    // hub_ui_whole_mib adds half a MiB (524288) before shifting by 20, so it rounds to the
    // nearest: 1572864 of 10485760 bytes reads "2 of 10 MB". While applying, the detail is empty
    // but the text element is still declared.
    const char *detail =
        applying ? ""
                 : format_string(hub_ui_frame_alloc(), "% of % MB", hub_ui_whole_mib(u->bytes_done), hub_ui_whole_mib(u->size))
                       .value;
    HubTextStyle detail_style = hub_ui_style(11.5f, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DETAIL));
    hub_ui_text(s, detail, &detail_style);
    hub_ui_close();

    // Applying shows a full bar whatever the byte counts say, and a size of zero gives an empty
    // bar instead of a division by zero. Otherwise 1572864 of 10485760 bytes gives 0.15.
    f32 fraction = applying ? 1.0f : u->size ? (f32)((f64)u->bytes_done / (f64)u->size) : 0.0f;
    hub_ui_progress_bar(s, ui_id("RequiredBar"), 0, 6, 6, fraction, 0, HUB_COLOR_WINDOW_BASE);
    hub_ui_close();
}

void hub_ui_update_required(HubState *s) {
    const HubUpdateState *u = &s->backend.update;
    hub__open_screen(s, "Required", "RequiredArt");

    UIElementDecl body = {};
    body.id = ui_id("RequiredBody");
    body.width = hub_ui_grow();
    body.height = hub_ui_grow();
    hub_ui_pad_xy(&body, 30, 30);
    body.child_gap = 14;
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.align_x = FLOW_ALIGN_X_CENTER;
    body.clip.horizontal = 1;
    body.clip.vertical = 1;
    // Only sideways scrolling is switched off here. no_scroll_y stays zero, unlike on the
    // enclosing screen, so a short window can scroll the body vertically.
    body.clip.no_scroll_x = 1;
    FlowScrollInfo scroll = flow_scroll_container(body.id);
    // The body is not open yet, so these sizes come from an earlier layout; before there is one,
    // the content counts as fitting. The half-pixel allowance absorbs rounding: 600.3 in a height
    // of 600 fits, 601 does not.
    b32 fitted = !scroll.found ||
                 scroll.contentDimensions.height <= scroll.scrollContainerDimensions.height + 0.5f;
    // Content taller than its view must start at the top, since centring it would push its
    // beginning above the edge.
    body.align_y = fitted ? FLOW_ALIGN_Y_CENTER : FLOW_ALIGN_Y_TOP;
    FlowVector2 offset = hub_ui_scroll_position(body.id);
    body.clip.child_offset_x = offset.x;
    body.clip.child_offset_y = offset.y;
    hub_ui_open(&body);

    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_BRAND, 66, HUB_COLOR_TEXT_BRIGHT, 0);
    hub__open_box(10);
    HubTextStyle title = hub_ui_style(24, 500, HUB_COLOR_TEXT_HEADING);
    title.display = 1;
    hub_ui_text(s, "Update required", &title);
    hub_ui_close();
    hub__required_message(s);
    // Exactly one of the three panels follows the message, and each opens and closes its own
    // elements, so the two closes below match the body and the screen.
    if (u->state == HUB_UPDATE_FORCED_FAILED) hub__required_failed(s);
    else if (u->state == HUB_UPDATE_MANUAL) hub__required_manual(s);
    else hub__required_progress(s);

    hub_ui_close();
    hub_ui_close();
}
