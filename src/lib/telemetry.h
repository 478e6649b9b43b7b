// Usage telemetry: one client per process gathers the session's events
// (session start and end, crashes, installs, tool launches, hub events) as
// small binary records in a batch, spools closed batches on disk (or in four
// memory slots when the disk cannot be used) and uploads them one at a time.
// Events are recorded and batches closed on any thread, in memory under the
// client's lock; the spool and the uploads belong to the pump
// (telemetry_pump), which runs on a thread of its own, so a thread that
// records an event never waits on the disk or the network. Nothing is
// recorded or sent without consent (DO_NOT_TRACK, the "telemetry_off"
// marker) and a 64-character access token; the token goes only into the
// request header.
#pragma once
#include <atomic>

#include "lib/crash_report.h"
#include "os/os_sync.h"

struct HttpRequest;

// The kinds of event records; only these are produced.
enum TelemetryEventKind : u16 {
    TELEMETRY_EVENT_SESSION_START = 3,
    TELEMETRY_EVENT_SESSION_END = 4,
    TELEMETRY_EVENT_CRASH = 8,
    TELEMETRY_EVENT_INSTALL = 9,
    TELEMETRY_EVENT_TOOL_LAUNCH = 10,
    TELEMETRY_EVENT_HUB = 13,
};

enum : u32 {
    TELEMETRY_TOKEN_LENGTH = 64,
    TELEMETRY_BATCH_HEADER_SIZE = 52,
    TELEMETRY_RECORD_HEAD_SIZE = 8,
    TELEMETRY_BATCH_CAPACITY = 65536,
    TELEMETRY_MAX_PAYLOAD = 4096,
    TELEMETRY_MAX_RECORDS = 4096,
    TELEMETRY_MAX_BATCH_FILE = 262144,
    TELEMETRY_SEND_BUFFER_SIZE = 262144,
    TELEMETRY_PATH_SIZE = 1280,
    TELEMETRY_MEMORY_SLOTS = 4,
    TELEMETRY_CLOSED_SLOTS = 4,
    TELEMETRY_UPLOAD_POLL_MS = 20,
    TELEMETRY_SPOOL_MAX_FILES = 500,
    TELEMETRY_SPOOL_MAX_BYTES = 2097152,
    TELEMETRY_SENT_MAX_FILES = 20,
    TELEMETRY_SENT_MAX_BYTES = 5242880,
    TELEMETRY_BATCH_MAX_AGE_MS = 30000,
    TELEMETRY_FIRST_BACKOFF_MS = 30000,
    TELEMETRY_BACKOFF_DOUBLING_LIMIT_MS = 900000,
    TELEMETRY_LONGEST_BACKOFF_MS = 1800000,
    TELEMETRY_STALE_CLAIM_MS = 600000,
    TELEMETRY_REQUEST_TIMEOUT_S = 10,
};
constexpr u64 TELEMETRY_SPOOL_MAX_AGE_MS = 2592000000ull; // 30 days

struct TelemetryConfig {
    u8 build_kind;   // DIAG_BUILD_*
    u8 second_code;  // 0 to 4; batch header byte 7
    u64 account_id;
    u64 engine_revision;
    const char *access_token; // enabled only with exactly 64 characters
    b32 consent;              // telemetry_permitted(false) from the engine host
    b32 memory_only;          // keep batches in memory, never touch the disk
    b32 no_machine_id;        // send machine id 0
    const char *base_url;     // null: the API base setting
    const char *data_folder;  // null: the data root
};

// The 52-byte head of every batch, as values; written and read byte by byte.
struct TelemetryBatchHeader {
    u16 version;
    u8 build_kind;
    u8 second_code;
    u64 account_id;
    u64 machine_id;
    u64 session_id;
    u64 engine_revision;
    u64 batch_start_ms;
    u16 record_count;
    u16 reserved;
};

struct TelemetryBatchWriter {
    u8 *buffer;
    u32 capacity;
    u32 used;
    u16 record_count;
    b32 overflow; // a record did not fit: the batch is dropped at close
};

struct TelemetryMemorySlot {
    u8 *buffer;
    u32 size;
};

