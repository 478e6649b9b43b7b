// The HTTP/1.1 client's request engine: one pooled record a request, driven
// by the network workers' completions.
//   request state, the request text    the body's size limit
//   downloads (the one place that writes the file)
//   the response buffer, redirects, response handling (head, body by length,
//     chunked, until close), the retry of a stale keep-alive connection
//   completions, freeing, the keep-alive pool, starting, the interface
// URL parsing and a redirect's location are in os_http_url.cpp; the response
// head parser and chunked decoder in os_http_parse.cpp.
#include "os/os_http.h"

#include <atomic>
#include <new>

#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http_parse.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

enum HttpError : i32 {
    HTTP_ERROR_LOOKUP = 1,
    HTTP_ERROR_TLS = 2,
    HTTP_ERROR_TIMEOUT = 3,
    HTTP_ERROR_CONNECT = 4,
    HTTP_ERROR_TRANSFER = 5,
    HTTP_ERROR_CANCELLED = 6,
    HTTP_ERROR_REDIRECTS = 7,
    HTTP_ERROR_TOO_LARGE = 8,
};

enum HttpBodyMode : i32 { BODY_NONE = 0, BODY_LENGTH = 1, BODY_CHUNKED = 2, BODY_UNTIL_CLOSE = 3 };

enum : u32 {
    HTTP_POOL_SLOTS = 64,
    HTTP_POOL_IDLE_MS = 30000,
    HTTP_SETTLE_MS = 1000,
    HTTP_SAVED_HEADERS = 16,
    HTTP_SAVED_NAME = 64,
    HTTP_SAVED_VALUE = 256,
    HTTP_PATH_SIZE = 2048,
    HTTP_FILE_PATH_SIZE = 1024,
    HTTP_MAX_REDIRECTS = 5,
    HTTP_WRITE_PIECE = 256u << 10,
    HTTP_CHUNK_BODY_RESERVE = 256u << 20,
    TLS_MAX_RECORD = 16u << 10,
};

struct HttpSavedHeader {
    char name[HTTP_SAVED_NAME];
    char value[HTTP_SAVED_VALUE];
};

struct HttpRequest {
    std::atomic<i32> state;
    i32 status;
    char *request_text;
    u32 request_len;
    u64 request_alloc;
    u32 connect_limit_s;
    u32 idle_limit_s;
    std::atomic<u64> last_activity;
    std::atomic<u32> connected;

    std::atomic<u32> head_parsed;
    u32 head_scanned; // how far the search for the head's end got
    u32 head_len;
    u32 interim_bytes; // interim heads skipped: they count against the head cap
    i32 body_mode;
    i64 content_length;
    u64 body_limit; // the caller's: the most body bytes it takes
    HttpChunkedDecoder chunk;
    u32 body_consumed; // bytes after the head already decoded or written
    u8 *chunk_body;
    u64 chunk_committed;
    u64 chunk_size;
    const u8 *body;
    u32 body_size;
    HttpResponseHead head;

    b32 is_download;
    b32 is_2xx;
    b32 file_closed;
    std::atomic<u32> cancelled;
    i32 file;
    std::atomic<i64> body_handled;
    u64 total_received; // response bytes in all (decrypted ones over TLS)
    char target_path[HTTP_FILE_PATH_SIZE];
    char part_path[HTTP_FILE_PATH_SIZE];
    OsLock download_lock;

    b32 keep_alive;
    b32 reused;
    b32 retried;
    b32 parked;
    std::atomic<u32> released;
    std::atomic<u32> retry_taken;
    b32 peer_closed;

    char path[HTTP_PATH_SIZE];
    i32 method;
    u32 redirects;
    b32 body_dropped; // a hop turned the request into a GET without a body

    u8 *saved_body;
    u32 saved_body_size;
    u32 saved_header_count;
    HttpSavedHeader saved[HTTP_SAVED_HEADERS];

    // The place the caller asked for: credentials stay within it.
    b32 origin_tls;
    u16 origin_port;
    b32 left_origin;
    char origin_host[256];

    NetConnection conn;
};

struct HttpPoolSlot {
    b32 in_use;
    char host[256];
    u16 port;
    b32 tls;
    u64 last_used;
    HttpRequest *connection;
};

static struct {
    OsLock lock; // zero-filled: ready
    HttpPoolSlot slots[HTTP_POOL_SLOTS];
} http_connection_pool;

