// The template gallery at the top of the New Project page: a searchable grid
// of the chosen engine's templates with previews and download status, the
// download overlay (download, progress with cancel, retry), delete, and the
// message blocks for no engine, checking, offline and nothing found.
#include "hub/ui/hub_ui_internal.h"

// Shared by the grid's layout and by the step in hub__gallery_next_row, so that one click on the
// hint moves by a card's height plus the real gap.
static const f32 HUB_TEMPLATE_ROW_GAP = 14; // between the gallery's rows of cards

// Makes the card the form's chosen template.
static void hub__choose(HubBackend *b, const HubTemplateCard *card) {
    // A card without a name clears the choice, and strlen never receives null. The form keeps its
    // own copy of the name, limited by the size of its buffer, not a pointer into the card list.
    const char *id = card->name ? card->name : "";
    cstr_copy_n(b->form.template_name, sizeof b->form.template_name, id, (u32)strlen(id));
}

// Draws one centred message block, with a spinner above the lines when asked for. text may be
// null, as it is for the checking and no-templates messages. The element id is fixed, so only one
// such block belongs in a layout; the switch in hub_ui_templates draws at most one.
void hub_ui_template_state(HubState *s, const char *title, const char *text, u32 spinner, f32 padding, u16 gap) {
    // Converting a negative float to an unsigned type is undefined in C++, so anything not above
    // zero becomes 0 before the cast: 34 stays 34, -5 gives 0.
    hub_ui_empty_state_open(ui_id("NpTplState"), (u16)(padding > 0 ? padding : 0), gap);
    if (spinner) hub_ui_spinner(s, HUB_GLYPH_SPINNER, 16, HUB_COLOR_TEXT_MUTED, HUB_SPIN_STATUS);
    HubTextStyle st = hub_ui_style(13, 600, HUB_COLOR_TEXT_HEADING);
    st.align = FLOW_TEXT_ALIGN_CENTER;
    HubTextStyle body =
        hub_ui_style(11.5f, 400, hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, HUB_TEXT_DIM), FLOW_TEXT_WRAP_WORDS, 0, 0, 1.5f);
    body.align = FLOW_TEXT_ALIGN_CENTER;
    hub_ui_empty_state_lines(s, title, &st, text, &body, 360);
    hub_ui_close();
}

void hub_ui_templates_no_engine(HubState *s) {
    const HubBannerSpec banner = {ui_id("NpNoEngine"), hub_ui_color(HUB_COLOR_SURFACE, 0.5f),
                                  HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE, 18, 18, 14, 11};
    hub_ui_banner_open(&banner);
    hub_ui_open_plain(hub_ui_grow(), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 0);
    HubTextStyle st = hub_ui_style(11.5f, 400, hub_ui_mix(HUB_COLOR_ROW_BASE, HUB_COLOR_WHITE, HUB_TEXT_BODY));
    hub_ui_text(s, "Templates come from the engine. Install one to create a project.", &st);
    hub_ui_close();
    const HubButtonSpec go = {
        .base = HUB_COLOR_ROW_BASE, .height = 34, .padding_x = 15, .corner_radius = 8, .weight = 700};
    // Navigation is requested from inside the open banner, so the close that follows has to run on
    // both paths.
    if (hub_ui_role_button(s, ui_id("NpGoEngine"), "Go to Engine Versions", HUB_BUTTON_FIX, &go))
        hub_ui_navigate(s, HUB_SCREEN_ENGINE_VERSIONS);
    hub_ui_close();
}

void hub_ui_templates_offline_note(HubState *s, const char *text) {
    const HubBannerSpec banner = {ui_id("NpTplOffline"), hub_ui_color(HUB_COLOR_WHITE, 0.03f), HUB_COLOR_HAIRLINE,
                                  HUB_COLOR_WINDOW_BASE, 12, 8, 8, 8};
    hub_ui_banner_open(&banner);
    // The offline note's glyph and text, on the banner's fill over the window.
    const UIColor shown = hub_ui_mix(HUB_COLOR_WINDOW_BASE, HUB_COLOR_WHITE, banner.fill.a / 255);
    // The fill is nearly transparent, so shown works out the colour really seen behind the text:
    // the fill's alpha divided by 255 is the share of white mixed into the window colour. Glyph
    // and text are then mixed from that colour, not from the bare window.
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_OFFLINE, 13, hub_ui_mix(shown, HUB_COLOR_WHITE, HUB_TEXT_BODY), 0);
    HubTextStyle st = hub_ui_style(11.5f, 400, hub_ui_mix(shown, HUB_COLOR_WHITE, 0.55f));
    hub_ui_text(s, text, &st);
    hub_ui_close();
}

