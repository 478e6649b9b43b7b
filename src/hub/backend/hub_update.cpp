// The hub update's state machine over the store's self-update.
#include "hub/backend/hub_backend.h"
#include "engine/store/self_update.h"
#include "hub/backend/hub_file_work.h"
#include "lib/jxtext.h"
#include "lib/log.h"
#include "lib/signature.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_instance.h"
#include "os/os_read.h"
#include "os/os_shell.h"

#include <atomic>

// Carries an update from the signed catalog to a relaunched executable, with HubUpdateState as the
// record kept between steps. hub_update_init must run first: it settles the executable's path,
// then either applies a payload staged by an earlier run or starts a check. After that
// hub_update_poll moves the state on frame by frame, through catalog answer, download, swap,
// clean-up and relaunch. Slow work runs on other threads over structs of copied strings, and the
// frame reads a result only once its work is done; the download's byte count is the exception and
// is atomic.
static const char *const HUB_VERSION = "1.0.0.002";
static const char *const HUB_UPDATE_PLATFORM = "linux";

// "staged.jxt" beside the executable.
struct JxStagedUpdate {
    BlobAssetHeader header;
    StringBlob version;
    StringBlob sha512;
};
// The field table describes this exact layout, so a change of size stops the build until struct
// and table are looked at together.
static_assert(sizeof(JxStagedUpdate) == 72);

// Offset and size both come from the one member name, so a table row cannot pair one member's
// offset with another's size.
#define HUB_FIELD(Type, member) .offset = (u32)offsetof(Type, member), .size = (u64)sizeof(((Type *)nullptr)->member)
static const FieldDesc STAGED_UPDATE_FIELDS[] = {
    {.name = "header", .kind = FIELD_ASSET_HEADER, HUB_FIELD(JxStagedUpdate, header)},
    {.name = "version", .kind = FIELD_TEXT, HUB_FIELD(JxStagedUpdate, version), .blob_string = 1},
    {.name = "sha512", .kind = FIELD_TEXT, HUB_FIELD(JxStagedUpdate, sha512), .blob_string = 1},
};
static const TypeDesc TYPE_JX_STAGED_UPDATE = {"JxStagedUpdate", sizeof(JxStagedUpdate), alignof(JxStagedUpdate),
                                               JX_COUNT(STAGED_UPDATE_FIELDS), STAGED_UPDATE_FIELDS,
                                               reflect_name_hash("JxStagedUpdate")};

// Static, so it starts as all nulls, and each null member means the built-in behaviour.
static struct {
    const char *version;
    const char *exe_path;
    bool (*relaunch)(const char *exe_path);
} g_hub_update_host;

void hub_update_test_set_host(const char *version, const char *exe_path, bool (*relaunch)(const char *exe_path)) {
    g_hub_update_host.version = version;
    g_hub_update_host.exe_path = exe_path;
    g_hub_update_host.relaunch = relaunch;
}

static const char *hub__version() { return g_hub_update_host.version ? g_hub_update_host.version : HUB_VERSION; }

// True means another copy has been started, on which the caller asks this one to quit.
static bool hub__relaunch(const char *exe_path) {
    if (g_hub_update_host.relaunch) return g_hub_update_host.relaunch(exe_path);
    return self_update_relaunch(exe_path, 0);
}


const char *hub_update_file_name(Allocator a, const char *version) {
    return format_string(a, ".tolvar-studio-%.update", version).value;
}

static const char *hub__in_folder(const HubUpdateState *u, Allocator a, const char *name) {
    return format_string(a, "%/%", u->exe_folder, name).value;
}

static const char *hub__payload_path(const HubUpdateState *u, Allocator a) {
    return hub__in_folder(u, a, hub_update_file_name(a, u->new_version));
}

// The arena holds nothing but the current hash, so resetting it first keeps repeated checks from
// growing it. `sha512` must therefore not point into u->arena: the reset would drop the bytes
// before they are copied.
static void hub__keep_hash(HubUpdateState *u, String sha512) {
    arena_reset(u->arena);
    u->sha512 = str_dup_bytes(sha512.value, sha512.len, allocator_arena(u->arena));
}

