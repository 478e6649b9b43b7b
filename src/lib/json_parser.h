// A small pull reader over JSON text for documents whose shape the caller
// knows: it asks for the next structural character, the next string or a
// given key, and decides itself what to do with values. Numbers, booleans
// and null have no reader: the caller takes their bytes with json_next.
// Failures come back as 0 or null and are never logged.
#pragma once
#include "lib/memory.h"

struct JsonReader {
    const char *data;
    u32 position; // next unread byte
    u32 size;     // the text's length without its terminator
    Allocator *allocator; // for returned strings; must outlive the reader
};

// The reader starts at the first byte of the NUL-terminated `text`.
void json_reader_init(JsonReader *r, const char *text, Allocator *a);
// The byte at the position, advancing by one; 0 at the end (no move).
char json_next(JsonReader *r);
// The byte at the position without advancing; 0 at the end.
char json_peek(JsonReader *r);
void json_skip_whitespace(JsonReader *r);
// After whitespace, consumes `c` and returns 1 when it is next; else 0 with
// the position after the whitespace.
b32 json_expect(JsonReader *r, char c);
b32 json_expect_open(JsonReader *r);
b32 json_expect_close(JsonReader *r);
b32 json_expect_colon(JsonReader *r);
b32 json_expect_comma(JsonReader *r);
// A NUL-terminated copy of the next string value in the reader's Allocator,
// or null. Escapes \" \/ \\ \n \r \t are decoded; any other escaped byte
// stands for itself (no \u decoding).
char *json_read_string(JsonReader *r);
// The next string when it equals `key` byte for byte; null otherwise.
char *json_expect_key(JsonReader *r, const char *key);
