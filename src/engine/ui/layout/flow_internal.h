// The layout engine's own machinery: the context record, its bounded arrays,
// the id map, the measurement cache and the passes shared by its sources.
// Callers use flow.h; this header is for the engine's sources and tests.
#pragma once
#include <math.h>

#include "engine/ui/layout/flow.h"

constexpr f32 FLOW_MAXFLOAT = 3.4028234663852886e+38f;

inline f32 flow__max(f32 a, f32 b) { return a > b ? a : b; }
inline f32 flow__min(f32 a, f32 b) { return a < b ? a : b; }

// A bounded array in arena memory. Every access is checked; a failed check
// reports kind 7 and yields a zeroed fallback record instead of memory.
template <typename T> struct FlowArray {
    i32 capacity;
    i32 length;
    T *items;
};

void flow__report(u32 kind, const char *text, FlowElementId id = {}, FlowElementId registered = {});
void flow__report_internal();

template <typename T> inline T *flow__fallback() {
    static T fallback;
    fallback = T{};
    return &fallback;
}

// The failed check's report and fallback stay out of line: the checks sit in
// every inner loop of the passes.
template <typename T> [[gnu::noinline, gnu::cold]] T *flow__array_miss() {
    flow__report_internal();
    return flow__fallback<T>();
}

template <typename T> inline T *flow__array_add(FlowArray<T> *a, const T &value) {
    i32 length = a->length;
    if (__builtin_expect(a->items != nullptr && length < a->capacity, 1)) {
        a->items[length] = value;
        a->length = length + 1;
        return &a->items[length];
    }
    return flow__array_miss<T>();
}

// A length above zero means the items exist: only add, set and the context's
// own setup raise a length, and only over carved items.
template <typename T> inline T *flow__array_get(FlowArray<T> *a, i32 index) {
    if (__builtin_expect((u32)index < (u32)a->length, 1)) return &a->items[index];
    return flow__array_miss<T>();
}

// Writes at an index below the capacity and raises the length to cover it.
template <typename T> inline void flow__array_set(FlowArray<T> *a, i32 index, const T &value) {
    if (a->items && index >= 0 && index < a->capacity) {
        a->items[index] = value;
        if (a->length < index + 1) a->length = index + 1;
        return;
    }
    flow__report_internal();
}

// Removes by moving the last item into the gap.
template <typename T> inline void flow__array_remove_swapback(FlowArray<T> *a, i32 index) {
    if (!a->items || index < 0 || index >= a->length) {
        flow__report_internal();
        return;
    }
    a->length--;
    if (index < a->length) a->items[index] = a->items[a->length];
}

enum FlowConfigType : u32 {
    FLOW_CONFIG_NONE = 0,
    FLOW_CONFIG_BORDER = 1,
    FLOW_CONFIG_FLOATING = 2,
    FLOW_CONFIG_CLIP = 3,
    FLOW_CONFIG_ASPECT = 4,
    FLOW_CONFIG_IMAGE = 5,
    FLOW_CONFIG_TEXT = 6,
    FLOW_CONFIG_CUSTOM = 7,
    FLOW_CONFIG_SHARED = 8,
};

struct FlowLayoutConfig {
    FlowSizingAxis width, height;
    FlowPadding padding; // border widths and margin included
    u16 childGap;
    u32 childAlignmentX, childAlignmentY;
    u32 layoutDirection;
    FlowPadding margin;
    const FlowClipPath *clipPath; // null, or a path of three or more points
};

struct FlowElementConfigRef {
    u32 type;
    void *config;
};

struct FlowSharedConfig {
    FlowColor backgroundColor;
    FlowCornerRadius cornerRadius;
    void *userData;
    f32 opacity;
    FlowVector2 scale, translation;
    FlowMatrix2 matrix;
    FlowVector2 pivot;
};

struct FlowFloatingConfig {
    FlowVector2 offset;
    FlowVector2 expand;
    u32 parentId;
    i16 zIndex;
    u32 elementAttachPoint, parentAttachPoint;
    u32 pointerCaptureMode;
    u32 attachTo;
    u32 clipTo;
    u32 placement;
};

struct FlowBorderConfig {
    FlowColor color;
    FlowBorderWidth width;
    u8 outsidePadding;
};

struct FlowWrappedLine {
    FlowDimensions dimensions;
    FlowString line;
    u8 truncated;
    u8 ellipsisAtStart;
};

struct FlowMeasureCacheItem;

struct FlowTextElementData {
    FlowString text;
    FlowMeasureCacheItem *measured; // this layout's measurement; null when it failed
    FlowDimensions preferredDimensions;
    i32 elementIndex;
    i32 lineCount;
    FlowWrappedLine *lines;
};

