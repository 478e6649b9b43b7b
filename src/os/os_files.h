// Paths, files and folders: the two per-user folders, the executable's path,
// the environment, stat queries, whole-file writes, the four sequential log
// slots, move/copy/delete, folder creation, one-level listings and removal
// of a folder tree. Paths are UTF-8 with "/" separators. Working memory comes
// from the calling thread's scratch arena; results that outlive a call live
// in the caller's Allocator. Whole-file and asynchronous reads: os_read.h.
#pragma once
#include <atomic>

#include "lib/strings.h"

// Attribute bits as the rest of the system tests them.
enum : u32 {
    OS_FILE_ATTRIBUTE_READONLY = 0x1,
    OS_FILE_ATTRIBUTE_DIRECTORY = 0x10,
    OS_FILE_ATTRIBUTE_NORMAL = 0x80,
    OS_FILE_ATTRIBUTE_REPARSE_POINT = 0x400, // a symbolic link
    OS_FILE_ATTRIBUTES_MISSING = 0xFFFFFFFFu,
};

// A file time counts 100 ns units since 1601-01-01 UTC; this is 1970-01-01.
constexpr u64 OS_FILE_TIME_UNIX_EPOCH = 116444736000000000ull;

// Paths that move and free-space queries accept: fewer UTF-16 units than this.
enum { OS_SHORT_PATH_UNITS = 260 };
// Path length (UTF-16 units, terminator included) from which os_wide_path
// switches to the long-path form.
enum { OS_WIDE_PATH_LONG_FROM = 249 };
enum { OS_APPEND_SLOTS = 4, OS_DIRECTORY_MAX_DEPTH = 256 };

struct FileStat {
    u64 last_write_us; // microseconds since 1970-01-01 UTC
    b32 exists;
    u64 size;
};

// What os_file_info reports of a path (of a link's target).
struct OsFileInfo {
    u32 attributes;
    u64 last_write_time; // file time: 100 ns units since 1601
    u32 size_high;
    u32 size_low;
};

struct OsDirList {
    char **paths; // "<folder>/<name>", in the caller's Allocator
    u32 count;
};

struct OsDirEntry {
    char *name; // NUL-terminated, in the allocator given to the enumerator
    u32 attributes;
};

// Growable entry array: doubles from 8 (or its initial capacity), never past
// a non-zero limit.
struct OsDirEntryList {
    u32 count;
    u32 capacity;
    u32 limit; // 0: none
    OsDirEntry *items;
    Allocator allocator;
};

// One of four process-wide slots for a file written sequentially.
struct OsAppendFile {
    i32 fd; // -1 while free
    std::atomic<u32> in_use;
};

// ---- paths and folders ----

// UTF-16 form of `path` (NUL-terminated, "/" turned into "\") in `a`: the text
// itself while its absolute form is shorter than 249 units, else "\\?\" and
// the absolute form. Null for a null or empty path, invalid UTF-8 or no
// working folder.
u16 *os_wide_path(const char *path, Allocator a);
// 1 and "<Local AppData>/jx" in `out`; 0 (nothing created) when the folder is
// unknown or does not fit with four more bytes.
u32 os_data_root(char *out, u32 size);
// Length of "<Local AppData>/<exe base name>[/<sub>]", each level created; 0
// (and an empty out) on failure.
u32 os_app_data_dir(const char *sub, char *out, u32 size);
// The executable's base name rule: the text after the last "/", up to its
// last "."; empty when there is none.
String os_exe_base_name(String exe_path);
// id 1 Desktop, 2 Local AppData, other: the applications menu folder. Length,
// or 0, an empty out and an ERROR line.
u32 os_known_dir(u32 id, char *out, u32 size);
// Length of the executable's full path; 0 and an empty out when it does not fit.
u32 os_exe_path(char *out, u32 size);
// Length of the variable's value; 0 and an empty out when unset, empty or not
// fitting with its terminator.
u32 os_env_get(const char *name, char *out, u32 size);
u32 os_env_path(char *out, u32 size);

