// Arena allocation against malloc/free on the same request sizes, printed
// as a ratio measured in one run.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "lib/memory.h"
#include "os/os.h"

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    os_init();
    const int rounds = 200, per_round = 10000;
    static u32 sizes[per_round];
    for (int i = 0; i < per_round; i++) sizes[i] = 16 + (u32)((i * 2654435761u) % 240);

    Arena *a = ARENA_CREATE(JX_MIB(64), 0);
    volatile uintptr_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < per_round; i++) sink = sink + (uintptr_t)arena_alloc(a, sizes[i], 16, 0);
        arena_reset(a);
    }
    double arena_s = seconds_since(t0);

    static void *ptrs[per_round];
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < per_round; i++) ptrs[i] = malloc(sizes[i]);
        for (int i = 0; i < per_round; i++) free(ptrs[i]);
    }
    double malloc_s = seconds_since(t0);
    arena_destroy(a);

    double n = (double)rounds * per_round;
    printf("arena_alloc+reset: %.2f ns/alloc\n", arena_s * 1e9 / n);
    printf("malloc+free:       %.2f ns/alloc\n", malloc_s * 1e9 / n);
    printf("ratio malloc/arena: %.2fx\n", malloc_s / arena_s);
    (void)sink;
    return 0;
}
