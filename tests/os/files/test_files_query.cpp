/*
 * Checks what the os layer reports about files on disk: existence, size, times, links, use by
 * processes, free space, and reading through an open descriptor. Tests work in temporary folders
 * and compare the query functions on the same paths, so their answers must agree. The in-use test
 * relies on a helper that forks a child, waits until the child says it holds the file, and kills
 * it when the helper leaves scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "os/files/files_test_util.h"
#include "os/os_files.h"
#include "support/test_util.h"

TEST(OsFileQueries, StatFamilyOnFilesFoldersLinksAndMissingPaths) {
    TempDir tmp;
    std::string file = tmp.join("f.bin"), dir = tmp.join("d"), link = tmp.join("l"), dangling = tmp.join("dl"),
                dir_link = tmp.join("dlink"), missing = tmp.join("missing");
    write_file(file, std::string(1234, 'z'));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), dir_link.c_str()), 0);
    // The time is set on the target, so reading it back through the link below shows that the link
    // was followed.
    ASSERT_TRUE(os_set_file_time(file.c_str(), 1700000000123456ull));

    struct Case {
        std::string path;
        bool exists;
        u64 size;
        bool is_link;
        bool is_dir; // of what os_file_info sees
    };
    // Folders report size 0. A dangling link is still a link, yet it does not exist for the calls
    // that follow links.
    const Case cases[] = {
        {file, true, 1234, false, false},  {dir, true, 0, false, true},       {link, true, 1234, true, false},
        {dangling, false, 0, true, false}, {dir_link, true, 0, true, true}, {missing, false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        OsFileInfo info{};
        EXPECT_EQ(os_file_info(c.path.c_str(), &info), c.exists);
        EXPECT_EQ(os_file_exists(c.path.c_str()), c.exists);
        if (c.exists) {
            EXPECT_EQ((info.attributes & OS_FILE_ATTRIBUTE_DIRECTORY) != 0, c.is_dir);
        }
        EXPECT_EQ(os_file_size(c.path.c_str()), c.size);
        EXPECT_EQ(os_is_link(c.path.c_str()), c.is_link);
        FileStat st = os_file_stat(c.path.c_str());
        EXPECT_EQ(st.exists, (b32)c.exists);
        if (!c.exists) {
            EXPECT_EQ(st.last_write_us | st.size, 0u);
        }
        u32 attributes = os_file_attributes(c.path.c_str());
        // Only a path with no entry at all gives the missing value. The dangling link takes the
        // other branch, because attributes describe the link itself.
        if (c.path == missing) {
            EXPECT_EQ(attributes, OS_FILE_ATTRIBUTES_MISSING);
        } else {
            EXPECT_EQ((attributes & OS_FILE_ATTRIBUTE_REPARSE_POINT) != 0, c.is_link);
            // A link to a folder is also a folder, as in listings.
            EXPECT_EQ((attributes & OS_FILE_ATTRIBUTE_DIRECTORY) != 0, c.is_dir);
        }
    }
    // A link reports its target's facts.
    FileStat st = os_file_stat(link.c_str());
    EXPECT_EQ(st.size, 1234u);
    EXPECT_EQ(st.last_write_us, 1700000000123456ull);
    EXPECT_FALSE(os_is_link(nullptr));
}

TEST(OsFileQueries, FileTimesConvertBothWays) {
    TempDir tmp;
    std::string file = tmp.join("t");
    write_file(file, "x");
    // The values sit on both sides of a whole second, where splitting into seconds and a remainder
    // could go wrong.
    const u64 times[] = {0, 1, 999999, 1000000, 1234567890123456ull, 4102444800000000ull};
    for (u64 us : times) {
        ASSERT_TRUE(os_set_file_time(file.c_str(), us)) << us;
        EXPECT_EQ(os_file_stat(file.c_str()).last_write_us, us);
        OsFileInfo info{};
        ASSERT_TRUE(os_file_info(file.c_str(), &info));
        // File times count 100-nanosecond units, ten per microsecond, from an earlier epoch. So 1
        // microsecond becomes the epoch constant plus 10.
        EXPECT_EQ(info.last_write_time, us * 10 + OS_FILE_TIME_UNIX_EPOCH);
    }
    EXPECT_FALSE(os_set_file_time(tmp.join("none").c_str(), 5));
}

// A child that holds `path` the way `how` says, then waits to be killed.
struct Holder {
    // Stays -1 if the pipe or fork fails, which the tests check before relying on the holder.
    pid_t pid = -1;
    Holder(const std::string &path, const char *how) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (strcmp(how, "exec") == 0) {
                // The program is the file: report readiness through the pipe
                // left open across exec.
                dup2(ready[1], 9);
                // The path must name a shell, since it is given "-c". The endless loop keeps that
                // shell running until it is killed.
                execl(path.c_str(), path.c_str(), "-c", "echo x >&9; exec 9>&-; while :; do sleep 1; done", (char *)nullptr);
                _exit(1);
            }
            int fd = open(path.c_str(), O_RDONLY);
            if (strcmp(how, "map") == 0) {
                void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
                // Closing the descriptor leaves the mapping as the child's only hold on the file,
                // so the "map" case does not pass merely because the file is open.
                close(fd);
                if (p == MAP_FAILED) _exit(1);
            }
            ssize_t w = write(ready[1], "x", 1);
            (void)w;
            pause();
            _exit(0);
        }
        // The parent gives up its write end so that the read below ends even if the child dies
        // without writing. Otherwise it could block forever.
        close(ready[1]);
        char c;
        ssize_t r = read(ready[0], &c, 1);
        (void)r;
        close(ready[0]);
    }
    ~Holder() {
        // kill with pid -1 would signal all processes this user may signal, so a failed fork must
        // not reach it. Waiting afterwards ensures the child has exited before the next check.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(OsFileQueries, FileInUseSeesOpenMappedAndRunningFiles) {
    TempDir tmp;
    std::string file = tmp.join("held.bin");
    write_file(file, std::string(8192, 'h'));
    EXPECT_FALSE(os_file_in_use(tmp.join("missing").c_str()));
    EXPECT_FALSE(os_file_in_use(tmp.join("missing/dir").c_str()));
    EXPECT_FALSE(os_file_in_use(file.c_str()));
    EXPECT_FALSE(os_file_in_use(nullptr));

    for (const char *how : {"open", "map"}) {
        Holder h(file, how);
        ASSERT_GT(h.pid, 0);
        EXPECT_TRUE(os_file_in_use(file.c_str())) << how;
    }
    // Each holder was destroyed at the end of its loop pass, so nothing may still count as a user.
    EXPECT_FALSE(os_file_in_use(file.c_str()));

    // This process counts too.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(os_file_in_use(file.c_str()));
    close(fd);

    // A running program's own file.
    std::string shell = tmp.join("sh-copy");
    // A private copy is used because other processes may well be running /bin/sh itself.
    ASSERT_TRUE(os_copy_file("/bin/sh", shell.c_str()));
    {
        Holder h(shell, "exec");
        ASSERT_GT(h.pid, 0);
        EXPECT_TRUE(os_file_in_use(shell.c_str()));
    }
    // The shell's loop forks: a child it made just before the kill holds
    // the program until it becomes `sleep`, which a loaded machine delays.
    EXPECT_TRUE(wait_until([&] { return !os_file_in_use(shell.c_str()); }, [] { usleep(10000); }));
}

TEST(OsFileQueries, DiskFreeAsksTheParentOnceAndKeepsThePathLimit) {
    TempDir tmp;
    u64 free_bytes = 0;
    EXPECT_TRUE(os_disk_free(tmp.path.c_str(), &free_bytes));
    EXPECT_GT(free_bytes, 0u);

    // A missing entry is measured on its folder; a missing folder's parent
    // is asked only once.
    EXPECT_TRUE(os_disk_free(tmp.join("not-yet").c_str(), &free_bytes));
    EXPECT_FALSE(os_disk_free(tmp.join("a/b").c_str(), &free_bytes));
    EXPECT_FALSE(os_disk_free("/not-a-folder-at-all", &free_bytes));
    // Neither an entry directly under the root nor a bare relative name gets the fallback to its
    // folder.
    EXPECT_FALSE(os_disk_free("relative-name", &free_bytes));

    // 259 UTF-16 units pass, 260 do not; a two-byte character is one unit.
    std::string at259 = tmp.path + "/" + std::string(259 - tmp.path.size() - 1, 'n');
    std::string at260 = at259 + "n";
    // One letter fewer makes room for the two-byte character: 259 units but 260 bytes, so a limit
    // counted in bytes would reject it.
    std::string utf8_259 = tmp.path + "/" + std::string(259 - tmp.path.size() - 2, 'n') + "\xc3\xa9";
    EXPECT_TRUE(os_disk_free(at259.c_str(), &free_bytes));
    EXPECT_TRUE(os_disk_free(utf8_259.c_str(), &free_bytes));
    EXPECT_FALSE(os_disk_free(at260.c_str(), &free_bytes));
}

// An open file read in pieces: reads move on, a skip steps over bytes
// unread (past the end too, where reads find the end), and the size is the
// open file's.
TEST(OsFileQueries, AnOpenFileIsReadInPiecesAndSteppedOver) {
    TempDir dir;
    std::string path = dir.join("pieces.bin");
    std::string bytes;
    // The pattern repeats only after 256 bytes, so a read that starts a few bytes off gives
    // different content.
    for (int i = 0; i < 100000; i++) bytes += (char)(i * 7);
    ASSERT_TRUE(write_file(path, bytes));
    i32 fd = os_file_open_read(path.c_str());
    ASSERT_GE(fd, 0);
    u64 size = 0;
    ASSERT_TRUE(os_file_open_size(fd, &size));
    EXPECT_EQ(size, bytes.size());
    char piece[40000];
    EXPECT_EQ(os_file_read(fd, piece, 10), 10);
    EXPECT_EQ(std::string(piece, 10), bytes.substr(0, 10));
    // The position moves from 10 to 50010. The next read takes 40000 bytes and ends at 90010,
    // leaving 9990 for the short read.
    ASSERT_TRUE(os_file_skip(fd, 50000));
    EXPECT_EQ(os_file_read(fd, piece, sizeof piece), (i64)sizeof piece);
    EXPECT_EQ(std::string(piece, sizeof piece), bytes.substr(50010, sizeof piece));
    EXPECT_EQ(os_file_read(fd, piece, sizeof piece), (i64)(bytes.size() - 90010)) << "fewer at the end";
    EXPECT_EQ(os_file_read(fd, piece, sizeof piece), 0);
    EXPECT_TRUE(os_file_skip(fd, 1u << 30));
    EXPECT_EQ(os_file_read(fd, piece, sizeof piece), 0);
    os_file_close(fd);
    // A bad descriptor gives -1, which keeps failure distinct from the 0 that marks the end of the
    // file.
    EXPECT_EQ(os_file_read(-1, piece, 1), -1);
    EXPECT_FALSE(os_file_skip(-1, 1));
}
