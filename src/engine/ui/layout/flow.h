// The layout engine: immediate-mode, flex-box style. Every frame the caller
// declares a tree of elements between flow_begin_layout and flow_end_layout;
// the engine sizes and places them, returns a flat list of render commands in
// drawing order, and keeps boxes, hover and scroll state for the next frame's
// queries. Pure CPU: text is measured through a callback. All memory comes
// from one caller block given to Flow_Initialize; nothing is allocated after.
// Lane 0 only; one process-wide current context.
#pragma once
#include "lib/base.h"

// ---- basic records ----

// Text the engine reads: UTF-8, not terminated. Static text lives at a fixed
// address for the life of the program and never changes (keyed by address).
struct FlowString {
    b32 isStaticallyAllocated;
    i32 length;
    const char *chars;
};

struct FlowDimensions {
    f32 width, height;
    f32 baseline; // top of the line box to the text baseline; 0 for non-text
};

struct FlowVector2 {
    f32 x, y;
};

struct FlowColor {
    f32 r, g, b, a; // 0 .. 255
};

struct FlowCornerRadius {
    f32 topLeft, topRight, bottomLeft, bottomRight;
};

struct FlowBoundingBox {
    f32 x, y, width, height;
};

struct FlowElementId {
    u32 id;     // hashed value; 0 = no id
    u32 offset; // the index or child number hashed in
    u32 baseId; // the hash of the name alone
    FlowString stringId;
};

struct FlowArena {
    u64 nextAllocation;
    u64 capacity;
    char *memory;
};

enum FlowErrorType : u32 {
    FLOW_ERROR_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED = 0,
    FLOW_ERROR_ARENA_CAPACITY_EXCEEDED = 1,
    FLOW_ERROR_ELEMENTS_CAPACITY_EXCEEDED = 2,
    FLOW_ERROR_TEXT_MEASUREMENT_CAPACITY_EXCEEDED = 3,
    FLOW_ERROR_DUPLICATE_ID = 4,
    FLOW_ERROR_FLOATING_CONTAINER_PARENT_NOT_FOUND = 5,
    FLOW_ERROR_PERCENTAGE_OVER_1 = 6,
    FLOW_ERROR_INTERNAL_ERROR = 7,
    FLOW_ERROR_SKEW_CLAMPED = 8,
    FLOW_ERROR_ELEMENTS_LEFT_OUT = 9, // once per layout; what fitted is laid out
};

struct FlowErrorData {
    u32 errorType;
    FlowString errorText; // always static
    void *userData;
    FlowElementId elementId;    // kinds 4 and 8
    FlowElementId registeredId; // kind 4: the id already registered
};

struct FlowErrorHandler {
    void (*errorHandlerFunction)(FlowErrorData error);
    void *userData;
};

// ---- declarations ----

enum FlowSizingType : u32 {
    FLOW_SIZING_FIT = 0,
    FLOW_SIZING_GROW = 1,
    FLOW_SIZING_PERCENT = 2, // the fraction 0 .. 1 is held in min
    FLOW_SIZING_FIXED = 3,   // min = max = the size
};

struct FlowSizingAxis {
    f32 min;
    f32 max; // 0 = unlimited
    u32 type;
};

struct FlowPadding {
    u16 left, right, top, bottom;
};

struct FlowBorderWidth {
    u16 left, right, top, bottom, betweenChildren;
};

enum FlowLayoutDirection : u32 {
    FLOW_LEFT_TO_RIGHT = 0,
    FLOW_TOP_TO_BOTTOM = 1,
    FLOW_STACK = 2,
    FLOW_WRAP_ROW = 3,
};

enum FlowAlignX : u32 { FLOW_ALIGN_X_LEFT = 0, FLOW_ALIGN_X_RIGHT = 1, FLOW_ALIGN_X_CENTER = 2 };
enum FlowAlignY : u32 {
    FLOW_ALIGN_Y_TOP = 0,
    FLOW_ALIGN_Y_BOTTOM = 1,
    FLOW_ALIGN_Y_CENTER = 2,
    FLOW_ALIGN_Y_BASELINE = 3,
};

