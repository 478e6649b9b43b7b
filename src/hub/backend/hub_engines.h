// Engine versions as the hub offers them: the installed engines
// (hub_engines.cpp), the two signed release catalogs and the rows of
// releases not installed yet (hub_engines_catalogs.cpp), the Modules dialog
// (hub_engines_modules.cpp), the install chain that takes a release from the
// ticked modules of a dialog through download tickets and the store's
// install job to an installed engine (hub_engines_install.cpp), and
// uninstalling (hub_engines_uninstall.cpp). Everything runs on lane 0; long
// work is a handle polled once per frame.
#pragma once
#include "engine/store/download_mint.h"
#include "engine/store/engine_store.h"

struct HubBackend;
struct HubFileWork;

enum : u32 {
    HUB_MAX_MODULE_ROWS = 8,
    HUB_MINT_URL_SIZE = 4096,
    HUB_CATALOG_RESET_BYTES = 0x800000,
};
constexpr f64 HUB_CATALOG_REFETCH_MS = 30000.0;

// One release the user can install.
struct HubReleaseRow {
    char version[ENGINE_STORE_VERSION_SIZE];
    u64 required_bytes;
    const JxRelease *release; // inside a held manifest
    u32 edition;              // 0 binary, 1 source
};

struct HubCatalogs {
    JxReleasesManifest *binary;
    u32 binary_failed;
    JxReleasesManifest *source;
    u32 source_failed;
    Arena *arena; // both parsed manifests; reset once it holds 8 MiB
    Allocator allocator;
    u64 last_refetch_ns;
    u64 last_list_refresh_ns;
    // Every release offered and not installed; grown from the backend's
    // allocator as the catalogs grow.
    HubReleaseRow *rows;
    u32 row_count;
    u32 row_capacity;
    StoreSignedFetch *binary_fetch;
    StoreSignedFetch *source_fetch;
};

struct HubModuleRow {
    char name[32];
    u32 installed;
    u32 ticked; // the UI toggles it
    u32 required;
    u32 in_release;
    u32 removable;
    u64 release_bytes;
    u64 installed_bytes;
    u32 component_index;
};

struct HubModulesDialog {
    u32 open;
    u32 new_install;
    char version[ENGINE_STORE_VERSION_SIZE]; // without "-source"
    u32 edition;
    char folder[ENGINE_STORE_FOLDER_SIZE]; // the engine folder the version has, or gets, under the engines root
    // The release the rows come from, in a held catalog; null when no held
    // catalog has the version. Dropped when the catalog arena is reset.
    const JxRelease *release;
    u32 no_receipts; // the installed engine has no "components" folder
    u32 row_count;
    HubModuleRow rows[HUB_MAX_MODULE_ROWS];
};

// An installed engine's components, read from its receipts when the engines
// folder is listed.
struct HubEngineModules {
    u32 count;
    b32 missing; // no "components" folder
    InstalledComponentEntry entries[HUB_MAX_MODULE_ROWS];
};

enum : u32 { HUB_INSTALL_IDLE = 0, HUB_INSTALL_RUNNING = 1, HUB_INSTALL_FAILED = 2 };

// One chosen component of a release and its download address, minted for
// this install (empty until then).
struct HubInstallComponent {
    u32 index; // in the release's components
    char url[HUB_MINT_URL_SIZE];
};

// One install as the user confirmed it, made once and handed down to the
// download tickets and the store: what it installs and where it goes.
struct HubInstallRequest {
    const JxRelease *release; // in a held catalog, which is not refetched while an install runs
    u32 edition;              // 0 binary, 1 source
    u32 module_add;           // the components join the engine already in `folder`
    char version[ENGINE_STORE_VERSION_SIZE]; // the release's version, as the card and the toasts name it
    char folder[ENGINE_STORE_FOLDER_SIZE];   // the engine's folder name under the engines root
    u32 count;
    HubInstallComponent components[HUB_MAX_MODULE_ROWS];
};

// What the page shows of the current or last install.
struct HubInstallJob {
    u32 state;
    u64 total_bytes;
    u64 bytes_done;
    u64 bytes_total;
    f32 percent;
    char phase[16];
    char modules[96]; // a module add's component names joined by ", "
    u32 damaged;      // the last failure was a pack whose SHA-512 did not match
    // What the last failure was, as a StoreInstallError: the card's words
    // come from it (a ticket that could not be had is a download's failure).
    u32 error;
    u64 space_needed; // with STORE_ERROR_NO_SPACE: what the install asks of the disk
    u64 space_free;   // and what it had at the check; 0 when it filled up later
};

// The download-ticket step of the request: one ticket at a time.
struct HubDownloadMint {
    u32 active;
    u32 minted;
    DownloadMintRequest *request;
};

struct HubEngineInstall {
    HubModulesDialog dialog;
    // The install being prepared or run, or the last one: "Retry" makes it
    // again from the catalog held then.
    HubInstallRequest request;
    HubInstallRequest queued; // a fresh install's optional modules, added once it ends; count 0: none
    HubInstallJob job;
    HubDownloadMint mint;
    u64 started_ns;
    HubFileWork *store_work; // the store's job, on a thread of its own
    HubFileWork *module_removal; // the dialog's removals, on a thread of their own
};

