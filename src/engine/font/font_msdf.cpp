// Edge geometry, shapes and the outline importer, and edge colouring.
#include "engine/font/font_msdf.h"

#include "engine/font/font_msdf_internal.h"

// ---- helpers ----

static inline MsdfVec2 msdf__lerp(MsdfVec2 a, MsdfVec2 b, f64 t) { return (1 - t) * a + t * b; }

// ---- evaluation ----

MsdfVec2 msdf_edge_point(const MsdfEdge *e, f64 t) {
    f64 s = 1 - t;
    const MsdfVec2 *p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINEAR: return s * p[0] + t * p[1];
    case MSDF_EDGE_QUADRATIC: return s * (s * p[0] + t * p[1]) + t * (s * p[1] + t * p[2]);
    case MSDF_EDGE_CUBIC: {
        // The point between the two middle control points is needed by both halves of the de
        // Casteljau blend, so it is worked out once.
        MsdfVec2 q = s * p[1] + t * p[2];
        return s * (s * (s * p[0] + t * p[1]) + t * q) + t * (s * q + t * (s * p[2] + t * p[3]));
    }
    default: return v2(0, 0);
    }
}

// The tangent without the fallback for degenerate control points.
static MsdfVec2 msdf__raw_direction(const MsdfEdge *e, f64 t) {
    // This is the derivative without its constant factor: half of it for a quadratic, a third of
    // it for a cubic. Callers that need true lengths must scale it back.
    f64 s = 1 - t;
    const MsdfVec2 *p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINEAR: return p[1] - p[0];
    case MSDF_EDGE_QUADRATIC: return s * (p[1] - p[0]) + t * (p[2] - p[1]);
    case MSDF_EDGE_CUBIC:
        return s * (s * (p[1] - p[0]) + t * (p[2] - p[1])) + t * (s * (p[2] - p[1]) + t * (p[3] - p[2]));
    default: return v2(0, 0);
    }
}

MsdfVec2 msdf_edge_direction(const MsdfEdge *e, f64 t) {
    MsdfVec2 d = msdf__raw_direction(e, t);
    // The raw direction vanishes at an end whose control point coincides with it. The next control
    // point along then gives the tangent; the result can still be zero when that one coincides
    // too.
    if (d.x != 0 || d.y != 0) return d;
    const MsdfVec2 *p = e->p;
    if (e->kind == MSDF_EDGE_QUADRATIC) return p[2] - p[0];
    if (e->kind == MSDF_EDGE_CUBIC) {
        if (t == 0) return p[2] - p[0];
        if (t == 1) return p[3] - p[1];
    }
    return d;
}

static void msdf__widen_bounds(MsdfVec2 p, f64 *l, f64 *b, f64 *r, f64 *t) {
    if (p.x < *l) *l = p.x;
    if (p.y < *b) *b = p.y;
    if (p.x > *r) *r = p.x;
    if (p.y > *t) *t = p.y;
}

// Widens the box it is given and does not reset it, so the caller seeds it with an inverted
// infinite box and can then pass several edges in turn.
void msdf_edge_bound(const MsdfEdge *e, f64 *l, f64 *b, f64 *r, f64 *t) {
    const MsdfVec2 *p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINEAR:
        msdf__widen_bounds(p[0], l, b, r, t);
        msdf__widen_bounds(p[1], l, b, r, t);
        break;
    case MSDF_EDGE_QUADRATIC: {
        msdf__widen_bounds(p[0], l, b, r, t);
        msdf__widen_bounds(p[2], l, b, r, t);
        // On each axis the derivative is zero at (p1 - p0) / ((p1 - p0) - (p2 - p1)). For y values
        // 0, 2, 0 that is 2 / 4 = 0.5, where the curve reaches y = 1. A zero divisor means the
        // axis has no inner extreme, so the ends suffice.
        MsdfVec2 bot = (p[1] - p[0]) - (p[2] - p[1]);
        if (bot.x != 0) {
            f64 param = (p[1].x - p[0].x) / bot.x;
            if (param > 0 && param < 1) msdf__widen_bounds(msdf_edge_point(e, param), l, b, r, t);
        }
        if (bot.y != 0) {
            f64 param = (p[1].y - p[0].y) / bot.y;
            if (param > 0 && param < 1) msdf__widen_bounds(msdf_edge_point(e, param), l, b, r, t);
        }
        break;
    }
    case MSDF_EDGE_CUBIC: {
        msdf__widen_bounds(p[0], l, b, r, t);
        msdf__widen_bounds(p[3], l, b, r, t);
        MsdfVec2 a0 = p[1] - p[0];
        // a2 t² + a1 t + a0 is a third of the derivative, which has the same roots. Roots outside
        // the open interval are skipped because the ends are already in the box.
        MsdfVec2 a1 = 2.0 * (p[2] - p[1] - a0);
        MsdfVec2 a2 = p[3] - 3.0 * p[2] + 3.0 * p[1] - p[0];
        f64 roots[2];
        i32 n = msdf_solve_quadratic(a2.x, a1.x, a0.x, roots);
        for (i32 i = 0; i < n; i++)
            if (roots[i] > 0 && roots[i] < 1) msdf__widen_bounds(msdf_edge_point(e, roots[i]), l, b, r, t);
        n = msdf_solve_quadratic(a2.y, a1.y, a0.y, roots);
        for (i32 i = 0; i < n; i++)
            if (roots[i] > 0 && roots[i] < 1) msdf__widen_bounds(msdf_edge_point(e, roots[i]), l, b, r, t);
        break;
    }
    default: break;
    }
}

