// TLS over OpenSSL with a pair of memory BIOs: our own socket layer moves the
// bytes, OpenSSL only turns them into records and back. Client connections
// check the server's certificate chain against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name against the
// host. Nothing outside this module includes OpenSSL headers.
#pragma once
#include "lib/base.h"

struct TlsState;
struct TlsServerCredential;
struct NetConnection;
struct NetBuffers;

// Starts OpenSSL without its clean-up at exit, before anything else uses
// it: the process ends while network workers and the crash reporter may
// still hold its locks, and a library torn down under them races or faults.
// Called by os_init; later calls do nothing.
void tls_library_init();

// Results of a receive step.
enum TlsReceiveResult : i32 {
    TLS_RECEIVE_HANDSHAKING = 0, // handshake goes on (or nothing new)
    TLS_RECEIVE_HANDSHAKE_DONE = 1, // the handshake finished in this call
    TLS_RECEIVE_DATA = 2,        // records decrypted (or nothing new) after the handshake
    TLS_RECEIVE_CLOSED = 3,      // the peer sent its close notice
    TLS_RECEIVE_FAILED = 4,
};

// Where a TLS state sends the bytes it produces; 0 when they cannot be sent.
typedef b32 (*TlsSendFn)(void *ctx, const void *bytes, u32 size);

// ---- the state of one connection ----
// Client state verifying `host`, or server state over `credential`. Null on
// failure (logged). The plaintext buffer is a 256 MiB reservation.
TlsState *tls_state_create_client(const char *host);
TlsState *tls_state_create_server(TlsServerCredential *credential);
void tls_state_free(TlsState *t);
// Client only: produces the first handshake message through `send`.
b32 tls_state_begin(TlsState *t, TlsSendFn send, void *ctx);
// Consumes all of `bytes` (handshake or records); produced handshake bytes
// go through `send`, decrypted bytes to the plaintext buffer. Every call
// ends after the bytes given are used up: a step that makes no progress
// waits for more input rather than trying again.
i32 tls_state_receive(TlsState *t, const u8 *bytes, u32 size, TlsSendFn send, void *ctx);
// Encrypts `size` bytes into records handed to `send`. 0 before the
// handshake is done or when a record cannot be made or sent.
b32 tls_state_send(TlsState *t, const void *bytes, u32 size, TlsSendFn send, void *ctx);
// Asks the peer to close (sends the close notice).
b32 tls_state_close(TlsState *t, TlsSendFn send, void *ctx);
b32 tls_handshake_done(TlsState *t);

// ---- the plaintext buffer (the engine reads it outside the lock; the
// length is published after the bytes) ----
u8 *tls_plaintext(TlsState *t);
u32 tls_plaintext_length(TlsState *t);
void tls_plaintext_set_length(TlsState *t, u32 length);
b32 tls_plaintext_append(TlsState *t, const void *bytes, u32 size);
// Serialises handshake steps, decryption, encryption and buffer compaction.
void tls_lock(TlsState *t);
void tls_unlock(TlsState *t);

// ---- on a client connection ----
// Creates the state on the buffers, queues the first handshake message and
// posts a receive; any failure sets the connection's failure mark.
b32 tls_client_start(NetConnection *c, NetBuffers *b);
// Consumes the bytes received since the last call (the receive buffer is
// emptied) and returns a TlsReceiveResult; failure sets the failure mark.
i32 tls_client_receive(NetConnection *c, NetBuffers *b);
b32 tls_client_send(NetConnection *c, NetBuffers *b, const void *bytes, u32 size);

// ---- server credentials ----
TlsServerCredential *tls_server_credential_load(const char *cert_path, const char *key_path);
void tls_server_credential_free(TlsServerCredential *cred);

// SHA-1 of `bytes` (for the WebSocket handshake, not for security).
void tls_sha1(const void *bytes, u32 size, u8 out[20]);
