// Declaring elements and text, sizing on close, and the measurement cache.
#include "engine/ui/layout/flow_internal.h"


static const char FLOW_TEXT_NO_MEASURE[] =
    "Flow's internal MeasureText function is null. You may have forgotten to call "
    "Flow_SetMeasureTextFunction(), or passed a NULL function pointer by mistake.";
static const char FLOW_TEXT_MEASURE_ITEMS[] =
    "Flow ran out of capacity while attempting to measure text elements. Try using Flow_SetMaxElementCount() with a "
    "higher value.";
static const char FLOW_TEXT_WORDS[] =
    "Flow has run out of space in it's internal text measurement cache. Try using "
    "Flow_SetMaxMeasureTextCacheWordCount() (default 16384, with 1 unit storing 1 measured word).";
static const char FLOW_TEXT_FLOATING_PARENT[] =
    "A floating element was declared with a parentId, but no element with that ID was found.";
static const char FLOW_TEXT_PERCENT[] =
    "An element was configured with FLOW_SIZING_PERCENT, but the provided percentage value was over 1.0. Flow "
    "expects a value between 0 and 1, i.e. 20% is 0.2.";
static const char FLOW_TEXT_SKEW[] = "A skew of 90 degrees or more was clamped to 89.9.";


// Pointer arithmetic against layoutElements, so the result is only an index when e points into
// that array. A caller that may hold some other pointer has to range-check it, as
// flow__configure_floating does for its attach target.
static i32 flow__element_index(const FlowLayoutElement *e) {
    FlowContext *c = flow__ctx();
    return (i32)(e - c->layoutElements.items);
}

static FlowElementId flow__root_id() { return flow_element_id(flow_string("Flow__RootContainer")); }

// Hands back the shared fallback record when nothing is open, so callers can read fields without a
// null check.
static FlowLayoutElement *flow__open_element(FlowContext *c) {
    if (c->openElementStack.length <= 0) return flow__fallback<FlowLayoutElement>();
    return flow__array_get(&c->layoutElements, c->openElementStack.items[c->openElementStack.length - 1]);
}

// The element below the open one on the open stack (the declaring parent).
static FlowLayoutElement *flow__open_parent(FlowContext *c) {
    // Inside the first child of the root the stack is {0, 0, child}, so the parent is found in the
    // root's second entry. While the root itself is being configured the stack holds one entry and
    // the fallback is returned.
    if (c->openElementStack.length < 2) return flow__fallback<FlowLayoutElement>();
    return flow__array_get(&c->layoutElements, c->openElementStack.items[c->openElementStack.length - 2]);
}

// The id on top of the clip stack, with 0 meaning that nothing clips. A floating element can push
// 0 itself, which hides the outer clips from its descendants.
static u32 flow__top_clip(FlowContext *c) {
    return c->openClipStack.length > 0 ? (u32)c->openClipStack.items[c->openClipStack.length - 1] : 0;
}

static void flow__pop_clip(FlowContext *c) {
    if (c->openClipStack.length > 0) c->openClipStack.length--;
}

// Past the capacity an element or text is left out, and the layout goes on
// with what fitted.
static bool flow__elements_full(FlowContext *c) {
    // The refusal is sticky: once one declaration is left out, each later one in this layout is
    // too, so no child can slip in below a missing parent. It also counts the refusal, so call it
    // once per declaration.
    if (c->elementsExceeded || c->layoutElements.length >= c->layoutElements.capacity - 1) {
        c->elementsExceeded = true;
        c->refusedDeclarations++;
        return true;
    }
    return false;
}

// A config whose store was full (kind 7 reported) is left off: the element
// then behaves as with the default record of that kind.
static bool flow__attach(FlowContext *c, FlowLayoutElement *e, u32 type, void *config) {
    if (!config) return false;
    if (!c->elementConfigs.items || c->elementConfigs.length >= c->elementConfigs.capacity) {
        flow__report_internal();
        return false;
    }
    if (e->configCount == 0xFF) {
        flow__report_internal();
        return false;
    }
    // An element's configs are one contiguous run from configStart, found again by start and
    // count. They must all be attached before another element attaches any, or the run would take
    // in foreign entries.
    c->elementConfigs.items[c->elementConfigs.length++] = {type, config};
    e->configCount++;
    // One bit per config type, so a type must stay below 32.
    e->configMask |= 1u << type;
    return true;
}

// The stored copy, or null (kind 7 reported) when the store is full.
template <typename T> static T *flow__store(FlowArray<T> *a, const T &value) {
    if (!a->items || a->length >= a->capacity) {
        flow__report_internal();
        return nullptr;
    }
    // The returned pointer refers into the store itself, so it lasts only until that store is
    // emptied and filled again.
    a->items[a->length] = value;
    return &a->items[a->length++];
}

// mapSlot is one-based so that 0 can mean "not in the map": the item at index 2 is stored as 3.
// The address range check catches null and items that live outside the map's array.
static void flow__set_map_item(FlowContext *c, FlowLayoutElement *e, FlowHashMapItem *item) {
    uintptr_t base = (uintptr_t)c->idMapItems.items, at = (uintptr_t)item;
    bool inMap = item && at >= base && at < base + (uintptr_t)c->idMapItems.length * sizeof(FlowHashMapItem);
    e->mapSlot = inMap ? (i32)((at - base) / sizeof(FlowHashMapItem)) + 1 : 0;
}

// Gives an element without an id its number id from its parent and place.
static void flow__give_number_id(FlowContext *c, FlowLayoutElement *e) {
    FlowLayoutElement *parent = flow__open_parent(c);
    // childCount does not include this element yet, because the parent counts it only on close.
    // The first child therefore gets number 0, the second number 1.
    FlowElementId id = flow__number_element_id(parent->id, parent->childCount);
    e->id = id.id;
    flow__set_map_item(c, e, flow_id_map_add(id, e, 0));
    flow__array_set(&c->idStrings, flow__element_index(e), FlowString{});
}

