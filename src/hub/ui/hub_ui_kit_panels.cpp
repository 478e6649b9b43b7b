// The hub's widget kit, what a page shows around its controls: empty
// states and notice banners, error lines and paragraphs with inline links,
// popup menus, progress and busy bars, tags, dialog panels with their
// scrim, and images. The controls (buttons, icon buttons, icons, the
// checkbox, the text input, the divider) are in hub_ui_kit.cpp, which calls
// nothing here.
#include <math.h>
#include <string.h>

#include "engine/input/input.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "hub/hub_state.h"
#include "hub/ui/hub_ui_kit_internal.h"
#include "lib/handle_array.h"
#include "lib/thread_context.h"

// Declares the elements around a page's controls, drawing text and icons through the kit's other
// source. A function opens an element, fills a zeroed declaration, adds its content and closes it,
// but those ending in _open and the scrim leave theirs open, so the caller adds children and must
// close it. The menu and dialog style functions open nothing: they fill a declaration for the
// caller to open. Where a base colour is passed, it has to be the surface behind the element,
// since fills, borders and some text are worked out against it. Clicks come back as return values;
// a link also opens its address here.
static const u32 HUB_ID_SEED_MIX = 0x9e3779b9u;
// One sweep of the busy bar, in the units of the hub state's clock.
static const f32 HUB_BUSY_PERIOD = 1.3f;

// ---- empty states and banners ----

void hub_ui_banner_open(const HubBannerSpec *spec) {
    UIElementDecl d{};
    d.id = spec->id;
    d.width = hub_ui_grow();
    d.direction = FLOW_LEFT_TO_RIGHT;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_pad_xy(&d, spec->pad_x, spec->pad_y);
    d.child_gap = spec->gap;
    // Fill and border are both combined with spec->base, so a wrong base tints the banner even
    // when the fill itself is right.
    d.background = hub_ui_color_over(spec->fill, spec->base);
    hub_ui_hairline(&d, spec->border, spec->base);
    hub_ui_radius(&d, spec->radius);
    // The banner stays open as a left-to-right row: the caller adds the icon and text, then calls
    // hub_ui_close().
    hub_ui_open(&d);
}

// Opens a centred column and leaves it open. hub_ui_empty_state_lines() can fill it; the caller
// closes it.
void hub_ui_empty_state_open(FlowElementId id, u16 padding_y, u16 gap) {
    UIElementDecl box{};
    box.id = id;
    box.width = hub_ui_grow();
    box.height = hub_ui_fit();
    hub_ui_pad_xy(&box, 20, padding_y);
    box.direction = FLOW_TOP_TO_BOTTOM;
    box.align_x = FLOW_ALIGN_X_CENTER;
    box.align_y = FLOW_ALIGN_Y_CENTER;
    box.child_gap = gap;
    hub_ui_open(&box);
}

// Unlike hub_ui_empty_state_open(), this is complete in itself: it adds both texts and closes its
// box. Only the bottom padding is left to the caller.
void hub_ui_dialog_empty(HubState *s, const char *title, const char *text, u16 padding_bottom) {
    UIElementDecl box{};
    box.width = hub_ui_grow();
    box.direction = FLOW_TOP_TO_BOTTOM;
    hub_ui_pad(&box, 20, 20, 22, padding_bottom);
    box.child_gap = 6;
    hub_ui_open(&box);
    hub_ui_styled_text(s, title, 13, 600, HUB_COLOR_TEXT_HEADING);
    hub_ui_styled_text(s, text, 11.5f, 400, hub_ui_mix(HUB_COLOR_PANEL, HUB_COLOR_WHITE, HUB_TEXT_NOTE), 0, 0, 0, 1.6f);
    hub_ui_close();
}

// Adds a title and an optional text to whatever element is open. A null text leaves the title
// alone, and a text_max_width of 0 or less means no limit.
void hub_ui_empty_state_lines(HubState *s, const char *title, const HubTextStyle *title_style, const char *text,
                              const HubTextStyle *text_style, f32 text_max_width) {
    hub_ui_text(s, title, title_style);
    if (!text) return;
    // The wrapper exists only to limit the width, so it is opened and closed under the same test;
    // changing one test alone would unbalance the element stack.
    if (text_max_width > 0) hub_ui_open_plain(hub_ui_fit(text_max_width), hub_ui_fit(), FLOW_LEFT_TO_RIGHT, 0);
    hub_ui_text(s, text, text_style);
    if (text_max_width > 0) hub_ui_close();
}

