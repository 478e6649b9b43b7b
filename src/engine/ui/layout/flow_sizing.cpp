// The sizing passes: grow, shrink and percent along each axis, text lines,
// baselines, wrapping rows, aspect ratios and the bottom-up height pass.
#include "engine/ui/layout/flow_internal.h"

// Sizes within 0.01 count as the same, so rounding left by repeated float adds does not split a
// group of equal children in the shrink and grow loops.
static bool flow__nearly_equal(f32 a, f32 b) { return a - b < 0.01f && a - b > -0.01f; }

static FlowSizingAxis *flow__axis_sizing(FlowLayoutElement *e, bool x) {
    return x ? &e->layoutConfig->width : &e->layoutConfig->height;
}
static f32 *flow__axis_size(FlowLayoutElement *e, bool x) { return x ? &e->dimensions.width : &e->dimensions.height; }
static f32 flow__axis_min_size(FlowLayoutElement *e, bool x) { return x ? e->minDimensions.width : e->minDimensions.height; }

static FlowLayoutElement *flow__element_at(FlowContext *c, i32 index) { return flow__array_get(&c->layoutElements, index); }

// Only FIT and GROW children may change size to suit the parent. Text also needs a mode that can
// adapt to less width, by wrapping words or truncating; text in another mode keeps its measured
// size.
static bool flow__resizable(FlowLayoutElement *child, bool x) {
    u32 type = flow__axis_sizing(child, x)->type;
    if (type != FLOW_SIZING_FIT && type != FLOW_SIZING_GROW) return false;
    FlowTextConfig *text = flow__text_config(child);
    return !text || text->wrapMode == FLOW_TEXT_WRAP_WORDS || text->wrapMode == FLOW_TEXT_TRUNCATE_END ||
           text->wrapMode == FLOW_TEXT_TRUNCATE_START;
}

// Does the element clip on this axis and still scroll there.
static bool flow__scrolls_on(FlowLayoutElement *e, bool x) {
    FlowClipConfig *clip = flow__clip_config(e);
    if (!clip) return false;
    return x ? clip->horizontal && !clip->noScrollX : clip->vertical && !clip->noScrollY;
}

// Takes space back from the largest children first. toDistribute is negative and rises towards
// zero. Sizes 40 and 30 with -20 to absorb: the 40 drops to 30, leaving -10, then both drop by 5
// and end at 25. The loop ends when the rest is within 0.01 or each child has hit its minimum and
// left the list. The list is consumed on the way.
static void flow__shrink(FlowContext *c, FlowArray<i32> *list, bool x, f32 toDistribute) {
    while (toDistribute < -0.01f && list->length > 0) {
        f32 largest = 0, second = 0;
        bool hasLargest = false, hasSecond = false;
        for (i32 i = 0; i < list->length; i++) {
            f32 s = *flow__axis_size(flow__element_at(c, list->items[i]), x);
            // Children tied with the largest must not register as second, or the step below would
            // be about zero.
            if (hasLargest && flow__nearly_equal(s, largest)) continue;
            if (!hasLargest || s > largest) {
                if (hasLargest) {
                    second = largest;
                    hasSecond = true;
                }
                largest = s;
                hasLargest = true;
            } else {
                second = hasSecond ? flow__max(second, s) : s;
                hasSecond = true;
            }
        }
        // Both values are negative, so the max below picks the smaller cut. The first stops the
        // largest group at the level of the next size down; the second is an even share over the
        // whole list, which keeps one round from taking more than is left.
        f32 step = hasSecond ? second - largest : toDistribute;
        step = flow__max(step, toDistribute / (f32)list->length);
        for (i32 i = 0; i < list->length; i++) {
            FlowLayoutElement *child = flow__element_at(c, list->items[i]);
            f32 *s = flow__axis_size(child, x);
            if (!flow__nearly_equal(*s, largest)) continue;
            f32 before = *s;
            *s += step;
            f32 minimum = flow__axis_min_size(child, x);
            if (*s <= minimum) {
                *s = minimum;
                // Swapback moves the last entry into slot i, so the index steps back to visit that
                // entry too.
                flow__array_remove_swapback(list, i);
                i--;
            }
            // Subtracts the change that really happened, not the step. A child going from 50 to
            // its minimum of 45 on a step of -10 absorbs only 5, and the other 5 stays for the
            // remaining children.
            toDistribute -= *s - before;
        }
    }
}

