// The final layout: sizing, placement of every tree in z order, transforms,
// opacity and clip paths down the tree, culling and the render commands.
#include "engine/ui/layout/flow_internal.h"

// Wrapped text costs one command per non-empty line, so the command buffer can fill up even when
// the element count is still within its limit.
static const char FLOW_TEXT_RENDER_COMMANDS[] =
    "Flow ran out of capacity while attempting to create render commands. This is usually caused by a large amount "
    "of wrapping text elements while close to the max element capacity. Try using Flow_SetMaxElementCount() with a "
    "higher value.";
static const char FLOW_TEXT_CLIP_NODES[] = "Flow ran out of clip-path nodes; the element is drawn unclipped.";
static const char FLOW_TEXT_LEFT_OUT[] = "Flow ran out of element capacity: the elements declared past "
                                        "Flow__maxElementCount were left out of the layout. Try using "
                                        "Flow_SetMaxElementCount() with a higher value.";

// ---- transforms ----

static FlowTransform flow__transform_identity() { return {1, 0, 0, 1, 0, 0}; }

// Compares exactly, with no tolerance. Identities built by flow__transform_identity pass, while a
// matrix that is only nearly one counts as a real transform and is carried along and inverted.
static bool flow__is_identity(const FlowTransform &t) {
    return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0;
}

// A point maps as x' = a*x + c*y + tx and y' = b*x + d*y + ty. The product applies q first and p
// after it, so callers pass the outer transform as p. With p scaling by 2 and q moving by 10, tx
// becomes 2 * 10 + 0 = 20: the inner move is scaled too.
FlowTransform flow_transform_multiply(FlowTransform p, FlowTransform q) {
    return {p.a * q.a + p.c * q.b,         p.b * q.a + p.d * q.b,         p.a * q.c + p.c * q.d,
            p.b * q.c + p.d * q.d,         p.a * q.tx + p.c * q.ty + p.tx, p.b * q.tx + p.d * q.ty + p.ty};
}

// Returns false and leaves *out untouched when the matrix has no usable inverse, so a caller must
// check the result before reading the output.
bool flow_transform_invert(FlowTransform t, FlowTransform *out) {
    f32 det = t.a * t.d - t.b * t.c;
    // The tolerance grows with the entries, so a small but regular scale still inverts: a = d =
    // 0.001 gives det 1e-6 against a limit of 1e-12. An all-zero matrix compares 0 <= 0 and is
    // refused, which also keeps the divisions below from dividing by zero.
    if (fabsf(det) <= (fabsf(t.d) + fabsf(t.c)) * (fabsf(t.a) + fabsf(t.b)) * 1e-6f) return false;
    *out = {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.ty - t.d * t.tx) / det,
            (t.b * t.tx - t.a * t.ty) / det};
    return true;
}

// Yields two transforms about the same pivot: m holds scale, matrix and translation and goes into
// drawing, n holds the matrix alone and goes into the rotation kept for hit testing. Both stay
// identity when the element has no shared config or nothing in it transforms.
void flow_element_transform(const FlowLayoutElement *e, FlowBoundingBox box, FlowTransform *m, FlowTransform *n) {
    *m = *n = flow__transform_identity();
    FlowSharedConfig *s = flow__shared_config(e);
    if (!s) return;
    FlowMatrix2 mx = s->matrix;
    // An all-zero matrix counts as not set; taken literally it would collapse the element to a
    // point.
    bool zero = mx.m00 == 0 && mx.m01 == 0 && mx.m10 == 0 && mx.m11 == 0;
    bool hasMatrix = !zero && !(mx.m00 == 1 && mx.m01 == 0 && mx.m10 == 0 && mx.m11 == 1);
    FlowVector2 sc = s->scale, tr = s->translation;
    if (!hasMatrix && sc.x == 1 && sc.y == 1 && tr.x == 0 && tr.y == 0) return;
    FlowVector2 pv = s->pivot;
    // The pivot is a fraction of the box, and exactly (0, 0) reads as the centre. To pivot at the
    // top left corner, a caller has to pass a tiny non-zero value.
    if (pv.x == 0 && pv.y == 0) pv = {0.5f, 0.5f};
    FlowVector2 p{box.x + box.width * pv.x, box.y + box.height * pv.y};
    if (hasMatrix) {
        // Each column is multiplied by its own scale factor, so the scale acts first, along the
        // element's own axes, and the matrix acts on the scaled result.
        m->a = sc.x * mx.m00;
        m->b = sc.x * mx.m01;
        m->c = sc.y * mx.m10;
        m->d = sc.y * mx.m11;
        // The translation is solved so that the pivot lands on itself plus tr, with tr not scaled.
        // In the plain scale case below, a pivot at 50, a scale of 2 and tr 10 give 50 - 100 + 10
        // = -40, so x = 50 lands on 60.
        m->tx = p.x + tr.x - (m->a * p.x + m->c * p.y);
        m->ty = p.y + tr.y - (m->b * p.x + m->d * p.y);
        *n = {mx.m00, mx.m01, mx.m10, mx.m11, p.x - (mx.m00 * p.x + mx.m10 * p.y), p.y - (mx.m01 * p.x + mx.m11 * p.y)};
    } else {
        *m = {sc.x, 0, 0, sc.y, p.x - sc.x * p.x + tr.x, p.y - sc.y * p.y + tr.y};
    }
}

// ---- clip rectangles and polygons ----

static FlowBoundingBox flow__intersect(FlowBoundingBox a, FlowBoundingBox b) {
    // Boxes that do not overlap give a size of zero, not a negative one: spans 0..10 and 20..30
    // give x0 = 20, x1 = 10 and width 0. Further intersections with that result stay empty.
    f32 x0 = flow__max(a.x, b.x), y0 = flow__max(a.y, b.y);
    f32 x1 = flow__min(a.x + a.width, b.x + b.width), y1 = flow__min(a.y + a.height, b.y + b.height);
    return {x0, y0, flow__max(x1 - x0, 0), flow__max(y1 - y0, 0)};
}