void msdf_edge_split_thirds(const MsdfEdge *e, MsdfEdge *a, MsdfEdge *b, MsdfEdge *c) {
    *a = *e;
    *b = *e;
    *c = *e;
    // The outputs already carry the source's kind and colour. They must be separate from the
    // source, whose control points are still read after the first part has been changed.
    const MsdfVec2 *p = e->p;
    MsdfVec2 t1 = msdf_edge_point(e, 1.0 / 3.0), t2 = msdf_edge_point(e, 2.0 / 3.0);
    switch (e->kind) {
    case MSDF_EDGE_LINEAR:
        a->p[1] = t1;
        b->p[0] = t1;
        b->p[1] = t2;
        c->p[0] = t2;
        break;
    case MSDF_EDGE_QUADRATIC:
        a->p[1] = 0.6666666666666667 * p[0] + 0.3333333333333333 * p[1];
        a->p[2] = t1;
        b->p[0] = t1;
        // The control point of the middle span from 1/3 to 2/3 weighs p0, p1 and p2 by 2/9, 5/9
        // and 2/9.
        b->p[1] = 0.5555555555555556 * p[1] + 0.2222222222222222 * (p[0] + p[2]);
        b->p[2] = t2;
        c->p[0] = t2;
        c->p[1] = 0.33333333333333337 * p[1] + 0.6666666666666666 * p[2];
        break;
    case MSDF_EDGE_CUBIC: {
        // Each part's control points lie a third of its parameter span along
        // the tangent (which is three times the raw direction) from its ends.
        MsdfVec2 d1 = msdf__raw_direction(e, 1.0 / 3.0), d2 = msdf__raw_direction(e, 2.0 / 3.0);
        // A control point lying on the end is copied exactly. Interpolating two equal points may
        // round to a slightly different one, and the fallback in msdf_edge_direction depends on
        // exact coincidence.
        a->p[1] = p[0] == p[1] ? p[0] : msdf__lerp(p[0], p[1], 1.0 / 3.0);
        a->p[2] = t1 - (1.0 / 3.0) * d1;
        a->p[3] = t1;
        b->p[0] = t1;
        b->p[1] = t1 + (1.0 / 3.0) * d1;
        b->p[2] = t2 - (1.0 / 3.0) * d2;
        b->p[3] = t2;
        c->p[0] = t2;
        c->p[1] = t2 + (1.0 / 3.0) * d2;
        c->p[2] = p[2] == p[3] ? p[3] : msdf__lerp(p[2], p[3], 2.0 / 3.0);
        break;
    }
    default: break;
    }
}

// ---- distances ----

static MsdfSignedDistance msdf__linear_distance(const MsdfEdge *e, MsdfVec2 q, f64 *t) {
    // The terms are derived from the edge alone, so the same set would serve for another point q.
    MsdfDistanceTerms k = msdf_distance_terms(e);
    return msdf_linear_distance_with(e, &k, q, t);
}

// The start and end candidates shared by the curves, then the result's dot.
static MsdfSignedDistance msdf__curve_result(f64 distance, f64 param, MsdfVec2 dir0, MsdfVec2 qa, MsdfVec2 dir1,
                                             MsdfVec2 end_q) {
    // A parameter in range means the nearest point is on the curve, and the dot is 0. Past an end
    // it is the absolute cosine between the end tangent and the line to the point: 0 at right
    // angles, 1 straight ahead. Two edges meeting at a corner give equal distances there and
    // differ in this value.
    if (param >= 0 && param <= 1) return {distance, 0};
    if (param < 0.5) return {distance, fabs(dot(unit(dir0), unit(qa)))};
    return {distance, fabs(dot(unit(dir1), unit(end_q)))};
}

static MsdfSignedDistance msdf__quadratic_distance(const MsdfEdge *e, MsdfVec2 q, f64 *t) {
    MsdfDistanceTerms k = msdf_distance_terms(e);
    return msdf_quadratic_distance_with(e, &k, q, t);
}

static MsdfSignedDistance msdf__cubic_distance(const MsdfEdge *e, MsdfVec2 q, f64 *t) {
    const MsdfVec2 *p = e->p;
    // With these differences the vector from q to the curve is qa + 3t ab + 3t² br + t³ as, the
    // form evaluated in the loop below.
    MsdfVec2 qa = p[0] - q, ab = p[1] - p[0], br = p[2] - p[1] - ab, as = (p[3] - p[2]) - (p[2] - p[1]) - br;
    MsdfVec2 dir0 = msdf_edge_direction(e, 0);
    f64 distance = msdf__nonzero_sign(cross(dir0, qa)) * length(qa);
    // The start is the first candidate. The parameter is negative when q lies behind the start
    // along the tangent, which is how the result code and the perpendicular distance recognise
    // that side.
    f64 param = -dot(qa, dir0) / dot(dir0, dir0);
    MsdfVec2 dir1 = msdf_edge_direction(e, 1);
    MsdfVec2 eq = p[3] - q;
    f64 end_dist = length(eq);
    if (end_dist < fabs(distance)) {
        distance = msdf__nonzero_sign(cross(dir1, eq)) * end_dist;
        // This equals 1 minus the projection of eq on the tangent. With dir1 = (1, 0) and q two
        // units past the end, eq is (-2, 0) and the parameter is 3, so it exceeds 1 beyond the
        // end.
        param = dot(dir1 - eq, dir1) / dot(dir1, dir1);
    }
    // Newton's method looks for a zero of dot(qe, d1), where the line to q is perpendicular to the
    // curve. It starts from 0, 0.25, 0.5, 0.75 and 1, since a cubic can have several such points
    // and one start may settle on the wrong one.
    for (i32 i = 0; i <= 4; i++) {
        f64 s = 0.25 * i;
        MsdfVec2 qe = qa + (3 * s) * ab + (3 * s * s) * br + (s * s * s) * as;
        MsdfVec2 d1 = 3.0 * ab + (6 * s) * br + (3 * s * s) * as;
        MsdfVec2 d2 = 6.0 * br + (6 * s) * as;
        f64 next = s - dot(qe, d1) / (dot(d1, d1) + dot(qe, d2));
        // Written as a negated test so that a NaN from a zero divisor is rejected as well.
        if (!(next > 0 && next < 1)) continue;
        for (i32 step = 1;; step++) {
            s = next;
            qe = qa + (3 * s) * ab + (3 * s * s) * br + (s * s * s) * as;
            d1 = 3.0 * ab + (6 * s) * br + (3 * s * s) * as;
            // At most four refined positions are tried per start. qe and d1 are brought up to date
            // before leaving, because the distance and its sign are taken from them; a step that
            // would leave the interval keeps the last position inside it.
            if (step == 4) break;
            d2 = 6.0 * br + (6 * s) * as;
            next = s - dot(qe, d1) / (dot(d1, d1) + dot(qe, d2));
            if (!(next > 0 && next < 1)) break;
        }
        f64 d = length(qe);
        // The comparison is strict, so an end keeps its place on a tie.
        if (d < fabs(distance)) {
            distance = msdf__nonzero_sign(cross(d1, qe)) * d;
            param = s;
        }
    }
    *t = param;
    return msdf__curve_result(distance, param, dir0, qa, dir1, eq);
}

MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge *e, MsdfVec2 q, f64 *t) {
    switch (e->kind) {
    case MSDF_EDGE_LINEAR: return msdf__linear_distance(e, q, t);
    case MSDF_EDGE_QUADRATIC: return msdf__quadratic_distance(e, q, t);
    case MSDF_EDGE_CUBIC: return msdf__cubic_distance(e, q, t);
    // An unknown kind reports the same value that msdf_glyph_load starts its search from.
    default: *t = 0; return {-MSDF_INFINITE, 1};
    }
}

void msdf_edge_perpendicular_distance(const MsdfEdge *e, f64 t, MsdfVec2 q, MsdfSignedDistance *d) {
    // For a point past an end, the distance to the edge is replaced by the distance to the tangent
    // line drawn on from that end, provided it is no larger in size. With t from 0 to 1 the
    // distance stays as it is.
    if (t < 0) {
        MsdfVec2 dir = unit(msdf_edge_direction(e, 0));
        MsdfVec2 aq = q - msdf_edge_point(e, 0);
        if (dot(aq, dir) < 0) {
            // This has the same sign as cross(dir0, p0 - q) in the curve distances, so both kinds
            // of distance agree on which side is positive.
            f64 pd = cross(aq, dir);
            if (fabs(pd) <= fabs(d->distance)) *d = {pd, 0};
        }
    } else if (t > 1) {
        MsdfVec2 dir = unit(msdf_edge_direction(e, 1));
        MsdfVec2 bq = q - msdf_edge_point(e, 1);
        if (dot(bq, dir) > 0) {
            f64 pd = cross(bq, dir);
            if (fabs(pd) <= fabs(d->distance)) *d = {pd, 0};
        }
    }
}

// ---- scanline ----

static void msdf__sort3(f64 *r, i32 n) {
    for (i32 i = 1; i < n; i++)
        for (i32 j = i; j > 0 && r[j] < r[j - 1]; j--) {
            f64 tmp = r[j];
            r[j] = r[j - 1];
            r[j - 1] = tmp;
        }
}

// Finds where a curve crosses the horizontal line at y, with 1 for upward and -1 for downward
// crossings. A point exactly on the line counts as below it, matching the linear case. Directions
// must alternate, and `next` holds the one that is due; the end of the function uses it to repair
// the count when the roots disagree with the sides the two ends lie on.
static i32 msdf__curve_scanline(const MsdfEdge *e, f64 y, f64 x[3], i32 dir[3]) {
    const MsdfVec2 *p = e->p;
    bool cubic = e->kind == MSDF_EDGE_CUBIC;
    i32 order = cubic ? 3 : 2, k = order;
    MsdfVec2 end = p[order];
    MsdfVec2 ab = p[1] - p[0], br = p[2] - p[1] - ab, as = cubic ? (p[3] - p[2]) - (p[2] - p[1]) - br : v2(0, 0);
    i32 n = 0;
    i32 next = y > p[0].y ? 1 : -1;
    x[0] = p[0].x;
    // A start on the line is a crossing if the curve leaves upward, judged by the first control
    // point at another height. Otherwise the curve starts on the lower side and the next crossing
    // must go up.
    if (p[0].y == y) {
        bool up = false;
        for (i32 i = 1; i <= order; i++)
            if (p[i].y != p[0].y) {
                up = p[i].y > p[0].y;
                break;
            }
        if (up) dir[n++] = 1;
        else next = 1;
    }
    f64 roots[3];
    i32 rn = cubic ? msdf_solve_cubic_general(as.y, 3 * br.y, 3 * ab.y, p[0].y - y, roots)
                   : msdf_solve_quadratic(br.y, 2 * ab.y, p[0].y - y, roots);
    if (rn < 0) rn = 0;
    msdf__sort3(roots, rn);
    for (i32 i = 0; i < rn && n < k; i++) {
        f64 r = roots[i];
        if (!(r >= 0 && r <= 1)) continue;
        // The slot is filled before the root is accepted; a rejected root leaves n unchanged and
        // the next one overwrites it.
        x[n] = msdf_edge_point(e, r).x;
        f64 dy = cubic ? ab.y + 2 * r * br.y + r * r * as.y : ab.y + r * br.y;
        // A root whose slope opposes the due direction is dropped. This also keeps a start already
        // counted above from being counted again when the curve climbs there at a nonzero slope.
        if (next * dy >= 0) {
            dir[n++] = next;
            next = -next;
        }
    }
    if (end.y == y) {
        // The last crossing is taken back so that, when the curve comes down onto the line at its
        // end, the code below can enter it with the end's exact x.
        if (next > 0 && n > 0) {
            n--;
            next = -1;
        }
        bool above = false;
        for (i32 i = order - 1; i >= 0; i--)
            if (p[i].y != end.y) {
                above = p[i].y > end.y;
                break;
            }
        if (above && n < k) {
            x[n] = end.x;
            if (next < 0) {
                dir[n++] = -1;
                next = 1;
            }
        }
    }
    // The end's side fixes which direction must be due by now. Going from y = 0 to 4 with the line
    // at 2, one upward crossing leaves -1 due, as expected. If the solver missed that root, 1 is
    // still due with n = 0, and a crossing is placed at the end nearer to the line. A surplus
    // crossing is removed instead.
    i32 expected = y >= end.y ? 1 : -1;
    if (next != expected) {
        if (n > 0) {
            n--;
        } else {
            x[0] = fabs(end.y - y) < fabs(p[0].y - y) ? end.x : p[0].x;
            dir[0] = next;
            n = 1;
        }
    }
    return n;
}

