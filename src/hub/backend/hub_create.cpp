// New projects, made by the engine's build tool ("new NAME --template T"),
// and the New Project form's rules.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Checks the New Project form and runs project creation as a job polled in steps. A start copies
// its inputs into a file-thread look and sets create.running; hub_projects_create_step then takes
// the job through the look, the tool's start, its run, a second look and the registration. No
// stage number is stored: which of create.look, create.start and create.tool_done is set tells
// where the job stands, so look and start must be nulled as their stage ends. The outcome's words
// are left in run_message, which other hub operations also write.
static bool hub__name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "Alphanumeric" would read as allowing é or 日本; the rule is narrower.
const char *hub_projects_name_error(const char *name) {
    // The dash is spelled as UTF-8 bytes. A hex escape swallows every hex digit after it, so the
    // character that follows must not be one; Z is not.
    static const char letters[] = "Name can use letters A\xE2\x80\x93Z, digits, - and _";
    if (!name || !name[0]) return letters;
    // The name goes unquoted into the tool's arguments, where a leading - could read as an option.
    if (name[0] == '-') return "Name can\xE2\x80\x99t start with -";
    // The test is per byte: é is C3 A9 in UTF-8, and neither byte falls in a range. Spaces,
    // quotes, dots and slashes fail too, which keeps the name one argument and one path component.
    for (const char *p = name; *p; p++)
        if (!hub__name_char(*p)) return letters;
    return nullptr;
}

bool hub_projects_name_valid(const char *name) { return hub_projects_name_error(name) == nullptr; }

// The chosen template is one of the gallery's cards that is on disk and
// that the gallery shows.
static bool hub__template_usable(HubBackend *b) {
    if (b->form.template_hidden) return false;
    const HubTemplateCard *card = hub_templates_selected(b);
    return card && (card->state == HUB_CARD_DOWNLOADED || card->state == HUB_CARD_SHIPPED);
}

bool hub_projects_can_create(HubBackend *b) {
    // Only an empty name is held back here. "my game" passes, and the submit then refuses it with
    // the reason.
    if (hub_text_trimmed_len(b->form.name) == 0 || b->create.running || !b->engines.list.count) return false;
    // An empty engine is allowed: the look then picks the newest one that has a build tool.
    if (b->form.engine[0] && !hub_engines_is_installed(b, b->form.engine)) return false;
    return hub__template_usable(b);
}

static bool hub__create_start(HubBackend *b, const char *name, const char *location, const char *engine,
                              bool make_location);

void hub_projects_create_submit(HubBackend *b, const char *location) {
    if (!hub_projects_can_create(b)) return;
    if (const char *refused = hub_projects_name_error(b->form.name)) {
        b->form.error = refused;
        return;
    }
    char where[512];
    if (location && location[0]) {
        hub_copy(where, location);
    } else if (!hub_projects_default_location(where, sizeof where)) {
        hub_status_error(b, "could not resolve project location");
        return;
    }
    b->form.error = nullptr;
    // The missing folders are made by the file thread before it looks.
    if (hub__create_start(b, b->form.name, where, b->form.engine, true)) return;
    // form.error is a bare pointer and run_message is rewritten by later steps, so the form keeps
    // its own copy of the text.
    hub_copy(b->form.error_text, b->run_message);
    b->form.error = b->form.error_text;
}

void hub_projects_form_engine_sync(HubBackend *b) {
    HubNewProjectForm *f = &b->form;
    // The default is followed only when it changes, so a user's pick survives repeated calls. If
    // the default goes from 1.2 to 1.3 the form moves to 1.3 once; picking 1.1 afterwards stays
    // until the default changes again.
    if (!cstr_equal(b->default_version, f->last_default)) {
        hub_copy(f->last_default, b->default_version);
        if (hub_engines_is_installed(b, b->default_version)) hub_copy(f->engine, b->default_version);
    }
    // Covers an engine uninstalled since it was picked. Entry 0 is the newest, as the list is
    // sorted; with no engines the field becomes empty.
    if (!hub_engines_is_installed(b, f->engine)) {
        ScratchArena scratch;
        hub_copy(f->engine, b->engines.list.count ? hub_engines_folder_name(b, 0, scratch.alloc()) : "");
    }
    hub_templates_refresh(b);
}