// clipElementIds runs parallel to layoutElements, so the element's index is recovered from its
// address. Null, or an element outside the recorded range, gives 0, which ends the walk in
// flow_clip_rect.
static u32 flow__recorded_clip_element(FlowContext *c, const FlowLayoutElement *e) {
    if (!e || !c->layoutElements.items) return 0;
    i32 index = (i32)(e - c->layoutElements.items);
    if (index < 0 || index >= c->clipElementIds.length) return 0;
    return c->clipElementIds.items[index];
}

// Intersects the clip element's box with those of the clips around it, following the recorded ids
// outwards. The boxes are the ones flow__record_box last stored, before any world transform. The
// map lookup is dereferenced directly, so it has to yield an item for every id passed in.
FlowBoundingBox flow_clip_rect(u32 clipElementId) {
    FlowContext *c = flow__ctx();
    FlowHashMapItem *item = flow_id_map_find(clipElementId);
    FlowBoundingBox box = item->boundingBox;
    u32 next = flow__recorded_clip_element(c, item->layoutElement);
    // The guard allows at most as many steps as there are elements, so ids that lead back to each
    // other cannot loop forever.
    for (i32 guard = c->layoutElements.length; next != 0 && guard > 0; guard--) {
        item = flow_id_map_find(next);
        box = flow__intersect(box, item->boundingBox);
        next = flow__recorded_clip_element(c, item->layoutElement);
    }
    // A box with no clip around it never went through flow__intersect, so a negative size, as when
    // margins exceed the element, is raised to zero here.
    box.width = flow__max(box.width, 0);
    box.height = flow__max(box.height, 0);
    return box;
}

// Adds a node; the new 1-based index, or `parent` when the nodes run out.
static i32 flow__push_clip_node(FlowContext *c, const FlowVector2 *points, u32 count, i32 parent, FlowTransform w) {
    // Falling back to the parent keeps the outer clips in force; only the new shape is lost.
    if (!c->clipPathNodes.items || c->clipPathNodes.length >= c->clipPathNodes.capacity) {
        flow__report(FLOW_ERROR_ELEMENTS_CAPACITY_EXCEEDED, FLOW_TEXT_CLIP_NODES);
        return parent;
    }
    FlowClipPathNode node{};
    // A node has room for 8 points, so further ones are dropped.
    node.pointCount = count > 8 ? 8 : count;
    for (u32 i = 0; i < node.pointCount; i++) node.points[i] = points[i];
    node.parent = parent;
    node.transform = w;
    // The inverse is worked out once, when the node is made. transformed stays 0 both for an
    // identity and for a matrix that cannot be inverted, and in either case inverse holds nothing
    // to use.
    if (!flow__is_identity(w)) node.transformed = flow_transform_invert(w, &node.inverse) ? 1 : 0;
    flow__array_add(&c->clipPathNodes, node);
    // The length after adding is the 1-based index of the new node, which leaves 0 free to mean no
    // clip path.
    return c->clipPathNodes.length;
}

// Turns a shape given in fractions of the box into points: box corner, plus fraction times size,
// plus a fixed offset. With x = 100, width 200, fraction 0.5 and offset 4 the point lies at 204.
// The points stay untransformed, and w travels with the node.
static i32 flow_clip_path_push_shape(FlowContext *c, const FlowClipPath *path, FlowBoundingBox box, i32 parent,
                                     FlowTransform w) {
    FlowVector2 points[8];
    u32 count = path->pointCount > 8 ? 8 : path->pointCount;
    for (u32 i = 0; i < count; i++) {
        points[i] = {box.x + box.width * path->points[i].x + path->offsets[i].x,
                     box.y + box.height * path->points[i].y + path->offsets[i].y};
    }
    return flow__push_clip_node(c, points, count, parent, w);
}

// Pushes the box itself as a four-point polygon, in order around its edge. flow__first_visit uses
// it where the world transform turns or skews a clip.
static i32 flow_clip_path_push(FlowContext *c, FlowBoundingBox box, i32 parent, FlowTransform w) {
    FlowVector2 corners[4] = {{box.x, box.y},
                              {box.x + box.width, box.y},
                              {box.x + box.width, box.y + box.height},
                              {box.x, box.y + box.height}};
    return flow__push_clip_node(c, corners, 4, parent, w);
}

// Moves a span along one axis so that it fits into 0..extent after scale and translate: first by
// flipping it about the anchor, then by sliding. x, size, margin and anchor are in the parent's
// space, the extent is in window space, hence the divisions by scale. A scale of zero or less
// leaves x as it is, since the sliding below relies on a positive scale.
f32 flow_fit_axis(f32 x, f32 size, f32 margin, f32 anchor, f32 scale, f32 translate, f32 extent) {
    if (scale <= 0) return x;
    // Sums what sticks out on both sides in window space, margin included, so the two candidate
    // places can be compared by one number.
    auto overflow = [&](f32 v) {
        return flow__max(0, -(translate + scale * (v - margin))) + flow__max(0, translate + scale * (v + size + margin) - extent);
    };
    f32 over = overflow(x);
    if (over <= 0) return x;
    // Reflects the span about the anchor. With extent 800, size 200, x = 700, anchor 650, scale 1
    // and no margin, 100 sticks out; the mirror is 1300 - 700 - 200 = 400, which fits and is
    // taken. On a tie the original side is kept.
    f32 mirror = 2 * anchor - x - size;
    if (overflow(mirror) < over) x = mirror;
    f32 right = translate + scale * (x + size + margin);
    if (right > extent) x -= (right - extent) / scale;
    // The left edge is corrected last, so it wins when the span is wider than the window. Size 900
    // in extent 800 from x = 0 first slides to -100 and is then brought back to 0, leaving the
    // overflow on the right.
    f32 left = translate + scale * (x - margin);
    if (left < 0) x += -left / scale;
    return x;
}

// ---- emission ----

