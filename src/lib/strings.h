// Text slices, NUL-terminated text and path pieces. Byte-wise UTF-8, ASCII
// case folding. Routines that return copies take the caller's Allocator and
// always terminate the copy.
#pragma once
#include "lib/memory.h"

struct String {
    const char *value;
    u32 len;
};

struct String64Bytes {
    u32 len;
    char value[64];
};

struct StrSplitIter {
    const char *text;
    u32 len;
    const char *sep;
    u32 sep_len;
    u32 pos; // 0xFFFFFFFF marks the end
};

struct StrTokenizer {
    const char *text;
    u32 len;
    u32 pos;
    const char *seps; // each byte is a separator
};

// Slice over a NUL-terminated text (empty for null).
String str(const char *cstr);
inline String str_bytes(const char *p, u32 len) { return String{p, len}; }
inline String str_prefix(String s, u32 n) { return String{s.value, n < s.len ? n : s.len}; }
inline String str_skip(String s, u32 n) { return n >= s.len ? String{s.value + s.len, 0} : String{s.value + n, s.len - n}; }

// ---- NUL-terminated text ----
// A space or a tab: the blanks of one line.
inline bool char_is_blank(char c) { return c == ' ' || c == '\t'; }
i32 cstr_compare(const char *a, const char *b);
i32 cstr_equal(const char *a, const char *b);
i32 cstr_equal_n(const char *a, u32 len_a, const char *b, u32 len_b);
i32 cstr_contains(const char *text, const char *needle);
i32 cstr_contains_nocase(const char *text, const char *needle);
i32 cstr_ends_with(const char *text, const char *suffix);
const char *cstr_find(const char *text, const char *needle);
i32 cstr_index_of(const char *text, const char *needle);
const char *cstr_find_last_char(const char *text, char c);
// Copy into `dst_size` bytes with the terminator; a text that does not fit
// is cut on a whole UTF-8 character. Both return the bytes copied.
u32 cstr_copy(char *dst, const char *src, u32 dst_size);
u32 cstr_copy_n(char *dst, u32 dst_size, const char *src, u32 src_len);
char *cstr_dup(Allocator a, const char *bytes, u32 len);
void string64_from_cstr(String64Bytes *out, const char *text);

// ---- hexadecimal ----
// The digits of lower-case hexadecimal, the one table every writer uses.
extern const char HEX_DIGITS_LOWER[17];
// Two lower-case digits per byte, first byte first, then a NUL: `out` holds
// 2 x count + 1 bytes.
void hex_encode_lower(const u8 *bytes, u32 count, char *out);

// ---- slices ----
i32 str_equal(String a, String b);
i32 str_starts_with(String text, String prefix);
i32 str_ends_with(String text, String suffix);
i32 str_find(String text, String needle);
i32 str_find_any(String text, const char *set);
String str_dup_cstr(const char *text, Allocator a);
String str_dup_bytes(const char *bytes, u32 len, Allocator a);
char *str_to_cstr(String s, Allocator a);
String str_trim_dup(String s, Allocator a);
String str_replace_all(String text, String needle, String replacement, Allocator a);

// ---- path pieces ("/" or "\" separate) ----
String str_file_name(String path);
String str_parent_dir(String path, Allocator a);
String str_extension(String path);
String str_stem(String path, Allocator a);

// ---- iterators ----
void str_split_init(StrSplitIter *it, String text, String sep);
i32 str_split_next(StrSplitIter *it, String *piece);
void str_tokenizer_init(StrTokenizer *t, String text, const char *seps);
i32 str_tokenizer_next(StrTokenizer *t, String *token);
