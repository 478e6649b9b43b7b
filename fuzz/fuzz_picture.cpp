// Fuzzes the path of a picture from outside: its bytes through the PNG and
// JPEG decoders and the reduction, once at full size and once reduced to a
// small box (which takes a JPEG through its scaled decoding and, with an
// EXIF orientation, its turn); the same bytes again in 32 KiB and in small
// reads, stopped every few steps and not, held to what stepping promises
// (picture_stepwise); and the EXIF orientation reader on the bytes as an
// APP1 segment's.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/image_decode.h"

// A limit well below the program's keeps each input's memory small.
constexpr u32 FUZZ_SIDE_MAX = 1024;

static u8 *picture_decode(const uint8_t *data, size_t size, u32 cover_width, u32 cover_height, u32 *w, u32 *h,
                          ImageDecodeStatus *status) {
    ImageDecodeOptions options = {0, FUZZ_SIDE_MAX, cover_width, cover_height, nullptr, nullptr};
    u8 *pixels = image_decode_picture(data, (u32)size, &options, w, h, status);
    if (!pixels) return nullptr;
    // Every pixel of the result must be there to read.
    volatile u8 sink = pixels[0] ^ pixels[(u64)*w * *h * 4 - 1];
    (void)sink;
    return pixels;
}

// A reader that hands over at most `step` bytes a read.
struct Dribble {
    const u8 *bytes;
    u64 size, at;
    u32 step;
};

static i64 dribble_read(void *context, void *dest, u32 size) {
    Dribble *d = (Dribble *)context;
    u64 n = d->size - d->at;
    if (n > size) n = size;
    if (n > d->step) n = d->step;
    memcpy(dest, d->bytes + d->at, n);
    d->at += n;
    return (i64)n;
}

static b32 dribble_skip(void *context, u64 size) {
    Dribble *d = (Dribble *)context;
    d->at = d->size - d->at < size ? d->size : d->at + size;
    return 1;
}

// Says stop once every `every` + 1 asks; never for 0.
struct Stops {
    u32 asked, every;
};

static b32 stops_go_on(void *context) {
    Stops *s = (Stops *)context;
    return !s->every || ++s->asked % (s->every + 1) != 0;
}

// What a decode gave.
struct Decoded {
    u8 *pixels;
    u32 width, height;
    ImageDecodeStatus status;
};

// The bytes decoded to cover a square box through reads of at most `step`
// bytes, stopped every few steps when `every` is not 0 and asked again
// after each stop until the decode ends.
static Decoded picture_read_by(const uint8_t *data, size_t size, u32 step, u32 every, u32 cover) {
    Decoded out = {};
    Dribble d = {data, size, 0, step};
    Stops stops = {0, every};
    ImagePictureReader reader = {dribble_read, dribble_skip, &d};
    ImageDecodeOptions options = {0, FUZZ_SIDE_MAX, cover, cover, stops_go_on, &stops};
    ImagePicture *picture = image_picture_open(&reader, &options);
    if (!picture) __builtin_trap();
    do out.pixels = image_picture_decode(picture, &out.width, &out.height, &out.status);
    while (out.status.result == IMAGE_STOPPED);
    image_picture_close(picture);
    return out;
}

// Whether two decodes came to the same end: refused or not (and how), the
// same size, and with `pixels`, the same pixels.
static bool picture_alike(const Decoded &a, const Decoded &b, bool pixels) {
    if (a.status.result != b.status.result || a.width != b.width || a.height != b.height) return false;
    if ((a.pixels != nullptr) != (b.pixels != nullptr)) return false;
    return !pixels || !a.pixels || memcmp(a.pixels, b.pixels, (size_t)a.width * a.height * 4) == 0;
}

// Stopping and going on never changes what comes out, so decodes that read
// alike agree in everything, stopped or not: the one in one go (the 32 KiB
// pieces a file is read in) with one that stops every few steps, and two of
// small reads. How the bytes arrive never changes whether a picture decodes
// or its size; but libjpeg-turbo decodes damaged data apart when it holds
// enough bytes for its fast Huffman path and when it does not, often
// without a warning that would tell, so only a PNG (whose decoder is handed
// the same bytes in the same calls whatever the pieces) must keep its
// pixels across read sizes.
static void picture_stepwise(const uint8_t *data, size_t size, u32 cover, const Decoded &whole) {
    static const u32 SMALL_STEPS[2] = {13, 509};
    u32 every = 1 + (u32)(size % 5);
    Decoded pieces = picture_read_by(data, size, 32u << 10, every, cover);
    if (!picture_alike(pieces, whole, true)) __builtin_trap();
    u32 step = SMALL_STEPS[size % 2];
    Decoded small = picture_read_by(data, size, step, 0, cover);
    Decoded small_stopped = picture_read_by(data, size, step, every, cover);
    if (!picture_alike(small, small_stopped, true)) __builtin_trap();
    bool png = size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    if (!picture_alike(small, whole, png)) __builtin_trap();
    image_free(pieces.pixels);
    image_free(small.pixels);
    image_free(small_stopped.pixels);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFFu) return 0;
    u32 w = 0, h = 0;
    ImageDecodeStatus status;
    image_free(picture_decode(data, size, 0, 0, &w, &h, &status));
    u8 *pixels = picture_decode(data, size, 37, 23, &w, &h, &status);
    // The reduction to a square box, as the stepwise decode asks for.
    image_free(pixels);
    Decoded whole = {};
    whole.pixels = picture_decode(data, size, 29, 29, &whole.width, &whole.height, &whole.status);
    picture_stepwise(data, size, 29, whole);
    image_free(whole.pixels);
    // Any answer is fine so long as it is one of the nine and nothing
    // outside the bytes was read.
    if (image_exif_orientation(data, (u32)size) > 8) __builtin_trap();
    return 0;
}