static HttpRequest *http__request_of_connection(NetConnection *c) {
    return (HttpRequest *)((u8 *)c - offsetof(HttpRequest, conn));
}

static void http_on_io(NetConnection *c, NetBuffers *b, u8 kind, i32 error, u32 bytes);
static void http_request_free(NetConnection *c);
static const NetConnectionOps g_http_ops = {http_on_io, http_request_free};

static_assert(sizeof(HttpRequest) <= OS_OBJECT_BODY_SIZE, "an HTTP request must fit a pool object");


// ---- the download file (the one place that touches it) ----

// The part file is moved over the target at the end, and moves keep the
// 260-unit path limit: a path the move would refuse is refused here already.
static i32 http__file_create(const char *path) {
    if (utf8_to_utf16(path, (u32)strlen(path), nullptr, 0) + 1 > OS_SHORT_PATH_UNITS) return -1;
    return os_file_create_write(path);
}

static bool http__file_write(i32 fd, const u8 *bytes, u64 size) {
    for (u64 done = 0; done < size;) {
        u64 piece = min_u64(size - done, HTTP_WRITE_PIECE);
        if (!os_write_all(fd, bytes + done, piece)) return false;
        done += piece;
    }
    return true;
}

static bool http__file_close(i32 fd) { return os_file_close(fd); }

// Replace existing, write through: the data and both folders are flushed.
static bool http__file_replace(const char *from, const char *to) { return os_move_file(from, to); }
static void http__file_delete(const char *path) { os_delete_file(path); }

// ---- request state ----

static void http_touch(HttpRequest *r) { r->last_activity.store(os_now_ns()); }

static void http__fail(HttpRequest *r, i32 error) { net_connection_fail(&r->conn, error); }

static b32 http__in_flight(HttpRequest *r) { return r->state.load() == HTTP_STATE_IN_FLIGHT; }

static void http__mark_done(HttpRequest *r, const u8 *body, u32 size) {
    r->body = body;
    r->body_size = size;
    i32 expected = HTTP_STATE_IN_FLIGHT;
    r->state.compare_exchange_strong(expected, HTTP_STATE_DONE);
}

static void http__reset_response(HttpRequest *r) {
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
}

static const char *http__method_name(i32 method) {
    static const char *names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
    return method >= 0 && method <= HTTP_HEAD ? names[method] : "GET";
}

