// Crash capture and crash records. A fatal signal or a failed assertion
// leaves one ".jxcrash" record in "crashes/pending" under the data root,
// written without allocating or locking, then a human-readable dump in
// "crashes" under the working folder. Also here: the crash context published
// ahead of time, and the record parser and scrubber.
#pragma once
#include "lib/strings.h"

// ---- crash context ----

enum : u8 { DIAG_BUILD_DEV = 0, DIAG_BUILD_TEST = 1, DIAG_BUILD_PUBLISH = 2 };
enum : u8 { DIAG_APP_CLI = 0, DIAG_APP_STUDIO = 1, DIAG_APP_GAME_DEV = 2, DIAG_APP_GAME_PUBLISH = 3, DIAG_APP_HOOK = 4 };

// Written instead of a project hash of 0 ("no project"); the same in every record.
constexpr u64 CRASH_DEFAULT_PROJECT_HASH = 0x6a7864656670726aull;

struct DiagnosticsBuildInfo {
    u8 build_kind;  // DIAG_BUILD_*; others print "unknown"
    u64 license;    // account id, 0 when none
    u64 engine_sha; // engine revision, 0 when none
    u64 session;    // telemetry session id, 0 before telemetry starts
    u64 machine;    // machine_id_hash()
};

// Text fields are NUL-terminated UTF-8; null counts as empty.
struct DiagnosticsAppInfo {
    u8 app_kind;    // DIAG_APP_*; others print "unknown"
    u8 second_code; // carried into telemetry only
    const char *app_version;
    const char *engine_version;
    const char *cli_version;
    const char *gpu_vendor;
    const char *gpu_name;
    const char *gpu_driver;
    u16 display_width;  // telemetry only
    u16 display_height; // telemetry only
    u16 dpr_x100;       // telemetry only
    const char *game_title;
    const char *bundle_id;
    u64 project_hash; // 0: CRASH_DEFAULT_PROJECT_HASH is written
};

// The context as "key value\n" lines, NUL-terminated, owned by `a`.
String crash_context_write(const DiagnosticsBuildInfo *build, const DiagnosticsAppInfo *app, Allocator a);
// Publishes a context text (cut to 4,096 bytes) for the next crash record;
// null publishes an empty context. Copies only; one writer at a time.
void crash_context_set(const char *text, u32 len);
// crash_context_write into scratch memory, then crash_context_set.
void crash_context_update(const DiagnosticsBuildInfo *build, const DiagnosticsAppInfo *app);

// ---- reading records ----

struct CrashModuleEntry {
    u64 base;
    u64 size;
    String pdb;  // empty for "-"
    String path;
};

// Text fields are slices into the parsed text; the arrays come from the
// caller's Allocator (max(count, 1) entries each).
struct CrashRecordSummary {
    u32 version;
    String id, platform, arch, exe, log_file;
    String app_kind, build_kind, app_version, engine_version, cli_version;
    String signal_name;
    String error;
    u64 time_ms, uptime_ms, fault_addr;
    u64 project_hash, license;
    u32 signal, code;
    i32 lane; // -1 when absent
    u64 *frames;
    u32 frame_count;
    CrashModuleEntry *modules;
    u32 module_count;
    String log_tail;
    b32 complete; // an "end" line was seen
};

// Parses a whole record. False (summary zero, lane -1) for an empty text or
// a first line whose key is not "jxcrash".
bool crash_record_parse_head(String text, Allocator a, CrashRecordSummary *out);
// Redacts a record in place for upload; the log tail is redacted as a tail
// when it is a full ring. Returns the new length.
u32 crash_record_scrub(char *text, u32 len);
// "0x" hex or optionally negative decimal; negatives in two's complement.
u64 span_parse_int(String s);

// ---- capture ----

// Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGABRT), keeping the previous actions to chain to. Run by os_init.
void crash_filters_install();
// Prepares "crashes/pending" under the data root and arms recording; 1 on
// success. The engine then publishes the first context.
int crash_handler_install();
// Arms recording with records in `pending_folder` (created when missing);
// a second call returns true at once and keeps the first id.
bool crash_paths_prepare(const char *pending_folder);
// Where the session log lives, for the records' "log_file" line. The OS
// layer calls it when it opens the session log.
void crash_log_file_set(const char *path);
// The session log's full path; empty before it was opened.
const char *crash_log_file();
// The process is about to be stopped on purpose (the watchdog, before its
// last line, which goes to a session log on a disk that may not answer):
// whatever the crash path then waits on, the process ends within `ms`, its
// record kept where it can still be written. Nothing when not armed.
void crash_end_within(u32 ms);
// How long a process stopped on purpose takes at most to end.
constexpr u32 CRASH_STOP_LIMIT_MS = 2500;
// Takes the records that a crash kept outside `pending_folder`, because that
// folder did not take them in time, into it: the next start finds them
// there as any other. Logged; false when some could not be moved.
bool crash_records_take_kept(const char *pending_folder);
// The abort path: records the crash as "SIGABRT" and returns.
void crash_signal_handler(int sig);
// The fault path of every other fatal signal; `info` and `ucontext` are the
// handler's siginfo_t and ucontext_t. Records, dumps, then chains to the
// previous action or ends the process with the signal's default action.
void crash_exception_filter(int sig, void *info, void *ucontext);

