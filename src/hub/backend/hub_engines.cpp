// The installed engines as the hub lists them: newest first, each with the
// names of its installed components.
#include "hub/backend/hub_backend.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static bool hub__is_source(const InstalledSdkEntry *e) { return cstr_equal(e->mode, "source"); }

const char *hub_engines_folder_name(HubBackend *b, u32 index, Allocator a) {
    const InstalledSdkEntry *e = &b->engines.list.entries[index];
    return engine_store_installed_version_dir(&a, b->engines_root, e->version, hub__is_source(e));
}

// Newest first; equal versions keep the store's order.
static void hub__sort_installed(InstalledSdkList *list) {
    for (u32 i = 1; i < list->count; i++) {
        InstalledSdkEntry moving = list->entries[i];
        u32 j = i;
        while (j > 0 && hub_version_compare(list->entries[j - 1].version, moving.version) < 0) {
            list->entries[j] = list->entries[j - 1];
            j--;
        }
        list->entries[j] = moving;
    }
}

static void hub__module_text(HubBackend *b, u32 index, char *out, u32 size) {
    ScratchArena scratch;
    InstalledComponentEntry components[8];
    const char *folder = hub_engines_folder_name(b, index, scratch.alloc());
    u32 count = engine_store_list_components(b->engines_root, folder, components, 8, nullptr);
    StringBuilder sb;
    sb_init(&sb, out, size);
    for (u32 i = 0; i < count; i++) {
        if (i) sb_append_char(&sb, '+');
        sb_append_cstr(&sb, components[i].name);
    }
}

// Room for a module text per listed engine; false when the allocator has
// none left (the texts past the room then read empty).
static bool hub__module_texts_reserve(HubInstalledEngines *e, Allocator a, u32 count) {
    if (count <= e->module_text_capacity) return true;
    u32 grown = e->module_text_capacity < 8 ? 8 : e->module_text_capacity;
    while (grown < count) grown *= 2;
    u64 bytes = (u64)grown * HUB_MODULE_TEXT_SIZE;
    void *texts = e->module_texts ? a.realloc(a.context, e->module_texts, bytes, 1) : alloc_bytes(a, bytes);
    if (!texts) return false;
    e->module_texts = (char (*)[HUB_MODULE_TEXT_SIZE])texts;
    e->module_text_capacity = grown;
    return true;
}

void hub_engines_list_refresh(HubBackend *b) {
    InstalledSdkList *list = &b->engines.list;
    HubInstalledEngines *engines = &b->engines;
    list->count = 0;
    if (engines->module_texts) memset(engines->module_texts, 0, (u64)engines->module_text_capacity * HUB_MODULE_TEXT_SIZE);
    if (!b->engines_root[0]) return;
    engine_store_list_sdks(b->engines_root, list, &b->allocator);
    hub__sort_installed(list);
    if (!hub__module_texts_reserve(engines, b->allocator, list->count))
        LOG_WARN("backend", "hub: no room for the module lists of % engines", list->count);
    for (u32 i = 0; i < list->count && i < engines->module_text_capacity; i++)
        hub__module_text(b, i, engines->module_texts[i], HUB_MODULE_TEXT_SIZE);
}

const char *hub_engines_module_text(const HubBackend *b, u32 index) {
    const HubInstalledEngines *e = &b->engines;
    return index < e->list.count && index < e->module_text_capacity ? e->module_texts[index] : "";
}

bool hub_engines_is_installed(HubBackend *b, const char *folder_name) {
    if (!folder_name || !folder_name[0]) return false;
    ScratchArena scratch;
    for (u32 i = 0; i < b->engines.list.count; i++)
        if (cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), folder_name)) return true;
    return false;
}
