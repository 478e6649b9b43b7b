/*
 * Gives the program its desktop services on Linux by calling the installed window backend or by
 * starting other programs. Clipboard and refresh rate requests go to the backend when it has the
 * function; without one, the clipboard falls back to g_clipboard under its lock. Links and paths
 * are handed to xdg-open, and a shortcut is built as text in an arena that lasts for the one call.
 * A pick runs from pick_begin through a thread that starts zenity and reads its output, to
 * os_pick_poll, which reports the outcome and frees the slot for the next pick.
 */
#include "os/os_shell.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "lib/log.h"
#include "lib/utf.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_process.h"
#include "os/os_spawn_linux.h"
#include "os/os_sync.h"

// ---- the window's services ----

static std::atomic<const OsWindowBackend *> g_window_backend{nullptr};

// Users of the pointer load it once into a local, so their null checks and the call that follows
// see the same backend even if another is installed in between.
void os_window_backend_set(const OsWindowBackend *backend) { g_window_backend.store(backend); }

// UTF-16 units of the text, or false when it is not valid UTF-8.
static bool os__utf16_units(const char *text, u32 *units) {
    return utf8_strict_utf16_units(text, (u32)strlen(text), units);
}

static bool os__utf8_valid(const char *text) {
    u32 units;
    return os__utf16_units(text, &units);
}

// ---- clipboard ----

// The clipboard of a process without a window. Its text lives in OS pages
// of its own, sized to the text.
static struct {
    // Guards the three fields below; a reader copies the text out before unlocking, since the next
    // set frees it.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    char *text;
    u64 capacity; // bytes of `text`; 0 while the clipboard holds nothing
    u32 length;
} g_clipboard;

// Bytes up to the text's terminator or size - 1, terminated; 0 and the buffer
// untouched when there is no text.
static u32 os__clipboard_copy_out(char *out, u32 size, const char *text, u32 length) {
    if (!text || length == 0) return 0;
    // One byte is kept for the terminator, so `size` must be at least 1: with 0, size - 1 would
    // wrap to the largest u32. For size 4 and "hello", n is 3 and the buffer gets "hel" and its
    // terminator.
    u32 n = min_u32(length, size - 1);
    const char *nul = (const char *)memchr(text, 0, n);
    if (nul) n = (u32)(nul - text);
    memcpy(out, text, n);
    out[n] = 0;
    return n;
}

u32 os_clipboard_get(char *out, u32 size) {
    JX_ASSERT(out && size >= 1);
    const OsWindowBackend *b = g_window_backend.load();
    if (b && b->clipboard_get) {
        char *text = b->clipboard_get();
        if (!text) return 0;
        // strnlen stops after `size` bytes, enough to know that the text must be cut, so a huge
        // clipboard is not scanned to its end.
        u32 n = os__clipboard_copy_out(out, size, text, (u32)strnlen(text, size));
        if (b->clipboard_release) b->clipboard_release(text);
        return n;
    }
    pthread_mutex_lock(&g_clipboard.lock);
    u32 n = os__clipboard_copy_out(out, size, g_clipboard.text, g_clipboard.length);
    pthread_mutex_unlock(&g_clipboard.lock);
    return n;
}

static bool os__clipboard_set_window(const OsWindowBackend *b, const char *text, u32 length) {
    char *copy = (char *)os_small_alloc((u64)length + 1);
    if (!copy) return false;
    memcpy(copy, text, length);
    bool ok = b->clipboard_set(copy);
    os_small_free(copy);
    return ok;
}

// Without a window the old text is freed before the new copy is allocated, which is why a failed
// allocation leaves the clipboard empty. Setting an empty text stores a single terminator with
// length 0, and os_clipboard_get then reports 0 as if nothing were held.
bool os_clipboard_set(const char *text, u32 length) {
    JX_ASSERT(text || length == 0);
    const OsWindowBackend *b = g_window_backend.load();
    if (b && b->clipboard_set) return os__clipboard_set_window(b, text ? text : "", length);

    pthread_mutex_lock(&g_clipboard.lock);
    if (g_clipboard.text) os_small_free(g_clipboard.text);
    g_clipboard.text = nullptr;
    g_clipboard.capacity = 0;
    g_clipboard.length = 0;
    u64 capacity = (u64)length + 1;
    char *copy = (char *)os_small_alloc(capacity);
    if (copy) {
        if (length) memcpy(copy, text, length);
        copy[length] = 0;
        g_clipboard.text = copy;
        g_clipboard.capacity = capacity;
        g_clipboard.length = length;
    }
    pthread_mutex_unlock(&g_clipboard.lock);
    return copy != nullptr;
}

