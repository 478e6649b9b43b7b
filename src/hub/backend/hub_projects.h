// The project registry and everything done to a registered project: the
// table of at most 256 projects and its file "projects.jxt", the few keys
// read from each project file, the engine a project resolves to, creating a
// project through the engine's build tool, running it with a progress pipe
// and a run log, stopping it, and switching or restoring its engine.
// Everything here runs on lane 0 and takes the backend record first.
#pragma once
#include "engine/gpu/gpu.h"
#include "engine/store/engine_store.h"
#include "lib/blob_asset.h"
#include "lib/proc_progress.h"
#include "os/os_files.h"
#include "os/os_read.h"

struct HubBackend;
struct HubPicture;
struct HubFileWork;
struct HubRunLog;

enum : u32 {
    HUB_MAX_PROJECTS = 256,
    HUB_RUN_LOGS_KEPT = 20,
};

// Build stages: the kind of the build tool's progress records.
enum : u32 {
    HUB_STAGE_NONE = 0,
    HUB_STAGE_ASSETS = 1,
    HUB_STAGE_COMPILING = 2,
    HUB_STAGE_LINKING = 3,
    HUB_STAGE_LAUNCHING = 4,
    HUB_STAGE_RUNNING = 6,
    HUB_STAGE_FINISHING = 7,
    HUB_STAGE_FAILED = 8,
};

// What `hub_projects_register` answers.
enum : u32 {
    HUB_REGISTER_ADDED = 0,
    HUB_REGISTER_NO_PROJECT_FILE = 1,
    HUB_REGISTER_ALREADY_LISTED = 2,
    HUB_REGISTER_FULL = 3,
    HUB_REGISTER_UNSTORABLE = 4, // the folder's path cannot be written into the registry
};

struct HubPublishResult;

// One registered project. Texts are NUL-terminated within their size.
struct HubProjectEntry {
    char name[128];
    char folder[512];        // '/' separators, no trailing '/'
    char config_folder[512]; // holds the project file: the folder or its "app"
    char engine_version[ENGINE_STORE_FOLDER_SIZE]; // the pin, an engine folder name; empty: not version-pinned
    char engine_folder[512];
    char file_name[128];
    u64 project_id_hash;
    u32 no_project_file;
    u32 project_file_unreadable; // it exists but cannot be used: unreadable, too large, damaged
    char project_file_problem[96]; // why, shown on the card ("it is not a text file")
    u32 engine_missing;
    u32 engine_sources;
    // the run
    u32 running;
    OsProcess process;
    u32 exited; // one frame: the backend tick clears it
    i32 exit_code;
    u64 start_time_ms; // taken before the game can start: its crash records are newer
    u32 launched;
    char log_path[512];
    char agent[16];
    HubRunLog *run_log; // written by the hub's file thread; log_path is set once it is open
    RecordChannel progress;
    ProgressRecord last_record; // kind: the build stage; text: the run message
    u32 run_active;
    f32 run_time;
    char run_target[16];
    GpuTexture preview;
    HubPicture *preview_load; // the preview being read and decoded off the frame
    // HUB_PICTURE_NONE or _TOO_LARGE when the picture threads refused the
    // preview file (its path's name hash) as it was when it was asked for;
    // 0 otherwise. A refresh keeps it while the file stays the same.
    u32 preview_refused;
    u64 preview_path_hash;
    FileStat preview_file;
    u32 serve_found;
    f32 serve_poll_timer;
    HubFileWork *serve_look; // the address file looked for by the file thread
    HubFileWork *run_check;  // Run asked for: the build tool looked for before it starts
    HubFileWork *run_start;  // then started by the file thread
    HubFileWork *terminal_check; // the build tool looked for and the terminal opened with the run's command
    char device_id[40];
    u32 release;
    u32 publish_target;
    u32 multi_thread;
    HubPublishResult *publish_result;
};

// The blob form of "projects.jxt".
struct HubProjectEntryBlob {
    StringBlob name;
    StringBlob path;
};
struct HubRegistryBlob {
    BlobAssetHeader header;
    BlobPtr projects; // HubProjectEntryBlob
    BlobPtr run_targets;
    BlobPtr device_udids;
    BlobPtr run_builds;        // "release" or empty
    BlobPtr publish_platforms; // a publish target key or empty
    BlobPtr publish_threads;   // "multi" or empty
    BlobPtr ai_tools;
};
static_assert(sizeof(HubProjectEntryBlob) == 16);
static_assert(sizeof(HubRegistryBlob) == 168);

extern const TypeDesc TYPE_DESC_HUB_PROJECT_ENTRY_BLOB;
extern const TypeDesc TYPE_DESC_HUB_REGISTRY_BLOB;
// The two types, as one table for type_table_register.
extern const TypeDesc *const HUB_REGISTRY_TYPES[2];

