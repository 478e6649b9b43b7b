/*
 * Implements a WebSocket client on top of the shared network connection layer. ws_connect prepares
 * the HTTP upgrade request and queues a DNS lookup; from then on ws_on_io reacts to finished
 * network operations, starts TLS if asked, sends the request and checks the answer. Received bytes
 * are split into frames, frames are joined into messages, and whole messages wait in an inbox
 * until ws_receive takes them. The inbox is guarded by conn.lock and the state is atomic, since
 * the owner and network workers use both. The owner ends its use with ws_release.
 */
#include "os/os_websocket.h"

#include <atomic>
#include <new>

#include "lib/log.h"
#include "lib/string_builder.h"
#include "os/os.h"
#include "os/os_http_parse.h"
#include "os/os_net_internal.h"
#include "os/os_sync.h"
#include "os/os_tls.h"

enum : u32 {
    WS_MESSAGE_RESERVE = 256u << 20,
    WS_INBOX_RESERVE = 256u << 20,
    // Frames whose size fits in this are built on the stack; larger ones get their own allocation.
    WS_STACK_FRAME = 4096,
};

// Lives in the body of a pool object. `conn` is embedded, which lets ws__of get from the
// connection in a callback back to its socket.
struct WebSocket {
    std::atomic<i32> state;
    std::atomic<u32> released;
    char *upgrade_text;
    u32 upgrade_len;
    u64 upgrade_alloc;
    // 28 base64 characters for a 20-byte digest, plus the terminator.
    char expected_accept[29];
    u32 head_scanned; // how far the search for the upgrade answer's end got
    // The message being assembled from its frames.
    u8 message_type;
    b32 message_started;
    // Both large buffers are reserved address ranges that are committed as they fill, so they grow
    // without moving.
    u8 *message;
    u64 message_committed;
    u64 message_len;
    // Whole messages waiting, each a u32 length, a u8 type and the bytes,
    // from inbox_read to inbox_len; under conn.lock.
    u8 *inbox;
    u64 inbox_committed;
    u64 inbox_read;
    u64 inbox_len;
    NetConnection conn;
};

static_assert(sizeof(WebSocket) <= OS_OBJECT_BODY_SIZE, "a WebSocket must fit a pool object");

static WebSocket *ws__of(NetConnection *c) { return (WebSocket *)((u8 *)c - offsetof(WebSocket, conn)); }

// ---- framing ----

u64 ws_frame_write(u8 *out, b32 fin, u8 opcode, const u8 *payload, u64 len, const u8 *key) {
    // `out` needs room for `len` plus up to 14 bytes: 2 fixed, 8 of extended length and 4 of key.
    // A null key writes an unmasked frame. A length of 300 is written as 126, 0x01, 0x2C.
    u64 n = 0;
    out[n++] = (u8)((fin ? 0x80 : 0) | (opcode & 0x0F));
    u8 mask_bit = key ? 0x80 : 0;
    if (len <= 125) {
        out[n++] = (u8)(mask_bit | len);
    } else if (len <= 65535) {
        out[n++] = (u8)(mask_bit | 126);
        out[n++] = (u8)(len >> 8);
        out[n++] = (u8)len;
    } else {
        out[n++] = (u8)(mask_bit | 127);
        // The 64-bit length goes out most significant byte first.
        for (int i = 7; i >= 0; i--) out[n++] = (u8)(len >> (i * 8));
    }
    if (key) {
        memcpy(out + n, key, 4);
        n += 4;
        for (u64 i = 0; i < len; i++) out[n + i] = payload[i] ^ key[i & 3];
    } else if (len) {
        memcpy(out + n, payload, len);
    }
    return n + len;
}

