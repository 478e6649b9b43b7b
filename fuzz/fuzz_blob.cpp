// Fuzzes blob validation: bytes that pass it are read whole by the value
// printer and the jxtext writer, which must stay inside the blob.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "fixtures/reflect_types.h"
#include "os/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    if (size == 0 || size > 1u << 20) return 0;
    arena_reset(arena);
    Allocator a = allocator_arena(arena);

    // Even first bytes get a sound header, so the body is explored too.
    size--;
    bool keep_header = data[0] & 1;
    u8 *bytes = (u8 *)arena_alloc(arena, size + 1, 64, 1);
    memcpy(bytes, data + 1, size);
    if (!keep_header && size >= sizeof(BlobAssetHeader)) {
        BlobAssetHeader h;
        memcpy(&h, bytes, sizeof h);
        blob_asset_header_fill(&h, size, reflect_typehash("TDoc"));
        memcpy(bytes, &h, sizeof h);
    }
    if (!blob_asset_validate(bytes, size, &TYPE_TDOC)) return 0;

    StringBuilder sb;
    sb_create(&sb, 4096, &a);
    reflect_print_struct(&sb, bytes, &TYPE_TDOC);
    sb.len = 0;
    jxtext_write(&sb, &TYPE_TDOC, bytes, 1);
    return 0;
}
