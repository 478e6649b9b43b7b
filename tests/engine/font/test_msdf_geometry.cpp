// Edge geometry: solvers, tangents, bounds, splitting, distances, scanlines.
#include <math.h>

#include <gtest/gtest.h>

#include "engine/font/font_msdf.h"

// Points left out stay zero, and kind 0 with an empty list gives an edge of no kind.
static MsdfEdge edge(i32 kind, std::initializer_list<MsdfVec2> pts) {
    MsdfEdge e = {};
    e.kind = kind;
    e.color = MSDF_WHITE;
    int i = 0;
    for (MsdfVec2 p : pts) e.p[i++] = p;
    return e;
}

// The line runs along +x, so points with positive y lie to its left. The arch peaks at y = 5 and
// the hump at 7.5, below their control points.
static const MsdfEdge LINE = edge(MSDF_EDGE_LINEAR, {{0, 0}, {10, 0}});
static const MsdfEdge ARCH = edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {5, 10}, {10, 0}});
static const MsdfEdge HUMP = edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 10}, {10, 10}, {10, 0}});
static const MsdfEdge S_CURVE = edge(MSDF_EDGE_CUBIC, {{0, 0}, {12, 8}, {-2, 8}, {10, 0}});

// Where there are two roots the larger comes first, as t^2 - 3t + 2 shows with 2 before 1, and a
// double root counts once. Values of r0 and r1 beyond the count are filler and not compared.
TEST(MsdfGeometry, QuadraticSolverCases) {
    struct Case {
        f64 a, b, c;
        i32 count;
        f64 r0, r1;
    } cases[] = {
        {0, 0, 0, -1, 0, 0},     // every t
        {0, 0, 1, 0, 0, 0},      // none
        {1e-13, 1, -1, 1, 1, 0}, // treated as linear
        {1, -3, 2, 2, 2, 1},
        {1, 2, 1, 1, -1, 0},
        {1, 0, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        f64 r[2] = {};
        ASSERT_EQ(msdf_solve_quadratic(c.a, c.b, c.c, r), c.count) << c.a << " " << c.b << " " << c.c;
        if (c.count >= 1) {
            EXPECT_NEAR(r[0], c.r0, 1e-12);
        }
        if (c.count >= 2) {
            EXPECT_NEAR(r[1], c.r1, 1e-12);
        }
    }
}

TEST(MsdfGeometry, CubicSolverFindsRealRoots) {
    struct Case {
        f64 a, b, c, d;
        std::vector<f64> roots;
    } cases[] = {
        {1, -6, 11, -6, {1, 2, 3}},
        {1, 0, 0, -8, {2}},
        {2, -4, 2, 0, {0, 1}},    // double root at 1
        {0, 1, -3, 2, {2, 1}},    // not cubic: the quadratic solver
        {1e-9, 1, -3, 2, {2, 1}}, // |b / a| beyond 1e6: quadratic
    };
    for (const Case &c : cases) {
        f64 r[3] = {};
        i32 n = msdf_solve_cubic_general(c.a, c.b, c.c, c.d, r);
        ASSERT_EQ(n, (i32)c.roots.size()) << c.a << " " << c.b;
        std::vector<f64> got(r, r + n), want = c.roots;
        // The order of the roots is left open, so both lists are sorted. In the last row, ignoring
        // the cubic term moves the root at 2 by about 8e-9, within the tolerance; the third root,
        // near -1e9, is not reported.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        for (i32 i = 0; i < n; i++) EXPECT_NEAR(got[i], want[i], 1e-7) << c.a << " " << c.b;
    }
}

// Another difference of control points stands in for a zero tangent: at t = 1 of the third case p3
// - p2 is zero, so p3 - p1 = (4, 3) is taken. The vectors are not of unit length, and an edge of
// no kind gives zero.
TEST(MsdfGeometry, DirectionFallsBackWhereControlPointsCoincide) {
    struct Case {
        MsdfEdge e;
        f64 t;
        MsdfVec2 want;
    } cases[] = {
        {edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {0, 0}, {4, 2}}), 0, {4, 2}},
        {edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 0}, {3, 1}, {5, 5}}), 0, {3, 1}},
        {edge(MSDF_EDGE_CUBIC, {{0, 0}, {1, 2}, {5, 5}, {5, 5}}), 1, {4, 3}},
        {LINE, 0.3, {10, 0}},
        {edge(0, {}), 0.5, {0, 0}},
    };
    for (const Case &c : cases) {
        MsdfVec2 d = msdf_edge_direction(&c.e, c.t);
        EXPECT_EQ(d.x, c.want.x) << c.e.kind;
        EXPECT_EQ(d.y, c.want.y) << c.e.kind;
    }
}

