/*
 * Checks a base64 Ed25519 signature against a message and turns a key written as hexadecimal text
 * into its 32 bytes. A caller first gets the key, from the build setting or from a text, then
 * passes it with the exact message bytes to signature_verify. Malformed signature or key text
 * gives 0.
 */
#include "lib/signature.h"
#include "lib/crypto.h"
#include "lib/log.h"

#ifndef TOLVAR_CATALOG_PUBKEY
#define TOLVAR_CATALOG_PUBKEY ""
#endif

static bool signature__is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

b32 signature_verify(const u8 *message, u32 message_size, const char *signature_text, u32 text_length,
                     const u8 public_key[32]) {
    if (!signature_text || !public_key) return 0;
    while (text_length > 0 && signature__is_trailing_space(signature_text[text_length - 1])) text_length--;
    if (text_length == 0) return 0;
    u8 signature[CRYPTO_ED25519_SIGNATURE_SIZE];
    u32 decoded = 0;
    if (!crypto_base64_decode(signature_text, text_length, signature, sizeof signature, &decoded)) return 0;
    // A shorter text can decode without an error, so the size is tested apart before the signature
    // is checked.
    if (decoded != CRYPTO_ED25519_SIGNATURE_SIZE) return 0;
    return crypto_ed25519_check(signature, public_key, message, message_size);
}

static i32 signature__hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

b32 signature_parse_public_key(const char *hex, u8 out[32]) {
    memset(out, 0, 32);
    if (!hex || strlen(hex) != 64) return 0;
    // Digits go into a local key first, so a bad one late in the text leaves out zeroed rather
    // than half filled.
    u8 key[32];
    for (u32 i = 0; i < 32; i++) {
        i32 hi = signature__hex_value(hex[2 * i]);
        i32 lo = signature__hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        key[i] = (u8)(hi << 4 | lo);
    }
    memcpy(out, key, 32);
    return 1;
}

b32 signature_catalog_public_key(u8 out[32]) {
    if (signature_parse_public_key(TOLVAR_CATALOG_PUBKEY, out)) return 1;
    LOG_ERROR("lib", "signature: the built-in catalog key (TOLVAR_CATALOG_PUBKEY) is not 64 hexadecimal digits");
    return 0;
}
