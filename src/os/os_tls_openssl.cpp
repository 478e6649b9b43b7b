/*
 * Runs TLS through OpenSSL without giving it a socket: ciphertext enters and leaves through two
 * memory BIOs, and a send callback carries the output to the network. After a client or server
 * state is created, tls_state_begin starts the handshake, and tls_state_receive feeds it,
 * completes it and gathers decrypted bytes in the state's plaintext buffer. The tls_state_*
 * functions take no lock themselves, so callers that share a state hold tls_lock around them, as
 * the tls_client_* wrappers do for a NetConnection. Client states share one cached SSL_CTX, while
 * server states use the context of a loaded credential.
 */
#include "os/os_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_net_internal.h"

struct TlsServerCredential {
    SSL_CTX *ctx;
};

// Once SSL_set_bio has run, `ssl` owns both BIOs and the two pointers here are only borrowed.
struct TlsState {
    SSL *ssl;
    BIO *network_in;  // bytes from the peer, written by us, read by OpenSSL
    BIO *network_out; // bytes for the peer, written by OpenSSL, read by us
    OsLock lock;
    // Set by tls_state_receive when the handshake completes; sending and closing are refused
    // before that.
    b32 handshake_done;
    // A fixed range of reserved addresses, committed as it fills, so the pointer stays the same
    // while the data grows.
    u8 *plaintext;
    u64 plaintext_committed;
    // Atomic because tls_plaintext_length reads it without taking the lock.
    std::atomic<u32> plaintext_len;
};

enum : u32 { TLS_PLAINTEXT_RESERVE = 256u << 20, TLS_READ_STEP = 64u << 10, TLS_OUT_CHUNK = 16u << 10 };

// The lock covers the cached context together with the two settings, which must change as a unit.
static struct {
    OsLock lock; // zero-filled: ready
    SSL_CTX *client;
    char cert_file[1024]; // the trust store settings the context was made with
    char cert_dir[1024];
} g_tls;

// An unset variable counts as an empty one, the same mapping tls__env_remember applies when it
// stores the value.
static bool tls__env_matches(const char *name, const char *seen) {
    const char *v = getenv(name);
    return strcmp(v ? v : "", seen) == 0;
}

static void tls__env_remember(const char *name, char *out, u32 size) {
    const char *v = getenv(name);
    cstr_copy(out, v ? v : "", size);
}

// With no atexit handler OpenSSL keeps its global state until the process is gone, so threads
// still running during exit can go on calling it.
void tls_library_init() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

// One context for every client connection, remade only when the trust
// store's location (SSL_CERT_FILE, SSL_CERT_DIR) changes. Connections hold
// their own reference to the context they were made with.
static SSL_CTX *tls__client_context() {
    // Held until the caller's reference is taken. Otherwise another thread could notice changed
    // settings and free the context between the lookup and the SSL_CTX_up_ref.
    os_lock_lock(&g_tls.lock);
    const char *file_env = X509_get_default_cert_file_env(), *dir_env = X509_get_default_cert_dir_env();
    if (g_tls.client && (!tls__env_matches(file_env, g_tls.cert_file) || !tls__env_matches(dir_env, g_tls.cert_dir))) {
        SSL_CTX_free(g_tls.client);
        g_tls.client = nullptr;
    }
    if (!g_tls.client) {
        tls__env_remember(file_env, g_tls.cert_file, sizeof g_tls.cert_file);
        tls__env_remember(dir_env, g_tls.cert_dir, sizeof g_tls.cert_dir);
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (ctx) {
            // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                LOG_ERROR("os", "tls: could not load the system's trust store");
                SSL_CTX_free(ctx);
                ctx = nullptr;
            } else {
                // With this mode and no callback, a certificate chain or name that fails
                // verification ends the handshake.
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
                // Partial writes let SSL_write return after a single record, so tls_state_send
                // must advance by the returned count. Releasing buffers saves memory on idle
                // connections.
                SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
            }
        }
        // Null after a failure, so the next call tries to build the context again.
        g_tls.client = ctx;
    }
    SSL_CTX *ctx = g_tls.client;
    if (ctx) SSL_CTX_up_ref(ctx); // the caller's, dropped once its SSL holds one
    os_lock_unlock(&g_tls.lock);
    return ctx;
}

