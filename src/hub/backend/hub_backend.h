// The hub's backend: one record that holds every piece of hub state other
// than the UI's, its start-up, its once-per-frame step and the screen hook;
// the pending confirmation, the picker and the toast; small helpers the
// whole backend uses. The backend has no threads: every long operation is a
// handle held here and looked at once per frame on lane 0.
#pragma once
#include "hub/backend/hub_child_log.h"
#include "hub/backend/hub_crash_inbox.h"
#include "hub/backend/hub_publish.h"
#include "hub/backend/hub_report.h"
#include "hub/backend/hub_update.h"
#include "hub/backend/hub_projects.h"
#include "engine/store/engine_store.h"
#include "hub/backend/hub_engines.h"
#include "hub/backend/hub_templates.h"
#include "hub/backend/hub_tools.h"

struct TelemetryClient;
struct OsReadJob;

// The top-level screen.
enum HubPhase : u32 {
    HUB_PHASE_SPLASH = 0,
    HUB_PHASE_FIRST_RUN = 2,
    HUB_PHASE_MAIN = 3,
    HUB_PHASE_UPDATE_REQUIRED = 4,
};

// The page of the main phase.
enum HubScreen : u32 {
    HUB_SCREEN_PROJECTS = 0,
    HUB_SCREEN_NEW_PROJECT = 1,
    HUB_SCREEN_ENGINE_VERSIONS = 2,
    HUB_SCREEN_PUBLISH = 4,
    HUB_SCREEN_LIMIT = 8, // screen values stay below it
};

// What confirming does.
enum HubConfirmKind : u32 {
    HUB_CONFIRM_REMOVE_PROJECT = 1,
    HUB_CONFIRM_UNINSTALL_ENGINE = 3,
    HUB_CONFIRM_INSTALL_TOOLCHAIN = 5,
    HUB_CONFIRM_REMOVE_MODULES = 6,
    HUB_CONFIRM_SWITCH_ENGINE = 7,
    HUB_CONFIRM_RESTART_FOR_UPDATE = 8,
    HUB_CONFIRM_DISCARD_PUBLISH = 9,
};

enum HubPickerMode : u32 {
    HUB_PICKER_CLOSED = 0,
    HUB_PICKER_EDITORS = 1,
    HUB_PICKER_AGENTS = 2,
    HUB_PICKER_ENGINE = 3,
};

enum : u32 {
    // Room for a whole path in a message ("Could not open the log: <path>").
    HUB_TOAST_SIZE = 640,
    HUB_RUN_MESSAGE_SIZE = 256,
    HUB_PATH_CACHE_SIZE = 2048,
    HUB_MODULE_TEXT_SIZE = 48,
    // The settings file keeps the default engine's folder name to 31
    // characters; a longer one is refused where it enters, never cut.
    HUB_DEFAULT_VERSION_SIZE = 32,
};

constexpr f32 HUB_TOAST_SECONDS = 2.4f;
constexpr f32 HUB_TOAST_ERROR_SECONDS = 4.0f;
// A toast longer than a short line stays a second longer for every
// HUB_TOAST_READ_BYTES_PER_SECOND bytes past HUB_TOAST_SHORT_BYTES.
constexpr u32 HUB_TOAST_SHORT_BYTES = 95;
constexpr f32 HUB_TOAST_READ_BYTES_PER_SECOND = 20.0f;
// The most of a toast's time one frame uses up: a frame that stalls (a busy
// machine, a blocking call) cannot take the toast away before it was seen.
constexpr f32 HUB_TOAST_FRAME_STEP_LIMIT = 0.1f;
constexpr f32 HUB_SPLASH_UPDATE_WAIT_SECONDS = 4.0f;
constexpr f32 HUB_SERVE_POLL_SECONDS = 0.25f;
constexpr u32 HUB_ENGINE_COMMAND_LIMIT_MS = 30000;

