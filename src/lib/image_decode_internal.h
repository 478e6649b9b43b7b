// The reduction as the decoders feed it: source rows go in as they are
// decoded, and only the result (and one row of sums) is ever held.
#pragma once
#include "lib/base.h"

struct ImageReducer {
    u32 width, height, out_width, out_height;
    f64 step_x, step_y;
    f32 area;
    u32 out_row;  // the result row being summed, rows given in order
    f32 *sum;     // out_width x 4: the row being summed
    // Rows given out of order (an interlaced picture's passes): every result
    // pixel's sums at once, out_width x out_height x 4; else null.
    f32 *grid;
    u8 *out; // out_width x out_height x 4
};

// Sets up a reduction of width x height into `out` (out_width x
// out_height x 4 bytes, the caller's); `scattered` when rows arrive out of
// order. False when its sums cannot be had.
b32 image_reducer_begin(ImageReducer *r, u32 width, u32 height, u32 out_width, u32 out_height, u8 *out,
                        b32 scattered);
// Source row y's pixels at columns first, first + step, ... (all of a row
// for 0 and 1). Without `scattered`, rows come whole and in order.
void image_reducer_row(ImageReducer *r, u32 y, const u8 *row, u32 first, u32 step);
// Writes the scattered sums into the result (rows given in order need no
// finish), and lets go of the sums.
void image_reducer_end(ImageReducer *r);
// Lets go of the sums without writing anything: a reduction given up
// before its end, whose result may already be gone.
void image_reducer_drop(ImageReducer *r);

// The bytes a scattered reduction's sums take.
inline u64 image_reducer_grid_bytes(u32 out_width, u32 out_height) {
    return (u64)out_width * out_height * 4 * sizeof(f32);
}

// Row order reversed in place, for a caller that wants the bottom row first.
void image_flip_rows(u8 *pixels, u32 width, u32 height);
