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
    // Bounds on the chunks the decoder keeps (the palette and its
    // transparency); the others never reach it.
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
    u32 orientation;           // EXIF's, 1 to 8
    u8 *pixels;                // the result, the caller's once done
    ImageDecodeStatus *status; // never null here
    b32 (*go_on)(void *context);
    void *context;
    bool header_only; // stop once the header's size is known
};

// The first reason given is kept; the pixels are let go of at the end.
static void picture__refuse(ImagePictureJob *job, u32 result, const char *why) {
    if (job->status->result != IMAGE_DECODED) return;
    job->status->result = result;
    cstr_copy(job->status->why, why, sizeof job->status->why);
}

// The caller's word on going on; a stop is the job's result.
static bool picture__stopped(ImagePictureJob *job) {
    if (!job->go_on || job->go_on(job->context)) return false;
    picture__refuse(job, IMAGE_STOPPED, "stopped");
    return true;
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

enum : int {
    // The caller stopped the decode: no error of the picture's.
    PICTURE_PNG_STOPPED = -100,
};

// Rows one at a time into the reduction; an interlaced picture's rows come
// pass by pass, each with its own columns.
static int picture__png_rows(ImagePictureJob *job, spng_ctx *ctx, ImageReducer *r, u8 *row, u32 width,
                             bool interlaced) {
    int error = 0;
    do {
        if (picture__stopped(job)) return PICTURE_PNG_STOPPED;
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
static int picture__png_whole(ImagePictureJob *job, spng_ctx *ctx, ImageReducer *r, const spng_ihdr *ihdr) {
    u64 row_bytes = (u64)ihdr->width * 4;
    u8 *all = (u8 *)malloc(row_bytes * ihdr->height);
    if (!all) return SPNG_EMEM;
    int error = 0;
    do {
        if (picture__stopped(job)) {
            error = PICTURE_PNG_STOPPED;
            break;
        }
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
        error = picture__png_whole(job, ctx, &r, ihdr);
    } else {
        u8 *row = (u8 *)malloc((size_t)ihdr->width * 4);
        error = row ? picture__png_rows(job, ctx, &r, row, ihdr->width, interlaced) : SPNG_EMEM;
        free(row);
    }
    if (error && error != PICTURE_PNG_STOPPED) picture__png_error(job, error);
    image_reducer_end(&r);
}

// The file as the decoder reads it: every chunk that makes the pixels
// passes, and the others (text, metadata, profiles, the frames of an
// animation) are stepped over unread. The decoder's chunk limits then bound
// what it keeps without refusing a picture for its notes: thousands of text
// chunks, or one that would inflate to gigabytes, cost nothing. Damage
// passes on as it is, for the decoder to find.
struct PicturePngStream {
    const u8 *bytes;
    u32 size;
    u32 at;    // the next byte of the file to look at
    u32 keep;  // bytes from `at` on to hand over before the next chunk
    u32 seen;  // chunks met
};

static u32 picture__be32(const u8 *b) { return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]; }

static bool picture__png_letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A well-formed ancillary chunk (its type's first letter lower case) other
// than tRNS, the one the pixels are made with. The first chunk always
// passes: a file must open with its header.
static bool picture__png_skipped(const PicturePngStream *s, const u8 *type) {
    for (u32 i = 0; i < 4; i++)
        if (!picture__png_letter(type[i])) return false;
    return s->seen > 0 && (type[0] & 0x20) && memcmp(type, "tRNS", 4) != 0;
}

// Moves to the next chunk that passes; keep stays 0 at the end of the file.
static void picture__png_next_chunk(PicturePngStream *s) {
    while (s->at < s->size) {
        u32 left = s->size - s->at;
        const u8 *chunk = s->bytes + s->at;
        // Length, type, data and CRC; a chunk cut short passes as it is.
        u64 total = left >= 12 ? 12 + (u64)picture__be32(chunk) : (u64)left + 1;
        if (total > left) {
            s->keep = left;
            return;
        }
        bool skipped = picture__png_skipped(s, chunk + 4);
        s->seen++;
        if (!skipped) {
            s->keep = (u32)total;
            return;
        }
        s->at += (u32)total;
    }
}

static int picture__png_read(spng_ctx *, void *user, void *dest, size_t length) {
    PicturePngStream *s = (PicturePngStream *)user;
    u8 *out = (u8 *)dest;
    while (length > 0) {
        if (s->keep == 0) picture__png_next_chunk(s);
        if (s->keep == 0) return SPNG_IO_EOF;
        u32 n = length < s->keep ? (u32)length : s->keep;
        memcpy(out, s->bytes + s->at, n);
        out += n;
        length -= n;
        s->at += n;
        s->keep -= n;
    }
    return 0;
}

static void picture__png(ImagePictureJob *job) {
    spng_ctx *ctx = spng_ctx_new(0);
    if (!ctx) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    spng_set_image_limits(ctx, job->max_side, job->max_side);
    spng_set_chunk_limits(ctx, IMAGE_PNG_CHUNK_MAX, IMAGE_PNG_CHUNK_CACHE_MAX);
    spng_set_option(ctx, SPNG_CHUNK_COUNT_LIMIT, IMAGE_PNG_CHUNK_COUNT_MAX);
    // The signature passes first, as it is.
    PicturePngStream stream = {job->bytes, job->size, 0, 8, 0};
    spng_set_png_stream(ctx, picture__png_read, &stream);
    spng_ihdr ihdr = {};
    int error = spng_get_ihdr(ctx, &ihdr);
    if (error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT) {
        // The header's size, read where every PNG keeps it.
        bool read = job->size >= 24;
        u32 w = read ? picture__be32(job->bytes + 16) : 0;
        u32 h = read ? picture__be32(job->bytes + 20) : 0;
        if (!read || !picture__too_large(job, w, h)) picture__png_error(job, error);
    } else if (error) {
        picture__png_error(job, error);
    } else if (!picture__too_large(job, ihdr.width, ihdr.height)) {
        picture__png_pixels(ctx, job, &ihdr);
    }
    spng_ctx_free(ctx);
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
static void picture__orient(ImagePictureJob *job) {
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
    bool stopped;
    ImagePictureJob *job;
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

// Called as the decoder works through its input and its rows.
static void picture__jpeg_progress(j_common_ptr cinfo) {
    j_decompress_ptr d = (j_decompress_ptr)cinfo;
    PictureJpegError *e = (PictureJpegError *)cinfo->err;
    if (d->input_scan_number > (int)IMAGE_JPEG_SCAN_MAX) {
        format_buf(e->why, sizeof e->why, "more than % scans", (u32)IMAGE_JPEG_SCAN_MAX);
        longjmp(e->back, 1);
    }
    if (!picture__stopped(e->job)) return;
    e->stopped = true;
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
    u32 orientation; // the first one an APP1 segment's Exif data named; 0: none yet
    u8 app1[65536];  // the APP1 segment being read (one is at most 65533 bytes)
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

// Up to `count` bytes of the segment being read into `out`; how many there
// were. A memory source never suspends: at its end it hands over an end of
// image, and the decoder's warning marks the picture cut short.
static u32 picture__jpeg_read(j_decompress_ptr cinfo, u8 *out, u32 count) {
    jpeg_source_mgr *src = cinfo->src;
    u32 done = 0;
    while (done < count) {
        if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo)) break;
        u32 n = src->bytes_in_buffer < count - done ? (u32)src->bytes_in_buffer : count - done;
        if (out) memcpy(out + done, src->next_input_byte, n);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        done += n;
    }
    return done;
}

// Each APP1 segment as the header is read: until one's Exif data names an
// orientation, a segment is read into the one buffer and looked at; the
// rest are stepped over. Saving the segments instead (jpeg_save_markers)
// keeps every one of them in a list each new one is added to the end of:
// a file of millions of empty segments took minutes and hundreds of MB.
static boolean picture__jpeg_app1(j_decompress_ptr cinfo) {
    PictureJpeg *j = (PictureJpeg *)cinfo->client_data;
    u8 length[2] = {};
    if (picture__jpeg_read(cinfo, length, 2) < 2) return TRUE;
    u32 left = (u32)length[0] << 8 | length[1];
    left = left > 2 ? left - 2 : 0;
    if (!j->orientation) {
        u32 got = picture__jpeg_read(cinfo, j->app1, left);
        j->orientation = image_exif_orientation(j->app1, got);
        return TRUE;
    }
    if (left) (*cinfo->src->skip_input_data)(cinfo, (long)left);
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
    cinfo->client_data = j;
    jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, picture__jpeg_app1);
    jpeg_read_header(cinfo, TRUE);
    if (job->header_only) {
        job->header_width = cinfo->image_width;
        job->header_height = cinfo->image_height;
        return;
    }
    if (picture__too_large(job, cinfo->image_width, cinfo->image_height)) return;
    bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // A quarter turn shows the stored rows as columns: the box to cover is
    // turned with it, so the reduction (and the decoder's own scale) is
    // chosen for the picture as it will stand.
    job->orientation = j->orientation ? j->orientation : 1;
    if (job->orientation >= 5) {
        u32 w = job->cover_width;
        job->cover_width = job->cover_height;
        job->cover_height = w;
    }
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
    j->error.job = job;
    if (setjmp(j->error.back) == 0) {
        picture__jpeg_decode(job, j);
        return;
    }
    if (j->error.stopped) return; // the job says so already
    char why[120];
    format_buf(why, sizeof why, "not a readable JPEG (%)", (const char *)j->error.why);
    picture__refuse(job, IMAGE_UNREADABLE, why);
}

static void picture__jpeg(ImagePictureJob *job) {
    PictureJpeg *j = (PictureJpeg *)calloc(1, sizeof(PictureJpeg));
    if (!j) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    job->orientation = 1;
    picture__jpeg_run(job, j);
    if (j->begun) image_reducer_end(&j->reducer);
    jpeg_destroy_decompress(&j->cinfo);
    free(j->band);
    free(j->rgba);
    free(j);
    if (job->status->result == IMAGE_DECODED && job->pixels) picture__orient(job);
}

// ---- the door ----

static bool picture__is_png(const u8 *b, u32 size) { return size >= 8 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0; }
static bool picture__is_jpeg(const u8 *b, u32 size) { return size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

b32 image_is_picture(const void *bytes, u32 size) {
    return bytes && (picture__is_png((const u8 *)bytes, size) || picture__is_jpeg((const u8 *)bytes, size));
}

b32 image_picture_size(const void *bytes, u32 size, u32 *width, u32 *height) {
    const u8 *b = (const u8 *)bytes;
    *width = *height = 0;
    if (!b) return 0;
    if (picture__is_png(b, size)) {
        // Every PNG opens with its header chunk.
        if (size < 24 || memcmp(b + 12, "IHDR", 4) != 0) return 0;
        *width = picture__be32(b + 16);
        *height = picture__be32(b + 20);
    } else if (picture__is_jpeg(b, size)) {
        ImageDecodeStatus status = {};
        ImagePictureJob job = {};
        job.bytes = b;
        job.size = size;
        job.status = &status;
        job.header_only = true;
        picture__jpeg(&job);
        if (status.result == IMAGE_DECODED) *width = job.header_width, *height = job.header_height;
    }
    return *width && *height;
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
        job.go_on = options->go_on;
        job.context = options->context;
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