// An engine switch or restore under way: the file thread's look for the
// build tool, the tool's run, the list's look after it.
enum HubEngineCommandStage : u32 {
    HUB_ENGINE_COMMAND_IDLE = 0,
    HUB_ENGINE_COMMAND_CHECKING = 1,
    HUB_ENGINE_COMMAND_RUNNING = 2,
    HUB_ENGINE_COMMAND_REFRESHING = 3,
    HUB_ENGINE_COMMAND_STARTING = 4, // the file thread starts the tool
};

struct HubFileWork;

struct HubEngineCommand {
    u32 stage;   // HUB_ENGINE_COMMAND_*
    b32 restore; // "restore", else "use <version>"
    char version[ENGINE_STORE_FOLDER_SIZE];
    char engine_folder[1024];
    char working_folder[512]; // the project's, where the tool runs
    HubFileWork *look;
    OsProcess process;
    u64 started_ns;
};

// A save with the file thread, and what the toast says should it fail.
struct HubPendingSave {
    HubFileWork *work;
    char failure[64];
};
enum : u32 { HUB_PENDING_SAVES = 16 };

struct HubConfirmRequest {
    u32 open;
    Arena *text_arena; // "hub: dialog text"; reset by every request
    const char *title;
    const char *message;
    const char *confirm_label;
    u32 destructive;
    HubConfirmKind kind;
    i32 target; // a project index, or -1
    const char *detail;
};

struct HubPicker {
    HubPickerMode mode;
    const char *title; // the caller's fixed text
    char subtitle[64];
    u32 project_index;
};

struct HubCreateJob {
    u32 running; // from the ask to the project registered or refused
    OsProcess process;
    HubChildLog output;
    char location[512];
    char name[128];
    char engine[ENGINE_STORE_FOLDER_SIZE]; // as asked; empty: the newest
    HubFileWork *look; // the file thread's look before the tool, or at its project after
    HubFileWork *start; // the tool started by the file thread between the two
    u32 tool_done;
};

struct HubNewProjectForm {
    char template_name[64];
    char name[64];
    const char *error; // null, a fixed message, or error_text
    char error_text[256];
    char engine[ENGINE_STORE_FOLDER_SIZE];
    char last_default[ENGINE_STORE_FOLDER_SIZE];
    u32 created; // a create succeeded: the form's name field starts empty again
    // The gallery's search shows no card the choice could be: nothing the
    // user sees is chosen, so nothing is created.
    u32 template_hidden;
    // Enter or a click on Create found the form unable to create: the page
    // says why until it can.
    u32 explain;
};

// The Publish page: the project it shows, where Back goes, the signing
// information and the one publish job (hub_publish.h).
struct HubPublishPage {
    i32 project_index;
    HubScreen return_screen;
    HubSigningInfo signing;
    HubPublishJob job;
};

// An uninstall whose deletion still runs; the toast comes when it ends.
struct HubEngineRemoval {
    HubFileWork *job; // the checks, the folder's deletion and the listing after, on a thread of their own
    char folder[ENGINE_STORE_FOLDER_SIZE];
    char old_default[ENGINE_STORE_FOLDER_SIZE]; // the default before, when the engine was it
    u32 was_default;
};

struct HubInstalledEngines {
    InstalledSdkList list; // newest version first
    // Each listed engine's installed component names joined by "+", one per
    // entry of the list; grown with the list from the backend's allocator.
    char (*module_texts)[HUB_MODULE_TEXT_SIZE];
    u32 module_text_capacity;
    // Each listed engine's installed components as their receipts name them
    // (the Modules dialog's installed rows), grown with the list too.
    HubEngineModules *modules;
    u32 modules_capacity;
    HubEngineRemoval removals[4];
    // Moves on with every new list; the file thread's periodic look at the
    // engines folder, and the list it began from.
    u32 list_generation;
    HubFileWork *look;
    u32 look_generation;
};

