// Glyph generation: box fitting, the per-pixel channel selectors, scanline
// sign correction and artifact correction of the float field.
#include "engine/font/font_msdf.h"
#include "engine/font/font_msdf_internal.h"

// ---- box fitting ----

// Box sides from outside geometry: a huge or broken extent becomes a size
// that fails the cell fit instead of overflowing.
static i32 msdf__box_side(f64 v) {
    if (!(v >= 0)) return 0;
    return v > 16777216.0 ? 16777216 : (i32)v;
}

void msdf_shape_bound_miters(const MsdfShape *shape, f64 *l, f64 *b, f64 *r, f64 *t, f64 border,
                             f64 miter_limit, i32 polarity) {
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        const MsdfContour *c = &shape->contours[ci];
        if (c->count == 0) continue;
        MsdfVec2 prev_dir = unit(msdf_edge_direction(&c->edges[c->count - 1], 1));
        for (u32 i = 0; i < c->count; i++) {
            const MsdfEdge *e = &c->edges[i];
            MsdfVec2 dir = -unit(msdf_edge_direction(e, 0));
            if (polarity * cross(prev_dir, dir) >= 0) {
                f64 q = 0.5 * (1 - dot(prev_dir, dir));
                f64 miter = q > 0 ? fmin(1 / sqrt(q), miter_limit) : miter_limit;
                MsdfVec2 p = e->p[0] + (border * miter) * unit(prev_dir + dir);
                if (p.x < *l) *l = p.x;
                if (p.y < *b) *b = p.y;
                if (p.x > *r) *r = p.x;
                if (p.y > *t) *t = p.y;
            }
            prev_dir = unit(msdf_edge_direction(e, 1));
        }
    }
}

void msdf_glyph_wrap_box(MsdfGlyphGeometry *g, f64 scale, f64 range, f64 miter_limit, f64 margin) {
    f64 s = scale * g->geometry_scale;
    g->range_lower = -0.5 * range / s;
    g->range_upper = 0.5 * range / s;
    g->box_scale = s;
    g->margin = margin;
    if (!(g->left < g->right && g->bottom < g->top)) {
        g->box_width = g->box_height = 0;
        g->translate_x = g->translate_y = 0;
        return;
    }
    f64 l = g->left + g->range_lower, b = g->bottom + g->range_lower;
    f64 r = g->right - g->range_lower, t = g->top - g->range_lower;
    if (miter_limit > 0) msdf_shape_bound_miters(&g->shape, &l, &b, &r, &t, g->range_upper, miter_limit, 1);
    f64 pad = margin / s;
    l -= pad;
    b -= pad;
    r += pad;
    t += pad;
    f64 w = s * (r - l);
    g->box_width = msdf__box_side(ceil(w) + 1);
    g->translate_x = -l + 0.5 * (g->box_width - w) / s;
    f64 low = floor(s * b - 0.5), high = ceil(s * t + 0.5);
    g->box_height = msdf__box_side(high - low);
    g->translate_y = -low / s;
}

// ---- per-pixel selectors ----

// Where an edge was last measured and how far it was: the edge cannot be
// nearer than that distance less the distance moved since.
struct MsdfEdgeCache {
    MsdfVec2 point;
    f64 abs_distance;
    // The row's share of the per-pixel sums below (y is fixed along a row):
    // the box's vertical gap squared, and the y terms of the ends' wedge
    // sides and perpendiculars.
    f64 box_dy2;
    f64 a_side_y, a_behind_y, a_cross_y;
    f64 b_side_y, b_behind_y, b_cross_y;
};

// What a pixel needs of an edge besides its distance, fixed per call: its
// ends, their unit tangents, the bisectors with the neighbouring edges that
// bound the regions its ends own, and the box of its control points, which
// holds the whole curve.
struct MsdfEdgeFrame {
    const MsdfEdge *edge;
    MsdfVec2 a, b;
    MsdfVec2 a_dir, b_dir;
    MsdfVec2 a_bisector, b_bisector;
    f64 left, bottom, right, top;
    f64 magnitude; // largest coordinate, for the rounding allowance
    MsdfDistanceTerms terms;
};