// Mirror of flow__shrink: raises the smallest children until they level with the next size, then
// raises them together. Sizes 0 and 30 with 50 to give: the first gets 25, then 5, and both then
// get 10, ending at 40 each.
static void flow__grow(FlowContext *c, FlowArray<i32> *list, bool x, f32 toDistribute) {
    // The caller's list also holds FIT children, which may shrink but must not take up spare
    // space, so they are dropped before any is handed out.
    for (i32 i = 0; i < list->length; i++) {
        if (flow__axis_sizing(flow__element_at(c, list->items[i]), x)->type != FLOW_SIZING_GROW) {
            flow__array_remove_swapback(list, i);
            i--;
        }
    }
    while (toDistribute > 0.01f && list->length > 0) {
        f32 smallest = FLOW_MAXFLOAT, second = FLOW_MAXFLOAT;
        for (i32 i = 0; i < list->length; i++) {
            f32 s = *flow__axis_size(flow__element_at(c, list->items[i]), x);
            if (flow__nearly_equal(s, smallest)) continue;
            if (s < smallest) {
                second = smallest;
                smallest = s;
            } else if (s > smallest) {
                second = flow__min(second, s);
            }
        }
        // second is still FLOW_MAXFLOAT when the remaining children are all the same size. There
        // is no level to stop at then, and the even share below sets the step.
        f32 step = second < FLOW_MAXFLOAT ? second - smallest : toDistribute;
        step = flow__min(step, toDistribute / (f32)list->length);
        for (i32 i = 0; i < list->length; i++) {
            FlowLayoutElement *child = flow__element_at(c, list->items[i]);
            f32 *s = flow__axis_size(child, x);
            if (!flow__nearly_equal(*s, smallest)) continue;
            f32 before = *s;
            *s += step;
            f32 maximum = flow__axis_sizing(child, x)->max;
            // A child at its maximum leaves the list, and the space it could not take stays in
            // toDistribute for the others.
            if (*s >= maximum) {
                *s = maximum;
                flow__array_remove_swapback(list, i);
                i--;
            }
            toDistribute -= *s - before;
        }
    }
}

// The ratio is width over height. Only a side that is exactly 0 gets filled in from the other: a
// ratio of 2 and a width of 100 give a height of 50. With both sides set, or both 0, nothing
// changes.
static void flow__apply_aspect(FlowLayoutElement *e) {
    f32 *aspect = (f32 *)flow__find_config(e, FLOW_CONFIG_ASPECT);
    if (!aspect || *aspect <= 0) return;
    if (e->dimensions.width == 0 && e->dimensions.height != 0) e->dimensions.width = e->dimensions.height * *aspect;
    else if (e->dimensions.width != 0 && e->dimensions.height == 0) e->dimensions.height = e->dimensions.width / *aspect;
}

