// Pictures from outside the program: PNG by libspng, JPEG by libjpeg-turbo,
// both made for untrusted input, read in pieces from the caller's reader
// and row by row into the reduction. Every step asks the caller whether to
// go on, and a stopped decode goes on later from where it stopped: libjpeg
// suspends at the end of what it was given (an arithmetic-coded JPEG's
// decoder cannot, so that one is read whole first and its scans decoded a
// row of blocks at a time), and a PNG stops between its header's chunks or
// its rows.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>
#include <spng.h>

#include "lib/image_decode.h"
#include "lib/image_decode_internal.h"
#include "lib/string_builder.h"

enum : u32 {
    // Bounds on the chunks the decoder keeps (the palette and its
    // transparency); the others never reach it.
    IMAGE_PNG_CHUNK_MAX = 4u << 20,
    IMAGE_PNG_CHUNK_CACHE_MAX = 8u << 20,
    IMAGE_PNG_CHUNK_COUNT_MAX = 1024,
    // A progressive JPEG has about ten scans; thousands of tiny ones only
    // make its decoding cost minutes.
    IMAGE_JPEG_SCAN_MAX = 256,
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

// The first reason given is kept; the pixels are let go of at the end.
static void picture__refuse(ImagePicture *job, u32 result, const char *why) {
    if (job->status.result != IMAGE_DECODED) return;
    job->status.result = result;
    cstr_copy(job->status.why, why, sizeof job->status.why);
}

static bool picture__failed(const ImagePicture *job) { return job->status.result != IMAGE_DECODED; }

// The caller's word on going on; a stop is the step's result.
static bool picture__stopped(ImagePicture *job) {
    if (!job->go_on || job->go_on(job->context)) return false;
    picture__refuse(job, IMAGE_STOPPED, "stopped");
    return true;
}

static bool picture__too_large(ImagePicture *job, u32 width, u32 height) {
    if (width <= job->max_side && height <= job->max_side) return false;
    job->header_width = width;
    job->header_height = height;
    char why[64];
    format_buf(why, sizeof why, "% x % pixels", width, height);
    picture__refuse(job, IMAGE_TOO_LARGE, why);
    return true;
}

// The result's buffer (job->width x job->height, at most the picture's
// size) and the reduction of a width x height picture into it.
static bool picture__begin(ImagePicture *job, ImageReducer *r, u32 width, u32 height, bool scattered) {
    JX_ASSERT(job->width <= width && job->height <= height);
    job->pixels = (u8 *)malloc((size_t)job->width * job->height * 4);
    if (!job->pixels || !image_reducer_begin(r, width, height, job->width, job->height, job->pixels, scattered)) {
        picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        return false;
    }
    return true;
}

static u32 picture__be32(const u8 *b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }

// ---- the input ----

static u32 input__held(const PictureInput *in) { return in->end - in->start; }
static const u8 *input__at(const PictureInput *in) { return in->buffer + in->start; }

// Steps over what is held of `count` bytes, and the rest before the next
// read.
static void input__skip(PictureInput *in, u64 count) {
    u32 held = input__held(in);
    u32 now = count < held ? (u32)count : held;
    in->start += now;
    in->skip += count - now;
}

// One more piece after what is held, the held bytes moved to the front;
// false at the end, when reading fails or too much would be held.
static bool input__more(PictureInput *in) {
    if (in->at_end) return false;
    if (in->skip) {
        if (!in->reader.skip(in->reader.context, in->skip)) in->failed = in->at_end = true;
        in->skip = 0;
        if (in->at_end) return false;
    }
    u32 held = input__held(in);
    if (in->start) memmove(in->buffer, in->buffer + in->start, held);
    in->start = 0;
    in->end = held;
    if (in->capacity - held < PICTURE_PIECE) {
        if (held > in->hold_max) {
            in->full = true;
            return false;
        }
        // Doubled, so a picture read whole in small pieces is not copied
        // over and over.
        u32 capacity = held + PICTURE_PIECE;
        u32 doubled = in->capacity < in->hold_max ? in->capacity * 2 : in->hold_max + PICTURE_PIECE;
        if (capacity < doubled) capacity = doubled;
        u8 *grown = (u8 *)realloc(in->buffer, capacity);
        if (!grown) {
            in->full = true;
            return false;
        }
        in->buffer = grown;
        in->capacity = capacity;
    }
    i64 got = in->reader.read(in->reader.context, in->buffer + in->end, PICTURE_PIECE);
    if (got <= 0 || got > PICTURE_PIECE) {
        in->failed = got != 0;
        in->at_end = true;
        return false;
    }
    in->end += (u32)got;
    return true;
}

// At least `count` bytes held, reading (without asking) as needed; false
// when the input ends first.
static bool input__need(PictureInput *in, u32 count) {
    while (input__held(in) < count)
        if (!input__more(in)) return false;
    return true;
}

// Up to `count` bytes into `out` (null: dropped), reading as needed; how
// many there were.
static u32 input__copy(PictureInput *in, u8 *out, u32 count) {
    u32 done = 0;
    while (done < count) {
        if (input__held(in) == 0 && !input__more(in)) break;
        u32 n = input__held(in) < count - done ? input__held(in) : count - done;
        if (out) memcpy(out + done, input__at(in), n);
        in->start += n;
        done += n;
    }
    return done;
}

// ---- PNG ----

static void picture__png_error(ImagePicture *job, int error) {
    char why[120];
    format_buf(why, sizeof why, "not a readable PNG (%)", spng_strerror(error));
    picture__refuse(job, IMAGE_UNREADABLE, why);
}

// The Adam7 passes: the first column and row of each, and the steps.
static const u8 PICTURE_ADAM7[7][4] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4}, {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

// The file as the decoder reads it: every chunk that makes the pixels
// passes, and the others (text, metadata, profiles, the frames of an
// animation) are stepped over unread. The decoder's chunk limits then bound
// what it keeps without refusing a picture for its notes: thousands of text
// chunks, or one that would inflate to gigabytes, cost nothing. Damage
// passes on as it is, for the decoder to find.
//
// The chunks before the pixel data are walked first, a piece at a time with
// the caller asked before each, and those that pass are kept in `head`
// (the signature, the header, a palette and its transparency); the decoder
// is handed `head` and then the rest of the file from where the walk
// stopped, so nothing is read twice.
struct PicturePng {
    spng_ctx *ctx;
    PictureInput *in;
    u8 *head;
    u32 head_size, head_capacity, head_at;
    u64 keep;  // bytes of the chunk being passed still to hand over (or to copy into head while walking)
    u32 seen;  // chunks met
    bool walked;
    bool begun; // the pixels' decoding set up
    bool interlaced, whole;
    ImageReducer reducer;
    u8 *row; // one decoded row, or the whole picture when it is decoded whole
    u64 row_bytes;
};

enum : int {
    // The caller stopped the decode: no error of the picture's.
    PICTURE_PNG_STOPPED = -100,
};

static bool picture__png_letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A well-formed ancillary chunk (its type's first letter lower case) other
// than tRNS, the one the pixels are made with. The first chunk always
// passes: a file must open with its header.
static bool picture__png_skipped(const PicturePng *s, const u8 *type) {
    for (u32 i = 0; i < 4; i++)
        if (!picture__png_letter(type[i])) return false;
    return s->seen > 0 && (type[0] & 0x20) && memcmp(type, "tRNS", 4) != 0;
}

// Looks at the next chunk: steps over it when it is skipped (true), else
// leaves it in the input to pass, its size in `keep` (false; keep 0 at the
// end of the file, or what is left of a chunk cut short).
static bool picture__png_step(PicturePng *s) {
    PictureInput *in = s->in;
    if (!input__need(in, 8)) {
        s->keep = input__held(in);
        return false;
    }
    const u8 *chunk = input__at(in);
    u32 length = picture__be32(chunk);
    // A length no PNG may have passes for the decoder to refuse.
    bool skipped = length <= 0x7FFFFFFFu && picture__png_skipped(s, chunk + 4);
    s->seen++;
    if (!skipped) {
        s->keep = 12 + (u64)length;
        return false;
    }
    input__skip(in, 12 + (u64)length);
    return true;
}

static bool picture__png_head_add(PicturePng *s, u32 count) {
    if (s->head_size + count > s->head_capacity) {
        u32 capacity = s->head_capacity ? s->head_capacity : 256;
        while (capacity < s->head_size + count) capacity *= 2;
        u8 *grown = (u8 *)realloc(s->head, capacity);
        if (!grown) return false;
        s->head = grown;
        s->head_capacity = capacity;
    }
    memcpy(s->head + s->head_size, input__at(s->in), count);
    s->head_size += count;
    s->in->start += count;
    return true;
}

// The walk to the pixel data: a step at a time, the caller asked before
// each piece read; on a stop it goes on from where it was when asked again.
static void picture__png_walk(ImagePicture *job, PicturePng *s) {
    PictureInput *in = s->in;
    while (!s->walked) {
        if (s->keep) {
            // A chunk that passes, copied into head as it is read.
            u32 n = input__held(in) < s->keep ? input__held(in) : (u32)s->keep;
            if (!picture__png_head_add(s, n)) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
            s->keep -= n;
            if (!s->keep) continue;
            if (picture__stopped(job)) return;
            if (!input__more(in)) s->walked = true; // cut short: the decoder finds it so
            continue;
        }
        if (input__held(in) < 8 && !in->at_end && picture__stopped(job)) return;
        if (picture__png_step(s)) continue;
        const u8 *chunk = input__at(in);
        // The pixel data, the end of the file, or more than a header holds:
        // the rest goes to the decoder as it asks for it.
        if (s->keep < 12 || memcmp(chunk + 4, "IDAT", 4) == 0 || s->head_size + s->keep > PICTURE_HELD_MAX) {
            s->walked = true;
            break;
        }
    }
}

static int picture__png_read(spng_ctx *, void *user, void *dest, size_t length) {
    PicturePng *s = (PicturePng *)user;
    u8 *out = (u8 *)dest;
    while (length > 0) {
        if (s->head_at < s->head_size) {
            u32 n = s->head_size - s->head_at < length ? s->head_size - s->head_at : (u32)length;
            memcpy(out, s->head + s->head_at, n);
            s->head_at += n;
            out += n;
            length -= n;
            continue;
        }
        if (s->keep == 0)
            while (picture__png_step(s)) {
            }
        if (s->keep == 0) return SPNG_IO_EOF;
        u32 want = length < s->keep ? (u32)length : (u32)(s->keep < 0xFFFFFFFFu ? s->keep : 0xFFFFFFFFu);
        u32 got = input__copy(s->in, out, want);
        out += got;
        length -= got;
        s->keep -= got;
        if (got < want) return SPNG_IO_EOF;
    }
    return 0;
}

static void picture__png_header(ImagePicture *job) {
    PicturePng *s = job->png;
    if (!s) {
        s = job->png = (PicturePng *)calloc(1, sizeof(PicturePng));
        if (!s) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        s->in = &job->input;
        // The header's size, read where every PNG keeps it: a picture too
        // large is refused before the decoder sees it.
        PictureInput *in = &job->input;
        if (input__need(in, 24) && memcmp(input__at(in) + 12, "IHDR", 4) == 0 &&
            picture__too_large(job, picture__be32(input__at(in) + 16), picture__be32(input__at(in) + 20)))
            return;
        // The signature passes first, as it is.
        if (!picture__png_head_add(s, input__held(in) < 8 ? input__held(in) : 8))
            return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    }
    picture__png_walk(job, s);
    if (picture__failed(job)) return;
    s->ctx = spng_ctx_new(0);
    if (!s->ctx) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    spng_set_image_limits(s->ctx, job->max_side, job->max_side);
    spng_set_chunk_limits(s->ctx, IMAGE_PNG_CHUNK_MAX, IMAGE_PNG_CHUNK_CACHE_MAX);
    spng_set_option(s->ctx, SPNG_CHUNK_COUNT_LIMIT, IMAGE_PNG_CHUNK_COUNT_MAX);
    spng_set_png_stream(s->ctx, picture__png_read, s);
    spng_ihdr ihdr = {};
    int error = spng_get_ihdr(s->ctx, &ihdr);
    if (error) return picture__png_error(job, error);
    job->header_width = ihdr.width;
    job->header_height = ihdr.height;
    s->interlaced = ihdr.interlace_method == SPNG_INTERLACE_ADAM7;
}

static bool picture__png_begin(ImagePicture *job, PicturePng *s) {
    u32 width = job->header_width, height = job->header_height;
    image_cover_size(width, height, job->cover_width, job->cover_height, &job->width, &job->height);
    // An interlaced picture's passes each touch every part of it: its sums
    // are kept for every result pixel at once, unless those would weigh more
    // than the picture itself, which is then decoded whole.
    bool scattered = s->interlaced && (job->width != width || job->height != height);
    s->whole = scattered && image_reducer_grid_bytes(job->width, job->height) > (u64)width * height * 4;
    int error = spng_decode_image(s->ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (error) {
        picture__png_error(job, error);
        return false;
    }
    if (!picture__begin(job, &s->reducer, width, height, scattered && !s->whole)) return false;
    s->begun = true;
    s->row_bytes = (u64)width * 4;
    s->row = (u8 *)malloc(s->row_bytes * (s->whole ? height : 1));
    if (!s->row) {
        picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        return false;
    }
    return true;
}

// Rows one at a time into the reduction (an interlaced picture's pass by
// pass, each with its own columns), or into the whole picture, which is
// reduced in order at its end; the caller is asked before each.
static int picture__png_rows(ImagePicture *job, PicturePng *s) {
    ImageReducer *r = &s->reducer;
    for (;;) {
        if (picture__stopped(job)) return PICTURE_PNG_STOPPED;
        spng_row_info info = {};
        int error = spng_get_row_info(s->ctx, &info);
        // A picture whose last passes are empty (a row or two high) ends
        // without its last row saying so.
        if (error == SPNG_EOI) break;
        if (error) return error;
        if (info.row_num >= r->height || info.pass < 0 || info.pass > 6) return SPNG_EINTERNAL;
        u8 *row = s->whole ? s->row + info.row_num * s->row_bytes : s->row;
        error = spng_decode_row(s->ctx, row, s->row_bytes);
        if (error && error != SPNG_EOI) return error;
        if (!s->whole) {
            const u8 *pass = PICTURE_ADAM7[s->interlaced ? info.pass : 6];
            image_reducer_row(r, info.row_num, row, s->interlaced ? pass[0] : 0, s->interlaced ? pass[1] : 1);
        }
        if (error == SPNG_EOI) break;
    }
    if (s->whole)
        for (u32 y = 0; y < r->height; y++) image_reducer_row(r, y, s->row + y * s->row_bytes, 0, 1);
    return 0;
}

static void picture__png_pixels(ImagePicture *job) {
    PicturePng *s = job->png;
    if (!s->begun && !picture__png_begin(job, s)) return;
    int error = picture__png_rows(job, s);
    if (error == PICTURE_PNG_STOPPED) return;
    if (error) return picture__png_error(job, error);
    image_reducer_end(&s->reducer);
    s->begun = false;
    job->phase = PICTURE_PHASE_DONE;
}

static void picture__png_free(PicturePng *s) {
    if (!s) return;
    if (s->begun) image_reducer_end(&s->reducer);
    if (s->ctx) spng_ctx_free(s->ctx);
    free(s->row);
    free(s->head);
    free(s);
}

// ---- EXIF orientation ----

struct PictureTiff {
    const u8 *bytes; // the TIFF data
    u32 size;
    bool big_endian;
};

static u32 picture__tiff16(const PictureTiff *t, u64 at) {
    const u8 *b = t->bytes + at;
    return t->big_endian ? (u32)b[0] << 8 | b[1] : (u32)b[1] << 8 | b[0];
}

static u32 picture__tiff32(const PictureTiff *t, u64 at) {
    const u8 *b = t->bytes + at;
    return t->big_endian ? picture__be32(b) : (u32)b[3] << 24 | (u32)b[2] << 16 | (u32)b[1] << 8 | b[0];
}

enum : u32 {
    PICTURE_EXIF_ORIENTATION_TAG = 0x0112,
    PICTURE_TIFF_SHORT = 3,
    PICTURE_TIFF_LONG = 4,
};

u32 image_exif_orientation(const void *app1, u32 size) {
    static const u8 exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    const u8 *b = (const u8 *)app1;
    if (!b || size < 6 + 8 || memcmp(b, exif, 6) != 0) return 0;
    PictureTiff t = {b + 6, size - 6, false};
    if (memcmp(t.bytes, "MM\0*", 4) == 0) t.big_endian = true;
    else if (memcmp(t.bytes, "II*\0", 4) != 0) return 0;
    // The first directory: a count, then 12 bytes an entry (tag, type,
    // count, value), every offset checked against the data's end in 64 bits.
    u64 dir = picture__tiff32(&t, 4);
    if (dir + 2 > t.size) return 0;
    u64 count = picture__tiff16(&t, dir);
    for (u64 i = 0; i < count; i++) {
        u64 entry = dir + 2 + i * 12;
        if (entry + 12 > t.size) return 0;
        if (picture__tiff16(&t, entry) != PICTURE_EXIF_ORIENTATION_TAG) continue;
        u32 type = picture__tiff16(&t, entry + 2);
        u32 value = type == PICTURE_TIFF_SHORT  ? picture__tiff16(&t, entry + 8)
                    : type == PICTURE_TIFF_LONG ? picture__tiff32(&t, entry + 8)
                                                : 0;
        return picture__tiff32(&t, entry + 4) >= 1 && value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

// Where the pixel shown at x, y of a w x h result (as it stands) lies in the
// stored one (sw x sh).
static void picture__oriented_source(u32 orientation, u32 x, u32 y, u32 sw, u32 sh, u32 *sx, u32 *sy) {
    switch (orientation) {
    case 2: *sx = sw - 1 - x, *sy = y; break;           // mirrored
    case 3: *sx = sw - 1 - x, *sy = sh - 1 - y; break;  // half a turn
    case 4: *sx = x, *sy = sh - 1 - y; break;           // mirrored upside down
    case 5: *sx = y, *sy = x; break;                    // mirrored along the falling diagonal
    case 6: *sx = y, *sy = sh - 1 - x; break;           // stored a quarter turn left: turned right
    case 7: *sx = sw - 1 - y, *sy = sh - 1 - x; break;  // mirrored along the rising diagonal
    case 8: *sx = sw - 1 - y, *sy = x; break;           // stored a quarter turn right: turned left
    default: *sx = x, *sy = y; break;
    }
}

// The result turned to stand as its orientation says, in a buffer of its
// own (the result is small: at most the size it is shown at).
static void picture__orient(ImagePicture *job) {
    u32 o = job->orientation;
    if (o < 2 || o > 8) return;
    u32 sw = job->width, sh = job->height;
    u32 w = o >= 5 ? sh : sw, h = o >= 5 ? sw : sh;
    u8 *turned = (u8 *)malloc((size_t)w * h * 4);
    if (!turned) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            u32 sx = 0, sy = 0;
            picture__oriented_source(o, x, y, sw, sh, &sx, &sy);
            memcpy(turned + ((u64)y * w + x) * 4, job->pixels + ((u64)sy * sw + sx) * 4, 4);
        }
    }
    free(job->pixels);
    job->pixels = turned;
    job->width = w;
    job->height = h;
}

// ---- JPEG ----

// libjpeg's error handler comes back here instead of ending the process.
struct PictureJpegError {
    jpeg_error_mgr manager;
    jmp_buf back;
    char why[JMSG_LENGTH_MAX];
    bool truncated;
};

static void picture__jpeg_fail(j_common_ptr cinfo) {
    PictureJpegError *e = (PictureJpegError *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, e->why);
    longjmp(e->back, 1);
}

static void picture__jpeg_message(j_common_ptr cinfo, int level) {
    // A damaged stream is patched up and read on; one whose data ends
    // before its picture does (cut short, or a header claiming more) would
    // show grey where the rest should be, and is refused.
    int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) ((PictureJpegError *)cinfo->err)->truncated = true;
    if (level < 0) cinfo->err->num_warnings++;
}

static void picture__jpeg_quiet(j_common_ptr) {}

// Called as the decoder works through its scans and rows.
static void picture__jpeg_progress(j_common_ptr cinfo) {
    j_decompress_ptr d = (j_decompress_ptr)cinfo;
    PictureJpegError *e = (PictureJpegError *)cinfo->err;
    if (d->input_scan_number <= (int)IMAGE_JPEG_SCAN_MAX) return;
    format_buf(e->why, sizeof e->why, "more than % scans", (u32)IMAGE_JPEG_SCAN_MAX);
    longjmp(e->back, 1);
}

enum PictureJpegStage : u32 {
    PICTURE_JPEG_HEADER = 0,
    PICTURE_JPEG_START = 1, // the scale chosen, the decoder starting (a progressive picture's scans read)
    PICTURE_JPEG_SCANS = 2, // an arithmetic-coded progressive picture's scans, a row of blocks at a time
    PICTURE_JPEG_ROWS = 3,
    PICTURE_JPEG_FINISH = 4,
};

struct PictureJpeg {
    jpeg_decompress_struct cinfo;
    PictureJpegError error;
    jpeg_progress_mgr progress;
    jpeg_source_mgr source;
    PictureInput *in;
    u32 stage; // PictureJpegStage
    bool created;
    bool set_up; // the scale chosen
    bool whole;    // an arithmetic-coded picture: the file is held whole
    bool buffered; // its scans are taken in before the rows are read (libjpeg's buffered image)
    ImageReducer reducer;
    bool begun;
    bool cmyk;
    u8 *band; // rows as the decoder gives them
    u8 *rgba; // one row of them as RGBA, for a CMYK picture
    u32 band_rows;
    u32 orientation; // the first one an APP1 segment's Exif data named; 0: none yet
};

// The decoder reads what is held; at its end it suspends (the caller is
// asked, and the next piece read, before it goes on), and at the end of the
// file it is handed an end of image, its warning marking the picture cut
// short.
static boolean picture__jpeg_fill(j_decompress_ptr cinfo) {
    PictureJpeg *j = (PictureJpeg *)cinfo->client_data;
    if (!j->in->at_end) return FALSE;
    static const JOCTET end[2] = {0xFF, (JOCTET)JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = end;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

static void picture__jpeg_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    PictureJpeg *j = (PictureJpeg *)cinfo->client_data;
    jpeg_source_mgr *src = cinfo->src;
    if ((size_t)count <= src->bytes_in_buffer) {
        src->next_input_byte += count;
        src->bytes_in_buffer -= (size_t)count;
        return;
    }
    if (!j->in->at_end) j->in->skip += (u64)count - src->bytes_in_buffer;
    src->next_input_byte += src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
}

static void picture__jpeg_nothing(j_decompress_ptr) {}

// After the decoder suspended: the caller is asked, then the next piece is
// read after the bytes the decoder goes back to. False when the caller
// said stop, or nothing more can be read (a read that fails, or too much
// held, refuses the picture; the end is the decoder's to see).
static bool picture__jpeg_more(ImagePicture *job, PictureJpeg *j) {
    if (picture__stopped(job)) return false;
    PictureInput *in = j->in;
    jpeg_source_mgr *src = &j->source;
    if (in->at_end) return true;
    in->start = (u32)(src->next_input_byte - in->buffer);
    input__more(in);
    if (in->full) {
        char why[120];
        if (in->hold_max > PICTURE_HELD_MAX)
            format_buf(why, sizeof why, "an arithmetic-coded JPEG over %", fmt_bytes(in->hold_max));
        else
            cstr_copy(why, "not a readable JPEG (a segment too long)", sizeof why);
        picture__refuse(job, IMAGE_UNREADABLE, why);
        return false;
    }
    src->next_input_byte = input__at(in);
    src->bytes_in_buffer = input__held(in);
    return true;
}

// Each APP1 segment as the header is read: until one's Exif data names an
// orientation, a segment is looked at whole where it is held; the rest are
// stepped over. Saving the segments instead (jpeg_save_markers) keeps every
// one of them in a list each new one is added to the end of: a file of
// millions of empty segments took minutes and hundreds of MB. A segment
// not yet held whole suspends the decoder until it is.
static boolean picture__jpeg_app1(j_decompress_ptr cinfo) {
    PictureJpeg *j = (PictureJpeg *)cinfo->client_data;
    jpeg_source_mgr *src = cinfo->src;
    size_t held = src->bytes_in_buffer;
    const u8 *b = src->next_input_byte;
    bool at_end = j->in->at_end;
    if (held < 2 && !at_end) return FALSE;
    u32 length = held >= 2 ? (u32)b[0] << 8 | b[1] : 0;
    u32 left = length > 2 ? length - 2 : 0;
    bool whole = held >= 2 + (size_t)left;
    if (!j->orientation) {
        if (!whole && !at_end) return FALSE;
        u32 got = whole ? left : held >= 2 ? (u32)held - 2 : 0;
        j->orientation = image_exif_orientation(held >= 2 ? b + 2 : b, got);
        src->next_input_byte += held >= 2 ? 2 + got : held;
        src->bytes_in_buffer -= held >= 2 ? 2 + got : held;
        return TRUE;
    }
    if (held < 2) {
        src->next_input_byte += held;
        src->bytes_in_buffer = 0;
        return TRUE;
    }
    src->next_input_byte += 2;
    src->bytes_in_buffer -= 2;
    picture__jpeg_skip(cinfo, left);
    return TRUE;
}

// Adobe's CMYK is stored inverted: each colour is its ink's value times
// black's.
static void picture__cmyk_row(const u8 *cmyk, u8 *rgba, u32 width) {
    for (u32 x = 0; x < width; x++, cmyk += 4, rgba += 4) {
        u32 k = cmyk[3];
        rgba[0] = (u8)((cmyk[0] * k + 127) / 255);
        rgba[1] = (u8)((cmyk[1] * k + 127) / 255);
        rgba[2] = (u8)((cmyk[2] * k + 127) / 255);
        rgba[3] = 255;
    }
}

// The smallest of the decoder's own reductions (1/8, 1/4, 1/2) whose
// picture still covers the result, so the reduction gets the fewest rows.
static void picture__jpeg_scale(ImagePicture *job, jpeg_decompress_struct *cinfo) {
    image_cover_size(cinfo->image_width, cinfo->image_height, job->cover_width, job->cover_height, &job->width,
                     &job->height);
    for (u32 denom = 8; denom >= 1; denom /= 2) {
        cinfo->scale_num = 1;
        cinfo->scale_denom = denom;
        jpeg_calc_output_dimensions(cinfo);
        if (cinfo->output_width >= job->width && cinfo->output_height >= job->height) return;
    }
}

// Everything from here to the end of a step may jump back to
// picture__jpeg_run's setjmp: it holds no object with a destructor, and
// what it makes lives in `j`, which image_picture_close frees.
static void picture__jpeg_create(ImagePicture *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    jpeg_create_decompress(cinfo);
    j->created = true;
    // Enough for the coefficients of the largest picture it takes in four
    // components, which a progressive picture holds whole.
    cinfo->mem->max_memory_to_use = (long)((u64)job->max_side * job->max_side * 4 * 2 + (16u << 20));
    j->progress.progress_monitor = picture__jpeg_progress;
    cinfo->progress = &j->progress;
    j->source.init_source = picture__jpeg_nothing;
    j->source.fill_input_buffer = picture__jpeg_fill;
    j->source.skip_input_data = picture__jpeg_skip;
    j->source.resync_to_restart = jpeg_resync_to_restart;
    j->source.term_source = picture__jpeg_nothing;
    j->source.next_input_byte = input__at(j->in);
    j->source.bytes_in_buffer = input__held(j->in);
    cinfo->src = &j->source;
    cinfo->client_data = j;
    jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, picture__jpeg_app1);
}

static void picture__jpeg_header(ImagePicture *job, PictureJpeg *j) {
    if (!j->created) picture__jpeg_create(job, j);
    jpeg_decompress_struct *cinfo = &j->cinfo;
    while (jpeg_read_header(cinfo, TRUE) == JPEG_SUSPENDED)
        if (!picture__jpeg_more(job, j)) return;
    job->header_width = cinfo->image_width;
    job->header_height = cinfo->image_height;
    if (picture__too_large(job, cinfo->image_width, cinfo->image_height)) return;
    job->orientation = j->orientation ? j->orientation : 1;
    j->stage = PICTURE_JPEG_START;
}

// The scale for the box to cover, once.
static void picture__jpeg_setup(ImagePicture *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    j->cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = j->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // A quarter turn shows the stored rows as columns: the box to cover is
    // turned with it, so the reduction (and the decoder's own scale) is
    // chosen for the picture as it will stand.
    if (job->orientation >= 5) {
        u32 w = job->cover_width;
        job->cover_width = job->cover_height;
        job->cover_height = w;
    }
    picture__jpeg_scale(job, cinfo);
    j->set_up = true;
}

// libjpeg's arithmetic decoder cannot suspend for more bytes (it fails
// instead): such a picture's file is read whole, a piece at a time with the
// caller asked before each, up to the limit of a picture file, before its
// first scan is decoded.
static bool picture__jpeg_read_whole(ImagePicture *job, PictureJpeg *j) {
    j->in->hold_max = IMAGE_PICTURE_FILE_MAX;
    while (!j->in->at_end)
        if (!picture__jpeg_more(job, j)) return false;
    j->whole = true;
    return true;
}

static bool picture__jpeg_start(ImagePicture *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    // Its scans would all be decoded inside jpeg_start_decompress, the
    // caller unasked: they are taken in one row of blocks at a time instead.
    j->buffered = j->whole && jpeg_has_multiple_scans(cinfo);
    cinfo->buffered_image = j->buffered;
    while (!jpeg_start_decompress(cinfo))
        if (!picture__jpeg_more(job, j)) return false;
    u32 width = cinfo->output_width, height = cinfo->output_height;
    j->band_rows = cinfo->rec_outbuf_height > 0 ? (u32)cinfo->rec_outbuf_height : 1;
    if (j->band_rows > 16) j->band_rows = 16;
    j->band = (u8 *)malloc((size_t)width * 4 * j->band_rows);
    if (j->cmyk) j->rgba = (u8 *)malloc((size_t)width * 4);
    if (!j->band || (j->cmyk && !j->rgba)) {
        picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        return false;
    }
    // The result keeps the size asked for, whatever the decoder's scale.
    if (!picture__begin(job, &j->reducer, width, height, false)) return false;
    j->begun = true;
    j->stage = j->buffered ? PICTURE_JPEG_SCANS : PICTURE_JPEG_ROWS;
    return true;
}

// The scans of a picture held whole, a row of blocks at a time with the
// caller asked after each, then its rows from all of them.
static bool picture__jpeg_scans(ImagePicture *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    while (!jpeg_input_complete(cinfo)) {
        int got = jpeg_consume_input(cinfo);
        picture__jpeg_progress((j_common_ptr)cinfo);
        if (got == JPEG_SUSPENDED || got == JPEG_REACHED_EOI) break;
        if (picture__stopped(job)) return false;
    }
    jpeg_start_output(cinfo, cinfo->input_scan_number);
    j->stage = PICTURE_JPEG_ROWS;
    return true;
}

// Bands of rows into the reduction, the caller asked after each (and
// before each piece read): a decode gone on after a stop makes progress
// before it is asked again.
static bool picture__jpeg_rows(ImagePicture *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    u32 width = cinfo->output_width, height = cinfo->output_height;
    JSAMPROW rows[16];
    for (u32 i = 0; i < j->band_rows; i++) rows[i] = j->band + (u64)i * width * 4;
    while (cinfo->output_scanline < height) {
        u32 first = cinfo->output_scanline;
        u32 got = jpeg_read_scanlines(cinfo, rows, j->band_rows);
        if (got == 0) {
            // Suspended for the next piece; at the end nothing more comes.
            if (j->in->at_end) break;
            if (!picture__jpeg_more(job, j)) return false;
            continue;
        }
        for (u32 i = 0; i < got; i++) {
            const u8 *row = rows[i];
            if (j->cmyk) {
                picture__cmyk_row(row, j->rgba, width);
                row = j->rgba;
            }
            image_reducer_row(&j->reducer, first + i, row, 0, 1);
        }
        if (cinfo->output_scanline < height && picture__stopped(job)) return false;
    }
    if (cinfo->output_scanline < height || j->error.truncated) {
        picture__refuse(job, IMAGE_UNREADABLE, "a JPEG cut short");
        return false;
    }
    j->stage = PICTURE_JPEG_FINISH;
    return true;
}

static void picture__jpeg_pixels(ImagePicture *job, PictureJpeg *j) {
    if (j->stage == PICTURE_JPEG_START) {
        if (!j->set_up) picture__jpeg_setup(job, j);
        if (j->cinfo.arith_code && !j->whole && !picture__jpeg_read_whole(job, j)) return;
        if (!picture__jpeg_start(job, j)) return;
    }
    if (j->stage == PICTURE_JPEG_SCANS && !picture__jpeg_scans(job, j)) return;
    if (j->stage == PICTURE_JPEG_ROWS && !picture__jpeg_rows(job, j)) return;
    if (j->buffered)
        while (!jpeg_finish_output(&j->cinfo))
            if (!picture__jpeg_more(job, j)) return;
    while (!jpeg_finish_decompress(&j->cinfo))
        if (!picture__jpeg_more(job, j)) return;
    if (j->error.truncated) return picture__refuse(job, IMAGE_UNREADABLE, "a JPEG cut short");
    image_reducer_end(&j->reducer);
    j->begun = false;
    job->phase = PICTURE_PHASE_DONE;
}

// One step of the JPEG's decoding, any error of the decoder's caught.
static void picture__jpeg_run(ImagePicture *job, bool header) {
    PictureJpeg *j = job->jpeg;
    if (setjmp(j->error.back) == 0) {
        if (header) picture__jpeg_header(job, j);
        else picture__jpeg_pixels(job, j);
        return;
    }
    char why[120];
    format_buf(why, sizeof why, "not a readable JPEG (%)", (const char *)j->error.why);
    picture__refuse(job, IMAGE_UNREADABLE, why);
}

static void picture__jpeg_begin(ImagePicture *job) {
    PictureJpeg *j = job->jpeg = (PictureJpeg *)calloc(1, sizeof(PictureJpeg));
    if (!j) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    j->in = &job->input;
    j->cinfo.err = jpeg_std_error(&j->error.manager);
    j->error.manager.error_exit = picture__jpeg_fail;
    j->error.manager.emit_message = picture__jpeg_message;
    j->error.manager.output_message = picture__jpeg_quiet;
}

static void picture__jpeg_free(PictureJpeg *j) {
    if (!j) return;
    if (j->begun) image_reducer_end(&j->reducer);
    if (j->created) jpeg_destroy_decompress(&j->cinfo);
    free(j->band);
    free(j->rgba);
    free(j);
}

// ---- the steps ----

static bool picture__is_png(const u8 *b, u32 size) { return size >= 8 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0; }
static bool picture__is_jpeg(const u8 *b, u32 size) { return size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

b32 image_is_picture(const void *bytes, u32 size) {
    return bytes && (picture__is_png((const u8 *)bytes, size) || picture__is_jpeg((const u8 *)bytes, size));
}

static void picture__header(ImagePicture *job) {
    PictureInput *in = &job->input;
    if (job->kind == PICTURE_KIND_UNKNOWN) {
        if (input__held(in) < 8 && !in->at_end && picture__stopped(job)) return;
        input__need(in, 8);
        if (picture__is_png(input__at(in), input__held(in))) {
            job->kind = PICTURE_KIND_PNG;
        } else if (picture__is_jpeg(input__at(in), input__held(in))) {
            job->kind = PICTURE_KIND_JPEG;
            picture__jpeg_begin(job);
        } else {
            return picture__refuse(job, IMAGE_UNREADABLE, in->failed ? "not readable" : "not a supported picture");
        }
    }
    if (!picture__failed(job)) {
        if (job->kind == PICTURE_KIND_PNG) picture__png_header(job);
        else picture__jpeg_run(job, true);
    }
    if (!picture__failed(job)) job->phase = PICTURE_PHASE_PIXELS;
}

static void picture__pixels(ImagePicture *job) {
    if (job->kind == PICTURE_KIND_PNG) picture__png_pixels(job);
    else picture__jpeg_run(job, false);
    if (job->phase == PICTURE_PHASE_DONE && job->kind == PICTURE_KIND_JPEG && !picture__failed(job))
        picture__orient(job);
}

// A stop is forgotten when the caller asks again; a refusal is for good.
static void picture__resume(ImagePicture *job) {
    if (job->status.result == IMAGE_STOPPED) job->status = {};
}

// What a step ended with, to the caller; a refusal ends the decode.
static u32 picture__outcome(ImagePicture *job, ImageDecodeStatus *status) {
    if (job->input.failed && !picture__failed(job) && job->phase == PICTURE_PHASE_DONE)
        picture__refuse(job, IMAGE_UNREADABLE, "not readable");
    u32 result = job->status.result;
    if (result == IMAGE_UNREADABLE || result == IMAGE_TOO_LARGE) {
        job->phase = PICTURE_PHASE_DONE;
        free(job->pixels);
        job->pixels = nullptr;
    }
    if (status) *status = job->status;
    return result;
}

ImagePicture *image_picture_open(const ImagePictureReader *reader, const ImageDecodeOptions *options) {
    JX_ASSERT(reader && reader->read && reader->skip);
    ImagePicture *job = (ImagePicture *)calloc(1, sizeof(ImagePicture));
    if (!job) return nullptr;
    job->input.reader = *reader;
    job->input.hold_max = PICTURE_HELD_MAX;
    job->max_side = options && options->max_side ? options->max_side : (u32)IMAGE_DECODE_SIDE_MAX;
    job->orientation = 1;
    if (options) {
        job->flags = options->flags;
        job->cover_width = options->cover_width;
        job->cover_height = options->cover_height;
        job->go_on = options->go_on;
        job->context = options->context;
    }
    return job;
}

void image_picture_set_go_on(ImagePicture *job, b32 (*go_on)(void *context), void *context) {
    job->go_on = go_on;
    job->context = context;
}

u32 image_picture_read_header(ImagePicture *job, u32 *width, u32 *height, ImageDecodeStatus *status) {
    picture__resume(job);
    if (job->phase == PICTURE_PHASE_HEADER) picture__header(job);
    u32 result = picture__outcome(job, status);
    bool sized = result == IMAGE_DECODED || result == IMAGE_TOO_LARGE;
    *width = sized ? job->header_width : 0;
    *height = sized ? job->header_height : 0;
    return result;
}

u8 *image_picture_decode(ImagePicture *job, u32 *width, u32 *height, ImageDecodeStatus *status) {
    picture__resume(job);
    if (job->phase == PICTURE_PHASE_HEADER) picture__header(job);
    if (job->phase == PICTURE_PHASE_PIXELS && !picture__failed(job)) picture__pixels(job);
    u32 result = picture__outcome(job, status);
    *width = *height = 0;
    if (result == IMAGE_TOO_LARGE) *width = job->header_width, *height = job->header_height;
    if (result != IMAGE_DECODED || job->phase != PICTURE_PHASE_DONE || !job->pixels) return nullptr;
    u8 *pixels = job->pixels;
    job->pixels = nullptr;
    if (job->flags & IMAGE_DECODE_FLIP_Y) image_flip_rows(pixels, job->width, job->height);
    *width = job->width;
    *height = job->height;
    return pixels;
}

void image_picture_close(ImagePicture *job) {
    if (!job) return;
    picture__png_free(job->png);
    picture__jpeg_free(job->jpeg);
    free(job->pixels);
    free(job->input.buffer);
    free(job);
}

static i64 picture__bytes_read(void *context, void *dest, u32 size) {
    ImageBytesReader *r = (ImageBytesReader *)context;
    u64 n = r->size - r->at < size ? r->size - r->at : size;
    if (n) memcpy(dest, r->bytes + r->at, n);
    r->at += n;
    return (i64)n;
}

static b32 picture__bytes_skip(void *context, u64 size) {
    ImageBytesReader *r = (ImageBytesReader *)context;
    r->at = r->size - r->at < size ? r->size : r->at + size;
    return 1;
}

ImagePictureReader image_bytes_reader(ImageBytesReader *state, const void *bytes, u64 size) {
    *state = {(const u8 *)bytes, bytes ? size : 0, 0};
    return {picture__bytes_read, picture__bytes_skip, state};
}

u8 *image_decode_picture(const void *bytes, u32 size, const ImageDecodeOptions *options, u32 *width, u32 *height,
                         ImageDecodeStatus *status) {
    ImageBytesReader state;
    ImagePictureReader reader = image_bytes_reader(&state, bytes, size);
    ImagePicture *job = image_picture_open(&reader, options);
    if (!job) {
        if (status) *status = {IMAGE_UNREADABLE, "no memory to decode it"};
        *width = *height = 0;
        return nullptr;
    }
    u8 *pixels = image_picture_decode(job, width, height, status);
    image_picture_close(job);
    return pixels;
}
