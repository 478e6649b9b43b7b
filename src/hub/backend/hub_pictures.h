// Pictures the hub shows from files anyone may have put there (a project's
// preview, a publish icon, a template's preview). Each is read in pieces,
// judged by its header and decoded on the hub's picture thread, so a frame
// never waits for one, and a picture that would decode to gigabytes is
// refused by its header without being decoded. Pictures are decoded in the
// order they are asked for (the order their cards are shown in); one that
// takes long, in its header or its rows, is set aside for a second thread,
// which goes on with it from where the first stopped, so it never holds
// back the pictures behind it. A picture is decoded to about the size it is shown at, so many
// large pictures cost what small ones do. The frame's lane only makes the
// texture from the finished pixels.
#pragma once
#include "engine/gpu/gpu.h"
#include "lib/image_decode.h"

enum : u32 {
    // A preview or an icon needs no more on either side.
    HUB_PICTURE_SIDE_MAX = 4096,
    // No picture file of a sane size is larger; the decoder holds one of
    // this size whole when it must.
    HUB_PICTURE_FILE_MAX = IMAGE_PICTURE_FILE_MAX,
};

enum HubPictureState : u32 {
    HUB_PICTURE_LOADING = 0,
    HUB_PICTURE_READY = 1,     // the texture is made
    HUB_PICTURE_NONE = 2,      // unreadable or no picture: nothing to show, a WARN naming the file and why
    HUB_PICTURE_TOO_LARGE = 3, // refused by its pixel or byte size, a WARN naming the file
    // (each file's WARN once a run of the hub)
    HUB_PICTURE_NO_TEXTURE = 4, // decoded, but no texture could be made of it (no GPU device)
};

enum : u32 {
    HUB_PICTURE_MUTED = 1, // the pixels are dimmed (a template not yet downloaded)
};

enum : u32 {
    // A picture is decoded to cover its box at this many times its pixels
    // across, so a larger window or a denser display still shows it sharp.
    HUB_PICTURE_DETAIL = 2,
};

// The box a picture is shown to cover (every picture of the hub is drawn
// filling its box, cut to it), in pixels on the screen; zero: not known.
struct HubPictureBox {
    u32 width, height;
};

// Previews' boxes before the screens have drawn one: a project card's and
// a template card's at the window's first size, one pixel a logical pixel.
constexpr HubPictureBox HUB_PROJECT_PREVIEW_BOX = {333, 208};
constexpr HubPictureBox HUB_TEMPLATE_PREVIEW_BOX = {240, 135};

// Where a page shows pictures whose box it tells each frame it draws them.
enum HubPictureShown : u32 {
    HUB_PICTURE_SHOWN_BY_DESC = 0, // the load's own box
    HUB_PICTURE_SHOWN_PROJECT_CARD = 1,
    HUB_PICTURE_SHOWN_TEMPLATE_CARD = 2,
    HUB_PICTURE_SHOWN_COUNT = 3,
};

struct HubPictureDesc {
    const char *path;
    const char *what; // names the picture in the log ("project preview")
    u32 flags;        // HUB_PICTURE_*
    // A larger picture is decoded to cover HUB_PICTURE_DETAIL times its box
    // (never enlarged): the box its page asked for last when the picture
    // thread takes it (HUB_PICTURE_SHOWN_*), else this one; zero: as large
    // as it is.
    u32 shown;
    HubPictureBox box;
};

struct HubPicture;

// The box of `width` x `height` logical pixels at the display's `scale`.
HubPictureBox hub_picture_box(f32 width, f32 height, f32 scale);
// A page's request: its pictures of `shown` (HUB_PICTURE_SHOWN_*) are drawn
// in `box` now. The picture thread reads it when it decodes one, so a
// picture still waiting is decoded to the box the page shows. Any thread.
void hub_pictures_shown_in(u32 shown, HubPictureBox box);
// The box last asked for, or the page's first box before any was.
HubPictureBox hub_pictures_shown_box(u32 shown);
// Starts loading a picture. Null only when its memory cannot be had.
HubPicture *hub_picture_load(const HubPictureDesc *desc);
// One look at *load, on the frame's lane; the state it reads (NONE for
// none). Once the pixels are decoded it makes the texture into *texture,
// which is then the caller's; a load that ended (READY, NONE, TOO_LARGE or
// NO_TEXTURE) is let go of and *load becomes null. Only NONE and TOO_LARGE
// say the file itself was refused.
u32 hub_picture_poll(HubPicture **load, GpuTexture *texture);
// Lets go of the load (null ignored); a decode still running ends by itself.
void hub_picture_free(HubPicture *p);

// ---- for tests ----
// While held, the picture thread takes no new picture, as a slow disk or a
// slow decode would keep it.
void hub_pictures_test_hold(b32 hold);
// The same for the second thread, which takes the pictures set aside.
void hub_pictures_test_hold_set_aside(b32 hold);
// The processor time a picture may take on the first thread before it is
// set aside, in ns; 0: the hub's own limit; all ones: none, and nothing
// is set aside (one thread decodes each picture to its end in turn).
void hub_pictures_test_quick_limit(u64 ns);
// The processor time the first thread spent on the picture (its header,
// its rows), once it is done with it; 0 before.
u64 hub_pictures_test_first_thread_ns(const HubPicture *p);
// When the picture's decode ended among all the pictures' (from 1), and
// whether it left pixels for the texture; 0 while it has not ended.
u32 hub_pictures_test_done_order(const HubPicture *p, b32 *decoded);
// What the pictures hold now: the set-aside pictures waiting for the
// second thread, the files and decodes open (on either thread or waiting),
// and how many set-aside pictures may wait with theirs.
struct HubPicturesHeld {
    u32 set_aside_waiting, files, decodes, kept_max;
};
void hub_pictures_test_held(HubPicturesHeld *held);
// The decoded pixels, width x height RGBA8, before the frame takes them;
// null before they are decoded and once they are taken.
const u8 *hub_pictures_test_pixels(const HubPicture *p, u32 *width, u32 *height);
