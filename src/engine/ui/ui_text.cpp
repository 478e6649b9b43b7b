/*
 * Measures text for the layout engine and turns finished text commands into instanced glyph quads.
 * Both jobs step through UTF-8 the same way: decode, find the glyph in the run's font or a
 * fallback, add kerning, advance the pen. Drawing stages records in the system's shared glyph
 * staging array with a parallel array of font and page keys, then a flush groups them by page,
 * appends them to the GPU buffer and draws the layers back to front. Neighbouring commands whose
 * uniforms match can share one flush through a batch, which must be flushed before anything else
 * uses the staging array. Glyphs whose image is not there yet are asked for as a side effect of
 * drawing or of counting what is still missing.
 */
#include "engine/ui/ui_text.h"

#include <math.h>
#include <string.h>

#include "engine/font/font_runtime.h"
#include "lib/colour.h"
#include "lib/handle_array.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"

// Doubles as the decoded value the text loops skip and as a starting "no slot" that no font slot
// in a run equals.
static const u32 UI_TEXT_INVALID = 0xFFFFFFFFu;
static const u32 UI_REPLACEMENT_CHARACTER = 0xFFFD;
// Three UTF-8 bytes for one character; sizeof also counts the terminator, hence the "- 1" wherever
// its length is taken.
static const char UI_ELLIPSIS[] = "\xE2\x80\xA6";

// Null for a slot out of range, a handle that no longer resolves, or a font without a loaded
// index, so callers can use f->index unchecked.
static UIFontSlot *ui__text_font_at(UISystem *ui, u32 slot) {
    HandleArray *fonts = &ui->fonts.fonts;
    if (slot >= fonts->count) return nullptr;
    UIFontSlot *f = (UIFontSlot *)handle_array_get(fonts, handle_array_handle_at(fonts, slot));
    return f && f->index ? f : nullptr;
}

// The tag is read through the pointer, so non-null user data on a text command must point at
// memory that holds at least the tag.
const UITextExt *ui_text_ext(const void *user_data) {
    const UITextExt *ext = (const UITextExt *)user_data;
    return ext && ext->tag == UI_TEXT_EXT_TAG ? ext : nullptr;
}

// ---- measuring ----

// One glyph of a run: from the run's font or, for a run resolved through a
// family, from the style's fallback fonts.
static const MsdfGlyph *ui__run_glyph(UISystem *ui, const UIResolvedFont *font, u32 codepoint, u32 *slot) {
    *slot = font->font_slot;
    // The run's own font wins; fallbacks are tried only when it lacks the codepoint and a style is
    // known. The slot is written even when no glyph is found, so callers test the glyph and not
    // the slot.
    const MsdfGlyph *g = ui_font_find_glyph(font->font->index, codepoint);
    if (g || !font->style) return g;
    u32 fallback_slot = font->font_slot;
    g = ui_font_fallback_open(ui, font, codepoint, &fallback_slot);
    if (g) *slot = fallback_slot;
    return g;
}

// Adds up advances in em units times the size, plus spacing after every glyph, the last included.
// Two glyphs of advance 0.5 at size 16 with spacing 1 give 18; a kerning of -0.05 between them
// makes it 17.2. The values behind above and below must be set by the caller beforehand, as they
// are only ever raised, never initialised here.
f32 ui_measure_text(UISystem *ui, const UIResolvedFont *font, const char *text, u32 length, f32 size, f32 spacing,
                    f32 *above, f32 *below) {
    if (!font || !font->font || !font->font->index) return 0;
    f32 width = 0;
    const MsdfGlyph *previous = nullptr;
    u32 previous_slot = UI_TEXT_INVALID, metrics_slot = font->font_slot;
    for (u32 at = 0; at < length;) {
        u32 cp = 0;
        at += utf8_decode(text, length, at, &cp);
        // Skipped input adds no width and also ends the kerning pair, so the glyphs on either side
        // of it are not kerned together.
        if (cp == UI_TEXT_INVALID) {
            previous = nullptr;
            continue;
        }
        u32 slot = 0;
        const MsdfGlyph *g = ui__run_glyph(ui, font, cp, &slot);
        if (!g) {
            previous = nullptr;
            continue;
        }
        UIFontSlot *f = slot == font->font_slot ? font->font : ui__text_font_at(ui, slot);
        if (!f) {
            previous = nullptr;
            continue;
        }
        // Kerning is looked up in a single font's index, so a pair that spans two fonts gets none.
        if (previous && previous_slot == slot) width += ui_font_kerning(f->index, previous, g) * size;
        width += size * g->advance + spacing;
        previous = g;
        previous_slot = slot;
        // Starts at the run's own slot, whose metrics the caller already has. Remembering the last
        // slot asks for metrics once per stretch of one font instead of once per glyph.
        if (slot != metrics_slot && (above || below)) {
            metrics_slot = slot;
            f32 a = 0, b = 0;
            ui_font_line_metrics(f->index, size, &a, &b);
            if (above && a > *above) *above = a;
            if (below && b > *below) *below = b;
        }
    }
    return width;
}

