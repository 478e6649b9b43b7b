// One hub per data folder, across a restart to update: starts racing the
// restart all end naming the updated copy, which runs; and the guard handed
// over to the updated program is taken only when the program made the
// handover for itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "one_instance_test_util.h"
#include "support/test_util.h"
#include "program_util.h"

// Every case starts the program itself, which the ThreadSanitizer pass does
// not build (it builds the test programs only).

// The hub restarts to apply an update while the user starts it again, from
// the program file before and after the swap: every start ends naming the
// hub once the updated copy has raised its window, and the updated copy is
// the hub that runs, with nothing of the update left behind.
TEST(OneInstance, AStartRacingARestartToUpdateLeavesTheUpdatedCopyRunning) {
    NEEDS_THE_PROGRAM();
    for (int gap_ms : {10, 40}) {
        SCOPED_TRACE("a start every " + std::to_string(gap_ms) + " ms");
        TempDir data;
        std::string app = data.path + "/app";
        std::string exe = stage_update(app);
        ASSERT_FALSE(exe.empty()) << "the program carries no version text to relabel";
        Hub hub = start_hub(data.path, "hub", "", {}, exe);
        ASSERT_TRUE(wait_for([&] { return holds_lock(data.path, hub.pid) || !alive(hub.pid); }))
            << text_of(hub.out_path);
        auto updated = [&] { return text_of(hub.out_path).find("Tolvar Studio v1.0.1.000") != std::string::npos; };
        std::vector<Hub> starts;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!updated() && alive(hub.pid) && std::chrono::steady_clock::now() < until) {
            starts.push_back(start_hub(data.path, "start" + std::to_string(starts.size()), "", {}, exe));
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        // A few more while the updated copy comes up.
        for (int i = 0; i < 5; i++) {
            starts.push_back(start_hub(data.path, "start" + std::to_string(starts.size()), "", {}, exe));
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        std::vector<int> exits;
        for (const Hub &s : starts) exits.push_back(wait_exit(s.pid));
        bool runs = alive(hub.pid) && updated() && holds_lock(data.path, hub.pid);
        std::string hub_said = text_of(hub.out_path);
        kill_hard(hub.pid);
        EXPECT_TRUE(runs) << hub_said;
        // A start that asked while the program was being replaced may have
        // had to wait for an answer, and says so first; every one ends
        // naming the updated copy.
        for (size_t i = 0; i < starts.size(); i++) {
            std::string said = text_of(starts[i].out_path);
            std::string last = said.substr(said.rfind('\n', said.size() - 2) == std::string::npos
                                               ? 0
                                               : said.rfind('\n', said.size() - 2) + 1);
            EXPECT_EQ(exits[i], 0) << said;
            EXPECT_EQ(last, running_line(hub.pid)) << "start " << i << ": " << said;
            for (size_t at = 0; at + last.size() < said.size(); at = said.find('\n', at) + 1) {
                std::string line = said.substr(at, said.find('\n', at) + 1 - at);
                bool waits = ends_with(line, "; waiting for it\n") || ends_with(line, "; waiting for it to answer or end\n");
                EXPECT_TRUE(waits) << "start " << i << ": " << said;
            }
        }
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(app)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"tolvar-studio"});
        EXPECT_EQ(text_of(exe).find(std::string("1.0.0.002\0", 10)), std::string::npos) << "the update is in place";
    }
}

namespace {

// The device and inode of `path`, as a handover names them ("" when it is missing).
std::string device_and_inode(const std::string &path, long long inode_offset = 0) {
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string((unsigned long long)st.st_dev) + " " +
           std::to_string((unsigned long long)((long long)st.st_ino + inode_offset));
}

// No process holds the guard: a descriptor of its own takes the lock at once.
bool guard_is_free(const std::string &jx) {
    int fd = open((jx + "/hub.guard").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
}

std::string session_logs(const std::string &data) {
    std::string log;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(data + "/tolvar-studio/logs", ec))
        log += text_of(e.path().string());
    return log;
}

} // namespace

