// Fuzzes the layout engine through its public calls: the input is read as a
// program that declares element trees (any sizing, direction, alignment,
// floating, clipping, transforms, clip paths and text with any wrap mode),
// moves the pointer and scrolls, over a few frames, in a context whose
// capacities are small enough to run out. Every command must stay inside
// the command array and every text slice inside its text.
//
// The program is bounded (FUZZ_FRAMES frames of at most FUZZ_OPS steps,
// texts of at most FUZZ_TEXT_MAX bytes) and runs on memory set aside once:
// an input costs its layouts only, so the fuzzer tries thousands a second,
// and with nothing allocated per input its leak check has nothing to chase.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/ui/layout/flow.h"
#include "os/os.h"

namespace {

enum : u32 { FUZZ_FRAMES = 4, FUZZ_OPS = 200, FUZZ_TEXT_MAX = 39, FUZZ_IDS = FUZZ_FRAMES * FUZZ_OPS };

// Every text of one input, back to back; `owner` holds each byte's text
// number, so a slice lies inside one text when its ends share an owner.
struct FuzzTexts {
    char bytes[FUZZ_FRAMES * FUZZ_OPS * FUZZ_TEXT_MAX];
    u16 owner[FUZZ_FRAMES * FUZZ_OPS * FUZZ_TEXT_MAX];
    u32 used, count;
};
FuzzTexts g_texts;

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool done() const { return at >= size; }
    f32 number(f32 scale) { return (f32)(int8_t)byte() * scale; }
    u32 pick(u32 n) { return byte() % n; }
};

FlowDimensions *measure(FlowDimensions *out, FlowString text, const FlowTextConfig *config, void *) {
    if (text.length < 0 || (text.length > 0 && !text.chars)) __builtin_trap();
    f32 width = 0;
    for (i32 i = 0; i < text.length; i++) width += ((u8)text.chars[i] & 0xC0) == 0x80 ? 0 : 7 + (text.chars[i] & 3);
    *out = {width + config->letterSpacing * (f32)text.length, config->fontSize, config->fontSize * 0.8f};
    return out;
}

FlowSizingAxis sizing(Reader &r) {
    FlowSizingAxis s{};
    s.type = r.pick(4);
    s.min = s.type == FLOW_SIZING_PERCENT ? (f32)r.byte() / 200.0f : (f32)r.byte();
    s.max = s.type == FLOW_SIZING_FIXED ? s.min : (f32)(r.byte() % 4 == 0 ? 0 : r.byte() * 2);
    return s;
}

FlowClipPath g_path = {5, {{0, 0}, {1, 0}, {1, 1}, {0.5f, 1.2f}, {0, 1}}, {}};
int g_image, g_custom;
u32 g_ids[FUZZ_IDS];
u32 g_id_count;

FlowElementDecl declaration(Reader &r) {
    FlowElementDecl d{};
    u32 flags = r.byte() | (u32)r.byte() << 8;
    if (flags & 1) {
        d.id = flow_element_id_indexed(flow_string("Fuzz"), r.pick(16), 0);
        if (g_id_count < FUZZ_IDS) g_ids[g_id_count++] = d.id.id;
    }
    d.width = sizing(r);
    d.height = sizing(r);
    d.padding = {(u16)r.pick(9), (u16)r.pick(9), (u16)r.pick(9), (u16)r.pick(9)};
    d.childGap = (u16)r.pick(12);
    d.childAlignmentX = r.pick(3);
    d.childAlignmentY = r.pick(4);
    d.layoutDirection = r.pick(4);
    if (flags & 2) d.margin = {(u16)r.pick(5), (u16)r.pick(5), (u16)r.pick(5), (u16)r.pick(5)};
    if (flags & 4) d.backgroundColor = {1, 2, 3, (f32)r.byte()};
    if (flags & 8) d.aspectRatio = (f32)(r.byte() + 1) / 64.0f;
    if (flags & 16) {
        d.attachTo = r.pick(4);
        d.parentId = g_id_count == 0 ? r.byte() : g_ids[r.pick(g_id_count)];
        d.zIndex = (i16)r.number(1);
        d.elementAttachPoint = r.pick(9);
        d.parentAttachPoint = r.pick(9);
        d.pointerCaptureMode = r.pick(2);
        d.clipTo = r.pick(2);
        d.placement = r.pick(2);
        d.floatingOffset = {r.number(2), r.number(2)};
        d.floatingExpand = {(f32)r.pick(4), (f32)r.pick(4)};
    }
    if (flags & 32) {
        d.clipHorizontal = (u8)r.pick(2);
        d.clipVertical = (u8)r.pick(2);
        d.noScrollX = (u8)r.pick(2);
        d.noScrollY = (u8)r.pick(2);
        d.childOffset = flow_open_element_scroll_position();
    }
    if (flags & 64) {
        d.borderWidth = {(u16)r.pick(3), (u16)r.pick(3), (u16)r.pick(3), (u16)r.pick(3), (u16)r.pick(3)};
        d.borderColor = {9, 9, 9, (f32)r.byte()};
        d.borderOutsidePadding = (u8)r.pick(2);
    }
    if (flags & 128) {
        d.transformSet = 1;
        d.scale = {1 + r.number(0.01f), 1 + r.number(0.01f)};
        d.translation = {r.number(1), r.number(1)};
        d.matrix = {r.number(0.02f), r.number(0.02f), r.number(0.02f), r.number(0.02f)};
        d.pivot = {(f32)r.pick(3) / 2, (f32)r.pick(3) / 2};
        d.skewClamped = (u8)r.pick(2);
    }
    if (flags & 256) {
        d.opacitySet = 1;
        d.opacity = (f32)r.byte() / 255.0f;
    }
    if (flags & 512) d.clipPath = &g_path;
    if (flags & 1024) d.imageData = &g_image;
    if (flags & 2048) d.customData = &g_custom;
    d.pointerTransparent = (i32)r.pick(2);
    return d;
}

