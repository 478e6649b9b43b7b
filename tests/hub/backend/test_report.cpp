// The problem-report backend: the description check, the crash record a
// report attaches, the command-line tool's version probe, and a report
// assembled and sent to the stand-in service, or saved when it is down.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "hub/backend/backend_test_util.h"
#include "os/os_shell.h"

using namespace hub_test;

// Drives the hub's report form the way its user would: open it, let frames pass until the
// background work has ended, send, then read the form's state. Tests lay out files and environment
// before opening the form, because opening is what looks for a crash record and probes the tool.
// Sending moves the state from open to sending, and from there to sent, saved or open again. What
// was sent or saved is checked by searching the files it left on disk.
static const char *const k_token = "tolvar-studio-development-token-0123456789abcdef0123456789abcdef";

// Moves both access and modification time back from now, in whole seconds: 23 hours is 82800 s
// ago, while a negative age such as -1 puts the file 3600 s in the future.
static void set_age_hours(const std::string &path, double hours) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t t = now.tv_sec - (time_t)(hours * 3600);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), times);
}

// Joins the contents of all regular files below the folder, so a test can search a report without
// knowing its file names. The order is unspecified, so search only for text that lies within one
// file. A missing folder gives an empty string, since the error code keeps the iterator's
// constructor from throwing.
static std::string files_under(const std::string &folder) {
    std::string all;
    std::error_code ec;
    for (auto &e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) all += read_text(e.path().string());
    return all;
}

struct ReportForm : ::testing::Test {
    World w;
    HubBackend &b() { return w.hub(); }
    HubReportState &r() { return w.hub().report; }
    // True as soon as sending is over, whatever the outcome; callers check the state next.
    bool finishes() { return w.frames_until([&] { return r().state != HUB_REPORT_SENDING; }); }
    // The opening's look at the data folder is the file thread's.
    bool looked() { return w.frames_until([&] { return r().look == nullptr; }); }
};

