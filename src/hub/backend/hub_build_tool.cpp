// The engine's build tool as the hub calls it: where it lies in an engine
// folder, the command lines that start it, and the quoting of their
// arguments.
#include "hub/backend/hub_projects.h"
#include "hub/backend/hub_file_work.h"
#include "lib/thread_context.h"

const char *hub_engine_build_tool_path(Allocator a, const char *engine_folder) {
    return format_string(a, "%/jxbuild", engine_folder).value;
}

bool hub_engine_has_build_tool(const char *engine_folder) {
    ScratchArena scratch;
    return os_file_exists(hub_engine_build_tool_path(scratch.alloc(), engine_folder));
}

const char *hub_host_platform() { return "linux"; }

static bool hub__needs_quotes(const char *text) {
    if (!text[0]) return true;
    for (const char *p = text; *p; p++)
        if (*p == ' ' || *p == '\t' || *p == '"') return true;
    return false;
}

// The inverse of the command line split: backslashes before a quote (or
// before the closing quote) are doubled, and quotes are escaped.
const char *hub_command_line_quote(Allocator a, const char *text) {
    if (!text) text = "";
    if (!hub__needs_quotes(text)) return format_string(a, "%", text).value;
    StringBuilder sb;
    sb_create(&sb, strlen(text) * 2 + 3, &a);
    sb_append_char(&sb, '"');
    u32 backslashes = 0;
    for (const char *p = text;; p++) {
        if (*p == '\\') {
            backslashes++;
            continue;
        }
        bool end = *p == 0;
        u32 repeat = (end || *p == '"') ? backslashes * 2 : backslashes;
        for (u32 i = 0; i < repeat; i++) sb_append_char(&sb, '\\');
        backslashes = 0;
        if (end) break;
        if (*p == '"') sb_append_char(&sb, '\\');
        sb_append_char(&sb, *p);
    }
    sb_append_char(&sb, '"');
    return sb.buf;
}

const char *hub_projects_jxbuild_command(Allocator a, const char *engine_folder, const char *arguments) {
    // The program part of a command line ends at its closing quote and has no
    // escapes: a folder holding one cannot be named there.
    if (!engine_folder || strchr(engine_folder, '"')) return nullptr;
    ScratchArena scratch(&a);
    const char *tool = hub_engine_build_tool_path(scratch.alloc(), engine_folder);
    if (!arguments || !arguments[0]) return format_string(a, "\"%\"", tool).value;
    return format_string(a, "\"%\" %", tool, arguments).value;
}

struct HubToolLook {
    char engine_folder[1024];
    b32 found;
};

static void hub__tool_look_run(void *bytes) {
    HubToolLook *look = (HubToolLook *)bytes;
    look->found = hub_engine_has_build_tool(look->engine_folder);
}

HubFileWork *hub_engine_build_tool_look(const char *engine_folder) {
    HubToolLook look = {};
    cstr_copy(look.engine_folder, engine_folder, sizeof look.engine_folder);
    return hub_file_work_start(hub__tool_look_run, &look, sizeof look);
}

bool hub_engine_build_tool_found(HubFileWork *look) { return ((HubToolLook *)hub_file_work_bytes(look))->found != 0; }
