// Crash capture and crash records. A fatal signal or a failed assertion
// leaves one ".jxcrash" record in "crashes/pending" under the data root,
// written without allocating or locking, then a human-readable dump in
// "crashes" under the working folder. Also here: the crash context published
// ahead of time, the record parser and scrubber, home-folder redaction, the
// machine identifier and the build identity texts.
#pragma once
#include <atomic>

#include "lib/strings.h"

// ---- build identity and machine identifier ----

const char *build_origin();       // "source"
const char *build_edition();      // "" in this build
const char *build_product_name(); // "Tolvar Studio"

// FNV-1a 64 of "jx-telemetry-v1:" and the machine's id text (/etc/machine-id,
// else /var/lib/dbus/machine-id), or of "jx-telemetry-v1:unknown".
u64 machine_id_hash();
// The same hash over a given id text; an empty text counts as unreadable.
u64 machine_id_hash_of(const char *id_text, u32 len);
// 16 lowercase hex digits of machine_id_hash() and a NUL.
void machine_id_hex(char out[17]);
// 16 lowercase hex digits of `id`, most significant first, and a NUL.
void machine_id_format_hex(u64 id, char out[17]);

// ---- home-folder redaction (in place; the text never grows) ----

// Replaces the user part of home-folder paths ("/home/<name>", "/Users/<name>",
// "<drive>:\Users\<name>" with single or doubled backslashes, and the running
// user's $HOME) by "~". Returns the new length.
u32 redact_home_paths(char *text, u32 len);
// For a tail cut from a larger log: drops everything up to and including the
// first "\n", moves the rest to the front and redacts it; 0 without a "\n".
u32 redact_home_paths_tail(char *text, u32 len);
// End of a Windows home prefix and user name starting at `pos`, or 0.
u32 redact_match_drive_home(const char *text, u32 len, u32 pos);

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

// ---- writing records (no allocation, no locks) ----

// The registers as a record lists them.
struct CrashRegisters {
    u64 rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    u64 r8, r9, r10, r11, r12, r13, r14, r15;
    u64 rip, rflags;
};

// The machine state a handler got: a ucontext_t, either the signal's own
// (`signal_frame`) or one captured inside the handler.
struct CrashMachineContext {
    void *ucontext;
    b32 signal_frame;
};

// What a fault path knows about one exception.
enum : u32 { CRASH_ACCESS_READ = 0, CRASH_ACCESS_WRITE = 1, CRASH_ACCESS_EXECUTE = 8 };
struct CrashException {
    u32 code;
    u64 address;      // the faulting instruction
    u64 data_address; // access violations: the address touched
    u32 access;       // CRASH_ACCESS_*, access violations only
    CrashMachineContext context;
};

// Writes one record when armed; returns the frames found through
// `frame_count` (0 without a context). Shared by both handlers.
void crash_record_write(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                        u32 *frame_count);
// Writer primitives over the 4,096-byte write buffer.
void crash_write(const void *bytes, u32 len);
void crash_flush();
void crash_write_u64(u64 value);
void crash_write_i64(i64 value);
void crash_write_hex(u64 value, u32 min_width);
// A text value: stops at NUL or `limit`, control bytes and 0x7F become blanks.
void crash_write_text(const char *text, u32 limit);
void crash_write_head(u64 time_ms, u64 uptime_ms, u64 thread_id, i32 lane);
void crash_write_registers(const CrashRegisters *regs);
void crash_write_modules();
// 32 lowercase hex digits of 16 random bytes and a NUL; false (and an empty
// id) when no random bytes can be had.
bool crash_new_id(char out[33]);
// "<folder>/<name>" into `out`; false when it needs more than 1,023 bytes.
bool crash_path_join(char *out, u32 size, const char *folder, const char *name);
// Copies process memory without faulting; true only when all bytes were read.
bool crash_memory_readable(u64 address, void *buffer, u64 size);

// ---- the human-readable dump ----

// Writes "crashes/crash_<yyyyMMdd_HHmmss>.txt" under the working folder and
// the same report on standard error. A dump entered again while one runs
// (it faulted) skips symbols; a third entry writes nothing.
void crash_dump_write(const CrashException *e);
// Symbolised trace of frames[start, end) into `out` (cut when it does not
// fit); returns the length.
u32 crash_stack_print(char *out, u32 capacity, const u64 *frames, u32 end, u32 start);
// Test hook: called before each frame is symbolised.
void crash_dump_test_set_symbol_hook(void (*hook)());

