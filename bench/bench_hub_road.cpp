// The hub as a user meets it, in a real window under Xvfb on lavapipe:
// - start to the first frame of the main page, fonts ready and the install
//   choice already stored (median of several starts);
// - idle on the main page: CPU use, context switches and resident
//   memory over a quiet stretch, windowed and headless;
// - hovering: the pointer moved back and forth over the rail's entries,
//   each frame's lane-0 time while it moves;
// - the gestures, on a returning user's grid of 30 projects, in starts that
//   alternate three kinds (only what changed, put into the window by the
//   program; only what changed, through the swapchain; every frame whole,
//   through the swapchain): hovering cards, sweeping the pointer across two
//   rows of six cards, scrolling the grid (and one notch's latency: to the
//   first frame that moved, to the last one shown; and the pixels its
//   frames redrew) and typing 20
//   characters into the search field, each with the interval between
//   drawn frames, the main thread's wait on the device per frame, each
//   frame's own GPU time, the draws and instances it submitted, and one
//   step at a time the pixels it
//   changed on the screen (read with xwd) against the pixels its largest
//   frame redrew, and the frames drawn against those shown with how many
//   were in flight; the caret's frames, and idle CPU and context switches
//   with the field focused against unfocused;
// - headless: start to the first laid-out main page.
// Every frame's lane-0 time is printed as a histogram as well. Usage:
// build/bench/bench_hub_road [idle seconds, default 30]
// build/bench/bench_hub_road redraw [starts of each kind, default 3]
// [idle seconds, default 10]: only the gestures.
// build/bench/bench_hub_road cards: only whole frames with 0, 1, 2 and 6
// project cards on the screen.
// build/bench/bench_hub_road depths [starts of each kind, default 2]: only
// one notch taken at 0, 2 .. 16 notches deep, put and through the swapchain.
// Each start's line gives the whole frames of each depth's notch; a notch
// that logged no frame is taken again, and one that never did shows "-", is
// not measured and is counted among the readings dropped.
// build/bench/bench_hub_road idle [starts, default 3] [idle seconds, default
// 10]: only the windowed idle figures, each start's and their median.
// Runs from any folder (the build's paths are built in).
// JX_ROAD_PROGRAM=<another build's tolvar-studio> measures that build (the
// figures before a change, in the same run conditions).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "bench_hub_seed.h"
#include "bench_screen.h"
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
    f.cpu_seconds = std::max(0.0, process_cpu_seconds(pid));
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

// Returns the resident MiB at the end.
static double measure_idle(const char *title, Road &road, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ProcFigures a = proc_figures(road.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcFigures b = proc_figures(road.pid);
    printf("%s over %d s: CPU %.2f%%, %.0f context switches a second, resident %.1f MiB (%.1f MiB at the start)\n",
           title, seconds, 100.0 * (b.cpu_seconds - a.cpu_seconds) / seconds,
           (double)(b.switches - a.switches) / seconds, b.rss_kib / 1024.0, a.rss_kib / 1024.0);
    return b.rss_kib / 1024.0;
}

// ---- the gestures, drawn as each kind draws and presents ----

// One drawn frame as the program logs it (JX_FRAME_DAMAGE): the pixels are
// the rectangle its commands were drawn into; the draws and instances what
// it submitted; the wait what the main thread waited on the device in the
// frame's begin and end; the GPU time that of the frame itself and the
// shown time when its put was done or its present returned (negative while
// unknown). A build from before these figures logs the time, the pixels and
// the GPU time of an earlier frame, and waited for each frame to be shown
// before it drew the next: its shown time is its drawn time.
struct DrawnFrame {
    double at_ms = 0, gpu_ms = -1, wait_ms = -1, shown_ms = -1;
    double latency_ms = -1; // from drawn to shown
    unsigned long long pixels = 0;
    double draws = -1, instances = -1;
};

static std::vector<DrawnFrame> drawn_frames(const std::string &path) {
    std::vector<DrawnFrame> out;
    std::map<unsigned long long, double> gpu_of, shown_of;
    std::vector<unsigned long long> frame_of;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.rfind("f ", 0) == 0) {
            std::string tag;
            unsigned long long at = 0, pixels = 0, frame = 0, draws = 0, instances = 0, wait = 0;
            if (!(fields >> tag >> at >> pixels >> frame >> draws >> instances >> wait)) continue;
            DrawnFrame f;
            f.at_ms = at / 1000.0;
            f.pixels = pixels;
            f.draws = (double)draws;
            f.instances = (double)instances;
            f.wait_ms = wait / 1000.0;
            out.push_back(f);
            frame_of.push_back(frame);
        } else if (line.rfind("g ", 0) == 0) {
            std::string tag;
            unsigned long long frame = 0, gpu = 0;
            if (fields >> tag >> frame >> gpu) gpu_of[frame] = gpu / 1000.0;
        } else if (line.rfind("s ", 0) == 0) {
            std::string tag;
            unsigned long long frame = 0, at = 0;
            if (fields >> tag >> frame >> at) shown_of[frame] = at / 1000.0;
        } else {
            unsigned long long at = 0, pixels = 0, gpu = 0;
            if (!(fields >> at >> pixels >> gpu)) continue;
            DrawnFrame f;
            f.at_ms = at / 1000.0;
            f.pixels = pixels;
            f.gpu_ms = gpu / 1000.0;
            f.shown_ms = f.at_ms;
            out.push_back(f);
            frame_of.push_back(0);
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        auto g = gpu_of.find(frame_of[i]);
        if (frame_of[i] && g != gpu_of.end()) out[i].gpu_ms = g->second;
        auto s = shown_of.find(frame_of[i]);
        if (frame_of[i] && s != shown_of.end()) {
            out[i].shown_ms = s->second;
            out[i].latency_ms = s->second - out[i].at_ms;
        }
    }
    return out;
}

