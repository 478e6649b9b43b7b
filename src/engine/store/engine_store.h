// The engine store: what is installed under the engines root (engines,
// their components and templates), install jobs that download, verify,
// extract and swap engine software into place one bounded step per poll,
// removals, signed catalog fetches, verified small-file fetches and the
// hub's settings file. Every call runs on lane 0 and never waits; records of
// running work live at the start of their own arena. Log lines use the
// module "store" and begin "engine_store: ".
#pragma once
#include "lib/blob_asset.h"
#include "lib/crypto.h"
#include "lib/zip.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_read.h"

// ---- documents (jxtext files and catalogs) ----

// "hub.jxt" in the data root.
struct JxHubConfig {
    BlobAssetHeader header;
    StringBlob default_version; // folder name of the default engine; empty when none
    StringBlob install_choice;  // "installed", "standalone" or empty (not asked yet)
};

// "jxsdk.jxt" at the root of an engine folder.
struct JxSdkManifest {
    BlobAssetHeader header;
    StringBlob version;
    StringBlob git_sha;
    StringBlob built_at;
    StringBlob platform;
    StringBlob mode; // "source", "precompiled" or empty (binary)
};

// "components/<name>.jxt" of an engine folder.
struct JxComponentReceipt {
    BlobAssetHeader header;
    StringBlob name;
    StringBlob version;
    StringBlob git_sha;
    StringBlob built_at;
    BlobPtr files;      // StringBlob paths relative to the engine folder, "/" separated
    BlobPtr prune_dirs; // StringBlob folders the removal deletes whole
};

// "download.jxt" of a downloaded template's folder.
struct JxTemplateReceipt {
    BlobAssetHeader header;
    StringBlob name;
    StringBlob engine_version;
    u32 revision;
    u32 _pad0;
    StringBlob sha512;
};

struct JxReleaseComponent {
    StringBlob name;
    StringBlob url; // absolute http(s) URL, or a path under the API base
    StringBlob sha512;
    u64 size_bytes;
    b32 required;
    u32 _pad0;
};

struct JxRelease {
    StringBlob version;
    StringBlob platform;
    StringBlob git_sha;
    StringBlob built_at;
    BlobPtr components; // JxReleaseComponent
};

// "releases.jxt", "releases_source.jxt" and the hub's update catalog.
struct JxReleasesManifest {
    BlobAssetHeader header;
    StringBlob key_id;
    BlobPtr releases; // JxRelease
};

// The hub's signed update policy.
struct JxUpdatePolicy {
    BlobAssetHeader header;
    StringBlob product;
    StringBlob min_version;
};
static_assert(sizeof(JxUpdatePolicy) == 72);

extern const TypeDesc TYPE_JX_HUB_CONFIG, TYPE_JX_SDK_MANIFEST, TYPE_JX_COMPONENT_RECEIPT, TYPE_JX_TEMPLATE_RECEIPT,
    TYPE_JX_RELEASE_COMPONENT, TYPE_JX_RELEASE, TYPE_JX_RELEASES_MANIFEST, TYPE_JX_UPDATE_POLICY;
// The store's document types, for the composition root to register in the
// type table (with REFLECT_BUILTIN_TYPES) before it is finalized.
enum { ENGINE_STORE_TYPE_COUNT = 8 };
extern const TypeDesc *const ENGINE_STORE_TYPES[ENGINE_STORE_TYPE_COUNT];

// Stores a text in the blob and points the field at it.
void engine_store_blob_string(BlobBuilder *b, StringBlob *field, const char *text);

// ---- state files ----

// ---- hub settings file ----

// What a save writes, in the document's field order; null is written empty.
struct StringBuilder;

struct HubSettings {
    const char *default_version;
    const char *install_choice;
};

// 1 and the parsed document in `a` when the file reads and parses. A missing
// file is silent; one that cannot be read (or is too large to be read) logs
// WARN with the reason, one that does not parse logs ERROR, and either is
// kept aside ("<path>.unreadable-
// <time>") so that the next save cannot overwrite it.
b32 engine_store_config_load(const char *path, JxHubConfig **out, Allocator *a);
// Writes the whole document through "<path>.tmp" and a rename, creating the
// parent folders; the previous file stays whole when anything fails. An
// unreadable file in the way is kept aside first, and when it cannot be,
// nothing is written.
b32 engine_store_config_save(const char *path, const HubSettings *settings);
// The document's text, as the save writes it, into `sb`; false when a text
// cannot be written so that it reads back.
b32 engine_store_config_text(const HubSettings *settings, StringBuilder *sb);
const TypeDesc *engine_store_hub_config_type();

