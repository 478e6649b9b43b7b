// The installed engines as the hub lists them: newest first, each with the
// names of its installed components; the default engine, and whether a
// project's engine has a module.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "os/os.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Keeps the installed engines newest first, with each engine's module records and joined module
// text in parallel arrays under the same index. The list is filled in place by
// hub_engines_list_refresh, or copied from an EngineLook that was filled off the frame. Each
// replacement raises list_generation, and a polled look that started under an older number is
// dropped. The lookups by folder and by index read whatever listing was taken last, not the disk.
bool hub_engine_is_source(const InstalledSdkEntry *e) { return cstr_equal(e->mode, "source"); }

// The name depends on the edition as well as the version. The index is not checked, so callers
// keep it below list.count.
const char *hub_engines_folder_name(HubBackend *b, u32 index, Allocator a) {
    const InstalledSdkEntry *e = &b->engines.list.entries[index];
    return engine_store_installed_version_dir(&a, b->engines_root, e->version, hub_engine_is_source(e));
}

// Newest first; equal versions keep the store's order.
static void hub__sort_installed(InstalledSdkList *list) {
    for (u32 i = 1; i < list->count; i++) {
        InstalledSdkEntry moving = list->entries[i];
        u32 j = i;
        // The strict comparison is what keeps equal versions in order. For 1.0, 1.2, 1.1 the first
        // pass gives 1.2, 1.0, 1.1 and the second moves 1.1 ahead of 1.0.
        while (j > 0 && hub_version_compare(list->entries[j - 1].version, moving.version) < 0) {
            list->entries[j] = list->entries[j - 1];
            j--;
        }
        list->entries[j] = moving;
    }
}

// The engine's installed components, and their names joined by "+".
static void hub__engine_modules(const char *engines_root, const InstalledSdkEntry *e, HubEngineModules *modules,
                                char *text, u32 size) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *folder = engine_store_installed_version_dir(&a, engines_root, e->version, hub_engine_is_source(e));
    memset(modules, 0, sizeof *modules);
    // At most HUB_MAX_MODULE_ROWS (8) components are asked for, the size of the entries array.
    modules->count =
        engine_store_list_components(engines_root, folder, modules->entries, HUB_MAX_MODULE_ROWS, &modules->missing);
    StringBuilder sb;
    sb_init(&sb, text, size);
    for (u32 i = 0; i < modules->count; i++) {
        // The separator goes before every name but the first: core and net give "core+net".
        if (i) sb_append_char(&sb, '+');
        sb_append_cstr(&sb, modules->entries[i].name);
    }
}

// Room for `count` entries and their module texts; false (logged) when
// there is none.
static bool hub__engines_reserve(HubBackend *b, u32 count) {
    HubInstalledEngines *engines = &b->engines;
    InstalledSdkList *list = &engines->list;
    if (count > list->capacity) {
        // The reserve may move the block, so it works through an untyped pointer that is stored
        // back afterwards.
        void *entries = list->entries;
        if (!hub_array_reserve(b->allocator, &entries, &list->capacity, count, sizeof(InstalledSdkEntry))) return false;
        list->entries = (InstalledSdkEntry *)entries;
    }
    // The two arrays grow separately and the second is not tried when the first fails. Their
    // capacities can differ, which is why readers check the capacity of the array they use.
    if (hub_array_reserve(b->allocator, (void **)&engines->module_texts, &engines->module_text_capacity, count,
                          HUB_MODULE_TEXT_SIZE) &&
        hub_array_reserve(b->allocator, (void **)&engines->modules, &engines->modules_capacity, count,
                          sizeof(HubEngineModules)))
        return true;
    LOG_WARN("backend", "hub: no room for the module lists of % engines", count);
    return false;
}

