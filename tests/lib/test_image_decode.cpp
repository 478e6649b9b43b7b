#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/image_decode.h"
#include "support/hub_driver.h"
#include "support/picture_files.h"
#include "support/test_util.h"

namespace {

struct Decoded {
    u8 *pixels = nullptr;
    u32 width = 0, height = 0, result = 99;
    std::string why;
    ~Decoded() { image_free(pixels); }
};

// A step-by-step decode of bytes in memory, closed with the scope.
struct OpenedPicture {
    ImageBytesReader state;
    ImagePicture *picture;
    explicit OpenedPicture(const std::string &bytes) {
        ImagePictureReader reader = image_bytes_reader(&state, bytes.data(), bytes.size());
        picture = image_picture_open(&reader, nullptr);
    }
    ~OpenedPicture() { image_picture_close(picture); }
};

void decode(Decoded *out, const std::string &bytes, u32 flags, u32 max_side, u32 cover_width = 0,
            u32 cover_height = 0) {
    ImageDecodeOptions options = {flags, max_side, cover_width, cover_height, nullptr, nullptr};
    ImageDecodeStatus status;
    out->pixels =
        image_decode_picture(bytes.data(), (u32)bytes.size(), &options, &out->width, &out->height, &status);
    out->result = status.result;
    out->why = status.why;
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
        Decoded d;
        decode(&d, png, 0, c.limit);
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
    decode(&other, "GIF89a" + std::string(64, '\0'), 0, 4096);
    EXPECT_EQ(other.result, (u32)IMAGE_UNREADABLE);
    EXPECT_EQ(other.why, "not a supported picture");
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
        decode(&d, solid_png(c.width, c.height, 40, 200, 90), 0, 4096, c.cover_width,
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

// The decoders read a picture from outside a band of rows at a time into
// the reduction; the result is what decoding it whole with the program's
// own decoder and reducing that gave, within a level a channel. A JPEG's two
// decoders round their transforms apart by up to 2 levels even at full size
// (the "not reduced" case), and a scaled decode stays within that.
TEST(ImageDecode, EveryKindOfPictureComesOutAsTheWholePictureReduced) {
    struct Case {
        const char *what;
        std::string bytes;
        u32 cover_width, cover_height;
        int tolerance;
    };
    auto png = [](PicturePngKind kind, u32 w, u32 h, u32 depth = 8, bool interlaced = false) {
        PicturePng p;
        p.width = w, p.height = h, p.kind = kind, p.depth = depth, p.interlaced = interlaced;
        return picture_png(p);
    };
    auto jpeg = [](PictureJpegKind kind, u32 w, u32 h, bool progressive = false) {
        PictureJpeg j;
        j.width = w, j.height = h, j.kind = kind, j.progressive = progressive;
        return picture_jpeg(j);
    };
    PicturePng stored;
    stored.width = 1200, stored.height = 1000, stored.level = 0;
    const Case cases[] = {
        {"8-bit RGBA", png(PICTURE_PNG_RGBA, 700, 500), 200, 150, 1},
        {"pixels in one chunk of 4.8 MB", picture_png(stored), 300, 250, 1},
        {"8-bit RGB, not reduced", png(PICTURE_PNG_RGB, 120, 90), 200, 150, 1},
        {"16-bit RGBA", png(PICTURE_PNG_RGBA, 640, 480, 16), 100, 100, 1},
        {"16-bit grey and alpha", png(PICTURE_PNG_GREY_ALPHA, 333, 777, 16), 90, 90, 1},
        {"grey", png(PICTURE_PNG_GREY, 300, 300), 64, 64, 1},
        {"paletted with tRNS", png(PICTURE_PNG_PALETTE, 512, 256), 77, 40, 1},
        {"interlaced", png(PICTURE_PNG_RGBA, 801, 601, 8, true), 120, 90, 1},
        {"interlaced, reduced little", png(PICTURE_PNG_RGB, 257, 131, 8, true), 250, 120, 1},
        {"interlaced 16-bit, not reduced", png(PICTURE_PNG_RGBA, 37, 23, 16, true), 0, 0, 1},
        {"1 x N sliver", png(PICTURE_PNG_RGBA, 1, 3000), 10, 10, 1},
        {"N x 1 sliver", png(PICTURE_PNG_RGBA, 3000, 1, 8, true), 10, 10, 1},
        {"baseline JPEG", jpeg(PICTURE_JPEG_RGB, 1024, 768), 200, 150, 2},
        {"progressive JPEG", jpeg(PICTURE_JPEG_RGB, 1000, 1000, true), 300, 300, 2},
        {"grey JPEG", jpeg(PICTURE_JPEG_GREY, 640, 400), 100, 100, 2},
        {"CMYK JPEG", jpeg(PICTURE_JPEG_CMYK, 400, 300), 130, 90, 2},
        {"JPEG, not reduced", jpeg(PICTURE_JPEG_RGB, 64, 48), 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode(&d, c.bytes, 0, 4096, c.cover_width, c.cover_height);
        ASSERT_NE(d.pixels, nullptr) << d.why;
        u32 w = 0, h = 0;
        u8 *whole = image_decode_own_file(c.bytes.data(), (u32)c.bytes.size(), 0, &w, &h);
        ASSERT_NE(whole, nullptr);
        u32 rw = w, rh = h;
        image_cover_size(w, h, c.cover_width, c.cover_height, &rw, &rh);
        ASSERT_TRUE(image_reduce_rgba8(whole, w, h, rw, rh));
        EXPECT_EQ(d.width, rw);
        EXPECT_EQ(d.height, rh);
        int worst = 0;
        for (u64 i = 0; d.width == rw && d.height == rh && i < (u64)rw * rh * 4; i++)
            worst = std::max(worst, std::abs((int)d.pixels[i] - (int)whole[i]));
        EXPECT_LE(worst, c.tolerance);
        image_free(whole);
    }
}

// Bytes from outside that are no picture these decoders read, or a damaged
// one, come back refused with a reason fit for the log: never a crash, an
// exit or a picture made up of what is not there.
TEST(ImageDecode, APictureThatCannotBeReadIsRefusedWithItsReason) {
    PicturePng p;
    p.width = 64, p.height = 48;
    std::string png = picture_png(p);
    PictureJpeg j;
    j.width = 320, j.height = 240;
    std::string jpeg = picture_jpeg(j);
    j.progressive = true;
    std::string progressive = picture_jpeg(j);
    std::string corrupt_png = png;
    corrupt_png[corrupt_png.size() / 2] ^= 0x55;
    std::string corrupt_jpeg = jpeg.substr(0, 2) + std::string("\xFF\xDB\x00\x03\x99", 5) + jpeg.substr(2);
    struct Case {
        const char *what;
        std::string bytes;
        const char *why;
    };
    const Case cases[] = {
        {"truncated PNG", png.substr(0, png.size() / 2), "not a readable PNG"},
        {"PNG cut inside a chunk's length and type", png.substr(0, 8 + 25 + 6), "not a readable PNG"},
        {"corrupt PNG", corrupt_png, "not a readable PNG"},
        {"PNG with a lying header", picture_lying_header(png, 2000, 2000), "not a readable PNG"},
        {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), "a JPEG cut short"},
        {"truncated progressive JPEG", progressive.substr(0, progressive.size() * 2 / 3), "a JPEG cut short"},
        {"corrupt JPEG", corrupt_jpeg, "not a readable JPEG"},
        {"JPEG with a lying header", picture_lying_header(jpeg, 2000, 2000), "a JPEG cut short"},
        {"Huffman table past 256 codes", picture_jpeg_huffman_overflow(jpeg), "not a readable JPEG"},
        {"BMP", "BM" + std::string(64, '\x01'), "not a supported picture"},
        {"Radiance HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x80", "not a supported picture"},
        {"empty", "", "not a supported picture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode(&d, c.bytes, 0, 4096, 32, 32);
        EXPECT_EQ(d.pixels, nullptr);
        EXPECT_EQ(d.result, (u32)IMAGE_UNREADABLE);
        EXPECT_EQ(d.why.rfind(c.why, 0), 0u) << d.why;
    }
}

// A PNG cut inside its pixel data is refused whichever way its rows were
// going into the result: in order, pass by pass into sums kept for every
// result pixel, or into the whole picture reduced at its end. Rows still
// pending when it is refused are given up, never written into the freed
// result (AddressSanitizer sees the difference).
TEST(ImageDecode, APngCutInsideItsPixelDataIsRefusedHoweverItIsShown) {
    struct Shown {
        const char *what;
        u32 cover;
    };
    const Shown shown[] = {{"at its size", 0}, {"at half its size", 64}, {"a little smaller", 100}};
    for (bool interlaced : {false, true}) {
        PicturePng p;
        p.width = p.height = 128;
        p.kind = PICTURE_PNG_RGB;
        p.interlaced = interlaced;
        p.pixel = picture_noise;
        std::string png = picture_png(p);
        std::string cut = png.substr(0, png.size() / 2);
        for (const Shown &s : shown) {
            SCOPED_TRACE(testing::Message() << (interlaced ? "interlaced, " : "plain, ") << s.what);
            Decoded d;
            decode(&d, cut, 0, 4096, s.cover, s.cover);
            EXPECT_EQ(d.pixels, nullptr);
            EXPECT_EQ(d.result, (u32)IMAGE_UNREADABLE);
            EXPECT_EQ(d.why.rfind("not a readable PNG", 0), 0u) << d.why;
            Decoded whole;
            decode(&whole, png, 0, 4096, s.cover, s.cover);
            EXPECT_EQ(whole.result, (u32)IMAGE_DECODED) << whole.why;
        }
    }
}

// A header of 16 x 16 over a stream that would inflate to 16 MiB: only what
// the header's picture needs is inflated.
TEST(ImageDecode, AZlibBombInflatesNoMoreThanItsHeaderSays) {
    PicturePng small;
    small.width = small.height = 16;
    PicturePng huge;
    huge.width = huge.height = 2048, huge.level = 9;
    huge.pixel = [](u32, u32, u8 rgba[4]) { rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0; };
    std::string big = picture_png(huge);
    EXPECT_LT(big.size(), 64u << 10);
    std::string bomb = picture_png(small).substr(0, 33) + big.substr(33); // its IDAT and IEND
    Decoded d;
    decode(&d, bomb, 0, 4096);
    ASSERT_NE(d.pixels, nullptr) << d.why;
    EXPECT_EQ(d.width, 16u);
    EXPECT_EQ(d.height, 16u);
}

namespace {

// Four quadrants of their own colour, so a turn or a mirror shows.
enum Quadrant : u32 { RED, GREEN, BLUE, WHITE };
const u8 QUADRANT_RGB[4][3] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 220}, {250, 250, 250}};

PicturePixel quadrants(u32 width, u32 height) {
    return [=](u32 x, u32 y, u8 rgba[4]) {
        u32 q = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
        memcpy(rgba, QUADRANT_RGB[q], 3);
        rgba[3] = 255;
    };
}

// The quadrant colour nearest the pixel at the centre of a result quadrant.
Quadrant quadrant_at(const Decoded &d, u32 qx, u32 qy) {
    u32 x = d.width / 4 + qx * d.width / 2, y = d.height / 4 + qy * d.height / 2;
    const u8 *p = d.pixels + ((u64)y * d.width + x) * 4;
    u32 best = 0, best_distance = ~0u;
    for (u32 q = 0; q < 4; q++) {
        u32 distance = 0;
        for (u32 c = 0; c < 3; c++) distance += (u32)std::abs((int)p[c] - (int)QUADRANT_RGB[q][c]);
        if (distance < best_distance) best = q, best_distance = distance;
    }
    return (Quadrant)best;
}

} // namespace

// A photo stands as its EXIF orientation says, as a photo viewer shows it:
// each of the eight, in either byte order, shown whole and reduced. A
// quarter turn swaps the sides, and the reduction covers the box as the
// picture stands (a 480 x 320 photo turned upright fills a 40 x 60 box at
// 40 x 60, not at 60 x 90).
TEST(ImageDecode, AJpegStandsAsItsExifOrientationSays) {
    struct Case {
        u32 orientation;
        Quadrant top_left, top_right, bottom_left, bottom_right;
    };
    const Case cases[] = {
        {1, RED, GREEN, BLUE, WHITE},   // as stored
        {2, GREEN, RED, WHITE, BLUE},   // mirrored
        {3, WHITE, BLUE, GREEN, RED},   // half a turn
        {4, BLUE, WHITE, RED, GREEN},   // mirrored upside down
        {5, RED, BLUE, GREEN, WHITE},   // mirrored along the falling diagonal
        {6, BLUE, RED, WHITE, GREEN},   // turned a quarter right
        {7, WHITE, GREEN, BLUE, RED},   // mirrored along the rising diagonal
        {8, GREEN, WHITE, RED, BLUE},   // turned a quarter left
    };
    const u32 stored_width = 480, stored_height = 320;
    for (const Case &c : cases) {
        for (bool big_endian : {false, true}) {
            PictureJpeg j;
            j.width = stored_width, j.height = stored_height, j.pixel = quadrants(stored_width, stored_height);
            j.orientation = c.orientation, j.exif_big_endian = big_endian;
            std::string photo = picture_jpeg(j);
            bool turned = c.orientation >= 5;
            u32 shown_width = turned ? stored_height : stored_width, shown_height = turned ? stored_width : stored_height;
            struct Box {
                u32 width, height;
            };
            for (Box box : {Box{0, 0}, Box{40, 60}}) {
                SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << (big_endian ? " MM" : " II")
                                                << " in " << box.width << " x " << box.height);
                Decoded d;
                decode(&d, photo, 0, 4096, box.width, box.height);
                ASSERT_NE(d.pixels, nullptr) << d.why;
                u32 w = 0, h = 0;
                image_cover_size(shown_width, shown_height, box.width, box.height, &w, &h);
                EXPECT_EQ(d.width, w);
                EXPECT_EQ(d.height, h);
                EXPECT_EQ(quadrant_at(d, 0, 0), c.top_left);
                EXPECT_EQ(quadrant_at(d, 1, 0), c.top_right);
                EXPECT_EQ(quadrant_at(d, 0, 1), c.bottom_left);
                EXPECT_EQ(quadrant_at(d, 1, 1), c.bottom_right);
            }
        }
    }
}

// The orientation is read from bytes anyone may have written: every offset
// and count is checked, and anything but a well-formed tag of 1 to 8 names
// none (the picture stands as stored).
TEST(ImageDecode, TheExifOrientationIsReadWithinItsBytes) {
    auto le16 = [](u32 v) { return std::string{(char)v, (char)(v >> 8)}; };
    auto le32 = [&](u32 v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto entry = [&](u32 tag, u32 type, u32 count, u32 value) { return le16(tag) + le16(type) + le32(count) + le32(value); };
    std::string head = std::string("Exif\0\0", 6) + "II*" + std::string(1, '\0');
    auto exif = [&](u32 dir, u32 count, const std::string &entries) { return head + le32(dir) + le16(count) + entries; };
    struct Case {
        const char *what;
        std::string bytes;
        u32 orientation;
    };
    const Case cases[] = {
        {"a SHORT of 6", exif(8, 1, entry(0x0112, 3, 1, 6)), 6},
        {"a LONG of 8", exif(8, 1, entry(0x0112, 4, 1, 8)), 8},
        {"after another tag", exif(8, 2, entry(0x010F, 2, 4, 0) + entry(0x0112, 3, 1, 3)), 3},
        {"big-endian", std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x05\0\0", 28), 5},
        {"no orientation tag", exif(8, 1, entry(0x010F, 2, 4, 0)), 0},
        {"0", exif(8, 1, entry(0x0112, 3, 1, 0)), 0},
        {"9", exif(8, 1, entry(0x0112, 3, 1, 9)), 0},
        {"a count of 0", exif(8, 1, entry(0x0112, 3, 0, 6)), 0},
        {"a type of its own", exif(8, 1, entry(0x0112, 7, 1, 6)), 0},
        {"more entries than bytes", exif(8, 60000, entry(0x010F, 2, 4, 0)), 0},
        {"an entry cut short", exif(8, 1, entry(0x0112, 3, 1, 6)).substr(0, 6 + 8 + 2 + 10), 0},
        {"a directory past the end", exif(4000, 1, entry(0x0112, 3, 1, 6)), 0},
        {"a directory at the very end of u32", exif(0xFFFFFFFF, 1, entry(0x0112, 3, 1, 6)), 0},
        {"no byte order", std::string("Exif\0\0XX*\0", 10) + le32(8) + le16(1) + entry(0x0112, 3, 1, 6), 0},
        {"XMP, not Exif", std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42), 0},
        {"Exif and nothing else", std::string("Exif\0\0", 6), 0},
        {"empty", std::string(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Copied to a buffer of its own size, so a read past it is caught.
        std::vector<u8> bytes(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(image_exif_orientation(bytes.empty() ? nullptr : bytes.data(), (u32)bytes.size()), c.orientation);
    }
}

// A valid PNG is shown whatever notes it carries beside its pixels:
// thousands of text chunks, compressed text that inflates far past any
// limit, a text chunk larger than any chunk kept, a profile and Exif data.
// The pixels are exactly those of the same picture without them, its
// transparency (tRNS, the one chunk beside the pixels they need) kept.
TEST(ImageDecode, APngIsShownWhateverNotesItCarries) {
    auto deflated = [](const std::string &text) {
        uLongf size = compressBound((uLong)text.size());
        std::string packed(size, '\0');
        compress2((Bytef *)packed.data(), &size, (const Bytef *)text.data(), (uLong)text.size(), 9);
        packed.resize(size);
        return packed;
    };
    std::string far = deflated(std::string(64u << 20, 'x'));
    std::string many_texts;
    for (u32 i = 0; i < 3000; i++)
        many_texts += picture_png_chunk("tEXt", "Comment" + std::string(1, '\0') + "note " + std::to_string(i));
    struct Case {
        const char *what;
        std::string extra;
    };
    const Case cases[] = {
        {"3,000 tEXt", many_texts},
        {"a zTXt inflating to 64 MiB", picture_png_chunk("zTXt", std::string("Comment\0\0", 9) + far)},
        {"an iTXt inflating to 64 MiB",
         picture_png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 23) + far)},
        {"a 5 MiB tEXt", picture_png_chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(5u << 20, 'y'))},
        {"an iCCP and an eXIf",
         picture_png_chunk("iCCP", std::string("icc\0\0", 5) + deflated(std::string(4096, 'p'))) +
             picture_png_chunk("eXIf", "MM" + std::string(1, '\0') + "*" + std::string(4, '\0'))},
    };
    for (PicturePngKind kind : {PICTURE_PNG_RGBA, PICTURE_PNG_PALETTE}) {
        PicturePng plain;
        plain.width = 96, plain.height = 64, plain.kind = kind;
        Decoded expected;
        decode(&expected, picture_png(plain), 0, 4096);
        ASSERT_NE(expected.pixels, nullptr) << expected.why;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (kind == PICTURE_PNG_PALETTE ? ", paletted" : ""));
            PicturePng noted = plain;
            noted.extra = c.extra;
            Decoded d;
            decode(&d, picture_png(noted), 0, 4096);
            ASSERT_NE(d.pixels, nullptr) << d.why;
            ASSERT_EQ(d.width, expected.width);
            ASSERT_EQ(d.height, expected.height);
            EXPECT_EQ(memcmp(d.pixels, expected.pixels, (size_t)d.width * d.height * 4), 0);
        }
    }
}

