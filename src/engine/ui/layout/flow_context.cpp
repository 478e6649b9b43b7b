// The context, its one arena, capacities, ids and the id map.
#include "engine/ui/layout/flow_internal.h"

// Sets up and serves the layout engine's process-wide state: a pointer to the current context, the
// measure callback and the default capacities used while no context exists. Flow_Initialize puts
// the context record at the front of the caller's block, then carves the arrays that outlive a
// layout, then those rebuilt for each one. frameResetOffset marks the border between the two
// groups, and flow__initialize_per_layout rewinds to it. Elements register through flow_id_map_add
// and are looked up with flow_id_map_find; an item's generation, compared with the context's,
// tells whether it belongs to this layout, the last one or an older one.
FlowGlobals flow__globals = {nullptr, nullptr, 8192, 16384, {}, {}, {}};

static const char FLOW_TEXT_INTERNAL[] =
    "Flow attempted to make an out of bounds array access. This is an internal error and is likely a bug.";
static const char FLOW_TEXT_ARENA[] = "Flow attempted to allocate memory in its arena, but ran out of capacity. Try "
                                      "increasing the capacity of the arena passed to Flow_Initialize()";
static const char FLOW_TEXT_DUPLICATE[] = "An element with this ID was already previously declared during this layout.";

FlowMeasureTextFunction flow__measure_function() { return flow__globals.measure_fn; }
FlowContext *flow_get_context() { return flow__globals.current; }
void flow_set_context(FlowContext *context) { flow__globals.current = context; }

// The result points at the literal and is marked static, so the text must stay in place and
// unchanged. The length leaves out the NUL.
FlowString flow_string(const char *literal) { return {1, (i32)strlen(literal), literal}; }

// Runs the current context's handler at once, on the caller's stack. Without a context the report
// is dropped, which is why Flow_Initialize makes the new context current before it carves.
void flow__report(u32 kind, const char *text, FlowElementId id, FlowElementId registered) {
    FlowContext *c = flow__globals.current;
    if (!c || !c->errorHandler.errorHandlerFunction) return;
    FlowErrorData e{};
    e.errorType = kind;
    e.errorText = flow_string(text);
    e.userData = c->errorHandler.userData;
    e.elementId = id;
    e.registeredId = registered;
    c->errorHandler.errorHandlerFunction(e);
}

void flow__report_internal() { flow__report(FLOW_ERROR_INTERNAL_ERROR, FLOW_TEXT_INTERNAL); }

// Stands in when Flow_Initialize is given no handler, so the stored function pointer is not null.
static void flow__ignore_errors(FlowErrorData) {}

FlowArena flow_arena_create(u64 capacity, void *memory) { return {0, capacity, (char *)memory}; }

// Starts each array on a fresh 64-byte line past the previous allocation, so
// even an aligned offset skips one line. Null (kind 1) when it does not fit.
template <typename T> static void flow__carve(FlowArena *arena, FlowArray<T> *a, i32 capacity, bool report) {
    uintptr_t base = (uintptr_t)arena->memory;
    // The address is rounded, not the offset, because the caller's block may start anywhere. With
    // a base on a 64-byte line, next offsets of 128 and 130 both give 128 + 64 = 192.
    u64 start = (((base + arena->nextAllocation) & ~(uintptr_t)63) + 64) - base;
    u64 end = start + (u64)(capacity > 0 ? capacity : 0) * sizeof(T);
    *a = {capacity, 0, nullptr};
    // A failed carve leaves nextAllocation alone, so a smaller array after it may still fit.
    // Capacity 0 makes loops over the array do nothing, and items stays null for callers to test.
    if (end > arena->capacity) {
        a->capacity = 0;
        if (report) flow__report(FLOW_ERROR_ARENA_CAPACITY_EXCEEDED, FLOW_TEXT_ARENA);
        return;
    }
    arena->nextAllocation = end;
    a->items = arena->memory ? (T *)(arena->memory + start) : nullptr; // the sizing dry run has no memory
}

// The floor of 64 meets the division without a step: 1039 gives 64, 1040 gives 65, and the default
// 8192 gives 512.
static i32 flow__clip_path_capacity(i32 n) { return n < 1040 ? 64 : n / 16; }