// ---- error lines ----

void hub_ui_error_line(HubState *s, FlowElementId id, const char *message, f32 max_width) {
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    // The line is as wide as its content up to max_width; a longer message has to wrap beside the
    // icon.
    d.width = hub_ui_fit(max_width);
    d.child_gap = 7;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    ui_declare_element(&d);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_WARNING, 13, HUB_COLOR_ERROR_TEXT, 0);
    HubTextStyle style = hub_ui_style(12, 500, HUB_COLOR_ERROR_TEXT);
    style.line_height = 1.5f;
    hub_ui_text(s, message, &style);
    hub_ui_close();
}

// The compact form has no id, no width limit and no line height of its own, and the caller picks
// the text size.
void hub_ui_error_line_small(HubState *s, const char *message, f32 size) {
    flow_open_element();
    UIElementDecl d = {};
    d.child_gap = 6;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    ui_declare_element(&d);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_WARNING, 12, HUB_COLOR_ERROR_TEXT, 0);
    HubTextStyle style = hub_ui_style(size, 400, HUB_COLOR_ERROR_TEXT);
    hub_ui_text(s, hub_ui_temp_string(message), &style);
    hub_ui_close();
}

// ---- link paragraph ----

struct HubLinkWord {
    // Index into the runs array; the three offsets below are bytes into that run's text.
    u32 run;
    u32 start;
    u32 bare_end; // before the spaces that follow it
    u32 full_end; // after them
};

// Cuts every run at its spaces into words that point back into the run's text, without copying it.
// A word never spans two runs. Leading spaces of a run are dropped, so a gap between two runs must
// stand at the end of the earlier one: "see " then "docs", not "see" then " docs".
static u32 hub__split_words(const HubLinkRun *runs, u32 count, HubLinkWord **out) {
    u64 room = 0;
    // An upper bound: a run of n bytes holds fewer than n + 1 words. The extra one per run also
    // keeps the room above zero when the texts are null or empty.
    for (u32 r = 0; r < count; r++) room += (runs[r].text ? strlen(runs[r].text) : 0) + 1;
    HubLinkWord *words = alloc_array<HubLinkWord>(hub_ui_frame_alloc(), room);
    u32 n = 0;
    for (u32 r = 0; r < count; r++) {
        const char *t = runs[r].text;
        if (!t) continue;
        u32 i = 0;
        while (t[i] == ' ') i++; // leading spaces belong to no word
        while (t[i]) {
            // "ab  cd" gives {start 0, bare_end 2, full_end 4} and then {4, 6, 6}.
            HubLinkWord w = {r, i, i, i};
            while (t[i] && t[i] != ' ') i++;
            w.bare_end = i;
            while (t[i] == ' ') i++;
            w.full_end = i;
            words[n++] = w;
        }
    }
    *out = words;
    return n;
}

// How far to lift an underline from the bottom of its piece. A line height larger than the glyphs
// need adds space above and below, and half of that extra is taken back.
static f32 hub__underline_offset(HubState *s, const HubTextStyle *style) {
    f32 m_height = hub_ui_measure_text(s, "M", 1, style).height;
    f32 line = style->line_height > 0 ? style->size * style->line_height : 0;
    // With size 12, line height 1.5 and a measured height of 14, the line is 18 and the offset -2.
    // Without a line height, or with one that adds nothing, it is 0.
    return line > m_height ? -(line - m_height) / 2 : 0;
}

// What stays the same for all lines of one paragraph, handed down to each line and piece; opened
// is the one field that travels back up.
struct HubLinkLine {
    HubState *hub;
    const HubLinkRun *runs;
    const HubLinkWord *words;
    const HubTextStyle *style;
    UIColor link_color, hover_color, base;
    f32 underline_offset;
    // Derived from the paragraph's id, to keep link ids of different paragraphs apart.
    u32 seed;
    // Set to 1 once a link in the paragraph was clicked, and returned by hub_ui_link_paragraph().
    u32 opened;
};

