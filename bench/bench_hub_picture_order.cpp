// Slow and large pictures among a returning user's previews, each asked for
// first, then 24 previews of 512 x 320, each decoded for a project card's
// box. Measured, for each kind of slow picture: the wall time from the first
// request until every small preview has been decoded, and the processor
// time the picture threads ("hub-pictures", "hub-pictures-2", from
// /proc/self/task) spent until then and in all. The kinds:
// - slow rows: a 4096 x 4096 progressive JPEG of noise (seconds of
//   processor time), also against one picture thread that decodes each
//   picture to its end in turn (the reference, the hub before a slow
//   picture was set aside);
// - slow headers: a 64 x 40 JPEG behind 64 MiB of empty APP1 segments
//   before its frame, one with them between its scans, a 64 x 40 PNG behind
//   5.6 million empty tEXt chunks;
// - large by header: six 32 MB PNGs of noise (2896 x 2896);
// and apart, 24 of those large PNGs alone: the picture threads' processor
// time until all are decoded (to compare builds: the same source built
// against another build's library gives its figures).
// Usage: build/bench/bench_hub_picture_order [runs, default 3]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "hub/backend/hub_pictures.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "support/picture_files.h"
#include "support/test_util.h"

constexpr u32 SMALL_COUNT = 24;
constexpr u32 LARGE_BEHIND = 6;
constexpr u32 LARGE_ALONE = 24;

struct Files {
    TempDir dir;
    std::vector<std::string> small;
};

static void write_or_end(const std::string &path, const std::string &bytes) {
    if (write_file(path, bytes)) return;
    fprintf(stderr, "bench_hub_picture_order: cannot write %s\n", path.c_str());
    exit(1);
}

static std::vector<std::string> write_copies(Files *f, const char *name, const std::string &bytes, u32 count) {
    std::vector<std::string> paths;
    for (u32 i = 0; i < count; i++) {
        paths.push_back(f->dir.join(std::string(name) + std::to_string(i)));
        write_or_end(paths.back(), bytes);
    }
    return paths;
}

static HubPicture *load(const std::string &path) {
    HubPictureDesc desc = {};
    desc.path = path.c_str();
    desc.what = "bench picture";
    desc.box = HUB_PROJECT_PREVIEW_BOX;
    return hub_picture_load(&desc);
}

static bool ended(HubPicture *p) { return hub_pictures_test_done_order(p, nullptr) != 0; }