// Attach points: 0 left top, 1 left centre, 2 left bottom, 3 centre top,
// 4 centre, 5 centre bottom, 6 right top, 7 right centre, 8 right bottom.
enum FlowAttachTo : u32 {
    FLOW_ATTACH_TO_NONE = 0,
    FLOW_ATTACH_TO_PARENT = 1,
    FLOW_ATTACH_TO_ELEMENT_WITH_ID = 2,
    FLOW_ATTACH_TO_ROOT = 3,
};

// A polygon clipping an element: points are fractions of its box, offsets
// pixels added to them. Owned by the caller until the frame is drawn.
struct FlowClipPath {
    u32 pointCount; // at least 3 to count; at most 8 are used
    FlowVector2 points[8];
    FlowVector2 offsets[8];
};

struct FlowMatrix2 {
    f32 m00, m01, m10, m11; // all zero = identity
};

// One element's declaration; zero fields are off or the default.
struct FlowElementDecl {
    FlowElementId id; // id 0 = anonymous
    FlowSizingAxis width, height;
    FlowPadding padding;
    u16 childGap;
    u32 childAlignmentX; // FlowAlignX
    u32 childAlignmentY; // FlowAlignY
    u32 layoutDirection; // FlowLayoutDirection
    FlowPadding margin;
    FlowColor backgroundColor;
    FlowCornerRadius cornerRadius;
    f32 aspectRatio; // width / height; > 0 keeps it
    void *imageData;
    FlowVector2 floatingOffset;
    FlowVector2 floatingExpand; // x = width, y = height
    u32 parentId;
    i16 zIndex;
    u32 elementAttachPoint;
    u32 parentAttachPoint;
    u32 pointerCaptureMode; // 0 capture, otherwise pass through
    u32 attachTo;           // FlowAttachTo
    u32 clipTo;             // 0 not clipped by ancestors
    u32 placement;          // 1 keep inside the viewport
    void *customData;
    u8 clipHorizontal, clipVertical;
    u8 noScrollX, noScrollY;
    FlowVector2 childOffset;
    FlowColor borderColor;
    FlowBorderWidth borderWidth;
    u8 borderOutsidePadding;
    void *userData;
    i32 pointerTransparent;
    u8 opacitySet;
    f32 opacity;
    u8 transformSet;
    FlowVector2 scale;       // defaults 1, 1
    FlowVector2 translation; // defaults 0, 0
    FlowMatrix2 matrix;
    FlowVector2 pivot; // (0, 0) = the centre
    u8 skewClamped;
    const FlowClipPath *clipPath;
};

enum FlowTextWrapMode : u32 {
    FLOW_TEXT_WRAP_WORDS = 0,
    FLOW_TEXT_WRAP_NEWLINES = 1,
    FLOW_TEXT_WRAP_NONE = 2,
    FLOW_TEXT_TRUNCATE_END = 3,   // keeps the start, "…" at the end
    FLOW_TEXT_TRUNCATE_START = 4, // keeps the end, "…" at the start
};

enum FlowTextAlignment : u32 { FLOW_TEXT_ALIGN_LEFT = 0, FLOW_TEXT_ALIGN_CENTER = 1, FLOW_TEXT_ALIGN_RIGHT = 2 };

struct FlowTextConfig {
    void *userData;
    FlowColor textColor;
    u16 fontId;
    f32 fontSize;
    f32 letterSpacing;
    f32 lineHeight; // 0 = the measured height
    u32 wrapMode;   // FlowTextWrapMode
    u32 textAlignment;
    FlowColor secondaryColor;
    u16 textInset;
};

// Measures one line of text: fills and returns `result`.
typedef FlowDimensions *(*FlowMeasureTextFunction)(FlowDimensions *result, FlowString text,
                                                   const FlowTextConfig *config, void *userData);

// ---- render commands ----

struct FlowTransform {
    f32 a, b, c, d, tx, ty; // (x, y) -> (a x + c y + tx, b x + d y + ty)
};

