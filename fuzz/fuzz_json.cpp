// Fuzzes the JSON pull reader: walks any text the way a caller walks a
// document, taking strings, structural characters and other bytes in turn.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "lib/json_parser.h"
#include "os/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    arena_reset(arena);
    Allocator a = allocator_arena(arena);
    char *text = (char *)arena_alloc(arena, size + 1, 1, 0);
    memcpy(text, data, size);
    text[size] = 0; // the reader takes NUL-terminated text

    JsonReader r;
    json_reader_init(&r, text, &a);
    for (;;) {
        json_skip_whitespace(&r);
        char c = json_peek(&r);
        if (c == 0) break;
        u32 before = r.position;
        if (c == '"') {
            if (!json_expect_key(&r, "macos_identities") && r.position == before) json_next(&r);
        } else if (!json_expect_open(&r) && !json_expect_close(&r) && !json_expect_colon(&r) &&
                   !json_expect_comma(&r) && !json_expect(&r, '[') && !json_expect(&r, ']')) {
            json_next(&r);
        }
        if (r.position > r.size) __builtin_trap();
    }
    return 0;
}
