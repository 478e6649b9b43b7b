// The one logging call. Each line goes, under the log lock, to the console
// stream of its level, to a 64 KiB in-memory tail that crash records include
// and to the session log file: once the session file is started, through a
// pending buffer that a thread of its own writes out, so that no thread that
// logs waits on the disk. A console stream that is a file goes the same way;
// a terminal or pipe is written by the thread that logs.
#pragma once
#include "lib/string_builder.h"

enum LogLevel : i32 {
    LOG_VERBOSE = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
};

constexpr u32 LOG_TAIL_SIZE = 65536;
constexpr u32 LOG_MESSAGE_SIZE = 32768;
constexpr u32 LOG_LINE_SIZE = 32896;
// Bytes of lines the session file may lag behind by; a line that finds no
// room is left out of the file, and a line later says how many were.
constexpr u32 LOG_PENDING_SIZE = 1u << 20;

void log_message(i32 level, const char *module, const char *msg, const FormatArgs *args, const char *file, u32 line);
void log_error(const char *msg, const FormatArgs *args, const char *file, u32 line);
// The ERROR line of a thread about to stop the program for a hang: the log
// lock is waited for 1 s at most, since its holder may be the very thread
// that hung (stopped for good inside a line), and the line then goes out
// without it.
void log_error_before_stop(const char *msg, const FormatArgs *args, const char *file, u32 line);

// Copies the newest tail bytes, oldest first, into `out`; returns the count.
// Reads without the log lock so the crash path can call it.
u32 log_tail_copy(char *out, u32 capacity);

// Where lines go besides the tail. The OS layer starts the session file at
// start-up: the lines logged so far (the tail) first, then each line as it
// comes, written by the session file's writer thread (started here; a line
// is written straight to the file when the thread cannot start). Started
// again with another file, the writer first finishes with the one before,
// a few seconds at most. The console streams default to standard output
// and error.
void log_start_session_file(int fd);
// Lines go straight to `fd` (-1: to no file) from the thread that logs, each
// in the file when its call returns, as tools and tests want; a writer
// started before writes out only what it had pending.
void log_set_session_file(int fd);
// Waits up to `ms` for the writer to have written every line logged so far
// (true at once when there is no writer); whether it has. Bounded, and
// without the log lock, so the crash path may call it.
bool log_session_flush_within(u32 ms);
// At a normal end of the process: the same for a few seconds, then a line
// (to the console) when the disk did not take it all. Run at exit once the
// writer has started; a program that ends with _exit calls it first.
void log_session_flush_at_exit();
void log_set_streams(int out_fd, int err_fd);
// True the first time this process meets `what` (a refusal: the path or
// address and its reason), false after, so a refusal met on every refresh
// or check is logged once per start. Also true once the table is full:
// better a line again than a refusal unseen.
bool log_first_time(const char *what);
// Line prefix pieces, exposed for tests of the exact line form.
const char *log_level_name(i32 level);
const char *log_file_name(const char *path);

template <typename... T>
inline void log_fmt(i32 level, const char *module, const char *file, u32 line, const char *msg, const T &...args) {
    if constexpr (sizeof...(T) == 0) {
        log_message(level, module, msg, nullptr, file, line);
    } else {
        const FormatArg items[] = {fmt_arg(args)...};
        FormatArgs fa = {items, (u8)sizeof...(T)};
        log_message(level, module, msg, &fa, file, line);
    }
}

template <typename... T>
inline void log_fmt_before_stop(const char *file, u32 line, const char *msg, const T &...args) {
    const FormatArg items[] = {fmt_arg(args)...};
    FormatArgs fa = {items, (u8)sizeof...(T)};
    log_error_before_stop(msg, &fa, file, line);
}

#define LOG_VERBOSE(module, ...) log_fmt(LOG_VERBOSE, module, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(module, ...) log_fmt(LOG_INFO, module, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(module, ...) log_fmt(LOG_WARN, module, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(module, ...) log_fmt(LOG_ERROR, module, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR_BEFORE_STOP(...) log_fmt_before_stop(__FILE__, __LINE__, __VA_ARGS__)

// An assertion with its own message ("assert triggered: ..."), logged then
// trapped. Never returns.
template <typename... T>
[[noreturn]] inline void jx_fatal_at(const char *file, u32 line, const char *msg, const T &...args) {
    log_fmt(LOG_ERROR, nullptr, file, line, msg, args...);
    for (;;) JX_TRAP();
}
#define JX_FATAL(...) jx_fatal_at(__FILE__, __LINE__, __VA_ARGS__)