// These arrays keep the size they had at Flow_Initialize; a capacity changed later does not reach
// them. The sizing dry run calls the same function, so an array added here is counted in
// flow_min_memory_size as well.
static void flow__carve_persistent(FlowContext *c, bool report) {
    i32 n = c->maxElementCount, w = c->maxMeasureTextCacheWordCount;
    FlowArena *a = &c->arena;
    flow__carve(a, &c->scrollData, n, report);
    flow__carve(a, &c->idMapItems, n, report);
    flow__carve(a, &c->idMapBuckets, n, report);
    flow__carve(a, &c->idMapHints, n, report);
    flow__carve(a, &c->idMapAges, n, report);
    flow__carve(a, &c->measureCacheItems, n, report);
    flow__carve(a, &c->measureItemFreeList, n, report);
    flow__carve(a, &c->measuredWordFreeList, w, report);
    flow__carve(a, &c->measureCacheBuckets, n, report);
    flow__carve(a, &c->measuredWords, w, report);
    flow__carve(a, &c->pointerOverIds, n, report);
}

// Reads maxElementCount afresh on each call, so these arrays can become longer than the persistent
// ones. Code that uses a layout index on a persistent array must check that array's own capacity,
// as flow__id_map_hint does.
static void flow__carve_per_layout(FlowContext *c, bool report) {
    i32 n = c->maxElementCount;
    FlowArena *a = &c->arena;
    flow__carve(a, &c->layoutElements, n, report);
    flow__carve(a, &c->renderCommands, n, report);
    flow__carve(a, &c->clipPathNodes, flow__clip_path_capacity(n), report);
    flow__carve(a, &c->openElementStack, n, report);
    flow__carve(a, &c->openClipStack, n, report);
    flow__carve(a, &c->childIndexes, n, report);
    flow__carve(a, &c->childBuffer, n, report);
    flow__carve(a, &c->treeBuffer, n, report);
    flow__carve(a, &c->resizableBuffer, n, report);
    flow__carve(a, &c->aspectElements, n, report);
    flow__carve(a, &c->clipElementIds, n, report);
    flow__carve(a, &c->textElementData, n, report);
    flow__carve(a, &c->wrappedLines, n, report);
    flow__carve(a, &c->layoutConfigs, n, report);
    flow__carve(a, &c->elementConfigs, n, report);
    flow__carve(a, &c->textConfigs, n, report);
    flow__carve(a, &c->aspectConfigs, n, report);
    flow__carve(a, &c->imageConfigs, n, report);
    flow__carve(a, &c->floatingConfigs, n, report);
    flow__carve(a, &c->clipConfigs, n, report);
    flow__carve(a, &c->customConfigs, n, report);
    flow__carve(a, &c->borderConfigs, n, report);
    flow__carve(a, &c->sharedConfigs, n, report);
    flow__carve(a, &c->idStrings, n, report);
    flow__carve(a, &c->treeNodes, n, report);
    flow__carve(a, &c->treeRoots, n, report);
    flow__carve(a, &c->treeNodeVisited, n, report);
    flow__carve(a, &c->wrapOffsets, n, report);
    // The length covers the whole array at once instead of growing by appends. Carving clears
    // nothing, so the entries hold whatever those bytes held before.
    if (c->treeNodeVisited.items) c->treeNodeVisited.length = n;
}

// Frees the last layout's arrays by moving the arena back to the end of the persistent ones, then
// carves them again with length 0. With unchanged capacities they land at the same addresses, so
// pointers kept from the last layout now refer to memory about to be reused.
void flow__initialize_per_layout(FlowContext *c) {
    c->arena.nextAllocation = c->frameResetOffset;
    flow__carve_per_layout(c, true);
}

static void flow__capacities(i32 *n, i32 *w) {
    if (flow__globals.current) {
        *n = flow__globals.current->maxElementCount;
        *w = flow__globals.current->maxMeasureTextCacheWordCount;
    } else {
        *n = flow__globals.default_max_elements;
        *w = flow__globals.default_max_words;
    }
}

// Carves everything in a context with no memory and a huge capacity, then reads how far the arena
// advanced. The 128 spare bytes cover the up to 63 that Flow_Initialize may skip to align the
// record.
u32 flow_min_memory_size() {
    FlowContext dry{};
    flow__capacities(&dry.maxElementCount, &dry.maxMeasureTextCacheWordCount);
    dry.arena = {sizeof(FlowContext), ~(u64)0 >> 1, nullptr};
    flow__carve_persistent(&dry, false);
    flow__carve_per_layout(&dry, false);
    return (u32)(dry.arena.nextAllocation + 128);
}

