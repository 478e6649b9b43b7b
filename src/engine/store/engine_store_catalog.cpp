// Signed catalog fetches and verified small-file fetches.
#include "engine/store/engine_store_internal.h"
#include "lib/jxtext.h"
#include "lib/signature.h"
#include "os/os.h"
#include "os/os_files.h"

// ---- signed catalog fetch ----

// A catalog names its sizes but has none declared for itself: these caps,
// far above any catalog or signature the service publishes, keep an endless
// or swollen answer out of memory.
enum : u64 { STORE_CATALOG_LIMIT = 4ull << 20, STORE_SIGNATURE_LIMIT = 4096 };

// Both pointers are cleared after the release, so the free that follows a failed fetch does not
// release the same requests again.
static void store__fetch_release(StoreSignedFetch *f) {
    os_http_release(f->catalog_request);
    os_http_release(f->signature_request);
    f->catalog_request = nullptr;
    f->signature_request = nullptr;
}

// Shared exit for each failure in the poll: logs, drops both requests and makes the state final. A
// null message means the cause was already logged, or that it is not an error worth logging.
static u32 store__fetch_fail(StoreSignedFetch *f, const char *message) {
    if (message && !f->quiet) LOG_ERROR(STORE_MODULE, message);
    store__fetch_release(f);
    f->state = STORE_FETCH_FAILED;
    return f->state;
}

// An attack or a broken mirror must leave a trace even where the caller
// asked for quiet: one WARN with the address, once per start for the same
// refused bytes (a check that repeats meets them again and again).
static void store__signature_refused(StoreSignedFetch *f, OsFileData catalog, OsFileData signature) {
    ScratchArena s;
    // The key joins the address with a hash of each body. The same refused pair is logged once,
    // while changed bytes or another address give a new key and a new warning.
    const char *seen = store_format(s.alloc(), "% % %", f->catalog_url,
                                    reflect_name_hash_n((const char *)catalog.data, (u32)catalog.size),
                                    reflect_name_hash_n((const char *)signature.data, (u32)signature.size));
    if (log_first_time(seen))
        LOG_WARN(STORE_MODULE, "engine_store: manifest signature verification failed: % refused", f->catalog_url);
}

// Starts both downloads and returns without waiting. Null means only that the record could not be
// made; a request that did not start is reported by the first poll.
StoreSignedFetch *engine_store_signed_fetch_start(const char *catalog_url, const char *signature_url,
                                                  const u8 public_key[32], const char *bearer_token) {
    StoreSignedFetch *f = STORE_ARENA_RECORD(StoreSignedFetch, JX_MIB(64), JX_MIB(4));
    if (!f) return nullptr;
    Allocator a = f->allocator;
    memcpy(f->public_key, public_key, 32);
    // The addresses are copied into the fetch's own allocator, and the catalog's is kept for the
    // warning about a refused signature.
    String catalog = str_dup_cstr(catalog_url, a);
    String signature = str_dup_cstr(signature_url, a);
    f->catalog_url = catalog.value;
    HttpHeader header = {};
    u32 header_count = 0;
    // A null or empty token sends no Authorization header; otherwise both requests carry the same
    // one.
    if (bearer_token && bearer_token[0]) {
        header.name = "Authorization";
        header.value = store_format(a, "Bearer %", bearer_token);
        header_count = 1;
    }
    HttpRequestDesc d = {};
    d.method = HTTP_GET;
    d.headers = header_count ? &header : nullptr;
    d.header_count = header_count;
    d.url = catalog.value;
    d.max_body_size = STORE_CATALOG_LIMIT;
    f->catalog_request = os_http_request(&d);
    // The description is reused, so the signature request keeps the method and header and changes
    // only its address and its smaller size cap.
    d.url = signature.value;
    d.max_body_size = STORE_SIGNATURE_LIMIT;
    f->signature_request = os_http_request(&d);
    f->start_time = os_now_ns();
    f->state = STORE_FETCH_RUNNING;
    return f;
}

