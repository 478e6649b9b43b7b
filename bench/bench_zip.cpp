// Extraction of a large zip of mixed entries (many small text files, some
// medium ones, a few large compressible and incompressible ones) with the
// zip reader, against the system's "unzip -q" on the same archive, as a
// ratio in one run. Both read the archive and write every file.
// Usage: bench_zip [scale]   (default 1: about 200 MiB of entries)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include "lib/zip.h"
#include "os/os.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_file(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    const u8 *p = (const u8 *)data;
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) exit(1);
        p += n;
        size -= (size_t)n;
    }
    close(fd);
}

std::string text(std::mt19937 &rng, size_t size) {
    static const char *words[] = {"engine ", "texture ", "shader ", "mesh ", "build\n", "void ", "return ", "0x1f "};
    std::string s;
    while (s.size() < size) s += words[rng() % 8];
    s.resize(size);
    return s;
}

std::string noise(std::mt19937 &rng, size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i += 4) {
        u32 v = rng();
        memcpy(&s[i], &v, std::min<size_t>(4, size - i));
    }
    return s;
}

void make_tree(const std::string &root, u32 scale) {
    std::mt19937 rng(1);
    for (u32 i = 0; i < 3000 * scale; i++) {
        std::string dir = root + "/jx-sdk/src/m" + std::to_string(i % 60);
        fs::create_directories(dir);
        std::string t = text(rng, 512 + rng() % 32768);
        write_file(dir + "/f" + std::to_string(i) + ".cpp", t.data(), t.size());
    }
    fs::create_directories(root + "/jx-sdk/lib");
    for (u32 i = 0; i < 40 * scale; i++) {
        std::string t = i % 2 ? text(rng, 1 << 20) : noise(rng, 1 << 20);
        write_file(root + "/jx-sdk/lib/m" + std::to_string(i) + ".bin", t.data(), t.size());
    }
    for (u32 i = 0; i < 3; i++) {
        std::string t = i == 0 ? noise(rng, 24u << 20) : text(rng, 24u << 20);
        write_file(root + "/jx-sdk/lib/big" + std::to_string(i) + ".bin", t.data(), t.size());
    }
}

std::vector<u8> read_all(const std::string &path) {
    std::vector<u8> out(fs::file_size(path));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n <= 0) exit(1);
        got += (size_t)n;
    }
    close(fd);
    return out;
}

// What an install does per entry: inflate into one scratch buffer sized for
// the largest entry, then one write per file.
u64 extract_with_reader(const std::string &archive, const std::string &target) {
    std::vector<u8> bytes = read_all(archive);
    Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    ZipArchive zip;
    if (!zip_open(bytes.data(), (u32)bytes.size(), &zip, allocator_arena(arena))) exit(1);
    u32 largest = 1;
    for (u32 i = 0; i < zip.entry_count; i++) largest = std::max(largest, zip.entries[i].uncompressed_size);
    std::vector<u8> scratch(largest);
    u64 total = 0;
    for (u32 i = 0; i < zip.entry_count; i++) {
        const ZipEntry &e = zip.entries[i];
        std::string path = target + "/" + e.name;
        if (e.is_directory) {
            mkdir(path.c_str(), 0755);
            continue;
        }
        fs::create_directories(fs::path(path).parent_path());
        if (!zip_extract_entry(&zip, &e, scratch.data())) exit(1);
        write_file(path, scratch.data(), e.uncompressed_size);
        total += e.uncompressed_size;
    }
    arena_destroy(arena);
    return total;
}

} // namespace

int main(int argc, char **argv) {
    os_init();
    u32 scale = argc > 1 ? (u32)atoi(argv[1]) : 1;
    std::string root = fs::temp_directory_path() / ("bench-zip-" + std::to_string(getpid()));
    std::string tree = root + "/tree", archive = root + "/pack.zip";
    fs::create_directories(tree);
    make_tree(tree, scale);
    if (system(("cd '" + tree + "' && zip -q -r '" + archive + "' jx-sdk").c_str()) != 0) {
        fprintf(stderr, "zip failed (is it installed?)\n");
        return 1;
    }

    double ours = 1e30, theirs = 1e30;
    u64 bytes = 0;
    for (int run = 0; run < 3; run++) {
        std::string a = root + "/ours" + std::to_string(run), b = root + "/unzip" + std::to_string(run);
        fs::create_directories(a);
        auto t0 = std::chrono::steady_clock::now();
        bytes = extract_with_reader(archive, a);
        ours = std::min(ours, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        if (system(("unzip -q -o '" + archive + "' -d '" + b + "'").c_str()) != 0) return 1;
        theirs = std::min(theirs, seconds_since(t0));
        fs::remove_all(a);
        fs::remove_all(b);
    }
    double mib = (double)bytes / (1 << 20);
    printf("zip extraction of %.0f MiB in %llu-byte archive: ours %.0f MiB/s, unzip -q %.0f MiB/s, "
           "ratio ours/unzip %.2f\n",
           mib, (unsigned long long)fs::file_size(archive), mib / ours, mib / theirs, theirs / ours);
    fs::remove_all(root);
    return 0;
}
