// Hit testing of the last layout, the queries that read it, and the scroll
// containers: wheel and flick momentum, drag scrolling, elastic ends.
#include "engine/ui/layout/flow_internal.h"

static FlowVector2 flow__transform_point(const FlowTransform &t, FlowVector2 p) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

bool flow_point_in_polygon(FlowVector2 p, const FlowVector2 *points, u32 count) {
    i32 winding = 0;
    for (u32 i = 0; i < count; i++) {
        FlowVector2 a = points[i], b = points[(i + 1) % count];
        f32 side = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (a.y <= p.y) {
            if (p.y < b.y && side > 0) winding++;
        } else if (b.y <= p.y && side < 0) {
            winding--;
        }
    }
    return winding != 0;
}

static bool flow__box_contains(FlowBoundingBox b, FlowVector2 p) {
    return p.x >= b.x && p.x <= b.x + b.width && p.y >= b.y && p.y <= b.y + b.height;
}

static bool flow__inside_clip_paths(FlowContext *c, const FlowHashMapItem *item, FlowVector2 p) {
    if (item->clipPathIndex <= 0 || item->clipPathGeneration != c->generation) return true;
    i32 index = item->clipPathIndex;
    for (i32 guard = c->clipPathNodes.length; index >= 1 && index <= c->clipPathNodes.length && guard > 0; guard--) {
        const FlowClipPathNode *node = &c->clipPathNodes.items[index - 1];
        FlowVector2 q = node->transformed ? flow__transform_point(node->inverse, p) : p;
        if (!flow_point_in_polygon(q, node->points, node->pointCount)) return false;
        index = node->parent;
    }
    return true;
}

static void flow__add_pointer_over(FlowContext *c, FlowElementId id) { flow__array_add(&c->pointerOverIds, id); }

// Clip rectangles of one hit test: most elements share their clip element
// with their siblings.
struct FlowClipMemo {
    u32 id = 0;
    FlowBoundingBox rect{};
    FlowHashMapItem item{};
};

static bool flow__hit_element(FlowContext *c, i32 index, FlowVector2 p, FlowClipMemo *memo) {
    FlowLayoutElement *e = &c->layoutElements.items[index];
    u32 clipId = index < c->clipElementIds.length ? c->clipElementIds.items[index] : 0;
    FlowHashMapItem *own = flow__map_item(c, e);
    const FlowHashMapItem &item = own && own->elementId.id == e->id ? *own : *flow_id_map_find(e->id);
    FlowVector2 local = item.hasHitTestMatrix ? flow__transform_point(item.hitTestMatrix, p) : p;
    if (!flow__inside_clip_paths(c, &item, p)) return false;
    if (item.singular || !flow__box_contains(item.boundingBox, local)) return false;
    if (clipId != 0) {
        if (memo->id != clipId) *memo = {clipId, flow_clip_rect(clipId), *flow_id_map_find(clipId)};
        FlowVector2 clipPoint = memo->item.hasHitTestMatrix ? flow__transform_point(memo->item.hitTestMatrix, p) : p;
        if (!flow__box_contains(memo->rect, clipPoint)) return false;
    }
    if (!e->pointerTransparent) {
        flow__add_pointer_over(c, item.elementId);
        if (item.aliasId) flow__add_pointer_over(c, flow_id_map_find(item.aliasId)->elementId);
    }
    return true;
}

void flow_hit_test(FlowVector2 p) {
    FlowContext *c = flow__ctx();
    FlowArray<i32> *stack = &c->treeBuffer;
    FlowClipMemo memo;
    c->pointerCaptureParent = 0;
    for (i32 r = c->treeRoots.length - 1; r >= 0; r--) {
        const FlowTreeRoot &root = c->treeRoots.items[r];
        if (root.layoutElementIndex < 0 || root.layoutElementIndex >= c->layoutElements.length) continue;
        bool hit = false;
        stack->length = 0;
        flow__array_add(stack, root.layoutElementIndex);
        while (stack->length > 0) {
            i32 index = stack->items[--stack->length];
            if (index < 0 || index >= c->layoutElements.length) continue;
            if (flow__hit_element(c, index, p, &memo)) hit = true;
            FlowLayoutElement *e = &c->layoutElements.items[index];
            if (e->textElementData) continue;
            for (i32 k = e->childCount - 1; k >= 0; k--) {
                if (stack->length >= stack->capacity) break;
                flow__array_add(stack, flow__children(c, e)[k]);
            }
        }
        FlowFloatingConfig *f = flow__floating_config(&c->layoutElements.items[root.layoutElementIndex]);
        if (hit && f && f->pointerCaptureMode == 0) {
            if (f->attachTo != FLOW_ATTACH_TO_ROOT) c->pointerCaptureParent = root.parentId;
            break;
        }
    }
}

