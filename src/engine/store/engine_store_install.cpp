// Install jobs, first half: check, download, read and hash, one bounded
// piece of work per poll; the unpacking and the finishes are in
// engine_store_unpack.cpp. Everything is staged under "<root>/.staging"; only
// the finish step touches the live install.
#include <atomic>
#include <new>

#include "engine/store/engine_store_install_internal.h"
#include "lib/jxtext.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "os/os_sync.h"

static u64 g_store_stall_ms = STORE_STALL_MS;

static u64 g_store_disk_limit_ms = STORE_DISK_LIMIT_MS;

void engine_store_test_set_stall_ms(u64 ms) { g_store_stall_ms = ms ? ms : STORE_STALL_MS; }
void engine_store_test_set_disk_limit_ms(u64 ms) { g_store_disk_limit_ms = ms ? ms : STORE_DISK_LIMIT_MS; }
u64 store_disk_limit_ms() { return g_store_disk_limit_ms; }

// ---- small routines ----

char *engine_store_url_file_name(Allocator *a, const char *url) {
    String u = str(url);
    u32 last = 0;
    u32 query = u.len;
    for (u32 i = 0; i < u.len; i++) {
        if (u.value[i] == '/') last = i + 1;
        if (u.value[i] == '?' && query == u.len) query = i;
    }
    if (query <= last) return cstr_dup(*a, "", 0);
    return cstr_dup(*a, u.value + last, query - last);
}

// A name taken from a URL must stay a plain file name in the staging folder.
char *engine_store_pack_file_name(Allocator *a, const char *url) {
    char *name = engine_store_url_file_name(a, url);
    bool bad = !name[0] || cstr_equal(name, ".") || cstr_equal(name, "..");
    for (const char *p = name; *p && !bad; p++) bad = *p == '/' || *p == '\\' || *p == ':';
    return bad ? cstr_dup(*a, "pack.zip", 8) : name;
}

static char store__lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

b32 engine_store_hex_equal(const char *a, u32 len_a, const char *b, i32 len_b) {
    if (len_b < 0 || len_a != (u32)len_b) return 0;
    for (u32 i = 0; i < len_a; i++) {
        if (store__lower(a[i]) != store__lower(b[i])) return 0;
    }
    return 1;
}

void engine_store_sha512_hex(const u8 digest[CRYPTO_SHA512_SIZE], char out[129]) { crypto_sha512_hex(digest, out); }

char *engine_store_staging_name(Allocator *a, const char *engines_root, const char *version, const char *purpose,
                                const char *template_name) {
    u8 *bytes = (u8 *)alloc_bytes(*a, 8);
    if (!bytes || !os_random_bytes(bytes, 8)) return nullptr;
    u64 nonce = 0;
    for (u32 i = 0; i < 8; i++) nonce |= (u64)bytes[i] << (8 * i);
    return store_format(*a, "%/.staging/%-%-%-%", engines_root, version, purpose, template_name, fmt_hex(nonce, 16));
}

char *engine_store_discard_name(Allocator *a, const char *engines_root, const char *version, const char *purpose,
                                const char *name) {
    return engine_store_staging_name(a, engines_root, store_format(*a, "~%", version), purpose, name);
}

b32 engine_store_is_discard(const char *path) { return str_starts_with(str_file_name(str(path)), str("~")); }

// ---- the sweep ----

// A "%.old" folder is an engine of its own only when its manifest names some
// other folder than the one beside it: the old install of a swap names that
// folder's version.
static bool store__real_engine(Allocator a, const char *old, const char *folder_name) {
    b32 unreadable = 0;
    const JxSdkManifest *m = (const JxSdkManifest *)store_load_document(store_join(a, old, "jxsdk.jxt"),
                                                                         store_type("JxSdkManifest"), a, &unreadable);
    if (!m) return false;
    String version = blob_string_get(&m->version);
    bool source = str_equal(blob_string_get(&m->mode), str("source"));
    char *own = store_format(a, "%%", version, source ? "-source" : "");
    return !cstr_equal(own, folder_name);
}

