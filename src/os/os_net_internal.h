// The network transport under the HTTP client and the server side: start-up
// on first use, io_uring workers (one ring each; every connection stays on
// the ring it was given), name lookup on threads of its own, sockets, and the
// per-connection receive and send buffers. It knows nothing of HTTP: each
// completion goes to the handler of the connection it belongs to. Internal
// to the OS layer: the HTTP client, the WebSocket client and TLS build on it.
#pragma once
#include <atomic>

#include "lib/base.h"
#include "os/os_sync.h"

struct TlsState;
struct NetBuffers;
struct NetConnection;

// Pool object kinds of the server side and the WebSocket client.
enum : u32 {
    OS_OBJECT_NET_LISTENER = 7,
    OS_OBJECT_NET_SERVER_CONNECTION = 8,
    OS_OBJECT_WEBSOCKET = 9,
};

enum : u32 {
    NET_BUFFER_RESERVE = 256u << 20, // each buffer is an address reservation of this size
    NET_IO_SIZE = 64u << 10,         // one receive, one send piece
    NET_MAX_WORKERS = 4,
};

enum NetOpKind : u8 {
    NET_OP_CONNECT = 1,
    NET_OP_RECEIVE = 2,
    NET_OP_SEND = 3,
    NET_OP_ACCEPT = 4,
    NET_OP_CLOSE = 5, // cancel everything pending on the socket, then close it
    NET_OP_READ = 6,  // a plain read (the workers' wake-up counter)
    NET_OP_NOP = 7,   // no I/O: its completion hands the connection to its worker
};

// One asynchronous socket operation (the transport's overlapped record).
// `complete` runs on the worker of the ring it was posted to.
struct NetOp {
    NetOp *next;
    void (*complete)(NetOp *op, i32 error, u32 bytes);
    void *owner;  // NetBuffers* for connection operations
    void *target; // the object the completion is for
    u8 *data;
    u32 size;
    i32 fd;
    u8 kind;
    u32 address_len;
    alignas(8) u8 address[128]; // sockaddr of a connect, or of an accepted peer
};

// The I/O record of one connection, shared by the connection and its pending
// operations: one reference for the connection plus one per pending operation.
struct NetBuffers {
    std::atomic<i32> refs;
    u8 *recv;
    u64 recv_committed;
    u64 recv_capacity;
    std::atomic<u32> received;
    NetOp recv_op;
    NetOp connect_op;
    u8 *send;
    u64 send_committed;
    u64 send_capacity;
    u32 queued;
    u32 sent;
    NetOp send_op;
    NetOp close_op;
    b32 sending;
    TlsState *tls;
};

// What a kind of connection does with its completions and its last reference.
struct NetConnectionOps {
    // A connect, receive or send on `buffers` ended; error is an errno value.
    void (*on_io)(NetConnection *c, NetBuffers *buffers, u8 kind, i32 error, u32 bytes);
    // The last reference went: free the object that holds the connection.
    void (*on_last_ref)(NetConnection *c);
};

// Room for the name lookup's own record, which only the transport reads.
enum : u32 { NET_LOOKUP_STATE_SIZE = 64 };

// The connection part of an HTTP request or a WebSocket client.
struct NetConnection {
    const NetConnectionOps *ops;
    i32 socket; // -1 when none; changed only under `lock`
    std::atomic<i32> refs;
    std::atomic<u32> closing;
    std::atomic<u32> failed;
    std::atomic<i32> error; // the first internal error; later ones never overwrite it
    b32 tls;
    u16 port;
    u32 ring;
    u32 connect_limit_s; // 0: 30
    char host[256];      // lookup host, TLS target name and keep-alive key
    char port_text[8];
    OsLock lock; // recursive
    std::atomic<NetBuffers *> buffers;
    std::atomic<u32> lookup_pending;
    alignas(8) u8 lookup[NET_LOOKUP_STATE_SIZE];
};