// ---- the registry ----
// Zero-fills the backend, makes its arenas, sets the data paths and loads the
// registry; "user data dir unavailable" in the run message without a data root.
void hub_projects_init(HubBackend *b);
// True when the file is missing or was read; the refresh runs either way
// except for a missing file.
bool hub_projects_registry_load(HubBackend *b);
// Rewrites "projects.jxt" whole through a temporary file; failures go to the
// log and the run message.
void hub_projects_registry_save(HubBackend *b);
const TypeDesc *hub_projects_registry_type();
// HUB_REGISTER_*.
u32 hub_projects_register(HubBackend *b, const char *folder, const char *display_name);
// The "Add local project" pick: the folder is looked at (and the list
// refreshed) by the hub's file thread, hub_projects_add_poll adds it once
// that lands; the outcome goes to the toast.
void hub_projects_add(HubBackend *b, const char *folder);
void hub_projects_add_poll(HubBackend *b);
// The toast of a registration's outcome (HUB_REGISTER_*; added: the last entry).
void hub_projects_add_told(HubBackend *b, u32 result);
// The checks of a registration that need no disk (HUB_REGISTER_FULL,
// _ALREADY_LISTED; else _ADDED), the folder as it is stored into `out`.
u32 hub_projects_register_precheck(HubBackend *b, const char *folder, char *out, u32 size);
// A new entry for a folder with its project file in `config_folder`; null
// when the folder's path cannot be stored in the registry.
HubProjectEntry *hub_projects_register_entry(HubBackend *b, const char *folder, const char *config_folder);
// The entry's name: its project file's, else `display_name`, else its folder's.
void hub_projects_register_name(HubProjectEntry *e, const char *display_name);
// One folder looked at by the hub's file thread as a registration looks at
// it (null without memory); once done, whether it holds a project file, and
// its registration (HUB_REGISTER_*) from what was found. The caller lets
// go of the look.
HubFileWork *hub_projects_folder_look(HubBackend *b, const char *folder);
bool hub_projects_folder_found(HubFileWork *look);
u32 hub_projects_register_looked(HubBackend *b, HubFileWork *look, const char *display_name);
void hub_projects_remove(HubBackend *b, u32 index);
void hub_projects_refresh(HubBackend *b);
// Starts loading the project's "preview.png" off the frame, to the size
// the Projects page shows it at (the previous preview is let go at once);
// the texture comes with a later tick. A file refused before and not
// changed since is not read again: the card keeps its placeholder.
void hub_projects_preview_load(HubProjectEntry *e, Allocator a);
// The same with the file's state already looked at (off the frame).
void hub_projects_preview_take(HubProjectEntry *e, const FileStat *file);
// One look at each preview being loaded: a decoded one becomes the card's
// texture, a refused one leaves the card without a preview (and is
// remembered with its file).
void hub_projects_previews_tick(HubBackend *b);
void hub_projects_info_read(const char *project_file, HubProjectEntry *e);
// A project's "jxproject.jxt" whole into `a`; one larger than any real
// project file is not read (WARN names it and its size). ok 0 then and for
// every other failure of a whole-file read.
OsFileData hub_projects_file_read(const char *path, Allocator a);
void hub_projects_engine_pin(const char *config_folder, const char *engine, char *out, u32 out_size);
// The folder holding "jxproject.jxt" (the folder or its "app"), in `a`.
bool hub_projects_find_config(const char *folder, Allocator a, const char **out_folder);
const char *hub_projects_config_dir(const HubProjectEntry *e);
// "<config folder>/jxproject.jxt" in `a`.
const char *hub_projects_file_path(const char *config_folder, Allocator a);
// The engine folder, else "<config folder>/jx", in `a`.
const char *hub_projects_engine_dir(const HubProjectEntry *e, Allocator a);
bool hub_projects_has_app_dir(const HubProjectEntry *e);
// The offered run targets in order (the host's own, "wasm", "wasm ios"); the count written.
u32 hub_projects_run_targets(HubBackend *b, u32 index, const char **out, u32 capacity);
const char *hub_projects_run_target(HubBackend *b, u32 index, const char *const *offered, u32 count);
bool hub_projects_reveal(HubBackend *b, u32 index);
bool hub_projects_default_location(char *out, u32 size);
i32 hub_version_compare(const char *a, const char *b);

// ---- creation ----
bool hub_projects_name_valid(const char *name);
// What the name rule refuses in `name`, in the user's words (every error
// begins "Name "); null for a valid name.
const char *hub_projects_name_error(const char *name);
bool hub_projects_can_create(HubBackend *b);
void hub_projects_create_submit(HubBackend *b, const char *location);
void hub_projects_form_engine_sync(HubBackend *b);
// Asks for a project to be made: false (the run message says why) for a
// name the rule refuses or no location. The location, the project's folder
// and the engine are looked at by the hub's file thread, the build tool
// started after, and the project registered from another look once the
// tool is done: hub_projects_create_step carries it on.
bool hub_projects_create(HubBackend *b, const char *name, const char *location, const char *engine);
enum HubCreateStep : u32 {
    HUB_CREATE_GOING = 0,
    HUB_CREATE_DONE = 1,    // made and registered: the run message says so
    HUB_CREATE_FAILED = 2,  // the build tool failed, or its project could not be added
    HUB_CREATE_REFUSED = 3, // refused before the build tool ran
};
// One frame's step of the creation under way (create.running): HubCreateStep.
u32 hub_projects_create_step(HubBackend *b);
// The newest engine folder under `engines_root` that holds the build tool.
bool hub_projects_find_engine_in(const char *engines_root, char *out, u32 out_size);

