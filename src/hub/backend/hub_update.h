// The hub keeping itself current: an update staged by an earlier run is
// applied at start; otherwise the signed hub catalog and policy are checked
// (at start and every 6 hours), a newer executable is downloaded beside the
// running one, verified and recorded in "staged.jxt", and a restart swaps it
// in. A release below the policy's minimum found before the splash ends
// forces the update. The check, download, swap and relaunch are the engine
// store's; this module is their state machine, run once per frame on lane 0,
// with the download on a thread of its own and the swap and the clean-up
// on the hub's file thread.
#pragma once
#include "lib/strings.h"

struct HubBackend;
struct Arena;
struct SelfUpdateCheck;
struct HubFileWork;
struct SelfUpdateApply;

enum : u32 {
    HUB_UPDATE_OFF = 0,
    HUB_UPDATE_IDLE = 1,
    HUB_UPDATE_CHECKING = 2,
    HUB_UPDATE_DOWNLOADING = 3,
    HUB_UPDATE_READY = 4,
    HUB_UPDATE_MANUAL = 5,
    HUB_UPDATE_APPLYING = 6,
    HUB_UPDATE_FORCED_FAILED = 7,
};

constexpr u64 HUB_UPDATE_RECHECK_MS = 21600000; // 6 hours

struct HubUpdateState {
    u32 state; // HUB_UPDATE_*
    u32 forced;
    u32 answered; // the first check answered (or could not start), or the splash ended
    u32 applying_staged;
    u32 card_shown;
    u32 dismissed;
    u32 check_pending; // a check is running (the splash waits for it)
    char current_version[32];
    char new_version[32];
    u64 size;
    u64 bytes_done;
    u64 last_check_ns; // 0: never
    f32 idle_seconds;  // frame time without input, read by the update card
    Arena *arena;      // holds sha512
    String sha512;
    char *exe_path; // in the backend's arena
    char *exe_folder;
    SelfUpdateCheck *check;
    HubFileWork *fetch;    // the download on a thread of its own
    HubFileWork *swap;     // the swap made by the file thread
    SelfUpdateApply *apply; // its outcome, or a staged update's at start
    HubFileWork *clearing; // the staged files deleted before the relaunch
};

void hub_update_init(HubBackend *b);
void hub_update_check(HubBackend *b);
void hub_update_on_catalog(HubBackend *b);
void hub_update_download(HubBackend *b);
void hub_update_poll(HubBackend *b);
// The update card is to be shown.
bool hub_update_offered(HubBackend *b);
void hub_update_dismiss(HubBackend *b);
// Ready only: applies at once when no project runs, else asks first.
void hub_update_restart_confirm(HubBackend *b);
void hub_update_apply(HubBackend *b);
void hub_update_retry(HubBackend *b);
void hub_update_open_download_page(HubBackend *b);
// ".tolvar-studio-<version>.update" in `a`.
const char *hub_update_file_name(Allocator a, const char *version);
bool hub_update_stage_load(HubUpdateState *u);
bool hub_update_stage_save(HubUpdateState *u);
void hub_update_stage_clear(HubUpdateState *u);

// ---- test hooks (not called by the program) ----
// The running version and executable path (null: the build's
// own), and what relaunching does (null: the store's relaunch).
void hub_update_test_set_host(const char *version, const char *exe_path, bool (*relaunch)(const char *exe_path));
