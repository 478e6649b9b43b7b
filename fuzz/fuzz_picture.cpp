// Fuzzes the path of a picture from outside: its bytes through the PNG and
// JPEG decoders and the reduction, once at full size and once reduced to a
// small box (which takes a JPEG through its scaled decoding and, with an
// EXIF orientation, its turn), and the EXIF orientation reader on the bytes
// as an APP1 segment's.
#include <stddef.h>
#include <stdint.h>

#include "lib/image_decode.h"

static void picture_decode(const uint8_t *data, size_t size, u32 cover_width, u32 cover_height) {
    // A limit well below the program's keeps each input's memory small.
    ImageDecodeOptions options = {0, 1024, cover_width, cover_height, nullptr, nullptr};
    ImageDecodeStatus status;
    u32 w = 0, h = 0;
    u8 *pixels = image_decode_picture(data, (u32)size, &options, &w, &h, &status);
    if (!pixels) return;
    // Every pixel of the result must be there to read.
    volatile u8 sink = pixels[0] ^ pixels[(u64)w * h * 4 - 1];
    (void)sink;
    image_free(pixels);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x7FFFFFFFu) return 0;
    picture_decode(data, size, 0, 0);
    picture_decode(data, size, 37, 23);
    // Any answer is fine so long as it is one of the nine and nothing
    // outside the bytes was read.
    if (image_exif_orientation(data, (u32)size) > 8) __builtin_trap();
    return 0;
}
