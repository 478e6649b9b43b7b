// File read speed, each measured against a reference in the same run:
//   1. os_read_file of one large file against `cat FILE > /dev/null`;
//   2. asynchronous reads of 1,000 small files (reader threads, and the
//      io_uring ring) against a plain loop of os_read_file.
// Usage: bench_files [large file size in MiB]   (default 256; 1024 for 1 GiB)
// Files live in a temporary folder ($TMPDIR or /tmp) and are read warm, so
// the numbers compare the read paths, not the disk.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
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

extern char **environ;

static bool run_cat(const std::string &path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    char *argv[] = {(char *)"cat", (char *)path.c_str(), nullptr};
    int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    run_cat(path); // warm the page cache
    double cat_ms = best_of("bench_files", 3, [&] { return run_cat(path); });
    double read_ms = best_of("bench_files", 3, [&] {
        arena_reset(arena);
        OsFileData d = os_read_file(path.c_str(), a);
        return d.ok && d.size == size;
    });
    arena_destroy(arena);
    os_delete_file(path.c_str());

    double gib = (double)size / (1 << 30);
    printf("large file, %llu MiB (best of 3, warm):\n", (unsigned long long)mib);
    printf("  os_read_file      %9.1f ms  %6.2f GiB/s\n", read_ms, gib / (read_ms / 1000));
    printf("  cat > /dev/null   %9.1f ms  %6.2f GiB/s\n", cat_ms, gib / (cat_ms / 1000));
    printf("  ratio os_read_file / cat = %.2f (below 1: faster)\n", read_ms / cat_ms);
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
    loop(); // warm the page cache
    double loop_ms = best_of("bench_files", 5, loop);
    double threads_ms = best_of("bench_files", 5, [&] { return async(false); });
    printf("1,000 small files, 0.5 to 16 KiB (best of 5, warm):\n");
    printf("  plain loop of os_read_file        %8.2f ms\n", loop_ms);
    printf("  os_start_read_file_v2 (threads)   %8.2f ms  ratio to the loop %.2f\n", threads_ms, threads_ms / loop_ms);
    if (os_read_ring_ready()) {
        double ring_ms = best_of("bench_files", 5, [&] { return async(true); });
        printf("  os_start_read_file (io_uring)     %8.2f ms  ratio to the loop %.2f\n", ring_ms, ring_ms / loop_ms);
    } else {
        printf("  os_start_read_file (io_uring)     not available here\n");
    }
    os_read_test_use_ring(false);
    double fallback_ms = best_of("bench_files", 5, [&] { return async(true); });
    os_read_test_use_ring(true);
    printf("  os_start_read_file (threads)      %8.2f ms  ratio to the loop %.2f\n", fallback_ms, fallback_ms / loop_ms);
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
