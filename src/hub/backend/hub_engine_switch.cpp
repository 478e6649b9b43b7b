// Switching a project to another engine ("use VERSION") and restoring its
// pinned engine ("restore"): the file thread looks for the engine's build
// tool, the tool runs in the project's folder (given up at 30 s, left
// running), the list is looked at again by the file thread, and the toast
// says how it went. The frame only starts and polls: it never waits.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/thread_context.h"
#include "os/os.h"

static u32 g_command_limit_ms = HUB_ENGINE_COMMAND_LIMIT_MS;

void hub_projects_test_set_command_limit(u32 ms) { g_command_limit_ms = ms ? ms : HUB_ENGINE_COMMAND_LIMIT_MS; }

bool hub_projects_engine_command_busy(const HubBackend *b) { return b->engine_command.stage != HUB_ENGINE_COMMAND_IDLE; }

static void hub__command_failed(HubBackend *b, const char *message) {
    hub_copy(b->run_message, message);
    hub_status_error(b, message);
    b->engine_command.stage = HUB_ENGINE_COMMAND_IDLE;
}

// Starts the look for the tool in `version`'s engine folder; the project's
// folder is where the tool will run.
static bool hub__command_start(HubBackend *b, HubProjectEntry *e, const char *version, bool restore) {
    HubEngineCommand *c = &b->engine_command;
    if (c->stage != HUB_ENGINE_COMMAND_IDLE) {
        hub_copy(b->run_message, "an engine change is already under way");
        return false;
    }
    char engine_folder[sizeof c->engine_folder];
    format_buf(engine_folder, sizeof engine_folder, "%/%", (const char *)b->engines_root, version);
    c->look = hub_engine_build_tool_look(engine_folder);
    if (!c->look) {
        hub_copy(b->run_message, restore ? "failed to start restore" : "failed to start jxbuild use");
        return false;
    }
    c->stage = HUB_ENGINE_COMMAND_CHECKING;
    c->restore = restore;
    hub_copy(c->version, version);
    hub_copy(c->engine_folder, engine_folder);
    hub_copy(c->working_folder, hub_projects_config_dir(e));
    return true;
}

bool hub_projects_use_engine(HubBackend *b, u32 index, const char *version) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (e->running) {
        hub_copy(b->run_message, "stop the project first");
        return false;
    }
    if (!version || !version[0]) {
        hub_copy(b->run_message, "engine  not installed");
        return false;
    }
    return hub__command_start(b, e, version, false);
}

bool hub_projects_restore(HubBackend *b, u32 index) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (!e->engine_version[0]) {
        hub_copy(b->run_message, "project is not version-pinned");
        return false;
    }
    return hub__command_start(b, e, e->engine_version, true);
}

static void hub__command_told(HubBackend *b, HubEngineCommand *c) {
    if (c->restore) hub_copy(b->run_message, "restored");
    else format_buf(b->run_message, sizeof b->run_message, "switched to v%", (const char *)c->version);
    hub_status_ok(b, b->run_message);
    c->stage = HUB_ENGINE_COMMAND_IDLE;
}

static void hub__command_not_started(HubBackend *b, HubEngineCommand *c) {
    hub__command_failed(b, c->restore ? "failed to start restore" : "failed to start jxbuild use");
}

static void hub__command_run(HubBackend *b, HubEngineCommand *c) {
    bool found = hub_engine_build_tool_found(c->look);
    hub_file_work_release(c->look);
    c->look = nullptr;
    if (!found) {
        ScratchArena scratch;
        return hub__command_failed(b, format_string(scratch.alloc(), "engine % not installed", c->version).value);
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *args = c->restore ? "restore" : format_string(a, "use %", hub_command_line_quote(a, c->version)).value;
    const char *command = hub_projects_jxbuild_command(a, c->engine_folder, args);
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = c->working_folder;
    c->look = command ? hub_program_start(&desc) : nullptr;
    if (!c->look) return hub__command_not_started(b, c);
    c->started_ns = os_now_ns();
    c->stage = HUB_ENGINE_COMMAND_STARTING;
}

static void hub__command_started(HubBackend *b, HubEngineCommand *c) {
    c->process = hub_program_started(c->look);
    c->look = nullptr;
    if (!c->process.pid) return hub__command_not_started(b, c);
    c->stage = HUB_ENGINE_COMMAND_RUNNING;
}

// The tool's end: its exit code, or at the limit a failure (the tool is
// left running; only its handles are closed).
static void hub__command_poll(HubBackend *b, HubEngineCommand *c) {
    i32 code = -1;
    if (os_process_poll(&c->process, &code) == 1) {
        if (os_ns_to_ms(os_ns_between(os_now_ns(), c->started_ns)) < g_command_limit_ms) return;
        code = -1;
    }
    os_process_close(&c->process);
    if (code != 0) return hub__command_failed(b, c->restore ? "restore failed" : "engine switch failed");
    c->look = hub_projects_refresh_look(b);
    if (!c->look) {
        hub_projects_refresh(b);
        return hub__command_told(b, c);
    }
    c->stage = HUB_ENGINE_COMMAND_REFRESHING;
}

void hub_projects_engine_command_tick(HubBackend *b) {
    HubEngineCommand *c = &b->engine_command;
    switch (c->stage) {
    case HUB_ENGINE_COMMAND_CHECKING:
        if (hub_file_work_done(c->look)) hub__command_run(b, c);
        break;
    case HUB_ENGINE_COMMAND_STARTING:
        if (hub_file_work_done(c->look)) hub__command_started(b, c);
        break;
    case HUB_ENGINE_COMMAND_RUNNING: hub__command_poll(b, c); break;
    case HUB_ENGINE_COMMAND_REFRESHING:
        if (!hub_file_work_done(c->look)) break;
        hub_projects_refresh_looked(b, c->look);
        c->look = nullptr;
        hub__command_told(b, c);
        break;
    default: break;
    }
}
