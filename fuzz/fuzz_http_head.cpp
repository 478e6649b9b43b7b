// Fuzzes the response head search and parser: the bytes arrive in pieces,
// the search goes on from where it stopped, and must end exactly where a
// search over the whole input ends; a found head parses to its own length or
// is refused, and every header points inside it.
#include <stddef.h>
#include <stdint.h>
#include "fuzz_split.h"
#include "os/os_http_parse.h"

static bool inside(const char *p, uint32_t len, const char *base, uint32_t size) {
    return p >= base && p + len <= base + size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char *bytes = (const char *)data;
    uint32_t whole_scanned = 0;
    i32 whole = http_find_head_end(bytes, (u32)size, &whole_scanned);

    FuzzSplits splits = fuzz_splits_for(data, size);
    uint32_t scanned = 0;
    size_t have = 0;
    i32 pieces = HTTP_PARSE_NEED_MORE;
    while (have < size && pieces == HTTP_PARSE_NEED_MORE) {
        have += fuzz_next_piece(&splits, size - have);
        pieces = http_find_head_end(bytes, (u32)have, &scanned);
        if (scanned > have) __builtin_trap();
    }
    if (pieces != whole) __builtin_trap();
    if (whole <= 0) return 0;
    if ((size_t)whole > size || whole > HTTP_MAX_HEAD_SIZE) __builtin_trap();

    HttpResponseHead head;
    i32 parsed = http_parse_response_head(bytes, (u32)whole, &head);
    if (parsed != whole && parsed != HTTP_PARSE_ERROR) __builtin_trap();
    if (parsed != whole) return 0;
    if (head.status < 0 || head.status > 999 || head.header_count > HTTP_MAX_HEADERS) __builtin_trap();
    if (!inside(head.reason, head.reason_len, bytes, (u32)whole)) __builtin_trap();
    for (u32 i = 0; i < head.header_count; i++) {
        const HttpHeaderSpan *h = &head.headers[i];
        if (!inside(h->name, h->name_len, bytes, (u32)whole) || !inside(h->value, h->value_len, bytes, (u32)whole))
            __builtin_trap();
        http_header_is(h, "content-length");
        http_header_value_contains(h, "chunked");
    }
    return 0;
}
