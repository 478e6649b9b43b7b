// Problem reports: the user's description with what the program can gather
// (project configuration, the newest session logs, a crash record, a
// screenshot), scrubbed of home-folder paths and written as one ".jxreport"
// bundle into "reports/pending", uploaded when a 64-character access token
// is given. The report uploader sends the bundles that stayed pending, one
// step at a time on the diagnostics pump's thread, under a claim name so no
// two instances send one.
//
// Bundle: "jxreport 1", "id <32 hex>", "time_ms <ms>", "source <text>", the
// caller's header lines, "crash_id <id>" lines, then "attach <name> <n>"
// lines each followed by n bytes and "\n", then "end".
#pragma once
#include "lib/strings.h"

struct OsReadJob;
struct HttpRequest;

enum : u32 {
    REPORT_TOKEN_LENGTH = 64,
    REPORT_MAX_ATTACHMENTS = 8,
    REPORT_PROJECT_CONFIG_LIMIT = 1048576,
    REPORT_LOG_LIMIT = 2097152,
    REPORT_CRASH_LIMIT = 4194304,
    REPORT_NEWEST_LOGS = 3,
    REPORT_MAX_BUNDLE = 33554432,
    REPORT_ATTACHMENT_ALLOWANCE = 256,
    REPORT_SENT_KEEP = 20,
    REPORT_STALE_CLAIM_MS = 600000,
    REPORT_REQUEST_TIMEOUT_S = 10,
    REPORT_SHA_SLICE = 4194304,
};

enum : i32 { REPORT_READING = 0, REPORT_WRITING = 1, REPORT_UPLOADING = 2, REPORT_FINISHED = 3 };
enum : u32 { REPORT_BUSY = 0, REPORT_SENT = 1, REPORT_SAVED = 2, REPORT_FAILED = 3 };

struct ReportRequest {
    const char *description;   // required, non-empty
    const char *source;        // null: "cli"
    const char *header_text_1; // appended verbatim to the head lines
    const char *header_text_2;
    const char *project_config_path; // attached as "project_config" (last 1 MiB)
    const char *const *log_folders;  // the newest 3 session logs among them
    u32 log_folder_count;
    const char *crash_record_path; // attached as "crash" (last 4 MiB)
    const u8 *screenshot;          // attached as "screenshot.png"
    u32 screenshot_length;
    const char *base_url;     // null: the API base setting
    const char *access_token; // uploaded only with exactly 64 characters
    const char *data_folder;  // null: the data root
};

struct ReportAttachment {
    char *name;
    char *path;
    u64 skip;   // bytes at the start of the file that are not read
    u32 length; // bytes to read
    u8 *data;
    u32 scrubbed_length; // 0: left out of the bundle
};

struct Report {
    Arena *arena;
    Allocator allocator;
    char id[33];
    char display_id[15];
    char *header;
    u32 header_length;
    char *description;
    u32 description_length;
    u8 *screenshot;
    u32 screenshot_length;
    ReportAttachment attachments[REPORT_MAX_ATTACHMENTS];
    u32 attachment_count;
    u32 attachments_done;
    OsReadJob *read;
    char *pending_folder;
    char *sent_folder;
    char *bundle_path;
    char *upload_url; // null without a valid token
    char *bearer;     // "Bearer <token>": only ever handed to the request
    u8 *bundle;
    u32 bundle_length;
    HttpRequest *upload;
    char digest[129 + 64];
    i32 state;  // REPORT_READING ...
    u32 result; // REPORT_BUSY ...
};

// Null only for a null request or an empty description; a report whose id
// or folders cannot be made comes back finished with REPORT_FAILED.
Report *report_create(const ReportRequest *request);
// At most one step; REPORT_BUSY, then the result on every later call.
// REPORT_FAILED for null.
u32 report_poll(Report *report);
// "TR-XXXX-XXXX"; empty for null.
const char *report_display_id(const Report *report);
// Cancels what is in flight and frees the report; the bundle file stays.
void report_free(Report *report);
// Adds the last `limit` bytes of the file; nothing for a missing or empty
// file or a full list.
void report_attach_file(Report *report, const char *name, const char *path, u64 limit);
// Adds the 3 newest "session_*.log" files of the folders, newest first.
void report_attach_logs(Report *report, const char *const *folders, u32 count);
// "<root>/reports/pending" and "<root>/reports/sent" in `a`, both created.
b32 report_dirs(const char *data_folder, Allocator a, char **pending, char **sent);
// POSTs the body with its SHA-512 (written into `digest`); null when the
// request cannot start.
HttpRequest *report_upload_post(const char *url, const char *bearer, const u8 *body, u32 length, char *digest);
// Moves the bundle to "<sent>/<file name>" (deleted when the move fails),
// then keeps the newest 20 files of the sent folder.
void report_move_sent(const char *bundle_path, const char *sent_folder, const char *file_name);
void report_body_sha512_hex(const u8 *body, u32 length, char *digest);

// ---- the report uploader ----

enum : i32 { REPORT_UPLOAD_PICK = 0, REPORT_UPLOAD_READING = 1, REPORT_UPLOAD_SENDING = 2, REPORT_UPLOAD_STOPPED = 3 };

struct ReportUploader {
    Arena *arena;
    Allocator allocator;
    Arena *read_arena;
    Allocator read_allocator;
    char *upload_url;
    char *bearer;
    char *pending_folder;
    char *sent_folder;
    u64 account_id;
    char **pending;
    u32 pending_count;
    u32 index;
    char *claimed_path; // null when nothing is claimed
    char *entry_path;
    OsReadJob *read;
    HttpRequest *upload;
    char digest[129 + 64];
    i32 state;
};

// Null when the token is not 64 characters or the folders cannot be made.
ReportUploader *report_uploader_create(const char *base_url, const char *access_token, u64 account_id,
                                       const char *data_folder);
// One step; false once stopped (and for null).
b32 report_uploader_pump(ReportUploader *u);
// Cancels what is in flight and returns a claimed bundle to its name.
void report_uploader_destroy(ReportUploader *u);
// The account a bundle's head names ("license <16 hex>"), 0 for none.
u64 report_bundle_account(const u8 *bundle, u32 length);
