// Fuzzes the path of a picture from outside: its bytes through the PNG and
// JPEG decoders and the reduction, once at full size and once reduced to a
// small box (which takes a JPEG through its scaled decoding and, with an
// EXIF orientation, its turn); the same bytes once more dribbled in small
// reads with the decode stopped every few steps and asked again, which must
// end as the decode in one go did (the same result, the same pixels); and
// the EXIF orientation reader on the bytes as an APP1 segment's.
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

// Says stop once every `every` + 1 asks.
struct Stops {
    u32 asked, every;
};

static b32 stops_go_on(void *context) {
    Stops *s = (Stops *)context;
    return ++s->asked % (s->every + 1) != 0;
}

static void picture_stepwise(const uint8_t *data, size_t size, u32 cover, const u8 *whole, u32 whole_w, u32 whole_h,
                             const ImageDecodeStatus *whole_status) {
    static const u32 STEPS[3] = {13, 509, 32768};
    Dribble d = {data, size, 0, STEPS[size % 3]};
    Stops stops = {0, 1 + (u32)(size % 5)};
    ImagePictureReader reader = {dribble_read, dribble_skip, &d};
    ImageDecodeOptions options = {0, FUZZ_SIDE_MAX, cover, cover, stops_go_on, &stops};
    ImagePicture *picture = image_picture_open(&reader, &options);
    if (!picture) return;
    u32 w = 0, h = 0;
    ImageDecodeStatus status;
    u8 *pixels = nullptr;
    do pixels = image_picture_decode(picture, &w, &h, &status);
    while (status.result == IMAGE_STOPPED);
    image_picture_close(picture);
    // Stopping and going on changes nothing of what comes out.
    if (status.result != whole_status->result || w != whole_w || h != whole_h) __builtin_trap();
    if ((pixels != nullptr) != (whole != nullptr)) __builtin_trap();
    if (pixels && memcmp(pixels, whole, (size_t)w * h * 4) != 0) __builtin_trap();
    image_free(pixels);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFFu) return 0;
    u32 w = 0, h = 0;
    ImageDecodeStatus status;
    image_free(picture_decode(data, size, 0, 0, &w, &h, &status));
    u8 *pixels = picture_decode(data, size, 37, 23, &w, &h, &status);
    // The reduction to a square box, as the stepwise decode asks for.
    image_free(pixels);
    pixels = picture_decode(data, size, 29, 29, &w, &h, &status);
    picture_stepwise(data, size, 29, pixels, w, h, &status);
    image_free(pixels);
    // Any answer is fine so long as it is one of the nine and nothing
    // outside the bytes was read.
    if (image_exif_orientation(data, (u32)size) > 8) __builtin_trap();
    return 0;
}
