// Small services every diagnostics upload shares: home-folder redaction of
// text that leaves the machine, the anonymous machine identifier, the build
// identity texts, and the upkeep of the pending and sent folders.
#pragma once
#include "lib/base.h"

// ---- build identity and machine identifier ----

const char *build_origin();       // "source"
const char *build_edition();      // "" in this build
const char *build_product_name(); // "Tolvar Studio"

// FNV-1a 64 of "jx-telemetry-v1:" and the machine's id text (/etc/machine-id,
// else /var/lib/dbus/machine-id), or of "jx-telemetry-v1:unknown".
u64 machine_id_hash();
// The same hash over a given id text; an empty text counts as unreadable.
u64 machine_id_hash_of(const char *id_text, u32 len);
// 16 lowercase hex digits of machine_id_hash() and a NUL.
void machine_id_hex(char out[17]);
// 16 lowercase hex digits of `id`, most significant first, and a NUL.
void machine_id_format_hex(u64 id, char out[17]);

// ---- the web service ----

// The service's base address for uploads: JX_API_BASE when set, else the
// build's setting. The length, or 0 (empty out) when it does not fit.
u32 diagnostics_api_base(char *out, u32 size);

// ---- the uploaders' folders ----

// Modification time of `path` in milliseconds; 0 when it cannot be read.
u64 diagnostics_file_time_ms(const char *path);
// The part of `path` after its last '/' or '\\'.
const char *diagnostics_file_name(const char *path);

// An uploader works on a spooled file only after moving it to its path
// followed by ".claim-" and the claim time in milliseconds.
constexpr const char *DIAGNOSTICS_CLAIM_MARK = ".claim-";
constexpr u64 DIAGNOSTICS_STALE_CLAIM_MS = 600000; // 10 minutes
// For a claimed file: moves it back to its unclaimed path once its claim is
// 10 minutes old (a claim time ahead of `now` is not stale) and returns
// true, whether or not it moved. False for a file that is no claim.
bool diagnostics_return_stale_claim(const char *path, u64 now);
// Deletes the oldest files of `folder` (by modification time; unknown counts
// as oldest) until `keep` remain.
void diagnostics_prune_oldest(const char *folder, u32 keep);

// ---- sending spooled files, one at a time ----
// The crash and report uploaders claim a file, read it whole, send it and
// look at the answer; these are the steps they take alike.

struct Arena;
struct OsReadJob;
struct OsFileData;
struct HttpRequest;

// An uploader's arena, committed `commit` bytes at a time; named and
// registered with the memory tracker when `name` is given. Null on failure.
Arena *diagnostics_uploader_arena(u64 reserve, u64 commit, const char *name);
// One look at the read of a claimed file: false while it runs. Once it has
// ended the read is taken or released and cleared, and `out` holds the file
// (ok 0 when the read failed).
bool diagnostics_read_end(OsReadJob **read, OsFileData *out);
// One look at an upload: false while it runs. Once it has ended the request
// is released and cleared, and `status` holds the HTTP status (-1 when no
// answer came).
bool diagnostics_request_end(HttpRequest **request, i32 *status);
// Cancels and releases the upload and the read in flight (either may be
// null); returns only once the OS no longer writes into the read's memory.
void diagnostics_uploader_stop(HttpRequest **request, OsReadJob **read);

// ---- home-folder redaction (in place; the text never grows) ----

// Replaces the user part of home-folder paths ("/home/<name>", "/Users/<name>",
// "<drive>:\Users\<name>" with single or doubled backslashes, and the running
// user's $HOME) by "~". Returns the new length.
u32 redact_home_paths(char *text, u32 len);
// For a tail cut from a larger log: drops everything up to and including the
// first "\n", moves the rest to the front and redacts it; 0 without a "\n".
u32 redact_home_paths_tail(char *text, u32 len);
// End of a Windows home prefix and user name starting at `pos`, or 0.
u32 redact_match_drive_home(const char *text, u32 len, u32 pos);