// Uses one font with no fallback, so a codepoint it lacks adds no width and ends the kerning pair.
// An unknown font or a null system measures 0.
f32 ui_measure_text_single(UISystem *ui, UIFontHandle font, const char *text, u32 length, f32 size, f32 spacing) {
    UIFontSlot *f = ui ? ui_font_get(ui, font) : nullptr;
    if (!f || !f->index) return 0;
    f32 width = 0;
    const MsdfGlyph *previous = nullptr;
    for (u32 at = 0; at < length;) {
        u32 cp = 0;
        at += utf8_decode(text, length, at, &cp);
        const MsdfGlyph *g = cp == UI_TEXT_INVALID ? nullptr : ui_font_find_glyph(f->index, cp);
        if (!g) {
            previous = nullptr;
            continue;
        }
        if (previous) width += ui_font_kerning(f->index, previous, g) * size;
        width += size * g->advance + spacing;
        previous = g;
    }
    return width;
}

// The layout engine's measuring callback, with the UISystem as its user pointer. Yields width,
// height and the baseline's distance from the top: a width of 50 with 12 above, 4 below and an
// inset of 2 gives 54, 20 and 14. All three stay 0 while the font cannot be resolved.
FlowDimensions *ui_measure_text_layout(FlowDimensions *out, FlowString text, const FlowTextConfig *config, void *user) {
    *out = FlowDimensions{0, 0, 0};
    UISystem *ui = (UISystem *)user;
    if (!config || !ui) return out;
    UIResolvedFont font = ui_font_resolve(ui, config->fontId);
    if (!font.font || !font.font->index) return out;
    f32 above = 0, below = 0;
    ui_font_line_metrics(font.font->index, config->fontSize, &above, &below);
    // A line height set by the style stays in charge; only without one may a taller fallback font
    // make the line taller.
    b32 raise = config->lineHeight == 0;
    u32 length = text.length > 0 ? (u32)text.length : 0;
    f32 width = ui_measure_text(ui, &font, text.chars, length, config->fontSize, config->letterSpacing,
                                raise ? &above : nullptr, raise ? &below : nullptr);
    f32 m = (f32)config->textInset;
    *out = FlowDimensions{width + 2 * m, above + below + 2 * m, above + m};
    return out;
}

// ---- the draw context ----

void ui_command_box(const FlowRenderCommand *command, f32 out[4]) {
    // Applies only the transform's scale and translation; rotation is left to the caller. An x of
    // 10 with scale 2 and translation 5 lands at 25, and a width of 30 becomes 60.
    UIDecomposed t = ui_decompose_transform(&command->transform);
    const FlowBoundingBox *b = &command->boundingBox;
    out[0] = b->x * t.scale_x + t.translate_x;
    out[1] = b->y * t.scale_y + t.translate_y;
    out[2] = b->width * t.scale_x;
    out[3] = b->height * t.scale_y;
}

void ui_command_box_rotated(const FlowRenderCommand *command, f32 out[4]) {
    ui_command_box(command, out);
    UIDecomposed t = ui_decompose_transform(&command->transform);
    const f32 *r = t.rotation;
    // An exact test, so an unrotated box is returned bit for bit instead of going through the
    // centre and back.
    if (r[0] == 1 && r[1] == 0 && r[2] == 0 && r[3] == 1) return;
    // Moved so that its centre lands where the rotation part takes the
    // unrotated centre; its size stays.
    f32 cx = out[0] + out[2] / 2, cy = out[1] + out[3] / 2;
    // The rotation is stored column by column. With {0, 1, -1, 0} a box 10 by 4 centred on (20,
    // 10) gets the centre (-10, 20), so its corner becomes (-15, 18).
    out[0] = r[0] * cx + r[2] * cy - out[2] / 2;
    out[1] = r[1] * cx + r[3] * cy - out[3] / 2;
}

// Opacity goes into alpha alone. The colour channels stay sRGB encoded here; ui__linear_rgb
// converts them when a layer is drawn.
static void ui__color_to_unit(f32 out[4], FlowColor c, f32 opacity) {
    out[0] = c.r / 255.0f;
    out[1] = c.g / 255.0f;
    out[2] = c.b / 255.0f;
    out[3] = c.a / 255.0f * opacity;
}

// Collects what every layer of one command needs, in target pixels. Clip reference, culling and
// atlas mapping are left zero for the caller to fill in. The font may be null, which leaves
// half_range at 0.
UITextDraw ui_text_draw_setup(UISystem *ui, const FlowRenderCommand *command, u32 index, const UIFontSlot *font,
                              f32 target_width, f32 target_height) {
    UITextDraw d = {};
    const FlowTextRenderData *text = &command->renderData.text;
    UIDecomposed t = ui_decompose_transform(&command->transform);
    f32 rs = ui->render_scale > 0 ? ui->render_scale : 1.0f;
    d.command_index = index;
    d.opacity = command->opacity;
    ui__color_to_unit(d.fill, text->textColor, command->opacity);
    ui__color_to_unit(d.outline, text->secondaryColor, command->opacity);
    // The inset that ui_measure_text_layout adds on each side is also the outline's width; 0 means
    // no outline layer is drawn.
    d.outline_width = (f32)text->textInset * rs;
    d.pixel_scale_x = t.scale_x * rs;
    d.shadow_scale[0] = t.scale_x * rs;
    d.shadow_scale[1] = t.scale_y * rs;
    if (font && font->index) {
        const UIFontAtlas *a = &font->index->atlas;
        // Half the distance field's range, taken from atlas pixels to target pixels: a range of 8
        // in an atlas of 32 pixels per em, with size 16 at render scale 2, reaches 4 pixels. The
        // lower bound of 1 keeps an atlas with no em size from dividing by zero.
        d.half_range = a->distance_range * 0.5f * (t.scale_x * text->fontSize * rs) / fmaxf(a->em_pixels, 1.0f);
    }
    d.ext = ui_text_ext(command->userData);
    const FlowBoundingBox *e = &text->elementBox;
    // The element's box, not this command's, so a gradient runs across the whole element instead
    // of starting afresh on each line.
    d.box[0] = (e->x * t.scale_x + t.translate_x) * rs;
    d.box[1] = (e->y * t.scale_y + t.translate_y) * rs;
    d.box[2] = e->width * t.scale_x * rs;
    d.box[3] = e->height * t.scale_y * rs;
    d.target_size[0] = target_width;
    d.target_size[1] = target_height;
    memcpy(d.rotation, t.rotation, sizeof d.rotation);
    d.scale_y = t.scale_y;
    return d;
}

