// A JPEG from outside the program, through libjpeg-turbo: suspended at the
// end of what it was given (an arithmetic-coded one read whole first, its
// scans decoded a row of blocks at a time), its bands of rows into the
// reduction, and the result turned as its EXIF orientation says.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

#include "lib/image_picture_internal.h"
#include "lib/string_builder.h"

enum : u32 {
    // A progressive JPEG has about ten scans; thousands of tiny ones only
    // make its decoding cost minutes.
    IMAGE_JPEG_SCAN_MAX = 256,
};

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
void picture__orient(ImagePicture *job) {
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

// The next piece read after the bytes the decoder goes back to, the
// decoder pointed at them again.
static void picture__jpeg_read_on(PictureJpeg *j) {
    PictureInput *in = j->in;
    jpeg_source_mgr *src = &j->source;
    in->start = (u32)(src->next_input_byte - in->buffer);
    input__more(in);
    src->next_input_byte = input__at(in);
    src->bytes_in_buffer = input__held(in);
}

// After the decoder suspended: the caller is asked, then the next piece is
// read after the bytes the decoder goes back to. False when the caller
// said stop, or nothing more can be read (a read that fails, or too much
// held, refuses the picture; the end is the decoder's to see).
static bool picture__jpeg_more(ImagePicture *job, PictureJpeg *j) {
    if (picture__stopped(job)) return false;
    PictureInput *in = j->in;
    if (in->at_end) return true;
    picture__jpeg_read_on(j);
    if (in->full) {
        char why[120];
        if (in->hold_max > PICTURE_HELD_MAX)
            format_buf(why, sizeof why, "an arithmetic-coded JPEG over % MiB", in->hold_max >> 20);
        else
            cstr_copy(why, "not a readable JPEG (a segment too long)", sizeof why);
        picture__refuse(job, IMAGE_UNREADABLE, why);
        return false;
    }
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
    // Whether an arithmetic-coded picture must be read whole before its
    // rows is known once its end is: a short file's read that came short
    // is the whole of it, unless one more read says otherwise.
    PictureInput *in = j->in;
    if (cinfo->arith_code && in->short_read && !in->at_end && input__held(in) < PICTURE_PIECE)
        picture__jpeg_read_on(j);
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
void picture__jpeg_run(ImagePicture *job, bool header) {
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

void picture__jpeg_begin(ImagePicture *job) {
    PictureJpeg *j = job->jpeg = (PictureJpeg *)calloc(1, sizeof(PictureJpeg));
    if (!j) return picture__refuse(job, IMAGE_UNREADABLE, "no memory to decode it");
    j->in = &job->input;
    j->cinfo.err = jpeg_std_error(&j->error.manager);
    j->error.manager.error_exit = picture__jpeg_fail;
    j->error.manager.emit_message = picture__jpeg_message;
    j->error.manager.output_message = picture__jpeg_quiet;
}

bool picture__jpeg_reads_whole(const PictureJpeg *j) {
    return j->created && j->cinfo.arith_code && !j->whole && !j->in->at_end;
}

// The reduction given up where it stands.
void picture__jpeg_drop(PictureJpeg *j) {
    if (j->begun) image_reducer_drop(&j->reducer);
    j->begun = false;
}

void picture__jpeg_free(PictureJpeg *j) {
    if (!j) return;
    picture__jpeg_drop(j);
    if (j->created) jpeg_destroy_decompress(&j->cinfo);
    free(j->band);
    free(j->rgba);
    free(j);
}
