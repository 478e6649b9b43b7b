// A PNG from outside the program, through libspng: its chunks before the
// pixel data walked a piece at a time (those that do not make its pixels
// stepped over unread), then its rows, an interlaced picture's pass by
// pass, into the reduction.
#include <stdlib.h>
#include <string.h>

#include <spng.h>

#include "lib/image_picture_internal.h"
#include "lib/string_builder.h"

enum : u32 {
    // Bounds on the chunks the decoder keeps (the palette and its
    // transparency); the others never reach it.
    IMAGE_PNG_CHUNK_MAX = 4u << 20,
    IMAGE_PNG_CHUNK_CACHE_MAX = 8u << 20,
    IMAGE_PNG_CHUNK_COUNT_MAX = 1024,
};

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

void picture__png_header(ImagePicture *job) {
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

void picture__png_pixels(ImagePicture *job) {
    PicturePng *s = job->png;
    if (!s->begun && !picture__png_begin(job, s)) return;
    int error = picture__png_rows(job, s);
    if (error == PICTURE_PNG_STOPPED) return;
    if (error) return picture__png_error(job, error);
    image_reducer_end(&s->reducer);
    s->begun = false;
    job->phase = PICTURE_PHASE_DONE;
}

// The reduction given up where it stands.
void picture__png_drop(PicturePng *s) {
    if (s->begun) image_reducer_drop(&s->reducer);
    s->begun = false;
}

void picture__png_free(PicturePng *s) {
    if (!s) return;
    picture__png_drop(s);
    if (s->ctx) spng_ctx_free(s->ctx);
    free(s->row);
    free(s->head);
    free(s);
}