static bool flow__add_command(FlowContext *c, const FlowRenderCommand &cmd) {
    // Stops one short of the capacity, so the last slot stays unused. The result tells the caller
    // whether the command went in; scissor starts depend on it, because their end is sent only if
    // the start was.
    if (c->renderCommands.items && c->renderCommands.length < c->renderCommands.capacity - 1) {
        c->renderCommands.items[c->renderCommands.length++] = cmd;
        return true;
    }
    // One full buffer makes every later command fail as well, so the flag holds the report to a
    // single one.
    if (!c->renderCommandsReported) {
        c->renderCommandsReported = true;
        flow__report(FLOW_ERROR_ELEMENTS_CAPACITY_EXCEEDED, FLOW_TEXT_RENDER_COMMANDS);
    }
    return false;
}

static FlowRenderCommand flow__clip_end_command(u32 id) {
    FlowRenderCommand cmd{};
    cmd.id = id;
    cmd.transform = flow__transform_identity();
    cmd.commandType = FLOW_RENDER_COMMAND_TYPE_SCISSOR_END;
    return cmd;
}

// Where a point of a clip's content lands, given where it lies from the
// clip's own corner: that place, on a grid of 2^-14 px along the axes the
// clip cuts, plus the clip's scroll offset (whole device pixels), and only
// then the corner, which stays where it is while the clip scrolls. Summed
// from the window's corner down with the offset in the middle, each
// addition would round by the size of the running total, and a point
// crossing a power of two would move by a hair more or less than the step.
// Here the first sum is exact wherever it lands within 1024 px of the
// corner, the second wherever it lands within 1024 px of the window's
// corner (a corner on the grid), so a scroll by whole pixels moves the
// point by exactly that however deep it lies. The grid is as fine as a
// float 512 px out, so places at rest move by at most 2^-15 px. Outside
// any clip, base and shift are zero and the place stands as it was summed.
static constexpr f32 FLOW_CONTENT_GRID = 16384.0f;
// Rounds to the nearest grid step, so 0.1 becomes 1638 / 16384, about 0.099976. Any non-zero `on`
// counts, which is why callers can pass a masked bit.
static f32 flow__on_content_grid(f32 v, u8 on) { return on ? roundf(v * FLOW_CONTENT_GRID) / FLOW_CONTENT_GRID : v; }
// In inClip, bit 1 is a horizontal cut, bit 2 a vertical one, and bit 4 marks that the node lies
// in a clip at all. A clip that cuts neither axis therefore still adds its base and shift, only
// without the rounding.
static FlowVector2 flow__content_place(const FlowTreeNode *node, FlowVector2 fromBase) {
    if (!node->inClip) return fromBase;
    // The inner brackets matter: place and shift are summed before the corner is added, and
    // regrouping would bring back the rounding that the grid avoids.
    return {node->base.x + (flow__on_content_grid(fromBase.x, node->inClip & 1) + node->shift.x),
            node->base.y + (flow__on_content_grid(fromBase.y, node->inClip & 2) + node->shift.y)};
}

// Where a node's children are placed from: a clip's content from the
// clip's corner, moved by its scroll offset; any other content from where
// the node itself is placed from.
static FlowTreeNode flow__content_frame(const FlowTreeNode *node, const FlowClipConfig *clip, FlowVector2 scroll) {
    FlowTreeNode frame{};
    if (clip) {
        // An outer clip's shift is already contained in this place, so a nested clip starts afresh
        // with its own scroll alone. The frame's position stays zero, and children count from this
        // corner.
        frame.base = flow__content_place(node, node->position);
        frame.shift = scroll;
        frame.inClip = (u8)(4 | (clip->horizontal ? 1 : 0) | (clip->vertical ? 2 : 0));
    } else {
        // Without a clip the node's own position is passed on, so offsets from the same base add
        // up going down the tree.
        frame.base = node->base;
        frame.position = node->position;
        frame.shift = node->shift;
        frame.inClip = node->inClip;
    }
    return frame;
}

// The margin is part of the element's dimensions, so the drawn box is what remains inside it.
// Position 10, width 100 and margins of 5 give x = 15 and width 90. A floating element's expand
// then grows the box on both sides: with 4 that is x = 11 and width 98.
[[gnu::always_inline]] static inline FlowBoundingBox flow__drawn_box(const FlowLayoutElement *e, FlowVector2 position) {
    const FlowPadding &m = e->layoutConfig->margin;
    FlowBoundingBox box{position.x + m.left, position.y + m.top, e->dimensions.width - m.left - m.right,
                        e->dimensions.height - m.top - m.bottom};
    if (FlowFloatingConfig *f = flow__floating_config(e)) {
        box.x -= f->expand.x;
        box.y -= f->expand.y;
        box.width += 2 * f->expand.x;
        box.height += 2 * f->expand.y;
    }
    return box;
}

// A box from the node's base where it lands.
static FlowBoundingBox flow__placed_box(const FlowTreeNode *node, FlowBoundingBox fromBase) {
    // Only the corner is placed on the grid; the size passes through unchanged.
    FlowVector2 at = flow__content_place(node, {fromBase.x, fromBase.y});
    return {at.x, at.y, fromBase.width, fromBase.height};
}

// A linear search by element id; null means that the clip keeps no scroll data, which callers must
// allow for.
static FlowScrollData *flow__scroll_data_of(FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->scrollData.length; i++)
        if (c->scrollData.items[i].elementId == id) return &c->scrollData.items[i];
    return nullptr;
}

