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

u8 *image_decode_rgba8(const void *bytes, u32 size, u32 flags, u32 *width, u32 *height) {
    *width = *height = 0;
    if (size > 0x7FFFFFFFu) return nullptr;
    if ((flags & IMAGE_DECODE_PNG_JPEG_BMP_ONLY) && !image__png_jpeg_or_bmp((const u8 *)bytes, size)) return nullptr;
    int w = 0, h = 0, channels = 0;
    stbi_set_flip_vertically_on_load((flags & IMAGE_DECODE_FLIP_Y) ? 1 : 0);
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels, 4);
    stbi_set_flip_vertically_on_load(0);
    if (!pixels) return nullptr;
    *width = (u32)w;
    *height = (u32)h;
    return pixels;
}

void image_free(u8 *pixels) { stbi_image_free(pixels); }
