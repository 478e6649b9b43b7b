// The crash inbox: crash records (".jxcrash") that the hub and the games it
// runs leave in the data root's "crashes/pending", and that the crash
// uploader moves to "crashes/sent", are found by the hub's file thread and raised
// as one notice (the hub crashed, or a game did), matched to a registered
// project when the record names one. A run that ends with a non-zero code is
// checked for its record, else reported in the toast. The marker
// "crashes/studio_seen" (its time, and the ids announced while still
// pending) keeps a crash from being announced twice across restarts.
#pragma once
#include "lib/strings.h"

struct HubBackend;
struct Arena;
struct OsReadJob;
struct HubFileWork;

enum : u32 {
    HUB_CRASH_SEEN_SIZE = 1056,
    HUB_CRASH_MAX_CANDIDATES = 64,
    HUB_CRASH_READ_SIZE = 4096,
    HUB_CRASH_LOOK_MS = 1000,
};

// HUB_CRASH_KIND_STOPPED: the last run stopped on its own (its GPU device
// was lost); the title holds the reason and the path the run's log.
enum : i32 { HUB_CRASH_KIND_OTHER = 0, HUB_CRASH_KIND_STUDIO = 1, HUB_CRASH_KIND_GAME = 2, HUB_CRASH_KIND_STOPPED = 3 };

struct HubCrashNotice {
    b32 showing;
    u32 count; // crashes announced since the card was last dismissed
    i32 kind;  // HUB_CRASH_KIND_*
    i32 project_index;
    char *title; // in the notice arena
    char *path;
    Arena *notice_arena;
    Arena *scan_arena;
    u64 seen_time_ms;
    char *seen_list; // HUB_CRASH_SEEN_SIZE bytes of "<id>\n" lines
    u32 seen_len;
    OsReadJob *seen_read;
    u32 seen_loaded;
    i64 sent_folder_time; // -1 before the first look
    u64 last_look_ns;
    // the scan
    u32 scanning;
    u32 run_check_mode;
    i32 run_check_project;
    u64 threshold_ms;
    char **candidate_paths;
    u64 *candidate_times;
    u32 candidate_count;
    u32 examined;
    i32 best_kind;
    u64 best_time;
    u64 newest_skipped;
    i32 best_project;
    char *best_title;
    char *best_path;
    // The file thread's work: the look at "sent", the scan, the seen
    // list's save (and another one asked for while it runs).
    HubFileWork *look_work;
    u32 looking; // the look is with the file thread
    HubFileWork *scan_work;
    HubFileWork *save_work;
    u32 save_wanted;
    // A run that ended badly, for the next step to check.
    u32 run_check_requested;
    i32 run_check_exit_code;
};

// Start-up: the seen list and the marker (needs the data root), and the
// note a run that stopped on its own left, shown once.
void hub_crashes_init(HubBackend *b);
void hub_crashes_tick(HubBackend *b);
void hub_crash_notice_dismiss(HubBackend *b);

// Starts a scan of "sent" (and "pending" for a run's check) on the file
// thread; the tick matches what it found.
void hub_crashes_scan(HubBackend *b, bool run_check);
void hub_crashes_match(HubBackend *b, u32 candidate, String record);
// The value of "\n<key> " up to the next line end; empty when absent.
String hub_crashes_find_value(String record, const char *key);
void hub_crashes_notice_update(HubBackend *b);
void hub_crashes_notice_raise(HubBackend *b, u32 count);
// Moves the marker's time on and has the list saved by the file thread.
void hub_crashes_seen_save(HubBackend *b, u64 time_ms);
// Whether a look, a scan or a save is still with the file thread.
bool hub_crashes_file_work_pending(const HubBackend *b);
// The offset of the id's line in the list, or -1.
i32 hub_crashes_seen_find(const char *list, u32 len, String id);
// Removes the line starting at `at`; returns the new length.
u32 hub_crashes_seen_remove(char *list, u32 len, u32 at);
