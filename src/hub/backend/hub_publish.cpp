// Publish targets, the checks before a publish, the one publish job, each
// project's last result with its outputs, the Publish page's entry and exit,
// and the form's text checks.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// ---- targets ----

struct HubPublishTargetInfo {
    HubPublishTarget target;
    const char *key;
    const char *label;
    // What follows the tool on the command line. The web target is "web" in its key but "wasm"
    // here, so a key can't stand in for the arguments.
    const char *args;
    // The folder under "<config folder>/out" where hub_publish_outputs_list looks for the finished
    // files; it has to match what the tool does with `args`.
    const char *folder;
};

// The desktop target is this host's; the web target's second row is its
// single-threaded form.
static const HubPublishTargetInfo k_targets[] = {
    {HUB_PUBLISH_MACOS, "macos", "Mac", "macos --publish", "macos"},
    {HUB_PUBLISH_IOS, "ios", "iOS", "ios --publish", "ios"},
    {HUB_PUBLISH_WEB, "web", "Web", "wasm --publish", "wasm"},
    {HUB_PUBLISH_DESKTOP, "linux", "Linux", "linux --publish", "linux"},
};
// Kept out of k_targets because a lookup by target stops at the first matching row, so a second
// web row there would never be reached.
static const HubPublishTargetInfo k_web_single = {HUB_PUBLISH_WEB, "web", "Web", "wasm --ios --publish",
                                                  "wasm-ios"};

// `web_multi_thread` matters for the web target only; the others get their table row whatever it
// holds. Null for a target without a row, HUB_PUBLISH_NONE included, which the callers below turn
// into "".
static const HubPublishTargetInfo *hub__target_info(HubPublishTarget target, u32 web_multi_thread) {
    if (target == HUB_PUBLISH_WEB && !web_multi_thread) return &k_web_single;
    for (const HubPublishTargetInfo &t : k_targets)
        if (t.target == target) return &t;
    return nullptr;
}

// Writes at most `capacity` targets, desktop first, and returns how many were written: with a
// capacity of 1 only the desktop target comes back.
u32 hub_publish_targets(HubPublishTarget *out, u32 capacity) {
    const HubPublishTarget offered[] = {HUB_PUBLISH_DESKTOP, HUB_PUBLISH_WEB};
    u32 n = 0;
    for (HubPublishTarget t : offered)
        if (n < capacity) out[n++] = t;
    return n;
}

// A stored target that is not web, including one never set, falls back to the desktop, so a
// publish always has one of the two offered targets.
HubPublishTarget hub_publish_project_target(HubBackend *b, u32 index) {
    JX_ASSERT(index < b->project_count);
    return b->projects[index].publish_target == HUB_PUBLISH_WEB ? HUB_PUBLISH_WEB : HUB_PUBLISH_DESKTOP;
}

// Takes the table's keys, not the tool's arguments: "web" parses, "wasm" gives HUB_PUBLISH_NONE,
// as do null and an unknown key.
HubPublishTarget hub_publish_target_parse(const char *key) {
    if (!key) return HUB_PUBLISH_NONE;
    // Registries written on the original desktop name it "windows".
    if (cstr_equal(key, "windows")) return HUB_PUBLISH_DESKTOP;
    for (const HubPublishTargetInfo &t : k_targets)
        if (cstr_equal(key, t.key)) return t.target;
    return HUB_PUBLISH_NONE;
}

const char *hub_publish_target_key(HubPublishTarget target) {
    // Both web forms share their key and label, so the 1 passed here is as good as a 0.
    const HubPublishTargetInfo *t = hub__target_info(target, 1);
    return t ? t->key : "";
}

const char *hub_publish_target_label(HubPublishTarget target) {
    const HubPublishTargetInfo *t = hub__target_info(target, 1);
    return t ? t->label : "";
}

const char *hub_publish_target_args(HubPublishTarget target, u32 web_multi_thread) {
    const HubPublishTargetInfo *t = hub__target_info(target, web_multi_thread);
    return t ? t->args : "";
}

const char *hub_publish_target_folder(HubPublishTarget target, u32 web_multi_thread) {
    const HubPublishTargetInfo *t = hub__target_info(target, web_multi_thread);
    return t ? t->folder : "";
}

// ---- whether a project may publish ----

