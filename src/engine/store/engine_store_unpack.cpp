// Install jobs, second half: the pack's extraction into staging and the
// finishes that move staged engines, components and templates into place.
#include <new>

#include "engine/store/engine_store_install_internal.h"
#include "lib/jxtext.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "os/os_sync.h"

// ---- extraction ----

// Room the zip reader's entry table needs: the central directory's size
// bounds both the names and the number of entries.
static u64 store__zip_table_bound(const u8 *data, u32 size) {
    if (size < 22) return 0;
    u32 lowest = size > 65557 ? size - 65557 : 0;
    for (u32 at = size - 22 + 1; at-- > lowest;) {
        if (data[at] == 'P' && data[at + 1] == 'K' && data[at + 2] == 5 && data[at + 3] == 6) {
            u32 cd_size = (u32)data[at + 12] | (u32)data[at + 13] << 8 | (u32)data[at + 14] << 16 |
                          (u32)data[at + 15] << 24;
            return (u64)cd_size * 3 + JX_KIB(64);
        }
    }
    return 0;
}

// Opens the verified pack and takes its scratch; false (logged) when the job
// must fail. Runs on the worker, which owns the pack arena meanwhile.
bool store_open_pack(StoreInstallJob *job) {
    if (arena_remaining(job->pack_arena) < store__zip_table_bound(job->pack_bytes, job->pack_size) ||
        !zip_open(job->pack_bytes, job->pack_size, &job->zip, job->pack_allocator)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to open pack %", job->download_path);
        return false;
    }
    u64 scratch = 1;
    for (u32 i = 0; i < job->zip.entry_count; i++) scratch = max_u64(scratch, job->zip.entries[i].uncompressed_size);
    // The pack's table and the scratch share one reservation; a pack that
    // leaves no room fails instead of exhausting it. The scratch is not
    // zero-filled: every entry overwrites what it reads, and filling a large
    // one would take long.
    job->scratch = arena_remaining(job->pack_arena) >= scratch + 64
                       ? (u8 *)alloc_bytes(job->pack_allocator, scratch, 16, 0)
                       : nullptr;
    if (!job->scratch) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to allocate extract scratch (% bytes) for %", scratch,
                  job->download_path);
        return false;
    }
    os_mem_advise_large(job->scratch, scratch);
    return true;
}

void engine_store_install_open_pack(StoreInstallJob *job) {
    if (!store_open_pack(job)) {
        engine_store_install_fail(job);
        return;
    }
    job->entry_index = 0;
    job->step = STORE_STEP_EXTRACT;
}

static bool store__entry_rest_safe(const char *rest) {
    if (rest[0] == '/') return false;
    for (const char *p = rest; *p; p++) {
        if (*p == ':') return false;
        bool at_segment = p == rest || p[-1] == '/';
        if (at_segment && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == 0)) return false;
    }
    return true;
}

static void store__next_pack(StoreInstallJob *job) {
    job->finished_bytes += job->packs[job->current_pack].size;
    job->pack_bytes = nullptr;
    job->scratch = nullptr;
    job->zip = ZipArchive{};
    job->current_pack++;
    if (job->current_pack < job->pack_count) {
        engine_store_install_download(job);
    } else {
        job->step = STORE_STEP_FINISH;
    }
}

// One entry under the prefix into the staging folder; false (logged) when
// the job must fail.
static bool store__extract_entry(StoreInstallJob *job, const ZipEntry *e, const char *rest) {
    if (!store__entry_rest_safe(rest)) {
        LOG_ERROR(STORE_MODULE, "engine_store: unsafe entry name % — refusing to extract", e->name);
        return false;
    }
    ScratchArena s;
    char *target = store_join(s.alloc(), job->staging, rest);
    if (e->is_directory) {
        os_directory_create(target);
        return true;
    }
    // The disk's first refusal in this entry is the one to tell: a folder
    // that could not be made fails the write into it, for that reason.
    os_write_fault_clear();
    char *parent = store_parent(s.alloc(), target);
    u32 fault = OS_WRITE_FAULT_NONE;
    if (parent[0] && !os_directory_create(parent)) fault = os_write_fault();
    if (!zip_extract_entry(&job->zip, e, job->scratch)) return false;
    if (!os_write_file(target, job->scratch, e->uncompressed_size)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to write %", target);
        store_note_disk_fault(job, fault ? fault : (u32)os_write_fault());
        return false;
    }
    if (e->unix_mode & 0111) os_set_executable(target);
    return true;
}