i32 msdf_edge_scanline(const MsdfEdge *e, f64 y, f64 x[3], i32 dir[3]) {
    const MsdfVec2 *p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINEAR:
        // The lower end is included and the upper one excluded, so for edges from 0 to 4 and 4 to
        // 8 a line at 4 hits just the second. Horizontal edges fail both tests, which keeps the
        // division below from dividing by zero.
        if ((p[0].y <= y && y < p[1].y) || (p[1].y <= y && y < p[0].y)) {
            x[0] = p[0].x + (p[1].x - p[0].x) * (y - p[0].y) / (p[1].y - p[0].y);
            dir[0] = p[1].y > p[0].y ? 1 : -1;
            return 1;
        }
        return 0;
    case MSDF_EDGE_QUADRATIC:
    case MSDF_EDGE_CUBIC: return msdf__curve_scanline(e, y, x, dir);
    default: return 0;
    }
}

// ---- equation solvers ----

i32 msdf_solve_quadratic(f64 a, f64 b, f64 c, f64 roots[2]) { return msdf__solve_quadratic(a, b, c, roots); }

i32 msdf_solve_cubic(f64 a, f64 b, f64 c, f64 roots[3]) { return msdf__solve_cubic(a, b, c, roots); }

i32 msdf_solve_cubic_general(f64 a, f64 b, f64 c, f64 d, f64 roots[3]) {
    if (a != 0) {
        // Where b is at least a million times a, the cubic term is treated as absent: a = 1e-9
        // with b = 1 goes to the quadratic solver, as normalising by so small a value would swamp
        // the other coefficients.
        f64 bn = b / a;
        if (fabs(bn) < 1e6) return msdf_solve_cubic(bn, c / a, d / a, roots);
    }
    return msdf_solve_quadratic(b, c, d, roots);
}

// ---- outline import ----

static void msdf__close_contour(MsdfContour *c, MsdfVec2 start, MsdfVec2 current) {
    // Nothing is added before the first move, for a contour without edges, or when the pen is
    // already back at the start.
    if (!c || c->count == 0 || current == start) return;
    JX_ASSERT(c->count < c->cap);
    MsdfEdge &e = c->edges[c->count++];
    e = {};
    e.kind = MSDF_EDGE_LINEAR;
    e.color = MSDF_WHITE;
    e.p[0] = current;
    e.p[1] = start;
}

static MsdfEdge *msdf__append_edge(MsdfContour *c, i32 kind) {
    JX_ASSERT(c->count < c->cap);
    MsdfEdge *e = &c->edges[c->count++];
    *e = {};
    e->kind = kind;
    e->color = MSDF_WHITE;
    return e;
}

// Two passes: moves are counted first so the contour array can be allocated once, then the records
// become edges. Drawing records before the first move shift the pen but make no edge.
bool font_shape_from_outline(MsdfShape *s, const FontOutlineVertex *v, u32 count, Allocator a) {
    *s = {};
    u32 moves = 0;
    for (u32 i = 0; i < count; i++)
        if (v[i].kind == FONT_OUTLINE_MOVE) moves++;
    s->contour_cap = moves;
    s->contours = alloc_array<MsdfContour>(a, moves ? moves : 1);
    MsdfContour *c = nullptr;
    MsdfVec2 start = {}, current = {};
    for (u32 i = 0; i < count; i++) {
        const FontOutlineVertex &r = v[i];
        MsdfVec2 end = v2(r.x, r.y);
        switch (r.kind) {
        case FONT_OUTLINE_MOVE: {
            msdf__close_contour(c, start, current);
            JX_ASSERT(s->contour_count < s->contour_cap);
            c = &s->contours[s->contour_count++];
            // One slot per record up to the next move, plus one for the closing line: a move
            // followed by three lines reserves four.
            u32 cap = 1;
            for (u32 j = i + 1; j < count && v[j].kind != FONT_OUTLINE_MOVE; j++) cap++;
            c->edges = alloc_array<MsdfEdge>(a, cap);
            c->cap = cap;
            c->count = 0;
            start = current = end;
            break;
        }
        case FONT_OUTLINE_LINE:
            // Zero-length lines are dropped, as they have no direction for the later corner tests.
            if (c && end != current) {
                MsdfEdge *e = msdf__append_edge(c, MSDF_EDGE_LINEAR);
                e->p[0] = current;
                e->p[1] = end;
            }
            current = end;
            break;
        case FONT_OUTLINE_QUADRATIC:
            // A quadratic that ends where it began runs out and back along one straight line and
            // encloses nothing.
            if (c && end != current) {
                MsdfEdge *e = msdf__append_edge(c, MSDF_EDGE_QUADRATIC);
                e->p[0] = current;
                e->p[1] = v2(r.c1x, r.c1y);
                e->p[2] = end;
            }
            current = end;
            break;
        case FONT_OUTLINE_CUBIC: {
            MsdfVec2 c1 = v2(r.c1x, r.c1y), c2 = v2(r.c2x, r.c2y);
            // A cubic can return to its start and still form a loop. It is dropped just when both
            // control points are also in line with that point, since it then encloses no area.
            if (c && (end != current || cross(c1 - end, c2 - end) != 0)) {
                MsdfEdge *e = msdf__append_edge(c, MSDF_EDGE_CUBIC);
                e->p[0] = current;
                e->p[1] = c1;
                e->p[2] = c2;
                e->p[3] = end;
            }
            current = end;
            break;
        }
        default: break;
        }
    }
    msdf__close_contour(c, start, current);
    // Contours without edges count here too, so true does not promise that there is an edge to
    // read.
    return s->contour_count != 0;
}