// Starts a layout by resetting the per-layout state and opening and configuring the root at index
// 0. The reset and the cleared refusal counters have to come first, since flow_open_element and
// flow_configure_open_element already depend on them.
void flow_begin_layout() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    flow__initialize_per_layout(c);
    // The measurement cache ages its entries by this counter.
    c->generation++;
    c->elementsExceeded = false;
    c->refusedOpenDepth = 0;
    c->refusedDeclarations = 0;
    // The three reported flags limit their errors to one per layout, however many elements run
    // into the same problem.
    c->renderCommandsReported = false;
    c->textMeasurementReported = false;
    c->measureFunctionReported = false;
    c->baselineAligned = false;
    flow_open_element();
    FlowElementDecl root{};
    root.id = flow__root_id();
    root.width = {c->layoutDimensions.width, c->layoutDimensions.width, FLOW_SIZING_FIXED};
    root.height = {c->layoutDimensions.height, c->layoutDimensions.height, FLOW_SIZING_FIXED};
    root.pointerTransparent = 1;
    flow_configure_open_element(&root);
    // The root goes on the stack a second time. Closing a child of the root then leaves two
    // entries, which flow_close_element takes as "has a parent"; closing the root leaves one, so
    // it is never added as a child of itself.
    flow__array_add(&c->openElementStack, 0);
    // The root is the first tree root: element 0, no parent, no clip, z 0 and full opacity.
    // Floating elements append theirs after it.
    flow__array_add(&c->treeRoots, FlowTreeRoot{0, 0, 0, 0, 1.0f});
}

void flow_open_element() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    if (flow__elements_full(c)) {
        // Counts refused opens so that their closes can be matched. With a refused element inside
        // another the depth is 2, and two closes bring it back to 0 without touching the open
        // stack.
        c->refusedOpenDepth++;
        return;
    }
    i32 index = c->layoutElements.length;
    flow__array_add(&c->layoutElements, FlowLayoutElement{});
    flow__array_add(&c->openElementStack, index);
    // Recorded before the element can push a clip of its own, so its own clipping applies to its
    // descendants and not to itself.
    flow__array_set(&c->clipElementIds, index, flow__top_clip(c));
}

// Adds in 32 bits and saturates, so 65530 + 10 gives 65535 instead of wrapping to 4.
static u16 flow__add_u16(u32 a, u32 b) { return (u16)min_u32(a + b, 0xFFFF); }

// Folds border and margin into the padding, so the sizing code has a single inset per side.
// Padding 8, border 2 and margin 5 on the left become 15. The sizing axes must already be copied
// into lc, because a margin also enlarges a fixed size.
static void flow__configure_padding(FlowLayoutConfig *lc, const FlowElementDecl *d) {
    lc->padding = d->padding;
    if (!d->borderOutsidePadding) {
        lc->padding.left = flow__add_u16(lc->padding.left, d->borderWidth.left);
        lc->padding.right = flow__add_u16(lc->padding.right, d->borderWidth.right);
        lc->padding.top = flow__add_u16(lc->padding.top, d->borderWidth.top);
        lc->padding.bottom = flow__add_u16(lc->padding.bottom, d->borderWidth.bottom);
    }
    const FlowPadding &m = d->margin;
    if (m.left || m.right || m.top || m.bottom) {
        lc->padding.left = flow__add_u16(lc->padding.left, m.left);
        lc->padding.right = flow__add_u16(lc->padding.right, m.right);
        lc->padding.top = flow__add_u16(lc->padding.top, m.top);
        lc->padding.bottom = flow__add_u16(lc->padding.bottom, m.bottom);
        // A max of 0 stays 0 (closing reads it as the fixed size itself, which
        // now includes the margin), so a margin never sets a limit below it.
        if (lc->width.type == FLOW_SIZING_FIXED) {
            // The fixed size now covers the margin as well: a width of 100 with margins of 5 on
            // both sides becomes 110, leaving the same room inside.
            lc->width.min += m.left + m.right;
            if (lc->width.max > 0) lc->width.max += m.left + m.right;
        }
        if (lc->height.type == FLOW_SIZING_FIXED) {
            lc->height.min += m.top + m.bottom;
            if (lc->height.max > 0) lc->height.max += m.top + m.bottom;
        }
    }
}

// Stores a shared config only when some field differs from doing nothing; other elements go
// without one and save the slot. It starts from the defaults, so an opacity or transform that was
// not set keeps its default value rather than the zero in the declaration.
static void flow__configure_shared(FlowContext *c, FlowLayoutElement *e, const FlowElementDecl *d) {
    bool radii = d->cornerRadius.topLeft != 0 || d->cornerRadius.topRight != 0 || d->cornerRadius.bottomLeft != 0 ||
                 d->cornerRadius.bottomRight != 0;
    if (!(d->backgroundColor.a > 0 || radii || d->userData || d->opacitySet || d->transformSet)) return;
    FlowSharedConfig s = flow__globals.default_shared_config;
    s.backgroundColor = d->backgroundColor;
    s.cornerRadius = d->cornerRadius;
    s.userData = d->userData;
    if (d->opacitySet) s.opacity = d->opacity;
    if (d->transformSet) {
        s.scale = d->scale;
        s.translation = d->translation;
        s.matrix = d->matrix;
        s.pivot = d->pivot;
    }
    flow__attach(c, e, FLOW_CONFIG_SHARED, flow__store(&c->sharedConfigs, s));
}


