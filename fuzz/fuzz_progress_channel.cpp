// Fuzzes the record and progress channels with bytes that arrive in pieces
// of any size: the first bytes choose a channel's layouts and how the rest
// is cut; a record read back is always whole and its text ends inside it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "lib/proc_progress.h"

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

static u32 take_byte(Feed *f) { return f->pos < f->size ? f->data[f->pos++] : 0; }

static u32 take_u32(Feed *f) {
    u32 v = 0;
    for (u32 i = 0; i < 4; i++) v |= take_byte(f) << (8 * i);
    return v;
}

// Writes the rest of the feed into the pipe in pieces whose sizes the feed
// itself gives, reading after each piece; returns the whole records read.
template <typename Read> static u32 pump(Feed *f, i32 write_end, Read read) {
    u32 records = 0;
    while (f->pos < f->size) {
        size_t piece = 1 + take_byte(f) * 4;
        if (piece > f->size - f->pos) piece = f->size - f->pos;
        if (write(write_end, f->data + f->pos, piece) != (ssize_t)piece) __builtin_trap();
        f->pos += piece;
        records += read();
    }
    return records;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0; // stays inside the pipe's buffer
    Feed feed = {data, size, 0};
    i32 read_end = 0, write_end = 0;
    if (!os_pipe_create(&read_end, &write_end)) return 0;

    if (take_byte(&feed) & 1) {
        ProgressRecord out;
        RecordChannel c = progress_channel_create(read_end);
        pump(&feed, write_end, [&] {
            if (!progress_channel_read(&c, &out)) return 0;
            if (out.tag != PROGRESS_TAG_V3 || !memchr(out.text, 0, sizeof out.text)) __builtin_trap();
            return 1;
        });
    } else {
        // Any layouts the channel accepts: one or two, sizes 1 to 512, and
        // a magic on each when there are two.
        RecordLayout layouts[2];
        u32 count = 1 + (take_byte(&feed) & 1);
        for (u32 i = 0; i < count; i++) {
            layouts[i].record_size = 1 + take_u32(&feed) % RECORD_CHANNEL_MAX_RECORD;
            layouts[i].magic = take_u32(&feed);
            if (count == 2 && layouts[i].magic == 0) layouts[i].magic = 1 + i;
            if (layouts[i].magic && layouts[i].record_size < 4) layouts[i].record_size = 4;
        }
        if (count == 2 && layouts[0].magic == layouts[1].magic) layouts[1].magic ^= 0x80000000u;
        RecordChannel c;
        record_channel_init(&c, read_end, layouts, count);
        alignas(8) u8 out[RECORD_CHANNEL_MAX_RECORD];
        pump(&feed, write_end, [&] {
            if (!record_channel_read(&c, out)) return 0;
            if (c.last_layout < 0 || (u32)c.last_layout >= count) __builtin_trap();
            u32 magic = layouts[c.last_layout].magic;
            if (magic && memcmp(out, &magic, 4) != 0) __builtin_trap();
            return 1;
        });
    }
    os_pipe_close(&read_end);
    os_pipe_close(&write_end);
    return 0;
}
