#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/proc_progress.h"
#include "os/os.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

static std::string tool(const char *name) {
    const char *bin = getenv("JX_TEST_BINARY_DIR");
    return std::string(bin ? bin : "build") + "/tools/" + name;
}

static std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Outcome {
    int exit_code = -1;
    std::string output;
    std::vector<ProgressRecord> records;
};

// Runs the stand-in with a progress pipe, collecting every whole record and
// its output; kills it after `limit_ms` (runs never end by themselves).
static Outcome run_tool(const std::string &args, const char *cwd, const char *scenario, int limit_ms = 5000,
                        const char *layout = "3") {
    std::string cmd = "\"" + tool("jxbuild") + "\" " + args;
    OsEnvPair env[] = {{"JX_PROGRESS_LAYOUT", layout}, {"JXBUILD_SCENARIO", scenario ? scenario : ""}};
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.working_folder = cwd;
    d.env = env;
    d.env_count = 2;
    d.progress_var = "JX_PROGRESS";
    d.capture = 1;
    OsProcess p = os_process_start_ex(&d);
    Outcome o;
    EXPECT_NE(p.pid, 0) << cmd;
    if (!p.pid) return o;
    RecordChannel ch = progress_channel_create(p.progress_read);
    u64 start = os_now_ns();
    char buf[65536];
    for (;;) {
        ProgressRecord r;
        // The channel keeps only the newest record per read, so read often.
        while (progress_channel_read(&ch, &r)) o.records.push_back(r);
        while (u32 n = os_pipe_read(p.output_read, buf, sizeof buf)) o.output.append(buf, n);
        i32 code;
        if (!os_process_poll(&p, &code)) {
            while (progress_channel_read(&ch, &r)) o.records.push_back(r);
            while (u32 n = os_pipe_read(p.output_read, buf, sizeof buf)) o.output.append(buf, n);
            o.exit_code = code;
            break;
        }
        if (os_ns_to_ms(os_now_ns() - start) > limit_ms) {
            os_process_kill_tree(&p);
            return o;
        }
        os_sleep_precise(2000);
    }
    os_process_close(&p);
    return o;
}

static std::vector<u32> kinds(const Outcome &o) {
    std::vector<u32> k;
    for (const ProgressRecord &r : o.records) k.push_back(r.kind);
    return k;
}

static void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(JxbuildStandIn, NewMakesAProjectWithItsConfig) {
    TempDir d;
    Outcome o = run_tool("new Space Game --template starter", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 2) << "a name with a blank splits into two words";
    o = run_tool("new Orbit --template starter", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 0) << o.output;
    std::string cfg = slurp(d.join("Orbit/jxproject.jxt"));
    EXPECT_NE(cfg.find("name \"Orbit\""), std::string::npos) << cfg;
    o = run_tool("new Orbit --template starter", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 1) << "an existing folder is not overwritten";
}

TEST(JxbuildStandIn, RunReportsStagesInBothLayoutsAndKeepsRunning) {
    TempDir d;
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\n");
    for (const char *layout : {"3", "2"}) {
        Outcome o = run_tool("linux run", d.path.c_str(), nullptr, 1500, layout);
        EXPECT_EQ(o.exit_code, -1) << "a run keeps going until stopped";
        EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2, 3, 4, 6})) << layout;
        ASSERT_FALSE(o.records.empty());
        EXPECT_STREQ(o.records.back().text, "Running");
    }
}

TEST(JxbuildStandIn, WebRunWritesItsServeAddress) {
    TempDir d;
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\n");
    Outcome o = run_tool("wasm ios run --release", d.path.c_str(), nullptr, 1500);
    EXPECT_EQ(kinds(o).back(), 6u);
    EXPECT_EQ(slurp(d.join("out/.jx_serve_url")).rfind("http://127.0.0.1:", 0), 0u);
}

