// Taking a flood of WebSocket messages: a loopback server of our own sends
// 200,000 messages of 1 KiB in one go and the client lets them queue up
// for a second before taking them all with ws_receive. The time spent inside
// ws_receive is measured against its reference, a plain copy of the same
// bytes: taking a message must cost about a copy, whatever the backlog.
// Usage: bench_websocket [message count]   (default 200000)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "os/os.h"
#include "os/os_net_internal.h"
#include "os/os_websocket.h"

static const u32 MESSAGE_SIZE = 1024;

template <typename F> static bool wait_for(F cond) {
    for (int i = 0; i < 20000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Opens a client socket against our own listener; `s` is the server's end.
static WebSocket *open_socket(NetListener *l, NetServerConnection **s) {
    std::string url = "ws://127.0.0.1:" + std::to_string(net_listener_port(l)) + "/";
    WebSocket *ws = ws_connect(url.c_str(), nullptr, 0, 5);
    i32 fd = -1;
    if (!ws || !wait_for([&] { return (fd = net_listener_take(l)) >= 0; })) return nullptr;
    *s = net_server_connection_start(fd, nullptr);
    std::string upgrade;
    wait_for([&] {
        char buf[4096];
        upgrade.append(buf, net_server_connection_read(*s, buf, sizeof buf));
        return upgrade.find("\r\n\r\n") != std::string::npos;
    });
    size_t k = upgrade.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return nullptr;
    std::string key = upgrade.substr(k + 19, upgrade.find("\r\n", k) - k - 19);
    char accept[29];
    ws_accept_value(key.c_str(), accept);
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: ") + accept + "\r\n\r\n";
    net_server_connection_send(*s, answer.data(), (u32)answer.size());
    return wait_for([&] { return ws_state(ws) == WS_OPEN; }) ? ws : nullptr;
}

int main(int argc, char **argv) {
    os_init();
    u32 count = argc > 1 ? (u32)atoi(argv[1]) : 200000;
    NetListener *l = net_listener_open("127.0.0.1", 0);
    NetServerConnection *s = nullptr;
    WebSocket *ws = l ? open_socket(l, &s) : nullptr;
    if (!ws) {
        fprintf(stderr, "bench_websocket: the loopback socket did not open\n");
        return 1;
    }
    std::vector<u8> payload(MESSAGE_SIZE, 'm');
    std::vector<u8> frames((size_t)count * (MESSAGE_SIZE + WS_FRAME_OVERHEAD));
    u64 n = 0;
    for (u32 i = 0; i < count; i++) n += ws_frame_write(frames.data() + n, 1, WS_OP_BINARY, payload.data(),
                                                    MESSAGE_SIZE, nullptr);
    if (!net_server_connection_send(s, frames.data(), (u32)n)) {
        fprintf(stderr, "bench_websocket: the flood could not be queued\n");
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::seconds(1)); // the backlog builds up
    std::vector<u8> out(MESSAGE_SIZE);
    double inside = 0, start = now_ms();
    u32 taken = 0;
    while (taken < count && now_ms() - start < 600000) {
        // Everything waiting is taken in one timed batch.
        double t0 = now_ms();
        u32 batch = 0;
        while (ws_receive(ws, nullptr, out.data(), MESSAGE_SIZE) >= 0) batch++;
        if (batch) {
            inside += now_ms() - t0;
            taken += batch;
        } else {
            std::this_thread::yield();
        }
    }
    if (taken < count) {
        fprintf(stderr, "bench_websocket: only %u of %u messages arrived\n", taken, count);
        return 1;
    }

    // The reference: copying the same bytes out of a buffer of the same size
    // (a backlog cannot be replayed, so only the reference is repeated).
    std::vector<double> copies;
    for (int i = 0; i < 5; i++) {
        copies.push_back(bench_timed([&] {
                             for (u32 k = 0; k < count; k++)
                                 memcpy(out.data(), frames.data() + (size_t)k * MESSAGE_SIZE, MESSAGE_SIZE);
                             bench_keep(out);
                             return true;
                         }).ms);
    }
    double copy = median_of(copies);
    printf("%u messages of %u bytes taken from a backlog: ours %.2f ms (%.3f us per message), copy %.2f ms, "
           "ratio ours/copy %.2f\n",
           count, MESSAGE_SIZE, inside, inside * 1000.0 / count, copy, copy > 0 ? inside / copy : 0.0);
    ws_release(ws);
    net_server_connection_release(s);
    net_listener_close(l);
    return 0;
}
