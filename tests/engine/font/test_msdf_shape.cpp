// Outline import, normalisation, winding, loading and edge colouring.
#include <math.h>

#include <gtest/gtest.h>

#include "engine/font/font_test_util.h"
#include "lib/thread_context.h"

// The shape returned by value points into memory from the given allocator, so the caller's arena
// must outlive it. The import result is dropped: an outline without a move yields no contours, and
// callers that index contours[0] must not pass one.
static MsdfShape import(const OutlineBuilder &o, Allocator a) {
    MsdfShape s;
    font_shape_from_outline(&s, o.v.data(), (u32)o.v.size(), a);
    return s;
}

TEST(MsdfShape, ImportClosesContoursAndDropsDegenerateRecords) {
    struct Case {
        const char *name;
        OutlineBuilder o;
        bool ok;
        // Edge kinds in order, 1 for a line, 2 for a quadratic and 3 for a cubic. An inner empty
        // list is a contour that exists but has no edges, as after "line back to start". The open
        // triangle's two lines give three edges because closing adds one, while the closed
        // triangle's own third line gets no fourth.
        std::vector<std::vector<i32>> kinds; // per contour
    } cases[] = {
        {"open triangle", OutlineBuilder().move(0, 0).line(10, 0).line(5, 8), true, {{1, 1, 1}}},
        {"closed triangle", OutlineBuilder().move(0, 0).line(10, 0).line(5, 8).line(0, 0), true, {{1, 1, 1}}},
        {"line back to start", OutlineBuilder().move(3, 3).line(3, 3), true, {{}}},
        {"move after move", OutlineBuilder().move(0, 0).move(1, 1).line(4, 1).line(1, 5), true, {{}, {1, 1, 1}}},
        {"records before the first move", OutlineBuilder().line(5, 5).quad(1, 1, 2, 2).move(0, 0).line(4, 0).line(0, 4),
         true, {{1, 1, 1}}},
        {"quadratic back to its start", OutlineBuilder().move(0, 0).quad(5, 5, 0, 0).line(4, 0).line(0, 4), true,
         {{1, 1, 1}}},
        {"cubic loop kept", OutlineBuilder().move(0, 0).cubic(10, 10, -10, 10, 0, 0), true, {{3}}},
        {"cubic collapsed to a point", OutlineBuilder().move(0, 0).cubic(1, 1, 2, 2, 0, 0).line(4, 0).line(0, 4),
         true, {{1, 1, 1}}},
        {"unknown kind skipped", OutlineBuilder().move(0, 0).add(9, 0, 0, 0, 0, 7, 7).line(4, 0).quad(4, 4, 0, 4),
         true, {{1, 2, 1}}},
        {"no move", OutlineBuilder().line(1, 1).line(2, 0), false, {}},
    };
    for (Case &c : cases) {
        ScratchArena s;
        MsdfShape shape;
        // The shape is left uninitialised here, so the import has to set contour_count even when
        // it fails: the "no move" case reads it below and expects 0.
        EXPECT_EQ(font_shape_from_outline(&shape, c.o.v.data(), (u32)c.o.v.size(), s.alloc()), c.ok) << c.name;
        // Fatal on a mismatch, because the loop below uses the same index for the shape and for
        // the expected lists.
        ASSERT_EQ(shape.contour_count, c.kinds.size()) << c.name;
        for (u32 i = 0; i < shape.contour_count; i++) {
            const MsdfContour &ct = shape.contours[i];
            ASSERT_EQ(ct.count, c.kinds[i].size()) << c.name;
            EXPECT_LE(ct.count, ct.cap);
            for (u32 j = 0; j < ct.count; j++) {
                EXPECT_EQ(ct.edges[j].kind, c.kinds[i][j]) << c.name << " edge " << j;
                EXPECT_EQ(ct.edges[j].color, MSDF_WHITE);
                // Each edge starts where the previous one ends; the contour closes.
                const MsdfEdge &prev = ct.edges[(j + ct.count - 1) % ct.count];
                // The kind doubles as the index of the last control point: a line ends at p[1], a
                // cubic at p[3]. For edge 0 of three, prev is edge 2, so the closing join is
                // checked as well.
                MsdfVec2 end = prev.p[prev.kind];
                // Exact comparison on purpose: joined edges must hold the same end point bit for
                // bit, not one that is merely close.
                EXPECT_EQ(end.x, ct.edges[j].p[0].x) << c.name << " edge " << j;
                EXPECT_EQ(end.y, ct.edges[j].p[0].y) << c.name << " edge " << j;
            }
        }
    }
}

