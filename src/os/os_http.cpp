// The HTTP/1.1 client's request engine: one pooled record a request, driven
// by the network workers' completions.
//   sending the request text
//   the retry of a stale keep-alive connection
//   completions, freeing, the keep-alive pool, starting, the interface
// The request's state, its text and the response handling (the body's size
// limit, downloads, redirects, the head and the body by length, chunked or
// until close) are in os_http_response.cpp, which calls nothing here; a
// download's file work is os_http_file.cpp, on a thread of its own; the
// record they share is in os_http_internal.h. URL parsing and a redirect's
// location are in os_http_url.cpp; the response head parser and chunked
// decoder in os_http_parse.cpp.
#include "os/os_http.h"

#include <atomic>
#include <new>

#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http_internal.h"
#include "os/os_http_parse.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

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

// ---- sending the request text ----

static b32 http__send_request_text(HttpRequest *r, NetBuffers *b) {
    if (r->conn.tls) return tls_client_send(&r->conn, b, r->request_text, r->request_len);
    return net_queue_send(&r->conn, b, r->request_text, r->request_len);
}

// ---- the retry of a stale keep-alive connection ----

static b32 http__is_stale(HttpRequest *r) { return r->reused && !r->retried && r->total_received == 0; }

static void http_retry_fresh(HttpRequest *r) {
    if (r->retry_taken.exchange(1)) return;
    r->conn.error.store(0);
    r->retried = 1;
    r->reused = 0;
    http_reset_response(r);
    r->connected.store(0);
    http_touch(r);
    if (!net_connection_reset(&r->conn)) {
        http_fail(r, HTTP_ERROR_CONNECT);
        return;
    }
    http_restart_lookup(r, HTTP_ERROR_CONNECT);
}

// ---- completions ----

static void http__on_connect(HttpRequest *r, NetBuffers *b, i32 error) {
    if (error) {
        http_fail(r, net_error_is_timeout(error) ? HTTP_ERROR_TIMEOUT : HTTP_ERROR_CONNECT);
        return;
    }
    http_touch(r);
    if (r->conn.tls) {
        if (!tls_client_start(&r->conn, b)) http_fail(r, HTTP_ERROR_TLS);
        return;
    }
    r->connected.store(1);
    if (!http__send_request_text(r, b) || !net_post_receive(&r->conn, b)) http_fail(r, HTTP_ERROR_TRANSFER);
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
        http_fail(r, HTTP_ERROR_TOO_LARGE);
        return;
    }
    if (!net_post_receive(&r->conn, b) && r->conn.buffers.load() == b) http_fail(r, HTTP_ERROR_TRANSFER);
}

// After the response data was handled: the next receive, unless the request
// ended, its buffers were replaced (a redirect or retry), or a download waits
// for its file side.
static void http__receive_on(HttpRequest *r, NetBuffers *b) {
    NetConnection *c = &r->conn;
    if (c->buffers.load() != b) return;
    if (!http_in_flight(r) || c->failed.load() || r->waiting_for_room || r->finish_handed) return;
    if (r->peer_closed) {
        http_fail(r, HTTP_ERROR_TRANSFER);
        return;
    }
    http__post_next_receive(r, b);
}

static void http__on_receive(HttpRequest *r, NetBuffers *b, i32 error, u32 bytes) {
    NetConnection *c = &r->conn;
    if (error || bytes == 0) {
        if (http__is_stale(r)) {
            http_retry_fresh(r);
            return;
        }
        if (error) {
            http_fail(r, HTTP_ERROR_TRANSFER);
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
            http_fail(r, HTTP_ERROR_TLS);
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
                http_fail(r, HTTP_ERROR_TRANSFER);
                return;
            }
        }
        if (t == TLS_RECEIVE_CLOSED) r->peer_closed = 1;
    }
    if (c->tls) have_response_bytes = b->tls && tls_handshake_done(b->tls);
    if (have_response_bytes && http_in_flight(r)) http_on_response_data(r, b, r->peer_closed);
    http__receive_on(r, b);
}

// A download's file side has room again: what waited in the buffer goes to
// it, and the socket is read again. The idle limit counts from now.
static void http__on_file_room(HttpRequest *r, NetBuffers *b) {
    if (!r->waiting_for_room) return;
    r->waiting_for_room = 0;
    http_touch(r);
    r->disk_wait.store(0);
    if (!http_in_flight(r) || r->conn.failed.load()) return;
    http_on_response_data(r, b, r->peer_closed);
    http__receive_on(r, b);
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
        else http_fail(r, HTTP_ERROR_TRANSFER);
        break;
    case NET_OP_NOP:
        http__on_file_room(r, b);
        break;
    }
}

