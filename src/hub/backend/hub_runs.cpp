// Project runs: the build tool as a child process with a progress pipe and
// its output in a run log, polled once per frame; stopping as a tree kill;
// the same command in a terminal.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_shell.h"

// Starts a project's build tool, follows it and ends it. A run goes through three marks on its
// entry, run_check (the tool looked for), run_start (the tool being started) and running (the
// child polled until it ends), and hub_processes_tick moves it on each frame. run_active marks a
// run that is still on its way or has failed, and last_launched the one whose refusal goes to the
// status line. The child's output passes from a pipe into the run log, so the pipe is drained
// before the log is closed.
enum : u32 { HUB_OUTPUT_CHUNK = 65536, HUB_DRAIN_ROUNDS_FRAME = 16, HUB_DRAIN_ROUNDS_END = 1024 };

static bool hub__is_web_target(const char *target) {
    return cstr_equal(target, "wasm") || cstr_equal(target, "wasm ios");
}

// Empties the pipe in a bounded number of reads and stops at the first that brings nothing. With
// 16 rounds of 65536 bytes a frame takes up to 1 MiB, with 1024 the end of a run up to 64 MiB. The
// pipe is emptied even without a log, since hub_run_log_write ignores a null one; otherwise the
// tool could block on a full pipe.
void hub_projects_drain_output(HubProjectEntry *e, u32 rounds) {
    if (!e->process.output_read) return;
    ScratchArena scratch;
    void *buffer = alloc_bytes(scratch.alloc(), HUB_OUTPUT_CHUNK, 16, 0);
    for (u32 i = 0; i < rounds; i++) {
        u32 n = os_pipe_read(e->process.output_read, buffer, HUB_OUTPUT_CHUNK);
        if (n == 0) break;
        hub_run_log_write(e->run_log, buffer, n);
    }
}

static bool hub__log_name_char(char c, u32 position) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           (c == '.' && position > 0);
}

// Replaces byte by byte, so the length stays the same: "My Game.v2" becomes "My_Game.v2" and
// ".app" becomes "_app". A null or empty name becomes "project".
const char *hub_projects_log_name(Allocator a, const char *name) {
    if (!name || !name[0]) return format_string(a, "project").value;
    u32 len = (u32)strlen(name);
    char *out = (char *)alloc_bytes(a, len + 1, 1, 1);
    for (u32 i = 0; i < len; i++) out[i] = hub__log_name_char(name[i], i) ? name[i] : '_';
    return out;
}

// "-0000-00-00_00-00-00.log" after the project's file-safe name.
static bool hub__is_log_of(const char *file_name, const char *safe) {
    // A '0' stands for any digit, each other character for itself.
    static const char pattern[] = "0000-00-00_00-00-00.log";
    u32 s = (u32)strlen(safe);
    // The dash and the 23 characters of stamp and ending make 24. The exact length comes first: it
    // keeps the compares inside the name, and it tells projects apart whose names begin alike. For
    // "game" 28 characters are wanted, so "game-2-0000-00-00_00-00-00.log" with 30 is left alone.
    if (strlen(file_name) != s + 24 || memcmp(file_name, safe, s) != 0 || file_name[s] != '-') return false;
    for (u32 i = 0; i < 23; i++) {
        char c = file_name[s + 1 + i];
        bool ok = pattern[i] == '0' ? (c >= '0' && c <= '9') : c == pattern[i];
        if (!ok) return false;
    }
    return true;
}

void hub_projects_logs_prune(const char *folder, const HubProjectEntry *e, u32 keep) {
    ScratchArena scratch;
    hub_projects_logs_prune_named(folder, hub_projects_log_name(scratch.alloc(), e->name), keep);
}

void hub_projects_logs_prune_named(const char *folder, const char *safe, u32 keep) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    OsDirList files = os_list_files(folder, ".log", a);
    const char **mine = alloc_array<const char *>(a, files.count + 1);
    u32 count = 0;
    for (u32 i = 0; i < files.count; i++) {
        String name = str_file_name(str(files.paths[i]));
        if (hub__is_log_of(name.value, safe)) mine[count++] = files.paths[i];
    }
    // Largest path first: the time stamp makes that the newest.
    for (u32 i = 1; i < count; i++) {
        // Insertion sort: smaller paths move one place right until this one fits. All entries
        // share folder and safe name, so the first difference lies in the stamp, whose fixed width
        // makes text order and time order the same.
        const char *moving = mine[i];
        u32 j = i;
        while (j > 0 && cstr_compare(mine[j - 1], moving) < 0) {
            mine[j] = mine[j - 1];
            j--;
        }
        mine[j] = moving;
    }
    // With keep 3 and count 5, entries 3 and 4 go, the two oldest. When count is not above keep,
    // nothing is deleted.
    for (u32 i = keep; i < count; i++) os_delete_file(mine[i]);
}