// The caller may stop a decode between rows or scans: it comes back
// stopped with nothing to show, whichever decoder was at work and however
// far it was; a caller that never says stop gets the picture.
TEST(ImageDecode, TheCallerCanStopADecode) {
    PicturePng p;
    p.width = 300, p.height = 200;
    PicturePng interlaced = p;
    interlaced.interlaced = true;
    PictureJpeg j;
    j.width = 640, j.height = 480;
    PictureJpeg progressive = j;
    progressive.progressive = true;
    PictureJpeg arithmetic = j;
    arithmetic.arithmetic = true;
    PictureJpeg arithmetic_progressive = progressive;
    arithmetic_progressive.arithmetic = true;
    struct Case {
        const char *what;
        std::string bytes;
    };
    const Case cases[] = {
        {"PNG", picture_png(p)},
        {"interlaced PNG", picture_png(interlaced)},
        {"JPEG", picture_jpeg(j)},
        {"progressive JPEG", picture_jpeg(progressive)},
        {"arithmetic-coded JPEG", picture_jpeg(arithmetic)},
        {"arithmetic-coded progressive JPEG", picture_jpeg(arithmetic_progressive)},
    };
    struct Budget {
        u32 asked = 0, allowed = 0;
    };
    auto go_on = [](void *context) -> b32 {
        Budget *b = (Budget *)context;
        return ++b->asked <= b->allowed;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Budget endless;
        endless.allowed = ~0u;
        ImageDecodeOptions options = {0, 4096, 64, 64, go_on, &endless};
        ImageDecodeStatus status;
        u32 w = 0, h = 0;
        u8 *pixels = image_decode_picture(c.bytes.data(), (u32)c.bytes.size(), &options, &w, &h, &status);
        ASSERT_NE(pixels, nullptr) << status.why;
        image_free(pixels);
        ASSERT_GT(endless.asked, 2u);
        for (u32 allowed : {0u, endless.asked / 2, endless.asked - 1}) {
            SCOPED_TRACE(testing::Message() << "stopped after " << allowed << " of " << endless.asked);
            Budget budget;
            budget.allowed = allowed;
            options.context = &budget;
            pixels = image_decode_picture(c.bytes.data(), (u32)c.bytes.size(), &options, &w, &h, &status);
            EXPECT_EQ(pixels, nullptr);
            EXPECT_EQ(status.result, (u32)IMAGE_STOPPED);
            image_free(pixels);
        }
    }
}

