// Editors and coding agents found from a PATH of stand-in scripts and
// started with the exact argv: each script writes its arguments, one a line.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"

namespace hub_test {

struct Tools : ::testing::Test {
    World w;
    std::string bin = w.dir.path + "/bin";
    std::string out = w.dir.path + "/out";
    EnvGuard path_env{"PATH", bin.c_str()};
    EnvGuard terminal{"TERMINAL", (w.dir.path + "/term").c_str()};
    EnvGuard program_files{"ProgramFiles", nullptr};
    u32 project = 0;

    HubBackend &b() { return w.hub(); }

    // A program that records its argv (and its working folder) in out/NAME.
    void recorder(const std::string &path, const std::string &name) {
        write_text(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n{ pwd; for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" + out +
                             "/" + name + ".tmp\" && mv \"" + out + "/" + name + ".tmp\" \"" + out + "/" + name +
                             "\"\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    void SetUp() override {
        fs::create_directories(out);
        for (const char *name : {"claude", "opencode", "gemini", "nvim"}) recorder(bin + "/" + name, name);
        // VS Code only under the user's programs folder, not on PATH.
        recorder(w.dir.path + "/appdata/Programs/Microsoft VS Code/bin/code", "code");
        recorder(w.dir.path + "/term", "term");
        w.add_engine("1.2.0");
        std::string folder = w.add_project_folder("Orbit", "1.2.0");
        w.start();
        w.enter_main();
        ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
        project = b().project_count - 1;
    }

    // The file thread starts the tools; what their start decides comes in a frame after.
    bool openings_land() {
        return w.frames_until([&] {
            for (const HubToolOpening &o : b().tool_openings)
                if (o.work) return false;
            return true;
        });
    }

    // The recorded lines of a started program, once it has run.
    std::vector<std::string> argv_of(const std::string &name) {
        std::string file = out + "/" + name;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::stringstream ss(read_text(file));
        for (std::string line; std::getline(ss, line);) lines.push_back(line);
        fs::remove(file);
        return lines;
    }
    std::vector<std::string> terminal_run(const std::vector<std::string> &program) {
        std::vector<std::string> v = {b().projects[project].folder, w.dir.path + "/term", "-e", "sh", "-c",
                                      "\"$0\" \"$@\"; exec \"${SHELL:-sh}\""};
        v.insert(v.end(), program.begin(), program.end());
        return v;
    }
    u32 detected_row(HubToolSet &set, u32 i) { return set.detected[i]; }
};

TEST_F(Tools, DetectionFindsPathAndTheUsersProgramsFolder) {
    HubToolSet &agents = b().agents, &editors = b().editors;
    EXPECT_EQ(agents.detection_done, 1u);
    ASSERT_EQ(agents.detected_count, 3u);
    EXPECT_EQ(std::vector<u32>(agents.detected, agents.detected + 3), (std::vector<u32>{0, 2, 3}));
    EXPECT_STREQ(agents.entries[0].path, (bin + "/claude").c_str());
    EXPECT_EQ(agents.entries[1].found, 0u);
    EXPECT_STREQ(agents.entries[1].path, "");
    EXPECT_STREQ(agents.entries[3].display_name, "Gemini");
    ASSERT_EQ(editors.detected_count, 2u);
    EXPECT_EQ(detected_row(editors, 0), 0u);
    EXPECT_EQ(detected_row(editors, 1), 4u);
    EXPECT_EQ(std::string(editors.entries[0].path), w.dir.path + "/appdata/Programs/Microsoft VS Code/bin/code");
}

TEST_F(Tools, EditorsOpenOnTheFolderAndAreNotRemembered) {
    std::string registry = read_text(w.root + "/projects.jxt");
    // VS Code: started with the folder as its one argument, no shell.
    hub_picker_open(&b(), HUB_PICKER_EDITORS, "Open in", "", project);
    hub_tools_open(&b(), 0);
    EXPECT_EQ(b().picker.mode, HUB_PICKER_CLOSED);
    std::string code = w.dir.path + "/appdata/Programs/Microsoft VS Code/bin/code";
    EXPECT_EQ(argv_of("code"), (std::vector<std::string>{b().projects[project].folder, code,
                                                          b().projects[project].folder}));
    // Neovim runs in a terminal in the folder, by its bare name.
    hub_picker_open(&b(), HUB_PICKER_EDITORS, "Open in", "", project);
    hub_tools_open(&b(), 1);
    EXPECT_EQ(argv_of("term"), terminal_run({"nvim"}));
    ASSERT_TRUE(openings_land());
    EXPECT_FALSE(b().toast[0]);
    EXPECT_EQ(read_text(w.root + "/projects.jxt"), registry);

    // An index past the detected list opens nothing.
    hub_picker_open(&b(), HUB_PICKER_EDITORS, "Open in", "", project);
    hub_tools_open(&b(), 2);
    EXPECT_STREQ(b().toast, "couldn't open the editor");
}

TEST_F(Tools, AgentsAreRememberedPerProject) {
    EXPECT_EQ(hub_tools_preferred_agent(&b(), project), 0);
    hub_picker_open(&b(), HUB_PICKER_AGENTS, "Ask", "", project);
    hub_tools_open(&b(), 2); // Gemini
    EXPECT_EQ(argv_of("term"), terminal_run({bin + "/gemini"}));
    ASSERT_TRUE(openings_land());
    EXPECT_STREQ(b().projects[project].agent, "gemini");
    EXPECT_EQ(hub_tools_preferred_agent(&b(), project), 3);
    EXPECT_NE(read_text(w.root + "/projects.jxt").find("gemini"), std::string::npos);

    // A remembered agent that is no longer installed gives the first found.
    hub_copy(b().projects[project].agent, "codex");
    EXPECT_EQ(hub_tools_preferred_agent(&b(), project), 0);
    EXPECT_EQ(hub_tools_preferred_agent(&b(), 99), -1);
    b().agents.detected_count = 0;
    EXPECT_EQ(hub_tools_preferred_agent(&b(), project), -1);
}

TEST_F(Tools, AskingAnAgentToFixPassesThePromptAsOneArgument) {
    std::string log = w.dir.path + "/logs/it's \"the\" $(log).txt";
    hub_copy(b().projects[project].log_path, log.c_str());
    std::string prompt = "The Tolvar build of this project failed. The full log is at " + log + ". Find the cause and fix it.";
    struct Case {
        u32 row;
        std::vector<std::string> program;
    };
    const Case cases[] = {
        {0, {bin + "/claude", prompt}},
        {2, {bin + "/opencode", "--prompt", prompt}},
        {3, {bin + "/gemini", "-i", prompt}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(hub_tools_ask_agent_fix(&b(), project, c.row)) << c.row;
        EXPECT_EQ(argv_of("term"), terminal_run(c.program)) << c.row;
        ASSERT_TRUE(openings_land());
        EXPECT_STREQ(b().projects[project].agent, b().agents.entries[c.row].command);
    }
    // No run log: no prompt.
    b().projects[project].log_path[0] = 0;
    ASSERT_TRUE(hub_tools_ask_agent_fix(&b(), project, 2));
    EXPECT_EQ(argv_of("term"), terminal_run({bin + "/opencode"}));
    // Refusals change nothing.
    EXPECT_FALSE(hub_tools_ask_agent_fix(&b(), project, 1)); // not installed
    EXPECT_FALSE(hub_tools_ask_agent_fix(&b(), project, 5));
    EXPECT_FALSE(hub_tools_ask_agent_fix(&b(), 42, 0));
}

// This process's children that have ended and wait to be reaped.
static std::vector<int> zombie_children() {
    std::vector<int> out;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text("/proc/" + name + "/stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos || at + 2 >= stat.size()) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + at + 2, "%c %d", &state, &ppid) == 2 && state == 'Z' && ppid == getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

// A desktop handler that fails, or a terminal that is not there, says so in
// the toast; one that works says nothing.
TEST_F(Tools, FailedHandlersAndMissingTerminalsReachTheToast) {
    const std::string folder = b().projects[project].folder;
    const std::string log = w.dir.path + "/logs/run.log";
    hub_copy(b().projects[project].log_path, log.c_str());
    auto xdg_open_exits = [&](int code) {
        write_text(bin + "/xdg-open", "#!/bin/sh\n[ -n \"$1\" ] && exit " + std::to_string(code) + "\n");
        fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    };
    auto toast_after = [&](const std::function<bool()> &open) {
        b().toast[0] = 0;
        open();
        // The handler runs on its own; its end is seen once it is reaped,
        // and what it was asked to open once the file thread has looked.
        w.frames_until([&] {
            for (const HubLaunchWatch &l : b().launches)
                if (l.pid || l.kind_look || l.failing) return false;
            return true;
        });
        return std::string(b().toast);
    };
    // The toast says what failed and, where there is one, the way out.
    const std::string dash = " \xE2\x80\x94 ";
    const std::string no_folder_program =
        "no program is set to open folders; set one with: xdg-mime default <app>.desktop inode/directory";
    const std::string no_file_program =
        "no program is set to open this kind of file; set one with: xdg-mime default <app>.desktop <type>";
    const struct {
        int exit_code;
        bool folder; // Show in Folder, else the run's log
        std::string way_out;
    } cases[] = {
        {4, true, ""}, // the handler ran and failed: nothing to suggest
        {4, false, ""},
        {3, true, no_folder_program},
        {3, false, no_file_program},
        {2, true, "it is no longer there"},
    };
    for (const auto &c : cases) {
        xdg_open_exits(c.exit_code);
        std::string failure = c.folder ? "Could not open the folder: " + folder : "Could not open the log: " + log;
        std::string want = c.way_out.empty() ? failure : failure + dash + c.way_out;
        EXPECT_EQ(toast_after([&] {
                      return c.folder ? hub_projects_reveal(&b(), project) : hub_projects_open_log(&b(), project);
                  }),
                  want)
            << c.exit_code;
        EXPECT_EQ(b().toast_error, 1u);
    }
    xdg_open_exits(0);
    EXPECT_EQ(toast_after([&] { return hub_projects_reveal(&b(), project); }), "");
    EXPECT_EQ(toast_after([&] { return hub_projects_open_log(&b(), project); }), "");

    // Web addresses go the same way: a browser that cannot open one (no
    // handler: xdg-open ends with 3) is heard of, with how to set one.
    xdg_open_exits(3);
    const std::string no_browser =
        dash + "no web browser is set; set one with: xdg-settings set default-web-browser <app>.desktop";
    std::string changelog = toast_after([&] { return hub_engines_open_changelog(&b(), "1.2.0-source"); });
    EXPECT_EQ(changelog.rfind("Could not open the changelog: http", 0), 0u) << changelog;
    EXPECT_NE(changelog.find("/changelog#1.2.0" + no_browser), std::string::npos) << changelog;
    EXPECT_EQ(toast_after([&] {
                  hub_update_open_download_page(&b());
                  return true;
              }),
              std::string("Could not open the download page: ") + b().api_base + "/hub/linux/latest" + no_browser);
    // More at once than the hub watches: every handler is reaped all the same.
    xdg_open_exits(0);
    for (int i = 0; i < (int)HUB_LAUNCH_WATCHES + 4; i++) hub_engines_open_changelog(&b(), "1.2.0");
    EXPECT_TRUE(w.frames_until([&] {
        for (const HubLaunchWatch &l : b().launches)
            if (l.pid) return false;
        return zombie_children().empty();
    })) << zombie_children().size() << " handlers left unreaped";

    // No xdg-open at all: the way out is the package that brings it.
    fs::remove(bin + "/xdg-open");
    EXPECT_EQ(toast_after([&] { return !hub_projects_reveal(&b(), project); }),
              "Could not open the folder: " + folder + dash + "xdg-open is missing; install xdg-utils");
    // With every watch taken by such failures the next one is told at once,
    // in the same words, without a look at the folder on the frame.
    b().toast[0] = 0;
    for (u32 i = 0; i < HUB_LAUNCH_WATCHES; i++) EXPECT_FALSE(hub_projects_reveal(&b(), project));
    EXPECT_STREQ(b().toast, "");
    {
        SlowFolderWatch watch(folder, 0);
        EXPECT_FALSE(hub_projects_reveal(&b(), project));
        EXPECT_EQ(watch.frame_calls(), 0u);
    }
    EXPECT_EQ(std::string(b().toast),
              "Could not open the folder: " + folder + dash + "xdg-open is missing; install xdg-utils");
    w.frames_until([&] {
        for (const HubLaunchWatch &l : b().launches)
            if (l.kind_look || l.failing) return false;
        return true;
    });

    // No terminal: $TERMINAL names nothing that runs and none is on PATH.
    EnvGuard no_terminal{"TERMINAL", (w.dir.path + "/no-such-term").c_str()};
    const std::string none = "No terminal found: set $TERMINAL or install one";
    b().toast[0] = 0;
    // The build tool is looked for off the frame first.
    EXPECT_TRUE(hub_projects_run_in_terminal(&b(), project));
    EXPECT_TRUE(w.frames_until([&] { return b().toast[0] != 0; }));
    EXPECT_EQ(std::string(b().toast), none);
    b().toast[0] = 0;
    EXPECT_FALSE(hub_tools_ask_agent_fix(&b(), project, 0));
    EXPECT_EQ(std::string(b().toast), none);
    b().toast[0] = 0;
    hub_picker_open(&b(), HUB_PICKER_AGENTS, "Ask", "", project);
    hub_tools_open(&b(), 0);
    EXPECT_EQ(std::string(b().toast), none);
}

} // namespace hub_test