struct FlowMinSize {
    f32 width, height;
};

// One cache line per element: passes over every element stream half the
// memory of a wider record. Lists live in the context's arrays, named by
// their first index; rare fields live elsewhere (clip paths in the layout
// config, wrapped-row offsets in their own array).
struct alignas(64) FlowLayoutElement {
    FlowTextElementData *textElementData; // text elements only
    FlowLayoutConfig *layoutConfig;
    FlowDimensions dimensions;
    FlowMinSize minDimensions;
    i32 childStart; // its children: childCount entries of the child index list from here
    u16 childCount;
    u16 configMask; // bit 1 << type for every kind attached, so a lookup of a missing kind reads no list
    f32 baseline;
    u32 id;
    i32 configStart; // its configs: configCount entries of the config list from here
    i32 mapSlot;     // its id-map item + 1 (0 when the map was full)
    u8 configCount;
    u8 pointerTransparent; // the declaration's value was 1
};
static_assert(sizeof(FlowLayoutElement) == 64, "an element fills one cache line");

struct FlowTreeRoot {
    i32 layoutElementIndex;
    u32 parentId;
    u32 clipElementId;
    i16 zIndex;
    f32 opacity;
};

struct FlowTreeNode {
    FlowLayoutElement *element;
    // Where it lies from `base`: in a clip's content, the innermost clip's
    // corner, with that clip's scroll offset (`shift`, whole device pixels)
    // left out; elsewhere the window's corner (base and shift zero). See
    // flow__content_place.
    FlowVector2 position;
    FlowVector2 base;
    FlowVector2 shift;
    f32 opacity;
    FlowTransform world;    // W: accumulates every local transform (drawing)
    FlowTransform rotation; // N: rotation and skew only (hit testing)
    i32 clipPathIndex;
    u8 visible;
    u8 clipStarted; // its clip start was emitted, so its clip end may be
    u8 rotated;     // N may differ from the identity (0: it is the identity)
    u8 inClip;      // it lies in a clip's content (4), cut across (1) or down (2)
};

// The first cache line holds what a chain walk and a hit test read; the
// second what drawing records for the queries and the next frame.
struct alignas(64) FlowHashMapItem {
    FlowElementId elementId;
    FlowBoundingBox boundingBox;
    i32 nextIndex;
    i32 clipPathIndex;
    u32 aliasId;
    u8 hasHitTestMatrix;
    u8 singular;
    // second line
    u32 generation; // of its last registration
    u32 clipPathGeneration;
    FlowLayoutElement *layoutElement;
    FlowTransform worldTransform;
    FlowTransform hitTestMatrix; // inverse of N
};
static_assert(offsetof(FlowHashMapItem, generation) == 64, "the first line holds what a hit test reads");

struct FlowMeasureCacheItem {
    FlowDimensions unwrappedDimensions;
    i32 measuredWordsStartIndex; // -1 none
    f32 minWidth;
    u8 containsNewlines;
    u32 id;
    i32 nextIndex; // 0 ends
    u32 generation;
    // The key alone is 32 bits, and the data hash folds its two lanes into
    // one, so texts whose blocks have equal halves (the empty text, sixteen
    // spaces) all share it. The length and one whole lane tell texts apart,
    // so a text never walks another's words past its own end.
    i32 textLength;
    u64 textCheck;
    // Measured once per text and kept while the item lives: the width of a
    // space and of the ellipsis, and the last truncation's cut for one width.
    f32 spaceWidth;
    f32 ellipsisWidth;
    u8 ellipsisMeasured;
    u8 cutMode; // 0 none, else the wrap mode the cut was made for
    f32 cutAvailable;
    i32 cutOffset;
};

struct FlowMeasuredWord {
    i32 startOffset;
    i32 length; // a trailing space included; 0 marks a line break
    f32 width;  // the trailing space's width included
    i32 next;   // -1 ends
};

struct FlowScrollData {
    FlowLayoutElement *layoutElement;
    FlowBoundingBox boundingBox;
    FlowDimensions contentSize;
    FlowVector2 scrollOrigin;
    FlowVector2 pointerOrigin;
    FlowVector2 scrollMomentum;
    FlowVector2 scrollPosition;
    f32 momentumTime;
    u32 elementId;
    bool openThisFrame;
    bool pointerScrollActive;
};

// An id under the pointer, and whether a press may take it (the pointer
// moved onto it, or it appeared there).
struct FlowPointerArrival {
    u32 id;
    bool armed;
};

enum { FLOW_POINTER_ARRIVALS = 64 };

// The layouts an element id's box has lived through.
struct FlowItemAge {
    u32 since; // the generation from which it was declared in every layout
    u32 moved; // the generation whose layout last changed its box
};

