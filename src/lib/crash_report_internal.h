// Inside crash capture: the one process-wide crash state, the record writer
// that runs in signal handlers (static buffers, no allocation, no locks), the
// human-readable dump, and the platform half (os/os_crash_linux.cpp) that the
// portable half calls through crash_os_*. Only the crash module and its
// tests include this.
#pragma once
#include <atomic>

#include "lib/crash_report.h"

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

// Makes the one record of the process when armed, in memory, then has it
// written into the data folder within CRASH_STORE_LIMIT_MS, or kept
// elsewhere; returns the frames found through `frame_count` (0 without a
// context). Shared by both handlers.
void crash_record_write(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                        u32 *frame_count);
// The first half of crash_record_write: the record made in memory, once per
// process; false when it is not made here (not armed, made already, or it
// did not fit).
bool crash_record_make(u32 code, const char *name, u64 fault_addr, const CrashMachineContext *context,
                       u32 *frame_count);
// Keeps the record made in memory where the process can still write: the
// fallback folder, else standard error, with a line saying where it went.
void crash_record_keep_elsewhere();
// The process ends by `ms` from now at the latest (an end set earlier
// stands); the ender is woken to see to it.
void crash_end_by(u64 ms);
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
    // The data folder's time to take a record; one it does not take by then
    // is kept elsewhere (crash_record_keep_elsewhere).
    CRASH_STORE_LIMIT_MS = 1500,
    // The session log's writer's time, once the record is stored, to put the
    // last lines (the one that said why) into the log an upload sends along.
    CRASH_LOG_FLUSH_MS = 500,
    // From a fault to the process's end at the latest, the dump included.
    CRASH_END_LIMIT_MS = 10000,
    // The most a record can hold: every line at its longest, every module.
    CRASH_RECORD_MAX = 8u << 20,
};

// Where the one record of the process stands.
enum : u32 {
    CRASH_RECORD_NONE,      // none begun
    CRASH_RECORD_BUILDING,  // being made in memory
    CRASH_RECORD_STORING,   // made; being written into the data folder
    CRASH_RECORD_STORED,    // in the data folder
    CRASH_RECORD_ELSEWHERE, // kept elsewhere (or on standard error) instead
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
    // The record is made in memory first, so that it can be written
    // wherever a place takes it (reserved at arming, used only at a crash).
    char *record;
    u32 record_len;
    std::atomic<u32> record_state; // CRASH_RECORD_*
    std::atomic<u64> store_by_ns;  // while storing: the data folder's time runs out then
    std::atomic<u64> end_by_ns;    // 0: no end set; else the process ends by then
    bool test_hold_store;          // JX_TEST_HOLD_RECORD: the data folder never takes the record
    char temp_path[CRASH_PATH_SIZE];
    char final_path[CRASH_PATH_SIZE];
    char last_path[CRASH_PATH_SIZE];
    char fallback_folder[CRASH_PATH_SIZE]; // empty: none, standard error takes the record
    char fallback_temp[CRASH_PATH_SIZE];
    char fallback_path[CRASH_PATH_SIZE];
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
// Creates one folder level readable by its owner only; true when it exists.
bool crash_os_private_folder_create(const char *path);
// The folder outside the data folder where a record goes that the data
// folder does not take: in the user's runtime folder (XDG_RUNTIME_DIR, a
// folder private to the user), named after `pending_folder`'s identity so
// that only that folder's records meet there. False when there is none.
bool crash_os_fallback_folder(const char *pending_folder, char *out, u32 size);
// Starts the ender: a thread of its own that, whatever the thread that
// crashed is stuck in, keeps the record elsewhere once the data folder's
// time has run out and ends the process by the end set (crash_end_by).
bool crash_os_ender_start();
// Tells the ender that a time it waits for has changed. Signal-safe.
void crash_os_ender_wake();
// Lets go of the program's window on the way out: it goes from the screen
// at once, whatever still holds the process. Signal-safe.
void crash_os_window_release();
// CLOCK_MONOTONIC in nanoseconds. Signal-safe.
u64 crash_os_now_ns();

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