// ---- installed inventory ----

// An engine's folder name under the engines root holds at most 64
// characters; a version at most as many, since the binary edition's folder
// is the version itself. Every text that holds one is this size.
enum : u32 {
    ENGINE_STORE_FOLDER_SIZE = 65,
    ENGINE_STORE_VERSION_SIZE = ENGINE_STORE_FOLDER_SIZE,
};

struct InstalledSdkEntry {
    char version[ENGINE_STORE_VERSION_SIZE];
    char git_sha[64];
    char platform[32];
    u64 size_bytes;
    char mode[16]; // "precompiled" when the manifest's mode is empty
};

// Set up at first use (owner null): room for 8 from the listing's allocator.
struct InstalledSdkList {
    u32 capacity;
    u32 count;
    u32 capacity_limit; // 0: none; a full list at its limit drops further entries
    InstalledSdkEntry *entries;
    Allocator *owner;
};

struct InstalledComponentEntry {
    char name[32];
    char git_sha[64];
    char built_at[32];
    u32 file_count;
    u64 size_bytes; // of the listed files that exist
};

enum TemplateState : u32 {
    TEMPLATE_ABSENT = 0,
    TEMPLATE_PRESENT = 1,    // "jxproject.jxt" without "download.jxt"
    TEMPLATE_DOWNLOADED = 2, // both
};

// Folder name of an engine: the version, with "-source" for the source
// edition (never doubled). In `a`.
char *engine_store_version_dir(Allocator *a, const char *version, b32 source);
char *engine_store_installed_version_dir(Allocator *a, const char *engines_root, const char *version, b32 source);
// The folder holds a readable manifest whose version (with "-source" for
// mode "source") equals the folder name. `type` null: JxSdkManifest; `a`
// is the caller's allocator, kept clear of the scratch this uses.
b32 engine_store_sdk_manifest_read(const char *engines_root, const char *folder, const TypeDesc *type, Allocator *a);
// Appends one entry per engine folder (".staging" skipped, folders without
// a readable manifest skipped with WARN); returns 1.
b32 engine_store_list_sdks(const char *engines_root, InstalledSdkList *list, Allocator *a);
b32 engine_store_scan_sdks(const char *engines_root, const TypeDesc *type, InstalledSdkList *list, Allocator *a);
// Entries written, at most `capacity`; `missing` set when the engine has no
// "components" folder.
u32 engine_store_list_components(const char *engines_root, const char *folder, InstalledComponentEntry *out,
                                 u32 capacity, b32 *missing);
u32 engine_store_scan_component_receipts(const char *engines_root, const char *folder, const TypeDesc *type,
                                         InstalledComponentEntry *out, u32 capacity, b32 *missing);
// "<root>/<folder>/templates/<name>" in `a`.
char *engine_store_template_dir(Allocator *a, const char *engines_root, const char *folder, const char *name);
u32 engine_store_template_state(const char *engines_root, const char *folder, const char *name);
// Template names: 1 to 63 of A-Z a-z 0-9 "_" "-", not beginning with "_".
b32 engine_store_name_valid(const char *name);
// Names that become folders or files under the engines root (engine folder
// names, versions, component names): 1 to 64 of A-Z a-z 0-9 "." "-" "_",
// not "." or "..".
b32 engine_store_folder_name_valid(const char *name);
// Total size of the files of a tree; links are neither followed nor counted.
// One listing a folder and one lstat an entry.
u64 engine_store_tree_size(const char *folder);
// The same for a tree whose files are replaced, never grown in place (an
// installed engine): the size last walked stands while no folder in the
// tree has changed its listing, which costs one lstat a folder; a change
// anywhere walks the tree again. Any thread.
u64 engine_store_tree_size_kept(const char *folder);
// Something in the tree (links not followed) was written at or after the
// cut-off (microseconds since 1970).
b32 engine_store_tree_newer_than(const char *folder, u64 cutoff_us, Allocator *a);
// -1, 0 or 1; digit runs compare as numbers (1.10 > 1.9, 1.02 == 1.2).
i32 engine_store_version_compare(const char *a, const char *b);