// ---- normalisation ----

void msdf_simplify_degenerate(MsdfVec2 *p, i32 *order) {
    // A cubic whose control points both sit on its ends is a straight line. The end is moved to
    // p[1], where order 1 expects it: A, A, B, B becomes A, B. If those two coincide as well, the
    // last test reduces it to order 0, a point.
    if (*order == 3 && (p[1] == p[0] || p[1] == p[3]) && (p[2] == p[0] || p[2] == p[3])) {
        p[1] = p[3];
        *order = 1;
    }
    if (*order == 2 && (p[1] == p[0] || p[1] == p[2])) {
        p[1] = p[2];
        *order = 1;
    }
    if (*order == 1 && p[0] == p[1]) *order = 0;
}

static i32 msdf__sign(f64 d) { return d > 0 ? 1 : d < 0 ? -1 : 0; }

// Tells on which side of each other two edges lie as they leave their shared corner, even when
// their tangents coincide there. Both are written as power series from the corner, and the cross
// products of their coefficients are compared from the lowest power up; the first nonzero one
// decides the sign. Returns 0 when the edges do not meet exactly, when one is a point, or when no
// term separates them.
i32 msdf_convergent_ordering(const MsdfEdge *ea, const MsdfEdge *eb) {
    if (ea->kind < 1 || ea->kind > 3 || eb->kind < 1 || eb->kind > 3) return 0;
    MsdfVec2 pa[4], pb[4];
    i32 na = ea->kind, nb = eb->kind;
    for (i32 i = 0; i <= na; i++) pa[i] = ea->p[i];
    for (i32 i = 0; i <= nb; i++) pb[i] = eb->p[i];
    if (pa[na] != pb[0]) return 0;
    msdf_simplify_degenerate(pa, &na);
    msdf_simplify_degenerate(pb, &nb);
    if (na == 0 || nb == 0) return 0;
    // The corner and the points on either side of it, nearest first.
    MsdfVec2 k = pb[0];
    MsdfVec2 before[3] = {}, after[3] = {};
    // The incoming edge is walked backwards, so both series start at the corner.
    for (i32 i = 0; i < na; i++) before[i] = pa[na - 1 - i];
    for (i32 i = 0; i < nb; i++) after[i] = pb[1 + i];
    MsdfVec2 a1 = before[0] - k, b1 = after[0] - k;
    MsdfVec2 a2 = {}, b2 = {}, a3 = {}, b3 = {};
    if (na >= 2) a2 = before[1] - before[0] - a1;
    if (nb >= 2) b2 = after[1] - after[0] - b1;
    if (na >= 3) {
        // The third difference needs the unscaled second one, so a2 is multiplied by its factor of
        // 3 afterwards.
        a3 = before[2] - before[1] - (before[1] - before[0]) - a2;
        a2 = 3.0 * a2;
    }
    if (nb >= 3) {
        b3 = after[2] - after[1] - (after[1] - after[0]) - b2;
        b2 = 3.0 * b2;
    }
    a1 = (f64)na * a1;
    b1 = (f64)nb * b1;
    bool a1z = a1.x == 0 && a1.y == 0, b1z = b1.x == 0 && b1.y == 0;
    if (!a1z && !b1z) {
        // The lengths of the tangents weigh the terms so that the two curves are compared at equal
        // distance from the corner, not at equal parameter.
        f64 sa = length(a1), sb = length(b1);
        f64 d = sa * cross(a1, b2) + sb * cross(a2, b1);
        if (d != 0) return msdf__sign(d);
        d = sa * sa * cross(a1, b3) + sa * sb * cross(a2, b2) + sb * sb * cross(a3, b1);
        if (d != 0) return msdf__sign(d);
        d = sa * cross(a2, b3) + sb * cross(a3, b2);
        if (d != 0) return msdf__sign(d);
        return msdf__sign(cross(a3, b3));
    }
    i32 s = 1;
    if (!a1z) {
        // Here the second edge has the zero tangent. The edges trade places so that one set of
        // terms covers both cases, and s = -1 undoes the sign change the swap causes in the cross
        // products.
        b1 = a1;
        MsdfVec2 tmp = a2;
        a2 = b2;
        b2 = tmp;
        tmp = a3;
        a3 = b3;
        b3 = tmp;
        s = -1;
        b1z = false;
    }
    if (!b1z) {
        const f64 terms[4] = {cross(a3, b1), cross(a2, b2), cross(a3, b2), cross(a2, b3)};
        for (f64 d : terms)
            if (d != 0) return s * msdf__sign(d);
        return s * msdf__sign(cross(a3, b3));
    }
    f64 d = sqrt(length(a2)) * cross(a2, b3) + sqrt(length(b2)) * cross(a3, b2);
    if (d != 0) return msdf__sign(d);
    return msdf__sign(cross(a3, b3));
}