// ---- queries ----

// Facts of the path, following links; false when missing or dangling.
bool os_file_info(const char *path, OsFileInfo *out);
bool os_file_exists(const char *path);
// All zero (exists 0) when the path cannot be queried.
FileStat os_file_stat(const char *path);
// 0 when missing or a folder.
u64 os_file_size(const char *path);
// Bits of the path itself (links not followed; a link to a folder also has
// the folder bit); OS_FILE_ATTRIBUTES_MISSING when missing.
u32 os_file_attributes(const char *path);
bool os_is_link(const char *path);
// Whether a whole-file read of the path can start. For one that cannot, a
// short text into `reason` ("it is a folder", "it is not a regular file",
// the system's text for the open's error); empty otherwise.
enum OsFileReadable : u32 { OS_FILE_MISSING, OS_FILE_READABLE, OS_FILE_UNREADABLE };
OsFileReadable os_file_readable(const char *path, char *reason, u32 size);
// True when the file exists and some process (this one included) holds it
// open, maps it or runs it.
bool os_file_in_use(const char *path);
// Bytes free to the calling user on the path's volume (else its parent's).
bool os_disk_free(const char *path, u64 *out);

// Why the calling thread's last failed change failed (a file created,
// written, closed or moved, a folder created), in the terms a user is told:
// the disk (or the user's quota) is full, or the disk refused otherwise.
// Kept until the next failure or a clear, as the system's own error number.
enum OsWriteFault : u32 { OS_WRITE_FAULT_NONE = 0, OS_WRITE_FAULT_NO_SPACE = 1, OS_WRITE_FAULT_REFUSED = 2 };
OsWriteFault os_write_fault();
void os_write_fault_clear();

// A whole file mapped read-only, read in order (the pages come from the
// file, not from anonymous memory); an empty file maps to no bytes.
struct OsFileMap {
    const u8 *data;
    u64 size;
};
// False (logged) when the file cannot be opened or mapped.
bool os_file_map(const char *path, OsFileMap *out);
// As os_file_map, but a link at `path` is not followed: the map fails.
bool os_file_map_no_link(const char *path, OsFileMap *out);
// Null data is ignored.
void os_file_unmap(OsFileMap *map);

// ---- changes ----

