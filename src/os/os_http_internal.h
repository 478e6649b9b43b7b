// What the HTTP client's two files share: the request record, its error
// codes and limits, and the calls each makes of the other. The request engine
// (state, completions, the keep-alive pool, starting, the interface) is
// os_http.cpp; the response handling (the download file, the body's limit,
// redirects, the head and the body) is os_http_response.cpp.
#pragma once

#include <atomic>

#include "os/os_http.h"
#include "os/os_http_parse.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"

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

static_assert(sizeof(HttpRequest) <= OS_OBJECT_BODY_SIZE, "an HTTP request must fit a pool object");

// ---- request state (os_http.cpp) ----

void http_touch(HttpRequest *r);
void http_fail(HttpRequest *r, i32 error);
b32 http_in_flight(HttpRequest *r);
void http_mark_done(HttpRequest *r, const u8 *body, u32 size);
void http_reset_response(HttpRequest *r);
bool http_is_credential(const char *name);
// Replaces the request text; 0 when it cannot be allocated.
b32 http_set_request_text(HttpRequest *r, const char *path, const HttpHeader *headers, u32 header_count,
                          const u8 *body, u32 body_size);

// ---- response handling (os_http_response.cpp) ----

void http_file_delete(const char *path);
void http_download_abort(HttpRequest *r);
// With the download lock held: closes and deletes the part file, once.
void http_download_discard_locked(HttpRequest *r);
// Moves the unconsumed body bytes down to just after the head (whose
// parsed headers point into the buffer), so a download of any size fits.
void http_download_compact(HttpRequest *r, NetBuffers *b);
// After net_connection_reset: looks the host up again, unless the request
// was cancelled, timed out or released meanwhile.
void http_restart_lookup(HttpRequest *r, i32 error_when_not_queued);
void http_on_response_data(HttpRequest *r, NetBuffers *b, b32 closed);