// Sizes the direct children of one parent on one axis. The parent's own size must be final by now.
// Children with children of their own are appended to treeBuffer, which is how
// flow_size_along_axis reaches the next level.
static void flow__size_children(FlowContext *c, FlowLayoutElement *parent, bool x) {
    FlowLayoutConfig *lc = parent->layoutConfig;
    f32 parentSize = *flow__axis_size(parent, x);
    f32 padding = x ? (f32)lc->padding.left + lc->padding.right : (f32)lc->padding.top + lc->padding.bottom;
    // A wrapping row lays out along x only. On y it takes the cross-axis path at the end of this
    // method.
    bool along = x ? (lc->layoutDirection == FLOW_LEFT_TO_RIGHT || lc->layoutDirection == FLOW_WRAP_ROW)
                   : lc->layoutDirection == FLOW_TOP_TO_BOTTOM;
    f32 innerContent = 0, paddingAndGaps = padding;
    i32 growCount = 0;
    bool anyPercent = false;
    // One scratch list shared by all calls. That works because a call is done with it before the
    // next parent is handled; recursing from here would overwrite it.
    FlowArray<i32> *list = &c->resizableBuffer;
    list->length = 0;
    for (i32 i = 0; i < parent->childCount; i++) {
        i32 childIndex = flow__children(c, parent)[i];
        FlowLayoutElement *child = flow__element_at(c, childIndex);
        FlowSizingAxis *sizing = flow__axis_sizing(child, x);
        f32 size = *flow__axis_size(child, x);
        if (!child->textElementData && child->childCount > 0) flow__array_add(&c->treeBuffer, childIndex);
        if (flow__resizable(child, x)) flow__array_add(list, childIndex);
        if (sizing->type == FLOW_SIZING_PERCENT) anyPercent = true;
        if (along) {
            // A percent child's size is not resolved yet, so it stays out of the sum here and is
            // added in the second loop. Its gap does count already.
            if (sizing->type != FLOW_SIZING_PERCENT) innerContent += size;
            if (sizing->type == FLOW_SIZING_GROW) growCount++;
            if (i > 0) {
                innerContent += lc->childGap;
                paddingAndGaps += lc->childGap;
            }
        } else {
            innerContent = flow__max(innerContent, size);
        }
    }
    // Percentages need the total of padding and gaps, so they wait until the first loop has seen
    // each child. For these children sizing->min holds the fraction: a parent of 200 with 20
    // padding and one gap of 10 gives a 0.5 child (200 - 30) * 0.5 = 85.
    for (i32 i = 0; anyPercent && i < parent->childCount; i++) {
        FlowLayoutElement *child = flow__element_at(c, flow__children(c, parent)[i]);
        FlowSizingAxis *sizing = flow__axis_sizing(child, x);
        if (sizing->type != FLOW_SIZING_PERCENT) continue;
        f32 size = (parentSize - paddingAndGaps) * sizing->min;
        *flow__axis_size(child, x) = size;
        if (along) innerContent += size;
        flow__apply_aspect(child);
    }
    if (along) {
        f32 toDistribute = parentSize - padding - innerContent;
        if (toDistribute < 0) {
            // A parent that scrolls on this axis lets its content overflow, so its children keep
            // their sizes.
            if (!flow__scrolls_on(parent, x)) flow__shrink(c, list, x, toDistribute);
        } else if (toDistribute > 0 && growCount > 0) {
            flow__grow(c, list, x, toDistribute);
        }
        return;
    }
    // Across the layout direction the children do not compete for space, so each is fitted to the
    // content box alone.
    for (i32 i = 0; i < list->length; i++) {
        FlowLayoutElement *child = flow__element_at(c, list->items[i]);
        FlowSizingAxis *sizing = flow__axis_sizing(child, x);
        f32 maxSize = parentSize - padding;
        // With scrolling, the limit widens to the largest child, so content may extend past the
        // visible box and GROW children match that extent.
        if (flow__scrolls_on(parent, x)) maxSize = flow__max(maxSize, innerContent);
        f32 *size = flow__axis_size(child, x);
        // The child's minimum is applied last and wins over the available space. In a content box
        // of 80, a FIT child of 120 becomes 80, but with a minimum of 90 it becomes 90.
        if (sizing->type == FLOW_SIZING_GROW) *size = flow__min(maxSize, sizing->max);
        *size = flow__max(flow__axis_min_size(child, x), flow__min(*size, maxSize));
    }
}

// Sizes each tree from its root downwards on one axis. A parent is finished before its children
// because flow__size_children reads the parent's size as given.
void flow_size_along_axis(bool x) {
    FlowContext *c = flow__ctx();
    for (i32 r = 0; r < c->treeRoots.length; r++) {
        FlowTreeRoot *root = &c->treeRoots.items[r];
        FlowLayoutElement *rootElement = flow__element_at(c, root->layoutElementIndex);
        if (!rootElement->layoutConfig) continue;
        // A floating root has no layout parent handing it space, so GROW on it means taking the
        // size of the element it is attached to, before the clamp below.
        if (flow__floating_config(rootElement)) {
            FlowHashMapItem *parent = flow_id_map_find(root->parentId);
            if (parent->layoutElement && flow__axis_sizing(rootElement, x)->type == FLOW_SIZING_GROW)
                *flow__axis_size(rootElement, x) = *flow__axis_size(parent->layoutElement, x);
        }
        FlowLayoutConfig *lc = rootElement->layoutConfig;
        rootElement->dimensions.width = flow__min(flow__max(rootElement->dimensions.width, lc->width.min), lc->width.max);
        rootElement->dimensions.height = flow__min(flow__max(rootElement->dimensions.height, lc->height.min), lc->height.max);
        c->treeBuffer.length = 0;
        flow__array_add(&c->treeBuffer, root->layoutElementIndex);
        // The buffer grows while this loop runs, so the length is read again on each turn. The
        // result is a breadth-first walk without recursion.
        for (i32 i = 0; i < c->treeBuffer.length; i++)
            flow__size_children(c, flow__element_at(c, c->treeBuffer.items[i]), x);
    }
}

