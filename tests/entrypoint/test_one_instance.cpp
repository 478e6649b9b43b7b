// One hub per data folder: the program started twice against one data
// folder runs once; the second start names the first and ends with 0, and
// a first one that was killed outright leaves nothing that stops the next.
// Nothing done to the lock file, before or while the first runs, lets a
// second run beside it; no process that is not a hub, of this user or
// another, keeps the hub out or lets a second one in; a start right after a
// close, or meeting a hub that does not answer, leaves a hub running. The
// restart to update has its own file (test_one_instance_handover.cpp).
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/os_instance.h"
#include "support/test_util.h"
#include "one_instance_test_util.h"
#include "program_util.h"

// Every case starts the program itself, which the ThreadSanitizer pass does
// not build (it builds the test programs only).



TEST(OneInstance, ASecondStartNamesTheFirstAndTheLockDiesWithIt) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    Hub first = start_hub(data.path, "first");
    // The engine's first line: the start is past the point where it takes the folder.
    ASSERT_TRUE(wait_for([&] { return text_of(first.out_path).find("Starting with") != std::string::npos; }))
        << text_of(first.out_path);
    EXPECT_TRUE(holds_lock(data.path, first.pid));

    Hub second = start_hub(data.path, "second");
    EXPECT_EQ(wait_exit(second.pid), 0) << text_of(second.out_path);
    std::string said = text_of(second.out_path);
    EXPECT_EQ(said, "Tolvar Studio is already running (process " + std::to_string(first.pid) + ")\n");

    // A crash ends the first without a word: the kernel drops its lock.
    kill_hard(first.pid);
    Hub third = start_hub(data.path, "third");
    bool took = wait_for([&] { return holds_lock(data.path, third.pid); });
    std::string third_said = text_of(third.out_path);
    kill_hard(third.pid);
    EXPECT_TRUE(took) << third_said;
    EXPECT_EQ(third_said.find("already running"), std::string::npos) << third_said;
}

// What a user or another program may do to "hub.lock": before the first
// start (it is then never a lock the first can take) or while it runs.
TEST(OneInstance, NothingDoneToTheLockFileLetsASecondRunBesideTheFirst) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        std::function<void(const std::string &jx)> before;
        std::function<void(const std::string &jx)> while_running;
    };
    std::unique_ptr<ReadOnly> read_only;
    auto nothing = [](const std::string &) {};
    const Case cases[] = {
        {"deleted", nothing, [](const std::string &jx) { ASSERT_EQ(unlink((jx + "/hub.lock").c_str()), 0); }},
        {"replaced", nothing,
         [](const std::string &jx) {
             write_text(jx + "/hub.lock.new", "1\n");
             ASSERT_EQ(rename((jx + "/hub.lock.new").c_str(), (jx + "/hub.lock").c_str()), 0);
         }},
        {"a link",
         [](const std::string &jx) {
             write_text(jx + "/../elsewhere.txt", "keep\n");
             ASSERT_EQ(symlink("../elsewhere.txt", (jx + "/hub.lock").c_str()), 0);
         },
         nothing},
        {"a folder", [](const std::string &jx) { ASSERT_EQ(mkdir((jx + "/hub.lock").c_str(), 0755), 0); }, nothing},
        {"read-only",
         [&](const std::string &jx) {
             write_text(jx + "/hub.lock", "");
             read_only = std::make_unique<ReadOnly>(jx + "/hub.lock");
         },
         nothing},
        {"missing in a read-only data folder", [&](const std::string &jx) { read_only = std::make_unique<ReadOnly>(jx); },
         nothing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        std::string jx = data.path + "/jx";
        ASSERT_EQ(mkdir(jx.c_str(), 0755), 0);
        c.before(jx);
        // The outputs go beside the data folder, which may be read-only.
        Hub first = start_hub(data.path, "first");
        ASSERT_TRUE(wait_for([&] { return has_started(first); })) << text_of(first.out_path);
        c.while_running(jx);

        Hub second = start_hub(data.path, "second");
        int second_exit = wait_exit(second.pid);
        bool first_runs = waitpid(first.pid, nullptr, WNOHANG) == 0;
        kill_hard(first.pid);
        read_only.reset();
        EXPECT_EQ(second_exit, 0) << text_of(second.out_path);
        EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
        EXPECT_TRUE(first_runs) << text_of(first.out_path);
        if (std::string(c.name) == "a link") {
            EXPECT_EQ(text_of(data.path + "/elsewhere.txt"), "keep\n");
        }
    }
}

