// Asset loading from disk through the asset system on all lanes, against
// reading the same files with a plain loop of read calls, in the same run:
// 2,000 small blob assets (1 to 4 KiB) and 20 large ones (8 MiB), read warm.
// Each run requests every asset, runs one update on every lane (all local
// loads finish inside it), checks that all are ready and releases them.
// Usage: bench_assets [lanes]   (default: the machine's threads, at most 8)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/assets/assets.h"
#include "lib/lanes.h"
#include "os/os.h"
#include "os/os_files.h"

// Writes blobs of patterned bytes behind a filled-in header, times the plain read loop over them
// on the main thread alone, then starts one thread per lane to load the same files through the
// asset system. The lanes walk the sets in step: lane 0 creates the system, makes the requests,
// takes the times and checks the results, while the others only join each update. The results are
// plain shared variables, which main reads once the threads are joined.
static std::vector<u8> bench_blob(u32 size) {
    std::vector<u8> blob(size, 0);
    for (u32 i = sizeof(BlobAssetHeader); i < size; i++) blob[i] = (u8)(i * 2654435761u >> 13);
    BlobAssetHeader h{};
    blob_asset_header_fill(&h, size, reflect_typehash("UIFontBlobAsset"));
    memcpy(blob.data(), &h, sizeof h);
    return blob;
}

// Each file overwrites the same buffer, so memory stays at the buffer's size: with 1 MiB, an 8 MiB
// file takes at least eight reads and a last one that returns 0. A read error or an empty file
// fails the whole loop.
static bool read_loop(const std::vector<std::string> &files, std::vector<u8> &buffer) {
    for (const std::string &f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ssize_t n;
        u64 total = 0;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) total += (u64)n;
        close(fd);
        if (n < 0 || total == 0) return false;
    }
    return true;
}

int main(int argc, char **argv) {
    os_init();
    // hardware_concurrency may return 0, hence the inner max.
    u32 lanes = argc > 1 ? (u32)atoi(argv[1]) : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    // Text that is no number parses as 0 and becomes 1 lane; a negative number turns into a huge
    // u32 and becomes 64.
    lanes = std::max(1u, std::min(lanes, 64u));
    char tmpl[] = "/tmp/bench_assets_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir || chdir(dir) != 0) return 1;
    os_directory_create("cooked");
    std::vector<std::string> paths, files;
    for (int i = 0; i < 2000; i++) {
        paths.push_back("s" + std::to_string(i) + ".jxa");
        // Sizes run from 1024 to 4095 bytes: i = 0 gives 1024, and i = 1 gives 1024 + 7919 % 3072
        // = 2799.
        std::vector<u8> b = bench_blob(1024 + (u32)(i * 7919) % 3072);
        if (!os_write_file(("cooked/" + paths.back()).c_str(), b.data(), b.size())) return 1;
    }
    for (int i = 0; i < 20; i++) {
        paths.push_back("l" + std::to_string(i) + ".jxa");
        std::vector<u8> b = bench_blob(8u << 20);
        if (!os_write_file(("cooked/" + paths.back()).c_str(), b.data(), b.size())) return 1;
    }
    // The read loop opens these names, while the asset requests use the ones without the folder.
    // Both depend on the working directory set above.
    for (const std::string &p : paths) files.push_back("cooked/" + p);

    static LaneBarrier group;
    // Sized before the threads start, because each lane keeps a pointer to its own element.
    std::vector<ThreadContext> contexts(lanes);
    // Lane 0 sets this before its first lane_sync, and the other lanes read it only after theirs.
    AssetSystem *system = nullptr;
    // One measured set: the plain loop, then the asset system (medians of 5).
    struct Set {
        const char *name;
        size_t first, count;
        double loop_ms, asset_ms;
        std::vector<double> asset_runs;
    } sets[] = {{"2,000 small (1-4 KiB)", 0, 2000, 0, 0, {}},
                {"20 large (8 MiB)", 2000, 20, 0, 0, {}},
                {"all 2,020 together", 0, 2020, 0, 0, {}}};
    std::vector<u8> buffer(1 << 20);
    for (Set &set : sets) {
        std::vector<std::string> some(files.begin() + set.first, files.begin() + set.first + set.count);
        read_loop(some, buffer); // warm the page cache
        std::vector<double> runs;
        for (int run = 0; run < 5; run++) {
            RunResult r = bench_timed([&] { return read_loop(some, buffer); });
            if (!r.ok) {
                fprintf(stderr, "bench_assets: the read loop failed\n");
                return 1;
            }
            runs.push_back(r.ms);
        }
        set.loop_ms = median_of(runs);
    }
    // Only lane 0 touches this while the threads run, so it needs no lock. One asset that is not
    // ready keeps it false to the end.
    bool ok = true;
    std::vector<std::thread> threads;
    for (u32 lane = 0; lane < lanes; lane++) {
        // The lane number is captured by value, since the loop variable moves on while the thread
        // starts.
        threads.emplace_back([&, lane] {
            tctx_create(&contexts[lane], lane, lanes, &group, nullptr, JX_GIB(1), JX_MIB(1));
            tctx_set_current(&contexts[lane]);
            if (lane == 0) {
                AssetSystemDesc desc{};
                desc.no_default_types = 1; // no catalog request; blobs load as their bytes
                desc.lane_heap_reserve = JX_MIB(512);
                system = asset_system_create(&desc);
            }
            std::vector<AssetHandle> handles;
            for (Set &set : sets) {
                // Six runs with the first left out give the five behind the median. Every lane
                // must make the same number of passes, or the others would wait at a barrier for
                // good.
                for (int run = 0; run < 6; run++) {
                    double t0 = 0;
                    if (lane == 0) {
                        t0 = now_ms();
                        handles.clear();
                        for (size_t i = set.first; i < set.first + set.count; i++) {
                            AssetRequest r{paths[i].c_str(), nullptr, nullptr, nullptr};
                            handles.push_back(asset_request(system, &r));
                        }
                    }
                    // Holds the other lanes back until all requests of this run are queued.
                    lane_sync();
                    asset_system_update(system);
                    if (lane == 0) {
                        // The time covers the requests, the barrier and lane 0's part of the
                        // update, but not the state checks or releases below.
                        double ms = now_ms() - t0;
                        if (run > 0) set.asset_runs.push_back(ms); // the first run warms the heaps
                        for (AssetHandle h : handles) ok = ok && asset_state(system, h) == ASSET_STATE_READY;
                        for (AssetHandle h : handles) asset_release(system, h);
                    }
                    lane_sync();
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (const std::string &f : files) unlink(f.c_str());
    // rmdir removes only empty folders, so the files go first, then this folder, then the
    // temporary one after stepping out of it.
    rmdir("cooked");
    if (chdir("/") == 0) rmdir(dir);
    if (!ok) {
        fprintf(stderr, "bench_assets: an asset did not load\n");
        return 1;
    }
    printf("blob assets from disk, warm (medians of 5); asset system on %u lanes, one update per run:\n", lanes);
    for (Set &set : sets) {
        set.asset_ms = median_of(set.asset_runs);
        printf("%s: ours %.2f ms, read loop %.2f ms, ratio ours/read loop %.2f\n", set.name, set.asset_ms,
               set.loop_ms, set.asset_ms / set.loop_ms);
    }
    return 0;
}
