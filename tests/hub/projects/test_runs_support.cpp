#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "hub/hub_test_util.h"

using namespace hub_test;

TEST(HubRunLogs, FileSafeNames) {
    struct Case {
        const char *name, *want;
    };
    const Case cases[] = {
        {"Orbit", "Orbit"},         {"my game", "my_game"},     {"caf\xC3\xA9", "caf__"},
        {".hidden.v2", "_hidden.v2"}, {"", "project"},           {"a/b\\c", "a_b_c"},
    };
    setup();
    for (const Case &c : cases) {
        ScratchArena s;
        EXPECT_STREQ(hub_projects_log_name(s.alloc(), c.name), c.want) << c.name;
    }
}

TEST(HubRunLogs, PruneKeepsTheNewestOfThisProjectOnly) {
    setup();
    TempDir d;
    for (int i = 0; i < 21; i++) {
        char name[64];
        snprintf(name, sizeof name, "Orbit-2026-01-%02d_10-00-00.log", i + 1);
        write_text(d.join(name), "x");
    }
    const char *others[] = {"Orbit2-2026-01-01_10-00-00.log", "Orbit-2026-01-01_10-00-00.log.bak",
                            "Orbit-2026-01-0x_10-00-00.log", "Orbit-extra-2026-01-01_10-00-00.log"};
    for (const char *o : others) write_text(d.join(o), "x");
    HubProjectEntry e{};
    hub_copy(e.name, "Orbit");
    hub_projects_logs_prune(d.path.c_str(), &e, 20);
    EXPECT_FALSE(fs::exists(d.join("Orbit-2026-01-01_10-00-00.log")));
    EXPECT_TRUE(fs::exists(d.join("Orbit-2026-01-02_10-00-00.log")));
    EXPECT_TRUE(fs::exists(d.join("Orbit-2026-01-21_10-00-00.log")));
    for (const char *o : others) EXPECT_TRUE(fs::exists(d.join(o))) << o;
}

// Whatever a name holds, the build tool receives it as one argument.
TEST(HubCommandLines, QuotedArgumentsSplitBackWhole) {
    setup();
    const char *texts[] = {"plain", "two words", "", "say \"hi\"", "tail\\", "back\\\\slash \"q\"\\", "\t"};
    for (const char *t : texts) {
        ScratchArena s;
        String line = format_string(s.alloc(), "\"/e/jxbuild\" new %", hub_command_line_quote(s.alloc(), t));
        u32 argc = 0;
        char **argv = os_command_line_split(line.value, s.alloc(), &argc);
        ASSERT_EQ(argc, 3u) << line.value;
        EXPECT_STREQ(argv[2], t) << line.value;
    }
    ScratchArena s;
    EXPECT_STREQ(hub_projects_jxbuild_command(s.alloc(), "/e/1.2.0", "linux run"), "\"/e/1.2.0/jxbuild\" linux run");
    EXPECT_STREQ(hub_projects_jxbuild_command(s.alloc(), "/e/1.2.0", ""), "\"/e/1.2.0/jxbuild\"");
    EXPECT_EQ(hub_projects_jxbuild_command(s.alloc(), "/e/\"x\" y", "run"), nullptr);
}

TEST(HubProjectNames, Rule) {
    std::string longest(63, 'a');
    struct Case {
        const char *name;
        bool ok;
    };
    const Case cases[] = {{"my-game_2", true}, {"My_Game", true}, {longest.c_str(), true}, {"-game", false},
                          {"my game", false},  {"game!", false},  {"", false},             {nullptr, false}};
    for (const Case &c : cases) EXPECT_EQ(hub_projects_name_valid(c.name), c.ok) << (c.name ? c.name : "null");
}

