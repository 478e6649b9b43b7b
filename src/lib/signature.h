// Checks detached signatures: the base64 text of a 64-byte Ed25519 signature
// over a text's exact bytes, as the ".sig" files beside signed catalogs hold
// it. Nothing is logged by the check; callers log their own failures.
#pragma once
#include "lib/base.h"

// 1 when the signature text, trimmed of trailing blanks, tabs and line
// breaks, decodes to exactly 64 bytes that are a valid Ed25519 signature of
// the message under the 32-byte public key; 0 otherwise.
b32 signature_verify(const u8 *message, u32 message_size, const char *signature_text, u32 text_length,
                     const u8 public_key[32]);

// The built-in catalog signing key (the build setting TOLVAR_CATALOG_PUBKEY,
// 64 hexadecimal digits). 0 with a log line and `out` zeroed when the build
// carries no valid key: callers must then treat every catalog as unsigned.
b32 signature_catalog_public_key(u8 out[32]);
// The same for a key given as text; exposed so the rule can be tested.
b32 signature_parse_public_key(const char *hex, u8 out[32]);