void hub_ui_template_soon_overlay(HubState *s, UIColor base) {
    UIElementDecl pill{};
    // The pill floats on whichever element is open, so it takes no room in the layout and must be
    // called while the preview box is still open.
    pill.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    pill.floating.offset_x = 7;
    pill.floating.offset_y = 7;
    pill.floating.pointer_capture = 1;
    pill.floating.clip_to = 1;
    hub_ui_pad(&pill, 7, 7, 2, 2);
    pill.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_VIOLET, 0.14f), base);
    hub_ui_hairline(&pill, hub_ui_color(HUB_COLOR_VIOLET, 0.4f), base);
    hub_ui_radius(&pill, 5);
    hub_ui_open(&pill);
    HubTextStyle st = hub_ui_style(8.5f, 700, HUB_COLOR_VIOLET_TEXT, FLOW_TEXT_WRAP_WORDS, 0, 0.1f);
    hub_ui_text(s, "COMING SOON", &st);
    hub_ui_close();
}

// The download and retry buttons over a template's preview.
static HubButtonSpec hub__overlay_button(const char *icon, f32 icon_size) {
    // The spec holds the icon pointer it is given, so the string must outlive the button call;
    // both callers pass glyph constants.
    return HubButtonSpec{.base = HUB_COLOR_PREVIEW_BASE,
                         .height = 32,
                         .padding_x = 14,
                         .corner_radius = 9,
                         .weight = 700,
                         .icon = icon,
                         .icon_size = icon_size};
}

// Must be called while the preview box is open, because the overlay and the progress track both
// float on it. Available and downloading have their own branches and any other state gets the
// retry button, so the caller passes only states below HUB_CARD_DOWNLOADED.
void hub_ui_template_download(HubState *s, const HubTemplateCard *card, u32 c, f32 width, f32 height) {
    HubBackend *b = &s->backend;
    UIElementDecl overlay{};
    overlay.width = hub_ui_fixed(width);
    overlay.height = hub_ui_fixed(height);
    overlay.direction = FLOW_TOP_TO_BOTTOM;
    overlay.align_x = FLOW_ALIGN_X_CENTER;
    overlay.align_y = FLOW_ALIGN_Y_CENTER;
    overlay.child_gap = 7;
    overlay.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    overlay.floating.clip_to = 1;
    overlay.background = HUB_COLOR_WHITE;
    hub_ui_linear_gradient(&overlay.gradient, 180, hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.55f), 0,
                           hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.82f), 1);
    hub_ui_open(&overlay);
    if (card->state == HUB_CARD_AVAILABLE) {
        const HubButtonSpec download = hub__overlay_button(HUB_GLYPH_DOWNLOAD, 13);
        // The button's label is the download size. Its id carries the card index c, which keeps
        // the same button on different cards apart.
        if (hub_ui_role_button(s, ui_idi("NpTplDownload", c), hub_ui_format_bytes(card->size_bytes), HUB_BUTTON_PRIMARY,
                               &download)) {
            // The card becomes the form's choice before its download starts, so the template the
            // user just asked for is also the selected one.
            hub__choose(b, card);
            hub_templates_download_start(b, c);
        }
    } else if (card->state == HUB_CARD_DOWNLOADING) {
        UIElementDecl row{};
        row.align_y = FLOW_ALIGN_Y_CENTER;
        row.child_gap = 8;
        hub_ui_open(&row);
        hub_ui_spinner(s, HUB_GLYPH_SPINNER_ALT, 14, HUB_COLOR_ORANGE_TEXT, HUB_SPIN_STATUS);
        HubTextStyle pct = hub_ui_style(15, 700, HUB_COLOR_TEXT_HEADING);
        // Adding 0.5 before the cast rounds to the nearest percent: 0.426 becomes 43.1 and shows
        // 43. A % in the format is a placeholder, so the percent sign itself is passed as the
        // second argument.
        hub_ui_text(s, hub_ui_format("%%", (u32)(card->progress * 100 + 0.5f), '%'), &pct);
        hub_ui_close();
        const HubButtonSpec cancel = {.base = HUB_COLOR_PREVIEW_BASE, .height = 16, .font_size = 11, .underline = 1};
        if (hub_ui_role_button(s, ui_idi("NpTplCancel", c), "Cancel", HUB_BUTTON_LINK, &cancel))
            hub_templates_download_cancel(b, c);
    } else {
        const HubButtonSpec retry = hub__overlay_button(HUB_GLYPH_RETRY, 12);
        // Retry takes the same path as a first download: choose the card, then start by index.
        if (hub_ui_role_button(s, ui_idi("NpTplRetry", c), "Retry download", HUB_BUTTON_DESTRUCTIVE_RETRY, &retry)) {
            hub__choose(b, card);
            hub_templates_download_start(b, c);
        }
    }
    hub_ui_close();

    // The overlay is closed by now, so the track attaches to the preview box and not to the
    // overlay. Equal attach values pin the same point of both elements together, and the overlay's
    // full width is reused.
    UIElementDecl track{};
    track.width = hub_ui_fixed(width);
    track.height = hub_ui_fixed(3);
    track.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    track.floating.element_attach = 2;
    track.floating.parent_attach = 2;
    track.floating.pointer_capture = 1;
    track.floating.clip_to = 1;
    if (card->state != HUB_CARD_AVAILABLE)
        track.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_WHITE, 0.08f), HUB_COLOR_PREVIEW_BASE);
    hub_ui_open(&track);
    // An available card leaves the track without background or fill. Otherwise the fill appears
    // only once progress is above zero, and its last argument tells it that the download has
    // ended.
    if (card->state != HUB_CARD_AVAILABLE && card->progress > 0)
        hub_ui_progress_fill(card->progress, 0, card->state == HUB_CARD_DOWNLOAD_ENDED);
    hub_ui_close();
}

