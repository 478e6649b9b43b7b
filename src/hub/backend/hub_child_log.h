// The output of the build tool's commands that the hub only waits on
// (create, the build-tools check and install, publish): read from the
// child's pipe each frame and written to the hub's log a line at a time, so
// it lands in the session's log instead of the terminal the hub was
// started from, and a full pipe never stalls the child.
#pragma once
#include "lib/base.h"

enum : u32 { HUB_CHILD_LINE_SIZE = 512 };

struct HubChildLog {
    char line[HUB_CHILD_LINE_SIZE]; // the unfinished line so far
    u32 length;
};

// Reads what the child wrote since the last call and logs each whole line
// as INFO "<tool>: <line>". With `ended` it reads to the end and logs an
// unfinished last line too, then starts over empty. A line longer than the
// buffer is logged in pieces.
void hub_child_log_relay(HubChildLog *log, i32 output_read, const char *tool, b32 ended);
