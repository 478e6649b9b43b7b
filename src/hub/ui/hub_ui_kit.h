// The hub's widget kit: buttons, icon buttons, icons, the checkbox, the
// single-line text input, error lines, a paragraph with inline links, popup
// menus, progress and busy bars, tags, dialog panels with their scrim, and
// images. Each control declares one small subtree under the open element
// for this frame, reads hover and clicks from the previous frame's layout,
// and keeps no state: hover tweens are the UI system's springs keyed by the
// control's id, text lives in the caller's UITextField. A clicked control
// reports the primary button's release over it this frame; a hovered
// clickable control asks for the hand cursor in HubState. Lane 0 only.
// The controls (clicks, buttons, gradients, icons, the checkbox, the text
// input) are built in hub_ui_kit.cpp; empty states, error lines and links,
// menus, bars, tags, dialogs and images in hub_ui_kit_panels.cpp.
#pragma once
#include "engine/ui/ui_text_field.h"
#include "hub/ui/hub_ui_theme.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

struct HubState;
struct PopupState;

// ---- sizing ----

// Fixed at a size (a negative size, as a narrow window can compute, is 0),
// fit between a minimum and a maximum (0 = none), grow up to a maximum (0 = none), a
// fraction of the parent.
inline UISizing hub_ui_fixed(f32 size) {
    f32 s = size < 0 ? 0 : size;
    return UISizing{s, s, FLOW_SIZING_FIXED};
}
inline UISizing hub_ui_fit(f32 max = 0, f32 min = 0) { return UISizing{min, max, FLOW_SIZING_FIT}; }
inline UISizing hub_ui_grow(f32 max = 0) { return UISizing{0, max, FLOW_SIZING_GROW}; }
inline UISizing hub_ui_percent(f32 fraction) { return UISizing{fraction, 0, FLOW_SIZING_PERCENT}; }

// ---- shape ----

// The same radius on all four corners.
inline void hub_ui_radius(UIElementDecl *d, f32 r) {
    for (u32 i = 0; i < 4; i++) d->corner_radius[i] = r;
}
inline void hub_ui_pad(UIElementDecl *d, u16 left, u16 right, u16 top, u16 bottom) {
    d->padding[0] = left;
    d->padding[1] = right;
    d->padding[2] = top;
    d->padding[3] = bottom;
}
// `x` on the left and right, `y` on the top and bottom.
inline void hub_ui_pad_xy(UIElementDecl *d, u16 x, u16 y) { hub_ui_pad(d, x, x, y, y); }
// A border of `width` on all four sides, in a colour ready to draw.
inline void hub_ui_border(UIElementDecl *d, UIColor color, u16 width = 1) {
    d->border.color = color;
    d->border.left = d->border.right = d->border.top = d->border.bottom = width;
}
// A one-pixel border in a translucent theme colour composed over `base`.
inline void hub_ui_hairline(UIElementDecl *d, UIColor color, UIColor base) {
    hub_ui_border(d, hub_ui_color_over(color, base));
}
// Appearing things fade in and rise from 8 pixels below while t < 1.
inline void hub_ui_rise(UIElementDecl *d, f32 t) {
    if (t >= 1) return;
    d->transform.enabled = 1;
    d->transform.translate_y = (1 - t) * 8;
    d->has_opacity = 1;
    d->opacity = t;
}

// ---- open and close ----

// Opens an element configured by `d`; every open is paired with a close.
inline void hub_ui_open(const UIElementDecl *d) {
    flow_open_element();
    ui_declare_element(d);
}
inline void hub_ui_close() { flow_close_element(); }
// An anonymous element, opened.
inline void hub_ui_open_plain(UISizing width, UISizing height, u32 direction, u16 gap) {
    UIElementDecl d{};
    d.width = width;
    d.height = height;
    d.direction = direction;
    d.child_gap = gap;
    hub_ui_open(&d);
}
// A container's scroll position in the previous layout; (0, 0) when unknown.
inline FlowVector2 hub_ui_scroll_position(FlowElementId id) {
    FlowScrollInfo info = flow_scroll_container(id);
    if (!info.found || !info.scrollPosition) return FlowVector2{0, 0};
    return *info.scrollPosition;
}
// Opens `d` as a list that scrolls up and down inside its box, at the
// position the user left it.
inline void hub_ui_open_vertical_scroll(UIElementDecl *d) {
    d->clip.horizontal = 1;
    d->clip.vertical = 1;
    d->clip.no_scroll_x = 1;
    flow_open_element();
    FlowVector2 offset = flow_open_element_scroll_position();
    d->clip.child_offset_x = offset.x;
    d->clip.child_offset_y = offset.y;
    ui_declare_element(d);
}

