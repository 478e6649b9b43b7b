// What is installed: the engines root read as the inventory.
#include "engine/store/engine_store_internal.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// Reads the engines root into lists of installed engines and component receipts, and answers
// questions about names, templates, tree sizes and version order. A scan loads one document at a
// time into scratch, copies its texts into fixed-size entries, and logs and passes over those it
// cannot use. A tree's total is kept in a process-wide table with its folders' stamps; a later
// look compares the stamps and walks again only on a difference. Component sizes sit in a second
// table under the serial of that walk, so a new walk makes them miss. Each table has its own lock,
// and no walk runs under either.
static bool store__is_digit(char c) { return c >= '0' && c <= '9'; }
static bool store__is_alnum(char c) { return store__is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The suffix is added once only: for a source edition "1.4" and "1.4-source" both give
// "1.4-source". Without `source` the version is copied as it stands, so the result is the caller's
// own text in `a` either way.
char *engine_store_version_dir(Allocator *a, const char *version, b32 source) {
    String v = str(version);
    if (source && !str_ends_with(v, str("-source"))) return store_format(*a, "%-source", v);
    return cstr_dup(*a, v.value, v.len);
}

// The edition asked for is the folder meant: no fallback to the other one.
char *engine_store_installed_version_dir(Allocator *a, const char *engines_root, const char *version, b32 source) {
    (void)engines_root;
    return engine_store_version_dir(a, version, source);
}

// Accepts 1 to 63 letters, digits, "_" and "-", with no "_" in front. Dots and separators are
// refused, so an accepted name is a single path component and cannot climb out of its folder.
b32 engine_store_name_valid(const char *name) {
    if (!name || !name[0] || name[0] == '_') return 0;
    u32 n = 0;
    for (; name[n]; n++) {
        if (n >= 63) return 0;
        char c = name[n];
        if (!store__is_alnum(c) && c != '_' && c != '-') return 0;
    }
    return 1;
}

// Unlike a plain name, a folder name may hold dots, as versions do, so "." and ".." have to be
// refused by name. The longest one accepted has ENGINE_STORE_FOLDER_SIZE - 1 characters, which
// leaves room for the NUL in an array of that size.
b32 engine_store_folder_name_valid(const char *name) {
    if (!name || !name[0]) return 0;
    if (cstr_equal(name, ".") || cstr_equal(name, "..")) return 0;
    for (u32 n = 0; name[n]; n++) {
        if (n >= ENGINE_STORE_FOLDER_SIZE - 1) return 0;
        char c = name[n];
        if (!store__is_alnum(c) && c != '.' && c != '-' && c != '_') return 0;
    }
    return 1;
}

// Succeeds only when the manifest parses and its version and mode lead back to the folder it was
// found in: version "1.4" with mode "source" must lie in "1.4-source". A manifest copied into a
// folder of another name is refused. The name is checked before a path is made from it.
b32 engine_store_sdk_manifest_read(const char *engines_root, const char *folder, const TypeDesc *type, Allocator *a) {
    if (!engine_store_folder_name_valid(folder)) return 0;
    ScratchArena s(a);
    const TypeDesc *t = type ? type : store_type("JxSdkManifest");
    char *path = store_format(s.alloc(), "%/%/jxsdk.jxt", engines_root, folder);
    JxSdkManifest *m = (JxSdkManifest *)store_load_document(path, t, s.alloc(), nullptr);
    if (!m) return 0;
    String mode = blob_string_get(&m->mode);
    b32 source = str_equal(mode, str("source"));
    Allocator sa = s.alloc();
    char *version = str_to_cstr(blob_string_get(&m->version), sa);
    return cstr_equal(engine_store_version_dir(&sa, version, source), folder) ? 1 : 0;
}

// False when the list is full at its limit (or cannot grow).
static bool store__list_append(InstalledSdkList *list, const InstalledSdkEntry *entry) {
    if (list->count == list->capacity) {
        // Doubles from at least 8 until there is room, then cuts to the limit; a limit of 0 means
        // none. With 8 entries in 8 places, 16 are asked for; a limit of 12 makes that 12, and a
        // limit of 8 leaves no growth, so the append fails.
        u32 grown = list->capacity < 8 ? 8 : list->capacity;
        while (grown <= list->count) grown *= 2;
        if (list->capacity_limit && grown > list->capacity_limit) grown = list->capacity_limit;
        if (grown <= list->count) return false;
        InstalledSdkEntry *entries = (InstalledSdkEntry *)list->owner->realloc(
            list->owner->context, list->entries, (u64)grown * sizeof(InstalledSdkEntry), 1);
        // The list's fields change only after the realloc succeeds, so a failed append leaves its
        // entries and count as they were.
        if (!entries) return false;
        list->entries = entries;
        list->capacity = grown;
    }
    list->entries[list->count++] = *entry;
    return true;
}

b32 engine_store_list_sdks(const char *engines_root, InstalledSdkList *list, Allocator *a) {
    const TypeDesc *t = type_table_get("JxSdkManifest");
    if (!t) JX_FATAL("assert triggered: JxSdkManifest missing from type table");
    return engine_store_scan_sdks(engines_root, t, list, a);
}

b32 engine_store_scan_sdks(const char *engines_root, const TypeDesc *type, InstalledSdkList *list, Allocator *a) {
    // A list without an owner is set up here and keeps the pointer `a` for later growth, so that
    // allocator must live as long as the list. A list that already has an owner is appended to:
    // its entries, count and limit stay.
    if (!list->owner) {
        list->entries = alloc_array<InstalledSdkEntry>(*a, 8);
        list->capacity = list->entries ? 8 : 0;
        list->count = 0;
        list->capacity_limit = 0;
        list->owner = a;
    }
    ScratchArena s(a);
    OsDirList dirs = os_list_subdirs(engines_root, s.alloc());
    for (u32 i = 0; i < dirs.count; i++) {
        const char *dir = dirs.paths[i];
        String name = str_file_name(str(dir));
        // The staging area lies inside the root but holds no installed engine, and a linked folder
        // is not counted as one.
        if (str_equal(name, str(".staging")) || os_is_link(dir)) continue;
        // Each round's path and manifest are dropped at its end, so scratch does not grow with the
        // number of engines. `dirs` was listed before the mark and survives; the entry holds its
        // own copies of the texts.
        ArenaTemp mark = arena_temp_begin(s.temp.arena);
        b32 unreadable = 0;
        char *path = store_join(s.alloc(), dir, "jxsdk.jxt");
        JxSdkManifest *m = (JxSdkManifest *)store_load_document(path, type, s.alloc(), &unreadable);
        if (unreadable) {
            LOG_WARN(STORE_MODULE, "engine_store: % missing jxsdk.jxt — skipping", dir);
        } else if (!m) {
            LOG_WARN(STORE_MODULE, "engine_store: % has a corrupt jxsdk.jxt — skipping", dir);
        } else {
            InstalledSdkEntry e = {};
            store_copy_text(e.version, sizeof e.version, &m->version);
            store_copy_text(e.git_sha, sizeof e.git_sha, &m->git_sha);
            store_copy_text(e.platform, sizeof e.platform, &m->platform);
            store_copy_text(e.mode, sizeof e.mode, &m->mode);
            // A manifest with no mode counts as precompiled, so readers of the list never meet an
            // empty mode.
            if (!e.mode[0]) cstr_copy(e.mode, "precompiled", sizeof e.mode);
            e.size_bytes = engine_store_tree_size_kept(dir);
            // A full list ends the scan rather than failing it: the entries gathered so far stay
            // and the function still returns 1.
            if (!store__list_append(list, &e)) {
                LOG_WARN(STORE_MODULE, "engine_store: installed engine list full at % entries", list->count);
                arena_temp_end(mark);
                break;
            }
        }
        arena_temp_end(mark);
    }
    return 1;
}

u32 engine_store_list_components(const char *engines_root, const char *folder, InstalledComponentEntry *out,
                                 u32 capacity, b32 *missing) {
    const TypeDesc *t = type_table_get("JxComponentReceipt");
    if (!t) JX_FATAL("assert triggered: JxComponentReceipt missing from type table");
    return engine_store_scan_component_receipts(engines_root, folder, t, out, capacity, missing);
}

// Tree sizes and the components' sizes that stand with them (below).
static u64 store__tree_size_kept(const char *folder, u64 *serial);
static u64 store__path_hash(const char *path);
static bool store__component_size_find(u64 receipt_hash, u64 serial, u64 *bytes);
static void store__component_size_keep(u64 receipt_hash, u64 serial, u64 bytes);

// Fills `out` with at most `capacity` entries and returns how many were written. A receipt that
// cannot be read or parsed uses up no place. `missing`, when given, tells an engine without a
// components folder from one whose folder simply has no receipts, as both return 0.
u32 engine_store_scan_component_receipts(const char *engines_root, const char *folder, const TypeDesc *type,
                                         InstalledComponentEntry *out, u32 capacity, b32 *missing) {
    if (missing) *missing = 0;
    ScratchArena s;
    char *engine = store_join(s.alloc(), engines_root, folder);
    char *components = store_join(s.alloc(), engine, "components");
    // The name is tested first, so the disk is not asked about a path built from a refused name.
    if (!engine_store_folder_name_valid(folder) || !os_file_exists(components)) {
        if (missing) *missing = 1;
        return 0;
    }
    OsDirList files = os_list_files(components, ".jxt", s.alloc());
    u32 written = 0;
    // The engine's tree as it stands (walked again only when it changed):
    // the components' sizes reckoned from it before stand with it.
    bool tree_looked = false;
    u64 serial = 0;
    for (u32 i = 0; i < files.count && written < capacity; i++) {
        ArenaTemp mark = arena_temp_begin(s.temp.arena);
        b32 unreadable = 0;
        JxComponentReceipt *r =
            (JxComponentReceipt *)store_load_document(files.paths[i], type, s.alloc(), &unreadable);
        if (unreadable) {
            LOG_WARN(STORE_MODULE, "engine_store: failed to read component receipt %", files.paths[i]);
        } else if (!r) {
            LOG_WARN(STORE_MODULE, "engine_store: % has a corrupt component receipt", files.paths[i]);
        } else {
            InstalledComponentEntry *e = &out[written++];
            *e = {};
            store_copy_text(e->name, sizeof e->name, &r->name);
            store_copy_text(e->git_sha, sizeof e->git_sha, &r->git_sha);
            store_copy_text(e->built_at, sizeof e->built_at, &r->built_at);
            u32 count = 0;
            const StringBlob *list = blob_array<StringBlob>(&r->files, "StringBlob", &count);
            e->file_count = count;
            // The tree is looked at once a scan, and only when a good receipt needs it. The total
            // is dropped here; the serial is what matters. A serial of 0 means the walk was not
            // kept, and then both component size calls do nothing and every size is reckoned
            // afresh.
            if (!tree_looked) {
                store__tree_size_kept(engine, &serial);
                tree_looked = true;
            }
            // The key comes from the receipt's whole path, so the same component in two engines
            // has two keys.
            u64 receipt_hash = store__path_hash(files.paths[i]);
            // A miss leaves `size_bytes` at the zero set above, which the sum below starts from.
            if (store__component_size_find(receipt_hash, serial, &e->size_bytes)) {
                arena_temp_end(mark);
                continue;
            }
            for (u32 f = 0; f < count; f++) {
                String rel = blob_string_get(&list[f]);
                char *path = store_format(s.alloc(), "%/%", engine, rel);
                OsEntryStat st = os_entry_stat(path);
                // Listed files that are gone add nothing, and links are left out just as the tree
                // walk leaves them out.
                if (st.kind != OS_ENTRY_GONE && st.kind != OS_ENTRY_LINK) e->size_bytes += st.size;
            }
            store__component_size_keep(receipt_hash, serial, e->size_bytes);
        }
        arena_temp_end(mark);
    }
    return written;
}

char *engine_store_template_dir(Allocator *a, const char *engines_root, const char *folder, const char *name) {
    return store_format(*a, "%/%/templates/%", engines_root, folder, name);
}

u32 engine_store_template_state(const char *engines_root, const char *folder, const char *name) {
    if (!engine_store_name_valid(name) || !engine_store_folder_name_valid(folder)) return TEMPLATE_ABSENT;
    ScratchArena s;
    Allocator sa = s.alloc();
    char *dir = engine_store_template_dir(&sa, engines_root, folder, name);
    if (!os_file_exists(store_join(sa, dir, "jxproject.jxt"))) return TEMPLATE_ABSENT;
    return os_file_exists(store_join(sa, dir, "download.jxt")) ? TEMPLATE_DOWNLOADED : TEMPLATE_PRESENT;
}

// ---- tree sizes ----

// One folder met by a walk, with its stamp as its entries were counted.
struct StoreWalkFolder {
    StoreWalkFolder *next;
    OsFolderStamp stamp;
    char *path;
};

// The state of one walk, passed down through the recursion. `total` is counted in any case; the
// list, `count` and `path_bytes` are filled only while `keep` is set, and they give the size of
// the block that store__kept_make allocates.
struct StoreWalk {
    u64 total;
    b32 keep; // the folders are noted, for a size kept
    Allocator notes;
    StoreWalkFolder *first, *last;
    u32 count;
    u64 path_bytes;
};

// A folder's time moves in the file system's clock ticks: one changed this
// recently may change again within the same tick, its stamp unchanged, so
// its stamp is not trusted and the next look walks the tree again.
static constexpr u64 STORE_STAMP_SETTLED_NS = 2000000000ull;

static void store__walk_note(StoreWalk *w, const char *folder, OsFolderStamp stamp) {
    // A folder changed 1 second ago falls within the 2 seconds, so its time is noted as 0. The
    // live stamp then differs from the noted one at the next look, which forces a new walk. The
    // clock's milliseconds are multiplied up to nanoseconds to match the stamp.
    if (stamp.changed_ns + STORE_STAMP_SETTLED_NS > os_unix_time_ms() * 1000000ull) stamp.changed_ns = 0;
    StoreWalkFolder *f = alloc_struct<StoreWalkFolder>(w->notes);
    u64 len = strlen(folder);
    char *path = f ? (char *)alloc_bytes(w->notes, len + 1, 1, 0) : nullptr;
    if (!path) {
        // Clearing this also stops the noting of the folders still to come, while the walk goes on
        // and its total stays complete.
        w->keep = 0; // no room to note it: the size is not kept
        return;
    }
    memcpy(path, folder, len + 1);
    *f = {nullptr, stamp, path};
    if (w->last) w->last->next = f;
    else w->first = f;
    w->last = f;
    w->count++;
    w->path_bytes += len + 1;
}

// One listing a folder and one lstat an entry; links are neither followed
// nor counted.
static void store__walk(const char *folder, u32 depth, StoreWalk *w) {
    // The notes must outlive the rollbacks of this scratch below, so their allocator is named here
    // to keep the two apart.
    ScratchArena s(w->keep ? &w->notes : nullptr);
    OsStatDirList list = {};
    OsFolderStamp stamp = {};
    os_directory_list_stat(folder, s.alloc(), &list, &stamp);
    // A folder is noted before its subfolders are entered, so the tree's own folder is always the
    // first record. The table finds a tree by the path of record 0 and relies on this order.
    if (w->keep) store__walk_note(w, folder, stamp);
    for (u32 i = 0; i < list.count; i++) {
        const OsStatDirEntry &e = list.items[i];
        if (e.stat.kind == OS_ENTRY_FILE) w->total += e.stat.size;
        // Folders below the depth limit are not entered, so what they hold is not in the total.
        if (e.stat.kind != OS_ENTRY_FOLDER || depth >= OS_DIRECTORY_MAX_DEPTH) continue;
        // The child's path is needed only during its own walk; rolling back after each child keeps
        // a wide folder from piling up paths.
        ArenaTemp mark = arena_temp_begin(s.temp.arena);
        store__walk(store_join(s.alloc(), folder, e.name), depth + 1, w);
        arena_temp_end(mark);
    }
}

// Walks the tree every time: with `keep` unset nothing is noted, and the table is neither read nor
// changed.
u64 engine_store_tree_size(const char *folder) {
    StoreWalk w = {};
    store__walk(folder, 0, &w);
    return w.total;
}

// A tree's size as last walked, with the stamp of every folder in it: one
// block, the folders' records and then their paths, the tree's own first.
struct StoreKeptFolder {
    OsFolderStamp stamp;
    // An offset rather than a pointer, so a record and its path stay together in one allocation
    // that is released in one call.
    u64 path_at; // from the block's start
};

struct StoreKeptTree {
    // Kept because os_mem_free needs the size again.
    u64 block_size;
    u64 total;
    u64 used;   // the table's tick at its last use
    u64 serial; // the walk's own number: a size reckoned from the tree as it walked
    u32 count;
    // count StoreKeptFolder records, then the paths
};

enum : u32 { STORE_KEPT_TREES = 64 };

static struct {
    OsLock lock = {}; // zero-filled: ready
    StoreKeptTree *trees[STORE_KEPT_TREES] = {};
    u64 tick = 0;
    u64 walks = 0;
} g_store_kept;

static StoreKeptFolder *store__kept_folders(StoreKeptTree *t) { return (StoreKeptFolder *)(t + 1); }
static const char *store__kept_path(StoreKeptTree *t, u32 i) { return (const char *)t + store__kept_folders(t)[i].path_at; }

static void store__kept_free(StoreKeptTree *t) {
    if (t) os_mem_free(t, t->block_size);
}

// Takes the tree's record out of the table (null when none): no other walk
// reads or frees it meanwhile.
static StoreKeptTree *store__kept_take(const char *folder) {
    // The lock covers only the search. Once the record is out of the table the caller owns it, may
    // check its folders on disk without holding up others, and must either put it back or free it.
    os_lock_lock(&g_store_kept.lock);
    StoreKeptTree *found = nullptr;
    for (u32 i = 0; i < STORE_KEPT_TREES && !found; i++) {
        StoreKeptTree *t = g_store_kept.trees[i];
        if (t && cstr_equal(store__kept_path(t, 0), folder)) {
            found = t;
            g_store_kept.trees[i] = nullptr;
        }
    }
    os_lock_unlock(&g_store_kept.lock);
    return found;
}

// Puts it back: over a record of the same tree put meanwhile, else into a
// free place, else over the one used longest ago.
static void store__kept_put(StoreKeptTree *t) {
    StoreKeptTree *gone = nullptr;
    os_lock_lock(&g_store_kept.lock);
    t->used = ++g_store_kept.tick;
    u32 same = STORE_KEPT_TREES, free_at = STORE_KEPT_TREES, oldest = 0;
    u64 oldest_used = ~0ull;
    // A free place does not end the search, since a record of the same tree may lie further on.
    // Stopping early would leave two records for one folder.
    for (u32 i = 0; i < STORE_KEPT_TREES && same == STORE_KEPT_TREES; i++) {
        StoreKeptTree *other = g_store_kept.trees[i];
        if (!other) {
            if (free_at == STORE_KEPT_TREES) free_at = i;
        } else if (cstr_equal(store__kept_path(other, 0), store__kept_path(t, 0))) {
            same = i;
        } else if (other->used < oldest_used) {
            oldest = i;
            oldest_used = other->used;
        }
    }
    u32 at = same != STORE_KEPT_TREES ? same : free_at != STORE_KEPT_TREES ? free_at : oldest;
    gone = g_store_kept.trees[at];
    g_store_kept.trees[at] = t;
    os_lock_unlock(&g_store_kept.lock);
    // The displaced record is no longer reachable through the table, so it can be freed after the
    // lock is released.
    store__kept_free(gone);
}

// Device and inode are compared along with the time, so a folder replaced by another at the same
// path counts as a change.
static bool store__stamps_equal(const OsFolderStamp &a, const OsFolderStamp &b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.changed_ns == b.changed_ns;
}

// Whether no folder of the tree changed its listing: one lstat a folder.
static bool store__kept_holds(StoreKeptTree *t) {
    for (u32 i = 0; i < t->count; i++)
        if (!store__stamps_equal(os_folder_stamp(store__kept_path(t, i)), store__kept_folders(t)[i].stamp)) return false;
    return true;
}

// Packs the walk's list into one block, in walk order. If the paths are "/e/a" and "/e/a/b", they
// take 5 and 7 bytes with their NULs: the first starts right after the two records, the second 5
// bytes later. The serial is raised before it is used, so the first is 1 and 0 stays free to mean
// "not kept". `used` is set when the record is put into the table.
static StoreKeptTree *store__kept_make(const StoreWalk *w) {
    u64 records = sizeof(StoreKeptTree) + (u64)w->count * sizeof(StoreKeptFolder);
    u64 block = records + w->path_bytes;
    StoreKeptTree *t = (StoreKeptTree *)os_mem_alloc(block);
    if (!t) return nullptr;
    *t = {block, w->total, 0, __atomic_add_fetch(&g_store_kept.walks, 1, __ATOMIC_RELAXED), w->count};
    u64 at = records;
    u32 i = 0;
    for (const StoreWalkFolder *f = w->first; f; f = f->next, i++) {
        u64 len = strlen(f->path) + 1;
        memcpy((u8 *)t + at, f->path, len);
        store__kept_folders(t)[i] = {f->stamp, at};
        at += len;
    }
    return t;
}

// The tree's size, walked again only when it changed, and the number of
// the walk it stands on (0: not kept).
static u64 store__tree_size_kept(const char *folder, u64 *serial) {
    *serial = 0;
    StoreKeptTree *kept = store__kept_take(folder);
    // The record was taken out first, so these stamps can be read from disk without the lock.
    // Another thread asking for the same tree meanwhile finds no record and walks it itself.
    if (kept && store__kept_holds(kept)) {
        // The total and serial are read before the record goes back, because after that it may be
        // freed by another thread.
        u64 total = kept->total;
        *serial = kept->serial;
        store__kept_put(kept);
        return total;
    }
    // Either there was no record or its tree has changed; a changed record must not return to the
    // table.
    store__kept_free(kept);
    ScratchArena notes;
    StoreWalk w = {};
    w.keep = 1;
    w.notes = notes.alloc();
    store__walk(folder, 0, &w);
    // When the folders could not all be noted, or the block cannot be allocated, the total is
    // still returned but the serial stays 0, so no component size is tied to this walk.
    if (w.keep && w.count) {
        StoreKeptTree *t = store__kept_make(&w);
        if (t) {
            *serial = t->serial;
            store__kept_put(t);
        }
    }
    return w.total;
}

u64 engine_store_tree_size_kept(const char *folder) {
    u64 serial = 0;
    return store__tree_size_kept(folder, &serial);
}

// A component's size as reckoned from its receipt, while the engine's tree
// stands as the walk of `serial` found it: one lstat a listed file once
// per change, not at every look.
struct StoreComponentSize {
    // 0 marks an unused place, as store__path_hash never returns it.
    u64 receipt_hash;
    // Must equal the serial of the tree's present record for the size to count.
    u64 serial;
    u64 bytes;
};

enum : u32 { STORE_COMPONENT_SIZES = 256 };

static struct {
    OsLock lock = {}; // zero-filled: ready
    StoreComponentSize sizes[STORE_COMPONENT_SIZES] = {};
    // Counts the new receipts placed, not the places in use; its remainder by the table size picks
    // the next place.
    u32 next = 0;
} g_store_components;

// Mixes in each byte by xor and multiplication, letting the product wrap at 64 bits. Setting the
// lowest bit keeps the result from being 0, so no path matches the zero-filled places of the
// table.
static u64 store__path_hash(const char *path) {
    u64 h = 1469598103934665603ull;
    for (const u8 *c = (const u8 *)path; *c; c++) h = (h ^ *c) * 1099511628211ull;
    return h | 1;
}

// Needs both the receipt and the serial to match. `bytes` is written only on a hit.
static bool store__component_size_find(u64 receipt_hash, u64 serial, u64 *bytes) {
    if (!serial) return false;
    bool found = false;
    os_lock_lock(&g_store_components.lock);
    for (u32 i = 0; i < STORE_COMPONENT_SIZES && !found; i++) {
        const StoreComponentSize &c = g_store_components.sizes[i];
        if (c.receipt_hash == receipt_hash && c.serial == serial) {
            *bytes = c.bytes;
            found = true;
        }
    }
    os_lock_unlock(&g_store_components.lock);
    return found;
}

static void store__component_size_keep(u64 receipt_hash, u64 serial, u64 bytes) {
    if (!serial) return;
    os_lock_lock(&g_store_components.lock);
    u32 at = STORE_COMPONENT_SIZES;
    // A receipt already in the table has its old size overwritten, so it holds one place however
    // often the tree changes.
    for (u32 i = 0; i < STORE_COMPONENT_SIZES && at == STORE_COMPONENT_SIZES; i++)
        if (g_store_components.sizes[i].receipt_hash == receipt_hash) at = i;
    // New receipts take the places in turn: the 257th lands on place 0 and pushes out what was
    // there.
    if (at == STORE_COMPONENT_SIZES) at = g_store_components.next++ % STORE_COMPONENT_SIZES;
    g_store_components.sizes[at] = {receipt_hash, serial, bytes};
    os_lock_unlock(&g_store_components.lock);
}

// True as soon as the folder, a file or a subfolder was written at or after the cutoff; a time
// equal to it counts. The folder itself is tried first, then its files, and subfolders last, so a
// recent change near the top is found without going deeper. Links inside the tree are neither
// checked nor entered.
b32 engine_store_tree_newer_than(const char *folder, u64 cutoff_us, Allocator *a) {
    if (os_file_stat(folder).last_write_us >= cutoff_us) return 1;
    ScratchArena s(a);
    OsDirList files = os_list_files(folder, nullptr, s.alloc());
    for (u32 i = 0; i < files.count; i++) {
        if (!os_is_link(files.paths[i]) && os_file_stat(files.paths[i]).last_write_us >= cutoff_us) return 1;
    }
    OsDirList dirs = os_list_subdirs(folder, s.alloc());
    for (u32 i = 0; i < dirs.count; i++) {
        if (!os_is_link(dirs.paths[i]) && engine_store_tree_newer_than(dirs.paths[i], cutoff_us, a)) return 1;
    }
    return 0;
}

// Orders versions with runs of digits taken as numbers, so "1.9" comes before "1.10". Other
// characters compare as unsigned bytes, and null reads as an empty text. A result of 0 does not
// mean equal texts: "1.07" and "1.7" compare as equal.
i32 engine_store_version_compare(const char *a, const char *b) {
    const u8 *p = (const u8 *)(a ? a : "");
    const u8 *q = (const u8 *)(b ? b : "");
    for (;;) {
        // When one text ends first it is the smaller: "1.2" comes before "1.2-source".
        if (!*p || !*q) return *p ? 1 : (*q ? -1 : 0);
        if (store__is_digit((char)*p) && store__is_digit((char)*q)) {
            const u8 *pe = p, *qe = q;
            while (store__is_digit((char)*pe)) pe++;
            while (store__is_digit((char)*qe)) qe++;
            while (p + 1 < pe && *p == '0') p++;
            while (q + 1 < qe && *q == '0') q++;
            // Leading zeros are gone by now, all but a last digit, so the longer run is the larger
            // number: in "9" against "10" one digit loses to two. Runs of equal length are decided
            // by their first differing digit. No number is ever computed, so a run of any length
            // cannot overflow.
            if (pe - p != qe - q) return pe - p < qe - q ? -1 : 1;
            for (; p < pe; p++, q++) {
                if (*p != *q) return *p < *q ? -1 : 1;
            }
            q = qe;
            continue;
        }
        if (*p != *q) return *p < *q ? -1 : 1;
        p++;
        q++;
    }
}
