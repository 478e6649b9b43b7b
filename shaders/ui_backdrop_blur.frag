#version 450
// One direction of the separable Gaussian over an atlas cell.
layout(set = 0, binding = 1) uniform Fragment {
    vec4 cell; // atlas x, y, width, height
    vec2 direction;
    float sigma;
    float taps;
};
layout(set = 0, binding = 64) uniform texture2D source;
layout(set = 0, binding = 97) uniform sampler source_sampler;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 size = vec2(textureSize(sampler2D(source, source_sampler), 0));
    vec2 lo = cell.xy + 0.5, hi = cell.xy + cell.zw - 0.5;
    vec3 total = vec3(0.0);
    float weight_sum = 0.0;
    int n = int(taps + 0.5);
    for (int i = -n; i <= n; i++) {
        vec2 p = clamp(gl_FragCoord.xy + direction * float(i), lo, hi);
        float w = exp(-0.5 * float(i * i) / max(sigma * sigma, 1e-4));
        total += texture(sampler2D(source, source_sampler), p / size).rgb * w;
        weight_sum += w;
    }
    out_color = vec4(total / max(weight_sum, 1e-5), 1.0);
}
