// Editors and agents found on PATH (or under their usual base folder) and
// started on a project folder; desktop handlers and terminals started for
// the user, whose failures reach the toast.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_process.h"
#include "os/os_shell.h"

// The row number is a tool's identity: detection fills the entry of the same index and lists found
// rows by it. The last column says how a prompt is passed: "" as a bare argument, other text as a
// flag before it, nullptr not at all.
const HubToolDef hub_agent_tools[HUB_TOOL_COUNT] = {
    {"Claude Code", 5, "claude", 1, nullptr, nullptr, ""},
    {"Codex", 6, "codex", 1, nullptr, nullptr, ""},
    {"OpenCode", 7, "opencode", 1, nullptr, nullptr, "--prompt"},
    {"Gemini", 8, "gemini", 1, nullptr, nullptr, "-i"},
    {"Cursor Agent", 1, "cursor-agent", 1, "LOCALAPPDATA", "cursor-agent", ""},
};

// Neovim is the one editor marked as a terminal program, so it is opened through a terminal with
// the project as its folder; the others are given the folder as an argument.
const HubToolDef hub_editor_tools[HUB_TOOL_COUNT] = {
    {"VS Code", 0, "code", 0, "LOCALAPPDATA", "Programs/Microsoft VS Code/bin", nullptr},
    {"Cursor", 1, "cursor", 0, "LOCALAPPDATA", "Programs/cursor/resources/app/bin", nullptr},
    {"Sublime Text", 2, "subl", 0, "ProgramFiles", "Sublime Text", nullptr},
    {"Zed", 3, "zed", 0, "LOCALAPPDATA", "Programs/Zed/bin", nullptr},
    {"Neovim", 4, "nvim", 1, nullptr, nullptr, nullptr},
};

// The base folder a tool may live under: Local AppData as the platform
// defines it, any other variable as it is set.
static bool hub__env_folder(const char *name, char *out, u32 size) {
    if (cstr_equal(name, "LOCALAPPDATA")) return os_known_dir(2, out, size) > 0;
    return os_env_get(name, out, size) > 0;
}

// Fills one entry per table row, found or not, and packs the rows that were found into `detected`.
// If only rows 1 and 3 are found, `detected` starts 1, 3 and the count is 2. Both arrays need room
// for `row_count` items.
void hub_tools_detect(HubBackend *b, const HubToolDef *table, u32 row_count, HubToolEntry *entries,
                      u32 *detected, u32 *detected_count) {
    hub_path_env_cache(b);
    *detected_count = 0;
    for (u32 i = 0; i < row_count; i++) {
        const HubToolDef *def = &table[i];
        HubToolEntry *e = &entries[i];
        *e = {def->display_name, def->logo,       def->command, def->terminal, def->prompt_arg,
              def->env_folder,   def->subfolder, 0,            {}};
        e->found = os_find_on_path(def->command, e->path, sizeof e->path);
        char base[512];
        // The usual folder is tried only after PATH has missed, so a copy on PATH wins. For Zed
        // the folder searched is the Local AppData path followed by "/Programs/Zed/bin".
        if (!e->found && def->env_folder && hub__env_folder(def->env_folder, base, sizeof base)) {
            ScratchArena scratch;
            const char *folder = format_string(scratch.alloc(), "%/%", base, def->subfolder).value;
            e->found = os_find_in_folder(folder, def->command, e->path, sizeof e->path);
        }
        if (e->found) detected[(*detected_count)++] = i;
        else e->path[0] = 0;
    }
}

// Each set is searched once and then kept while its flag stays set, so a tool installed later
// doesn't appear until that flag is cleared. The two flags are separate, and one set can be
// searched again without the other.
void hub_tools_detect_all(HubBackend *b) {
    HubToolSet *agents = &b->agents, *editors = &b->editors;
    if (!agents->detection_done) {
        hub_tools_detect(b, hub_agent_tools, HUB_TOOL_COUNT, agents->entries, agents->detected,
                         &agents->detected_count);
        agents->detection_done = 1;
    }
    if (!editors->detection_done) {
        hub_tools_detect(b, hub_editor_tools, HUB_TOOL_COUNT, editors->entries, editors->detected,
                         &editors->detected_count);
        editors->detection_done = 1;
    }
}

