// The program itself, hung on purpose: a frame loop or a put thread held,
// spinning or polling for good (beside busy loops too), a rasteriser thread
// held for good, or the main thread stopped from outside ends through the
// crash path with the watchdog's line and a record; a process stopped and
// continued, or a frame that works long on the processor, goes on; and a
// start meeting a hub whose frame loop is held says that it does not
// respond, and waits for it to end.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "program_util.h"


namespace {

// The limit the hubs run under: far below the default, so a hang ends soon.
constexpr const char *LIMIT_S = "2";

struct Hub {
    pid_t pid = -1;
    std::string data, out_path, frames_path;
    int status = -1; // once it ended: its exit code, or 128 + the signal
    pid_t traced = -1; // a thread other than the first that the test traces
};

std::vector<pid_t> &children_started() {
    static std::vector<pid_t> pids;
    return pids;
}

// The program with `data` as its per-user folder (headless without
// `display`), under the short limit, with `env` added.
Hub start_hub(const std::string &data, const std::string &name, const std::string &display,
              const std::vector<std::pair<std::string, std::string>> &env,
              const std::function<void()> &in_child = nullptr) {
    Hub h;
    h.data = data;
    h.out_path = data + "/" + name + ".out";
    h.frames_path = data + "/" + name + ".frames";
    std::string program = binary_dir() + "/tolvar-studio";
    h.pid = fork();
    if (h.pid == 0) {
        setpgid(0, 0);
        program_child_setup(h.out_path, data, h.frames_path);
        setenv("JX_WATCHDOG_S", LIMIT_S, 1);
        unsetenv("JX_TEST_HANG");
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (in_child) in_child();
        exec_program(program, display);
    }
    children_started().push_back(h.pid);
    return h;
}

std::string out_of(const Hub &h) { return read_file(h.out_path); }
bool says(const Hub &h, const std::string &text) { return out_of(h).find(text) != std::string::npos; }

// Whether it has ended; reaps it and keeps how. Stops a tracer sees are
// passed over.
bool ended(Hub &h) {
    if (h.status >= 0) return true;
    int status = 0;
    // A traced thread's end is the tracer's to take before its process's.
    if (h.traced > 0) waitpid(h.traced, &status, WNOHANG | __WALL);
    pid_t r = waitpid(h.pid, &status, WNOHANG | __WALL);
    if (r != h.pid || WIFSTOPPED(status) || WIFCONTINUED(status)) return false;
    h.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool wait_for(const std::function<bool()> &done, double seconds = 60) {
    return wait_until(done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, seconds);
}

// The hub started and ran its first frames (a windowed one drew them), or ended.
bool settled(Hub &h, bool window) {
    bool started = says(h, "Starting with") && (!window || !read_file(h.frames_path).empty());
    return started || says(h, "no GPU device available") || ended(h);
}

std::vector<std::string> crash_records(const std::string &data) {
    std::vector<std::string> out;
    std::string folder = data + "/jx/crashes/pending";
    DIR *d = opendir(folder.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".jxcrash") == 0) out.push_back(name);
    }
    closedir(d);
    return out;
}

struct EndLeftoverChildren : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override {
        end_children_left_running(children_started());
    }
};
const bool g_ends_leftovers = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new EndLeftoverChildren);
    return true;
}();

// A display with a device that puts frames into the window (the put thread
// runs only there); empty, with `why`, where this machine has none.
struct Window {
    XvfbServer x;
    std::string display, why;
    bool open() {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return why = "no Xvfb", false;
        if (!x.start() || !x_display_wait(x.name())) return why = "Xvfb did not start", false;
        display = x.name();
        return true;
    }
};

// A case's window, when it wants one; false (a failure) when none opens.
bool opened_if_wanted(bool wanted, Window &w) {
    if (!wanted || w.open()) return true;
    ADD_FAILURE() << w.why;
    return false;
}

bool puts_frames(const Hub &h) { return says(h, "frames are put into the window"); }

// How the program is made to hang.
enum class Hang {
    frame_loop_hook,
    frame_loop_spin,
    frame_loop_poll,
    put_thread_hook,
    put_thread_spin,
    put_thread_poll,
    rasteriser_traced,
    lane_hook,
    main_thread_traced
};

