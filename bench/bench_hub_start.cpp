// Start-up and idle of the hub, each against the platform's floor (a bare
// SDL2 + Vulkan window that presents one cleared frame, bench/floor) and,
// when JX_BENCH_COMPARE names one, another launcher, each in its own Xvfb on
// the same software rasteriser, in rounds whose order alternates:
// - a returning user's start (install choice stored, an engine and 5
//   projects): start to the first frame on the screen and to the picture
//   settling, both read from the screen (the whole Xvfb screen read with
//   xwd every few milliseconds), for the hub and the floor alike;
// - idle once the main page has settled: CPU, context switches a second
//   (voluntary and involuntary, every thread) and resident memory, with the
//   threads that woke most, windowed and headless.
// The other launcher gets the time until its window shows as well.
// Medians of the rounds. Usage:
// build/bench/bench_hub_start [rounds, default 3] [idle seconds, default 10]
// JX_BENCH_COMPARE="godot3 --project-manager" adds that launcher; skipped
// with a message when unset or not found on PATH. JX_BENCH_HOLD_S=<s> keeps
// each idle hub that long after its figures (its pid printed), for a look
// with other tools (smaps, gdb, heaptrack). Runs from any folder.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "bench_hub_seed.h"
#include "bench_screen.h"
#include "bench_util.h"
#include "engine/store/store_test_util.h"
#include "support/road_util.h"

extern char **environ;

