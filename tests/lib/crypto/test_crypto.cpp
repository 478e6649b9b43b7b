/*
 * Checks SHA-512, Ed25519 and base64 decoding against known answers, then the calls that take a
 * signature or a public key as text. The vectors are kept as hex strings: unhex turns them into
 * the bytes the library is given, and hex turns results back into text that compares and prints
 * easily. The encoder here makes the signature texts, so the library's decoder is not tested
 * against its own output. The tests share just the constant vector tables, and some pick entries
 * from them by index.
 */
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>
#include "lib/crypto.h"
#include "lib/log.h"
#include "lib/signature.h"

namespace {

// Two digits make one byte, so "af82" gives 0xaf, 0x82. The loop bound drops an odd last digit
// instead of taking half a pair, and std::stoi throws on a pair it cannot read as a number.
std::vector<u8> unhex(const std::string &hex) {
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((u8)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes lower-case digits, high nibble first. The expected digests and keys are written the same
// way, so results compare as plain strings.
std::string hex(const u8 *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::string base64(const std::vector<u8> &in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Packs up to three bytes into 24 bits, first byte highest, with zero for bytes past the
        // end. The lone byte 0x4d gives v = 0x4d0000, whose top two 6-bit values, 19 and 16, are
        // "TQ"; the two places without input become "==".
        u32 v = (u32)in[i] << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
        out.push_back(a[v >> 18 & 63]);
        out.push_back(a[v >> 12 & 63]);
        out.push_back(i + 1 < in.size() ? a[v >> 6 & 63] : '=');
        out.push_back(i + 2 < in.size() ? a[v & 63] : '=');
    }
    return out;
}

// Joins pieces with append only: GCC 12 at -O3 warns falsely (-Wrestrict)
// on the insert and replace forms.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}

std::string sha512_hex(const std::string &m) {
    u8 d[64];
    crypto_sha512(d, m.data(), m.size());
    return hex(d, 64);
}

struct Sha512Vector { std::string message, digest; };

// The split test takes entry 3 by index, so inserting a vector before it changes what that test
// covers. The million-byte entry spans 7812.5 blocks of 128 bytes.
const Sha512Vector kSha512Vectors[] = {
    {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// RFC 8032, section 7.1, tests 1 to 3.
struct Ed25519Vector { const char *public_key, *message, *signature; };
// The signature tests pick entries 0, 1 and 2 by index, so the order matters. A signature is 64
// bytes: the encoded point R, then the number S.
const Ed25519Vector kEd25519Vectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

} // namespace

TEST(Sha512, NistVectorsOneShotAndIncremental) {
    for (const Sha512Vector &v : kSha512Vectors) {
        EXPECT_EQ(sha512_hex(v.message), v.digest) << v.message.size();
        // Uneven chunks that straddle the 128-byte block boundary.
        CryptoSha512Ctx ctx;
        crypto_sha512_init(&ctx);
        // The step runs 1, 4, 13, 40, 121, 364, 72 and so on; the remainder caps it at 1021 and
        // the + 1 keeps it from becoming 0, which would never end. The offset moves before the
        // step changes, so it advances by the chunk just hashed. The fifth chunk covers bytes 58
        // to 178 and so crosses 128.
        for (size_t at = 0, step = 1; at < v.message.size(); at += step, step = step * 3 % 1021 + 1) {
            crypto_sha512_update(&ctx, v.message.data() + at, std::min(step, v.message.size() - at));
        }
        u8 d[64];
        crypto_sha512_final(&ctx, d);
        EXPECT_EQ(hex(d, 64), v.digest) << v.message.size();
    }
}

TEST(Sha512, SplitAtEveryBoundaryOfAShortMessage) {
    // This message has 112 bytes. With the 0x80 byte and the 16-byte length that SHA-512 appends
    // it comes to 129, one more than a block, so the padding has to run into a second block.
    const Sha512Vector &v = kSha512Vectors[3];
    // Both ends are included, which makes 113 splits; the first and the last pass a zero-length
    // update that must not disturb the state.
    for (size_t split = 0; split <= v.message.size(); split++) {
        CryptoSha512Ctx ctx;
        crypto_sha512_init(&ctx);
        crypto_sha512_update(&ctx, v.message.data(), split);
        crypto_sha512_update(&ctx, v.message.data() + split, v.message.size() - split);
        u8 d[64];
        crypto_sha512_final(&ctx, d);
        ASSERT_EQ(hex(d, 64), v.digest) << "split at " << split;
    }
}

TEST(Ed25519, Rfc8032VectorsVerifyAndTamperingFails) {
    for (const Ed25519Vector &v : kEd25519Vectors) {
        std::vector<u8> key = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
        EXPECT_TRUE(crypto_ed25519_check(sig.data(), key.data(), msg.data(), msg.size())) << v.message;
        std::vector<u8> bad = sig;
        // Byte 5 lies in R, so S stays intact and the failure cannot come from the range check on
        // S.
        bad.at(5) ^= 1;
        EXPECT_FALSE(crypto_ed25519_check(bad.data(), key.data(), msg.data(), msg.size())) << v.message;
        std::vector<u8> longer = msg;
        // The signed bytes are still all there in front, so this fails only if the length takes
        // part in the check.
        longer.push_back(0);
        EXPECT_FALSE(crypto_ed25519_check(sig.data(), key.data(), longer.data(), longer.size())) << v.message;
    }
}

// S and S + L satisfy the same equation; only S below the group order is
// the signature, or one signature could be turned into another.
TEST(Ed25519, SignatureWithSPlusTheGroupOrderIsRefused) {
    // The group order L, lowest byte first as S is stored. The last byte, 0x10, stands for 0x10 *
    // 2^248 = 2^252.
    const u8 order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    for (const Ed25519Vector &v : kEd25519Vectors) {
        std::vector<u8> key = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
        u32 carry = 0;
        // Adds L to S in place, carrying from byte to byte. In the first vector 0x5f + 0xed =
        // 0x14c stores 0x4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 0x8c and carries 1
        // again.
        for (int i = 0; i < 32; i++) {
            u32 sum = sig[32 + i] + order[i] + carry;
            sig[32 + i] = (u8)sum;
            carry = sum >> 8;
        }
        // S is below L and L is below 2^253, so the sum fits in 32 bytes. A carry left over would
        // mean a truncated number, and the refusal below would say nothing about S + L.
        ASSERT_EQ(carry, 0u);
        EXPECT_FALSE(crypto_ed25519_check(sig.data(), key.data(), msg.data(), msg.size())) << v.message;
    }
}

TEST(Base64, DecodingRules) {
    // The capacity is what the decoder is told, at most 8 here, while the real buffer has 16
    // bytes. The bytes are null where a refusal is expected.
    struct Case { const char *text; u32 capacity; bool ok; const char *bytes; };
    const Case cases[] = {
        {"", 8, true, ""},
        {"TWFu", 8, true, "Man"},
        {"TWE=", 8, true, "Ma"},
        {"TQ==", 8, true, "M"},
        {"TWE", 8, true, "Ma"},            // no padding: the partial group's spare bits drop
        {"TWFu=garbage!", 8, true, "Man"}, // everything after the first "=" is ignored
        {"=TWFu", 8, true, ""},
        {"TWFuTWFu", 6, true, "ManMan"},
        {"TWFuTWFu", 5, false, nullptr},   // a byte beyond the capacity
        {"TW Fu", 8, false, nullptr},
        {"TW\nFu", 8, false, nullptr},
        {"TWFu\n", 8, false, nullptr},     // trimming is the caller's
        {"-_-_", 8, false, nullptr},       // the URL-safe alphabet is not ours
        {"TW*u", 8, false, nullptr},
    };
    for (const Case &c : cases) {
        u8 out[16] = {};
        u32 n = 99;
        b32 ok = crypto_base64_decode(c.text, (u32)strlen(c.text), out, c.capacity, &n);
        EXPECT_EQ(ok, c.ok) << c.text;
        // After a refusal neither the output nor the length is looked at, and the null expected
        // text is never turned into a string.
        if (c.ok && ok) {
            EXPECT_EQ(std::string((char *)out, n), c.bytes) << c.text;
        }
    }
}

TEST(Signature, TextRulesAroundAValidSignature) {
    const Ed25519Vector &v = kEd25519Vectors[2];
    std::vector<u8> key = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
    std::string text = base64(sig); // 88 characters ending in "=="
    // 64 bytes are 21 full groups and one byte over: 84 characters plus two for that byte, so 86
    // cuts off exactly the padding.
    std::string bare = text.substr(0, 86);
    // 63 bytes encode to 84 characters, but 65 encode to 88, as many as a valid signature. The
    // text length alone therefore cannot tell the long one apart; the decoded size has to be
    // checked.
    std::vector<u8> short_sig(sig.begin(), sig.end() - 1), long_sig = sig;
    long_sig.push_back(7);
    struct Case { std::string what, text; bool ok; };
    const Case cases[] = {
        {"padded", text, true},
        {"unpadded", bare, true},
        {"trailing line break", text + "\n", true},
        {"trailing CR LF, blanks and tabs", text + " \t\r\n", true},
        {"junk after the padding", bare + "==junk!", true},
        {"split over two lines", cat({bare.substr(0, 40), "\n", bare.substr(40)}), false},
        {"leading blank", cat({" ", text}), false},
        {"empty", "", false},
        {"only whitespace", " \r\n", false},
        {"63 bytes", base64(short_sig), false},
        {"65 bytes", base64(long_sig), false},
        {"URL-safe character", cat({"-", text.substr(1)}), false},
        {"URL-safe character late", bare.substr(0, 85) + "_", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(signature_verify(msg.data(), (u32)msg.size(), c.text.data(), (u32)c.text.size(), key.data()), c.ok)
            << c.what;
    }
    std::vector<u8> changed = msg;
    // Turns the first byte from 0xaf into 0x8f and keeps the length, so the content alone makes
    // the difference.
    changed.at(0) ^= 0x20;
    EXPECT_FALSE(signature_verify(changed.data(), (u32)changed.size(), text.data(), (u32)text.size(), key.data()));
    // A well-formed key from another vector: the refusal must come from the mismatch, not from a
    // malformed key.
    std::vector<u8> other_key = unhex(kEd25519Vectors[1].public_key);
    EXPECT_FALSE(signature_verify(msg.data(), (u32)msg.size(), text.data(), (u32)text.size(), other_key.data()));
    EXPECT_FALSE(signature_verify(msg.data(), (u32)msg.size(), nullptr, 0, key.data()));
}

TEST(Signature, PublicKeyText) {
    struct Case { std::string text; bool ok; };
    const std::string good = kEd25519Vectors[0].public_key;
    std::string upper = good;
    for (char &c : upper) c = (char)toupper(c);
    // The last two cases replace the first digit, so the length stays 64 and the character itself
    // must cause the refusal.
    const Case cases[] = {
        {good, true}, {upper, true}, {"", false}, {good.substr(1), false}, {good + "0", false},
        {cat({"g", good.substr(1)}), false}, {cat({" ", good.substr(1)}), false},
    };
    for (const Case &c : cases) {
        u8 key[32];
        // A fill that is neither a good key nor zero shows up any byte the parser leaves
        // unwritten.
        memset(key, 0xEE, sizeof key);
        EXPECT_EQ(signature_parse_public_key(c.text.c_str(), key), c.ok) << c.text;
        // A refused text must leave 32 zero bytes, not a partly parsed key. The upper-case text
        // expects the lower-case one because hex writes lower case.
        std::string expect = c.ok ? good : std::string(64, '0');
        EXPECT_EQ(hex(key, 32), expect) << c.text;
    }
    u8 none[32];
    EXPECT_FALSE(signature_parse_public_key(nullptr, none));

    // The build's own key: valid when the build carries 64 hex digits.
    u8 key[32];
    // The expectation follows the length of the build's own text, so the test does not need a
    // build that carries a key.
    bool expected = strlen(TOLVAR_CATALOG_PUBKEY) == 64;
    EXPECT_EQ(signature_catalog_public_key(key), expected);
}