// The program on two cores that one busy loop each shares with it, as
// `taskset -c 0,1` beside two `yes` loops: set up in the child, the loops
// started once it runs.
struct BusyCores {
    int first = sched_getcpu();
    int second = (first + 1) % (int)std::thread::hardware_concurrency();
    std::unique_ptr<BusyLoopsOnCore> a, b;
    std::function<void()> pin_child() const {
        int x = first, y = second;
        return [x, y] {
            cpu_set_t two;
            CPU_ZERO(&two);
            CPU_SET(x, &two);
            CPU_SET(y, &two);
            sched_setaffinity(0, sizeof two, &two);
        };
    }
    void start() {
        a = std::make_unique<BusyLoopsOnCore>(first, 1);
        b = std::make_unique<BusyLoopsOnCore>(second, 1);
    }
};

// Stops one thread alone, as a debugger attached to it does; the
// program's other threads go on.
bool stop_thread(pid_t thread) {
    if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return false;
    return ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0;
}

// A thread of `pid` whose name begins with `prefix`; -1 when there is none.
pid_t thread_named(pid_t pid, const std::string &prefix) {
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(folder.c_str());
    if (!d) return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (read_file(folder + "/" + e->d_name + "/comm").rfind(prefix, 0) == 0) {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

// A hang no lane waits for ends as a lane's does: the crash path, the
// watchdog's line naming what hung, and a record, within the limit and
// generous slack.
TEST(FrameWatchdog, AHungFrameLoopOrPutThreadEndsThroughTheCrashPath) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *what;
        Hang hang;
        bool window;
        // In the watchdog's line. A main thread stopped from outside may
        // be stopped inside a frame the lanes wait on: their watchdog
        // then speaks first, which is as good.
        const char *named;
        // Limits the hang lasts before it is one: a thread's own processor
        // time counts for three; one that wakes and sleeps again is ended
        // between one and three.
        int limits = 1;
        int most_limits = limits;
        // Beside busy loops on the program's cores.
        bool busy = false;
    };
    const char *loop_woke = "the host's frame loop -- it woke now and then, slept again";
    const char *put_woke = "the put thread -- it woke now and then, slept again";
    const Case cases[] = {
        {"the frame loop held", Hang::frame_loop_hook, false, "the host's frame loop -- it finished nothing"},
        {"the frame loop spinning", Hang::frame_loop_spin, false, "the host's frame loop -- it took the processor", 3, 3},
        {"the frame loop polling", Hang::frame_loop_poll, false, loop_woke, 1, 3},
        {"the frame loop polling beside busy loops", Hang::frame_loop_poll, false, loop_woke, 1, 3, true},
        {"the main thread stopped by a tracer", Hang::main_thread_traced, false, ""},
        {"the put thread held", Hang::put_thread_hook, true, "the put thread -- it finished nothing"},
        {"the put thread spinning", Hang::put_thread_spin, true, "the put thread -- it took the processor", 3, 3},
        {"the put thread spinning beside busy loops", Hang::put_thread_spin, true,
         "the put thread -- it took the processor", 3, 3, true},
        {"the put thread polling", Hang::put_thread_poll, true, put_woke, 1, 3},
        {"the put thread polling beside busy loops", Hang::put_thread_poll, true, put_woke, 1, 3, true},
        // The put thread waits on the frame's fence, and the frame loop on
        // the put thread or the fence: whichever waits, only the device's
        // threads count, and they are idle but for the one stopped.
        {"a rasteriser thread stopped by a tracer", Hang::rasteriser_traced, true, ""},
        {"a rasteriser thread stopped by a tracer beside busy loops", Hang::rasteriser_traced, true, "", 1, 1, true},
        // The host waits for the lane at the frame's end, and its loop's
        // watcher for the host: either speaks first.
        {"a lane blocked on a futex", Hang::lane_hook, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        if (!opened_if_wanted(c.window, w)) continue;
        TempDir data;
        std::vector<std::pair<std::string, std::string>> env;
        if (c.hang == Hang::frame_loop_hook) env.push_back({"JX_TEST_HANG", "frame"});
        if (c.hang == Hang::put_thread_hook) env.push_back({"JX_TEST_HANG", "put"});
        if (c.hang == Hang::frame_loop_spin) env.push_back({"JX_TEST_HANG", "spin"});
        if (c.hang == Hang::frame_loop_poll) env.push_back({"JX_TEST_HANG", "poll"});
        if (c.hang == Hang::put_thread_spin) env.push_back({"JX_TEST_HANG", "put:spin"});
        if (c.hang == Hang::put_thread_poll) env.push_back({"JX_TEST_HANG", "put:poll"});
        if (c.hang == Hang::rasteriser_traced) env.push_back({"JX_TEST_HANG", "raster"});
        if (c.hang == Hang::lane_hook) {
            env.push_back({"JX_TEST_HANG", "lane"});
            env.push_back({"JX_LANES", "2"});
        }
        BusyCores cores;
        Hub hub = start_hub(data.path, "hub", w.display, env, c.busy ? cores.pin_child() : nullptr);
        if (c.busy) cores.start();
        ASSERT_TRUE(wait_for([&] { return settled(hub, c.window); }, 120)) << out_of(hub);
        if (says(hub, "no GPU device available") || (c.window && !puts_frames(hub))) {
            kill(hub.pid, SIGKILL);
            std::cerr << "skipped: no CPU device putting frames into a window\n";
            continue;
        }
        ASSERT_FALSE(ended(hub)) << out_of(hub);
        if (c.hang == Hang::main_thread_traced) {
            // A second start is answered once the frame loop takes its
            // request: the loop runs, and its watcher with it.
            Hub asker = start_hub(data.path, "asker", "", {});
            ASSERT_TRUE(wait_for([&] { return ended(asker); })) << out_of(asker);
            ASSERT_EQ(out_of(asker), "Tolvar Studio is already running (process " + std::to_string(hub.pid) + ")\n");
            ASSERT_TRUE(stop_thread(hub.pid)) << strerror(errno);
        } else if (c.hang == Hang::rasteriser_traced) {
            // Every frame is drawn, so the next one needs the thread.
            hub.traced = thread_named(hub.pid, "llvmpipe");
            ASSERT_GT(hub.traced, 0) << out_of(hub);
            ASSERT_TRUE(stop_thread(hub.traced)) << strerror(errno);
        } else {
            ASSERT_TRUE(wait_for([&] { return says(hub, "test hook: ") || ended(hub); })) << out_of(hub);
        }
        // A limit of 2 s; the slack is for a loaded machine.
        bool over = wait_for([&] { return ended(hub); }, 90);
        std::string out = out_of(hub);
        ASSERT_TRUE(over) << out;
        EXPECT_EQ(hub.status, 128 + SIGABRT) << out;
        EXPECT_NE(out.find(std::string(" s waiting on ") + c.named), std::string::npos) << out;
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
        // Within the limit and a few seconds, as the watchdog counted them
        // (the test's own clock runs on a loaded machine too).
        size_t line = out.find("lane watchdog: ");
        ASSERT_NE(line, std::string::npos) << out;
        int waited_s = atoi(out.c_str() + line + strlen("lane watchdog: "));
        EXPECT_GE(waited_s, c.limits * atoi(LIMIT_S)) << out;
        EXPECT_LE(waited_s, c.most_limits * atoi(LIMIT_S) + 3) << out;
        // One report, one record: the first ends the program.
        EXPECT_EQ(out.find("lane watchdog: ", line + 1), std::string::npos) << out;
        EXPECT_EQ(crash_records(data.path).size(), 1u) << out;
        // The session log, which an uploaded record sends along, holds the
        // line that said why.
        std::string logged;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(data.path + "/tolvar-studio/logs", ec))
            logged += read_file(e.path().string());
        EXPECT_NE(logged.find("lane watchdog: "), std::string::npos) << logged;
    }
}

