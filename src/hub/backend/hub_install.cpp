// From the ticked modules of a dialog to an installed engine: download
// tickets one component at a time, the release rebuilt with the ticket URLs
// (hashes and sizes stay the verified catalog's), the store's install job
// and its end.
#include "hub/backend/hub_backend.h"
#include "lib/diagnostics_identity.h"
#include "lib/crash_report.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Edition 1 is the source build; every other value, not just 0, reads as "binary". The same text
// goes into the ticket request and the telemetry events.
static const char *hub__edition_text(u32 edition) { return edition == 1 ? "source" : "binary"; }

// The count is set to zero before the blob is looked at. The array lies inside the release's own
// blob, so it lives no longer than the release does.
static const JxReleaseComponent *hub__components(const JxRelease *r, u32 *count) {
    *count = 0;
    return blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", count);
}

static void hub__string_copy(char *dst, u32 size, const StringBlob *s) {
    String v = blob_string_get(s);
    cstr_copy_n(dst, size, v.value, v.len);
}

// An install passes through two phases: tickets (mint.active), then the store's job (store_job).
// hub__mint_rewrite_and_start clears the first and sets the second within one call, so the frame
// sees no idle gap between them.
bool hub_engines_install_busy(HubBackend *b) { return b->install.store_job || b->install.mint.active; }

// ---- the modules dialog ----

const char *hub_engines_module_description(const char *name) {
    static const char *const k_descriptions[][2] = {
        {"core", "Engine, headers, tools (required)"},
        {"ios", "Native iOS builds (engine lib + signing files)"},
        {"wasm", "Web/WebGPU builds and the web runtime"},
        {"tests", "Engine test libraries"},
        {"linux", "Native Linux builds"},
        {"android", "Native Android builds"},
    };
    // A module without an entry here is described by its own name, so a release may carry new
    // modules before this table knows them. The pointer returned is then the caller's.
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

// Fills the dialog in two passes: the release's components first, then installed modules the
// release does not list. Either source may be missing: without a release only the installed
// modules show, and for a new install only the release's. The ticks set here are the starting
// point that hub_engines_modules_remove_confirm compares with later.
void hub_engines_install_module(HubBackend *b, const char *version, u32 new_install, u32 edition) {
    HubModulesDialog *d = &b->install.dialog;
    memset(d, 0, sizeof *d);
    d->open = 1;
    d->new_install = new_install;
    d->edition = edition;
    hub_copy(d->version, version);
    // While an install runs, the queue may hold the optional modules that hub__install_done starts
    // after it, so opening a dialog must not drop them. When idle, what is left in it is stale.
    if (!hub_engines_install_busy(b)) b->install.queued.count = 0;

    InstalledComponentEntry installed[HUB_MAX_MODULE_ROWS];
    u32 installed_count = 0;
    // For a new install the list stays empty, so every row below comes out as not installed.
    if (!new_install) {
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        const char *folder = engine_store_installed_version_dir(&a, b->engines_root, d->version, edition == 1);
        b32 missing = 0;
        installed_count = engine_store_list_components(b->engines_root, folder, installed, HUB_MAX_MODULE_ROWS,
                                                       &missing);
        d->no_receipts = missing;
    }
    const JxRelease *release = hub_engines_release_find(b, d->version, edition);
    if (release) {
        u32 n = 0;
        const JxReleaseComponent *c = hub__components(release, &n);
        for (u32 i = 0; i < n && d->row_count < HUB_MAX_MODULE_ROWS; i++) {
            HubModuleRow *row = &d->rows[d->row_count++];
            hub__string_copy(row->name, sizeof row->name, &c[i].name);
            row->required = c[i].required != 0;
            row->in_release = 1;
            // The row remembers its place in the release's component list, not its name.
            // hub_engines_install_selected hands these indices on, so they have meaning only for
            // the release of this version and edition.
            row->component_index = i;
            row->release_bytes = c[i].size_bytes;
            const InstalledComponentEntry *have = hub__installed_named(installed, installed_count, row->name);
            row->installed = have != nullptr;
            row->installed_bytes = have ? have->size_bytes : 0;
            row->removable = row->installed && !row->required;
            // A new install starts with the required modules ticked. For an installed engine the
            // ticks mirror what is there: with core and wasm installed exactly those two are
            // ticked, and an untouched dialog means neither an add nor a removal.
            row->ticked = new_install ? row->required : row->installed;
        }
    }
    // Modules on the disk that the release does not list can still be removed. in_release stays 0
    // from the memset, which keeps them out of a download, since their component_index points at
    // nothing.
    for (u32 i = 0; i < installed_count && d->row_count < HUB_MAX_MODULE_ROWS; i++) {
        if (hub__row_named(d, installed[i].name)) continue;
        HubModuleRow *row = &d->rows[d->row_count++];
        hub_copy(row->name, installed[i].name);
        row->installed = 1;
        row->ticked = 1;
        // With no release entry to say what is required, the name has to decide, and "core" alone
        // counts.
        row->required = cstr_equal(row->name, "core");
        row->removable = !row->required;
        row->installed_bytes = installed[i].size_bytes;
    }
}

static bool hub__project_running_on(HubBackend *b, const char *version) {
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].running && cstr_equal(b->projects[i].engine_version, version)) return true;
    return false;
}