// ---- layers ----

struct UITextFragmentUniforms {
    f32 layer_color[4];
    f32 outline_color[4];
    f32 outline_width;
    f32 mode;
    f32 softness;
    u32 clip_ref;
    f32 box[4];
    u8 gradient[128];
};
// The block is copied to the shader as raw bytes: 48 bytes of colours and scalars, 16 of box, 128
// of gradient. Fields added or moved here must be matched there.
static_assert(sizeof(UITextFragmentUniforms) == 192, "text fragment block");

// The zero fields are padding that puts offset at byte 16 and mapping at byte 32.
struct UITextVertexUniforms {
    f32 target[2];
    u32 first_instance;
    u32 zero;
    f32 offset[2];
    f32 zero2[2];
    f32 mapping[4];
};
static_assert(sizeof(UITextVertexUniforms) == 48, "text vertex block");

enum : u32 { UI_TEXT_FILL = 0, UI_TEXT_OUTLINE = 1, UI_TEXT_SHADOW = 2, UI_TEXT_COVERAGE = 3 };

// The conversion takes channels from 0 to 255, so the unit values are scaled back up first. Alpha
// is not a colour and passes through.
static void ui__linear_rgb(f32 out[4], const f32 c[4]) {
    for (u32 i = 0; i < 3; i++) out[i] = colour_srgb255_to_linear(c[i] * 255.0f);
    out[3] = c[3];
}

// The run's gradient fill, when its effects carry one.
static b32 ui__text_gradient(const UITextExt *ext, UIGradient *g) {
    // The gradient's bytes lie in two places of the effects record and are joined here, the
    // assertion holding their sizes together. With a non-null ext, g is overwritten even when the
    // result is 0, so only a true result makes it usable.
    if (!ext) return 0;
    static_assert(sizeof(UIGradient) == sizeof(ext->effects) + sizeof(ext->effect_word), "gradient block");
    memcpy(g, ext->effects, sizeof ext->effects);
    memcpy((u8 *)g + sizeof ext->effects, &ext->effect_word, sizeof ext->effect_word);
    return g->kind != 0 && g->stop_count != 0;
}

// One instanced draw of a single page: six vertices per glyph, count instances, starting at record
// first of the glyph buffer. Every call sets its own pipeline, uniforms and bindings, so layers
// can follow each other in any order without leftover state.
static void ui_draw_glyph_layer(UISystem *ui, const UITextDraw *d, GpuTexture page, u32 first, u32 count, u32 mode,
                                const f32 color[4], f32 offset_x, f32 offset_y, f32 softness) {
    gpu_apply_pipeline(mode == UI_TEXT_COVERAGE ? ui->text_coverage_pipeline : ui->text_pipeline);
    UITextVertexUniforms v = {};
    v.target[0] = d->target_size[0];
    v.target[1] = d->target_size[1];
    v.first_instance = first;
    v.offset[0] = offset_x;
    v.offset[1] = offset_y;
    if (d->atlas_mode) memcpy(v.mapping, d->atlas_mapping, sizeof v.mapping);
    else v.mapping[0] = v.mapping[1] = 1;
    gpu_apply_uniform_data(0, &v, sizeof v);
    UITextFragmentUniforms f = {};
    ui__linear_rgb(f.layer_color, color);
    ui__linear_rgb(f.outline_color, d->outline);
    f.outline_width = d->outline_width;
    f.mode = (f32)mode;
    f.softness = softness;
    // Coverage is drawn into an atlas and not at the text's place on the target, so the command's
    // clip does not apply to it.
    f.clip_ref = mode == UI_TEXT_COVERAGE ? 0 : d->clip_ref;
    UIGradient g;
    // The gradient takes the place of the text colour, so the layer's alpha becomes the bare
    // opacity; keeping the fill's alpha would let the unused text colour dim it.
    if (mode == UI_TEXT_FILL && ui__text_gradient(d->ext, &g)) {
        memcpy(f.box, d->box, sizeof f.box);
        UIPaint p = {};
        ui_fill_gradient_paint(&p, &g, d->pixel_scale_x);
        memcpy(f.gradient, &p, sizeof f.gradient);
        f.layer_color[3] = d->opacity;
    }
    gpu_apply_uniform_data(1, &f, sizeof f);
    GpuBindings b = {};
    b.storage_buffer_count = 2;
    b.storage_buffers[0] = ui->glyph_buffer;
    b.storage_buffers[1] = ui->clip_path_buffer;
    b.texture_count = 1;
    b.textures[0] = page;
    if (!gpu_apply_bindings(&b)) return;
    gpu_draw(6, count);
    ui->quad_draws++;
}