TEST(MsdfShape, NormalizeSplitsSingleEdgeContours) {
    ScratchArena s;
    OutlineBuilder o;
    o.move(0, 0).cubic(10, 10, -10, 10, 0, 0);
    MsdfShape shape = import(o, s.alloc());
    // The contour holds one edge with room for two, so the three parts made below cannot fit in
    // place. That is why normalising takes an allocator.
    ASSERT_EQ(shape.contours[0].cap, 2u);
    // Copied by value, since normalising replaces the contour's edges and the curve is still
    // needed for comparison.
    MsdfEdge original = shape.contours[0].edges[0];
    msdf_shape_normalize(&shape, s.alloc());
    const MsdfContour &c = shape.contours[0];
    ASSERT_EQ(c.count, 3u);
    EXPECT_EQ(c.cap, 3u);
    for (u32 k = 0; k < 3; k++) {
        EXPECT_EQ(c.edges[k].kind, MSDF_EDGE_CUBIC);
        // Part k covers the original's parameters k/3 to (k+1)/3, so its middle lies at (k +
        // 0.5)/3. For k = 1 that is 0.5, the middle of the whole loop.
        MsdfVec2 a = msdf_edge_point(&c.edges[k], 0.5), b = msdf_edge_point(&original, (k + 0.5) / 3);
        EXPECT_NEAR(a.x, b.x, 1e-9);
        EXPECT_NEAR(a.y, b.y, 1e-9);
    }
}

// Two quadratics meeting in a cusp at (10, 0): the first arrives from above
// heading +x, the second leaves heading -x towards below. Both become cubics
// whose control points next to the cusp move apart, each towards its side.
TEST(MsdfShape, NormalizePushesCuspEdgesApart) {
    ScratchArena s;
    OutlineBuilder o;
    o.move(0, 2).quad(5, 0, 10, 0).quad(5, 0, 0, -2).line(0, 2);
    MsdfShape shape = import(o, s.alloc());
    // Asked before normalising, which moves the very control points this ordering is computed
    // from. The sign decides which side each edge is pushed to.
    ASSERT_EQ(msdf_convergent_ordering(&shape.contours[0].edges[0], &shape.contours[0].edges[1]), 1);
    msdf_shape_normalize(&shape, s.alloc());
    // Fetched after normalising, because the edge array may have been replaced.
    const MsdfEdge *e = shape.contours[0].edges;
    // Raising the first quadratic to a cubic puts its control point two thirds of the way from
    // (10, 0) to (5, 0), at x = 6.667. That is 10/3 from the cusp, and the push is proportional to
    // this distance, about 0.00524.
    const f64 push = 0.0015713495811804866 * (10.0 / 3.0);
    EXPECT_EQ(e[0].kind, MSDF_EDGE_CUBIC);
    EXPECT_EQ(e[1].kind, MSDF_EDGE_CUBIC);
    EXPECT_NEAR(e[0].p[2].x, 10.0 * 2 / 3, 1e-12);
    EXPECT_NEAR(e[0].p[2].y, push, 1e-12);
    EXPECT_NEAR(e[1].p[1].x, 10.0 * 2 / 3, 1e-12);
    EXPECT_NEAR(e[1].p[1].y, -push, 1e-12);
    EXPECT_EQ(e[2].kind, MSDF_EDGE_LINEAR); // no cusp at the line's corners
    // The shared corner itself must stay exactly in place, or the contour would come apart.
    EXPECT_EQ(e[0].p[3].x, 10);
    EXPECT_EQ(e[0].p[3].y, 0);

    // A linear edge at a cusp keeps its points.
    OutlineBuilder spike;
    // The path turns back almost completely at (10, 0), but between two lines, which have no inner
    // control points to move.
    spike.move(0, 0).line(10, 0).line(0, 0.0000001).line(0, 5);
    MsdfShape s2 = import(spike, s.alloc());
    MsdfEdge before = s2.contours[0].edges[0];
    msdf_shape_normalize(&s2, s.alloc());
    // Comparing bytes covers the kind, the colour and the unused points too, so the edge must not
    // be turned into a cubic either.
    EXPECT_EQ(memcmp(&before, &s2.contours[0].edges[0], sizeof before), 0);
}

