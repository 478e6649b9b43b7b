// Cut points for feeding one input in pieces, the way bytes arrive from a
// socket: drawn from a hash of the input itself, so a run can be replayed.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct FuzzSplits {
    uint64_t state;
};

inline FuzzSplits fuzz_splits_for(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211ull;
    return {h | 1};
}

// The length of the next piece, 1 to `left` bytes, mostly short.
inline size_t fuzz_next_piece(FuzzSplits *s, size_t left) {
    s->state ^= s->state << 13;
    s->state ^= s->state >> 7;
    s->state ^= s->state << 17;
    size_t cap = (s->state & 3) == 0 ? left : 16;
    size_t n = 1 + (size_t)((s->state >> 8) % cap);
    return n < left ? n : left;
}
