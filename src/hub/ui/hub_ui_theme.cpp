/*
 * Turns palette colours, tween positions and text styles into values the UI layer takes, and
 * builds short strings for display. A HubTextStyle is resolved to a UITextDecl in one place,
 * hub_ui_text_config, and the result goes either to the layout as an element or to the measurer,
 * so drawn and measured text agree on font, size and spacing. The formatters take their memory
 * from the calling thread's scratch arena through hub_ui_frame_alloc, so their results must not be
 * kept past its reset.
 */
#include "hub/ui/hub_ui_theme.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "hub/hub_state.h"
#include "lib/colour.h"
#include "lib/handle_array.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static const u32 HUB_ENV_VALUE_MAX = 512;
static const u32 HUB_DISPLAY_PATH_CAPACITY = 512;
static const u32 HUB_EASE_STEPS = 20;

// ---- colours ----

static f32 hub__clamp01(f32 v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The target is the blend taken in sRGB, moved to linear light. The result must satisfy target =
// alpha * colour + (1 - alpha) * background in each channel with one alpha for the three, so the
// loop first finds the largest alpha a channel needs, and the colour is solved from it afterwards.
static UIColor *hub__color_over(UIColor *out, UIColor color, UIColor background) {
    f32 a = color.a / 255.0f;
    if (a >= 0.999f || !(a > 0.001f)) {
        *out = color;
        return out;
    }
    const f32 in[3] = {color.r, color.g, color.b};
    const f32 under[3] = {background.r, background.g, background.b};
    f32 target[3], back[3];
    f32 alpha = 0;
    for (u32 i = 0; i < 3; i++) {
        target[i] = colour_srgb255_to_linear((1 - a) * under[i] + a * in[i]);
        back[i] = colour_srgb255_to_linear(under[i]);
        // The least alpha that still lets a colour within 0..1 reach the target.
        f32 least = a;
        // A darker target needs this much alpha even from a black source, a brighter one even from
        // a white source; the tests also keep the divisions off zero. Half-opaque black over white
        // has a target of about 0.214, so alpha rises from 0.5 to about 0.786.
        if (back[i] > 0) least = fmaxf(least, 1 - target[i] / back[i]);
        if (back[i] < 1) least = fmaxf(least, (target[i] - back[i]) / (1 - back[i]));
        alpha = fmaxf(alpha, least);
    }
    alpha = fminf(1.0f, alpha);
    f32 result[3];
    // A channel that forced alpha up lands on 0 or 1, where rounding can overshoot, hence the
    // clamp.
    for (u32 i = 0; i < 3; i++) result[i] = 255.0f * colour_linear_to_srgb(hub__clamp01((target[i] - (1 - alpha) * back[i]) / alpha));
    *out = UIColor{result[0], result[1], result[2], 255.0f * alpha};
    return out;
}

UIColor hub_ui_color_over(UIColor color, UIColor background) {
    UIColor out;
    hub__color_over(&out, color, background);
    return out;
}

// ---- easing ----

// The cubic Bezier through (0.25, 0.1) and (0.25, 1.0).
static f32 hub__ease_x(f32 t) { return 0.75f * t - 0.75f * t * t + t * t * t; }
static f32 hub__ease_y(f32 t) { return 0.3f * t + 2.4f * t * t - 1.7f * t * t * t; }

// The curve gives x and y by t, so t is found by bisection, which works because x grows steadily
// with t. For x = 0.5, t ends near 0.70 and the result is about 0.80.
f32 hub_ui_ease(f32 x) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 1;
    f32 lo = 0, hi = 1, m = 0.5f;
    for (u32 i = 0; i < HUB_EASE_STEPS; i++) {
        m = (lo + hi) * 0.5f;
        if (hub__ease_x(m) < x) lo = m;
        else hi = m;
    }
    return hub__ease_y(m);
}

// ---- text styles ----

HubTextStyle hub_ui_style(f32 size, i16 weight, UIColor color, u32 wrap, i32 display, f32 letter_spacing,
                          f32 line_height) {
    HubTextStyle s = {};
    s.size = size;
    s.weight = weight;
    s.color = color;
    s.wrap = wrap;
    s.display = display;
    s.letter_spacing = letter_spacing;
    s.line_height = line_height;
    return s;
}

void hub_ui_styled_text(HubState *s, const char *text, f32 size, i16 weight, UIColor color, u32 wrap, i32 display,
                        f32 letter_spacing, f32 line_height) {
    HubTextStyle style = hub_ui_style(size, weight, color, wrap, display, letter_spacing, line_height);
    hub_ui_text(s, text, &style);
}

void hub_ui_section_label(HubState *s, const char *text) {
    hub_ui_styled_text(s, text, 10.5f, 700, HUB_COLOR_TEXT_SECTION, 0, 0, 0.12f);
}

static b32 hub__family_valid(UIFamilyHandle family) { return handle_generation(family.id) != 0; }