// A header padded with a million empty markers or chunks (before the
// frame, between a progressive picture's scans, before a PNG's pixel data)
// is read in pieces, the caller asked before each as between rows: a stop
// there comes back stopped, and asked again the decode goes on from where
// it stopped to the same pixels as its plain twin's.
TEST(ImageDecode, APaddedHeaderAsksTheCallerToo) {
    PictureJpeg j;
    j.width = 64, j.height = 40;
    j.pixel = [](u32 x, u32 y, u8 rgba[4]) { picture_gradient(64, 40, x, y, rgba); };
    PictureJpeg progressive = j;
    progressive.progressive = true;
    PicturePng p;
    p.width = 64, p.height = 40;
    PicturePng padded_png = p;
    padded_png.extra = picture_png_empty_chunks("tEXt", 1u << 20);
    const u32 MILLION = 1u << 20;
    struct Case {
        const char *what;
        std::string plain, padded;
        bool in_header; // the padding is read with the header (else with the pixels)
    };
    const Case cases[] = {
        {"1M empty APP1 before the frame", picture_jpeg(j),
         picture_jpeg_padded(picture_jpeg(j), PICTURE_JPEG_BEFORE_FRAME, 0xE1, MILLION), true},
        {"1M empty comments before the frame", picture_jpeg(j),
         picture_jpeg_padded(picture_jpeg(j), PICTURE_JPEG_BEFORE_FRAME, 0xFE, MILLION), true},
        {"1M empty APP1 between the scans", picture_jpeg(progressive),
         picture_jpeg_padded(picture_jpeg(progressive), PICTURE_JPEG_BETWEEN_SCANS, 0xE1, MILLION), false},
        {"1M empty tEXt before the pixel data", picture_png(p), picture_png(padded_png), true},
    };
    struct Budget {
        u32 asked = 0, allowed = ~0u;
    };
    auto go_on = [](void *context) -> b32 {
        Budget *b = (Budget *)context;
        return ++b->asked <= b->allowed;
    };
    // The asks the header took and the pixels; the picture decoded to its end.
    struct Run {
        u32 header_asks = 0, asks = 0;
        std::vector<u8> pixels;
    };
    auto run = [&](const std::string &bytes, Run *out) {
        Budget budget;
        ImageDecodeOptions options = {0, 4096, 0, 0, go_on, &budget};
        ImageBytesReader state;
        ImagePictureReader reader = image_bytes_reader(&state, bytes.data(), bytes.size());
        ImagePicture *picture = image_picture_open(&reader, &options);
        ASSERT_NE(picture, nullptr);
        u32 w = 0, h = 0;
        ImageDecodeStatus status;
        ASSERT_EQ(image_picture_read_header(picture, &w, &h, &status), (u32)IMAGE_DECODED) << status.why;
        EXPECT_EQ(w, 64u);
        EXPECT_EQ(h, 40u);
        out->header_asks = budget.asked;
        u8 *pixels = image_picture_decode(picture, &w, &h, &status);
        ASSERT_NE(pixels, nullptr) << status.why;
        out->asks = budget.asked;
        out->pixels.assign(pixels, pixels + (size_t)w * h * 4);
        image_free(pixels);
        image_picture_close(picture);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Run plain, padded;
        run(c.plain, &plain);
        run(c.padded, &padded);
        EXPECT_EQ(padded.pixels, plain.pixels);
        // A piece is tens of KB: megabytes of padding are many pieces.
        u32 more = c.in_header ? padded.header_asks - plain.header_asks : padded.asks - plain.asks;
        EXPECT_GT(more, 50u) << "asked in the header " << plain.header_asks << " / " << padded.header_asks
                             << ", in all " << plain.asks << " / " << padded.asks;
        // Stopped in the middle of the padding, then asked again.
        u32 half = c.in_header ? padded.header_asks / 2 : (plain.asks + padded.asks) / 2;
        Budget budget;
        budget.allowed = half;
        ImageDecodeOptions options = {0, 4096, 0, 0, go_on, &budget};
        ImageBytesReader state;
        ImagePictureReader reader = image_bytes_reader(&state, c.padded.data(), c.padded.size());
        ImagePicture *picture = image_picture_open(&reader, &options);
        ASSERT_NE(picture, nullptr);
        u32 w = 0, h = 0;
        ImageDecodeStatus status;
        u8 *pixels = image_picture_decode(picture, &w, &h, &status);
        EXPECT_EQ(pixels, nullptr);
        EXPECT_EQ(status.result, (u32)IMAGE_STOPPED) << status.why;
        EXPECT_EQ(budget.asked, half + 1) << "stopped at the first stop";
        u64 read_when_stopped = state.at;
        EXPECT_LT(read_when_stopped, c.padded.size());
        budget.allowed = ~0u;
        pixels = image_picture_decode(picture, &w, &h, &status);
        ASSERT_NE(pixels, nullptr) << status.why;
        EXPECT_EQ(std::vector<u8>(pixels, pixels + (size_t)w * h * 4), plain.pixels);
        EXPECT_EQ(budget.asked, padded.asks + 1) << "gone on from where it stopped, nothing asked for twice";
        image_free(pixels);
        image_picture_close(picture);
        // Stopped for good through the one-call door.
        budget = {};
        budget.allowed = half;
        pixels = image_decode_picture(c.padded.data(), (u32)c.padded.size(), &options, &w, &h, &status);
        EXPECT_EQ(pixels, nullptr);
        EXPECT_EQ(status.result, (u32)IMAGE_STOPPED);
    }
}

