// Artifact correction of a multi-channel field: texels whose bilinear
// interpolation with a neighbour would show an edge the shape does not
// have are collapsed to their median, unless they carry a real corner or
// edge. Decisions rest on the bitmap's values alone.
#include "engine/font/font_msdf.h"
#include "engine/font/font_msdf_internal.h"

// Finds texels whose blend with a neighbour would show a false edge and flattens them to one
// value, treating 0.5 as the edge level. The passes share a stencil of one byte per texel that
// must start zeroed, since bits are only ever OR-ed in. The two protect passes must finish before
// the search, which reads their bit and sets the error bit; the apply pass then reads the error
// bit. The bitmap stays unchanged until that last pass, so the search result does not depend on
// scan order.
static constexpr f64 MSDF_EC_DEVIATION_RATIO = 1.1111111111111112;
// The pair test is a strict less-than, and two texels straddling an ideal straight edge sum to the
// full per-texel change; the extra 0.1% keeps rounding from dropping them.
static constexpr f64 MSDF_EC_RADIUS_TOLERANCE = 1.001;
static constexpr f64 MSDF_EC_MARGIN = 0.01;

static inline f32 msdf__texel_median(const f32 *t) { return msdf_median(t[0], t[1], t[2]); }

// Marks up to four texels around each corner, a corner being a joint whose two edges share at most
// one channel.
void msdf_ec_protect_corners(u8 *stencil, const MsdfShape *shape, i32 w, i32 h, const MsdfProjection *proj) {
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        const MsdfContour *c = &shape->contours[ci];
        if (c->count == 0) continue;
        // Contours are closed, so the first edge's start is a joint with the last edge.
        const MsdfEdge *prev = &c->edges[c->count - 1];
        for (u32 i = 0; i < c->count; i++) {
            const MsdfEdge *e = &c->edges[i];
            i32 common = prev->color & e->color;
            prev = e;
            // Clearing the lowest set bit leaves something only if two or more were set: yellow 3
            // & cyan 6 = 2 counts as a corner, white & white = 7 does not.
            if (common & (common - 1)) continue; // two channels shared: no corner
            f64 X = (e->p[0].x + proj->translate_x) * proj->scale_x;
            f64 Y = (e->p[0].y + proj->translate_y) * proj->scale_y;
            // Texel centres sit at half integers: X = 10.2 gives l = 9, so columns 9 and 10
            // (centres 9.5 and 10.5) surround the corner.
            f64 l = floor(X - 0.5), b = floor(Y - 0.5);
            // Tested in f64 before the casts, so huge or NaN positions never reach i32. l = -1
            // passes because column 0 is still touched.
            if (!(l < w && b < h && l + 1 >= 0 && b + 1 >= 0)) continue;
            for (i32 dy = 0; dy < 2; dy++)
                for (i32 dx = 0; dx < 2; dx++) {
                    i32 x = (i32)l + dx, y = (i32)b + dy;
                    if (x >= 0 && x < w && y >= 0 && y < h) stencil[(u64)y * w + x] |= MSDF_STENCIL_PROTECTED;
                }
        }
    }
}

// Channels whose own edge the interpolation from A to B crosses.
static i32 msdf_ec_edge_channel(const f32 *A, const f32 *B) {
    i32 mask = 0;
    for (i32 ch = 0; ch < 3; ch++) {
        // Solves for where the channel reaches 0.5: from 0.7 to 0.3 gives t = 0.5. Equal ends
        // divide by zero, and the negated test below rejects the infinity or NaN.
        f32 t = (A[ch] - 0.5f) / (A[ch] - B[ch]);
        if (!(t > 0 && t < 1)) continue;
        f32 c[3];
        for (i32 i = 0; i < 3; i++) c[i] = A[i] * (1 - t) + B[i] * t;
        if (msdf_median(c[0], c[1], c[2]) == c[ch]) mask |= 1 << ch;
    }
    return mask;
}

static void msdf__protect_by_mask(u8 *st, const f32 *T, i32 mask) {
    f32 m = msdf__texel_median(T);
    // A crossing channel that already equals the median would survive a collapse unchanged, so
    // only a differing one needs protection.
    if (((mask & 1) && T[0] != m) || ((mask & 2) && T[1] != m) || ((mask & 4) && T[2] != m))
        *st |= MSDF_STENCIL_PROTECTED;
}

static void msdf__protect_pair(u8 *stencil, const f32 *bitmap, i32 n, u64 ia, u64 ib, f32 radius) {
    const f32 *A = bitmap + ia * n, *B = bitmap + ib * n;
    if (fabsf(msdf__texel_median(A) - 0.5f) + fabsf(msdf__texel_median(B) - 0.5f) < radius) {
        i32 mask = msdf_ec_edge_channel(A, B);
        msdf__protect_by_mask(&stencil[ia], A, mask);
        msdf__protect_by_mask(&stencil[ib], B, mask);
    }
}