// ---- shell ----

bool os_shell_open(const char *url_or_path) {
    os_spawn_reap_ended();
    if (!url_or_path || !url_or_path[0]) return false;
    char *argv[] = {(char *)"xdg-open", (char *)url_or_path, nullptr};
    return os_spawn_detached(argv, nullptr) == 0;
}

i32 os_shell_open_watched(const char *path) {
    os_spawn_reap_ended();
    // A refused path gives 0 without a log line; only a failed start is logged below.
    if (!path || !path[0] || strlen(path) >= OS_SHELL_PATH_MAX) return 0;
    char *argv[] = {(char *)"xdg-open", (char *)path, nullptr};
    i32 pid = 0;
    int err = os_spawn_watched(argv, nullptr, &pid);
    if (err) {
        LOG_ERROR("os", "os_shell_open: could not start xdg-open for '%' (error %)", path, err);
        return 0;
    }
    return pid;
}

bool os_shell_open_path(const char *path) {
    if (!path || strlen(path) >= OS_SHELL_PATH_MAX) return false;
    return os_shell_open(path);
}

static bool os__has_prefix_nocase(const char *text, u32 length, const char *prefix) {
    u32 n = (u32)strlen(prefix);
    if (length < n) return false;
    for (u32 i = 0; i < n; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool os_shell_url_is_web(const char *text, u32 length) {
    if (!text) return false;
    u32 scheme = os__has_prefix_nocase(text, length, "http://")    ? 7
                 : os__has_prefix_nocase(text, length, "https://") ? 8
                                                                    : 0;
    if (scheme == 0 || length == scheme) return false;
    for (u32 i = 0; i < length; i++) {
        // Unsigned, because where char is signed the bytes of non-ASCII UTF-8 text would be
        // negative and count as below 0x20. A zero byte is refused too, so the C string made from
        // the text later cannot end before `length`.
        u8 c = (u8)text[i];
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool os_shell_open_url(const char *text, u32 length) {
    if (!os_shell_url_is_web(text, length)) {
        LOG_WARN("os", "os_shell_open_url: refused a text that is not an http or https address (% bytes)", length);
        return false;
    }
    // Only the `length` bytes that were checked reach the handler: the text
    // need not end there.
    char *copy = (char *)os_small_alloc((u64)length + 1);
    if (!copy) return false;
    memcpy(copy, text, length);
    bool ok = os_shell_open(copy);
    os_small_free(copy);
    return ok;
}

// ---- shortcuts ----

// Given, valid and below `limit` units with its terminator.
static bool os__fits(const char *text, u32 limit) {
    u32 units = 0;
    // The limit counts UTF-16 units, not bytes: a two-byte "é" is one unit, and a four-byte
    // character takes two. With limit 1024 the longest accepted text has 1023 units.
    return text && os__utf16_units(text, &units) && units + 1 <= limit;
}

// A value of the entry's string type: backslash and line breaks escaped, a
// leading blank kept.
static void os__desktop_value(StringBuilder *sb, const char *text) {
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '\\': sb_append_cstr(sb, "\\\\"); break;
        case '\n': sb_append_cstr(sb, "\\n"); break;
        case '\t': sb_append_cstr(sb, "\\t"); break;
        case '\r': sb_append_cstr(sb, "\\r"); break;
        case ' ':
            // Only a blank at the start needs the escape, as readers of the format drop blanks
            // after the '='. Later ones are written as they are.
            if (p == text) sb_append_cstr(sb, "\\s");
            else sb_append_char(sb, ' ');
            break;
        default: sb_append_char(sb, *p); break;
        }
    }
}

static bool os__exec_needs_quotes(const char *arg) {
    // An empty argument has to appear as "" or it would vanish between the blanks of the line.
    if (!arg[0]) return true;
    for (const char *p = arg; *p; p++) {
        if ((u8)*p < 0x20 || strchr(" \"'\\><~|&;$*?#()`", *p)) return true;
    }
    return false;
}

// One argument of the Exec line before the value escape: quoted when it holds
// a reserved character, with '"', '`', '$' and '\' escaped inside the quotes;
// '%' doubled so it is never taken for a field code.
static void os__exec_arg(StringBuilder *sb, const char *arg) {
    bool quote = os__exec_needs_quotes(arg);
    if (quote) sb_append_char(sb, '"');
    for (const char *p = arg; *p; p++) {
        // Handled before the quoting test, since '%' is doubled both inside and outside quotes:
        // 50% becomes 50%% and needs no quotes of its own.
        if (*p == '%') {
            sb_append_cstr(sb, "%%");
            continue;
        }
        if (quote && strchr("\"`$\\", *p)) sb_append_char(sb, '\\');
        sb_append_char(sb, *p);
    }
    if (quote) sb_append_char(sb, '"');
}

// Joins the target and the split arguments with blanks. The result still needs the escape of
// os__desktop_value, which doubles the backslashes added here: the argument a$b becomes "a\$b"
// here and "a\\$b" in the file.
static String os__exec_line(Allocator a, const char *target, const char *arguments) {
    Allocator sb_alloc = a;
    StringBuilder sb;
    sb_create(&sb, 256, &sb_alloc);
    os__exec_arg(&sb, target);
    if (arguments && arguments[0]) {
        // The arguments are a command line's tail: split them as such.
        u32 count = 0;
        // The leading "x" stands where a command line has its program name, so the real arguments
        // start at index 1 and the loop skips index 0.
        char **argv = os_command_line_split(format_string(a, "x %", arguments).value, a, &count);
        for (u32 i = 1; i < count; i++) {
            sb_append_char(&sb, ' ');
            os__exec_arg(&sb, argv[i]);
        }
    }
    return sb_string(&sb);
}

static void os__desktop_line(StringBuilder *sb, const char *key, const char *value) {
    sb_append_cstr(sb, key);
    sb_append_char(sb, '=');
    os__desktop_value(sb, value);
    sb_append_char(sb, '\n');
}

// "<folder>/<name>.desktop", its folder and the display name for a link
// path. Only "/" separates: a backslash is an ordinary byte of a Linux file name.
struct OsDesktopPath {
    const char *path;
    const char *folder; // empty for a bare name
    const char *name;
};

static OsDesktopPath os__desktop_path(Allocator a, const char *link_path) {
    String stem = str(link_path);
    if (str_ends_with(stem, str(".lnk"))) stem.len -= 4;
    else if (str_ends_with(stem, str(".desktop"))) stem.len -= 8;
    u32 slash = stem.len;
    while (slash > 0 && stem.value[slash - 1] != '/') slash--;
    OsDesktopPath out;
    out.path = format_string(a, "%.desktop", stem).value;
    // `slash` is the index just after the last "/". For "menu/App.lnk" it is 5, giving the folder
    // "menu" and the name "App". For "/App.lnk" it is 1, and the "/" is kept, because an empty
    // folder would mean a bare name.
    out.folder = cstr_dup(a, stem.value, slash > 1 ? slash - 1 : slash);
    out.name = cstr_dup(a, stem.value + slash, stem.len - slash);
    return out;
}

bool os_create_shortcut(const char *link_path, const char *target, const char *arguments,
                        const char *working_folder, const char *description, const char *icon_path) {
    if (!link_path || !target) return false;
    // The target and the link path are required, so a bad one ends the call. The optional texts go
    // through the same test further down, but there a failure only drops their line.
    if (!os__fits(target, 1024)) {
        LOG_ERROR("os", "os_create_shortcut: target path too long");
        return false;
    }
    if (!os__fits(link_path, 1024)) {
        LOG_ERROR("os", "os_create_shortcut: lnk path too long");
        return false;
    }
    Arena *arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
    if (!arena) return false;
    Allocator a = allocator_arena(arena);

    OsDesktopPath where = os__desktop_path(a, link_path);
    StringBuilder sb;
    sb_create(&sb, 1024, &a);
    sb_append_cstr(&sb, "[Desktop Entry]\nType=Application\nVersion=1.0\n");
    os__desktop_line(&sb, "Name", where.name);
    if (os__fits(description, 256)) os__desktop_line(&sb, "Comment", description);
    String exec = os__exec_line(a, target, os__fits(arguments, 1024) ? arguments : nullptr);
    // The Exec value is escaped twice by design: once for its own quoting in os__exec_arg, then as
    // a plain string value here. Both layers are undone by whoever reads the entry.
    os__desktop_line(&sb, "Exec", str_to_cstr(exec, a));
    if (os__fits(working_folder, 1024)) os__desktop_line(&sb, "Path", working_folder);
    if (os__fits(icon_path, 1024)) os__desktop_line(&sb, "Icon", icon_path);
    sb_append_cstr(&sb, "Terminal=false\n");

    // The Start menu folder always exists on Windows; its Linux counterpart
    // may not yet.
    bool ok = (!where.folder[0] || os_directory_create(where.folder)) && os_write_file(where.path, sb.buf, sb.len) &&
              os_set_executable(where.path);
    if (!ok) LOG_ERROR("os", "os_create_shortcut: IPersistFile_Save failed (hr %)", fmt_hex(0x80004005u));
    arena_destroy(arena);
    return ok;
}

// ---- display ----

void os_window_keep_for_exec(b32 keep) {
    const OsWindowBackend *b = g_window_backend.load();
    if (b && b->keep_for_exec) b->keep_for_exec(keep);
}

f32 os_monitor_refresh_rate(void *window) {
    if (!window) return 0;
    const OsWindowBackend *b = g_window_backend.load();
    if (!b || !b->refresh_rate) return 0;
    // A NaN also fails the comparison below and gives 0.
    f32 hz = b->refresh_rate(window);
    return hz > 1 ? hz : 0;
}

// ---- pickers ----

enum { OS_PICK_FOLDER_MAX = 1024 };
// The result code of a path that does not fit the result buffer
// (ERROR_INSUFFICIENT_BUFFER, as a Windows build reports it).
constexpr i32 OS_PICK_ERROR_INSUFFICIENT_BUFFER = 122;
// zenity's exit code when the user cancels or closes the dialog.
constexpr i32 OS_ZENITY_CANCELLED = 1;

// Filled by pick_begin, written by the pick thread until it sets `finished`, then read by
// os_pick_poll. Each run of os__pick_run ends with just one of `done`, `cancelled` or
// `failed_step` set. The texts and the result buffer live in the pick arena.
struct OsPickRequest {
    const char *title;          // null: none
    const char *default_folder; // null: none
    char *result;               // OS_PICK_RESULT_SIZE bytes
    u32 result_capacity;
    b32 done;
    b32 cancelled;
    // Meaningful only with failed_step: an errno value, zenity's exit code or
    // OS_PICK_ERROR_INSUFFICIENT_BUFFER, depending on the step.
    i32 result_code;
    const char *failed_step; // null: none
    b32 pick_files;
    const char *filter; // zenity's "<name> | <pattern> <pattern>"; null: none
};

// One slot for one pick. A non-null `thread` means that a pick is running or its outcome has not
// been polled. Only `finished` is atomic, so pick_begin and os_pick_poll must not run at the same
// time.
static struct {
    Arena *arena; // "os: pick"
    OsThread *thread;
    std::atomic<u32> finished;
    OsPickRequest request;
} g_pick;

// Keeps the pointer to `step`, so it must outlive the pick; the callers pass string literals.
static void os__pick_fail(OsPickRequest *r, const char *step, i32 code) {
    r->failed_step = step;
    r->result_code = code;
}

static char **os__zenity_argv(const OsPickRequest *r, Allocator a) {
    // Eight slots cover every case: six optional or fixed arguments at most and the null that ends
    // the list. Raise the count when adding an option.
    char **argv = alloc_array<char *>(a, 8);
    u32 n = 0;
    argv[n++] = (char *)"zenity";
    argv[n++] = (char *)"--file-selection";
    if (!r->pick_files) argv[n++] = (char *)"--directory";
    if (r->title) argv[n++] = (char *)format_string(a, "--title=%", r->title).value;
    const char *folder = r->default_folder;
    u32 folder_len = folder ? (u32)strlen(folder) : 0;
    // An empty folder, or one of 1024 bytes or more, is left out, and the dialog opens without a
    // starting place.
    if (folder_len > 0 && folder_len < OS_PICK_FOLDER_MAX) {
        // A trailing "/" opens the dialog inside the folder rather than on it.
        const char *slash = folder[folder_len - 1] == '/' ? "" : "/";
        argv[n++] = (char *)format_string(a, "--filename=%%", folder, slash).value;
    }
    if (r->filter) argv[n++] = (char *)format_string(a, "--file-filter=%", r->filter).value;
    argv[n] = nullptr;
    return argv;
}

// Reads until the end of the output; false when it holds more than `capacity` bytes.
static bool os__read_all(i32 fd, char *buffer, u32 capacity, u32 *length) {
    u32 len = 0;
    for (;;) {
        char extra;
        // Once the buffer is full, one more byte is read into `extra` to tell an exact fit from an
        // overflow. With capacity 4, "abcd" followed by the end returns true and length 4, while
        // "abcde" puts the 'e' in `extra` and returns false.
        char *at = len < capacity ? buffer + len : &extra;
        ssize_t n = read(fd, at, len < capacity ? capacity - len : 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (at == &extra) return false;
        len += (u32)n;
    }
    *length = len;
    return true;
}

// Returns the raw wait status, which the caller takes apart with WIFEXITED and WEXITSTATUS. A wait
// cut short by a signal is started again.
static int os__wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

static void os__pick_run(OsPickRequest *r) {
    i32 read_end = 0, write_end = 0;
    if (!os_pipe_create(&read_end, &write_end)) {
        os__pick_fail(r, "pipe", errno);
        return;
    }
    OsSpawnDesc s = os_spawn_quiet_desc(os__zenity_argv(r, allocator_arena(g_pick.arena)), OsSpawnGroup::hubs);
    s.stdout_fd = write_end;
    i32 pid = 0;
    int err = os_spawn(&s, &pid);
    // The parent must give up its write end before reading: while it stayed open, the read would
    // never see the end of the output, even after zenity had exited.
    os_pipe_close(&write_end);
    if (err) {
        os_pipe_close(&read_end);
        // No picker on this desktop ends the pick as a cancel would.
        if (err == ENOENT) r->cancelled = 1;
        else os__pick_fail(r, "posix_spawn", err);
        return;
    }
    u32 len = 0;
    // The output is read before the wait. The other way round, zenity could block on a full pipe
    // while this thread waited for it to exit.
    bool fits = os__read_all(read_end, r->result, r->result_capacity, &len);
    os_pipe_close(&read_end);
    // The rest of an oversized output is not read, so the child is killed to let the wait below
    // end; the wait is still needed to reap it.
    if (!fits) kill(pid, SIGKILL);
    int status = os__wait_child(pid);
    if (!fits) {
        os__pick_fail(r, "zenity output (path too long?)", OS_PICK_ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    // A dialog ended by a signal counts as cancelled, like one the user closed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == OS_ZENITY_CANCELLED) {
        r->cancelled = 1;
        return;
    }
    if (WEXITSTATUS(status) != 0) {
        os__pick_fail(r, "zenity", WEXITSTATUS(status));
        return;
    }
    if (len > 0 && r->result[len - 1] == '\n') len--;
    // No room is left for the terminator. With the capacity of 98302 bytes, a path of 98301 bytes
    // and its newline fill the buffer exactly and still pass, because the newline has just been
    // dropped; 98302 bytes without a newline fail here.
    if (len == r->result_capacity) {
        os__pick_fail(r, "zenity output (path too long?)", OS_PICK_ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    r->result[len] = 0;
    if (len == 0) r->cancelled = 1;
    else r->done = 1;
}

static void os__pick_thread(void *user) {
    os__pick_run((OsPickRequest *)user);
    // Must stay the last step: the release store makes the request's fields visible to the poll
    // that reads 1, and after it the caller may reuse the request and its arena.
    g_pick.finished.store(1, std::memory_order_release);
}

// zenity's filter form, "<name> | *.png *.jpg", from "*.png;*.jpg".
static const char *os__zenity_filter(Allocator a, const char *name, const char *pattern) {
    // Without a usable name and pattern the result is null and the dialog shows no filter. For the
    // name "Images", the pattern "*.png; *.jpg;" gives "Images | *.png *.jpg": blanks around a
    // piece are trimmed and empty pieces skipped.
    if (!name || !pattern || !os__utf8_valid(name) || !os__utf8_valid(pattern)) return nullptr;
    StringBuilder sb;
    sb_create(&sb, 64, &a);
    sb_format(&sb, "% |", name);
    StrSplitIter it;
    str_split_init(&it, str(pattern), str(";"));
    String piece;
    while (str_split_next(&it, &piece)) {
        while (piece.len && piece.value[0] == ' ') piece = str_skip(piece, 1);
        while (piece.len && piece.value[piece.len - 1] == ' ') piece.len--;
        if (piece.len) sb_format(&sb, " %", piece);
    }
    return sb.buf;
}

bool pick_begin(const char *title, const char *default_folder, b32 pick_files, const char *filter_name,
                const char *filter_pattern) {
    if (g_pick.thread) return false;
    if (!g_pick.arena) {
        g_pick.arena = ARENA_CREATE(JX_MIB(1), JX_KIB(64));
        if (!g_pick.arena) return false;
        arena_set_name(g_pick.arena, "os: pick");
    }
    // Frees the texts and result of the last pick. The test of `thread` above is what permits
    // this: it is null only when no pick thread still works in the arena.
    arena_reset(g_pick.arena);
    Allocator a = allocator_arena(g_pick.arena);

    OsPickRequest *r = &g_pick.request;
    *r = {};
    r->filter = pick_files ? os__zenity_filter(a, filter_name, filter_pattern) : nullptr;
    // Copied because the thread reads the texts after this call has returned, when the caller's
    // strings may be gone.
    r->title = title ? cstr_dup(a, title, (u32)strlen(title)) : nullptr;
    r->default_folder = default_folder ? cstr_dup(a, default_folder, (u32)strlen(default_folder)) : nullptr;
    r->result = alloc_array<char>(a, OS_PICK_RESULT_SIZE);
    r->result_capacity = OS_PICK_RESULT_SIZE;
    r->pick_files = pick_files;

    // Cleared before the thread starts; a 1 left from the last pick would let the next poll read
    // an unfinished result.
    g_pick.finished.store(0, std::memory_order_relaxed);
    g_pick.thread = os_thread_start(os__pick_thread, r);
    if (!g_pick.thread) {
        LOG_ERROR("os", "pick_begin: failed to create dialog thread");
        return false;
    }
    os_thread_set_name(g_pick.thread, "picker");
    return true;
}

bool os_pick_file_begin(const char *title, const char *default_folder, const char *filter_name,
                        const char *filter_pattern) {
    return pick_begin(title, default_folder, 1, filter_name, filter_pattern);
}

bool os_pick_folder_begin(const char *title, const char *default_folder) {
    return pick_begin(title, default_folder, 0, nullptr, nullptr);
}

OsPickStatus os_pick_poll(char *out, u32 size) {
    if (!g_pick.thread) return OS_PICK_NONE;
    if (!g_pick.finished.load(std::memory_order_acquire)) return OS_PICK_PENDING;
    // From here the slot is free, whatever the outcome below, so the next poll returns
    // OS_PICK_NONE unless a new pick was begun.
    os_thread_release(g_pick.thread);
    g_pick.thread = nullptr;

    const OsPickRequest *r = &g_pick.request;
    if (r->done) {
        u32 len = (u32)strlen(r->result);
        // The path needs len + 1 bytes: a buffer of 1024 takes up to 1023. A longer path is logged
        // and reported as cancelled, and cannot be asked for again with a larger buffer.
        if (out && len < size) {
            memcpy(out, r->result, (u64)len + 1);
            return OS_PICK_PICKED;
        }
        LOG_ERROR("os", "os_pick_poll: path too long (% bytes)", len);
        return OS_PICK_CANCELLED;
    }
    // A cancel ends quietly; only a recorded failed step is logged, though the caller sees the
    // same status for both.
    if (r->cancelled || !r->failed_step) return OS_PICK_CANCELLED;
    LOG_ERROR("os", "os_pick_poll: % failed (hr %)", r->failed_step, fmt_hex((u32)r->result_code));
    return OS_PICK_CANCELLED;
}