static void msdf__quadratic_to_cubic(MsdfEdge *e) {
    // The points are copied first because p[1] and p[2] are overwritten below. Raising the degree
    // leaves the curve's shape unchanged.
    MsdfVec2 p0 = e->p[0], p1 = e->p[1], p2 = e->p[2];
    e->p[1] = 0.33333333333333337 * p0 + 0.6666666666666666 * p1;
    e->p[2] = 0.6666666666666667 * p1 + 0.3333333333333333 * p2;
    e->p[3] = p2;
    e->kind = MSDF_EDGE_CUBIC;
}

// Moves the control point next to the edge's end (or start) sideways by
// the vector scaled with the control arm's length.
static void msdf__push_edge(MsdfEdge *e, MsdfVec2 v, bool at_end) {
    if (e->kind == MSDF_EDGE_QUADRATIC) msdf__quadratic_to_cubic(e);
    // A straight edge has no control point to move and stays as it is.
    if (e->kind != MSDF_EDGE_CUBIC) return;
    if (at_end) e->p[2] = e->p[2] + length(e->p[2] - e->p[3]) * v;
    else e->p[1] = e->p[1] + length(e->p[1] - e->p[0]) * v;
}

static void msdf__deconverge(MsdfContour *c) {
    // Starting from the last edge brings the closing corner into the loop.
    MsdfEdge *prev = &c->edges[c->count - 1];
    for (u32 i = 0; i < c->count; i++) {
        MsdfEdge *e = &c->edges[i];
        MsdfVec2 prev_dir = unit(msdf_edge_direction(prev, 1));
        MsdfVec2 cur_dir = unit(msdf_edge_direction(e, 0));
        // The edges leave the corner in almost the same direction, within about 0.08 degrees, so
        // the outline folds back into a cusp.
        if (dot(prev_dir, cur_dir) < -0.999999) {
            MsdfVec2 axis = -0.0015713495811804866 * unit(cur_dir - prev_dir);
            if (msdf_convergent_ordering(prev, e) < 0) axis = -axis;
            // The two vectors are opposite, which moves the neighbouring control points to
            // different sides and opens the cusp while the corner stays put. The ordering decides
            // which edge goes to which side, so that the push separates the curves and does not
            // cross them.
            msdf__push_edge(prev, v2(-axis.y, axis.x), true);
            msdf__push_edge(e, v2(axis.y, -axis.x), false);
        }
        prev = e;
    }
}

void msdf_shape_normalize(MsdfShape *shape, Allocator a) {
    for (u32 i = 0; i < shape->contour_count; i++) {
        MsdfContour *c = &shape->contours[i];
        if (c->count == 1) {
            // The parts are built aside because the result may go back into the array that holds
            // the source edge.
            MsdfEdge parts[3];
            msdf_edge_split_thirds(&c->edges[0], &parts[0], &parts[1], &parts[2]);
            if (c->cap < 3) {
                c->edges = alloc_array<MsdfEdge>(a, 3);
                c->cap = 3;
            }
            for (u32 j = 0; j < 3; j++) c->edges[j] = parts[j];
            c->count = 3;
        } else if (c->count >= 2) {
            msdf__deconverge(c);
        }
    }
}

// Summed round a closed polygon this gives twice its area, positive for clockwise order with y up:
// (0,0), (0,1), (1,1), (1,0) adds up to 2 for a unit square.
static f64 msdf__shoelace(MsdfVec2 a, MsdfVec2 b) { return (b.x - a.x) * (a.y + b.y); }

i32 msdf_contour_winding(const MsdfContour *c) {
    if (c->count == 0) return 0;
    f64 total = 0;
    // The starting points of one or two edges span no area, so points inside the edges are sampled
    // as well.
    if (c->count == 1) {
        MsdfVec2 a = msdf_edge_point(&c->edges[0], 0), b = msdf_edge_point(&c->edges[0], 1.0 / 3.0),
                 d = msdf_edge_point(&c->edges[0], 2.0 / 3.0);
        total = msdf__shoelace(a, b) + msdf__shoelace(b, d) + msdf__shoelace(d, a);
    } else if (c->count == 2) {
        MsdfVec2 a = msdf_edge_point(&c->edges[0], 0), b = msdf_edge_point(&c->edges[0], 0.5),
                 d = msdf_edge_point(&c->edges[1], 0), f = msdf_edge_point(&c->edges[1], 0.5);
        total = msdf__shoelace(a, b) + msdf__shoelace(b, d) + msdf__shoelace(d, f) + msdf__shoelace(f, a);
    } else {
        // From three edges on, the polygon of starting points stands in for the outline, and the
        // bulge of curves is ignored.
        MsdfVec2 prev = msdf_edge_point(&c->edges[c->count - 1], 0);
        for (u32 i = 0; i < c->count; i++) {
            MsdfVec2 cur = msdf_edge_point(&c->edges[i], 0);
            total += msdf__shoelace(prev, cur);
            prev = cur;
        }
    }
    return total > 0 ? 1 : total < 0 ? -1 : 0;
}

