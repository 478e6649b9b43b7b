/*
 * Turns element and text declarations into the layout library's own structures and hands them
 * over. What the layout structure has no field for, such as gradients, shadows, custom pipelines
 * and backdrop filters, goes into a tagged extension block that travels through layout as user
 * data and is recovered by its tag. Those blocks, and the lists they point to, are copied into
 * frame memory, so a caller's declaration can live on its stack while the pointers handed to
 * layout must not be kept past the frame.
 */
#include "engine/ui/ui_declare.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"

static const f32 UI_SKEW_LIMIT_DEGREES = 89.9f;
static const f32 UI_PI = 3.14159265358979f;

// Frame memory: the current UI's frame arena, or the thread's scratch when
// no UI system owns the layout context.
static void *ui__frame_alloc(u64 size) {
    UISystem *ui = (UISystem *)flow_measure_user_data();
    Arena *arena = ui && ui->frame_arena ? ui->frame_arena : tctx_scratch();
    return arena_alloc(arena, size, 16, 1);
}

// User data may also hold a UITextExt or be null, so the tag is checked before the pointer is used
// as an element's block; anything else gives nullptr.
UIElementExt *ui_element_ext(void *user_data) {
    UIElementExt *ext = (UIElementExt *)user_data;
    return ext && ext->tag == UI_ELEMENT_EXT_TAG ? ext : nullptr;
}

// shape_param is left out on purpose: it needs an extension block but must not force a fill.
// Testing shadows[0] is enough for the array, because a transparent entry ends the list.
static b32 ui__has_effects_besides_shape(const UIElementDecl *d) {
    return handle_generation(d->custom.pipeline.id) != 0 || d->gradient.kind != 0 || d->shadow.color.a != 0 ||
           d->shadows[0].color.a != 0 || (d->backgrounds && d->backgrounds->count > 0) || d->backdrop_blur > 0 ||
           d->has_backdrop_saturation;
}

// A percent size passes 0 as its maximum, whatever the declaration holds in max.
static FlowSizingAxis ui__sizing_to_flow(UISizing s) {
    FlowSizingAxis a = {s.value, s.type == FLOW_SIZING_PERCENT ? 0.0f : s.max, s.type};
    return a;
}

static FlowColor ui__color_to_flow(UIColor c) { return FlowColor{c.r, c.g, c.b, c.a}; }

// The tangent grows without bound towards 90 degrees; at 89.9 it is still about 573. The flag is
// only ever set here, so one flag serves both axes and the caller must have cleared it first.
static f32 ui__clamp_skew(f32 degrees, u8 *clamped) {
    if (degrees > UI_SKEW_LIMIT_DEGREES) {
        *clamped = 1;
        return UI_SKEW_LIMIT_DEGREES;
    }
    if (degrees < -UI_SKEW_LIMIT_DEGREES) {
        *clamped = 1;
        return -UI_SKEW_LIMIT_DEGREES;
    }
    return degrees;
}

static void ui__transform_to_flow(FlowElementDecl *out, const UITransform *t) {
    out->transformSet = t->enabled ? 1 : 0;
    // A scale of 0 counts as not given and becomes 1, so a zeroed declaration does not collapse
    // the element.
    out->scale = FlowVector2{t->scale_x != 0 ? t->scale_x : 1.0f, t->scale_y != 0 ? t->scale_y : 1.0f};
    out->translation = FlowVector2{t->translate_x, t->translate_y};
    out->pivot = FlowVector2{t->pivot_x, t->pivot_y};
    out->matrix = FlowMatrix2{0, 0, 0, 0};
    if (!t->enabled) return;
    f32 skew_x = ui__clamp_skew(t->skew_x, &out->skewClamped);
    f32 skew_y = ui__clamp_skew(t->skew_y, &out->skewClamped);
    f32 tx = skew_x == 0 ? 0.0f : tanf(skew_x * UI_PI / 180.0f);
    f32 ty = skew_y == 0 ? 0.0f : tanf(skew_y * UI_PI / 180.0f);
    f32 r = t->rotation * UI_PI / 180.0f;
    f32 c = cosf(r), s = sinf(r);
    // Stored column by column: the rotation times the skew, so a point is skewed first and then
    // rotated. Scale stays out of it. With no rotation and skew_x of 45 degrees, tx is 1 and the
    // result is {1, 0, 1, 1}, which moves x by y.
    out->matrix = FlowMatrix2{c - ty * s, s + ty * c, tx * c - s, c + tx * s};
}

// The single shadow comes first, then the array up to its first transparent entry. The total stops
// at UI_SHADOWS_MAX, so with the single shadow set, a full array loses its last entry.
static u32 ui__collect_shadows(const UIElementDecl *d, UIShadow *out) {
    u32 n = 0;
    if (d->shadow.color.a != 0) out[n++] = d->shadow;
    for (u32 i = 0; i < UI_SHADOWS_MAX && n < UI_SHADOWS_MAX && d->shadows[i].color.a != 0; i++) out[n++] = d->shadows[i];
    return n;
}

