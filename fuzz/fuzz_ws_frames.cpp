// Fuzzes WebSocket frame reading: frames are read one after another as the
// client reads its input, each payload inside the bytes, and every frame
// read is written again and must read back the same.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>
#include "os/os_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<u8> bytes(data, data + size);
    u64 used = 0;
    while (used < size) {
        WsFrame f;
        i64 n = ws_frame_read(bytes.data() + used, size - used, &f);
        if (n == WS_NEED_MORE || n == WS_PROTOCOL_ERROR) break;
        if (n < 0 || (u64)n > size - used || f.payload_offset + f.payload_len != (u64)n) __builtin_trap();
        if (f.opcode >= 8 && (f.payload_len > 125 || !f.fin)) __builtin_trap();
        const u8 *payload = bytes.data() + used + f.payload_offset;
        std::vector<u8> again(f.payload_len + WS_FRAME_OVERHEAD);
        u64 written = ws_frame_write(again.data(), f.fin, f.opcode, payload, f.payload_len, f.masked ? f.key : nullptr);
        WsFrame back;
        if (ws_frame_read(again.data(), written, &back) != (i64)written) __builtin_trap();
        if (back.payload_len != f.payload_len || back.opcode != f.opcode || back.fin != f.fin ||
            memcmp(again.data() + back.payload_offset, payload, f.payload_len) != 0)
            __builtin_trap();
        used += (u64)n;
    }
    return 0;
}
