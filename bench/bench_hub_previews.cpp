// A returning user's 24 projects, each with a preview picture, in a real
// window under Xvfb on lavapipe: for each kind of picture (8-bit PNG,
// 16-bit PNG, interlaced PNG, baseline JPEG, progressive JPEG), starts with
// small previews (512 x 320) alternate with starts with the largest the hub
// takes (4096 x 4096). Each start is measured over its first 10 seconds:
// the frames the program laid out, its longest frame, its peak resident
// memory (VmHWM), and whether it was still running; then until its picture
// threads ("hub-pictures", and "hub-pictures-2" for the pictures set aside
// as slow) have been idle for 2 seconds: the time from the start until they
// last worked, which is when the last preview was decoded and shown (its
// texture is made in the next frame), the CPU time they used (which a busy
// machine does not stretch as it does the wall-clock time), and the peak
// once more. Printed: each start, then per kind the medians and large
// against small (goals: peak memory at most 1.2x, at most 1.5x for a
// progressive JPEG, whose decoder holds the picture's coefficients; frames
// at least 0.9x). Usage:
// build/bench/bench_hub_previews [starts of each size and kind, default 1] [kinds, default all: png8,png16,...]
// JX_ROAD_PROGRAM=<another build's tolvar-studio> measures that build.
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "bench_hub_seed.h"
#include "engine/store/store_test_util.h"
#include "support/hub_driver.h"
#include "support/picture_files.h"
#include "support/road_util.h"

constexpr int PROJECTS = 24;
constexpr int SECONDS = 10;
// How long the picture threads must have done nothing for their work to count
// as done, and the longest a start is watched.
constexpr int IDLE_SECONDS = 2;
constexpr int LIMIT_SECONDS = 60;

struct Start {
    size_t frames = 0;
    double longest_ms = 0;
    double peak_mib = 0, settled_peak_mib = 0;
    double shown_s = 0;       // until the picture threads last worked
    double picture_cpu_s = 0; // the CPU time the picture threads used, which a busy machine does not stretch
    bool running = false;
};

struct Kind {
    const char *name;
    bool jpeg, progressive, interlaced;
    u32 depth;
};
static const Kind KINDS[] = {
    {"png8", false, false, false, 8},        {"png16", false, false, false, 16},
    {"png_interlaced", false, false, true, 8}, {"jpeg", true, false, false, 8},
    {"jpeg_progressive", true, true, false, 8},
};

// A picture with some texture to it, so its file and its decode cost what a
// real one's do.
static bool write_preview(const std::string &path, const Kind &kind, u32 width, u32 height) {
    PicturePixel pixel = [&](u32 x, u32 y, u8 rgba[4]) {
        u32 seed = (x * 1664525u) ^ (y * 1013904223u);
        seed = seed * 1664525u + 1013904223u;
        rgba[0] = (u8)(x * 255 / width);
        rgba[1] = (u8)(y * 255 / height);
        rgba[2] = (u8)(((x / 64 + y / 64) & 1) * 160 + (seed >> 28));
        rgba[3] = 255;
    };
    std::string bytes;
    if (kind.jpeg) {
        PictureJpeg j;
        j.width = width, j.height = height, j.progressive = kind.progressive, j.quality = 90, j.pixel = pixel;
        bytes = picture_jpeg(j);
    } else {
        PicturePng p;
        p.width = width, p.height = height, p.depth = kind.depth, p.interlaced = kind.interlaced, p.level = 1;
        p.pixel = pixel;
        bytes = picture_png(p);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return out.good() && bytes.size() <= (64u << 20);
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

// The CPU time (clock ticks) the program's picture threads have used; -1
// before the first exists.
static long picture_thread_ticks(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) return -1;
    long ticks = -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char text[1024] = {};
        FILE *f = fopen((tasks + "/" + e->d_name + "/stat").c_str(), "r");
        if (!f) continue;
        size_t got = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[got] = 0;
        const char *open = strchr(text, '('), *close = strrchr(text, ')');
        if (!open || !close || std::string(open + 1, close).rfind("hub-pictures", 0) != 0) continue;
        // After the name: the state (field 3), then utime and stime are
        // fields 14 and 15.
        long utime = 0, stime = 0;
        if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) continue;
        ticks = (ticks < 0 ? 0 : ticks) + utime + stime;
    }
    closedir(dir);
    return ticks;
}

