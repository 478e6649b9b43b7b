/*
 * Builds a small text document, posts it with a bearer token, and turns the reply body into a
 * download URL. A constructor creates the record and starts the request. The caller then polls
 * until the state leaves running, copies the URL out and frees the record. Strings made along the
 * way come from the record's own allocator, so they last until the free. A finished state is
 * final: further polls return it unchanged.
 */
#include "engine/store/download_mint.h"
#include "engine/store/engine_store_internal.h"

#include "lib/log.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"

#define MINT_MODULE "store"

enum : u32 {
    DOWNLOAD_MINT_BODY_LIMIT = 4096,
    // What the client takes at all: room to say how far past the limit an
    // answer went, while an endless one stops early.
    DOWNLOAD_MINT_RECEIVE_LIMIT = 64u << 10,
};

DownloadMintRequest *download_mint_create() {
    // Neither this nor the post sets `state`; a new request counts as running because
    // DOWNLOAD_MINT_RUNNING is 0 and the record starts zeroed.
    return STORE_ARENA_RECORD(DownloadMintRequest, JX_MIB(4), JX_KIB(64));
}

void download_mint_post(DownloadMintRequest *r, const char *endpoint, const char *access_token, const char *document) {
    String bearer = format_string(r->allocator, "Bearer %", access_token ? access_token : "");
    String url = str_dup_cstr(endpoint, r->allocator);
    HttpHeader header = {"Authorization", bearer.value};
    HttpRequestDesc d = {};
    d.method = HTTP_POST;
    d.url = url.value;
    d.headers = &header;
    d.header_count = 1;
    d.body = (const u8 *)document;
    d.body_size = str(document).len;
    d.connect_timeout_s = 15;
    d.idle_timeout_s = 15;
    d.max_body_size = DOWNLOAD_MINT_RECEIVE_LIMIT;
    // A null request is not reported here. The first poll turns it into DOWNLOAD_MINT_ERROR, so
    // the constructors return null only when the record could not be created.
    r->request = os_http_request(&d);
    r->start_time = os_now_ns();
}

static StringBuilder mint__document(DownloadMintRequest *r, const char *machine_id, const char *version) {
    StringBuilder sb;
    sb_create(&sb, 256, &r->allocator);
    sb_format(&sb, "type JxDownloadRequest\nversion 1\n---\nmachine_id %\nversion %\n", machine_id, version);
    return sb;
}

DownloadMintRequest *download_mint_component(const char *endpoint, const char *access_token, const char *machine_id,
                                             const char *version, const char *component, const char *platform,
                                             const char *edition) {
    DownloadMintRequest *r = download_mint_create();
    if (!r) return nullptr;
    StringBuilder sb = mint__document(r, machine_id, version);
    // An empty edition is sent as "binary" too, not just a null one.
    sb_format(&sb, "component %\nplatform %\nedition %\n", component, platform,
              edition && edition[0] ? edition : "binary");
    download_mint_post(r, endpoint, access_token, sb.buf);
    return r;
}

DownloadMintRequest *download_mint_template(const char *endpoint, const char *access_token, const char *machine_id,
                                            const char *version, const char *template_name, u32 revision) {
    DownloadMintRequest *r = download_mint_create();
    if (!r) return nullptr;
    StringBuilder sb = mint__document(r, machine_id, version);
    sb_format(&sb, "template %\nrevision %\n", template_name, revision);
    download_mint_post(r, endpoint, access_token, sb.buf);
    return r;
}

// Shared failure exit: gives up the request and stores the reason in `result`, while the returned
// state is the same for every reason.
static u32 mint__end(DownloadMintRequest *r, u32 result) {
    os_http_release(r->request);
    r->request = nullptr;
    r->result = result;
    r->state = DOWNLOAD_MINT_FAILED;
    return r->state;
}

u32 download_mint_poll(DownloadMintRequest *r) {
    if (r->state != DOWNLOAD_MINT_RUNNING) return r->state;
    if (!r->request) {
        LOG_ERROR(MINT_MODULE, "download_mint: failed to start request");
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    // Limits the whole exchange to 30 s, however steadily data arrives. It runs before the HTTP
    // poll, so an answer first noticed after 31 s still fails.
    if (os_ns_to_ms(os_ns_between(os_now_ns(), r->start_time)) > 30000.0) {
        LOG_ERROR(MINT_MODULE, "download_mint: request timed out");
        os_http_cancel(r->request);
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    i32 state = os_http_poll(r->request);
    if (state == HTTP_STATE_FAILED) {
        LOG_ERROR(MINT_MODULE, "download_mint: transport error");
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    if (state != HTTP_STATE_DONE) return DOWNLOAD_MINT_RUNNING;
    i32 status = os_http_status(r->request);
    // 404 and 403 are told apart for the caller and write no log line; other statuses outside 200
    // to 299 are logged and become the general error.
    if (status == 404) return mint__end(r, DOWNLOAD_MINT_NOT_FOUND);
    if (status == 403) return mint__end(r, DOWNLOAD_MINT_REFUSED);
    if (status < 200 || status >= 300) {
        LOG_ERROR(MINT_MODULE, "download_mint: unexpected status %", status);
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    OsFileData body = {};
    if (!os_http_body(r->request, &body, &r->allocator)) {
        LOG_ERROR(MINT_MODULE, "download_mint: failed to read response body");
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    // Once the body is taken, the handle is dropped without a release here, so neither the failure
    // exit nor the free passes it on again.
    r->request = nullptr;
    if (!body.ok) {
        LOG_ERROR(MINT_MODULE, "download_mint: failed to read response body");
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    // Counted before trimming: a 4090-byte URL followed by 10 newlines is 4100 bytes and is
    // rejected, while exactly 4096 passes.
    if (body.size > DOWNLOAD_MINT_BODY_LIMIT) {
        LOG_ERROR(MINT_MODULE, "download_mint: response body too large (% bytes)", body.size);
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    String url = str_trim_dup(String{(const char *)body.data, body.size}, r->allocator);
    if (url.len == 0) {
        LOG_ERROR(MINT_MODULE, "download_mint: empty response body");
        return mint__end(r, DOWNLOAD_MINT_ERROR);
    }
    r->url = url;
    r->result = DOWNLOAD_MINT_RESULT_OK;
    r->state = DOWNLOAD_MINT_OK;
    return r->state;
}

// Reads 0 while running as well, the same value as DOWNLOAD_MINT_RESULT_OK, so check the polled
// state first.
u32 download_mint_result(DownloadMintRequest *r) { return r->result; }

void download_mint_url(String *out, DownloadMintRequest *r, Allocator *a) {
    if (!r || r->state != DOWNLOAD_MINT_OK || r->result != DOWNLOAD_MINT_RESULT_OK) {
        *out = String{};
        return;
    }
    *out = str_dup_bytes(r->url.value, r->url.len, *a);
}

void download_mint_free(DownloadMintRequest *r) {
    if (!r) return;
    os_http_release(r->request);
    // The record lives in this arena, so `r` and its `url` are gone afterwards; copy the URL out
    // first.
    arena_destroy(r->arena);
}

const char *download_mint_access_token() {
    static char token[256];
    static bool read = false;
    if (!read) {
        // Set before the lookup, so an unset variable is not looked up again and later changes to
        // the environment go unseen.
        read = true;
        os_env_get("JX_ACCESS_TOKEN", token, sizeof token);
    }
    return token;
}
