// From the ticked modules of a dialog to an installed engine: one install
// request made where the user confirms, download tickets one component at a
// time, the components handed to the store with the ticket URLs (hashes and
// sizes stay the verified catalog's), the store's install job and its end.
#include "hub/backend/hub_backend.h"
#include "hub/backend/hub_file_work.h"
#include "lib/diagnostics_identity.h"
#include "lib/crash_report.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

#include <atomic>

// Carries a set of chosen components from request to installed engine in two stages, tickets and
// then store work. hub_engines_install_prepare opens the first; hub_engines_download_mint advances
// it one step per call and starts the store's thread once each component has its URL;
// hub_engines_install_tick follows that thread and reports the end. mint.active and store_work
// mark the stages, and either blocks another install. Frame and thread share one HubStoreWork,
// whose atomic claim settles whether the end or a cancel came first. After a fresh install, the
// queued optional modules go through the same path as a second request.
static const char *hub__edition_text(u32 edition) { return edition == 1 ? "source" : "binary"; }

// The count starts at 0, so an index check against it refuses each index if the release has no
// components.
static const JxReleaseComponent *hub__components(const JxRelease *r, u32 *count) {
    *count = 0;
    return blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", count);
}

static void hub__string_copy(char *dst, u32 size, const StringBlob *s) {
    String v = blob_string_get(s);
    cstr_copy_n(dst, size, v.value, v.len);
}

// Stays true from hub_engines_install_prepare to the end of the store's work: mint.active covers
// the tickets, store_work the rest.
bool hub_engines_install_busy(HubBackend *b) { return b->install.store_work || b->install.mint.active; }

// A module the dialog adds: ticked, not installed, and in the release.
static bool hub__row_added(const HubModuleRow *row) { return row->ticked && !row->installed && row->in_release; }

// A fresh install takes its required modules first and adds the others once
// the engine is in place.
static bool hub__row_later(const HubModulesDialog *d, const HubModuleRow *row) {
    // Of a ticked required module and a ticked optional one, a fresh install takes the first now
    // and the second later; a module add puts nothing off.
    return d->new_install && !row->required;
}

// Keeps an index into the release's component array, so an entry means something only together
// with the request's release. The URL stays empty until its ticket arrives.
static void hub__request_add(HubInstallRequest *r, u32 component_index) {
    JX_ASSERT(r->count < HUB_MAX_MODULE_ROWS);
    r->components[r->count].index = component_index;
    r->components[r->count].url[0] = 0;
    r->count++;
}

// Fills in all but the components, which hub__request_add appends afterwards. The release is a
// borrowed pointer into the catalog, while version and folder are copies, so a retry can look the
// release up again after the catalog has changed.
void hub_engines_install_request(HubBackend *b, HubInstallRequest *out, const JxRelease *release, u32 edition,
                                 u32 module_add) {
    out->release = release;
    out->edition = edition;
    out->module_add = module_add;
    out->count = 0;
    hub__string_copy(out->version, sizeof out->version, &release->version);
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    hub_copy(out->folder, engine_store_installed_version_dir(&a, b->engines_root, out->version, edition == 1));
}

// Splits the ticked modules into what is installed now and what waits in in->queued for
// hub__install_done to start.
void hub_engines_install_selected(HubBackend *b) {
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    HubModulesDialog *d = &b->install.dialog;
    const JxRelease *release = d->release;
    if (!release) {
        hub_status_error(b, "release not found");
        return;
    }
    HubEngineInstall *in = &b->install;
    // Reset on each confirm, so modules left from an earlier choice cannot follow this install. It
    // is marked as a module add because the engine is in place by the time it runs.
    hub_engines_install_request(b, &in->queued, release, d->edition, 1);
    u32 now_count = 0;
    for (u32 i = 0; i < d->row_count; i++) {
        const HubModuleRow *row = &d->rows[i];
        if (!hub__row_added(row)) continue;
        if (hub__row_later(d, row)) hub__request_add(&in->queued, row->component_index);
        else now_count++;
    }
    // With nothing to take now, in->request is left as it was and stays what a retry repeats.
    if (!now_count) return;
    // module_add decides which store call the thread makes: 0 installs a new engine, 1 adds to one
    // that exists.
    hub_engines_install_request(b, &in->request, release, d->edition, d->new_install ? 0 : 1);
    for (u32 i = 0; i < d->row_count; i++) {
        const HubModuleRow *row = &d->rows[i];
        if (hub__row_added(row) && !hub__row_later(d, row)) hub__request_add(&in->request, row->component_index);
    }
    hub_engines_install_prepare(b, &in->request);
}