TEST(MsdfGeometry, BoundsIncludeCurveExtremes) {
    struct Case {
        MsdfEdge e;
        f64 l, b, r, t;
    } cases[] = {
        {LINE, 0, 0, 10, 0},
        {ARCH, 0, 0, 10, 5},
        {HUMP, 0, 0, 10, 7.5},
        {edge(MSDF_EDGE_CUBIC, {{0, 0}, {-6, 3}, {16, 3}, {10, 0}}), -1.04743156813, 0, 11.04743156813, 2.25},
    };
    for (const Case &c : cases) {
        // The box starts inside out, since the call extends what it is given and any real point
        // has to replace these values.
        f64 l = 1e240, b = 1e240, r = -1e240, t = -1e240;
        msdf_edge_bound(&c.e, &l, &b, &r, &t);
        EXPECT_NEAR(l, c.l, 1e-9) << c.e.kind;
        EXPECT_NEAR(b, c.b, 1e-9) << c.e.kind;
        EXPECT_NEAR(r, c.r, 1e-9) << c.e.kind;
        EXPECT_NEAR(t, c.t, 1e-9) << c.e.kind;
    }
}

TEST(MsdfGeometry, ThirdsTraceTheSameCurve) {
    const MsdfEdge edges[] = {LINE, ARCH, HUMP, S_CURVE};
    for (const MsdfEdge &e : edges) {
        MsdfEdge parts[3];
        msdf_edge_split_thirds(&e, &parts[0], &parts[1], &parts[2]);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(parts[k].kind, e.kind);
            for (f64 u = 0; u <= 1.0; u += 0.125) {
                // Point u of part k is point (k + u) / 3 of the whole. Steps of 0.125 are exact in
                // binary, so the loop does reach u = 1.
                MsdfVec2 a = msdf_edge_point(&parts[k], u), b = msdf_edge_point(&e, (k + u) / 3);
                EXPECT_NEAR(a.x, b.x, 1e-9) << e.kind << " part " << k << " u " << u;
                EXPECT_NEAR(a.y, b.y, 1e-9) << e.kind << " part " << k << " u " << u;
            }
        }
    }
    // 0.1 and 0.7 have no exact binary form, and interpolating between two equal points could
    // round them apart. The split has to keep the coincidence that the tangent fallback looks for,
    // hence the exact comparison.
    MsdfEdge degenerate = edge(MSDF_EDGE_CUBIC, {{0.1, 0.7}, {0.1, 0.7}, {3, 9}, {5, 1}}), p[3];
    msdf_edge_split_thirds(&degenerate, &p[0], &p[1], &p[2]);
    EXPECT_EQ(p[0].p[1].x, 0.1);
    EXPECT_EQ(p[0].p[1].y, 0.7);
}

// (13, 4) is offset by (3, 4) from the end point: length 5, and a cosine of 3 / 5 = 0.6 to the
// direction. The sign is still that of the side, negative on the left, and t is not clamped to
// 0..1.
TEST(MsdfGeometry, LinearDistanceInsideAndBeyondEnds) {
    struct Case {
        MsdfVec2 q;
        f64 distance, dot, t;
    } cases[] = {
        {{5, 3}, -3, 0, 0.5},   // level with the middle, left of the direction
        {{5, -2}, 2, 0, 0.5},   // right of it
        {{13, 4}, -5, 0.6, 1.3}, // beyond the end: end-point distance, cosine as dot
        {{-3, -4}, 5, 0.6, -0.3},
    };
    for (const Case &c : cases) {
        f64 t;
        MsdfSignedDistance d = msdf_edge_signed_distance(&LINE, c.q, &t);
        EXPECT_NEAR(d.distance, c.distance, 1e-12) << c.q.x << "," << c.q.y;
        EXPECT_NEAR(d.dot, c.dot, 1e-12) << c.q.x << "," << c.q.y;
        EXPECT_NEAR(t, c.t, 1e-12) << c.q.x << "," << c.q.y;
    }
}