void flow_set_pointer_motion(bool moved) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    c->pointerTimed = true;
    c->pointerMoved = c->pointerMoved || moved;
}

static const FlowPointerArrival *flow__arrival(const FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->pointerArrivalCount; i++)
        if (c->pointerArrivals[i].id == id) return &c->pointerArrivals[i];
    return nullptr;
}

// Whether the element slid under the pointer since it last moved: it was
// there when the pointer moved, and the layout has moved it since. One that
// appeared after (a page or dialog that opened, a row that was not there)
// did not, nor one that only came into the open (a dialog above it closed).
static bool flow__slid_since_aim(FlowContext *c, u32 id) {
    FlowHashMapItem *item = flow_id_map_find(id);
    i64 index = item - c->idMapItems.items;
    if (item->elementId.id != id || index < 0 || !c->idMapAges.items || index >= c->idMapAges.capacity) return false;
    u32 aim = c->pointerAimGeneration;
    const FlowItemAge &age = c->idMapAges.items[index];
    return age.since <= aim && age.moved > aim;
}

static bool flow__was_aimed_at(const FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->pointerAimedCount; i++)
        if (c->pointerAimed[i] == id) return true;
    return false;
}

static void flow__note_aimed_at(FlowContext *c, u32 id) {
    if (c->pointerAimedCount < FLOW_POINTER_ARRIVALS && !flow__was_aimed_at(c, id))
        c->pointerAimed[c->pointerAimedCount++] = id;
}

// Moving onto an element arms it, and so does a move in the update before:
// what a widget shows under the pointer as it is hovered comes one layout
// later. What appeared or was uncovered under a still pointer is armed too;
// what slid under it stays unarmed until the pointer moves, however long it
// rests. An element the pointer was over when it last moved did not slide
// under it, whatever the layout did to its box since (Run turning into a
// wider Stop, a card that grew for a moment and pushed it away and back).
// Ids beyond the table's room are taken as armed: they are deep nests whose
// outer ids already tell.
static void flow__track_arrivals(FlowContext *c, bool movedNow) {
    bool moved = movedNow || c->pointerMovedBefore;
    c->pointerMovedBefore = movedNow;
    // Items of the last layout carry the generation after it.
    if (movedNow) {
        c->pointerAimGeneration = c->generation + 1;
        c->pointerAimedCount = 0;
    }
    FlowPointerArrival next[FLOW_POINTER_ARRIVALS];
    i32 n = 0;
    for (i32 i = 0; i < c->pointerOverIds.length && n < FLOW_POINTER_ARRIVALS; i++) {
        u32 id = c->pointerOverIds.items[i].id;
        const FlowPointerArrival *known = flow__arrival(c, id);
        FlowPointerArrival a = known ? *known : FlowPointerArrival{id, false};
        bool slid = !known && !flow__was_aimed_at(c, id) && flow__slid_since_aim(c, id);
        a.armed = a.armed || moved || !c->pointerTimed || (!known && !slid);
        if (moved) flow__note_aimed_at(c, id);
        next[n++] = a;
    }
    memcpy(c->pointerArrivals, next, sizeof(FlowPointerArrival) * (u64)n);
    c->pointerArrivalCount = n;
}

static bool flow__press_blocked(const FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->pressBlockedCount; i++)
        if (c->pressBlocked[i] == id) return true;
    return false;
}

