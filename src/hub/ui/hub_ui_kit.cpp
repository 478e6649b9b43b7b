// The hub's widget kit, its controls: the click and hover tests every
// control shares, gradients, the divider (a button's underline), buttons
// with their table of looks by role, icon buttons, icons and spinners, the
// checkbox, the text input and the search box. What a page shows around
// them (empty states and banners, error lines and link paragraphs, menus,
// progress and busy bars, tags, dialogs and their scrim, images) is in
// hub_ui_kit_panels.cpp, which builds on what is here.
#include "hub/ui/hub_ui_kit.h"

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

// A button's size where its desc leaves it 0.
static const f32 HUB_BUTTON_HEIGHT = 30;
static const u16 HUB_BUTTON_PADDING_X = 11;
static const u16 HUB_BUTTON_GAP = 7;
static const f32 HUB_BUTTON_RADIUS = 7;
static const f32 HUB_BUTTON_FONT_SIZE = 11.5f;
static const i16 HUB_BUTTON_WEIGHT = 600;
static const f32 HUB_BUTTON_ICON_SIZE = 12;

// ---- shared pieces ----

static UIColor hub__base(UIColor base) { return base.a <= 0 ? HUB_COLOR_WINDOW_BASE : base; }

// A label or glyph on an opaque surface, flattened there by its alpha (in
// sRGB, as the design blends it): opaque, for text drawing.
UIColor hub_sits_on(UIColor color, UIColor surface) {
    // The colour's alpha becomes the mixing weight and is replaced by 255 in the colour itself, so
    // it counts once. White with alpha 102 on black gives 102 / 255 = 0.4 of the way, a grey of
    // 102.
    UIColor c = hub_ui_mix(surface, UIColor{color.r, color.g, color.b, 255}, color.a / 255.0f);
    // The result is opaque even when the surface passed in was not.
    c.a = 255;
    return c;
}

// True on the frame the left button comes up. Nothing is consumed here, so every control that asks
// in that frame gets the same answer, and it is the hover test that picks one out.
b32 hub_ui_released(const HubState *s) { return s->input.keys[KEY_MOUSE_LEFT].released != 0; }

// Besides answering, this sets the hand cursor for a hovered control, on frames without a click
// too. A caller that wants neither cursor nor click passes 0 for hovered.
b32 hub_ui_clicked(HubState *s, b32 hovered) {
    if (!hovered) return 0;
    s->cursor = CURSOR_HAND;
    return hub_ui_released(s);
}

// The hover spring of an id: toward 1 while it shows as hovered in the last
// layout (a page gliding under a resting pointer lights nothing up).
static f32 hub__hover(HubState *s, FlowElementId id) {
    // Works from the id alone, so it can be asked before the element is opened. The buttons depend
    // on that, since their colours have to be known when the element is declared.
    return ui_anim_get(s->ui, id.id, flow_pointer_hovers(id) ? 1.0f : 0.0f);
}

// A control that is not enabled has its spring set straight to 0 rather than left where it was, so
// it starts unlit when it is enabled again.
f32 hub_ui_hover(HubState *s, FlowElementId id, b32 enabled) {
    if (enabled) return hub__hover(s, id);
    ui_anim_set(s->ui, id.id, 0);
    return 0;
}

// Call while the element that toggles the popup is open; the cursor test looks at the open
// element.
void hub_ui_popup_toggle(HubState *s, PopupState *popup) {
    ui_popup_toggle(popup, &s->input);
    if (flow_open_element_hovered()) s->cursor = CURSOR_HAND;
}

// Call while the control's element is open.
static u32 hub__clicked(HubState *s, u32 disabled) {
    // With disabled set, hub_ui_clicked gets 0, so a disabled control shows no hand cursor and
    // reports no click.
    return hub_ui_clicked(s, !disabled && flow_open_element_hovered()) ? 1 : 0;
}

void hub_shadow(UIElementDecl *d, UIColor color, f32 offset_y, f32 blur, f32 spread) {
    d->shadow.color = color;
    d->shadow.offset_x = 0;
    d->shadow.offset_y = offset_y;
    d->shadow.blur = blur;
    d->shadow.spread = spread;
}