static bool hub__row_matches(HubBackend *b, u32 row, const HubProjectEntry *e, Allocator a) {
    return cstr_equal(hub_engines_folder_name(b, row, a), e->engine_version);
}

// Finds the installed engine the project is pinned to by comparing folder names; the first match
// wins. `out_row` is written only when the answer is true.
bool hub_publish_engine_row(HubBackend *b, u32 index, u32 *out_row) {
    ScratchArena scratch;
    const HubProjectEntry *e = &b->projects[index];
    for (u32 i = 0; i < b->engines.list.count; i++) {
        if (!hub__row_matches(b, i, e, scratch.alloc())) continue;
        *out_row = i;
        return true;
    }
    return false;
}

// Reads the last toolchain check instead of running one. With no answer yet, or an answer about
// another engine folder, nothing is blocked, so a publish need not wait for the check.
static bool hub__tools_block(HubBackend *b, u32 index, HubPublishTarget target) {
    const HubToolchainJob *t = &b->toolchain;
    if (!t->result_known) return false;
    ScratchArena scratch;
    if (!cstr_equal(t->engine_folder, hub_projects_engine_dir(&b->projects[index], scratch.alloc()))) return false;
    // The code decides which targets are stopped: 1 stops them all, while 2 stops web and lets a
    // desktop publish through. A code not listed stops none.
    switch (t->code) {
    case 1: return true;
    case 2: return target == HUB_PUBLISH_WEB;
    case 4:
    case 6: return target == HUB_PUBLISH_MACOS || target == HUB_PUBLISH_IOS;
    case 5: return target == HUB_PUBLISH_IOS;
    default: return false;
    }
}

// Gives the first obstacle only, the tools before the engine's module and the module before the
// signing team. It works from what is already in memory for tools and team, so the answer can
// change once a check or query lands.
u32 hub_publish_check_target(HubBackend *b, u32 index, HubPublishTarget target) {
    JX_ASSERT(index < b->project_count);
    if (hub__tools_block(b, index, target)) return HUB_PUBLISH_TOOLS_MISSING;
    const HubSigningInfo *s = &b->publish.signing;
    if (target == HUB_PUBLISH_IOS) {
        if (!hub_engines_has_module(b, index, "ios")) return HUB_PUBLISH_MODULE_MISSING;
        // The signing state is about the project the Publish page was opened for. Another project
        // can't be judged by it, so its team check is skipped.
        bool ours = b->publish.project_index == (i32)index;
        // A failed query never blocks: only a finished one that found no team does.
        if (ours && !s->saved.ios_team_id[0] && s->query_done && s->team_count == 0) return HUB_PUBLISH_NO_TEAM;
    }
    if (target == HUB_PUBLISH_WEB && !hub_engines_has_module(b, index, "wasm")) return HUB_PUBLISH_MODULE_MISSING;
    return HUB_PUBLISH_OK;
}

// One publish or one build at a time across all projects. A run counts as busy from HUB_STAGE_NONE
// through launching and again while finishing; once its game runs, or its build has failed, it no
// longer holds a publish back.
bool hub_publish_busy(HubBackend *b) {
    if (b->publish.job.running) return true;
    for (u32 i = 0; i < b->project_count; i++) {
        const HubProjectEntry *e = &b->projects[i];
        u32 stage = e->last_record.kind;
        // The run's flag, not its process: a game launched earlier may still run.
        if (e->run_active && stage != HUB_STAGE_RUNNING && stage != HUB_STAGE_FAILED) return true;
    }
    return false;
}

// ---- results ----

HubPublishResult *hub_publish_result(HubBackend *b, u32 index) {
    // The record is made on the first call and kept in the project's entry, so later calls return
    // the same one. Callers that start a new outcome clear it themselves.
    JX_ASSERT(index < b->project_count);
    HubProjectEntry *e = &b->projects[index];
    if (!e->publish_result) e->publish_result = alloc_struct<HubPublishResult>(b->allocator);
    return e->publish_result;
}

// ---- the job ----

static void hub__quiet_toolchain_check(HubBackend *b, u32 index) {
    HubToolchainJob *t = &b->toolchain;
    // One toolchain job at a time: a check or install under way is left alone, and its `quiet`
    // flag with it.
    if (t->install_running || t->check_running) return;
    ScratchArena scratch;
    hub_toolchain_check_start(b, hub_projects_engine_dir(&b->projects[index], scratch.alloc()));
    // The Publish page shows a missing-tools answer itself.
    t->quiet = 1;
}

