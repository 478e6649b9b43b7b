// The one pending confirmation, the picker and what confirming does.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Null becomes the empty string, so a request's texts are never null. The copy lasts until the
// arena's next reset.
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
    // The reset comes before the copies, so no argument may point into the previous request's
    // texts.
    arena_reset(c->text_arena);
    c->title = hub__arena_text(c->text_arena, title);
    c->message = hub__arena_text(c->text_arena, message);
    c->confirm_label = hub__arena_text(c->text_arena, confirm_label);
    c->detail = hub__arena_text(c->text_arena, detail);
    c->destructive = destructive;
    c->kind = kind;
    c->target = target;
    c->open = 1;
    // The picker and the confirmation exclude each other: opening either one closes the other.
    b->picker.mode = HUB_PICKER_CLOSED;
}

void hub_picker_open(HubBackend *b, HubPickerMode mode, const char *title, const char *subtitle,
                     u32 project_index) {
    b->picker.mode = mode;
    // The title is not copied here, so its text must outlive the picker.
    b->picker.title = title;
    hub_copy(b->picker.subtitle, subtitle);
    b->picker.project_index = project_index;
    b->confirm.open = 0;
}

static bool hub__target_valid(HubBackend *b) {
    // The target is an index taken when the request was made, so it is checked again on
    // confirming; -1 fails, as does 3 with three projects.
    return b->confirm.target >= 0 && (u32)b->confirm.target < b->project_count;
}

static u32 hub__apply_remove_project(HubBackend *b) {
    if (!hub__target_valid(b)) return 0;
    ScratchArena scratch;
    // Formatted before the removal, because the name is read from the very entry being removed.
    String text = format_string(scratch.alloc(), "Removed \xE2\x80\x9C%\xE2\x80\x9D", b->projects[b->confirm.target].name);
    hub_projects_remove(b, (u32)b->confirm.target);
    hub_status_ok(b, text.value);
    return 1;
}

static void hub__apply_switch_engine(HubBackend *b) {
    if (!hub__target_valid(b)) return;
    // Under way: the toast says how it went once the tool has run.
    if (!hub_projects_use_engine(b, (u32)b->confirm.target, b->confirm.detail)) hub_status_error(b, b->run_message);
}

// Returns 1 once a project was removed, 2 after the module removal, and 0 for the other kinds and
// for a removal whose target is no longer valid.
u32 hub_confirm_apply(HubBackend *b) {
    u32 result = 0;
    switch (b->confirm.kind) {
    case HUB_CONFIRM_REMOVE_PROJECT: result = hub__apply_remove_project(b); break;
    case HUB_CONFIRM_UNINSTALL_ENGINE: hub_engines_uninstall(b, b->confirm.detail); break;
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
    // Closed last, whatever the outcome, so a request opened by one of the calls above would be
    // closed here too.
    b->confirm.open = 0;
    return result;
}