bool hub_projects_find_engine_in(const char *engines_root, char *out, u32 out_size) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    OsDirList subs = os_list_subdirs(engines_root, a);
    const char *best = nullptr;
    for (u32 i = 0; i < subs.count; i++) {
        if (!hub_engine_has_build_tool(subs.paths[i])) continue;
        // Only the folder names are compared, not the full paths. On a tie the folder listed first
        // stays.
        if (!best || hub_version_compare(str_file_name(str(subs.paths[i])).value, str_file_name(str(best)).value) > 0)
            best = subs.paths[i];
    }
    if (!best) return false;
    // The paths live in the scratch arena, so the result is copied out before returning. Without a
    // match, out is left untouched.
    cstr_copy(out, best, out_size);
    return true;
}

// What the file thread finds before the build tool starts: the location
// (made first when the form asked for it), the project's folder not there
// yet, and the engine's build tool (the newest engine's when none is named).
struct HubCreateLook {
    // Inputs are held by value, so the thread depends on no string of the caller or the backend
    // while it runs.
    char location[512];
    char name[128];
    char engines_root[512];
    char engine[ENGINE_STORE_FOLDER_SIZE];
    b32 make_location;
    // These start false and are filled in this order, stopping at the first obstacle. A false
    // engine_found therefore means something only when the location exists and the target does
    // not.
    b32 location_exists, target_exists, engine_found;
    char engine_folder[512];
};

static void hub__create_look_run(void *bytes) {
    HubCreateLook *l = (HubCreateLook *)bytes;
    // The result of making the folder is not read; the existence test that follows covers a
    // failure.
    if (l->make_location && !os_file_exists(l->location)) os_directory_create(l->location);
    l->location_exists = os_file_exists(l->location);
    if (!l->location_exists) return;
    ScratchArena scratch;
    l->target_exists = os_file_exists(format_string(scratch.alloc(), "%/%", l->location, l->name).value);
    if (l->target_exists) return;
    if (!l->engine[0]) {
        l->engine_found = hub_projects_find_engine_in(l->engines_root, l->engine_folder, sizeof l->engine_folder);
        return;
    }
    format_buf(l->engine_folder, sizeof l->engine_folder, "%/%", l->engines_root, l->engine);
    l->engine_found = hub_engine_has_build_tool(l->engine_folder);
}

static bool hub__create_start(HubBackend *b, const char *name, const char *location, const char *engine,
                              bool make_location) {
    // One job at a time; run_message is left as it stands.
    if (b->create.running) return false;
    // Checked again because hub_projects_create gets here without going through the form.
    if (const char *refused = hub_projects_name_error(name)) {
        hub_copy(b->run_message, refused);
        return false;
    }
    if (!location || !location[0]) {
        hub_copy(b->run_message, "location does not exist");
        return false;
    }
    HubCreateLook look = {};
    hub_copy(look.location, location);
    hub_copy(look.name, name);
    hub_copy(look.engines_root, b->engines_root);
    hub_copy(look.engine, engine);
    look.make_location = make_location;
    b->create.look = hub_file_work_start(hub__create_look_run, &look, sizeof look);
    if (!b->create.look) {
        hub_copy(b->run_message, "failed to start jxbuild");
        return false;
    }
    // Set only once the look is under way, so a failed start leaves the job idle and free to be
    // tried again.
    b->create.running = 1;
    b->create.process = {};
    // Both looks share create.look, and this flag tells the step which of them has ended.
    b->create.tool_done = 0;
    // These copies outlast the first look: the project's folder and registered name are built from
    // them after the tool ends.
    hub_copy(b->create.location, location);
    hub_copy(b->create.name, name);
    hub_copy(b->create.engine, engine);
    hub_copy(b->run_message, "creating...");
    return true;
}

// Unlike the form's submit, this does not make a missing location; the look reports it.
bool hub_projects_create(HubBackend *b, const char *name, const char *location, const char *engine) {
    return hub__create_start(b, name, location, engine, false);
}

// For ends where the tool never ran; once it has run, failures go through hub__create_failed.
static u32 hub__create_refused(HubBackend *b) {
    b->create.running = 0;
    return HUB_CREATE_REFUSED;
}