// A press lands on what the pointer was aimed at: what only just slid under
// a still pointer is not under it for that press, up to its release.
static void flow__hide_blocked_from_press(FlowContext *c) {
    if (c->pointerState == FLOW_POINTER_PRESSED_THIS_FRAME) {
        c->pressBlockedCount = 0;
        for (i32 i = 0; i < c->pointerArrivalCount; i++)
            if (!c->pointerArrivals[i].armed) c->pressBlocked[c->pressBlockedCount++] = c->pointerArrivals[i].id;
    } else if (c->pointerState == FLOW_POINTER_RELEASED) {
        c->pressBlockedCount = 0;
    }
    if (c->pressBlockedCount == 0) return;
    i32 kept = 0;
    for (i32 i = 0; i < c->pointerOverIds.length; i++)
        if (!flow__press_blocked(c, c->pointerOverIds.items[i].id))
            c->pointerOverIds.items[kept++] = c->pointerOverIds.items[i];
    c->pointerOverIds.length = kept;
}

// Hovering follows the pointer, and what lies under it once the content
// rests: while content glides under a pointer at rest, what shows as
// hovered stays as it was, so rows passing under it do not light up and
// fade one after the other.
static void flow__track_hover(FlowContext *c, bool pointerMoved) {
    if (!pointerMoved && flow_scroll_containers_moving()) return;
    i32 n = 0;
    for (i32 i = 0; i < c->pointerOverIds.length && n < FLOW_POINTER_ARRIVALS; i++)
        c->pointerHover[n++] = c->pointerOverIds.items[i].id;
    c->pointerHoverCount = n;
}

void flow_set_pointer_state(FlowVector2 position, bool pressed) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    bool pointerMoved = c->pointerMoved || position.x != c->pointerPosition.x || position.y != c->pointerPosition.y;
    // What the user's own scrolling brings under the pointer is what they aim at.
    bool moved = pointerMoved || c->scrollMovedByUser;
    c->pointerPosition = position;
    c->pointerOverIds.length = 0;
    flow_hit_test(position);
    flow__track_hover(c, pointerMoved);
    u32 s = c->pointerState;
    if (pressed) c->pointerState = (s == FLOW_POINTER_PRESSED_THIS_FRAME || s == FLOW_POINTER_PRESSED)
                                       ? FLOW_POINTER_PRESSED
                                       : FLOW_POINTER_PRESSED_THIS_FRAME;
    else c->pointerState = (s == FLOW_POINTER_RELEASED_THIS_FRAME || s == FLOW_POINTER_RELEASED)
                               ? FLOW_POINTER_RELEASED
                               : FLOW_POINTER_RELEASED_THIS_FRAME;
    flow__track_arrivals(c, moved);
    flow__hide_blocked_from_press(c);
    c->pointerTimed = false;
    c->pointerMoved = false;
}

u32 flow_pointer_interaction_state() {
    FlowContext *c = flow__ctx();
    return c ? c->pointerState : 0;
}

bool flow_pointer_over(FlowElementId id) {
    FlowContext *c = flow__ctx();
    if (!c || id.id == 0) return false;
    for (i32 i = 0; i < c->pointerOverIds.length; i++)
        if (c->pointerOverIds.items[i].id == id.id) return true;
    return false;
}

bool flow_pointer_hovers(FlowElementId id) {
    FlowContext *c = flow__ctx();
    if (!c || id.id == 0) return false;
    for (i32 i = 0; i < c->pointerHoverCount; i++)
        if (c->pointerHover[i] == id.id) return true;
    return false;
}

void flow_pointer_over_ids(i32 *count, FlowElementId **ids) {
    FlowContext *c = flow__ctx();
    *count = c ? c->pointerOverIds.length : 0;
    *ids = c ? c->pointerOverIds.items : nullptr;
}

FlowElementBox flow_element_box(FlowElementId id) {
    FlowHashMapItem *item = flow_id_map_find(id.id);
    if (id.id == 0 || item->elementId.id != id.id) return {};
    FlowBoundingBox b = item->boundingBox;
    return {b.x, b.y, b.width, b.height, true};
}

