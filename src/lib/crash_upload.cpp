// The crash uploader: one run over the pending records, one step a frame.
#include "lib/crash_report_internal.h"
#include "lib/crypto.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/telemetry.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"

// Sends pending crash records to the service, then the session log each one names, and finishes
// each stored record with a telemetry event. Creation repairs leftovers and builds a sorted list.
// Each pump call then runs one state: pick, read record, send record, read log, send log, and back
// to pick. A record is renamed to a claim name while worked on, then gets its pending name back or
// is filed in the sent folder. All progress lives in one CrashUploader without locks, so its calls
// must not overlap.
static constexpr u64 CRASH_UPLOADER_RESERVE = JX_MIB(1);
static constexpr u64 CRASH_UPLOADER_COMMIT = JX_KIB(64);
static constexpr u64 CRASH_READ_RESERVE = JX_MIB(64);
static constexpr u64 CRASH_READ_COMMIT = JX_MIB(1);
static constexpr u32 CRASH_SHA_SLICE = 4194304;
static constexpr u32 CRASH_EVENT_SCRATCH = 4096;
static constexpr u32 CRASH_TOP_FRAMES = 5;

// Feeds the hash in slices of at most 4 MiB, so 10 MiB goes in as 4, 4 and 2. A length of 0 skips
// the loop and gives the digest of an empty message, without reading `body`.
void crash_body_sha512_hex(const void *body, u64 length, char out[129]) {
    CryptoSha512Ctx ctx;
    crypto_sha512_init(&ctx);
    const u8 *p = (const u8 *)body;
    for (u64 done = 0; done < length;) {
        u64 n = min_u64(length - done, CRASH_SHA_SLICE);
        crypto_sha512_update(&ctx, p + done, n);
        done += n;
    }
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512_final(&ctx, digest);
    crypto_sha512_hex(digest, out);
}

// ---- small pieces ----

static char *crash_dup_string(CrashUploader *u, const char *text) {
    return (char *)format_string(u->allocator, "%", text).value;
}

// An empty claimed_path means nothing is claimed. Clearing it here makes a second call do nothing,
// so error paths and destroy can both call this.
static void crash_claim_release(CrashUploader *u) {
    if (u->claimed_path[0]) os_move_file(u->claimed_path, u->pending_name);
    u->claimed_path[0] = 0;
}

// Files the claimed record under the sent folder: as sent with its own name,
// or as refused with ".rejected" in place of ".jxcrash".
static void crash_record_move_sent(CrashUploader *u, bool refused) {
    ScratchArena scratch;
    const char *name = diagnostics_file_name(u->pending_name);
    u32 name_len = (u32)strlen(name);
    // ".jxcrash" is 8 characters: "ab.jxcrash" is cut from 10 to 2 and becomes "ab.rejected".
    if (refused && name_len > 8) name_len -= 8;
    String target = format_string(scratch.alloc(), "%/%%", (const char *)u->sent_folder, fmt_sized(name, name_len),
                                  refused ? ".rejected" : "");
    // Clears an earlier file of the same name out of the way before the move.
    os_delete_file(target.value);
    // Stamps the file with the time of filing, milliseconds times 1000 giving microseconds, so its
    // age in the sent folder counts from now and not from the crash. If the move fails the record
    // is deleted, because leaving it claimed could bring it back to be sent again.
    if (os_move_file(u->claimed_path, target.value)) os_set_file_time(target.value, os_unix_time_ms() * 1000);
    else os_delete_file(u->claimed_path);
    u->claimed_path[0] = 0;
    diagnostics_prune_oldest(u->sent_folder, CRASH_UPLOAD_SENT_KEEP);
}

// ---- the repair scan ----

static void crash__return_stale_claims(CrashUploader *u, u64 now) {
    ScratchArena scratch;
    OsDirList list = os_list_files(u->pending_folder, nullptr, scratch.alloc());
    for (u32 i = 0; i < list.count; i++) {
        char *path = list.paths[i];
        if (diagnostics_return_stale_claim(path, now)) continue;
        // A record still under its temporary name is taken as finished once it has gone 60 seconds
        // without a write; a younger one may still be being written. Dropping the 4 characters of
        // ".tmp" gives it the name that the listing looks for. A file time in the future leaves it
        // alone, and the test order keeps the unsigned subtraction from wrapping.
        if (cstr_ends_with(path, ".jxcrash.tmp")) {
            u64 written = diagnostics_file_time_ms(path);
            if (now >= written && now - written >= CRASH_UPLOAD_STALE_TEMP_MS) {
                u32 len = (u32)strlen(path);
                char *record = cstr_dup(scratch.alloc(), path, len - 4);
                os_move_file(path, record);
            }
        }
    }
}

