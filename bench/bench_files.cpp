// File read speed, each measured against a reference in the same run:
//   1. os_read_file of one large file against `cat FILE > /dev/null`;
//   2. 1,000 small files read asynchronously against a plain loop of
//      os_read_file: on the reader threads straight into the caller's
//      allocator, and through the ring (io_uring where it can be set up),
//      whose reads land in a buffer of the job's own that the take then
//      copies into the caller's allocator. That buffer and copy, not
//      io_uring, is what makes the ring rows slower than the loop on small
//      files; freed buffers of small files are kept for the next reads, so
//      the pages are mapped once rather than per file.
// Usage: bench_files [large file size in MiB]   (default 256; 1024 for 1 GiB)
// Files live in a temporary folder ($TMPDIR or /tmp) and are read warm, so
// the numbers compare the read paths, not the disk.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/thread_context.h"
#include "bench_util.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"

static void bench_large(const std::string &dir, u64 mib) {
    std::string path = dir + "/large.bin";
    u64 size = mib << 20;
    std::vector<u8> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = (u8)(i * 2654435761u >> 13);
    OsAppendFile *out = os_append_open(path.c_str());
    for (u64 written = 0; out && written < size; written += block.size())
        if (!os_append_write(out, block.data(), block.size())) exit(1);
    if (!out) exit(1);
    os_append_close(out);

    Arena *arena = ARENA_CREATE(size + JX_MIB(64), JX_MIB(1));
    Allocator a = allocator_arena(arena);
    PairedResult r = bench_paired(
        "bench_files", 5,
        [&] {
            return bench_timed([&] {
                arena_reset(arena);
                OsFileData d = os_read_file(path.c_str(), a);
                return d.ok && d.size == size;
            });
        },
        [&] { return bench_program({"cat", path}); });
    arena_destroy(arena);
    os_delete_file(path.c_str());
    std::string what = "large file of " + std::to_string(mib) + " MiB, warm, os_read_file";
    bench_print(what.c_str(), "cat", r, (double)mib, "MiB");
}

static void bench_small(const std::string &dir) {
    const int count = 1000;
    std::vector<std::string> paths;
    std::vector<u8> bytes(16384, 0x5a);
    for (int i = 0; i < count; i++) {
        paths.push_back(dir + "/small-" + std::to_string(i) + ".bin");
        u64 size = 512 + (u64)(i * 7919) % 15872; // 0.5 to 16 KiB
        if (!os_write_file(paths.back().c_str(), bytes.data(), size)) exit(1);
    }
    Arena *arena = ARENA_CREATE(JX_MIB(256), JX_MIB(1));
    Allocator a = allocator_arena(arena);

    auto loop = [&] {
        arena_reset(arena);
        for (const std::string &p : paths)
            if (!os_read_file(p.c_str(), a).ok) return false;
        return true;
    };
    auto async = [&](bool ring) {
        arena_reset(arena);
        std::vector<OsReadJob *> jobs(count);
        for (int i = 0; i < count; i++)
            jobs[i] = ring ? os_start_read_file(paths[i].c_str()) : os_start_read_file_v2(paths[i].c_str(), a);
        bool ok = true;
        for (OsReadJob *job : jobs) {
            u32 state;
            while ((state = os_read_poll(job)) == OS_READ_IN_FLIGHT) {
            }
            OsFileData d{};
            ok = ok && state == OS_READ_DONE && (ring ? os_read_take_copy(job, &d, a) : os_read_take(job, &d));
            if (!d.ok) os_read_release(job);
        }
        return ok;
    };
    auto timed = [](auto f) { return [f] { return bench_timed(f); }; };
    auto ring = [&] { return async(true); };
    auto threads = [&] { return async(false); };
    printf("1,000 small files of 0.5 to 16 KiB, warm, against a plain loop of os_read_file:\n");
    bench_print("  os_start_read_file_v2 (reader threads, into the caller's allocator)", "loop",
                bench_paired("bench_files", 7, timed(threads), timed(loop)));
    const char *ring_what = os_read_ring_ready()
                                ? "  os_start_read_file (io_uring; a buffer of its own and a copy per file)"
                                : "  os_start_read_file (no io_uring here: reader threads; a buffer of its own and a copy per file)";
    bench_print(ring_what, "loop", bench_paired("bench_files", 7, timed(ring), timed(loop)));
    if (os_read_ring_ready()) {
        os_read_test_use_ring(false);
        bench_print("  os_start_read_file without the ring (reader threads; a buffer of its own and a copy per file)", "loop",
                    bench_paired("bench_files", 7, timed(ring), timed(loop)));
        os_read_test_use_ring(true);
    }
    arena_destroy(arena);
    for (const std::string &p : paths) os_delete_file(p.c_str());
}

int main(int argc, char **argv) {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(64));
    tctx_set_current(&ctx);
    u64 mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0 || mib >= 4096) {
        fprintf(stderr, "usage: bench_files [large file size in MiB, 1 to 4095]\n");
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/jxbench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    bench_large(tmpl, mib);
    bench_small(tmpl);
    os_delete_tree(tmpl.c_str(), false);
    return 0;
}
