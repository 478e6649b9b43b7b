// The multi-channel signed distance field generator: shape records and the
// outline importer, per-edge geometry, edge colouring, glyph generation and
// error correction. Pure CPU code over f64. Every array comes from the
// caller's Allocator (zero-filled, 16-byte aligned) and nothing is freed
// here: callers pass a scratch arena and drop it after the glyph.
#pragma once
#include "lib/memory.h"

// ---- shape records ----

// A three-bit channel mask: bit 0 red, bit 1 green, bit 2 blue.
enum MsdfEdgeColor : i32 {
    MSDF_BLACK = 0,
    MSDF_RED = 1,
    MSDF_GREEN = 2,
    MSDF_YELLOW = 3,
    MSDF_BLUE = 4,
    MSDF_MAGENTA = 5,
    MSDF_CYAN = 6,
    MSDF_WHITE = 7,
};

enum MsdfEdgeKind : i32 {
    MSDF_EDGE_EMPTY = 0,
    MSDF_EDGE_LINEAR = 1,
    MSDF_EDGE_QUADRATIC = 2,
    MSDF_EDGE_CUBIC = 3,
};

struct MsdfVec2 {
    f64 x;
    f64 y;
};

// A linear edge uses p[0..1], a quadratic p[0..2] (p[1] the control point),
// a cubic p[0..3]; points beyond the edge's order are zero.
struct MsdfEdge {
    i32 kind;
    i32 color; // MsdfEdgeColor; created white
    MsdfVec2 p[4];
};

// Closed: each edge starts where the previous one ends, the last ends at the
// first edge's start.
struct MsdfContour {
    MsdfEdge *edges;
    u32 count;
    u32 cap;
};

struct MsdfShape {
    MsdfContour *contours;
    u32 contour_count;
    u32 contour_cap;
};

enum FontOutlineKind : i32 {
    FONT_OUTLINE_MOVE = 0,
    FONT_OUTLINE_LINE = 1,
    FONT_OUTLINE_QUADRATIC = 2,
    FONT_OUTLINE_CUBIC = 3,
};

// One outline record as the font sources hand it over.
struct FontOutlineVertex {
    i32 kind; // FontOutlineKind
    u32 unused;
    f64 c1x, c1y; // quadratic: its control point; cubic: the first one
    f64 c2x, c2y; // cubic only
    f64 x, y;     // end point; for a move-to, the contour's start
};

// What the generator reads a glyph through.
struct FontSourceOps {
    // Builds the glyph's shape from its outline; 0 when it has none.
    i32 (*outline)(void *user, u32 glyph, MsdfShape *out, Allocator a);
    // The glyph id of a code point, 0 when the font has none.
    u32 (*glyph_index)(void *user, u32 codepoint);
    // Advance width in font units.
    i32 (*advance)(void *user, u32 glyph);
    void *user;
};

// ---- edge geometry ----

// distance's sign gives the side; dot is 0 when the nearest point lies on
// the edge, else the absolute cosine between the end tangent and the
// direction to the point.
struct MsdfSignedDistance {
    f64 distance;
    f64 dot;
};

constexpr f64 MSDF_INFINITE = 1e240;

// a is closer than b: smaller |distance|, ties by smaller dot.
inline bool msdf_distance_closer(MsdfSignedDistance a, MsdfSignedDistance b) {
    f64 da = a.distance < 0 ? -a.distance : a.distance, db = b.distance < 0 ? -b.distance : b.distance;
    return da < db || (da == db && a.dot < b.dot);
}

MsdfVec2 msdf_edge_point(const MsdfEdge *e, f64 t);
// Not normalised; a degenerate tangent falls back to the chord of the
// neighbouring control points.
MsdfVec2 msdf_edge_direction(const MsdfEdge *e, f64 t);
// Widens the four bounds so that they hold the edge.
void msdf_edge_bound(const MsdfEdge *e, f64 *left, f64 *bottom, f64 *right, f64 *top);
void msdf_edge_split_thirds(const MsdfEdge *e, MsdfEdge *part1, MsdfEdge *part2, MsdfEdge *part3);
// `t` gets the parameter of the nearest point, possibly outside 0..1.
MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge *e, MsdfVec2 q, f64 *t);
// Extends the edge's ends by their tangent lines: replaces `d` by the
// perpendicular distance from q when the parameter lies beyond an end and
// that distance is no larger.
void msdf_edge_perpendicular_distance(const MsdfEdge *e, f64 t, MsdfVec2 q, MsdfSignedDistance *d);
// Crossings with the line at y: abscissas and directions (+1 upward).
i32 msdf_edge_scanline(const MsdfEdge *e, f64 y, f64 x[3], i32 dir[3]);

