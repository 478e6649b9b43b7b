/*
 * Carries progress records from a child process to its parent over an inherited pipe. The child
 * opens a writer from its environment, fills a long record in jx_progress_report and lets
 * jx_progress_write send it whole or cut down to the short layout. The parent builds a
 * RecordChannel that accepts both layouts and polls progress_channel_read, which widens short
 * records so that callers handle one struct. A writer that did not open turns report, write and
 * close into no-ops.
 */
#include "lib/proc_progress.h"

#include "lib/log.h"
#include "os/os_files.h"

static const char PROGRESS_VAR[] = "JX_PROGRESS";

// Copies at most `max` bytes of `text` and zero-fills the rest of `dst`,
// which holds max + 1 bytes or more.
static void progress__copy_text(char *dst, u32 dst_size, const char *text, u32 max) {
    memset(dst, 0, dst_size);
    if (!text) return;
    u32 n = 0;
    while (n < max && text[n]) n++;
    memcpy(dst, text, n);
}

// ---- child side ----

i32 jx_progress_handle_from_value(u64 value) { return value > 0x7FFFFFFFu ? -1 : (i32)value; }

static bool progress__parse_digits(const char *text, u64 *out) {
    if (!text[0]) return false;
    u64 v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        u64 digit = (u64)(*p - '0');
        // Saturates instead of wrapping, so an overlong number cannot come out as a small valid
        // handle: 99999999999999999999 ends as ~0, which jx_progress_handle_from_value turns into
        // -1.
        v = v > (~0ull - digit) / 10 ? ~0ull : v * 10 + digit;
    }
    *out = v;
    return true;
}

ProgressWriter jx_progress_open() {
    ProgressWriter w = {};
    char value[32];
    if (!os_env_get(PROGRESS_VAR, value, sizeof value)) return w;
    u64 number = 0;
    if (!progress__parse_digits(value, &number)) {
        LOG_ERROR("lib", "jx_progress_open: unparseable % value '%'", PROGRESS_VAR, (const char *)value);
        return w;
    }
    i32 pipe = jx_progress_handle_from_value(number);
    // A stale or foreign number (a file, a socket, nothing) must not receive
    // binary records; only an inherited pipe is taken.
    if (pipe <= 0 || !os_pipe_adopt_inherited(pipe)) {
        LOG_ERROR("lib", "jx_progress_open: % value '%' is not a pipe", PROGRESS_VAR, (const char *)value);
        return w;
    }
    char layout[8];
    w.pipe = pipe;
    w.open = 1;
    w.long_layout = os_env_get("JX_PROGRESS_LAYOUT", layout, sizeof layout) && cstr_equal(layout, "3");
    return w;
}

void jx_progress_report(ProgressWriter *w, u32 kind, u64 value, u64 total, u32 a, u32 b, const char *text) {
    if (!w || !w->open) return;
    ProgressRecord r = {};
    r.kind = kind;
    r.a = a;
    r.b = b;
    r.value = value;
    r.total = total;
    r.a_again = a;
    r.b_again = b;
    progress__copy_text(r.text, sizeof r.text, text, sizeof r.text - 1);
    jx_progress_write(w, &r);
}

void jx_progress_write(ProgressWriter *w, ProgressRecord *record) {
    if (!w || !w->open) return;
    if (w->long_layout) {
        record->tag = PROGRESS_TAG_V3;
        os_write_all(w->pipe, record, sizeof *record);
        return;
    }
    ProgressRecordV2 short_record;
    // short_record starts uninitialised: its first 40 bytes come from the record, the tag is then
    // replaced, and the copy below zero-fills all 64 text bytes, so no stray stack bytes reach the
    // pipe. The text is cut to 63 bytes.
    memcpy(&short_record, record, offsetof(ProgressRecordV2, text));
    short_record.tag = PROGRESS_TAG_V2;
    progress__copy_text(short_record.text, sizeof short_record.text, record->text, sizeof short_record.text - 1);
    os_write_all(w->pipe, &short_record, sizeof short_record);
}

void jx_progress_close_handle(i32 *pipe) { os_pipe_close(pipe); }

void jx_progress_close(ProgressWriter *w) {
    if (!w || !w->open) return;
    jx_progress_close_handle(&w->pipe);
    w->open = 0;
}

// ---- parent side ----

OsEnvPair progress_child_env() { return OsEnvPair{"JX_PROGRESS_LAYOUT", "3"}; }

RecordChannel progress_channel_create(i32 pipe) {
    const RecordLayout layouts[2] = {
        {PROGRESS_RECORD_V3_SIZE, PROGRESS_TAG_V3},
        {PROGRESS_RECORD_V2_SIZE, PROGRESS_TAG_V2},
    };
    RecordChannel c;
    record_channel_init(&c, pipe, layouts, 2);
    return c;
}

b32 progress_channel_read(RecordChannel *c, ProgressRecord *out) {
    alignas(8) u8 raw[PROGRESS_RECORD_V3_SIZE];
    if (!record_channel_read(c, raw)) return 0;
    // Index 1 is the short layout in the table built by progress_channel_create; reordering that
    // table breaks this test.
    if (c->last_layout == 1) {
        ProgressRecordV2 short_record;
        memcpy(&short_record, raw, sizeof short_record);
        // The bytes come from another process, so the terminator is set here rather than expected.
        short_record.text[sizeof short_record.text - 1] = 0;
        memset(out, 0, sizeof *out);
        memcpy(out, &short_record, offsetof(ProgressRecord, text));
        memcpy(out->text, short_record.text, sizeof short_record.text);
        out->tag = PROGRESS_TAG_V3;
    } else {
        memcpy(out, raw, sizeof *out);
        out->text[sizeof out->text - 1] = 0;
    }
    return 1;
}