// ---- the staged document ----

// "staged.jxt" in `folder`, naming the update and its hash.
static bool hub__stage_write(const char *folder, const char *version, String sha512) {
    ScratchArena s;
    Allocator a = s.alloc();
    BlobBuilder bb;
    blob_builder_begin(&bb, allocator_as_arena(&a), 0);
    JxStagedUpdate *doc = (JxStagedUpdate *)blob_builder_alloc(&bb, sizeof(JxStagedUpdate), alignof(JxStagedUpdate));
    blob_builder_string(&bb, &doc->version, version, (u32)strlen(version));
    blob_builder_string(&bb, &doc->sha512, sha512.value, sha512.len);
    // Filled after both strings are added, because the header records the size of the whole blob.
    blob_asset_header_fill(&doc->header, blob_builder_size(&bb), reflect_typehash(TYPE_JX_STAGED_UPDATE.name));
    doc = (JxStagedUpdate *)blob_builder_finish(&bb);
    StringBuilder sb;
    sb_create(&sb, 512, &a);
    const char *path = format_string(a, "%/staged.jxt", folder).value;
    // The text is built in memory first; if that fails, the && leaves the file on disk untouched.
    bool ok = jxtext_write(&sb, &TYPE_JX_STAGED_UPDATE, doc, 1) && os_replace_file(path, sb.buf, sb.len, 0);
    if (ok) return true;
    LOG_WARN("backend", "hub update: could not record the staged update in %", path);
    return false;
}

bool hub_update_stage_save(HubUpdateState *u) { return hub__stage_write(u->exe_folder, u->new_version, u->sha512); }

// Every check comes before the first write to `u`, so a false return leaves the state as it was.
// On true, new_version and sha512 name the staged payload, but the payload itself has not been
// looked at yet; hub__apply_staged does that.
bool hub_update_stage_load(HubUpdateState *u) {
    ScratchArena s;
    Allocator a = s.alloc();
    OsFileData file = os_read_state_file(hub__in_folder(u, a, "staged.jxt"), "a staged update", a, nullptr);
    if (!file.ok) return false;
    u32 size = 0;
    const JxStagedUpdate *doc = (const JxStagedUpdate *)jxtext_load(String{(const char *)file.data, file.size},
                                                                    &TYPE_JX_STAGED_UPDATE, &size, a);
    if (!doc) return false;
    String version = blob_string_get(&doc->version);
    char text[64];
    cstr_copy_n(text, sizeof text, version.value, version.len);
    // The length tested is the document's own, not that of the copy in `text`, so a version cut to
    // fit is refused as well. new_version has 32 bytes: 31 characters pass, 32 do not. The version
    // goes into file names, which is why its form is checked before it is kept.
    if (version.len >= sizeof u->new_version || !self_update_version_valid(text)) return false;
    hub_copy(u->new_version, text);
    // Copied into the update's own arena, since the document lives in this function's scratch
    // memory.
    hub__keep_hash(u, blob_string_get(&doc->sha512));
    // staged.jxt does not record the payload's size, so no progress total is known here.
    u->size = 0;
    u->bytes_done = 0;
    return true;
}

static void hub__stage_delete(const char *folder, const char *version) {
    ScratchArena s;
    Allocator a = s.alloc();
    // With no version there is no payload name to build, and only the document is deleted.
    if (version[0]) {
        const char *name = hub_update_file_name(a, version);
        os_delete_file(format_string(a, "%/%", folder, name).value);
        os_delete_file(self_update_sha512_path(&a, folder, name));
    }
    // The document goes last: if the deletion is cut short, it still names the version, and a
    // later start can work out the remaining file names from it.
    os_delete_file(format_string(a, "%/staged.jxt", folder).value);
}

void hub_update_stage_clear(HubUpdateState *u) { hub__stage_delete(u->exe_folder, u->new_version); }