static void store__extract_work(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    String prefix = str(job->entry_prefix);
    for (u32 i = (u32)w->progress.load(); i < job->zip.entry_count; i++) {
        if (store_worker_cancelled(w)) return;
        const ZipEntry *e = &job->zip.entries[i];
        String name = str(e->name);
        if (name.len > prefix.len && str_starts_with(name, prefix) &&
            !store__extract_entry(job, e, e->name + prefix.len))
            return;
        w->progress.store(i + 1, std::memory_order_relaxed);
    }
    // Giving back the pack's pages, its file and the scratch takes time in
    // proportion to the pack: it is done here rather than in a poll.
    os_file_unmap(&job->pack_map);
    os_delete_file(job->download_path);
    arena_destroy(job->pack_arena);
    job->pack_arena = nullptr;
    w->ok = 1;
}

void engine_store_install_extract(StoreInstallJob *job) {
    if (store_work_poll(job, store__extract_work, &job->entry_index, nullptr)) store__next_pack(job);
}

// ---- finishes ----

b32 engine_store_is_directory(const char *path, Allocator *a) {
    ScratchArena s(a);
    char *parent = store_parent(s.alloc(), path);
    if (!parent[0]) return 0;
    String last = str_file_name(str(path));
    i32 q = str_find(last, str("?"));
    if (q >= 0) last.len = (u32)q;
    OsDirList dirs = os_list_subdirs(parent, s.alloc());
    for (u32 i = 0; i < dirs.count; i++) {
        if (str_equal(str_file_name(str(dirs.paths[i])), last)) return 1;
    }
    return 0;
}

b32 engine_store_merge_path(const char *source, const char *target, Allocator *a) {
    ScratchArena s(a);
    char *parent = store_parent(s.alloc(), target);
    if (parent[0]) {
        Allocator sa = s.alloc();
        if (os_file_exists(parent) && !engine_store_is_directory(parent, &sa)) {
            LOG_ERROR(STORE_MODULE,
                      "engine_store: cannot create directory % — a file already occupies that path (corrupted "
                      "install state)",
                      parent);
            return 0;
        }
        os_directory_create(parent);
    }
    if (os_move_file(source, target)) return 1;
    Allocator sa = s.alloc();
    if (engine_store_is_directory(target, &sa)) {
        LOG_ERROR(STORE_MODULE, "engine_store: cannot merge file % over existing directory % (corrupted install state)",
                  source, target);
    } else {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to merge % -> %", source, target);
    }
    return 0;
}

b32 engine_store_merge_tree(const char *source, const char *target) {
    ScratchArena s;
    Allocator sa = s.alloc();
    OsDirList files = os_list_files(source, "", sa);
    for (u32 i = 0; i < files.count; i++) {
        String name = str_file_name(str(files.paths[i]));
        if (!engine_store_merge_path(files.paths[i], store_format(sa, "%/%", target, name), &sa)) return 0;
    }
    OsDirList dirs = os_list_subdirs(source, sa);
    for (u32 i = 0; i < dirs.count; i++) {
        if (os_is_link(dirs.paths[i])) continue;
        String name = str_file_name(str(dirs.paths[i]));
        if (!engine_store_merge_tree(dirs.paths[i], store_format(sa, "%/%", target, name))) return 0;
    }
    return 1;
}

// An old install goes without its manifest first, so a deletion cut short
// never leaves something that reads as an engine.
static void store__delete_old_tree(StoreWorker *w) {
    char manifest[sizeof w->path + 16];
    format_buf(manifest, sizeof manifest, "%/jxsdk.jxt", (const char *)w->path);
    os_delete_file(manifest);
    w->ok = store_remove_path(w->path);
}

// The swap's two moves, each flushed to disk, run on the worker; a cancel
// waits for them, so the engine folder is never left half swapped. On
// success the path names the old install to delete, or is empty.
static void store__swap_work(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    ScratchArena s;
    Allocator sa = s.alloc();
    char *folder = store_join(sa, job->engines_root, job->folder);
    char *old = store_format(sa, "%.old", folder);
    bool moved_aside = false;
    if (os_file_exists(folder) || os_is_link(folder)) {
        store_remove_path(old);
        if (!os_move_file(folder, old)) {
            LOG_ERROR(STORE_MODULE, "engine_store: could not move existing install aside at %; leaving it untouched",
                      folder);
            return;
        }
        moved_aside = true;
    }
    if (!os_move_file(job->staging, folder)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to move staged install into place at %", folder);
        if (moved_aside) os_move_file(old, folder);
        return;
    }
    w->path[0] = 0;
    if (moved_aside && str(old).len < sizeof w->path) cstr_copy(w->path, old, sizeof w->path);
    else if (moved_aside) store_remove_path(old);
    w->ok = 1;
}