// a t^2 + b t + c; -1 when every t solves it.
i32 msdf_solve_quadratic(f64 a, f64 b, f64 c, f64 roots[2]);
// t^3 + a t^2 + b t + c.
i32 msdf_solve_cubic(f64 a, f64 b, f64 c, f64 roots[3]);
// a t^3 + b t^2 + c t + d, falling back to the quadratic when a is tiny.
i32 msdf_solve_cubic_general(f64 a, f64 b, f64 c, f64 d, f64 roots[3]);

// ---- shapes ----

// Builds `out` from outline records (its arrays are new); closes every
// contour. True when at least one contour was started.
bool font_shape_from_outline(MsdfShape *out, const FontOutlineVertex *v, u32 count, Allocator a);
// Splits one-edge contours into thirds and pushes apart edges that meet in
// a cusp, in place.
void msdf_shape_normalize(MsdfShape *shape, Allocator a);
// +1, -1 or 0 by the shoelace sum.
i32 msdf_contour_winding(const MsdfContour *c);
// Which way two edges that meet in a cusp curve away from each other.
i32 msdf_convergent_ordering(const MsdfEdge *a, const MsdfEdge *b);
// Lowers the order of a point list whose control points sit on its ends.
void msdf_simplify_degenerate(MsdfVec2 *points, i32 *order);
void msdf_contour_reverse(MsdfContour *c);

// ---- edge colouring ----
void msdf_edge_coloring(MsdfShape *shape, f64 angle_threshold, u64 seed, Allocator a);

// ---- glyph generation ----

// One glyph's geometry and box. The caller provides it zero-filled.
struct MsdfGlyphGeometry {
    u32 codepoint;
    f64 advance; // source advance x geometry scale
    MsdfShape shape; // font units
    f64 left, bottom, right, top; // left > right for an empty shape
    f64 geometry_scale;
    i32 box_width, box_height; // pixels, 0 when there is nothing to draw
    f64 box_scale; // pixels per font unit
    f64 translate_x, translate_y; // font units, added before scaling
    f64 range_lower, range_upper; // font units
    f64 margin;
    i32 loaded;
};

// Row-major from the bottom row, channels interleaved.
struct MsdfBitmap {
    f32 *pixels;
    i32 width;
    i32 height;
    i32 channels; // 3, or 4 with the true distance last
};

constexpr i32 MSDF_CELL_PIXELS = 64;

// Fetches, normalises, measures and orients one glyph; false when the
// source has no outline for it.
bool msdf_glyph_load(MsdfGlyphGeometry *g, const FontSourceOps *ops, u32 codepoint, f64 geometry_scale,
                     Allocator a);
// 1 when done, with *pixels (RGBA8, bottom row first) or without (nothing
// to draw); 0 when the glyph does not fit a 64 x 64 cell.
i32 msdf_generate_glyph(const FontSourceOps *ops, u32 codepoint, f64 geometry_scale, MsdfGlyphGeometry *g,
                        u8 **pixels, Allocator a);
void msdf_glyph_wrap_box(MsdfGlyphGeometry *g, f64 scale, f64 range, f64 miter_limit, f64 margin);
void msdf_shape_bound_miters(const MsdfShape *shape, f64 *left, f64 *bottom, f64 *right, f64 *top, f64 border,
                             f64 miter_limit, i32 polarity);
// Fills every pixel of `bm` (pixels allocated by the caller), fixes signs by
// scanline and corrects artifacts.
void msdf_generate(MsdfBitmap *bm, const MsdfShape *shape, f64 scale_x, f64 scale_y, f64 translate_x,
                   f64 translate_y, f64 range_lower, f64 range_upper, Allocator a);

// ---- error correction ----

struct MsdfProjection {
    f64 scale_x, scale_y;
    f64 translate_x, translate_y;
};

enum : u8 {
    MSDF_STENCIL_PROTECTED = 1,
    MSDF_STENCIL_ERROR = 2,
};

// k is the normalised distance per font unit: 1 / (range upper - lower).
void msdf_ec_protect_corners(u8 *stencil, const MsdfShape *shape, i32 w, i32 h, const MsdfProjection *proj);
void msdf_ec_protect_edges(u8 *stencil, const f32 *bitmap, i32 w, i32 h, i32 n, const MsdfProjection *proj, f64 k);
void msdf_ec_find_errors(u8 *stencil, const f32 *bitmap, i32 w, i32 h, i32 n, const MsdfProjection *proj, f64 k);
void msdf_ec_apply(const u8 *stencil, f32 *bitmap, i32 w, i32 h, i32 n);
// Flags: 1 candidate, 2 artifact.
i32 msdf_ec_range_test(f64 t_a, f64 t_b, f64 t_x, f32 m_a, f32 m_b, f32 m_x, f64 span, bool is_protected);

inline f32 msdf_median(f32 a, f32 b, f32 c) {
    f32 lo = a < b ? a : b, hi = a < b ? b : a;
    f32 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}
