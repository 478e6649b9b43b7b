// Vector arithmetic, the equation solvers and the linear and quadratic
// distances shared by the distance-field sources.
#pragma once
#include <math.h>

#include "engine/font/font_msdf.h"

static inline MsdfVec2 v2(f64 x, f64 y) { return {x, y}; }
static inline MsdfVec2 operator+(MsdfVec2 a, MsdfVec2 b) { return {a.x + b.x, a.y + b.y}; }
static inline MsdfVec2 operator-(MsdfVec2 a, MsdfVec2 b) { return {a.x - b.x, a.y - b.y}; }
static inline MsdfVec2 operator-(MsdfVec2 a) { return {-a.x, -a.y}; }
static inline MsdfVec2 operator*(f64 s, MsdfVec2 a) { return {s * a.x, s * a.y}; }
static inline bool operator==(MsdfVec2 a, MsdfVec2 b) { return a.x == b.x && a.y == b.y; }
static inline bool operator!=(MsdfVec2 a, MsdfVec2 b) { return !(a == b); }
static inline f64 dot(MsdfVec2 a, MsdfVec2 b) { return a.x * b.x + a.y * b.y; }
// x(u, v) = u.x v.y - u.y v.x
static inline f64 cross(MsdfVec2 a, MsdfVec2 b) { return a.x * b.y - a.y * b.x; }
static inline f64 length(MsdfVec2 a) { return sqrt(a.x * a.x + a.y * a.y); }
// The zero vector stays zero: never a substitute direction.
static inline MsdfVec2 unit(MsdfVec2 a) {
    f64 l = length(a);
    return l == 0 ? v2(0, 0) : v2(a.x / l, a.y / l);
}
static inline f64 median64(f64 a, f64 b, f64 c) {
    f64 lo = a < b ? a : b, hi = a < b ? b : a;
    f64 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

// The equation solvers, inline for the per-pixel and per-texel loops that
// call them; the public entry points wrap these.
static inline i32 msdf__solve_quadratic(f64 a, f64 b, f64 c, f64 roots[2]) {
    if (a == 0 || fabs(b) > 1e12 * fabs(a)) {
        if (b == 0) return c == 0 ? -1 : 0;
        roots[0] = -c / b;
        return 1;
    }
    f64 disc = b * b - 4 * a * c;
    if (disc > 0) {
        f64 s = sqrt(disc);
        roots[0] = (-b + s) / (2 * a);
        roots[1] = (-b - s) / (2 * a);
        return 2;
    }
    if (disc == 0) {
        roots[0] = -b / (2 * a);
        return 1;
    }
    return 0;
}

// With a^2 and a / 3 given: a caller solving many cubics of one a works
// them out once.
static inline i32 msdf__solve_cubic_with(f64 a, f64 a2, f64 a3, f64 b, f64 c, f64 roots[3]) {
    f64 q = (a2 - 3 * b) / 9;
    f64 r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
    f64 r2 = r * r, q3 = q * q * q;
    if (r2 < q3) {
        f64 u = r / sqrt(q3);
        if (u < -1) u = -1;
        if (u > 1) u = 1;
        u = acos(u);
        f64 m = -2 * sqrt(q);
        // cos((u +- 2 pi) / 3) from cos(u / 3) and sin(u / 3) (u / 3 lies in
        // 0..pi/3, so the sine is the positive root).
        f64 cs = cos(u / 3), sn = sqrt(1 - cs * cs);
        roots[0] = m * cs - a3;
        roots[1] = m * (-0.5 * cs - 0.8660254037844386 * sn) - a3;
        roots[2] = m * (-0.5 * cs + 0.8660254037844386 * sn) - a3;
        return 3;
    }
    f64 A = -cbrt(fabs(r) + sqrt(r2 - q3));
    if (r < 0) A = -A;
    f64 B = A == 0 ? 0 : q / A;
    roots[0] = A + B - a3;
    if (A != B && fabs(A - B) >= 1e-12 * fabs(A + B)) return 1;
    roots[1] = -0.5 * (A + B) - a3;
    return 2;
}

static inline i32 msdf__solve_cubic(f64 a, f64 b, f64 c, f64 roots[3]) {
    return msdf__solve_cubic_with(a, a * a, a / 3, b, c, roots);
}

// ---- linear and quadratic distances ----

// The parts of a linear or quadratic edge's signed distance that do not
// depend on the point: a caller measuring one edge from many points works
// them out once.
struct MsdfDistanceTerms {
    MsdfVec2 ab;          // p1 - p0
    MsdfVec2 br;          // quadratic: p2 - p1 - ab
    MsdfVec2 dir0, dir1;  // end tangents (quadratic)
    MsdfVec2 unit0, unit1; // their units; linear: unit(ab) in unit0
    MsdfVec2 normal;      // linear: the unit normal
    f64 ab_ab;            // dot(ab, ab)
    f64 dir0_dir0, dir1_dir1;
    f64 cubic_a, cubic_b, ab_ab2; // quadratic: |br|^2, 3 dot(ab, br), 2 |ab|^2
    f64 normalised_b;     // cubic_b / cubic_a, when the normalised solver applies
    f64 normalised_b2, normalised_b3; // its square and its third
    bool normalised;
};

static inline MsdfDistanceTerms msdf_distance_terms(const MsdfEdge *e) {
    MsdfDistanceTerms d = {};
    const MsdfVec2 *p = e->p;
    d.ab = p[1] - p[0];
    d.ab_ab = dot(d.ab, d.ab);
    if (e->kind == MSDF_EDGE_LINEAR) {
        f64 l = length(d.ab);
        d.normal = l == 0 ? v2(0, -1) : v2(d.ab.y / l, -d.ab.x / l);
        d.unit0 = unit(d.ab);
    } else if (e->kind == MSDF_EDGE_QUADRATIC) {
        d.br = p[2] - p[1] - d.ab;
        d.dir0 = d.ab;
        d.dir1 = p[2] - p[1];
        if (d.dir0.x == 0 && d.dir0.y == 0) d.dir0 = p[2] - p[0];
        if (d.dir1.x == 0 && d.dir1.y == 0) d.dir1 = p[2] - p[0];
        d.unit0 = unit(d.dir0);
        d.unit1 = unit(d.dir1);
        d.dir0_dir0 = dot(d.dir0, d.dir0);
        d.dir1_dir1 = dot(d.dir1, d.dir1);
        d.cubic_a = dot(d.br, d.br);
        d.cubic_b = 3 * dot(d.ab, d.br);
        d.ab_ab2 = 2 * dot(d.ab, d.ab);
        if (d.cubic_a != 0) {
            d.normalised_b = d.cubic_b / d.cubic_a;
            d.normalised = fabs(d.normalised_b) < 1e6;
            d.normalised_b2 = d.normalised_b * d.normalised_b;
            d.normalised_b3 = d.normalised_b / 3;
        }
    }
    return d;
}

static inline f64 msdf__nonzero_sign(f64 v) { return v > 0 ? 1.0 : -1.0; }

static inline MsdfSignedDistance msdf_linear_distance_with(const MsdfEdge *e, const MsdfDistanceTerms *k,
                                                           MsdfVec2 q, f64 *t) {
    MsdfVec2 aq = q - e->p[0];
    f64 param = dot(aq, k->ab) / k->ab_ab;
    *t = param;
    MsdfVec2 end = param > 0.5 ? e->p[1] : e->p[0];
    f64 d_end = length(end - q);
    if (param > 0 && param < 1) {
        f64 o = dot(aq, k->normal);
        if (fabs(o) < d_end) return {o, 0};
    }
    return {msdf__nonzero_sign(cross(aq, k->ab)) * d_end, fabs(dot(k->unit0, unit(end - q)))};
}

static inline MsdfSignedDistance msdf_quadratic_distance_with(const MsdfEdge *e, const MsdfDistanceTerms *k,
                                                              MsdfVec2 q, f64 *t) {
    const MsdfVec2 *p = e->p;
    MsdfVec2 qa = p[0] - q, ab = k->ab, br = k->br;
    f64 roots[3];
    f64 c = k->ab_ab2 + dot(qa, br), d = dot(qa, ab);
    i32 n = k->normalised ? msdf__solve_cubic_with(k->normalised_b, k->normalised_b2, k->normalised_b3, c / k->cubic_a,
                                                   d / k->cubic_a, roots)
                          : msdf__solve_quadratic(k->cubic_b, c, d, roots);
    f64 distance = msdf__nonzero_sign(cross(k->dir0, qa)) * length(qa);
    f64 param = -dot(qa, k->dir0) / k->dir0_dir0;
    MsdfVec2 eq = p[2] - q;
    f64 end_dist = length(eq);
    if (end_dist < fabs(distance)) {
        distance = msdf__nonzero_sign(cross(k->dir1, eq)) * end_dist;
        param = dot(q - p[1], k->dir1) / k->dir1_dir1;
    }
    for (i32 i = 0; i < n; i++) {
        f64 r = roots[i];
        if (!(r > 0 && r < 1)) continue;
        MsdfVec2 qe = qa + (2 * r) * ab + (r * r) * br;
        f64 dist = length(qe);
        if (dist <= fabs(distance)) {
            distance = msdf__nonzero_sign(cross(ab + r * br, qe)) * dist;
            param = r;
        }
    }
    *t = param;
    if (param >= 0 && param <= 1) return {distance, 0};
    if (param < 0.5) return {distance, fabs(dot(k->unit0, unit(qa)))};
    return {distance, fabs(dot(k->unit1, unit(eq)))};
}