static void hub__remember_agent(HubBackend *b, HubProjectEntry *e, const char *command) {
    // The command is stored rather than a row number, so the choice still matches when the table's
    // rows are reordered; hub_tools_preferred_agent looks it up by this text.
    hub_copy(e->agent, command);
    hub_projects_registry_save(b);
}

// The longest command line built here takes three: the program, a prompt flag and the prompt.
enum : u32 { HUB_TOOL_ARGS = 4 };

// All that the file thread needs, held in fixed arrays rather than pointers, so the request
// doesn't depend on the project list or the caller's scratch memory while it waits. The answer
// travels back in `opened`.
struct HubToolOpen {
    b32 terminal; // else an editor, given the folder as its argument
    char folder[512];
    u32 argc;
    char argv[HUB_TOOL_ARGS][1024];
    b32 opened;
};

// Runs on the file thread and touches nothing but its own bytes. An editor uses argv[0] alone; a
// terminal gets the whole argument list and starts in the folder.
static void hub__tool_open_run(void *bytes) {
    HubToolOpen *t = (HubToolOpen *)bytes;
    if (!t->terminal) {
        t->opened = os_open_editor(t->argv[0], t->folder);
        return;
    }
    // The request stores the text itself, so the pointer list the terminal call wants is rebuilt
    // here.
    const char *argv[HUB_TOOL_ARGS];
    for (u32 i = 0; i < t->argc; i++) argv[i] = t->argv[i];
    t->opened = os_open_terminal(t->folder, argv, t->argc);
}

// Hands the opening to the file thread; false when every slot is taken or
// no memory is to be had.
static bool hub__tool_open_start(HubBackend *b, u32 project, bool terminal, const char *const *argv, u32 argc,
                                 u32 opened_for, bool telemetry, const char *command) {
    // Without a terminal to try the answer is known now.
    if (terminal && !os_terminal_found()) return false;
    HubToolOpening *o = nullptr;
    // A slot is free while it has no work. The loop doesn't stop at the first free one, so the
    // last is used; the order carries no meaning.
    for (HubToolOpening &slot : b->tool_openings)
        if (!slot.work) o = &slot;
    if (!o) return false;
    // Callers also have to pass a valid project index, which is used below without a check.
    JX_ASSERT(argc >= 1 && argc <= HUB_TOOL_ARGS);
    HubToolOpen *t = (HubToolOpen *)hub_scratch_alloc(sizeof(HubToolOpen));
    memset(t, 0, sizeof *t);
    t->terminal = terminal;
    hub_copy(t->folder, b->projects[project].folder);
    t->argc = argc;
    for (u32 i = 0; i < argc; i++) hub_copy(t->argv[i], argv[i]);
    o->work = hub_file_work_start(hub__tool_open_run, t, sizeof *t);
    // A refused start leaves `work` null, which keeps the slot free; the fields below are filled
    // only for an opening that is really under way.
    if (!o->work) return false;
    o->opened_for = opened_for;
    o->project = (i32)project;
    o->telemetry = telemetry;
    hub_copy(o->command, command);
    return true;
}

// Finishes an opening on the hub's side: frees the slot, records the event when asked to, then
// reports a failure or remembers the agent that worked.
static void hub__tool_opened(HubBackend *b, HubToolOpening *o) {
    // The answer is read out before the release, since it lives in the work's own bytes.
    bool opened = ((const HubToolOpen *)hub_file_work_bytes(o->work))->opened != 0;
    hub_file_work_release(o->work);
    o->work = nullptr;
    if (o->telemetry) hub_telemetry_tool_event(b, o->command, opened);
    if (o->opened_for == HUB_TOOL_OPEN_EDITOR) {
        if (!opened) hub_status_error(b, "couldn't open the editor");
        return;
    }
    if (!opened) return hub_terminal_failed(b);
    // The project list may have changed while the file thread worked, so the index is checked
    // again before it is used. Only an agent that did open is remembered.
    if (o->project >= 0 && (u32)o->project < b->project_count)
        hub__remember_agent(b, &b->projects[o->project], o->command);
}

void hub_tools_opening_poll(HubBackend *b) {
    for (HubToolOpening &o : b->tool_openings)
        if (o.work && hub_file_work_done(o.work)) hub__tool_opened(b, &o);
}