// ---- text ----

// Frame-temporary text.
template <typename... T> inline const char *hub_ui_format(const char *msg, const T &...args) {
    return format_string(allocator_arena(tctx_scratch()), msg, args...).value;
}

// ---- icon atlas glyphs (UTF-8 of their private-use code points) ----

constexpr char HUB_GLYPH_ERROR_MARK[] = "\xEE\x80\x80"; // U+E000 crash card, form errors
constexpr char HUB_GLYPH_WARNING[] = "\xEE\x80\x81"; // U+E001
constexpr char HUB_GLYPH_ROW_ARROW[] = "\xEE\x80\x82"; // U+E002 chevron right
constexpr char HUB_GLYPH_SENT[] = "\xEE\x80\x83"; // U+E003
constexpr char HUB_GLYPH_MENU_CHECK[] = "\xEE\x80\x84"; // U+E004
constexpr char HUB_GLYPH_CHECK[] = "\xEE\x80\x85"; // U+E005
constexpr char HUB_GLYPH_SUCCESS[] = "\xEE\x80\x86"; // U+E006
constexpr char HUB_GLYPH_CHEVRON_DOWN[] = "\xEE\x80\x87"; // U+E007
constexpr char HUB_GLYPH_BACK[] = "\xEE\x80\x88"; // U+E008
constexpr char HUB_GLYPH_SAVED_OFFLINE[] = "\xEE\x80\x89"; // U+E009
constexpr char HUB_GLYPH_CODE[] = "\xEE\x80\x8A"; // U+E00A
constexpr char HUB_GLYPH_NO_PREVIEW[] = "\xEE\x80\x8B"; // U+E00B
constexpr char HUB_GLYPH_MORE[] = "\xEE\x80\x8C"; // U+E00C
constexpr char HUB_GLYPH_DOWNLOAD[] = "\xEE\x80\x8D"; // U+E00D
constexpr char HUB_GLYPH_UPDATE[] = "\xEE\x80\x8E"; // U+E00E update, install
constexpr char HUB_GLYPH_OPEN_EXTERNAL[] = "\xEE\x80\x8F"; // U+E00F
constexpr char HUB_GLYPH_LOG[] = "\xEE\x80\x90"; // U+E010
constexpr char HUB_GLYPH_FILE[] = "\xEE\x80\x91"; // U+E011
constexpr char HUB_GLYPH_ADD_FOLDER[] = "\xEE\x80\x92"; // U+E012 add an existing folder
constexpr char HUB_GLYPH_FOLDER_MISSING[] = "\xEE\x80\x93"; // U+E013
constexpr char HUB_GLYPH_FOLDER[] = "\xEE\x80\x94"; // U+E014
constexpr char HUB_GLYPH_EMPTY_PROJECTS[] = "\xEE\x80\x95"; // U+E015
constexpr char HUB_GLYPH_MODULES[] = "\xEE\x80\x96"; // U+E016
constexpr char HUB_GLYPH_IMAGE[] = "\xEE\x80\x97"; // U+E017 image placeholder
constexpr char HUB_GLYPH_BRAND[] = "\xEE\x80\x98"; // U+E018 the brand mark
constexpr char HUB_GLYPH_ANIMATE[] = "\xEE\x80\x99"; // U+E019
constexpr char HUB_GLYPH_ENGINE[] = "\xEE\x80\x9A"; // U+E01A
constexpr char HUB_GLYPH_MODEL_3D[] = "\xEE\x80\x9C"; // U+E01C
constexpr char HUB_GLYPH_NEW[] = "\xEE\x80\x9D"; // U+E01D
constexpr char HUB_GLYPH_PROJECTS[] = "\xEE\x80\x9E"; // U+E01E
constexpr char HUB_GLYPH_RIG[] = "\xEE\x80\x9F"; // U+E01F
constexpr char HUB_GLYPH_PLAY[] = "\xEE\x80\xA0"; // U+E020
constexpr char HUB_GLYPH_ADD[] = "\xEE\x80\xA1"; // U+E021
constexpr char HUB_GLYPH_PUBLISH[] = "\xEE\x80\xA2"; // U+E022
constexpr char HUB_GLYPH_UPLOAD[] = "\xEE\x80\xA3"; // U+E023
constexpr char HUB_GLYPH_SWAP[] = "\xEE\x80\xA4"; // U+E024
constexpr char HUB_GLYPH_RETRY[] = "\xEE\x80\xA5"; // U+E025
constexpr char HUB_GLYPH_RESTORE[] = "\xEE\x80\xA6"; // U+E026
constexpr char HUB_GLYPH_SEARCH[] = "\xEE\x80\xA7"; // U+E027
constexpr char HUB_GLYPH_AI[] = "\xEE\x80\xA8"; // U+E028 AI spark
constexpr char HUB_GLYPH_SPINNER[] = "\xEE\x80\xA9"; // U+E029
constexpr char HUB_GLYPH_SPINNER_ALT[] = "\xEE\x80\xAA"; // U+E02A second spinner
constexpr char HUB_GLYPH_STOP[] = "\xEE\x80\xAB"; // U+E02B
constexpr char HUB_GLYPH_TERMINAL[] = "\xEE\x80\xAC"; // U+E02C
constexpr char HUB_GLYPH_DELETE[] = "\xEE\x80\xAD"; // U+E02D
constexpr char HUB_GLYPH_DELETE_ALT[] = "\xEE\x80\xAE"; // U+E02E second delete
constexpr char HUB_GLYPH_OFFLINE[] = "\xEE\x80\xAF"; // U+E02F
constexpr char HUB_GLYPH_CLOSE[] = "\xEE\x80\xB1"; // U+E031
constexpr char HUB_GLYPH_ERROR[] = "\xEE\x80\xB2"; // U+E032 error mark
constexpr char HUB_GLYPH_ERROR_ALT[] = "\xEE\x80\xB3"; // U+E033 second error mark