// ---- installed engines ----
void hub_engines_list_refresh(HubBackend *b);
// The same list made by the file thread: the look starts (false when one
// is under way or cannot start) and is taken by a later poll, which is
// true when it replaced the list (a list made meanwhile is kept).
bool hub_engines_look_start(HubBackend *b);
bool hub_engines_look_poll(HubBackend *b);
// The list as a piece of work off the frame left the folder: made on its
// thread (null when no memory is to be had), taken by the frame, where it
// becomes the list and is freed (null starts a look instead).
struct HubEngineListing;
HubEngineListing *hub_engines_listing_make(const char *engines_root);
void hub_engines_listing_take(HubBackend *b, HubEngineListing *listing);
void hub_engines_listing_free(HubEngineListing *listing);
bool hub_engines_is_installed(HubBackend *b, const char *folder_name);
// The folder name of installed engine i, in `a`.
const char *hub_engines_folder_name(HubBackend *b, u32 index, Allocator a);
// Installed engine i's component names joined by "+"; "" past the list.
const char *hub_engines_module_text(const HubBackend *b, u32 index);
// The installed engine in `folder`'s components as the last listing found
// them; null when it is not listed.
const HubEngineModules *hub_engines_modules_of(HubBackend *b, const char *folder);
bool hub_engine_is_source(const InstalledSdkEntry *e);
void hub_engines_make_default(HubBackend *b, u32 engine_index);
// Whether project `index`'s engine has the module (an engine built from
// sources has every one).
bool hub_engines_has_module(HubBackend *b, u32 index, const char *module);

// ---- catalogs and release rows ----
void hub_engines_catalogs_init(HubBackend *b);
// Null when the store cannot start the fetch.
StoreSignedFetch *hub_engines_catalog_fetch(HubBackend *b, u32 source);
void hub_engines_release_rows_add(HubBackend *b, const JxReleasesManifest *manifest, u32 edition);
void hub_engines_release_list_rebuild(HubBackend *b);
const JxRelease *hub_engines_release_find(HubBackend *b, const char *version, u32 edition);
// Opens the release's changelog page in the browser, watched: a browser that
// cannot open it says so in the toast.
bool hub_engines_open_changelog(HubBackend *b, const char *version);
// Catalog polls, the periodic refetch and the periodic installed-list
// refresh; run in every phase.
void hub_engines_catalog_tick(HubBackend *b);
// Each frame on the Engine Versions page: fetches a catalog neither held,
// pending nor failed; entering the page first retries failed catalogs.
void hub_engines_catalog_on_screen(HubBackend *b, bool entered);

// ---- the Modules dialog ----
// Opens the modules dialog of a version, its rows from the release a held
// catalog has under that version and edition.
void hub_engines_install_module(HubBackend *b, const char *version, u32 new_install, u32 edition);
// Opens the modules dialog for a fresh install of the row's own release.
void hub_engines_install_release(HubBackend *b, const HubReleaseRow *row);
const char *hub_engines_module_description(const char *name);
// 2 when the dialog was applied and closed, 0 when it stays open.
u32 hub_engines_modules_remove_confirm(HubBackend *b);
// The confirmed removal of the dialog's unticked installed modules, then
// the install of its ticked new ones.
// Hands the dialog's removals to a thread of their own; their toast, and
// the modules the dialog adds, come when they end (the poll, once a frame).
void hub_engines_modules_remove_apply(HubBackend *b);
void hub_engines_modules_removal_poll(HubBackend *b);

// ---- the install chain ----
void hub_engines_install_selected(HubBackend *b);
void hub_engines_install_required(HubBackend *b, const JxRelease *release, u32 edition);
void hub_engines_install_latest(HubBackend *b);
void hub_engines_install_cancel(HubBackend *b);
// The request of a release, with its folder for the edition, and no
// components yet.
void hub_engines_install_request(HubBackend *b, HubInstallRequest *out, const JxRelease *release, u32 edition,
                                 u32 module_add);
// Takes the request (unless it is already b->install.request) and starts
// its download tickets.
void hub_engines_install_prepare(HubBackend *b, const HubInstallRequest *request);
bool hub_engines_install_busy(HubBackend *b);
void hub_engines_download_mint(HubBackend *b);
void hub_engines_mint_error(HubBackend *b, const char *message);
// The request's components as the store takes them (the catalog's names,
// hashes, sizes and required flags with the minted URLs), built in `a`; 0
// components when one is not in the release.
// `size`: the bytes of the components' block, which holds no pointer.
u32 hub_engines_store_components(const HubInstallRequest *request, Allocator a, const JxReleaseComponent **out,
                                 u32 *size);
void hub_engines_install_start(HubBackend *b, const JxReleaseComponent *components, u32 count, u32 size);
// The store job's step: progress, then its end.
void hub_engines_install_tick(HubBackend *b);
// ---- uninstalling ----
// Asks, naming the projects pinned to the engine and the default after it.
void hub_engines_uninstall_confirm(HubBackend *b, u32 engine_index);
// The confirmed uninstall of an engine folder: the default moves to another
// engine first, and the removal runs off the lane when a slot is free.
void hub_engines_uninstall(HubBackend *b, const char *folder);
// Uninstalls whose deletion has ended get their toast.
void hub_engines_removals_poll(HubBackend *b);

void hub_telemetry_install_event(HubBackend *b, u32 subject, u32 success, u32 flag, u32 elapsed_ms,
                                 const char *version, const char *components, const char *edition);
