// The server side of the network transport: listeners and their accepts,
// server credentials, and the connections a listener accepted (receive,
// send, TLS, finish and release). Rings, buffers, client connections and
// name lookup are os_net_linux.cpp.
#include "os/os_net_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_tls.h"

// ---- server side: listeners ----

enum : u32 { LISTENER_ACCEPTS = 4, LISTENER_QUEUE = 64 };

// The caller holds one reference and each posted operation holds another, so the embedded NetOp
// records outlive whatever the ring still has pending. `lock` guards `accepted`, its count and
// `socket`, which becomes -1 once the listener closes.
struct NetListener {
    i32 socket;
    u16 port;
    u32 ring;
    std::atomic<i32> refs;
    std::atomic<u32> closing;
    pthread_mutex_t lock;
    i32 accepted[LISTENER_QUEUE];
    u32 accepted_count;
    NetOp accepts[LISTENER_ACCEPTS];
    NetOp close_op;
};

// Drops one reference. The last holder closes the accepted sockets nobody took; it needs no lock,
// because no operation or caller is left to touch the queue.
static void net__listener_release(NetListener *l) {
    if (l->refs.fetch_sub(1) != 1) return;
    for (u32 i = 0; i < l->accepted_count; i++) close(l->accepted[i]);
    pthread_mutex_destroy(&l->lock);
    os_object_free(os_object_of(l));
}

// Runs on the ring's worker. It stores the new socket, then posts the same record again, so the
// number of waiting accepts stays constant until the listener closes. A failed accept is posted
// again too.
static void net__accept_done(NetOp *op, i32 error, u32 bytes) {
    NetListener *l = (NetListener *)op->target;
    if (!error) {
        // A successful accept delivers the new descriptor as its result, which the worker passes
        // on in `bytes`.
        i32 fd = (i32)bytes;
        pthread_mutex_lock(&l->lock);
        // With 64 sockets already waiting, the next one is closed at once, as is one that arrives
        // while the listener is closing.
        b32 kept = !l->closing.load() && l->accepted_count < LISTENER_QUEUE;
        if (kept) l->accepted[l->accepted_count++] = fd;
        pthread_mutex_unlock(&l->lock);
        if (!kept) close(fd);
    }
    b32 again = 0;
    pthread_mutex_lock(&l->lock);
    // Check and submit share one lock hold with net_listener_close. An accept posted here is
    // therefore either ahead of the close in the ring's queue, where its cancel reaches it, or not
    // posted at all.
    if (!l->closing.load() && l->socket >= 0) {
        op->fd = l->socket;
        again = 1;
        net_submit(l->ring, op); // the reference carries over
    }
    pthread_mutex_unlock(&l->lock);
    if (!again) net__listener_release(l);
}

static void net__listener_close_done(NetOp *op, i32, u32) { net__listener_release((NetListener *)op->target); }

// Opens an IPv4 listener; a null address means loopback. Returns null on failure, with the socket
// closed again.
NetListener *net_listener_open(const char *address, u16 port) {
    if (!net_init()) return nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address ? address : "127.0.0.1", &sa.sin_addr) != 1) {
        LOG_ERROR("os", "net_listener_open: bad address %", address);
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    int one = 1;
    // Lets a restarted server bind while connections of the previous run still sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    // getsockname overwrites `sa` with the bound address, so a request for port 0 ends up
    // reporting the port the kernel chose.
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &len) != 0) {
        LOG_ERROR("os", "net_listener_open: bind or listen failed. Error: %", errno);
        close(fd);
        return nullptr;
    }
    OsObject *o = os_object_alloc(OS_OBJECT_NET_LISTENER);
    if (!o) {
        close(fd);
        return nullptr;
    }
    NetListener *l = os_object_body<NetListener>(o);
    new (l) NetListener();
    l->socket = fd;
    l->port = ntohs(sa.sin_port);
    l->ring = net_next_ring();
    pthread_mutex_init(&l->lock, nullptr);
    // One reference for the caller plus one for each accept, 5 in all. They are counted before the
    // first submit because a completion may drop its own right away.
    l->refs.store(1 + LISTENER_ACCEPTS);
    pthread_mutex_lock(&l->lock);
    for (u32 i = 0; i < LISTENER_ACCEPTS; i++) {
        NetOp *op = &l->accepts[i];
        op->kind = NET_OP_ACCEPT;
        op->fd = fd;
        op->target = l;
        op->complete = net__accept_done;
        net_submit(l->ring, op);
    }
    pthread_mutex_unlock(&l->lock);
    return l;
}