enum FlowRenderCommandType : u32 {
    FLOW_RENDER_COMMAND_TYPE_NONE = 0,
    FLOW_RENDER_COMMAND_TYPE_RECTANGLE = 1,
    FLOW_RENDER_COMMAND_TYPE_BORDER = 2,
    FLOW_RENDER_COMMAND_TYPE_TEXT = 3,
    FLOW_RENDER_COMMAND_TYPE_IMAGE = 4,
    FLOW_RENDER_COMMAND_TYPE_SCISSOR_START = 5,
    FLOW_RENDER_COMMAND_TYPE_SCISSOR_END = 6,
    FLOW_RENDER_COMMAND_TYPE_CUSTOM = 7,
};

struct FlowRectangleRenderData {
    FlowColor backgroundColor;
    FlowCornerRadius cornerRadius;
};

struct FlowBorderRenderData {
    FlowColor color;
    FlowCornerRadius cornerRadius;
    FlowBorderWidth width;
};

struct FlowStringSlice {
    i32 length;
    const char *chars;
    const char *baseChars; // the start of the element's whole text
};

struct FlowTextRenderData {
    FlowStringSlice stringContents;
    FlowColor textColor;
    u16 fontId;
    f32 fontSize, letterSpacing, lineHeight;
    u8 truncated;
    u8 ellipsisAtStart;
    FlowColor secondaryColor;
    u16 textInset;
    FlowBoundingBox elementBox;
    f32 ascent; // line top to baseline
};

struct FlowImageRenderData {
    FlowColor backgroundColor;
    FlowCornerRadius cornerRadius;
    void *imageData;
};

struct FlowClipRenderData {
    u8 horizontal, vertical;
};

struct FlowCustomRenderData {
    FlowColor backgroundColor;
    FlowCornerRadius cornerRadius;
    void *customData;
};

union FlowRenderData {
    FlowRectangleRenderData rectangle;
    FlowBorderRenderData border;
    FlowTextRenderData text;
    FlowImageRenderData image;
    FlowClipRenderData clip;
    FlowCustomRenderData custom;
};

struct FlowRenderCommand {
    FlowBoundingBox boundingBox; // layout coordinates, before the transform
    FlowRenderData renderData;
    void *userData;
    u32 id;
    i16 zIndex;
    f32 opacity;
    FlowTransform transform;
    i32 clipPathIndex; // 1-based clip-path node, 0 none
    u32 commandType;   // FlowRenderCommandType
};

struct FlowRenderCommandArray {
    i32 capacity;
    i32 length;
    FlowRenderCommand *items;
};

// One clip polygon of the last layout; points in layout coordinates before
// the transform of the element that made it.
struct FlowClipPathNode {
    FlowVector2 points[8];
    u32 pointCount;
    i32 parent; // 1-based, 0 none
    FlowTransform transform;
    FlowTransform inverse;
    u8 transformed; // the inverse is valid
};

// ---- pointer and scrolling ----

enum FlowPointerState : u32 {
    FLOW_POINTER_PRESSED_THIS_FRAME = 0,
    FLOW_POINTER_PRESSED = 1,
    FLOW_POINTER_RELEASED_THIS_FRAME = 2,
    FLOW_POINTER_RELEASED = 3,
};

struct FlowElementBox {
    f32 x, y, width, height;
    bool found;
};

struct FlowClipConfig {
    u8 horizontal, vertical;
    u8 noScrollX, noScrollY;
    FlowVector2 childOffset;
};

struct FlowScrollInfo {
    FlowVector2 *scrollPosition; // writable; call flow_scroll_commit after writing
    FlowDimensions scrollContainerDimensions;
    FlowDimensions contentDimensions;
    FlowClipConfig config;
    bool found;
};

// ---- context, memory and ids ----

struct FlowContext;