void engine_store_install_finish_sdk(StoreInstallJob *job) {
    if (job->old_tree) {
        // The swap is done; the old install's deletion runs on the worker.
        if (!store_worker_finished(job)) return;
        store_worker_forget(job);
        store_job_end(job, STORE_STEP_DONE);
        return;
    }
    if (!job->worker) {
        ScratchArena s;
        if (!os_file_exists(store_join(s.alloc(), job->staging, "jxsdk.jxt"))) {
            LOG_ERROR(STORE_MODULE, "engine_store: install produced no jxsdk.jxt (empty/bad pack) at %", job->staging);
            engine_store_install_fail(job);
            return;
        }
    }
    StoreWorkResult r;
    if (!store_work_poll(job, store__swap_work, nullptr, &r)) return;
    char *old = r.path[0] ? str_to_cstr(str(r.path), job->allocator) : nullptr;
    if (!old) {
        store_job_end(job, STORE_STEP_DONE);
        return;
    }
    job->old_tree = old;
    if (!store_worker_start(job, store__delete_old_tree, false, old)) {
        store_remove_path(old);
        store_job_end(job, STORE_STEP_DONE);
    }
}

// The merge moves (each flushed to disk) and the staging folder's deletion
// run on the worker; a cancel waits for the merge to end, since a component
// merged into the live engine cannot be taken back half way anyway.
static void store__merge_component(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    ScratchArena s;
    Allocator sa = s.alloc();
    char *engine = store_join(sa, job->engines_root, job->folder);
    bool ok = true;
    OsDirList files = os_list_files(job->staging, "", sa);
    for (u32 i = 0; ok && i < files.count; i++) {
        String name = str_file_name(str(files.paths[i]));
        ok = engine_store_merge_path(files.paths[i], store_format(sa, "%/%", engine, name), &sa);
    }
    OsDirList dirs = os_list_subdirs(job->staging, sa);
    char *components = nullptr;
    for (u32 i = 0; ok && i < dirs.count; i++) {
        String name = str_file_name(str(dirs.paths[i]));
        if (str_equal(name, str("components"))) {
            components = dirs.paths[i];
            continue;
        }
        if (os_is_link(dirs.paths[i])) continue;
        ok = engine_store_merge_tree(dirs.paths[i], store_format(sa, "%/%", engine, name));
    }
    // Receipts go last: a component counts as installed only once its files are.
    if (ok && components) ok = engine_store_merge_tree(components, store_join(sa, engine, "components"));
    if (ok) store_remove_path(job->staging);
    w->ok = ok;
}

void engine_store_install_finish_component(StoreInstallJob *job) {
    if (!job->worker) {
        ScratchArena s;
        Allocator sa = s.alloc();
        for (u32 i = 0; i < job->pack_count; i++) {
            char *receipt = store_format(sa, "%/components/%.jxt", job->staging, job->packs[i].name);
            if (!os_file_exists(receipt)) {
                LOG_ERROR(STORE_MODULE, "engine_store: staged component % missing its receipt %", job->packs[i].name,
                          receipt);
                engine_store_install_fail(job);
                return;
            }
        }
    }
    if (store_work_poll(job, store__merge_component, nullptr, nullptr)) store_job_end(job, STORE_STEP_DONE);
}

void engine_store_install_finish_template(StoreInstallJob *job) {
    ScratchArena s;
    Allocator sa = s.alloc();
    if (!os_file_exists(store_join(sa, job->staging, "jxproject.jxt"))) {
        LOG_ERROR(STORE_MODULE, "engine_store: template % produced no jxproject.jxt (bad pack)", job->template_name);
        engine_store_install_fail(job);
        return;
    }
    const TypeDesc *type = job->receipt_type;
    if (!type) {
        type = type_table_get("JxTemplateReceipt");
        if (!type) JX_FATAL("assert triggered: JxTemplateReceipt missing from type table");
    }
    BlobBuilder b;
    blob_builder_begin(&b, allocator_as_arena(&sa), 0);
    JxTemplateReceipt *r = (JxTemplateReceipt *)blob_builder_alloc(&b, type->size, type->alignment);
    engine_store_blob_string(&b, &r->name, job->template_name);
    engine_store_blob_string(&b, &r->engine_version, job->receipt_engine_version);
    r->revision = job->revision;
    engine_store_blob_string(&b, &r->sha512, job->packs[0].sha512);
    blob_asset_header_fill(&r->header, blob_builder_size(&b), reflect_typehash(type->name));
    r = (JxTemplateReceipt *)blob_builder_finish(&b);
    StringBuilder sb;
    sb_create(&sb, 1024, &sa);
    char *receipt = store_join(sa, job->staging, "download.jxt");
    if (!jxtext_write(&sb, type, r, 1) || !os_write_file(receipt, sb.buf, sb.len)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to write %", receipt);
        engine_store_install_fail(job);
        return;
    }
    os_directory_create(store_parent(sa, job->template_folder));
    if (os_move_file(job->staging, job->template_folder)) {
        store_job_end(job, STORE_STEP_DONE);
        return;
    }
    if (!os_file_exists(job->template_folder)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to move template % into place at %", job->template_name,
                  job->template_folder);
        engine_store_install_fail(job);
        return;
    }
    store_remove_path(job->staging);
    store_job_end(job, STORE_STEP_DONE);
}
