// Reads fixed-size records from a pipe without blocking, keeping only the
// newest whole record. Up to two record layouts may share a pipe when each
// begins with its own 4-byte magic.
#pragma once
#include "lib/base.h"

enum { RECORD_CHANNEL_MAX_RECORD = 512, RECORD_CHANNEL_MAX_LAYOUTS = 2 };

struct RecordLayout {
    u32 record_size; // 1..512
    u32 magic;       // little-endian u32 the record begins with; 0: none
};

// Zero-filled: an uninitialised channel, which reads nothing.
struct RecordChannel {
    i32 pipe; // read end; 0: none
    RecordLayout layouts[RECORD_CHANNEL_MAX_LAYOUTS];
    u32 layout_count;
    i32 last_layout; // layout index of the record last returned
    u32 fill;        // bytes held in `buffer`
    b32 desync_reported;
    u8 buffer[RECORD_CHANNEL_MAX_RECORD];
};

// Asserts on misuse: 1..2 layouts, sizes 1..512, a magic on each of two.
void record_channel_init(RecordChannel *c, i32 pipe, const RecordLayout *layouts, u32 layout_count);
// Drains what the pipe holds now. 1 when at least one whole record arrived
// since the last call: `out` (as large as the largest layout) then holds the
// newest and `last_layout` names its layout. A partial record waits for the
// next call. Foreign bytes are skipped one at a time with one WARN per channel.
b32 record_channel_read(RecordChannel *c, void *out);
