// The hub's look shared by every screen: the palette, the colour model that
// turns a translucent theme colour into one that looks the same when the GPU
// composes in linear light, the easing curve of every tween, the text style
// record with its declaration and measuring helpers, and formatters of text
// for display. Lane 0, inside the frame's UI declaration; nothing here keeps
// state. Returned text lives in the calling thread's scratch arena until the
// end of the frame.
#pragma once
#include "engine/ui/text_field.h"
#include "engine/ui/ui_declare.h"

struct HubState;

// ---- palette (sRGB 0..255; a translucent entry is composed over its base
// with hub_ui_color_over before use; another opacity of a role is hub_ui_color of
// it, and a shade between two roles hub_ui_mix of them) ----

constexpr UIColor HUB_COLOR_WINDOW_BASE = {11, 11, 15, 255};    // default base of buttons and inputs
constexpr UIColor HUB_COLOR_PANEL = {20, 22, 29, 255};          // menus, dialogs, build panel
constexpr UIColor HUB_COLOR_CARD_BASE = {18, 20.1f, 26.9f, 255}; // engine cards, publish panels
constexpr UIColor HUB_COLOR_HAIRLINE = {42, 47, 58, 229.5f};    // over the base
constexpr UIColor HUB_COLOR_HAIRLINE_HUE = {42, 47, 58, 255};   // the hairline at another opacity
constexpr UIColor HUB_COLOR_FIELD_WELL = {0, 0, 0, 102};        // over the base
constexpr UIColor HUB_COLOR_SCRIM = {6, 6, 9, 183.6f};          // over the window base
// Over the button's base; also a menu row under the pointer, over the panel.
constexpr UIColor HUB_COLOR_SECONDARY_FILL = {255, 255, 255, 15.3f};
constexpr UIColor HUB_COLOR_SECONDARY_FILL_HOVER = {255, 255, 255, 30.6f}; // over the button's base
constexpr UIColor HUB_COLOR_PROGRESS_TRACK = {255, 255, 255, 17.85f};      // over the base; an inactive button's fill
constexpr UIColor HUB_COLOR_PENDING_DOT = {255, 255, 255, 45.9f};          // over the panel
constexpr UIColor HUB_COLOR_TEXT = {232, 232, 237, 255};         // menu rows, inputs, secondary labels
constexpr UIColor HUB_COLOR_TEXT_HEADING = {242, 242, 245, 255};
constexpr UIColor HUB_COLOR_TEXT_FINISHED = {137.5f, 138.5f, 142, 255};
constexpr UIColor HUB_COLOR_TEXT_SUBTITLE = {114, 115.2f, 119.4f, 255};
constexpr UIColor HUB_COLOR_TEXT_PENDING = {85.8f, 87.24f, 92.28f, 255};
constexpr UIColor HUB_COLOR_TEXT_CAPTION = {99.9f, 101.22f, 105.84f, 255};
constexpr UIColor HUB_COLOR_TEXT_SECTION = {103.72f, 103.72f, 106.2f, 255}; // upper-case section labels
constexpr UIColor HUB_COLOR_TEXT_DISABLED = {104.8f, 106, 112.2f, 255};
constexpr UIColor HUB_COLOR_TEXT_DISABLED_DESTRUCTIVE = {114, 56, 52.2f, 255};
constexpr UIColor HUB_COLOR_PINK = {255, 45, 114, 255};
constexpr UIColor HUB_COLOR_VIOLET = {120, 92, 255, 255};
constexpr UIColor HUB_COLOR_ORANGE = {255, 90, 31, 255};
constexpr UIColor HUB_COLOR_ORANGE_TEXT = {255, 138, 92, 255};
constexpr UIColor HUB_COLOR_ERROR_TEXT = {255, 107, 87, 255};
constexpr UIColor HUB_COLOR_FAILURE = {224, 85, 69, 255};
constexpr UIColor HUB_COLOR_ERROR_BLOCK_TEXT = {255, 140, 124, 255};
constexpr UIColor HUB_COLOR_SELECTION = {255, 90, 31, 89.25f};   // over the input's fill
constexpr UIColor HUB_COLOR_SHADOW = {0, 0, 0, 178.5f};          // menus and dialogs
constexpr UIColor HUB_COLOR_SHADOW_BUILD_PANEL = {0, 0, 0, 191.25f};
constexpr UIColor HUB_COLOR_WHITE = {255, 255, 255, 255};
constexpr UIColor HUB_COLOR_BLACK = {0, 0, 0, 255};
// Surfaces the screens put their controls on.
constexpr UIColor HUB_COLOR_RAIL_BASE = {16, 16, 23, 255};
constexpr UIColor HUB_COLOR_ROW_BASE = {16, 17.5f, 23.5f, 255};           // engine rows, the no-engine note
constexpr UIColor HUB_COLOR_PROJECT_CARD_BASE = {19.5f, 22.05f, 29.45f, 255};
constexpr UIColor HUB_COLOR_PREVIEW_BASE = {18, 19, 25, 255};             // template previews
constexpr UIColor HUB_COLOR_FORM_GROUP_BASE = {16.5f, 18.15f, 24.35f, 255}; // publish settings groups
constexpr UIColor HUB_COLOR_SURFACE = {21, 24, 32, 255};        // a laid-on surface's hue, at the opacity it is used at
constexpr UIColor HUB_COLOR_SURFACE_FILL = {21, 24, 32, 178.5f};    // a panel, row or note laid on the window, over its base
constexpr UIColor HUB_COLOR_TILE_HOVER_BASE = {43.5f, 28.8f, 29.2f, 255}; // a picker tile under the pointer
constexpr UIColor HUB_COLOR_DIALOG_DIVIDER = {39.8f, 44.5f, 55.1f, 255};
constexpr UIColor HUB_COLOR_LIST_DIVIDER = {34.2f, 38.15f, 47.65f, 255};
constexpr UIColor HUB_COLOR_TEXT_MUTED = {133, 133, 135, 255};
constexpr UIColor HUB_COLOR_TEXT_FOOTNOTE = {128.1f, 129.18f, 132.96f, 255}; // dialog footers and notes
constexpr UIColor HUB_COLOR_TEXT_BRIGHT = {253, 253, 255, 255};          // the brand mark and headline glyphs
constexpr UIColor HUB_COLOR_TEXT_PATH = {160.61f, 160.61f, 161.52f, 255}; // a chosen folder's path
constexpr UIColor HUB_COLOR_TEXT_UNAVAILABLE = {81.12f, 81.12f, 82.8f, 255}; // a choice that has nothing to offer
constexpr UIColor HUB_COLOR_SEARCH_GLYPH = {86.09f, 86.09f, 87.72f, 255};
constexpr UIColor HUB_COLOR_INPUT_BASE = {6.6f, 6.6f, 9, 255};            // the field well over the window base
constexpr UIColor HUB_COLOR_VIOLET_TEXT = {165, 148, 255, 255};           // violet glyphs and labels
constexpr UIColor HUB_COLOR_WARNING_TEXT = {255, 176, 138, 255};          // warning banners and notes
// Buttons.
constexpr UIColor HUB_COLOR_BUTTON_GLOW = {255, 45, 114, 81.6f};          // a primary's glow, over its base
constexpr UIColor HUB_COLOR_INPUT_ERROR_BORDER = {224, 85, 69, 153};     // also a failed download's retry border
// An outline's border under the pointer; also an inactive button's label.
constexpr UIColor HUB_COLOR_OUTLINE_HOVER = {255, 255, 255, 76.5f};
constexpr UIColor HUB_COLOR_LABEL_OUTLINE = {255, 255, 255, 153};         // outline and link labels at rest
constexpr UIColor HUB_COLOR_LABEL_CLOSE = {255, 255, 255, 165.75f};
constexpr UIColor HUB_COLOR_LABEL_FAINT = {255, 255, 255, 140.25f};
constexpr UIColor HUB_COLOR_LABEL_QUIET = {255, 255, 255, 178.5f};
constexpr UIColor HUB_COLOR_LABEL_QUIET_HEADER = {255, 255, 255, 183.6f};
constexpr UIColor HUB_COLOR_LABEL_INACTIVE_CARD = {255, 255, 255, 71.4f};
constexpr UIColor HUB_COLOR_QUIET_FILL = {255, 255, 255, 12.75f};
constexpr UIColor HUB_COLOR_CHIP_FILL = {255, 255, 255, 10.2f};
constexpr UIColor HUB_COLOR_GLASS_FILL = {11, 11, 15, 153};
constexpr UIColor HUB_COLOR_DESTRUCTIVE_FILL = {224, 85, 69, 30.6f};
constexpr UIColor HUB_COLOR_DESTRUCTIVE_BORDER = {224, 85, 69, 127.5f};
constexpr UIColor HUB_COLOR_RETRY_FILL = {224, 85, 69, 45.9f};
constexpr UIColor HUB_COLOR_RETRY_FILL_HOVER = {224, 85, 69, 66.3f};
constexpr UIColor HUB_COLOR_FIX_FILL = {255, 90, 31, 25.5f};
constexpr UIColor HUB_COLOR_FIX_FILL_STRONG = {255, 90, 31, 30.6f};
constexpr UIColor HUB_COLOR_FIX_FILL_HOVER = {255, 90, 31, 51};
constexpr UIColor HUB_COLOR_FIX_BORDER = {255, 90, 31, 114.75f};
constexpr UIColor HUB_COLOR_FIX_BORDER_LIGHT = {255, 90, 31, 102};
constexpr UIColor HUB_COLOR_AGENT_FILL = {120, 92, 255, 30.6f};
constexpr UIColor HUB_COLOR_AGENT_FILL_HOVER = {120, 92, 255, 56.1f};
constexpr UIColor HUB_COLOR_AGENT_BORDER = {120, 92, 255, 114.75f};
constexpr UIColor HUB_COLOR_AGENT_TEXT = {201, 190, 255, 255};
// Tags.
constexpr UIColor HUB_COLOR_LIVE_FILL = {255, 45, 114, 30.6f}; // a running thing's tag, over its base
constexpr UIColor HUB_COLOR_LIVE_TEXT = {255, 111, 155, 255};