// Declares one stretch of link text with its underline, and opens the address on a click. The text
// must end at length, because it is drawn as a C string but measured by length.
static void hub__link_piece(HubLinkLine *p, const char *text, u32 length, u32 run, u32 id_index) {
    HubState *s = p->hub;
    // The id depends on the line and the place in it, so a link that wraps onto two lines is two
    // elements, and only the part under the pointer lights up.
    FlowElementId id = flow_element_id_indexed(flow_string("Link"), id_index, p->seed);
    const char *address = p->runs[run].address;
    // A link with a null or empty address keeps the link colour but never counts as hovered.
    b32 hovered = address && address[0] && flow_pointer_over(id);
    // Flattened onto the base because the text drawing wants an opaque colour; the underline below
    // shares the result.
    UIColor color = hub_sits_on(hovered ? p->hover_color : p->link_color, p->base);
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    ui_declare_element(&d);
    if (hub_ui_clicked(s, hovered)) {
        hub_open_watched(&s->backend, address, format_string(hub_ui_frame_alloc(), "Could not open %", address).value);
        p->opened = 1;
    }
    HubTextStyle style = *p->style;
    style.color = color;
    hub_ui_text(s, text, &style);
    flow_open_element();
    UIElementDecl line = {};
    // Measured with the same text and style as the label, so the line is exactly as long. Trailing
    // spaces kept in the piece are underlined too.
    line.width = hub_ui_fixed(hub_ui_text_width(s, text, length, &style));
    line.height = hub_ui_fixed(1);
    line.background = color;
    // Floating takes the underline out of the row's layout, so it adds neither width nor height to
    // the text.
    line.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    line.floating.element_attach = 0;
    line.floating.parent_attach = 2;
    line.floating.offset_y = p->underline_offset;
    ui_declare_element(&line);
    hub_ui_close();
    hub_ui_close();
}

// Declares words [first, last] as one line of pieces, a piece per run.
static void hub__link_line(HubLinkLine *p, u32 first, u32 last, u32 line_index) {
    flow_open_element();
    UIElementDecl d = {};
    d.width = hub_ui_grow();
    d.direction = FLOW_LEFT_TO_RIGHT;
    ui_declare_element(&d);
    u32 links = 0;
    for (u32 k = first; k <= last;) {
        // Neighbouring words of one run are gathered into a single piece, which keeps the spaces
        // between them and makes them one hover target.
        u32 run = p->words[k].run, end = k;
        while (end + 1 <= last && p->words[end + 1].run == run) end++;
        const char *text = p->runs[run].text;
        // The last word on the line drops its trailing spaces; a piece followed by another run
        // keeps them, since they are the gap before that run.
        u32 stop = end == last ? p->words[end].bare_end : p->words[end].full_end;
        u32 length = stop - p->words[k].start;
        char *piece = cstr_dup(hub_ui_frame_alloc(), text + p->words[k].start, length);
        if (p->runs[run].link) hub__link_piece(p, piece, length, run, line_index * 16 + links++);
        else hub_ui_text(p->hub, piece, p->style);
        k = end + 1;
    }
    hub_ui_close();
}

// Breaks the runs into lines itself, greedily, because links need elements of their own within the
// flowing text. Returns 1 if a link was clicked in this call, otherwise 0. With no words it
// declares an empty box of the given width.
u32 hub_ui_link_paragraph(HubState *s, FlowElementId id, const HubLinkRun *runs, u32 count, f32 width,
                          const HubTextStyle *style, UIColor link_color, UIColor link_hover_color, UIColor base) {
    HubLinkWord *words = nullptr;
    u32 word_count = hub__split_words(runs, count, &words);
    HubLinkLine p = {s, runs, words, style, link_color, link_hover_color, base, hub__underline_offset(s, style),
                     id.id ^ HUB_ID_SEED_MIX, 0};

    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_fixed(width);
    d.direction = FLOW_TOP_TO_BOTTOM;
    ui_declare_element(&d);
    u32 line_index = 0;
    for (u32 k = 0; k < word_count;) {
        f32 used = 0; // full widths of the words already on the line
        u32 last = k;
        for (u32 i = k;; i++) {
            const HubLinkWord *w = &words[i];
            const char *text = runs[w->run].text + w->start;
            f32 bare = hub_ui_text_width(s, text, w->bare_end - w->start, style);
            // Only the bare width must fit, as spaces at a line's end are not drawn. In a width of
            // 100, with 88 used, a word of 12 still fits. The i > k test lets a word wider than
            // the paragraph have a line to itself; without it the line would be empty and the
            // first word would still be emitted.
            if (i > k && used + bare > width) break;
            last = i;
            if (i + 1 >= word_count) break;
            // The next word starts after this one's spaces, so the full width is counted here.
            used += hub_ui_text_width(s, text, w->full_end - w->start, style);
        }
        hub__link_line(&p, k, last, line_index++);
        k = last + 1;
    }
    hub_ui_close();
    return p.opened;
}