static UIElementExt *ui__make_element_ext(const UIElementDecl *d) {
    UIElementExt *ext = (UIElementExt *)ui__frame_alloc(sizeof(UIElementExt));
    ext->tag = UI_ELEMENT_EXT_TAG;
    ext->custom = d->custom;
    // The struct copy above brought over the caller's pointer. It is replaced by a frame copy, or
    // pointer and size are both cleared when either is missing.
    if (d->custom.uniform_data && d->custom.uniform_size) {
        void *copy = ui__frame_alloc(d->custom.uniform_size);
        memcpy(copy, d->custom.uniform_data, d->custom.uniform_size);
        ext->custom.uniform_data = copy;
    } else {
        ext->custom.uniform_data = nullptr;
        ext->custom.uniform_size = 0;
    }
    ext->shape_param = d->shape_param;
    ext->gradient = d->gradient;
    ext->shadow_count = ui__collect_shadows(d, ext->shadows);
    ext->border_widths[0] = d->border.left;
    ext->border_widths[1] = d->border.right;
    ext->border_widths[2] = d->border.top;
    ext->border_widths[3] = d->border.bottom;
    ext->border_widths[4] = d->border.between;
    memcpy(ext->corner_radius, d->corner_radius, sizeof ext->corner_radius);
    b32 has_layers = d->backgrounds && d->backgrounds->count > 0;
    b32 backdrop_on = d->backdrop_blur > 0 || d->has_backdrop_saturation;
    // Records that nothing fills the box, as for an element with only a shadow.
    // ui_element_decl_to_flow gives such an element an opaque-enough colour just to get a
    // rectangle command, so the colour in the command cannot tell this.
    ext->no_fill = d->background.a <= 0 && d->gradient.kind == 0 && !has_layers &&
                   handle_generation(d->custom.pipeline.id) == 0 && !backdrop_on;
    ext->background = d->background;
    if (has_layers) {
        UIBackgroundList *copy = (UIBackgroundList *)ui__frame_alloc(sizeof(UIBackgroundList));
        *copy = *d->backgrounds;
        if (copy->count > UI_BACKGROUND_LAYERS_MAX) copy->count = UI_BACKGROUND_LAYERS_MAX;
        ext->backgrounds = copy;
    }
    ext->backdrop_blur = d->backdrop_blur > 0 ? d->backdrop_blur : 0.0f;
    // Without a given saturation 1 is used, which leaves colours as they are; negative values
    // become 0.
    f32 saturation = d->has_backdrop_saturation ? d->backdrop_saturation : 1.0f;
    ext->backdrop_saturation = saturation > 0 ? saturation : 0.0f;
    ext->backdrop_on = backdrop_on;
    // Indices start at 0, so -1 marks these as not assigned yet.
    ext->painted_command = -1;
    ext->first_paint = -1;
    ext->backdrop_job = -1;
    ext->shadow_command = -1;
    return ext;
}

// Fewer than three points enclose no area, so they give no clip path at all. Each point keeps a
// fraction and an offset as separate parts.
static const FlowClipPath *ui__make_clip_path(const UIClipPathDecl *c) {
    if (c->point_count < 3) return nullptr;
    FlowClipPath *path = (FlowClipPath *)ui__frame_alloc(sizeof(FlowClipPath));
    path->pointCount = c->point_count > UI_CLIP_PATH_POINTS_MAX ? UI_CLIP_PATH_POINTS_MAX : c->point_count;
    // Copies every slot, used or not; pointCount, capped above, says how many belong to the path.
    for (u32 i = 0; i < UI_CLIP_PATH_POINTS_MAX; i++) {
        path->points[i] = FlowVector2{c->points[i].fraction_x, c->points[i].fraction_y};
        path->offsets[i] = FlowVector2{c->points[i].offset_x, c->points[i].offset_y};
    }
    return path;
}

