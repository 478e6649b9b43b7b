// The network transport: the io_uring rings and their workers, start-up,
// each connection's receive and send buffers, connections and their sockets,
// socket I/O, and name lookup on threads of its own. The server side
// (listeners and the connections they accept) is os_net_server_linux.cpp.
#include "os/os_net_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_ring_internal.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

// Every submission happens on the worker that owns the ring: io_uring cancels
// the requests of a thread that exits, and callers' threads may be short-lived.
// Other threads hand their operations over through the ring's queue and wake
// the worker through an eventfd it always has a read pending on.
struct NetRing {
    io_uring ring;
    pthread_mutex_t queue_lock;
    NetOp *queue_head;
    NetOp *queue_tail;
    i32 wake_fd;
    u64 wake_value;
    NetOp wake_op;
};

enum : u32 { NET_RING_ENTRIES = 256 };

static struct {
    std::atomic<u32> started;
    u32 worker_count;
    NetRing rings[NET_MAX_WORKERS];
    std::atomic<u32> next_ring;
} g_net = {};

static thread_local NetRing *t_ring;

// ---- rings and workers ----

void net_submit(u32 ring_index, NetOp *op) {
    NetRing *r = &g_net.rings[ring_index];
    op->next = nullptr;
    pthread_mutex_lock(&r->queue_lock);
    if (r->queue_tail) r->queue_tail->next = op;
    else r->queue_head = op;
    r->queue_tail = op;
    pthread_mutex_unlock(&r->queue_lock);
    if (t_ring != r) {
        u64 one = 1;
        ssize_t n = write(r->wake_fd, &one, sizeof one);
        (void)n; // a full counter still wakes the worker
    }
}

// A free submission entry; what is prepared already goes to the kernel first
// when fewer than `needed` are left.
static io_uring_sqe *net__sqe(NetRing *r, u32 needed) {
    if (io_uring_sq_space_left(&r->ring) < needed) io_uring_submit(&r->ring);
    for (;;) {
        io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
        if (sqe) return sqe;
        io_uring_submit(&r->ring);
    }
}

static void net__prepare(NetRing *r, NetOp *op) {
    io_uring_sqe *sqe = net__sqe(r, op->kind == NET_OP_CLOSE ? 2 : 1);
    switch (op->kind) {
    case NET_OP_CONNECT:
        io_uring_prep_connect(sqe, op->fd, (const sockaddr *)op->address, op->address_len);
        break;
    case NET_OP_RECEIVE:
        io_uring_prep_recv(sqe, op->fd, op->data, op->size, 0);
        break;
    case NET_OP_READ:
        io_uring_prep_read(sqe, op->fd, op->data, op->size, 0);
        break;
    case NET_OP_NOP:
        io_uring_prep_nop(sqe);
        break;
    case NET_OP_SEND:
        io_uring_prep_send(sqe, op->fd, op->data, op->size, MSG_NOSIGNAL);
        break;
    case NET_OP_ACCEPT:
        op->address_len = sizeof op->address;
        io_uring_prep_accept(sqe, op->fd, (sockaddr *)op->address, (socklen_t *)&op->address_len, SOCK_CLOEXEC);
        break;
    case NET_OP_CLOSE: {
        // Everything pending on the socket ends first; the hard link makes the
        // close run whatever the cancel found.
        io_uring_prep_cancel_fd(sqe, op->fd, IORING_ASYNC_CANCEL_ALL);
        sqe->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data(sqe, nullptr);
        sqe = net__sqe(r, 1); // the second of the two entries asked for
        io_uring_prep_close(sqe, op->fd);
        break;
    }
    default:
        JX_ASSERT(0);
    }
    io_uring_sqe_set_data(sqe, op);
    ring_handoff_release(op);
}

struct NetConnection;
static void net__start_connect(NetRing *r, NetOp *op);

static void net__drain_queue(NetRing *r) {
    pthread_mutex_lock(&r->queue_lock);
    NetOp *op = r->queue_head;
    r->queue_head = r->queue_tail = nullptr;
    pthread_mutex_unlock(&r->queue_lock);
    while (op) {
        NetOp *next = op->next;
        if (op->kind == NET_OP_CONNECT) net__start_connect(r, op);
        else net__prepare(r, op);
        op = next;
    }
}

static void net__wake_done(NetOp *op, i32, u32) {
    NetRing *r = (NetRing *)op->target;
    net_submit((u32)(r - g_net.rings), op);
}

