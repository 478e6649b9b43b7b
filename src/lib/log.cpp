#include "lib/log.h"

#include <atomic>

#include "lib/log_internal.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_console.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// Refusals already logged in this process (log_first_time).
constexpr u32 LOG_SEEN_SLOTS = 1024;

// A console stream written straight from the thread that logs: a terminal
// or a pipe. One that is a file goes through the session log's writer, as
// the file may lie on a disk that answers late.
constexpr u32 LOG_CONSOLE_DIRECT = LOG_DESTINATIONS;
// The padding the console gives a line's seconds.
constexpr u32 LOG_CONSOLE_PAD = 8;

static struct {
    char message[LOG_MESSAGE_SIZE];
    char line[LOG_LINE_SIZE];
    char console_line[LOG_LINE_SIZE + LOG_CONSOLE_PAD];
    int out_fd = 1;
    int err_fd = 2;
    // Where each stream's lines go (a LogDestination, or written directly),
    // looked at with the first line after the streams are set.
    bool streams_known;
    u32 out_to, err_to;
    char tail[LOG_TAIL_SIZE];
    std::atomic<u32> tail_count;
    std::atomic<u32> tail_wrapped;
    std::atomic<u64> seen[LOG_SEEN_SLOTS];
} g_log;

bool log_first_time(const char *what) {
    u64 hash = reflect_name_hash(what);
    if (hash == 0) hash = 1; // 0 marks a free slot
    for (u32 probe = 0; probe < LOG_SEEN_SLOTS; probe++) {
        std::atomic<u64> &slot = g_log.seen[(hash + probe) % LOG_SEEN_SLOTS];
        u64 expected = 0;
        if (slot.compare_exchange_strong(expected, hash)) return true;
        if (expected == hash) return false;
    }
    return true;
}

struct LevelStyle {
    const char *name;
    bool to_error_stream;
    const char *colour;
};

static LevelStyle log__style(i32 level) {
    switch (level) {
    case LOG_VERBOSE: return {"VERBOSE", false, "\033[90m"};
    case LOG_INFO: return {"INFO", false, nullptr};
    case LOG_WARN: return {"WARN", true, "\033[33m"};
    case LOG_ERROR: return {"ERROR", true, "\033[31m"};
    default: return {"UNKNOWN", true, nullptr};
    }
}

const char *log_level_name(i32 level) { return log__style(level).name; }