struct TelemetryClient {
    Arena *arena;
    Allocator allocator;
    b32 enabled;
    b32 memory_only;
    u8 build_kind;
    u8 second_code;
    u64 account_id;
    u64 machine_id;
    u64 session_id;
    u64 engine_revision;
    char *events_url;
    char *bearer; // "Bearer <token>": only ever handed to the request
    char *spool_folder; // null in memory-only mode
    char *sent_folder;
    char *spool_name_part; // "-<account id, 16 hex>-"
    // What recording threads and the pump share, under `lock`: the open
    // batch and the closed ones waiting for the spool (oldest dropped, and
    // counted, when the disk has not taken four).
    OsLock lock;
    u8 *batch_buffer;
    TelemetryBatchWriter writer;
    b32 batch_open;
    u64 batch_start_ms;
    u64 batch_start_ns;
    TelemetryMemorySlot closed[TELEMETRY_CLOSED_SLOTS];
    u32 closed_head;
    u32 closed_count;
    u32 closed_lost;
    // Bumped (and its waiters woken) when a batch opens or closes, or when
    // telemetry_wake_pump asks: the pump sleeps on it.
    std::atomic<u32> pulse;
    // The pump's own from here on.
    u8 *spool_buffer;
    u32 spool_sequence;
    TelemetryMemorySlot slots[TELEMETRY_MEMORY_SLOTS];
    u32 ring_head;
    u32 ring_count;
    HttpRequest *upload;
    u8 *send_buffer;
    u32 send_length;
    char *claimed_path; // null or claimed_buffer
    char *claimed_buffer;
    char *spool_path_buffer;
    u64 last_attempt_ns;
    u32 current_wait_ms;
    u32 next_backoff_ms;
    u64 session_start_ns; // 0 while no session runs
};

// ---- event payloads ----

struct TelemetrySessionStart {
    u8 app_kind;
    u8 second_code;
    u64 project_hash;
    u16 logical_processors;
    u32 memory_mib;
    u16 display_width;
    u16 display_height;
    u16 dpr_x100;
    const char *app_version;
    const char *engine_version;
    const char *cli_version;
    const char *os_name;
    const char *os_version;
    const char *cpu_name;
    const char *gpu_vendor;
    const char *gpu_name;
    const char *gpu_driver;
    const char *agent_name;
    const char *agent_version;
    const char *reserved_text;
    const char *game_title;
    const char *bundle_id;
};

struct TelemetryCrashEvent {
    u8 app_kind; // 0 to 4, 255 for any other app_kind text
    u32 signal;
    u64 fault_address;
    u64 signature;
    u32 uptime_ms;
    u64 project_hash;
    const char *crash_id;
    const char *top_frame;
    const char *app_version;
};

struct TelemetryInstallEvent {
    u8 subject; // 0 first launch, 1 engine install, 4 own update
    u32 success;
    u32 flag;
    u32 elapsed_ms;
    const char *version;
    const char *components;
    const char *edition;
};

struct TelemetryToolLaunch {
    u32 launched;
    const char *tool;
};

struct TelemetryHubEvent {
    u8 code;
    u8 value;
    const char *text;
};

struct TelemetryAgentInfo {
    char name[32];
    char version[32];
};

// ---- the client ----

// Never null: without consent or a 64-character token the client is simply
// not enabled and every call but session start does nothing.
TelemetryClient *telemetry_create(const TelemetryConfig *config);
b32 telemetry_enabled(const TelemetryClient *client);
// Cancels the upload in flight and gives its batch back to the spool. The
// pump's thread.
void telemetry_release_upload(TelemetryClient *client);
// Restores a claimed batch, then frees everything. The open batch and the
// closed ones not yet spooled are not saved (close them, then spool them
// with telemetry_spool_closed first). The pump's thread, or any once the
// pump is gone. Null is ignored.
void telemetry_destroy(TelemetryClient *client);
// True when forced or when telemetry_opt_out_state() is 0.
b32 telemetry_permitted(b32 forced);
// 2: DO_NOT_TRACK opts out; 1: "telemetry_off" exists under the data root;
// 0 otherwise. Reads the environment and the disk on every call.
i32 telemetry_opt_out_state();
// Publishes the crash context (also when not enabled); when enabled,
// appends the session-start event in a batch of its own.
void telemetry_session_start(TelemetryClient *client, const DiagnosticsAppInfo *app);
// Appends the session-end event when a session runs.
void telemetry_session_end(TelemetryClient *client, i32 exit_code);
// Appends one record to the open batch, closing a full batch first.
void telemetry_event_append(TelemetryClient *client, u16 kind, const void *payload, u16 length);
u64 telemetry_session_id(const TelemetryClient *client);
// Anonymising 64-bit hash; 0 for null or empty, never 0 otherwise.
u64 telemetry_hash_id(const char *text);

