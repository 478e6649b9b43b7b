// The picker dialog by input: the editors and AI tools found on a PATH of
// test doubles, each opened with its argv; the engine versions of a
// project, where choosing another queues the switch confirmation.
#include "engines_test_util.h"

#include "hub/backend/hub_backend.h"

using namespace engines_test;
using namespace hub_test;

namespace {

// Doubles that record their argv, one argument a line, in out/NAME.
struct ToolDoubles {
    // The order of the members matters: bin and out are built from dir's path, so dir has to be
    // initialised first, and the guards, declared last, are destroyed before it.
    TempDir dir;
    std::string bin = dir.path + "/bin", out = dir.path + "/out";
    std::unique_ptr<EnvGuard> path, terminal, program_files;

    ToolDoubles() {
        // The scripts redirect into this folder and do not create it themselves, so it must exist
        // before one of them runs.
        fs::create_directories(out);
        for (const char *name : {"code", "zed", "claude", "codex"}) recorder(bin + "/" + name, name);
        recorder(dir.path + "/term", "term");
        // PATH becomes the doubles' folder alone, so an editor or AI tool installed on the machine
        // cannot add to the counts the tests expect.
        path = std::make_unique<EnvGuard>("PATH", bin.c_str());
        terminal = std::make_unique<EnvGuard>("TERMINAL", (dir.path + "/term").c_str());
        program_files = std::make_unique<EnvGuard>("ProgramFiles", nullptr);
    }
    void recorder(const std::string &file, const std::string &name) {
        // The script sets its own PATH because the one it inherits holds just the doubles, and mv
        // would not be found. It writes to a .tmp name and renames it when complete, so a reader
        // that waits for the final name never sees half a list. The first line is $0, the path the
        // double was started by.
        hub_test::write_text(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n{ for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                             out + "/" + name + ".tmp\" && mv \"" + out + "/" + name + ".tmp\" \"" + out + "/" + name +
                             "\"\n");
        fs::permissions(file, fs::perms::owner_all);
    }
    // Waits for the record by sleeping, without running frames, up to DRV_WAIT_MS. An argument
    // that holds a newline would come back as two entries.
    std::vector<std::string> argv_of(const std::string &name) {
        std::string file = out + "/" + name;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRV_WAIT_MS);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::stringstream ss(hub_test::read_text(file));
        for (std::string line; std::getline(ss, line);) lines.push_back(line);
        return lines;
    }
};

DRV_TEST(PickerScreen, EditorsAndAgentsFoundOnPathOpenWithTheirArgv) {
    // Made before the driver starts, so the changed environment is in place when the hub looks for
    // tools.
    ToolDoubles tools;
    HubDriverOptions o;
    o.engines = {"1.2.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_PROJECTS));
    HubBackend *b = drv_backend(d);
    std::string folder = tools.dir.path + "/Orbit";
    u32 project = register_project(d, folder, "Orbit", "engine_version 1.2.0\n");
    ASSERT_NE(project, ~0u);

    hub_picker_open(b, HUB_PICKER_EDITORS, "Open in editor", "Orbit", project);
    drv_frame(d, 15);
    ASSERT_TRUE(drv_has(d, "Picker"));
    // Of the four doubles on PATH, code and zed count as editors, so rows 0 and 1 exist and row 2
    // must not.
    ASSERT_EQ(b->editors.detected_count, 2u);
    EXPECT_TRUE(drv_has(d, "PickerRow", 0));
    EXPECT_TRUE(drv_has(d, "PickerRow", 1));
    EXPECT_FALSE(drv_has(d, "PickerRow", 2));
    EXPECT_TRUE(drew(d, "VS Code")) << texts(d);
    EXPECT_TRUE(drew(d, "Zed"));
    drv_png(d, "screens/picker_editors.png");
    ASSERT_TRUE(drv_click(d, "PickerRow", 0));
    drv_frame(d);
    EXPECT_EQ(b->picker.mode, HUB_PICKER_CLOSED);
    EXPECT_EQ(tools.argv_of("code"), (std::vector<std::string>{tools.bin + "/code", folder}));

    hub_picker_open(b, HUB_PICKER_AGENTS, "Ask an AI tool", "Orbit", project);
    drv_frame(d, 15);
    ASSERT_EQ(b->agents.detected_count, 2u);
    EXPECT_TRUE(drew(d, "Claude Code")) << texts(d);
    drv_png(d, "screens/picker_agents.png");
    ASSERT_TRUE(drv_click(d, "PickerRow", 1));
    drv_frame(d);
    std::vector<std::string> term = tools.argv_of("term");
    ASSERT_FALSE(term.empty());
    // The agent is opened through the terminal, whose double records its arguments and runs
    // nothing. Only the last one is checked, so whatever the hub passes ahead of the program is
    // left open.
    EXPECT_EQ(term.back(), tools.bin + "/codex");
    // Remembered once the file thread's start has landed.
    EXPECT_TRUE(drv_run_until(d, [&] { return b->projects[project].agent[0] != 0; }));
    // The project keeps the tool's bare name, not the full path it was started by.
    EXPECT_STREQ(b->projects[project].agent, "codex");
}

DRV_TEST(PickerScreen, NothingFoundShowsTheInstallHintAndClose) {
    ToolDoubles tools;
    // PATH now names a folder that is gone, so the search finds nothing; the terminal double lies
    // outside bin and stays.
    fs::remove_all(tools.bin);
    HubDriverOptions o;
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_PROJECTS));
    HubBackend *b = drv_backend(d);
    hub_picker_open(b, HUB_PICKER_AGENTS, "Ask an AI tool", "Orbit", 0);
    drv_frame(d, 15);
    EXPECT_TRUE(drew(d, "No AI CLIs found"));
    EXPECT_TRUE(drew(d, "Install claude, codex,")) << texts(d);
    ASSERT_TRUE(drv_click(d, "PickerClose"));
    drv_frame(d);
    EXPECT_EQ(b->picker.mode, HUB_PICKER_CLOSED);
}

