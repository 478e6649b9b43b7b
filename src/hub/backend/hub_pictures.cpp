// The picture threads: the hub's picture thread reads and decodes the
// pictures the screens show one at a time, in the order they were asked
// for. A picture that takes it longer than a picture may is set aside for a
// second thread, started when one first is, so the pictures queued behind
// it go on; at most two pictures' pixels are being made while the frame
// goes on.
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
#include "os/os_files.h"
#include "os/os_sync.h"

enum : u32 {
    PICTURE_DECODED = 100, // pixels waiting for the frame to make the texture
    PICTURE_SET_ASIDE = 101, // too slow for the first thread: for the second
    // Files whose refusal was logged this run: beyond these, a refusal is
    // logged each time it happens.
    PICTURE_WARNED_MAX = 512,
};

// The processor time a picture may take on the first thread, its header
// and its rows alike. Every preview a card shows takes a small part of it;
// a picture that takes more (a huge progressive JPEG of hundreds of scans,
// a header padded with millions of empty markers) is handed to the second
// thread as it stands, which goes on from there to its end.
constexpr u64 PICTURE_QUICK_NS = 100ull * 1000 * 1000;
// A picture whose header names more pixels than this takes longer than
// that anyway: it goes to the second thread once its header is read,
// before the first spends more on it, as does one whose file must be read
// whole first.
constexpr u64 PICTURE_QUICK_PIXELS = 2048ull * 2048;
// Set-aside pictures waiting for the second thread that keep their open
// file and their decode as it stands (a progressive JPEG of 2048 x 2048
// holds up to 24 MiB of coefficients until its last scan). Those set aside
// while these wait are set aside lean: their decode and file let go of,
// read and decoded from their start when the second thread reaches them,
// so a gallery of slow pictures holds no more than this many files and
// decodes however long it is. One stopped after its header alone holds
// little memory, but its file all the same: it counts as any other.
constexpr u32 PICTURE_SET_ASIDE_KEPT = 2;

enum PictureLineKind : u32 {
    PICTURE_LINE_FIRST = 0,
    PICTURE_LINE_SET_ASIDE = 1,
    PICTURE_LINE_COUNT = 2,
};

struct PictureLine;

struct HubPicture {
    HubPicture *next;          // the queue
    PictureLine *waiting_in;   // the line whose queue holds it; null when none (under the lock)
    b32 kept;                  // set aside with its decode and file (under the lock)
    std::atomic<u32> refs;     // the owner's and the queue's
    std::atomic<u32> state;    // HubPictureState, or PICTURE_DECODED
    std::atomic<u32> abandoned;
    std::atomic<u32> done_order; // tests: when its decode ended among all, from 1
    u32 flags;
    u32 shown;           // HUB_PICTURE_SHOWN_*
    HubPictureBox box;   // the load's own, for HUB_PICTURE_SHOWN_BY_DESC
    u8 *pixels;
    u32 width, height;
    // The decode under way and its open file, handed from the first thread
    // to the second with what was read; null and -1 before and after.
    ImagePicture *decode;
    i32 fd;
    std::atomic<u64> first_ns; // tests: the processor time the first thread spent on it
    char what[64];
    char path[1024];
};

// A queue and the thread that works through it.
struct PictureLine {
    HubPicture *head, *tail;
    OsSemaphore *wake;
    OsThread *thread;
    b32 started; // the thread was asked for (it may have failed to start)
    u32 hold;    // tests: the thread takes no new picture while set
    const char *name;
};

