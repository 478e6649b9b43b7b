// The application's self-update: a signed catalog and policy check, the
// payload's download and verification beside the executable, and the swap
// that puts it in place of the executable with roll-back, then the relaunch.
// Polled once per frame on lane 0 except the apply, which runs at start-up.
// Log lines use the module "store" and begin "self-update: ".
#pragma once
#include "engine/store/engine_store.h"

// ---- catalog check ----

struct SelfUpdateCheckRequest {
    const char *catalog_url; // the signature is "<url>.sig"
    const char *policy_url;
    const char *product;       // the policy must name it
    const char *platform;      // releases of other platforms are ignored
    const char *current_version;
    const char *component_name; // null: the release's first component
    u8 public_key[32];
    const TypeDesc *catalog_type; // null: JxReleasesManifest
    const TypeDesc *policy_type;  // null: JxUpdatePolicy
    u32 quiet;                    // nothing logged on failure
};

enum : u32 { SELF_UPDATE_NOT_NEWER = 0, SELF_UPDATE_NEWER = 1, SELF_UPDATE_REQUIRED = 2 };

struct SelfUpdateRelease {
    u32 kind;
    String version;
    String url;
    String sha512;
    u64 size;
    String min_version; // empty without a policy
};

struct SelfUpdateCheck {
    Arena *arena;
    Allocator allocator;
    StoreSignedFetch *catalog_fetch;
    StoreSignedFetch *policy_fetch;
    const TypeDesc *catalog_type;
    const TypeDesc *policy_type;
    char *product;
    char *platform;
    char *current_version;
    char *component_name;
    i32 state; // 0 running, 1 found (kind 0 included), 2 failed
    SelfUpdateRelease release;
    u32 quiet;
};

// Null only when memory cannot be had.
SelfUpdateCheck *self_update_catalog_fetch(const SelfUpdateCheckRequest *request);
i32 self_update_catalog_poll(SelfUpdateCheck *check);
// Copies the answer (texts NUL-terminated in `a`) when found.
bool self_update_catalog_result(SelfUpdateCheck *check, SelfUpdateRelease *out, Allocator *a);
void self_update_catalog_free(SelfUpdateCheck *check);
// 1 to 64 bytes of ASCII letters, digits, ".", "-" and "_", and not "." or
// "..": the only version texts that may become part of a file name.
bool self_update_version_valid(const char *text);

// ---- download and verification ----

struct SelfUpdateDownloadRequest {
    const char *url;
    const char *folder;    // the executable's folder
    const char *file_name; // ".tolvar-studio-<version>.update"
    const char *sha512;
    u64 size;
};

enum : i32 { SELF_UPDATE_DOWNLOADING = 0, SELF_UPDATE_VERIFYING = 1, SELF_UPDATE_VERIFIED = 2, SELF_UPDATE_FAILED = 3 };

struct OsReadJob;

struct SelfUpdateDownload {
    Arena *arena;
    Allocator allocator;
    i32 state;
    char *payload_path;
    char *record_path;
    char *sha512;
    u64 size;
    HttpRequest *request;
    u64 bytes_received;
    u64 last_progress;
    OsReadJob *read;
    u8 *buffer; // 8 MiB
    u64 bytes_hashed;
    CryptoSha512Ctx hash;
};

// Null only when memory cannot be had; otherwise downloading, already
// verified (an earlier run's payload agrees) or already failed.
SelfUpdateDownload *self_update_download(const SelfUpdateDownloadRequest *request);
// 0 working, 1 verified, 2 failed.
i32 self_update_poll(SelfUpdateDownload *d);
void self_update_download_progress(SelfUpdateDownload *d, u64 *done, u64 *total);
void self_update_download_free(SelfUpdateDownload *d);
// The record "<folder>/<name>.sha512" and the payload exist and the record
// equals the expected hash.
bool self_update_is_verified(const char *folder, const char *file_name, const char *sha512);
char *self_update_sha512_path(Allocator *a, const char *folder, const char *file_name);
// Deletes the path as a file, else as a folder tree (links not followed).
bool self_update_delete(const char *path);

// ---- apply and relaunch ----

enum : i32 { SELF_UPDATE_APPLIED = 0, SELF_UPDATE_NOT_WRITABLE = 1, SELF_UPDATE_SWAP_FAILED = 2 };

struct SelfUpdateApply {
    Arena *arena;
    Allocator allocator;
    u32 archive;
    i32 state;  // 0 running, 1 finished
    i32 result; // SELF_UPDATE_APPLIED, _NOT_WRITABLE, _SWAP_FAILED
    char *staged_path;
    char *exe_path;
    char *old_path;
    char *unpack_folder; // archive payloads only: unused here
    void *unpack_process;
};

// The whole apply, synchronously: returns a finished record (null only when
// memory cannot be had). The staged payload must agree with its
// verification record before it is made executable and moved in.
SelfUpdateApply *self_update_apply(const char *staged_path, u32 archive, const char *exe_path);
// 1 finished and applied, 2 finished and failed.
i32 self_update_apply_poll(SelfUpdateApply *apply);
i32 self_update_apply_state(SelfUpdateApply *apply);
void self_update_apply_free(SelfUpdateApply *apply);
bool self_update_probe_writable(const char *path_in_folder);
bool self_update_probe_write(Allocator *a, const char *folder);
void self_update_swap(SelfUpdateApply *apply, const char *staged_path);
// Replaces this process with the executable, keeping its arguments; returns
// (false, logged) only when that fails.
bool self_update_relaunch(const char *exe_path, u32 archive);
void self_update_delete_old(const char *exe_path);

// ---- test hooks (not called by the program) ----
// How long a download may go without progress (0 restores 60 s).
void self_update_test_set_stall_ms(u64 ms);
