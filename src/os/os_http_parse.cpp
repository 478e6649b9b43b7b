#include "os/os_http_parse.h"

static bool http__is_digit(char c) { return c >= '0' && c <= '9'; }

static char http__lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// A token character of a header name (RFC 9110).
static bool http__is_token(char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
    case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}': case '"':
        return false;
    default:
        return true;
    }
}

// A value byte: visible, blank, tab or anything above ASCII. Control bytes
// would let a value smuggle a line break into what is built from it.
static bool http__is_value_byte(char c) {
    u8 u = (u8)c;
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Finds the end of the line starting at `pos`: the index of its LF, with the
// content ending before an optional CR. -1 when no LF is there yet.
static i64 http__line_end(const char *b, u32 size, u32 pos) {
    const void *lf = memchr(b + pos, '\n', size - pos);
    return lf ? (const char *)lf - b : -1;
}

static u32 http__content_end(const char *b, u32 pos, u32 lf) {
    return (lf > pos && b[lf - 1] == '\r') ? lf - 1 : lf;
}

static bool http__parse_status_line(const char *b, u32 start, u32 end, HttpResponseHead *out) {
    // "HTTP/1.x SSS reason"
    if (end - start < 12 || memcmp(b + start, "HTTP/1.", 7) != 0) return false;
    if (!http__is_digit(b[start + 7]) || b[start + 8] != ' ') return false;
    const char *s = b + start + 9;
    if (!http__is_digit(s[0]) || !http__is_digit(s[1]) || !http__is_digit(s[2])) return false;
    if (end - start > 12 && s[3] != ' ') return false;
    out->minor_version = b[start + 7] - '0';
    out->status = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
    u32 reason = start + 13 < end ? start + 13 : end;
    for (u32 i = reason; i < end; i++)
        if (!http__is_value_byte(b[i])) return false;
    out->reason = b + reason;
    out->reason_len = end - reason;
    return true;
}

static bool http__parse_header_line(const char *b, u32 start, u32 end, HttpHeaderSpan *h) {
    u32 p = start;
    if (b[p] == ' ' || b[p] == '\t') {
        h->name = b + start;
        h->name_len = 0; // a folded continuation of the previous line
    } else {
        while (p < end && b[p] != ':') {
            if (!http__is_token(b[p])) return false;
            p++;
        }
        if (p == start || p == end) return false;
        h->name = b + start;
        h->name_len = p - start;
        p++;
    }
    while (p < end && (b[p] == ' ' || b[p] == '\t')) p++;
    u32 vend = end;
    while (vend > p && (b[vend - 1] == ' ' || b[vend - 1] == '\t')) vend--;
    for (u32 i = p; i < vend; i++)
        if (!http__is_value_byte(b[i])) return false;
    h->value = b + p;
    h->value_len = vend - p;
    return true;
}

// Whether the first bytes can still grow into a status line.
static bool http__could_be_status_line(const char *b, u32 size) {
    const char *expect = "HTTP/1.";
    for (u32 i = 0; i < size && i < 7; i++)
        if (b[i] != expect[i]) return false;
    return true;
}

i32 http_parse_response_head(const char *b, u32 size, HttpResponseHead *out) {
    out->header_count = 0;
    out->status = 0;
    out->minor_version = 0;
    if (size > 0x7FFFFFFFu) return HTTP_PARSE_ERROR;
    i64 lf = http__line_end(b, size, 0);
    if (lf < 0) {
        // A prefix that can no longer become a status line is an error now.
        return http__could_be_status_line(b, size) ? HTTP_PARSE_NEED_MORE : HTTP_PARSE_ERROR;
    }
    if (!http__parse_status_line(b, 0, http__content_end(b, 0, (u32)lf), out)) return HTTP_PARSE_ERROR;
    u32 pos = (u32)lf + 1;
    for (;;) {
        lf = http__line_end(b, size, pos);
        if (lf < 0) return HTTP_PARSE_NEED_MORE;
        u32 end = http__content_end(b, pos, (u32)lf);
        if (end == pos) return (i32)lf + 1; // the empty line ends the head
        if (out->header_count == HTTP_MAX_HEADERS) return HTTP_PARSE_ERROR;
        if (!http__parse_header_line(b, pos, end, &out->headers[out->header_count])) return HTTP_PARSE_ERROR;
        if (out->header_count == 0 && out->headers[0].name_len == 0) return HTTP_PARSE_ERROR;
        out->header_count++;
        pos = (u32)lf + 1;
    }
}

i32 http_find_head_end(const char *b, u32 size, u32 *scanned) {
    if (!http__could_be_status_line(b, size)) return HTTP_PARSE_ERROR;
    u32 limit = size < (u32)HTTP_MAX_HEAD_SIZE ? size : (u32)HTTP_MAX_HEAD_SIZE;
    u32 pos = *scanned;
    while (pos < limit) {
        const char *lf = (const char *)memchr(b + pos, '\n', limit - pos);
        if (!lf) break;
        u32 i = (u32)(lf - b);
        // An empty line: its LF (or CR LF) right after the previous line's LF.
        if ((i >= 1 && b[i - 1] == '\n') || (i >= 2 && b[i - 1] == '\r' && b[i - 2] == '\n')) return (i32)i + 1;
        pos = i + 1;
    }
    *scanned = limit;
    return size >= (u32)HTTP_MAX_HEAD_SIZE ? HTTP_PARSE_TOO_LARGE : HTTP_PARSE_NEED_MORE;
}

// ---- chunked bodies ----

enum : u32 {
    CHUNK_SIZE = 0,      // hexadecimal digits of a chunk size
    CHUNK_EXTENSION,     // ";..." up to the line's end
    CHUNK_SIZE_LF,       // CR seen after the size line
    CHUNK_DATA,
    CHUNK_DATA_CR,       // the CRLF after a chunk's data
    CHUNK_DATA_LF,
    CHUNK_TRAILER_START, // at the start of a trailer line (or the final empty line)
    CHUNK_TRAILER_LINE,
    CHUNK_TRAILER_LF,    // CR seen on the final empty line
    CHUNK_DONE,
};

static i32 http__hex_value(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Moves past the end of a size line: data follows, or the last chunk's trailers.
static void http__size_line_ended(HttpChunkedDecoder *d) {
    d->state = d->remaining ? CHUNK_DATA : CHUNK_TRAILER_START;
    d->hex_digits = 0;
}

i32 http_chunked_decode(HttpChunkedDecoder *d, u8 *bytes, u32 *size) {
    u32 in = 0, out = 0, n = *size;
    while (in < n && d->state != CHUNK_DONE) {
        u8 c = bytes[in];
        switch (d->state) {
        case CHUNK_SIZE: {
            i32 v = http__hex_value(c);
            if (v >= 0) {
                if (d->hex_digits == 15) return HTTP_PARSE_ERROR; // beyond 60 bits
                d->remaining = (d->remaining << 4) | (u64)v;
                d->hex_digits++;
            } else if (d->hex_digits == 0) {
                return HTTP_PARSE_ERROR;
            } else if (c == ';' || c == ' ' || c == '\t') {
                d->state = CHUNK_EXTENSION;
            } else if (c == '\r') {
                d->state = CHUNK_SIZE_LF;
            } else if (c == '\n') {
                http__size_line_ended(d);
            } else {
                return HTTP_PARSE_ERROR;
            }
            in++;
            break;
        }
        case CHUNK_EXTENSION:
            if (c == '\n') http__size_line_ended(d);
            else if (c == '\r') d->state = CHUNK_SIZE_LF;
            in++;
            break;
        case CHUNK_SIZE_LF:
            if (c != '\n') return HTTP_PARSE_ERROR;
            http__size_line_ended(d);
            in++;
            break;
        case CHUNK_DATA: {
            u64 take = min_u64(d->remaining, (u64)(n - in));
            memmove(bytes + out, bytes + in, (size_t)take);
            out += (u32)take;
            in += (u32)take;
            d->remaining -= take;
            if (d->remaining == 0) d->state = CHUNK_DATA_CR;
            break;
        }
        case CHUNK_DATA_CR:
            if (c == '\r') d->state = CHUNK_DATA_LF;
            else if (c == '\n') d->state = CHUNK_SIZE;
            else return HTTP_PARSE_ERROR;
            in++;
            break;
        case CHUNK_DATA_LF:
            if (c != '\n') return HTTP_PARSE_ERROR;
            d->state = CHUNK_SIZE;
            in++;
            break;
        case CHUNK_TRAILER_START:
            if (c == '\n') d->state = CHUNK_DONE;
            else if (c == '\r') d->state = CHUNK_TRAILER_LF;
            else d->state = CHUNK_TRAILER_LINE;
            in++;
            break;
        case CHUNK_TRAILER_LINE:
            if (c == '\n') d->state = CHUNK_TRAILER_START;
            in++;
            break;
        case CHUNK_TRAILER_LF:
            if (c != '\n') return HTTP_PARSE_ERROR;
            d->state = CHUNK_DONE;
            in++;
            break;
        }
    }
    *size = out;
    if (d->state != CHUNK_DONE) return HTTP_PARSE_NEED_MORE;
    return (i32)(n - in);
}

b32 http_chunked_done(const HttpChunkedDecoder *d) { return d->state == CHUNK_DONE; }

b32 http_header_is(const HttpHeaderSpan *h, const char *name) {
    u32 len = (u32)strlen(name);
    if (h->name_len != len) return 0;
    for (u32 i = 0; i < len; i++)
        if (http__lower(h->name[i]) != http__lower(name[i])) return 0;
    return 1;
}

b32 http_header_value_contains(const HttpHeaderSpan *h, const char *needle) {
    u32 len = (u32)strlen(needle);
    if (len == 0) return 1;
    for (u32 i = 0; i + len <= h->value_len; i++) {
        u32 j = 0;
        while (j < len && http__lower(h->value[i + j]) == http__lower(needle[j])) j++;
        if (j == len) return 1;
    }
    return 0;
}
