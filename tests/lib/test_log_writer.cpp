// The session log's writer: a disk that takes nothing holds no thread that
// logs; what it missed is counted and said; the end of the process and a
// forked child leave no line behind; a console that is a file is written by
// the writer too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/crash_report.h"
#include "lib/log.h"
#include "os/os_files.h"
#include "support/test_util.h"

namespace {

// The session file as a FIFO in a temporary folder: nothing written to it
// arrives until `take` starts reading, as a disk that stops answering.
// The program's own session log takes over again at the end.
struct StalledSessionFile {
    TempDir dir;
    std::string path = dir.join("session.log");
    int reader = -1, writer = -1;
    std::thread taker;
    std::atomic<bool> taking{false}, stop{false};
    std::string taken;
    std::atomic<size_t> taken_size{0};

    StalledSessionFile() {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        log_set_streams(-1, -1);
        log_start_session_file(writer);
    }
    // From now on the disk takes every byte.
    void take() {
        taking = true;
        taker = std::thread([this] {
            char buf[65536];
            while (!stop) {
                pollfd p = {reader, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0) {
                    taken.append(buf, (size_t)n);
                    taken_size = taken.size();
                }
            }
        });
    }
    // What the file holds once the writer has caught up.
    std::string text() {
        EXPECT_TRUE(log_session_flush_within(60000));
        // The last write may still sit in the FIFO.
        size_t last = 0;
        while (wait_until([&] { return taken_size != last; }, [] { usleep(10000); }, 0.3)) last = taken_size;
        stop = true;
        taker.join();
        taking = false;
        return taken;
    }
    ~StalledSessionFile() {
        // A FIFO with no reader fails every write at once: the writer
        // finishes with it, and the program's log takes over.
        close(reader);
        if (taking) {
            stop = true;
            taker.join();
        }
        int own = open(crash_log_file(), O_WRONLY | O_APPEND | O_CLOEXEC);
        log_start_session_file(own);
        close(writer);
        log_set_streams(1, 2);
    }
};

// Logs `count` lines "<tag> <i> <filler>" on a thread of its own; whether
// all returned within a minute (the disk holds them for ever).
bool log_lines_return(const std::string &tag, int count, const std::string &filler = "") {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([=] {
        for (int i = 0; i < count; i++) LOG_INFO("test", "% % %", tag.c_str(), i, filler.c_str());
        *done = true;
    });
    bool returned = wait_until([&] { return done->load(); }, [] { usleep(2000); }, 60);
    if (returned) t.join();
    else t.detach(); // held by the disk: the test fails, the thread stays behind
    return returned;
}

// The numbers of the lines "<tag> <i>" in `text`, in the order they stand.
std::vector<int> numbers_of(const std::string &text, const std::string &tag) {
    std::vector<int> out;
    std::regex line(": " + tag + " ([0-9]+) ");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
    return out;
}

} // namespace

TEST(LogWriter, ALineNeverWaitsForADiskThatTakesNothing) {
    StalledSessionFile file;
    ASSERT_TRUE(log_lines_return("held", 2000)) << "a thread that logged waited on the disk";
    file.take();
    std::string text = file.text();
    std::vector<int> got = numbers_of(text, "held");
    ASSERT_EQ(got.size(), 2000u) << text.substr(0, 2000);
    for (int i = 0; i < 2000; i++) ASSERT_EQ(got[(size_t)i], i) << "lines reach the file in order";
    EXPECT_EQ(text.find("were not written"), std::string::npos);
}

TEST(LogWriter, LinesThatFindNoRoomAreCountedAndSaidOnce) {
    StalledSessionFile file;
    const std::string filler(1000, 'f');
    // Far more than the pending buffer and the FIFO hold together.
    const int count = (int)(2 * LOG_PENDING_SIZE / 1000);
    ASSERT_TRUE(log_lines_return("over", count, filler));
    file.take();
    // Room again: the next line is preceded by the count of those lost.
    ASSERT_TRUE(log_session_flush_within(60000));
    LOG_INFO("test", "after % room", 1);
    std::string text = file.text();
    std::vector<int> kept = numbers_of(text, "over");
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), (size_t)count);
    for (size_t i = 0; i < kept.size(); i++) ASSERT_EQ(kept[i], (int)i) << "the first lines are kept, in order";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex("WARN +[0-9.]+s\\] log_writer\\.cpp:[0-9]+: ([0-9]+) log lines were not "
                                             "written to the session log: the disk did not take them in time\n")))
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(std::stoi(m[1]) + kept.size(), (size_t)count);
    size_t notice = (size_t)m.position(0);
    EXPECT_GT(notice, text.rfind(": over "));
    EXPECT_GT(text.find("after 1 room"), notice);
    EXPECT_EQ(text.find("were not written", notice + 1), text.find("were not written")) << "said once";
    EXPECT_NE(log_tail_text().find(": over " + std::to_string(count - 1) + " "), std::string::npos)
        << "the tail missed no line";
}

