// TLSF heap against malloc/free on one mixed-size workload, and the offset
// allocator on the same workload against malloc/free, as ratios measured in
// one run.
#include <stdio.h>
#include <stdlib.h>
#include <chrono>
#include <random>
#include <vector>
#include "bench_util.h"
#include "lib/allocator_tlsf.h"
#include "lib/offset_allocator.h"
#include "os/os.h"

namespace {

// An operation does not say whether it allocates or frees; that depends on whether its slot is
// occupied when it runs. The size is ignored when it frees.
struct Op { u32 slot; u32 size; };

// Mostly small blocks, some pages, a few large ones: the asset system's mix.
std::vector<Op> make_workload(u32 count, u32 slots) {
    // The fixed seed gives the same operations in every run, so results can be compared.
    std::mt19937 rng(42);
    std::vector<Op> ops(count);
    for (Op &op : ops) {
        u32 kind = rng() % 100;
        op.slot = rng() % slots;
        // About 80% are 16 to 255 bytes, 17% are 256 to 8447, and 3% are 16384 to 278527.
        op.size = kind < 80 ? 16 + rng() % 240 : kind < 97 ? 256 + rng() % 8192 : 16384 + rng() % 262144;
    }
    return ops;
}

// Each operation toggles its slot: the first use allocates, the second frees, the third allocates
// again.
template <typename Alloc, typename Free>
RunResult run(const std::vector<Op> &ops, u32 slots, Alloc alloc, Free release) {
    std::vector<void *> live(slots, nullptr);
    double t0 = now_ms();
    for (const Op &op : ops) {
        void *&p = live[op.slot];
        if (p) {
            release(p);
            p = nullptr;
        } else {
            // The volatile write after this touches the block and keeps the compiler from dropping
            // the allocation as unused.
            p = alloc(op.size);
            *(volatile u8 *)p = 1;
        }
    }
    // Blocks still live are released within the timed span, so each round starts with no live
    // blocks.
    for (void *p : live)
        if (p) release(p);
    return {true, now_ms() - t0, 0};
}

} // namespace

int main() {
    os_init();
    const u32 slots = 8192, count = 4000000;
    std::vector<Op> ops = make_workload(count, slots);

    TlsfHeap *heap = TLSF_CREATE(JX_GIB(2), JX_MIB(4));
    Allocator a;
    allocator_from_tlsf(&a, heap);
    auto system = [&] { return run(ops, slots, [](u32 n) { return malloc(n); }, [](void *p) { free(p); }); };
    PairedResult tlsf = bench_paired(
        "bench_heaps", 5,
        [&] {
            return run(ops, slots, [&](u32 n) { return a.alloc(a.context, n, 16, 0); },
                       [&](void *p) { a.free(a.context, p); });
        },
        system);
    tlsf_destroy(heap);

    Arena *arena = ARENA_CREATE(JX_MIB(64), 0);
    OffsetAllocator oa;
    oa_init(&oa, 1u << 30, 65536, allocator_arena(arena));
    // Handles outlive a round: a slot left occupied is freed by its first operation in the next
    // round.
    std::vector<u64> handles(slots, OA_NO_SPACE);
    PairedResult offsets = bench_paired(
        "bench_heaps", 5,
        [&] {
            return bench_timed([&] {
                for (const Op &op : ops) {
                    u64 &h = handles[op.slot];
                    if (h != OA_NO_SPACE) {
                        oa_free(&oa, h);
                        h = OA_NO_SPACE;
                    } else {
                        // If this yields OA_NO_SPACE, the slot counts as empty and its next
                        // operation allocates again. No memory is touched here, as only offsets
                        // are handed out.
                        h = oa_allocate(&oa, op.size);
                    }
                }
                return true;
            });
        },
        system);
    arena_destroy(arena);
    printf("%u operations of the mixed workload (16-byte alignment):\n", count);
    bench_print_per_op("  tlsf heap", "malloc-free", tlsf, (double)count);
    bench_print_per_op("  offset allocator", "malloc-free", offsets, (double)count);
    return 0;
}
