// Helpers the store's source files share; not part of its interface.
#pragma once
#include "engine/store/engine_store.h"
#include "lib/log.h"
#include "lib/thread_context.h"

#define STORE_MODULE "store"

// A store document type from the type table; a missing one is misuse.
const TypeDesc *store_type(const char *name);
// "<a>/<b>" in `alloc`.
char *store_join(Allocator alloc, const char *a, const char *b);
// Formats into `alloc` and returns the NUL-terminated text.
template <typename... T> inline char *store_format(Allocator alloc, const char *msg, const T &...args) {
    return (char *)format_string(alloc, msg, args...).value;
}
// The text before the last "/" or "\" (empty when there is none), in `alloc`.
char *store_parent(Allocator alloc, const char *path);
// Reads and parses a jxtext document into `alloc`; null when it cannot be
// read (`unreadable` set) or does not parse.
void *store_load_document(const char *path, const TypeDesc *type, Allocator alloc, b32 *unreadable);
// Removes a path whatever it is: a link itself, a file, or a folder tree
// without following links. True when nothing is left.
bool store_remove_path(const char *path);
// Deletes a tree already moved aside into the staging area on a thread of
// its own and returns at once; what stays behind is logged and left to a
// later sweep.
void store_delete_in_background(const char *aside);
// True while a deletion thread of this process runs: the sweep then leaves
// discarded trees to it rather than delete them twice at once.
b32 store_deletions_running();
// Writes `bytes` to "<path>.tmp" and renames it over the path.
bool store_write_replace(const char *path, const void *bytes, u64 size);
// Copies a blob text into a fixed array, cut to its size less one.
void store_copy_text(char *dst, u32 dst_size, const StringBlob *s);
// How long one file call of a download may go unanswered before the
// download ends: a download waiting on its own disk is not stalled, but a
// disk that never answers must not hold it for ever. A flush of a large pack
// on a slow disk can take minutes, so the limit is far above the stall's.
enum : u64 { STORE_DISK_LIMIT_MS = 300000ull };
u64 store_disk_limit_ms();
// The scratch a thread the store starts gets (tctx_helper_begin).
constexpr u64 STORE_THREAD_SCRATCH = JX_MIB(256);

// Makes a record that lives at the start of its own arena and is freed by
// destroying it; its `arena` and `allocator` fields are set. Null only when
// the arena cannot be reserved: a fresh arena's first committed bytes always
// hold the record.
template <typename T> T *store_arena_record_at(u64 reserve, u64 commit, const char *file, u32 line) {
    JX_ASSERT(sizeof(T) <= commit);
    Arena *arena = arena_create(reserve, commit, file, line);
    if (!arena) return nullptr;
    Allocator a = allocator_arena(arena);
    T *r = alloc_struct<T>(a);
    r->arena = arena;
    r->allocator = a;
    return r;
}
#define STORE_ARENA_RECORD(T, reserve, commit) store_arena_record_at<T>((reserve), (commit), __FILE__, __LINE__)
