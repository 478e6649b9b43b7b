#version 450
#extension GL_GOOGLE_include_directive : require
// Boxes with rounded corners and borders, images, outer and inset shadows,
// gradient and layered paints, the backdrop composite, and clip polygons.
// Built three times (cmake/shaders.cmake): whole (UI_QUAD_PAINTS and
// UI_QUAD_CLIPS), for clipped plain boxes (UI_QUAD_CLIPS) and for plain
// boxes; a software rasteriser runs every branch of a shader for every
// pixel, so a batch of plain boxes is drawn by a program that holds no
// paint, shadow or clip code.
// Gradient kinds: 2 radial, 4 conic, anything else linear at the angle in
// degrees held by the parameter's bits, measured as CSS does: 0 runs bottom
// to top, 90 left to right, 180 top to bottom; a radial gradient is the
// ellipse through the corners farthest from its centre, as CSS draws one.
// A stop's flag word holds its offset (0 to 1) as the bits of an f32; stops
// whose last flag word is 0 fall back to their pixel positions, else they
// are spread evenly. The mode word and the shape parameter are carried but
// not interpreted.
struct Paint {
    vec4 colors[4];
    uvec4 flags;
    vec4 positions;
    float kind;
    uint param;
    float stop_count;
    float repeat_mode;
    vec2 center;
    float flag;
    float layer_repeat;
    vec4 placement;
};
layout(std430, set = 0, binding = 36) readonly buffer Paints { Paint paints[]; };
layout(set = 0, binding = 65) uniform texture2D box_texture;
layout(set = 0, binding = 69) uniform texture2D backdrop_atlas;
layout(set = 0, binding = 98) uniform sampler box_sampler;
layout(set = 0, binding = 102) uniform sampler clamp_sampler;

layout(location = 0) in vec2 v_local;
layout(location = 1) flat in vec4 v_rect;
layout(location = 2) flat in vec4 v_color;
layout(location = 3) flat in vec4 v_radii;
layout(location = 4) flat in vec4 v_borders;
layout(location = 5) flat in vec4 v_misc;
layout(location = 6) flat in vec4 v_shadow;
layout(location = 7) flat in vec4 v_extra;
layout(location = 8) flat in float v_upright;
layout(location = 0) out vec4 out_color;

float rounded_box(vec2 p, vec2 half_size, vec4 r) {
    float radius = p.x < 0.0 ? (p.y < 0.0 ? r.x : r.z) : (p.y < 0.0 ? r.y : r.w);
    radius = min(radius, min(half_size.x, half_size.y));
    vec2 q = abs(p) - half_size + radius;
    return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)) - radius;
}

// Signed distance to the box x0, y0, x1, y1 (negative inside).
float box_distance(vec2 p, vec4 box, vec4 radii) {
    vec2 half_size = max((box.zw - box.xy) * 0.5, vec2(0.0));
    return rounded_box(p - (box.xy + box.zw) * 0.5, half_size, radii);
}

float erf_approx(float x) {
    float s = sign(x), a = abs(x);
    float t = 1.0 + (0.278393 + (0.230389 + 0.078108 * (a * a)) * a) * a;
    t *= t;
    return s - s / (t * t);
}

// Coverage of a shape blurred with a Gaussian of this sigma.
float soft_coverage(float d, float sigma) {
    if (sigma <= 0.001) return clamp(0.5 - d, 0.0, 1.0);
    return 0.5 - 0.5 * erf_approx(d / (sigma * 1.41421356));
}

#define UI_CLIP_BINDING 35
#include "ui_clip.glsl"


#ifdef UI_QUAD_PAINTS
#include "srgb.glsl"

vec4 gradient(Paint g, vec2 p, vec2 size) {
    int kind = int(g.kind + (g.kind < 0.0 ? -0.5 : 0.5));
    int n = clamp(int(g.stop_count + 0.5), 1, 4);
    vec2 center = g.center * size;
    float t;
    float extent;
    if (kind == 2) {
        vec2 radii = max(max(center, size - center), vec2(1e-3)) * 1.41421356;
        extent = max(length(size) * 0.5, 1e-3);
        t = length((p - center) / radii);
    } else if (kind == 4) {
        extent = 1.0;
        vec2 d = p - center;
        t = fract(atan(d.y, d.x) / 6.28318531 + 1.0);
    } else {
        float angle = radians(uintBitsToFloat(g.param));
        vec2 dir = vec2(sin(angle), -cos(angle)); // y grows downward
        extent = max(abs(dir.x) * size.x + abs(dir.y) * size.y, 1e-3);
        t = dot(p - size * 0.5, dir) / extent + 0.5;
    }
    float last = uintBitsToFloat(g.flags[n - 1]);
    bool offset_stops = n > 1 && g.flags[n - 1] != 0u && !isnan(last) && last > 0.0 && last <= 1.0;
    bool pixel_stops = !offset_stops && n > 1 && g.positions[n - 1] > 0.0 && kind != 4;
    if (mod(g.repeat_mode, 2.0) >= 0.5) t = fract(t);
    t = clamp(t, 0.0, 1.0);
    float at[4];
    for (int i = 0; i < n; i++) {
        float o = offset_stops ? uintBitsToFloat(g.flags[i])
                  : pixel_stops ? g.positions[i] / extent
                                : float(i) / float(max(n - 1, 1));
        if (isnan(o)) o = 0.0;
        // Offsets never run backwards: a stop before its predecessor sits on it.
        at[i] = i > 0 ? max(clamp(o, 0.0, 1.0), at[i - 1]) : clamp(o, 0.0, 1.0);
    }
    vec4 color = g.colors[0];
    for (int i = 1; i < n; i++) {
        float a = at[i - 1], b = at[i];
        if (t >= a) color = mix(g.colors[i - 1], g.colors[i], clamp((t - a) / max(b - a, 1e-5), 0.0, 1.0));
    }
    return vec4(to_linear(color.rgb), color.a);
}