// A connected iOS device as the run-target menu lists it.
struct HubIosDevice {
    char name[64];
    char udid[80];
};

// The check and the install run from the ask: their build tool is started
// by the hub's file thread, and polled once it was.
struct HubToolchainJob {
    u32 check_running;
    u32 quiet; // a missing-tools answer opens no dialog
    HubFileWork *check_start;
    OsProcess check_process;
    HubChildLog check_output;
    u32 install_running;
    HubFileWork *install_start;
    OsProcess install_process;
    HubChildLog install_output;
    RecordChannel install_channel;
    ProgressRecord install_last;
    u32 install_failed;
    char engine_folder[512];
    u32 code;
    u32 result_known;
};

struct HubBackend {
    HubPhase phase;
    HubScreen screen;  // written by hub_show_page alone
    u32 page_changes;  // counts the page's changes, so the UI answers each one
    char search[64];
    HubProjectEntry projects[HUB_MAX_PROJECTS];
    u32 project_count;
    HubFileWork *adding; // Add Existing's folder, looked at by the file thread
    char registry_path[512];
    char engines_root[512];
    char run_logs_folder[512];
    HubCreateJob create;
    char run_message[HUB_RUN_MESSAGE_SIZE];
    char data_root[512];
    char settings_path[512];
    char default_version[HUB_DEFAULT_VERSION_SIZE]; // the default engine's folder name
    char install_choice[16];
    HubFileWork *self_install; // the first-run install, on the file thread
    HubEngineCommand engine_command;
    HubUpdateState update;
    HubReportState report;
    HubPublishPage publish;
    HubCrashNotice crash;
    // Saves of the settings and the project list, told in the toast when
    // they fail.
    HubPendingSave saves[HUB_PENDING_SAVES];
    u32 save_count;
    i32 last_launched; // -1: none
    char *previous_run_message; // 256 bytes in the backend allocator
    u32 quit_request;
    HubInstalledEngines engines;
    Allocator allocator; // long-lived backend data
    Arena *arena;
    HubCatalogs catalogs;
    HubEngineInstall install;
    HubToolchainJob toolchain;
    u32 startup_toolchain_checked;
    u32 ios_device_count; // nothing on this host fills the rows
    HubIosDevice ios_devices[8];
    char access_token[65];
    char api_base[512]; // JX_API_BASE, else the build setting
    TelemetryClient *telemetry;
    HubNewProjectForm form;
    HubTemplateState templates;
    HubPicker picker;
    HubConfirmRequest confirm;
    char toast[HUB_TOAST_SIZE];
    u32 toast_error;
    char path_cache[HUB_PATH_CACHE_SIZE];
    u32 path_cached;
    HubToolSet agents;
    HubToolSet editors;
    HubLaunchWatch launches[HUB_LAUNCH_WATCHES];
    HubToolOpening tool_openings[HUB_TOOL_OPENINGS];
    f32 splash_time;
    u32 first_launch_checked; // the first-launch marker is looked at once per run
    HubFileWork *first_launch_look; // that look, on the file thread
    f32 toast_age;
};

// ---- start-up and frame ----
void hub_backend_init(HubBackend *b);
void hub_backend_tick(HubBackend *b, f32 dt, b32 ui_ready);
void hub_backend_on_screen(HubBackend *b, HubScreen previous);
// The New Project form's engine, when it has none: the newest installed.
void hub_form_engine_default(HubBackend *b);
// The one way the page changes, for the UI's navigation and the backend's
// own moves alike; what belonged to the old page is closed by the UI when it
// sees the page change (hub_page_changed).
void hub_show_page(HubBackend *b, HubScreen screen);
// What one reader of the page last saw of it; zero: the first page, unchanged.
struct HubPageSeen {
    u32 changes;
    HubScreen screen;
};
// Whether the page changed since `seen` (a move by hub_show_page, or a
// screen written by other means); brings `seen` up to date.
bool hub_page_changed(const HubBackend *b, HubPageSeen *seen);
HubPhase hub_choose_phase(HubBackend *b);

