// Fuzzes the jxtext reader with a document type holding every field kind:
// a load either fails cleanly or yields a blob that passes validation, and
// whatever the writer makes of that blob loads again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "fixtures/reflect_types.h"
#include "os/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Arena *arena = ARENA_CREATE(JX_GIB(4), 0);
    if (size > 1u << 20) return 0;
    arena_reset(arena);
    Allocator a = allocator_arena(arena);

    u32 blob_size = 0;
    void *blob = jxtext_load(String{(const char *)data, (u32)size}, &TYPE_TDOC, &blob_size, a);
    if (!blob) return 0;
    if (!blob_asset_validate(blob, blob_size, &TYPE_TDOC)) __builtin_trap();

    StringBuilder sb;
    sb_create(&sb, 4096, &a);
    if (!jxtext_write(&sb, &TYPE_TDOC, blob, 1)) return 0; // a text it cannot hold
    u32 again_size = 0;
    void *again = jxtext_load(sb_string(&sb), &TYPE_TDOC, &again_size, a);
    if (!again || !blob_asset_validate(again, again_size, &TYPE_TDOC)) __builtin_trap();
    return 0;
}