// Called only for states below HUB_CARD_DOWNLOADED, so the default text covers the available card
// and the two branches cover the rest.
static void hub__card_status(HubState *s, const HubTemplateCard *card) {
    const char *text = "Not downloaded";
    UIColor color = hub_ui_mix(HUB_COLOR_PROJECT_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_NOTE);
    if (card->state == HUB_CARD_DOWNLOADING) {
        text = "Downloading…";
        color = HUB_COLOR_ORANGE_TEXT;
    } else if (card->state == HUB_CARD_DOWNLOAD_ENDED) {
        // slot_state is consulted only after a download has ended. A cause other than unavailable
        // or damaged is reported as a connection problem.
        text = card->slot_state == HUB_SLOT_UNAVAILABLE ? "Download failed — not available for this engine"
               : card->slot_state == HUB_SLOT_DAMAGED   ? "Download failed — the file was damaged"
                                                        : "Download failed — check your connection";
        color = HUB_COLOR_ERROR_TEXT;
    }
    HubTextStyle st = hub_ui_style(10, 600, color, FLOW_TEXT_WRAP_WORDS, 0, 0, 1.4f);
    hub_ui_text(s, text, &st);
}

static void hub__card_preview(HubState *s, const HubTemplateCard *card, u32 c, f32 inner, bool selected,
                              bool creating) {
    // A texture handle of generation zero means there is no picture, so the box falls back to the
    // glyph and the "No preview" text.
    bool has_preview = handle_generation(card->texture.id) != 0;
    UIColor base = has_preview ? HUB_COLOR_PREVIEW_PICTURE_BASE : HUB_COLOR_PREVIEW_BASE; // a template's preview box
    // Fixed rather than grown (the same width inside the card's border), so
    // that the floating overlay and progress track can take its size.
    UIElementDecl box{};
    box.width = hub_ui_fixed(inner);
    // 0.5625 is 9/16, so an inner width of 223 gives a height of about 125.4. The picture, the
    // overlay and the size hint in hub_ui_template_grid repeat this factor and must agree with it.
    box.height = hub_ui_fixed(inner * 0.5625f);
    hub_ui_preview_box(&box, base, 9, 5); // the card's top corners, inside its 1-pixel border
    hub_ui_open(&box);
    if (has_preview) {
        hub_ui_image_fit_rounded(card->texture, inner, inner * 0.5625f, box.corner_radius);
    } else {
        const UIColor muted = hub_ui_mix(HUB_COLOR_PREVIEW_BASE, HUB_COLOR_WHITE, 0.3f);
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_NO_PREVIEW, 18, muted, 0);
        HubTextStyle st = hub_ui_style(9.5f, 400, muted);
        hub_ui_text(s, "No preview", &st);
    }
    if (card->state == HUB_CARD_COMING_SOON) hub_ui_template_soon_overlay(s, HUB_COLOR_PREVIEW_BASE);
    // The comparison relies on the order of the enum: the states that still need a download come
    // before HUB_CARD_DOWNLOADED. hub_ui_template_card uses the same test for the status line.
    if (card->state < HUB_CARD_DOWNLOADED) hub_ui_template_download(s, card, c, inner, inner * 0.5625f);
    // Only a downloaded template offers Delete; a shipped one does not. The control also
    // disappears while a project is being created, so a template cannot be deleted from here
    // during that time.
    if (card->state == HUB_CARD_DOWNLOADED && !creating) {
        UIElementDecl holder{};
        holder.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        holder.floating.offset_x = 7;
        holder.floating.offset_y = 7;
        holder.floating.clip_to = 1;
        // The holder gives the corner one floating anchor for either the button or the note, so
        // both appear in the same place. It is closed after the branch on each path.
        hub_ui_open(&holder);
        HubIconButtonSpec del{};
        del.id = ui_idi("NpTplDelete", c);
        del.glyph = HUB_GLYPH_DELETE;
        del.glyph_size = 12;
        del.side = 24;
        del.corner_radius = 7;
        del.base = HUB_COLOR_PREVIEW_BASE;
        del.fill = hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.78f);
        del.fill_hover = hub_ui_color(HUB_COLOR_FAILURE, 0.25f);
        del.border = HUB_COLOR_HAIRLINE;
        del.glyph_color = HUB_COLOR_LABEL_CLOSE;
        del.glyph_color_hover = HUB_COLOR_ERROR_BLOCK_TEXT;
        // The removal is looked up by name. While it is pending the note replaces the button, so
        // the same card cannot be deleted a second time.
        if (hub_templates_removing(&s->backend.templates, card->name)) {
            // The Delete waits on the disk: the corner says so until it is done.
            UIElementDecl note{};
            note.height = hub_ui_fixed(24);
            note.align_y = FLOW_ALIGN_Y_CENTER;
            hub_ui_pad_xy(&note, 9, 0);
            note.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_WINDOW_BASE, 0.78f), HUB_COLOR_PREVIEW_BASE);
            hub_ui_radius(&note, 7);
            hub_ui_open(&note);
            HubTextStyle st = hub_ui_style(10.5f, 600, HUB_COLOR_LABEL_CLOSE);
            hub_ui_text(s, "Deleting\xE2\x80\xA6", &st);
            hub_ui_close();
        } else if (hub_ui_icon_button(s, &del)) {
            // Deletion goes by card index, so c must be the position in the backend's card list
            // and not the position in the filtered grid.
            hub_templates_delete(&s->backend, c);
        }
        hub_ui_close();
    }
    bool usable = card->state == HUB_CARD_DOWNLOADED || card->state == HUB_CARD_SHIPPED;
    // A chosen card that is still downloading or has failed gets no tick; until it is usable, only
    // its border shows the choice.
    if (selected && usable) {
        UIElementDecl badge{};
        badge.width = hub_ui_fixed(20);
        badge.height = hub_ui_fixed(20);
        badge.align_x = FLOW_ALIGN_X_CENTER;
        badge.align_y = FLOW_ALIGN_Y_CENTER;
        badge.background = HUB_COLOR_WHITE;
        hub_ui_brand_gradient(&badge.gradient, 1);
        hub_ui_radius(&badge, 6);
        badge.floating.attach_to = FLOW_ATTACH_TO_PARENT;
        badge.floating.element_attach = 6;
        badge.floating.parent_attach = 6;
        // The negative x and positive y move the badge 7 to the left and 7 down from the anchor it
        // shares with the preview box.
        badge.floating.offset_x = -7;
        badge.floating.offset_y = 7;
        badge.floating.pointer_capture = 1;
        badge.floating.clip_to = 1;
        hub_ui_open(&badge);
        hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_SUCCESS, 12, HUB_COLOR_WHITE, 0);
        hub_ui_close();
    }
    hub_ui_close();
}

