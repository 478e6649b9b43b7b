// The Modules dialog of an engine version: its rows (the release's
// components beside the installed ones), the removal it confirms and
// applies, and the install of the modules it ticks.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"

const char *hub_engines_module_description(const char *name) {
    static const char *const k_descriptions[][2] = {
        {"core", "Engine, headers, tools (required)"},
        {"ios", "Native iOS builds (engine lib + signing files)"},
        {"wasm", "Web/WebGPU builds and the web runtime"},
        {"tests", "Engine test libraries"},
        {"linux", "Native Linux builds"},
        {"android", "Native Android builds"},
    };
    for (const auto &d : k_descriptions)
        if (cstr_equal(name, d[0])) return d[1];
    return name;
}

static const InstalledComponentEntry *hub__installed_named(const InstalledComponentEntry *list, u32 count,
                                                           const char *name) {
    for (u32 i = 0; i < count; i++)
        if (cstr_equal(list[i].name, name)) return &list[i];
    return nullptr;
}

static bool hub__row_named(const HubModulesDialog *d, const char *name) {
    for (u32 i = 0; i < d->row_count; i++)
        if (cstr_equal(d->rows[i].name, name)) return true;
    return false;
}

static void hub__modules_dialog_open(HubBackend *b, const char *version, u32 new_install, u32 edition,
                                     const JxRelease *release) {
    HubModulesDialog *d = &b->install.dialog;
    memset(d, 0, sizeof *d);
    d->open = 1;
    d->new_install = new_install;
    d->edition = edition;
    d->release = release;
    hub_copy(d->version, version);
    {
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        hub_copy(d->folder, engine_store_installed_version_dir(&a, b->engines_root, d->version, edition == 1));
    }
    if (!hub_engines_install_busy(b)) b->install.queued.count = 0;

    InstalledComponentEntry installed[HUB_MAX_MODULE_ROWS];
    u32 installed_count = 0;
    if (!new_install) {
        b32 missing = 0;
        installed_count = engine_store_list_components(b->engines_root, d->folder, installed, HUB_MAX_MODULE_ROWS,
                                                       &missing);
        d->no_receipts = missing;
    }
    if (release) {
        u32 n = 0;
        const JxReleaseComponent *c = blob_array<JxReleaseComponent>(&release->components, "JxReleaseComponent", &n);
        for (u32 i = 0; i < n && d->row_count < HUB_MAX_MODULE_ROWS; i++) {
            HubModuleRow *row = &d->rows[d->row_count++];
            String name = blob_string_get(&c[i].name);
            cstr_copy_n(row->name, sizeof row->name, name.value, name.len);
            row->required = c[i].required != 0;
            row->in_release = 1;
            row->component_index = i;
            row->release_bytes = c[i].size_bytes;
            const InstalledComponentEntry *have = hub__installed_named(installed, installed_count, row->name);
            row->installed = have != nullptr;
            row->installed_bytes = have ? have->size_bytes : 0;
            row->removable = row->installed && !row->required;
            row->ticked = new_install ? row->required : row->installed;
        }
    }
    for (u32 i = 0; i < installed_count && d->row_count < HUB_MAX_MODULE_ROWS; i++) {
        if (hub__row_named(d, installed[i].name)) continue;
        HubModuleRow *row = &d->rows[d->row_count++];
        hub_copy(row->name, installed[i].name);
        row->installed = 1;
        row->ticked = 1;
        row->required = cstr_equal(row->name, "core");
        row->removable = !row->required;
        row->installed_bytes = installed[i].size_bytes;
    }
}

void hub_engines_install_module(HubBackend *b, const char *version, u32 new_install, u32 edition) {
    hub__modules_dialog_open(b, version, new_install, edition, hub_engines_release_find(b, version, edition));
}

void hub_engines_install_release(HubBackend *b, const HubReleaseRow *row) {
    hub__modules_dialog_open(b, row->version, 1, row->edition, row->release);
}

static bool hub__project_running_on(HubBackend *b, const char *version) {
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].running && cstr_equal(b->projects[i].engine_version, version)) return true;
    return false;
}

static void hub__removal_list(const HubModulesDialog *d, StringBuilder *sb) {
    for (u32 i = 0; i < d->row_count; i++) {
        if (!d->rows[i].installed || d->rows[i].ticked) continue;
        if (sb->len) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, d->rows[i].name);
    }
}

u32 hub_engines_modules_remove_confirm(HubBackend *b) {
    HubModulesDialog *d = &b->install.dialog;
    if (!d->row_count) return 0;
    bool remove = false, add = false;
    for (u32 i = 0; i < d->row_count; i++) {
        if (d->rows[i].installed && !d->rows[i].ticked) remove = true;
        if (!d->rows[i].installed && d->rows[i].ticked) add = true;
    }
    if (remove) {
        if (hub__project_running_on(b, d->version)) {
            hub_status_error(b, "stop running projects first");
            return 0;
        }
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        StringBuilder list;
        sb_create(&list, 256, &a);
        hub__removal_list(d, &list);
        u32 pinned = 0;
        for (u32 i = 0; i < b->project_count; i++)
            if (cstr_equal(b->projects[i].engine_version, d->version)) pinned++;
        const char *message =
            pinned ? format_string(a, "Modules are shared: % project(s) pinned to v% lose % too.", pinned, d->version,
                                   list.buf)
                         .value
                   : format_string(a, "This removes % from v%.", list.buf, d->version).value;
        const char *title = format_string(a, "Remove % from v%?", list.buf, d->version).value;
        hub_confirm_request(b, title, message, "Remove", 1, HUB_CONFIRM_REMOVE_MODULES, -1, d->version);
    } else if (add) {
        hub_engines_install_selected(b);
    } else {
        return 0;
    }
    d->open = 0;
    return 2;
}

// Every refusal reaches the toast; the walk goes on, so the last one shows.
static void hub__module_refused(HubBackend *b, const char *name, i32 result) {
    if (result == 2) {
        LOG_ERROR("backend", "hub: refused to remove required module %", name);
        hub_status_error(b, "that module is required");
    } else if (result == 3) {
        hub_status_error(b, "this install can't remove modules");
    } else if (result == 4) {
        hub_status_error(b, "engine is in use");
    } else {
        hub_status_error(b, "removal incomplete — see log");
    }
}

void hub_engines_modules_remove_apply(HubBackend *b) {
    HubModulesDialog *d = &b->install.dialog;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    StringBuilder removed;
    sb_create(&removed, 256, &a);
    bool failed = false;
    bool add = false;
    for (u32 i = 0; i < d->row_count; i++) {
        HubModuleRow *row = &d->rows[i];
        if (!row->installed && row->ticked) add = true;
        if (!row->installed || row->ticked) continue;
        i32 result = engine_store_component_remove(b->engines_root, d->folder, row->name);
        if (result == 0) {
            if (removed.len) sb_append_cstr(&removed, ", ");
            sb_append_cstr(&removed, row->name);
            row->installed = 0;
        } else if (result != 1) {
            hub__module_refused(b, row->name, result);
            failed = true;
        }
    }
    hub_engines_list_refresh(b);
    hub_engines_release_list_rebuild(b);
    if (failed) return;
    if (removed.len) hub_status_ok(b, format_string(a, "% removed from v%", removed.buf, d->version).value);
    else hub_status_ok(b, "nothing to remove");
    if (add) hub_engines_install_selected(b);
}