u16 net_listener_port(NetListener *l) { return l ? l->port : 0; }

// Hands out the oldest accepted socket, which the caller then owns, or -1 when none waits. With 7,
// 8, 9 queued it returns 7 and moves 8 bytes, leaving 8, 9.
i32 net_listener_take(NetListener *l) {
    if (!l) return -1;
    pthread_mutex_lock(&l->lock);
    i32 fd = -1;
    if (l->accepted_count) {
        fd = l->accepted[0];
        memmove(l->accepted, l->accepted + 1, (l->accepted_count - 1) * sizeof(i32));
        l->accepted_count--;
    }
    pthread_mutex_unlock(&l->lock);
    return fd;
}

// Marks the listener closed, then lets the ring cancel the accepts and close the socket. Memory
// goes with the last reference: the cancelled accepts, the close and the caller each drop one, in
// whatever order they finish.
void net_listener_close(NetListener *l) {
    if (!l || l->closing.exchange(1)) return;
    pthread_mutex_lock(&l->lock);
    i32 fd = l->socket;
    l->socket = -1;
    // The close operation's own reference; net__listener_close_done drops it.
    l->refs.fetch_add(1);
    l->close_op.kind = NET_OP_CLOSE;
    l->close_op.fd = fd;
    l->close_op.target = l;
    l->close_op.complete = net__listener_close_done;
    net_submit(l->ring, &l->close_op);
    pthread_mutex_unlock(&l->lock);
    net__listener_release(l);
}

// ---- server side: connections ----

struct NetServerCredential {
    TlsServerCredential *tls;
};

// The owner holds one reference and each pending operation another. At most one receive and one
// send are in flight, since each has a single record. `lock` guards the socket and the buffer
// counters; the TLS lock, where both are needed, is taken first.
struct NetServerConnection {
    i32 socket;
    u32 ring;
    std::atomic<i32> refs;
    // Starts open and can move to peer-closed or failed. Peer-closed is only set by an exchange
    // that expects open, so it never hides a failure.
    std::atomic<i32> state;
    std::atomic<u32> peer_closed;
    std::atomic<u32> released;
    pthread_mutex_t lock;
    u8 *recv;
    u64 recv_committed;
    u32 received; // bytes waiting in the buffer (raw, or ciphertext for TLS)
    u8 *send;
    u64 send_committed;
    u32 queued;
    // Bytes of `send` already out; those from here up to `queued` still have to go.
    u32 sent;
    b32 sending;
    b32 shutdown_when_sent;
    TlsState *tls;
    NetOp recv_op;
    NetOp send_op;
    NetOp close_op;
};

NetServerCredential *net_server_credential_load(const char *cert_path, const char *key_path) {
    TlsServerCredential *tls = tls_server_credential_load(cert_path, key_path);
    if (!tls) return nullptr;
    NetServerCredential *cred = (NetServerCredential *)os_mem_alloc(os_page_size());
    if (!cred) {
        tls_server_credential_free(tls);
        return nullptr;
    }
    cred->tls = tls;
    return cred;
}

void net_server_credential_release(NetServerCredential *cred) {
    if (!cred) return;
    tls_server_credential_free(cred->tls);
    os_mem_free(cred, os_page_size());
}

