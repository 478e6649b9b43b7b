// Fuzzes base64 decoding and the detached-signature path: the first byte
// splits the input into a signature text and a message.
#include <stddef.h>
#include <stdint.h>
#include "lib/crypto.h"
#include "lib/signature.h"
#include "os/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    // RFC 8032 test 1's public key: a real key, so a decoded signature
    // reaches the verification itself.
    static const u8 key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    u32 text_len = data[0];
    if (text_len > size - 1) text_len = (u32)(size - 1);
    const char *text = (const char *)data + 1;
    const u8 *message = data + 1 + text_len;
    u32 message_len = (u32)(size - 1 - text_len);

    u8 decoded[64];
    u32 n = 0;
    if (crypto_base64_decode(text, text_len, decoded, sizeof decoded, &n) && n > sizeof decoded) __builtin_trap();
    if (signature_verify(message, message_len, text, text_len, key)) {
        // Only a true signature of test 1 (an empty message) may pass.
        if (message_len != 0) __builtin_trap();
    }
    u8 digest[64];
    crypto_sha512(digest, data, size);
    return 0;
}
