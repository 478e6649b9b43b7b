// The backend of the report-a-problem form: opening and closing it, the
// description check, the command-line tool's version probe while the form is
// open, attaching a recent crash record, and the report assembled (texts,
// project file, log folders, crash record, versions, display facts) and
// followed until it is saved and sent. The form runs on lane 0; the looks
// at the data folder and the tool's start run on the hub's file thread, and
// the report is assembled, saved and sent by a thread of its own.
#pragma once
#include "os/os_process.h"

struct HubBackend;
struct Arena;
struct HubFileWork;

enum : i32 {
    HUB_REPORT_CLOSED = 0,
    HUB_REPORT_OPEN = 1,
    HUB_REPORT_SENDING = 2,
    HUB_REPORT_SENT = 3,
    HUB_REPORT_SAVED = 4, // kept for a later upload
};

enum : u32 {
    HUB_REPORT_MIN_TEXT = 10,
    HUB_REPORT_PROBE_OUTPUT = 512,
    HUB_REPORT_PROBE_LIMIT_MS = 5000,
};

constexpr u64 HUB_REPORT_CRASH_MAX_AGE_US = 86399999999ull; // under 24 hours

struct HubReportState {
    i32 state; // HUB_REPORT_*
    i32 project_index;
    b32 crash_attached;
    Arena *arena; // reset at each opening
    char *crash_path;
    char display_id[16];
    b32 id_copied;
    HubFileWork *sending; // the report on a thread of its own, from Send until it ends
    HubFileWork *look;        // the recent crash record looked for
    HubFileWork *probe_look;  // the probe's tool looked for, then
    HubFileWork *probe_start; // started by the file thread
    OsProcess probe;
    b32 probe_running;
    u64 probe_start_ns;
    u32 probe_len;
    char *probe_output;
    char cli_version[32];
};

struct HubReportDisplay {
    u16 width;
    u16 height;
    u16 dpr_x100;
};

void hub_report_open(HubBackend *b, i32 project_index, const char *crash_path);
void hub_report_set_project(HubBackend *b, i32 project_index);
// At least 10 characters once blanks, tabs and line ends are trimmed.
b32 hub_report_text_ok(const char *text, u32 length);
void hub_report_send(HubBackend *b, const char *text, u32 length, HubReportDisplay display);
void hub_report_close(HubBackend *b);
void hub_report_copy_id(HubBackend *b);
void hub_report_poll(HubBackend *b);
// Starts the version probe: the tool is looked for and started by the
// file thread; its output buffer comes from `arena`.
void hub_report_cli_probe(HubReportState *r, Arena *arena);
void hub_report_cli_read(HubReportState *r);