// Undoes the packing of ui__stage_glyph: key 0x00020005 is page 5 of font slot 2. An empty handle
// means the font or the page is gone, and callers skip that group.
static GpuTexture ui__group_texture(UISystem *ui, u32 key) {
    UIFontSlot *f = ui__text_font_at(ui, key >> 16);
    u32 page = key & 0xFFFF;
    if (!f) return {};
    if (f->runtime) return font_runtime_page_texture(f->runtime, page);
    return f->pages_created && page < f->page_count ? f->pages[page].texture : GpuTexture{};
}

// A distance field knows distances only up to half_range, so a blur that fades out further needs
// the separate wide path. Blur 8 at pixel scale 2 gives h = 8, and 24 exceeds a half range of 4.
// half_blur is written in both cases, since the narrow path uses it as its softness.
b32 ui_text_shadow_is_wide(const UITextDraw *draw, const UITextShadow *shadow, f32 *half_blur) {
    f32 h = shadow->blur * 0.5f * draw->pixel_scale_x;
    *half_blur = h;
    return h > 0 && 3 * h + draw->outline_width > draw->half_range;
}

// Each layer is drawn for all pages before the next layer begins, so one glyph's shadow or outline
// never lands on the fill of a neighbour from another page.
static void ui_emit_glyphs_shadowed(UISystem *ui, UITextDraw *d, u32 first, const u32 *keys, const u32 *starts,
                                    const u32 *counts, u32 groups) {
    ScratchArena scratch;
    GpuTexture *textures = (GpuTexture *)alloc_bytes(scratch.alloc(), groups * sizeof(GpuTexture));
    u32 n = groups;
    for (u32 i = 0; i < n; i++) textures[i] = ui__group_texture(ui, keys[i]);
    // Atlas mode records only the glyphs' coverage; shadows, outline and fill play no part in it.
    if (d->atlas_mode) {
        for (u32 i = 0; i < n; i++)
            if (handle_generation(textures[i].id))
                ui_draw_glyph_layer(ui, d, textures[i], first + starts[i], counts[i], UI_TEXT_COVERAGE, d->fill, 0, 0, 0);
        return;
    }
    if (d->ext) {
        // Runs from the last shadow to the first, so that shadow 0 ends up on top. The count is
        // held to the array's size before it is used as an index.
        for (u32 s = d->ext->shadow_count > UI_SHADOWS_MAX ? UI_SHADOWS_MAX : d->ext->shadow_count; s-- > 0;) {
            const UITextShadow *shadow = &d->ext->shadows[s];
            f32 h = 0;
            if (ui_text_shadow_is_wide(d, shadow, &h)) {
                // One quad covers the whole run, whatever the number of flushes.
                if (!d->wide_shadows_drawn) ui_emit_wide_shadow(ui, d, shadow, s);
                continue;
            }
            f32 color[4] = {shadow->color.r / 255.0f, shadow->color.g / 255.0f, shadow->color.b / 255.0f,
                            shadow->color.a / 255.0f * d->opacity};
            f32 ox = shadow->offset_x * d->shadow_scale[0], oy = shadow->offset_y * d->shadow_scale[1];
            for (u32 i = 0; i < n; i++)
                if (handle_generation(textures[i].id))
                    ui_draw_glyph_layer(ui, d, textures[i], first + starts[i], counts[i], UI_TEXT_SHADOW, color, ox, oy, h);
        }
    }
    // Set once all shadows have been walked, and kept in the draw: when a long run fills the
    // staging array and flushes again, its wide shadows are not laid over the glyphs already
    // drawn.
    d->wide_shadows_drawn = 1;
    if (d->outline_width > 0)
        for (u32 i = 0; i < n; i++)
            if (handle_generation(textures[i].id))
                ui_draw_glyph_layer(ui, d, textures[i], first + starts[i], counts[i], UI_TEXT_OUTLINE, d->fill, 0, 0, 0);
    for (u32 i = 0; i < n; i++)
        if (handle_generation(textures[i].id))
            ui_draw_glyph_layer(ui, d, textures[i], first + starts[i], counts[i], UI_TEXT_FILL, d->fill, 0, 0, 0);
}