// Starts at the same moment: exactly one runs, and every other names it,
// ends with 0 and has asked it to come to the front.
TEST(OneInstance, StartsAtOnceLeaveOneRunningThatTheOthersName) {
    NEEDS_THE_PROGRAM();
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        TempDir data;
        std::vector<Hub> hubs;
        for (int i = 0; i < count; i++) hubs.push_back(start_hub(data.path, "hub" + std::to_string(i)));
        std::vector<int> exits(count, -2);
        auto ended = [&] {
            int n = 0;
            for (int i = 0; i < count; i++) {
                int status = 0;
                if (exits[i] == -2 && waitpid(hubs[i].pid, &status, WNOHANG) == hubs[i].pid)
                    exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                n += exits[i] != -2;
            }
            return n;
        };
        bool settled = wait_for([&] { return ended() >= count - 1; });
        int runner = -1;
        for (int i = 0; i < count; i++)
            if (exits[i] == -2) runner = i;
        bool asked = runner >= 0 && wait_for([&] {
            return text_of(hubs[runner].out_path).find("another start asked for the window") != std::string::npos;
        });
        ended();
        for (int i = 0; i < count; i++)
            if (exits[i] == -2) kill_hard(hubs[i].pid);
        ASSERT_TRUE(settled);
        ASSERT_GE(runner, 0) << "none runs";
        for (int i = 0; i < count; i++) {
            if (i == runner) continue;
            EXPECT_EQ(exits[i], 0) << text_of(hubs[i].out_path);
            EXPECT_EQ(text_of(hubs[i].out_path), running_line(hubs[runner].pid));
        }
        EXPECT_TRUE(asked) << text_of(hubs[runner].out_path);
    }
}

// With a window, the second start's request reaches the first's frame loop,
// which brings its window to the front; the window stays.
TEST(OneInstance, ASecondStartBringsTheFirstWindowForward) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer pass builds the test programs, not the program itself";
#endif
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    XvfbServer x;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(x_display_wait(x.name()));
    TempDir data;
    Hub first = start_hub(data.path, "first", x.name());
    bool started = wait_for([&] {
        std::string out = text_of(first.out_path);
        return has_started(first) || out.find("no GPU device available") != std::string::npos ||
               waitpid(first.pid, nullptr, WNOHANG) == first.pid;
    });
    if (text_of(first.out_path).find("no GPU device available") != std::string::npos) {
        kill_hard(first.pid);
        GTEST_SKIP() << "no Vulkan device";
    }
    ASSERT_TRUE(started && has_started(first)) << text_of(first.out_path);

    Hub second = start_hub(data.path, "second", x.name());
    int second_exit = wait_exit(second.pid);
    bool asked = wait_for([&] {
        return text_of(first.out_path).find("another start asked for the window; bringing it to the front") !=
               std::string::npos;
    });
    bool first_runs = waitpid(first.pid, nullptr, WNOHANG) == 0;
    kill_hard(first.pid);
    EXPECT_EQ(second_exit, 0) << text_of(second.out_path);
    EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
    EXPECT_TRUE(asked) << text_of(first.out_path);
    EXPECT_TRUE(first_runs) << text_of(first.out_path);
}


namespace {

// How a user closes the hub before starting it again.
enum class Close { window, interrupt };

// Rounds of a reopen at each delay; JX_TEST_REOPEN_ROUNDS sets more for a
// run by hand.
int reopen_rounds() {
    const char *text = getenv("JX_TEST_REOPEN_ROUNDS");
    int n = text ? atoi(text) : 0;
    return n > 0 ? n : 4;
}

// A user closes the hub and starts it again `delay_ms` later, before or
// while the closing hub takes the close in: whatever the start hears, a hub
// runs afterwards. Each round's new hub is the next round's closed one.
void reopen_after_close(Close how, bool window) {
    XvfbServer x;
    std::string display;
    if (window) {
        if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(x.start());
        ASSERT_TRUE(x_display_wait(x.name()));
        display = x.name();
    }
    TempDir data;
    int started = 0;
    Hub running = start_hub(data.path, "hub0", display);
    ASSERT_TRUE(wait_for([&] { return settled(running, window); })) << text_of(running.out_path);
    if (text_of(running.out_path).find("no GPU device available") != std::string::npos) {
        kill_hard(running.pid);
        GTEST_SKIP() << "no Vulkan device";
    }
    ASSERT_TRUE(alive(running.pid)) << text_of(running.out_path);
    for (int delay_ms : {0, 20, 50}) {
        for (int round = 1; round <= reopen_rounds(); round++) {
            SCOPED_TRACE("reopened " + std::to_string(delay_ms) + " ms after the close, round " + std::to_string(round));
            if (how == Close::window) ASSERT_TRUE(close_windows(display));
            else kill(running.pid, SIGINT);
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            Hub next = start_hub(data.path, "hub" + std::to_string(++started), display);
            int closed = wait_exit(running.pid);
            bool next_settled = wait_for([&] { return settled(next, window); });
            bool next_runs = alive(next.pid);
            if (!next_runs) wait_exit(next.pid);
            EXPECT_EQ(closed, 0) << text_of(running.out_path);
            ASSERT_TRUE(next_settled && next_runs) << "no hub runs; the start said:\n" << text_of(next.out_path);
            EXPECT_TRUE(holds_lock(data.path, next.pid));
            running = next;
        }
    }
    kill_hard(running.pid);
}

} // namespace

