// Removals: a whole engine version, one component by its receipt, one
// downloaded template.
#include <atomic>
#include <new>

#include "engine/store/engine_store_internal.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_sync.h"

// A removal checks its target first and changes the disk afterwards. A component goes file by file
// from the lists in its receipt, with the receipt itself last; a version or a template is renamed
// away from its place and deleted there. Version removal can run on its own thread: the start call
// checks and copies the paths into a StoreRemoval, the caller polls it, and a count of two holders
// decides who frees it. A process-wide counter tells whether such threads are still deleting.
b32 engine_store_relative_path_safe(const char *path) {
    if (!path || !path[0] || path[0] == '/') return 0;
    for (const char *p = path; *p; p++) {
        // Refused anywhere in the path, so `C:/x` and `a\b` both fail: on Windows they could name
        // a drive or a separator that the segment test below doesn't see.
        if (*p == '\\' || *p == ':') return 0;
        bool at_segment = p == path || p[-1] == '/';
        // Only a whole `..` segment is refused: `a/../b` and `a/..` fail, while `a/..b` passes
        // because p[2] is `b`.
        if (at_segment && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == 0)) return 0;
    }
    return 1;
}

static bool store__folder_empty(const char *folder) {
    ScratchArena s;
    return os_list_files(folder, nullptr, s.alloc()).count == 0 && os_list_subdirs(folder, s.alloc()).count == 0;
}

// Climbs from each folder, deleting as long as the folder is empty. If `E/a/b` is empty and alone
// in `E/a`, both go and the climb ends at the engine folder `E`. A folder listed twice is found
// missing the second time, which ends that climb.
void engine_store_prune_dirs(const char *engine_folder, char **folders, u32 count, Allocator *a) {
    ScratchArena s(a);
    for (u32 i = 0; i < count; i++) {
        char *f = str_to_cstr(str(folders[i]), s.alloc());
        for (;;) {
            // The stop at the engine folder compares text, so the list must spell its paths with
            // the same prefix as engine_folder.
            if (cstr_equal(f, engine_folder) || !os_file_exists(f) || os_is_link(f)) break;
            if (!store__folder_empty(f) || !os_remove_empty_directory(f)) break;
            f = store_parent(s.alloc(), f);
            if (!f[0]) break;
        }
    }
}

// A type missing from the table is treated as fatal, not as a result code; the codes returned are
// those of engine_store_remove_by_receipt.
i32 engine_store_component_remove(const char *engines_root, const char *folder, const char *component) {
    const TypeDesc *receipt = type_table_get("JxComponentReceipt");
    if (!receipt) JX_FATAL("assert triggered: JxComponentReceipt missing from type table");
    const TypeDesc *manifest = type_table_get("JxSdkManifest");
    if (!manifest) JX_FATAL("assert triggered: JxSdkManifest missing from type table");
    return engine_store_remove_by_receipt(engines_root, folder, component, receipt, manifest);
}

// The receipt has not been deleted at either call, so the same removal can be run again from its
// lists.
static void store__incomplete(const char *component, const char *folder) {
    LOG_ERROR(STORE_MODULE,
              "engine_store: % component removal from % incomplete — fix permissions and re-run; component still "
              "marked installed",
              component, folder);
}

// Folders emptied by the removal are pruned afterwards; the list doubles as
// it fills.
static void store__note_parent(Allocator sa, char ***parents, u32 *noted, u32 *capacity, const char *path) {
    // Doubling needs a capacity above zero. The caller starts with 32, so the 33rd path moves the
    // list to an array of 64.
    if (*noted == *capacity) {
        char **grown = alloc_array<char *>(sa, (u64)*capacity * 2);
        memcpy(grown, *parents, *noted * sizeof(char *));
        *parents = grown;
        *capacity *= 2;
    }
    (*parents)[(*noted)++] = store_parent(sa, path);
}

