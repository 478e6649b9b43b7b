#version 450
#extension GL_GOOGLE_include_directive : require
// MSDF text layers: 0 fill (optionally a gradient across the element's box),
// 1 outline, 2 a softened shadow layer, 3 coverage into the shadow atlas.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 layer_color;   // linear rgb, alpha
    vec4 outline_color; // linear rgb, alpha
    float outline_width;
    float mode;
    float softness;
    uint clip_reference;
    vec4 gradient_box;  // x, y, width, height in target pixels
    vec4 gradient_colors[4];
    uvec4 gradient_flags;
    vec4 gradient_positions;
    float gradient_kind;
    uint gradient_param;
    float gradient_stops;
    float gradient_repeat_mode;
    vec2 gradient_center;
    float gradient_flag;
    float gradient_layer_repeat;
};
layout(set = 0, binding = 65) uniform texture2D page;
layout(set = 0, binding = 98) uniform sampler page_sampler;

layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in float v_screen_range;
// Layer mode, clip reference, gradient stops (0 without a gradient), repeat:
// decided by the vertex stage (see there why).
layout(location = 2) flat in ivec4 v_branch;
layout(location = 3) flat in vec4 v_place;
layout(location = 4) flat in vec2 v_offset;
layout(location = 5) flat in vec4 v_atlas_rect;
layout(location = 0) out vec4 out_color;

float median(vec3 c) { return max(min(c.r, c.g), min(max(c.r, c.g), c.b)); }

#define UI_CLIP_BINDING 35
#include "ui_clip.glsl"

#include "srgb.glsl"

// A linear gradient across the element's box at the angle in the parameter
// (degrees as CSS measures them: 0 runs bottom to top, 90 left to right).
vec4 gradient_fill() {
    int n = v_branch.z;
    float angle = radians(uintBitsToFloat(gradient_param));
    vec2 dir = vec2(sin(angle), -cos(angle)); // y grows downward
    vec2 size = gradient_box.zw;
    float extent = max(abs(dir.x) * size.x + abs(dir.y) * size.y, 1e-3);
    float t = dot(gl_FragCoord.xy - gradient_box.xy - size * 0.5, dir) / extent + 0.5;
    if (v_branch.w != 0) t = fract(t);
    t = clamp(t, 0.0, 1.0);
    // Each stop's flag word holds its offset as an f32; with the last one 0
    // the stops are spread evenly.
    float last = uintBitsToFloat(gradient_flags[n - 1]);
    bool offset_stops = n > 1 && gradient_flags[n - 1] != 0u && !isnan(last) && last > 0.0 && last <= 1.0;
    float at[4];
    for (int i = 0; i < n; i++) {
        float o = offset_stops ? uintBitsToFloat(gradient_flags[i]) : float(i) / float(max(n - 1, 1));
        if (isnan(o)) o = 0.0;
        at[i] = i > 0 ? max(clamp(o, 0.0, 1.0), at[i - 1]) : clamp(o, 0.0, 1.0);
    }
    vec4 color = gradient_colors[0];
    for (int i = 1; i < n; i++) {
        float a = at[i - 1], b = at[i];
        if (t >= a) color = mix(gradient_colors[i - 1], gradient_colors[i], clamp((t - a) / max(b - a, 1e-5), 0.0, 1.0));
    }
    return vec4(to_linear(color.rgb), color.a * layer_color.a);
}

void main() {
    vec2 uv = v_uv;
    if (v_place.z > 0.0) uv = mix(v_atlas_rect.xy, v_atlas_rect.zw, (gl_FragCoord.xy - v_place.xy - v_offset) / v_place.zw);
    float distance = v_screen_range * (median(texture(sampler2D(page, page_sampler), uv).rgb) - 0.5);
    int m = v_branch.x;
    if (m == 3) {
        float coverage = clamp(distance + 0.5, 0.0, 1.0);
        out_color = vec4(coverage, 0.0, 0.0, coverage);
        return;
    }
    float clip = v_branch.y == 0 ? 1.0 : clip_coverage(v_branch.y, gl_FragCoord.xy);
    vec4 color;
    if (m == 1) {
        float outer = clamp(distance + outline_width + 0.5, 0.0, 1.0);
        float fill = clamp(distance + 0.5, 0.0, 1.0);
        color = vec4(outline_color.rgb, outline_color.a * outer * (1.0 - fill));
    } else if (m == 2) {
        float soft = max(softness, 0.5);
        float coverage = smoothstep(-soft, soft, distance + outline_width);
        color = vec4(layer_color.rgb, layer_color.a * coverage);
    } else {
        float coverage = clamp(distance + 0.5, 0.0, 1.0);
        color = v_branch.z > 0 ? gradient_fill() : layer_color;
        color.a *= coverage;
    }
    out_color = vec4(color.rgb, color.a * clip);
}
