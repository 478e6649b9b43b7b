// Arena allocation against malloc/free on the same request sizes, as a
// ratio measured in one run.
#include <stdio.h>
#include <stdlib.h>

#include "bench_util.h"
#include "lib/memory.h"
#include "os/os.h"

// Times 50 rounds of 10,000 allocations both ways with one shared size table and pointer array, so
// the two sides differ only in the allocator calls and in how the memory is given back.
int main() {
    os_init();
    const int rounds = 50, per_round = 10000;
    static u32 sizes[per_round];
    // The product wraps at 32 bits, which scatters the sizes: i = 0, 1, 2 give 16, 17, 242. Both
    // sides then read the same table.
    for (int i = 0; i < per_round; i++) sizes[i] = 16 + (u32)((i * 2654435761u) % 240);

    Arena *a = ARENA_CREATE(JX_MIB(64), 0);
    static void *ptrs[per_round];
    PairedResult r = bench_paired(
        "bench_arena", 9,
        [&] {
            return bench_ops(rounds, [&](long long) {
                for (int i = 0; i < per_round; i++) ptrs[i] = arena_alloc(a, sizes[i], 16, 0);
                bench_keep(ptrs);
                arena_reset(a);
            });
        },
        [&] {
            return bench_ops(rounds, [&](long long) {
                for (int i = 0; i < per_round; i++) ptrs[i] = malloc(sizes[i]);
                bench_keep(ptrs);
                for (int i = 0; i < per_round; i++) free(ptrs[i]);
            });
        });
    arena_destroy(a);
    bench_print_per_op("16 to 256-byte allocations, arena_alloc and reset", "malloc-free", r, (double)rounds * per_round);
    return 0;
}