TEST(HubRunTargets, WebTargetsFollowTheEnginesModules) {
    World w;
    w.add_engine("1.2.0", {"core", "wasm"});
    w.add_engine("1.3.0", {"core"});
    std::string web = w.add_project_folder("Web", "1.2.0");
    std::string plain = w.add_project_folder("Plain", "1.3.0");
    w.start();
    HubBackend &b = w.hub();
    ASSERT_EQ(hub_projects_register(&b, web.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_EQ(hub_projects_register(&b, plain.c_str(), nullptr), HUB_REGISTER_ADDED);
    const char *targets[3];
    ASSERT_EQ(hub_projects_run_targets(&b, 0, targets, 3), 3u);
    EXPECT_STREQ(targets[1], "wasm");
    EXPECT_STREQ(targets[2], "wasm ios");
    EXPECT_EQ(hub_projects_run_targets(&b, 0, targets, 2), 2u);
    ASSERT_EQ(hub_projects_run_targets(&b, 1, targets, 3), 1u);
    EXPECT_STREQ(targets[0], "linux");
    EXPECT_STREQ(hub_projects_run_target(&b, 1, targets, 0), "linux");

    // A stored web target the engine no longer offers runs on the desktop.
    hub_copy(b.projects[1].run_target, "wasm");
    b.projects[1].release = 1;
    ScratchArena s;
    HubRunCommand cmd;
    ASSERT_TRUE(hub_projects_run_command(&b, 1, s.alloc(), &cmd));
    EXPECT_EQ(std::string(cmd.command_line), "\"" + std::string(b.projects[1].engine_folder) + "/jxbuild\" linux run --release");
    EXPECT_STREQ(cmd.working_folder, plain.c_str());

    // An engine folder without the build tool refuses the run, once the
    // file thread has looked for the tool.
    fs::remove(w.engines + "/1.3.0/jxbuild");
    ASSERT_TRUE(hub_projects_run(&b, 1));
    EXPECT_EQ(b.projects[1].run_active, 1u) << "starting";
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    hub_processes_tick(&b);
    EXPECT_STREQ(b.run_message, "project's engine has no jxbuild");
    EXPECT_EQ(b.projects[1].running, 0u);
    EXPECT_EQ(b.projects[1].run_active, 0u);
}

TEST(HubRunTargets, RunDeviceIsTheStoredOneWhenConnectedElseTheFirstRow) {
    World w;
    w.add_engine("1.3.0", {"core"});
    std::string game = w.add_project_folder("Game", "1.3.0");
    w.start();
    HubBackend &b = w.hub();
    ASSERT_EQ(hub_projects_register(&b, game.c_str(), nullptr), HUB_REGISTER_ADDED);
    EXPECT_EQ(hub_projects_run_device(&b, 0), nullptr) << "no rows, no device";

    hub_copy(b.ios_devices[0].name, "Dev A");
    hub_copy(b.ios_devices[0].udid, "udid-a");
    hub_copy(b.ios_devices[1].name, "Dev B");
    hub_copy(b.ios_devices[1].udid, "udid-b");
    b.ios_device_count = 2;
    struct Case {
        const char *stored, *want;
    };
    const Case cases[] = {{"udid-b", "udid-b"}, {"udid-a", "udid-a"}, {"udid-gone", "udid-a"}, {"", "udid-a"}};
    for (const Case &c : cases) {
        hub_copy(b.projects[0].device_id, c.stored);
        const char *got = hub_projects_run_device(&b, 0);
        ASSERT_NE(got, nullptr) << c.stored;
        EXPECT_STREQ(got, c.want) << c.stored;
    }
    EXPECT_EQ(hub_projects_run_device(&b, 1), nullptr) << "an index past the table";
}

// The hub's file thread starts its programs: what it started is the owner's
// once taken, and ends with its tree when the owner gives the start up,
// whether the start had run by then or not.
TEST(HubProgramStart, TakenOrGivenUp) {
    setup();
    TempDir dir;
    std::string script = dir.join("sleeper.sh");
    write_text(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    fs::permissions(script, fs::perms::owner_all);
    auto start = [&](const char *tag) {
        std::string command = "\"" + script + "\" " + tag;
        OsProcessDesc desc = {};
        desc.command_line = command.c_str();
        desc.working_folder = dir.path.c_str();
        return hub_program_start(&desc);
    };
    // Live runs of the script started with `tag`: processes with its command
    // line whose parent has another one (the shell's fork for each `sleep`
    // has the same command line until it runs the program).
    auto running = [&](const char *tag) {
        std::map<int, int> parent_of;
        for (const auto &entry : fs::directory_iterator("/proc")) {
            int pid = atoi(entry.path().filename().c_str());
            if (pid <= 0) continue;
            std::string cmdline = read_text(entry.path().string() + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find(script + " " + tag) == std::string::npos || !process_alive(pid)) continue;
            std::string stat = read_text(entry.path().string() + "/stat");
            size_t end = stat.rfind(')');
            int parent = 0;
            if (end != std::string::npos) sscanf(stat.c_str() + end + 1, " %*c %d", &parent);
            parent_of[pid] = parent;
        }
        u32 n = 0;
        for (const auto &[pid, parent] : parent_of) n += parent_of.count(parent) == 0;
        return n;
    };
    auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };

    HubFileWork *taken = start("taken");
    ASSERT_TRUE(wait_until([&] { return hub_file_work_done(taken); }, nap));
    OsProcess p = hub_program_started(taken);
    ASSERT_GT(p.pid, 0);
    i32 code = 0;
    EXPECT_EQ(os_process_poll(&p, &code), 1) << "the owner's to stop";
    // The spawn returns once the kernel has taken the new program, a moment
    // before its command line can be read.
    EXPECT_TRUE(wait_until([&] { return running("taken") == 1; }, nap)) << running("taken");
    os_process_kill_tree(&p);

    HubFileWork *after = start("after");
    ASSERT_TRUE(wait_until([&] { return hub_file_work_done(after) && running("after") == 1; }, nap));
    hub_program_start_drop(after);
    EXPECT_TRUE(wait_until([&] { return running("after") == 0; }, nap)) << "dropped once started";

    // The file thread held by a work ahead of the start until it was dropped.
    static std::atomic<bool> held;
    held = true;
    HubFileWork *hold = hub_file_work_start([](void *) {
        while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, nullptr, 0);
    HubFileWork *before = start("before");
    hub_program_start_drop(before);
    held = false;
    hub_file_work_release(hold);
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    EXPECT_TRUE(wait_until([&] { return running("before") == 0; }, nap)) << "dropped before it started";
}

// The user's work and the periodic looks have a thread each: a look held
// in a slow folder holds no work the user asks for meanwhile, and a look
// handed over after the user's work runs only once that work has run, so it
// sees what the work saved.
TEST(HubFileWork, LooksNeverHoldTheUsersWorkAndFollowIt) {
    setup();
    auto wait_until = [](const std::function<bool()> &done) {
        auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    static std::atomic<bool> look_held, user_held;
    static std::atomic<int> order;
    struct Mark {
        int at;
    };
    auto mark = [](void *bytes) { ((Mark *)bytes)->at = ++order; };

    // A look held for good, then the user's work: the work is done while
    // the look still waits.
    look_held = true;
    HubFileWork *look = hub_file_look_start([](void *) {
        while (look_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, nullptr, 0);
    ASSERT_NE(look, nullptr);
    HubFileWork *read = hub_file_work_start(mark, nullptr, sizeof(Mark));
    EXPECT_TRUE(wait_until([&] { return hub_file_work_done(read); }));
    EXPECT_FALSE(hub_file_work_done(look));
    look_held = false;
    EXPECT_TRUE(wait_until([&] { return hub_file_work_done(look); }));
    hub_file_work_release(look);
    hub_file_work_release(read);

    // The user's thread held, a save queued behind the hold, then a look:
    // the look runs after the save, also when handed over again.
    order = 0;
    user_held = true;
    HubFileWork *hold = hub_file_work_start([](void *) {
        while (user_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, nullptr, 0);
    HubFileWork *save = hub_file_work_start(mark, nullptr, sizeof(Mark));
    HubFileWork *after = hub_file_look_start(mark, nullptr, sizeof(Mark));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // room for a look that would not wait
    EXPECT_FALSE(hub_file_work_done(after));
    user_held = false;
    ASSERT_TRUE(wait_until([&] { return hub_file_work_done(after) && hub_file_work_done(save); }));
    EXPECT_EQ(((Mark *)hub_file_work_bytes(save))->at, 1);
    EXPECT_EQ(((Mark *)hub_file_work_bytes(after))->at, 2);
    user_held = true;
    hub_file_work_again(hold);
    hub_file_work_again(save);
    hub_file_work_again(after);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(hub_file_work_done(after));
    user_held = false;
    ASSERT_TRUE(hub_file_work_wait_all(60000));
    EXPECT_EQ(((Mark *)hub_file_work_bytes(save))->at, 3);
    EXPECT_EQ(((Mark *)hub_file_work_bytes(after))->at, 4);
    hub_file_work_release(hold);
    hub_file_work_release(save);
    hub_file_work_release(after);
}