FlowContext *Flow_Initialize(FlowArena arena, FlowDimensions layoutDimensions, FlowErrorHandler errorHandler) {
    uintptr_t base = (uintptr_t)arena.memory;
    u64 offset = ((base + 63) & ~(uintptr_t)63) - base; // the record on a 64-byte line
    // Checked before anything is written, since the record itself lives in this block. The current
    // context stays as it was on this path.
    if (!arena.memory || offset + sizeof(FlowContext) > arena.capacity) return nullptr;
    flow__globals.default_shared_config = {};
    flow__globals.default_shared_config.opacity = 1.0f;
    flow__globals.default_shared_config.scale = {1, 1};
    i32 n, w;
    // Taken before the new context becomes current, so a second initialization inherits the
    // capacities of the context it replaces.
    flow__capacities(&n, &w);
    if (!errorHandler.errorHandlerFunction) errorHandler.errorHandlerFunction = flow__ignore_errors;
    FlowContext *c = (FlowContext *)(arena.memory + offset);
    *c = {};
    c->maxElementCount = n;
    c->maxMeasureTextCacheWordCount = w;
    c->errorHandler = errorHandler;
    c->layoutDimensions = layoutDimensions;
    c->arena = arena;
    c->arena.nextAllocation = offset + sizeof(FlowContext);
    // Must come before the carving: flow__report sends capacity errors to the current context's
    // handler.
    flow__globals.current = c;
    flow__carve_persistent(c, true);
    c->frameResetOffset = c->arena.nextAllocation;
    flow__carve_per_layout(c, true);
    // Buckets and hints hold item indexes and 0 is a valid one, so -1 marks an empty entry.
    for (i32 i = 0; i < c->idMapBuckets.capacity; i++) c->idMapBuckets.items[i] = -1;
    for (i32 i = 0; i < c->idMapHints.capacity; i++) c->idMapHints.items[i] = -1;
    for (i32 i = 0; i < c->measureCacheBuckets.capacity; i++) c->measureCacheBuckets.items[i] = 0;
    // In the measure cache 0 marks an empty bucket, so slot 0 is set aside and real items start at
    // 1.
    c->measureCacheItems.length = c->measureCacheItems.items ? 1 : 0;
    return c;
}

void flow_set_layout_size(FlowDimensions dimensions) {
    if (flow__globals.current) flow__globals.current->layoutDimensions = dimensions;
}

void flow_set_pixel_scale(f32 devicePixelsPerUnit) {
    if (flow__globals.current) flow__globals.current->pixelScale = devicePixelsPerUnit;
}

void Flow_SetMaxElementCount(i32 maxElementCount) {
    if (flow__globals.current) {
        // Only the number changes here. The per-layout arrays take it up when they are next
        // carved, which may need more arena than the caller's block has left.
        flow__globals.current->maxElementCount = maxElementCount;
    } else {
        flow__globals.default_max_elements = maxElementCount;
        // Overwrites the default word capacity too, so a separate word count has to be set after
        // this call: 1000 elements give 2000 words.
        flow__globals.default_max_words = maxElementCount * 2;
    }
}

void Flow_SetMaxMeasureTextCacheWordCount(i32 maxWordCount) {
    if (flow__globals.current) flow__globals.current->maxMeasureTextCacheWordCount = maxWordCount;
    else flow__globals.default_max_words = maxWordCount;
}

i32 flow_elements_left_out() { return flow__globals.current ? flow__globals.current->refusedDeclarations : 0; }

i32 flow_max_element_count() { return flow__globals.current ? flow__globals.current->maxElementCount : flow__globals.default_max_elements; }

void Flow_SetMeasureTextFunction(FlowMeasureTextFunction measure, void *userData) {
    flow__globals.measure_fn = measure;
    // The function is shared by all contexts but the user data belongs to one. Without a current
    // context userData is dropped, so set it after Flow_Initialize, which also clears it.
    if (flow__globals.current) flow__globals.current->measureUserData = userData;
}

void *flow_measure_user_data() { return flow__globals.current ? flow__globals.current->measureUserData : nullptr; }