void hub_ui_template_card(HubState *s, u32 c, f32 w) {
    HubBackend *b = &s->backend;
    // c is not checked here, so it must be a valid index into the card list; hub_ui_templates
    // passes only indices below the clamped card count.
    const HubTemplateCard *card = &b->templates.cards[c];
    bool soon = card->state == HUB_CARD_COMING_SOON;
    // Selection is a name comparison against the form, so it survives a change in the order of the
    // cards. A card without a name, or one that is coming soon, never counts as selected.
    bool selected = !soon && card->name && cstr_equal(card->name, b->form.template_name);
    bool creating = b->create.running != 0;
    // Written as a negated test so that NaN becomes zero too, which w <= 0 would let through.
    if (!(w > 0)) w = 0;

    UIColor border = HUB_COLOR_HAIRLINE;
    if (selected) border = card->state == HUB_CARD_DOWNLOAD_ENDED ? HUB_COLOR_INPUT_ERROR_BORDER : hub_ui_color(HUB_COLOR_ORANGE, 0.8f);
    UIElementDecl d{};
    d.id = ui_idi("NpTemplate", c);
    d.width = hub_ui_fixed(w);
    // Growing the height makes the cards of one row equally tall, whichever of them has the
    // longest text.
    d.height = hub_ui_grow();
    d.direction = FLOW_TOP_TO_BOTTOM;
    d.background = hub_ui_color_over(hub_ui_color(HUB_COLOR_SURFACE, 0.85f), HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&d, border, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&d, 10);
    d.clip.horizontal = d.clip.vertical = 1;
    d.clip.no_scroll_x = d.clip.no_scroll_y = 1;
    if (soon) {
        d.has_opacity = 1;
        d.opacity = 0.5f;
    }
    hub_ui_open(&d);
    // The hover test refers to the element currently open, so it must come right after hub_ui_open
    // and before any child is opened. Clicks are ignored while a project is being created and on
    // cards that are coming soon.
    if (hub_ui_clicked(s, flow_open_element_hovered() && !creating && !soon)) hub__choose(b, card);

    // The card's border takes one pixel on each side, so a 225-wide card leaves 223 for the
    // preview; the clamp keeps a very narrow card from going negative.
    hub__card_preview(s, card, c, w - 2 > 0 ? w - 2 : 0, selected, creating);

    UIElementDecl body{};
    body.width = hub_ui_grow();
    hub_ui_pad(&body, 11, 11, 9, 10);
    body.direction = FLOW_TOP_TO_BOTTOM;
    body.child_gap = 3;
    hub_ui_open(&body);
    HubTextStyle title = hub_ui_style(12.5f, 600, HUB_COLOR_TEXT_HEADING, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, card->title ? card->title : card->name, &title);
    // A null and an empty description are both skipped, so no blank line and no extra child gap
    // appear under the title.
    if (card->description && card->description[0]) {
        HubTextStyle desc = hub_ui_style(10, 400, hub_ui_mix(HUB_COLOR_PROJECT_CARD_BASE, HUB_COLOR_WHITE, HUB_TEXT_FAINT), FLOW_TEXT_TRUNCATE_END);
        hub_ui_text(s, card->description, &desc);
    }
    if (card->state < HUB_CARD_DOWNLOADED) hub__card_status(s, card);
    hub_ui_close();
    hub_ui_close();
}