// APP1 holds more than Exif data (XMP, empty segments, Exif without an
// orientation): the first orientation any of them names counts, and one
// named after it is not read.
TEST(ImageDecode, TheFirstOrientationAmongTheApp1SegmentsCounts) {
    auto app1 = [](const std::string &body) {
        u32 length = (u32)body.size() + 2;
        return std::string("\xFF\xE1", 2) + (char)(length >> 8) + (char)length + body;
    };
    auto exif_of = [](u32 orientation) {
        PictureJpeg j;
        j.orientation = orientation;
        std::string jpeg = picture_jpeg(j);
        // The segment the helper wrote after the JFIF one.
        size_t at = jpeg.find("\xFF\xE1");
        u32 length = (u8)jpeg[at + 2] << 8 | (u8)jpeg[at + 3];
        return jpeg.substr(at, 2 + length);
    };
    std::string xmp = app1(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 42));
    std::string no_orientation = app1(std::string("Exif\0\0II*\0\x08\0\0\0\0\0", 16));
    PictureJpeg stored;
    stored.width = 64, stored.height = 32;
    std::string plain = picture_jpeg(stored);
    struct Case {
        const char *what;
        std::string segments; // put right after the start of image
        bool turned;
    };
    const Case cases[] = {
        {"XMP, then Exif turned a quarter", xmp + exif_of(6), true},
        {"an empty segment, Exif without one, then Exif turned", app1("") + no_orientation + exif_of(8), true},
        {"Exif as stored, then Exif turned", exif_of(1) + exif_of(6), false},
        {"XMP alone", xmp, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode(&d, plain.substr(0, 2) + c.segments + plain.substr(2), 0, 4096);
        ASSERT_NE(d.pixels, nullptr) << d.why;
        EXPECT_EQ(d.width, c.turned ? 32u : 64u);
        EXPECT_EQ(d.height, c.turned ? 64u : 32u);
    }
}