// k / scale is the normalised change across one texel. A range 12 texels wide gives 1/12, so the
// radius is about 0.0834 along an axis and 0.118 on a diagonal.
void msdf_ec_protect_edges(u8 *stencil, const f32 *bitmap, i32 w, i32 h, i32 n, const MsdfProjection *proj, f64 k) {
    f32 hr = (f32)(MSDF_EC_RADIUS_TOLERANCE * fabs(k / proj->scale_x));
    f32 vr = (f32)(MSDF_EC_RADIUS_TOLERANCE * fabs(k / proj->scale_y));
    f32 dr = (f32)(MSDF_EC_RADIUS_TOLERANCE * sqrt((k / proj->scale_y) * (k / proj->scale_y) +
                                                   (k / proj->scale_x) * (k / proj->scale_x)));
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x + 1 < w; x++) msdf__protect_pair(stencil, bitmap, n, (u64)y * w + x, (u64)y * w + x + 1, hr);
    for (i32 y = 0; y + 1 < h; y++)
        for (i32 x = 0; x < w; x++) msdf__protect_pair(stencil, bitmap, n, (u64)y * w + x, (u64)(y + 1) * w + x, vr);
    for (i32 y = 0; y + 1 < h; y++)
        for (i32 x = 0; x + 1 < w; x++) {
            u64 lb = (u64)y * w + x, rb = lb + 1, lt = lb + w, rt = lt + 1;
            msdf__protect_pair(stencil, bitmap, n, lb, rt, dr);
            msdf__protect_pair(stencil, bitmap, n, rb, lt, dr);
        }
}

// The first two cases catch a median that reaches or crosses 0.5 between ends on the same side,
// and hold even for protected texels; the third, a median outside its ends' interval, is waived
// for them.
i32 msdf_ec_range_test(f64 t_a, f64 t_b, f64 t_x, f32 m_a, f32 m_b, f32 m_x, f64 span, bool is_protected) {
    bool candidate = (m_a > 0.5f && m_b > 0.5f && m_x <= 0.5f) || (m_a < 0.5f && m_b < 0.5f && m_x >= 0.5f) ||
                     (!is_protected && msdf_median(m_a, m_b, m_x) != m_x);
    if (!candidate) return 0;
    // Each end allows a change proportional to its distance from t_x. With m_a = m_b = 0.6, t_x =
    // 0.5 and span 0.0926 the slack is 0.0463, so m_x = 0.45 returns 3.
    f64 sa = (t_x - t_a) * span, sb = (t_b - t_x) * span;
    bool within = m_x >= m_a - sa && m_x <= m_a + sa && m_x >= m_b - sb && m_x <= m_b + sb;
    return within ? 1 : 3;
}

static bool msdf_ec_linear_artifact(const f32 *A, f32 m_a, const f32 *B, f64 span, bool is_protected) {
    f32 m_b = msdf__texel_median(B);
    // Only the texel at least as far from 0.5 is blamed, which spares the one nearer the edge; on
    // a tie both may be marked.
    if (!(fabsf(m_a - 0.5f) >= fabsf(m_b - 0.5f))) return false;
    static const i32 pairs[3][2] = {{1, 0}, {2, 1}, {0, 2}};
    for (const auto &pr : pairs) {
        f64 dA = A[pr[0]] - A[pr[1]], dB = B[pr[0]] - B[pr[1]];
        // The median can only turn where two channels meet, so those points suffice. Differences
        // 0.2 and -0.3 meet at t = 0.4; parallel channels give infinity or NaN and are skipped.
        f64 t = dA / (dA - dB);
        if (!(t > MSDF_EC_MARGIN && t < 1 - MSDF_EC_MARGIN)) continue;
        f32 c[3];
        for (i32 i = 0; i < 3; i++) c[i] = (f32)(A[i] * (1 - t) + B[i] * t);
        f32 m_x = msdf_median(c[0], c[1], c[2]);
        if (msdf_ec_range_test(0, 1, t, m_a, m_b, m_x, span, is_protected) & 2) return true;
    }
    return false;
}

// The median of the channels' quadratics q t^2 + l t + a at t.
static f32 msdf_ec_bilinear_median(const f64 *q, const f64 *l, const f32 *A, f64 t) {
    f64 v[3];
    for (i32 i = 0; i < 3; i++) v[i] = (q[i] * t + l[i]) * t + A[i];
    return (f32)median64(v[0], v[1], v[2]);
}