// ---- text lines ----

static bool flow__continuation(u8 b) { return (b & 0xC0) == 0x80; }

static f32 flow__width_of(const char *chars, i32 length, const FlowTextConfig *config) {
    return flow__measure(FlowString{0, length, chars}, config).width;
}

// The longest prefix that fits, ending on a character boundary.
static i32 flow__keep_start(FlowString text, f32 available, const FlowTextConfig *config) {
    i32 lo = 0, hi = text.length;
    while (lo < hi) {
        // Rounds up so that two neighbouring offsets still make progress: lo 3 and hi 4 test 4,
        // where rounding down would test 3 again.
        i32 mid = (lo + 1 + hi) / 2;
        while (mid > 0 && mid < text.length && flow__continuation((u8)text.chars[mid])) mid--;
        if (mid == lo) break;
        if (flow__width_of(text.chars, mid, config) > available) hi = mid - 1;
        else lo = mid;
    }
    return lo;
}

// Moves forward past continuation bytes to the start of the next character, or to the end of the
// text. An offset already on a boundary is returned unchanged.
static i32 flow__next_boundary(FlowString text, i32 p) {
    while (p > 0 && p < text.length && flow__continuation((u8)text.chars[p])) p++;
    return p;
}

// The start of the longest suffix that fits. Searches character boundaries
// only, so a cut never lands inside a multi-byte character.
static i32 flow__keep_end(FlowString text, f32 available, const FlowTextConfig *config) {
    i32 lo = 0, hi = text.length; // both boundaries; [hi, length) fits
    while (lo < hi) {
        i32 mid = flow__next_boundary(text, (lo + hi) / 2);
        // No boundary lies between the midpoint and hi, so lo is tested instead. Either it fits
        // and the search ends, or lo moves on by one character; both shrink the range.
        if (mid >= hi) mid = lo;
        if (flow__width_of(text.chars + mid, text.length - mid, config) > available) lo = flow__next_boundary(text, mid + 1);
        else hi = mid;
    }
    return lo;
}

// Where a truncated line is cut: the kept prefix's length, or the kept
// suffix's start. A text keeps its cut while its width stays the same, so a
// still frame searches nothing.
static i32 flow__truncation_cut(FlowTextElementData *data, FlowMeasureCacheItem *m, const FlowTextConfig *config,
                                f32 available) {
    u8 mode = (u8)config->wrapMode;
    if (data->measured && m->cutMode == mode && m->cutAvailable == available) return m->cutOffset;
    i32 cut = mode == FLOW_TEXT_TRUNCATE_END ? flow__keep_start(data->text, available, config)
                                             : flow__keep_end(data->text, available, config);
    // Without a measured item, m is the caller's temporary, so there is nothing lasting to store
    // the cut in.
    if (data->measured) {
        m->cutMode = mode;
        m->cutAvailable = available;
        m->cutOffset = cut;
    }
    return cut;
}

// lineCount rises only for a line that was stored, so data->lines and lineCount together never
// reach past the shared array.
static void flow__add_line(FlowContext *c, FlowTextElementData *data, FlowWrappedLine line) {
    if (c->wrappedLines.length >= c->wrappedLines.capacity) return; // dropped, not counted
    flow__array_add(&c->wrappedLines, line);
    data->lineCount++;
}

