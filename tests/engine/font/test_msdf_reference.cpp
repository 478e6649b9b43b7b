// The generator's fields against a plain evaluation written out here: every
// pixel measured from scratch against every edge, with no caches, bounds or
// culling carried from pixel to pixel. The shortcuts the generator takes
// for speed must not change a single byte.
#include <math.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/font/font_test_util.h"
#include "engine/font/font_truetype.h"

namespace {

// The nearest edge for one colour channel with its curve parameter, and the closest perpendicular
// distances on either side. The start values are infinitely far outside, so a channel that no edge
// reaches reads as outside.
struct Channel {
    MsdfSignedDistance near = {-MSDF_INFINITE, 1};
    f64 negative = -MSDF_INFINITE, positive = MSDF_INFINITE;
    const MsdfEdge *edge = nullptr;
    f64 param = 0;
};

struct Selector {
    Channel ch[3];
};

struct Multi {
    f64 c[3];
    f64 true_distance;
};

MsdfVec2 sub(MsdfVec2 a, MsdfVec2 b) { return {a.x - b.x, a.y - b.y}; }
f64 dotp(MsdfVec2 a, MsdfVec2 b) { return a.x * b.x + a.y * b.y; }
f64 crossp(MsdfVec2 a, MsdfVec2 b) { return a.x * b.y - a.y * b.x; }
// A zero vector stays zero instead of turning into NaN; the strict comparisons in add_edge then
// reject it.
MsdfVec2 unitv(MsdfVec2 a) {
    f64 l = sqrt(a.x * a.x + a.y * a.y);
    return l == 0 ? MsdfVec2{0, 0} : MsdfVec2{a.x / l, a.y / l};
}
MsdfVec2 addv(MsdfVec2 a, MsdfVec2 b) { return {a.x + b.x, a.y + b.y}; }
MsdfVec2 neg(MsdfVec2 a) { return {-a.x, -a.y}; }
f64 med(f64 a, f64 b, f64 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
f64 med(const Multi &d) { return med(d.c[0], d.c[1], d.c[2]); }

// The bits of color name the channels. For each sign a channel keeps the candidate closest to
// zero, and 0 itself goes to both.
void offer(Selector &s, i32 color, f64 v) {
    for (i32 ch = 0; ch < 3; ch++) {
        if (!(color & (1 << ch))) continue;
        if (v <= 0 && v > s.ch[ch].negative) s.ch[ch].negative = v;
        if (v >= 0 && v < s.ch[ch].positive) s.ch[ch].positive = v;
    }
}

void add_edge(Selector &s, const MsdfEdge *prev, const MsdfEdge *e, const MsdfEdge *next, MsdfVec2 p) {
    f64 t;
    MsdfSignedDistance d = msdf_edge_signed_distance(e, p, &t);
    // Distance, edge and parameter change together, while the perpendicular candidates gathered so
    // far are carried over.
    for (i32 ch = 0; ch < 3; ch++)
        if ((e->color & (1 << ch)) && msdf_distance_closer(d, s.ch[ch].near))
            s.ch[ch] = {d, s.ch[ch].negative, s.ch[ch].positive, e, t};
    MsdfVec2 ap = sub(p, msdf_edge_point(e, 0)), bp = sub(p, msdf_edge_point(e, 1));
    MsdfVec2 a_dir = unitv(msdf_edge_direction(e, 0)), b_dir = unitv(msdf_edge_direction(e, 1));
    MsdfVec2 prev_dir = unitv(msdf_edge_direction(prev, 1)), next_dir = unitv(msdf_edge_direction(next, 0));
    // Before the start of the edge, the distance to its extended line is a candidate as long as
    // the point is on this edge's side of the corner bisector. With the corner at the origin, prev
    // going up and this edge going right, (-3, 4) passes: the line is 4 away, the corner 5, and -4
    // is offered for the left side.
    if (dotp(ap, unitv(addv(prev_dir, a_dir))) > 0 && dotp(ap, neg(a_dir)) > 0 &&
        fabs(crossp(ap, neg(a_dir))) < fabs(d.distance))
        offer(s, e->color, -crossp(ap, neg(a_dir)));
    // The same test at the far end, with the bisector reversed because the next edge takes over on
    // its other side.
    if (-dotp(bp, unitv(addv(b_dir, next_dir))) > 0 && dotp(bp, b_dir) > 0 &&
        fabs(crossp(bp, b_dir)) < fabs(d.distance))
        offer(s, e->color, crossp(bp, b_dir));
}

Multi distance_of(const Selector &s, MsdfVec2 p) {
    Multi r;
    for (i32 ch = 0; ch < 3; ch++) {
        const Channel &c = s.ch[ch];
        // The nearest edge's sign picks which candidate applies; that edge's own perpendicular
        // distance replaces it when smaller.
        f64 m = c.near.distance >= 0 ? c.positive : c.negative;
        if (c.edge) {
            MsdfSignedDistance d = c.near;
            msdf_edge_perpendicular_distance(c.edge, c.param, p, &d);
            if (fabs(d.distance) < fabs(m)) m = d.distance;
        }
        r.c[ch] = m;
    }
    MsdfSignedDistance best = s.ch[0].near;
    for (i32 ch = 1; ch < 3; ch++)
        if (msdf_distance_closer(s.ch[ch].near, best)) best = s.ch[ch].near;
    r.true_distance = best.distance;
    return r;
}

// Joins two selectors as if the edges of both had been offered to one. The comparison is strict,
// so on a tie the contour merged first keeps its edge.
void merge(Selector &s, const Selector &o) {
    for (i32 ch = 0; ch < 3; ch++) {
        Channel &c = s.ch[ch];
        const Channel &oc = o.ch[ch];
        if (msdf_distance_closer(oc.near, c.near)) {
            c.near = oc.near;
            c.edge = oc.edge;
            c.param = oc.param;
        }
        c.negative = std::max(c.negative, oc.negative);
        c.positive = std::min(c.positive, oc.positive);
    }
}

// Measures each contour alone, then settles which distance counts where several overlap. inner
// gathers contours of positive winding that measure 0 or more here, outer those of negative
// winding that measure 0 or less; when neither decides, the plain combination of all contours is
// the answer.
Multi pixel_distance(const MsdfShape *shape, const std::vector<i32> &winding, MsdfVec2 p) {
    u32 n = shape->contour_count;
    std::vector<Selector> sel(n);
    std::vector<Multi> dist(n);
    Selector all, inner, outer;
    for (u32 i = 0; i < n; i++) {
        const MsdfContour &c = shape->contours[i];
        for (u32 k = 0; k < c.count; k++) {
            // With four edges the order is 3, 0, 1, 2. It matters where two edges are equally
            // close, since the first one seen is kept.
            u32 cur = (k + c.count - 1) % c.count; // from the last edge round
            add_edge(sel[i], &c.edges[(cur + c.count - 1) % c.count], &c.edges[cur], &c.edges[(cur + 1) % c.count],
                     p);
        }
        dist[i] = distance_of(sel[i], p);
        merge(all, sel[i]);
        if (winding[i] > 0 && med(dist[i]) >= 0) merge(inner, sel[i]);
        if (winding[i] < 0 && med(dist[i]) <= 0) merge(outer, sel[i]);
    }
    Multi S = distance_of(all, p), I = distance_of(inner, p), O = distance_of(outer, p);
    f64 mi = med(I), mo = med(O);
    Multi result;
    i32 w;
    // An empty inner or outer selector has a median of minus infinity, so it cannot win: inner
    // fails this test by its sign, outer the next one by its magnitude.
    if (mi >= 0 && fabs(mi) <= fabs(mo)) {
        result = I;
        w = 1;
        // Among the positive contours nearer than the outer distance the deepest wins, so a side
        // buried inside an overlap does not show.
        for (u32 i = 0; i < n; i++)
            if (winding[i] > 0 && fabs(med(dist[i])) < fabs(mo) && med(dist[i]) > med(result)) result = dist[i];
    } else if (mo <= 0 && fabs(mo) < fabs(mi)) {
        result = O;
        w = -1;
        for (u32 i = 0; i < n; i++)
            if (winding[i] < 0 && fabs(med(dist[i])) < fabs(mi) && med(dist[i]) < med(result)) result = dist[i];
    } else {
        return S;
    }
    // A contour of any other winding still takes over when it agrees in sign and lies closer.
    for (u32 i = 0; i < n; i++) {
        if (winding[i] == w) continue;
        if (med(dist[i]) * med(result) >= 0 && fabs(med(dist[i])) < fabs(med(result))) result = dist[i];
    }
    // When the choice makes no difference to the median, the combined distance is preferred, whose
    // channels have seen the edges of all contours.
    return med(result) == med(S) ? S : result;
}

// Non-zero fill along each row decides the sign of the median.
void correct_signs(std::vector<f32> &px, const MsdfShape *shape, const MsdfGlyphGeometry &g) {
    i32 w = g.box_width, h = g.box_height;
    // zero is the stored value of distance 0: with a range of -6 to 6 it is 0.5. Subtracting from
    // twice that mirrors a value, 0.7 to 0.3, which negates its distance.
    f32 zero = (f32)(g.range_lower / (g.range_lower - g.range_upper)), twice = 2 * zero;
    std::vector<i8> match((size_t)w * h);
    auto flip = [&](size_t i) {
        for (i32 k = 0; k < 3; k++) px[i * 4 + k] = twice - px[i * 4 + k];
    };
    for (i32 r = 0; r < h; r++) {
        std::vector<std::pair<f64, i32>> xs;
        f64 y = (r + 0.5) / g.box_scale - g.translate_y;
        for (u32 ci = 0; ci < shape->contour_count; ci++)
            for (u32 i = 0; i < shape->contours[ci].count; i++) {
                f64 x[3];
                i32 dir[3];
                i32 k = msdf_edge_scanline(&shape->contours[ci].edges[i], y, x, dir);
                for (i32 j = 0; j < k; j++) xs.push_back({x[j], dir[j]});
            }
        std::stable_sort(xs.begin(), xs.end(), [](auto &a, auto &b) { return a.first < b.first; });
        for (i32 c = 0; c < w; c++) {
            f64 x = (c + 0.5) / g.box_scale - g.translate_x;
            // Crossings at or left of the pixel centre add their directions; any nonzero sum is
            // inside.
            i32 sum = 0;
            for (auto &cr : xs)
                if (cr.first <= x) sum += cr.second;
            size_t i = (size_t)r * w + c;
            f32 m = msdf_median(px[i * 4], px[i * 4 + 1], px[i * 4 + 2]);
            if (m != zero && (m > zero) != (sum != 0)) flip(i);
            // m is still the median from before the flip, so -1 marks a pixel that was flipped, 1
            // one that agreed, and 0 one exactly on the outline, which has no sign to test.
            match[i] = m == zero ? 0 : (m > zero) != (sum != 0) ? -1 : 1;
            // Alpha has its own test, since it may have the right sign where the median does not.
            if ((px[i * 4 + 3] > zero) != (sum != 0)) px[i * 4 + 3] = twice - px[i * 4 + 3];
        }
    }
    // Needs the marks to the right and below, so it runs once the first pass is complete. A pixel
    // on the outline is flipped when more of its four neighbours were flipped than agreed; a tie
    // leaves it alone. Its own mark stays 0, so the order of visits does not matter.
    for (i32 r = 0; r < h; r++)
        for (i32 c = 0; c < w; c++) {
            size_t i = (size_t)r * w + c;
            if (match[i] != 0) continue;
            i32 sum = (c > 0 ? match[i - 1] : 0) + (c < w - 1 ? match[i + 1] : 0) + (r > 0 ? match[i - w] : 0) +
                      (r < h - 1 ? match[i + w] : 0);
            if (sum < 0) flip(i);
        }
}

// The glyph's field by plain evaluation, over the coloured shape and the box
// the generator left in `g`, through the same artifact correction.
std::vector<u8> reference_field(const MsdfGlyphGeometry &g) {
    const MsdfShape *shape = &g.shape;
    std::vector<i32> winding(shape->contour_count);
    for (u32 i = 0; i < shape->contour_count; i++) winding[i] = msdf_contour_winding(&shape->contours[i]);
    i32 w = g.box_width, h = g.box_height;
    f64 span = g.range_upper - g.range_lower;
    std::vector<f32> px((size_t)w * h * 4);
    for (i32 r = 0; r < h; r++)
        for (i32 c = 0; c < w; c++) {
            MsdfVec2 p = {(c + 0.5) / g.box_scale - g.translate_x, (r + 0.5) / g.box_scale - g.translate_y};
            Multi d = pixel_distance(shape, winding, p);
            f32 *o = &px[((size_t)r * w + c) * 4];
            for (i32 k = 0; k < 3; k++) o[k] = (f32)((d.c[k] - g.range_lower) / span);
            o[3] = (f32)((d.true_distance - g.range_lower) / span);
        }
    // Signs come first, because the artifact search interpolates these same values and a wrong
    // sign could pass for an artifact.
    correct_signs(px, shape, g);
    MsdfProjection proj = {g.box_scale, g.box_scale, g.translate_x, g.translate_y};
    std::vector<u8> stencil((size_t)w * h);
    // Protection has to be in the mask before the search, which flags protected texels only on a
    // change of sign.
    msdf_ec_protect_corners(stencil.data(), shape, w, h, &proj);
    msdf_ec_protect_edges(stencil.data(), px.data(), w, h, 4, &proj, 1 / span);
    msdf_ec_find_errors(stencil.data(), px.data(), w, h, 4, &proj, 1 / span);
    msdf_ec_apply(stencil.data(), px.data(), w, h, 4);
    std::vector<u8> out(px.size());
    for (size_t i = 0; i < px.size(); i++) {
        f32 v = 256.0f * px[i];
        // The negated comparison sends NaN to 0 along with the negatives. Clamping precedes the
        // cast because converting a float beyond the byte's range is undefined; a field value of
        // 0.5 becomes 128.
        out[i] = !(v > 0) ? 0 : v > 255 ? 255 : (u8)v;
    }
    return out;
}

void expect_same_as_reference(const FontSourceOps &ops, u32 cp, f64 unit_scale, Allocator a,
                              const std::string &what) {
    MsdfGlyphGeometry g = {};
    u8 *px = nullptr;
    // A failed ASSERT leaves only this helper, so the caller's arena cleanup still runs. The
    // reference is built from g after this call, hence over the same colours, split edges and box.
    ASSERT_EQ(msdf_generate_glyph(&ops, cp, unit_scale, &g, &px, a), 1) << what;
    ASSERT_NE(px, nullptr) << what;
    std::vector<u8> want = reference_field(g);
    // first stays at the array size when nothing differs; index 1001 would be pixel 250, channel
    // 1.
    size_t differ = 0, first = want.size();
    for (size_t i = 0; i < want.size(); i++)
        if (px[i] != want[i]) {
            differ++;
            first = std::min(first, i);
        }
    EXPECT_EQ(differ, 0u) << what << ": first at pixel " << first / 4 << " channel " << first % 4 << ": "
                          << (first < want.size() ? (int)px[first] : -1) << " against "
                          << (first < want.size() ? (int)want[first] : -1);
}

Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(MsdfReference, RealGlyphsMatchPlainEvaluation) {
    const u32 codepoints[] = {'A', 'g', 'O', '@', '&', '%', '8', 'W', 'i', 'Q', 's', 0xE9, 0xDF, 0xC5, 0x416};
    for (const char *file : {"DejaVuSans.ttf", "DejaVuSerif-Italic.ttf", "DejaVuSans-Bold.ttf"}) {
        Bytes font = read_file(std::string("/usr/share/fonts/truetype/dejavu/") + file);
        ASSERT_FALSE(font.empty()) << file;
        TestArena t;
        FontTtf *ttf = font_ttf_open(font.data(), (u32)font.size(), t.alloc());
        ASSERT_NE(ttf, nullptr);
        FontSourceOps ops = font_ttf_source_ops(ttf);
        for (u32 cp : codepoints) {
            ArenaTemp tmp = arena_temp_begin(t.arena);
            expect_same_as_reference(ops, cp, 1.0 / font_ttf_units_per_em(ttf), t.alloc(),
                                     std::string(file) + " U+" + std::to_string(cp));
            arena_temp_end(tmp);
        }
    }
}

// Cubic outlines (as in CFF fonts) and a contour of one curve, which the
// colouring splits, through the same comparison.
TEST(MsdfReference, CubicOutlinesMatchPlainEvaluation) {
    // The single loop starts and ends at (0, 0), so before splitting its one edge would be its own
    // neighbour on both sides.
    struct Case {
        const char *name;
        std::vector<FontOutlineVertex> outline;
    } cases[] = {
        {"rounded blob with a hole", OutlineBuilder()
                                         .move(100, 0)
                                         .cubic(20, 0, 0, 300, 80, 700)
                                         .line(500, 700)
                                         .cubic(700, 500, 650, 100, 100, 0)
                                         .move(250, 200)
                                         .line(300, 500)
                                         .cubic(400, 520, 450, 300, 250, 200)
                                         .v},
        {"single loop", OutlineBuilder().move(0, 0).cubic(-400, 600, 1000, 600, 0, 0).v},
        {"stroke overlap", OutlineBuilder()
                               .rect(0, 0, 600, 150)
                               .move(200, -100)
                               .cubic(250, 300, 350, 300, 400, -100)
                               .line(200, -100)
                               .v},
    };
    for (Case &c : cases) {
        TestArena t;
        FakeSource src;
        src.outline = c.outline;
        FontSourceOps ops = src.ops();
        expect_same_as_reference(ops, 'A', 1.0 / 1000, t.alloc(), c.name);
    }
}