// A handover the program did not make for itself (a starter that hands down a
// descriptor of the guard folder, kept open on its side, with a value it
// wrote) is refused: the hub takes the guard through its own descriptor, a
// second start names it, and once the hub has ended the guard is free while
// the starter still holds its descriptor. A starter that locked the guard
// itself holds it: the hub does not run. The real restart to update takes its
// own handover, and leaves the guard free too once it ends.
TEST(OneInstance, OnlyAHandoverTheProgramMadeForItselfIsTaken) {
    NEEDS_THE_PROGRAM();
    constexpr int HANDED = 7; // the descriptor number the starter hands down
    // LOCKED_BY_THE_HUB: the hub's own process opens and locks the guard before
    // its exec, as the build before this one did before restarting into it.
    enum Handed { NOTHING, THIS_GUARD, THIS_GUARD_LOCKED, OTHER_GUARD, A_FILE, LOCKED_BY_THE_HUB };
    struct Ids {
        std::string self, starter; // the hub's process id and its starter's
        std::string guard, other;  // device and inode of this data folder's guard and another's
        std::string next_inode;    // this guard's device with the inode after its own
    };
    struct Case {
        const char *name;
        Handed handed;
        std::function<std::string(const Ids &)> value; // null: no handover named (the real restart)
    };
    const Case cases[] = {
        {"empty", NOTHING, [](const Ids &) { return std::string(); }},
        {"garbage", NOTHING, [](const Ids &) { return std::string("the guard, please"); }},
        {"the starter's descriptor with the value it wrote", THIS_GUARD, [](const Ids &) { return std::string("7 -1"); }},
        {"the starter's descriptor under the starter's process id", THIS_GUARD,
         [](const Ids &i) { return "7 -1 " + i.starter + " " + i.guard; }},
        {"the starter's descriptor under the hub's process id, locked by nobody", THIS_GUARD,
         [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard; }},
        {"the starter's descriptor under the hub's process id, locked by the starter", THIS_GUARD_LOCKED,
         [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard; }},
        {"the right process id with the wrong inode", THIS_GUARD,
         [](const Ids &i) { return "7 -1 " + i.self + " " + i.next_inode; }},
        {"another data folder's guard", OTHER_GUARD, [](const Ids &i) { return "7 -1 " + i.self + " " + i.other; }},
        {"another data folder's guard named as this one", OTHER_GUARD,
         [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard; }},
        {"a file named as this guard", A_FILE, [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard; }},
        {"a descriptor that is not open", NOTHING, [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard; }},
        {"a descriptor number out of range", THIS_GUARD,
         [](const Ids &i) { return "99999999999 -1 " + i.self + " " + i.guard; }},
        {"a negative descriptor", THIS_GUARD, [](const Ids &i) { return "-7 -1 " + i.self + " " + i.guard; }},
        {"a process id out of range", THIS_GUARD,
         [](const Ids &i) { return "7 -1 " + i.self + "00000000000000000000 " + i.guard; }},
        {"more after the inode", THIS_GUARD, [](const Ids &i) { return "7 -1 " + i.self + " " + i.guard + " 1"; }},
        {"the earlier build's restart, naming only the descriptors", LOCKED_BY_THE_HUB,
         [](const Ids &) { return std::string("7 -1"); }},
        {"the earlier build's restart, naming a socket that is not one", LOCKED_BY_THE_HUB,
         [](const Ids &) { return std::string("7 2"); }},
        {"the real restart to update", NOTHING, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data, other;
        std::string jx = data.path + "/jx", other_jx = other.path + "/jx";
        for (const std::string &folder : {jx, jx + "/hub.guard", other_jx, other_jx + "/hub.guard"})
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        write_text(other.path + "/file", "x");
        bool restart = !c.value;
        std::string program;
        if (restart) {
            program = stage_update(data.path + "/app");
            ASSERT_FALSE(program.empty()) << "the program carries no version text to relabel";
        }
        // The starter's descriptor: kept open here for the whole case.
        int kept = -1;
        if (c.handed != NOTHING && c.handed != LOCKED_BY_THE_HUB) {
            std::string path = c.handed == A_FILE        ? other.path + "/file"
                               : c.handed == OTHER_GUARD ? other_jx + "/hub.guard"
                                                         : jx + "/hub.guard";
            kept = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(kept, 0) << path;
            if (c.handed == THIS_GUARD_LOCKED) {
                ASSERT_EQ(flock(kept, LOCK_EX | LOCK_NB), 0);
            }
        }
        Ids ids;
        ids.guard = device_and_inode(jx + "/hub.guard");
        ids.other = device_and_inode(other_jx + "/hub.guard");
        ids.next_inode = device_and_inode(jx + "/hub.guard", 1);
        Hub hub = start_hub(
            data.path, "hub", "",
            [&] {
                if (c.handed == LOCKED_BY_THE_HUB) {
                    int own = open((jx + "/hub.guard").c_str(), O_RDONLY | O_DIRECTORY);
                    if (own >= 0 && flock(own, LOCK_EX | LOCK_NB) == 0 && own != HANDED) {
                        dup2(own, HANDED);
                        close(own);
                    }
                } else if (kept == HANDED) {
                    fcntl(HANDED, F_SETFD, 0);
                } else if (kept >= 0) {
                    dup2(kept, HANDED);
                } else {
                    close(HANDED);
                }
                ids.self = std::to_string(getpid());
                ids.starter = std::to_string(getppid());
                if (c.value) setenv("JX_INSTANCE_HANDOVER", c.value(ids).c_str(), 1);
                else unsetenv("JX_INSTANCE_HANDOVER");
            },
            program);
        auto ready = [&] {
            return (has_started(hub) && holds_lock(data.path, hub.pid) &&
                    (!restart || text_of(hub.out_path).find("Tolvar Studio v1.0.1.000") != std::string::npos)) ||
                   !alive(hub.pid);
        };
        bool settled = wait_for(ready);
        if (c.handed == THIS_GUARD_LOCKED) {
            // Kept out by the starter's lock, as by any holder that gives no
            // answer; but the lock is on a descriptor the hub itself keeps
            // open, so no wait could end: it says so and ends.
            int hub_exit = wait_exit(hub.pid);
            bool held = !guard_is_free(jx);
            close(kept);
            EXPECT_EQ(hub_exit, 0);
            EXPECT_EQ(text_of(hub.out_path),
                      "Tolvar Studio is running but does not answer (nothing answers for it); waiting for it to answer "
                      "or end\nTolvar Studio cannot run: the data folder's guard is held through descriptor 7, which "
                      "its starter locked and handed to it; not started\n");
            EXPECT_TRUE(held);
            EXPECT_TRUE(guard_is_free(jx));
            continue;
        }
        bool runs = alive(hub.pid);
        Hub second = start_hub(data.path, "second", "", {}, program);
        int second_exit = wait_exit(second.pid);
        bool held_while_running = !guard_is_free(jx);
        kill(hub.pid, SIGINT);
        int hub_exit = wait_exit(hub.pid);
        bool free_after = guard_is_free(jx);
        if (kept >= 0) close(kept);
        std::string log = session_logs(data.path);

        ASSERT_TRUE(settled && runs) << text_of(hub.out_path) << log;
        EXPECT_EQ(second_exit, 0) << text_of(second.out_path);
        EXPECT_EQ(text_of(second.out_path), running_line(hub.pid));
        EXPECT_TRUE(held_while_running);
        EXPECT_EQ(hub_exit, 0) << text_of(hub.out_path);
        EXPECT_TRUE(free_after) << "the guard outlived the hub";
        bool took = log.find("took over the guard from the copy this one updated") != std::string::npos;
        bool refused = log.find("is not this data folder's; taking it anew") != std::string::npos;
        bool taken = restart || c.handed == LOCKED_BY_THE_HUB;
        EXPECT_EQ(took, taken) << log;
        EXPECT_EQ(refused, !taken) << log;
    }
}
