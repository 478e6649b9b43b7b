// Whether a finished frame would draw what the last drawn one drew: the
// window keeps its picture between presents, so an unchanged frame need
// not be rasterized again.
#include <string.h>

#include "engine/ui/ui_declare.h"
#include "engine/ui/ui_system.h"

static constexpr u64 UI_DIGEST_SEED = 0xcbf29ce484222325ull;
static constexpr u64 UI_DIGEST_PRIME = 0x100000001b3ull;

// FNV-1a over 8-byte words, the tail byte by byte.
static u64 ui__digest_bytes(u64 h, const void *data, u64 size) {
    const u8 *p = (const u8 *)data;
    for (; size >= 8; size -= 8, p += 8) {
        u64 w;
        memcpy(&w, p, 8);
        h = (h ^ w) * UI_DIGEST_PRIME;
    }
    for (; size > 0; size--, p++) h = (h ^ *p) * UI_DIGEST_PRIME;
    return h;
}

static u64 ui__digest_element_ext(u64 h, const UIElementExt *ext) {
    h = ui__digest_bytes(h, ext, sizeof *ext);
    if (ext->custom.uniform_data && ext->custom.uniform_size)
        h = ui__digest_bytes(h, ext->custom.uniform_data, ext->custom.uniform_size);
    if (ext->backgrounds) h = ui__digest_bytes(h, ext->backgrounds, sizeof *ext->backgrounds);
    return h;
}

static u64 ui__digest_command(u64 h, const FlowRenderCommand *cmd) {
    h = ui__digest_bytes(h, cmd, sizeof *cmd);
    if (cmd->commandType == FLOW_RENDER_COMMAND_TYPE_TEXT) {
        const FlowStringSlice *s = &cmd->renderData.text.stringContents;
        if (s->chars && s->length > 0) h = ui__digest_bytes(h, s->chars, (u64)s->length);
        const UITextExt *text = (const UITextExt *)cmd->userData;
        if (text && text->tag == UI_TEXT_EXT_TAG) h = ui__digest_bytes(h, text, sizeof *text);
        return h;
    }
    if (const UIElementExt *ext = ui_element_ext(cmd->userData)) h = ui__digest_element_ext(h, ext);
    return h;
}

u64 ui_frame_digest(const UISystem *ui) {
    if (!ui) return 0;
    u64 h = UI_DIGEST_SEED;
    f32 view[3] = {ui->viewport_width, ui->viewport_height, ui->render_scale};
    h = ui__digest_bytes(h, view, sizeof view);
    h = ui__digest_bytes(h, &ui->command_count, sizeof ui->command_count);
    for (i32 i = 0; i < ui->command_count; i++) h = ui__digest_command(h, &ui->commands[i]);
    if (ui->clip_nodes && ui->clip_node_count > 0)
        h = ui__digest_bytes(h, ui->clip_nodes, (u64)ui->clip_node_count * sizeof *ui->clip_nodes);
    return h;
}

void ui_discard_frame(UISystem *ui) {
    if (!ui) return;
    ui_finish_layout(ui);
    ui->command_count = 0; // ui_render then draws nothing and resets the frame
    ui_render(ui);
}
