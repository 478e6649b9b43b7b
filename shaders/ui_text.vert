#version 450
// One MSDF glyph per instance from the glyph buffer; shadow layers move by
// the layer offset; in atlas mode positions map into the shadow atlas.
// The fragment stage's branches are decided here and handed over flat: a
// branch on uniform values makes lavapipe compile (and keep) a specialised
// fragment shader for every draw whose uniforms change.
struct Glyph {
    vec4 rect;     // left, top, width, height in target pixels
    vec4 uv;       // left, top, right, bottom
    vec4 atlas;    // distance range, atlas width, atlas height, reserved
    vec4 rotation; // a, b, c, d
};
layout(set = 0, binding = 0) uniform Vertex {
    vec2 target_size;
    uint first_instance;
    uint pad0;
    vec2 layer_offset;
    vec2 pad1;
    vec4 atlas_mapping; // scale x, y, offset x, y
};
// The fragment stage's block; only the values its branches read are used.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 layer_color;
    vec4 outline_color;
    float outline_width;
    float mode;
    float softness;
    uint clip_reference;
    vec4 gradient_box;
    vec4 gradient_colors[4];
    uvec4 gradient_flags;
    vec4 gradient_positions;
    float gradient_kind;
    uint gradient_param;
    float gradient_stops;
    float gradient_repeat_mode;
};
layout(std430, set = 0, binding = 32) readonly buffer Glyphs { Glyph glyphs[]; };

layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out float v_screen_range;
// Layer mode, clip reference, gradient stops (0 without a gradient), repeat.
layout(location = 2) flat out ivec4 v_branch;
// An upright glyph drawn straight to the target takes its atlas position
// from the window position, so a glyph moved by whole pixels samples what
// it sampled before its move: its rectangle (z = 0 for the others), the
// layer's offset and its atlas rectangle.
layout(location = 3) flat out vec4 v_place;
layout(location = 4) flat out vec2 v_offset;
layout(location = 5) flat out vec4 v_atlas_rect;

void main() {
    Glyph g = glyphs[first_instance + gl_InstanceIndex];
    const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
    int c = corners[gl_VertexIndex % 6];
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    vec2 local = g.rect.xy + corner * g.rect.zw;
    vec2 pixel = mat2(g.rotation.xy, g.rotation.zw) * local + layer_offset;
    pixel = pixel * atlas_mapping.xy + atlas_mapping.zw;
    v_uv = mix(g.uv.xy, g.uv.zw, corner);
    bool upright = g.rotation == vec4(1.0, 0.0, 0.0, 1.0) && atlas_mapping == vec4(1.0, 1.0, 0.0, 0.0) &&
                   g.rect.z > 0.0 && g.rect.w > 0.0;
    v_place = upright ? g.rect : vec4(0.0);
    v_offset = layer_offset;
    v_atlas_rect = g.uv;
    float texels = max(abs(g.uv.z - g.uv.x) * g.atlas.y, 1e-3);
    v_screen_range = max(g.atlas.x * g.rect.z / texels, 1.0);
    bool gradient = gradient_box.z > 0.0 && gradient_kind != 0.0;
    v_branch = ivec4(int(mode + 0.5), int(clip_reference), gradient ? clamp(int(gradient_stops + 0.5), 1, 4) : 0,
                     mod(gradient_repeat_mode, 2.0) >= 0.5 ? 1 : 0);
    gl_Position = vec4(pixel / target_size * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
