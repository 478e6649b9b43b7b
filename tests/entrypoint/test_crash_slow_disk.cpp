// The program hung on purpose while its data folder never takes the crash
// record (as a FUSE or network home that stops answering): the watchdog
// still ends it within its limit and a few seconds, and the record is kept
// in the user's runtime folder, where the next start takes it into the
// data folder. In a window, the window goes at once, while the process is
// still held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "program_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *LIMIT_S = "2";

std::vector<std::string> files_under(const std::string &folder, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(folder, ec)) {
        std::string p = e.path().string();
        bool named = p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (e.is_regular_file() && named) out.push_back(p);
    }
    return out;
}

} // namespace

TEST(CrashSlowDisk, AHangEndsInTimeWithItsRecordKeptInTheRuntimeFolder) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    std::string runtime = data.path + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ProgramRun hub = program_start(data.path, "hub", "",
                                   {{"JX_TEST_HANG", "frame"},
                                    {"JX_WATCHDOG_S", LIMIT_S},
                                    {"JX_TEST_HOLD_RECORD", "1"},
                                    {"XDG_RUNTIME_DIR", runtime}});
    // The hold never lets go: ending at all is ending in time.
    ASSERT_TRUE(program_wait_for([&] { return program_ended(hub); })) << program_output(hub);
    std::string out = program_output(hub);
    EXPECT_EQ(hub.status, 128 + SIGABRT) << out;
    size_t line = out.find("lane watchdog: ");
    ASSERT_NE(line, std::string::npos) << out;
    int waited_s = atoi(out.c_str() + line + strlen("lane watchdog: "));
    EXPECT_GE(waited_s, atoi(LIMIT_S)) << out;
    EXPECT_LE(waited_s, atoi(LIMIT_S) + 3) << out;
    EXPECT_TRUE(files_under(data.path + "/jx/crashes/pending", ".jxcrash").empty()) << out;
    std::vector<std::string> kept = files_under(runtime, ".jxcrash");
    ASSERT_EQ(kept.size(), 1u) << out;
    EXPECT_NE(out.find("crash: the data folder did not take the crash record; it is kept in " + kept[0] + "\n"),
              std::string::npos)
        << out;
    std::string record = read_file(kept[0]);
    EXPECT_EQ(record.rfind("jxcrash 1\n", 0), 0u) << record;
    EXPECT_NE(record.find("lane watchdog: "), std::string::npos) << "the log's tail names the hang";

    // The next start takes it into the data folder, from which it is sent
    // and shown as any other. (Copied across file systems, it shows in the
    // data folder a moment before it is gone from the runtime folder.)
    ProgramRun next = program_start(data.path, "next", "", {{"XDG_RUNTIME_DIR", runtime}});
    std::string pending = data.path + "/jx/crashes/pending/" + fs::path(kept[0]).filename().string();
    bool took = program_wait_for(
        [&] { return (fs::exists(pending) && !fs::exists(kept[0])) || program_ended(next); });
    kill(next.pid, SIGKILL);
    EXPECT_TRUE(took) << program_output(next);
    EXPECT_EQ(read_file(pending), record);
    EXPECT_FALSE(fs::exists(kept[0]));
}

// The same hang in a window: the window goes from the screen as the hub is
// ended, while the process is still held (its record waiting on a disk that
// never takes it, as threads held in the file system hold it), not only once
// the process is over.
TEST(CrashSlowDisk, AHungHubsWindowGoesAtOnceWhileItsEndIsHeld) {
    NEEDS_THE_PROGRAM();
    XvfbServer x;
    ASSERT_TRUE(x.start() && x_display_wait(x.name())) << "Xvfb did not start";
    TempDir data;
    std::string runtime = data.path + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ProgramRun hub = program_start(data.path, "hub", x.name(),
                                   {{"JX_TEST_HANG", "frame"},
                                    {"JX_WATCHDOG_S", LIMIT_S},
                                    {"JX_TEST_HOLD_RECORD", "1"},
                                    {"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(program_wait_for([&] { return x_shown_windows_of(x.name(), hub.pid) > 0 || program_ended(hub); }))
        << program_output(hub);
    if (program_says(hub, "no GPU device available")) GTEST_SKIP() << "no Vulkan device";
    ASSERT_FALSE(program_ended(hub)) << program_output(hub);
    ASSERT_TRUE(program_wait_for([&] { return program_says(hub, "test hook: the frame loop holds") || program_ended(hub); }))
        << program_output(hub);
    // Whether the process was still there when its window was seen gone:
    // asked before the window is, each time round.
    bool gone_while_held = false;
    ASSERT_TRUE(program_wait_for([&] {
        bool held = !program_ended(hub);
        if (x_shown_windows_of(x.name(), hub.pid) == 0) {
            gone_while_held = held;
            return true;
        }
        return !held;
    })) << program_output(hub);
    EXPECT_TRUE(gone_while_held) << "the window stayed until the process ended; output:\n" << program_output(hub);
    ASSERT_TRUE(program_wait_for([&] { return program_ended(hub); })) << program_output(hub);
    std::string out = program_output(hub);
    EXPECT_EQ(hub.status, 128 + SIGABRT) << out;
    EXPECT_NE(out.find("lane watchdog: "), std::string::npos) << out;
    EXPECT_EQ(files_under(runtime, ".jxcrash").size(), 1u) << out;
    EXPECT_EQ(out.find("x11: the connection to the X server"), std::string::npos) << out;
}