// May run on the owner's thread or on the worker, whichever drops the last reference.
static void net__server_release(NetServerConnection *s) {
    if (s->refs.fetch_sub(1) != 1) return;
    if (s->tls) tls_state_free(s->tls);
    os_mem_free(s->recv, NET_BUFFER_RESERVE);
    os_mem_free(s->send, NET_BUFFER_RESERVE);
    pthread_mutex_destroy(&s->lock);
    os_object_free(os_object_of(s));
}

static void net__server_fail(NetServerConnection *s) { s->state.store(NET_SERVER_FAILED); }

static void net__server_op_done(NetOp *op, i32 error, u32 bytes);

// With the lock held: posts the next send piece.
static void net__server_post_send_locked(NetServerConnection *s) {
    // The owner has released the connection: nothing more can be posted, so the send chain ends
    // here.
    if (s->socket < 0) {
        s->sending = 0;
        return;
    }
    s->refs.fetch_add(1);
    NetOp *op = &s->send_op;
    op->kind = NET_OP_SEND;
    op->fd = s->socket;
    // The pointer stays valid while more is queued: the buffer is reserved address space that is
    // committed in place.
    op->data = s->send + s->sent;
    op->size = min_u32(s->queued - s->sent, NET_IO_SIZE);
    op->target = s;
    op->complete = net__server_op_done;
    net_submit(s->ring, op);
}

// Appends to the send buffer and starts sending if no send is in flight. The signature suits the
// TLS functions, which call it to emit their output. It takes `lock`, so callers must not hold it.
// A result of 1 means the bytes were buffered, not that they were sent.
static b32 net__server_queue(void *ctx, const void *bytes, u32 size) {
    NetServerConnection *s = (NetServerConnection *)ctx;
    pthread_mutex_lock(&s->lock);
    // Offsets restart only when nothing is in flight. With 100 queued and 40 sent, 50 new bytes go
    // in at 100 and `queued` becomes 150.
    if (!s->sending && s->sent == s->queued) s->sent = s->queued = 0;
    u64 needed = (u64)s->queued + size;
    b32 ok = needed <= NET_BUFFER_RESERVE && os_mem_commit_upto(s->send, NET_BUFFER_RESERVE, &s->send_committed, needed);
    if (ok) {
        memcpy(s->send + s->queued, bytes, size);
        s->queued += size;
        if (!s->sending) {
            s->sending = 1;
            net__server_post_send_locked(s);
        }
    }
    pthread_mutex_unlock(&s->lock);
    if (!ok) net__server_fail(s);
    return ok;
}

// Posts a receive behind the unread bytes. If the socket is gone or less than NET_IO_SIZE of the
// reserve is left, because the owner has not read, the connection fails.
static b32 net__server_post_receive(NetServerConnection *s) {
    pthread_mutex_lock(&s->lock);
    u64 needed = (u64)s->received + NET_IO_SIZE;
    b32 ok = s->socket >= 0 && needed <= NET_BUFFER_RESERVE &&
             os_mem_commit_upto(s->recv, NET_BUFFER_RESERVE, &s->recv_committed, needed);
    if (ok) {
        s->refs.fetch_add(1);
        NetOp *op = &s->recv_op;
        op->kind = NET_OP_RECEIVE;
        op->fd = s->socket;
        op->data = s->recv + s->received;
        op->size = NET_IO_SIZE;
        op->target = s;
        op->complete = net__server_op_done;
        net_submit(s->ring, op);
    }
    pthread_mutex_unlock(&s->lock);
    if (!ok) net__server_fail(s);
    return ok;
}