// Returns the size of the whole frame, or a negative code. Unmasking happens in place and only
// once the entire frame is there, so a partial frame can be parsed again from the start when more
// bytes arrive. A complete masked frame must not be read twice, as that would mask it again.
i64 ws_frame_read(u8 *bytes, u64 size, WsFrame *out) {
    if (size < 2) return WS_NEED_MORE;
    u8 b0 = bytes[0], b1 = bytes[1];
    if (b0 & 0x70) return WS_PROTOCOL_ERROR; // reserved bits
    out->fin = (b0 & 0x80) != 0;
    out->opcode = b0 & 0x0F;
    out->masked = (b1 & 0x80) != 0;
    u64 len = b1 & 0x7F;
    u64 pos = 2;
    if (len == 126) {
        if (size < 4) return WS_NEED_MORE;
        len = ((u64)bytes[2] << 8) | bytes[3];
        // Lengths must use their shortest form: 100 written in the two-byte form is refused.
        if (len < 126) return WS_PROTOCOL_ERROR;
        pos = 4;
    } else if (len == 127) {
        if (size < 10) return WS_NEED_MORE;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | bytes[2 + i];
        // The top bit must be clear by the standard, which also keeps the length within the signed
        // return type.
        if (len < 65536 || (len >> 63)) return WS_PROTOCOL_ERROR;
        pos = 10;
    }
    // Control frames must be short and unfragmented, which is what lets ws__on_frame answer a ping
    // in a single frame.
    if (out->opcode >= 8 && (len > 125 || !out->fin)) return WS_PROTOCOL_ERROR;
    if (out->masked) {
        if (size < pos + 4) return WS_NEED_MORE;
        memcpy(out->key, bytes + pos, 4);
        pos += 4;
    }
    // Cannot wrap, because the checks above have established that `size` is at least `pos`.
    if (size - pos < len) return WS_NEED_MORE;
    if (out->masked)
        for (u64 i = 0; i < len; i++) bytes[pos + i] ^= out->key[i & 3];
    out->payload_offset = pos;
    out->payload_len = len;
    return (i64)(pos + len);
}

// `out` needs four characters for every started group of three bytes, plus a terminator: 16 bytes
// become 24 characters ending in "==", and 20 bytes become 28 ending in "=".
static void ws__base64(const u8 *in, u32 len, char *out) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    u32 o = 0;
    for (u32 i = 0; i < len; i += 3) {
        u32 v = (u32)in[i] << 16 | (i + 1 < len ? (u32)in[i + 1] << 8 : 0) | (i + 2 < len ? in[i + 2] : 0);
        out[o++] = digits[(v >> 18) & 63];
        out[o++] = digits[(v >> 12) & 63];
        out[o++] = i + 1 < len ? digits[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? digits[v & 63] : '=';
    }
    out[o] = 0;
}

