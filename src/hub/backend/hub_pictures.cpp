// The picture thread: one thread of the hub that reads and decodes the
// pictures the screens show, one at a time, so at most one picture's pixels
// are being made while the frame goes on.
#include "hub/backend/hub_pictures.h"

#include <math.h>

#include <atomic>
#include <new>

#include "hub/backend/hub_templates.h"
#include "lib/handle_array.h"
#include "lib/image_decode.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_read.h"
#include "os/os_sync.h"

enum : u32 {
    PICTURE_DECODED = 100, // pixels waiting for the frame to make the texture
    // Files whose refusal was logged this run: beyond these, a refusal is
    // logged each time it happens.
    PICTURE_WARNED_MAX = 512,
};

struct HubPicture {
    HubPicture *next;          // the queue
    std::atomic<u32> refs;     // the owner's and the queue's
    std::atomic<u32> state;    // HubPictureState, or PICTURE_DECODED
    std::atomic<u32> abandoned;
    u32 flags;
    u32 shown;           // HUB_PICTURE_SHOWN_*
    HubPictureBox box;   // the load's own, for HUB_PICTURE_SHOWN_BY_DESC
    u8 *pixels;
    u32 width, height;
    char what[64];
    char path[1024];
};

static struct {
    OsLock lock; // zero-filled: ready
    HubPicture *head, *tail;
    OsSemaphore *wake;
    OsThread *thread;
    b32 started;  // the thread was asked for (it may have failed to start)
    u32 hold;     // tests: the thread takes no new picture while set
    u64 warned[PICTURE_WARNED_MAX]; // name hashes of the files whose refusal was logged
    u32 warned_count;
    // The pages' requests: width << 32 | height; zero: none yet.
    std::atomic<u64> shown[HUB_PICTURE_SHOWN_COUNT];
} g_pictures;

static u64 picture__bytes(const HubPicture *p) { return (u64)p->width * p->height * 4; }

static void picture__free_pixels(HubPicture *p) {
    if (p->pixels) image_free(p->pixels);
    p->pixels = nullptr;
}

static void picture__release(HubPicture *p) {
    if (p->refs.fetch_sub(1) != 1) return;
    picture__free_pixels(p);
    p->~HubPicture();
    os_mem_free(p, sizeof *p);
}

// True the first time a file's refusal is told this run: a card redrawn,
// a list refreshed or a gallery rescanned does not repeat it.
static bool picture__first_warning(const char *path) {
    u64 h = reflect_name_hash(path);
    os_lock_lock(&g_pictures.lock);
    bool first = true;
    for (u32 i = 0; i < g_pictures.warned_count && first; i++) first = g_pictures.warned[i] != h;
    if (first && g_pictures.warned_count < PICTURE_WARNED_MAX) g_pictures.warned[g_pictures.warned_count++] = h;
    os_lock_unlock(&g_pictures.lock);
    return first;
}

static void picture__too_large(HubPicture *p, const char *why) {
    if (!picture__first_warning(p->path)) return;
    LOG_WARN("hub", "% not shown: % is %; a picture may be at most % x % pixels and %", (const char *)p->what,
             (const char *)p->path, why, (u32)HUB_PICTURE_SIDE_MAX, (u32)HUB_PICTURE_SIDE_MAX,
             fmt_bytes(HUB_PICTURE_FILE_MAX));
}

static void picture__unreadable(HubPicture *p, const char *why) {
    if (!picture__first_warning(p->path)) return;
    LOG_WARN("hub", "% not shown: % is %", (const char *)p->what, (const char *)p->path, why);
}

