// HTTP/1.x response heads and chunked bodies: a head parser that answers
// "need more" on partial input, and a chunked decoder that works in place
// across any split of its input.
#pragma once
#include "lib/base.h"

enum {
    HTTP_MAX_HEADERS = 64,
    HTTP_MAX_HEAD_SIZE = 256 << 10,
    HTTP_PARSE_ERROR = -1,
    HTTP_PARSE_NEED_MORE = -2,
    HTTP_PARSE_TOO_LARGE = -3,
};

// One header line; both pieces point into the parsed bytes. A folded
// continuation line has an empty name.
struct HttpHeaderSpan {
    const char *name;
    const char *value;
    u32 name_len;
    u32 value_len;
};

struct HttpResponseHead {
    i32 minor_version;
    i32 status;
    const char *reason;
    u32 reason_len;
    u32 header_count;
    HttpHeaderSpan headers[HTTP_MAX_HEADERS];
};

// Parses the status line and headers at the start of `bytes`. Returns the
// head's length in bytes (the empty line included), HTTP_PARSE_NEED_MORE
// when the head is not complete yet, or HTTP_PARSE_ERROR when it is
// malformed or has more than 64 headers. Lines may end with CRLF or LF.
i32 http_parse_response_head(const char *bytes, u32 size, HttpResponseHead *out);

// Looks for the empty line that ends a head at the start of `bytes`, going on
// from `*scanned` (0 for a new head; moved on to where the next call starts),
// so bytes arriving piece by piece are each looked at once. Returns the
// head's length, HTTP_PARSE_NEED_MORE, HTTP_PARSE_ERROR when the bytes cannot
// begin a status line, or HTTP_PARSE_TOO_LARGE when no head ends within the
// first HTTP_MAX_HEAD_SIZE bytes.
i32 http_find_head_end(const char *bytes, u32 size, u32 *scanned);

// Decoder state; zero it for each body.
struct HttpChunkedDecoder {
    u64 remaining; // data bytes left in the current chunk
    u32 state;
    u32 hex_digits;
};

// Decodes `*size` bytes in place: the decoded data is moved to the front of
// `bytes` and `*size` becomes its length. Returns HTTP_PARSE_NEED_MORE while
// the body goes on, HTTP_PARSE_ERROR for a malformed body, or, at the end of
// the body (trailers and the final empty line read), the count of input bytes
// that followed it.
i32 http_chunked_decode(HttpChunkedDecoder *d, u8 *bytes, u32 *size);
b32 http_chunked_done(const HttpChunkedDecoder *d);

// Case-insensitive comparison of a header name with `name` of exact length.
b32 http_header_is(const HttpHeaderSpan *h, const char *name);
// Case-insensitive substring test within a header value.
b32 http_header_value_contains(const HttpHeaderSpan *h, const char *needle);