// Copies the bits of the float instead of converting its value: 100.0f becomes 0x42C80000, not
// 100. The gradient keeps its angle and stop offsets in integer fields this way, so whoever reads
// them must turn the bits back.
static u32 hub__f32_bits(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    return bits;
}

UIGradient *hub_ui_gradient(UIGradient *out, u32 kind, f32 angle) {
    // Clearing sets stop_count to 0, which the stop calls count up from, and leaves every position
    // at 0. It therefore has to come before the first stop, and calling it again drops the stops
    // already added.
    memset(out, 0, sizeof *out);
    out->kind = kind;
    out->param = hub__f32_bits(angle);
    return out;
}

// Appends a stop, so the stops keep the order of the calls. The assertion is the limit on their
// number: a gradient holds no more than its stops array has room for.
void hub_ui_gradient_stop(UIGradient *g, f32 offset, UIColor color, f32 extent) {
    u32 i = g->stop_count++;
    JX_ASSERT(i < JX_COUNT(g->stops));
    g->stops[i].flags = hub__f32_bits(offset);
    g->stops[i].color = color;
    // With an extent the stop also gets an absolute position: an offset of 0.52 over an extent of
    // 200 gives 104. Without one the position keeps the 0 from hub_ui_gradient.
    if (extent > 0) g->positions[i] = offset * extent;
}

UIGradient *hub_ui_linear_gradient(UIGradient *out, f32 angle, UIColor from, f32 from_at, UIColor to, f32 to_at,
                                   f32 extent) {
    hub_ui_gradient(out, 1, angle);
    hub_ui_gradient_stop(out, from_at, from, extent);
    hub_ui_gradient_stop(out, to_at, to, extent);
    return out;
}

// Only the pointer and the length are stored, so the text must stay alive for as long as the
// string is used.
static FlowString hub__flow_string(const char *text, u32 length) {
    FlowString s = {};
    s.length = (i32)length;
    s.chars = text;
    return s;
}

// ---- buttons ----

f32 hub_ui_button_label_width(HubState *s, const char *label, const HubButtonSpec *desc) {
    // Font size and weight fall back to the same defaults as in hub__button_resolve, so the label
    // is measured in the type it is drawn in. The icon size is taken as given, not defaulted: a
    // desc with an icon size of 12 and a null label gives 12 + 31 = 43.
    f32 font_size = desc->font_size > 0 ? desc->font_size : HUB_BUTTON_FONT_SIZE;
    HubTextStyle style = hub_ui_style(font_size, desc->weight ? desc->weight : HUB_BUTTON_WEIGHT, HUB_COLOR_WHITE);
    return desc->icon_size + 31 + (label ? hub_ui_text_width(s, label, (u32)strlen(label), &style) : 0);
}

// Three opaque stops, each channel scaled by k and capped at 255. With k = 1.1 a channel of 200
// becomes 220, and one of 240 would be 264 and stays at 255. A k of 1 gives the plain colours.
UIGradient *hub_ui_brand_gradient(UIGradient *out, f32 k) {
    hub_ui_gradient(out, 1, 100.0f);
    const f32 offsets[3] = {0.0f, 0.52f, 1.0f};
    const UIColor stops[3] = {HUB_COLOR_VIOLET, HUB_COLOR_PINK, HUB_COLOR_ORANGE};
    for (u32 i = 0; i < 3; i++) {
        UIColor c = {fminf(stops[i].r * k, 255), fminf(stops[i].g * k, 255), fminf(stops[i].b * k, 255), 255};
        hub_ui_gradient_stop(out, offsets[i], c);
    }
    return out;
}

// The sign of width picks the sizing: above 0 is a fixed width, 0 fits the contents with max_width
// passed on as the bound, and below 0 grows into the space the parent gives.
static UISizing hub__button_width(const HubButtonSpec *d) {
    if (d->width > 0) return hub_ui_fixed(d->width);
    if (d->width == 0) return hub_ui_fit(d->max_width);
    return hub_ui_grow();
}

