// Pictures from outside the program: PNG by libspng, JPEG by libjpeg-turbo,
// both made for untrusted input, read in pieces from the caller's reader
// and row by row into the reduction. Every step asks the caller whether to
// go on, and a stopped decode goes on later from where it stopped: libjpeg
// suspends at the end of what it was given (an arithmetic-coded JPEG's
// decoder cannot, so that one is read whole first and its scans decoded a
// row of blocks at a time), and a PNG stops between its header's chunks or
// its rows.
#include <stdlib.h>
#include <string.h>

#include "lib/image_picture_internal.h"
#include "lib/string_builder.h"

// The first reason given is kept; the pixels are let go of at the end.
void picture__refuse(ImagePicture *job, u32 result, const char *why) {
    if (job->status.result != IMAGE_DECODED) return;
    job->status.result = result;
    cstr_copy(job->status.why, why, sizeof job->status.why);
}

bool picture__failed(const ImagePicture *job) { return job->status.result != IMAGE_DECODED; }

// The caller's word on going on; a stop is the step's result.
bool picture__stopped(ImagePicture *job) {
    if (!job->go_on || job->go_on(job->context)) return false;
    picture__refuse(job, IMAGE_STOPPED, "stopped");
    return true;
}

bool picture__too_large(ImagePicture *job, u32 width, u32 height) {
    if (width <= job->max_side && height <= job->max_side) return false;
    job->header_width = width;
    job->header_height = height;
    char why[64];
    format_buf(why, sizeof why, "% x % pixels", width, height);
    picture__refuse(job, IMAGE_TOO_LARGE, why);
    return true;
}

bool picture__begin(ImagePicture *job, ImageReducer *r, u32 width, u32 height, bool scattered) {
    JX_ASSERT(job->width <= width && job->height <= height);
    job->pixels = (u8 *)malloc((size_t)job->width * job->height * 4);
    if (!job->pixels || !image_reducer_begin(r, width, height, job->width, job->height, job->pixels, scattered)) {
        picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        return false;
    }
    return true;
}

// ---- the input ----


void input__skip(PictureInput *in, u64 count) {
    u32 held = input__held(in);
    u32 now = count < held ? (u32)count : held;
    in->start += now;
    in->skip += count - now;
}

bool input__more(PictureInput *in) {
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
    in->short_read = got < PICTURE_PIECE;
    return true;
}

bool input__need(PictureInput *in, u32 count) {
    while (input__held(in) < count)
        if (!input__more(in)) return false;
    return true;
}

u32 input__copy(PictureInput *in, u8 *out, u32 count) {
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

// A refused picture's reduction and result, let go of here and only here:
// a reduction given up writes nothing, so whatever step refused it, no row
// still pending reaches the freed result.
static void picture__let_go(ImagePicture *job) {
    if (job->png) picture__png_drop(job->png);
    if (job->jpeg) picture__jpeg_drop(job->jpeg);
    free(job->pixels);
    job->pixels = nullptr;
}

// What a step ended with, to the caller; a refusal ends the decode.
static u32 picture__outcome(ImagePicture *job, ImageDecodeStatus *status) {
    if (job->input.failed && !picture__failed(job) && job->phase == PICTURE_PHASE_DONE)
        picture__refuse(job, IMAGE_UNREADABLE, "not readable");
    u32 result = job->status.result;
    if (result == IMAGE_UNREADABLE || result == IMAGE_TOO_LARGE) {
        job->phase = PICTURE_PHASE_DONE;
        picture__let_go(job);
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

b32 image_picture_reads_whole(const ImagePicture *job) {
    return job->kind == PICTURE_KIND_JPEG && job->jpeg && job->phase == PICTURE_PHASE_PIXELS &&
           picture__jpeg_reads_whole(job->jpeg);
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