static double unix_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` every `step_ms` for up to `ms`; false when it never held.
static bool wait_for(int ms, int step_ms, const std::function<bool()> &done) {
    double end = now_ms() + ms;
    while (!done()) {
        if (now_ms() >= end) return false;
        pause_ms(step_ms);
    }
    return true;
}


// ---- what a process costs while idle ----

struct ThreadSample {
    std::string name;
    unsigned long long ticks = 0, switches = 0;
};

struct ProcessSample {
    double at_ms = 0;
    unsigned long long ticks = 0; // the whole process, threads gone included
    std::map<std::string, ThreadSample> threads; // by thread id
    double rss_mib = 0;
};

// utime + stime from a /proc stat line (fields 14 and 15, after the name).
static unsigned long long stat_ticks(const std::string &text) {
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; i++)
        if (i == 14 || i == 15) ticks += std::stoull(field);
    return ticks;
}

static unsigned long long status_number(const std::string &status, const char *key) {
    size_t at = status.find(key);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + strlen(key)));
}

static ProcessSample sample_process(pid_t pid) {
    ProcessSample s;
    s.at_ms = now_ms();
    std::string dir = "/proc/" + std::to_string(pid);
    s.ticks = stat_ticks(read_file(dir + "/stat"));
    s.rss_mib = status_number(read_file(dir + "/status"), "VmRSS:") / 1024.0;
    if (DIR *d = opendir((dir + "/task").c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string task = dir + "/task/" + e->d_name;
            std::string status = read_file(task + "/status");
            ThreadSample t;
            t.name = read_file(task + "/comm");
            if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
            t.ticks = stat_ticks(read_file(task + "/stat"));
            t.switches = status_number(status, "\nvoluntary_ctxt_switches:") +
                         status_number(status, "\nnonvoluntary_ctxt_switches:");
            s.threads[e->d_name] = t;
        }
        closedir(d);
    }
    return s;
}

struct IdleFigures {
    double cpu_percent = 0, switches_per_s = 0, rss_mib = 0;
    std::string busiest; // the threads that woke most, by name
    std::string mapped;  // where the resident memory lies, largest first
};

// Threads of one kind (a rasteriser's eight workers) count together: their
// names differ only in a number after a dash.
static std::string thread_kind(std::string name) {
    size_t end = name.size();
    while (end > 0 && isdigit((unsigned char)name[end - 1])) end--;
    if (end > 0 && end < name.size() && name[end - 1] == '-') name.resize(end);
    return name.empty() ? "?" : name;
}

static IdleFigures idle_between(const ProcessSample &a, const ProcessSample &b) {
    IdleFigures f;
    double seconds = (b.at_ms - a.at_ms) / 1000;
    double tick = (double)sysconf(_SC_CLK_TCK);
    f.cpu_percent = 100.0 * (double)(b.ticks - a.ticks) / tick / seconds;
    f.rss_mib = b.rss_mib;
    std::map<std::string, double> by_kind;
    unsigned long long switches = 0;
    for (const auto &[tid, t] : b.threads) {
        auto before = a.threads.find(tid);
        unsigned long long from = before == a.threads.end() ? 0 : before->second.switches;
        switches += t.switches - from;
        by_kind[thread_kind(t.name)] += (double)(t.switches - from) / seconds;
    }
    f.switches_per_s = (double)switches / seconds;
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto &[kind, rate] : by_kind)
        if (rate >= 0.5) kinds.push_back({rate, kind});
    std::sort(kinds.rbegin(), kinds.rend());
    for (size_t i = 0; i < kinds.size() && i < 8; i++) {
        char part[128];
        snprintf(part, sizeof part, "%s%s %.0f/s", i ? ", " : "", kinds[i].second.c_str(), kinds[i].first);
        f.busiest += part;
    }
    return f;
}

// Resident memory by what is mapped (/proc/<pid>/smaps): anonymous memory
// as a whole, files by name (the program, each library), largest first.
static std::string resident_by_mapping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> kib;
    std::string line, name;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string perms, offset, dev, inode, path;
            words >> perms >> offset >> dev >> inode >> path;
            name = path.empty() || path[0] == '[' ? std::string("anonymous") : path.substr(path.rfind('/') + 1);
        } else if (first == "Rss:") {
            double k = 0;
            words >> k;
            kib[name] += k;
        } else if (first == "Anonymous:" && name != "anonymous") {
            double k = 0;
            words >> k;
            kib[name] -= k; // written pages of a file mapping are memory of its own
            kib["anonymous"] += k;
        }
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto &[n, k] : kib) order.push_back({k, n});
    std::sort(order.rbegin(), order.rend());
    std::string out;
    for (size_t i = 0; i < order.size() && i < 6; i++) {
        char part[160];
        snprintf(part, sizeof part, "%s%s %.1f", i ? ", " : "", order[i].second.c_str(), order[i].first / 1024);
        out += part;
    }
    return out + " MiB";
}

static void hold_for_inspection(pid_t pid) {
    const char *hold = getenv("JX_BENCH_HOLD_S");
    if (!hold || atoi(hold) <= 0) return;
    printf("holding pid %d for %s s\n", (int)pid, hold);
    fflush(stdout);
    pause_ms(atoi(hold) * 1000);
}

static unsigned long long rasteriser_switches(const ProcessSample &s) {
    unsigned long long n = 0;
    for (const auto &[tid, t] : s.threads)
        if (t.name.rfind("llvmpipe", 0) == 0) n += t.switches;
    return n;
}

// A quiet stretch first, so start-up's last work does not count: three
// seconds, then (up to 30 s more) until the rasteriser has slept through
// two seconds, which on a loaded machine can be well after the main page.
static IdleFigures measure_idle(pid_t pid, int seconds) {
    pause_ms(3000);
    unsigned long long drawn = rasteriser_switches(sample_process(pid));
    for (int waited = 0; waited < 30; waited += 2) {
        pause_ms(2000);
        unsigned long long now = rasteriser_switches(sample_process(pid));
        if (now == drawn) break;
        drawn = now;
    }
    ProcessSample a = sample_process(pid);
    pause_ms(seconds * 1000);
    IdleFigures f = idle_between(a, sample_process(pid));
    f.mapped = resident_by_mapping(pid);
    hold_for_inspection(pid);
    return f;
}

// ---- programs other than the hub ----

struct Program {
    XvfbServer x;
    TempDir home;
    pid_t pid = -1;
    double spawned_unix_ms = 0;
    std::string shown_path;

    ~Program() { stop(); }
    // Runs `command` through the shell in its own process group on its own
    // Xvfb, output to a log in its home.
    bool start(const std::string &command) {
        if (!x.start()) return false;
        shown_path = home.join("shown.txt");
        std::string shell_command = "exec " + command + " >" + home.join("program.log") + " 2>&1";
        std::vector<std::string> env = {"DISPLAY=" + x.name(), "HOME=" + home.path, "JX_SHOWN_LOG=" + shown_path,
                                        "SDL_VIDEODRIVER=x11"};
        for (const char *keep : {"PATH", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "LANG", "TMPDIR", "XDG_RUNTIME_DIR"})
            if (getenv(keep)) env.push_back(std::string(keep) + "=" + getenv(keep));
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string sh = "/bin/sh", c = "-c";
        char *argv[] = {sh.data(), c.data(), shell_command.data(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        spawned_unix_ms = unix_ms();
        int rc = posix_spawn(&pid, sh.c_str(), nullptr, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // SIGTERM (SDL turns it into a quit), then SIGKILL after 20 s.
    void stop() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        if (!wait_for(20000, 20, [&] { return !running(); })) kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// ---- moments ----

// "<name> <unix ms>" lines; each name's first.
static std::map<std::string, double> read_shown(const std::string &path) {
    std::map<std::string, double> shown;
    std::istringstream in(read_file(path));
    std::string name;
    double at;
    while (in >> name >> at) shown.emplace(name, at);
    return shown;
}

static bool wait_shown(const std::string &path, const char *name, int ms) {
    return wait_for(ms, 5, [&] { return read_shown(path).count(name) > 0; });
}

// Milliseconds from `spawned` to the moment, or -1 when it never came.
static double since(const std::map<std::string, double> &shown, const char *name, double spawned) {
    auto it = shown.find(name);
    return it == shown.end() ? -1 : it->second - spawned;
}

static double visible_window_ms(const XvfbServer &x, pid_t pid, double spawned) {
    std::string find = "DISPLAY=" + x.name() + " xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
    return wait_for(60000, 10, [&] { return !screen_command_output(find).empty(); }) ? unix_ms() - spawned : -1;
}

// When the screen last changed, once it has held still for two seconds
// (or 60 s have passed).
static double settled_picture_ms(const XvfbServer &x, double spawned) {
    std::string shot = "xwd -root -display " + x.name() + " -silent 2>/dev/null | md5sum";
    std::string last = screen_command_output(shot);
    double changed = unix_ms();
    wait_for(60000, 100, [&] {
        std::string now = screen_command_output(shot);
        if (now != last) {
            last = now;
            changed = unix_ms();
        }
        return unix_ms() - changed >= 2000;
    });
    return changed - spawned;
}

// The screen of a fresh Xvfb, before any window: what a program has not
// drawn over yet.
static ScreenImage g_empty_screen;

// Milliseconds from `spawned` to the first screen on which a program drew
// (more than a small patch differs from the empty screen and is not black),
// or -1 within 60 s.
static double first_frame_on_screen_ms(const XvfbServer &x, double spawned) {
    double at = -1;
    wait_for(60000, 2, [&] {
        ScreenImage now = screen_capture(x.name(), "-root");
        if (!now.valid() || screen_drawn_pixels(g_empty_screen, now) < 1000) return false;
        at = unix_ms() - spawned;
        return true;
    });
    return at;
}

// ---- one round of each ----

struct Figures {
    std::map<std::string, std::vector<double>> values;
    std::map<std::string, std::string> notes;
    void add(const std::string &what, double v) { values[what].push_back(v); }
    // The median, or -1 when any round lacked the figure.
    double median(const std::string &what) const {
        auto it = values.find(what);
        if (it == values.end() || it->second.empty()) return -1;
        for (double v : it->second)
            if (v < 0) return -1;
        return median_of(it->second);
    }
};

static void add_idle(Figures &f, const char *prefix, const IdleFigures &idle) {
    std::string p = prefix;
    f.add(p + " cpu", idle.cpu_percent);
    f.add(p + " switches", idle.switches_per_s);
    f.add(p + " rss", idle.rss_mib);
    f.notes[p + " threads"] = idle.busiest;
    f.notes[p + " mapped"] = idle.mapped;
}

struct Bench {
    WebService ws;
    std::string home;
    std::string compare; // empty: no other launcher
    int idle_seconds = 10;
    Figures hub, floor, other;
};

static bool round_hub_windowed(Bench &b) {
    Road road;
    road.home_dir = b.home;
    road.gpu_validation = false;
    road.test_hooks = false;
    // Looking for the window asks the X server every 50 ms while the hub
    // starts, which slows the start it measures: the screen alone is read,
    // as for the floor.
    road.wait_for_window = false;
    if (!road.start(b.ws.base)) {
        fprintf(stderr, "the hub did not start\n%s", road.log().c_str());
        return false;
    }
    b.hub.add("first frame", first_frame_on_screen_ms(road.x, road.spawned_unix_ms));
    b.hub.add("settled", settled_picture_ms(road.x, road.spawned_unix_ms));
    if (!road.find_window()) {
        fprintf(stderr, "the hub's window did not show\n%s", road.log().c_str());
        return false;
    }
    add_idle(b.hub, "windowed", measure_idle(road.pid, b.idle_seconds));
    road.close_window();
    road.wait_exit(20000);
    return true;
}

static bool round_hub_headless(Bench &b) {
    Road road;
    road.home_dir = b.home;
    road.test_hooks = false;
    TempDir scratch;
    std::string shown = scratch.join("shown.txt");
    if (!road.start_headless(b.ws.base, {"JX_SHOWN_LOG=" + shown}) || !wait_shown(shown, "main_laid_out", 60000)) {
        fprintf(stderr, "the headless hub did not reach its main page\n%s", road.log().c_str());
        return false;
    }
    b.hub.add("headless main", since(read_shown(shown), "main_laid_out", road.spawned_unix_ms));
    add_idle(b.hub, "headless", measure_idle(road.pid, b.idle_seconds));
    kill(road.pid, SIGTERM);
    road.wait_exit(20000);
    return true;
}

static bool round_floor(Bench &b) {
    Program p;
    if (!p.start(binary_dir() + "/bench/floor_window --idle")) {
        fprintf(stderr, "the floor program did not start\n");
        return false;
    }
    double first = first_frame_on_screen_ms(p.x, p.spawned_unix_ms);
    if (first < 0) {
        fprintf(stderr, "the floor program's frame never showed\n");
        return false;
    }
    b.floor.add("first frame", first);
    b.floor.add("settled", settled_picture_ms(p.x, p.spawned_unix_ms));
    add_idle(b.floor, "windowed", measure_idle(p.pid, b.idle_seconds));
    return true;
}

static bool round_other(Bench &b) {
    Program p;
    if (!p.start(b.compare)) return false;
    b.other.add("window", visible_window_ms(p.x, p.pid, p.spawned_unix_ms));
    b.other.add("settled", settled_picture_ms(p.x, p.spawned_unix_ms));
    add_idle(b.other, "windowed", measure_idle(p.pid, b.idle_seconds));
    return true;
}

// The launcher's first word, found on PATH (or as a path).
static bool command_found(const std::string &command) {
    std::string program = command.substr(0, command.find(' '));
    return !program.empty() && system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// A first session stores the install choice, so later starts go straight
// to the main page as a returning user's do.
static bool store_install_choice(Bench &b, Road &first) {
    RoadBox shell;
    first.gpu_validation = false;
    if (!first.start(b.ws.base) || !first.click("InstallSkip", 60000) || !first.find(road_idi("Nav", 0), &shell, 60000)) {
        fprintf(stderr, "the first session did not reach the main page\n%s", first.log().c_str());
        return false;
    }
    first.close_window();
    first.wait_exit(20000);
    b.home = first.home.path;
    if (!seed_projects(b.home, 5)) {
        fprintf(stderr, "the projects could not be written\n");
        return false;
    }
    return true;
}

// ---- printing ----

static void print_ms(const char *what, double ours, double floor, const char *goal) {
    if (ours < 0) {
        printf("%s: hub never (in some round)\n", what);
        return;
    }
    printf("%s: hub %.0f ms", what, ours);
    if (floor > 0) printf(", floor %.0f ms, ratio hub/floor %.2f", floor, ours / floor);
    printf("%s\n", goal);
}

static void print_idle(const char *where, const Figures &f, const char *who) {
    std::string p = where;
    if (f.median(p + " cpu") < 0) return;
    printf("  %-7s CPU %5.2f%%, %6.0f switches/s, resident %6.1f MiB; last round's busiest: %s\n", who,
           f.median(p + " cpu"), f.median(p + " switches"), f.median(p + " rss"),
           f.notes.count(p + " threads") ? f.notes.at(p + " threads").c_str() : "");
    if (f.notes.count(p + " mapped")) printf("  %-7s resident by mapping (last round): %s\n", who, f.notes.at(p + " mapped").c_str());
}

static void print_ratio_to_other(const char *what, const Figures &hub, const char *hub_key, const Figures &other,
                                 const char *other_key) {
    double a = hub.median(hub_key), o = other.median(other_key);
    if (a > 0 && o > 0) printf("%s: ratio hub/other %.2f\n", what, a / o);
}

static void print_report(const Bench &b, int rounds) {
    printf("medians of %d rounds, each program in its own Xvfb, rounds alternating the order\n", rounds);
    print_ms("start to the first frame on the screen", b.hub.median("first frame"), b.floor.median("first frame"),
             " (goal: at most 1.5x the floor)");
    print_ms("start to the settled picture on the screen (main page whole)", b.hub.median("settled"),
             b.floor.median("settled"), "");
    print_ms("headless: start to the first laid-out main page", b.hub.median("headless main"), -1, "");
    if (!b.compare.empty()) {
        printf("other launcher (%s): window shows after %.0f ms, picture settles after %.0f ms\n", b.compare.c_str(),
               b.other.median("window"), b.other.median("settled"));
        print_ratio_to_other("settled picture against the other's (goal: at most 0.35)", b.hub, "settled", b.other,
                             "settled");
    }
    printf("idle over %d s, windowed on the main page:\n", b.idle_seconds);
    print_idle("windowed", b.hub, "hub");
    print_idle("windowed", b.floor, "floor");
    print_idle("windowed", b.other, "other");
    if (!b.compare.empty()) {
        print_ratio_to_other("idle switches a second (goal: at most 1)", b.hub, "windowed switches", b.other,
                             "windowed switches");
        print_ratio_to_other("idle CPU (goal: at most 0.5)", b.hub, "windowed cpu", b.other, "windowed cpu");
    }
    printf("idle over %d s, headless:\n", b.idle_seconds);
    print_idle("headless", b.hub, "hub");
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    bench_set_trees();
    setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it comes, into a file too
    Bench b;
    b.idle_seconds = argc > 2 ? atoi(argv[2]) : 10;
    const char *compare = getenv("JX_BENCH_COMPARE");
    if (!compare || !*compare) printf("no other launcher: set JX_BENCH_COMPARE to a command to compare with one\n");
    else if (!command_found(compare)) printf("other launcher skipped: \"%s\" is not installed\n", compare);
    else b.compare = compare;

    if (!b.ws.start({"--jxbuild", binary_dir() + "/tools/jxbuild"})) {
        fprintf(stderr, "the stand-in web service did not start\n");
        return 1;
    }
    {
        XvfbServer empty;
        if (!empty.start()) {
            fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        g_empty_screen = screen_capture(empty.name(), "-root");
        if (!g_empty_screen.valid()) {
            fprintf(stderr, "the screen could not be read (xwd)\n");
            return 1;
        }
    }
    Road first;
    if (!store_install_choice(b, first)) return 1;
    for (int r = 0; r < rounds; r++) {
        // Each program takes each place in the order in turn.
        std::vector<std::function<bool(Bench &)>> order = {round_hub_windowed, round_floor, round_hub_headless};
        if (!b.compare.empty()) order.push_back(round_other);
        std::rotate(order.begin(), order.begin() + r % order.size(), order.end());
        for (auto &run : order)
            if (!run(b)) return 1;
    }
    print_report(b, rounds);
    return 0;
}