// A stop of any length is no hang (Ctrl+Z, a debugger, a paused machine),
// nor is a frame that keeps the processor busy for longer than the limit
// (compiling, a slow first frame): the hub goes on, and leaves no record.
TEST(FrameWatchdog, AStoppedProcessOrABusyFrameGoesOn) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *what;
        bool window;
        bool busy; // else stopped for 20 s
    };
    const Case cases[] = {
        {"stopped 20 s, headless", false, false},
        {"stopped 20 s, in a window", true, false},
        {"a frame busy twice the limit", false, true},
    };
    // Side by side: each case mostly waits.
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<TempDir>> folders;
    std::vector<Hub> hubs;
    for (const Case &c : cases) {
        windows.push_back(std::make_unique<Window>());
        folders.push_back(std::make_unique<TempDir>());
        if (c.window) {
            ASSERT_TRUE(windows.back()->open()) << windows.back()->why;
        }
        std::vector<std::pair<std::string, std::string>> env;
        if (c.busy) env.push_back({"JX_TEST_HANG", "busy:4"});
        hubs.push_back(start_hub(folders.back()->path, "hub", windows.back()->display, env));
    }
    for (size_t i = 0; i < hubs.size(); i++) {
        ASSERT_TRUE(wait_for([&] { return settled(hubs[i], cases[i].window); })) << out_of(hubs[i]);
    }
    for (size_t i = 0; i < hubs.size(); i++)
        if (!cases[i].busy) kill(-hubs[i].pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(20)); // the stop is the case itself
    for (size_t i = 0; i < hubs.size(); i++)
        if (!cases[i].busy) kill(-hubs[i].pid, SIGCONT);
    for (size_t i = 0; i < hubs.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        Hub &hub = hubs[i];
        if (says(hub, "no GPU device available")) {
            std::cerr << "skipped: no Vulkan device\n";
            continue;
        }
        if (cases[i].busy) {
            ASSERT_TRUE(wait_for([&] { return says(hub, "the busy frame is over") || ended(hub); })) << out_of(hub);
        }
        // Going on: it takes frames after the stop or the busy frame for
        // three times the limit, which a watchdog that took it for a hang
        // would not have let it.
        std::string frames = read_file(hub.frames_path);
        std::this_thread::sleep_for(std::chrono::seconds(6));
        std::string out = out_of(hub);
        EXPECT_FALSE(ended(hub)) << out;
        if (cases[i].window) {
            EXPECT_GT(read_file(hub.frames_path).size(), frames.size()) << out;
        }
        EXPECT_EQ(out.find("lane watchdog"), std::string::npos) << out;
        EXPECT_TRUE(crash_records(hub.data).empty()) << out;
        kill(hub.pid, SIGINT);
        EXPECT_TRUE(wait_for([&] { return ended(hub); })) << out_of(hub);
        EXPECT_EQ(hub.status, 0) << out_of(hub);
    }
}

