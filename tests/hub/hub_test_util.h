// What the hub's tests share: the thread context and type table, an
// isolated data root with installed engines whose build tool is the
// stand-in, and the hub driven frame by frame through its entry points.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/backend/hub_file_work.h"
#include "hub/backend/hub_projects.h"
#include "hub/hub_app.h"
#include "hub/hub_state.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "support/test_util.h"

namespace hub_test {
namespace fs = std::filesystem;

// How long a test waits for a condition: generous, so that a slow or loaded
// machine only makes the test slower, never red.
constexpr int WAIT_MS = 60000;

// While it lives, each build stage of the stand-in build tool lasts until
// the test lets it end (JXBUILD_STAGE_GATE on a folder of its own), so a
// test sees a build in the stage it needs however slow the machine is.
struct BuildGate {
    TempDir dir;
    EnvGuard env{"JXBUILD_STAGE_GATE", dir.path.c_str()};
    // Lets stage `stage` (1 assets .. 4 launch) end; 0 does nothing.
    void pass(u32 stage) {
        if (stage) std::ofstream(dir.join(std::to_string(stage)));
    }
    // Lets every stage end.
    void open() {
        for (u32 stage = 1; stage <= 4; stage++) pass(stage);
    }
};

// Roomy temp arenas on the test thread (slot 0, the host) and every type
// the hub reads in the table.
inline void setup() {
    static ThreadContext ctx;
    static bool done = false;
    if (done) return;
    done = true;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, JX_GIB(8), JX_MIB(1));
    tctx_set_current(&ctx);
    type_table_register(REFLECT_BUILTIN_TYPES, JX_COUNT(REFLECT_BUILTIN_TYPES));
    type_table_register(ENGINE_STORE_TYPES, ENGINE_STORE_TYPE_COUNT);
    hub_app_register_types();
    type_table_finalize();
}