// Installs a release without a dialog, taking its required components only.
void hub_engines_install_required(HubBackend *b, const JxRelease *release, u32 edition) {
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(release, &n);
    // Checks the count of all components, required or not, which keeps hub__request_add within its
    // array.
    if (n > HUB_MAX_MODULE_ROWS) {
        hub_status_error(b, "release has too many components");
        return;
    }
    HubInstallRequest *r = &b->install.request;
    hub_engines_install_request(b, r, release, edition, 0);
    for (u32 i = 0; i < n; i++)
        if (c[i].required) hub__request_add(r, i);
    hub_engines_install_prepare(b, r);
}

// "Retry": the last request again, its release found in the catalog held
// now, which may have been fetched again since.
void hub_engines_install_latest(HubBackend *b) {
    HubInstallRequest *r = &b->install.request;
    const JxRelease *release = hub_engines_release_find(b, r->version, r->edition);
    if (!release) {
        hub_status_error(b, "release catalog unavailable, refresh first");
        return;
    }
    // With no components recorded there is nothing to repeat, so the required set is installed.
    // That call makes its own busy check.
    if (!r->count) {
        hub_engines_install_required(b, release, r->edition);
        return;
    }
    if (hub_engines_install_busy(b)) {
        hub_status_error(b, "an install is already running");
        return;
    }
    // The old pointer may lead into a catalog arena that has been reset since, so it is replaced
    // before prepare reads components through it.
    r->release = release;
    hub_engines_install_prepare(b, r);
}

// The shared end of both cancel paths. The job goes to idle and not to failed, and no telemetry
// event is sent.
static void hub__install_cancelled(HubBackend *b) {
    b->install.job.state = HUB_INSTALL_IDLE;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *version = b->install.request.version;
    LOG_INFO("backend", "hub: install of v% cancelled", b->install.request.folder);
    hub_status_ok(b, format_string(a, "Install of v% cancelled", version).value);
}

// The store reads a cancel as a failure; ending the job here keeps the
// user's own cancel from being reported as a broken download.
static void hub__store_work_cancel(HubFileWork *work);

void hub_engines_install_cancel(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    // The stages do not overlap, as mint.active is cleared before store_work is set. The pointer
    // is dropped at once, without waiting for the thread, so a new install may start while the old
    // thread winds down.
    if (in->store_work) {
        hub__store_work_cancel(in->store_work);
        in->store_work = nullptr;
        hub__install_cancelled(b);
        return;
    }
    if (!in->mint.active) return;
    // The request is null between two tickets, when one URL has been stored and the next has not
    // been asked for.
    if (in->mint.request) download_mint_free(in->mint.request);
    memset(&in->mint, 0, sizeof in->mint);
    hub__install_cancelled(b);
}

// A module add's component names joined by ", ", as its card names them.
static void hub__job_module_names(HubInstallJob *job, const HubInstallRequest *r) {
    // Emptied first, so a fresh install does not show the names of an earlier module add.
    job->modules[0] = 0;
    if (!r->module_add) return;
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(r->release, &n);
    StringBuilder names;
    sb_init(&names, job->modules, sizeof job->modules);
    for (u32 i = 0; i < r->count; i++) {
        // An index past the end is passed over here; hub__mint_next turns it into an error.
        if (r->components[i].index >= n) continue;
        // Tests the text built so far and not i, so a skipped first entry leaves no leading comma.
        if (names.len) sb_append_cstr(&names, ", ");
        sb_format(&names, "%", blob_string_get(&c[r->components[i].index].name));
    }
}

