// What the log's two parts share: the line's form (log.cpp) and the session
// file's share of each line (log_writer.cpp).
#pragma once
#include "lib/base.h"

// A line's time, in tenths of a second since the start.
u64 log_tenths_now();
// Builds a whole line, "[T<slot>: LEVEL <seconds>s] file:line: text\n", into
// `out` (cut to fit, its newline kept) and returns its length. The prefix's
// length and that of its seconds, for the console's padding, when asked.
u32 log_line_compose(char *out, u32 size, u64 tenths, i32 level, const char *file, u32 line, const char *text,
                     u32 text_len, u32 *prefix_len, u32 *seconds_len);

// Where the writer thread writes lines: the session file, and each console
// stream that is a file (both streams in one destination when they are one
// file, so their lines keep their order).
enum LogDestination : u32 {
    LOG_TO_SESSION,
    LOG_TO_CONSOLE_OUT,
    LOG_TO_CONSOLE_ERR,
    LOG_DESTINATIONS,
};

// With the log lock held (`locked` false: a line before a stop that went on
// without it): hands the line to the session file.
void log_session_put(const char *line, u32 n, bool locked);
// With the log lock held: hands a console line for `fd`, a file, to the
// writer; false when the writer does not run (or a line goes without the
// lock), and the caller writes it itself.
bool log_console_put(u32 destination, int fd, const char *line, u32 n, bool locked);
