// The HTTP/1.1 client's request state and response handling, called from
// the request engine's completions (os_http.cpp), which it never calls back:
//   request state, the request text
//   the body's size limit, downloads (whose file work is os_http_file.cpp)
//   the response buffer (the receive buffer, or the TLS plaintext)
//   redirects
//   the head (skipping interim answers), then the body by length, chunked
//     or until close
#include "os/os_http_internal.h"

#include <atomic>

#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http_parse.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

// ---- request state ----

void http_touch(HttpRequest *r) { r->last_activity.store(os_now_ns()); }

void http_fail(HttpRequest *r, i32 error) { net_connection_fail(&r->conn, error); }

b32 http_in_flight(HttpRequest *r) { return r->state.load() == HTTP_STATE_IN_FLIGHT; }

void http_mark_done(HttpRequest *r, const u8 *body, u32 size) {
    r->body = body;
    r->body_size = size;
    i32 expected = HTTP_STATE_IN_FLIGHT;
    r->state.compare_exchange_strong(expected, HTTP_STATE_DONE);
}

void http_reset_response(HttpRequest *r) {
    r->status = -1;
    r->head_parsed.store(0);
    r->head_scanned = 0;
    r->head_len = 0;
    r->interim_bytes = 0;
    r->body_mode = BODY_NONE;
    r->content_length = -1;
    r->chunk = {};
    r->body_consumed = 0;
    r->chunk_size = 0;
    r->body = nullptr;
    r->body_size = 0;
    r->head.header_count = 0;
    r->keep_alive = 0;
    r->is_2xx = 0;
    r->total_received = 0;
    r->body_handled.store(0);
    r->peer_closed = 0;
    r->body_taken = 0;
    r->chunk_ready = 0;
    r->chunk_ended = 0;
    r->waiting_for_room = 0;
    r->finish_handed = 0;
    r->disk_wait.store(0);
}

static const char *http__method_name(i32 method) {
    static const char *names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    return method >= 0 && method <= HTTP_HEAD ? names[method] : "GET";
}

bool http_is_credential(const char *name) {
    static const char *credentials[] = {"authorization", "cookie", "proxy-authorization"};
    HttpHeaderSpan h = {name, nullptr, (u32)strlen(name), 0};
    for (const char *c : credentials)
        if (http_header_is(&h, c)) return true;
    return false;
}