// Reverses the order of the edges and also the points within each one; both are needed to keep the
// ends joined. A to B, B to C becomes C to B, B to A. Colours travel with their edges.
void msdf_contour_reverse(MsdfContour *c) {
    for (u32 i = 0, j = c->count ? c->count - 1 : 0; i < j; i++, j--) {
        MsdfEdge tmp = c->edges[i];
        c->edges[i] = c->edges[j];
        c->edges[j] = tmp;
    }
    for (u32 i = 0; i < c->count; i++) {
        MsdfEdge *e = &c->edges[i];
        i32 order = e->kind >= 1 && e->kind <= 3 ? e->kind : 0;
        for (i32 lo = 0, hi = order; lo < hi; lo++, hi--) {
            MsdfVec2 tmp = e->p[lo];
            e->p[lo] = e->p[hi];
            e->p[hi] = tmp;
        }
    }
}

// Loads one glyph's outline, normalises it, measures its bounds and settles its orientation. The
// advance is scaled, while shape and bounds stay in outline units next to the stored scale. If the
// outline callback fails, `loaded` and the bounds are left untouched.
bool msdf_glyph_load(MsdfGlyphGeometry *g, const FontSourceOps *ops, u32 codepoint, f64 geometry_scale,
                     Allocator a) {
    u32 glyph = ops->glyph_index(ops->user, codepoint);
    i32 advance = ops->advance(ops->user, glyph);
    if (!ops->outline(ops->user, glyph, &g->shape, a)) return false;
    g->codepoint = codepoint;
    g->advance = advance * geometry_scale;
    g->geometry_scale = geometry_scale;
    MsdfShape *shape = &g->shape;
    // This must come before the bounds, since it can move control points and replace edge arrays.
    msdf_shape_normalize(shape, a);
    g->left = g->bottom = MSDF_INFINITE;
    g->right = g->top = -MSDF_INFINITE;
    for (u32 i = 0; i < shape->contour_count; i++)
        for (u32 j = 0; j < shape->contours[i].count; j++)
            msdf_edge_bound(&shape->contours[i].edges[j], &g->left, &g->bottom, &g->right, &g->top);
    if (shape->contour_count) {
        // A point that is certainly outside: with left 10 and right 60 its x is 10 - 50 - 1 = -41.
        // The extra 1 keeps it off shapes without width or height.
        MsdfVec2 outer = v2(g->left - (g->right - g->left) - 1, g->bottom - (g->top - g->bottom) - 1);
        MsdfSignedDistance best = {-MSDF_INFINITE, 1};
        for (u32 i = 0; i < shape->contour_count; i++)
            for (u32 j = 0; j < shape->contours[i].count; j++) {
                f64 t;
                MsdfSignedDistance d = msdf_edge_signed_distance(&shape->contours[i].edges[j], outer, &t);
                if (msdf_distance_closer(d, best)) best = d;
            }
        // A positive distance there means the outline runs the wrong way, as outside is to be
        // negative. The contours are turned together so that holes stay opposite to the shapes
        // around them.
        if (best.distance > 0)
            for (u32 i = 0; i < shape->contour_count; i++) msdf_contour_reverse(&shape->contours[i]);
    }
    g->loaded = 1;
    return true;
}

// ---- edge colouring ----

struct MsdfCorner {
    // The edge that starts at this corner.
    u32 index;
    // Length of the outline from the previous corner to this one; for the first corner it lacks
    // the part after the last corner until msdf__color_corners adds it.
    f64 prev_length;
    // Set for a corner that starts a short run, whose colour is derived from its neighbours.
    i32 minor;
    i32 color;
};

struct MsdfColorState {
    i32 color;
    u64 seed;
};

static void msdf__switch_color(MsdfColorState *st, i32 banned) {
    // When the current and the banned colour share one channel, the other two channels form a
    // colour unlike both: cyan and yellow share green, so magenta follows. No seed bit is used up
    // in this case.
    i32 combined = st->color & banned;
    if (combined == MSDF_RED || combined == MSDF_GREEN || combined == MSDF_BLUE) {
        st->color = combined ^ MSDF_WHITE;
        return;
    }
    // Rotates the three channel bits by one or two places, as the seed's lowest bit says: 011
    // becomes 110 or 101. A two-channel colour therefore changes to one of the other two.
    i32 shifted = st->color << (1 + (i32)(st->seed & 1));
    st->color = (shifted | shifted >> 3) & MSDF_WHITE;
    st->seed >>= 1;
}

static bool msdf__is_corner(MsdfVec2 a, MsdfVec2 b, f64 cross_threshold) {
    // The cross product of unit vectors is the sine of the turn, which is small again near a full
    // reversal; the dot test catches turns of 90 degrees or more.
    return dot(a, b) <= 0 || fabs(cross(a, b)) > cross_threshold;
}

static f64 msdf__edge_length(const MsdfEdge *e) {
    f64 len = 0;
    MsdfVec2 prev = msdf_edge_point(e, 0);
    // Four chords approximate the length, which is enough for comparing runs.
    for (i32 i = 1; i <= 4; i++) {
        MsdfVec2 cur = msdf_edge_point(e, 0.25 * i);
        len += length(cur - prev);
        prev = cur;
    }
    return len;
}