TEST(MsdfShape, ConvergentOrderingDegenerateCases) {
    // Builds an edge from literal points. The kind must be one less than the number of points; the
    // remaining points and the colour stay zero.
    auto e = [](i32 kind, std::initializer_list<MsdfVec2> pts) {
        MsdfEdge r = {};
        r.kind = kind;
        int i = 0;
        for (MsdfVec2 p : pts) r.p[i++] = p;
        return r;
    };
    MsdfEdge a = e(2, {{0, 2}, {5, 0}, {10, 0}}), b = e(2, {{10, 0}, {5, 0}, {0, -2}});
    // Shares its first two points with b, so only the last one differs. At x = 0 it ends at 2.5,
    // above a's start at 2, which swaps the sides and flips the sign.
    MsdfEdge b_up = e(2, {{10, 0}, {5, 0}, {0, 2.5}});
    MsdfEdge apart = e(1, {{11, 0}, {0, 0}});
    MsdfEdge point = e(1, {{10, 0}, {10, 0}});
    MsdfEdge empty = {};
    EXPECT_EQ(msdf_convergent_ordering(&a, &b), 1);
    EXPECT_EQ(msdf_convergent_ordering(&a, &b_up), -1);
    EXPECT_EQ(msdf_convergent_ordering(&a, &apart), 0); // not joined
    EXPECT_EQ(msdf_convergent_ordering(&a, &point), 0); // degenerate after simplifying
    EXPECT_EQ(msdf_convergent_ordering(&a, &empty), 0);

    // The points coincide in pairs at both ends, so the cubic is really a line. The order goes in
    // as 3 and comes back as 1, with the end point moved down to p[1].
    MsdfVec2 p[4] = {{0, 0}, {0, 0}, {5, 5}, {5, 5}};
    i32 order = 3;
    msdf_simplify_degenerate(p, &order);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(p[1].x, 5);
}

TEST(MsdfShape, WindingBySignedArea) {
    struct Case {
        const char *name;
        OutlineBuilder o;
        // 1 is clockwise with y pointing up, -1 counter-clockwise and 0 no area. With one or two
        // edges the start points alone enclose nothing, so those cases only get a sign if points
        // inside the edges count too.
        i32 winding;
    } cases[] = {
        {"square counter-clockwise", OutlineBuilder().rect(0, 0, 10, 10, true), -1},
        {"square clockwise", OutlineBuilder().rect(0, 0, 10, 10), 1},
        {"two edges", OutlineBuilder().move(0, 0).quad(5, 10, 10, 0).line(0, 0), 1},
        {"one edge", OutlineBuilder().move(0, 0).cubic(-10, 10, 10, 10, 0, 0), 1},
        {"one edge reversed", OutlineBuilder().move(0, 0).cubic(10, 10, -10, 10, 0, 0), -1},
        {"flat", OutlineBuilder().move(0, 0).line(5, 0).line(10, 0), 0},
    };
    for (Case &c : cases) {
        ScratchArena s;
        MsdfShape shape = import(c.o, s.alloc());
        EXPECT_EQ(msdf_contour_winding(&shape.contours[0]), c.winding) << c.name;
    }
}

// Loading orients contours so that inside points get positive distances.
TEST(MsdfShape, LoadReversesCounterClockwiseGlyphs) {
    // Both orientations must load to the same result. The hole runs opposite to the outer contour,
    // so a reversal has to flip every contour and not just the first.
    for (bool ccw : {false, true}) {
        ScratchArena s;
        FakeSource src;
        src.outline = OutlineBuilder().rect(100, 0, 500, 700, ccw).rect(200, 100, 400, 600, !ccw).v;
        src.advance = 640;
        FontSourceOps ops = src.ops();
        MsdfGlyphGeometry g = {};
        ASSERT_TRUE(msdf_glyph_load(&g, &ops, 'A', 1.0 / 2048, s.alloc()));
        EXPECT_EQ(g.loaded, 1);
        EXPECT_EQ(g.codepoint, (u32)'A');
        // Only the advance is scaled, here to 0.3125; the bounds checked below stay in font units.
        EXPECT_DOUBLE_EQ(g.advance, 640.0 / 2048);
        EXPECT_EQ(g.left, 100);
        EXPECT_EQ(g.bottom, 0);
        EXPECT_EQ(g.right, 500);
        EXPECT_EQ(g.top, 700);
        EXPECT_EQ(msdf_contour_winding(&g.shape.contours[0]), 1) << ccw;
        EXPECT_EQ(msdf_contour_winding(&g.shape.contours[1]), -1) << ccw;
        f64 t;
        // The point lies in the left wall, between the outer edge at x = 100 and the hole at x =
        // 200. A rectangle is convex, so the sign holds whichever of its sides is edge 0.
        EXPECT_GT(msdf_edge_signed_distance(&g.shape.contours[0].edges[0], {150, 350}, &t).distance, 0) << ccw;
    }
}

// ---- edge colouring ----

static std::vector<i32> colors(const MsdfContour &c) {
    std::vector<i32> r;
    for (u32 i = 0; i < c.count; i++) r.push_back(c.edges[i].color);
    return r;
}