// ---- removals ----

// 0 removed, 1 nothing to do, 2 "core" refused, 3 receipt lists no files,
// 4 the build tool is in use, 5 unsafe receipt or incomplete removal (the
// receipt stays).
i32 engine_store_component_remove(const char *engines_root, const char *folder, const char *component);
i32 engine_store_remove_by_receipt(const char *engines_root, const char *folder, const char *component,
                                   const TypeDesc *receipt_type, const TypeDesc *manifest_type);
// Not empty, no "\" or ":", no leading "/", no ".." segment.
b32 engine_store_relative_path_safe(const char *path);
// Deletes each listed folder when empty, then its emptied parents, never
// the engine folder itself.
void engine_store_prune_dirs(const char *engine_folder, char **folders, u32 count, Allocator *a);
// 0 removed, 1 it is the default, 2 the build tool is in use, 3 no such
// folder, 4 files stayed behind. The engine folder first leaves its place in
// one rename (nothing deleted when that fails, 4), so it is never listed half
// deleted; what it held is then deleted under "<root>/.staging", where files
// that stay behind are logged and later swept.
i32 engine_store_version_remove(const char *engines_root, const char *folder, const char *default_folder);
// The same removal with its rename and deletion on a thread of its own: the
// checks happen here and give 1 to 3 at once; on 0 *out holds the removal,
// to be polled.
struct StoreRemoval;
enum { STORE_REMOVAL_RUNNING = -1 };
i32 engine_store_version_remove_start(const char *engines_root, const char *folder, const char *default_folder,
                                      StoreRemoval **out);
// STORE_REMOVAL_RUNNING while it runs, then 0 (nothing left) or 4 (files
// stayed behind, logged; the engine is still in its place when the rename
// failed).
i32 engine_store_removal_poll(StoreRemoval *r);
// Lets go of the removal (null ignored); a deletion still running ends by
// itself.
void engine_store_removal_free(StoreRemoval *r);
// 0 removed, 1 no such template, 2 present but not downloaded, 3 could not
// be moved away or deleted.
i32 engine_store_template_remove(const char *engines_root, const char *folder, const char *name);

// ---- signed catalog fetch ----

enum { STORE_FETCH_RUNNING = 0, STORE_FETCH_VERIFIED = 1, STORE_FETCH_FAILED = 2 };

struct StoreSignedFetch {
    Arena *arena;
    Allocator allocator;
    HttpRequest *catalog_request;
    HttpRequest *signature_request;
    u8 public_key[32];
    u64 start_time;
    u32 state;
    String catalog_body;
    String signature_body;
    b32 unpublished;
    b32 quiet; // failures are not logged; a refused signature always is
    const char *catalog_url;
};

// Starts the catalog and "<catalog>.sig"-style signature GETs together;
// null only when memory cannot be had. An empty token sends no header.
StoreSignedFetch *engine_store_signed_fetch_start(const char *catalog_url, const char *signature_url,
                                                  const u8 public_key[32], const char *bearer_token);
u32 engine_store_signed_fetch_poll(StoreSignedFetch *f);
// The catalog's bytes (in the fetch's arena) when verified, else empty.
void engine_store_signed_fetch_body(String *out, StoreSignedFetch *f);
void engine_store_signed_fetch_signature(String *out, StoreSignedFetch *f);
// Parsed into `a` when verified; null otherwise or when it does not parse.
void *engine_store_signed_fetch_parse(StoreSignedFetch *f, const TypeDesc *type, Allocator *a);
JxReleasesManifest *engine_store_signed_fetch_manifest(StoreSignedFetch *f, Allocator *a);
b32 engine_store_signed_fetch_unpublished(StoreSignedFetch *f);
void engine_store_signed_fetch_quiet(StoreSignedFetch *f);
void engine_store_signed_fetch_free(StoreSignedFetch *f);

// ---- verified small-file fetch ----

