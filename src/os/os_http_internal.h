// What the HTTP client's files share: the request record, its error codes
// and limits, and the calls each makes of the others. The request engine
// (state, completions, the keep-alive pool, starting, the interface) is
// os_http.cpp; the response handling (the body's limit, downloads,
// redirects, the head and the body) is os_http_response.cpp; a download's
// file side (its own thread, which makes every file call) is
// os_http_file.cpp.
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
    // What a download holds in memory for its file side beyond the socket's
    // own buffers: the worker takes no more from the socket meanwhile.
    HTTP_FILE_QUEUE_SIZE = 4u << 20,
    HTTP_CHUNK_BODY_RESERVE = 256u << 20,
    TLS_MAX_RECORD = 16u << 10,
};

struct HttpDownloadFile;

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
    std::atomic<u32> cancelled;
    std::atomic<i64> body_handled; // a 2xx download's: bytes written to the part file
    std::atomic<u32> file_fault{0}; // OsWriteFault of a download whose file could not be written
    u64 total_received; // response bytes in all (decrypted ones over TLS)
    char target_path[HTTP_FILE_PATH_SIZE];
    char part_path[HTTP_FILE_PATH_SIZE];
    // A download's file side; the lock guards only what is handed to it and
    // is never held across a file call.
    HttpDownloadFile *file_side;
    OsLock download_lock;
    // The worker's own view of a download's body.
    u64 body_taken;      // body bytes handed to the file side (or counted and dropped)
    u32 chunk_ready;     // decoded bytes waiting for room, at the front of what is unconsumed
    b32 chunk_ended;     // the decoder has seen the body's end
    b32 waiting_for_room; // no receive is posted until the file side has room
    b32 finish_handed;
    // Set while the download waits on its own disk: its idle limit does not
    // run then (the file side is full, or finishing).
    std::atomic<u32> disk_wait;
    // When the file call under way began (0: none runs), for the callers'
    // stall rules: a call that never returns is a disk that never answers.
    std::atomic<u64> disk_call_since;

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

// Moves the unconsumed body bytes down to just after the head (whose
// parsed headers point into the buffer), so a download of any size fits.
void http_download_compact(HttpRequest *r, NetBuffers *b);
// After net_connection_reset: looks the host up again, unless the request
// was cancelled, timed out or released meanwhile.
void http_restart_lookup(HttpRequest *r, i32 error_when_not_queued);
void http_on_response_data(HttpRequest *r, NetBuffers *b, b32 closed);

// ---- a download's file side (os_http_file.cpp) ----
// None of these waits on the disk.

// Starts the download's file thread, which first deletes a leftover part
// file. Takes a reference on the connection, dropped when the file work is
// over. 0 when the memory or the thread cannot be had.
b32 http_download_file_start(HttpRequest *r);
// Frees the file side of a request whose file thread has ended.
void http_download_file_free(HttpRequest *r);
// The worker: a 2xx head arrived; the part file is created.
void http_download_create(HttpRequest *r);
// The worker: queues what fits of the body bytes and returns the count.
// When not all fit, the file thread posts a NET_OP_NOP on the connection
// once there is room again.
u32 http_download_take(HttpRequest *r, const u8 *bytes, u32 size);
// The worker: the body ended (or broke). Once written, a success is moved
// into place (or the part path deleted for another status) and the request
// marked done; a failure deletes the part file and fails the request with
// `error` (0: HTTP_ERROR_TRANSFER). The first call counts.
void http_download_finish(HttpRequest *r, b32 success, i32 error);
// Cancel, time-out or release: the part file is discarded by the file
// thread. 0 (nothing changed) when the file thread is already finishing it.
b32 http_download_stop(HttpRequest *r);