TEST(JxbuildStandIn, ScenariosFailTheWaysTheHubHandles) {
    TempDir d;
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\n");
    Outcome o = run_tool("linux run", d.path.c_str(), "fail-stage:2:undefined symbol main");
    EXPECT_EQ(o.exit_code, 1);
    ASSERT_FALSE(o.records.empty());
    EXPECT_EQ(o.records.back().kind, 8u);
    EXPECT_STREQ(o.records.back().text, "undefined symbol main");

    o = run_tool("linux run", d.path.c_str(), "exit-early:3");
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2}));

    o = run_tool("linux run", d.path.c_str(), "crash-after-frame");
    EXPECT_EQ(o.exit_code, 128 + 11);
    EXPECT_EQ(kinds(o).back(), 6u);
    const char *appdata = getenv("LOCALAPPDATA");
    ASSERT_NE(appdata, nullptr);
    bool record = false;
    for (auto &e : fs::directory_iterator(std::string(appdata) + "/jx/crashes/pending"))
        record |= slurp(e.path()).rfind("jxcrash 1\n", 0) == 0;
    EXPECT_TRUE(record);

    o = run_tool("linux run", d.path.c_str(), "spew:3", 3000);
    EXPECT_GE(o.output.size(), 3u * 1024 * 1024);

    for (int code : {0, 1, 2, 4, 5, 6}) {
        std::string sc = "toolchain:" + std::to_string(code);
        EXPECT_EQ(run_tool("toolchain-check", d.path.c_str(), sc.c_str()).exit_code, code);
    }
}

TEST(JxbuildStandIn, ToolsInstallEndsWithFinishRecord) {
    TempDir d;
    Outcome o = run_tool("install --accept-license --wasm-only", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 0);
    ASSERT_FALSE(o.records.empty());
    EXPECT_EQ(o.records.back().kind, 7u);
    EXPECT_EQ(run_tool("install", d.path.c_str(), nullptr).exit_code, 2);
}

TEST(JxbuildStandIn, PublishWritesOutputsPerTarget) {
    struct Case { const char *args, *file; } cases[] = {
        {"windows --publish", "out/windows/publish/Orbit Deluxe/Orbit Deluxe.exe"},
        {"macos --publish", "out/macos/publish/Orbit Deluxe/Orbit Deluxe.app/Contents/MacOS/Orbit Deluxe"},
        {"ios --publish", "out/ios/publish/Orbit Deluxe/Orbit Deluxe-ios.ipa"},
        {"wasm --publish", "out/wasm/publish/Orbit Deluxe/Orbit Deluxe-web/index.html"},
        {"wasm --ios --publish", "out/wasm-ios/publish/Orbit Deluxe/Orbit Deluxe-web-single/index.html"},
    };
    TempDir d;
    write(d.join("jxproject.jxt"),
          "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\npublish\n  product_name \"Orbit Deluxe\"\n");
    for (const Case &c : cases) {
        Outcome o = run_tool(c.args, d.path.c_str(), nullptr);
        EXPECT_EQ(o.exit_code, 0) << c.args << o.output;
        EXPECT_TRUE(fs::exists(d.join(c.file))) << c.file;
        EXPECT_EQ(kinds(o).back(), 7u) << c.args;
    }
}

TEST(JxbuildStandIn, SigningAndUseAndVersionProbe) {
    TempDir d;
    Outcome o = run_tool("signing --json", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_NE(o.output.find("\"ios_teams\""), std::string::npos);
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\nengine_version \"1.2.0\"\n");
    EXPECT_EQ(run_tool("use 1.3.0", d.path.c_str(), nullptr).exit_code, 0);
    EXPECT_NE(slurp(d.join("jxproject.jxt")).find("engine_version \"1.3.0\"\n"), std::string::npos);
    EXPECT_EQ(run_tool("restore", d.path.c_str(), nullptr).exit_code, 0);

    std::string cmd = "\"" + tool("tolvar") + "\" --version --json";
    OsProcessDesc pd = {};
    pd.command_line = cmd.c_str();
    pd.capture = 1;
    OsProcess p = os_process_start_ex(&pd);
    i32 code = -1;
    while (os_process_poll(&p, &code)) os_sleep_precise(2000);
    char buf[512] = {};
    os_pipe_read(p.output_read, buf, sizeof buf - 1);
    os_process_close(&p);
    EXPECT_EQ(code, 0);
    EXPECT_NE(std::string(buf).find("\"version\": \"1.3.0\""), std::string::npos) << buf;
}