struct StoreVerifiedFetch {
    Arena *arena;
    Allocator allocator;
    HttpRequest *request;
    u64 start_time;
    char *sha512;
    u64 size;
    char *target;
    u32 state; // STORE_FETCH_RUNNING, 1 done, 2 failed
};

// At most 16 MiB, status 200 only, size and SHA-512 checked, then placed
// through a temporary name. Bad arguments give a fetch that reads failed.
StoreVerifiedFetch *engine_store_verified_fetch_start(const char *url, const char *sha512, u64 size,
                                                      const char *target);
u32 engine_store_verified_fetch_poll(StoreVerifiedFetch *f);
void engine_store_verified_fetch_free(StoreVerifiedFetch *f);

// ---- install jobs ----

enum StoreInstallKind : u32 { STORE_INSTALL_SDK = 0, STORE_INSTALL_COMPONENT = 1, STORE_INSTALL_TEMPLATE = 2 };

enum StoreInstallStep : u32 {
    STORE_STEP_CHECK = 0,
    STORE_STEP_DOWNLOAD = 1,
    STORE_STEP_READ = 2,
    STORE_STEP_SHA512 = 3,
    STORE_STEP_EXTRACT = 4,
    STORE_STEP_FINISH = 5,
    STORE_STEP_DONE = 6,
    STORE_STEP_FAILED = 7,
};

enum StoreInstallError : u32 {
    STORE_ERROR_NONE = 0,
    STORE_ERROR_DOWNLOAD = 1,
    STORE_ERROR_SHA512 = 2,
    STORE_ERROR_OTHER = 3,
    // The disk, not the network: what the user is told names it.
    STORE_ERROR_NO_SPACE = 4,   // too little free at the check, or full while the pack was written or unpacked
    STORE_ERROR_DISK_WRITE = 5, // the disk refused writing the pack or unpacking it
    STORE_ERROR_DISK_SLOW = 6,  // a write of the pack went unanswered past the disk limit
};

enum { STORE_JOB_RUNNING = 0, STORE_JOB_DONE = 1, STORE_JOB_FAILED = 2 };

struct StorePack {
    char *name;
    char *url;
    char *sha512;
    u64 size;
};

struct StoreWorker;

struct StoreInstallJob {
    u32 kind;
    Arena *arena;
    Allocator allocator;
    Arena *pack_arena;
    Allocator pack_allocator;
    char *engines_root;
    char *base_url;
    char *folder; // the engine folder name
    char *staging;
    StorePack *packs;
    u32 pack_count;
    u32 current_pack;
    u32 step;
    i32 result;
    u64 total_bytes;
    u64 finished_bytes;
    char *download_path;
    HttpRequest *request;
    i64 progress_high_mark;
    u64 last_progress_time;
    OsReadJob *read;
    u8 *pack_bytes;
    u32 pack_size;
    CryptoSha512Ctx hash_state;
    u32 hashed_bytes;
    ZipArchive zip;
    u32 entry_index;
    u8 *scratch;
    const TypeDesc *manifest_type;
    char *entry_prefix;
    char *template_name;
    char *template_folder;
    char *receipt_engine_version;
    u32 revision;
    const TypeDesc *receipt_type;
    u32 error;
    // With STORE_ERROR_NO_SPACE: the free space the install asks of the
    // engines root's disk, and what the check found there (0 when the disk
    // filled up later).
    u64 space_needed;
    u64 space_free;
    OsFileMap pack_map;   // the downloaded pack, read through a mapping
    StoreWorker *worker;  // the heavy part of the current step, off lane 0
    char *old_tree;       // an SDK swap's "%.old", being deleted by the worker
};

struct TemplateInstallRequest {
    const char *engines_root;
    const char *folder; // the engine's folder name
    const char *name;
    const char *engine_version; // written into the receipt
    u32 revision;
    const char *sha512;
    u64 size;
    const char *url;
    const char *base_url;
    const TypeDesc *manifest_type; // null: JxSdkManifest
    const TypeDesc *receipt_type;  // null: JxTemplateReceipt
};

