/*
 * Starts the build tool as a real child process, the way the hub does, and checks what the hub
 * depends on: exit codes, progress records, console output and the files left behind. Each test
 * builds a throwaway folder with a small project file, and where links or pins matter also an
 * engine folder, then runs one command line there and compares the result. A shared runner reads
 * both pipes while the child works and releases each build stage once its record has been read, so
 * whole record sequences can be compared. Scenarios passed through the environment make the tool
 * fail, hang or end on demand.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "hub/backend/hub_backend.h"
#include "lib/json_parser.h"
#include "lib/proc_progress.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

// Takes the build folder from the environment, or "build" under the current folder when the
// variable is unset.
static std::string tool(const char *name) {
    const char *bin = getenv("JX_TEST_BINARY_DIR");
    return std::string(bin ? bin : "build") + "/tools/" + name;
}


// What one run left behind. An exit code of -1 means the program did not start or was killed by
// the runner, so a test can expect -1 to show that a command was still running. Records are kept
// in arrival order, so the last one is the furthest point reached.
struct Outcome {
    int exit_code = -1;
    std::string output;
    std::vector<ProgressRecord> records;
};

// Runs `program` with a progress pipe, collecting every whole record and its
// output. A run that reports `stop_kind` (when not 0) is checked to be still
// running and killed then; anything still running after `limit_ms` is killed
// too. Either way the exit code stays -1.
static Outcome run_program(const std::string &program, const std::string &args, const char *cwd,
                           const char *scenario, int limit_ms = 60000, const char *layout = "3", u32 stop_kind = 0) {
    std::string cmd = "\"" + program + "\" " + args;
    // The channel keeps only the newest record: each build stage lasts until
    // its record has been read (a file named by its number in the gate).
    TempDir gate;
    // A null scenario still sets the variable. The tool looks for a scenario file beside itself
    // only when the variable is unset, so such a file can't change a test.
    OsEnvPair env[] = {{"JX_PROGRESS_LAYOUT", layout},
                       {"JXBUILD_SCENARIO", scenario ? scenario : ""},
                       {"JXBUILD_STAGE_GATE", gate.path.c_str()}};
    OsProcessDesc d = {};
    // The description holds plain pointers into cmd, env and gate, so these must stay alive until
    // the process has been started.
    d.command_line = cmd.c_str();
    d.working_folder = cwd;
    d.env = env;
    d.env_count = 3;
    d.progress_var = "JX_PROGRESS";
    d.capture = 1;
    OsProcess p = os_process_start_ex(&d);
    Outcome o;
    EXPECT_NE(p.pid, 0) << cmd;
    if (!p.pid) return o;
    RecordChannel ch = progress_channel_create(p.progress_read);
    u64 start = os_now_ns();
    char buf[65536];
    // Takes everything waiting in both pipes. The gate file is written after the record is stored,
    // because it lets the tool go on to the next stage and overwrite the record. Emptying the
    // output pipe matters as well: a child that prints more than the pipe holds would block and
    // never reach its next record.
    auto drain = [&] {
        ProgressRecord r;
        while (progress_channel_read(&ch, &r)) {
            o.records.push_back(r);
            std::ofstream(gate.join(std::to_string(r.kind)));
        }
        while (u32 n = os_pipe_read(p.output_read, buf, sizeof buf)) o.output.append(buf, n);
    };
    for (;;) {
        drain();
        // Decided before the poll but acted on after it: a program that has already ended by
        // itself gives its real exit code, even when its last record is the one to stop at.
        bool stop = stop_kind && !o.records.empty() && o.records.back().kind == stop_kind;
        i32 code;
        // A false answer means the process has ended. The second drain is needed because the child
        // may have written its last record or output between the first drain and its exit.
        if (!os_process_poll(&p, &code)) {
            drain();
            o.exit_code = code;
            break;
        }
        if (stop || os_ns_to_ms(os_now_ns() - start) > limit_ms) {
            drain(); // the kill closes the pipes
            os_process_kill_tree(&p);
            return o;
        }
        os_sleep_precise(2000);
    }
    os_process_close(&p);
    return o;
}

// Runs the tool straight from the build folder, which the tool then takes for its engine folder.
// Tests that check the "jx" link or the pinned version must start it through the link in a made
// engine instead.
static Outcome run_tool(const std::string &args, const char *cwd, const char *scenario, int limit_ms = 60000,
                        const char *layout = "3", u32 stop_kind = 0) {
    return run_program(tool("jxbuild"), args, cwd, scenario, limit_ms, layout, stop_kind);
}

// The kinds in the order they arrived. Comparing the whole list is sound for build stages, which
// wait for the gate; the other records have no such wait.
static std::vector<u32> kinds(const Outcome &o) {
    std::vector<u32> k;
    for (const ProgressRecord &r : o.records) k.push_back(r.kind);
    return k;
}

// Binary mode keeps "\r\n" and a missing last line end exactly as given, which the byte-for-byte
// comparisons need.
static void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An installed engine folder "<root>/engines/<folder>" whose build tool is a
// link to the stand-in, as the hub calls it.
struct Engine {
    // The tool writes this same path into a project's "jx" link, so tests compare the two as text.
    std::string dir;
    // Programs must be started by this path: the tool takes its engine folder from the path it was
    // called by, without following the link.
    std::string jxbuild;
};

// Only the folder name gets the "-source" ending. The manifest keeps the bare version and the
// mode, so the tool has to put the two together itself: "2.0.1" with mode "source" lies in
// "2.0.1-source".
static Engine make_engine(const TempDir &d, const std::string &version, const char *mode) {
    Engine e;
    e.dir = d.join("engines") + "/" + version + (std::string(mode) == "source" ? "-source" : "");
    e.jxbuild = e.dir + "/jxbuild";
    fs::create_directories(e.dir);
    fs::create_symlink(tool("jxbuild"), e.jxbuild);
    write(e.dir + "/jxsdk.jxt", "type JxSdkManifest\nversion 1\n---\nversion \"" + version +
                                    "\"\ngit_sha \"abc\"\nbuilt_at \"\"\nplatform \"linux\"\nmode \"" + mode + "\"\n");
    // A downloaded template as the store leaves it: the pack's files and the receipt.
    std::string t = e.dir + "/templates/starter";
    // This project file has no id, a quoted name and an older engine version, so making a project
    // from it exercises both inserting a missing key and replacing one that is there. The product
    // name inside the publish block must come through unchanged.
    write(t + "/jxproject.jxt", "type JxProjectConfig\nversion 1\n---\nname \"starter\"\ntemplate_name \"starter\"\n"
                                "src_roots 1 \"src\"\nengine_version \"1.2.0\"\npublish\n  product_name \"Starter\"\n"
                                "modules 1 \"wasm\"\n");
    write(t + "/template.jxt", "type JxTemplateInfo\nversion 1\n---\ntitle \"Starter\"\n");
    write(t + "/download.jxt", "type JxTemplateReceipt\nversion 1\n---\nname \"starter\"\n");
    write(t + "/preview.png", "png");
    write(t + "/src/main.cpp", "int main() { return 0; }\n");
    write(e.dir + "/templates/broken/jxproject.jxt", "name \"broken\"\n");
    // A template whose project file lives in "app".
    write(e.dir + "/templates/nested/app/jxproject.jxt", "type JxProjectConfig\nversion 1\n---\nname \"nested\"\n");
    return e;
}

// Returns the text stored in the link, whether or not its target exists, and an empty string when
// the path is not a link.
static std::string link_target(const std::string &path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

TEST(JxbuildStandIn, NewMakesAProjectWithItsConfig) {
    TempDir d;
    Engine e = make_engine(d, "1.3.0", "precompiled");
    std::string where = d.join("projects");
    fs::create_directories(where);
    struct Case { const char *args; int code; const char *folder; };
    // Code 2 is a command line refused before the disk is looked at: "Game" is one word too many,
    // and '.' and '/' are not among the allowed characters. Code 1 comes from looking up or
    // reading the template, which still happens before the project folder is made.
    const Case refused[] = {
        {"new Space Game --template starter", 2, "Space"},
        {"new -game --template starter", 2, "-game"},
        {"new my.game --template starter", 2, "my.game"},
        {"new Orbit --template ../starter", 2, "Orbit"},
        {"new Orbit --template _hidden", 2, "Orbit"},
        {"new Orbit", 2, "Orbit"},
        {"new Orbit --template racer", 1, "Orbit"},  // not installed in the engine
        {"new Orbit --template broken", 1, "Orbit"}, // its project file has no separator
    };
    for (const Case &c : refused) {
        Outcome o = run_program(e.jxbuild, c.args, where.c_str(), nullptr);
        EXPECT_EQ(o.exit_code, c.code) << c.args << o.output;
        // The cases share one folder and several use the name Orbit, so a folder left by one of
        // them would turn the later ones, and the successful run below, into "already exists".
        EXPECT_FALSE(fs::exists(where + "/" + c.folder)) << c.args;
    }

    Outcome o = run_program(e.jxbuild, "new Orbit --template starter", where.c_str(), nullptr);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    std::string project = where + "/Orbit";
    std::string cfg = read_file(project + "/jxproject.jxt");
    // Name, a fresh id, template and pin are set in their declared places;
    // every other line keeps its bytes.
    std::string expected = "type JxProjectConfig\nversion 1\n---\nname Orbit\nid @\ntemplate_name starter\n"
                           "src_roots 1 \"src\"\nengine_version 1.3.0\npublish\n  product_name \"Starter\"\n"
                           "modules 1 \"wasm\"\n";
    // The id is random, so exactly 32 lowercase hex digits are swapped for "@" before comparing.
    // An id of another length or form stays in the text and fails the comparison.
    EXPECT_EQ(std::regex_replace(cfg, std::regex("\nid [0-9a-f]{32}\n"), "\nid @\n"), expected) << cfg;
    EXPECT_TRUE(fs::exists(project + "/src/main.cpp"));
    EXPECT_TRUE(fs::exists(project + "/preview.png")) << "the template's preview becomes the project's";
    EXPECT_FALSE(fs::exists(project + "/download.jxt")) << "the store's receipt is not project content";
    EXPECT_FALSE(fs::exists(project + "/template.jxt"));
    EXPECT_EQ(link_target(project + "/jx"), e.dir);
    EXPECT_TRUE(fs::exists(project + "/jx/jxbuild")) << "the hub finds the project's engine at jx";

    o = run_program(e.jxbuild, "new Orbit --template starter", where.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 1) << "an existing folder is not overwritten";

    // The project file keeps its place in "app", and the "jx" link is made beside it, not at the
    // top of the new folder.
    o = run_program(e.jxbuild, "new Deep --template nested", where.c_str(), nullptr);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    EXPECT_FALSE(fs::exists(where + "/Deep/jxproject.jxt"));
    EXPECT_NE(read_file(where + "/Deep/app/jxproject.jxt").find("\nname Deep\n"), std::string::npos);
    EXPECT_EQ(link_target(where + "/Deep/app/jx"), e.dir);

    // "empty" may be missing from the engine: the project is made from nothing.
    o = run_program(e.jxbuild, "new Blank --template empty", where.c_str(), nullptr);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    cfg = read_file(where + "/Blank/jxproject.jxt");
    // The made engine has no "empty" template, so the tool starts from a built-in text holding
    // only src_roots. Name, id and template_name go before that line, and engine_version goes last
    // because no later key is present.
    EXPECT_EQ(std::regex_replace(cfg, std::regex("\nid [0-9a-f]{32}\n"), "\nid @\n"),
              "type JxProjectConfig\nversion 1\n---\nname Blank\nid @\ntemplate_name empty\nsrc_roots 1 \"src\"\n"
              "engine_version 1.3.0\n");
}

TEST(JxbuildStandIn, NewPinsTheEngineFolderNameOfItsEdition) {
    TempDir d;
    Engine e = make_engine(d, "2.0.1", "source");
    Outcome o = run_program(e.jxbuild, "new Src --template starter", d.path.c_str(), nullptr);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    // The template's "1.2.0" is replaced by the manifest's "2.0.1" plus the ending for the source
    // edition, the same name the engine folder has.
    EXPECT_NE(read_file(d.join("Src/jxproject.jxt")).find("\nengine_version 2.0.1-source\n"), std::string::npos);
}

TEST(JxbuildStandIn, RunReportsStagesInBothLayoutsAndKeepsRunning) {
    TempDir d;
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\n");
    for (const char *layout : {"3", "2"}) {
        // A run doesn't end by itself, so the runner is told to stop at kind 6, the first frame.
        Outcome o = run_tool("linux run", d.path.c_str(), nullptr, 60000, layout, 6);
        EXPECT_EQ(o.exit_code, -1) << "a run keeps going after its first frame until stopped";
        // A run that hit the time limit would also give -1, so this list is what proves the first
        // frame was reached. No stage reports kind 5: launch is 4 and the first frame is 6.
        EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2, 3, 4, 6})) << layout;
        ASSERT_FALSE(o.records.empty());
        EXPECT_STREQ(o.records.back().text, "Running");
    }
    // The platform words the hub sends, and words it never sends.
    struct Case { const char *args; int code; };
    // The refused lines cover a platform that can be published but not run, an unknown option, a
    // missing platform, and one word too many: "wasm ios ios" is read as a single platform name
    // and matches none.
    const Case cases[] = {
        {"windows run --release", 0}, {"wasm run", 0}, {"macos run", 2}, {"linux run --debug", 2}, {"run", 2},
        {"wasm ios ios run", 2},
    };
    for (const Case &c : cases) {
        // The scenario makes an accepted run leave with code 0 after its first frame; without it
        // each would last until the time limit.
        Outcome o = run_tool(c.args, d.path.c_str(), "exit-after-frame:0");
        EXPECT_EQ(o.exit_code, c.code) << c.args << o.output;
        if (c.code == 0) {
            EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2, 3, 4, 6})) << c.args;
        }
    }
}

TEST(JxbuildStandIn, WebRunWritesItsServeAddress) {
    TempDir d;
    write(d.join("jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\n");
    Outcome o = run_tool("wasm ios run --release", d.path.c_str(), "exit-after-frame:0");
    EXPECT_EQ(kinds(o).back(), 6u);
    std::string url = read_file(d.join("out/.jx_serve_url"));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The port is left open.
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos) << "the hub opens the text as it stands";
    // A desktop run writes no address.
    fs::remove(d.join("out/.jx_serve_url"));
    run_tool("linux run", d.path.c_str(), "exit-after-frame:0");
    EXPECT_FALSE(fs::exists(d.join("out/.jx_serve_url")));
}

TEST(JxbuildStandIn, ScenariosFailTheWaysTheHubHandles) {
    TempDir d;
    // The quoted id and the "\r\n" after it are there for the crash check: the tool and the hub
    // must both hash orbit-7f3a alone, or their hashes differ.
    const std::string project_text = "type JxProjectConfig\nversion 1\n---\nname \"Orbit\"\nid \"orbit-7f3a\"\r\n";
    write(d.join("jxproject.jxt"), project_text);
    // The scenario is split at its first two colons: kind, stage 2, and the rest as the failure
    // text. The failure is reported in place of stage 2's own record.
    Outcome o = run_tool("linux run", d.path.c_str(), "fail-stage:2:undefined symbol main");
    EXPECT_EQ(o.exit_code, 1);
    ASSERT_FALSE(o.records.empty());
    EXPECT_EQ(o.records.back().kind, 8u);
    EXPECT_STREQ(o.records.back().text, "undefined symbol main");

    // The tool leaves just before linking and sends no failure record, so the exit code is the
    // only sign that something went wrong.
    o = run_tool("linux run", d.path.c_str(), "exit-early:3");
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2}));

    o = run_tool("linux run", d.path.c_str(), "exit-after-frame:5");
    EXPECT_EQ(o.exit_code, 5);
    EXPECT_EQ(kinds(o).back(), 6u);

    o = run_tool("linux run", d.path.c_str(), "crash-after-frame");
    // A death by signal is expected as 128 plus the signal number, here 139 for SIGSEGV.
    EXPECT_EQ(o.exit_code, 128 + 11);
    EXPECT_EQ(kinds(o).back(), 6u);
    char root[512];
    ASSERT_TRUE(os_data_root(root, sizeof root));
    // The record names the project by the id hash the hub reads from the
    // same project file, so the hub's crash card finds its project.
    auto entry = std::make_unique<HubProjectEntry>();
    hub_projects_info_read(d.join("jxproject.jxt").c_str(), entry.get());
    // The tool writes a hash of 0 when it finds no id, so two zeros would match without proving
    // anything.
    ASSERT_NE(entry->project_id_hash, 0u);
    // Sixteen hex digits and the terminator.
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)entry->project_id_hash);
    bool record = false;
    // The record's file name is random and the folder may hold records of other runs, so every
    // file is searched for one that has both the title and the hash as whole lines.
    for (auto &e : fs::directory_iterator(std::string(root) + "/crashes/pending")) {
        std::string text = read_file(e.path());
        record |= text.find("\ngame_title Orbit\n") != std::string::npos &&
                  text.find(std::string("\nproject_hash ") + hash + "\n") != std::string::npos;
    }
    EXPECT_TRUE(record);

    o = run_tool("linux run", d.path.c_str(), "spew:3", 60000, "3", 6);
    // The tool prints 31457 lines of 100 bytes, 3145700 in all, which is 28 short of 3 MiB. The
    // console lines of the first two stages, 23 and 16 bytes, carry the total over the limit.
    EXPECT_GE(o.output.size(), 3u * 1024 * 1024);

    for (int code : {0, 1, 2, 4, 5, 6}) {
        std::string sc = "toolchain:" + std::to_string(code);
        EXPECT_EQ(run_tool("toolchain-check", d.path.c_str(), sc.c_str()).exit_code, code);
    }

    // A hanging tool hangs on every command (the hub's time limits for "use",
    // "restore" and "signing --json").
    for (const char *args : {"use 1.3.0", "signing --json"}) {
        // The tool hangs before it looks at the command, so 300 ms is enough to show that nothing
        // is printed and the process is still there.
        o = run_tool(args, d.path.c_str(), "hang", 300);
        EXPECT_EQ(o.exit_code, -1) << args;
        EXPECT_TRUE(o.output.empty()) << args;
    }
    // None of the runs above may touch the project file. This matters most for the hanging "use",
    // which would otherwise have written a pin.
    EXPECT_EQ(read_file(d.join("jxproject.jxt")), project_text);
}

TEST(JxbuildStandIn, ToolsInstallEndsWithFinishRecord) {
    TempDir d;
    Outcome o = run_tool("install --accept-license --wasm-only", d.path.c_str(), nullptr);
    EXPECT_EQ(o.exit_code, 0);
    ASSERT_FALSE(o.records.empty());
    // Only the last record is checked: install steps last a fixed time and do not wait for the
    // gate, so an earlier record may be overwritten before it is read.
    EXPECT_EQ(o.records.back().kind, 7u);
    EXPECT_EQ(run_tool("install", d.path.c_str(), nullptr).exit_code, 2);
    // Install counts its own three steps, so stage 2 here is its second step and not compiling.
    o = run_tool("install --accept-license", d.path.c_str(), "fail-stage:2:disk full");
    EXPECT_EQ(o.exit_code, 1);
    ASSERT_FALSE(o.records.empty());
    EXPECT_EQ(o.records.back().kind, 8u);
    EXPECT_STREQ(o.records.back().text, "disk full");
}

TEST(JxbuildStandIn, PublishWritesOutputsPerTarget) {
    // Outputs lie under out/<platform folder>/publish/<display name>, named
    // after the product name, with every candidate name the hub looks for.
    struct Case { const char *args; std::vector<const char *> outputs; };
    const Case cases[] = {
        {"windows --publish", {"Orbit Deluxe.exe", "Orbit Deluxe-windows.zip"}},
        {"linux --publish", {"Orbit Deluxe", "Orbit Deluxe-linux.zip"}},
        {"macos --publish", {"Orbit Deluxe.app/", "Orbit Deluxe-macos.dmg", "Orbit Deluxe-macos.zip"}},
        {"ios --publish", {"Orbit Deluxe-ios.ipa"}},
        {"wasm --publish", {"Orbit Deluxe-web/"}},
        {"wasm --ios --publish", {"Orbit Deluxe-web-single/"}},
    };
    // Runs parallel to the cases above: entry i is the platform folder of case i, so both lists
    // must be changed together.
    const char *folders[] = {"windows", "linux", "macos", "ios", "wasm", "wasm-ios"};
    TempDir d;
    // The name and the product name differ on purpose: the folder must be "Orbit" and the files in
    // it "Orbit Deluxe", so mixing up the two shows.
    write(d.join("jxproject.jxt"),
          "type JxProjectConfig\nversion 1\n---\nname Orbit\npublish\n  product_name \"Orbit Deluxe\"\n");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        Outcome o = run_tool(c.args, d.path.c_str(), nullptr);
        EXPECT_EQ(o.exit_code, 0) << c.args << o.output;
        // Publishing stops after linking, so there is no launch record 4, and it ends with 7.
        EXPECT_EQ(kinds(o), (std::vector<u32>{1, 2, 3, 7})) << c.args;
        std::string out = d.path + "/out/" + folders[i] + "/publish/Orbit/";
        for (const char *name : c.outputs) {
            std::string path = out + name;
            // A trailing '/' in the expected name marks a folder. Only the web folders must hold
            // an index.html; the ".app" folder has a different layout.
            if (path.back() == '/') {
                EXPECT_TRUE(fs::is_directory(path)) << path;
                if (std::string(c.args).rfind("wasm", 0) == 0) {
                    EXPECT_TRUE(fs::exists(path + "index.html")) << path;
                }
            } else {
                EXPECT_TRUE(fs::is_regular_file(path)) << path;
            }
        }
    }
    struct Refused { const char *args; int code; };
    // The single-file web target is spelled "wasm --ios" when publishing, while "wasm ios" is the
    // spelling for a run.
    for (const Refused &r : {Refused{"android --publish", 2}, Refused{"wasm ios --publish", 2}})
        EXPECT_EQ(run_tool(r.args, d.path.c_str(), nullptr).exit_code, r.code) << r.args;

    Outcome o = run_tool("wasm --publish", d.path.c_str(), "fail-stage:3:wasm-ld failed");
    EXPECT_EQ(o.exit_code, 1);
    ASSERT_FALSE(o.records.empty());
    EXPECT_EQ(o.records.back().kind, 8u);
    EXPECT_STREQ(o.records.back().text, "wasm-ld failed");
}

TEST(JxbuildStandIn, PublishNamesFallBackLikeTheHub) {
    // Without product_name the outputs take the display name; without a name
    // in the project file the display name is the project folder's (the
    // parent of "app").
    TempDir d;
    write(d.join("Alpha/jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname Alpha\n");
    // There is no name key here, so the display name must come from the path: the project file's
    // folder is "app", which makes it "Beta". The outputs still go under "app/out", beside the
    // project file.
    write(d.join("Beta/app/jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nsrc_roots 0\n");
    EXPECT_EQ(run_tool("windows --publish", d.join("Alpha").c_str(), nullptr).exit_code, 0);
    EXPECT_TRUE(fs::exists(d.join("Alpha/out/windows/publish/Alpha/Alpha.exe")));
    EXPECT_EQ(run_tool("windows --publish", d.join("Beta/app").c_str(), nullptr).exit_code, 0);
    EXPECT_TRUE(fs::exists(d.join("Beta/app/out/windows/publish/Beta/Beta.exe")));
}

// The signing answer read the way the hub reads it: from the first
// `{"macos_identities"`, identities, then teams with id before name.
static bool parse_signing(const std::string &text, std::vector<std::string> *ids,
                          std::vector<std::pair<std::string, std::string>> *teams) {
    // Console text before the answer is skipped. The search text has no blank after the brace, so
    // the tool must print it just so.
    size_t at = text.find("{\"macos_identities\"");
    if (at == std::string::npos) return false;
    ScratchArena s;
    Allocator a = s.alloc();
    // The reader works on this string's characters, so it must live as long as the reader does.
    std::string body = text.substr(at);
    JsonReader r;
    json_reader_init(&r, body.c_str(), &a);
    if (!json_expect_open(&r) || !json_expect_key(&r, "macos_identities") || !json_expect_colon(&r) ||
        !json_expect(&r, '['))
        return false;
    json_skip_whitespace(&r);
    // An empty list goes straight past this loop to the closing bracket. The strings are copied
    // into the caller's vectors, so they don't depend on the scratch arena after the return.
    while (json_peek(&r) == '"') {
        char *v = json_read_string(&r);
        if (!v) return false;
        ids->push_back(v);
        json_skip_whitespace(&r);
        if (json_peek(&r) == ',') {
            json_next(&r);
            json_skip_whitespace(&r);
        }
    }
    if (!json_expect(&r, ']') || !json_expect_comma(&r) || !json_expect_key(&r, "ios_teams") ||
        !json_expect_colon(&r) || !json_expect(&r, '['))
        return false;
    json_skip_whitespace(&r);
    for (;;) {
        // Anything but another team must be the closing bracket, which is the only way to succeed.
        // On failure the vectors may already hold the entries read so far.
        if (json_peek(&r) != '{') return json_expect(&r, ']');
        char *id = nullptr, *name = nullptr;
        if (!json_expect_open(&r) || !json_expect_key(&r, "id") || !json_expect_colon(&r) ||
            !(id = json_read_string(&r)) || !json_expect_comma(&r) || !json_expect_key(&r, "name") ||
            !json_expect_colon(&r) || !(name = json_read_string(&r)) || !json_expect_close(&r))
            return false;
        teams->push_back({id, name});
        json_skip_whitespace(&r);
        if (json_peek(&r) == ',') {
            json_next(&r);
            json_skip_whitespace(&r);
        }
    }
}

TEST(JxbuildStandIn, SigningAnswerReadsAsTheHubReadsIt) {
    TempDir d;
    struct Case { const char *scenario; size_t identities, teams; };
    // Without a scenario the tool lists two identities and one team. The empty case shows that two
    // empty lists are still a readable answer, not a failure.
    const Case cases[] = {{nullptr, 2, 1}, {"signing-empty", 0, 0}};
    for (const Case &c : cases) {
        Outcome o = run_tool("signing --json", d.path.c_str(), c.scenario);
        EXPECT_EQ(o.exit_code, 0);
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, std::string>> teams;
        ASSERT_TRUE(parse_signing(o.output, &ids, &teams)) << o.output;
        EXPECT_EQ(ids.size(), c.identities) << o.output;
        ASSERT_EQ(teams.size(), c.teams) << o.output;
        for (auto &t : teams) {
            EXPECT_LE(t.first.size(), 15u) << "an id the hub keeps whole";
            EXPECT_FALSE(t.second.empty());
        }
    }
    EXPECT_EQ(run_tool("signing", d.path.c_str(), nullptr).exit_code, 2);
}

TEST(JxbuildStandIn, UseEditsEngineVersionInItsDeclaredPlace) {
    const std::string head = "type JxProjectConfig\nversion 1\n---\n";
    struct Case { std::string before, after; };
    // In the second case name and src_roots are declared before engine_version and publish after
    // it, so the new line goes just above publish. In the third no later key exists, and the last
    // line, which had no line end, gains one.
    const Case cases[] = {
        // replaced in place, quoting dropped so the hub reads the version itself
        {head + "name Orbit\nengine_version \"1.2.0\"\nmodules 0\n",
         head + "name Orbit\nengine_version 1.3.0\nmodules 0\n"},
        // missing: before the first later key; a publish block's own "version" is not it
        {head + "name Orbit\nsrc_roots 1 \"src\"\npublish\n  version \"2.0\"\nmodules 1 \"wasm\"\n",
         head + "name Orbit\nsrc_roots 1 \"src\"\nengine_version 1.3.0\npublish\n  version \"2.0\"\n"
                "modules 1 \"wasm\"\n"},
        // missing and nothing later: last; blank lines stay
        {head + "name Orbit\n\nwasm_defines 0", head + "name Orbit\n\nwasm_defines 0\nengine_version 1.3.0\n"},
        // CRLF kept after the separator; the header keeps its bytes
        {"type JxProjectConfig\r\nversion 1\r\n---\r\nname Orbit\r\nengine_version 1.2.0\r\n",
         "type JxProjectConfig\r\nversion 1\r\n---\r\nname Orbit\r\nengine_version 1.3.0\r\n"},
    };
    // Each case gets its own folder and engine, so a link or pin from one can't satisfy the next.
    for (const Case &c : cases) {
        TempDir d;
        Engine e = make_engine(d, "1.3.0", "precompiled");
        write(d.join("p/jxproject.jxt"), c.before);
        Outcome o = run_program(e.jxbuild, "use 1.3.0", d.join("p").c_str(), nullptr);
        EXPECT_EQ(o.exit_code, 0) << c.before << o.output;
        EXPECT_EQ(read_file(d.join("p/jxproject.jxt")), c.after) << c.before;
        EXPECT_EQ(link_target(d.join("p/jx")), e.dir) << "the project's engine follows the pin";
    }

    TempDir d;
    write(d.join("jxproject.jxt"), "name Orbit\n"); // no separator: unreadable
    EXPECT_EQ(run_tool("use 1.3.0", d.path.c_str(), nullptr).exit_code, 1);
    // An unreadable project file is refused before anything is written, so it must keep its bytes.
    EXPECT_EQ(read_file(d.join("jxproject.jxt")), "name Orbit\n");
    EXPECT_EQ(run_tool("use", d.path.c_str(), nullptr).exit_code, 2);
}

TEST(JxbuildStandIn, RestoreRelinksThePinnedEngine) {
    TempDir d;
    Engine e = make_engine(d, "1.3.0", "precompiled");
    write(d.join("p/jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname P\nengine_version 1.3.0\n");
    // The link's target never exists. The tool has to look at the link itself and remove it first:
    // a check that follows the link would find nothing there, and making the new one would then
    // fail because the name is taken.
    fs::create_directory_symlink(d.join("gone"), d.join("p/jx")); // a removed engine
    EXPECT_EQ(run_program(e.jxbuild, "restore", d.join("p").c_str(), nullptr).exit_code, 0);
    EXPECT_EQ(link_target(d.join("p/jx")), e.dir);
    // This check follows the link, so it shows that the engine can really be reached, not just
    // that the text is right.
    EXPECT_TRUE(fs::exists(d.join("p/jx/jxbuild")));

    write(d.join("q/jxproject.jxt"), "type JxProjectConfig\nversion 1\n---\nname Q\n");
    EXPECT_EQ(run_program(e.jxbuild, "restore", d.join("q").c_str(), nullptr).exit_code, 1) << "not pinned";
    // The missing pin is noticed before linking, so a refused restore leaves no "jx" behind.
    EXPECT_FALSE(fs::exists(d.join("q/jx")));
}

TEST(JxbuildStandIn, VersionProbeAnswersInTheFormTheHubParses) {
    std::string cmd = "\"" + tool("tolvar") + "\" --version --json";
    OsProcessDesc pd = {};
    // No progress pipe is asked for, since the probe is judged by its output and exit code alone.
    pd.command_line = cmd.c_str();
    pd.capture = 1;
    OsProcess p = os_process_start_ex(&pd);
    ASSERT_NE(p.pid, 0);
    i32 code = -1;
    std::string out;
    char buf[512];
    for (;;) {
        while (u32 n = os_pipe_read(p.output_read, buf, sizeof buf)) out.append(buf, n);
        // The pipe is emptied before each poll so the child can't block on a full one, and once
        // more after the loop for what it wrote just before ending.
        if (!os_process_poll(&p, &code)) break;
        os_sleep_precise(2000);
    }
    while (u32 n = os_pipe_read(p.output_read, buf, sizeof buf)) out.append(buf, n);
    os_process_close(&p);
    EXPECT_EQ(code, 0);
    // The hub takes the characters after "version":" up to the next quote.
    size_t at = out.find("\"version\":\"");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the 11 characters of the search text: nine for the quoted word, the colon and the
    // opening quote. A blank after the colon would already have failed the search.
    at += 11;
    EXPECT_EQ(out.substr(at, out.find('"', at) - at), "1.3.0") << out;
}
