/*
 * Prepares what a diagnostics upload carries and looks after the files and handles around it.
 * Redaction walks the text once, asks several matchers at each position where a home path ends,
 * and compacts the text in place. Stale claims are recognised from the file name alone, while
 * pruning goes by modification time. The two functions that end a read or a request are meant to
 * be polled: false means ask again later, true means the handle has been given up and set to null.
 */
#include "lib/diagnostics_identity.h"

#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"

// Room for the running user's home folder path.
enum { REDACT_HOME_SIZE = 1024 };

// ---- build identity ----

const char *build_origin() { return "source"; }
const char *build_edition() { return ""; }
const char *build_product_name() { return "Tolvar Studio"; }

// ---- machine identifier ----

u64 machine_id_hash_of(const char *id_text, u32 len) {
    // Hashed ahead of the id, so the result differs from a plain hash of the same id. Changing
    // this text changes the identifier of every machine.
    static const char prefix[] = "jx-telemetry-v1:";
    u64 h = reflect_name_hash_more(REFLECT_NAME_HASH_BASIS, prefix, sizeof prefix - 1);
    if (!id_text || len == 0) return reflect_name_hash_more(h, "unknown", 7);
    return reflect_name_hash_more(h, id_text, len);
}

u64 machine_id_hash() {
    char id[128];
    u32 len = os_machine_guid(id, sizeof id);
    return machine_id_hash_of(id, len);
}


void machine_id_format_hex(u64 id, char out[17]) {
    u8 bytes[8];
    // Shifts run from 56 down to 0, so the digit order does not depend on the processor's byte
    // order.
    for (u32 i = 0; i < 8; i++) bytes[i] = (u8)(id >> (56 - 8 * i));
    hex_encode_lower(bytes, 8, out);
}

void machine_id_hex(char out[17]) { machine_id_format_hex(machine_id_hash(), out); }

// ---- redaction ----