// Only sets the state; the requests start with the next hub_engines_download_mint. Callers check
// that no install is busy first, because the mint record is cleared below without freeing a
// request it might hold.
void hub_engines_install_prepare(HubBackend *b, const HubInstallRequest *request) {
    HubEngineInstall *in = &b->install;
    JX_ASSERT(request->count <= HUB_MAX_MODULE_ROWS);
    // The queued request is copied in, so its owner can empty it afterwards. A retry passes
    // in->request itself, which memcpy must not copy onto itself.
    if (request != &in->request) memcpy(&in->request, request, sizeof *request);
    HubInstallRequest *r = &in->request;
    // A repeated request may still hold the URLs of its last try; each component gets a new
    // ticket.
    for (u32 i = 0; i < r->count; i++) r->components[i].url[0] = 0;
    in->started_ns = os_now_ns();
    memset(&in->mint, 0, sizeof in->mint);
    in->mint.active = 1;

    u32 n = 0;
    const JxReleaseComponent *c = hub__components(r->release, &n);
    HubInstallJob *job = &in->job;
    // Running from the ticket stage on, which also keeps the catalog from being refetched under
    // r->release.
    job->state = HUB_INSTALL_RUNNING;
    job->damaged = 0;
    job->error = STORE_ERROR_NONE;
    job->percent = 0;
    job->bytes_done = 0;
    job->bytes_total = 0;
    hub_copy(job->phase, "Preparing");
    // Summed from the catalog's sizes, so a total is known before the store reports bytes_total.
    job->total_bytes = 0;
    for (u32 i = 0; i < r->count; i++)
        if (r->components[i].index < n) job->total_bytes += c[r->components[i].index].size_bytes;
    hub__job_module_names(job, r);
}

// ---- download tickets ----

void hub_engines_mint_error(HubBackend *b, const char *message) {
    // The common way out when a ticket fails. The request may be null here, as when the next one
    // could not be started. Clearing active frees the way for another install, and the component
    // list stays for a retry.
    HubDownloadMint *m = &b->install.mint;
    if (m->request) download_mint_free(m->request);
    m->request = nullptr;
    m->active = 0;
    b->install.job.state = HUB_INSTALL_FAILED;
    b->install.job.damaged = 0;
    b->install.job.error = STORE_ERROR_DOWNLOAD;
    hub_status_error(b, message);
}