void hub_ui_divider(UIColor color) {
    flow_open_element();
    UIElementDecl d = {};
    d.width = hub_ui_grow();
    d.height = hub_ui_fixed(1);
    d.background = color;
    ui_declare_element(&d);
    hub_ui_close();
}

// Expects a desc that went through hub__button_resolve, since font size and weight are used
// without a fallback. When max_width is set, the box grows and a label too long for it is cut at
// the end; otherwise the box fits the label, which stays on one line.
static void hub__button_label(HubState *s, const char *text, const HubButtonSpec *d, UIColor color) {
    flow_open_element();
    UIElementDecl box = {};
    box.width = d->max_width > 0 ? hub_ui_grow() : hub_ui_fit(0);
    // Top to bottom, so that the underline lands below the text. It grows to the width of this box
    // rather than that of the whole button, which is why the label has a box of its own.
    box.direction = FLOW_TOP_TO_BOTTOM;
    ui_declare_element(&box);
    HubTextStyle style = hub_ui_style(d->font_size, d->weight, color);
    style.letter_spacing = d->letter_spacing;
    style.wrap = d->max_width > 0 ? FLOW_TEXT_TRUNCATE_END : FLOW_TEXT_WRAP_NONE;
    hub_ui_text(s, text, &style);
    if (d->underline) hub_ui_divider(color);
    hub_ui_close();
}

// Anything not above 0 counts as unset, so a negative value gets the fallback as well.
template <typename T> static T hub__or(T value, T fallback) { return value > 0 ? value : fallback; }

// Nothing is drawn around the label: no gradient, fill or border.
static b32 hub__look_boxless(const HubButtonLook *look) {
    // The hover colours are tested too: a look that gains a fill or border only under the pointer
    // still has a box and needs its padding. In the table of roles the link entry, which sets
    // nothing but label colours, passes this test.
    return !look->primary && look->fill.a <= 0 && look->fill_hover.a <= 0 && look->border.a <= 0 &&
           look->border_hover.a <= 0;
}

// The desc with the kit's default in every field left at zero.
static HubButtonSpec hub__button_resolve(const HubButtonSpec *desc, const HubButtonLook *look) {
    // Starting from a copy carries over the fields that have no default here, such as width,
    // max_width, disabled, busy and the glyphs.
    HubButtonSpec d = *desc;
    d.height = hub__or(desc->height, HUB_BUTTON_HEIGHT);
    // A growing button centres its contents in what it gets, and a link has no
    // box to pad: neither takes the default padding.
    b32 unpadded = desc->width < 0 || hub__look_boxless(look);
    d.padding_x = unpadded ? desc->padding_x : hub__or<u16>(desc->padding_x, HUB_BUTTON_PADDING_X);
    d.gap = hub__or<u16>(desc->gap, HUB_BUTTON_GAP);
    d.corner_radius = hub__or(desc->corner_radius, HUB_BUTTON_RADIUS);
    d.font_size = hub__or(desc->font_size, HUB_BUTTON_FONT_SIZE);
    d.weight = hub__or<i16>(desc->weight, HUB_BUTTON_WEIGHT);
    d.icon_size = hub__or(desc->icon_size, HUB_BUTTON_ICON_SIZE);
    // Falls back to the icon size already resolved in the line above, so the order of the two
    // matters. With both left at 0 each becomes 12; with an icon size of 16 and no trailing size,
    // the trailing glyph is 16 too.
    d.trailing_size = hub__or(desc->trailing_size, d.icon_size);
    return d;
}