// A swap interrupted between its two moves leaves "<folder>.old" beside a
// missing or complete engine folder: the old install goes back, or the
// leftover goes.
static void store__recover_swaps(const char *engines_root) {
    ScratchArena s;
    OsDirList dirs = os_list_subdirs(engines_root, s.alloc());
    for (u32 i = 0; i < dirs.count; i++) {
        const char *old = dirs.paths[i];
        String name = str_file_name(str(old));
        if (!str_ends_with(name, str(".old")) || os_is_link(old)) continue;
        char *folder_name = cstr_dup(s.alloc(), name.value, name.len - 4);
        if (store__real_engine(s.alloc(), old, folder_name)) continue;
        char *folder = store_join(s.alloc(), engines_root, folder_name);
        if (!os_file_exists(folder)) {
            LOG_INFO(STORE_MODULE, "engine_store: restoring % from an interrupted swap", folder);
            os_move_file(old, folder);
        } else {
            LOG_INFO(STORE_MODULE, "engine_store: removing % left by an interrupted swap", old);
            os_delete_directory_ex(old, false);
        }
    }
}

void engine_store_sweep_staging(const char *engines_root) {
    store__recover_swaps(engines_root);
    ScratchArena s;
    char *staging = store_join(s.alloc(), engines_root, ".staging");
    OsDirList dirs = os_list_subdirs(staging, s.alloc());
    u64 cutoff = os_unix_time_ms() * 1000 - STORE_STALE_US;
    for (u32 i = 0; i < dirs.count; i++) {
        const char *dir = dirs.paths[i];
        Allocator sa = s.alloc();
        if (os_is_link(dir)) {
            // Nothing the store makes is a link: remove it, never what it names.
            LOG_INFO(STORE_MODULE, "engine_store: removing stale staging folder %", dir);
            os_remove_link(dir);
            continue;
        }
        if (engine_store_is_discard(dir)) {
            // Moved aside to be deleted: whatever its time, nothing will
            // ever use it again, and a deletion cut short by an exit must
            // not leave it for a day.
            if (store_deletions_running()) continue;
        } else if (engine_store_tree_newer_than(dir, cutoff, &sa)) {
            continue;
        }
        LOG_INFO(STORE_MODULE, "engine_store: removing stale staging folder %", dir);
        os_delete_directory_ex(dir, false);
    }
}

// ---- the worker ----
// Hashing, extracting and deleting an old tree run on a thread of their own;
// a poll only starts the work, looks at its progress and moves the job on
// once it has ended. The record is shared by the job and the thread and
// freed by whichever lets go last, so an old tree's deletion, which needs
// nothing of the job, can outlive a cancelled job.

static void store__worker_release(StoreWorker *w) {
    if (w->refs.fetch_sub(1) == 1) os_mem_free(w, sizeof *w);
}

static void store__worker_main(void *user) {
    StoreWorker *w = (StoreWorker *)user;
    ThreadContext ctx;
    tctx_helper_begin(&ctx, STORE_THREAD_SCRATCH);
    w->run(w);
    tctx_helper_end(&ctx);
    w->done.store(1, std::memory_order_release);
    store__worker_release(w);
}

// Starts `run` for the job's current step. Without a thread the work runs
// here, so the job still ends, if less smoothly.
StoreWorker *store_worker_start(StoreInstallJob *job, void (*run)(StoreWorker *), bool needs_job,
                                 const char *path) {
    StoreWorker *w = (StoreWorker *)os_mem_alloc(sizeof(StoreWorker));
    if (!w) return nullptr;
    new (w) StoreWorker();
    cstr_copy(w->path, path, sizeof w->path);
    w->job = needs_job ? job : nullptr;
    w->run = run;
    w->refs.store(2);
    job->worker = w;
    w->thread = os_thread_start(store__worker_main, w);
    os_thread_set_name(w->thread, "store-install");
    if (!w->thread) {
        LOG_WARN(STORE_MODULE, "engine_store: no worker thread; the step runs in this poll");
        w->refs.store(1);
        w->inline_run = 1;
        run(w);
        w->done.store(1);
    }
    return w;
}

