// The Modules dialog of an engine version: its rows (the release's
// components beside the installed ones), the removal it confirms and
// applies, and the install of the modules it ticks.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Turns one engine version's modules into tickable rows, works out from the ticks what to remove
// and what to add, and deletes the removed ones on a separate thread. Opening fills
// `install.dialog`; the confirm step compares `installed` with `ticked` on each row and either
// asks first or starts the install; apply copies the chosen names into a work block; the poll
// reads the results back, takes the new engine listing and starts the additions. The dialog record
// outlives its closing: apply and the poll still read rows, folder and version from it.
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
    // An unknown name comes back as the caller's own pointer, so that result lives only as long as
    // the argument; a known name gives static text.
    return name;
}

// The result points into `list` and lives no longer than it. A null list is fine with a count of
// 0, which is what the dialog passes when nothing is listed.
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

// Rows come in two passes: the release's components in their order, then the installed ones the
// release doesn't name. A release of core, ios, wasm over an install of core, tests gives core,
// ios, wasm, tests. Both passes stop at HUB_MAX_MODULE_ROWS, and without a release only the second
// adds rows.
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
        // The folder name is built in scratch memory, so it is copied into the dialog before the
        // arena's scope closes.
        hub_copy(d->folder, engine_store_installed_version_dir(&a, b->engines_root, d->version, edition == 1));
    }
    // A running install keeps its queue; otherwise entries left from an earlier dialog are
    // dropped.
    if (!hub_engines_install_busy(b)) b->install.queued.count = 0;

    // The installed components as the last listing of the engines folder
    // found them: the dialog opens without reading the disk.
    const InstalledComponentEntry *installed = nullptr;
    u32 installed_count = 0;
    const HubEngineModules *modules = new_install ? nullptr : hub_engines_modules_of(b, d->folder);
    if (modules) {
        installed = modules->entries;
        installed_count = modules->count;
        d->no_receipts = modules->missing;
    } else if (!new_install) {
        d->no_receipts = 1; // not listed: no receipts to read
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
            // An index into the release's component array. Rows of the second pass leave it 0, so
            // it means something only where `in_release` is set.
            row->component_index = i;
            row->release_bytes = c[i].size_bytes;
            const InstalledComponentEntry *have = hub__installed_named(installed, installed_count, row->name);
            row->installed = have != nullptr;
            row->installed_bytes = have ? have->size_bytes : 0;
            row->removable = row->installed && !row->required;
            // A new install starts with just the required modules ticked. An existing one starts
            // with ticks equal to what is installed, so confirming without a change finds nothing
            // to do.
            row->ticked = new_install ? row->required : row->installed;
        }
    }
    for (u32 i = 0; i < installed_count && d->row_count < HUB_MAX_MODULE_ROWS; i++) {
        if (hub__row_named(d, installed[i].name)) continue;
        HubModuleRow *row = &d->rows[d->row_count++];
        hub_copy(row->name, installed[i].name);
        row->installed = 1;
        row->ticked = 1;
        // There is no release entry to say what is required here, so the name decides.
        row->required = cstr_equal(row->name, "core");
        row->removable = !row->required;
        row->installed_bytes = installed[i].size_bytes;
    }
}

void hub_engines_install_module(HubBackend *b, const char *version, u32 new_install, u32 edition) {
    // When no release is found the dialog still opens, with rows from the installed components
    // alone.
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

// Uses the same test as the confirm and apply steps, installed but unticked; the three must agree,
// or the text would name other modules than those deleted.
static void hub__removal_list(const HubModulesDialog *d, StringBuilder *sb) {
    for (u32 i = 0; i < d->row_count; i++) {
        if (!d->rows[i].installed || d->rows[i].ticked) continue;
        if (sb->len) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, d->rows[i].name);
    }
}

// Returns 0 when nothing was started and the dialog stays as it was, 2 when it closed. A removal
// goes before an addition: with both pending only the removal is requested here, and the poll
// starts the install afterwards.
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
        // With wasm and tests unticked and two projects on 1.4, this reads "Modules are shared: 2
        // project(s) pinned to v1.4 lose wasm, tests too."
        const char *message =
            pinned ? format_string(a, "Modules are shared: % project(s) pinned to v% lose % too.", pinned, d->version,
                                   list.buf)
                         .value
                   : format_string(a, "This removes % from v%.", list.buf, d->version).value;
        const char *title = format_string(a, "Remove % from v%?", list.buf, d->version).value;
        // Nothing is deleted yet. Apply reads the ticks again, so the rows must stay unchanged
        // until the answer comes.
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
    // Results 0 and 1 are handled by the poll and don't get here; anything beyond 2 to 4 counts as
    // an incomplete removal.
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