static double percentile(std::vector<double> v, double q) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

// The middle value, the two middle ones averaged for an even count.
static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one gesture cost: the intervals between the frames it drew while
// its input kept coming, their GPU times, the pixels each frame redrew, and
// the pixels one step of it changed on the screen.
struct Gesture {
    size_t frames = 0;
    double interval_p50 = 0, interval_p99 = 0, gpu_p50 = 0; // between frames shown
    double drawn_interval_p50 = 0; // between frames drawn by the main thread
    double latency_p50 = 0, latency_p99 = 0; // from a frame drawn to the frame shown
    double wait_p50 = 0, wait_p99 = 0, draws_p50 = 0, draws_max = 0, instances_p50 = 0;
    double redrawn_median = 0, redrawn_max = 0;
    double changed = 0; // on the screen, one step (median of the steps)
    double redrawn_step = 0; // the largest frame of a step (median of the steps)
    size_t shown = 0; // of the frames drawn, those whose showing was recorded
    double in_flight_p50 = 0, in_flight_max = 0; // frames drawn and not yet shown as each one is drawn
};

static void add_frames(Gesture &g, const std::vector<DrawnFrame> &frames) {
    g.frames = frames.size();
    std::vector<double> intervals, drawn_intervals, gpu, pixels, wait, draws, instances, latency;
    double last_shown = -1;
    for (size_t i = 0; i < frames.size(); i++) {
        if (i > 0) drawn_intervals.push_back(frames[i].at_ms - frames[i - 1].at_ms);
        if (frames[i].shown_ms >= 0) {
            if (last_shown >= 0) intervals.push_back(frames[i].shown_ms - last_shown);
            last_shown = frames[i].shown_ms;
        }
        gpu.push_back(frames[i].gpu_ms);
        pixels.push_back((double)frames[i].pixels);
        wait.push_back(frames[i].wait_ms);
        latency.push_back(frames[i].latency_ms);
        draws.push_back(frames[i].draws);
        instances.push_back(frames[i].instances);
        if (frames[i].shown_ms >= 0) g.shown++;
    }
    std::vector<double> in_flight;
    for (size_t i = 0; i < frames.size(); i++) {
        double waiting = 0;
        for (size_t j = 0; j < i; j++)
            if (frames[j].shown_ms < 0 || frames[j].shown_ms > frames[i].at_ms) waiting++;
        in_flight.push_back(waiting);
    }
    g.in_flight_p50 = percentile(in_flight, 0.5);
    g.in_flight_max = in_flight.empty() ? 0 : *std::max_element(in_flight.begin(), in_flight.end());
    g.interval_p50 = percentile(intervals, 0.5);
    g.interval_p99 = percentile(intervals, 0.99);
    g.drawn_interval_p50 = percentile(drawn_intervals, 0.5);
    g.latency_p50 = percentile(latency, 0.5);
    g.latency_p99 = percentile(latency, 0.99);
    g.gpu_p50 = percentile(gpu, 0.5);
    g.wait_p50 = percentile(wait, 0.5);
    g.wait_p99 = percentile(wait, 0.99);
    g.draws_p50 = percentile(draws, 0.5);
    g.draws_max = percentile(draws, 1.0);
    g.instances_p50 = percentile(instances, 0.5);
    g.redrawn_median = percentile(pixels, 0.5);
    g.redrawn_max = pixels.empty() ? 0 : *std::max_element(pixels.begin(), pixels.end());
}

static std::vector<DrawnFrame> frames_since(const std::string &log, size_t before) {
    std::vector<DrawnFrame> frames = drawn_frames(log);
    frames.erase(frames.begin(), frames.begin() + (long)std::min(before, frames.size()));
    return frames;
}

// The frames one gesture drew: `gesture` runs with input coming every few
// milliseconds, as a pointer moving, a wheel turning or typing does.
static std::vector<DrawnFrame> drawn_during(const std::string &log, int steps, const std::function<void(int)> &gesture) {
    size_t before = drawn_frames(log).size();
    for (int i = 0; i < steps; i++) gesture(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return frames_since(log, before);
}

// Waits until no frame was drawn for `quiet_ms` (at most `most_ms`: a
// focused field's caret never lets it be quiet for long).
static void wait_quiet(const std::string &log, int quiet_ms, int most_ms = 10000) {
    size_t count = drawn_frames(log).size();
    auto last = Clock::now(), end = Clock::now() + std::chrono::milliseconds(most_ms);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t now = drawn_frames(log).size();
        if (now != count) {
            count = now;
            last = Clock::now();
        } else if (Clock::now() - last >= std::chrono::milliseconds(quiet_ms)) {
            return;
        }
    }
}