// Uploads the staged glyphs grouped by page and draws them; staging is empty after.
static void ui_glyph_batch_flush(UISystem *ui, u32 staged, u32 *keys, UITextDraw *d) {
    if (staged == 0) return;
    ScratchArena scratch;
    // One allocation split into three arrays. Each is as long as the glyph count because in the
    // worst case every glyph has a key of its own.
    u32 *group_keys = (u32 *)alloc_bytes(scratch.alloc(), 3 * staged * sizeof(u32));
    u32 *starts = group_keys + staged, *counts = starts + staged, groups = 0;
    const UIGlyph *records = ui->glyph_staging;
    b32 one_key = 1;
    // Most text needs no regrouping when it sits on one page; the staged records can then be
    // uploaded without a copy.
    for (u32 i = 1; i < staged; i++) one_key &= keys[i] == keys[0];
    if (one_key) {
        group_keys[0] = keys[0];
        starts[0] = 0;
        counts[0] = staged;
        groups = 1;
    } else {
        // Groups in the order their key first appears, records in staging order.
        UIGlyph *copy = (UIGlyph *)alloc_bytes(scratch.alloc(), staged * sizeof(UIGlyph));
        u32 written = 0;
        // A key is handled at its first appearance, which gathers all its later records as well.
        // Keys A, B, A copy records 0, 2, 1 and give the groups A (start 0, count 2) and B (start
        // 2, count 1), so each page is bound once per layer.
        for (u32 i = 0; i < staged; i++) {
            b32 seen = 0;
            for (u32 g = 0; g < groups; g++) seen |= group_keys[g] == keys[i];
            if (seen) continue;
            group_keys[groups] = keys[i];
            starts[groups] = written;
            for (u32 j = i; j < staged; j++)
                if (keys[j] == keys[i]) copy[written++] = ui->glyph_staging[j];
            counts[groups] = written - starts[groups];
            groups++;
        }
        staged = written;
        records = copy;
    }
    u32 bytes = staged * (u32)sizeof(UIGlyph);
    // When the buffer has no room, here or at the append below, these glyphs are dropped for the
    // frame: callers treat the staging as empty whatever happens.
    if (ui_glyph_buffer_reserve(ui, bytes)) return;
    u32 offset = gpu_append_buffer(ui->glyph_buffer, records, bytes);
    if (offset == GPU_BUFFER_APPEND_FAILED) return;
    // The append returns a byte offset while the draw counts whole records, hence the division.
    ui_emit_glyphs_shadowed(ui, d, offset / (u32)sizeof(UIGlyph), group_keys, starts, counts, groups);
}

// ---- emitting glyphs ----

// Pens and baselines of a run are kept from its line's origin (logical
// pixels); the origin itself is split into whole target pixels and the
// fraction left over.
struct UIGlyphRun {
    UITextDraw *draw;
    // Parallel to the system's glyph_staging: keys[i] belongs to record i. It needs room for
    // UI_GLYPH_STAGING entries, as staging flushes only when that many are in.
    u32 *keys;
    u32 staged;
    f32 size_x, size_y, spacing;
    f32 whole[2], fraction[2];
    // The font of the previous glyph.
    u32 slot;
    // Null until the first glyph, which forces a switch even if that glyph's slot happens to be 0.
    UIFontSlot *font;
    const MsdfGlyph *replacement;
    b32 page0_resident;
};

static void ui__glyph_run_switch(UISystem *ui, UIGlyphRun *r, u32 slot, UIFontSlot *font) {
    r->slot = slot;
    r->font = font;
    r->replacement = nullptr;
    r->page0_resident = 0;
    if (font->runtime) return;
    ui_font_init_pages(ui, font);
    r->replacement = ui_font_find_glyph(font->index, UI_REPLACEMENT_CHARACTER);
    r->page0_resident = font->page_count > 0 && font->pages[0].state == UI_FONT_PAGE_RESIDENT;
}

// A negative scale gives a rectangle negative width or height, so its edges are sorted first.
// Rectangles that only touch the visible area count as outside.
static b32 ui__glyph_misses(const f32 rect[4], UIScissor v) {
    f32 x0 = fminf(rect[0], rect[0] + rect[2]), x1 = fmaxf(rect[0], rect[0] + rect[2]);
    f32 y0 = fminf(rect[1], rect[1] + rect[3]), y1 = fmaxf(rect[1], rect[1] + rect[3]);
    return x1 <= (f32)v.x || x0 >= (f32)(v.x + v.width) || y1 <= (f32)v.y || y0 >= (f32)(v.y + v.height);
}

// A glyph's edges lie on a grid of 1/256 target pixel counted from its
// line's origin, and the origin's whole pixels are added last: every sum
// is then exact (below 2^15 pixels), so a line moved by whole pixels puts
// each glyph's corners, and every pixel the shaders measure from them,
// exactly that many pixels away, whatever powers of two it crosses. The
// grid is the rasteriser's usual sub-pixel step, so the vertices it snaps
// land where they are.
static constexpr f32 UI_GLYPH_GRID = 256.0f;

// Rounds to the nearest step: 10.3 becomes 2637 / 256 = 10.30078.
static f32 ui__on_glyph_grid(f32 v) { return roundf(v * UI_GLYPH_GRID) / UI_GLYPH_GRID; }