// Walks the open elements from the declaring parent out to the root (the
// root's second stack entry is skipped).
template <typename F> static void flow__each_open_ancestor(FlowContext *c, F visit) {
    // Starts one below the top, so the element being configured is not visited. For a child of the
    // root the only visit is index 1, the root. The visitor returns false to stop early.
    for (i32 i = c->openElementStack.length - 2; i >= 1; i--) {
        if (!visit(flow__array_get(&c->layoutElements, c->openElementStack.items[i]))) return;
    }
}

static void flow__configure_floating(FlowContext *c, FlowLayoutElement *e, const FlowElementDecl *d,
                                     FlowElementId *id) {
    i16 z = d->zIndex;
    // A floating element is never placed below the floating element that contains it. Looking at
    // the nearest one is enough, since its own zIndex was already raised the same way: z 1 inside
    // z 5 becomes 5.
    flow__each_open_ancestor(c, [&](FlowLayoutElement *a) {
        FlowFloatingConfig *f = flow__floating_config(a);
        if (!f) return true;
        if (f->zIndex > z) z = f->zIndex;
        return false;
    });
    u32 parentId = 0, clipElement = 0;
    // The clip follows what the element is attached to: the current clip for the declaring parent,
    // the clip recorded for the target when attached by id, and none when attached to the root.
    if (d->attachTo == FLOW_ATTACH_TO_PARENT) {
        parentId = flow__open_parent(c)->id;
        clipElement = flow__top_clip(c);
    } else if (d->attachTo == FLOW_ATTACH_TO_ELEMENT_WITH_ID) {
        parentId = d->parentId;
        FlowHashMapItem *parent = flow_id_map_find(d->parentId);
        if (!parent->layoutElement) {
            flow__report(FLOW_ERROR_FLOATING_CONTAINER_PARENT_NOT_FOUND, FLOW_TEXT_FLOATING_PARENT);
        } else {
            i32 parentIndex = flow__element_index(parent->layoutElement);
            if (parentIndex >= 0 && parentIndex < c->clipElementIds.length)
                clipElement = c->clipElementIds.items[parentIndex];
        }
    } else {
        parentId = flow__root_id().id;
    }
    if (d->clipTo == 0) clipElement = 0;
    FlowFloatingConfig f{};
    f.offset = d->floatingOffset;
    f.expand = d->floatingExpand;
    f.parentId = parentId;
    f.zIndex = z;
    f.elementAttachPoint = d->elementAttachPoint;
    f.parentAttachPoint = d->parentAttachPoint;
    f.pointerCaptureMode = d->pointerCaptureMode;
    f.attachTo = d->attachTo;
    f.clipTo = d->clipTo;
    f.placement = d->placement;
    // Without room for its config it stays an ordinary child.
    if (!flow__attach(c, e, FLOW_CONFIG_FLOATING, flow__store(&c->floatingConfigs, f))) return;
    // The id is derived from the number of tree roots before this one is added, which gives each
    // unnamed floating element of a layout a different index. It goes back through id so that the
    // caller registers it.
    if (id->id == 0)
        *id = flow_element_id_indexed(flow_string("Flow__FloatingContainer"), (u32)c->treeRoots.length, 0);
    i32 index = flow__element_index(e);
    // Replaces the clip recorded when the element was opened, which came from its place in the
    // declaration and not from its attach target.
    flow__array_set(&c->clipElementIds, index, clipElement);
    // Descendants inherit this clip. The push happens only after the config was attached, because
    // flow_close_element pops one entry for each floating config it finds; the two must stay
    // paired.
    flow__array_add(&c->openClipStack, (i32)clipElement);
    // As a separate tree root the element is not reached through its ancestors, so their opacities
    // are multiplied here: two ancestors at 0.5 give 0.25. Its own opacity is not part of the
    // product.
    f32 opacity = 1.0f;
    flow__each_open_ancestor(c, [&](FlowLayoutElement *a) {
        FlowSharedConfig *s = flow__shared_config(a);
        if (s) opacity *= s->opacity;
        return true;
    });
    flow__array_add(&c->treeRoots, FlowTreeRoot{index, parentId, clipElement, z, opacity});
}

static FlowScrollData *flow__find_scroll_data(FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->scrollData.length; i++)
        if (c->scrollData.items[i].elementId == id) return &c->scrollData.items[i];
    return nullptr;
}

// Finds the record by element id, so a scroll position survives from one layout to the next
// although the element pointer changes. An existing record only has its pointer and its open mark
// renewed.
static void flow__keep_scroll_data(FlowContext *c, FlowLayoutElement *e, u32 id) {
    FlowScrollData *s = flow__find_scroll_data(c, id);
    if (s) {
        s->layoutElement = e;
        s->openThisFrame = true;
        return;
    }
    FlowScrollData fresh{};
    fresh.layoutElement = e;
    fresh.elementId = id;
    fresh.scrollOrigin = {-1, -1};
    fresh.openThisFrame = true;
    flow__array_add(&c->scrollData, fresh);
}