UITextDecl *hub_ui_text_config(UITextDecl *out, const HubState *s, const HubTextStyle *style) {
    memset(out, 0, sizeof *out);
    out->font = 0;
    out->font_size = style->size;
    out->color = style->color;
    out->letter_spacing = style->size * style->letter_spacing;
    out->line_height = style->line_height > 0 ? style->size * style->line_height : 0;
    out->wrap = style->wrap;
    out->align = style->align;
    UIFamilyHandle family = style->display ? s->display_family : s->body_family;
    // A family of 0 can also be a slot number, so has_family tells whether it counts. The slot is
    // cut to eight bits and must stay below 256.
    out->has_family = hub__family_valid(family);
    out->family = out->has_family ? (u8)handle_slot(family.id) : 0;
    out->weight = style->display ? 500 : (style->weight ? (u16)style->weight : 400);
    return out;
}

static FlowString hub__flow_string(const char *text, u32 length) {
    FlowString s = {};
    s.isStaticallyAllocated = 0;
    s.length = (i32)length;
    s.chars = text;
    return s;
}

void hub_ui_text(HubState *s, const char *text, const HubTextStyle *style) {
    UITextDecl decl;
    hub_ui_text_config(&decl, s, style);
    ui_declare_text(hub__flow_string(text, text ? (u32)strlen(text) : 0), &decl);
}

FlowDimensions hub_ui_measure_text(HubState *s, const char *text, u32 length, const HubTextStyle *style) {
    FlowDimensions size = {};
    if (!s->ui || !text) return size;
    UITextDecl decl;
    hub_ui_text_config(&decl, s, style);
    FlowTextConfig config = {};
    config.fontId = ui_text_decl_font(&decl);
    config.fontSize = decl.font_size;
    config.letterSpacing = decl.letter_spacing;
    config.lineHeight = decl.line_height;
    ui_measure_text_layout(&size, hub__flow_string(text, length), &config, s->ui);
    return size;
}

f32 hub_ui_text_width(HubState *s, const char *text, u32 length, const HubTextStyle *style) {
    return length == 0 ? 0 : hub_ui_measure_text(s, text, length, style).width;
}

// ---- text for display ----

Allocator hub_ui_frame_alloc() {
    Allocator a;
    allocator_from_arena(&a, tctx_scratch());
    return a;
}

static b32 hub__plain_word_byte(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'' || c >= 128;
}

// Only the changed case makes a copy; otherwise the caller's own pointer comes back, with its own
// lifetime. "build failed" becomes "Build failed", but "main.cpp missing" stays, as the dot is no
// plain word byte.
const char *hub_ui_temp_string(const char *text) {
    if (!text) return nullptr;
    if (!(text[0] >= 'a' && text[0] <= 'z')) return text;
    for (const char *p = text; *p && *p != ' '; p++)
        if (!hub__plain_word_byte((u8)*p)) return text;
    char *copy = cstr_dup(hub_ui_frame_alloc(), text, (u32)strlen(text));
    copy[0] = (char)(copy[0] - 'a' + 'A');
    return copy;
}

const char *hub_ui_format_bytes(u64 bytes) {
    const u64 kib = bytes / 1024 + (bytes % 1024 >= 512 ? 1 : 0); // (n + 512) / 1024 without overflow
    const f64 mib = (f64)bytes / (f64)(1ull << 20);
    String text;
    if (kib < 1024) {
        // One to 511 bytes would round to 0, so they show as 1 KB and 0 is kept for empty.
        u64 shown = bytes == 0 ? 0 : (bytes <= 511 ? 1 : kib);
        text = format_string(hub_ui_frame_alloc(), "% KB", shown);
    } else if (mib >= 999.5) {
        text = format_string(hub_ui_frame_alloc(), "% GB", fmt_float((f64)bytes / (f64)(1ull << 30), 1));
    } else {
        text = format_string(hub_ui_frame_alloc(), "% MB", (u64)floor(mib + 0.5));
    }
    return text.value;
}

const char *hub_ui_display_path(const char *path) {
    char home[HUB_ENV_VALUE_MAX];
    u32 home_len = os_env_get("HOME", home, sizeof home);
    // "/home/me/" names the same folder as "/home/me".
    while (home_len > 1 && home[home_len - 1] == '/') home_len--;
    u32 path_len = (u32)strlen(path);
    Allocator a = hub_ui_frame_alloc();
    StringBuilder sb;
    sb_create(&sb, HUB_DISPLAY_PATH_CAPACITY, &a);
    u32 from = 0;
    // The byte after the prefix must end the path or be a slash, so with a home of "/home/me" the
    // path "/home/men" stays whole while "/home/me/games" becomes "~/games". An empty home value
    // leaves the path as it is.
    if (home_len > 0 && path_len >= home_len && memcmp(path, home, home_len) == 0 &&
        (path[home_len] == 0 || path[home_len] == '/')) {
        sb_append_char(&sb, '~');
        from = home_len;
    }
    sb_append_bytes(&sb, path + from, path_len - from);
    return sb_buffer(&sb);
}

const char *hub_ui_text_input_string(const UITextField *field) {
    FlowString text = ui_text_field_get_text(field);
    return cstr_dup(hub_ui_frame_alloc(), text.chars ? text.chars : "", text.length > 0 ? (u32)text.length : 0);
}