// The build tool started once the look found where and with what.
static u32 hub__create_tool(HubBackend *b, const HubCreateLook *l) {
    // Tested in the order the look fills its answers, so the message names the first obstacle.
    if (!l->location_exists) {
        hub_copy(b->run_message, "location does not exist");
        return hub__create_refused(b);
    }
    if (l->target_exists) {
        hub_copy(b->run_message, "target folder already exists");
        return hub__create_refused(b);
    }
    if (!l->engine_found) {
        if (l->engine[0]) format_buf(b->run_message, sizeof b->run_message, "engine % not installed", l->engine);
        else format_buf(b->run_message, sizeof b->run_message, "no engine found - place a drop in %", l->engines_root);
        return hub__create_refused(b);
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // The template name comes from a catalog: it is passed as one argument
    // whatever it holds.
    String args = format_string(a, "new % --template %", l->name, hub_command_line_quote(a, b->form.template_name));
    const char *command = hub_projects_jxbuild_command(a, l->engine_folder, args.value);
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = l->location;
    // Captured output is what the step relays to the log through process.output_read.
    desc.capture = 1;
    // A null command ends in the same failure as a start that was refused.
    b->create.start = command ? hub_program_start(&desc) : nullptr;
    if (!b->create.start) {
        hub_copy(b->run_message, "failed to start jxbuild");
        return hub__create_refused(b);
    }
    b->create.process = {};
    b->create.output.length = 0;
    return HUB_CREATE_GOING;
}

static u32 hub__create_tool_started(HubBackend *b) {
    b->create.process = hub_program_started(b->create.start);
    b->create.start = nullptr;
    if (b->create.process.pid) return HUB_CREATE_GOING;
    hub_copy(b->run_message, "failed to start jxbuild");
    return hub__create_refused(b);
}

// Also reached with exit code 0, when the tool succeeded but its project was not found or could
// not be looked at; the message then says exit 0.
static u32 hub__create_failed(HubBackend *b, i32 exit_code) {
    b->create.running = 0;
    format_buf(b->run_message, sizeof b->run_message, "create failed (jxbuild new exit %)", exit_code);
    ScratchArena scratch;
    String folder = format_string(scratch.alloc(), "%/%", b->create.location, b->create.name);
    LOG_ERROR("projects", "hub: create failed: exit % (no jxproject.jxt in % or %/app)", exit_code, folder, folder);
    return HUB_CREATE_FAILED;
}

// The build tool is done: its project is looked at off the frame.
static u32 hub__create_tool_ended(HubBackend *b, i32 exit_code) {
    // The last relay comes before the close, while the process's output can still be read.
    hub_child_log_relay(&b->create.output, b->create.process.output_read, "jxbuild", 1);
    os_process_close(&b->create.process);
    // Set before the second look starts, so the step sends that look to registration instead of
    // starting the tool again.
    b->create.tool_done = 1;
    if (exit_code != 0) return hub__create_failed(b, exit_code);
    ScratchArena scratch;
    String folder = format_string(scratch.alloc(), "%/%", b->create.location, b->create.name);
    b->create.look = hub_projects_folder_look(b, folder.value);
    if (!b->create.look) return hub__create_failed(b, exit_code);
    return HUB_CREATE_GOING;
}

static u32 hub__create_register(HubBackend *b) {
    HubFileWork *look = b->create.look;
    // Taken off the job first; each path below then releases the look exactly once, after its last
    // use.
    b->create.look = nullptr;
    if (!hub_projects_folder_found(look)) {
        hub_file_work_release(look);
        return hub__create_failed(b, 0);
    }
    u32 result = hub_projects_register_looked(b, look, b->create.name);
    hub_file_work_release(look);
    b->create.running = 0;
    if (result == HUB_REGISTER_FULL) hub_copy(b->run_message, "registry full");
    else if (result != HUB_REGISTER_ADDED) hub_copy(b->run_message, "could not add the project");
    else format_buf(b->run_message, sizeof b->run_message, "created %", b->create.name);
    return result == HUB_REGISTER_ADDED ? HUB_CREATE_DONE : HUB_CREATE_FAILED;
}

// Also answers HUB_CREATE_GOING when no job runs, so that value alone does not show that one
// exists.
u32 hub_projects_create_step(HubBackend *b) {
    HubCreateJob *c = &b->create;
    if (!c->running) return HUB_CREATE_GOING;
    if (c->look) {
        if (!hub_file_work_done(c->look)) return HUB_CREATE_GOING;
        if (c->tool_done) return hub__create_register(b);
        // Copied out because the bytes belong to the work released on the next line.
        HubCreateLook l = *(const HubCreateLook *)hub_file_work_bytes(c->look);
        hub_file_work_release(c->look);
        c->look = nullptr;
        return hub__create_tool(b, &l);
    }
    if (c->start) return hub_file_work_done(c->start) ? hub__create_tool_started(b) : HUB_CREATE_GOING;
    // Stays -1 if the poll ends without giving a code, which then counts as a failure.
    i32 code = -1;
    // Drained on each step while the tool runs, since a full pipe would stall it.
    hub_child_log_relay(&c->output, c->process.output_read, "jxbuild", 0);
    if (os_process_poll(&c->process, &code) == 1) return HUB_CREATE_GOING;
    return hub__create_tool_ended(b, code);
}
