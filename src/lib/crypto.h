// SHA-512 (one-shot and incremental), Ed25519 signature checks and base64
// decoding: the one module that speaks to the cryptography library, so no
// other code includes its headers.
#pragma once
#include "lib/base.h"

enum {
    CRYPTO_SHA512_SIZE = 64,
    CRYPTO_ED25519_KEY_SIZE = 32,
    CRYPTO_ED25519_SIGNATURE_SIZE = 64,
};

// Incremental SHA-512 state. A plain record: it may live inside records an
// arena owns and needs no release.
struct CryptoSha512Ctx {
    alignas(8) u8 state[216];
};

void crypto_sha512_init(CryptoSha512Ctx *ctx);
void crypto_sha512_update(CryptoSha512Ctx *ctx, const void *data, u64 size);
void crypto_sha512_final(CryptoSha512Ctx *ctx, u8 digest[CRYPTO_SHA512_SIZE]);
void crypto_sha512(u8 digest[CRYPTO_SHA512_SIZE], const void *data, u64 size);
// The digest as 128 lower-case hexadecimal digits and a NUL.
void crypto_sha512_hex(const u8 digest[CRYPTO_SHA512_SIZE], char out[2 * CRYPTO_SHA512_SIZE + 1]);

// 1 when `signature` (R then S) is a valid Ed25519 signature of the message
// under `public_key` as RFC 8032 defines it (S must be below the group order).
b32 crypto_ed25519_check(const u8 signature[CRYPTO_ED25519_SIGNATURE_SIZE],
                         const u8 public_key[CRYPTO_ED25519_KEY_SIZE], const void *message, u64 size);

// Decodes standard-alphabet base64 from the start of `text` up to the first
// "=" (the rest is ignored) or its end. Fails on any other character
// (blanks, line breaks, the URL-safe "-" and "_") and as soon as a byte
// beyond `capacity` would be produced. Leftover bits of a partial group are
// dropped.
b32 crypto_base64_decode(const char *text, u32 len, u8 *out, u32 capacity, u32 *out_len);
