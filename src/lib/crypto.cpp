/*
 * Hashes and checks signatures through OpenSSL, and decodes base64 in plain code. The incremental
 * SHA-512 calls keep OpenSSL's context inside the caller's record, so the order must be init, then
 * updates, then final; the one-shot form runs the same sequence on a stack context. The signature
 * check creates and frees its own key and digest context on each call.
 */
#include "lib/crypto.h"
#include "lib/strings.h"
// SHA512_CTX and its functions are deprecated in OpenSSL 3 but present and
// assembly-optimised; unlike an EVP context their state is a plain record.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

// The record holds raw bytes that are cast to OpenSSL's context. These checks stop the build if
// that context outgrows the array or needs stricter alignment.
static_assert(sizeof(SHA512_CTX) <= sizeof(CryptoSha512Ctx::state), "SHA-512 state does not fit");
static_assert(alignof(SHA512_CTX) <= alignof(CryptoSha512Ctx), "SHA-512 state alignment");

static SHA512_CTX *crypto__sha(CryptoSha512Ctx *ctx) { return (SHA512_CTX *)ctx->state; }

void crypto_sha512_init(CryptoSha512Ctx *ctx) { SHA512_Init(crypto__sha(ctx)); }

void crypto_sha512_update(CryptoSha512Ctx *ctx, const void *data, u64 size) {
    // An empty piece leaves the hash unchanged, so `data` may be null when `size` is 0.
    if (size) SHA512_Update(crypto__sha(ctx), data, size);
}

void crypto_sha512_final(CryptoSha512Ctx *ctx, u8 digest[CRYPTO_SHA512_SIZE]) { SHA512_Final(digest, crypto__sha(ctx)); }

void crypto_sha512_hex(const u8 digest[CRYPTO_SHA512_SIZE], char out[2 * CRYPTO_SHA512_SIZE + 1]) {
    hex_encode_lower(digest, CRYPTO_SHA512_SIZE, out);
}

void crypto_sha512(u8 digest[CRYPTO_SHA512_SIZE], const void *data, u64 size) {
    CryptoSha512Ctx ctx;
    crypto_sha512_init(&ctx);
    crypto_sha512_update(&ctx, data, size);
    crypto_sha512_final(&ctx, digest);
}

b32 crypto_ed25519_check(const u8 signature[CRYPTO_ED25519_SIGNATURE_SIZE],
                         const u8 public_key[CRYPTO_ED25519_KEY_SIZE], const void *message, u64 size) {
    // Stands in for the message pointer when `size` is 0, so the verify call gets a valid address
    // even if the caller passed null.
    static const u8 empty = 0;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, CRYPTO_ED25519_KEY_SIZE);
    EVP_MD_CTX *md = key ? EVP_MD_CTX_new() : nullptr;
    // Each step runs only if the one before succeeded. The digest type is null because Ed25519
    // does its own hashing. Both free calls below accept null, so every failure takes the same way
    // out.
    bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(md, signature, CRYPTO_ED25519_SIGNATURE_SIZE,
                               size ? (const u8 *)message : &empty, size) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    // A refused signature leaves entries on the thread's error queue; they
    // must not surface in an unrelated later call (the TLS layer reads it).
    if (!ok) ERR_clear_error();
    return ok;
}

static i32 crypto__base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// `out_len` is set only on success, though a failed call may already have written bytes to `out`.
b32 crypto_base64_decode(const char *text, u32 len, u8 *out, u32 capacity, u32 *out_len) {
    u32 bits = 0;
    u32 bit_count = 0;
    u32 n = 0;
    for (u32 i = 0; i < len && text[i] != '='; i++) {
        i32 v = crypto__base64_value(text[i]);
        if (v < 0) return 0;
        // At most 6 bits are left over from earlier turns, so `bits` never holds more than 12. For
        // "TWE=", 19 and 22 give 1238: the top 8 bits are 77 ('M') and 6 stays. Adding 4 gives
        // 388, whose top 8 bits are 97 ('a').
        bits = (bits << 6) | (u32)v;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            if (n == capacity) return 0;
            out[n++] = (u8)(bits >> bit_count);
            bits &= (1u << bit_count) - 1;
        }
    }
    *out_len = n;
    return 1;
}