// ---- clicks ----

// The primary mouse button was released this frame.
b32 hub_ui_released(const HubState *s);
// The one click test of every clickable thing: while `hovered` (the pointer
// was over it in the last layout) it asks for the hand cursor; 1 when the
// button was released this frame.
b32 hub_ui_clicked(HubState *s, b32 hovered);

// The hover spring of a control's id: eases toward 1 while the pointer was
// over it in the last layout, toward 0 otherwise; a disabled one rests at 0.
f32 hub_ui_hover(HubState *s, FlowElementId id, b32 enabled);
// A popup's toggle, called while the element that opens it is open: a click
// opens or closes the popup, and the pointer over the element is a hand.
void hub_ui_popup_toggle(HubState *s, PopupState *popup);

// ---- buttons ----

// The looks a button takes, by the part it plays. The six roles and, after
// each, the variants some screens give it (a softer label, a border that
// holds on hover); every look lives once, in the kit's table.
enum HubButtonRole : u32 {
    HUB_BUTTON_PRIMARY = 0,       // the brand gradient with its pink glow: the main action
    HUB_BUTTON_PRIMARY_FLAT,      // the gradient without the glow: a card's Run, a primary while busy
    HUB_BUTTON_OUTLINE,           // a hairline that brightens, label 60% white: Cancel, Dismiss
    HUB_BUTTON_OUTLINE_STEADY,    // the hairline holds on hover: the build panel's Hide
    HUB_BUTTON_OUTLINE_CLOSE,     // the hairline holds, label 65%: Close, Discard
    HUB_BUTTON_OUTLINE_FAINT,     // the hairline holds, label 55%: the install card's Dismiss
    HUB_BUTTON_OUTLINE_GLASS,     // over a dark glass fill, label 65%: the splash's Quit
    HUB_BUTTON_LINK,              // no box, label 60% white (pair with `underline`)
    HUB_BUTTON_QUIET,             // a faint fill in a hairline, label 72% to the heading colour
    HUB_BUTTON_QUIET_ROW,         // the same fill, label 70% to white: engine rows
    HUB_BUTTON_QUIET_CHIP,        // a fainter fill, label 70% that holds: the card's target chip
    HUB_BUTTON_SECONDARY,         // a light fill in a hairline, the text colour: Browse, Copy
    HUB_BUTTON_INACTIVE,          // a primary that cannot act yet
    HUB_BUTTON_INACTIVE_FRAMED,   // the same with a border of its fill: the report's Send
    HUB_BUTTON_INACTIVE_CARD,     // fainter, on a project card
    HUB_BUTTON_DESTRUCTIVE,       // the failure red: confirming a removal
    HUB_BUTTON_DESTRUCTIVE_TINT,  // a red tint with the error text: Stop, Build failed
    HUB_BUTTON_DESTRUCTIVE_RETRY, // a stronger red tint: a failed template download's retry
    HUB_BUTTON_FIX,               // an orange tint: fixes, retries, getting an engine
    HUB_BUTTON_FIX_ROW,           // with a lighter border: an engine row's Install
    HUB_BUTTON_FIX_CARD,          // a stronger fill, lighter border: the install card's Retry
    HUB_BUTTON_AGENT,             // a violet tint: asking a coding agent
    HUB_BUTTON_ROLE_COUNT,
};