// Call repeatedly until the state is no longer running. A finished state is returned at once, so
// further polls neither log nor verify again.
u32 engine_store_signed_fetch_poll(StoreSignedFetch *f) {
    if (f->state != STORE_FETCH_RUNNING) return f->state;
    if (!f->catalog_request || !f->signature_request) {
        return store__fetch_fail(f, "engine_store: failed to start manifest/signature fetch");
    }
    // One 30 second limit covers both requests together, counted from the start. It is tested
    // before the requests are looked at, so answers first seen after the limit still count as
    // timed out.
    if (os_ns_to_ms(os_ns_between(os_now_ns(), f->start_time)) > 30000.0) {
        os_http_cancel(f->catalog_request);
        os_http_cancel(f->signature_request);
        return store__fetch_fail(f, "engine_store: manifest fetch timed out");
    }
    i32 cs = os_http_poll(f->catalog_request);
    i32 ss = os_http_poll(f->signature_request);
    if (cs == HTTP_STATE_FAILED || ss == HTTP_STATE_FAILED) {
        return store__fetch_fail(f, "engine_store: manifest/signature transport error");
    }
    if (cs != HTTP_STATE_DONE || ss != HTTP_STATE_DONE) return STORE_FETCH_RUNNING;

    i32 catalog_status = os_http_status(f->catalog_request);
    i32 signature_status = os_http_status(f->signature_request);
    if (catalog_status < 200 || catalog_status > 299 || signature_status < 200 || signature_status > 299) {
        // Only a 404 for both files means nothing is published, and that fails without a log line.
        // A catalog that answers 200 beside a signature that answers 404 is logged as an error.
        f->unpublished = catalog_status == 404 && signature_status == 404;
        if (f->unpublished) return store__fetch_fail(f, nullptr);
        if (!f->quiet) {
            LOG_ERROR(STORE_MODULE, "engine_store: manifest fetch non-2xx (manifest % sig %)", catalog_status,
                      signature_status);
        }
        return store__fetch_fail(f, nullptr);
    }
    OsFileData catalog = {}, signature = {};
    if (!os_http_body(f->catalog_request, &catalog, &f->allocator)) {
        return store__fetch_fail(f, "engine_store: failed to read manifest/signature body");
    }
    // Once its body is taken, the request is forgotten here without a release. If the signature's
    // body then fails, the failure path has only the signature request left to release.
    f->catalog_request = nullptr;
    if (!os_http_body(f->signature_request, &signature, &f->allocator)) {
        return store__fetch_fail(f, "engine_store: failed to read manifest/signature body");
    }
    f->signature_request = nullptr;
    if (!catalog.ok || !signature.ok) {
        return store__fetch_fail(f, "engine_store: failed to read manifest/signature body");
    }
    // The signature is checked over the exact bytes received, before anything parses them. The
    // accessors give out a body only in the verified state set below.
    if (!signature_verify(catalog.data, catalog.size, (const char *)signature.data, signature.size, f->public_key)) {
        store__signature_refused(f, catalog, signature);
        return store__fetch_fail(f, nullptr);
    }
    // These strings point at the downloaded bytes without copying them, so they must not be used
    // after the fetch is freed.
    f->catalog_body = String{(const char *)catalog.data, catalog.size};
    f->signature_body = String{(const char *)signature.data, signature.size};
    f->state = STORE_FETCH_VERIFIED;
    return f->state;
}

// Gives an empty string for a null fetch and for one that is still running or has failed.
void engine_store_signed_fetch_body(String *out, StoreSignedFetch *f) {
    *out = f && f->state == STORE_FETCH_VERIFIED ? f->catalog_body : String{};
}

void engine_store_signed_fetch_signature(String *out, StoreSignedFetch *f) {
    *out = f && f->state == STORE_FETCH_VERIFIED ? f->signature_body : String{};
}

// The document is built with the caller's allocator, not the fetch's. Null means either an
// unverified fetch or text that did not load as the given type.
void *engine_store_signed_fetch_parse(StoreSignedFetch *f, const TypeDesc *type, Allocator *a) {
    if (!f || f->state != STORE_FETCH_VERIFIED) return nullptr;
    u32 size = 0;
    return jxtext_load(f->catalog_body, type, &size, *a);
}

// The type lookup comes first, so an unregistered type is fatal even when the fetch is null or not
// verified.
JxReleasesManifest *engine_store_signed_fetch_manifest(StoreSignedFetch *f, Allocator *a) {
    const TypeDesc *type = type_table_get("JxReleasesManifest");
    if (!type) JX_FATAL("assert triggered: JxReleasesManifest missing from type table");
    if (!f || f->state != STORE_FETCH_VERIFIED) return nullptr;
    void *doc = engine_store_signed_fetch_parse(f, type, a);
    if (!doc) LOG_ERROR(STORE_MODULE, "engine_store: failed to parse manifest");
    return (JxReleasesManifest *)doc;
}

// Lets a caller tell "nothing published yet" from a real failure; it stays false while the fetch
// is running.
b32 engine_store_signed_fetch_unpublished(StoreSignedFetch *f) {
    return f && f->state == STORE_FETCH_FAILED && f->unpublished;
}

// Call before polling, since the poll is what logs failures. The refused-signature warning ignores
// this flag.
void engine_store_signed_fetch_quiet(StoreSignedFetch *f) {
    if (f) f->quiet = 1;
}

