// The string builder and the '%' formatter: each '%' in a message takes the
// next typed argument; a '%' after the last argument is copied unchanged;
// there is no escape. Output rules (floats, byte sizes, dates) are exact.
#pragma once
#include "lib/strings.h"

struct TypeDesc;

// The allocator decides the mode: with one the builder grows, without one it cuts. While capacity
// is non-zero, len must stay below it.
struct StringBuilder {
    char *buf;           // NUL-terminated while capacity is non-zero
    u64 capacity;        // terminator included
    u64 len;             // terminator not counted
    Allocator *allocator; // null: fixed caller buffer that truncates
};

// The kind selects which FormatArg slots are read and how; build arguments with the fmt_ helpers
// so that both sides agree.
enum FormatKind : u32 {
    FMT_FLOAT = 0,
    FMT_SIGNED = 1,
    FMT_UNSIGNED = 2,
    FMT_CHAR = 3,
    FMT_TEXT = 4,
    FMT_HEX = 5,
    FMT_SIZED_TEXT = 6,
    FMT_VALUE = 7,
    FMT_DATETIME = 8,
    FMT_BYTES = 9,
};

// A tagged record whose slots change meaning with the kind. Text keeps its pointer in value; sized
// text keeps the length there and the pointer in second; a reflected value uses value for the
// object and second for its type. Pointers are borrowed, so their targets must outlive the
// formatting call.
struct FormatArg {
    u32 kind;
    u8 precision; // float: decimals + 1; 0 = default
    u8 width;     // unsigned and hex: minimum digits; 0 = none
    u64 value;
    u64 second;
    u64 third;
    const char *pattern; // date kind only
};

struct FormatArgs {
    const FormatArg *args;
    // A u8, so one message takes at most 255 arguments.
    u8 count;
};

// Fields are built by position in datetime_from_arg, so their order matters.
struct DateTime {
    u32 year, month, day, hour, minute, second;
};

// ---- formatter ----
u32 format_to_buffer(char *out, u32 size, const char *msg, const FormatArgs *args, b32 *truncated);
// Same expansion without the cut flag; a cut shows only as shorter text.
u32 format_to_buffer_unchecked(char *out, u32 size, const char *msg, const FormatArgs *args);
// The text comes from `a` and is terminated; the returned length leaves the terminator out.
String format_alloc(Allocator a, const char *msg, const FormatArgs *args);
u32 format_f64(f64 v, char *out, i32 decimals, b32 explicit_precision);
// `out` must hold 21 bytes.
u32 format_u64(u64 v, char *out);
u32 format_u64_padded(char *out, u32 size, u64 v, u32 width);
// Returns the bytes written without the terminator.
u32 format_datetime(DateTime dt, const char *pattern, char *out, u32 size);
// Installs the printer of the reflected kind: it writes the type's name, a
// blank and the value's fields into `out` (at most size - 1 bytes and a
// terminator) and returns the bytes written. Until one is set, and after
// setting null, the kind writes "(value)".
void format_set_value_printer(u32 (*printer)(char *out, u32 size, const void *value, const TypeDesc *type));

// ---- builder ----
void sb_create(StringBuilder *sb, u64 initial_capacity, Allocator *a);
void sb_init(StringBuilder *sb, char *buf, u64 capacity);
u64 sb_length(const StringBuilder *sb);
char *sb_buffer(const StringBuilder *sb);
// `needed` counts the terminator. Growth can fail silently, so check capacity afterwards.
void sb_reserve(StringBuilder *sb, u64 needed);
// The appending functions return 0 on success, also when there was nothing to add, and -1 when
// text was cut.
i32 sb_append_bytes(StringBuilder *sb, const void *bytes, u32 count);
i32 sb_append_cstr(StringBuilder *sb, const char *text);
i32 sb_append_char(StringBuilder *sb, char c);
i32 sb_append_space(StringBuilder *sb);
i32 sb_append_u32(StringBuilder *sb, u32 v);
i32 sb_append_u64(StringBuilder *sb, u64 v);
i32 sb_append_float(StringBuilder *sb, f64 v, u32 decimals);
i32 sb_appendf(StringBuilder *sb, const char *msg, const FormatArgs *args);
// A view into the builder's buffer: a later append may move that buffer and leave the view
// dangling.
inline String sb_string(const StringBuilder *sb) { return String{sb->buf, (u32)sb->len}; }