// The end of the process waits for the writer: a slow file gets every line;
// one that takes nothing is given up on after a few seconds, and the
// console says so.
static void log_then_exit_slow_file() {
    std::string folder = getenv("LOG_TEST_FOLDER");
    int fd = open((folder + "/session.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    os_files_test_set_slow(folder.c_str(), 100);
    log_start_session_file(fd);
    for (int i = 0; i < 20; i++) LOG_INFO("test", "last % ", i);
    exit(0);
}

static void log_then_exit_stalled_fifo() {
    std::string folder = getenv("LOG_TEST_FOLDER");
    std::string path = folder + "/session.log";
    mkfifo(path.c_str(), 0600);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    log_start_session_file(fd);
    for (int i = 0; i < 2000; i++) LOG_INFO("test", "last % ", i);
    (void)reader; // held open, never read
    exit(0);
}

TEST(LogWriter, TheEndOfTheProcessWritesWhatIsPending) {
    TempDir dir;
    FreshChildOptions options;
    options.env = {{"LOG_TEST_FOLDER", dir.path}};
    FreshChildResult r = run_in_fresh_child(log_then_exit_slow_file, options);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<int> got = numbers_of(read_file(dir.join("session.log")), "last");
    ASSERT_EQ(got.size(), 20u) << r.output;
    EXPECT_EQ(got.back(), 19);
    EXPECT_EQ(r.output.find("misses its last"), std::string::npos) << r.output;

    TempDir stalled;
    options.env = {{"LOG_TEST_FOLDER", stalled.path}};
    r = run_in_fresh_child(log_then_exit_stalled_fifo, options);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(std::regex_search(r.output, std::regex("the session log misses its last [0-9]+ bytes: the disk did not "
                                                       "take them within 3 s")))
        << r.output;
}

// A forked child has no writer: its lines go straight to the file, and it
// never waits for a thread that is not there.
TEST(LogWriter, AForkedChildWritesItsOwnLines) {
    TempDir dir;
    std::string path = dir.join("session.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    log_set_streams(-1, -1);
    log_start_session_file(fd);
    std::string err;
    int code = run_in_child(
        [](void *) {
            LOG_INFO("test", "from the child %", 7);
            _exit(log_session_flush_within(60000) ? 0 : 1);
        },
        nullptr, &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_TRUE(log_session_flush_within(60000));
    EXPECT_NE(read_file(path).find("from the child 7\n"), std::string::npos) << read_file(path);
    int own = open(crash_log_file(), O_WRONLY | O_APPEND | O_CLOEXEC);
    log_start_session_file(own);
    close(fd);
    log_set_streams(1, 2);
}

// Standard output and error sent to one file in a folder that answers late
// (a desktop session keeps them in the home): the thread that logs never
// writes that file itself, and the file gets the console's lines, padded as
// on the console, in the order they were logged across both streams.
TEST(LogWriter, AConsoleThatIsAFileIsWrittenByTheWriter) {
    TempDir dir;
    std::string folder = dir.join("home");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string console = folder + "/output.log";
    int session = open(dir.join("session.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = fcntl(out, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(session, 0);
    ASSERT_GE(err, 0);
    log_start_session_file(session);
    log_set_streams(out, err);

    static std::string watched;
    static std::thread::id logger;
    static std::atomic<u32> calls;
    watched = folder;
    logger = std::this_thread::get_id();
    calls = 0;
    os_files_test_set_slow(folder.c_str(), 200);
    os_files_test_watch([](const char *path) {
        if (std::this_thread::get_id() == logger && std::string(path).rfind(watched, 0) == 0) calls++;
    });
    for (int i = 0; i < 20; i++) {
        if (i % 2) LOG_WARN("test", "both % ", i);
        else LOG_INFO("test", "both % ", i);
    }
    os_files_test_watch(nullptr);
    EXPECT_EQ(calls.load(), 0u) << "the thread that logged wrote the console's file";
    EXPECT_TRUE(log_session_flush_within(60000));
    os_files_test_set_slow(nullptr, 0);

    std::string text = read_file(console);
    std::vector<int> got = numbers_of(text, "both");
    ASSERT_EQ(got.size(), 20u) << text;
    for (int i = 0; i < 20; i++) EXPECT_EQ(got[(size_t)i], i) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\\[T0: WARN ( *)([0-9.]+)s\\] test_log_writer\\.cpp:[0-9]+: both 1 \n")))
        << text;
    EXPECT_EQ(m[1].length() + m[2].length(), m[2].length() < 8 ? 8u : (size_t)m[2].length());
    EXPECT_EQ(text.find('\033'), std::string::npos) << "no colour in a file";

    log_set_streams(1, 2);
    int own = open(crash_log_file(), O_WRONLY | O_APPEND | O_CLOEXEC);
    log_start_session_file(own);
    for (int fd : {session, out, err}) close(fd);
}