void engine_store_signed_fetch_free(StoreSignedFetch *f) {
    if (!f) return;
    store__fetch_release(f);
    arena_destroy(f->arena);
}

// ---- verified small-file fetch ----

enum : u64 { STORE_SMALL_FILE_LIMIT = 16777216 };

// Each failure after the request has started ends here, without a message of its own; the mismatch
// warning is logged by the poll before the call.
static u32 store__verified_fail(StoreVerifiedFetch *f) {
    os_http_release(f->request);
    f->request = nullptr;
    f->state = STORE_FETCH_FAILED;
    return f->state;
}

// Bad arguments do not give null but a record already in the failed state, so the caller learns of
// them from its first poll and must still free it.
StoreVerifiedFetch *engine_store_verified_fetch_start(const char *url, const char *sha512, u64 size,
                                                      const char *target) {
    StoreVerifiedFetch *f = STORE_ARENA_RECORD(StoreVerifiedFetch, JX_MIB(32), JX_KIB(64));
    if (!f) return nullptr;
    Allocator a = f->allocator;
    f->sha512 = str_to_cstr(str(sha512), a);
    f->target = str_to_cstr(str(target), a);
    f->size = size;
    // Sizes from 1 to 16777216 bytes inclusive are accepted. The digest must be 128 characters,
    // two hex digits for each of the 64 bytes of a SHA-512.
    if (size >= 1 && size <= STORE_SMALL_FILE_LIMIT && str(sha512).len == 128 && url && url[0]) {
        HttpRequestDesc d = {};
        d.method = HTTP_GET;
        d.url = url;
        d.connect_timeout_s = 15;
        d.idle_timeout_s = 15;
        // The body cap is the declared size itself; the poll later refuses a shorter body too.
        d.max_body_size = size;
        f->request = os_http_request(&d);
        f->start_time = os_now_ns();
        if (f->request) return f;
    }
    f->state = STORE_FETCH_FAILED;
    return f;
}

u32 engine_store_verified_fetch_poll(StoreVerifiedFetch *f) {
    if (f->state != STORE_FETCH_RUNNING) return f->state;
    if (os_ns_to_ms(os_ns_between(os_now_ns(), f->start_time)) > 30000.0) {
        os_http_cancel(f->request);
        return store__verified_fail(f);
    }
    i32 state = os_http_poll(f->request);
    if (state == HTTP_STATE_FAILED) return store__verified_fail(f);
    if (state != HTTP_STATE_DONE) return STORE_FETCH_RUNNING;
    // Stricter than the catalog fetch: only 200 is accepted, not the whole 2xx range.
    if (os_http_status(f->request) != 200) return store__verified_fail(f);
    OsFileData body = {};
    if (!os_http_body(f->request, &body, &f->allocator)) return store__verified_fail(f);
    f->request = nullptr;
    // The length is compared before the hash, so a body of the wrong size costs no hashing.
    if (!body.ok || body.size != f->size) return store__verified_fail(f);

    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512(digest, body.data, body.size);
    char hex[129];
    engine_store_sha512_hex(digest, hex);
    // The comparison ignores letter case, so a digest published in capitals still matches.
    if (!engine_store_hex_equal(hex, 128, f->sha512, (i32)str(f->sha512).len)) {
        LOG_WARN(STORE_MODULE, "engine_store: % does not match its sha512", f->target);
        return store__verified_fail(f);
    }
    ScratchArena s;
    char *parent = store_parent(s.alloc(), f->target);
    if (parent[0]) os_directory_create(parent);
    // A random suffix of 16 hex digits keeps two fetches of the same target from sharing a
    // temporary file.
    u64 nonce = 0;
    if (!os_random_bytes(&nonce, sizeof nonce)) return store__verified_fail(f);
    char *tmp = store_format(s.alloc(), "%.tmp-%", f->target, fmt_hex(nonce, 16));
    // The bytes are written beside the target and then moved onto its name, so a write cut short
    // leaves its partial file under the temporary name only.
    if (os_write_file_new(tmp, body.data, body.size) && os_move_file(tmp, f->target)) {
        f->state = 1;
        return f->state;
    }
    // Reached when either the write or the move failed; the temporary file is removed in both
    // cases.
    os_delete_file(tmp);
    return store__verified_fail(f);
}

// May be called in any state. A request still held is cancelled before its release, and the arena
// goes last because the request pointer is read from the record.
void engine_store_verified_fetch_free(StoreVerifiedFetch *f) {
    if (!f) return;
    if (f->request) {
        os_http_cancel(f->request);
        os_http_release(f->request);
    }
    arena_destroy(f->arena);
}
