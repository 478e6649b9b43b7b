// What the watchdog learns of a thread once a wait looks suspect: its time
// waiting for a processor, and whether it sleeps on a peer outside the
// program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "os/os_sync.h"
#include "os/os_thread_watch.h"
#include "support/test_util.h"

namespace {

void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

bool pause_briefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

} // namespace

// Three busy threads on one core: each waits for the processor about two
// thirds of the time, and the kernel's account says so; each stays runnable.
TEST(OsThreadWatch, ABusyThreadOnASharedCoreWaitsToRun) {
    int cpu = sched_getcpu();
    std::atomic<bool> done{false};
    std::atomic<u32> watched{0};
    std::vector<std::thread> busy;
    for (u32 i = 0; i < 3; i++)
        busy.emplace_back([&, i] {
            pin_to(cpu);
            if (i == 0) watched = os_thread_id();
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    EXPECT_TRUE(wait_until([&] { return watched.load() != 0; }, [] { pause_briefly(); }));
    u64 ran0 = 0, queued0 = 0;
    ASSERT_TRUE(os_thread_sched_ns(watched, &ran0, &queued0));
    u64 ran = ran0, queued = queued0;
    EXPECT_TRUE(wait_until(
        [&] { return os_thread_sched_ns(watched, &ran, &queued) && queued - queued0 >= 50000000ull; },
        [] { pause_briefly(); }));
    EXPECT_GT(ran, ran0);
    // Runnable all along, whether on the processor or in the queue for it.
    EXPECT_EQ(os_thread_wait(watched), OS_THREAD_WAITS_FOR_PROCESSOR);
    done = true;
    for (std::thread &t : busy) t.join();
    u64 a = 0, b = 0;
    EXPECT_FALSE(os_thread_sched_ns(0, &a, &b));
}

// Asleep on a marked descriptor, or in a call into a file system (a named
// pipe stands in for a file system that answers late: its waits sleep
// interruptibly, as FUSE's and a network file system's do), is waiting on
// the outside, however the thread waits; asleep on anything else (a pipe
// of the program's own), or not asleep, is not.
TEST(OsThreadWatch, OnlyASleepOnAMarkedDescriptorOrAFileSystemIsAWaitOnTheOutside) {
    enum class How { poll_marked, read_marked, poll_unmarked, read_unmarked, open_named, read_named, sleep, spin };
    struct Case {
        const char *what;
        How how;
        bool outside;
    };
    const Case cases[] = {
        {"poll on a marked descriptor", How::poll_marked, true},
        {"read from a marked descriptor", How::read_marked, true},
        {"poll on another descriptor", How::poll_unmarked, false},
        {"read from another descriptor", How::read_unmarked, false},
        {"open of a named pipe nobody writes to", How::open_named, true},
        {"read from a named pipe", How::read_named, true},
        {"a sleep", How::sleep, false},
        {"busy on the processor", How::spin, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int marked[2], other[2];
        ASSERT_EQ(pipe(marked), 0);
        ASSERT_EQ(pipe(other), 0);
        TempDir folder;
        std::string fifo = folder.path + "/named";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Both ends in one descriptor: a read waits for data, not for a writer to open.
        int named = c.how == How::read_named ? open(fifo.c_str(), O_RDWR) : -1;
        os_outside_descriptor_add(marked[0]);
        std::atomic<u32> thread{0};
        std::atomic<bool> done{false};
        bool marked_fd = c.how == How::poll_marked || c.how == How::read_marked;
        int fd = marked_fd ? marked[0] : other[0];
        std::thread t([&] {
            thread = os_thread_id();
            char byte;
            pollfd p = {fd, POLLIN, 0};
            switch (c.how) {
            case How::poll_marked:
            case How::poll_unmarked: poll(&p, 1, -1); break;
            case How::read_marked:
            case How::read_unmarked:
                if (read(fd, &byte, 1) != 1) ADD_FAILURE();
                break;
            case How::open_named: {
                int reader = open(fifo.c_str(), O_RDONLY);
                if (reader < 0) ADD_FAILURE();
                else close(reader);
                break;
            }
            case How::read_named:
                if (read(named, &byte, 1) != 1) ADD_FAILURE();
                break;
            case How::sleep:
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                break;
            case How::spin:
                while (!done.load(std::memory_order_relaxed)) {
                }
                break;
            }
        });
        ASSERT_TRUE(wait_until([&] { return thread.load() != 0; }, [] { pause_briefly(); }));
        if (c.how != How::spin) {
            EXPECT_TRUE(wait_until([&] { return os_thread_wait(thread) != OS_THREAD_WAITS_FOR_PROCESSOR; }, [] { pause_briefly(); }));
        }
        if (c.outside) {
            EXPECT_TRUE(wait_until([&] { return os_thread_wait(thread) == OS_THREAD_WAITS_OUTSIDE; }, [] { pause_briefly(); }));
        } else {
            // Given its time to settle into its wait, it is never taken for one on the outside.
            for (u32 look = 0; look < 20; look++) {
                EXPECT_NE(os_thread_wait(thread), OS_THREAD_WAITS_OUTSIDE);
                pause_briefly();
            }
        }
        done = true;
        if (c.how == How::open_named) {
            int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            close(writer);
        } else if (c.how == How::read_named) {
            ASSERT_EQ(write(named, "x", 1), 1);
        } else {
            ASSERT_EQ(write(marked_fd ? marked[1] : other[1], "x", 1), 1);
        }
        t.join();
        if (named >= 0) close(named);
        os_outside_descriptor_remove(marked[0]);
        for (int f : {marked[0], marked[1], other[0], other[1]}) close(f);
    }
}