void flow_reset_measure_cache() {
    FlowContext *c = flow__globals.current;
    if (!c) return;
    // The free lists refer to entries of the arrays being emptied, so they have to be emptied
    // together with them; otherwise an old entry could be handed out twice.
    c->measureItemFreeList.length = 0;
    c->measuredWordFreeList.length = 0;
    c->measuredWords.length = 0;
    for (i32 i = 0; i < c->measureCacheBuckets.capacity; i++) c->measureCacheBuckets.items[i] = 0;
    c->measureCacheItems.length = c->measureCacheItems.items ? 1 : 0;
}

// ---- hashing ----

FlowElementId flow_element_id_indexed(FlowString name, u32 index, u32 seed) {
    u32 base = seed;
    // Going through i8 extends the sign the same way whether or not the platform's char is signed:
    // byte 0xC3 is hashed as 0xFFFFFFC3.
    for (i32 i = 0; i < name.length; i++) base = flow__hash_step(base, (u32)(i32)(i8)name.chars[i]);
    FlowElementId id{};
    // The index is mixed into a copy, so baseId stays the same for all indexes of one name and
    // seed. Adding 1 turns a hash of 0 into 1, because id 0 means no id.
    id.id = flow__hash_finish(flow__hash_step(base, index)) + 1;
    id.baseId = flow__hash_finish(base) + 1;
    id.offset = index;
    // Only the pointer and length are kept, so the characters must live as long as the id's text
    // is read.
    id.stringId = name;
    return id;
}

FlowElementId flow_element_id(FlowString name) { return flow_element_id_indexed(name, 0, 0); }