i32 flow_layout_boxes(u32 *ids, FlowElementBox *boxes, i32 capacity) {
    FlowContext *c = flow__ctx();
    i32 n = 0;
    // Items claimed by the last declaration carry the generation after it.
    for (i32 i = 0; c && i < c->idMapItems.length && n < capacity; i++) {
        const FlowHashMapItem *item = &c->idMapItems.items[i];
        if (item->elementId.id == 0 || item->generation != c->generation + 1) continue;
        FlowBoundingBox b = item->boundingBox;
        ids[n] = item->elementId.id;
        boxes[n++] = {b.x, b.y, b.width, b.height, true};
    }
    return n;
}

static FlowScrollData *flow__scroll_data(FlowContext *c, u32 id) {
    for (i32 i = 0; c && i < c->scrollData.length; i++)
        if (c->scrollData.items[i].elementId == id) return &c->scrollData.items[i];
    return nullptr;
}

// The container's element when it still lies in the element array (it may
// not after the capacity changed).
static FlowLayoutElement *flow__live_element(FlowContext *c, FlowLayoutElement *e) {
    if (!e || !c->layoutElements.items) return nullptr;
    i64 index = e - c->layoutElements.items;
    return index >= 0 && index < c->layoutElements.capacity ? e : nullptr;
}

FlowScrollInfo flow_scroll_container(FlowElementId id) {
    FlowContext *c = flow__ctx();
    FlowScrollData *s = flow__scroll_data(c, id.id);
    if (!s || !flow__live_element(c, s->layoutElement)) return {};
    FlowScrollInfo info{};
    info.scrollPosition = &s->scrollPosition;
    info.scrollContainerDimensions = {s->boundingBox.width, s->boundingBox.height, 0};
    info.contentDimensions = s->contentSize;
    FlowClipConfig *clip = flow__clip_config(s->layoutElement);
    if (clip) info.config = *clip;
    info.found = true;
    return info;
}

void flow_scroll_commit(FlowElementId id) {
    FlowScrollData *s = flow__scroll_data(flow__ctx(), id.id);
    if (!s) return;
    s->scrollOrigin = s->scrollPosition;
    s->scrollMomentum = {0, 0};
    s->momentumTime = 0;
}

void flow_scroll_settle(f32 *position, f32 *momentum, f32 limit) {
    if (*position > 0) {
        *position *= 0.82f;
        *momentum *= 0.75f;
        if (*position < 0.5f) *position = 0;
    } else if (*position < limit) {
        *position = limit + (*position - limit) * 0.82f;
        *momentum *= 0.75f;
        if (*position - limit > -0.5f) *position = limit;
    }
}

struct FlowScrollAxes {
    bool x, y;
    f32 limitX, limitY;
};

static FlowScrollAxes flow__scroll_axes(FlowContext *c, FlowScrollData *s) {
    FlowScrollAxes a{};
    FlowLayoutElement *e = flow__live_element(c, s->layoutElement);
    if (!e) return a;
    FlowDimensions size = e->dimensions;
    a.limitX = s->contentSize.width > size.width ? size.width - s->contentSize.width : -0.0f;
    a.limitY = s->contentSize.height > size.height ? size.height - s->contentSize.height : -0.0f;
    FlowClipConfig *clip = flow__clip_config(e);
    if (clip) {
        a.x = clip->horizontal && !clip->noScrollX && size.width < s->contentSize.width;
        a.y = clip->vertical && !clip->noScrollY && size.height < s->contentSize.height;
    }
    return a;
}

static bool flow__axis_moving(f32 position, f32 momentum, f32 limit) {
    return momentum != 0 || position > 0 || position < limit;
}

bool flow_scroll_containers_moving() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    for (i32 i = 0; i < c->scrollData.length; i++) {
        FlowScrollData *s = &c->scrollData.items[i];
        FlowScrollAxes axes = flow__scroll_axes(c, s);
        if (flow__axis_moving(s->scrollPosition.x, s->scrollMomentum.x, axes.limitX) ||
            flow__axis_moving(s->scrollPosition.y, s->scrollMomentum.y, axes.limitY))
            return true;
    }
    return false;
}

static void flow__momentum_step(f32 *position, f32 *momentum, f32 limit) {
    *position += *momentum;
    *momentum *= 0.95f;
    if (*momentum > -0.1f && *momentum < 0.1f) *momentum = 0;
    flow_scroll_settle(position, momentum, limit);
}

