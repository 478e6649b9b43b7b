#version 450
// Down-samples a captured region into its atlas cell: each cell pixel is
// the mean of its factor-by-factor block of the capture.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 region; // x, y, width, height on the target
    vec2 atlas_origin;
    float factor;
    float pad;
};
layout(set = 0, binding = 64) uniform texture2D capture;
layout(set = 0, binding = 97) uniform sampler capture_sampler;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 size = vec2(textureSize(sampler2D(capture, capture_sampler), 0));
    vec2 cell = floor(gl_FragCoord.xy - atlas_origin);
    vec2 block = region.xy + cell * factor;
    vec2 far = region.xy + region.zw;
    // Bilinear taps at the centres of 2x2 sub-blocks average four texels each.
    int steps = max(int(factor + 0.5) / 2, 1);
    float stride = factor / float(steps);
    vec4 sum = vec4(0.0);
    for (int y = 0; y < steps; y++) {
        for (int x = 0; x < steps; x++) {
            vec2 p = block + (vec2(x, y) + 0.5) * stride;
            p = clamp(p, region.xy + 0.5, far - 0.5);
            sum += texture(sampler2D(capture, capture_sampler), p / size);
        }
    }
    out_color = vec4(sum.rgb / float(steps * steps), 1.0);
}
