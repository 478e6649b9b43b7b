// A returning user's 24 projects, each with a preview picture, in a real
// window under Xvfb on lavapipe: starts with small previews (512 x 320)
// alternate with starts with the largest previews the hub takes
// (4096 x 4096). Each start is measured over its first 10 seconds: the
// frames the program laid out, its longest frame, its peak resident memory
// (VmHWM), and whether it was still running; and its peak once more at 25
// seconds, when every preview is in. Printed: each start, then the medians
// and large against small (goals: peak memory at most 1.2x, frames at least
// 0.9x). Usage:
// build/bench/bench_hub_previews [starts of each kind, default 3]
// JX_ROAD_PROGRAM=<another build's tolvar-studio> measures that build.
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_hub_seed.h"
#include "engine/store/store_test_util.h"
#include "support/hub_driver.h"
#include "support/road_util.h"

constexpr int PROJECTS = 24;
constexpr int SECONDS = 10;
constexpr int SETTLED_SECONDS = 25;

struct Start {
    size_t frames = 0;
    double longest_ms = 0;
    double peak_mib = 0, settled_peak_mib = 0;
    bool running = false;
};

// A picture with some texture to it, so its file and its decode cost what a
// real one's do.
static bool write_preview(const std::string &path, int width, int height) {
    std::vector<u8> pixels((size_t)width * height * 4);
    u32 seed = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1664525u + 1013904223u;
            u8 *p = &pixels[((size_t)y * width + x) * 4];
            p[0] = (u8)(x * 255 / width);
            p[1] = (u8)(y * 255 / height);
            p[2] = (u8)(((x / 64 + y / 64) & 1) * 160 + (seed >> 28));
            p[3] = 255;
        }
    }
    return drv_write_png(path, width, height, pixels);
}

static bool place_previews(const std::string &home, const std::string &picture) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(home + "/projects", ec)) {
        fs::copy_file(picture, e.path() / "preview.png", fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

static double peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

static Start measure_start(const std::string &api_base, const std::string &home) {
    Start s;
    Road road;
    road.home_dir = home;
    road.gpu_validation = false;
    road.wait_for_window = false;
    if (!road.start(api_base)) return s;
    auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(began + std::chrono::seconds(SECONDS));
    s.running = road.running();
    if (s.running) s.peak_mib = peak_mib(road.pid);
    std::vector<unsigned> times = road.frame_times();
    s.frames = times.size();
    for (unsigned us : times) s.longest_ms = std::max(s.longest_ms, us / 1000.0);
    if (s.running) {
        std::this_thread::sleep_until(began + std::chrono::seconds(SETTLED_SECONDS));
        if (road.running()) s.settled_peak_mib = peak_mib(road.pid);
        road.find_window();
        road.close_window();
        if (road.wait_exit(30000) < 0) kill(road.pid, SIGKILL);
    } else {
        printf("  the program ended within %d s (exit %d):\n%s", SECONDS, road.exit_code, road.log().c_str());
    }
    return s;
}

static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv) {
    int starts = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    bench_set_trees();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    WebService ws;
    if (!ws.start({"--jxbuild", binary_dir() + "/tools/jxbuild"})) {
        fprintf(stderr, "the stand-in web service did not start\n");
        return 1;
    }
    Road first;
    if (!first_session(first, ws.base)) return 1;
    std::string home = first.home.path;
    std::string small = home + "/preview-small.png", large = home + "/preview-large.png";
    if (!seed_projects(home, PROJECTS) || !write_preview(small, 512, 320) || !write_preview(large, 4096, 4096)) {
        fprintf(stderr, "the projects or their previews could not be written\n");
        return 1;
    }
    printf("%d projects with previews, the first %d s of each start:\n", PROJECTS, SECONDS);
    std::vector<double> frames[2], peak[2], settled[2];
    int ended[2] = {0, 0}, stalled[2] = {0, 0};
    const char *names[2] = {"512 x 320", "4096 x 4096"};
    for (int round = 0; round < starts * 2; round++) {
        int kind = round % 2;
        if (!place_previews(home, kind ? large : small)) {
            fprintf(stderr, "the previews could not be placed\n");
            return 1;
        }
        Start s = measure_start(ws.base, home);
        printf("  previews %-11s %4zu frames, longest %8.1f ms, peak resident %7.1f MiB (%7.1f MiB at %d s)%s\n",
               names[kind], s.frames, s.longest_ms, s.peak_mib, s.settled_peak_mib, SETTLED_SECONDS,
               s.running ? "" : ", ENDED");
        if (!s.running) {
            ended[kind]++;
            continue;
        }
        if (s.longest_ms > 2000) stalled[kind]++;
        frames[kind].push_back((double)s.frames);
        peak[kind].push_back(s.peak_mib);
        settled[kind].push_back(s.settled_peak_mib);
    }
    for (int kind = 0; kind < 2; kind++)
        printf("previews %-11s median of %zu starts: %.0f frames, peak %.1f MiB (%.1f MiB at %d s); %d of %d starts "
               "had a frame over 2 s, %d ended\n",
               names[kind], frames[kind].size(), median(frames[kind]), median(peak[kind]), median(settled[kind]),
               SETTLED_SECONDS, stalled[kind], starts, ended[kind]);
    double f0 = median(frames[0]), f1 = median(frames[1]), p0 = median(peak[0]), p1 = median(peak[1]);
    double s0 = median(settled[0]), s1 = median(settled[1]);
    printf("large against small: peak memory %.2fx in the first %d s, %.2fx at %d s (goal at most 1.2x), frames in "
           "the first %d s %.2fx (goal at least 0.9x)\n",
           p0 > 0 ? p1 / p0 : 0, SECONDS, s0 > 0 ? s1 / s0 : 0, SETTLED_SECONDS, SECONDS, f0 > 0 ? f1 / f0 : 0);
    return 0;
}