// One-corner contours of one or two edges: thirds, coloured c0, white, c2.
static void msdf__color_short_teardrop(MsdfContour *c, u32 corner, i32 c0, i32 c2, Allocator a) {
    MsdfEdge parts[6];
    u32 m = c->count, count = 3 * m;
    u32 k = corner;
    // Slots are chosen so that the parts begin at the corner. With the corner at edge 1, edge 0
    // fills slots 3 to 5 and edge 1 fills slots 0 to 2.
    msdf_edge_split_thirds(&c->edges[0], &parts[3 * k], &parts[3 * k + 1], &parts[3 * k + 2]);
    if (m == 2) msdf_edge_split_thirds(&c->edges[1], &parts[3 - 3 * k], &parts[4 - 3 * k], &parts[5 - 3 * k]);
    if (m == 1) {
        parts[0].color = c0;
        parts[1].color = MSDF_WHITE;
        parts[2].color = c2;
    } else {
        const i32 colors[6] = {c0, c0, MSDF_WHITE, MSDF_WHITE, c2, c2};
        for (u32 i = 0; i < 6; i++) parts[i].color = colors[i];
    }
    if (c->cap < count) {
        c->edges = alloc_array<MsdfEdge>(a, count);
        c->cap = count;
    }
    for (u32 i = 0; i < count; i++) c->edges[i] = parts[i];
    c->count = count;
}

static void msdf__color_teardrop(MsdfContour *c, u32 corner, MsdfColorState *st, Allocator a) {
    msdf__switch_color(st, 0);
    i32 c0 = st->color;
    msdf__switch_color(st, 0);
    i32 c2 = st->color;
    u32 m = c->count;
    if (m >= 3) {
        const i32 colors[3] = {c0, MSDF_WHITE, c2};
        for (u32 i = 0; i < m; i++) {
            // Spreads three colours evenly from the corner round, symmetric about the middle:
            // three edges get 0, 1, 2 and five get 0, 0, 1, 2, 2. The two sides of the corner so
            // end up with different colours.
            i32 idx = (i32)(2.0625 + i * (2.875 / (m - 1))) - 2;
            c->edges[(corner + i) % m].color = colors[idx];
        }
    } else {
        msdf__color_short_teardrop(c, corner, c0, c2, a);
    }
}

static void msdf__color_corners(MsdfContour *c, MsdfCorner *corners, u32 n, f64 final_run, MsdfColorState *st) {
    u32 major = n;
    if (n > 3) {
        // The first run wraps past the end of the edge array, so its tail is added here.
        corners[0].prev_length += final_run;
        for (u32 i = 0; i < n; i++) {
            f64 l0 = corners[i].prev_length, l1 = corners[(i + 1) % n].prev_length,
                l2 = corners[(i + 2) % n].prev_length;
            // l1 is the run that starts at corner i, and it must be shorter than both neighbours.
            // The strict tests rule out two minor corners in a row, which the colouring of minor
            // ones below relies on.
            if (l0 > l1 && l1 < l2) {
                corners[i].minor = 1;
                major--;
            }
        }
    }
    i32 initial = MSDF_BLACK;
    for (u32 i = 0; i < n; i++) {
        if (corners[i].minor) continue;
        major--;
        // The last major corner also avoids the first one's colour, because their runs meet where
        // the contour closes.
        msdf__switch_color(st, major == 0 ? initial : MSDF_BLACK);
        corners[i].color = st->color;
        if (initial == MSDF_BLACK) initial = st->color;
    }
    // Holds the last major colour, the right predecessor if the first corner is minor.
    i32 current = st->color;
    for (u32 i = 0; i < n; i++) {
        // Takes the complement of the channels both neighbours share: between cyan and yellow that
        // is magenta.
        if (corners[i].minor) corners[i].color = (current & corners[(i + 1) % n].color) ^ MSDF_WHITE;
        else current = corners[i].color;
    }
    u32 m = c->count, start = corners[0].index, spline = 0;
    i32 color = corners[0].color;
    for (u32 i = 0; i < m; i++) {
        u32 idx = (start + i) % m;
        // Edges are painted from the first corner round, changing colour as the next corner's edge
        // is reached.
        if (spline + 1 < n && corners[spline + 1].index == idx) color = corners[++spline].color;
        c->edges[idx].color = color;
    }
}

void msdf_edge_coloring(MsdfShape *shape, f64 angle_threshold, u64 seed, Allocator a) {
    static const i32 initial[3] = {MSDF_CYAN, MSDF_MAGENTA, MSDF_YELLOW};
    // The seed's remainder picks the starting colour and the quotient supplies the bits for later
    // switches. The state runs on from contour to contour, so their order affects the result.
    MsdfColorState st = {initial[seed % 3], seed / 3};
    f64 cross_threshold = sin(angle_threshold);
    u32 largest = 0;
    for (u32 i = 0; i < shape->contour_count; i++) largest = max_u32(largest, shape->contours[i].count);
    // There can be one corner per edge of the largest contour; the extra slot avoids an empty
    // allocation.
    MsdfCorner *corners = alloc_array<MsdfCorner>(a, largest + 1);
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        MsdfContour *c = &shape->contours[ci];
        if (c->count == 0) continue;
        u32 n = 0;
        f64 run = 0;
        MsdfVec2 prev_dir = msdf_edge_direction(&c->edges[c->count - 1], 1);
        for (u32 i = 0; i < c->count; i++) {
            const MsdfEdge *e = &c->edges[i];
            if (msdf__is_corner(unit(prev_dir), unit(msdf_edge_direction(e, 0)), cross_threshold)) {
                corners[n++] = {i, run, 0, 0};
                run = 0;
            }
            run += msdf__edge_length(e);
            prev_dir = msdf_edge_direction(e, 1);
        }
        // A smooth contour needs no colour change, so its edges share one colour.
        if (n == 0) {
            msdf__switch_color(&st, 0);
            for (u32 i = 0; i < c->count; i++) c->edges[i].color = st.color;
        } else if (n == 1) {
            msdf__color_teardrop(c, corners[0].index, &st, a);
        } else {
            // `run` now holds the length after the last corner, which belongs to the first
            // corner's run.
            msdf__color_corners(c, corners, n, run, &st);
        }
    }
}