inline void write_text(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file the hub may be saving is read once its file thread has written
// all it was handed.
inline std::string read_text(const std::string &path) {
    hub_file_work_wait_all(60000);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string tool(const char *name) {
    const char *bin = getenv("JX_TEST_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tools/" + name;
}

inline std::string project_file(const std::string &name, const std::string &extra = "") {
    return "type JxProjectConfig\nversion 1\n---\nname " + name + "\n" + extra;
}

// An installed engine under `engines`: the manifest, the stand-in build tool
// copied in, a shipped template "starter", and component receipts naming
// `modules`. Returns its folder.
inline std::string install_engine(const std::string &engines, const std::string &version,
                                  const std::vector<std::string> &modules = {"core"},
                                  const std::string &mode = "precompiled") {
    std::string folder = engines + "/" + version + (mode == "source" ? "-source" : "");
    fs::create_directories(folder);
    // A copy, not a link: "in use" is judged by the file itself, and other
    // tests run the build's own tool at the same time.
    fs::copy_file(tool("jxbuild"), folder + "/jxbuild");
    write_text(folder + "/jxsdk.jxt", "type JxSdkManifest\nversion 1\n---\nversion \"" + version +
                                          "\"\ngit_sha \"abc\"\nbuilt_at \"2025\"\nplatform \"linux\"\nmode \"" +
                                          mode + "\"\n");
    for (const std::string &m : modules)
        write_text(folder + "/components/" + m + ".jxt",
                   "type JxComponentReceipt\nversion 1\n---\nname \"" + m + "\"\nversion \"1.0\"\n");
    write_text(folder + "/templates/starter/jxproject.jxt",
               "type JxProjectConfig\nversion 1\n---\nname starter\ntemplate_name starter\n");
    write_text(folder + "/templates/starter/src/main.cpp", "int main() { return 0; }\n");
    return folder;
}

// A data root of its own ("<tmp>/appdata/jx") and the hub's state block.
// Ends the build tools a backend started and still holds: a test that
// stops halfway (or a scenario that hangs the tool) must leave none behind.
inline void end_children(HubBackend *b) {
    // Starts the file thread has not made yet end what they start.
    for (u32 i = 0; i < b->project_count; i++) {
        hub_program_start_drop(b->projects[i].run_start);
        b->projects[i].run_start = nullptr;
    }
    for (HubFileWork **start : {&b->toolchain.check_start, &b->toolchain.install_start, &b->create.start,
                                &b->publish.signing.query_start}) {
        hub_program_start_drop(*start);
        *start = nullptr;
    }
    hub_publish_cancel(b);
    for (u32 i = 0; i < b->project_count; i++)
        if (b->projects[i].running) hub_projects_stop(b, i);
    os_process_kill_tree(&b->toolchain.check_process);
    os_process_kill_tree(&b->toolchain.install_process);
    os_process_kill_tree(&b->create.process);
    os_process_kill_tree(&b->publish.job.process);
    os_process_kill_tree(&b->publish.signing.query_process);
}

struct World {
    TempDir dir;
    EnvGuard appdata{"LOCALAPPDATA", (dir.path + "/appdata").c_str()};
    EnvGuard scenario{"JXBUILD_SCENARIO", nullptr};
    // No web service unless a test starts one: nothing listens on port 1.
    EnvGuard api_base{"JX_API_BASE", "http://127.0.0.1:1"};
    std::string root = dir.path + "/appdata/jx";
    std::string engines = root + "/engines";
    std::vector<u8> memory;
    EngineContext ctx{};

    // The hub update stays off (an unversioned build), so no test swaps the
    // test program for an update payload; the update's own tests turn it on.
    World() {
        setup();
        hub_update_test_set_host("", nullptr, nullptr);
    }
    ~World() {
        // Children the hub left running (a test that failed halfway) go too.
        if (!memory.empty()) end_children(&hub());
        kill_tools();
    }

    // Kills build tools started from this world's engines that nothing holds
    // a handle of any more; returns how many.
    int kill_tools() {
        int killed = 0;
        std::error_code ec;
        for (auto &entry : fs::directory_iterator("/proc", ec)) {
            std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmd = read_text("/proc/" + pid + "/cmdline");
            if (cmd.rfind(engines + "/", 0) != 0) continue;
            if (kill(atoi(pid.c_str()), SIGKILL) == 0) killed++;
        }
        return killed;
    }

    // An installed engine (see install_engine below).
    std::string add_engine(const std::string &version, const std::vector<std::string> &modules = {"core"},
                           const std::string &mode = "precompiled") {
        return install_engine(engines, version, modules, mode);
    }

    // A project folder outside the data root, pinned to `pin` when given,
    // with its engine linked as "jx" the way the build tool links it.
    std::string add_project_folder(const std::string &name, const std::string &pin = "") {
        std::string folder = dir.path + "/projects/" + name;
        write_text(folder + "/jxproject.jxt", project_file(name, pin.empty() ? "" : "engine_version " + pin + "\n"));
        if (!pin.empty()) fs::create_directory_symlink(engines + "/" + pin, folder + "/jx");
        return folder;
    }

    HubState &state() { return *(HubState *)memory.data(); }
    HubBackend &hub() { return state().backend; }

    // Allocates the state block as the host does and runs the init entry point.
    void start() {
        memory.assign(hub_app_state_size(), 0);
        ctx = {};
        ctx.app_state = memory.data();
        ctx.app_state_size = memory.size();
        ctx.width = 1180;
        ctx.height = 772;
        ctx.render_scale = 1;
        hub_app_init(&ctx);
    }

    void frame(f32 dt = 1.0f / 60) {
        ctx.dt = dt;
        hub_app_frame(&ctx);
        ctx.time += dt;
        ctx.frame++;
    }

    // Frames (with real time passing) until `done` holds; false after the limit.
    // Frames until the run asked for of project `i` has started (its build
    // tool is looked for off the frame first); whether it did.
    bool run_started(u32 i) {
        const HubProjectEntry &e = hub().projects[i];
        return frames_until([&] { return !e.run_check && !e.run_start; }) && e.running;
    }
    bool frames_until(const std::function<bool()> &done, int limit_ms = WAIT_MS) {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit_ms)) return false;
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The New Project form's engine synced until the cards it shows are
    // those of the file thread's latest look at the disk.
    bool cards_settled() {
        return frames_until([&] {
            hub_projects_form_engine_sync(&hub());
            hub_file_work_wait_all(WAIT_MS);
            hub_projects_form_engine_sync(&hub());
            return !hub().templates.look && !hub().templates.dirty;
        });
    }

    // The main phase, as after the splash of an installed hub.
    void enter_main() {
        hub().phase = HUB_PHASE_MAIN;
        hub_copy(hub().install_choice, "installed");
    }

    u32 project_index(const std::string &name) {
        for (u32 i = 0; i < hub().project_count; i++)
            if (name == hub().projects[i].name) return i;
        return ~0u;
    }
};

// Running, not a zombie waiting to be reaped.
inline bool process_alive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z';
}

// While it lives, every file call under `folder` waits `slow_ms` first, and
// those the constructing thread (the frame's, in these tests) makes are
// counted. One at a time.
struct SlowFolderWatch {
    static inline std::string folder;
    static inline std::thread::id thread;
    static inline std::atomic<u32> calls{0};

    SlowFolderWatch(const std::string &watched, u32 slow_ms) {
        folder = watched;
        thread = std::this_thread::get_id();
        calls = 0;
        os_files_test_set_slow(folder.c_str(), slow_ms);
        os_files_test_watch([](const char *path) {
            if (std::this_thread::get_id() == thread && std::string(path).rfind(folder, 0) == 0) calls++;
        });
    }
    ~SlowFolderWatch() {
        os_files_test_watch(nullptr);
        os_files_test_set_slow(nullptr, 0);
    }
    u32 frame_calls() const { return calls.load(); }
};

} // namespace hub_test