// Creates the file new, then writes every byte: what stood at the name (a
// link included, never written through; not a folder) goes first. Sizes of
// 4 GiB or more are refused before anything is touched. Logs on failure.
bool os_write_file(const char *path, const void *data, u64 size);
// os_write_file for files that hold the user's data (crash records,
// reports, telemetry batches): a new file is readable by its owner only.
bool os_write_file_private(const char *path, const void *data, u64 size);
// Writes a file that is then moved into place under another name: whatever
// stood at `path` (a temporary left by a crash, a link planted in a folder
// from elsewhere) is removed first, never followed, and the file is created
// new. Sizes of 4 GiB or more are refused. Logs on failure.
bool os_write_file_new(const char *path, const void *data, u64 size);
// Replaces the file's bytes through "<path>.tmp" (written as
// os_write_file_new writes) and a rename, so a reader never meets half a
// file and a failed write keeps the old one; the temporary file never stays
// behind. The parts are written one after another; with OS_REPLACE_PRIVATE a
// new file is readable by its owner only. False when anything failed (the
// write logs its own failures).
enum : u32 { OS_REPLACE_PRIVATE = 1 };
bool os_replace_file(const char *path, const void *data, u64 size, u32 flags);
bool os_replace_file_parts(const char *path, const void *const *parts, const u64 *sizes, u32 count, u32 flags);
// Creates the file new, as os_write_file; null (logged) when it cannot be
// opened or all four slots are taken.
OsAppendFile *os_append_open(const char *path);
// False for null, a free slot or a write that did not take every byte.
bool os_append_write(OsAppendFile *f, const void *data, u64 size);
// Null and free slots are ignored.
void os_append_close(OsAppendFile *f);
// Writes every byte to a descriptor the caller owns; false for a negative one.
bool os_write_all(i32 fd, const void *data, u64 size);
// Creates a file to be written with os_write_all and then moved into place,
// new as os_write_file_new makes it; -1 when it cannot be opened (not
// logged: the caller knows what the file was for).
i32 os_file_create_write(const char *path);
// Opens a file to be read with plain reads, never waiting: what is not a
// regular file (a FIFO, a device, a folder) fails at once, as does a link
// for the _no_link form; -1 then (os_file_readable says why). Every read
// of a file in the user's folders opens it this way. Closed with
// os_file_close.
i32 os_file_open_read(const char *path);
i32 os_file_open_read_no_link(const char *path);
// An open file read in pieces from where its descriptor stands: up to
// `size` bytes into `data`, moving past them: how many (fewer only at the
// end, 0 there), -1 when the read failed.
i64 os_file_read(i32 fd, void *data, u64 size);
// Moves the descriptor `size` bytes on unread (past the end is allowed:
// reads there find the end); false when it cannot.
bool os_file_skip(i32 fd, u64 size);
// The open file's size in bytes; false when it cannot be had.
bool os_file_open_size(i32 fd, u64 *size);
// Closes a descriptor from os_file_create_write; false when the close
// reported a write error. A negative descriptor is ignored (true).
bool os_file_close(i32 fd);
// Renames over an existing target. The source is flushed first and the
// folders after, so the target is never seen empty after a power loss.
// Fails across volumes and for paths of 260 UTF-16 units or more.
bool os_move_file(const char *from, const char *to);
// Flushes a file's bytes to disk; false only when the flush reported an
// error (a file system that cannot flush has nothing to report).
bool os_file_sync(const char *path);
// A second name for the file at `from` (never a copy); fails when `to`
// exists or the two are on different volumes.
bool os_hard_link(const char *from, const char *to);
// Renames without flushing anything: for moving aside what is about to be
// deleted, where losing the new name to a power loss costs nothing.
bool os_rename(const char *from, const char *to);
// Moves a file (or whatever stands at the path) out of the way without ever
// replacing anything: to "<path><suffix>-<local date>-<time>", with "-2",
// "-3"... added while that name is taken. The new path goes into `aside`;
// false when the move failed (nothing changed).
bool os_move_aside(const char *path, const char *suffix, char *aside, u32 size);
// Moves a file the caller could not use (`reason` says why) out of the way of
// the next save, as os_move_aside with ".unreadable", and logs WARN with the
// path, the reason and the new name; ERROR when it cannot move. False then:
// the caller must not save over it.
bool os_keep_aside(const char *path, const char *reason);
// Before a save replaces `path`: keeps aside (above) whatever stands there
// that a whole-file read cannot read. False when the caller must not save.
bool os_keep_aside_if_unreadable(const char *path);
// After a whole-file read of `path` failed: why, as a short text ("it does
// not exist", a reason as above, else "it could not be read whole").
void os_read_failure_reason(const char *path, char *reason, u32 size);
// After a whole-file read of `path` failed: keeps aside (above) what stands
// there, with the reason the failure had; nothing when the path is missing.
void os_keep_aside_after_failed_read(const char *path);
// Copies bytes, permissions and last-write time over an existing target;
// false when both name the same file.
bool os_copy_file(const char *from, const char *to);
// One file, or a link itself.
bool os_delete_file(const char *path);
bool os_set_file_time(const char *path, u64 unix_us);
// Gives execute permission to whoever may read the file.
bool os_set_executable(const char *path);
// Cuts or extends the file to `size` bytes; false when it cannot be changed.
bool os_file_truncate(const char *path, u64 size);
// Creates every missing level; an existing folder is success.
bool os_directory_create(const char *path);
// One empty folder, or a link itself.
bool os_remove_empty_directory(const char *path);
// False when the path is no link.
bool os_remove_link(const char *path);
bool os_delete_directory(const char *path);
bool os_delete_directory_ex(const char *path, bool follow_links);
// Removes a folder tree. Links met inside the tree are removed themselves
// unless `follow_links` (never entered, even when a folder is swapped for a
// link meanwhile); a link given as `path` is always followed.
bool os_delete_tree(const char *path, bool follow_links);
// Depth-first removal with `buffer` reused at every level; fails past 256 levels.
bool os_directory_remove(const char *path, bool follow_links, void *buffer, u32 buffer_size, u32 depth);