// Lays out the cards named by indices in rows of equal width. x is the width available to the
// cards, and indices holds positions in the backend's card list.
void hub_ui_template_grid(HubState *s, f32 x, const u32 *indices, u32 count) {
    if (!(x > 0)) x = 0;
    // 239 is a smallest card width of 225 plus the gap of 14, and the added 14 makes up for the
    // last card having no gap after it. At x = 703, 717 / 239 gives 3 columns of (703 - 28) / 3 =
    // 225; at 702 it falls to 2 columns of 344.
    u32 n = (u32)floorf((x + 14) / 239);
    // Below 225 the division yields zero, so one column is forced; this also keeps the width
    // division and the row loop, which advances by n, from working with zero.
    if (n < 1) n = 1;
    f32 w = (x - 14 * (f32)(n - 1)) / (f32)n;
    // The picture thread decodes the previews it takes from now on to the
    // size the cards show.
    f32 inner = w - 2 > 0 ? w - 2 : 0;
    hub_pictures_shown_in(HUB_PICTURE_SHOWN_TEMPLATE_CARD, hub_picture_box(inner, inner * 0.5625f, s->render_scale));
    UIElementDecl grid{};
    grid.id = ui_id("NpTemplates");
    grid.width = hub_ui_grow();
    grid.direction = FLOW_TOP_TO_BOTTOM;
    grid.child_gap = HUB_TEMPLATE_ROW_GAP;
    hub_ui_open(&grid);
    // Each pass is one row, and the last may be short: 7 cards in 3 columns give rows of 3, 3 and
    // 1. The inner loop therefore checks count as well as the row's end.
    for (u32 first = 0; first < count; first += n) {
        hub_ui_open_plain(hub_ui_fit(0), hub_ui_fit(0), FLOW_LEFT_TO_RIGHT, 14);
        for (u32 k = first; k < first + n && k < count; k++) hub_ui_template_card(s, indices[k], w);
        hub_ui_close();
    }
    hub_ui_close();
}

