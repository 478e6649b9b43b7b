// An image in the program's memory that is put into a window's pixels
// directly, rectangle by rectangle: a software GPU's frame reaches the
// screen without the driver's whole-window present.
#pragma once
#include "lib/base.h"

struct OsWindowImage;

// Byte order of a pixel in the image.
enum : u32 {
    OS_WINDOW_PIXELS_BGRA = 1,
    OS_WINDOW_PIXELS_RGBA = 2,
};

// An image for the SDL window `sdl_window`, null when the window system
// cannot take one (not X11, a visual that is not 8 bits a channel); logged.
// Shared memory (MIT-SHM) carries the pixels where the server offers it on
// this machine, plain image requests otherwise.
OsWindowImage *os_window_image_open(void *sdl_window);
void os_window_image_close(OsWindowImage *image);
// Sizes the image; its pixels are undefined afterwards. False (logged) when
// no memory could be had; the image then has no pixels until a resize works.
b32 os_window_image_resize(OsWindowImage *image, u32 width, u32 height);
// The pixels, `*pitch` bytes a row, of the size last set; null without one.
u8 *os_window_image_pixels(OsWindowImage *image, u32 *pitch);
u32 os_window_image_pixel_order(const OsWindowImage *image);
b32 os_window_image_uses_shared_memory(const OsWindowImage *image);
// Queues a put of a rectangle of the image at the same place in the
// window; the rectangle is cut to the image. The pixels must not be written
// again before os_window_image_finish: the server may still be reading them.
b32 os_window_image_put(OsWindowImage *image, u32 x, u32 y, u32 width, u32 height);
// Sends the queued puts and returns once the server has read them all, so
// the rectangles of one frame show together. One thread at a time may use
// an image.
void os_window_image_finish(OsWindowImage *image);