// The processor time of the picture threads so far, in ms (each thread's
// run time from its schedstat).
static double picture_threads_cpu_ms() {
    double ms = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = {};
        if (FILE *f = fopen((task + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
            fclose(f);
        }
        if (strncmp(comm, "hub-pictures", 12) != 0) continue;
        unsigned long long ns = 0;
        if (FILE *f = fopen((task + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &ns) != 1) ns = 0;
            fclose(f);
        }
        ms += (double)ns / 1e6;
    }
    closedir(d);
    return ms;
}

struct Reading {
    bool ok;
    double small_ms;     // until every small preview ended
    double cpu_small_ms; // the picture threads' time until then
    double all_ms, cpu_all_ms;
};

static void wait_for(const std::vector<HubPicture *> &loads, size_t from, size_t to) {
    for (;;) {
        bool all = true;
        for (size_t i = from; i < to && all; i++) all = ended(loads[i]);
        if (all) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// One run: the slow pictures, then the small ones, asked for at once.
static Reading run(const std::vector<std::string> &slow, const std::vector<std::string> &small, u64 quick_limit_ns) {
    hub_pictures_test_quick_limit(quick_limit_ns);
    double cpu0 = picture_threads_cpu_ms();
    double t0 = now_ms();
    std::vector<HubPicture *> loads;
    for (const std::string &path : slow) loads.push_back(load(path));
    for (const std::string &path : small) loads.push_back(load(path));
    Reading r = {};
    wait_for(loads, slow.size(), loads.size());
    r.small_ms = now_ms() - t0;
    r.cpu_small_ms = picture_threads_cpu_ms() - cpu0;
    wait_for(loads, 0, loads.size());
    r.all_ms = now_ms() - t0;
    r.cpu_all_ms = picture_threads_cpu_ms() - cpu0;
    b32 decoded = 0;
    r.ok = true;
    for (HubPicture *p : loads) {
        hub_pictures_test_done_order(p, &decoded);
        r.ok = r.ok && decoded;
        hub_picture_free(p);
    }
    return r;
}

static void end_if_failed(const Reading &r, const char *what) {
    if (r.ok) return;
    fprintf(stderr, "bench_hub_picture_order: a picture of \"%s\" was not decoded\n", what);
    exit(1);
}

// The medians of `runs` readings of one kind, printed on one line.
static void measure(const char *what, const std::vector<std::string> &slow, const std::vector<std::string> &small,
                    int runs) {
    end_if_failed(run(slow, small, 0), what); // warm
    std::vector<double> small_ms, cpu_small, all_ms, cpu_all;
    for (int i = 0; i < runs; i++) {
        Reading r = run(slow, small, 0);
        end_if_failed(r, what);
        small_ms.push_back(r.small_ms);
        cpu_small.push_back(r.cpu_small_ms);
        all_ms.push_back(r.all_ms);
        cpu_all.push_back(r.cpu_all_ms);
    }
    printf("%s: small previews %.0f ms (picture threads %.0f ms of CPU until then); all %.0f ms, %.0f ms of CPU "
           "(medians of %d)\n",
           what, median_of(small_ms), median_of(cpu_small), median_of(all_ms), median_of(cpu_all), runs);
}

int main(int argc, char **argv) {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(64));
    tctx_set_current(&ctx);
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;
    Files f;
    PicturePng small;
    small.width = 512, small.height = 320;
    f.small = write_copies(&f, "small", picture_png(small), SMALL_COUNT);

    PictureJpeg slow;
    slow.width = slow.height = 4096, slow.progressive = true;
    slow.pixel = picture_noise;
    std::vector<std::string> slow_rows = write_copies(&f, "slow.jpg", picture_jpeg(slow), 1);
    // Today's comparison: the slow picture set aside, against one thread.
    const u64 NO_LIMIT = ~0ull;
    std::vector<double> slow_ours, slow_ref;
    PairedResult paired = bench_paired(
        "bench_hub_picture_order", runs,
        [&] {
            Reading r = run(slow_rows, f.small, 0);
            slow_ours.push_back(r.all_ms);
            return RunResult{r.ok, r.small_ms, 0};
        },
        [&] {
            Reading r = run(slow_rows, f.small, NO_LIMIT);
            slow_ref.push_back(r.all_ms);
            return RunResult{r.ok, r.small_ms, 0};
        });
    bench_print("24 small previews behind a slow picture, until all are decoded", "one thread in turn", paired);
    printf("the slow picture itself: ours %.0f ms, one thread in turn %.0f ms (medians)\n", median_of(slow_ours),
           median_of(slow_ref));
    measure("slow rows (4096 x 4096 progressive JPEG)", slow_rows, f.small, runs);

    // Empty segments and chunks that fill the file to just under the
    // largest picture file taken.
    const u32 room = HUB_PICTURE_FILE_MAX - (64u << 10);
    PictureJpeg tiny;
    tiny.width = 64, tiny.height = 40;
    std::string jpeg = picture_jpeg(tiny);
    measure("slow header (64x40 JPEG behind 64 MiB of empty APP1)",
            write_copies(&f, "app1.jpg", picture_jpeg_padded(jpeg, PICTURE_JPEG_BEFORE_FRAME, 0xE1, room / 4), 1),
            f.small, runs);
    tiny.progressive = true;
    std::string progressive = picture_jpeg(tiny);
    measure("slow header (64x40 progressive JPEG, 64 MiB of empty APP1 between scans)",
            write_copies(&f, "scans.jpg",
                         picture_jpeg_padded(progressive, PICTURE_JPEG_BETWEEN_SCANS, 0xE1, room / 4), 1),
            f.small, runs);
    PicturePng text;
    text.width = 64, text.height = 40;
    text.extra = picture_png_empty_chunks("tEXt", room / 12);
    measure("slow header (64x40 PNG behind 5.6 million empty tEXt)",
            write_copies(&f, "text.png", picture_png(text), 1), f.small, runs);

    PicturePng large;
    large.width = large.height = 2896;
    large.level = 1;
    large.pixel = picture_noise;
    std::string large_bytes = picture_png(large);
    std::vector<std::string> large_paths = write_copies(&f, "large.png", large_bytes, LARGE_ALONE);
    std::vector<std::string> six(large_paths.begin(), large_paths.begin() + LARGE_BEHIND);
    char what[128];
    snprintf(what, sizeof what, "large by header (six %.0f MB PNGs, 2896 x 2896)", large_bytes.size() / 1e6);
    measure(what, six, f.small, runs);
    measure("24 large PNGs alone", large_paths, {}, runs);
    return 0;
}