// bits must be from 1 to 63; a shift by 64 is undefined.
static inline u64 flow__rotl(u64 v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Two independent 64-bit lanes of the same mixing, one per half of a block.
u64 flow__hash_data(const char *bytes, i32 length, u64 *first_lane) {
    u64 v0[2], v1[2], v2[2], v3[2];
    for (int h = 0; h < 2; h++) {
        v0[h] = 0x6a09e667f3bcc908ull;
        v1[h] = 0xbb67ae8584caa73bull;
        v2[h] = 0x3c6ef372fe94f82bull;
        v3[h] = 0xa54ff53a5f1d36f1ull;
    }
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a block's lanes are read as little-endian words");
    for (i32 at = 0; at < length; at += 16) {
        // The zeroed block pads a short tail: 20 bytes make one full block, then one with 4 bytes
        // of text and 12 zeros. Length 0 skips the loop and gives a fixed value.
        u8 block[16] = {};
        i32 take = length - at < 16 ? length - at : 16;
        memcpy(block, bytes + at, (size_t)take);
        for (int h = 0; h < 2; h++) {
            u64 m;
            memcpy(&m, block + h * 8, 8);
            u64 mixed = (m ^ v0[h]) + v1[h];
            // The order matters: each of these lines uses values the lines above have just
            // updated.
            v2[h] += v3[h];
            v3[h] = flow__rotl(v3[h], 17) ^ v2[h];
            v0[h] = v2[h] + mixed;
            v1[h] = v3[h] + (flow__rotl(v1[h], 17) ^ mixed);
        }
    }
    u64 t[2];
    for (int h = 0; h < 2; h++) {
        u64 w0 = v0[h] + v1[h];
        u64 w2 = v2[h] + v3[h];
        u64 w3 = flow__rotl(v3[h], 17) ^ w2;
        u64 w1 = w3 + (flow__rotl(v1[h], 17) ^ w0);
        t[h] = w1 + (w2 + w0);
    }
    // Hands out one lane before the two are combined, so a caller gets a second value from the
    // same pass.
    if (first_lane) *first_lane = t[0];
    return t[0] ^ t[1];
}

// ---- the id map ----

FlowHashMapItem *flow_id_map_find(u32 id) {
    FlowContext *c = flow__globals.current;
    // Id 0, no context, a missing array and an id that is not in its chain all end at the fallback
    // item below.
    if (id != 0 && c && c->idMapBuckets.items && c->idMapBuckets.capacity > 0 && c->idMapItems.items) {
        i32 index = c->idMapBuckets.items[id % (u32)c->idMapBuckets.capacity];
        // The guard allows at most as many steps as there are items, so even a chain that looped
        // would end.
        for (i32 guard = c->idMapItems.length; index >= 0 && index < c->idMapItems.length && guard > 0; guard--) {
            FlowHashMapItem *item = &c->idMapItems.items[index];
            if (item->elementId.id == id) return item;
            index = item->nextIndex;
        }
    }
    return flow__fallback<FlowHashMapItem>();
}

// Notes the layout from which the item has been declared without a break:
// an element that was missing from the last layout starts anew (and its box
// with it).
static void flow__id_map_mark_since(FlowContext *c, FlowHashMapItem *item, bool inLastLayout) {
    i64 index = item - c->idMapItems.items;
    if (inLastLayout || index < 0) return;
    if (c->idMapAges.items && index < c->idMapAges.capacity)
        c->idMapAges.items[index] = {c->generation + 1, c->generation + 1};
}

// Registers an item already in the map for this layout.
static FlowHashMapItem *flow__id_map_claim(FlowContext *c, FlowHashMapItem *item, FlowElementId id,
                                           FlowLayoutElement *element, u32 aliasId) {
    // Items declared in the running layout carry the context's generation plus 1. With the context
    // at 7, an item at 8 is a duplicate, one at 7 was in the last layout and keeps its age, and
    // one at 5 starts anew at 8. For a duplicate the first element stays registered.
    if (item->generation > c->generation) {
        flow__report(FLOW_ERROR_DUPLICATE_ID, FLOW_TEXT_DUPLICATE, id, item->elementId);
        return item;
    }
    // Has to run before the generation is overwritten below, or no item would count as present in
    // the last layout.
    flow__id_map_mark_since(c, item, item->generation == c->generation);
    item->elementId = id;
    item->generation = c->generation + 1;
    item->layoutElement = element;
    item->aliasId = aliasId;
    return item;
}

// A frame declares much the same elements in the same order as the last, so
// the item an element's place found last time is tried before the chain.
static i32 *flow__id_map_hint(FlowContext *c, const FlowLayoutElement *element) {
    i64 at = element - c->layoutElements.items;
    // The hints keep their initial size while layoutElements may have been carved larger; elements
    // past the end simply go without a hint.
    if (!c->idMapHints.items || !c->layoutElements.items || at < 0 || at >= c->idMapHints.capacity) return nullptr;
    return &c->idMapHints.items[at];
}

static FlowHashMapItem *flow__id_map_insert(FlowContext *c, FlowElementId id, FlowLayoutElement *element,
                                            u32 aliasId) {
    u32 bucket = id.id % (u32)c->idMapBuckets.capacity;
    i32 index = c->idMapBuckets.items[bucket];
    // Remembers the end of the chain, where a new item is linked so that existing links stay as
    // they are.
    i32 last = -1;
    while (index != -1) {
        FlowHashMapItem *item = &c->idMapItems.items[index];
        if (item->elementId.id == id.id) return flow__id_map_claim(c, item, id, element, aliasId);
        last = index;
        index = item->nextIndex;
    }
    // A full map takes no new id; the ids it holds keep their boxes and hits.
    if (c->idMapItems.length >= c->idMapItems.capacity - 1) return nullptr;
    FlowHashMapItem fresh{};
    fresh.elementId = id;
    fresh.nextIndex = -1;
    fresh.generation = c->generation + 1;
    fresh.layoutElement = element;
    fresh.aliasId = aliasId;
    // Read before the add, because the old length is the index the new item gets.
    i32 added = c->idMapItems.length;
    FlowHashMapItem *item = flow__array_add(&c->idMapItems, fresh);
    flow__id_map_mark_since(c, item, false);
    if (last == -1) c->idMapBuckets.items[bucket] = added;
    else c->idMapItems.items[last].nextIndex = added;
    return item;
}

FlowHashMapItem *flow_id_map_add(FlowElementId id, FlowLayoutElement *element, u32 aliasId) {
    FlowContext *c = flow__globals.current;
    // Callers must expect null, both here and when the map is full and the id is new.
    if (!c->idMapItems.items || !c->idMapBuckets.items) return nullptr;
    i32 *hint = flow__id_map_hint(c, element);
    // The id is compared again, so a hint left from a different element order costs only the walk
    // along the chain.
    if (hint && *hint >= 0 && *hint < c->idMapItems.length && c->idMapItems.items[*hint].elementId.id == id.id)
        return flow__id_map_claim(c, &c->idMapItems.items[*hint], id, element, aliasId);
    FlowHashMapItem *item = flow__id_map_insert(c, id, element, aliasId);
    // A refused id clears the hint, so the next layout goes straight to the chain for this place.
    if (hint) *hint = item ? (i32)(item - c->idMapItems.items) : -1;
    return item;
}