static f32 flow__drag_axis(f32 *position, f32 pointer, f32 pointerOrigin, f32 scrollOrigin, f32 box, f32 content) {
    f32 before = *position;
    f32 candidate = flow__min(pointer - pointerOrigin + scrollOrigin, 0);
    *position = flow__max(candidate, box - content);
    return *position - before;
}

// Momentum and the elastic ends move in steps of a 60th of a second of
// elapsed time, not one step a frame: counted per frame, a fling on a slow
// machine would glide (and keep the hub drawing) for many seconds. A stall
// longer than FLOW_SCROLL_MAX_ELAPSED is not caught up.
static constexpr f32 FLOW_SCROLL_STEP = 1.0f / 60;
static constexpr f32 FLOW_SCROLL_MAX_ELAPSED = 0.5f;

static i32 flow__scroll_steps(FlowContext *c, f32 dt) {
    c->scrollStepCarry += flow__min(flow__max(dt, 0), FLOW_SCROLL_MAX_ELAPSED);
    // Rounded, so frames of a 60th that come a little early or late still
    // take one step each.
    i32 steps = (i32)(c->scrollStepCarry / FLOW_SCROLL_STEP + 0.5f);
    c->scrollStepCarry -= (f32)steps * FLOW_SCROLL_STEP;
    return steps;
}

static void flow__settle_scrollable(FlowScrollData *s, const FlowScrollAxes &axes) {
    if (axes.y) flow_scroll_settle(&s->scrollPosition.y, &s->scrollMomentum.y, axes.limitY);
    if (axes.x) flow_scroll_settle(&s->scrollPosition.x, &s->scrollMomentum.x, axes.limitX);
}

// Whether the wheel still moves the container: it is not at the end the
// wheel turns it toward (content moves up for a negative delta).
static bool flow__axis_takes_wheel(f32 position, f32 limit, f32 wheel) {
    if (wheel > 0) return position < -0.5f;
    if (wheel < 0) return position > limit + 0.5f;
    return false;
}

static bool flow__takes_wheel(const FlowScrollData *s, const FlowScrollAxes &axes, FlowVector2 wheel) {
    return (axes.y && flow__axis_takes_wheel(s->scrollPosition.y, axes.limitY, wheel.y)) ||
           (axes.x && flow__axis_takes_wheel(s->scrollPosition.x, axes.limitX, wheel.x));
}

// ---- the wheel through a floating tree ----

enum { FLOW_WHEEL_PATH_DEPTH = 128, FLOW_WHEEL_TREE_HOPS = 8, FLOW_WHEEL_ENCLOSING = 32 };

// The tree of the last layout holding the element `id`, with the element
// indices from its root down to the element in `path`; -1 when none holds it.
static i32 flow__path_to(FlowContext *c, u32 id, i32 *path, i32 *depth) {
    FlowArray<i32> *stack = &c->treeBuffer;
    for (i32 r = 0; r < c->treeRoots.length; r++) {
        i32 rootIndex = c->treeRoots.items[r].layoutElementIndex;
        if (rootIndex < 0 || rootIndex >= c->layoutElements.length) continue;
        stack->length = 0;
        flow__array_add(stack, rootIndex);
        flow__array_add(stack, 0);
        while (stack->length >= 2) {
            i32 level = stack->items[--stack->length];
            i32 index = stack->items[--stack->length];
            if (index < 0 || index >= c->layoutElements.length) continue;
            path[level] = index;
            FlowLayoutElement *e = &c->layoutElements.items[index];
            if (e->id == id) {
                *depth = level + 1;
                return r;
            }
            if (e->textElementData || level + 1 >= FLOW_WHEEL_PATH_DEPTH) continue;
            for (i32 k = e->childCount - 1; k >= 0 && stack->length + 2 <= stack->capacity; k--) {
                flow__array_add(stack, flow__children(c, e)[k]);
                flow__array_add(stack, level + 1);
            }
        }
    }
    return -1;
}