struct MsdfChannelSelector {
    MsdfSignedDistance min_true;
    f64 min_negative;
    f64 min_positive;
    const MsdfEdgeFrame *near_edge;
    f64 near_param;
};

static MsdfEdgeFrame msdf__edge_frame(const MsdfEdge *prev, const MsdfEdge *e, const MsdfEdge *next) {
    MsdfEdgeFrame f;
    f.edge = e;
    f.a = msdf_edge_point(e, 0);
    f.b = msdf_edge_point(e, 1);
    f.a_dir = unit(msdf_edge_direction(e, 0));
    f.b_dir = unit(msdf_edge_direction(e, 1));
    f.a_bisector = unit(unit(msdf_edge_direction(prev, 1)) + f.a_dir);
    f.b_bisector = unit(f.b_dir + unit(msdf_edge_direction(next, 0)));
    f.terms = msdf_distance_terms(e);
    i32 points = e->kind >= MSDF_EDGE_LINEAR && e->kind <= MSDF_EDGE_CUBIC ? e->kind + 1 : 0;
    f.left = f.bottom = INFINITY;
    f.right = f.top = -INFINITY;
    f.magnitude = 0;
    for (i32 i = 0; i < points; i++) {
        MsdfVec2 q = e->p[i];
        f.left = fmin(f.left, q.x);
        f.bottom = fmin(f.bottom, q.y);
        f.right = fmax(f.right, q.x);
        f.top = fmax(f.top, q.y);
        f.magnitude = fmax(f.magnitude, fmax(fabs(q.x), fabs(q.y)));
    }
    // An edge of unknown kind has no box: it is never culled by one.
    if (points == 0) {
        f.left = f.bottom = -INFINITY;
        f.right = f.top = INFINITY;
    }
    return f;
}

// The perpendicular extension over the precomputed ends.
static void msdf__extend_perpendicular(const MsdfEdgeFrame *f, f64 t, MsdfVec2 q, MsdfSignedDistance *d) {
    if (t < 0) {
        MsdfVec2 aq = q - f->a;
        if (dot(aq, f->a_dir) < 0) {
            f64 pd = cross(aq, f->a_dir);
            if (fabs(pd) <= fabs(d->distance)) *d = {pd, 0};
        }
    } else if (t > 1) {
        MsdfVec2 bq = q - f->b;
        if (dot(bq, f->b_dir) > 0) {
            f64 pd = cross(bq, f->b_dir);
            if (fabs(pd) <= fabs(d->distance)) *d = {pd, 0};
        }
    }
}

struct MsdfContourSelector {
    MsdfVec2 point;
    MsdfChannelSelector ch[3];
    // Per colour mask, the largest nearest distance among its channels: how
    // near an edge of that colour must possibly be to matter.
    f64 reach[8];
};

static inline f64 msdf__max(f64 a, f64 b) { return a > b ? a : b; }

static inline void msdf__update_reach(MsdfContourSelector *s) {
    f64 r = fabs(s->ch[0].min_true.distance), g = fabs(s->ch[1].min_true.distance),
        b = fabs(s->ch[2].min_true.distance);
    // A NaN nearest is never replaced: it sets no reach.
    if (!(r > 0)) r = 0;
    if (!(g > 0)) g = 0;
    if (!(b > 0)) b = 0;
    f64 rg = msdf__max(r, g);
    s->reach[0] = 0;
    s->reach[1] = r;
    s->reach[2] = g;
    s->reach[3] = rg;
    s->reach[4] = b;
    s->reach[5] = msdf__max(r, b);
    s->reach[6] = msdf__max(g, b);
    s->reach[7] = msdf__max(rg, b);
}

// r, g, b and the true distance.
struct MsdfMultiDistance {
    f64 c[3];
    f64 true_distance;
};

static void msdf__selector_init(MsdfContourSelector *s) {
    s->point = {0, 0};
    for (MsdfChannelSelector &c : s->ch) c = {{-MSDF_INFINITE, 1}, -MSDF_INFINITE, MSDF_INFINITE, nullptr, 0};
}