// A picture's size is read from its header alone, whatever it would cost to
// decode; bytes whose header cannot be read have none.
TEST(ImageDecode, APicturesSizeIsReadFromItsHeader) {
    PictureJpeg progressive;
    progressive.width = 300, progressive.height = 200, progressive.progressive = true;
    std::string jpeg = picture_jpeg(progressive);
    struct Case {
        const char *what;
        std::string bytes;
        u32 width, height;
    };
    const Case cases[] = {
        {"PNG", solid_png(640, 480, 1, 2, 3), 640, 480},
        {"a PNG bomb", solid_png(16384, 16384, 1, 2, 3).substr(0, 64), 16384, 16384},
        {"progressive JPEG", jpeg, 300, 200},
        {"JPEG cut after its frame header", jpeg.substr(0, jpeg.find("\xFF\xDA")), 0, 0},
        {"PNG cut inside its header", solid_png(640, 480, 1, 2, 3).substr(0, 20), 0, 0},
        {"not a picture", "GIF89a" + std::string(64, '\0'), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenedPicture opened(c.bytes);
        ASSERT_NE(opened.picture, nullptr);
        u32 w = 7, h = 7;
        ImageDecodeStatus status;
        EXPECT_EQ(image_picture_read_header(opened.picture, &w, &h, &status) == IMAGE_DECODED, c.width != 0)
            << status.why;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

namespace {

// A reader that hands over at most `step` bytes a read.
struct SteppedReader {
    const std::string *bytes;
    u64 at;
    u32 step;
};

i64 stepped_read(void *context, void *dest, u32 size) {
    SteppedReader *r = (SteppedReader *)context;
    u64 n = std::min<u64>({r->bytes->size() - r->at, size, r->step});
    memcpy(dest, r->bytes->data() + r->at, n);
    r->at += n;
    return (i64)n;
}

b32 stepped_skip(void *context, u64 size) {
    SteppedReader *r = (SteppedReader *)context;
    r->at = std::min<u64>(r->bytes->size(), r->at + size);
    return 1;
}

// Says stop at every `every`-th ask (never for 0), and counts the stops.
struct Stops {
    u32 every = 0, asked = 0, stopped = 0;
};

b32 stops_go_on(void *context) {
    Stops *s = (Stops *)context;
    if (!s->every || ++s->asked % s->every != 0) return 1;
    s->stopped++;
    return 0;
}

struct Outcome {
    u32 result = 99, width = 0, height = 0, stops = 0;
    std::string why;
    std::vector<u8> pixels;
};

// The picture decoded through reads of at most `step` bytes, asked again
// after every stop until it ends.
Outcome decode_stepped(const std::string &bytes, u32 step, u32 stop_every, u32 cover_width, u32 cover_height) {
    Stops stops;
    stops.every = stop_every;
    SteppedReader state = {&bytes, 0, step};
    ImagePictureReader reader = {stepped_read, stepped_skip, &state};
    ImageDecodeOptions options = {0, 4096, cover_width, cover_height, stops_go_on, &stops};
    ImagePicture *picture = image_picture_open(&reader, &options);
    Outcome out;
    if (!picture) return out;
    ImageDecodeStatus status;
    u8 *pixels = nullptr;
    do pixels = image_picture_decode(picture, &out.width, &out.height, &status);
    while (status.result == IMAGE_STOPPED);
    image_picture_close(picture);
    out.result = status.result;
    out.why = status.why;
    out.stops = stops.stopped;
    if (pixels) out.pixels.assign(pixels, pixels + (size_t)out.width * out.height * 4);
    image_free(pixels);
    return out;
}

Outcome decode_in_one_go(const std::string &bytes, u32 cover_width, u32 cover_height) {
    Decoded d;
    decode(&d, bytes, 0, 4096, cover_width, cover_height);
    Outcome out;
    out.result = d.result, out.width = d.width, out.height = d.height, out.why = d.why;
    if (d.pixels) out.pixels.assign(d.pixels, d.pixels + (size_t)d.width * d.height * 4);
    return out;
}

} // namespace

// How a picture's bytes arrive (in one go, 13 bytes or 32 KiB a read,
// stopped every few steps or not) never changes whether it decodes or its
// size. Nor, for an intact picture, its pixels. A damaged JPEG's pixels may
// depend on the read size, as libjpeg-turbo decodes damaged data apart on
// its two Huffman paths (with a whole MCU's worth of bytes held and
// without): decodes that read alike still agree, stopped or not, and the
// one in one go reads the 32 KiB pieces the hub reads.
TEST(ImageDecode, HowTheBytesArriveChangesNothingButADamagedJpegsPixels) {
    struct Case {
        std::string what;
        std::string bytes;
        bool intact;
        u32 cover_width, cover_height;
    };
    auto noise_jpeg = [](u32 w, u32 h, bool progressive, bool arithmetic, bool full_chroma) {
        PictureJpeg j;
        j.width = w, j.height = h, j.pixel = picture_noise;
        j.progressive = progressive, j.arithmetic = arithmetic, j.full_chroma = full_chroma;
        return picture_jpeg(j);
    };
    PicturePng png;
    png.width = 300, png.height = 200, png.pixel = [](u32 x, u32 y, u8 rgba[4]) { picture_noise(x, y, rgba); };
    PicturePng interlaced = png;
    interlaced.interlaced = true;
    // A small photo damaged as a kept fuzz input was: bytes before its
    // first marker and a run of 0xFF inside its scan; and an "FF FF 00" in
    // a larger one's scan at places where the two paths part.
    PictureJpeg small_spec;
    small_spec.width = 64, small_spec.height = 48, small_spec.quality = 95, small_spec.pixel = picture_noise;
    std::string small = picture_jpeg(small_spec);
    std::string photo = noise_jpeg(256, 192, false, false, false);
    std::string extraneous = std::string("\xFF\x00", 2) + std::string(31, '\x11');
    std::string ff_run = std::string(90, '\xFF') + std::string(1, '\0');
    std::string ff_ff_00("\xFF\xFF\x00", 3);
    std::vector<Case> cases = {
        {"PNG", picture_png(png), true, 120, 90},
        {"interlaced PNG", picture_png(interlaced), true, 0, 0},
        {"baseline JPEG 4:2:0", noise_jpeg(320, 240, false, false, false), true, 100, 100},
        {"baseline JPEG 4:4:4", noise_jpeg(320, 240, false, false, true), true, 0, 0},
        {"progressive JPEG 4:2:0", noise_jpeg(320, 240, true, false, false), true, 0, 0},
        {"progressive JPEG 4:4:4", noise_jpeg(320, 240, true, false, true), true, 64, 48},
        {"arithmetic-coded JPEG", noise_jpeg(320, 240, false, true, false), true, 0, 0},
        {"arithmetic-coded JPEG 4:4:4", noise_jpeg(320, 240, false, true, true), true, 100, 70},
        {"arithmetic-coded progressive JPEG", noise_jpeg(320, 240, true, true, false), true, 0, 0},
        {"arithmetic-coded progressive JPEG 4:4:4", noise_jpeg(320, 240, true, true, true), true, 90, 90},
        {"extraneous bytes and 0xFF in the scan", picture_jpeg_damaged(small, extraneous, ff_run, 400),
         false, 29, 29},
        {"FF FF 00 early in a scan", picture_jpeg_damaged(photo, "", ff_ff_00, 2300), false, 0, 0},
        {"FF FF 00 midway in a scan", picture_jpeg_damaged(photo, "", ff_ff_00, 20000), false, 0, 0},
    };
    for (u32 orientation = 1; orientation <= 8; orientation++) {
        PictureJpeg j;
        j.width = 200, j.height = 120, j.orientation = orientation, j.pixel = picture_noise;
        cases.push_back({"EXIF orientation " + std::to_string(orientation), picture_jpeg(j), true, 60, 40});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what.find("arithmetic") != std::string::npos) {
            ASSERT_GT(c.bytes.size(), 32u << 10);
        }
        Outcome whole = decode_in_one_go(c.bytes, c.cover_width, c.cover_height);
        if (c.intact) {
            ASSERT_EQ(whole.result, (u32)IMAGE_DECODED) << whole.why;
        }
        for (u32 step : {13u, 32u << 10}) {
            Outcome plain = decode_stepped(c.bytes, step, 0, c.cover_width, c.cover_height);
            Outcome stopped = decode_stepped(c.bytes, step, 3, c.cover_width, c.cover_height);
            SCOPED_TRACE(testing::Message() << step << " bytes a read");
            EXPECT_GT(stopped.stops, 0u);
            for (const Outcome *o : {&plain, &stopped}) {
                EXPECT_EQ(o->result, whole.result) << o->why << " / " << whole.why;
                EXPECT_EQ(o->width, whole.width);
                EXPECT_EQ(o->height, whole.height);
            }
            EXPECT_TRUE(stopped.pixels == plain.pixels) << "stopped and not, read alike";
            if (c.intact || step == 32u << 10) {
                EXPECT_TRUE(plain.pixels == whole.pixels) << "against one go";
            }
        }
    }
}

// An arithmetic-coded JPEG holds the same coefficients as its Huffman-coded
// twin, so it shows the same pixels, however large and however its bytes
// arrive (its decoder cannot wait for more bytes, so it is read whole).
TEST(ImageDecode, AnArithmeticCodedJpegShowsWhatItsHuffmanTwinShows) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        PictureJpeg j;
        j.width = 600, j.height = 400, j.progressive = progressive, j.pixel = picture_noise;
        std::string huffman = picture_jpeg(j);
        j.arithmetic = true;
        std::string arithmetic = picture_jpeg(j);
        ASSERT_GT(arithmetic.size(), 32u << 10);
        for (u32 cover : {0u, 300u}) {
            Outcome twin = decode_in_one_go(huffman, cover, cover);
            ASSERT_EQ(twin.result, (u32)IMAGE_DECODED) << twin.why;
            for (u32 step : {0u, 13u}) {
                Outcome o = step ? decode_stepped(arithmetic, step, 0, cover, cover)
                                 : decode_in_one_go(arithmetic, cover, cover);
                ASSERT_EQ(o.result, (u32)IMAGE_DECODED) << o.why;
                EXPECT_EQ(o.width, twin.width);
                EXPECT_EQ(o.height, twin.height);
                EXPECT_TRUE(o.pixels == twin.pixels) << "box " << cover << ", " << step << " bytes a read";
            }
        }
    }
}