// ---- the job's file work ----

struct HubPublishListing {
    // Everything the listing needs is held by value. The file thread works on its own copy of
    // these bytes and never reaches into the backend, which the frame keeps changing.
    HubPublishOutputsOf of;
    char config_folder[1024];
    HubPublishResult result;
};

static void hub__listing_run(void *bytes) {
    HubPublishListing *l = (HubPublishListing *)bytes;
    ScratchArena scratch;
    hub_publish_outputs_list(&l->of, l->config_folder, &l->result, scratch.alloc());
}

static void hub__job_clear(HubPublishJob *j) {
    // `look` comes from hub_program_start in the starting step and from the file work otherwise,
    // and each has its own way to be let go. The step must therefore match the look before this is
    // called. The look may be null here, after a start that failed or was already taken.
    if (j->step == HUB_PUBLISH_STEP_STARTING) hub_program_start_drop(j->look);
    else hub_file_work_release(j->look);
    j->look = nullptr;
    // Frees the job for the next publish. The project index, target and names stay as they were;
    // hub_publish_cancel still reads the index after this call.
    j->running = 0;
    memset(&j->progress, 0, sizeof j->progress);
    memset(&j->last_record, 0, sizeof j->last_record);
}

// ---- the job ----

bool hub_publish_start(HubBackend *b, u32 index) {
    // Begins the chain that hub__job_tick carries on: read the project file, start the tool,
    // build, list the outputs. True means only that the read was handed over; the tool can still
    // fail to start on a later tick.
    HubPublishJob *j = &b->publish.job;
    if (j->running || index >= b->project_count) return false;
    HubProjectEntry *e = &b->projects[index];
    if (e->running || e->no_project_file || e->project_file_unreadable || hub_publish_busy(b) || b->toolchain.install_running) return false;
    HubPublishTarget target = hub_publish_project_target(b, index);
    if (hub_publish_check_target(b, index, target) != HUB_PUBLISH_OK) return false;
    // Asked for before any field of the job changes, so running out of memory here leaves the job
    // idle.
    j->look = hub_publish_file_read_start(e);
    if (!j->look) {
        hub_copy(b->run_message, "failed to start jxbuild");
        return false;
    }
    j->step = HUB_PUBLISH_STEP_READING;
    j->process = {};
    j->output.length = 0;
    j->running = 1;
    j->project_index = (i32)index;
    j->target = target;
    // Stored with the job, so changing the project's setting during the build affects neither the
    // outputs looked for nor the result recorded.
    j->web_multi_thread = target == HUB_PUBLISH_WEB && e->multi_thread;
    memset(&j->progress, 0, sizeof j->progress);
    memset(&j->last_record, 0, sizeof j->last_record);
    j->start_time_ms = os_unix_time_ms();
    // The last result stays until the tool has started: a retry that cannot
    // start leaves the failure it retried on the page.
    return true;
}

// Ends the job with the reason in both the run message and the toast. The project's previous
// result is not touched. `what` is the command line, or just the arguments when no command could
// be made.
static void hub__job_not_started(HubBackend *b, const char *what) {
    hub__job_clear(&b->publish.job);
    hub_copy(b->run_message, "failed to start jxbuild");
    hub_status_error(b, b->run_message);
    LOG_ERROR("backend", "hub publish: could not start %", what);
}

// Null when the project names no engine folder the tool could be in.
static const char *hub__job_command(HubBackend *b, Allocator a) {
    const HubPublishJob *j = &b->publish.job;
    const char *args = hub_publish_target_args(j->target, j->web_multi_thread);
    return hub_projects_jxbuild_command(a, hub_projects_engine_dir(&b->projects[j->project_index], a), args);
}

