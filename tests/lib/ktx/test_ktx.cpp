#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "lib/ktx.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "support/test_util.h"

namespace {

struct Header {
    u32 glType = 0x1401, glTypeSize = 1, glFormat = 0x1908, glInternalFormat = 0x8058, glBaseInternalFormat = 0x1908;
    u32 width = 4, height = 4, depth = 0, array_elements = 0, faces = 1, levels = 1, kv_bytes = 0;
};

// Builds a KTX 1 file: the header, `kv_bytes` of key-value data, then per
// level its imageSize word and each face's bytes padded to 4.
std::vector<u8> make_ktx(const Header &h, const std::vector<u32> &image_sizes, bool big_endian = false) {
    std::vector<u8> out = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; i++) out.push_back((u8)(big_endian ? v >> (24 - 8 * i) : v >> (8 * i)));
    };
    word(0x04030201);
    for (u32 v : {h.glType, h.glTypeSize, h.glFormat, h.glInternalFormat, h.glBaseInternalFormat, h.width, h.height,
                  h.depth, h.array_elements, h.faces, h.levels, h.kv_bytes})
        word(v);
    out.insert(out.end(), h.kv_bytes, 0x55);
    u32 faces = h.faces ? h.faces : 1;
    u8 fill = 1;
    for (u32 size : image_sizes) {
        word(size);
        for (u32 f = 0; f < faces; f++) {
            out.insert(out.end(), size, fill++);
            out.insert(out.end(), (4 - size % 4) % 4, 0);
        }
    }
    return out;
}

} // namespace

TEST(Ktx, DescribesLevelsInBothByteOrders) {
    Header h;
    h.width = 256;
    h.height = 64;
    h.levels = 10;
    h.kv_bytes = 16;
    std::vector<u32> sizes;
    for (u32 i = 0; i < 10; i++) sizes.push_back(i == 9 ? 3 : 100 >> (i / 2));
    const u32 widths[] = {256, 128, 64, 32, 16, 8, 4, 2, 1, 1};
    const u32 heights[] = {64, 32, 16, 8, 4, 2, 1, 1, 1, 1};
    for (bool big : {false, true}) {
        std::vector<u8> file = make_ktx(h, sizes, big);
        ScratchArena s;
        KtxTexture t;
        ASSERT_TRUE(ktx_parse(file.data(), (u32)file.size(), &t, s.alloc())) << big;
        EXPECT_EQ(t.glInternalFormat, 0x8058u);
        EXPECT_EQ(t.pixelWidth, 256u);
        EXPECT_EQ(t.bytesOfKeyValueData, 16u);
        ASSERT_EQ(t.level_count, 10u);
        EXPECT_EQ(t.numberOfMipmapLevels, 10u);
        const u8 *expect_data = file.data() + 64 + 16 + 4;
        for (u32 i = 0; i < 10; i++) {
            const KtxLevel &l = t.levels[i];
            EXPECT_EQ(l.width, widths[i]) << i;
            EXPECT_EQ(l.height, heights[i]) << i;
            EXPECT_EQ(l.image_size, sizes[i]) << i;
            EXPECT_EQ(l.size, (sizes[i] + 3) / 4 * 4) << i;
            EXPECT_EQ(l.faces, 1u);
            EXPECT_EQ(l.data, expect_data) << i;
            EXPECT_EQ(l.data[0], (u8)(i + 1)) << i;
            expect_data += l.size + 4;
        }
    }
}

TEST(Ktx, ZeroLevelsMeansOneAndCubeFacesMultiplyTheLevel) {
    Header h;
    h.levels = 0;
    std::vector<u8> file = make_ktx(h, {64});
    ScratchArena s;
    KtxTexture t;
    ASSERT_TRUE(ktx_parse(file.data(), (u32)file.size(), &t, s.alloc()));
    EXPECT_EQ(t.level_count, 1u);
    EXPECT_EQ(t.numberOfMipmapLevels, 1u);
    EXPECT_EQ(t.numberOfFaces, 1u);

    h.levels = 1;
    h.faces = 6;
    file = make_ktx(h, {6});
    ASSERT_TRUE(ktx_parse(file.data(), (u32)file.size(), &t, s.alloc()));
    EXPECT_EQ(t.levels[0].faces, 6u);
    EXPECT_EQ(t.levels[0].size, 48u); // 6 faces of 8 bytes
    EXPECT_EQ(t.levels[0].image_size, 6u);
}

// Each case is a hostile or damaged file; parsing fails with the line
// given, and never allocates for tables the file cannot hold.
TEST(Ktx, DamagedFilesFailWithTheirMessage) {
    Header h;
    h.levels = 3;
    const std::vector<u8> good = make_ktx(h, {64, 16, 4});
    auto with_word = [](std::vector<u8> f, size_t at, u32 v) {
        if (f.size() >= at + 4) {
            for (int i = 0; i < 4; i++) f[at + i] = (u8)(v >> (8 * i));
        }
        return f;
    };
    const std::vector<u8> one_level = make_ktx(Header{}, {8});
    struct Case { const char *what; std::vector<u8> file; const char *message; };
    const Case cases[] = {
        {"too small", std::vector<u8>(good.begin(), good.begin() + 63), "KTX buffer too small: 63 bytes"},
        {"identifier", with_word(good, 4, 0x00313120), "Invalid KTX identifier at byte 7"},
        {"marker", with_word(good, 12, 0x04030209), "Invalid KTX endianness marker: 67305993"},
        // 64 + bytesOfKeyValueData wraps in 32 bits.
        {"key-value data", with_word(good, 60, 0xFFFFFFF0), "KTX key-value data extends beyond buffer"},
        {"cut in the last level", std::vector<u8>(good.begin(), good.end() - 2),
         "KTX mipmap 2 data extends beyond buffer"},
        {"cut before a size word", std::vector<u8>(good.begin(), good.end() - 6),
         "KTX mipmap 2 size extends beyond buffer"},
        // 2^32 - 1 levels would need 128 GiB of records; the file is
        // refused before any are allocated, naming the first level (after the
        // three real ones) whose size word is missing.
        {"level count", with_word(good, 56, 0xFFFFFFFF), "KTX mipmap 3 size extends beyond buffer"},
        // The same, where a level's data is what runs out first.
        {"level count, data", with_word(with_word(good, 56, 0xFFFFFFFF), 64 + 4 + 64, 200),
         "KTX mipmap 1 data extends beyond buffer"},
        // 2^31 faces of 8 bytes: the product overflows 32 bits.
        {"face count", with_word(one_level, 52, 0x80000000), "KTX mipmap 0 data extends beyond buffer"},
        // imageSize 2^32 - 1 rounded up to 4 passes 32 bits.
        {"image size", with_word(one_level, 64, 0xFFFFFFFF), "KTX mipmap 0 data extends beyond buffer"},
    };
    for (const Case &c : cases) {
        Arena *arena = ARENA_CREATE(JX_MIB(1), 0); // far too small for a hostile table
        KtxTexture t = {};
        t.glType = 77;
        EXPECT_FALSE(ktx_parse(c.file.data(), (u32)c.file.size(), &t, allocator_arena(arena))) << c.what;
        EXPECT_EQ(t.glType, 77u) << c.what; // not filled
        EXPECT_NE(log_tail_text().find(c.message), std::string::npos) << c.what << ": " << c.message;
        arena_destroy(arena);
    }
}
