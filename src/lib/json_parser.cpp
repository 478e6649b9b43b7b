/*
 * Reads JSON text through a cursor over a borrowed, NUL-terminated string. The structural readers
 * and json_read_string skip whitespace, test the byte at the shared position and move past it when
 * it matches, while json_peek and json_next work on the raw byte. A decoded string is a separate
 * allocation from the reader's Allocator.
 */
#include "lib/json_parser.h"

static bool json__is_whitespace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

void json_reader_init(JsonReader *r, const char *text, Allocator *a) {
    r->data = text;
    r->position = 0;
    r->size = text ? (u32)strlen(text) : 0;
    r->allocator = a;
}

char json_peek(JsonReader *r) { return r->position < r->size ? r->data[r->position] : 0; }

char json_next(JsonReader *r) {
    if (r->position >= r->size) return 0;
    return r->data[r->position++];
}

void json_skip_whitespace(JsonReader *r) {
    while (r->position < r->size && json__is_whitespace(r->data[r->position])) r->position++;
}

b32 json_expect(JsonReader *r, char c) {
    json_skip_whitespace(r);
    if (r->position >= r->size || r->data[r->position] != c) return 0;
    r->position++;
    return 1;
}

b32 json_expect_open(JsonReader *r) { return json_expect(r, '{'); }
b32 json_expect_close(JsonReader *r) { return json_expect(r, '}'); }
b32 json_expect_colon(JsonReader *r) { return json_expect(r, ':'); }
b32 json_expect_comma(JsonReader *r) { return json_expect(r, ','); }

static char json__unescape(char c) {
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c; // \" \/ \\ and every other byte stand for themselves
    }
}

char *json_read_string(JsonReader *r) {
    json_skip_whitespace(r);
    if (r->position >= r->size || r->data[r->position] != '"') return nullptr;

    // First pass: find the closing quote and count the decoded characters.
    u32 start = r->position + 1;
    // An escape pair counts as one character: a\nb is four bytes in the text, counts 3, and takes
    // 4 bytes with its terminator.
    u32 count = 0;
    u32 i = start;
    for (;;) {
        if (i >= r->size) {
            r->position = r->size;
            return nullptr;
        }
        char c = r->data[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= r->size) {
                r->position = r->size;
                return nullptr;
            }
            i += 2;
        } else {
            i++;
        }
        count++;
    }
    u32 end = i;

    char *out = (char *)r->allocator->alloc(r->allocator->context, (u64)count + 1, 16, 1);
    if (!out) return nullptr;
    u32 n = 0;
    for (i = start; i < end; i++) {
        char c = r->data[i];
        out[n++] = c == '\\' ? json__unescape(r->data[++i]) : c;
    }
    // The position moves only now, so after a failed allocation it still stands on the opening
    // quote; a string left open has put it at the end of the text.
    r->position = end + 1;
    return out;
}

// The string is consumed even when it differs from the key, so trying another key needs the
// position put back first.
char *json_expect_key(JsonReader *r, const char *key) {
    char *s = json_read_string(r);
    if (!s || strcmp(s, key) != 0) return nullptr;
    return s;
}