// `index` counts within the detected list the picker shows, not within the tool table: with rows 1
// and 3 detected, index 1 means row 3. The picker closes whatever the outcome, so its mode and
// project are read first.
void hub_tools_open(HubBackend *b, u32 index) {
    HubPickerMode mode = b->picker.mode;
    u32 project = b->picker.project_index;
    b->picker.mode = HUB_PICKER_CLOSED;
    HubProjectEntry *e = project < b->project_count ? &b->projects[project] : nullptr;
    HubToolSet *set = mode == HUB_PICKER_AGENTS ? &b->agents : &b->editors;
    HubToolEntry *tool = index < set->detected_count ? &set->entries[set->detected[index]] : nullptr;
    bool agent = mode == HUB_PICKER_AGENTS;
    bool started = false;
    if (tool && e && tool->found) {
        // An agent and a terminal editor run in a terminal; an editor of its
        // own window is given the folder.
        const char *argv[] = {agent ? tool->path : tool->terminal ? tool->command : tool->path};
        started = hub__tool_open_start(b, project, agent || tool->terminal, argv, 1,
                                       agent ? HUB_TOOL_OPEN_AGENT : HUB_TOOL_OPEN_EDITOR, true, tool->command);
    }
    // Once the opening is handed over, hub__tool_opened does the telemetry and any error message.
    // The lines below cover only a start that was refused, so neither is done twice.
    if (started) return;
    if (tool && e && tool->found) hub_telemetry_tool_event(b, tool->command, 0);
    if (agent) hub_terminal_failed(b);
    else hub_status_error(b, "couldn't open the editor");
}

// Returns a row of the agent table, as hub_tools_ask_agent_fix expects, or -1 for a bad project or
// when no agent was detected. With rows 1 and 3 detected, a remembered "gemini" gives 3, while a
// remembered "claude" is not among them and gives 1.
i32 hub_tools_preferred_agent(HubBackend *b, u32 project_index) {
    const HubToolSet *agents = &b->agents;
    if (project_index >= b->project_count || !agents->detected_count) return -1;
    const char *remembered = b->projects[project_index].agent;
    for (u32 i = 0; i < agents->detected_count; i++)
        if (cstr_equal(agents->entries[agents->detected[i]].command, remembered)) return (i32)agents->detected[i];
    return (i32)agents->detected[0];
}

// True means the opening was handed to the file thread, not that the terminal is up; a later
// failure is reported by the poll. `agent_row` is a table row and must belong to a tool that was
// found.
bool hub_tools_ask_agent_fix(HubBackend *b, u32 project_index, u32 agent_row) {
    if (project_index >= b->project_count || agent_row >= HUB_TOOL_COUNT) return false;
    HubToolEntry *tool = &b->agents.entries[agent_row];
    if (!tool->found) return false;
    HubProjectEntry *e = &b->projects[project_index];
    ScratchArena scratch;
    const char *argv[3] = {tool->path};
    u32 argc = 1;
    // Without a log there is nothing to point the agent at, so it opens with no prompt. With one,
    // Gemini gets its path, "-i" and the prompt, three arguments, while Claude Code gets its path
    // and the prompt, two.
    if (tool->prompt_arg && e->log_path[0]) {
        if (tool->prompt_arg[0]) argv[argc++] = tool->prompt_arg;
        argv[argc++] = format_string(scratch.alloc(),
                                     "The Tolvar build of this project failed. The full log is at %. Find the cause "
                                     "and fix it.",
                                     e->log_path)
                           .value;
    }
    if (hub__tool_open_start(b, project_index, true, argv, argc, HUB_TOOL_OPEN_AGENT, false, tool->command))
        return true;
    hub_terminal_failed(b);
    return false;
}

// ---- desktop handlers and terminals ----