// `fromBase`: the element's box from the node's base.
static void flow__emit_text(FlowContext *c, const FlowTreeNode *node, FlowBoundingBox fromBase, i16 z) {
    FlowBoundingBox box = flow__placed_box(node, fromBase);
    FlowLayoutElement *e = node->element;
    FlowTextElementData *data = e->textElementData;
    FlowTextConfig *config = flow__text_config(e);
    if (!data || !config) return;
    FlowDimensions measured = data->preferredDimensions;
    // A line height of zero or less falls back to the measured height of the text.
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : measured.height;
    // Half of the spare height goes above the text, so a line height of 20 with a measured 14
    // starts at 3. A line height smaller than the text makes this negative and the lines overlap.
    f32 y = (lineHeight - measured.height) / 2;
    for (i32 k = 0; k < data->lineCount; k++) {
        FlowWrappedLine *line = &data->lines[k];
        // A blank line sends no command but still takes up its height, and its index k is used up
        // as well, so the ids of later lines do not shift.
        if (line->line.length == 0) {
            y += lineHeight;
            continue;
        }
        f32 offset = 0;
        if (config->textAlignment == FLOW_TEXT_ALIGN_CENTER) offset = (box.width - line->dimensions.width) / 2;
        else if (config->textAlignment == FLOW_TEXT_ALIGN_RIGHT) offset = box.width - line->dimensions.width;
        FlowRenderCommand cmd{};
        // Each line is placed from its own sum from the base, not by adding to the placed box, so
        // the grid rounding is applied once per line and scrolling moves each line by the same
        // step.
        FlowVector2 at = flow__content_place(node, {fromBase.x + offset, fromBase.y + y});
        cmd.boundingBox = {at.x, at.y, line->dimensions.width, line->dimensions.height};
        FlowTextRenderData &t = cmd.renderData.text;
        // The slice points into existing characters and also carries the start of the whole text;
        // no characters are copied here.
        t.stringContents = {line->line.length, line->line.chars, data->text.chars};
        t.textColor = config->textColor;
        t.fontId = config->fontId;
        t.fontSize = config->fontSize;
        t.letterSpacing = config->letterSpacing;
        t.lineHeight = config->lineHeight;
        t.truncated = line->truncated;
        t.ellipsisAtStart = line->ellipsisAtStart;
        t.secondaryColor = config->secondaryColor;
        t.textInset = config->textInset;
        t.elementBox = box;
        t.ascent = measured.baseline;
        cmd.userData = config->userData;
        cmd.id = flow__number_id(e->id, (u32)k);
        cmd.zIndex = z;
        cmd.opacity = node->opacity;
        cmd.transform = node->world;
        cmd.clipPathIndex = node->clipPathIndex;
        cmd.commandType = FLOW_RENDER_COMMAND_TYPE_TEXT;
        flow__add_command(c, cmd);
        y += lineHeight;
        // y already points at the next line, so this stops at the first line that would begin
        // below the window. The test uses the place before the world transform.
        if (box.y + y > c->layoutDimensions.height) break;
    }
}

// Remembers the layout that last moved or resized the element, so that what
// slid under a resting pointer can be told from what was only uncovered.
static void flow__note_box_moved(FlowContext *c, FlowHashMapItem *item, FlowBoundingBox box) {
    // idMapAges runs parallel to idMapItems, and an item outside that range has no age to update.
    // The function must run before the new box is stored, as it compares with the old one.
    i64 index = item - c->idMapItems.items;
    if (!c->idMapAges.items || index < 0 || index >= c->idMapAges.capacity) return;
    const FlowBoundingBox &was = item->boundingBox;
    // Any exact difference counts as a move. The stamp is the generation plus one, so even
    // generation 0 leaves a non-zero mark.
    if (was.x != box.x || was.y != box.y || was.width != box.width || was.height != box.height)
        c->idMapAges.items[index].moved = c->generation + 1;
}

static void flow__record_box(FlowContext *c, FlowTreeNode *node, FlowBoundingBox box) {
    FlowLayoutElement *e = node->element;
    FlowHashMapItem *item = flow__map_item(c, e);
    if (!item) item = flow_id_map_find(e->id);
    if (item->layoutElement != e) return; // a repeated id answers for its first element
    flow__note_box_moved(c, item, box);
    item->boundingBox = box;
    item->clipPathIndex = node->clipPathIndex;
    // Lets flow__emit_tree tell whether clipPathIndex belongs to the current layout; with another
    // generation it starts from no clip path.
    item->clipPathGeneration = c->generation;
    item->worldTransform = node->world;
    item->hasHitTestMatrix = 0;
    item->singular = 0;
    // Stores the inverse of the rotation gathered down the tree, without scale or translation. A
    // rotation that cannot be inverted sets singular, and hitTestMatrix must not be used then.
    if (node->rotated && !flow__is_identity(node->rotation)) {
        item->hasHitTestMatrix = 1;
        item->singular = flow_transform_invert(node->rotation, &item->hitTestMatrix) ? 0 : 1;
    }
    if (item->aliasId) {
        // The lookup may answer with an item of another id, so the id is compared before the alias
        // gets the box. Only the box is passed on to it.
        FlowHashMapItem *alias = flow_id_map_find(item->aliasId);
        if (alias->elementId.id == item->aliasId) alias->boundingBox = box;
    }
}

