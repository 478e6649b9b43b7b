// TLSF heap against malloc/free on one mixed-size workload, and offset
// allocator operations per second, in one run.
#include <stdio.h>
#include <stdlib.h>
#include <chrono>
#include <random>
#include <vector>
#include "lib/allocator_tlsf.h"
#include "lib/offset_allocator.h"
#include "os/os.h"

namespace {

struct Op { u32 slot; u32 size; };

// Mostly small blocks, some pages, a few large ones: the asset system's mix.
std::vector<Op> make_workload(u32 count, u32 slots) {
    std::mt19937 rng(42);
    std::vector<Op> ops(count);
    for (Op &op : ops) {
        u32 kind = rng() % 100;
        op.slot = rng() % slots;
        op.size = kind < 80 ? 16 + rng() % 240 : kind < 97 ? 256 + rng() % 8192 : 16384 + rng() % 262144;
    }
    return ops;
}

template <typename Alloc, typename Free>
double run(const std::vector<Op> &ops, u32 slots, Alloc alloc, Free release) {
    std::vector<void *> live(slots, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    for (const Op &op : ops) {
        void *&p = live[op.slot];
        if (p) {
            release(p);
            p = nullptr;
        } else {
            p = alloc(op.size);
            *(volatile u8 *)p = 1;
        }
    }
    for (void *p : live)
        if (p) release(p);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    os_init();
    const u32 slots = 8192, count = 4000000;
    std::vector<Op> ops = make_workload(count, slots);

    TlsfHeap *heap = TLSF_CREATE(JX_GIB(2), JX_MIB(4));
    Allocator a;
    allocator_from_tlsf(&a, heap);
    double tlsf = 1e30, system = 1e30;
    for (int r = 0; r < 3; r++) {
        tlsf = std::min(tlsf, run(ops, slots, [&](u32 n) { return a.alloc(a.context, n, 16, 0); },
                                  [&](void *p) { a.free(a.context, p); }));
        system = std::min(system, run(ops, slots, [](u32 n) { return malloc(n); }, [](void *p) { free(p); }));
    }
    tlsf_destroy(heap);
    printf("tlsf: %.1f ns/op, malloc/free: %.1f ns/op, ratio tlsf/malloc %.2f (%u ops, 16-byte alignment)\n",
           tlsf * 1e9 / count, system * 1e9 / count, tlsf / system, count);

    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    OffsetAllocator oa;
    oa_init(&oa, 1u << 30, 65536, allocator_arena(arena));
    std::vector<u64> handles(slots, OA_NO_SPACE);
    u64 done = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < 3; r++) {
        for (const Op &op : ops) {
            u64 &h = handles[op.slot];
            if (h != OA_NO_SPACE) {
                oa_free(&oa, h);
                h = OA_NO_SPACE;
            } else {
                h = oa_allocate(&oa, op.size);
            }
            done++;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("offset allocator: %.1f million operations/s (%.1f ns/op)\n", done / secs / 1e6, secs * 1e9 / done);
    arena_destroy(arena);
    return 0;
}
