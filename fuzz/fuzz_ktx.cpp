// Fuzzes the KTX 1 parser with hostile bytes.
#include <stddef.h>
#include <stdint.h>
#include "lib/ktx.h"
#include "os/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    arena_reset(arena);
    KtxTexture t;
    if (ktx_parse(data, (u32)size, &t, allocator_arena(arena))) {
        // Every level must lie inside the input.
        volatile u8 sink = 0;
        for (u32 i = 0; i < t.level_count; i++) {
            const KtxLevel &l = t.levels[i];
            if (l.size) sink = sink ^ l.data[0] ^ l.data[l.size - 1];
        }
    }
    return 0;
}