struct FlowContext {
    i32 maxElementCount;
    i32 maxMeasureTextCacheWordCount;
    FlowErrorHandler errorHandler;
    bool elementsExceeded;
    // Elements opened past the capacity and not yet closed: their
    // configures, closes and queries belong to no element of the layout.
    i32 refusedOpenDepth;
    i32 refusedDeclarations; // elements and texts left out of this layout
    bool renderCommandsReported;
    bool textMeasurementReported;
    bool measureFunctionReported;
    bool baselineAligned; // some element of this layout aligns its children by baseline
    FlowVector2 pointerPosition;
    u32 pointerState;
    f32 scrollStepCarry; // elapsed seconds the scroll containers have not stepped yet
    bool pointerTimed;   // flow_set_pointer_motion came before this pointer update
    bool pointerMoved;
    bool pointerMovedBefore; // the pointer moved in the last pointer update
    bool scrollMovedByUser;  // the last scroll update moved content by the wheel, a drag or a fling
    // The element the floating tree that took the pointer hangs from (0: the
    // pointer reached the lowest tree, or the tree floats over the root):
    // the wheel goes on to the scroll containers around it.
    u32 pointerCaptureParent;
    u32 pointerAimGeneration; // the layout the pointer last moved over (its items' generation)
    i32 pointerArrivalCount;
    FlowPointerArrival pointerArrivals[FLOW_POINTER_ARRIVALS];
    i32 pointerAimedCount; // ids under the pointer as it last moved, and in the update after
    u32 pointerAimed[FLOW_POINTER_ARRIVALS];
    i32 pressBlockedCount; // ids the current press found under the pointer unarmed
    u32 pressBlocked[FLOW_POINTER_ARRIVALS];
    i32 pointerHoverCount; // ids hovering shows (flow_pointer_hovers)
    u32 pointerHover[FLOW_POINTER_ARRIVALS];
    FlowDimensions layoutDimensions;
    f32 pixelScale; // device pixels per layout unit; 0 = 1
    u32 generation;
    void *measureUserData;
    FlowArena arena;
    u64 frameResetOffset;
    // persistent
    FlowArray<FlowScrollData> scrollData;
    FlowArray<FlowHashMapItem> idMapItems;
    FlowArray<i32> idMapBuckets;
    FlowArray<i32> idMapHints; // by element index: the item that place registered last
    FlowArray<FlowItemAge> idMapAges; // by item
    FlowArray<FlowMeasureCacheItem> measureCacheItems;
    FlowArray<i32> measureItemFreeList;
    FlowArray<i32> measuredWordFreeList;
    FlowArray<i32> measureCacheBuckets;
    FlowArray<FlowMeasuredWord> measuredWords;
    FlowArray<FlowElementId> pointerOverIds;
    // per layout
    FlowArray<FlowLayoutElement> layoutElements;
    FlowArray<FlowRenderCommand> renderCommands;
    FlowArray<FlowClipPathNode> clipPathNodes;
    FlowArray<i32> openElementStack;
    FlowArray<i32> openClipStack;
    FlowArray<i32> childIndexes;
    FlowArray<i32> childBuffer;
    FlowArray<i32> treeBuffer;      // breadth-first and depth-first walks
    FlowArray<i32> resizableBuffer; // children a sizing pass may change
    FlowArray<i32> aspectElements;
    FlowArray<u32> clipElementIds;
    FlowArray<FlowTextElementData> textElementData;
    FlowArray<FlowWrappedLine> wrappedLines;
    FlowArray<FlowLayoutConfig> layoutConfigs;
    FlowArray<FlowElementConfigRef> elementConfigs;
    FlowArray<FlowTextConfig> textConfigs;
    FlowArray<f32> aspectConfigs;
    FlowArray<void *> imageConfigs;
    FlowArray<FlowFloatingConfig> floatingConfigs;
    FlowArray<FlowClipConfig> clipConfigs;
    FlowArray<void *> customConfigs;
    FlowArray<FlowBorderConfig> borderConfigs;
    FlowArray<FlowSharedConfig> sharedConfigs;
    FlowArray<FlowString> idStrings;
    FlowArray<FlowTreeNode> treeNodes;
    FlowArray<FlowTreeRoot> treeRoots;
    FlowArray<u8> treeNodeVisited;
    FlowArray<FlowVector2> wrapOffsets; // of each child of a wrapped row, set by the row pass
};