// The search text without blanks and control whitespace at either end.
static const char *hub__template_search(HubState *s) {
    FlowString text = ui_text_field_get_text(&s->template_search);
    if (!text.chars || text.length <= 0) return "";
    // The range is trimmed from both ends without touching the field. For "  pong " of length 7,
    // start stops at 2 and end at 6, leaving 4 characters. The cast to u8 keeps UTF-8 bytes from
    // looking negative and so being trimmed as blanks; an all-blank text ends as an empty string.
    i32 start = 0, end = text.length;
    while (start < end && (u8)text.chars[start] <= ' ') start++;
    while (end > start && (u8)text.chars[end - 1] <= ' ') end--;
    // The copy lives in the scratch arena, so it serves the current pass and must not be stored.
    return cstr_dup(allocator_arena(tctx_scratch()), text.chars + start, (u32)(end - start));
}

f32 hub_ui_templates_content_height() {
    // Looks the container up by the same id that hub_ui_templates gives it. Before it has been
    // laid out there is no entry, and the height is reported as zero.
    FlowScrollInfo info = flow_scroll_container(ui_id("NpTplScroll"));
    return info.found ? info.contentDimensions.height : 0;
}

// How far the gallery's cards reach below its edge; read from the last
// layout, as the gallery is laid out after the header.
static f32 hub__gallery_hidden_below() {
    FlowScrollInfo info = flow_scroll_container(ui_id("NpTplScroll"));
    if (!info.found || !info.scrollPosition) return 0;
    // The scroll position goes negative as the content moves up, so it is added. With 900 of
    // content in a view of 400, scrolled to -200, 300 remain hidden below.
    return info.contentDimensions.height - info.scrollContainerDimensions.height + info.scrollPosition->y;
}

// "Scroll for more" brings the next row of cards up, or what is left of them.
static void hub__gallery_next_row(u32 first_card) {
    FlowElementId scroll = ui_id("NpTplScroll");
    FlowScrollInfo info = flow_scroll_container(scroll);
    // The first shown card stands for the row's height, since the cards of a row are equally tall.
    // If it was not in the last layout, the click does nothing.
    FlowElementBox card = flow_element_box(ui_idi("NpTemplate", first_card));
    if (!info.found || !info.scrollPosition || !card.found) return;
    // Capping the step at the hidden remainder stops at the end of the content: a 200-high card
    // asks for 214, but with 120 left the move is 120. Scrolling down means a smaller y, hence the
    // subtraction below.
    f32 step = fminf(card.height + HUB_TEMPLATE_ROW_GAP, hub__gallery_hidden_below());
    if (step > 0) ui_set_scroll_position(scroll, info.scrollPosition->x, info.scrollPosition->y - step);
}

