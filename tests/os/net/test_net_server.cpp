/*
 * Tests the server side of the network layer, WebSocket framing and client, and the TLS state
 * machine, mostly by letting the program's own client and server talk over loopback. One test
 * thread plays both ends: it starts a client, takes the accepted socket from the listener, reads
 * the request and sends a hand-built answer. Client calls must therefore return before the answer
 * exists, and progress is awaited by polling. The frame functions serve both as the subject of
 * tests and as the tool that builds and reads the peer's traffic.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "os/os_http.h"
#include "os/os_net_internal.h"
#include "os/os_tls.h"
#include "os/os_websocket.h"
#include "test_server.h"

namespace {

// Waits for `cond` for up to ten seconds.
template <typename F> bool eventually(F cond) {
    // The condition is run again on each round, and callers pass ones with side effects, such as
    // taking a socket or reading bytes. It is not called again once it has returned true, so what
    // it captured stays valid.
    for (int i = 0; i < 10000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Taking does not block, so it is repeated until a connection has arrived. Returns -1 if none came
// in time; otherwise the descriptor belongs to the caller.
i32 accept_one(NetListener *l) {
    i32 fd = -1;
    eventually([&] { return (fd = net_listener_take(l)) >= 0; });
    return fd;
}

// Reads from a server connection until `text` holds `needle`.
std::string read_until(NetServerConnection *s, const std::string &needle) {
    std::string text;
    eventually([&] {
        char buf[4096];
        u32 n = net_server_connection_read(s, buf, sizeof buf);
        text.append(buf, n);
        // The state is looked at after the read, so the last bytes of a closing connection are
        // still collected. Leaving the open state also ends the wait, so the text may lack the
        // needle, and it may hold bytes beyond it.
        return text.find(needle) != std::string::npos || net_server_connection_state(s) != NET_SERVER_OPEN;
    });
    return text;
}

} // namespace

TEST(WebSocketFrames, RoundTripEveryLengthForm) {
    const u8 key[4] = {0x12, 0x34, 0x56, 0x78};
    // The lengths sit on both sides of each change of form: up to 125 the length fits the second
    // byte, up to 65535 it takes two more bytes, and above that eight more.
    for (u64 len : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 70000ull}) {
        for (bool masked : {false, true}) {
            std::vector<u8> payload(len);
            // The pattern repeats only every 256 bytes, so shifted or wrongly unmasked payload
            // shows up.
            for (u64 i = 0; i < len; i++) payload[i] = (u8)(i * 7);
            std::vector<u8> frame(len + WS_FRAME_OVERHEAD);
            u64 n = ws_frame_write(frame.data(), 1, WS_OP_BINARY, payload.data(), len, masked ? key : nullptr);
            // For example, 70000 masked bytes need a header of 10 + 4 = 14.
            u64 header = (len <= 125 ? 2 : len <= 65535 ? 4 : 10) + (masked ? 4 : 0);
            ASSERT_EQ(n, header + len) << len;
            EXPECT_EQ(frame[1] & 0x80, masked ? 0x80 : 0) << len;
            // The longest header is 14 bytes, so 16 cuts pass through all of it and a little into
            // the payload. The same buffer is read again afterwards, so an incomplete read must
            // leave it unchanged.
            for (u64 cut = 0; cut < std::min<u64>(n, 16); cut++) {
                WsFrame f;
                EXPECT_EQ(ws_frame_read(frame.data(), cut, &f), WS_NEED_MORE) << len << " cut " << cut;
            }
            WsFrame f;
            ASSERT_EQ(ws_frame_read(frame.data(), n, &f), (i64)n) << len;
            EXPECT_TRUE(f.fin);
            EXPECT_EQ(f.opcode, WS_OP_BINARY);
            EXPECT_EQ(f.payload_len, len);
            // The comparison is made in the frame buffer itself, so for a masked frame it holds
            // only if reading has undone the mask in place.
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + (long)f.payload_offset)) << len;
        }
    }
}

TEST(WebSocketFrames, RefusesProtocolErrors) {
    struct Case { std::vector<u8> bytes; const char *why; };
    // Most of these stop before the payload they announce, yet the answer must be an error and not
    // a request for more: the header alone is enough to refuse them. The 16-bit length 0x007D is
    // 125, which has to use the short form.
    const Case cases[] = {
        {{0xC1, 0x00}, "reserved bit"},
        {{0x89, 0x7E, 0x00, 0x7E}, "control frame longer than 125"},
        {{0x09, 0x00}, "control frame without FIN"},
        {{0x82, 0x7E, 0x00, 0x7D}, "16-bit length under 126"},
        {{0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, "64-bit length under 65536"},
        {{0x82, 0x7F, 0x80, 0, 0, 0, 0, 1, 0, 0}, "64-bit length with its top bit"},
    };
    for (const Case &c : cases) {
        std::vector<u8> b = c.bytes;
        WsFrame f;
        EXPECT_EQ(ws_frame_read(b.data(), b.size(), &f), WS_PROTOCOL_ERROR) << c.why;
    }
}

TEST(WebSocketFrames, AcceptValueMatchesTheStandardsExample) {
    // The value is the base64 form of a 20-byte SHA-1 digest: 28 characters and the closing NUL.
    char out[29];
    ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(TlsState, AStepWithoutProgressWaitsForMoreInsteadOfLooping) {
    TlsState *t = tls_state_create_client("localhost");
    ASSERT_NE(t, nullptr);
    std::string sent;
    // Stands in for the socket: it collects outgoing bytes, and its nonzero return reports that
    // they were taken.
    auto sink = [](void *ctx, const void *bytes, u32 size) -> b32 {
        ((std::string *)ctx)->append((const char *)bytes, size);
        return 1;
    };
    ASSERT_TRUE(tls_state_begin(t, sink, &sent));
    EXPECT_GT(sent.size(), 5u); // the client hello
    // A record header promising more than arrives: nothing to do but wait.
    const u8 partial[] = {0x16, 0x03, 0x03, 0x40, 0x00, 0x02};
    // The first call delivers the six bytes; the next two deliver none and must give the same
    // result, since nothing has changed.
    for (int i = 0; i < 3; i++) EXPECT_EQ(tls_state_receive(t, partial, i ? 0 : sizeof partial, sink, &sent), TLS_RECEIVE_HANDSHAKING);
    EXPECT_FALSE(tls_handshake_done(t));
    tls_state_free(t);
    // Garbage that forms a whole record fails at once.
    t = tls_state_create_client("localhost");
    ASSERT_TRUE(tls_state_begin(t, sink, &sent));
    // A complete application data record, five header bytes and the two it announces, which cannot
    // come before the handshake.
    const u8 junk[] = {0x17, 0x03, 0x03, 0x00, 0x02, 0xAA, 0xBB};
    EXPECT_EQ(tls_state_receive(t, junk, sizeof junk, sink, &sent), TLS_RECEIVE_FAILED);
    tls_state_free(t);
}

namespace {

// An HTTP client request answered by our own server side.
void serve_one_request(NetServerCredential *cred, bool tls) {
    // Port 0 lets the system choose a free one, which is then asked back for the URL.
    NetListener *l = net_listener_open("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    std::string url = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
                      std::to_string(net_listener_port(l)) + "/hello";
    // This only starts the request. The answer comes from this same thread further down, so
    // waiting here would never end.
    HttpRequest *r = os_http_get(url.c_str());
    ASSERT_NE(r, nullptr);
    // A null credential makes the connection plain; otherwise the server speaks TLS with it.
    NetServerConnection *s = net_server_connection_start(accept_one(l), cred);
    ASSERT_NE(s, nullptr);
    std::string request = read_until(s, "\r\n\r\n");
    EXPECT_EQ(request.substr(0, 21), "GET /hello HTTP/1.1\r\n");
    // Far larger than one TLS record, which holds at most 16384 bytes, so the answer has to travel
    // in many pieces.
    std::string big(200000, 'x');
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
    EXPECT_TRUE(net_server_connection_send(s, answer.data(), (u32)answer.size()));
    EXPECT_EQ(http_wait(r), HTTP_STATE_DONE);
    EXPECT_EQ(os_http_status(r), 200);
    os_http_release(r);
    // A released request's connection may be kept for reuse. Clearing the pool closes it, and the
    // server's end can then see its peer go.
    http_pool_clear();
    EXPECT_TRUE(eventually([&] { return net_server_connection_state(s) != NET_SERVER_OPEN; }));
    // Leaving the open state could also mean a failure, so the exact state is checked as well.
    EXPECT_EQ(net_server_connection_state(s), NET_SERVER_PEER_CLOSED);
    net_server_connection_release(s);
    net_listener_close(l);
}

} // namespace

TEST(NetServer, AnswersAnHttpClientPlainAndOverTls) {
    serve_one_request(nullptr, false);
    TestServer certs; // only for its certificates
    ASSERT_TRUE(certs.start(true));
    // Makes the client trust the test CA, and has to be set before the TLS request starts. The
    // files exist only once the fixture has started with TLS.
    setenv("SSL_CERT_FILE", (certs.tls_dir() + "/ca.pem").c_str(), 1);
    NetServerCredential *cred =
        net_server_credential_load((certs.tls_dir() + "/good.pem").c_str(), (certs.tls_dir() + "/good.key").c_str());
    ASSERT_NE(cred, nullptr);
    serve_one_request(cred, true);
    net_server_credential_release(cred);
    EXPECT_EQ(net_server_credential_load("/nonexistent.pem", "/nonexistent.key"), nullptr);
}

TEST(NetServer, ListenerQueuesAcceptedSockets) {
    NetListener *l = net_listener_open("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    // An empty queue answers at once with -1.
    EXPECT_EQ(net_listener_take(l), -1);
    std::vector<int> clients;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(net_listener_port(l));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // All three connect before any is taken, so the listener has to hold them.
    for (int i = 0; i < 3; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, (sockaddr *)&sa, sizeof sa), 0);
        clients.push_back(c);
    }
    for (int i = 0; i < 3; i++) {
        i32 fd = accept_one(l);
        ASSERT_GE(fd, 0);
        // The flag keeps accepted sockets from leaking into programs this process starts.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    net_listener_close(l);
    for (int c : clients) close(c);
}

TEST(WebSocketClient, UpgradesExchangesMessagesAndCloses) {
    NetListener *l = net_listener_open("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    std::string url = "ws://127.0.0.1:" + std::to_string(net_listener_port(l)) + "/socket";
    HttpHeader h = {"X-Test", "1"};
    WebSocket *ws = ws_connect(url.c_str(), &h, 1, 5);
    ASSERT_NE(ws, nullptr);
    NetServerConnection *s = net_server_connection_start(accept_one(l), nullptr);
    ASSERT_NE(s, nullptr);
    std::string upgrade = read_until(s, "\r\n\r\n");
    EXPECT_EQ(upgrade.substr(0, 22), "GET /socket HTTP/1.1\r\n");
    EXPECT_NE(upgrade.find("X-Test: 1\r\n"), std::string::npos);
    size_t k = upgrade.find("Sec-WebSocket-Key: ");
    ASSERT_NE(k, std::string::npos);
    // 19 is the length of "Sec-WebSocket-Key: "; the value runs from there to the end of its line.
    std::string key = upgrade.substr(k + 19, upgrade.find("\r\n", k) - k - 19);
    char accept[29];
    ws_accept_value(key.c_str(), accept);
    // The two spaces before the accept value are deliberate input: the client has to trim them
    // before comparing.
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Sec-WebSocket-Accept:  ") + accept + "\r\n\r\n";
    // The first message rides in the same bytes as the answer, in two frames.
    u8 frames[64];
    // The first frame has FIN 0, so "hel" alone is not a message yet; the continuation with FIN 1
    // completes "hello". The client must keep the bytes that follow the answer's head and read
    // them as frames.
    u64 n = ws_frame_write(frames, 0, WS_OP_TEXT, (const u8 *)"hel", 3, nullptr);
    n += ws_frame_write(frames + n, 1, WS_OP_CONTINUATION, (const u8 *)"lo", 2, nullptr);
    answer.append((const char *)frames, n);
    ASSERT_TRUE(net_server_connection_send(s, answer.data(), (u32)answer.size()));
    ASSERT_TRUE(eventually([&] { return ws_state(ws) == WS_OPEN; }));
    char buf[64];
    u8 op = 0;
    i64 got = -1;
    // A negative result means no complete message is waiting. Zero would be a valid, empty
    // message.
    ASSERT_TRUE(eventually([&] { return (got = ws_receive(ws, &op, buf, sizeof buf)) >= 0; }));
    EXPECT_EQ(std::string(buf, (size_t)got), "hello");
    // A fragmented message carries the opcode of its first frame, not that of the continuation.
    EXPECT_EQ(op, WS_OP_TEXT);

    // Our frames go out masked; a ping is answered with a pong of the same payload.
    ASSERT_TRUE(ws_send(ws, WS_OP_BINARY, "abc", 3));
    n = ws_frame_write(frames, 1, WS_OP_PING, (const u8 *)"pp", 2, nullptr);
    ASSERT_TRUE(net_server_connection_send(s, frames, (u32)n));
    std::string in;
    std::vector<WsFrame> seen;
    // One read may bring part of a frame or several frames, so bytes gather in `in`, and each
    // complete frame is cut off its front.
    eventually([&] {
        char b[256];
        u32 m = net_server_connection_read(s, b, sizeof b);
        in.append(b, m);
        WsFrame f;
        i64 used;
        while ((used = ws_frame_read((u8 *)in.data(), in.size(), &f)) > 0) {
            seen.push_back(f);
            // The offset points into `in`, which the next line shortens, so the field is reused to
            // hold the first payload byte instead. The checks below read it as a character.
            seen.back().payload_offset = (u64)std::string(in.data() + f.payload_offset, f.payload_len)[0];
            in.erase(0, (size_t)used);
        }
        // "abc" was sent before the ping, so the binary frame is expected first and the pong
        // second.
        return seen.size() >= 2;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].masked);
    EXPECT_EQ(seen[0].opcode, WS_OP_BINARY);
    EXPECT_EQ((char)seen[0].payload_offset, 'a');
    EXPECT_EQ(seen[1].opcode, WS_OP_PONG);
    EXPECT_EQ((char)seen[1].payload_offset, 'p');

    // The peer's close is answered and ends the socket's life.
    n = ws_frame_write(frames, 1, WS_OP_CLOSE, nullptr, 0, nullptr);
    ASSERT_TRUE(net_server_connection_send(s, frames, (u32)n));
    EXPECT_TRUE(eventually([&] { return ws_state(ws) == WS_CLOSED; }));
    // Once closed, the socket still exists but refuses messages; it is freed only by the release.
    EXPECT_FALSE(ws_send(ws, WS_OP_TEXT, "late", 4));
    ws_release(ws);
    net_server_connection_release(s);
    net_listener_close(l);
}

TEST(WebSocketClient, RefusesAWrongAcceptValue) {
    NetListener *l = net_listener_open("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    std::string url = "ws://127.0.0.1:" + std::to_string(net_listener_port(l)) + "/";
    WebSocket *ws = ws_connect(url.c_str(), nullptr, 0, 5);
    ASSERT_NE(ws, nullptr);
    NetServerConnection *s = net_server_connection_start(accept_one(l), nullptr);
    // The text is not needed; this only waits until the request is in, so that the answer does not
    // come before it.
    read_until(s, "\r\n\r\n");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
    net_server_connection_send(s, answer.data(), (u32)answer.size());
    EXPECT_TRUE(eventually([&] { return ws_state(ws) == WS_FAILED; }));
    ws_release(ws);
    net_server_connection_release(s);
    net_listener_close(l);
    // Only WebSocket schemes are taken; an http URL is refused at once, without a connection.
    EXPECT_EQ(ws_connect("http://127.0.0.1/", nullptr, 0, 0), nullptr);
}

namespace {

// A client socket upgraded by our own loopback server; `s` is the server's end.
WebSocket *open_websocket(NetListener *l, NetServerConnection **s) {
    std::string url = "ws://127.0.0.1:" + std::to_string(net_listener_port(l)) + "/";
    WebSocket *ws = ws_connect(url.c_str(), nullptr, 0, 5);
    // `*s` is left unwritten on this path, so callers set it to null beforehand.
    if (!ws) return nullptr;
    *s = net_server_connection_start(accept_one(l), nullptr);
    std::string upgrade = read_until(*s, "\r\n\r\n");
    size_t k = upgrade.find("Sec-WebSocket-Key: ");
    std::string key = k == std::string::npos ? "" : upgrade.substr(k + 19, upgrade.find("\r\n", k) - k - 19);
    char accept[29];
    ws_accept_value(key.c_str(), accept);
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ") + accept + "\r\n\r\n";
    net_server_connection_send(*s, answer.data(), (u32)answer.size());
    // The outcome of the wait is not reported, so the caller has to check the state before using
    // the socket.
    eventually([&] { return ws_state(ws) == WS_OPEN; });
    return ws;
}

} // namespace

// Messages keep their order and bytes while the queue is taken from as it
// fills, lengths varying so the read position lands everywhere.
TEST(WebSocketClient, QueuedMessagesKeepTheirOrderWhileTakenAsTheyCome) {
    NetListener *l = net_listener_open("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    NetServerConnection *s = nullptr;
    WebSocket *ws = open_websocket(l, &s);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(ws_state(ws), WS_OPEN);
    // Each message can be rebuilt from its number, so sent ones need not be stored. Message 100 is
    // "100:" and 700 times 'w', as 3700 % 3000 is 700. The longest stays under the 4096 bytes of
    // `buf`.
    auto message = [](u32 i) {
        std::string m = std::to_string(i) + ":";
        m.append((i * 37) % 3000, (char)('a' + i % 26));
        return m;
    };
    const u32 batches = 20, per_batch = 50;
    u32 sent = 0, taken = 0;
    std::vector<char> buf(4096);
    for (u32 b = 0; b < batches; b++) {
        std::string frames;
        for (u32 i = 0; i < per_batch; i++, sent++) {
            std::string m = message(sent);
            std::vector<u8> f(m.size() + WS_FRAME_OVERHEAD);
            u64 n = ws_frame_write(f.data(), 1, WS_OP_TEXT, (const u8 *)m.data(), m.size(), nullptr);
            frames.append((const char *)f.data(), n);
        }
        ASSERT_TRUE(net_server_connection_send(s, frames.data(), (u32)frames.size()));
        // Take a little over half of what was sent so far, leaving a tail behind.
        u32 goal = b + 1 == batches ? sent : taken + per_batch / 2 + 7;
        // Each batch adds 50 messages and all but the last take 25 + 7 = 32, so 18 more stay
        // queued each time. After 19 batches 342 are waiting, and the last round takes those and
        // its own 50.
        while (taken < goal) {
            u8 op = 0;
            i64 got = -1;
            ASSERT_TRUE(eventually([&] { return (got = ws_receive(ws, &op, buf.data(), (u32)buf.size())) >= 0; }))
                << "message " << taken;
            ASSERT_EQ(std::string(buf.data(), (size_t)got), message(taken));
            EXPECT_EQ(op, WS_OP_TEXT);
            taken++;
        }
    }
    // The queue is empty again, with no message doubled or left over. The opcode pointer may be
    // null when it is not wanted.
    EXPECT_EQ(ws_receive(ws, nullptr, buf.data(), (u32)buf.size()), -1);
    // A message longer than the room given is cut, its full length told.
    std::vector<u8> f(64);
    u64 n = ws_frame_write(f.data(), 1, WS_OP_BINARY, (const u8 *)"0123456789", 10, nullptr);
    ASSERT_TRUE(net_server_connection_send(s, f.data(), (u32)n));
    i64 got = -1;
    char small[4] = {};
    ASSERT_TRUE(eventually([&] { return (got = ws_receive(ws, nullptr, small, sizeof small)) >= 0; }));
    // The result can exceed the room given, so a caller must compare the two before using it as a
    // length. Here 10 is told and 4 bytes are written, without a closing NUL.
    EXPECT_EQ(got, 10);
    EXPECT_EQ(std::string(small, 4), "0123");
    ws_release(ws);
    net_server_connection_release(s);
    net_listener_close(l);
}