// Applies a declaration to the element on top of the open stack. Call it after flow_open_element
// and before declaring children, since configs must stay contiguous and children take over the
// clip pushed here. Floating comes before the id because it may supply one, and the clip comes
// after the id because it is pushed by id.
void flow_configure_open_element(const FlowElementDecl *d) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c && d);
    if (c->refusedOpenDepth > 0) {
        // An element left out of this layout: only its scroll position is
        // kept, until the element fits again; it has no element to scroll.
        if ((d->clipHorizontal || d->clipVertical) && d->id.id) {
            FlowScrollData *s = flow__find_scroll_data(c, d->id.id);
            if (s) {
                s->layoutElement = nullptr;
                s->openThisFrame = true;
            }
        }
        return;
    }
    FlowLayoutElement *e = flow__open_element(c);
    FlowLayoutConfig lc{};
    lc.width = d->width;
    lc.height = d->height;
    lc.childGap = d->childGap;
    lc.childAlignmentX = d->childAlignmentX;
    lc.childAlignmentY = d->childAlignmentY;
    lc.layoutDirection = d->layoutDirection;
    if (d->childAlignmentY == FLOW_ALIGN_Y_BASELINE) c->baselineAligned = true;
    lc.margin = d->margin;
    flow__configure_padding(&lc, d);
    // Fewer than three points enclose no area, so such a path is ignored.
    if (d->clipPath && d->clipPath->pointCount >= 3) lc.clipPath = d->clipPath;
    FlowLayoutConfig *stored = flow__store(&c->layoutConfigs, lc);
    // The shared default record stands in when the store is full. It belongs to all elements that
    // lack their own, so it must not be written to; flow_close_element compares against this
    // address before it clamps.
    e->layoutConfig = stored ? stored : &flow__globals.default_layout_config;
    // A percentage is carried in min as a fraction, so 0.2 is 20%. A larger value is reported but
    // stays as declared.
    if ((d->width.type == FLOW_SIZING_PERCENT && d->width.min > 1.0f) ||
        (d->height.type == FLOW_SIZING_PERCENT && d->height.min > 1.0f))
        flow__report(FLOW_ERROR_PERCENTAGE_OVER_1, FLOW_TEXT_PERCENT);

    e->configStart = c->elementConfigs.length;
    e->configCount = 0;
    e->configMask = 0;
    flow__configure_shared(c, e, d);
    if (d->transformSet && d->skewClamped) flow__report(FLOW_ERROR_SKEW_CLAMPED, FLOW_TEXT_SKEW, d->id);
    if (d->imageData) flow__attach(c, e, FLOW_CONFIG_IMAGE, flow__store(&c->imageConfigs, d->imageData));
    if (d->aspectRatio > 0) {
        flow__attach(c, e, FLOW_CONFIG_ASPECT, flow__store(&c->aspectConfigs, d->aspectRatio));
        flow__array_add(&c->aspectElements, flow__element_index(e));
    }
    FlowElementId id = d->id;
    // Has to precede the clip config below. flow_close_element stops its config scan at the clip,
    // so a floating config placed after it would leave its clip stack entry behind.
    if (d->attachTo != FLOW_ATTACH_TO_NONE) flow__configure_floating(c, e, d, &id);
    if (d->customData) flow__attach(c, e, FLOW_CONFIG_CUSTOM, flow__store(&c->customConfigs, d->customData));

    if (id.id != 0) {
        u32 alias = e->id; // a number id a query gave it before
        e->id = id.id;
        // Passing the earlier number id along ties it to the same element, for the case that a
        // hover or scroll query ran before the declaration was known.
        flow__set_map_item(c, e, flow_id_map_add(id, e, alias));
        flow__array_set(&c->idStrings, flow__element_index(e), id.stringId);
    } else if (e->id == 0) {
        flow__give_number_id(c, e);
    }
    if (d->clipHorizontal || d->clipVertical) {
        FlowClipConfig clip{d->clipHorizontal, d->clipVertical, d->noScrollX, d->noScrollY, d->childOffset};
        if (flow__attach(c, e, FLOW_CONFIG_CLIP, flow__store(&c->clipConfigs, clip))) {
            // Pushed only when the config was stored, because the close pops an entry only for a
            // clip config it can find.
            flow__array_add(&c->openClipStack, (i32)e->id);
            flow__keep_scroll_data(c, e, e->id);
        }
    }
    const FlowBorderWidth &b = d->borderWidth;
    if (b.left || b.right || b.top || b.bottom || b.betweenChildren) {
        FlowBorderConfig border{d->borderColor, d->borderWidth, d->borderOutsidePadding};
        flow__attach(c, e, FLOW_CONFIG_BORDER, flow__store(&c->borderConfigs, border));
    }
    e->pointerTransparent = d->pointerTransparent == 1;
}

// `sized_by_caller`: a fixed size the declaring code chose. The root's is
// the layout size, and a caller that lays out without one (0) still gets
// its content's size.
static void flow__clamp_axis(FlowSizingAxis *s, f32 *size, f32 *minSize, bool sized_by_caller) {
    if (s->type == FLOW_SIZING_PERCENT) {
        *size = 0;
        return;
    }
    // A fixed size is its own limit: a size computed as 0 (a column squeezed
    // away by a narrow window) must stay 0, not read as "no maximum" and grow
    // to its content.
    if (s->max <= 0) s->max = s->type == FLOW_SIZING_FIXED && sized_by_caller ? s->min : FLOW_MAXFLOAT;
    *size = flow__min(flow__max(*size, s->min), s->max);
    *minSize = flow__min(flow__max(*minSize, s->min), s->max);
}