// The project file was read: the file thread starts the build tool, named by it.
static void hub__job_begin(HubBackend *b) {
    HubPublishJob *j = &b->publish.job;
    HubProjectEntry *e = &b->projects[j->project_index];
    const HubPublishFileRead *read = (const HubPublishFileRead *)hub_file_work_bytes(j->look);
    // The project file's name wins over the registry's, and a missing product name takes the
    // display name: with neither in the file and an entry called "Demo", both become "Demo". They
    // are copied before the release below, since `read` points into the look's bytes.
    hub_copy(j->display_name, read->name[0] ? read->name : e->name);
    hub_copy(j->product_name, read->settings.product_name[0] ? read->settings.product_name : j->display_name);
    hub_file_work_release(j->look);
    j->look = nullptr;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *args = hub_publish_target_args(j->target, j->web_multi_thread);
    const char *command = hub__job_command(b, a);
    hub_path_env_cache(b);
    OsEnvPair env[2] = {progress_child_env()};
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = hub_projects_config_dir(e);
    desc.env = env;
    desc.env_count = 1;
    // PATH is passed on only when one was cached, so the child gets one pair or two; the array has
    // room for exactly these.
    if (b->path_cache[0]) env[desc.env_count++] = {"PATH", b->path_cache};
    desc.progress_var = "JX_PROGRESS";
    desc.capture = 1;
    j->look = command ? hub_program_start(&desc) : nullptr;
    // Set before the failure check, because hub__job_clear picks the way to let go of the look by
    // the step.
    j->step = HUB_PUBLISH_STEP_STARTING;
    if (!j->look) hub__job_not_started(b, command ? command : args);
}

static void hub__job_started(HubBackend *b) {
    HubPublishJob *j = &b->publish.job;
    OsProcess p = hub_program_started(j->look);
    // hub_program_started has taken the look, so the pointer is dropped without a release; keeping
    // it would let hub__job_clear drop it a second time.
    j->look = nullptr;
    const char *args = hub_publish_target_args(j->target, j->web_multi_thread);
    if (!p.pid) {
        ScratchArena scratch;
        // The command made in hub__job_begin went with that call's scratch arena, so it is built
        // again for the log.
        const char *command = hub__job_command(b, scratch.alloc());
        return hub__job_not_started(b, command ? command : args);
    }
    j->process = p;
    j->step = HUB_PUBLISH_STEP_BUILDING;
    j->progress = progress_channel_create(p.progress_read);
    // The tool runs now, so the previous result gives way. Clearing it any earlier would lose the
    // failure being retried if the start failed.
    memset(hub_publish_result(b, (u32)j->project_index), 0, sizeof(HubPublishResult));
    LOG_INFO("backend", "hub publish: `%` for %", args, b->projects[j->project_index].name);
}

static void hub__job_listed(HubBackend *b) {
    HubPublishJob *j = &b->publish.job;
    HubProjectEntry *e = &b->projects[j->project_index];
    HubPublishResult *r = hub_publish_result(b, (u32)j->project_index);
    *r = ((const HubPublishListing *)hub_file_work_bytes(j->look))->result;
    // Set after the whole record was copied from the listing, which leaves these fields zero.
    // State 1 is a finished publish, 2 a failed one.
    r->state = 1;
    r->target = j->target;
    r->web_multi_thread = j->web_multi_thread;
    // Releases the bytes the result was copied from, so it has to come after the copy.
    hub__job_clear(j);
    LOG_INFO("backend", "hub publish: % published, % output(s) in %", e->name, r->output_count, r->output_folder);
}