// `delta` is 1.001 |p - the selector's point|; every contour's selector
// moves from the same previous pixel, so the caller works it out once.
static void msdf_selector_reset(MsdfContourSelector *s, MsdfVec2 p, f64 delta) {
    for (MsdfChannelSelector &c : s->ch) {
        c.min_true.distance += (c.min_true.distance > 0 ? 1 : -1) * delta;
        c.min_negative = -fabs(c.min_true.distance);
        c.min_positive = fabs(c.min_true.distance);
        c.near_edge = nullptr;
        c.near_param = 0;
    }
    s->point = p;
    msdf__update_reach(s);
}

// Whether offering perpendicular distance v would change any channel of the
// colour.
static bool msdf__offer_helps(const MsdfContourSelector *s, i32 color, f64 v) {
    for (i32 ch = 0; ch < 3; ch++) {
        if (!(color & (1 << ch))) continue;
        const MsdfChannelSelector &c = s->ch[ch];
        if ((v <= 0 && v > c.min_negative) || (v >= 0 && v < c.min_positive)) return true;
    }
    return false;
}

static void msdf__offer_perpendicular(MsdfContourSelector *s, i32 color, f64 v) {
    for (i32 ch = 0; ch < 3; ch++) {
        if (!(color & (1 << ch))) continue;
        MsdfChannelSelector &c = s->ch[ch];
        if (v <= 0 && v > c.min_negative) c.min_negative = v;
        if (v >= 0 && v < c.min_positive) c.min_positive = v;
    }
}

static void msdf__edge_row(MsdfEdgeCache *cache, const MsdfEdgeFrame *f, f64 y) {
    f64 ay = y - f->a.y, by = y - f->b.y;
    cache->a_side_y = ay * f->a_bisector.y;
    cache->a_behind_y = ay * -f->a_dir.y;
    cache->a_cross_y = ay * -f->a_dir.x;
    cache->b_side_y = by * f->b_bisector.y;
    cache->b_behind_y = by * f->b_dir.y;
    cache->b_cross_y = by * f->b_dir.x;
    // Ternaries, not fmax: a NaN coordinate must give 0 here (never culled).
    f64 dy = f->bottom - y;
    if (y - f->top > dy) dy = y - f->top;
    if (!(dy > 0)) dy = 0;
    cache->box_dy2 = dy * dy;
}

// True when the edge's distance from p is certainly farther than every
// nearest distance of its channels, so measuring it could change none: the
// curve lies in the box of its control points, and it is no nearer than its
// last measured distance less 1.001 times the distance moved since (the
// factor covers rounding). A tie must still be measured (the dot decides).
// `tol` allows for rounding in the box test.
static bool msdf__edge_beyond(const MsdfContourSelector *s, const MsdfEdgeCache *cache, const MsdfEdgeFrame *f,
                              MsdfVec2 p, f64 tol) {
    f64 m = s->reach[f->edge->color & 7];
    f64 dx = f->left - p.x;
    if (p.x - f->right > dx) dx = p.x - f->right;
    if (!(dx > 0)) dx = 0;
    f64 reach = m + tol;
    if (dx * dx + cache->box_dy2 > reach * reach) return true;
    f64 gap = cache->abs_distance - m;
    if (!(gap > 0)) return false;
    MsdfVec2 moved = p - cache->point;
    return gap * gap > 1.002001 * dot(moved, moved);
}

