// Progress records: the fixed-size records a child process writes into an
// inherited pipe named by JX_PROGRESS, the child-side writer, and the
// parent-side reader that keeps only the newest whole record.
#pragma once
#include "lib/record_channel.h"
#include "os/os_process.h"

enum : u32 {
    PROGRESS_TAG_V3 = 0x4A785003, // bytes 0x03 'P' 'x' 'J'
    PROGRESS_TAG_V2 = 0x4A785002,
    PROGRESS_RECORD_V3_SIZE = 296,
    PROGRESS_RECORD_V2_SIZE = 104,
    PROGRESS_KIND_FIRST_FRAME = 6,
};

// Layout 3, little-endian; the wire format shared with the build tool.
struct ProgressRecord {
    u32 tag;
    u32 kind;
    u32 a;
    u32 b;
    u64 value;
    u64 total;
    u32 a_again;
    u32 b_again;
    char text[256]; // NUL-terminated, zero-filled after the terminator
};

// Layout 2: the same first 40 bytes, a shorter text.
struct ProgressRecordV2 {
    u32 tag;
    u32 kind;
    u32 a;
    u32 b;
    u64 value;
    u64 total;
    u32 a_again;
    u32 b_again;
    char text[64];
};

static_assert(sizeof(ProgressRecord) == PROGRESS_RECORD_V3_SIZE, "layout 3 is 296 bytes");
static_assert(sizeof(ProgressRecordV2) == PROGRESS_RECORD_V2_SIZE, "layout 2 is 104 bytes");

struct ProgressWriter {
    i32 pipe;
    b32 open;
    b32 long_layout; // layout 3 when set, else layout 2
};

// ---- child side ----
// An open writer when JX_PROGRESS names an inherited pipe by its number;
// closed (silently when unset or empty, else with a log line) otherwise.
// JX_PROGRESS_LAYOUT = "3" selects layout 3.
ProgressWriter jx_progress_open();
i32 jx_progress_handle_from_value(u64 value);
// Nothing when the writer is closed. A null text is sent empty.
void jx_progress_report(ProgressWriter *w, u32 kind, u64 value, u64 total, u32 a, u32 b, const char *text);
// One blocking write of a whole record in the writer's layout; failures
// (the parent gone) are ignored. Sets the record's tag for layout 3.
void jx_progress_write(ProgressWriter *w, ProgressRecord *record);
void jx_progress_close(ProgressWriter *w);
void jx_progress_close_handle(i32 *pipe);

// ---- parent side ----
// {"JX_PROGRESS_LAYOUT", "3"}: given to every child with a progress pipe.
OsEnvPair progress_child_env();
// Accepts layout 3 (index 0) and layout 2 (index 1).
RecordChannel progress_channel_create(i32 pipe);
// 1 when a whole record arrived since the last call; `out` is then the
// newest, widened to layout 3 when it came in layout 2.
b32 progress_channel_read(RecordChannel *c, ProgressRecord *out);