// Null only when the job's memory cannot be had. A job whose folder or
// component names cannot become folder names reads failed at its first poll.
StoreInstallJob *engine_store_sdk_install(const char *engines_root, const char *base_url,
                                          const JxReleaseComponent *components, u32 count, const char *folder);
StoreInstallJob *engine_store_component_add(const char *engines_root, const char *base_url,
                                            const JxReleaseComponent *components, u32 count, const char *folder);
StoreInstallJob *engine_store_template_install(const TemplateInstallRequest *request);
// One bounded piece of work; STORE_JOB_RUNNING, _DONE or _FAILED.
i32 engine_store_install_poll(StoreInstallJob *job);
void engine_store_install_progress(StoreInstallJob *job, u64 *done, u64 *total);
u32 engine_store_install_step(StoreInstallJob *job);
// 0 while not failed; else a StoreInstallError (3 when none was recorded).
u32 engine_store_install_error(StoreInstallJob *job);
// Stops the job and deletes its staging folder; then free it.
void engine_store_install_cancel(StoreInstallJob *job);
// Releases the job; touches nothing on disk.
void engine_store_install_free(StoreInstallJob *job);

// Removes staging folders under "<root>/.staging" untouched for 24 hours,
// and at once every tree the store moved aside to delete (unless a deletion
// of this process is still running).
void engine_store_sweep_staging(const char *engines_root);
// "<root>/.staging/<version>-<purpose>-<name>-<16 hex digits>" in `a`, or
// null when no random bytes can be had.
char *engine_store_staging_name(Allocator *a, const char *engines_root, const char *version, const char *purpose,
                                const char *template_name);
// The same name with "~" before the version, for a tree moved aside to be
// deleted: no version may begin with "~", so the sweep tells such a tree
// from a running job's folder by its name alone. Null as above.
char *engine_store_discard_name(Allocator *a, const char *engines_root, const char *version, const char *purpose,
                                const char *name);
// True for the last path segment of a name made by the call above.
b32 engine_store_is_discard(const char *path);
// File name of a URL: after its last "/", before its first "?"; may be empty.
char *engine_store_url_file_name(Allocator *a, const char *url);
// The pack file name a download is saved under: the URL's file name, or
// "pack.zip" when that is empty, "." or "..", or holds "/", "\" or ":".
char *engine_store_pack_file_name(Allocator *a, const char *url);
b32 engine_store_hex_equal(const char *a, u32 len_a, const char *b, i32 len_b);
// 128 lower-case hex characters and a NUL.
void engine_store_sha512_hex(const u8 digest[CRYPTO_SHA512_SIZE], char out[129]);

// ---- install steps and finishes, exposed for tests ----
// The job the constructors share: copies, the sweep, the selected packs and
// the version's staging folder name (none for a template); null without memory.
StoreInstallJob *engine_store_install_create(const char *engines_root, const char *base_url,
                                             const JxReleaseComponent *components, u32 count, const char *folder,
                                             b32 required_only, u32 kind);
void engine_store_install_check(StoreInstallJob *job);
// Ends the job failed: error kind other unless one is set, work released,
// staging folder deleted.
void engine_store_install_fail(StoreInstallJob *job);
void engine_store_install_download(StoreInstallJob *job);
void engine_store_install_download_poll(StoreInstallJob *job);
void engine_store_install_read_poll(StoreInstallJob *job);
void engine_store_install_hash(StoreInstallJob *job);
void engine_store_install_open_pack(StoreInstallJob *job);
void engine_store_install_extract(StoreInstallJob *job);
void engine_store_install_finish_sdk(StoreInstallJob *job);
void engine_store_install_finish_component(StoreInstallJob *job);
void engine_store_install_finish_template(StoreInstallJob *job);
b32 engine_store_merge_tree(const char *source, const char *target);
b32 engine_store_merge_path(const char *source, const char *target, Allocator *a);
b32 engine_store_is_directory(const char *path, Allocator *a);

// Test hook: how long a download may go without progress before it counts
// as stalled (0 restores 60 s).
void engine_store_test_set_stall_ms(u64 ms);
// Test hook: how long one file call of a store download (engine installs
// and the hub's update) may go unanswered before its disk counts as not
// answering (0 restores 5 minutes).
void engine_store_test_set_disk_limit_ms(u64 ms);