// The scroll containers around the element `id`, innermost first: those on
// its path from its tree's root, then on through the element each floating
// tree on the way hangs from. A download button over a card in a list is
// inside the list as far as the wheel goes.
static i32 flow__enclosing_scrollers(FlowContext *c, u32 id, FlowScrollData **out, i32 capacity) {
    i32 n = 0;
    i32 path[FLOW_WHEEL_PATH_DEPTH];
    for (i32 hop = 0; id != 0 && hop < FLOW_WHEEL_TREE_HOPS; hop++) {
        i32 depth = 0;
        i32 tree = flow__path_to(c, id, path, &depth);
        if (tree < 0) break;
        for (i32 k = depth - 1; k >= 0 && n < capacity; k--) {
            FlowScrollData *s = flow__scroll_data(c, c->layoutElements.items[path[k]].id);
            if (s && s->openThisFrame) out[n++] = s;
        }
        const FlowTreeRoot &root = c->treeRoots.items[tree];
        FlowFloatingConfig *f = flow__floating_config(&c->layoutElements.items[root.layoutElementIndex]);
        id = f && f->attachTo != FLOW_ATTACH_TO_ROOT ? root.parentId : 0;
    }
    return n;
}

// The innermost hovered container that can scroll (`drag`): the one whose
// id comes last in the pointer-over list (a tie keeps the earlier
// container); and the one the wheel moves: the innermost hovered one that
// is not at the end the wheel turns it toward, so a list scrolled to its
// end hands the wheel to the page around it. When none can move that way,
// the wheel goes to the innermost, whose end gives a little. A floating
// tree that takes the pointer (a button over a list's item) hands the wheel
// on to the containers it floats in.
struct FlowScrollTargets {
    u32 drag, wheel;
};

static void flow__wheel_through_capture(FlowContext *c, FlowVector2 wheel, FlowScrollTargets *t) {
    if (t->wheel || c->pointerCaptureParent == 0 || (wheel.x == 0 && wheel.y == 0)) return;
    FlowScrollData *around[FLOW_WHEEL_ENCLOSING];
    i32 n = flow__enclosing_scrollers(c, c->pointerCaptureParent, around, FLOW_WHEEL_ENCLOSING);
    u32 innermost = 0;
    for (i32 i = 0; i < n; i++) {
        FlowScrollAxes axes = flow__scroll_axes(c, around[i]);
        if (!axes.x && !axes.y) continue;
        if (!innermost) innermost = around[i]->elementId;
        if (flow__takes_wheel(around[i], axes, wheel)) {
            t->wheel = around[i]->elementId;
            return;
        }
    }
    if (!t->drag) t->wheel = innermost;
}

static FlowScrollTargets flow__scroll_targets(FlowContext *c, FlowVector2 wheel) {
    FlowScrollTargets t{};
    i32 order = -1, wheelOrder = -1;
    for (i32 i = 0; i < c->scrollData.length; i++) {
        FlowScrollData *s = &c->scrollData.items[i];
        if (!s->openThisFrame) continue;
        FlowScrollAxes axes = flow__scroll_axes(c, s);
        if (!axes.x && !axes.y) continue;
        for (i32 k = c->pointerOverIds.length - 1; k >= 0; k--) {
            if (c->pointerOverIds.items[k].id != s->elementId) continue;
            if (k > order) {
                order = k;
                t.drag = s->elementId;
            }
            if (k > wheelOrder && flow__takes_wheel(s, axes, wheel)) {
                wheelOrder = k;
                t.wheel = s->elementId;
            }
            break;
        }
    }
    flow__wheel_through_capture(c, wheel, &t);
    if (!t.wheel) t.wheel = t.drag;
    return t;
}

static void flow__flick_on_release(FlowScrollData *s) {
    if (s->momentumTime > 0.016f) {
        f32 dx = s->scrollPosition.x - s->scrollOrigin.x, dy = s->scrollPosition.y - s->scrollOrigin.y;
        if (dx < -10 || dx > 10) s->scrollMomentum.x = dx * (0.04f / s->momentumTime);
        if (dy < -10 || dy > 10) s->scrollMomentum.y = dy * (0.04f / s->momentumTime);
    }
    s->pointerScrollActive = false;
    s->pointerOrigin = {0, 0};
    s->scrollOrigin = {0, 0};
    s->momentumTime = 0;
}