// The job's worker once its work has ended, else null. Its thread is let go
// rather than joined: all that is left of it is its exit, not worth a wait.
StoreWorker *store_worker_finished(StoreInstallJob *job) {
    StoreWorker *w = job->worker;
    if (!w || !w->done.load(std::memory_order_acquire)) return nullptr;
    if (w->thread) os_thread_release(w->thread);
    w->thread = nullptr;
    return w;
}

void store_worker_forget(StoreInstallJob *job) {
    if (!job->worker) return;
    if (job->worker->thread) os_thread_release(job->worker->thread);
    job->worker->thread = nullptr;
    store__worker_release(job->worker);
    job->worker = nullptr;
}

// Stops the job's worker: work that reads the job is waited for (it looks at
// the cancel between pieces); work that does not goes on by itself.
static void store__worker_stop(StoreInstallJob *job) {
    StoreWorker *w = job->worker;
    if (!w) return;
    w->cancel.store(1);
    if (w->job && w->thread) {
        os_thread_join(w->thread);
        w->thread = nullptr;
    }
    store_worker_forget(job);
}

bool store_worker_cancelled(StoreWorker *w) { return w->cancel.load(std::memory_order_relaxed) != 0; }

bool store_work_poll(StoreInstallJob *job, void (*run)(StoreWorker *), u32 *progress, StoreWorkResult *result) {
    StoreWorker *w = job->worker ? job->worker : store_worker_start(job, run, true);
    if (!w) {
        engine_store_install_fail(job);
        return false;
    }
    // Read after the end was seen, so an ended worker's last progress counts.
    bool ended = store_worker_finished(job) != nullptr;
    if (progress) *progress = (u32)w->progress.load(std::memory_order_relaxed);
    if (!ended) return false;
    bool ok = w->ok;
    if (result) {
        result->matched = w->matched;
        result->opened = w->opened;
        cstr_copy(result->path, w->path, sizeof result->path);
    }
    store_worker_forget(job);
    if (!ok) engine_store_install_fail(job);
    return ok;
}

// ---- creation ----

void store_note_disk_fault(StoreInstallJob *job, u32 fault) {
    if (fault == OS_WRITE_FAULT_NONE || job->error != STORE_ERROR_NONE) return;
    if (fault != OS_WRITE_FAULT_NO_SPACE) {
        job->error = STORE_ERROR_DISK_WRITE;
        return;
    }
    // What the check asks of the disk; it was there then, so nothing is
    // known of what is free now.
    job->error = STORE_ERROR_NO_SPACE;
    job->space_needed = job->total_bytes + STORE_DISK_SLACK;
    job->space_free = 0;
}

void store_job_end(StoreInstallJob *job, u32 step) {
    job->step = step;
    job->result = step == STORE_STEP_DONE ? STORE_JOB_DONE : STORE_JOB_FAILED;
}

static void store__release_work(StoreInstallJob *job) {
    store__worker_stop(job);
    os_http_release(job->request);
    job->request = nullptr;
    os_read_release(job->read);
    job->read = nullptr;
    if (job->pack_arena) arena_destroy(job->pack_arena);
    job->pack_arena = nullptr;
    os_file_unmap(&job->pack_map);
    job->pack_bytes = nullptr;
    job->scratch = nullptr;
    job->zip = ZipArchive{};
}

// The staging folder leaves its place in one plain rename and its tree is
// deleted on a thread of its own, so a cancel or failure after a large
// extraction does not stall the caller. The aside name marks it for the
// sweep, which removes it at the next start when an exit cuts the deletion
// short. Without a rename the tree goes here.
static void store__discard_staging(StoreInstallJob *job) {
    if (!job->staging) return;
    if (os_is_link(job->staging) || !os_file_exists(job->staging)) {
        store_remove_path(job->staging);
        return;
    }
    ScratchArena s;
    Allocator sa = s.alloc();
    const char *version = engine_store_folder_name_valid(job->folder) ? job->folder : "install";
    const char *what = job->template_name ? job->template_name : "install";
    char *aside = engine_store_discard_name(&sa, job->engines_root, version, "cancelled", what);
    if (!aside || !os_rename(job->staging, aside)) {
        store_remove_path(job->staging);
        return;
    }
    store_delete_in_background(aside);
}

