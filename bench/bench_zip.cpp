// Extraction of a large zip of mixed entries (many small text files, some
// medium ones, a few large compressible and incompressible ones) with the
// zip reader, against the system's "unzip -q" and against Python's
// zipfile.extractall on the same archive, each run as a child process with
// its wall time and peak memory. Everything lives on a tmpfs mounted for the
// run (root only; otherwise in $TMPDIR, said so), so the disk is not measured.
// Usage: bench_zip [scale]   (default 1: about 200 MiB of entries)
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include "bench_util.h"
#include "lib/zip.h"
#include "support/test_util.h"
#include "os/os.h"

namespace fs = std::filesystem;

namespace {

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

// What an install does per entry: inflate into one scratch buffer sized for
// the largest entry, then one write per file. The archive is mapped rather
// than read, and the compressed bytes of each entry are let go once it is
// written, so memory holds the scratch buffer and about one entry's bytes,
// not the whole archive.
u64 extract_with_reader(const std::string &archive, const std::string &target) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) exit(1);
    size_t size = fs::file_size(archive);
    u8 *bytes = (u8 *)mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (bytes == MAP_FAILED) exit(1);
    madvise(bytes, size, MADV_SEQUENTIAL);
    Arena *arena = ARENA_CREATE(JX_GIB(1), 0);
    ZipArchive zip;
    if (!zip_open(bytes, (u32)size, &zip, allocator_arena(arena))) exit(1);
    u32 largest = 1;
    for (u32 i = 0; i < zip.entry_count; i++) largest = std::max(largest, zip.entries[i].uncompressed_size);
    std::vector<u8> scratch(largest);
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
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
        // Whole pages before the end of this entry's data are done with
        // (entries lie in order; the central directory is past them all).
        size_t done = std::min<size_t>((size_t)e.local_header_offset + e.compressed_size, size) / page * page;
        madvise(bytes, done, MADV_DONTNEED);
    }
    arena_destroy(arena);
    munmap(bytes, size);
    return total;
}

// A tmpfs of our own under `base` when we may mount one, else `base` itself.
std::string workspace(const std::string &base, bool *mounted) {
    std::string dir = base + "/tmpfs";
    fs::create_directories(dir);
    *mounted = false;
    if (geteuid() != 0) {
        printf("not root: no tmpfs mounted, the files go to %s\n", base.c_str());
        return dir;
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3g,mode=0700") != 0) {
        printf("cannot mount a tmpfs (%s): the files go to %s\n", strerror(errno), base.c_str());
        return dir;
    }
    *mounted = true;
    return dir;
}

} // namespace

int main(int argc, char **argv) {
    os_init();
    u32 scale = argc > 1 ? (u32)atoi(argv[1]) : 1;
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/bench-zip-" + std::to_string(getpid());
    bool mounted = false;
    std::string root = workspace(base, &mounted);
    std::string tree = root + "/tree", archive = root + "/pack.zip";
    fs::create_directories(tree);
    make_tree(tree, scale);
    if (system(("cd '" + tree + "' && zip -q -r '" + archive + "' jx-sdk").c_str()) != 0) {
        fprintf(stderr, "zip failed (is it installed?)\n");
        return 1;
    }
    fs::remove_all(tree);

    u64 bytes = 0;
    int n = 0;
    auto fresh = [&] { return root + "/out" + std::to_string(n++); };
    auto ours = [&] {
        std::string out = fresh();
        fs::create_directories(out);
        RunResult r = bench_in_child([&] { return extract_with_reader(archive, out) > 0; });
        bytes = 0;
        for (const auto &e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) bytes += e.file_size();
        fs::remove_all(out);
        return r;
    };
    auto program = [&](std::vector<std::string> args) {
        return [&, args] {
            std::string out = fresh();
            std::vector<std::string> a = args;
            a.push_back(out);
            RunResult r = bench_program(a);
            fs::remove_all(out);
            return r;
        };
    };
    PairedResult unzip = bench_paired("bench_zip", 5, ours, program({"unzip", "-q", "-o", archive, "-d"}));
    PairedResult python = bench_paired(
        "bench_zip", 5, ours,
        program({python3(), "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                 archive}));
    double mib = (double)bytes / (1 << 20);
    printf("zip extraction of %.0f MiB of entries from a %.0f MiB archive%s:\n", mib,
           (double)fs::file_size(archive) / (1 << 20), mounted ? " on a tmpfs" : "");
    bench_print("  against unzip", "unzip", unzip, mib, "MiB", true);
    bench_print("  against Python zipfile", "python-zipfile", python, mib, "MiB", true);
    fs::remove_all(root + "/pack.zip");
    if (mounted) umount(root.c_str());
    fs::remove_all(base);
    return 0;
}