// Screens' own hues, which no mix of roles gives.
constexpr UIColor HUB_COLOR_PREVIEW_PICTURE_BASE = {26, 27, 38, 255}; // a template preview box holding a picture
constexpr UIColor HUB_COLOR_TOAST_ERROR_FILL = {31, 20, 22, 255}; // an error toast's card
constexpr UIColor HUB_COLOR_TOAST_FILL = {27, 22, 32, 255}; // a toast's card
constexpr UIColor HUB_COLOR_LINK_HOVER = {255, 164, 124, 255}; // the threading help's link under the pointer
constexpr UIColor HUB_COLOR_ICON_TILE_BASE = {27, 31, 40, 255}; // the icon chooser's tile behind a picture
constexpr UIColor HUB_COLOR_MODULE_NOTE = {109.3f, 110.54f, 122.78f, 255}; // a module row's description
constexpr UIColor HUB_COLOR_MODULE_NOTE_HOVER = {115.128f, 116.3184f, 128.3848f, 255}; // under the pointer

// ---- colours ----

// A palette role with its own alpha times `alpha` (0..1): an opaque role at
// that opacity, or a translucent fill fading in with a hover.
constexpr UIColor hub_ui_color(UIColor role, f32 alpha) { return UIColor{role.r, role.g, role.b, role.a * alpha}; }
// The mix of two colours: each of the four channels taken from `a` toward
// `b` by t (0..1), in sRGB. Over an opaque surface it is also what a colour
// at opacity t looks like there: hub_ui_mix(surface, HUB_COLOR_WHITE,
// HUB_TEXT_DIM) is the dim text tier on that surface.
constexpr UIColor hub_ui_mix(UIColor a, UIColor b, f32 t) {
    return UIColor{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}
// The text tiers: white at these opacities over the surface.
constexpr f32 HUB_TEXT_FAINT = 0.34f;  // counts, placeholders' glyphs
constexpr f32 HUB_TEXT_HINT = 0.36f;   // hints beside a control
constexpr f32 HUB_TEXT_DIM = 0.40f;    // secondary lines of cards and empty states
constexpr f32 HUB_TEXT_NOTE = 0.42f;   // descriptions under a title
constexpr f32 HUB_TEXT_BODY = 0.45f;   // body text of a box
constexpr f32 HUB_TEXT_DETAIL = 0.46f; // details in progress and info rows

// The colour and alpha that, composed over `background` in linear light, give
// the sRGB blend of `color` over it. Alpha at or above 0.999 x 255 or not
// above 0.001 x 255 returns `color` unchanged; the alpha never shrinks. Only
// the background's red, green and blue are read.
UIColor hub_ui_color_over(UIColor color, UIColor background);

// ---- easing ----

// The easing curve of every hub tween: 0 for x not above 0 (and NaN), 1 for x
// at or above 1; rises fast and settles slowly.
f32 hub_ui_ease(f32 x);

// ---- text styles ----

struct HubTextStyle {
    f32 size;            // logical pixels
    i16 weight;          // 100..900; 0 = 400
    UIColor color;       // sRGB 0..255
    i32 display;         // non-zero: the display family at weight 500, whatever weight says
    f32 letter_spacing;  // factor of the size
    f32 line_height;     // factor of the size; 0 or below = the font's own
    u32 wrap;            // 0 spaces, 1 newlines, 2 none, 3 trailing "…", 4 leading "…"
    u32 align;           // 0 left, 1 centre, 2 right
};

// A style of that size, weight and colour; the rest as given, 0 where not
// (words wrap, the body family, no letter spacing, the font's line height).
HubTextStyle hub_ui_style(f32 size, i16 weight, UIColor color, u32 wrap = 0, i32 display = 0, f32 letter_spacing = 0,
                          f32 line_height = 0);
// The whole text declaration of a style (the family of the hub's fonts).
UITextDecl *hub_ui_text_config(UITextDecl *out, const HubState *s, const HubTextStyle *style);
// A text element under the open element; the text may be temporary.
void hub_ui_text(HubState *s, const char *text, const HubTextStyle *style);
// hub_ui_text in the style hub_ui_style makes of the same arguments.
void hub_ui_styled_text(HubState *s, const char *text, f32 size, i16 weight, UIColor color, u32 wrap = 0,
                        i32 display = 0, f32 letter_spacing = 0, f32 line_height = 0);
// An upper-case section label: 10.5 pixels, weight 700, spaced 0.12.
void hub_ui_section_label(HubState *s, const char *text);
// The unwrapped width of `length` bytes of text in the style.
f32 hub_ui_text_width(HubState *s, const char *text, u32 length, const HubTextStyle *style);
// Its one-line size as the layout engine measures it (height: the line's).
FlowDimensions hub_ui_measure_text(HubState *s, const char *text, u32 length, const HubTextStyle *style);

// ---- text for display (scratch memory, valid until the end of the frame) ----

// Frame-temporary memory: the thread's scratch arena, which the host resets
// every frame. Text handed to the UI must live until the frame ends, so
// declarations never run inside a ScratchArena scope.
Allocator hub_ui_frame_alloc();

// The text with its first letter upper-cased when its first word is a plain
// lower-case word; otherwise the text itself. Null stays null.
const char *hub_ui_temp_string(const char *text);
// "% KB", "% MB" or "% GB".
const char *hub_ui_format_bytes(u64 bytes);
// The path as shown to the user: inside the home folder "~" and the rest.
const char *hub_ui_display_path(const char *path);
// A NUL-terminated copy of the field's current text.
const char *hub_ui_text_input_string(const UITextField *field);