static void net_worker(void *arg) {
    NetRing *r = (NetRing *)arg;
    t_ring = r;
    r->wake_op = {};
    r->wake_op.kind = NET_OP_READ;
    r->wake_op.fd = r->wake_fd;
    r->wake_op.data = (u8 *)&r->wake_value;
    r->wake_op.size = sizeof r->wake_value;
    r->wake_op.target = r;
    r->wake_op.complete = net__wake_done;
    net_submit((u32)(r - g_net.rings), &r->wake_op);
    for (;;) {
        net__drain_queue(r);
        int rc = io_uring_submit_and_wait(&r->ring, 1);
        if (rc < 0 && rc != -EINTR && rc != -EBUSY && rc != -EAGAIN) {
            LOG_ERROR("os", "net_worker: io_uring_submit_and_wait failed. Error: %", -rc);
            os_sleep_precise(1000);
        }
        io_uring_cqe *cqe;
        while (io_uring_peek_cqe(&r->ring, &cqe) == 0) {
            NetOp *op = (NetOp *)io_uring_cqe_get_data(cqe);
            i32 res = cqe->res;
            io_uring_cqe_seen(&r->ring, cqe);
            if (!op) continue; // the cancel half of a close
            ring_handoff_acquire(op);
            i32 error = res < 0 ? -res : 0;
            op->complete(op, error, res < 0 ? 0 : (u32)res);
        }
    }
}

static b32 net__ring_create(NetRing *r) {
    *r = {};
    r->wake_fd = eventfd(0, EFD_CLOEXEC);
    if (r->wake_fd < 0) return 0;
    int rc = io_uring_queue_init(NET_RING_ENTRIES, &r->ring, 0);
    if (rc < 0) {
        LOG_ERROR("os", "net_init: io_uring_queue_init failed. Error: %", -rc);
        close(r->wake_fd);
        return 0;
    }
    pthread_mutex_init(&r->queue_lock, nullptr);
    return 1;
}

b32 net_init() {
    if (g_net.started.load(std::memory_order_acquire)) return 1;
    os_pool_lock();
    b32 ok = g_net.started.load();
    if (!ok) {
        u32 workers = os_processor_count();
        workers = workers < 1 ? 1 : workers > NET_MAX_WORKERS ? NET_MAX_WORKERS : workers;
        u32 made = 0;
        while (made < workers && net__ring_create(&g_net.rings[made])) made++;
        u32 running = 0;
        if (made == workers) {
            for (; running < workers; running++) {
                OsThread *t = os_thread_start(net_worker, &g_net.rings[running]);
                if (!t) break;
                os_thread_set_name(t, "net-io");
                os_thread_release(t);
            }
        }
        if (running == workers) {
            g_net.worker_count = workers;
            g_net.started.store(1, std::memory_order_release);
            ok = 1;
        } else if (running == 0) {
            for (u32 i = 0; i < made; i++) {
                io_uring_queue_exit(&g_net.rings[i].ring);
                close(g_net.rings[i].wake_fd);
            }
        } else {
            // Some workers run already and own their rings: keep those.
            g_net.worker_count = running;
            g_net.started.store(1, std::memory_order_release);
            ok = 1;
        }
    }
    os_pool_unlock();
    return ok;
}

u32 net_worker_count() { return g_net.worker_count; }

u32 net_next_ring() { return g_net.worker_count ? g_net.next_ring.fetch_add(1) % g_net.worker_count : 0; }

// ---- buffers ----

NetBuffers *net_buffers_create() {
    NetBuffers *b = (NetBuffers *)os_mem_alloc(align_up(sizeof(NetBuffers), os_page_size()));
    if (!b) return nullptr;
    new (b) NetBuffers();
    b->recv = (u8 *)os_mem_reserve(NET_BUFFER_RESERVE);
    b->send = b->recv ? (u8 *)os_mem_reserve(NET_BUFFER_RESERVE) : nullptr;
    if (!b->send) {
        if (b->recv) os_mem_free(b->recv, NET_BUFFER_RESERVE);
        os_mem_free(b, sizeof *b);
        return nullptr;
    }
    b->recv_capacity = NET_BUFFER_RESERVE;
    b->send_capacity = NET_BUFFER_RESERVE;
    b->recv_op.owner = b;
    b->connect_op.owner = b;
    b->send_op.owner = b;
    b->close_op.owner = b;
    b->refs.store(1);
    return b;
}