TEST(OneInstance, AReopenRightAfterTheWindowIsClosedRuns) {
    NEEDS_THE_PROGRAM();
    reopen_after_close(Close::window, true);
}

TEST(OneInstance, AReopenRightAfterCtrlCRuns) {
    NEEDS_THE_PROGRAM();
    for (bool window : {false, true}) {
        SCOPED_TRACE(window ? "with a window" : "headless");
        reopen_after_close(Close::interrupt, window);
    }
}

// A closing hub that has said so and is then stopped for a while (a
// debugger, a starved machine) is waited for: the start runs once it ends.
TEST(OneInstance, AClosingHubThatIsPausedIsWaitedFor) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    // Each frame is followed by a long pause, so the hub is still closing
    // when the start asks and when the test stops it.
    Hub first = start_hub(data.path, "first", "", [] { setenv("JX_TEST_FRAME_DELAY_MS", "3000", 1); });
    ASSERT_TRUE(wait_for([&] { return settled(first); })) << text_of(first.out_path);
    kill(first.pid, SIGTERM);
    Hub second = start_hub(data.path, "second");
    bool heard = wait_for([&] { return text_of(second.out_path).find("is closing; waiting") != std::string::npos; });
    kill(first.pid, SIGSTOP);
    bool first_holds = alive(first.pid);
    // The pause is the case itself: the start must outlast it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bool second_waits = alive(second.pid) && !holds_lock(data.path, second.pid);
    kill(first.pid, SIGCONT);
    int closed = wait_exit(first.pid);
    bool second_took = wait_for([&] { return holds_lock(data.path, second.pid) || !alive(second.pid); });
    std::string said = text_of(second.out_path);
    kill_hard(second.pid);
    ASSERT_TRUE(heard) << said;
    ASSERT_TRUE(first_holds) << "the hub ended before it could be stopped: " << text_of(first.out_path);
    EXPECT_TRUE(second_waits) << said;
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(second_took) << said;
    EXPECT_EQ(said.find("already running"), std::string::npos) << said;
    EXPECT_EQ(said.rfind("Tolvar Studio (process " + std::to_string(first.pid) + ") is closing; waiting for it to end\n", 0),
              0u)
        << said;
}