vec4 over(vec4 top, vec4 bottom) {
    float a = top.a + bottom.a * (1.0 - top.a);
    if (a <= 0.0) return vec4(0.0);
    return vec4((top.rgb * top.a + bottom.rgb * bottom.a * (1.0 - top.a)) / a, a);
}

vec4 layer(Paint g, vec2 p) {
    vec2 q = p - g.placement.xy;
    vec2 size = max(g.placement.zw, vec2(1e-3));
    int code = int(g.layer_repeat + 0.5); // 0 both, 1 x, 2 y, 3 none
    bool rx = code == 0 || code == 1, ry = code == 0 || code == 2;
    if (rx) q.x = mod(q.x, size.x);
    if (ry) q.y = mod(q.y, size.y);
    if (q.x < 0.0 || q.y < 0.0 || q.x > size.x || q.y > size.y) return vec4(0.0);
    return gradient(g, q, size);
}

vec4 backdrop(Paint b) {
    vec2 uv = clamp(gl_FragCoord.xy * b.colors[0].xy + b.colors[0].zw, b.colors[1].xy, b.colors[1].zw);
    vec3 c = texture(sampler2D(backdrop_atlas, clamp_sampler), uv).rgb;
    float saturation = uintBitsToFloat(b.param);
    float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
    return vec4(max(mix(vec3(luma), c, saturation), vec3(0.0)), 1.0);
}

vec4 painted_fill(vec2 p) {
    int first = int(v_misc.y + 0.5);
    int count = int(v_misc.z + 0.5);
    int mode = int(v_misc.w + 0.5);
    vec4 base = v_color;
    vec4 result = base;
    int next = first;
    vec4 under = vec4(0.0);
    if ((mode & 4) != 0) {
        under = backdrop(paints[first]);
        next = first + 1;
    }
    if ((mode & 3) == 1) {
        result = gradient(paints[next], p, v_rect.zw);
    } else if ((mode & 3) == 2) {
        for (int i = count - 1; i >= 0; i--) result = over(layer(paints[next + i], p), result);
    }
    if ((mode & 4) != 0) result = over(result, under);
    result.a *= v_extra.y;
    return result;
}
#endif

void main() {
    float clip_index = floor(v_misc.x / 4.0 + 0.01);
    int kind = int(v_misc.x - clip_index * 4.0 + 0.5);
#ifdef UI_QUAD_CLIPS
    float clip = clip_coverage(int(clip_index + 0.5), gl_FragCoord.xy);
#else
    float clip = 1.0;
#endif
    // Everything below is measured from the quad's corner: one subtraction
    // from the window position, which gives the same for the quad moved by
    // whole pixels.
    vec2 p = v_upright > 0.5 ? gl_FragCoord.xy - v_rect.xy : v_local - v_rect.xy;
    vec4 box = vec4(vec2(0.0), v_rect.zw);
    float d = box_distance(p, box, v_radii);
    float inside = clamp(0.5 - d, 0.0, 1.0);
    vec4 color;
#ifdef UI_QUAD_PAINTS
    if (kind == 1) {
        vec4 shape = vec4(box.xy + v_shadow.xy - v_shadow.w, box.zw + v_shadow.xy + v_shadow.w);
        float a = soft_coverage(box_distance(p, shape, max(v_radii + v_shadow.w, vec4(0.0))), v_shadow.z);
        color = vec4(v_color.rgb, v_color.a * a * (1.0 - inside));
    } else if (kind == 2) {
        vec4 hole = vec4(box.xy + v_shadow.xy + v_shadow.w, box.zw + v_shadow.xy - v_shadow.w);
        float a = soft_coverage(box_distance(p, hole, max(v_radii - v_shadow.w, vec4(0.0))), v_shadow.z);
        color = vec4(v_color.rgb, v_color.a * inside * (1.0 - a));
    } else
#endif
    {
        float coverage = inside;
        if (any(greaterThan(v_borders, vec4(0.0)))) {
            vec4 inner = vec4(box.x + v_borders.x, box.y + v_borders.z, box.z - v_borders.y, box.w - v_borders.w);
            vec4 inner_radii = max(v_radii - vec4(max(v_borders.x, v_borders.z), max(v_borders.y, v_borders.z),
                                                  max(v_borders.x, v_borders.w), max(v_borders.y, v_borders.w)),
                                   vec4(0.0));
            coverage *= 1.0 - clamp(0.5 - box_distance(p, inner, inner_radii), 0.0, 1.0);
        }
#ifdef UI_QUAD_PAINTS
        if (v_misc.w > 0.5) {
            color = painted_fill(p);
        } else
#endif
        {
            vec2 uv = p / max(v_rect.zw, vec2(1e-3));
            color = texture(sampler2D(box_texture, box_sampler), uv) * v_color;
        }
        color.a *= coverage;
    }
    color.a *= clip;
    out_color = color;
}