void ws_accept_value(const char *key, char out[29]) {
    char joined[128];
    // The % is the placeholder for the key, and the text from 258EAFA5 on is the fixed GUID of the
    // WebSocket standard. A 24-character key gives 60 characters, well within the buffer.
    u32 n = format_buf(joined, sizeof joined, "%258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
    u8 digest[20];
    tls_sha1(joined, n, digest);
    ws__base64(digest, 20, out);
}

// ---- sending ----

static b32 ws__send_frame(WebSocket *ws, NetBuffers *b, u8 opcode, const u8 *payload, u32 len) {
    u8 key[4];
    // The key must be unpredictable to the peer; without one the frame stays unsent.
    if (!os_random_bytes(key, sizeof key)) {
        LOG_ERROR("os", "ws_send: no random bytes for the masking key; the frame was not sent");
        return 0;
    }
    u64 size = (u64)len + WS_FRAME_OVERHEAD;
    u8 stack[WS_STACK_FRAME];
    // Zero means the stack buffer is used; otherwise this is the page-rounded size, needed again
    // to free the frame.
    u64 alloc = size > sizeof stack ? align_up(size, os_page_size()) : 0;
    u8 *frame = alloc ? (u8 *)os_mem_alloc(alloc) : stack;
    if (!frame) return 0;
    // The final bit is set every time, so outgoing messages are not fragmented. The key is there
    // because clients must mask what they send.
    u64 n = ws_frame_write(frame, 1, opcode, payload, len, key);
    // One piece per frame, so frames from the owner and the worker never interleave.
    b32 ok = ws->conn.tls ? tls_client_send(&ws->conn, b, frame, (u32)n) : net_queue_send(&ws->conn, b, frame, (u32)n);
    if (alloc) os_mem_free(frame, alloc);
    return ok;
}

// For a TLS connection this works only after the handshake, since tls_client_send refuses before
// that and marks the connection failed.
static b32 ws__send_upgrade(WebSocket *ws, NetBuffers *b) {
    if (ws->conn.tls) return tls_client_send(&ws->conn, b, ws->upgrade_text, ws->upgrade_len);
    return net_queue_send(&ws->conn, b, ws->upgrade_text, ws->upgrade_len);
}

// ---- receiving ----

static void ws__fail(WebSocket *ws) {
    ws->state.store(WS_FAILED);
    ws->conn.failed.store(1);
}

// With the lock held: moves the unread messages to the front once as many
// bytes were taken as are left, so every byte is moved at most once for
// each time it is taken and a reader never pays for the whole queue.
static void ws__inbox_compact_locked(WebSocket *ws) {
    u64 unread = ws->inbox_len - ws->inbox_read;
    // With 100 bytes in the inbox, 40 taken leaves 60 unread and nothing moves; at 50 taken the
    // other 50 are moved.
    if (ws->inbox_read == 0 || ws->inbox_read < unread) return;
    memmove(ws->inbox, ws->inbox + ws->inbox_read, unread);
    ws->inbox_read = 0;
    ws->inbox_len = unread;
}

// Appends the assembled message to the inbox, under the lock because ws_receive may be reading
// there. The assembly is reset even when there is no room; the 0 then makes ws__on_bytes fail the
// connection.
static b32 ws__queue_message(WebSocket *ws) {
    os_lock_lock(&ws->conn.lock);
    ws__inbox_compact_locked(ws);
    // The 5 is the record header: a 4-byte length and a 1-byte type. An empty message therefore
    // still takes 5 bytes.
    u64 needed = ws->inbox_len + 5 + ws->message_len;
    b32 ok = needed <= WS_INBOX_RESERVE &&
             os_mem_commit_upto(ws->inbox, WS_INBOX_RESERVE, &ws->inbox_committed, needed);
    if (ok) {
        u32 len = (u32)ws->message_len;
        memcpy(ws->inbox + ws->inbox_len, &len, 4);
        ws->inbox[ws->inbox_len + 4] = ws->message_type;
        memcpy(ws->inbox + ws->inbox_len + 5, ws->message, len);
        ws->inbox_len = needed;
    }
    os_lock_unlock(&ws->conn.lock);
    ws->message_len = 0;
    ws->message_started = 0;
    return ok;
}

// Handles one complete frame whose payload is already unmasked. Returning 0 makes the caller fail
// the connection.
static b32 ws__on_frame(WebSocket *ws, NetBuffers *b, const WsFrame *f, const u8 *payload) {
    switch (f->opcode) {
    case WS_OP_TEXT:
    case WS_OP_BINARY:
    case WS_OP_CONTINUATION: {
        // A continuation needs a message to continue.
        if (f->opcode == WS_OP_CONTINUATION && !ws->message_started) return 0;
        if (f->opcode != WS_OP_CONTINUATION) {
            ws->message_type = f->opcode;
            ws->message_started = 1;
            ws->message_len = 0;
        }
        u64 needed = ws->message_len + f->payload_len;
        if (needed > WS_MESSAGE_RESERVE ||
            !os_mem_commit_upto(ws->message, WS_MESSAGE_RESERVE, &ws->message_committed, needed))
            return 0;
        memcpy(ws->message + ws->message_len, payload, f->payload_len);
        ws->message_len = needed;
        // Fragments gather in `message` under the type of the first one, and the frame with the
        // final bit queues the whole.
        return f->fin ? ws__queue_message(ws) : 1;
    }
    case WS_OP_PING:
        // A pong must repeat the ping's payload, which ws_frame_read has limited to 125 bytes.
        return ws__send_frame(ws, b, WS_OP_PONG, payload, (u32)f->payload_len);
    case WS_OP_CLOSE:
        // The answer is a best effort: the socket counts as closed whether or not it could be
        // queued.
        ws__send_frame(ws, b, WS_OP_CLOSE, nullptr, 0);
        ws->state.store(WS_CLOSED);
        return 1;
    default:
        return 1; // pongs and unknown opcodes
    }
}

b32 ws_upgrade_accepted(const char *head, u32 len, const char *expected_accept) {
    const char *blank = (const char *)memchr(head, ' ', len);
    // The status code follows the first space. The 4 counts that space and three digits, so the
    // comparison stays inside `head`.
    if (!blank || (u32)(blank - head) + 4 > len || memcmp(blank + 1, "101", 3) != 0) return false;
    const char *name = "sec-websocket-accept:";
    u32 name_len = (u32)strlen(name);
    for (u32 pos = 0; pos < len;) {
        const char *line = head + pos;
        const char *lf = (const char *)memchr(line, '\n', len - pos);
        u32 line_len = lf ? (u32)(lf - line) : len - pos;
        // The span is cut to the length of `name`, so the colon is compared as part of the header
        // name.
        HttpHeaderSpan h = {line, nullptr, min_u32(line_len, name_len), 0};
        if (line_len >= name_len && http_header_is(&h, name)) {
            u32 v = name_len;
            while (v < line_len && (line[v] == ' ' || line[v] == '\t')) v++;
            u32 end = line_len;
            while (end > v && (line[end - 1] == '\r' || line[end - 1] == ' ')) end--;
            // The first accept header decides; a wrong value is not made good by a later one.
            return end - v == 28 && memcmp(line + v, expected_accept, 28) == 0;
        }
        // Steps over the line feed. After a last line without one, `pos` ends up beyond `len` and
        // the loop stops.
        pos += line_len + 1;
    }
    return false;
}

// A view of the unparsed bytes, not a copy: decrypted text for TLS, the raw receive buffer
// otherwise.
struct WsInput {
    u8 *data;
    u32 len;
};

static WsInput ws__input(WebSocket *ws, NetBuffers *b) {
    if (ws->conn.tls) return {tls_plaintext(b->tls), tls_plaintext_length(b->tls)};
    return {b->recv, b->received.load()};
}

// Drops `used` bytes from the front of the input.
static void ws__consume(WebSocket *ws, NetBuffers *b, WsInput in, u32 used) {
    // `in.len` is still current here, because ws__on_receive posts the next receive only after
    // ws__on_bytes has returned.
    if (!used) return;
    if (ws->conn.tls) tls_lock(b->tls);
    memmove(in.data, in.data + used, in.len - used);
    if (ws->conn.tls) tls_plaintext_set_length(b->tls, in.len - used);
    else b->received.store(in.len - used);
    if (ws->conn.tls) tls_unlock(b->tls);
}

// Parses as much of the input as is complete and keeps the rest. With a 10-byte frame followed by
// 3 bytes of the next, `used` ends at 10 and the 3 bytes move to the front.
static void ws__on_bytes(WebSocket *ws, NetBuffers *b) {
    WsInput in = ws__input(ws, b);
    u32 used = 0;
    if (ws->state.load() == WS_CONNECTING) {
        // head_scanned lets the search resume where it stopped instead of rescanning the head on
        // each receive.
        i32 end = http_find_head_end((const char *)in.data, in.len, &ws->head_scanned);
        if (end == HTTP_PARSE_NEED_MORE) return;
        if (end < 0 || !ws_upgrade_accepted((const char *)in.data, (u32)end, ws->expected_accept)) {
            if (end == HTTP_PARSE_TOO_LARGE)
                LOG_ERROR("os", "ws_connect: the upgrade answer from % is larger than % bytes; the connection failed",
                          (const char *)ws->conn.host, (u32)HTTP_MAX_HEAD_SIZE);
            ws__fail(ws);
            return;
        }
        // The server may send frames right behind its answer, so parsing goes on from here in the
        // same call.
        used = (u32)end;
        ws->state.store(WS_OPEN);
    }
    // The state is tested for each frame, since a close frame ends the loop and whatever follows
    // it is ignored. While closing, messages are still accepted until the peer's close arrives.
    while (ws->state.load() == WS_OPEN || ws->state.load() == WS_CLOSING) {
        WsFrame f;
        i64 n = ws_frame_read(in.data + used, in.len - used, &f);
        if (n == WS_NEED_MORE) break;
        if (n < 0 || !ws__on_frame(ws, b, &f, in.data + used + f.payload_offset)) {
            ws__fail(ws);
            return;
        }
        used += (u32)n;
    }
    ws__consume(ws, b, in, used);
}

static void ws__peer_closed(WebSocket *ws) {
    i32 s = ws->state.load();
    // An end of stream after the upgrade counts as closed, even without a close frame; before it,
    // the connection attempt has failed.
    ws->state.store(s == WS_OPEN || s == WS_CLOSING || s == WS_CLOSED ? WS_CLOSED : WS_FAILED);
}

static void ws__on_receive(WebSocket *ws, NetBuffers *b, i32 error, u32 bytes) {
    NetConnection *c = &ws->conn;
    if (error) {
        ws__fail(ws);
        return;
    }
    // A successful receive of zero bytes means the peer ended the stream.
    if (bytes == 0) {
        ws__peer_closed(ws);
        return;
    }
    if (c->tls) {
        i32 t = tls_client_receive(c, b);
        if (t == TLS_RECEIVE_FAILED) {
            ws__fail(ws);
            return;
        }
        // The upgrade request has to wait for this moment, as nothing can be encrypted earlier.
        if (t == TLS_RECEIVE_HANDSHAKE_DONE && !ws__send_upgrade(ws, b)) {
            ws__fail(ws);
            return;
        }
        // Comes before the closed check so that messages decrypted together with the close notice
        // still reach the inbox.
        if (tls_handshake_done(b->tls)) ws__on_bytes(ws, b);
        if (t == TLS_RECEIVE_CLOSED) {
            ws__peer_closed(ws);
            return;
        }
    } else {
        ws__on_bytes(ws, b);
    }
    // A closed or failed socket posts no further receive.
    i32 s = ws->state.load();
    if ((s == WS_CONNECTING || s == WS_OPEN || s == WS_CLOSING) && !net_post_receive(c, b)) ws__fail(ws);
}

static void ws_on_io(NetConnection *c, NetBuffers *b, u8 kind, i32 error, u32 bytes) {
    WebSocket *ws = ws__of(c);
    // Ignores results that arrive after ws_release or that belong to buffers the connection no
    // longer uses.
    if (c->closing.load() || c->buffers.load() != b) return;
    if (kind == NET_OP_CONNECT) {
        if (error) ws__fail(ws);
        else if (c->tls) {
            // The TLS path posts its own first receive; the plain path sends the request and posts
            // the receive here.
            if (!tls_client_start(c, b)) ws__fail(ws);
        } else if (!ws__send_upgrade(ws, b) || !net_post_receive(c, b)) {
            ws__fail(ws);
        }
    } else if (kind == NET_OP_RECEIVE) {
        ws__on_receive(ws, b, error, bytes);
    } else if (error) {
        ws__fail(ws);
    }
}

static void ws_free(NetConnection *c) {
    WebSocket *ws = ws__of(c);
    if (ws->upgrade_text) os_mem_free(ws->upgrade_text, ws->upgrade_alloc);
    if (ws->message) os_mem_free(ws->message, WS_MESSAGE_RESERVE);
    if (ws->inbox) os_mem_free(ws->inbox, WS_INBOX_RESERVE);
    // `conn` lies inside the pool object, so it is torn down before the object goes back to the
    // pool.
    net_connection_destroy(c);
    ws->~WebSocket();
    os_object_free(os_object_of(ws));
}

static const NetConnectionOps g_ws_ops = {ws_on_io, ws_free};

// ---- the interface ----

static b32 ws__build_upgrade(WebSocket *ws, const char *path, const HttpHeader *headers, u32 count) {
    // Prepares the request and the accept value the server must answer with. On failure a text
    // already allocated is left to ws_connect to free.
    u8 nonce[16];
    if (!os_random_bytes(nonce, sizeof nonce)) return 0;
    char key[25];
    ws__base64(nonce, sizeof nonce, key);
    ws_accept_value(key, ws->expected_accept);
    // The 256 covers the fixed lines, the key and the terminator. The 4 added per header is for ":
    // " and the line end.
    u64 size = 256 + strlen(path) + strlen(ws->conn.host);
    for (u32 i = 0; i < count; i++) size += strlen(headers[i].name) + strlen(headers[i].value) + 4;
    ws->upgrade_alloc = align_up(size, os_page_size());
    ws->upgrade_text = (char *)os_mem_alloc(ws->upgrade_alloc);
    if (!ws->upgrade_text) return 0;
    StringBuilder sb;
    sb_init(&sb, ws->upgrade_text, ws->upgrade_alloc);
    sb_format(&sb,
              "GET % HTTP/1.1\r\nHost: %\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: %\r\nSec-WebSocket-Version: 13\r\n",
              path, (const char *)ws->conn.host, (const char *)key);
    for (u32 i = 0; i < count; i++) sb_format(&sb, "%: %\r\n", headers[i].name, headers[i].value);
    sb_append_cstr(&sb, "\r\n");
    ws->upgrade_len = (u32)sb_length(&sb);
    return 1;
}

// Returns null when the connection could not be set up. Later failures show in ws_state, so a
// non-null socket may already have failed and still needs ws_release.
WebSocket *ws_connect(const char *url, const HttpHeader *headers, u32 header_count, u32 connect_timeout_s) {
    b32 tls = 0;
    u16 port = 0;
    char host[256];
    char path[4096];
    if (!url || (strncmp(url, "ws://", 5) != 0 && strncmp(url, "wss://", 6) != 0)) return nullptr;
    if (!url_parse(url, &tls, host, sizeof host, &port, path, sizeof path)) return nullptr;
    for (u32 i = 0; i < header_count; i++) {
        // A line break inside a header would end its line early, and the rest would be read as
        // another header.
        if (!headers[i].name || !headers[i].value || strpbrk(headers[i].name, "\r\n") ||
            strpbrk(headers[i].value, "\r\n")) {
            LOG_ERROR("os", "ws_connect: header % holds CR, LF or NUL; the connection was not started", i);
            return nullptr;
        }
    }
    if (!net_init()) return nullptr;
    OsObject *o = os_object_alloc(OS_OBJECT_WEBSOCKET);
    if (!o) return nullptr;
    WebSocket *ws = os_object_body<WebSocket>(o);
    new (ws) WebSocket();
    ws->conn.tls = tls;
    ws->conn.port = port;
    ws->conn.connect_limit_s = connect_timeout_s;
    cstr_copy(ws->conn.host, host, sizeof ws->conn.host);
    format_buf(ws->conn.port_text, sizeof ws->conn.port_text, "%", (u32)port);
    ws->message = (u8 *)os_mem_reserve(WS_MESSAGE_RESERVE);
    ws->inbox = (u8 *)os_mem_reserve(WS_INBOX_RESERVE);
    bool ok = ws->message && ws->inbox && ws__build_upgrade(ws, path, headers, header_count);
    // Cleaned up by hand rather than through ws_free, which would destroy a connection that was
    // not initialised.
    if (!ok || !net_connection_init(&ws->conn, &g_ws_ops)) {
        if (ws->upgrade_text) os_mem_free(ws->upgrade_text, ws->upgrade_alloc);
        if (ws->message) os_mem_free(ws->message, WS_MESSAGE_RESERVE);
        if (ws->inbox) os_mem_free(ws->inbox, WS_INBOX_RESERVE);
        ws->~WebSocket();
        os_object_free(o);
        return nullptr;
    }
    // The owner's reference, dropped by ws_release. It and the state are set before the lookup is
    // queued, because a worker may act on the socket from then on.
    ws->conn.refs.store(1);
    ws->state.store(WS_CONNECTING);
    if (!dns_lookup_queue(&ws->conn)) ws__fail(ws);
    return ws;
}

i32 ws_state(WebSocket *ws) {
    if (!ws) return WS_FAILED;
    i32 s = ws->state.load();
    // The network and TLS layers can set conn.failed without touching the state, so both are
    // consulted; a completed close takes precedence.
    if (ws->conn.failed.load() && s != WS_CLOSED) return WS_FAILED;
    return s;
}

b32 ws_send(WebSocket *ws, u8 opcode, const void *bytes, u32 size) {
    // Only an open socket sends, so once ws_close has succeeded further messages are refused.
    if (!ws || ws_state(ws) != WS_OPEN || (opcode != WS_OP_TEXT && opcode != WS_OP_BINARY)) return 0;
    NetBuffers *b = ws->conn.buffers.load();
    return ws__send_frame(ws, b, opcode, (const u8 *)bytes, size);
}

// Takes the oldest message and returns its full length, or -1 when none waits; 0 is an empty
// message. A 10-byte message read with a capacity of 4 returns 10, and its last 6 bytes are lost.
// The state is not checked, so messages can still be collected after a close.
i64 ws_receive(WebSocket *ws, u8 *opcode, void *out, u32 capacity) {
    if (!ws) return -1;
    os_lock_lock(&ws->conn.lock);
    i64 result = -1;
    if (ws->inbox_len - ws->inbox_read >= 5) {
        const u8 *message = ws->inbox + ws->inbox_read;
        u32 len;
        // Records are packed without alignment, so the length is copied out rather than read
        // through a pointer.
        memcpy(&len, message, 4);
        if (opcode) *opcode = message[4];
        memcpy(out, message + 5, min_u32(len, capacity));
        ws->inbox_read += 5 + (u64)len;
        // An emptied inbox starts over at the front, which spares a later compaction.
        if (ws->inbox_read == ws->inbox_len) ws->inbox_read = ws->inbox_len = 0;
        result = len;
    }
    os_lock_unlock(&ws->conn.lock);
    return result;
}

// Starts the closing handshake and returns without waiting; the socket becomes closed when the
// peer answers or ends the stream.
void ws_close(WebSocket *ws) {
    if (!ws || ws_state(ws) != WS_OPEN) return;
    if (!ws__send_frame(ws, ws->conn.buffers.load(), WS_OP_CLOSE, nullptr, 0)) return;
    // The peer's answer may have closed the socket on a worker already:
    // only an open socket becomes closing.
    i32 open = WS_OPEN;
    ws->state.compare_exchange_strong(open, WS_CLOSING);
}

void ws_release(WebSocket *ws) {
    if (!ws || ws->released.exchange(1)) return;
    // Set first, so that ws_on_io ignores the results caused by cancelling the lookup and closing
    // the socket. The reference goes last, because `ws` may be freed by that call.
    ws->conn.closing.store(1);
    dns_lookup_cancel(&ws->conn);
    net_close_socket(&ws->conn);
    net_connection_release(&ws->conn);
}