// Resolves the desc, works out the colours from the hover spring, declares the element and its
// contents, and takes the click last. Returns 1 on the frame of a click, and 0 while disabled. The
// id keys the hover spring, so two buttons with the same id would light up together.
u32 hub_ui_button(HubState *s, FlowElementId id, const char *text, const HubButtonLook *look,
                  const HubButtonSpec *desc) {
    // A null desc stands for one with every field at zero, which gives the default size and a
    // width that fits the contents.
    const HubButtonSpec none = {};
    const HubButtonSpec spec = hub__button_resolve(desc ? desc : &none, look);
    f32 h = 0;
    // Setting the spring to 0 shows the resting colours at once and keeps a half-finished fade
    // from coming back when the button is enabled again.
    if (spec.disabled) ui_anim_set(s->ui, id.id, 0);
    else h = hub__hover(s, id);
    UIColor base = hub__base(spec.base);
    UIColor fill = hub_ui_color_over(hub_ui_mix(look->fill, look->fill_hover, h), base);
    UIColor border = hub_ui_color_over(hub_ui_mix(look->border, look->border_hover, h), base);
    // The label has to be flattened onto one solid colour, and a gradient has none. For a primary
    // look the gradient's middle stop, pink, is taken as the surface; the others use their fill
    // laid on the base.
    UIColor surface = look->primary ? HUB_COLOR_PINK : hub_sits_on(fill, base);
    UIColor label = hub_sits_on(hub_ui_mix(look->label, look->label_hover, h), surface);

    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub__button_width(&spec);
    d.height = hub_ui_fixed(spec.height);
    hub_ui_pad(&d, spec.padding_x, spec.padding_x, 0, 0);
    d.child_gap = spec.gap;
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    d.direction = FLOW_LEFT_TO_RIGHT;
    hub_ui_radius(&d, spec.corner_radius);
    // A border with no alpha gets a width of 0, so looks without a border draw no line.
    hub_ui_border(&d, border, border.a > 0 ? 1 : 0);
    if (look->primary) {
        d.background = HUB_COLOR_WHITE;
        // The spring leads the brightness from 1 at rest to hover_brightness: with 1.1, a spring
        // at 0.5 gives 1.05 and at 1 the full 1.1.
        hub_ui_brand_gradient(&d.gradient, 1 + (look->hover_brightness - 1) * h);
    } else {
        d.background = fill;
    }
    if (look->raised) hub_shadow(&d, hub_ui_color_over(HUB_COLOR_BUTTON_GLOW, base), 0, 22, 0);
    ui_declare_element(&d);

    // One thing at most takes the leading place: the spinner while busy, else the image, else the
    // icon. All three use icon_size, so a button that had an icon or image keeps its width when it
    // turns busy.
    if (spec.busy) {
        hub_ui_spinner(s, HUB_GLYPH_SPINNER, spec.icon_size, label, HUB_SPIN_BUTTON);
    } else if (hub_handle_valid(spec.image)) {
        flow_open_element();
        UIElementDecl image = {};
        image.width = hub_ui_fixed(spec.icon_size);
        image.height = hub_ui_fixed(spec.icon_size);
        image.image = spec.image;
        image.background = HUB_COLOR_WHITE;
        ui_declare_element(&image);
        hub_ui_close();
    } else if (spec.icon) {
        hub_ui_icon(s, FlowElementId{}, spec.icon, spec.icon_size, label, 0);
    }
    if (text) hub__button_label(s, text, &spec, label);
    if (spec.trailing_glyph) hub_ui_icon(s, FlowElementId{}, spec.trailing_glyph, spec.trailing_size, label, 0);

    // Has to run before the close, while the button is still the open element. Only disabled stops
    // a click; busy just changes the drawing, so a caller that wants no clicks while busy must set
    // both.
    u32 clicked = hub__clicked(s, spec.disabled);
    hub_ui_close();
    return clicked;
}

// ---- button roles ----