// A short window shows one row of templates with the rest below its edge:
// the header says so, and a click on it scrolls a row.
static void hub__more_below(HubState *s, u32 first_card) {
    FlowElementId id = ui_id("NpTplMore");
    UIElementDecl hint{};
    hint.id = id;
    hint.child_gap = 4;
    hint.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&hint);
    // The hover test needs the hint to be the open element, so it stands before the hint's text
    // and icon.
    if (hub_ui_clicked(s, flow_open_element_hovered())) hub__gallery_next_row(first_card);
    UIColor color = hub_ui_mix(HUB_COLOR_TEXT_MUTED, HUB_COLOR_TEXT, hub_ui_hover(s, id, 1));
    HubTextStyle more = hub_ui_style(11, 400, color, FLOW_TEXT_TRUNCATE_END);
    hub_ui_text(s, "Scroll for more", &more);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHEVRON_DOWN, 12, color, 0);
    hub_ui_close();
}

static void hub__templates_header(HubState *s, u32 state, u32 first_card) {
    UIElementDecl head{};
    head.width = hub_ui_grow();
    hub_ui_pad(&head, 3, 3, 0, 0);
    head.direction = FLOW_TOP_TO_BOTTOM;
    head.margin[2] = state == 0 ? 6 : 2;
    hub_ui_open(&head);
    HubTextStyle label =
        hub_ui_style(10.5f, 700, HUB_COLOR_TEXT_SECTION, FLOW_TEXT_WRAP_WORDS, 0, 0.12f);
    // Without an engine there is nothing to search, so only the label is drawn. This early return
    // must close the head itself.
    if (state == 0) {
        hub_ui_text(s, "TEMPLATE", &label);
        hub_ui_close();
        return;
    }
    UIElementDecl row{};
    row.width = hub_ui_grow();
    row.child_gap = 12;
    row.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_open(&row);
    UIElementDecl left{};
    left.width = hub_ui_grow();
    left.child_gap = 10;
    left.align_y = FLOW_ALIGN_Y_CENTER;
    // Clipping the left part keeps the label and the hint from running into the search box when
    // the page is narrow.
    left.clip.horizontal = 1;
    left.clip.no_scroll_x = 1;
    hub_ui_open(&left);
    hub_ui_text(s, "TEMPLATE", &label);
    // A remainder of 24 or less does not bring up the hint, so it is gone once the gallery is
    // scrolled nearly to its end.
    if (hub__gallery_hidden_below() > 24) hub__more_below(s, first_card);
    hub_ui_close();
    const HubSearchBoxDesc search = {.key = 4,
                                     .id = ui_id("NpTplSearch"),
                                     .field_id = ui_id("NpTplSearchField"),
                                     .field = &s->template_search,
                                     .placeholder = "Search templates",
                                     .width = 220,
                                     .height = 32,
                                     .corner_radius = 9,
                                     .padding_x = 11,
                                     .gap = 8,
                                     .glyph_size = 13};
    hub_ui_search_box(s, &search);
    hub_ui_close();
    hub_ui_close();
}

// What Create uses is what the gallery shows chosen: a choice the search
// hides gives way to the first card shown that is not coming soon, as a
// choice whose card went away does; with none, nothing is chosen.
static void hub__keep_choice_in_view(HubBackend *b, u32 state, const u32 *matches, u32 count) {
    // The flag is cleared on each pass and set again only when the cards are showing and none of
    // the matches can be chosen. In the other states the form's choice is left alone.
    b->form.template_hidden = 0;
    if (state != 2) return;
    const HubTemplateCard *cards = b->templates.cards;
    const HubTemplateCard *chosen = hub_templates_selected(b);
    // The selected card is compared by address, so it must point into this same list. A null
    // result matches no card, and the order of the && means it is never dereferenced.
    for (u32 k = 0; k < count; k++)
        if (&cards[matches[k]] == chosen && chosen->state != HUB_CARD_COMING_SOON) return;
    for (u32 k = 0; k < count; k++) {
        if (cards[matches[k]].state == HUB_CARD_COMING_SOON) continue;
        hub__choose(b, &cards[matches[k]]);
        return;
    }
    // Reached when the search matches nothing or only cards that are coming soon. The stored name
    // is not erased; this flag alone marks it as hidden.
    b->form.template_hidden = 1;
}

