/*
 * Exercises the calls that change and list files and folders, on real files below temporary
 * folders. A test usually lays out a few files, folders or links, runs a call and then looks at
 * the disk again, both for what should have changed and for what should not. Two hooks reach
 * inside the file layer: a limit on the bytes moved per system call, held by IoChunk, and a trace
 * callback that records steps or swaps a folder during a removal. The hooks and the four append
 * slots are shared by the whole process, so a test gives them back when done.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/crash_report_internal.h"
#include "lib/thread_context.h"

#include "os/files/files_test_util.h"
#include "os/os_files.h"
#include "os/os_read.h"
#include "support/test_util.h"

// The flag keeps a descriptor from being handed on to a program started with exec.
static bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Keeps the permission bits and drops the file type, so 0100644 gives 0644. It follows links, and
// a missing file gives 0.
static mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Restores the system's per-call limit when a test lowered it.
struct IoChunk {
    // The limit belongs to no single file: it holds for all the file calls made while this object
    // lives. The destructor lifts it even when a failed ASSERT leaves the test early.
    explicit IoChunk(u32 bytes) { os_files_test_set_io_chunk(bytes); }
    ~IoChunk() { os_files_test_set_io_chunk(0); }
};

TEST(OsWriteFile, WritesTruncatesAndReportsFailures) {
    TempDir tmp;
    std::string path = tmp.join("out.bin");
    EXPECT_TRUE(os_write_file(path.c_str(), "hello world", 11));
    EXPECT_EQ(read_file(path), "hello world");
    // Shorter than what is there on purpose: without truncation the file would read "byelo world".
    EXPECT_TRUE(os_write_file(path.c_str(), "bye", 3));
    EXPECT_EQ(read_file(path), "bye");
    // Null is allowed as the data when the size is 0, and the file is emptied rather than left
    // alone.
    EXPECT_TRUE(os_write_file(path.c_str(), nullptr, 0));
    EXPECT_EQ(read_file(path), "");
    EXPECT_FALSE(os_write_file(nullptr, "x", 1));

    std::string bad = tmp.join("no/such/folder/f");
    // Missing parent folders are not created; the open fails and the log names the path.
    EXPECT_FALSE(os_write_file(bad.c_str(), "x", 1));
    EXPECT_NE(log_tail_text().find("Error opening file for writing: " + bad), std::string::npos);
}

// A link planted at the name of a file the program writes (another
// program's doing): each write puts a file of its own there and leaves the
// file the link led to as it was; a copy refuses to write through it.
TEST(OsWriteFile, NoWriteGoesThroughALinkAtTheName) {
    struct Case {
        const char *name;
        std::function<bool(const char *path)> write;
        bool replaces_link; // else: refused, the link stays
    };
    const Case cases[] = {
        {"write", [](const char *p) { return os_write_file(p, "new", 3); }, true},
        {"private write", [](const char *p) { return os_write_file_private(p, "new", 3); }, true},
        {"replace", [](const char *p) { return os_replace_file(p, "new", 3, 0); }, true},
        {"append",
         [](const char *p) {
             // A failed open gives null, which the write is kept from by the && and which
             // os_append_close accepts.
             OsAppendFile *f = os_append_open(p);
             bool ok = f && os_append_write(f, "new", 3);
             os_append_close(f);
             return ok;
         },
         true},
        {"copy",
         [](const char *p) {
             // The source lives in a folder of its own, which goes away when the lambda returns,
             // so the tested folder holds nothing but the link and its target.
             TempDir from;
             write_file(from.join("src"), "new");
             return os_copy_file(from.join("src").c_str(), p);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string mine = tmp.join("mine.txt"), path = tmp.join("out.bin");
        write_file(mine, "the user's own\n");
        ASSERT_EQ(symlink(mine.c_str(), path.c_str()), 0);
        // One flag states both expectations: a write that replaces the link reports success, and
        // the copy that leaves it in place reports failure.
        EXPECT_EQ(c.write(path.c_str()), c.replaces_link);
        EXPECT_EQ(read_file(mine), "the user's own\n");
        EXPECT_EQ(std::filesystem::is_symlink(path), !c.replaces_link);
        // With the link still there, read_file would follow it and show the user's text, so the
        // new content is looked for only after a replacement.
        if (c.replaces_link) {
            EXPECT_EQ(read_file(path), "new");
        }
    }
}

TEST(OsWriteFile, RefusesFourGibibytesAndKeepsTheOldFile) {
    TempDir tmp;
    std::string path = tmp.join("keep.bin");
    write_file(path, "precious");
    // The size alone is refused: the one-byte buffer is never read.
    const char byte = 'x';
    // Cut to 32 bits these sizes would be 0, 1 and 2 GiB. The first would empty the file and the
    // second would write a single "x", both looking like success, so the full 64-bit size has to
    // be checked before the file is opened for writing.
    for (u64 size : {0x100000000ull, 0x100000001ull, 0x180000000ull}) {
        EXPECT_FALSE(os_write_file(path.c_str(), &byte, size)) << size;
        EXPECT_EQ(read_file(path), "precious");
    }
    EXPECT_NE(log_tail_text().find("Error writing to file: " + path), std::string::npos);
}

TEST(OsWriteFile, WritesAndReadsInPiecesWhenOneCallMovesLess) {
    TempDir tmp;
    std::string path = tmp.join("pieces.bin");
    std::string data;
    // The second term shifts the pattern every 251 bytes, so a piece written twice, left out or
    // put in the wrong place does not look like its neighbour.
    for (int i = 0; i < 100000; i++) data.push_back((char)(i * 7 + i / 251));
    // At 4,093 bytes a call, the 100,000 bytes take 24 full pieces and one of 1,768. The limit
    // stays on to the end of the test, so the append and the copy go through the same loop of
    // partial transfers.
    IoChunk chunk(4093);
    ASSERT_TRUE(os_write_file(path.c_str(), data.data(), data.size()));
    EXPECT_EQ(read_file(path), data);

    OsAppendFile *f = os_append_open(tmp.join("log").c_str());
    ASSERT_TRUE(f);
    EXPECT_TRUE(os_append_write(f, data.data(), data.size()));
    os_append_close(f);
    EXPECT_EQ(read_file(tmp.join("log")), data);

    ASSERT_TRUE(os_copy_file(path.c_str(), tmp.join("copy").c_str()));
    EXPECT_EQ(read_file(tmp.join("copy")), data);
}

TEST(OsReplaceFile, ReplacesWholeFilesAndNeverLeavesTheTemporaryBehind) {
    TempDir tmp;
    std::string path = tmp.join("doc.jxt");
    EXPECT_TRUE(os_replace_file(path.c_str(), "first", 5, 0));
    EXPECT_EQ(read_file(path), "first");
    const void *parts[] = {"one ", "two ", "three"};
    const u64 sizes[] = {4, 4, 5};
    // The parts are joined in order without anything between them, here 4 + 4 + 5 = 13 bytes, and
    // appear under the name as one file.
    EXPECT_TRUE(os_replace_file_parts(path.c_str(), parts, sizes, 3, 0));
    EXPECT_EQ(read_file(path), "one two three");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    std::string secret = tmp.join("batch.tlm");
    // The private flag leaves the file readable and writable for its owner alone.
    EXPECT_TRUE(os_replace_file(secret.c_str(), "s", 1, OS_REPLACE_PRIVATE));
    EXPECT_EQ(mode_of(secret), 0600u);

    // The rename fails (a folder with something in it holds the name): the
    // old entry stays and so does nothing of the write.
    std::string folder = tmp.join("taken");
    // A file cannot be renamed over a folder, so this lets the temporary file be written in full
    // and makes the last step fail.
    ASSERT_TRUE(os_directory_create((folder + "/inside").c_str()));
    EXPECT_FALSE(os_replace_file(folder.c_str(), "x", 1, 0));
    EXPECT_NE(access((folder + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
    EXPECT_EQ(access((folder + "/inside").c_str(), F_OK), 0);

    // Too big, or nowhere to write: refused before anything is made.
    const char byte = 'x';
    EXPECT_FALSE(os_replace_file(path.c_str(), &byte, 0x100000000ull, 0));
    EXPECT_EQ(read_file(path), "one two three");
    std::string bad = tmp.join("no/such/folder/f");
    EXPECT_FALSE(os_replace_file(bad.c_str(), "x", 1, 0));
    EXPECT_FALSE(os_replace_file(nullptr, "x", 1, 0));
    // The logged name ends in ".tmp" because the temporary file, made next to the target, is the
    // first thing opened.
    EXPECT_NE(log_tail_text().find("Error opening file for writing: " + bad + ".tmp"), std::string::npos);
}

// Uses lstat to look at the entry itself; stat would follow the link, and a dangling one would
// seem to be missing.
static bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every file written under a temporary name and moved into place: a project
// folder from a zip or a repository can carry a link at that name, dangling
// or pointing at a file of the user's. The link is never written through,
// and what ends at the file's name is the new file itself.
TEST(OsReplaceFile, ATemporaryNameHoldingALinkIsNeverFollowed) {
    struct Writer {
        const char *name;
        const char *temp_suffix;
        // Gets both names. The os_replace_file rows build the temporary name themselves and ignore
        // the second, so their temp_suffix has to match what that function uses; otherwise the
        // link would be planted where nobody writes.
        std::function<bool(const std::string &final_path, const std::string &temp)> write;
    };
    const Writer writers[] = {
        {"os_replace_file", ".tmp",
         [](const std::string &f, const std::string &) { return os_replace_file(f.c_str(), "new", 3, 0); }},
        {"os_replace_file private", ".tmp",
         [](const std::string &f, const std::string &) {
             return os_replace_file(f.c_str(), "new", 3, OS_REPLACE_PRIVATE);
         }},
        {"os_write_file_new", ".tmp-1f",
         [](const std::string &f, const std::string &t) {
             // The writer has to deal with the link at the temporary name on its own; the move
             // then brings the new file to its final name.
             return os_write_file_new(t.c_str(), "new", 3) && os_move_file(t.c_str(), f.c_str());
         }},
        {"os_file_create_write", ".part",
         [](const std::string &f, const std::string &t) {
             i32 fd = os_file_create_write(t.c_str());
             bool ok = os_write_all(fd, "new", 3);
             // The close stands first so that it runs even when the write failed, and the move
             // happens only if both went well.
             return os_file_close(fd) && ok && os_move_file(t.c_str(), f.c_str());
         }},
        {"crash record", ".jxcrash.tmp",
         [](const std::string &f, const std::string &t) {
             i32 fd = crash_os_file_create(t.c_str());
             bool ok = fd >= 0 && crash_os_file_write(fd, "new", 3);
             // Closed whether or not the write worked, and before the rename that puts the record
             // in place.
             crash_os_file_close(fd);
             return ok && rename(t.c_str(), f.c_str()) == 0;
         }},
    };
    for (const Writer &w : writers) {
        for (bool dangling : {true, false}) {
            SCOPED_TRACE(std::string(w.name) + (dangling ? ", dangling link" : ", link to a file"));
            TempDir tmp;
            std::string outside = tmp.join("outside.txt");
            std::string target = tmp.join("jxproject.jxt");
            std::string temp = target + w.temp_suffix;
            write_file(target, "old");
            // In the dangling case the outside file is left out, so its appearance later would
            // prove that a write went through the link.
            if (!dangling) write_file(outside, "the user's own");
            ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0);

            EXPECT_TRUE(w.write(target, temp));
            EXPECT_FALSE(is_link(target));
            EXPECT_EQ(read_file(target), "new");
            // Both tests are needed: access follows links, so on its own it would report a
            // dangling link left behind as already gone.
            EXPECT_FALSE(is_link(temp) || access(temp.c_str(), F_OK) == 0) << "temporary left behind";
            if (dangling) EXPECT_NE(access(outside.c_str(), F_OK), 0) << "the link's target was created";
            else EXPECT_EQ(read_file(outside), "the user's own");
        }
    }
}

TEST(OsAppendFiles, FourSlotsTruncateShareAndFree) {
    TempDir tmp;
    // Old content shows that opening empties the file, in spite of the word append in the call's
    // name.
    write_file(tmp.join("0.log"), "old content");
    OsAppendFile *slots[4];
    for (int i = 0; i < 4; i++) {
        slots[i] = os_append_open((tmp.path + "/" + std::to_string(i) + ".log").c_str());
        ASSERT_TRUE(slots[i]) << i;
        EXPECT_TRUE(is_cloexec(slots[i]->fd));
    }
    EXPECT_EQ(read_file(tmp.join("0.log")), "");

    // Counted before and after, because the log may already hold the same line; exactly one more
    // has to appear.
    size_t before = count_of(log_tail_text(), "os_append_open: all 4 slots in use");
    EXPECT_EQ(os_append_open(tmp.join("4.log").c_str()), nullptr);
    EXPECT_EQ(count_of(log_tail_text(), "os_append_open: all 4 slots in use"), before + 1);

    EXPECT_TRUE(os_append_write(slots[1], "ab", 2));
    EXPECT_TRUE(os_append_write(slots[1], "cd", 2));
    // Readable while it grows.
    EXPECT_EQ(read_file(tmp.join("1.log")), "abcd");

    os_append_close(slots[1]);
    // A closed slot refuses writes, and closing it a second time, or closing null, does no harm.
    EXPECT_FALSE(os_append_write(slots[1], "x", 1));
    os_append_close(slots[1]);
    os_append_close(nullptr);
    EXPECT_FALSE(os_append_write(nullptr, "x", 1));

    // Slots 0, 2 and 3 are still open, so this can succeed only if the close above really freed a
    // slot.
    OsAppendFile *again = os_append_open(tmp.join("4.log").c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(os_append_write(again, "e", 1));
    os_append_close(again);
    // Hands back the remaining slots; there are four for the whole process, and any kept here
    // would be missing elsewhere.
    for (int i : {0, 2, 3}) os_append_close(slots[i]);
    EXPECT_EQ(read_file(tmp.join("4.log")), "e");

    std::string bad = tmp.join("none/x.log");
    EXPECT_EQ(os_append_open(bad.c_str()), nullptr);
    EXPECT_NE(log_tail_text().find("failed to open file for appending: " + bad), std::string::npos);
}

TEST(OsWriteAll, WritesEveryByteToADescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Six bytes fit into the pipe's own buffer, so one thread can write first and read afterwards
    // without blocking.
    EXPECT_TRUE(os_write_all(fds[1], "record", 6));
    char buf[16] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "record");
    EXPECT_FALSE(os_write_all(-1, "x", 1));
    close(fds[0]);
    // The reader is gone: the write fails rather than hangs.
    EXPECT_FALSE(os_write_all(fds[1], "x", 1));
    close(fds[1]);
}

// The trace hook takes a plain function and no context pointer, so the steps have to be collected
// in a global. Tests clear it before they switch the hook on.
static std::vector<std::string> g_trace;
static void record_step(const char *step, const char *path) { g_trace.push_back(std::string(step) + " " + path); }

TEST(OsMoveFile, FlushesTheFileBeforeTheRenameAndTheFoldersAfter) {
    TempDir tmp;
    ASSERT_TRUE(os_directory_create(tmp.join("a").c_str()));
    ASSERT_TRUE(os_directory_create(tmp.join("b").c_str()));
    std::string from = tmp.join("a/f.tmp"), to = tmp.join("b/f"), same = tmp.join("a/g");
    write_file(from, "new");
    write_file(to, "old");
    g_trace.clear();
    os_files_test_trace(record_step);
    EXPECT_TRUE(os_move_file(from.c_str(), to.c_str()));
    write_file(from, "again");
    EXPECT_TRUE(os_move_file(from.c_str(), same.c_str()));
    os_files_test_trace(nullptr);

    EXPECT_EQ(read_file(to), "new");
    EXPECT_FALSE(os_file_exists(from.c_str()));
    // The contents are flushed before the rename, so that the new name cannot end up on disk ahead
    // of its data. The folders follow, because a rename lasts only once they are written: a move
    // between folders flushes the target's first and then the source's, a move within one folder
    // flushes it once.
    const std::vector<std::string> want = {
        "fsync " + from, "rename " + to,   "fsync-dir " + tmp.join("b"), "fsync-dir " + tmp.join("a"),
        "fsync " + from, "rename " + same, "fsync-dir " + tmp.join("a"),
    };
    EXPECT_EQ(g_trace, want);
}

// A second name shares the file: what is written through one shows through
// the other, and a name that is taken is never replaced.
TEST(OsHardLink, GivesTheFileASecondNameAndNeverReplaces) {
    TempDir tmp;
    std::string file = tmp.join("program"), second = tmp.join("program.old"), taken = tmp.join("taken");
    write_file(file, "v1");
    write_file(taken, "keep");
    g_trace.clear();
    os_files_test_trace(record_step);
    EXPECT_TRUE(os_file_sync(file.c_str()));
    EXPECT_TRUE(os_hard_link(file.c_str(), second.c_str()));
    EXPECT_FALSE(os_hard_link(file.c_str(), taken.c_str()));
    os_files_test_trace(nullptr);
    // The refused link leaves no step behind; only the flush and the link that worked are traced.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"fsync " + file, "link " + second}));
    EXPECT_EQ(read_file(taken), "keep");
    // Works because the helper rewrites the same file in place. A write that replaced the file
    // would leave the second name with "v1".
    write_file(file, "v2");
    EXPECT_EQ(read_file(second), "v2");
    EXPECT_FALSE(os_hard_link(tmp.join("missing").c_str(), tmp.join("x").c_str()));
}

TEST(OsMoveFile, MovesFoldersAndRefusesWhatItCannot) {
    TempDir tmp;
    std::string dir = tmp.join("stage");
    ASSERT_TRUE(os_directory_create((dir + "/inner").c_str()));
    EXPECT_TRUE(os_move_file(dir.c_str(), tmp.join("final").c_str()));
    EXPECT_TRUE(os_file_exists(tmp.join("final/inner").c_str()));

    EXPECT_FALSE(os_move_file(tmp.join("missing").c_str(), tmp.join("x").c_str()));
    EXPECT_FALSE(os_move_file(nullptr, tmp.join("x").c_str()));
    // The name is padded so that the whole path is exactly 260 characters: the folder's length,
    // one slash, and the rest in "m". The system accepts such a path, but os_move_file refuses it
    // on either side, and the file stays where it was.
    std::string longname = tmp.path + "/" + std::string(260 - tmp.path.size() - 1, 'm');
    write_file(longname, "x");
    EXPECT_FALSE(os_move_file(longname.c_str(), tmp.join("short").c_str()));
    EXPECT_FALSE(os_move_file(tmp.join("final").c_str(), longname.c_str()));
    EXPECT_TRUE(os_file_exists(longname.c_str()));
}

// Moving aside never replaces anything: a second file moved aside in the
// same second gets a name of its own, and the readability check names why.
TEST(OsMoveAside, NeverReplacesAndSaysWhyAFileCannotBeRead) {
    TempDir tmp;
    std::string path = tmp.join("list.jxt");
    std::vector<std::string> kept;
    for (const char *text : {"first", "second", "third"}) {
        ASSERT_TRUE(write_file(path, text));
        char aside[4200];
        ASSERT_TRUE(os_move_aside(path.c_str(), ".unreadable", aside, sizeof aside)) << text;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the new name is the old path, the suffix, a dash and something that varies.
        EXPECT_EQ(std::string(aside).rfind(path + ".unreadable-", 0), 0u) << aside;
        EXPECT_EQ(read_file(aside), text);
        EXPECT_FALSE(std::filesystem::exists(path));
        kept.push_back(aside);
    }
    std::sort(kept.begin(), kept.end());
    // After sorting, equal names would be neighbours; unique returning the end means that all
    // three differ.
    EXPECT_EQ(std::unique(kept.begin(), kept.end()), kept.end());
    char aside[4200];
    EXPECT_FALSE(os_move_aside(path.c_str(), ".unreadable", aside, sizeof aside)) << "nothing to move";
    // A failed move clears the buffer, so the caller cannot mistake an earlier name for the new
    // one.
    EXPECT_STREQ(aside, "");

    char reason[128];
    EXPECT_EQ(os_file_readable(path.c_str(), reason, sizeof reason), OS_FILE_MISSING);
    os_read_failure_reason(path.c_str(), reason, sizeof reason);
    EXPECT_STREQ(reason, "it does not exist");
    ASSERT_TRUE(write_file(path, "x"));
    EXPECT_EQ(os_file_readable(path.c_str(), reason, sizeof reason), OS_FILE_READABLE);
    EXPECT_STREQ(reason, "");
    for (u32 k = 0; k < 3; k++) {
        // A kind for which make_unreadable returns false is passed over, so fewer than three may
        // be checked. The index k also selects the entry of unreadable_kinds whose reason text has
        // to match.
        if (!make_unreadable(path, k, "x")) continue;
        EXPECT_EQ(os_file_readable(path.c_str(), reason, sizeof reason), OS_FILE_UNREADABLE) << k;
        EXPECT_STREQ(reason, unreadable_kinds[k].reason);
        ScratchArena s;
        EXPECT_FALSE(os_read_file(path.c_str(), s.alloc()).ok) << k;
    }
}

TEST(OsCopyFile, AFifoAsTheSourceFailsWithoutWaitingForAWriter) {
    TempDir tmp;
    std::string fifo = tmp.join("fifo"), to = tmp.join("to");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain open of a fifo for reading waits until somebody opens it for writing, and here
    // nobody does; a copy that opened it that way would hang the test. The target must not be
    // created either.
    EXPECT_FALSE(os_copy_file(fifo.c_str(), to.c_str()));
    EXPECT_FALSE(os_file_exists(to.c_str()));
}

TEST(OsCopyFile, OverwritesKeepsModeAndTimeAndNeverCopiesOntoItself) {
    TempDir tmp;
    std::string from = tmp.join("src"), to = tmp.join("dst"), hard = tmp.join("hard");
    write_file(from, "payload");
    chmod(from.c_str(), 0750);
    ASSERT_TRUE(os_set_file_time(from.c_str(), 1600000000000000ull));
    // Longer than the new content, so bytes left over from the old file would show.
    write_file(to, "a much longer old content");
    EXPECT_TRUE(os_copy_file(from.c_str(), to.c_str()));
    EXPECT_EQ(read_file(to), "payload");
    // The target existed with a mode of its own; the copy gives it the source's mode and write
    // time all the same.
    EXPECT_EQ(mode_of(to), 0750u);
    EXPECT_EQ(os_file_stat(to.c_str()).last_write_us, 1600000000000000ull);

    // One file under two names: truncating the target would empty the source.
    ASSERT_EQ(link(from.c_str(), hard.c_str()), 0);
    EXPECT_FALSE(os_copy_file(from.c_str(), from.c_str()));
    // The two paths differ as text, so comparing names would not catch this; the copy has to
    // notice that both lead to the same file.
    EXPECT_FALSE(os_copy_file(from.c_str(), hard.c_str()));
    EXPECT_EQ(read_file(from), "payload");

    EXPECT_FALSE(os_copy_file(tmp.join("missing").c_str(), to.c_str()));
    EXPECT_FALSE(os_copy_file(tmp.path.c_str(), tmp.join("dircopy").c_str()));
    EXPECT_FALSE(os_copy_file(nullptr, to.c_str()));
}

TEST(OsFileChanges, DeleteSetExecutableAndLinks) {
    TempDir tmp;
    std::string file = tmp.join("f"), dir = tmp.join("d"), link_path = tmp.join("l");
    write_file(file, "x");
    ASSERT_TRUE(os_directory_create(dir.c_str()));
    ASSERT_EQ(symlink(file.c_str(), link_path.c_str()), 0);

    struct Case {
        mode_t before;
        mode_t after;
    };
    // In these cases whoever may read also gains the right to execute: 0640 becomes 0750, with
    // nothing for others, and 0755 stays as it is.
    for (Case c : {Case{0644, 0755}, Case{0600, 0700}, Case{0640, 0750}, Case{0755, 0755}}) {
        chmod(file.c_str(), c.before);
        EXPECT_TRUE(os_set_executable(file.c_str()));
        EXPECT_EQ(mode_of(file), c.after) << std::oct << c.before;
    }
    EXPECT_FALSE(os_set_executable(tmp.join("missing").c_str()));

    // The removal calls keep to their kind: os_remove_link refuses a regular file and
    // os_delete_file refuses a folder. Given a link, os_delete_file removes the link and leaves
    // its target.
    EXPECT_FALSE(os_remove_link(file.c_str()));
    EXPECT_FALSE(os_delete_file(dir.c_str()));
    EXPECT_TRUE(os_delete_file(link_path.c_str()));
    EXPECT_TRUE(os_file_exists(file.c_str()));
    EXPECT_TRUE(os_delete_file(file.c_str()));
    EXPECT_FALSE(os_delete_file(file.c_str()));
    EXPECT_FALSE(os_delete_file(nullptr));

    ASSERT_EQ(symlink(dir.c_str(), link_path.c_str()), 0);
    EXPECT_TRUE(os_remove_link(link_path.c_str()));
    EXPECT_TRUE(os_file_exists(dir.c_str()));
}

TEST(OsFolders, DirectoryCreateMakesEveryMissingLevel) {
    TempDir tmp;
    write_file(tmp.join("file"), "x");
    ASSERT_EQ(mkdir(tmp.join("a").c_str(), 0755), 0);
    struct Case {
        std::string path;
        bool ok;
        // The folder to look for afterwards, written without the extra slashes; empty where the
        // call has to fail.
        std::string check;
    };
    // An existing folder counts as success, and doubled or trailing slashes are ignored. A regular
    // file at the end or in the middle of the path makes the call fail, as does an empty path.
    const Case cases[] = {
        {tmp.path, true, tmp.path},
        {tmp.join("a/b/c"), true, tmp.join("a/b/c")},
        {tmp.join("x/y/z/"), true, tmp.join("x/y/z")},
        {tmp.join("t//u///"), true, tmp.join("t/u")},
        {tmp.join("file"), false, ""},
        {tmp.join("file/sub"), false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(os_directory_create(c.path.c_str()), c.ok) << c.path;
        if (!c.check.empty()) {
            EXPECT_TRUE(os_file_attributes(c.check.c_str()) & OS_FILE_ATTRIBUTE_DIRECTORY) << c.check;
        }
    }
    EXPECT_FALSE(os_directory_create(nullptr));

    // A relative path starts at the working folder.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    // The working folder belongs to the whole process, so the result is kept and checked only
    // after the old folder is back.
    bool made = os_directory_create("rel/one/two");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(made);
    EXPECT_TRUE(os_file_exists(tmp.join("rel/one/two").c_str()));
}

TEST(OsFolders, RemoveEmptyDirectory) {
    TempDir tmp;
    std::string empty = tmp.join("e"), full = tmp.join("f"), link_path = tmp.join("l");
    ASSERT_TRUE(os_directory_create(empty.c_str()));
    ASSERT_TRUE(os_directory_create((full + "/x").c_str()));
    ASSERT_EQ(symlink(full.c_str(), link_path.c_str()), 0);
    EXPECT_FALSE(os_remove_empty_directory(full.c_str()));
    // The link leads to a folder with something in it, yet this succeeds: the link itself is
    // removed and its target is not looked into.
    EXPECT_TRUE(os_remove_empty_directory(link_path.c_str()));
    EXPECT_TRUE(os_file_exists((full + "/x").c_str()));
    EXPECT_TRUE(os_remove_empty_directory(empty.c_str()));
    EXPECT_FALSE(os_file_exists(empty.c_str()));
    EXPECT_FALSE(os_remove_empty_directory(empty.c_str()));
}

// root/{a.txt, sub/{b.txt, deeper/c.txt}, out -> outside}, outside/{keep.txt, inner/}
struct TreeFixture {
    // Declared before root and outside because both are built from it, and members are initialised
    // in the order of their declaration.
    TempDir tmp;
    std::string root = tmp.join("root"), outside = tmp.join("outside");
    TreeFixture() {
        os_directory_create((root + "/sub/deeper").c_str());
        os_directory_create((outside + "/inner").c_str());
        write_file(root + "/a.txt", "a");
        write_file(root + "/sub/b.txt", "b");
        write_file(root + "/sub/deeper/c.txt", "c");
        write_file(outside + "/keep.txt", "k");
        symlink(outside.c_str(), (root + "/out").c_str());
        // Points at the same file that can be reached through the "out" link, so the tests can
        // tell removing a link from removing what it names.
        symlink((outside + "/keep.txt").c_str(), (root + "/file-link").c_str());
    }
};

TEST(OsDeleteTree, LinksInsideTheTreeAreRemovedNotEntered) {
    TreeFixture t;
    EXPECT_TRUE(os_delete_directory(t.root.c_str()));
    EXPECT_FALSE(os_file_exists(t.root.c_str()));
    EXPECT_EQ(read_file(t.outside + "/keep.txt"), "k");
    EXPECT_TRUE(os_file_exists((t.outside + "/inner").c_str()));
}

TEST(OsDeleteTree, FollowingLinksEmptiesTheirTargetsButKeepsThem) {
    TreeFixture t;
    // With true the removal goes through "out" and empties the folder behind it, but the folder
    // itself, lying outside the tree, stays.
    EXPECT_TRUE(os_delete_directory_ex(t.root.c_str(), true));
    EXPECT_FALSE(os_file_exists(t.root.c_str()));
    EXPECT_TRUE(os_file_exists(t.outside.c_str()));
    // The file link itself went; the folder link's target was emptied.
    EXPECT_FALSE(os_file_exists((t.outside + "/inner").c_str()));
    EXPECT_FALSE(os_file_exists((t.outside + "/keep.txt").c_str()));
}

TEST(OsDeleteTree, ALinkGivenAsTheRootIsFollowed) {
    TreeFixture t;
    std::string root_link = t.tmp.join("root-link");
    ASSERT_EQ(symlink(t.outside.c_str(), root_link.c_str()), 0);
    // The false covers links found inside the tree, not the path given: the contents of outside
    // go, then the link, and the folder outside is left empty.
    EXPECT_TRUE(os_delete_tree(root_link.c_str(), false));
    EXPECT_EQ(os_file_attributes(root_link.c_str()), OS_FILE_ATTRIBUTES_MISSING);
    EXPECT_TRUE(os_file_exists(t.outside.c_str()));
    EXPECT_FALSE(os_file_exists((t.outside + "/keep.txt").c_str()));
    EXPECT_FALSE(os_delete_tree(t.tmp.join("missing").c_str(), false));
}

TEST(OsDeleteTree, StopsBelow256Levels) {
    TempDir tmp;
    std::string root = tmp.join("deep");
    std::string path = root;
    // Each pass adds one level, so the path ends 256 folders below the root, the deepest the
    // removal will go.
    for (int i = 0; i < 256; i++) path += "/d";
    ASSERT_TRUE(os_directory_create(path.c_str()));
    write_file(path + "/leaf", "x");
    // 256 levels below the root go.
    EXPECT_TRUE(os_delete_tree(root.c_str(), false));
    EXPECT_FALSE(os_file_exists(root.c_str()));

    // One level more, the 257th. The removal now reports failure, logs the path that was too deep
    // and leaves that folder standing.
    path += "/d";
    ASSERT_TRUE(os_directory_create(path.c_str()));
    EXPECT_FALSE(os_delete_tree(root.c_str(), false));
    EXPECT_TRUE(os_file_exists(path.c_str()));
    EXPECT_NE(log_tail_text().find("os_directory_remove: deeper than 256 levels: " + path), std::string::npos);
}

// Swaps a folder of the tree for a link to the outside just before the
// removal enters it.
static std::string g_swap_folder, g_swap_target;
static void swap_for_link(const char *step, const char *path) {
    // The hook is called for the other steps too, so it acts only when the removal is about to
    // enter the chosen folder.
    if (std::string(step) != "descend" || path != g_swap_folder) return;
    std::string aside = g_swap_folder + ".aside";
    // The old folder is moved aside within the tree and the link takes its name. If either step
    // failed there would be nothing to test, so the program stops instead of passing by accident.
    if (rename(g_swap_folder.c_str(), aside.c_str()) != 0 || symlink(g_swap_target.c_str(), path) != 0) abort();
}

TEST(OsDeleteTree, AFolderSwappedForALinkIsNotEntered) {
    TreeFixture t;
    g_swap_folder = t.root + "/sub";
    g_swap_target = t.outside;
    os_files_test_trace(swap_for_link);
    // Failure is the right answer: the folder seen earlier is no longer what its name leads to, so
    // the removal must not claim that the tree is gone.
    EXPECT_FALSE(os_delete_tree(t.root.c_str(), false));
    os_files_test_trace(nullptr);
    EXPECT_TRUE(os_is_link(g_swap_folder.c_str())); // the swap happened
    EXPECT_EQ(read_file(t.outside + "/keep.txt"), "k");
    EXPECT_TRUE(os_file_exists((t.outside + "/inner").c_str()));
}

// Creates `levels` folders named `name` below `root` without ever naming
// the whole path, which is longer than the system's path limit.
static bool make_deep_tree(const std::string &root, const std::string &name, int levels) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Walks down one descriptor at a time, making and opening a folder relative to its parent, so
    // the system is never given more than one name. A failed open leaves fd negative, which ends
    // the loop.
    for (int i = 0; fd >= 0 && i < levels; i++) {
        if (mkdirat(fd, name.c_str(), 0755) != 0) break;
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The last folder gets a file, so the tree is not made of empty folders alone. This branch
        // closes all that is open and returns by itself, and success means that the file was made.
        if (i == levels - 1) {
            int leaf = next >= 0 ? openat(next, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
            if (leaf >= 0) close(leaf);
            close(fd);
            if (next >= 0) close(next);
            return leaf >= 0;
        }
        close(fd);
        fd = next;
    }
    // Reached after a failed step, or when no levels were asked for; the parent may still be open.
    if (fd >= 0) close(fd);
    return false;
}

TEST(OsDeleteTree, RemovesTreesDeeperThanThePathLimit) {
    TempDir tmp;
    std::string root = tmp.join("deep");
    ASSERT_TRUE(os_directory_create(root.c_str()));
    // Sixty levels of 101 bytes each come to 6,060, more than the 4,096 Linux takes in one path,
    // but well below the limit of 256 levels. A removal that spelled out full paths would fail
    // here.
    ASSERT_TRUE(make_deep_tree(root, std::string(100, 'n'), 60)); // about 6,000 bytes of path
    EXPECT_TRUE(os_delete_tree(root.c_str(), false));
    EXPECT_FALSE(os_file_exists(root.c_str()));
}

// Folders are read in no fixed order, so the lists are sorted before they are compared.
static std::vector<std::string> sorted(const OsDirList &list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count; i++) out.push_back(list.paths[i]);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(OsListings, FilesBySuffixAndSubFolders) {
    TempDir tmp;
    std::string d = tmp.path;
    write_file(d + "/x.jxt", "");
    write_file(d + "/X.JXT", "");
    write_file(d + "/jxt", "");
    write_file(d + "/other.txt", "");
    os_directory_create((d + "/y.jxt").c_str());
    os_directory_create((d + "/sub").c_str());
    symlink((d + "/sub").c_str(), (d + "/sub-link").c_str());
    symlink((d + "/x.jxt").c_str(), (d + "/z.jxt").c_str());

    struct Case {
        const char *suffix;
        std::vector<std::string> want;
    };
    // The suffix is compared with its case, so X.JXT does not match ".jxt". A link to a file
    // counts as a file, the folder y.jxt does not, and a name may consist of the suffix alone.
    // Null and "" both mean all files.
    const Case cases[] = {
        {".jxt", {d + "/x.jxt", d + "/z.jxt"}},
        {"", {d + "/X.JXT", d + "/jxt", d + "/other.txt", d + "/x.jxt", d + "/z.jxt"}},
        {nullptr, {d + "/X.JXT", d + "/jxt", d + "/other.txt", d + "/x.jxt", d + "/z.jxt"}},
        {"jxt", {d + "/jxt", d + "/x.jxt", d + "/z.jxt"}},
        {"a-longer-suffix-than-any-name", {}},
    };
    ScratchArena s;
    for (const Case &c : cases) EXPECT_EQ(sorted(os_list_files(d.c_str(), c.suffix, s.alloc())), c.want) << c.suffix;
    std::vector<std::string> dirs = {d + "/sub", d + "/sub-link", d + "/y.jxt"};
    EXPECT_EQ(sorted(os_list_subdirs(d.c_str(), s.alloc())), dirs);

    OsDirList none = os_list_files(tmp.join("missing").c_str(), nullptr, s.alloc());
    EXPECT_EQ(none.paths, nullptr);
    EXPECT_EQ(none.count, 0u);
    OsDirList empty = os_list_subdirs((d + "/sub").c_str(), s.alloc());
    EXPECT_EQ(empty.count, 0u);
}

// A listing with sizes: one lstat an entry, so a link is a link whatever
// it names; the folder's stamp changes with its listing, not with a file
// rewritten in place.
TEST(OsListings, EntriesWithTheirOwnLstatAndTheFoldersStamp) {
    TempDir tmp;
    std::string d = tmp.path;
    write_file(d + "/data.bin", "12345");
    os_directory_create((d + "/sub").c_str());
    symlink((d + "/sub").c_str(), (d + "/sub-link").c_str());
    symlink((d + "/data.bin").c_str(), (d + "/data-link").c_str());
    symlink((d + "/gone").c_str(), (d + "/dangling").c_str());
    mkfifo((d + "/pipe").c_str(), 0600);
    for (int i = 0; i < 100; i++) write_file(d + "/sub/f" + std::to_string(i), "x");

    ScratchArena s;
    OsStatDirList list = {};
    OsFolderStamp stamp = {};
    ASSERT_TRUE(os_directory_list_stat(d.c_str(), s.alloc(), &list, &stamp));
    // Keyed by name, since the order of the entries is not fixed.
    std::map<std::string, OsEntryStat> by;
    for (u32 i = 0; i < list.count; i++) by[list.items[i].name] = list.items[i].stat;
    ASSERT_EQ(by.size(), 6u);
    EXPECT_EQ(by["data.bin"].kind, (u32)OS_ENTRY_FILE);
    EXPECT_EQ(by["data.bin"].size, 5u);
    EXPECT_EQ(by["sub"].kind, (u32)OS_ENTRY_FOLDER);
    EXPECT_EQ(by["sub-link"].kind, (u32)OS_ENTRY_LINK);
    EXPECT_EQ(by["data-link"].kind, (u32)OS_ENTRY_LINK);
    EXPECT_EQ(by["dangling"].kind, (u32)OS_ENTRY_LINK);
    EXPECT_EQ(by["pipe"].kind, (u32)OS_ENTRY_OTHER);
    EXPECT_EQ(os_entry_stat((d + "/data-link").c_str()).kind, (u32)OS_ENTRY_LINK);
    EXPECT_EQ(os_entry_stat((d + "/missing").c_str()).kind, (u32)OS_ENTRY_GONE);
    OsStatDirList many = {};
    // The stamp is optional; null leaves it out.
    ASSERT_TRUE(os_directory_list_stat((d + "/sub").c_str(), s.alloc(), &many, nullptr));
    EXPECT_EQ(many.count, 100u);

    OsFolderStamp looked = os_folder_stamp(d.c_str());
    EXPECT_TRUE(looked.exists);
    EXPECT_EQ(looked.inode, stamp.inode);
    EXPECT_EQ(looked.changed_ns, stamp.changed_ns);
    // Backdated, then changed: the stamp moves with an entry made.
    struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
    // Puts the folder's modification time far into the past, so the next entry made moves it by
    // years. Otherwise two changes close together could fall on the same tick of the file system's
    // clock and look like none.
    ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), past, 0), 0);
    OsFolderStamp before = os_folder_stamp(d.c_str());
    write_file(d + "/data.bin", "1234567");
    EXPECT_EQ(os_folder_stamp(d.c_str()).changed_ns, before.changed_ns) << "rewritten in place";
    write_file(d + "/new.bin", "");
    EXPECT_NE(os_folder_stamp(d.c_str()).changed_ns, before.changed_ns);

    EXPECT_FALSE(os_folder_stamp((d + "/missing").c_str()).exists);
    OsStatDirList none = {};
    EXPECT_FALSE(os_directory_list_stat((d + "/missing").c_str(), s.alloc(), &none, &stamp));
    EXPECT_EQ(none.count, 0u);
    // The stamp was filled by the listing above; a failed listing has to reset it, so that a
    // folder that is gone does not seem to exist.
    EXPECT_FALSE(stamp.exists);
}

TEST(OsListings, ManyEntriesGrowTheLists) {
    TempDir tmp;
    for (int i = 0; i < 700; i++) write_file(tmp.path + "/f" + std::to_string(i) + ".bin", "");
    ScratchArena s;
    OsDirList all = os_list_files(tmp.path.c_str(), ".bin", s.alloc());
    EXPECT_EQ(all.count, 700u);
    EXPECT_EQ(sorted(all).front(), tmp.join("f0.bin"));

    // The raw enumerator grows from its capacity and never past its limit;
    // a small buffer only means more queries.
    alignas(16) u8 buffer[512];
    // The third value is the limit. Stopping at ten entries still counts as success, so the caller
    // has to look at the count, not the result, to notice a cut list.
    OsDirEntryList capped = {0, 0, 10, nullptr, s.alloc()};
    EXPECT_TRUE(os_directory_enumerate(tmp.path.c_str(), buffer, sizeof buffer, s.alloc(), &capped));
    EXPECT_EQ(capped.count, 10u);
    OsDirEntryList open = {0, 0, 0, nullptr, s.alloc()};
    // A limit of 0 means none. The 700 names alone take over 4,000 bytes, so the 512-byte buffer
    // has to be filled many times, and no entry may be lost between two fills.
    EXPECT_TRUE(os_directory_enumerate(tmp.path.c_str(), buffer, sizeof buffer, s.alloc(), &open));
    EXPECT_EQ(open.count, 700u);
    EXPECT_EQ(open.items[0].attributes, (u32)OS_FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(os_directory_enumerate(tmp.join("none").c_str(), buffer, sizeof buffer, s.alloc(), &open));
}
