// The release catalogs of both editions, their upkeep, the rows of releases
// that can be installed, and a release's changelog.
#include "hub/backend/hub_backend.h"
#include "lib/diagnostics_identity.h"
#include "lib/log.h"
#include "lib/signature.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_shell.h"

// Keeps one signed release manifest per edition, 0 for binary and 1 for source, and turns the
// releases this host could still install into sorted rows. The tick polls running fetches, swaps
// in a verified manifest and rebuilds the rows, then starts a timed refetch and a new look at the
// engines folder when they are due. Manifests live in one arena, and rows, the modules dialog and
// the install request point into it, so a reset has to clear or rule out those pointers. The
// changelog link needs no catalog.
static const char *const k_catalog_names[2] = {"releases.jxt", "releases_source.jxt"};

// Has to run before the first tick, which allocates manifests here and measures the arena.
// Manifests are not freed singly; a replaced one stays until hub__periodic_refetch resets the
// arena.
void hub_engines_catalogs_init(HubBackend *b) {
    HubCatalogs *c = &b->catalogs;
    c->arena = ARENA_CREATE(JX_MIB(64), JX_KIB(64));
    arena_set_name(c->arena, "hub: release catalogs");
    c->allocator = allocator_arena(c->arena);
}

// A null return leaves the caller's failed flag unset, so the next hub_engines_catalog_on_screen
// call tries again. The access token goes only with the source catalog.
StoreSignedFetch *hub_engines_catalog_fetch(HubBackend *b, u32 source) {
    u8 key[32];
    if (!signature_catalog_public_key(key)) return nullptr;
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *url = hub_api_url(b, a, k_catalog_names[source ? 1 : 0]);
    const char *sig = format_string(a, "%.sig", url).value;
    return engine_store_signed_fetch_start(url, sig, key, source ? b->access_token : nullptr);
}

// The edition is part of the match: version 1.2 installed as binary still leaves its source
// release on offer.
static bool hub__installed_as(HubBackend *b, String version, u32 edition) {
    for (u32 i = 0; i < b->engines.list.count; i++) {
        const InstalledSdkEntry *e = &b->engines.list.entries[i];
        if (str_equal(version, str(e->version)) && hub_engine_is_source(e) == (edition == 1)) return true;
    }
    return false;
}

// A release whose engine folder would be longer than any the store makes
// cannot be installed; it is not offered rather than offered cut.
static bool hub__release_fits(String version, u32 edition) {
    ScratchArena scratch;
    Allocator a = scratch.alloc();
    const char *folder = engine_store_version_dir(&a, cstr_dup(a, version.value, version.len), edition == 1);
    // The size counts the terminator, so the longest name that fits has ENGINE_STORE_FOLDER_SIZE -
    // 1 characters.
    if (strlen(folder) < ENGINE_STORE_FOLDER_SIZE) return true;
    if (log_first_time(format_string(a, "release %", folder).value))
        LOG_WARN("backend", "hub: release % is longer than an engine folder can be; not offered", folder);
    return false;
}

// Optional components are left out: a fresh install takes the required ones first, and this is
// their size.
static u64 hub__required_bytes(const JxRelease *r) {
    u32 n = 0;
    const JxReleaseComponent *c = blob_array<JxReleaseComponent>(&r->components, "JxReleaseComponent", &n);
    u64 sum = 0;
    for (u32 i = 0; i < n; i++)
        if (c[i].required) sum += c[i].size_bytes;
    return sum;
}

// Appends to the rows already there, so a caller that wants a new list zeroes row_count first.
void hub_engines_release_rows_add(HubBackend *b, const JxReleasesManifest *manifest, u32 edition) {
    if (!manifest) return;
    HubCatalogs *c = &b->catalogs;
    u32 n = 0;
    const JxRelease *releases = blob_array<JxRelease>(&manifest->releases, "JxRelease", &n);
    // Asks for the worst case, in which no release is filtered out, so the loop below can append
    // without a check of its own.
    if (!hub_array_reserve(b->allocator, &c->rows, &c->row_capacity, c->row_count + n)) {
        LOG_WARN("backend", "hub: no room for the rows of % releases", c->row_count + n);
        // Looks at only as many releases as there are free slots: capacity 16 with 10 rows held
        // leaves 6, and those filtered out count towards the 6.
        n = c->row_capacity - c->row_count;
    }
    for (u32 i = 0; i < n; i++) {
        const JxRelease *r = &releases[i];
        if (!str_equal(blob_string_get(&r->platform), str(hub_host_platform()))) continue;
        String version = blob_string_get(&r->version);
        if (hub__installed_as(b, version, edition) || !hub__release_fits(version, edition)) continue;
        HubReleaseRow *row = &c->rows[c->row_count++];
        cstr_copy_n(row->version, sizeof row->version, version.value, version.len);
        row->required_bytes = hub__required_bytes(r);
        // Points into the manifest, so the row must not outlive the arena's contents.
        row->release = r;
        row->edition = edition;
    }
}