static void flow__drag(FlowContext *c, FlowScrollData *s, const FlowScrollAxes &axes, f32 dt) {
    s->scrollMomentum = {0, 0};
    if (!s->pointerScrollActive) {
        s->pointerOrigin = c->pointerPosition;
        s->scrollOrigin = s->scrollPosition;
        s->pointerScrollActive = true;
        return;
    }
    f32 dx = 0, dy = 0;
    if (axes.x)
        dx = flow__drag_axis(&s->scrollPosition.x, c->pointerPosition.x, s->pointerOrigin.x, s->scrollOrigin.x,
                             s->boundingBox.width, s->contentSize.width);
    if (axes.y)
        dy = flow__drag_axis(&s->scrollPosition.y, c->pointerPosition.y, s->pointerOrigin.y, s->scrollOrigin.y,
                             s->boundingBox.height, s->contentSize.height);
    if (dx > -0.1f && dx < 0.1f && dy > -0.1f && dy < 0.1f && s->momentumTime > 0.15f) {
        s->momentumTime = 0;
        s->pointerOrigin = c->pointerPosition;
        s->scrollOrigin = s->scrollPosition;
    } else {
        s->momentumTime += dt;
    }
}

// Each step moves every container by its momentum and lets the hovered one
// settle once more; the frame's wheel and drag come in the last step, before
// its settle, so at 60 frames a second a frame is exactly one step.
void flow_update_scroll_containers(bool dragEnabled, FlowVector2 wheel, f32 dt) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    bool active = dragEnabled && (c->pointerState == FLOW_POINTER_PRESSED_THIS_FRAME ||
                                  c->pointerState == FLOW_POINTER_PRESSED);
    i32 steps = flow__scroll_steps(c, dt);
    FlowScrollTargets targets = flow__scroll_targets(c, wheel);
    u32 targetId = targets.drag;
    FlowScrollData *target = nullptr, *wheelTarget = nullptr;
    c->scrollMovedByUser = false;
    for (i32 i = 0; i < c->scrollData.length; i++) {
        FlowScrollData *s = &c->scrollData.items[i];
        if (!s->openThisFrame) {
            flow__array_remove_swapback(&c->scrollData, i); // the moved entry waits for the next call
            continue;
        }
        s->openThisFrame = false;
        if (!active && s->pointerScrollActive) flow__flick_on_release(s);
        FlowScrollAxes axes = flow__scroll_axes(c, s);
        bool isTarget = targetId != 0 && s->elementId == targetId;
        if (isTarget) target = s;
        if (targets.wheel != 0 && s->elementId == targets.wheel) wheelTarget = s;
        if (steps > 0 && (s->scrollMomentum.x != 0 || s->scrollMomentum.y != 0)) c->scrollMovedByUser = true;
        for (i32 k = 0; k < steps; k++) {
            flow__momentum_step(&s->scrollPosition.x, &s->scrollMomentum.x, axes.limitX);
            flow__momentum_step(&s->scrollPosition.y, &s->scrollMomentum.y, axes.limitY);
            if (isTarget && k + 1 < steps) flow__settle_scrollable(s, axes);
        }
    }
    if (wheelTarget && wheelTarget != target) {
        FlowScrollAxes axes = flow__scroll_axes(c, wheelTarget);
        if (axes.y) wheelTarget->scrollMomentum.y += wheel.y * 2.2f;
        if (axes.x) wheelTarget->scrollMomentum.x += wheel.x * 2.2f;
        if (steps > 0) flow__settle_scrollable(wheelTarget, axes);
    }
    if (!target) return;
    FlowScrollData *s = target;
    FlowScrollAxes axes = flow__scroll_axes(c, s);
    if (wheelTarget == target) {
        if (axes.y) s->scrollMomentum.y += wheel.y * 2.2f;
        if (axes.x) s->scrollMomentum.x += wheel.x * 2.2f;
    }
    if (active) {
        FlowVector2 before = s->scrollPosition;
        flow__drag(c, s, axes, dt);
        if (before.x != s->scrollPosition.x || before.y != s->scrollPosition.y) c->scrollMovedByUser = true;
    }
    if (steps > 0) flow__settle_scrollable(s, axes);
}
