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

// With the log lock held (`locked` false: a line before a stop that went on
// without it): hands the line to the session file.
void log_session_put(const char *line, u32 n, bool locked);