// A process of this user that is no hub holds the socket's name before the
// hub starts: the hub runs all the same, and a second start, finding the
// guard held and no believable answer, says once why it waits and waits
// for as long as the hub runs; once the hub has ended it runs in its place.
// The cases wait side by side.
TEST(OneInstance, AListenerThatIsNoHubKeepsNoHubOut) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        const char *answer; // null: never accepts; empty: accepts and never answers
        const char *said;
    };
    const Case cases[] = {
        {"never accepts", nullptr, "gave no answer within 2 s"},
        {"accepts and never answers", "", "gave no answer within 2 s"},
        {"answers what no hub says", "Tolvar Studio 1 running\n", "was not understood"},
    };
    struct Run {
        TempDir data;
        int listener = -1;
        std::vector<int> taken;
        std::thread answering;
        Hub first, second;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case &c : cases) {
        runs.push_back(std::make_unique<Run>());
        Run &r = *runs.back();
        std::string jx = r.data.path + "/jx";
        ASSERT_EQ(mkdir(jx.c_str(), 0700), 0);
        r.listener = listen_on_hub_name(jx);
        ASSERT_GE(r.listener, 0);
        if (c.answer) {
            r.answering = std::thread([&r, answer = c.answer] {
                for (;;) {
                    int fd = accept(r.listener, nullptr, nullptr);
                    if (fd < 0) return;
                    if (answer[0]) (void)!write(fd, answer, strlen(answer));
                    r.taken.push_back(fd);
                }
            });
        }
        r.first = start_hub(r.data.path, "first");
    }
    for (auto &r : runs) ASSERT_TRUE(wait_for([&] { return settled(r->first); })) << text_of(r->first.out_path);
    for (auto &r : runs) r->second = start_hub(r->data.path, "second");
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        Run &r = *runs[i];
        bool heard = wait_for([&] {
            return text_of(r.second.out_path).find("; waiting for it to answer or end\n") != std::string::npos ||
                   !alive(r.second.pid);
        });
        bool second_waits = alive(r.second.pid) && !holds_lock(r.data.path, r.second.pid);
        bool first_runs = alive(r.first.pid);
        kill_hard(r.first.pid);
        bool second_took = wait_for([&] { return holds_lock(r.data.path, r.second.pid) || !alive(r.second.pid); });
        bool second_runs = alive(r.second.pid);
        kill_hard(r.second.pid);
        shutdown(r.listener, SHUT_RDWR);
        if (r.answering.joinable()) r.answering.join();
        close(r.listener);
        for (int fd : r.taken) close(fd);
        EXPECT_TRUE(first_runs && has_started(r.first)) << text_of(r.first.out_path);
        std::string said = text_of(r.second.out_path);
        ASSERT_TRUE(heard && second_waits) << said;
        EXPECT_TRUE(second_took && second_runs) << said;
        size_t first_end = said.find('\n');
        ASSERT_NE(first_end, std::string::npos) << said;
        std::string waits = said.substr(0, first_end + 1);
        EXPECT_EQ(waits.rfind("Tolvar Studio is running but does not answer (", 0), 0u) << said;
        EXPECT_TRUE(ends_with(waits, "); waiting for it to answer or end\n")) << said;
        EXPECT_NE(waits.find(cases[i].said), std::string::npos) << said;
        EXPECT_EQ(said.find("does not answer", first_end), std::string::npos) << "said once: " << said;
        EXPECT_EQ(said.find("already running"), std::string::npos) << said;
    }
}

