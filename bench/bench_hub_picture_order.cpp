// One slow picture among a returning user's previews: a 4096 x 4096
// progressive JPEG of noise (seconds of processor time) asked for first,
// then 24 previews of 512 x 320, each decoded for a project card's box.
// Measured: the wall time from the first request until every small preview
// has been decoded, with the picture threads as the hub has them (a picture
// large by its header, or past its time on the first thread, is set aside
// for the second) against one picture thread that decodes each picture to
// its end in turn (the reference, the hub before the slow picture was set
// aside). Each run
// waits for the slow picture too before the next starts; its time is
// printed apart. Usage: build/bench/bench_hub_picture_order [pairs, default 3]
#include <stdio.h>
#include <stdlib.h>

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

struct Files {
    TempDir dir;
    std::string slow;
    std::vector<std::string> small;
};

static void write_or_end(const std::string &path, const std::string &bytes) {
    if (write_file(path, bytes)) return;
    fprintf(stderr, "bench_hub_picture_order: cannot write %s\n", path.c_str());
    exit(1);
}

static void write_files(Files *f) {
    PictureJpeg slow;
    slow.width = slow.height = 4096, slow.progressive = true;
    slow.pixel = picture_noise;
    f->slow = f->dir.join("slow.jpg");
    write_or_end(f->slow, picture_jpeg(slow));
    for (u32 i = 0; i < SMALL_COUNT; i++) {
        PicturePng p;
        p.width = 512, p.height = 320;
        f->small.push_back(f->dir.join("small" + std::to_string(i) + ".png"));
        write_or_end(f->small.back(), picture_png(p));
    }
}

static HubPicture *load(const std::string &path) {
    HubPictureDesc desc = {};
    desc.path = path.c_str();
    desc.what = "bench picture";
    desc.box = HUB_PROJECT_PREVIEW_BOX;
    return hub_picture_load(&desc);
}

static bool ended(HubPicture *p) { return hub_pictures_test_done_order(p, nullptr) != 0; }

static double g_slow_ms; // the last run's time until the slow picture ended

// One run; its time is until the last small preview ended.
static RunResult run(const Files &f, u64 quick_limit_ns) {
    hub_pictures_test_quick_limit(quick_limit_ns);
    double t0 = now_ms();
    std::vector<HubPicture *> loads = {load(f.slow)};
    for (const std::string &path : f.small) loads.push_back(load(path));
    auto all_small_ended = [&] {
        for (size_t i = 1; i < loads.size(); i++)
            if (!ended(loads[i])) return false;
        return true;
    };
    while (!all_small_ended()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double small_ms = now_ms() - t0;
    while (!ended(loads[0])) std::this_thread::sleep_for(std::chrono::microseconds(200));
    g_slow_ms = now_ms() - t0;
    b32 decoded = 0;
    bool ok = true;
    for (HubPicture *p : loads) {
        hub_pictures_test_done_order(p, &decoded);
        ok = ok && decoded;
        hub_picture_free(p);
    }
    return {ok, small_ms, 0};
}

int main(int argc, char **argv) {
    os_init();
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(1), JX_KIB(64));
    tctx_set_current(&ctx);
    int pairs = argc > 1 ? atoi(argv[1]) : 3;
    if (pairs < 1) pairs = 1;
    Files files;
    write_files(&files);
    // The reference: nothing is set aside.
    const u64 NO_LIMIT = ~0ull;
    std::vector<double> slow_ours, slow_ref;
    PairedResult r = bench_paired(
        "bench_hub_picture_order", pairs,
        [&] {
            RunResult x = run(files, 0);
            slow_ours.push_back(g_slow_ms);
            return x;
        },
        [&] {
            RunResult x = run(files, NO_LIMIT);
            slow_ref.push_back(g_slow_ms);
            return x;
        });
    bench_print("24 small previews behind a slow picture, until all are decoded", "one thread in turn", r);
    printf("the slow picture itself: ours %.0f ms, one thread in turn %.0f ms (medians)\n", median_of(slow_ours),
           median_of(slow_ref));
    return 0;
}