// ---- listings ----

// Appends every entry but "." and ".." with names in `names`; false when the
// folder cannot be opened.
bool os_directory_enumerate(const char *folder, void *buffer, u32 buffer_size, Allocator names,
                            OsDirEntryList *list);
// Files ending in `suffix` (all files when null or empty), or sub-folders when
// `want_directories`; in the file system's order. {null, 0} when the folder
// cannot be opened.
OsDirList os_directory_list(const char *folder, const char *suffix, bool want_directories, Allocator a);
OsDirList os_list_subdirs(const char *folder, Allocator a);
OsDirList os_list_files(const char *folder, const char *suffix, Allocator a);

// What one lstat says of an entry: a link is a link, never what it names.
enum : u32 { OS_ENTRY_GONE = 0, OS_ENTRY_FILE = 1, OS_ENTRY_FOLDER = 2, OS_ENTRY_LINK = 3, OS_ENTRY_OTHER = 4 };
struct OsEntryStat {
    u32 kind; // OS_ENTRY_*
    u64 size;
};
// A folder as its own lstat sees it: a listing of it stays the same while
// its stamp does (an entry made, removed or renamed in it changes its time).
struct OsFolderStamp {
    b32 exists;
    u64 device, inode;
    u64 changed_ns; // last change of its listing, nanoseconds since 1970
};
struct OsStatDirEntry {
    char *name; // in the allocator given to the listing
    OsEntryStat stat;
};
struct OsStatDirList {
    OsStatDirEntry *items;
    u32 count;
};
// One lstat of `path`.
OsEntryStat os_entry_stat(const char *path);
OsFolderStamp os_folder_stamp(const char *path);
// Every entry of `folder` but "." and "..", each with one lstat of its own,
// and the folder's stamp as it was opened: a walk that needs the sizes
// costs one call a file. False (nothing listed) when it cannot be opened.
bool os_directory_list_stat(const char *folder, Allocator a, OsStatDirList *out, OsFolderStamp *stamp);

// ---- set up by os_init ----

// Sets up asynchronous file reads (os_read.h): the io_uring ring, or reader
// threads where the ring is unavailable.
void os_read_init();

// ---- test hooks ----

// Largest byte count one read or write call may move (0 restores the
// system's limit), so tests can reach the loops with small files.
void os_files_test_set_io_chunk(u32 bytes);
u32 os_files_io_chunk();
// Called with "fsync", "link", "rename" or "fsync-dir" and the path as a move
// or a link goes,
// and with "descend" and the folder before a tree removal enters it.
void os_files_test_trace(void (*trace)(const char *step, const char *path));
// Every call of the file layer that names a path under `prefix` waits `ms`
// first, as a data folder on a slow network or FUSE file system answers
// (null or 0 ms: none). Another prefix may be set only while the first is
// off and no call is under way.
void os_files_test_set_slow(const char *prefix, u32 ms);
// Called on the calling thread with the path of every call of the file
// layer that names one, before the call (null: none).
void os_files_test_watch(void (*seen)(const char *path));
// A write on an open file passes the hooks above as a call naming its path
// would. The path is read from /proc/self/fd only while a hook is set, so
// the check costs one load otherwise.
void os_files_gate_fd(int fd);
// Every write of bytes into a file under `prefix` fails with the error
// number `err`, as a full (ENOSPC) or failing (EIO) disk answers; with
// ENOSPC the free space of a path under it also reads 0. Creating files and
// folders goes on as usual. Null prefix: off; another prefix may be set
// only while it is off.
void os_files_test_fail_writes(const char *prefix, int err);
