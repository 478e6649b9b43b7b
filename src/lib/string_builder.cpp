/*
 * Expands '%' messages with typed arguments into bounded buffers, and builds text that either
 * grows through an allocator or is cut at the end of a fixed buffer. format_to_buffer walks the
 * message and hands arguments to format_arg, which formats numbers in a small work buffer and
 * sends text, dates and reflected values straight to a FormatOut cursor. That cursor holds back
 * one byte for the terminator and records a cut. format_alloc and growing builders answer a cut by
 * enlarging the buffer and expanding again from the start, while a fixed builder returns -1.
 */
#include "lib/string_builder.h"
#include <math.h>
#include "lib/log.h"

// The work size exactly covers the longest hex result: 47 zeros, 16 digits and a terminator make
// 64 bytes. Raising one of the other two limits means checking the buffers sized from it.
enum { FORMAT_WORK_SIZE = 64, FORMAT_MAX_DECIMALS = 17, FORMAT_HEX_MAX_ZEROS = 47 };

// Indexed by the exponent. 10^19 is the largest power of ten that fits in a u64, so the table
// cannot be extended.
static const u64 POW10_U64[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// Shared by the whole process and read without a lock, so install the printer before other threads
// start formatting.
static struct {
    u32 (*value_printer)(char *out, u32 size, const void *value, const TypeDesc *type);
} g_format;

void format_set_value_printer(u32 (*printer)(char *out, u32 size, const void *value, const TypeDesc *type)) {
    g_format.value_printer = printer;
}

// Converting a double at or past 2^64 to u64 is undefined; such magnitudes
// have no defined text, so they pin to the largest value instead.
static u64 f64_to_u64_saturating(f64 v) {
    // Written as a negated test so that NaN, which fails every ordering comparison, also gives 0.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return ~0ull;
    return (u64)v;
}

static u32 copy_cstr(char *out, const char *text) {
    u32 n = (u32)strlen(text);
    // The extra byte is the terminator: the result is a finished string, though the returned
    // length leaves it out.
    memcpy(out, text, n + 1);
    return n;
}

// Writes the non-finite spellings shared by both float rules; 0 for a finite value.
static u32 format_non_finite(f64 v, char *out) {
    if (isnan(v)) return copy_cstr(out, "nan");
    if (isinf(v)) return copy_cstr(out, v > 0 ? "inf" : "-inf");
    return 0;
}

// ---- bounded output of one expansion ----

struct FormatOut {
    char *buf;
    u32 len;
    u32 usable; // size - 1: the terminator always has its byte
    // Set as soon as something is dropped and not cleared again during the expansion.
    b32 cut;
};

// Cannot wrap below zero, because the writers keep len at or below usable.
static u32 format_out_room(const FormatOut *o) { return o->usable - o->len; }

// Copies what fits and marks the rest as cut. With a size of 8 and 5 bytes held, the room is 2, so
// adding "abc" stores "ab" and sets the flag.
static void format_out_put(FormatOut *o, const char *bytes, u32 n) {
    u32 room = format_out_room(o);
    if (n > room) {
        n = room;
        o->cut = 1;
    }
    memcpy(o->buf + o->len, bytes, n);
    o->len += n;
}

// ---- numbers ----

u32 format_u64(u64 v, char *out) {
    // The largest u64 has 20 digits, so `out` needs 21 bytes to hold the terminator as well.
    char rev[20];
    u32 n = 0;
    // Digits come out lowest first and are reversed below. Testing after the body makes zero print
    // as "0" rather than as nothing.
    do {
        rev[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (u32 i = 0; i < n; i++) out[i] = rev[n - 1 - i];
    out[n] = 0;
    return n;
}

// The width is a minimum: 7 at width 3 gives "007", while 1234 keeps its four digits. Output stops
// at `size` and no terminator is written, so callers must use the returned count.
u32 format_u64_padded(char *out, u32 size, u64 v, u32 width) {
    char digits[21];
    u32 digit_count = format_u64(v, digits);
    u32 n = 0;
    for (u32 z = digit_count; z < width && n < size; z++) out[n++] = '0';
    for (u32 i = 0; i < digit_count && n < size; i++) out[n++] = digits[i];
    return n;
}

static u32 format_i64(i64 v, char *out) {
    if (v >= 0) return format_u64((u64)v, out);
    out[0] = '-';
    // Negating as unsigned keeps the lowest i64 defined: its magnitude, 2^63, fits in a u64 but
    // not in an i64.
    return 1 + format_u64(0 - (u64)v, out + 1);
}

static u32 format_hex(u64 v, u32 width, char *out) {
    char rev[16];
    u32 digit_count = 0;
    do {
        rev[digit_count++] = HEX_DIGITS_LOWER[v & 15];
        v >>= 4;
    } while (v);
    // The cap keeps any u8 width inside the caller's 64-byte work buffer. For 0xab at width 4
    // there are two digits, so two zeros give "00ab".
    u32 zeros = width > digit_count ? min_u32(width - digit_count, FORMAT_HEX_MAX_ZEROS) : 0;
    u32 n = 0;
    while (n < zeros) out[n++] = '0';
    for (u32 i = 0; i < digit_count; i++) out[n++] = rev[digit_count - 1 - i];
    out[n] = 0;
    return n;
}

static u32 write_zeros(char *out, u32 count) {
    memset(out, '0', count);
    return count;
}

// Scales the value to an integer, rounds it and splits it at the decimal point. With explicit
// precision exactly the clamped number of decimals is printed; otherwise it is a maximum and
// trailing zeros go. `out` needs up to 40 bytes: sign, 20 digits, point, 17 decimals and
// terminator.
u32 format_f64(f64 v, char *out, i32 decimals, b32 explicit_precision) {
    u32 wanted = (u32)(decimals < 0 ? 0 : decimals > FORMAT_MAX_DECIMALS ? FORMAT_MAX_DECIMALS : decimals);
    u32 n = format_non_finite(v, out);
    if (n) return n;
    if (v < 0) {
        out[n++] = '-';
        v = -v;
    }
    // Up to 2^53 a double holds each whole number exactly, so these skip the scaling and print
    // without a point.
    if (v == floor(v) && v <= 9007199254740992.0 && (!explicit_precision || wanted == 0)) {
        return n + format_u64((u64)v, out + n);
    }
    // Huge magnitudes get fewer decimals so the scaled value stays inside u64.
    u32 d = 0;
    while (d < wanted && v * (f64)POW10_U64[d + 1] < 9e18) d++;
    // Adding one half before the truncating conversion rounds to nearest: 3.14159 at two decimals
    // becomes 314.659, then 314, which splits into 3 and 14.
    u64 scaled = f64_to_u64_saturating(v * (f64)POW10_U64[d] + 0.5);
    u64 fraction = scaled % POW10_U64[d];
    n += format_u64(scaled / POW10_U64[d], out + n);
    // No decimal fitted or none was asked for. An explicit precision still gets its full count, as
    // zeros.
    if (d == 0) {
        if (explicit_precision && wanted > 0) {
            out[n++] = '.';
            n += write_zeros(out + n, wanted);
        }
    } else if (fraction != 0 || explicit_precision) {
        char digits[FORMAT_MAX_DECIMALS + 1];
        // Padding to d digits keeps the leading zeros of the fraction: 1.05 scales to 105, and its
        // fraction 5 must print as "05".
        u32 kept = format_u64_padded(digits, sizeof digits, fraction, d);
        if (!explicit_precision) {
            while (kept > 0 && digits[kept - 1] == '0') kept--;
        }
        if (kept > 0) {
            out[n++] = '.';
            memcpy(out + n, digits, kept);
            n += kept;
            // Makes up the decimals given up for a huge magnitude. 1e17 at three decimals is
            // scaled with d = 1, so two more zeros follow the first.
            if (explicit_precision) n += write_zeros(out + n, wanted - d);
        }
    }
    out[n] = 0;
    return n;
}

// Picks the first unit whose upper bound lies above the count, then prints at most two decimals:
// 1536 passes the first bound, is divided by 1024 and gives "1.5 KB". The last unit takes
// everything larger, since the search stops there.
static u32 format_byte_size(u64 bytes, char *out) {
    struct Unit { u64 below; f64 divisor; const char *suffix; };
    static const Unit units[] = {
        {JX_KIB(1), 1.0, " B"},
        {JX_MIB(1), 1024.0, " KB"},
        {JX_GIB(1), 1048576.0, " MB"},
        {~0ull, 1073741824.0, " GB"},
    };
    u32 i = 0;
    while (bytes >= units[i].below && i + 1 < JX_COUNT(units)) i++;
    u32 n = format_f64((f64)bytes / units[i].divisor, out, 2, 0);
    return n + copy_cstr(out + n, units[i].suffix);
}

// ---- dates ----

struct DateField {
    const char *token;
    u32 token_len;
    u32 width;
};

// The order must match the token table in datetime_expand, whose index is passed in as `field`.
static u32 datetime_field_value(DateTime dt, u32 field) {
    const u32 values[6] = {dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second};
    return values[field];
}

// Replaces the known tokens and copies other bytes as they are, so "yyyy-MM-dd" gives
// "2024-03-07". Tokens are case-sensitive, MM being the month and mm the minute, and a lone "M"
// stays plain text. Field values are not range-checked.
static void datetime_expand(FormatOut *o, DateTime dt, const char *pattern) {
    static const DateField fields[6] = {
        {"yyyy", 4, 4}, {"MM", 2, 2}, {"dd", 2, 2}, {"HH", 2, 2}, {"mm", 2, 2}, {"ss", 2, 2},
    };
    const char *p = pattern;
    while (*p) {
        u32 f = 0;
        while (f < JX_COUNT(fields) && strncmp(p, fields[f].token, fields[f].token_len) != 0) f++;
        // The search ran off the table, so no token starts here and one byte is copied.
        if (f == JX_COUNT(fields)) {
            format_out_put(o, p, 1);
            p++;
            continue;
        }
        char digits[24];
        u32 n = format_u64_padded(digits, sizeof digits, datetime_field_value(dt, f), fields[f].width);
        format_out_put(o, digits, n);
        p += fields[f].token_len;
    }
}

// On a null pointer or zero size it returns 0 and leaves `out` untouched; otherwise the result is
// terminated, even when cut.
u32 format_datetime(DateTime dt, const char *pattern, char *out, u32 size) {
    if (!pattern || !out || size == 0) return 0;
    FormatOut o = {out, 0, size - 1, 0};
    datetime_expand(&o, dt, pattern);
    out[o.len] = 0;
    return o.len;
}

// Undoes the packing of fmt_date: the low half of each slot holds the earlier field, the high half
// the next one.
static DateTime datetime_from_arg(const FormatArg *a) {
    return DateTime{(u32)a->value, (u32)(a->value >> 32), (u32)a->second,
                    (u32)(a->second >> 32), (u32)a->third, (u32)(a->third >> 32)};
}

// ---- one argument ----

static void format_text(FormatOut *o, const char *text, u32 len) {
    // A null pointer prints a marker whatever length came with it.
    if (!text) {
        format_out_put(o, "(null)", 6);
        return;
    }
    format_out_put(o, text, len);
}

// The printer writes the type's name and the value straight into the output.
// It reports only what it wrote, so one that fills every byte it was given
// is taken as cut.
static void format_value(FormatOut *o, const FormatArg *a) {
    if (!g_format.value_printer) {
        format_out_put(o, "(value)", 7);
        return;
    }
    // The printer's size counts the terminator, hence room + 1. Its result is clamped so that a
    // larger return value cannot push len past usable.
    u32 room = format_out_room(o);
    u32 n = g_format.value_printer(o->buf + o->len, room + 1, (const void *)(uintptr_t)a->value,
                                   (const TypeDesc *)(uintptr_t)a->second);
    n = min_u32(n, room);
    if (n == room) o->cut = 1;
    o->len += n;
}

// Numbers go through `work` because their length is bounded. Text, values and dates can be of any
// length, so those cases write to the cursor themselves and return early.
static void format_arg(FormatOut *o, const FormatArg *a) {
    char work[FORMAT_WORK_SIZE];
    u32 n = 0;
    switch (a->kind) {
    case FMT_FLOAT: {
        f64 v;
        memcpy(&v, &a->value, sizeof v);
        // The stored precision is shifted by one: 0 means up to two decimals with zeros trimmed,
        // and 4 means exactly three, so 1.5 prints as "1.500".
        b32 explicit_precision = a->precision != 0;
        n = format_f64(v, work, explicit_precision ? a->precision - 1 : 2, explicit_precision);
        break;
    }
    case FMT_SIGNED: n = format_i64((i64)a->value, work); break;
    case FMT_UNSIGNED:
        n = a->width ? format_u64_padded(work, sizeof work, a->value, a->width) : format_u64(a->value, work);
        break;
    case FMT_CHAR:
        work[0] = (char)(a->value & 0xFF);
        n = 1;
        break;
    case FMT_TEXT: {
        const char *text = (const char *)(uintptr_t)a->value;
        format_text(o, text, text ? (u32)strlen(text) : 0);
        return;
    }
    case FMT_HEX: n = format_hex(a->value, a->width, work); break;
    case FMT_SIZED_TEXT: format_text(o, (const char *)(uintptr_t)a->second, (u32)a->value); return;
    case FMT_VALUE: format_value(o, a); return;
    case FMT_DATETIME:
        if (a->pattern) datetime_expand(o, datetime_from_arg(a), a->pattern);
        return;
    case FMT_BYTES: n = format_byte_size(a->value, work); break;
    // An unknown kind prints nothing, yet its placeholder and argument are used up.
    default: return;
    }
    format_out_put(o, work, n);
}

// ---- expansion ----

u32 format_to_buffer(char *out, u32 size, const char *msg, const FormatArgs *args, b32 *truncated) {
    if (!out || size == 0 || !msg) {
        // Nothing can be written: anything there was to write counts as cut.
        if (truncated) *truncated = msg && *msg;
        return 0;
    }
    FormatOut o = {out, 0, size - 1, 0};
    u32 arg_count = args ? args->count : 0;
    u32 next_arg = 0;
    const char *p = msg;
    while (*p) {
        // Tested only while message text remains, so an exact fit is no cut: "abc" in 4 bytes is
        // complete, in 3 bytes it becomes "ab" and is flagged.
        if (o.len >= o.usable) {
            o.cut = 1;
            break;
        }
        if (*p == '%' && next_arg < arg_count) {
            format_arg(&o, &args->args[next_arg++]);
            p++;
            continue;
        }
        // Copy the plain run up to the next placeholder; once the arguments
        // are used up every remaining '%' is plain text.
        const char *run_end = p + 1;
        if (next_arg < arg_count) {
            while (*run_end && *run_end != '%') run_end++;
        } else {
            run_end += strlen(run_end);
        }
        format_out_put(&o, p, (u32)(run_end - p));
        p = run_end;
    }
    out[o.len] = 0;
    if (truncated) *truncated = o.cut;
    return o.len;
}

u32 format_to_buffer_unchecked(char *out, u32 size, const char *msg, const FormatArgs *args) {
    return format_to_buffer(out, size, msg, args, nullptr);
}

// Starts from twice the message length plus 256 and doubles until nothing is cut. A 10-byte
// message tries 276 bytes, then 552.
String format_alloc(Allocator a, const char *msg, const FormatArgs *args) {
    const u64 largest = 0xFFFFFFFFu;
    u64 size = min_u64(2 * (u64)(msg ? strlen(msg) : 0) + 256, largest);
    char *buf = (char *)alloc_bytes(a, size, 16, 1);
    for (;;) {
        b32 cut = 0;
        u32 n = format_to_buffer(buf, (u32)size, msg, args, &cut);
        // At the largest size the formatter's u32 can express, a cut result is returned as it
        // stands.
        if (!cut || size == largest) return String{buf, n};
        size = min_u64(size * 2, largest);
        // Growing the attempt (in place on an arena) rather than leaving it
        // behind keeps a heap allocator from leaking the earlier tries.
        buf = (char *)a.realloc(a.context, buf, size, 1);
    }
}

// ---- builder ----

void sb_create(StringBuilder *sb, u64 initial_capacity, Allocator *a) {
    if (!a) JX_FATAL("assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use sb_init(&sb, buf, cap) instead");
    *sb = StringBuilder{nullptr, 0, 0, a};
    // With a zero capacity the buffer stays null until the first append reserves one.
    if (initial_capacity) {
        sb->buf = (char *)a->alloc(a->context, initial_capacity, 16, 1);
        sb->capacity = initial_capacity;
    }
}

void sb_init(StringBuilder *sb, char *buf, u64 capacity) {
    *sb = StringBuilder{buf, capacity, 0, nullptr};
    if (capacity) buf[0] = 0;
}

u64 sb_length(const StringBuilder *sb) { return sb->len; }

char *sb_buffer(const StringBuilder *sb) { return sb->buf; }

void sb_reserve(StringBuilder *sb, u64 needed) {
    Allocator *a = sb->allocator;
    // A fixed builder never grows. No failure is reported here, so callers must look at the room
    // they really have.
    if (!a || sb->capacity >= needed) return;
    // Doubling keeps repeated appends cheap: a capacity of 64 that needs 200 goes to 128, then
    // 256.
    u64 capacity = sb->capacity ? sb->capacity * 2 : 64;
    while (capacity < needed) capacity *= 2;
    char *buf = sb->buf ? (char *)a->realloc(a->context, sb->buf, capacity, 1)
                        : (char *)a->alloc(a->context, capacity, 16, 1);
    // A heap that refuses keeps the old buffer; appends then truncate.
    if (!buf) return;
    sb->buf = buf;
    sb->capacity = capacity;
}

// Relies on len staying below a non-zero capacity; one byte is kept for the terminator.
static u64 sb_room(const StringBuilder *sb) { return sb->capacity ? sb->capacity - 1 - sb->len : 0; }

// Returns 0 when everything was stored and -1 when it was cut, keeping the part that fitted: 10
// bytes into an empty fixed buffer of 8 store 7. `bytes` must not point into the builder's own
// buffer, since growth may move it before the copy.
i32 sb_append_bytes(StringBuilder *sb, const void *bytes, u32 count) {
    if (!bytes || count == 0) return 0;
    sb_reserve(sb, sb->len + count + 1);
    u64 n = min_u64(count, sb_room(sb));
    if (n == 0) return -1;
    memcpy(sb->buf + sb->len, bytes, n);
    sb->len += n;
    sb->buf[sb->len] = 0;
    return n == count ? 0 : -1;
}

i32 sb_append_cstr(StringBuilder *sb, const char *text) {
    if (!text) return 0;
    return sb_append_bytes(sb, text, (u32)strlen(text));
}

i32 sb_append_char(StringBuilder *sb, char c) {
    // A zero byte would end the text early for readers of the terminated buffer, so it is skipped
    // as a success.
    if (c == 0) return 0;
    return sb_append_bytes(sb, &c, 1);
}

i32 sb_append_space(StringBuilder *sb) { return sb_append_char(sb, ' '); }

i32 sb_append_u64(StringBuilder *sb, u64 v) {
    char digits[21];
    return sb_append_bytes(sb, digits, format_u64(v, digits));
}

i32 sb_append_u32(StringBuilder *sb, u32 v) { return sb_append_u64(sb, v); }

// Unlike format_f64 this never pads: `decimals` is a maximum, so 2.50 at two decimals gives "2.5"
// and 3.0 gives "3".
i32 sb_append_float(StringBuilder *sb, f64 v, u32 decimals) {
    char work[FORMAT_WORK_SIZE];
    // Non-finite values would go through an undefined conversion below.
    u32 n = format_non_finite(v, work);
    if (n) return sb_append_bytes(sb, work, n);
    if (!(v >= 0)) {
        work[n++] = '-';
        v = -v;
    }
    decimals = min_u32(decimals, FORMAT_MAX_DECIMALS);
    u64 scale = POW10_U64[decimals];
    u64 r = f64_to_u64_saturating(v * (f64)scale + 0.5);
    n += format_u64(r / scale, work + n);
    u64 fraction = r % scale;
    // A non-zero fraction also guarantees that the zero-trimming loop below meets a digit to stop
    // at.
    if (decimals > 0 && fraction != 0) {
        work[n++] = '.';
        u32 kept = format_u64_padded(work + n, decimals, fraction, decimals);
        while (work[n + kept - 1] == '0') kept--;
        n += kept;
    }
    return sb_append_bytes(sb, work, n);
}

// Only a first guess that saves retries; sb_appendf_growing corrects one that is too small. `msg`
// must not be null.
static u64 format_estimate(const char *msg, const FormatArgs *args) {
    u64 estimate = strlen(msg) + 64;
    for (u32 i = 0; args && i < args->count; i++) {
        const FormatArg *a = &args->args[i];
        switch (a->kind) {
        case FMT_TEXT: estimate += a->value ? strlen((const char *)(uintptr_t)a->value) : 32; break;
        case FMT_SIZED_TEXT: estimate += (u32)a->value; break;
        case FMT_VALUE: estimate += 1024; break;
        default: estimate += 32; break;
        }
    }
    return estimate;
}

// The formatter takes a u32 size, so larger rooms are clamped rather than wrapped.
static u32 format_size_for(u64 room) { return (u32)min_u64(room, 0xFFFFFFFFu); }

// A growing builder formats straight into its buffer and, should the
// expansion outrun the estimate, grows and formats again rather than cut.
static i32 sb_appendf_growing(StringBuilder *sb, const char *msg, const FormatArgs *args) {
    u64 wanted = sb->len + format_estimate(msg, args) + 1;
    for (;;) {
        sb_reserve(sb, wanted);
        b32 cut = 0;
        u32 n = format_to_buffer(sb->buf ? sb->buf + sb->len : nullptr, format_size_for(sb->capacity - sb->len),
                                 msg, args, &cut);
        // Two reasons to stop retrying: the allocator refused the growth, or the room already
        // exceeds what the formatter can address. Without this test a refusal would loop forever.
        bool could_not_grow = sb->capacity < wanted || sb->capacity - sb->len >= 0xFFFFFFFFu;
        if (!cut || could_not_grow) {
            // len moves only here, so each retry starts at the same place and overwrites the cut
            // attempt.
            sb->len += n;
            return cut ? -1 : 0;
        }
        wanted = sb->capacity * 2;
    }
}

// A fixed builder formats straight into its own free room: the expansion is
// cut exactly where the buffer ends, and no scratch memory is taken, so a
// long argument on a thread with only the small fallback arena stays safe.
i32 sb_appendf(StringBuilder *sb, const char *msg, const FormatArgs *args) {
    if (!msg) return 0;
    if (sb->allocator) return sb_appendf_growing(sb, msg, args);
    b32 cut = 0;
    // Without a buffer or capacity nothing is written, and a non-empty message counts as cut.
    u32 n = format_to_buffer(sb->buf ? sb->buf + sb->len : nullptr, format_size_for(sb->capacity - sb->len), msg,
                             args, &cut);
    sb->len += n;
    return cut ? -1 : 0;
}