// Reads and decodes one picture; the final state follows.
static u32 picture__work(HubPicture *p) {
    Arena *arena = ARENA_CREATE((u64)HUB_PICTURE_FILE_MAX + JX_MIB(1), JX_KIB(64));
    if (!arena) return HUB_PICTURE_NONE;
    Allocator a = allocator_arena(arena);
    u64 refused = 0;
    // Only a regular file is read (a FIFO or a device is not), and one too
    // large for any picture is not read at all.
    OsFileData file = os_read_file_limited(p->path, HUB_PICTURE_FILE_MAX, a, &refused);
    u32 state = HUB_PICTURE_NONE;
    char why[96];
    if (refused) {
        format_buf(why, sizeof why, "% bytes", refused);
        picture__too_large(p, why);
        state = HUB_PICTURE_TOO_LARGE;
    } else if (!file.ok) {
        picture__unreadable(p, "not readable");
    } else if (file.size == 0) {
        picture__unreadable(p, "empty");
    } else {
        // A file from outside: only the decoders made for hostile bytes
        // read it, a band of rows at a time into the reduction.
        HubPictureBox box = p->shown ? hub_pictures_shown_box(p->shown) : p->box;
        HubPictureBox cover = {};
        if (box.width && box.height) cover = {box.width * HUB_PICTURE_DETAIL, box.height * HUB_PICTURE_DETAIL};
        ImageDecodeOptions options = {0, HUB_PICTURE_SIDE_MAX, cover.width, cover.height};
        ImageDecodeStatus status = {};
        u32 w = 0, h = 0;
        u8 *pixels = image_decode_picture(file.data, (u32)file.size, &options, &w, &h, &status);
        if (status.result == IMAGE_TOO_LARGE) {
            format_buf(why, sizeof why, "% x % pixels", w, h);
            picture__too_large(p, why);
            state = HUB_PICTURE_TOO_LARGE;
        } else if (!pixels) {
            picture__unreadable(p, status.why);
        } else {
            // Decoded at the size it is shown at, kept until the frame
            // takes it.
            p->width = w;
            p->height = h;
            p->pixels = pixels;
            if (p->flags & HUB_PICTURE_MUTED) hub_templates_preview_mute(p->pixels, w * h);
            state = PICTURE_DECODED;
        }
    }
    arena_destroy(arena);
    return state;
}

static void picture__run(HubPicture *p) {
    u32 state = p->abandoned.load(std::memory_order_acquire) ? (u32)HUB_PICTURE_NONE : picture__work(p);
    p->state.store(state, std::memory_order_release);
}

static HubPicture *picture__next() {
    for (;;) {
        os_semaphore_wait(g_pictures.wake);
        volatile u32 *hold = &g_pictures.hold;
        while (__atomic_load_n(hold, __ATOMIC_ACQUIRE)) os_wait_address(hold, 1, 100000);
        os_lock_lock(&g_pictures.lock);
        HubPicture *p = g_pictures.head;
        if (p) {
            g_pictures.head = p->next;
            if (!g_pictures.head) g_pictures.tail = nullptr;
        }
        os_lock_unlock(&g_pictures.lock);
        if (p) return p;
    }
}

static void picture__thread_main(void *) {
    ThreadContext ctx;
    tctx_helper_begin(&ctx, JX_MIB(64));
    for (;;) {
        HubPicture *p = picture__next();
        picture__run(p);
        picture__release(p);
    }
}

// With the lock held: the thread, started at the first picture. False when
// there is none to be had.
static bool picture__thread_locked() {
    if (!g_pictures.started) {
        g_pictures.started = 1;
        g_pictures.wake = os_semaphore_create(0);
        if (g_pictures.wake) g_pictures.thread = os_thread_start(picture__thread_main, nullptr);
        if (g_pictures.thread) os_thread_set_name(g_pictures.thread, "hub-pictures");
        else LOG_WARN("hub", "no picture thread; pictures are decoded where they are asked for");
    }
    return g_pictures.thread != nullptr;
}

static u32 picture__side(f32 logical, f32 scale) {
    f32 pixels = ceilf(logical * (scale > 0 ? scale : 1));
    return pixels >= 1 && pixels < 65536 ? (u32)pixels : 0;
}

