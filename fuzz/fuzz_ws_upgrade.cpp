// Fuzzes the WebSocket upgrade answer: the head is searched for as it
// arrives and checked for status 101 and the accept value of a fixed key.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "fuzz_split.h"
#include "os/os_http_parse.h"
#include "os/os_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    static char expected[29];
    static bool ready = (ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", expected), true);
    (void)ready;
    const char *bytes = (const char *)data;
    FuzzSplits splits = fuzz_splits_for(data, size);
    uint32_t scanned = 0;
    size_t have = 0;
    i32 end = HTTP_PARSE_NEED_MORE;
    while (have < size && end == HTTP_PARSE_NEED_MORE) {
        have += fuzz_next_piece(&splits, size - have);
        end = http_find_head_end(bytes, (u32)have, &scanned);
    }
    if (end <= 0) return 0;
    if ((size_t)end > size) __builtin_trap();
    ws_upgrade_accepted(bytes, (u32)end, expected);
    return 0;
}
