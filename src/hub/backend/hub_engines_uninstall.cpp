// Uninstalling an engine: the confirmation that names what it takes with
// it, the default handed to another engine, and the removal run off the
// lane with its outcome.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/thread_context.h"

// Removes an installed engine in three steps: a confirmation text naming the new default and the
// pinned projects, a start that switches the default and launches the deletion on its own thread,
// and a poll that takes the fresh listing and reports the outcome. Each running removal holds a
// slot in `engines.removals`; its job handle marks it taken, and it remembers the old default so
// the poll can give it back. Slots become free only through the poll, so it has to keep being
// called.
static void hub__pinned_text(HubBackend *b, const char *folder, StringBuilder *sb) {
    u32 pinned = 0;
    for (u32 i = 0; i < b->project_count; i++) {
        if (!cstr_equal(b->projects[i].engine_version, folder)) continue;
        if (pinned == 0) sb_append_cstr(sb, "\nPinned by: ");
        else if (pinned < 3) sb_append_cstr(sb, ", ");
        if (pinned < 3) sb_append_cstr(sb, b->projects[i].name);
        pinned++;
    }
    // At most three names are printed: five projects A to E give "Pinned by: A, B, C and 2 more".
    if (pinned > 3) sb_format(sb, " and % more", pinned - 3);
    if (pinned) sb_append_cstr(sb, ". They will need Restore afterward.");
}

void hub_engines_uninstall_confirm(HubBackend *b, u32 engine_index) {
    // An index past the end of the list opens no confirmation.
    if (engine_index >= b->engines.list.count) return;
    const InstalledSdkEntry *e = &b->engines.list.entries[engine_index];
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    // The folder name, not the version shown, is the engine's identity here: it is compared with
    // the default and the projects' pins, and handed on with the request.
    const char *folder = hub_engines_folder_name(b, engine_index, a);
    StringBuilder sb;
    sb_create(&sb, 512, &a);
    sb_format(&sb, "This removes engine v% from disk.", e->version);
    if (cstr_equal(folder, b->default_version)) {
        const char *next = nullptr;
        for (u32 i = 0; i < b->engines.list.count && !next; i++) {
            const char *name = hub_engines_folder_name(b, i, a);
            // The first other engine in list order, the same choice hub__other_engine makes, so
            // the text names the default that the uninstall will set if the list stays the same.
            if (!cstr_equal(name, folder)) next = name;
        }
        if (next) sb_format(&sb, "\nIt is the current default \xE2\x80\x94 v% becomes the new default.", next);
        else
            sb_append_cstr(&sb, "\nIt is the current default and the only installed engine \xE2\x80\x94 no engine will "
                                "be left installed.");
    }
    hub__pinned_text(b, folder, &sb);
    const char *title =
        format_string(a, "Uninstall v%%?", e->version, hub_engine_is_source(e) ? " (source)" : "").value;
    hub_confirm_request(b, title, sb.buf, "Uninstall", 1, HUB_CONFIRM_UNINSTALL_ENGINE, -1, folder);
}

// The first installed engine other than `folder`, or empty.
static void hub__other_engine(HubBackend *b, const char *folder, char *out, u32 size) {
    ScratchArena scratch;
    // Written first, so the caller gets an empty name when there is no other engine.
    out[0] = 0;
    for (u32 i = 0; i < b->engines.list.count; i++) {
        const char *name = hub_engines_folder_name(b, i, scratch.alloc());
        if (cstr_equal(name, folder)) continue;
        cstr_copy(out, name, size);
        return;
    }
}

// The outcome of an uninstall, once its deletion has ended.
static void hub__uninstall_outcome(HubBackend *b, const char *folder, i32 result) {
    ScratchArena scratch;
    // Results 1 and 2 leave the release list as it is; 0, 3 and 4 rebuild it, since the engine may
    // be gone from disk.
    switch (result) {
    // The list is the one the removal left.
    case 0:
        hub_engines_release_list_rebuild(b);
        hub_status_ok(b, format_string(scratch.alloc(), "v% uninstalled", folder).value);
        break;
    case 1: hub_status_error(b, "set another default first"); break;
    case 2: hub_status_error(b, "engine is in use"); break;
    case 3:
        hub_engines_release_list_rebuild(b);
        hub_status_error(b, "already uninstalled");
        break;
    case 4:
        // Files stayed behind; the engine may have left the list.
        hub_engines_release_list_rebuild(b);
        hub_status_error(b, "removal incomplete \xE2\x80\x94 see log");
        break;
    default: break;
    }
}

