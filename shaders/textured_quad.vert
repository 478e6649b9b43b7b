#version 450
// A textured quad per instance: the instance's rectangle (in pixels) and
// colour come from a storage buffer, read from the draw's first instance
// on; the corners come from the vertex index (six a quad).
struct Quad {
    vec4 rect;  // x, y, width, height in pixels
    vec4 color; // multiplies the texture
};
layout(set = 0, binding = 0) uniform Frame {
    vec2 viewport;
    uint first_instance;
    uint pad;
};
layout(std430, set = 0, binding = 32) readonly buffer Quads { Quad quads[]; };

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;

void main() {
    Quad q = quads[first_instance + gl_InstanceIndex];
    // Two triangles: corners 0 1 2 and 2 1 3 of the unit square.
    const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
    int c = corners[gl_VertexIndex % 6];
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    vec2 pixel = q.rect.xy + corner * q.rect.zw;
    v_uv = corner;
    v_color = q.color;
    gl_Position = vec4(pixel / viewport * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