void engine_store_install_fail(StoreInstallJob *job) {
    if (job->error == STORE_ERROR_NONE) job->error = STORE_ERROR_OTHER;
    store__release_work(job);
    store__discard_staging(job);
    store_job_end(job, STORE_STEP_FAILED);
}

StoreInstallJob *engine_store_install_create(const char *engines_root, const char *base_url,
                                             const JxReleaseComponent *components, u32 count, const char *folder,
                                             b32 required_only, u32 kind) {
    StoreInstallJob *job = STORE_ARENA_RECORD(StoreInstallJob, JX_MIB(64), JX_MIB(4));
    if (!job) return nullptr;
    Allocator a = job->allocator;
    job->kind = kind;
    job->engines_root = str_to_cstr(str(engines_root), a);
    job->base_url = str_to_cstr(str(base_url), a);
    job->folder = str_to_cstr(str(folder), a);
    engine_store_sweep_staging(job->engines_root);

    u32 selected = 0;
    for (u32 i = 0; i < count; i++) selected += !required_only || components[i].required;
    job->packs = alloc_array<StorePack>(a, selected ? selected : 1);
    for (u32 i = 0; i < count; i++) {
        if (required_only && !components[i].required) continue;
        StorePack *p = &job->packs[job->pack_count++];
        p->name = str_to_cstr(blob_string_get(&components[i].name), a);
        p->url = str_to_cstr(blob_string_get(&components[i].url), a);
        p->sha512 = str_to_cstr(blob_string_get(&components[i].sha512), a);
        p->size = components[i].size_bytes;
        job->total_bytes += p->size;
    }
    job->entry_prefix = str_to_cstr(str("jx-sdk/"), a);
    job->step = STORE_STEP_CHECK;
    job->result = STORE_JOB_RUNNING;
    // A folder name that is not one never names the staging folder
    // either: a cancel before the names are checked must not reach outside.
    if (kind != STORE_INSTALL_TEMPLATE && engine_store_folder_name_valid(job->folder))
        job->staging = store_format(a, "%/.staging/%", job->engines_root, job->folder);
    return job;
}

// Catalog texts become folder and file names: refuse any that could leave
// the engines root before anything is created.
static bool store__names_usable(StoreInstallJob *job) {
    if (!engine_store_folder_name_valid(job->folder)) {
        LOG_ERROR(STORE_MODULE, "engine_store: version '%' cannot name an engine folder", job->folder);
        return false;
    }
    for (u32 i = 0; i < job->pack_count && job->kind != STORE_INSTALL_TEMPLATE; i++) {
        if (!engine_store_folder_name_valid(job->packs[i].name)) {
            LOG_ERROR(STORE_MODULE, "engine_store: component name '%' cannot name a receipt", job->packs[i].name);
            return false;
        }
    }
    return true;
}

static StoreInstallJob *store__release_job(const char *engines_root, const char *base_url,
                                           const JxReleaseComponent *components, u32 count, const char *folder,
                                           b32 required_only, u32 kind) {
    StoreInstallJob *job =
        engine_store_install_create(engines_root, base_url, components, count, folder, required_only, kind);
    if (job && !store__names_usable(job)) {
        job->staging = nullptr;
        store_job_end(job, STORE_STEP_FAILED);
    }
    return job;
}

StoreInstallJob *engine_store_sdk_install(const char *engines_root, const char *base_url,
                                          const JxReleaseComponent *components, u32 count, const char *folder) {
    return store__release_job(engines_root, base_url, components, count, folder, 1, STORE_INSTALL_SDK);
}

StoreInstallJob *engine_store_component_add(const char *engines_root, const char *base_url,
                                            const JxReleaseComponent *components, u32 count, const char *folder) {
    return store__release_job(engines_root, base_url, components, count, folder, 0, STORE_INSTALL_COMPONENT);
}