// Greedy wrapping over the linked chain of measured words. Words collect in a pending line,
// described by lineStart, lineLength and lineWidth, until one does not fit. With width 50 and the
// words "aa " and "bb" at 30 each, the second would reach 60, so "aa" is written out and "bb"
// starts the next line.
static void flow__wrap_words(FlowContext *c, FlowTextElementData *data, FlowMeasureCacheItem *m,
                             const FlowTextConfig *config, f32 width, f32 lineHeight) {
    FlowString text = data->text;
    f32 spaceWidth = m->spaceWidth;
    f32 lineWidth = 0;
    i32 lineLength = 0, lineStart = 0;
    i32 word = m->measuredWordsStartIndex;
    // A word takes at most two turns, one to close the line before it and one to be placed, hence
    // twice the word count. The guard also ends the loop should the next links ever form a cycle.
    for (i32 guard = c->measuredWords.length * 2 + 2;
         word >= 0 && word < c->measuredWords.length && c->wrappedLines.length < c->wrappedLines.capacity && guard > 0;
         guard--) {
        FlowMeasuredWord w = c->measuredWords.items[word];
        // A word too wide for an empty line gets a line to itself and overflows. Without this case
        // it would be retried without ever being placed.
        if (lineLength == 0 && lineWidth + w.width > width) {
            flow__add_line(c, data, {{w.width, lineHeight, 0}, {0, w.length, text.chars + w.startOffset}, 0, 0});
            word = w.next;
            lineStart = w.startOffset + w.length;
        } else if (w.length == 0 || lineWidth + w.width > width) {
            f32 finalWidth = lineWidth;
            i32 finalLength = lineLength;
            // One trailing space is left out of the finished line, in both length and width, so it
            // does not affect the line's measured extent.
            if (lineLength > 0 && text.chars[lineStart + lineLength - 1] == ' ') {
                finalWidth -= spaceWidth;
                finalLength--;
            }
            flow__add_line(c, data, {{finalWidth, lineHeight, 0}, {0, finalLength, text.chars + lineStart}, 0, 0});
            // A word that merely did not fit is kept and tried again on the new, empty line. Only
            // a forced break is used up here.
            if (lineLength == 0 || w.length == 0) word = w.next;
            lineStart = w.startOffset;
            lineWidth = 0;
            lineLength = 0;
        } else {
            // Spacing is added after each word, including the last one on the line; the final line
            // takes that extra spacing off again below.
            lineWidth += w.width + config->letterSpacing;
            lineLength += w.length;
            word = w.next;
        }
    }
    if (lineLength > 0) {
        flow__add_line(c, data,
                       {{flow__max(lineWidth - config->letterSpacing, 0), lineHeight, 0},
                        {0, lineLength, text.chars + lineStart},
                        0,
                        0});
    }
}

// Turns one text element into lines and, when it truncates or wraps, sets its height from them.
// The element's width must be final first.
static void flow__lay_out_text(FlowContext *c, FlowTextElementData *data) {
    data->lineCount = 0;
    // Lines are appended to one array shared by all texts, so this text's lines start at the
    // current end. They stay contiguous because texts are laid out one after another.
    data->lines = c->wrappedLines.items ? c->wrappedLines.items + c->wrappedLines.length : nullptr;
    FlowLayoutElement *e = flow__element_at(c, data->elementIndex);
    FlowTextConfig *config = flow__text_config(e);
    if (!config) return;
    // Measured when declared in this layout, so the item is still live.
    FlowMeasureCacheItem empty{};
    // A start index of -1 means no words, so wrapping an unmeasured text yields no lines instead
    // of reading from word 0.
    empty.measuredWordsStartIndex = -1;
    FlowMeasureCacheItem *m = data->measured ? data->measured : &empty;
    // A configured line height of 0 or less means the measured height of the text is used.
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : m->unwrappedDimensions.height;
    f32 width = e->dimensions.width;
    bool truncating = config->wrapMode == FLOW_TEXT_TRUNCATE_END || config->wrapMode == FLOW_TEXT_TRUNCATE_START;
    if (truncating && width < m->unwrappedDimensions.width) {
        f32 ellipsis = data->measured ? flow__ellipsis_width(m, config) : flow__width_of("\xE2\x80\xA6", 3, config);
        // Room for the ellipsis is set aside before the cut is searched: a width of 80 and an
        // ellipsis of 8 leave 72 for text. An element narrower than the ellipsis leaves 0, not a
        // negative width.
        f32 available = flow__max(width - ellipsis, 0);
        FlowWrappedLine line{{width, lineHeight, 0}, {}, 1, 0};
        i32 cut = flow__truncation_cut(data, m, config, available);
        if (config->wrapMode == FLOW_TEXT_TRUNCATE_END) {
            line.line = {0, cut, data->text.chars};
        } else {
            line.line = {0, data->text.length - cut, data->text.chars + cut};
            line.ellipsisAtStart = 1;
        }
        flow__add_line(c, data, line);
        e->dimensions.height = lineHeight;
    } else if (truncating) {
        flow__add_line(c, data, {{m->unwrappedDimensions.width, lineHeight, 0}, data->text, 0, 0});
        e->dimensions.height = lineHeight;
    } else if (m->containsNewlines || width < m->unwrappedDimensions.width) {
        flow__wrap_words(c, data, m, config, width, lineHeight);
        // Uses the number of lines actually stored, so lines dropped by a full buffer add no
        // height.
        e->dimensions.height = lineHeight * (f32)data->lineCount;
    } else {
        flow__add_line(c, data, {e->dimensions, data->text, 0, 0});
    }
}

