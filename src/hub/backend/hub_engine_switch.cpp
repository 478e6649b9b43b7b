// Switching a project to another engine ("use VERSION") and restoring its
// pinned engine ("restore"): the build tool runs while the call waits, at
// most 30 s.
#include "hub/backend/hub_backend.h"
#include "lib/thread_context.h"
#include "os/os.h"

static u32 g_command_limit_ms = HUB_ENGINE_COMMAND_LIMIT_MS;

void hub_projects_test_set_command_limit(u32 ms) { g_command_limit_ms = ms ? ms : HUB_ENGINE_COMMAND_LIMIT_MS; }

// The exit code, or -1 when the tool was still running at the limit (it is
// left running; only its handles are closed).
static i32 hub__wait_for(OsProcess *p) {
    u64 start = os_now_ns();
    i32 code = -1;
    while (os_process_poll(p, &code) == 1) {
        if (os_ns_to_ms(os_ns_between(os_now_ns(), start)) >= g_command_limit_ms) {
            code = -1;
            break;
        }
    }
    os_process_close(p);
    return code;
}

// Runs the engine's build tool in the project's folder; the exit code, or
// -2 when it could not start.
static i32 hub__run_engine_command(HubProjectEntry *e, const char *engine_folder, const char *args) {
    ScratchArena scratch;
    const char *command = hub_projects_jxbuild_command(scratch.alloc(), engine_folder, args);
    OsProcess p = command ? os_process_start(command, hub_projects_config_dir(e)) : OsProcess{};
    if (!p.pid) return -2;
    return hub__wait_for(&p);
}

bool hub_projects_use_engine(HubBackend *b, u32 index, const char *version) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (e->running) {
        hub_copy(b->run_message, "stop the project first");
        return false;
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    String folder = format_string(a, "%/%", b->engines_root, version);
    if (!version || !version[0] || !hub_engine_has_build_tool(folder.value)) {
        format_buf(b->run_message, sizeof b->run_message, "engine % not installed", version);
        return false;
    }
    String args = format_string(a, "use %", hub_command_line_quote(a, version));
    i32 code = hub__run_engine_command(e, folder.value, args.value);
    if (code == -2) {
        hub_copy(b->run_message, "failed to start jxbuild use");
        return false;
    }
    if (code != 0) {
        hub_copy(b->run_message, "engine switch failed");
        return false;
    }
    hub_projects_refresh(b);
    format_buf(b->run_message, sizeof b->run_message, "switched to v%", version);
    return true;
}

bool hub_projects_restore(HubBackend *b, u32 index) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (!e->engine_version[0]) {
        hub_copy(b->run_message, "project is not version-pinned");
        return false;
    }
    ScratchArena scratch;
    String folder = format_string(scratch.alloc(), "%/%", b->engines_root, e->engine_version);
    if (!hub_engine_has_build_tool(folder.value)) {
        format_buf(b->run_message, sizeof b->run_message, "engine % not installed", e->engine_version);
        return false;
    }
    i32 code = hub__run_engine_command(e, folder.value, "restore");
    if (code == -2) {
        hub_copy(b->run_message, "failed to start restore");
        return false;
    }
    if (code != 0) {
        hub_copy(b->run_message, "restore failed");
        return false;
    }
    hub_projects_refresh(b);
    hub_copy(b->run_message, "restored");
    return true;
}