static i32 hub__bytes_compare(String a, String b) {
    u32 n = a.len < b.len ? a.len : b.len;
    // An empty string may carry a null pointer, which memcmp must not be given even for zero
    // bytes. On a common prefix the shorter string comes first, "ab" before "abc".
    i32 order = n ? memcmp(a.value, b.value, n) : 0;
    if (order != 0) return order;
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// Most recently built first; equal build times newest version first.
static bool hub__row_before(const HubReleaseRow *row, const HubReleaseRow *earlier) {
    String built = blob_string_get(&row->release->built_at);
    String earlier_built = blob_string_get(&earlier->release->built_at);
    // The swapped arguments give descending order: a negative result means the other row was built
    // before this one. Build times are compared as text, so they need a format that sorts by time.
    i32 order = hub__bytes_compare(earlier_built, built);
    if (order != 0) return order < 0;
    // A full tie returns false, which keeps equal rows in the order they were added, binary before
    // source.
    return hub_version_compare(earlier->version, row->version) < 0;
}

// Has to follow a change of either manifest or of the installed engines, since both decide which
// rows exist.
void hub_engines_release_list_rebuild(HubBackend *b) {
    HubCatalogs *c = &b->catalogs;
    c->row_count = 0;
    hub_engines_release_rows_add(b, c->binary, 0);
    hub_engines_release_rows_add(b, c->source, 1);
    // Insertion sort. Build times 3, 1, 2 become 3, 2, 1: the last row passes the 1 and stops at
    // the 3.
    for (u32 i = 1; i < c->row_count; i++) {
        HubReleaseRow moving = c->rows[i];
        u32 j = i;
        while (j > 0 && hub__row_before(&moving, &c->rows[j - 1])) {
            c->rows[j] = c->rows[j - 1];
            j--;
        }
        c->rows[j] = moving;
    }
}

// Searches the manifest and not the rows, so a release that is already installed is found too. The
// result points into the catalog arena.
const JxRelease *hub_engines_release_find(HubBackend *b, const char *version, u32 edition) {
    const JxReleasesManifest *m = edition == 1 ? b->catalogs.source : b->catalogs.binary;
    if (!m || !version) return nullptr;
    u32 n = 0;
    const JxRelease *releases = blob_array<JxRelease>(&m->releases, "JxRelease", &n);
    for (u32 i = 0; i < n; i++) {
        if (!str_equal(blob_string_get(&releases[i].version), str(version))) continue;
        if (str_equal(blob_string_get(&releases[i].platform), str(hub_host_platform()))) return &releases[i];
    }
    return nullptr;
}

bool hub_engines_open_changelog(HubBackend *b, const char *version) {
    ScratchArena scratch;
    char base[512];
    // Trailing slashes are cut here because the format below adds its own before "changelog".
    u32 base_len = diagnostics_api_base(base, sizeof base);
    while (base_len > 0 && base[base_len - 1] == '/') base[--base_len] = 0;
    // The page anchor is the version up to its first dash: "1.4.0-beta" has it at 5 and gives
    // "1.4.0". A null version gives an empty anchor.
    const char *dash = version ? strchr(version, '-') : nullptr;
    u32 len = !version ? 0 : dash ? (u32)(dash - version) : (u32)strlen(version);
    const char *url = format_string(scratch.alloc(), "%/changelog#%", base, String{version, len}).value;
    return hub_open_watched(b, url, format_string(scratch.alloc(), "Could not open the changelog: %", url).value);
}

// ---- upkeep ----

void hub_engines_catalog_on_screen(HubBackend *b, bool entered) {
    HubCatalogs *c = &b->catalogs;
    // Entering the screen allows a new try after a failure; while it stays open, the failed flags
    // stop a fetch from starting on each call.
    if (entered) {
        c->binary_failed = 0;
        c->source_failed = 0;
    }
    if (!c->binary && !c->binary_fetch && !c->binary_failed) c->binary_fetch = hub_engines_catalog_fetch(b, 0);
    if (!c->source && !c->source_fetch && !c->source_failed) c->source_fetch = hub_engines_catalog_fetch(b, 1);
}

// A finished fetch: the new manifest (or the failure) and the rows.
static void hub__catalog_poll(HubBackend *b, u32 source) {
    HubCatalogs *c = &b->catalogs;
    StoreSignedFetch **fetch = source ? &c->source_fetch : &c->binary_fetch;
    JxReleasesManifest **manifest = source ? &c->source : &c->binary;
    u32 *failed = source ? &c->source_failed : &c->binary_failed;
    if (!*fetch) return;
    u32 state = engine_store_signed_fetch_poll(*fetch);
    if (state == STORE_FETCH_RUNNING) return;
    // A verified fetch can still yield no manifest. That counts as a failure, and the rebuild then
    // drops this edition's rows.
    if (state == STORE_FETCH_VERIFIED) {
        *manifest = engine_store_signed_fetch_manifest(*fetch, &c->allocator);
        *failed = *manifest == nullptr;
        engine_store_signed_fetch_free(*fetch);
        *fetch = nullptr;
        hub_engines_release_list_rebuild(b);
        return;
    }
    // A failed fetch leaves the manifest held before, and its rows, in use.
    engine_store_signed_fetch_free(*fetch);
    *fetch = nullptr;
    *failed = 1;
    if (source) LOG_WARN("backend", "hub: source catalog unavailable \xE2\x80\x94 offering binary only");
}

// An install request points at a release in the catalog arena, so the tickets, the store's thread
// and a running job each hold off the refetch that may reset it.
static bool hub__install_quiet(HubBackend *b) {
    return !b->install.store_work && !b->install.mint.active && b->install.job.state != HUB_INSTALL_RUNNING;
}

// Not while the Modules dialog is open: a refetch locks its rows until it
// ends, and a background refresh must not take the clicks of someone
// choosing modules.
static void hub__periodic_refetch(HubBackend *b) {
    HubCatalogs *c = &b->catalogs;
    if (c->binary_fetch || c->source_fetch || !hub__install_quiet(b) || b->install.dialog.open) return;
    // The time moves on only when a refetch starts, so one held back by an install or the dialog
    // starts on the first tick after that ends.
    if (!hub_elapsed_at_least(c->last_refetch_ns, HUB_CATALOG_REFETCH_MS)) return;
    c->last_refetch_ns = os_now_ns();
    // Each refetch adds manifests, so the arena grows up to this limit. What points into it is
    // cleared together with it.
    if (arena_position(c->arena) >= HUB_CATALOG_RESET_BYTES) {
        arena_reset(c->arena);
        c->binary = nullptr;
        c->source = nullptr;
        b->install.dialog.release = nullptr;
        // With both manifests null this empties the rows. It has to come after they are cleared,
        // or it would read through the old pointers.
        hub_engines_release_list_rebuild(b);
    }
    c->binary_failed = 0;
    c->source_failed = 0;
    c->binary_fetch = hub_engines_catalog_fetch(b, 0);
    c->source_fetch = hub_engines_catalog_fetch(b, 1);
}

// The engines folder is looked at by the file thread, never in a frame.
static void hub__periodic_list_refresh(HubBackend *b) {
    HubCatalogs *c = &b->catalogs;
    // Installed engines are left out of the rows, so a new look at the folder means new rows.
    if (hub_engines_look_poll(b)) {
        hub_engines_release_list_rebuild(b);
        if (b->screen == HUB_SCREEN_NEW_PROJECT) hub_form_engine_default(b);
    }
    // Holds back only the start of a new look; one already under way is still taken above.
    if (b->install.store_work || b->install.job.state == HUB_INSTALL_RUNNING) return;
    if (!hub_elapsed_at_least(c->last_list_refresh_ns, HUB_CATALOG_REFETCH_MS)) return;
    c->last_list_refresh_ns = os_now_ns();
    hub_engines_look_start(b);
}

// Fetches are polled first, so one that ends in this tick no longer holds back the refetch.
void hub_engines_catalog_tick(HubBackend *b) {
    hub__catalog_poll(b, 0);
    hub__catalog_poll(b, 1);
    hub__periodic_refetch(b);
    hub__periodic_list_refresh(b);
}