static void hub__job_ended(HubBackend *b, i32 code) {
    HubPublishJob *j = &b->publish.job;
    // Both pipes are read once more before the process is closed: whatever the tool wrote between
    // the last tick's read and its exit, often the failure text, would be lost otherwise.
    progress_channel_read(&j->progress, &j->last_record);
    hub_child_log_relay(&j->output, j->process.output_read, "jxbuild", 1);
    os_process_close(&j->process);
    u32 index = (u32)j->project_index;
    HubProjectEntry *e = &b->projects[index];
    if (code == 0) {
        // Published: the job runs on while the file thread looks at what it left.
        HubPublishListing *listing = (HubPublishListing *)hub_scratch_alloc(sizeof(HubPublishListing));
        memset(listing, 0, sizeof *listing);
        listing->of = {j->target, j->web_multi_thread, {}, {}};
        hub_copy(listing->of.display_name, j->display_name);
        hub_copy(listing->of.product_name, j->product_name);
        cstr_copy(listing->config_folder, hub_projects_config_dir(e), sizeof listing->config_folder);
        j->look = hub_file_work_start(hub__listing_run, listing, sizeof *listing);
        // `running` stays 1 through the listing, so no other publish can start and overwrite the
        // names and target it belongs to.
        j->step = HUB_PUBLISH_STEP_LISTING;
        if (j->look) return;
        LOG_ERROR("backend", "hub publish: no memory to list the outputs of %", e->name);
        // The build itself succeeded, so it is still recorded as published, with an empty output
        // list.
        HubPublishResult *r = hub_publish_result(b, index);
        memset(r, 0, sizeof *r);
        r->state = 1;
        r->target = j->target;
        r->web_multi_thread = j->web_multi_thread;
        hub__job_clear(j);
        return;
    }
    HubPublishResult *r = hub_publish_result(b, index);
    memset(r, 0, sizeof *r);
    r->target = j->target;
    r->web_multi_thread = j->web_multi_thread;
    r->state = 2;
    const ProgressRecord *last = &j->last_record;
    // The tool's own failure text is preferred. Without one, an exit code of 3 reads "exited with
    // code 3". The text is copied before hub__job_clear wipes the record it sits in.
    if (last->kind == HUB_STAGE_FAILED && last->text[0]) hub_copy(r->message, last->text);
    else format_buf(r->message, sizeof r->message, "exited with code %", code);
    LOG_ERROR("backend", "hub publish: % failed (exit %): %", e->name, code, r->message);
    hub__job_clear(j);
    // A failed build may come from missing tools; the check's answer then reaches
    // hub_publish_check_target before the next attempt.
    hub__quiet_toolchain_check(b, index);
}

static void hub__job_tick(HubBackend *b) {
    HubPublishJob *j = &b->publish.job;
    if (!j->running) return;
    // A project removed while its publish ran leaves nothing to record
    // (its removal cancels the job; this is the guard behind it).
    if (j->project_index < 0 || (u32)j->project_index >= b->project_count) {
        if (j->process.pid) {
            hub_child_log_relay(&j->output, j->process.output_read, "jxbuild", 1);
            os_process_close(&j->process);
        }
        hub__job_clear(j);
        return;
    }
    // Outside the build the job only waits for its look. Each handler takes the finished look and
    // moves the step on or ends the job, so a tick advances at most one step and never blocks on
    // the disk.
    if (j->step != HUB_PUBLISH_STEP_BUILDING) {
        if (!hub_file_work_done(j->look)) return;
        if (j->step == HUB_PUBLISH_STEP_READING) hub__job_begin(b);
        else if (j->step == HUB_PUBLISH_STEP_STARTING) hub__job_started(b);
        else hub__job_listed(b);
        return;
    }
    progress_channel_read(&j->progress, &j->last_record);
    hub_child_log_relay(&j->output, j->process.output_read, "jxbuild", 0);
    // Starts at -1 so that a process that ends without giving a code counts as failed, not as
    // published.
    i32 code = -1;
    if (os_process_poll(&j->process, &code) == 1) return;
    hub__job_ended(b, code);
}

void hub_publish_cancel(HubBackend *b) {
    HubPublishJob *j = &b->publish.job;
    if (!j->running) return;
    // Only the building step holds a process of its own; in the starting step hub__job_clear drops
    // the program start instead.
    if (j->step == HUB_PUBLISH_STEP_BUILDING) os_process_kill_tree(&j->process);
    hub__job_clear(j);
    if (j->project_index < 0 || (u32)j->project_index >= b->project_count) return;
    // The result is emptied, not marked as failed. This also removes an earlier result when the
    // cancel comes before the tool has started.
    memset(hub_publish_result(b, (u32)j->project_index), 0, sizeof(HubPublishResult));
    LOG_INFO("backend", "hub publish: cancelled for %", b->projects[j->project_index].name);
}

// The publish moves only through this call: a job whose poll stops stays `running` and keeps
// hub_publish_busy true.
void hub_publish_poll(HubBackend *b) {
    hub_publish_settings_tick(b);
    hub_publish_signing_tick(b);
    hub__job_tick(b);
}

// ---- outputs ----

