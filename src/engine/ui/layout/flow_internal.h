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

template <typename T> inline T *flow__array_add(FlowArray<T> *a, const T &value) {
    if (a->items && a->length < a->capacity) {
        a->items[a->length] = value;
        return &a->items[a->length++];
    }
    flow__report_internal();
    return flow__fallback<T>();
}

template <typename T> inline T *flow__array_get(FlowArray<T> *a, i32 index) {
    if (a->items && index >= 0 && index < a->length) return &a->items[index];
    flow__report_internal();
    return flow__fallback<T>();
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

struct FlowLayoutElement {
    i32 *children; // into the child index list
    u16 childCount;
    FlowTextElementData *textElementData; // text elements only
    FlowDimensions dimensions;
    FlowDimensions minDimensions;
    FlowLayoutConfig *layoutConfig;
    i32 configCount;
    FlowElementConfigRef *configs;
    u32 id;
    i32 pointerTransparent;
    f32 baseline;
    f32 wrapX, wrapY;
    const FlowClipPath *clipPath;
    struct FlowHashMapItem *mapItem; // its id-map item (null when the map was full)
};

struct FlowTreeRoot {
    i32 layoutElementIndex;
    u32 parentId;
    u32 clipElementId;
    i16 zIndex;
    f32 opacity;
};

struct FlowTreeNode {
    FlowLayoutElement *element;
    FlowVector2 position;
    FlowVector2 nextChildOffset;
    f32 opacity;
    FlowTransform world;    // W: accumulates every local transform (drawing)
    FlowTransform rotation; // N: rotation and skew only (hit testing)
    i32 clipPathIndex;
    u8 visible;
    u8 clipStarted; // its clip start was emitted, so its clip end may be
};

// The chain fields lead so a walk touches one cache line per item.
struct FlowHashMapItem {
    FlowElementId elementId;
    i32 nextIndex;
    u32 generation; // of its last registration
    u32 aliasId;
    i32 clipPathIndex;
    FlowLayoutElement *layoutElement;
    FlowBoundingBox boundingBox;
    FlowTransform worldTransform;
    FlowTransform hitTestMatrix; // inverse of N
    u32 clipPathGeneration;
    u8 hasHitTestMatrix;
    u8 singular;
};

struct FlowMeasureCacheItem {
    FlowDimensions unwrappedDimensions;
    i32 measuredWordsStartIndex; // -1 none
    f32 minWidth;
    u8 containsNewlines;
    u32 id;
    i32 nextIndex; // 0 ends
    u32 generation;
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

struct FlowContext {
    i32 maxElementCount;
    i32 maxMeasureTextCacheWordCount;
    FlowErrorHandler errorHandler;
    bool elementsExceeded;
    bool renderCommandsReported;
    bool textMeasurementReported;
    bool measureFunctionReported;
    FlowVector2 pointerPosition;
    u32 pointerState;
    FlowDimensions layoutDimensions;
    u32 generation;
    void *measureUserData;
    FlowArena arena;
    u64 frameResetOffset;
    // persistent
    FlowArray<FlowScrollData> scrollData;
    FlowArray<FlowHashMapItem> idMapItems;
    FlowArray<i32> idMapBuckets;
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
};

// The current context; asserted present by the entry points that need one.
FlowContext *flow__ctx();
FlowMeasureTextFunction flow__measure_function();

// Carves every per-layout array again from the frame-reset offset.
void flow__initialize_per_layout(FlowContext *c);

// ---- hashing and ids ----
u32 flow__hash_step(u32 h, u32 v);
u32 flow__hash_finish(u32 h);
u32 flow__number_id(u32 seed, u32 n);
FlowElementId flow__number_element_id(u32 parentId, u32 childCount);
u64 flow__hash_data(const char *bytes, i32 length);

// Null when the map is full; on a duplicate in this layout, the item first
// registered (the new element is not registered).
FlowHashMapItem *flow_id_map_add(FlowElementId id, FlowLayoutElement *element, u32 aliasId);
// The item, or a shared empty item.
FlowHashMapItem *flow_id_map_find(u32 id);

// ---- declaration helpers ----
extern FlowLayoutConfig flow__default_layout_config;
extern FlowSharedConfig flow__default_shared_config;
inline void *flow__find_config(const FlowLayoutElement *e, u32 type) {
    for (i32 i = 0; i < e->configCount; i++)
        if (e->configs[i].type == type) return e->configs[i].config;
    return nullptr;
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
i32 flow__element_index(const FlowLayoutElement *e);

// ---- sizing passes ----
void flow_size_along_axis(bool horizontal);
void flow__text_lines_pass();
void flow__baseline_passes();
void flow__wrap_rows_pass();
void flow__aspect_heights_pass();
void flow__height_pass();

// ---- final layout ----
FlowTransform flow_transform_identity();
FlowTransform flow_transform_multiply(FlowTransform p, FlowTransform q);
bool flow_transform_invert(FlowTransform t, FlowTransform *out);
FlowBoundingBox flow_clip_rect(u32 clipElementId);
f32 flow_fit_axis(f32 x, f32 size, f32 margin, f32 anchor, f32 scale, f32 translate, f32 extent);
void flow_element_transform(const FlowLayoutElement *e, FlowBoundingBox box, FlowTransform *m, FlowTransform *n);
bool flow_point_in_polygon(FlowVector2 p, const FlowVector2 *points, u32 count);
void flow_final_layout();
void flow_hit_test(FlowVector2 p);
void flow_scroll_settle(f32 *position, f32 *momentum, f32 limit);
