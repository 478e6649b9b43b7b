/*
 * Checks whole-file, size-limited, ranged and asynchronous reads, and file mapping, against files
 * written into a temporary directory. The synchronous tests compare a result as soon as the call
 * returns; the asynchronous ones start a job, drive it to an end state with finish or a poll loop,
 * then take it or release it. A successful take ends the job, while a job that was never taken, or
 * whose take failed, still has to be released. The size hook, the I/O chunk, the reader gate and
 * the backend choice are process-wide settings, so a test that changes one has to put it back for
 * the tests after it. Tests about fork and exec run part of their work in a child and judge it by
 * its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread_context.h"
#include "os/files/files_test_util.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "os/os_sync.h"
#include "support/test_util.h"

// The same seed yields the same bytes in every run, so a failure can be repeated. The bytes
// include zeros, which is why results are compared by size and not as C strings.
static std::string random_bytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)rng();
    return s;
}

// Polls (as a frame loop would) until the job leaves state 1.
static u32 finish(OsReadJob *job) {
    // The loop is bounded so that a stuck read fails its test instead of hanging it: after 20000
    // waits the caller gets OS_READ_IN_FLIGHT, which no caller accepts as an end state.
    for (int i = 0; i < 20000; i++) {
        u32 state = os_read_wait(job, 500);
        if (state != OS_READ_IN_FLIGHT) return state;
    }
    return OS_READ_IN_FLIGHT;
}

static std::string data_of(const OsFileData &d) { return std::string((const char *)d.data, d.size); }

static bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// This process's descriptors and what each names.
static std::vector<std::pair<int, std::string>> open_descriptors() {
    std::vector<std::pair<int, std::string>> out;
    // Probing numbers opens nothing, whereas listing the directory would add a descriptor of its
    // own to the result. Descriptors from 4096 up are not seen.
    for (int fd = 0; fd < 4096; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the text, so the string is built from the returned length.
        // For a number that is not open it returns -1, and the number is skipped.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) out.push_back({fd, std::string(target, (size_t)n)});
    }
    return out;
}

// Compares with the path the kernel reports, so the argument must be absolute and free of symbolic
// links. A file opened several times is listed once for each descriptor.
static std::vector<int> fds_naming(const std::string &path) {
    std::vector<int> out;
    for (const auto &[fd, target] : open_descriptors())
        if (target == path) out.push_back(fd);
    return out;
}

// Shrinks the file to half its size once its size has been taken.
static void shrink_to_half(const char *path, void *) {
    // The size is read again here because the hook is given only the path. A 50000-byte file is
    // cut to 25000, so a reader that already noted 50000 meets the end of the file halfway.
    off_t size = (off_t)os_file_size(path);
    if (truncate(path, size / 2) != 0) abort();
}

TEST(OsReadFile, WholeFilesAndTheirFailures) {
    TempDir tmp;
    std::string content = random_bytes(70000, 1);
    write_file(tmp.join("data"), content);
    write_file(tmp.join("empty"), "");
    os_directory_create(tmp.join("folder").c_str());
    // With no writer, a plain blocking open of a FIFO for reading would never return, so this case
    // also shows that the refusal comes without hanging.
    mkfifo(tmp.join("fifo").c_str(), 0600);
    struct Case {
        std::string path;
        bool ok;
        std::string want;
    };
    const Case cases[] = {
        {tmp.join("data"), true, content},  {tmp.join("empty"), true, ""}, {tmp.join("missing"), false, ""},
        {tmp.join("folder"), false, ""},    {tmp.join("fifo"), false, ""},
    };
    ScratchArena s;
    for (const Case &c : cases) {
        OsFileData d = os_read_file(c.path.c_str(), s.alloc());
        EXPECT_EQ(d.ok, (b32)c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(data_of(d), c.want) << c.path;
        }
        // A missing file is not worth a log line; something other than a
        // file at the name (another program put it there) is.
        if (!c.ok) {
            bool missing = c.path == tmp.join("missing");
            EXPECT_EQ(log_tail_text().find(c.path) == std::string::npos, missing) << c.path;
        }
    }
    EXPECT_FALSE(os_read_file(nullptr, s.alloc()).ok);
}

TEST(OsReadFile, AFileThatShrankIsAFailure) {
    TempDir tmp;
    std::string path = tmp.join("shrinks");
    write_file(path, random_bytes(50000, 2));
    os_read_test_after_size(shrink_to_half, nullptr);
    ScratchArena s;
    OsFileData d = os_read_file(path.c_str(), s.alloc());
    // The hook is cleared before the checks, since it would otherwise go on halving the files that
    // later tests read.
    os_read_test_after_size(nullptr, nullptr);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(log_tail_text().find("Failed to read file completely: " + path), std::string::npos);
}

static void count_read(const char *, void *user) { ++*(int *)user; }

// A limit refuses a larger file from its size alone: no byte is read.
TEST(OsReadFile, ALimitRefusesLargerFilesBeforeReadingThem) {
    TempDir tmp;
    std::string path = tmp.join("sized"), content = random_bytes(4096, 4);
    write_file(path, content);
    int reads = 0;
    os_read_test_after_size(count_read, &reads);
    ScratchArena s;
    // Starts at a value no call here should produce, so the zero expected after the first read
    // proves that success writes the output too.
    u64 refused = 7;
    OsFileData fits = os_read_file_limited(path.c_str(), 4096, s.alloc(), &refused);
    EXPECT_TRUE(fits.ok);
    EXPECT_EQ(data_of(fits), content);
    EXPECT_EQ(refused, 0u);
    OsFileData over = os_read_file_limited(path.c_str(), 4095, s.alloc(), &refused);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(refused, 4096u);
    // The output still holds 4096 from the call before. A missing file must reset it to 0, which
    // lets a caller tell "too large" from "not there".
    OsFileData missing = os_read_file_limited(tmp.join("none").c_str(), 4095, s.alloc(), &refused);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(refused, 0u);
    os_read_test_after_size(nullptr, nullptr);
    // The hook runs once a size has been accepted and before the bytes are read. The 4096-byte
    // file passes a limit of 4096 and counts; the same file under 4095 and the missing file never
    // get that far.
    EXPECT_EQ(reads, 1) << "only the file within the limit was read";
}

TEST(OsReadFile, ReadsInPiecesWhenOneCallMovesLess) {
    TempDir tmp;
    std::string path = tmp.join("pieces"), content = random_bytes(123457, 3);
    write_file(path, content);
    // With at most 1000 bytes moved by a call, 123457 bytes take 124 calls, the last one for 457.
    // A reader that took the first short count for the end of the file would fail here.
    os_files_test_set_io_chunk(1000);
    ScratchArena s;
    OsFileData d = os_read_file(path.c_str(), s.alloc());
    os_files_test_set_io_chunk(0);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(data_of(d), content);
}

TEST(OsReadFile, FilesOfFourGibibytesAreRefusedByEveryRead) {
    TempDir tmp;
    std::string path = tmp.join("huge");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // This is 4294967296 bytes, one more than a u32 can hold; cut to 32 bits the size would become
    // 0 and the file would look empty.
    ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0); // sparse: no disk used
    close(fd);

    ScratchArena s;
    EXPECT_FALSE(os_read_file(path.c_str(), s.alloc()).ok);
    OsReadJob *a = os_start_read_file(path.c_str());
    OsReadJob *b = os_start_read_file_v2(path.c_str(), s.alloc());
    // Polled once without waiting: the size is checked inside the start call, so the job comes
    // back already failed. It is still a job and has to be released.
    EXPECT_EQ(os_read_poll(a), OS_READ_FAILED);
    EXPECT_EQ(os_read_poll(b), OS_READ_FAILED);
    os_read_release(a);
    os_read_release(b);
    std::string tail = log_tail_text();
    // Each entry point logs under its own name, so all three lines must be present although they
    // concern the same file.
    for (const char *who : {"os_read_file", "os_start_read_file", "os_start_read_file_v2"})
        EXPECT_NE(tail.find(std::string(who) + ": file exceeds u32 buffer (4294967296 bytes): " + path),
                  std::string::npos)
            << who;
}

// Every asynchronous test runs on the ring and on the reader threads.
class OsAsyncRead : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A skip in SetUp leaves the function before the backend is chosen and keeps the test body
        // from running; TearDown still runs.
        if (GetParam() && !os_read_ring_ready()) GTEST_SKIP() << "io_uring is not available here";
        os_read_test_use_ring(GetParam());
    }
    // Tests outside this fixture do not all choose a backend, so the choice made for the threads
    // must not outlast the test.
    void TearDown() override { os_read_test_use_ring(true); }
};

// The suffix shows up in the test names, so one backend can be picked with a filter such as *Ring
// or *Threads.
INSTANTIATE_TEST_SUITE_P(OsReadBackends, OsAsyncRead, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "Ring" : "Threads"; });

TEST_P(OsAsyncRead, WholeFilesAreTakenByCopyOrHandedOver) {
    TempDir tmp;
    std::string path = tmp.join("whole"), content = random_bytes(300000, 4);
    write_file(path, content);
    ScratchArena s;

    OsReadJob *job = os_start_read_file(path.c_str());
    ASSERT_TRUE(job);
    ASSERT_EQ(finish(job), OS_READ_DONE);
    EXPECT_EQ(os_read_transferred(job), (i32)content.size());
    OsFileData d{};
    // A job from os_start_read_file gets its allocator only now, when the bytes are copied out.
    // The v2 job below was given one at the start, so its take needs none. Neither job is released
    // afterwards, because the take has ended it.
    ASSERT_TRUE(os_read_take_copy(job, &d, s.alloc()));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(data_of(d), content);

    OsReadJob *v2 = os_start_read_file_v2(path.c_str(), s.alloc());
    ASSERT_TRUE(v2);
    ASSERT_EQ(finish(v2), OS_READ_DONE);
    OsFileData h{};
    ASSERT_TRUE(os_read_take(v2, &h));
    EXPECT_EQ(data_of(h), content);
}

TEST_P(OsAsyncRead, RangesEndAtTheEndOfTheFile) {
    TempDir tmp;
    std::string path = tmp.join("ranges"), content = random_bytes(10000, 5);
    write_file(path, content);
    struct Case {
        u64 offset;
        u32 size;
        i32 got;
    };
    // Offsets far past the end (one is the ring's "current position" value)
    // read nothing either.
    const Case cases[] = {{100, 50, 50},  {0, 10000, 10000}, {9990, 50, 10},      {10000, 10, 0},
                          {20000, 10, 0}, {~0ull, 10, 0},    {1ull << 63, 10, 0}, {(1ull << 63) - 1, 10, 0}};
    for (const Case &c : cases) {
        // Filled with a marker byte so that the last check can prove that nothing past the
        // transferred count was written. For offset 9990 and size 50, bytes 10 to 49 must still be
        // 0xee.
        std::string buffer(c.size, '\xee');
        OsReadJob *job = os_start_read_range(path.c_str(), c.offset, c.size, buffer.data());
        ASSERT_TRUE(job);
        EXPECT_EQ(finish(job), OS_READ_DONE) << c.offset;
        EXPECT_EQ(os_read_transferred(job), c.got) << c.offset;
        OsFileData none{};
        EXPECT_FALSE(os_read_take(job, &none)); // a range is never taken
        os_read_release(job);
        // substr throws when its position lies past the end, so offsets beyond the file are
        // replaced by 0. The count is 0 in those cases, and both sides are empty.
        EXPECT_EQ(buffer.substr(0, c.got), content.substr(c.offset < content.size() ? c.offset : 0, c.got));
        EXPECT_EQ(buffer.substr(c.got), std::string(c.size - c.got, '\xee')) << c.offset;
    }
    char b[4];
    // Bad arguments yield no job at all, unlike a missing file, which yields a job in the failed
    // state.
    EXPECT_EQ(os_start_read_range(nullptr, 0, 4, b), nullptr);
    EXPECT_EQ(os_start_read_range(path.c_str(), 0, 4, nullptr), nullptr);
    EXPECT_EQ(os_start_read_range(path.c_str(), 0, 0, b), nullptr);
}

TEST_P(OsAsyncRead, MissingEmptyAndSpecialFiles) {
    TempDir tmp;
    write_file(tmp.join("empty"), "");
    mkfifo(tmp.join("fifo").c_str(), 0600);
    ScratchArena s;
    char b[16];
    for (const char *name : {"missing", "fifo"}) {
        std::string path = tmp.join(name);
        OsReadJob *jobs[] = {os_start_read_file(path.c_str()), os_start_read_file_v2(path.c_str(), s.alloc()),
                             os_start_read_range(path.c_str(), 0, sizeof b, b)};
        for (OsReadJob *job : jobs) {
            ASSERT_TRUE(job) << name;
            // One poll without waiting is enough, since the file is opened and checked during the
            // start call.
            EXPECT_EQ(os_read_poll(job), OS_READ_FAILED) << name;
            EXPECT_EQ(os_read_transferred(job), -1);
            OsFileData d{};
            // Neither take may consume a failed job; the release below remains the caller's duty.
            EXPECT_FALSE(os_read_take(job, &d));
            EXPECT_FALSE(os_read_take_copy(job, &d, s.alloc()));
            os_read_release(job);
        }
    }
    // OS memory is never handed out for nothing; the caller's allocator may be.
    OsReadJob *port = os_start_read_file(tmp.join("empty").c_str());
    EXPECT_EQ(os_read_poll(port), OS_READ_FAILED);
    os_read_release(port);
    OsReadJob *v2 = os_start_read_file_v2(tmp.join("empty").c_str(), s.alloc());
    ASSERT_EQ(finish(v2), OS_READ_DONE);
    OsFileData d{};
    ASSERT_TRUE(os_read_take(v2, &d));
    EXPECT_EQ(d.size, 0u);
}

TEST_P(OsAsyncRead, LongReadsArriveInPieces) {
    TempDir tmp;
    std::string path = tmp.join("long"), content = random_bytes(1 << 20, 6);
    write_file(path, content);
    // An odd size of 12293 bytes keeps the pieces off page boundaries. The 1048576-byte file needs
    // at least 86 pieces, and the range's 300000 bytes need at least 25.
    os_files_test_set_io_chunk(4096 * 3 + 5);
    ScratchArena s;
    OsReadJob *whole = os_start_read_file(path.c_str());
    OsReadJob *v2 = os_start_read_file_v2(path.c_str(), s.alloc());
    std::string buffer(500000, '\0');
    // Starts at 748576 and asks for 500000 bytes where 300000 are left, so the range has to go on
    // through several pieces and then stop at the end of the file.
    OsReadJob *range = os_start_read_range(path.c_str(), content.size() - 300000, (u32)buffer.size(), buffer.data());
    // All three jobs are in flight together and must finish before the chunk size is put back, or
    // later pieces could be read at full size.
    u32 states[] = {finish(whole), finish(v2), finish(range)};
    os_files_test_set_io_chunk(0);
    for (u32 st : states) EXPECT_EQ(st, OS_READ_DONE);
    EXPECT_EQ(os_read_transferred(range), 300000);
    EXPECT_EQ(buffer.substr(0, 300000), content.substr(content.size() - 300000));
    os_read_release(range);
    OsFileData a{}, b{};
    ASSERT_TRUE(os_read_take_copy(whole, &a, s.alloc()));
    ASSERT_TRUE(os_read_take(v2, &b));
    EXPECT_EQ(data_of(a), content);
    EXPECT_EQ(data_of(b), content);
}

TEST_P(OsAsyncRead, AWholeFileThatShrankFailsARangeEndsEarly) {
    TempDir tmp;
    std::string path = tmp.join("shrinks");
    ScratchArena s;
    std::string buffer(40000, '\0');
    for (int which = 0; which < 3; which++) {
        // Written anew in each round, because the round before left the file at half its size.
        write_file(path, random_bytes(40000, 7));
        os_read_test_after_size(shrink_to_half, nullptr);
        OsReadJob *job = which == 0   ? os_start_read_file(path.c_str())
                         : which == 1 ? os_start_read_file_v2(path.c_str(), s.alloc())
                                      : os_start_read_range(path.c_str(), 0, 40000, buffer.data());
        // The hook can be cleared before the job is finished because the size is taken, and the
        // file cut, within the start call.
        os_read_test_after_size(nullptr, nullptr);
        // A whole-file job promises the size it saw, so 20000 of 40000 bytes is a failure. A range
        // promises only what is there, so the same short count is a success.
        EXPECT_EQ(finish(job), which == 2 ? OS_READ_DONE : OS_READ_FAILED) << which;
        if (which == 2) {
            EXPECT_EQ(os_read_transferred(job), 20000);
        }
        os_read_release(job);
    }
}

static void *fail_alloc(void *, u64, u64, b32) { return nullptr; }

TEST_P(OsAsyncRead, TakeRulesAndNullJobs) {
    TempDir tmp;
    std::string path = tmp.join("t");
    write_file(path, "twelve bytes");
    ScratchArena s;

    EXPECT_EQ(os_read_poll(nullptr), OS_READ_FAILED);
    EXPECT_EQ(os_read_wait(nullptr, 1000), OS_READ_FAILED);
    EXPECT_EQ(os_read_transferred(nullptr), -1);
    os_read_release(nullptr);

    // A take whose allocator fails leaves the job to be released.
    OsReadJob *job = os_start_read_file(path.c_str());
    ASSERT_EQ(finish(job), OS_READ_DONE);
    // A copy of the scratch allocator with only its allocation function replaced, so s itself goes
    // on working for the second take.
    Allocator failing = s.alloc();
    failing.alloc = fail_alloc;
    OsFileData d{};
    EXPECT_FALSE(os_read_take_copy(job, &d, failing));
    EXPECT_FALSE(d.ok);
    // The bytes must survive the failed take: the job stays done, and a second take with a working
    // allocator gets them.
    EXPECT_EQ(os_read_poll(job), OS_READ_DONE);
    ASSERT_TRUE(os_read_take_copy(job, &d, s.alloc()));
    EXPECT_EQ(data_of(d), "twelve bytes");

    // Only read jobs are released; another kind of object is left alone.
    OsObject *other = os_object_alloc(OS_OBJECT_MUTEX);
    ASSERT_TRUE(other);
    // The body of a mutex object is passed off as a job, so release has to look at the object's
    // kind before it touches anything.
    os_read_release((OsReadJob *)other->body);
    EXPECT_EQ(other->kind, (u32)OS_OBJECT_MUTEX);
    os_object_free(other);
}

TEST_P(OsAsyncRead, ManyReadsPolledFromTwoThreads) {
    TempDir tmp;
    const int files = 40;
    std::vector<std::string> contents;
    for (int i = 0; i < files; i++) {
        // Sizes run from 1000 to 39883 bytes. Files 0 to 3 are shorter than the 4000-byte ranges
        // read below, so both short and full ranges occur.
        contents.push_back(random_bytes(1000 + i * 997, 100 + i));
        write_file(tmp.path + "/f" + std::to_string(i), contents.back());
    }
    // Failures are counted in an atomic and checked after both threads have joined, since an
    // ASSERT in a worker would only leave the lambda and not stop the test.
    auto worker = [&](int seed, std::atomic<int> *bad) {
        Arena *arena = ARENA_CREATE(JX_MIB(256), JX_KIB(64));
        Allocator a = allocator_arena(arena);
        std::vector<OsReadJob *> jobs;
        // One buffer for each file and round, all made before the first start. The vector must not
        // grow while reads are writing into its strings.
        std::vector<std::string> buffers(files * 3, std::string(4000, '\0'));
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < files; i++) {
                std::string path = tmp.path + "/f" + std::to_string(i);
                // Rotates the three kinds of read. The seeds differ by one, so the two threads
                // read the same file in different ways at the same round: for file 2 in round 0,
                // thread 0 reads a range and thread 1 a whole file to copy.
                int kind = (i + seed + round) % 3;
                jobs.push_back(kind == 0   ? os_start_read_file(path.c_str())
                               : kind == 1 ? os_start_read_file_v2(path.c_str(), a)
                                           : os_start_read_range(path.c_str(), 0, 4000,
                                                                 buffers[round * files + i].data()));
            }
        }
        for (size_t j = 0; j < jobs.size(); j++) {
            // Recovers from the index what the start loop chose. With seed 0, job 85 is file 5 of
            // round 2, and (5 + 0 + 2) % 3 = 1 makes it a v2 job.
            int i = (int)(j % files), round = (int)(j / files), kind = (i + seed + round) % 3;
            // Poll only: completions of the other thread's jobs are drained too.
            u32 st;
            while ((st = os_read_poll(jobs[j])) == OS_READ_IN_FLIGHT) std::this_thread::yield();
            OsFileData d{};
            bool ok = st == OS_READ_DONE;
            if (kind == 0) ok = ok && os_read_take_copy(jobs[j], &d, a) && data_of(d) == contents[i];
            if (kind == 1) ok = ok && os_read_take(jobs[j], &d) && data_of(d) == contents[i];
            if (kind == 2) {
                size_t n = std::min<size_t>(4000, contents[i].size());
                ok = ok && os_read_transferred(jobs[j]) == (i32)n &&
                     buffers[round * files + i].substr(0, n) == contents[i].substr(0, n);
                os_read_release(jobs[j]);
            }
            if (!ok) (*bad)++;
        }
        // The v2 jobs read into this arena, so it may go only after the loop above has seen them
        // all end.
        arena_destroy(arena);
    };
    std::atomic<int> bad{0};
    std::thread t1(worker, 0, &bad), t2(worker, 1, &bad);
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
}

// Buffers of finished small reads are used again: each read still yields
// exactly its own file, whether the buffer before it was taken, released
// unread or released in flight, and whatever that file's size was.
TEST_P(OsAsyncRead, ReusedBuffersHoldOnlyTheirOwnFile) {
    TempDir tmp;
    ScratchArena s;
    // Neighbouring sizes go down and up again, so a reused buffer often holds more old bytes than
    // the new file has. Bytes left over from a longer file would show in the comparison.
    const size_t sizes[] = {65536, 65000, 61441, 4096, 4095, 1, 30000, 65536};
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            // The seed differs for each file and round, so bytes kept from an earlier round cannot
            // pass for the right ones.
            std::string path = tmp.join("f" + std::to_string(i)), content = random_bytes(sizes[i], (u32)(round * 10 + i));
            write_file(path, content);
            OsReadJob *job = os_start_read_file(path.c_str());
            ASSERT_TRUE(job);
            // The remainder picks how the job ends: 0 takes it, 1 releases it finished, 2 releases
            // it at once. Adding the round shifts the choice, so over three rounds each size goes
            // through all three endings.
            if ((i + round) % 3 == 2) {
                os_read_release(job); // possibly still in flight
                continue;
            }
            ASSERT_EQ(finish(job), OS_READ_DONE) << sizes[i];
            if ((i + round) % 3 == 1) {
                os_read_release(job);
                continue;
            }
            OsFileData d{};
            ASSERT_TRUE(os_read_take_copy(job, &d, s.alloc()));
            EXPECT_EQ(data_of(d), content) << "round " << round << ", " << sizes[i] << " bytes";
        }
    }
}

TEST_P(OsAsyncRead, AFullObjectPoolRefusesEveryStart) {
    TempDir tmp;
    std::string path = tmp.join("p");
    write_file(path, "pool");
    // Takes objects until the pool has none left. Jobs come from the same pool, so each kind of
    // start must then return null rather than a failed job.
    std::vector<OsObject *> held;
    while (OsObject *o = os_object_alloc(OS_OBJECT_MUTEX)) held.push_back(o);
    ScratchArena s;
    char b[4];
    EXPECT_EQ(os_start_read_file(path.c_str()), nullptr);
    EXPECT_EQ(os_start_read_file_v2(path.c_str(), s.alloc()), nullptr);
    EXPECT_EQ(os_start_read_range(path.c_str(), 0, 4, b), nullptr);
    // A single freed object is enough for a job, which also shows that the refused starts did not
    // leave the pool unusable.
    os_object_free(held.back());
    held.pop_back();
    OsReadJob *job = os_start_read_range(path.c_str(), 0, 4, b);
    ASSERT_TRUE(job);
    EXPECT_EQ(finish(job), OS_READ_DONE);
    os_read_release(job);
    for (OsObject *o : held) os_object_free(o);
}

// Holds every reader thread before it reads, until opened.
struct ReaderGate {
    // Set once and never cleared, so a reader that arrives after the opening passes straight
    // through.
    std::atomic<u32> open{0};
    std::atomic<u32> waiting{0};
    static void wait(void *user) {
        ReaderGate *g = (ReaderGate *)user;
        // Counted before the loop, so that a test can wait until a known number of readers are
        // held here.
        g->waiting++;
        while (!g->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g->waiting--;
    }
    ReaderGate() { os_read_test_reader_gate(wait, this); }
    ~ReaderGate() {
        // Opening comes first, because the count cannot fall to zero while the gate is closed. The
        // held readers use a pointer to this object, so it has to outlive their stay in wait.
        open.store(1);
        while (waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        os_read_test_reader_gate(nullptr, nullptr);
    }
};

TEST(OsReaderThreads, JobsInFlightCannotBeTakenAndReleaseWaitsForThem) {
    TempDir tmp;
    std::string path = tmp.join("gated");
    write_file(path, random_bytes(4096, 9));
    ScratchArena s;
    ReaderGate gate;
    std::vector<OsReadJob *> jobs;
    // More jobs than the four readers awaited below, so that jobs[0] is in a reader's hands while
    // jobs[5] is still queued. The two releases further down depend on this.
    for (int i = 0; i < 6; i++) jobs.push_back(os_start_read_file_v2(path.c_str(), s.alloc()));
    while (gate.waiting.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    OsFileData d{};
    EXPECT_EQ(os_read_poll(jobs[0]), OS_READ_IN_FLIGHT);
    EXPECT_FALSE(os_read_take(jobs[0], &d));
    EXPECT_EQ(os_read_transferred(jobs[0]), -1);
    // A limit below a millisecond still waits about one.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_read_wait(jobs[0], 300), OS_READ_IN_FLIGHT);
    // Three times the 300 microseconds asked for, so a wait that returned right after its limit
    // would fail.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(900));

    // Open files of reads in flight are close-on-exec.
    std::vector<int> fds = fds_naming(path);
    // Six descriptors for six jobs, queued ones included: the file is opened by the start call and
    // not by the reader.
    EXPECT_EQ(fds.size(), 6u);
    for (int fd : fds) EXPECT_TRUE(is_cloexec(fd)) << fd;

    // A job no reader has picked up is dropped at once.
    os_read_release(jobs[5]);
    // Nothing has opened the gate yet, so getting here shows that the release did not wait for a
    // reader.
    EXPECT_EQ(gate.open.load(), 0u);

    // A job a reader holds is released only once the reader let go of it.
    std::atomic<u32> released{0};
    std::thread releaser([&] {
        os_read_release(jobs[0]);
        released.store(1);
    });
    // Gives a release that fails to wait enough time to return and set the flag. The gate must be
    // opened before the join, or the releaser would never finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released.load(), 0u);
    gate.open.store(1);
    releaser.join();
    // Jobs 0 and 5 are already released, and their pointers must not be used again.
    for (int i = 1; i < 5; i++) {
        EXPECT_EQ(finish(jobs[i]), OS_READ_DONE);
        os_read_release(jobs[i]);
    }
}

TEST(OsReadRing, ReleaseInFlightStopsWritesIntoTheBuffer) {
    if (!os_read_ring_ready()) GTEST_SKIP() << "io_uring is not available here";
    os_read_test_use_ring(true);
    TempDir tmp;
    std::string path = tmp.join("big");
    std::string content(16 << 20, 'c');
    write_file(path, content);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so the file has to be written back
    // first or the reads would be served from memory.
    fdatasync(fd);
    std::vector<char> buffer(content.size()), pattern(content.size(), 0x5a);
    for (int round = 0; round < 5; round++) {
        // Out of the page cache, so the read is still going when released.
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        OsReadJob *job = os_start_read_range(path.c_str(), 0, (u32)buffer.size(), buffer.data());
        ASSERT_TRUE(job);
        // Once this returns, the buffer belongs to the caller again. The file is all 'c' and the
        // pattern is 0x5a, so a write arriving during the sleep below would show in the
        // comparison.
        os_read_release(job);
        memcpy(buffer.data(), pattern.data(), buffer.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(memcmp(buffer.data(), pattern.data(), buffer.size()), 0) << round;
    }
    close(fd);
}

// A read may be started by a thread that ends before the read does; the
// read still belongs to whoever polls it.
TEST(OsReadRing, AReadOutlivesTheThreadThatStartedIt) {
    if (!os_read_ring_ready()) GTEST_SKIP() << "io_uring is not available here";
    os_read_test_use_ring(true);
    TempDir tmp;
    std::string path = tmp.join("big");
    std::string content = random_bytes(8 << 20, 11);
    write_file(path, content);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    std::vector<char> buffer(content.size());
    for (int round = 0; round < 5; round++) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        // Cleared in each round, or the right bytes from the round before would hide a read that
        // wrote nothing.
        memset(buffer.data(), 0, buffer.size());
        OsReadJob *job = nullptr;
        std::thread starter([&] { job = os_start_read_range(path.c_str(), 0, (u32)buffer.size(), buffer.data()); });
        // The join makes the job pointer readable here and ensures that the starting thread is
        // gone before the first poll.
        starter.join();
        ASSERT_TRUE(job);
        EXPECT_EQ(finish(job), OS_READ_DONE) << round;
        EXPECT_EQ(os_read_transferred(job), (i32)content.size()) << round;
        EXPECT_EQ(memcmp(buffer.data(), content.data(), content.size()), 0) << round;
        os_read_release(job);
    }
    close(fd);
}

TEST(OsReadRing, RingDescriptorIsCloseOnExec) {
    if (!os_read_ring_ready()) GTEST_SKIP() << "io_uring is not available here";
    int found = 0;
    for (const auto &[fd, target] : open_descriptors()) {
        if (target.find("io_uring") == std::string::npos) continue;
        found++;
        EXPECT_TRUE(is_cloexec(fd)) << fd;
    }
    // Without this the test would also pass if the loop had recognised no ring descriptor at all.
    EXPECT_GE(found, 1);
}

static void read_in_forked_child(void *user) {
    const std::string &path = *(const std::string *)user;
    // Failed expectations in a child would be recorded only in its own copy of the memory, so each
    // step reports by its own exit code: 2 for a ring in use, 3 for a failed read, 4 for wrong
    // bytes.
    if (os_read_ring_ready()) _exit(2);
    OsReadJob *job = os_start_read_file(path.c_str());
    if (finish(job) != OS_READ_DONE) _exit(3);
    Arena *arena = ARENA_CREATE(JX_MIB(16), JX_KIB(64));
    OsFileData d{};
    if (!os_read_take_copy(job, &d, allocator_arena(arena)) || data_of(d) != "forked") _exit(4);
}

TEST(OsReadRing, AForkedChildLeavesTheParentsRingAlone) {
    TempDir tmp;
    std::string path = tmp.join("f");
    write_file(path, "forked");
    EXPECT_EQ(run_in_child(read_in_forked_child, &path), 0);
    // Without a ring the child's part has still been checked; only the parent's part needs one.
    if (!os_read_ring_ready()) return;
    os_read_test_use_ring(true);
    char buf[6];
    OsReadJob *job = os_start_read_range(path.c_str(), 0, sizeof buf, buf);
    EXPECT_EQ(finish(job), OS_READ_DONE);
    EXPECT_EQ(std::string(buf, sizeof buf), "forked");
    os_read_release(job);
}

// Polls a read the parent started, as a forked child might, then leaves.
static void poll_inherited_read(void *user) {
    OsReadJob *job = (OsReadJob *)user;
    // The child has its own copy of the job, but io_uring's queues are memory shared between
    // processes. Consuming an entry here could take it from the parent. The loop gives up after
    // 200 polls, as the job may never end in the child.
    for (int i = 0; i < 200 && os_read_poll(job) == OS_READ_IN_FLIGHT; i++) usleep(1000);
}

TEST(OsReadRing, AForkedChildDoesNotTakeTheParentsCompletions) {
    if (!os_read_ring_ready()) GTEST_SKIP() << "io_uring is not available here";
    os_read_test_use_ring(true);
    TempDir tmp;
    std::string path = tmp.join("f");
    write_file(path, "inherited");
    for (int round = 0; round < 3; round++) {
        char buf[9] = {};
        OsReadJob *job = os_start_read_range(path.c_str(), 0, sizeof buf, buf);
        ASSERT_TRUE(job);
        // The child has come and gone before the parent polls, so a completion it had consumed
        // would leave finish below waiting in vain.
        EXPECT_EQ(run_in_child(poll_inherited_read, job), 0);
        // The completion is still the parent's to take.
        ASSERT_EQ(finish(job), OS_READ_DONE) << round;
        EXPECT_EQ(std::string(buf, sizeof buf), "inherited");
        os_read_release(job);
    }
}

// Run by the test below in a fresh process started with JX_NO_IO_URING=1.
TEST(OsReadChild, RingSwitchedOffByTheEnvironment) {
    const char *flag = getenv("JX_NO_IO_URING");
    if (!flag || strcmp(flag, "1") != 0) GTEST_SKIP() << "only run with JX_NO_IO_URING=1";
    EXPECT_FALSE(os_read_ring_ready());
    // Asking for the ring must be refused as well, so a test cannot turn on what the environment
    // has switched off.
    EXPECT_FALSE(os_read_test_use_ring(true));
    TempDir tmp;
    write_file(tmp.join("x"), "through the readers");
    OsReadJob *job = os_start_read_file(tmp.join("x").c_str());
    ASSERT_EQ(finish(job), OS_READ_DONE);
    ScratchArena s;
    OsFileData d{};
    ASSERT_TRUE(os_read_take_copy(job, &d, s.alloc()));
    EXPECT_EQ(data_of(d), "through the readers");
}

static void run_ring_off_child(void *) {
    // Sends the test report to standard error, so that it reaches the parent in the captured text
    // along with the log lines.
    dup2(2, 1);
    // Set before the exec, so that the variable is there from the start of the new program, which
    // carries over no ring state from this process.
    setenv("JX_NO_IO_URING", "1", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=OsReadChild.*", (char *)nullptr);
    // Reached only if execl fails; the nonzero status then fails the parent's check.
    _exit(127);
}

TEST(OsReaderThreads, TheEnvironmentSwitchesTheRingOff) {
    std::string text;
    EXPECT_EQ(run_in_child(run_ring_off_child, nullptr, &text), 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    // A skipped test also exits with 0, so the status alone would not show that the child really
    // ran its checks.
    EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
    EXPECT_NE(text.find("io_uring switched off by JX_NO_IO_URING"), std::string::npos) << text;
}

// A mapping shows the file's bytes; an empty file maps to no bytes; what is
// no regular file is refused.
TEST(OsFileMap, MapsWholeFilesAndRefusesTheRest) {
    TempDir t;
    // 12305 bytes fill three pages and 17 bytes of a fourth. The size must be the file's own and
    // not rounded up to whole pages.
    std::string data = random_bytes(3 * 4096 + 17, 5);
    write_file(t.join("pack"), data);
    write_file(t.join("empty"), "");
    OsFileMap m;
    ASSERT_TRUE(os_file_map(t.join("pack").c_str(), &m));
    ASSERT_EQ(m.size, data.size());
    EXPECT_EQ(std::string((const char *)m.data, m.size), data);
    os_file_unmap(&m);
    EXPECT_EQ(m.data, nullptr);
    ASSERT_TRUE(os_file_map(t.join("empty").c_str(), &m));
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.data, nullptr);
    // An empty map has no address, yet unmapping it must be allowed, so callers need no special
    // case.
    os_file_unmap(&m);
    // The second path is the temporary directory itself: it exists, but it is not a regular file.
    for (std::string bad : {t.join("missing"), t.path}) {
        EXPECT_FALSE(os_file_map(bad.c_str(), &m)) << bad;
        EXPECT_EQ(m.data, nullptr);
    }
}
