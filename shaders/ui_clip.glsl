// Clip paths: convex or concave polygons of up to 8 points, chained to the
// paths they sit inside. The including program defines UI_CLIP_BINDING, the
// binding of the path buffer in its set.
struct ClipPath {
    vec2 points[8];
    vec4 info; // point count, records back to the enclosing path, 0, 0
    // Of the chain from this path out: outside `bounds` a path cuts the
    // pixel, inside `wide` or `tall` none does (x0, y0, x1, y1).
    vec4 bounds;
    vec4 wide;
    vec4 tall;
};
layout(std430, set = 0, binding = UI_CLIP_BINDING) readonly buffer ClipPaths { ClipPath clips[]; };

bool inside_polygon(int index, vec2 p) {
    int n = int(clips[index].info.x + 0.5);
    bool inside = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        vec2 a = clips[index].points[i], b = clips[index].points[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
}

bool inside_box(vec4 box, vec2 p) { return p.x > box.x && p.y > box.y && p.x < box.z && p.y < box.w; }

// 1 inside every path of the chain `reference` (1-based; 0 is none) names.
float clip_coverage(int reference, vec2 p) {
    int index = reference - 1;
    if (index < 0) return 1.0;
    // Only pixels near a slanted edge walk the polygons' edges.
    if (!inside_box(clips[index].bounds, p)) return 0.0;
    if (inside_box(clips[index].wide, p) || inside_box(clips[index].tall, p)) return 1.0;
    for (int depth = 0; depth < 16 && index >= 0; depth++) {
        if (!inside_polygon(index, p)) return 0.0;
        int back = int(clips[index].info.y + 0.5);
        if (back <= 0) break;
        index -= back;
    }
    return 1.0;
}
