// Picture files of every kind the hub may be handed, written here so a test
// or a benchmark names exactly what it gets: PNG of each colour type, depth
// and interlace (zlib), JPEG baseline, progressive, grey or CMYK (libjpeg).
#pragma once
#include <functional>
#include <string>

#include "lib/base.h"

// RGBA8 of the pixel at x, y.
using PicturePixel = std::function<void(u32 x, u32 y, u8 rgba[4])>;

// A smooth picture: gradients across and down, some alpha.
void picture_gradient(u32 width, u32 height, u32 x, u32 y, u8 rgba[4]);
// Opaque noise: what costs a JPEG decoder the most for its size.
void picture_noise(u32 x, u32 y, u8 rgba[4]);

enum PicturePngKind : u32 {
    PICTURE_PNG_RGBA,
    PICTURE_PNG_RGB,
    PICTURE_PNG_GREY,
    PICTURE_PNG_GREY_ALPHA,
    PICTURE_PNG_PALETTE, // the pixel's red picks one of 256 entries; alpha by tRNS
};

struct PicturePng {
    u32 width = 16, height = 16;
    PicturePngKind kind = PICTURE_PNG_RGBA;
    u32 depth = 8; // 8 or 16 (not for a palette)
    bool interlaced = false;
    int level = 6; // zlib's
    PicturePixel pixel;
    std::string extra; // whole chunks (picture_png_chunk) put between the header and the pixels
};
std::string picture_png(const PicturePng &spec);
// One chunk: its length, type, data and CRC.
std::string picture_png_chunk(const char *type, const std::string &data);

enum PictureJpegKind : u32 { PICTURE_JPEG_RGB, PICTURE_JPEG_GREY, PICTURE_JPEG_CMYK };

struct PictureJpeg {
    u32 width = 16, height = 16;
    PictureJpegKind kind = PICTURE_JPEG_RGB;
    bool progressive = false;
    int quality = 92;
    PicturePixel pixel;
    // An APP1 segment with Exif data naming this orientation (1 to 8; 0:
    // none), in Motorola (big-endian) or Intel byte order; the pixels are
    // stored as they are given.
    u32 orientation = 0;
    bool exif_big_endian = false;
    bool arithmetic = false;  // arithmetic-coded (SOF9, or SOF10 progressive) instead of Huffman-coded
    bool full_chroma = false; // colour at every pixel (4:4:4) instead of libjpeg's 4:2:0
};
// A CMYK picture is stored as Adobe's inverted CMYK that shows the pixel's
// colour (black at full).
std::string picture_jpeg(const PictureJpeg &spec);

// The JPEG with `count` empty segments of `marker` (0xE1: APP1, 0xFE: a
// comment) put in: right after its start (before its frame), or before
// its second scan (a progressive picture's; as it is when it has one scan).
enum PictureJpegPadding : u32 { PICTURE_JPEG_BEFORE_FRAME, PICTURE_JPEG_BETWEEN_SCANS };
std::string picture_jpeg_padded(const std::string &jpeg, PictureJpegPadding where, u8 marker, u32 count);
// `count` empty chunks of `type`, for PicturePng::extra.
std::string picture_png_empty_chunks(const char *type, u32 count);

// The JPEG damaged: `junk` put right after its start of image (bytes
// before a marker, which libjpeg steps over with a warning) and `damage`
// put into its first scan's data, `at` bytes after that begins.
std::string picture_jpeg_damaged(const std::string &jpeg, const std::string &junk, const std::string &damage,
                                 size_t at);

// A JPEG whose first Huffman table claims more than 256 codes.
std::string picture_jpeg_huffman_overflow(const std::string &jpeg);
// The picture with the size in its header replaced (PNG or JPEG).
std::string picture_lying_header(const std::string &picture, u32 width, u32 height);