// Against dense sampling: the magnitude is the true nearest distance and the
// sign says on which side of the curve's direction the point lies.
TEST(MsdfGeometry, CurveDistanceMatchesSampling) {
    const MsdfEdge edges[] = {ARCH, HUMP, S_CURVE, edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {20, 1}, {3, 6}})};
    u32 seed = 12345;
    // A fixed seed repeats the same points on each run; the top 24 bits give a value from 0 up to
    // but not including 1.
    auto rnd = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (const MsdfEdge &e : edges) {
        for (int i = 0; i < 200; i++) {
            MsdfVec2 q = {rnd() * 20 - 5, rnd() * 20 - 5};
            f64 best = 1e300, best_s = 0;
            for (int k = 0; k <= 20000; k++) {
                f64 s = k / 20000.0;
                MsdfVec2 p = msdf_edge_point(&e, s);
                f64 d = hypot(p.x - q.x, p.y - q.y);
                if (d < best) best = d, best_s = s;
            }
            f64 t;
            MsdfSignedDistance d = msdf_edge_signed_distance(&e, q, &t);
            // Samples lie about 0.002 units apart or less, which is what the tolerance allows for.
            EXPECT_NEAR(fabs(d.distance), best, 1e-3) << e.kind << " q " << q.x << "," << q.y;
            // Near the ends the distance follows the end-point rule, and close to the curve the
            // sampled side is unreliable, so sign and dot are checked only elsewhere.
            if (best_s > 0.01 && best_s < 0.99 && best > 0.1) {
                MsdfVec2 p = msdf_edge_point(&e, best_s), dir = msdf_edge_direction(&e, best_s);
                // Positive when q lies left of the direction, where the signed distance is
                // negative.
                f64 side = dir.x * (q.y - p.y) - dir.y * (q.x - p.x);
                EXPECT_EQ(d.distance > 0, side < 0) << e.kind << " q " << q.x << "," << q.y;
                EXPECT_EQ(d.dot, 0);
            }
        }
    }
}

// In the first case the end point is sqrt(13) = 3.606 away but the extended line only 2, so the
// distance shrinks to -2 and keeps its side. In the last the incoming 1 is already less than 2 and
// stays.
TEST(MsdfGeometry, PerpendicularExtensionBeyondEnds) {
    struct Case {
        MsdfVec2 q;
        f64 t;
        f64 before, after;
    } cases[] = {
        {{-3, 2}, -0.3, -3.6055512754639891, -2}, // before the start: distance to the extended line
        {{14, -1}, 1.4, 4.1231056256176606, 1},   // beyond the end
        {{5, 3}, 0.5, -3, -3},                    // on the edge: unchanged
        {{-3, 2}, -0.3, -1, -1},                  // a smaller distance stays
    };
    for (const Case &c : cases) {
        MsdfSignedDistance d = {c.before, 0.5};
        msdf_edge_perpendicular_distance(&LINE, c.t, c.q, &d);
        EXPECT_NEAR(d.distance, c.after, 1e-12) << c.q.x << "," << c.q.y;
    }
}

// Directions are 1 upwards and -1 downwards, crossings run from left to right. Counting only the
// lower end means that two edges carrying on through y = 1 give one crossing, not two. On the arch
// 20t(1 - t) = 2.5 gives t = 0.1464, and x = 10t.
TEST(MsdfGeometry, ScanlineCrossings) {
    const MsdfEdge WAVE = edge(MSDF_EDGE_CUBIC, {{0, 0}, {3, 10}, {7, -10}, {10, 0}});
    struct Case {
        MsdfEdge e;
        f64 y;
        std::vector<std::pair<f64, i32>> want;
    } cases[] = {
        {edge(MSDF_EDGE_LINEAR, {{0, 0}, {0, 1}}), 1, {}}, // half-open: the upper end does not count
        {edge(MSDF_EDGE_LINEAR, {{0, 1}, {0, 2}}), 1, {{0, 1}}},
        {edge(MSDF_EDGE_LINEAR, {{4, 2}, {0, 0}}), 1, {{2, -1}}},
        {ARCH, 2.5, {{1.4644660940672625, 1}, {8.5355339059327378, -1}}},
        {ARCH, 0, {{0, 1}, {10, -1}}},
        {ARCH, 6, {}},
        {HUMP, 3.75, {{0.58058261758, 1}, {9.41941738242, -1}}},
        {WAVE, 0.5, {{0.15915906, 1}, {4.64848259, -1}}},
        {WAVE, -0.5, {{5.35149118, -1}, {9.84081818, 1}}},
    };
    for (const Case &c : cases) {
        f64 x[3];
        i32 dir[3];
        i32 n = msdf_edge_scanline(&c.e, c.y, x, dir);
        ASSERT_EQ(n, (i32)c.want.size()) << c.e.kind << " y " << c.y;
        for (i32 i = 0; i < n; i++) {
            EXPECT_NEAR(x[i], c.want[i].first, 1e-4) << c.e.kind << " y " << c.y;
            EXPECT_EQ(dir[i], c.want[i].second) << c.e.kind << " y " << c.y;
        }
    }
}

// Magnitude decides, then the smaller dot. A full tie is not closer, so the edge found first keeps
// its place, and the infinite start value loses to a real distance.
TEST(MsdfGeometry, SignedDistanceOrdering) {
    EXPECT_TRUE(msdf_distance_closer({-1, 0.5}, {2, 0}));
    EXPECT_TRUE(msdf_distance_closer({2, 0.1}, {-2, 0.5}));
    EXPECT_FALSE(msdf_distance_closer({2, 0.5}, {-2, 0.5}));
    EXPECT_TRUE(msdf_distance_closer({3, 1}, {-MSDF_INFINITE, 1}));
}
