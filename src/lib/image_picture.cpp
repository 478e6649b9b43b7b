// Pictures from outside the program: PNG by libspng, JPEG by libjpeg-turbo,
// both made for untrusted input, read row by row into the reduction.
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
    // No chunk beside the pixels (text, profile, metadata) a picture needs
    // is larger, nor all of them together.
    IMAGE_PNG_CHUNK_MAX = 4u << 20,
    IMAGE_PNG_CHUNK_CACHE_MAX = 8u << 20,
    IMAGE_PNG_CHUNK_COUNT_MAX = 1024,
    // A progressive JPEG has about ten scans; thousands of tiny ones only
    // make its decoding cost minutes.
    IMAGE_JPEG_SCAN_MAX = 256,
};

struct ImagePictureJob {
    const u8 *bytes;
    u32 size;
    u32 max_side;
    u32 cover_width, cover_height;
    u32 width, height;         // the result's
    u32 header_width, header_height;
    u8 *pixels;                // the result, the caller's once done
    ImageDecodeStatus *status; // never null here
};

// The first reason given is kept; the pixels are let go of at the end.
static void picture__refuse(ImagePictureJob *job, u32 result, const char *why) {
    if (job->status->result != IMAGE_DECODED) return;
    job->status->result = result;
    cstr_copy(job->status->why, why, sizeof job->status->why);
}

