// OS start-up, virtual memory, process facts, clocks, dates, precise sleep,
// random bytes, the console control handler and abort.
#pragma once
#include "lib/string_builder.h"

// Starts the OS layer and opens the session log. A program that may end at
// once because another copy of it runs starts with the _without_ form and
// opens the log only once it knows it runs; lines logged before the log
// opens start it.
void os_init();
void os_init_without_session_log();
void os_session_log_open();
bool os_is_initialized();

// ---- virtual memory ----
void *os_mem_alloc(u64 size);
void *os_mem_reserve(u64 size);
bool os_mem_commit(void *addr, u64 size);
bool os_mem_commit_upto(void *base, u64 reserved, u64 *committed, u64 needed);
void os_mem_free(void *ptr, u64 size);
// Gives pages of a reservation back without releasing the reservation.
void os_mem_decommit(void *addr, u64 size);
// Zero-fills private memory (a reservation, the heap, a stack; never a file
// mapping): the whole pages inside the range are given back to the system,
// so they read as zero and take no memory until written, and only the ends
// are written. A large record cleared this way stays mostly unbacked.
void os_mem_zero(void *addr, u64 size);
// A hint that the whole pages inside the range will not be read soon: clean
// pages of a file mapping (the program's own read-only data) leave the
// process's memory and are read from the file again when touched. The bytes
// never change; no effect where the system has no such hint.
void os_mem_page_out(const void *addr, u64 size);
// Hands back to the system the free pages the C library's heap keeps after
// a burst of work (the driver's shader compiles at start-up) in every
// thread's heap; blocks still in use are untouched. Takes a few
// milliseconds: call it once a burst is over, not every frame.
void os_heap_trim();
// Asks for large pages under a committed range about to be filled whole, so
// that filling it takes a few page faults instead of one per page (no effect
// where the system has none).
void os_mem_advise_large(void *addr, u64 size);
// The OS layer's own small blocks (clipboard copies, condition variables):
// zero-filled, 16-aligned, from one shared heap rather than a page each.
// Null when the heap cannot grow; any thread.
void *os_small_alloc(u64 size);
void os_small_free(void *ptr);
u32 os_page_size();
u32 os_processor_count();
u32 os_cpu_quota();
u32 os_max_open_files();
u32 always_false();
// Test hook: the next `count` commits fail as if the system refused them.
void os_mem_fail_next_commits(u32 count);

// ---- clocks and dates ----
u64 os_now_ns();
u64 os_ns_between(u64 later, u64 earlier);
f64 os_ns_to_ms(u64 ns);
u64 os_unix_time_ms();
DateTime os_local_time();
void os_utc_date(char out[11]);
void os_sleep_precise(u64 microseconds);
// Monotonic nanoseconds at the reading crash records measure uptime from.
u64 os_process_start_ns();
// The system ids of the process's threads as they are now, at most
// `capacity` of them; returns how many were written.
u32 os_process_thread_ids(u32 *out, u32 capacity);
// Processor time one thread of the process (by its system id, as
// os_thread_id gives) has used so far, in ns; 0 once it has ended.
u64 os_thread_cpu_ns(u32 thread_id);
// Processor time the calling thread has used so far, in ns; cheap enough to
// ask now and then inside a long computation.
u64 os_thread_self_cpu_ns();

// ---- misc ----
bool os_random_bytes(void *buffer, u32 size);
// Callback receives 0 for an interrupt (Ctrl+C), 1 for a break (SIGQUIT).
// Runs on an ordinary thread, never inside the signal handler. Each of these
// signals ends the program: other starts hear that it is closing from the
// signal on (os_instance_closing).
bool os_set_console_handler(void (*callback)(u32 control_type));
[[noreturn]] void os_abort();
// Has the kernel end the process (SIGKILL) once `ms` have passed, whatever
// its threads do meanwhile: a bound on a stop whose own path may be held (a
// machine too loaded to give it a processor, a disk that does not answer).
// The first call arms it; later ones change nothing.
void os_end_process_after_ms(u32 ms);