bool inside_one_text(const FlowStringSlice &s) {
    const FuzzTexts &t = g_texts;
    if (s.chars < t.bytes || s.chars > t.bytes + t.used) return false;
    u32 start = (u32)(s.chars - t.bytes);
    if (s.length == 0) return true;
    if ((u32)s.length > t.used - start) return false;
    return t.owner[start] == t.owner[start + (u32)s.length - 1];
}

const char *add_text(Reader &r, u32 *length) {
    FuzzTexts &t = g_texts;
    *length = r.pick(FUZZ_TEXT_MAX + 1);
    char *bytes = t.bytes + t.used;
    for (u32 i = 0; i < *length; i++) {
        u8 b = r.byte();
        bytes[i] = (char)(b % 5 == 0 ? ' ' : (b % 17 == 0 ? '\n' : (b % 3 == 0 ? (char)(0x80 | b) : 'a' + b % 26)));
        t.owner[t.used + i] = (u16)t.count;
    }
    t.used += *length;
    t.count++;
    return bytes;
}

void check(FlowRenderCommandArray cmds) {
    if (cmds.length < 0 || cmds.length > cmds.capacity) __builtin_trap();
    for (i32 i = 0; i < cmds.length; i++) {
        const FlowRenderCommand &c = cmds.items[i];
        if (c.commandType < 1 || c.commandType > 7) __builtin_trap();
        if (c.commandType != FLOW_RENDER_COMMAND_TYPE_TEXT) continue;
        const FlowStringSlice &s = c.renderData.text.stringContents;
        if (s.length < 0) __builtin_trap();
        bool inside = inside_one_text(s) || s.chars == s.baseChars; // or the overflow message
        if (!inside) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = (os_init(), true);
    (void)started;
    Reader r{data, size};
    flow_set_context(nullptr);
    Flow_SetMaxElementCount(16 + (i32)r.pick(64));
    if (r.pick(2)) Flow_SetMaxMeasureTextCacheWordCount(32 + (i32)r.pick(64));
    // The context's memory is kept from input to input (the context sets up
    // what it reads), so an input pays for its layouts, not for fresh pages;
    // it grows to the largest capacities inputs pick and then stays.
    static char *memory;
    static u32 memory_size;
    if (flow_min_memory_size() > memory_size) {
        delete[] memory;
        memory_size = flow_min_memory_size();
        memory = new char[memory_size];
    }
    FlowContext *ctx = Flow_Initialize(flow_arena_create(flow_min_memory_size(), memory),
                                       {(f32)(r.byte() * 4), (f32)(r.byte() * 4), 0}, {});
    if (!ctx) __builtin_trap();
    Flow_SetMeasureTextFunction(measure, nullptr);
    g_texts.used = g_texts.count = 0;
    g_id_count = 0;
    for (u32 frame = 0; frame < FUZZ_FRAMES && !r.done(); frame++) {
        flow_set_pointer_state({r.number(4), r.number(4)}, r.pick(2));
        flow_update_scroll_containers(true, {r.number(0.1f), r.number(0.1f)}, (f32)r.byte() / 1000.0f);
        flow_begin_layout();
        int depth = 0;
        for (u32 op = 0; op < FUZZ_OPS && !r.done(); op++) {
            u32 kind = r.pick(8);
            if (kind <= 2) {
                flow_open_element();
                if (r.pick(4) == 0) (void)flow_open_element_hovered();
                FlowElementDecl d = declaration(r);
                flow_configure_open_element(&d);
                depth++;
            } else if (kind <= 4 && depth > 0) {
                flow_close_element();
                depth--;
            } else if (kind <= 6) {
                u32 length;
                const char *text = add_text(r, &length);
                FlowTextConfig cfg{};
                cfg.fontSize = 8 + (f32)r.pick(24);
                cfg.lineHeight = (f32)r.pick(3) * 10;
                cfg.letterSpacing = (f32)r.pick(3);
                cfg.wrapMode = r.pick(5);
                cfg.textAlignment = r.pick(3);
                flow_text_element({0, (i32)length, text}, flow_store_text_config(cfg));
            } else {
                (void)flow_pointer_over(flow_element_id_indexed(flow_string("Fuzz"), r.pick(16), 0));
            }
        }
        for (; depth > 0; depth--) flow_close_element();
        check(flow_end_layout());
        for (u32 i = 0; i < 16; i++) {
            FlowScrollInfo s = flow_scroll_container(flow_element_id_indexed(flow_string("Fuzz"), i, 0));
            if (s.found && r.pick(8) == 0) {
                s.scrollPosition->y = r.number(3);
                flow_scroll_commit(flow_element_id_indexed(flow_string("Fuzz"), i, 0));
            }
            (void)flow_element_box(flow_element_id_indexed(flow_string("Fuzz"), i, 0));
        }
    }
    flow_set_context(nullptr);
    return 0;
}