HubPictureBox hub_picture_box(f32 width, f32 height, f32 scale) {
    return {picture__side(width, scale), picture__side(height, scale)};
}

void hub_pictures_shown_in(u32 shown, HubPictureBox box) {
    JX_ASSERT(shown > 0 && shown < HUB_PICTURE_SHOWN_COUNT);
    u64 packed = box.width && box.height ? (u64)box.width << 32 | box.height : 0;
    g_pictures.shown[shown].store(packed, std::memory_order_relaxed);
}

HubPictureBox hub_pictures_shown_box(u32 shown) {
    JX_ASSERT(shown > 0 && shown < HUB_PICTURE_SHOWN_COUNT);
    u64 packed = g_pictures.shown[shown].load(std::memory_order_relaxed);
    if (packed) return {(u32)(packed >> 32), (u32)packed};
    return shown == HUB_PICTURE_SHOWN_PROJECT_CARD ? HUB_PROJECT_PREVIEW_BOX : HUB_TEMPLATE_PREVIEW_BOX;
}

HubPicture *hub_picture_load(const HubPictureDesc *desc) {
    HubPicture *p = (HubPicture *)os_mem_alloc(sizeof(HubPicture));
    if (!p) return nullptr;
    new (p) HubPicture();
    p->flags = desc->flags;
    p->shown = desc->shown < HUB_PICTURE_SHOWN_COUNT ? desc->shown : (u32)HUB_PICTURE_SHOWN_BY_DESC;
    p->box = desc->box;
    cstr_copy(p->path, desc->path ? desc->path : "", sizeof p->path);
    cstr_copy(p->what, desc->what ? desc->what : "picture", sizeof p->what);
    p->state.store(HUB_PICTURE_LOADING);
    os_lock_lock(&g_pictures.lock);
    bool queued = picture__thread_locked();
    if (queued) {
        p->refs.store(2);
        if (g_pictures.tail) g_pictures.tail->next = p;
        else g_pictures.head = p;
        g_pictures.tail = p;
    }
    os_lock_unlock(&g_pictures.lock);
    if (queued) {
        os_semaphore_post(g_pictures.wake);
    } else {
        // The header check bounds this work, so it may run here.
        p->refs.store(1);
        picture__run(p);
    }
    return p;
}

// Makes the texture once the pixels are decoded; the state after.
static u32 picture__poll(HubPicture *p, GpuTexture *texture) {
    u32 state = p->state.load(std::memory_order_acquire);
    if (state != PICTURE_DECODED) return state;
    // The picture thread is done with it: the rest is the owner's.
    GpuTextureDesc desc = {};
    desc.data = p->pixels;
    desc.size = picture__bytes(p);
    desc.kind = GPU_TEXTURE_KIND_RGBA8;
    desc.width = p->width;
    desc.height = p->height;
    desc.srgb = 1;
    *texture = gpu_make_texture(&desc);
    picture__free_pixels(p);
    state = handle_generation(texture->id) ? HUB_PICTURE_READY : HUB_PICTURE_NONE;
    p->state.store(state, std::memory_order_relaxed);
    return state;
}

u32 hub_picture_poll(HubPicture **load, GpuTexture *texture) {
    if (!*load) return HUB_PICTURE_NONE;
    u32 state = picture__poll(*load, texture);
    if (state == HUB_PICTURE_LOADING) return state;
    hub_picture_free(*load);
    *load = nullptr;
    return state;
}

void hub_picture_free(HubPicture *p) {
    if (!p) return;
    p->abandoned.store(1, std::memory_order_release);
    picture__release(p);
}

void hub_pictures_test_hold(b32 hold) {
    __atomic_store_n(&g_pictures.hold, hold ? 1u : 0u, __ATOMIC_RELEASE);
    if (!hold) os_wake_address((volatile u32 *)&g_pictures.hold);
}