// The look of each role, in the order of HubButtonRole.
static const HubButtonLook HUB_BUTTON_LOOKS[] = {
    // primary, primary flat
    {.primary = 1, .raised = 1, .label = HUB_COLOR_WHITE, .label_hover = HUB_COLOR_WHITE, .hover_brightness = 1.1f},
    {.primary = 1, .label = HUB_COLOR_WHITE, .label_hover = HUB_COLOR_WHITE, .hover_brightness = 1.1f},
    // outline, steady, close, faint, glass; link
    {.border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_OUTLINE_HOVER,
     .label = HUB_COLOR_LABEL_OUTLINE,
     .label_hover = HUB_COLOR_WHITE},
    {.border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_OUTLINE,
     .label_hover = HUB_COLOR_WHITE},
    {.border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_CLOSE,
     .label_hover = HUB_COLOR_WHITE},
    {.border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_FAINT,
     .label_hover = HUB_COLOR_WHITE},
    {.fill = HUB_COLOR_GLASS_FILL,
     .fill_hover = HUB_COLOR_GLASS_FILL,
     .border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_OUTLINE_HOVER,
     .label = HUB_COLOR_LABEL_CLOSE,
     .label_hover = HUB_COLOR_WHITE},
    {.label = HUB_COLOR_LABEL_OUTLINE, .label_hover = HUB_COLOR_WHITE},
    // quiet, row, chip
    {.fill = HUB_COLOR_QUIET_FILL,
     .fill_hover = HUB_COLOR_SECONDARY_FILL_HOVER,
     .border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_QUIET_HEADER,
     .label_hover = HUB_COLOR_TEXT_HEADING},
    {.fill = HUB_COLOR_QUIET_FILL,
     .fill_hover = HUB_COLOR_SECONDARY_FILL_HOVER,
     .border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_QUIET,
     .label_hover = HUB_COLOR_WHITE},
    {.fill = HUB_COLOR_CHIP_FILL,
     .fill_hover = HUB_COLOR_SECONDARY_FILL_HOVER,
     .border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_LABEL_QUIET,
     .label_hover = HUB_COLOR_LABEL_QUIET},
    // secondary
    {.fill = HUB_COLOR_SECONDARY_FILL,
     .fill_hover = HUB_COLOR_SECONDARY_FILL_HOVER,
     .border = HUB_COLOR_HAIRLINE,
     .border_hover = HUB_COLOR_HAIRLINE,
     .label = HUB_COLOR_TEXT,
     .label_hover = HUB_COLOR_TEXT},
    // inactive, framed, card
    {.fill = HUB_COLOR_PROGRESS_TRACK,
     .fill_hover = HUB_COLOR_PROGRESS_TRACK,
     .label = HUB_COLOR_OUTLINE_HOVER,
     .label_hover = HUB_COLOR_OUTLINE_HOVER},
    {.fill = HUB_COLOR_PROGRESS_TRACK,
     .fill_hover = HUB_COLOR_PROGRESS_TRACK,
     .border = HUB_COLOR_PROGRESS_TRACK,
     .border_hover = HUB_COLOR_PROGRESS_TRACK,
     .label = HUB_COLOR_OUTLINE_HOVER,
     .label_hover = HUB_COLOR_OUTLINE_HOVER},
    {.fill = HUB_COLOR_QUIET_FILL,
     .fill_hover = HUB_COLOR_QUIET_FILL,
     .label = HUB_COLOR_LABEL_INACTIVE_CARD,
     .label_hover = HUB_COLOR_LABEL_INACTIVE_CARD},
    // destructive, tint, retry
    {.fill = HUB_COLOR_FAILURE, .fill_hover = HUB_COLOR_FAILURE, .label = HUB_COLOR_WHITE, .label_hover = HUB_COLOR_WHITE},
    {.fill = HUB_COLOR_DESTRUCTIVE_FILL,
     .fill_hover = HUB_COLOR_DESTRUCTIVE_FILL,
     .border = HUB_COLOR_DESTRUCTIVE_BORDER,
     .border_hover = HUB_COLOR_DESTRUCTIVE_BORDER,
     .label = HUB_COLOR_ERROR_TEXT,
     .label_hover = HUB_COLOR_ERROR_TEXT},
    {.fill = HUB_COLOR_RETRY_FILL,
     .fill_hover = HUB_COLOR_RETRY_FILL_HOVER,
     .border = HUB_COLOR_INPUT_ERROR_BORDER,
     .border_hover = HUB_COLOR_INPUT_ERROR_BORDER,
     .label = HUB_COLOR_ERROR_BLOCK_TEXT,
     .label_hover = HUB_COLOR_ERROR_BLOCK_TEXT},
    // fix, row, card
    {.fill = HUB_COLOR_FIX_FILL,
     .fill_hover = HUB_COLOR_FIX_FILL_HOVER,
     .border = HUB_COLOR_FIX_BORDER,
     .border_hover = HUB_COLOR_FIX_BORDER,
     .label = HUB_COLOR_ORANGE_TEXT,
     .label_hover = HUB_COLOR_ORANGE_TEXT},
    {.fill = HUB_COLOR_FIX_FILL,
     .fill_hover = HUB_COLOR_FIX_FILL_HOVER,
     .border = HUB_COLOR_FIX_BORDER_LIGHT,
     .border_hover = HUB_COLOR_FIX_BORDER_LIGHT,
     .label = HUB_COLOR_ORANGE_TEXT,
     .label_hover = HUB_COLOR_ORANGE_TEXT},
    {.fill = HUB_COLOR_FIX_FILL_STRONG,
     .fill_hover = HUB_COLOR_FIX_FILL_HOVER,
     .border = HUB_COLOR_FIX_BORDER_LIGHT,
     .border_hover = HUB_COLOR_FIX_BORDER_LIGHT,
     .label = HUB_COLOR_ORANGE_TEXT,
     .label_hover = HUB_COLOR_ORANGE_TEXT},
    // agent
    {.fill = HUB_COLOR_AGENT_FILL,
     .fill_hover = HUB_COLOR_AGENT_FILL_HOVER,
     .border = HUB_COLOR_AGENT_BORDER,
     .border_hover = HUB_COLOR_AGENT_BORDER,
     .label = HUB_COLOR_AGENT_TEXT,
     .label_hover = HUB_COLOR_AGENT_TEXT},
};
// This catches a missing or extra look but not one in the wrong place: the role is the index, so a
// new role needs its look at the same position in the table.
static_assert(JX_COUNT(HUB_BUTTON_LOOKS) == HUB_BUTTON_ROLE_COUNT, "a look for every role");

