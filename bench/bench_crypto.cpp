// SHA-512 of a file read in 8 MiB slices (as pack verification hashes it)
// against `openssl dgst -sha512` on the same file. Our SHA-512 is OpenSSL's,
// so the honest ratio is about 1.0: what is measured is the reading and
// slicing around it. Both run as child processes on a warm page cache.
// Usage: bench_crypto [MiB]   (default 256; 1024 for the 1 GiB figure)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/crypto.h"
#include "os/os.h"

static bool hash_file(const char *path, u8 digest[64]) {
    const size_t slice = 8u << 20;
    std::vector<u8> buf(slice);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    CryptoSha512Ctx ctx;
    crypto_sha512_init(&ctx);
    for (;;) {
        size_t got = 0;
        ssize_t n = 0;
        while (got < slice && (n = read(fd, buf.data() + got, slice - got)) > 0) got += (size_t)n;
        if (n < 0) break;
        if (got) crypto_sha512_update(&ctx, buf.data(), got);
        if (got < slice) break;
    }
    close(fd);
    crypto_sha512_final(&ctx, digest);
    return true;
}

int main(int argc, char **argv) {
    os_init();
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    size_t size = mib << 20;
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/bench-sha512-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return 1;
    std::vector<u8> block(1 << 20);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (size_t written = 0; written < size; written += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            memcpy(&block[i], &x, 8);
        }
        if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) return 1;
    }
    close(fd);

    u8 digest[64];
    if (!hash_file(path.c_str(), digest)) return 1;
    char hex[129];
    for (int i = 0; i < 64; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string their_hex;
    if (FILE *p = popen(("openssl dgst -sha512 -r '" + path + "'").c_str(), "r")) {
        char line[256] = {};
        if (fgets(line, sizeof line, p)) their_hex.assign(line, 128);
        pclose(p);
    }
    if (their_hex != hex) {
        fprintf(stderr, "bench_crypto: the digests differ (is openssl installed?)\n");
        unlink(path.c_str());
        return 1;
    }

    PairedResult r = bench_paired(
        "bench_crypto", 5,
        [&] {
            return bench_in_child([&] {
                u8 d[64];
                return hash_file(path.c_str(), d);
            });
        },
        [&] { return bench_program({"openssl", "dgst", "-sha512", path}); });
    unlink(path.c_str());
    std::string what = "sha512 of a " + std::to_string(mib) + " MiB file";
    bench_print(what.c_str(), "openssl-dgst", r, (double)mib, "MiB", true);
    return 0;
}
