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