// Its own copies of folder and version, so the file thread reads nothing from HubUpdateState while
// the frame goes on changing it.
struct HubStageClear {
    char folder[1024];
    char version[32];
};

static void hub__stage_clear_run(void *bytes) {
    const HubStageClear *c = (const HubStageClear *)bytes;
    hub__stage_delete(c->folder, c->version);
}

// The staged files deleted by the file thread; the work, or null when it
// could not be handed over.
static HubFileWork *hub__stage_clear_later(HubUpdateState *u) {
    HubStageClear c = {};
    cstr_copy(c.folder, u->exe_folder, sizeof c.folder);
    hub_copy(c.version, u->new_version);
    return hub_file_work_start(hub__stage_clear_run, &c, sizeof c);
}

// ---- start-up ----

static bool hub__apply_staged(HubBackend *b) {
    HubUpdateState *u = &b->update;
    ScratchArena s;
    Allocator a = s.alloc();
    const char *name = hub_update_file_name(a, u->new_version);
    char *sha = str_to_cstr(u->sha512, a);
    if (hub_version_compare(u->new_version, u->current_version) <= 0) return false;
    // The payload has lain on disk since an earlier run, so it is checked against the recorded
    // hash before it may replace the program.
    if (!self_update_is_verified(u->exe_folder, name, sha)) return false;
    if (!self_update_probe_writable(u->exe_path)) return false;
    // This only begins the swap; hub__apply_tick polls it and handles the outcome.
    u->apply = self_update_apply(hub__in_folder(u, a, name), 0, u->exe_path);
    if (!u->apply) return false;
    u->state = HUB_UPDATE_APPLYING;
    u->applying_staged = 1;
    // Counts as the first answer, so a check made after this swap fails can no longer force an
    // update.
    u->answered = 1;
    return true;
}

// The build writes its cache beside the program it makes.
static bool hub__in_build_tree(String exe_folder) {
    ScratchArena s;
    return os_file_exists(format_string(s.alloc(), "%/CMakeCache.txt", exe_folder).value);
}

void hub_update_init(HubBackend *b) {
    HubUpdateState *u = &b->update;
    // Each early return below leaves the state off, and hub_update_poll then does nothing for the
    // whole run.
    u->state = HUB_UPDATE_OFF;
    char exe[1024] = {};
    if (g_hub_update_host.exe_path) hub_copy(exe, g_hub_update_host.exe_path);
    else os_exe_path(exe, sizeof exe);
    const char *slash = cstr_find_last_char(exe, '/');
    if (!self_update_version_valid(hub__version()) || !exe[0] || !slash) {
        LOG_WARN("backend", "hub update: off (not a replaceable install of a versioned build)");
        return;
    }
    // The folder is the part before the last slash: "/opt/hub" has it at index 4 and gives "/opt".
    // For a program directly under the root, as in "/hub", the index is 0, and a length of 1 keeps
    // "/" instead of an empty folder.
    if (hub__in_build_tree(String{exe, slash > exe ? (u32)(slash - exe) : 1})) {
        // A build's own output is never replaced: the next build would
        // overwrite the update, and an update would stand in for the build.
        LOG_WARN("backend", "hub update: off (not a replaceable install of a versioned build: % is a build's output)",
                 exe);
        return;
    }
    u->exe_path = cstr_dup(b->allocator, exe, (u32)strlen(exe));
    u->exe_folder = cstr_dup(b->allocator, exe, slash > exe ? (u32)(slash - exe) : 1);
    hub_copy(u->current_version, hub__version());
    u->state = HUB_UPDATE_IDLE;
    LOG_INFO("backend", "hub update: Tolvar Studio v% at %", u->current_version, u->exe_path);
    self_update_delete_old(u->exe_path);
    // A staged update is tried before the network is asked. If it cannot be applied, its files are
    // deleted and the start goes on with a normal check.
    if (hub_update_stage_load(u)) {
        if (hub__apply_staged(b)) return;
        hub_update_stage_clear(u);
        // Emptied only after the clean-up, which needs the version to build the file names.
        u->new_version[0] = 0;
    }
    hub_update_check(b);
}

