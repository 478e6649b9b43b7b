// A small writer of stored (uncompressed) zip archives for the store's
// tests: any entry name, and the Unix mode in the external attributes.
#pragma once
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

// Name and mode are independent: a folder needs both the trailing "/" and a folder mode from the
// caller.
struct TestZipEntry {
    std::string name;
    std::string data;
    uint32_t mode = 0100644; // 040755 for a folder entry (name ending "/")
};

// The CRC-32 that zip uses, computed bit by bit with the reflected polynomial. Empty data gives 0,
// since the inverted start value is inverted back.
inline uint32_t test_crc32(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    // Unsigned, so bytes from 0x80 up are not sign-extended into the upper bits of the CRC.
    for (unsigned char c : data) {
        crc ^= c;
        // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the polynomial is applied only when the
        // low bit is set.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Low byte first, as zip requires; bits above 16 are dropped.
inline void test_put16(std::string &out, uint32_t v) {
    out += (char)(v & 0xFF);
    out += (char)((v >> 8) & 0xFF);
}
inline void test_put32(std::string &out, uint32_t v) {
    test_put16(out, v & 0xFFFF);
    test_put16(out, v >> 16);
}

// `reversed`: the central directory lists the entries in the opposite order
// of their data.
inline std::string test_zip(const std::vector<TestZipEntry> &entries, bool reversed = false) {
    std::string out, central;
    std::vector<std::string> records;
    for (const TestZipEntry &e : entries) {
        // Taken before the header is written, as the central record must point at it. A first
        // entry "a" with 3 data bytes puts the second at 30 + 1 + 3 = 34.
        uint32_t offset = (uint32_t)out.size();
        uint32_t crc = test_crc32(e.data);
        test_put32(out, 0x04034b50);
        test_put16(out, 20);
        test_put16(out, 0);
        test_put16(out, 0); // stored
        test_put16(out, 0);
        test_put16(out, 0);
        test_put32(out, crc);
        // Compressed and uncompressed size are equal because the data is stored.
        test_put32(out, (uint32_t)e.data.size());
        test_put32(out, (uint32_t)e.data.size());
        test_put16(out, (uint32_t)e.name.size());
        test_put16(out, 0);
        out += e.name;
        out += e.data;

        std::string record;
        std::string &central_out = record;
        test_put32(central_out, 0x02014b50);
        test_put16(central_out, (3 << 8) | 20); // made by Unix
        test_put16(central_out, 20);
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        test_put32(central_out, crc);
        test_put32(central_out, (uint32_t)e.data.size());
        test_put32(central_out, (uint32_t)e.data.size());
        test_put16(central_out, (uint32_t)e.name.size());
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        test_put16(central_out, 0);
        bool dir = !e.name.empty() && e.name.back() == '/';
        // The mode fills the upper half and 0x10 is the DOS folder flag: 040755 is 0x41ED, giving
        // 0x41ED0010.
        test_put32(central_out, (e.mode << 16) | (dir ? 0x10 : 0));
        test_put32(central_out, offset);
        central_out += e.name;
        records.push_back(record);
    }
    // Whole records change places; the offsets inside them still lead to the right data.
    if (reversed) std::reverse(records.begin(), records.end());
    for (const std::string &r : records) central += r;
    // Must be read before the directory is appended, as it marks where that begins.
    uint32_t cd_offset = (uint32_t)out.size();
    out += central;
    test_put32(out, 0x06054b50);
    test_put16(out, 0);
    test_put16(out, 0);
    test_put16(out, (uint32_t)entries.size());
    test_put16(out, (uint32_t)entries.size());
    test_put32(out, (uint32_t)central.size());
    test_put32(out, cd_offset);
    test_put16(out, 0);
    return out;
}
