/*
 * Keeps dropped-file batches in a fixed array of slots and orders them by a sequence number, not
 * by position. A push fills a slot whose `ready` is 0, and a pop deep-copies the lowest-numbered
 * ready slot into the caller's allocator and marks it free. The drag-over state sits beside the
 * slots under the same mutex. os_drag_state_init has to run before the other functions, which lock
 * that mutex without checking it.
 */
#include "os/os_user_files.h"

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os_files.h"
#include "os/os_sync.h"

static struct {
    OsMutex *mutex;
    UserFilesBatch slots[USER_FILES_MAX_BATCHES];
    u32 last_batch_id;
    u64 next_sequence;
    DragHover hover;
} g_drag;

// The check itself is unlocked, so the first call must finish before other threads come in.
void os_drag_state_init() {
    if (!g_drag.mutex) g_drag.mutex = os_mutex_create();
}

void os_drag_hover_set(u32 kind, f32 x, f32 y, u32 file_count) {
    os_mutex_lock(g_drag.mutex);
    g_drag.hover = {kind, x, y, file_count};
    os_mutex_unlock(g_drag.mutex);
}

// Returns a copy, so the four fields belong to the same os_drag_hover_set call.
DragHover os_drag_hover_get() {
    os_mutex_lock(g_drag.mutex);
    DragHover h = g_drag.hover;
    os_mutex_unlock(g_drag.mutex);
    return h;
}

// The caller holds the mutex until the slot is filled; otherwise two pushes could pick the same
// one.
static UserFilesBatch *user_files__free_slot() {
    for (UserFilesBatch &b : g_drag.slots)
        if (!b.ready) return &b;
    return nullptr;
}

// "\" is a legal byte in a Linux file name, so only "/" separates.
static const char *user_files__last_component(const char *path) {
    // The result points into `path`: "/home/x/a.txt" gives "a.txt", a path without a slash is
    // returned whole, and one ending in a slash gives an empty name.
    const char *slash = cstr_find_last_char(path, '/');
    return slash ? slash + 1 : path;
}

static bool user_files__size(const char *path, const u64 *sizes, u32 k, u64 *out) {
    if (sizes) {
        *out = sizes[k];
        return true;
    }
    OsFileInfo info;
    if (!os_file_info(path, &info)) {
        LOG_WARN("os", "user files: % does not exist, skipped", path);
        return false;
    }
    *out = ((u64)info.size_high << 32) | info.size_low;
    return true;
}

// Needs a free slot and the mutex held. When no path is kept it returns 0 without using up a batch
// id, and `ready` stays 0.
static u32 user_files__fill(UserFilesBatch *slot, u32 kind, f32 x, f32 y, const char *const *paths, const u32 *flags,
                            const u64 *sizes, u32 count) {
    if (!slot->arena) slot->arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    arena_reset(slot->arena);
    Allocator a = allocator_arena(slot->arena);
    UserFile *files = alloc_array<UserFile>(a, count);
    u32 kept = 0;
    for (u32 k = 0; k < count; k++) {
        u64 size;
        // Skipped paths leave no hole: `kept` counts stored files while `k` still indexes the
        // input arrays.
        if (!user_files__size(paths[k], sizes, k, &size)) continue;
        char *path = cstr_dup(a, paths[k], (u32)strlen(paths[k]));
        files[kept++] = {(char *)user_files__last_component(path), path, size, 0, flags ? flags[k] : 0};
    }
    if (kept == 0) return 0;
    // Skips 0 on wrap-around, because 0 means that nothing was stored.
    g_drag.last_batch_id = g_drag.last_batch_id == 0xFFFFFFFFu ? 1 : g_drag.last_batch_id + 1;
    slot->batch_id = g_drag.last_batch_id;
    slot->kind = kind;
    slot->x = x;
    slot->y = y;
    slot->files = files;
    slot->count = kept;
    // Order rests on this 64-bit number, so it survives the batch id starting over at 1.
    slot->sequence = g_drag.next_sequence++;
    slot->ready = 1;
    return slot->batch_id;
}

u32 os_user_files_push(u32 kind, f32 x, f32 y, const char *const *paths, const u32 *flags, const u64 *sizes,
                       u32 count) {
    if (count == 0) return 0;
    os_mutex_lock(g_drag.mutex);
    UserFilesBatch *slot = user_files__free_slot();
    if (!slot) {
        os_mutex_unlock(g_drag.mutex);
        LOG_WARN("os", "user files: % batches unread, drop of % file(s) refused", (u32)USER_FILES_MAX_BATCHES, count);
        return 0;
    }
    u32 id = user_files__fill(slot, kind, x, y, paths, flags, sizes, count);
    os_mutex_unlock(g_drag.mutex);
    return id;
}

// The caller holds the mutex. With ready slots numbered 7, 5 and 9 it returns the one with 5.
static UserFilesBatch *user_files__oldest() {
    UserFilesBatch *oldest = nullptr;
    for (UserFilesBatch &b : g_drag.slots)
        if (b.ready && (!oldest || b.sequence < oldest->sequence)) oldest = &b;
    return oldest;
}

static void user_files__copy(const UserFilesBatch *from, Allocator a, UserFilesBatch *out) {
    *out = *from;
    // The plain copy above still points into the slot's arena, which the next push resets, so the
    // arena, files and paths are all replaced.
    out->arena = nullptr;
    out->ready = 0;
    out->files = alloc_array<UserFile>(a, max_u32(from->count, 1));
    for (u32 i = 0; i < from->count; i++) {
        const UserFile &f = from->files[i];
        char *path = cstr_dup(a, f.path, (u32)strlen(f.path));
        out->files[i] = {(char *)user_files__last_component(path), path, f.size, 0, f.flags};
    }
}

u32 os_user_files_pop(Allocator a, UserFilesBatch *out) {
    *out = {};
    os_mutex_lock(g_drag.mutex);
    UserFilesBatch *b = user_files__oldest();
    if (b) {
        user_files__copy(b, a, out);
        // The slot keeps its arena for the next push to reuse.
        b->ready = 0;
    }
    os_mutex_unlock(g_drag.mutex);
    return out->batch_id;
}

u32 os_user_files_waiting() {
    os_mutex_lock(g_drag.mutex);
    u32 n = 0;
    // `ready` is 0 or 1, so the sum is the number of waiting batches.
    for (const UserFilesBatch &b : g_drag.slots) n += b.ready;
    os_mutex_unlock(g_drag.mutex);
    return n;
}