// ---- freeing ----

static void http_request_free(NetConnection *c) {
    HttpRequest *r = http__request_of_connection(c);
    http_download_file_free(r);
    if (r->request_text) os_mem_free(r->request_text, r->request_alloc);
    if (r->chunk_body) os_mem_free(r->chunk_body, HTTP_CHUNK_BODY_RESERVE);
    if (r->saved_body) os_mem_free(r->saved_body, align_up(r->saved_body_size, os_page_size()));
    net_connection_destroy(c);
    os_lock_destroy(&r->download_lock);
    r->~HttpRequest();
    os_object_free(os_object_of(r));
}

// Stops whatever the connection still does and drops the owner's reference;
// a download's part file is left to its file thread to discard.
static void http__close_and_drop(HttpRequest *r) {
    if (r->is_download) http_download_stop(r);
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
    // A done download's file thread touches its file side no more.
    http_download_file_free(r);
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
    if (reused) http_download_file_free(r); // a download's whose file thread has ended
    if (!r) {
        OsObject *o = os_object_alloc(OS_OBJECT_HTTP_REQUEST);
        if (!o) return nullptr;
        r = os_object_body<HttpRequest>(o);
        new (r) HttpRequest();
        os_lock_init(&r->download_lock);
    }
    http_reset_response(r);
    r->conn.error.store(0);
    r->is_download = 0;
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
    if (!reused) r->conn.refs.store(1);
    // The file thread deletes a leftover part file first of all.
    if (!http_set_request_text(r, path, desc->headers, desc->header_count, desc->body, desc->body_size) ||
        (download_path && !http_download_file_start(r))) {
        http__abandon_start(r, 1);
        return nullptr;
    }
    r->connect_limit_s = desc->connect_timeout_s;
    r->idle_limit_s = desc->idle_timeout_s;
    r->conn.connect_limit_s = desc->connect_timeout_s;
    r->connected.store(reused);
    http_touch(r);
    r->state.store(HTTP_STATE_IN_FLIGHT);
    if (reused) http__start_on_parked(r);
    else if (!dns_lookup_queue(&r->conn)) http_fail(r, HTTP_ERROR_LOOKUP);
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

// Moves an in-flight request to failed and stops everything it does, never
// waiting on the disk. A download whose file thread already finishes it (the
// move into place) is left to end done or failed by itself; one stopped first
// is never moved into place, and its part file is discarded by that thread.
static bool http__stop(HttpRequest *r, i32 error) {
    if (r->is_download && !http_download_stop(r)) return false;
    i32 expected = HTTP_STATE_IN_FLIGHT;
    if (!r->state.compare_exchange_strong(expected, HTTP_STATE_FAILED)) return false;
    http_fail(r, error);
    r->conn.closing.store(1);
    dns_lookup_cancel(&r->conn);
    net_close_socket(&r->conn);
    return true;
}

i32 os_http_poll(HttpRequest *r) {
    if (!r) return HTTP_STATE_FAILED;
    if (r->conn.failed.load()) return HTTP_STATE_FAILED;
    // A download waiting on its own disk is not silent: the idle limit
    // counts again from when its file side takes bytes once more.
    if (r->state.load() == HTTP_STATE_IN_FLIGHT && !r->disk_wait.load()) {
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

HttpDiskWait os_http_disk_wait(HttpRequest *r) {
    if (!r || !r->is_download || r->state.load() != HTTP_STATE_IN_FLIGHT) return {0, 0};
    u64 since = r->disk_call_since.load();
    u64 call_ms = since ? (u64)os_ns_to_ms(os_ns_between(os_now_ns(), since)) : 0;
    return {since || r->disk_wait.load() ? 1u : 0u, call_ms};
}
u32 os_http_file_fault(HttpRequest *r) { return r && r->is_download ? r->file_fault.load() : 0; }

void os_http_cancel(HttpRequest *r) {
    if (!r || r->cancelled.load()) return;
    if (http__stop(r, HTTP_ERROR_CANCELLED)) r->cancelled.store(1);
}

void os_http_release(HttpRequest *r) {
    if (!r || r->released.exchange(1)) return;
    if (http_pool_put(r)) return;
    http__close_and_drop(r);
}