void hub_publish_folder_size(const char *folder, u32 depth, u64 *size, u32 *files, Allocator a) {
    // Adds to `size` and `files` without resetting them, so the caller zeroes both before the
    // first call. The lists of all levels stay in `a` until the caller lets it go.
    OsDirList list = os_list_files(folder, nullptr, a);
    for (u32 i = 0; i < list.count; i++) {
        *size += os_file_size(list.paths[i]);
        *files += 1;
    }
    // The top folder has depth 0. Files at depth 16 are still counted, but its subfolders are not
    // entered, which bounds the recursion.
    if (depth > 15) return;
    OsDirList subs = os_list_subdirs(folder, a);
    for (u32 i = 0; i < subs.count; i++) {
        if (os_is_link(subs.paths[i])) continue; // a link loop must not recurse
        hub_publish_folder_size(subs.paths[i], depth + 1, size, files, a);
    }
}

static bool hub__is_folder(const char *path) {
    u32 attributes = os_file_attributes(path);
    // The missing value is ruled out first, as its bits are not real attributes.
    return attributes != OS_FILE_ATTRIBUTES_MISSING && (attributes & OS_FILE_ATTRIBUTE_DIRECTORY);
}

// Appends one row when the file is there. A missing one is skipped without an error, so the list
// shows what the publish really left; a full list takes no more.
void hub_publish_outputs_add(HubPublishResult *r, const char *folder, const char *name, u32 is_folder, Allocator a) {
    if (r->output_count >= HUB_PUBLISH_MAX_OUTPUTS) return;
    String path = format_string(a, "%/%", folder, name);
    if (!os_file_exists(path.value)) return;
    HubPublishOutput *o = &r->outputs[r->output_count++];
    // Also zeroes `size`, which the folder walk below only adds to.
    memset(o, 0, sizeof *o);
    hub_copy(o->name, name);
    o->is_folder = is_folder;
    if (!is_folder) {
        o->size = os_file_size(path.value);
        return;
    }
    u32 files = 0;
    hub_publish_folder_size(path.value, 0, &o->size, &files, a);
}

// Unlike hub_publish_outputs_add, this takes a folder only: a plain file of the same name is not
// listed.
void hub_publish_web_output(HubPublishResult *r, const char *folder, const char *name, Allocator a) {
    if (r->output_count >= HUB_PUBLISH_MAX_OUTPUTS) return;
    String path = format_string(a, "%/%", folder, name);
    if (!hub__is_folder(path.value)) return;
    HubPublishOutput *o = &r->outputs[r->output_count++];
    memset(o, 0, sizeof *o);
    hub_copy(o->name, name);
    o->is_folder = 1;
    u32 files = 0;
    hub_publish_folder_size(path.value, 0, &o->size, &files, a);
    bool index_html = os_file_exists(format_string(a, "%/index.html", path).value);
    // The test for at least one file keeps `files - 1` from wrapping when the walk counted none.
    // Two files with an index.html read "index.html and 1 other file"; five without one read "5
    // files".
    if (index_html && files >= 1) {
        u32 others = files - 1;
        format_buf(o->detail, sizeof o->detail, "index.html and % other %", others, others == 1 ? "file" : "files");
    } else {
        format_buf(o->detail, sizeof o->detail, "% %", files, files == 1 ? "file" : "files");
    }
}

// The same listing done at once on the calling thread, for the job's current project, whose index
// must still be valid. Rows are appended, so `r` should come in cleared.
void hub_publish_outputs_collect(HubBackend *b, HubPublishResult *r, Allocator a) {
    const HubPublishJob *j = &b->publish.job;
    HubPublishOutputsOf of = {j->target, j->web_multi_thread, {}, {}};
    hub_copy(of.display_name, j->display_name);
    hub_copy(of.product_name, j->product_name);
    hub_publish_outputs_list(&of, hub_projects_config_dir(&b->projects[j->project_index]), r, a);
}