// ---- menus ----

UIElementDecl *hub_ui_menu_style(UIElementDecl *out, FlowElementId id, f32 width, f32 offset_x, f32 offset_y,
                                 u32 parent_attach) {
    // The caller's declaration may be uninitialised; everything it set before this call is lost,
    // so changes belong after it.
    memset(out, 0, sizeof *out);
    out->id = id;
    out->width = hub_ui_fixed(width);
    out->height = hub_ui_fit(0);
    hub_ui_pad(out, 5, 5, 5, 5);
    out->direction = FLOW_TOP_TO_BOTTOM;
    out->background = HUB_COLOR_PANEL;
    hub_ui_radius(out, 11);
    out->floating.offset_x = offset_x;
    out->floating.offset_y = offset_y;
    out->floating.z_index = 20;
    out->floating.element_attach = 6;
    out->floating.parent_attach = parent_attach;
    out->floating.pointer_capture = 0;
    out->floating.attach_to = FLOW_ATTACH_TO_PARENT;
    out->floating.placement = 1;
    hub_ui_hairline(out, HUB_COLOR_HAIRLINE, HUB_COLOR_PANEL);
    hub_shadow(out, HUB_COLOR_SHADOW, 18, 40, -12);
    return out;
}

// Destructive options keep a colour of their own when disabled, so both flags pick the result
// together.
static UIColor hub__menu_text_color(const HubMenuOptionSpec *s) {
    if (s->destructive) return s->disabled ? HUB_COLOR_TEXT_DISABLED_DESTRUCTIVE : HUB_COLOR_ERROR_TEXT;
    return s->disabled ? HUB_COLOR_TEXT_DISABLED : HUB_COLOR_TEXT;
}

// Declares one row of a menu and returns 1 if it was clicked. Closing the menu and acting on the
// choice are left to the caller.
u32 hub_ui_menu_option(HubState *s, const HubMenuOptionSpec *spec) {
    // Read by id before the element opens, because the background has to be in the declaration. A
    // disabled option never counts as hovered, which also keeps it out of the click test.
    b32 hovered = !spec->disabled && flow_pointer_over(spec->id);
    UIColor color = hub__menu_text_color(spec);
    flow_open_element();
    UIElementDecl d = {};
    d.id = spec->id;
    d.width = hub_ui_grow();
    hub_ui_pad(&d, 10, 10, spec->padding_y, spec->padding_y);
    d.child_gap = 10;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&d, 8);
    if (hovered) d.background = hub_ui_color_over(HUB_COLOR_SECONDARY_FILL, HUB_COLOR_PANEL);
    ui_declare_element(&d);
    u32 clicked = hub_ui_clicked(s, hovered) ? 1 : 0;
    if (spec->glyph) hub_ui_icon(s, FlowElementId{}, spec->glyph, 14, color, 0);
    flow_open_element();
    UIElementDecl label = {};
    // The label takes the free width, pushing the check mark to the right edge, and gives a long
    // text a bound to be truncated at.
    label.width = hub_ui_grow();
    ui_declare_element(&label);
    HubTextStyle style = hub_ui_style(12, 600, color);
    style.wrap = FLOW_TEXT_TRUNCATE_END;
    hub_ui_text(s, spec->label, &style);
    hub_ui_close();
    if (spec->checked) hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_MENU_CHECK, 13, HUB_COLOR_ORANGE_TEXT, 0);
    hub_ui_close();
    return clicked;
}

void hub_ui_menu_caption(HubState *s, const char *text) {
    flow_open_element();
    UIElementDecl d = {};
    hub_ui_pad(&d, 10, 10, 8, 4);
    ui_declare_element(&d);
    HubTextStyle style = hub_ui_style(9, 700, HUB_COLOR_TEXT_CAPTION);
    style.letter_spacing = 0.14f;
    hub_ui_text(s, text, &style);
    hub_ui_close();
}

