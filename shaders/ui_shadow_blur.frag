#version 450
// One-dimensional Gaussian along the direction, reading only inside the cell.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 clamp_rect; // x0, y0, x1, y1 in atlas pixels
    vec2 direction;
    float sigma;
    float radius;
};
layout(set = 0, binding = 64) uniform texture2D source;
layout(set = 0, binding = 97) uniform sampler source_sampler;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 size = vec2(textureSize(sampler2D(source, source_sampler), 0));
    vec2 center = gl_FragCoord.xy;
    float total = 0.0, weight_sum = 0.0;
    int taps = int(radius + 0.5);
    for (int i = -taps; i <= taps; i++) {
        vec2 p = clamp(center + direction * float(i), clamp_rect.xy + 0.5, clamp_rect.zw + 0.5);
        float w = exp(-0.5 * float(i * i) / (sigma * sigma));
        total += texture(sampler2D(source, source_sampler), p / size).r * w;
        weight_sum += w;
    }
    out_color = vec4(total / max(weight_sum, 1e-5), 0.0, 0.0, 1.0);
}
