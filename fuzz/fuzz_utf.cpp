// Fuzzes UTF-8 and UTF-16 conversion: sizes asked for are the sizes then
// written, the strict count agrees with the replacing conversion on valid
// text, valid text survives the round trip unchanged, and position mapping
// stays inside the text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "lib/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16) return 0;
    const char *bytes = (const char *)data;
    u32 len = (u32)size;

    u32 units = utf8_to_utf16(bytes, len, nullptr, 0);
    std::vector<u16> wide(units + 1);
    if (utf8_to_utf16(bytes, len, wide.data(), units) != units) __builtin_trap();
    u32 back_len = utf16_to_utf8(wide.data(), units, nullptr, 0);
    std::vector<char> back(back_len + 1);
    if (utf16_to_utf8(wide.data(), units, back.data(), back_len) != back_len) __builtin_trap();

    u32 strict_units = 0;
    if (utf8_strict_utf16_units(bytes, len, &strict_units)) {
        if (strict_units != units || back_len != len || memcmp(back.data(), bytes, len) != 0) __builtin_trap();
    }

    // The same bytes read as UTF-16 (unpaired surrogates included).
    u32 count = len / 2;
    std::vector<u16> raw(count + 1);
    memcpy(raw.data(), data, count * 2);
    u32 need = utf16_to_utf8(raw.data(), count, nullptr, 0);
    std::vector<char> text(need + 1);
    if (utf16_to_utf8(raw.data(), count, text.data(), need) != need) __builtin_trap();
    // A buffer one byte short takes only whole characters.
    if (need) utf16_to_utf8(raw.data(), count, text.data(), need - 1);

    for (u32 pos = 0; pos < len;) {
        u32 cp = 0;
        u32 n = utf8_decode(bytes, len, pos, &cp);
        if (n == 0 || n > len - pos) __builtin_trap();
        if (utf8_offset_of_utf16_index(bytes, len, utf16_index_of_utf8_offset(bytes, len, pos)) > len) __builtin_trap();
        pos += n;
    }
    return 0;
}