// ---- bars, tags, dividers ----

void hub_ui_progress_bar(HubState *s, FlowElementId id, f32 width, f32 height, f32 corner_radius, f32 fraction,
                         u32 failed, UIColor base) {
    (void)s;
    // The open form leaves the track open, so one close here completes a bar without further
    // children.
    hub_ui_progress_bar_open(id, width, height, corner_radius, fraction, failed, base);
    hub_ui_close();
}

// Draws the track and its fill, and leaves the track open for children laid over it; the caller
// must close it. A width of 0 or less means the bar grows to the room it gets.
void hub_ui_progress_bar_open(FlowElementId id, f32 width, f32 height, f32 corner_radius, f32 fraction, u32 failed,
                              UIColor base) {
    flow_open_element();
    UIElementDecl track = {};
    track.id = id;
    track.width = width > 0 ? hub_ui_fixed(width) : hub_ui_grow();
    track.height = hub_ui_fixed(height);
    track.background = hub_ui_color_over(HUB_COLOR_PROGRESS_TRACK, base);
    hub_ui_radius(&track, corner_radius);
    // The fill and any floating child that asks for clipping are cut at the track; the two flags
    // below keep it from becoming a scroll area.
    track.clip.horizontal = track.clip.vertical = 1;
    track.clip.no_scroll_x = track.clip.no_scroll_y = 1;
    ui_declare_element(&track);
    // At zero or below there is no fill element at all, rather than one of no width.
    if (fraction > 0) hub_ui_progress_fill(fraction, corner_radius, failed);
}

void hub_ui_progress_fill(f32 fraction, f32 corner_radius, u32 failed) {
    flow_open_element();
    UIElementDecl fill = {};
    // Fractions above 1 are held at a full bar. There is no lower limit here, so direct callers
    // need to pass a positive value.
    fill.width = hub_ui_percent(fminf(fraction, 1));
    fill.height = hub_ui_grow();
    hub_ui_radius(&fill, corner_radius);
    if (failed) {
        fill.background = HUB_COLOR_FAILURE;
    } else {
        fill.background = HUB_COLOR_WHITE;
        hub_ui_brand_gradient(&fill.gradient, 1);
    }
    ui_declare_element(&fill);
    hub_ui_close();
}

// Cubic ease-in-out.
static f32 hub__ease_in_out(f32 p) {
    // Both halves meet at p = 0.5 with the value 0.5, and the curve runs from 0 to 1.
    if (p < 0.5f) return 4 * p * p * p;
    f32 q = p - 1;
    return 1 + 4 * q * q * q;
}

// Meant to be called while a track is open: it floats on the parent and takes its height. The
// position follows from the clock alone, so nothing has to be stored between frames.
void hub_ui_busy_bar(HubState *s, f32 track_width, f32 segment_fraction) {
    f32 segment = track_width * segment_fraction;
    f32 cycles = s->clock / HUB_BUSY_PERIOD;
    // The fractional part of the cycles: a clock of 2.0 is 1.54 cycles, so p is 0.54.
    f32 p = cycles - floorf(cycles);
    flow_open_element();
    UIElementDecl d = {};
    d.width = hub_ui_fixed(segment);
    d.height = hub_ui_grow();
    d.background = HUB_COLOR_WHITE;
    hub_ui_gradient(&d.gradient, 1, 90.0f);
    // Both ends fade to the same orange at zero alpha, so the segment has no hard edge.
    hub_ui_gradient_stop(&d.gradient, 0.0f, hub_ui_color(HUB_COLOR_ORANGE, 0));
    hub_ui_gradient_stop(&d.gradient, 0.5f, HUB_COLOR_ORANGE);
    hub_ui_gradient_stop(&d.gradient, 1.0f, hub_ui_color(HUB_COLOR_ORANGE, 0));
    d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    d.floating.element_attach = 0;
    d.floating.parent_attach = 0;
    d.floating.clip_to = 1;
    // Runs from -1.2 to 3.4 segments. With a track of 200 and a fraction of 0.3 the segment is 60
    // wide and moves from -72 to 204, beyond the track at both ends, so the jump back is not seen.
    // A fraction under about 0.29 would still be inside at the end.
    d.floating.offset_x = (4.6f * hub__ease_in_out(p) - 1.2f) * segment;
    ui_declare_element(&d);
    hub_ui_close();
}