// Reads the widths and writes the text heights, so it belongs after sizing along x and before
// flow__height_pass, which adds those heights up.
void flow__text_lines_pass() {
    FlowContext *c = flow__ctx();
    for (i32 i = 0; i < c->textElementData.length; i++) flow__lay_out_text(c, &c->textElementData.items[i]);
}

// ---- baselines, rows, aspect ratios, heights ----

void flow__baseline_passes() {
    FlowContext *c = flow__ctx();
    // Runs backwards so that a child's baseline is settled before its parent reads it. Text
    // elements are skipped and keep the baseline they already have.
    for (i32 i = c->layoutElements.length - 1; i >= 0; i--) {
        FlowLayoutElement *e = &c->layoutElements.items[i];
        if (e->textElementData || !e->layoutConfig) continue;
        // The fallback is the element's bottom edge. The first child with a positive baseline
        // replaces it: top padding 4 and a child baseline of 12 give 16.
        e->baseline = e->dimensions.height;
        for (i32 k = 0; k < e->childCount; k++) {
            FlowLayoutElement *child = flow__element_at(c, flow__children(c, e)[k]);
            if (child->baseline > 0) {
                e->baseline = e->layoutConfig->padding.top + child->baseline;
                break;
            }
        }
    }
    // Aligning on a shared baseline pushes some children down, so a FIT container can need more
    // height than its tallest child.
    for (i32 i = 0; i < c->layoutElements.length; i++) {
        FlowLayoutElement *e = &c->layoutElements.items[i];
        FlowLayoutConfig *lc = e->layoutConfig;
        if (e->textElementData || !lc || lc->childAlignmentY != FLOW_ALIGN_Y_BASELINE ||
            lc->height.type != FLOW_SIZING_FIT || e->childCount == 0)
            continue;
        f32 highest = 0, below = 0;
        for (i32 k = 0; k < e->childCount; k++) highest = flow__max(highest, flow__element_at(c, flow__children(c, e)[k])->baseline);
        for (i32 k = 0; k < e->childCount; k++) {
            FlowLayoutElement *child = flow__element_at(c, flow__children(c, e)[k]);
            // Each child moves down by the gap between its baseline and the highest one. Baselines
            // 20 and 12 with heights 24 and 30 give bottoms at 24 and 8 + 30 = 38, so 38 plus
            // padding is needed.
            below = flow__max(below, highest - child->baseline + child->dimensions.height);
        }
        f32 needed = (f32)lc->padding.top + lc->padding.bottom + below;
        if (e->dimensions.height < needed) e->dimensions.height = flow__min(needed, lc->height.max);
    }
}