// Computes and pushes the child nodes so the first child is visited first.
static void flow__place_children(FlowContext *c, FlowTreeNode *node, FlowBoundingBox box, FlowVector2 scroll,
                                 i32 childClipPath, FlowScrollData *scrollData) {
    FlowLayoutElement *e = node->element;
    FlowLayoutConfig *lc = e->layoutConfig;
    i32 n = e->childCount;
    const i32 *children = flow__children(c, e);
    f32 pl = lc->padding.left, pr = lc->padding.right, pt = lc->padding.top, pb = lc->padding.bottom;
    f32 gap = lc->childGap;
    // Sizes add up along the layout direction and take the largest across it; in the other layout
    // directions both axes take the largest.
    FlowDimensions content{};
    f32 largestBaseline = 0;
    for (i32 i = 0; i < n; i++) {
        FlowLayoutElement *child = flow__array_get(&c->layoutElements, children[i]);
        FlowDimensions d = child->dimensions;
        largestBaseline = flow__max(largestBaseline, child->baseline);
        if (lc->layoutDirection == FLOW_LEFT_TO_RIGHT) {
            content.width += d.width;
            content.height = flow__max(content.height, d.height);
        } else if (lc->layoutDirection == FLOW_TOP_TO_BOTTOM) {
            content.height += d.height;
            content.width = flow__max(content.width, d.width);
        } else {
            content.width = flow__max(content.width, d.width);
            content.height = flow__max(content.height, d.height);
        }
    }
    f32 gaps = gap * (f32)(n > 1 ? n - 1 : 0);
    if (lc->layoutDirection == FLOW_LEFT_TO_RIGHT) content.width += gaps;
    if (lc->layoutDirection == FLOW_TOP_TO_BOTTOM) content.height += gaps;
    FlowVector2 cursor{pl, pt};
    if (lc->layoutDirection == FLOW_LEFT_TO_RIGHT) {
        // Free space may be negative when the children are too wide, and right or centre alignment
        // then moves them out past the left padding. With width 300, padding 10 on each side and
        // 200 of content, free is 80 and centring starts at 10 + 40 = 50.
        f32 free = e->dimensions.width - pl - pr - content.width;
        if (lc->childAlignmentX == FLOW_ALIGN_X_RIGHT) cursor.x += free;
        else if (lc->childAlignmentX == FLOW_ALIGN_X_CENTER) cursor.x += free / 2;
    } else if (lc->layoutDirection == FLOW_TOP_TO_BOTTOM) {
        f32 free = e->dimensions.height - pt - pb - content.height;
        if (lc->childAlignmentY == FLOW_ALIGN_Y_BOTTOM) cursor.y += free;
        else if (lc->childAlignmentY == FLOW_ALIGN_Y_CENTER) cursor.y += free / 2;
    }
    // Recorded before the capacity check, so the content size is updated even if the children
    // cannot be pushed.
    if (scrollData) scrollData->contentSize = {pl + pr + content.width, pt + pb + content.height, 0};

    i32 base = c->treeNodes.length;
    // All children go in or none do. Because the nodes are written in place within the capacity,
    // the caller's `node` pointer stays valid while they are added.
    if (base + n > c->treeNodes.capacity) {
        flow__report_internal();
        return;
    }
    (void)box;
    FlowTreeNode frame = flow__content_frame(node, flow__clip_config(e), scroll);
    for (i32 i = 0; i < n; i++) {
        FlowLayoutElement *child = flow__array_get(&c->layoutElements, children[i]);
        FlowDimensions d = child->dimensions;
        FlowVector2 offset = cursor;
        u32 dir = lc->layoutDirection;
        if (dir == FLOW_WRAP_ROW) {
            FlowVector2 wrap = *flow__array_get(&c->wrapOffsets, children[i]);
            offset = {pl + wrap.x, pt + wrap.y};
        }
        if (dir == FLOW_LEFT_TO_RIGHT || dir == FLOW_STACK) {
            // A row or a stack aligns each child vertically by its own height, so the offset
            // starts again from the padding for every child.
            offset.y = pt;
            f32 free = e->dimensions.height - pt - pb - d.height;
            if (lc->childAlignmentY == FLOW_ALIGN_Y_BOTTOM) offset.y += free;
            else if (lc->childAlignmentY == FLOW_ALIGN_Y_CENTER) offset.y += free / 2;
            else if (lc->childAlignmentY == FLOW_ALIGN_Y_BASELINE && dir == FLOW_LEFT_TO_RIGHT) {
                // Moves the child down until its baseline meets the largest one, but not past the
                // free space: baselines 20 and 12 ask for 8, and with only 5 free the shift is 5.
                // A negative result is ignored.
                f32 shift = flow__min(largestBaseline - child->baseline, free);
                if (shift > 0) offset.y += shift;
            }
        }
        if (dir == FLOW_TOP_TO_BOTTOM || dir == FLOW_STACK) {
            offset.x = pl;
            f32 free = e->dimensions.width - pl - pr - d.width;
            if (lc->childAlignmentX == FLOW_ALIGN_X_RIGHT) offset.x += free;
            else if (lc->childAlignmentX == FLOW_ALIGN_X_CENTER) offset.x += free / 2;
        }
        // Children are stored in reverse because the stack is read from its end. With base 1 and
        // three children, the first goes to slot 3 and the last to slot 1.
        i32 slot = base + n - 1 - i;
        // The slot may still hold a node popped earlier, so its fields are overwritten one by one.
        // A field added to the node needs a line here too, or it would inherit an old value.
        FlowTreeNode &childNode = c->treeNodes.items[slot];
        childNode.element = child;
        childNode.base = frame.base;
        childNode.position = {frame.position.x + offset.x, frame.position.y + offset.y};
        childNode.shift = frame.shift;
        childNode.inClip = frame.inClip;
        FlowVector2 at = flow__content_place(&childNode, childNode.position);
        FlowSharedConfig *shared = flow__shared_config(child);
        // Opacity multiplies down the tree: 0.5 inside 0.5 draws at 0.25.
        childNode.opacity = (shared ? shared->opacity : 1.0f) * node->opacity;
        childNode.world = node->world;
        childNode.rotation = node->rotation;
        childNode.rotated = node->rotated;
        if (shared) { // only a shared config carries a transform
            FlowTransform m, rot;
            // The pivot is taken on the full layout box, margin included, and not on the drawn
            // box.
            flow_element_transform(child, {at.x, at.y, d.width, d.height}, &m, &rot);
            // The child's own transform acts first and the ancestors' after it, hence the parent's
            // world on the left.
            if (!flow__is_identity(m)) childNode.world = flow_transform_multiply(node->world, m);
            if (!flow__is_identity(rot)) {
                childNode.rotation = flow_transform_multiply(node->rotation, rot);
                childNode.rotated = 1;
            }
        }
        childNode.clipPathIndex = childClipPath;
        childNode.visible = 0;
        childNode.clipStarted = 0;
        // An earlier node may have left this slot marked as visited; without the reset the child
        // would skip its first visit and draw nothing but its border.
        if (slot < c->treeNodeVisited.length) c->treeNodeVisited.items[slot] = 0;
        if (dir == FLOW_LEFT_TO_RIGHT) cursor.x += d.width + gap;
        else if (dir == FLOW_TOP_TO_BOTTOM) cursor.y += d.height + gap;
    }
    c->treeNodes.length = base + n;
}

// Fills what the commands of one element share. The node's clip path must already be set, since
// its index is copied here. zIndex stays zero unless the caller sets it.
static FlowRenderCommand flow__make_command(const FlowTreeNode *node, FlowBoundingBox box, u32 type) {
    FlowRenderCommand cmd{};
    cmd.boundingBox = box;
    FlowSharedConfig *shared = flow__shared_config(node->element);
    cmd.userData = shared ? shared->userData : nullptr;
    cmd.id = node->element->id;
    cmd.opacity = node->opacity;
    cmd.transform = node->world;
    cmd.clipPathIndex = node->clipPathIndex;
    cmd.commandType = type;
    return cmd;
}