FlowElementDecl *ui_element_decl_to_flow(FlowElementDecl *out, const UIElementDecl *d) {
    // Clearing first matters beyond tidiness: ui__clamp_skew only raises skewClamped, and userData
    // stays null for an element without effects.
    memset(out, 0, sizeof *out);
    b32 effects = ui__has_effects_besides_shape(d);
    out->id = d->id;
    out->width = ui__sizing_to_flow(d->width);
    out->height = ui__sizing_to_flow(d->height);
    out->padding = FlowPadding{d->padding[0], d->padding[1], d->padding[2], d->padding[3]};
    out->childGap = d->child_gap;
    out->childAlignmentX = d->align_x;
    out->childAlignmentY = d->align_y;
    out->layoutDirection = d->direction;
    out->margin = FlowPadding{d->margin[0], d->margin[1], d->margin[2], d->margin[3]};
    out->backgroundColor = ui__color_to_flow(d->background);
    // A rectangle command must exist for the effects to draw on.
    if (effects && d->background.a <= 0) out->backgroundColor.a = 1.0f;
    out->cornerRadius = FlowCornerRadius{d->corner_radius[0], d->corner_radius[1], d->corner_radius[2], d->corner_radius[3]};
    out->aspectRatio = d->aspect_ratio;
    out->imageData = (void *)(uintptr_t)d->image.id;
    out->floatingOffset = FlowVector2{d->floating.offset_x, d->floating.offset_y};
    out->floatingExpand = FlowVector2{d->floating.expand_width, d->floating.expand_height};
    out->parentId = d->floating.parent_id;
    out->zIndex = d->floating.z_index;
    out->elementAttachPoint = d->floating.element_attach;
    out->parentAttachPoint = d->floating.parent_attach;
    out->pointerCaptureMode = d->floating.pointer_capture;
    out->attachTo = d->floating.attach_to;
    out->clipTo = d->floating.clip_to;
    out->placement = d->floating.placement;
    out->clipHorizontal = d->clip.horizontal ? 1 : 0;
    out->clipVertical = d->clip.vertical ? 1 : 0;
    out->noScrollX = d->clip.no_scroll_x ? 1 : 0;
    out->noScrollY = d->clip.no_scroll_y ? 1 : 0;
    out->childOffset = FlowVector2{d->clip.child_offset_x, d->clip.child_offset_y};
    out->borderColor = ui__color_to_flow(d->border.color);
    out->borderWidth = FlowBorderWidth{d->border.left, d->border.right, d->border.top, d->border.bottom, d->border.between};
    out->borderOutsidePadding = d->border.overlay ? 1 : 0;
    // A shape parameter alone gets a block too, but its background alpha was left untouched above,
    // so a transparent shape stays transparent.
    if (effects || d->shape_param != 0) out->userData = ui__make_element_ext(d);
    out->pointerTransparent = (i32)d->pointer_passthrough;
    out->opacitySet = d->has_opacity ? 1 : 0;
    out->opacity = d->opacity;
    ui__transform_to_flow(out, &d->transform);
    out->clipPath = ui__make_clip_path(&d->clip_path);
    return out;
}

void ui_declare_element(const UIElementDecl *decl) {
    FlowElementDecl flow_decl;
    flow_configure_open_element(ui_element_decl_to_flow(&flow_decl, decl));
}

// With no family, weight, italic or width given, the plain font id passes through. Otherwise that
// id is ignored and the request is packed: bit 15 set as the mark, family in bits 9 to 14 (63 when
// none is given), width in bits 5 to 8, italic in bit 4 and weight in the low four.
UIFontId ui_text_decl_font(const UITextDecl *d) {
    if (!d->has_family && !d->weight && !d->italic && !d->width) return d->font;
    u32 family = d->has_family ? (u32)(d->family & 0x3F) : 63u;
    // Rounds to the nearest hundred: 650 gives 700 / 100 = 7. Weight 700 in italic with no family
    // or width packs to 0xFE17.
    u32 weight = d->weight ? ((u32)(d->weight + 50) / 100) & 0xF : 0;
    return (UIFontId)(0x8000u | (family << 9) | ((u32)(d->width & 0xF) << 5) | (d->italic ? 0x10u : 0u) | weight);
}

static u32 ui__text_shadow_count(const UITextDecl *d) {
    u32 n = 0;
    while (n < UI_SHADOWS_MAX && d->shadows[n].color.a != 0) n++;
    return n;
}

void ui_declare_text(FlowString text, const UITextDecl *d) {
    u32 shadows = ui__text_shadow_count(d);
    u32 first_effect_word;
    // Reads the first four bytes of effects as one word, so a single test tells whether any of
    // them is set.
    memcpy(&first_effect_word, d->effects, 4);
    UITextExt *ext = nullptr;
    // Plain text takes no frame memory and passes null user data.
    if (shadows > 0 || first_effect_word != 0) {
        ext = (UITextExt *)ui__frame_alloc(sizeof(UITextExt));
        ext->tag = UI_TEXT_EXT_TAG;
        memcpy(ext->effects, d->effects, sizeof ext->effects);
        ext->effect_word = d->effect_word;
        for (u32 i = 0; i < shadows; i++) ext->shadows[i] = d->shadows[i];
        ext->shadow_count = shadows;
    }
    FlowTextConfig config = {};
    config.userData = ext;
    config.textColor = ui__color_to_flow(d->color);
    config.fontId = ui_text_decl_font(d);
    config.fontSize = d->font_size;
    config.letterSpacing = d->letter_spacing;
    config.lineHeight = d->line_height;
    config.wrapMode = d->wrap;
    config.textAlignment = d->align;
    // The outline travels in the layout's own fields, its colour as secondaryColor and its size as
    // textInset, so an outline alone needs no extension block.
    config.secondaryColor = ui__color_to_flow(d->outline_color);
    config.textInset = d->outline;
    flow_text_element(text, flow_store_text_config(config));
}