// Another user can neither hold the guard nor keep the hub out: not with a
// descriptor of the data folder opened while it was open to everyone (as
// earlier builds left it) and locked, not by holding the socket's name; nor
// can it, by that name, let a second hub in once the readable record is
// gone: the second start waits for the hub to end. The data folder keeps
// the mode it had.
TEST(OneInstance, AnotherUserNeitherKeepsTheHubOutNorLetsASecondIn) {
    NEEDS_THE_PROGRAM();
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    TempDir data;
    std::string jx = data.path + "/jx";
    ASSERT_EQ(chmod(data.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(jx.c_str(), 0755), 0);
    ASSERT_EQ(chmod(jx.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = as_another_user([&] {
        int folder = open(jx.c_str(), O_RDONLY | O_DIRECTORY);
        int fd = listen_on_hub_name(jx);
        char ok = folder >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0 && fd >= 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
        return 0;
    });
    char squatting = 0;
    ASSERT_EQ(read(ready[0], &squatting, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(squatting, 1) << "the other user could not lock the folder or take the name";

    Hub first = start_hub(data.path, "first");
    bool first_settled = wait_for([&] { return settled(first); });
    pid_t taker = as_another_user([&] {
        int fd = open((jx + "/hub.guard").c_str(), O_RDONLY | O_DIRECTORY);
        return fd >= 0 ? 1 : 0;
    });
    int took = -1;
    waitpid(taker, &took, 0);
    unlink((jx + "/hub.lock").c_str());
    Hub second = start_hub(data.path, "second");
    bool heard = wait_for([&] {
        return text_of(second.out_path).find("waiting for it to answer or end") != std::string::npos ||
               !alive(second.pid);
    });
    bool second_waits = alive(second.pid);
    bool first_runs = alive(first.pid);
    kill_hard(first.pid);
    // Once the hub has ended, the start that waited is the hub.
    bool second_took = wait_for([&] { return holds_lock(data.path, second.pid) || !alive(second.pid); });
    kill_hard(second.pid);
    kill_hard(squatter);

    ASSERT_TRUE(first_settled) << text_of(first.out_path);
    EXPECT_TRUE(first_runs && has_started(first)) << text_of(first.out_path);
    struct stat st = {};
    stat(jx.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(WIFEXITED(took) && WEXITSTATUS(took) == 0) << "another user opened the guard folder";
    std::string said = text_of(second.out_path);
    EXPECT_TRUE(heard && second_waits && second_took) << said;
    EXPECT_EQ(said.rfind("Tolvar Studio is running but does not answer (process " + std::to_string(squatter) +
                             ", which answers for it, belongs to another user); waiting for it to answer or end\n",
                         0),
              0u)
        << said;
}

// The guard is trusted only to a folder the hub made: whatever else stands at
// its name (a link, a file, a folder open to others or of another user) is
// moved aside with a word in the log, and the hub runs and keeps a second
// start out. Nothing the link led to is changed.
TEST(OneInstance, OnlyAGuardFolderTheHubMadeHoldsTheGuard) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void(const std::string &guard, const std::string &elsewhere)> plant;
    };
    const Case cases[] = {
        {"a link to a folder", false,
         [](const std::string &guard, const std::string &elsewhere) {
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), guard.c_str()), 0);
         }},
        {"a file", false, [](const std::string &guard, const std::string &) { write_text(guard, "x"); }},
        {"a folder open to others", false,
         [](const std::string &guard, const std::string &) {
             ASSERT_EQ(mkdir(guard.c_str(), 0755), 0);
             ASSERT_EQ(chmod(guard.c_str(), 0755), 0);
         }},
        {"a folder of another user", true,
         [](const std::string &guard, const std::string &) {
             ASSERT_EQ(mkdir(guard.c_str(), 0700), 0);
             ASSERT_EQ(chown(guard.c_str(), NOBODY, NOBODY), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir data;
        std::string jx = data.path + "/jx", guard = jx + "/hub.guard", elsewhere = data.path + "/elsewhere";
        ASSERT_EQ(mkdir(jx.c_str(), 0755), 0);
        c.plant(guard, elsewhere);
        Hub first = start_hub(data.path, "first");
        ASSERT_TRUE(wait_for([&] { return settled(first); })) << text_of(first.out_path);
        Hub second = start_hub(data.path, "second");
        int second_exit = wait_exit(second.pid);
        bool first_runs = alive(first.pid);
        kill_hard(first.pid);
        EXPECT_TRUE(first_runs) << text_of(first.out_path);
        EXPECT_EQ(second_exit, 0);
        EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
        struct stat st = {};
        ASSERT_EQ(lstat(guard.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700) << st.st_mode;
        EXPECT_EQ(lstat((guard + ".moved-1").c_str(), &st), 0) << "what stood there is kept aside";
        std::string log;
        for (const auto &e : std::filesystem::directory_iterator(data.path + "/tolvar-studio/logs"))
            log += text_of(e.path().string());
        EXPECT_NE(log.find("moved aside to " + guard + ".moved-1"), std::string::npos) << log;
        if (std::string(c.name) == "a link to a folder") {
            ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

// A data folder that is a link to a folder the user shares with a group
// keeps that folder's mode, set-group-id included.
TEST(OneInstance, ALinkedDataFolderKeepsItsMode) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    std::string shared = data.path + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    ASSERT_EQ(symlink(shared.c_str(), (data.path + "/jx").c_str()), 0);
    Hub hub = start_hub(data.path, "hub");
    bool took = wait_for([&] { return holds_lock(data.path, hub.pid) || !alive(hub.pid); });
    bool runs = alive(hub.pid);
    kill_hard(hub.pid);
    ASSERT_TRUE(took && runs) << text_of(hub.out_path);
    struct stat st = {};
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
}

// The data folder reached by another path, with the readable record gone:
// the second start still finds the first and asks it to come forward.
TEST(OneInstance, TheDataFolderByAnotherPathMeetsTheSameHub) {
    NEEDS_THE_PROGRAM();
    struct Case {
        const char *name;
        std::function<bool(const std::string &jx, const std::string &other)> make;
    };
    const Case cases[] = {
        {"a link", [](const std::string &jx, const std::string &other) { return symlink(jx.c_str(), other.c_str()) == 0; }},
        {"a bind mount",
         [](const std::string &jx, const std::string &other) {
             return mkdir(other.c_str(), 0700) == 0 && mount(jx.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data, elsewhere;
        Hub first = start_hub(data.path, "first");
        ASSERT_TRUE(wait_for([&] { return settled(first); })) << text_of(first.out_path);
        std::string other = elsewhere.path + "/jx";
        if (!c.make(data.path + "/jx", other)) {
            kill_hard(first.pid);
            continue; // not permitted here
        }
        unlink((data.path + "/jx/hub.lock").c_str());
        Hub second = start_hub(elsewhere.path, "second");
        int second_exit = wait_exit(second.pid);
        bool asked = wait_for([&] {
            return text_of(first.out_path).find("another start asked for the window") != std::string::npos;
        });
        bool first_runs = alive(first.pid);
        kill_hard(first.pid);
        umount2(other.c_str(), MNT_DETACH);
        EXPECT_EQ(second_exit, 0);
        EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
        EXPECT_TRUE(first_runs && asked) << text_of(first.out_path);
    }
}

// A stopped hub cannot answer, but still holds the guard: a second start
// says that it waits and waits for as long as the hub is stopped; once the
// hub goes on, it answers and raises its window, and the start names it
// and ends.
TEST(OneInstance, AFrozenHubIsWaitedForAndRaisedOnceItGoesOn) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    Hub first = start_hub(data.path, "first");
    ASSERT_TRUE(wait_for([&] { return settled(first); })) << text_of(first.out_path);
    kill(first.pid, SIGSTOP);
    Hub second = start_hub(data.path, "second");
    bool heard = wait_for([&] {
        return text_of(second.out_path).find("waiting for it to answer or end") != std::string::npos ||
               !alive(second.pid);
    });
    bool second_waits = alive(second.pid) && !holds_lock(data.path, second.pid);
    kill(first.pid, SIGCONT);
    int second_exit = wait_exit(second.pid);
    bool first_runs = alive(first.pid);
    kill_hard(first.pid);
    EXPECT_TRUE(heard && second_waits) << text_of(second.out_path);
    EXPECT_EQ(second_exit, 0);
    std::string why = "process " + std::to_string(first.pid) + " gave no answer within 2 s";
    EXPECT_EQ(text_of(second.out_path), "Tolvar Studio is running but does not answer (" + why +
                                            "); waiting for it to answer or end\n" + running_line(first.pid));
    EXPECT_TRUE(first_runs) << text_of(first.out_path);
}

// A second start writes nothing but its line: the running hub's session log
// stays the only one, whole, and goes on after the second start.
TEST(OneInstance, ASecondStartLeavesTheRunningHubsLogAlone) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    Hub first = start_hub(data.path, "first");
    ASSERT_TRUE(wait_for([&] { return has_started(first); })) << text_of(first.out_path);
    // At once, within the second the first's log is named for.
    Hub second = start_hub(data.path, "second");
    int second_exit = wait_exit(second.pid);
    auto logs_now = [&] {
        std::vector<std::string> logs;
        for (const auto &e : std::filesystem::directory_iterator(data.path + "/tolvar-studio/logs"))
            logs.push_back(e.path().string());
        return logs;
    };
    // The session log is written by a thread of its own: the line reaches
    // it a moment after the console.
    const char *asked_line = "another start asked for the window";
    bool asked = wait_for([&] {
        std::string logged;
        for (const std::string &p : logs_now()) logged += text_of(p);
        return text_of(first.out_path).find(asked_line) != std::string::npos &&
               logged.find(asked_line) != std::string::npos;
    });
    kill_hard(first.pid);
    std::vector<std::string> logs = logs_now();
    EXPECT_EQ(second_exit, 0);
    EXPECT_EQ(text_of(second.out_path), running_line(first.pid));
    ASSERT_TRUE(asked);
    ASSERT_EQ(logs.size(), 1u);
    std::string log = text_of(logs[0]);
    EXPECT_NE(log.find("Starting with"), std::string::npos) << log;
    EXPECT_NE(log.find("another start asked for the window"), std::string::npos) << log;
}

// HOME names the data folder; a relative one names it from the folder the
// program was started in, not from the one it moves to.
TEST(OneInstance, ARelativeHomeNamesTheFolderItWasStartedIn) {
    NEEDS_THE_PROGRAM();
    TempDir data;
    Hub hub = start_hub(data.path, "hub", "", [&] {
        unsetenv("LOCALAPPDATA");
        unsetenv("XDG_DATA_HOME");
        setenv("HOME", "home", 1);
        if (chdir(data.path.c_str()) != 0) _exit(126);
    });
    std::string lock = data.path + "/home/.local/share/jx/hub.lock";
    bool took = wait_for([&] { return text_of(lock) == std::to_string(hub.pid) + "\n" || !alive(hub.pid); });
    kill_hard(hub.pid);
    EXPECT_TRUE(took && text_of(lock) == std::to_string(hub.pid) + "\n") << text_of(hub.out_path);
}
