#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "os/os.h"
#include "support/test_util.h"

TEST(Os, SecondInitKeepsTheClock) {
    u64 before = os_now_ns();
    os_init();
    u64 after = os_now_ns();
    EXPECT_GE(after, before);
    EXPECT_TRUE(os_is_initialized());
}

TEST(Os, NsBetween) {
    struct Case { u64 later, earlier, want; } cases[] = {{5, 7, 1}, {7, 7, 1}, {7, 5, 2}};
    for (const Case &c : cases) EXPECT_EQ(os_ns_between(c.later, c.earlier), c.want);
    EXPECT_DOUBLE_EQ(os_ns_to_ms(1500000), 1.5);
}

TEST(Os, ClockTracksMonotonicTime) {
    u64 a = os_now_ns();
    os_sleep_precise(20000);
    u64 b = os_now_ns();
    EXPECT_GE(b - a, 19000000u);
    os_sleep_precise(0);
}

TEST(Os, CommitUptoStepsAndStops) {
    u64 reserve = JX_MIB(2) + JX_KIB(512);
    u8 *base = (u8 *)os_mem_reserve(reserve);
    ASSERT_NE(base, nullptr);
    u64 committed = 0;
    EXPECT_TRUE(os_mem_commit_upto(base, reserve, &committed, JX_MIB(2)));
    EXPECT_EQ(committed, JX_MIB(2));
    EXPECT_FALSE(os_mem_commit_upto(base, reserve, &committed, JX_MIB(3)));
    EXPECT_EQ(committed, reserve);
    base[reserve - 1] = 1; // every committed page is writable
    os_mem_free(base, 0);
}

TEST(Os, CommitFailureIsLogged) {
    u8 *base = (u8 *)os_mem_reserve(JX_MIB(1));
    os_mem_fail_next_commits(1);
    EXPECT_FALSE(os_mem_commit(base, 4096));
    EXPECT_NE(log_tail_text().find("VirtualAlloc (commit) failed. Size: 4096, Error: 12"), std::string::npos);
    EXPECT_TRUE(os_mem_commit(base, 4096));
    os_mem_free(base, 0);
}

TEST(Os, FreeOfNullIsSilent) {
    std::string before = log_tail_text();
    os_mem_free(nullptr, 0);
    EXPECT_EQ(log_tail_text(), before);
}

TEST(Os, AllocIsZeroedAndZeroSizeFails) {
    u8 *p = (u8 *)os_mem_alloc(8192);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[8191], 0);
    os_mem_free(p, 8192);
    EXPECT_EQ(os_mem_alloc(0), nullptr);
    EXPECT_NE(log_tail_text().find("VirtualAlloc failed. Size: 0"), std::string::npos);
}

TEST(Os, MemZeroClearsTheRangeAndGivesWholePagesBack) {
    struct Case { u64 offset, size; std::vector<u64> dirty; };
    const Case cases[] = {
        {0, 3 * 4096, {0, 4095, 4096, 3 * 4096 - 1}},
        {1, 2 * 4096 + 7, {1, 4096, 2 * 4096 + 7}},
        {4000, 200, {4000, 4095, 4096, 4199}},
        {5, 3, {5, 7}},
        {0, 0, {}},
    };
    u64 span = 16 * 4096;
    for (const Case &c : cases) {
        u8 *m = (u8 *)os_mem_alloc(span);
        ASSERT_NE(m, nullptr);
        for (u64 at : c.dirty) m[at] = 0x5a;
        m[c.offset + c.size] = 0x77; // just past the range: kept
        os_mem_zero(m + c.offset, c.size);
        for (u64 i = c.offset; i < c.offset + c.size; i++) ASSERT_EQ(m[i], 0) << c.offset << "+" << c.size << " at " << i;
        EXPECT_EQ(m[c.offset + c.size], 0x77) << c.offset << "+" << c.size;
        os_mem_free(m, span);
    }
    // Written pages are given back, not written again: a large record
    // cleared in fresh memory stays unbacked.
    u8 *used = (u8 *)os_mem_alloc(span);
    memset(used, 1, span);
    os_mem_zero(used, span);
    EXPECT_EQ(resident_pages(used, span), 0);
    os_mem_free(used, span);
}