// Busy is tested first, so it wins over can_act. The flat primary look has the gradient without
// the glow. Only the look is chosen here; whether the button takes clicks still depends on the
// disabled field of its desc.
HubButtonRole hub_ui_action_role(b32 can_act, b32 busy) {
    if (busy) return HUB_BUTTON_PRIMARY_FLAT;
    return can_act ? HUB_BUTTON_PRIMARY : HUB_BUTTON_INACTIVE;
}

u32 hub_ui_role_button(HubState *s, FlowElementId id, const char *label, HubButtonRole role,
                       const HubButtonSpec *desc) {
    // The role indexes the table directly, so a value past the last role would read beyond it.
    JX_ASSERT(role < HUB_BUTTON_ROLE_COUNT);
    return hub_ui_button(s, id, label, &HUB_BUTTON_LOOKS[role], desc);
}

u32 hub_ui_icon_button(HubState *s, const HubIconButtonSpec *spec) {
    // While disabled the spring is not asked at all and the resting colours are used.
    f32 h = spec->disabled ? 0 : hub__hover(s, spec->id);
    UIColor base = hub__base(spec->base);
    UIColor fill = hub_ui_color_over(hub_ui_mix(spec->fill, spec->fill_hover, h), base);
    UIColor border = hub_ui_color_over(spec->border, base);
    // Flattened twice: the fill onto the base gives the surface, and the glyph is then laid on
    // that surface, so the glyph colour is opaque for text drawing.
    UIColor glyph = hub_sits_on(hub_ui_mix(spec->glyph_color, spec->glyph_color_hover, h), hub_sits_on(fill, base));

    flow_open_element();
    UIElementDecl d = {};
    d.id = spec->id;
    d.width = hub_ui_fixed(spec->side);
    d.height = hub_ui_fixed(spec->side);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&d, spec->corner_radius);
    d.background = fill;
    hub_ui_border(&d, border, border.a > 0 ? 1 : 0);
    ui_declare_element(&d);
    if (spec->busy) hub_ui_spinner(s, HUB_GLYPH_SPINNER, spec->glyph_size, glyph, HUB_SPIN_BUTTON);
    else hub_ui_icon(s, FlowElementId{}, spec->glyph, spec->glyph_size, glyph, 0);
    // Asked before the close for the same reason as in hub_ui_button: the hover test means the
    // element that is open.
    u32 clicked = hub__clicked(s, spec->disabled);
    hub_ui_close();
    return clicked;
}