StoreInstallJob *engine_store_template_install(const TemplateInstallRequest *request) {
    JX_ASSERT(request && request->engines_root && request->folder);
    StoreInstallJob *job = engine_store_install_create(request->engines_root, request->base_url, nullptr, 0,
                                                       request->folder, 0, STORE_INSTALL_TEMPLATE);
    if (!job) return nullptr;
    Allocator a = job->allocator;
    const char *name = request->name ? request->name : "";
    job->packs = alloc_array<StorePack>(a, 1);
    job->pack_count = 1;
    job->packs[0].name = str_to_cstr(str(name), a);
    job->packs[0].url = str_to_cstr(str(request->url), a);
    job->packs[0].sha512 = str_to_cstr(str(request->sha512), a);
    job->packs[0].size = request->size;
    job->total_bytes = request->size;
    job->manifest_type = request->manifest_type;
    job->receipt_type = request->receipt_type;
    job->revision = request->revision;
    job->receipt_engine_version = str_to_cstr(str(request->engine_version), a);
    job->template_name = job->packs[0].name;
    job->entry_prefix = store_format(a, "%/", name);

    if (!engine_store_name_valid(name) || !job->packs[0].url[0] || !job->packs[0].sha512[0] ||
        !job->receipt_engine_version[0]) {
        LOG_ERROR(STORE_MODULE, "engine_store: template '%' has nothing to download", name);
        store_job_end(job, STORE_STEP_FAILED);
        return job;
    }
    if (!store__names_usable(job)) {
        store_job_end(job, STORE_STEP_FAILED);
        return job;
    }
    job->template_folder = engine_store_template_dir(&a, job->engines_root, job->folder, name);
    job->staging = engine_store_staging_name(&a, job->engines_root, job->folder, "template", name);
    if (!job->staging) {
        LOG_ERROR(STORE_MODULE, "engine_store: no OS randomness for a staging dir");
        store_job_end(job, STORE_STEP_FAILED);
    }
    return job;
}

// ---- the check step ----

// The check's file system work: creating folders, asking the free space and
// clearing a leftover can wait on a busy disk's journal, so it runs on the
// worker.
static void store__prepare_work(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    os_write_fault_clear();
    os_directory_create(job->engines_root);
    u64 free_bytes = 0;
    bool known = os_disk_free(job->engines_root, &free_bytes);
    if (!known || free_bytes < job->total_bytes + STORE_DISK_SLACK) {
        LOG_ERROR(STORE_MODULE, "engine_store: insufficient disk space at % (needed % + % slack)", job->engines_root,
                  job->total_bytes, STORE_DISK_SLACK);
        // A volume that cannot be asked is not said to be full.
        if (known) {
            job->error = STORE_ERROR_NO_SPACE;
            job->space_needed = job->total_bytes + STORE_DISK_SLACK;
            job->space_free = free_bytes;
        }
        return;
    }
    // A leftover of an interrupted run (or a link in its place) must not
    // leak into this install.
    store_remove_path(job->staging);
    if (!os_directory_create(job->staging)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to create staging folder %", job->staging);
        store_note_disk_fault(job, os_write_fault());
        return;
    }
    w->ok = 1;
}

// The checks that read documents, at the step's first poll; false when they
// ended the job.
static bool store__check_documents(StoreInstallJob *job) {
    Allocator a = job->allocator;
    if (job->kind == STORE_INSTALL_TEMPLATE) {
        if (!engine_store_sdk_manifest_read(job->engines_root, job->folder, job->manifest_type, &a)) {
            LOG_ERROR(STORE_MODULE, "engine_store: template % needs engine % installed at %", job->template_name,
                      job->folder, job->engines_root);
            store_job_end(job, STORE_STEP_FAILED);
            return false;
        }
        if (os_file_exists(job->template_folder)) {
            store_job_end(job, STORE_STEP_DONE);
            return false;
        }
    }
    if (job->kind == STORE_INSTALL_COMPONENT &&
        !engine_store_sdk_manifest_read(job->engines_root, job->folder, job->manifest_type, &a)) {
        LOG_ERROR(STORE_MODULE, "engine_store: component add requires an existing base install of % at %",
                  job->folder, job->engines_root);
        store_job_end(job, STORE_STEP_FAILED);
        return false;
    }
    for (u32 i = 0; i < job->pack_count; i++) {
        if (job->packs[i].size >= STORE_PACK_LIMIT) {
            LOG_ERROR(STORE_MODULE,
                      "engine_store: component % is % bytes, at or over the % byte limit a single pack can be "
                      "verified in memory — split it into more components",
                      job->packs[i].url, job->packs[i].size, STORE_PACK_LIMIT);
            engine_store_install_fail(job);
            return false;
        }
    }
    return true;
}