// Builds the part shared by client and server states. The caller keeps its own reference to `ctx`,
// since SSL_new takes another, and must still choose the connect or accept role.
static TlsState *tls__state_create(SSL_CTX *ctx) {
    if (!ctx) return nullptr;
    TlsState *t = (TlsState *)os_mem_alloc(align_up(sizeof(TlsState), os_page_size()));
    if (!t) return nullptr;
    // Value-initialised so the pointers start out null; tls_state_free tests them when a later
    // step fails.
    new (t) TlsState();
    // Must come before the steps that can fail, because tls_state_free destroys the lock
    // unconditionally.
    os_lock_init(&t->lock);
    t->plaintext = (u8 *)os_mem_reserve(TLS_PLAINTEXT_RESERVE);
    t->ssl = SSL_new(ctx);
    t->network_in = BIO_new(BIO_s_mem());
    t->network_out = BIO_new(BIO_s_mem());
    if (!t->plaintext || !t->ssl || !t->network_in || !t->network_out) {
        // The BIOs have not been handed to `ssl` yet, so tls_state_free would not release them.
        BIO_free(t->network_in);
        BIO_free(t->network_out);
        t->network_in = t->network_out = nullptr;
        tls_state_free(t);
        return nullptr;
    }
    // A consumed input BIO must read as "no data yet", not as end of stream.
    BIO_set_mem_eof_return(t->network_in, -1);
    SSL_set_bio(t->ssl, t->network_in, t->network_out);
    return t;
}