// One step at a time, the screen read before and after: the pixels it
// changed against the largest frame it drew.
static void measure_steps(Gesture &g, Road &road, const std::string &log, int steps,
                          const std::function<void(int)> &undo, const std::function<void(int)> &step,
                          int most_ms = 10000) {
    std::vector<double> changed, redrawn;
    std::string window = "-id " + std::to_string(road.window);
    for (int i = 0; i < steps; i++) {
        undo(i);
        wait_quiet(log, 600, most_ms);
        ScreenImage before = screen_capture(road.x.name(), window);
        size_t count = drawn_frames(log).size();
        step(i);
        wait_quiet(log, 600, most_ms);
        ScreenImage after = screen_capture(road.x.name(), window);
        double largest = 0;
        for (const DrawnFrame &f : frames_since(log, count)) largest = std::max(largest, (double)f.pixels);
        if (!before.valid() || !after.valid()) continue;
        changed.push_back((double)screen_changed_pixels(before, after));
        redrawn.push_back(largest);
    }
    g.changed = median(changed);
    g.redrawn_step = median(redrawn);
}

struct KindRun {
    Gesture hover, sweep, scroll, typing, caret;
    double idle_cpu_unfocused = -1, idle_cpu_focused = -1;
    double idle_switches_unfocused = -1, idle_switches_focused = -1; // context switches a second, every thread
    // One notch of the wheel: to the first frame the program logged, and to
    // the last line it logged for the glide.
    double notch_first_ms = -1, notch_last_ms = -1;
    // The notch's frames: the pixels they redrew together (median of the
    // notches), and of the frames after each notch's first, the share that
    // redrew at most a quarter of the window.
    double notch_pixels = -1, notch_small_share = -1;
    // One notch taken at each depth of the page (0, 2, ... 16 notches
    // down): its whole frames, the pixels its frames redrew together, and
    // the CPU the program spent on it (-1 each for a notch not measured: no
    // frame was logged for it in any of its tries); of all the depths'
    // frames after each notch's first, the share that redrew at most a
    // tenth of the window.
    std::vector<int> depth_whole_frames;
    std::vector<double> depth_pixels, depth_cpu_ms, depth_largest;
    int window_w = 0, window_h = 0;
    double depth_tenth_share = -1;
    int depth_tries_again = 0; // notches taken again after one that logged no frame
    std::vector<int> depth_not_measured; // the depths of the notches not measured
    // The share of them that redrew at most a tenth of the window.
    double notch_tenth_share = -1;
    bool ok = false;
};

// How a start draws and presents: only what changed, put into the window by
// the program itself (a CPU device's default) or presented through the
// swapchain, or every frame whole through the swapchain.
enum RedrawKind { REDRAW_PUT = 0, REDRAW_SWAPCHAIN = 1, REDRAW_WHOLE = 2, REDRAW_KINDS = 3 };
static const char *const REDRAW_KIND_NAMES[REDRAW_KINDS] = {"changed, put", "changed, swapchain", "whole, swapchain"};