// Measures the edge only when it can change the selector: when it may be
// nearer than a channel's nearest, or when one of its ends' perpendicular
// distances (exact and cheap, so computed first) would tighten a channel's
// bound and only the edge's distance can tell whether it applies.
static void msdf_selector_add_edge(MsdfContourSelector *s, MsdfEdgeCache *cache, const MsdfEdgeFrame *f, f64 tol) {
    const MsdfEdge *e = f->edge;
    MsdfVec2 p = s->point;
    f64 ax = p.x - f->a.x, bx = p.x - f->b.x;
    MsdfVec2 a_dir = f->a_dir, b_dir = f->b_dir;
    f64 a_perp = 0, b_perp = 0;
    bool a_offer = false, b_offer = false;
    if (ax * f->a_bisector.x + cache->a_side_y > 0 && ax * -a_dir.x + cache->a_behind_y > 0) {
        a_perp = ax * -a_dir.y - cache->a_cross_y;
        a_offer = msdf__offer_helps(s, e->color, -a_perp);
    }
    if (-(bx * f->b_bisector.x + cache->b_side_y) > 0 && bx * b_dir.x + cache->b_behind_y > 0) {
        b_perp = bx * b_dir.y - cache->b_cross_y;
        b_offer = msdf__offer_helps(s, e->color, b_perp);
    }
    if (!a_offer && !b_offer && msdf__edge_beyond(s, cache, f, p, tol)) return;
    f64 t;
    MsdfSignedDistance d = e->kind == MSDF_EDGE_QUADRATIC ? msdf_quadratic_distance_with(e, &f->terms, p, &t)
                           : e->kind == MSDF_EDGE_LINEAR  ? msdf_linear_distance_with(e, &f->terms, p, &t)
                                                          : msdf_edge_signed_distance(e, p, &t);
    bool nearer = false;
    for (i32 ch = 0; ch < 3; ch++) {
        if (!(e->color & (1 << ch))) continue;
        MsdfChannelSelector &c = s->ch[ch];
        if (msdf_distance_closer(d, c.min_true)) {
            c.min_true = d;
            c.near_edge = f;
            c.near_param = t;
            nearer = true;
        }
    }
    if (nearer) msdf__update_reach(s);
    cache->point = p;
    cache->abs_distance = fabs(d.distance);
    if (a_offer && fabs(a_perp) < fabs(d.distance)) msdf__offer_perpendicular(s, e->color, -a_perp);
    if (b_offer && fabs(b_perp) < fabs(d.distance)) msdf__offer_perpendicular(s, e->color, b_perp);
}

static f64 msdf_channel_distance(const MsdfChannelSelector *c, MsdfVec2 p) {
    f64 m = c->min_true.distance >= 0 ? c->min_positive : c->min_negative;
    if (c->near_edge) {
        MsdfSignedDistance d = c->min_true;
        msdf__extend_perpendicular(c->near_edge, c->near_param, p, &d);
        if (fabs(d.distance) < fabs(m)) m = d.distance;
    }
    return m;
}

static MsdfMultiDistance msdf__channels_distance(const MsdfChannelSelector *chs, MsdfVec2 p) {
    MsdfMultiDistance r;
    for (i32 ch = 0; ch < 3; ch++) r.c[ch] = msdf_channel_distance(&chs[ch], p);
    MsdfSignedDistance best = chs[0].min_true;
    for (i32 ch = 1; ch < 3; ch++)
        if (msdf_distance_closer(chs[ch].min_true, best)) best = chs[ch].min_true;
    r.true_distance = best.distance;
    return r;
}

static MsdfMultiDistance msdf_selector_distance(const MsdfContourSelector *s) {
    return msdf__channels_distance(s->ch, s->point);
}

static void msdf__channels_init(MsdfChannelSelector *chs) {
    for (i32 ch = 0; ch < 3; ch++) chs[ch] = {{-MSDF_INFINITE, 1}, -MSDF_INFINITE, MSDF_INFINITE, nullptr, 0};
}

static void msdf_selector_merge(MsdfChannelSelector *chs, const MsdfContourSelector *o) {
    for (i32 ch = 0; ch < 3; ch++) {
        MsdfChannelSelector &c = chs[ch];
        const MsdfChannelSelector &oc = o->ch[ch];
        if (msdf_distance_closer(oc.min_true, c.min_true)) {
            c.min_true = oc.min_true;
            c.near_edge = oc.near_edge;
            c.near_param = oc.near_param;
        }
        if (oc.min_negative > c.min_negative) c.min_negative = oc.min_negative;
        if (oc.min_positive < c.min_positive) c.min_positive = oc.min_positive;
    }
}

static inline f64 msdf__median_distance(const MsdfMultiDistance &d) { return median64(d.c[0], d.c[1], d.c[2]); }

// The distance of a combined selector: nothing merged gives the fresh
// selector's, and the same contours merged in the same order as into `all`
// give the same record as all's.
static MsdfMultiDistance msdf__combined_distance(const MsdfChannelSelector *chs, u32 merged, u32 count,
                                                 const MsdfMultiDistance &all, MsdfVec2 p) {
    if (merged == 0) return {{-MSDF_INFINITE, -MSDF_INFINITE, -MSDF_INFINITE}, -MSDF_INFINITE};
    if (merged == count) return all;
    return msdf__channels_distance(chs, p);
}

