// Encoded images decoded into RGBA8 pixels, by two doors that never meet:
//
// - image_decode_picture: a picture from outside the program (a file anyone
//   may have put there, a download). PNG through libspng and JPEG through
//   libjpeg-turbo, both read row by row with their limits set, each band of
//   rows going straight into the reduction to the size it is shown at, so
//   the whole picture never exists at full size when it is shown smaller.
//   A JPEG comes back turned the way its EXIF orientation says, as a photo
//   viewer shows it. Every other format is refused. Made for hostile bytes:
//   a picture that cannot be decoded comes back as a refusal with its
//   reason, never more.
// - image_decode_own_file: the program's own built-in and cooked files
//   (PNG, JPEG, BMP, Radiance HDR through stb_image), whose bytes it made
//   itself. Never given anything from outside.
#pragma once
#include "lib/base.h"

enum : u32 {
    IMAGE_DECODE_FLIP_Y = 1, // bottom row first
};

enum : u32 {
    // The widest or tallest picture decoded when the caller names no limit
    // (the largest texture side a GPU is sure to take).
    IMAGE_DECODE_SIDE_MAX = 16384,
    // The largest picture file a decode holds whole: an arithmetic-coded
    // JPEG, whose decoder cannot wait for more bytes, is read whole before
    // its scans are decoded (every other picture is held a piece at a time).
    IMAGE_PICTURE_FILE_MAX = 64u << 20,
};

enum ImageDecodeResult : u32 {
    IMAGE_DECODED = 0,
    IMAGE_UNREADABLE = 1, // not a picture it reads, or a damaged one: the reason says which
    IMAGE_TOO_LARGE = 2,  // its header names a size above the limit: nothing was decoded
    IMAGE_STOPPED = 3,    // the caller's go_on said to stop: nothing to show
};

// Everything a decode depends on is given per call: two threads decoding at
// once never see each other's options.
struct ImageDecodeOptions {
    u32 flags;    // IMAGE_DECODE_*
    u32 max_side; // a wider or taller picture is refused by its header; 0: IMAGE_DECODE_SIDE_MAX
    // The box the picture is shown to cover, in pixels: a larger picture is
    // reduced, its aspect kept, to the smallest size that still covers it
    // (image_cover_size); 0 on either side: as decoded. The box is the one
    // the picture is shown in, after any turn its EXIF orientation asks for.
    u32 cover_width, cover_height;
    // Asked at every step of a decode, on the decoding thread: before each
    // piece of the file is read (the header's markers and chunks, the ones
    // stepped over, a JPEG's scans), between the rows of blocks of an
    // arithmetic-coded progressive JPEG's scans, and between rows. False
    // stops the
    // decode, which comes back IMAGE_STOPPED. Null: the decode runs to its
    // end.
    b32 (*go_on)(void *context);
    void *context;
};

struct ImageDecodeStatus {
    u32 result;    // ImageDecodeResult
    char why[120]; // when refused: the reason, fit for a log line ("not a supported picture")
};

// ---- pictures from outside the program ----

// Tightly packed RGBA8 pixels of width x height, or null with `status` (may
// be null) saying why. The header is read first: a picture above the limit
// is refused before any decoding, with its header's size in width and
// height. A picture larger than the options' cover box comes back reduced,
// with its reduced size in width and height; a JPEG is then decoded by its
// own scaled decoding as near that size as covers it, and turned by its
// EXIF orientation (width and height swap for a quarter turn). A PNG's
// chunks that do not make its pixels (text, metadata, profiles) are
// skipped unread, however many or large, and none after its pixel data is
// looked at. An arithmetic-coded JPEG (up to IMAGE_PICTURE_FILE_MAX) is
// held whole before its scans are decoded. A damaged JPEG's pixels may
// depend on how its bytes arrive (libjpeg-turbo decodes damaged data apart
// with much held and with little); whether it decodes, and its size, do not.
// Any thread. Free the pixels with image_free. (The bytes go through
// image_picture_open's steps, in the pieces a file is read in; a stop is
// final here.)
u8 *image_decode_picture(const void *bytes, u32 size, const ImageDecodeOptions *options, u32 *width, u32 *height,
                         ImageDecodeStatus *status);

// Whether the bytes begin as a PNG or a JPEG does, the formats
// image_decode_picture reads.
b32 image_is_picture(const void *bytes, u32 size);