void engine_store_install_check(StoreInstallJob *job) {
    if (!job->worker && !store__check_documents(job)) return;
    if (!store_work_poll(job, store__prepare_work, nullptr, nullptr)) return;
    if (job->pack_count == 0) {
        job->step = STORE_STEP_FINISH;
        return;
    }
    job->current_pack = 0;
    engine_store_install_download(job);
}

// ---- download, read and hash ----

// The whole pack hashed: its digest goes into the worker's path as text and,
// when it is the expected one, the pack is opened here too, so the poll that
// sees the end only moves the job on.
static void store__hash_end(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    u8 digest[CRYPTO_SHA512_SIZE];
    crypto_sha512_final(&job->hash_state, digest);
    engine_store_sha512_hex(digest, w->path);
    StorePack *pack = &job->packs[job->current_pack];
    w->matched = engine_store_hex_equal(w->path, 128, pack->sha512, (i32)str(pack->sha512).len);
    w->opened = w->matched && store_open_pack(job);
    w->ok = 1;
}

// Hashes the pack while it downloads, reading what has reached the part
// file (or the pack, once moved into place); once the poll has mapped the
// whole pack, the rest comes from the mapping. A sequential writer never
// changes bytes already written, so the two sources agree.
static bool store__follow_piece(StoreWorker *w, const char *path, u8 *buffer, u64 at, u32 *got) {
    OsReadJob *read = os_start_read_range(path, at, (u32)STORE_FOLLOW_PIECE, buffer);
    if (!read) return false;
    u32 state = OS_READ_IN_FLIGHT;
    while (state == OS_READ_IN_FLIGHT && !store_worker_cancelled(w)) state = os_read_wait(read, 200);
    i32 n = state == OS_READ_DONE ? os_read_transferred(read) : -1;
    os_read_release(read);
    *got = n > 0 ? (u32)n : 0;
    return n >= 0;
}

static void store__follow_hash_work(StoreWorker *w) {
    if (w->inline_run) return; // following would wait in the poll
    StoreInstallJob *job = w->job;
    u8 *buffer = (u8 *)os_mem_alloc(STORE_FOLLOW_PIECE);
    if (!buffer) return;
    char part[sizeof w->path + 8];
    format_buf(part, sizeof part, "%.part", (const char *)w->path);
    u64 at = 0;
    // The job's pack fields are read only once the poll has published them.
    bool mapped = false;
    while (!store_worker_cancelled(w) && !(mapped = w->mapped.load(std::memory_order_acquire))) {
        u32 got = 0;
        if (!store__follow_piece(w, part, buffer, at, &got)) store__follow_piece(w, w->path, buffer, at, &got);
        if (got == 0) {
            os_sleep_precise(1000);
            continue;
        }
        crypto_sha512_update(&job->hash_state, buffer, got);
        at += got;
        w->progress.store(at, std::memory_order_relaxed);
    }
    os_mem_free(buffer, STORE_FOLLOW_PIECE);
    if (!mapped) return;
    for (; at < job->pack_size && !store_worker_cancelled(w);) {
        u64 piece = min_u64(job->pack_size - at, STORE_WORKER_HASH_PIECE);
        crypto_sha512_update(&job->hash_state, job->pack_bytes + at, piece);
        at += piece;
        w->progress.store(at, std::memory_order_relaxed);
    }
    if (!store_worker_cancelled(w) && at == job->pack_size) store__hash_end(w);
}

