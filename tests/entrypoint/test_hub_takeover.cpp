// Always a hub: a start that meets a hub which closes slowly, or whose
// window no longer comes forward, waits for it to end and then runs in its
// place, however long that takes and however the first one ends (its own
// close, the watchdog, a kill). The cases run side by side: each mostly
// waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "program_util.h"

namespace {

using Hub = ProgramRun;

std::string out_of(const Hub &h) { return program_output(h); }
bool says(const Hub &h, const std::string &text) { return program_says(h, text); }
bool ended(Hub &h) { return program_ended(h); }
bool wait_for(const std::function<bool()> &done) { return program_wait_for(done); }

// The hub took the data folder: the lock file names it.
bool holds_lock(const std::string &data, const Hub &h) {
    return read_file(data + "/jx/hub.lock") == std::to_string(h.pid) + "\n";
}



// How the first hub is made to stop answering, and how it then ends.
enum class Trouble {
    close_held,       // closed by Ctrl+C, its close held 20 s: it ends by itself
    put_thread_held,  // its put thread holds for good: the watchdog ends it
    put_held_at_rest, // its put thread holds the put of the raised window: the test kills it
    frame_loop_held,  // its frame loop holds for good, the watchdog off: the test kills it
};

} // namespace

// A second start during the trouble waits, with its words on standard error
// where the wait is long, and is the one hub running once the first has
// ended; it never says that the first runs.
TEST(HubTakeover, AStartDuringAStuckCloseOrHangRunsOnceTheFirstHasEnded) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *what;
        Trouble trouble;
        bool window;
        std::vector<std::pair<std::string, std::string>> env;
        const char *held;     // the first hub's line once it is stuck
        const char *waiting;  // what the second says while it waits ("": nothing need be said)
        int first_status;
    };
    const Case cases[] = {
        {"a close held 20 s", Trouble::close_held, false, {{"JX_TEST_HANG", "close:20"}},
         "test hook: the close holds", ") is closing; waiting for it to end\n", 0},
        {"the put thread held", Trouble::put_thread_held, true, {{"JX_TEST_HANG", "put"}, {"JX_WATCHDOG_S", "2"}},
         "test hook: the put thread holds", "", 128 + SIGABRT},
        // The frame loop still turns and takes the request, but the frame
        // that shows the raised window never reaches it.
        {"the put of the raised window held and killed", Trouble::put_held_at_rest, true,
         {{"JX_TEST_HANG", "put:idle"}, {"JX_WATCHDOG_S", "off"}}, "test hook: the put thread is idle",
         ") is not responding; waiting for it to end to take over (kill ", 128 + SIGKILL},
        {"the frame loop held and killed", Trouble::frame_loop_held, false,
         {{"JX_TEST_HANG", "frame"}, {"JX_WATCHDOG_S", "off"}}, "test hook: the frame loop holds",
         ") is not responding; waiting for it to end to take over (kill ", 128 + SIGKILL},
    };
    struct Run {
        TempDir data;
        XvfbServer x;
        std::string display;
        Hub first, second;
        bool skipped = false;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case &c : cases) {
        runs.push_back(std::make_unique<Run>());
        Run &r = *runs.back();
        if (c.window) {
            ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "no Xvfb";
            ASSERT_TRUE(r.x.start() && x_display_wait(r.x.name()));
            r.display = r.x.name();
        }
        r.first = program_start(r.data.path, "first", r.display, c.env);
    }
    for (size_t i = 0; i < runs.size(); i++) {
        const Case &c = cases[i];
        Run &r = *runs[i];
        bool started = wait_for([&] {
            return (says(r.first, "Starting with") && (!c.window || !read_file(r.first.frames_path).empty())) ||
                   says(r.first, "no GPU device available") || ended(r.first);
        });
        ASSERT_TRUE(started) << out_of(r.first);
        if (c.window && !says(r.first, "frames are put into the window")) {
            std::cerr << "skipped: no CPU device putting frames into a window\n";
            kill(r.first.pid, SIGKILL);
            r.skipped = true;
            continue;
        }
        ASSERT_FALSE(ended(r.first)) << out_of(r.first);
        if (c.trouble == Trouble::close_held) kill(r.first.pid, SIGINT);
    }
    for (size_t i = 0; i < runs.size(); i++) {
        Run &r = *runs[i];
        if (r.skipped) continue;
        if (cases[i].held[0]) {
            ASSERT_TRUE(wait_for([&] { return says(r.first, cases[i].held) || ended(r.first); })) << out_of(r.first);
        }
        r.second = program_start(r.data.path, "second", r.display, {});
    }
    for (size_t i = 0; i < runs.size(); i++) {
        const Case &c = cases[i];
        Run &r = *runs[i];
        if (r.skipped) continue;
        SCOPED_TRACE(c.what);
        if (c.waiting[0]) {
            EXPECT_TRUE(wait_for([&] { return says(r.second, c.waiting) || ended(r.second); })) << out_of(r.second);
        }
        if (c.first_status == 128 + SIGKILL) {
            EXPECT_FALSE(ended(r.second)) << out_of(r.second);
            kill(r.first.pid, SIGKILL);
        }
        EXPECT_TRUE(wait_for([&] { return ended(r.first); })) << out_of(r.first);
        if (c.trouble == Trouble::put_held_at_rest) {
            EXPECT_TRUE(says(r.first, "another start asked for the window; bringing it to the front"))
                << out_of(r.first);
        }
        EXPECT_EQ(r.first.status, c.first_status) << out_of(r.first);
        bool took = wait_for([&] { return (holds_lock(r.data.path, r.second) && says(r.second, "Starting with")) ||
                                          ended(r.second); });
        std::string said = out_of(r.second);
        EXPECT_TRUE(took && !ended(r.second)) << "no hub runs; the second start said:\n" << said;
        EXPECT_EQ(said.find("already running"), std::string::npos) << said;
        std::string pid = std::to_string(r.first.pid);
        if (c.waiting[0]) {
            EXPECT_EQ(said.rfind("Tolvar Studio (process " + pid + c.waiting, 0), 0u) << said;
        }
        kill(r.second.pid, SIGKILL);
    }
}