void hub_engines_list_refresh(HubBackend *b) {
    InstalledSdkList *list = &b->engines.list;
    HubInstalledEngines *engines = &b->engines;
    // Raised before the early return, so even a list emptied for lack of a root outdates a look
    // already under way.
    engines->list_generation++;
    list->count = 0;
    // The whole capacity is cleared, so no row keeps the text of an engine that stood there
    // before. The product is taken in 64 bits.
    if (engines->module_texts) memset(engines->module_texts, 0, (u64)engines->module_text_capacity * HUB_MODULE_TEXT_SIZE);
    if (!b->engines_root[0]) return;
    engine_store_list_sdks(b->engines_root, list, &b->allocator);
    // Must come before the modules are read, as their rows are matched to engines by index alone.
    hub__sort_installed(list);
    // A failure here is not fatal: the engines stay listed, and the loop stops at the smaller
    // capacity.
    hub__engines_reserve(b, list->count);
    for (u32 i = 0; i < list->count && i < engines->module_text_capacity && i < engines->modules_capacity; i++)
        hub__engine_modules(b->engines_root, &list->entries[i], &engines->modules[i], engines->module_texts[i],
                            HUB_MODULE_TEXT_SIZE);
}

// ---- the look from the file thread ----

enum : u32 { HUB_ENGINE_LOOK_MAX = 256 };

// The engines folder listed as hub_engines_list_refresh lists it.
struct EngineLook {
    // Copied in, so the run needs nothing from the backend and can work on another thread.
    char root[512];
    u32 count;
    InstalledSdkEntry entries[HUB_ENGINE_LOOK_MAX];
    char module_texts[HUB_ENGINE_LOOK_MAX][HUB_MODULE_TEXT_SIZE];
    HubEngineModules modules[HUB_ENGINE_LOOK_MAX];
};

static void hub__engine_look_run(void *bytes) {
    EngineLook *look = (EngineLook *)bytes;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    InstalledSdkList list = {};
    // The list lives in this function's scratch arena, so its entries are copied into the look
    // before it returns.
    engine_store_list_sdks(look->root, &list, &a);
    hub__sort_installed(&list);
    // Cut after sorting, so the oldest are the ones dropped: of 300 engines the 256 newest remain.
    look->count = min_u32(list.count, HUB_ENGINE_LOOK_MAX);
    for (u32 i = 0; i < look->count; i++) {
        look->entries[i] = list.entries[i];
        hub__engine_modules(look->root, &list.entries[i], &look->modules[i], look->module_texts[i],
                            HUB_MODULE_TEXT_SIZE);
    }
}

struct HubEngineListing {
    EngineLook look;
};

// Does the listing on the calling thread and touches no backend. The result must go to
// hub_engines_listing_take or hub_engines_listing_free.
HubEngineListing *hub_engines_listing_make(const char *engines_root) {
    HubEngineListing *l = (HubEngineListing *)os_mem_alloc(sizeof(HubEngineListing));
    if (!l) return nullptr;
    memset(l, 0, sizeof *l);
    cstr_copy(l->look.root, engines_root, sizeof l->look.root);
    hub__engine_look_run(&l->look);
    return l;
}

// The list becomes `look`'s, newer than any look begun before.
static bool hub__engines_take(HubBackend *b, const EngineLook *look) {
    HubInstalledEngines *engines = &b->engines;
    // Room is made before anything is replaced, so a failure leaves the old entries and their
    // count in place.
    if (!engines->list.owner || !hub__engines_reserve(b, look->count)) return false;
    engines->list_generation++;
    engines->list.count = look->count;
    if (engines->module_texts) memset(engines->module_texts, 0, (u64)engines->module_text_capacity * HUB_MODULE_TEXT_SIZE);
    // With no engines the arrays may still be null, and memcpy must not be given null even for
    // zero bytes.
    if (look->count) {
        memcpy(engines->list.entries, look->entries, (u64)look->count * sizeof(InstalledSdkEntry));
        memcpy(engines->module_texts, look->module_texts, (u64)look->count * HUB_MODULE_TEXT_SIZE);
        memcpy(engines->modules, look->modules, (u64)look->count * sizeof(HubEngineModules));
    }
    return true;
}