// ---- the build tool ----
// The build tool's path in an engine folder, in `a`.
const char *hub_engine_build_tool_path(Allocator a, const char *engine_folder);
// An engine folder is installed when it holds the build tool.
bool hub_engine_has_build_tool(const char *engine_folder);
// The same look, taken by the hub's file thread (null without memory);
// once it is done, whether the tool was there. The caller lets go of it.
HubFileWork *hub_engine_build_tool_look(const char *engine_folder);
bool hub_engine_build_tool_found(HubFileWork *look);
// The command line of a build tool call: the tool in the engine folder, then
// the arguments. Null when the folder cannot be put on a command line (it
// holds a double quote).
const char *hub_projects_jxbuild_command(Allocator a, const char *engine_folder, const char *arguments);
// `text` as one argument of a command line, quoted when it needs to be, in `a`.
const char *hub_command_line_quote(Allocator a, const char *text);
// The platform key of this host.
const char *hub_host_platform();

// ---- runs ----
struct HubRunCommand {
    const char *command_line;
    const char *working_folder;
    const char *target;
    const char *error;
};
void hub_projects_launch(HubBackend *b, u32 index);
// Asks for a run: false (the run message says why) when it cannot start
// now. The engine's build tool is looked for off the frame; the run starts
// with a later hub_processes_tick, or is refused then (a launched one's
// refusal goes to the toast).
bool hub_projects_run(HubBackend *b, u32 index);
bool hub_projects_run_command(HubBackend *b, u32 index, Allocator a, HubRunCommand *out);
// Asks for the run's command in a terminal: it opens with a later
// hub_processes_tick once the build tool was found off the frame (a
// terminal that fails to open is told in the toast).
bool hub_projects_run_in_terminal(HubBackend *b, u32 index);
// Kills the whole process tree; waits at most a few seconds.
void hub_projects_stop(HubBackend *b, u32 index);
bool hub_projects_open_log(HubBackend *b, u32 index);
void hub_projects_drain_output(HubProjectEntry *e, u32 rounds);
// The run's log handed its close (after the output drained into it).
void hub_projects_run_log_end(HubProjectEntry *e);
const char *hub_projects_log_name(Allocator a, const char *name);
void hub_projects_logs_prune(const char *folder, const HubProjectEntry *e, u32 keep);
// The same by the project's file-safe name (hub_projects_log_name).
void hub_projects_logs_prune_named(const char *folder, const char *safe_name, u32 keep);

// A run's log ("<folder>/<name>-<time>.log" as `path`): opened by the hub's
// file thread, its folder made first and the project's logs beyond the
// newest `keep` deleted once it is open. Null without memory.
HubRunLog *hub_run_log_start(const char *folder, const char *path, const char *project_name, u32 keep);
// The log's path once it is open; null while the open waits or after it failed.
const char *hub_run_log_opened(HubRunLog *log);
// Whether the open has not run yet.
bool hub_run_log_waiting(const HubRunLog *log);
// Hands output to the log in the order given; never waits. Output the disk
// is too far behind to take is dropped, and the log says so where it went.
void hub_run_log_write(HubRunLog *log, const void *bytes, u64 size);
// Closes the log after everything handed to it; the record goes with it.
// Null is ignored.
void hub_run_log_close(HubRunLog *log);
const char *hub_projects_run_device(HubBackend *b, u32 index);
// The per-frame process poll: runs, the build-tools check and install.
void hub_processes_tick(HubBackend *b);

// ---- engine switch and restore ----
// Starts the switch or the restore: false, with the reason in the run
// message, when it cannot (an index out of range, a running project, no
// version or no pin, one already under way). The rest runs over later
// ticks (the build tool looked for by the file thread, then run in the
// project's folder, given up at 30 s), and the toast says how it went.
bool hub_projects_use_engine(HubBackend *b, u32 index, const char *version);
bool hub_projects_restore(HubBackend *b, u32 index);
bool hub_projects_engine_command_busy(const HubBackend *b);
// A backend step: moves a switch or restore under way along.
void hub_projects_engine_command_tick(HubBackend *b);
// The whole list looked at again by the file thread as hub_projects_refresh
// looks at it (null without memory); once it is done, refresh_looked sets
// what it found in the projects still listed (by folder) and lets it go.
HubFileWork *hub_projects_refresh_look(HubBackend *b);
void hub_projects_refresh_looked(HubBackend *b, HubFileWork *look);

// ---- test hooks (not called by the program) ----
// The wait's limit in milliseconds; 0 restores the 30 s.
void hub_projects_test_set_command_limit(u32 ms);