static Start measure_start(const std::string &api_base, const std::string &home) {
    Start s;
    Road road;
    road.home_dir = home;
    road.gpu_validation = false;
    road.wait_for_window = false;
    if (!road.start(api_base)) return s;
    auto began = std::chrono::steady_clock::now();
    auto seconds_since = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t - began).count();
    };
    long last_ticks = -1;
    auto last_work = began;
    bool measured = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = std::chrono::steady_clock::now();
        if (!road.running()) break;
        long ticks = picture_thread_ticks(road.pid);
        if (ticks != last_ticks) {
            last_ticks = ticks;
            last_work = now;
        }
        if (!measured && seconds_since(now) >= SECONDS) {
            measured = true;
            s.running = true;
            s.peak_mib = peak_mib(road.pid);
            std::vector<unsigned> times = road.frame_times();
            s.frames = times.size();
            for (unsigned us : times) s.longest_ms = std::max(s.longest_ms, us / 1000.0);
        }
        bool idle = last_ticks >= 0 && std::chrono::duration<double>(now - last_work).count() >= IDLE_SECONDS;
        if ((measured && idle) || seconds_since(now) >= LIMIT_SECONDS) break;
    }
    s.running = measured && road.running();
    if (s.running) {
        s.shown_s = seconds_since(last_work);
        s.picture_cpu_s = (double)last_ticks / (double)sysconf(_SC_CLK_TCK);
        s.settled_peak_mib = peak_mib(road.pid);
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
    int starts = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
    std::string only = argc > 2 ? argv[2] : "";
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
    if (!seed_projects(home, PROJECTS)) {
        fprintf(stderr, "the projects could not be written\n");
        return 1;
    }
    printf("%d projects with previews, the first %d s of each start, then until the pictures are in:\n", PROJECTS,
           SECONDS);
    const char *sizes[2] = {"512 x 320", "4096 x 4096"};
    for (const Kind &kind : KINDS) {
        if (!only.empty() && ("," + only + ",").find("," + std::string(kind.name) + ",") == std::string::npos)
            continue;
        std::string small = home + "/preview-small", large = home + "/preview-large";
        if (!write_preview(small, kind, 512, 320) || !write_preview(large, kind, 4096, 4096)) {
            fprintf(stderr, "the %s previews could not be written\n", kind.name);
            return 1;
        }
        std::vector<double> frames[2], peak[2], settled[2], shown[2], cpu[2];
        int ended[2] = {0, 0}, stalled[2] = {0, 0};
        for (int round = 0; round < starts * 2; round++) {
            int size = round % 2;
            if (!place_previews(home, size ? large : small)) {
                fprintf(stderr, "the previews could not be placed\n");
                return 1;
            }
            Start s = measure_start(ws.base, home);
            printf("  %-16s %-11s %4zu frames, longest %8.1f ms, peak resident %7.1f MiB (%7.1f MiB when shown), "
                   "every preview shown at %5.2f s (picture threads %5.2f s of CPU)%s\n",
                   kind.name, sizes[size], s.frames, s.longest_ms, s.peak_mib, s.settled_peak_mib, s.shown_s,
                   s.picture_cpu_s, s.running ? "" : ", ENDED");
            if (!s.running) {
                ended[size]++;
                continue;
            }
            if (s.longest_ms > 2000) stalled[size]++;
            frames[size].push_back((double)s.frames);
            peak[size].push_back(s.peak_mib);
            settled[size].push_back(s.settled_peak_mib);
            shown[size].push_back(s.shown_s);
            cpu[size].push_back(s.picture_cpu_s);
        }
        for (int size = 0; size < 2; size++)
            printf("%-16s %-11s median of %zu starts: %.0f frames, peak %.1f MiB (%.1f MiB when shown), every "
                   "preview shown at %.2f s; %d of %d starts had a frame over 2 s, %d ended\n",
                   kind.name, sizes[size], frames[size].size(), median(frames[size]), median(peak[size]),
                   median(settled[size]), median(shown[size]), stalled[size], starts, ended[size]);
        double f0 = median(frames[0]), f1 = median(frames[1]);
        double p0 = std::max(median(peak[0]), median(settled[0])), p1 = std::max(median(peak[1]), median(settled[1]));
        printf("%-16s large against small: peak memory %.2fx (goal at most %.1fx), frames in the first %d s %.2fx "
               "(goal at least 0.9x), every preview shown at %.2f s against %.2f s (picture threads %.2f s of CPU "
               "against %.2f s)\n",
               kind.name, p0 > 0 ? p1 / p0 : 0, kind.progressive ? 1.5 : 1.2, SECONDS, f0 > 0 ? f1 / f0 : 0,
               median(shown[1]), median(shown[0]), median(cpu[1]), median(cpu[0]));
        if (kind.progressive)
            printf("%-16s a 4096 x 4096 progressive picture's coefficients, held by its decoder: %.1f MiB (YCbCr "
                   "4:2:0, 2 bytes a coefficient)\n",
                   kind.name, (4096.0 * 4096 + 2 * 2048.0 * 2048) * 2 / (1 << 20));
    }
    return 0;
}