struct HubTagColors {
    UIColor fill, border, text;
};

// Gives the unflattened fill and border, which hub_ui_tag() combines with the base itself.
static HubTagColors hub__tag_colors(HubTagKind kind, UIColor base) {
    switch (kind) {
    case HUB_TAG_VARIANT: return {HUB_COLOR_AGENT_FILL, hub_ui_color(HUB_COLOR_VIOLET, 0.35f), HUB_COLOR_VIOLET_TEXT};
    case HUB_TAG_PROBLEM: return {HUB_COLOR_DESTRUCTIVE_FILL, hub_ui_color(HUB_COLOR_FAILURE, 0.4f), HUB_COLOR_ERROR_TEXT};
    case HUB_TAG_NOTICE: return {HUB_COLOR_FIX_FILL_STRONG, HUB_COLOR_FIX_BORDER_LIGHT, HUB_COLOR_ORANGE_TEXT};
    case HUB_TAG_LIVE: return {HUB_COLOR_LIVE_FILL, hub_ui_color(HUB_COLOR_PINK, 0.4f), HUB_COLOR_LIVE_TEXT};
    // The plain colours need the base, so they are worked out after the switch; an unlisted kind
    // ends up there too.
    case HUB_TAG_PLAIN: break;
    }
    UIColor wash = HUB_COLOR_QUIET_FILL;
    // The text is flattened in two steps: the wash onto the base, then 62% white onto that result,
    // which is the surface the letters really sit on.
    return {wash, HUB_COLOR_HAIRLINE, hub_sits_on(hub_ui_color(HUB_COLOR_WHITE, 0.62f), hub_sits_on(wash, base))};
}

static const u16 HUB_TAG_PAD_X = 7, HUB_TAG_PAD_Y = 2;

// Shared by drawing and measuring, so that hub_ui_tag_width() cannot drift from what hub_ui_tag()
// shows.
static HubTextStyle hub__tag_text_style(UIColor color, u32 strong) {
    HubTextStyle style = strong ? hub_ui_style(8.5f, 700, color) : hub_ui_style(9.5f, 600, color);
    style.letter_spacing = strong ? 0.12f : 0.03f;
    style.wrap = FLOW_TEXT_WRAP_NONE;
    return style;
}

void hub_ui_tag(HubState *s, const char *text, HubTagKind kind, UIColor base, u32 strong) {
    HubTagColors c = hub__tag_colors(kind, base);
    flow_open_element();
    UIElementDecl d = {};
    hub_ui_pad(&d, HUB_TAG_PAD_X, HUB_TAG_PAD_X, HUB_TAG_PAD_Y, HUB_TAG_PAD_Y);
    hub_ui_radius(&d, 5);
    d.background = hub_ui_color_over(c.fill, base);
    hub_ui_hairline(&d, c.border, base);
    ui_declare_element(&d);
    HubTextStyle style = hub__tag_text_style(c.text, strong);
    hub_ui_text(s, text, &style);
    hub_ui_close();
}

// Lets a caller reserve room for a tag before declaring it. The text must not be null.
f32 hub_ui_tag_width(HubState *s, const char *text, u32 strong) {
    // The colour plays no part in the width; white is just a filler.
    HubTextStyle style = hub__tag_text_style(HUB_COLOR_WHITE, strong);
    // The hairline border takes a pixel on either side.
    return hub_ui_text_width(s, text, (u32)strlen(text), &style) + 2 * (HUB_TAG_PAD_X + 1);
}

// ---- dialogs ----

UIElementDecl *hub_ui_dialog_style(UIElementDecl *out, FlowElementId id, f32 width, f32 t, UIColor border) {
    // As with the menu style, the whole declaration is cleared first, so callers set their own
    // fields afterwards.
    memset(out, 0, sizeof *out);
    out->id = id;
    out->width = hub_ui_fixed(width);
    out->height = hub_ui_fit(0);
    out->direction = FLOW_TOP_TO_BOTTOM;
    out->background = HUB_COLOR_PANEL;
    hub_ui_radius(out, 13);
    out->clip.horizontal = out->clip.vertical = 1;
    out->clip.no_scroll_x = out->clip.no_scroll_y = 1;
    hub_ui_hairline(out, border, HUB_COLOR_PANEL);
    // While t is below 1 the panel rises into place and fades in: at t = 0.5 it sits 4 pixels low
    // at half opacity. From 1 on, neither a transform nor an opacity is set.
    if (t < 1) {
        out->transform.enabled = 1;
        out->transform.translate_y = (1 - t) * 8;
        out->has_opacity = 1;
        out->opacity = t;
    }
    hub_shadow(out, HUB_COLOR_SHADOW, 30, 70, -20);
    return out;
}

