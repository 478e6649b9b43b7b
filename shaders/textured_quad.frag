#version 450
layout(set = 0, binding = 64) uniform texture2D tex;
layout(set = 0, binding = 96) uniform sampler smp;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 out_color;

void main() { out_color = texture(sampler2D(tex, smp), v_uv) * v_color; }
