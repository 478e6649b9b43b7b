#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Depth is reversed (cleared to 0, nearer is larger): a pixel keeps the
// nearest of its samples.
layout(set = 0, binding = 64) uniform texture2DMS depth_ms;

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    int n = textureSamples(depth_ms);
    float d = 0.0;
    for (int i = 0; i < n; i++) d = max(d, texelFetch(depth_ms, p, i).r);
    gl_FragDepth = d;
}