// Ties the verification to `host`: the peer's certificate must carry this name or address, or the
// handshake fails. Returns null if any step fails, with nothing left allocated.
TlsState *tls_state_create_client(const char *host) {
    SSL_CTX *ctx = tls__client_context();
    TlsState *t = tls__state_create(ctx);
    // The SSL holds its own reference by now. SSL_CTX_free accepts null, which covers a failed
    // context.
    SSL_CTX_free(ctx);
    if (!t) return nullptr;
    SSL_set_connect_state(t->ssl);
    u8 addr[16];
    bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
    X509_VERIFY_PARAM *param = SSL_get0_param(t->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : X509_VERIFY_PARAM_set1_host(param, host, 0);
    // Server name indication names hosts, never addresses.
    if (ok == 1 && !is_ip) ok = SSL_set_tlsext_host_name(t->ssl, host);
    if (ok != 1) {
        tls_state_free(t);
        return nullptr;
    }
    return t;
}

TlsState *tls_state_create_server(TlsServerCredential *credential) {
    TlsState *t = tls__state_create(credential ? credential->ctx : nullptr);
    if (t) SSL_set_accept_state(t->ssl);
    return t;
}

void tls_state_free(TlsState *t) {
    if (!t) return;
    if (t->ssl) SSL_free(t->ssl); // frees both BIOs with it
    if (t->plaintext) os_mem_free(t->plaintext, TLS_PLAINTEXT_RESERVE);
    os_lock_destroy(&t->lock);
    os_mem_free(t, sizeof *t);
}

// OpenSSL does not allow two threads to use one SSL object at once, so reads and writes on a state
// share this lock.
void tls_lock(TlsState *t) { os_lock_lock(&t->lock); }
void tls_unlock(TlsState *t) { os_lock_unlock(&t->lock); }
b32 tls_handshake_done(TlsState *t) { return t && t->handshake_done; }
u8 *tls_plaintext(TlsState *t) { return t->plaintext; }
// The acquire load pairs with the release stores of the length: a reader that sees a length also
// sees the bytes below it.
u32 tls_plaintext_length(TlsState *t) { return t->plaintext_len.load(std::memory_order_acquire); }
void tls_plaintext_set_length(TlsState *t, u32 length) { t->plaintext_len.store(length, std::memory_order_release); }

b32 tls_plaintext_append(TlsState *t, const void *bytes, u32 size) {
    u64 len = t->plaintext_len.load();
    // The sum is 64-bit, so it cannot wrap before it is compared with the limit. On failure the
    // buffer's contents and length stay unchanged.
    if (len + size > TLS_PLAINTEXT_RESERVE ||
        !os_mem_commit_upto(t->plaintext, TLS_PLAINTEXT_RESERVE, &t->plaintext_committed, len + size))
        return 0;
    memcpy(t->plaintext + len, bytes, size);
    t->plaintext_len.store((u32)(len + size), std::memory_order_release);
    return 1;
}

// Hands everything OpenSSL wrote for the peer to `send`.
static b32 tls__flush(TlsState *t, TlsSendFn send, void *ctx) {
    // A chunk has already left the BIO when `send` refuses it, so after a 0 the byte stream has a
    // gap and the connection has to be given up.
    u8 chunk[TLS_OUT_CHUNK];
    for (;;) {
        int n = BIO_read(t->network_out, chunk, sizeof chunk);
        if (n <= 0) return 1;
        if (!send(ctx, chunk, (u32)n)) return 0;
    }
}

// Decrypts whatever whole records the input BIO holds into the plaintext buffer.
static i32 tls__read_records(TlsState *t) {
    for (;;) {
        // Each pass offers SSL_read up to 64 KiB after the current end, less near the limit. With
        // 256 MiB already held, `want` equals `len` and the read fails instead of passing a zero
        // size.
        u64 len = t->plaintext_len.load();
        u64 want = len + TLS_READ_STEP;
        if (want > TLS_PLAINTEXT_RESERVE) want = TLS_PLAINTEXT_RESERVE;
        if (want <= len || !os_mem_commit_upto(t->plaintext, TLS_PLAINTEXT_RESERVE, &t->plaintext_committed, want))
            return TLS_RECEIVE_FAILED;
        int n = SSL_read(t->ssl, t->plaintext + len, (int)(want - len));
        if (n > 0) {
            t->plaintext_len.store((u32)(len + (u64)n), std::memory_order_release);
            continue;
        }
        int err = SSL_get_error(t->ssl, n);
        // The normal way out: the input BIO holds no further complete record. ZERO_RETURN is the
        // peer's close notice.
        if (err == SSL_ERROR_WANT_READ) return TLS_RECEIVE_DATA;
        if (err == SSL_ERROR_ZERO_RETURN) return TLS_RECEIVE_CLOSED;
        return TLS_RECEIVE_FAILED;
    }
}

// Starts the handshake before any input exists. A client produces its first message here and a
// server has nothing to say yet, so wanting to read is the expected outcome for both.
b32 tls_state_begin(TlsState *t, TlsSendFn send, void *ctx) {
    int r = SSL_do_handshake(t->ssl);
    if (r != 1 && SSL_get_error(t->ssl, r) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return 0;
    }
    return tls__flush(t, send, ctx);
}

// Feeds ciphertext in and reports how far the connection got. HANDSHAKE_DONE is returned by the
// call that completes the handshake, and plaintext may already have arrived with it; later calls
// return DATA, CLOSED or FAILED.
i32 tls_state_receive(TlsState *t, const u8 *bytes, u32 size, TlsSendFn send, void *ctx) {
    if (!t) return TLS_RECEIVE_FAILED;
    // The memory BIO takes every byte, so each call uses up its input and
    // the steps below stop as soon as OpenSSL wants more.
    if (size && BIO_write(t->network_in, bytes, (int)size) != (int)size) return TLS_RECEIVE_FAILED;
    b32 finished_now = 0;
    if (!t->handshake_done) {
        int r = SSL_do_handshake(t->ssl);
        // Flushed before the result is judged, so the alert of a failed handshake is still handed
        // to `send`.
        b32 flushed = tls__flush(t, send, ctx);
        if (r == 1) {
            t->handshake_done = 1;
            finished_now = 1;
        } else {
            int err = SSL_get_error(t->ssl, r);
            ERR_clear_error();
            if (err != SSL_ERROR_WANT_READ || !flushed) return TLS_RECEIVE_FAILED;
            return TLS_RECEIVE_HANDSHAKING;
        }
        if (!flushed) return TLS_RECEIVE_FAILED;
    }
    // Runs in the same call that finishes the handshake, because the input may hold application
    // records right behind the last handshake message.
    i32 result = tls__read_records(t);
    // Reading may answer the peer (key updates, close notices).
    if (!tls__flush(t, send, ctx)) result = TLS_RECEIVE_FAILED;
    if (result == TLS_RECEIVE_FAILED) {
        // Error entries are kept per thread. One left behind could make SSL_get_error misjudge a
        // later call on another connection.
        ERR_clear_error();
        return result;
    }
    if (finished_now && result == TLS_RECEIVE_DATA) return TLS_RECEIVE_HANDSHAKE_DONE;
    return result;
}

// Encrypts and hands over at most 16 KiB at a time, so the output BIO stays small: 40000 bytes go
// as 16384, 16384 and 7232. A return of 0 can follow pieces that were already sent.
b32 tls_state_send(TlsState *t, const void *bytes, u32 size, TlsSendFn send, void *ctx) {
    if (!t || !t->handshake_done) return 0;
    const u8 *p = (const u8 *)bytes;
    while (size) {
        int n = SSL_write(t->ssl, p, (int)min_u32(size, TLS_OUT_CHUNK));
        if (n <= 0) {
            ERR_clear_error();
            return 0;
        }
        p += n;
        size -= (u32)n;
        if (!tls__flush(t, send, ctx)) return 0;
    }
    return 1;
}

b32 tls_state_close(TlsState *t, TlsSendFn send, void *ctx) {
    if (!t || !t->handshake_done) return 0;
    // Queues our close notice without waiting for the peer's, so the result is not needed.
    SSL_shutdown(t->ssl);
    ERR_clear_error();
    return tls__flush(t, send, ctx);
}

// ---- on a client connection ----

struct TlsSink {
    NetConnection *c;
    NetBuffers *b;
};

static b32 tls__queue_on_connection(void *ctx, const void *bytes, u32 size) {
    TlsSink *sink = (TlsSink *)ctx;
    return net_queue_send(sink->c, sink->b, bytes, size);
}

b32 tls_client_start(NetConnection *c, NetBuffers *b) {
    TlsState *t = tls_state_create_client(c->host);
    if (!t) {
        c->failed.store(1);
        return 0;
    }
    // From here the buffers hold the state, and the failure path below leaves it there.
    b->tls = t;
    TlsSink sink = {c, b};
    tls_lock(t);
    b32 ok = tls_state_begin(t, tls__queue_on_connection, &sink);
    tls_unlock(t);
    // The peer's handshake answer can only arrive once a receive is posted.
    if (!ok || !net_post_receive(c, b)) {
        c->failed.store(1);
        return 0;
    }
    return 1;
}

i32 tls_client_receive(NetConnection *c, NetBuffers *b) {
    TlsState *t = b->tls;
    if (!t) {
        c->failed.store(1);
        return TLS_RECEIVE_FAILED;
    }
    TlsSink sink = {c, b};
    tls_lock(t);
    u32 n = b->received.load();
    i32 r = tls_state_receive(t, b->recv, n, tls__queue_on_connection, &sink);
    // The ciphertext now lives in the TLS state: the next receive starts at
    // the front of the buffer.
    b->received.store(0);
    tls_unlock(t);
    if (r == TLS_RECEIVE_FAILED) c->failed.store(1);
    return r;
}

b32 tls_client_send(NetConnection *c, NetBuffers *b, const void *bytes, u32 size) {
    TlsState *t = b->tls;
    TlsSink sink = {c, b};
    b32 ok = 0;
    if (t) {
        // The lock spans both encrypting and queueing: TLS records are numbered implicitly, so
        // they must be queued in the order they were encrypted.
        tls_lock(t);
        ok = tls_state_send(t, bytes, size, tls__queue_on_connection, &sink);
        tls_unlock(t);
    }
    if (!ok) c->failed.store(1);
    return ok;
}

// ---- server credentials ----

TlsServerCredential *tls_server_credential_load(const char *cert_path, const char *key_path) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // The chain file is PEM with the server's own certificate first, followed by its
    // intermediates.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        LOG_ERROR("os", "tls: could not load the server certificate % with key %", cert_path, key_path);
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    TlsServerCredential *cred = (TlsServerCredential *)os_mem_alloc(os_page_size());
    if (!cred) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    cred->ctx = ctx;
    return cred;
}

// States made from this credential hold their own reference to the context, so they outlive it.
void tls_server_credential_free(TlsServerCredential *cred) {
    if (!cred) return;
    SSL_CTX_free(cred->ctx);
    os_mem_free(cred, os_page_size());
}

// The WebSocket handshake prescribes SHA-1, and ws_accept_value calls this for it.
void tls_sha1(const void *bytes, u32 size, u8 out[20]) { SHA1((const unsigned char *)bytes, size, out); }