static MsdfMultiDistance msdf_combine_contours(const MsdfContourSelector *sel, const i32 *winding,
                                               MsdfMultiDistance *dist, u32 count, MsdfVec2 p) {
    MsdfChannelSelector all[3], inner[3], outer[3];
    msdf__channels_init(all);
    msdf__channels_init(inner);
    msdf__channels_init(outer);
    u32 inners = 0, outers = 0;
    for (u32 i = 0; i < count; i++) {
        dist[i] = msdf_selector_distance(&sel[i]);
        f64 m = msdf__median_distance(dist[i]);
        msdf_selector_merge(all, &sel[i]);
        if (winding[i] > 0 && m >= 0) {
            msdf_selector_merge(inner, &sel[i]);
            inners++;
        }
        if (winding[i] < 0 && m <= 0) {
            msdf_selector_merge(outer, &sel[i]);
            outers++;
        }
    }
    MsdfMultiDistance S = msdf__channels_distance(all, p);
    MsdfMultiDistance I = msdf__combined_distance(inner, inners, count, S, p);
    MsdfMultiDistance O = msdf__combined_distance(outer, outers, count, S, p);
    f64 mi = msdf__median_distance(I), mo = msdf__median_distance(O);
    MsdfMultiDistance result;
    i32 w;
    if (mi >= 0 && fabs(mi) <= fabs(mo)) {
        result = I;
        w = 1;
        for (u32 i = 0; i < count; i++) {
            f64 m = msdf__median_distance(dist[i]);
            if (winding[i] > 0 && fabs(m) < fabs(mo) && m > msdf__median_distance(result)) result = dist[i];
        }
    } else if (mo <= 0 && fabs(mo) < fabs(mi)) {
        result = O;
        w = -1;
        for (u32 i = 0; i < count; i++) {
            f64 m = msdf__median_distance(dist[i]);
            if (winding[i] < 0 && fabs(m) < fabs(mi) && m < msdf__median_distance(result)) result = dist[i];
        }
    } else {
        return S;
    }
    for (u32 i = 0; i < count; i++) {
        if (winding[i] == w) continue;
        f64 m = msdf__median_distance(dist[i]), mr = msdf__median_distance(result);
        if (m * mr >= 0 && fabs(m) < fabs(mr)) result = dist[i];
    }
    return msdf__median_distance(result) == msdf__median_distance(S) ? S : result;
}

// ---- scanline sign correction ----

struct MsdfCrossing {
    f64 x;
    i32 dir;
};

// Every edge's crossings with the line at y, sorted by x, directions turned
// into running winding sums. Returns the count.
static u32 msdf_shape_scanline(const MsdfShape *shape, f64 y, MsdfCrossing *out) {
    u32 n = 0;
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        const MsdfContour *c = &shape->contours[ci];
        for (u32 i = 0; i < c->count; i++) {
            f64 x[3];
            i32 dir[3];
            i32 k = msdf_edge_scanline(&c->edges[i], y, x, dir);
            for (i32 j = 0; j < k; j++) out[n++] = {x[j], dir[j]};
        }
    }
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && out[j].x < out[j - 1].x; j--) {
            MsdfCrossing tmp = out[j];
            out[j] = out[j - 1];
            out[j - 1] = tmp;
        }
    i32 sum = 0;
    for (u32 i = 0; i < n; i++) {
        sum += out[i].dir;
        out[i].dir = sum;
    }
    return n;
}

static void msdf__flip_channels(f32 *px, f32 double_zero) {
    for (i32 i = 0; i < 3; i++) px[i] = double_zero - px[i];
}

