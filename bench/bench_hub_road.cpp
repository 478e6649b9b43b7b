// The hub as a user meets it, in a real window under Xvfb on lavapipe:
// - start to the first frame of the main page, fonts ready and the install
//   choice already stored (median of several starts);
// - idle on the main page: CPU use, context switches and resident
//   memory over a quiet stretch, windowed and headless;
// - hovering: the pointer moved back and forth over the rail's entries,
//   each frame's lane-0 time while it moves;
// - headless: start to the first laid-out main page.
// Every frame's lane-0 time is printed as a histogram as well. Usage:
// build/bench/bench_hub_road [idle seconds, default 30]
// JX_ROAD_PROGRAM=<another build's tolvar-studio> measures that build (the
// figures before a change, in the same run conditions).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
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

// Every drawn frame still repaints the whole window: the pixels a hover
// redraws are the window's.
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
    printf("pixels redrawn by a drawn frame: %d (the whole 1180x772 window)\n", 1180 * 772);
}

int main(int argc, char **argv) {
    int idle_seconds = argc > 1 ? atoi(argv[1]) : 30;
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
