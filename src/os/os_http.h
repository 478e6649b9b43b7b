// The HTTP/1.1 client: the only door to the network. A starting call returns
// a handle at once; the caller polls it once per frame until it reads done or
// failed, takes the status and the body (or the downloaded file) and releases
// it. Lookup, connecting, TLS, redirects and keep-alive reuse run on the
// network's own threads; a download's file work on a thread of its own, so
// its disk never holds other requests, and no call here waits on a disk.
//
// Calling order: start; os_http_poll while it reads 1; on 2 os_http_status,
// then os_http_body (which releases) or os_http_release; on 3
// os_http_release. To stop early: os_http_cancel, then os_http_release.
#pragma once
#include "lib/memory.h"
#include "os/os_read.h"

enum HttpMethod : i32 {
    HTTP_GET = 0,
    HTTP_POST = 1,
    HTTP_PUT = 2,
    HTTP_DELETE = 3,
    HTTP_PATCH = 4,
    HTTP_HEAD = 5,
};

enum HttpState : i32 {
    HTTP_STATE_IN_FLIGHT = 1,
    HTTP_STATE_DONE = 2,
    HTTP_STATE_FAILED = 3,
};

struct HttpHeader {
    const char *name; // NUL-terminated; a name or value holding CR or LF is refused
    const char *value;
};

struct HttpRequestDesc {
    i32 method;              // HttpMethod; any other value sends GET
    const char *url;         // absolute "http://" or "https://" address
    const HttpHeader *headers;
    u32 header_count;
    const u8 *body;          // may be null
    u32 body_size;           // 0: no body and no Content-Length line
    u32 connect_timeout_s;   // 0: 30
    u32 idle_timeout_s;      // 0: 30
    u64 max_body_size;       // the most body bytes taken; 0: HTTP_BODY_LIMIT_DEFAULT
};

struct HttpDownloadDesc {
    const char *url;
    const char *path;        // target file; the body goes to "<path>.part" first
    const HttpHeader *headers;
    u32 header_count;
    u32 connect_timeout_s;   // 0: 30
    u32 idle_timeout_s;      // 0: 30
    // The size the file may reach (the size its catalog declares); 0:
    // HTTP_BODY_LIMIT_DEFAULT. A body that passes it is refused at the byte
    // that passes: a WARN names the address and both sizes, the part file is
    // deleted and the download reads failed. The body of a status other
    // than 2xx, which is thrown away, is held to the default instead.
    u64 max_body_size;
};

// The cap on a body whose caller names no size; an in-memory body can never
// be larger (it is held in one buffer of this size).
enum : u64 { HTTP_BODY_LIMIT_DEFAULT = 256ull << 20 };

struct HttpProgress {
    i64 bytes;    // body bytes handled so far
    i64 expected; // Content-Length, or -1 when unknown
};

// How a download stands with its own disk, for a caller's stall rule: it
// waits on its disk while a file call of its runs, or while its network
// side waits for its file side (for room, or for the file to be finished;
// the idle limit does not run then).
struct HttpDiskWait {
    b32 waiting;
    u64 call_ms; // how long the file call under way has gone unanswered; 0: none runs
};


struct HttpRequest;

// Null when the descriptor or URL is missing, the URL does not parse, a
// header holds CR or LF, the network cannot start, no pool object is free
// or memory cannot be had. A body that passes max_body_size (announced by
// its Content-Length, or as it arrives) fails the request with a WARN that
// names the address and both sizes.
HttpRequest *os_http_request(const HttpRequestDesc *desc);
// A GET with no headers, no body and both time limits 30 s.
HttpRequest *os_http_get(const char *url);
// A GET whose 2xx body is written to "<path>.part" and then moved over the
// path (write-through). Also null when the path is empty or longer than 1018
// bytes. A part path a move cannot take (260 UTF-16 units or more) fails the
// download when its 2xx head arrives.
HttpRequest *os_http_download(const HttpDownloadDesc *desc);
// HttpState; enforces the time limits. A null handle reads failed.
i32 os_http_poll(HttpRequest *r);
// The status code when done; -1 otherwise.
i32 os_http_status(HttpRequest *r);
// On a done request that is not a download: copies the body into `a`
// (zero-filled, 16-aligned), releases the request and returns 1. Otherwise
// returns 0 and the handle stays the caller's.
b32 os_http_body(HttpRequest *r, OsFileData *out, Allocator *a);
// {0, -1} for a null handle, a request that is not a download, or before
// the response head arrived.
HttpProgress os_http_progress(HttpRequest *r);
// {0, 0} for a null handle, a request that is not a download or one no
// longer in flight.
HttpDiskWait os_http_disk_wait(HttpRequest *r);
// A failed download whose file could not be written (created, written,
// closed or moved into place): why, as an OsWriteFault (os_files.h), so a
// full disk is not taken for a lost connection; 0 for any other request or
// failure.
u32 os_http_file_fault(HttpRequest *r);
// An in-flight request becomes failed; its lookup and I/O stop and a
// download's part file is deleted. The handle must still be released.
void os_http_cancel(HttpRequest *r);
// The handle is no longer the caller's; a second call does nothing.
void os_http_release(HttpRequest *r);

// ---- pieces of the engine, exposed for their tests ----
// The longest location, host or path the URL helpers take, with its zero.
enum : u32 { HTTP_PARSE_PATH_SIZE = 4096 };
// Accepts "http://", "https://", "ws://" and "wss://" with a host, an
// optional port (at most 65535) and a path; a "#fragment" is dropped. Fails
// on user information ("user:pw@") and on control bytes or blanks.
b32 url_parse(const char *url, b32 *tls, char *host, u32 host_size, u16 *port, char *path, u32 path_size);
// Resolves a Location value against the current place; 0 when it does not
// name an http or https place.
b32 http_resolve_location(const char *location, b32 tls, const char *host, u16 port, const char *path,
                          b32 *out_tls, char *out_host, u32 host_size, u16 *out_port, char *out_path,
                          u32 path_size);
// Parked keep-alive connections (for tests and diagnostics).
u32 http_pool_count();
// Frees every parked connection.
void http_pool_clear();

// ---- test hooks (not called by the program) ----
// Every file call of a download (the part file's delete, creation, each
// piece's write, the close, the move) first waits `ms`, as on a disk that
// slow; a later call (0: no wait) also ends the waits already begun.
void os_http_test_set_file_delay_ms(u64 ms);