// Computes the content size and the smallest size from the children, which must already be closed
// and listed from childStart. Along the layout direction the children add up with gaps, across it
// the largest counts. In a row with padding 10 + 10, gap 5 and widths 50, 60 and 70, the width is
// 20 + 180 + 10 = 210.
static void flow__size_from_children(FlowContext *c, FlowLayoutElement *e) {
    FlowLayoutConfig *lc = e->layoutConfig;
    FlowClipConfig *clip = flow__clip_config(e);
    bool clipX = clip && clip->horizontal, clipY = clip && clip->vertical;
    f32 lr = (f32)lc->padding.left + lc->padding.right, tb = (f32)lc->padding.top + lc->padding.bottom;
    i32 n = e->childCount;
    // There is one gap fewer than there are children, and none for an empty or single-child
    // element.
    f32 gap = (f32)lc->childGap * (f32)(n > 1 ? n - 1 : 0);
    FlowDimensions size{}, minSize{};
    const i32 *children = flow__children(c, e);
    f32 sumW = 0, sumH = 0, sumMinW = 0, sumMinH = 0, maxW = 0, maxH = 0, maxMinW = 0, maxMinH = 0;
    for (i32 i = 0; i < n; i++) {
        FlowLayoutElement *child = flow__array_get(&c->layoutElements, children[i]);
        sumW += child->dimensions.width;
        sumH += child->dimensions.height;
        // On a clipped axis the children may overflow, so their minimums do not stop the element
        // from shrinking.
        if (!clipX) sumMinW += child->minDimensions.width;
        if (!clipY) sumMinH += child->minDimensions.height;
        maxW = flow__max(maxW, child->dimensions.width);
        maxH = flow__max(maxH, child->dimensions.height);
        maxMinW = flow__max(maxMinW, child->minDimensions.width);
        maxMinH = flow__max(maxMinH, child->minDimensions.height);
    }
    switch (lc->layoutDirection) {
    case FLOW_LEFT_TO_RIGHT:
    case FLOW_WRAP_ROW:
        size.width = lr + sumW + gap;
        size.height = n > 0 ? maxH + tb : 0;
        // A plain row must keep all children side by side, so their minimums add up. A wrapping
        // row can give each child its own line, so its minimum is just the widest child plus
        // padding.
        if (lc->layoutDirection == FLOW_LEFT_TO_RIGHT) minSize.width = lr + sumMinW + gap;
        else minSize.width = clipX ? lr : maxMinW + lr;
        minSize.height = clipY ? 0 : maxMinH + tb;
        break;
    case FLOW_TOP_TO_BOTTOM:
        size.height = tb + sumH + gap;
        size.width = n > 0 ? maxW + lr : 0;
        minSize.height = tb + sumMinH + gap;
        minSize.width = clipX ? 0 : maxMinW + lr;
        break;
    default: // stack
        // In a stack the children lie over one another, so neither axis adds up and no gap
        // applies. The padding counts even without children.
        size.width = n > 0 ? flow__max(lr, maxW + lr) : lr;
        size.height = n > 0 ? flow__max(tb, maxH + tb) : tb;
        minSize.width = clipX ? lr : flow__max(lr, maxMinW + lr);
        minSize.height = clipY ? tb : flow__max(tb, maxMinH + tb);
        break;
    }
    e->dimensions = size;
    e->minDimensions = {minSize.width, minSize.height};
}

// Finishes the open element: restores the clip stack, gathers its children, computes its size and
// hands it to its parent. Children close before their parent, so their sizes are final inputs
// here. Each open needs one close, including opens that were refused.
void flow_close_element() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    if (c->refusedOpenDepth > 0) {
        c->refusedOpenDepth--;
        return;
    }
    if (c->openElementStack.length <= 0) return;
    FlowLayoutElement *e = flow__open_element(c);
    // An element closed without being configured still needs a layout config for the sizing below.
    if (!e->layoutConfig) e->layoutConfig = &flow__globals.default_layout_config;
    bool floating = false;
    FlowElementConfigRef *configs = flow__configs(e);
    // Undoes the pushes made while configuring: one for a clip, one for floating, and two for an
    // element that is both.
    for (i32 i = 0; i < e->configCount; i++) {
        if (configs[i].type == FLOW_CONFIG_CLIP) {
            flow__pop_clip(c);
            break;
        }
        if (configs[i].type == FLOW_CONFIG_FLOATING) {
            flow__pop_clip(c);
            floating = true;
        }
    }
    if (!floating) floating = flow__floating_config(e) != nullptr;

    // The element's children are the last childCount entries of the buffer.
    i32 n = e->childCount;
    // childBuffer works as a stack of closed elements whose parent is still open. With {a, b, c}
    // and two children, first is 1: b and c move to childIndexes and the buffer shrinks to {a}.
    // The element itself is appended afterwards for its own parent.
    i32 first = c->childBuffer.length - n;
    if (first < 0) {
        flow__report_internal();
        first = 0;
        n = c->childBuffer.length;
        e->childCount = (u16)n;
    }
    // Must be set before flow__size_from_children, which reads the children from this range.
    e->childStart = c->childIndexes.length;
    for (i32 i = 0; i < n; i++) flow__array_add(&c->childIndexes, c->childBuffer.items[first + i]);
    if (c->childIndexes.length - n < 0 || !c->childIndexes.items) e->childCount = 0;
    flow__size_from_children(c, e);
    c->childBuffer.length = first;

    if (e->layoutConfig != &flow__globals.default_layout_config) {
        bool root = e == c->layoutElements.items;
        flow__clamp_axis(&e->layoutConfig->width, &e->dimensions.width, &e->minDimensions.width, !root);
        flow__clamp_axis(&e->layoutConfig->height, &e->dimensions.height, &e->minDimensions.height, !root);
    }
    f32 *aspect = (f32 *)flow__find_config(e, FLOW_CONFIG_ASPECT);
    if (aspect && *aspect > 0) {
        // The ratio is width over height, so a height of 100 at 1.5 gives a width of 150. Only a
        // single missing side is filled in; when both are known or both are 0 nothing changes
        // here.
        if (e->dimensions.width == 0 && e->dimensions.height != 0) e->dimensions.width = e->dimensions.height * *aspect;
        else if (e->dimensions.width != 0 && e->dimensions.height == 0)
            e->dimensions.height = e->dimensions.width / *aspect;
    }
    i32 closed = c->openElementStack.items[c->openElementStack.length - 1];
    c->openElementStack.length--;
    // A floating element is laid out from its own tree root, so it takes no space in the declaring
    // parent. The length test ends the root's close, which has no parent.
    if (floating || c->openElementStack.length <= 1) return;
    FlowLayoutElement *parent = flow__open_element(c);
    if (parent->childCount == 0xFFFF) {
        flow__report_internal();
        return;
    }
    parent->childCount++;
    flow__array_add(&c->childBuffer, closed);
}

