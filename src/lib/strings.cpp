/*
 * Compares, searches, copies and cuts text held either as terminated C strings or as String slices
 * with a length. Slice functions go by that length and need no terminator. Searches share
 * bytes_find, and path functions first cut at the last separator. Functions that take an allocator
 * generally copy into it, while the others, the splitter and the tokenizer return views that live
 * only as long as the source text. Both iterators keep their position in a caller-owned struct
 * that must be initialised before the first step.
 */
#include "lib/strings.h"

#include "lib/utf.h"

// Marks a finished splitter. The text length cannot serve, because a position at the end still
// owes one empty piece.
static const u32 SPLIT_END = 0xFFFFFFFFu;

static u32 cstr__len(const char *s) { return s ? (u32)strlen(s) : 0; }

// Only ASCII letters change; bytes of multi-byte characters pass through untouched.
static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

static bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// The range 9 to 13 is tab, line feed, vertical tab, form feed and carriage return.
static bool is_trim_byte(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Index of the first occurrence of `needle` in `text` at or after `from`, or -1.
static i64 bytes_find(const char *text, u32 len, u32 from, const char *needle, u32 needle_len) {
    if (needle_len > len) return -1;
    // The 64-bit index keeps i + needle_len from wrapping near the u32 limit.
    for (u64 i = from; i + needle_len <= len; i++) {
        if (memcmp(text + i, needle, needle_len) == 0) return (i64)i;
    }
    return -1;
}

static i64 last_path_separator(String path) {
    for (i64 i = (i64)path.len - 1; i >= 0; i--) {
        if (is_path_separator(path.value[i])) return i;
    }
    return -1;
}

static i64 last_dot(String name) {
    for (i64 i = (i64)name.len - 1; i >= 0; i--) {
        if (name.value[i] == '.') return i;
    }
    return -1;
}

// Borrows the text without copying; null gives length 0.
String str(const char *cstr) { return String{cstr, cstr__len(cstr)}; }

// ---- NUL-terminated text ----

i32 cstr_compare(const char *a, const char *b) {
    // Null sorts like an empty text. Comparing as unsigned bytes puts those above 127 after ASCII
    // whether or not char is signed.
    const u8 *pa = (const u8 *)(a ? a : "");
    const u8 *pb = (const u8 *)(b ? b : "");
    while (*pa && *pa == *pb) {
        pa++;
        pb++;
    }
    return (i32)*pa - (i32)*pb;
}

i32 cstr_equal(const char *a, const char *b) {
    // Null equals only null here, whereas cstr_compare treats null and "" as equal.
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

i32 cstr_equal_n(const char *a, u32 len_a, const char *b, u32 len_b) {
    if (len_a != len_b) return 0;
    // The length test keeps memcmp away from the null pointers an empty slice may carry.
    return len_a == 0 || memcmp(a, b, len_a) == 0;
}

i32 cstr_contains(const char *text, const char *needle) {
    // An empty text contains nothing, not even an empty needle; the caseless search below does
    // find an empty needle there.
    if (!text || !needle || !*text) return 0;
    return strstr(text, needle) != nullptr;
}

i32 cstr_contains_nocase(const char *text, const char *needle) {
    if (!text || !needle) return 0;
    u32 text_len = cstr__len(text);
    u32 needle_len = cstr__len(needle);
    for (u64 i = 0; i + needle_len <= text_len; i++) {
        u32 k = 0;
        while (k < needle_len && ascii_lower(text[i + k]) == ascii_lower(needle[k])) k++;
        if (k == needle_len) return 1;
    }
    return 0;
}

i32 cstr_ends_with(const char *text, const char *suffix) {
    if (!text || !suffix) return 0;
    return str_ends_with(str(text), str(suffix));
}

i32 cstr_index_of(const char *text, const char *needle) {
    if (!text || !needle || !*text) return -1;
    const char *hit = strstr(text, needle);
    return hit ? (i32)(hit - text) : -1;
}

const char *cstr_find(const char *text, const char *needle) {
    i32 at = cstr_index_of(text, needle);
    return at < 0 ? nullptr : text + at;
}

const char *cstr_find_last_char(const char *text, char c) {
    // strrchr would match the terminator for a zero byte, so that case is refused first.
    if (!text || c == 0) return nullptr;
    return strrchr(text, c);
}

u32 cstr_copy(char *dst, const char *src, u32 dst_size) {
    if (!dst || dst_size == 0) return 0;
    u32 n = 0;
    if (src) {
        // Stops one byte short of the size to leave room for the terminator.
        while (n + 1 < dst_size && src[n]) {
            dst[n] = src[n];
            n++;
        }
        // A cut text ends on a whole character, never half of one.
        if (src[n]) n = utf8_whole_prefix(src, n + 1, n);
    }
    dst[n] = 0;
    return n;
}

// Takes a length, so `src` needs no terminator. The cut falls on a whole character, and the return
// value is the number of bytes kept.
u32 cstr_copy_n(char *dst, u32 dst_size, const char *src, u32 src_len) {
    if (!dst || dst_size == 0) return 0;
    u32 n = utf8_whole_prefix(src, src_len, dst_size - 1);
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

char *cstr_dup(Allocator a, const char *bytes, u32 len) {
    // Widening before the addition keeps the largest u32 length from wrapping to a zero-byte
    // request.
    char *out = (char *)alloc_bytes(a, (u64)len + 1, 16, 1);
    if (len) memcpy(out, bytes, len);
    out[len] = 0;
    return out;
}

void string64_from_cstr(String64Bytes *out, const char *text) {
    out->len = cstr_copy(out->value, text, sizeof(out->value));
}

// ---- slices ----

i32 str_equal(String a, String b) { return cstr_equal_n(a.value, a.len, b.value, b.len); }

i32 str_starts_with(String text, String prefix) {
    if (prefix.len > text.len) return 0;
    return prefix.len == 0 || memcmp(text.value, prefix.value, prefix.len) == 0;
}

i32 str_ends_with(String text, String suffix) {
    if (suffix.len > text.len) return 0;
    return suffix.len == 0 || memcmp(text.value + text.len - suffix.len, suffix.value, suffix.len) == 0;
}

i32 str_find(String text, String needle) {
    // An empty needle is found at 0, even in an empty text.
    if (needle.len == 0) return 0;
    return (i32)bytes_find(text.value, text.len, 0, needle.value, needle.len);
}

i32 str_find_any(String text, const char *set) {
    if (!set || !*set) return -1;
    for (u32 i = 0; i < text.len; i++) {
        // strchr also matches the terminator of `set`, so zero bytes in the text are skipped
        // explicitly.
        if (text.value[i] != 0 && strchr(set, text.value[i])) return (i32)i;
    }
    return -1;
}

String str_dup_bytes(const char *bytes, u32 len, Allocator a) { return String{cstr_dup(a, bytes, len), len}; }

String str_dup_cstr(const char *text, Allocator a) {
    if (!text) return String{};
    return str_dup_bytes(text, cstr__len(text), a);
}

char *str_to_cstr(String s, Allocator a) {
    char *out = (char *)alloc_bytes(a, (u64)s.len + 1, 16, 0);
    if (s.len) memcpy(out, s.value, s.len);
    out[s.len] = 0;
    return out;
}

String str_trim_dup(String s, Allocator a) {
    u32 begin = 0;
    u32 end = s.len;
    while (begin < end && is_trim_byte(s.value[begin])) begin++;
    while (end > begin && is_trim_byte(s.value[end - 1])) end--;
    // Text of blanks alone gives an empty String without allocating.
    if (begin == end) return String{};
    return str_dup_bytes(s.value + begin, end - begin, a);
}

// Counts the hits to size the result exactly, then builds it in a second pass. Both passes go left
// to right without overlaps and must agree: "aaa" with "aa" replaced by "b" has one hit, needs 3 -
// 2 + 1 = 2 bytes and gives "ba".
String str_replace_all(String text, String needle, String replacement, Allocator a) {
    if (needle.len == 0) return str_dup_bytes(text.value, text.len, a);
    u64 hits = 0;
    for (i64 at = bytes_find(text.value, text.len, 0, needle.value, needle.len); at >= 0;
         at = bytes_find(text.value, text.len, (u32)at + needle.len, needle.value, needle.len)) {
        hits++;
    }
    // Lengths in 64 bits: many hits of a long replacement can pass 4 GiB.
    u64 out_len = (u64)text.len - hits * needle.len + hits * replacement.len;
    // A length that String's u32 cannot hold with its terminator gives an empty result instead of
    // a cut one.
    if (out_len >= 0xFFFFFFFFu) return String{};
    char *out = (char *)alloc_bytes(a, out_len + 1, 16, 0);
    u64 w = 0;
    u32 r = 0;
    while (r < text.len) {
        if (r + needle.len <= text.len && memcmp(text.value + r, needle.value, needle.len) == 0) {
            if (replacement.len) memcpy(out + w, replacement.value, replacement.len);
            w += replacement.len;
            r += needle.len;
        } else {
            out[w++] = text.value[r++];
        }
    }
    out[w] = 0;
    return String{out, (u32)w};
}

// ---- path pieces ----

String str_file_name(String path) { return str_skip(path, (u32)(last_path_separator(path) + 1)); }

// The separator itself is dropped: "a/b/c.txt" gives "a/b". Without a separator the result is
// empty and nothing is allocated.
String str_parent_dir(String path, Allocator a) {
    i64 sep = last_path_separator(path);
    if (sep < 0) return String{};
    return str_dup_bytes(path.value, (u32)sep, a);
}

// Keeps the dot and uses the last one: "x.d/c.tar.gz" gives ".gz". Taking the file name first
// keeps dots in directories out of it.
String str_extension(String path) {
    String name = str_file_name(path);
    i64 dot = last_dot(name);
    if (dot < 0) return String{};
    return str_skip(name, (u32)dot);
}

String str_stem(String path, Allocator a) {
    String name = str_file_name(path);
    i64 dot = last_dot(name);
    // With no dot the result is a view into `path`, not a copy from `a`, so it lives only as long
    // as `path`.
    if (dot < 0) return name;
    return str_dup_bytes(name.value, (u32)dot, a);
}

// ---- iterators ----

void str_split_init(StrSplitIter *it, String text, String sep) {
    *it = StrSplitIter{text.value, text.len, sep.value, sep.len, 0};
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Returns 0 once the last piece is out.
i32 str_split_next(StrSplitIter *it, String *piece) {
    if (it->pos == SPLIT_END) return 0;
    // An empty separator has no occurrence: the rest comes out as one piece
    // instead of the iterator standing still forever.
    i64 at = it->sep_len ? bytes_find(it->text, it->len, it->pos, it->sep, it->sep_len) : -1;
    if (at < 0) {
        *piece = String{it->text + it->pos, it->len - it->pos};
        it->pos = SPLIT_END;
    } else {
        *piece = String{it->text + it->pos, (u32)at - it->pos};
        // This may equal the length when the text ends in a separator; the next call then returns
        // the final empty piece.
        it->pos = (u32)at + it->sep_len;
    }
    return 1;
}

void str_tokenizer_init(StrTokenizer *t, String text, const char *seps) {
    *t = StrTokenizer{text.value, text.len, 0, seps ? seps : ""};
}

// strchr would report the terminator of `seps` as a match, so a zero byte in the text counts as
// part of a token.
static bool tokenizer_is_separator(const StrTokenizer *t, char c) { return c != 0 && strchr(t->seps, c) != nullptr; }

// Unlike the splitter it swallows runs of separators and yields no empty tokens: ",,a,b," with ","
// gives "a" and "b".
i32 str_tokenizer_next(StrTokenizer *t, String *token) {
    while (t->pos < t->len && tokenizer_is_separator(t, t->text[t->pos])) t->pos++;
    if (t->pos >= t->len) return 0;
    u32 begin = t->pos;
    while (t->pos < t->len && !tokenizer_is_separator(t, t->text[t->pos])) t->pos++;
    *token = String{t->text + begin, t->pos - begin};
    return 1;
}

// ---- hexadecimal ----

const char HEX_DIGITS_LOWER[17] = "0123456789abcdef";

// Writes the high half of each byte first, so 0xAF becomes "af". `out` needs 2 * count + 1 bytes;
// a zero count writes just the terminator.
void hex_encode_lower(const u8 *bytes, u32 count, char *out) {
    for (u32 i = 0; i < count; i++) {
        out[2 * i] = HEX_DIGITS_LOWER[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS_LOWER[bytes[i] & 15];
    }
    out[2 * count] = 0;
}