// Where a clip's content is placed: its child offset (a scroll container's
// exact offset, momentum and all) rounded to whole device pixels, so the
// content's pixels lie on the grid wherever it is scrolled, a move of it is
// a move of whole pixels, and a frame whose offset moved by less than half
// a pixel places everything where it was.
static FlowVector2 flow__placed_offset(const FlowContext *c, const FlowClipConfig *clip) {
    if (!clip) return {0, 0};
    // A missing pixel scale counts as 1. At scale 2 an offset of 10.3 becomes round(20.6) / 2 =
    // 10.5, a whole number of device pixels.
    f32 scale = c->pixelScale > 0 ? c->pixelScale : 1.0f;
    return {roundf(clip->childOffset.x * scale) / scale, roundf(clip->childOffset.y * scale) / scale};
}

// Runs before any descendant is handled: it records the box, opens the element's clip, draws its
// content and background, and pushes its children onto the stack. What has to come after the
// children is left to flow__second_visit.
static void flow__first_visit(FlowContext *c, FlowTreeNode *node, i16 z) {
    FlowLayoutElement *e = node->element;
    FlowBoundingBox fromBase = flow__drawn_box(e, node->position);
    FlowBoundingBox box = flow__placed_box(node, fromBase);
    FlowClipConfig *clip = flow__clip_config(e);
    FlowVector2 scroll{0, 0};
    FlowScrollData *scrollData = nullptr;
    if (clip) {
        scrollData = flow__scroll_data_of(c, e->id);
        if (scrollData) scrollData->boundingBox = box;
        scroll = flow__placed_offset(c, clip);
    }
    // Pushed before the box is recorded and before any command is made, so the shape applies to
    // the element itself, to its hit-test record and to its children.
    if (const FlowClipPath *path = e->layoutConfig->clipPath)
        node->clipPathIndex = flow_clip_path_push_shape(c, path, box, node->clipPathIndex, node->world);
    flow__record_box(c, node, box);

    const FlowDimensions &layout = c->layoutDimensions;
    // Culls by the box before the world transform, and a box that just touches the window edge
    // still counts as visible. A culled element only skips its own commands; its children are
    // still placed and visited, so their boxes are recorded.
    node->visible = !(box.x > layout.width || box.y > layout.height || box.x + box.width < 0 || box.y + box.height < 0);
    FlowSharedConfig *shared = flow__shared_config(e);
    bool replaced = false;
    if (node->visible && clip) {
        FlowRenderCommand cmd = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_SCISSOR_START);
        cmd.renderData.clip = {clip->horizontal, clip->vertical};
        // Remembers whether the start really went into the buffer, which the second visit checks
        // before it sends the end.
        node->clipStarted = flow__add_command(c, cmd);
    }
    FlowElementConfigRef *configs = flow__configs(e);
    for (i32 i = 0; i < e->configCount; i++) {
        FlowElementConfigRef ref = configs[i];
        // Image and custom commands carry the background colour and corner radius themselves, so
        // the separate background rectangle below is skipped for them.
        if (ref.type == FLOW_CONFIG_IMAGE || ref.type == FLOW_CONFIG_CUSTOM) replaced = true;
        if (!node->visible) continue;
        if (ref.type == FLOW_CONFIG_IMAGE) {
            FlowRenderCommand cmd = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_IMAGE);
            if (shared) cmd.renderData.image = {shared->backgroundColor, shared->cornerRadius, nullptr};
            // The config begins with the caller's pointer, which is read out and handed on
            // unchanged.
            cmd.renderData.image.imageData = *(void **)ref.config;
            flow__add_command(c, cmd);
        } else if (ref.type == FLOW_CONFIG_CUSTOM) {
            FlowRenderCommand cmd = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_CUSTOM);
            if (shared) cmd.renderData.custom = {shared->backgroundColor, shared->cornerRadius, nullptr};
            cmd.renderData.custom.customData = *(void **)ref.config;
            flow__add_command(c, cmd);
        } else if (ref.type == FLOW_CONFIG_TEXT) {
            flow__emit_text(c, node, fromBase, z);
        }
    }
    if (shared && shared->backgroundColor.a > 0 && !replaced) {
        FlowRenderCommand cmd = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_RECTANGLE);
        cmd.renderData.rectangle = {shared->backgroundColor, shared->cornerRadius};
        cmd.zIndex = z;
        flow__add_command(c, cmd);
    }
    // A scissor is an upright rectangle, so once the world transform turns or skews the element,
    // its children also get the box as a polygon that carries the transform.
    i32 childClipPath = node->clipPathIndex;
    if (clip && (node->world.b != 0 || node->world.c != 0))
        childClipPath = flow_clip_path_push(c, box, node->clipPathIndex, node->world);
    // Run for a childless element too: an emptied scroll container must
    // record its content shrinking to its padding.
    if (!e->textElementData) flow__place_children(c, node, box, scroll, childClipPath, scrollData);
}