// A start meets a hub whose frame loop is held (its watchdog off, so it
// stays): the answer thread still answers, but the request to come to the
// front is never taken. The start says so, with the process to end, and
// waits for it to end; the hub is left as it is until then.
TEST(FrameWatchdog, AStartMeetingAHeldFrameLoopSaysItDoesNotRespond) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    Hub hub = start_hub(data.path, "hub", "", {{"JX_TEST_HANG", "frame"}, {"JX_WATCHDOG_S", "off"}});
    ASSERT_TRUE(wait_for([&] { return says(hub, "test hook: the frame loop holds") || ended(hub); })) << out_of(hub);
    ASSERT_FALSE(ended(hub)) << out_of(hub);
    Hub start = start_hub(data.path, "start", "", {});
    std::string pid = std::to_string(hub.pid);
    std::string line = "Tolvar Studio (process " + pid +
                       ") is not responding; waiting for it to end to take over (kill " + pid + " ends it)\n";
    ASSERT_TRUE(wait_for([&] { return says(start, line) || ended(start); }, 120)) << out_of(start);
    EXPECT_FALSE(ended(start)) << out_of(start);
    EXPECT_EQ(out_of(start), line);
    EXPECT_FALSE(ended(hub)) << out_of(hub);
    kill(start.pid, SIGKILL);
}