// ---- start-up ----
// 1 when the network runs (started now or before); 0 when it cannot start
// (the next call tries again).
b32 net_init();
u32 net_worker_count();
// The ring the next connection or listener stays on, in turn (0 before
// start-up).
u32 net_next_ring();
// Hands `op` to the worker of ring `ring_index`, which submits it: only a
// ring's worker submits to it.
void net_submit(u32 ring_index, NetOp *op);

// ---- connections ----
// Socket none, lock ready, fresh buffers, pinned to a ring. 0 when the
// buffers cannot be had.
b32 net_connection_init(NetConnection *c, const NetConnectionOps *ops);
// Fresh buffers swapped in, the socket closed, the closing and failure marks
// cleared; the old buffers' reference released. Null (nothing changed) when
// the buffers cannot be had.
NetBuffers *net_connection_reset(NetConnection *c);
// Records `error` unless one is recorded already, and sets the failure mark.
void net_connection_fail(NetConnection *c, i32 error);
// Whether an I/O error a completion reported means the peer did not answer in time.
b32 net_error_is_timeout(i32 error);
void net_connection_retain(NetConnection *c);
// Drops one reference; the last calls the connection's on_last_ref.
void net_connection_release(NetConnection *c);
// Cancels the socket's pending I/O and closes it (asynchronously, on its ring).
void net_close_socket(NetConnection *c);
// Frees what the connection holds (buffers, lock) once nothing refers to it.
void net_connection_destroy(NetConnection *c);

NetBuffers *net_buffers_create();
void net_buffers_retain(NetBuffers *b);
void net_buffers_release(NetBuffers *b);

// ---- socket I/O (each pending operation holds a reference on the
// connection and on the buffers) ----
b32 net_post_receive(NetConnection *c, NetBuffers *b);
b32 net_post_send(NetConnection *c, NetBuffers *b);
b32 net_queue_send(NetConnection *c, NetBuffers *b, const void *bytes, u32 size);
// Has the connection's worker call its on_io with NET_OP_NOP on its current
// buffers, from any thread. `op` must not be pending already. 0 when the
// socket is gone.
b32 net_post_nop(NetConnection *c, NetOp *op);

// ---- name lookup ----
// Queues the lookup of the connection's host and port text; a lookup thread
// of the transport resolves it and connects to the first IPv4 address found.
// 0 when it cannot be queued.
b32 dns_lookup_queue(NetConnection *c);
// Asks the lookup thread to stop a pending lookup (the closing mark must be set).
void dns_lookup_cancel(NetConnection *c);

// ---- server side: listeners and server connections ----
struct NetListener;
struct NetServerConnection;
struct NetServerCredential;

enum NetServerState : i32 { NET_SERVER_OPEN = 1, NET_SERVER_PEER_CLOSED = 2, NET_SERVER_FAILED = 3 };

// A TCP listener on `address` (IPv4 text, "127.0.0.1" for loopback) and
// `port` (0: any free port). Null on failure (logged).
NetListener *net_listener_open(const char *address, u16 port);
u16 net_listener_port(NetListener *l);
// The oldest accepted socket, or -1 when none waits.
i32 net_listener_take(NetListener *l);
void net_listener_close(NetListener *l);

// Certificate chain and private key files (PEM). Null on failure (logged).
NetServerCredential *net_server_credential_load(const char *cert_path, const char *key_path);
void net_server_credential_release(NetServerCredential *cred);

// Takes over an accepted socket; with a credential it speaks TLS. Null when
// no pool object or buffer can be had (the socket is closed).
NetServerConnection *net_server_connection_start(i32 socket, NetServerCredential *cred);
i32 net_server_connection_state(NetServerConnection *s);
// Copies up to `capacity` received (decrypted) bytes out; returns the count.
u32 net_server_connection_read(NetServerConnection *s, void *out, u32 capacity);
b32 net_server_connection_send(NetServerConnection *s, const void *bytes, u32 size);
// Shuts down sending once everything queued has gone out.
void net_server_connection_finish(NetServerConnection *s);
void net_server_connection_release(NetServerConnection *s);
