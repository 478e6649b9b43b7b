// Encoded images (PNG, JPEG, BMP, HDR, ... as stb_image reads them) decoded
// into RGBA8 pixels. The one place the image decoder is compiled.
#pragma once
#include "lib/base.h"

enum : u32 {
    IMAGE_DECODE_FLIP_Y = 1,             // bottom row first
    IMAGE_DECODE_PNG_JPEG_BMP_ONLY = 2,  // refuse every other format
};

// Tightly packed RGBA8 pixels of width x height, or null when the bytes are
// no image it can read. Free them with image_free.
u8 *image_decode_rgba8(const void *bytes, u32 size, u32 flags, u32 *width, u32 *height);
void image_free(u8 *pixels);