FlowArena flow_arena_create(u64 capacity, void *memory);
// Bytes a context needs with the current capacities (the current context's,
// else the defaults).
u32 flow_min_memory_size();
// Places the context in the arena's memory and makes it current. Null when
// the memory cannot hold the context record (nothing reported); arrays that
// do not fit report kind 1 and stay unusable.
FlowContext *Flow_Initialize(FlowArena arena, FlowDimensions layoutDimensions, FlowErrorHandler errorHandler);
void flow_set_context(FlowContext *context);
FlowContext *flow_get_context();
void flow_set_layout_size(FlowDimensions dimensions);
// Device pixels per layout unit (the window's scale; 1 by default): a
// clip's content is placed at its child offset rounded to whole device
// pixels.
void flow_set_pixel_scale(f32 devicePixelsPerUnit);
// With a context: its element capacity for arrays carved afterwards. Without:
// the default element capacity n and default word capacity 2n.
void Flow_SetMaxElementCount(i32 maxElementCount);
void Flow_SetMaxMeasureTextCacheWordCount(i32 maxWordCount);
i32 flow_max_element_count();
// Elements and texts the current layout left out for want of capacity.
i32 flow_elements_left_out();
// The process-wide measure callback, and the current context's user data.
void Flow_SetMeasureTextFunction(FlowMeasureTextFunction measure, void *userData);
void *flow_measure_user_data();
// Forgets every measured text (after a font loads).
void flow_reset_measure_cache();

FlowElementId flow_element_id(FlowString name);
FlowElementId flow_element_id_indexed(FlowString name, u32 index, u32 seed);
// A static FlowString over a NUL-terminated literal.
FlowString flow_string(const char *literal);

// ---- declaration (between flow_begin_layout and flow_end_layout) ----

void flow_begin_layout();
void flow_open_element();
void flow_configure_open_element(const FlowElementDecl *declaration);
void flow_close_element();
// The stored copy (lives until the next layout), or a shared zeroed config
// when the store is full or elements are exceeded.
FlowTextConfig *flow_store_text_config(FlowTextConfig config);
void flow_text_element(FlowString text, FlowTextConfig *config);
// Was the open element under the pointer at the last pointer update.
bool flow_open_element_hovered();
// The scroll position kept for the open element's scroll container.
FlowVector2 flow_open_element_scroll_position();

// Closes the root and lays the tree out. The commands live until the next
// flow_begin_layout. Past the element capacity what fitted is laid out and
// FLOW_ERROR_ELEMENTS_LEFT_OUT is reported.
FlowRenderCommandArray flow_end_layout();
// The command, or a shared zeroed one when out of range.
FlowRenderCommand *flow_render_command_at(FlowRenderCommandArray *array, i32 index);
// The clip polygons of the last layout (render commands index them 1-based).
void flow_clip_path_nodes(i32 *count, FlowClipPathNode **nodes);

// ---- pointer, queries and scroll containers ----

// Once per frame before the layout is declared.
void flow_set_pointer_state(FlowVector2 position, bool pressed);
// Before flow_set_pointer_state: whether the pointer moved since the last
// pointer update. With it, an element that came under a pointer at rest
// because the layout moved (a row sliding up) is not pressed until the
// pointer moves, however long it rests there; one that appeared there (a
// page or dialog that opened), what the user's own scrolling brought there,
// and one the pointer was over when it last moved (whatever its box did
// since: a wider label, a push away and back) are. Hovering shows either way. Without it, every element under the
// pointer takes presses at once.
void flow_set_pointer_motion(bool moved);
u32 flow_pointer_interaction_state();
bool flow_pointer_over(FlowElementId id);
// Whether the id shows as hovered: under the pointer as flow_pointer_over
// says, except that while scrolled content glides under a pointer at rest
// this stays what it was when the glide began; once the content rests (or
// the pointer moves) it follows the pointer again. For hover looks, not
// for clicks.
bool flow_pointer_hovers(FlowElementId id);
// The ids under the pointer: outermost first within a tree, top tree first.
void flow_pointer_over_ids(i32 *count, FlowElementId **ids);
FlowElementBox flow_element_box(FlowElementId id);
// The ids and boxes of every element with an id in the last finished
// layout, in registration order; returns how many were written.
i32 flow_layout_boxes(u32 *ids, FlowElementBox *boxes, i32 capacity);
FlowScrollInfo flow_scroll_container(FlowElementId id);
// After writing a new position through FlowScrollInfo: stops momentum.
void flow_scroll_commit(FlowElementId id);
// Once per frame after flow_set_pointer_state; the wheel in the UI's units.
void flow_update_scroll_containers(bool dragEnabled, FlowVector2 wheelDelta, f32 dt);
// Whether a scroll container will still move without input: momentum left,
// or an end springing back.
bool flow_scroll_containers_moving();