void net_buffers_retain(NetBuffers *b) { b->refs.fetch_add(1); }

void net_buffers_release(NetBuffers *b) {
    if (!b || b->refs.fetch_sub(1) != 1) return;
    if (b->tls) tls_state_free(b->tls);
    os_mem_free(b->recv, NET_BUFFER_RESERVE);
    os_mem_free(b->send, NET_BUFFER_RESERVE);
    os_mem_free(b, sizeof *b);
}

// ---- connections ----

b32 net_connection_init(NetConnection *c, const NetConnectionOps *ops) {
    c->ops = ops;
    c->socket = -1;
    // Recursive: posting a send from inside a locked append takes it again.
    os_lock_init_recursive(&c->lock);
    NetBuffers *b = net_buffers_create();
    if (!b) {
        os_lock_destroy(&c->lock);
        return 0;
    }
    c->buffers.store(b);
    c->ring = net_next_ring();
    return 1;
}

void net_connection_destroy(NetConnection *c) {
    net_close_socket(c);
    NetBuffers *b = c->buffers.exchange(nullptr);
    if (b) net_buffers_release(b);
    os_lock_destroy(&c->lock);
}

void net_connection_fail(NetConnection *c, i32 error) {
    i32 none = 0;
    if (error) c->error.compare_exchange_strong(none, error);
    c->failed.store(1);
}

b32 net_error_is_timeout(i32 error) { return error == ETIMEDOUT; }

void net_connection_retain(NetConnection *c) { c->refs.fetch_add(1); }

void net_connection_release(NetConnection *c) {
    if (c->refs.fetch_sub(1) == 1) c->ops->on_last_ref(c);
}

static void net__close_done(NetOp *op, i32, u32) { net_buffers_release((NetBuffers *)op->owner); }

