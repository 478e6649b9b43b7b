/*
 * Tests both ends of a pipe that carries progress records of two sizes, 296 and 104 bytes, which
 * share a 40-byte head followed by text. The writer tests set the environment variables, open a
 * writer in this process and examine the raw bytes. The reader tests put handmade bytes into a
 * pipe and check that the channel returns the newest whole record, widened to the larger layout.
 * The last test joins the two by starting this program again as a child, which child_dispatch
 * takes over before the test runner starts.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "lib/proc_progress.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_process.h"
#include "os/process/process_test_util.h"
#include "support/test_util.h"

// ---- the child role: this test program re-executed as a progress writer ----

__attribute__((constructor)) static void child_dispatch(int argc, char **argv, char **) {
    // As a constructor this runs before main, so the child never reaches the tests. An ordinary
    // test run fails this check and continues normally.
    if (argc < 3 || strcmp(argv[1], "--jx-child") != 0) return;
    ProgressWriter w = jx_progress_open();
    // The exit codes differ, so the parent can tell a writer that failed to open (20) from one
    // still open after closing (21).
    if (!w.open) _exit(20);
    // 50 records and the final one take 51 * 296 = 15096 bytes. The parent may skip intermediate
    // ones, because a read returns just the newest.
    for (u32 i = 1; i <= 50; i++) jx_progress_report(&w, 3, i, 50, i, 2 * i, argv[2]);
    jx_progress_report(&w, PROGRESS_KIND_FIRST_FRAME, 1234, 0, 1, 1, "first_frame");
    jx_progress_close(&w);
    // Leaves at once, without exit handlers and without going on to main.
    _exit(w.open ? 21 : 0);
}

// ---- helpers ----

struct Pipe {
    i32 r = 0, w = 0;
    Pipe() { EXPECT_TRUE(os_pipe_create(&r, &w)); }
    ~Pipe() {
        os_pipe_close(&r);
        os_pipe_close(&w);
    }
    // The tests write and read on the same thread, so the data must fit into the pipe's buffer or
    // the write would block.
    void put(const void *data, size_t size) const { ASSERT_EQ(write(w, data, size), (ssize_t)size); }
    void put(const std::string &s) const { put(s.data(), s.size()); }
    // Reads until nothing is waiting. The write end is usually still open at this point, so an
    // empty pipe must give 0 instead of blocking.
    std::string drain() const {
        std::string out;
        char buf[4096];
        while (u32 n = os_pipe_read(r, buf, sizeof buf)) out.append(buf, n);
        return out;
    }
};

// One record of either layout as the bytes a writer sends.
template <typename Record> static std::string record_bytes(u32 tag, u32 kind, u64 value, const std::string &text) {
    // Fields are derived from kind and value so that readers can check them: kind 4 with value 40
    // gives a = 5, b = 6 and total = 80. Zeroing first leaves NULs after a short text.
    Record r = {};
    r.tag = tag;
    r.kind = kind;
    r.a = kind + 1;
    r.b = kind + 2;
    r.value = value;
    r.total = value * 2;
    r.a_again = r.a;
    r.b_again = r.b;
    // A text that fills the field is stored without a terminating NUL, which lets the tests check
    // that the reader adds one.
    memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));
    return std::string((const char *)&r, sizeof r);
}

static std::string v3_bytes(u32 kind, u64 value, const std::string &text) {
    return record_bytes<ProgressRecord>(PROGRESS_TAG_V3, kind, value, text);
}

static std::string v2_bytes(u32 kind, u64 value, const std::string &text) {
    return record_bytes<ProgressRecordV2>(PROGRESS_TAG_V2, kind, value, text);
}

static const char DESYNC[] = "record channel: desynchronized";

// ---- child side ----

TEST(Progress, WriterPicksLayoutAndCutsText) {
    struct Case {
        const char *layout; // JX_PROGRESS_LAYOUT, null for unset
        size_t size;
        u32 tag;
        size_t text_len;
    };
    // The larger layout is chosen by exactly "3", so "33" falls back to the smaller one just as an
    // unset variable does. The text field is the size less 40, and one byte stays for the NUL: 296
    // - 40 - 1 = 255 and 104 - 40 - 1 = 63.
    const Case cases[] = {
        {"3", 296, PROGRESS_TAG_V3, 255},
        {"33", 104, PROGRESS_TAG_V2, 63},
        {nullptr, 104, PROGRESS_TAG_V2, 63},
    };
    const std::string text(300, 'x');
    for (const Case &c : cases) {
        Pipe p;
        EnvGuard var("JX_PROGRESS", std::to_string(p.w).c_str());
        EnvGuard layout("JX_PROGRESS_LAYOUT", c.layout);
        ProgressWriter w = jx_progress_open();
        ASSERT_TRUE(w.open);
        EXPECT_EQ(w.pipe, p.w);
        jx_progress_report(&w, 6, 1234, 0, 1, 1, text.c_str());
        std::string got = p.drain();
        ASSERT_EQ(got.size(), c.size) << (c.layout ? c.layout : "unset");
        // Both layouts can be viewed through the larger struct because their heads and the start
        // of the text coincide. Clearing it first supplies the NULs that a 104-byte record does
        // not cover.
        ProgressRecord r = {};
        memcpy(&r, got.data(), got.size());
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.kind, 6u);
        EXPECT_EQ(r.value, 1234u);
        EXPECT_EQ(r.total, 0u);
        EXPECT_EQ(r.a, 1u);
        EXPECT_EQ(r.b, 1u);
        EXPECT_EQ(r.a_again, 1u);
        EXPECT_EQ(r.b_again, 1u);
        EXPECT_EQ(strnlen(r.text, c.size - 40), c.text_len);
        EXPECT_EQ(got.find_first_not_of('\0', 40 + c.text_len), std::string::npos) << "zero-filled after the text";
        // Follows a full-length text, so characters left over from the previous record would show
        // up here.
        jx_progress_report(&w, 1, 2, 3, 4, 5, nullptr);
        got = p.drain();
        ASSERT_EQ(got.size(), c.size);
        EXPECT_EQ(got.find_first_not_of('\0', 40), std::string::npos) << "an absent text is empty";
        jx_progress_close(&w);
        EXPECT_FALSE(w.open);
        EXPECT_EQ(w.pipe, 0);
        jx_progress_report(&w, 1, 2, 3, 4, 5, "after close"); // nothing, no crash
        // Keeps the Pipe destructor from closing that descriptor number a second time, when it
        // might already belong to something else.
        p.w = 0; // the writer closed it
    }
}

TEST(Progress, WriterRefusesWhatIsNotAnInheritedPipe) {
    TempDir dir;
    int file = open(dir.join("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Above the standard streams, so this case is refused for being a regular file and not for its
    // number.
    ASSERT_GT(file, 2);
    struct Case {
        std::string value;
        const char *log; // expected line, null for silence
    };
    // Signs, blanks and trailing letters fail to parse. The 20-digit value consists of digits but
    // exceeds 64 bits, and is expected to end up as "not a pipe" instead of wrapping round to some
    // open descriptor.
    const Case cases[] = {
        {"12a", "jx_progress_open: unparseable JX_PROGRESS value '12a'"},
        {"-3", "jx_progress_open: unparseable JX_PROGRESS value '-3'"},
        {"+5", "jx_progress_open: unparseable JX_PROGRESS value '+5'"},
        {" 5", "jx_progress_open: unparseable JX_PROGRESS value ' 5'"},
        {"", nullptr},
        {std::string(32, '1'), nullptr}, // longer than 31 characters
        {std::to_string(file), "is not a pipe"},
        {"987", "jx_progress_open: JX_PROGRESS value '987' is not a pipe"},
        {"99999999999999999999", "is not a pipe"},
        {"0", "jx_progress_open: JX_PROGRESS value '0' is not a pipe"},
    };
    for (const Case &c : cases) {
        EnvGuard var("JX_PROGRESS", c.value.c_str());
        // The log keeps growing over the whole test run, so cases compare counts before and after.
        // The silent cases count the general prefix, which catches a message of either kind.
        int errors_before = count_in_log("jx_progress_open:");
        int before = c.log ? count_in_log(c.log) : 0;
        ProgressWriter w = jx_progress_open();
        EXPECT_FALSE(w.open) << c.value;
        if (c.log) {
            EXPECT_EQ(count_in_log(c.log), before + 1) << c.value;
        } else {
            EXPECT_EQ(count_in_log("jx_progress_open:"), errors_before) << c.value;
        }
    }
    close(file);
}

TEST(Progress, AdoptedPipeIsNotPassedOnToChildren) {
    Pipe p;
    int flags = fcntl(p.w, F_GETFD);
    fcntl(p.w, F_SETFD, flags & ~FD_CLOEXEC); // as inherited from a parent
    EnvGuard var("JX_PROGRESS", std::to_string(p.w).c_str());
    ProgressWriter w = jx_progress_open();
    ASSERT_TRUE(w.open);
    // A write end inherited by further children would keep the pipe open after the writer is gone,
    // and the reader would not see its end. The writer is not closed here, so p still owns the
    // descriptor.
    EXPECT_TRUE(fcntl(p.w, F_GETFD) & FD_CLOEXEC);
}

// ---- parent side ----

TEST(Progress, ChannelKeepsNewestWholeRecordAndWaitsForPartialOnes) {
    Pipe p;
    RecordChannel c = progress_channel_create(p.r);
    ProgressRecord out = {};
    EXPECT_FALSE(progress_channel_read(&c, &out));
    std::string fourth = v3_bytes(4, 40, "fourth");
    // Three whole records and 150 of the 296 bytes of a fourth. The read must pass over the first
    // two, return the third and keep the fragment for later.
    p.put(v3_bytes(1, 10, "first") + v3_bytes(2, 20, "second") + v3_bytes(3, 30, "third") + fourth.substr(0, 150));
    ASSERT_TRUE(progress_channel_read(&c, &out));
    EXPECT_EQ(out.kind, 3u);
    EXPECT_STREQ(out.text, "third");
    EXPECT_FALSE(progress_channel_read(&c, &out));
    // The remaining 146 bytes complete the fragment already held by the channel.
    p.put(fourth.substr(150));
    ASSERT_TRUE(progress_channel_read(&c, &out));
    EXPECT_EQ(out.kind, 4u);
    EXPECT_EQ(out.value, 40u);
    EXPECT_EQ(out.total, 80u);
    EXPECT_EQ(out.a, 5u);
    EXPECT_EQ(out.b_again, 6u);
    EXPECT_STREQ(out.text, "fourth");
}

TEST(Progress, BothLayoutsWrittenInPiecesAreWidened) {
    Pipe p;
    RecordChannel c = progress_channel_create(p.r);
    const std::string long_text(300, 'y');
    const std::string stream = v2_bytes(7, 70, long_text) + v3_bytes(8, 80, long_text) + v2_bytes(9, 90, "short");
    // Stream offsets at which the records end: 104, then 104 + 296 = 400, then 400 + 104 = 504.
    const size_t ends[] = {104, 400, 504};
    std::vector<ProgressRecord> got;
    size_t sent = 0, piece = 1;
    while (sent < stream.size()) {
        size_t n = std::min(piece, stream.size() - sent);
        p.put(stream.substr(sent, n));
        sent += n;
        // Gives uneven piece sizes from 1 to 61 (1, 4, 13, 40, 60 and so on), so that the cuts
        // fall inside tags, heads and texts.
        piece = piece * 3 % 61 + 1;
        ProgressRecord out;
        // A nonzero fill exposes bytes that the channel leaves unwritten when it widens a short
        // record.
        memset(&out, 0xAB, sizeof out);
        if (progress_channel_read(&c, &out)) {
            got.push_back(out);
            // A record is returned in the call that completes it, not before.
            bool completes = false;
            // True when this piece crossed the end of a record. The fifth piece, for example,
            // moves sent from 58 to 118, past 104.
            for (size_t e : ends) completes = completes || (sent >= e && sent - n < e);
            EXPECT_TRUE(completes) << sent;
        }
    }
    ASSERT_GE(got.size(), 2u);
    const ProgressRecord &last = got.back();
    EXPECT_EQ(last.tag, (u32)PROGRESS_TAG_V3);
    EXPECT_EQ(last.kind, 9u);
    EXPECT_STREQ(last.text, "short");
    // Built with an explicit length, so the string holds the bytes behind the first NUL too.
    EXPECT_EQ(std::string(last.text, 256).find_first_not_of('\0', 5), std::string::npos);
    for (const ProgressRecord &r : got) {
        EXPECT_EQ(r.tag, (u32)PROGRESS_TAG_V3);
        if (r.kind == 7) {
            EXPECT_EQ(std::string(r.text), std::string(63, 'y')); // forced NUL at the 64th byte
            EXPECT_EQ(std::string(r.text, 256).find_first_not_of('\0', 63), std::string::npos);
            EXPECT_EQ(r.value, 70u);
            EXPECT_EQ(r.a_again, 8u);
        }
        if (r.kind == 8) {
            EXPECT_EQ(std::string(r.text), std::string(255, 'y')); // last byte forced to 0
        }
    }
}

TEST(Progress, StrayBytesWarnOncePerChannelAndAreSkipped) {
    Pipe p1, p2;
    RecordChannel c1 = progress_channel_create(p1.r);
    RecordChannel c2 = progress_channel_create(p2.r);
    int before = count_in_log(DESYNC);
    ProgressRecord out;
    // A stray text line, then bytes that begin like a tag but are not one.
    p1.put("building...\n\x03Px" + v3_bytes(1, 1, "one"));
    ASSERT_TRUE(progress_channel_read(&c1, &out));
    EXPECT_STREQ(out.text, "one");
    // Noise again on the same channel: it must be skipped as before, but without a second warning.
    p1.put("more noise" + v2_bytes(2, 2, "two"));
    ASSERT_TRUE(progress_channel_read(&c1, &out));
    EXPECT_STREQ(out.text, "two");
    EXPECT_EQ(count_in_log(DESYNC), before + 1);
    // The second channel has its own reported flag, so its first stray byte is logged even though
    // the first channel has already warned.
    p2.put("x" + v3_bytes(3, 3, "three"));
    ASSERT_TRUE(progress_channel_read(&c2, &out));
    EXPECT_STREQ(out.text, "three");
    EXPECT_EQ(count_in_log(DESYNC), before + 2);
}

TEST(Progress, GenericChannelWithOneLayoutWithoutMagic) {
    Pipe p;
    RecordChannel c;
    // Records of 3 bytes with magic 0, meaning none, so boundaries come from counting alone.
    // "abcdefgh" splits into "abc" and "def" with "gh" left over, hence the newest record "def"
    // and a fill of 2.
    const RecordLayout layout = {3, 0};
    record_channel_init(&c, p.r, &layout, 1);
    p.put("abcdefgh");
    char out[4] = {};
    ASSERT_TRUE(record_channel_read(&c, out));
    EXPECT_EQ(std::string(out, 3), "def");
    EXPECT_EQ(c.fill, 2u);
    EXPECT_EQ(c.last_layout, 0);
    RecordChannel zero = {};
    EXPECT_FALSE(record_channel_read(&zero, out)); // uninitialised
}

struct BadInit {
    // Three places although two layouts are the maximum, so that a count of 3 still refers to real
    // entries. The count is separate so that it can disagree with them, as in the case with count
    // 0.
    RecordLayout layouts[3];
    u32 count;
};

static void init_bad_channel(void *user) {
    const BadInit *b = (const BadInit *)user;
    RecordChannel c;
    record_channel_init(&c, 0, b->layouts, b->count);
}

TEST(Progress, ChannelInitAssertsOnMisuse) {
    struct Case {
        BadInit init;
        const char *message;
    };
    // A magic of 0 means none, which is allowed just for a single layout. A 2-byte record with a
    // nonzero magic is refused in the same way as one without.
    const Case cases[] = {
        {{{{4, 1}, {4, 2}, {4, 3}}, 3}, "assert triggered: layout count 3 out of bounds (1..2)"},
        {{{{513, 0}}, 1}, "assert triggered: rec_size 513 out of bounds (1..512)"},
        {{{{8, 1}, {8, 0}}, 2}, "assert triggered: several layouts need a leading magic each"},
        {{{{2, 1}, {8, 2}}, 2}, "assert triggered: several layouts need a leading magic each"},
        {{{{8, 0}, {600, 1}}, 2}, "assert triggered: rec_size 600 out of bounds (1..512)"}, // sizes first
        {{{{0, 0}}, 1}, "assert triggered: rec_size 0 out of bounds (1..512)"},
        {{{{4, 1}}, 0}, "assert triggered: layout count 0 out of bounds (1..2)"},
    };
    for (const Case &c : cases) {
        std::string err;
        // The trap ends the child through the crash path; how it finally
        // exits is that path's business (a signal, or 1 under sanitizers).
        EXPECT_NE(run_in_child(init_bad_channel, (void *)&c.init, &err), 0) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// ---- the two sides through a real child ----

TEST(Progress, ChildReportsThroughTheProgressPipe) {
    char exe[4096];
    ASSERT_GT(os_exe_path(exe, sizeof exe), 0u);
    // The quotes keep a path with spaces in one piece and make "building stage" a single argument,
    // which the child reads as argv[2].
    std::string line = std::string("\"") + exe + "\" --jx-child \"building stage\"";
    const OsEnvPair pairs[] = {progress_child_env()};
    EXPECT_STREQ(pairs[0].name, "JX_PROGRESS_LAYOUT");
    EXPECT_STREQ(pairs[0].value, "3");
    OsProcessDesc d = {};
    d.command_line = line.c_str();
    d.env = pairs;
    d.env_count = 1;
    // The child's jx_progress_open looks for its descriptor under this name, while the pair above
    // makes it choose the 296-byte layout.
    d.progress_var = "JX_PROGRESS";
    OsProcess p = os_process_start_ex(&d);
    ASSERT_GT(p.pid, 0);
    RecordChannel c = progress_channel_create(p.progress_read);
    ProgressRecord last = {};
    ProgressRecord out;
    i32 code = -5;
    u32 reads = 0;
    // Sleeping 1 ms per turn bounds the wait at roughly a minute or more. If the child hangs, code
    // keeps its initial -5 and the check below fails.
    for (int i = 0; i < 60000; i++) {
        // Emptied on each turn, so that a full pipe cannot block the child before it exits.
        while (progress_channel_read(&c, &out)) {
            last = out;
            reads++;
        }
        // The child can still write between the last read and its exit. Those bytes stay in the
        // pipe, so the channel is read once more after the loop, or the final record could be
        // lost.
        if (!os_process_poll(&p, &code)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (progress_channel_read(&c, &out)) last = out;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(last.kind, (u32)PROGRESS_KIND_FIRST_FRAME);
    EXPECT_EQ(last.value, 1234u);
    EXPECT_STREQ(last.text, "first_frame");
    EXPECT_EQ(c.last_layout, 0) << "the child wrote layout 3";
    EXPECT_EQ(c.desync_reported, 0u);
    os_process_close(&p);
}