static bool hub__run_command_line(HubBackend *b, u32 index, Allocator a, HubRunCommand *out);

// Looks for the tool on the calling thread before it builds the command. Run and Open in Terminal
// leave that look to the file thread and call hub__run_command_line directly.
bool hub_projects_run_command(HubBackend *b, u32 index, Allocator a, HubRunCommand *out) {
    *out = {};
    if (!hub_engine_has_build_tool(hub_projects_engine_dir(&b->projects[index], a))) {
        out->error = "project's engine has no jxbuild";
        return false;
    }
    return hub__run_command_line(b, index, a, out);
}

// The command of a run whose engine was found to hold the build tool.
static bool hub__run_command_line(HubBackend *b, u32 index, Allocator a, HubRunCommand *out) {
    *out = {};
    HubProjectEntry *e = &b->projects[index];
    const char *engine = hub_projects_engine_dir(e, a);
    ScratchArena scratch(&a);
    const char *offered[3];
    u32 count = hub_projects_run_targets(b, index, offered, 3);
    // The stored target counts only while it is among those offered for this project; otherwise
    // the host's own platform is run.
    const char *target = hub_host_platform();
    for (u32 i = 0; i < count; i++)
        if (cstr_equal(e->run_target, offered[i])) target = offered[i];
    String args = format_string(scratch.alloc(), "% run%", target, e->release ? " --release" : "");
    out->command_line = hub_projects_jxbuild_command(a, engine, args.value);
    if (!out->command_line) {
        out->error = "project's engine has no jxbuild";
        return false;
    }
    out->working_folder = format_string(a, "%", hub_projects_config_dir(e)).value;
    out->target = target;
    return true;
}

// A run counts as starting while run_active is set and its record says neither running nor failed.
// Failed has to be left out: hub__run_ended keeps run_active set after a failure, and such a
// project would otherwise block each later run.
static bool hub__another_starting(HubBackend *b) {
    for (u32 i = 0; i < b->project_count; i++) {
        const HubProjectEntry *e = &b->projects[i];
        u32 stage = e->last_record.kind;
        if (e->run_active && stage != HUB_STAGE_RUNNING && stage != HUB_STAGE_FAILED) return true;
    }
    return false;
}

static void hub__open_run_log(HubBackend *b, HubProjectEntry *e) {
    if (!b->run_logs_folder[0]) return;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // This is the form hub__is_log_of looks for; with another date format the old logs would no
    // longer be pruned.
    String path = format_string(a, "%/%-%.log", b->run_logs_folder, hub_projects_log_name(a, e->name),
                                fmt_date(os_local_time(), "yyyy-MM-dd_HH-mm-ss"));
    e->run_log = hub_run_log_start(b->run_logs_folder, path.value, e->name, HUB_RUN_LOGS_KEPT);
}

// The run's log once it is open: from then on the card offers it.
static void hub__run_log_poll(HubProjectEntry *e) {
    if (e->log_path[0] || !e->run_log) return;
    if (const char *path = hub_run_log_opened(e->run_log)) hub_copy(e->log_path, path);
}

// The last chance to take the path: it belongs to the log, which is given up by the close.
void hub_projects_run_log_end(HubProjectEntry *e) {
    hub__run_log_poll(e);
    hub_run_log_close(e->run_log);
    e->run_log = nullptr;
}

// Deleted by the file thread after what was handed to it before.
static void hub__delete_run(void *bytes) { os_delete_file((const char *)bytes); }

static void hub__delete_later(const char *path) {
    hub_file_work_release(hub_file_work_start(hub__delete_run, path, strlen(path) + 1));
}


// Checks what can be told at once and then only hands over the look for the tool. True means that
// a start is under way; hub__run_begin and hub__run_started can still refuse it in a later frame.
bool hub_projects_run(HubBackend *b, u32 index) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (e->running || e->run_check || e->run_start || e->no_project_file) return false;
    if (e->project_file_unreadable) {
        hub_copy(b->run_message, "project file unreadable");
        return false;
    }
    if (b->publish.job.running) {
        if (b->publish.job.project_index != (i32)index) hub_copy(b->run_message, "another project is starting");
        return false;
    }
    if (hub__another_starting(b)) {
        hub_copy(b->run_message, "another project is starting");
        return false;
    }
    if (b->toolchain.install_running) {
        hub_copy(b->run_message, "build tools install is in progress");
        return false;
    }
    ScratchArena scratch;
    e->run_check = hub_engine_build_tool_look(hub_projects_engine_dir(e, scratch.alloc()));
    if (!e->run_check) {
        hub_copy(b->run_message, "failed to start jxbuild");
        return false;
    }
    // Starting: the card and the build panel say so, and no other run starts.
    memset(&e->last_record, 0, sizeof e->last_record);
    e->run_active = 1;
    e->run_time = 0;
    // A crash record of this run is one newer than this. Taken now, before
    // the game can start: a game that crashes at once may leave its record
    // before a frame takes the started process from the file thread.
    e->start_time_ms = os_unix_time_ms();
    return true;
}

