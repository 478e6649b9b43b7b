#version 450
// One UI quad per instance: a box, a border, an image or a box shadow. The
// record's rectangle is in pixels before the rotation part, which maps each
// corner about the pixel origin. Six vertices draw the quad; a batch with
// outer shadows draws 24 and the vertices past the sixth collapse.
struct Quad {
    vec4 rect;     // x, y, width, height
    vec4 color;    // linear
    vec4 radii;    // tl, tr, bl, br
    vec4 borders;  // left, right, top, bottom
    vec4 misc;     // kind + 4 x clip-path index, first paint, paint count, paint mode
    vec4 shadow;   // offset x, y, blur, spread
    vec4 extra;    // shape parameter, opacity, 0, 0
    vec4 rotation; // a, b, c, d
};
layout(set = 0, binding = 0) uniform Frame {
    vec2 viewport;
    uint first_instance;
    uint pad;
};
layout(std430, set = 0, binding = 32) readonly buffer Quads { Quad quads[]; };

layout(location = 0) out vec2 v_local;
layout(location = 1) flat out vec4 v_rect;
layout(location = 2) flat out vec4 v_color;
layout(location = 3) flat out vec4 v_radii;
layout(location = 4) flat out vec4 v_borders;
layout(location = 5) flat out vec4 v_misc;
layout(location = 6) flat out vec4 v_shadow;
layout(location = 7) flat out vec4 v_extra;
// 1 when the quad is not rotated: the fragment stage then takes its place
// from the window position, so a quad moved by whole pixels computes what
// it computed before its move, pixel for pixel (a scroll moves drawn pixels).
layout(location = 8) flat out float v_upright;

void main() {
    Quad q = quads[first_instance + gl_InstanceIndex];
    v_rect = q.rect;
    v_color = q.color;
    v_radii = q.radii;
    v_borders = q.borders;
    v_misc = q.misc;
    v_shadow = q.shadow;
    v_extra = q.extra;
    v_upright = q.rotation == vec4(1.0, 0.0, 0.0, 1.0) ? 1.0 : 0.0;
    if (gl_VertexIndex >= 6) {
        v_local = vec2(0.0);
        gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    float clip_index = floor(q.misc.x / 4.0 + 0.01);
    float kind = q.misc.x - clip_index * 4.0;
    // Room for anti-aliased edges, and for an outer shadow its whole reach.
    float grow = 1.0;
    if (kind > 0.5 && kind < 1.5) grow += max(abs(q.shadow.x), abs(q.shadow.y)) + max(q.shadow.w, 0.0) + 3.0 * q.shadow.z;
    const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
    int c = corners[gl_VertexIndex];
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    vec2 local = q.rect.xy - vec2(grow) + corner * (q.rect.zw + vec2(2.0 * grow));
    v_local = local;
    mat2 r = mat2(q.rotation.xy, q.rotation.zw);
    vec2 pixel = r * local;
    gl_Position = vec4(pixel / viewport * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
