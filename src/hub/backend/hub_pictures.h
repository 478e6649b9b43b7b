// Pictures the hub shows from files anyone may have put there (a project's
// preview, a publish icon, a template's preview). Each is read, judged by
// its header and decoded on the hub's picture thread, so a frame never
// waits for one, and a picture that would decode to gigabytes is refused by
// its header without being decoded. The frame's lane only makes the texture
// from the finished pixels.
#pragma once
#include "engine/gpu/gpu.h"

enum : u32 {
    // A preview or an icon needs no more on either side.
    HUB_PICTURE_SIDE_MAX = 4096,
    // No picture file of a sane size is larger.
    HUB_PICTURE_FILE_MAX = 64u << 20,
};

enum HubPictureState : u32 {
    HUB_PICTURE_LOADING = 0,
    HUB_PICTURE_READY = 1,     // the texture is made
    HUB_PICTURE_NONE = 2,      // missing, unreadable or no picture: nothing to show
    HUB_PICTURE_TOO_LARGE = 3, // refused by its pixel or byte size, with a WARN naming the file
};

enum : u32 {
    HUB_PICTURE_MUTED = 1, // the pixels are dimmed (a template not yet downloaded)
};

struct HubPicture;

// Starts loading `path`; `what` names the picture in the log ("project
// preview"). Null only when its memory cannot be had.
HubPicture *hub_picture_load(const char *path, const char *what, u32 flags);
// One look, on the frame's lane (null reads NONE). Once the pixels are
// decoded it makes the texture into *texture, which is then the caller's,
// and reads READY from then on.
u32 hub_picture_poll(HubPicture *p, GpuTexture *texture);
// Lets go of the load (null ignored); a decode still running ends by itself.
void hub_picture_free(HubPicture *p);

// ---- for tests ----
// While held, the picture thread takes no new picture, as a slow disk or a
// slow decode would keep it.
void hub_pictures_test_hold(b32 hold);