// Needs no backend, which is what lets the file thread run it. The display name names the folder
// and the product name the files: single-threaded web with "/p/app", display name "Demo" and
// product name "Game" looks for "/p/app/out/wasm-ios/publish/Demo/Game-web-single".
void hub_publish_outputs_list(const HubPublishOutputsOf *j, const char *config_folder, HubPublishResult *r,
                                 Allocator a) {
    format_buf(r->output_folder, sizeof r->output_folder, "%/out/%/publish/%", config_folder,
               hub_publish_target_folder(j->target, j->web_multi_thread), j->display_name);
    const char *folder = r->output_folder;
    const char *p = j->product_name;
    switch (j->target) {
    case HUB_PUBLISH_MACOS:
        hub_publish_outputs_add(r, folder, format_string(a, "%.app", p).value, 1, a);
        hub_publish_outputs_add(r, folder, format_string(a, "%-macos.dmg", p).value, 0, a);
        hub_publish_outputs_add(r, folder, format_string(a, "%-macos.zip", p).value, 0, a);
        break;
    case HUB_PUBLISH_IOS: hub_publish_outputs_add(r, folder, format_string(a, "%-ios.ipa", p).value, 0, a); break;
    case HUB_PUBLISH_WEB:
        hub_publish_web_output(r, folder, format_string(a, "%-%", p, j->web_multi_thread ? "web" : "web-single").value,
                               a);
        break;
    case HUB_PUBLISH_DESKTOP:
        hub_publish_outputs_add(r, folder, p, 0, a);
        hub_publish_outputs_add(r, folder, format_string(a, "%-linux.zip", p).value, 0, a);
        break;
    default: break;
    }
}

// ---- the page ----

void hub_publish_signing_query(HubBackend *b, u32 index) {
    JX_ASSERT(index < b->project_count);
    HubSigningInfo *s = &b->publish.signing;
    s->open_count++;
    // From here on the signing state counts for this project, and hub_publish_check_target applies
    // the team check to it.
    b->publish.project_index = (i32)index;
    hub_show_page(b, HUB_SCREEN_PUBLISH);
    hub_publish_settings_read_start(b, index);
    // Until the query finishes again, an earlier count of zero teams can't refuse an iOS publish.
    // A query already running is left to finish instead of being started twice.
    s->query_done = 0;
    if (!s->query_running) hub_publish_signing_start(b, index);
    hub__quiet_toolchain_check(b, index);
}

void hub_publish_leave(HubBackend *b) { hub_show_page(b, b->publish.return_screen); }

// ---- form checks ----

static bool hub__control(u8 c) { return c < 32 || c == 127; }

// The product name becomes part of file names, so characters that file systems refuse are stopped
// here. Null means valid, and so does an empty name, which hub__job_begin replaces with the
// display name.
const char *hub_publish_product_name_error(const char *text) {
    for (const char *c = text; *c; c++) {
        if (hub__control((u8)*c)) return "Product name can\xE2\x80\x99t contain control characters";
        if (!strchr("\"*/:<>?\\|", *c)) continue;
        // This message names the character, so it lies in scratch memory, unlike the literals
        // returned elsewhere; a caller that keeps it has to copy it.
        char *message = (char *)hub_scratch_alloc(64);
        format_buf(message, 64, "Product name can\xE2\x80\x99t contain \xE2\x80\x9C%\xE2\x80\x9D", *c);
        return message;
    }
    return nullptr;
}

const char *hub_publish_text_error(const char *text) {
    for (const char *c = text; *c; c++)
        if (hub__control((u8)*c)) return "Can\xE2\x80\x99t contain control characters";
    // hub_project_file_format puts a value in backticks when it holds a double quote, else in
    // double quotes. A value with both has no quote left that would not end it early.
    if (strchr(text, '"') && strchr(text, '`')) return "Can\xE2\x80\x99t contain both \" and `";
    return nullptr;
}

const char *hub_publish_bundle_id_error(const char *text) {
    // Run first so that a control character gets its own message instead of the general one about
    // allowed characters. An empty text passes both checks.
    const char *free_text = hub_publish_text_error(text);
    if (free_text) return free_text;
    for (const char *c = text; *c; c++) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                  *c == '-';
        if (!ok) return "Bundle ID can only use letters A\xE2\x80\x93Z, digits, . and -";
    }
    return nullptr;
}

static bool hub__version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

const char *hub_publish_version_error(const char *text) {
    u32 len = 0;
    for (const char *c = text; *c; c++, len++)
        if (!hub__version_char(*c)) return "Version can only use letters A\xE2\x80\x93Z, digits, . - and _";
    // The loop has reached the end by now, so `len` is the whole length, and bytes equal
    // characters since only ASCII got through. 64 passes, 65 does not; a wrong character is
    // reported before the length.
    if (len > 64) return "Version can be at most 64 characters";
    return nullptr;
}
