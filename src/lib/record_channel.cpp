/*
 * Assembles fixed-size records from a byte stream that may deliver them in pieces. Each pass of
 * record_channel_read asks record_channel__need how many bytes the current record takes, then
 * completes the record, reads more or drops a byte to find the next magic. The channel's buffer
 * and fill level carry a partial record over to the next call.
 */
#include "lib/record_channel.h"

#include "lib/log.h"
#include "os/os_process.h"

void record_channel_init(RecordChannel *c, i32 pipe, const RecordLayout *layouts, u32 layout_count) {
    if (layout_count < 1 || layout_count > RECORD_CHANNEL_MAX_LAYOUTS)
        JX_FATAL("assert triggered: layout count % out of bounds (1..%)", layout_count, (u32)RECORD_CHANNEL_MAX_LAYOUTS);
    for (u32 i = 0; i < layout_count; i++) {
        u32 size = layouts[i].record_size;
        if (size < 1 || size > RECORD_CHANNEL_MAX_RECORD)
            JX_FATAL("assert triggered: rec_size % out of bounds (1..%)", size, (u32)RECORD_CHANNEL_MAX_RECORD);
    }
    for (u32 i = 0; i < layout_count; i++) {
        u32 size = layouts[i].record_size;
        // record_channel__need tests only the first layout for a missing magic, so with two
        // layouts both must have one.
        if (layout_count > 1 && (layouts[i].magic == 0 || size < 4))
            JX_FATAL("assert triggered: several layouts need a leading magic each");
        // The magic is read from the first four bytes of the record itself.
        JX_ASSERT(layouts[i].magic == 0 || size >= 4);
    }
    memset(c, 0, sizeof *c);
    c->pipe = pipe;
    for (u32 i = 0; i < layout_count; i++) c->layouts[i] = layouts[i];
    c->layout_count = layout_count;
}

// Size and layout of the record being assembled: 4 while the magic is not yet
// complete; -1 as the layout when the first four bytes match none.
static u32 record_channel__need(const RecordChannel *c, i32 *layout) {
    *layout = 0;
    if (c->layouts[0].magic == 0) return c->layouts[0].record_size;
    // Until the magic is whole, no more than its 4 bytes are requested, so a mismatch is found
    // with exactly 4 bytes held.
    if (c->fill < 4) return 4;
    u32 head;
    memcpy(&head, c->buffer, 4);
    for (u32 i = 0; i < c->layout_count; i++) {
        if (c->layouts[i].magic == head) {
            *layout = (i32)i;
            return c->layouts[i].record_size;
        }
    }
    *layout = -1;
    return 0;
}

static void record_channel__drop_first_byte(RecordChannel *c) {
    if (!c->desync_reported) {
        c->desync_reported = 1;
        LOG_WARN("lib", "record channel: desynchronized — a writer with a different record layout is sharing this pipe; resyncing");
    }
    // The 3 bytes left may begin a real magic; the next read adds one byte and the match is tried
    // again.
    memmove(c->buffer, c->buffer + 1, c->fill - 1);
    c->fill--;
}

b32 record_channel_read(RecordChannel *c, void *out) {
    // A zero-filled channel would need 0 bytes and hold 0, so the loop below would complete empty
    // records for ever.
    if (c->layout_count == 0) return 0;
    b32 got = 0;
    for (;;) {
        i32 layout;
        u32 need = record_channel__need(c, &layout);
        if (layout < 0) {
            record_channel__drop_first_byte(c);
            continue;
        }
        if (c->fill == need) {
            memcpy(out, c->buffer, need);
            c->last_layout = layout;
            c->fill = 0;
            got = 1;
            continue;
        }
        u32 n = os_pipe_read(c->pipe, c->buffer + c->fill, need - c->fill);
        if (n == 0) return got;
        c->fill += n;
    }
}