// Writes the request text into `out` (or only counts it when out is null).
static u64 http__write_request(char *out, i32 method, const char *path, const char *host, const HttpHeader *headers,
                               u32 header_count, const u8 *body, u32 body_size) {
    u64 n = 0;
    auto put = [&](const char *s, u64 len) {
        if (out) memcpy(out + n, s, len);
        n += len;
    };
    auto put_text = [&](const char *s) { put(s, strlen(s)); };
    put_text(http__method_name(method));
    put_text(" ");
    put_text(path);
    put_text(" HTTP/1.1\r\nHost: ");
    put_text(host);
    put_text("\r\n");
    for (u32 i = 0; i < header_count; i++) {
        put_text(headers[i].name);
        put_text(": ");
        put_text(headers[i].value);
        put_text("\r\n");
    }
    if (body_size) {
        char line[48];
        u32 len = format_buf(line, sizeof line, "Content-Length: %\r\n", body_size);
        put(line, len);
    }
    put_text("User-Agent: ro-zevodu/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
    if (body_size) put((const char *)body, body_size);
    return n;
}

// Replaces the request text; 0 when it cannot be allocated.
b32 http_set_request_text(HttpRequest *r, const char *path, const HttpHeader *headers, u32 header_count,
                                  const u8 *body, u32 body_size) {
    u64 len = http__write_request(nullptr, r->method, path, r->conn.host, headers, header_count, body, body_size);
    if (len > 0xFFFFFFFFull) return 0;
    if (len > r->request_alloc) {
        // A kept-alive connection keeps its text buffer for the next request.
        u64 alloc = align_up(len, os_page_size());
        char *text = (char *)os_mem_alloc(alloc);
        if (!text) return 0;
        if (r->request_text) os_mem_free(r->request_text, r->request_alloc);
        r->request_text = text;
        r->request_alloc = alloc;
    }
    http__write_request(r->request_text, r->method, path, r->conn.host, headers, header_count, body, body_size);
    r->request_len = (u32)len;
    return 1;
}

// ---- the body's size limit ----

// The limit in force for this response. A download's limit is the size of
// the file it makes; the body of another status is thrown away and held to
// the common cap. An in-memory body never outgrows its buffer.
static u64 http__body_limit(HttpRequest *r) {
    if (r->is_download) return r->is_2xx ? r->body_limit : (u64)HTTP_BODY_LIMIT_DEFAULT;
    return min_u64(r->body_limit, NET_BUFFER_RESERVE);
}

// The address the response came from, for the log.
static const char *http__address(HttpRequest *r, char *out, u32 size) {
    format_buf(out, size, "%://%:%%", r->conn.tls ? "https" : "http", (const char *)r->conn.host, (u32)r->conn.port,
               (const char *)r->path);
    return out;
}

static void http__download_end(HttpRequest *r, b32 success, i32 error = 0);

// Refuses a body larger than the limit: nothing more of it is taken, a
// download's part file is deleted and the request fails. `announced` tells
// that the head said so before any byte of the body was taken.
static void http__refuse_body(HttpRequest *r, u64 received, b32 announced) {
    char address[HTTP_PATH_SIZE + 300];
    http__address(r, address, sizeof address);
    if (announced)
        LOG_WARN("os", "os_http: % announces a body of % bytes, more than the % bytes expected; refused",
                 (const char *)address, received, http__body_limit(r));
    else
        LOG_WARN("os", "os_http: the body from % passes the % bytes expected (% bytes received); refused",
                 (const char *)address, http__body_limit(r), received);
    if (r->is_download) http__download_end(r, 0, HTTP_ERROR_TOO_LARGE);
    else http_fail(r, HTTP_ERROR_TOO_LARGE);
}

// ---- downloads ----

// Hands the body's end to the file side; nothing more is received, and the
// download waits on its disk from here on.
static void http__download_end(HttpRequest *r, b32 success, i32 error) {
    if (r->finish_handed) return;
    r->finish_handed = 1;
    r->disk_wait.store(1);
    http_download_finish(r, success, error);
}

// Hands body bytes to the file side (a 2xx body) or counts and drops them;
// returns how many were taken. When the file side has no room for the rest,
// no receive is posted until it hands the socket back.
static u32 http__download_take(HttpRequest *r, const u8 *bytes, u32 size) {
    u32 taken = size;
    if (r->is_2xx) taken = http_download_take(r, bytes, size);
    else r->body_handled.fetch_add(size);
    r->body_taken += taken;
    if (taken < size) {
        r->waiting_for_room = 1;
        r->disk_wait.store(1);
    }
    return taken;
}

// ---- the response buffer (the receive buffer, or the TLS plaintext) ----

struct HttpInput {
    u8 *data;
    u32 len;
};

static HttpInput http__input(HttpRequest *r, NetBuffers *b) {
    if (r->conn.tls) return {tls_plaintext(b->tls), tls_plaintext_length(b->tls)};
    return {b->recv, b->received.load()};
}

static void http__set_input_length(HttpRequest *r, NetBuffers *b, u32 len) {
    if (r->conn.tls) tls_plaintext_set_length(b->tls, len);
    else b->received.store(len);
}

// Moves the unconsumed body bytes down to just after the head (whose
// parsed headers point into the buffer), so a download of any size fits.
void http_download_compact(HttpRequest *r, NetBuffers *b) {
    if (!r->head_parsed.load() || r->body_consumed == 0) return;
    if (r->conn.tls) tls_lock(b->tls);
    HttpInput in = http__input(r, b);
    u32 from = r->head_len + r->body_consumed;
    memmove(in.data + r->head_len, in.data + from, in.len - from);
    http__set_input_length(r, b, in.len - r->body_consumed);
    r->body_consumed = 0;
    if (r->conn.tls) tls_unlock(b->tls);
}

// ---- redirects ----

static const HttpHeaderSpan *http__last_header(HttpRequest *r, const char *name) {
    const HttpHeaderSpan *found = nullptr;
    for (u32 i = 0; i < r->head.header_count; i++)
        if (http_header_is(&r->head.headers[i], name)) found = &r->head.headers[i];
    return found;
}

// After net_connection_reset, which clears the closing mark: a request that
// was cancelled, timed out or released meanwhile gets the mark back and
// goes no further (its owner's close may have come before the reset).
void http_restart_lookup(HttpRequest *r, i32 error_when_not_queued) {
    if (!http_in_flight(r) || r->released.load()) {
        r->conn.closing.store(1);
        net_close_socket(&r->conn);
        return;
    }
    if (!dns_lookup_queue(&r->conn)) http_fail(r, error_when_not_queued);
}

static b32 http_redirect(HttpRequest *r, i32 status) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return 0;
    if (r->head.header_count == 0) return 0;
    const HttpHeaderSpan *h = http__last_header(r, "location");
    if (!h || h->value_len == 0 || h->value_len >= HTTP_PARSE_PATH_SIZE) return 0;
    char location[HTTP_PARSE_PATH_SIZE];
    cstr_copy_n(location, sizeof location, h->value, h->value_len);
    b32 tls = 0;
    u16 port = 0;
    char host[256];
    char path[HTTP_PARSE_PATH_SIZE];
    if (!http_resolve_location(location, r->conn.tls, r->conn.host, r->conn.port, r->path, &tls, host, sizeof host,
                               &port, path, sizeof path))
        return 0;
    if (r->redirects >= HTTP_MAX_REDIRECTS) {
        http_fail(r, HTTP_ERROR_REDIRECTS);
        return 1;
    }
    r->redirects++;
    if (status == 303 || ((status == 301 || status == 302) && r->method != HTTP_GET && r->method != HTTP_HEAD)) {
        if (status == 303 || r->method != HTTP_HEAD) r->method = HTTP_GET;
        r->body_dropped = 1;
    }
    if (tls != r->origin_tls || port != r->origin_port || strcmp(host, r->origin_host) != 0) r->left_origin = 1;

    // The connection now belongs to the new place: its TLS name and pool key follow.
    r->conn.tls = tls;
    r->conn.port = port;
    cstr_copy(r->conn.host, host, sizeof r->conn.host);
    format_buf(r->conn.port_text, sizeof r->conn.port_text, "%", (u32)port);
    cstr_copy(r->path, path, sizeof r->path);

    HttpHeader headers[HTTP_SAVED_HEADERS];
    u32 count = 0;
    for (u32 i = 0; i < r->saved_header_count; i++) {
        if (r->left_origin && http_is_credential(r->saved[i].name)) continue;
        headers[count++] = {r->saved[i].name, r->saved[i].value};
    }
    b32 with_body = !r->body_dropped && r->saved_body_size;
    if (!http_set_request_text(r, path, headers, count, with_body ? r->saved_body : nullptr,
                                with_body ? r->saved_body_size : 0)) {
        http_fail(r, HTTP_ERROR_TRANSFER);
        return 1;
    }
    http_reset_response(r);
    r->reused = 0; // the next hop goes out on a fresh connection
    r->connected.store(0);
    http_touch(r);
    if (!net_connection_reset(&r->conn)) {
        http_fail(r, HTTP_ERROR_TRANSFER);
        return 1;
    }
    http_restart_lookup(r, HTTP_ERROR_LOOKUP);
    return 1;
}

