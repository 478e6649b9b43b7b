// Download tickets: one POST of a JxDownloadRequest document to the web
// service's download endpoint, answered with the URL a pack is fetched from.
// Polled once per frame on lane 0. The access token goes only into the
// "Authorization" header and is never logged. Log lines use the module
// "store" and begin "download_mint: ".
#pragma once
#include "lib/strings.h"

struct HttpRequest;
struct Arena;

enum { DOWNLOAD_MINT_RUNNING = 0, DOWNLOAD_MINT_OK = 1, DOWNLOAD_MINT_FAILED = 2 };
enum { DOWNLOAD_MINT_RESULT_OK = 0, DOWNLOAD_MINT_NOT_FOUND = 1, DOWNLOAD_MINT_REFUSED = 2, DOWNLOAD_MINT_ERROR = 3 };

struct DownloadMintRequest {
    Arena *arena;
    Allocator allocator;
    HttpRequest *request;
    u64 start_time;
    u32 state;
    u32 result;
    String url; // trimmed, set when ok
};

// Running requests, or null when memory cannot be had. A null edition
// sends "binary".
DownloadMintRequest *download_mint_component(const char *endpoint, const char *access_token, const char *machine_id,
                                             const char *version, const char *component, const char *platform,
                                             const char *edition);
DownloadMintRequest *download_mint_template(const char *endpoint, const char *access_token, const char *machine_id,
                                            const char *version, const char *template_name, u32 revision);
u32 download_mint_poll(DownloadMintRequest *r);
u32 download_mint_result(DownloadMintRequest *r);
// A NUL-terminated copy in `a` when ok; otherwise {null, 0}.
void download_mint_url(String *out, DownloadMintRequest *r, Allocator *a);
void download_mint_free(DownloadMintRequest *r);
DownloadMintRequest *download_mint_create();
void download_mint_post(DownloadMintRequest *r, const char *endpoint, const char *access_token, const char *document);

// The access token from JX_ACCESS_TOKEN, read once per process; empty when unset.
const char *download_mint_access_token();
