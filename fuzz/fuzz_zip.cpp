// Fuzzes the zip reader (open, every entry's extraction, the name rule) and
// the zstd frame decompression with hostile bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include "lib/allocator_tlsf.h"
#include "lib/zip.h"
#include "os/os.h"

// Entries claiming more than this are skipped: the fuzzer's memory limit is
// not what is under test, and a real caller sizes from the entry the same way.
static const u32 kMaxEntry = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    arena_reset(arena);
    Allocator a = allocator_arena(arena);

    ZipArchive zip;
    if (zip_open(data, (u32)size, &zip, a)) {
        for (u32 i = 0; i < zip.entry_count; i++) {
            const ZipEntry *e = &zip.entries[i];
            zip_entry_name_is_safe(e->name);
            if (e->uncompressed_size > kMaxEntry) continue;
            u8 *out = (u8 *)malloc(e->uncompressed_size ? e->uncompressed_size : 1);
            zip_extract_entry(&zip, e, out);
            free(out);
        }
    }

    // A heap, not an arena: a frame may declare a plausible but huge size,
    // and the heap answers that with null instead of stopping the program.
    static TlsfHeap *heap = TLSF_CREATE(JX_MIB(256), JX_MIB(1));
    Allocator h;
    allocator_from_tlsf(&h, heap);
    u32 out_size = 0;
    void *frame = zstd_decompress_frame(data, (u32)size, h, &out_size);
    if (frame) h.free(h.context, frame);
    return 0;
}
