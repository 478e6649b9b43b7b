// SHA-512 throughput in 8 MiB slices (as pack verification hashes) against
// the system's sha512sum over the same bytes, as a ratio in one run.
// Usage: bench_crypto [MiB]   (default 256; 1024 for the 1 GiB figure)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>
#include "lib/crypto.h"
#include "os/os.h"

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv) {
    os_init();
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    size_t size = mib << 20;
    std::vector<u8> data(size);
    u64 x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&data[i], &x, 8);
    }

    const size_t slice = 8u << 20;
    u8 digest[64];
    double ours = 1e30;
    for (int run = 0; run < 3; run++) {
        auto t0 = std::chrono::steady_clock::now();
        CryptoSha512Ctx ctx;
        crypto_sha512_init(&ctx);
        for (size_t at = 0; at < size; at += slice) crypto_sha512_update(&ctx, &data[at], std::min(slice, size - at));
        crypto_sha512_final(&ctx, digest);
        ours = std::min(ours, seconds_since(t0));
    }
    char hex[129];
    for (int i = 0; i < 64; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);

    char path[] = "/tmp/bench-sha512-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, data.data(), size) != (ssize_t)size) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    close(fd);
    std::string command = std::string("sha512sum ") + path;
    double theirs = 1e30;
    std::string their_hex;
    for (int run = 0; run < 3; run++) { // the first run also warms the page cache
        auto t0 = std::chrono::steady_clock::now();
        FILE *p = popen(command.c_str(), "r");
        char line[256] = {};
        if (!p || !fgets(line, sizeof line, p)) return 1;
        pclose(p);
        if (run > 0) theirs = std::min(theirs, seconds_since(t0));
        their_hex.assign(line, 128);
    }
    unlink(path);

    double mb = (double)size / (1 << 20);
    printf("sha512 of %zu MiB: ours %.0f MiB/s, sha512sum %.0f MiB/s, ratio ours/sha512sum %.2f, digests %s\n", mib,
           mb / ours, mb / theirs, theirs / ours, their_hex == hex ? "agree" : "DIFFER");
    return their_hex == hex ? 0 : 1;
}
