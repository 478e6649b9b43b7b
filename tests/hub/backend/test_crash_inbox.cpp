// The crash inbox over a data root of its own: records of the hub and of run
// projects announced once, matched to their project, and a run's exit code
// reported when it left no record.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "hub/hub_test_util.h"

using namespace hub_test;

struct CrashInbox : ::testing::Test {
    World w;
    std::string crashes = w.root + "/crashes";
    HubBackend &b() { return w.hub(); }
    HubCrashNotice &c() { return w.hub().crash; }

    // A record as the diagnostics write it, dated `age_ms` ago.
    void record(const std::string &folder, const std::string &id, const std::string &keys, long age_ms = 0) {
        std::string path = crashes + "/" + folder + "/" + id + ".jxcrash";
        write_text(path, "jxcrash 1\nid " + id + "\n" + keys + "time_ms 1\n");
        set_age(path, age_ms);
    }
    static void set_age(const std::string &path, long age_ms) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        long long us = (long long)now.tv_sec * 1000000 + now.tv_usec - (long long)age_ms * 1000;
        struct timeval times[2] = {{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)},
                                   {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)}};
        utimes(path.c_str(), times);
    }
    static std::string hex(u64 v) {
        char text[17];
        snprintf(text, sizeof text, "%016llx", (unsigned long long)v);
        return text;
    }
    // Frames until the folder has been scanned or looked at since, no scan
    // runs and the file thread has saved what the scan left.
    void settle() {
        u64 looked = c().last_look_ns;
        bool scanned = false;
        w.frames_until([&] {
            scanned = scanned || c().scanning || c().run_check_requested;
            return c().seen_loaded && (scanned || c().last_look_ns != looked) && !c().scanning &&
                   !c().run_check_requested && !hub_crashes_file_work_pending(&b());
        });
    }
};

TEST_F(CrashInbox, TwoGamesCrashedWhileTheHubWasClosed) {
    write_text(crashes + "/studio_seen", "");
    set_age(crashes + "/studio_seen", 60000);
    w.add_engine("1.2.0");
    std::string folder = w.add_project_folder("Orbit", "1.2.0");
    write_text(folder + "/jxproject.jxt", project_file("Orbit", "id orbit-7f3a\nengine_version 1.2.0\n"));
    w.start();
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    ASSERT_NE(b().projects[0].project_id_hash, 0u);
    std::string project = hex(b().projects[0].project_id_hash);
    record("sent", "a1", "app_kind game_dev\nproject_hash " + project + "\ngame_title Older\n", 5000);
    record("sent", "b2", "app_kind game_dev\nproject_hash " + project + "\nexe /games/bin/orbit\r\n", 1000);
    record("sent", "old", "app_kind studio\n", 120000); // before the marker
    settle();
    ASSERT_TRUE(c().showing);
    EXPECT_EQ(c().count, 2u);
    EXPECT_EQ(c().kind, HUB_CRASH_KIND_GAME);
    EXPECT_EQ(c().project_index, 0);
    EXPECT_STREQ(c().title, "orbit");
    EXPECT_EQ(std::string(c().path), crashes + "/sent/b2.jxcrash");

    // Announced once: the marker moved on, so a later look finds nothing new.
    hub_crash_notice_dismiss(&b());
    i64 looked_at = c().sent_folder_time;
    write_text(crashes + "/sent/unrelated.txt", "x");
    ASSERT_TRUE(w.frames_until([&] { return c().sent_folder_time != looked_at; })) << "the hub saw the folder change";
    settle();
    EXPECT_FALSE(c().showing);
}

TEST_F(CrashInbox, RecordKinds) {
    w.start();
    settle();
    hub_crashes_scan(&b(), false);
    static char path[] = "/data/crashes/sent/x.jxcrash";
    c().candidate_paths[0] = path;
    c().candidate_times[0] = 1;
    struct Case {
        const char *record;
        i32 kind;
        const char *title;
    };
    const Case cases[] = {
        {"jxcrash 1\napp_kind studio\nexe C:\\Tools\\Tolvar Studio.exe\r\n", HUB_CRASH_KIND_STUDIO,
         "Tolvar Studio.exe"},
        {"jxcrash 1\napp_kind game_publish\ngame_title \"Rocket\"\nexe /x/y\n", HUB_CRASH_KIND_GAME, "\"Rocket\""},
        {"jxcrash 1\napp_kind cli\n", HUB_CRASH_KIND_OTHER, ""},
        {"jxcrash 1\napp_kind studios\n", HUB_CRASH_KIND_OTHER, ""},
        // Upper-case digits name no project.
        {"jxcrash 1\napp_kind studio\nproject_hash 00000000000000AB\n", HUB_CRASH_KIND_STUDIO, ""},
    };
    for (const Case &k : cases) {
        c().best_time = 0;
        hub_crashes_match(&b(), 0, str(k.record));
        EXPECT_EQ(c().best_kind, k.kind) << k.record;
        EXPECT_STREQ(c().best_title, k.title) << k.record;
        EXPECT_EQ(c().best_project, -1) << k.record;
    }
    EXPECT_EQ(c().examined, 5u);
}