// ---- the toast ----
// Copies at most HUB_TOAST_SIZE - 1 bytes: a longer message is cut on a
// whole character and ends with "…". The age starts again.
void hub_status_ok(HubBackend *b, const char *text);
void hub_status_error(HubBackend *b, const char *text);
// Hands a file the hub keeps to the file thread to be replaced whole with
// `bytes`; should the write fail, the toast says `failure`. The frame never
// waits on it.
void hub_save_file(HubBackend *b, const char *path, const void *bytes, u64 size, const char *failure);
// How long the toast shows: its kind's seconds, more for a long message.
f32 hub_toast_seconds(const HubBackend *b);

// ---- confirmations and the picker ----
void hub_confirm_request(HubBackend *b, const char *title, const char *message, const char *confirm_label,
                         u32 destructive, HubConfirmKind kind, i32 target, const char *detail);
// Carries out the pending action and closes the dialog: 1 after a project
// was removed, 2 after the modules dialog was applied, 0 otherwise.
u32 hub_confirm_apply(HubBackend *b);
void hub_picker_open(HubBackend *b, HubPickerMode mode, const char *title, const char *subtitle,
                     u32 project_index);

// ---- settings (hub_settings.cpp) ----
// The default engine and the install choice from the settings path; a
// missing or unreadable document leaves both empty.
void hub_settings_load(HubBackend *b);
// Rewrites the settings document whole; the writer's answer.
bool hub_settings_save(HubBackend *b);
// Saves `folder_name` as the default engine, then takes it; false (and
// nothing taken) when it is too long for the setting or the save fails.
bool hub_settings_set_default_engine(HubBackend *b, const char *folder_name);

// ---- helpers ----
// Zero-filled, 16-aligned, from the calling thread's scratch arena.
void *hub_scratch_alloc(u32 size);
u32 hub_elapsed_ms(u64 stamp_ns);
bool hub_elapsed_at_least(u64 stamp_ns, f64 ms);
u32 hub_text_trimmed_len(const char *text);
// One look at a preview being loaded (`hub_picture_poll`); when the picture
// threads refused its file, the refusal (HUB_PICTURE_NONE or
// HUB_PICTURE_TOO_LARGE) goes into *refused.
void hub_preview_poll(HubPicture **load, GpuTexture *texture, u32 *refused);
// Whether a preview refused (`refused` non-zero) while its file was `was`
// still stands for the file as it is `now`: the same size and modification
// time. A card built again then keeps its placeholder without the file
// being read or decoded again.
bool hub_preview_refusal_stands(u32 refused, FileStat was, FileStat now);
void hub_path_env_cache(HubBackend *b);
// "<api base>/<path>" in `a`.
const char *hub_api_url(HubBackend *b, Allocator a, const char *path);
// Room for at least `count` items in `*items`, grown from `a` (new items
// zeroed); false, with the array as it was, when `a` has none left.
bool hub_array_reserve(Allocator a, void **items, u32 *capacity, u32 count, u64 item_size);
template <typename T> inline bool hub_array_reserve(Allocator a, T **items, u32 *capacity, u32 count) {
    return hub_array_reserve(a, (void **)items, capacity, count, sizeof(T));
}
// Copies a text into a member, cutting it to fit.
template <u32 N> inline void hub_copy(char (&dst)[N], const char *src) { cstr_copy(dst, src ? src : "", N); }

// ---- the build-tools check and install ----
void hub_toolchain_check_start(HubBackend *b, const char *engine_folder);
void hub_toolchain_missing_dialog(HubBackend *b, u32 code);
void hub_toolchain_install_start(HubBackend *b);
// Takes the check's or the install's process once the file thread started it.
void hub_toolchain_starts_tick(HubBackend *b);
// The button label of the build-tools notice.
const char *hub_toolchain_action_label(u32 code, u32 installing);