// Covers the root and centres its child. It is left open for the dialog panel, and the caller
// closes it after that.
u32 hub_ui_scrim(HubState *s, FlowElementId id) {
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_grow();
    d.height = hub_ui_grow();
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = hub_ui_color_over(HUB_COLOR_SCRIM, HUB_COLOR_WINDOW_BASE);
    d.floating.attach_to = FLOW_ATTACH_TO_ROOT;
    // Above the menus' 20, so an open menu does not show over the scrim.
    d.floating.z_index = 40;
    d.floating.pointer_capture = 0;
    ui_declare_element(&d);
    // Asked while the scrim is still the open element. Reports a release over it; whether the
    // pointer was on the panel instead is for the caller to tell, for instance from the value
    // hub_ui_modules_dialog() returns.
    return flow_open_element_hovered() && hub_ui_released(s) ? 1 : 0;
}

// ---- images ----

void hub_ui_brand_image(HubState *s, f32 width, f32 height, UIColor tint) {
    flow_open_element();
    UIElementDecl d = {};
    d.width = hub_ui_fixed(width);
    d.height = hub_ui_fixed(height);
    // Without a texture the box keeps its size but stays blank, so the layout does not shift once
    // the image is there.
    if (hub_handle_valid(s->lockup_texture)) {
        d.image = s->lockup_texture;
        d.background = tint;
    }
    ui_declare_element(&d);
    hub_ui_close();
}

// Scales the texture to cover the given box and keeps its proportions; what sticks out is left to
// the parent's clip. If the size cannot be read, the box's own size is used.
void hub_ui_image_fit(GpuTexture texture, f32 width, f32 height) {
    f32 w = width, h = height;
    GpuTextureInfo info = {};
    if (hub_handle_valid(texture) && gpu_texture_info(texture, &info) && info.width && info.height) {
        // The larger ratio covers both sides: a 400 x 200 texture in a 100 x 100 box gives
        // max(0.25, 0.5) = 0.5, so it is drawn at 200 x 100.
        f32 m = fmaxf(width / (f32)info.width, height / (f32)info.height);
        w = (f32)info.width * m;
        h = (f32)info.height * m;
    }
    flow_open_element();
    UIElementDecl d = {};
    d.width = hub_ui_fixed(w);
    d.height = hub_ui_fixed(h);
    d.image = texture;
    d.background = HUB_COLOR_WHITE;
    d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
    d.floating.element_attach = 4;
    d.floating.parent_attach = 4;
    d.floating.pointer_capture = 1;
    d.floating.clip_to = 1;
    ui_declare_element(&d);
    hub_ui_close();
}

// The corners' arcs are approximated from outside by their tangents at
// these angles, one set a nested clip (a clip polygon has eight points: one
// cut a corner). Two cuts stay within 0.4 pixel outside an 11-pixel arc,
// under the card's 1-pixel border, which is drawn over its content; each cut
// takes one of the frame's clip-path nodes.
static const f32 HUB_ROUND_CLIP_DEGREES[] = {30, 60};