static struct {
    OsLock lock; // zero-filled: ready
    PictureLine lines[PICTURE_LINE_COUNT];
    std::atomic<u64> quick_ns; // tests: the first thread's limit; 0: PICTURE_QUICK_NS
    std::atomic<u32> done_count;
    u32 kept_count; // set-aside pictures waiting with their decode and file
    // tests: the files and decodes open now, and the set-aside pictures waiting
    std::atomic<u32> open_files, open_decodes, set_aside_waiting;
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

// The decode and its file let go of, wherever the decode stands.
static void picture__close(HubPicture *p) {
    if (p->decode) g_pictures.open_decodes.fetch_sub(1, std::memory_order_relaxed);
    image_picture_close(p->decode);
    p->decode = nullptr;
    if (p->fd >= 0) g_pictures.open_files.fetch_sub(1, std::memory_order_relaxed);
    os_file_close(p->fd);
    p->fd = -1;
}

static void picture__release(HubPicture *p) {
    if (p->refs.fetch_sub(1) != 1) return;
    picture__close(p);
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

// What the decoder asks at every step: whether the owner still wants the
// picture, and whether it is still within its time on this thread.
struct PictureWatch {
    HubPicture *picture;
    u64 until_ns; // the thread's processor time it may run to; 0: no limit
    bool too_slow;
};

static b32 picture__go_on(void *context) {
    PictureWatch *w = (PictureWatch *)context;
    if (w->picture->abandoned.load(std::memory_order_acquire)) return 0;
    if (!w->until_ns || os_thread_self_cpu_ns() < w->until_ns) return 1;
    w->too_slow = true;
    return 0;
}

static i64 picture__file_read(void *context, void *dest, u32 size) {
    return os_file_read(((HubPicture *)context)->fd, dest, size);
}

static b32 picture__file_skip(void *context, u64 size) { return os_file_skip(((HubPicture *)context)->fd, size); }

// Opens the file and a decode of it; the final state when there is nothing
// to decode, else HUB_PICTURE_LOADING.
static u32 picture__open(HubPicture *p) {
    // Only a regular file is read (a FIFO or a device is not), and one too
    // large for any picture is not read at all.
    p->fd = os_file_open_read(p->path);
    if (p->fd >= 0) g_pictures.open_files.fetch_add(1, std::memory_order_relaxed);
    u64 size = 0;
    if (p->fd < 0 || !os_file_open_size(p->fd, &size)) {
        picture__unreadable(p, "not readable");
        return HUB_PICTURE_NONE;
    }
    char why[96];
    if (size > HUB_PICTURE_FILE_MAX) {
        format_buf(why, sizeof why, "% bytes", size);
        picture__too_large(p, why);
        return HUB_PICTURE_TOO_LARGE;
    }
    if (size == 0) {
        picture__unreadable(p, "empty");
        return HUB_PICTURE_NONE;
    }
    HubPictureBox box = p->shown ? hub_pictures_shown_box(p->shown) : p->box;
    HubPictureBox cover = {};
    if (box.width && box.height) cover = {box.width * HUB_PICTURE_DETAIL, box.height * HUB_PICTURE_DETAIL};
    ImageDecodeOptions options = {0, HUB_PICTURE_SIDE_MAX, cover.width, cover.height, nullptr, nullptr};
    ImagePictureReader reader = {picture__file_read, picture__file_skip, p};
    p->decode = image_picture_open(&reader, &options);
    if (!p->decode) {
        picture__unreadable(p, "not decoded (no memory)");
        return HUB_PICTURE_NONE;
    }
    g_pictures.open_decodes.fetch_add(1, std::memory_order_relaxed);
    return HUB_PICTURE_LOADING;
}

// A picture its header shows to take the first thread longer than a
// picture may: many pixels, or a file to be read whole (up to
// IMAGE_PICTURE_FILE_MAX) before its first row.
static bool picture__slow_by_header(const ImagePicture *decode, u32 width, u32 height) {
    return (u64)width * height > PICTURE_QUICK_PIXELS || image_picture_reads_whole(decode);
}

// The state a stopped step leaves: set aside when it was too slow for this
// thread, else let go of by its owner.
static u32 picture__stopped(const PictureWatch *watch) {
    return watch->too_slow ? (u32)PICTURE_SET_ASIDE : (u32)HUB_PICTURE_NONE;
}

// Reads and decodes one picture, within `limit_ns` of this thread's
// processor time (0: no limit), going on from where the first thread
// stopped when it was set aside with its decode (from the start when it
// was set aside lean); the final state follows, or
// PICTURE_SET_ASIDE when the picture would take longer, its decode kept as
// it stands.
static u32 picture__work(HubPicture *p, u64 limit_ns) {
    if (!p->decode) {
        u32 state = picture__open(p);
        if (state != HUB_PICTURE_LOADING) return state;
    }
    PictureWatch watch = {p, limit_ns ? os_thread_self_cpu_ns() + limit_ns : 0, false};
    image_picture_set_go_on(p->decode, picture__go_on, &watch);
    // A file from outside: only the decoders made for hostile bytes read
    // it, its header first, then a band of rows at a time into the
    // reduction.
    ImageDecodeStatus status = {};
    u32 w = 0, h = 0;
    u32 result = image_picture_read_header(p->decode, &w, &h, &status);
    if (result == IMAGE_STOPPED) return picture__stopped(&watch);
    if (result == IMAGE_DECODED && limit_ns && picture__slow_by_header(p->decode, w, h)) return PICTURE_SET_ASIDE;
    u8 *pixels = result == IMAGE_DECODED ? image_picture_decode(p->decode, &w, &h, &status) : nullptr;
    if (status.result == IMAGE_STOPPED) return picture__stopped(&watch);
    char why[96];
    u32 state = HUB_PICTURE_NONE;
    if (status.result == IMAGE_TOO_LARGE) {
        format_buf(why, sizeof why, "% x % pixels", w, h);
        picture__too_large(p, why);
        state = HUB_PICTURE_TOO_LARGE;
    } else if (!pixels) {
        picture__unreadable(p, status.why);
    } else {
        // Decoded at the size it is shown at, kept until the frame takes it.
        p->width = w;
        p->height = h;
        p->pixels = pixels;
        if (p->flags & HUB_PICTURE_MUTED) hub_templates_preview_mute(p->pixels, w * h);
        state = PICTURE_DECODED;
    }
    return state;
}

static u32 picture__run(HubPicture *p, u64 limit_ns) {
    u64 start_ns = limit_ns ? os_thread_self_cpu_ns() : 0;
    u32 state = p->abandoned.load(std::memory_order_acquire) ? (u32)HUB_PICTURE_NONE : picture__work(p, limit_ns);
    if (limit_ns) p->first_ns.store(os_thread_self_cpu_ns() - start_ns, std::memory_order_relaxed);
    if (state == PICTURE_SET_ASIDE) return state;
    picture__close(p);
    p->done_order.store(g_pictures.done_count.fetch_add(1) + 1, std::memory_order_relaxed);
    p->state.store(state, std::memory_order_release);
    return state;
}

// With the lock held: the picture no longer waits in its line's queue.
static void picture__unqueue_locked(HubPicture *p) {
    PictureLine *line = p->waiting_in;
    HubPicture *before = nullptr;
    for (HubPicture *at = line->head; at != p; at = at->next) before = at;
    if (before) before->next = p->next;
    else line->head = p->next;
    if (line->tail == p) line->tail = before;
    p->next = nullptr;
    p->waiting_in = nullptr;
    if (line == &g_pictures.lines[PICTURE_LINE_SET_ASIDE])
        g_pictures.set_aside_waiting.fetch_sub(1, std::memory_order_relaxed);
    if (p->kept) g_pictures.kept_count--;
    p->kept = 0;
}

static HubPicture *picture__next(PictureLine *line) {
    for (;;) {
        // A picture let go of while it waited leaves its post behind: the
        // queue is then found empty.
        os_semaphore_wait(line->wake);
        volatile u32 *hold = &line->hold;
        while (__atomic_load_n(hold, __ATOMIC_ACQUIRE)) os_wait_address(hold, 1, 100000);
        os_lock_lock(&g_pictures.lock);
        HubPicture *p = line->head;
        if (p) picture__unqueue_locked(p);
        os_lock_unlock(&g_pictures.lock);
        if (p) return p;
    }
}

static bool picture__queue(PictureLine *line, HubPicture *p);

// The first thread's limit; 0 (no limit, nothing set aside) when a test
// asked for all ones.
static u64 picture__quick_ns() {
    u64 ns = g_pictures.quick_ns.load(std::memory_order_relaxed);
    return ns == ~0ull ? 0 : ns ? ns : PICTURE_QUICK_NS;
}

// With the lock held: whether the picture may wait with its decode and
// file, a place among those kept taken for it.
static bool picture__keep_locked(HubPicture *p) {
    if (g_pictures.kept_count >= PICTURE_SET_ASIDE_KEPT) return false;
    g_pictures.kept_count++;
    p->kept = 1;
    return true;
}

// Takes over the queue's reference.
static void picture__set_aside(HubPicture *p) {
    os_lock_lock(&g_pictures.lock);
    bool kept = picture__keep_locked(p);
    os_lock_unlock(&g_pictures.lock);
    // Not picked up before it is queued: it is the first thread's until then.
    if (!kept) picture__close(p);
    if (picture__queue(&g_pictures.lines[PICTURE_LINE_SET_ASIDE], p)) return;
    os_lock_lock(&g_pictures.lock);
    if (p->kept) g_pictures.kept_count--;
    p->kept = 0;
    os_lock_unlock(&g_pictures.lock);
    // Without a second thread it is decoded to its end here after all.
    picture__run(p, 0);
    picture__release(p);
}

static void picture__thread_main(void *user) {
    PictureLine *line = (PictureLine *)user;
    bool first = line == &g_pictures.lines[PICTURE_LINE_FIRST];
    ThreadContext ctx;
    tctx_helper_begin(&ctx, JX_MIB(64));
    for (;;) {
        HubPicture *p = picture__next(line);
        // The queue's reference goes with the picture to the other queue.
        if (picture__run(p, first ? picture__quick_ns() : 0) == PICTURE_SET_ASIDE) {
            picture__set_aside(p);
            continue;
        }
        picture__release(p);
    }
}

// With the lock held: the line's thread, started at its first picture.
// False when there is none to be had.
static bool picture__thread_locked(PictureLine *line) {
    if (!line->started) {
        line->started = 1;
        line->name = line == &g_pictures.lines[PICTURE_LINE_FIRST] ? "hub-pictures" : "hub-pictures-2";
        line->wake = os_semaphore_create(0);
        if (line->wake) line->thread = os_thread_start(picture__thread_main, line);
        if (line->thread) os_thread_set_name(line->thread, line->name);
        else LOG_WARN("hub", "no picture thread %; pictures are decoded where they are asked for", line->name);
    }
    return line->thread != nullptr;
}

// Puts a picture that holds the queue's reference at the end of the line;
// false (nothing done) when the line has no thread.
static bool picture__queue(PictureLine *line, HubPicture *p) {
    os_lock_lock(&g_pictures.lock);
    bool queued = picture__thread_locked(line);
    if (queued) {
        if (line->tail) line->tail->next = p;
        else line->head = p;
        line->tail = p;
        p->waiting_in = line;
        if (line == &g_pictures.lines[PICTURE_LINE_SET_ASIDE])
            g_pictures.set_aside_waiting.fetch_add(1, std::memory_order_relaxed);
    }
    os_lock_unlock(&g_pictures.lock);
    if (queued) os_semaphore_post(line->wake);
    return queued;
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
    p->fd = -1;
    p->flags = desc->flags;
    p->shown = desc->shown < HUB_PICTURE_SHOWN_COUNT ? desc->shown : (u32)HUB_PICTURE_SHOWN_BY_DESC;
    p->box = desc->box;
    cstr_copy(p->path, desc->path ? desc->path : "", sizeof p->path);
    cstr_copy(p->what, desc->what ? desc->what : "picture", sizeof p->what);
    p->state.store(HUB_PICTURE_LOADING);
    p->refs.store(2);
    if (!picture__queue(&g_pictures.lines[PICTURE_LINE_FIRST], p)) {
        // The header check bounds the work of a picture too large, so it
        // may run here.
        p->refs.store(1);
        picture__run(p, 0);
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
    state = handle_generation(texture->id) ? HUB_PICTURE_READY : HUB_PICTURE_NO_TEXTURE;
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
    // One still waiting in a queue leaves it now with the queue's
    // reference, so a set-aside picture's file and decode are let go of
    // here rather than when its thread would have reached it.
    os_lock_lock(&g_pictures.lock);
    bool waiting = p->waiting_in != nullptr;
    if (waiting) picture__unqueue_locked(p);
    os_lock_unlock(&g_pictures.lock);
    if (waiting) picture__release(p);
    picture__release(p);
}

static void picture__hold(PictureLine *line, b32 hold) {
    __atomic_store_n(&line->hold, hold ? 1u : 0u, __ATOMIC_RELEASE);
    if (!hold) os_wake_address((volatile u32 *)&line->hold);
}

void hub_pictures_test_hold(b32 hold) { picture__hold(&g_pictures.lines[PICTURE_LINE_FIRST], hold); }

void hub_pictures_test_hold_set_aside(b32 hold) { picture__hold(&g_pictures.lines[PICTURE_LINE_SET_ASIDE], hold); }

void hub_pictures_test_quick_limit(u64 ns) { g_pictures.quick_ns.store(ns, std::memory_order_relaxed); }

u32 hub_pictures_test_done_order(const HubPicture *p, b32 *decoded) {
    u32 order = p->done_order.load(std::memory_order_relaxed);
    if (decoded) *decoded = order && p->state.load(std::memory_order_acquire) == PICTURE_DECODED;
    return order;
}

u64 hub_pictures_test_first_thread_ns(const HubPicture *p) { return p->first_ns.load(std::memory_order_relaxed); }

void hub_pictures_test_held(HubPicturesHeld *held) {
    held->set_aside_waiting = g_pictures.set_aside_waiting.load(std::memory_order_relaxed);
    held->files = g_pictures.open_files.load(std::memory_order_relaxed);
    held->decodes = g_pictures.open_decodes.load(std::memory_order_relaxed);
    held->kept_max = PICTURE_SET_ASIDE_KEPT;
}

const u8 *hub_pictures_test_pixels(const HubPicture *p, u32 *width, u32 *height) {
    if (p->state.load(std::memory_order_acquire) != PICTURE_DECODED) return nullptr;
    *width = p->width;
    *height = p->height;
    return p->pixels;
}