// Runs when the node is on top of the stack again, after all its descendants are done. The border
// is therefore drawn over the children but still inside the element's own scissor.
static void flow__second_visit(FlowContext *c, const FlowTreeNode *node, i16 z) {
    FlowLayoutElement *e = node->element;
    FlowBorderConfig *border = (FlowBorderConfig *)flow__find_config(e, FLOW_CONFIG_BORDER);
    FlowClipConfig *clip = flow__clip_config(e);
    if (border && node->visible) {
        FlowBoundingBox box = flow__placed_box(node, flow__drawn_box(e, node->position));
        FlowSharedConfig *shared = flow__shared_config(e);
        FlowRenderCommand cmd = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_BORDER);
        cmd.renderData.border = {border->color, shared ? shared->cornerRadius : FlowCornerRadius{}, border->width};
        cmd.id = flow__number_id(e->id, e->childCount);
        flow__add_command(c, cmd);
        FlowLayoutConfig *lc = e->layoutConfig;
        u32 between = border->width.betweenChildren;
        bool row = lc->layoutDirection == FLOW_LEFT_TO_RIGHT, column = lc->layoutDirection == FLOW_TOP_TO_BOTTOM;
        if (between > 0 && border->color.a > 0 && (row || column)) {
            // The bars lie between the children, so they are placed as they are.
            FlowTreeNode frame = flow__content_frame(node, clip, flow__placed_offset(c, clip));
            FlowBoundingBox inFrame = flow__drawn_box(e, frame.position);
            // Starts half a gap before the padding, so that adding a child and a gap lands in the
            // middle of the next gap. With padding 10, gap 8 and a first child 50 wide it runs 6,
            // then 64, halfway between that child's end at 60 and the next start at 68. This is
            // the bar's leading edge, not its centre.
            f32 along = (row ? lc->padding.left : lc->padding.top) - (f32)(lc->childGap / 2);
            const i32 *children = flow__children(c, e);
            for (i32 i = 0; i < e->childCount; i++) {
                FlowLayoutElement *child = flow__array_get(&c->layoutElements, children[i]);
                if (i > 0) {
                    FlowRenderCommand bar = flow__make_command(node, box, FLOW_RENDER_COMMAND_TYPE_RECTANGLE);
                    bar.renderData.rectangle = {border->color, {}};
                    bar.zIndex = z; // a rectangle, like the background
                    bar.id = flow__number_id(e->id, (u32)(e->childCount + i + 1));
                    FlowVector2 from{inFrame.x + (row ? along : 0), inFrame.y + (row ? 0 : along)};
                    FlowVector2 at = flow__content_place(&frame, from);
                    if (row) bar.boundingBox = {at.x, at.y, (f32)between, e->dimensions.height};
                    else bar.boundingBox = {at.x, at.y, e->dimensions.width, (f32)between};
                    flow__add_command(c, bar);
                }
                along += (row ? child->dimensions.width : child->dimensions.height) + lc->childGap;
            }
        }
    }
    // A clip end only follows a clip start that was emitted, so an element
    // culled off screen never pops its parent's clip.
    if (clip && node->clipStarted) flow__add_command(c, flow__clip_end_command(flow__number_id(e->id, e->childCount + 11u)));
}

// Starts at the attach point on the parent's recorded box, subtracts the element's own attach
// point and adds the offset. The box is the one last stored in the map, so it is from this layout
// only if the parent was emitted before this tree.
static FlowVector2 flow__place_floating(FlowContext *c, const FlowTreeRoot *root, FlowLayoutElement *e,
                                        const FlowHashMapItem &parent, FlowTransform parentWorld) {
    FlowFloatingConfig *f = flow__floating_config(e);
    if (!f) return {0, 0};
    FlowBoundingBox pb = parent.boundingBox;
    u32 pa = f->parentAttachPoint, ea = f->elementAttachPoint;
    FlowVector2 p{pb.x, pb.y};
    // Attach points run 0 to 8, column by column: value / 3 picks left, centre or right and value
    // % 3 picks top, middle or bottom. Point 8 on a box at (100, 50) sized 200 by 40 is (300, 90).
    if (pa >= 3 && pa <= 5) p.x += pb.width / 2;
    else if (pa >= 6 && pa <= 8) p.x += pb.width;
    if (pa == 1 || pa == 4 || pa == 7) p.y += pb.height / 2;
    else if (pa == 2 || pa == 5 || pa == 8) p.y += pb.height;
    if (ea >= 3 && ea <= 5) p.x -= e->dimensions.width / 2;
    else if (ea >= 6 && ea <= 8) p.x -= e->dimensions.width;
    if (ea == 1 || ea == 4 || ea == 7) p.y -= e->dimensions.height / 2;
    else if (ea == 2 || ea == 5 || ea == 8) p.y -= e->dimensions.height;
    p.x += f->offset.x;
    p.y += f->offset.y;
    if (f->placement == 1) {
        // Flipping about the parent's centre moves the element to the opposite side of the parent.
        // Attached to the root, it flips about the attach point plus offset instead, as the root's
        // centre would send it across the window.
        FlowVector2 anchor{pb.x + pb.width / 2, pb.y + pb.height / 2};
        if (f->attachTo == FLOW_ATTACH_TO_ROOT) {
            anchor = {pb.x + pb.width * (f32)(pa / 3) * 0.5f + f->offset.x,
                      pb.y + pb.height * (f32)(pa % 3) * 0.5f + f->offset.y};
        }
        p.x = flow_fit_axis(p.x, e->dimensions.width, f->expand.x, anchor.x, parentWorld.a, parentWorld.tx,
                            c->layoutDimensions.width);
        p.y = flow_fit_axis(p.y, e->dimensions.height, f->expand.y, anchor.y, parentWorld.d, parentWorld.ty,
                            c->layoutDimensions.height);
    }
    (void)root;
    return p;
}