// A button's colours: at rest and on hover, each composed over the base.
struct HubButtonLook {
    u32 primary = 0;                        // brand gradient fill; the label sits on the pink
    u32 raised = 0;                         // a pink glow around the button
    UIColor fill = {}, fill_hover = {};
    UIColor border = {}, border_hover = {}; // alpha 0: no border
    UIColor label = {}, label_hover = {};
    f32 hover_brightness = 1;               // primary: the gradient x (1 + (brightness - 1) x hover)
};

// The main action's role: primary when it can act, inactive when it cannot;
// busy, it keeps the gradient without the glow.
HubButtonRole hub_ui_action_role(b32 can_act, b32 busy);

// A button's size and contents; zero is the default of every field
// (initialised, so a designated initialiser names only what differs).
struct HubButtonSpec {
    UIColor base = {};                    // what it sits on; alpha 0 = HUB_COLOR_WINDOW_BASE
    f32 height = 0;                       // 0 = 30
    f32 width = 0;                        // 0 = fit the contents; above 0 fixed; below 0 grow
    f32 max_width = 0;                    // fit only: its maximum (0 = none); a longer label is cut
    u16 padding_x = 0;                    // 0 = 11, or none when it grows or is a link
    u16 gap = 0;                          // 0 = 7; between icon, label and trailing glyph
    f32 corner_radius = 0;                // 0 = 7
    f32 font_size = 0;                    // 0 = 11.5
    i16 weight = 0;                       // 0 = 600
    f32 letter_spacing = 0;               // factor of the font size
    const char *icon = nullptr;           // a glyph before the label; null: none
    f32 icon_size = 0;                    // 0 = 12; also the side of the image and the spinner
    GpuTexture image = {};                // drawn before the label when its upper 32 bits are non-zero
    u32 busy = 0;                         // a spinner replaces icon and image
    u32 disabled = 0;                     // no hover, no click, no cursor
    u32 underline = 0;                    // a 1-pixel line under the label
    const char *trailing_glyph = nullptr; // null: none
    f32 trailing_size = 0;                // 0 = the icon size
};

// Declares a button with the look; 1 when clicked this frame. A look with
// nothing drawn around the label (no gradient, fill or border) is a link:
// it takes no default padding. `desc` may be null: every default.
u32 hub_ui_button(HubState *s, FlowElementId id, const char *label, const HubButtonLook *look,
                  const HubButtonSpec *desc);
