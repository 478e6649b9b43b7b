/*
 * Updates a program in place in three stages that the caller runs in order: a catalog check, a
 * download and an apply. The check fetches a signed release catalog and an optional signed policy,
 * then picks a release and one of its components. The download saves the payload, hashes it slice
 * by slice and, on a match, writes a ".sha512" record beside it. The apply hashes the staged
 * payload again against that record before swapping it over the program. Check and download
 * advance only when polled, while the apply does its work inside the starting call. Each stage
 * keeps its state in a record with its own arena, which the matching free call destroys.
 */
#include "engine/store/self_update.h"

#include "engine/store/engine_store_internal.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_process.h"
#include "os/os_read.h"

// The slice, 8 MiB, is both the largest single read while hashing and the size of the buffer it
// lands in. The slack, 64 MiB, is free space asked for on top of the payload. The stall limit is
// one minute without new bytes.
enum : u64 {
    SELF_UPDATE_SLICE = 8388608ull,
    SELF_UPDATE_DISK_SLACK = 67108864ull,
    SELF_UPDATE_STALL_MS = 60000ull,
    // A verification record holds one hex digest; anything far larger is
    // not one, and is never read whole.
    SELF_UPDATE_RECORD_MAX = 4096ull,
};

// Shared by the whole process and read at each poll, so a change also reaches downloads already
// under way.
static u64 g_self_update_stall_ms = SELF_UPDATE_STALL_MS;

// Zero puts the default limit back.
void self_update_test_set_stall_ms(u64 ms) { g_self_update_stall_ms = ms ? ms : SELF_UPDATE_STALL_MS; }

// ---- catalog check ----