// Its header read, a decode says whether its rows wait on the whole file:
// an arithmetic-coded JPEG larger than the first read does; its Huffman twin
// and one held whole by the first read do not.
TEST(ImageDecode, ADecodeSaysWhenItsFileMustBeReadWholeFirst) {
    PictureJpeg j;
    j.width = 600, j.height = 400, j.pixel = picture_noise;
    std::string huffman = picture_jpeg(j);
    j.arithmetic = true;
    std::string large = picture_jpeg(j);
    j.width = 32, j.height = 32;
    std::string small = picture_jpeg(j);
    ASSERT_GT(large.size(), 32u << 10);
    ASSERT_LT(small.size(), 32u << 10);
    struct Case {
        const char *what;
        const std::string &bytes;
        bool whole;
    };
    const Case cases[] = {{"large arithmetic", large, true}, {"Huffman", huffman, false}, {"small arithmetic", small, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenedPicture opened(c.bytes);
        ImagePicture *picture = opened.picture;
        ASSERT_NE(picture, nullptr);
        EXPECT_FALSE(image_picture_reads_whole(picture)) << "nothing read yet";
        u32 w = 0, h = 0;
        ASSERT_EQ(image_picture_read_header(picture, &w, &h, nullptr), (u32)IMAGE_DECODED);
        EXPECT_EQ(image_picture_reads_whole(picture) != 0, c.whole);
        u8 *pixels = image_picture_decode(picture, &w, &h, nullptr);
        EXPECT_NE(pixels, nullptr);
        EXPECT_FALSE(image_picture_reads_whole(picture)) << "decoded";
        image_free(pixels);
    }
}
