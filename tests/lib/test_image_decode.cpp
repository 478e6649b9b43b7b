#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/image_decode.h"
#include "support/hub_driver.h"
#include "support/test_util.h"

namespace {

struct Decoded {
    u8 *pixels = nullptr;
    u32 width = 0, height = 0, result = 99;
    ~Decoded() { image_free(pixels); }
};

void decode(Decoded *out, const std::string &bytes, u32 flags, u32 max_side, u32 cover_width = 0,
            u32 cover_height = 0) {
    ImageDecodeOptions options = {flags, max_side, cover_width, cover_height};
    out->pixels =
        image_decode_rgba8(bytes.data(), (u32)bytes.size(), &options, &out->width, &out->height, &out->result);
}

} // namespace

// The header decides before any pixel is decoded: a picture wider or taller
// than the caller's limit is refused with its header's size.
TEST(ImageDecode, PicturesAboveTheLimitAreRefusedByTheirHeader) {
    struct Case {
        u32 width, height, limit;
        u32 result;
    };
    const Case cases[] = {
        {4096, 4096, 4096, IMAGE_DECODED}, {4096, 1, 4096, IMAGE_DECODED},    {1, 4096, 4096, IMAGE_DECODED},
        {4097, 1, 4096, IMAGE_TOO_LARGE},  {1, 4097, 4096, IMAGE_TOO_LARGE},  {4097, 4097, 4096, IMAGE_TOO_LARGE},
        {300, 200, 256, IMAGE_TOO_LARGE},  {256, 256, 256, IMAGE_DECODED},    {16385, 1, 0, IMAGE_TOO_LARGE},
        {16384, 1, 0, IMAGE_DECODED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " under " << c.limit);
        std::string png = solid_png(c.width, c.height, 40, 200, 90);
        u32 w = 0, h = 0;
        ASSERT_TRUE(image_header_size(png.data(), (u32)png.size(), IMAGE_DECODE_PNG_JPEG_BMP_ONLY, &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        Decoded d;
        decode(&d, png, IMAGE_DECODE_PNG_JPEG_BMP_ONLY, c.limit);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.pixels != nullptr, c.result == IMAGE_DECODED);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        if (d.pixels) {
            u64 last = ((u64)c.width * c.height - 1) * 4;
            EXPECT_EQ(d.pixels[last], 40);
            EXPECT_EQ(d.pixels[last + 1], 200);
            EXPECT_EQ(d.pixels[last + 3], 255);
        }
    }
}

// A 16384 x 16384 picture in a file of a few MB would decode to 1 GiB. Cut
// after its header, it still reads as too large: nothing was decoded to
// find that out.
TEST(ImageDecode, ABombIsJudgedByItsHeaderAlone) {
    std::string bomb = solid_png(16384, 16384, 40, 200, 90);
    EXPECT_LT(bomb.size(), 8u << 20);
    for (const std::string &bytes : {bomb, bomb.substr(0, 64)}) {
        Decoded d;
        decode(&d, bytes, 0, 4096);
        EXPECT_EQ(d.result, (u32)IMAGE_TOO_LARGE) << bytes.size();
        EXPECT_EQ(d.pixels, nullptr);
        EXPECT_EQ(d.width, 16384u);
        EXPECT_EQ(d.height, 16384u);
    }
    Decoded junk;
    decode(&junk, "not a picture at all", 0, 4096);
    EXPECT_EQ(junk.result, (u32)IMAGE_UNREADABLE);
    EXPECT_EQ(junk.width, 0u);
    Decoded other;
    decode(&other, "GIF89a" + std::string(64, '\0'), IMAGE_DECODE_PNG_JPEG_BMP_ONLY, 4096);
    EXPECT_EQ(other.result, (u32)IMAGE_UNREADABLE);
}

// The flip is an option of the call, not a switch of the process: lanes
// decoding at once, one flipped and one not, each get what they asked for.
TEST(ImageDecode, TheFlipBelongsToEachCall) {
    TempDir dir;
    std::vector<u8> pixels = {255, 0, 0, 255, 0, 0, 255, 255}; // red above blue
    ASSERT_TRUE(drv_write_png(dir.join("two.png"), 1, 2, pixels));
    std::string png = read_file(dir.join("two.png"));
    std::atomic<u32> wrong{0};
    auto run = [&](u32 flags) {
        for (int i = 0; i < 3000; i++) {
            Decoded d;
            decode(&d, png, flags, 0);
            bool flipped = d.pixels && d.pixels[2] == 255;
            if (!d.pixels || flipped != ((flags & IMAGE_DECODE_FLIP_Y) != 0)) wrong++;
        }
    };
    std::thread flipping(run, (u32)IMAGE_DECODE_FLIP_Y);
    std::thread plain(run, 0u);
    flipping.join();
    plain.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// A picture larger than the box it is shown to cover comes back reduced to
// the smallest size that still covers the box, its aspect kept; one that is
// not larger comes back as it is.
TEST(ImageDecode, APictureIsDecodedToTheSizeItIsShownAt) {
    struct Case {
        u32 width, height, cover_width, cover_height;
        u32 out_width, out_height;
    };
    const Case cases[] = {
        {4096, 4096, 666, 416, 666, 666},  // a square into a wide box: the width decides
        {4096, 1024, 200, 200, 800, 200},  // a wide picture into a square box: the height decides
        {1001, 777, 100, 100, 129, 100},   // odd sides round up, so the box stays covered
        {3, 4096, 1, 1, 1, 1366},          // a sliver keeps at least a pixel across
        {512, 320, 666, 416, 512, 320},    // smaller than the box: never enlarged
        {700, 300, 666, 416, 700, 300},    // larger one way only: still needed whole to cover
        {4096, 4096, 0, 416, 4096, 4096},  // no box: as decoded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " to cover " << c.cover_width << " x "
                                        << c.cover_height);
        Decoded d;
        decode(&d, solid_png(c.width, c.height, 40, 200, 90), IMAGE_DECODE_PNG_JPEG_BMP_ONLY, 4096, c.cover_width,
               c.cover_height);
        ASSERT_NE(d.pixels, nullptr);
        EXPECT_EQ(d.width, c.out_width);
        EXPECT_EQ(d.height, c.out_height);
        // The same colour throughout, the last pixel included.
        u64 last = ((u64)d.width * d.height - 1) * 4;
        for (u64 at : {(u64)0, last}) {
            EXPECT_NEAR(d.pixels[at], 40, 1);
            EXPECT_NEAR(d.pixels[at + 1], 200, 1);
            EXPECT_NEAR(d.pixels[at + 2], 90, 1);
            EXPECT_EQ(d.pixels[at + 3], 255);
        }
    }
}

// Each reduced pixel is the average of the area it covers: in linear light
// (black and white make the grey a screen shows between them, not a darker
// one), and weighted by alpha (a transparent pixel's colour never bleeds
// in). A width that does not divide shares the source column between two.
TEST(ImageDecode, AReducedPixelIsTheAverageOfItsArea) {
    struct Case {
        const char *what;
        std::vector<u8> pixels; // two rows of `columns` pixels
        u32 columns, out_width;
        std::vector<u8> expected; // one row of out_width pixels
    };
    const Case cases[] = {
        {"black and white", {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}, 2, 1,
         {188, 188, 188, 255}},
        {"red beside transparent green", {255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0}, 2, 1,
         {255, 0, 0, 128}},
        {"three columns into two", {255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255,
                                    255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255}, 3, 2,
         {213, 0, 156, 255, 0, 213, 156, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> pixels = c.pixels;
        ASSERT_TRUE(image_reduce_rgba8(pixels.data(), c.columns, 2, c.out_width, 1));
        for (size_t i = 0; i < c.expected.size(); i++) EXPECT_NEAR(pixels[i], c.expected[i], 1) << "byte " << i;
    }
}
