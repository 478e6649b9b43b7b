// Fuzzes taking one face out of a font collection: the first byte picks the
// face, the rest is the file. A face taken out is a standalone font that
// lies wholly inside the memory it was given.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "os/os_fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Arena *arena = ARENA_CREATE(JX_GIB(4), 0);
    if (size == 0 || size > 1u << 20) return 0;
    arena_reset(arena);
    u32 face = data[0] & 3;
    u32 len = (u32)size - 1;
    // An exact-size copy, so any read past the end is caught.
    u8 *bytes = (u8 *)arena_alloc(arena, len ? len : 1, 16, 0);
    memcpy(bytes, data + 1, len);
    os_font_is_sfnt(bytes, len);
    bool collection = os_font_is_collection(bytes, len);

    u8 *out = nullptr;
    u32 out_size = 0;
    if (!os_font_extract_face(bytes, len, face, allocator_arena(arena), &out, &out_size)) return 0;
    if (!collection || !out || !os_font_is_sfnt(out, out_size) || os_font_is_collection(out, out_size))
        __builtin_trap();
    return 0;
}