void engine_store_install_download(StoreInstallJob *job) {
    if (job->pack_arena) arena_destroy(job->pack_arena);
    StorePack *pack = &job->packs[job->current_pack];
    job->pack_arena = ARENA_CREATE(JX_GIB(4), JX_MIB(16));
    if (!job->pack_arena) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to allocate component arena for %", pack->url);
        engine_store_install_fail(job);
        return;
    }
    job->pack_allocator = allocator_arena(job->pack_arena);
    Allocator pa = job->pack_allocator;
    String url = str(pack->url);
    const char *fetch = str_starts_with(url, str("http://")) || str_starts_with(url, str("https://"))
                            ? pack->url
                            : store_format(pa, "%/%", job->base_url, pack->url);
    job->download_path = store_join(pa, job->staging, engine_store_pack_file_name(&pa, pack->url));
    HttpDownloadDesc d = {};
    d.url = fetch;
    d.path = job->download_path;
    // The signed catalog's size: a longer body is refused at the byte that
    // passes it, before it can fill the disk.
    d.max_body_size = pack->size;
    job->request = os_http_download(&d);
    if (!job->request) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to start download for %", fetch);
        job->error = STORE_ERROR_DOWNLOAD;
        engine_store_install_fail(job);
        return;
    }
    job->progress_high_mark = 0;
    job->last_progress_time = os_now_ns();
    job->step = STORE_STEP_DOWNLOAD;
    // The hash follows the download as it arrives; without a worker the
    // sha512 step hashes the whole pack.
    crypto_sha512_init(&job->hash_state);
    job->hashed_bytes = 0;
    store_worker_start(job, store__follow_hash_work, true, job->download_path);
}

void engine_store_install_download_poll(StoreInstallJob *job) {
    i32 state = os_http_poll(job->request);
    i64 bytes = os_http_progress(job->request).bytes;
    if (bytes < 0) bytes = 0;
    u64 now = os_now_ns();
    if (bytes > job->progress_high_mark) {
        job->progress_high_mark = bytes;
        job->last_progress_time = now;
    }
    if (state == HTTP_STATE_IN_FLIGHT) {
        HttpDiskWait disk = os_http_disk_wait(job->request);
        if (disk.call_ms > g_store_disk_limit_ms) {
            LOG_ERROR(STORE_MODULE, "engine_store: the disk did not answer for % s while saving %",
                      disk.call_ms / 1000, job->download_path);
            os_http_cancel(job->request);
            job->error = STORE_ERROR_DISK_SLOW;
            engine_store_install_fail(job);
            return;
        }
        // A download waiting on its own disk is not stalled: its stall is
        // timed from the disk's latest answer, as the idle limit is.
        if (disk.waiting) job->last_progress_time = now;
        if (os_ns_to_ms(os_ns_between(now, job->last_progress_time)) > (f64)g_store_stall_ms) {
            LOG_ERROR(STORE_MODULE, "engine_store: download stalled for %", job->download_path);
            os_http_cancel(job->request);
            job->error = STORE_ERROR_DOWNLOAD;
            engine_store_install_fail(job);
        }
        return;
    }
    if (state != HTTP_STATE_DONE) {
        // The body arrived but could not be written: the disk's failure, not
        // the connection's.
        u32 fault = os_http_file_fault(job->request);
        if (fault) {
            LOG_ERROR(STORE_MODULE, "engine_store: % writing the download %",
                      fault == OS_WRITE_FAULT_NO_SPACE ? "no space left on the disk" : "the disk refused",
                      job->download_path);
            store_note_disk_fault(job, fault);
        } else {
            LOG_ERROR(STORE_MODULE, "engine_store: download transport error for %", job->download_path);
            job->error = STORE_ERROR_DOWNLOAD;
        }
        engine_store_install_fail(job);
        return;
    }
    i32 status = os_http_status(job->request);
    os_http_release(job->request);
    job->request = nullptr;
    if (status < 200 || status >= 300) {
        LOG_ERROR(STORE_MODULE, "engine_store: download failed for % (status %)", job->download_path, status);
        job->error = STORE_ERROR_DOWNLOAD;
        engine_store_install_fail(job);
        return;
    }
    // The pack is read through a mapping of the downloaded file: its pages
    // come from the file, so memory holds no copy of the pack.
    if (!os_file_map(job->download_path, &job->pack_map)) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to start reading downloaded pack %", job->download_path);
        engine_store_install_fail(job);
        return;
    }
    job->step = STORE_STEP_READ;
}

void engine_store_install_read_poll(StoreInstallJob *job) {
    if (job->pack_map.size >= STORE_PACK_LIMIT) {
        LOG_ERROR(STORE_MODULE, "engine_store: failed to read downloaded pack %", job->download_path);
        engine_store_install_fail(job);
        return;
    }
    job->pack_bytes = (u8 *)job->pack_map.data;
    job->pack_size = (u32)job->pack_map.size;
    if (job->worker) job->worker->mapped.store(1, std::memory_order_release);
    job->step = STORE_STEP_SHA512;
}

