// Projects looked at by the hub's file thread: Add Existing's folder, and
// the list refreshed after it, as hub_projects_register and
// hub_projects_refresh look at them (the project file found and read, its
// engine's build tool, the preview's file), the frame taking the answer
// once it lands. The frame keeps every check that needs no disk.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/thread_context.h"
#include "os/os.h"

// One project as the file thread found it.
struct HubProjectLook {
    HubProjectEntry e; // folder in; config folder and the project file's keys out
    b32 has_file;
    FileStat preview;
};

// The folder to add (last) after the listed ones, for the refresh after it.
struct HubProjectsLook {
    u32 count;
    HubProjectLook looks[1]; // count of them
};

static void hub__project_look(HubProjectLook *l) {
    HubProjectEntry *e = &l->e;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *found = nullptr;
    l->has_file = hub_projects_find_config(e->folder, a, &found);
    hub_copy(e->config_folder, l->has_file ? found : e->folder);
    l->preview = os_file_stat(format_string(a, "%/preview.png", hub_projects_config_dir(e)).value);
    e->engine_missing = 0;
    e->engine_version[0] = 0;
    if (!l->has_file) return;
    hub_projects_info_read(hub_projects_file_path(e->config_folder, a), e);
    if (e->engine_version[0]) e->engine_missing = !hub_engine_has_build_tool(hub_projects_engine_dir(e, a));
}

static void hub__projects_look_run(void *bytes) {
    HubProjectsLook *look = (HubProjectsLook *)bytes;
    for (u32 i = 0; i < look->count; i++) hub__project_look(&look->looks[i]);
}

// What a refresh sets in a listed project, from its look.
static void hub__refresh_from(HubProjectEntry *e, const HubProjectLook *l) {
    const HubProjectEntry *seen = &l->e;
    hub_copy(e->config_folder, seen->config_folder);
    hub_projects_preview_take(e, &l->preview);
    e->engine_missing = 0;
    e->no_project_file = !l->has_file;
    e->project_file_unreadable = 0;
    e->project_file_problem[0] = 0;
    e->engine_version[0] = 0;
    e->project_id_hash = 0;
    if (!l->has_file) return;
    hub_copy(e->engine_version, seen->engine_version);
    hub_copy(e->file_name, seen->file_name);
    e->project_id_hash = seen->project_id_hash;
    e->project_file_unreadable = seen->project_file_unreadable;
    hub_copy(e->project_file_problem, seen->project_file_problem);
    hub_copy(e->engine_folder, seen->engine_folder);
    e->engine_sources = seen->engine_sources;
    e->engine_missing = seen->engine_missing;
}

static i32 hub__listed(const HubBackend *b, const char *folder) {
    for (u32 i = 0; i < b->project_count; i++)
        if (cstr_equal(b->projects[i].folder, folder)) return (i32)i;
    return -1;
}

// The registration of the folder looked at, as hub_projects_register
// would have answered it.
static u32 hub__register_from(HubBackend *b, const HubProjectLook *l, const char *display_name) {
    char folder[512];
    u32 checked = hub_projects_register_precheck(b, l->e.folder, folder, sizeof folder);
    if (checked != HUB_REGISTER_ADDED) return checked;
    if (!l->has_file) return HUB_REGISTER_NO_PROJECT_FILE;
    HubProjectEntry *e = hub_projects_register_entry(b, folder, l->e.config_folder);
    if (!e) return HUB_REGISTER_UNSTORABLE;
    hub__refresh_from(e, l);
    hub_projects_register_name(e, display_name);
    hub_projects_registry_save(b);
    return HUB_REGISTER_ADDED;
}

// The folders of the listed projects (when `with_list`) and `folder` last,
// handed to the file thread.
static HubFileWork *hub__look_start(HubBackend *b, const char *folder, bool with_list) {
    u32 listed = with_list ? b->project_count : 0;
    u32 count = listed + (folder ? 1 : 0);
    u64 size = sizeof(HubProjectsLook) + (u64)(count ? count - 1 : 0) * sizeof(HubProjectLook);
    HubProjectsLook *look = (HubProjectsLook *)os_mem_alloc(size);
    if (!look) return nullptr;
    look->count = count;
    for (u32 i = 0; i < listed; i++) hub_copy(look->looks[i].e.folder, b->projects[i].folder);
    if (folder) hub_copy(look->looks[count - 1].e.folder, folder);
    HubFileWork *work = hub_file_work_start(hub__projects_look_run, look, size);
    os_mem_free(look, size);
    return work;
}

static const HubProjectLook *hub__looked(HubFileWork *work) {
    JX_ASSERT(hub_file_work_done(work));
    HubProjectsLook *look = (HubProjectsLook *)hub_file_work_bytes(work);
    return &look->looks[look->count - 1];
}

HubFileWork *hub_projects_folder_look(HubBackend *b, const char *folder) { return hub__look_start(b, folder, false); }

bool hub_projects_folder_found(HubFileWork *look) { return hub__looked(look)->has_file; }

u32 hub_projects_register_looked(HubBackend *b, HubFileWork *look, const char *display_name) {
    return hub__register_from(b, hub__looked(look), display_name);
}

// The looked-at projects still listed take what was found, by folder.
static void hub__refresh_listed(HubBackend *b, const HubProjectsLook *look, u32 count) {
    for (u32 i = 0; i < count; i++) {
        i32 at = hub__listed(b, look->looks[i].e.folder);
        if (at >= 0) hub__refresh_from(&b->projects[at], &look->looks[i]);
    }
}

HubFileWork *hub_projects_refresh_look(HubBackend *b) { return hub__look_start(b, nullptr, true); }

void hub_projects_refresh_looked(HubBackend *b, HubFileWork *look) {
    const HubProjectsLook *looked = (const HubProjectsLook *)hub_file_work_bytes(look);
    hub__refresh_listed(b, looked, looked->count);
    hub_file_work_release(look);
}

void hub_projects_add(HubBackend *b, const char *folder) {
    char copy[512];
    u32 refused = hub_projects_register_precheck(b, folder, copy, sizeof copy);
    if (refused != HUB_REGISTER_ADDED) return hub_projects_add_told(b, refused);
    if (b->adding) {
        hub_status_error(b, "a project is already being added");
        return;
    }
    b->adding = hub__look_start(b, copy, true);
    if (!b->adding) hub_status_error(b, "no memory to add the project");
}

void hub_projects_add_poll(HubBackend *b) {
    if (!b->adding || !hub_file_work_done(b->adding)) return;
    HubProjectsLook *look = (HubProjectsLook *)hub_file_work_bytes(b->adding);
    u32 result = hub__register_from(b, &look->looks[look->count - 1], nullptr);
    if (result == HUB_REGISTER_ADDED) {
        // The refresh after it: the list as it is now, each by its folder.
        hub__refresh_listed(b, look, look->count - 1);
    }
    hub_file_work_release(b->adding);
    b->adding = nullptr;
    hub_projects_add_told(b, result);
}