// Copies the config into per-layout storage and returns the copy, which flow_text_element then
// refers to. When there is no room the result is a shared record reset to defaults, not the
// caller's values; it is never null.
FlowTextConfig *flow_store_text_config(FlowTextConfig config) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    if (c->elementsExceeded || !c->textConfigs.items || c->textConfigs.length >= c->textConfigs.capacity) {
        static FlowTextConfig shared;
        shared = {};
        return &shared;
    }
    return flow__array_add(&c->textConfigs, config);
}

// The callback may fill the result passed to it or return a pointer of its own; a null return
// means the passed result is used. Without a callback all dimensions are 0.
FlowDimensions flow__measure(FlowString text, const FlowTextConfig *config) {
    FlowDimensions result{};
    FlowMeasureTextFunction measure = flow__measure_function();
    if (!measure) return result;
    FlowDimensions *d = measure(&result, text, config, flow_measure_user_data());
    return d ? *d : result;
}

// Measures the ellipsis, three bytes in UTF-8, at most once per cache item. That works because
// font and size are part of the item's key. The shared empty item serves texts of different
// configs, so nothing is remembered in it.
f32 flow__ellipsis_width(FlowMeasureCacheItem *m, const FlowTextConfig *config) {
    if (m == &flow__globals.empty_measure) return flow__measure(FlowString{1, 3, "\xE2\x80\xA6"}, config).width;
    if (!m->ellipsisMeasured) {
        m->ellipsisWidth = flow__measure(FlowString{1, 3, "\xE2\x80\xA6"}, config).width;
        m->ellipsisMeasured = 1;
    }
    return m->ellipsisWidth;
}

// Declares a text as a child of the open element. Text has no children and no separate close, so
// this does the work of open, configure and close at once, including the entry in childBuffer and
// the parent's count. The config is kept by pointer and must outlive the layout, as the result of
// flow_store_text_config does.
void flow_text_element(FlowString text, FlowTextConfig *config) {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c && config);
    if (flow__elements_full(c)) return;
    FlowLayoutElement *parent = flow__open_element(c);
    i32 index = c->layoutElements.length;
    FlowLayoutElement *e = flow__array_add(&c->layoutElements, FlowLayoutElement{});
    flow__array_set(&c->clipElementIds, index, flow__top_clip(c));
    flow__array_add(&c->childBuffer, index);
    FlowMeasureCacheItem *m = flow_measure_text_cached(text, config);
    // Read before childCount goes up at the end, so texts and elements share one numbering under
    // their parent.
    FlowElementId id = flow__number_element_id(parent->id, parent->childCount);
    e->id = id.id;
    flow__set_map_item(c, e, flow_id_map_add(id, e, 0));
    flow__array_set(&c->idStrings, index, FlowString{});
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : m->unwrappedDimensions.height;
    e->dimensions = {m->unwrappedDimensions.width, lineHeight, 0};
    // The extra line height is split evenly above and below the text. With a line height of 24, a
    // measured height of 16 and a baseline of 12, the result is 4 + 12 = 16.
    e->baseline = (lineHeight - m->unwrappedDimensions.height) / 2 + m->unwrappedDimensions.baseline;
    f32 minWidth = m->minWidth;
    // Text can normally shrink to its widest word. Truncated text can drop whole words, so only
    // the ellipsis has to fit.
    if (config->wrapMode == FLOW_TEXT_TRUNCATE_END || config->wrapMode == FLOW_TEXT_TRUNCATE_START)
        minWidth = flow__ellipsis_width(m, config);
    e->minDimensions = {minWidth, lineHeight};
    // The shared empty item is stored as null, since it is reset on each use and describes no
    // particular text.
    FlowTextElementData data{text, m == &flow__globals.empty_measure ? nullptr : m, m->unwrappedDimensions, index, 0, nullptr};
    e->textElementData = flow__array_add(&c->textElementData, data);
    e->configStart = c->elementConfigs.length;
    e->configCount = 0;
    e->configMask = 0;
    flow__attach(c, e, FLOW_CONFIG_TEXT, config);
    e->layoutConfig = &flow__globals.default_layout_config;
    e->pointerTransparent = parent->pointerTransparent;
    if (parent->childCount < 0xFFFF) parent->childCount++;
}

// ---- the measurement cache ----

static FlowMeasureCacheItem *flow__empty_measure_item() {
    // Cleared on each request, so nothing written to it earlier carries over. Callers recognise a
    // failed measurement by this address, and -1 marks an empty word chain.
    flow__globals.empty_measure = {};
    flow__globals.empty_measure.measuredWordsStartIndex = -1;
    return &flow__globals.empty_measure;
}

// Lets a float go into the integer hash by its exact bits. 0.0 and -0.0 compare equal but hash
// differently, which costs at most a second cache entry.
static u32 flow__float_bits(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    return bits;
}

// `check` receives what tells texts of one key apart (see the item).
static u32 flow__measure_key(FlowString text, const FlowTextConfig *config, u64 *check) {
    u32 key;
    if (text.isStaticallyAllocated) {
        // A static string is identified by address and length without reading its characters,
        // which is cheap but requires the characters at that address to stay the same while the
        // entry is cached. Other strings are hashed by content, so equal texts in different
        // buffers share an entry.
        key = flow__hash_step(flow__hash_step(0, (u32)(uintptr_t)text.chars), (u32)text.length);
        *check = (u64)(uintptr_t)text.chars;
    } else {
        key = (u32)(flow__hash_data(text.chars, text.length, check) % 4294967295ull);
    }
    // A setting that changes the measured result belongs in this key, or texts would get each
    // other's sizes. wrapMode is left out, so texts that differ only in it share one measurement.
    key = flow__hash_step(key, config->fontId);
    key = flow__hash_step(key, flow__float_bits(config->fontSize));
    key = flow__hash_step(key, flow__float_bits(config->letterSpacing));
    key = flow__hash_step(key, flow__float_bits(config->lineHeight));
    key = flow__hash_step(key, config->textInset);
    return flow__hash_finish(key) + 1;
}