// TLS: the new ciphertext goes to the TLS state; what it decrypts is what
// the owner reads.
static void net__server_tls_step(NetServerConnection *s, u32 from) {
    // Held for the whole step so that records made here and those from net_server_connection_send
    // are queued whole and in order.
    tls_lock(s->tls);
    pthread_mutex_lock(&s->lock);
    u32 n = s->received - from;
    pthread_mutex_unlock(&s->lock);
    // Called without `lock`, which net__server_queue takes itself. Reading the ciphertext unlocked
    // works because the next receive is posted only after this step.
    i32 r = tls_state_receive(s->tls, s->recv + from, n, net__server_queue, s);
    pthread_mutex_lock(&s->lock);
    s->received = from; // the ciphertext is used up
    pthread_mutex_unlock(&s->lock);
    tls_unlock(s->tls);
    if (r == TLS_RECEIVE_FAILED) {
        net__server_fail(s);
    } else if (r == TLS_RECEIVE_CLOSED) {
        s->peer_closed.store(1);
        i32 open = NET_SERVER_OPEN;
        s->state.compare_exchange_strong(open, NET_SERVER_PEER_CLOSED);
    }
}

// Runs on the worker for receives and sends. The reference taken when the operation was posted is
// dropped at the end, so `s` stays valid throughout.
static void net__server_op_done(NetOp *op, i32 error, u32 bytes) {
    NetServerConnection *s = (NetServerConnection *)op->target;
    if (op->kind == NET_OP_RECEIVE) {
        if (error) {
            net__server_fail(s);
        } else if (bytes == 0) {
            // Zero bytes means the peer finished sending. No further receive is posted, but the
            // owner may still send.
            s->peer_closed.store(1);
            i32 open = NET_SERVER_OPEN;
            s->state.compare_exchange_strong(open, NET_SERVER_PEER_CLOSED);
        } else {
            // The owner may have read bytes away meanwhile: the new ones
            // join what is left.
            pthread_mutex_lock(&s->lock);
            u32 from = s->received;
            // Say the receive was posted at offset 500 and the owner then read 200, leaving 300.
            // Its 100 bytes landed at 500, move down to 300, and `received` becomes 400.
            if (op->data != s->recv + from) memmove(s->recv + from, op->data, bytes);
            s->received += bytes;
            pthread_mutex_unlock(&s->lock);
            if (s->tls) net__server_tls_step(s, from);
            if (s->state.load() == NET_SERVER_OPEN) net__server_post_receive(s);
        }
    } else if (op->kind == NET_OP_SEND) {
        pthread_mutex_lock(&s->lock);
        if (error) {
            s->sending = 0;
            s->state.store(NET_SERVER_FAILED);
        } else {
            s->sent += bytes;
            // A send may take only part of its piece, and more may have been queued since, so the
            // rest is posted from the new `sent`.
            if (s->sent < s->queued) {
                net__server_post_send_locked(s);
            } else {
                s->sending = 0;
                // Carries out a finish that came while data was still going out.
                if (s->shutdown_when_sent && s->socket >= 0) shutdown(s->socket, SHUT_WR);
            }
        }
        pthread_mutex_unlock(&s->lock);
    }
    net__server_release(s);
}

// Takes over `socket`: on failure it is closed here. A null `cred` gives a plain connection.
NetServerConnection *net_server_connection_start(i32 socket, NetServerCredential *cred) {
    if (socket < 0) return nullptr;
    OsObject *o = net_init() ? os_object_alloc(OS_OBJECT_NET_SERVER_CONNECTION) : nullptr;
    NetServerConnection *s = o ? os_object_body<NetServerConnection>(o) : nullptr;
    if (s) {
        new (s) NetServerConnection();
        s->recv = (u8 *)os_mem_reserve(NET_BUFFER_RESERVE);
        s->send = (u8 *)os_mem_reserve(NET_BUFFER_RESERVE);
        s->tls = cred ? tls_state_create_server(cred->tls) : nullptr;
    }
    // The mutex and the references are not set up yet, so this undoes the parts by hand instead of
    // through net__server_release.
    if (!s || !s->recv || !s->send || (cred && !s->tls)) {
        if (s) {
            if (s->recv) os_mem_free(s->recv, NET_BUFFER_RESERVE);
            if (s->send) os_mem_free(s->send, NET_BUFFER_RESERVE);
            if (s->tls) tls_state_free(s->tls);
            os_object_free(o);
        }
        close(socket);
        return nullptr;
    }
    s->socket = socket;
    s->ring = net_next_ring();
    pthread_mutex_init(&s->lock, nullptr);
    s->refs.store(1);
    s->state.store(NET_SERVER_OPEN);
    // A failure here shows up as the failed state; the caller still gets a connection to release.
    net__server_post_receive(s);
    return s;
}

