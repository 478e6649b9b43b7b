// The hub as a user meets it, in a real window under Xvfb on lavapipe:
// - start to the first frame of the main page, fonts ready and the install
//   choice already stored (median of several starts);
// - idle on the main page: CPU use, context switches and resident
//   memory over a quiet stretch, windowed and headless;
// - hovering: the pointer moved back and forth over the rail's entries,
//   each frame's lane-0 time while it moves;
// - redrawing only what changed: the rail hovered and the page scrolled
//   with input every few milliseconds, in starts that alternate with ones
//   drawing every frame whole: intervals between drawn frames, their GPU
//   times and the pixels each redrew, and the hover's p99 against a
//   whole-window frame's;
// - headless: start to the first laid-out main page.
// Every frame's lane-0 time is printed as a histogram as well. Usage:
// build/bench/bench_hub_road [idle seconds, default 30]
// build/bench/bench_hub_road redraw [starts, default 8]: only the redraw
// figures, partial and whole starts alternating.
// JX_ROAD_PROGRAM=<another build's tolvar-studio> measures that build (the
// figures before a change, in the same run conditions).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/store/store_test_util.h"
#include "support/road_util.h"

using Clock = std::chrono::steady_clock;

struct ProcFigures {
    double cpu_seconds = 0;
    unsigned long long switches = 0;
    unsigned long rss_kib = 0;
};