// Where a picture's bytes come from: read in pieces, from its start, as
// the decoder asks for them, so a picture is never read whole to learn its
// size, and what was read is never read again.
struct ImagePictureReader {
    // Up to `size` bytes at the reader's place into `dest`, moving past
    // them: how many (0 only at the end), or -1 when reading failed.
    i64 (*read)(void *context, void *dest, u32 size);
    // Moves `size` bytes on unread (past the end is the end); false when
    // it failed. Null: they are read and dropped.
    b32 (*skip)(void *context, u64 size);
    void *context;
};

// A picture being decoded from a reader, step by step: a decode the
// caller's go_on stopped goes on from where it stopped when asked again,
// on this thread or any other (one at a time), having read and decoded
// nothing twice.
struct ImagePicture;

// A decode of the picture the reader holds, with these options (copied;
// the reader is the caller's and must outlive it). Nothing is read yet.
// Null only when its memory cannot be had.
ImagePicture *image_picture_open(const ImagePictureReader *reader, const ImageDecodeOptions *options);
// The go_on asked from now on (another thread's, with its own limit).
void image_picture_set_go_on(ImagePicture *picture, b32 (*go_on)(void *context), void *context);
// Reads the header, as far as the first pixel data: IMAGE_DECODED with the
// size it names (as stored) once read; IMAGE_STOPPED when go_on said stop
// (ask again to go on); IMAGE_TOO_LARGE (with the header's size) or
// IMAGE_UNREADABLE for good. Every marker and chunk on the way, those
// stepped over too, is read in pieces with go_on asked before each.
u32 image_picture_read_header(ImagePicture *picture, u32 *width, u32 *height, ImageDecodeStatus *status);
// The pixels, as image_decode_picture gives them, reading the header
// first when that is not done yet. Null with IMAGE_STOPPED in `status`
// when go_on said stop: ask again to go on.
u8 *image_picture_decode(ImagePicture *picture, u32 *width, u32 *height, ImageDecodeStatus *status);
// Whether, its header read, its rows wait on the rest of its file being
// read whole first (an arithmetic-coded JPEG longer than what was read for
// its header): a decode that must read up to IMAGE_PICTURE_FILE_MAX before
// its first row.
b32 image_picture_reads_whole(const ImagePicture *picture);
// Lets go of the decode wherever it is (null ignored).
void image_picture_close(ImagePicture *picture);

// The reader over bytes in memory: `state` holds its place.
struct ImageBytesReader {
    const u8 *bytes;
    u64 size, at;
};
ImagePictureReader image_bytes_reader(ImageBytesReader *state, const void *bytes, u64 size);

// The orientation an APP1 segment's Exif data names (its bytes after the
// segment's length: "Exif\0\0" and a TIFF header, either byte order),
// 1 to 8 as EXIF numbers them: 1 as stored, 2 mirrored, 3 half a turn,
// 4 upside down mirrored, 5 to 8 the quarter turns, mirrored or not. 0 when
// the bytes are no Exif data or name no valid orientation. Reads nothing
// outside the bytes, whatever they say.
u32 image_exif_orientation(const void *app1, u32 size);

// ---- the program's own files ----

// Tightly packed RGBA8 pixels of the program's own image file (flags:
// IMAGE_DECODE_*), as it is; null when it is none. Free with image_free.
u8 *image_decode_own_file(const void *bytes, u32 size, u32 flags, u32 *width, u32 *height);

void image_free(u8 *pixels);

// ---- reduction ----

// The size a width x height picture is reduced to so that it still covers
// cover_width x cover_height at the same aspect: never larger than it is,
// never below 1 pixel a side; as it is when either cover side is 0.
void image_cover_size(u32 width, u32 height, u32 cover_width, u32 cover_height, u32 *out_width, u32 *out_height);
// Reduces tightly packed RGBA8 sRGB pixels to out_width x out_height (each
// at most its side) in place, each new pixel the average of the area it
// covers, in linear light and weighted by alpha. The pixels stay in the
// same buffer, its first out_width x out_height x 4 bytes. False (pixels
// untouched) when its scratch row cannot be had.
b32 image_reduce_rgba8(u8 *pixels, u32 width, u32 height, u32 out_width, u32 out_height);