// The order here matters: filter first, then the header, which needs the first match as its scroll
// target, then the choice, and last the scroll area with the cards. x is the width for the cards,
// without the scroll area's padding.
void hub_ui_templates(HubState *s, f32 x) {
    HubBackend *b = &s->backend;
    u32 state = hub_templates_panel_state(b);
    const char *search = hub__template_search(s);
    u32 matches[HUB_MAX_TEMPLATE_CARDS];
    u32 match_count = 0;
    if (state == 2) {
        // matches is a fixed array on the stack, so the number of cards looked at is capped at its
        // size.
        u32 cards = b->templates.card_count < HUB_MAX_TEMPLATE_CARDS ? b->templates.card_count : HUB_MAX_TEMPLATE_CARDS;
        for (u32 c = 0; c < cards; c++)
            if (hub_templates_filter_match(&b->templates.cards[c], search)) matches[match_count++] = c;
    }
    hub__templates_header(s, state, match_count ? matches[0] : 0);

    u32 catalog = b->templates.catalog_state;
    // The note accompanies cards that are already on show; the panel state with no cards to offer
    // has its own message in the switch below.
    if (state == 2 && (catalog == 2 || catalog == 3)) {
        UIElementDecl note{};
        note.width = hub_ui_grow();
        hub_ui_pad(&note, 3, 3, 0, 0);
        note.margin[2] = 14;
        note.direction = FLOW_TOP_TO_BOTTOM;
        hub_ui_open(&note);
        hub_ui_templates_offline_note(s, catalog == 2 ? "Offline — showing the last known templates"
                                                      : "Offline — showing templates already on this machine");
        hub_ui_close();
    }

    // Runs before the cards are declared, so a choice moved by the search is already highlighted
    // in the same pass.
    hub__keep_choice_in_view(b, state, matches, match_count);

    FlowElementId scroll_id = ui_id("NpTplScroll");
    UIElementDecl scroll{};
    scroll.id = scroll_id;
    scroll.width = hub_ui_grow();
    // A tall window leaves no empty band under the cards.
    scroll.height = hub_ui_grow(hub_ui_templates_content_height());
    // The side paddings of 3 and 3 are the 6 added to the fade's width further down; change them
    // together.
    hub_ui_pad(&scroll, 3, 3, 3, 18);
    scroll.margin[2] = 11;
    scroll.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_open_vertical_scroll(&scroll);

    switch (state) {
    case 0: hub_ui_templates_no_engine(s); break;
    case 1: hub_ui_template_state(s, "Checking for templates…", nullptr, 1, 34, 8); break;
    case 2:
        // An empty match list in this state gets a message quoting the trimmed search, not an
        // empty grid.
        if (match_count) hub_ui_template_grid(s, x, matches, match_count);
        else
            hub_ui_template_state(s, hub_ui_format("No templates match “%”", search),
                                  "Try a different name, or clear the search.", 0, 30, 6);
        break;
    case 3:
        hub_ui_template_state(s, "Couldn’t reach the release server", "Templates will appear when you’re back online.",
                              0, 34, 8);
        break;
    default: hub_ui_template_state(s, "No templates for this engine yet.", nullptr, 0, 34, 8); break;
    }

    // As wide as the scroll area: the page's width, the gallery's and its
    // padding.
    UIElementDecl fade{};
    fade.width = hub_ui_fixed(x + 6);
    fade.height = hub_ui_fixed(22);
    fade.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    fade.floating.element_attach = 2;
    fade.floating.parent_attach = 2;
    // Raised above the default level so that the fade also covers the floating overlays and badges
    // of the cards beneath it.
    fade.floating.z_index = 1;
    fade.floating.pointer_capture = 1;
    fade.floating.clip_to = 1;
    fade.background = HUB_COLOR_WHITE;
    hub_ui_linear_gradient(&fade.gradient, 180, hub_ui_color(HUB_COLOR_WINDOW_BASE, 0), 0, HUB_COLOR_WINDOW_BASE, 1);
    hub_ui_open(&fade);
    // The fade is closed empty, as its gradient is all it shows. The next close ends the scroll
    // area.
    hub_ui_close();
    hub_ui_close();
}