// ---- check and download ----

void hub_update_check(HubBackend *b) {
    HubUpdateState *u = &b->update;
    const char *base = b->api_base;
    ScratchArena s;
    Allocator a = s.alloc();
    String catalog = format_string(a, "%/hub.jxt", base), policy = format_string(a, "%/hub.policy.jxt", base);
    SelfUpdateCheckRequest r = {};
    r.catalog_url = catalog.value;
    r.policy_url = policy.value;
    r.product = "hub";
    r.platform = HUB_UPDATE_PLATFORM;
    r.current_version = u->current_version;
    r.quiet = 1;
    signature_catalog_public_key(r.public_key);
    // Set before the fetch and whether or not it starts, so a check that cannot start is tried
    // again after the full interval and not on the next frame.
    u->last_check_ns = os_now_ns();
    u->check = self_update_catalog_fetch(&r);
    if (u->check) {
        u->state = HUB_UPDATE_CHECKING;
        u->check_pending = 1;
        return;
    }
    // No check is running, so it counts as answered; otherwise the splash would wait for a reply
    // that never comes.
    u->state = HUB_UPDATE_IDLE;
    u->answered = 1;
}

void hub_update_on_catalog(HubBackend *b) {
    HubUpdateState *u = &b->update;
    i32 state = self_update_catalog_poll(u->check);
    if (state == 0) return;
    // Read before it is overwritten: it tells whether this is the first answer of the run, which
    // decides below whether the update may be forced.
    u32 was_answered = u->answered;
    u->answered = 1;
    u->check_pending = 0;
    // The resting state for each return below, from which hub_update_poll checks again later.
    u->state = HUB_UPDATE_IDLE;
    ScratchArena s;
    Allocator a = s.alloc();
    SelfUpdateRelease release = {};
    // Taken before the check is freed, since the release is still read further down.
    bool found = state == 1 && self_update_catalog_result(u->check, &release, &a);
    self_update_catalog_free(u->check);
    u->check = nullptr;
    // An answer without a usable newer release ends here and leaves new_version and the hash
    // alone. The length is tested because new_version holds 31 characters and a terminator.
    if (!found || release.kind == SELF_UPDATE_NOT_NEWER || release.version.len >= sizeof u->new_version ||
        !self_update_version_valid(release.version.value))
        return;
    hub_copy(u->new_version, release.version.value);
    hub__keep_hash(u, release.sha512);
    u->size = release.size;
    u->bytes_done = 0;
    // A required release forces the update only as the run's first answer. Found by a recheck six
    // hours later, the same release gives forced = 0 and is offered on the card, so nobody is
    // interrupted in the middle of work.
    u->forced = release.kind == SELF_UPDATE_REQUIRED && !was_answered;
    if (u->forced)
        LOG_INFO("backend", "hub update: v% is below the published minimum %; installing v%", u->current_version,
                 release.min_version, u->new_version);
    hub_update_download(b);
}

// The download on a thread of its own: the folder's write probe, the
// download with its checks, and "staged.jxt" once it is verified.
struct HubUpdateFetch {
    char url[1024];
    char exe_path[1024];
    char folder[1024];
    char file_name[128];
    char version[32];
    char sha512[160];
    u64 size;
    u64 bytes_done; // read by the frame while it runs
    u32 outcome;    // HUB_UPDATE_FETCH_*
};

// Failed is 0, the value the zeroed work struct starts with, so each early return in
// hub__fetch_run already reports failure without setting anything.
enum : u32 { HUB_UPDATE_FETCH_FAILED = 0, HUB_UPDATE_FETCH_READY = 1, HUB_UPDATE_FETCH_NOT_WRITABLE = 2 };

