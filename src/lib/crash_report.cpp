/*
 * Builds a crash record as lines of text in memory, stores it in a file, and reads, scrubs or
 * collects such records afterwards. Before a crash, crash_handler_install prepares the paths, the
 * record's memory and the ender, and crash_context_update renders the build and app details, so
 * that the crash itself only copies finished bytes. At a crash, crash_record_write gathers
 * registers and frames, streams lines through a small write buffer into g_crash.record, then tries
 * the pending folder, the fallback folder and stderr in that order. The storing thread and the
 * ender settle who handles a stuck store through g_crash.record_state. The parser and the scrubber
 * work only on the text they are given and use none of that shared state.
 */
#include "lib/crash_report_internal.h"

#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"

CrashState g_crash;

// ---- crash context ----

static const char *diag__app_kind_name(u8 kind) {
    // The kind's number is the index, so the order matters: a name inserted in the middle would
    // rename every kind after it. A number of 5 or more gives "unknown".
    static const char *const names[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
    return kind < JX_COUNT(names) ? names[kind] : "unknown";
}

static const char *diag__build_kind_name(u8 kind) {
    static const char *const names[] = {"dev", "test", "publish"};
    return kind < JX_COUNT(names) ? names[kind] : "unknown";
}

// A value can never break its line.
static void context__blank_control_bytes(char *bytes, u64 len) {
    // The casts matter: where char is signed, UTF-8 bytes of 0x80 and above are negative, and
    // without the cast they would count as below 0x20 and be blanked.
    for (u64 i = 0; i < len; i++)
        if ((u8)bytes[i] < 0x20 || (u8)bytes[i] == 0x7F) bytes[i] = ' ';
}

// A null value counts as empty. An empty value drops the whole line unless `always` is set, so a
// reader sees a missing key rather than a blank one. Only the bytes after the key are blanked,
// which is why the start is noted first.
static void context__text_line(StringBuilder *sb, const char *key, const char *value, bool always) {
    if (!value) value = "";
    if (!always && !value[0]) return;
    sb_append_cstr(sb, key);
    sb_append_char(sb, ' ');
    u64 start = sb->len;
    sb_append_cstr(sb, value);
    context__blank_control_bytes(sb->buf + start, sb->len - start);
    sb_append_char(sb, '\n');
}

// Written without "0x", because license and project_hash are read back by record__parse_bare_hex,
// which would stop at the 'x' and give 0.
static void context__hex_line(StringBuilder *sb, const char *key, u64 value) {
    sb_format(sb, "% %\n", key, fmt_hex(value, 16));
}

String crash_context_write(const DiagnosticsBuildInfo *build, const DiagnosticsAppInfo *app, Allocator a) {
    JX_ASSERT(build && app);
    StringBuilder sb;
    sb_create(&sb, CRASH_CONTEXT_SIZE, &a);
    context__text_line(&sb, "app_kind", diag__app_kind_name(app->app_kind), true);
    context__text_line(&sb, "build_kind", diag__build_kind_name(build->build_kind), true);
    context__text_line(&sb, "app_version", app->app_version, false);
    context__text_line(&sb, "engine_version", app->engine_version, false);
    context__text_line(&sb, "cli_version", app->cli_version, false);
    context__hex_line(&sb, "engine_sha", build->engine_sha);
    context__hex_line(&sb, "license", build->license);
    context__hex_line(&sb, "session", build->session);
    context__hex_line(&sb, "machine", build->machine);
    // A zero hash counts as unset and is replaced by the default one.
    context__hex_line(&sb, "project_hash", app->project_hash ? app->project_hash : CRASH_DEFAULT_PROJECT_HASH);
    context__text_line(&sb, "game_title", app->game_title, false);
    context__text_line(&sb, "bundle_id", app->bundle_id, false);
    const OsSystemInfo *sys = os_system_info();
    const CpuTopology *cpu = os_cpu_topology_get();
    context__text_line(&sb, "os_name", sys ? sys->os_name : nullptr, false);
    context__text_line(&sb, "os_version", sys ? sys->os_version : nullptr, false);
    context__text_line(&sb, "cpu", cpu ? cpu->name : nullptr, false);
    // The shift by 20 turns bytes into mebibytes: 8589934592 becomes 8192. Both lines are written
    // even when the system details are not available, then with 0.
    sb_format(&sb, "cpu_cores %\nram_mb %\n", cpu ? cpu->logical_count : 0u,
              sys ? sys->total_physical_memory >> 20 : (u64)0);
    context__text_line(&sb, "gpu_vendor", app->gpu_vendor, false);
    context__text_line(&sb, "gpu_name", app->gpu_name, false);
    context__text_line(&sb, "gpu_driver", app->gpu_driver, false);
    return sb_string(&sb);
}

// Fills the buffer that is not active and only then switches the index, so a crash during the copy
// still reads the previous text whole. Text over CRASH_CONTEXT_SIZE is cut, and null text leaves
// an empty context. Calls must not overlap: two at once would fill the same spare buffer.
void crash_context_set(const char *text, u32 len) {
    u32 active = g_crash.active_context.load();
    u32 n = text ? min_u32(len, CRASH_CONTEXT_SIZE) : 0;
    CrashContextBuffer *next = &g_crash.context[1 - active];
    if (n) memcpy(next->text, text, n);
    next->length = n;
    g_crash.active_context.store(1 - active);
}

void crash_context_update(const DiagnosticsBuildInfo *build, const DiagnosticsAppInfo *app) {
    ScratchArena scratch;
    // The text lives in the scratch arena, so it has to be copied into the static buffer before
    // this function returns.
    String text = crash_context_write(build, app, scratch.alloc());
    crash_context_set(text.value, text.len);
}

// ---- reading records ----

u64 span_parse_int(String s) {
    // Reads the number at the start and ignores what follows: "0x1F" gives 31, "12ab" gives 12,
    // and text without digits gives 0. Too many digits wrap modulo 2^64 without an error.
    u64 v = 0;
    if (s.len >= 3 && s.value[0] == '0' && (s.value[1] == 'x' || s.value[1] == 'X')) {
        for (u32 i = 2; i < s.len; i++) {
            char c = s.value[i];
            u32 d;
            if (c >= '0' && c <= '9') d = (u32)(c - '0');
            else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
            else break;
            v = v * 16 + d;
        }
        return v;
    }
    u32 i = 0;
    bool negative = s.len > 0 && s.value[0] == '-';
    if (negative) i = 1;
    for (; i < s.len && s.value[i] >= '0' && s.value[i] <= '9'; i++) v = v * 10 + (u64)(s.value[i] - '0');
    // A negative number comes back in two's complement: "-1" is the largest u64, which turns into
    // -1 again when cast to i32 for the lane.
    return negative ? 0 - v : v;
}

// Lowercase digits only: an upper-case digit ends the number.
static u64 record__parse_bare_hex(String s) {
    // "1f" gives 1 * 16 + 15 = 31. Past 16 digits the leading ones are shifted out.
    u64 v = 0;
    for (u32 i = 0; i < s.len; i++) {
        char c = s.value[i];
        if (c >= '0' && c <= '9') v = v * 16 + (u64)(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (u64)(c - 'a' + 10);
        else break;
    }
    return v;
}

// One line of a record, cut at its first blank. Key and value point into the record's text, so
// they hold only as long as that text does and have no terminator.
struct RecordLine {
    String key;
    String value;
    u32 next; // where the following line starts
};

// For "time_ms 42\n" at 0 the line is 10 bytes long, the key 7, the value 2, and next is 11. Later
// blanks stay in the value. An empty line gives an empty key but still moves on by one byte, so
// loops over lines always end.
static bool record__next_line(String text, u32 pos, RecordLine *out) {
    if (pos >= text.len) return false;
    const char *start = text.value + pos;
    const char *nl = (const char *)memchr(start, '\n', text.len - pos);
    u32 line_len = nl ? (u32)(nl - start) : text.len - pos;
    const char *blank = (const char *)memchr(start, ' ', line_len);
    if (blank) {
        u32 key_len = (u32)(blank - start);
        out->key = {start, key_len};
        out->value = {blank + 1, line_len - key_len - 1};
    } else {
        out->key = {start, line_len};
        out->value = {start + line_len, 0};
    }
    out->next = pos + line_len + (nl ? 1 : 0);
    return true;
}

static bool record__key_is(const RecordLine &line, const char *key) { return str_equal(line.key, str(key)); }

// How many tail bytes follow a "log_tail" line: as many as it announces, as
// far as the text holds them.
static u32 record__tail_length(u32 text_len, const RecordLine &line) {
    // With 100 bytes announced and 40 left the answer is 40. A count of "-1" parses as a huge
    // number and so takes everything left.
    u64 announced = span_parse_int(line.value);
    u32 left = text_len - line.next;
    return announced < left ? (u32)announced : left;
}

// The tail after a "log_tail" line; moves `line.next` past it and the one
// "\n" that closes it.
static String record__take_log_tail(String text, RecordLine *line) {
    // The tail is raw log text and may contain lines that look like "end" or "frame". It has to be
    // skipped by its count, never line by line.
    u32 n = record__tail_length(text.len, *line);
    String tail = {text.value + line->next, n};
    line->next += n;
    if (line->next < text.len && text.value[line->next] == '\n') line->next++;
    return tail;
}

// Text fields go through a table of member pointers, numbers through the chain below. Unknown keys
// are ignored and a repeated key overwrites the earlier value. Frames and modules are only counted
// here, so that the parser can size its arrays before it fills them.
static void record__store_field(CrashRecordSummary *out, const RecordLine &line) {
    struct SliceKey { const char *key; String CrashRecordSummary::*field; };
    static const SliceKey slices[] = {
        {"id", &CrashRecordSummary::id},
        {"platform", &CrashRecordSummary::platform},
        {"arch", &CrashRecordSummary::arch},
        {"exe", &CrashRecordSummary::exe},
        {"log_file", &CrashRecordSummary::log_file},
        {"app_kind", &CrashRecordSummary::app_kind},
        {"build_kind", &CrashRecordSummary::build_kind},
        {"app_version", &CrashRecordSummary::app_version},
        {"engine_version", &CrashRecordSummary::engine_version},
        {"cli_version", &CrashRecordSummary::cli_version},
        {"signal_name", &CrashRecordSummary::signal_name},
        {"error", &CrashRecordSummary::error},
    };
    for (const SliceKey &s : slices) {
        if (record__key_is(line, s.key)) {
            out->*s.field = line.value;
            return;
        }
    }
    if (record__key_is(line, "time_ms")) out->time_ms = span_parse_int(line.value);
    else if (record__key_is(line, "uptime_ms")) out->uptime_ms = span_parse_int(line.value);
    else if (record__key_is(line, "fault_addr")) out->fault_addr = span_parse_int(line.value);
    else if (record__key_is(line, "signal")) out->signal = (u32)span_parse_int(line.value);
    else if (record__key_is(line, "code")) out->code = (u32)span_parse_int(line.value);
    else if (record__key_is(line, "lane")) out->lane = (i32)span_parse_int(line.value);
    else if (record__key_is(line, "project_hash")) out->project_hash = record__parse_bare_hex(line.value);
    else if (record__key_is(line, "license")) out->license = record__parse_bare_hex(line.value);
    else if (record__key_is(line, "frame")) out->frame_count++;
    else if (record__key_is(line, "module")) out->module_count++;
}

// Splits "base size pdb path with blanks"; missing tokens stay zero or empty.
static CrashModuleEntry record__parse_module(String value) {
    // "0x1000 0x200 - /lib/a b.so" gives base 4096, size 512, an empty pdb and the path "/lib/a
    // b.so". The path is whatever follows the third blank, so its own blanks survive. When a blank
    // is missing, the current token takes the rest of the text.
    CrashModuleEntry m = {};
    String rest = value;
    String tokens[3] = {};
    for (u32 t = 0; t < 3; t++) {
        const char *blank = (const char *)memchr(rest.value, ' ', rest.len);
        if (!blank) {
            tokens[t] = rest;
            rest = {rest.value + rest.len, 0};
            break;
        }
        u32 n = (u32)(blank - rest.value);
        tokens[t] = {rest.value, n};
        rest = {blank + 1, rest.len - n - 1};
        if (t == 2) m.path = rest;
    }
    m.base = span_parse_int(tokens[0]);
    m.size = span_parse_int(tokens[1]);
    m.pdb = str_equal(tokens[2], str("-")) ? String{tokens[2].value, 0} : tokens[2];
    return m;
}

// Walks the text twice: first to store the fields and count frames and modules, then to fill
// arrays of exactly those counts. False means only that the text does not begin with a "jxcrash"
// line; a record cut short still parses, with `complete` left at 0. Strings in `out` point into
// `text`, so it must outlive them, while the arrays come from `a`.
bool crash_record_parse_head(String text, Allocator a, CrashRecordSummary *out) {
    *out = {};
    // The writer's value for a thread without a context, so a record with no lane line reads the
    // same way.
    out->lane = -1;
    RecordLine line;
    if (!text.value || !record__next_line(text, 0, &line) || !record__key_is(line, "jxcrash")) return false;
    out->version = (u32)span_parse_int(line.value);

    for (u32 pos = 0; record__next_line(text, pos, &line); pos = line.next) {
        if (record__key_is(line, "log_tail")) {
            out->log_tail = record__take_log_tail(text, &line);
        } else if (record__key_is(line, "end")) {
            out->complete = 1;
            break;
        } else {
            record__store_field(out, line);
        }
    }

    // At least one element is requested, so a record without frames or modules never asks for an
    // empty array.
    out->frames = alloc_array<u64>(a, max_u32(out->frame_count, 1));
    out->modules = alloc_array<CrashModuleEntry>(a, max_u32(out->module_count, 1));
    u32 frames = 0, modules = 0;
    // This pass must skip the tail and stop at "end" just as the first did; otherwise log text
    // that looks like a frame would be stored and push out a real one.
    for (u32 pos = 0; record__next_line(text, pos, &line); pos = line.next) {
        if (record__key_is(line, "log_tail")) record__take_log_tail(text, &line);
        else if (record__key_is(line, "end")) break;
        else if (record__key_is(line, "frame") && frames < out->frame_count) out->frames[frames++] = span_parse_int(line.value);
        else if (record__key_is(line, "module") && modules < out->module_count) out->modules[modules++] = record__parse_module(line.value);
    }
    return true;
}

static u32 record__log_tail_header(char *out, u32 tail_len) {
    return format_buf(out, 32, "log_tail %\n", tail_len);
}

// Rewrites one "log_tail" line and its tail at `w` and moves `r` past the
// input tail; false when even an empty tail's line would not fit in the
// bytes the input gave it.
static bool record__scrub_log_tail(char *text, u32 len, const RecordLine &line, u32 *r, u32 *w) {
    u32 tail_start = line.next;
    u32 n = record__tail_length(len, line);
    // The bytes from the write position to the end of the input tail. The rewritten line and tail
    // must stay within them, or they would run over input not read yet.
    u32 room = tail_start + n - *w;
    char header[32];
    if (record__log_tail_header(header, 0) > room) return false;
    // A tail of full size may have lost its beginning, so its first bytes can be the rest of a cut
    // path; it goes to the variant for tails.
    u32 kept = n >= CRASH_LOG_TAIL_SIZE ? redact_home_paths_tail(text + tail_start, n)
                                         : redact_home_paths(text + tail_start, n);
    // A malformed count ("-1") can make the rewritten line longer than the
    // original; the tail then gives up its oldest bytes so nothing grows.
    u32 drop = 0;
    u32 header_len = record__log_tail_header(header, kept);
    while (header_len + kept - drop > room) {
        // Take "log_tail -1\n" (12 bytes) before 1200 bytes, with nothing shortened so far: room
        // is 1212, but "log_tail 1200\n" needs 14, so 2 bytes are dropped. The header is then made
        // again as "log_tail 1198\n", and 14 + 1198 fits exactly.
        drop = min_u32(header_len + kept - room, kept);
        header_len = record__log_tail_header(header, kept - drop);
    }
    // The tail moves before the header is written, because a header longer than the input's line
    // would overwrite the tail's first bytes. Source and target may overlap, hence memmove.
    memmove(text + *w + header_len, text + tail_start + drop, kept - drop);
    memcpy(text + *w, header, header_len);
    *w += header_len + kept - drop;
    *r = tail_start + n;
    return true;
}

// Works in place and returns the new length. The write position never passes the read position,
// which needs redact_home_paths to return no more bytes than it was given. The walk does not stop
// at "end": whatever follows is redacted too.
u32 crash_record_scrub(char *text, u32 len) {
    if (!text) return 0;
    String whole = {text, len};
    u32 r = 0, w = 0;
    RecordLine line;
    while (record__next_line(whole, r, &line)) {
        // When the tail cannot be rewritten, its header is handled as an ordinary line, and the
        // tail's own lines are then redacted one at a time.
        if (record__key_is(line, "log_tail") && record__scrub_log_tail(text, len, line, &r, &w)) continue;
        u32 n = line.next - r;
        memmove(text + w, text + r, n);
        w += redact_home_paths(text + w, n);
        r = line.next;
    }
    return w;
}

// ---- exception names ----

struct CrashCodeName {
    u32 code;
    const char *name;
};

const char *crash_record_code_name(u32 code) {
    static const CrashCodeName names[] = {
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},   {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},         {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"}, {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"}, {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},     {0xC0000374, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    };
    for (const CrashCodeName &n : names)
        if (n.code == code) return n.name;
    return "EXCEPTION";
}

// A separate table from the record's, with other names and other codes: 0xC0000095 is
// "INT_OVERFLOW" here but plain "EXCEPTION" in a record, while 0xC0000374 has a name only in a
// record.
const char *crash_dump_code_name(u32 code) {
    static const CrashCodeName names[] = {
        {0x80000002, "DATATYPE_MISALIGNMENT"}, {0x80000003, "BREAKPOINT"},
        {0x80000004, "SINGLE_STEP"},           {0xC0000005, "ACCESS_VIOLATION"},
        {0xC0000006, "IN_PAGE_ERROR"},         {0xC000001D, "ILLEGAL_INSTRUCTION"},
        {0xC0000025, "NONCONTINUABLE_EXCEPTION"}, {0xC0000026, "INVALID_DISPOSITION"},
        {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008D, "FLT_DENORMAL_OPERAND"},
        {0xC000008E, "FLT_DIVIDE_BY_ZERO"},    {0xC000008F, "FLT_INEXACT_RESULT"},
        {0xC0000090, "FLT_INVALID_OPERATION"}, {0xC0000091, "FLT_OVERFLOW"},
        {0xC0000092, "FLT_STACK_CHECK"},       {0xC0000093, "FLT_UNDERFLOW"},
        {0xC0000094, "INT_DIVIDE_BY_ZERO"},    {0xC0000095, "INT_OVERFLOW"},
        {0xC0000096, "PRIV_INSTRUCTION"},      {0xC00000FD, "STACK_OVERFLOW"},
    };
    for (const CrashCodeName &n : names)
        if (n.code == code) return n.name;
    return "UNKNOWN_EXCEPTION";
}

// ---- the record writer: static buffers only, no formatter, no locks ----

// Into the record's memory; a record that would pass its end is spoiled.
void crash_flush() {
    // After an error the bytes are dropped but the count still returns to 0, so writers can carry
    // on without checks and the caller looks at write_error once at the end.
    if (g_crash.write_count && !g_crash.write_error) {
        // record_len never exceeds CRASH_RECORD_MAX, so this subtraction cannot wrap.
        if (!g_crash.record || g_crash.write_count > CRASH_RECORD_MAX - g_crash.record_len) {
            g_crash.write_error = 1;
        } else {
            memcpy(g_crash.record + g_crash.record_len, g_crash.write_buffer, g_crash.write_count);
            g_crash.record_len += g_crash.write_count;
        }
    }
    g_crash.write_count = 0;
}

// Flushes only when the buffer is full and more bytes are waiting. The last bytes of a record
// therefore stay in the buffer until someone calls crash_flush.
void crash_write(const void *bytes, u32 len) {
    const char *p = (const char *)bytes;
    while (len) {
        if (g_crash.write_count == CRASH_WRITE_BUFFER_SIZE) crash_flush();
        u32 n = min_u32(len, CRASH_WRITE_BUFFER_SIZE - g_crash.write_count);
        memcpy(g_crash.write_buffer + g_crash.write_count, p, n);
        g_crash.write_count += n;
        p += n;
        len -= n;
    }
}

static void crash__write_cstr(const char *text) { crash_write(text, (u32)strlen(text)); }

void crash_write_u64(u64 value) {
    // 20 digits hold the largest u64. They are filled from the back: 42 puts '2' at 19 and '4' at
    // 18, and writing starts at 20 - 2 = 18. The loop runs once even for 0, which prints "0".
    char digits[20];
    u32 n = 0;
    do {
        digits[19 - n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    crash_write(digits + 20 - n, n);
}

void crash_write_i64(i64 value) {
    if (value < 0) {
        crash_write("-", 1);
        // Negated as unsigned, since the lowest i64 has no positive counterpart and negating it as
        // signed would overflow.
        crash_write_u64(0 - (u64)value);
    } else {
        crash_write_u64((u64)value);
    }
}

// Writes no prefix; callers add "0x" themselves. 0x1F gives "1f" with width 1 and "001f" with
// width 4. The width is capped at 16, the size of the digit buffer.
void crash_write_hex(u64 value, u32 min_width) {
    char digits[16];
    u32 n = 0;
    do {
        digits[15 - n++] = HEX_DIGITS_LOWER[value & 0xF];
        value >>= 4;
    } while (value);
    if (min_width > 16) min_width = 16;
    while (n < min_width) digits[15 - n++] = '0';
    crash_write(digits + 16 - n, n);
}

// Stops at the terminator or after `limit` bytes, and writes nothing for null. Control bytes
// become blanks, so a newline in a path cannot start a line of its own in the record.
void crash_write_text(const char *text, u32 limit) {
    if (!text) return;
    for (u32 i = 0; i < limit && text[i]; i++) {
        char c = text[i];
        if ((u8)c < 0x20 || (u8)c == 0x7F) c = ' ';
        crash_write(&c, 1);
    }
}

static void crash__write_text_line(const char *key, const char *value, u32 limit) {
    crash__write_cstr(key);
    crash_write(" ", 1);
    crash_write_text(value, limit);
    crash_write("\n", 1);
}

static void crash__write_u64_line(const char *key, u64 value) {
    crash__write_cstr(key);
    crash_write(" ", 1);
    crash_write_u64(value);
    crash_write("\n", 1);
}

static void crash__write_hex_line(const char *key, u64 value) {
    crash__write_cstr(key);
    crash_write(" 0x", 3);
    crash_write_hex(value, 1);
    crash_write("\n", 1);
}

// The mask and the length limit keep the read inside the two buffers whatever values the shared
// state holds at the crash.
static void crash__write_context_block() {
    const CrashContextBuffer *ctx = &g_crash.context[g_crash.active_context.load() & 1];
    u32 n = min_u32(ctx->length, CRASH_CONTEXT_SIZE);
    if (n == 0) return;
    crash_write(ctx->text, n);
    // Text cut at CRASH_CONTEXT_SIZE can end in the middle of a line; without this newline the
    // "thread" line would be glued to it.
    if (ctx->text[n - 1] != '\n') crash_write("\n", 1);
}

// The "jxcrash" line has to come first, as the parser refuses any other start. The context block
// goes in unchanged, its lines having the same "key value" form as the rest.
void crash_write_head(u64 time_ms, u64 uptime_ms, u64 thread_id, i32 lane) {
    crash__write_cstr("jxcrash 1\n");
    crash__write_text_line("id", g_crash.id, 32);
    crash__write_u64_line("time_ms", time_ms);
    crash__write_u64_line("uptime_ms", uptime_ms);
    crash__write_text_line("platform", "linux", 32);
    crash__write_text_line("arch", "x86_64", 32);
    crash__write_u64_line("pid", crash_os_process_id());
    crash__write_text_line("exe", g_crash.exe_path, CRASH_PATH_SIZE);
    crash__write_text_line("log_file", g_crash.log_file_path, CRASH_PATH_SIZE);
    crash__write_context_block();
    crash__write_hex_line("thread", thread_id);
    crash__write_cstr("lane ");
    crash_write_i64(lane);
    crash_write("\n", 1);
}

void crash_write_registers(const CrashRegisters *regs) {
    struct Named { const char *name; u64 value; };
    const Named lines[] = {
        {"rax", regs->rax}, {"rbx", regs->rbx}, {"rcx", regs->rcx}, {"rdx", regs->rdx},
        {"rdi", regs->rdi}, {"rsi", regs->rsi}, {"rbp", regs->rbp}, {"rsp", regs->rsp},
        {"r8", regs->r8},   {"r9", regs->r9},   {"r10", regs->r10}, {"r11", regs->r11},
        {"r12", regs->r12}, {"r13", regs->r13}, {"r14", regs->r14}, {"r15", regs->r15},
        {"rip", regs->rip}, {"rflags", regs->rflags & 0xFFFFFFFFull},
    };
    for (const Named &l : lines) {
        crash__write_cstr("reg ");
        crash__write_cstr(l.name);
        crash_write(" 0x", 3);
        crash_write_hex(l.value, 1);
        crash_write("\n", 1);
    }
}

// The length has to stand before the bytes, so the tail is copied into a static buffer first. Its
// bytes are written unaltered, newlines included, because the reader goes by the count.
static void crash__write_log_tail() {
    u32 n = log_tail_copy(g_crash.log_tail, sizeof g_crash.log_tail);
    crash__write_u64_line("log_tail", n);
    crash_write(g_crash.log_tail, n);
}

static i32 crash__current_lane() {
    ThreadContext *ctx = tctx_current();
    return ctx ? (i32)ctx->slot : -1;
}

static void crash__build_record(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                                u32 frames) {
    g_crash.record_len = 0;
    g_crash.write_count = 0;
    g_crash.write_error = 0;
    u64 time_ms = os_unix_time_ms();
    u64 uptime_ms = (u64)((f64)(os_now_ns() - os_process_start_ns()) * 1e-6);
    crash_write_head(time_ms, uptime_ms, crash_os_thread_id(), crash__current_lane());
    crash__write_u64_line("signal", code);
    crash__write_text_line("signal_name", name, CRASH_SIGNAL_NAME_LIMIT);
    crash__write_u64_line("code", 0);
    crash__write_hex_line("fault_addr", fault_addr);
    if (context) crash_write_registers(&g_crash.registers);
    for (u32 i = 0; i < frames; i++) crash__write_hex_line("frame", g_crash.frames[i]);
    crash_write_modules();
    crash__write_log_tail();
    // The leading newline closes the log tail, which may not end in one. "end" comes last, so its
    // absence tells the parser that the record was cut short.
    crash__write_cstr("\nend\n");
    crash_flush();
}

// The record into "crashes/pending": under a temporary name, flushed, then
// renamed into place and linked as the last one. May wait as long as the
// disk does; the ender sees to it that the process does not.
static bool crash__store_in_data_folder() {
    // Set by JX_TEST_HOLD_RECORD=1 when arming; it behaves like a disk that never answers.
    if (g_crash.test_hold_store) crash_os_sleep_forever();
    i32 fd = crash_os_file_create(g_crash.temp_path);
    if (fd < 0) return false;
    bool written = crash_os_file_write(fd, g_crash.record, g_crash.record_len);
    crash_os_file_close(fd);
    // The rename waits for a full write, so the final name never stands for a partial record.
    if (!written || !crash_os_file_rename(g_crash.temp_path, g_crash.final_path)) return false;
    // The new name is an entry in the folder, so the folder is synced too. From here on the record
    // is in place, and the results of the sync and the link do not change the answer.
    crash_os_folder_sync(g_crash.pending_folder);
    crash_os_file_relink(g_crash.final_path, g_crash.last_path);
    return true;
}

// Registers and frames are read before the record is claimed, so the caller gets its frame count
// even when no record is made. The exchange from CRASH_RECORD_NONE lets one crash build the single
// static record; others get false, as does a record that outgrew its memory.
bool crash_record_make(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                       u32 *frame_count) {
    u32 frames = 0;
    if (context) {
        crash_os_read_registers(context, &g_crash.registers);
        frames = crash_os_unwind(context, g_crash.frames, CRASH_MAX_FRAMES);
    }
    if (frame_count) *frame_count = frames;
    u32 none = CRASH_RECORD_NONE;
    if (!g_crash.armed.load() || !g_crash.record_state.compare_exchange_strong(none, CRASH_RECORD_BUILDING))
        return false;
    crash__build_record(code, name, fault_addr, context, frames);
    return !g_crash.write_error;
}

void crash_record_write(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                        u32 *frame_count) {
    if (!crash_record_make(code, name, fault_addr, context, frame_count)) return;
    // The deadline is set before the state says STORING, so whoever sees that state finds a valid
    // deadline. The cast comes before the multiplication because 5000 ms is already 5000000000 ns,
    // too much for 32 bits.
    g_crash.store_by_ns.store(crash_os_now_ns() + (u64)CRASH_STORE_LIMIT_MS * 1000000);
    g_crash.record_state.store(CRASH_RECORD_STORING);
    crash_os_ender_wake();
    bool stored = crash__store_in_data_folder();
    // The ender may have given up on the data folder meanwhile and kept the
    // record elsewhere: then it also ends the process.
    u32 storing = CRASH_RECORD_STORING;
    if (!g_crash.record_state.compare_exchange_strong(storing, stored ? CRASH_RECORD_STORED : CRASH_RECORD_ELSEWHERE))
        return;
    if (!stored) crash_record_keep_elsewhere();
    else log_session_flush_within(CRASH_LOG_FLUSH_MS);
}

// ---- keeping the record elsewhere ----

static void crash__say(const char *text, u32 len) {
    i32 err = crash_os_stderr();
    if (err >= 0) crash_os_file_write(err, text, len);
}

static void crash__say_cstr(const char *text) { crash__say(text, (u32)strlen(text)); }

// An empty folder name means that arming found no usable fallback. Only the folder and its direct
// parent are created. The parent's result is not checked, since a missing parent makes the next
// creation fail anyway.
static bool crash__keep_in_fallback_folder() {
    if (!g_crash.fallback_folder[0]) return false;
    char parent[CRASH_PATH_SIZE];
    memcpy(parent, g_crash.fallback_folder, CRASH_PATH_SIZE);
    char *slash = (char *)cstr_find_last_char(parent, '/');
    if (slash) *slash = 0;
    crash_os_private_folder_create(parent);
    if (!crash_os_private_folder_create(g_crash.fallback_folder)) return false;
    i32 fd = crash_os_file_create(g_crash.fallback_temp);
    if (fd < 0) return false;
    bool written = crash_os_file_write(fd, g_crash.record, g_crash.record_len);
    crash_os_file_close(fd);
    return written && crash_os_file_rename(g_crash.fallback_temp, g_crash.fallback_path);
}

// The last resort prints the whole record to stderr. It reads g_crash.record as it stands, so the
// record must be complete before this is called.
void crash_record_keep_elsewhere() {
    if (crash__keep_in_fallback_folder()) {
        crash__say_cstr("crash: the data folder did not take the crash record; it is kept in ");
        crash__say_cstr(g_crash.fallback_path);
        crash__say("\n", 1);
        return;
    }
    crash__say_cstr("crash: the crash record could not be written to a file; it follows\n");
    crash__say(g_crash.record, g_crash.record_len);
}

void crash_end_by(u64 ms) {
    // The program has ended for its user from here on, however long the
    // record and the process's threads take.
    crash_os_window_release();
    u64 by = crash_os_now_ns() + ms * 1000000;
    u64 now_set = g_crash.end_by_ns.load();
    // Keeps the earliest deadline, with 0 meaning none: 3000 replaces 5000, while 8000 leaves it
    // alone. A failed exchange reloads now_set, so the comparison runs again against the other
    // thread's value.
    while ((now_set == 0 || by < now_set) && !g_crash.end_by_ns.compare_exchange_weak(now_set, by)) {
    }
    crash_os_ender_wake();
}

void crash_end_within(u32 ms) {
    // Does nothing before arming, when the ender may not have been started.
    if (g_crash.armed.load()) crash_end_by(ms);
}

// ---- arming ----

bool crash_new_id(char out[33]) {
    u64 halves[2];
    out[0] = 0;
    if (!os_random_bytes(halves, sizeof halves)) return false;
    machine_id_format_hex(halves[0], out);
    machine_id_format_hex(halves[1], out + 16);
    return true;
}

// Gives the whole path or an empty string with false, never a cut path that could name another
// file. The limit counts the terminator, which is copied along with the text.
bool crash_path_join(char *out, u32 size, const char *folder, const char *name) {
    char joined[CRASH_PATH_SIZE + 64];
    b32 truncated = 0;
    const FormatArg items[] = {fmt_arg(folder), fmt_arg(name)};
    FormatArgs args = {items, 2};
    u32 n = format_to_buffer(joined, sizeof joined, "%/%", &args, &truncated);
    out[0] = 0;
    if (truncated || n > CRASH_PATH_SIZE - 1 || n + 1 > size) return false;
    memcpy(out, joined, n + 1);
    return true;
}

// Creates every missing level of `path`.
static bool crash__create_folder(const char *path) {
    char level[CRASH_PATH_SIZE];
    u32 len = (u32)strlen(path);
    if (len == 0 || len >= sizeof level) return false;
    memcpy(level, path, len + 1);
    // For "/a/b/c" this creates "/a" and "/a/b", and the last call creates the full path. Starting
    // at 1 skips the root slash. Results on the way are ignored; only the last one decides.
    for (u32 i = 1; i < len; i++) {
        if (level[i] != '/') continue;
        level[i] = 0;
        os_directory_create(level);
        level[i] = '/';
    }
    return os_directory_create(level);
}

// Once armed, later calls return true and keep the first folder, even when given another.
// Everything a crash needs is set up here while allocating and formatting are still possible.
bool crash_paths_prepare(const char *pending_folder) {
    if (g_crash.armed.load()) return true;
    if (!pending_folder || !crash__create_folder(pending_folder)) return g_crash.armed.load() != 0;
    u32 len = (u32)strlen(pending_folder);
    if (len == 0 || len > CRASH_PATH_SIZE - 1) return false;
    if (!crash_new_id(g_crash.id)) return false;

    // Trailing slashes are cut so that joined paths do not get two: "a/b//" becomes "a/b", while a
    // lone "/" stays.
    memcpy(g_crash.pending_folder, pending_folder, len + 1);
    while (len > 1 && g_crash.pending_folder[len - 1] == '/') g_crash.pending_folder[--len] = 0;

    char name[64], temp_name[64];
    format_buf(name, sizeof name, "%.jxcrash", (const char *)g_crash.id);
    format_buf(temp_name, sizeof temp_name, "%.jxcrash.tmp", (const char *)g_crash.id);
    if (!crash_path_join(g_crash.final_path, CRASH_PATH_SIZE, g_crash.pending_folder, name)) return false;
    if (!crash_path_join(g_crash.temp_path, CRASH_PATH_SIZE, g_crash.pending_folder, temp_name)) return false;
    // Sits beside the pending folder rather than in it, so a listing of pending records does not
    // include it.
    if (!crash_path_join(g_crash.last_path, CRASH_PATH_SIZE, g_crash.pending_folder, "../last.jxcrash")) return false;
    const char *kept = g_crash.fallback_folder;
    // The order counts: `kept` points at the buffer that the first call fills, and the joins read
    // it. A failure does not prevent arming; it only empties the folder name.
    bool fallback = crash_os_fallback_folder(g_crash.pending_folder, g_crash.fallback_folder, CRASH_PATH_SIZE) &&
                    crash_path_join(g_crash.fallback_path, CRASH_PATH_SIZE, kept, name) &&
                    crash_path_join(g_crash.fallback_temp, CRASH_PATH_SIZE, kept, temp_name);
    if (!fallback) g_crash.fallback_folder[0] = 0;

    // Pages are taken only as a crash writes them.
    g_crash.record = (char *)os_mem_alloc(CRASH_RECORD_MAX);
    if (!g_crash.record || !crash_os_ender_start()) return false;
    char hold[8];
    g_crash.test_hold_store = os_env_get("JX_TEST_HOLD_RECORD", hold, sizeof hold) && cstr_equal(hold, "1");
    os_exe_path(g_crash.exe_path, CRASH_PATH_SIZE);
    // Comes last, because crash_record_make and crash_end_within act only once this is set, and
    // then rely on the paths, the memory and the ender.
    g_crash.armed.store(1);
    return true;
}

// ---- records kept elsewhere ----

// One record from the fallback folder into the pending folder, as the crash
// would have left it (its time kept, so records stay in the order they
// came); a record the pending folder has already is only dropped.
static bool crash__take_kept_record(const char *kept_path, const char *pending_folder, Allocator a) {
    String name = str_file_name(str(kept_path));
    const char *target = format_string(a, "%/%", pending_folder, name).value;
    // The name contains the record's random id, so an equal name means the same record, for
    // instance after a run that stopped between the move and the deletion below.
    if (os_file_exists(target)) return os_delete_file(kept_path);
    OsFileMap map = {};
    if (!os_file_map_no_link(kept_path, &map)) return false;
    FileStat st = os_file_stat(kept_path);
    const char *temp = format_string(a, "%.tmp", target).value;
    bool taken = os_write_file_new(temp, map.data, map.size);
    os_file_unmap(&map);
    if (taken && st.last_write_us) os_set_file_time(temp, st.last_write_us);
    taken = taken && os_move_file(temp, target);
    if (!taken) {
        os_delete_file(temp);
        return false;
    }
    LOG_INFO("lib", "crash: took the record % that the data folder did not take in time, kept in %", target,
             kept_path);
    // The kept copy goes only after the move succeeded, so a failure at any earlier step leaves it
    // for the next attempt.
    return os_delete_file(kept_path);
}

// True also when there is nothing to take. A record that fails does not stop the others; it only
// makes the result false.
bool crash_records_take_kept(const char *pending_folder) {
    char kept[CRASH_PATH_SIZE];
    if (!pending_folder || !crash_os_fallback_folder(pending_folder, kept, sizeof kept) || !os_file_exists(kept))
        return true;
    ScratchArena s;
    OsDirList list = os_list_files(kept, ".jxcrash", s.alloc());
    bool all = true;
    for (u32 i = 0; i < list.count; i++) {
        if (crash__take_kept_record(list.paths[i], pending_folder, s.alloc())) continue;
        LOG_WARN("lib", "crash: the record % could not be taken into %; it stays where it is", list.paths[i],
                 pending_folder);
        all = false;
    }
    return all;
}

// Copied into static memory, so a crash does not depend on the caller's string. Null clears the
// path.
void crash_log_file_set(const char *path) { cstr_copy(g_crash.log_file_path, path ? path : "", CRASH_PATH_SIZE); }
const char *crash_log_file() { return g_crash.log_file_path; }

// Returns 1 once records can be written, 0 when there is no data root, the path is too long or the
// preparation fails. The extra 32 bytes leave room for "/crashes/pending"; crash_paths_prepare
// then applies the real length limit.
int crash_handler_install() {
    char root[CRASH_PATH_SIZE];
    if (!os_data_root(root, sizeof root)) return 0;
    char pending[CRASH_PATH_SIZE + 32];
    b32 truncated = 0;
    const FormatArg items[] = {fmt_arg((const char *)root)};
    FormatArgs args = {items, 1};
    format_to_buffer(pending, sizeof pending, "%/crashes/pending", &args, &truncated);
    if (truncated || !crash_paths_prepare(pending)) return 0;
    return 1;
}
