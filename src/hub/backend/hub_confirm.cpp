// The one pending confirmation, the picker and what confirming does.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static const char *hub__arena_text(Arena *arena, const char *text) {
    if (!text) text = "";
    u32 len = (u32)strlen(text);
    char *copy = (char *)arena_alloc(arena, len + 1, 1, 0);
    memcpy(copy, text, len + 1);
    return copy;
}

void hub_confirm_request(HubBackend *b, const char *title, const char *message, const char *confirm_label,
                         u32 destructive, HubConfirmKind kind, i32 target, const char *detail) {
    HubConfirmRequest *c = &b->confirm;
    arena_reset(c->text_arena);
    c->title = hub__arena_text(c->text_arena, title);
    c->message = hub__arena_text(c->text_arena, message);
    c->confirm_label = hub__arena_text(c->text_arena, confirm_label);
    c->detail = hub__arena_text(c->text_arena, detail);
    c->destructive = destructive;
    c->kind = kind;
    c->target = target;
    c->open = 1;
    b->picker.mode = HUB_PICKER_CLOSED;
}

void hub_picker_open(HubBackend *b, HubPickerMode mode, const char *title, const char *subtitle,
                     u32 project_index) {
    b->picker.mode = mode;
    b->picker.title = title;
    hub_copy(b->picker.subtitle, subtitle);
    b->picker.project_index = project_index;
    b->confirm.open = 0;
}

static bool hub__target_valid(HubBackend *b) {
    return b->confirm.target >= 0 && (u32)b->confirm.target < b->project_count;
}

static u32 hub__apply_remove_project(HubBackend *b) {
    if (!hub__target_valid(b)) return 0;
    ScratchArena scratch;
    String text = format_string(scratch.alloc(), "Removed \xE2\x80\x9C%\xE2\x80\x9D", b->projects[b->confirm.target].name);
    hub_projects_remove(b, (u32)b->confirm.target);
    hub_status_ok(b, text.value);
    return 1;
}

static void hub__apply_switch_engine(HubBackend *b) {
    if (!hub__target_valid(b)) return;
    bool ok = hub_projects_use_engine(b, (u32)b->confirm.target, b->confirm.detail);
    if (ok) hub_status_ok(b, b->run_message);
    else hub_status_error(b, b->run_message);
}

// The first installed engine other than `folder`, or empty.
static void hub__other_engine(HubBackend *b, const char *folder, char *out, u32 size) {
    ScratchArena scratch;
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
    switch (result) {
    case 0:
        hub_engines_list_refresh(b);
        hub_engines_release_list_rebuild(b);
        hub_status_ok(b, format_string(scratch.alloc(), "v% uninstalled", folder).value);
        break;
    case 1: hub_status_error(b, "set another default first"); break;
    case 2: hub_status_error(b, "engine is in use"); break;
    case 3:
        hub_engines_list_refresh(b);
        hub_engines_release_list_rebuild(b);
        hub_status_error(b, "already uninstalled");
        break;
    case 4:
        // Files stayed behind; the engine may have left the list.
        hub_engines_list_refresh(b);
        hub_engines_release_list_rebuild(b);
        hub_status_error(b, "removal incomplete \xE2\x80\x94 see log");
        break;
    default: break;
    }
}

static bool hub__engine_listed(HubBackend *b, const char *folder) {
    ScratchArena scratch;
    for (u32 i = 0; i < b->engines.list.count; i++)
        if (cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), folder)) return true;
    return false;
}

// A free removal slot, or null when every one is taken.
static HubEngineRemoval *hub__removal_slot(HubBackend *b) {
    for (HubEngineRemoval &r : b->engines.removals)
        if (!r.job) return &r;
    return nullptr;
}

static void hub__apply_uninstall_engine(HubBackend *b) {
    const char *folder = b->confirm.detail;
    // Confirmed again while its removal runs: that removal's toast answers.
    for (const HubEngineRemoval &r : b->engines.removals)
        if (r.job && cstr_equal(r.folder, folder)) return;
    char old_default[sizeof b->default_version];
    hub_copy(old_default, b->default_version);
    bool was_default = cstr_equal(folder, old_default);
    if (was_default) {
        hub__other_engine(b, folder, b->default_version, sizeof b->default_version);
        hub_settings_save(b);
    }
    // Template downloads into that engine stop first, whatever the removal gives.
    hub_templates_engine_removed(b, folder);
    // The folder's rename and deletion run off this lane; with every slot
    // taken they run here.
    HubEngineRemoval *slot = hub__removal_slot(b);
    StoreRemoval *job = nullptr;
    i32 result = slot ? engine_store_version_remove_start(b->engines_root, folder, b->default_version, &job)
                      : engine_store_version_remove(b->engines_root, folder, b->default_version);
    if (job) {
        slot->job = job;
        hub_copy(slot->folder, folder);
        hub_copy(slot->old_default, old_default);
        slot->was_default = was_default;
        return;
    }
    if (result != 0 && result != 3 && was_default) {
        hub_copy(b->default_version, old_default);
        hub_settings_save(b);
    }
    hub__uninstall_outcome(b, folder, result);
}

void hub_engines_removals_poll(HubBackend *b) {
    for (HubEngineRemoval &r : b->engines.removals) {
        if (!r.job) continue;
        i32 result = engine_store_removal_poll(r.job);
        if (result == STORE_REMOVAL_RUNNING) continue;
        engine_store_removal_free(r.job);
        r.job = nullptr;
        // A removal that could not take the engine away gives its default back.
        if (result != 0 && r.was_default) {
            hub_engines_list_refresh(b);
            if (hub__engine_listed(b, r.folder)) {
                hub_copy(b->default_version, r.old_default);
                hub_settings_save(b);
            }
        }
        hub__uninstall_outcome(b, r.folder, result);
    }
}

u32 hub_confirm_apply(HubBackend *b) {
    u32 result = 0;
    switch (b->confirm.kind) {
    case HUB_CONFIRM_REMOVE_PROJECT: result = hub__apply_remove_project(b); break;
    case HUB_CONFIRM_UNINSTALL_ENGINE: hub__apply_uninstall_engine(b); break;
    case HUB_CONFIRM_INSTALL_TOOLCHAIN: hub_toolchain_install_start(b); break;
    case HUB_CONFIRM_REMOVE_MODULES:
        hub_engines_modules_remove_apply(b);
        result = 2;
        break;
    case HUB_CONFIRM_SWITCH_ENGINE: hub__apply_switch_engine(b); break;
    case HUB_CONFIRM_DISCARD_PUBLISH: hub_publish_leave(b); break;
    case HUB_CONFIRM_RESTART_FOR_UPDATE: hub_update_apply(b); break;
    default: break;
    }
    b->confirm.open = 0;
    return result;
}
