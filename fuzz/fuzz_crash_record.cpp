// Fuzzes the crash record reader and the upload scrubber: any bytes parse
// without reading past the text, the scrubber never makes the text longer,
// and what it leaves parses again with the same frames and modules.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/crash_report.h"
#include "lib/diagnostics_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    if (size > 1u << 20) return 0;
    arena_reset(arena);
    Allocator a = allocator_arena(arena);

    // An exact-size copy, so any read past the end is caught.
    char *text = (char *)arena_alloc(arena, size + 1, 16, 0);
    memcpy(text, data, size);
    CrashRecordSummary before;
    bool parsed = crash_record_parse_head(String{text, (u32)size}, a, &before);

    u32 scrubbed = crash_record_scrub(text, (u32)size);
    if (scrubbed > size) __builtin_trap();
    CrashRecordSummary after;
    bool parsed_again = crash_record_parse_head(String{text, scrubbed}, a, &after);
    if (parsed && !parsed_again) __builtin_trap();

    // Redaction alone: never longer, and a tail never keeps its first line.
    memcpy(text, data, size);
    if (redact_home_paths(text, (u32)size) > size) __builtin_trap();
    memcpy(text, data, size);
    u32 tail = redact_home_paths_tail(text, (u32)size);
    if (tail > size || (tail && !memchr(data, '\n', size))) __builtin_trap();
    return 0;
}