// Returns 0 when removed, 1 for a bad name or an unusable manifest or receipt, 2 for `core`, 3
// when the receipt lists no files, 4 when jxbuild is in use. 5 means either a refused path, with
// nothing touched, or a removal that could not finish.
i32 engine_store_remove_by_receipt(const char *engines_root, const char *folder, const char *component,
                                   const TypeDesc *receipt_type, const TypeDesc *manifest_type) {
    if (cstr_equal(component, "core")) return 2;
    ScratchArena s;
    Allocator sa = s.alloc();
    if (!engine_store_folder_name_valid(component)) return 1;
    if (!engine_store_sdk_manifest_read(engines_root, folder, manifest_type, &sa)) return 1;
    char *engine = store_join(sa, engines_root, folder);
    char *receipt_path = store_format(sa, "%/components/%.jxt", engine, component);
    b32 unreadable = 0;
    JxComponentReceipt *r = (JxComponentReceipt *)store_load_document(receipt_path, receipt_type, sa, &unreadable);
    if (unreadable) return 1;
    if (!r) {
        LOG_ERROR(STORE_MODULE, "engine_store: % has a corrupt component receipt", receipt_path);
        return 1;
    }
    u32 file_count = 0, prune_count = 0;
    const StringBlob *files = blob_array<StringBlob>(&r->files, "StringBlob", &file_count);
    const StringBlob *prune = blob_array<StringBlob>(&r->prune_dirs, "StringBlob", &prune_count);
    if (file_count == 0) return 3;
    if (os_file_in_use(store_join(sa, engine, "jxbuild"))) return 4;
    // Both lists are checked in full before the first deletion, so one bad path leaves everything
    // in place. The paths are joined to `engine` below, where a `..` segment could lead out of it.
    for (u32 i = 0; i < file_count; i++) {
        char *p = str_to_cstr(blob_string_get(&files[i]), sa);
        if (!engine_store_relative_path_safe(p)) {
            LOG_ERROR(STORE_MODULE, "engine_store: component % receipt lists unsafe path % — refusing to remove anything",
                      component, p);
            return 5;
        }
    }
    for (u32 i = 0; i < prune_count; i++) {
        char *p = str_to_cstr(blob_string_get(&prune[i]), sa);
        if (!engine_store_relative_path_safe(p)) {
            LOG_ERROR(STORE_MODULE,
                      "engine_store: component % receipt lists unsafe prune_dir % — refusing to remove anything",
                      component, p);
            return 5;
        }
    }

    u32 noted_capacity = 32, noted = 0;
    char **parents = alloc_array<char *>(sa, noted_capacity);
    bool incomplete = false;
    for (u32 i = 0; i < file_count; i++) {
        char *path = store_format(sa, "%/%", engine, blob_string_get(&files[i]));
        // A file already missing counts as gone, so a second run gets past what the first one
        // deleted. A failure doesn't end the loop; it only keeps the receipt.
        bool gone = os_file_attributes(path) == OS_FILE_ATTRIBUTES_MISSING || os_delete_file(path);
        if (!gone) {
            LOG_ERROR(STORE_MODULE, "engine_store: failed to remove file % (check permissions)", path);
            incomplete = true;
            continue;
        }
        store__note_parent(sa, &parents, &noted, &noted_capacity, path);
    }
    // Unlike the parents noted for pruning, these folders are deleted with all they hold,
    // including files the receipt doesn't list.
    for (u32 i = 0; i < prune_count; i++) {
        char *path = store_format(sa, "%/%", engine, blob_string_get(&prune[i]));
        if (!store_remove_path(path)) {
            LOG_ERROR(STORE_MODULE, "engine_store: failed to remove directory % (check permissions)", path);
            incomplete = true;
            continue;
        }
        store__note_parent(sa, &parents, &noted, &noted_capacity, path);
    }
    if (incomplete) {
        store__incomplete(component, folder);
        return 5;
    }
    engine_store_prune_dirs(engine, parents, noted, &sa);
    // Last on purpose: once the receipt is gone, nothing says which files belonged to the
    // component.
    if (!os_delete_file(receipt_path)) {
        store__incomplete(component, folder);
        return 5;
    }
    return 0;
}

// ---- version removal ----
// The engine folder leaves its place in one rename into the staging area;
// only then is its tree deleted, so an engine is never listed half deleted,
// and a reinstall of the same version or a swap never meets the deletion.

// A tree deletion that leaves something behind is a failure, not a success.
static i32 store__delete_staged(const char *staged) {
    if (store_remove_path(staged)) return 0;
    LOG_ERROR(STORE_MODULE, "engine_store: failed to remove % completely (check permissions)", staged);
    return 4;
}