static void crash_uploader_scan(CrashUploader *u) {
    u64 now = os_unix_time_ms();
    // Must come before the listing, so that returned claims and renamed temporaries are part of
    // this run.
    crash__return_stale_claims(u, now);
    OsDirList list = os_list_files(u->pending_folder, ".jxcrash", u->allocator);
    u->pending = alloc_array<char *>(u->allocator, list.count ? list.count : 1);
    u64 *times = alloc_array<u64>(u->allocator, list.count ? list.count : 1);
    u->pending_count = 0;
    for (u32 i = 0; i < list.count; i++) {
        u64 t = diagnostics_file_time_ms(list.paths[i]);
        // Records older than 30 days are deleted unsent. A time of 0 or one in the future is never
        // treated as too old, and checking `t < now` first keeps the subtraction from wrapping.
        if (t && t < now && now - t > CRASH_UPLOAD_MAX_AGE_MS) {
            os_delete_file(list.paths[i]);
            continue;
        }
        // Oldest first; equal times keep their listing order.
        u32 j = u->pending_count++;
        // Insertion sort over two parallel arrays: times 30, 10, 20 end as 10, 20, 30. The strict
        // comparison is what leaves equal times in place.
        while (j > 0 && times[j - 1] > t) {
            u->pending[j] = u->pending[j - 1];
            times[j] = times[j - 1];
            j--;
        }
        u->pending[j] = list.paths[i];
        times[j] = t;
    }
}

// ---- create and destroy ----

static bool crash__backoff_fresh(const char *marker) {
    FileStat st = os_file_stat(marker);
    if (!st.exists) return false;
    u64 now = os_unix_time_ms();
    u64 t = st.last_write_us / 1000;
    return now >= t && now - t < CRASH_UPLOAD_BACKOFF_MS;
}

CrashUploader *crash_uploader_create(const CrashUploaderConfig *config) {
    if (!config || !config->bearer_token || strlen(config->bearer_token) != TELEMETRY_TOKEN_LENGTH) return nullptr;
    char root[CRASH_PATH_SIZE];
    if (config->data_folder) {
        // A folder that fills the buffer may have been cut, so it is refused: the longest accepted
        // is 1,022 bytes.
        if (cstr_copy(root, config->data_folder, sizeof root) + 1 >= sizeof root) return nullptr;
    } else if (!os_data_root(root, sizeof root)) {
        return nullptr;
    }
    Arena *arena = diagnostics_uploader_arena(CRASH_UPLOADER_RESERVE, CRASH_UPLOADER_COMMIT, "crash uploader");
    if (!arena) return nullptr;
    Allocator a = allocator_arena(arena);
    CrashUploader *u = alloc_struct<CrashUploader>(a);
    u->arena = arena;
    u->allocator = a;
    if (config->base_url) {
        u->base_url = crash_dup_string(u, config->base_url);
    } else {
        char base[CRASH_PATH_SIZE];
        diagnostics_api_base(base, sizeof base);
        u->base_url = crash_dup_string(u, base);
    }
    u->bearer = (char *)format_string(a, "Bearer %", config->bearer_token).value;
    u->pending_folder = (char *)format_string(a, "%/crashes/pending", (const char *)root).value;
    u->sent_folder = (char *)format_string(a, "%/crashes/sent", (const char *)root).value;
    // The account id is part of the name, so a failed run of one account does not hold back
    // another.
    u->backoff_marker =
        (char *)format_string(a, "%/crashes/send_backoff_%", (const char *)root, fmt_hex(config->account_id)).value;
    u->account_id = config->account_id;
    u->telemetry = config->telemetry;
    // Holds what belongs to a single record (file bytes, scrubbed body, log tail) and is reset at
    // each pick, while the other arena keeps the list and paths for the whole run.
    u->read_arena = diagnostics_uploader_arena(CRASH_READ_RESERVE, CRASH_READ_COMMIT, nullptr);
    if (!u->read_arena) {
        // `u` itself lives in this arena, so this frees it too.
        arena_destroy(arena);
        return nullptr;
    }
    u->read_allocator = allocator_arena(u->read_arena);
    // Returns a valid uploader that has listed nothing; its first pump call reports the back-off.
    // The caller still has to destroy it.
    if (crash__backoff_fresh(u->backoff_marker)) {
        u->result = CRASH_UPLOAD_BACKING_OFF;
        return u;
    }
    crash_uploader_scan(u);
    os_directory_create(u->sent_folder);
    return u;
}

