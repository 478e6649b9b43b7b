// The picture decode's own parts, shared by its steps (image_picture.cpp),
// its PNG reader (image_picture_png.cpp) and its JPEG reader
// (image_picture_jpeg.cpp): the input read in pieces from the caller's
// reader, the decode's record, and what each format's reader offers the
// steps. Nothing outside those files includes it.
#pragma once
#include "lib/image_decode.h"
#include "lib/image_decode_internal.h"

enum : u32 {
    // What is read at a time: the caller is asked before each piece, so a
    // header of millions of empty markers or chunks is stopped as soon as
    // rows are.
    PICTURE_PIECE = 32u << 10,
    // The most a decoder keeps read ahead at once: a JPEG's marker segment
    // (at most 64 KiB) or MCU waiting whole before it is looked at, a PNG's
    // chunks before its pixel data that pass to the decoder (a palette and
    // its transparency; anything larger the decoder refuses anyway).
    PICTURE_HELD_MAX = 1u << 20,
};

enum PictureKind : u32 {
    PICTURE_KIND_UNKNOWN = 0,
    PICTURE_KIND_PNG = 1,
    PICTURE_KIND_JPEG = 2,
};

enum PicturePhase : u32 {
    PICTURE_PHASE_HEADER = 0,
    PICTURE_PHASE_PIXELS = 1,
    PICTURE_PHASE_DONE = 2, // the pixels given, or refused for good
};

// The reader's bytes as the decoders take them: buffer[start, end) read and
// not yet used; `skip` bytes to step over before the next read.
struct PictureInput {
    ImagePictureReader reader;
    u8 *buffer;
    u32 capacity;
    u32 start, end;
    u64 skip;
    bool at_end; // the reader has no more
    bool failed; // reading failed (it then counts as the end)
    bool full;   // more would have to be held than hold_max
    bool short_read; // the last read gave less than it was asked for: the end is likely next
    u32 hold_max; // PICTURE_HELD_MAX, or the file limit while a picture is read whole
};

struct PicturePng;
struct PictureJpeg;

struct ImagePicture {
    PictureInput input;
    u32 kind;  // PictureKind
    u32 phase; // PicturePhase
    u32 flags;
    u32 max_side;
    u32 cover_width, cover_height;
    u32 width, height; // the result's
    u32 header_width, header_height;
    u32 orientation;   // EXIF's, 1 to 8
    u8 *pixels;        // the result, the caller's once done
    ImageDecodeStatus status;
    b32 (*go_on)(void *context);
    void *context;
    PicturePng *png;
    PictureJpeg *jpeg;
};

// ---- the decode's record, shared by both formats ----

// The first reason given is kept; the pixels are let go of at the end.
void picture__refuse(ImagePicture *job, u32 result, const char *why);
bool picture__failed(const ImagePicture *job);
// The caller's word on going on; a stop is the step's result.
bool picture__stopped(ImagePicture *job);
// Refuses a picture whose header names a side above the limit.
bool picture__too_large(ImagePicture *job, u32 width, u32 height);
// The result's buffer (job->width x job->height, at most the picture's
// size) and the reduction of a width x height picture into it.
bool picture__begin(ImagePicture *job, ImageReducer *r, u32 width, u32 height, bool scattered);

inline u32 picture__be32(const u8 *b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }

// ---- the input ----

inline u32 input__held(const PictureInput *in) { return in->end - in->start; }
inline const u8 *input__at(const PictureInput *in) { return in->buffer + in->start; }
// Steps over what is held of `count` bytes, and the rest before the next
// read.
void input__skip(PictureInput *in, u64 count);
// One more piece after what is held, the held bytes moved to the front;
// false at the end, when reading fails or too much would be held.
bool input__more(PictureInput *in);
// At least `count` bytes held, reading (without asking) as needed; false
// when the input ends first.
bool input__need(PictureInput *in, u32 count);
// Up to `count` bytes into `out` (null: dropped), reading as needed; how
// many there were.
u32 input__copy(PictureInput *in, u8 *out, u32 count);

// ---- PNG ----

// The header, as far as the pixel data; goes on from a stop.
void picture__png_header(ImagePicture *job);
// The rows into the result; goes on from a stop.
void picture__png_pixels(ImagePicture *job);
// The reduction given up where it stands, writing nothing.
void picture__png_drop(PicturePng *s);
void picture__png_free(PicturePng *s);

// ---- JPEG ----

// The decoder's record, set up to read the header.
void picture__jpeg_begin(ImagePicture *job);
// One step: the header, or the pixels; any error of the decoder's is a
// refusal.
void picture__jpeg_run(ImagePicture *job, bool header);
// Whether its rows wait on the rest of the file being read first (an
// arithmetic-coded picture not yet held whole).
bool picture__jpeg_reads_whole(const PictureJpeg *j);
// The reduction given up where it stands, writing nothing.
void picture__jpeg_drop(PictureJpeg *j);
void picture__jpeg_free(PictureJpeg *j);
// The result turned as its EXIF orientation says.
void picture__orient(ImagePicture *job);