// ---- icons, checkbox, text input ----

void hub_ui_icon(HubState *s, FlowElementId id, const char *glyph, f32 size, UIColor color, f32 rotation) {
    // An icon is a glyph of the icon font drawn as text, centred in a square box whose side is
    // also the font size. The rotation is put on the box, and the glyph turns with it.
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_fixed(size);
    d.height = hub_ui_fixed(size);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    // The transform is switched on only for a turned icon; at 0 the element carries none.
    if (rotation != 0) {
        d.transform.enabled = 1;
        d.transform.rotation = rotation;
    }
    ui_declare_element(&d);
    UITextDecl text = {};
    // Font 0 is used while the icon font's handle is not valid.
    text.font = hub_handle_valid(s->icon_font) ? (UIFontId)handle_slot(s->icon_font.id) : 0;
    text.font_size = size;
    text.color = color;
    text.wrap = FLOW_TEXT_WRAP_NONE;
    // A null glyph becomes an empty string, since strlen must not be given null; the box still
    // takes its space.
    ui_declare_text(hub__flow_string(glyph, glyph ? (u32)strlen(glyph) : 0), &text);
    hub_ui_close();
}

// The template above cannot settle on one type for an f32 and an int literal such as 236. This
// overload takes such calls and converts the literal.
static f32 hub__or(f32 value, f32 fallback) { return value > 0 ? value : fallback; }

// Draws the frame itself, with well, hairline and rounding, and puts a bare text input beside the
// glyph so that fill and border are not drawn twice. Sizes left at 0 in the desc get the defaults
// given here.
void hub_ui_search_box(HubState *s, const HubSearchBoxDesc *desc) {
    UIElementDecl box{};
    box.id = desc->id;
    box.width = hub_ui_fixed(hub__or(desc->width, 236));
    f32 height = hub__or(desc->height, 38);
    box.height = hub_ui_fixed(height);
    hub_ui_pad_xy(&box, desc->padding_x ? desc->padding_x : 13, 0);
    box.align_y = FLOW_ALIGN_Y_CENTER;
    box.child_gap = desc->gap ? desc->gap : 9;
    box.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, HUB_COLOR_WINDOW_BASE);
    hub_ui_hairline(&box, HUB_COLOR_HAIRLINE, HUB_COLOR_WINDOW_BASE);
    hub_ui_radius(&box, hub__or(desc->corner_radius, 10));
    hub_ui_open(&box);
    hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_SEARCH, hub__or(desc->glyph_size, 14), HUB_COLOR_SEARCH_GLYPH, 0);
    HubTextInputSpec input{};
    input.key = desc->key;
    input.id = desc->field_id;
    input.field = desc->field;
    input.placeholder = desc->placeholder;
    // Two less than the box, so 36 inside the default height of 38.
    input.height = height - 2;
    input.font_size = 12;
    // A bare input draws no fill, so this base serves only for the colours worked out from it,
    // such as the placeholder's.
    input.base = HUB_COLOR_INPUT_BASE;
    input.bare = 1;
    // The call needs somewhere to write its result, which is not used here; the caller keeps hold
    // of the field it passed in.
    UITextFieldResult result;
    hub_ui_text_input(&result, s, &input);
    hub_ui_close();
}

void hub_ui_spinner(HubState *s, const char *glyph, f32 size, UIColor color, f32 turns_per_second) {
    f32 turns = s->clock * turns_per_second;
    hub_ui_icon(s, FlowElementId{}, glyph, size, color, (turns - floorf(turns)) * 360.0f);
}