void crash_uploader_destroy(CrashUploader *u) {
    if (!u) return;
    // The order matters: a request or read in flight uses buffers in the arenas, so it is stopped
    // first. The claim is released while its paths still exist, and the arena that holds `u` goes
    // last.
    diagnostics_uploader_stop(&u->request, &u->read);
    crash_claim_release(u);
    arena_destroy(u->read_arena);
    arena_destroy(u->arena);
}

// ---- the crash event ----

static bool crash__system_module(const String path) {
    char folded[CRASH_MODULE_PATH_SIZE];
    u32 n = min_u32(path.len, sizeof folded - 1);
    for (u32 i = 0; i < n; i++) {
        char c = path.value[i];
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        folded[i] = c;
    }
    folded[n] = 0;
    static const char *const prefixes[] = {"/usr/lib/", "/system/", "/lib/", "/lib64/", "/usr/lib64/"};
    for (const char *p : prefixes)
        if (strncmp(folded, p, strlen(p)) == 0) return true;
    if (n > 8 && strstr(folded, "/windows/")) return true;
    return n == 6 && folded[0] == '[' && folded[1] == 'v';
}

// Frames outside the listed modules, in a module without a path or in a system module do not use
// up one of the five lines. Example: address 0x401234 in "/opt/game/run" with base 0x400000 gives
// "run+0x1234".
u32 crash_record_frames_summary(const CrashRecordSummary *s, char *out, u32 capacity) {
    JX_ASSERT(capacity > 0);
    u32 len = 0, lines = 0;
    out[0] = 0;
    for (u32 f = 0; f < s->frame_count && lines < CRASH_TOP_FRAMES; f++) {
        u64 addr = s->frames[f];
        const CrashModuleEntry *m = nullptr;
        for (u32 k = 0; k < s->module_count; k++) {
            const CrashModuleEntry *e = &s->modules[k];
            // Written as a subtraction after the lower bound check, because base + size could
            // overflow with values read from a record.
            if (addr >= e->base && addr - e->base < e->size) {
                m = e;
                break;
            }
        }
        if (!m || m->path.len == 0 || crash__system_module(m->path)) continue;
        String name = str_file_name(m->path);
        len += format_buf(out + len, capacity - len, lines ? "\n%+0x%" : "%+0x%", name, fmt_hex(addr - m->base));
        lines++;
    }
    return len;
}

// The order of the names must match DIAG_APP_*, since the index is the code: "hook" gives 4. An
// unknown name gives 255.
static u8 crash__app_kind_code(String kind) {
    static const char *const kinds[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
    for (u32 i = 0; i < JX_COUNT(kinds); i++)
        if (str_equal(kind, str(kinds[i]))) return (u8)i;
    return 255;
}

static void crash_uploader_telemetry_event(CrashUploader *u) {
    if (!u->telemetry) return;
    ScratchArena scratch;
    const CrashRecordSummary *s = &u->summary;
    char *frames = (char *)alloc_bytes(scratch.alloc(), 2048, 16, 0);
    u32 frames_len = crash_record_frames_summary(s, frames, 2048);
    // Hashes the module-relative lines instead of raw addresses, so the same crash gets the same
    // signature wherever its modules were loaded.
    u64 signature = reflect_name_hash_n(frames, frames_len);
    char top[600];
    // The top frame is the first summary line. When no frame made it into the summary, the raw
    // address of the first frame stands in, and without frames the text is empty.
    const char *newline = (const char *)memchr(frames, '\n', frames_len);
    if (frames_len) cstr_copy_n(top, sizeof top, frames, newline ? (u32)(newline - frames) : frames_len);
    else if (s->frame_count) format_buf(top, sizeof top, "0x%", fmt_hex(s->frames[0]));
    else top[0] = 0;

    TelemetryCrashEvent e = {};
    e.app_kind = crash__app_kind_code(s->app_kind);
    e.signal = s->signal;
    e.fault_address = s->fault_addr;
    e.signature = signature;
    // Clamped to 32 bits, which is reached after about 49.7 days.
    e.uptime_ms = s->uptime_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)s->uptime_ms;
    e.project_hash = s->project_hash;
    e.crash_id = str_to_cstr(s->id, scratch.alloc());
    e.top_frame = top;
    e.app_version = str_to_cstr(s->app_version, scratch.alloc());
    u8 *payload = (u8 *)alloc_bytes(scratch.alloc(), CRASH_EVENT_SCRATCH, 16, 0);
    u16 len = telemetry_encode_crash(payload, CRASH_EVENT_SCRATCH, &e);
    if (len) telemetry_event_append(u->telemetry, TELEMETRY_EVENT_CRASH, payload, len);
}