// Exception codes the records use, whatever the signal was.
enum : u32 {
    CRASH_CODE_ABORT = 0x40000015,
    CRASH_CODE_BREAKPOINT = 0x80000003,
    CRASH_CODE_ACCESS_VIOLATION = 0xC0000005,
    CRASH_CODE_ILLEGAL_INSTRUCTION = 0xC000001D,
    CRASH_CODE_INT_DIVIDE_BY_ZERO = 0xC0000094,
    CRASH_CODE_STACK_OVERFLOW = 0xC00000FD,
};
// Name written on a record's "signal_name" line ("EXCEPTION" when unknown).
const char *crash_record_code_name(u32 code);
// Name shown by the human-readable dump ("UNKNOWN_EXCEPTION" when unknown).
const char *crash_dump_code_name(u32 code);

// ---- uploading records ----
//
// Sends the records earlier runs left in "crashes/pending", each with the
// tail of its session log, then files them under "crashes/sent". No thread
// of its own: the diagnostics pump's thread steps it. One uploader makes
// one run of at most 8 records, oldest first; a record is worked on only
// under its claim name, so two instances never send the same record.

struct TelemetryClient;
struct OsReadJob;
struct HttpRequest;

struct CrashUploaderConfig {
    const char *base_url;    // null: the API base setting
    const char *bearer_token; // exactly 64 characters
    u64 account_id;
    TelemetryClient *telemetry; // receives crash events; null when telemetry is off
    const char *data_folder;  // null: the data root
};

enum : i32 {
    CRASH_UPLOAD_PICK = 0,
    CRASH_UPLOAD_READ_RECORD = 1,
    CRASH_UPLOAD_SEND_RECORD = 2,
    CRASH_UPLOAD_READ_LOG = 3,
    CRASH_UPLOAD_SEND_LOG = 4,
    CRASH_UPLOAD_DONE = 5,
};
enum : i32 { CRASH_UPLOAD_RUNNING = 0, CRASH_UPLOAD_RUN_OVER = 1, CRASH_UPLOAD_BACKING_OFF = 2 };

enum : u32 {
    CRASH_UPLOAD_PATH_SIZE = 1152,
    CRASH_UPLOAD_RECORDS_PER_RUN = 8,
    CRASH_UPLOAD_MAX_RECORD = 4194304,
    CRASH_UPLOAD_LOG_TAIL = 8388608,
    CRASH_UPLOAD_PUBLISH_LOG_TAIL = 262144,
    CRASH_UPLOAD_SENT_KEEP = 20,
    CRASH_UPLOAD_STALE_CLAIM_MS = 600000,
    CRASH_UPLOAD_STALE_TEMP_MS = 60000,
    CRASH_UPLOAD_BACKOFF_MS = 900000,
};
constexpr u64 CRASH_UPLOAD_MAX_AGE_MS = 2592000000ull; // 30 days

struct CrashUploader {
    Arena *arena;
    Allocator allocator;
    char *base_url;
    char *bearer; // "Bearer <token>": only ever handed to the request
    char *pending_folder;
    char *sent_folder;
    char *backoff_marker;
    u64 account_id;
    TelemetryClient *telemetry;
    char **pending;
    u32 pending_count;
    u32 index;
    i32 state;  // CRASH_UPLOAD_PICK ...
    i32 result; // CRASH_UPLOAD_RUNNING ...
    u32 sent_count;
    u32 handled_count;
    i32 other_account_count;
    char claimed_path[CRASH_UPLOAD_PATH_SIZE];
    char pending_name[CRASH_UPLOAD_PATH_SIZE];
    Arena *read_arena;
    Allocator read_allocator;
    OsReadJob *read;
    HttpRequest *request;
    char *body;
    u32 body_length;
    CrashRecordSummary summary;
    char *log_path;
    char *log_bytes;
    u32 log_length;
    b32 log_cut;
    char digest[129];
};

// Null for a null config, a token that is not 64 characters or no data
// root. Backs off at once while the marker of a failed run is fresh;
// otherwise returns stale claims and finished temporaries and lists the
// pending records.
CrashUploader *crash_uploader_create(const CrashUploaderConfig *config);
// One step; CRASH_UPLOAD_RUNNING while there is more to do.
i32 crash_uploader_pump(CrashUploader *u);
// Cancels what is in flight, returns a claimed record and frees everything.
void crash_uploader_destroy(CrashUploader *u);
// SHA-512 of the body as 128 lowercase hex digits and a NUL.
void crash_body_sha512_hex(const void *body, u64 length, char out[129]);
// The signed upload of crash records and problem reports: `method` (an
// HttpMethod) to `url` with "Authorization" `bearer`, "X-Content-SHA512"
// the body's digest (written to `digest`, which must outlive the request)
// and `content_type`; timeouts of `timeout_s` seconds (0 = the network
// client's). Null when the request could not start.
struct HttpRequest;
HttpRequest *diagnostics_upload_request(i32 method, const char *url, const char *bearer, const char *content_type,
                                        const void *body, u32 length, u32 timeout_s, char digest[129]);
// Top-frame lines "<module>+0x<offset>" of a record's frames (system
// modules skipped, at most 5, joined by "\n") into `out`; the length.
u32 crash_record_frames_summary(const CrashRecordSummary *s, char *out, u32 capacity);
