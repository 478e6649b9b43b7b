// Dropped files: the hand-over point between the window's drop handling and
// the rest of the program. It holds the drag-over state (is a drag with files
// over the window, where, how many files) and a queue of at most 16 batches
// of dropped files, each in its own arena. Every access holds the drag-state
// mutex, so any thread may push, read or take.
#pragma once
#include "lib/memory.h"

enum { USER_FILES_MAX_BATCHES = 16 };

struct DragHover {
    u32 kind;    // 0 no drag over the window; 1 a drag with files is over it
    f32 x, y;    // logical pixels of the client area
    u32 file_count;
};

struct UserFile {
    char *name;  // the last component of the path
    char *path;  // UTF-8
    u64 size;    // bytes
    u32 reserved;
    u32 flags;   // 1 for a folder, 0 for a file
};

struct UserFilesBatch {
    u32 ready;    // 1 while the batch waits to be read
    u64 sequence; // storing order, from 0 over the process
    Arena *arena; // the slot's own memory, reset whenever the slot is refilled
    u32 batch_id;
    u32 kind;     // 0 for a drop
    f32 x, y;     // drop position, logical pixels
    UserFile *files;
    u32 count;
};

// Creates the drag-state mutex once; os_init runs it.
void os_drag_state_init();

void os_drag_hover_set(u32 kind, f32 x, f32 y, u32 file_count);
DragHover os_drag_hover_get();

// Stores a batch of dropped paths. Sizes given count the file as existing;
// without them each path is looked up and a missing one is skipped with a
// WARN line. Returns the batch id (from 1), or 0 when nothing was stored:
// no path kept, or 16 batches still unread.
u32 os_user_files_push(u32 kind, f32 x, f32 y, const char *const *paths, const u32 *flags, const u64 *sizes,
                       u32 count);
// Takes the oldest waiting batch: copies it (files, names and paths) into
// `a` and frees its slot for the next drop. Returns its id, or 0 (and `out`
// zeroed) when no batch waits.
u32 os_user_files_pop(Allocator a, UserFilesBatch *out);
// Batches waiting to be read.
u32 os_user_files_waiting();