// ---- the session log ----

// A record names its session log by path; only a session log in the app
// data folder's "logs" is read, so a record cannot make us send another file.
static bool crash__log_path_allowed(const char *path) {
    char logs[CRASH_PATH_SIZE];
    u32 n = os_app_data_dir("logs", logs, sizeof logs);
    // The '/' right after the prefix rules out sibling folders such as "logs2". With no further
    // slash allowed in the name, "../" cannot lead out either, and links are refused because they
    // could point elsewhere.
    if (!n || strncmp(path, logs, n) != 0 || path[n] != '/') return false;
    const char *name = path + n + 1;
    if (strchr(name, '/') || strncmp(name, "session_", 8) != 0 || !cstr_ends_with(name, ".log")) return false;
    return !os_is_link(path);
}

// ---- the pump ----

static void crash__next(CrashUploader *u) {
    u->index++;
    u->state = CRASH_UPLOAD_PICK;
}

HttpRequest *diagnostics_upload_request(i32 method, const char *url, const char *bearer, const char *content_type,
                                        const void *body, u32 length, u32 timeout_s, char digest[129]) {
    crash_body_sha512_hex(body, length, digest);
    HttpHeader headers[] = {
        {"Authorization", bearer},
        {"X-Content-SHA512", digest},
        {"Content-Type", content_type},
    };
    HttpRequestDesc desc = {};
    desc.method = method;
    desc.url = url;
    desc.headers = headers;
    desc.header_count = JX_COUNT(headers);
    desc.body = (const u8 *)body;
    desc.body_size = length;
    desc.connect_timeout_s = timeout_s;
    desc.idle_timeout_s = timeout_s;
    return os_http_request(&desc);
}

// Puts the record at "/v1/crashes/<id>" and its log at the same address plus "/log". The body has
// to stay in the read arena until the request ends. u->digest is shared by both uploads, which
// works because they never run at the same time.
static bool crash_upload_post(CrashUploader *u, const char *suffix, const void *body, u32 length) {
    ScratchArena scratch;
    String url = format_string(scratch.alloc(), "%/v1/crashes/%%", (const char *)u->base_url, u->summary.id, suffix);
    u->request = diagnostics_upload_request(HTTP_PUT, url.value, u->bearer, "text/plain; charset=utf-8", body, length, 0,
                                            u->digest);
    return u->request != nullptr;
}

static void crash__file_refused(CrashUploader *u) {
    u->handled_count++;
    crash_record_move_sent(u, true);
    crash__next(u);
}