TEST(MsdfColoring, SmoothCornerAndTeardropContours) {
    struct Case {
        const char *name;
        OutlineBuilder o;
        // Colours after the call, which may be more than the outline has edges: the two-edge
        // teardrop is split into thirds and lists six.
        std::vector<i32> want;
    } cases[] = {
        {"circle", OutlineBuilder().move(10, 0).quad(10, 10, 0, 10).quad(-10, 10, -10, 0).quad(-10, -10, 0, -10).quad(10, -10, 10, 0),
         {MSDF_MAGENTA, MSDF_MAGENTA, MSDF_MAGENTA, MSDF_MAGENTA}},
        {"triangle", OutlineBuilder().move(0, 0).line(5, 8).line(10, 0).line(0, 0), {MSDF_MAGENTA, MSDF_YELLOW, MSDF_CYAN}},
        // A corner at edge 0's start, then four smooth joins.
        {"teardrop of five edges",
         OutlineBuilder().move(0, 0).line(10, 0).quad(20, 0, 20, 10).quad(20, 20, 10, 20).quad(0, 20, 0, 10).line(0, 0),
         {MSDF_MAGENTA, MSDF_MAGENTA, MSDF_WHITE, MSDF_YELLOW, MSDF_YELLOW}},
        // The corner is edge 1's start, so its thirds come first.
        {"teardrop of two edges", OutlineBuilder().move(0, 0).quad(0, 10, 10, 10).quad(0, -10, 0, 0),
         {MSDF_MAGENTA, MSDF_MAGENTA, MSDF_WHITE, MSDF_WHITE, MSDF_YELLOW, MSDF_YELLOW}},
        // Runs before corners 0..3: 10 (after the final run is added), 2, 10, 10.
        {"minor corner", OutlineBuilder().move(0, 0).line(2, 0).line(9.4350054, 6.6865248).line(0, 10).line(0, 0),
         {MSDF_YELLOW, MSDF_MAGENTA, MSDF_YELLOW, MSDF_CYAN}},
    };
    for (Case &c : cases) {
        ScratchArena s;
        MsdfShape shape = import(c.o, s.alloc());
        // Taken before colouring, which may split and reorder the edges.
        MsdfEdge first = shape.contours[0].edges[0];
        msdf_edge_coloring(&shape, 3.0, 0, s.alloc());
        EXPECT_EQ(colors(shape.contours[0]), c.want) << c.name;
        if (std::string(c.name) == "teardrop of two edges") {
            // The first part is edge 1's first third, starting at its corner.
            EXPECT_EQ(shape.contours[0].edges[0].p[0].x, 10);
            // Parts 3 to 5 are the thirds of the former edge 0, so part 3 starts where that edge
            // did.
            EXPECT_EQ(shape.contours[0].edges[3].p[0].x, first.p[0].x);
            EXPECT_EQ(shape.contours[0].cap, 6u);
        }
    }
}

// Corners share at most one channel; the state carries over contours.
TEST(MsdfColoring, ColourCarriesAcrossContoursAndCornersStaySharp) {
    ScratchArena s;
    OutlineBuilder o;
    // The order of the contours matters, since each one starts from the colour the previous one
    // left.
    o.rect(0, 0, 10, 10).move(20, 0).quad(30, 0, 30, 10).quad(20, 10, 20, 0).rect(40, 0, 45, 5, true);
    MsdfShape shape = import(o, s.alloc());
    msdf_edge_coloring(&shape, 3.0, 0, s.alloc());
    for (u32 i = 0; i < shape.contour_count; i++) {
        const MsdfContour &c = shape.contours[i];
        for (u32 j = 0; j < c.count; j++) {
            i32 a = c.edges[(j + c.count - 1) % c.count].color, b = c.edges[j].color;
            i32 common = a & b;
            // A black edge has no channel at all and would pass the next check with nothing in
            // common.
            EXPECT_NE(a, MSDF_BLACK);
            // Clearing the lowest set bit leaves zero when at most one channel is shared: magenta
            // and yellow share only red. Equal colours pass here, but the exact lists below rule
            // them out for these contours.
            EXPECT_TRUE(common == 0 || (common & (common - 1)) == 0 || a == b) << i << " " << j;
        }
    }
    // The first square ends on a banned switch (cyan & magenta = blue, so
    // yellow); the two-corner contour goes on from yellow; the last square
    // from magenta, its last corner banning yellow (magenta & yellow = red).
    EXPECT_EQ(colors(shape.contours[0]), (std::vector<i32>{MSDF_MAGENTA, MSDF_YELLOW, MSDF_CYAN, MSDF_YELLOW}));
    // Without a ban the colours cycle magenta, yellow, cyan, so yellow is followed by cyan and
    // then magenta.
    EXPECT_EQ(colors(shape.contours[1]), (std::vector<i32>{MSDF_CYAN, MSDF_MAGENTA}));
    EXPECT_EQ(colors(shape.contours[2]), (std::vector<i32>{MSDF_YELLOW, MSDF_CYAN, MSDF_MAGENTA, MSDF_CYAN}));
}
