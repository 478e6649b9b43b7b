#include "engine/rendering/renderer.h"

#include "lib/log.h"
#include "lib/strings.h"

// ---- shader assets ----

const char *shader_asset_path(const char *name, u64 variant_hash, Allocator a) {
    if (variant_hash == 0) return format_string(a, "cooked/shaders/%_%.jxa", name, "vulkan").value;
    return format_string(a, "cooked/shaders/%_%_%.jxa", name, fmt_hex(variant_hash), "vulkan").value;
}

const char *shader_asset_path_callback(const char *source_path, Allocator a) {
    String file = str_file_name(String{source_path, (u32)strlen(source_path)});
    String stem = str_stem(file, a);
    return format_string(a, "cooked/shaders/%_%.jxa", stem, "vulkan").value;
}

// ---- define lists ----

static i32 defines__compare(const char *x, const char *y) {
    const u8 *a = (const u8 *)x, *b = (const u8 *)y;
    while (*a && *a == *b) a++, b++;
    return (i32)*a - (i32)*b;
}

void shader_defines_sort(const char **defines, u32 count) {
    for (u32 i = 1; i < count; i++) {
        const char *d = defines[i];
        u32 j = i;
        while (j > 0 && defines__compare(defines[j - 1], d) > 0) {
            defines[j] = defines[j - 1];
            j--;
        }
        defines[j] = d;
    }
}

b32 shader_defines_contains(const char *const *defines, u32 count, const char *define) {
    for (u32 i = 0; i < count; i++)
        if (cstr_equal(defines[i], define)) return 1;
    return 0;
}

u32 shader_defines_from_keywords(const MaterialKeywordBlob *keywords, u32 count, const char **defines, Allocator a) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        String name = blob_string_get(&keywords[i].name);
        if (name.len == 0) continue;
        String value = blob_string_get(&keywords[i].value);
        defines[n++] = value.len == 0 ? cstr_dup(a, name.value, name.len)
                                      : format_string(a, "%_%", name, value).value;
    }
    shader_defines_sort(defines, n);
    return n;
}

static u32 defines__add(const char **defines, u32 count, const char *define, Allocator a) {
    if (shader_defines_contains(defines, count, define)) return count;
    defines[count] = cstr_dup(a, define, (u32)strlen(define));
    return count + 1;
}

u32 shader_defines_add_features(const char **defines, u32 count, b32 gbuffer, b32 taau, b32 view_modes, Allocator a) {
    if (gbuffer || taau) count = defines__add(defines, count, "JX_RENDERER_GBUFFER", a);
    if (taau) count = defines__add(defines, count, "JX_RENDERER_TAAU", a);
    if (view_modes) count = defines__add(defines, count, "JX_RENDERER_VIEW_MODES", a);
    shader_defines_sort(defines, count);
    return count;
}

u32 shader_defines_add_alpha_coverage(const char **defines, u32 count, b32 skip, u32 mode, Allocator a) {
    if (skip || mode == 0) return count;
    count = defines__add(defines, count, mode == 1 ? "JX_RENDERER_ALPHA_COVERAGE_HW" : "JX_RENDERER_ALPHA_COVERAGE_MASK", a);
    shader_defines_sort(defines, count);
    return count;
}

u64 shader_defines_hash(const char *const *defines, u32 count) {
    if (count == 0) return 0;
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < count; i++) {
        if (i > 0) h = (h ^ (u8)'|') * 0x100000001b3ull;
        for (const u8 *p = (const u8 *)defines[i]; *p; p++) h = (h ^ *p) * 0x100000001b3ull;
    }
    return h;
}

// ---- feature flags ----

u32 renderer_gbuffer_enabled(const RendererState *s) { return s->gbuffer_enabled; }
u32 renderer_taau_enabled(const RendererState *s) { return s->taau_enabled; }
u32 renderer_view_modes_enabled(const RendererState *s) { return s->view_modes_enabled; }
u32 renderer_alpha_coverage_mode(const RendererState *s) { return s->alpha_coverage_mode; }

// ---- the overlay pass ----

u32 renderer_overlay_suspend(RendererState *s, GpuRenderTarget *out) {
    if (!s->overlay_pass_open || s->overlay_suspended) return 0;
    gpu_end_pass();
    s->overlay_suspended = 1;
    if (out) *out = s->frame_render_target;
    return 1;
}

void renderer_overlay_resume(RendererState *s) {
    if (!s->overlay_suspended) JX_FATAL("assert triggered: renderer_overlay_resume without renderer_overlay_suspend");
    GpuPassDesc pass = {};
    pass.render_target = s->frame_render_target;
    pass.load_color = 1;
    pass.load_depth = 1;
    gpu_begin_pass(&pass);
    s->overlay_suspended = 0;
}

// ---- pooled records ----

u32 renderer_batch_key_hash(const RendererBatchKey *k) {
    u32 h = k->w[4];
    const u32 v[] = {k->w[0], k->w[1], k->w[5], k->w[6], k->w[7], k->key_byte, k->w[2], k->w[3]};
    for (u32 x : v) h ^= x + 0x9E3779B9u + (h << 6) + (h >> 2);
    return h;
}

b32 renderer_map_remove(RendererHashMap *m, u32 key, u32 value) {
    u32 i = key & m->mask;
    while (m->slots[i].value != 0xFFFFFFFFu) {
        if (m->slots[i].key == key && m->slots[i].value == value) break;
        i = (i + 1) & m->mask;
    }
    if (m->slots[i].value == 0xFFFFFFFFu) return 0;
    // Backward shift: later entries of the probe run move into the hole
    // unless their home lies cyclically inside (hole, j].
    u32 hole = i;
    for (u32 j = (hole + 1) & m->mask; m->slots[j].value != 0xFFFFFFFFu; j = (j + 1) & m->mask) {
        u32 home = m->slots[j].key & m->mask;
        b32 inside = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (inside) continue;
        m->slots[hole] = m->slots[j];
        hole = j;
    }
    m->slots[hole].value = 0xFFFFFFFFu;
    m->slots[hole].key = 0;
    m->count--;
    return 1;
}