// Paging out is only a hint: memory of either kind reads back unchanged
// (anonymous pages are never dropped, file pages are read again).
TEST(Os, PageOutKeepsTheBytes) {
    u64 span = 64 * 4096;
    u8 *anon = (u8 *)os_mem_alloc(span);
    for (u64 i = 0; i < span; i++) anon[i] = (u8)(i * 7);
    os_mem_page_out(anon + 1, span - 1);
    for (u64 i = 0; i < span; i++) ASSERT_EQ(anon[i], (u8)(i * 7)) << i;
    os_mem_free(anon, span);

    TempDir dir;
    std::string path = dir.join("blob");
    { std::ofstream out(path, std::ios::binary); for (u64 i = 0; i < span; i++) out.put((char)(i * 13)); }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const u8 *file = (const u8 *)mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(file, MAP_FAILED);
    ASSERT_EQ(file[4096], (u8)(4096 * 13));
    os_mem_page_out(file, span);
    for (u64 i = 0; i < span; i++) ASSERT_EQ(file[i], (u8)(i * 13)) << i;
    munmap((void *)file, span);
}

// A trim gives back only what is free: blocks kept across it keep their
// bytes, and the heap serves and takes back blocks after it as before, from
// this thread and from another (whose heap the trim also walked).
TEST(Os, HeapTrimKeepsLiveBlocksAndTheHeapUsable) {
    std::vector<u8 *> kept, burst;
    for (int i = 0; i < 64; i++) {
        kept.push_back((u8 *)malloc(1000 + i));
        memset(kept.back(), i, 1000 + i);
        burst.push_back((u8 *)malloc(60000));
        memset(burst.back(), 0xEE, 60000);
    }
    std::thread([] {
        void *p = malloc(50000);
        memset(p, 1, 50000);
        free(p);
    }).join();
    for (u8 *p : burst) free(p);
    os_heap_trim();
    for (int i = 0; i < 64; i++)
        for (int j = 0; j < 1000 + i; j++) ASSERT_EQ(kept[i][j], (u8)i) << i << " " << j;
    std::thread([] {
        u8 *p = (u8 *)malloc(70000);
        ASSERT_NE(p, nullptr);
        memset(p, 2, 70000);
        EXPECT_EQ(p[69999], 2);
        free(p);
    }).join();
    for (u8 *&p : burst) {
        p = (u8 *)malloc(60000);
        ASSERT_NE(p, nullptr);
        memset(p, 3, 60000);
    }
    for (u8 *p : burst) free(p);
    for (u8 *p : kept) free(p);
}

// Small blocks share pages: two of them lie close together, not a page
// apart, and a freed block is used again.
TEST(Os, SmallBlocksShareOnePage) {
    u8 *a = (u8 *)os_small_alloc(48);
    u8 *b = (u8 *)os_small_alloc(48);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    EXPECT_EQ(a[47], 0);
    u64 apart = a < b ? (u64)(b - a) : (u64)(a - b);
    EXPECT_LT(apart, (u64)os_page_size());
    memset(b, 0xAB, 48);
    os_small_free(b);
    u8 *again = (u8 *)os_small_alloc(48);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again[0], 0) << "zero-filled";
    os_small_free(again);
    os_small_free(a);
    os_small_free(nullptr);
}

