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

#include <math.h>
#include <string.h>

#include "lib/colour.h"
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
    u32 rw = w, rh = h;
    if (options) image_cover_size(w, h, options->cover_width, options->cover_height, &rw, &rh);
    if ((rw != w || rh != h) && image_reduce_rgba8(pixels, w, h, rw, rh)) {
        // The decoded picture's memory beyond the reduced one goes back now.
        stbi_uc *smaller = (stbi_uc *)STBI_REALLOC(pixels, (size_t)rw * rh * 4);
        if (smaller) pixels = smaller;
        w = rw;
        h = rh;
    }
    *width = w;
    *height = h;
    if (result) *result = IMAGE_DECODED;
    return pixels;
}

void image_free(u8 *pixels) { stbi_image_free(pixels); }

void image_cover_size(u32 width, u32 height, u32 cover_width, u32 cover_height, u32 *out_width, u32 *out_height) {
    *out_width = width;
    *out_height = height;
    if (!width || !height || !cover_width || !cover_height) return;
    f64 k = fmax((f64)cover_width / width, (f64)cover_height / height);
    if (k >= 1) return;
    // Rounded up, so the reduced picture still covers the box on both sides.
    u32 w = (u32)ceil((f64)width * k - 1e-9), h = (u32)ceil((f64)height * k - 1e-9);
    *out_width = w < 1 ? 1 : w > width ? width : w;
    *out_height = h < 1 ? 1 : h > height ? height : h;
}

// ---- reduction ----

// Adds one source row, reduced across, into `sum` (4 floats a pixel:
// colour times alpha in linear light, and alpha), each of its pixels by the
// part of it under each new pixel, times `weight`.
static void image__add_row(const u8 *row, u32 width, u32 out_width, f64 step, f32 weight, f32 *sum) {
    for (u32 x = 0; x < out_width; x++) {
        f64 start = x * step, end = (x + 1) * step;
        u32 first = (u32)start, last = (u32)ceil(end);
        if (last > width) last = width;
        f32 r = 0, g = 0, b = 0, a = 0;
        for (u32 i = first; i < last; i++) {
            f32 part = (f32)(fmin(end, i + 1.0) - fmax(start, (f64)i));
            const u8 *p = row + (u64)i * 4;
            f32 alpha = p[3] * (1.0f / 255) * part;
            r += colour_srgb8_to_linear(p[0]) * alpha;
            g += colour_srgb8_to_linear(p[1]) * alpha;
            b += colour_srgb8_to_linear(p[2]) * alpha;
            a += alpha;
        }
        f32 *s = sum + (u64)x * 4;
        s[0] += r * weight;
        s[1] += g * weight;
        s[2] += b * weight;
        s[3] += a * weight;
    }
}

b32 image_reduce_rgba8(u8 *pixels, u32 width, u32 height, u32 out_width, u32 out_height) {
    JX_ASSERT(out_width >= 1 && out_height >= 1 && out_width <= width && out_height <= height);
    if (out_width == width && out_height == height) return 1;
    f32 *sum = (f32 *)STBI_MALLOC((size_t)out_width * 4 * sizeof(f32));
    if (!sum) return 0;
    f64 step_x = (f64)width / out_width, step_y = (f64)height / out_height;
    f32 area = (f32)(step_x * step_y);
    u64 row_bytes = (u64)width * 4;
    // Row y of the result is written over the source only after its last
    // source row was read, and every later result row reads source rows from
    // y + 1 on, which lie past the bytes written (a step is at least 1).
    for (u32 y = 0; y < out_height; y++) {
        memset(sum, 0, (size_t)out_width * 4 * sizeof(f32));
        f64 start = y * step_y, end = (y + 1) * step_y;
        u32 first = (u32)start, last = (u32)ceil(end);
        if (last > height) last = height;
        for (u32 j = first; j < last; j++) {
            f32 part = (f32)(fmin(end, j + 1.0) - fmax(start, (f64)j));
            image__add_row(pixels + j * row_bytes, width, out_width, step_x, part, sum);
        }
        u8 *out = pixels + (u64)y * out_width * 4;
        for (u32 x = 0; x < out_width; x++) {
            const f32 *s = sum + (u64)x * 4;
            f32 alpha = s[3] / area;
            f32 inverse = s[3] > 0 ? 1 / s[3] : 0;
            out[x * 4 + 0] = colour_linear_to_srgb8(s[0] * inverse);
            out[x * 4 + 1] = colour_linear_to_srgb8(s[1] * inverse);
            out[x * 4 + 2] = colour_linear_to_srgb8(s[2] * inverse);
            out[x * 4 + 3] = (u8)((alpha > 1 ? 1 : alpha) * 255 + 0.5f);
        }
    }
    STBI_FREE(sum);
    return 1;
}