i32 net_server_connection_state(NetServerConnection *s) { return s ? s->state.load() : NET_SERVER_FAILED; }

// Copies out up to `capacity` bytes and moves the rest to the front: of 1000 bytes, a read of 300
// leaves 700. A result of 0 only means nothing is waiting; the state tells whether the peer has
// closed.
u32 net_server_connection_read(NetServerConnection *s, void *out, u32 capacity) {
    if (!s) return 0;
    if (s->tls) {
        tls_lock(s->tls);
        u32 have = tls_plaintext_length(s->tls);
        u32 n = min_u32(have, capacity);
        memcpy(out, tls_plaintext(s->tls), n);
        memmove(tls_plaintext(s->tls), tls_plaintext(s->tls) + n, have - n);
        tls_plaintext_set_length(s->tls, have - n);
        tls_unlock(s->tls);
        return n;
    }
    // A pending receive lands beyond `received`, which this never touches.
    pthread_mutex_lock(&s->lock);
    u32 n = min_u32(s->received, capacity);
    memcpy(out, s->recv, n);
    memmove(s->recv, s->recv + n, s->received - n);
    s->received -= n;
    pthread_mutex_unlock(&s->lock);
    return n;
}

b32 net_server_connection_send(NetServerConnection *s, const void *bytes, u32 size) {
    if (!s || s->state.load() == NET_SERVER_FAILED) return 0;
    if (!s->tls) return net__server_queue(s, bytes, size);
    tls_lock(s->tls);
    b32 ok = tls_state_send(s->tls, bytes, size, net__server_queue, s);
    tls_unlock(s->tls);
    if (!ok) net__server_fail(s);
    return ok;
}

// Ends the sending side only; receiving goes on, and the connection must still be released.
void net_server_connection_finish(NetServerConnection *s) {
    if (!s) return;
    if (s->tls) {
        tls_lock(s->tls);
        // Comes before the shutdown so that any closing data TLS queues goes out ahead of the end
        // of the stream.
        tls_state_close(s->tls, net__server_queue, s);
        tls_unlock(s->tls);
    }
    pthread_mutex_lock(&s->lock);
    s->shutdown_when_sent = 1;
    // With a send in flight the shutdown is left to its completion, which would otherwise lose
    // queued bytes.
    if (!s->sending && s->socket >= 0) shutdown(s->socket, SHUT_WR);
    pthread_mutex_unlock(&s->lock);
}

// Gives up the owner's reference and closes the socket through the ring, which cancels pending
// operations. Unsent bytes are not waited for.
void net_server_connection_release(NetServerConnection *s) {
    if (!s || s->released.exchange(1)) return;
    pthread_mutex_lock(&s->lock);
    if (s->socket >= 0) {
        s->refs.fetch_add(1);
        s->close_op.kind = NET_OP_CLOSE;
        s->close_op.fd = s->socket;
        s->close_op.target = s;
        s->close_op.complete = [](NetOp *op, i32, u32) { net__server_release((NetServerConnection *)op->target); };
        // Cleared under the lock, so later posts see no socket, while earlier ones are already
        // ahead of the close in the ring's queue.
        s->socket = -1;
        net_submit(s->ring, &s->close_op);
    }
    pthread_mutex_unlock(&s->lock);
    net__server_release(s);
}