TEST(Os, UtcDateForm) {
    char d[11];
    memset(d, 'x', sizeof d);
    os_utc_date(d);
    EXPECT_TRUE(std::regex_match(std::string(d), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    DateTime t = os_local_time();
    EXPECT_GE(t.year, 2024u);
    EXPECT_GT(os_unix_time_ms(), 1700000000000ull);
}

TEST(Os, RandomBytes) {
    u8 buf[32] = {};
    EXPECT_FALSE(os_random_bytes(buf, 0));
    EXPECT_FALSE(os_random_bytes(nullptr, 4));
    for (u8 b : buf) EXPECT_EQ(b, 0);
    EXPECT_TRUE(os_random_bytes(buf, sizeof buf));
    u8 zero[32] = {};
    EXPECT_NE(memcmp(buf, zero, 32), 0);
}

static std::atomic<int> g_console_calls{0};
static std::atomic<u32> g_console_type{99};
static void on_console(u32 type) {
    g_console_type = type;
    g_console_calls++;
}

TEST(Os, InterruptReachesTheConsoleHandlerAndKeepsRunning) {
    ASSERT_TRUE(os_set_console_handler(on_console));
    raise(SIGINT);
    for (int i = 0; i < 200 && g_console_calls == 0; i++) os_sleep_precise(10000);
    EXPECT_EQ(g_console_calls.load(), 1);
    EXPECT_EQ(g_console_type.load(), 0u);
    EXPECT_TRUE(os_set_console_handler(nullptr));
}

TEST(Os, SessionLogIsWritten) {
    LOG_INFO("os", "session log marker %", 12345);
    ASSERT_TRUE(log_session_flush_within(60000)) << "the line reaches the file";
    const char *appdata = getenv("LOCALAPPDATA");
    ASSERT_NE(appdata, nullptr);
    std::string dir = std::string(appdata) + "/test_os/logs";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (!std::regex_match(name,
                              std::regex("session_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(_[0-9]+)?\\.log")))
            continue;
        if (read_file(dir + "/" + name).find("session log marker 12345") != std::string::npos) found = true;
    }
    closedir(d);
    EXPECT_TRUE(found);
}

static void log_a_marker() { LOG_INFO("os", "the second session's marker"); }

// A session log's name is its start's second; a start in a second whose name
// is taken (another session of the same second, or whatever else stands
// there, a link included) takes the next free name and never replaces or
// writes through what it found.
TEST(Os, ASessionLogNeverReplacesWhatHoldsItsName) {
    TempDir data;
    std::string logs = data.path + "/test_os/logs";
    std::filesystem::create_directories(logs);
    std::string victim = data.path + "/victim.txt";
    { std::ofstream(victim) << "keep\n"; }
    std::vector<std::string> planted;
    // Every second the child may start in.
    time_t now = time(nullptr);
    for (time_t t = now; t < now + 60; t++) {
        struct tm local = {};
        localtime_r(&t, &local);
        char name[64];
        strftime(name, sizeof name, "session_%Y-%m-%d_%H-%M-%S.log", &local);
        planted.push_back(logs + "/" + name);
        ASSERT_EQ(symlink(victim.c_str(), planted.back().c_str()), 0);
    }
    FreshChildOptions options;
    options.env = {{"LOCALAPPDATA", data.path}};
    FreshChildResult r = run_in_fresh_child(log_a_marker, options);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(victim), "keep\n");
    for (const std::string &p : planted) EXPECT_TRUE(std::filesystem::is_symlink(p)) << p;
    int found = 0;
    for (const auto &e : std::filesystem::directory_iterator(logs)) {
        if (std::filesystem::is_symlink(e.path())) continue;
        std::string name = e.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("session_[0-9-]{10}_[0-9-]{8}_2\\.log"))) << name;
        found += read_file(e.path().string()).find("the second session's marker") != std::string::npos;
    }
    EXPECT_EQ(found, 1);
}

// A stop whose own path is held (here a child that waits for ever, having
// asked twice, the second time for far later) is ended by the kernel at
// the first time asked.
TEST(Os, TheProcessEndsAtTheTimeFirstAskedWhateverItDoes) {
    auto waits_for_ever = [](void *) {
        alarm(60); // a timer that never fires fails the case, never the whole run
        os_end_process_after_ms(200);
        os_end_process_after_ms(600000);
        for (;;) pause();
    };
    std::string err;
    EXPECT_EQ(run_in_child(waits_for_ever, nullptr, &err), 128 + SIGKILL) << err;
}