// ---- state shared by the portable and the Linux halves ----

enum {
    CRASH_PATH_SIZE = 1024,
    CRASH_CONTEXT_SIZE = 4096,
    CRASH_WRITE_BUFFER_SIZE = 4096,
    CRASH_LOG_TAIL_SIZE = 65536,
    CRASH_MAX_FRAMES = 256,
    CRASH_DUMP_MAX_FRAMES = 50,
    CRASH_MAX_MODULES = 2048,
    CRASH_MODULE_PATH_SIZE = 3072,
    CRASH_MODULE_ID_SIZE = 20,
    CRASH_SIGNAL_NAME_LIMIT = 64,
    CRASH_SYMBOL_STALL_MS = 2000,
};

struct CrashContextBuffer {
    u32 length;
    char text[CRASH_CONTEXT_SIZE];
};

// The one process-wide record; zero at load, prepared before any crash so the
// crash path only copies bytes.
struct CrashState {
    std::atomic<u32> armed;
    char id[33];
    char exe_path[CRASH_PATH_SIZE];
    char log_file_path[CRASH_PATH_SIZE];
    CrashContextBuffer context[2];
    std::atomic<u32> active_context;
    std::atomic<u64> owner_thread;
    char log_tail[CRASH_LOG_TAIL_SIZE]; // the log's tail, copied at crash time
    char write_buffer[CRASH_WRITE_BUFFER_SIZE];
    u32 write_count;
    u32 write_error;
    char temp_path[CRASH_PATH_SIZE];
    char final_path[CRASH_PATH_SIZE];
    char last_path[CRASH_PATH_SIZE];
    i32 record_fd;
    CrashRegisters registers;
    u64 frames[CRASH_MAX_FRAMES];
    char module_path[CRASH_MODULE_PATH_SIZE];
    u8 module_id[CRASH_MODULE_ID_SIZE];
    char pending_folder[CRASH_PATH_SIZE];
    std::atomic<u32> dump_depth;
};

extern CrashState g_crash;

// ---- the platform half (crash_report_linux.cpp) ----

u64 crash_os_thread_id();
u32 crash_os_process_id();
// -1 when the file cannot be created (mode 0600, truncated).
i32 crash_os_file_create(const char *path);
bool crash_os_file_write(i32 fd, const void *bytes, u32 len);
// Flushes to disk, then closes.
void crash_os_file_close(i32 fd);
bool crash_os_file_rename(const char *from, const char *to);
// Makes a rename inside `folder` durable.
void crash_os_folder_sync(const char *folder);
// Replaces `link_path` with a hard link to `target`; failures are ignored.
void crash_os_file_relink(const char *target, const char *link_path);
void crash_os_read_registers(const CrashMachineContext *context, CrashRegisters *out);
// Return addresses innermost first, the first being the instruction pointer.
u32 crash_os_unwind(const CrashMachineContext *context, u64 *frames, u32 capacity);
[[noreturn]] void crash_os_sleep_forever();

// What the dump shows of one address.
struct CrashFrameInfo {
    b32 in_module;
    u64 module_base;
    char module[260]; // file name only
    b32 has_symbol;
    char symbol[512];
    u64 displacement;
    b32 has_line;
    char file[260]; // file name only
    u32 line;
};
// Loads symbol tables once; false when they cannot be had.
bool crash_os_symbols_init();
// Module of `address` (through safe reads); with `symbols`, also its function
// and source line. A return address is looked up at the call before it.
void crash_os_frame_info(u64 address, bool symbols, bool return_address, CrashFrameInfo *out);
// Standard error when it is open, else -1.
i32 crash_os_stderr();
// Creates one folder level; true when it exists afterwards.
bool crash_os_folder_create(const char *path);
// Runs `work(user)` on the calling thread and cuts it off, returning false,
// once `*progress` has not moved for `stall_ms`. Whatever the work held when
// cut off (locks, the heap) stays held: only for a process about to end.
bool crash_os_run_with_deadline(void (*work)(void *), void *user, const volatile u32 *progress, u32 stall_ms);
// Stops a running deadline (the work faulted and the dump was entered again).
void crash_os_deadline_cancel();
