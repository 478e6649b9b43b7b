// WebSocket client (RFC 6455) over the network transport: the upgrade
// handshake, framing, an inbound message queue, automatic pong and close
// answers. Outgoing frames are masked with a key from the system's random
// source; a frame that cannot get one is not sent.
#pragma once
#include "os/os_http.h"

enum WsOpcode : u8 {
    WS_OP_CONTINUATION = 0,
    WS_OP_TEXT = 1,
    WS_OP_BINARY = 2,
    WS_OP_CLOSE = 8,
    WS_OP_PING = 9,
    WS_OP_PONG = 10,
};

enum WsState : i32 {
    WS_CONNECTING = 0,
    WS_OPEN = 1,
    WS_CLOSING = 2,
    WS_CLOSED = 3,
    WS_FAILED = 4,
};

enum { WS_FRAME_OVERHEAD = 14, WS_NEED_MORE = 0, WS_PROTOCOL_ERROR = -1 };

struct WsFrame {
    b32 fin;
    u8 opcode;
    b32 masked;
    u8 key[4];
    u64 payload_offset; // from the frame's first byte
    u64 payload_len;
};

// ---- framing ----
// Writes one frame into `out` (room for len + 14 bytes): FIN as given, the
// shortest length form, and the payload masked with `key` when it is not
// null. Returns the frame's size.
u64 ws_frame_write(u8 *out, b32 fin, u8 opcode, const u8 *payload, u64 len, const u8 *key);
// Reads the frame at the start of `bytes`, unmasking its payload in place.
// Returns the bytes the frame takes, WS_NEED_MORE, or WS_PROTOCOL_ERROR.
i64 ws_frame_read(u8 *bytes, u64 size, WsFrame *out);
// The Sec-WebSocket-Accept value for a key: base64 of SHA-1(key + GUID), 28
// characters and a terminator.
void ws_accept_value(const char *key, char out[29]);
// Whether a complete upgrade answer (`len` bytes, its empty line included)
// has status 101 and a Sec-WebSocket-Accept line holding `expected_accept`
// (28 characters).
b32 ws_upgrade_accepted(const char *head, u32 len, const char *expected_accept);

// ---- the client ----
struct WebSocket;

// Starts connecting to a "ws://" or "wss://" URL. Null when the URL does not
// parse, a header holds CR or LF, or nothing can be allocated.
WebSocket *ws_connect(const char *url, const HttpHeader *headers, u32 header_count, u32 connect_timeout_s);
i32 ws_state(WebSocket *ws);
// Queues one message (text or binary) as a single frame. 0 when the socket
// is not open or no masking key can be had.
b32 ws_send(WebSocket *ws, u8 opcode, const void *bytes, u32 size);
// Takes the oldest received message: copies at most `capacity` bytes and
// returns its full length; -1 when none waits.
i64 ws_receive(WebSocket *ws, u8 *opcode, void *out, u32 capacity);
// Sends a close frame; the state becomes closing until the peer answers.
void ws_close(WebSocket *ws);
void ws_release(WebSocket *ws);