// xdg-open's exit codes: 2 a file named did not exist, 3 a required tool
// (a program for the type) was not found; the way out of each, by what was
// opened. A handler that ran and failed (4) leaves nothing to suggest.
static const char *hub__open_way_out(HubOpenKind kind, i32 exit_code) {
    // A negative code means the handler never started. That has a remedy to offer only when
    // xdg-open itself can't be found.
    if (exit_code < 0) {
        char found[HUB_TOOL_PATH_SIZE];
        return os_find_on_path("xdg-open", found, sizeof found) ? nullptr : "xdg-open is missing; install xdg-utils";
    }
    // A web address names no file, so code 2 says nothing useful about it and falls through to no
    // suggestion.
    if (exit_code == 2 && kind != HUB_OPEN_WEB) return "it is no longer there";
    if (exit_code != 3) return nullptr;
    switch (kind) {
    case HUB_OPEN_FOLDER:
        return "no program is set to open folders; set one with: xdg-mime default <app>.desktop inode/directory";
    case HUB_OPEN_WEB:
        return "no web browser is set; set one with: xdg-settings set default-web-browser <app>.desktop";
    case HUB_OPEN_FILE: break;
    }
    return "no program is set to open this kind of file; set one with: xdg-mime default <app>.desktop <type>";
}

// Joins the failure and its way out into one toast. When both don't fit, the failure is shortened
// and the advice is kept whole.
const char *hub_open_failure_text(Allocator a, const char *failure, HubOpenKind kind, i32 exit_code) {
    const char *way_out = hub__open_way_out(kind, exit_code);
    if (!way_out) return format_string(a, "%", failure).value;
    static const char dash[] = " \xE2\x80\x94 ";
    static const char cut[] = "\xE2\x80\xA6";
    // Bytes left for the failure after the terminator, the dash and the advice. "it is no longer
    // there" is 21 bytes and the dash with its spaces 5, so the room is HUB_TOAST_SIZE minus 27.
    u32 room = HUB_TOAST_SIZE - 1 - (u32)(strlen(dash) + strlen(way_out));
    u32 length = (u32)strlen(failure);
    if (length <= room) return format_string(a, "%%%", failure, dash, way_out).value;
    // The ellipsis takes three bytes of the room, and the cut falls between whole characters so
    // that no broken UTF-8 reaches the toast.
    u32 kept = utf8_whole_prefix(failure, length, room - (u32)strlen(cut));
    return format_string(a, "%%%%", String{failure, kept}, cut, dash, way_out).value;
}

static HubOpenKind hub__open_kind(const char *path) {
    // Web addresses are settled from the text alone, before the disk is asked. A path that can't
    // be looked up counts as a file.
    if (os_shell_url_is_web(path, (u32)strlen(path))) return HUB_OPEN_WEB;
    OsFileInfo info;
    if (os_file_info(path, &info) && (info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY)) return HUB_OPEN_FOLDER;
    return HUB_OPEN_FILE;
}

// The path goes to the file thread and `kind` comes back in the same bytes, so a slow disk doesn't
// hold up the frame.
struct HubOpenLook {
    char path[1024];
    u32 kind;
};

static void hub__open_look_run(void *bytes) {
    HubOpenLook *l = (HubOpenLook *)bytes;
    l->kind = hub__open_kind(l->path);
}

// All three have to be clear: a handler may have ended while its kind is still being looked up or
// its failure is still untold, and reusing the watch then would lose that work or message.
static bool hub__launch_free(const HubLaunchWatch &w) { return !w.pid && !w.failing && !w.kind_look; }

// A watch for the handler (pid 0: it failed to start), its kind known for
// a web address and looked at by the file thread otherwise; false when
// every watch is taken.
static bool hub__launch_watch(HubBackend *b, const char *path, const char *failure, i32 pid) {
    for (HubLaunchWatch &w : b->launches) {
        if (!hub__launch_free(w)) continue;
        // Stands for a web address; for any other path it is replaced by the look's answer, or by
        // the plain file kind when no look could be started.
        w.kind = HUB_OPEN_WEB;
        if (!os_shell_url_is_web(path, (u32)strlen(path))) {
            HubOpenLook look = {};
            cstr_copy(look.path, path, sizeof look.path);
            w.kind_look = hub_file_work_start(hub__open_look_run, &look, sizeof look);
            if (!w.kind_look) w.kind = HUB_OPEN_FILE;
        }
        w.pid = pid;
        w.started_ns = os_now_ns();
        // With pid 0 the watch begins as a failure with code -1, so the tick reports it as a
        // handler that never started, once the kind is known.
        w.failing = !pid;
        w.failed_code = -1;
        hub_copy(w.failure, failure);
        return true;
    }
    return false;
}