// Emits one tree with an explicit stack instead of recursion. The root node inherits the world
// transform, rotation and clip path recorded for its parent element, which links a floating tree
// to the place it hangs from. If the tree has a clip element, one scissor encloses all its
// commands.
static void flow__emit_tree(FlowContext *c, const FlowTreeRoot *root) {
    FlowLayoutElement *e = flow__array_get(&c->layoutElements, root->layoutElementIndex);
    if (!e->layoutConfig) return;
    // Taken by value, so that recording boxes during this tree cannot change the parent data in
    // use.
    FlowHashMapItem parent = *flow_id_map_find(root->parentId);
    FlowTransform parentWorld = parent.worldTransform;
    // A zero matrix in the map item means that no transform is set, and identity keeps the tree
    // from collapsing.
    if (parentWorld.a == 0 && parentWorld.b == 0 && parentWorld.c == 0 && parentWorld.d == 0)
        parentWorld = flow__transform_identity();
    FlowVector2 position{0, 0};
    if (flow__floating_config(e)) position = flow__place_floating(c, root, e, parent, parentWorld);

    bool treeClipped = false;
    if (root->clipElementId != 0) {
        FlowRenderCommand cmd{};
        cmd.boundingBox = flow_clip_rect(root->clipElementId);
        cmd.id = flow__number_id(e->id, e->childCount + 10u);
        cmd.zIndex = root->zIndex;
        cmd.opacity = root->opacity;
        cmd.transform = flow__transform_identity();
        cmd.commandType = FLOW_RENDER_COMMAND_TYPE_SCISSOR_START;
        treeClipped = flow__add_command(c, cmd);
    }
    FlowTransform m, rot;
    flow_element_transform(e, {position.x, position.y, e->dimensions.width, e->dimensions.height}, &m, &rot);
    FlowTransform parentRotation = flow__transform_identity();
    // The map holds the inverse of the parent's rotation, so inverting it again gives back the
    // rotation itself. A singular parent has no usable inverse, and the tree then starts from
    // identity.
    if (parent.hasHitTestMatrix && !parent.singular) flow_transform_invert(parent.hitTestMatrix, &parentRotation);
    FlowTreeNode rootNode{};
    rootNode.element = e;
    rootNode.position = position;
    FlowSharedConfig *shared = flow__shared_config(e);
    rootNode.opacity = (shared ? shared->opacity : 1.0f) * root->opacity;
    rootNode.world = flow_transform_multiply(parentWorld, m);
    rootNode.rotation = flow_transform_multiply(parentRotation, rot);
    // A clip index left by an earlier layout would point at an unrelated node, so it is used only
    // when its generation matches.
    rootNode.clipPathIndex = parent.clipPathGeneration == c->generation ? parent.clipPathIndex : 0;
    rootNode.rotated = flow__is_identity(rootNode.rotation) ? 0 : 1;

    c->treeNodes.length = 0;
    flow__array_add(&c->treeNodes, rootNode);
    if (c->treeNodeVisited.length > 0) c->treeNodeVisited.items[0] = 0;
    while (c->treeNodes.length > 0) {
        i32 top = c->treeNodes.length - 1;
        // Fetched again on every round, because the top changes as children are pushed and nodes
        // are popped.
        FlowTreeNode *node = &c->treeNodes.items[top];
        // The mark is set before the first visit pushes children on top. When they have all been
        // popped, the same node surfaces again with its mark set and gets its second visit.
        if (top < c->treeNodeVisited.length && !c->treeNodeVisited.items[top]) {
            c->treeNodeVisited.items[top] = 1;
            flow__first_visit(c, node, root->zIndex);
            continue;
        }
        flow__second_visit(c, node, root->zIndex);
        c->treeNodes.length--;
    }
    if (treeClipped) flow__add_command(c, flow__clip_end_command(flow__number_id(e->id, e->childCount + 11u)));
}

// The order of the passes matters, because each works on sizes left by those before it: one axis
// is sized, then text lines, rows and heights follow, and then the other axis. Placement starts
// once all of them are done, since it only reads sizes.
void flow_final_layout() {
    FlowContext *c = flow__ctx();
    flow_size_along_axis(true);
    flow__text_lines_pass();
    if (c->baselineAligned) flow__baseline_passes(); // baselines serve that alignment only
    flow__wrap_rows_pass();
    flow__aspect_heights_pass();
    flow__height_pass();
    flow_size_along_axis(false);
    for (i32 i = 0; i < c->aspectElements.length; i++) {
        FlowLayoutElement *e = flow__array_get(&c->layoutElements, c->aspectElements.items[i]);
        f32 *aspect = (f32 *)flow__find_config(e, FLOW_CONFIG_ASPECT);
        // Takes the width from the height that the passes above settled: height 90 with aspect 1.5
        // gives 135. A ratio of zero or less leaves the width alone.
        if (aspect && *aspect > 0) e->dimensions.width = e->dimensions.height * *aspect;
    }
    // Stable: equal z keeps declaration order.
    FlowArray<FlowTreeRoot> *roots = &c->treeRoots;
    // Sorts by swapping neighbours until a round changes nothing. Only a strictly smaller z moves
    // forward, and that is what keeps equal ones in order; a <= here would swap them forever.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (i32 i = 0; i + 1 < roots->length; i++) {
            if (roots->items[i + 1].zIndex < roots->items[i].zIndex) {
                FlowTreeRoot t = roots->items[i];
                roots->items[i] = roots->items[i + 1];
                roots->items[i + 1] = t;
                swapped = true;
            }
        }
    }
    c->renderCommands.length = 0;
    for (i32 i = 0; i < roots->length; i++) flow__emit_tree(c, &roots->items[i]);
}

// Closes the root element, runs the final layout and returns its commands. The array points at the
// context's own buffer, so it is to be read before the next layout refills it.
FlowRenderCommandArray flow_end_layout() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    c->refusedOpenDepth = 0; // the root closes whatever a caller left open past the capacity
    flow_close_element();
    // Cleared here as well, so that a layout without elements returns an empty array and not the
    // commands of the previous one.
    c->renderCommands.length = 0;
    if (c->elementsExceeded) flow__report(FLOW_ERROR_ELEMENTS_LEFT_OUT, FLOW_TEXT_LEFT_OUT);
    if (c->layoutElements.length > 0) flow_final_layout();
    return {c->renderCommands.capacity, c->renderCommands.length, c->renderCommands.items};
}

// Never returns null: a null array or an index out of range gives a shared empty command. It is
// cleared on each such call, so nothing written into it carries over to the next.
FlowRenderCommand *flow_render_command_at(FlowRenderCommandArray *array, i32 index) {
    if (array && array->items && index >= 0 && index < array->length) return &array->items[index];
    static FlowRenderCommand empty;
    empty = {};
    return &empty;
}

// Hands out the context's own storage, not a copy. A command's clipPathIndex is 1-based, so index
// k refers to nodes[k - 1] and 0 to no path. Without a context the count is 0 and the pointer
// null.
void flow_clip_path_nodes(i32 *count, FlowClipPathNode **nodes) {
    FlowContext *c = flow__ctx();
    *count = c ? c->clipPathNodes.length : 0;
    *nodes = c ? c->clipPathNodes.items : nullptr;
}
