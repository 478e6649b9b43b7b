// A layout context in test memory with a fixed-advance measuring callback:
// every UTF-8 character is 10 wide, a line is 20 high with its baseline at 15.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/layout/flow_internal.h"

// Gives layout tests a context of their own plus short helpers to declare elements and read
// results back. A FlowFixture has to be alive first: it makes its context current, and the helpers
// work on whichever context that is. Between flow_begin_layout and flow_end_layout a test declares
// elements by name; box_of later finds their boxes by hashing the same name.
inline FlowDimensions *fixed_advance_measure(FlowDimensions *out, FlowString text, const FlowTextConfig *config,
                                             void *) {
    i32 characters = 0;
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte "\xC3\xA9" counts once. Letter
    // spacing follows the last character too: three characters with spacing 2 measure 36.
    for (i32 i = 0; i < text.length; i++)
        if (((u8)text.chars[i] & 0xC0) != 0x80) characters++;
    *out = {characters * 10.0f + characters * config->letterSpacing, 20, 15};
    return out;
}

struct FlowFixture {
    std::vector<char> memory;
    FlowContext *ctx = nullptr;
    std::vector<FlowErrorData> errors;

    explicit FlowFixture(f32 width = 800, f32 height = 600, i32 maxElements = 8192) {
        // The capacities are set with no context current, so they become defaults, and before the
        // memory size that depends on them is asked for.
        flow_set_context(nullptr);
        Flow_SetMaxElementCount(maxElements);
        memory.resize(flow_min_memory_size());
        // The handler keeps this fixture's address, so the fixture has to stay where it was built.
        FlowErrorHandler handler{[](FlowErrorData e) { ((FlowFixture *)e.userData)->errors.push_back(e); }, this};
        ctx = Flow_Initialize(flow_arena_create(memory.size(), memory.data()), {width, height, 0}, handler);
        Flow_SetMeasureTextFunction(fixed_advance_measure, nullptr);
        flow_set_context(nullptr); // back to the default capacities for the next fixture
        Flow_SetMaxElementCount(8192);
        flow_set_context(ctx);
    }
    // Runs before the members are destroyed, so no current context is left pointing into freed
    // memory. An outer fixture's context is not made current again.
    ~FlowFixture() {
        flow_set_context(nullptr);
        Flow_SetMaxElementCount(8192);
    }
    int count_errors(u32 kind) const {
        int n = 0;
        for (const FlowErrorData &e : errors) n += e.errorType == kind;
        return n;
    }
};

inline FlowElementId id_of(const char *name) { return flow_element_id(flow_string(name)); }
inline FlowSizingAxis fixed(f32 v) { return {v, v, FLOW_SIZING_FIXED}; }
inline FlowSizingAxis grow(f32 min = 0, f32 max = 0) { return {min, max, FLOW_SIZING_GROW}; }
inline FlowSizingAxis fit(f32 min = 0, f32 max = 0) { return {min, max, FLOW_SIZING_FIT}; }
inline FlowSizingAxis percent(f32 f) { return {f, 0, FLOW_SIZING_PERCENT}; }

inline FlowElementDecl decl(const char *name, FlowSizingAxis w, FlowSizingAxis h) {
    FlowElementDecl d{};
    if (name) d.id = id_of(name);
    d.width = w;
    d.height = h;
    return d;
}

// Opens, configures and leaves open; close with flow_close_element.
inline void open(const FlowElementDecl &d) {
    // An element whose childOffset comes from flow_open_element_scroll_position needs these two
    // calls made separately, with the query between them.
    flow_open_element();
    flow_configure_open_element(&d);
}

inline void leaf(const FlowElementDecl &d) {
    open(d);
    flow_close_element();
}

inline FlowTextConfig *text_config(u32 wrapMode = 0, f32 lineHeight = 0) {
    FlowTextConfig c{};
    c.fontSize = 16;
    c.wrapMode = wrapMode;
    c.lineHeight = lineHeight;
    c.textColor = {255, 255, 255, 255};
    return flow_store_text_config(c);
}

inline void text(const char *s, FlowTextConfig *config) { flow_text_element(flow_string(s), config); }

// A missing element fails the test by name but does not stop it.
inline FlowBoundingBox box_of(const char *name) {
    FlowElementBox b = flow_element_box(id_of(name));
    EXPECT_TRUE(b.found) << name;
    return {b.x, b.y, b.width, b.height};
}

inline std::string box_text(FlowBoundingBox b) {
    char buf[128];
    snprintf(buf, sizeof buf, "(%g, %g, %g, %g)", b.x, b.y, b.width, b.height);
    return buf;
}

inline std::vector<FlowRenderCommand> commands_of(FlowRenderCommandArray a) {
    return std::vector<FlowRenderCommand>(a.items, a.items + a.length);
}

inline std::vector<FlowRenderCommand> commands_of_type(FlowRenderCommandArray a, u32 type) {
    std::vector<FlowRenderCommand> out;
    for (i32 i = 0; i < a.length; i++)
        if (a.items[i].commandType == type) out.push_back(a.items[i]);
    return out;
}

// Reads the text data without checking commandType, so pass text commands only.
inline std::string slice_text(const FlowRenderCommand &c) {
    return std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
}
