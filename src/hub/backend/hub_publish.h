// Publishing a project through its engine's build tool: the targets, whether
// a project may publish to one now, the one publish job and each project's
// last result with its outputs; the Publish page's settings (read from and
// written back into "jxproject.jxt" through the line editor) and the build
// tool's signing query. Everything runs on lane 0 in the backend's frame;
// the project file and the outputs folder are read and written by the hub's
// file thread, their answers taken in a later frame.
#pragma once
#include "hub/backend/hub_child_log.h"
#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_project_file.h"
#include "hub/backend/hub_projects.h"

struct HubBackend;

enum HubPublishTarget : u32 {
    HUB_PUBLISH_NONE = 0,
    HUB_PUBLISH_MACOS = 1,
    HUB_PUBLISH_IOS = 2,
    HUB_PUBLISH_WEB = 3,
    HUB_PUBLISH_DESKTOP = 4, // this host's own desktop target
};

enum : u32 {
    HUB_PUBLISH_MAX_OUTPUTS = 3,
    HUB_SIGNING_MAX = 16,
    HUB_SIGNING_OUTPUT_SIZE = 16384,
    HUB_SIGNING_LIMIT_MS = 20000,
};

// What hub_publish_check_target answers.
enum : u32 {
    HUB_PUBLISH_OK = 0,
    HUB_PUBLISH_TOOLS_MISSING = 2,
    HUB_PUBLISH_MODULE_MISSING = 3,
    HUB_PUBLISH_NO_TEAM = 4,
};

// The seven settings of the Publish page, NUL-terminated texts.
struct HubPublishSettings {
    char product_name[256];
    char version[256];
    char bundle_id[256]; // macos_bundle_id, else ios_bundle_id; written to both
    char icon[512];
    char macos_signing_identity[256];
    char macos_notary_profile[256];
    char ios_team_id[256];
};
static_assert(sizeof(HubPublishSettings) == 2048);

struct HubSigningTeam {
    char id[16];
    char name[128];
};

// The project it belongs to is the Publish page's (HubPublishPage).
struct HubSigningInfo {
    u32 open_count;
    HubPublishSettings saved;
    u32 settings_loaded;
    // The page's settings being read; `saved` holds them once it lands.
    HubFileWork *settings_read;
    // Bumped when the page opens and when its settings land: the form
    // loads `saved` again whenever it moves.
    u32 settings_generation;
    // Save's rewrite of the project file, and what it writes.
    HubFileWork *save;
    HubPublishSettings saving;
    u32 save_generation; // settings_generation when the save was asked for
    u32 query_running;
    u32 query_done; // the last query exited 0 and its answer parsed
    HubFileWork *query_start; // the build tool being started by the file thread
    OsProcess query_process;
    u64 query_start_ns;
    char *output; // HUB_SIGNING_OUTPUT_SIZE bytes from the backend's arena, made once
    u32 output_len;
    char identities[HUB_SIGNING_MAX][256];
    u32 identity_count;
    HubSigningTeam teams[HUB_SIGNING_MAX];
    u32 team_count;
};

enum HubPublishStep : u32 {
    HUB_PUBLISH_STEP_READING = 0,  // the project file's names and settings
    HUB_PUBLISH_STEP_BUILDING = 1, // the build tool runs
    HUB_PUBLISH_STEP_LISTING = 2,  // its outputs are looked at
    HUB_PUBLISH_STEP_STARTING = 3, // the build tool is started
};

// Running from the click until the outputs are listed: the tool starts once
// the file thread has read the project file, and its result shows once the
// file thread has looked at what it left.
struct HubPublishJob {
    u32 running;
    HubPublishStep step;
    HubFileWork *look; // the read before the tool, its start, or the listing after it
    i32 project_index;
    HubPublishTarget target;
    u32 web_multi_thread;
    char display_name[128];
    char product_name[256];
    OsProcess process;
    HubChildLog output;
    RecordChannel progress;
    ProgressRecord last_record;
    u64 start_time_ms;
};

struct HubPublishOutput {
    char name[128];
    char detail[128];
    u64 size;
    u32 is_folder;
};

struct HubPublishResult {
    u32 state; // 0 none, 1 published, 2 failed
    HubPublishTarget target;
    u32 web_multi_thread;
    char message[256];
    char output_folder[512];
    HubPublishOutput outputs[HUB_PUBLISH_MAX_OUTPUTS];
    u32 output_count;
};

