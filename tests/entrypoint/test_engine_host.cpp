// Headless (and one windowed) runs of the whole engine with a small test
// application, each in a child, a fresh run of this program: a run ends the
// process it runs in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_debug.h"
#include "engine/input/input.h"
#include "entrypoint/entrypoint.h"
#include "lib/lanes.h"
#include "lib/proc_progress.h"
#include "os/os.h"
#include "support/test_util.h"

namespace {

// ---- the test application ----

struct TestApp {
    u32 quit_at = 0xFFFFFFFF; // frame that asks to quit
    u32 frame_sleep_us = 0;   // lane 0 sleeps this long inside every frame
    u32 count_ends_at = 0xFFFFFFFF; // frame at which the host's frame count is set to its maximum
    u32 lose_device_at = 0xFFFFFFFF; // frame after which the GPU device is lost
    u32 heavy_clears = 0; // lane 0 clears a large target this many times a frame (a slow GPU frame)
    GpuRenderTarget heavy_target = {};
    std::atomic<u32> init_calls{0};
    std::atomic<u32> frames_run[JX_MAX_LANES];
    u32 frame_seen[JX_MAX_LANES];
};

TestApp g_app;

void say(const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) (void)!write(1, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

void app_register_types() { say("app: register_types\n"); }
u64 app_state_size() { return 4096; }

void app_init(EngineContext *ctx) {
    g_app.init_calls++;
    lane_sync();
    if (tctx_current()->lane != 0) return;
    const u8 *state = (const u8 *)ctx->app_state;
    bool zeroed = state && ctx->app_state_size == 4096;
    for (u64 i = 0; zeroed && i < ctx->app_state_size; i++) zeroed = state[i] == 0;
    WindowMetrics m;
    engine_window_metrics(&m);
    say("app: init lanes=%u calls=%u zeroed=%d metrics=%dx%d scale=%.2f insets=%g,%g,%g,%g\n",
        tctx_current()->lane_count, g_app.init_calls.load(), zeroed, m.width, m.height, m.render_scale, m.inset_a,
        m.inset_b, m.inset_c, m.inset_d);
}

// Work that keeps the GPU busy well past the frame's own time, and the
// moment the frame is drawn in both of the host's clocks.
void heavy_frame(u32 frame) {
    if (!g_app.heavy_target.id) {
        GpuRenderTargetDesc rd = {};
        rd.name = "heavy";
        rd.width = rd.height = 1024;
        g_app.heavy_target = gpu_make_render_target(&rd);
        say("app: puts by itself %d\n", (int)gpu_debug_presents_by_itself());
    }
    for (u32 i = 0; i < g_app.heavy_clears; i++) {
        GpuPassDesc pass = {};
        pass.render_target = g_app.heavy_target;
        pass.clear_color[0] = (f32)(i % 2);
        pass.clear_color[3] = 1;
        gpu_begin_pass(&pass);
        gpu_end_pass();
    }
    engine_note_drawn_frame(1);
    say("app: frame %u drawn at unix %llu\n", frame, (unsigned long long)os_unix_time_ms());
}

void app_frame(EngineContext *ctx) {
    ThreadContext *t = tctx_current();
    u32 lane = t->lane;
    g_app.frame_seen[lane] = ctx->frame;
    g_app.frames_run[lane]++;
    lane_sync();
    if (lane == 0) {
        bool same_frame = true, same_count = true;
        for (u32 l = 0; l < t->lane_count; l++) {
            same_frame = same_frame && g_app.frame_seen[l] == ctx->frame;
            same_count = same_count && g_app.frames_run[l].load() == ctx->frame + 1;
        }
        f64 now = (f64)os_now_ns() / 1e9;
        say("app: frame %u begin t=%.4f same=%d counts=%d\n", ctx->frame, now, same_frame, same_count);
        if (g_app.frame_sleep_us) os_sleep_precise(g_app.frame_sleep_us);
        if (gpu_is_initialized()) {
            GpuPassDesc clear = {};
            clear.clear_color[0] = 0.5f; // 188, 124, 0 on an sRGB screen
            clear.clear_color[1] = 0.2f;
            clear.clear_color[3] = 1.0f;
            gpu_begin_pass(&clear);
            gpu_end_pass();
            say("app: swapchain %ux%u\n", gpu_debug_swapchain_width(), gpu_debug_swapchain_height());
            if (g_app.heavy_clears) heavy_frame(ctx->frame);
        }
        // Moments named for the start-up measurements: two in one frame.
        if (ctx->frame == 1) engine_note_shown("one");
        if (ctx->frame == 3) {
            engine_note_shown("two");
            engine_note_shown("three");
        }
        if (ctx->frame == g_app.quit_at) engine_request_quit();
        if (ctx->frame == g_app.count_ends_at) engine_host()->frames_since_start = 0xFFFFFFFF;
        if (ctx->frame == g_app.lose_device_at && gpu_is_initialized()) gpu_debug_inject_device_lost();
        say("app: frame %u end\n", ctx->frame);
    }
    lane_sync();
}

const EngineApp kTestApp = {app_register_types, app_state_size, app_init, app_frame};

// ---- running it in a child ----

struct EngineRun {
    int exit_code = -1;
    std::string output; // standard output and error, interleaved
    std::vector<std::string> app_lines;
};

struct RunOptions {
    std::vector<std::string> args = {"--headless", "--lanes", "3"};
    u32 quit_at = 0xFFFFFFFF;
    u32 frame_sleep_us = 0;
    u32 count_ends_at = 0xFFFFFFFF;
    std::vector<std::pair<std::string, std::string>> env;
    const char *signal_after = nullptr; // send SIGINT once this app line appeared
    std::function<void(const std::string &output)> watch; // sees the output after every read
    std::function<void(int pid, const std::string &output)> watch_process; // ... with the child's process id
    double timeout_s = 60;
};

std::vector<std::string> lines_with_prefix(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// The run's settings reach the child through its environment; the
// arguments are joined with the unit separator.
const char *ARGS_ENV = "JX_ENGINE_TEST_ARGS", *QUIT_AT_ENV = "JX_ENGINE_TEST_QUIT_AT",
           *SLEEP_ENV = "JX_ENGINE_TEST_FRAME_SLEEP_US", *COUNT_ENDS_ENV = "JX_ENGINE_TEST_COUNT_ENDS_AT",
           *LOSE_DEVICE_ENV = "JX_ENGINE_TEST_LOSE_DEVICE_AT", *HEAVY_ENV = "JX_ENGINE_TEST_HEAVY_CLEARS";

u32 env_u32(const char *name) { return (u32)strtoul(getenv(name) ? getenv(name) : "0", nullptr, 10); }

[[noreturn]] void engine_child() {
    g_app.quit_at = env_u32(QUIT_AT_ENV);
    g_app.frame_sleep_us = env_u32(SLEEP_ENV);
    g_app.count_ends_at = env_u32(COUNT_ENDS_ENV);
    if (getenv(LOSE_DEVICE_ENV)) g_app.lose_device_at = env_u32(LOSE_DEVICE_ENV);
    g_app.heavy_clears = env_u32(HEAVY_ENV);
    engine_set_app(&kTestApp);
    std::vector<std::string> args = {"engine-test"};
    std::string joined = getenv(ARGS_ENV) ? getenv(ARGS_ENV) : "";
    for (size_t at = 0; at < joined.size();) {
        size_t end = joined.find('\x1f', at);
        if (end == std::string::npos) end = joined.size();
        args.push_back(joined.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (getenv("JX_ENGINE_TEST_SHOW_NAME")) {
        std::string name;
        std::getline(std::ifstream("/proc/self/comm"), name);
        say("started as %s\n", name.c_str());
    }
    int rc = entrypoint_main((int)args.size(), argv.data());
    fflush(stdout);
    _exit(rc);
}

EngineRun run_engine(const RunOptions &o) {
    EngineRun r;
    FreshChildOptions c;
    c.env = o.env;
    std::string joined;
    for (const std::string &a : o.args) joined += (joined.empty() ? "" : "\x1f") + a;
    c.env.push_back({ARGS_ENV, joined});
    c.env.push_back({QUIT_AT_ENV, std::to_string(o.quit_at)});
    c.env.push_back({SLEEP_ENV, std::to_string(o.frame_sleep_us)});
    c.env.push_back({COUNT_ENDS_ENV, std::to_string(o.count_ends_at)});
    c.timeout_s = o.timeout_s;
    bool signalled = false;
    c.watch = [&](int pid, const std::string &output) {
        if (o.watch) o.watch(output);
        if (o.watch_process) o.watch_process(pid, output);
        if (o.signal_after && !signalled && output.find(o.signal_after) != std::string::npos) {
            kill(pid, SIGINT);
            signalled = true;
        }
    };
    FreshChildResult f = run_in_fresh_child(engine_child, c);
    r.exit_code = f.exit_code;
    r.output = f.output;
    r.app_lines = lines_with_prefix(r.output, "app: ");
    return r;
}

u32 count_lines_containing(const EngineRun &r, const char *needle) {
    u32 n = 0;
    for (const std::string &l : lines_with_prefix(r.output, "")) n += l.find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> frame_lines(const EngineRun &r, const char *kind) {
    std::vector<std::string> out;
    for (const std::string &l : r.app_lines)
        if (l.rfind("app: frame ", 0) == 0 && l.find(kind) != std::string::npos) out.push_back(l);
    return out;
}

} // namespace

TEST(EngineHost, HeadlessLanesRunEveryFrameInLockstep) {
    RunOptions o;
    o.quit_at = 4;
    EngineRun r = run_engine(o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GE(r.app_lines.size(), 2u) << r.output;
    EXPECT_EQ(r.app_lines[0], "app: register_types");
    EXPECT_EQ(r.app_lines[1], "app: init lanes=3 calls=3 zeroed=1 metrics=1180x772 scale=1.00 insets=0,0,0,0")
        << r.output;
    // The hub asks to quit in frame 4: one more full frame runs, then the loop ends.
    std::vector<std::string> begins = frame_lines(r, "begin");
    ASSERT_EQ(begins.size(), 6u) << r.output;
    for (u32 i = 0; i < begins.size(); i++) {
        EXPECT_EQ(begins[i].rfind("app: frame " + std::to_string(i) + " ", 0), 0u) << begins[i];
        EXPECT_NE(begins[i].find("same=1 counts=1"), std::string::npos) << begins[i];
    }
    EXPECT_NE(r.output.find("Starting with 3 lanes of"), std::string::npos) << r.output;
    EXPECT_EQ(count_lines_containing(r, "ERROR"), 0u) << r.output;
}

// Threads of this process the engine started: it names them "Thread <slot>"
// (sanitizer runtimes keep threads of their own).
static u32 task_count() {
    u32 n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(e.path() / "comm"), name);
        n += name.rfind("Thread ", 0) == 0;
    }
    return n;
}

// In a child: the engine started on three lanes with `app` (the
// child ends with 2 when it cannot start).
static void start_engine(const EngineApp *app, u32 mode, u32 width, u32 height) {
    engine_set_app(app);
    static char program[] = "engine-test", lanes_flag[] = "--lanes", lanes[] = "3";
    static char *argv[] = {program, lanes_flag, lanes, nullptr};
    engine_set_command_line(3, argv);
    EngineInitDesc desc = {};
    desc.width = width;
    desc.height = height;
    desc.dpi_scale = 1;
    desc.mode = mode;
    if (!engine_init(&desc)) _exit(2);
}

static void start_headless_engine(const EngineApp *app) { start_engine(app, ENGINE_MODE_HEADLESS, 1180, 772); }

// Runs `body` in a child (a fresh run of this program) whose standard
// output and error come back in `out`; true when the child exited with 0.
static bool run_in_child(void (*body)(), std::string *out) {
    FreshChildResult r = run_in_fresh_child(body);
    *out = r.output;
    return r.exit_code == 0;
}

// engine_shutdown returns only once every lane and pool thread has ended.
static void start_and_shut_down() {
    u32 before = task_count();
    g_app.quit_at = 1;
    start_headless_engine(&kTestApp);
    u32 running = task_count();
    for (u32 i = 0; i < 4 && engine_host()->running; i++) engine_frame(0.1f);
    engine_shutdown();
    u32 after = task_count();
    printf("threads before=%u running=%u after=%u\n", before, running, after);
    fflush(stdout);
}

TEST(EngineHost, ShutdownJoinsEveryThread) {
    std::string out;
    ASSERT_TRUE(run_in_child(start_and_shut_down, &out)) << out;
    unsigned before = 0, running = 0, after = 0;
    size_t at = out.find("threads before=");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "threads before=%u running=%u after=%u", &before, &running, &after), 3);
    EXPECT_GE(running, before + 2) << "the two other lanes at least";
    EXPECT_EQ(after, before) << out;
}

// ---- quiet frames ----

struct QuietApp {
    bool allow = true; // lane 0 offers a quiet next frame
    std::atomic<u32> frames_run[JX_MAX_LANES];
    u32 quiet_seen = 0;
};
static QuietApp g_quiet;

static void quiet_app_init(EngineContext *) {}

static void quiet_app_frame(EngineContext *) {
    u32 lane = tctx_current()->lane;
    g_quiet.frames_run[lane]++;
    if (lane != 0) return;
    if (engine_frame_is_quiet()) g_quiet.quiet_seen++;
    if (g_quiet.allow) engine_allow_quiet_frame();
}

static const EngineApp kQuietApp = {app_register_types, app_state_size, quiet_app_init, quiet_app_frame};

// Runs a script of frames; prints, after each step, the frames each of the
// three lanes ran, the quiet frames lane 0 saw and the lane frame count.
static void run_quiet_frames() {
    start_headless_engine(&kQuietApp);
    auto report = [](const char *step) {
        say("%s: lanes %u %u %u quiet %u lane_frames %u\n", step, g_quiet.frames_run[0].load(),
            g_quiet.frames_run[1].load(), g_quiet.frames_run[2].load(), g_quiet.quiet_seen, engine_lane_frames());
    };
    for (u32 i = 0; i < 5; i++) engine_frame(0.1f);
    report("idle");
    InputEvent key = input_event_key(INPUT_EVENT_KEY_DOWN, KEY_A);
    input_snapshot_push(engine_host_input(), &key);
    engine_frame(0.1f);
    report("key");
    engine_host_input()->motion_dx = 3;
    engine_frame(0.1f);
    report("motion");
    engine_frame(0.1f);
    report("after");
    g_quiet.allow = false;
    engine_frame(0.1f);
    engine_frame(0.1f);
    report("refused");
    engine_shutdown();
}

// A frame the application offered as quiet, with no input for it, runs on
// lane 0 alone: the other lanes stay asleep. Input, motion or an
// application that does not offer it gets a frame on every lane.
TEST(EngineHost, QuietFramesRunOnLaneZeroAloneUntilInputComes) {
    std::string out;
    ASSERT_TRUE(run_in_child(run_quiet_frames, &out)) << out;
    // The first frame runs everywhere (nothing was offered before it).
    const char *expected[] = {
        "idle: lanes 5 1 1 quiet 4 lane_frames 1",  "key: lanes 6 2 2 quiet 4 lane_frames 2",
        "motion: lanes 7 3 3 quiet 4 lane_frames 3", "after: lanes 8 3 3 quiet 5 lane_frames 3",
        "refused: lanes 10 4 4 quiet 6 lane_frames 4",
    };
    for (const char *line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// ---- a lost device ----

static std::atomic<u32> g_loss_frames[JX_MAX_LANES];

// Meets the other lanes inside the frame, as the asset system's run does.
static void loss_app_frame(EngineContext *) {
    g_loss_frames[tctx_current()->lane]++;
    lane_sync();
}

static const EngineApp kLossApp = {app_register_types, app_state_size, quiet_app_init, loss_app_frame};

// Three lanes drawing on an offscreen device; the device is lost between two
// frames, so the next frame's start is where the host finds out.
static void run_lost_device() {
    setenv("JX_GPU_VALIDATION", "0", 1);
    GpuInitDesc gpu = {};
    if (!gpu_device_init(&gpu)) {
        say("no gpu device\n");
        _exit(3);
    }
    GpuRenderTargetDesc screen = {};
    screen.name = "window stand-in";
    screen.width = 64;
    screen.height = 64;
    screen.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    gpu_debug_set_swapchain_stand_in(gpu_make_render_target(&screen));
    start_engine(&kLossApp, ENGINE_MODE_WINDOWED, 64, 64);
    for (u32 i = 0; i < 3; i++) engine_frame(0.1f);
    gpu_debug_inject_device_lost();
    for (u32 i = 0; i < 3 && engine_host()->running; i++) engine_frame(0.1f);
    u32 running = engine_host()->running;
    engine_shutdown();
    say("lost: lanes %u %u %u running %u\n", g_loss_frames[0].load(), g_loss_frames[1].load(),
        g_loss_frames[2].load(), running);
}

// A frame whose start finds the device lost is run by no lane: had the other
// lanes run it without lane 0, they would wait at the application's barriers
// for ever (or, here, be one frame ahead).
TEST(EngineHost, ADeviceLostAtAFramesStartStopsEveryLaneBeforeTheFrame) {
    std::string out;
    bool ok = run_in_child(run_lost_device, &out);
    if (out.find("no gpu device\n") != std::string::npos) GTEST_SKIP() << "no Vulkan device\n" << out;
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("lost: lanes 3 3 3 running 0"), std::string::npos) << out;
}

TEST(EngineHost, HeadlessFramesAreTenASecond) {
    RunOptions o;
    o.quit_at = 6;
    o.args = {"--headless", "--lanes", "2"};
    EngineRun r = run_engine(o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<double> t;
    for (const std::string &l : frame_lines(r, "begin")) t.push_back(atof(l.c_str() + l.find("t=") + 2));
    ASSERT_EQ(t.size(), 8u) << r.output;
    // Loose bounds: the loop never starts a frame early, but a loaded machine
    // may start one late, and where in its frame the application runs
    // jitters by up to a frame: one short gap follows a late frame, while two
    // frames never fit in one period.
    for (size_t i = 2; i < t.size(); i++) EXPECT_GE(t[i] - t[i - 2], 0.1) << "frames " << i - 1 << " and " << i;
    double mean = (t.back() - t.front()) / (double)(t.size() - 1);
    EXPECT_GE(mean, 0.09);
    EXPECT_LE(mean, 0.5);
}

TEST(EngineHost, InterruptEndsTheLoopAtTheEndOfAFrame) {
    RunOptions o;
    o.frame_sleep_us = 60000; // most of each frame is inside the application
    o.signal_after = "app: frame 2 end";
    EngineRun r = run_engine(o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> begins = frame_lines(r, "begin"), ends = frame_lines(r, "end");
    ASSERT_FALSE(ends.empty()) << r.output;
    EXPECT_EQ(begins.size(), ends.size()) << "every frame that began also ended\n" << r.output;
    EXPECT_NE(r.app_lines.back().find(" end"), std::string::npos) << r.output;
    EXPECT_LE(ends.size(), 8u) << "the run stops within a frame or two of the signal\n" << r.output;
}

TEST(EngineHost, FirstFrameIsReportedToTheParent) {
    struct Case {
        const char *layout;
        u32 count_ends_at; // frame whose end finds the frame count at its maximum
    };
    // The last case runs the count to its end in frame 1: the frames after
    // must not look like a first frame again.
    const Case cases[] = {{"3", 0xFFFFFFFF}, {"2", 0xFFFFFFFF}, {"3", 1}};
    for (const Case &c : cases) {
        const char *layout = c.layout;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        RunOptions o;
        o.quit_at = 2;
        o.count_ends_at = c.count_ends_at;
        o.args = {"--headless", "--lanes", "1"};
        o.env = {{"JX_PROGRESS", std::to_string(fds[1])}, {"JX_PROGRESS_LAYOUT", layout}};
        auto t0 = std::chrono::steady_clock::now();
        EngineRun r = run_engine(o);
        double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        close(fds[1]);
        ASSERT_EQ(r.exit_code, 0) << r.output;

        std::string bytes;
        char buf[1024];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.append(buf, (size_t)n);
        close(fds[0]);
        bool long_layout = layout[0] == '3';
        // Only the first frame reports.
        ASSERT_EQ(bytes.size(), long_layout ? sizeof(ProgressRecord) : sizeof(ProgressRecordV2))
            << layout << " count ends at " << c.count_ends_at;
        ProgressRecord rec = {};
        memcpy(&rec, bytes.data(), 40);
        EXPECT_EQ(rec.tag, long_layout ? (u32)PROGRESS_TAG_V3 : (u32)PROGRESS_TAG_V2);
        EXPECT_EQ(rec.kind, 6u);
        EXPECT_EQ(rec.a, 1u);
        EXPECT_EQ(rec.b, 1u);
        EXPECT_EQ(rec.total, 0u);
        EXPECT_LE((double)rec.value, run_ms) << "milliseconds from start-up to the end of the first frame";
        EXPECT_STREQ(bytes.data() + 40, "first_frame");
    }
}

TEST(EngineHost, HeadlessRunWritesNoWindowPlacement) {
    RunOptions o;
    o.quit_at = 0;
    EngineRun r = run_engine(o);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    char path[600];
    window_placement_path(path, sizeof path);
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

// Each moment the application names is written once, in order, with the
// wall-clock time of the frame that named it.
TEST(EngineHost, NamedMomentsAreWrittenOnceEachInOrder) {
    std::string path = std::filesystem::temp_directory_path() / ("jx-shown-" + std::to_string(getpid()) + ".txt");
    std::filesystem::remove(path);
    RunOptions o;
    o.quit_at = 5;
    o.env = {{"JX_SHOWN_LOG", path}};
    auto wall_ms = [] {
        return (double)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    double began = wall_ms();
    EngineRun r = run_engine(o);
    double ended = wall_ms();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::ifstream in(path);
    std::vector<std::string> names;
    std::vector<double> times;
    std::string name;
    double at;
    while (in >> name >> at) {
        names.push_back(name);
        times.push_back(at);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    for (size_t i = 0; i < times.size(); i++) {
        EXPECT_GE(times[i], began) << names[i];
        EXPECT_LE(times[i], ended) << names[i];
        if (i > 0) {
            EXPECT_GE(times[i], times[i - 1]) << names[i];
        }
    }
    if (times.size() == 3) {
        EXPECT_GE(times[1] - times[0], 100) << "frame 3 is two headless frames after frame 1";
    }
}

// An Xvfb server with a 24-bit screen on a display it picks itself; empty
// when it cannot start.
struct Xvfb {
    XvfbServer server;
    std::string display;
    Xvfb() {
        if (server.start()) display = server.name();
    }
};

// Every test's X server is waited for until it takes a connection: a wait
// that begins before the server even exists still ends with one.
TEST(EngineHost, AnXServerThatComesUpLateIsWaitedFor) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    int display = 6000 + (int)(getpid() % 2000);
    while (access(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), F_OK) == 0 ||
           access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0)
        display++;
    std::atomic<int> attempts{0};
    bool connected = false;
    std::thread waiter([&] { connected = x_display_wait(":" + std::to_string(display), 60, &attempts); });
    // The server starts only after the wait has failed to connect once.
    wait_until([&] { return attempts.load() >= 1; }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    XvfbServer x;
    bool started = x.start(display);
    waiter.join();
    ASSERT_TRUE(started) << "Xvfb on :" << display;
    EXPECT_EQ(x.display, display);
    EXPECT_TRUE(connected);
    EXPECT_GE(attempts.load(), 2);
}

TEST(EngineHost, WindowedStartWithoutAGpuDeviceFailsWithOneError) {
    Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    RunOptions o;
    o.args = {"--lanes", "2"};
    // No Vulkan driver: no window can present, so none is made.
    o.env = {{"DISPLAY", x.display}, {"VK_ICD_FILENAMES", "/nonexistent.json"}, {"VK_DRIVER_FILES", "/nonexistent.json"}};
    EngineRun r = run_engine(o);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(count_lines_containing(r, "ERROR"), 1u) << r.output;
    EXPECT_TRUE(frame_lines(r, "begin").empty()) << r.output;
}

// A start that cannot reach a display says what to do about it, and fails:
// without DISPLAY it asks for one; with one set that no server answers, it
// waits a few seconds and names the server and why.
TEST(EngineHost, AStartWithoutADisplaySaysWhatToDo) {
    int free_display = 5917;
    while (access(("/tmp/.X11-unix/X" + std::to_string(free_display)).c_str(), F_OK) == 0 ||
           access(("/tmp/.X" + std::to_string(free_display) + "-lock").c_str(), F_OK) == 0)
        free_display++;
    const std::string display = ":" + std::to_string(free_display);
    struct Case {
        std::string display, says, never;
    };
    const Case cases[] = {
        {"", "no display: set DISPLAY, or run with --headless", "could not connect"},
        {display,
         "could not connect to the X server " + display + ": nothing takes connections at /tmp/.X11-unix/X" +
             std::to_string(free_display) + " (No such file or directory)",
         "no display"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("DISPLAY=" + c.display);
        RunOptions o;
        o.args = {"--lanes", "2"};
        o.env = {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}};
        EngineRun r = run_engine(o);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_EQ(count_lines_containing(r, "ERROR"), 2u) << r.output;
        EXPECT_EQ(count_lines_containing(r, c.says.c_str()), 1u) << r.output;
        EXPECT_EQ(count_lines_containing(r, c.never.c_str()), 0u) << r.output;
        EXPECT_TRUE(frame_lines(r, "begin").empty()) << r.output;
    }
}

// A lost device ends the program, but never silently: one line on standard
// error with the reason and the log, a note the next start shows, and an
// exit code that is not success.
TEST(EngineHost, ALostDeviceEndsTheRunWithALineANoteAndAFailure) {
    Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    TempDir data;
    RunOptions o;
    o.args = {"--lanes", "2"};
    o.env = {{"DISPLAY", x.display}, {"LOCALAPPDATA", data.path}, {LOSE_DEVICE_ENV, "3"}};
    EngineRun r = run_engine(o);
    if (r.output.find("no GPU device available") != std::string::npos) GTEST_SKIP() << "no Vulkan device";
    EXPECT_EQ(r.exit_code, ENGINE_EXIT_DEVICE_LOST) << r.output;
    EXPECT_FALSE(frame_lines(r, "begin").empty()) << r.output;
    EXPECT_TRUE(frame_lines(r, "frame 4 begin").empty()) << r.output;
    std::vector<std::string> stopped = lines_with_prefix(r.output, "engine-test: stopped: ");
    ASSERT_EQ(stopped.size(), 1u) << r.output;
    EXPECT_NE(stopped[0].find("the GPU device was lost (VK_ERROR_DEVICE_LOST); the log: /"), std::string::npos)
        << stopped[0];
    std::string log = stopped[0].substr(stopped[0].find("the log: ") + 9);
    EXPECT_NE(read_file(log).find("gpu device lost"), std::string::npos) << log;
    // In the program's data folder, named after the program file.
    std::string note;
    for (const auto &e : std::filesystem::directory_iterator(data.path))
        if (std::filesystem::exists(e.path() / ENGINE_STOP_NOTE_NAME)) note = read_file((e.path() / ENGINE_STOP_NOTE_NAME).string());
    EXPECT_EQ(note, "VK_ERROR_DEVICE_LOST\n" + log + "\n");
}

// The window manager's part, done by hand: resize or close every top-level
// window on the display. libX11 is opened at run time so the tests need no
// link to it.
// libX11's few records this test needs (its header clashes with ours).
typedef unsigned long XWindow;
typedef unsigned long XAtom;
struct XDisplay;
struct XClientMessage {
    int type;                   // 33: ClientMessage
    unsigned long serial;
    int send_event;
    XDisplay *display;
    XWindow window;
    XAtom message_type;
    int format;
    long data[5];
    long pad[24 - 12];          // an XEvent is 24 longs
};

struct X11Calls {
    void *lib = dlopen("libX11.so.6", RTLD_NOW);
    template <typename F> F sym(const char *name) { return lib ? (F)dlsym(lib, name) : nullptr; }
    XDisplay *(*open_display)(const char *) = sym<XDisplay *(*)(const char *)>("XOpenDisplay");
    XWindow (*root_window)(XDisplay *) = sym<XWindow (*)(XDisplay *)>("XDefaultRootWindow");
    int (*query_tree)(XDisplay *, XWindow, XWindow *, XWindow *, XWindow **, unsigned *) =
        sym<int (*)(XDisplay *, XWindow, XWindow *, XWindow *, XWindow **, unsigned *)>("XQueryTree");
    XAtom (*intern_atom)(XDisplay *, const char *, int) = sym<XAtom (*)(XDisplay *, const char *, int)>("XInternAtom");
    int (*send_event)(XDisplay *, XWindow, int, long, XClientMessage *) =
        sym<int (*)(XDisplay *, XWindow, int, long, XClientMessage *)>("XSendEvent");
    int (*resize)(XDisplay *, XWindow, unsigned, unsigned) = sym<int (*)(XDisplay *, XWindow, unsigned, unsigned)>("XResizeWindow");
    int (*flush)(XDisplay *) = sym<int (*)(XDisplay *)>("XFlush");
    int (*close_display)(XDisplay *) = sym<int (*)(XDisplay *)>("XCloseDisplay");
    int (*free_data)(void *) = sym<int (*)(void *)>("XFree");
    int (*destroy)(XDisplay *, XWindow) = sym<int (*)(XDisplay *, XWindow)>("XDestroyWindow");
    bool ok() const {
        return open_display && root_window && query_tree && intern_atom && send_event && resize && flush &&
               close_display && free_data && destroy;
    }

    void for_each_window(const std::string &display, const std::function<void(XDisplay *, XWindow)> &fn) {
        XDisplay *d = open_display(display.c_str());
        if (!d) return;
        XWindow root = root_window(d), parent = 0, *children = nullptr;
        unsigned count = 0;
        query_tree(d, root, &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; i++) fn(d, children[i]);
        if (children) free_data(children);
        flush(d);
        close_display(d);
    }
    void resize_all(const std::string &display, unsigned w, unsigned h) {
        for_each_window(display, [&](XDisplay *d, XWindow win) { resize(d, win, w, h); });
    }
    void destroy_all(const std::string &display) {
        for_each_window(display, [&](XDisplay *d, XWindow win) { destroy(d, win); });
    }
    void close_all(const std::string &display) {
        for_each_window(display, [&](XDisplay *d, XWindow win) {
            XClientMessage e = {};
            e.type = 33;
            e.window = win;
            e.message_type = intern_atom(d, "WM_PROTOCOLS", 0);
            e.format = 32;
            e.data[0] = (long)intern_atom(d, "WM_DELETE_WINDOW", 0);
            send_event(d, win, 0, 0, &e);
        });
    }
};

static bool screen_pixel(const std::string &display, int x, int y, int rgb[3]) {
    std::string cmd = "xwd -root -display " + display + " -silent | /usr/bin/convert xwd:- -crop 1x1+" +
                      std::to_string(x) + "+" + std::to_string(y) + " -depth 8 rgb:-";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    unsigned char px[3];
    size_t n = fread(px, 1, 3, p);
    pclose(p);
    for (int i = 0; i < 3; i++) rgb[i] = px[i];
    return n == 3;
}

TEST(EngineHost, WindowShowsTheClearColourFollowsResizesAndClosesCleanly) {
    X11Calls x11;
    if (!x11.ok() || access("/usr/bin/xwd", X_OK) != 0 || access("/usr/bin/convert", X_OK) != 0)
        GTEST_SKIP() << "libX11, xwd or /usr/bin/convert missing";
    Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    int before[3] = {-1, -1, -1}, after[3] = {-1, -1, -1};
    int step = 0;
    RunOptions o;
    o.args = {"--lanes", "2"};
    o.env = {{"DISPLAY", x.display}, {"JX_GPU_VALIDATION", "1"}};
    // Three waits for the window and two screen grabs (xwd and ImageMagick,
    // each slow on a loaded machine): the run's budget is theirs together.
    o.timeout_s = 240;
    o.watch = [&](const std::string &out) {
        if (step == 0 && out.find("app: frame 10 end") != std::string::npos) {
            screen_pixel(x.display, 60, 60, before);
            x11.resize_all(x.display, 500, 300);
            step = 1;
        } else if (step == 1 && out.find("app: swapchain 500x300") != std::string::npos) {
            step = 2;
        } else if (step == 2 && out.find("app: swapchain 500x300") + 2000 < out.size()) {
            // A few frames at the new size have been shown.
            screen_pixel(x.display, 450, 250, after);
            x11.close_all(x.display);
            step = 3;
        }
    };
    EngineRun r = run_engine(o);
    if (r.output.find("no GPU device available") != std::string::npos) GTEST_SKIP() << "no Vulkan device";
    EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 4000);
    EXPECT_EQ(step, 3) << r.output.substr(0, 4000);
    const int want[3] = {188, 124, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(before[i], want[i], 1) << "channel " << i;
        EXPECT_NEAR(after[i], want[i], 1) << "channel " << i;
    }
    EXPECT_EQ(count_lines_containing(r, "ERROR"), 0u) << r.output.substr(0, 4000);
    for (const std::string &l : lines_with_prefix(r.output, ""))
        EXPECT_EQ(l.find("Vulkan: validation:"), std::string::npos) << l;
}

// The window or the whole X server going away under a running program (the
// put thread still putting frames into the window) ends it the way a close
// would, or with a failure when there is no server left; never through
// Xlib's exit from a worker thread, and never as a crash.
TEST(EngineHost, AWindowOrServerGoneUnderTheProgramEndsItWithoutACrash) {
    X11Calls x11;
    if (!x11.ok()) GTEST_SKIP() << "libX11 missing";
    struct Case {
        const char *name;
        bool kill_server;
        int exit_code;
        const char *line;
    };
    const Case cases[] = {
        {"the window destroyed by another client", false, 0, "x11: the window is gone"},
        {"the X server killed", true, 1, "is gone; stopping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb x;
        if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
        TempDir data;
        bool done = false;
        RunOptions o;
        o.args = {"--lanes", "2"};
        o.env = {{"DISPLAY", x.display}, {"LOCALAPPDATA", data.path}};
        o.timeout_s = 120;
        o.watch = [&](const std::string &out) {
            if (done || out.find("app: frame 10 end") == std::string::npos) return;
            done = true;
            if (c.kill_server) kill(x.server.pid, SIGKILL);
            else x11.destroy_all(x.display);
        };
        EngineRun r = run_engine(o);
        if (r.output.find("no GPU device available") != std::string::npos) GTEST_SKIP() << "no Vulkan device";
        ASSERT_TRUE(done) << r.output.substr(0, 4000);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output.substr(0, 4000);
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output.substr(0, 4000);
        for (const char *crash : {"Crash dump", "X Error of failed request", "XIO:"})
            EXPECT_EQ(r.output.find(crash), std::string::npos) << crash << "\n" << r.output.substr(0, 4000);
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(data.path, ec))
            if (e.is_regular_file()) {
                EXPECT_EQ(e.path().string().find("/crashes/"), std::string::npos) << e.path();
            }
    }
}

// Where the program puts its frames into the window itself, one frame is
// in flight: a frame is drawn (its input read) only once the one before it
// is in the window, even when the GPU takes far longer over a frame than
// the frame's own code. The moments named in a frame are written once that
// frame is in the window, not when it is handed over.
TEST(EngineHost, PutFramesAreShownOneAtATimeAndTheirMomentsOnceShown) {
    Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "no Xvfb";
    TempDir data;
    std::string damage_path = data.join("damage.txt"), shown_path = data.join("shown.txt");
    RunOptions o;
    o.args = {"--lanes", "2"};
    o.quit_at = 12;
    o.timeout_s = 240;
    o.env = {{"DISPLAY", x.display},
             {"LOCALAPPDATA", data.path},
             {HEAVY_ENV, "24"},
             {"JX_FRAME_DAMAGE", damage_path},
             {"JX_SHOWN_LOG", shown_path}};
    EngineRun r = run_engine(o);
    if (r.output.find("no GPU device available") != std::string::npos) GTEST_SKIP() << "no Vulkan device";
    ASSERT_EQ(r.exit_code, 0) << r.output.substr(0, 4000);
    if (r.output.find("app: puts by itself 1") == std::string::npos) GTEST_SKIP() << "the device presents a swapchain";

    // Drawn frames in order ("f <us> <pixels> <frame> ..."), and when each
    // frame reached the window ("s <frame> <us>").
    std::vector<std::pair<u64, u64>> drawn; // frame, us
    std::map<u64, u64> shown_us;
    std::istringstream lines(read_file(damage_path));
    for (std::string line; std::getline(lines, line);) {
        unsigned long long a = 0, b = 0, c = 0;
        if (sscanf(line.c_str(), "f %llu %llu %llu", &a, &b, &c) == 3) drawn.push_back({c, a});
        if (sscanf(line.c_str(), "s %llu %llu", &a, &b) == 2) shown_us[a] = b;
    }
    ASSERT_GE(drawn.size(), 10u) << read_file(damage_path);
    for (size_t i = 0; i + 1 < drawn.size(); i++) {
        ASSERT_TRUE(shown_us.count(drawn[i].first)) << "frame " << drawn[i].first << " never shown";
        EXPECT_LE(shown_us[drawn[i].first], drawn[i + 1].second)
            << "frame " << drawn[i + 1].first << " was drawn before frame " << drawn[i].first << " was shown";
    }

    // App frame 3 drew the fourth "f" line and named "two" and "three": the
    // line's microseconds and the app's wall clock tie the two clocks.
    std::vector<std::string> at3 = lines_with_prefix(r.output, "app: frame 3 drawn at unix ");
    ASSERT_EQ(at3.size(), 1u) << r.output.substr(0, 4000);
    double drawn_unix_ms = std::stod(at3[0].substr(strlen("app: frame 3 drawn at unix ")));
    double shown_unix_ms = drawn_unix_ms + ((double)shown_us[drawn[3].first] - (double)drawn[3].second) / 1000.0;
    std::istringstream moments(read_file(shown_path));
    int named = 0;
    for (std::string name; moments >> name;) {
        double at = 0;
        moments >> at;
        if (name != "two" && name != "three") continue;
        named++;
        // Both clocks are read to the millisecond.
        EXPECT_GE(at, shown_unix_ms - 2) << name << " written before its frame was in the window";
    }
    EXPECT_EQ(named, 2) << read_file(shown_path);
}

TEST(EngineHost, PiecesOfStartUp) {
    EXPECT_EQ(engine_get(), nullptr) << "no context before start-up";

    struct LanesCase {
        std::vector<const char *> argv;
        const char *expect;
    };
    const LanesCase lanes[] = {
        {{"p", "--lanes", "4"}, "4"},
        {{"p", "--headless", "--lanes", "auto", "x"}, "auto"},
        {{"p", "--lanes"}, nullptr},       // the last argument is never taken
        {{"p", "x", "--lanes"}, nullptr},
        {{"p", "--LANES", "4"}, nullptr},  // compared whole and case-sensitively
    };
    for (const LanesCase &c : lanes) {
        const char *got = engine_lanes_argument((int)c.argv.size(), (char **)c.argv.data());
        if (c.expect) {
            ASSERT_NE(got, nullptr) << c.argv.size();
            EXPECT_STREQ(got, c.expect);
        } else {
            EXPECT_EQ(got, nullptr) << c.argv.size();
        }
    }

    JxAppConfig config = *jx_app_config();
    EXPECT_STREQ(config.title, "Tolvar Studio");
    EXPECT_EQ(config.width, 1180);
    EXPECT_EQ(config.height, 772);
    const char *plain[] = {"p"};
    const char *headless_late[] = {"p", "--lanes", "2", "--headless"};
    const char *headless_first[] = {"--headless"}; // the program name itself does not count
    EXPECT_EQ(entrypoint_run_mode(1, (char **)plain, &config), (u32)ENGINE_MODE_WINDOWED);
    EXPECT_EQ(entrypoint_run_mode(4, (char **)headless_late, &config), (u32)ENGINE_MODE_HEADLESS);
    EXPECT_EQ(entrypoint_run_mode(1, (char **)headless_first, &config), (u32)ENGINE_MODE_WINDOWED);
    config.headless_option = "--server";
    const char *server[] = {"p", "--server"};
    EXPECT_EQ(entrypoint_run_mode(2, (char **)server, &config), (u32)ENGINE_MODE_HEADLESS);

    // Compared whole and case-sensitively, like "--lanes".
    struct ModeCase {
        const char *arg;
        u32 mode;
    };
    const ModeCase modes[] = {
        {"--headless", ENGINE_MODE_HEADLESS}, {"--Headless", ENGINE_MODE_WINDOWED},
        {"--HEADLESS", ENGINE_MODE_WINDOWED}, {"--headless=1", ENGINE_MODE_WINDOWED},
        {"-headless", ENGINE_MODE_WINDOWED},  {"--headles", ENGINE_MODE_WINDOWED},
        {"--SERVER", ENGINE_MODE_WINDOWED},   {"--server", ENGINE_MODE_HEADLESS},
    };
    for (const ModeCase &c : modes) {
        const char *argv[] = {"p", c.arg};
        EXPECT_EQ(entrypoint_run_mode(2, (char **)argv, &config), c.mode) << c.arg;
    }
}

// The main thread keeps the program's name, which is the process's name
// that ps, top and pgrep show; the threads the engine starts are named by
// their job, none after the program.
TEST(EngineHost, TheMainThreadKeepsTheProgramsName) {
    // ThreadSanitizer starts a thread of its own, named after the program.
#if defined(__SANITIZE_THREAD__)
    const bool thread_sanitizer_build = true;
#else
    const bool thread_sanitizer_build = false;
#endif
    RunOptions o;
    o.args = {"--headless", "--lanes", "3"};
    o.quit_at = 40;
    o.env.push_back({"JX_ENGINE_TEST_SHOW_NAME", "1"});
    std::vector<std::pair<int, std::string>> threads; // task id, name
    int main_pid = 0;
    o.watch_process = [&](int pid, const std::string &output) {
        if (main_pid || output.find("app: frame 2 end") == std::string::npos) return;
        main_pid = pid;
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "comm");
            std::string name;
            std::getline(in, name);
            threads.push_back({std::stoi(task.path().filename().string()), name});
        }
    };
    EngineRun r = run_engine(o);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_GT(main_pid, 0) << r.output;
    ASSERT_GE(threads.size(), 3u) << "the main thread and two lanes at least";
    std::vector<std::string> before = lines_with_prefix(r.output, "started as ");
    ASSERT_EQ(before.size(), 1u) << r.output;
    std::string name = before[0].substr(strlen("started as ")); // the process's name as the program started
    for (const auto &[tid, thread] : threads) {
        if (tid == main_pid) {
            EXPECT_EQ(thread, name) << "the main thread";
        } else if (!thread_sanitizer_build) {
            EXPECT_NE(thread, name) << "thread " << tid << " is not named by its job";
        }
        EXPECT_NE(thread, "Main Thread") << tid;
    }
}

// "--help" answers and exits 0 without starting the engine; an argument the
// program does not take (a launcher's own, a stray word) is named on standard
// error with the usage, and the program starts all the same, "--headless"
// taken wherever it stands.
TEST(EngineHost, HelpAnswersAndUnknownArgumentsAreSkipped) {
    RunOptions help;
    help.args = {"--headless", "--help"};
    EngineRun r = run_engine(help);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("usage: engine-test [--headless] [--lanes N|auto]\n", 0), 0u) << r.output;
    for (const char *option : {"--headless", "--lanes N|auto", "--help", "JX_API_BASE", "JX_LANES", "JX_WATCHDOG_S"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option;
    EXPECT_TRUE(r.app_lines.empty()) << r.output;

    struct RunCase {
        std::vector<std::string> args;
        std::string stderr_start; // the lines before the usage
    };
    const RunCase runs[] = {
        {{"--headless", "--bogus", "--lanes", "1"}, "engine-test: unknown argument '--bogus' skipped\n"},
        {{"stray", "--headless", "--lanes", "1"}, "engine-test: unknown argument 'stray' skipped\n"},
        {{"--Headless", "--lanes", "1", "-psn_0_1", "--headless"},
         "engine-test: unknown argument '--Headless' skipped\nengine-test: unknown argument '-psn_0_1' skipped\n"},
        {{"--lanes", "1", "--headless"}, ""},
    };
    for (const RunCase &c : runs) {
        RunOptions o;
        o.args = c.args;
        o.quit_at = 2;
        r = run_engine(o);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.exit_code, 0) << what << r.output;
        if (c.stderr_start.empty()) {
            EXPECT_EQ(r.output.find("usage:"), std::string::npos) << what << r.output;
        } else {
            EXPECT_EQ(r.output.rfind(c.stderr_start + "usage: engine-test [--headless]", 0), 0u) << what << r.output;
        }
        EXPECT_FALSE(frame_lines(r, "end").empty()) << what << ": the engine ran headless\n" << r.output;
    }

    JxAppConfig config = {};
    config.headless_option = "--server";
    struct Case {
        std::vector<const char *> argv;
        u32 action;
        std::vector<u32> spans; // of each argument after the program's name, in turn
    };
    const Case cases[] = {
        {{"p"}, ENTRYPOINT_ARGS_RUN, {}},
        {{"p", "--headless", "--lanes", "auto", "--server"}, ENTRYPOINT_ARGS_RUN, {1, 2, 1}},
        {{"p", "--lanes", "--help"}, ENTRYPOINT_ARGS_RUN, {2}}, // the value of --lanes, whatever it reads
        {{"p", "--lanes"}, ENTRYPOINT_ARGS_RUN, {1}},           // ignored, as the lane scan ignores it
        {{"p", "-h"}, ENTRYPOINT_ARGS_HELP, {1}},
        {{"p", "--headless", "--x", "--help"}, ENTRYPOINT_ARGS_HELP, {1, 0, 1}},
        {{"p", "--help", "--x"}, ENTRYPOINT_ARGS_HELP, {1, 0}},
        {{"p", "--lanes=2", "x"}, ENTRYPOINT_ARGS_RUN, {0, 0}},
    };
    for (const Case &c : cases) {
        int argc = (int)c.argv.size();
        char **argv = (char **)c.argv.data();
        EXPECT_EQ(entrypoint_check_arguments(argc, argv, &config), c.action) << c.argv.back();
        std::vector<u32> spans;
        for (int i = 1; i < argc;) {
            u32 span = entrypoint_argument_span(argc, argv, i, &config);
            spans.push_back(span);
            i += span ? (int)span : 1;
        }
        EXPECT_EQ(spans, c.spans) << c.argv.back();
    }
}

TEST(EngineHost, RenderScaleCaps) {
    struct Case {
        f32 scale;
        i32 w, h;
        f32 max_dpr;
        u32 max_pixels;
        f32 expect;
    };
    const Case cases[] = {
        {2.0f, 1180, 772, 0, 0, 2.0f},
        {2.0f, 1180, 772, 1.5f, 0, 1.5f},
        {1.0f, 1180, 772, 1.5f, 0, 1.0f},
        {2.0f, 1000, 1000, 0, 1000000, 1.0f},
        {2.0f, 1000, 1000, 0, 4000000, 2.0f},
        {2.0f, 0, 1000, 0, 1, 2.0f}, // no area: no pixel cap
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(engine_render_scale_cap_with(c.scale, c.w, c.h, c.max_dpr, c.max_pixels), c.expect)
            << c.scale << " " << c.w << "x" << c.h << " " << c.max_dpr << " " << c.max_pixels;
}

TEST(EngineHost, LosingFocusFlagsOneFrameAndHidesPads) {
    HostState host = {};
    host.focused = host.focused_last_frame = 1;
    InputSnapshot in = {};
    auto with_pad = [&] {
        in.pads[1].connected = 1;
        in.pads[1].buttons = 0x5;
        in.pads[1].left_x = 0.7f;
    };
    with_pad();
    engine_apply_focus(&in, &host);
    EXPECT_EQ(in.focus_lost, 0u);
    EXPECT_EQ(in.pads[1].buttons, 0x5u);

    host.focused = 0;
    for (int frame = 0; frame < 3; frame++) {
        with_pad();
        engine_apply_focus(&in, &host);
        EXPECT_EQ(in.focus_lost, frame == 0 ? 1u : 0u) << frame;
        EXPECT_EQ(in.pads[1].connected, 1u);
        EXPECT_EQ(in.pads[1].buttons, 0u);
        EXPECT_EQ(in.pads[1].left_x, 0.0f);
    }
    host.focused = 1;
    with_pad();
    engine_apply_focus(&in, &host);
    EXPECT_EQ(in.focus_lost, 0u);
    EXPECT_EQ(in.pads[1].buttons, 0x5u);
}