static void ui__stage_glyph(UISystem *ui, UIGlyphRun *r, const MsdfGlyph *g, u32 page, f32 pen_x, f32 baseline) {
    // The full array is drawn with the current draw and reused from the start, so a run of any
    // length works at the cost of another flush.
    if (r->staged == UI_GLYPH_STAGING) {
        LOG_WARN("ui", "ui glyph staging overflow, flushing batch");
        ui_glyph_batch_flush(ui, r->staged, r->keys, r->draw);
        r->staged = 0;
    }
    f32 rs = ui->render_scale > 0 ? ui->render_scale : 1.0f;
    const UIFontAtlas *a = &r->font->index->atlas;
    UIGlyph *out = &ui->glyph_staging[r->staged];
    // With fraction 0.25, pen 10, plane_left 0.05, size 16 and render scale 2 this is 0.25 + 10.8
    // * 2 = 21.85, rounded to 21.8516. The vertical edges subtract from the baseline because plane
    // coordinates point up and target coordinates down.
    f32 left = ui__on_glyph_grid(r->fraction[0] + (pen_x + g->plane_left * r->size_x) * rs);
    f32 right = ui__on_glyph_grid(r->fraction[0] + (pen_x + g->plane_right * r->size_x) * rs);
    f32 top = ui__on_glyph_grid(r->fraction[1] + (baseline - g->plane_top * r->size_y) * rs);
    f32 bottom = ui__on_glyph_grid(r->fraction[1] + (baseline - g->plane_bottom * r->size_y) * rs);
    out->rect[0] = r->whole[0] + left;
    out->rect[1] = r->whole[1] + top;
    // Taken from the rounded edges instead of being rounded by itself, which keeps the right and
    // bottom edges on the grid too.
    out->rect[2] = right - left;
    out->rect[3] = bottom - top;
    // The record is half written at this point, but staged has not advanced, so the next glyph
    // overwrites it.
    if (r->draw->cull_glyphs && ui__glyph_misses(out->rect, r->draw->visible)) return;
    f32 aw = a->width > 0 ? a->width : 1, ah = a->height > 0 ? a->height : 1;
    out->uv[0] = g->atlas_left / aw;
    out->uv[1] = g->atlas_top / ah;
    out->uv[2] = g->atlas_right / aw;
    out->uv[3] = g->atlas_bottom / ah;
    out->distance_range = a->distance_range;
    out->atlas_width = a->width;
    out->atlas_height = a->height;
    out->reserved = 0;
    memcpy(out->rotation, r->draw->rotation, sizeof out->rotation);
    // Slot in the high 16 bits, page in the low 16; ui__group_texture relies on this layout.
    r->keys[r->staged++] = r->slot << 16 | (page & 0xFFFF);
}

// The glyph itself, U+FFFD from page 0 while its page loads, or nothing.
static void ui__place_glyph(UISystem *ui, UIGlyphRun *r, const MsdfGlyph *g, f32 pen_x, f32 baseline) {
    UIFontSlot *f = r->font;
    if (f->runtime) {
        // The request names the glyph by its position in the index's array, so g must point into
        // that array. Residency is tested again afterwards because a request may be met at once;
        // otherwise the glyph is skipped this frame.
        if (!g->resident) {
            u32 count = 0;
            const MsdfGlyph *all = ui_font_glyphs(f->index, &count);
            font_runtime_request_glyph(f->runtime, (u32)(g - all));
            if (!g->resident) return;
        }
        GpuTexture t = font_runtime_page_texture(f->runtime, g->page);
        if (handle_generation(t.id) && gpu_texture_ready(t)) ui__stage_glyph(ui, r, g, g->page, pen_x, baseline);
        return;
    }
    // Glyphs without an image, such as a space, draw nothing; the caller still moves the pen past
    // them.
    if (!g->resident) return;
    if (g->page < f->page_count) {
        UIFontPageState *p = &f->pages[g->page];
        // Stamped whatever the page's state, so a page still on its way also counts as used this
        // frame. Only an absent page becomes wanted; one already in progress is not asked for
        // again.
        p->last_used = ui->frame;
        if (p->state == UI_FONT_PAGE_ABSENT) p->state = UI_FONT_PAGE_WANTED;
        if (p->state == UI_FONT_PAGE_RESIDENT && handle_generation(p->texture.id) && gpu_texture_ready(p->texture)) {
            ui__stage_glyph(ui, r, g, g->page, pen_x, baseline);
            return;
        }
    }
    // The stand-in is drawn from page 0 only: one lying on another page
    // would be sampled at its cell of page 0, which shows some other glyph.
    const MsdfGlyph *fffd = r->replacement;
    if (fffd && fffd->resident && fffd->page == 0 && r->page0_resident && f->page_count > 0 &&
        gpu_texture_ready(f->pages[0].texture))
        ui__stage_glyph(ui, r, fffd, 0, pen_x, baseline);
}

// Steps the pen by the same rules as ui_measure_text, whether or not a glyph could be drawn. A
// change to kerning, skipping or spacing in one must be made in the other, or text will no longer
// fit its measured box.
static f32 ui_emit_glyph_run(UISystem *ui, const UIResolvedFont *font, UIGlyphRun *r, const char *text, u32 length,
                             f32 pen_x, f32 baseline) {
    const MsdfGlyph *previous = nullptr;
    for (u32 at = 0; at < length;) {
        u32 cp = 0;
        at += utf8_decode(text, length, at, &cp);
        const MsdfGlyph *g = nullptr;
        u32 slot = 0;
        if (cp != UI_TEXT_INVALID) g = ui__run_glyph(ui, font, cp, &slot);
        UIFontSlot *f = g ? (slot == font->font_slot ? font->font : ui__text_font_at(ui, slot)) : nullptr;
        if (!f) {
            previous = nullptr;
            continue;
        }
        // A run can arrive with the font of an earlier call still set, as when an ellipsis follows
        // the text; the cached font data is then reused if the slot matches.
        if (!r->font || slot != r->slot) {
            ui__glyph_run_switch(ui, r, slot, f);
            previous = nullptr;
        }
        if (previous) pen_x += ui_font_kerning(f->index, previous, g) * r->size_x;
        ui__place_glyph(ui, r, g, pen_x, baseline);
        pen_x += r->size_x * g->advance + r->spacing;
        previous = g;
    }
    return pen_x;
}