// ---- targets ----
// The targets offered on this host in order (desktop, web); the count written.
u32 hub_publish_targets(HubPublishTarget *out, u32 capacity);
// The remembered target when it is desktop or web, else desktop.
HubPublishTarget hub_publish_project_target(HubBackend *b, u32 index);
// A key as the registry stores it; "windows" names this host's desktop too.
HubPublishTarget hub_publish_target_parse(const char *key);
const char *hub_publish_target_key(HubPublishTarget target);
const char *hub_publish_target_label(HubPublishTarget target);
const char *hub_publish_target_args(HubPublishTarget target, u32 web_multi_thread);
const char *hub_publish_target_folder(HubPublishTarget target, u32 web_multi_thread);

// ---- whether a project may publish ----
u32 hub_publish_check_target(HubBackend *b, u32 index, HubPublishTarget target);
bool hub_publish_engine_row(HubBackend *b, u32 index, u32 *out_row);
bool hub_publish_busy(HubBackend *b);

// ---- the job ----
bool hub_publish_start(HubBackend *b, u32 index);
// The signing query's step, then the job's; once per frame.
void hub_publish_poll(HubBackend *b);
void hub_publish_cancel(HubBackend *b);
// Made zero-filled from the backend's arena on first use.
HubPublishResult *hub_publish_result(HubBackend *b, u32 index);

// ---- outputs ----
// The publish whose outputs are looked for.
struct HubPublishOutputsOf {
    HubPublishTarget target;
    u32 web_multi_thread;
    char display_name[128];
    char product_name[256];
};
// What a publish left in its project's folder (`config_folder`); file
// calls, for the file thread.
void hub_publish_outputs_list(const HubPublishOutputsOf *of, const char *config_folder, HubPublishResult *r,
                              Allocator a);
// The same for the backend's publish job, on the calling thread.
void hub_publish_outputs_collect(HubBackend *b, HubPublishResult *r, Allocator a);
void hub_publish_outputs_add(HubPublishResult *r, const char *folder, const char *name, u32 is_folder, Allocator a);
void hub_publish_web_output(HubPublishResult *r, const char *folder, const char *name, Allocator a);
void hub_publish_folder_size(const char *folder, u32 depth, u64 *size, u32 *files, Allocator a);

// ---- the page ----
// Opens the Publish page for a project: its settings (read by the file
// thread), the signing query and a quiet build-tools check.
void hub_publish_signing_query(HubBackend *b, u32 index);
void hub_publish_leave(HubBackend *b);
// Form checks: null when the text is acceptable (an empty text is).
const char *hub_publish_product_name_error(const char *text);
const char *hub_publish_text_error(const char *text);
const char *hub_publish_version_error(const char *text);
// The free-text rule, then what an app store accepts in a bundle ID: ASCII
// letters, digits, "." and "-".
const char *hub_publish_bundle_id_error(const char *text);

// ---- settings ----
// The project file's settings and its "name" (`name_size` 0: not wanted);
// file calls, for the file thread.
bool hub_publish_file_settings_read(const char *project_file, HubPublishSettings *out, char *name, u32 name_size);
// A project's publish settings, read on the calling thread.
bool hub_publish_settings_read(const HubProjectEntry *e, HubPublishSettings *out);
// A project's file read by the file thread: its bytes once it is done.
struct HubPublishFileRead {
    char path[1024];
    b32 ok;
    HubPublishSettings settings;
    char name[128];
};
HubFileWork *hub_publish_file_read_start(const HubProjectEntry *e);
bool hub_publish_form_read(String text, HubPublishSettings *out);
bool hub_publish_form_apply(String text, const HubPublishSettings *current, const HubPublishSettings *next,
                            Allocator a, String *out);
// Hands the read of a project's settings to the file thread for the page.
void hub_publish_settings_read_start(HubBackend *b, u32 index);
// Whether the page's settings are still being read.
bool hub_publish_settings_reading(const HubBackend *b);
// Hands the rewrite of the page's project file to the file thread; false
// when the page's settings are not known, or a save already runs. `saved`
// takes `next` once it is written; a failure says so in a toast.
bool hub_publish_settings_save(HubBackend *b, const HubPublishSettings *next);
bool hub_publish_settings_saving(const HubBackend *b);
// The page's read and save landing; once per frame (hub_publish_poll).
void hub_publish_settings_tick(HubBackend *b);

// ---- the signing query ----
bool hub_publish_signing_parse(HubSigningInfo *s, const char *output);
void hub_publish_drain_output(HubSigningInfo *s);
// Starts the query for a project (the Publish page's opening does).
void hub_publish_signing_start(HubBackend *b, u32 index);
// The query's per-frame step (the first half of hub_publish_poll).
void hub_publish_signing_tick(HubBackend *b);

// ---- test hooks (not called by the program) ----
// The query's time limit in milliseconds; 0 restores 20 s.
void hub_publish_test_set_signing_limit(u32 ms);