// Joins the names of installed rows whose tick was taken away, such as "wasm, tests". The
// separator depends on what is already in the builder, so skipped rows leave no stray comma.
static void hub__removal_list(const HubModulesDialog *d, StringBuilder *sb) {
    for (u32 i = 0; i < d->row_count; i++) {
        if (!d->rows[i].installed || d->rows[i].ticked) continue;
        if (sb->len) sb_append_cstr(sb, ", ");
        sb_append_cstr(sb, d->rows[i].name);
    }
}

// Turns the ticks into an action. Returns 0 when nothing was started and the dialog stays open, 2
// when the request was handed on and the dialog closed. A removal has to be confirmed first; a
// plain add goes straight to the install.
u32 hub_engines_modules_remove_confirm(HubBackend *b) {
    HubModulesDialog *d = &b->install.dialog;
    if (!d->row_count) return 0;
    bool remove = false, add = false;
    for (u32 i = 0; i < d->row_count; i++) {
        if (d->rows[i].installed && !d->rows[i].ticked) remove = true;
        if (!d->rows[i].installed && d->rows[i].ticked) add = true;
    }
    // Removal goes first when the ticks ask for both. The add is not lost:
    // hub_engines_modules_remove_apply looks for it again in the same rows once the removals went
    // through.
    if (remove) {
        // Only a removal is held back by a running project; adding modules does not ask for this.
        if (hub__project_running_on(b, d->version)) {
            hub_status_error(b, "stop running projects first");
            return 0;
        }
        ScratchArena scratch;
        Allocator a = scratch.alloc();
        StringBuilder list;
        sb_create(&list, 256, &a);
        hub__removal_list(d, &list);
        // The engine folder is shared by the projects pinned to this version, so the question says
        // how many of them lose the modules: with two pinned it reads "2 project(s) pinned to".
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
    // Just the open flag is cleared. The rows, version and edition must stay as they are, because
    // hub_engines_modules_remove_apply works from them.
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

// Removes the unticked modules one by one and goes on after a refusal, so some may be gone while
// others stay. Ticked modules still to be installed are started at the end, and only when nothing
// was refused.
void hub_engines_modules_remove_apply(HubBackend *b) {
    HubModulesDialog *d = &b->install.dialog;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *folder = engine_store_installed_version_dir(&a, b->engines_root, d->version, d->edition == 1);
    StringBuilder removed;
    sb_create(&removed, 256, &a);
    bool failed = false;
    bool add = false;
    for (u32 i = 0; i < d->row_count; i++) {
        HubModuleRow *row = &d->rows[i];
        if (!row->installed && row->ticked) add = true;
        if (!row->installed || row->ticked) continue;
        // 0 means the module was removed. 1 is passed over without a message and does not count as
        // a failure. Any other value is a refusal that hub__module_refused puts into words.
        i32 result = engine_store_component_remove(b->engines_root, folder, row->name);
        if (result == 0) {
            if (removed.len) sb_append_cstr(&removed, ", ");
            sb_append_cstr(&removed, row->name);
            // Keeps the row true to the disk. It is neither installed nor ticked now, so
            // hub_engines_install_selected below does not fetch it back.
            row->installed = 0;
        } else if (result != 1) {
            hub__module_refused(b, row->name, result);
            failed = true;
        }
    }
    // The lists are refreshed before the failure check, because modules removed ahead of a refusal
    // are gone all the same and the screens have to show it.
    hub_engines_list_refresh(b);
    hub_engines_release_list_rebuild(b);
    // Leaving here keeps the refusal's message on the toast; the lines below would replace it.
    if (failed) return;
    if (removed.len) hub_status_ok(b, format_string(a, "% removed from v%", removed.buf, d->version).value);
    else hub_status_ok(b, "nothing to remove");
    if (add) hub_engines_install_selected(b);
}

// Splits the ticked modules by when they can be installed. For a new engine with core, wasm and
// tests ticked, core is prepared now and the other two wait in the queue until hub__install_done
// starts them. On an engine that is already there everything goes at once, as a module add.
void hub_engines_install_selected(HubBackend *b) {
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    HubModulesDialog *d = &b->install.dialog;
    const JxRelease *release = hub_engines_release_find(b, d->version, d->edition);
    if (!release) {
        hub_status_error(b, "release not found");
        return;
    }
    u32 now[HUB_MAX_MODULE_ROWS], now_count = 0;
    u32 later[HUB_MAX_MODULE_ROWS], later_count = 0;
    for (u32 i = 0; i < d->row_count && now_count < HUB_MAX_MODULE_ROWS; i++) {
        const HubModuleRow *row = &d->rows[i];
        // Rows the release does not list are skipped, as their component_index was never set.
        if (row->installed || !row->ticked || !row->in_release) continue;
        if (d->new_install && !row->required) {
            if (later_count < HUB_MAX_MODULE_ROWS) later[later_count++] = row->component_index;
        } else {
            now[now_count++] = row->component_index;
        }
    }
    if (!now_count && !later_count) return;
    HubQueuedModules *q = &b->install.queued;
    // Emptied even when nothing is to wait, so that modules queued by an earlier dialog are not
    // started at the end of this install.
    q->count = 0;
    if (later_count) {
        memcpy(q->indices, later, later_count * sizeof later[0]);
        q->count = later_count;
        // The version and edition go along with the indices: hub__install_done takes the queue up
        // only when both match the install that has just ended.
        hub_copy(q->version, d->version);
        q->edition = d->edition;
    }
    if (now_count) hub_engines_install_prepare(b, release, now, now_count, d->new_install ? 0 : 1, d->edition);
}

// Installs a release's required components without a dialog, as a new engine rather than a module
// add.
void hub_engines_install_required(HubBackend *b, const JxRelease *release, u32 edition) {
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(release, &n);
    // Checked before the loop: even if every component is required, the indices fit the array
    // below.
    if (n > HUB_MAX_MODULE_ROWS) {
        hub_status_error(b, "release has too many components");
        return;
    }
    u32 indices[HUB_MAX_MODULE_ROWS], count = 0;
    for (u32 i = 0; i < n; i++)
        if (c[i].required) indices[count++] = i;
    hub_engines_install_prepare(b, release, indices, count, 0, edition);
}

// Runs the last prepared install again, with the version and edition from the job and the
// components from the mint, both of which outlast a failure. When the mint holds no components,
// the required ones are installed instead.
void hub_engines_install_latest(HubBackend *b) {
    HubInstallJob *job = &b->install.job;
    const JxRelease *release = hub_engines_release_find(b, job->version, job->edition);
    if (!release) {
        hub_status_error(b, "release catalog unavailable, refresh first");
        return;
    }
    HubDownloadMint *m = &b->install.mint;
    if (!m->count) {
        hub_engines_install_required(b, release, job->edition);
        return;
    }
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    // Copied out first, because hub_engines_install_prepare zeroes the mint before it reads the
    // indices it was given. Passing m->indices itself would hand it zeros.
    u32 indices[HUB_MAX_MODULE_ROWS];
    u32 count = m->count;
    memcpy(indices, m->indices, count * sizeof indices[0]);
    hub_engines_install_prepare(b, release, indices, count, m->module_add, job->edition);
}

// The common end of both cancels. The job goes back to idle rather than failed; its version was
// set by hub_engines_install_prepare, so the message can name it in either phase.
static void hub__install_cancelled(HubBackend *b) {
    HubInstallJob *job = &b->install.job;
    job->state = HUB_INSTALL_IDLE;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *v = engine_store_version_dir(&a, job->version, job->edition);
    LOG_INFO("backend", "hub: install of v% cancelled", v);
    hub_status_ok(b, format_string(a, "Install of v% cancelled", v).value);
}

// The store reads a cancel as a failure; ending the job here keeps the
// user's own cancel from being reported as a broken download.
void hub_engines_install_cancel(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    if (in->store_job) {
        engine_store_install_cancel(in->store_job);
        engine_store_install_free(in->store_job);
        // hub_engines_install_tick and hub_engines_install_busy both go by this pointer: null ends
        // the polling and lets the next install start.
        in->store_job = nullptr;
        hub__install_cancelled(b);
        return;
    }
    if (!in->mint.active) return;
    // There is a request only while a ticket is being asked for; between two tickets the phase is
    // active without one.
    if (in->mint.request) download_mint_free(in->mint.request);
    memset(&in->mint, 0, sizeof in->mint);
    hub__install_cancelled(b);
}

// Sets up the ticket phase and shows the job as running; nothing is asked of the network here. The
// first ticket is requested by the next hub_engines_download_mint. Callers must have made sure
// that no install is busy, since the memset would lose a request still open, and `indices` must
// not point into the mint.
void hub_engines_install_prepare(HubBackend *b, const JxRelease *release, const u32 *indices, u32 count,
                                 u32 module_add, u32 edition) {
    HubEngineInstall *in = &b->install;
    JX_ASSERT(count <= HUB_MAX_MODULE_ROWS);
    // Taken before the tickets, so the time reported by telemetry covers both phases.
    in->started_ns = os_now_ns();
    HubDownloadMint *m = &in->mint;
    memset(m, 0, sizeof *m);
    m->active = 1;
    // The release is kept by pointer, not copied. It must stay valid until the last ticket is in
    // and the manifest has been rewritten.
    m->release = release;
    m->module_add = module_add;
    m->edition = edition;
    m->count = count;
    memcpy(m->indices, indices, count * sizeof indices[0]);

    u32 n = 0;
    const JxReleaseComponent *c = hub__components(release, &n);
    HubInstallJob *job = &in->job;
    job->edition = edition;
    job->state = HUB_INSTALL_RUNNING;
    job->damaged = 0;
    hub__string_copy(job->version, sizeof job->version, &release->version);
    job->percent = 0;
    job->bytes_done = 0;
    job->bytes_total = 0;
    hub_copy(job->phase, "Preparing");
    // The sum of the chosen components' sizes, apart from bytes_total, which the store's progress
    // fills in. An index outside the release is left out here and ends the job later in
    // hub__mint_next.
    job->total_bytes = 0;
    for (u32 i = 0; i < count; i++)
        if (indices[i] < n) job->total_bytes += c[indices[i]].size_bytes;
}

// ---- download tickets ----

void hub_engines_mint_error(HubBackend *b, const char *message) {
    // Ends the ticket phase as failed. The request may already be gone, hence the check. The
    // indices and their count are left in place, so hub_engines_install_latest can try the same
    // components again.
    HubDownloadMint *m = &b->install.mint;
    if (m->request) download_mint_free(m->request);
    m->request = nullptr;
    m->active = 0;
    b->install.job.state = HUB_INSTALL_FAILED;
    b->install.job.damaged = 0;
    hub_status_error(b, message);
}

// The URL goes into a quoted value of a jxtext document, one per line.
static bool hub__mint_url_usable(String url) {
    // A length equal to the buffer size is refused too, as the terminating zero needs the last
    // byte.
    if (url.len < 1 || url.len >= HUB_MINT_URL_SIZE) return false;
    for (u32 i = 0; i < url.len; i++) {
        // Compared as unsigned: a byte such as 0xC3 is 195 here, while as a signed char it would
        // be negative and be refused as a control character.
        u8 c = (u8)url.value[i];
        if (c == '"' || c == '`' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Takes the URL out of a finished request. It is read before the request is freed, and checked
// before it is stored.
static void hub__mint_finished(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    ScratchArena scratch;
    String url = {};
    download_mint_url(&url, m->request, &scratch.allocator);
    download_mint_free(m->request);
    // Cleared before the check below, since hub_engines_mint_error frees whatever request it still
    // finds. Null also tells the next tick to go on to the next component.
    m->request = nullptr;
    if (!hub__mint_url_usable(url)) {
        hub_engines_mint_error(b, "download mint returned an invalid URL");
        return;
    }
    // URLs are stored in the order of the indices, so urls[i] belongs to indices[i];
    // hub_engines_manifest_rewrite relies on that pairing.
    cstr_copy_n(m->urls[m->minted], HUB_MINT_URL_SIZE, url.value, url.len);
    m->minted++;
}

// Asks for the ticket of the first component that has none yet. The caller has checked that minted
// is below count, so the index read here is one that was set.
static void hub__mint_next(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(m->release, &n);
    u32 index = m->indices[m->minted];
    if (index >= n) {
        hub_engines_mint_error(b, "install failed - see log");
        return;
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    char machine[17];
    machine_id_hex(machine);
    String version = blob_string_get(&m->release->version);
    String platform = blob_string_get(&m->release->platform);
    String name = blob_string_get(&c[index].name);
    m->request = download_mint_component(hub_api_url(b, a, "v1/download"), b->access_token, machine,
                                         cstr_dup(a, version.value, version.len), cstr_dup(a, name.value, name.len),
                                         cstr_dup(a, platform.value, platform.len), hub__edition_text(m->edition));
    if (!m->request) hub_engines_mint_error(b, "couldn't start download mint");
}

// Closes the ticket phase and hands over to the store. The rewritten components lie in this
// function's scratch memory, so the store's job has to be started before it returns.
static void hub__mint_rewrite_and_start(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    m->active = 0;
    ScratchArena scratch;
    const JxReleaseComponent *components = nullptr;
    u32 count = hub_engines_manifest_rewrite(m, scratch.alloc(), &components);
    // Zero stands for every way the rewrite can fail, and for a release left with no components,
    // so neither reaches the store.
    if (count) {
        hub_engines_install_start(b, m->release, components, count);
        return;
    }
    HubInstallJob *job = &b->install.job;
    job->state = HUB_INSTALL_FAILED;
    job->damaged = 0;
    hub_telemetry_install_event(b, 1, 0, m->module_add, hub_elapsed_ms(b->install.started_ns), job->version, "",
                                hub__edition_text(m->edition));
    hub_status_error(b, "install failed - see log");
}

// One step of the ticket phase per call, without waiting. For two components: a call starts the
// first request, later ones poll it, the one that finds it done stores the URL, the next starts
// the second request, and the call after the second URL starts the store's job.
void hub_engines_download_mint(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    if (!m->active) return;
    if (m->request) {
        u32 state = download_mint_poll(m->request);
        if (state == DOWNLOAD_MINT_RUNNING) return;
        if (state == DOWNLOAD_MINT_FAILED) {
            // The result is read before hub_engines_mint_error frees the request. Not found gets
            // its own message for a module add only, where it means that this version lacks the
            // module.
            bool missing = download_mint_result(m->request) == DOWNLOAD_MINT_NOT_FOUND && m->module_add;
            hub_engines_mint_error(b, missing ? "that module isn't published for this version"
                                              : "download mint failed - see log");
            return;
        }
        hub__mint_finished(b);
        return;
    }
    if (m->minted < m->count) hub__mint_next(b);
    else hub__mint_rewrite_and_start(b);
}

// Builds a manifest text holding one release with just the chosen components and loads it back,
// which gives the store ordinary components with the ticket URLs in them. Returns their count, or
// 0 on failure. The result lives in `a`.
u32 hub_engines_manifest_rewrite(const HubDownloadMint *mint, Allocator a, const JxReleaseComponent **out) {
    *out = nullptr;
    const JxRelease *r = mint->release;
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(r, &n);
    StringBuilder sb;
    sb_create(&sb, 4096, &a);
    sb_append_cstr(&sb, "type JxReleasesManifest\nversion 1\n---\nkey_id \"\"\nreleases 1\n");
    sb_format(&sb, "  version \"%\"\n  platform \"%\"\n", blob_string_get(&r->version), blob_string_get(&r->platform));
    // The number written here has to match the blocks the loop adds, one for each index; a bad
    // index therefore gives up the whole manifest instead of skipping its block.
    sb_format(&sb, "  git_sha \"\"\n  built_at \"\"\n  components %\n", mint->count);
    for (u32 i = 0; i < mint->count; i++) {
        if (mint->indices[i] >= n) return 0;
        const JxReleaseComponent *rc = &c[mint->indices[i]];
        // The URL is the one value that does not come from the catalog. hub__mint_url_usable has
        // already refused quotes and line breaks, so it cannot end its quoted value early.
        sb_format(&sb, "    name \"%\"\n    url \"%\"\n    sha512 \"%\"\n    size_bytes %\n    required %\n",
                  blob_string_get(&rc->name), mint->urls[i], blob_string_get(&rc->sha512), rc->size_bytes,
                  rc->required ? "true" : "false");
    }
    u32 size = 0;
    JxReleasesManifest *m = (JxReleasesManifest *)jxtext_load(sb_string(&sb), &TYPE_JX_RELEASES_MANIFEST, &size, a);
    if (!m) {
        LOG_ERROR("backend", "hub: failed to rebuild release manifest with minted URLs");
        return 0;
    }
    u32 release_count = 0;
    const JxRelease *releases = blob_array<JxRelease>(&m->releases, "JxRelease", &release_count);
    if (release_count != 1) return 0;
    u32 count = 0;
    *out = hub__components(&releases[0], &count);
    return count;
}

// ---- the store's job ----

void hub_engines_install_start(HubBackend *b, const JxRelease *release, const JxReleaseComponent *components,
                               u32 count) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    // The mint is no longer active by now, but its fields are still those of this install.
    u32 module_add = in->mint.module_add, edition = in->mint.edition;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    String v = blob_string_get(&release->version);
    const char *version = cstr_dup(a, v.value, v.len);
    const char *folder = engine_store_installed_version_dir(&a, b->engines_root, version, edition == 1);
    // A module add goes into an engine that is already there; otherwise a whole engine is
    // installed under that folder name.
    in->store_job = module_add
                        ? engine_store_component_add(b->engines_root, b->api_base, components, count, folder)
                        : engine_store_sdk_install(b->engines_root, b->api_base, components, count, folder);
    if (!in->store_job) {
        hub_status_error(b, "couldn't start install");
        job->damaged = 0;
        job->state = HUB_INSTALL_FAILED;
        return;
    }
    // The job is filled again from what is really being installed, and the progress starts over
    // from zero for the download.
    job->state = HUB_INSTALL_RUNNING;
    job->damaged = 0;
    job->module_add = module_add;
    job->edition = edition;
    hub_copy(job->version, version);
    job->percent = 0;
    job->bytes_done = 0;
    job->bytes_total = 0;
    job->phase[0] = 0;
    job->modules[0] = 0;
    job->total_bytes = 0;
    StringBuilder names;
    // The names are written straight into the job, where hub__install_done reads them for its
    // message and for telemetry. A new engine leaves them empty and is reported as "required".
    sb_init(&names, job->modules, sizeof job->modules);
    for (u32 i = 0; i < count; i++) {
        job->total_bytes += components[i].size_bytes;
        if (!module_add) continue;
        if (i) sb_append_cstr(&names, ", ");
        sb_format(&names, "%", blob_string_get(&components[i].name));
    }
}

// Reading and hashing are shown as one phase. An unknown step reads "Preparing", the same text the
// job shows while tickets are fetched.
static const char *hub__phase_text(u32 step) {
    switch (step) {
    case STORE_STEP_DOWNLOAD: return "Downloading";
    case STORE_STEP_READ:
    case STORE_STEP_SHA512: return "Verifying";
    case STORE_STEP_EXTRACT: return "Extracting";
    case STORE_STEP_FINISH: return "Finishing";
    default: return "Preparing";
    }
}

// Runs after the store's job was freed. Refreshes the lists, reports the install and starts a
// toolchain check; for a new engine it then picks the default and starts the queued optional
// modules.
static void hub__install_done(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *folder = engine_store_installed_version_dir(&a, b->engines_root, job->version, job->edition == 1);
    job->state = HUB_INSTALL_IDLE;
    hub_engines_list_refresh(b);
    hub_engines_release_list_rebuild(b);
    hub_telemetry_install_event(b, 1, 1, job->module_add, hub_elapsed_ms(in->started_ns), job->version,
                                job->module_add ? job->modules : "required", hub__edition_text(job->edition));
    // No check is started while another check or a toolchain install is running.
    if (!b->toolchain.check_running && !b->toolchain.install_running)
        hub_toolchain_check_start(b, format_string(a, "%/%", b->engines_root, folder).value);
    // A module add ends here: the default engine and the queue concern new engines only. This also
    // ends the chain, as the queued modules are themselves installed as an add.
    if (job->module_add) {
        hub_status_ok(b, format_string(a, "% added to v%", job->modules, job->version).value);
        return;
    }
    // A default already chosen is left alone; only the first engine becomes the default. If saving
    // that fails, the engine is still installed and the queue still goes on.
    if (b->default_version[0] || hub_settings_set_default_engine(b, folder))
        hub_status_ok(b, format_string(a, "v% installed", job->version).value);
    else hub_status_error(b, "failed to save default");
    HubQueuedModules *q = &in->queued;
    if (!q->count || !cstr_equal(q->version, job->version) || q->edition != job->edition ||
        hub_engines_install_busy(b))
        return;
    u32 indices[HUB_MAX_MODULE_ROWS];
    u32 count = q->count;
    memcpy(indices, q->indices, count * sizeof indices[0]);
    // Emptied before the release is looked up, so the queue is tried once, even when the release
    // is no longer in the catalog.
    q->count = 0;
    const JxRelease *release = hub_engines_release_find(b, q->version, q->edition);
    if (!release) {
        hub_status_error(b, "release catalog unavailable, refresh first");
        return;
    }
    hub_engines_install_prepare(b, release, indices, count, 1, q->edition);
}

static void hub__install_failed(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    // The kind of error has to be read before the job is freed. A hash mismatch is the one kind
    // shown as a damaged download.
    u32 kind = engine_store_install_error(in->store_job);
    engine_store_install_free(in->store_job);
    in->store_job = nullptr;
    job->state = HUB_INSTALL_FAILED;
    job->damaged = kind == STORE_ERROR_SHA512;
    hub_telemetry_install_event(b, 1, 0, job->module_add, hub_elapsed_ms(in->started_ns), job->version, "",
                                hub__edition_text(job->edition));
    hub_status_error(b, job->damaged ? "install failed - the download was damaged" : "install failed - see log");
}

// Polls the store's job once and copies its progress into the job the screens read. Does nothing
// during the ticket phase, when there is no store job yet.
void hub_engines_install_tick(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    if (!in->store_job) return;
    HubInstallJob *job = &in->job;
    i32 result = engine_store_install_poll(in->store_job);
    engine_store_install_progress(in->store_job, &job->bytes_done, &job->bytes_total);
    // Stays at 0 until the total is known, which also avoids a division by zero. With 50 of 200
    // bytes done it gives 25.
    job->percent = job->bytes_total ? (f32)((f64)job->bytes_done * 100.0 / (f64)job->bytes_total) : 0.0f;
    hub_copy(job->phase, hub__phase_text(engine_store_install_step(in->store_job)));
    if (result == STORE_JOB_RUNNING) return;
    if (result == STORE_JOB_DONE) {
        // Freed and cleared before hub__install_done, which starts the queued modules only when
        // hub_engines_install_busy says no.
        engine_store_install_free(in->store_job);
        in->store_job = nullptr;
        hub__install_done(b);
        return;
    }
    // Any other result is a failure. The job is not freed here, as hub__install_failed still reads
    // the error from it.
    hub__install_failed(b);
}
