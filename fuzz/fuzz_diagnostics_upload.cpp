// Fuzzes what the diagnostics uploaders read back from their spool folders:
// the telemetry batch validator and the report bundle's account line. Any
// bytes are judged without reading past them, and an accepted batch walks
// to exactly its end.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/report.h"
#include "lib/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > TELEMETRY_MAX_BATCH_FILE + 16) return 0;
    // An exact-size copy, so any read past the end is caught.
    uint8_t *copy = new uint8_t[size ? size : 1];
    memcpy(copy, data, size);
    TelemetryBatchHeader header;
    u32 start = 0, length = 0;
    if (telemetry_batch_validate(copy, (u32)size, &header, &start, &length)) {
        if (start != TELEMETRY_BATCH_HEADER_SIZE || start + length != size) __builtin_trap();
        if (header.record_count > TELEMETRY_MAX_RECORDS || header.build_kind > 2) __builtin_trap();
    }
    (void)report_bundle_account(copy, (u32)size);
    delete[] copy;
    return 0;
}