// A run that could not start after all: as if Run had refused it.
static void hub__run_refused(HubBackend *b, u32 index, const char *why) {
    hub_copy(b->run_message, why);
    b->projects[index].run_active = 0;
    // Only a run begun through hub_projects_launch has its refusal shown in the status line; for
    // others run_message is all that tells of it.
    if (b->last_launched != (i32)index) return;
    b->last_launched = -1;
    hub_status_error(b, b->run_message);
}

// The build tool found by the file thread: it starts it too.
static void hub__run_begin(HubBackend *b, u32 index) {
    HubProjectEntry *e = &b->projects[index];
    bool has_tool = hub_engine_build_tool_found(e->run_check);
    hub_file_work_release(e->run_check);
    e->run_check = nullptr;
    if (!has_tool) return hub__run_refused(b, index, "project's engine has no jxbuild");
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    HubRunCommand cmd;
    if (!hub__run_command_line(b, index, a, &cmd)) return hub__run_refused(b, index, cmd.error);
    bool web = hub__is_web_target(cmd.target);
    // A stale address of an earlier run would open the wrong page; the file
    // thread deletes it before it starts the tool.
    if (web) hub__delete_later(format_string(a, "%/out/.jx_serve_url", cmd.working_folder).value);
    hub_path_env_cache(b);
    OsEnvPair env[2] = {progress_child_env()};
    u32 env_count = 1;
    if (b->path_cache[0]) env[env_count++] = {"PATH", b->path_cache};
    OsProcessDesc desc = {};
    desc.command_line = cmd.command_line;
    desc.working_folder = cmd.working_folder;
    desc.env = env;
    desc.env_count = env_count;
    desc.progress_var = "JX_PROGRESS";
    desc.capture = 1;
    e->run_start = hub_program_start(&desc);
    if (!e->run_start) return hub__run_refused(b, index, "failed to start jxbuild");
    // Only a web target has an address to wait for; the others count as found from the start.
    e->serve_found = !web;
}

// The file thread has started the build tool, or could not.
static void hub__run_started(HubBackend *b, u32 index) {
    HubProjectEntry *e = &b->projects[index];
    e->process = hub_program_started(e->run_start);
    e->run_start = nullptr;
    e->log_path[0] = 0;
    e->run_log = nullptr;
    bool started = e->process.pid != 0;
    // Opened only for a process that exists, so a failed start makes no log.
    if (started) hub__open_run_log(b, e);
    e->launched = 0;
    if (!started) return hub__run_refused(b, index, "failed to start jxbuild");
    e->running = 1;
    e->exited = 0;
    e->progress = progress_channel_create(e->process.progress_read);
    memset(&e->last_record, 0, sizeof e->last_record);
    e->run_active = 1;
    e->run_time = 0;
    e->serve_poll_timer = 0;
}

void hub_projects_launch(HubBackend *b, u32 index) {
    // Saved first, because hub_projects_run zeroes last_record.
    if (index < b->project_count)
        cstr_copy(b->previous_run_message, b->projects[index].last_record.text, HUB_RUN_MESSAGE_SIZE);
    b->last_launched = (i32)index;
    if (hub_projects_run(b, index)) return;
    b->last_launched = -1;
    hub_status_error(b, b->run_message);
}

// Open in Terminal's work: the build tool looked for, then the terminal
// started in the project's folder with the run's command.
struct HubTerminalOpen {
    // The texts are held by value, as the file thread works on them after the frame's scratch
    // memory is gone.
    char engine_folder[1024];
    char working_folder[1024];
    char command_line[4096];
    u32 outcome; // HUB_TERMINAL_*
};

enum : u32 { HUB_TERMINAL_NO_TOOL = 0, HUB_TERMINAL_OPENED = 1, HUB_TERMINAL_FAILED = 2 };