const char *log_file_name(const char *path) {
    if (!path) return "";
    const char *back = strrchr(path, '\\');
    if (back) return back + 1;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void log_set_streams(int out_fd, int err_fd) {
    os_log_lock();
    g_log.out_fd = out_fd;
    g_log.err_fd = err_fd;
    g_log.streams_known = false;
    os_log_unlock();
}

// Two streams on one file share a destination, so their lines keep the
// order they were logged in.
static void log__streams_look() {
    u64 out_device = 0, out_inode = 0, err_device = 0, err_inode = 0;
    bool out_file = g_log.out_fd >= 0 && os_console_is_file(g_log.out_fd, &out_device, &out_inode);
    bool err_file = g_log.err_fd >= 0 && os_console_is_file(g_log.err_fd, &err_device, &err_inode);
    g_log.out_to = out_file ? LOG_TO_CONSOLE_OUT : LOG_CONSOLE_DIRECT;
    g_log.err_to = err_file ? LOG_TO_CONSOLE_ERR : LOG_CONSOLE_DIRECT;
    if (out_file && err_file && out_device == err_device && out_inode == err_inode) g_log.err_to = LOG_TO_CONSOLE_OUT;
    g_log.streams_known = true;
}

static void log__tail_put(const char *bytes, u32 n) {
    u32 old = g_log.tail_count.fetch_add(n);
    u32 now = old + n;
    if (now < old || now >= LOG_TAIL_SIZE) g_log.tail_wrapped.store(1);
    for (u32 i = 0; i < n; i++) g_log.tail[(old + i) % LOG_TAIL_SIZE] = bytes[i];
}

u32 log_tail_copy(char *out, u32 capacity) {
    u32 count = g_log.tail_count.load();
    u32 n = g_log.tail_wrapped.load() ? LOG_TAIL_SIZE : min_u32(count, LOG_TAIL_SIZE);
    if (n > capacity) n = capacity;
    u32 end = count % LOG_TAIL_SIZE;
    u32 start = (end + LOG_TAIL_SIZE - n) % LOG_TAIL_SIZE;
    u32 first = min_u32(n, LOG_TAIL_SIZE - start);
    memcpy(out, g_log.tail + start, first);
    memcpy(out + first, g_log.tail, n - first);
    return n;
}

enum : u64 { LOG_LOCK_WAIT_BEFORE_STOP_MS = 1000 };

static void log__message(i32 level, const char *msg, const FormatArgs *args, const char *file, u32 line,
                         bool before_stop);

void log_message(i32 level, const char *module, const char *msg, const FormatArgs *args, const char *file, u32 line) {
    (void)module;
    log__message(level, msg, args, file, line, false);
}

void log_error_before_stop(const char *msg, const FormatArgs *args, const char *file, u32 line) {
    log__message(LOG_ERROR, msg, args, file, line, true);
}

// A line's time, in tenths of a second since the start. A fuzz build
// writes 0: there the work of a line must not depend on the clock, or two
// runs of one seed would see different coverage and go on to try different
// inputs.
u64 log_tenths_now() {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    return 0;
#else
    f32 tenths = (f32)os_ns_to_ms(os_now_ns()) * 0.01f + 0.5f;
    return (u64)tenths;
#endif
}

u32 log_line_compose(char *out, u32 size, u64 tenths, i32 level, const char *file, u32 line, const char *text,
                     u32 text_len, u32 *prefix_len, u32 *seconds_len) {
    JX_ASSERT(size >= 64);
    LevelStyle style = log__style(level);
    u32 prefix = format_buf(out, size, "[T%: % ", tctx_current_slot(), style.name);
    u32 seconds = format_buf(out + prefix, size - prefix, "%.%", tenths / 10, tenths % 10);
    u32 pos = prefix + seconds;
    pos += format_buf(out + pos, size - pos, "s] %:%: ", log_file_name(file), line);
    // The message and the line end must fit behind the prefix; a prefix that
    // filled the buffer (an absurdly long source path) leaves no message.
    u32 room = size - 2 - min_u32(pos, size - 2);
    pos = min_u32(pos, size - 2);
    u32 copy = min_u32(text_len, room);
    memcpy(out + pos, text, copy);
    pos += copy;
    out[pos++] = '\n';
    out[pos] = 0;
    if (prefix_len) *prefix_len = prefix;
    if (seconds_len) *seconds_len = seconds;
    return pos;
}

static void log__console_put(int fd, const LevelStyle &style, u32 pos, u32 prefix_len, u32 seconds_len) {
    static const char blanks[] = "        ";
    u32 pad = seconds_len < LOG_CONSOLE_PAD ? LOG_CONSOLE_PAD - seconds_len : 0;
    const char *rest = g_log.line + prefix_len;
    u32 rest_len = pos - prefix_len;
    if (os_console_is_terminal(fd)) {
        if (style.colour) os_console_write(fd, style.colour, (u32)strlen(style.colour));
        os_console_write(fd, g_log.line, prefix_len);
        os_console_write(fd, blanks, pad);
        os_console_write(fd, rest, rest_len - 1);
        if (style.colour) os_console_write(fd, "\033[0m", 4);
        os_console_write(fd, "\n", 1);
    } else {
        os_console_write(fd, g_log.line, prefix_len);
        os_console_write(fd, blanks, pad);
        os_console_write(fd, rest, rest_len);
    }
}

// A console that is a file gets the console's form of the line (padded, no
// colour) through the writer, or straight when there is none (or `through`
// is false).
static void log__console_file_put(int fd, u32 destination, u32 pos, u32 prefix_len, u32 seconds_len, bool through) {
    u32 pad = seconds_len < LOG_CONSOLE_PAD ? LOG_CONSOLE_PAD - seconds_len : 0;
    char *out = g_log.console_line;
    memcpy(out, g_log.line, prefix_len);
    memset(out + prefix_len, ' ', pad);
    memcpy(out + prefix_len + pad, g_log.line + prefix_len, pos - prefix_len);
    u32 n = pos + pad;
    if (log_console_put(destination, fd, out, n, through)) return;
    os_files_gate_fd(fd);
    os_console_write(fd, out, n);
}

static void log__message(i32 level, const char *msg, const FormatArgs *args, const char *file, u32 line,
                         bool before_stop) {
    LevelStyle style = log__style(level);
    u64 tenths = log_tenths_now();
    bool locked = true;
    if (before_stop) locked = os_log_lock_within(LOG_LOCK_WAIT_BEFORE_STOP_MS);
    else os_log_lock();
    // The line is built straight into static buffers: no scratch memory, so
    // a long line on a thread without a context is cut, never fatal.
    u32 msg_len = format_to_buffer_unchecked(g_log.message, sizeof g_log.message, msg ? msg : "", args);
    u32 prefix_len = 0, seconds_len = 0;
    u32 pos = log_line_compose(g_log.line, sizeof g_log.line, tenths, level, file, line, g_log.message, msg_len,
                               &prefix_len, &seconds_len);
    if (!g_log.streams_known) log__streams_look();
    int fd = style.to_error_stream ? g_log.err_fd : g_log.out_fd;
    u32 to = style.to_error_stream ? g_log.err_to : g_log.out_to;
    // Streams that share a file are written through one descriptor.
    if (to == LOG_TO_CONSOLE_OUT) fd = g_log.out_fd;
    // The line before a stop goes out at once: the process may end before
    // the writer would have written it.
    if (fd >= 0 && to != LOG_CONSOLE_DIRECT)
        log__console_file_put(fd, to, pos, prefix_len, seconds_len, locked && !before_stop);
    else if (fd >= 0) log__console_put(fd, style, pos, prefix_len, seconds_len);
    log__tail_put(g_log.line, pos);
    log_session_put(g_log.line, pos, locked);
    if (locked) os_log_unlock();
}

void log_error(const char *msg, const FormatArgs *args, const char *file, u32 line) {
    log_message(LOG_ERROR, nullptr, msg, args, file, line);
}

void jx_assert_failed(const char *condition, const char *file, u32 line) {
    log_fmt(LOG_ERROR, nullptr, file, line, "assert triggered %", condition);
    for (;;) JX_TRAP();
}