// Frees a chain of words onto the word free list.
static void flow__free_words(FlowContext *c, i32 word) {
    // Stops at -1 or an index out of range. The guard allows no more steps than there are words,
    // so a chain that loops still ends.
    for (i32 guard = c->measuredWords.length; word >= 0 && word < c->measuredWords.length && guard > 0; guard--) {
        flow__array_add(&c->measuredWordFreeList, word);
        word = c->measuredWords.items[word].next;
    }
}

static i32 flow__bucket_count(FlowContext *c) {
    // With the default of 16384 words this gives 512 buckets. The result is at least 1 because it
    // is used as a divisor, and it must not change while entries are cached, since their buckets
    // were chosen with it.
    i32 buckets = c->maxMeasureTextCacheWordCount / 32;
    if (buckets > c->measureCacheBuckets.capacity) buckets = c->measureCacheBuckets.capacity;
    return buckets > 0 ? buckets : 1;
}

// Takes a word slot, reusing freed ones first; -1 when the store is full.
static i32 flow__take_word(FlowContext *c, const FlowMeasuredWord &w) {
    if (c->measuredWordFreeList.length > 0) {
        i32 index = c->measuredWordFreeList.items[--c->measuredWordFreeList.length];
        c->measuredWords.items[index] = w;
        return index;
    }
    if (!c->measuredWords.items || c->measuredWords.length >= c->measuredWords.capacity - 1) return -1;
    i32 index = c->measuredWords.length;
    flow__array_add(&c->measuredWords, w);
    return index;
}

// State of one pass over a text: head and tail of the word chain, with -1 for an empty chain, and
// whether the word store ran out.
struct FlowWordScan {
    i32 first = -1, previous = -1;
    bool full = false;
};

static void flow__add_word(FlowContext *c, FlowWordScan *scan, FlowMeasuredWord w) {
    // The slot may be a reused one and the word becomes the new tail, so its link is always reset.
    w.next = -1;
    i32 index = flow__take_word(c, w);
    if (index < 0) {
        scan->full = true;
        return;
    }
    if (scan->previous >= 0) c->measuredWords.items[scan->previous].next = index;
    else scan->first = index;
    scan->previous = index;
}

// Splits the text at spaces and newlines and measures it word by word. A word includes its
// following space, and a newline becomes an entry of length 0. "ab cd\ne" gives start and length
// {0, 3}, {3, 2}, {6, 0}, {6, 1}. When words run out the partial chain is freed and false is
// returned.
static bool flow__measure_words(FlowContext *c, FlowMeasureCacheItem *item, FlowString text,
                                const FlowTextConfig *config) {
    f32 spaceWidth = flow__measure(flow_string(" "), config).width;
    f32 lineWidth = 0, measuredWidth = 0, ascent = 0, descent = 0, minWidth = 0;
    FlowWordScan scan;
    i32 start = 0;
    auto measure_word = [&](i32 from, i32 to) {
        // An empty word (two separators in a row, or a text of separators
        // alone) is measured too: its height still counts for the line.
        FlowDimensions d = flow__measure(FlowString{0, to - from, text.chars + from}, config);
        // Ascent and descent are tracked separately because words may differ in baseline. Words of
        // 12 above and 4 below, and 10 above and 6 below, need a height of 18 although each is 16
        // high.
        ascent = flow__max(ascent, d.baseline);
        descent = flow__max(descent, d.height - d.baseline);
        // Taken without the following space, so minWidth is the widest word on its own.
        minWidth = flow__max(minWidth, d.width);
        return d;
    };
    for (i32 end = 0; end < text.length && !scan.full; end++) {
        char ch = text.chars[end];
        if (ch != ' ' && ch != '\n') continue;
        i32 length = end - start;
        FlowDimensions d = measure_word(start, end);
        if (ch == ' ') {
            flow__add_word(c, &scan, {start, length + 1, d.width + spaceWidth, -1});
            lineWidth += d.width + spaceWidth;
        } else {
            if (length > 0) flow__add_word(c, &scan, {start, length, d.width, -1});
            flow__add_word(c, &scan, {end + 1, 0, 0, -1});
            // Keeps the widest line finished so far; the last line has no newline and is compared
            // after the loop.
            measuredWidth = flow__max(measuredWidth, lineWidth + d.width);
            lineWidth = 0;
            item->containsNewlines = 1;
        }
        start = end + 1;
    }
    // Handles the word after the last separator. A text that ends in a separator has none.
    if (!scan.full && text.length - start > 0) {
        FlowDimensions d = measure_word(start, text.length);
        flow__add_word(c, &scan, {start, text.length - start, d.width, -1});
        lineWidth += d.width;
    }
    if (scan.full) {
        flow__free_words(c, scan.first);
        return false;
    }
    item->measuredWordsStartIndex = scan.first;
    // One letterSpacing is taken off the widest line, and the result is kept from going negative
    // for empty text.
    item->unwrappedDimensions.width = flow__max(0, flow__max(measuredWidth, lineWidth) - config->letterSpacing);
    item->unwrappedDimensions.height = ascent + descent;
    item->unwrappedDimensions.baseline = ascent;
    item->minWidth = minWidth;
    item->spaceWidth = spaceWidth;
    return true;
}