// The same with the role's look from the kit's table.
u32 hub_ui_role_button(HubState *s, FlowElementId id, const char *label, HubButtonRole role,
                       const HubButtonSpec *desc);
// The width a fixed button gives the label and icon (icon size + 31 + the
// label's width in the desc's font).
f32 hub_ui_button_label_width(HubState *s, const char *label, const HubButtonSpec *desc);

struct HubIconButtonSpec {
    FlowElementId id;
    const char *glyph;
    f32 glyph_size;
    f32 side;                   // the square's side
    f32 corner_radius;
    UIColor base;               // alpha 0 or below = HUB_COLOR_WINDOW_BASE
    UIColor fill, fill_hover;
    UIColor border;             // no hover variant; alpha 0: no border
    UIColor glyph_color, glyph_color_hover;
    u32 disabled;
    u32 busy; // a spinner replaces the glyph
};

// Declares the icon button; 1 when clicked this frame.
u32 hub_ui_icon_button(HubState *s, const HubIconButtonSpec *spec);

// ---- gradients ----

// A gradient's stops carry their offset (0..1) as the bits of an f32 in their
// flag word, and a linear one its angle in degrees (0 up, 180 down) in its
// parameter the same way: this is where the drawing looks for them.
// Starts an empty gradient of `kind` (1 linear, 2 radial) at `angle`.
UIGradient *hub_ui_gradient(UIGradient *out, u32 kind, f32 angle);
// Appends a stop; with `extent` (the gradient's length in logical pixels)
// above 0 the stop also carries its position along it.
void hub_ui_gradient_stop(UIGradient *g, f32 offset, UIColor color, f32 extent = 0);
// A linear gradient of two stops.
UIGradient *hub_ui_linear_gradient(UIGradient *out, f32 angle, UIColor from, f32 from_at, UIColor to, f32 to_at,
                                   f32 extent = 0);
// The brand gradient (violet, pink, orange at 100 degrees) with its colours
// multiplied by k and capped at 255.
UIGradient *hub_ui_brand_gradient(UIGradient *out, f32 k);

// ---- icons, spinners, checkbox, text input ----

// How fast the spinners turn: a busy button's turns once in 0.6 s, the
// spinners of status lines and progress once in 0.7 s.
constexpr f32 HUB_SPIN_BUTTON = 1.6666666f;
constexpr f32 HUB_SPIN_STATUS = 1.4285715f;

// A size by size box (id all zero = none) holding the glyph of the icon atlas,
// rotated about its centre by `rotation` degrees when not 0.
void hub_ui_icon(HubState *s, FlowElementId id, const char *glyph, f32 size, UIColor color, f32 rotation);
// The glyph turning about its centre at the clock's pace.
void hub_ui_spinner(HubState *s, const char *glyph, f32 size, UIColor color, f32 turns_per_second);
// A 19 by 19 box; `nudge` puts one pixel of margin above it. Reads no clicks: the
// caller's row does.
void hub_ui_checkbox(HubState *s, FlowElementId id, u32 checked, UIColor base, u32 nudge);

struct HubTextInputSpec {
    i32 key;             // seeds the field's inner ids and its focus identity
    FlowElementId id;
    UITextField *field;  // the caller's, kept across frames
    const char *placeholder;
    f32 height;
    f32 corner_radius;
    u16 padding_x;
    f32 font_size;
    UIColor base;        // alpha 0 or below = HUB_COLOR_WINDOW_BASE
    u32 error;           // red border
    u32 bare;            // no well, no border
    f32 width;           // above 0 fixed, else grow
    u32 alignment;       // 0 left, 1 centre, 2 right
    f32 letter_spacing;  // factor of the font size
    u32 multi_line;      // wrapped lines from the top, Return breaks a line, clipped at the bottom
    u16 padding_y;       // above and below the text
    u32 autofocus;       // takes the focus in the frame it is set
    u32 no_ibeam;        // no text cursor on hover (while its form is busy)
};

// Declares the input around the text field widget and returns its result.
UITextFieldResult *hub_ui_text_input(UITextFieldResult *out, HubState *s, const HubTextInputSpec *spec);

