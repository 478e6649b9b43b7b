// Three small services every diagnostics upload shares: home-folder
// redaction of text that leaves the machine, the anonymous machine
// identifier, and the build identity texts.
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
