#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ASSERT(x) JX_ASSERT(x)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wmissing-declarations"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wundef"
#include "lib/base.h"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <string.h>

#include "lib/image_decode.h"

static bool image__png_jpeg_or_bmp(const u8 *b, u32 size) {
    if (size >= 8 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return true;
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
    return size >= 2 && b[0] == 'B' && b[1] == 'M';
}

b32 image_header_size(const void *bytes, u32 size, u32 flags, u32 *width, u32 *height) {
    *width = *height = 0;
    if (!bytes || size == 0 || size > 0x7FFFFFFFu) return 0;
    if ((flags & IMAGE_DECODE_PNG_JPEG_BMP_ONLY) && !image__png_jpeg_or_bmp((const u8 *)bytes, size)) return 0;
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels) || w <= 0 || h <= 0) return 0;
    *width = (u32)w;
    *height = (u32)h;
    return 1;
}

// Row order reversed in place, for a caller that wants the bottom row first.
static void image__flip_rows(u8 *pixels, u32 width, u32 height) {
    u64 row = (u64)width * 4;
    u8 *top = pixels, *bottom = pixels + (u64)(height - 1) * row;
    for (; top < bottom; top += row, bottom -= row) {
        for (u64 i = 0; i < row; i++) {
            u8 t = top[i];
            top[i] = bottom[i];
            bottom[i] = t;
        }
    }
}

static u8 *image__refuse(u32 *result, u32 why) {
    if (result) *result = why;
    return nullptr;
}

u8 *image_decode_rgba8(const void *bytes, u32 size, const ImageDecodeOptions *options, u32 *width, u32 *height,
                       u32 *result) {
    u32 flags = options ? options->flags : 0;
    u32 max_side = options && options->max_side ? options->max_side : (u32)IMAGE_DECODE_SIDE_MAX;
    u32 w = 0, h = 0;
    if (!image_header_size(bytes, size, flags, &w, &h)) {
        *width = *height = 0;
        return image__refuse(result, IMAGE_UNREADABLE);
    }
    if (w > max_side || h > max_side) {
        *width = w;
        *height = h;
        return image__refuse(result, IMAGE_TOO_LARGE);
    }
    *width = *height = 0;
    int dw = 0, dh = 0, channels = 0;
    // stb's own flip switch is one word for the whole process: it stays off,
    // and a flip is done here on this call's pixels.
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes, (int)size, &dw, &dh, &channels, 4);
    if (!pixels) return image__refuse(result, IMAGE_UNREADABLE);
    // The decoder must agree with the header it was judged by.
    if (dw <= 0 || dh <= 0 || (u32)dw != w || (u32)dh != h) {
        stbi_image_free(pixels);
        return image__refuse(result, IMAGE_UNREADABLE);
    }
    if (flags & IMAGE_DECODE_FLIP_Y) image__flip_rows(pixels, w, h);
    *width = w;
    *height = h;
    if (result) *result = IMAGE_DECODED;
    return pixels;
}

void image_free(u8 *pixels) { stbi_image_free(pixels); }
