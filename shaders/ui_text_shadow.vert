#version 450
// A wide text shadow: one quad over the run that samples its blurred cell of
// the shadow atlas. The clip reference reaches the fragment stage flat: a
// branch on a uniform value makes lavapipe compile (and keep) a specialised
// fragment shader for every draw whose uniforms change.
layout(set = 0, binding = 0) uniform Vertex {
    vec2 target_size;
    vec2 pad;
    vec2 position;
    vec2 size;
    vec2 uv0;
    vec2 uv1;
    vec4 rotation;
};
// The fragment stage's block.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 color;
    uint clip_reference;
    uint pad0, pad1, pad2;
};
layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out int v_clip_reference;

void main() {
    const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
    int c = corners[gl_VertexIndex % 6];
    vec2 corner = vec2(float(c & 1), float(c >> 1));
    vec2 pixel = mat2(rotation.xy, rotation.zw) * (position + corner * size);
    v_uv = mix(uv0, uv1, corner);
    v_clip_reference = int(clip_reference);
    gl_Position = vec4(pixel / target_size * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