// With the connection lock held: hands the socket to its ring to be closed
// after its pending operations are cancelled. The descriptor number stays
// taken until then, so no later socket can be mistaken for it.
static void net__close_socket_locked(NetConnection *c) {
    i32 fd = c->socket;
    if (fd < 0) return;
    c->socket = -1;
    NetBuffers *b = c->buffers.load();
    if (!b || b->close_op.fd > 0 || !g_net.started.load()) {
        // No close record free: stop the socket's I/O the blunt way.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    net_buffers_retain(b);
    b->close_op.kind = NET_OP_CLOSE;
    b->close_op.fd = fd;
    b->close_op.complete = net__close_done;
    net_submit(c->ring, &b->close_op);
}

void net_close_socket(NetConnection *c) {
    os_lock_lock(&c->lock);
    net__close_socket_locked(c);
    os_lock_unlock(&c->lock);
}

NetBuffers *net_connection_reset(NetConnection *c) {
    NetBuffers *fresh = net_buffers_create();
    if (!fresh) return nullptr;
    os_lock_lock(&c->lock);
    net__close_socket_locked(c);
    NetBuffers *old = c->buffers.exchange(fresh);
    c->failed.store(0);
    c->closing.store(0);
    os_lock_unlock(&c->lock);
    if (old) net_buffers_release(old);
    return fresh;
}

// ---- socket I/O ----

static void net__connection_op_done(NetOp *op, i32 error, u32 bytes) {
    NetBuffers *b = (NetBuffers *)op->owner;
    NetConnection *c = (NetConnection *)op->target;
    if (op->kind == NET_OP_RECEIVE && !error) b->received.fetch_add(bytes);
    c->ops->on_io(c, b, op->kind, error, bytes);
    net_buffers_release(b);
    net_connection_release(c);
}

// A cancel may land between the lookup's answer and this worker's turn: the
// connect goes to the kernel under the connection's lock, and only while the
// socket is still the connection's, so a closed request never connects.
static void net__start_connect(NetRing *r, NetOp *op) {
    NetConnection *c = (NetConnection *)op->target;
    os_lock_lock(&c->lock);
    if (c->closing.load() || c->socket != op->fd) {
        os_lock_unlock(&c->lock);
        net__connection_op_done(op, ECANCELED, 0);
        return;
    }
    net__prepare(r, op);
    io_uring_submit(&r->ring);
    os_lock_unlock(&c->lock);
}

// Posts `op` on the connection's socket with a reference on both records.
// 0 when the socket is gone or the buffers were replaced meanwhile.
static b32 net__post(NetConnection *c, NetBuffers *b, NetOp *op, u8 kind, u8 *data, u32 size,
                     void (*complete)(NetOp *, i32, u32)) {
    os_lock_lock(&c->lock);
    b32 ok = c->socket >= 0 && c->buffers.load() == b;
    if (ok) {
        net_connection_retain(c);
        net_buffers_retain(b);
        op->kind = kind;
        op->fd = c->socket;
        op->data = data;
        op->size = size;
        op->target = c;
        op->complete = complete;
        net_submit(c->ring, op);
    }
    os_lock_unlock(&c->lock);
    return ok;
}

static void net__send_op_done(NetOp *op, i32 error, u32 bytes);

b32 net_post_nop(NetConnection *c, NetOp *op) {
    os_lock_lock(&c->lock); // recursive: net__post takes it again
    NetBuffers *b = c->buffers.load();
    b32 ok = 0;
    if (b) {
        op->owner = b;
        ok = net__post(c, b, op, NET_OP_NOP, nullptr, 0, net__connection_op_done);
    }
    os_lock_unlock(&c->lock);
    return ok;
}

b32 net_post_receive(NetConnection *c, NetBuffers *b) {
    u64 have = b->received.load();
    u64 needed = have + NET_IO_SIZE;
    if (needed > b->recv_capacity || !os_mem_commit_upto(b->recv, b->recv_capacity, &b->recv_committed, needed) ||
        !net__post(c, b, &b->recv_op, NET_OP_RECEIVE, b->recv + have, NET_IO_SIZE, net__connection_op_done)) {
        c->failed.store(1);
        return 0;
    }
    return 1;
}

b32 net_post_send(NetConnection *c, NetBuffers *b) {
    u32 piece = min_u32(b->queued - b->sent, NET_IO_SIZE);
    return net__post(c, b, &b->send_op, NET_OP_SEND, b->send + b->sent, piece, net__send_op_done);
}

b32 net_queue_send(NetConnection *c, NetBuffers *b, const void *bytes, u32 size) {
    os_lock_lock(&c->lock);
    if (!b->sending && b->sent == b->queued) b->sent = b->queued = 0; // everything went out: start over
    u64 needed = (u64)b->queued + size;
    b32 ok = needed <= b->send_capacity && os_mem_commit_upto(b->send, b->send_capacity, &b->send_committed, needed);
    if (ok) {
        memcpy(b->send + b->queued, bytes, size);
        b->queued += size;
        if (!b->sending) {
            b->sending = 1;
            ok = net_post_send(c, b);
            if (!ok) b->sending = 0;
        }
    }
    os_lock_unlock(&c->lock);
    if (!ok) c->failed.store(1);
    return ok;
}

// Runs on the worker after a send: moves on to the next piece. Returns the
// error to report (0 when the send went on or everything is out).
static i32 net__send_progress(NetConnection *c, NetBuffers *b, i32 error, u32 bytes) {
    os_lock_lock(&c->lock);
    i32 result = error;
    if (!error) {
        b->sent += bytes;
        if (b->sent >= b->queued) {
            b->sending = 0;
        } else {
            b32 posted = net_post_send(c, b);
            if (!posted) {
                b->sending = 0;
                result = EPIPE;
            }
        }
    } else {
        b->sending = 0;
    }
    os_lock_unlock(&c->lock);
    return result;
}

static void net__send_op_done(NetOp *op, i32 error, u32 bytes) {
    NetBuffers *b = (NetBuffers *)op->owner;
    NetConnection *c = (NetConnection *)op->target;
    error = net__send_progress(c, b, error, bytes);
    c->ops->on_io(c, b, NET_OP_SEND, error, bytes);
    net_buffers_release(b);
    net_connection_release(c);
}

// ---- name lookup ----
// Lookups are plain getaddrinfo calls on the transport's own resolver
// threads (a few, started with the first lookup), so every hand-over is a lock the
// race checker can see. The watch thread enforces the time limits and the
// cancels: a queued lookup leaves the queue, one already inside the resolver
// is abandoned and its answer dropped when it comes.

enum : u32 { LOOKUP_RESOLVERS = 4, LOOKUP_WATCH_MS = 100 };

// The connection's part, used while the lookup waits in the queue.
struct NetLookup {
    NetConnection *next;
    u64 deadline_ns;
};
static_assert(sizeof(NetLookup) <= NET_LOOKUP_STATE_SIZE, "the lookup record must fit its room");
static_assert(alignof(NetLookup) <= 8, "the lookup record must fit its room");

static NetLookup *net__lookup(NetConnection *c) { return (NetLookup *)c->lookup; }

// What a resolver thread is working on.
struct NetResolverSlot {
    NetConnection *c;
    u64 deadline_ns;
    b32 abandoned;
};

static struct {
    std::atomic<u32> started;
    pthread_mutex_t lock;
    pthread_cond_t work;  // resolvers wait here for queued lookups
    pthread_cond_t watch; // the watch thread waits here
    NetConnection *head;  // queued, oldest first
    NetConnection *tail;
    NetResolverSlot running[LOOKUP_RESOLVERS];
    u32 resolvers;
    u32 pending; // queued plus running: the watch thread sleeps while 0
    b32 watch_wake;
} g_lookup;

static b32 net__lookup_connect(NetConnection *c, const addrinfo *ai) {
    NetBuffers *b = c->buffers.load();
    if (ai->ai_addrlen > sizeof b->connect_op.address) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return 0;
    if (c->connect_limit_s) {
        // The connection attempt and later stalls give up after the limit.
        unsigned int ms = c->connect_limit_s * 1000u;
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    os_lock_lock(&c->lock);
    b32 ok = !c->closing.load() && c->socket < 0 && c->buffers.load() == b;
    if (ok) {
        c->socket = fd;
        NetOp *op = &b->connect_op;
        memcpy(op->address, ai->ai_addr, ai->ai_addrlen);
        op->address_len = (u32)ai->ai_addrlen;
        net_connection_retain(c);
        net_buffers_retain(b);
        op->kind = NET_OP_CONNECT;
        op->fd = fd;
        op->target = c;
        op->complete = net__connection_op_done;
        net_submit(c->ring, op);
    }
    os_lock_unlock(&c->lock);
    if (!ok) close(fd);
    return ok;
}

// On a resolver thread once getaddrinfo answered (or was never asked).
static void dns_lookup_done(NetConnection *c, b32 dropped, const addrinfo *ai) {
    c->lookup_pending.store(0);
    if (c->closing.load() || dropped) return;
    while (ai && ai->ai_family != AF_INET) ai = ai->ai_next;
    if (!ai) {
        net_connection_fail(c, 1);
    } else if (!net__lookup_connect(c, ai)) {
        net_connection_fail(c, 4);
        c->closing.store(1);
    }
}

static void net_resolver(void *arg) {
    NetResolverSlot *slot = (NetResolverSlot *)arg;
    for (;;) {
        pthread_mutex_lock(&g_lookup.lock);
        while (!g_lookup.head) pthread_cond_wait(&g_lookup.work, &g_lookup.lock);
        NetConnection *c = g_lookup.head;
        g_lookup.head = net__lookup(c)->next;
        if (!g_lookup.head) g_lookup.tail = nullptr;
        *slot = {c, net__lookup(c)->deadline_ns, 0};
        char host[sizeof c->host];
        char port[sizeof c->port_text];
        memcpy(host, c->host, sizeof host);
        memcpy(port, c->port_text, sizeof port);
        pthread_mutex_unlock(&g_lookup.lock);

        addrinfo *result = nullptr;
        if (!c->closing.load()) {
            addrinfo hints = {};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            if (getaddrinfo(host, port, &hints, &result) != 0) result = nullptr;
        }

        pthread_mutex_lock(&g_lookup.lock);
        b32 dropped = slot->abandoned;
        slot->c = nullptr;
        g_lookup.pending--;
        pthread_mutex_unlock(&g_lookup.lock);
        dns_lookup_done(c, dropped, result);
        if (result) freeaddrinfo(result);
        net_connection_release(c);
    }
}

// With the lookup lock held: whether a lookup must stop now (its connection
// closes, or its time is up; a time-out also fails the connection).
static bool net__lookup_should_stop(NetConnection *c, u64 deadline_ns, u64 now) {
    if (c->closing.load()) return true;
    if (now <= deadline_ns) return false;
    net_connection_fail(c, 1);
    return true;
}

// Takes the queued lookups that must stop out of the queue and abandons the
// running ones that must; returns the taken ones (each holds a reference).
static NetConnection *net__lookup_sweep(u64 now) {
    NetConnection *stopped = nullptr;
    NetConnection *prev = nullptr;
    for (NetConnection *c = g_lookup.head; c;) {
        NetConnection *next = net__lookup(c)->next;
        if (net__lookup_should_stop(c, net__lookup(c)->deadline_ns, now)) {
            if (prev) net__lookup(prev)->next = next;
            else g_lookup.head = next;
            if (g_lookup.tail == c) g_lookup.tail = prev;
            g_lookup.pending--;
            net__lookup(c)->next = stopped;
            stopped = c;
        } else {
            prev = c;
        }
        c = next;
    }
    for (NetResolverSlot &s : g_lookup.running) {
        // The resolver holds its reference until it takes the slot back.
        if (s.c && !s.abandoned && net__lookup_should_stop(s.c, s.deadline_ns, now)) s.abandoned = 1;
    }
    return stopped;
}

// The end of the next watch tick, LOOKUP_WATCH_MS from now.
static timespec net__watch_tick_end() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_nsec += LOOKUP_WATCH_MS * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

static void dns_thread(void *) {
    pthread_mutex_lock(&g_lookup.lock);
    for (;;) {
        // Sleeps until a cancel wakes it, or for one tick while lookups are
        // pending (a tick that new lookups interrupt still ends on time).
        bool ticking = false;
        timespec tick_end = {};
        while (!g_lookup.watch_wake) {
            if (g_lookup.pending == 0) {
                ticking = false;
                pthread_cond_wait(&g_lookup.watch, &g_lookup.lock);
                continue;
            }
            if (!ticking) tick_end = net__watch_tick_end();
            ticking = true;
            if (pthread_cond_timedwait(&g_lookup.watch, &g_lookup.lock, &tick_end) == ETIMEDOUT) break;
        }
        g_lookup.watch_wake = 0;
        NetConnection *stopped = net__lookup_sweep(os_now_ns());
        pthread_mutex_unlock(&g_lookup.lock);
        while (stopped) {
            NetConnection *next = net__lookup(stopped)->next;
            stopped->lookup_pending.store(0);
            net_connection_release(stopped);
            stopped = next;
        }
        pthread_mutex_lock(&g_lookup.lock);
    }
}

static b32 net__lookup_thread_ensure() {
    if (g_lookup.started.load(std::memory_order_acquire)) return 1;
    os_pool_lock();
    b32 ok = g_lookup.started.load();
    if (!ok && g_lookup.resolvers == 0) {
        // Once only: resolvers of an earlier try may be waiting on these.
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g_lookup.watch, &attr);
        pthread_condattr_destroy(&attr);
        pthread_cond_init(&g_lookup.work, nullptr);
        pthread_mutex_init(&g_lookup.lock, nullptr);
    }
    if (!ok) {
        // The resolvers each take a slot of their own; the lookups need the
        // watch thread and at least one of them.
        while (g_lookup.resolvers < LOOKUP_RESOLVERS) {
            OsThread *t = os_thread_start(net_resolver, &g_lookup.running[g_lookup.resolvers]);
            if (!t) break;
            os_thread_set_name(t, "net-resolve");
            os_thread_release(t);
            g_lookup.resolvers++;
        }
        OsThread *t = g_lookup.resolvers ? os_thread_start(dns_thread, nullptr) : nullptr;
        if (t) {
            os_thread_set_name(t, "net-lookup");
            os_thread_release(t);
            g_lookup.started.store(1, std::memory_order_release);
            ok = 1;
        }
    }
    os_pool_unlock();
    return ok;
}

b32 dns_lookup_queue(NetConnection *c) {
    if (!net__lookup_thread_ensure()) return 0;
    net_connection_retain(c);
    c->lookup_pending.store(1);
    u32 limit = c->connect_limit_s ? c->connect_limit_s : 30;
    NetLookup *l = net__lookup(c);
    pthread_mutex_lock(&g_lookup.lock);
    l->next = nullptr;
    l->deadline_ns = os_now_ns() + (u64)limit * 1000000000ull;
    if (g_lookup.tail) net__lookup(g_lookup.tail)->next = c;
    else g_lookup.head = c;
    g_lookup.tail = c;
    g_lookup.pending++;
    pthread_cond_signal(&g_lookup.work);
    pthread_cond_signal(&g_lookup.watch); // it may sleep without a time limit
    pthread_mutex_unlock(&g_lookup.lock);
    return 1;
}

void dns_lookup_cancel(NetConnection *c) {
    if (!c->lookup_pending.load()) return;
    pthread_mutex_lock(&g_lookup.lock);
    g_lookup.watch_wake = 1;
    pthread_cond_signal(&g_lookup.watch);
    pthread_mutex_unlock(&g_lookup.lock);
}