static void crash__pick(CrashUploader *u) {
    // Filed records, sent or refused, count towards the limit of 8. Those given back do not, such
    // as another account's, so they cannot use up the run.
    if (u->index >= u->pending_count || u->sent_count + u->handled_count >= CRASH_UPLOAD_RECORDS_PER_RUN) {
        u->state = CRASH_UPLOAD_DONE;
        return;
    }
    const char *path = u->pending[u->index];
    FileStat st = os_file_stat(path);
    if (!st.exists) {
        u->index++;
        return;
    }
    b32 truncated = 0;
    const FormatArg items[] = {fmt_arg(path), fmt_arg(os_unix_time_ms())};
    FormatArgs args = {items, 2};
    format_to_buffer(u->claimed_path, CRASH_UPLOAD_PATH_SIZE, "%.claim-%", &args, &truncated);
    cstr_copy(u->pending_name, path, CRASH_UPLOAD_PATH_SIZE);
    // The rename acts as the lock: when two instances try, the second no longer finds the source
    // name. On failure claimed_path must be emptied, or a later release would try to move a file
    // this uploader does not own.
    if (truncated || !os_move_file(path, u->claimed_path)) {
        u->claimed_path[0] = 0;
        u->index++;
        return;
    }
    if (st.size == 0 || st.size > CRASH_UPLOAD_MAX_RECORD) {
        LOG_WARN("lib", "crash: % is % bytes; not sent", path, st.size);
        crash__file_refused(u);
        return;
    }
    // The summary and log fields of the previous record point into this arena, so they are cleared
    // together with it.
    arena_reset(u->read_arena);
    u->summary = {};
    u->log_path = nullptr;
    u->log_bytes = nullptr;
    u->log_length = 0;
    u->log_cut = 0;
    u->read = os_start_read_file_v2(u->claimed_path, u->read_allocator);
    if (u->read) {
        u->state = CRASH_UPLOAD_READ_RECORD;
        return;
    }
    crash_claim_release(u);
    u->index++;
}

