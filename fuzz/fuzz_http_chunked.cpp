// Fuzzes the chunked body decoder: the body is decoded in place in pieces,
// as it arrives, and must give the same data, end and error as one pass over
// the whole input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>
#include "fuzz_split.h"
#include "os/os_http_parse.h"

struct Decoded {
    i32 rc;
    size_t consumed; // input bytes up to the body's end, when it ended
    std::vector<uint8_t> data;
};

static Decoded decode_in_pieces(const uint8_t *input, size_t size, FuzzSplits *splits) {
    Decoded out = {HTTP_PARSE_NEED_MORE, 0, {}};
    std::vector<uint8_t> buf(input, input + size);
    HttpChunkedDecoder d = {};
    size_t start = 0;
    while (start < size && out.rc == HTTP_PARSE_NEED_MORE) {
        size_t n = splits ? fuzz_next_piece(splits, size - start) : size - start;
        u32 piece = (u32)n;
        out.rc = http_chunked_decode(&d, buf.data() + start, &piece);
        if (out.rc == HTTP_PARSE_ERROR) break;
        if (piece > n) __builtin_trap();
        out.data.insert(out.data.end(), buf.data() + start, buf.data() + start + piece);
        if (out.rc >= 0) {
            if ((size_t)out.rc > n || !http_chunked_done(&d)) __builtin_trap();
            out.consumed = start + n - (size_t)out.rc;
        }
        start += n;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    Decoded whole = decode_in_pieces(data, size, nullptr);
    FuzzSplits splits = fuzz_splits_for(data, size);
    Decoded pieces = decode_in_pieces(data, size, &splits);
    if ((whole.rc == HTTP_PARSE_ERROR) != (pieces.rc == HTTP_PARSE_ERROR)) __builtin_trap();
    if ((whole.rc >= 0) != (pieces.rc >= 0)) __builtin_trap();
    if (whole.rc >= 0 && whole.consumed != pieces.consumed) __builtin_trap();
    if (whole.rc != HTTP_PARSE_ERROR && whole.data != pieces.data) __builtin_trap();
    if (whole.data.size() > size) __builtin_trap();
    return 0;
}