TEST_F(CrashInbox, RunExitsAreCheckedForTheirRecord) {
    w.add_engine("1.2.0");
    std::string folder = w.add_project_folder("Orbit", "1.2.0");
    write_text(folder + "/jxproject.jxt", project_file("Orbit", "id orbit-7f3a\nengine_version 1.2.0\n"));
    w.start();
    w.enter_main();
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    settle();

    // No record: the toast names the project and the code.
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "exit-after-frame:3");
        ASSERT_TRUE(hub_projects_run(&b(), 0)) << b().run_message;
        ASSERT_TRUE(w.run_started(0));
        ASSERT_TRUE(w.frames_until([&] { return !b().projects[0].running; }));
        settle();
        EXPECT_STREQ(b().toast, "Orbit exited with code 3");
        EXPECT_EQ(b().toast_error, 1u);
        EXPECT_FALSE(c().showing);
    }
    // The game crashed and its record is still pending: the card comes at once.
    {
        EnvGuard scenario("JXBUILD_SCENARIO", "exit-after-frame:139");
        ASSERT_TRUE(hub_projects_run(&b(), 0));
        ASSERT_TRUE(w.run_started(0));
        std::string project = hex(b().projects[0].project_id_hash);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        record("pending", "g1", "app_kind game_dev\nproject_hash " + project + "\ngame_title Orbit\n");
        ASSERT_TRUE(w.frames_until([&] { return !b().projects[0].running; }));
        settle();
        ASSERT_TRUE(c().showing);
        EXPECT_EQ(c().count, 1u);
        EXPECT_EQ(c().project_index, 0);
        EXPECT_EQ(read_text(crashes + "/studio_seen"), "g1\n");
    }
    // The uploader files it: not announced again.
    hub_crash_notice_dismiss(&b());
    fs::create_directories(crashes + "/sent");
    i64 looked_at = c().sent_folder_time;
    fs::rename(crashes + "/pending/g1.jxcrash", crashes + "/sent/g1.jxcrash");
    ASSERT_TRUE(w.frames_until([&] { return c().sent_folder_time != looked_at; })) << "the hub saw the folder change";
    settle();
    EXPECT_FALSE(c().showing);
}

TEST_F(CrashInbox, SeenList) {
    // A marker with no line end holds no whole line: the list starts empty.
    write_text(crashes + "/studio_seen", std::string(2000, 'x'));
    set_age(crashes + "/studio_seen", 1000);
    w.start();
    settle();
    EXPECT_EQ(c().seen_len, 0u);

    char list[64] = "aa\nbb\ncc\n";
    u32 len = 9;
    EXPECT_EQ(hub_crashes_seen_find(list, len, str("bb")), 3);
    EXPECT_EQ(hub_crashes_seen_find(list, len, str("b")), -1);
    len = hub_crashes_seen_remove(list, len, 3);
    EXPECT_EQ(std::string(list, len), "aa\ncc\n");
}

// A run that stopped on its own (its GPU device lost) leaves a note for the
// next start: shown once on the card, with the reason and the run's log.
TEST_F(CrashInbox, ARunThatStoppedOnItsOwnIsToldAtTheNextStart) {
    char dir[512];
    ASSERT_GT(os_app_data_dir(nullptr, dir, sizeof dir), 0u);
    std::string note = std::string(dir) + "/" ENGINE_STOP_NOTE_NAME;
    write_text(note, "frame fence wait deadline exceeded\n/home/u/logs/session_1.log\n");
    w.start();
    settle();
    ASSERT_TRUE(c().showing);
    EXPECT_EQ(c().kind, HUB_CRASH_KIND_STOPPED);
    EXPECT_EQ(c().count, 1u);
    EXPECT_STREQ(c().title, "frame fence wait deadline exceeded");
    EXPECT_STREQ(c().path, "/home/u/logs/session_1.log");
    EXPECT_FALSE(std::filesystem::exists(note)) << "told once";
}

// A link at the note's name (another program's doing) is no note of the
// engine's: its target's lines never reach the card or the log opener.
TEST_F(CrashInbox, ALinkAtTheStopNoteIsNotRead) {
    char dir[512];
    ASSERT_GT(os_app_data_dir(nullptr, dir, sizeof dir), 0u);
    std::string note = std::string(dir) + "/" ENGINE_STOP_NOTE_NAME;
    std::string other = w.dir.path + "/other.txt";
    write_text(other, "not a stop reason\n/usr/bin/some-program\n");
    ASSERT_EQ(symlink(other.c_str(), note.c_str()), 0);
    w.start();
    settle();
    EXPECT_FALSE(c().showing && c().kind == HUB_CRASH_KIND_STOPPED);
    EXPECT_EQ(read_text(other), "not a stop reason\n/usr/bin/some-program\n");
}