// The environment callback agent detection takes: (name, out, capacity,
// user) -> length, 0 when unset.
typedef u32 (*TelemetryGetenv)(const char *name, char *out, u32 capacity, void *user);
u32 telemetry_getenv(const char *name, char *out, u32 capacity, void *user);
// Names the AI coding agent that started the program; false (both texts
// empty) when none is found.
b32 telemetry_agent_detect(TelemetryGetenv getenv_fn, void *user, char *scratch, u32 scratch_capacity,
                           TelemetryAgentInfo *out);

// Payload encoders: the payload length, or 0 when `capacity` cannot hold it.
u16 telemetry_encode_session_start(u8 *buffer, u16 capacity, const TelemetrySessionStart *e);
u16 telemetry_encode_crash(u8 *buffer, u16 capacity, const TelemetryCrashEvent *e);
u16 telemetry_encode_install(u8 *buffer, u16 capacity, const TelemetryInstallEvent *e);
u16 telemetry_encode_tool_launch(u8 *buffer, u16 capacity, const TelemetryToolLaunch *e);
u16 telemetry_encode_hub_event(u8 *buffer, u16 capacity, const TelemetryHubEvent *e);

// ---- batches, spool and upload ----

// Resets the writer and writes the header (count 0); false and the overflow
// flag set when the capacity is below 52.
b32 telemetry_batch_begin(TelemetryBatchWriter *w, u8 *buffer, u32 capacity, const TelemetryBatchHeader *header);
// Closes the open batch and hands it to the spool: it waits in memory until
// the pump writes it (telemetry_spool_closed). An empty batch is dropped and
// so is an overflowed one. Any thread; no file call.
void telemetry_batch_close(TelemetryClient *client);
// telemetry_batch_close with the client's lock held: true when a batch
// joined the closed ones.
bool telemetry_batch_close_locked(TelemetryClient *client);
// Writes the batches closed so far into the spool folder (or the memory
// slots), oldest first. The pump's thread.
void telemetry_spool_closed(TelemetryClient *client);
// Whether the bytes are one well-formed batch; the outs may be null.
b32 telemetry_batch_validate(const u8 *bytes, u32 length, TelemetryBatchHeader *header, u32 *records_start,
                             u32 *records_length);
// Writes one closed batch under the name its header gives (start time,
// account, session). The pump's thread.
void telemetry_spool_batch(TelemetryClient *client, const u8 *bytes, u32 length);
// Deletes the oldest ".tlm" files (by name) until at most `max_files` and
// `max_bytes` remain; claimed and temporary files are left alone.
void telemetry_prune(const char *folder, u32 max_files, u64 max_bytes);
// "<root>/telemetry/spool" and "<root>/telemetry/sent" in `a`.
void telemetry_dirs(const char *data_root, Allocator a, char **spool, char **sent);
// The start-up sweep: stale claims back, old batches and temporaries gone.
void telemetry_spool_scan(TelemetryClient *client);
b32 telemetry_spool_name_ours(const TelemetryClient *client, const char *path);
void telemetry_memory_only(TelemetryClient *client);
// Takes the next batch into the send buffer (claiming its file).
b32 telemetry_send_next(TelemetryClient *client);
enum : u32 { TELEMETRY_SENT = 0, TELEMETRY_REJECTED = 1, TELEMETRY_RETRY = 2 };
void telemetry_send_finish(TelemetryClient *client, u32 outcome);
// The pump, on a thread that may wait on the disk: closes an old batch,
// spools the closed ones, finishes or starts one upload.
void telemetry_pump(TelemetryClient *client);
// How long the pump may sleep before it has work: 0 with a closed batch
// waiting, a short poll while an upload is in flight, else until the open
// batch is due to close or the wait before the next send ends (~0 when
// the client is not enabled). Any thread.
u64 telemetry_pump_due_ms(TelemetryClient *client);
// Wakes a pump asleep on `pulse` (any thread).
void telemetry_wake_pump(TelemetryClient *client);