// The layout engine's process-wide state, in one record: the current
// context, the text measure callback, the capacities a new context takes,
// the configs an element without its own uses and the empty measure item.
struct FlowGlobals {
    FlowContext *current; // asserted present by the entry points that need one
    FlowMeasureTextFunction measure_fn;
    i32 default_max_elements;
    i32 default_max_words;
    FlowLayoutConfig default_layout_config;
    FlowSharedConfig default_shared_config;
    FlowMeasureCacheItem empty_measure;
};
extern FlowGlobals flow__globals;
inline FlowContext *flow__ctx() { return flow__globals.current; }
FlowMeasureTextFunction flow__measure_function();

// Carves every per-layout array again from the frame-reset offset.
void flow__initialize_per_layout(FlowContext *c);

// ---- hashing and ids ----
inline u32 flow__hash_step(u32 h, u32 v) {
    h += v;
    h += h << 10;
    h ^= h >> 6;
    return h;
}

inline u32 flow__hash_finish(u32 h) {
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

inline u32 flow__number_id(u32 seed, u32 n) { return flow__hash_finish(flow__hash_step(seed, n + 48)) + 1; }

inline FlowElementId flow__number_element_id(u32 parentId, u32 childCount) {
    FlowElementId id{};
    id.id = flow__number_id(parentId, childCount);
    id.offset = childCount;
    id.baseId = parentId;
    return id;
}
// The data hash; `first_lane` (may be null) receives its first lane before
// the two are folded into one.
u64 flow__hash_data(const char *bytes, i32 length, u64 *first_lane = nullptr);

// Null when the map is full; on a duplicate in this layout, the item first
// registered (the new element is not registered).
FlowHashMapItem *flow_id_map_add(FlowElementId id, FlowLayoutElement *element, u32 aliasId);
// The item, or a shared empty item.
FlowHashMapItem *flow_id_map_find(u32 id);

// ---- declaration helpers ----
inline FlowElementConfigRef *flow__configs(const FlowLayoutElement *e) {
    return flow__ctx()->elementConfigs.items + e->configStart;
}
inline void *flow__find_config(const FlowLayoutElement *e, u32 type) {
    if (!(e->configMask & (1u << type))) return nullptr;
    FlowElementConfigRef *configs = flow__configs(e);
    for (i32 i = 0; i < e->configCount; i++)
        if (configs[i].type == type) return configs[i].config;
    return nullptr;
}
inline i32 *flow__children(FlowContext *c, const FlowLayoutElement *e) { return c->childIndexes.items + e->childStart; }
inline FlowHashMapItem *flow__map_item(FlowContext *c, const FlowLayoutElement *e) {
    return e->mapSlot > 0 ? &c->idMapItems.items[e->mapSlot - 1] : nullptr;
}
inline FlowTextConfig *flow__text_config(const FlowLayoutElement *e) {
    return (FlowTextConfig *)flow__find_config(e, FLOW_CONFIG_TEXT);
}
inline FlowClipConfig *flow__clip_config(const FlowLayoutElement *e) {
    return (FlowClipConfig *)flow__find_config(e, FLOW_CONFIG_CLIP);
}
inline FlowFloatingConfig *flow__floating_config(const FlowLayoutElement *e) {
    return (FlowFloatingConfig *)flow__find_config(e, FLOW_CONFIG_FLOATING);
}
inline FlowSharedConfig *flow__shared_config(const FlowLayoutElement *e) {
    return (FlowSharedConfig *)flow__find_config(e, FLOW_CONFIG_SHARED);
}
FlowMeasureCacheItem *flow_measure_text_cached(FlowString text, const FlowTextConfig *config);
FlowDimensions flow__measure(FlowString text, const FlowTextConfig *config);
// The ellipsis' width for the text measured as `m`, measured once per item.
f32 flow__ellipsis_width(FlowMeasureCacheItem *m, const FlowTextConfig *config);

// ---- sizing passes ----
void flow_size_along_axis(bool horizontal);
void flow__text_lines_pass();
void flow__baseline_passes();
void flow__wrap_rows_pass();
void flow__aspect_heights_pass();
void flow__height_pass();

// ---- final layout ----
FlowTransform flow_transform_multiply(FlowTransform p, FlowTransform q);
bool flow_transform_invert(FlowTransform t, FlowTransform *out);
FlowBoundingBox flow_clip_rect(u32 clipElementId);
f32 flow_fit_axis(f32 x, f32 size, f32 margin, f32 anchor, f32 scale, f32 translate, f32 extent);
void flow_element_transform(const FlowLayoutElement *e, FlowBoundingBox box, FlowTransform *m, FlowTransform *n);
bool flow_point_in_polygon(FlowVector2 p, const FlowVector2 *points, u32 count);
void flow_final_layout();
void flow_hit_test(FlowVector2 p);
void flow_scroll_settle(f32 *position, f32 *momentum, f32 limit);