// A data folder that answers every call 20 s late (a FUSE or network home)
// never holds the frame loop: the hub at rest goes on completing frames,
// each well inside the watchdog's limit, and the watchdog never speaks.
// With telemetry on, the hub goes on past the spool's second look (30 s
// after its first) and the batches it closes meanwhile.
TEST(FrameWatchdog, ASlowDataFolderNeverHoldsTheFrameLoop) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *what;
        bool window;
        bool telemetry;
    };
    const Case cases[] = {{"headless", false, false}, {"in a window", true, false}, {"telemetry on", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Window w;
        if (!opened_if_wanted(c.window, w)) continue;
        TempDir data;
        std::vector<std::pair<std::string, std::string>> env = {{"JX_TEST_SLOW_DATA", "20000"}};
        if (c.telemetry) {
            env.push_back({"JX_ACCESS_TOKEN", "tolvar-studio-development-token-0123456789abcdef0123456789abcdef"});
            env.push_back({"JX_ACCOUNT_ID", "00000000000000a1"});
            env.push_back({"DO_NOT_TRACK", "0"});
        }
        Hub hub = start_hub(data.path, "hub", w.display, env);
        ASSERT_TRUE(wait_for([&] { return says(hub, "test hook: every file call under") || ended(hub); }))
            << out_of(hub);
        auto slowed = std::chrono::steady_clock::now();
        if (c.telemetry) {
            EXPECT_TRUE(says(hub, "telemetry on, crash uploads on, report uploads on")) << out_of(hub);
        }
        if (says(hub, "no GPU device available")) {
            kill(hub.pid, SIGKILL);
            std::cerr << "skipped: no Vulkan device\n";
            continue;
        }
        ASSERT_FALSE(ended(hub)) << out_of(hub);
        // Frames completed after the folder turned slow: a frame loop that
        // made one file call there would take 20 s for it and be ended by
        // the watchdog at 2 s.
        auto frames = [&] {
            std::string times = read_file(hub.frames_path);
            return (size_t)std::count(times.begin(), times.end(), '\n');
        };
        size_t slowed_at = frames();
        auto long_enough = [&] {
            return !c.telemetry || std::chrono::steady_clock::now() - slowed > std::chrono::seconds(35);
        };
        bool went_on = wait_for([&] { return ended(hub) || (frames() >= slowed_at + 40 && long_enough()); }, 120);
        std::string out = out_of(hub);
        EXPECT_TRUE(went_on) << out;
        EXPECT_FALSE(ended(hub)) << out;
        EXPECT_EQ(out.find("lane watchdog"), std::string::npos) << out;
        EXPECT_TRUE(crash_records(hub.data).empty()) << out;
        kill(hub.pid, SIGKILL);
        wait_for([&] { return ended(hub); });
    }
}

// A first start at the lowest priority on one core beside busy loops gets
// next to no processor: its start takes many limits, and each of its
// threads waits on another that waits to run. It is starved, not hung:
// once the loops end it draws its page and goes on, with no watchdog line.
TEST(FrameWatchdog, AStarvedFirstStartGoesOn) {
    NEEDS_THE_PROGRAM();
    Window w;
    ASSERT_TRUE(w.open()) << w.why;
    TempDir data;
    int cpu = sched_getcpu();
    // Forked before the loops start: the child then copies no thread.
    Hub hub = start_hub(data.path, "hub", w.display, {}, [cpu] {
        pin_to_cpu(0, cpu);
        setpriority(PRIO_PROCESS, 0, 19);
    });
    BusyLoopsOnCore busy(cpu, 4);
    // Ten limits of starvation, most of the start.
    std::this_thread::sleep_for(std::chrono::seconds(10 * atoi(LIMIT_S))); // the starvation is the case itself
    busy.stop();
    ASSERT_TRUE(wait_for([&] { return settled(hub, true); }, 120)) << out_of(hub);
    // Three limits more, drawing.
    std::this_thread::sleep_for(std::chrono::seconds(3 * atoi(LIMIT_S)));
    std::string out = out_of(hub);
    EXPECT_FALSE(ended(hub)) << out;
    EXPECT_EQ(out.find("lane watchdog"), std::string::npos) << out;
    EXPECT_TRUE(crash_records(hub.data).empty()) << out;
    kill(hub.pid, SIGINT);
    EXPECT_TRUE(wait_for([&] { return ended(hub); })) << out_of(hub);
    EXPECT_EQ(hub.status, 0) << out_of(hub);
}