// Only a folder whose manifest names it is an engine to delete. On 0 the
// engine folder's path is in `engine` (a buffer of `size` bytes).
static i32 store__version_checks(const char *engines_root, const char *folder, const char *default_folder,
                                 char *engine, u32 size) {
    // Result codes: 1 for the default engine, 2 when jxbuild is in use, 3 when there is no such
    // engine folder, 4 when its path doesn't fit the buffer.
    if (cstr_equal(folder, default_folder ? default_folder : "")) return 1;
    ScratchArena s;
    Allocator sa = s.alloc();
    if (!engine_store_folder_name_valid(folder)) return 3;
    char *path = store_join(sa, engines_root, folder);
    // A link is refused even if it leads to a real engine.
    if (!os_file_exists(path) || os_is_link(path)) return 3;
    if (!engine_store_sdk_manifest_read(engines_root, folder, nullptr, &sa)) {
        LOG_ERROR(STORE_MODULE, "engine_store: % holds no engine named %; not removing it", path, folder);
        return 3;
    }
    if (os_file_in_use(store_join(sa, path, "jxbuild"))) return 2;
    // A path of 4095 bytes fits a 4096-byte buffer with its terminator. A longer one is refused,
    // since a shortened path could name another folder.
    if (str(path).len >= size) return 4;
    cstr_copy(engine, path, size);
    return 0;
}

// The engine folder leaves its place in one rename (flushed) and is then
// deleted; nothing is deleted when the rename fails.
static i32 store__move_aside_and_delete(const char *engines_root, const char *folder, const char *engine) {
    ScratchArena s;
    Allocator sa = s.alloc();
    // The result is not needed: the folder may already exist, and if it can't be made the rename
    // below fails and is reported.
    os_directory_create(store_join(sa, engines_root, ".staging"));
    // A tree that stays behind, or whose deletion an exit cuts short, goes
    // with a later sweep.
    char *aside = engine_store_discard_name(&sa, engines_root, folder, "remove", "engine");
    if (!aside || !os_move_file(engine, aside)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to remove % completely (check permissions)", engine);
        return 4;
    }
    // A 4 from here differs from the one above: the engine has already left its place, and only
    // remains in the staging area are left.
    return store__delete_staged(aside);
}

// Checks and deletion both run in this call. Codes 1 to 3 mean nothing was moved; 4 can come from
// the checks, the rename or the deletion.
i32 engine_store_version_remove(const char *engines_root, const char *folder, const char *default_folder) {
    char engine[4096];
    i32 result = store__version_checks(engines_root, folder, default_folder, engine, sizeof engine);
    return result == 0 ? store__move_aside_and_delete(engines_root, folder, engine) : result;
}

// Shared by the caller and the removal thread. The thread writes `result` before it sets `done`,
// so `result` may be read only after `done` reads 1. `thread` belongs to the caller's side alone.
// The paths are copies, so the caller's strings need not outlive the start call.
struct StoreRemoval {
    OsThread *thread;
    std::atomic<u32> done;
    std::atomic<u32> refs; // the caller's and the thread's
    i32 result;
    b32 already_aside; // `engine` names a tree moved aside: only the deletion is left
    char engines_root[4096];
    char folder[128];
    char engine[4096];
};

// Deletion threads of this process that have not yet ended.
static std::atomic<u32> g_store_deletions{0};

// The acquire load pairs with the release decrement in store__removal_main, so a zero means the
// counted deletions have done their work. A removal that runs in the caller's own thread is not
// counted.
b32 store_deletions_running() { return g_store_deletions.load(std::memory_order_acquire) != 0; }

// fetch_sub returns the value before the subtraction, so whoever sees 1 was the last holder and
// frees the record. Neither side may touch `r` after its own release.
static void store__removal_release(StoreRemoval *r) {
    if (r->refs.fetch_sub(1) == 1) os_mem_free(r, sizeof *r);
}

static void store__removal_main(void *user) {
    StoreRemoval *r = (StoreRemoval *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, STORE_THREAD_SCRATCH);
    r->result = r->already_aside ? store__delete_staged(r->engine)
                                 : store__move_aside_and_delete(r->engines_root, r->folder, r->engine);
    tctx_helper_end(&ctx);
    // Counted down before `done` is set, so a caller that sees `done` no longer finds this removal
    // in the counter. The release of `r` comes last because it may free the record.
    g_store_deletions.fetch_sub(1, std::memory_order_release);
    r->done.store(1, std::memory_order_release);
    store__removal_release(r);
}

static OsThread *store__start_removal_thread(StoreRemoval *r) {
    // Raised before the thread starts: a quick thread could otherwise subtract first and wrap the
    // counter from 0 to 4294967295. A failed start takes the count back.
    g_store_deletions.fetch_add(1, std::memory_order_acq_rel);
    OsThread *t = os_thread_start(store__removal_main, r);
    if (!t) g_store_deletions.fetch_sub(1, std::memory_order_release);
    else os_thread_set_name(t, "store-remove");
    return t;
}