// A search box: a magnifier and a bare input in a rounded well over the
// window base. Zero is the default of the sizes.
struct HubSearchBoxDesc {
    i32 key = 0;                  // the input's key (hub_ui_text_input)
    FlowElementId id = {};        // the box
    FlowElementId field_id = {};  // the input
    UITextField *field = nullptr; // the caller's, kept across frames
    const char *placeholder = nullptr;
    f32 width = 0;                // 0 = 236
    f32 height = 0;               // 0 = 38; the input is 2 less
    f32 corner_radius = 0;        // 0 = 10
    u16 padding_x = 0;            // 0 = 13
    u16 gap = 0;                  // 0 = 9; between the magnifier and the input
    f32 glyph_size = 0;           // 0 = 14
};
void hub_ui_search_box(HubState *s, const HubSearchBoxDesc *desc);

// ---- empty states ----

// Opens the centred column an empty page or list shows in its place: the
// parent's width, 20 pixels at the sides, `padding_y` above and below. The
// caller declares an icon or spinner, the lines, buttons, and closes it.
void hub_ui_empty_state_open(FlowElementId id, u16 padding_y, u16 gap);

// The hairline drawn toward the brand orange as `t` goes from 0 to 1 (a
// card under the pointer, a group asking to be looked at); its alpha falls
// by `alpha_drop` (0..1 of full) on the way.
inline UIColor hub_ui_highlight_hairline(f32 t, f32 alpha_drop) {
    UIColor c = hub_ui_mix(HUB_COLOR_HAIRLINE, HUB_COLOR_ORANGE, t);
    c.a = HUB_COLOR_HAIRLINE.a - 255 * alpha_drop * t;
    return c;
}

// A picture's box: a centred column clipped to its rounded top corners, for
// a preview image or the placeholder in its place; the caller sizes it.
inline void hub_ui_preview_box(UIElementDecl *d, UIColor fill, f32 top_radius, u16 gap) {
    d->direction = FLOW_TOP_TO_BOTTOM;
    d->align_x = FLOW_ALIGN_X_CENTER;
    d->align_y = FLOW_ALIGN_Y_CENTER;
    d->child_gap = gap;
    d->background = fill;
    d->corner_radius[0] = d->corner_radius[1] = top_radius;
    d->clip.horizontal = d->clip.vertical = 1;
    d->clip.no_scroll_x = d->clip.no_scroll_y = 1;
}

// A notice banner: a row (an icon or a button beside its text) on a tinted
// fill with a hairline, over `base`; the caller closes it.
struct HubBannerSpec {
    FlowElementId id;
    UIColor fill;   // over `base`
    UIColor border; // over `base`
    UIColor base;
    u16 pad_x, pad_y, gap;
    f32 radius;
};
void hub_ui_banner_open(const HubBannerSpec *spec);
// A dialog's message where its list would be: a heading and a note under
// it, on the dialog's panel.
void hub_ui_dialog_empty(HubState *s, const char *title, const char *text, u16 padding_bottom);
// The empty state's title and, when not null, the text under it; a
// text_max_width above 0 wraps the text at that width.
void hub_ui_empty_state_lines(HubState *s, const char *title, const HubTextStyle *title_style, const char *text,
                              const HubTextStyle *text_style, f32 text_max_width);

// ---- error lines and links ----

// A warning glyph and the message in the error colour; max width 0 = none.
void hub_ui_error_line(HubState *s, FlowElementId id, const char *message, f32 max_width);
// The compact form: the message capitalised (hub_ui_temp_string) at `size`.
void hub_ui_error_line_small(HubState *s, const char *message, f32 size);

struct HubLinkRun {
    const char *text;    // NUL-terminated
    u32 link;            // non-zero: drawn as a link
    const char *address; // what the shell opens; null or empty: never opened
};

// A paragraph of `width` that breaks between words and underlines its link
// runs; 1 when a link was opened this frame.
u32 hub_ui_link_paragraph(HubState *s, FlowElementId id, const HubLinkRun *runs, u32 count, f32 width,
                          const HubTextStyle *style, UIColor link_color, UIColor link_hover_color, UIColor base);