static ProcFigures proc_figures(pid_t pid) {
    ProcFigures f;
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        f.cpu_seconds = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(tasks.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream st(tasks + "/" + e->d_name + "/status");
            std::string line;
            while (std::getline(st, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    f.switches += std::stoull(line.substr(line.find(':') + 1));
        }
        closedir(d);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stoul(line.substr(6));
    return f;
}

static void measure_idle(const char *title, Road &road, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ProcFigures a = proc_figures(road.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcFigures b = proc_figures(road.pid);
    printf("%s over %d s: CPU %.2f%%, %.0f context switches a second, resident %.1f MiB (%.1f MiB at the start)\n",
           title, seconds, 100.0 * (b.cpu_seconds - a.cpu_seconds) / seconds,
           (double)(b.switches - a.switches) / seconds, b.rss_kib / 1024.0, a.rss_kib / 1024.0);
}

// ---- redrawing only what changed ----

// One drawn frame as the program logs it (JX_FRAME_DAMAGE).
struct DrawnFrame {
    double at_ms = 0, gpu_ms = 0;
    unsigned long long pixels = 0;
};

static std::vector<DrawnFrame> drawn_frames(const std::string &path) {
    std::vector<DrawnFrame> out;
    std::ifstream in(path);
    unsigned long long at = 0, pixels = 0, gpu = 0;
    while (in >> at >> pixels >> gpu) out.push_back({at / 1000.0, gpu / 1000.0, pixels});
    return out;
}

static double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

// Intervals between drawn frames and their GPU times while the input kept
// coming, and the pixels each redrew.
struct RedrawFigures {
    size_t frames = 0;
    double interval_p50 = 0, interval_p99 = 0, gpu_p50 = 0, gpu_p99 = 0;
    double pixels_median = 0, pixels_max = 0;
};

static RedrawFigures redraw_figures(const std::vector<DrawnFrame> &frames) {
    RedrawFigures f;
    f.frames = frames.size();
    std::vector<double> intervals, gpu, pixels;
    for (size_t i = 0; i < frames.size(); i++) {
        if (i > 0) intervals.push_back(frames[i].at_ms - frames[i - 1].at_ms);
        gpu.push_back(frames[i].gpu_ms);
        pixels.push_back((double)frames[i].pixels);
    }
    f.interval_p50 = percentile(intervals, 0.5);
    f.interval_p99 = percentile(intervals, 0.99);
    f.gpu_p50 = percentile(gpu, 0.5);
    f.gpu_p99 = percentile(gpu, 0.99);
    f.pixels_median = percentile(pixels, 0.5);
    f.pixels_max = pixels.empty() ? 0 : *std::max_element(pixels.begin(), pixels.end());
    return f;
}

static void print_redraw(const char *what, const char *how, const RedrawFigures &f) {
    printf("  %-6s %-22s %4zu drawn frames, interval p50 %6.2f ms p99 %6.2f ms, GPU p50 %6.2f ms p99 %6.2f ms, "
           "pixels redrawn median %.0f max %.0f\n",
           what, how, f.frames, f.interval_p50, f.interval_p99, f.gpu_p50, f.gpu_p99, f.pixels_median, f.pixels_max);
}

// The frames one gesture drew: `gesture` runs with input coming every
// few milliseconds, as a pointer moving or a wheel turning does.
static RedrawFigures drawn_during(const std::string &log, const std::function<void(int)> &gesture) {
    size_t before = drawn_frames(log).size();
    for (int i = 0; i < 80; i++) gesture(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<DrawnFrame> frames = drawn_frames(log);
    frames.erase(frames.begin(), frames.begin() + (long)std::min(before, frames.size()));
    return redraw_figures(frames);
}

struct RedrawRun {
    RedrawFigures hover, scroll;
    bool ok = false;
};

// How a start draws and presents: only what changed, put into the window by
// the program itself (a CPU device's default) or presented through the
// swapchain, or every frame whole through the swapchain.
enum RedrawKind { REDRAW_PUT = 0, REDRAW_SWAPCHAIN = 1, REDRAW_WHOLE = 2, REDRAW_KINDS = 3 };
static const char *const REDRAW_KIND_NAMES[REDRAW_KINDS] = {"changed, put", "changed, swapchain", "whole, swapchain"};

// A start of the program on its main page, hovering the rail back and forth
// and scrolling the page, drawn and presented as `kind` says.
static RedrawRun measure_redraw(const std::string &api_base, const std::string &home, RedrawKind kind) {
    RedrawRun run;
    Road road;
    road.home_dir = home;
    // Timed as people run it: the validation layer would add its own work
    // to every recorded frame of both kinds.
    road.gpu_validation = false;
    std::string log = road.home.join("damage.txt");
    std::vector<std::string> env = {"JX_FRAME_DAMAGE=" + log};
    if (kind == REDRAW_WHOLE) env.push_back("JX_FULL_REDRAW=1");
    if (kind != REDRAW_PUT) env.push_back("JX_PRESENT=swapchain");
    RoadBox a, b;
    if (!road.start(api_base, env) || !road.find(road_idi("Nav", 0), &a, 30000) || !road.find(road_idi("Nav", 2), &b, 20000)) {
        printf("redraw: the main page did not show\n");
        return run;
    }
    if (!road.settle(10)) return run;
    run.hover = drawn_during(log, [&](int i) {
        const RoadBox &over = i % 2 ? a : b;
        road.move_to(over.x + over.w / 2, over.y + over.h / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    road.move_to(700, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.scroll = drawn_during(log, [&](int i) {
        road.scroll(i % 20 < 10 ? 1 : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    road.close_window();
    road.wait_exit(20000);
    run.ok = true;
    return run;
}

// Partial and whole redraws alternate over `starts` starts, in one run.
static void measure_redraws(const std::string &api_base, const std::string &home, int starts) {
    printf("hover and scroll, a frame redrawing only what changed (put by the program or presented through the "
           "swapchain) against one drawn whole (JX_FULL_REDRAW=1) through the swapchain:\n");
    std::vector<RedrawFigures> hover[REDRAW_KINDS], scroll[REDRAW_KINDS];
    for (int round = 0; round < starts * REDRAW_KINDS; round++) {
        RedrawKind kind = (RedrawKind)(round % REDRAW_KINDS);
        RedrawRun r = measure_redraw(api_base, home, kind);
        if (!r.ok) continue;
        print_redraw("hover", REDRAW_KIND_NAMES[kind], r.hover);
        print_redraw("scroll", REDRAW_KIND_NAMES[kind], r.scroll);
        hover[kind].push_back(r.hover);
        scroll[kind].push_back(r.scroll);
    }
    if (hover[REDRAW_PUT].empty() || hover[REDRAW_SWAPCHAIN].empty() || hover[REDRAW_WHOLE].empty()) return;
    // Each start's p99 against the other kind's, as the worst start and as
    // the median start (the steadier figure on a busy machine).
    auto ratio = [](const char *what, const std::vector<RedrawFigures> &part, const std::vector<RedrawFigures> &whole,
                    double RedrawFigures::*field) {
        std::vector<double> p, w;
        for (const RedrawFigures &f : part) p.push_back(f.*field);
        for (const RedrawFigures &f : whole) w.push_back(f.*field);
        if (p.empty() || w.empty()) return;
        double pw = *std::max_element(p.begin(), p.end()), ww = *std::max_element(w.begin(), w.end());
        double pm = percentile(p, 0.5), wm = percentile(w, 0.5);
        printf("  %s: worst start %.2f / %.2f ms = %.2f, median start %.2f / %.2f ms = %.2f\n", what, pw, ww,
               ww > 0 ? pw / ww : 0, pm, wm, wm > 0 ? pm / wm : 0);
    };
    for (RedrawKind kind : {REDRAW_PUT, REDRAW_SWAPCHAIN}) {
        printf("hover p99, %s, against a whole-window frame's (goal at most 0.25):\n", REDRAW_KIND_NAMES[kind]);
        ratio("GPU time", hover[kind], hover[REDRAW_WHOLE], &RedrawFigures::gpu_p99);
        ratio("interval", hover[kind], hover[REDRAW_WHOLE], &RedrawFigures::interval_p99);
        ratio("interval p50", hover[kind], hover[REDRAW_WHOLE], &RedrawFigures::interval_p50);
        printf("scroll p99, %s, against a whole-window frame's:\n", REDRAW_KIND_NAMES[kind]);
        ratio("GPU time", scroll[kind], scroll[REDRAW_WHOLE], &RedrawFigures::gpu_p99);
        ratio("interval", scroll[kind], scroll[REDRAW_WHOLE], &RedrawFigures::interval_p99);
    }
}

// Lane-0 time of the frames while hovering (the pixels they redraw are in
// the redraw figures).
static void measure_hover(Road &road) {
    RoadBox a, b;
    if (!road.find(road_idi("Nav", 0), &a, 20000) || !road.find(road_idi("Nav", 2), &b, 20000)) {
        printf("hover: the rail was not found\n");
        return;
    }
    size_t before = road.frame_times().size();
    for (int i = 0; i < 60; i++) {
        const RoadBox &over = i % 2 ? a : b;
        road.move_to(over.x + over.w / 2, over.y + over.h / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<unsigned> times = road.frame_times();
    times.erase(times.begin(), times.begin() + (long)std::min(before, times.size()));
    road_print_frame_times("frames while hovering the rail (lane 0)", times);
}

int main(int argc, char **argv) {
    bool redraw_only = argc > 1 && std::string(argv[1]) == "redraw";
    int idle_seconds = argc > 1 && !redraw_only ? atoi(argv[1]) : 30;
    WebService ws;
    if (!ws.start({"--jxbuild", binary_dir() + "/tools/jxbuild"})) {
        fprintf(stderr, "the stand-in web service did not start\n");
        return 1;
    }

    // A first session stores the install choice.
    Road first;
    RoadBox shell;
    if (!first.start(ws.base) || !first.click("InstallSkip", 30000) || !first.find(road_idi("Nav", 0), &shell, 20000)) {
        fprintf(stderr, "the first session did not reach the main page\n%s", first.log().c_str());
        return 1;
    }
    first.close_window();
    first.wait_exit(20000);
    if (redraw_only) {
        measure_redraws(ws.base, first.home.path, argc > 2 ? std::max(2, atoi(argv[2])) : 8);
        return 0;
    }

    // Later starts: straight to the main page.
    std::vector<double> starts;
    for (int i = 0; i < 5; i++) {
        Road again;
        again.home_dir = first.home.path;
        auto began = Clock::now();
        RoadBox box;
        // Main opens on Engine Versions while no engine is installed: the
        // rail marks the main page's first frame either way.
        if (!again.start(ws.base) || !again.find(road_idi("Nav", 0), &box, 30000)) {
            fprintf(stderr, "a later start did not reach the main page\n");
            return 1;
        }
        starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (i == 0) {
            size_t before = again.frame_times().size();
            measure_idle("idle on the main page, windowed", again, idle_seconds);
            std::vector<unsigned> idle = again.frame_times();
            idle.erase(idle.begin(), idle.begin() + (long)std::min(before, idle.size()));
            road_print_frame_times("frames while idle (lane 0)", idle);
            measure_hover(again);
        }
        again.close_window();
        again.wait_exit(20000);
    }
    measure_redraws(ws.base, first.home.path, 4);
    std::sort(starts.begin(), starts.end());
    printf("start to the first frame of the main page: median %.0f ms (fastest %.0f, slowest %.0f; goal 400)\n",
           starts[starts.size() / 2], starts.front(), starts.back());

    Road headless;
    headless.home_dir = first.home.path;
    RoadBox box;
    auto headless_began = Clock::now();
    if (!headless.start_headless(ws.base) || !headless.find(road_idi("Nav", 0), &box, 30000)) {
        fprintf(stderr, "the headless run did not reach the main page\n");
        return 1;
    }
    printf("headless: start to the first laid-out main page %.0f ms\n",
           std::chrono::duration<double, std::milli>(Clock::now() - headless_began).count());
    measure_idle("idle on the main page, headless", headless, idle_seconds);
    return 0;
}