// A non-zero result leaves *out null. With 0 and a record in *out, the outcome comes from
// engine_store_removal_poll and the caller must free the record. With 0 and a null *out, no record
// could be allocated and the removal has already succeeded in this call.
i32 engine_store_version_remove_start(const char *engines_root, const char *folder, const char *default_folder,
                                      StoreRemoval **out) {
    JX_ASSERT(out);
    *out = nullptr;
    StoreRemoval *r = (StoreRemoval *)os_mem_alloc(sizeof(StoreRemoval));
    if (!r) return engine_store_version_remove(engines_root, folder, default_folder);
    new (r) StoreRemoval();
    i32 result = store__version_checks(engines_root, folder, default_folder, r->engine, sizeof r->engine);
    if (result == 0 && (str(engines_root).len >= sizeof r->engines_root || str(folder).len >= sizeof r->folder))
        result = 4;
    if (result != 0) {
        os_mem_free(r, sizeof *r);
        return result;
    }
    cstr_copy(r->engines_root, engines_root, sizeof r->engines_root);
    cstr_copy(r->folder, folder, sizeof r->folder);
    // Both holders are counted before the start, as the thread may finish and drop its share
    // before the start call returns.
    r->refs.store(2);
    r->thread = store__start_removal_thread(r);
    if (!r->thread) {
        LOG_WARN(STORE_MODULE, "engine_store: no worker thread; the removal runs in this call");
        // No thread holds a share, so one count is left. The first poll then finds `done` set and
        // returns the result.
        r->refs.store(1);
        r->result = store__move_aside_and_delete(r->engines_root, r->folder, r->engine);
        r->done.store(1);
    }
    *out = r;
    return 0;
}

// For a tree already moved aside. The caller gets no result; a failed deletion is only logged.
// Without a record, or with a path too long for it, the deletion runs in this call.
void store_delete_in_background(const char *aside) {
    StoreRemoval *r = (StoreRemoval *)os_mem_alloc(sizeof(StoreRemoval));
    if (!r || str(aside).len >= sizeof r->engine) {
        if (r) os_mem_free(r, sizeof *r);
        store__delete_staged(aside);
        return;
    }
    new (r) StoreRemoval();
    r->already_aside = 1;
    cstr_copy(r->engine, aside, sizeof r->engine);
    r->refs.store(2);
    r->thread = store__start_removal_thread(r);
    if (!r->thread) {
        LOG_WARN(STORE_MODULE, "engine_store: no worker thread; the deletion runs in this call");
        r->refs.store(1);
        store__delete_staged(r->engine);
    }
    // Gives up the caller's share at once; a thread still at work holds its own and frees the
    // record at its end.
    engine_store_removal_free(r);
}

// May be called again after the end and returns the same result: the handle is released once and
// then nulled. The record stays the caller's until engine_store_removal_free.
i32 engine_store_removal_poll(StoreRemoval *r) {
    JX_ASSERT(r);
    if (!r->done.load(std::memory_order_acquire)) return STORE_REMOVAL_RUNNING;
    if (r->thread) os_thread_release(r->thread);
    r->thread = nullptr;
    return r->result;
}

// Calling this before the end doesn't cancel the removal; it only gives up the result.
void engine_store_removal_free(StoreRemoval *r) {
    if (!r) return;
    if (r->thread) os_thread_release(r->thread);
    r->thread = nullptr;
    store__removal_release(r);
}

// Returns 1 for an absent template and 2 for state TEMPLATE_PRESENT, both untouched, and 3 when
// the move fails.
i32 engine_store_template_remove(const char *engines_root, const char *folder, const char *name) {
    u32 state = engine_store_template_state(engines_root, folder, name);
    if (state == TEMPLATE_ABSENT) return 1;
    if (state == TEMPLATE_PRESENT) return 2;
    ScratchArena s;
    Allocator sa = s.alloc();
    char *dir = engine_store_template_dir(&sa, engines_root, folder, name);
    char *staging = engine_store_discard_name(&sa, engines_root, folder, "remove", name);
    os_directory_create(store_join(sa, engines_root, ".staging"));
    // The rename decides the result: once the template has left its folder, 0 is returned whatever
    // the deletion leaves behind.
    if (staging && os_move_file(dir, staging)) {
        os_delete_directory_ex(staging, false);
        return 0;
    }
    LOG_ERROR(STORE_MODULE, "engine_store: could not remove template % (in use?)", dir);
    return 3;
}