static void hub__fetch_run(void *bytes) {
    HubUpdateFetch *f = (HubUpdateFetch *)bytes;
    // Tried before the download, so nothing is fetched that could not be swapped in afterwards.
    if (!self_update_probe_writable(f->exe_path)) {
        f->outcome = HUB_UPDATE_FETCH_NOT_WRITABLE;
        return;
    }
    SelfUpdateDownloadRequest r = {};
    r.url = f->url;
    r.folder = f->folder;
    r.file_name = f->file_name;
    r.sha512 = f->sha512;
    r.size = f->size;
    SelfUpdateDownload *d = self_update_download(&r);
    if (!d) return;
    i32 state = 0;
    for (;;) {
        state = self_update_poll(d);
        u64 done = 0, total = 0;
        self_update_download_progress(d, &done, &total);
        // Stored before the state is tested, so the last count is published too. Relaxed order is
        // enough because the count guards no other data; `outcome` is read only after the work is
        // done.
        std::atomic_ref<u64>(f->bytes_done).store(done, std::memory_order_relaxed);
        if (state != 0) break;
        os_sleep_precise(20000);
    }
    self_update_download_free(d);
    // Ready also requires staged.jxt to be written, so a ready update can be picked up by the next
    // start if the user never restarts from the card.
    if (state == 2 || !hub__stage_write(f->folder, f->version, str(f->sha512))) return;
    f->outcome = HUB_UPDATE_FETCH_READY;
}

// Needs new_version, sha512 and size as the catalog gave them; a retry calls it again with the
// same values and no new check.
void hub_update_download(HubBackend *b) {
    HubUpdateState *u = &b->update;
    HubUpdateFetch *f = (HubUpdateFetch *)hub_scratch_alloc(sizeof(HubUpdateFetch));
    memset(f, 0, sizeof *f);
    format_buf(f->url, sizeof f->url, "%/hub/%/%", b->api_base, HUB_UPDATE_PLATFORM, u->new_version);
    cstr_copy(f->exe_path, u->exe_path, sizeof f->exe_path);
    cstr_copy(f->folder, u->exe_folder, sizeof f->folder);
    ScratchArena s;
    cstr_copy(f->file_name, hub_update_file_name(s.alloc(), u->new_version), sizeof f->file_name);
    hub_copy(f->version, u->new_version);
    cstr_copy_n(f->sha512, sizeof f->sha512, u->sha512.value, u->sha512.len);
    f->size = u->size;
    u->bytes_done = 0;
    u->fetch = hub_file_work_start_apart(hub__fetch_run, f, sizeof *f, "hub-update");
    // An optional update that cannot start just waits for the next check, while a forced one must
    // show its failure, as the user is held on its screen.
    if (u->fetch) u->state = HUB_UPDATE_DOWNLOADING;
    else u->state = u->forced ? HUB_UPDATE_FORCED_FAILED : HUB_UPDATE_IDLE;
}

// ---- apply ----

// The install-outcome event of the swap: subject hub update, "studio", the
// version it ran and the version it became.
static void hub__update_telemetry(HubBackend *b, bool ok) {
    hub_telemetry_install_event(b, 4, ok, 0, 0, "studio", b->update.current_version, b->update.new_version);
}

// The swap reads and hashes the payload once more and flushes it to disk:
// the file thread makes it, and the card shows the restart under way
// from the click.
struct HubUpdateSwap {
    char staged[1024];
    char exe_path[1024];
    // Written by the file thread and read by hub__swapped once the work is done; null means the
    // swap could not begin.
    SelfUpdateApply *apply;
};

static void hub__swap_run(void *bytes) {
    HubUpdateSwap *w = (HubUpdateSwap *)bytes;
    w->apply = self_update_apply(w->staged, 0, w->exe_path);
}

// The user learns of it in one of two ways: a forced update has a failed state of its own with a
// retry, while an optional one returns to ready, so the card can be used again, and shows an
// error.
static void hub__swap_failed(HubBackend *b) {
    HubUpdateState *u = &b->update;
    if (u->forced) {
        u->state = HUB_UPDATE_FORCED_FAILED;
        return;
    }
    u->state = HUB_UPDATE_READY;
    hub_status_error(b, "Couldn\xE2\x80\x99t install the update");
}