bool self_update_version_valid(const char *text) {
    // Dots are allowed characters below, so the two names that mean a folder have to be refused
    // here.
    if (!text || !text[0] || cstr_equal(text, ".") || cstr_equal(text, "..")) return false;
    for (u32 n = 0; text[n]; n++) {
        char c = text[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '-' || c == '_';
        // The index is tested before the character counts as accepted: 64 characters pass, and a
        // 65th, at index 64, fails.
        if (n >= 64 || !ok) return false;
    }
    return true;
}

// Starts both fetches side by side and returns before either ends. Null means only that the record
// could not be made; a fetch that did not start is reported by the first poll instead.
SelfUpdateCheck *self_update_catalog_fetch(const SelfUpdateCheckRequest *request) {
    SelfUpdateCheck *c = STORE_ARENA_RECORD(SelfUpdateCheck, JX_MIB(16), JX_KIB(64));
    if (!c) return nullptr;
    Allocator a = c->allocator;
    // A request may bring its own type descriptions; otherwise the type table supplies them.
    // Neither document can be parsed without its type, so a missing one is fatal here rather than
    // a failed check later.
    c->catalog_type = request->catalog_type ? request->catalog_type : type_table_get("JxReleasesManifest");
    c->policy_type = request->policy_type ? request->policy_type : type_table_get("JxUpdatePolicy");
    if (!c->catalog_type || !c->policy_type) JX_FATAL("assert triggered: self-update: catalog/policy types missing");
    c->product = str_to_cstr(str(request->product), a);
    c->platform = str_to_cstr(str(request->platform), a);
    c->current_version = str_to_cstr(str(request->current_version), a);
    c->component_name = request->component_name ? str_to_cstr(str(request->component_name), a) : nullptr;
    c->quiet = request->quiet;
    // A signature is expected at the document's own address with ".sig" added.
    char *catalog_sig = store_format(a, "%.sig", request->catalog_url);
    char *policy_sig = store_format(a, "%.sig", request->policy_url);
    c->catalog_fetch = engine_store_signed_fetch_start(request->catalog_url, catalog_sig, request->public_key, nullptr);
    c->policy_fetch = engine_store_signed_fetch_start(request->policy_url, policy_sig, request->public_key, nullptr);
    // The fetches log on their own, so they have to be silenced separately from the messages that
    // test the quiet flag here.
    if (c->quiet) {
        engine_store_signed_fetch_quiet(c->catalog_fetch);
        engine_store_signed_fetch_quiet(c->policy_fetch);
    }
    return c;
}

// Puts the check in its final failed state and hands that state back, so a caller can log, fail
// and return in one statement. Quiet drops the message, not the failure.
template <typename... T> static i32 self_update__check_fail(SelfUpdateCheck *c, const char *msg, const T &...args) {
    if (!c->quiet) LOG_ERROR(STORE_MODULE, msg, args...);
    c->state = 2;
    return c->state;
}

// The newest release of the platform whose version may name a file.
static const JxRelease *self_update__newest(SelfUpdateCheck *c, const JxReleasesManifest *m) {
    u32 count = 0;
    const JxRelease *releases = blob_array<JxRelease>(&m->releases, "JxRelease", &count);
    const JxRelease *best = nullptr;
    String best_version = {};
    ScratchArena s;
    for (u32 i = 0; i < count; i++) {
        if (!str_equal(blob_string_get(&releases[i].platform), str(c->platform))) continue;
        String v = blob_string_get(&releases[i].version);
        // A bad version drops just this release and not the whole catalog, so another release of
        // the platform can still be chosen.
        if (!self_update_version_valid(str_to_cstr(v, s.alloc()))) {
            if (!c->quiet) LOG_WARN(STORE_MODULE, "self-update: release version '%' skipped: not a plain name", v);
            continue;
        }
        // Only a strictly higher version replaces the best so far, so of two equal versions the
        // one listed first stays.
        if (!best || engine_store_version_compare(str_to_cstr(v, s.alloc()), str_to_cstr(best_version, s.alloc())) > 0) {
            best = &releases[i];
            best_version = v;
        }
    }
    return best;
}

// Returns 0 while a fetch runs, 1 once the release is ready and 2 on failure. The last two are
// final: later calls return them at once without fetching or parsing again.
i32 self_update_catalog_poll(SelfUpdateCheck *c) {
    if (c->state != 0) return c->state;
    if (!c->catalog_fetch || !c->policy_fetch) {
        return self_update__check_fail(c, "self-update: failed to start the catalog/policy fetch");
    }
    u32 cs = engine_store_signed_fetch_poll(c->catalog_fetch);
    u32 ps = engine_store_signed_fetch_poll(c->policy_fetch);
    // Both fetches must have ended before either is judged, so a failed catalog is reported only
    // after the policy fetch is over too.
    if (cs == STORE_FETCH_RUNNING || ps == STORE_FETCH_RUNNING) return 0;
    if (cs == STORE_FETCH_FAILED) return self_update__check_fail(c, "self-update: release catalog unavailable or unverified");
    bool with_policy = ps == STORE_FETCH_VERIFIED;
    // Only a policy that was never published may be absent. Any other failure ends the check,
    // since going on would silently drop a minimum version that may be in force.
    if (!with_policy && !engine_store_signed_fetch_unpublished(c->policy_fetch)) {
        return self_update__check_fail(c, "self-update: update policy unavailable or unverified");
    }
    Allocator a = c->allocator;
    JxReleasesManifest *m = (JxReleasesManifest *)engine_store_signed_fetch_parse(c->catalog_fetch, c->catalog_type, &a);
    if (!m) return self_update__check_fail(c, "self-update: release catalog failed to parse");
    // Stays empty without a policy, which makes the minimum version test further down skip itself.
    String min_version = {};
    if (with_policy) {
        JxUpdatePolicy *p = (JxUpdatePolicy *)engine_store_signed_fetch_parse(c->policy_fetch, c->policy_type, &a);
        if (!p) return self_update__check_fail(c, "self-update: update policy failed to parse");
        String product = blob_string_get(&p->product);
        // A policy can be correctly signed and still belong to another product, whose minimum
        // version would mean nothing here.
        if (!str_equal(product, str(c->product))) {
            return self_update__check_fail(c, "self-update: the policy is for %, not %", product, c->product);
        }
        min_version = str_dup_bytes(blob_string_get(&p->min_version).value, blob_string_get(&p->min_version).len, a);
    }
    const JxRelease *release = self_update__newest(c, m);
    if (!release) return self_update__check_fail(c, "self-update: no % release in the catalog", c->platform);
    u32 count = 0;
    const JxReleaseComponent *comps = blob_array<JxReleaseComponent>(&release->components, "JxReleaseComponent", &count);
    const JxReleaseComponent *chosen = nullptr;
    // The first component with the wanted name wins; with no name given, that is simply the first
    // in the list.
    for (u32 i = 0; i < count && !chosen; i++) {
        if (!c->component_name || str_equal(blob_string_get(&comps[i].name), str(c->component_name))) chosen = &comps[i];
    }
    String version = blob_string_get(&release->version);
    if (!chosen) {
        return self_update__check_fail(c, "self-update: release % has no % component", version,
                                       c->component_name ? c->component_name : "(any)");
    }
    char *version_text = str_to_cstr(version, a);
    SelfUpdateRelease *r = &c->release;
    r->kind = engine_store_version_compare(version_text, c->current_version) > 0 ? SELF_UPDATE_NEWER
                                                                                : SELF_UPDATE_NOT_NEWER;
    char *min_text = str_to_cstr(min_version, a);
    // The minimum applies to the running version, but an update is required only if the newest
    // release satisfies it. With 1.2 running and a minimum of 1.4, a newest release of 1.5 becomes
    // required; a newest of 1.3 keeps the kind set above, and the policy is only logged.
    if (min_version.len && engine_store_version_compare(c->current_version, min_text) < 0) {
        if (engine_store_version_compare(version_text, min_text) >= 0) {
            r->kind = SELF_UPDATE_REQUIRED;
        } else if (!c->quiet) {
            LOG_ERROR(STORE_MODULE, "self-update: policy min_version % exceeds the newest release % — ignored",
                      min_text, version_text);
        }
    }
    r->version = str(version_text);
    r->url = str(str_to_cstr(blob_string_get(&chosen->url), a));
    r->sha512 = str(str_to_cstr(blob_string_get(&chosen->sha512), a));
    r->size = chosen->size_bytes;
    r->min_version = str(min_text);
    // Set last, once the release is filled in, because self_update_catalog_result hands it out on
    // this value alone.
    c->state = 1;
    return c->state;
}

// Duplicates the strings with the caller's allocator, so the result outlives
// self_update_catalog_free. On false, the output is left untouched.
bool self_update_catalog_result(SelfUpdateCheck *c, SelfUpdateRelease *out, Allocator *a) {
    if (!c || c->state != 1) return false;
    const SelfUpdateRelease &r = c->release;
    out->kind = r.kind;
    out->version = str_dup_bytes(r.version.value, r.version.len, *a);
    out->url = str_dup_bytes(r.url.value, r.url.len, *a);
    out->sha512 = str_dup_bytes(r.sha512.value, r.sha512.len, *a);
    out->size = r.size;
    out->min_version = str_dup_bytes(r.min_version.value, r.min_version.len, *a);
    return true;
}

void self_update_catalog_free(SelfUpdateCheck *c) {
    if (!c) return;
    // The fetch handles are stored in the record, so they are freed before the arena that holds
    // it.
    engine_store_signed_fetch_free(c->catalog_fetch);
    engine_store_signed_fetch_free(c->policy_fetch);
    arena_destroy(c->arena);
}

// ---- download and verification ----

char *self_update_sha512_path(Allocator *a, const char *folder, const char *file_name) {
    // Folder "dl" and file "app" give "dl/app.sha512". The apply stage builds the same name by
    // adding the suffix to the staged path, so the two forms must stay in step.
    return store_format(*a, "%/%.sha512", folder, file_name);
}

// Chooses the removal by what stands at the path. The link test comes first, so a link never
// reaches the directory branch.
bool self_update_delete(const char *path) {
    if (os_is_link(path) || os_file_attributes(path) == OS_FILE_ATTRIBUTES_MISSING) return store_remove_path(path);
    if (!(os_file_attributes(path) & OS_FILE_ATTRIBUTE_DIRECTORY)) return os_delete_file(path);
    return os_delete_directory_ex(path, false);
}

// Compares the recorded digest with the wanted one and checks that the payload exists, without
// reading the payload. That keeps it cheap enough to run before each download; the full hash is
// taken again in the apply stage.
bool self_update_is_verified(const char *folder, const char *file_name, const char *sha512) {
    ScratchArena s;
    Allocator sa = s.alloc();
    OsFileData record = os_read_file_limited(self_update_sha512_path(&sa, folder, file_name), SELF_UPDATE_RECORD_MAX,
                                             sa, nullptr);
    if (!record.ok || !os_file_exists(store_join(sa, folder, file_name))) return false;
    String expected = str(sha512);
    return engine_store_hex_equal((const char *)record.data, record.size, expected.value, (i32)expected.len);
}

static bool self_update__plain_name(const char *name) {
    if (!name || !name[0] || cstr_equal(name, ".") || cstr_equal(name, "..")) return false;
    for (const char *p = name; *p; p++) {
        // The cast matters where char is signed: bytes of 128 and up, as in UTF-8 names, would
        // otherwise be negative and be refused as control characters.
        if (*p == '/' || *p == '\\' || *p == ':' || (u8)*p < 32) return false;
    }
    return true;
}

// Common end of a download that fails after it has started. The handles are cleared because
// self_update_download_free runs later and would otherwise release them a second time. The payload
// is deleted, so a partial or mismatched file does not stay behind.
static void self_update__fail(SelfUpdateDownload *d) {
    if (d->request) {
        os_http_cancel(d->request);
        os_http_release(d->request);
        d->request = nullptr;
    }
    os_read_release(d->read);
    d->read = nullptr;
    os_delete_file(d->payload_path);
    d->state = SELF_UPDATE_FAILED;
}

static bool self_update__start_read(SelfUpdateDownload *d) {
    // A 20 MiB payload is read as 8, 8 and 4 MiB. The cap also makes the size fit in 32 bits.
    u32 size = (u32)min_u64(d->size - d->bytes_hashed, SELF_UPDATE_SLICE);
    d->read = os_start_read_range(d->payload_path, d->bytes_hashed, size, d->buffer);
    if (d->read) return true;
    LOG_ERROR(STORE_MODULE, "self-update: failed to read the staged payload %", d->payload_path);
    // The download is already failed when this returns false, so callers have nothing left to
    // clean up.
    self_update__fail(d);
    return false;
}

// Null means only that the record could not be made. Other early failures return a record already
// in the failed state, so the caller learns of them by polling and still has to free it.
SelfUpdateDownload *self_update_download(const SelfUpdateDownloadRequest *request) {
    SelfUpdateDownload *d = STORE_ARENA_RECORD(SelfUpdateDownload, JX_MIB(64), JX_MIB(1));
    if (!d) return nullptr;
    Allocator a = d->allocator;
    d->sha512 = str_to_cstr(str(request->sha512), a);
    d->size = request->size;
    // The file name comes from a catalog: it must stay a name in the folder.
    if (!self_update__plain_name(request->file_name)) {
        LOG_ERROR(STORE_MODULE, "self-update: '%' is not a plain file name", request->file_name ? request->file_name : "");
        d->state = SELF_UPDATE_FAILED;
        return d;
    }
    d->payload_path = store_join(a, request->folder, request->file_name);
    d->record_path = self_update_sha512_path(&a, request->folder, request->file_name);
    // A payload already verified under this digest ends the job here, with no request made.
    if (self_update_is_verified(request->folder, request->file_name, request->sha512)) {
        d->state = SELF_UPDATE_VERIFIED;
        return d;
    }
    // An earlier record must be gone before new bytes arrive, or it would stand beside a payload
    // it does not describe.
    self_update_delete(d->record_path);
    self_update_delete(d->payload_path);
    os_directory_create(request->folder);
    u64 free_bytes = 0;
    // The download is refused only when the free space is known and too small; if the query fails,
    // it goes ahead. A 100 MiB payload needs 164 MiB free.
    if (os_disk_free(request->folder, &free_bytes) && free_bytes < d->size + SELF_UPDATE_DISK_SLACK) {
        LOG_ERROR(STORE_MODULE, "self-update: not enough disk space in % (% needed)", request->folder,
                  fmt_bytes(d->size + SELF_UPDATE_DISK_SLACK));
        d->state = SELF_UPDATE_FAILED;
        return d;
    }
    HttpDownloadDesc desc = {};
    desc.url = request->url;
    desc.path = d->payload_path;
    desc.max_body_size = d->size; // a longer body is refused where it passes the catalog's size
    d->request = os_http_download(&desc);
    // Starts the stall clock, so a server that never sends a byte also runs into the limit.
    d->last_progress = os_now_ns();
    if (!d->request) {
        LOG_ERROR(STORE_MODULE, "self-update: failed to start the download of %", request->url ? request->url : "");
        d->state = SELF_UPDATE_FAILED;
        return d;
    }
    d->state = SELF_UPDATE_DOWNLOADING;
    return d;
}

// One poll's worth of downloading. It either leaves the transfer running, fails the download, or
// checks the finished file's size and moves on to verification.
static void self_update__download_step(SelfUpdateDownload *d) {
    i32 state = os_http_poll(d->request);
    i64 bytes = os_http_progress(d->request).bytes;
    u64 now = os_now_ns();
    // Only growth in the byte count resets the clock; a connection that is open but silent does
    // not.
    if (bytes > 0 && (u64)bytes > d->bytes_received) {
        d->bytes_received = (u64)bytes;
        d->last_progress = now;
    }
    if (state == HTTP_STATE_IN_FLIGHT) {
        HttpDiskWait disk = os_http_disk_wait(d->request);
        // A disk that hangs has its own limit, needed because the waiting case below keeps pushing
        // the stall clock forward and would never let it expire.
        if (disk.call_ms > store_disk_limit_ms()) {
            LOG_ERROR(STORE_MODULE, "self-update: the disk did not answer for % s while saving %", disk.call_ms / 1000,
                      d->payload_path);
            self_update__fail(d);
            return;
        }
        // A download waiting on its own disk is not stalled: its stall is
        // timed from the disk's latest answer, as the idle limit is.
        if (disk.waiting) d->last_progress = now;
        if (os_ns_to_ms(os_ns_between(now, d->last_progress)) > (f64)g_self_update_stall_ms) {
            LOG_ERROR(STORE_MODULE, "self-update: download stalled");
            self_update__fail(d);
        }
        return;
    }
    if (state != HTTP_STATE_DONE) {
        LOG_ERROR(STORE_MODULE, "self-update: download transport error");
        self_update__fail(d);
        return;
    }
    i32 status = os_http_status(d->request);
    // The status has to be read before this, since the handle is given up here.
    os_http_release(d->request);
    d->request = nullptr;
    if (status < 200 || status > 299) {
        LOG_ERROR(STORE_MODULE, "self-update: download failed (status %)", status);
        self_update__fail(d);
        return;
    }
    u64 on_disk = os_file_size(d->payload_path);
    // A short body is caught here, before any time goes into hashing it.
    if (on_disk != d->size) {
        LOG_ERROR(STORE_MODULE, "self-update: downloaded % bytes, the catalog says %", on_disk, d->size);
        self_update__fail(d);
        return;
    }
    // Taken only now, so a download that fails earlier never uses this memory. The one buffer
    // serves all the slices in turn.
    d->buffer = (u8 *)alloc_bytes(d->allocator, SELF_UPDATE_SLICE, 16, 0);
    crypto_sha512_init(&d->hash);
    d->bytes_hashed = 0;
    d->state = SELF_UPDATE_VERIFYING;
    // An empty payload gets no read at all; the verify step then goes straight to the digest.
    if (d->size) self_update__start_read(d);
}

// Handles at most one slice per poll, so a large payload does not hold up the caller. Between
// polls one read is in flight, and its bytes are hashed in file order.
static void self_update__verify_step(SelfUpdateDownload *d) {
    if (d->bytes_hashed < d->size) {
        u32 state = os_read_poll(d->read);
        if (state == OS_READ_IN_FLIGHT) return;
        i32 got = state == OS_READ_DONE ? os_read_transferred(d->read) : -1;
        os_read_release(d->read);
        d->read = nullptr;
        // Zero bytes before the expected end counts as a failure too, because hashing would make
        // no progress. A read that is merely short is fine: the next one starts at the count
        // hashed so far.
        if (got <= 0) {
            LOG_ERROR(STORE_MODULE, "self-update: failed to read the staged payload %", d->payload_path);
            self_update__fail(d);
            return;
        }
        crypto_sha512_update(&d->hash, d->buffer, (u64)got);
        d->bytes_hashed += (u64)got;
        if (d->bytes_hashed < d->size) {
            self_update__start_read(d);
            return;
        }
    }
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512_final(&d->hash, digest);
    // 128 hex digits and a terminator, since the text is also logged as a string.
    char hex[129];
    engine_store_sha512_hex(digest, hex);
    String expected = str(d->sha512);
    // The length test makes an empty or shortened digest in the catalog a mismatch, never a
    // partial match.
    if (expected.len != 128 || !engine_store_hex_equal(hex, 128, expected.value, (i32)expected.len)) {
        LOG_ERROR(STORE_MODULE, "self-update: sha512 mismatch — expected % got %", d->sha512, hex);
        self_update__fail(d);
        return;
    }
    // Written only after the digest matched. Later runs and the apply stage take this record as
    // proof of the check, so a payload that cannot be recorded is failed as well.
    if (!store_write_replace(d->record_path, hex, 128)) {
        LOG_ERROR(STORE_MODULE, "self-update: failed to record the verified payload %", d->payload_path);
        self_update__fail(d);
        return;
    }
    d->state = SELF_UPDATE_VERIFIED;
}

// Returns 0 while working, 1 when verified and 2 when failed. At most one step runs per call: the
// poll that finishes the transfer starts the first read, and a later poll hashes it.
i32 self_update_poll(SelfUpdateDownload *d) {
    if (d->state == SELF_UPDATE_DOWNLOADING) self_update__download_step(d);
    else if (d->state == SELF_UPDATE_VERIFYING) self_update__verify_step(d);
    if (d->state == SELF_UPDATE_VERIFIED) return 1;
    return d->state == SELF_UPDATE_FAILED ? 2 : 0;
}

// Counts transferred bytes only, so it already stands at the full size while hashing goes on.
// Either output may be null.
void self_update_download_progress(SelfUpdateDownload *d, u64 *done, u64 *total) {
    u64 dn = d->state == SELF_UPDATE_VERIFYING || d->state == SELF_UPDATE_VERIFIED ? d->size
                                                                                   : min_u64(d->bytes_received, d->size);
    if (done) *done = dn;
    if (total) *total = d->size;
}

void self_update_download_free(SelfUpdateDownload *d) {
    if (!d) return;
    if (d->request) {
        os_http_cancel(d->request);
        os_http_release(d->request);
    }
    // The read fills a buffer taken from the record's allocator, so it is released before the
    // arena goes. The payload and its record stay on disk for the apply stage.
    os_read_release(d->read);
    arena_destroy(d->arena);
}

// ---- apply ----

bool self_update_probe_write(Allocator *a, const char *folder) {
    ScratchArena s(a);
    char *probe = store_join(s.alloc(), folder, ".jx-update-probe");
    // Creating a real file is the test, because permission bits alone do not reveal things like a
    // read-only mount. The delete runs even after a failed write, which may have left an empty
    // file.
    bool ok = os_write_file(probe, "1", 1);
    os_delete_file(probe);
    return ok;
}

bool self_update_probe_writable(const char *path_in_folder) {
    ScratchArena s;
    char *folder = store_parent(s.alloc(), path_in_folder);
    // A bare file name has no parent part, which means the current folder.
    if (!folder[0]) folder = (char *)".";
    Allocator sa = s.alloc();
    return self_update_probe_write(&sa, folder);
}

// Removes the second name that a successful self_update_swap leaves behind on purpose.
void self_update_delete_old(const char *exe_path) {
    ScratchArena s;
    self_update_delete(store_format(s.alloc(), "%.old", exe_path));
}

// The staged payload is the one verified earlier: its bytes still hash to
// the record written after the download's check.
static bool self_update__matches_record(const char *staged) {
    ScratchArena s;
    OsFileData record =
        os_read_file_limited(store_format(s.alloc(), "%.sha512", staged), SELF_UPDATE_RECORD_MAX, s.alloc(), nullptr);
    // The record is written as exactly 128 digits, so any other size is refused before the payload
    // is read.
    if (!record.ok || record.size != 128) return false;
    Arena *arena = ARENA_CREATE(SELF_UPDATE_SLICE + JX_MIB(1), SELF_UPDATE_SLICE + JX_KIB(64));
    if (!arena) return false;
    u8 *buffer = (u8 *)arena_alloc(arena, SELF_UPDATE_SLICE, 16, 0);
    CryptoSha512Ctx ctx;
    crypto_sha512_init(&ctx);
    u64 size = os_file_size(staged), done = 0;
    bool ok = true;
    // Unlike the polled verification, this waits for each read and blocks the caller until the
    // whole payload is hashed.
    while (ok && done < size) {
        OsReadJob *job = os_start_read_range(staged, done, (u32)min_u64(size - done, SELF_UPDATE_SLICE), buffer);
        u32 state = OS_READ_IN_FLIGHT;
        while (job && state == OS_READ_IN_FLIGHT) state = os_read_wait(job, 1000);
        // A read that could not start leaves the state in flight, so it gets -1 here and ends the
        // loop like a failed one.
        i32 got = state == OS_READ_DONE ? os_read_transferred(job) : -1;
        os_read_release(job);
        ok = got > 0;
        if (ok) {
            crypto_sha512_update(&ctx, buffer, (u64)got);
            done += (u64)got;
        }
    }
    arena_destroy(arena);
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512_final(&ctx, digest);
    char hex[129];
    engine_store_sha512_hex(digest, hex);
    // The digest is computed even after a failed read, so the flag has to take part in the answer.
    return ok && engine_store_hex_equal(hex, 128, (const char *)record.data, (i32)record.size);
}

// The old program gets a second name: a hard link costs nothing and leaves
// the program where it is; a copy stands in where links are not allowed.
static bool self_update__keep_old(SelfUpdateApply *apply) {
    // The copy needs room for a whole second program, so it is tried only after the link is
    // refused.
    if (os_hard_link(apply->exe_path, apply->old_path)) return true;
    return os_copy_file(apply->exe_path, apply->old_path);
}

// A program stands at the program's path at every moment, so a crash or a
// kill anywhere in here leaves one that starts and can finish the update:
// the update reaches the disk first, the old program keeps a second name
// as "%.old", then one rename puts the update over the program.
void self_update_swap(SelfUpdateApply *apply, const char *staged_path) {
    if (!os_file_sync(staged_path)) {
        LOG_ERROR(STORE_MODULE, "self-update: could not write % to disk", staged_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
        return;
    }
    // Clears what an earlier update left, since a hard link cannot be made over an existing name.
    self_update_delete(apply->old_path);
    if (!self_update__keep_old(apply)) {
        LOG_ERROR(STORE_MODULE, "self-update: could not move % aside", apply->exe_path);
        // A copy that broke off may have left part of a program under this name.
        self_update_delete(apply->old_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
        return;
    }
    if (!os_move_file(staged_path, apply->exe_path)) {
        // A failed rename changed nothing: the program never left its path.
        LOG_ERROR(STORE_MODULE, "self-update: could not move the update into %", apply->exe_path);
        self_update_delete(apply->old_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
        return;
    }
    ScratchArena s;
    os_delete_file(staged_path);
    // The payload has left the staging folder, so its record would describe nothing. The old
    // program's second name is kept; self_update_delete_old removes it.
    os_delete_file(store_format(s.alloc(), "%.sha512", staged_path));
    apply->result = SELF_UPDATE_APPLIED;
}

// Does all the work before returning, including hashing the whole payload, so the first poll
// already has the outcome. Null means only that the record could not be made.
SelfUpdateApply *self_update_apply(const char *staged_path, u32 archive, const char *exe_path) {
    SelfUpdateApply *apply = STORE_ARENA_RECORD(SelfUpdateApply, JX_MIB(4), JX_KIB(64));
    if (!apply) return nullptr;
    Allocator a = apply->allocator;
    apply->archive = archive;
    apply->staged_path = str_to_cstr(str(staged_path), a);
    apply->exe_path = str_to_cstr(str(exe_path), a);
    apply->old_path = store_format(a, "%.old", exe_path);
    char *folder = store_parent(a, exe_path);
    if (!folder[0]) folder = (char *)".";

    // Tested first because it is cheap and has its own result: the caller can tell a folder that
    // needs a manual install from a failed swap. The staged payload is left in place.
    if (!self_update_probe_write(&a, folder)) {
        LOG_WARN(STORE_MODULE, "self-update: % is not writable — the update has to be installed by hand", folder);
        apply->result = SELF_UPDATE_NOT_WRITABLE;
    } else if (!os_file_exists(staged_path)) {
        LOG_ERROR(STORE_MODULE, "self-update: nothing staged at %", staged_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
    } else if (!self_update__matches_record(staged_path)) {
        // Never made executable, let alone run, unless it is the verified payload.
        LOG_ERROR(STORE_MODULE, "self-update: the staged payload % does not match its verification record",
                  staged_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
    } else if (!os_set_executable(staged_path)) {
        LOG_ERROR(STORE_MODULE, "self-update: could not make % executable", staged_path);
        apply->result = SELF_UPDATE_SWAP_FAILED;
    } else {
        self_update_swap(apply, staged_path);
    }
    apply->state = 1;
    return apply;
}

i32 self_update_apply_poll(SelfUpdateApply *apply) {
    if (apply->state == 0) return 0;
    // Every result other than applied becomes 2; self_update_apply_state tells the reasons apart.
    return apply->result == SELF_UPDATE_APPLIED ? 1 : 2;
}

i32 self_update_apply_state(SelfUpdateApply *apply) { return apply->result; }

void self_update_apply_free(SelfUpdateApply *apply) {
    if (apply) arena_destroy(apply->arena);
}

bool self_update_relaunch(const char *exe_path, u32 archive) {
    (void)archive;
    // On success this process is the new executable and nothing returns here.
    if (!os_process_relaunch(exe_path)) LOG_ERROR(STORE_MODULE, "self-update: failed to relaunch %", exe_path);
    // The caller is still the old program here, so it has to be ready to carry on after this call.
    return false;
}