static void msdf__correct_signs(MsdfBitmap *bm, const MsdfShape *shape, u32 edge_total, f64 sx, f64 sy, f64 tx,
                                f64 ty, f64 lower, f64 upper, Allocator a) {
    i32 w = bm->width, h = bm->height, n = bm->channels;
    f32 zero = lower == upper ? 0.5f : (f32)(lower / (lower - upper));
    f32 double_zero = 2 * zero;
    i8 *match = alloc_array<i8>(a, (u64)w * h);
    MsdfCrossing *crossings = alloc_array<MsdfCrossing>(a, 3 * (u64)edge_total + 16);
    bool ambiguous = false;
    for (i32 r = 0; r < h; r++) {
        u32 count = msdf_shape_scanline(shape, (r + 0.5) / sy - ty, crossings);
        u32 next = 0;
        i32 sum = 0;
        for (i32 c = 0; c < w; c++) {
            f64 x = (c + 0.5) / sx - tx;
            while (next < count && crossings[next].x <= x) sum = crossings[next++].dir;
            bool filled = sum != 0;
            f32 *px = bm->pixels + ((u64)r * w + c) * n;
            f32 m = msdf_median(px[0], px[1], px[2]);
            i8 *mt = &match[(u64)r * w + c];
            if (m == zero) {
                ambiguous = true;
            } else if ((m > zero) != filled) {
                msdf__flip_channels(px, double_zero);
                *mt = -1;
            } else {
                *mt = 1;
            }
            if (n == 4 && (px[3] > zero) != filled) px[3] = double_zero - px[3];
        }
    }
    if (!ambiguous) return;
    for (i32 r = 0; r < h; r++)
        for (i32 c = 0; c < w; c++) {
            u64 i = (u64)r * w + c;
            f32 m = msdf_median(bm->pixels[i * n], bm->pixels[i * n + 1], bm->pixels[i * n + 2]);
            if (m != zero || match[i] != 0) continue;
            i32 sum = 0;
            if (c > 0) sum += match[i - 1];
            if (c < w - 1) sum += match[i + 1];
            if (r > 0) sum += match[i - w];
            if (r < h - 1) sum += match[i + w];
            if (sum < 0) msdf__flip_channels(bm->pixels + i * n, double_zero);
        }
}

// ---- field generation ----

void msdf_generate(MsdfBitmap *bm, const MsdfShape *shape, f64 sx, f64 sy, f64 tx, f64 ty, f64 lower, f64 upper,
                   Allocator a) {
    u32 contours = shape->contour_count, edge_total = 0;
    u32 *first_cache = alloc_array<u32>(a, contours + 1);
    for (u32 i = 0; i < contours; i++) {
        first_cache[i] = edge_total;
        edge_total += shape->contours[i].count;
    }
    MsdfEdgeCache *caches = alloc_array<MsdfEdgeCache>(a, edge_total + 1);
    MsdfEdgeFrame *frames = alloc_array<MsdfEdgeFrame>(a, edge_total + 1);
    for (u32 ci = 0; ci < contours; ci++) {
        const MsdfContour *ct = &shape->contours[ci];
        for (u32 i = 0; i < ct->count; i++) {
            const MsdfEdge *prev = &ct->edges[(i + ct->count - 1) % ct->count];
            const MsdfEdge *next = &ct->edges[(i + 1) % ct->count];
            frames[first_cache[ci] + i] = msdf__edge_frame(prev, &ct->edges[i], next);
        }
    }
    MsdfContourSelector *sel = alloc_array<MsdfContourSelector>(a, contours + 1);
    MsdfMultiDistance *dist = alloc_array<MsdfMultiDistance>(a, contours + 1);
    i32 *winding = alloc_array<i32>(a, contours + 1);
    for (u32 i = 0; i < contours; i++) {
        msdf__selector_init(&sel[i]);
        winding[i] = msdf_contour_winding(&shape->contours[i]);
    }
    i32 w = bm->width, h = bm->height, n = bm->channels;
    f64 span = upper - lower;
    // The rounding allowance of the box test, from the largest coordinate of
    // the shape and of the sample points.
    f64 largest = 0;
    for (u32 i = 0; i < edge_total; i++) largest = fmax(largest, frames[i].magnitude);
    f64 far_x = fmax(fabs(0.5 / sx - tx), fabs((w - 0.5) / sx - tx));
    f64 far_y = fmax(fabs(0.5 / sy - ty), fabs((h - 0.5) / sy - ty));
    f64 tol = 1e-9 * (largest + far_x + far_y);
    for (i32 r = 0; r < h; r++) {
        f64 y = (r + 0.5) / sy - ty;
        for (u32 i = 0; i < edge_total; i++) msdf__edge_row(&caches[i], &frames[i], y);
        for (i32 k = 0; k < w; k++) {
            i32 c = r & 1 ? w - 1 - k : k;
            MsdfVec2 p = v2((c + 0.5) / sx - tx, (r + 0.5) / sy - ty);
            f64 delta = contours ? 1.001 * length(p - sel[0].point) : 0;
            for (u32 ci = 0; ci < contours; ci++) {
                msdf_selector_reset(&sel[ci], p, delta);
                // From the last edge round to the one before it.
                u32 m = shape->contours[ci].count, base = first_cache[ci];
                for (u32 i = m - 1, k2 = 0; k2 < m; k2++, i = k2 - 1)
                    msdf_selector_add_edge(&sel[ci], &caches[base + i], &frames[base + i], tol);
            }
            MsdfMultiDistance d = msdf_combine_contours(sel, winding, dist, contours, p);
            f32 *px = bm->pixels + ((u64)r * w + c) * n;
            for (i32 ch = 0; ch < 3; ch++) px[ch] = (f32)((d.c[ch] - lower) / span);
            if (n == 4) px[3] = (f32)((d.true_distance - lower) / span);
        }
    }
    msdf__correct_signs(bm, shape, edge_total, sx, sy, tx, ty, lower, upper, a);
    MsdfProjection proj = {sx, sy, tx, ty};
    u8 *stencil = alloc_array<u8>(a, (u64)w * h + 1);
    f64 k = 1 / span;
    msdf_ec_protect_corners(stencil, shape, w, h, &proj);
    msdf_ec_protect_edges(stencil, bm->pixels, w, h, n, &proj, k);
    msdf_ec_find_errors(stencil, bm->pixels, w, h, n, &proj, k);
    msdf_ec_apply(stencil, bm->pixels, w, h, n);
}