static bool picture__too_large(ImagePictureJob *job, u32 width, u32 height) {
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
static bool picture__begin(ImagePictureJob *job, ImageReducer *r, u32 width, u32 height, bool scattered) {
    JX_ASSERT(job->width <= width && job->height <= height);
    job->pixels = (u8 *)malloc((size_t)job->width * job->height * 4);
    if (!job->pixels || !image_reducer_begin(r, width, height, job->width, job->height, job->pixels, scattered)) {
        picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
        return false;
    }
    return true;
}

// ---- PNG ----

static void picture__png_error(ImagePictureJob *job, int error) {
    char why[120];
    format_buf(why, sizeof why, "not a readable PNG (%)", spng_strerror(error));
    picture__refuse(job, IMAGE_UNREADABLE, why);
}

// The Adam7 passes: the first column and row of each, and the steps.
static const u8 PICTURE_ADAM7[7][4] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4}, {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

// Rows one at a time into the reduction; an interlaced picture's rows come
// pass by pass, each with its own columns.
static int picture__png_rows(spng_ctx *ctx, ImageReducer *r, u8 *row, u32 width, bool interlaced) {
    int error = 0;
    do {
        spng_row_info info = {};
        error = spng_get_row_info(ctx, &info);
        // A picture whose last passes are empty (a row or two high) ends
        // without its last row saying so.
        if (error == SPNG_EOI) return 0;
        if (error) return error;
        error = spng_decode_row(ctx, row, (size_t)width * 4);
        if (error && error != SPNG_EOI) return error;
        if (info.row_num >= r->height || info.pass < 0 || info.pass > 6) return SPNG_EINTERNAL;
        const u8 *pass = PICTURE_ADAM7[interlaced ? info.pass : 6];
        image_reducer_row(r, info.row_num, row, interlaced ? pass[0] : 0, interlaced ? pass[1] : 1);
    } while (error != SPNG_EOI);
    return 0;
}

// An interlaced picture decoded whole, then reduced in order: for when the
// sums of every result pixel would weigh more than the picture.
static int picture__png_whole(spng_ctx *ctx, ImageReducer *r, const spng_ihdr *ihdr) {
    u64 row_bytes = (u64)ihdr->width * 4;
    u8 *all = (u8 *)malloc(row_bytes * ihdr->height);
    if (!all) return SPNG_EMEM;
    int error = 0;
    do {
        spng_row_info info = {};
        error = spng_get_row_info(ctx, &info);
        if (!error && info.row_num >= ihdr->height) error = SPNG_EINTERNAL;
        if (!error) error = spng_decode_row(ctx, all + info.row_num * row_bytes, row_bytes);
    } while (!error);
    if (error == SPNG_EOI) {
        error = 0;
        for (u32 y = 0; y < ihdr->height; y++) image_reducer_row(r, y, all + y * row_bytes, 0, 1);
    }
    free(all);
    return error;
}

static void picture__png_pixels(spng_ctx *ctx, ImagePictureJob *job, const spng_ihdr *ihdr) {
    bool interlaced = ihdr->interlace_method == SPNG_INTERLACE_ADAM7;
    image_cover_size(ihdr->width, ihdr->height, job->cover_width, job->cover_height, &job->width, &job->height);
    // An interlaced picture's passes each touch every part of it: its sums
    // are kept for every result pixel at once, unless those would weigh more
    // than the picture itself, which is then decoded whole.
    bool scattered = interlaced && (job->width != ihdr->width || job->height != ihdr->height);
    bool whole =
        scattered && image_reducer_grid_bytes(job->width, job->height) > (u64)ihdr->width * ihdr->height * 4;
    int error = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (error) return picture__png_error(job, error);
    ImageReducer r;
    if (!picture__begin(job, &r, ihdr->width, ihdr->height, scattered && !whole)) return;
    if (whole) {
        error = picture__png_whole(ctx, &r, ihdr);
    } else {
        u8 *row = (u8 *)malloc((size_t)ihdr->width * 4);
        error = row ? picture__png_rows(ctx, &r, row, ihdr->width, interlaced) : SPNG_EMEM;
        free(row);
    }
    if (error) picture__png_error(job, error);
    image_reducer_end(&r);
}

static void picture__png(ImagePictureJob *job) {
    spng_ctx *ctx = spng_ctx_new(0);
    if (!ctx) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    spng_set_image_limits(ctx, job->max_side, job->max_side);
    spng_set_chunk_limits(ctx, IMAGE_PNG_CHUNK_MAX, IMAGE_PNG_CHUNK_CACHE_MAX);
    spng_set_option(ctx, SPNG_CHUNK_COUNT_LIMIT, IMAGE_PNG_CHUNK_COUNT_MAX);
    spng_set_png_buffer(ctx, job->bytes, job->size);
    spng_ihdr ihdr = {};
    int error = spng_get_ihdr(ctx, &ihdr);
    if (error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT) {
        // The header's size, read where every PNG keeps it.
        const u8 *b = job->bytes + 16;
        bool read = job->size >= 24;
        u32 w = read ? (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3] : 0;
        u32 h = read ? (u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7] : 0;
        if (!read || !picture__too_large(job, w, h)) picture__png_error(job, error);
    } else if (error) {
        picture__png_error(job, error);
    } else if (!picture__too_large(job, ihdr.width, ihdr.height)) {
        picture__png_pixels(ctx, job, &ihdr);
    }
    spng_ctx_free(ctx);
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

static void picture__jpeg_progress(j_common_ptr cinfo) {
    j_decompress_ptr d = (j_decompress_ptr)cinfo;
    if (d->input_scan_number <= (int)IMAGE_JPEG_SCAN_MAX) return;
    PictureJpegError *e = (PictureJpegError *)cinfo->err;
    format_buf(e->why, sizeof e->why, "more than % scans", (u32)IMAGE_JPEG_SCAN_MAX);
    longjmp(e->back, 1);
}

struct PictureJpeg {
    jpeg_decompress_struct cinfo;
    PictureJpegError error;
    jpeg_progress_mgr progress;
    ImageReducer reducer;
    bool begun;
    u8 *band; // rows as the decoder gives them
    u8 *rgba; // one row of them as RGBA, for a CMYK picture
};

// The smallest of the decoder's own reductions (1/8, 1/4, 1/2) whose
// picture still covers the result, so the reduction gets the fewest rows.
static void picture__jpeg_scale(ImagePictureJob *job, jpeg_decompress_struct *cinfo) {
    image_cover_size(cinfo->image_width, cinfo->image_height, job->cover_width, job->cover_height, &job->width,
                     &job->height);
    for (u32 denom = 8; denom >= 1; denom /= 2) {
        cinfo->scale_num = 1;
        cinfo->scale_denom = denom;
        jpeg_calc_output_dimensions(cinfo);
        if (cinfo->output_width >= job->width && cinfo->output_height >= job->height) return;
    }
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

// Everything from here to the end of the decode may jump back to
// picture__jpeg_run's setjmp: it holds no object with a destructor, and
// what it makes lives in `j`, which the caller frees.
static void picture__jpeg_decode(ImagePictureJob *job, PictureJpeg *j) {
    jpeg_decompress_struct *cinfo = &j->cinfo;
    jpeg_create_decompress(cinfo);
    // Enough for the coefficients of the largest picture it takes in four
    // components, which a progressive picture holds whole.
    cinfo->mem->max_memory_to_use = (long)((u64)job->max_side * job->max_side * 4 * 2 + (16u << 20));
    j->progress.progress_monitor = picture__jpeg_progress;
    cinfo->progress = &j->progress;
    jpeg_mem_src(cinfo, job->bytes, job->size);
    jpeg_read_header(cinfo, TRUE);
    if (picture__too_large(job, cinfo->image_width, cinfo->image_height)) return;
    bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    picture__jpeg_scale(job, cinfo);
    jpeg_start_decompress(cinfo);
    u32 width = cinfo->output_width, height = cinfo->output_height;
    u32 band_rows = cinfo->rec_outbuf_height > 0 ? (u32)cinfo->rec_outbuf_height : 1;
    j->band = (u8 *)malloc((size_t)width * 4 * band_rows);
    if (cmyk) j->rgba = (u8 *)malloc((size_t)width * 4);
    if (!j->band || (cmyk && !j->rgba)) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    // The result keeps the size asked for, whatever the decoder's scale.
    if (!picture__begin(job, &j->reducer, width, height, false)) return;
    j->begun = true;
    JSAMPROW rows[16];
    if (band_rows > 16) band_rows = 16;
    for (u32 i = 0; i < band_rows; i++) rows[i] = j->band + (u64)i * width * 4;
    while (cinfo->output_scanline < height) {
        u32 first = cinfo->output_scanline;
        u32 got = jpeg_read_scanlines(cinfo, rows, band_rows);
        if (got == 0) break;
        for (u32 i = 0; i < got; i++) {
            const u8 *row = rows[i];
            if (cmyk) {
                picture__cmyk_row(row, j->rgba, width);
                row = j->rgba;
            }
            image_reducer_row(&j->reducer, first + i, row, 0, 1);
        }
    }
    if (cinfo->output_scanline < height || j->error.truncated) return picture__refuse(job, IMAGE_UNREADABLE, "a JPEG cut short");
    jpeg_finish_decompress(cinfo);
    if (j->error.truncated) picture__refuse(job, IMAGE_UNREADABLE, "a JPEG cut short");
}

static void picture__jpeg_run(ImagePictureJob *job, PictureJpeg *j) {
    j->cinfo.err = jpeg_std_error(&j->error.manager);
    j->error.manager.error_exit = picture__jpeg_fail;
    j->error.manager.emit_message = picture__jpeg_message;
    j->error.manager.output_message = picture__jpeg_quiet;
    if (setjmp(j->error.back) == 0) {
        picture__jpeg_decode(job, j);
        return;
    }
    char why[120];
    format_buf(why, sizeof why, "not a readable JPEG (%)", (const char *)j->error.why);
    picture__refuse(job, IMAGE_UNREADABLE, why);
}

static void picture__jpeg(ImagePictureJob *job) {
    PictureJpeg *j = (PictureJpeg *)calloc(1, sizeof(PictureJpeg));
    if (!j) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    picture__jpeg_run(job, j);
    if (j->begun) image_reducer_end(&j->reducer);
    jpeg_destroy_decompress(&j->cinfo);
    free(j->band);
    free(j->rgba);
    free(j);
}

// ---- the door ----

static bool picture__is_png(const u8 *b, u32 size) { return size >= 8 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0; }
static bool picture__is_jpeg(const u8 *b, u32 size) { return size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

b32 image_is_picture(const void *bytes, u32 size) {
    return bytes && (picture__is_png((const u8 *)bytes, size) || picture__is_jpeg((const u8 *)bytes, size));
}

u8 *image_decode_picture(const void *bytes, u32 size, const ImageDecodeOptions *options, u32 *width, u32 *height,
                         ImageDecodeStatus *status) {
    ImageDecodeStatus ignored;
    ImagePictureJob job = {};
    job.bytes = (const u8 *)bytes;
    job.size = bytes ? size : 0;
    job.max_side = options && options->max_side ? options->max_side : (u32)IMAGE_DECODE_SIDE_MAX;
    if (options) {
        job.cover_width = options->cover_width;
        job.cover_height = options->cover_height;
    }
    job.status = status ? status : &ignored;
    *job.status = {};
    if (picture__is_png(job.bytes, job.size)) picture__png(&job);
    else if (picture__is_jpeg(job.bytes, job.size)) picture__jpeg(&job);
    else picture__refuse(&job, IMAGE_UNREADABLE, "not a supported picture");
    if (job.status->result != IMAGE_DECODED || !job.pixels) {
        free(job.pixels);
        bool too_large = job.status->result == IMAGE_TOO_LARGE;
        *width = too_large ? job.header_width : 0;
        *height = too_large ? job.header_height : 0;
        return nullptr;
    }
    if (options && (options->flags & IMAGE_DECODE_FLIP_Y)) image_flip_rows(job.pixels, job.width, job.height);
    *width = job.width;
    *height = job.height;
    return job.pixels;
}