void hub_engines_listing_take(HubBackend *b, HubEngineListing *listing) {
    if (!listing) {
        // No memory for the listing: the next look brings the list.
        hub_engines_look_start(b);
        return;
    }
    // The listing is freed whether or not it was taken, so the caller must not use it afterwards.
    hub__engines_take(b, &listing->look);
    hub_engines_listing_free(listing);
}

void hub_engines_listing_free(HubEngineListing *listing) {
    if (listing) os_mem_free(listing, sizeof *listing);
}

bool hub_engines_look_start(HubBackend *b) {
    HubInstalledEngines *engines = &b->engines;
    // One look at a time, and none without an engines folder to list.
    if (engines->look || !b->engines_root[0]) return false;
    EngineLook *look = (EngineLook *)os_mem_alloc(sizeof(EngineLook));
    if (!look) return false;
    hub_copy(look->root, b->engines_root);
    engines->look = hub_file_look_start(hub__engine_look_run, look, sizeof *look);
    // Remembers which list the look started from; the poll compares it with the number current by
    // then.
    engines->look_generation = engines->list_generation;
    // Freed at once, started or not: the poll reads the result from the work's own bytes, not from
    // this block.
    os_mem_free(look, sizeof *look);
    return engines->look != nullptr;
}

bool hub_engines_look_poll(HubBackend *b) {
    HubInstalledEngines *engines = &b->engines;
    if (!engines->look || !hub_file_work_done(engines->look)) return false;
    // A look started at generation 4 is dropped if a refresh has since made it 5. The work is
    // released either way, and false covers both a dropped look and one still running.
    EngineLook *look = (EngineLook *)hub_file_work_bytes(engines->look);
    // A list made since the look began is newer than what it saw.
    bool taken = engines->look_generation == engines->list_generation && hub__engines_take(b, look);
    hub_file_work_release(engines->look);
    engines->look = nullptr;
    return taken;
}

// The pointer leads into the live array, so it must not be kept across a refresh or a taken look,
// which can move or overwrite the rows.
const HubEngineModules *hub_engines_modules_of(HubBackend *b, const char *folder) {
    ScratchArena scratch;
    for (u32 i = 0; i < b->engines.list.count && i < b->engines.modules_capacity; i++)
        if (cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), folder)) return &b->engines.modules[i];
    return nullptr;
}

const char *hub_engines_module_text(const HubBackend *b, u32 index) {
    const HubInstalledEngines *e = &b->engines;
    // Both bounds matter: the list can be longer than the text array when room for the texts ran
    // out.
    return index < e->list.count && index < e->module_text_capacity ? e->module_texts[index] : "";
}

bool hub_engines_is_installed(HubBackend *b, const char *folder_name) {
    if (!folder_name || !folder_name[0]) return false;
    ScratchArena scratch;
    for (u32 i = 0; i < b->engines.list.count; i++)
        if (cstr_equal(hub_engines_folder_name(b, i, scratch.alloc()), folder_name)) return true;
    return false;
}

void hub_engines_make_default(HubBackend *b, u32 engine_index) {
    if (engine_index >= b->engines.list.count) return;
    ScratchArena scratch;
    // The default is stored by folder name, since an index shifts whenever the list is made again.
    const char *folder = hub_engines_folder_name(b, engine_index, scratch.alloc());
    if (hub_settings_set_default_engine(b, folder))
        hub_status_ok(b, format_string(scratch.alloc(), "v% is now default", folder).value);
    else hub_status_error(b, "failed to save default");
}

bool hub_engines_has_module(HubBackend *b, u32 index, const char *module) {
    // The index is a project's, not an engine's; the engine's row is looked up below.
    JX_ASSERT(index < b->project_count);
    if (b->projects[index].engine_sources) return true;
    u32 row = 0;
    if (!hub_publish_engine_row(b, index, &row)) return false;
    return cstr_contains(hub_engines_module_text(b, row), module);
}
