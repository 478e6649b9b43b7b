// The hub's settings as the backend keeps them: read from "hub.jxt" once
// at start-up, written whole by the file thread whenever one changes. The document and its
// load and save are the engine store's (JxHubConfig, HubSettings); this is
// what the hub's settings mean to the backend.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

void hub_settings_load(HubBackend *b) {
    if (!b->settings_path[0]) return;
    JxHubConfig *config = nullptr;
    if (!engine_store_config_load(b->settings_path, &config, &b->allocator) || !config) return;
    String version = blob_string_get(&config->default_version);
    String choice = blob_string_get(&config->install_choice);
    if (version.len < sizeof b->default_version)
        cstr_copy_n(b->default_version, sizeof b->default_version, version.value, version.len);
    else
        LOG_WARN("backend", "hub: default engine % in % is longer than the 31 characters the setting keeps; no default", version,
                 b->settings_path);
    cstr_copy_n(b->install_choice, sizeof b->install_choice, choice.value, choice.len);
}

// The document's text made here, written by the file thread: false only
// when there is nowhere to save or no text could be made; a failed write is
// told in the toast.
static bool hub__settings_write(HubBackend *b, const HubSettings *settings, const char *failure) {
    if (!b->settings_path[0]) return false;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    StringBuilder sb;
    sb_create(&sb, 4096, &a);
    if (!engine_store_config_text(settings, &sb)) {
        LOG_ERROR("backend", "hub: the settings for % could not be written as text", b->settings_path);
        return false;
    }
    hub_save_file(b, b->settings_path, sb.buf, sb.len, failure);
    return true;
}

bool hub_settings_save(HubBackend *b) {
    HubSettings settings = {};
    settings.default_version = b->default_version;
    settings.install_choice = b->install_choice;
    return hub__settings_write(b, &settings, "failed to save Tolvar Studio settings");
}

bool hub_settings_set_default_engine(HubBackend *b, const char *folder_name) {
    if (strlen(folder_name) >= sizeof b->default_version) {
        LOG_WARN("backend", "hub: default engine % is longer than the 31 characters the setting keeps; not saved", folder_name);
        return false;
    }
    HubSettings settings = {};
    settings.default_version = folder_name;
    settings.install_choice = b->install_choice;
    if (!hub__settings_write(b, &settings, "failed to save default")) return false;
    hub_copy(b->default_version, folder_name);
    return true;
}