// Returns the cached measurement of a text, measuring it on a miss. While walking the bucket's
// chain it also evicts entries that have gone unused. Each failure returns the shared empty item,
// never null, so callers can read sizes of 0 and carry on.
FlowMeasureCacheItem *flow_measure_text_cached(FlowString text, const FlowTextConfig *config) {
    FlowContext *c = flow__ctx();
    if (!flow__measure_function()) {
        if (!c->measureFunctionReported) {
            c->measureFunctionReported = true;
            flow__report(FLOW_ERROR_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED, FLOW_TEXT_NO_MEASURE);
        }
        return flow__empty_measure_item();
    }
    if (!c->measureCacheItems.items || !c->measureCacheBuckets.items || !c->measuredWords.items)
        return flow__empty_measure_item();
    u64 check;
    u32 key = flow__measure_key(text, config, &check);
    u32 bucket = key % (u32)flow__bucket_count(c);
    i32 index = c->measureCacheBuckets.items[bucket];
    i32 previous = 0;
    // Index 0 ends a chain and marks an empty bucket, so slot 0 must never hold an entry. The
    // guard bounds the walk by the number of items.
    for (i32 guard = c->measureCacheItems.length; index > 0 && index < c->measureCacheItems.length && guard > 0;
         guard--) {
        FlowMeasureCacheItem *item = &c->measureCacheItems.items[index];
        // The key alone may collide, so length and check value must match as well.
        if (item->id == key && item->textLength == text.length && item->textCheck == check) {
            // Marks the entry as used in this layout, which protects it from eviction.
            item->generation = c->generation;
            return item;
        }
        // An entry last used in generation 10 is kept through 12 and evicted when a walk meets it
        // in 13. Entries used by the current layout are therefore not freed while its text
        // elements point to them.
        if (c->generation - item->generation < 3) {
            previous = index;
            index = item->nextIndex;
            continue;
        }
        // Stale: free its words and itself, unlink it, go on with its successor.
        i32 next = item->nextIndex;
        flow__free_words(c, item->measuredWordsStartIndex);
        *item = {};
        item->measuredWordsStartIndex = -1;
        flow__array_add(&c->measureItemFreeList, index);
        // previous stays where it is after an eviction, since it is still the last kept entry
        // before the successor.
        if (previous == 0) c->measureCacheBuckets.items[bucket] = next;
        else c->measureCacheItems.items[previous].nextIndex = next;
        index = next;
    }

    i32 slot;
    if (c->measureItemFreeList.length > 0) {
        // Slots freed by the walk above are available right away, so a bucket can replace a stale
        // entry without growing the store.
        slot = c->measureItemFreeList.items[--c->measureItemFreeList.length];
    } else if (c->measureCacheItems.length < c->measureCacheItems.capacity - 1) {
        slot = c->measureCacheItems.length;
        flow__array_add(&c->measureCacheItems, FlowMeasureCacheItem{});
    } else {
        if (!c->textMeasurementReported) {
            c->textMeasurementReported = true;
            flow__report(FLOW_ERROR_ELEMENTS_CAPACITY_EXCEEDED, FLOW_TEXT_MEASURE_ITEMS);
        }
        return flow__empty_measure_item();
    }
    FlowMeasureCacheItem *item = &c->measureCacheItems.items[slot];
    *item = {};
    item->id = key;
    item->textLength = text.length;
    item->textCheck = check;
    item->generation = c->generation;
    item->measuredWordsStartIndex = -1;
    if (!flow__measure_words(c, item, text, config)) {
        // The item goes back for reuse rather than staying lost until a reset.
        *item = {};
        item->measuredWordsStartIndex = -1;
        flow__array_add(&c->measureItemFreeList, slot);
        if (!c->textMeasurementReported) {
            c->textMeasurementReported = true;
            flow__report(FLOW_ERROR_TEXT_MEASUREMENT_CAPACITY_EXCEEDED, FLOW_TEXT_WORDS);
        }
        return flow__empty_measure_item();
    }
    // Linked only after measuring succeeded, so a failed item never shows up in a chain. The walk
    // ran to the end of the chain, so previous is its last entry, or 0 when the bucket is empty.
    if (previous == 0) c->measureCacheBuckets.items[bucket] = slot;
    else c->measureCacheItems.items[previous].nextIndex = slot;
    return item;
}

// ---- queries while declaring ----

static bool flow__pointer_over_id(FlowContext *c, u32 id) {
    for (i32 i = 0; i < c->pointerOverIds.length; i++)
        if (c->pointerOverIds.items[i].id == id) return true;
    return false;
}

// May be called between opening and configuring an element. It then assigns the number id so there
// is something to compare, and flow_configure_open_element keeps that id as an alias if the
// declaration brings its own.
bool flow_open_element_hovered() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    // A refused element is not on the open stack, so going on would answer for one of its
    // ancestors.
    if (c->refusedOpenDepth > 0) return false;
    FlowLayoutElement *e = flow__open_element(c);
    if (e->id == 0) flow__give_number_id(c, e);
    return flow__pointer_over_id(c, e->id);
}

FlowVector2 flow_open_element_scroll_position() {
    FlowContext *c = flow__ctx();
    JX_ASSERT(c);
    if (c->refusedOpenDepth > 0) return {0, 0};
    FlowLayoutElement *e = flow__open_element(c);
    if (e->id == 0) flow__give_number_id(c, e);
    // Matches by element pointer, which flow__keep_scroll_data renews when a clipping element is
    // configured. Without a match the position is {0, 0}.
    for (i32 i = 0; i < c->scrollData.length; i++)
        if (c->scrollData.items[i].layoutElement == e) return c->scrollData.items[i].scrollPosition;
    return {0, 0};
}