// Stages the command's glyphs (and its ellipsis) after the `r->staged` already there.
static void ui__emit_text(UISystem *ui, const FlowRenderCommand *command, const UIResolvedFont *font, UIGlyphRun *r_) {
    UIGlyphRun &r = *r_;
    const FlowTextRenderData *text = &command->renderData.text;
    UIDecomposed t = ui_decompose_transform(&command->transform);
    f32 box[4];
    ui_command_box(command, box);
    f32 rs = ui->render_scale > 0 ? ui->render_scale : 1.0f;
    // Rounding down keeps the fraction from 0 up to 1 for negative origins too: 100.75 splits into
    // 100 and 0.75, and -0.25 into -1 and 0.75.
    for (u32 axis = 0; axis < 2; axis++) {
        f32 origin = box[axis] * rs;
        r.whole[axis] = floorf(origin);
        r.fraction[axis] = origin - r.whole[axis];
    }
    // Relative to the box's corner, not the target: the corner itself is carried in whole and
    // fraction.
    f32 pen_x = (f32)text->textInset * t.scale_x;
    f32 baseline = text->ascent * t.scale_y;
    r.size_x = text->fontSize * t.scale_x;
    r.size_y = text->fontSize * t.scale_y;
    r.spacing = text->letterSpacing * t.scale_x;
    const char *s = text->stringContents.chars;
    u32 n = text->stringContents.length > 0 ? (u32)text->stringContents.length : 0;
    u32 en = (u32)sizeof UI_ELLIPSIS - 1;
    if (text->truncated && text->ellipsisAtStart) {
        // Measured at the horizontally scaled size, as only the width matters here. The text is
        // then placed that far to the right as a run of its own, with no kerning between it and
        // the ellipsis.
        f32 w = ui_measure_text(ui, font, UI_ELLIPSIS, en, r.size_x, r.spacing, nullptr, nullptr);
        ui_emit_glyph_run(ui, font, &r, UI_ELLIPSIS, en, pen_x, baseline);
        ui_emit_glyph_run(ui, font, &r, s, n, pen_x + w, baseline);
    } else if (text->truncated) {
        f32 w = ui_measure_text(ui, font, s, n, r.size_x, r.spacing, nullptr, nullptr);
        ui_emit_glyph_run(ui, font, &r, s, n, pen_x, baseline);
        ui_emit_glyph_run(ui, font, &r, UI_ELLIPSIS, en, pen_x + w, baseline);
    } else {
        ui_emit_glyph_run(ui, font, &r, s, n, pen_x, baseline);
    }
}

// Draws one command by itself. Staging starts at record 0 of the shared array, so a batch that
// still holds glyphs must be flushed before this call. The draw is copied because flushing marks
// its wide shadows as drawn.
void ui_draw_text_ellipsis(UISystem *ui, const FlowRenderCommand *command, const UIResolvedFont *font,
                           const UITextDraw *draw) {
    ScratchArena scratch;
    UITextDraw d = *draw;
    UIGlyphRun r = {};
    r.draw = &d;
    r.keys = (u32 *)alloc_bytes(scratch.alloc(), UI_GLYPH_STAGING * sizeof(u32));
    ui__emit_text(ui, command, font, &r);
    ui_glyph_batch_flush(ui, r.staged, r.keys, &d);
}

// ---- text of several commands in one draw ----

// Draws alike: the same uniforms for every layer, no effects of its own.
static b32 ui__text_batchable(const UITextDraw *d) {
    // Shadows and gradients depend on the command's own box, scale and opacity, which one set of
    // uniforms cannot hold for several commands.
    UIGradient g;
    return !d->atlas_mode && (!d->ext || (d->ext->shadow_count == 0 && !ui__text_gradient(d->ext, &g)));
}

// Opacity is already part of the alphas compared here, and rotation travels with each glyph. Scale
// and box matter only to shadows and gradients, which ui__text_batchable has ruled out. A new
// uniform that varies by command must be added to this test.
static b32 ui__text_draws_alike(const UITextDraw *a, const UITextDraw *b) {
    return memcmp(a->fill, b->fill, sizeof a->fill) == 0 && memcmp(a->outline, b->outline, sizeof a->outline) == 0 &&
           a->outline_width == b->outline_width && a->clip_ref == b->clip_ref &&
           a->target_size[0] == b->target_size[0] && a->target_size[1] == b->target_size[1];
}

// Anything that has to appear above the batched text must come after this call. An empty batch
// costs nothing.
void ui_text_batch_flush(UISystem *ui, UITextBatch *batch) {
    if (batch->staged == 0) return;
    ui_glyph_batch_flush(ui, batch->staged, batch->keys, &batch->draw);
    batch->staged = 0;
}

// How far a glyph's layers reach past its quad: its shadows' offsets and
// blur, in target pixels, and an edge.
static f32 ui__glyph_shadow_reach(const UITextDraw *d) {
    // The furthest-reaching shadow decides: offsets 2 and 3 with blur 4 at scale 1 reach 3 + 12,
    // and the edge makes it 17.
    f32 reach = 0;
    for (u32 i = 0; d->ext && i < d->ext->shadow_count && i < UI_SHADOWS_MAX; i++) {
        const UITextShadow *s = &d->ext->shadows[i];
        f32 r = fmaxf(fabsf(s->offset_x) * d->shadow_scale[0], fabsf(s->offset_y) * d->shadow_scale[1]) +
                3.0f * fabsf(s->blur) * d->pixel_scale_x;
        if (r > reach) reach = r;
    }
    return reach + 2.0f;
}