static bool redact__is_word_byte(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Bytes from 0x80 up belong to UTF-8 sequences; counting them keeps a name with accented letters
// in one piece.
static bool redact__is_name_byte(u8 c) { return redact__is_word_byte(c) || c >= 0x80; }

// Ends a Windows user name. A blank is not a stop, because such names may contain one; the caller
// decides what a blank means.
static bool redact__is_stop_byte(u8 c) {
    if (c < 0x20 || c == '"') return true;
    static const char stops[] = "*+,/:;<=>?[\\]|";
    for (u32 i = 0; i < sizeof stops - 1; i++)
        if (c == (u8)stops[i]) return true;
    return false;
}

static u8 redact__lower(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; }

// Only the text is folded to lower case, so `prefix` must already be lower case.
static bool redact__has_prefix_nocase(const char *text, u32 len, u32 pos, const char *prefix) {
    u32 n = (u32)strlen(prefix);
    if (pos + n > len) return false;
    for (u32 i = 0; i < n; i++)
        if (redact__lower((u8)text[pos + i]) != (u8)prefix[i]) return false;
    return true;
}

// End of "/users/<name>" or "/home/<name>" at `pos`, or 0 (no prefix, or an
// empty name).
static u32 redact__unix_home_end(const char *text, u32 len, u32 pos) {
    // The closing slash is part of each prefix, so "/homestead" does not match.
    static const char *const prefixes[] = {"/users/", "/home/"};
    for (const char *prefix : prefixes) {
        if (!redact__has_prefix_nocase(text, len, pos, prefix)) continue;
        u32 start = pos + (u32)strlen(prefix);
        u32 end = start;
        while (end < len && redact__is_name_byte((u8)text[end])) end++;
        return end > start ? end : 0;
    }
    return 0;
}

// The running user's home folder is redacted wherever it stands as a whole
// path piece, so homes outside /home (such as /root) do not leak either.
static u32 redact__own_home_end(const char *text, u32 len, u32 pos, const char *home, u32 home_len) {
    if (home_len == 0 || pos + home_len > len) return 0;
    // The match must not begin inside a longer path or word: with a home of "/root", the end of
    // "/mnt/root" is left alone. The check after the comparison likewise rejects "/rootfs" but
    // accepts "/root/x".
    if (pos > 0) {
        u8 before = (u8)text[pos - 1];
        if (redact__is_name_byte(before) || before == '/') return 0;
    }
    if (memcmp(text + pos, home, home_len) != 0) return 0;
    u32 end = pos + home_len;
    if (end < len && redact__is_name_byte((u8)text[end])) return 0;
    return end;
}

// $HOME without trailing "/"; empty unless it is an absolute path below "/".
static u32 redact__read_home(char *out, u32 size) {
    u32 n = os_env_get("HOME", out, size);
    while (n > 0 && out[n - 1] == '/') n--;
    // A home of "/" has been trimmed to nothing by now and is refused, as otherwise every path
    // would match.
    if (n < 2 || out[0] != '/') return 0;
    out[n] = 0;
    return n;
}

static u32 redact__separator_len(const char *text, u32 len, u32 pos) {
    if (pos >= len) return 0;
    if (text[pos] == '/') return 1;
    if (text[pos] != '\\') return 0;
    // A doubled backslash, as in escaped strings, counts as one separator of length 2.
    return pos + 1 < len && text[pos + 1] == '\\' ? 2 : 1;
}

// For "C:\Users\me\x" at 0, the first separator is at 2, "users" starts at 3, the name starts at 9
// and the result is 11, the index of the backslash after "me".
u32 redact_match_drive_home(const char *text, u32 len, u32 pos) {
    if (pos + 2 >= len) return 0;
    u8 drive = redact__lower((u8)text[pos]);
    if (drive < 'a' || drive > 'z' || text[pos + 1] != ':') return 0;
    u32 sep = redact__separator_len(text, len, pos + 2);
    if (sep == 0) return 0;
    u32 p = pos + 2 + sep;
    if (!redact__has_prefix_nocase(text, len, p, "users")) return 0;
    p += 5;
    sep = redact__separator_len(text, len, p);
    if (sep == 0) return 0;
    u32 start = p + sep;
    u32 end = start;
    while (end < len && end - start < 64 && !redact__is_stop_byte((u8)text[end])) end++;
    // A separator after the name proves where it ends, so blanks inside it are kept. Without one
    // the text may run on as prose, and the name is cut at the first blank: "C:\Users\me logged
    // in" ends after "me".
    if (end < len && (text[end] == '/' || text[end] == '\\')) return end > start ? end : 0;
    u32 name_end = start;
    while (name_end < end && text[name_end] != ' ') name_end++;
    return name_end > start ? name_end : 0;
}

// Each match is longer than the "~" that replaces it, so `j` never passes `i` and unread text is
// not overwritten. The byte before `i` also keeps its original value, which the matchers rely on
// when they look back. "/home/me/x" becomes "~/x", 10 bytes to 3.
static u32 redact__apply(char *text, u32 len, const char *home, u32 home_len) {
    u32 i = 0, j = 0;
    while (i < len) {
        // The longer of the two home forms wins, so a $HOME of "/home" or one
        // with a blank in its name gives away no part of a user name.
        u32 end = max_u32(redact__own_home_end(text, len, i, home, home_len), redact__unix_home_end(text, len, i));
        // A drive letter must not follow a word byte, or the last letter of a longer word before a
        // colon would pass for a drive.
        if (!end && !(i > 0 && redact__is_word_byte((u8)text[i - 1]))) end = redact_match_drive_home(text, len, i);
        if (end) {
            text[j++] = '~';
            i = end;
        } else {
            text[j++] = text[i++];
        }
    }
    return j;
}

// No NUL is written after the shortened text, so callers must go by the returned length.
u32 redact_home_paths(char *text, u32 len) {
    if (!text || len == 0) return 0;
    char home[REDACT_HOME_SIZE];
    u32 home_len = redact__read_home(home, sizeof home);
    return redact__apply(text, len, home, home_len);
}

// The cut may fall in the middle of a path, where the matchers could not recognise the rest, so
// the partial first line goes. In "ab\nxyz" the first 3 bytes are skipped and "xyz" is moved; the
// ranges can overlap, hence memmove.
u32 redact_home_paths_tail(char *text, u32 len) {
    if (!text) return 0;
    const char *nl = (const char *)memchr(text, '\n', len);
    if (!nl) return 0;
    u32 skip = (u32)(nl - text) + 1;
    memmove(text, text + skip, len - skip);
    return redact_home_paths(text, len - skip);
}

// ---- the web service ----

#ifndef TOLVAR_API_BASE
#define TOLVAR_API_BASE "http://127.0.0.1:18780"
#endif

u32 diagnostics_api_base(char *out, u32 size) {
    if (!out || size == 0) return 0;
    u32 len = os_env_get("JX_API_BASE", out, size);
    if (len) return len;
    u32 need = (u32)strlen(TOLVAR_API_BASE);
    // The NUL needs room too, so an address of exactly `size` characters does not fit.
    if (need + 1 > size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out, TOLVAR_API_BASE, need + 1);
    return need;
}

// ---- the uploaders' folders ----

u64 diagnostics_file_time_ms(const char *path) {
    FileStat st = os_file_stat(path);
    return st.exists ? st.last_write_us / 1000 : 0;
}

// The result points into `path` and is empty when `path` ends in a separator.
const char *diagnostics_file_name(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

void diagnostics_prune_oldest(const char *folder, u32 keep) {
    ScratchArena scratch;
    OsDirList list = os_list_files(folder, nullptr, scratch.alloc());
    // An empty folder still asks for one element, so the allocation size is never zero.
    u64 *times = alloc_array<u64>(scratch.alloc(), list.count ? list.count : 1);
    for (u32 i = 0; i < list.count; i++) times[i] = diagnostics_file_time_ms(list.paths[i]);
    u32 left = list.count;
    while (left > keep) {
        u32 oldest = 0;
        // On equal times the file listed first goes first.
        for (u32 i = 1; i < left; i++)
            if (times[i] < times[oldest]) oldest = i;
        os_delete_file(list.paths[oldest]);
        // Closes the gap in both arrays so that paths and times stay paired. The count drops
        // whether or not the delete worked, so the loop always ends.
        for (u32 i = oldest; i + 1 < left; i++) {
            list.paths[i] = list.paths[i + 1];
            times[i] = times[i + 1];
        }
        left--;
    }
}

bool diagnostics_return_stale_claim(const char *path, u64 now) {
    const char *claim = cstr_find(path, DIAGNOSTICS_CLAIM_MARK);
    if (!claim) return false;
    u64 claimed = 0;
    for (const char *p = claim + strlen(DIAGNOSTICS_CLAIM_MARK); *p >= '0' && *p <= '9'; p++)
        claimed = claimed * 10 + (u64)(*p - '0');
    // Testing for a future claim time first keeps the unsigned subtraction from wrapping. With a
    // claim at 1000 and `now` at 700000 the age is 699000, so "a.log.claim-1000" moves back to
    // "a.log".
    if (claimed > now || now - claimed < DIAGNOSTICS_STALE_CLAIM_MS) return true;
    ScratchArena scratch;
    os_move_file(path, cstr_dup(scratch.alloc(), path, (u32)(claim - path)));
    return true;
}

// ---- sending spooled files, one at a time ----

Arena *diagnostics_uploader_arena(u64 reserve, u64 commit, const char *name) {
    Arena *arena = ARENA_CREATE(reserve, commit);
    if (!arena) return nullptr;
    arena->commit_step = commit;
    if (name) {
        arena_set_name(arena, name);
        arena_register(arena);
    }
    return arena;
}

bool diagnostics_read_end(OsReadJob **read, OsFileData *out) {
    u32 state = os_read_poll(*read);
    if (state == OS_READ_IN_FLIGHT) return false;
    *out = {};
    // A successful take ends the job's use here; in every other case the job must be released and
    // `out` is cleared again.
    bool taken = state == OS_READ_DONE && os_read_take(*read, out);
    if (!taken) {
        os_read_release(*read);
        *out = {};
    }
    *read = nullptr;
    return true;
}

bool diagnostics_request_end(HttpRequest **request, i32 *status) {
    i32 state = os_http_poll(*request);
    if (state == HTTP_STATE_IN_FLIGHT) return false;
    *status = state == HTTP_STATE_DONE ? os_http_status(*request) : -1;
    // The status has to be fetched before this, while the request still exists.
    os_http_release(*request);
    *request = nullptr;
    return true;
}

// Both handles end up null, so a second call does nothing.
void diagnostics_uploader_stop(HttpRequest **request, OsReadJob **read) {
    if (*request) {
        os_http_cancel(*request);
        os_http_release(*request);
        *request = nullptr;
    }
    if (*read) os_read_release(*read);
    *read = nullptr;
}