// ---- response handling ----

// A Content-Length value (its surrounding blanks already trimmed): decimal
// digits and nothing else. -1 when it is anything else or exceeds 62 bits.
static i64 http__content_length(const HttpHeaderSpan *h) {
    if (h->value_len == 0) return -1;
    i64 v = 0;
    for (u32 i = 0; i < h->value_len; i++) {
        char c = h->value[i];
        if (c < '0' || c > '9' || v > ((i64)1 << 62) / 10) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Reads the head's headers; false when the response cannot be taken.
static bool http__scan_headers(HttpRequest *r, b32 *chunked, b32 *closing) {
    for (u32 i = 0; i < r->head.header_count; i++) {
        const HttpHeaderSpan *h = &r->head.headers[i];
        if (http_header_is(h, "transfer-encoding")) {
            if (http_header_value_contains(h, "chunked")) *chunked = 1;
        } else if (http_header_is(h, "content-length")) {
            // A length that is not a plain number, or two that disagree,
            // leaves the body's end unknown: the answer cannot be trusted.
            i64 v = http__content_length(h);
            if (v < 0 || (r->content_length >= 0 && r->content_length != v)) {
                LOG_ERROR("os", "os_http_request: malformed Content-Length from %; the request failed",
                          (const char *)r->conn.host);
                return false;
            }
            r->content_length = v;
        } else if (http_header_is(h, "connection")) {
            if (http_header_value_contains(h, "close")) *closing = 1;
        }
    }
    return true;
}

// Parses the head (skipping interim 1xx answers). 1 when parsed, 0 when
// more bytes are needed, -1 when the request failed.
static i32 http__parse_head(HttpRequest *r, NetBuffers *b, HttpInput *in, b32 closed) {
    for (;;) {
        i32 n = http_find_head_end((const char *)in->data, in->len, &r->head_scanned);
        u64 head_bytes = (u64)r->interim_bytes + (n > 0 ? (u32)n : r->head_scanned);
        if (n == HTTP_PARSE_TOO_LARGE || head_bytes > HTTP_MAX_HEAD_SIZE) {
            LOG_ERROR("os", "os_http_request: the response head from % is larger than % bytes; the request failed",
                      (const char *)r->conn.host, (u32)HTTP_MAX_HEAD_SIZE);
            http_fail(r, HTTP_ERROR_TOO_LARGE);
            return -1;
        }
        if (n > 0 && http_parse_response_head((const char *)in->data, (u32)n, &r->head) != n) n = HTTP_PARSE_ERROR;
        if (n == HTTP_PARSE_NEED_MORE) {
            if (!closed) return 0;
            http_fail(r, HTTP_ERROR_TRANSFER);
            return -1;
        }
        if (n < 0) {
            http_fail(r, HTTP_ERROR_TRANSFER);
            return -1;
        }
        if (r->head.status >= 100 && r->head.status < 200 && r->head.status != 101) {
            // An interim answer ("100 Continue"): the final one follows it.
            if (r->conn.tls) tls_lock(b->tls);
            memmove(in->data, in->data + n, in->len - (u32)n);
            in->len -= (u32)n;
            r->interim_bytes += (u32)n;
            http__set_input_length(r, b, in->len);
            r->head_scanned = 0;
            if (r->conn.tls) tls_unlock(b->tls);
            continue;
        }
        r->head_len = (u32)n;
        return 1;
    }
}

static bool http__begin_body(HttpRequest *r) {
    i32 status = r->head.status;
    if (r->is_download) r->is_2xx = status >= 200 && status <= 299;
    b32 chunked = 0, closing = 0;
    if (!http__scan_headers(r, &chunked, &closing)) return false;
    if ((status >= 100 && status <= 199) || status == 204 || status == 304 || r->method == HTTP_HEAD)
        r->body_mode = BODY_NONE;
    else if (chunked) r->body_mode = BODY_CHUNKED;
    else if (r->content_length >= 0) r->body_mode = BODY_LENGTH;
    else r->body_mode = BODY_UNTIL_CLOSE;
    r->keep_alive = r->head.minor_version >= 1 && !closing && r->body_mode != BODY_UNTIL_CLOSE;
    if (r->body_mode == BODY_CHUNKED && !r->is_download) {
        if (!r->chunk_body) r->chunk_body = (u8 *)os_mem_reserve(HTTP_CHUNK_BODY_RESERVE);
        if (!r->chunk_body) return false;
    }
    if (r->is_download && r->is_2xx) http_download_create(r);
    return true;
}

// ---- a download's body: each takes what the file side has room for; what
// is left stays unconsumed in the buffer until the file side hands the
// socket back ----

static void http__download_by_length(HttpRequest *r, HttpInput in, b32 closed) {
    u8 *fresh = in.data + r->head_len + r->body_consumed;
    u32 size = in.len - r->head_len - r->body_consumed;
    u32 wanted = (u32)min_u64(size, (u64)r->content_length - r->body_taken);
    u32 taken = wanted ? http__download_take(r, fresh, wanted) : 0;
    if (taken < wanted) {
        r->body_consumed += taken;
        return;
    }
    r->body_consumed += size; // bytes past the length are ignored
    if (r->body_taken == (u64)r->content_length) http__download_end(r, 1);
    else if (closed) http__download_end(r, 0);
}

// Decoded bytes that found no room wait at the front of what is unconsumed
// (chunk_ready of them); undecoded bytes follow them.
static void http__download_chunked(HttpRequest *r, HttpInput in, b32 closed) {
    u8 *at = in.data + r->head_len + r->body_consumed;
    if (r->chunk_ready) {
        u32 taken = http__download_take(r, at, r->chunk_ready);
        r->body_consumed += taken;
        r->chunk_ready -= taken;
        if (r->chunk_ready) return;
        at += taken;
    }
    if (!r->chunk_ended) {
        u32 size = (u32)(in.data + in.len - at);
        u32 decoded = size;
        i32 rc = size ? http_chunked_decode(&r->chunk, at, &decoded) : (i32)HTTP_PARSE_NEED_MORE;
        if (rc == HTTP_PARSE_ERROR) {
            http__download_end(r, 0);
            return;
        }
        u64 received = r->body_taken + decoded;
        if (received > http__body_limit(r)) {
            http__refuse_body(r, received, 0);
            return;
        }
        r->chunk_ended = rc >= 0;
        u32 taken = decoded ? http__download_take(r, at, decoded) : 0;
        // What did not fit moves to the end of the bytes it was decoded
        // from, so the unconsumed part begins with it.
        u32 left = decoded - taken;
        memmove(at + size - left, at + taken, left);
        r->body_consumed += size - left;
        r->chunk_ready = left;
        if (left) return;
    }
    if (r->chunk_ended) http__download_end(r, 1);
    else if (closed) http__download_end(r, 0);
}

static void http__download_until_close(HttpRequest *r, HttpInput in, b32 closed) {
    u8 *fresh = in.data + r->head_len + r->body_consumed;
    u32 size = in.len - r->head_len - r->body_consumed;
    u64 received = r->body_taken + size;
    if (received > http__body_limit(r)) {
        http__refuse_body(r, received, 0);
        return;
    }
    u32 taken = size ? http__download_take(r, fresh, size) : 0;
    r->body_consumed += taken;
    if (taken < size) return;
    if (closed) http__download_end(r, 1);
}

// ---- a body taken into memory ----

static void http__body_by_length(HttpRequest *r, HttpInput in, b32 closed) {
    if (r->is_download) {
        http__download_by_length(r, in, closed);
        return;
    }
    u64 after_head = in.len - r->head_len;
    r->body_handled.store((i64)min_u64(after_head, (u64)r->content_length));
    if (after_head >= (u64)r->content_length) http_mark_done(r, in.data + r->head_len, (u32)r->content_length);
    else if (closed) http_fail(r, HTTP_ERROR_TRANSFER);
}

static void http__body_chunked(HttpRequest *r, HttpInput in, b32 closed) {
    if (r->is_download) {
        http__download_chunked(r, in, closed);
        return;
    }
    u8 *fresh = in.data + r->head_len + r->body_consumed;
    u32 size = in.len - r->head_len - r->body_consumed;
    u32 decoded = size;
    i32 rc = http_chunked_decode(&r->chunk, fresh, &decoded);
    r->body_consumed += size;
    if (rc == HTTP_PARSE_ERROR) {
        http_fail(r, HTTP_ERROR_TRANSFER);
        return;
    }
    u64 received = (u64)r->body_handled.load() + decoded;
    if (received > http__body_limit(r)) {
        http__refuse_body(r, received, 0);
        return;
    }
    if (decoded) {
        u64 needed = r->chunk_size + decoded;
        if (needed > HTTP_CHUNK_BODY_RESERVE ||
            !os_mem_commit_upto(r->chunk_body, HTTP_CHUNK_BODY_RESERVE, &r->chunk_committed, needed)) {
            http_fail(r, HTTP_ERROR_TOO_LARGE);
            return;
        }
        memcpy(r->chunk_body + r->chunk_size, fresh, decoded);
        r->chunk_size = needed;
    }
    r->body_handled.fetch_add(decoded);
    if (rc >= 0) http_mark_done(r, r->chunk_body, (u32)r->chunk_size);
    else if (closed) http_fail(r, HTTP_ERROR_TRANSFER);
}

static void http__body_until_close(HttpRequest *r, HttpInput in, b32 closed) {
    if (r->is_download) {
        http__download_until_close(r, in, closed);
        return;
    }
    u32 after_head = in.len - r->head_len;
    if (after_head > http__body_limit(r)) {
        http__refuse_body(r, after_head, 0);
        return;
    }
    r->body_handled.store(after_head);
    if (closed) http_mark_done(r, in.data + r->head_len, after_head);
}

void http_on_response_data(HttpRequest *r, NetBuffers *b, b32 closed) {
    if (r->finish_handed) return;
    HttpInput in = http__input(r, b);
    if (!r->head_parsed.load()) {
        i32 parsed = http__parse_head(r, b, &in, closed);
        if (parsed <= 0) return;
        if (http_redirect(r, r->head.status)) return;
        if (!http__begin_body(r)) {
            if (r->is_download) http__download_end(r, 0);
            else http_fail(r, HTTP_ERROR_TRANSFER);
            return;
        }
        r->status = r->head.status;
        r->head_parsed.store(1);
    }
    switch (r->body_mode) {
    case BODY_NONE:
        if (r->is_download) http__download_end(r, 1);
        else http_mark_done(r, nullptr, 0);
        break;
    case BODY_LENGTH:
        if ((u64)r->content_length > http__body_limit(r)) http__refuse_body(r, (u64)r->content_length, 1);
        else http__body_by_length(r, in, closed);
        break;
    case BODY_CHUNKED:
        http__body_chunked(r, in, closed);
        break;
    default:
        http__body_until_close(r, in, closed);
        break;
    }
}