void hub_update_apply(HubBackend *b) {
    HubUpdateState *u = &b->update;
    // The state leaves ready just below, so a second click finds it changed and does nothing.
    if (u->state != HUB_UPDATE_READY) return;
    // A successful swap ends in this program quitting, so running projects are stopped first.
    // hub_update_restart_confirm is where the user is asked about that.
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].running) hub_projects_stop(b, i);
    u->state = HUB_UPDATE_APPLYING;
    HubUpdateSwap w = {};
    ScratchArena s;
    cstr_copy(w.staged, hub__payload_path(u, s.alloc()), sizeof w.staged);
    cstr_copy(w.exe_path, u->exe_path, sizeof w.exe_path);
    u->swap = hub_file_work_start(hub__swap_run, &w, sizeof w);
    if (!u->swap) hub__swap_failed(b);
}

static void hub__swapped(HubBackend *b) {
    HubUpdateState *u = &b->update;
    // The pointer is read out before the release, because it is stored in the work's own bytes.
    // From here hub__apply_tick polls it.
    u->apply = ((HubUpdateSwap *)hub_file_work_bytes(u->swap))->apply;
    hub_file_work_release(u->swap);
    u->swap = nullptr;
    if (!u->apply) hub__swap_failed(b);
}

void hub_update_restart_confirm(HubBackend *b) {
    if (b->update.state != HUB_UPDATE_READY) return;
    u32 running = 0;
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].running) running++;
    if (!running) {
        hub_update_apply(b);
        return;
    }
    ScratchArena s;
    // One project gives "1 running project will be stopped.", three give "3 running projects will
    // be stopped."
    String message = format_string(s.alloc(), "% running project% will be stopped.", running, running == 1 ? "" : "s");
    hub_confirm_request(b, "Restart Tolvar Studio?", message.value, "Restart", 1, HUB_CONFIRM_RESTART_FOR_UPDATE, -1,
                        "");
}

void hub_update_retry(HubBackend *b) {
    if (b->update.state == HUB_UPDATE_FORCED_FAILED) hub_update_download(b);
}

// A forced update is not offered, as it has its own screen. The card stays up while a swap the
// user asked for is running, but a staged update being applied at start does not bring it up.
bool hub_update_offered(HubBackend *b) {
    const HubUpdateState *u = &b->update;
    if (u->forced) return false;
    return u->state == HUB_UPDATE_READY || u->state == HUB_UPDATE_MANUAL ||
           (u->state == HUB_UPDATE_APPLYING && !u->applying_staged);
}

void hub_update_dismiss(HubBackend *b) {
    // While the swap runs the card is the only sign of the coming restart, so it cannot be closed.
    if (b->update.state == HUB_UPDATE_APPLYING) return;
    b->update.card_shown = 0;
    b->update.dismissed = 1;
}

void hub_update_open_download_page(HubBackend *b) {
    ScratchArena s;
    const char *url = format_string(s.alloc(), "%/hub/%/latest", b->api_base, HUB_UPDATE_PLATFORM).value;
    hub_open_watched(b, url, format_string(s.alloc(), "Could not open the download page: %", url).value);
}

// ---- the frame step ----

static void hub__download_tick(HubBackend *b) {
    HubUpdateState *u = &b->update;
    HubUpdateFetch *f = (HubUpdateFetch *)hub_file_work_bytes(u->fetch);
    u->bytes_done = std::atomic_ref<u64>(f->bytes_done).load(std::memory_order_relaxed);
    if (!hub_file_work_done(u->fetch)) return;
    // Copied out before the release, since `f` points into the work's bytes.
    u32 outcome = f->outcome;
    hub_file_work_release(u->fetch);
    u->fetch = nullptr;
    if (outcome == HUB_UPDATE_FETCH_NOT_WRITABLE) {
        u->state = HUB_UPDATE_MANUAL;
        return;
    }
    if (outcome != HUB_UPDATE_FETCH_READY) {
        u->state = u->forced ? HUB_UPDATE_FORCED_FAILED : HUB_UPDATE_IDLE;
        return;
    }
    // Set to the full size so the progress shown ends complete, whatever the last polled count
    // was.
    u->bytes_done = u->size;
    u->state = HUB_UPDATE_READY;
    // A forced update goes straight on to the swap, without a click, while the update-required
    // screen is up.
    if (u->forced && b->phase == HUB_PHASE_UPDATE_REQUIRED) hub_update_apply(b);
}

