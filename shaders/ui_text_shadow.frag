#version 450
#extension GL_GOOGLE_include_directive : require
layout(set = 0, binding = 1) uniform Fragment {
    vec4 color; // linear rgb, alpha times opacity
    uint clip_reference;
    uint pad0, pad1, pad2;
};
#define UI_CLIP_BINDING 34
#include "ui_clip.glsl"
layout(set = 0, binding = 64) uniform texture2D atlas;
layout(set = 0, binding = 97) uniform sampler atlas_sampler;

layout(location = 0) in vec2 v_uv;
// From the vertex stage (see there why).
layout(location = 1) flat in int v_clip_reference;
layout(location = 0) out vec4 out_color;

void main() {
    float coverage = texture(sampler2D(atlas, atlas_sampler), v_uv).r;
    float clip = v_clip_reference == 0 ? 1.0 : clip_coverage(v_clip_reference, gl_FragCoord.xy);
    out_color = vec4(color.rgb, color.a * coverage * clip);
}
