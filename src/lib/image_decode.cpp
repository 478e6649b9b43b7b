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
#include <stdlib.h>
#include <string.h>

#include "lib/colour.h"
#include "lib/image_decode.h"
#include "lib/image_decode_internal.h"

// Only the program's own files come here: stb_image was written for trusted
// assets, and pictures from outside go through image_decode_picture.
u8 *image_decode_own_file(const void *bytes, u32 size, u32 flags, u32 *width, u32 *height) {
    *width = *height = 0;
    if (!bytes || size == 0 || size > 0x7FFFFFFFu) return nullptr;
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels) || w <= 0 || h <= 0 ||
        (u32)w > IMAGE_DECODE_SIDE_MAX || (u32)h > IMAGE_DECODE_SIDE_MAX)
        return nullptr;
    // stb's own flip switch is one word for the whole process: it stays off,
    // and a flip is done here on this call's pixels.
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes, (int)size, &w, &h, &channels, 4);
    if (!pixels) return nullptr;
    if (flags & IMAGE_DECODE_FLIP_Y) image_flip_rows(pixels, (u32)w, (u32)h);
    *width = (u32)w;
    *height = (u32)h;
    return pixels;
}

void image_flip_rows(u8 *pixels, u32 width, u32 height) {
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

// One result row from its sums.
static void image__emit_row(const ImageReducer *r, const f32 *sum, u8 *out) {
    for (u32 x = 0; x < r->out_width; x++) {
        const f32 *s = sum + (u64)x * 4;
        f32 alpha = s[3] / r->area;
        f32 inverse = s[3] > 0 ? 1 / s[3] : 0;
        out[x * 4 + 0] = colour_linear_to_srgb8(s[0] * inverse);
        out[x * 4 + 1] = colour_linear_to_srgb8(s[1] * inverse);
        out[x * 4 + 2] = colour_linear_to_srgb8(s[2] * inverse);
        out[x * 4 + 3] = (u8)((alpha > 1 ? 1 : alpha) * 255 + 0.5f);
    }
}

static bool image__reduces(const ImageReducer *r) { return r->out_width != r->width || r->out_height != r->height; }

b32 image_reducer_begin(ImageReducer *r, u32 width, u32 height, u32 out_width, u32 out_height, u8 *out,
                        b32 scattered) {
    JX_ASSERT(out_width >= 1 && out_height >= 1 && out_width <= width && out_height <= height);
    *r = {};
    r->width = width;
    r->height = height;
    r->out_width = out_width;
    r->out_height = out_height;
    r->out = out;
    if (!image__reduces(r)) return 1;
    r->step_x = (f64)width / out_width;
    r->step_y = (f64)height / out_height;
    r->area = (f32)(r->step_x * r->step_y);
    if (scattered) r->grid = (f32 *)calloc(1, image_reducer_grid_bytes(out_width, out_height));
    else r->sum = (f32 *)calloc((size_t)out_width * 4, sizeof(f32));
    if (!r->grid && !r->sum) return 0;
    return 1;
}

// The result column (or row) a source one begins in, the part of it there
// and the part in the next (0 when it ends inside the first).
static u32 image__span(u32 i, f64 step, u32 out_count, f32 *part, f32 *next_part) {
    u32 o = (u32)(i / step);
    if (o >= out_count) o = out_count - 1;
    f64 edge = (o + 1) * step;
    *part = (f32)(fmin(edge, i + 1.0) - fmax(o * step, (f64)i));
    *next_part = o + 1 < out_count && edge < i + 1.0 ? (f32)(i + 1.0 - edge) : 0;
    return o;
}

static void image__scatter_row(ImageReducer *r, u32 y, const u8 *row, u32 first, u32 step) {
    f32 py0 = 0, py1 = 0;
    u32 oy = image__span(y, r->step_y, r->out_height, &py0, &py1);
    for (u32 x = first; x < r->width; x += step) {
        const u8 *p = row + (u64)x * 4;
        f32 alpha = p[3] * (1.0f / 255);
        f32 v[4] = {colour_srgb8_to_linear(p[0]) * alpha, colour_srgb8_to_linear(p[1]) * alpha,
                    colour_srgb8_to_linear(p[2]) * alpha, alpha};
        f32 px0 = 0, px1 = 0;
        u32 ox = image__span(x, r->step_x, r->out_width, &px0, &px1);
        f32 weights[4] = {px0 * py0, px1 * py0, px0 * py1, px1 * py1};
        for (u32 k = 0; k < 4; k++) {
            if (weights[k] == 0) continue;
            f32 *g = r->grid + ((u64)(oy + k / 2) * r->out_width + ox + k % 2) * 4;
            for (u32 c = 0; c < 4; c++) g[c] += v[c] * weights[k];
        }
    }
}

void image_reducer_row(ImageReducer *r, u32 y, const u8 *row, u32 first, u32 step) {
    JX_ASSERT(y < r->height && step >= 1);
    if (!image__reduces(r)) {
        u8 *out = r->out + (u64)y * r->width * 4;
        if (step == 1) memcpy(out + (u64)first * 4, row + (u64)first * 4, (u64)(r->width - first) * 4);
        else
            for (u32 x = first; x < r->width; x += step) memcpy(out + (u64)x * 4, row + (u64)x * 4, 4);
        return;
    }
    if (r->grid) {
        image__scatter_row(r, y, row, first, step);
        return;
    }
    JX_ASSERT(first == 0 && step == 1);
    // Row y goes into every result row whose span it lies in, in the order
    // the whole-picture reduction added them, and a result row is written
    // once its last source row is in.
    while (r->out_row < r->out_height) {
        f64 start = r->out_row * r->step_y, end = (r->out_row + 1) * r->step_y;
        u32 first_row = (u32)start, last_row = (u32)ceil(end);
        if (last_row > r->height) last_row = r->height;
        if (y < first_row) return;
        f32 part = (f32)(fmin(end, y + 1.0) - fmax(start, (f64)y));
        image__add_row(row, r->width, r->out_width, r->step_x, part, r->sum);
        if (y + 1 < last_row) return;
        image__emit_row(r, r->sum, r->out + (u64)r->out_row * r->out_width * 4);
        memset(r->sum, 0, (size_t)r->out_width * 4 * sizeof(f32));
        r->out_row++;
    }
}

void image_reducer_end(ImageReducer *r) {
    if (r->grid)
        for (u32 y = 0; y < r->out_height; y++)
            image__emit_row(r, r->grid + (u64)y * r->out_width * 4, r->out + (u64)y * r->out_width * 4);
    image_reducer_drop(r);
}

void image_reducer_drop(ImageReducer *r) {
    free(r->grid);
    free(r->sum);
    r->grid = r->sum = nullptr;
    r->out = nullptr;
}

b32 image_reduce_rgba8(u8 *pixels, u32 width, u32 height, u32 out_width, u32 out_height) {
    ImageReducer r;
    if (!image_reducer_begin(&r, width, height, out_width, out_height, pixels, 0)) return 0;
    if (!image__reduces(&r)) return 1;
    // Row y of the result is written over the source only after its last
    // source row was read, and every later result row reads source rows from
    // y + 1 on, which lie past the bytes written (a step is at least 1).
    u64 row_bytes = (u64)width * 4;
    for (u32 y = 0; y < height; y++) image_reducer_row(&r, y, pixels + y * row_bytes, 0, 1);
    image_reducer_end(&r);
    return 1;
}