// A ticket URL is one plain address: no quotes, escapes or control bytes.
static bool hub__mint_url_usable(String url) {
    // The longest URL accepted has HUB_MINT_URL_SIZE - 1 bytes, which leaves room for the
    // terminator when hub__mint_finished copies it.
    if (url.len < 1 || url.len >= HUB_MINT_URL_SIZE) return false;
    for (u32 i = 0; i < url.len; i++) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // the cast prevents that.
        u8 c = (u8)url.value[i];
        if (c == '"' || c == '`' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

static void hub__mint_finished(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    ScratchArena scratch;
    String url = {};
    // Taken through the scratch allocator before the request is freed, since the URL is still
    // checked and copied after that.
    download_mint_url(&url, m->request, &scratch.allocator);
    download_mint_free(m->request);
    m->request = nullptr;
    if (!hub__mint_url_usable(url)) {
        hub_engines_mint_error(b, "download mint returned an invalid URL");
        return;
    }
    // minted is both the number of tickets held and the index of the component this answer is for,
    // so it moves on only once the URL is stored.
    HubInstallComponent *component = &b->install.request.components[m->minted];
    cstr_copy_n(component->url, HUB_MINT_URL_SIZE, url.value, url.len);
    m->minted++;
}

// Expects no request under way and minted below the request's count; hub_engines_download_mint
// checks both.
static void hub__mint_next(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    const HubInstallRequest *r = &b->install.request;
    u32 n = 0;
    const JxReleaseComponent *c = hub__components(r->release, &n);
    u32 index = r->components[m->minted].index;
    if (index >= n) {
        hub_engines_mint_error(b, "install failed - see log");
        return;
    }
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    char machine[17];
    machine_id_hex(machine);
    String platform = blob_string_get(&r->release->platform);
    String name = blob_string_get(&c[index].name);
    // Tickets are asked for by component name, not by index. Blob strings come with a length, so
    // name and platform are duplicated as terminated strings.
    m->request = download_mint_component(hub_api_url(b, a, "v1/download"), b->access_token, machine, r->version,
                                         cstr_dup(a, name.value, name.len),
                                         cstr_dup(a, platform.value, platform.len), hub__edition_text(r->edition));
    if (!m->request) hub_engines_mint_error(b, "couldn't start download mint");
}

// Hands over from the tickets to the store. Active is cleared first, and from here store_work
// alone keeps the install busy.
static void hub__mint_done_start(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    in->mint.active = 0;
    ScratchArena scratch;
    const JxReleaseComponent *components = nullptr;
    u32 size = 0;
    // The block lives in this scratch memory, so hub_engines_install_start has to copy it before
    // this method returns.
    u32 count = hub_engines_store_components(&in->request, scratch.alloc(), &components, &size);
    if (count) {
        hub_engines_install_start(b, components, count, size);
        return;
    }
    // Reached for an empty request or a bad component index. No thread was started, so
    // hub__install_failed will not run and the failure is reported to telemetry here.
    HubInstallJob *job = &in->job;
    job->state = HUB_INSTALL_FAILED;
    job->damaged = 0;
    job->error = STORE_ERROR_OTHER;
    hub_telemetry_install_event(b, 1, 0, in->request.module_add, hub_elapsed_ms(in->started_ns), in->request.version,
                                "", hub__edition_text(in->request.edition));
    hub_status_error(b, "install failed - see log");
}

void hub_engines_download_mint(HubBackend *b) {
    HubDownloadMint *m = &b->install.mint;
    if (!m->active) return;
    // One step per call. Two components go: ask, poll until done, ask, poll until done, start the
    // store. A finished ticket ends its call, and the next one is asked for on the call after.
    if (m->request) {
        u32 state = download_mint_poll(m->request);
        if (state == DOWNLOAD_MINT_RUNNING) return;
        if (state == DOWNLOAD_MINT_FAILED) {
            // For a module add, not found is an answer about that module and gets its own message;
            // other failures share the general one.
            bool missing =
                download_mint_result(m->request) == DOWNLOAD_MINT_NOT_FOUND && b->install.request.module_add;
            hub_engines_mint_error(b, missing ? "that module isn't published for this version"
                                              : "download mint failed - see log");
            return;
        }
        hub__mint_finished(b);
        return;
    }
    if (m->minted < b->install.request.count) hub__mint_next(b);
    else hub__mint_done_start(b);
}

static void hub__blob_text(BlobBuilder *bb, StringBlob *field, String text) {
    blob_builder_string(bb, field, text.value, text.len);
}

// Builds one block holding the component array and its strings, with the ticket URL in place of
// the catalog's. A return of 0 leaves out null and size 0, also when an index fails halfway.
u32 hub_engines_store_components(const HubInstallRequest *request, Allocator a, const JxReleaseComponent **out,
                                 u32 *size) {
    *out = nullptr;
    *size = 0;
    if (!request->count) return 0;
    u32 n = 0;
    const JxReleaseComponent *catalog = hub__components(request->release, &n);
    BlobBuilder bb;
    blob_builder_begin(&bb, allocator_as_arena(&a), 0);
    // The array is allocated first, so the finished block begins with it and its start can be
    // returned as the array.
    JxReleaseComponent *list = (JxReleaseComponent *)blob_builder_alloc(
        &bb, (u64)request->count * sizeof(JxReleaseComponent), alignof(JxReleaseComponent));
    for (u32 i = 0; i < request->count; i++) {
        const HubInstallComponent *chosen = &request->components[i];
        if (chosen->index >= n) {
            LOG_ERROR("backend", "hub: v% has no component %", request->version, chosen->index);
            return 0;
        }
        const JxReleaseComponent *from = &catalog[chosen->index];
        hub__blob_text(&bb, &list[i].name, blob_string_get(&from->name));
        hub__blob_text(&bb, &list[i].url, str(chosen->url));
        hub__blob_text(&bb, &list[i].sha512, blob_string_get(&from->sha512));
        list[i].size_bytes = from->size_bytes;
        list[i].required = from->required ? 1 : 0;
    }
    *size = blob_builder_size(&bb);
    *out = (const JxReleaseComponent *)blob_builder_finish(&bb);
    return request->count;
}

// ---- the store's job ----

// The store's install job on a thread of its own: made there (its staging
// folder swept), polled there (its steps check the disk, write the staging
// folder and move the engine into place) and ended there, with the engines
// folder listed after it. The frame reads the progress as it goes and asks
// for a cancel.
struct HubStoreWork {
    // The thread works from copies held in this record and does not touch HubBackend, which the
    // frame goes on changing.
    char engines_root[512];
    char base_url[512];
    char folder[ENGINE_STORE_FOLDER_SIZE];
    b32 module_add;
    u32 count;
    u32 claim; // HUB_STORE_*: the thread ends it or the frame cancels it, whichever is first
    // As the last poll found them; read by the frame while it runs.
    u64 done, total;
    u32 step;
    // Written by the thread after its last poll. The frame reads it, and the fields below, only
    // once the work reports that it is done.
    i32 result; // STORE_JOB_*, or HUB_STORE_NOT_MADE
    u32 error;
    u64 space_needed, space_free;
    // Made by the thread. hub_engines_install_tick takes it on a normal end; after a cancel, the
    // side that claims second frees it.
    HubEngineListing *listing;
    // the components' block follows, 16-aligned
};

// Shares the result field with the STORE_JOB_* values, so it must differ from each of them.
enum : i32 { HUB_STORE_NOT_MADE = -100 };
// hub_engines_install_start writes no claim, so running has to be 0, the value in a zeroed record.
enum : u32 { HUB_STORE_RUNNING = 0, HUB_STORE_ENDED = 1, HUB_STORE_CANCELLED = 2 };

// Rounds the head up to a multiple of 16: a struct of 100 bytes gives 115 & ~15 = 112. Writer and
// thread both find the components at this offset.
static constexpr u64 HUB_STORE_WORK_HEAD = (sizeof(HubStoreWork) + 15) & ~(u64)15;

// Relaxed order is enough for progress numbers that are only shown; the listing is handed over by
// the stronger exchanges on claim. The cast drops const because atomic_ref needs an object it
// could write.
template <typename T> static T hub__load(const T &v) { return std::atomic_ref<T>((T &)v).load(std::memory_order_relaxed); }
template <typename T> static void hub__store(T &v, T value) { std::atomic_ref<T>(v).store(value, std::memory_order_relaxed); }

static void hub__store_work_run(void *bytes) {
    HubStoreWork *w = (HubStoreWork *)bytes;
    const JxReleaseComponent *components = (const JxReleaseComponent *)((u8 *)bytes + HUB_STORE_WORK_HEAD);
    StoreInstallJob *job =
        w->module_add ? engine_store_component_add(w->engines_root, w->base_url, components, w->count, w->folder)
                      : engine_store_sdk_install(w->engines_root, w->base_url, components, w->count, w->folder);
    // Leaves the claim at running and makes no listing, so neither a cancel nor the tick has one
    // to deal with.
    if (!job) {
        w->result = HUB_STORE_NOT_MADE;
        return;
    }
    // Still running after the loop means that a cancel was seen before the job ended; the lines
    // below use this as the sign of a cancel.
    i32 result = STORE_JOB_RUNNING;
    while (hub__load(w->claim) != HUB_STORE_CANCELLED) {
        result = engine_store_install_poll(job);
        u64 done = 0, total = 0;
        engine_store_install_progress(job, &done, &total);
        hub__store(w->done, done);
        hub__store(w->total, total);
        hub__store(w->step, engine_store_install_step(job));
        if (result != STORE_JOB_RUNNING) break;
        // Waits between polls, so the thread does not spin while the store works.
        os_sleep_precise(5000);
    }
    // The store reads a cancel as a failure; the frame has told the user's
    // own cancel already.
    if (result == STORE_JOB_RUNNING) engine_store_install_cancel(job);
    // Result, error and space figures are copied out before the job is freed.
    w->result = result;
    w->error = engine_store_install_error(job);
    w->space_needed = job->space_needed;
    w->space_free = job->space_free;
    engine_store_install_free(job);
    // After a cancel the frame has let go of this work, so no listing is made for it.
    if (result == STORE_JOB_RUNNING) return;
    w->listing = hub_engines_listing_make(w->engines_root);
    // The listing is stored before this exchange, so a cancel that reads ended also sees the
    // listing. Only one side can come second: if the thread does, it finds the cancel and frees
    // the listing; if the cancel does, hub__store_work_cancel frees it.
    u32 before = std::atomic_ref<u32>(w->claim).exchange(HUB_STORE_ENDED, std::memory_order_acq_rel);
    if (before == HUB_STORE_CANCELLED) hub_engines_listing_free(w->listing);
}

// Does not wait for the thread, which may go on using the record after the frame's release until
// it notices the claim.
static void hub__store_work_cancel(HubFileWork *work) {
    HubStoreWork *w = (HubStoreWork *)hub_file_work_bytes(work);
    u32 before = std::atomic_ref<u32>(w->claim).exchange(HUB_STORE_CANCELLED, std::memory_order_acq_rel);
    // A job that ended before the cancel was seen left its listing to the frame.
    if (before == HUB_STORE_ENDED) hub_engines_listing_free(w->listing);
    hub_file_work_release(work);
}

void hub_engines_install_start(HubBackend *b, const JxReleaseComponent *components, u32 count, u32 size) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    const HubInstallRequest *r = &in->request;
    ScratchArena scratch;
    u64 bytes = HUB_STORE_WORK_HEAD + size;
    // Aligned to 16 like HUB_STORE_WORK_HEAD, so the components behind the head are aligned too.
    HubStoreWork *w = (HubStoreWork *)alloc_bytes(scratch.alloc(), bytes, 16, 1);
    hub_copy(w->engines_root, b->engines_root);
    hub_copy(w->base_url, b->api_base);
    hub_copy(w->folder, r->folder);
    w->module_add = r->module_add;
    w->count = count;
    // The block is moved as plain bytes, so its strings have to lie inside it and be found
    // relative to it.
    memcpy((u8 *)w + HUB_STORE_WORK_HEAD, components, size);
    in->store_work = hub_file_work_start_apart(hub__store_work_run, w, bytes, "engine-install");
    if (!in->store_work) {
        hub_status_error(b, "couldn't start install");
        job->damaged = 0;
        job->error = STORE_ERROR_OTHER;
        job->state = HUB_INSTALL_FAILED;
        return;
    }
    // Starts the job's numbers again for the store stage; the phase stays empty until the first
    // tick reads the thread's step.
    job->state = HUB_INSTALL_RUNNING;
    job->damaged = 0;
    job->error = STORE_ERROR_NONE;
    job->percent = 0;
    job->bytes_done = 0;
    job->bytes_total = 0;
    job->phase[0] = 0;
    job->total_bytes = 0;
    for (u32 i = 0; i < count; i++) job->total_bytes += components[i].size_bytes;
}

// The card's phase for the store's step. A job that has ended is still in
// its last phase until its thread, which lists the engines folder after it,
// hands it back: done reads as the finish, and a failure keeps what the card
// showed (null), so the card never goes back to "Preparing".
static const char *hub__phase_text(u32 step) {
    switch (step) {
    case STORE_STEP_CHECK: return "Preparing";
    case STORE_STEP_DOWNLOAD: return "Downloading";
    case STORE_STEP_READ:
    case STORE_STEP_SHA512: return "Verifying";
    case STORE_STEP_EXTRACT: return "Extracting";
    case STORE_STEP_FINISH:
    case STORE_STEP_DONE: return "Finishing";
    default: return nullptr;
    }
}

static void hub__install_done(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    const HubInstallRequest *r = &in->request;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    job->state = HUB_INSTALL_IDLE;
    // The tick has just taken the new listing, so this removes the row of the engine now
    // installed.
    hub_engines_release_list_rebuild(b);
    hub_telemetry_install_event(b, 1, 1, r->module_add, hub_elapsed_ms(in->started_ns), r->version,
                                r->module_add ? job->modules : "required", hub__edition_text(r->edition));
    if (!b->toolchain.check_running && !b->toolchain.install_running)
        hub_toolchain_check_start(b, format_string(a, "%/%", b->engines_root, r->folder).value);
    // A module add ends here, so only a fresh install goes on to the default engine and the queue.
    if (r->module_add) {
        hub_status_ok(b, format_string(a, "% added to v%", job->modules, r->version).value);
        return;
    }
    // A default already chosen is kept, and only without one does the new engine become it. If
    // saving fails the engine is still installed; just the message differs.
    if (b->default_version[0] || hub_settings_set_default_engine(b, r->folder))
        hub_status_ok(b, format_string(a, "v% installed", r->version).value);
    else hub_status_error(b, "failed to save default");
    // The queued modules were chosen with this install, from the same held
    // catalog: no refetch runs while an install does.
    HubInstallRequest *q = &in->queued;
    // The folder has to match, so modules queued for one engine are not added to another.
    if (!q->count || !cstr_equal(q->folder, r->folder) || hub_engines_install_busy(b)) return;
    hub_engines_install_prepare(b, q);
    // Emptied only after prepare has copied it into in->request. r points at that same request, so
    // from here it describes the modules and not the engine.
    q->count = 0;
}

// Leaves in->request untouched, which is what hub_engines_install_latest repeats.
static void hub__install_failed(HubBackend *b, const HubStoreWork *w) {
    HubEngineInstall *in = &b->install;
    HubInstallJob *job = &in->job;
    const HubInstallRequest *r = &in->request;
    u32 kind = w->error;
    job->state = HUB_INSTALL_FAILED;
    // Only a failed checksum counts as damage; a lost connection or a full disk does not.
    job->damaged = kind == STORE_ERROR_SHA512;
    job->error = kind;
    job->space_needed = w->space_needed;
    job->space_free = w->space_free;
    hub_telemetry_install_event(b, 1, 0, r->module_add, hub_elapsed_ms(in->started_ns), r->version, "",
                                hub__edition_text(r->edition));
    hub_status_error(b, job->damaged ? "install failed - the download was damaged" : "install failed - see log");
}

void hub_engines_install_tick(HubBackend *b) {
    HubEngineInstall *in = &b->install;
    if (!in->store_work) return;
    HubInstallJob *job = &in->job;
    const HubStoreWork *w = (const HubStoreWork *)hub_file_work_bytes(in->store_work);
    // Read while the thread may be writing, so done and total can come from neighbouring polls.
    // With 50 of 200 bytes the percentage is 25; while the total is 0 it stays 0.
    job->bytes_done = hub__load(w->done);
    job->bytes_total = hub__load(w->total);
    job->percent = job->bytes_total ? (f32)((f64)job->bytes_done * 100.0 / (f64)job->bytes_total) : 0.0f;
    if (const char *phase = hub__phase_text(hub__load(w->step))) hub_copy(job->phase, phase);
    // Checked after the progress is read, so the last tick still brings the final numbers into the
    // job.
    if (!hub_file_work_done(in->store_work)) return;
    // What the thread left, copied before its record goes.
    HubStoreWork ended;
    memcpy(&ended, w, sizeof ended);
    hub_file_work_release(in->store_work);
    // Cleared before the end is handled, or the busy check in hub__install_done would hold back
    // the queued modules.
    in->store_work = nullptr;
    if (ended.result == HUB_STORE_NOT_MADE) {
        hub_status_error(b, "couldn't start install");
        job->damaged = 0;
        job->error = STORE_ERROR_OTHER;
        job->state = HUB_INSTALL_FAILED;
        return;
    }
    // Taken after success and failure alike, as the thread lists the folder in both cases, and
    // before hub__install_done rebuilds the rows from it.
    hub_engines_listing_take(b, ended.listing);
    if (ended.result == STORE_JOB_DONE) return hub__install_done(b);
    hub__install_failed(b, &ended);
}