TEST(ReportText, NeedsTenCharactersAfterTrimming) {
    struct Case {
        const char *text;
        b32 ok;
    };
    // Nine letters fail and ten pass once the outer whitespace is gone. Inner spaces count: "two
    // words" is 3 + 2 + 5 = 10.
    const Case cases[] = {
        {"\n\n  ninenines \r\n\t", 0},
        {"\n tenletters\n", 1},
        {"two  words", 1},
        {"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(hub_report_text_ok(c.text, (u32)strlen(c.text)), c.ok) << c.text;
}

TEST_F(ReportForm, AttachesARecentCrashRecord) {
    w.start();
    std::string last = w.root + "/crashes/last.jxcrash";
    write_text(last, "jxcrash 1\nid x\n");
    struct Case {
        double hours;
        bool attached;
    };
    // The age limit lies between 23 and 25 hours, and a record dated in the future is not
    // attached.
    const Case cases[] = {{23, true}, {25, false}, {-1, false}};
    for (const Case &c : cases) {
        set_age_hours(last, c.hours);
        hub_report_open(&b(), -1, nullptr);
        EXPECT_EQ(r().state, HUB_REPORT_OPEN);
        ASSERT_TRUE(looked());
        EXPECT_EQ(r().crash_attached != 0, c.attached) << c.hours;
        if (c.attached) {
            EXPECT_EQ(std::string(r().crash_path), last);
        }
    }
    // A path handed in is there at once, with no look to wait for, and this one names no real
    // file.
    hub_report_open(&b(), 7, "/given/record.jxcrash");
    EXPECT_STREQ(r().crash_path, "/given/record.jxcrash");
    EXPECT_EQ(r().project_index, -1) << "no such project";
    hub_report_close(&b());
    EXPECT_EQ(r().state, HUB_REPORT_CLOSED);
}

TEST_F(ReportForm, ProbesTheToolsVersion) {
    std::string home = w.dir.path + "/tolvar-home";
    EnvGuard tolvar_home("TOLVAR_HOME", home.c_str());
    fs::create_directories(home + "/bin");
    fs::create_symlink(tool("tolvar"), home + "/bin/tolvar");
    w.start();
    hub_report_open(&b(), -1, nullptr);
    // The probe starts with the form; it may well be over by the time the
    // crash record's look is.
    ASSERT_TRUE(r().probe_running);
    ASSERT_TRUE(looked());
    ASSERT_TRUE(w.frames_until([&] { return !r().probe_running; }));
    EXPECT_STREQ(r().cli_version, "1.3.0");

    // A tool that fails leaves the version unknown, whatever it printed.
    fs::remove(home + "/bin/tolvar");
    // The link was removed first, so this script is a new file and cannot land in the tool the
    // link led to.
    write_text(home + "/bin/tolvar", "#!/bin/sh\necho '{\"version\":\"9.9\"}'\nexit 1\n");
    chmod((home + "/bin/tolvar").c_str(), 0755);
    hub_report_open(&b(), -1, nullptr);
    ASSERT_TRUE(w.frames_until([&] { return !r().probe_running; }));
    EXPECT_STREQ(r().cli_version, "");
}

TEST_F(ReportForm, SentWithItsAttachmentsOrSavedWhenTheServiceIsDown) {
    Service s;
    ASSERT_TRUE(s.start({}));
    w.add_engine("1.2.0");
    std::string folder = w.add_project_folder("Orbit", "1.2.0");
    write_text(folder + "/logs/session_1.log", "log line of Orbit\n");
    w.start();
    ASSERT_EQ(hub_projects_register(&b(), folder.c_str(), nullptr), HUB_REGISTER_ADDED);
    hub_copy(b().access_token, k_token);
    write_text(w.root + "/crashes/last.jxcrash", "jxcrash 1\nid c0ffee\n");

    {
        // The setting lasts only for this block, so the second report below does not reach the
        // service.
        EnvGuard base("JX_API_BASE", s.base.c_str());
        hub_report_open(&b(), 0, nullptr);
        ASSERT_TRUE(looked());
        std::string text = "The build stops at linking.";
        // Nine characters are refused and the form stays open, so the next send needs no
        // reopening.
        hub_report_send(&b(), "too short", 9, {1180, 772, 100});
        EXPECT_EQ(r().state, HUB_REPORT_OPEN);
        hub_report_send(&b(), text.c_str(), (u32)text.size(), {1180, 772, 150});
        ASSERT_EQ(r().state, HUB_REPORT_SENDING);
        hub_report_close(&b());
        EXPECT_EQ(r().state, HUB_REPORT_SENDING) << "closing waits for the report";
        ASSERT_TRUE(finishes());
        EXPECT_EQ(r().state, HUB_REPORT_SENT);
        std::string id = r().display_id;
        // Twelve characters: "TR-", four more, a dash at index 7, then the last four.
        ASSERT_EQ(id.size(), 12u) << id;
        EXPECT_EQ(id.substr(0, 3), "TR-");
        EXPECT_EQ(id[7], '-');
        std::string received = files_under(s.dir.join("root/received/reports"));
        EXPECT_NE(received.find("jxreport 1"), std::string::npos);
        EXPECT_NE(received.find(text), std::string::npos);
        EXPECT_NE(received.find("display 1180x772\ndpr_x100 150\n"), std::string::npos);
        EXPECT_NE(received.find("attach project_config"), std::string::npos);
        EXPECT_NE(received.find("log line of Orbit"), std::string::npos);
        EXPECT_NE(received.find("id c0ffee"), std::string::npos);
        hub_report_copy_id(&b());
        EXPECT_EQ(r().id_copied, 1);
        char clip[32] = {};
        os_clipboard_get(clip, sizeof clip);
        EXPECT_EQ(id, clip);
    }

    // Nothing answers: the bundle stays pending for the background uploader.
    hub_report_open(&b(), 0, nullptr);
    hub_report_send(&b(), "The editor opens twice.", 23, {800, 600, 100});
    ASSERT_TRUE(finishes());
    EXPECT_EQ(r().state, HUB_REPORT_SAVED);
    EXPECT_NE(files_under(w.root + "/reports/pending").find("The editor opens twice."), std::string::npos);
}

TEST_F(ReportForm, AReportThatCannotBeSavedReopensTheForm) {
    w.start();
    // A regular file holding this name keeps any folder or file from being created beneath it.
    write_text(w.root + "/reports", "a file where the folder goes");
    hub_report_open(&b(), -1, nullptr);
    hub_report_send(&b(), "Something went wrong here.", 26, {800, 600, 100});
    w.frames_until([&] { return r().state != HUB_REPORT_SENDING; });
    EXPECT_EQ(r().state, HUB_REPORT_OPEN);
    EXPECT_STREQ(b().toast, "Couldn't save the report");
    EXPECT_EQ(b().toast_error, 1u);
}