void flow__wrap_rows_pass() {
    FlowContext *c = flow__ctx();
    for (i32 i = 0; i < c->layoutElements.length; i++) {
        FlowLayoutElement *e = &c->layoutElements.items[i];
        FlowLayoutConfig *lc = e->layoutConfig;
        if (e->textElementData || !lc || lc->layoutDirection != FLOW_WRAP_ROW) continue;
        f32 available = e->dimensions.width - lc->padding.left - lc->padding.right;
        f32 x = 0, y = 0, rowHeight = 0;
        for (i32 k = 0; k < e->childCount; k++) {
            FlowLayoutElement *child = flow__element_at(c, flow__children(c, e)[k]);
            // The x > 0 test keeps a child at the start of a row from wrapping, so one wider than
            // the row stays there instead of leaving an empty row above. With 100 available and a
            // gap of 10, widths 40 and 50 fill the first row exactly and a following 30 wraps.
            if (x > 0 && x + child->dimensions.width > available) {
                y += rowHeight + lc->childGap;
                x = 0;
                rowHeight = 0;
            }
            // Offsets are stored by the child's element index and measured from the content box,
            // without the parent's padding.
            flow__array_set(&c->wrapOffsets, flow__children(c, e)[k], FlowVector2{x, y});
            x += child->dimensions.width + lc->childGap;
            rowHeight = flow__max(rowHeight, child->dimensions.height);
        }
        // y is the top of the last row, gaps included, so adding that row's height completes the
        // total.
        if (lc->height.type == FLOW_SIZING_FIT)
            e->dimensions.height = flow__max((f32)lc->padding.top + lc->padding.bottom + rowHeight + y, lc->height.min);
    }
}

void flow__aspect_heights_pass() {
    FlowContext *c = flow__ctx();
    for (i32 i = 0; i < c->aspectElements.length; i++) {
        FlowLayoutElement *e = flow__element_at(c, c->aspectElements.items[i]);
        f32 *aspect = (f32 *)flow__find_config(e, FLOW_CONFIG_ASPECT);
        // The default layout config is shared between elements, so writing height.max into it
        // would put this element's limit on the others as well.
        if (!aspect || *aspect <= 0 || e->layoutConfig == &flow__globals.default_layout_config) continue;
        e->dimensions.height = e->dimensions.width / *aspect;
        // Capping the maximum keeps later clamps, such as those in flow__height_from_children,
        // from raising the element above the height its ratio gives.
        e->layoutConfig->height.max = e->dimensions.height;
    }
}

static void flow__height_from_children(FlowContext *c, FlowLayoutElement *e) {
    FlowLayoutConfig *lc = e->layoutConfig;
    f32 tb = (f32)lc->padding.top + lc->padding.bottom;
    // A column is the sum of its children plus the gaps between them, and this replaces the
    // earlier height: padding 10, three children of 20 and a gap of 5 give 10 + 60 + 10 = 80. The
    // maximum is applied last and wins over the minimum.
    if (lc->layoutDirection == FLOW_TOP_TO_BOTTOM) {
        f32 sum = tb;
        for (i32 k = 0; k < e->childCount; k++) sum += flow__element_at(c, flow__children(c, e)[k])->dimensions.height;
        sum += (f32)lc->childGap * (f32)(e->childCount > 1 ? e->childCount - 1 : 0);
        e->dimensions.height = flow__min(flow__max(sum, lc->height.min), lc->height.max);
        return;
    }
    // In other directions the height only has to cover the tallest child plus padding. The current
    // height takes part in the max, so what an earlier pass set, such as the total of wrapped
    // rows, is not lost.
    for (i32 k = 0; k < e->childCount; k++) {
        f32 h = flow__element_at(c, flow__children(c, e)[k])->dimensions.height;
        e->dimensions.height = flow__min(flow__max(flow__max(e->dimensions.height, tb + h), lc->height.min), lc->height.max);
    }
}

// Declaration order puts every element after its parent, so walking it
// backwards sizes every child before its parent, tree by tree.
void flow__height_pass() {
    FlowContext *c = flow__ctx();
    for (i32 i = c->layoutElements.length - 1; i >= 0; i--) {
        FlowLayoutElement *e = &c->layoutElements.items[i];
        // Text and childless elements keep the heights they have; those are the values their
        // parents build on.
        if (e->textElementData || e->childCount == 0 || !e->layoutConfig) continue;
        flow__height_from_children(c, e);
    }
}
