#include <gtest/gtest.h>
#include <zstd.h>
#include <string>
#include <vector>
#include "lib/allocator_tlsf.h"
#include "lib/zip.h"

namespace {

std::string compress(const std::string &data, int level = 3) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A frame with a single-segment header declaring `declared` bytes
// (4-byte content size field) followed by one raw block of `raw`.
std::string handmade_frame(u32 declared, const std::string &raw) {
    std::string f = "\x28\xB5\x2F\xFD";
    f.push_back((char)0xA0); // content size field of 4 bytes, single segment
    for (int i = 0; i < 4; i++) f.push_back((char)(declared >> (8 * i)));
    u32 block = (u32)raw.size() << 3 | 1; // raw, last
    for (int i = 0; i < 3; i++) f.push_back((char)(block >> (8 * i)));
    return f + raw;
}

struct Heap {
    TlsfHeap *heap = TLSF_CREATE(JX_MIB(64), JX_MIB(1));
    Allocator a;
    Heap() { allocator_from_tlsf(&a, heap); }
    ~Heap() { tlsf_destroy(heap); }
};

} // namespace

TEST(Zstd, DecompressesAFrameWithTheCallersAllocator) {
    std::string data;
    for (int i = 0; i < 200000; i++) data += std::to_string(i * 7919 % 1000) + ",";
    std::string frame = compress(data);
    Heap h;
    u32 size = 0;
    u8 *out = (u8 *)zstd_decompress_frame(frame.data(), (u32)frame.size(), h.a, &size);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(memcmp(out, data.data(), size), 0);
    // The decompression context came from the heap and went back to it:
    // only the result is still held.
    EXPECT_EQ(tlsf_used_bytes(h.heap), tlsf_block_size_of(out));
}

TEST(Zstd, EmptyContentGivesAnEmptyResult) {
    std::string frame = compress("");
    Heap h;
    u32 size = 123;
    EXPECT_NE(zstd_decompress_frame(frame.data(), (u32)frame.size(), h.a, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(Zstd, RefusesUnknownSizesAndDamagedFrames) {
    std::string data(100000, 'z');
    std::string frame = compress(data);

    // Written without a content size in its header, as a stream would be.
    std::string streamed(ZSTD_compressBound(data.size()), '\0');
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    ZSTD_outBuffer out = {streamed.data(), streamed.size(), 0};
    ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    streamed.resize(out.pos);

    std::string truncated = frame.substr(0, frame.size() - 3);
    std::string garbage = "this is not a zstd frame at all";
    std::string declared_more = handmade_frame(12, "0123456789");
    std::string declared_less = handmade_frame(8, "0123456789");
    std::string two_frames = frame + frame;
    const std::pair<const char *, std::string> cases[] = {
        {"streamed", streamed},          {"truncated", truncated},         {"garbage", garbage},
        {"declares more", declared_more}, {"declares less", declared_less}, {"two frames", two_frames},
    };
    Heap h;
    for (const auto &[what, bytes] : cases) {
        u32 size = 0;
        EXPECT_EQ(zstd_decompress_frame(bytes.data(), (u32)bytes.size(), h.a, &size), nullptr) << what;
    }
    u32 size = 0;
    EXPECT_NE(zstd_decompress_frame(handmade_frame(10, "0123456789").data(), 22, h.a, &size), nullptr);
    EXPECT_EQ(size, 10u);
}

// A header may claim gigabytes in a frame of a few bytes; the claim is
// checked against what the blocks can produce before anything is allocated
// (this arena could not hold it and would stop the program).
TEST(Zstd, ImplausibleContentSizeIsRefusedBeforeAllocating) {
    Arena *arena = ARENA_CREATE(JX_MIB(1), 0);
    std::string frame = handmade_frame(3000000000u, "0123456789");
    u32 size = 0;
    EXPECT_EQ(zstd_decompress_frame(frame.data(), (u32)frame.size(), allocator_arena(arena), &size), nullptr);
    EXPECT_EQ(arena_position(arena), 0u);
    arena_destroy(arena);
}
