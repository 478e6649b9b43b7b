// New projects, made by the engine's build tool ("new NAME --template T"),
// and the New Project form's rules.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static bool hub__name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "Alphanumeric" would read as allowing é or 日本; the rule is narrower.
const char *hub_projects_name_error(const char *name) {
    static const char letters[] = "Name can use letters A\xE2\x80\x93Z, digits, - and _";
    if (!name || !name[0]) return letters;
    if (name[0] == '-') return "Name can\xE2\x80\x99t start with -";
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
    if (hub_text_trimmed_len(b->form.name) == 0 || b->create.running || !b->engines.list.count) return false;
    if (b->form.engine[0] && !hub_engines_is_installed(b, b->form.engine)) return false;
    return hub__template_usable(b);
}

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
    if (!os_file_exists(where)) os_directory_create(where);
    b->form.error = nullptr;
    if (hub_projects_create(b, b->form.name, where, b->form.engine)) return;
    hub_copy(b->form.error_text, b->run_message);
    b->form.error = b->form.error_text;
}

void hub_projects_form_engine_sync(HubBackend *b) {
    HubNewProjectForm *f = &b->form;
    if (!cstr_equal(b->default_version, f->last_default)) {
        hub_copy(f->last_default, b->default_version);
        if (hub_engines_is_installed(b, b->default_version)) hub_copy(f->engine, b->default_version);
    }
    if (!hub_engines_is_installed(b, f->engine)) {
        ScratchArena scratch;
        hub_copy(f->engine, b->engines.list.count ? hub_engines_folder_name(b, 0, scratch.alloc()) : "");
    }
    hub_templates_refresh(b);
}

bool hub_projects_find_engine(HubBackend *b, char *out, u32 out_size) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    OsDirList subs = os_list_subdirs(b->engines_root, a);
    const char *best = nullptr;
    for (u32 i = 0; i < subs.count; i++) {
        if (!hub_engine_has_build_tool(subs.paths[i])) continue;
        if (!best || hub_version_compare(str_file_name(str(subs.paths[i])).value, str_file_name(str(best)).value) > 0)
            best = subs.paths[i];
    }
    if (!best) return false;
    cstr_copy(out, best, out_size);
    return true;
}

bool hub_projects_create(HubBackend *b, const char *name, const char *location, const char *engine) {
    if (b->create.running) return false;
    if (const char *refused = hub_projects_name_error(name)) {
        hub_copy(b->run_message, refused);
        return false;
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    if (!location || !location[0] || !os_file_exists(location)) {
        hub_copy(b->run_message, "location does not exist");
        return false;
    }
    if (os_file_exists(format_string(a, "%/%", location, name).value)) {
        hub_copy(b->run_message, "target folder already exists");
        return false;
    }
    char engine_folder[512];
    if (engine && engine[0]) {
        format_buf(engine_folder, sizeof engine_folder, "%/%", b->engines_root, engine);
        if (!hub_engine_has_build_tool(engine_folder)) {
            format_buf(b->run_message, sizeof b->run_message, "engine % not installed", engine);
            return false;
        }
    } else if (!hub_projects_find_engine(b, engine_folder, sizeof engine_folder)) {
        format_buf(b->run_message, sizeof b->run_message, "no engine found - place a drop in %", b->engines_root);
        return false;
    }
    // The template name comes from a catalog: it is passed as one argument
    // whatever it holds.
    String args = format_string(a, "new % --template %", name, hub_command_line_quote(a, b->form.template_name));
    const char *command = hub_projects_jxbuild_command(a, engine_folder, args.value);
    OsProcessDesc desc = {};
    desc.command_line = command;
    desc.working_folder = location;
    desc.capture = 1;
    OsProcess p = command ? os_process_start_ex(&desc) : OsProcess{};
    if (!p.pid) {
        hub_copy(b->run_message, "failed to start jxbuild");
        return false;
    }
    b->create.process = p;
    b->create.output.length = 0;
    b->create.running = 1;
    hub_copy(b->create.location, location);
    hub_copy(b->create.name, name);
    hub_copy(b->run_message, "creating...");
    return true;
}

bool hub_projects_create_poll(HubBackend *b, i32 exit_code) {
    hub_child_log_relay(&b->create.output, b->create.process.output_read, "jxbuild", 1);
    os_process_close(&b->create.process);
    b->create.running = 0;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    String folder = format_string(a, "%/%", b->create.location, b->create.name);
    const char *found = nullptr;
    if (exit_code != 0 || !hub_projects_find_config(folder.value, a, &found)) {
        format_buf(b->run_message, sizeof b->run_message, "create failed (jxbuild new exit %)", exit_code);
        LOG_ERROR("projects", "hub: create failed: exit % (no jxproject.jxt in % or %/app)", exit_code, folder,
                  folder);
        return false;
    }
    u32 result = hub_projects_register(b, folder.value, b->create.name);
    if (result == HUB_REGISTER_FULL) hub_copy(b->run_message, "registry full");
    else if (result != HUB_REGISTER_ADDED) hub_copy(b->run_message, "could not add the project");
    else format_buf(b->run_message, sizeof b->run_message, "created %", b->create.name);
    return result == HUB_REGISTER_ADDED;
}
