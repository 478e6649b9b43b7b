#version 450
// One atlas cell: the quad covers the cell in atlas pixels.
layout(set = 0, binding = 0) uniform Vertex {
    vec2 atlas_size;
    vec2 pad;
    vec4 cell; // x, y, width, height
};

void main() {
    const int corners[6] = int[6](0, 1, 2, 2, 1, 3);
    int c = corners[gl_VertexIndex % 6];
    vec2 pixel = cell.xy + vec2(float(c & 1), float(c >> 1)) * cell.zw;
    gl_Position = vec4(pixel / atlas_size * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}
