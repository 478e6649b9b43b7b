// Vector arithmetic shared by the distance-field sources.
#pragma once
#include <math.h>

#include "engine/font/font_msdf.h"

// Small by-value helpers on MsdfVec2 in f64: sums, products and comparison work per component, and
// unit builds on length and v2.
static inline MsdfVec2 v2(f64 x, f64 y) { return {x, y}; }
static inline MsdfVec2 operator+(MsdfVec2 a, MsdfVec2 b) { return {a.x + b.x, a.y + b.y}; }
static inline MsdfVec2 operator-(MsdfVec2 a, MsdfVec2 b) { return {a.x - b.x, a.y - b.y}; }
static inline MsdfVec2 operator-(MsdfVec2 a) { return {-a.x, -a.y}; }
static inline MsdfVec2 operator*(f64 s, MsdfVec2 a) { return {s * a.x, s * a.y}; }
// Exact comparison with no tolerance, so results that differ only by rounding are unequal.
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
// Clamps c to at most the larger of a and b, then to at least the smaller: for 5, 2, 3, lo is 2,
// hi is 5, m is 3 and the result 3.
static inline f64 median64(f64 a, f64 b, f64 c) {
    f64 lo = a < b ? a : b, hi = a < b ? b : a;
    f64 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}