// A free removal slot, or null when every one is taken.
static HubEngineRemoval *hub__removal_slot(HubBackend *b) {
    for (HubEngineRemoval &r : b->engines.removals)
        if (!r.job) return &r;
    return nullptr;
}

struct HubUninstallWork {
    // Copied bytewise into the work block, hence arrays for the texts. The thread writes `result`
    // and `listing`, and the poll reads them once the work is done.
    char engines_root[512];
    char folder[ENGINE_STORE_FOLDER_SIZE];
    char default_folder[ENGINE_STORE_FOLDER_SIZE];
    i32 result;
    HubEngineListing *listing;
};

static void hub__uninstall_run(void *bytes) {
    HubUninstallWork *w = (HubUninstallWork *)bytes;
    w->result = engine_store_version_remove(w->engines_root, w->folder, w->default_folder);
    // Listed whatever the result, so a refused or partial removal also brings back what is really
    // on disk.
    w->listing = hub_engines_listing_make(w->engines_root);
}

void hub_engines_uninstall(HubBackend *b, const char *folder) {
    // Confirmed again while its removal runs: that removal's toast answers.
    for (const HubEngineRemoval &r : b->engines.removals)
        if (r.job && cstr_equal(r.folder, folder)) return;
    HubEngineRemoval *slot = hub__removal_slot(b);
    if (!slot) {
        hub_status_error(b, "another uninstall is still running");
        return;
    }
    // Kept for the two ways back: a thread that won't start, below, and a removal that fails, in
    // the poll.
    char old_default[sizeof b->default_version];
    hub_copy(old_default, b->default_version);
    bool was_default = cstr_equal(folder, old_default);
    if (was_default) {
        // Without another engine the default becomes empty. It is saved before the deletion
        // starts, so the settings don't name a folder that is being deleted.
        hub__other_engine(b, folder, b->default_version, sizeof b->default_version);
        hub_settings_save(b);
    }
    // Template downloads into that engine stop first, whatever the removal gives.
    hub_templates_engine_removed(b, folder);
    HubUninstallWork w = {};
    hub_copy(w.engines_root, b->engines_root);
    hub_copy(w.folder, folder);
    // Read after the switch: with 1.4 as default and 1.3 beside it, uninstalling 1.4 passes 1.3
    // here, not the folder being removed.
    hub_copy(w.default_folder, b->default_version);
    slot->job = hub_file_work_start_apart(hub__uninstall_run, &w, sizeof w, "engine-removal");
    if (!slot->job) {
        if (was_default) {
            hub_copy(b->default_version, old_default);
            hub_settings_save(b);
        }
        hub_status_error(b, "removal incomplete \xE2\x80\x94 see log");
        return;
    }
    // Filled only once the job exists; a failed start has returned above and leaves the slot free.
    hub_copy(slot->folder, folder);
    hub_copy(slot->old_default, old_default);
    slot->was_default = was_default;
}

void hub_engines_removals_poll(HubBackend *b) {
    for (HubEngineRemoval &r : b->engines.removals) {
        if (!r.job || !hub_file_work_done(r.job)) continue;
        const HubUninstallWork *w = (const HubUninstallWork *)hub_file_work_bytes(r.job);
        // Result and listing are copied out before the release, as `w` points into the job's
        // block.
        i32 result = w->result;
        HubEngineListing *listing = w->listing;
        hub_file_work_release(r.job);
        r.job = nullptr;
        hub_engines_listing_take(b, listing);
        // A removal that could not take the engine away gives its default back.
        if (result != 0 && r.was_default && hub_engines_is_installed(b, r.folder)) {
            hub_copy(b->default_version, r.old_default);
            hub_settings_save(b);
        }
        // The folder name lives in the slot, not in the released block, so it can still be shown.
        hub__uninstall_outcome(b, r.folder, result);
    }
}