// Draws a command at once or adds it to the batch. With a batch, the glyphs may stay staged after
// the return, so the caller has to flush it in the end. Text whose font cannot be resolved is
// skipped.
void ui_draw_text(UISystem *ui, FlowRenderCommand *command, i32 index, u32 clip_ref, UIScissor visible, UITextBatch *batch) {
    UIResolvedFont font = ui_font_resolve(ui, command->renderData.text.fontId);
    if (!font.font || !font.font->index) return;
    UITextDraw d = ui_text_draw_setup(ui, command, (u32)index, font.font, ui->viewport_width, ui->viewport_height);
    d.clip_ref = clip_ref;
    // Staged rectangles are the unrotated ones, so comparing them with the visible area means
    // something only when there is no rotation.
    if (d.rotation[0] == 1 && d.rotation[1] == 0 && d.rotation[2] == 0 && d.rotation[3] == 1) {
        f32 by = ui__glyph_shadow_reach(&d);
        d.cull_glyphs = 1;
        // Grown on all four sides so that a glyph just outside still casts its shadow inside: a
        // reach of 17 turns {100, 50, 200, 80} into {83, 33, 234, 114}.
        d.visible = {visible.x - (i32)ceilf(by), visible.y - (i32)ceilf(by), visible.width + 2 * (i32)ceilf(by),
                     visible.height + 2 * (i32)ceilf(by)};
    }
    b32 batchable = batch && ui__text_batchable(&d);
    // Earlier text goes out first when this command cannot join it. That keeps the drawing order
    // and frees the staging array, which the unbatched path writes from the start.
    if (batch && batch->staged && (!batchable || !ui__text_draws_alike(&batch->draw, &d))) ui_text_batch_flush(ui, batch);
    if (!batchable) {
        ui_draw_text_ellipsis(ui, command, &font, &d);
        return;
    }
    // Staged after what alike commands before it staged; drawn with them.
    UIGlyphRun r = {};
    r.draw = &d;
    r.keys = batch->keys;
    r.staged = batch->staged;
    ui__emit_text(ui, command, &font, &r);
    // Copied back and not added up, because an overflow inside the run may have flushed and
    // restarted the count. The draw is copied by value since d ends with this call.
    batch->staged = r.staged;
    batch->draw = d;
}

// ---- glyphs on their way ----

// 1 when the glyph can be drawn from its own image now. Asks for what it
// lacks as drawing would: its page is wanted (requested at the next page
// update), a runtime font's glyph is queued.
static b32 ui__glyph_inked(UISystem *ui, UIFontSlot *f, const MsdfGlyph *g) {
    if (f->runtime) {
        if (!g->resident) {
            u32 count = 0;
            const MsdfGlyph *all = ui_font_glyphs(f->index, &count);
            font_runtime_request_glyph(f->runtime, (u32)(g - all));
            if (!g->resident) return 0;
        }
        GpuTexture t = font_runtime_page_texture(f->runtime, g->page);
        return handle_generation(t.id) && gpu_texture_ready(t);
    }
    // A glyph without an image (a space) and one on a page the index names
    // no file for have nothing to wait for.
    if (!g->resident) return 1;
    ui_font_init_pages(ui, f);
    if (g->page >= f->page_count || g->page >= ui_font_page_path_count(f->index)) return 1;
    UIFontPageState *p = &f->pages[g->page];
    p->last_used = ui->frame;
    if (p->state == UI_FONT_PAGE_ABSENT) p->state = UI_FONT_PAGE_WANTED;
    return p->state == UI_FONT_PAGE_RESIDENT && handle_generation(p->texture.id) && gpu_texture_ready(p->texture);
}

// Counts occurrences, not distinct glyphs: a letter missing three times adds 3. A codepoint that
// no font has adds nothing, as waiting would not bring it.
static u32 ui__run_glyphs_waiting(UISystem *ui, const UIResolvedFont *font, const char *text, u32 length) {
    u32 waiting = 0;
    for (u32 at = 0; at < length;) {
        u32 cp = 0;
        at += utf8_decode(text, length, at, &cp);
        u32 slot = 0;
        const MsdfGlyph *g = cp == UI_TEXT_INVALID ? nullptr : ui__run_glyph(ui, font, cp, &slot);
        UIFontSlot *f = g ? (slot == font->font_slot ? font->font : ui__text_font_at(ui, slot)) : nullptr;
        if (f && !ui__glyph_inked(ui, f, g)) waiting++;
    }
    return waiting;
}

u32 ui_text_glyphs_waiting(UISystem *ui) {
    if (!ui) return 0;
    u32 waiting = 0;
    for (i32 i = 0; i < ui->command_count; i++) {
        const FlowRenderCommand *command = &ui->commands[i];
        if (command->commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowTextRenderData *text = &command->renderData.text;
        u32 n = text->stringContents.length > 0 ? (u32)text->stringContents.length : 0;
        UIResolvedFont font = ui_font_resolve(ui, text->fontId);
        if (!font.font || !font.font->index) {
            // Without a font there are no glyphs to count, so the text's bytes stand in: a
            // two-byte character adds 2, and empty text adds none.
            waiting += n; // its font has not arrived: nothing of it can be drawn
            continue;
        }
        waiting += ui__run_glyphs_waiting(ui, &font, text->stringContents.chars, n);
        // The ellipsis is not part of the command's string, yet drawing needs it too, possibly
        // from another font or page.
        if (text->truncated) waiting += ui__run_glyphs_waiting(ui, &font, UI_ELLIPSIS, sizeof UI_ELLIPSIS - 1);
    }
    return waiting;
}