// Draws the state it is given and neither tests for a click nor changes anything; the caller does
// both, usually on a larger row around it. The base is used as passed, without the fallback to the
// window colour, and matters only for the unchecked box.
void hub_ui_checkbox(HubState *s, FlowElementId id, u32 checked, UIColor base, u32 nudge) {
    flow_open_element();
    UIElementDecl d = {};
    d.id = id;
    d.width = hub_ui_fixed(19);
    d.height = hub_ui_fixed(19);
    d.align_x = FLOW_ALIGN_X_CENTER;
    d.align_y = FLOW_ALIGN_Y_CENTER;
    hub_ui_radius(&d, 5);
    if (nudge) d.margin[2] = 1;
    if (checked) {
        d.background = HUB_COLOR_WHITE;
        hub_ui_brand_gradient(&d.gradient, 1);
    } else {
        d.background = hub_ui_color_over(HUB_COLOR_FIELD_WELL, base);
        hub_ui_hairline(&d, HUB_COLOR_HAIRLINE, base);
    }
    ui_declare_element(&d);
    if (checked) hub_ui_icon(s, FlowElementId{}, HUB_GLYPH_CHECK, 12, HUB_COLOR_WHITE, 0);
    hub_ui_close();
}

// Draws the frame and runs the field inside it. The result goes into out, which is also returned,
// so the caller must provide it. A bare input leaves fill and border to whatever surrounds it.
UITextFieldResult *hub_ui_text_input(UITextFieldResult *out, HubState *s, const HubTextInputSpec *spec) {
    UIColor base = hub__base(spec->base);
    UIColor fill = spec->bare ? UIColor{} : hub_ui_color_over(HUB_COLOR_FIELD_WELL, base);
    // What the placeholder sits on: the field well over the base.
    UIColor under = spec->bare ? base : hub_ui_mix(base, HUB_COLOR_BLACK, HUB_COLOR_FIELD_WELL.a / 255);
    UIColor border = hub_ui_color_over(spec->error ? HUB_COLOR_INPUT_ERROR_BORDER : HUB_COLOR_HAIRLINE, base);

    flow_open_element();
    UIElementDecl d = {};
    d.id = spec->id;
    d.width = spec->width > 0 ? hub_ui_fixed(spec->width) : hub_ui_grow();
    d.height = hub_ui_fixed(spec->height);
    hub_ui_pad(&d, spec->padding_x, spec->padding_x, spec->padding_y, spec->padding_y);
    // Several lines start at the top and are clipped to the box's height; a single line is centred
    // in it.
    if (spec->multi_line) d.clip.vertical = 1;
    else d.align_y = FLOW_ALIGN_Y_CENTER;
    d.background = fill;
    hub_ui_radius(&d, spec->corner_radius);
    // A bare input has a border width of 0, so its error colour is never seen.
    hub_ui_border(&d, border, spec->bare ? 0 : 1);
    ui_declare_element(&d);
    // Tested while the input's element is open. With no_ibeam set the cursor is left as it was.
    if (!spec->no_ibeam && flow_open_element_hovered()) s->cursor = CURSOR_IBEAM;

    UITextFieldOptions o = {};
    o.placeholder = hub__flow_string(spec->placeholder, spec->placeholder ? (u32)strlen(spec->placeholder) : 0);
    o.family = s->body_family;
    o.weight = 400;
    o.font_size = spec->font_size;
    o.text_color = HUB_COLOR_TEXT;
    // Mixed with the surface into a solid colour, 26 percent of the way to white, instead of being
    // passed on as a transparent white.
    o.placeholder_color = hub_ui_mix(under, HUB_COLOR_WHITE, 0.26f);
    o.caret_color = HUB_COLOR_TEXT;
    // A bare input has an empty fill, which gives the selection nothing to be laid over, so black
    // is used there.
    o.selection_color = hub_ui_color_over(HUB_COLOR_SELECTION, spec->bare ? HUB_COLOR_BLACK : fill);
    o.alignment = spec->alignment;
    // The spec gives letter spacing as a fraction of the font size: 0.05 at size 12 is 0.6.
    o.letter_spacing = spec->font_size * spec->letter_spacing;
    o.multi_line = spec->multi_line;
    o.autofocus = spec->autofocus;
    // Called before the close, so that the field's contents become children of the frame declared
    // above.
    ui_text_field(out, s->ui, &s->input, s->dt, spec->field, (u32)spec->key, &o);
    hub_ui_close();
    return out;
}
