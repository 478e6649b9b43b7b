// A download whose disk is held or slow (the file-delay test hook): the
// other requests on its network worker go on, stopping it returns at once,
// its idle limit waits for its own disk, the socket is not drained past a
// bound meanwhile, and the file still comes out whole.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "os/os_http.h"
#include "os/os_http_internal.h"
#include "test_server.h"

namespace {

// Every download's file calls wait this long while the record lives.
struct FileDelay {
    explicit FileDelay(u64 ms) { os_http_test_set_file_delay_ms(ms); }
    ~FileDelay() { os_http_test_set_file_delay_ms(0); }
};
enum : u64 { HELD_MS = 3600ull * 1000 }; // held until released

HttpRequest *start_download(const std::string &url, const std::string &target, u32 idle_s = 0) {
    HttpDownloadDesc d = {};
    d.url = url.c_str();
    d.path = target.c_str();
    d.idle_timeout_s = idle_s;
    return os_http_download(&d);
}

// Waits until the response head of a download arrived (its expected size
// is known then).
bool head_arrived(HttpRequest *r, i64 expected) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (os_http_progress(r).expected != expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `call` on a thread of its own and reports whether it returned within
// a generous budget (a call that waits on the held disk never does).
template <typename F> bool returns(F call) {
    auto done = std::async(std::launch::async, call);
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

} // namespace

// With the disk held past the idle limit, a small request that went out on
// the download's own network worker is answered and done; the download
// itself waits on its disk without timing out, then finishes whole.
TEST(HttpDownloadDisk, OtherRequestsOnItsWorkerGoOnWhileItsDiskIsHeld) {
    TestServer &s = tls_test_server();
    TempDir dir;
    std::string target = dir.join("held.bin");
    const u32 size = 3 * HTTP_FILE_QUEUE_SIZE; // fills what the file side may hold
    std::string small_url = s.url("/sized?n=100");
    HttpRequest *download = nullptr;
    {
        FileDelay held(HELD_MS);
        download = start_download(s.url("/sized?n=" + std::to_string(size)), target, 1);
        ASSERT_NE(download, nullptr);
        ASSERT_TRUE(head_arrived(download, size));
        // Fresh connections go to the workers in turn: one lands on the
        // download's.
        http_pool_clear();
        bool shared = false;
        for (u32 i = 0; i < 2 * NET_MAX_WORKERS && !shared; i++) {
            HttpRequest *small = os_http_get(small_url.c_str());
            ASSERT_NE(small, nullptr);
            shared = small->conn.ring == download->conn.ring;
            EXPECT_EQ(http_wait(small, 30), HTTP_STATE_DONE) << "on worker " << small->conn.ring;
            EXPECT_EQ(os_http_status(small), 200);
            os_http_release(small);
            http_pool_clear();
            EXPECT_EQ(os_http_poll(download), HTTP_STATE_IN_FLIGHT);
        }
        EXPECT_TRUE(shared);
        // Three idle limits of waiting on its own disk, polled all along.
        EXPECT_EQ(http_wait(download, 3.0), HTTP_STATE_IN_FLIGHT);
        EXPECT_EQ(os_http_progress(download).bytes, 0);
    }
    EXPECT_EQ(http_wait(download, 60), HTTP_STATE_DONE);
    EXPECT_EQ(os_http_status(download), 200);
    os_http_release(download);
    EXPECT_EQ(read_file(target), expected_pattern(size));
    EXPECT_FALSE(file_exists(target + ".part"));
}

// A caller's stall rule is told when a download waits on its own disk: while
// a file call of its is held (with how long), not while its file side is
// idle and the network silent, and never once it has ended.
TEST(HttpDownloadDisk, ItTellsWhenItWaitsOnItsOwnDisk) {
    TestServer &s = tls_test_server();
    TempDir dir;
    std::string target = dir.join("told.bin");
    auto told_within = [](HttpRequest *r, auto want) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!want(os_http_disk_wait(r))) {
            if (std::chrono::steady_clock::now() > end) return false;
            os_http_poll(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    HttpRequest *r = nullptr;
    {
        FileDelay held(HELD_MS);
        r = start_download(s.url("/sized?n=100"), target);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(told_within(r, [](HttpDiskWait w) { return w.waiting && w.call_ms >= 200; }));
        EXPECT_EQ(os_http_poll(r), HTTP_STATE_IN_FLIGHT);
    }
    EXPECT_EQ(http_wait(r, 60), HTTP_STATE_DONE);
    HttpDiskWait after = os_http_disk_wait(r);
    EXPECT_EQ(after.waiting, 0u);
    EXPECT_EQ(after.call_ms, 0u);
    os_http_release(r);
    EXPECT_EQ(read_file(target), expected_pattern(100));

    // The body is silent after its head, the part file made: the download
    // waits on the network, not its disk.
    r = start_download(s.url("/stall-head"), dir.join("silent.bin"), 30);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(head_arrived(r, 10));
    EXPECT_TRUE(told_within(r, [](HttpDiskWait w) { return !w.waiting && w.call_ms == 0; }));
    os_http_cancel(r);
    os_http_release(r);

    HttpDiskWait none = os_http_disk_wait(nullptr);
    EXPECT_EQ(none.waiting, 0u);
    HttpRequest *plain = os_http_get(s.url("/sized?n=100").c_str());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(os_http_disk_wait(plain).waiting, 0u);
    EXPECT_EQ(http_wait(plain, 30), HTTP_STATE_DONE);
    os_http_release(plain);
}

// Cancelling, timing out or releasing a download whose disk is held returns
// while the hold lasts; once the disk answers, its file thread discards the
// part file and nothing reaches the target.
TEST(HttpDownloadDisk, StoppingItReturnsAtOnceWhileItsDiskIsHeld) {
    TestServer &s = tls_test_server();
    TempDir dir;
    enum Stop { CANCEL, TIME_OUT, RELEASE };
    struct Case {
        const char *name;
        Stop stop;
        std::string path;
        i64 expected;
    };
    const u32 size = 3 * HTTP_FILE_QUEUE_SIZE;
    const Case cases[] = {
        {"cancel while the file side is full", CANCEL, "/sized?n=" + std::to_string(size), size},
        {"cancel while the body is silent", CANCEL, "/stall-head", 10},
        {"time-out while the body is silent", TIME_OUT, "/stall-head", 10},
        {"release while the file side is full", RELEASE, "/sized?n=" + std::to_string(size), size},
    };
    for (const Case &c : cases) {
        std::string target = dir.join("stopped.bin");
        HttpRequest *r = nullptr;
        {
            FileDelay held(HELD_MS);
            r = start_download(s.url(c.path), target, 1);
            ASSERT_NE(r, nullptr) << c.name;
            ASSERT_TRUE(head_arrived(r, c.expected)) << c.name;
            i32 state = 0;
            bool returned = returns([&] {
                switch (c.stop) {
                case CANCEL:
                    os_http_cancel(r);
                    state = os_http_poll(r);
                    break;
                case TIME_OUT:
                    state = http_wait(r, 60);
                    break;
                case RELEASE:
                    os_http_release(r);
                    state = HTTP_STATE_FAILED;
                    break;
                }
            });
            ASSERT_TRUE(returned) << c.name << ": waited on the held disk";
            EXPECT_EQ(state, HTTP_STATE_FAILED) << c.name;
        }
        if (c.stop != RELEASE) os_http_release(r);
        EXPECT_TRUE(file_gone_within(target + ".part")) << c.name;
        EXPECT_FALSE(file_exists(target)) << c.name;
    }
}

namespace {

// The most the client can have taken from the socket while its file side
// takes nothing: what the file side holds, the receive buffer, and both
// ends' socket buffers at their largest.
u64 drain_bound() {
    auto third = [](const char *path) {
        std::ifstream f(path);
        u64 low = 0, initial = 0, high = 0;
        f >> low >> initial >> high;
        return high;
    };
    return HTTP_FILE_QUEUE_SIZE + (1u << 20) + third("/proc/sys/net/ipv4/tcp_rmem") +
           third("/proc/sys/net/ipv4/tcp_wmem");
}

// The bytes the server had sent each time its client took nothing for a while.
std::vector<u64> stalls_logged(const TestServer &s) {
    std::vector<u64> sent;
    for (const std::string &line : s.log_lines()) {
        size_t at = line.find("\"stalled_after\": ");
        if (at != std::string::npos) sent.push_back(strtoull(line.c_str() + at + 17, nullptr, 10));
    }
    return sent;
}

} // namespace

// While its disk is held a download stops reading its socket short of the
// bound; once the disk answers, the whole body lands in the file.
TEST(HttpDownloadDisk, AHeldDiskStopsTheSocketShortOfABound) {
    TestServer &s = tls_test_server();
    TempDir dir;
    std::string target = dir.join("bounded.bin");
    u64 bound = drain_bound();
    u64 size = bound + (8u << 20);
    HttpRequest *r = nullptr;
    {
        FileDelay held(HELD_MS);
        size_t before = stalls_logged(s).size();
        r = start_download(s.url("/watched?n=" + std::to_string(size)), target);
        ASSERT_NE(r, nullptr);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stalls_logged(s).size() == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            os_http_poll(r);
        }
        std::vector<u64> stalls = stalls_logged(s);
        ASSERT_GT(stalls.size(), before) << "the server never found its client stopped";
        EXPECT_LE(stalls.back(), bound);
        EXPECT_EQ(os_http_poll(r), HTTP_STATE_IN_FLIGHT);
    }
    EXPECT_EQ(http_wait(r, 120), HTTP_STATE_DONE);
    os_http_release(r);
    std::string got = read_file(target);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == expected_pattern(size));
}

// A disk slower than the network: the file side fills and drains again and
// again, over every body framing, plain and over TLS.
TEST(HttpDownloadDisk, ASlowDiskStillGetsTheWholeFile) {
    TestServer &s = tls_test_server();
    TempDir dir;
    const u32 size = HTTP_FILE_QUEUE_SIZE + HTTP_FILE_QUEUE_SIZE / 2;
    const std::string n = std::to_string(size);
    struct Case {
        std::string path;
        const char *which;
    };
    const Case cases[] = {
        {"/sized?n=" + n, "plain"},
        {"/chunked?n=" + n + "&piece=7000", "plain"},
        {"/until-close?n=" + n, "plain"},
        {"/sized?n=" + n, "tls"},
        {"/chunked?n=" + n + "&piece=70000", "tls"},
        {"/until-close?n=" + n, "tls"},
    };
    FileDelay slow(2);
    for (const Case &c : cases) {
        std::string target = dir.join("slow.bin");
        std::string url = s.url(c.path, c.which);
        HttpRequest *r = start_download(url, target);
        ASSERT_NE(r, nullptr) << url;
        EXPECT_EQ(http_wait(r, 120), HTTP_STATE_DONE) << url;
        EXPECT_EQ(os_http_progress(r).bytes, (i64)size) << url;
        os_http_release(r);
        EXPECT_TRUE(read_file(target) == expected_pattern(size)) << url;
        EXPECT_FALSE(file_exists(target + ".part")) << url;
    }
}