// The id becomes part of the upload's address, so it must be what the
// record writer makes: 32 lowercase hex digits, nothing that could reach
// another path of the service with our token.
static bool crash__id_valid(String id) {
    if (id.len != 32) return false;
    for (u32 i = 0; i < id.len; i++) {
        char c = id.value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

static bool crash__parse_valid(String text, Allocator a, CrashRecordSummary *out) {
    return crash_record_parse_head(text, a, out) && crash__id_valid(out->id);
}

static void crash__read_record(CrashUploader *u) {
    OsFileData data;
    if (!diagnostics_read_end(&u->read, &data)) return;
    if (!data.ok) {
        crash_claim_release(u);
        crash__next(u);
        return;
    }
    Allocator ra = u->read_allocator;
    // Parsed twice on purpose. The log's path is taken from the raw text, since scrubbing may
    // redact it, while the summary comes from the scrubbed copy, so the address, log lines and
    // telemetry use only what is being sent.
    CrashRecordSummary raw = {};
    if (!crash__parse_valid(String{(const char *)data.data, data.size}, ra, &raw)) {
        LOG_WARN("lib", "crash: % is not a crash record; not sent", (const char *)u->pending_name);
        crash__file_refused(u);
        return;
    }
    u->log_path = raw.log_file.len ? str_to_cstr(raw.log_file, ra) : nullptr;
    u->body = (char *)alloc_bytes(ra, data.size + 1, 16, 0);
    memcpy(u->body, data.data, data.size);
    u->body_length = crash_record_scrub(u->body, data.size);
    if (!crash__parse_valid(String{u->body, u->body_length}, ra, &u->summary)) {
        LOG_WARN("lib", "crash: % is not a crash record; not sent", (const char *)u->pending_name);
        crash__file_refused(u);
        return;
    }
    // A record with license 0 goes out under whichever account is running. One with license 7 seen
    // by account 9 is returned to pending, for a run of account 7.
    if (u->summary.license && u->summary.license != u->account_id) {
        u->other_account_count++;
        crash_claim_release(u);
        crash__next(u);
        return;
    }
    if (crash_upload_post(u, "", u->body, u->body_length)) {
        u->state = CRASH_UPLOAD_SEND_RECORD;
        return;
    }
    crash_claim_release(u);
    crash__next(u);
}

static void crash__start_log_read(CrashUploader *u) {
    // Set first, so that each early return below goes straight to finishing the record without a
    // log.
    u->state = CRASH_UPLOAD_SEND_LOG;
    if (!u->log_path || !crash__log_path_allowed(u->log_path)) return;
    u64 v = os_file_size(u->log_path);
    if (!v) return;
    u64 limit = str_equal(u->summary.app_kind, str("game_publish")) ? CRASH_UPLOAD_PUBLISH_LOG_TAIL
                                                                     : CRASH_UPLOAD_LOG_TAIL;
    // Reads only the end of a long log: a 300,000-byte log of a published game starts at offset
    // 37,856 and yields 262,144 bytes. Other kinds get up to 8 MiB.
    u64 w = min_u64(v, limit);
    u->log_cut = v > limit;
    u->log_bytes = (char *)alloc_bytes(u->read_allocator, w, 16, 1);
    u->read = os_start_read_range(u->log_path, v - w, (u32)w, u->log_bytes);
    if (u->read) u->state = CRASH_UPLOAD_READ_LOG;
}

static void crash__send_record(CrashUploader *u) {
    i32 status;
    if (!diagnostics_request_end(&u->request, &status)) return;
    // These answers concern the record itself, so trying again would not help; it is filed as
    // refused and the run goes on.
    if (status == 400 || status == 413) {
        LOG_WARN("lib", "crash: the store refused % (HTTP %); kept in crashes/sent", u->summary.id, status);
        u->handled_count++;
        crash_record_move_sent(u, true);
        crash__next(u);
        return;
    }
    if (status != 200 && status != 201 && status != 409) {
        // The service is away or failing: stop, and let the next 15
        // minutes of starts send nothing.
        crash_claim_release(u);
        // The empty file's write time starts the back-off. Setting the result ends the run,
        // whatever state is left in `u`.
        os_write_file_private(u->backoff_marker, "", 0);
        u->result = CRASH_UPLOAD_BACKING_OFF;
        return;
    }
    if (os_file_exists(u->backoff_marker)) os_delete_file(u->backoff_marker);
    // The service already has this record. It is finished as sent, without reading or sending its
    // log.
    if (status == 409) {
        u->state = CRASH_UPLOAD_SEND_LOG;
        return;
    }
    crash__start_log_read(u);
}

static void crash__read_log(CrashUploader *u) {
    u32 state = os_read_poll(u->read);
    if (state == OS_READ_IN_FLIGHT) return;
    i32 got = os_read_transferred(u->read);
    os_read_release(u->read);
    u->read = nullptr;
    u->log_length = 0;
    // A cut log may begin in the middle of a path, hence the separate redaction for tails. A
    // failed or empty read leaves the length at 0, and the record is finished without its log.
    if (state == OS_READ_DONE && got > 0)
        u->log_length = u->log_cut ? redact_home_paths_tail(u->log_bytes, (u32)got)
                                   : redact_home_paths(u->log_bytes, (u32)got);
    u->state = CRASH_UPLOAD_SEND_LOG;
    // The result can be ignored: with no request, the next step sees status 0, logs the warning
    // and finishes the record.
    if (u->log_length) crash_upload_post(u, "/log", u->log_bytes, u->log_length);
}

// Also reached without a request, when there was no log to send. The record is already stored by
// now, so a failed log upload only warns and does not cause a resend.
static void crash__send_log(CrashUploader *u) {
    i32 status = 0;
    if (u->request && !diagnostics_request_end(&u->request, &status)) return;
    if (u->log_length && status != 200 && status != 201)
        LOG_WARN("lib", "crash: the session log of % was not stored (HTTP %)", u->summary.id, status);
    crash_uploader_telemetry_event(u);
    u->sent_count++;
    crash_record_move_sent(u, false);
    crash__next(u);
}

i32 crash_uploader_pump(CrashUploader *u) {
    if (!u) return CRASH_UPLOAD_RUN_OVER;
    // Once the run has ended, further calls do no work and repeat the same result.
    if (u->result != CRASH_UPLOAD_RUNNING) return u->result;
    switch (u->state) {
    case CRASH_UPLOAD_PICK: crash__pick(u); break;
    case CRASH_UPLOAD_READ_RECORD: crash__read_record(u); break;
    case CRASH_UPLOAD_SEND_RECORD: crash__send_record(u); break;
    case CRASH_UPLOAD_READ_LOG: crash__read_log(u); break;
    case CRASH_UPLOAD_SEND_LOG: crash__send_log(u); break;
    default: break;
    }
    // Reports the end in the same step that ran out of records, without replacing a back-off
    // result.
    if (u->state == CRASH_UPLOAD_DONE && u->result == CRASH_UPLOAD_RUNNING) u->result = CRASH_UPLOAD_RUN_OVER;
    return u->result;
}