static bool msdf_ec_diagonal_artifact(const f32 *A, f32 m_a, const f32 *D, const f32 *P, const f32 *Q, f64 span,
                                      bool is_protected) {
    f32 m_d = msdf__texel_median(D);
    if (!(fabsf(m_a - 0.5f) >= fabsf(m_d - 0.5f))) return false;
    f64 quad[3], lin[3], tex[3];
    for (i32 i = 0; i < 3; i++) {
        // Expands A(1-t)^2 + (P+Q)t(1-t) + D t^2, the bilinear blend along the diagonal, into
        // powers of t. tex is each parabola's turning point, infinite or NaN when quad is 0 and
        // then filtered out below.
        f64 apq = (f64)A[i] - P[i] - Q[i];
        lin[i] = -A[i] - apq;
        quad[i] = D[i] + apq;
        tex[i] = -0.5 * lin[i] / quad[i];
    }
    static const i32 pairs[3][2] = {{1, 0}, {2, 1}, {0, 2}};
    for (const auto &pr : pairs) {
        i32 i = pr[0], j = pr[1];
        f64 dA = (f64)A[i] - A[j], dPQ = ((f64)P[i] - P[j]) + ((f64)Q[i] - Q[j]), dD = (f64)D[i] - D[j];
        f64 roots[2];
        i32 rn = msdf_solve_quadratic(dD - dPQ + dA, dPQ - 2 * dA, dA, roots);
        const f64 extremes[2] = {tex[j], tex[i]};
        // A count of -1, for channels equal everywhere, runs no iterations.
        for (i32 r = 0; r < rn; r++) {
            f64 t = roots[r];
            if (!(t > MSDF_EC_MARGIN && t < 1 - MSDF_EC_MARGIN)) continue;
            f32 m_x = msdf_ec_bilinear_median(quad, lin, A, t);
            i32 flags = msdf_ec_range_test(0, 1, t, m_a, m_d, m_x, span, is_protected);
            for (f64 e : extremes) {
                if (!(e > 0 && e < 1)) continue;
                f64 ta = 0, tb = 1;
                f32 ma = m_a, mb = m_d;
                f32 me = msdf_ec_bilinear_median(quad, lin, A, e);
                // A turning point inside the diagonal replaces the end on its side of t, so the
                // shorter interval allows less change and exposes a deviation the full diagonal
                // would hide.
                if (e > t) {
                    tb = e;
                    mb = me;
                } else {
                    ta = e;
                    ma = me;
                }
                flags |= msdf_ec_range_test(ta, tb, t, ma, mb, m_x, span, is_protected);
            }
            if (flags & 2) return true;
        }
    }
    return false;
}

void msdf_ec_find_errors(u8 *stencil, const f32 *bitmap, i32 w, i32 h, i32 n, const MsdfProjection *proj, f64 k) {
    // Allows about 11% more than the true per-texel change before a deviation counts as an
    // artifact.
    f64 hs = MSDF_EC_DEVIATION_RATIO * fabs(k / proj->scale_x);
    f64 vs = MSDF_EC_DEVIATION_RATIO * fabs(k / proj->scale_y);
    f64 ds = MSDF_EC_DEVIATION_RATIO *
             sqrt((k / proj->scale_y) * (k / proj->scale_y) + (k / proj->scale_x) * (k / proj->scale_x));
    auto at = [&](i32 x, i32 y) { return bitmap + ((u64)y * w + x) * n; };
    for (i32 y = 0; y < h; y++)
        for (i32 x = 0; x < w; x++) {
            const f32 *A = at(x, y);
            f32 m = msdf__texel_median(A);
            u8 *st = &stencil[(u64)y * w + x];
            bool prot = (*st & MSDF_STENCIL_PROTECTED) != 0;
            // Each bounds check must precede its at() call, which would otherwise index outside
            // the bitmap.
            bool error = (x > 0 && msdf_ec_linear_artifact(A, m, at(x - 1, y), hs, prot)) ||
                         (y > 0 && msdf_ec_linear_artifact(A, m, at(x, y - 1), vs, prot)) ||
                         (x < w - 1 && msdf_ec_linear_artifact(A, m, at(x + 1, y), hs, prot)) ||
                         (y < h - 1 && msdf_ec_linear_artifact(A, m, at(x, y + 1), vs, prot)) ||
                         (x > 0 && y > 0 &&
                          msdf_ec_diagonal_artifact(A, m, at(x - 1, y - 1), at(x - 1, y), at(x, y - 1), ds, prot)) ||
                         (x < w - 1 && y > 0 &&
                          msdf_ec_diagonal_artifact(A, m, at(x + 1, y - 1), at(x + 1, y), at(x, y - 1), ds, prot)) ||
                         (x > 0 && y < h - 1 &&
                          msdf_ec_diagonal_artifact(A, m, at(x - 1, y + 1), at(x - 1, y), at(x, y + 1), ds, prot)) ||
                         (x < w - 1 && y < h - 1 &&
                          msdf_ec_diagonal_artifact(A, m, at(x + 1, y + 1), at(x + 1, y), at(x, y + 1), ds, prot));
            if (error) *st |= MSDF_STENCIL_ERROR;
        }
}

void msdf_ec_apply(const u8 *stencil, f32 *bitmap, i32 w, i32 h, i32 n) {
    for (u64 i = 0; i < (u64)w * h; i++) {
        if (!(stencil[i] & MSDF_STENCIL_ERROR)) continue;
        f32 *px = bitmap + i * n;
        // The right side is evaluated before any channel is written. A fourth channel, if present,
        // is left alone.
        px[0] = px[1] = px[2] = msdf_median(px[0], px[1], px[2]);
    }
}