// ---- typed arguments ----
inline FormatArg fmt_arg(f64 v) { FormatArg a{}; a.kind = FMT_FLOAT; memcpy(&a.value, &v, 8); return a; }
inline FormatArg fmt_arg(f32 v) { return fmt_arg((f64)v); }
inline FormatArg fmt_arg(long long v) { FormatArg a{}; a.kind = FMT_SIGNED; a.value = (u64)v; return a; }
// long and long long are distinct types even where their sizes match, so both need an overload to
// keep calls unambiguous.
inline FormatArg fmt_arg(long v) { return fmt_arg((long long)v); }
inline FormatArg fmt_arg(int v) { return fmt_arg((long long)v); }
inline FormatArg fmt_arg(short v) { return fmt_arg((long long)v); }
inline FormatArg fmt_arg(signed char v) { return fmt_arg((long long)v); }
inline FormatArg fmt_arg(unsigned long long v) { FormatArg a{}; a.kind = FMT_UNSIGNED; a.value = v; return a; }
inline FormatArg fmt_arg(unsigned long v) { return fmt_arg((unsigned long long)v); }
inline FormatArg fmt_arg(unsigned int v) { return fmt_arg((unsigned long long)v); }
inline FormatArg fmt_arg(unsigned short v) { return fmt_arg((unsigned long long)v); }
inline FormatArg fmt_arg(unsigned char v) { return fmt_arg((unsigned long long)v); }
// Prints 1 or 0, not a word.
inline FormatArg fmt_arg(bool v) { return fmt_arg((unsigned long long)v); }
// Going through u8 stops a negative char from spreading its sign bit over the whole slot.
inline FormatArg fmt_arg(char v) { FormatArg a{}; a.kind = FMT_CHAR; a.value = (u8)v; return a; }
inline FormatArg fmt_arg(const char *v) { FormatArg a{}; a.kind = FMT_TEXT; a.value = (u64)(uintptr_t)v; return a; }
inline FormatArg fmt_arg(char *v) { return fmt_arg((const char *)v); }
inline FormatArg fmt_arg(String s) { FormatArg a{}; a.kind = FMT_SIZED_TEXT; a.value = s.len; a.second = (u64)(uintptr_t)s.value; return a; }
// Lets ready-made arguments such as fmt_hex(v, 4) pass unchanged through the templates below,
// which call fmt_arg on each parameter.
inline FormatArg fmt_arg(const FormatArg &a) { return a; }

inline FormatArg fmt_hex(u64 v, u8 width = 0) { FormatArg a{}; a.kind = FMT_HEX; a.value = v; a.width = width; return a; }
inline FormatArg fmt_unsigned(u64 v, u8 width) { FormatArg a{}; a.kind = FMT_UNSIGNED; a.value = v; a.width = width; return a; }
inline FormatArg fmt_bytes(u64 v) { FormatArg a{}; a.kind = FMT_BYTES; a.value = v; return a; }
// Stored plus one so that zero decimals differs from "not given": fmt_float(2.5, 0) stores 1 and
// prints "3".
inline FormatArg fmt_float(f64 v, u32 decimals) { FormatArg a = fmt_arg(v); a.precision = (u8)(decimals + 1); return a; }
inline FormatArg fmt_sized(const char *p, u32 len) { return fmt_arg(String{p, len}); }
inline FormatArg fmt_value(const void *value, const TypeDesc *type) {
    FormatArg a{}; a.kind = FMT_VALUE; a.value = (u64)(uintptr_t)value; a.second = (u64)(uintptr_t)type; return a;
}
// Packs two 32-bit fields into each slot, the first in the low half; datetime_from_arg must unpack
// them in the same order.
inline FormatArg fmt_date(DateTime d, const char *pattern) {
    FormatArg a{}; a.kind = FMT_DATETIME; a.pattern = pattern;
    a.value = (u64)d.year | ((u64)d.month << 32);
    a.second = (u64)d.day | ((u64)d.hour << 32);
    a.third = (u64)d.minute | ((u64)d.second << 32);
    return a;
}


// The empty case is separate because C++ has no zero-length arrays. Otherwise the argument array
// lives on the stack until the expansion is done, which is long enough for the borrowed pointers.
template <typename... T> inline String format_string(Allocator a, const char *msg, const T &...args) {
    if constexpr (sizeof...(T) == 0) {
        return format_alloc(a, msg, nullptr);
    } else {
        const FormatArg items[] = {fmt_arg(args)...};
        FormatArgs fa = {items, (u8)sizeof...(T)};
        return format_alloc(a, msg, &fa);
    }
}

// Returns 0, or -1 when the text was cut.
template <typename... T> inline i32 sb_format(StringBuilder *sb, const char *msg, const T &...args) {
    if constexpr (sizeof...(T) == 0) {
        return sb_appendf(sb, msg, nullptr);
    } else {
        const FormatArg items[] = {fmt_arg(args)...};
        FormatArgs fa = {items, (u8)sizeof...(T)};
        return sb_appendf(sb, msg, &fa);
    }
}

// Returns the bytes stored; a cut is not reported.
template <typename... T> inline u32 format_buf(char *out, u32 size, const char *msg, const T &...args) {
    if constexpr (sizeof...(T) == 0) {
        return format_to_buffer_unchecked(out, size, msg, nullptr);
    } else {
        const FormatArg items[] = {fmt_arg(args)...};
        FormatArgs fa = {items, (u8)sizeof...(T)};
        return format_to_buffer_unchecked(out, size, msg, &fa);
    }
}