// ---- glyph generation ----

static u8 msdf__to_byte(f32 v) {
    f32 s = 256.0f * v;
    if (!(s > 0)) return 0; // NaN too
    if (s > 255) s = 255;
    return (u8)s;
}

i32 msdf_generate_glyph(const FontSourceOps *ops, u32 codepoint, f64 geometry_scale, MsdfGlyphGeometry *g,
                        u8 **pixels, Allocator a) {
    *pixels = nullptr;
    g->loaded = msdf_glyph_load(g, ops, codepoint, geometry_scale, a) ? 1 : 0;
    if (!g->loaded) {
        u32 glyph = ops->glyph_index(ops->user, codepoint);
        g->codepoint = codepoint;
        g->advance = ops->advance(ops->user, glyph) * geometry_scale;
        g->box_width = g->box_height = 0;
        return 1;
    }
    if (!(g->left < g->right && g->bottom < g->top)) {
        g->box_width = g->box_height = 0;
        return 1;
    }
    f64 scale = 32.0;
    const f64 range = 12.0;
    bool fits = false;
    for (i32 i = 0; i < 4; i++) {
        msdf_glyph_wrap_box(g, scale, range, 1.0, 0);
        if (g->box_width <= MSDF_CELL_PIXELS && g->box_height <= MSDF_CELL_PIXELS) {
            fits = true;
            break;
        }
        scale = scale * 62.0 / (f64)max_u32((u32)g->box_width, (u32)g->box_height);
    }
    if (!fits) {
        msdf_glyph_wrap_box(g, scale, range, 1.0, 0);
        if (g->box_width > MSDF_CELL_PIXELS || g->box_height > MSDF_CELL_PIXELS) return 0;
    }
    msdf_edge_coloring(&g->shape, 3.0, 0, a);
    u64 count = (u64)g->box_width * g->box_height;
    MsdfBitmap bm = {alloc_array<f32>(a, count * 4), g->box_width, g->box_height, 4};
    msdf_generate(&bm, &g->shape, g->box_scale, g->box_scale, g->translate_x, g->translate_y, g->range_lower,
                  g->range_upper, a);
    u8 *out = alloc_array<u8>(a, count * 4);
    for (u64 i = 0; i < count * 4; i++) out[i] = msdf__to_byte(bm.pixels[i]);
    *pixels = out;
    return 1;
}
