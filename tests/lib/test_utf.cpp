/*
 * Checks UTF-8 and UTF-16 conversion, decoding, position mapping and cutting at character borders.
 * The converters return the full size needed whatever the capacity, so the helpers here call them
 * twice, first with no output to measure and then to write. Invalid input is replaced, not
 * refused: a bad UTF-8 byte or a lone surrogate becomes one U+FFFD. Position mapping counts
 * invalid bytes the same way, so offsets and indices agree with converted text. Only the strict
 * unit count rejects bad text.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "lib/strings.h"
#include "lib/utf.h"

namespace {

// Measures, allocates exactly that many units, then converts. The second call must return the same
// count, so this helper also checks that measuring and writing agree.
std::vector<u16> to_utf16(const std::string &bytes) {
    u32 need = utf8_to_utf16(bytes.data(), (u32)bytes.size(), nullptr, 0);
    std::vector<u16> out(need);
    EXPECT_EQ(utf8_to_utf16(bytes.data(), (u32)bytes.size(), out.data(), need), need);
    return out;
}

// The same two steps the other way: the input length is in 16-bit units, the result in bytes.
std::string to_utf8(const std::vector<u16> &units) {
    u32 need = utf16_to_utf8(units.data(), (u32)units.size(), nullptr, 0);
    std::string out(need, '\0');
    EXPECT_EQ(utf16_to_utf8(units.data(), (u32)units.size(), out.data(), need), need);
    return out;
}

// Makes bytes readable in failure messages. The unsigned loop variable keeps 0xC3 from being
// sign-extended, so two digits, a space and the terminator fit the 4 bytes of b.
std::string hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

} // namespace

TEST(Utf, Utf8ToUtf16ReplacesEachInvalidByte) {
    const u16 R = 0xFFFD;
    struct Case { const char *name; std::string bytes; std::vector<u16> units; };
    // A broken sequence is replaced byte by byte and decoding resumes at the next byte, so the
    // cut-off E2 82 gives two U+FFFD and the 0x28 after C3 survives. For the astral row, U+1F600
    // less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    // The literal "\x80" "A" is split because a hex escape would swallow the A.
    const Case cases[] = {
        {"bad continuation", "\xC3\x28", {R, 0x28}},
        {"overlong 2-byte", "\xC0\x80", {R, R}},
        {"overlong 3-byte", "\xE0\x80\xAF", {R, R, R}},
        {"overlong 4-byte", "\xF0\x80\x80\x80", {R, R, R, R}},
        {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lead F8", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
        {"lone continuation", "\x80" "A", {R, 'A'}},
        {"cut short by the end", "\xE2\x82", {R, R}},
        {"mixed valid", "A\xC3\xA9\xE2\x82\xAC", {'A', 0xE9, 0x20AC}},
        {"astral", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"largest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"empty", "", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(to_utf16(c.bytes), c.units) << c.name;
}

TEST(Utf, Utf8ToUtf16WritesOnlyBelowTheCapacity) {
    u16 out[4] = {0, 0, 0, 0};
    // The return value is the 2 units needed, not the 1 written, so a caller sees truncation by
    // comparing it with the capacity.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, out, 1), 2u);
    EXPECT_EQ(out[0], 0xD83D) << "a capacity inside a pair keeps the high surrogate";
    EXPECT_EQ(out[1], 0);
    // Capacity 2 stores 'a' and 'b' and leaves out[2] alone, while the result still counts all 3
    // units.
    EXPECT_EQ(utf8_to_utf16("abc", 3, out, 2), 3u);
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(out[2], 0);
}

TEST(Utf, Utf16ToUtf8MapsPairsAndReplacesLoneSurrogates) {
    struct Case { const char *name; std::vector<u16> units; std::string bytes; };
    // A high surrogate without its partner is replaced alone, and the letter after it is kept. The
    // last row sits on the borders of the encoded lengths: 7F takes one byte, 80 and 7FF two, 800
    // and FFFF three.
    const Case cases[] = {
        {"high then letter", {0xD800, 0x0041}, "\xEF\xBF\xBD" "A"},
        {"lone low", {0xDC00}, "\xEF\xBF\xBD"},
        {"high at the end", {0xD800}, "\xEF\xBF\xBD"},
        {"low then high", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"length boundaries", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    };
    for (const Case &c : cases) EXPECT_EQ(hex(to_utf8(c.units)), hex(c.bytes)) << c.name;
}

TEST(Utf, Utf16ToUtf8StopsAtTheFirstCharacterThatDoesNotFit) {
    char out[8];
    memset(out, '#', sizeof out);
    const u16 text[] = {0x00E9, 0x20AC};
    // The first character takes 2 bytes and the euro sign 3, so 5 are needed. With capacity 4 only
    // 2 bytes remain after the first, and no part of the euro sign is written: the '#' filler must
    // still be there.
    EXPECT_EQ(utf16_to_utf8(text, 2, out, 4), 5u);
    EXPECT_EQ(hex(std::string(out, 4)), hex("\xC3\xA9##"));

    // The "A" would fit after the euro sign is refused, but is not written.
    memset(out, '#', sizeof out);
    const u16 tail[] = {0x20AC, 'A'};
    EXPECT_EQ(utf16_to_utf8(tail, 2, out, 2), 4u);
    EXPECT_EQ(std::string(out, 2), "##");
}

TEST(Utf, DecodeGivesLengthAndCodePoint) {
    struct Case { std::string bytes; u32 pos, len, cp; };
    // A failed decode gives length 1 and code point 0xFFFFFFFF, so a loop adding the length still
    // moves forward. The same comes back at or past the end, as for "ab" at 2 and 7, so the caller
    // has to check the bound itself.
    const Case cases[] = {
        {"A", 0, 1, 'A'},
        {"\xC3\xA9", 0, 2, 0xE9},
        {"\xE2\x82\xAC", 0, 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
        {"\xC3\x28", 0, 1, 0xFFFFFFFF},
        {"\xF0\x9F\x98\x80", 1, 1, 0xFFFFFFFF},
        {"ab", 2, 1, 0xFFFFFFFF},
        {"ab", 7, 1, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        u32 cp = 0;
        EXPECT_EQ(utf8_decode(c.bytes.data(), (u32)c.bytes.size(), c.pos, &cp), c.len) << hex(c.bytes) << "@" << c.pos;
        EXPECT_EQ(cp, c.cp) << hex(c.bytes) << "@" << c.pos;
    }
}

TEST(Utf, PositionMappingNeverSplitsAPair) {
    // Bytes: a at 0, the emoji at 1 to 4, b at 5, length 6. Units: a at 0, the pair at 1 and 2, b
    // at 3, length 4.
    const std::string text = "a\xF0\x9F\x98\x80" "b"; // a, U+1F600 (two units), b
    const char *p = text.data();
    const u32 len = (u32)text.size();
    struct ToOffset { u32 index, offset; };
    // Index 2 lies inside the pair and maps back to the start of the emoji, offset 1. An index
    // past the end gives the text's length.
    const ToOffset to_offset[] = {{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 6}, {100, 6}};
    for (const ToOffset &c : to_offset) EXPECT_EQ(utf8_offset_of_utf16_index(p, len, c.index), c.offset) << c.index;

    struct ToIndex { u32 offset, index; };
    // This direction rounds the other way: offset 2 lies inside the emoji, which then counts
    // whole, giving index 3.
    const ToIndex to_index[] = {{0, 0}, {1, 1}, {2, 3}, {5, 3}, {6, 4}, {99, 4}};
    for (const ToIndex &c : to_index) EXPECT_EQ(utf16_index_of_utf8_offset(p, len, c.offset), c.index) << c.offset;

    EXPECT_EQ(utf16_index_of_utf8_offset("\xC3\xA9", 2, 1), 1u) << "a sequence begun before the offset counts whole";
    EXPECT_EQ(utf8_offset_of_utf16_index("", 0, 5), 0u);
    // Invalid bytes are one unit each, as the conversion makes them.
    EXPECT_EQ(utf16_index_of_utf8_offset("\x80\x80x", 3, 2), 2u);
    EXPECT_EQ(utf8_offset_of_utf16_index("\x80\x80x", 3, 1), 1u);
}

TEST(Utf, PositionMappingAgreesWithConversion) {
    // The text mixes one- to four-byte characters and ends in a lone lead byte, so the agreement
    // is also tested on invalid input.
    const std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80!\xC3";
    const char *p = text.data();
    const u32 len = (u32)text.size();
    u32 total_units = utf8_to_utf16(p, len, nullptr, 0);
    EXPECT_EQ(utf16_index_of_utf8_offset(p, len, len), total_units);
    // Only offsets at character starts are visited, since one inside a character does not survive
    // the round trip. The break at len comes before the decode, which would otherwise step past
    // the end by 1.
    for (u32 offset = 0; offset <= len;) {
        u32 index = utf16_index_of_utf8_offset(p, len, offset);
        EXPECT_EQ(utf8_offset_of_utf16_index(p, len, index), offset) << "offset " << offset;
        EXPECT_EQ(utf8_to_utf16(p, offset, nullptr, 0), index) << "offset " << offset;
        if (offset == len) break;
        u32 cp;
        offset += utf8_decode(p, len, offset, &cp);
    }
}

TEST(Utf, StrictUnitCountRefusesInvalidText) {
    struct Case { const char *text; bool ok; u32 units; } cases[] = {
        {"", true, 0},
        {"abc", true, 3},
        {"\xC3\xA9", true, 1},
        {"a\xF0\x9F\x98\x80", true, 3},
        {"\xC3(", false, 0},
        {"\xED\xA0\x80", false, 0},
    };
    for (const Case &c : cases) {
        // The 99 shows whether the output was written: on refusal it must keep its old value.
        u32 units = 99;
        EXPECT_EQ(utf8_strict_utf16_units(c.text, (u32)strlen(c.text), &units), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(units, c.units) << c.text;
        else EXPECT_EQ(units, 99u) << c.text;
    }
}

// Cuts land on whole characters; bytes that are no UTF-8 are cut where asked.
TEST(Utf, WholePrefixAndCopiesNeverEndInHalfACharacter) {
    struct Case {
        std::string text;
        u32 max, want;
    };
    const std::string e_acute = "\xC3\xA9", cjk = "\xE6\x97\xA5", emoji = "\xF0\x9F\x8E\xAE";
    // The limit is in bytes. With "a" and a two-byte character, 2 would split it, so only 1 byte
    // is kept; two three-byte characters cut at 4 or 5 keep 3; the emoji after "x" needs 5 bytes
    // and is dropped whole at 4. A limit beyond the text gives the text's length.
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 2, 2},
        {"a" + e_acute, 2, 1},
        {"a" + e_acute, 3, 3},
        {cjk + cjk, 4, 3},
        {cjk + cjk, 5, 3},
        {"x" + emoji, 4, 1},
        {std::string(6, '\x80'), 4, 4}, // continuation bytes only
    };
    for (const Case &c : cases) {
        EXPECT_EQ(utf8_whole_prefix(c.text.data(), (u32)c.text.size(), c.max), c.want) << c.text << " at " << c.max;
        char out[16];
        // The buffer size includes the terminator, so max + 1 gives the copies the same byte limit
        // as the prefix call, and they must cut at the same place.
        EXPECT_EQ(cstr_copy(out, c.text.c_str(), c.max + 1), c.want) << c.text;
        EXPECT_EQ(std::string(out), c.text.substr(0, c.want));
        EXPECT_EQ(cstr_copy_n(out, c.max + 1, c.text.data(), (u32)c.text.size()), c.want) << c.text;
    }
    char code[4];
    EXPECT_EQ(utf8_encode_codepoint(0x65E5, code), 3u);
    EXPECT_EQ(std::string(code, 3), cjk);
    // Surrogates and values above U+10FFFF have no UTF-8 form, which the encoder reports as length
    // 0.
    EXPECT_EQ(utf8_encode_codepoint(0xD800, code), 0u);
    EXPECT_EQ(utf8_encode_codepoint(0x110000, code), 0u);
}