// The element's own box with each corner cut by the tangent to its arc at
// `degrees` from the corner's vertical edge.
static UIClipPathDecl hub__corner_cut(const f32 radius[4], f32 degrees) {
    // Half the angle, in radians: a tangent meets the box's edge at r * tan(angle / 2) from where
    // the arc begins.
    f32 half = degrees * 0.5f * 3.14159265f / 180;
    // At 30 degrees and a radius of 10, the cut runs from 7.32 down the vertical edge to 4.23
    // along the horizontal one; at 60 degrees the two swap.
    f32 along_vertical = 1 - tanf(half); // of the radius, from the corner
    f32 along_horizontal = 1 - tanf(3.14159265f / 4 - half);
    // Corners in clockwise order: top-left, top-right, bottom-right, bottom-left.
    const u32 corner[4] = {0, 1, 3, 2};
    // The corners' places as fractions of the box, in the clockwise order of k. The radius array
    // runs in rows instead, bottom-left before bottom-right, hence the index table above.
    const f32 fx[4] = {0, 1, 1, 0}, fy[4] = {0, 0, 1, 1};
    UIClipPathDecl cut = {};
    cut.point_count = 8;
    for (u32 k = 0; k < 4; k++) {
        // A negative radius counts as 0. Both points then fall on the corner itself, which leaves
        // it square and still gives eight points.
        f32 r = radius[corner[k]] > 0 ? radius[corner[k]] : 0;
        // Offsets point into the box: positive from the left or top edge, negative from the right
        // or bottom one.
        f32 sx = fx[k] == 0 ? 1.0f : -1.0f, sy = fy[k] == 0 ? 1.0f : -1.0f;
        UIClipPathPoint on_horizontal = {fx[k], fy[k], sx * r * along_horizontal, 0};
        UIClipPathPoint on_vertical = {fx[k], fy[k], 0, sy * r * along_vertical};
        // Clockwise, starting on the left edge: the top-left and bottom-right
        // corners are met on their vertical edge first, the others on their
        // horizontal one.
        bool vertical_first = k == 0 || k == 2;
        cut.points[2 * k] = vertical_first ? on_vertical : on_horizontal;
        cut.points[2 * k + 1] = vertical_first ? on_horizontal : on_vertical;
    }
    return cut;
}

// Nests one box per cut around the image, so only what lies inside every polygon is drawn. The
// radii are in the order top-left, top-right, bottom-left, bottom-right.
void hub_ui_image_fit_rounded(GpuTexture texture, f32 width, f32 height, const f32 radius[4]) {
    constexpr u32 cuts = sizeof HUB_ROUND_CLIP_DEGREES / sizeof HUB_ROUND_CLIP_DEGREES[0];
    for (u32 i = 0; i < cuts; i++) {
        flow_open_element();
        UIElementDecl d = {};
        d.width = hub_ui_fixed(width);
        d.height = hub_ui_fixed(height);
        d.clip_path = hub__corner_cut(radius, HUB_ROUND_CLIP_DEGREES[i]);
        // Only the outermost box floats on the caller's element; the next one is an ordinary child
        // of the same size.
        if (i == 0) {
            d.floating.attach_to = FLOW_ATTACH_TO_PARENT;
            d.floating.element_attach = 4;
            d.floating.parent_attach = 4;
            d.floating.pointer_capture = 1;
            d.floating.clip_to = 1;
        }
        // The innermost box also clips to its rectangle, since the covering image may be larger
        // than it.
        if (i == cuts - 1) {
            d.clip.horizontal = d.clip.vertical = 1;
            d.clip.no_scroll_x = d.clip.no_scroll_y = 1;
        }
        ui_declare_element(&d);
    }
    hub_ui_image_fit(texture, width, height);
    // The boxes were left open in the loop above, so there must be exactly as many closes as cuts.
    for (u32 i = 0; i < cuts; i++) hub_ui_close();
}

void hub_ui_backdrop(HubState *s, FlowElementId id) {
    if (!hub_handle_valid(s->backdrop_texture)) return;
    // The size is asked for once and then kept in the state. A texture of another size needs
    // backdrop_size cleared, or the old proportions are used.
    if (s->backdrop_size[0] == 0 || s->backdrop_size[1] == 0) {
        GpuTextureInfo info = {};
        if (!gpu_texture_info(s->backdrop_texture, &info)) return;
        s->backdrop_size[0] = (f32)info.width;
        s->backdrop_size[1] = (f32)info.height;
    }
    f32 tw = s->backdrop_size[0], th = s->backdrop_size[1];
    // A side of zero would be a division by zero in the next line.
    if (tw == 0 || th == 0) return;
    // Covers the window like hub_ui_image_fit(): a 1000 x 1000 texture in a 1280 x 720 window is
    // scaled by 1.28 to 1280 x 1280.
    f32 m = fmaxf(s->window_width / tw, s->window_height / th);
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_fixed(tw * m);
    d.height = hub_ui_fixed(th * m);
    d.image = s->backdrop_texture;
    d.background = HUB_COLOR_WHITE;
    ui_declare_element(&d);
    hub_ui_close();
}