DRV_TEST(PickerScreen, AnotherEngineVersionAsksToSwitch) {
    ToolDoubles tools;
    HubDriverOptions o;
    o.engines = {"1.2.0", "1.3.0"};
    DRV_START(d, o);
    ASSERT_TRUE(reach_main(d, HUB_SCREEN_PROJECTS));
    HubBackend *b = drv_backend(d);
    u32 project = register_project(d, tools.dir.path + "/Orbit", "Orbit", "engine_version 1.2.0\n");
    ASSERT_NE(project, ~0u);
    hub_picker_open(b, HUB_PICKER_ENGINE, "Switch engine", "Orbit", project);
    drv_frame(d, 15);
    EXPECT_TRUE(drew(d, "Orbit \xC2\xB7 currently v1.2.0")) << texts(d);
    EXPECT_TRUE(drew(d, "Current"));
    drv_png(d, "screens/picker_engines.png");
    u32 current = 0, other = 1;
    // Rows follow the order of the installed list, which the test does not assume: if entry 0 is
    // 1.3.0, the project's 1.2.0 is row 1 and the row to switch to is 0.
    if (cstr_equal(b->engines.list.entries[0].version, "1.3.0")) current = 1, other = 0;
    // The project's own version is dimmed and takes no click.
    ASSERT_TRUE(drv_click(d, "PickerRow", current));
    drv_frame(d);
    // The picker has to be still open here, as the next click lands on another of its rows.
    EXPECT_EQ(b->picker.mode, HUB_PICKER_ENGINE);
    EXPECT_FALSE(b->confirm.open);
    ASSERT_TRUE(drv_click(d, "PickerRow", other));
    drv_frame(d, 15);
    EXPECT_EQ(b->picker.mode, HUB_PICKER_CLOSED);
    ASSERT_TRUE(b->confirm.open);
    EXPECT_EQ(b->confirm.kind, HUB_CONFIRM_SWITCH_ENGINE);
    // The confirmation carries what the switch needs: the project's index as target, and the
    // chosen version as detail.
    EXPECT_EQ(b->confirm.target, (i32)project);
    EXPECT_STREQ(b->confirm.detail, "1.3.0");
    EXPECT_STREQ(b->confirm.title, "Switch \xE2\x80\x9COrbit\xE2\x80\x9D to v1.3.0?");
    EXPECT_TRUE(drv_has(d, "Dialog"));
}

} // namespace