// ---- menus ----

// The whole declaration of a popup menu panel hanging off its parent at
// `parent_attach` by its top-right corner, flipped and clamped into the
// window; the caller opens, declares and closes it.
UIElementDecl *hub_ui_menu_style(UIElementDecl *out, FlowElementId id, f32 width, f32 offset_x, f32 offset_y,
                                 u32 parent_attach);

struct HubMenuOptionSpec {
    FlowElementId id;
    const char *glyph;   // null: none
    const char *label;
    u32 destructive;
    u32 disabled;
    u32 checked;         // a check mark at the end
    u16 padding_y;       // top and bottom
};

// Declares one menu row; 1 when clicked this frame.
u32 hub_ui_menu_option(HubState *s, const HubMenuOptionSpec *spec);
// A section caption inside a menu.
void hub_ui_menu_caption(HubState *s, const char *text);

// ---- bars, tags, dividers ----

// A track (width 0 or below = grow) filled to min(fraction, 1) with the brand
// gradient, or the failure colour when failed.
void hub_ui_progress_bar(HubState *s, FlowElementId id, f32 width, f32 height, f32 corner_radius, f32 fraction,
                         u32 failed, UIColor base);
// The same, left open: the caller may add a busy bar inside the track, then
// closes it.
void hub_ui_progress_bar_open(FlowElementId id, f32 width, f32 height, f32 corner_radius, f32 fraction, u32 failed,
                              UIColor base);
// The fill inside a progress track: min(fraction, 1) of its width in the
// brand gradient, or the failure colour when failed.
void hub_ui_progress_fill(f32 fraction, f32 corner_radius, u32 failed);
// Inside the caller's clipping track: an orange segment of track width x
// segment fraction sweeping across it every 1.3 s.
void hub_ui_busy_bar(HubState *s, f32 track_width, f32 segment_fraction);

// What a tag says, which gives its tint.
enum HubTagKind : u32 {
    HUB_TAG_PLAIN = 0,   // a plain fact: a version
    HUB_TAG_VARIANT = 1, // a kind of build: source, swift
    HUB_TAG_PROBLEM = 2, // something wrong: missing, unreadable
    HUB_TAG_NOTICE = 3,  // worth a look: the default, a broken engine link
    HUB_TAG_LIVE = 4,    // running now
};
// A small label in a tinted box; `strong` makes it smaller, bolder and spaced.
void hub_ui_tag(HubState *s, const char *text, HubTagKind kind, UIColor base, u32 strong);
// The width the tag with this text takes.
f32 hub_ui_tag_width(HubState *s, const char *text, u32 strong);
// A 1-pixel horizontal line across its parent.
void hub_ui_divider(UIColor color);

// ---- dialogs ----

// The whole declaration of a modal panel: it fades in and rises 8 pixels
// while `t` (its eased tween) is below 1.
UIElementDecl *hub_ui_dialog_style(UIElementDecl *out, FlowElementId id, f32 width, f32 t, UIColor border);
// Opens the scrim over the whole window and leaves it open: the caller
// declares its panel inside and closes the scrim with hub_ui_close.
// 1 when the button was released over it this frame, over the panel too.
u32 hub_ui_scrim(HubState *s, FlowElementId id);

// ---- images ----

// The brand lockup at width by height with the tint; an empty box until it
// has loaded.
void hub_ui_brand_image(HubState *s, f32 width, f32 height, UIColor tint);
// The texture covering its parent's box (centred, cropped by the parent);
// exactly width by height when the texture's size cannot be read.
void hub_ui_image_fit(GpuTexture texture, f32 width, f32 height);
// hub_ui_image_fit for a parent of width by height with rounded corners
// (radii top-left, top-right, bottom-left, bottom-right): the picture is also
// cut to those corners, which a scissor alone leaves square.
void hub_ui_image_fit_rounded(GpuTexture texture, f32 width, f32 height, const f32 radius[4]);
// The backdrop covering the whole window; nothing until it has loaded.
void hub_ui_backdrop(HubState *s, FlowElementId id);