// The swap is in place and its staged files are gone: the updated program
// takes over.
static void hub__relaunch_updated(HubBackend *b) {
    HubUpdateState *u = &b->update;
    // Null when the clean-up could not be handed over. The staged files then stay behind until a
    // later start finds their version no newer than its own and deletes them.
    hub_file_work_release(u->clearing);
    u->clearing = nullptr;
    // The updated copy takes this one's guard over; a start made in the
    // meantime hears "restarting" and leaves the guard to it.
    os_instance_restarting();
    if (hub__relaunch(u->exe_path)) {
        b->quit_request = 1;
        return;
    }
    // This copy goes on running, so the notice given to other starts has to be taken back.
    os_instance_restart_withdrawn();
    u->applying_staged = 0;
    // The update-required screen has no way on but Quit or Retry: a
    // bar that no longer moves would leave the user stuck.
    if (u->forced) {
        u->state = HUB_UPDATE_FORCED_FAILED;
        return;
    }
    u->state = HUB_UPDATE_IDLE;
    hub_status_error(b, "Tolvar Studio was updated \xE2\x80\x94 reopen it to finish");
}

static void hub__apply_tick(HubBackend *b) {
    HubUpdateState *u = &b->update;
    i32 r = self_update_apply_poll(u->apply);
    if (r == 0) return;
    // Read before the free, as it lives in the apply object; it later tells a folder that cannot
    // be written from other failures.
    i32 result = u->apply->result;
    self_update_apply_free(u->apply);
    u->apply = nullptr;
    hub__update_telemetry(b, r == 1);
    if (r == 1) {
        // The relaunch waits for this deletion, so that the updated program does not start while
        // the staged files are still being removed. If the work cannot start, the relaunch goes
        // ahead at once.
        u->clearing = hub__stage_clear_later(u);
        if (!u->clearing) hub__relaunch_updated(b);
        return;
    }
    // A staged update that fails at start is dropped without an error message, and the catalog is
    // asked as in a start with nothing staged.
    if (u->applying_staged) {
        u->applying_staged = 0;
        hub_file_work_release(hub__stage_clear_later(u));
        hub_update_check(b);
        return;
    }
    // Trying again would not help where the program cannot be replaced, so this becomes the manual
    // state even for a forced update.
    if (result == SELF_UPDATE_NOT_WRITABLE) {
        u->state = HUB_UPDATE_MANUAL;
    } else if (u->forced) {
        u->state = HUB_UPDATE_FORCED_FAILED;
    } else {
        u->state = HUB_UPDATE_READY;
        hub_status_error(b, "Couldn\xE2\x80\x99t install the update");
    }
}

// The steps stand in the order an update passes through them, so a finished one can hand on within
// the same frame: hub__swapped sets u->apply, and the next line already polls it.
void hub_update_poll(HubBackend *b) {
    HubUpdateState *u = &b->update;
    if (u->state == HUB_UPDATE_OFF) return;
    if (u->check) hub_update_on_catalog(b);
    if (u->fetch) hub__download_tick(b);
    if (u->swap && hub_file_work_done(u->swap)) hub__swapped(b);
    if (u->apply) hub__apply_tick(b);
    if (u->clearing && hub_file_work_done(u->clearing)) hub__relaunch_updated(b);
    // Rechecks happen only at rest: a ready or manual update is not replaced by a newer one, and a
    // failed forced one waits for the retry. With last_check_ns at 0 no check has been made in
    // this run, and the timer does not start one.
    if (u->state == HUB_UPDATE_IDLE && u->last_check_ns && !u->check &&
        hub_elapsed_at_least(u->last_check_ns, (f64)HUB_UPDATE_RECHECK_MS))
        hub_update_check(b);
}