// The dialog's unticked modules removed on a thread of their own (each a
// folder's deletion), the engines folder listed after.
struct HubModuleRemoval {
    // The work block is a byte copy of this record, so texts sit in arrays instead of pointers
    // into the dialog. `results[i]` belongs to `names[i]`, and the thread fills the results and
    // `listing` for the poll.
    char engines_root[512];
    char folder[ENGINE_STORE_FOLDER_SIZE];
    u32 count;
    char names[HUB_MAX_MODULE_ROWS][32];
    i32 results[HUB_MAX_MODULE_ROWS];
    HubEngineListing *listing;
};

static void hub__module_removal_run(void *bytes) {
    HubModuleRemoval *r = (HubModuleRemoval *)bytes;
    // A refused module doesn't stop the ones after it; each gets its own result.
    for (u32 i = 0; i < r->count; i++) r->results[i] = engine_store_component_remove(r->engines_root, r->folder, r->names[i]);
    r->listing = hub_engines_listing_make(r->engines_root);
}

void hub_engines_modules_remove_apply(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    HubModulesDialog *d = &in->dialog;
    // One module removal at a time: the handle stays set until the poll has taken the outcome.
    if (in->module_removal) return;
    HubModuleRemoval *r = (HubModuleRemoval *)hub_scratch_alloc(sizeof(HubModuleRemoval));
    memset(r, 0, sizeof *r);
    hub_copy(r->engines_root, b->engines_root);
    hub_copy(r->folder, d->folder);
    for (u32 i = 0; i < d->row_count; i++) {
        const HubModuleRow *row = &d->rows[i];
        // `names` has as many places as the dialog has rows, so the count can't run past it.
        if (row->installed && !row->ticked) hub_copy(r->names[r->count++], row->name);
    }
    // The start copies the block, so the scratch memory may go after this call. On failure the
    // handle stays null and a later apply can try again.
    in->module_removal = hub_file_work_start_apart(hub__module_removal_run, r, sizeof *r, "module-removal");
    if (!in->module_removal) hub_status_error(b, "removal incomplete \xE2\x80\x94 see log");
}

// The removal has ended: the list as it left the folder, the toast, then
// the modules the same dialog added.
void hub_engines_modules_removal_poll(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    // Once the work reads as done, the thread's results and listing are visible here; before that
    // they must not be touched.
    if (!in->module_removal || !hub_file_work_done(in->module_removal)) return;
    HubModulesDialog *d = &in->dialog;
    const HubModuleRemoval *r = (const HubModuleRemoval *)hub_file_work_bytes(in->module_removal);
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    StringBuilder removed;
    sb_create(&removed, 256, &a);
    bool failed = false;
    for (u32 i = 0; i < r->count; i++) {
        i32 result = r->results[i];
        // Result 1 is neither a removal nor a refusal: if every module gives 1, the toast says
        // there was nothing to remove.
        if (result == 0) {
            if (removed.len) sb_append_cstr(&removed, ", ");
            sb_append_cstr(&removed, r->names[i]);
            for (u32 k = 0; k < d->row_count; k++)
                if (cstr_equal(d->rows[k].name, r->names[i])) d->rows[k].installed = 0;
        } else if (result != 1) {
            hub__module_refused(b, r->names[i], result);
            failed = true;
        }
    }
    // Taken out before the release, which may free the block `r` points into.
    HubEngineListing *listing = r->listing;
    hub_file_work_release(in->module_removal);
    in->module_removal = nullptr;
    hub_engines_listing_take(b, listing);
    hub_engines_release_list_rebuild(b);
    // A refusal also holds back the additions. The listing was taken above, so modules that did go
    // have already left it.
    if (failed) return;
    if (removed.len) hub_status_ok(b, format_string(a, "% removed from v%", removed.buf, d->version).value);
    else hub_status_ok(b, "nothing to remove");
    bool add = false;
    for (u32 i = 0; i < d->row_count; i++)
        if (!d->rows[i].installed && d->rows[i].ticked) add = true;
    // With wasm unticked and ios ticked, ios is installed here once wasm is gone. A dialog opened
    // again meanwhile holds ticks still being chosen, so it starts nothing.
    if (add && !d->open) hub_engines_install_selected(b);
}