static double cpu_percent_over(Road &road, int seconds, double *switches_a_second = nullptr) {
    ProcFigures a = proc_figures(road.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcFigures b = proc_figures(road.pid);
    if (switches_a_second) *switches_a_second = (double)(b.switches - a.switches) / seconds;
    return 100.0 * (b.cpu_seconds - a.cpu_seconds) / seconds;
}


// The depths one notch is taken at, in notches from the top.
static const int NOTCH_DEPTHS[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
// How long a notch's first frame may take to reach the log: generous, so a
// loaded machine only makes the reading later.
constexpr int NOTCH_FIRST_FRAME_MS = 10000;
// A notch that logged no frame is taken again from the top this many times
// in all; one that never did is not measured, never read as 0 pixels.
constexpr int NOTCH_TRIES = 3;

// Waits until the log holds more than `before` drawn frames; false when
// none came within `ms`. The file's size is watched, and parsed again only
// when it grew.
static bool wait_first_frame(const std::string &log, size_t before, int ms) {
    auto size_of = [&] {
        std::error_code ec;
        uintmax_t size = std::filesystem::file_size(log, ec);
        return ec ? 0 : size;
    };
    uintmax_t seen = size_of();
    if (drawn_frames(log).size() > before) return true;
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uintmax_t now = size_of();
        if (now == seen) continue;
        seen = now;
        if (drawn_frames(log).size() > before) return true;
    }
    return false;
}

// One notch down at each depth: back to the top, down to the depth, then
// the notch, its frames read from the log once its first has come and they
// stop coming. A notch whose frame never came is taken again from the top.
static void measure_depths(KindRun &run, Road &road, const std::string &log) {
    double window = road.window_size(&run.window_w, &run.window_h) ? (double)run.window_w * run.window_h : 0;
    size_t after_first = 0, tenth = 0;
    for (int depth : NOTCH_DEPTHS) {
        bool measured = false;
        for (int attempt = 0; attempt < NOTCH_TRIES && !measured; attempt++) {
            if (attempt > 0) run.depth_tries_again++;
            road.scroll(-30);
            wait_quiet(log, 600);
            road.scroll(depth);
            wait_quiet(log, 600);
            size_t before = drawn_frames(log).size();
            ProcFigures cpu_before = proc_figures(road.pid);
            road.scroll(1);
            if (!wait_first_frame(log, before, NOTCH_FIRST_FRAME_MS)) continue;
            wait_quiet(log, 600);
            double cpu_ms = 1000.0 * (proc_figures(road.pid).cpu_seconds - cpu_before.cpu_seconds);
            std::vector<DrawnFrame> frames = frames_since(log, before);
            int whole = 0;
            double sum = 0, largest = 0;
            for (size_t k = 0; k < frames.size(); k++) {
                sum += (double)frames[k].pixels;
                largest = std::max(largest, (double)frames[k].pixels);
                // Whole: the scrolled page drawn again (it is 88% of the window).
                whole += window > 0 && (double)frames[k].pixels >= 0.8 * window;
                if (k == 0) continue;
                after_first++;
                tenth += window > 0 && (double)frames[k].pixels <= window / 10;
            }
            run.depth_whole_frames.push_back(whole);
            run.depth_pixels.push_back(sum);
            run.depth_largest.push_back(largest);
            run.depth_cpu_ms.push_back(cpu_ms);
            measured = true;
        }
        if (measured) continue;
        run.depth_not_measured.push_back(depth);
        run.depth_whole_frames.push_back(-1);
        run.depth_pixels.push_back(-1);
        run.depth_largest.push_back(-1);
        run.depth_cpu_ms.push_back(-1);
    }
    run.depth_tenth_share = after_first ? (double)tenth / (double)after_first : 1;
}

// A reading, or "-" for a notch not measured.
static void print_reading(double value) {
    if (value < 0) printf(" -");
    else printf(" %.0f", value);
}

static void print_depths(const char *how, const KindRun &r) {
    printf("  depths %-19s whole frames (at least 0.8x the window) of one notch at 0, 2 .. 16 notches deep:", how);
    for (int w : r.depth_whole_frames) print_reading(w);
    printf("; pixels a notch:");
    for (double p : r.depth_pixels) print_reading(p);
    printf("; largest frame:");
    for (double p : r.depth_largest) print_reading(p);
    printf("; CPU a notch ms:");
    for (double c : r.depth_cpu_ms) print_reading(c);
    printf("; frames after the first at most a tenth of the %dx%d window %.2f", r.window_w, r.window_h,
           r.depth_tenth_share);
    if (r.depth_tries_again) printf("; notches taken again after no frame: %d", r.depth_tries_again);
    if (!r.depth_not_measured.empty()) {
        printf("; not measured (no frame logged in %d tries) at depth", NOTCH_TRIES);
        for (int depth : r.depth_not_measured) printf(" %d", depth);
    }
    printf("\n");
}

// A start on the project grid: hover cards, scroll the grid, idle unfocused
// and with the search field focused (the caret's frames), then type 20
// characters, drawn and presented as `kind` says.
static KindRun measure_kind(const std::string &api_base, const std::string &home, RedrawKind kind, int idle_seconds,
                            bool depths_only = false) {
    KindRun run;
    Road road;
    road.home_dir = home;
    // Timed as people run it: the validation layer would add its own work
    // to every recorded frame of every kind.
    road.gpu_validation = false;
    std::string log = road.home.join("damage.txt");
    std::vector<std::string> env = {"JX_FRAME_DAMAGE=" + log};
    if (kind == REDRAW_WHOLE) env.push_back("JX_FULL_REDRAW=1");
    if (kind != REDRAW_PUT) env.push_back("JX_PRESENT=swapchain");
    RoadBox a, b, grid, field, header;
    if (!road.start(api_base, env) || !road.click(road_idi("Nav", 0), 30000) || !road.find(road_idi("Card", 0), &a, 30000) ||
        !road.find(road_idi("Card", 1), &b, 20000) || !road.find("ProjectGrid", &grid, 20000) ||
        !road.find("SearchField", &field, 20000) || !road.find("ProjectsHeader", &header, 20000)) {
        printf("%s: the project grid did not show\n%s", REDRAW_KIND_NAMES[kind], road.log().c_str());
        return run;
    }
    // The stand-in offers a newer hub: its card goes away, as a user
    // answering "Later" would have it.
    RoadBox later;
    if (road.find("UpdateLater", &later, 5000) && !road.click("UpdateLater", 5000)) return run;
    if (!road.settle(10)) return run;
    auto centre = [&](const RoadBox &r) { road.move_to(r.x + r.w / 2, r.y + r.h / 2); };
    // Off every card: the header's left end holds only the title.
    auto park = [&] { road.move_to(header.x + 4, header.y + header.h / 2); };
    if (depths_only) {
        centre(grid);
        wait_quiet(log, 600);
        measure_depths(run, road, log);
        road.close_window();
        road.wait_exit(20000);
        run.ok = true;
        return run;
    }

    add_frames(run.hover, drawn_during(log, 80, [&](int i) {
        centre(i % 2 ? a : b);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }));
    measure_steps(run.hover, road, log, 3, [&](int) { park(); }, [&](int i) { centre(i % 2 ? a : b); });

    // Across two rows of six cards, left to right, a few moves over each.
    std::vector<RoadBox> cards;
    for (unsigned i = 0; i < 12; i++) {
        RoadBox c;
        if (!road.find(road_idi("Card", i), &c, 2000)) break;
        cards.push_back(c);
    }
    if (cards.size() < 12) printf("%s: %zu cards to sweep\n", REDRAW_KIND_NAMES[kind], cards.size());
    park();
    wait_quiet(log, 600);
    add_frames(run.sweep, drawn_during(log, (int)cards.size() * 4, [&](int i) {
        const RoadBox &c = cards[(size_t)i / 4];
        road.move_to(c.x + c.w * (0.2f + 0.2f * (float)(i % 4)), c.y + c.h / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }));

    centre(grid);
    wait_quiet(log, 600);
    add_frames(run.scroll, drawn_during(log, 80, [&](int i) {
        road.scroll(i % 20 < 10 ? 1 : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }));
    measure_steps(run.scroll, road, log, 3, [&](int) {}, [&](int i) { road.scroll(i % 2 ? -1 : 1); });
    {
        // Read on this clock: the moments the frame log grew after the notch
        // (a frame's line is written once its GPU frame ended; a shown line
        // once a later frame ended or the window took it).
        std::vector<double> first, last, pixels;
        int window_w = 0, window_h = 0;
        double quarter = road.window_size(&window_w, &window_h) ? window_w * window_h / 4.0 : 0;
        double tenth_of_window = window_w * window_h / 10.0;
        size_t after_first = 0, small = 0, tenth = 0;
        for (int i = 0; i < 4; i++) {
            wait_quiet(log, 600);
            size_t frames_before = drawn_frames(log).size();
            auto size_of = [&] {
                std::error_code ec;
                return std::filesystem::file_size(log, ec);
            };
            uintmax_t size = size_of();
            auto notch = Clock::now(), changed = notch, end = notch + std::chrono::seconds(5);
            double first_ms = -1;
            road.scroll(i % 2 ? -1 : 1);
            while (Clock::now() < end && Clock::now() - changed < std::chrono::milliseconds(600)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                uintmax_t now = size_of();
                if (now == size) continue;
                size = now;
                changed = Clock::now();
                if (first_ms < 0) first_ms = std::chrono::duration<double, std::milli>(changed - notch).count();
            }
            if (first_ms < 0) continue;
            std::vector<DrawnFrame> frames = frames_since(log, frames_before);
            double sum = 0;
            for (size_t k = 0; k < frames.size(); k++) {
                sum += (double)frames[k].pixels;
                if (k == 0) continue;
                after_first++;
                small += (double)frames[k].pixels <= quarter;
                tenth += (double)frames[k].pixels <= tenth_of_window;
            }
            pixels.push_back(sum);
            first.push_back(first_ms);
            last.push_back(std::chrono::duration<double, std::milli>(changed - notch).count());
        }
        if (!first.empty()) {
            run.notch_first_ms = median(first);
            run.notch_last_ms = median(last);
            run.notch_pixels = median(pixels);
            run.notch_small_share = after_first ? (double)small / (double)after_first : 1;
            run.notch_tenth_share = after_first ? (double)tenth / (double)after_first : 1;
        }
    }

    measure_depths(run, road, log);

    road.scroll(-30); // back to the top, where the search field is
    park();
    wait_quiet(log, 1500);
    run.idle_cpu_unfocused = cpu_percent_over(road, idle_seconds, &run.idle_switches_unfocused);
    // Focused once the caret draws frames of its own (a click that landed
    // while the page still moved is given again).
    for (int attempt = 0;; attempt++) {
        if (attempt == 3 || !road.click("SearchField", 20000)) {
            printf("%s: the search field took no focus\n", REDRAW_KIND_NAMES[kind]);
            return run;
        }
        park();
        wait_quiet(log, 300, 3000);
        size_t seen = drawn_frames(log).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (drawn_frames(log).size() > seen) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t before = drawn_frames(log).size();
    run.idle_cpu_focused = cpu_percent_over(road, idle_seconds, &run.idle_switches_focused);
    add_frames(run.caret, frames_since(log, before));
    // The caret's change: the largest difference between screens read a
    // little apart over two seconds (it shows, fades and hides in that time).
    {
        std::string window = "-id " + std::to_string(road.window);
        ScreenImage last = screen_capture(road.x.name(), window);
        unsigned long long most = 0;
        for (int i = 0; i < 16; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            ScreenImage now = screen_capture(road.x.name(), window);
            if (last.valid() && now.valid()) most = std::max(most, screen_changed_pixels(last, now));
            last = now;
        }
        run.caret.changed = (double)most;
        run.caret.redrawn_step = run.caret.redrawn_median;
    }

    // Letters no project name holds: the first one empties the grid, the
    // other 19 change the field alone, as typing into a search mostly does.
    const std::string letters = "zqxjzqxjzqxjzqxjzqxj";
    add_frames(run.typing, drawn_during(log, 1, [&](int) { (void)road.type(letters); }));
    measure_steps(run.typing, road, log, 3, [&](int) {}, [&](int) { (void)road.type("q"); }, 1500);
    road.close_window();
    road.wait_exit(20000);
    run.ok = true;
    return run;
}

static void print_gesture(const char *what, const char *how, const Gesture &g) {
    printf("  %-6s %-19s %4zu frames, interval shown p50 %7.2f ms p99 %7.2f ms (drawn p50 %7.2f ms), drawn to shown "
           "p50 %6.2f ms p99 %6.2f ms, main thread's wait p50 %6.2f ms p99 %6.2f ms, GPU of the frame p50 %6.2f ms, "
           "draws p50 %.0f max %.0f, instances p50 %.0f, pixels redrawn a frame median %.0f max %.0f; one step: "
           "changed %.0f px on screen, largest frame redrew %.0f px (%.1fx); drawn %zu shown %zu, in flight p50 "
           "%.0f max %.0f\n",
           what, how, g.frames, g.interval_p50, g.interval_p99, g.drawn_interval_p50, g.latency_p50, g.latency_p99,
           g.wait_p50, g.wait_p99, g.gpu_p50, g.draws_p50,
           g.draws_max, g.instances_p50, g.redrawn_median, g.redrawn_max, g.changed, g.redrawn_step,
           g.changed > 0 ? g.redrawn_step / g.changed : 0, g.frames, g.shown, g.in_flight_p50, g.in_flight_max);
}

// The kinds alternate over `starts` starts each, in one run; ratios of the
// starts' medians.
static void measure_redraws(const std::string &api_base, const std::string &home, int starts, int idle_seconds) {
    printf("30 projects: hover cards, scroll the grid, caret and idle with the search field focused, type 20 "
           "characters; only what changed (put by the program, or through the swapchain) against whole frames "
           "(JX_FULL_REDRAW=1) through the swapchain, %d starts each, alternating:\n", starts);
    std::vector<KindRun> runs[REDRAW_KINDS];
    for (int round = 0; round < starts * REDRAW_KINDS; round++) {
        RedrawKind kind = (RedrawKind)(round % REDRAW_KINDS);
        KindRun r = measure_kind(api_base, home, kind, idle_seconds);
        if (!r.ok) continue;
        print_gesture("hover", REDRAW_KIND_NAMES[kind], r.hover);
        print_gesture("sweep", REDRAW_KIND_NAMES[kind], r.sweep);
        print_gesture("scroll", REDRAW_KIND_NAMES[kind], r.scroll);
        printf("  notch  %-19s one notch to the first frame logged %.1f ms, to the last %.1f ms; pixels redrawn %.0f, "
               "frames after the first at most a quarter of the window %.2f, at most a tenth %.2f\n",
               REDRAW_KIND_NAMES[kind], r.notch_first_ms, r.notch_last_ms, r.notch_pixels, r.notch_small_share,
               r.notch_tenth_share);
        print_depths(REDRAW_KIND_NAMES[kind], r);
        print_gesture("type", REDRAW_KIND_NAMES[kind], r.typing);
        print_gesture("caret", REDRAW_KIND_NAMES[kind], r.caret);
        printf("  idle   %-19s CPU unfocused %.2f%%, search field focused %.2f%% (%.2fx); context switches a second "
               "unfocused %.0f, focused %.0f\n", REDRAW_KIND_NAMES[kind],
               r.idle_cpu_unfocused, r.idle_cpu_focused,
               r.idle_cpu_unfocused > 0 ? r.idle_cpu_focused / r.idle_cpu_unfocused : 0, r.idle_switches_unfocused,
               r.idle_switches_focused);
        runs[kind].push_back(r);
    }
    for (int k = 0; k < REDRAW_KINDS; k++)
        if (runs[k].empty()) return;
    auto of = [&](int kind, Gesture KindRun::*gesture, double Gesture::*field) {
        std::vector<double> v;
        for (const KindRun &r : runs[kind]) v.push_back(r.*gesture.*field);
        return median(v);
    };
    struct Named {
        const char *name;
        Gesture KindRun::*gesture;
    };
    printf("medians of the starts; goals: interval at most 0.15x a whole redraw's on the default path (put) for "
           "hover, typing and the caret, 0.6x for scroll; at most 3 draws on a caret frame; pixels redrawn at most 3x "
           "the pixels changed on hover and caret; idle focused at most 2x unfocused. The wait is the main thread's on "
           "the device per frame; the interval between frames shown in the window; the GPU time that of the frame itself; "
           "-1 where the build does not log it\n");
    for (Named n : {Named{"hover a card", &KindRun::hover}, Named{"sweep 12 cards", &KindRun::sweep},
                    Named{"type a character", &KindRun::typing},
                    Named{"caret blink", &KindRun::caret}, Named{"scroll", &KindRun::scroll}}) {
        double whole = of(REDRAW_WHOLE, n.gesture, &Gesture::interval_p50);
        double gpu_whole = of(REDRAW_WHOLE, n.gesture, &Gesture::gpu_p50);
        for (RedrawKind kind : {REDRAW_PUT, REDRAW_SWAPCHAIN, REDRAW_WHOLE}) {
            double ours = of(kind, n.gesture, &Gesture::interval_p50);
            double redrawn = of(kind, n.gesture, &Gesture::redrawn_step), changed = of(kind, n.gesture, &Gesture::changed);
            // The interval is bounded below by the input's pace (and by the
            // blink's for the caret): the GPU time says what a frame costs.
            double gpu = of(kind, n.gesture, &Gesture::gpu_p50);
            printf("%-16s %-19s interval p50 %.2f / %.2f ms whole = %.2f; drawn to shown p50 %.2f ms; wait p50 %.2f "
                   "ms; GPU p50 %.2f / %.2f ms whole = %.2f; draws p50 %.0f, instances p50 %.0f; redrawn %.0f / "
                   "changed %.0f px = %.1f\n",
                   n.name, REDRAW_KIND_NAMES[kind], ours, whole, whole > 0 ? ours / whole : 0,
                   of(kind, n.gesture, &Gesture::latency_p50), of(kind, n.gesture, &Gesture::wait_p50), gpu,
                   gpu_whole, gpu_whole > 0 ? gpu / gpu_whole : 0,
                   of(kind, n.gesture, &Gesture::draws_p50), of(kind, n.gesture, &Gesture::instances_p50), redrawn,
                   changed, changed > 0 ? redrawn / changed : 0);
        }
    }
    for (int kind = 0; kind < REDRAW_KINDS; kind++) {
        std::vector<double> unfocused, focused;
        for (const KindRun &r : runs[kind]) {
            unfocused.push_back(r.idle_cpu_unfocused);
            focused.push_back(r.idle_cpu_focused);
        }
        double u = median(unfocused), f = median(focused);
        std::vector<double> su, sf, first, last, pixels, share, tenth;
        for (const KindRun &r : runs[kind]) {
            su.push_back(r.idle_switches_unfocused);
            sf.push_back(r.idle_switches_focused);
            first.push_back(r.notch_first_ms);
            last.push_back(r.notch_last_ms);
            pixels.push_back(r.notch_pixels);
            share.push_back(r.notch_small_share);
            tenth.push_back(r.notch_tenth_share);
        }
        // Goal: a caret that wakes nothing, focused at most 231 context
        // switches a second on 8 cores and at most 6x unfocused.
        printf("idle CPU %-19s focused %.2f%% / unfocused %.2f%% = %.2f; context switches a second focused %.0f, "
               "unfocused %.0f = %.1fx\n", REDRAW_KIND_NAMES[kind], f, u, u > 0 ? f / u : 0, median(sf), median(su),
               median(su) > 0 ? median(sf) / median(su) : 0);
        printf("one notch %-18s to the first frame logged %.1f ms, to the last %.1f ms; pixels redrawn %.0f (goal: "
               "at most 0.8 million); frames after the first at most a quarter of the window %.2f (goal: 0.9), at "
               "most a tenth %.2f (goal: 0.95)\n",
               REDRAW_KIND_NAMES[kind], median(first), median(last), median(pixels), median(share), median(tenth));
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

// Whole frames (JX_FULL_REDRAW=1, through the swapchain) on a grid of
// `count` project cards, each with a preview picture: the pointer crosses
// the rail's entries, and each frame's GPU time says what the screen's
// pixels cost with that many cards on it.
static bool measure_cards(const std::string &api_base, int count) {
    Road first;
    if (!first_session(first, api_base) || !seed_projects(first.home.path, count)) return false;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(first.home.path + "/projects", ec))
        write_file(entry.path().string() + "/preview.png", solid_png(320, 200, 90, 140, 200));
    Road road;
    road.home_dir = first.home.path;
    road.gpu_validation = false;
    std::string log = road.home.join("damage.txt");
    RoadBox a, b, card;
    if (!road.start(api_base, {"JX_FRAME_DAMAGE=" + log, "JX_FULL_REDRAW=1", "JX_PRESENT=swapchain"}) ||
        !road.click(road_idi("Nav", 0), 30000) || !road.find(road_idi("Nav", 0), &a, 20000) ||
        !road.find(road_idi("Nav", 2), &b, 20000) || (count > 0 && !road.find(road_idi("Card", (unsigned)count - 1), &card, 20000))) {
        printf("%d cards: the project grid did not show\n%s", count, road.log().c_str());
        return false;
    }
    RoadBox later;
    if (road.find("UpdateLater", &later, 5000) && !road.click("UpdateLater", 5000)) return false;
    wait_quiet(log, 1500);
    Gesture g;
    ProcFigures before = proc_figures(road.pid);
    add_frames(g, drawn_during(log, 40, [&](int i) {
        const RoadBox &over = i % 2 ? a : b;
        road.move_to(over.x + over.w / 2, over.y + over.h / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }));
    // The CPU the program spent a frame (lavapipe draws on the CPU): on a
    // busy machine steadier than the frame's own time.
    double cpu_ms = 1000.0 * (proc_figures(road.pid).cpu_seconds - before.cpu_seconds) / (double)std::max<size_t>(1, g.frames);
    printf("  %d cards: %zu whole frames, GPU of the frame p50 %.2f ms, drawn interval p50 %.2f ms, CPU a frame %.1f ms, "
           "pixels %.0f\n", count, g.frames, g.gpu_p50, g.drawn_interval_p50, cpu_ms, g.redrawn_median);
    road.close_window();
    road.wait_exit(20000);
    return true;
}

int main(int argc, char **argv) {
    bool redraw_only = argc > 1 && std::string(argv[1]) == "redraw";
    bool cards_only = argc > 1 && std::string(argv[1]) == "cards";
    bool depths_only = argc > 1 && std::string(argv[1]) == "depths";
    bool idle_only = argc > 1 && std::string(argv[1]) == "idle";
    int idle_seconds =
        argc > 1 && !redraw_only && !cards_only && !depths_only && !idle_only ? atoi(argv[1]) : 30;
    bench_set_trees();
    setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it comes, into a file too
    WebService ws;
    if (!ws.start({"--jxbuild", binary_dir() + "/tools/jxbuild"})) {
        fprintf(stderr, "the stand-in web service did not start\n");
        return 1;
    }

    if (cards_only) {
        printf("whole frames through the swapchain with project cards on the screen:\n");
        const char *only = getenv("JX_ROAD_CARDS");
        for (int count : {0, 1, 2, 6})
            if (!only || atoi(only) == count)
                if (!measure_cards(ws.base, count)) return 1;
        return 0;
    }

    // A first session stores the install choice.
    Road first;
    if (!first_session(first, ws.base)) return 1;
    if (!seed_projects(first.home.path, 30)) {
        fprintf(stderr, "the projects could not be written\n");
        return 1;
    }
    if (depths_only) {
        int starts = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
        printf("30 projects: one notch down at 0, 2 .. 16 notches deep (goals: no whole frame; pixels a notch at most "
               "0.8 million; frames after the first at most a tenth of the window in 95%% of them), %d starts of each "
               "way of showing only what changed:\n", starts);
        std::vector<double> pixels[2], cpu[2], share[2];
        int whole[2] = {0, 0}, dropped[2] = {0, 0}, again[2] = {0, 0};
        for (int round = 0; round < starts * 2; round++) {
            RedrawKind kind = round % 2 ? REDRAW_SWAPCHAIN : REDRAW_PUT;
            KindRun r = measure_kind(ws.base, first.home.path, kind, 0, true);
            if (!r.ok) continue;
            print_depths(REDRAW_KIND_NAMES[kind], r);
            for (size_t i = 0; i < r.depth_pixels.size(); i++) {
                // A notch not measured says nothing of its depth: it is left
                // out of the figures, and counted.
                if (r.depth_pixels[i] < 0) continue;
                pixels[kind].push_back(r.depth_pixels[i]);
                cpu[kind].push_back(r.depth_cpu_ms[i]);
                whole[kind] += r.depth_whole_frames[i];
            }
            dropped[kind] += (int)r.depth_not_measured.size();
            again[kind] += r.depth_tries_again;
            share[kind].push_back(r.depth_tenth_share);
        }
        for (int kind = 0; kind < 2; kind++)
            printf("depths %-19s whole frames %d over %zu notches; pixels a notch median %.0f max %.0f; CPU a notch "
                   "median %.0f ms; frames after the first at most a tenth of the window %.2f; readings dropped as "
                   "not measured (no frame logged in %d tries) %d of %zu, notches taken again %d\n",
                   REDRAW_KIND_NAMES[kind], whole[kind], pixels[kind].size(), median(pixels[kind]),
                   pixels[kind].empty() ? 0 : *std::max_element(pixels[kind].begin(), pixels[kind].end()),
                   median(cpu[kind]), median(share[kind]), NOTCH_TRIES, dropped[kind],
                   pixels[kind].size() + (size_t)dropped[kind], again[kind]);
        return 0;
    }
    if (idle_only) {
        int count = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
        int seconds = argc > 3 ? std::max(2, atoi(argv[3])) : 10;
        std::vector<double> resident;
        for (int i = 0; i < count; i++) {
            Road again;
            again.home_dir = first.home.path;
            again.gpu_validation = false; // as people run it: the validation layer has memory of its own
            RoadBox box;
            if (!again.start(ws.base) || !again.find(road_idi("Nav", 0), &box, 30000)) {
                fprintf(stderr, "a later start did not reach the main page\n");
                return 1;
            }
            resident.push_back(measure_idle("idle on the main page, windowed", again, seconds));
            again.close_window();
            again.wait_exit(20000);
        }
        printf("windowed idle resident: median %.1f MiB of %d starts (goal: at most 140)\n", median(resident), count);
        return 0;
    }
    if (redraw_only) {
        measure_redraws(ws.base, first.home.path, argc > 2 ? std::max(1, atoi(argv[2])) : 3,
                        argc > 3 ? std::max(2, atoi(argv[3])) : 10);
        return 0;
    }

    // Later starts: straight to the main page.
    std::vector<double> starts;
    for (int i = 0; i < 5; i++) {
        Road again;
        again.home_dir = first.home.path;
        auto began = Clock::now();
        RoadBox box;
        // The rail marks the main page's first frame.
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
    measure_redraws(ws.base, first.home.path, 2, 10);
    std::sort(starts.begin(), starts.end());
    printf("start to the first frame of the main page: median %.0f ms (fastest %.0f, slowest %.0f; goal 400)\n",
           median(starts), starts.front(), starts.back());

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
