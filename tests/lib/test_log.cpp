/*
 * Logs lines and checks what arrives on the two console streams and in the tail returned by
 * log_tail_text(). For the console, a test swaps the streams for nonblocking pipes or a
 * pseudo-terminal, logs, and reads the other end straight after the call. The streams are shared
 * by the whole process, so they go back to descriptors 1 and 2 before the replacements are closed.
 * The tail outlives a single test, so checks look for a test's own text or the newest line.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "lib/log.h"
#include "os/os_sync.h"
#include "support/test_util.h"

// The descriptor must be nonblocking. Its write end is still open here, so end of file never comes
// and the loop ends when read() returns -1 on an empty pipe.
static std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Sends the log's console streams into pipes (or a terminal) for one test.
struct CapturedStreams {
    int out[2], err[2];
    CapturedStreams() {
        EXPECT_EQ(pipe2(out, O_NONBLOCK), 0);
        EXPECT_EQ(pipe2(err, O_NONBLOCK), 0);
        log_set_streams(out[1], err[1]);
    }
    ~CapturedStreams() {
        // Restoring comes before closing, so the log never holds a closed descriptor. It restores
        // 1 and 2, not the previous streams, so captures must not be nested.
        log_set_streams(1, 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    }
    std::string out_text() { return drain(out[0]); }
    std::string err_text() { return drain(err[0]); }
};

TEST(Log, FileNameKeepsWhatFollowsTheLastSeparator) {
    // A backslash takes precedence over a slash: the third path is cut after "dir\", which leaves
    // "sub/c.cpp".
    struct Case { const char *path, *name; } cases[] = {
        {"src/lib/a.cpp", "a.cpp"},
        {"C:\\src\\lib/x\\b.cpp", "b.cpp"},
        {"c:\\dir\\sub/c.cpp", "sub/c.cpp"},
        {"bare.cpp", "bare.cpp"},
    };
    for (const Case &c : cases) EXPECT_STREQ(log_file_name(c.path), c.name) << c.path;
}

TEST(Log, LevelsChooseNameAndStream) {
    struct Case { i32 level; const char *name; bool to_err; } cases[] = {
        {LOG_VERBOSE, "VERBOSE", false}, {LOG_INFO, "INFO", false},
        {LOG_WARN, "WARN", true},        {LOG_ERROR, "ERROR", true},
        {7, "UNKNOWN", true},
    };
    for (const Case &c : cases) {
        CapturedStreams cap;
        log_fmt(c.level, "lib", "src/x/level.cpp", 42, "level % line", c.level);
        std::string out = cap.out_text(), err = cap.err_text();
        const std::string &got = c.to_err ? err : out;
        EXPECT_TRUE((c.to_err ? out : err).empty()) << c.name;
        // regex_match covers the whole text, so a second line would fail too. Level 7 gives "[T0:
        // UNKNOWN", spaces and seconds, then "level.cpp:42: level 7 line".
        std::regex form("\\[T0: " + std::string(c.name) + " +[0-9]+\\.[0-9]s\\] level\\.cpp:42: level " +
                        std::to_string(c.level) + " line\n");
        EXPECT_TRUE(std::regex_match(got, form)) << got;
        EXPECT_EQ(got.find('\033'), std::string::npos) << "no colour when redirected";
    }
}

TEST(Log, ConsolePadsSecondsToEightButTailDoesNot) {
    CapturedStreams cap;
    LOG_INFO("lib", "padding check");
    std::string out = cap.out_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\[T0: INFO ( *)([0-9.]+)s\\]"))) << out;
    // The first group holds only the padding, after one fixed space. "12.3" has 4 characters and
    // needs 4 spaces; a number of 8 or more gets none.
    EXPECT_EQ(m[1].length() + m[2].length(), m[2].length() < 8 ? 8u : (size_t)m[2].length());
    std::string t = log_tail_text();
    EXPECT_TRUE(std::regex_search(t, std::regex("\\[T0: INFO [0-9]+\\.[0-9]s\\] test_log\\.cpp:[0-9]+: padding check\n")));
}

TEST(Log, TerminalGetsColourAndReset) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    log_set_streams(slave, slave);
    LOG_WARN("lib", "coloured");
    LOG_INFO("lib", "plain");
    log_set_streams(1, 2);
    // The slave is still open, so a blocking read would hang once the output is used up.
    fcntl(master, F_SETFL, O_NONBLOCK);
    usleep(20000);
    std::string got = drain(master);
    close(slave);
    close(master);
    EXPECT_NE(got.find("\033[33m[T0: WARN "), std::string::npos) << got;
    EXPECT_NE(got.find("coloured\033[0m"), std::string::npos) << got;
    EXPECT_EQ(got.find("\033[90m"), std::string::npos);
    EXPECT_NE(got.find("plain"), std::string::npos);
}

TEST(Log, LongMessageIsCutAt32767Bytes) {
    std::string big(40000, 'x');
    CapturedStreams cap;
    log_fmt(LOG_INFO, "lib", "f.cpp", 1, "%", big.c_str());
    std::string out = cap.out_text();
    size_t start = out.find(": x");
    ASSERT_NE(start, std::string::npos);
    // Skips the colon and space before the message and drops the newline after it, leaving 32767
    // of the 40000 bytes.
    EXPECT_EQ(out.size() - (start + 2) - 1, 32767u);
}

TEST(Log, LongLineOnThreadWithoutContextIsNotFatal) {
    std::string big(20000, 'y');
    std::thread t([&] { log_fmt(LOG_INFO, "lib", "f.cpp", 1, "%", big.c_str()); });
    t.join();
    // At 20000 bytes the message is below the 32767 limit, so it must appear whole, directly
    // followed by its newline.
    EXPECT_NE(log_tail_text().find(big + "\n"), std::string::npos);
}

TEST(Log, TailKeepsTheNewest64KiBInOrder) {
    // Nobody reads these pipes; being nonblocking, they cannot stall the loop when full.
    CapturedStreams quiet;
    // Each line takes at least 40 bytes, so 2000 of them exceed 64 KiB and push out the oldest.
    for (int i = 0; i < 2000; i++) log_fmt(LOG_VERBOSE, "lib", "f.cpp", 1, "tail line %", i);
    std::string t = log_tail_text();
    EXPECT_EQ(t.size(), (size_t)LOG_TAIL_SIZE);
    EXPECT_NE(t.find("tail line 1999\n"), std::string::npos);
    size_t a = t.find("tail line 1998\n"), b = t.find("tail line 1999\n");
    EXPECT_LT(a, b);
    EXPECT_EQ(t.substr(t.size() - 15), "tail line 1999\n");
}

TEST(Log, LineNeverOutgrowsItsBuffer) {
    // A source name that alone fills the line buffer: the line is cut to the
    // buffer (its newline kept) and nothing behind the buffer is written.
    struct Case { size_t name_len; const char *msg; } cases[] = {
        {LOG_LINE_SIZE - 40, "fits"},
        {LOG_LINE_SIZE + 100, "after a name longer than the line"},
    };
    for (const Case &c : cases) {
        std::string name(c.name_len, 'n');
        {
            CapturedStreams quiet;
            log_fmt(LOG_INFO, "lib", name.c_str(), 7, "%", c.msg);
        }
        std::string t = log_tail_text();
        ASSERT_FALSE(t.empty());
        ASSERT_EQ(t.back(), '\n') << c.name_len;
        // The search runs backwards because the tail still holds earlier lines.
        size_t start = t.rfind("[T0: INFO ");
        ASSERT_NE(start, std::string::npos) << c.name_len;
        EXPECT_LE(t.size() - start, (size_t)LOG_LINE_SIZE - 1) << c.name_len;
        // The streams were not overwritten: the next line still arrives.
        CapturedStreams cap;
        LOG_INFO("lib", "still whole");
        EXPECT_NE(cap.out_text().find("still whole\n"), std::string::npos) << c.name_len;
    }
}

// A thread that stops the program for a hang writes its line even when the
// thread that hung holds the log lock for good: it waits for the lock a
// moment, then writes without it.
TEST(Log, TheLineBeforeAStopDoesNotWaitForAHeldLock) {
    LogSince log;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        os_log_lock();
        // Gives up after 3000 waits of 10 ms, about 30 s, so the lock is released even if the
        // logging call waits for it.
        held = true;
        // Far longer than the wait; let go early once the line is out.
        for (int i = 0; i < 3000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        os_log_unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The placeholder is the percent sign alone; the "s" after it is literal text, giving "12 s".
    LOG_ERROR_BEFORE_STOP("lane watchdog: % s waiting on %", 12u, "the test");
    bool returned_while_held = !done;
    done = true;
    // The thread uses held and done by reference, so it must end before they go out of scope.
    holder.join();
    EXPECT_TRUE(returned_while_held);
    EXPECT_TRUE(log.has("lane watchdog: 12 s waiting on the test")) << log.text();
}