static void hub__terminal_open_run(void *bytes) {
    HubTerminalOpen *t = (HubTerminalOpen *)bytes;
    // Without the tool there is no command to give a terminal.
    if (!hub_engine_has_build_tool(t->engine_folder)) return;
    ScratchArena scratch;
    u32 argc = 0;
    char **argv = os_command_line_split(t->command_line, scratch.alloc(), &argc);
    t->outcome = os_open_terminal(t->working_folder, argv, argc) ? HUB_TERMINAL_OPENED : HUB_TERMINAL_FAILED;
}

// True means only that the work was handed over; whether the terminal opened is learned in
// hub__terminal_opened. Whether the tool exists is not asked here but on the file thread.
bool hub_projects_run_in_terminal(HubBackend *b, u32 index) {
    if (index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (e->terminal_check) return false;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    HubRunCommand cmd;
    if (!hub__run_command_line(b, index, a, &cmd)) return false;
    HubTerminalOpen *t = alloc_struct<HubTerminalOpen>(a);
    cstr_copy(t->engine_folder, hub_projects_engine_dir(e, a), sizeof t->engine_folder);
    cstr_copy(t->working_folder, cmd.working_folder, sizeof t->working_folder);
    cstr_copy(t->command_line, cmd.command_line, sizeof t->command_line);
    e->terminal_check = hub_file_work_start(hub__terminal_open_run, t, sizeof *t);
    return e->terminal_check != nullptr;
}

static void hub__terminal_opened(HubBackend *b, u32 index) {
    HubProjectEntry *e = &b->projects[index];
    u32 outcome = ((const HubTerminalOpen *)hub_file_work_bytes(e->terminal_check))->outcome;
    hub_file_work_release(e->terminal_check);
    e->terminal_check = nullptr;
    if (outcome == HUB_TERMINAL_FAILED) hub_terminal_failed(b);
}

// Acts on a child that runs, not on a start still under way. What the tool has written so far is
// drained into the log before the log is ended, and both come before the kill.
void hub_projects_stop(HubBackend *b, u32 index) {
    if (index >= b->project_count || !b->projects[index].running) return;
    HubProjectEntry *e = &b->projects[index];
    hub_projects_drain_output(e, HUB_DRAIN_ROUNDS_END);
    hub_projects_run_log_end(e);
    os_process_kill_tree(&e->process);
    if (b->last_launched == (i32)index) b->last_launched = -1;
    memset(&e->progress, 0, sizeof e->progress);
    e->running = 0;
    e->exited = 0;
    e->run_active = 0;
    e->serve_found = 1;
    memset(&e->last_record, 0, sizeof e->last_record);
}

bool hub_projects_open_log(HubBackend *b, u32 index) {
    // log_path outlives the run, so its log can be opened until the next start clears the path.
    if (index >= b->project_count || !b->projects[index].log_path[0]) return false;
    ScratchArena scratch;
    const char *log = b->projects[index].log_path;
    return hub_open_watched(b, log, format_string(scratch.alloc(), "Could not open the log: %", log).value);
}

const char *hub_projects_run_device(HubBackend *b, u32 index) {
    if (index >= b->project_count) return nullptr;
    u32 rows = b->ios_device_count < 8 ? b->ios_device_count : 8;
    if (rows == 0) return nullptr;
    // A stored device that is no longer plugged in falls back to the first one,
    // so Run always has somewhere to go while any device is connected.
    const char *stored = b->projects[index].device_id;
    if (stored[0]) {
        for (u32 d = 0; d < rows; d++) {
            if (cstr_equal(stored, b->ios_devices[d].udid)) return b->ios_devices[d].udid;
        }
    }
    return b->ios_devices[0].udid;
}

// ---- the per-frame poll ----

static void hub__run_ended(HubBackend *b, u32 index, i32 code) {
    HubProjectEntry *e = &b->projects[index];
    // The tool may write its last record and output after the last tick's read and before it
    // exits. Both are fetched before the process is closed, and the decisions below rest on that
    // record.
    progress_channel_read(&e->progress, &e->last_record);
    hub_projects_drain_output(e, HUB_DRAIN_ROUNDS_END);
    hub_projects_run_log_end(e);
    os_process_close(&e->process);
    e->exit_code = code;
    e->running = 0;
    e->exited = 1;
    // Once the game has run, the start was a success: a failure record that came later is turned
    // into a finishing one, and the exit code no longer makes it a failure.
    if (e->launched || e->last_record.kind == HUB_STAGE_RUNNING) {
        if (e->last_record.kind == HUB_STAGE_FAILED) e->last_record.kind = HUB_STAGE_FINISHING;
        e->launched = 1;
    }
    if (b->last_launched == (i32)index) b->last_launched = -1;
    if (code == 0 || e->launched) {
        e->run_active = 0;
        return;
    }
    // A failure the tool reported itself keeps its own text. Otherwise value takes the old stage
    // before kind is overwritten, and exit code 2 gives the text "exited with code 2".
    if (e->last_record.kind != HUB_STAGE_FAILED) {
        // The failure names the stage the tool died in, as its own failures do.
        e->last_record.value = e->last_record.kind;
        e->last_record.kind = HUB_STAGE_FAILED;
        format_buf(e->last_record.text, sizeof e->last_record.text, "exited with code %", code);
    }
    e->run_active = 1;
    HubToolchainJob *t = &b->toolchain;
    // A failed start leads to a check of the build tools, except for the iphone target and while a
    // check or an install is already running.
    if (t->check_running || t->install_running || cstr_equal(e->run_target, "iphone")) return;
    ScratchArena scratch;
    hub_toolchain_check_start(b, hub_projects_engine_dir(e, scratch.alloc()));
}

static void hub__run_tick(HubBackend *b, u32 index) {
    HubProjectEntry *e = &b->projects[index];
    progress_channel_read(&e->progress, &e->last_record);
    u32 stage = e->last_record.kind;
    if (b->last_launched == (i32)index && stage != HUB_STAGE_NONE && stage != HUB_STAGE_FAILED) b->last_launched = -1;
    // Remembered, since later records may replace the running stage before hub__run_ended asks.
    if (stage == HUB_STAGE_RUNNING) e->launched = 1;
    bool iphone = cstr_equal(e->run_target, "iphone");
    // For the iphone target only the running stage ends the starting phase; for the others
    // launching or finishing does too.
    if (stage == HUB_STAGE_RUNNING || (!iphone && (stage == HUB_STAGE_LAUNCHING || stage == HUB_STAGE_FINISHING)))
        e->run_active = 0;
    hub_projects_drain_output(e, HUB_DRAIN_ROUNDS_FRAME);
    hub__run_log_poll(e);
    i32 code = -1;
    if (os_process_poll(&e->process, &code) == 1) return;
    hub__run_ended(b, index, code);
}

static void hub__toolchain_tick(HubBackend *b) {
    HubToolchainJob *t = &b->toolchain;
    hub_toolchain_starts_tick(b);
    i32 code = -1;
    if (t->check_running && t->check_process.pid) hub_child_log_relay(&t->check_output, t->check_process.output_read, "jxbuild", 0);
    if (t->check_running && t->check_process.pid && os_process_poll(&t->check_process, &code) != 1) {
        hub_child_log_relay(&t->check_output, t->check_process.output_read, "jxbuild", 1);
        os_process_close(&t->check_process);
        t->check_running = 0;
        // Codes 1, 2, 4, 5 and 6 count as missing tools; 3, 0 and all others are stored as 0.
        bool missing = code >= 1 && code <= 6 && code != 3;
        t->code = missing ? (u32)code : 0;
        if (missing && !t->quiet) hub_toolchain_missing_dialog(b, t->code);
        t->result_known = 1;
    }
    if (!t->install_running || !t->install_process.pid) return;
    progress_channel_read(&t->install_channel, &t->install_last);
    hub_child_log_relay(&t->install_output, t->install_process.output_read, "jxbuild", 0);
    if (os_process_poll(&t->install_process, &code) == 1) return;
    // Read again after the exit, since the test for success below needs the very last record.
    progress_channel_read(&t->install_channel, &t->install_last);
    hub_child_log_relay(&t->install_output, t->install_process.output_read, "jxbuild", 1);
    os_process_close(&t->install_process);
    t->install_running = 0;
    // Success takes both an exit code of 0 and a last record of finishing; a tool that exits with
    // 0 at another stage counts as failed.
    if (code != 0 || t->install_last.kind != HUB_STAGE_FINISHING) t->install_failed = 1;
    else hub_status_ok(b, "build tools installed");
}

// The order of the tests lets a run pass through several stages in one call: hub__run_begin sets
// run_start and hub__run_started sets running, each looked at right after.
void hub_processes_tick(HubBackend *b) {
    for (u32 i = 0; i < b->project_count; i++) {
        HubProjectEntry *e = &b->projects[i];
        if (e->run_check && hub_file_work_done(e->run_check)) hub__run_begin(b, i);
        if (e->run_start && hub_file_work_done(e->run_start)) hub__run_started(b, i);
        if (e->terminal_check && hub_file_work_done(e->terminal_check)) hub__terminal_opened(b, i);
        if (e->running) hub__run_tick(b, i);
    }
    hub_publish_poll(b);
    hub__toolchain_tick(b);
}