// Returns whether a handler was started, not whether it managed to open the path; a later bad exit
// reaches the toast through hub_launches_tick. A web address that failed to start needs no look,
// so it is reported at once without taking a watch.
bool hub_open_watched(HubBackend *b, const char *path, const char *failure) {
    i32 pid = os_shell_open_watched(path);
    ScratchArena scratch;
    if (!pid && os_shell_url_is_web(path, (u32)strlen(path))) {
        hub_status_error(b, hub_open_failure_text(scratch.alloc(), failure, HUB_OPEN_WEB, -1));
        return false;
    }
    if (hub__launch_watch(b, path, failure, pid)) return pid != 0;
    if (pid) {
        // With no watch left the handler still runs, but its exit code goes unreported; the tick
        // only reaps the process.
        os_launch_forget(pid);
        return true;
    }
    // Every watch taken: the failure is told at once. A handler that never
    // started is told the same for every kind, so nothing is looked at.
    hub_status_error(b, hub_open_failure_text(scratch.alloc(), failure, HUB_OPEN_FILE, -1));
    return false;
}

// Serves both as the message and as the key by which hub_open_folder_starting recognises a
// folder's launch, so both callers must build it here.
static const char *hub__folder_failure(Allocator a, const char *folder) {
    return format_string(a, "Could not open the folder: %", folder).value;
}

bool hub_open_folder(HubBackend *b, const char *folder) {
    ScratchArena scratch;
    return hub_open_watched(b, folder, hub__folder_failure(scratch.alloc(), folder));
}

// Says whether this folder was opened moments ago and its handler is still running. The launch is
// recognised by its failure message, cut to the same size as the stored one so that long paths
// still compare equal.
bool hub_open_folder_starting(const HubBackend *b, const char *folder) {
    ScratchArena scratch;
    char failure[HUB_LAUNCH_MESSAGE_SIZE]; // as the watch keeps it
    cstr_copy(failure, hub__folder_failure(scratch.alloc(), folder), sizeof failure);
    u64 now = os_now_ns();
    // The start time is in nanoseconds, hence the factor of 1000000 on the millisecond limit.
    // Watches without a pid have ended or never started and don't count.
    for (const HubLaunchWatch &w : b->launches)
        if (w.pid && now - w.started_ns < HUB_OPEN_STARTING_MS * 1000000 && cstr_equal(w.failure, failure))
            return true;
    return false;
}

// Meant to run again and again, as each call moves the openings and watches on by what has
// finished since. A watch waits first for its handler to end, then for its kind, and only then is
// a failure told.
void hub_launches_tick(HubBackend *b) {
    hub_tools_opening_poll(b);
    os_launch_reap_forgotten();
    for (HubLaunchWatch &w : b->launches) {
        if (w.pid) {
            i32 code = 0;
            // True while the handler still runs. Once it has ended, the pid is dropped so that the
            // same process isn't polled again.
            if (os_launch_poll(w.pid, &code)) continue;
            w.pid = 0;
            w.failing = code != 0;
            w.failed_code = code;
            if (code) LOG_ERROR("backend", "hub: xdg-open ended with exit code %: %", code, (const char *)w.failure);
        }
        if (w.kind_look) {
            // The failure stays pending in the watch until a later call finds the look finished,
            // because the advice depends on the kind.
            if (!hub_file_work_done(w.kind_look)) continue;
            w.kind = ((const HubOpenLook *)hub_file_work_bytes(w.kind_look))->kind;
            hub_file_work_release(w.kind_look);
            w.kind_look = nullptr;
        }
        if (!w.failing) continue;
        // Cleared before the message goes out, so a failure is told once and the watch becomes
        // free for the next launch.
        w.failing = 0;
        ScratchArena scratch;
        hub_status_error(b, hub_open_failure_text(scratch.alloc(), w.failure, (HubOpenKind)w.kind, w.failed_code));
    }
}

// Tells a missing terminal, which the user can fix, from one that was found but didn't open.
// hub__tool_open_start gives the same false for both, so the difference is looked up again here.
void hub_terminal_failed(HubBackend *b) {
    if (os_terminal_found()) hub_status_error(b, "Could not open a terminal \xE2\x80\x94 see log");
    else hub_status_error(b, "No terminal found: set $TERMINAL or install one");
}