static bool http__is_credential(const char *name) {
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
static b32 http__set_request_text(HttpRequest *r, const char *path, const HttpHeader *headers, u32 header_count,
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

static b32 http__send_request_text(HttpRequest *r, NetBuffers *b) {
    if (r->conn.tls) return tls_client_send(&r->conn, b, r->request_text, r->request_len);
    return net_queue_send(&r->conn, b, r->request_text, r->request_len);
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

static void http_download_finish(HttpRequest *r, b32 success);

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
    http__fail(r, HTTP_ERROR_TOO_LARGE);
    if (r->is_download) http_download_finish(r, 0);
}

// ---- downloads ----

static b32 http_download_write(HttpRequest *r, const u8 *bytes, u32 size) {
    if (!r->is_2xx) return 1; // other bodies are counted and dropped
    os_lock_lock(&r->download_lock);
    b32 ok = r->file_closed ? 1 : http__file_write(r->file, bytes, size);
    os_lock_unlock(&r->download_lock);
    return ok;
}

static void http_download_finish(HttpRequest *r, b32 success) {
    os_lock_lock(&r->download_lock);
    if (r->file_closed) {
        os_lock_unlock(&r->download_lock);
        return;
    }
    r->file_closed = 1;
    bool ok = success;
    if (r->file >= 0) {
        ok = http__file_close(r->file) && ok;
        r->file = -1;
    }
    if (ok && r->is_2xx) ok = http__file_replace(r->part_path, r->target_path);
    if (!ok || !r->is_2xx) http__file_delete(r->part_path);
    // Done under the lock: a cancel or time-out (http__stop) either came
    // first and the file was never moved, or finds the request done.
    if (ok) http__mark_done(r, nullptr, 0);
    os_lock_unlock(&r->download_lock);
    if (!ok) http__fail(r, HTTP_ERROR_TRANSFER);
}

// Creates the part file for a 2xx answer, unless a cancel or time-out has
// closed the download meanwhile (its part file must not appear afterwards).
static b32 http__download_create(HttpRequest *r) {
    os_lock_lock(&r->download_lock);
    b32 ok = 1;
    if (!r->file_closed) {
        r->file = http__file_create(r->part_path);
        ok = r->file >= 0;
    }
    os_lock_unlock(&r->download_lock);
    return ok;
}

// With the download lock held: closes and deletes the part file, once.
static void http__download_discard_locked(HttpRequest *r) {
    if (r->file_closed) return;
    r->file_closed = 1;
    if (r->file >= 0) os_file_close(r->file);
    r->file = -1;
    http__file_delete(r->part_path);
}

static void http_download_abort(HttpRequest *r) {
    if (!r->is_download) return;
    os_lock_lock(&r->download_lock);
    http__download_discard_locked(r);
    os_lock_unlock(&r->download_lock);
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
static void http_download_compact(HttpRequest *r, NetBuffers *b) {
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
static void http__restart_lookup(HttpRequest *r, i32 error_when_not_queued) {
    if (!http__in_flight(r) || r->released.load()) {
        r->conn.closing.store(1);
        net_close_socket(&r->conn);
        return;
    }
    if (!dns_lookup_queue(&r->conn)) http__fail(r, error_when_not_queued);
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
        http__fail(r, HTTP_ERROR_REDIRECTS);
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
        if (r->left_origin && http__is_credential(r->saved[i].name)) continue;
        headers[count++] = {r->saved[i].name, r->saved[i].value};
    }
    b32 with_body = !r->body_dropped && r->saved_body_size;
    if (!http__set_request_text(r, path, headers, count, with_body ? r->saved_body : nullptr,
                                with_body ? r->saved_body_size : 0)) {
        http__fail(r, HTTP_ERROR_TRANSFER);
        return 1;
    }
    http__reset_response(r);
    r->reused = 0; // the next hop goes out on a fresh connection
    r->connected.store(0);
    http_touch(r);
    if (!net_connection_reset(&r->conn)) {
        http__fail(r, HTTP_ERROR_TRANSFER);
        return 1;
    }
    http__restart_lookup(r, HTTP_ERROR_LOOKUP);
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
            http__fail(r, HTTP_ERROR_TOO_LARGE);
            return -1;
        }
        if (n > 0 && http_parse_response_head((const char *)in->data, (u32)n, &r->head) != n) n = HTTP_PARSE_ERROR;
        if (n == HTTP_PARSE_NEED_MORE) {
            if (!closed) return 0;
            http__fail(r, HTTP_ERROR_TRANSFER);
            return -1;
        }
        if (n < 0) {
            http__fail(r, HTTP_ERROR_TRANSFER);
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
    if (r->is_download) {
        r->is_2xx = status >= 200 && status <= 299;
        if (r->is_2xx && !http__download_create(r)) return false;
    }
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
    return true;
}

static void http__body_by_length(HttpRequest *r, HttpInput in, b32 closed) {
    u64 after_head = in.len - r->head_len;
    if (r->is_download) {
        u64 fresh = after_head - r->body_consumed;
        u64 take = min_u64(fresh, (u64)r->content_length - (u64)r->body_handled.load());
        if (take && !http_download_write(r, in.data + r->head_len + r->body_consumed, (u32)take)) {
            http_download_finish(r, 0);
            return;
        }
        r->body_consumed += (u32)fresh;
        r->body_handled.fetch_add((i64)take);
        if (r->body_handled.load() == r->content_length) http_download_finish(r, 1);
        else if (closed) http_download_finish(r, 0);
        return;
    }
    r->body_handled.store((i64)min_u64(after_head, (u64)r->content_length));
    if (after_head >= (u64)r->content_length) http__mark_done(r, in.data + r->head_len, (u32)r->content_length);
    else if (closed) http__fail(r, HTTP_ERROR_TRANSFER);
}

static void http__body_chunked(HttpRequest *r, HttpInput in, b32 closed) {
    u8 *fresh = in.data + r->head_len + r->body_consumed;
    u32 size = in.len - r->head_len - r->body_consumed;
    u32 decoded = size;
    i32 rc = http_chunked_decode(&r->chunk, fresh, &decoded);
    r->body_consumed += size;
    if (rc == HTTP_PARSE_ERROR) {
        if (r->is_download) http_download_finish(r, 0);
        else http__fail(r, HTTP_ERROR_TRANSFER);
        return;
    }
    u64 received = (u64)r->body_handled.load() + decoded;
    if (received > http__body_limit(r)) {
        http__refuse_body(r, received, 0);
        return;
    }
    if (r->is_download) {
        if (decoded && !http_download_write(r, fresh, decoded)) {
            http_download_finish(r, 0);
            return;
        }
    } else if (decoded) {
        u64 needed = r->chunk_size + decoded;
        if (needed > HTTP_CHUNK_BODY_RESERVE ||
            !os_mem_commit_upto(r->chunk_body, HTTP_CHUNK_BODY_RESERVE, &r->chunk_committed, needed)) {
            http__fail(r, HTTP_ERROR_TOO_LARGE);
            return;
        }
        memcpy(r->chunk_body + r->chunk_size, fresh, decoded);
        r->chunk_size = needed;
    }
    r->body_handled.fetch_add(decoded);
    if (rc >= 0) {
        if (r->is_download) http_download_finish(r, 1);
        else http__mark_done(r, r->chunk_body, (u32)r->chunk_size);
    } else if (closed) {
        if (r->is_download) http_download_finish(r, 0);
        else http__fail(r, HTTP_ERROR_TRANSFER);
    }
}

static void http__body_until_close(HttpRequest *r, HttpInput in, b32 closed) {
    u32 after_head = in.len - r->head_len;
    if (r->is_download) {
        u32 fresh = after_head - r->body_consumed;
        u64 received = (u64)r->body_handled.load() + fresh;
        if (received > http__body_limit(r)) {
            http__refuse_body(r, received, 0);
            return;
        }
        if (fresh && !http_download_write(r, in.data + r->head_len + r->body_consumed, fresh)) {
            http_download_finish(r, 0);
            return;
        }
        r->body_consumed += fresh;
        r->body_handled.fetch_add(fresh);
        if (closed) http_download_finish(r, 1);
        return;
    }
    if (after_head > http__body_limit(r)) {
        http__refuse_body(r, after_head, 0);
        return;
    }
    r->body_handled.store(after_head);
    if (closed) http__mark_done(r, in.data + r->head_len, after_head);
}

static void http_on_response_data(HttpRequest *r, NetBuffers *b, b32 closed) {
    HttpInput in = http__input(r, b);
    if (!r->head_parsed.load()) {
        i32 parsed = http__parse_head(r, b, &in, closed);
        if (parsed <= 0) return;
        if (http_redirect(r, r->head.status)) return;
        if (!http__begin_body(r)) {
            http__fail(r, HTTP_ERROR_TRANSFER);
            return;
        }
        r->status = r->head.status;
        r->head_parsed.store(1);
    }
    switch (r->body_mode) {
    case BODY_NONE:
        if (r->is_download) http_download_finish(r, 1);
        else http__mark_done(r, nullptr, 0);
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

// ---- the retry of a stale keep-alive connection ----

static b32 http__is_stale(HttpRequest *r) { return r->reused && !r->retried && r->total_received == 0; }

static void http_retry_fresh(HttpRequest *r) {
    if (r->retry_taken.exchange(1)) return;
    r->conn.error.store(0);
    r->retried = 1;
    r->reused = 0;
    http__reset_response(r);
    r->connected.store(0);
    http_touch(r);
    if (!net_connection_reset(&r->conn)) {
        http__fail(r, HTTP_ERROR_CONNECT);
        return;
    }
    http__restart_lookup(r, HTTP_ERROR_CONNECT);
}

// ---- completions ----

static void http__on_connect(HttpRequest *r, NetBuffers *b, i32 error) {
    if (error) {
        http__fail(r, net_error_is_timeout(error) ? HTTP_ERROR_TIMEOUT : HTTP_ERROR_CONNECT);
        return;
    }
    http_touch(r);
    if (r->conn.tls) {
        if (!tls_client_start(&r->conn, b)) http__fail(r, HTTP_ERROR_TLS);
        return;
    }
    r->connected.store(1);
    if (!http__send_request_text(r, b) || !net_post_receive(&r->conn, b)) http__fail(r, HTTP_ERROR_TRANSFER);
}

static void http__post_next_receive(HttpRequest *r, NetBuffers *b) {
    if (r->is_download) http_download_compact(r, b);
    bool room;
    if (r->conn.tls) {
        u64 len = tls_plaintext_length(b->tls);
        room = len + NET_IO_SIZE + TLS_MAX_RECORD <= NET_BUFFER_RESERVE;
    } else {
        room = (u64)b->received.load() + NET_IO_SIZE <= b->recv_capacity;
    }
    if (!room) {
        http__fail(r, HTTP_ERROR_TOO_LARGE);
        return;
    }
    if (!net_post_receive(&r->conn, b) && r->conn.buffers.load() == b) http__fail(r, HTTP_ERROR_TRANSFER);
}

static void http__on_receive(HttpRequest *r, NetBuffers *b, i32 error, u32 bytes) {
    NetConnection *c = &r->conn;
    if (error || bytes == 0) {
        if (http__is_stale(r)) {
            http_retry_fresh(r);
            return;
        }
        if (error) {
            http__fail(r, HTTP_ERROR_TRANSFER);
            return;
        }
        r->peer_closed = 1;
    } else {
        http_touch(r);
        if (!c->tls) r->total_received += bytes;
    }
    bool have_response_bytes = true;
    if (c->tls && bytes) {
        u32 plaintext_before = b->tls ? tls_plaintext_length(b->tls) : 0;
        i32 t = tls_client_receive(c, b);
        if (t == TLS_RECEIVE_FAILED) {
            http__fail(r, HTTP_ERROR_TLS);
            return;
        }
        r->total_received += tls_plaintext_length(b->tls) - plaintext_before;
        // A parked connection the server closed with a close notice brought
        // no response byte: it is stale like one closed without.
        if (t == TLS_RECEIVE_CLOSED && http__is_stale(r)) {
            http_retry_fresh(r);
            return;
        }
        if (t == TLS_RECEIVE_HANDSHAKE_DONE) {
            r->connected.store(1);
            http_touch(r);
            if (!http__send_request_text(r, b)) {
                http__fail(r, HTTP_ERROR_TRANSFER);
                return;
            }
        }
        if (t == TLS_RECEIVE_CLOSED) r->peer_closed = 1;
    }
    if (c->tls) have_response_bytes = b->tls && tls_handshake_done(b->tls);
    if (have_response_bytes && http__in_flight(r)) http_on_response_data(r, b, r->peer_closed);
    if (c->buffers.load() != b) return; // redirected or retried meanwhile
    if (!http__in_flight(r) || c->failed.load()) return;
    if (r->peer_closed) {
        http__fail(r, HTTP_ERROR_TRANSFER);
        return;
    }
    http__post_next_receive(r, b);
}

static void http_on_io(NetConnection *c, NetBuffers *b, u8 kind, i32 error, u32 bytes) {
    HttpRequest *r = http__request_of_connection(c);
    if (c->closing.load() || c->buffers.load() != b) return; // closed, or an old connection's completion
    switch (kind) {
    case NET_OP_CONNECT:
        http__on_connect(r, b, error);
        break;
    case NET_OP_RECEIVE:
        http__on_receive(r, b, error, bytes);
        break;
    case NET_OP_SEND:
        if (!error) http_touch(r);
        else if (http__is_stale(r)) http_retry_fresh(r);
        else http__fail(r, HTTP_ERROR_TRANSFER);
        break;
    }
}

// ---- freeing ----

static void http_request_free(NetConnection *c) {
    HttpRequest *r = http__request_of_connection(c);
    http_download_abort(r);
    if (r->request_text) os_mem_free(r->request_text, r->request_alloc);
    if (r->chunk_body) os_mem_free(r->chunk_body, HTTP_CHUNK_BODY_RESERVE);
    if (r->saved_body) os_mem_free(r->saved_body, align_up(r->saved_body_size, os_page_size()));
    net_connection_destroy(c);
    os_lock_destroy(&r->download_lock);
    r->~HttpRequest();
    os_object_free(os_object_of(r));
}

// Stops whatever the connection still does and drops the owner's reference.
static void http__close_and_drop(HttpRequest *r) {
    r->conn.closing.store(1);
    dns_lookup_cancel(&r->conn);
    net_close_socket(&r->conn);
    net_connection_release(&r->conn);
}

static void http_connection_free(HttpRequest *r) { http__close_and_drop(r); }

// ---- the keep-alive pool ----

static b32 http_pool_put(HttpRequest *r) {
    if (r->state.load() != HTTP_STATE_DONE || r->conn.failed.load() || r->cancelled.load() || !r->keep_alive)
        return 0;
    os_lock_lock(&r->conn.lock);
    b32 has_socket = r->conn.socket >= 0;
    os_lock_unlock(&r->conn.lock);
    if (!has_socket) return 0;
    r->parked = 1;
    HttpRequest *evicted = nullptr;
    os_lock_lock(&http_connection_pool.lock);
    HttpPoolSlot *slot = nullptr;
    for (HttpPoolSlot &s : http_connection_pool.slots) {
        if (!s.in_use) {
            slot = &s;
            break;
        }
        if (!slot || s.last_used < slot->last_used) slot = &s;
    }
    if (slot->in_use) evicted = slot->connection;
    slot->in_use = 1;
    cstr_copy(slot->host, r->conn.host, sizeof slot->host);
    slot->port = r->conn.port;
    slot->tls = r->conn.tls;
    slot->last_used = os_now_ns();
    slot->connection = r;
    os_lock_unlock(&http_connection_pool.lock);
    if (evicted) http_connection_free(evicted);
    return 1;
}

// A connection is parked the moment its answer is done, while the network
// thread may still be returning from the read that finished it: a busy
// machine can stretch that moment, and a connection given up for it costs a
// new handshake.
static b32 http__settled(HttpRequest *r) {
    u64 start = os_now_ns();
    for (;;) {
        NetBuffers *b = r->conn.buffers.load();
        if (!b) return 0;
        if (b->refs.load() == 1 && r->conn.refs.load() == 1) return 1;
        if (os_ns_to_ms(os_ns_between(os_now_ns(), start)) > (f64)HTTP_SETTLE_MS) return 0;
        os_sleep_precise(200);
    }
}

static HttpRequest *http_pool_take(const char *host, u16 port, b32 tls) {
    HttpRequest *stale[HTTP_POOL_SLOTS];
    u32 stale_count = 0;
    HttpRequest *found = nullptr;
    u64 now = os_now_ns();
    os_lock_lock(&http_connection_pool.lock);
    for (HttpPoolSlot &s : http_connection_pool.slots) {
        if (!s.in_use) continue;
        if (os_ns_to_ms(os_ns_between(now, s.last_used)) > (f64)HTTP_POOL_IDLE_MS) {
            stale[stale_count++] = s.connection;
            s.in_use = 0;
        } else if (!found && s.port == port && s.tls == tls && strcmp(s.host, host) == 0) {
            found = s.connection;
            s.in_use = 0;
        }
    }
    os_lock_unlock(&http_connection_pool.lock);
    for (u32 i = 0; i < stale_count; i++) http_connection_free(stale[i]);
    if (found && !http__settled(found)) {
        http_connection_free(found);
        found = nullptr;
    }
    return found;
}

u32 http_pool_count() {
    u32 n = 0;
    os_lock_lock(&http_connection_pool.lock);
    for (HttpPoolSlot &s : http_connection_pool.slots) n += s.in_use;
    os_lock_unlock(&http_connection_pool.lock);
    return n;
}

void http_pool_clear() {
    HttpRequest *all[HTTP_POOL_SLOTS];
    u32 n = 0;
    os_lock_lock(&http_connection_pool.lock);
    for (HttpPoolSlot &s : http_connection_pool.slots) {
        if (s.in_use) all[n++] = s.connection;
        s.in_use = 0;
    }
    os_lock_unlock(&http_connection_pool.lock);
    for (u32 i = 0; i < n; i++) http_connection_free(all[i]);
}

// ---- starting ----

static bool http__headers_are_clean(const HttpHeader *headers, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const char *name = headers[i].name, *value = headers[i].value;
        if (!name || !value || !name[0] || strpbrk(name, "\r\n") || strpbrk(value, "\r\n")) {
            LOG_ERROR("os", "os_http_request: header % holds CR, LF or NUL; the request was not started", i);
            return false;
        }
    }
    return true;
}

static b32 http__save_for_redirects(HttpRequest *r, const HttpHeader *headers, u32 count, const u8 *body,
                                    u32 body_size) {
    if (r->saved_body) os_mem_free(r->saved_body, align_up(r->saved_body_size, os_page_size()));
    r->saved_body = nullptr;
    r->saved_body_size = 0;
    if (body_size) {
        r->saved_body = (u8 *)os_mem_alloc(align_up(body_size, os_page_size()));
        if (!r->saved_body) return 0;
        memcpy(r->saved_body, body, body_size);
        r->saved_body_size = body_size;
    }
    r->saved_header_count = min_u32(count, HTTP_SAVED_HEADERS);
    for (u32 i = 0; i < r->saved_header_count; i++) {
        cstr_copy(r->saved[i].name, headers[i].name, HTTP_SAVED_NAME);
        cstr_copy(r->saved[i].value, headers[i].value, HTTP_SAVED_VALUE);
    }
    return 1;
}

// Frees a request whose start failed after it was taken or made.
static void http__abandon_start(HttpRequest *r, b32 has_connection) {
    if (!has_connection) {
        os_lock_destroy(&r->download_lock);
        if (r->request_text) os_mem_free(r->request_text, r->request_alloc);
        if (r->saved_body) os_mem_free(r->saved_body, align_up(r->saved_body_size, os_page_size()));
        r->~HttpRequest();
        os_object_free(os_object_of(r));
        return;
    }
    http_download_abort(r);
    r->state.store(HTTP_STATE_FAILED);
    http__close_and_drop(r);
}

static void http__start_on_parked(HttpRequest *r) {
    NetConnection *c = &r->conn;
    r->reused = 1;
    c->closing.store(0);
    c->failed.store(0);
    NetBuffers *b = c->buffers.load();
    b->received.store(0);
    if (b->tls) tls_plaintext_set_length(b->tls, 0);
    if (!http__send_request_text(r, b) || !net_post_receive(c, b)) http_retry_fresh(r);
}

static HttpRequest *http_request_start(const HttpRequestDesc *desc, const char *download_path, u64 body_limit) {
    if (!desc || !desc->url || !desc->url[0]) return nullptr;
    if (download_path && (!download_path[0] || strlen(download_path) + 5 >= HTTP_FILE_PATH_SIZE)) return nullptr;
    if (desc->header_count && !desc->headers) return nullptr;
    if (!http__headers_are_clean(desc->headers, desc->header_count)) return nullptr;
    if (!net_init()) return nullptr;
    b32 tls = 0;
    u16 port = 0;
    char host[256];
    char path[HTTP_PARSE_PATH_SIZE];
    if (!url_parse(desc->url, &tls, host, sizeof host, &port, path, sizeof path)) return nullptr;

    HttpRequest *r = http_pool_take(host, port, tls);
    b32 reused = r != nullptr;
    if (!r) {
        OsObject *o = os_object_alloc(OS_OBJECT_HTTP_REQUEST);
        if (!o) return nullptr;
        r = os_object_body<HttpRequest>(o);
        new (r) HttpRequest();
        os_lock_init(&r->download_lock);
    }
    http__reset_response(r);
    r->conn.error.store(0);
    r->file = -1;
    r->is_download = 0;
    r->file_closed = 0;
    r->cancelled.store(0);
    r->parked = 0;
    r->released.store(0);
    r->retry_taken.store(0);
    r->retried = 0;
    r->reused = 0;
    r->redirects = 0;
    r->body_dropped = 0;
    r->left_origin = 0;
    r->method = desc->method >= HTTP_GET && desc->method <= HTTP_HEAD ? desc->method : HTTP_GET;
    r->body_limit = body_limit ? body_limit : (u64)HTTP_BODY_LIMIT_DEFAULT;
    cstr_copy(r->path, path, sizeof r->path);
    r->origin_tls = tls;
    r->origin_port = port;
    cstr_copy(r->origin_host, host, sizeof r->origin_host);

    if (!http__save_for_redirects(r, desc->headers, desc->header_count, desc->body, desc->body_size)) {
        http__abandon_start(r, reused);
        return nullptr;
    }
    if (download_path) {
        r->is_download = 1;
        cstr_copy(r->target_path, download_path, sizeof r->target_path);
        format_buf(r->part_path, sizeof r->part_path, "%.part", download_path);
        http__file_delete(r->part_path);
    }
    if (!reused) {
        r->conn.tls = tls;
        r->conn.port = port;
        cstr_copy(r->conn.host, host, sizeof r->conn.host);
        if (!net_connection_init(&r->conn, &g_http_ops)) {
            http__abandon_start(r, 0);
            return nullptr;
        }
    }
    format_buf(r->conn.port_text, sizeof r->conn.port_text, "%", (u32)port);
    if (!http__set_request_text(r, path, desc->headers, desc->header_count, desc->body, desc->body_size)) {
        if (!reused) r->conn.refs.store(1);
        http__abandon_start(r, 1);
        return nullptr;
    }
    r->connect_limit_s = desc->connect_timeout_s;
    r->idle_limit_s = desc->idle_timeout_s;
    r->conn.connect_limit_s = desc->connect_timeout_s;
    r->connected.store(reused);
    http_touch(r);
    r->state.store(HTTP_STATE_IN_FLIGHT);
    if (reused) {
        http__start_on_parked(r);
    } else {
        r->conn.refs.store(1);
        if (!dns_lookup_queue(&r->conn)) http__fail(r, HTTP_ERROR_LOOKUP);
    }
    return r;
}

// ---- the interface ----

HttpRequest *os_http_request(const HttpRequestDesc *desc) {
    return http_request_start(desc, nullptr, desc ? desc->max_body_size : 0);
}

HttpRequest *os_http_get(const char *url) {
    HttpRequestDesc desc = {};
    desc.url = url;
    return http_request_start(&desc, nullptr, 0);
}

HttpRequest *os_http_download(const HttpDownloadDesc *desc) {
    if (!desc || !desc->path) return nullptr;
    HttpRequestDesc request = {};
    request.method = HTTP_GET;
    request.url = desc->url;
    request.headers = desc->headers;
    request.header_count = desc->header_count;
    request.connect_timeout_s = desc->connect_timeout_s;
    request.idle_timeout_s = desc->idle_timeout_s;
    return http_request_start(&request, desc->path, desc->max_body_size);
}

// Moves an in-flight request to failed and stops everything it does.
// A download's state changes under its download lock, so a download
// that is stopped is never also moved into place.
static bool http__stop(HttpRequest *r, i32 error) {
    if (r->is_download) os_lock_lock(&r->download_lock);
    i32 expected = HTTP_STATE_IN_FLIGHT;
    bool stopped = r->state.compare_exchange_strong(expected, HTTP_STATE_FAILED);
    if (stopped && r->is_download) http__download_discard_locked(r);
    if (r->is_download) os_lock_unlock(&r->download_lock);
    if (!stopped) return false;
    http__fail(r, error);
    r->conn.closing.store(1);
    dns_lookup_cancel(&r->conn);
    net_close_socket(&r->conn);
    return true;
}

i32 os_http_poll(HttpRequest *r) {
    if (!r) return HTTP_STATE_FAILED;
    if (r->conn.failed.load()) return HTTP_STATE_FAILED;
    if (r->state.load() == HTTP_STATE_IN_FLIGHT) {
        u32 limit_s = r->connected.load() ? r->idle_limit_s : r->connect_limit_s;
        f64 limit_ms = (f64)(limit_s ? limit_s : 30) * 1000.0;
        if (os_ns_to_ms(os_ns_between(os_now_ns(), r->last_activity.load())) > limit_ms)
            http__stop(r, HTTP_ERROR_TIMEOUT);
    }
    return r->conn.failed.load() ? HTTP_STATE_FAILED : r->state.load();
}

i32 os_http_status(HttpRequest *r) {
    if (!r || r->conn.failed.load() || r->state.load() != HTTP_STATE_DONE) return -1;
    return r->status;
}

b32 os_http_body(HttpRequest *r, OsFileData *out, Allocator *a) {
    if (!r || !out || !a || r->is_download) return 0;
    if (r->state.load(std::memory_order_acquire) != HTTP_STATE_DONE || r->conn.failed.load()) return 0;
    u8 *data = nullptr;
    if (r->body_size) {
        data = (u8 *)alloc_bytes(*a, r->body_size, 16, 1);
        if (!data) return 0;
        memcpy(data, r->body, r->body_size);
    }
    *out = {r->body_size, data, 1};
    os_http_release(r);
    return 1;
}

HttpProgress os_http_progress(HttpRequest *r) {
    if (!r || !r->is_download || !r->head_parsed.load()) return {0, -1};
    return {r->body_handled.load(), r->body_mode == BODY_LENGTH ? r->content_length : -1};
}

void os_http_cancel(HttpRequest *r) {
    if (!r || r->cancelled.load()) return;
    if (http__stop(r, HTTP_ERROR_CANCELLED)) r->cancelled.store(1);
}

void os_http_release(HttpRequest *r) {
    if (!r || r->released.exchange(1)) return;
    if (http_pool_put(r)) return;
    http__close_and_drop(r);
}
