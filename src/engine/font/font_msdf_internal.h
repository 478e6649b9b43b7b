// Vector arithmetic shared by the distance-field sources.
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