static void store__hash_work(StoreWorker *w) {
    StoreInstallJob *job = w->job;
    for (u64 at = 0; at < job->pack_size;) {
        if (store_worker_cancelled(w)) return;
        u64 piece = min_u64(job->pack_size - at, STORE_WORKER_HASH_PIECE);
        crypto_sha512_update(&job->hash_state, job->pack_bytes + at, piece);
        at += piece;
        w->progress.store(at, std::memory_order_relaxed);
    }
    store__hash_end(w);
}

void engine_store_install_hash(StoreInstallJob *job) {
    StoreWorker *follower = store_worker_finished(job);
    if (follower && !follower->ok) {
        // Only a follower that never ran ends without the hash: the whole
        // pack is hashed anew.
        store_worker_forget(job);
        crypto_sha512_init(&job->hash_state);
        job->hashed_bytes = 0;
    }
    StoreWorkResult r;
    if (!store_work_poll(job, store__hash_work, &job->hashed_bytes, &r)) return;
    job->hashed_bytes = job->pack_size;
    if (r.opened) {
        job->entry_index = 0;
        job->step = STORE_STEP_EXTRACT;
        return;
    }
    if (r.matched) {
        engine_store_install_fail(job);
        return;
    }
    StorePack *pack = &job->packs[job->current_pack];
    LOG_ERROR(STORE_MODULE, "engine_store: sha512 mismatch for % — expected % got %", pack->url, pack->sha512, r.path);
    os_delete_file(job->download_path);
    job->error = STORE_ERROR_SHA512;
    engine_store_install_fail(job);
}

// ---- the job's interface ----

i32 engine_store_install_poll(StoreInstallJob *job) {
    if (job->result != STORE_JOB_RUNNING) return job->result;
    switch (job->step) {
    case STORE_STEP_CHECK: engine_store_install_check(job); break;
    case STORE_STEP_DOWNLOAD: engine_store_install_download_poll(job); break;
    case STORE_STEP_READ: engine_store_install_read_poll(job); break;
    case STORE_STEP_SHA512: engine_store_install_hash(job); break;
    case STORE_STEP_EXTRACT: engine_store_install_extract(job); break;
    case STORE_STEP_FINISH:
        if (job->kind == STORE_INSTALL_TEMPLATE) engine_store_install_finish_template(job);
        else if (job->kind == STORE_INSTALL_COMPONENT) engine_store_install_finish_component(job);
        else engine_store_install_finish_sdk(job);
        break;
    default: break;
    }
    return job->result;
}

void engine_store_install_progress(StoreInstallJob *job, u64 *done, u64 *total) {
    u64 d = job->finished_bytes;
    if (job->current_pack < job->pack_count) {
        if (job->step == STORE_STEP_DOWNLOAD) {
            i64 bytes = os_http_progress(job->request).bytes;
            d += bytes > 0 ? (u64)bytes : 0;
        } else if (job->step >= STORE_STEP_READ && job->step <= STORE_STEP_EXTRACT) {
            d += job->packs[job->current_pack].size;
        }
    }
    if (done) *done = d;
    if (total) *total = job->total_bytes;
}

u32 engine_store_install_step(StoreInstallJob *job) { return job->step <= STORE_STEP_FAILED ? job->step : 7; }

u32 engine_store_install_error(StoreInstallJob *job) {
    if (job->result != STORE_JOB_FAILED) return STORE_ERROR_NONE;
    return job->error ? job->error : STORE_ERROR_OTHER;
}

void engine_store_install_cancel(StoreInstallJob *job) {
    if (!job) return;
    if (job->request) os_http_cancel(job->request);
    store__release_work(job);
    if (job->result == STORE_JOB_RUNNING) store__discard_staging(job);
    store_job_end(job, STORE_STEP_FAILED);
}

void engine_store_install_free(StoreInstallJob *job) {
    if (!job) return;
    store__release_work(job);
    arena_destroy(job->arena);
}
